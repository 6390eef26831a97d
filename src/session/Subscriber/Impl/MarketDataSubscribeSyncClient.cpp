#include "session/Subscriber/Impl/MarketDataSubscribeSyncClient.h"

#include <algorithm>
#include <chrono>

#include "connections/Events.h"
#include "connections/MarketData/MarketDataDictEvent.h"

namespace qmx {
namespace sessionLayer {

void MarketDataSubscribeSyncClient::processEvent(const common::Event& event) {
  switch (event.getEventType()) {
    case common::MARKET_DATA_ITEM_EVENT_TYPE: {
      const auto& item = static_cast<const MarketDataItemEvent&>(event);
      int32_t state = item.getStatus().getState();
      if (item.isLastEventFromEventStream() ||
          item.getMarketDataMsgType() == MarketDataItemEvent::Image ||
          state == MarketDataItemStatus::Closed || state == MarketDataItemStatus::ClosedRecover) {
        client_->processEvent(event);
        done_ = true;
      }
      break;
    }
    case common::MARKET_DATA_DICT_EVENT_TYPE: {
      // A connection that could not deliver is reported while the request
      // goes on through the next one: the wait goes on for the dictionary
      // or the request's end.
      const auto& dict = static_cast<const MarketDataDictEvent&>(event);
      if (dict.getStatus().getState() == MarketDataDictStatus::ConnectionProblem &&
          !dict.isLastEventFromEventStream()) {
        break;
      }
      client_->processEvent(event);
      done_ = true;
      break;
    }
    default:
      break;
  }
}

bool MarketDataSubscribeSyncClient::processMessage(common::EventQueue& queue, long timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done_) {
    int32_t wait = -1;
    if (timeoutMs >= 0) {
      // Rounded up, so the wait never ends before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int32_t>(std::min<long long>(left, INT32_MAX));
    }
    int32_t result = queue.dispatch(wait);
    // An empty timed wait just loops to the deadline check; anything else
    // negative means the queue cannot deliver.
    if (result < 0 && !(result == common::DISPATCH_NO_EVENT && timeoutMs >= 0)) return false;
  }
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
