#include "config/ConfigPort.h"

#include "config/ConfigLeafNodes.h"

namespace qmx {
namespace config {

namespace {

constexpr int64_t kMinPort = 1;
constexpr int64_t kMaxPort = 65535;

std::string outOfRange(const std::string& value) {
  return value + " is out of the port range 1 to 65535";
}

}  // namespace

bool readPortKey(const ConfigTree& tree, const char* key, int32_t defaultPort, int32_t* port,
                 std::string* why) {
  const QMX_String path(key);
  const ConfigNode* node = tree.getNode(path);
  if (node != nullptr && node->getType() == longNode) {
    // Read 64 bits wide: a number past 32 bits is out of range like any
    // other, not a reason to fall back on the default.
    const int64_t value = static_cast<const ConfigLong*>(node)->getValue();
    if (value < kMinPort || value > kMaxPort) {
      *why = outOfRange(std::to_string(value));
      return false;
    }
    *port = static_cast<int32_t>(value);
    return true;
  }
  *port = tree.getChildAsLong(path, defaultPort);
  return true;
}

QMX_String readPortText(const ConfigTree& tree, const char* key, const QMX_String& defaultText) {
  const QMX_String path(key);
  const ConfigNode* node = tree.getNode(path);
  if (node != nullptr && node->getType() == longNode) {
    const int64_t value = static_cast<const ConfigLong*>(node)->getValue();
    return QMX_String(std::to_string(value).c_str());
  }
  return tree.getChildAsString(path, defaultText);
}

std::string portTextFault(const std::string& text, bool nameAllowed) {
  const char c = text.empty() ? '\0' : text[0];
  const bool digit = c >= '0' && c <= '9';
  if (!digit && c != '-' && c != '+') {
    return nameAllowed && !text.empty() ? std::string() : "not a port number";
  }
  const size_t from = c == '-' ? 1 : 0;
  if (c == '+' || from == text.size()) return "not a port number";
  int64_t value = 0;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return "not a port number";
    if (value <= kMaxPort) value = value * 10 + (text[i] - '0');
  }
  if (c == '-' || value < kMinPort || value > kMaxPort) return "out of the port range 1 to 65535";
  return std::string();
}

}  // namespace config
}  // namespace qmx
