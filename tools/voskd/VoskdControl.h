// The command line of the voskd program.
//
//   --config PATH    the file of services, products and users (default
//                    etc/voskd.cfg; its form: VoskdConfigFile.h)
//   --bind ADDRESS   address to listen on (default 127.0.0.1; 0.0.0.0: every
//                    interface)
//   --port N         port to listen on (default 8211; 0: any free port)
//   --help
#pragma once

#include <string>

namespace qmx {
namespace voskd {

struct VoskdOptions {
  std::string configFile = "etc/voskd.cfg";
  std::string bindAddress = "127.0.0.1";
  int port = 8211;
};

// The text --help prints.
const char* voskdUsage();

// 0: options filled; 1: --help was asked; -1: *error says what is wrong.
int voskdParseArgs(int argc, const char* const* argv, VoskdOptions* options, std::string* error);

}  // namespace voskd
}  // namespace qmx
