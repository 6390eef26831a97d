// The limits a thread sets on its own binds: how long the daemon's answer
// is waited for once it took the connection, whether that wait ran out,
// and a check that gives a waiting bind up at once. Against the loopback
// daemon stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ipc/Wipc10Daemon.h"
#include "ipc/wipc10/wipc10Internal.h"
#include "support/FreePort.h"
#include "support/NotADaemon.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"

using namespace wipc10test;
using qmx::test::Watchdog;

namespace {

std::string zeroAdmin(int port) { return "127.0.0.1:" + std::to_string(port); }

constexpr int kZ = WIPC10_BIND_ZERO_ADMIN | WIPC10_BIND_RENEGOTIATE | WIPC10_BIND_WAIT_TIME;

struct Outcome {
  int rc = 0;
  int code = 0;
  int unanswered = -1;
};

// One bind on a thread of its own with `limits` installed there: the
// renegotiation on (1) or off (0), the process's wait time 10 seconds.
class LimitedBind {
 public:
  LimitedBind(int port, int renegotiate, c_bind_limits limits) : limits_(limits) {
    thread_ = std::thread([this, port, renegotiate] {
      c_set_bind_limits(&limits_);
      int fd = -1, maxMsg = 0, numMsgs = 0;
      const std::string name = zeroAdmin(port);
      out_.rc = c_bindEx(name.c_str(), &fd, &maxMsg, &numMsgs, nullptr, kZ, renegotiate, 10);
      out_.code = cs_errno;
      out_.unanswered = limits_.unanswered;
      c_set_bind_limits(nullptr);
      if (out_.rc == 0) c_ioctl(fd, WIPC10_IOCTL_CLOSE);
      done_ = true;
    });
  }
  ~LimitedBind() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  Outcome result() {
    thread_.join();
    return out_;
  }

 private:
  c_bind_limits limits_;
  Outcome out_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A daemon that takes the connection and never answers (the standard
// handshake, or the renegotiation's call-back without a reply) is waited
// for the thread's own answer wait, read through the process clock, not
// the process's 10 seconds; the bind then says it went unanswered.
TEST(Wipc10BindLimits, TheAnswerWaitBoundsASilentDaemonAndIsReportedUnanswered) {
  Watchdog dog(std::chrono::seconds(30), "answer wait");
  for (int renegotiate : {0, 1}) {
    SCOPED_TRACE(renegotiate ? "renegotiation" : "standard handshake");
    qmx::test::ScopedTestClock clock;
    DaemonConfig cfg;
    cfg.silent = true;
    Daemon d(cfg);
    c_bind_limits limits{};
    limits.answer_wait = 2;
    LimitedBind bind(d.port(), renegotiate, limits);
    ASSERT_TRUE(qmx::test::waitUntil(
        [&] { return (renegotiate ? d.renegotiated.load() : d.standard.load()) == 1; }));
    // The bind reads the clock as it begins its wait, just after the
    // daemon has what it needs to answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    clock->advanceMs(1900);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(bind.done()) << "gave up before its answer wait";
    // Past its 2 seconds (also when its wait began late), far from 10.
    ASSERT_TRUE(clock->advanceUntil([&] { return bind.done(); }, 100, 3000))
        << "still waiting after its answer wait";
    Outcome o = bind.result();
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.code, WIPC10_CONNECT_TIMEOUT) << get_ipc_err();
    EXPECT_EQ(o.unanswered, 1);
  }
}

// The thread's check gives a bind up at once, whichever wait it is in; a
// bind that fails for any other reason, or succeeds, is not reported
// unanswered.
TEST(Wipc10BindLimits, TheCancelCheckEndsAWaitingBindAndOtherOutcomesAreNotUnanswered) {
  Watchdog dog(std::chrono::seconds(30), "cancel check");
  static std::atomic<bool> giveUp{false};
  static std::atomic<int> asked{0};
  auto check = []() -> int {
    ++asked;
    return giveUp.load() ? 1 : 0;
  };
  for (int renegotiate : {0, 1}) {
    SCOPED_TRACE(renegotiate ? "renegotiation" : "standard handshake");
    giveUp = false;
    asked = 0;
    DaemonConfig cfg;
    cfg.silent = true;
    Daemon d(cfg);
    c_bind_limits limits{};
    limits.cancel = check;
    LimitedBind bind(d.port(), renegotiate, limits);
    ASSERT_TRUE(qmx::test::waitUntil([&] { return asked.load() >= 3; }));
    EXPECT_FALSE(bind.done());
    const auto from = std::chrono::steady_clock::now();
    giveUp = true;
    ASSERT_TRUE(qmx::test::waitUntil([&] { return bind.done(); }));
    // A check not heeded leaves the bind to its 10 s wait: half of it.
    EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::milliseconds(5000));
    Outcome o = bind.result();
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.code, WIPC10_INTERRUPTED) << get_ipc_err();
    EXPECT_EQ(o.unanswered, 0);
  }

  giveUp = false;
  struct Row {
    int line;
    const char* what;
    bool listening;
    int rc;
    int code;
  };
  const Row rows[] = {
      {__LINE__, "nothing listens", false, -1, WIPC10_SERVICE_UNAVAILABLE},
      {__LINE__, "the daemon answers", true, 0, WIPC10_NO_ERROR},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.what) + " line " + std::to_string(r.line));
    std::unique_ptr<Daemon> d(r.listening ? new Daemon() : nullptr);
    c_bind_limits limits{};
    limits.answer_wait = 2;
    limits.cancel = check;
    limits.unanswered = 1;  // a bind clears what the last one left
    LimitedBind bind(d ? d->port() : qmx::test::freePort(), 0, limits);
    Outcome o = bind.result();
    EXPECT_EQ(o.rc, r.rc);
    EXPECT_EQ(o.code, r.code) << get_ipc_err();
    EXPECT_EQ(o.unanswered, 0);
  }

  // A check given up before the bind begins stops it before it connects.
  giveUp = true;
  DaemonConfig cfg;
  Daemon d(cfg);
  c_bind_limits limits{};
  limits.cancel = check;
  Outcome o = LimitedBind(d.port(), 0, limits).result();
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.code, WIPC10_INTERRUPTED);
  EXPECT_EQ(d.standard.load(), 0);
}

// What a renegotiating bind ("#port:service") tells its caller of each kind
// of address: a name that gives nothing to connect to is told apart from a
// port where nothing listens (both code 1), and a peer that is no daemon
// (it drops the opening unread, or answers on the first connection, where
// a daemon writes nothing) fails the bind at once, not at the end of the
// answer wait.
TEST(Wipc10BindLimits, NoAddressAndPeersThatAreNoDaemonAreToldApart) {
  Watchdog dog(std::chrono::seconds(60), "addresses");
  Daemon daemon;
  qmx::test::NotADaemon closes(qmx::test::NotADaemon::ClosesAtOnce);
  qmx::test::NotADaemon garbage(qmx::test::NotADaemon::AnswersGarbage);
  auto at = [](int port) { return "#" + std::to_string(port) + ":svc"; };
  struct Row {
    int line;
    std::string name;
    int rc;
    int code;
    int noAddress;
  };
  const Row rows[] = {
      {__LINE__, at(daemon.port()), 0, WIPC10_NO_ERROR, 0},
      {__LINE__, at(qmx::test::freePort()), -1, WIPC10_SERVICE_UNAVAILABLE, 0},
      {__LINE__, at(0), -1, WIPC10_SERVICE_UNAVAILABLE, 1},
      {__LINE__, "#:svc", -1, WIPC10_SERVICE_UNAVAILABLE, 1},
      {__LINE__, "no-such-host.invalid:svc", -1, WIPC10_SERVICE_UNAVAILABLE, 1},
      {__LINE__, at(closes.port()), -1, WIPC10_SYSTEM, 0},
      {__LINE__, at(garbage.port()), -1, WIPC10_SYSTEM, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name + " line " + std::to_string(r.line));
    c_bind_limits limits{};
    limits.answer_wait = 30;  // a bind that waited for a call back would end in code 2
    limits.unanswered = limits.no_address = 1;  // a bind clears what the last one left
    c_set_bind_limits(&limits);
    int fd = -1, maxMsg = 0, numMsgs = 0;
    EXPECT_EQ(c_bind(r.name.c_str(), &fd, &maxMsg, &numMsgs, nullptr), r.rc) << get_ipc_err();
    EXPECT_EQ(cs_errno, r.code) << get_ipc_err();
    EXPECT_EQ(limits.no_address, r.noAddress);
    EXPECT_EQ(limits.unanswered, 0);
    c_set_bind_limits(nullptr);
    if (fd >= 0) c_ioctl(fd, WIPC10_IOCTL_CLOSE);
  }
}

// The limits bound the thread's binds only: a receive on a connection the
// thread holds waits out its own time-out whatever the check says.
TEST(Wipc10BindLimits, AReceiveIsNotGivenUpByTheBindCheck) {
  Watchdog dog(std::chrono::seconds(20), "receive");
  Daemon d;
  int fd = -1, maxMsg = 0, numMsgs = 0;
  const std::string name = zeroAdmin(d.port());
  ASSERT_EQ(c_bindEx(name.c_str(), &fd, &maxMsg, &numMsgs, nullptr, kZ, 0, 10), 0);
  c_bind_limits limits{};
  limits.cancel = [] { return 1; };
  c_set_bind_limits(&limits);
  char buf[64];
  int len = 0;
  timeval tv{0, 200000};
  const auto from = std::chrono::steady_clock::now();
  EXPECT_EQ(c_recv(&fd, buf, sizeof buf, &len, &tv), -1);
  EXPECT_EQ(cs_errno, WIPC10_NO_MESSAGE);
  EXPECT_GE(std::chrono::steady_clock::now() - from, std::chrono::milliseconds(150));
  c_set_bind_limits(nullptr);
  c_ioctl(fd, WIPC10_IOCTL_CLOSE);
}

}  // namespace
