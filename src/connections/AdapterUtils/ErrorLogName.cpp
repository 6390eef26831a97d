#include "connections/AdapterUtils/ErrorLogName.h"

#include <unistd.h>

#include "foundation/Support/Util/OSHelpers.h"

namespace qmx {
namespace sessionLayer {

ErrorLogName errorLogName(const std::string& connection, const std::string& configured,
                          const char* defaultName) {
  ErrorLogName name;
  if (!configured.empty()) {
    char full[1000] = {};
    support::QMX_CreateDirectory(configured.c_str(), full, sizeof full, false);
    name.path = full;
  }
  if (!name.path.empty()) return name;
  char cwd[512] = {};
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  name.path = std::string(cwd) + "/" + defaultName;
  // Said once, so the texts are not looked for where they never went.
  if (!configured.empty()) {
    name.unusable = "Connection " + connection + ": error log file \"" + configured +
                    "\" cannot be used: the error log is written to " + name.path + " instead";
  }
  return name;
}

}  // namespace sessionLayer
}  // namespace qmx
