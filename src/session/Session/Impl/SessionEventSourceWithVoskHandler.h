// Base of the four market-data event sources (subscriber, managed and
// unmanaged publishers, contributor): the session event-source handler plus
// the event source's own entitlement login.
//
// When the session's entitlement switches ask for any check, the event
// source logs the user in through its own agent and holds its requests back
// (entitlement state 1) until the result arrives. Results, forced logouts
// and entitlement changes come back as agent events on the private queue
// "ControlQueue", which the session thread serves before any request; each
// becomes an entitlement authentication event for the event source's
// clients and the handler's entitlement state: 2 (requests proceed) after a
// login, 3 (refused) after a logout, a denial or a failure.
//
// A login that cannot even be started (no entitlement system, the agent or
// the request refused) is reported like a denial: logged, state 3 (so the
// parked requests are released and refused), and delivered to every client
// as "logged out, entitlement system not available" with the failure text.
//
// While the login is refused, requests are refused with deniedText():
// "Failure: Entitlements Denied." followed by the cause in parentheses when
// one is known, e.g. "Failure: Entitlements Denied. (entitlement daemon
// unreachable at #8211:vosk_lib)" or "Failure: Entitlements Denied. (login
// of guest refused: Unknown user)". A login the entitlement client could not
// make because its daemon was not connected stays open there and is made
// when the connection comes up, and one the daemon ended ("logged out by the
// entitlement daemon") is made again when the connection next comes up
// anew; the result then settles the state again. A logout while items are
// held closes them with deniedText() too.
//
// The configuration key Control\Entitlements\voskConnectTimeout (seconds,
// default the entitlement client's 30) sets how long the client waits for
// its daemon's connection to come up and how often it tries to connect.
//
// A session acquired with a tokenized identity cannot log in here (a token
// names no user); its connections authenticate the token. Such an event
// source holds its requests until the session hands it a connection's
// authentication report, and then proceeds or refuses by that report.
#pragma once

#include <memory>

#include "common/Event/PrincipalIdentity.h"
#include "common/QMX_String.h"
#include "connections/Statuses.h"
#include "events/Event/EventQueue.h"
#include "events/Event/Message.h"
#include "session/Session/Impl/EntitlementAgentAccess.h"
#include "session/Session/Impl/SessionEventSourceHandler.h"

namespace qmx {
namespace sessionLayer {

class SessionEventSourceWithVoskHandler : public common::Client,
                                          public common::DispatchableNotificationClient,
                                          public SessionEventSourceHandler {
 public:
  // `identity`: the event source's (the session's when the application gave
  // none). `entitlementsWanted`: false skips every entitlement check.
  // `clearOnLogout`: processClearWatchlist(1) after a logout.
  SessionEventSourceWithVoskHandler(const common::ComponentName& name,
                                    const config::ConfigTree* tree, const SessionInt* session,
                                    const common::PrincipalIdentity* identity,
                                    bool entitlementsWanted, bool clearOnLogout);
  ~SessionEventSourceWithVoskHandler() override;

  // Agent events from the control queue (session thread).
  void processEvent(const common::Event& event) override;
  // An event reached the control queue (entitlement client's thread): wake
  // the session thread.
  void notify(common::Dispatchable& dispatchable, void* closure) override;
  // The login state known so far, to every client with entitlement interest.
  void sendClientCurrentState(const support::SmartPtr<common::HandleInt>& handle) override;
  // Hooks of the subscriber; empty here.
  virtual void processClearWatchlist(int controlType);
  virtual void doRepermission();

  // Session thread: a connection reported the authentication of the
  // session's token (only a tokenized session's event sources act on it).
  void processConnectionAuthentication(const EntitlementsAuthenticationStatus& status);

  // What the derived event sources check with.
  bool hasSubscriptionEntitlements() const { return subscriptionEntitlements_; }
  bool isSbeEnabled() const { return sbe_; }
  bool isSbeSubEnabled() const { return sbeSub_; }
  bool isSbePubEnabled() const { return sbePub_; }
  bool isCbeEnabled() const { return cbe_; }
  bool isNewsCbeEnabled() const { return newsCbe_; }
  bool isNewsCbeLogEnabled() const { return newsCbeLog_; }
  void setNewsCbeLogEnabled(bool on) { newsCbeLog_ = on; }
  bool isUsageLoggingOnlyOnPublishDenial() const { return usageLoggingOnlyOnPublishDenial_; }
  bool isLogAllDenied() const { return logAllDenied_; }
  EntitlementAgentAccess* getAgent() const { return agent_.get(); }
  common::Handle* getLoginHandle() const { return loginHandle_; }
  const common::QMX_String& getUserName() const { return userName_; }
  const common::QMX_String& getPosition() const { return position_; }
  const common::QMX_String& getAppName() const { return appName_; }
  bool isAuthenticationStateKnown() const { return stateKnown_; }
  EntitlementsAuthenticationStatus::State getLastState() const { return lastState_; }
  EntitlementsAuthenticationStatus::StatusCode getLastStatusCode() const { return lastCode_; }
  const common::QMX_String& getLastStatusText() const { return lastText_; }
  // The status text of a request refused while the login is refused.
  const common::QMX_String& deniedText() const { return deniedText_; }

  // The process's login name ("" when it has none).
  static common::QMX_String loginName();

 private:
  void processAgentEventStatus(const EntitlementAgentAccess::AgentEventStatus& status,
                               const common::StandardPrincipalIdentity& user);
  void loginFailed(const std::string& text);
  // Sets deniedText() from the cause ("" for none).
  void setDeniedCause(const std::string& cause);
  void log(const char* text) const;

  bool clearOnLogout_;
  bool tokenized_ = false;
  common::QMX_String userName_;
  common::QMX_String position_;
  common::QMX_String appName_;
  bool stateKnown_ = false;
  common::QMX_String lastText_;
  common::QMX_String deniedText_;
  EntitlementsAuthenticationStatus::State lastState_ = EntitlementsAuthenticationStatus::LoggedOut;
  EntitlementsAuthenticationStatus::StatusCode lastCode_ =
      EntitlementsAuthenticationStatus::NoStatusCode;
  bool subscriptionEntitlements_ = true;
  std::unique_ptr<EntitlementAgentAccess> agent_;
  common::Handle* loginHandle_ = nullptr;
  bool sbe_ = true;
  bool sbeSub_ = true;
  bool sbePub_ = true;
  bool cbe_ = true;
  bool newsCbe_ = false;
  bool newsCbeLog_ = false;
  bool usageLoggingOnlyOnPublishDenial_ = true;
  bool logAllDenied_ = false;
  // Registered with the control queue in place of this object: the
  // entitlement client's thread may put an event while a derived event
  // source is still being constructed, and must not make a virtual call on
  // it then. A plain member is complete before the login starts.
  struct ControlQueueNotifier : common::DispatchableNotificationClient {
    explicit ControlQueueNotifier(SessionEventSourceWithVoskHandler& h) : handler(h) {}
    void notify(common::Dispatchable& dispatchable, void* closure) override {
      handler.SessionEventSourceWithVoskHandler::notify(dispatchable, closure);
    }
    SessionEventSourceWithVoskHandler& handler;
  } controlNotifier_{*this};
  common::EventQueue* controlQueue_ = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
