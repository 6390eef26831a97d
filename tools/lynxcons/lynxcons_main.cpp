// lynxcons: a wire consumer for trying a wire server (tools/lynxprov, or a
// real one) by hand. A session's VEL consumer logs in over the "LYNX"
// connection "LC" of a sample configuration (etc/lynxcons.cfg), reads the
// source directory and subscribes to the items named on the command line;
// every event is printed: one status line each (item, class, stream and
// data state, text), and with --xml the message itself in its XML form.
//
// It ends after --count events (0: never), on SIGTERM or SIGINT, or at the
// end of its standard input.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "adapters/lynx/consumer/LYNX_Cons_Adapter.h"
#include "adapters/lynx/consumer/LYNX_Cons_Connection.h"
#include "common/Context/Context.h"
#include "common/Exception/InvalidConfigurationException.h"
#include "common/Exception/InvalidUsageException.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "connections/ConnectionMsgs.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "data/message/AttribInfo.h"
#include "data/message/ReqMsg.h"
#include "events/Event/EventQueue.h"
#include "session/Session/Session.h"
#include "session/VEL/VELConsumer.h"
#include "toolsupport/ToolSupport.h"
#include "wire/messages/xnlMsg.h"
#include "wire/trace/xmlDump.h"

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;

namespace {

const char kUsage[] =
    "usage: lynxcons [options] ITEM...\n"
    "  --host HOST       wire server (default: the configuration's, 127.0.0.1)\n"
    "  --port N          its port (default: the configuration's, 14002)\n"
    "  --config FILE     configuration (default etc/lynxcons.cfg)\n"
    "  --service NAME    service of the items (default DIRECT_FEED)\n"
    "  --user NAME       login name (default: $USER, else \"user\")\n"
    "  --domain N        domain of the items (default 6, market price)\n"
    "  --count N         end after N item events, 0 for never (default 0)\n"
    "  --xml             print every message in its XML form as well\n"
    "  --help            this text\n"
    "It prints the source directory and every event of the items; it ends on\n"
    "SIGTERM, SIGINT or the end of its standard input.\n";

struct Options {
  std::string host;
  long port = 0;
  std::string config = "etc/lynxcons.cfg";
  std::string service = "DIRECT_FEED";
  std::string user;
  long domain = 6;
  long count = 0;
  bool xml = false;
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
    if (item->isLastEventFromEventStream()) line += " (final)";
    printf("%s\n", line.c_str());
    if (xml_ || m->msgBase.mType == XNL_MT_SOURCE) decodeMsgToXML(stdout, m, nullptr);
    fflush(stdout);
    if (m->msgBase.mType != XNL_MT_LOGIN && m->msgBase.mType != XNL_MT_SOURCE) ++*events_;
  }

 private:
  std::string name_;
  bool xml_;
  long* events_;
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

// The configuration file with the host and port of the options.
bool loadConfiguration(const Options& o, qmx::config::ConfigDatabase** database,
                       std::string* error) {
  std::ifstream in(o.config);
  if (!in) {
    *error = "cannot read " + o.config;
    return false;
  }
  std::string text, line;
  while (std::getline(in, line)) {
    if ((!o.host.empty() && line.find("\\hostName") != std::string::npos) ||
        (o.port != 0 && line.find("\\lynxPort") != std::string::npos))
      continue;
    text += line + "\n";
  }
  if (!o.host.empty()) text += "Connections\\LC\\hostName = \"" + o.host + "\"\n";
  if (o.port != 0) text += "Connections\\LC\\lynxPort = \"" + std::to_string(o.port) + "\"\n";
  char path[] = "/tmp/lynxconsXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    *error = "cannot write a temporary configuration";
    return false;
  }
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (ok) {
    try {
      qmx::config::StagingConfigDatabase* staging = qmx::config::StagingConfigDatabase::create();
      staging->load(qmx::config::flatFile, QMX_String(path));
      qmx::config::ConfigDatabase* db = qmx::config::ConfigDatabase::acquire(QMX_String("QMX"));
      db->merge(*staging, QMX_String(""));
      *database = db;  // held while the program runs
      staging->destroy();
    } catch (...) {
      ok = false;
      *error = "the configuration " + o.config + " does not load";
    }
  }
  unlink(path);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  qmx::tools::ToolOptions args(argc, argv);
  while (args.next()) {
    if (args.help()) {
      fputs(kUsage, stdout);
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
    } else if (args.name().rfind("--", 0) == 0) {
      args.unknown();
      break;
    } else {
      o.items.push_back(args.name());
    }
  }
  if (!args.error().empty()) {
    fprintf(stderr, "lynxcons: %s\n%s", args.error().c_str(), kUsage);
    return 2;
  }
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
  sl::Session* session = nullptr;
  try {
    session = sl::Session::acquire(QMX_String("LYNXCONS"), nullptr);
  } catch (const qmx::common::InvalidConfigurationException& e) {
    fprintf(stderr, "lynxcons: %s (%s %s)\n", e.getStatus().getStatusText().c_str(),
            e.getParameterName().c_str(), e.getParameterValue().c_str());
  } catch (const qmx::common::InvalidUsageException& e) {
    fprintf(stderr, "lynxcons: %s\n", e.getStatus().getStatusText().c_str());
  } catch (...) {
  }
  if (session == nullptr) {
    fprintf(stderr, "lynxcons: the session LYNXCONS cannot be made (see %s)\n", o.config.c_str());
    return 1;
  }
  sl::VELConsumer* consumer = session->createVELConsumer(QMX_String("lynxcons"), false);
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
      handles.push_back(consumer->registerClient(queue, &spec, *printers.back(), nullptr));
    } catch (...) {
      fprintf(stderr, "lynxcons: %s refused\n", label.c_str());
    }
  };
  subscribe(XNL_MT_LOGIN, o.user, "", "login");
  subscribe(XNL_MT_SOURCE, "", "", "directory");
  for (const std::string& item : o.items)
    subscribe(static_cast<unsigned char>(o.domain), item, o.service, item);
  bool inputOpen = true;
  for (;;) {
    while (queue->dispatch(0) > 0) {
    }
    if (o.count != 0 && events >= o.count) break;
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {0, POLLIN, 0}};
    poll(fds, inputOpen ? 2 : 1, 20);
    if (signals.take() != 0) break;
    if (inputOpen && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;  // the end of the input ends it
    }
  }
  for (qmx::common::Handle* h : handles) {
    try {
      consumer->unregisterClient(h, nullptr);
    } catch (...) {
    }
  }
  consumer->destroy();
  session->release();
  while (queue->dispatch(0) > 0) {
  }
  queue->destroy();
  // The connections go on the adapter's thread once the session let them go.
  for (int i = 0; i < 500 && sl::LYNX_Cons_Connection::connectionCount() != 0; ++i) usleep(10000);
  sl::LYNX_Cons_Adapter::packageShutdown();
  database->release();
  qmx::common::Context::uninitialize();
  printf("lynxcons: %ld item events\n", events);
  return 0;
}
