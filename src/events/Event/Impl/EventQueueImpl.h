// The one event queue implementation.
//
// Store: a double queue of event messages threaded through their own links.
// Producers append under the condition variable's lock; the dispatching
// thread pops its own list without a lock and takes the producer list over in
// one locked step when its list runs dry.
//
// Locks: the queue lock guards the group, the notification fields and the
// stream-count transitions, and is held while the notification client runs;
// the condition variable's lock guards the producer list. Queue lock first, then the condition
// variable's. No lock is held while a client's processEvent() runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "events/Event/EventQueue.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/ConditionVariable.h"
#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Mutex.h"

namespace qmx {
namespace common {

class EventQueueImpl final : public EventQueueInt {
 public:
  explicit EventQueueImpl(const QMX_String& name);
  ~EventQueueImpl() override;

  // EventQueue
  int32_t dispatchIfFree() override;
  uint32_t storedCount() const override { return stored_.load(std::memory_order_acquire); }
  uint32_t takenCount() const override { return taken_.load(std::memory_order_relaxed); }
  void setAppendWatch(EventAppendWatch* watch) override;
  // Stale events dispatchIfFree() drops in one call before it returns.
  static constexpr int32_t kStaleDropsPerCall = 64;

  // Dispatchable
  bool hasActiveEventStreams() const override;
  void destroy() override { destroy(false); }
  int32_t dispatch(int32_t timeout) override;
  void deactivate() override;
  void registerNotificationClient(DispatchableNotificationClient& client, void* closure) override;
  void unregisterNotificationClient(DispatchableNotificationClient& client) override;

  // EventQueueInt
  void put(EventMsg* msg) override;
  void setEventQueueGroup(EventQueueGroup* group) override;
  void deactivateFromGroup() override;
  int32_t size() override;
  int32_t dispatchFromGroup() override;
  void registerNotificationClientFromGroup(DispatchableNotificationClient& client,
                                           void* closure) override;
  void unregisterNotificationClientFromGroup(DispatchableNotificationClient& client) override;
  void decrementCount() override;
  void destroy(bool fromGroup) override;
  void putAdopting(EventMsg* msg) override;

  const QMX_String& getBaseName() const { return baseName_; }
  // Times dispatch() waited on the condition variable (dispatching thread).
  uint32_t getWaitCount() const { return waits_; }
  // The lock producers append under; tests hold it to stand for a producer
  // stopped inside an append.
  support::ConditionVariable& storeLock() { return cond_; }

 private:
  // Both with the queue lock held.
  void notifyLocked(bool producerListWasEmpty);
  void setDeactivatedLocked();
  friend class EventPutBatch;
  // Appends `count` events that passed the stream check, each with the
  // reference put() took: one hold of the store's lock for the appends, then
  // one of the queue's lock notifying once per event. A deactivated queue
  // refuses them all and their references are dropped.
  void handOver(EventMsg* const* msgs, uint32_t count);
  // Accepts or refuses all under the condition variable's lock; true when
  // taken.
  bool append(EventMsg* const* msgs, uint32_t count, bool* producerListWasEmpty);
  // Hands over what the calling thread's open put batch gathered for this
  // queue; true when there was something.
  bool handOverOwnBatch();
  // Pops without waiting; with `timeout` != 0 first waits once for a producer.
  EventMsg* next(int32_t timeout);
  // The next event off the store, counted as taken (dispatching thread).
  EventMsg* take();
  // Hands `msg` to its stream's client, unless stale; true when delivered.
  bool deliver(EventMsg* msg);
  // The events still taken over after a delivery; none left ends the
  // thread's delivery runs.
  int32_t leftAfterDelivery();
  void releaseAll();

  EventQueueGroup* group_ = nullptr;
  support::ConditionVariable cond_;
  // size() is events ever stored less events ever taken, read under the
  // condition variable's mutex; both counts wrap alike and neither costs an
  // atomic read-modify-write per event. Stored: guarded by that mutex, beside
  // it, on the producers' side (atomic so other threads may read it; written
  // with a plain store under the mutex).
  std::atomic<uint32_t> stored_{0};
  // Told of each event stored (setAppendWatch); guarded by that mutex.
  EventAppendWatch* appendWatch_ = nullptr;
  support::NonReentrantMutex lock_;
  DispatchableNotificationClient* client_ = nullptr;
  DispatchableNotificationClient* savedClient_ = nullptr;
  void* closure_ = nullptr;
  // Set by setEventQueueGroup, lifted only during dispatchFromGroup.
  std::atomic<uint16_t> groupMember_{0};
  support::DoubleQueue<EventMsg, support::ConditionVariable, KVTSLink0> store_;
  // Events ever taken off (see stored_): written by the dispatching thread
  // only, a plain store (atomic so other threads may read it), and kept on
  // the cache line of the store's consumer list, away from the producers.
  std::atomic<uint32_t> taken_{0};
  uint32_t waits_ = 0;
  QMX_String baseName_;
};

}  // namespace common
}  // namespace qmx
