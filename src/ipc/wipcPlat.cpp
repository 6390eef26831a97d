// The foundation services this layer uses: intrusive queues, signal
// installation and the process-wide allocation hooks.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "ipc/wipcInternal.h"

void wipcQInit(wipcQueueHead* head) {
  head->first = head;
  head->last = head;
  head->offset = 0;
}

void wipcQInsert(wipcQueueHead* head, void* element) {
  wipcLink* l = static_cast<wipcLink*>(element);
  wipcLink* last = static_cast<wipcLink*>(head->last);
  l->next = head;
  l->prev = last;
  last->next = l;
  head->last = l;
}

void wipcQRemove(void* element) {
  wipcLink* l = static_cast<wipcLink*>(element);
  static_cast<wipcLink*>(l->prev)->next = l->next;
  static_cast<wipcLink*>(l->next)->prev = l->prev;
  l->next = nullptr;
  l->prev = nullptr;
}

void* wipcQTakeHead(wipcQueueHead* head) {
  if (head->first == head) return nullptr;
  void* e = head->first;
  wipcQRemove(e);
  return e;
}

void* wipcQTakeTail(wipcQueueHead* head) {
  if (head->last == head) return nullptr;
  void* e = head->last;
  wipcQRemove(e);
  return e;
}

int wipcIgnoreSignal(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  return sigaction(sig, &sa, nullptr) == 0 ? 1 : 0;
}

void* wipc47malloc(size_t size) { return malloc(size ? size : 1); }

void wipc47free(void* p) { free(p); }

void* wipc47realloc(void* block, size_t oldLength, size_t newSize) {
  void* n = wipc47malloc(newSize);
  if (!n) return nullptr;
  if (block) {
    memcpy(n, block, oldLength < newSize ? oldLength : newSize);
    wipc47free(block);
  }
  return n;
}
