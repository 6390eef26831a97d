// EventSourceHandler: the working half of every event source.
//
// Application threads open and close event streams through it
// (registerClientImpl, unregisterClientImpl, unregisterAllClientsImpl); each
// call becomes a request message queued for the thread of the handler's event
// source factory (a session's thread), and the factory is told with
// notifyFromEventSourceHandler(). On that thread the factory calls dispatch()
// in a loop; every call serves at most one item, in this order:
//
//   1. an event of the control queue (the entitlement login's events),
//   2. a parked request, while parked requests are being replayed,
//   3. the head of the priority queue,
//   4. the next ordinary request,
//
// and hands requests to the concrete event source's processReqMsg(), which
// passes the framework's open, close and close-all requests (message types 3,
// 4 and 5) to processInterestSpecOpenReq/CloseReq/CloseAllReq.
//
// Streams: the handle list holds the open streams in the order their open
// requests were processed; only the factory's thread reads or changes it. A
// stream is active while its handle's own flag is set, the handler's inactive
// counter is 0 and, for market-data handles, its unsubscribed counter is 0;
// raising a counter switches every affected stream off at once.
//
// Entitlements: while the entitlement login is pending (state 1) a concrete
// event source may park requests with putPending(); when the login succeeds
// (state 2) or fails from the pending state (1 to 3) the parked requests are
// replayed in the order they were parked, ahead of new requests.
//
// References: every queued request holds one reference of the queue's own
// (put() and putPending() take it); dispatch() takes it over and releases it
// once the request is processed, and destruction releases whatever is still
// queued or parked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/QMX_Vector.h"
#include "events/Component/Component.h"
#include "events/Event/Handle.h"
#include "events/Event/InterestSpecReqMsg.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/Queue.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace common {

class Client;
class EventQueue;
class EventSource;
class EventSourceFactory;
class InterestSpec;

class EventSourceHandler : public PassiveComponent {
 public:
  // State of the event source's entitlement login.
  enum ControlState : int32_t {
    ENTITLEMENTS_PENDING = 1,     // login pending or without a definite outcome
    ENTITLEMENTS_LOGGED_IN = 2,   // logged in, or no entitlement system in use
    ENTITLEMENTS_LOGGED_OUT = 3,  // logged out
  };

  using RequestQueue = support::DoubleQueue<Message, support::NonReentrantMutex, KVTSLink0>;

  EventSourceHandler(const ComponentName& name, const config::ConfigTree* tree);
  ~EventSourceHandler() override;

  // The public event source of this handler.
  virtual EventSource* getAsEventSource() = 0;

  // --- Client registration (application threads) ---

  // Opens an event stream: a new handle carrying the client, the closure,
  // the queue (when given), this handler, a copy of `spec` and, when this
  // handler generates completion events, the wish for one. The stream is
  // active at once; it enters the handle list when the factory's thread has
  // processed its open request. Returns the application's value for the
  // registration (see Handle.h). A queue that is not one of the toolkit's
  // event queues is refused with an InvalidUsageException.
  virtual Handle* registerClientImpl(EventQueue* queue, const InterestSpec& spec, Client& client,
                                     void* closure);
  // Closes one stream: it is switched off at once (events already queued for
  // it are discarded) and a close request is queued. A value this handler's
  // table does not know (never handed out, from another source, or for a
  // registration that has ended) is ignored.
  virtual void unregisterClientImpl(Handle& handle);
  // Closes every stream: all are switched off at once (inactive counter
  // raised) and a close-all request is queued; processing it lowers the
  // counter again.
  virtual void unregisterAllClientsImpl();

  // --- Hooks for concrete event sources ---

  // Empty here.
  virtual void notifyClients(support::SmartPtr<EventMsg>& msg);
  virtual void processShutdown();
  // Handles one request on the factory's thread; the handler releases the
  // request afterwards.
  virtual bool processReqMsg(support::SmartPtr<Message>& msg) = 0;
  // Handles one response on the factory's thread. The handler may take the
  // caller's reference over (an event handed on to its client's queue):
  // `msg` then comes back empty.
  virtual bool processResponseMsg(support::SmartPtr<Message>& msg) = 0;
  // The session thread is about to hand this handler responses of message
  // type `msgType` one after another in one pass. A handler that takes a
  // lock of its own for each of them may take it once here for the whole
  // run and return true; endResponseRun() then lets go of it. The run ends
  // before any response of another type, for another handler, or without an
  // event source, so a response that may delete the handler never falls
  // inside one. Default: no run.
  virtual bool beginResponseRun(int32_t msgType) {
    (void)msgType;
    return false;
  }
  virtual void endResponseRun() {}
  // Called for every newly opened stream, so the concrete source can send
  // the state it already knows to the new client. Empty here.
  virtual void sendClientCurrentState(const support::SmartPtr<HandleInt>& handle);
  virtual void requestQueueNotify();

  // --- Request queuing (any thread) ---

  // Queues `msg` for the factory's thread, taking one reference on it, and
  // tells the factory (every put, not only the first of a batch).
  void put(Message* msg);
  // Parks `msg` (one reference taken) until the entitlement state releases
  // it. Nobody is notified.
  void putPending(Message* msg);
  // Drops every parked request.
  void clearPendingQueue();
  // Parked requests not yet replayed or cleared.
  int32_t getPendingCount() const { return parked_.load(std::memory_order_acquire); }

  // --- Processing (the factory's thread) ---

  // Serves at most one item (see the top of this file); the argument is not
  // used. 1 when it delivered a control-queue event or processed a request,
  // 0 when there was nothing to do.
  long dispatch(long unused);

  // Passes an open, close or close-all request (message types 3, 4, 5) to
  // the matching operation below; false, doing nothing, for any other type.
  bool processInterestSpecReq(support::SmartPtr<Message>& msg);
  void processInterestSpecOpenReq(support::SmartPtr<InterestSpecOpenReqMsg>& msg);
  void processInterestSpecCloseReq(support::SmartPtr<InterestSpecCloseReqMsg>& msg);
  void processInterestSpecCloseAllReq(support::SmartPtr<InterestSpecCloseAllReqMsg>& msg);
  // Takes the handler off its factory's list and clears the priority queue.
  bool processShutdownReqMsgEnum(support::SmartPtr<Message>& msg);

  // --- State ---

  bool isEventSourceActive() const { return inactive_.load(std::memory_order_acquire) == 0; }
  // Each changer returns true when its counter is 0 afterwards. Lowering a
  // counter below 0 is a programming error (internal check).
  bool setEventSourceInactive();
  bool setEventSourceActive();

  bool isSubscribed() const { return unsubscribed_.load(std::memory_order_acquire) == 0; }
  bool setUnsubscribed();
  bool setSubscribed();

  bool generatesCompletionEvents() const {
    return generatesCompletionEvents_.load(std::memory_order_acquire);
  }
  void setGeneratesCompletionEvents(bool generates) {
    generatesCompletionEvents_.store(generates, std::memory_order_release);
  }

  EventSourceFactory* getEventSourceFactoryPtr() const {
    return factory_.load(std::memory_order_acquire);
  }
  void setEventSourceFactoryPtr(const EventSourceFactory* factory) {
    factory_.store(const_cast<EventSourceFactory*>(factory), std::memory_order_release);
  }

  const support::SmartPtr<HandleTable>& getHandleTablePtr() const { return handleTable_; }

  // Switches the stream off; with a wish for completion events, a
  // completion event goes to its queue (or straight to its client).
  void deactivateHandle(const support::SmartPtr<HandleInt>& handle);

  ControlState getEntitlementsState() const {
    return static_cast<ControlState>(entitlementsState_.load(std::memory_order_acquire));
  }
  // Stores the new state and releases the parked requests for replay when the
  // login succeeded (2, from any state) or failed while pending (1 to 3).
  void setEntitlementsState(ControlState state);

  // Open streams (factory's thread only).
  unsigned getHandleCount() const { return handleList_.size(); }
  const support::SmartPtr<HandleInt>& getHandle(unsigned index) const { return handleList_[index]; }

 protected:
  // The control queue is the concrete handler's; it sets it before the
  // handler is registered with its factory. Null: none.
  void setControlQueue(EventQueue* queue) { controlQueue_ = queue; }
  EventQueue* getControlQueue() const { return controlQueue_; }

  // Factory's thread. A copy of `event` (cloneEventMsg) for each active open
  // stream, put on the stream's queue, or handed straight to the client of a
  // stream without one. Returns the number of streams it went to.
  int32_t fanOutToClients(const EventMsg& event);

  // Factory's thread, or whoever puts into the priority queue while holding
  // getPriorityQueueMutex(): the queue does no locking of its own.
  support::Queue<support::SmartPtr<Message>>& getPriorityQueue() { return priorityQueue_; }
  support::Mutex& getPriorityQueueMutex() { return priorityLock_; }

 private:
  // Removes the entry at `position`, releasing its reference now.
  void removeHandleAt(unsigned position);
  // Takes the next parked request while a replay is under way; clears the
  // replay flag when none is left.
  Message* takeParkedRequest();
  // Releases the parked requests for replay and tells the factory.
  void releaseParkedRequests();
  void notifyFactory(int count);

  QMX_Vector<support::SmartPtr<HandleInt>> handleList_;
  EventQueue* controlQueue_ = nullptr;

  support::Mutex priorityLock_;
  support::Queue<support::SmartPtr<Message>> priorityQueue_;

  support::NonReentrantMutex pendingLock_;
  std::unique_ptr<RequestQueue> pendingQueue_;
  support::NonReentrantMutex requestLock_;
  std::unique_ptr<RequestQueue> requestQueue_;
  // Serialises taking from the pending queue with the replay flag, so a
  // replay released while the previous one ends is not lost.
  support::NonReentrantMutex replayLock_;

  support::Mutex activityLock_;
  support::Mutex subscriptionLock_;
  std::atomic<bool> generatesCompletionEvents_{false};
  std::atomic<int32_t> inactive_{0};
  std::atomic<int32_t> unsubscribed_{0};
  std::atomic<int32_t> parked_{0};

  support::SmartPtr<HandleTable> handleTable_;
  std::atomic<EventSourceFactory*> factory_{nullptr};
  std::atomic<bool> replay_{false};
  std::atomic<int32_t> entitlementsState_{ENTITLEMENTS_PENDING};
};

}  // namespace common
}  // namespace qmx
