// Item-name and bus-subject rules shared by the adapters.
#pragma once

#include "common/QMX_String.h"

namespace qmx {
namespace sessionLayer {

class DOVLume3Helper {
 public:
  virtual ~DOVLume3Helper() = default;
  // The item without a trailing ".NaE" (the placeholder for no exchange):
  // only when the first '.' is followed by exactly "NaE".
  static common::QMX_String removeNaE(const char* item);
};

}  // namespace sessionLayer
}  // namespace qmx
