// The entitlement object layer against the loopback daemon: systems, agents,
// the library thread and the events it delivers, the checks and lookups.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/QualityOfService/QualityOfService.h"
#include "entitlement/Authorization/AuthorizationException.h"
#include "entitlement/Authorization/Impl/CVoskSystem.h"
#include "entitlement/VoskAgentFixture.h"
#include "foundation/Support/OS/Guard.h"
#include "support/FreePort.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"

using namespace vosktest;
using qmx::test::Watchdog;
using qmx::vosk::AuthorizationLock;
using qmx::vosk::AuthorizationLockData;
using qmx::vosk::AuthorizationLockStatus;
using qmx::vosk::CVoskAgentImpl;
using qmx::vosk::CVoskLibThread;
using State = AuthorizationAgentEventStatus;

namespace {

// aliceDaemon() that also knows "bob", whom it refuses.
DaemonConfig aliceAndBobDaemon() {
  DaemonConfig cfg = aliceDaemon();
  cfg.users["bob"].deny = true;
  cfg.users["bob"].denyText = "bob may not log in";
  return cfg;
}

std::string handleText(const char* what, const std::string& fromPass) {
  // "LoginResultPass: handle[N]" -> what + ": handle[N]"
  return std::string(what) + fromPass.substr(fromPass.find(':'));
}

// A test clock installed for the scope. The clock is never destroyed: the
// entitlement library's thread may still read it after it is uninstalled.
class InstalledTestClock {
 public:
  InstalledTestClock() : clock_(new qmx::test::TestClock) {
    static std::vector<qmx::test::TestClock*>* kept = new std::vector<qmx::test::TestClock*>;
    kept->push_back(clock_);
    qmx::support::Clock::install(clock_);
  }
  ~InstalledTestClock() { qmx::support::Clock::install(nullptr); }
  InstalledTestClock(const InstalledTestClock&) = delete;
  InstalledTestClock& operator=(const InstalledTestClock&) = delete;
  qmx::test::TestClock* operator->() { return clock_; }

 private:
  qmx::test::TestClock* clock_;
};

using VoskAgent = VoskAgentTest;

TEST_F(VoskAgent, LoginGivesLoggedInAndChecksAnswerWithTheirTexts) {
  Watchdog dog(std::chrono::seconds(30));
  VoskDaemon d(aliceAndBobDaemon());
  AuthorizationSystem* sys = classic(d);
  AuthorizationAgent* agent = sys->createAuthorizationAgent("qmx::vosk", false);
  RecordingClient client;
  qmx::common::Handle* h = login(agent, "alice", client);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(waitEvents(client, 1));
  EXPECT_EQ(client.seen[0].eventType, 301);
  EXPECT_EQ(client.seen[0].state, State::LoggedIn);
  EXPECT_EQ(client.seen[0].code, State::NoStatusCode);
  EXPECT_EQ(client.seen[0].text.rfind("LoginResultPass: handle[", 0), 0u) << client.seen[0].text;
  ASSERT_EQ(d.count(54), 1u);
  EXPECT_EQ(d.frames(54)[0].text(5), "alice");

  Bytes lock100, lock200;
  for (auto pe : {std::make_pair(100u, &lock100), std::make_pair(200u, &lock200)}) {
    uint32_t e = pe.first;
    VOSK_PE_LIST l{'|', 1, &e};
    unsigned char* b = nullptr;
    int n = 0;
    VoskErrorRecord err{};
    ASSERT_EQ(VOSK_GetLock(7, &l, &b, &n, &err), 0);
    pe.second->assign(b, b + n);
    free(b);
  }
  struct Row {
    int line;
    std::string service, item;
    Bytes lock;
    AuthorizationAgent::AuthorizationCheckResult result;
    std::string text;  // a prefix when it ends with '*'
  };
  const auto allowed = AuthorizationAgent::AuthorizationAllowed;
  const auto denied = AuthorizationAgent::AuthorizationDenied;
  const Row rows[] = {
      {__LINE__, "SVC", "AITEM", {}, allowed, "Access Allowed:"},
      {__LINE__, "SVC", "", {}, allowed, "Access Allowed:"},
      {__LINE__, "SVC", "BITEM", {}, denied, "Access Denied: to VND, no subscription rules for item"},
      {__LINE__, "", "AITEM", {}, denied, "Access Denied: Service name supplied is empty"},
      {__LINE__, "NOPE", "AITEM", {}, denied, "Access Denied: Service name (NOPE) is not defined"},
      {__LINE__, "SVC", "AITEM", lock100, allowed, "Access Allowed:"},
      {__LINE__, "SVC", "AITEM", lock200, denied, "Access Denied*"},
      {__LINE__, "SVC", "", lock200, denied, "Access Denied*"},
      {__LINE__, "SVC", "AITEM", Bytes{3, 0}, denied, "Access Denied*"},  // not a lock
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    AuthorizationCheckStatus st;
    EXPECT_EQ(check(agent, h, r.service, r.item, &st, AuthorizationRequest::NoUsageLogging, r.lock),
              r.result);
    std::string text = st.getStatusText().c_str();
    if (r.text.back() == '*')
      EXPECT_EQ(text.rfind(r.text.substr(0, r.text.size() - 1), 0), 0u) << text;
    else
      EXPECT_EQ(text, r.text);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(st.getState(), AuthorizationCheckStatus::LoginActive);
    EXPECT_EQ(st.getStatusCode(), r.result == allowed ? AuthorizationCheckStatus::CheckAllowed
                                                      : AuthorizationCheckStatus::CheckDenied);
    EXPECT_EQ(st.getRate(), qmx::common::QualityOfService::unspecifiedRate);
    EXPECT_EQ(st.getTimeliness(), qmx::common::QualityOfService::unspecifiedTimeliness);
  }
  // Publications: the dictionary has no insert rules.
  AuthorizationCheckStatus pub;
  EXPECT_EQ(agent->checkPublication(*h, AuthorizationRequest::NoUsageLogging, pub, "SVC", "BITEM"),
            allowed);

  // A handle that was never issued, and the login after its logout.
  AuthorizationCheckStatus st;
  EXPECT_EQ(agent->checkSubscription(*reinterpret_cast<qmx::common::Handle*>(&st),
                                     AuthorizationRequest::NoUsageLogging, st, "SVC", "AITEM", 0,
                                     nullptr),
            denied);
  EXPECT_EQ(std::string(st.getStatusText().c_str()), "Access Denied: Not logged In");
  EXPECT_EQ(st.getState(), AuthorizationCheckStatus::LoginInactive);
  agent->logout(*h);
  agent->logout(*h);  // a second logout does nothing
  ASSERT_TRUE(d.waitFor(57));
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), denied);
  EXPECT_EQ(std::string(st.getStatusText().c_str()), "Access Denied: Not logged In");
  settle();
  EXPECT_EQ(d.count(57), 1u);
  EXPECT_EQ(client.seen.size(), 1u);  // a logout gives no event without completion events
}

TEST_F(VoskAgent, ChecksWriteTheUsageRecordsTheirArgumentAsks) {
  Watchdog dog(std::chrono::seconds(30));
  VoskDaemon d(aliceAndBobDaemon());
  AuthorizationAgent* agent = classic(d)->createAuthorizationAgent("qmx::vosk", false);
  RecordingClient client;
  qmx::common::Handle* h = login(agent, "alice", client);
  ASSERT_TRUE(waitEvents(client, 1));
  ASSERT_EQ(client.seen[0].state, State::LoggedIn) << client.seen[0].text;
  // The login's own record follows its event.
  ASSERT_TRUE(dispatchUntil([] { return classicUsageBuffered() > 0; }));
  struct Row {
    int line;
    AuthorizationRequest::PerformUsage usage;
    std::string item;
    bool recorded;
  };
  using R = AuthorizationRequest;
  const Row rows[] = {
      {__LINE__, R::NoUsageLogging, "AITEM", false},  {__LINE__, R::NoUsageLogging, "BITEM", false},
      {__LINE__, R::LogAllUsage, "AITEM", true},      {__LINE__, R::LogAllUsage, "BITEM", true},
      {__LINE__, R::LogDeniedUsage, "AITEM", false},  {__LINE__, R::LogDeniedUsage, "BITEM", true},
      {__LINE__, R::LogGrantedUsage, "AITEM", true},  {__LINE__, R::LogGrantedUsage, "BITEM", false},
      {__LINE__, R::LogAllUsage, "", false},  // no item, no record
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    int before = classicUsageBuffered();
    ASSERT_GE(before, 0);
    AuthorizationCheckStatus st;
    check(agent, h, "SVC", r.item, &st, r.usage);
    int after = classicUsageBuffered();
    // The thread's flush may empty the buffer meanwhile; a record shows as
    // growth unless that happened.
    if (r.recorded)
      EXPECT_TRUE(after > before || after == 0) << before << " -> " << after;
    else
      EXPECT_TRUE(after == before || after == 0) << before << " -> " << after;
  }
}

// The daemon forces an accepted login out: the client hears it with a
// LoggedOut event that is not the last of the login, checks are refused,
// the library tells the daemon the user is gone, and nothing is tried again
// on that connection. When the connection next comes up anew the login is
// made once more and its result arrives as usual. A logout gives it up.
TEST_F(VoskAgent, AForcedLogoutIsMadeAgainWhenTheConnectionNextComesUp) {
  Watchdog dog(std::chrono::seconds(60));
  InstalledTestClock clock;
  VoskDaemon d(aliceAndBobDaemon());
  AuthorizationAgent* agent = classic(d)->createAuthorizationAgent("qmx::vosk", true);
  RecordingClient client;
  qmx::common::Handle* h = login(agent, "alice", client);
  ASSERT_TRUE(waitEvents(client, 1));
  ASSERT_EQ(client.seen[0].state, State::LoggedIn) << client.seen[0].text;
  std::string pass = client.seen[0].text;

  // Re-verification: a relogin, reported as changed entitlements.
  Bytes who;
  element(who, 5, std::string("alice"));
  d.send(0, frame(62, who));
  ASSERT_TRUE(waitEvents(client, 2));
  EXPECT_EQ(client.seen[1].state, State::LoggedIn);
  EXPECT_EQ(client.seen[1].code, State::EntitlementsChanged);
  EXPECT_EQ(client.seen[1].text, handleText("ReLoginUserPass", pass));
  EXPECT_EQ(d.count(59), 1u);

  d.send(0, frame(61, who));
  ASSERT_TRUE(waitEvents(client, 3));
  EXPECT_EQ(client.seen[2].state, State::LoggedOut);
  EXPECT_EQ(client.seen[2].code, State::LogoutForced);
  EXPECT_EQ(client.seen[2].text, handleText("ForceLogout", pass));
  EXPECT_FALSE(client.seen[2].last) << "the login stays open for the next connection";
  AuthorizationCheckStatus st;
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationDenied);
  EXPECT_EQ(st.getState(), AuthorizationCheckStatus::LoginActive);
  // The library is told the user is gone, and nothing is retried on this
  // connection.
  ASSERT_TRUE(d.waitFor(57));
  settle(500);
  EXPECT_EQ(d.count(54), 1u);
  EXPECT_EQ(client.seen.size(), 3u);

  // The link drops; the next start brings a new connection up, and the
  // login is made on it, once.
  d.drop(0);
  clock->advanceSec(31);
  ASSERT_TRUE(d.waitSessions(2));
  ASSERT_TRUE(waitEvents(client, 4));
  EXPECT_EQ(client.seen[3].state, State::LoggedIn) << client.seen[3].text;
  EXPECT_EQ(client.seen[3].code, State::NoStatusCode);
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationAllowed)
      << st.getStatusText().c_str();
  settle(300);
  EXPECT_EQ(d.count(54), 2u);

  // Forced out again and then logged out: nothing is made on the next
  // connection, and nothing but the logout's completion reaches the
  // client.
  d.send(1, frame(61, who));
  ASSERT_TRUE(waitEvents(client, 5));
  EXPECT_EQ(client.seen[4].code, State::LogoutForced);
  agent->logout(*h);
  settle(300);
  d.drop(1);
  clock->advanceSec(31);
  ASSERT_TRUE(d.waitSessions(3));
  settle(700);
  EXPECT_EQ(d.count(54), 2u);
  // Only the completion of the logout, which this login asked for.
  ASSERT_EQ(client.seen.size(), 6u);
  EXPECT_EQ(client.seen[5].eventType, qmx::common::COMPL_EVENT_TYPE);
}

// Logins received on one connection of the daemon.
size_t loginsOn(VoskDaemon& d, int session) {
  size_t n = 0;
  for (const auto& g : d.received())
    if (g.session == session && g.frame.size() > 7 && g.frame[7] == 54) ++n;
  return n;
}

// The daemon comes back refusing a logged-in user: the recovery login is
// refused, and the client hears that the login was forced out. The login is
// then made once on each connection that comes up anew: a daemon that
// still refuses says so once more (and nothing is tried again on that
// connection), one that accepts it logs the user in again. Each login of
// the user is made so (two here); a user the daemon still accepts (carol)
// keeps her login through every reconnection.
TEST_F(VoskAgent, ALoginRefusedAtRecoveryIsMadeOncePerConnectionUntilAccepted) {
  Watchdog dog(std::chrono::seconds(60));
  InstalledTestClock clock;
  DaemonConfig cfg = aliceAndBobDaemon();
  cfg.users["carol"] = user({1});
  VoskDaemon d(cfg);
  AuthorizationAgent* agent = classic(d)->createAuthorizationAgent("qmx::vosk", false);
  RecordingClient client, second, carol;
  qmx::common::Handle* h = login(agent, "alice", client);
  login(agent, "alice", second);
  login(agent, "carol", carol);
  ASSERT_TRUE(waitEvents(client, 1));
  ASSERT_TRUE(waitEvents(second, 1));
  ASSERT_TRUE(waitEvents(carol, 1));
  ASSERT_EQ(client.seen[0].state, State::LoggedIn) << client.seen[0].text;
  ASSERT_EQ(second.seen[0].state, State::LoggedIn) << second.seen[0].text;
  auto allowAlice = [&](bool allow) {
    d.setConfig([allow](DaemonConfig& c) {
      c.users["alice"].deny = !allow;
      c.users["alice"].denyText = "alice is suspended";
    });
    d.sync();
  };
  // The next connection: the daemon drops the link, the next start comes.
  auto reconnect = [&](int session) {
    d.drop(session);
    clock->advanceSec(31);
    return d.waitSessions(session + 2);
  };

  allowAlice(false);
  ASSERT_TRUE(reconnect(0));
  for (RecordingClient* c : {&client, &second}) {
    ASSERT_TRUE(waitEvents(*c, 2));
    EXPECT_EQ(c->seen[1].state, State::LoggedOut);
    EXPECT_EQ(c->seen[1].code, State::LogoutForced);
    EXPECT_FALSE(c->seen[1].last);
  }
  ASSERT_TRUE(waitEvents(carol, 2));
  EXPECT_EQ(carol.seen[1].code, State::EntitlementsChanged);
  settle(700);
  EXPECT_EQ(loginsOn(d, 1), 3u) << "the recovery logins only";
  EXPECT_EQ(client.seen.size(), 2u);
  EXPECT_EQ(second.seen.size(), 2u);

  ASSERT_TRUE(reconnect(1));
  for (RecordingClient* c : {&client, &second}) {
    ASSERT_TRUE(waitEvents(*c, 3));
    EXPECT_EQ(c->seen[2].state, State::LoggedOut);
    EXPECT_EQ(c->seen[2].code, State::LoginDenied);
    EXPECT_EQ(c->seen[2].text, "alice is suspended");
    EXPECT_FALSE(c->seen[2].last);
  }
  ASSERT_TRUE(waitEvents(carol, 3));
  settle(700);
  EXPECT_EQ(loginsOn(d, 2), 3u);
  EXPECT_EQ(client.seen.size(), 3u);
  EXPECT_EQ(second.seen.size(), 3u);

  allowAlice(true);
  ASSERT_TRUE(reconnect(2));
  for (RecordingClient* c : {&client, &second}) {
    ASSERT_TRUE(waitEvents(*c, 4));
    EXPECT_EQ(c->seen[3].state, State::LoggedIn) << c->seen[3].text;
    EXPECT_EQ(c->seen[3].code, State::NoStatusCode);
  }
  AuthorizationCheckStatus st;
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationAllowed)
      << st.getStatusText().c_str();
  ASSERT_TRUE(waitEvents(carol, 4));
  settle(500);
  EXPECT_EQ(loginsOn(d, 3), 3u);
  EXPECT_EQ(client.seen.size(), 4u);
  EXPECT_EQ(second.seen.size(), 4u);
  for (const Seen& e : carol.seen) EXPECT_EQ(e.state, State::LoggedIn) << e.text;
  EXPECT_EQ(carol.seen.size(), 4u);
}

TEST_F(VoskAgent, LoginRefusalsEndTheLogin) {
  Watchdog dog(std::chrono::seconds(30));
  VoskDaemon d(aliceAndBobDaemon());
  AuthorizationAgent* agent = classic(d)->createAuthorizationAgent("qmx::vosk", true);
  struct Row {
    int line;
    std::string name, position, app, text;
  };
  const Row rows[] = {
      {__LINE__, "", "127.0.0.1/net", "app", "VOSK_UserLogin: User Name has invalid characters"},
      {__LINE__, "al ice", "127.0.0.1/net", "app", "VOSK_UserLogin: User Name has invalid characters"},
      {__LINE__, "al\xC3\xA9", "127.0.0.1/net", "app", "VOSK_UserLogin: User Name has invalid characters"},
      {__LINE__, "alice", "127.0.0.1", "app", "VOSK_UserLogin: Position has invalid syntax"},
      {__LINE__, "alice", "/net", "app", "VOSK_UserLogin: Position has invalid syntax"},
      {__LINE__, "alice", "host/net", "app", "VOSK_UserLogin: Position has invalid syntax"},
      {__LINE__, "alice", "255.255.255.255/net", "app", "VOSK_UserLogin: Position has invalid syntax"},
      {__LINE__, "alice", "127.0.0.1/net", "", "VOSK_UserLogin: Application ID has invalid characters"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    RecordingClient client;
    qmx::common::Handle* h = login(agent, r.name, client, r.position, r.app);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(waitEvents(client, 2));
    EXPECT_EQ(client.seen[0].state, State::LoggedOut);
    EXPECT_EQ(client.seen[0].code, State::LoginDenied);
    EXPECT_EQ(client.seen[0].text, r.text);
    EXPECT_EQ(client.seen[1].eventType, qmx::common::COMPL_EVENT_TYPE);
    AuthorizationCheckStatus st;
    EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationDenied);
    EXPECT_EQ(st.getState(), AuthorizationCheckStatus::LoginInactive);
  }
  EXPECT_EQ(d.count(54), 0u);  // nothing reached the daemon

  // The daemon's own denial keeps its text.
  RecordingClient bob;
  login(agent, "bob", bob);
  ASSERT_TRUE(waitEvents(bob, 2));
  EXPECT_EQ(bob.seen[0].state, State::LoggedOut);
  EXPECT_EQ(bob.seen[0].code, State::LoginDenied);
  EXPECT_EQ(bob.seen[0].text, "bob may not log in");
}

// A login made while the daemon is down is refused at once with the cause,
// and stays open: when the daemon's connection comes up (the next start
// attempt, a connect time-out after the last) it is passed to the daemon
// once, and its result arrives as usual. A login ended meanwhile is not
// made, and nothing is retried before the connection is up.
TEST_F(VoskAgent, ALoginWhileTheDaemonIsDownIsMadeWhenItsConnectionComesUp) {
  Watchdog dog(std::chrono::seconds(60));
  InstalledTestClock clock;
  const int port = qmx::test::freePort();
  AuthorizationSystem* sys = classicOnPort(port);
  auto* agent = static_cast<CVoskAgentImpl*>(sys->createAuthorizationAgent("qmx::vosk", false));
  RecordingClient client, gone;
  qmx::common::Handle* h = login(agent, "alice", client);
  qmx::common::Handle* ended = login(agent, "alice", gone);
  ASSERT_TRUE(waitEvents(client, 1));
  ASSERT_TRUE(waitEvents(gone, 1));
  EXPECT_EQ(client.seen[0].state, State::LoggedOut);
  EXPECT_EQ(client.seen[0].code, State::EntitlementsSystemNotAvailable);
  EXPECT_EQ(client.seen[0].text, "entitlement daemon unreachable at " + muxName_);
  EXPECT_FALSE(client.seen[0].last) << "the login stays open for the connection";
  AuthorizationCheckStatus st;
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationDenied);
  EXPECT_EQ(st.getState(), AuthorizationCheckStatus::LoginActive);
  // The failed start is reported, not silent.
  EXPECT_EQ(CVoskLibThread::startFailures(agent), 1u);
  std::string why = agent->lastDaemonStartError().c_str();
  EXPECT_EQ(why.rfind("VOSK_ClientStart: ", 0), 0u) << why;
  EXPECT_EQ(agent->daemonConnectionState(), AuthorizationAgent::DaemonConnectionDown);
  agent->logout(*ended);

  // The daemon comes up; until the next start attempt nothing is tried.
  VoskDaemon d(aliceAndBobDaemon(), port);
  settle(700);
  EXPECT_EQ(client.seen.size(), 1u);
  EXPECT_EQ(d.count(54), 0u);
  EXPECT_EQ(CVoskLibThread::startFailures(agent), 1u);

  clock->advanceSec(31);
  ASSERT_TRUE(waitEvents(client, 2));
  EXPECT_EQ(client.seen[1].state, State::LoggedIn) << client.seen[1].text;
  EXPECT_EQ(client.seen[1].code, State::NoStatusCode);
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationAllowed)
      << st.getStatusText().c_str();
  // One login reached the daemon: the open one, once.
  settle(500);
  EXPECT_EQ(d.count(54), 1u);
  EXPECT_EQ(client.seen.size(), 2u);
  EXPECT_EQ(gone.seen.size(), 1u);
}

// A login refused by the daemon itself is not retried when the connection
// comes up again: only logins the library could not send wait for it.
TEST_F(VoskAgent, ADeniedLoginIsNotRetriedOnReconnection) {
  Watchdog dog(std::chrono::seconds(60));
  InstalledTestClock clock;
  VoskDaemon d(aliceAndBobDaemon());
  AuthorizationAgent* agent = classic(d)->createAuthorizationAgent("qmx::vosk", false);
  RecordingClient bob;
  login(agent, "bob", bob);
  ASSERT_TRUE(waitEvents(bob, 1));
  EXPECT_EQ(bob.seen[0].code, State::LoginDenied);
  EXPECT_TRUE(bob.seen[0].last);
  // The daemon drops the link; the next start brings the connection up.
  d.drop(0);
  clock->advanceSec(31);
  ASSERT_TRUE(d.waitSessions(2));
  settle(700);
  EXPECT_EQ(d.count(54), 1u);
  EXPECT_EQ(bob.seen.size(), 1u);
}

TEST_F(VoskAgent, ACheckBeforeTheDaemonAnswersIsPending) {
  Watchdog dog(std::chrono::seconds(30));
  DaemonConfig cfg = aliceAndBobDaemon();
  cfg.answerLogins = false;
  VoskDaemon d(cfg);
  AuthorizationAgent* agent = classic(d)->createAuthorizationAgent("qmx::vosk", true);
  RecordingClient client;
  qmx::common::Handle* h = login(agent, "alice", client);
  AuthorizationCheckStatus st;
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationDenied);
  EXPECT_EQ(std::string(st.getStatusText().c_str()), "Access Denied: Login Pending");
  EXPECT_EQ(st.getState(), AuthorizationCheckStatus::LoginActive);
  ASSERT_TRUE(d.waitFor(54));  // submitted, still pending
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationDenied);
  EXPECT_EQ(std::string(st.getStatusText().c_str()), "Access Denied: Login Pending");
  // Three logins, then logoutAll: three logouts, one completion event each.
  RecordingClient c2, c3;
  login(agent, "carol", c2);
  login(agent, "dave", c3);
  agent->logoutAll();
  ASSERT_TRUE(dispatchUntil([&] {
    return client.seen.size() == 1 && c2.seen.size() == 1 && c3.seen.size() == 1;
  }));
  for (RecordingClient* c : {&client, &c2, &c3})
    EXPECT_EQ(c->seen[0].eventType, qmx::common::COMPL_EVENT_TYPE);
  // Every login the library saw is logged out of it; one the thread had not
  // taken yet never reaches the daemon at all.
  ASSERT_TRUE(d.waitFor(57));
  settle();
  EXPECT_EQ(d.count(57), d.count(54));
  EXPECT_GE(d.count(54), 1u);
}

TEST_F(VoskAgent, LookupsLocksAndListsAnswerFromTheDictionary) {
  Watchdog dog(std::chrono::seconds(30));
  VoskDaemon d(aliceAndBobDaemon());
  AuthorizationAgent* agent = classic(d)->createAuthorizationAgent("qmx::vosk", false);
  RecordingClient client;
  qmx::common::Handle* h = login(agent, "alice", client);
  ASSERT_TRUE(waitEvents(client, 1));
  ASSERT_EQ(client.seen[0].state, State::LoggedIn) << client.seen[0].text;

  int id = 0;
  EXPECT_EQ(agent->lookupServiceID("SVC", id), AuthorizationAgent::LookupSuccess);
  EXPECT_EQ(id, 7);
  id = 99;
  EXPECT_EQ(agent->lookupServiceID("NOPE", id), AuthorizationAgent::LookupFailure);
  EXPECT_EQ(agent->lookupServiceID("", id), AuthorizationAgent::LookupFailure);
  EXPECT_EQ(agent->lookupServiceID(QMX_String(std::string(33, 'S').c_str()), id),
            AuthorizationAgent::LookupFailure);
  EXPECT_EQ(id, 99);  // untouched by failures
  QMX_String name("untouched");
  EXPECT_EQ(agent->lookupServiceName(7, name), AuthorizationAgent::LookupSuccess);
  EXPECT_EQ(std::string(name.c_str()), "SVC");
  for (int bad : {65536, -1, 8}) {
    QMX_String n("untouched");
    EXPECT_EQ(agent->lookupServiceName(bad, n), AuthorizationAgent::LookupFailure) << bad;
    EXPECT_EQ(std::string(n.c_str()), "untouched");
  }
  EXPECT_EQ(agent->daemonConnectionState(), AuthorizationAgent::DaemonConnectionUp);
  EXPECT_EQ(agent->authorizationDictionaryChecksum(), 0x1234u);
  EXPECT_FALSE(agent->isMultiConnect());

  qmx::common::QMX_Vector<AuthorizationAgent::_CC> attrs;
  ASSERT_EQ(agent->getServiceAttributes(attrs), AuthorizationAgent::LookupSuccess);
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].serviceID, 7);
  EXPECT_EQ(std::string(attrs[0].listName.c_str()), "VND");
  EXPECT_EQ(std::string(attrs[0].serviceName.c_str()), "SVC");
  EXPECT_EQ(std::string(attrs[0].qos.c_str()), "R:0");
  EXPECT_EQ(std::string(attrs[0].serviceType.c_str()), "SI");

  qmx::common::QMX_Vector<unsigned long> pes;
  ASSERT_EQ(agent->getPEList(*h, "SVC", "", pes), AuthorizationAgent::LookupSuccess);
  ASSERT_EQ(pes.size(), 1u);
  EXPECT_EQ(pes[0], 100u);
  EXPECT_EQ(agent->getPEList(*h, 7, "200-300", pes), AuthorizationAgent::LookupSuccess);
  EXPECT_EQ(pes.size(), 0u);

  AuthorizationLockStatus ls;
  std::unique_ptr<AuthorizationLock> lock(agent->createAuthorizationLock("SVC", '|', ls));
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(std::string(ls.getStatusText().c_str()), "Success - createAuthorizationLock()");
  EXPECT_EQ(lock->getServiceID(), 7);
  EXPECT_EQ(agent->createAuthorizationLock("NOPE", '|', ls), nullptr);
  EXPECT_EQ(std::string(ls.getStatusText().c_str()), "NOPE is not defined.");
  lock->appendPE(100);
  AuthorizationLockData data;
  ASSERT_EQ(lock->getLock(data, ls), AuthorizationLockData::LockSuccess);
  EXPECT_EQ(agent->changeLock("NOPE", "ALSO_NOPE", data, ls), AuthorizationLockData::LockFailure);
  EXPECT_EQ(std::string(ls.getStatusText().c_str()), "NOPE is not defined.");
  EXPECT_EQ(agent->changeLock("SVC", 9, data, ls), AuthorizationLockData::LockSuccess);
  EXPECT_EQ(data.c_lockData()[2], 9);
  EXPECT_EQ(agent->changeLock(9, "SVC", data, ls), AuthorizationLockData::LockSuccess);
  // The lock, back on SVC, opens the item.
  AuthorizationCheckStatus st;
  Bytes bytes(data.c_lockData(), data.c_lockData() + data.size());
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st, AuthorizationRequest::NoUsageLogging, bytes),
            AuthorizationAgent::AuthorizationAllowed);

  qmx::common::QMX_Vector<QMX_String> subs;
  EXPECT_EQ(agent->getSubscriptionList(*h, "SVC", subs), AuthorizationAgent::LookupSuccess);
  qmx::common::QMX_Vector<AuthorizationAgent::_AA> userSubs;
  EXPECT_EQ(agent->getUserSubServiceList(*h, 7, userSubs), AuthorizationAgent::LookupSuccess);
  EXPECT_EQ(agent->getUserSubServiceList(*h, 70000, userSubs), AuthorizationAgent::LookupFailure);
}

TEST_F(VoskAgent, TwoMultiConnectionSystemsOnTwoPortsAreIndependent) {
  Watchdog dog(std::chrono::seconds(40));
  DaemonConfig upper = aliceAndBobDaemon();
  upper.users["ALICE"] = user({1});
  VoskDaemon d1(aliceAndBobDaemon()), d2(upper);
  AuthorizationSystem* s1 = multi(d1.port(), {{"ping", "false"}});
  AuthorizationSystem* s2 = multi(d2.port(), {{"forcecase", "upper"}});
  ASSERT_NE(s1, s2);
  auto* a1 = static_cast<CVoskAgentImpl*>(s1->createAuthorizationAgent("x", false));
  auto* a2 = static_cast<CVoskAgentImpl*>(s2->createAuthorizationAgent("x", false));
  EXPECT_TRUE(a1->isMultiConnect());
  RecordingClient c1, c2;
  qmx::common::Handle* h1 = login(a1, "alice", c1);
  qmx::common::Handle* h2 = login(a2, "alice", c2);
  ASSERT_TRUE(dispatchUntil([&] { return c1.seen.size() == 1 && c2.seen.size() == 1; }));
  EXPECT_EQ(c1.seen[0].state, State::LoggedIn);
  EXPECT_EQ(c2.seen[0].state, State::LoggedIn);
  EXPECT_EQ(d1.count(54), 1u);
  ASSERT_EQ(d2.count(54), 1u);
  EXPECT_EQ(d2.frames(54)[0].text(5), "ALICE");  // the system's "forcecase"
  // Each system started its connection with its own options.
  ASSERT_EQ(d1.count(51), 1u);
  ASSERT_EQ(d2.count(51), 1u);
  AuthorizationCheckStatus st;
  EXPECT_EQ(check(a1, h1, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationAllowed);
  EXPECT_EQ(check(a2, h2, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationAllowed);
  int id = 0;
  EXPECT_EQ(a2->lookupServiceID("SVC", id), AuthorizationAgent::LookupSuccess);

  // Releasing one leaves the other working.
  release(s1);
  EXPECT_EQ(a2->daemonConnectionState(), AuthorizationAgent::DaemonConnectionUp);
  EXPECT_EQ(check(a2, h2, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationAllowed);
  for (int i = 0; i < 300 && CVoskLibThread::connectionCount() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(CVoskLibThread::connectionCount(), 1u);
  Bytes who;
  element(who, 5, std::string("alice"));
  Bytes upperWho;
  element(upperWho, 5, std::string("ALICE"));
  d2.send(0, frame(62, upperWho));
  ASSERT_TRUE(waitEvents(c2, 2));
  EXPECT_EQ(c2.seen[1].code, State::EntitlementsChanged);
}

TEST_F(VoskAgent, AcquireSharesTheClassicSystemAndRefusesOtherNames) {
  Watchdog dog(std::chrono::seconds(30));
  for (const char* bad : {"vosk", "", "VOSKmc"}) {
    try {
      AuthorizationSystem::acquire(bad, nullptr);
      ADD_FAILURE() << bad;
    } catch (const qmx::vosk::AuthorizationException& e) {
      EXPECT_EQ(std::string(e.getStatus()->getStatusText().c_str()),
                std::string("Authorization system - ") + bad + " is not available");
      EXPECT_EQ(e.getErrorType(), 1);
      EXPECT_EQ(e.getSeverity(), 1);
      EXPECT_EQ(e.getClassification(), 5);
    }
  }
  VoskDaemon d(aliceAndBobDaemon());
  AuthorizationSystem* a = classic(d);
  AuthorizationSystem* b = AuthorizationSystem::acquire("VOSK", nullptr);
  EXPECT_EQ(a, b);
  AuthorizationAgent* agent = a->createAuthorizationAgent("qmx::vosk", false);
  RecordingClient client;
  login(agent, "alice", client);
  ASSERT_TRUE(waitEvents(client, 1));
  ASSERT_EQ(client.seen[0].state, State::LoggedIn) << client.seen[0].text;
  b->release();  // the first release leaves it working
  EXPECT_EQ(agent->daemonConnectionState(), AuthorizationAgent::DaemonConnectionUp);
  AuthorizationSystem* m1 = multi(qmx::test::freePort());
  AuthorizationSystem* m2 = multi(qmx::test::freePort());
  auto* s1 = static_cast<qmx::vosk::CVoskSystem*>(m1);
  auto* s2 = static_cast<qmx::vosk::CVoskSystem*>(m2);
  EXPECT_EQ(s2->getAuthorizationID(), s1->getAuthorizationID() + 1);
  {
    qmx::support::Guard<qmx::support::Mutex> g(qmx::vosk::CVoskSystem::globalLock());
    using qmx::vosk::CVoskSystem;
    EXPECT_EQ(CVoskSystem::getNextVoskSystem(nullptr), static_cast<CVoskSystem*>(a));
    EXPECT_EQ(CVoskSystem::getNextVoskSystem(static_cast<CVoskSystem*>(a)), s1);
    EXPECT_EQ(CVoskSystem::getNextVoskSystem(s1), s2);
    EXPECT_EQ(CVoskSystem::getNextVoskSystem(s2), nullptr);
  }
}

TEST_F(VoskAgent, ConnectionStartsAreSpacedByTheConnectTimeout) {
  Watchdog dog(std::chrono::seconds(30));
  InstalledTestClock clock;
  AuthorizationSystem* sys = multi(qmx::test::freePort(), {{"connecttimeout", "30"}});
  auto* agent = static_cast<CVoskAgentImpl*>(sys->createAuthorizationAgent("x", false));
  auto failures = [&] { return CVoskLibThread::startFailures(agent); };
  for (int i = 0; i < 500 && failures() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(failures(), 1u);
  clock->advanceSec(30);  // equal to the interval: not yet
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(failures(), 1u);
  clock->advanceSec(1);
  for (int i = 0; i < 500 && failures() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(failures(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(failures(), 2u);  // no spinning retries
}

TEST_F(VoskAgent, ChecksOnManyThreadsWhileTheDaemonReloadsEntitlements) {
  Watchdog dog(std::chrono::seconds(40));
  VoskDaemon d(aliceAndBobDaemon());
  AuthorizationAgent* agent = classic(d)->createAuthorizationAgent("qmx::vosk", false);
  RecordingClient client;
  qmx::common::Handle* h = login(agent, "alice", client);
  ASSERT_TRUE(waitEvents(client, 1));
  ASSERT_EQ(client.seen[0].state, State::LoggedIn) << client.seen[0].text;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!stop) {
        AuthorizationCheckStatus st;
        bool allowed = agent->checkSubscription(*h, AuthorizationRequest::NoUsageLogging, st, "SVC",
                                                t % 2 ? "AITEM" : "BITEM", 0, nullptr) ==
                       AuthorizationAgent::AuthorizationAllowed;
        if (allowed != (t % 2 == 1)) ++wrong;
        int id = 0;
        if (agent->lookupServiceID("SVC", id) != AuthorizationAgent::LookupSuccess || id != 7) ++wrong;
        ++done;
      }
    });
  }
  Bytes who;
  element(who, 5, std::string("alice"));
  for (int i = 0; i < 5; ++i) {
    d.send(0, frame(62, who));
    ASSERT_TRUE(waitEvents(client, size_t(2 + i)));
    EXPECT_EQ(client.seen.back().code, State::EntitlementsChanged);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(done.load(), 0);
}

}  // namespace

// A system made while the library thread is busy with another system's
// requests: its login waits for its own connection instead of being refused as
// "daemon down" because the thread took it before it had started that
// connection.
TEST_F(VoskAgent, ALoginQueuedBehindAnotherSystemsRequestsWaitsForItsOwnConnection) {
  Watchdog dog(std::chrono::seconds(60));
  VoskDaemon busyDaemon(aliceAndBobDaemon()), d(aliceAndBobDaemon());
  AuthorizationAgent* busy =
      multi(busyDaemon.port())->createAuthorizationAgent("qmx::vosk", false);
  RecordingClient first;
  login(busy, "alice", first);
  ASSERT_TRUE(waitEvents(first, 1));
  ASSERT_EQ(first.seen[0].state, State::LoggedIn);

  // A stream of requests keeps the thread taking them; the new system and its
  // login arrive behind them.
  constexpr int kBusy = 300;
  std::vector<RecordingClient> busyClients(kBusy);
  for (RecordingClient& c : busyClients) login(busy, "alice", c);
  AuthorizationAgent* agent = classic(d)->createAuthorizationAgent("qmx::vosk", false);
  RecordingClient client;
  login(agent, "alice", client);

  ASSERT_TRUE(waitEvents(client, 1));
  EXPECT_EQ(client.seen[0].state, State::LoggedIn) << client.seen[0].text;
  EXPECT_EQ(client.seen[0].code, State::NoStatusCode);
  EXPECT_TRUE(d.waitFor(54));
  ASSERT_TRUE(dispatchUntil([&] {
    for (const RecordingClient& c : busyClients)
      if (c.seen.empty()) return false;
    return true;
  }));
  for (const RecordingClient& c : busyClients) EXPECT_EQ(c.seen[0].state, State::LoggedIn);
}

// A login closed while its request still waits for the library thread
// (its connection is coming up: the daemon answers after a delay) gets its
// completion event and nothing after it: the thread never passes it to the
// library, so no LoggedIn, no "connection down" refusal, no second
// completion.
TEST_F(VoskAgent, ALoginClosedBeforeTheThreadTakesItGetsNothingAfterItsCompletion) {
  Watchdog dog(std::chrono::seconds(60));
  // Keeps the thread taking requests while the other system goes.
  VoskDaemon other(aliceAndBobDaemon());
  AuthorizationAgent* keeper = multi(other.port())->createAuthorizationAgent("keeper", false);
  RecordingClient kept;
  login(keeper, "alice", kept);
  ASSERT_TRUE(waitEvents(kept, 1));
  ASSERT_EQ(kept.seen[0].state, State::LoggedIn);

  enum class Close { LogoutAll, ReleaseSystem };
  for (Close how : {Close::LogoutAll, Close::ReleaseSystem}) {
    SCOPED_TRACE(how == Close::LogoutAll ? "logoutAll" : "release of the system");
    DaemonConfig cfg = aliceAndBobDaemon();
    cfg.replyDelayMs = 300;  // the dictionary too: the connection comes up late
    VoskDaemon slow(cfg);
    AuthorizationSystem* sys = multi(slow.port());
    AuthorizationAgent* agent = sys->createAuthorizationAgent("qmx::vosk", true);
    RecordingClient client;
    login(agent, "alice", client);
    if (how == Close::LogoutAll) {
      agent->logoutAll();
    } else {
      release(sys);
    }
    ASSERT_TRUE(waitEvents(client, 1));
    EXPECT_EQ(client.seen[0].eventType, qmx::common::COMPL_EVENT_TYPE);
    // Past the daemon's delay and a login's round trip.
    settle(1000);
    ASSERT_EQ(client.seen.size(), 1u)
        << "second event: state " << client.seen[1].state << ", text " << client.seen[1].text;
    EXPECT_EQ(slow.count(54), 0u) << "the closed login reached the daemon";
    if (how == Close::LogoutAll) release(sys);
  }
}

// The release that ends a system returns with its daemon connection closed
// and the library's client gone, so a process that ends right after it (the
// front's exit clean-up) leaves nothing open or allocated; a release that
// leaves the shared "VOSK" system acquired, or another system's release,
// keeps the connection.
TEST_F(VoskAgent, TheReleaseThatEndsASystemClosesItsConnectionBeforeReturning) {
  Watchdog dog(std::chrono::seconds(60));
  auto loggedIn = [&](AuthorizationSystem* sys, RecordingClient& client) {
    AuthorizationAgent* agent = sys->createAuthorizationAgent("qmx::vosk", false);
    login(agent, "alice", client);
    return waitEvents(client, 1) && client.seen[0].state == State::LoggedIn;
  };

  {
    SCOPED_TRACE("classic system, acquired twice");
    VoskDaemon d(aliceAndBobDaemon());
    AuthorizationSystem* sys = classic(d);
    AuthorizationSystem* again = AuthorizationSystem::acquire("VOSK", nullptr);
    ASSERT_EQ(again, sys);
    RecordingClient client;
    ASSERT_TRUE(loggedIn(sys, client));
    again->release();
    EXPECT_EQ(CVoskLibThread::connectionCount(), 1u) << "a release that keeps the system";
    EXPECT_GE(classicUsageBuffered(), 0);
    release(sys);
    EXPECT_EQ(CVoskLibThread::connectionCount(), 0u);
    EXPECT_EQ(classicUsageBuffered(), -1) << "the library's client outlived the release";
  }
  {
    SCOPED_TRACE("two multi-connection systems");
    VoskDaemon first(aliceAndBobDaemon()), second(aliceAndBobDaemon());
    AuthorizationSystem* a = multi(first.port());
    AuthorizationSystem* b = multi(second.port());
    RecordingClient ca, cb;
    ASSERT_TRUE(loggedIn(a, ca));
    ASSERT_TRUE(loggedIn(b, cb));
    ASSERT_EQ(CVoskLibThread::connectionCount(), 2u);
    release(a);
    EXPECT_EQ(CVoskLibThread::connectionCount(), 1u);
    release(b);
    EXPECT_EQ(CVoskLibThread::connectionCount(), 0u);
  }
}

// A daemon that takes the connection and never sends its dictionary holds
// back only its own system's logins: another system's login goes on at
// once. After the connect time-out the held login is answered as with a
// daemon that is down, and the reason is kept for the agent.
TEST_F(VoskAgent, ASilentDaemonHoldsOnlyItsOwnLoginsAndOnlyForTheConnectTimeout) {
  Watchdog dog(std::chrono::seconds(60));
  InstalledTestClock clock;
  DaemonConfig silentCfg = aliceAndBobDaemon();
  silentCfg.sendDictionary = false;
  VoskDaemon silent(silentCfg), healthy(aliceAndBobDaemon());
  auto* stuck = static_cast<CVoskAgentImpl*>(
      multi(silent.port(), {{"connecttimeout", "5"}})->createAuthorizationAgent("stuck", false));
  RecordingClient held;
  login(stuck, "alice", held);
  ASSERT_TRUE(silent.waitSessions(1));

  AuthorizationAgent* agent = multi(healthy.port())->createAuthorizationAgent("fine", false);
  RecordingClient client;
  login(agent, "alice", client);
  ASSERT_TRUE(waitEvents(client, 1, 5000)) << "held back by the other system's daemon";
  EXPECT_EQ(client.seen[0].state, State::LoggedIn) << client.seen[0].text;
  EXPECT_TRUE(held.seen.empty());

  clock->advanceSec(5);  // equal to the time-out: still held
  settle(700);
  EXPECT_TRUE(held.seen.empty());
  EXPECT_EQ(stuck->daemonConnectionState(), AuthorizationAgent::DaemonConnectionPending);
  clock->advanceSec(1);
  ASSERT_TRUE(waitEvents(held, 1, 5000));
  EXPECT_EQ(held.seen[0].state, State::LoggedOut);
  EXPECT_EQ(held.seen[0].code, State::EntitlementsSystemNotAvailable) << held.seen[0].text;
  EXPECT_EQ(held.seen[0].text, "entitlement daemon at localhost:" + std::to_string(silent.port()) +
                                   " did not answer within 5 seconds");
  // Open: it is made when that connection comes up.
  EXPECT_FALSE(held.seen[0].last);
  EXPECT_EQ(CVoskLibThread::startFailures(stuck), 1u);
  std::string why = stuck->lastDaemonStartError().c_str();
  EXPECT_NE(why.find("no dictionary within 5 seconds"), std::string::npos) << why;
  EXPECT_EQ(stuck->daemonConnectionState(), AuthorizationAgent::DaemonConnectionDown);
  EXPECT_EQ(silent.count(54), 0u);
}
