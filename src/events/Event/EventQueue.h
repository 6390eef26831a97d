// Event queues: many threads put event messages, one thread dispatches them to
// the clients of their streams.
//
// A queue never runs a thread. An application that sleeps in its own main
// loop registers a notification client, which is told about every event as
// it is put (the host front writes one pipe byte per notification) and then
// calls dispatch() until the queue is empty.
//
// Reference count: the creator holds one reference until destroy(); every
// event stream whose handle names the queue holds one more. References are
// always released through decrementCount() (SmartPtr<EventQueueInt> does so).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/QMX_String.h"
#include "foundation/Support/OS/Dispatchable.h"
#include "foundation/Support/OS/EventQueueInt.h"

namespace qmx {
namespace common {

class DispatchableNotificationClient;
class EventMsg;
class EventQueueImpl;

// Told of each event a queue stores, in the order stored: on the putting
// thread, with the store's lock held (call nothing on any queue from here
// but the counts below, and return quickly). `place` is the event's place
// in the queue: the stored count before it.
class EventAppendWatch {
 public:
  virtual void appended(const EventMsg& msg, uint32_t place) = 0;

 protected:
  ~EventAppendWatch() = default;
};

// Results of dispatch() besides a count of 0 or more.
enum DispatchResult : int32_t {
  DISPATCH_NO_EVENT = -1,      // nothing there (no wait, or the wait ended)
  DISPATCH_DEACTIVATED = -2,   // nothing there and the queue is deactivated
  DISPATCH_GROUP_MEMBER = -3,  // a group dispatches this queue
  DISPATCH_NO_STREAMS = -4,    // endless wait asked, but no stream is open
  DISPATCH_BUSY = -5,          // a producer holds the store's lock: call again
};

class Dispatchable : public support::Dispatchable {
 public:
  explicit Dispatchable(const QMX_String& name) : name_(name) {}
  ~Dispatchable() override;

  virtual bool hasActiveEventStreams() const = 0;
  virtual void destroy() = 0;
  // Delivers at most one event. `timeout` in milliseconds: 0 no wait,
  // negative no limit. A count of 0 or more, or a DispatchResult.
  virtual int32_t dispatch(int32_t timeout) = 0;
  // Stops accepting events and wakes a waiting dispatcher.
  virtual void deactivate() = 0;
  virtual void registerNotificationClient(DispatchableNotificationClient& client,
                                          void* closure) = 0;
  virtual void unregisterNotificationClient(DispatchableNotificationClient& client) = 0;

  const QMX_String& getName() const { return name_; }
  // True until deactivated. Any thread; takes no lock.
  bool isActive() const override { return !deactivated_.load(std::memory_order_acquire); }

 protected:
  QMX_String name_;
  std::atomic<bool> deactivated_{false};
};

class DispatchableNotificationClient {
 public:
  // Called with the queue's lock held, on the thread that put the event: return
  // quickly and call nothing on the queue except size() and
  // hasActiveEventStreams().
  virtual void notify(Dispatchable& dispatchable, void* closure) = 0;
  virtual ~DispatchableNotificationClient();
};

class EventQueue : public Dispatchable {
 public:
  using Dispatchable::Dispatchable;
  ~EventQueue() override;

  // A new queue named `name` followed by a running number for that name
  // ("Queue1" gives Queue11, a second live one Queue12). Any name, the empty
  // one included.
  static EventQueue* create(const QMX_String& name);

  // dispatch(0) for a thread that must not wait for a producer: when the
  // events already taken over are delivered and the store's lock is held
  // (by a thread appending, perhaps off its processor), returns
  // DISPATCH_BUSY at once, having delivered nothing. Otherwise as
  // dispatch(0), except that a long run of stale events (a closed stream's)
  // is dropped a bounded part per call: the call may then return the count
  // left, as after a delivery, having delivered nothing.
  virtual int32_t dispatchIfFree() { return dispatch(0); }

  // Events ever stored and ever taken off, each a count that wraps (their
  // difference is size()). Stored: any thread, after the append; taken: the
  // dispatching thread. A queue that keeps no counts answers 0 to both.
  virtual uint32_t storedCount() const { return 0; }
  virtual uint32_t takenCount() const { return 0; }
  // The watch told of every event stored from now on (nullptr: none). A
  // queue without counts tells none.
  virtual void setAppendWatch(EventAppendWatch* watch) { (void)watch; }
};

// What a queue needs of a group that adopts it: a dispatchable to pass to
// notification clients, and a hook called when an event lands in the queue's
// empty producer list and when the queue's last event stream closes. Called
// with the queue's lock held.
class EventQueueGroup : public Dispatchable {
 public:
  using Dispatchable::Dispatchable;
  virtual void notifyFromEventQueue() = 0;
};

class EventQueueInt : public EventQueue, public support::EventQueueInt {
 public:
  using EventQueue::destroy;
  using EventQueue::EventQueue;

  // Any thread. Takes its own reference on an accepted message; the caller
  // keeps its own.
  virtual void put(EventMsg* msg) = 0;
  virtual void setEventQueueGroup(EventQueueGroup* group) = 0;
  virtual void deactivateFromGroup() = 0;
  // Events waiting (both lists). Any thread.
  virtual int32_t size() = 0;
  virtual int32_t dispatchFromGroup() = 0;
  virtual void registerNotificationClientFromGroup(DispatchableNotificationClient& client,
                                                   void* closure) = 0;
  virtual void unregisterNotificationClientFromGroup(DispatchableNotificationClient& client) = 0;
  // `fromGroup`: a group makes the call.
  virtual void destroy(bool fromGroup) = 0;
  // As put(), but takes the caller's reference over instead of adding one
  // (the caller no longer holds it): an accepted message is queued with it,
  // a refused one released with it. Any thread.
  virtual void putAdopting(EventMsg* msg) = 0;
};

// Gathers the events the calling thread puts while it is open and hands them
// to their queue together: one hold of the store's lock appends them all and
// one hold of the queue's lock notifies (still once per event), where each
// put takes both. The stream check is made at put() as before, and a
// dispatcher waiting on an empty queue is woken by the hand-over as by a put.
//
// What is gathered goes over, in the order put, when the thread puts to
// another queue, when kCapacity events have gathered, when the thread finds
// that queue empty in dispatch() or asks for its size(), deactivates or
// destroys it, and when the batch closes. A batch opened while one is open on
// the thread joins it. Events put on other threads are not held back.
//
// The batch holds a stream count on the queue it gathers for (taken on the
// first event, released when it closes or gathers for another queue), so the
// queue outlives the events waiting in it. The opening thread closes it.
class EventPutBatch {
 public:
  static constexpr uint32_t kCapacity = 64;

  EventPutBatch();
  ~EventPutBatch();
  EventPutBatch(const EventPutBatch&) = delete;
  EventPutBatch& operator=(const EventPutBatch&) = delete;

 private:
  friend class EventQueueImpl;
  // Adds an accepted event with the reference put() took for the queue.
  void add(EventQueueImpl& queue, EventMsg* msg);
  // Hands what is gathered to the queue now.
  void handOver();
  void releaseQueue();

  bool joined_ = false;
  uint32_t count_ = 0;
  EventQueueImpl* queue_ = nullptr;
  EventMsg* msgs_[kCapacity];
};

}  // namespace common
}  // namespace qmx
