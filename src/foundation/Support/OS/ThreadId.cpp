#include "foundation/Support/OS/ThreadId.h"

#include <atomic>

namespace qmx {
namespace support {

namespace {
std::atomic<uint32_t> g_nextThreadId{1};
thread_local uint32_t t_threadId = 0;
}  // namespace

uint32_t currentThreadId32() {
  uint32_t id = t_threadId;
  if (id == 0) {
    // Skip 0 should the counter ever wrap (four billion threads).
    do {
      id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    } while (id == 0);
    t_threadId = id;
  }
  return id;
}

}  // namespace support
}  // namespace qmx
