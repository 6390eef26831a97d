// The market-data subscriber as the session builds it: the application-side
// checks that queue requests, the session-thread side that runs them (item
// requests through the item request manager, client registrations,
// close-all, shut-down), the fan-out of connection, service and
// entitlement events to registered clients, and the entitlement checks the
// item requests make.
//
// Threads:
//   - application threads: the public operations (argument checks, a handle,
//     one queued request) and destroy();
//   - the session thread: processReqMsg, the status hooks, the manager's and
//     the item requests' timers, the entitlement agent's events;
//   - adapter threads: processResponseMsg in latency mode (in throughput
//     mode the session thread runs it).
// Everything that reaches the item request manager or an item request runs
// under one recursive lock (serialiser()), so an adapter thread handing an
// event over in latency mode never meets the session thread inside them.
//
// Data dictionaries: a dictionary subscription is not an item request. The
// subscriber sends it to one connection at a time, taken in order from the
// router's list of connections that provide that kind of dictionary, and
// keeps it in its watchlist while it is open. A connection that is down is
// skipped with a status event, one that answers with a failure hands the
// request on to the next, and the request ends with the dictionary or with
// a closing status once every connection was tried. Before the session's
// connection time-out a request whose connections are not all up yet waits
// in a list of its own and is offered again by a short timer.
//
// Lifetime: destroy() queues close-all and a shut-down request; the
// session thread sends a client-shutdown request to every connection, and
// the subscriber deletes itself when the last of them has answered (at once
// when there are none).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/Event/PrincipalIdentity.h"
#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "foundation/Support/OS/Mutex.h"
#include "session/Session/Impl/RequestWaitList.h"
#include "session/Session/Impl/SessionEventSourceWithVoskHandler.h"
#include "session/Subscriber/Impl/ItemRequest.h"
#include "session/Subscriber/Impl/ItemRequestMgr.h"
#include "session/Subscriber/Impl/SubscriberEntitlements.h"
#include "session/Subscriber/Impl/WatchList.h"
#include "session/Subscriber/MarketDataSubscriber.h"

namespace qmx {
namespace sessionLayer {

class SessionInt;

class MarketDataSubscriberImpl : public MarketDataSubscriber,
                                 public SessionEventSourceWithVoskHandler,
                                 public ItemRequestContext {
 public:
  // Builds, names ("<name><use number>") and registers a subscriber on
  // `session`; the session's factory adds it to its event sources.
  static MarketDataSubscriberImpl* createImpl(const common::QMX_String& name, bool completionEvents,
                                              const common::PrincipalIdentity* identity,
                                              SessionInt* session, bool renameRecall,
                                              long waitTimeout, long recoveryTimeout,
                                              long recoveryQueueUpperLimit, long hashTableSize);

  // --- MarketDataSubscriber (application threads) ---
  void destroy() override;
  common::Handle* subscribe(common::EventQueue* queue, const MarketDataSub& sub,
                            common::Client* client, void* closure) override;
  bool subscribeSync(const MarketDataSub& sub, common::Client* client, void* closure,
                     long timeoutMs = kDefaultSyncTimeoutMs) override;
  void unsubscribe(common::Handle* handle) override;
  void unsubscribeAll() override;
  common::Handle* registerClient(common::EventQueue* queue,
                                 const MarketDataSubscriberInterestSpec& spec,
                                 common::Client* client, void* closure) override;
  void unregisterClient(common::Handle* handle) override;
  Session& getSession() const override { return SessionEventSourceHandler::getSession(); }
  void pause(common::Handle* handle) override;
  void pauseAll() override;
  void resume(common::Handle* handle) override;
  void resumeAll() override;

  // --- Event-source handler (session thread; responses also adapter threads) ---
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return this; }
  bool processReqMsg(support::SmartPtr<common::Message>& msg) override;
  bool processResponseMsg(support::SmartPtr<common::Message>& msg) override;
  // A run of item events is handled under one hold of the serialiser (each
  // event's own lock then only nests).
  bool beginResponseRun(int32_t msgType) override;
  void endResponseRun() override;
  // Connection (130), service (131) and entitlement (135) events to the
  // registered clients that asked for them: the first gets the message, the
  // others a copy each.
  void notifyClients(support::SmartPtr<common::EventMsg>& msg) override;
  void requestQueueNotify() override;
  void processConnectionStatusMsg4ItemReqMgr(support::SmartPtr<common::Message>& msg,
                                             ConnectionInfoExtended* record) override;
  void processServiceStatusMsg4ItemReqMgr(support::SmartPtr<common::Message>& msg,
                                          ServiceInfoExtended* record) override;
  // The user's entitlements changed: every item is checked again.
  void doRepermission() override;
  // The user's entitlements were lost (control type 1): every item and every
  // dictionary request ends with a closing status.
  void processClearWatchlist(int controlType) override;

  // --- ItemRequestContext (under the serialiser) ---
  const ServiceGroupInfo* getMDRoute(const common::QMX_String& name) const override;
  long groupChangeCounter() const override;
  const common::QualityOfServiceRequest& adminQoS() const override;
  const ItemEntitlementSwitches& entitlementSwitches() const override { return itemSwitches_; }
  bool checkEntitlements(const ServiceInfoExtended& service, const common::QMX_String& item,
                         common::QMX_String& text, bool sbeCheck, int usage,
                         const unsigned char* lock, int lockLength, bool lockFlag,
                         bool newsUpdate) const override;
  bool hasEntitlementAgent() const override { return getAgent() != nullptr; }
  int checkSBE(const common::QMX_String& service, const common::QMX_String& item,
               common::QMX_String& statusText, int usage) const override;
  int checkCBE(const common::QMX_String& service, const common::QMX_String& item,
               common::QMX_String& statusText, int usage,
               const common::Buffer& lock) const override;
  bool convertPermissionStructureToAccessLock(
      const common::QMX_Vector<const PermissionDataInfo*>& records,
      common::Buffer* lock) const override;
  bool isValidConnectionType(Connection::ConnectionType type) const override;
  common::QMX_String connectionTypeRefusalText(Connection::ConnectionType type) const override;

  // Held around everything that reaches the item requests.
  support::Mutex& serialiser() const { return serialiser_; }
  ItemRequestMgr& itemRequestMgr() { return *mgr_; }
  // Client-shutdown replies still awaited after the shut-down request.
  int shutdownRepliesExpected() const { return shutdownRepliesExpected_; }
  // Dictionary requests open now (read under the serialiser).
  const WatchList& watchList() const { return watchList_; }
  // Dictionary requests waiting for their connections to come up.
  size_t heldDictionaryRequestCount() const { return dictWaiting_->size(); }
  // Milliseconds between two offers of the waiting dictionary requests.
  static constexpr int32_t kDictRetryIntervalMs = 50;

  static const char* getClassName() { return "MarketDataSubscriber"; }
  // The subscribers alive now (all sessions).
  static unsigned liveCount();
  // At library unload: shuts the context down, then takes every subscriber
  // still alive off its session and deletes it. Runs before the sessions'
  // own clean-up, whichever static goes first.
  static void atexitCleanupAll();

 private:
  MarketDataSubscriberImpl(const common::ComponentName& name, bool completionEvents,
                           const common::PrincipalIdentity* identity, SessionInt* session,
                           bool renameRecall, long waitTimeout, long recoveryTimeout,
                           long recoveryQueueUpperLimit);
  ~MarketDataSubscriberImpl();
  // Closes every item without telling its client and leaves the router.
  void atexitCleanup();

  common::Handle* internalSubscribe(common::EventQueue& queue, const MarketDataSub& sub,
                                    common::Client& client, void* closure);
  void processOpenRequest(support::SmartPtr<common::Message>& msg);
  void processCloseRequest(support::SmartPtr<common::Message>& msg);
  void processCloseAllRequest(support::SmartPtr<common::Message>& msg);
  void processShutdownRequest(support::SmartPtr<common::Message>& msg);
  // True when the subscriber is to be deleted now.
  bool processShutdownReply();
  void sendEntitlementRefusal(const support::SmartPtr<common::HandleInt>& handle,
                              const MarketDataSubOpenReqMsg& request, const char* text);

  // --- Dictionary requests (under the serialiser) ---
  void processDictOpenRequest(support::SmartPtr<common::Message>& msg);
  // Sends the request to the next usable connection of its list: a new
  // request with `msg` and `list` (no item yet), or a retry with `item`
  // alone. False when no connection was left (the request has ended).
  bool internalProcessMarketDataDict(WatchListItem* item, MarketDataSubOpenReqMsg* msg,
                                     const common::QMX_Vector<ConnectionInfoExtended*>* list);
  void sendMarketDataDictStatusEvent(const support::SmartPtr<common::HandleInt>& handle,
                                     int32_t state, int32_t code, const std::string& text);
  void processDictEvent(support::SmartPtr<common::Message>& msg);
  void processDictConfirmation(const SubOpenConfReplyMsg& reply);
  void processDictCloseRequest(SubCloseReqMsg& request);
  void closeAllDictRequests();
  // A close request for the route that confirmed the request, put into the
  // connection that holds it.
  void sendDictClose(const support::SmartPtr<common::HandleInt>& handle, void* route,
                     Connection* connection);
  void log(int severity, const char* text) const;

  // Taken while the mutex guarding the destroyed flag is held: the mutex
  // is a leaf.
  support::NonReentrantMutex destroyMutex_;
  bool destroyed_ = false;
  int shutdownRepliesExpected_ = 0;

  mutable support::Mutex serialiser_;
  ItemEntitlementSwitches itemSwitches_;
  std::unique_ptr<EntitlementAgentCheck> agentCheck_;
  std::unique_ptr<SubscriberEntitlements> entitlements_;
  std::unique_ptr<ItemRequestMgr> mgr_;
  WatchList watchList_;
  std::unique_ptr<RequestWaitList> dictWaiting_;
};

}  // namespace sessionLayer
}  // namespace qmx
