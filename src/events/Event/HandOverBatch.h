// Responses an adapter thread makes while it handles one turn of a
// connection (a PEX dispatch turn, one read batch of a wire channel), kept
// in their order and handed to their takers when the turn ends: each run of
// responses for the same taker goes over in one ResponseTaker::putResponses
// call instead of one putResponse each, so a session's locks are taken once
// per run rather than once per item event.
//
// A batch is current on the thread that made it, for as long as it lives
// (batches nest: the inner one is current until it ends, and what the outer
// one kept goes over when the inner one starts). Whatever else the thread
// hands a taker meanwhile goes after what the batch keeps: every direct
// hand-over calls HandOverBatch::handOverKept() first (the session's link
// and the adapter connections do), so each taker sees its responses in the
// order they were made. A batch keeps at most kCapacity responses and hands
// them over when full. While the kept responses are handed over no batch is
// current, so a response made meanwhile on the thread goes over at once. A
// thread without a current batch hands each response over at once.
#pragma once

#include <cstddef>

#include "events/Event/ResponseTaker.h"

namespace qmx {
namespace common {

class Message;

class HandOverBatch {
 public:
  static constexpr size_t kCapacity = 64;

  // Becomes this thread's current batch.
  HandOverBatch();
  // Hands over what it keeps; the batch that was current before it is again.
  ~HandOverBatch();
  HandOverBatch(const HandOverBatch&) = delete;
  HandOverBatch& operator=(const HandOverBatch&) = delete;

  // Takes over `msg` (as ResponseTaker::putResponse does) for `taker`: kept
  // in this thread's current batch, or handed over at once without one.
  static void put(ResponseTaker* taker, Message* msg);
  // Hands over what this thread's current batch keeps; nothing without one.
  static void handOverKept();

  // Responses kept now (tests).
  size_t kept() const { return count_; }

 private:
  void flush();

  HandOverBatch* previous_;
  size_t count_ = 0;
  ResponseTaker* takers_[kCapacity];
  Message* msgs_[kCapacity];
};

}  // namespace common
}  // namespace qmx
