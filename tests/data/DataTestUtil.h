// Helpers of the value tests: the text of the usage exception a call raises.
#pragma once

#include <string>

#include "common/Exception/InvalidUsageException.h"

namespace datafix {

// The status text of the InvalidUsageException that f() raises; "" when it
// raises none.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const qmx::common::InvalidUsageException& e) {
    return e.getStatus().getStatusText().c_str();
  }
  return "";
}

}  // namespace datafix
