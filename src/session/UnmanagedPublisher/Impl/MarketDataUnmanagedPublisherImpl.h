// The unmanaged publisher as the session builds it: argument checks and one
// queued request per publish() on application threads; on the session
// thread the entitlement check, the choice of connection (the first Up one
// that can publish, in the router's order) and the publication error events.
//
// Before the session's connection time-out a publication that finds no
// suitable connection waits: it is kept, in order, and tried again when a
// short timer of the session thread fires (the thread keeps serving other
// requests meanwhile). Publications that arrive while others wait queue
// behind them, so publications leave in the order they were made.
//
// Lifetime: destroy() closes every client and queues a shut-down request;
// the session thread sends a client-shutdown request to every connection
// and the publisher deletes itself when the last has answered (at once
// when there are none).
#pragma once

#include <memory>

#include "common/Event/PrincipalIdentity.h"
#include "common/QMX_String.h"
#include "foundation/Support/OS/Mutex.h"
#include "session/Session/Impl/RequestWaitList.h"
#include "session/Session/Impl/SessionEventSourceWithVoskHandler.h"
#include "session/UnmanagedPublisher/MarketDataUnmanagedPublisher.h"

namespace qmx {
namespace sessionLayer {

class ID_Generator;
class MarketDataPubSubmitMsg;
class SessionInt;

class MarketDataUnmanagedPublisherImpl : public MarketDataUnmanagedPublisher,
                                         public SessionEventSourceWithVoskHandler {
 public:
  // Builds, names ("<name><use number>") and registers a publisher on
  // `session`; the session's factory adds it to its event sources.
  static MarketDataUnmanagedPublisherImpl* createImpl(const common::QMX_String& name,
                                                      bool completionEvents,
                                                      const common::PrincipalIdentity* identity,
                                                      SessionInt* session);

  // --- MarketDataUnmanagedPublisher (application threads) ---
  void destroy() override;
  long publish(const MarketDataUnmanagedPub& pub) override;
  common::Handle* registerClient(common::EventQueue* queue,
                                 const MarketDataUnmanagedPublisherInterestSpec& spec,
                                 common::Client* client, void* closure) override;
  void unregisterClient(common::Handle* handle) override;
  Session& getSession() const override { return SessionEventSourceHandler::getSession(); }

  // --- Event-source handler (session thread) ---
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return this; }
  bool processReqMsg(support::SmartPtr<common::Message>& msg) override;
  bool processResponseMsg(support::SmartPtr<common::Message>& msg) override;
  // Entitlement (135), connection (130) and publication error (106) events
  // to the active clients that asked for them.
  void notifyClients(support::SmartPtr<common::EventMsg>& msg) override;

  // Publications waiting for a connection (session thread).
  size_t waitingCount() const { return waiting_->size(); }

  static const char* getClassName() { return "MarketDataUnmanagedPublisher"; }
  // The publishers alive now (all sessions).
  static unsigned liveCount();
  // At library unload: shuts the context down, then takes every unmanaged publisher
  // still alive off its session and deletes it. Runs before the sessions'
  // own clean-up, whichever static goes first.
  static void atexitCleanupAll();
  // Milliseconds between two tries of the waiting publications.
  static constexpr int32_t kRetryIntervalMs = 50;

 private:
  MarketDataUnmanagedPublisherImpl(const common::ComponentName& name, bool completionEvents,
                                   const common::PrincipalIdentity* identity, SessionInt* session);
  ~MarketDataUnmanagedPublisherImpl();
  // Leaves the router and drops what waits, without telling anybody.
  void atexitCleanup();

  // `retry`: the request comes from the waiting list.
  void processSubmit(support::SmartPtr<MarketDataPubSubmitMsg>& request, bool retry);
  // Before the time-out: keeps the request for the next try; false after it.
  bool waitForConnection(support::SmartPtr<MarketDataPubSubmitMsg>& request);
  void sendErrorMessage(const MarketDataPubSubmitMsg& request, int32_t state, int32_t code,
                        const char* text);
  bool processShutdownReply();
  void log(const char* text) const;

  ID_Generator* idGenerator_ = nullptr;
  support::NonReentrantMutex destroyMutex_;
  bool destroyed_ = false;
  bool shuttingDown_ = false;
  int shutdownRepliesExpected_ = 0;
  std::unique_ptr<RequestWaitList> waiting_;
};

}  // namespace sessionLayer
}  // namespace qmx
