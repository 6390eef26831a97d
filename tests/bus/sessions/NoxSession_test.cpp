// The bus session loop: timers, descriptors, signals, termination, objects,
// the chunked free list and the application identity.
#include "bus/sessions/NoxSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"

namespace qmx {
namespace nox {
namespace {

// ---- NoxFreeList --------------------------------------------------------------------

TEST(NoxFreeList, FiveHundredAndOneItemsTakeTwoChunksAndComeBackLastFirst) {
  NoxFreeList list;
  // An empty list answers null instead of failing; the last line asks again once the list has been
  // filled and drained.
  EXPECT_EQ(list.RemoveItem(), nullptr);
  std::vector<int> values(501);
  for (auto& v : values) ASSERT_TRUE(list.InsertItem(&v));
  // 501 is the smallest count that needs a second chunk: values[0] to values[499] fill the first,
  // and values[500] goes alone into another.
  EXPECT_EQ(list.NumItems(), 501);
  EXPECT_EQ(list.NumChunks(), 2);
  // The head chunk is taken from first; it holds the first 500.
  for (int i = 499; i >= 0; i--) ASSERT_EQ(list.RemoveItem(), &values[i]) << i;
  // Taking the 500th item empties the head chunk, which leaves the list. The last chunk is treated
  // differently: below, it still counts as one when it holds nothing.
  EXPECT_EQ(list.NumChunks(), 1);
  EXPECT_EQ(list.RemoveItem(), &values[500]);
  EXPECT_EQ(list.NumItems(), 0);
  EXPECT_EQ(list.NumChunks(), 1);
  EXPECT_EQ(list.RemoveItem(), nullptr);
}

// ---- NoxApplication -----------------------------------------------------------------

TEST(NoxApplication, PropertySetTwiceKeepsItsPlaceWithTheSecondValue) {
  // Pid 0 and null names leave no properties behind, so the count of 2 below is "a" and "b" alone.
  NoxApplication app(0, nullptr, nullptr);
  app.SetProperty("a", "1");
  app.SetProperty("b", "2");
  app.SetProperty("a", "3");
  ASSERT_EQ(app.GetNumProperties(), 2);
  const char *n, *v;
  ASSERT_TRUE(app.GetProperty(0, &n, &v));
  EXPECT_STREQ(n, "a");
  EXPECT_STREQ(v, "3");
  // Index 2 is one past the end and is refused through the return value, while an unknown name
  // gives null.
  EXPECT_FALSE(app.GetProperty(2, &n, &v));
  EXPECT_EQ(app.GetProperty("c"), nullptr);
}

TEST(NoxApplication, MessageRoundTripReproducesIdentityAndOrder) {
  NoxApplication from(4242, "alice", "hostA");
  from.SetProperty("role", "feed");
  NoxMsg msg;
  from.CopyToMsg(&msg);

  // The receiver starts without an identity, so whatever it reports afterwards came out of the
  // message.
  NoxApplication to(0, nullptr, nullptr);
  to.CopyFromMsg(&msg);
  EXPECT_EQ(to.GetPid(), 4242u);
  EXPECT_STREQ(to.GetUserName(), "alice");
  EXPECT_STREQ(to.GetHostName(), "hostA");
  // Three properties come from the constructor arguments and "role" from SetProperty. The loop
  // checks their order too, with the identity first.
  ASSERT_EQ(to.GetNumProperties(), 4);
  const char* want[] = {"pid", "user", "host", "role"};
  for (int i = 0; i < 4; i++) {
    const char *n, *v;
    ASSERT_TRUE(to.GetProperty(i, &n, &v));
    EXPECT_STREQ(n, want[i]);
    EXPECT_STREQ(v, from.GetProperty(want[i]));
  }
}

TEST(NoxApplication, NonNumericPidAndNonStringHostAreHandledApart) {
  NoxMsg msg;
  // The two bad fields end differently. The text "abc" replaces the "pid" property although it is
  // no number, so the numeric pid stays 17. The host field is no string and is ignored, so "keep"
  // survives.
  msg.Append("pid", "abc");
  uint32_t host = 7;
  msg.Append("host", NOXMSG_UINT, sizeof host, &host);
  NoxApplication app(17, nullptr, "keep");
  app.CopyFromMsg(&msg);
  EXPECT_EQ(app.GetPid(), 17u);
  EXPECT_STREQ(app.GetProperty("pid"), "abc");
  EXPECT_STREQ(app.GetHostName(), "keep");
}

TEST(NoxApplication, CurrentProcessIdentity) {
  NoxApplication app;
  EXPECT_EQ(app.GetPid(), static_cast<unsigned long>(getpid()));
  EXPECT_EQ(std::to_string(getpid()), app.GetProperty("pid"));
}

// ---- the loop -----------------------------------------------------------------------

// A session under a hand-advanced clock; timers only come due when the test
// moves the clock, so a cycle never waits on them.
class SessionTest : public ::testing::Test {
 protected:
  // The clock is a member, built before SetUp runs, so the session reads the test's clock from its
  // first moment.
  void SetUp() override { session = new NoxSession; }
  void TearDown() override {
    // A test whose session has already been deleted must set the pointer to null, or it would be
    // deleted a second time here.
    if (session) delete session;
  }
  // One cycle that must not block: a descriptor is made readable first.
  void cycle() {
    // The byte makes the watched pipe readable, so the wait returns at once. watchKick must have
    // run first: until then kick[1] is -1 and the write fails the assertion.
    char b = 1;
    ASSERT_EQ(write(kick[1], &b, 1), 1);
    session->MainLoopCycle();
    // Takes the byte back out, so the next cycle again starts from an empty pipe and the bytes
    // never pile up.
    char buf[16];
    ssize_t r = read(kick[0], buf, sizeof buf);
    (void)r;
  }
  // The callback does nothing, because only the readiness of the pipe matters: it ends the wait
  // without adding to what a test records.
  void watchKick() {
    ASSERT_EQ(pipe(kick), 0);
    ASSERT_TRUE(session->AddIo(
        &kickId, kick[0], NOX_IO_READ, [](void*, int, _NoxEventId*) {}, nullptr));
  }
  // Runs after TearDown, so a session deleted there no longer watches the pipe when its ends are
  // closed. A test that never called watchKick still has -1 here and closes nothing.
  ~SessionTest() override {
    if (kick[0] >= 0) {
      close(kick[0]);
      close(kick[1]);
    }
  }

  test::ScopedTestClock clock;
  NoxSession* session = nullptr;
  int kick[2] = {-1, -1};
  _NoxEventId* kickId = nullptr;
};

struct Log {
  std::vector<std::string> events;
  NoxSession* session = nullptr;
};

TEST_F(SessionTest, EqualExpiriesFireInOrderOfAddition) {
  watchKick();
  Log log;
  struct T {
    Log* log;
    std::string name;
  } a{&log, "a"}, b{&log, "b"}, c{&log, "c"};
  auto cb = [](void* cl, _NoxEventId*) {
    auto* t = static_cast<T*>(cl);
    t->log->events.push_back(t->name);
  };
  _NoxEventId *ia, *ib, *ic;
  // The timer with the latest expiry is added first, so plain order of addition would give c, a,
  // b. Expected is order by expiry, 10 before 20, with addition deciding only between a and b.
  ASSERT_TRUE(session->AddTimer(&ic, 20, cb, &c));
  ASSERT_TRUE(session->AddTimer(&ia, 10, cb, &a));
  ASSERT_TRUE(session->AddTimer(&ib, 10, cb, &b));
  cycle();
  EXPECT_TRUE(log.events.empty());
  clock->advanceMs(20);
  cycle();
  EXPECT_EQ(log.events, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SessionTest, ZeroMsTimerFromACallbackWaitsForTheNextCycle) {
  watchKick();
  struct S {
    NoxSession* s;
    int outer = 0, inner = 0;
  } st{session};
  _NoxEventId* id;
  ASSERT_TRUE(session->AddTimer(
      &id, 0,
      [](void* cl, _NoxEventId*) {
        auto* st = static_cast<S*>(cl);
        st->outer++;
        _NoxEventId* next;
        st->s->AddTimer(
            &next, 0, [](void* cl, _NoxEventId*) { static_cast<S*>(cl)->inner++; }, cl);
      },
      &st));
  // The clock stands still, so the inner timer is due the moment it is added. The cycle that added
  // it must still leave it for the next one.
  cycle();
  EXPECT_EQ(st.outer, 1);
  EXPECT_EQ(st.inner, 0);
  cycle();
  EXPECT_EQ(st.inner, 1);
}

TEST_F(SessionTest, TimerCallbackRemovingResettingOrMovingItself) {
  watchKick();
  struct S {
    NoxSession* s;
    int mode;  // 0 remove, 1 reset 50 ms, 2 move 50 ms
    int fired = 0;
  };
  for (int mode = 0; mode < 3; mode++) {
    S st{session, mode};
    _NoxEventId* id;
    ASSERT_TRUE(session->AddTimer(
        &id, 10,
        [](void* cl, _NoxEventId* self) {
          auto* st = static_cast<S*>(cl);
          // Only the first firing acts. Without this, modes 1 and 2 would re-arm on every firing
          // and the counts below would not settle.
          if (st->fired++ > 0) return;
          if (st->mode == 0) st->s->RemoveTimer(self);
          if (st->mode == 1) st->s->ResetTimer(self, 50);
          if (st->mode == 2) st->s->MoveTimer(self, 50);
        },
        &st));
    clock->advanceMs(30);  // 20 ms late: a reset counts from now, a move from the expiry
    cycle();
    ASSERT_EQ(st.fired, 1) << mode;
    clock->advanceMs(35);  // now = expiry + 55
    // Counting from the time the timer was added, it expires at 10 and fires at 30. A reset makes
    // it due at 30 + 50 = 80, a move at 10 + 50 = 60. At 65 only the moved timer fires again; at
    // 85 the reset one follows.
    cycle();
    EXPECT_EQ(st.fired, mode == 2 ? 2 : 1) << mode;
    clock->advanceMs(20);
    cycle();
    EXPECT_EQ(st.fired, mode == 0 ? 1 : 2) << mode;
  }
}

TEST_F(SessionTest, ATimerPhaseFiresAtMostTheTimersItBeganWith) {
  watchKick();
  struct S {
    NoxSession* s;
    int fired = 0;
  } st{session};
  // Each firing adds a due timer; the phase must still end.
  NoxTimerCallback cb = [](void* cl, _NoxEventId*) {
    auto* st = static_cast<S*>(cl);
    st->fired++;
    _NoxEventId* n;
    st->s->AddTimer(
        &n, 0, [](void* cl, _NoxEventId*) { static_cast<S*>(cl)->fired++; }, cl);
  };
  _NoxEventId* id;
  ASSERT_TRUE(session->AddTimer(&id, 0, cb, &st));
  ASSERT_TRUE(session->AddTimer(&id, 0, cb, &st));
  clock->advanceMs(1);
  cycle();
  // The added timers expire at 1 ms, behind the two originals at 0 ms, so the two firings allowed
  // both go to the originals. The added ones stay queued.
  EXPECT_EQ(st.fired, 2);
}

// Many timers with few distinct expiries, re-armed, moved and cancelled at
// random, from outside and from callbacks (a callback cancels another timer
// or re-arms itself): the session fires exactly what a plain model of the
// rules fires, in the same order. The model keeps (expiry, order of
// queuing) in a vector and scans it; a cycle fires at most the timers that
// were queued when it began, those due against one reading.
struct TimerModel {
  // One queued timer: its absolute expiry on the model's clock, its place among equal expiries,
  // and the number that stands for it in both logs.
  struct Entry {
    int64_t dueMs;
    uint64_t order;
    int name;
  };
  // Holds at most one entry per name, since queue() removes the old one first. A timer that is
  // firing has no entry unless its action queues it again.
  std::vector<Entry> queued;
  // Only ever grows, so a timer queued again goes behind the others that share its expiry.
  uint64_t nextOrder = 0;
  int64_t nowMs = 0;

  bool live(int name) const {
    for (const Entry& e : queued)
      if (e.name == name) return true;
    return false;
  }
  void remove(int name) {
    for (size_t i = 0; i < queued.size(); i++)
      if (queued[i].name == name) {
        queued.erase(queued.begin() + static_cast<long>(i));
        return;
      }
  }
  // Gives -1 for a timer that is not queued. Real expiries are never negative, because the model's
  // clock starts at 0 and delays are unsigned.
  int64_t due(int name) const {
    for (const Entry& e : queued)
      if (e.name == name) return e.dueMs;
    return -1;
  }
  // Serves adding, re-arming and moving alike: each drops the old entry and takes a fresh order
  // number, even when the expiry stays the same.
  void queue(int name, int64_t dueMs) {
    remove(name);
    queued.push_back(Entry{dueMs, nextOrder++, name});
  }
  // The count is fixed before the first firing and limits how many fire, not which. With A due now
  // and B due much later the count is 2, so if A re-arms itself with 0 ms it fires twice in this
  // cycle, and then the cycle ends.
  template <typename Fire>
  void cycle(Fire fire) {
    size_t count = queued.size();
    for (size_t fired = 0; fired < count; fired++) {
      // An index equal to the size means nothing has been found yet, which is also the result when
      // the queue has run empty.
      size_t best = queued.size();
      for (size_t i = 0; i < queued.size(); i++)
        if (best == queued.size() || queued[i].dueMs < queued[best].dueMs ||
            (queued[i].dueMs == queued[best].dueMs && queued[i].order < queued[best].order))
          best = i;
      if (best == queued.size() || queued[best].dueMs > nowMs) break;
      // The entry is copied and erased before the action runs, because the action may add to or
      // erase from the same vector. It also lets a re-arm from inside the action stay queued.
      Entry e = queued[best];
      queued.erase(queued.begin() + static_cast<long>(best));
      fire(e);
    }
  }
};

TEST_F(SessionTest, RandomReArmsMovesAndCancelsFireAsTheModelSays) {
  watchKick();
  constexpr int kTimers = 300;
  struct Harness {
    NoxSession* s;
    TimerModel model;
    // A null id means the timer is not queued. Callbacks and outside changes both keep this true,
    // since an id must not be used once its timer has fired or been removed.
    std::vector<_NoxEventId*> ids = std::vector<_NoxEventId*>(kTimers, nullptr);
    std::vector<int> sessionLog, modelLog;
    // A fixed seed makes each run repeat the same sequence, so a failing round can be reproduced.
    uint32_t seed = 12345;
    uint32_t next() {
      seed = seed * 1103515245u + 12345u;
      // The low bits of this kind of generator repeat after short periods, and the callers take
      // small remainders, so the lowest eight bits are dropped.
      return seed >> 8;
    }
    // What timer `name` does when it fires, decided from its name alone so
    // the session and the model do the same.
    static int action(int name) { return name % 4; }  // 0 nothing, 1 re-arm, 2 cancel other
    // 7 and 300 share no factor, so two timers never choose the same one to cancel: 2 picks 17 and
    // 6 picks 45.
    static int other(int name) { return (name * 7 + 3) % kTimers; }
    // Gives 0 to 4 ms. Timer 5 re-arms with 0 ms and is due again at once, which puts the limit on
    // firings per cycle to the test.
    static uint32_t rearmMs(int name) { return static_cast<uint32_t>(name % 5); }
  } h{session};

  struct Closure {
    Harness* h;
    int name;
  };
  // Sized once and never grown: the session holds pointers to the elements, and a reallocation
  // would leave them dangling.
  std::vector<Closure> closures(kTimers);
  NoxTimerCallback cb = [](void* cl, _NoxEventId* self) {
    auto* c = static_cast<Closure*>(cl);
    Harness* h = c->h;
    h->sessionLog.push_back(c->name);
    switch (Harness::action(c->name)) {
      case 1:
        ASSERT_TRUE(h->s->ResetTimer(self, Harness::rearmMs(c->name)));
        // Returns before the id is cleared, because the timer is queued again under the same id.
        return;
      case 2: {
        int o = Harness::other(c->name);
        if (o != c->name && h->ids[o]) {
          h->s->RemoveTimer(h->ids[o]);
          h->ids[o] = nullptr;
        }
        break;
      }
      default:
        break;
    }
    h->ids[c->name] = nullptr;  // fired and not re-armed: the id is gone
  };
  // Has to take the same decisions as the callback above, so a change to one needs the same change
  // in the other. Nothing here matches the clearing of the id, because the model has already
  // erased the entry.
  auto modelFire = [&](const TimerModel::Entry& e) {
    h.modelLog.push_back(e.name);
    switch (Harness::action(e.name)) {
      case 1:
        h.model.queue(e.name, h.model.nowMs + Harness::rearmMs(e.name));
        break;
      case 2: {
        int o = Harness::other(e.name);
        if (o != e.name) h.model.remove(o);
        break;
      }
      default:
        break;
    }
  };

  for (int round = 0; round < 60; round++) {
    // A burst of outside changes: add the missing, re-arm, move or cancel.
    for (int k = 0; k < 40; k++) {
      int name = static_cast<int>(h.next() % kTimers);
      uint32_t ms = h.next() % 12;
      // Drawn even when the timer is missing and the value goes unused, so each change takes three
      // numbers whatever the state. A 3 leaves a live timer as it is.
      uint32_t op = h.next() % 4;
      // A name gets the same contents each time, so writing over the closure of a queued timer
      // changes nothing for it.
      closures[name] = Closure{&h, name};
      if (!h.ids[name]) {
        ASSERT_TRUE(session->AddTimer(&h.ids[name], ms, cb, &closures[name]));
        h.model.queue(name, h.model.nowMs + ms);
      } else if (op == 0) {
        ASSERT_TRUE(session->ResetTimer(h.ids[name], ms));
        h.model.queue(name, h.model.nowMs + ms);
      } else if (op == 1) {
        ASSERT_TRUE(session->MoveTimer(h.ids[name], ms));
        // The old expiry is read before queue() removes the entry. A timer due at 8 and moved by 5
        // becomes due at 13, whatever the clock says.
        h.model.queue(name, h.model.due(name) + ms);
      } else if (op == 2) {
        session->RemoveTimer(h.ids[name]);
        h.ids[name] = nullptr;
        h.model.remove(name);
      }
    }
    // Steps of 0 to 3 ms are short against delays of up to 11 ms, so timers stay queued over
    // several rounds. Both clocks must move by the same step before either side runs its cycle.
    int64_t step = h.next() % 4;
    clock->advanceMs(step);
    h.model.nowMs += step;
    cycle();
    h.model.cycle(modelFire);
    // The logs grow over the whole run, so the first round where the two sides part is the one
    // reported.
    ASSERT_EQ(h.sessionLog, h.modelLog) << "round " << round;
    for (int name = 0; name < kTimers; name++)
      ASSERT_EQ(h.ids[name] != nullptr, h.model.live(name)) << "round " << round << " " << name;
  }
  // Keeps the test from passing on two nearly empty logs: there must be more firings than there
  // are timers.
  EXPECT_GT(h.sessionLog.size(), 300u);
}

TEST_F(SessionTest, ReadableAndWritableDescriptorIsCalledOncePerCycle) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  // With a byte waiting and room to send, sv[0] is ready in both directions at once. One call is
  // expected, not one for each direction.
  int calls = 0;
  _NoxEventId* id;
  ASSERT_TRUE(session->AddIo(
      &id, sv[0], NOX_IO_READ | NOX_IO_WRITE,
      [](void* cl, int, _NoxEventId*) { ++*static_cast<int*>(cl); }, &calls));
  session->MainLoopCycle();
  EXPECT_EQ(calls, 1);
  session->RemoveIo(id);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(SessionTest, RemovingAnIdFromAnEarlierCallbackOfTheCycleStopsItsDispatch) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  struct S {
    NoxSession* s;
    _NoxEventId* second = nullptr;
    int firstCalls = 0, secondCalls = 0;
  } st{session};
  _NoxEventId* first;
  ASSERT_TRUE(session->AddIo(
      &first, p[0], NOX_IO_READ,
      [](void* cl, int, _NoxEventId*) {
        auto* st = static_cast<S*>(cl);
        st->firstCalls++;
        st->s->RemoveIo(st->second);
      },
      &st));
  ASSERT_TRUE(session->AddIo(
      &st.second, p[0], NOX_IO_READ,
      [](void* cl, int, _NoxEventId*) { static_cast<S*>(cl)->secondCalls++; }, &st));
  session->MainLoopCycle();
  // Both ids watch the same readable pipe and the byte is never read, so the second misses its
  // call only because it was removed before its turn.
  EXPECT_EQ(st.firstCalls, 1);
  EXPECT_EQ(st.secondCalls, 0);
  session->RemoveIo(first);
  close(p[0]);
  close(p[1]);
}

TEST_F(SessionTest, DescriptorLimit) {
  _NoxEventId* id = nullptr;
  // kMaxFd is the first number refused and kMaxFd - 1 the last accepted. No cycle runs in this
  // test, so the null callbacks are never reached.
  EXPECT_FALSE(session->AddIo(&id, NoxSession::kMaxFd, NOX_IO_READ, nullptr, nullptr));
  EXPECT_EQ(id, nullptr);
  EXPECT_FALSE(session->AddIo(&id, -1, NOX_IO_READ, nullptr, nullptr));
  ASSERT_TRUE(session->AddIo(&id, NoxSession::kMaxFd - 1, NOX_IO_READ, nullptr, nullptr));
  session->RemoveIo(id);
}

TEST_F(SessionTest, PendingSignalSkipsTheWaitAndIODispatchButTimersStillFire) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);  // readable, yet not dispatched this cycle
  struct S {
    std::vector<std::string> events;
  } st;
  _NoxEventId *sig, *io, *tm;
  ASSERT_TRUE(session->AddSignal(
      &sig, SIGUSR1,
      [](void* cl, int s, _NoxEventId*) {
        static_cast<S*>(cl)->events.push_back("sig" + std::to_string(s));
      },
      &st));
  ASSERT_TRUE(session->AddIo(
      &io, p[0], NOX_IO_READ,
      [](void* cl, int, _NoxEventId*) { static_cast<S*>(cl)->events.push_back("io"); }, &st));
  ASSERT_TRUE(session->AddTimer(
      &tm, 0, [](void* cl, _NoxEventId*) { static_cast<S*>(cl)->events.push_back("timer"); }, &st));
  // raise returns only after the handler has run, so both signals are noted before the cycle
  // starts. They are counted, not merged: two callbacks are expected.
  raise(SIGUSR1);
  raise(SIGUSR1);
  session->MainLoopCycle();
  EXPECT_EQ(st.events, (std::vector<std::string>{"sig10", "sig10", "timer"}));
  // With no signal pending, this cycle waits and dispatches as usual, and finds the byte still
  // unread in the pipe.
  session->MainLoopCycle();
  EXPECT_EQ(st.events.back(), "io");

  // Removing the last id leaves the signal ignored, not at its default.
  session->RemoveSignal(sig);
  struct sigaction now;
  // With a null new action, sigaction only reports the current setting and changes nothing.
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  session->RemoveIo(io);
  close(p[0]);
  close(p[1]);
}

// Observes the session's deletion through an object it owns.
struct Witness : NoxSessionObject {
  Witness(std::vector<std::string>* log, std::string name, std::string dependsOn = "")
      : log(log), name(std::move(name)), dep(std::move(dependsOn)) {}
  // The log shows the order of destruction. It is only borrowed, so it must outlive the session
  // that owns this object.
  ~Witness() override { log->push_back(name); }
  // The key is a pointer to a std::string holding the name, so a lookup through GetObject has to
  // pass exactly that.
  bool Match(void* key) override { return *static_cast<std::string*>(key) == name; }
  // Here the key is what another Witness returned from Key(), a pointer to the object and not to a
  // string as in Match. The cast is right only while the session's objects are of this type.
  bool DependsOn(void* key) override { return static_cast<Witness*>(key)->name == dep; }
  void* Key() override { return this; }
  std::vector<std::string>* log;
  std::string name, dep;
};

TEST_F(SessionTest, TerminateFromAnIOCallbackStopsDispatchAndDeletesAfterTheLoop) {
  std::vector<std::string> log;
  session->AddObject(new Witness(&log, "w"));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  struct S {
    NoxSession* s;
    int calls = 0;
    bool timer = false;
  } st{session};
  NoxIoCallback cb = [](void* cl, int, _NoxEventId*) {
    auto* st = static_cast<S*>(cl);
    st->calls++;
    st->s->Terminate();
  };
  _NoxEventId *a, *b, *t;
  ASSERT_TRUE(session->AddIo(&a, p[0], NOX_IO_READ, cb, &st));
  ASSERT_TRUE(session->AddIo(&b, p[0], NOX_IO_READ, cb, &st));
  ASSERT_TRUE(session->AddTimer(
      &t, 0, [](void* cl, _NoxEventId*) { static_cast<S*>(cl)->timer = true; }, &st));
  session->MainLoop();
  session = nullptr;  // deleted by its loop
  // Both registrations are ready in the same wait, but Terminate in the first callback keeps the
  // second from running. The timer is due as well and is dropped.
  EXPECT_EQ(st.calls, 1);
  EXPECT_FALSE(st.timer);
  EXPECT_EQ(log, std::vector<std::string>{"w"});
  close(p[0]);
  close(p[1]);
}

TEST_F(SessionTest, TerminateFromATimerLetsThePhaseFinish) {
  struct S {
    NoxSession* s;
    int fired = 0;
  } st{session};
  NoxTimerCallback cb = [](void* cl, _NoxEventId*) {
    auto* st = static_cast<S*>(cl);
    st->fired++;
    st->s->Terminate();
  };
  _NoxEventId* id;
  ASSERT_TRUE(session->AddTimer(&id, 0, cb, &st));
  ASSERT_TRUE(session->AddTimer(&id, 0, cb, &st));
  clock->advanceMs(1);
  session->MainLoop();
  session = nullptr;
  // Unlike a descriptor callback, a timer that calls Terminate does not stop the others already
  // due. The second one calls Terminate again, and the session is still deleted only once.
  EXPECT_EQ(st.fired, 2);
}

TEST_F(SessionTest, NestedLoopEndsOnExitLoopAndTerminateOutsideALoopDeletesAtOnce) {
  watchKick();
  struct S {
    NoxSession* s;
    int depthSeen = 0;
  } st{session};
  _NoxEventId* id;
  ASSERT_TRUE(session->AddTimer(
      &id, 0,
      [](void* cl, _NoxEventId*) {
        auto* st = static_cast<S*>(cl);
        _NoxEventId* inner;
        st->s->AddTimer(
            &inner, 0,
            [](void* cl, _NoxEventId*) {
              auto* st = static_cast<S*>(cl);
              // The nested loop runs inside a callback of the outer one, so the depth here is 2.
              // Each ExitLoop takes one level off, and two calls in a row end both loops.
              st->depthSeen = st->s->GetLoopDepth();
              st->s->ExitLoop();  // ends the nested loop
              st->s->ExitLoop();  // and the outer one
            },
            cl);
        st->s->MainLoop();
      },
      &st));
  clock->advanceMs(1);
  session->MainLoop();
  EXPECT_EQ(st.depthSeen, 2);
  EXPECT_EQ(session->GetLoopDepth(), 0);
  session->ExitLoop();  // surplus: nothing happens
  EXPECT_EQ(session->GetLoopDepth(), 0);

  std::vector<std::string> log;
  session->AddObject(new Witness(&log, "w"));
  // No loop is running, so the session is gone by the time this returns and the log can be checked
  // right after it.
  session->Terminate();
  session = nullptr;
  EXPECT_EQ(log, std::vector<std::string>{"w"});
}

TEST_F(SessionTest, ObjectsAreTornDownAfterWhatDependsOnThem) {
  std::vector<std::string> log;
  // "base" added first but the later "user" depends on it; "loner" has no ties.
  session->AddObject(new Witness(&log, "base"));
  session->AddObject(new Witness(&log, "user", "base"));
  session->AddObject(new Witness(&log, "loner"));
  std::string key = "user";
  ASSERT_NE(session->GetObject(&key), nullptr);
  delete session;
  session = nullptr;
  // "user" has to go before "base", because it may still need "base" while it is being destroyed.
  EXPECT_EQ(log, (std::vector<std::string>{"loner", "user", "base"}));
}

TEST_F(SessionTest, SessionCarriesVersionPropertiesAndClearsTheProcessSession) {
  EXPECT_NE(session->GetAppProperty("pid"), nullptr);
  session->SetAppProperty("x", "y");
  EXPECT_STREQ(session->GetAppProperty("x"), "y");
  // Deleting the session that the process-wide pointer refers to must also clear the pointer, or
  // later users would follow it into freed memory.
  noxSession = session;
  delete session;
  session = nullptr;
  EXPECT_EQ(noxSession, nullptr);
}

// ---- descriptors that hang up ---------------------------------------------------------

int64_t threadCpuNs() {
  timespec ts{};
  // Counts only the time this thread spends running. Time asleep in a wait adds nothing, which is
  // what tells a sleeping loop from a spinning one.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A connected TCP pair on 127.0.0.1; the peer end resets the connection
// (linger 0) when `reset` is set, else closes it. Gives the local end.
int tcpPeerGone(bool reset) {
  int lis = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so bind picks a free one, and getsockname reads it back into `sa` for
  // the connect.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(lis, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lis, 1) != 0 ||
      getsockname(lis, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(lis);
    return -1;
  }
  int local = socket(AF_INET, SOCK_STREAM, 0);
  // Succeeds before accept is called, because the kernel completes the connection in the
  // listener's backlog. That lets one thread play both ends.
  if (connect(local, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(lis);
    close(local);
    return -1;
  }
  int peer = accept(lis, nullptr, nullptr);
  close(lis);
  if (reset) {
    linger lg{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  close(peer);
  return local;
}

// A descriptor watched for exceptional conditions only whose peer has gone
// stays ready for the hang-up (or error) for good. The loop tells the
// registration once and then sleeps until its timer instead of spinning; a
// new registration of the descriptor is told once more. A descriptor closed
// under its registration is left out of the wait the same way.
TEST(SessionHangUpTest, ExceptionOnlyDescriptorHearsOfTheHangUpOnceAndTheLoopSleeps) {
  // These loops run on real time outside the fixture, so a loop that never ended would hang the
  // test without this limit.
  test::Watchdog dog(std::chrono::seconds(30), "hang-up loop");
  struct Row {
    int line;
    const char* what;
    std::function<int(int* keep)> make;  // the watched descriptor; *keep is closed after
    // Calls expected for each registration. A 0 also marks the row whose descriptor is already
    // closed.
    int calls;
  } rows[] = {
      {__LINE__, "local stream pair, peer closed",
       [](int* keep) {
         int sv[2];
         if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
         close(sv[1]);
         *keep = -1;
         return sv[0];
       },
       1},
      {__LINE__, "pipe, writer closed",
       [](int* keep) {
         int p[2];
         if (pipe(p) != 0) return -1;
         close(p[1]);
         *keep = -1;
         return p[0];
       },
       1},
      {__LINE__, "TCP on loopback, peer reset", [](int*) { return tcpPeerGone(true); }, 1},
      {__LINE__, "descriptor closed under its registration",
       [](int*) {
         // A high number that nothing reopens meanwhile.
         int p[2];
         if (pipe(p) != 0) return -1;
         // New descriptors take the lowest free number, so one from 900 up is unlikely to be
         // reused while the session still has it registered.
         int high = fcntl(p[0], F_DUPFD_CLOEXEC, 900);
         close(p[0]);
         close(p[1]);
         close(high);
         return high;
       },
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    NoxSession session;
    int keep = -1;
    int fd = r.make(&keep);
    ASSERT_GE(fd, 0);
    int calls = 0;
    _NoxEventId* io = nullptr;
    ASSERT_TRUE(session.AddIo(
        &io, fd, NOX_IO_EXCEPTION, [](void* c, int, _NoxEventId*) { ++*static_cast<int*>(c); },
        &calls));
    auto runFor = [&](uint32_t ms) {
      _NoxEventId* t = nullptr;
      session.AddTimer(
          &t, ms, [](void* c, _NoxEventId*) { static_cast<NoxSession*>(c)->ExitLoop(); }, &session);
      auto wall0 = std::chrono::steady_clock::now();
      int64_t cpu0 = threadCpuNs();
      session.MainLoop();
      int64_t cpuMs = (threadCpuNs() - cpu0) / 1000000;
      auto wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - wall0)
                        .count();
      // The 5 ms allow for rounding. For a run of 300 ms the loop must last at least 295 ms and
      // use less than 75 ms of CPU.
      EXPECT_GE(wallMs, ms - 5);
      // Sleeping costs next to nothing; spinning costs the whole wait.
      EXPECT_LT(cpuMs, ms / 4) << "CPU " << cpuMs << " ms in " << wallMs << " ms";
    };
    runFor(300);
    EXPECT_EQ(calls, r.calls);
    // A changed registration is told again, once.
    session.RemoveIo(io);
    ASSERT_TRUE(session.AddIo(
        &io, fd, NOX_IO_EXCEPTION, [](void* c, int, _NoxEventId*) { ++*static_cast<int*>(c); },
        &calls));
    runFor(200);
    // The count carries on from the first run, so a row expecting 1 must now stand at 2, and the
    // closed descriptor still at 0.
    EXPECT_EQ(calls, 2 * r.calls);
    session.RemoveIo(io);
    // Closing the already closed number again could hit an unrelated descriptor that has since
    // been given it.
    if (r.calls) close(fd);
    if (keep >= 0) close(keep);
  }
}

}  // namespace
}  // namespace nox
}  // namespace qmx
