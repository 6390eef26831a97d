// Responses an adapter thread makes while it dispatches one turn of a
// connection, kept in their order and handed to their clients when the turn
// ends: each run of responses for the same client goes over in one
// ConnectionClient::putResponses call instead of one putResponse each, so a
// session's locks are taken once per run rather than once per item event.
//
// A batch is current on the thread that made it, for as long as it lives
// (batches nest: the inner one is current until it ends). Whatever else the
// thread hands a client meanwhile goes after what the batch keeps: every
// direct hand-over calls HandOverBatch::handOverKept() first (the session's
// link and the adapter connections do), so each client sees its responses in
// the order they were made. A batch keeps at most kCapacity responses and
// hands them over when full. A thread without a current batch hands each
// response over at once.
#pragma once

#include <cstddef>

namespace qmx {
namespace common {
class Message;
}
namespace sessionLayer {

class ConnectionClient;

class HandOverBatch {
 public:
  static constexpr size_t kCapacity = 64;

  // Becomes this thread's current batch.
  HandOverBatch();
  // Hands over what it keeps; the batch that was current before it is again.
  ~HandOverBatch();
  HandOverBatch(const HandOverBatch&) = delete;
  HandOverBatch& operator=(const HandOverBatch&) = delete;

  // Takes over `msg` (as ConnectionClient::putResponse does) for `client`:
  // kept in this thread's current batch, or handed over at once without one.
  static void put(ConnectionClient* client, common::Message* msg);
  // Hands over what this thread's current batch keeps; nothing without one.
  static void handOverKept();

  // Responses kept now (tests).
  size_t kept() const { return count_; }

 private:
  void flush();

  HandOverBatch* previous_;
  size_t count_ = 0;
  ConnectionClient* clients_[kCapacity];
  common::Message* msgs_[kCapacity];
};

}  // namespace sessionLayer
}  // namespace qmx
