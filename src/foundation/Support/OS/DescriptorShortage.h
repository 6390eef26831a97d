// Names a failure for want of descriptors, which callers otherwise report
// as a fault of whatever they were opening (a host, a port, a file).
#pragma once

#include <cerrno>
#include <cstring>

namespace qmx {
namespace support {

// True when `error` (an errno value) says the process or the system has no
// descriptor left.
inline bool isDescriptorShortage(int error) { return error == EMFILE || error == ENFILE; }

// The system's text for such an error ("Too many open files"); empty for
// any other error.
inline const char* descriptorShortageText(int error) {
  return isDescriptorShortage(error) ? std::strerror(error) : "";
}

}  // namespace support
}  // namespace qmx
