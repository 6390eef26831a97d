// The contributor as the session builds it: argument checks and one queued
// request per contribute() on application threads; on the session thread
// the entitlement check, the group's contribution service and its first Up
// connection that accepts contributions, and the reply events.
//
// The contributor keeps a handle of its own that travels with every
// contribution; the connection answers through it only while it is active,
// and it goes inactive when the shut-down request is processed.
//
// Before the session's connection time-out a contribution whose group is
// unknown or not wholly Up waits, in order, and is tried again when a short
// timer of the session thread fires; contributions made meanwhile queue
// behind it.
#pragma once

#include <memory>

#include "common/Event/PrincipalIdentity.h"
#include "common/QMX_String.h"
#include "foundation/Support/OS/Mutex.h"
#include "session/Contributor/MarketDataContributor.h"
#include "session/Session/Impl/RequestWaitList.h"
#include "session/Session/Impl/SessionEventSourceWithVoskHandler.h"

namespace qmx {
namespace sessionLayer {

class ID_Generator;
class MarketDataContSubmitMsg;
class SessionInt;

class MarketDataContributorImpl : public MarketDataContributor,
                                  public SessionEventSourceWithVoskHandler {
 public:
  static MarketDataContributorImpl* createImpl(const common::QMX_String& name,
                                               bool completionEvents,
                                               const common::PrincipalIdentity* identity,
                                               SessionInt* session);

  // --- MarketDataContributor (application threads) ---
  void destroy() override;
  long contribute(const MarketDataItemCont& cont) override;
  common::Handle* registerClient(common::EventQueue* queue,
                                 const MarketDataContributorInterestSpec& spec,
                                 common::Client* client, void* closure) override;
  void unregisterClient(common::Handle* handle) override;
  Session& getSession() const override { return SessionEventSourceHandler::getSession(); }

  // --- Event-source handler (session thread) ---
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return this; }
  bool processReqMsg(support::SmartPtr<common::Message>& msg) override;
  bool processResponseMsg(support::SmartPtr<common::Message>& msg) override;
  // Entitlement (135), connection (130) and contribution reply (107)
  // events to the active clients that asked for them.
  void notifyClients(support::SmartPtr<common::EventMsg>& msg) override;

  // The handle every contribution carries.
  const support::SmartPtr<common::HandleInt>& ownHandle() const { return ownHandle_; }

  static const char* getClassName() { return "MarketDataContributor"; }
  static unsigned liveCount();
  // At library unload: shuts the context down, then takes every contributor
  // still alive off its session and deletes it. Runs before the sessions'
  // own clean-up, whichever static goes first.
  static void atexitCleanupAll();
  static constexpr int32_t kRetryIntervalMs = 50;

 private:
  MarketDataContributorImpl(const common::ComponentName& name, bool completionEvents,
                            const common::PrincipalIdentity* identity, SessionInt* session);
  ~MarketDataContributorImpl();
  // Leaves the router and drops what waits, without telling anybody.
  void atexitCleanup();

  void processSubmit(support::SmartPtr<MarketDataContSubmitMsg>& request, bool retry);
  void sendErrorMsg(const MarketDataContSubmitMsg& request, int32_t state, int32_t code,
                    const char* text);
  bool processShutdownReply();
  void log(const char* text) const;

  ID_Generator* idGenerator_ = nullptr;
  support::SmartPtr<common::HandleInt> ownHandle_;
  support::NonReentrantMutex ownHandleMutex_;  // registrations mirrored into the own handle
  support::NonReentrantMutex destroyMutex_;
  bool destroyed_ = false;
  bool shuttingDown_ = false;
  int shutdownRepliesExpected_ = 0;
  std::unique_ptr<RequestWaitList> waiting_;
};

}  // namespace sessionLayer
}  // namespace qmx
