// lynxprov: an interactive wire provider for trying a wire consumer without
// a wire network, and the peer of the consumer's end-to-end tests. It runs
// one "LYNX_PROV" connection from a sample configuration (etc/lynxprov.cfg),
// listens on 127.0.0.1 (or --bind), accepts client sessions (or refuses
// them, --refuse), grants the login with "SingleOpen" 1 (--single-open),
// publishes a source directory of the --services given, answers item
// requests with synthetic refreshes and sends updates --rate times a second
// on every open item stream.
//
// Control: a line on standard input, or a signal:
//   "drop"  (SIGUSR1)  drops every client session
//   "stop"  / "start"  (SIGUSR2 toggles) stops and starts listening
//   "quit"  (SIGTERM, SIGINT) ends the program
// The end of standard input leaves it serving, so it can run in the
// background with no input; signals still work.
// It prints "lynxprov: listening on <address>:<port>" once the port is bound
// and one line per client session and item stream it serves; the port's log
// lines of failed accepts go to standard error. The first bind, and the one
// a "start" asks for, is answered with its outcome: that line, or
// "lynxprov: cannot listen on <address>:<port>: <why>" (the connection then
// tries again each "bindRetryInterval" and the line above comes once it
// binds). "stop" is answered "lynxprov: stopped listening" once the port is
// closed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/LYNX_Prov_ChannelSession.h"
#include "adapters/lynx/provider/LYNX_Prov_Connection.h"
#include "common/Context/Context.h"
#include "common/Exception/Exception.h"
#include "common/Exception/InvalidUsageException.h"
#include "config/ConfigDatabase.h"
#include "connections/ConnectionMsgs.h"
#include "connections/VEL/Connections/LYNXTokens.h"
#include "connections/VEL/EventsAndMessages/VELClientSessionEvents.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"
#include "connections/VEL/VELTypes.h"
#include "events/Event/EventQueue.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/Handle.h"
#include "events/Event/Message.h"
#include "logger/AppLoggerInterestSpec.h"
#include "logger/AppLoggerMonitor.h"
#include "logger/ApplicationLogger.h"
#include "logger/LogSeverity.h"
#include "logger/LoggerNotifyEvent.h"
#include "support/peers/WireSink.h"
#include "toolsupport/ToolConfig.h"
#include "toolsupport/ToolSupport.h"
#include "wire/Data/xnl.h"
#include "wire/messages/xnlMsg.h"

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;
using qmx::support::SmartPtr;

namespace {

const char kSampleConfig[] = "etc/lynxprov.cfg";

const char kUsage[] =
    "usage: lynxprov [options]\n"
    "  --port N          port to listen on, 0 for any free one (default 14002)\n"
    "  --bind ADDRESS    address to listen on (default 127.0.0.1)\n"
    "  --config FILE     configuration (default %s)\n"
    "  --services A,B    services of the source directory (default DIRECT_FEED)\n"
    "  --rate N          updates a second per open item stream, 0 for none (default 1)\n"
    "  --refuse          refuse every client session\n"
    "  --single-open N   \"SingleOpen\" granted in the login (default 1)\n"
    "  --help            this text\n"
    "control lines on standard input: drop, stop, start, quit (the end of the input\n"
    "leaves it serving); start answers \"listening on ADDRESS:PORT\" or why it cannot\n"
    "listen, and then tries again every bindRetryInterval of the configuration\n"
    "signals: SIGUSR1 drop, SIGUSR2 stop or start, SIGTERM and SIGINT quit\n"
    "A rate the machine cannot keep up with is said on standard error, and so is\n"
    "what the port logs of failed accepts (a shortage of descriptors as it starts\n"
    "and as it ends), whether or not the log file is on.\n";

struct Options {
  long port = 14002;
  std::string bind = "127.0.0.1";
  std::string config;  // default: the sample file
  std::vector<std::string> services{"DIRECT_FEED"};
  long rate = 1;
  bool refuse = false;
  long singleOpen = 1;
};

// The session as the connection sees it: every message it hands over goes
// to the main loop, which a byte on a pipe wakes.
class Application : public qmx::common::EventSourceFactory {
 public:
  Application() : EventSourceFactory(qmx::common::ComponentName(QMX_String("lynxprov")), nullptr) {
    if (pipe(wake_) == 0) {
      fcntl(wake_[0], F_SETFL, O_NONBLOCK);
      fcntl(wake_[1], F_SETFL, O_NONBLOCK);
    }
  }
  ~Application() override {
    close(wake_[0]);
    close(wake_[1]);
  }
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void shutdown(long) override {}
  bool waitForInitialized(long) override { return true; }
  void prepareToShutdown() override {}
  void dispatchResponseProcedure() override {}
  void dispatchRequestProcedure() override {}
  KVTEventNotifier* getNotifier() const override { return nullptr; }
  void putResponse(qmx::common::Message* msg) override {
    std::lock_guard<std::mutex> g(m_);
    queue_.emplace_back(msg);
    char c = 0;
    ssize_t w = write(wake_[1], &c, 1);
    (void)w;
  }
  int wakeFd() const { return wake_[0]; }
  std::deque<SmartPtr<qmx::common::Message>> take() {
    char buf[64];
    while (read(wake_[0], buf, sizeof buf) > 0) {
    }
    std::lock_guard<std::mutex> g(m_);
    std::deque<SmartPtr<qmx::common::Message>> out;
    out.swap(queue_);
    return out;
  }

 private:
  int wake_[2] = {-1, -1};
  std::mutex m_;
  std::deque<SmartPtr<qmx::common::Message>> queue_;
};

// The lines the wire port logs of accepting clients (the start and the end
// of a shortage of descriptors among them), also on standard error: the log
// file is off in the sample configuration. The lines come as events of a
// logger monitor on a queue the main loop dispatches.
class AcceptLines : public qmx::common::Client {
 public:
  AcceptLines() {
    try {
      app_ = qmx::logger::ApplicationLogger::acquire(qmx::common::Context::getName());
    } catch (const qmx::common::Exception&) {
      app_ = nullptr;
    }
    if (app_ == nullptr) return;
    queue_ = qmx::common::EventQueue::create(QMX_String("lynxprov log"));
    monitor_ = app_->createApplicationLoggerMonitor(QMX_String("lynxprov"), false);
    if (queue_ == nullptr || monitor_ == nullptr) return;
    qmx::logger::AppLoggerInterestSpec spec;
    spec.setMinSeverity(qmx::common::SeverityError);
    handle_ = monitor_->registerLoggerClient(*queue_, spec, *this, nullptr);
  }
  ~AcceptLines() override {
    if (monitor_ != nullptr && handle_ != nullptr) monitor_->unregisterLoggerClient(handle_);
    if (queue_ != nullptr) {
      take();
      queue_->destroy();
    }
    // The logger's last release destroys its monitors.
    if (app_ != nullptr) app_->release();
  }
  AcceptLines(const AcceptLines&) = delete;
  AcceptLines& operator=(const AcceptLines&) = delete;

  // Prints the lines logged since the last call.
  void take() {
    if (queue_ == nullptr) return;
    while (queue_->dispatch(0) >= 0) {
    }
  }

  void processEvent(const qmx::common::Event& event) override {
    if (event.getEventType() != qmx::common::LOGGER_NOTIFY_EVENT_TYPE) return;
    const auto& e = static_cast<const qmx::logger::LoggerNotifyEvent&>(event);
    if (e.getLogID() != kAcceptFailed) return;
    std::string line = e.getMessageText().c_str();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    fprintf(stderr, "lynxprov: %s\n", line.c_str());
    fflush(stderr);
  }

 private:
  // The wire transport's "accepting a client failed" (its number in the
  // message files).
  static constexpr int32_t kAcceptFailed = 0x2786;

  qmx::logger::ApplicationLogger* app_ = nullptr;
  qmx::common::EventQueue* queue_ = nullptr;
  qmx::logger::AppLoggerMonitor* monitor_ = nullptr;
  qmx::common::Handle* handle_ = nullptr;
};

struct Item {
  sl::LYNX_Prov_ChannelSession* session;
  sl::LYNXRequestToken* token;
  uint8_t domain;
  uint32_t sequence;
  // The request's event, held so that the token it names stays a readable
  // object (and its address no other stream's) while the item is ticked.
  SmartPtr<qmx::common::Message> request;
};

class Provider {
 public:
  Provider(const Options& o, sl::LYNX_Prov_ConnectionImpl* conn) : o_(o), conn_(conn) {}

  void handle(qmx::common::Message& m) {
    switch (m.getMsgType()) {
      case sl::VELActiveClientSessionEventImplMsgEnum:
        onClient(static_cast<sl::VELActiveClientSessionEventImplMsg&>(m));
        break;
      case sl::VELInactiveClientSessionEventImplMsgEnum:
        onGone(static_cast<sl::VELInactiveClientSessionEventImplMsg&>(m));
        break;
      case sl::VELSolicitedItemEventImplMsgEnum:
        onRequest(static_cast<sl::VELSolicitedItemEventImplMsg&>(m));
        break;
      default:
        break;
    }
  }

  void dropAll() {
    for (sl::LYNX_Prov_ChannelSession* s : sessions_) {
      s->closure()->acceptanceState = 3;
      conn_->acceptClientSession(s, false);
    }
    printf("lynxprov: dropped %zu client session(s)\n", sessions_.size());
    sessions_.clear();
    items_.clear();
    fflush(stdout);
  }

  size_t streams() const { return items_.size(); }

  void tick() {
    for (size_t i = 0; i < items_.size();) {
      Item& it = items_[i];
      XnlMsg u{};
      std::vector<char> payload = qmx::test::WireSink::syntheticFields(++it.sequence);
      u.msgBase.mClass = LYNX_MC_UPDATE;
      u.msgBase.mType = it.domain;
      u.msgBase.xnlMajorVer = 14;
      u.msgBase.dataFormat = LYNX_DF_FMT_FIELD_LIST;
      u.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(payload.size()), payload.data()};
      // A stream whose token the provider retired meanwhile (closed by a
      // forced logout) is dropped.
      if (!it.session->ownsToken(it.token)) {
        items_.erase(items_.begin() + static_cast<long>(i));
        continue;
      }
      QMX_String error;
      conn_->putSync(&u, it.session, it.token, error);
      ++i;
    }
  }

 private:
  void onClient(sl::VELActiveClientSessionEventImplMsg& e) {
    auto* closure = static_cast<sl::LynxClientSessionClosure*>(
        e.getClientSessionHandleInt()->getInternalClosure());
    if (closure == nullptr || closure->session == nullptr) return;
    sl::LYNX_Prov_ChannelSession* s = closure->session;
    closure->acceptanceState = o_.refuse ? 3 : 2;
    conn_->acceptClientSession(s, !o_.refuse);
    if (!o_.refuse) sessions_.push_back(s);
    printf("lynxprov: client session from %s %s\n", e.getClientIPAddress().c_str(),
           o_.refuse ? "refused" : "accepted");
    fflush(stdout);
  }

  void onGone(sl::VELInactiveClientSessionEventImplMsg& e) {
    const qmx::common::HandleInt* h = e.getHandleIntPtr().get();
    for (size_t i = 0; i < sessions_.size();) {
      if (sessions_[i]->clientSessionHandle().get() == h) {
        forget(sessions_[i]);
        sessions_.erase(sessions_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    printf("lynxprov: client session gone\n");
    fflush(stdout);
  }

  void forget(sl::LYNX_Prov_ChannelSession* s) {
    for (size_t i = 0; i < items_.size();) {
      if (items_[i].session == s) {
        items_.erase(items_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }

  // The accepted client session whose stream `t` is, or null. The adapter
  // thread retires a token (and lets go of its handle) when its stream
  // ends, while its request event may still wait here: the handle is read
  // through the token's locked accessor, never directly, and only a session
  // still held is returned.
  sl::LYNX_Prov_ChannelSession* sessionOf(sl::LYNXRequestToken* t) {
    const qmx::common::Handle* h = t != nullptr ? t->getHandle() : nullptr;
    if (h == nullptr) return nullptr;
    for (sl::LYNX_Prov_ChannelSession* s : sessions_)
      if (!s->clientSessionHandle().isNull() &&
          s->clientSessionHandle()->getApplicationHandle() == h)
        return s;
    return nullptr;
  }

  void onRequest(sl::VELSolicitedItemEventImplMsg& e) {
    auto* token = static_cast<sl::LYNXRequestToken*>(e.getRequestTokenPtr());
    if (e.getEncodedMsg() == nullptr) return;
    const XnlMsg* m = e.getEncodedMsg()->getLynxMsg();
    if (m == nullptr) return;
    // A close ends the stream whether or not its token is retired yet: the
    // event pins the token, so its address names no other stream.
    if (m->msgBase.mClass == LYNX_MC_CLOSE) {
      for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].token == token) {
          items_.erase(items_.begin() + static_cast<long>(i));
          break;
        }
      }
      return;
    }
    sl::LYNX_Prov_ChannelSession* s = sessionOf(token);
    if (s == nullptr) return;
    if (m->msgBase.mClass != LYNX_MC_REQUEST) return;
    QMX_String error;
    switch (m->msgBase.mType) {
      case XNL_MT_LOGIN: {
        std::vector<char> attrs = loginAttributes();
        XnlMsg r = refresh(XNL_MT_LOGIN, LYNX_STREAM_OPEN);
        r.refreshMsg.refreshFlags |= LYNX_REFRESH_HAS_KEY;
        r.refreshMsg.refreshKey = m->requestMsg.requestKey;
        r.refreshMsg.refreshKey.flags |= LYNX_KEY_HAS_OPAQUE;
        r.refreshMsg.refreshKey.opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
        r.refreshMsg.refreshKey.opaque =
            XnlBuffer{static_cast<uint32_t>(attrs.size()), attrs.data()};
        conn_->putSync(&r, s, token, error);
        break;
      }
      case XNL_MT_SOURCE: {
        // Keyed by service name; each service up and accepting requests.
        std::vector<char> payload = qmx::test::WireSink::directory(o_.services, true);
        XnlMsg r = refresh(XNL_MT_SOURCE, LYNX_STREAM_OPEN);
        r.msgBase.dataFormat = LYNX_DF_FMT_MAP;
        r.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(payload.size()), payload.data()};
        conn_->putSync(&r, s, token, error);
        break;
      }
      case XNL_MT_DICTIONARY: {
        XnlMsg st{};
        st.msgBase.mClass = LYNX_MC_STATUS;
        st.msgBase.mType = XNL_MT_DICTIONARY;
        st.msgBase.xnlMajorVer = 14;
        st.statusMsg.statusFlags = LYNX_STATUS_HAS_STATE;
        st.statusMsg.state.streamState = LYNX_STREAM_CLOSED;
        st.statusMsg.state.dataState = LYNX_DATA_SUSPECT;
        static char text[] = "lynxprov offers no dictionary";
        st.statusMsg.state.text = XnlBuffer{sizeof text - 1, text};
        conn_->putSync(&st, s, token, error);
        break;
      }
      default: {
        std::vector<char> payload = qmx::test::WireSink::syntheticFields(0);
        XnlMsg r = refresh(m->msgBase.mType, LYNX_STREAM_OPEN);
        r.msgBase.dataFormat = LYNX_DF_FMT_FIELD_LIST;
        r.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(payload.size()), payload.data()};
        const bool streaming = (m->requestMsg.requestFlags & LYNX_REQUEST_STREAMING) != 0;
        if (!streaming) r.refreshMsg.state.streamState = LYNX_STREAM_NON_STREAMING;
        if (conn_->putSync(&r, s, token, error) && streaming) {
          bool known = false;
          for (const Item& it : items_) known = known || it.token == token;
          if (!known)
            items_.push_back(
                Item{s, token, m->msgBase.mType, 0, SmartPtr<qmx::common::Message>(&e)});
          printf("lynxprov: item %.*s on stream %d\n",
                 static_cast<int>(m->requestMsg.requestKey.name.length),
                 m->requestMsg.requestKey.name.data, m->msgBase.streamId);
          fflush(stdout);
        }
        break;
      }
    }
    if (!error.empty()) {
      printf("lynxprov: answer not sent: %s\n", error.c_str());
      fflush(stdout);
    }
  }

  static XnlMsg refresh(uint8_t domain, uint8_t streamState) {
    XnlMsg r{};
    r.msgBase.mClass = LYNX_MC_REFRESH;
    r.msgBase.mType = domain;
    r.msgBase.xnlMajorVer = 14;
    r.refreshMsg.refreshFlags = LYNX_REFRESH_COMPLETE | LYNX_REFRESH_SOLICITED;
    r.refreshMsg.state.streamState = streamState;
    r.refreshMsg.state.dataState = LYNX_DATA_OK;
    return r;
  }

  // "SingleOpen" as the options grant it; suspect data is allowed.
  std::vector<char> loginAttributes() const {
    return qmx::test::WireSink::numbers({{"SingleOpen", o_.singleOpen}, {"AllowSuspectData", 1}});
  }

  const Options& o_;
  sl::LYNX_Prov_ConnectionImpl* conn_;
  std::vector<sl::LYNX_Prov_ChannelSession*> sessions_;
  std::vector<Item> items_;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The configuration file with the port and address of the options, which
// take the place of the file's. The file is loaded where it is, so the
// files it names by relative paths (message files) are found beside it.
bool loadConfiguration(const Options& o, qmx::config::ConfigDatabase** database,
                       std::string* error) {
  return qmx::tools::loadToolConfiguration(
      o.config,
      {{"Connections\\LYNXPROV\\lynxPort", std::to_string(o.port)},
       {"Connections\\LYNXPROV\\interfaceName", o.bind}},
      database, error);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  qmx::tools::ToolOptions args(argc, argv);
  while (args.next()) {
    if (args.help()) {
      printf(kUsage, qmx::tools::sampleFileWhere(kSampleConfig).c_str());
      return 0;
    }
    std::string v;
    if (args.is("--port")) {
      if (!args.number(0, 65535, &o.port)) break;
    } else if (args.is("--bind")) {
      if (!args.bindAddress(&o.bind)) break;
    } else if (args.is("--config")) {
      if (!args.value(&o.config)) break;
    } else if (args.is("--services")) {
      if (!args.value(&v)) break;
      o.services = split(v);
      if (o.services.empty()) {
        args.fail("--services names no service");
        break;
      }
    } else if (args.is("--rate")) {
      if (!args.number(0, 100000, &o.rate)) break;
    } else if (args.is("--refuse")) {
      if (!args.flag()) break;
      o.refuse = true;
    } else if (args.is("--single-open")) {
      if (!args.number(0, 1, &o.singleOpen)) break;
    } else {
      args.unknown();
      break;
    }
  }
  if (!args.error().empty()) {
    fprintf(stderr, "lynxprov: %s\n", args.error().c_str());
    fprintf(stderr, kUsage, qmx::tools::sampleFileWhere(kSampleConfig).c_str());
    return 2;
  }
  if (o.config.empty()) o.config = qmx::tools::sampleFile(kSampleConfig);
  if (o.port == 0) {
    // The port is chosen once, so "stop" and "start" listen on it again.
    o.port = qmx::tools::freePort(o.bind);
    if (o.port == 0) {
      fprintf(stderr, "lynxprov: no free port on %s\n", o.bind.c_str());
      return 1;
    }
  }
  qmx::tools::SignalPipe signals;
  std::string error;
  if (!signals.install({SIGTERM, SIGINT, SIGUSR1, SIGUSR2}, &error)) {
    fprintf(stderr, "lynxprov: %s\n", error.c_str());
    return 1;
  }
  qmx::common::Context::initialize();
  qmx::config::ConfigDatabase* database = nullptr;
  if (!loadConfiguration(o, &database, &error)) {
    fprintf(stderr, "lynxprov: %s\n", error.c_str());
    return 1;
  }
  Application app;
  auto acceptLines = std::make_unique<AcceptLines>();
  auto table = qmx::common::HandleTable::acquire();
  auto listener = table->acquireHandle();
  auto* conn = static_cast<sl::LYNX_Prov_ConnectionImpl*>(sl::LYNX_Prov_Connection::acquire(
      QMX_String("LYNXPROV"), listener.get(), &app, qmx::common::EventSourceFactory::Throughput));
  if (conn == nullptr) {
    fprintf(stderr, "lynxprov: the LYNX_PROV connection cannot be made (see %s)\n",
            o.config.c_str());
    return 1;
  }
  Provider provider(o, conn);
  // Waiting for the outcome of a bind (the first, or a "start"'s): the one
  // that comes after `startAfter` binds.
  bool starting = true;
  uint64_t startAfter = 0;
  // Listening said (or not to be said: stopped).
  bool announced = false;
  // A "stop" answered once the connection no longer reports itself up.
  bool stopping = false;
  bool listening = true;
  bool quit = false;
  std::string input;
  bool inputOpen = true;
  using Clock = std::chrono::steady_clock;
  // Rounds of updates are timed from when each was due, not from when it
  // went out, so a late round does not put off the ones after it.
  const Clock::duration interval =
      std::chrono::microseconds(o.rate > 0 ? std::max(1L, 1000000L / o.rate) : 0);
  Clock::time_point nextTick = Clock::now();
  Clock::time_point nextLagNote = nextTick;
  while (!quit) {
    pollfd fds[3] = {{app.wakeFd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}, {0, POLLIN, 0}};
    int wait = 20;
    if (o.rate > 0) {
      const auto until =
          std::chrono::duration_cast<std::chrono::microseconds>(nextTick - Clock::now()).count();
      wait = until <= 0 ? 0 : static_cast<int>(std::min<long>(20, (until + 999) / 1000));
    }
    poll(fds, inputOpen ? 3 : 2, wait);
    for (auto& m : app.take()) provider.handle(*m);
    acceptLines->take();
    if (starting) {
      const sl::LYNX_Prov_ConnectionImpl::BindOutcome bind = conn->lastBind();
      if (bind.attempts > startAfter) {
        starting = false;
        if (bind.bound) {
          printf("lynxprov: listening on %s:%ld\n", o.bind.c_str(), o.port);
          announced = true;
        } else {
          printf("lynxprov: cannot listen on %s:%ld: %s\n", o.bind.c_str(), o.port,
                 bind.cause.c_str());
        }
        fflush(stdout);
      }
    } else if (!announced && conn->isUp()) {
      // A retry after a failed bind has bound the port.
      printf("lynxprov: listening on %s:%ld\n", o.bind.c_str(), o.port);
      fflush(stdout);
      announced = true;
    }
    if (stopping && !conn->isUp()) {
      printf("lynxprov: stopped listening\n");
      fflush(stdout);
      stopping = false;
    }
    std::vector<std::string> commands;
    for (int s; (s = signals.take()) != 0;) {
      if (s == SIGUSR1) commands.push_back("drop");
      if (s == SIGUSR2) commands.push_back(listening ? "stop" : "start");
      if (s == SIGTERM || s == SIGINT) commands.push_back("quit");
    }
    if (inputOpen && (fds[2].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[256];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        inputOpen = false;
        // A last line without its newline is a line all the same.
        if (!input.empty()) input += '\n';
      } else {
        input.append(buf, static_cast<size_t>(n));
      }
      for (size_t at; (at = input.find('\n')) != std::string::npos;) {
        commands.push_back(input.substr(0, at));
        input.erase(0, at + 1);
      }
    }
    for (const std::string& c : commands) {
      if (c == "drop") {
        provider.dropAll();
      } else if (c == "stop") {
        conn->closeServerPort();
        listening = false;
        announced = true;
        starting = false;
        stopping = true;
      } else if (c == "start") {
        // The port is closed before this bind is tried: a stop still to be
        // answered is answered first.
        if (stopping) printf("lynxprov: stopped listening\n");
        stopping = false;
        startAfter = conn->lastBind().attempts;
        conn->reopenServerPort();
        listening = true;
        announced = false;
        starting = true;
      } else if (c == "quit") {
        quit = true;
      } else if (!c.empty()) {
        printf("lynxprov: unknown command \"%s\" (drop, stop, start, quit)\n", c.c_str());
      }
      fflush(stdout);
    }
    const Clock::time_point now = Clock::now();
    if (o.rate > 0 && now >= nextTick) {
      // More than a second (and two rounds) behind: said, and counted again
      // from now.
      if (now - nextTick > std::max<Clock::duration>(std::chrono::seconds(1), 2 * interval)) {
        if (now >= nextLagNote) {
          fprintf(stderr,
                  "lynxprov: cannot keep up with --rate %ld for %zu item streams: %ld rounds "
                  "behind; going on from now\n",
                  o.rate, provider.streams(), static_cast<long>((now - nextTick) / interval));
          nextLagNote = now + std::chrono::seconds(10);
        }
        nextTick = now;
      }
      provider.tick();
      nextTick += interval;
    }
  }
  provider.dropAll();
  conn->closeServerPort();
  conn->release();
  // The connection goes on the adapter thread; then the adapter stops.
  for (int i = 0; i < 100 && sl::LYNX_Prov_Connection::connectionCount() != 0; ++i) {
    for (auto& m : app.take()) (void)m;
    usleep(20000);
  }
  acceptLines.reset();
  // Our reference first; the context then shuts the adapter's package down.
  if (database != nullptr) database->release();
  qmx::common::Context::uninitialize();
  printf("lynxprov: ended\n");
  return 0;
}
