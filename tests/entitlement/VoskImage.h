// Builders of the entitlement daemon's byte formats for tests and
// benchmarks: the daemon's own (voskd/VoskdImage.h), under the tests' names.
#pragma once

#include "voskd/VoskdImage.h"

namespace vosktest {

using namespace qmx::voskd;

}  // namespace vosktest
