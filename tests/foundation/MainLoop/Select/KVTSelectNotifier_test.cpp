// The main loop over real pipes on one thread. Waits are scripted: each wait
// polls without blocking and, when nothing is ready, moves the test clock by
// the whole wait, so deadlines and maximum waits are exact and instant.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/MainLoop/Select/KVTSelectNotifier.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

class ScriptedLoop : public KVTSelectNotifier {
 public:
  ScriptedLoop(qmx::test::TestClock& clock, Log& log) : clock_(clock), log_(log) {}
  using KVTSelectNotifier::enableTimer;

  std::vector<int64_t> waits;
  int failNext = 0;  // this many waits fail as if interrupted by a signal

 protected:
  int waitForDescriptors(pollfd* fds, nfds_t n, int64_t us) override {
    waits.push_back(us);
    log_.push_back("wait");
    if (waits.size() > 10000) {  // a spinning loop: stop it, the test fails on the count
      disable();
      return -1;
    }
    if (failNext > 0) {
      --failNext;
      errno = EINTR;
      return -1;
    }
    int r = poll(fds, n, 0);
    if (r == 0) clock_.advanceNs(us * 1000);
    return r;
  }

 private:
  qmx::test::TestClock& clock_;
  Log& log_;
};

class Client : public KVTIOClient {
 public:
  Client(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
  std::function<void(int)> onRead, onWrite, onExcept;

  void processIORead(int fd) override { call("read", onRead, fd); }
  void processIOWrite(int fd) override { call("write", onWrite, fd); }
  void processIOException(int fd) override { call("except", onExcept, fd); }

 private:
  void call(const char* what, std::function<void(int)>& f, int fd) {
    log_.push_back(name_ + " " + what);
    if (f) f(fd);
  }
  Log& log_;
  std::string name_;
};

class Cmd : public KVTTimerCmd {
 public:
  Cmd(KVTEventNotifier* n, int32_t ms, std::function<void()> f)
      : KVTTimerCmd(n), fire(std::move(f)) {
    setIntervalMs(ms);
  }
  void processTimerEvent() override { fire(); }
  std::function<void()> fire;
};

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK));
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  // Moves the read end to the lowest free number at or above `at`.
  void moveReadTo(int at) { r = moveFd(r, at); }
  void moveWriteTo(int at) { w = moveFd(w, at); }
  void put(char c = 'x') { EXPECT_EQ(1, write(w, &c, 1)); }
  int drain() {
    char buf[64];
    ssize_t n = read(r, buf, sizeof buf);
    return n < 0 ? -errno : static_cast<int>(n);
  }

 private:
  static int moveFd(int fd, int at) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, at);
    EXPECT_GE(moved, at);
    close(fd);
    return moved;
  }
};

class SelectLoopTest : public ::testing::Test {
 protected:
  SelectLoopTest()
      : savedSec_(KVTSelectNotifier::maxWaitIntervalSec.load()),
        savedUsec_(KVTSelectNotifier::maxWaitIntervalMicroSec.load()) {}
  ~SelectLoopTest() override {
    KVTSelectNotifier::maxWaitIntervalSec = savedSec_;
    KVTSelectNotifier::maxWaitIntervalMicroSec = savedUsec_;
  }

  void run() {
    qmx::test::Watchdog dog(20s, "select loop");
    loop.enable();
  }

  qmx::test::ScopedTestClock clock;
  Log log;
  ScriptedLoop loop{clock.get(), log};

 private:
  int savedSec_, savedUsec_;
};

TEST_F(SelectLoopTest, NothingToWaitForReturnsAtOnce) {
  run();
  EXPECT_TRUE(loop.waits.empty());
}

TEST_F(SelectLoopTest, LongDeadlineIsWaitedInMaximumWaitSteps) {
  int runs = 0;
  Cmd c(&loop, 3500, [&] { ++runs; });
  c.activate();
  run();  // returns by itself once the command has run: nothing is left
  EXPECT_EQ((std::vector<int64_t>{1000000, 1000000, 1000000, 500000}), loop.waits);
  EXPECT_EQ(1, runs);
}

TEST_F(SelectLoopTest, MaximumWaitIsReadOnEveryPass) {
  Cmd c(&loop, 1000, [] {});
  c.activate();
  KVTSelectNotifier::maxWaitIntervalSec = 0;
  KVTSelectNotifier::maxWaitIntervalMicroSec = 300000;
  run();
  EXPECT_EQ((std::vector<int64_t>{300000, 300000, 300000, 100000}), loop.waits);
}

TEST_F(SelectLoopTest, DeadlineCarriesMicroseconds) {
  KVTSelectNotifier::maxWaitIntervalSec = 10;
  clock->advanceMs(700);  // now: S s 700 ms
  loop.enableTimer(2, 500);
  run();
  EXPECT_EQ((std::vector<int64_t>{2500000}), loop.waits);  // S + 3 s 200 ms
}

TEST_F(SelectLoopTest, TimerThatDisablesEndsTheLoopWithoutAnotherWait) {
  Pipe idle;
  Client keep(log, "keep");
  loop.addReadClient(keep, idle.r);
  Cmd stop(&loop, 100, [&] { loop.disable(); });
  stop.activate();
  run();
  EXPECT_EQ((std::vector<int64_t>{100000}), loop.waits);
  loop.dropReadClient(idle.r);
}

// A slow callback must not push the next timer back: the next wait is
// measured from the end of the pass, so the second timer still fires at its
// own due time (100 ms after arming), not 80 ms late.
TEST_F(SelectLoopTest, SlowTimerCallbackDoesNotDelayTheNextTimer) {
  int64_t armedAt = clock->monotonicNs();
  int64_t secondRanAt = 0;
  Cmd first(&loop, 50, [&] { clock->advanceMs(30); });  // a callback that takes 30 ms
  Cmd second(&loop, 100, [&] { secondRanAt = clock->monotonicNs(); });
  first.activate();
  second.activate();
  run();
  EXPECT_EQ((std::vector<int64_t>{50000, 20000}), loop.waits);
  EXPECT_EQ(100, (secondRanAt - armedAt) / 1000000);
}

TEST_F(SelectLoopTest, ReadersRunBeforeWritersEachInSlotOrder) {
  Pipe high, low, out;
  high.moveReadTo(300);
  out.moveWriteTo(200);
  ASSERT_LT(low.r, high.r);
  ASSERT_LT(out.w, high.r);
  Client writer(log, "writer"), first(log, "first"), second(log, "second");
  loop.addWriteClient(writer, out.w);           // registered first, lower descriptor
  loop.addReadClient(first, high.r);            // read slot 0
  loop.addReadClient(second, low.r);            // read slot 1, lower descriptor
  first.onRead = [&](int) { loop.disable(); };  // the pass still finishes
  high.put();
  low.put();
  run();
  EXPECT_EQ((Log{"wait", "first read", "second read", "writer write"}), log);
  loop.dropReadClient(high.r);
  loop.dropReadClient(low.r);
  loop.dropWriteClient(out.w);
}

TEST_F(SelectLoopTest, ClientDroppedEarlierInThePassIsNotCalled) {
  Pipe a, b;
  Client ca(log, "a"), cb(log, "b");
  loop.addReadClient(ca, a.r);
  loop.addReadClient(cb, b.r);
  ca.onRead = [&](int) {
    loop.dropReadClient(b.r);
    loop.disable();
  };
  a.put();
  b.put();
  run();
  EXPECT_EQ((Log{"wait", "a read"}), log);
  loop.dropReadClient(a.r);
}

TEST_F(SelectLoopTest, DescriptorRegisteredTwiceCallsLowerSlotTwice) {
  Pipe p;
  Client lower(log, "lower"), upper(log, "upper");
  loop.addReadClient(lower, p.r);
  loop.addReadClient(upper, p.r);
  lower.onRead = [&](int) { loop.disable(); };
  p.put();
  run();
  EXPECT_EQ((Log{"wait", "lower read", "lower read"}), log);
  loop.dropReadClient(p.r);
  loop.dropReadClient(p.r);
}

TEST_F(SelectLoopTest, InterruptedWaitDispatchesNothing) {
  Pipe p;
  Client c(log, "c");
  c.onRead = [&](int) { loop.disable(); };
  loop.addReadClient(c, p.r);
  p.put();
  loop.failNext = 1;
  run();
  EXPECT_EQ((Log{"wait", "wait", "c read"}), log);
  loop.dropReadClient(p.r);
}

// Another client on the same descriptor still hears about it after one
// registration is dropped.
TEST_F(SelectLoopTest, DroppingOneRegistrationKeepsTheOtherServed) {
  Pipe p;
  Client first(log, "first"), second(log, "second");
  loop.addReadClient(first, p.r);
  loop.addReadClient(second, p.r);
  loop.dropReadClient(p.r);  // drops `first`, the lower slot
  second.onRead = [&](int) {
    EXPECT_EQ(1, p.drain());
    loop.disable();
  };
  Cmd backstop(&loop, 5000, [&] { loop.disable(); });
  backstop.activate();
  p.put();
  run();
  EXPECT_EQ((Log{"wait", "second read"}), log);
  loop.dropReadClient(p.r);
}

// Descriptors above the 1024 of a select set are watched like any other.
TEST_F(SelectLoopTest, DescriptorsAbove1024Work) {
  rlimit lim{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  if (lim.rlim_cur < 2100) {
    rlimit raised = lim;
    raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2100);
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  if (now.rlim_cur < 2100) GTEST_SKIP() << "descriptor limit " << now.rlim_cur;

  Pipe low, high, out;
  high.moveReadTo(2000);
  out.moveWriteTo(1500);
  Client lowClient(log, "low"), highClient(log, "high"), writer(log, "writer");
  int got = 0;
  highClient.onRead = [&](int fd) {
    EXPECT_EQ(high.r, fd);
    got = high.drain();
  };
  writer.onWrite = [&](int) { loop.disable(); };
  loop.addReadClient(lowClient, low.r);  // watched, never ready
  loop.addReadClient(highClient, high.r);
  loop.addWriteClient(writer, out.w);
  high.put();
  run();
  EXPECT_EQ(1, got);
  EXPECT_EQ((Log{"wait", "high read", "writer write"}), log);
  loop.dropReadClient(low.r);
  loop.dropReadClient(high.r);
  loop.dropWriteClient(out.w);
}

// A descriptor closed while registered is reported once to its client and no
// longer watched; the loop keeps serving the other descriptors without
// spinning.
TEST_F(SelectLoopTest, ClosedRegisteredDescriptorIsReportedOnceAndLoopGoesOn) {
  Pipe closed, live;
  Client gone(log, "gone"), alive(log, "alive");
  int goneResult = 0;
  gone.onRead = [&](int) { goneResult = closed.drain(); };  // does not drop itself
  alive.onRead = [&](int) { EXPECT_EQ(1, live.drain()); };
  loop.addReadClient(gone, closed.r);
  loop.addReadClient(alive, live.r);
  int closedFd = closed.r;
  close(closed.r);
  closed.r = -1;
  live.put();
  Cmd later(&loop, 50, [&] { live.put(); });
  Cmd stop(&loop, 3000, [&] { loop.disable(); });
  later.activate();
  stop.activate();
  run();
  EXPECT_EQ(-EBADF, goneResult);
  EXPECT_EQ(1, std::count(log.begin(), log.end(), "gone read"));
  EXPECT_EQ(2, std::count(log.begin(), log.end(), "alive read"));
  EXPECT_LT(loop.waits.size(), 10u);  // 3 s of test time in 1 s waits, not a spin
  loop.dropReadClient(closedFd);
  loop.dropReadClient(live.r);
}

// Hang-up of a descriptor watched only for exceptional conditions goes to
// that client instead of waking every wait at once.
TEST_F(SelectLoopTest, HangUpReachesAnExceptionOnlyClient) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  Client watcher(log, "watcher");
  watcher.onExcept = [&](int fd) { loop.dropExceptionClient(fd); };
  loop.addExceptionClient(watcher, sv[0]);
  Cmd stop(&loop, 2000, [&] { loop.disable(); });
  stop.activate();
  close(sv[1]);
  run();
  EXPECT_EQ(1, std::count(log.begin(), log.end(), "watcher except"));
  EXPECT_LT(loop.waits.size(), 10u);
  close(sv[0]);
}

TEST_F(SelectLoopTest, EnableMayRunAgainAfterItReturned) {
  Pipe p;
  Client c(log, "c");
  c.onRead = [&](int) {
    p.drain();
    loop.disable();
  };
  loop.addReadClient(c, p.r);
  p.put();
  run();
  p.put();
  run();
  EXPECT_EQ((Log{"wait", "c read", "wait", "c read"}), log);
  loop.dropReadClient(p.r);
}

}  // namespace
