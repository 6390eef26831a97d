// Bounded first-in first-out queue of values (SmartPtr<Message> in practice)
// with optional internal locking, low and high water marks, and a fill
// status that every put(), get() and clear() recomputes.
//
// init(max, unlocked) must come first: put() or get() on a queue that was
// never initialised is a programming error and ends the process. With
// `unlocked` the queue never takes its own lock; its owner holds a lock of
// its own around every call. Each put() allocates one small node; get() frees
// it. getCount(), empty() and isInitialized() read without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "foundation/Util/Struct/KVTSLinkList.h"

namespace qmx {
namespace support {

// Distinct bits; callers compare them numerically.
enum QueueStatus : uint32_t {
  Empty = 1,
  LowWaterMark = 2,   // at or below the low water mark
  Normal = 4,         // between the marks, or no marks, or no maximum size
  HighWaterMark = 8,  // above the high water mark but not full
  Full = 16,          // the count equals the maximum size
  Overflow = 32,      // answer of put() only: full, the value was not added
};

template <class T>
class Queue {
 public:
  Queue() = default;
  ~Queue() { elements_.removeAllAndDestroy(); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // First call only: sets the maximum size (0: unbounded) and whether the
  // queue locks. Later calls change nothing.
  void init(uint32_t maxSize, bool unlocked) {
    Guard<NonReentrantMutex> g(lock_);
    if (initialised_.load(std::memory_order_relaxed)) return;
    maxSize_ = maxSize;
    unlocked_ = unlocked;
    initialised_.store(true, std::memory_order_release);
  }

  // Appends a copy of `value` and returns the new status, or Overflow (the
  // value not added; the caller keeps its own reference) when full.
  QueueStatus put(const T& value) {
    QMX_VERIFY(isInitialized());
    Locker l(*this);
    if (status_ == Full) return Overflow;
    elements_.appendItem(new Element(value));
    count_.fetch_add(1, std::memory_order_relaxed);
    return updateStatus();
  }

  // Removes and returns the first value; an empty value when there is none.
  T get() {
    QMX_VERIFY(isInitialized());
    Locker l(*this);
    if (status_ == Empty) return T();
    Element* e = elements_.first();
    elements_.removeItem(e);
    count_.fetch_sub(1, std::memory_order_relaxed);
    T value(std::move(e->value));
    delete e;
    updateStatus();
    return value;
  }

  // Removes (and releases) every value; the status becomes Empty.
  void clear() {
    Locker l(*this);
    elements_.removeAllAndDestroy();
    count_.store(0, std::memory_order_relaxed);
    updateStatus();
  }

  // Low and high marks in percent of the maximum size (above 100 counts as
  // 100). With either non-zero the status is recomputed by the next put(),
  // get() or clear(); with both 0 the marks are off and the status is
  // recomputed at once. Takes the queue's lock (unless unlocked) either way,
  // so marks never change under a concurrent put() or get().
  void setWaterMarks(const uint32_t lowPercent, const uint32_t highPercent) {
    Locker l(*this);
    lowPercent_ = lowPercent;
    highPercent_ = highPercent;
    if (lowPercent != 0 || highPercent != 0) {
      highCount_ = maxSize_ * (highPercent < 100 ? highPercent : 100) / 100;
      lowCount_ = maxSize_ * (lowPercent < 100 ? lowPercent : 100) / 100;
    } else {
      updateStatus();
    }
  }

  // Recomputes the status from the count; the caller holds the lock.
  QueueStatus updateStatus() {
    previousStatus_ = status_;
    uint32_t n = count_.load(std::memory_order_relaxed);
    if (n == 0) {
      status_ = Empty;
    } else if (n == maxSize_) {
      status_ = Full;
    } else if (maxSize_ == 0 || (lowPercent_ == 0 && highPercent_ == 0)) {
      status_ = Normal;
    } else if (n <= lowCount_) {
      status_ = LowWaterMark;
    } else if (n <= highCount_) {
      status_ = Normal;
    } else {
      status_ = HighWaterMark;  // above the high mark (also: above two equal marks)
    }
    return status_;
  }

  uint32_t getMaxSize() const { return maxSize_; }
  uint32_t getCount() const { return count_.load(std::memory_order_relaxed); }
  bool empty() const { return getCount() == 0; }
  bool isInitialized() const { return initialised_.load(std::memory_order_acquire); }
  // The status and the one before the latest recomputation; read them under
  // the same serialisation as the calls that change them.
  QueueStatus getStatus() const { return status_; }
  QueueStatus getPreviousStatus() const { return previousStatus_; }

 private:
  struct Element : KVTSLink0 {
    explicit Element(const T& v) : value(v) {}
    T value;
  };

  class Locker {
   public:
    explicit Locker(Queue& q) : q_(q) {
      if (!q_.unlocked_) q_.lock_.lock();
    }
    ~Locker() {
      if (!q_.unlocked_) q_.lock_.unlock();
    }

   private:
    Queue& q_;
  };

  NonReentrantMutex lock_;
  std::atomic<bool> initialised_{false};
  bool unlocked_ = false;
  uint32_t maxSize_ = 0;
  uint32_t lowPercent_ = 0;
  uint32_t highPercent_ = 0;
  uint32_t lowCount_ = 0;
  uint32_t highCount_ = 0;
  QueueStatus previousStatus_ = Empty;
  QueueStatus status_ = Empty;
  KVTSLinkList<Element, KVTSLink0> elements_;
  std::atomic<uint32_t> count_{0};
};

}  // namespace support
}  // namespace qmx
