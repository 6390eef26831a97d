// The session's event manager side: shared registrations, dispatch that
// survives removal and termination, timers on one manager timer, and the
// starvation advisory.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "QzTestHelpers.h"
#include "support/TestClock.h"

namespace {

using qmx::test::QzEventLoop;

// Gives each test a fresh loop, an asynchronous session on that loop and a connected socket pair;
// a byte written to fds[1] makes fds[0] readable. Timers follow the test clock, so time passes
// only when a test advances it. The session has to end before the descriptors are closed and
// before the loop, a member, is destroyed.
struct EvmFixture : ::testing::Test {
  qmx::test::ScopedTestClock clock;
  QzEventLoop loop;
  qz_SessionHandle s = nullptr;
  int fds[2] = {-1, -1};
  void SetUp() override {
    ASSERT_EQ(qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", "-"), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  }
  void TearDown() override {
    if (s) qz_Term(s);
    close(fds[0]);
    close(fds[1]);
  }
};

struct Calls {
  std::vector<std::string> log;
};

TEST_F(EvmFixture, OneManagerRegistrationPerDescriptorAndCondition) {
  auto cb = [](void*, void*, int, void*) {};
  qzevm_EventId a, b, c;
  ASSERT_EQ(qzevm_AddIo(s, &a, fds[0], QZEVM_READ, cb, nullptr), 0);
  ASSERT_EQ(qzevm_AddIo(s, &b, fds[0], QZEVM_READ, cb, nullptr), 0);
  // The second add shares the registration of the first. Another condition on the same descriptor
  // counts as a separate source, so adding the write event brings the total to two.
  EXPECT_EQ(loop.liveIo(fds[0], QZEVM_READ), 1);
  ASSERT_EQ(qzevm_AddIo(s, &c, fds[0], QZEVM_WRITE, cb, nullptr), 0);
  EXPECT_EQ(loop.liveIo(), 2);
  // Ordered by descriptor, then condition.
  ASSERT_EQ(s->ioSources.count, 2);
  EXPECT_EQ(static_cast<qz_EventSource*>(s->ioSources.array[0])->condition, QZEVM_READ);
  // The shared registration lives as long as one event still uses it: removing "a" leaves it in
  // place, and removing "b" takes it out with a single call to the manager.
  EXPECT_EQ(qzevm_RemoveIo(s, a), 0);
  EXPECT_EQ(loop.liveIo(fds[0], QZEVM_READ), 1);
  EXPECT_EQ(qzevm_RemoveIo(s, b), 0);
  EXPECT_EQ(loop.liveIo(fds[0], QZEVM_READ), 0);
  EXPECT_EQ(loop.removeIoCalls, 1);
  EXPECT_EQ(qzevm_RemoveIo(s, b), QZEVM_BAD_ID);  // stale: refused, nothing read
  qzevm_EventId sig;
  ASSERT_EQ(qzevm_AddSignal(s, &sig, SIGUSR1, cb, nullptr), 0);
  // Identifiers are checked for their kind as well. The refused call leaves the signal event
  // alive, so the right removal still succeeds afterwards.
  EXPECT_EQ(qzevm_RemoveIo(s, sig), QZEVM_BAD_ID);
  EXPECT_EQ(qzevm_RemoveSignal(s, sig), 0);
  qzevm_EventId t;
  // An interval of 0 would make a repeating timer due again at once, without end.
  EXPECT_EQ(qzevm_AddRepeatingTimer(s, &t, 0, cb, nullptr), QZEVM_BAD_INTERVAL);
}

// Both events hang on one manager registration, so a single readable byte dispatches them one
// after the other. The first removes the second while that walk is still going on; the walk must
// notice and must not call a removed event.
TEST_F(EvmFixture, CallbackRemovingAnotherEventOfTheSameDispatch) {
  struct Ctx {
    qz_SessionHandle s;
    qzevm_EventId other;
    std::vector<int> calls;
  } ctx{s, nullptr, {}};
  auto first = [](void* sess, void* c, int, void*) {
    Ctx* x = static_cast<Ctx*>(c);
    x->calls.push_back(1);
    qzevm_RemoveIo(static_cast<qz_SessionHandle>(sess), x->other);
  };
  auto second = [](void*, void* c, int, void*) { static_cast<Ctx*>(c)->calls.push_back(2); };
  qzevm_EventId a;
  ASSERT_EQ(qzevm_AddIo(s, &a, fds[0], QZEVM_READ, first, &ctx), 0);
  // The identifier goes straight into the context, where the first callback finds it once the loop
  // runs.
  ASSERT_EQ(qzevm_AddIo(s, &ctx.other, fds[0], QZEVM_READ, second, &ctx), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  loop.runOnce(100);
  EXPECT_EQ(ctx.calls, (std::vector<int>{1}));
}

TEST_F(EvmFixture, TerminationInsideADispatchCompletesOnceAfterIt) {
  // Static, so that the hook lambda can count without a capture and still convert to a plain
  // function pointer. It keeps its value between runs of the test, hence the reset.
  static int ends;
  ends = 0;
  qz_HookId h;
  qz_AddSessionEndHook(
      s, &h, [](qz_SessionHandle, qzmb*, void*) { return ++ends, 0; }, nullptr);
  struct Ctx {
    int calls = 0;
  } ctx;
  // Registered twice on the same descriptor, so the second event would run on a dying session if
  // the dispatch did not stop. One call, one end hook and no registrations left show that
  // termination takes effect exactly once.
  auto terminate = [](void* sess, void* c, int, void*) {
    static_cast<Ctx*>(c)->calls++;
    EXPECT_EQ(qz_Term(static_cast<qz_SessionHandle>(sess)), 0);
  };
  qzevm_EventId a, b;
  ASSERT_EQ(qzevm_AddIo(s, &a, fds[0], QZEVM_READ, terminate, &ctx), 0);
  ASSERT_EQ(qzevm_AddIo(s, &b, fds[0], QZEVM_READ, terminate, &ctx), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  loop.runOnce(100);
  EXPECT_EQ(ctx.calls, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(loop.liveIo(), 0);
  // The callback has already ended the session; clearing the handle keeps TearDown from ending it
  // a second time.
  s = nullptr;
}

TEST_F(EvmFixture, TimersShareOneManagerTimer) {
  Calls calls;
  auto cb = [](void*, void* c, int kind, void*) {
    EXPECT_EQ(kind, QZEVM_TIMER);
    static_cast<Calls*>(c)->log.push_back("t");
  };
  qzevm_EventId a, b, r;
  ASSERT_EQ(qzevm_AddTimer(s, &a, 100, cb, &calls), 0);
  ASSERT_EQ(qzevm_AddTimer(s, &b, 50, cb, &calls), 0);
  ASSERT_EQ(qzevm_AddRepeatingTimer(s, &r, 30, cb, &calls), 0);
  // Three timers are pending, but the manager sees only one.
  EXPECT_EQ(loop.liveTimers(), 1);
  // At 31 ms only the 30 ms repeating timer is due, which makes one call. The next step goes to
  // 131 ms, where "a" (100) and the repeating timer are due. The latter has missed several periods
  // but fires once, so the log ends at 3, not higher.
  clock->advanceMs(31);
  loop.runOnce(0);
  EXPECT_EQ(calls.log.size(), 1u);
  EXPECT_EQ(loop.liveTimers(), 1);
  EXPECT_EQ(qzevm_RemoveTimer(s, b), 0);
  EXPECT_EQ(qzevm_RemoveTimer(s, b), QZEVM_BAD_ID);
  EXPECT_EQ(qzevm_ResetTimer(s, b, 10), QZEVM_BAD_ID);
  clock->advanceMs(100);
  loop.runOnce(0);
  EXPECT_EQ(calls.log.size(), 3u);                   // the repeating one and "a"
  EXPECT_EQ(qzevm_RemoveTimer(s, a), QZEVM_BAD_ID);  // a fired one-shot id is gone
  EXPECT_EQ(qzevm_RemoveTimer(s, r), 0);
  // With no timer left the session gives its manager timer back too.
  EXPECT_EQ(loop.liveTimers(), 0);
}

TEST_F(EvmFixture, StarvationAdvisoryOnlyPast5000AndOncePerLateFiring) {
  qztest::Inbox inbox;
  qz_ListenId l;
  ASSERT_EQ(
      qz_ListenSubject(s, &l, "_QZ.WARN.SYSTEM.EVENTLOOP.STARVATION", qztest::Inbox::take, &inbox),
      0);
  auto cb = [](void*, void*, int, void*) {};
  qzevm_EventId t, keep;
  // Stays pending through the whole test: the clock moves 5010 + 5011 = 10021 ms in all, far short
  // of 100000.
  ASSERT_EQ(qzevm_AddRepeatingTimer(s, &keep, 100000, cb, nullptr), 0);
  for (uint32_t late : {5000u, 5001u}) {
    inbox.got.clear();
    ASSERT_EQ(qzevm_AddTimer(s, &t, 10, cb, nullptr), 0);
    // The timer is set for 10 ms, so it fires exactly 5000 or 5001 ms late. 5000 is still
    // tolerated; 5001 is reported, and "fireoffset" carries that lateness.
    clock->advanceMs(10 + late);
    loop.runOnce(0);
    if (late == 5000) {
      EXPECT_TRUE(inbox.got.empty());
      continue;
    }
    ASSERT_EQ(inbox.got.size(), 1u);
    EXPECT_EQ(inbox.got[0].type, QZMSG_MSG);
    uint32_t offset = 0;
    ASSERT_EQ(qzmsg_GetConv(s, inbox.got[0].data.data(), "fireoffset", QZMSG_UINT, 4, &offset), 0);
    EXPECT_EQ(offset, 5001u);
  }
  // A later check that finds no due timer does not repeat the report.
  ASSERT_EQ(qzevm_AddTimer(s, &t, 1000, cb, nullptr), 0);
  loop.runOnce(0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  qzevm_EventId io;
  qzevm_AddIo(s, &io, fds[0], QZEVM_READ, cb, nullptr);
  loop.runOnce(10);
  EXPECT_EQ(inbox.got.size(), 1u);
}

TEST(QzEvmSync, SynchronousSessionsRefuseEvents) {
  qz_SessionHandle s = nullptr;
  ASSERT_EQ(qz_InitSync(&s, "", "", "-"), 0);
  auto cb = [](void*, void*, int, void*) {};
  qzevm_EventId id;
  // A synchronous session has no event manager to register with, so each kind of event is refused
  // with the same code.
  EXPECT_EQ(qzevm_AddTimer(s, &id, 1, cb, nullptr), QZEVM_SYNCHRONOUS);
  EXPECT_EQ(qzevm_AddIo(s, &id, 0, QZEVM_READ, cb, nullptr), QZEVM_SYNCHRONOUS);
  EXPECT_EQ(qzevm_AddSignal(s, &id, SIGUSR1, cb, nullptr), QZEVM_SYNCHRONOUS);
  EXPECT_EQ(qzevm_RemoveTimer(s, id), QZEVM_SYNCHRONOUS);
  // Reading without a daemon connection returns an error at once instead of waiting.
  EXPECT_EQ(qz_NextMessage(s, 0), QZ_NOT_CONNECTED);
  EXPECT_EQ(qz_Term(s), 0);
}

}  // namespace
