// The foundation services this layer uses: the queue tool (every queue has
// its link at offset 0 of the element), signal installation and the
// process-wide allocation hooks.
#include <stdint.h>
#include <string.h>

#include "foundation/Plat/PlatMemory.h"
#include "foundation/Plat/PlatSignal.h"
#include "ipc/wipcInternal.h"

using qmx::support::platMemoryAlloc;
using qmx::support::platMemoryDealloc;

void ipc::wipcQInit(wipcQueueHead* head) { kvt_qtool_init(head, 0); }

void ipc::wipcQInsert(wipcQueueHead* head, void* element) { kvt_int_qtool_insqt(head, 0, element); }

void ipc::wipcQRemove(void* element) { kvt_int_qtool_remqe(nullptr, 0, element); }

void* ipc::wipcQTakeHead(wipcQueueHead* head) { return kvt_int_qtool_takeqh(head, 0); }

void* ipc::wipcQTakeTail(wipcQueueHead* head) { return kvt_int_qtool_takeqt(head, 0); }

int ipc::wipcIgnoreSignal(int sig) { return kvt_set_sig_handler(sig, SIG_IGN, nullptr, 0); }

void* wipc47malloc(size_t size) {
  if (size > size_t(INT32_MAX)) return nullptr;
  return platMemoryAlloc(int32_t(size ? size : 1));
}

void wipc47free(void* p) {
  if (p) platMemoryDealloc(p);
}

void* wipc47realloc(void* block, size_t oldLength, size_t newSize) {
  void* n = wipc47malloc(newSize);
  if (!n) return nullptr;
  if (block) {
    memcpy(n, block, oldLength < newSize ? oldLength : newSize);
    wipc47free(block);
  }
  return n;
}
