/*
 * Works out whether an event source must check entitlements, and tracks the login state that lets
 * its requests proceed, wait or be refused. The constructor takes one of three ways: checks off,
 * with requests let through at once; a tokenized identity, judged by the session's connections; or
 * a login through an entitlement agent that answers on a private control queue. For an agent
 * answer, notify() wakes the session, processEvent() reads the event and processAgentEventStatus()
 * updates the state, the denial text and the clients. The last result is kept so that it can be
 * reported again later.
 */
#include "session/Session/Impl/SessionEventSourceWithVoskHandler.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/ConfigDatabase.h"
#include "connections/Events.h"
#include "events/Component/Component.h"
#include "session/Session/Impl/ServiceRouter.h"
#include "session/Session/Impl/SessionInt.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using support::SmartPtr;
using Auth = EntitlementsAuthenticationStatus;

namespace {

// Seconds the entitlement client waits for its daemon unless told a value
// above 0 (its own default).
constexpr int32_t kDefaultVoskConnectTimeout = 30;

// One row holds the log text, the state reported to clients and the control state that governs
// requests, so the three are chosen together.
struct StateMap {
  const char* text;
  Auth::State state;
  common::EventSourceHandler::ControlState control;
};

// An unlisted value, such as 7, is reported to clients as LoggedOut, while the control state
// becomes pending: requests wait instead of being refused.
StateMap mapState(int32_t state) {
  switch (state) {
    case 1:
      return {"LoggedIn", Auth::LoggedIn, common::EventSourceHandler::ENTITLEMENTS_LOGGED_IN};
    case 2:
      return {"LoggedOut", Auth::LoggedOut, common::EventSourceHandler::ENTITLEMENTS_LOGGED_OUT};
    default:
      return {"Unknown", Auth::LoggedOut, common::EventSourceHandler::ENTITLEMENTS_PENDING};
  }
}

struct CodeMap {
  const char* text;
  Auth::StatusCode code;
};

// The text goes only into the log line. For a code outside 0 to 4, such as 9, the log says
// "Unknown" while clients receive NoStatusCode.
CodeMap mapCode(int32_t code) {
  switch (code) {
    case 0:
      return {"NoStatusCode", Auth::NoStatusCode};
    case 1:
      return {"LoginDenied", Auth::LoginDenied};
    case 2:
      return {"LogoutForced", Auth::LogoutForced};
    case 3:
      return {"EntitlementsChanged", Auth::EntitlementsChanged};
    case 4:
      return {"EntitlementsSystemNotAvailable", Auth::EntitlementsSystemNotAvailable};
    default:
      return {"Unknown", Auth::NoStatusCode};
  }
}

}  // namespace

QMX_String SessionEventSourceWithVoskHandler::loginName() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  // The effective user counts, not the one who started the process. A return of 0 with a null
  // result means there is no such account, so both are tested. An entry that does not fit the
  // buffer also ends in an empty name.
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return QMX_String("");
  }
  return QMX_String(found->pw_name);
}

void SessionEventSourceWithVoskHandler::log(const char* text) const {
  if (SessionLayerPackageClass* package = getPackage()) package->logText(1, text);
}

SessionEventSourceWithVoskHandler::SessionEventSourceWithVoskHandler(
    const common::ComponentName& name, const config::ConfigTree* tree, const SessionInt* session,
    const common::PrincipalIdentity* identity, bool entitlementsWanted, bool clearOnLogout)
    : SessionEventSourceHandler(name, tree, session), clearOnLogout_(clearOnLogout) {
  setDeniedCause("");
  // Replaces the logged-in state set by the base constructor, so that requests wait until one of
  // the branches below, or a later report, settles the matter.
  setEntitlementsState(ENTITLEMENTS_PENDING);
  // May be null. The reference is released at the very end of the constructor, so no path in
  // between may return early.
  config::ConfigDatabase* db = config::ConfigDatabase::acquire("QMX");
  bool off = false;
  int32_t connectTimeout = 0;
  // When entitlements are not wanted, tokenized_ stays false even for a tokenized session, and the
  // source ends up logged in without a log line.
  if (!entitlementsWanted || session->isZEW_or_Tokenized()) {
    subscriptionEntitlements_ = cbe_ = newsCbe_ = sbe_ = sbeSub_ = sbePub_ = false;
    off = true;
    tokenized_ = entitlementsWanted;
  } else {
    const common::PrincipalIdentity* s = session->getPrincipalIdentity();
    // Only the identity types are compared, not the names, and a mismatch is logged without
    // stopping the login. A session without an identity draws the message only if a standard
    // identity was passed in.
    if ((s != nullptr &&
         (identity == nullptr || s->getIdentityType() != identity->getIdentityType())) ||
        (s == nullptr && identity != nullptr &&
         identity->getIdentityType() == common::PrincipalIdentity::StandardIdentity)) {
      log("The Principal Identity passed into the Event Source Handler is different than the "
          "one passed into the Session.");
    }
    const config::ConfigTree* ent = db != nullptr
                                        ? common::Component::getInstanceConfigTree(
                                              common::ComponentName("Entitlements"), *db, "Control")
                                        : nullptr;
    const EntitlementSwitches& sw = session->getEntitlementSwitches();
    cbe_ = sw.cbe;
    sbe_ = sw.sbe;
    newsCbe_ = sw.newsCbe;
    logAllDenied_ = sw.logAllDenied;
    usageLoggingOnlyOnPublishDenial_ = sw.usageLoggingOnlyOnPublishDenial;
    sbeSub_ = sw.sbeSub;
    sbePub_ = sw.sbePub;
    subscriptionEntitlements_ = cbe_ || sbeSub_ || newsCbe_;

    const QMX_String login = loginName();
    // A standard identity passed in wins, with the login name filling in for an empty user name.
    // With no identity, the configuration is read, and without that the fixed values apply; those
    // must match the defaults given to the configuration lookups. An identity of another type sets
    // none of the three fields here.
    if (identity != nullptr &&
        identity->getIdentityType() == common::PrincipalIdentity::StandardIdentity) {
      const auto& p = static_cast<const common::StandardPrincipalIdentity&>(*identity);
      userName_ = p.getName().empty() ? login : p.getName();
      position_ = p.getPosition();
      appName_ = p.getAppName();
    } else if (identity == nullptr && ent != nullptr) {
      userName_ = ent->getChildAsString("userName", login);
      position_ = ent->getChildAsString("position", "127.0.0.1/net");
      appName_ = ent->getChildAsString("appName", "256");
    } else if (identity == nullptr) {
      userName_ = login;
      position_ = "127.0.0.1/net";
      appName_ = "256";
    }
    // Publishing alone is enough to need a login. With only sbePub on, subscriptionEntitlements_
    // is false but off is false too, so the agent is used; with only sbe on, off is true.
    off = !subscriptionEntitlements_ && !sbePub_;
    // Read with the default that applies (the entitlement client's), so a
    // warning about a value of another type names it; a value not above 0
    // leaves it too.
    if (ent != nullptr) {
      connectTimeout = ent->getChildAsLong("voskConnectTimeout", kDefaultVoskConnectTimeout);
    }
  }

  // Tested before off, which is also true for a tokenized identity and would otherwise let
  // requests through unchecked.
  if (tokenized_) {
    // The token is authenticated by the session's connections: wait for
    // their report (one may have arrived already).
    log("Entitlements of a tokenized identity are checked by its connections.");
    ServiceRouter* router = getServiceRouter();
    // Without a report yet, the state stays pending until processConnectionAuthentication() is
    // called with one.
    if (router != nullptr && router->isEntitlementsStatusReceived()) {
      processConnectionAuthentication(router->getEntitlementsStatus());
    }
  } else if (off) {
    setEntitlementsState(ENTITLEMENTS_LOGGED_IN);
    if (entitlementsWanted) log("Entitlements Disabled.");
  } else {
    // The queue is created, attached and given its notifier before login(), so an answer put there
    // at once still wakes the session.
    controlQueue_ = common::EventQueue::create("ControlQueue");
    setControlQueue(controlQueue_);
    controlQueue_->registerNotificationClient(controlNotifier_, nullptr);
    agent_ = EntitlementAgentAccess::create();
    if (!agent_) {
      loginFailed(
          "AuthorizationSystem Initialization Failure, AuthorizationSystem::acquire() (2:4 - no "
          "entitlement client is available)");
    } else {
      const EntitlementSwitches& sw = session->getEntitlementSwitches();
      agent_->initAuthorizationUsageLogging(sw.usagePath, sw.usageSize);
      if (connectTimeout > 0) agent_->setConnectTimeout(connectTimeout);
      common::StandardPrincipalIdentity user;
      user.setAppName(appName_);
      user.setPosition(position_);
      user.setName(userName_);
      try {
        loginHandle_ = agent_->login(*controlQueue_, user, *this);
      } catch (const EntitlementAgentAccess::Failure& f) {
        char text[256];
        // The message is cut at 255 characters, so a long failure text loses its end. State and
        // code appear as plain numbers, as in "(2:4 - ...)".
        std::snprintf(text, sizeof text,
                      "AuthorizationSystem Initialization Failure, %s (%d:%d - %s)", f.label,
                      static_cast<int>(f.state), static_cast<int>(f.statusCode), f.text.c_str());
        loginFailed(text);
      }
    }
  }
  if (db != nullptr) db->release();
}

SessionEventSourceWithVoskHandler::~SessionEventSourceWithVoskHandler() {
  // The agent goes first, so no more events are put into the queue.
  agent_.reset();
  // Null when checks are off or the identity is tokenized. Otherwise the base is detached and the
  // notifier removed before the queue is destroyed, so neither is left holding a dead queue.
  if (controlQueue_ != nullptr) {
    setControlQueue(nullptr);
    controlQueue_->unregisterNotificationClient(controlNotifier_);
    controlQueue_->destroy();
    controlQueue_ = nullptr;
  }
}

// Records a made-up logout as if the agent had sent it. It runs during construction, before
// clients can register, so the result is stored for sendClientCurrentState() instead of being sent
// out.
void SessionEventSourceWithVoskHandler::loginFailed(const std::string& text) {
  // Reported, not swallowed: the clients learn that requests are refused,
  // and nothing stays parked waiting for a result that cannot come.
  if (SessionLayerPackageClass* package = getPackage()) package->logText(3, text.c_str());
  stateKnown_ = true;
  lastState_ = Auth::LoggedOut;
  lastCode_ = Auth::EntitlementsSystemNotAvailable;
  lastText_ = text.c_str();
  setDeniedCause(text);
  setEntitlementsState(ENTITLEMENTS_LOGGED_OUT);
}

// An empty cause drops any earlier one and leaves only the general sentence. The cause "logged out
// by the entitlement daemon" gives "Failure: Entitlements Denied. (logged out by the entitlement
// daemon)".
void SessionEventSourceWithVoskHandler::setDeniedCause(const std::string& cause) {
  std::string text = "Failure: Entitlements Denied.";
  if (!cause.empty()) text += " (" + cause + ")";
  deniedText_ = text.c_str();
}

// Only wakes the session; the event stays queued and is not read here.
void SessionEventSourceWithVoskHandler::notify(common::Dispatchable&, void*) {
  if (common::EventSourceFactory* factory = getEventSourceFactoryPtr()) {
    factory->notifyFromEventSourceHandler(1);
  }
}

void SessionEventSourceWithVoskHandler::processEvent(const common::Event& event) {
  if (event.getEventType() != common::AUTHORIZATION_AGENT_EVENT_TYPE || !agent_) return;
  EntitlementAgentAccess::AgentEventStatus status;
  common::StandardPrincipalIdentity user;
  if (!agent_->readAgentEvent(event, status, user)) return;
  // What the entitlement client could not read of its daemon's dictionary
  // (which comes before any login is answered) is logged as a warning.
  std::string notice;
  // The notices are drained even when there is no package to log them, and before the status is
  // applied, so they precede its log line.
  while (agent_->takeNotice(&notice))
    if (SessionLayerPackageClass* package = getPackage()) package->logText(2, notice.c_str());
  processAgentEventStatus(status, user);
}

// The order matters: the denial text and the stored result are updated before the control state,
// and clients are told last, so a client that reacts to the event meets the new state.
void SessionEventSourceWithVoskHandler::processAgentEventStatus(
    const EntitlementAgentAccess::AgentEventStatus& status,
    const common::StandardPrincipalIdentity& user) {
  SmartPtr<common::EventMsg> msg(new EntitlementsAuthenticationEventImplMsg);
  auto& event = static_cast<EntitlementsAuthenticationEventImplMsg&>(*msg);
  event.setPrincipalIdentity(user);
  const StateMap state = mapState(status.state);
  const CodeMap code = mapCode(status.statusCode);
  if (status.statusCode == 3) {
    log("Entitlements Changed");
    doRepermission();
  }
  event.getStatusRef().setState(state.state);
  event.getStatusRef().setStatusCode(code.code);
  event.getStatusRef().setStatusText(status.text);
  lastText_ = status.text;
  if (state.control == ENTITLEMENTS_LOGGED_OUT) {
    // What a refused request tells its client: why the login is refused.
    std::string detail = status.text.c_str();
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    // The name in the event is preferred; the name used for the login fills in when it is empty.
    const std::string name = user.getName().empty() ? userName_.c_str() : user.getName().c_str();
    switch (status.statusCode) {
      case 1:
        // For the name "user1" and the text "bad password\n", the cause becomes "login of user1
        // refused: bad password".
        setDeniedCause("login of " + name + " refused" + (detail.empty() ? "" : ": " + detail));
        break;
      case 2:
        setDeniedCause("logged out by the entitlement daemon");
        break;
      default:
        setDeniedCause(detail.empty() ? "entitlement system not available" : detail);
        break;
    }
  } else if (state.control == ENTITLEMENTS_LOGGED_IN) {
    setDeniedCause("");
  }
  lastState_ = state.state;
  lastCode_ = code.code;
  stateKnown_ = true;
  setEntitlementsState(state.control);
  std::string line = std::string("VOSK Event received - State: ") + state.text +
                     "  Status Code: " + code.text + "  Status Text: " + status.text.c_str();
  log(line.c_str());
  notifyClients(msg);
  // An unknown state is pending rather than logged out, so it does not clear the watchlist even
  // though clients were told LoggedOut.
  if (clearOnLogout_ && state.control == ENTITLEMENTS_LOGGED_OUT) processClearWatchlist(1);
}

void SessionEventSourceWithVoskHandler::sendClientCurrentState(const SmartPtr<common::HandleInt>&) {
  // False until an agent result or a failed login has been stored, so nothing is replayed while
  // the first login is still open.
  if (stateKnown_) {
    SmartPtr<common::EventMsg> msg(new EntitlementsAuthenticationEventImplMsg);
    auto& event = static_cast<EntitlementsAuthenticationEventImplMsg&>(*msg);
    event.getStatusRef().setState(lastState_);
    event.getStatusRef().setStatusCode(lastCode_);
    event.getStatusRef().setStatusText(lastText_);
    notifyClients(msg);
  }
  ServiceRouter* router = getServiceRouter();
  // Tested separately because a tokenized login changes only the control state and leaves the
  // stored agent result untouched; its status and identity are taken from the router.
  if (router != nullptr && router->isEntitlementsStatusReceived()) {
    SmartPtr<common::EventMsg> msg(new EntitlementsAuthenticationEventImplMsg);
    auto& event = static_cast<EntitlementsAuthenticationEventImplMsg&>(*msg);
    event.setPrincipalIdentity(router->getTokenizedIdentity());
    event.setStatus(router->getEntitlementsStatus());
    notifyClients(msg);
  }
}

void SessionEventSourceWithVoskHandler::processConnectionAuthentication(const Auth& status) {
  // Keeps connection reports from overriding a state that came from the agent or from disabled
  // checks.
  if (!tokenized_) return;
  // Unlike an agent event, a connection report cannot lead back to pending: whatever is not
  // LoggedIn refuses requests.
  setEntitlementsState(status.getState() == Auth::LoggedIn ? ENTITLEMENTS_LOGGED_IN
                                                           : ENTITLEMENTS_LOGGED_OUT);
}

void SessionEventSourceWithVoskHandler::processClearWatchlist(int) {}
void SessionEventSourceWithVoskHandler::doRepermission() {}

}  // namespace sessionLayer
}  // namespace qmx
