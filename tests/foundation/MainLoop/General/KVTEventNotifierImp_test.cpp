// Timer bookkeeping and registries of the event notifier, driven by hand
// through a loop stand-in that records every hook call, on the test clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MainLoop/General/KVTEventNotifierImp.h"
#include "foundation/MainLoop/General/KVTEventNotifierInit.h"
#include "foundation/MainLoop/Select/KVTSelectNotifier.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// A loop that never waits: tests call the loop side themselves.
class HandLoop : public KVTEventNotifierImp {
 public:
  explicit HandLoop(Log& log) : KVTEventNotifierImp(10), log_(log) {}
  using KVTEventNotifierImp::expireOnNotify;

  // The loop side runs with the notifier lock held, as a real loop calls it:
  // the notifier releases that lock around every callback.
  void expireEvents() {
    Held held(*this);
    KVTEventNotifierImp::expireEvents();
  }
  void notifyReadPending(int fd) {
    Held held(*this);
    KVTEventNotifierImp::notifyReadPending(fd);
  }
  void notifyWritePending(int fd) {
    Held held(*this);
    KVTEventNotifierImp::notifyWritePending(fd);
  }
  void notifyExceptPending(int fd) {
    Held held(*this);
    KVTEventNotifierImp::notifyExceptPending(fd);
  }

  void enable() override {}
  void disable() override {}

 protected:
  void enableTimer(int32_t s, int ms) override {
    log_.push_back("wake " + std::to_string(s * 1000 + ms));
  }
  void disableTimer() override { log_.push_back("unwake"); }
  void enableReadNotification(int fd) override { log_.push_back("+r" + std::to_string(fd)); }
  void disableReadNotification(int fd) override { log_.push_back("-r" + std::to_string(fd)); }
  void enableWriteNotification(int fd) override { log_.push_back("+w" + std::to_string(fd)); }
  void disableWriteNotification(int fd) override { log_.push_back("-w" + std::to_string(fd)); }
  void enableExceptNotification(int fd) override { log_.push_back("+x" + std::to_string(fd)); }
  void disableExceptNotification(int fd) override { log_.push_back("-x" + std::to_string(fd)); }

 private:
  struct Held {
    explicit Held(HandLoop& l) : loop(l) { loop.lockNotifier(); }
    ~Held() { loop.unlockNotifier(); }
    HandLoop& loop;
  };

  Log& log_;
};

class Cmd : public KVTTimerCmd {
 public:
  Cmd(KVTEventNotifier* n, Log& log, std::string name, int32_t intervalMs)
      : KVTTimerCmd(n), log_(log), name_(std::move(name)) {
    setIntervalMs(intervalMs);
  }
  std::function<void(Cmd&)> onFire;
  int runs = 0;

  void processTimerEvent() override {
    ++runs;
    log_.push_back(name_);
    if (onFire) onFire(*this);
  }

 private:
  Log& log_;
  std::string name_;
};

class Client : public KVTIOClient {
 public:
  Client(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
  std::function<void()> onRead;
  void processIORead(int fd) override {
    log_.push_back(name_ + " read " + std::to_string(fd));
    if (onRead) onRead();
  }
  void processIOWrite(int fd) override { log_.push_back(name_ + " write " + std::to_string(fd)); }
  void processIOException(int fd) override {
    log_.push_back(name_ + " except " + std::to_string(fd));
  }

 private:
  Log& log_;
  std::string name_;
};

class NotifierTest : public ::testing::Test {
 protected:
  qmx::test::ScopedTestClock clock;
  Log log;
  HandLoop loop{log};

  std::unique_ptr<Cmd> cmd(const std::string& name, int32_t ms) {
    return std::make_unique<Cmd>(&loop, log, name, ms);
  }
  Log take() {
    Log out;
    out.swap(log);
    return out;
  }
};

TEST_F(NotifierTest, CommandsRunInExpiryOrderTiesInActivationOrder) {
  auto a = cmd("a", 30), b = cmd("b", 20), c = cmd("c", 20), d = cmd("d", 40), e = cmd("e", 20);
  for (Cmd* x : {a.get(), b.get(), c.get(), d.get(), e.get()}) x->activate();
  take();
  clock->advanceMs(40);
  loop.expireEvents();
  EXPECT_EQ((Log{"b", "c", "e", "a", "d"}), take());
  EXPECT_FALSE(a->isActive());
}

TEST_F(NotifierTest, ShortCommandIsDueWithinToleranceAndWakesInOneResolution) {
  auto shortCmd = cmd("short", 5);
  shortCmd->activate();
  const KVTTimeInterval& exp = shortCmd->getExpirationTime();
  KVTTimeInterval now;
  now.setToSystemTime();
  KVTTimeInterval want;
  want.setToSum(now, KVTTimeInterval(0, 9));  // now + tolerance, not now + 5
  EXPECT_EQ(want, exp);
  EXPECT_EQ((Log{"wake 10"}), take());  // a head already due is asked for one period ahead

  // Nothing has passed, yet the command runs: it lies within the tolerance.
  loop.expireEvents();
  EXPECT_EQ((Log{"short"}), take());

  clock->advanceMs(3);
  auto longCmd = cmd("long", 50);
  longCmd->activate();
  EXPECT_EQ((Log{"wake 50"}), take());
  clock->advanceMs(20);
  loop.expireEvents();  // early wake: nothing due, asks for the remaining 30
  EXPECT_EQ((Log{"wake 30"}), take());
}

TEST_F(NotifierTest, DueBoundaryIsNineMillisecondsAhead) {
  struct Row {
    int line;
    int aheadMs;
    bool runs;
  };
  const Row rows[] = {{__LINE__, 9, true}, {__LINE__, 10, false}, {__LINE__, 0, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    auto c = cmd("c", 1000 + r.aheadMs);
    c->activate();
    clock->advanceMs(1000);
    take();
    loop.expireEvents();
    EXPECT_EQ(r.runs ? 1 : 0, c->runs);
    c->deactivate();
    take();
  }
}

TEST_F(NotifierTest, EarlierCommandReplacesTheRequestLaterOneDoesNot) {
  auto mid = cmd("mid", 500), early = cmd("early", 200), late = cmd("late", 900);
  mid->activate();
  EXPECT_EQ((Log{"wake 500"}), take());
  late->activate();
  EXPECT_EQ(Log{}, take());
  early->activate();
  EXPECT_EQ((Log{"unwake", "wake 200"}), take());
}

TEST_F(NotifierTest, CancellingTheFirstKeepsTheRequestUntilItsPass) {
  auto first = cmd("first", 100), second = cmd("second", 300);
  first->activate();
  second->activate();
  take();
  first->deactivate();
  EXPECT_EQ(Log{}, take());  // no new request
  EXPECT_FALSE(first->isActive());
  first->deactivate();  // deactivating an inactive command does nothing
  clock->advanceMs(100);
  loop.expireEvents();  // the old wake-up: nothing due, requests the next
  EXPECT_EQ((Log{"wake 200"}), take());
}

TEST_F(NotifierTest, ReArmingInTheCallbackCountsFromThatMoment) {
  auto periodic = cmd("tick", 1000);
  periodic->onFire = [&](Cmd& self) {
    clock->advanceMs(250);  // the callback's own processing time
    if (self.runs < 2) self.activate();
  };
  periodic->activate();
  KVTTimeInterval start = periodic->getExpirationTime();
  clock->advanceMs(1000);
  loop.expireEvents();
  // Due 1 s after the callback's activate(), i.e. 1.25 s after the last expiry.
  KVTTimeInterval want;
  want.setToSum(start, KVTTimeInterval(1, 250));
  EXPECT_EQ(want, periodic->getExpirationTime());
  EXPECT_TRUE(periodic->isActive());
  // 980 ms after the callback (1.23 s after the previous expiry) it is not due
  // yet; 20 ms later it is.
  clock->advanceMs(980);
  loop.expireEvents();
  EXPECT_EQ(1, periodic->runs);
  clock->advanceMs(20);
  loop.expireEvents();
  EXPECT_EQ(2, periodic->runs);
}

TEST_F(NotifierTest, ActivatingAnActiveCommandMovesIt) {
  auto c = cmd("c", 100), other = cmd("other", 150);
  c->activate();
  other->activate();
  clock->advanceMs(100);
  c->activate();  // re-armed from now: due in 100 ms more, after `other`
  clock->advanceMs(60);
  loop.expireEvents();
  EXPECT_EQ(0, c->runs);
  EXPECT_EQ(1, other->runs);
  clock->advanceMs(40);
  loop.expireEvents();
  EXPECT_EQ(1, c->runs);  // once, not twice
}

TEST_F(NotifierTest, ZeroIntervalInsideCallbackRunsBeforeTheNotificationEnds) {
  Client client(log, "client");
  auto zero = cmd("zero", 0);
  client.onRead = [&] { zero->activate(); };
  loop.addReadClient(client, 5);
  take();
  loop.notifyReadPending(5);
  EXPECT_EQ((Log{"client read 5", "zero"}), take());

  // Outside any callback it is scheduled like a short command.
  zero->activate();
  EXPECT_EQ((Log{"wake 10"}), take());
  EXPECT_TRUE(zero->isActive());
  loop.expireEvents();
  EXPECT_EQ((Log{"zero"}), take());
}

TEST_F(NotifierTest, NotificationWithoutClientStopsWatchingAndCallsNothing) {
  loop.notifyReadPending(8);
  loop.notifyWritePending(8);
  loop.notifyExceptPending(8);
  EXPECT_EQ((Log{"-r8", "-w8", "-x8"}), take());
}

TEST_F(NotifierTest, ExpireOnNotifyRunsDueTimersBeforeTheClient) {
  Client client(log, "client");
  loop.addReadClient(client, 4);
  auto due = cmd("due", 20);
  due->activate();
  take();
  clock->advanceMs(20);
  loop.notifyReadPending(4);
  EXPECT_EQ((Log{"due", "client read 4"}), take());
  loop.expireOnNotify = 0;
  due->activate();
  clock->advanceMs(20);
  take();
  loop.notifyReadPending(4);
  EXPECT_EQ((Log{"client read 4"}), take());  // the loop's own pass runs it
  EXPECT_TRUE(due->isActive());
  loop.expireEvents();
  EXPECT_EQ((Log{"due"}), take());
}

// Dropping one of two registrations of a descriptor must leave the
// descriptor watched for the other.
TEST_F(NotifierTest, DropKeepsDescriptorWatchedForAnotherClient) {
  Client a(log, "a"), b(log, "b");
  loop.addReadClient(a, 6);
  loop.addReadClient(b, 6);
  loop.addWriteClient(a, 6);
  EXPECT_EQ((Log{"+r6", "+r6", "+w6"}), take());
  loop.dropReadClient(6);
  EXPECT_EQ(Log{}, take());
  EXPECT_EQ(&b, loop.registeredReadClient(6));
  loop.notifyReadPending(6);
  EXPECT_EQ((Log{"b read 6"}), take());
  loop.dropReadClient(6);
  EXPECT_EQ((Log{"-r6"}), take());
  loop.dropWriteClient(6);
  loop.dropExceptionClient(6);  // never registered: still stops watching
  EXPECT_EQ((Log{"-w6", "-x6"}), take());
}

// A command re-armed in its own callback at or below the resolution is due
// again at once; it must run once per pass, not keep the pass going.
TEST_F(NotifierTest, SelfReArmAtOrBelowResolutionDoesNotHoldThePass) {
  qmx::test::Watchdog dog(10s, "self re-arming timer");
  for (int interval : {0, 1, 10}) {
    SCOPED_TRACE(interval);
    auto c = cmd("c", interval);
    c->onFire = [](Cmd& self) { self.activate(); };
    c->activate();
    take();
    loop.expireEvents();
    EXPECT_EQ(1, c->runs);
    EXPECT_TRUE(c->isActive());
    EXPECT_EQ((Log{"c", "wake 10"}), take());
    clock->advanceMs(10);
    loop.expireEvents();
    EXPECT_EQ(2, c->runs);
    c->onFire = nullptr;
    clock->advanceMs(10);
    loop.expireEvents();
    EXPECT_EQ(3, c->runs);
    EXPECT_FALSE(c->isActive());
    take();
  }
}

TEST_F(NotifierTest, CommandsReArmingEachOtherRunOncePerPass) {
  qmx::test::Watchdog dog(10s, "ping-pong timers");
  auto ping = cmd("ping", 0), pong = cmd("pong", 0), third = cmd("third", 5);
  ping->onFire = [&](Cmd&) { pong->activate(); };
  pong->onFire = [&](Cmd&) {
    ping->activate();
    third->activate();
  };
  Client client(log, "client");
  client.onRead = [&] { ping->activate(); };
  loop.addReadClient(client, 3);
  take();
  loop.notifyReadPending(3);
  // A chain of different commands still runs in the same flush; the one that
  // already ran waits for the next pass.
  EXPECT_EQ((Log{"client read 3", "ping", "pong", "wake 10"}), take());
  clock->advanceMs(10);
  loop.expireEvents();
  // `third` was armed before `ping` was put back, with the same expiry.
  EXPECT_EQ((Log{"third", "ping", "pong", "wake 10"}), take());
  ping->onFire = nullptr;
  clock->advanceMs(10);
  loop.expireEvents();
  EXPECT_EQ((Log{"third", "ping"}), take());
}

TEST_F(NotifierTest, DestroyedNotifierLeavesCommandsInactive) {
  auto n = std::make_unique<HandLoop>(log);
  Cmd armed(n.get(), log, "armed", 100);
  armed.activate();
  EXPECT_TRUE(armed.isActive());
  n.reset();
  EXPECT_FALSE(armed.isActive());
  EXPECT_EQ(nullptr, armed.getEventNotifier());
  armed.activate();  // no notifier left: nothing happens (no use after free)
  EXPECT_FALSE(armed.isActive());
}

TEST(NotifierDeathTest, ZeroResolutionAbortsWithBadTimerValues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    dup2(2, 1);  // the message goes to standard output
    KVTEventNotifierImp::defaultResolution = 0;
    Log log;
    HandLoop loop(log);
    Cmd c(&loop, log, "c", 0);
    c.activate();
  };
  EXPECT_DEATH(body(), "KVTEventNotifierImp: BAD TIMER VALUES!");
}

TEST(KVTEventNotifierInitTest, FirstCreatesLastDeletesAndInstanceIsCleared) {
  ASSERT_EQ(0, KVTEventNotifierInit::count);
  auto first = std::make_unique<KVTEventNotifierInit>();
  KVTEventNotifier* n = KVTEventNotifierInit::notifier;
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(n, static_cast<KVTEventNotifier*>(KVTSelectNotifier::instance.load()));
  {
    KVTEventNotifierInit second;
    EXPECT_EQ(n, KVTEventNotifierInit::notifier);
    EXPECT_EQ(2, KVTEventNotifierInit::count);

    // A command built without a notifier takes the process-wide one.
    Log log;
    Cmd c(nullptr, log, "c", 10);
    EXPECT_EQ(n, c.getEventNotifier());
  }
  EXPECT_EQ(n, KVTEventNotifierInit::notifier);
  first.reset();
  EXPECT_EQ(nullptr, KVTEventNotifierInit::notifier);
  EXPECT_EQ(0, KVTEventNotifierInit::count);
  // The deleted notifier is not left behind as the instance: run() has
  // nothing to run and returns.
  EXPECT_EQ(nullptr, KVTSelectNotifier::instance.load());
  qmx::test::Watchdog dog(5s, "run after delete");
  KVTSelectNotifier::run();
}

}  // namespace
