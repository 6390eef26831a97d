#include "pexsim/PexSimControl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "toolsupport/ToolSupport.h"

namespace qmx {
namespace pexsim {

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

const char* pexsimUsage() {
  return "Usage: pexsim [options]\n"
         "A simulated distribution server: source/sink clients mount on it, open items\n"
         "and receive synthetic Tline images and updates.\n"
         "\n"
         "  --bind ADDRESS      address both ports listen on (default 127.0.0.1: this\n"
         "                      host only; 0.0.0.0: every interface; or the dotted\n"
         "                      IPv4 address of one interface)\n"
         "  --port N            port to listen on (default 8101; 0 picks a free one)\n"
         "  --be-port N         port for clients of the older big-endian form, the one\n"
         "                      that downloads dictionaries (default 8102; 0 picks a\n"
         "                      free one; off: none)\n"
         "  --service SPEC      NAME or NAME:ITEM,ITEM,... ('*' serves any item name);\n"
         "                      repeatable (default IDN:IBM.N,VOD.L,MSFT.O,EUR=)\n"
         "  --rate R            update rounds per second, one update per open item\n"
         "                      each round (default 1; 0 sends no updates; fractions\n"
         "                      down to 1e-06; max: rounds back to back, as fast as\n"
         "                      the sinks take them)\n"
         "  --field-file PATH   field dictionary (default etc/appendix_a)\n"
         "  --enum-file PATH    enumeration dictionary (default etc/enumtype.def)\n"
         "  --refuse-prefix P   refuse inserts whose name begins with P (default NAK)\n"
         "  --silent-prefix P   leave inserts beginning with P unanswered (default NORESP)\n"
         "  --ping N            ping interval of accepted sessions, seconds (default 20)\n"
         "  --out-buffers N     output buffers of each session (2 to 1000000; default\n"
         "                      the library's, 3000): a client that takes less than\n"
         "                      it is sent and fills them is told its items are\n"
         "                      stale, then gets their fresh images\n"
         "  --send-buffer N     the kernel's send buffer of each session's socket, in\n"
         "                      bytes (default: the system's, which grows with the\n"
         "                      traffic)\n"
         "  --help              this text\n"
         "\n"
         "Control lines on standard input:\n"
         "  drop      close every session at once (clients see a lost connection)\n"
         "  down      drop every session and stop listening\n"
         "  up        listen again on the same port\n"
         "  publish   send one update round now\n"
         "  ok|stale|close SERVICE ITEM [TEXT]\n"
         "            send that status of the item to every client that has it open\n"
         "            (close also ends its stream)\n"
         "  status    print sessions, open items and counters\n"
         "  quit      stop\n"
         "Signals: SIGUSR1 drop; SIGUSR2 down when up, up when down (each one\n"
         "toggles); SIGINT or SIGTERM quit.\n";
}

int pexsimParseArgs(int argc, const char* const* argv, PexSimOptions* options, std::string* error) {
  PexSimOptions o = *options;
  bool servicesGiven = false;
  tools::ToolOptions args(argc, argv);
  std::string value;
  while (args.next()) {
    if (args.help()) return 1;
    if (args.is("--bind")) {
      args.bindAddress(&o.bindAddress);
    } else if (args.is("--port")) {
      args.number(0, 65535, &o.port);
    } else if (args.is("--be-port")) {
      if (!args.value(&value)) break;
      long port = 0;
      if (value == "off")
        o.bePort = -1;
      else if (tools::parseNumber(value, 0, 65535, &port))
        o.bePort = static_cast<int>(port);
      else
        args.fail("--be-port must be a number from 0 to 65535 or off: " + value);
    } else if (args.is("--service")) {
      if (!args.value(&value)) break;
      PexSimService s;
      std::string bad;
      if (!pexsimParseService(value, &s, &bad)) {
        args.fail(bad);
        break;
      }
      if (!servicesGiven) o.services.clear();
      servicesGiven = true;
      for (const PexSimService& other : o.services)
        if (other.name == s.name) args.fail("service " + s.name + " given twice");
      o.services.push_back(s);
    } else if (args.is("--rate")) {
      if (!args.value(&value)) break;
      o.fullSpeed = value == "max";
      if (!o.fullSpeed) {
        if (!tools::parseReal(value, 0, 100000, &o.rate))
          args.fail("--rate must be a number from 0 to 100000 or max: " + value);
        else if (tools::rateTooSmall(o.rate))
          args.fail(tools::rateTooSmallText("--rate", value));
      }
    } else if (args.is("--field-file")) {
      args.value(&o.fieldFile);
    } else if (args.is("--enum-file")) {
      args.value(&o.enumFile);
    } else if (args.is("--refuse-prefix")) {
      args.value(&o.refusePrefix);
    } else if (args.is("--silent-prefix")) {
      args.value(&o.silentPrefix);
    } else if (args.is("--ping")) {
      long seconds = 0;
      if (!args.value(&value)) break;
      if (tools::parseNumber(value, 1, 3600, &seconds))
        o.pingInterval = static_cast<int>(seconds);
      else
        args.fail("--ping must be a number of seconds from 1 to 3600: " + value);
    } else if (args.is("--out-buffers")) {
      args.number(2, 1000000, &o.outBuffers);
    } else if (args.is("--send-buffer")) {
      args.number(1024, 64L * 1024 * 1024, &o.sendBuffer);
    } else {
      args.unknown();
    }
  }
  if (!args.error().empty()) {
    *error = args.error();
    return -1;
  }
  *options = o;
  return 0;
}

PexSimCommand pexsimParseCommand(const std::string& line, std::vector<std::string>* args) {
  std::vector<std::string> words;
  std::string rest = trim(line);
  while (!rest.empty()) {
    size_t end = rest.find_first_of(" \t");
    words.push_back(rest.substr(0, end));
    rest = end == std::string::npos ? "" : trim(rest.substr(end));
  }
  if (words.empty()) return PexSimCommand::kNone;
  const std::string c = words[0];
  if (args != nullptr) args->assign(words.begin() + 1, words.end());
  bool plain = words.size() == 1;
  if (plain && c == "drop") return PexSimCommand::kDrop;
  if (plain && c == "down") return PexSimCommand::kDown;
  if (plain && c == "up") return PexSimCommand::kUp;
  if (plain && c == "publish") return PexSimCommand::kPublish;
  if (plain && c == "status") return PexSimCommand::kStatus;
  if (plain && (c == "quit" || c == "exit")) return PexSimCommand::kQuit;
  if (words.size() >= 3) {
    if (c == "ok") return PexSimCommand::kItemOk;
    if (c == "stale") return PexSimCommand::kItemStale;
    if (c == "close") return PexSimCommand::kItemClose;
  }
  return PexSimCommand::kUnknown;
}

std::string pexsimApply(PexSimServer& server, PexSimCommand command,
                        const std::vector<std::string>& args) {
  switch (command) {
    case PexSimCommand::kItemOk:
    case PexSimCommand::kItemStale:
    case PexSimCommand::kItemClose: {
      if (args.size() < 2) break;
      std::string text;
      for (size_t i = 2; i < args.size(); ++i) text += (i > 2 ? " " : "") + args[i];
      PexSimItemState state = command == PexSimCommand::kItemOk      ? PexSimItemState::kOk
                              : command == PexSimCommand::kItemStale ? PexSimItemState::kStale
                                                                     : PexSimItemState::kClosed;
      server.sendItemStatus(args[0], args[1], state, text);
      return "status of " + args[0] + " " + args[1] + " queued";
    }
    case PexSimCommand::kNone:
      return "";
    case PexSimCommand::kDrop:
      server.dropSessions();
      return "dropping every session";
    case PexSimCommand::kDown:
      server.setDown(true);
      return "going down: sessions dropped, not listening";
    case PexSimCommand::kUp: {
      // Answered once the serving thread has tried: the port may have been
      // taken meanwhile, and then nothing listens.
      std::string why;
      if (server.listenAgain(&why) != 0) return why;
      return "listening again on port " + std::to_string(server.port());
    }
    case PexSimCommand::kPublish:
      server.publishNow();
      return "update round queued";
    case PexSimCommand::kStatus: {
      PexSimStats s = server.stats();
      return std::string(s.listening ? "listening" : "down") + " on port " +
             std::to_string(server.port()) +
             (server.bePort() >= 0 ? " and " + std::to_string(server.bePort()) : std::string()) +
             "; sessions " + std::to_string(s.sessions) + " (accepted " +
             std::to_string(s.accepted) + "); open items " + std::to_string(s.openItems) +
             "; images " + std::to_string(s.images) + ", updates " + std::to_string(s.updates) +
             ", closed " + std::to_string(s.closed) + "; updates lost " +
             std::to_string(s.updatesLost) + " (stale told " + std::to_string(s.lossesTold) +
             ", withheld " + std::to_string(s.updatesWithheld) + ", fresh images " +
             std::to_string(s.refreshes) + "); inserts acked " + std::to_string(s.insertsAcked) +
             ", refused " + std::to_string(s.insertsRefused) + ", unanswered " +
             std::to_string(s.insertsIgnored);
    }
    case PexSimCommand::kQuit:
      return "quitting";
    case PexSimCommand::kUnknown:
      break;
  }
  return "unknown command (drop, down, up, publish, status, quit, ok|stale|close SERVICE ITEM "
         "[TEXT])";
}

}  // namespace pexsim
}  // namespace qmx
