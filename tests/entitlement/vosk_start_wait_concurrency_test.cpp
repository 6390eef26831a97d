// A daemon that takes the library's connection and does not answer: the
// start waits for it the connect time-out (read through the toolkit clock),
// the logins held meanwhile are refused with a cause that says so, and a
// release never waits for such a daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "entitlement/Authorization/Impl/CVoskSystem.h"
#include "entitlement/VoskAgentFixture.h"
#include "entitlement/VoskTestDaemon.h"
#include "support/FreePort.h"
#include "support/SilentListener.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"

using namespace vosktest;
using qmx::test::SilentListener;
using qmx::test::Watchdog;
using qmx::vosk::CVoskAgentImpl;
using qmx::vosk::CVoskLibThread;
using State = AuthorizationAgentEventStatus;

namespace {

// A test clock installed for the scope. The clock is never destroyed: the
// entitlement library's thread may still read it after it is uninstalled.
class InstalledTestClock {
 public:
  InstalledTestClock() : clock_(new qmx::test::TestClock) {
    static auto* kept = new std::vector<qmx::test::TestClock*>;
    kept->push_back(clock_);
    qmx::support::Clock::install(clock_);
  }
  ~InstalledTestClock() { qmx::support::Clock::install(nullptr); }
  InstalledTestClock(const InstalledTestClock&) = delete;
  InstalledTestClock& operator=(const InstalledTestClock&) = delete;
  qmx::test::TestClock* operator->() { return clock_; }
  qmx::test::TestClock& get() { return *clock_; }

 private:
  qmx::test::TestClock* clock_;
};

// Holds the opening of the first connection it takes until go(), then
// hands it to the daemon at `daemonPort` and closes: with the port
// renegotiation, the daemon then calls the client back itself. A daemon
// that answers late.
class HeldOpening {
 public:
  explicit HeldOpening(int daemonPort) : daemonPort_(daemonPort) {
    fd_ = qmx::test::listenLoopback(0, 4, &port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~HeldOpening() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // The whole opening has arrived and is held.
  bool holding() const { return holding_.load(); }
  void go() { go_ = true; }

 private:
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void run() {
    if (!readable(fd_)) return;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    unsigned char opening[16];
    size_t got = 0;
    while (got < sizeof opening && readable(c)) {
      ssize_t n = read(c, opening + got, sizeof opening - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    holding_ = got == sizeof opening;
    while (!stop_ && !go_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int d = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(daemonPort_));
    if (holding_ && !stop_ && connect(d, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      (void)!write(d, opening, sizeof opening);
    // The daemon reads the opening before it sees the end of the stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(d);
    close(c);
  }

  int daemonPort_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, go_{false}, holding_{false};
  std::thread thread_;
};

class VoskStartWait : public VoskAgentTest {
 protected:
  // The classic system (through VOSKMUXNAME) or a multi-connection one,
  // with the daemon at `port` and the connect time-out `timeout` (0: the
  // default).
  AuthorizationSystem* system(bool multiConnect, int port, int timeout) {
    std::vector<std::pair<std::string, std::string>> opts;
    if (timeout > 0) opts.emplace_back("connecttimeout", std::to_string(timeout));
    if (multiConnect) return multi(port, opts);
    muxName_ = "#" + std::to_string(port) + ":vosk_lib";
    muxEnv_.reset();  // restores the variable before it is set anew
    muxEnv_.reset(new qmx::test::EnvGuard("VOSKMUXNAME", muxName_.c_str()));
    qmx::common::QMX_Vector<AuthorizationSystem::_AA> list;
    for (auto& kv : opts) {
      AuthorizationSystem::_AA a;
      a.name = QMX_String(kv.first.c_str());
      a.value = QMX_String(kv.second.c_str());
      list.push_back(a);
    }
    AuthorizationSystem* s = AuthorizationSystem::acquire("VOSK", &list);
    systems_.push_back(s);
    return s;
  }
  // How the refusal names the daemon at `port`.
  static std::string daemonName(bool multiConnect, int port) {
    return multiConnect ? "localhost:" + std::to_string(port)
                        : "#" + std::to_string(port) + ":vosk_lib";
  }
  // A wait of `timeout` seconds that began at the clock's present reading:
  // when the clock has moved by exactly that much nothing happens; a second
  // later the client's next event says the daemon named `name` did not
  // answer, and its login stays open.
  void expectGivenUp(qmx::test::TestClock& clock, RecordingClient& client, int timeout,
                     const std::string& name) {
    const size_t n = client.seen.size();
    clock.advanceSec(timeout);
    settle(500);
    EXPECT_EQ(client.seen.size(), n);
    clock.advanceSec(1);
    if (!waitEvents(client, n + 1, 5000)) {
      ADD_FAILURE() << "not given up after the connect time-out";
      return;
    }
    const Seen& e = client.seen[n];
    EXPECT_EQ(e.state, State::LoggedOut);
    EXPECT_EQ(e.code, State::EntitlementsSystemNotAvailable);
    EXPECT_EQ(e.text, "entitlement daemon at " + name + " did not answer within " +
                          std::to_string(timeout) + " seconds");
    EXPECT_FALSE(e.last);
  }
  // The next start after a wait given up: not `timeout` seconds later, a
  // second after that.
  void expectNextStart(qmx::test::TestClock& clock, VoskDaemon& d, int timeout) {
    const int n = d.sessions();
    clock.advanceSec(timeout);
    settle(500);
    EXPECT_EQ(d.sessions(), n);
    clock.advanceSec(1);
    EXPECT_TRUE(d.waitSessions(n + 1));
  }
  // A release that waited for the silent daemon would wait the longest a
  // release waits for its connection to close (5 s; the connect time-out
  // runs on the test clock): half of that.
  static constexpr long kPromptMs = 2500;
  // Milliseconds the release of `s` took.
  long timedRelease(AuthorizationSystem* s) {
    const auto from = std::chrono::steady_clock::now();
    release(s);
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - from)
                    .count());
  }
};

// The daemon takes the connection and never answers: the login is held for
// exactly the connect time-out (not the IPC layer's own 10 seconds), then
// refused as the daemon's silence, and the next start comes the interval
// after that wait ended.
TEST_F(VoskStartWait, ASilentDaemonIsWaitedForTheConnectTimeoutAndNamedInTheRefusal) {
  Watchdog dog(std::chrono::seconds(60));
  for (bool multiConnect : {false, true}) {
    SCOPED_TRACE(multiConnect ? "multi-connection system" : "classic system");
    InstalledTestClock clock;
    SilentListener silent;
    AuthorizationSystem* sys = system(multiConnect, silent.port(), 5);
    auto* agent = static_cast<CVoskAgentImpl*>(sys->createAuthorizationAgent("silent", false));
    RecordingClient client;
    login(agent, "alice", client);
    ASSERT_TRUE(qmx::test::waitUntil([&] { return silent.accepted() == 1; }));
    // The start reads the clock as it begins its wait, just after the
    // daemon took the connection and the opening.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    clock->advanceMs(4900);
    settle(300);
    EXPECT_TRUE(client.seen.empty()) << client.seen[0].text;
    // Past the time-out (also when its wait began late).
    ASSERT_TRUE(clock->advanceUntil([&] { return waitEvents(client, 1, 20); }, 100, 3000))
        << "still waiting after the connect time-out";
    EXPECT_EQ(client.seen[0].state, State::LoggedOut);
    EXPECT_EQ(client.seen[0].code, State::EntitlementsSystemNotAvailable);
    EXPECT_EQ(client.seen[0].text, "entitlement daemon at " +
                                       daemonName(multiConnect, silent.port()) +
                                       " did not answer within 5 seconds");
    EXPECT_FALSE(client.seen[0].last);  // made when a connection comes up
    EXPECT_EQ(CVoskLibThread::startFailures(agent), 1u);
    std::string why = agent->lastDaemonStartError().c_str();
    EXPECT_NE(why.find("did not answer within 5 seconds"), std::string::npos) << why;

    clock->advanceSec(5);  // the interval after the wait: not yet
    settle(500);
    EXPECT_EQ(silent.accepted(), 1);
    clock->advanceSec(1);
    EXPECT_TRUE(qmx::test::waitUntil([&] { return silent.accepted() == 2; }));
    EXPECT_LT(timedRelease(sys), kPromptMs);
  }
}

// A daemon that answers late, but within the connect time-out, is waited
// for: the login goes through.
TEST_F(VoskStartWait, ADaemonThatAnswersWithinTheConnectTimeoutLogsIn) {
  Watchdog dog(std::chrono::seconds(60));
  InstalledTestClock clock;
  VoskDaemon d(aliceDaemon());
  HeldOpening late(d.port());
  AuthorizationSystem* sys = system(false, late.port(), 5);
  AuthorizationAgent* agent = sys->createAuthorizationAgent("late", false);
  RecordingClient client;
  login(agent, "alice", client);
  ASSERT_TRUE(qmx::test::waitUntil([&] { return late.holding(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  clock->advanceMs(4800);
  settle(300);
  EXPECT_TRUE(client.seen.empty()) << client.seen[0].text;
  late.go();
  ASSERT_TRUE(waitEvents(client, 1));
  EXPECT_EQ(client.seen[0].state, State::LoggedIn) << client.seen[0].text;
  EXPECT_EQ(CVoskLibThread::startFailures(static_cast<CVoskAgentImpl*>(agent)), 0u);
}

// The release of a system whose start waits for a silent daemon returns at
// once with the connection gone, as does the next such cycle in the same
// process; a system acquired after it connects as usual.
TEST_F(VoskStartWait, AReleaseDoesNotWaitForASilentDaemon) {
  Watchdog dog(std::chrono::seconds(60));
  for (bool multiConnect : {false, true}) {
    SCOPED_TRACE(multiConnect ? "multi-connection system" : "classic system");
    for (int cycle = 1; cycle <= 2; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      SilentListener silent;
      AuthorizationSystem* sys = system(multiConnect, silent.port(), 0);
      AuthorizationAgent* agent = sys->createAuthorizationAgent("silent", false);
      RecordingClient client;
      login(agent, "alice", client);
      ASSERT_TRUE(qmx::test::waitUntil([&] { return silent.accepted() == 1; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_LT(timedRelease(sys), kPromptMs);
      EXPECT_EQ(CVoskLibThread::connectionCount(), 0u);
    }
    VoskDaemon d(aliceDaemon());
    AuthorizationAgent* agent =
        system(multiConnect, d.port(), 0)->createAuthorizationAgent("x", false);
    RecordingClient client;
    login(agent, "alice", client);
    ASSERT_TRUE(waitEvents(client, 1));
    EXPECT_EQ(client.seen[0].state, State::LoggedIn) << client.seen[0].text;
    for (AuthorizationSystem* s : std::vector<AuthorizationSystem*>(systems_))
      EXPECT_LT(timedRelease(s), kPromptMs);
  }
}

// While one system's start waits for a silent daemon, the checks and
// look-ups of a system logged in elsewhere answer at once.
TEST_F(VoskStartWait, ChecksOfAConnectedSystemGoOnWhileAnotherWaitsForASilentDaemon) {
  Watchdog dog(std::chrono::seconds(60));
  VoskDaemon d(aliceDaemon());
  AuthorizationAgent* agent = system(true, d.port(), 0)->createAuthorizationAgent("up", false);
  RecordingClient client;
  qmx::common::Handle* h = login(agent, "alice", client);
  ASSERT_TRUE(waitEvents(client, 1));
  ASSERT_EQ(client.seen[0].state, State::LoggedIn) << client.seen[0].text;

  SilentListener silent;
  AuthorizationAgent* waiting =
      system(true, silent.port(), 0)->createAuthorizationAgent("waiting", false);
  RecordingClient held;
  login(waiting, "alice", held);
  ASSERT_TRUE(qmx::test::waitUntil([&] { return silent.accepted() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto from = std::chrono::steady_clock::now();
  AuthorizationCheckStatus st;
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationAllowed);
  EXPECT_EQ(check(agent, h, "SVC", "BITEM", &st), AuthorizationAgent::AuthorizationDenied);
  int id = 0;
  EXPECT_EQ(agent->lookupServiceID("SVC", id), AuthorizationAgent::LookupSuccess);
  EXPECT_EQ(id, 7);
  EXPECT_LT(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
          .count(),
      300);
  EXPECT_TRUE(held.seen.empty());
}

// Another system's release does not wait for the silent daemon either; the
// start it interrupted is not counted as failed and begins again at once.
TEST_F(VoskStartWait, AnotherSystemsReleaseInterruptsTheStartWhichBeginsAgain) {
  Watchdog dog(std::chrono::seconds(60));
  SilentListener silent;
  auto* waiting = static_cast<CVoskAgentImpl*>(
      system(true, silent.port(), 0)->createAuthorizationAgent("waiting", false));
  RecordingClient held;
  login(waiting, "alice", held);
  ASSERT_TRUE(qmx::test::waitUntil([&] { return silent.accepted() == 1; }));
  AuthorizationSystem* other = system(true, qmx::test::freePort(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(timedRelease(other), kPromptMs);
  EXPECT_TRUE(qmx::test::waitUntil([&] { return silent.accepted() == 2; }))
      << "the interrupted start did not begin again";
  EXPECT_EQ(CVoskLibThread::startFailures(waiting), 0u);
  settle(200);
  EXPECT_TRUE(held.seen.empty()) << held.seen[0].text;
}

// The daemon sends its dictionary and never answers the login: the login is
// held for the connect time-out from when it went to the daemon, then
// refused as the daemon's silence and kept for the next connection, which
// comes the interval after that wait ended; a daemon that answers then logs
// it in. A relogin the daemon asks for and leaves unanswered ends the same
// way.
TEST_F(VoskStartWait, ALoginTheDaemonDoesNotAnswerIsWaitedForTheConnectTimeout) {
  Watchdog dog(std::chrono::seconds(60));
  for (bool multiConnect : {false, true}) {
    SCOPED_TRACE(multiConnect ? "multi-connection system" : "classic system");
    InstalledTestClock clock;
    DaemonConfig cfg = aliceDaemon();
    cfg.answerLogins = false;
    VoskDaemon d(cfg);
    AuthorizationSystem* sys = system(multiConnect, d.port(), 5);
    auto* agent = static_cast<CVoskAgentImpl*>(sys->createAuthorizationAgent("mute", false));
    RecordingClient client;
    qmx::common::Handle* h = login(agent, "alice", client);
    ASSERT_TRUE(d.waitFor(54));
    expectGivenUp(clock.get(), client, 5, daemonName(multiConnect, d.port()));
    ASSERT_EQ(client.seen.size(), 1u);
    EXPECT_EQ(CVoskLibThread::startFailures(agent), 1u);
    std::string why = agent->lastDaemonStartError().c_str();
    EXPECT_NE(why.find("did not answer a login within 5 seconds"), std::string::npos) << why;
    AuthorizationCheckStatus st;
    EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationDenied);

    d.setConfig([](DaemonConfig& c) { c.answerLogins = true; });
    expectNextStart(clock.get(), d, 5);
    ASSERT_TRUE(waitEvents(client, 2, 5000));
    EXPECT_EQ(client.seen[1].state, State::LoggedIn) << client.seen[1].text;
    EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationAllowed)
        << st.getStatusText().c_str();

    d.setConfig([](DaemonConfig& c) { c.answerLogins = false; });
    Bytes who;
    element(who, 5, std::string("alice"));
    d.send(1, frame(62, who));
    ASSERT_TRUE(d.waitFor(59));
    expectGivenUp(clock.get(), client, 5, daemonName(multiConnect, d.port()));
    EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationDenied);
    release(sys);
  }
}

// The daemon returns (its link was lost) with the user's products changed
// and does not answer the login made again: the last profile holds while
// the daemon is away and, after it returns, only for the connect time-out;
// then the login is refused as the daemon's silence and made again on the
// next connection, which brings the new profile.
TEST_F(VoskStartWait, ALoginMadeAgainThatTheDaemonDoesNotAnswerEndsTheOldProfile) {
  Watchdog dog(std::chrono::seconds(60));
  InstalledTestClock clock;
  VoskDaemon d(aliceDaemon());
  AuthorizationSystem* sys = system(false, d.port(), 5);
  AuthorizationAgent* agent = sys->createAuthorizationAgent("returning", false);
  RecordingClient client;
  qmx::common::Handle* h = login(agent, "alice", client);
  ASSERT_TRUE(waitEvents(client, 1));
  ASSERT_EQ(client.seen[0].state, State::LoggedIn) << client.seen[0].text;
  AuthorizationCheckStatus st;
  ASSERT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationAllowed);

  d.setConfig([](DaemonConfig& c) {
    c.answerLogins = false;
    c.users["alice"] = user({});  // element 1 no longer held
  });
  d.drop(0);
  ASSERT_TRUE(qmx::test::waitUntil(
      [&] { return agent->daemonConnectionState() == AuthorizationAgent::DaemonConnectionDown; }));
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationAllowed)
      << "the last profile, while the daemon is away";
  clock->advanceSec(6);
  ASSERT_TRUE(d.waitSessions(2));
  ASSERT_TRUE(d.waitFor(54, 2));
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationAllowed)
      << "the profile in force until the daemon answers, or the time-out passes";
  expectGivenUp(clock.get(), client, 5, daemonName(false, d.port()));
  ASSERT_EQ(client.seen.size(), 2u);
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationDenied);

  d.setConfig([](DaemonConfig& c) { c.answerLogins = true; });
  expectNextStart(clock.get(), d, 5);
  ASSERT_TRUE(waitEvents(client, 3, 5000));
  EXPECT_EQ(client.seen[2].state, State::LoggedIn) << client.seen[2].text;
  EXPECT_EQ(check(agent, h, "SVC", "AITEM", &st), AuthorizationAgent::AuthorizationDenied)
      << "the new profile holds no element 1";
}

}  // namespace
