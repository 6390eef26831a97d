// The main loop on its own thread, driven from others: pipe wake-ups, timers
// armed from outside, disable() from outside, and concurrent activations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MainLoop/General/KVTEventNotifierInit.h"
#include "foundation/MainLoop/Select/KVTSelectNotifier.h"
#include "foundation/Plat/KvtTime.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qmx::test::waitUntil;
using qmx::test::Watchdog;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK));
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close(r);
    close(w);
  }
};

// Keeps the loop from running out of things to wait for.
struct IdleClient : KVTIOClient {};

class MaxWait {
 public:
  MaxWait(int sec, int usec)
      : sec_(KVTSelectNotifier::maxWaitIntervalSec.load()),
        usec_(KVTSelectNotifier::maxWaitIntervalMicroSec.load()) {
    KVTSelectNotifier::maxWaitIntervalSec = sec;
    KVTSelectNotifier::maxWaitIntervalMicroSec = usec;
  }
  ~MaxWait() {
    KVTSelectNotifier::maxWaitIntervalSec = sec_;
    KVTSelectNotifier::maxWaitIntervalMicroSec = usec_;
  }

 private:
  int sec_, usec_;
};

class ByteReader : public KVTIOClient {
 public:
  explicit ByteReader(int fd) : fd_(fd) {}
  void processIORead(int fd) override {
    EXPECT_EQ(fd_, fd);
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      bytes.insert(bytes.end(), buf, buf + n);
      count += static_cast<int>(n);
    }
  }
  std::vector<char> bytes;  // loop thread only
  std::atomic<int> count{0};

 private:
  int fd_;
};

TEST(SelectLoopConcurrencyTest, BytesWrittenOnAnotherThreadReachTheReadClient) {
  Watchdog dog(20s, "pipe to read client");
  MaxWait wait(0, 200000);
  KVTSelectNotifier loop;
  Pipe p;
  ByteReader reader(p.r);
  loop.addReadClient(reader, p.r);
  std::thread loopThread([&] { loop.enable(); });

  constexpr int kBytes = 5000;
  std::thread writer([&] {
    for (int i = 0; i < kBytes;) {
      char chunk[37];
      int n = 0;
      for (; n < static_cast<int>(sizeof chunk) && i < kBytes; ++n, ++i) chunk[n] = char(i % 251);
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = write(p.w, chunk + off, n - off);
        if (w > 0)
          off += w;
        else
          std::this_thread::yield();  // pipe full: the loop drains it
      }
    }
  });
  writer.join();
  EXPECT_TRUE(waitUntil([&] { return reader.count.load() == kBytes; }));
  loop.disable();
  loopThread.join();
  ASSERT_EQ(static_cast<size_t>(kBytes), reader.bytes.size());
  for (int i = 0; i < kBytes; ++i) ASSERT_EQ(char(i % 251), reader.bytes[i]) << i;
  loop.dropReadClient(p.r);
}

TEST(SelectLoopConcurrencyTest, DisableFromAnotherThreadStopsWithinTheMaximumWait) {
  // The disable is seen when the loop's wait ends. The bound of each row
  // lies halfway between that wait and what a loop that missed the disable
  // would take: a second whole wait, or for the short wait, the second it
  // would last were its microseconds rounded up to a second.
  struct Row {
    int line;
    int sec, usec;
    int boundMs;
  };
  const Row rows[] = {{__LINE__, 2, 0, 3000}, {__LINE__, 0, 150000, 600}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Watchdog dog(20s, "disable from outside");
    MaxWait wait(r.sec, r.usec);
    KVTSelectNotifier loop;
    Pipe p;
    ByteReader started(p.r);
    loop.addReadClient(started, p.r);
    std::atomic<bool> done{false};
    std::thread loopThread([&] {
      loop.enable();
      done = true;
    });
    ASSERT_EQ(1, write(p.w, "s", 1));
    ASSERT_TRUE(waitUntil([&] { return started.count.load() == 1; }));  // inside the loop
    const auto t0 = Clock::now();
    loop.disable();
    ASSERT_TRUE(waitUntil([&] { return done.load(); }, 5s));
    const auto took = Clock::now() - t0;
    loopThread.join();
    EXPECT_LE(took, std::chrono::milliseconds(r.boundMs));
    loop.dropReadClient(p.r);
  }
}

// Due times come from the test clock; the loop thread only waits for real.
TEST(SelectLoopConcurrencyTest, TimersArmedFromOutsideFireInExpiryOrder) {
  Watchdog dog(20s, "timer order");
  qmx::test::ScopedTestClock clock;
  MaxWait wait(0, 20000);
  KVTSelectNotifier loop;
  Pipe p;
  IdleClient idle;
  loop.addReadClient(idle, p.r);

  std::mutex m;
  std::vector<std::string> fired;
  std::thread::id loopId;
  struct Named : KVTTimerCmd {
    Named(KVTEventNotifier* n, int ms, std::string nm, std::mutex& mu,
          std::vector<std::string>& out, std::thread::id& id)
        : KVTTimerCmd(n), name(std::move(nm)), m(mu), fired(out), loopId(id) {
      setIntervalMs(ms);
    }
    void processTimerEvent() override {
      std::lock_guard<std::mutex> g(m);
      EXPECT_EQ(loopId, std::this_thread::get_id());
      fired.push_back(name);
    }
    std::string name;
    std::mutex& m;
    std::vector<std::string>& fired;
    std::thread::id& loopId;
  };
  Named a(&loop, 300, "a", m, fired, loopId), b(&loop, 100, "b", m, fired, loopId),
      c(&loop, 200, "c", m, fired, loopId), d(&loop, 100, "d", m, fired, loopId),
      e(&loop, 200, "e", m, fired, loopId);

  std::thread loopThread([&] { loop.enable(); });
  {
    std::lock_guard<std::mutex> g(m);
    loopId = loopThread.get_id();
  }
  for (Named* x : {&a, &b, &c, &d, &e}) x->activate();  // same test time: ties
  // Let test time pass in 10 ms steps, as real time would, until all fired.
  // (A loop that finds a timer overdue still waits one resolution, so a
  // clock that stopped short of that would never let it fire.)
  ASSERT_TRUE(waitUntil([&] {
    {
      std::lock_guard<std::mutex> g(m);
      if (fired.size() == 5) return true;
    }
    clock->advanceMs(10);
    return false;
  }));
  loop.disable();
  loopThread.join();
  EXPECT_EQ((std::vector<std::string>{"b", "d", "c", "e", "a"}), fired);
  loop.dropReadClient(p.r);
}

TEST(SelectLoopConcurrencyTest, ClientAddedWhileTheLoopWaitsIsServedNextPass) {
  Watchdog dog(20s, "late registration");
  MaxWait wait(0, 100000);
  KVTSelectNotifier loop;
  Pipe idlePipe, p;
  IdleClient idle;
  loop.addReadClient(idle, idlePipe.r);
  std::thread loopThread([&] { loop.enable(); });
  ByteReader late(p.r);
  ASSERT_EQ(1, write(p.w, "x", 1));
  loop.addReadClient(late, p.r);
  EXPECT_TRUE(waitUntil([&] { return late.count.load() == 1; }, 5s));
  loop.disable();
  loopThread.join();
  loop.dropReadClient(p.r);
  loop.dropReadClient(idlePipe.r);
}

TEST(SelectLoopConcurrencyTest, ProcessWideNotifierRunsOnAThread) {
  Watchdog dog(20s, "process-wide loop");
  MaxWait wait(0, 100000);
  KVTEventNotifierInit init;
  KVTEventNotifier* n = KVTEventNotifierInit::notifier;
  ASSERT_NE(nullptr, n);
  Pipe p;
  ByteReader reader(p.r);
  n->addReadClient(reader, p.r);
  std::thread loopThread([] { KVTSelectNotifier::run(); });
  ASSERT_EQ(2, write(p.w, "ab", 2));
  EXPECT_TRUE(waitUntil([&] { return reader.count.load() == 2; }));
  n->disable();
  loopThread.join();
  n->dropReadClient(p.r);
}

// activate() on several threads at once: each command's expiry is its
// interval after a clock reading its own thread took, never another's.
TEST(TimerCmdConcurrencyTest, ActivationsOnManyThreadsKeepTheirOwnReadings) {
  Watchdog dog(60s, "concurrent activations");
  KVTSelectNotifier loop;
  struct Noop : KVTTimerCmd {
    using KVTTimerCmd::KVTTimerCmd;
    void processTimerEvent() override {}
  };
  constexpr int kThreads = 4, kRounds = 3000;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Noop cmd(&loop);
      cmd.setIntervalMs(60000 + 7 * t);
      for (int i = 0; i < kRounds; ++i) {
        KVTTimeInterval before, after, offered;
        before.setToSystemTime();
        cmd.activate();
        after.setToSystemTime();
        offered.setToDifference(cmd.getExpirationTime(), KVTTimeInterval(60, 7 * t));
        KVTTimeInterval mine = KVTTimerCmd::systemTime;
        if (offered < before || after < offered || mine < before || after < mine) ++bad;
        cmd.deactivate();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, bad.load());
}

// Whether a command is armed is its own state: the thread that arms it may
// ask while other threads arm and cancel their commands on the same notifier
// (which relinks the commands beside it in the notifier's list).
TEST(TimerCmdConcurrencyTest, AskingWhetherACommandIsArmedIsSafeWhileOthersArmTheirs) {
  Watchdog dog(60s, "armed while others arm");
  KVTSelectNotifier loop;
  struct Noop : KVTTimerCmd {
    using KVTTimerCmd::KVTTimerCmd;
    void processTimerEvent() override {}
  };
  Noop mine(&loop);
  mine.setIntervalMs(60000);
  mine.activate();
  std::atomic<bool> stop{false};
  std::vector<std::thread> others;
  for (int t = 0; t < 2; ++t) {
    others.emplace_back([&, t] {
      // Due just before and just after `mine`: each lands beside it.
      Noop cmd(&loop);
      cmd.setIntervalMs(60000 + (t == 0 ? -1 : 1));
      while (!stop.load()) {
        cmd.activate();
        cmd.deactivate();
      }
    });
  }
  int armed = 0;
  for (int i = 0; i < 20000; ++i) armed += mine.isActive() ? 1 : 0;
  stop = true;
  for (auto& th : others) th.join();
  EXPECT_EQ(armed, 20000);
  mine.deactivate();
  EXPECT_FALSE(mine.isActive());
}

}  // namespace
