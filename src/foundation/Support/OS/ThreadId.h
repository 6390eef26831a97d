// Per-thread 32-bit identifiers.
//
// The toolkit keeps thread ids in 32-bit fields (lock owners, thread records).
// pthread_t is wider on this platform, so every thread gets a number of our
// own, drawn from a process-wide counter the first time it asks. Numbers start
// at 1 and are never reused while the process runs; 0 means "no thread".
#pragma once

#include <cstdint>

namespace qmx {
namespace support {

// The calling thread's id, never 0.
uint32_t currentThreadId32();

}  // namespace support
}  // namespace qmx
