// The entitlement-enabled event-source base against a controllable agent
// whose events arrive from a thread of its own, as the entitlement client's
// do: the login and its identity, the mapping of agent events to client
// events and handler states, failures reported instead of parking requests
// forever, and tokenized sessions that wait for their connections' report.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Event/StandardPrincipalIdentity.h"
#include "common/Event/TokenizedPrincipalIdentity.h"
#include "connections/Events.h"
#include "events/Event/EventQueue.h"
#include "session/Session/Impl/SessionEventSourceWithVoskHandler.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::SessionWorld;
using test::TaggedMsg;
using CS = common::EventSourceHandler;
using Auth = EntitlementsAuthenticationStatus;

// An agent event as the entitlement client delivers it: event type 301.
class FakeAgentEvent : public common::Event, public common::EventMsg {
 public:
  FakeAgentEvent() : Event(common::AUTHORIZATION_AGENT_EVENT_TYPE), EventMsg(301) {}
  common::Event* clone() const override {
    const_cast<FakeAgentEvent*>(this)->incrementReference();
    return const_cast<FakeAgentEvent*>(this);
  }
  void destroy() override {
    if (decrementReference() == 0) dispose();
  }
  const common::Event* getAsEvent() const override { return this; }
  void setHandleInt(SmartPtr<common::HandleInt>& handle) override {
    handle_ = handle;
    setHandlePtr(handle.get());
  }
  common::EventMsg* cloneEventMsg() const override {
    auto* copy = new FakeAgentEvent;
    copy->status = status;
    SmartPtr<common::HandleInt> h(handle_);
    copy->setHandleInt(h);
    return copy;
  }
  bool hasEventSource() const override { return false; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
  EntitlementAgentAccess::AgentEventStatus status;
};

// The controllable agent. One per test; the factory hands it out once.
struct FakeAgent : EntitlementAgentAccess {
  void initAuthorizationUsageLogging(const common::QMX_String& dir, unsigned size) override {
    usageDir = dir.c_str();
    usageSize = size;
  }
  common::Handle* login(common::EventQueue& queue, const common::StandardPrincipalIdentity& user,
                        common::Client& client) override {
    if (failure != nullptr) throw *failure;
    logins.push_back(user);
    connectTimeoutAtLogin = connectTimeout;
    table = common::HandleTable::acquire();
    SmartPtr<common::HandleSetInt> h = table->acquireHandle();
    h->setClient(client);
    h->setEventQueueInt(
        SmartPtr<common::EventQueueInt>(static_cast<common::EventQueueInt*>(&queue)));
    h->setEventSourceHandler(dynamic_cast<common::EventSourceHandler*>(&client));
    handle = SmartPtr<common::HandleInt>(h.get());
    this->queue = static_cast<common::EventQueueInt*>(&queue);
    if (answerAtLogin) answerer = std::thread([this] { put(1, 0, "early"); });
    return handle->getApplicationHandle();
  }
  bool readAgentEvent(const common::Event& event, AgentEventStatus& status,
                      common::StandardPrincipalIdentity& user) const override {
    if (event.getEventType() != common::AUTHORIZATION_AGENT_EVENT_TYPE) return false;
    status = static_cast<const FakeAgentEvent&>(event).status;
    if (!logins.empty()) user = logins.back();
    return true;
  }
  // Puts an event on the login's queue from the calling thread.
  void put(int32_t state, int32_t code, const char* text) {
    SmartPtr<common::EventMsg> msg(new FakeAgentEvent);
    auto& e = static_cast<FakeAgentEvent&>(*msg);
    e.status.state = state;
    e.status.statusCode = code;
    e.status.text = text;
    e.setHandleInt(handle);
    queue->put(msg.get());
  }
  // Posts an event from a thread of its own, as the library thread does.
  void post(int32_t state, int32_t code, const char* text) {
    std::thread poster([&] { put(state, code, text); });
    poster.join();
  }

  void setConnectTimeout(int32_t seconds) override { connectTimeout = seconds; }
  int32_t connectTimeout = 0;
  int32_t connectTimeoutAtLogin = 0;

  // Answer at once, from another thread, while the event source that logs
  // in is still being constructed.
  bool answerAtLogin = false;
  std::thread answerer;
  std::vector<common::StandardPrincipalIdentity> logins;
  std::string usageDir;
  unsigned usageSize = 0;
  const Failure* failure = nullptr;
  SmartPtr<common::HandleTable> table;
  SmartPtr<common::HandleInt> handle;
  common::EventQueueInt* queue = nullptr;
};

FakeAgent* gNextAgent = nullptr;
std::unique_ptr<EntitlementAgentAccess> makeFake() {
  FakeAgent* a = gNextAgent;
  gNextAgent = nullptr;
  return std::unique_ptr<EntitlementAgentAccess>(a);
}

// An event source on the base that records what reaches it.
class Source : public SessionEventSourceWithVoskHandler, public common::EventSource {
 public:
  Source(const SessionInt* session, const common::PrincipalIdentity* identity, bool wanted = true)
      : SessionEventSourceWithVoskHandler(common::ComponentName("Src"), nullptr, session, identity,
                                          wanted, true),
        EventSource(common::MARKET_DATA_SUBSCRIBER_TYPE) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return this; }
  void destroy() override {}
  bool processReqMsg(SmartPtr<common::Message>& msg) override {
    requests.push_back(static_cast<TaggedMsg&>(*msg).tag);
    return true;
  }
  bool processResponseMsg(SmartPtr<common::Message>&) override { return true; }
  void notifyClients(SmartPtr<common::EventMsg>& msg) override {
    trail.push_back("notify");
    const auto& e = static_cast<const EntitlementsAuthenticationEvent&>(*msg->getAsEvent());
    events.push_back(e.getStatus());
  }
  void doRepermission() override { trail.push_back("repermission"); }
  void processClearWatchlist(int type) override { trail.push_back("clear" + std::to_string(type)); }

  std::vector<int> requests;
  std::vector<std::string> trail;
  std::vector<EntitlementsAuthenticationStatus> events;
};

class VoskBaseTest : public ::testing::Test {
 protected:
  explicit VoskBaseTest(const std::string& config = "",
                        const common::PrincipalIdentity* sessionIdentity = nullptr)
      : world_("Sessions\\S\\connectionList = \"\"\n" + config),
        session_(SessionTestAccess::createUnstarted("S", sessionIdentity)),
        agent_(new FakeAgent) {
    SessionTestAccess::makeRouter(*session_);
    gNextAgent = agent_;
    saved_ = EntitlementAgentAccess::setFactory(&makeFake);
  }
  ~VoskBaseTest() override {
    EntitlementAgentAccess::setFactory(saved_);
    if (gNextAgent != nullptr) delete gNextAgent;  // never handed out
    gNextAgent = nullptr;
    SessionTestAccess::destroyUnstarted(session_);
  }
  // Waits for the agent's event to announce itself to the session, then
  // serves it as the session thread would.
  void serveControlEvent(Source& s) {
    ASSERT_TRUE(test::waitUntil([&] { return SessionTestAccess::pendingRequests(*session_) > 0; },
                                std::chrono::seconds(5)));
    EXPECT_EQ(s.dispatch(0), 1);
  }

  SessionWorld world_;
  SessionImpl* session_;
  FakeAgent* agent_;  // owned by the source once handed out
  EntitlementAgentAccess::Factory saved_ = nullptr;
};

TEST_F(VoskBaseTest, AgentEventsMapToClientEventsAndHandlerStates) {
  struct Row {
    int line;
    int32_t state, code;
    Auth::State wantState;
    Auth::StatusCode wantCode;
    CS::ControlState control;
    const char* logged;
  };
  using A = EntitlementsAuthenticationStatus;
  // clang-format off
  const Row kRows[] = {
      {__LINE__, 1, 0, A::LoggedIn, A::NoStatusCode, CS::ENTITLEMENTS_LOGGED_IN, "State: LoggedIn  Status Code: NoStatusCode  Status Text: t"},
      {__LINE__, 2, 1, A::LoggedOut, A::LoginDenied, CS::ENTITLEMENTS_LOGGED_OUT, "State: LoggedOut  Status Code: LoginDenied"},
      {__LINE__, 2, 2, A::LoggedOut, A::LogoutForced, CS::ENTITLEMENTS_LOGGED_OUT, "Status Code: LogoutForced"},
      {__LINE__, 1, 3, A::LoggedIn, A::EntitlementsChanged, CS::ENTITLEMENTS_LOGGED_IN, "Status Code: EntitlementsChanged"},
      {__LINE__, 2, 4, A::LoggedOut, A::EntitlementsSystemNotAvailable, CS::ENTITLEMENTS_LOGGED_OUT, "Status Code: EntitlementsSystemNotAvailable"},
      {__LINE__, 7, 9, A::LoggedOut, A::NoStatusCode, CS::ENTITLEMENTS_PENDING, "State: Unknown  Status Code: Unknown"},
  };
  // clang-format on
  Source s(session_, nullptr);
  ASSERT_EQ(agent_->logins.size(), 1u);
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    s.events.clear();
    agent_->post(r.state, r.code, "t");
    serveControlEvent(s);
    SessionTestAccess::drainRequestCount(*session_);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].getState(), r.wantState);
    EXPECT_EQ(s.events[0].getStatusCode(), r.wantCode);
    EXPECT_EQ(std::string(s.events[0].getStatusText().c_str()), "t");
    EXPECT_EQ(s.getEntitlementsState(), r.control);
    EXPECT_TRUE(world_.logged(r.logged));
  }
}

// While the login is refused, refused requests carry the same first words
// and the cause in parentheses: the entitlement client's own cause when the
// system was not available, the user and the daemon's reason for a denial.
// A login made later (the daemon's connection came up) settles the state
// again and clears the cause.
TEST_F(VoskBaseTest, TheDenialTextSaysWhyAndALaterLoginClearsIt) {
  struct Row {
    int line;
    int32_t state, code;
    const char* text;
    std::string denied;
  };
  const std::string d = "Failure: Entitlements Denied.";
  const Row kRows[] = {
      {__LINE__, 2, 4, "entitlement daemon unreachable at #1:vosk_lib",
       d + " (entitlement daemon unreachable at #1:vosk_lib)"},
      {__LINE__, 2, 4, "", d + " (entitlement system not available)"},
      {__LINE__, 2, 1, "Unknown user\n", d + " (login of pat refused: Unknown user)"},
      {__LINE__, 2, 1, "", d + " (login of pat refused)"},
      {__LINE__, 2, 2, "ForceLogout: handle[3]", d + " (logged out by the entitlement daemon)"},
  };
  common::StandardPrincipalIdentity pat;
  pat.setName("pat");
  pat.setPosition("127.0.0.1/net");
  pat.setAppName("256");
  Source s(session_, &pat);
  EXPECT_EQ(std::string(s.deniedText().c_str()), d);
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    agent_->post(r.state, r.code, r.text);
    serveControlEvent(s);
    EXPECT_EQ(s.getEntitlementsState(), CS::ENTITLEMENTS_LOGGED_OUT);
    EXPECT_EQ(std::string(s.deniedText().c_str()), r.denied);
    // The login made once the daemon is there: requests proceed again.
    agent_->post(1, 0, "LoginResultPass: handle[1]");
    serveControlEvent(s);
    EXPECT_EQ(s.getEntitlementsState(), CS::ENTITLEMENTS_LOGGED_IN);
    EXPECT_EQ(std::string(s.deniedText().c_str()), d);
  }
}

// The configured connect time-out reaches the entitlement client before the
// login that makes its system.
class VoskBaseConnectTimeoutTest : public VoskBaseTest {
 protected:
  VoskBaseConnectTimeoutTest() : VoskBaseTest("Control\\Entitlements\\voskConnectTimeout = 7\n") {}
};

TEST_F(VoskBaseConnectTimeoutTest, TheConnectTimeoutIsPassedBeforeTheLogin) {
  Source s(session_, nullptr);
  ASSERT_EQ(agent_->logins.size(), 1u);
  EXPECT_EQ(agent_->connectTimeoutAtLogin, 7);
}

TEST_F(VoskBaseTest, WithoutAConnectTimeoutTheClientsDefaultStays) {
  Source s(session_, nullptr);
  ASSERT_EQ(agent_->logins.size(), 1u);
  EXPECT_EQ(agent_->connectTimeoutAtLogin, 0);
}

// An entitlement change re-permissions before the clients hear of it; a
// logout clears the watchlist after they do.
TEST_F(VoskBaseTest, RepermissionFirstWatchlistClearedLast) {
  Source s(session_, nullptr);
  agent_->post(1, 3, "changed");
  serveControlEvent(s);
  EXPECT_EQ(s.trail, (std::vector<std::string>{"repermission", "notify"}));
  EXPECT_TRUE(world_.logged("Entitlements Changed"));
  s.trail.clear();
  agent_->post(2, 2, "bye");
  serveControlEvent(s);
  EXPECT_EQ(s.trail, (std::vector<std::string>{"notify", "clear1"}));
}

// Requests parked while the login is pending are released by its result.
TEST_F(VoskBaseTest, ParkedRequestsWaitForTheLoginResult) {
  Source s(session_, nullptr);
  EXPECT_EQ(s.getEntitlementsState(), CS::ENTITLEMENTS_PENDING);
  s.putPending(new TaggedMsg(&s, 1));
  s.putPending(new TaggedMsg(&s, 2));
  EXPECT_EQ(s.dispatch(0), 0);
  agent_->post(1, 0, "ok");
  serveControlEvent(s);
  while (s.dispatch(0) > 0) {
  }
  EXPECT_EQ(s.requests, (std::vector<int>{1, 2}));
}

// The entitlement client may answer before the event source's constructor
// has finished: waking the session then must not call into the half-built
// object (ThreadSanitizer sees it otherwise).
TEST_F(VoskBaseTest, AnswerWhileTheEventSourceIsBeingBuilt) {
  agent_->answerAtLogin = true;
  FakeAgent* agent = agent_;
  Source s(session_, nullptr);
  agent->answerer.join();
  serveControlEvent(s);
  EXPECT_EQ(s.getEntitlementsState(), CS::ENTITLEMENTS_LOGGED_IN);
}

TEST_F(VoskBaseTest, LoginIdentityDefaultsToTheProcessUser) {
  Source s(session_, nullptr);
  ASSERT_EQ(agent_->logins.size(), 1u);
  const common::StandardPrincipalIdentity& who = agent_->logins[0];
  EXPECT_EQ(std::string(who.getName().c_str()),
            SessionEventSourceWithVoskHandler::loginName().c_str());
  EXPECT_EQ(std::string(who.getPosition().c_str()), "127.0.0.1/net");
  EXPECT_EQ(std::string(who.getAppName().c_str()), "256");
  EXPECT_EQ(agent_->usageDir, "./");
  EXPECT_EQ(agent_->usageSize, 512u);
}

TEST_F(VoskBaseTest, IdentityWithoutANameTakesTheLoginName) {
  common::StandardPrincipalIdentity p;
  p.setPosition("10.1.1.1/net");
  Source s(session_, &p);
  ASSERT_EQ(agent_->logins.size(), 1u);
  EXPECT_EQ(std::string(agent_->logins[0].getName().c_str()),
            SessionEventSourceWithVoskHandler::loginName().c_str());
  EXPECT_EQ(std::string(agent_->logins[0].getPosition().c_str()), "10.1.1.1/net");
  EXPECT_TRUE(agent_->logins[0].getAppName().empty());
  EXPECT_TRUE(world_.logged("different than the one passed into the Session"));
}

// A login that cannot start is reported and refuses what is parked, instead
// of leaving requests waiting forever.
TEST_F(VoskBaseTest, LoginFailureIsReportedAndNothingIsHeldBack) {
  EntitlementAgentAccess::Failure failure{"AuthorizationSystem::createAuthorizationAgent()", 2, 1,
                                          "no agent"};
  agent_->failure = &failure;
  Source s(session_, nullptr);
  EXPECT_EQ(s.getEntitlementsState(), CS::ENTITLEMENTS_LOGGED_OUT);
  EXPECT_TRUE(world_.logged(
      "AuthorizationSystem Initialization Failure, AuthorizationSystem::createAuthorizationAgent() "
      "(2:1 - no agent)"));
  // A client registering now learns it.
  s.sendClientCurrentState(SmartPtr<common::HandleInt>());
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].getState(), Auth::LoggedOut);
  EXPECT_EQ(s.events[0].getStatusCode(), Auth::EntitlementsSystemNotAvailable);
}

TEST_F(VoskBaseTest, NoEntitlementClientIsReportedLikeAFailure) {
  EntitlementAgentAccess::setFactory(nullptr);
  Source s(session_, nullptr);
  EXPECT_EQ(s.getEntitlementsState(), CS::ENTITLEMENTS_LOGGED_OUT);
  EXPECT_TRUE(world_.logged("no entitlement client is available"));
}

// The current state goes to (every) client: the last login result, then a
// connection's report when the session holds one.
TEST_F(VoskBaseTest, CurrentStateForANewClient) {
  Source s(session_, nullptr);
  s.sendClientCurrentState(SmartPtr<common::HandleInt>());
  EXPECT_TRUE(s.events.empty());
  agent_->post(1, 0, "in");
  serveControlEvent(s);
  s.events.clear();
  EntitlementsAuthenticationStatus report;
  report.setState(Auth::LoggedOut);
  report.setStatusCode(Auth::LoginDenied);
  session_->getServiceRouter()->setEntitlementsStatus(report);
  s.sendClientCurrentState(SmartPtr<common::HandleInt>());
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].getState(), Auth::LoggedIn);
  EXPECT_EQ(std::string(s.events[0].getStatusText().c_str()), "in");
  EXPECT_EQ(s.events[1].getStatusCode(), Auth::LoginDenied);
}

class SwitchesOff : public VoskBaseTest {
 protected:
  SwitchesOff()
      : VoskBaseTest(
            "Control\\Entitlements\\vosk_CbeEnabled = false\n"
            "Control\\Entitlements\\vosk_SbeEnabled = false\n") {}
};

TEST_F(SwitchesOff, NoLoginAndRequestsProceed) {
  Source s(session_, nullptr);
  EXPECT_EQ(s.getAgent(), nullptr);
  EXPECT_TRUE(agent_ != nullptr && agent_->logins.empty());
  EXPECT_EQ(s.getEntitlementsState(), CS::ENTITLEMENTS_LOGGED_IN);
  EXPECT_TRUE(world_.logged("Entitlements Disabled."));
  Source quiet(session_, nullptr, false);
  EXPECT_EQ(quiet.getEntitlementsState(), CS::ENTITLEMENTS_LOGGED_IN);
  EXPECT_FALSE(world_.logged("Entitlements Disabled."));
}

class PublishOnly : public VoskBaseTest {
 protected:
  PublishOnly()
      : VoskBaseTest(
            "Control\\Entitlements\\vosk_CbeEnabled = false\n"
            "Control\\Entitlements\\vosk_SbeEnabled = false\n"
            "Control\\Entitlements\\vosk_SbePubEnabled = true\n"
            "Control\\Entitlements\\userName = \"trader\"\n") {}
};

TEST_F(PublishOnly, LogsInForPublicationsOnly) {
  Source s(session_, nullptr);
  EXPECT_FALSE(s.hasSubscriptionEntitlements());
  EXPECT_TRUE(s.isSbePubEnabled());
  ASSERT_EQ(agent_->logins.size(), 1u);
  EXPECT_EQ(std::string(agent_->logins[0].getName().c_str()), "trader");
  EXPECT_EQ(s.getEntitlementsState(), CS::ENTITLEMENTS_PENDING);
}

common::TokenizedPrincipalIdentity& token() {
  static common::TokenizedPrincipalIdentity t;
  return t;
}

class Tokenized : public VoskBaseTest {
 protected:
  Tokenized() : VoskBaseTest("", &token()) {}
};

// A tokenized session does not switch its checks off: its event sources
// wait for the connections' report on the token.
TEST_F(Tokenized, WaitsForTheConnectionsReport) {
  Source s(session_, &token());
  EXPECT_TRUE(agent_->logins.empty());
  EXPECT_EQ(s.getEntitlementsState(), CS::ENTITLEMENTS_PENDING);
  s.putPending(new TaggedMsg(&s, 1));
  EntitlementsAuthenticationStatus report;
  report.setState(Auth::LoggedOut);
  s.processConnectionAuthentication(report);
  EXPECT_EQ(s.getEntitlementsState(), CS::ENTITLEMENTS_LOGGED_OUT);
  while (s.dispatch(0) > 0) {
  }
  EXPECT_EQ(s.requests, std::vector<int>{1});  // released, for the source to refuse
  report.setState(Auth::LoggedIn);
  s.processConnectionAuthentication(report);
  EXPECT_EQ(s.getEntitlementsState(), CS::ENTITLEMENTS_LOGGED_IN);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
