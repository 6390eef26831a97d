// The client that stands between subscribeSync() and the application's
// client: it passes on the one event that ends the wait (an image, a final
// or stream-closing item event, the dictionary or the final status of a
// dictionary request) and drops the rest, and it dispatches the call's private queue until that event came,
// the queue failed or the time allowed ran out.
#pragma once

#include <cstdint>

#include "events/Event/EventQueue.h"
#include "events/Event/Message.h"

namespace qmx {
namespace sessionLayer {

class MarketDataSubscribeSyncClient : public common::Client {
 public:
  explicit MarketDataSubscribeSyncClient(common::Client& client) : client_(&client) {}

  void processEvent(const common::Event& event) override;

  // Dispatches `queue` until an ending event was passed on (true). False
  // when a dispatch fails or `timeoutMs` milliseconds pass first; a
  // negative `timeoutMs` waits without a limit.
  bool processMessage(common::EventQueue& queue, long timeoutMs);

  bool done() const { return done_; }

 private:
  common::Client* client_;
  bool done_ = false;
};

}  // namespace sessionLayer
}  // namespace qmx
