// Port keys of connection configurations: a TCP port is a whole number from
// 1 to 65535. A value outside that range would be cut to 16 bits on the way
// to the socket (65536 + P reaches whatever listens on P) or connect to port
// 0, so a connection refuses it as it starts, naming the value.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigNode.h"

namespace qmx {
namespace config {

// The port a long key `key` of `tree` holds: true with `*port` set to the
// value, or to `defaultPort` when the key is absent or holds another type
// (the typed getter's rule: the default, with one warning). False with
// `*why` set when it holds a number outside 1 to 65535:
//   "70000 is out of the port range 1 to 65535"
bool readPortKey(const ConfigTree& tree, const char* key, int32_t defaultPort, int32_t* port,
                 std::string* why);

// The text of a port key read as a port number or a service name
// (`lynxPort = "27001"`, `= "lynx"`): a string leaf as written, a number
// written without quotes (`lynxPort = 27001`) as its decimal text (so one
// outside 1 to 65535 is refused by portTextFault like the same text in
// quotes), anything else the default, with the typed getter's one warning.
QMX_String readPortText(const ConfigTree& tree, const char* key, const QMX_String& defaultText);

// For a port written as text: empty when `text` is a number from 1 to 65535
// (or, with `nameAllowed`, a service name: a text that does not begin like a
// number, such as "lynx"); otherwise why it is no port, for the caller to
// put after the value: "out of the port range 1 to 65535" (a number, or a
// negative one, outside it) or "not a port number" (digits with more behind
// them, a sign alone, or, without `nameAllowed`, anything but digits).
std::string portTextFault(const std::string& text, bool nameAllowed);

}  // namespace config
}  // namespace qmx
