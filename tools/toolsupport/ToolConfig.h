// Loading a program's configuration file into the toolkit's database "QMX",
// for the stand-in programs that run a session of the toolkit.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qmx {
namespace config {
class ConfigDatabase;
}
namespace tools {

// Loads the flat configuration file `path` where it is, so the files it names
// by relative paths (message files) are found beside it, and merges it into
// the database "QMX", which it leaves acquired in *database for the program's
// life. Each preset (a path and its value) is set first and keeps its value
// when the file names it again, so the command line takes the place of the
// file. False, with *error saying why, when the file does not load.
bool loadToolConfiguration(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& presets,
                           qmx::config::ConfigDatabase** database, std::string* error);

}  // namespace tools
}  // namespace qmx
