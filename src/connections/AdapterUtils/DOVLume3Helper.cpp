#include "connections/AdapterUtils/DOVLume3Helper.h"

#include <cstring>

namespace qmx {
namespace sessionLayer {

common::QMX_String DOVLume3Helper::removeNaE(const char* item) {
  if (item == nullptr) return common::QMX_String("");
  const char* dot = std::strchr(item, '.');
  if (dot != nullptr && std::strcmp(dot + 1, "NaE") == 0) {
    if (dot == item) return common::QMX_String("");
    return common::QMX_String(item, static_cast<int>(dot - item));
  }
  return common::QMX_String(item);
}

}  // namespace sessionLayer
}  // namespace qmx
