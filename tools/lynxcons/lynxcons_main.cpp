// lynxcons: a wire consumer for trying a wire server (tools/lynxprov, or a
// real one) by hand. A session's VEL consumer logs in over the "LYNX"
// connection "LC" of a sample configuration (etc/lynxcons.cfg), reads the
// source directory and subscribes to the items named on the command line;
// every event is printed: one status line each (item, class, stream and
// data state, text), and with --xml the message itself in its XML form.
//
// With --publish it publishes instead: a session's VEL provider logs in
// over the "LYNX_CPROV" connection "LP" (its login carries "Role" 1),
// sends a source directory naming the --service, a refresh of each item
// named on the command line and then --rate updates a second of each, with
// synthetic fields; it prints the login's events and one line per item
// published (a server's request on that connection is answered with a
// closed status by the connection itself).
//
// It ends after --count refreshes and updates of the items (0: never;
// published updates with --publish), on SIGTERM or SIGINT, or, without
// --count, at the end of its standard input. With --count the end of the
// input ends nothing (it may be run from a script or with its input closed),
// and ending before the count is reached exits with status 1; so does a
// login that ends with the count still to reach (its connection could not
// be made, say), after its text on standard error. Each change of a
// connection's status is printed too.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/lynx/consumer/LYNX_Cons_Adapter.h"
#include "adapters/lynx/consumer/LYNX_Cons_Connection.h"
#include "common/Context/Context.h"
#include "common/Exception/InvalidConfigurationException.h"
#include "common/Exception/InvalidUsageException.h"
#include "config/ConfigDatabase.h"
#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/VEL/Cmds/VELItemCmd.h"
#include "connections/VEL/EventsAndMessages/VELCmdErrorEvent.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "data/message/AttribInfo.h"
#include "data/message/ReqMsg.h"
#include "data/message/RespMsg.h"
#include "events/Event/EventQueue.h"
#include "session/Session/Session.h"
#include "session/VEL/VELConsumer.h"
#include "session/VEL/VELProvider.h"
#include "support/peers/WireSink.h"
#include "toolsupport/ToolConfig.h"
#include "toolsupport/ToolSupport.h"
#include "wire/Data/xnl.h"
#include "wire/messages/xnlMsg.h"
#include "wire/trace/xmlDump.h"

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;

namespace {

const char kSampleConfig[] = "etc/lynxcons.cfg";

const char kUsage[] =
    "usage: lynxcons [options] ITEM...\n"
    "  --host HOST       wire server (default: the configuration's, 127.0.0.1)\n"
    "  --port N          its port (default: the configuration's, 14002)\n"
    "  --config FILE     configuration (default %s)\n"
    "  --service NAME    service of the items (default DIRECT_FEED)\n"
    "  --user NAME       login name (default: $USER, else \"user\")\n"
    "  --domain N        domain of the items (default 6, market price)\n"
    "  --count N         end after N refreshes and updates of the items, 0 for never\n"
    "                    (default 0; statuses are printed but not counted)\n"
    "  --xml             print every message in its XML form as well\n"
    "  --publish         publish the items over \"LYNX_CPROV\" instead (connection LP)\n"
    "  --rate N          with --publish: updates a second of each item (default 1)\n"
    "  --help            this text\n"
    "It prints the source directory and every event of the items; it ends on\n"
    "SIGTERM, SIGINT or, without --count, the end of its standard input. With\n"
    "--count the end of the input does not end it, and ending before the count\n"
    "is reached exits with status 1, as does a login that ends before it (its\n"
    "text goes to standard error). With --publish, --count counts the updates\n"
    "published. Each change of a connection's status is printed as well\n"
    "(\"lynxcons: connection LC: Connection down, ...\").\n";

struct Options {
  std::string host;
  long port = 0;
  std::string config;  // default: the sample file
  std::string service = "DIRECT_FEED";
  std::string user;
  long domain = 6;
  long count = 0;
  bool xml = false;
  bool publish = false;
  long rate = 1;
  std::vector<std::string> items;
};

const char* className(uint8_t c) {
  const char* n = lynxMsgClassString(c);
  return n != nullptr ? n : "?";
}

// Prints every event it is handed, under the name it was registered with.
class Printer : public qmx::common::Client {
 public:
  Printer(std::string name, bool xml, long* events)
      : name_(std::move(name)), xml_(xml), events_(events) {}
  void processEvent(const qmx::common::Event& e) override {
    auto* item = dynamic_cast<const sl::VELItemEventImplMsg*>(&e);
    if (item == nullptr || item->getEncodedMsg() == nullptr) {
      printf("%s: event %d\n", name_.c_str(), static_cast<int>(e.getEventType()));
      fflush(stdout);
      return;
    }
    const XnlMsg* m = item->getEncodedMsg()->getLynxMsg();
    std::string line = name_ + ": " + className(m->msgBase.mClass);
    if (const XnlState* s = item->getState()) {
      line += " stream " + std::to_string(s->streamState) + " data " +
              std::to_string(s->dataState) + " code " + std::to_string(s->code);
      if (s->text.length != 0) line += " \"" + std::string(s->text.data, s->text.length) + "\"";
    }
    if (item->isLastEventFromEventStream()) {
      line += " (final)";
      ended = true;
      if (const XnlState* s = item->getState()) endText.assign(s->text.data, s->text.length);
    }
    if (const XnlState* s = item->getState()) {
      open = s->streamState == LYNX_STREAM_OPEN && s->dataState == LYNX_DATA_OK;
    }
    printf("%s\n", line.c_str());
    if (xml_ || m->msgBase.mType == XNL_MT_SOURCE) decodeMsgToXML(stdout, m, nullptr);
    fflush(stdout);
    // What --count counts: the data of the items, not their statuses (a
    // consumer is told "source unavailable" for every item it asks for
    // before the login completes).
    if (m->msgBase.mType != XNL_MT_LOGIN && m->msgBase.mType != XNL_MT_SOURCE &&
        (m->msgBase.mClass == LYNX_MC_REFRESH || m->msgBase.mClass == LYNX_MC_UPDATE))
      ++*events_;
  }
  // The last state seen was Open/Ok.
  bool open = false;
  // The stream has ended (its final event came), and the text it ended with.
  bool ended = false;
  std::string endText;

 private:
  std::string name_;
  bool xml_;
  long* events_;
};

// Prints the command errors of a provider.
class ErrorPrinter : public qmx::common::Client {
 public:
  void processEvent(const qmx::common::Event& e) override {
    if (auto* err = dynamic_cast<const sl::VELCmdErrorEvent*>(&e)) {
      printf("lynxcons: command error: %s\n", err->getStatus().getStatusText().c_str());
      fflush(stdout);
    }
  }
};

std::unique_ptr<qmx::message::ReqMsg> request(unsigned char domain, const std::string& name,
                                              const std::string& service) {
  auto req = std::make_unique<qmx::message::ReqMsg>(true);
  req->setMsgModelType(domain);
  req->setInteractionType(3);  // streaming, with a refresh
  qmx::message::AttribInfo info(true);
  if (!name.empty()) info.setName(QMX_String(name.c_str()));
  if (!service.empty()) info.setServiceName(QMX_String(service.c_str()));
  req->setAttribInfo(info);
  return req;
}

// A response message over the encoded form of `m`, for `service`.
std::unique_ptr<qmx::message::RespMsg> response(XnlMsg m, const std::string& service) {
  std::vector<unsigned char> out(65536);
  XnlBuffer b{static_cast<uint32_t>(out.size()), reinterpret_cast<char*>(out.data())};
  XnlEncIterator it{};
  it.majorVersion = 14;
  m.msgBase.xnlMajorVer = 14;
  auto resp = std::make_unique<qmx::message::RespMsg>(true);
  if (lynxEncodeMsg(&b, &it, &m) < 0) return resp;
  const qmx::common::Buffer bytes(
      out.data(), static_cast<int>(it.curPos - reinterpret_cast<char*>(out.data())));
  if (service.empty()) {
    resp->setEncodedBuffer(bytes);
  } else {
    resp->setEncodedBuffer(bytes, QMX_String(service.c_str()));
  }
  return resp;
}

// Publishes the items of the options through a VEL provider: the directory
// and a refresh of each once the login is Open/Ok (again after it closed
// and reopened), then updates.
class Publisher {
 public:
  Publisher(const Options& o, sl::VELProvider* provider) : o_(o), provider_(provider) {}

  // The login is open (or not) now.
  void loginOpen(bool open) {
    if (!open) {
      tokens_.clear();  // the provider dropped them with the login
      return;
    }
    if (!tokens_.empty() || o_.items.empty()) return;
    std::vector<char> dir = qmx::test::WireSink::directory({o_.service}, true);
    XnlMsg d{};
    d.msgBase.mClass = LYNX_MC_REFRESH;
    d.msgBase.mType = XNL_MT_SOURCE;
    d.msgBase.dataFormat = LYNX_DF_FMT_MAP;
    d.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(dir.size()), dir.data()};
    d.refreshMsg.refreshFlags = LYNX_REFRESH_COMPLETE | LYNX_REFRESH_HAS_KEY;
    d.refreshMsg.refreshKey.flags = LYNX_KEY_HAS_FILTER;
    d.refreshMsg.refreshKey.filter = 0x3f;  // every filter of a service
    d.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
    d.refreshMsg.state.dataState = LYNX_DATA_OK;
    submit(*response(d, ""), nullptr);
    for (const std::string& item : o_.items) {
      sl::ItemToken* token = &provider_->generateItemToken();
      std::vector<char> payload = qmx::test::WireSink::syntheticFields(0);
      XnlMsg r{};
      r.msgBase.mClass = LYNX_MC_REFRESH;
      r.msgBase.mType = static_cast<uint8_t>(o_.domain);
      r.msgBase.dataFormat = LYNX_DF_FMT_FIELD_LIST;
      r.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(payload.size()), payload.data()};
      r.refreshMsg.refreshFlags = LYNX_REFRESH_COMPLETE | LYNX_REFRESH_HAS_KEY;
      r.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
      r.refreshMsg.state.dataState = LYNX_DATA_OK;
      r.refreshMsg.refreshKey.flags = LYNX_KEY_HAS_NAME;
      r.refreshMsg.refreshKey.name =
          XnlBuffer{static_cast<uint32_t>(item.size()), const_cast<char*>(item.data())};
      submit(*response(r, o_.service), token);
      tokens_.push_back(token);
      printf("lynxcons: published %s\n", item.c_str());
    }
    fflush(stdout);
  }

  // One update of every item; the number of updates published.
  long tick() {
    long n = 0;
    for (sl::ItemToken* token : tokens_) {
      std::vector<char> payload = qmx::test::WireSink::syntheticFields(++sequence_);
      XnlMsg u{};
      u.msgBase.mClass = LYNX_MC_UPDATE;
      u.msgBase.mType = static_cast<uint8_t>(o_.domain);
      u.msgBase.dataFormat = LYNX_DF_FMT_FIELD_LIST;
      u.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(payload.size()), payload.data()};
      submit(*response(u, ""), token);
      ++n;
    }
    return n;
  }

 private:
  void submit(qmx::message::RespMsg& msg, sl::ItemToken* token) {
    sl::VELItemCmd cmd(true);
    cmd.setMsg(msg);
    if (token != nullptr) cmd.setItemToken(token);
    try {
      provider_->submit(&cmd, nullptr);
    } catch (const qmx::common::InvalidUsageException& e) {
      printf("lynxcons: not published: %s\n", e.getStatus().getStatusText().c_str());
    }
  }

  const Options& o_;
  sl::VELProvider* provider_;
  std::vector<sl::ItemToken*> tokens_;
  uint32_t sequence_ = 0;
};

// The configuration file with the host and port of the options, which take
// the place of the file's. The file is loaded where it is, so the files it
// names by relative paths (message files) are found beside it.
bool loadConfiguration(const Options& o, qmx::config::ConfigDatabase** database,
                       std::string* error) {
  std::vector<std::pair<std::string, std::string>> presets;
  for (const char* c : {"LC", "LP"}) {
    const std::string node = std::string("Connections\\") + c;
    if (!o.host.empty()) presets.emplace_back(node + "\\hostName", o.host);
    if (o.port != 0) presets.emplace_back(node + "\\lynxPort", std::to_string(o.port));
  }
  return qmx::tools::loadToolConfiguration(o.config, presets, database, error);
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
    if (args.is("--host")) {
      if (!args.value(&o.host)) break;
    } else if (args.is("--port")) {
      if (!args.number(1, 65535, &o.port)) break;
    } else if (args.is("--config")) {
      if (!args.value(&o.config)) break;
    } else if (args.is("--service")) {
      if (!args.value(&o.service)) break;
    } else if (args.is("--user")) {
      if (!args.value(&o.user)) break;
    } else if (args.is("--domain")) {
      if (!args.number(2, 255, &o.domain)) break;
    } else if (args.is("--count")) {
      if (!args.number(0, 1000000000, &o.count)) break;
    } else if (args.is("--xml")) {
      if (!args.flag()) break;
      o.xml = true;
    } else if (args.is("--publish")) {
      if (!args.flag()) break;
      o.publish = true;
    } else if (args.is("--rate")) {
      if (!args.number(1, 100000, &o.rate)) break;
    } else if (args.name().rfind("--", 0) == 0) {
      args.unknown();
      break;
    } else {
      o.items.push_back(args.name());
    }
  }
  if (!args.error().empty()) {
    fprintf(stderr, "lynxcons: %s\n", args.error().c_str());
    fprintf(stderr, kUsage, qmx::tools::sampleFileWhere(kSampleConfig).c_str());
    return 2;
  }
  if (o.config.empty()) o.config = qmx::tools::sampleFile(kSampleConfig);
  if (o.user.empty()) {
    const char* u = getenv("USER");
    o.user = u != nullptr && *u != '\0' ? u : "user";
  }
  qmx::tools::SignalPipe signals;
  std::string error;
  if (!signals.install({SIGTERM, SIGINT}, &error)) {
    fprintf(stderr, "lynxcons: %s\n", error.c_str());
    return 1;
  }
  qmx::common::Context::initialize();
  qmx::config::ConfigDatabase* database = nullptr;
  if (!loadConfiguration(o, &database, &error)) {
    fprintf(stderr, "lynxcons: %s\n", error.c_str());
    return 1;
  }
  sl::LYNX_Cons_Connection::registerWithConnectionFactory();
  const char* sessionName = o.publish ? "LYNXPUB" : "LYNXCONS";
  sl::Session* session = nullptr;
  try {
    session = sl::Session::acquire(QMX_String(sessionName), nullptr);
  } catch (const qmx::common::InvalidConfigurationException& e) {
    fprintf(stderr, "lynxcons: %s (%s %s)\n", e.getStatus().getStatusText().c_str(),
            e.getParameterName().c_str(), e.getParameterValue().c_str());
  } catch (const qmx::common::InvalidUsageException& e) {
    fprintf(stderr, "lynxcons: %s\n", e.getStatus().getStatusText().c_str());
  } catch (...) {
  }
  if (session == nullptr) {
    fprintf(stderr, "lynxcons: the session %s cannot be made (see %s)\n", sessionName,
            o.config.c_str());
    return 1;
  }
  sl::VELConsumer* consumer = nullptr;
  sl::VELProvider* provider = nullptr;
  if (o.publish) {
    provider = session->createVELProvider(QMX_String("lynxcons"), false);
  } else {
    consumer = session->createVELConsumer(QMX_String("lynxcons"), false);
  }
  if (consumer == nullptr && provider == nullptr) {
    fprintf(stderr, "lynxcons: the session %s has no %s connection (see %s)\n", sessionName,
            o.publish ? "LYNX_CPROV" : "LYNX", o.config.c_str());
    session->release();
    return 1;
  }
  qmx::common::EventQueue* queue = qmx::common::EventQueue::create("lynxcons");
  long events = 0;
  std::vector<std::unique_ptr<Printer>> printers;
  std::vector<std::unique_ptr<qmx::message::ReqMsg>> requests;
  std::vector<qmx::common::Handle*> handles;
  auto subscribe = [&](unsigned char domain, const std::string& name, const std::string& service,
                       const std::string& label) {
    printers.push_back(std::make_unique<Printer>(label, o.xml, &events));
    requests.push_back(request(domain, name, service));
    sl::VELItemIntSpec spec(true);
    spec.setMsg(requests.back().get());
    try {
      handles.push_back(provider != nullptr
                            ? provider->registerClient(queue, &spec, *printers.back(), nullptr)
                            : consumer->registerClient(queue, &spec, *printers.back(), nullptr));
    } catch (const qmx::common::InvalidUsageException& e) {
      fprintf(stderr, "lynxcons: %s refused: %s\n", label.c_str(),
              e.getStatus().getStatusText().c_str());
      return false;
    } catch (...) {
      fprintf(stderr, "lynxcons: %s refused\n", label.c_str());
      return false;
    }
    return true;
  };
  ErrorPrinter errors;
  bool loginRefused = false;
  std::unique_ptr<Publisher> publisher;
  long published = 0;
  if (provider != nullptr) {
    sl::VELCmdErrorIntSpec errorSpec;
    provider->registerClient(queue, &errorSpec, errors, nullptr);
    // A login refused at once (its connection could not be made) leaves
    // nothing to publish through: the run ends with status 1.
    loginRefused = !subscribe(XNL_MT_LOGIN, o.user, "", "login");
    publisher = std::make_unique<Publisher>(o, provider);
  } else {
    subscribe(XNL_MT_LOGIN, o.user, "", "login");
    subscribe(XNL_MT_SOURCE, "", "", "directory");
    for (const std::string& item : o.items)
      subscribe(static_cast<unsigned char>(o.domain), item, o.service, item);
  }
  // Each change of a connection's status is printed: the reason a channel
  // cannot start (a proxy's refusal, a refused connect) is said here, not
  // only in the log.
  std::map<std::string, std::string> statuses;
  auto reportStatuses = [&] {
    for (const auto& s : sl::LYNX_Cons_Connection::statusTexts()) {
      std::string& last = statuses[s.first];
      if (s.second.empty() || s.second == last) continue;
      last = s.second;
      printf("lynxcons: connection %s: %s\n", s.first.c_str(), s.second.c_str());
      fflush(stdout);
    }
  };
  // With a count to reach, the input does not end the run.
  bool inputOpen = o.count == 0;
  bool counted = false;
  bool loginOpen = false;
  auto nextTick = std::chrono::steady_clock::now();
  while (!loginRefused) {
    // Events stop being taken at the count, so the count ends it exactly.
    while ((publisher != nullptr || o.count == 0 || events < o.count) && queue->dispatch(0) > 0) {
    }
    if (publisher != nullptr) {
      const bool open = printers.front()->open;
      if (open != loginOpen) {
        loginOpen = open;
        publisher->loginOpen(open);
        nextTick = std::chrono::steady_clock::now() + std::chrono::microseconds(1000000 / o.rate);
      }
      if (loginOpen && std::chrono::steady_clock::now() >= nextTick) {
        published += publisher->tick();
        nextTick += std::chrono::microseconds(1000000 / o.rate);
        if (nextTick < std::chrono::steady_clock::now())
          nextTick = std::chrono::steady_clock::now();
      }
      if (o.count != 0 && published >= o.count) {
        counted = true;
        break;
      }
    } else if (o.count != 0 && events >= o.count) {
      counted = true;
      break;
    }
    // A login that has ended brings nothing more: with a count to reach,
    // waiting would be for ever.
    if (o.count != 0 && !printers.empty() && printers.front()->ended) {
      fprintf(stderr, "lynxcons: the login ended: %s\n", printers.front()->endText.c_str());
      break;
    }
    reportStatuses();
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {0, POLLIN, 0}};
    poll(fds, inputOpen ? 2 : 1, publisher != nullptr ? 1 : 20);
    if (signals.take() != 0) break;
    if (inputOpen && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;  // the end of the input ends it
    }
  }
  for (qmx::common::Handle* h : handles) {
    try {
      if (consumer != nullptr) consumer->unregisterClient(h, nullptr);
      if (provider != nullptr) provider->unregisterClient(h);
    } catch (...) {
    }
  }
  if (consumer != nullptr) consumer->destroy();
  if (provider != nullptr) provider->destroy();
  session->release();
  while (queue->dispatch(0) > 0) {
  }
  queue->destroy();
  // The connections go on the adapter's thread once the session let them go.
  for (int i = 0; i < 500 && sl::LYNX_Cons_Connection::connectionCount() != 0; ++i) usleep(10000);
  sl::LYNX_Cons_Adapter::packageShutdown();
  database->release();
  qmx::common::Context::uninitialize();
  if (publisher != nullptr) {
    printf("lynxcons: %ld updates published\n", published);
  } else {
    printf("lynxcons: %ld refreshes and updates\n", events);
  }
  if (loginRefused) return 1;
  if (o.count != 0 && !counted) {
    fprintf(stderr, "lynxcons: ended before the count of %ld was reached\n", o.count);
    return 1;
  }
  return 0;
}
