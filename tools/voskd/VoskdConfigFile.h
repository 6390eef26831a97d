// The entitlement daemon's file of services, products and users, and the
// dictionary and users it gives the server.
//
// One statement a line; words are separated by blanks; "#" begins a remark
// that runs to the end of the line. Names are case-sensitive.
//
//   service NAME ID
//       A service whose items users are checked for: its name as sessions
//       know it (at most 32 characters) and its id (1 to 65535). Each
//       service is its own vendor.
//   product CODE NAME
//       A product a user may hold: its code (1 to 65535) and the name that
//       denial texts show (at most 32 characters).
//   items SERVICE CODE PATTERN...
//       Items of SERVICE that product CODE lets its holders subscribe to.
//       A pattern is an item name, a glob ("*" any run of characters, "?"
//       one character) or a range LOW-HIGH. A service without items lines
//       lets every listed user see all its items; once it has one, an item
//       that none of its patterns matches is refused to everyone.
//   user NAME [CODE...]
//       A user who may log in (at most 32 characters), and the products held.
//   deny NAME [TEXT...]
//       A user whose login is refused, with TEXT as the reason.
//
// A user who is not listed is refused with "Unknown user". Every service,
// product and user is named once; items and user lines name only services
// and products listed before them. Any other line is an error, reported
// with the file's name and the line's number.
#pragma once

#include <string>

#include "voskd/VoskdServer.h"

namespace qmx {
namespace voskd {

// What a file says, counted for the daemon's first line.
struct VoskdConfigSummary {
  int services = 0;
  int products = 0;
  int users = 0;
};

// Parses `text` (named `name` in errors) into the dictionary image, its
// fragments and the users of *config; the rest of *config is left as it
// was. On an error *config is untouched and *error says where and what.
bool voskdParseConfig(const std::string& text, const std::string& name, VoskdConfig* config,
                      VoskdConfigSummary* summary, std::string* error);

// Reads the file at `path` (a regular file of at most 1 MiB) and parses it.
bool voskdLoadConfig(const std::string& path, VoskdConfig* config, VoskdConfigSummary* summary,
                     std::string* error);

}  // namespace voskd
}  // namespace qmx
