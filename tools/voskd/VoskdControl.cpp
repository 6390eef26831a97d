#include "voskd/VoskdControl.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

namespace qmx {
namespace voskd {

const char* voskdUsage() {
  return "Usage: voskd [options]\n"
         "An entitlement daemon: entitlement clients connect to it, receive its\n"
         "dictionary and log their users in; users and what they may see come from\n"
         "its configuration file.\n"
         "\n"
         "  --config PATH     services, products and users (default etc/voskd.cfg)\n"
         "  --bind ADDRESS    address to listen on (default 127.0.0.1: this host only;\n"
         "                    0.0.0.0: every interface; or the dotted IPv4 address of\n"
         "                    one interface)\n"
         "  --port N          port to listen on (default 8211; 0 picks a free one)\n"
         "  --help            this text\n"
         "\n"
         "Clients find it through VOSKMUXNAME, for example VOSKMUXNAME='#8211:vosk_lib'.\n"
         "It prints one line for every login, relogin and logout it answers.\n"
         "SIGINT or SIGTERM ends it.\n"
         "\n"
         "The configuration file, one statement a line (# begins a remark):\n"
         "  service NAME ID            a service users are checked for (id 1-65535)\n"
         "  product CODE NAME          a product users may hold (code 1-65535)\n"
         "  items SERVICE CODE PATTERN...\n"
         "                             items of SERVICE that product CODE grants; a\n"
         "                             pattern is a name, a glob (* ?) or LOW-HIGH; a\n"
         "                             service with items lines refuses items none of\n"
         "                             its patterns match\n"
         "  user NAME [CODE...]        a user who may log in, and the products held\n"
         "  deny NAME [TEXT...]        a user whose login is refused, and why\n";
}

int voskdParseArgs(int argc, const char* const* argv, VoskdOptions* options, std::string* error) {
  VoskdOptions o = *options;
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
    if (name != "--config" && name != "--bind" && name != "--port") {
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
    if (name == "--config") {
      if (value.empty()) {
        *error = "--config needs a file name";
        return -1;
      }
      o.configFile = value;
    } else if (name == "--bind") {
      in_addr a;
      if (inet_pton(AF_INET, value.c_str(), &a) != 1) {
        *error =
            "--bind must be a dotted IPv4 address (127.0.0.1 for this host only, 0.0.0.0 "
            "for every interface): " +
            value;
        return -1;
      }
      o.bindAddress = value;
    } else {
      char* end = nullptr;
      errno = 0;
      long v = value.empty() ? -1 : strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno == ERANGE || v < 0 || v > 65535) {
        *error = "--port must be a number from 0 to 65535: " + value;
        return -1;
      }
      o.port = static_cast<int>(v);
    }
  }
  *options = o;
  return 0;
}

}  // namespace voskd
}  // namespace qmx
