#include "session/Session/Impl/RequestWaitList.h"

#include "foundation/Support/OS/Guard.h"
#include "session/Session/Impl/SessionEventSourceHandler.h"

namespace qmx {
namespace sessionLayer {

using support::Guard;

RequestWaitList::RequestWaitList(KVTEventNotifier* notifier, int32_t intervalMs,
                                 std::function<void()> onTimer)
    : intervalMs_(intervalMs), timer_(new Timer(notifier, std::move(onTimer))) {
  timer_->setIntervalMs(intervalMs);
}

RequestWaitList::~RequestWaitList() { clear(); }

void RequestWaitList::hold(const Request& request) {
  Guard<support::Mutex> g(lock_);
  held_.push_back(request);
  if (!timer_->isActive()) timer_->activate();
}

bool RequestWaitList::empty() const {
  Guard<support::Mutex> g(lock_);
  return held_.empty();
}

size_t RequestWaitList::size() const {
  Guard<support::Mutex> g(lock_);
  return held_.size();
}

std::deque<RequestWaitList::Request> RequestWaitList::takeAll() {
  std::deque<Request> out;
  Guard<support::Mutex> g(lock_);
  out.swap(held_);
  return out;
}

void RequestWaitList::clear() {
  std::deque<Request> drop;
  {
    Guard<support::Mutex> g(lock_);
    timer_->deactivate();
    drop.swap(held_);
  }
  // The requests are released outside the lock: releasing one may run
  // arbitrary destructors.
}

void RequestWaitList::replay(const std::function<void(Request&)>& serve) {
  std::deque<Request> batch = takeAll();
  while (!batch.empty()) {
    Request request = batch.front();
    batch.pop_front();
    if (!empty()) {
      // An earlier one waits again: keep the order.
      hold(request);
      continue;
    }
    serve(request);
  }
}

void RequestWaitList::requeueAtFront(SessionEventSourceHandler& handler) {
  std::deque<Request> batch = takeAll();
  // Each put_front goes ahead of the one before: the last goes first.
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) handler.put_front(*it);
}

}  // namespace sessionLayer
}  // namespace qmx
