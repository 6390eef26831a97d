// What the typed getters call when the key they read holds another type.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigNode.h"

namespace qmx {
namespace config {

// Warns once for `node` (found at `path`, read as `read`) unless its type is
// the one read or one of the thread's type choice; `defaultText` is the
// default the getter gives, in words ("" to leave it unnamed).
void warnOtherType(const ConfigNode* node, const QMX_String& path, ConfigDatabaseNodeTypes read,
                   const std::string& defaultText);

// Warns once for the long leaf `node` (found at `path`) whose value does not
// fit the 32 bits the getter reads; `defaultValue` applies instead.
void warnOutOfRange(const ConfigNode* node, const QMX_String& path, int64_t value,
                    int32_t defaultValue);

// Hands one warning of the configuration's own (a key written twice) to the
// sink, or to the list that waits for one.
void warnConfiguration(const std::string& text);

std::string defaultWords(int32_t value);
std::string defaultWords(bool value);
std::string defaultWords(const QMX_String& value);

}  // namespace config
}  // namespace qmx
