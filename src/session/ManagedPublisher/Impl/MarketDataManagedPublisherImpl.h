// The managed publisher as the session builds it.
//
// Threads:
//   - application threads: registerClient, unregisterClient, publish and
//     destroy; in latency mode ("MPPerfMode" = "Latency") the acceptance and
//     publication requests are processed in the calling thread too;
//   - the session thread: queued requests, the connection's events
//     (client sessions arriving and going, item events for them), the
//     destroy timers of gone client sessions and the retry timer.
// The client-session table and everything read from it is guarded by the
// table lock (recursive).
//
// Requests that arrive before the session's connection time-out has passed
// wait in a list of their own and are served again, in order, when the
// retry timer runs (every kRetryIntervalMs), instead of being re-queued on
// every pass of the session thread. Requests made while others wait queue
// behind them, so none overtakes an earlier one.
//
// Lifetime: destroy() closes every registration and asks the connection to
// let the publisher go; the publisher then sends a client-shutdown request
// to every connection and deletes itself at the last reply, or at once when
// the session has no connection at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Event/PrincipalIdentity.h"
#include "common/QMX_String.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/Support/OS/Mutex.h"
#include "session/ManagedPublisher/Impl/ChannelInfoTable.h"
#include "session/ManagedPublisher/MarketDataManagedPublisher.h"
#include "session/Session/Impl/RequestWaitList.h"
#include "session/Session/Impl/SessionEventSourceWithVoskHandler.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"

namespace qmx {
namespace sessionLayer {

class PubSubmitMsg;
class SessionInt;

class MarketDataManagedPublisherImpl : public MarketDataManagedPublisher,
                                       public SessionEventSourceWithVoskHandler {
 public:
  static constexpr int32_t kRetryIntervalMs = 100;

  // Builds, names ("<name><use number>") and registers a publisher on
  // `session` and queues the request that opens the managed-publisher
  // connection for it. `handlerOut` receives its handler.
  static MarketDataManagedPublisherImpl* createImpl(const common::QMX_String& name,
                                                    bool completionEvents,
                                                    const common::PrincipalIdentity* identity,
                                                    SessionInt* session,
                                                    SessionEventSourceHandler** handlerOut);

  // --- MarketDataManagedPublisher (application threads) ---
  void destroy() override;
  long publish(const MarketDataManagedPub& pub) override;
  common::Handle* registerClient(common::EventQueue* queue,
                                 const MarketDataManagedPublisherInterestSpec& spec,
                                 common::Client* client, void* closure) override;
  void unregisterClient(common::Handle* handle) override;
  Session& getSession() const override { return SessionEventSourceHandler::getSession(); }

  // --- Event-source handler ---
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return this; }
  bool processReqMsg(support::SmartPtr<common::Message>& msg) override;
  bool processResponseMsg(support::SmartPtr<common::Message>& msg) override;
  // Publication errors (106) to type-118 clients, connection status (130)
  // to type-119 clients, entitlement events (135) to type-117 clients.
  void notifyClients(support::SmartPtr<common::EventMsg>& msg) override;
  void requestQueueNotify() override;

  // For tests and diagnostics.
  bool isLatencyMode() const { return latency_; }
  long getDestroyInterval() const { return destroyInterval_; }
  size_t channelCount() const;
  // The client session of that channel is known and not gone.
  bool isChannelActive(int32_t channelId) const;
  size_t deferredCount() const;
  static const char* getClassName() { return "MarketDataManagedPublisher"; }
  static unsigned liveCount();
  // At library unload: shuts the context down, then takes every managed publisher
  // still alive off its session and deletes it. Runs before the sessions'
  // own clean-up, whichever static goes first.
  static void atexitCleanupAll();

 private:
  class DestroyCmd;

  MarketDataManagedPublisherImpl(const common::ComponentName& name, bool completionEvents,
                                 const common::PrincipalIdentity* identity, SessionInt* session);
  ~MarketDataManagedPublisherImpl();
  // Leaves the router and drops what waits, without telling anybody.
  void atexitCleanup();

  // Request gate: true when the request is not to be processed now (refused
  // for denied entitlements, parked until the login is settled, or deferred
  // until the connection time-out has passed); `result` is what the
  // handler returns then.
  bool isEventSourceHandlerPendingOrFailed(support::SmartPtr<common::Message>& request);

  void processPubSubmit(support::SmartPtr<common::Message>& msg);
  void processClientSessionPubSubmit(support::SmartPtr<common::Message>& msg);
  void processAcceptance(support::SmartPtr<common::Message>& msg);
  void processConnectionRequest(support::SmartPtr<common::Message>& msg);
  void processActiveClientSession(support::SmartPtr<common::Message>& msg);
  void processInactiveClientSession(support::SmartPtr<common::Message>& msg);
  void forwardToClientSession(support::SmartPtr<common::Message>& msg);
  // True when the publisher is to be deleted now.
  bool startShutdown(support::SmartPtr<common::Message>& request);
  bool processShutdownReply();
  void destroyExpired(DestroyCmd* cmd);
  void cleanup();

  common::Handle* acceptClientSession(
      common::EventQueue* queue, const MarketDataManagedPublisherClientSessionInterestSpec& spec,
      common::Client& client, void* closure);
  // Hands `msg` to `connection` when the router knows it Up and able to
  // carry managed publications; otherwise lastErrorText_ says why.
  bool sendToConnection(Connection* connection, support::SmartPtr<common::Message>& msg,
                        bool setTarget);
  // One publication error event per type-118 registration.
  void sendErrorMessage(const PubSubmitMsg& request, int32_t statusCode, const std::string& text);
  void log(int severity, const std::string& text) const;

  ID_Generator* idGenerator_ = nullptr;
  bool latency_ = false;
  long destroyInterval_ = 600000;

  support::NonReentrantMutex destroyMutex_;
  bool destroyed_ = false;
  int shutdownRepliesExpected_ = 0;

  // The listener for arriving client sessions (type 116); null when none.
  support::SmartPtr<common::HandleInt> listener_;
  bool listenerRegistered_ = false;

  mutable support::Mutex tableLock_;
  ChannelInfoTable table_;
  std::vector<std::unique_ptr<DestroyCmd>> destroyCmds_;
  std::string lastErrorText_;

  std::unique_ptr<RequestWaitList> deferred_;
};

}  // namespace sessionLayer
}  // namespace qmx
