#include "pexsim/PexSimControl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qmx {
namespace pexsim {

namespace {

bool parseInt(const std::string& text, long lo, long hi, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parseRate(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = strtod(text.c_str(), &end);
  if (*end != '\0' || errno == ERANGE || !(v >= 0) || v > 100000) return false;
  *out = v;
  return true;
}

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
         "                      each round (default 1; 0 sends no updates; max: rounds\n"
         "                      back to back, as fast as the sinks take them)\n"
         "  --field-file PATH   field dictionary (default etc/appendix_a)\n"
         "  --enum-file PATH    enumeration dictionary (default etc/enumtype.def)\n"
         "  --refuse-prefix P   refuse inserts whose name begins with P (default NAK)\n"
         "  --silent-prefix P   leave inserts beginning with P unanswered (default NORESP)\n"
         "  --ping N            ping interval of accepted sessions, seconds (default 20)\n"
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
         "Signals: SIGUSR1 drop; SIGUSR2 down, then up; SIGINT or SIGTERM quit.\n";
}

int pexsimParseArgs(int argc, const char* const* argv, PexSimOptions* options, std::string* error) {
  PexSimOptions o = *options;
  bool servicesGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return 1;
    std::string name = arg, value;
    bool inlineValue = false;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    static const char* const kTakesValue[] = {
        "--bind",       "--port",      "--be-port",       "--service",       "--rate",
        "--field-file", "--enum-file", "--refuse-prefix", "--silent-prefix", "--ping"};
    bool known = false;
    for (const char* k : kTakesValue) known = known || name == k;
    if (!known) {
      *error = "unknown option " + arg + " (see --help)";
      return -1;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        *error = "option " + name + " needs a value";
        return -1;
      }
      value = argv[++i];
    }
    if (name == "--bind") {
      if (!pexsimValidBindAddress(value)) {
        *error =
            "--bind must be a dotted IPv4 address (127.0.0.1 for this host only, 0.0.0.0 "
            "for every interface): " +
            value;
        return -1;
      }
      o.bindAddress = value;
    } else if (name == "--port") {
      if (!parseInt(value, 0, 65535, &o.port)) {
        *error = "--port must be a number from 0 to 65535: " + value;
        return -1;
      }
    } else if (name == "--be-port") {
      if (value == "off") {
        o.bePort = -1;
      } else if (!parseInt(value, 0, 65535, &o.bePort)) {
        *error = "--be-port must be a number from 0 to 65535 or off: " + value;
        return -1;
      }
    } else if (name == "--service") {
      PexSimService s;
      if (!pexsimParseService(value, &s, error)) return -1;
      if (!servicesGiven) o.services.clear();
      servicesGiven = true;
      for (const PexSimService& other : o.services)
        if (other.name == s.name) {
          *error = "service " + s.name + " given twice";
          return -1;
        }
      o.services.push_back(s);
    } else if (name == "--rate") {
      o.fullSpeed = value == "max";
      if (!o.fullSpeed && !parseRate(value, &o.rate)) {
        *error = "--rate must be a number from 0 to 100000 or max: " + value;
        return -1;
      }
    } else if (name == "--field-file") {
      o.fieldFile = value;
    } else if (name == "--enum-file") {
      o.enumFile = value;
    } else if (name == "--refuse-prefix") {
      o.refusePrefix = value;
    } else if (name == "--silent-prefix") {
      o.silentPrefix = value;
    } else if (name == "--ping") {
      if (!parseInt(value, 1, 3600, &o.pingInterval)) {
        *error = "--ping must be a number of seconds from 1 to 3600: " + value;
        return -1;
      }
    }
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
    case PexSimCommand::kUp:
      server.setDown(false);
      return "listening again on port " + std::to_string(server.port());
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
             ", closed " + std::to_string(s.closed) + "; inserts acked " +
             std::to_string(s.insertsAcked) + ", refused " + std::to_string(s.insertsRefused) +
             ", unanswered " + std::to_string(s.insertsIgnored);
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
