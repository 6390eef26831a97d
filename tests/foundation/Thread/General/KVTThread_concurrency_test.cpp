// Utility threads: registration while running, lookups, joins, stops,
// self-ending, notifications, and threads that free themselves.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "foundation/Thread/General/KVTThread.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::waitUntil;
using qmx::test::Watchdog;
using namespace std::chrono_literals;

// Runs `body` as its thread body.
class FnThread : public KVTThread {
 public:
  FnThread(KVTThreadMgr& mgr, const char* name, std::function<void(FnThread&)> body)
      : KVTThread(mgr, name), body_(std::move(body)) {}
  FnThread(const char* name, std::function<void(FnThread&)> body)
      : KVTThread(name), body_(std::move(body)) {}
  void run() override { body_(*this); }

 private:
  std::function<void(FnThread&)> body_;
};

// A body that waits (in a cancellation point) until released or cancelled.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> unwound{false};
  void wait() {
    struct OnUnwind {
      Gate* g;
      ~OnUnwind() { g->unwound = true; }
    } mark{this};
    entered = true;
    // pthread_testcancel rather than a sleep: the sanitizers' interceptors
    // of blocking calls do not expect a thread to be cancelled inside them.
    while (!open.load()) {
      pthread_testcancel();
      KVTThread::yield();
    }
  }
};

// Opens `gate` a little later from another thread, so that a joinAll called
// right after sees the gated threads still registered.
std::thread openLater(Gate& gate) {
  return std::thread([&gate] {
    std::this_thread::sleep_for(100ms);
    gate.open = true;
  });
}

// Waits until the platform thread behind `id` has really ended, so the
// object may be destroyed.
void joinId(unsigned id) {
  ASSERT_NE(0u, id);
  KVTThread::dfltThreadMgr.joinMultiple(1, &id, 0);
}

// ---- self-freeing threads

std::atomic<int> g_gcDestroyed{0};

class GcThread : public KVTGCThread {
 public:
  GcThread(KVTThreadMgr& mgr, Gate& gate) : KVTGCThread(mgr, "gc"), gate_(gate) {}
  ~GcThread() override { ++g_gcDestroyed; }
  void run() override {
    struct TouchOnUnwind {
      GcThread* self;
      // Writes into the object while the cancelled thread unwinds: freed
      // memory here would be reported by AddressSanitizer.
      ~TouchOnUnwind() { self->touched_ = 1; }
    } touch{this};
    gate_.wait();
  }

 private:
  Gate& gate_;
  int touched_ = 0;
};

TEST(KVTThreadTest, RegistersWithTheDefaultManagerOnlyWhileRunning) {
  Watchdog dog(10s);
  Gate gate;
  FnThread t("kvt-default-reg", [&](FnThread&) { gate.wait(); });
  EXPECT_EQ(nullptr, KVTThread::dfltThreadMgr.threadByName("kvt-default-reg"));
  ASSERT_EQ(0, t.start());
  ASSERT_TRUE(waitUntil([&] { return gate.entered.load(); }));
  EXPECT_EQ(&t, KVTThread::dfltThreadMgr.threadByName("kvt-default-reg"));
  EXPECT_EQ(&t, KVTThread::dfltThreadMgr.threadById(t.getThreadId()));
  EXPECT_EQ(1u, t.isAlive());
  unsigned id = t.getThreadId();
  gate.open = true;
  ASSERT_TRUE(waitUntil([&] { return t.getThreadId() == 0; }));
  joinId(id);
  EXPECT_EQ(nullptr, KVTThread::dfltThreadMgr.threadByName("kvt-default-reg"));
  EXPECT_EQ(0u, t.isAlive());
  EXPECT_EQ(0, t.getExitState());
  EXPECT_EQ(ESRCH, t.join());
}

TEST(KVTThreadTest, NameLookupIsExactAndEarliestRegistrationWins) {
  Watchdog dog(10s);
  KVTThreadMgr mgr("names");
  Gate gate;
  FnThread a(mgr, "Feed", [&](FnThread&) { gate.wait(); });
  FnThread b(mgr, "Feed", [&](FnThread&) { gate.wait(); });
  ASSERT_EQ(0, a.start());
  ASSERT_EQ(0, b.start());
  EXPECT_EQ(&a, mgr.threadByName("Feed"));
  EXPECT_EQ(nullptr, mgr.threadByName("feed"));
  EXPECT_EQ(2, mgr.activeThreadCount());
  EXPECT_NE(a.getThreadId(), b.getThreadId());
  std::thread opener = openLater(gate);
  EXPECT_EQ(1u, mgr.joinAll());
  opener.join();
}

TEST(KVTThreadTest, JoinAllAnswers) {
  Watchdog dog(10s);
  KVTThreadMgr mgr("joins");
  EXPECT_EQ(1u, mgr.joinAll()) << "empty registry";

  std::atomic<int> finished{0};
  Gate running;
  FnThread a(mgr, "a", [&](FnThread&) {
    running.wait();
    ++finished;
  });
  FnThread b(mgr, "b", [&](FnThread&) {
    running.wait();
    KVTThread::sleep(0, 20);
    ++finished;
  });
  ASSERT_EQ(0, a.start());
  ASSERT_EQ(0, b.start());
  std::thread opener = openLater(running);
  EXPECT_EQ(1u, mgr.joinAll());
  EXPECT_EQ(2, finished.load()) << "joinAll returned before both ended";
  opener.join();

  // A detached thread cannot be waited for. Nobody could tell when its
  // object is free to go, so it is one that frees itself.
  Gate gate;
  int before = g_gcDestroyed;
  auto* d = new GcThread(mgr, gate);
  d->setAttributes(0, 0, 1);
  ASSERT_EQ(0, d->start());
  EXPECT_EQ(0u, mgr.joinAll());
  gate.open = true;
  EXPECT_TRUE(waitUntil([&] { return g_gcDestroyed == before + 1; }));
}

class Notified : public FnThread {
 public:
  using FnThread::FnThread;
  unsigned answer = 1;
  std::atomic<int> code{0};
  unsigned notify(int c) override {
    code = c;
    return answer;
  }
};

TEST(KVTThreadTest, NotifyAllNeedsEveryLiveThreadToAgree) {
  Watchdog dog(10s);
  KVTThreadMgr mgr("notify");
  EXPECT_EQ(1u, mgr.notifyAll(5)) << "no thread alive";
  Gate gate;
  Notified yes(mgr, "yes", [&](FnThread&) { gate.wait(); });
  ASSERT_EQ(0, yes.start());
  EXPECT_EQ(1u, mgr.notifyAll(7));
  EXPECT_EQ(7, yes.code.load());
  FnThread plain(mgr, "plain", [&](FnThread&) { gate.wait(); });
  ASSERT_EQ(0, plain.start());
  EXPECT_EQ(0u, mgr.notifyAll(8)) << "the default notify answers 0";
  EXPECT_EQ(0u, mgr.suspendAll());
  EXPECT_EQ(0u, mgr.resumeAll());
  EXPECT_EQ(0u, plain.suspend());
  EXPECT_EQ(0u, plain.resume());
  std::thread opener = openLater(gate);
  EXPECT_EQ(1u, mgr.joinAll());
  opener.join();
}

TEST(KVTThreadTest, StopCancelsLeavesTheRegistryAtOnceAndTheThreadEnds) {
  Watchdog dog(10s);
  KVTThreadMgr mgr("stop");
  Gate gate;
  FnThread t(mgr, "victim", [&](FnThread&) { gate.wait(); });
  ASSERT_EQ(0, t.start());
  ASSERT_TRUE(waitUntil([&] { return gate.entered.load(); }));
  unsigned id = t.getThreadId();
  EXPECT_EQ(1u, t.stop());
  EXPECT_EQ(2, t.getExitState());
  EXPECT_EQ(nullptr, mgr.threadByName("victim"));
  EXPECT_EQ(0u, t.isAlive());
  EXPECT_TRUE(waitUntil([&] { return gate.unwound.load(); })) << "thread was not cancelled";
  joinId(id);
}

TEST(KVTThreadTest, ExitEndsTheCallingThread) {
  Watchdog dog(10s);
  KVTThreadMgr mgr("exit");
  std::atomic<bool> after{false}, idTaken{false};
  // The thread ends itself only once the test has its id: exit() clears it.
  FnThread t(mgr, "quitter", [&](FnThread& self) {
    while (!idTaken.load()) KVTThread::yield();
    self.exit();
    after = true;  // never reached
  });
  ASSERT_EQ(0, t.start());
  unsigned id = t.getThreadId();
  idTaken = true;
  // The ending thread marks itself ended before it leaves the manager's
  // registry, so wait for both.
  ASSERT_TRUE(waitUntil([&] {
    return t.getExitState() == 1 && t.isAlive() == 0 && mgr.threadByName("quitter") == nullptr;
  }));
  joinId(id);
  EXPECT_FALSE(after.load());
}

TEST(KVTThreadTest, FailedStartLeavesNoRegistrationAndExitStateMinusOne) {
  KVTThreadMgr mgr("fail");
  FnThread t(mgr, "never", [](FnThread&) {});
  // A stack far beyond what the address space allows cannot be created.
  t.setStackSize(0xFFFFFFF0u);
  t.setAttributes(0, 0, 0);
  int rc = t.start();
  if (rc == 0) {
    t.join();
    GTEST_SKIP() << "the platform created a 4 GB stack";
  }
  EXPECT_EQ(-1, t.getExitState());
  EXPECT_EQ(rc, t.getLastError());
  EXPECT_EQ(nullptr, mgr.threadByName("never"));
  EXPECT_EQ(0u, t.getThreadId());
}

TEST(KVTThreadTest, PriorityAttributesAndSleep) {
  KVTThreadMgr mgr("prio");
  FnThread t(mgr, "p", [](FnThread&) {});
  EXPECT_EQ(1u, t.setPriority(0));
  EXPECT_EQ(0, t.getPriority());
  // The default policy has a single priority: anything else is refused and
  // the attribute keeps the last accepted value.
  EXPECT_EQ(0u, t.setPriority(5));
  EXPECT_EQ(0, t.getPriority());
  EXPECT_EQ(0, KVTThread::getCurrentPriority());

  auto t0 = std::chrono::steady_clock::now();
  KVTThread::sleep(0, 250);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_GE(ms, 245);
  EXPECT_LT(ms, 2500);  // taken as seconds, the 250 would sleep minutes
  EXPECT_NE(0u, KVTThread::currentThreadId());
  EXPECT_EQ(KVTThread::currentThreadId(), KVTThread::currentThreadId());
}

TEST(KVTThreadTest, StopAllAndManagerDestructionStopLiveThreads) {
  Watchdog dog(10s);
  Gate g1, g2, g3;
  KVTThreadMgr mgr("all");
  FnThread a(mgr, "a", [&](FnThread&) { g1.wait(); });
  FnThread b(mgr, "b", [&](FnThread&) { g2.wait(); });
  ASSERT_EQ(0, a.start());
  ASSERT_EQ(0, b.start());
  ASSERT_TRUE(waitUntil([&] { return g1.entered && g2.entered; }));
  unsigned ids[] = {a.getThreadId(), b.getThreadId()};
  EXPECT_EQ(1u, mgr.stopAll());
  EXPECT_EQ(0, mgr.activeThreadCount());
  EXPECT_TRUE(waitUntil([&] { return g1.unwound && g2.unwound; }));
  EXPECT_EQ(1u, mgr.stopAll()) << "none left alive";
  EXPECT_EQ(1u, mgr.joinMultiple(2, ids, 0));

  {
    auto* scoped = new KVTThreadMgr("scoped");
    FnThread c(*scoped, "c", [&](FnThread&) { g3.wait(); });
    ASSERT_EQ(0, c.start());
    ASSERT_TRUE(waitUntil([&] { return g3.entered.load(); }));
    unsigned id = c.getThreadId();
    delete scoped;
    EXPECT_TRUE(waitUntil([&] { return g3.unwound.load(); }));
    joinId(id);
    EXPECT_EQ(2, c.getExitState());
  }
}

TEST(KVTGCThreadTest, FreesItselfWhenItsBodyEnds) {
  Watchdog dog(10s);
  KVTThreadMgr mgr("gc-end");
  Gate gate;
  int before = g_gcDestroyed;
  auto* t = new GcThread(mgr, gate);
  ASSERT_EQ(0, t->start());
  gate.open = true;
  EXPECT_TRUE(waitUntil([&] { return g_gcDestroyed == before + 1; }));
  EXPECT_EQ(nullptr, mgr.threadByName("gc"));
}

TEST(KVTGCThreadTest, StoppedThreadStaysAliveUntilItReallyEnds) {
  Watchdog dog(10s);
  KVTThreadMgr mgr("gc-stop");
  Gate gate;
  int before = g_gcDestroyed;
  auto* t = new GcThread(mgr, gate);
  ASSERT_EQ(0, t->start());
  ASSERT_TRUE(waitUntil([&] { return gate.entered.load(); }));
  EXPECT_EQ(1u, t->stop());  // releases the self reference in this thread
  EXPECT_TRUE(waitUntil([&] { return g_gcDestroyed == before + 1; }));
  EXPECT_TRUE(gate.unwound.load());
}

TEST(KVTMTGCObjTest, LastReleaseDisposes) {
  struct Counted : KVTMTGCObj {
    bool* gone;
    explicit Counted(bool* g) : gone(g) {}
    ~Counted() override { *gone = true; }
  };
  bool gone = false;
  auto* obj = new Counted(&gone);
  {
    KVTMTGCRef first(obj);
    KVTMTGCRef second(obj);
    EXPECT_EQ(2, obj->referenceCount());
  }
  EXPECT_TRUE(gone);
}

}  // namespace
