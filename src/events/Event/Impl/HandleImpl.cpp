#include "events/Event/Impl/HandleImpl.h"

#include <atomic>
#include <new>
#include <thread>

#include "events/Event/EventSourceHandler.h"
#include "events/Event/Impl/HandleTableImpl.h"
#include "events/Event/InterestSpec.h"

namespace qmx {
namespace common {
namespace {

// A check (isActive) must not read a handler that setInactive has let go, so
// setInactive waits for the checks reading through its handle. Each thread
// names the handle it checks in a slot of its own, on a cache line of its
// own: a shared count of readers in the handle would be written by every
// thread an event passes through, for every event, and its line would move
// between their processors each time. Slots are made once per thread, kept
// in a list that only grows (setInactive walks it without a lock) and taken
// over by later threads when their thread ends.
struct alignas(64) CheckSlot {
  std::atomic<const HandleImpl*> checking{nullptr};
  std::atomic<bool> taken{true};
  CheckSlot* next = nullptr;  // set before the slot is listed, never changed
};

std::atomic<CheckSlot*> g_checkSlots{nullptr};

// A free listed slot, or a new one; null when memory runs out.
CheckSlot* claimCheckSlot() {
  for (CheckSlot* s = g_checkSlots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    bool expected = false;
    if (!s->taken.load(std::memory_order_relaxed) &&
        s->taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      return s;
  }
  auto* s = new (std::nothrow) CheckSlot;
  if (s == nullptr) return nullptr;
  CheckSlot* head = g_checkSlots.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!g_checkSlots.compare_exchange_weak(head, s, std::memory_order_seq_cst,
                                               std::memory_order_relaxed));
  return s;
}

// The calling thread's slot, given back when the thread ends. A check made
// while the thread's objects are destroyed after that has none.
class ThreadCheckSlot {
 public:
  ~ThreadCheckSlot() {
    ended_ = true;
    if (slot_ == nullptr) return;
    CheckSlot* slot = slot_;
    slot_ = nullptr;
    slot->checking.store(nullptr, std::memory_order_release);
    slot->taken.store(false, std::memory_order_release);
  }
  CheckSlot* get() {
    if (slot_ == nullptr && !ended_) slot_ = claimCheckSlot();
    return slot_;
  }

 private:
  CheckSlot* slot_ = nullptr;
  bool ended_ = false;
};

thread_local ThreadCheckSlot t_checkSlot;

// Whether a check on any thread reads through `handle` now.
bool checkedInSomeSlot(const HandleImpl* handle) {
  for (CheckSlot* s = g_checkSlots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    if (s->checking.load(std::memory_order_seq_cst) == handle) return true;
  }
  return false;
}

}  // namespace

HandleImpl::~HandleImpl() {
  cleanUp();
  if (table_ != nullptr) table_->forget(this);
  table_ = nullptr;
}

support::RecyclableObject* HandleImpl::createHandle() { return new HandleImpl(); }

bool HandleImpl::isActive() const {
  if (!active_.load(std::memory_order_acquire) || handler_ == nullptr) return false;
  // The handler may be on its way out on another thread: it switches this
  // handle off and then waits in setInactive for the checks that name the
  // handle, so a check that still finds the handle on reads a handler that
  // is there. Both sides are sequentially consistent: either the check sees
  // the handle off, or setInactive sees the check's name.
  // The reads are of the handler's flags only, so checks never nest and one
  // slot per thread is enough.
  CheckSlot* slot = t_checkSlot.get();
  if (slot == nullptr) {
    // No memory for a slot, or the thread is ending: the handle's own count
    // of readers.
    readers_.fetch_add(1, std::memory_order_seq_cst);
    bool active = readHandler();
    readers_.fetch_sub(1, std::memory_order_release);
    return active;
  }
  slot->checking.store(this, std::memory_order_seq_cst);
  bool active = readHandler();
  slot->checking.store(nullptr, std::memory_order_release);
  return active;
}

bool HandleImpl::readHandler() const {
  return active_.load(std::memory_order_seq_cst) && handler_->isEventSourceActive() &&
         (!marketData_ || handler_->isSubscribed());
}

void HandleImpl::setInactive() {
  active_.store(false, std::memory_order_seq_cst);
  while (readers_.load(std::memory_order_seq_cst) != 0 || checkedInSomeSlot(this))
    std::this_thread::yield();
}

EventSource& HandleImpl::getEventSource() const { return *handler_->getAsEventSource(); }

Handle* HandleImpl::getApplicationHandle() const {
  return slot_ < 0 ? nullptr : HandleTableImpl::encode(slot_, generation_);
}

void HandleImpl::setEventQueueInt(const support::SmartPtr<EventQueueInt>& queue) {
  if (&queue != &queueRef_) queueRef_ = queue;
  queue_ = queueRef_.get();
  needsCopy_ = queue_ != nullptr || internal_;
}

void HandleImpl::setIsInternal(bool internal) {
  internal_ = internal;
  needsCopy_ = queue_ != nullptr || internal_;
}

void HandleImpl::setInterestSpec(const InterestSpec& spec) {
  // Clone first: `spec` may be the clone held now.
  InterestSpec* copy = spec.clone();
  delete spec_;
  spec_ = copy;
  specType_ = copy->getInterestSpecType();
}

void HandleImpl::dispose() {
  if (table_ != nullptr) table_->deallocateHandle(this);
}

void HandleImpl::cleanUp() {
  queue_ = nullptr;
  queueRef_.release();
  handler_ = nullptr;
  internalClosure_ = nullptr;
  internal_ = false;
  active_.store(false, std::memory_order_release);
  wantsCompletion_ = false;
  domainType_ = 0;
  requestFlags_ = 0;
  priorityClass_ = 1;
  priorityCount_ = 1;
  pauseRequested_ = false;
  needsCopy_ = false;
  if (spec_ != nullptr) {
    delete spec_;
    spec_ = nullptr;
    specType_ = 0;
  }
}

}  // namespace common
}  // namespace qmx
