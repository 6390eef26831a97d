// The file a source/sink connection's error log ("logFileName") is written
// to. Both connection types of the source/sink library (PEXED, PEXED_MP)
// place it by this one rule, each with its own default file name.
#pragma once

#include <string>

namespace qmx {
namespace sessionLayer {

struct ErrorLogName {
  // The full name of the file the error log's texts go to.
  std::string path;
  // When the name configured gives no file: the one line the connection
  // logs as a Warning, naming the name and where the texts go instead.
  // Empty when the name is used.
  std::string unusable;
};

// The error log file of connection `connection` for `configured`, the name
// as the configuration holds it (variables, blanks and relative names read
// as every log name is; the folders it needs are made). A name that gives no
// file (a folder, a link to one, a name under a regular file, a folder that
// cannot be made or written) gives `<working directory>/<defaultName>`, and
// says so:
//   Connection C1: error log file "<name>" cannot be used: the error log is
//   written to <working directory>/<defaultName> instead
// An empty name is the default file, said nothing of.
ErrorLogName errorLogName(const std::string& connection, const std::string& configured,
                          const char* defaultName);

}  // namespace sessionLayer
}  // namespace qmx
