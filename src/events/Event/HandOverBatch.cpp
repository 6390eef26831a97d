#include "events/Event/HandOverBatch.h"

namespace qmx {
namespace common {

namespace {
// The batch responses made on this thread are kept in, if any.
thread_local HandOverBatch* tlCurrent = nullptr;
}  // namespace

HandOverBatch::HandOverBatch() : previous_(tlCurrent) {
  // What an enclosing batch keeps was made first: it goes over first.
  handOverKept();
  tlCurrent = this;
}

HandOverBatch::~HandOverBatch() {
  // Takers do not throw; if one did, what follows it is lost rather than
  // the process ended from a destructor.
  try {
    flush();
  } catch (...) {
  }
  tlCurrent = previous_;
}

void HandOverBatch::put(ResponseTaker* taker, Message* msg) {
  HandOverBatch* batch = tlCurrent;
  if (batch == nullptr) {
    taker->putResponse(msg);
    return;
  }
  if (batch->count_ == kCapacity) batch->flush();
  batch->takers_[batch->count_] = taker;
  batch->msgs_[batch->count_] = msg;
  ++batch->count_;
}

void HandOverBatch::handOverKept() {
  HandOverBatch* batch = tlCurrent;
  if (batch != nullptr && batch->count_ > 0) batch->flush();
}

void HandOverBatch::flush() {
  if (count_ == 0) return;
  // No batch is current while the takers take these: a response made
  // meanwhile on this thread (a session handling one at once may lead to
  // another) goes over at once, after the ones already taken, as it would
  // have without a batch; and the arrays being handed over are not written.
  struct Detached {
    HandOverBatch* saved = tlCurrent;
    Detached() { tlCurrent = nullptr; }
    ~Detached() { tlCurrent = saved; }
  } detached;
  const size_t n = count_;
  count_ = 0;
  for (size_t i = 0; i < n;) {
    size_t end = i + 1;
    while (end < n && takers_[end] == takers_[i]) ++end;
    takers_[i]->putResponses(msgs_ + i, end - i);
    i = end;
  }
}

}  // namespace common
}  // namespace qmx
