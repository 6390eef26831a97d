// The growable pool of pre-built messages that every high-rate message class
// of the toolkit draws from (item events, publication submits, the data
// model's and the open message model's pooled messages, the encoded message
// wrappers).
//
// Idle messages wait in a DoubleQueue linked through the message's own link,
// so taking and giving back never allocate once the pool is warm:
//   - getMessage() runs under the pool mutex and takes the first idle message;
//     when none is idle it first builds `increment` new ones. getMessages()
//     takes several the same way under one hold of the mutex.
//   - returnMessage() applies the return rule and puts the message into the
//     idle queue under the queue's own lock, so giving back never waits for a
//     taker except while the taker moves returned messages over.
//     returnMessages() gives several back the same way under one hold of it.
// Both locks are held through scoped guards: a factory that throws while the
// pool builds leaves neither held (the messages built before it stay idle).
//
// Two return rules, fixed at construction:
//
// KeepByUse (the connection framework's pools). When maximum available is
// not 0 and more than minimum available messages are idle, keep = (total -
// idle) >> factor, clamped to [minimum, maximum]; a message returned while
// more than `keep` are idle is deleted. So the pool keeps between minimum and
// maximum idle messages, aiming at the number in use divided by 2^factor. The
// idle count is read without the lock: the rule is an estimate and a stale
// count does no harm. Returns go to the front of the returned messages. A pool
// that was never initialised (or was cleared) still works: each getMessage()
// builds one message and each return deletes it. Only the first init() counts.
// With trimming deferred (deferTrimming()), returns keep every message and the
// pool's owner applies the rule from a thread of its own with trimToRule().
// With surplus handed off (handOffSurplus()), the rule is applied as ever but
// a message it does not keep is not deleted by the returning thread: it waits
// in a list of its own (counted as deleted already) until a thread that may
// free takes a slice of it with freeHandedOff().
//
// CountedMaximum (the data model's message pools). The pool counts the
// messages it made (totalCount(), "created"); a message returned while that
// count exceeds a non-zero maximum (maxAvailable) and other returned messages
// already wait is deleted and the count drops by one; otherwise it joins the
// end of the returned messages, so messages come out in the order they went
// in. The test and the append are one step under the queue lock. Before
// init() getMessage() returns null and returns are kept. Every init() stores
// the sizes again, builds `initialSize` more and sets the count to
// initialSize (idle messages stay, uncounted). clearAll() deletes the idle
// messages, sets the count to 0 and leaves the pool configured: it grows again
// by `increment`, and messages out at that moment are kept when they return.
//
// T derives from Link (a KVTSLink) and is built by the factory's create(),
// which returns null when memory runs out (or throws); the pool deletes T
// through `delete`. A factory may carry state (the pool holds a copy). The
// destructor deletes every idle message.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Util/Struct/KVTLink.h"
#include "foundation/Util/Struct/KVTSLinkList.h"

namespace qmx {
namespace support {

enum class PoolReturnRule { KeepByUse, CountedMaximum };

// The pool's settings and the bounds that correct() applies to them (the
// KeepByUse pools; CountedMaximum pools are given their sizes as meant and
// read only the initial size, the increment and maxAvailable).
struct DynamicMessagePoolConfig {
  long initialSize = 10000;
  long increment = 10000;
  long minAvailable = 10000;
  long maxAvailable = 20000;  // 0: no limit
  long availableFactor = 2;   // shift count of the return rule

  long initialSizeLowerBound = 100;
  long initialSizeUpperBound = 20000;
  long incrementLowerBound = 100;
  long incrementUpperBound = 20000;
  long initialSizeDefault = 10000;
  long incrementDefault = 10000;
  long minAvailableFloor = 10000;
  long factorLowerBound = 1;
  long factorUpperBound = 10;
  long factorDefault = 2;
  long maxAvailableMargin = 10000;

  // Sizes outside their bounds become their defaults, the minimum is raised
  // to its floor, a maximum (other than 0) below the minimum becomes minimum
  // plus the margin, a factor out of range becomes its default.
  void correct() {
    if (initialSize < initialSizeLowerBound || initialSize > initialSizeUpperBound)
      initialSize = initialSizeDefault;
    if (increment < incrementLowerBound || increment > incrementUpperBound)
      increment = incrementDefault;
    if (minAvailable < minAvailableFloor) minAvailable = minAvailableFloor;
    if (maxAvailable != 0 && maxAvailable < minAvailable)
      maxAvailable = minAvailable + maxAvailableMargin;
    if (availableFactor < factorLowerBound || availableFactor > factorUpperBound)
      availableFactor = factorDefault;
  }
};

template <class T>
struct DefaultObjectFactory {
  static T* create() { return new (std::nothrow) T; }
};

template <class T, class Factory = DefaultObjectFactory<T>, class Link = KVTSLink0>
class DynamicMessagePool {
 public:
  explicit DynamicMessagePool(PoolReturnRule rule = PoolReturnRule::KeepByUse,
                              Factory factory = Factory())
      : rule_(rule), idle_(&queueLock_), factory_(std::move(factory)) {}
  ~DynamicMessagePool() { clearAll(); }
  DynamicMessagePool(const DynamicMessagePool&) = delete;
  DynamicMessagePool& operator=(const DynamicMessagePool&) = delete;

  // KeepByUse: the first call stores the settings (as given: correct() them
  // first) and builds `initialSize` messages; later calls change nothing.
  // CountedMaximum: see above. True when the pool is initialised afterwards.
  bool init(const DynamicMessagePoolConfig& config) {
    if (rule_ == PoolReturnRule::KeepByUse && initialized_.load(std::memory_order_acquire))
      return true;
    Guard<NonReentrantMutex> g(poolLock_);
    if (rule_ == PoolReturnRule::CountedMaximum) {
      config_ = config;
      maxAvailable_.store(config.maxAvailable, std::memory_order_relaxed);
      initialized_.store(true, std::memory_order_release);
      build(config.initialSize);
      total_.store(static_cast<int32_t>(config.initialSize), std::memory_order_relaxed);
      return true;
    }
    if (initialized_.load(std::memory_order_relaxed)) return true;
    config_ = config;
    minAvailable_.store(config.minAvailable, std::memory_order_relaxed);
    maxAvailable_.store(config.maxAvailable, std::memory_order_relaxed);
    factor_.store(config.availableFactor, std::memory_order_relaxed);
    build(config.initialSize);
    initialized_.store(true, std::memory_order_release);
    return true;
  }

  // An idle message, or a new one; null only when memory runs out, or for a
  // CountedMaximum pool before init() (or with an increment of 0).
  T* getMessage() {
    Guard<NonReentrantMutex> g(poolLock_);
    return takeLocked();
  }

  // Up to `n` messages as that many getMessage() calls give them, under one
  // hold of the pool mutex, for a taker that hands them out one by one
  // later. The count given: fewer than `n` only where getMessage() would
  // have returned null.
  int32_t getMessages(T** out, int32_t n) {
    Guard<NonReentrantMutex> g(poolLock_);
    int32_t got = 0;
    while (got < n) {
      T* m = takeLocked();
      if (m == nullptr) break;
      out[got++] = m;
    }
    return got;
  }

  // Takes back a message that getMessage() gave out (already cleaned by its
  // owner): keeps it idle or deletes it by the return rule.
  void returnMessage(T* m) {
    if (rule_ == PoolReturnRule::CountedMaximum) {
      returnCounted(m);
      return;
    }
    if (!initialized_.load(std::memory_order_acquire)) {
      delete m;
      total_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    const bool handOff = handOff_.load(std::memory_order_relaxed);
    if (!deferTrim_.load(std::memory_order_relaxed) && !keepReturned()) {
      total_.fetch_sub(1, std::memory_order_relaxed);
      if (!handOff) {
        delete m;
        return;
      }
      Guard<NonReentrantMutex> q(queueLock_);
      handOffLocked(m);
      return;
    }
    // The count is changed under the same lock as the queue, so it needs
    // no locked read-modify-write of its own.
    Guard<NonReentrantMutex> q(queueLock_);
    idle_.putFrontLocked(m);
    addIdle(returnerIdle_, 1);
  }

  // Takes back `n` messages as that many returnMessage() calls in this order
  // would, the rule read for each as it comes, under one hold of the queue
  // lock: a consumer that lets go of messages in runs pays one lock per run.
  // Those the rule does not keep are deleted after the lock is let go.
  void returnMessages(T* const* ms, int32_t n) {
    if (n <= 0) return;
    KVTSLinkList<T, Link> doomed;
    if (rule_ == PoolReturnRule::CountedMaximum) {
      {
        Guard<NonReentrantMutex> q(queueLock_);
        for (int32_t i = 0; i < n; ++i) {
          if (!keepCountedLocked(ms[i])) doomed.appendItem(ms[i]);
        }
      }
      doomed.removeAllAndDestroy();
      return;
    }
    if (!initialized_.load(std::memory_order_acquire)) {
      for (int32_t i = 0; i < n; ++i) {
        doomed.appendItem(ms[i]);
        total_.fetch_sub(1, std::memory_order_relaxed);
      }
    } else {
      const bool deferred = deferTrim_.load(std::memory_order_relaxed);
      const bool handOff = handOff_.load(std::memory_order_relaxed);
      Guard<NonReentrantMutex> q(queueLock_);
      for (int32_t i = 0; i < n; ++i) {
        if (!deferred && !keepReturned()) {
          total_.fetch_sub(1, std::memory_order_relaxed);
          if (handOff)
            handOffLocked(ms[i]);
          else
            doomed.appendItem(ms[i]);
          continue;
        }
        idle_.putFrontLocked(ms[i]);
        addIdle(returnerIdle_, 1);
      }
    }
    doomed.removeAllAndDestroy();
  }

  // Deletes every idle message (and every one handed off) and marks the
  // pool not initialised; messages in use at that moment are deleted when
  // they come back.
  void clearAll() {
    freeHandedOff(INT32_MAX);
    Guard<NonReentrantMutex> g(poolLock_);
    if (rule_ == PoolReturnRule::CountedMaximum) {
      while (T* m = idle_.get()) {
        delete m;
        addIdle(takerIdle_, -1);
      }
      Guard<NonReentrantMutex> q(queueLock_);  // the count is the returns' too
      total_.store(0, std::memory_order_relaxed);
      return;
    }
    if (!initialized_.load(std::memory_order_relaxed)) return;
    initialized_.store(false, std::memory_order_release);
    while (T* m = idle_.get()) {
      delete m;
      addIdle(takerIdle_, -1);
      total_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // KeepByUse: with trimming deferred, returnMessage() keeps every message
  // of an initialised pool and the owner applies the return rule with
  // trimToRule() on a thread of its choosing. The thread that gives messages
  // back then frees nothing: it never waits for the allocator's lock of the
  // thread that made them, nor pays for their pages going back to the
  // system.
  void deferTrimming(bool on) { deferTrim_.store(on, std::memory_order_relaxed); }
  bool trimmingDeferred() const { return deferTrim_.load(std::memory_order_relaxed); }
  // KeepByUse: with surplus handed off, a return the rule does not keep
  // leaves the message for freeHandedOff() instead of deleting it, so a
  // consumer that gives back on a thread of its host's (q's) frees nothing
  // and never takes the allocator's locks of the threads that made them.
  void handOffSurplus(bool on) { handOff_.store(on, std::memory_order_relaxed); }
  // Takes back a message that getMessage() gave out and that is not to be
  // kept: counted as deleted at once, and handed off as the rule's surplus
  // is (deleted here when the pool does not hand off, or is not
  // initialised).
  void handOffMessage(T* m) {
    total_.fetch_sub(1, std::memory_order_relaxed);
    if (!handOff_.load(std::memory_order_relaxed) ||
        !initialized_.load(std::memory_order_acquire)) {
      delete m;
      return;
    }
    Guard<NonReentrantMutex> q(queueLock_);
    handOffLocked(m);
  }
  // Messages handed off and not yet deleted (an estimate while returns run).
  int32_t handedOffCount() const { return handedOff_.load(std::memory_order_relaxed); }
  // Deletes up to `max` of the messages handed off, oldest first, on the
  // calling thread; the queue lock is held only to take them and to put
  // back what is left, never while deleting. The number deleted.
  long freeHandedOff(long max) {
    if (max <= 0 || handedOff_.load(std::memory_order_relaxed) == 0) return 0;
    KVTSLinkList<T, Link> taken;
    {
      Guard<NonReentrantMutex> q(queueLock_);
      taken.append(&handedOffList_);
      handedOff_.store(0, std::memory_order_relaxed);
    }
    long deleted = 0;
    while (deleted < max) {
      T* m = taken.first();
      if (m == nullptr) break;
      taken.removeAndDestroy(m);
      ++deleted;
    }
    if (!taken.isEmpty()) {
      Guard<NonReentrantMutex> q(queueLock_);
      handedOffList_.prepend(&taken);
      handedOff_.store(handedOffList_.count(), std::memory_order_relaxed);
    }
    return deleted;
  }

  // Deletes the idle messages the return rule would not have kept: the
  // number deleted.
  long trimToRule() {
    const long surplus = surplusByRule();
    return surplus > 0 ? trimIdle(idleCount() - surplus) : 0;
  }
  // The idle messages that trimToRule() would delete now (0 when the rule
  // keeps them all). An owner that trims less often than it turns can trim
  // only what has stayed surplus, with trimIdle().
  long surplusByRule() const {
    if (rule_ != PoolReturnRule::KeepByUse || maxAvailable() == 0) return 0;
    const long idle = idleCount();
    if (idle <= minAvailable()) return 0;
    long inUse = static_cast<long>(totalCount()) - idle;
    if (inUse < 0) inUse = 0;
    const long keep =
        std::min(std::max(inUse >> availableFactor(), minAvailable()), maxAvailable());
    return idle > keep ? idle - keep : 0;
  }

  // Deletes idle messages until at most `keep` are idle, so a pool grown by
  // a burst gives its memory back once the burst is over; messages in use
  // are untouched and the pool stays configured. The number deleted.
  long trimIdle(long keep) {
    Guard<NonReentrantMutex> g(poolLock_);
    return deleteIdleLocked(idleCount() - keep);
  }

  // Shrinks a pool that an idle period shows too large: the fewest messages
  // idle at any moment since the last period began were not needed by what
  // ran meanwhile, so once `periodNs` have passed (on the caller's clock,
  // `nowNs`) that many are deleted, less `floor` kept for the next use, and
  // a new period begins. At most `limit` go in one call, under one hold of
  // the pool mutex: while more are due the period stays over, and the next
  // call goes on with them. A steady load keeps what it takes (its idle
  // count falls to the floor in every period, so nothing goes and nothing
  // is built again); a pool grown by a burst gives it back within two
  // periods of the burst's end. The first call only begins a period. The
  // number deleted.
  long trimUnused(int64_t nowNs, int64_t periodNs, long floor, long limit) {
    Guard<NonReentrantMutex> g(poolLock_);
    if (periodStartNs_ == 0) {
      periodStartNs_ = nowNs;
      lowIdle_ = idleCount();
      return 0;
    }
    if (nowNs - periodStartNs_ < periodNs) return 0;
    const long due = std::min<long>(lowIdle_, idleCount()) - std::max(floor, 0L);
    const long deleted = deleteIdleLocked(std::min(due, limit));
    if (deleted < due && deleted == limit) {
      lowIdle_ -= static_cast<int32_t>(deleted);
      return deleted;
    }
    periodStartNs_ = nowNs;
    lowIdle_ = idleCount();
    return deleted;
  }

  // Deletes every idle message and builds `keep` new ones in their place:
  // messages that grow buffers while in use give that memory back too, and
  // the pool keeps its reserve. Messages in use are untouched. The number
  // of idle messages deleted.
  long renewIdle(long keep) {
    const long deleted = trimIdle(0);
    Guard<NonReentrantMutex> g(poolLock_);
    if (initialized_.load(std::memory_order_relaxed) && keep > 0) build(keep);
    return deleted;
  }

  // The settings stored by the last init() that counted.
  DynamicMessagePoolConfig config() const {
    Guard<NonReentrantMutex> g(poolLock_);
    return config_;
  }

  bool isInitialized() const { return initialized_.load(std::memory_order_acquire); }
  // Messages waiting idle (an estimate while other threads take and return).
  int32_t idleCount() const {
    // The halves wrap; their sum is exact once takes and returns are done.
    // Read while they run, one half may be older than the other.
    const auto n = static_cast<int32_t>(takerIdle_.load(std::memory_order_relaxed) +
                                        returnerIdle_.load(std::memory_order_relaxed));
    return n < 0 ? 0 : n;
  }
  // Messages made and not yet deleted, idle or in use.
  int32_t totalCount() const { return total_.load(std::memory_order_relaxed); }
  long minAvailable() const { return minAvailable_.load(std::memory_order_relaxed); }
  long maxAvailable() const { return maxAvailable_.load(std::memory_order_relaxed); }
  long availableFactor() const { return factor_.load(std::memory_order_relaxed); }

  // The return rule: whether a message returned while `idle` of `total`
  // messages are idle goes back to the idle queue.
  static bool shouldKeep(long idle, long total, long minAvail, long maxAvail, long factor) {
    if (maxAvail == 0 || idle <= minAvail) return true;
    long inUse = total - idle;
    if (inUse < 0) inUse = 0;
    long keep = inUse >> factor;
    if (keep < minAvail) keep = minAvail;
    if (keep > maxAvail) keep = maxAvail;
    return idle <= keep;
  }

 private:
  // getMessage() with the pool mutex held.
  T* takeLocked() {
    if (!initialized_.load(std::memory_order_relaxed)) {
      if (rule_ == PoolReturnRule::CountedMaximum) return nullptr;
      T* m = factory_.create();
      if (m != nullptr) total_.fetch_add(1, std::memory_order_relaxed);
      return m;
    }
    T* m = idle_.get();
    if (m == nullptr) {
      lowIdle_ = 0;
      build(config_.increment);
      m = idle_.get();
      if (m == nullptr) {
        if (rule_ == PoolReturnRule::CountedMaximum) return nullptr;
        m = factory_.create();
        if (m != nullptr) total_.fetch_add(1, std::memory_order_relaxed);
        return m;
      }
    }
    addIdle(takerIdle_, -1);
    const int32_t idle = idleCount();
    if (idle < lowIdle_) lowIdle_ = idle;
    return m;
  }

  // Deletes up to `n` idle messages (none when `n` is not above 0), with the
  // pool mutex held; the number deleted.
  long deleteIdleLocked(long n) {
    long deleted = 0;
    while (deleted < n) {
      T* m = idle_.get();
      if (m == nullptr) break;
      delete m;
      addIdle(takerIdle_, -1);
      total_.fetch_sub(1, std::memory_order_relaxed);
      ++deleted;
    }
    return deleted;
  }

  void returnCounted(T* m) {
    bool keep;
    {
      Guard<NonReentrantMutex> q(queueLock_);
      keep = keepCountedLocked(m);
    }
    if (!keep) delete m;
  }

  // The CountedMaximum rule for one return, under the queue lock: appends
  // the message to the returned ones and true, or counts it as deleted and
  // false (the caller deletes it after letting go of the lock).
  bool keepCountedLocked(T* m) {
    long maximum = maxAvailable_.load(std::memory_order_relaxed);
    if (maximum != 0 && total_.load(std::memory_order_relaxed) > maximum &&
        idle_.producerCount() > 0) {
      total_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    idle_.putLocked(m);
    addIdle(returnerIdle_, 1);
    return true;
  }

  // Under the pool mutex. A factory that throws leaves what it built so far.
  // The messages join the idle queue in one step under the queue lock, not
  // one lock each: a thread giving messages back meanwhile never waits for
  // a builder that lost its processor between two of thousands of locks.
  void build(long n) {
    struct Built {
      DoubleQueue<T, NonReentrantMutex, Link>& idle;
      KVTSLinkList<T, Link> list;
      ~Built() {
        if (!list.isEmpty()) idle.putAll(&list);
      }
    } built{idle_, {}};
    for (long i = 0; i < n; ++i) {
      T* m = factory_.create();
      if (m == nullptr) break;
      total_.fetch_add(1, std::memory_order_relaxed);
      built.list.appendItem(m);
      addIdle(takerIdle_, 1);
    }
  }

  // A change of one idle half by its only writer (the lock it is kept under
  // serialises writers): a plain load and store, since a locked
  // read-modify-write per take and per return costs as much as the rest of
  // the pool's work.
  static void addIdle(std::atomic<uint32_t>& half, int32_t delta) {
    half.store(half.load(std::memory_order_relaxed) + static_cast<uint32_t>(delta),
               std::memory_order_relaxed);
  }

  // Under the queue lock: a message the rule does not keep waits for
  // freeHandedOff(), counted as deleted already.
  void handOffLocked(T* m) {
    handedOffList_.appendItem(m);
    handedOff_.store(handedOffList_.count(), std::memory_order_relaxed);
  }

  bool keepReturned() const {
    return shouldKeep(idleCount(), totalCount(), minAvailable(), maxAvailable(), availableFactor());
  }

  const PoolReturnRule rule_;
  mutable NonReentrantMutex poolLock_;
  NonReentrantMutex queueLock_;
  DoubleQueue<T, NonReentrantMutex, Link> idle_;
  Factory factory_;                  // under the pool mutex
  DynamicMessagePoolConfig config_;  // under the pool mutex
  std::atomic<bool> initialized_{false};
  std::atomic<bool> deferTrim_{false};
  std::atomic<bool> handOff_{false};
  // Messages the rule did not keep, waiting for freeHandedOff(): under the
  // queue lock; their count beside it, read without the lock.
  KVTSLinkList<T, Link> handedOffList_;
  std::atomic<int32_t> handedOff_{0};
  std::atomic<int32_t> total_{0};
  // The idle count in two halves, each written under one lock only: builds,
  // takes and clears change takerIdle_ under the pool mutex; returns change
  // returnerIdle_ under the queue lock.
  std::atomic<uint32_t> takerIdle_{0};
  std::atomic<uint32_t> returnerIdle_{0};
  std::atomic<long> minAvailable_{0};
  std::atomic<long> maxAvailable_{0};
  std::atomic<long> factor_{0};
  // trimUnused()'s period, under the pool mutex: its start (0: none yet)
  // and the fewest messages idle since.
  int64_t periodStartNs_ = 0;
  int32_t lowIdle_ = 0;
};

}  // namespace support
}  // namespace qmx
