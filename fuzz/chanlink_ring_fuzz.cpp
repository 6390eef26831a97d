// Fuzzes the shared-memory link's ring reader with a queue segment whose
// header and ring come from the input, as a hostile or broken peer process
// could leave them: offsets, markers and record lengths must all be checked
// before a byte is copied.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bus/sessions/NoxComShmem.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NoxShmQueue* q = static_cast<NoxShmQueue*>(malloc(sizeof(NoxShmQueue)));
  queue_init(q, 1);
  // Put and take offsets from the input, the ring's bytes after them.
  if (size >= 8) {
    memcpy(&q->put, data, 4);
    memcpy(&q->take, data + 4, 4);
    size_t n = size - 8 < sizeof q->ring ? size - 8 : sizeof q->ring;
    memcpy(q->ring, data + 8, n);
  }
  static char buf[NOXSHM_RING_SIZE];
  for (int i = 0; i < 64; i++) {
    int len = queue_get_next_message_length(q, 0);
    if (len < 0) break;
    int got = queue_take(q, buf, len);
    if (got != len) abort();
  }
  // Whatever state is left, a put either fits the rule or is refused.
  queue_put(q, "x", 1);
  return 0;
}
