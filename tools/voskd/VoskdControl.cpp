#include "voskd/VoskdControl.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

#include "toolsupport/ToolSupport.h"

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
  tools::ToolOptions args(argc, argv);
  while (args.next()) {
    if (args.help()) return 1;
    if (args.is("--config")) {
      if (args.value(&o.configFile) && o.configFile.empty())
        args.fail("--config needs a file name");
    } else if (args.is("--bind")) {
      args.bindAddress(&o.bindAddress);
    } else if (args.is("--port")) {
      args.number(0, 65535, &o.port);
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

}  // namespace voskd
}  // namespace qmx
