// The work side of an event source: this part holds the switch-off counters
// that every handle of the source consults on each event put and dispatched.
//
// The source is active while its inactive counter is 0 and subscribed while
// its unsubscribed counter is 0. Raising a counter switches off every affected
// stream at once; the counters change under their own locks and are read
// without one (atomics), from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/Support/OS/Mutex.h"

namespace qmx {
namespace common {

class EventSource;

class EventSourceHandler {
 public:
  EventSourceHandler() = default;
  EventSourceHandler(const EventSourceHandler&) = delete;
  EventSourceHandler& operator=(const EventSourceHandler&) = delete;
  virtual ~EventSourceHandler();

  // The public event source of this handler.
  virtual EventSource* getAsEventSource() = 0;

  bool isEventSourceActive() const { return inactive_.load(std::memory_order_acquire) == 0; }
  // Each changer returns true when its counter is 0 afterwards. Lowering a
  // counter below 0 is a programming error (internal check).
  bool setEventSourceInactive();
  bool setEventSourceActive();

  bool isSubscribed() const { return unsubscribed_.load(std::memory_order_acquire) == 0; }
  bool setUnsubscribed();
  bool setSubscribed();

  bool generatesCompletionEvents() const { return generatesCompletionEvents_; }
  void setGeneratesCompletionEvents(bool generates) { generatesCompletionEvents_ = generates; }

 private:
  support::Mutex activityLock_;
  support::Mutex subscriptionLock_;
  bool generatesCompletionEvents_ = false;
  std::atomic<int32_t> inactive_{0};
  std::atomic<int32_t> unsubscribed_{0};
};

}  // namespace common
}  // namespace qmx
