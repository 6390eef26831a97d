// Raises the usage error of a queue call that a queue group member refuses.
#pragma once

namespace qmx {
namespace common {

// Throws InvalidUsageException (error type 1, severity 1, classification 4,
// state 2, status code 1) with `text`. Never returns.
[[noreturn]] void throwEventQueueMisuse(const char* text);

}  // namespace common
}  // namespace qmx
