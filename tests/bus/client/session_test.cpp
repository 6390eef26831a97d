// Sessions: creation and the two stages of ending, hooks, session data,
// message buffers and the session's parameters.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "QzTestHelpers.h"
#include "support/TestClock.h"

namespace {

using qmx::test::QzEventLoop;

struct SessionFixture : ::testing::Test {
  QzEventLoop loop;
  qz_SessionHandle s = nullptr;
  void SetUp() override {
    qztest::quickLinks();
    ASSERT_EQ(qz_InitSessionOps(&s, loop.manager(), loop.ops(), "svc", "net", "-"), 0);
  }
  void TearDown() override {
    if (s) qz_Term(s);
  }
};

TEST(QzSession, CreationArguments) {
  qz_SessionHandle s = reinterpret_cast<qz_SessionHandle>(1);
  EXPECT_EQ(qz_InitSession(&s, nullptr, "", "", "-"), QZ_BAD_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  QzEventLoop loop;
  qzevm_RegisterBridge(nullptr);
  EXPECT_EQ(qz_InitSession(&s, loop.manager(), "", "", "-"), QZ_INIT_FAILED);  // no bridge
  EXPECT_EQ(qz_InitCst(&s, nullptr, "", "", "-"), QZ_INIT_FAILED);
  EXPECT_EQ(_qz_CreateSession(nullptr, nullptr, nullptr, "", "", "-"), QZ_BAD_ARGUMENT);
  EXPECT_EQ(qz_Term(nullptr), QZ_BAD_SESSION);
}

TEST(QzSession, BridgeMakesAndDestroysCstHandles) {
  static int made, destroyed;
  made = destroyed = 0;
  static QzEventLoop loop;
  static qzevm_Bridge bridge;
  bridge.ops = *QzEventLoop::ops();
  bridge.makeCst = [](qzevm_Manager** out, void*) {
    made++;
    *out = loop.manager();
    return 0;
  };
  bridge.destroy = [](qzevm_Manager*) { destroyed++; };
  qzevm_RegisterBridge(&bridge);
  qz_SessionHandle s = nullptr;
  ASSERT_EQ(qz_InitCst(&s, nullptr, "", "", "-"), 0);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(qz_Term(s), 0);
  EXPECT_EQ(destroyed, 1);
  // A failed creation gives the handle back at once.
  EXPECT_EQ(qz_InitCst(&s, nullptr, "", "", "udp:1"), QZ_NO_DAEMON);
  EXPECT_EQ(destroyed, 2);
  qzevm_RegisterBridge(nullptr);
}

TEST_F(SessionFixture, WithoutDaemonSendsGive22) {
  EXPECT_EQ(qz_Send(s, "A.B", QZMSG_STRING, 0, "x"), QZ_NOT_CONNECTED);
  char service[4] = {'x', 'x', 'x', 'x'}, network[16], daemon[16];
  ASSERT_EQ(
      _qz_GetSessParms(s, service, sizeof service, network, sizeof network, daemon, sizeof daemon),
      0);
  EXPECT_STREQ(service, "svc");
  EXPECT_STREQ(daemon, "-");
  char cut[3];
  std::memset(cut, 'x', sizeof cut);
  _qz_GetSessParms(s, cut, sizeof cut, nullptr, 0, nullptr, 0);
  EXPECT_STREQ(cut, "sv");  // cut and always terminated
  EXPECT_EQ(_qz_GetSessParms(nullptr, cut, 3, nullptr, 0, nullptr, 0), QZ_BAD_SESSION);
}

TEST_F(SessionFixture, TermSessionTwiceThenTerm) {
  EXPECT_EQ(qz_TermSession(s), 0);
  EXPECT_EQ(qz_TermSession(s), QZ_BAD_SESSION);
  EXPECT_EQ(qz_Term(s), 0);  // completes it
  s = nullptr;
}

// Between the two stages of ending, the session is unusable but stays
// allocated: every call on it is refused, and only the caller's own
// qz_TermComplete frees it. Each row runs in a child process: a call that
// frees the session early turns the final qz_TermComplete into a heap
// use-after-free that AddressSanitizer reports.
TEST(QzSessionTwoStages, CallsBetweenTheStagesAreRefusedAndFreeNothing) {
  struct Case {
    int line;
    const char* what;
    int (*call)(qz_SessionHandle s, qz_ListenId listen);
    int want;
  };
  // clang-format off
  const Case cases[] = {
    {__LINE__, "close", [](qz_SessionHandle s, qz_ListenId l) { return qz_Close(s, l); }, QZ_BAD_SESSION},
    {__LINE__, "send", [](qz_SessionHandle s, qz_ListenId) { return qz_Send(s, "A", QZMSG_STRING, 0, "x"); }, QZ_BAD_SESSION},
    {__LINE__, "send with reply", [](qz_SessionHandle s, qz_ListenId) { return qz_SendWithReply(s, "A", "R", QZMSG_NONE, 0, nullptr); }, QZ_BAD_SESSION},
    {__LINE__, "send within", [](qz_SessionHandle s, qz_ListenId) { return qz_SendWithinSession(s, "A", nullptr, QZMSG_NONE, 0, nullptr); }, QZ_BAD_SESSION},
    {__LINE__, "listen", [](qz_SessionHandle s, qz_ListenId) { qz_ListenId id; return qz_ListenSubject(s, &id, "B", qztest::Inbox::take, nullptr); }, QZ_BAD_SESSION},
    {__LINE__, "inbox", [](qz_SessionHandle s, qz_ListenId) { qz_ListenId id; return qz_ListenInbox(s, &id, nullptr, 0, qztest::Inbox::take, nullptr); }, QZ_BAD_SESSION},
    {__LINE__, "rpc", [](qz_SessionHandle s, qz_ListenId) { qz_ListenId id; return qz_Rpc(s, &id, "A", QZMSG_NONE, 0, nullptr, qztest::Inbox::take, nullptr); }, QZ_BAD_SESSION},
    {__LINE__, "hook", [](qz_SessionHandle s, qz_ListenId) { qz_HookId id; return qz_AddBeforeSendHook(s, &id, [](qz_SessionHandle, qzmb*, void*) { return 0; }, nullptr); }, QZ_BAD_SESSION},
    {__LINE__, "timer", [](qz_SessionHandle s, qz_ListenId) { qzevm_EventId id; return qzevm_AddTimer(s, &id, 10, [](void*, void*, int, void*) {}, nullptr); }, QZEVM_NOT_INITIALIZED},
    {__LINE__, "io", [](qz_SessionHandle s, qz_ListenId) { qzevm_EventId id; return qzevm_AddIo(s, &id, 0, QZEVM_READ, [](void*, void*, int, void*) {}, nullptr); }, QZEVM_NOT_INITIALIZED},
  };
  // clang-format on
  qztest::quickLinks();
  auto run = [](const Case& c) {
    QzEventLoop loop;
    qz_SessionHandle s = nullptr;
    if (qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", "-") != 0) _exit(3);
    qz_ListenId l = nullptr;
    if (qz_ListenSubject(s, &l, "A", qztest::Inbox::take, nullptr) != 0) _exit(3);
    if (qz_TermSession(s) != 0) _exit(3);
    bool refused = c.call(s, l) == c.want;
    if (qz_TermComplete(s) != 0) _exit(5);
    _exit(refused ? 0 : 4);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(run(c), ::testing::ExitedWithCode(0), "") << "line " << c.line;
  }
}

// The first stage asked for inside a callback leaves the second to the
// caller, after the delivery or dispatch; both asked for inside a callback
// complete when it returns.
TEST(QzSessionTwoStages, EndingInsideCallbacks) {
  struct Case {
    int line;
    const char* what;
    bool completeInside;  // the callback calls qz_TermComplete as well
    bool byTimer;         // a timer's callback, else a listener's
  } cases[] = {
      {__LINE__, "listener: first stage", false, false},
      {__LINE__, "listener: both stages", true, false},
      {__LINE__, "timer: first stage", false, true},
      {__LINE__, "timer: both stages", true, true},
  };
  static bool completeInside;
  static int calls;
  static void (*endFn)(qz_SessionHandle);
  endFn = [](qz_SessionHandle sess) {
    calls++;
    if (qz_TermSession(sess) != 0) _exit(4);
    if (completeInside && qz_TermComplete(sess) != 0) _exit(4);
  };
  auto run = [](const Case& c) {
    qmx::test::ScopedTestClock clock;
    QzEventLoop loop;
    qz_SessionHandle s = nullptr;
    if (qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", "-") != 0) _exit(3);
    completeInside = c.completeInside;
    calls = 0;
    if (c.byTimer) {
      qzevm_EventId t;
      auto timer = [](void* sess, void*, int, void*) {
        endFn(static_cast<qz_SessionHandle>(sess));
      };
      if (qzevm_AddTimer(s, &t, 10, timer, nullptr) != 0) _exit(3);
      clock->advanceMs(11);
      loop.runOnce(0);
    } else {
      qz_ListenId a, b;
      auto listener = [](qz_SessionHandle sess, const void*, const void*, int, uint32_t,
                         const void*, void*) { endFn(sess); };
      if (qz_ListenSubject(s, &a, "A", listener, nullptr) != 0 ||
          qz_ListenSubject(s, &b, "A", listener, nullptr) != 0)
        _exit(3);
      if (qz_SendWithinSession(s, "A", nullptr, QZMSG_NONE, 0, nullptr) != 0) _exit(5);
    }
    if (calls != 1) _exit(6);  // nothing more is called once it ended
    if (!c.completeInside) {
      if (qz_Send(s, "A", QZMSG_NONE, 0, nullptr) != QZ_BAD_SESSION) _exit(7);
      if (qz_TermComplete(s) != 0) _exit(8);
    }
    _exit(0);
  };
  qztest::quickLinks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(run(c), ::testing::ExitedWithCode(0), "") << "line " << c.line;
  }
}

// Ids belong to the session that made them: another session refuses them,
// though its own records sit at the same places in its tables.
TEST(QzSessionIds, AnotherSessionsIdsAreRefused) {
  qmx::test::ScopedTestClock clock;
  QzEventLoop loop;
  qz_SessionHandle a = nullptr, b = nullptr;
  ASSERT_EQ(qz_InitSessionOps(&a, loop.manager(), loop.ops(), "", "", "-"), 0);
  ASSERT_EQ(qz_InitSessionOps(&b, loop.manager(), loop.ops(), "", "", "-"), 0);
  // The same calls in the same order in both sessions.
  qztest::Inbox gotA, gotB;
  qz_ListenId listen[2];
  qz_HookId hook[2];
  qzevm_EventId timer[2], io[2];
  static int fired;
  fired = 0;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  qztest::Inbox* inboxes[2] = {&gotA, &gotB};
  qz_SessionHandle both[2] = {a, b};
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(qz_ListenSubject(both[i], &listen[i], "A", qztest::Inbox::take, inboxes[i]), 0);
    ASSERT_EQ(qz_AddBeforeSendHook(
                  both[i], &hook[i], [](qz_SessionHandle, qzmb*, void*) { return 0; }, nullptr),
              0);
    ASSERT_EQ(qzevm_AddTimer(
                  both[i], &timer[i], 100, [](void*, void*, int, void*) { fired++; }, nullptr),
              0);
    ASSERT_EQ(qzevm_AddIo(
                  both[i], &io[i], fds[0], QZEVM_READ, [](void*, void*, int, void*) {}, nullptr),
              0);
  }
  EXPECT_EQ(qz_Close(b, listen[0]), QZ_BAD_LISTEN_ID);
  EXPECT_EQ(qz_RemoveHook(b, hook[0]), QZ_BAD_ARGUMENT);
  EXPECT_EQ(qzevm_RemoveTimer(b, timer[0]), QZEVM_BAD_ID);
  EXPECT_EQ(qzevm_ResetTimer(b, timer[0], 5000), QZEVM_BAD_ID);
  EXPECT_EQ(qzevm_RemoveIo(b, io[0]), QZEVM_BAD_ID);
  // B's own listen and timer are untouched.
  ASSERT_EQ(qz_SendWithinSession(b, "A", nullptr, QZMSG_NONE, 0, nullptr), 0);
  EXPECT_EQ(gotB.got.size(), 1u);
  clock->advanceMs(101);
  loop.runOnce(0);
  EXPECT_EQ(fired, 2);
  // Each session still takes its own ids.
  EXPECT_EQ(qz_Close(a, listen[0]), 0);
  EXPECT_EQ(qz_Close(b, listen[1]), 0);
  EXPECT_EQ(qzevm_RemoveIo(a, io[0]), 0);
  EXPECT_EQ(qzevm_RemoveIo(b, io[1]), 0);
  EXPECT_EQ(qz_RemoveHook(b, hook[1]), 0);
  qz_Term(a);
  qz_Term(b);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(SessionFixture, TermFromInsideAListenerEndsTheDelivery) {
  struct Ctx {
    qz_SessionHandle s;
    int calls = 0;
    int termResult = -1;
  } ctx{s};
  auto cb = [](qz_SessionHandle sess, const void*, const void*, int, uint32_t, const void*,
               void* c) {
    Ctx* x = static_cast<Ctx*>(c);
    x->calls++;
    x->termResult = qz_Term(sess);
  };
  qz_ListenId a, b;
  ASSERT_EQ(qz_ListenSubject(s, &a, "A.B", cb, &ctx), 0);
  ASSERT_EQ(qz_ListenSubject(s, &b, "A.*", cb, &ctx), 0);
  EXPECT_EQ(qz_SendWithinSession(s, "A.B", nullptr, QZMSG_NONE, 0, nullptr), 0);
  EXPECT_EQ(ctx.calls, 1);
  EXPECT_EQ(ctx.termResult, 0);
  s = nullptr;  // freed when the delivery returned (ASan checks)
}

TEST(QzSessionTexts, CodeTexts) {
  EXPECT_STREQ(qz_ErrorText(nullptr, 22), "The daemon is not connected");
  EXPECT_STREQ(qz_ErrorText(nullptr, 19), "");
  EXPECT_STREQ(qz_ErrorText(nullptr, 28), "");
  EXPECT_STREQ(qzevm_ErrorText(nullptr, 12), "Unknown error.");
  EXPECT_STREQ(qzevm_ErrorText(nullptr, 11),
               "The session is synchronous and does not support events");
  EXPECT_STREQ(_qz_ipqErrorText(5), "The block passed to ipqEnqueue is too large for the queue.");
  EXPECT_STREQ(libqz_version, "5.4.3");
}

TEST(QzSessionDaemonString, BadStringsGive18) {
  qztest::quickLinks();
  QzEventLoop loop;
  for (const char* d : {"udp:7500", "tcp7500", "tcp:7500';touch /tmp/qz_injected;'", "tcp:7500 ",
                        "tcp:", "tcp:99999", "tcp:no.such.host.invalid:7500"}) {
    qz_SessionHandle s = nullptr;
    EXPECT_EQ(qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", d), QZ_NO_DAEMON) << d;
    EXPECT_EQ(s, nullptr);
  }
  EXPECT_NE(access("/tmp/qz_injected", F_OK), 0);
  uint32_t a;
  uint16_t p;
  ASSERT_EQ(_qzl_map_port("tcp:7500", &a, &p), 1);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(ntohs(p), 7500);
  ASSERT_EQ(_qzl_map_port("tcp:127.0.0.2:7501", &a, &p), 1);
  EXPECT_EQ(ntohl(a), 0x7F000002u);
  // A host over 127 characters is refused, never cut: 127 zeros and a 1
  // (the address 0.0.0.1) cut short would be 0.0.0.0, another address.
  const std::string zeros(127, '0');
  ASSERT_EQ(_qzl_map_port(("tcp:" + zeros + ":7502").c_str(), &a, &p), 1);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(_qzl_map_port(("tcp:" + zeros + "1:7502").c_str(), &a, &p), 0);
}

// ---- hooks ---------------------------------------------------------------------------

TEST_F(SessionFixture, HooksRunInOrderAndVeto) {
  struct Log {
    std::vector<int> calls;
  } log;
  struct H {
    Log* log;
    int tag;
    int result;
  } h1{&log, 1, 5}, h2{&log, 2, 0}, h3{&log, 3, 0};
  auto cb = [](qz_SessionHandle, qzmb*, void* c) {
    H* h = static_cast<H*>(c);
    h->log->calls.push_back(h->tag);
    return h->result;
  };
  qz_HookId id1, id2, id3;
  ASSERT_EQ(qz_AddBeforeDeliveryHook(s, &id1, cb, &h2), 0);
  ASSERT_EQ(qz_AddBeforeDeliveryHook(s, &id2, cb, &h1), 0);
  ASSERT_EQ(qz_AddBeforeDeliveryHook(s, &id3, cb, &h3), 0);
  qztest::Inbox inbox;
  qz_ListenId l;
  ASSERT_EQ(qz_ListenSubject(s, &l, "X", qztest::Inbox::take, &inbox), 0);
  qz_SendWithinSession(s, "X", nullptr, QZMSG_NONE, 0, nullptr);
  EXPECT_EQ(log.calls, (std::vector<int>{2, 1}));  // the veto stops the run and the delivery
  EXPECT_TRUE(inbox.got.empty());
  ASSERT_EQ(qz_RemoveHook(s, id2), 0);
  EXPECT_EQ(qz_RemoveHook(s, id2), QZ_BAD_ARGUMENT);
  EXPECT_EQ(qz_RemoveHook(s, nullptr), QZ_BAD_ARGUMENT);
  log.calls.clear();
  qz_HookId id4;
  ASSERT_EQ(qz_AddBeforeDeliveryHook(s, &id4, cb, &h1), 0);  // added later: runs after the others
  h1.result = 0;
  qz_SendWithinSession(s, "X", nullptr, QZMSG_NONE, 0, nullptr);
  EXPECT_EQ(log.calls, (std::vector<int>{2, 3, 1}));
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].type, QZMSG_NONE);
}

TEST_F(SessionFixture, EndHooksRun) {
  static int before, end;
  before = end = 0;
  qz_HookId a, b;
  qz_AddBeforeSessionEndHook(
      s, &a, [](qz_SessionHandle, qzmb*, void*) { return ++before, 0; }, nullptr);
  qz_AddSessionEndHook(
      s, &b, [](qz_SessionHandle, qzmb*, void*) { return ++end, 0; }, nullptr);
  qz_Term(s);
  s = nullptr;
  EXPECT_EQ(before, 1);
  EXPECT_EQ(end, 1);
}

// A hook that ends its own session again: the before-end hooks run once,
// the end hooks once, and the record is freed once, after the outermost
// call. The ending hook comes first in its set, so the walk of the set goes
// on after it. Each row runs in a child process: a second free, or a read
// of a freed hook set, is a heap error that AddressSanitizer reports.
TEST(QzSessionEndHooks, EndingTheSessionAgainFromInsideAHook) {
  enum Outer { TERM, BOTH_STAGES };
  struct Case {
    int line;
    const char* what;
    int kind;  // of the hook that ends the session again
    int (*inner)(qz_SessionHandle s);
    int want;     // of `inner`: the stage under way is not run again
    Outer outer;  // how the application ends the session
  };
  auto term = [](qz_SessionHandle s) { return qz_Term(s); };
  auto stages = [](qz_SessionHandle s) { return qz_TermSession(s) * 100 + qz_TermComplete(s); };
  // clang-format off
  const Case cases[] = {
    {__LINE__, "before-end hook: qz_Term", QZ_HOOK_BEFORE_END, term, QZ_BAD_SESSION, TERM},
    {__LINE__, "before-end hook: both stages", QZ_HOOK_BEFORE_END, stages, QZ_BAD_SESSION * 100, TERM},
    {__LINE__, "before-end hook: qz_Term, under both stages", QZ_HOOK_BEFORE_END, term, QZ_BAD_SESSION, BOTH_STAGES},
    {__LINE__, "before-end hook: both stages, under both stages", QZ_HOOK_BEFORE_END, stages, QZ_BAD_SESSION * 100, BOTH_STAGES},
    {__LINE__, "end hook: qz_Term", QZ_HOOK_END, term, QZ_BAD_SESSION, TERM},
    {__LINE__, "end hook: both stages", QZ_HOOK_END, stages, QZ_BAD_SESSION * 101, TERM},
    {__LINE__, "end hook: qz_Term, under both stages", QZ_HOOK_END, term, QZ_BAD_SESSION, BOTH_STAGES},
  };
  // clang-format on
  static const Case* now;
  static int entered, innerResult, before, end;
  auto run = [](const Case& c) {
    now = &c;
    entered = before = end = 0;
    innerResult = -1;
    qz_HookCallback again = [](qz_SessionHandle sess, qzmb*, void*) {
      // Guarded, so that a second walk of the hooks shows as a count.
      if (entered++ == 0) innerResult = now->inner(sess);
      return 0;
    };
    QzEventLoop loop;
    qz_SessionHandle s = nullptr;
    if (qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", "-") != 0) _exit(3);
    qz_HookId a, b, e;
    int rc = c.kind == QZ_HOOK_END ? qz_AddSessionEndHook(s, &a, again, nullptr)
                                   : qz_AddBeforeSessionEndHook(s, &a, again, nullptr);
    if (rc != 0 ||
        qz_AddBeforeSessionEndHook(
            s, &b, [](qz_SessionHandle, qzmb*, void*) { return ++before, 0; }, nullptr) != 0 ||
        qz_AddSessionEndHook(
            s, &e, [](qz_SessionHandle, qzmb*, void*) { return ++end, 0; }, nullptr) != 0)
      _exit(3);
    if (c.outer == TERM) {
      if (qz_Term(s) != 0) _exit(4);
    } else {
      // The first stage alone frees nothing, whatever its hooks asked for:
      // the second stage is the caller's.
      if (qz_TermSession(s) != 0 || end != 0) _exit(4);
      if (qz_Send(s, "A", QZMSG_NONE, 0, nullptr) != QZ_BAD_SESSION) _exit(4);
      if (qz_TermComplete(s) != 0) _exit(4);
    }
    if (entered != 1) _exit(5);
    if (innerResult != c.want) _exit(6);
    if (before != 1 || end != 1) _exit(7);  // freed by the time the outer call returns
    _exit(0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(run(c), ::testing::ExitedWithCode(0), "") << "line " << c.line;
  }
}

// The second stage alone ends the session as both would: its before-end and
// end hooks run, and its events leave the manager, so a descriptor that
// becomes readable or a timer that falls due afterwards reaches no freed
// record. Asked for inside a timer callback, it completes when the callback
// returns. In a child process: a late event would write into the freed
// session, which AddressSanitizer reports.
TEST(QzSessionTwoStages, TheSecondStageAloneTakesTheSessionsEventsOffTheManager) {
  struct Case {
    int line;
    const char* what;
    bool insideTimer;
  } cases[] = {
      {__LINE__, "outside any callback", false},
      {__LINE__, "inside a timer callback", true},
  };
  static int before, end;
  auto run = [](const Case& c) {
    qmx::test::ScopedTestClock clock;
    QzEventLoop loop;
    qz_SessionHandle s = nullptr;
    if (qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", "-") != 0) _exit(3);
    before = end = 0;
    qz_HookId hb, he;
    qz_AddBeforeSessionEndHook(
        s, &hb, [](qz_SessionHandle, qzmb*, void*) { return ++before, 0; }, nullptr);
    qz_AddSessionEndHook(
        s, &he, [](qz_SessionHandle, qzmb*, void*) { return ++end, 0; }, nullptr);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) _exit(3);
    auto late = [](void*, void*, int, void*) { _exit(8); };
    qzevm_EventId io, timer, ender;
    if (qzevm_AddIo(s, &io, fds[0], QZEVM_READ, late, nullptr) != 0 ||
        qzevm_AddTimer(s, &timer, 50, late, nullptr) != 0)
      _exit(3);
    if (c.insideTimer) {
      auto complete = [](void* sess, void*, int, void*) {
        if (qz_TermComplete(static_cast<qz_SessionHandle>(sess)) != 0) _exit(4);
      };
      if (qzevm_AddTimer(s, &ender, 10, complete, nullptr) != 0) _exit(3);
      clock->advanceMs(11);
      loop.runOnce(0);
    } else if (qz_TermComplete(s) != 0) {
      _exit(4);
    }
    if (before != 1 || end != 1) _exit(5);
    if (loop.liveIo() != 0 || loop.liveTimers() != 0) _exit(6);
    if (write(fds[1], "x", 1) != 1) _exit(3);
    clock->advanceMs(100);
    loop.runOnce(0);
    loop.runOnce(0);
    _exit(0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(run(c), ::testing::ExitedWithCode(0), "") << "line " << c.line;
  }
}

// ---- session data --------------------------------------------------------------------------

TEST_F(SessionFixture, SessionData) {
  int x = 1, y = 2;
  void* v = &y;
  EXPECT_EQ(qz_SetSessionData(s, "never", nullptr), 0);
  EXPECT_EQ(qz_GetSessionData(s, "k", &v), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(qz_SetSessionData(s, "k", &x), 0);
  EXPECT_EQ(qz_SetSessionData(s, "k", &y), 0);
  EXPECT_EQ(qz_GetSessionData(s, "k", &v), 0);
  EXPECT_EQ(v, &y);
  EXPECT_EQ(qz_SetSessionData(s, "k", nullptr), 0);
  qz_GetSessionData(s, "k", &v);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(qz_SetSessionData(s, nullptr, &x), QZ_BAD_ARGUMENT);
  EXPECT_EQ(qz_SetSessionData(nullptr, "k", &x), QZ_BAD_SESSION);
  EXPECT_EQ(qz_GetSessionData(s, "k", nullptr), QZ_BAD_ARGUMENT);
}

// ---- message buffers ------------------------------------------------------------------------

TEST_F(SessionFixture, ViewsAndThePool) {
  int pooled = s->bufferPool.count;
  qzmb* owner = _qzmb_Alloc(s, 100);
  ASSERT_NE(owner, nullptr);
  std::memcpy(owner->data, "abcdefghij", 10);
  qzmb* view = _qzmb_CreateChild(owner, 2, 5);
  qzmb* viewOfView = _qzmb_CreateChild(view, 1, 2);
  EXPECT_EQ(viewOfView->parent, owner);
  EXPECT_EQ(std::memcmp(viewOfView->data, "de", 2), 0);
  EXPECT_EQ(owner->refs, 3);
  EXPECT_EQ(_qzmb_Release(owner), 2);
  EXPECT_EQ(_qzmb_Release(viewOfView), 0);
  // The view holds the owner's last reference: both go back to the pool.
  EXPECT_EQ(_qzmb_Release(view), 0);
  EXPECT_EQ(s->bufferPool.count, pooled + 3);
  // A view that grows becomes an owner of its own bytes.
  qzmb* o2 = _qzmb_Alloc(s, 10);
  std::memcpy(o2->data, "0123456789", 10);
  qzmb* v2 = _qzmb_CreateChild(o2, 4, 3);
  _qzmb_Release(o2);
  ASSERT_EQ(_qzmb_Expand(v2, 64), 1);
  EXPECT_EQ(v2->parent, nullptr);
  EXPECT_EQ(std::memcmp(v2->data, "456", 3), 0);
  _qzmb_Release(v2);
}

TEST_F(SessionFixture, PoolKeepsAtMost501Records) {
  std::vector<qzmb*> held;
  for (int i = 0; i < 600; i++) held.push_back(_qzmb_Alloc(s, 16));
  int start = s->bufferPool.count;
  EXPECT_EQ(start, 0);
  for (qzmb* b : held) _qzmb_Release(b);
  // A record is pooled while the pool holds 500 or fewer.
  EXPECT_EQ(s->bufferPool.count, 501);
}

}  // namespace
