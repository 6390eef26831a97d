// Sending, listening, requests and reconnection through the qzd program on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QzTestHelpers.h"
#include "support/FreePort.h"
#include "support/TestClock.h"

namespace {

using qmx::test::QzEventLoop;

struct Net : ::testing::Test {
  QzEventLoop loop;
  std::vector<qz_SessionHandle> sessions;
  void SetUp() override { qztest::quickLinks(); }
  void TearDown() override {
    for (auto s : sessions)
      if (s) qz_Term(s);
  }
  qz_SessionHandle join(const std::string& daemon) {
    qz_SessionHandle s = nullptr;
    EXPECT_EQ(qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", daemon.c_str()), 0);
    sessions.push_back(s);
    return s;
  }
  // Lets the daemon route: a few turns of the loop.
  void settle(int ms = 100) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) loop.runOnce(5);
  }
};

TEST_F(Net, PublishListenAndRequestThroughQzd) {
  qztest::QzdProcess qzd;
  ASSERT_TRUE(qzd.port());
  qz_SessionHandle a = join(qzd.daemon()), b = join(qzd.daemon());
  qztest::Inbox got;
  qz_ListenId wild, exact;
  ASSERT_EQ(qz_ListenSubject(a, &wild, "A.>", qztest::Inbox::take, &got), 0);
  ASSERT_EQ(qz_ListenSubject(a, &exact, "A.B", qztest::Inbox::take, &got), 0);
  settle(50);
  ASSERT_EQ(qz_Send(b, "A.B", QZMSG_STRING, 0, "hello"), 0);
  ASSERT_TRUE(loop.runUntil([&] { return got.got.size() == 2; }));
  EXPECT_EQ(got.got[0].subject, "A.B");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.got[0].data.data())), "hello");
  // After the close only the wildcard listen is announced.
  ASSERT_EQ(qz_Close(a, exact), 0);
  settle(50);
  got.got.clear();
  ASSERT_EQ(qz_Send(b, "A.B", QZMSG_NONE, 0, nullptr), 0);
  ASSERT_TRUE(loop.runUntil([&] { return got.got.size() == 1; }));
  settle(50);
  EXPECT_EQ(got.got.size(), 1u);
  // A request answered on the requester's inbox.
  auto serve = [](qz_SessionHandle s, const void*, const void* reply, int, uint32_t, const void*,
                  void*) {
    ASSERT_NE(reply, nullptr);
    int32_t answer = 7;
    qz_Send(s, static_cast<const char*>(reply), QZMSG_INT, 4, &answer);
  };
  qz_ListenId service;
  ASSERT_EQ(qz_ListenSubject(a, &service, "SVC", serve, nullptr), 0);
  settle(50);
  qztest::Inbox replies;
  qz_ListenId rpc;
  ASSERT_EQ(qz_Rpc(b, &rpc, "SVC", QZMSG_NONE, 0, nullptr, qztest::Inbox::take, &replies), 0);
  ASSERT_TRUE(loop.runUntil([&] { return replies.got.size() == 1; }));
  EXPECT_EQ(replies.got[0].subject.substr(0, 7), "_INBOX.");
  EXPECT_EQ(replies.got[0].type, QZMSG_INT);
  EXPECT_EQ(qz_Close(b, rpc), 0);
}

// The daemon routes a subject to a session while any of its listens on it
// is open; closing one of many listens leaves the others routed.
TEST_F(Net, TheDaemonRoutesASubjectUntilItsLastListenCloses) {
  qztest::QzdProcess qzd;
  ASSERT_TRUE(qzd.port());
  qz_SessionHandle a = join(qzd.daemon()), b = join(qzd.daemon());
  qztest::Inbox got;
  qz_ListenId first, second, wild;
  ASSERT_EQ(qz_ListenSubject(a, &first, "S.X", qztest::Inbox::take, &got), 0);
  ASSERT_EQ(qz_ListenSubject(a, &second, "S.X", qztest::Inbox::take, &got), 0);
  ASSERT_EQ(qz_ListenSubject(a, &wild, "W.*", qztest::Inbox::take, &got), 0);
  // Many other listens, closed again around the ones above.
  std::vector<qz_ListenId> others(300);
  for (size_t i = 0; i < others.size(); ++i)
    ASSERT_EQ(qz_ListenSubject(a, &others[i], ("S.O" + std::to_string(i)).c_str(),
                               qztest::Inbox::take, &got),
              0);
  for (qz_ListenId id : others) ASSERT_EQ(qz_Close(a, id), 0);
  ASSERT_EQ(qz_Close(a, first), 0);
  settle(50);
  // "S.X" still has a listen of a's; "W.Y" matches the wildcard one; an
  // "S.O" subject no longer reaches a.
  ASSERT_EQ(qz_Send(b, "S.O7", QZMSG_NONE, 0, nullptr), 0);
  ASSERT_EQ(qz_Send(b, "S.X", QZMSG_NONE, 0, nullptr), 0);
  ASSERT_EQ(qz_Send(b, "W.Y", QZMSG_NONE, 0, nullptr), 0);
  ASSERT_TRUE(loop.runUntil([&] { return got.got.size() >= 2; }));
  settle(50);
  ASSERT_EQ(got.got.size(), 2u);
  EXPECT_EQ(got.got[0].subject, "S.X");
  EXPECT_EQ(got.got[1].subject, "W.Y");
  // With its last listen closed, "S.X" is no longer routed to a; the
  // wildcard still is.
  ASSERT_EQ(qz_Close(a, second), 0);
  settle(50);
  got.got.clear();
  ASSERT_EQ(qz_Send(b, "S.X", QZMSG_NONE, 0, nullptr), 0);
  ASSERT_EQ(qz_Send(b, "W.Z", QZMSG_NONE, 0, nullptr), 0);
  ASSERT_TRUE(loop.runUntil([&] { return got.got.size() >= 1; }));
  settle(50);
  ASSERT_EQ(got.got.size(), 1u);
  EXPECT_EQ(got.got[0].subject, "W.Z");
  EXPECT_EQ(qz_Close(a, wild), 0);
}

TEST_F(Net, ReservedSubjectsHooksAndTheConnectedAdvisory) {
  qztest::QzdProcess qzd;
  qz_SessionHandle a = join(qzd.daemon());
  qztest::Inbox sys;
  qz_ListenId l;
  ASSERT_EQ(qz_ListenSubject(a, &l, "_QZ.INFO.SYSTEM.QZD.CONNECTED", qztest::Inbox::take, &sys), 0);
  ASSERT_TRUE(loop.runUntil([&] { return sys.got.size() == 1; }));
  qztest::Inbox got;
  ASSERT_EQ(qz_ListenSubject(a, &l, "_QZ.>", qztest::Inbox::take, &got), 0);
  settle(50);
  EXPECT_EQ(qz_Send(a, "_QZ.WARN.SYSTEM", QZMSG_NONE, 0, nullptr), QZ_BAD_SUBJECT);
  EXPECT_EQ(qz_Send(a, "_QZ.ERROR.SYSTEM.X", QZMSG_NONE, 0, nullptr), QZ_BAD_SUBJECT);
  EXPECT_EQ(qz_Send(a, "_QZ.DEBUG.SYSTEM.X", QZMSG_NONE, 0, nullptr), 0);
  EXPECT_EQ(qz_Send(a, "_QZ.WARN.OTHER.X", QZMSG_NONE, 0, nullptr), 0);
  ASSERT_TRUE(loop.runUntil([&] { return got.got.size() == 2; }));
  // A request on a reserved subject keeps its reply listen with the caller.
  qz_ListenId rpc = nullptr;
  EXPECT_EQ(qz_Rpc(a, &rpc, "_QZ.WARN.SYSTEM.X", QZMSG_NONE, 0, nullptr, qztest::Inbox::take, &got),
            QZ_BAD_SUBJECT);
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(qz_Close(a, rpc), 0);
  // Two before-send hooks, the first vetoing: the second never runs.
  static int second;
  second = 0;
  qz_HookId h1, h2;
  qz_AddBeforeSendHook(
      a, &h1, [](qz_SessionHandle, qzmb*, void*) { return 5; }, nullptr);
  qz_AddBeforeSendHook(
      a, &h2, [](qz_SessionHandle, qzmb*, void*) { return ++second, 0; }, nullptr);
  got.got.clear();
  EXPECT_EQ(qz_Send(a, "_QZ.DEBUG.X", QZMSG_NONE, 0, nullptr), 5);
  EXPECT_EQ(second, 0);
  settle(100);
  EXPECT_TRUE(got.got.empty());
}

TEST_F(Net, DisconnectAdvisoryReconnectAndResumedDelivery) {
  qmx::test::ScopedTestClock clock;
  // The daemon comes back on its port while the session retries it: a port
  // the kernel never hands out by itself.
  const uint16_t port = static_cast<uint16_t>(qmx::test::freePort());
  auto qzd = std::make_unique<qztest::QzdProcess>(std::vector<std::string>{}, port);
  ASSERT_EQ(qzd->port(), port);
  qz_SessionHandle a = join(qzd->daemon());
  qztest::Inbox warn, data;
  static int reconnects;
  reconnects = 0;
  qz_HookId h;
  qz_AddDaemonReconnectHook(
      a, &h, [](qz_SessionHandle, qzmb*, void*) { return ++reconnects, 0; }, nullptr);
  qz_ListenId l;
  ASSERT_EQ(qz_ListenSubject(a, &l, "_QZ.WARN.SYSTEM.>", qztest::Inbox::take, &warn), 0);
  ASSERT_EQ(qz_ListenSubject(a, &l, "A.B", qztest::Inbox::take, &data), 0);
  settle(50);
  qzd.reset();  // the daemon goes away
  ASSERT_TRUE(loop.runUntil([&] { return !warn.got.empty(); }));
  EXPECT_EQ(warn.got[0].subject, "_QZ.WARN.SYSTEM.QZD.DISCONNECTED");
  settle(100);  // the first attempt, at once, fails
  EXPECT_EQ(a->link, nullptr);
  qzd = std::make_unique<qztest::QzdProcess>(std::vector<std::string>{}, port);
  ASSERT_EQ(qzd->port(), port);
  settle(50);
  EXPECT_EQ(a->link, nullptr);  // the next attempt waits 15 s
  clock->advanceMs(15001);
  ASSERT_TRUE(loop.runUntil([&] { return a->link != nullptr; }));
  EXPECT_EQ(reconnects, 1);
  qz_SessionHandle b = join(qzd->daemon());
  settle(50);
  ASSERT_EQ(qz_Send(b, "A.B", QZMSG_NONE, 0, nullptr), 0);
  ASSERT_TRUE(loop.runUntil([&] { return data.got.size() == 1; }));
}

TEST_F(Net, SendOnALostLinkGives22BeforeHooks) {
  auto qzd = std::make_unique<qztest::QzdProcess>();
  qz_SessionHandle a = join(qzd->daemon());
  static int hooks;
  hooks = 0;
  qz_HookId h;
  qz_AddBeforeSendHook(
      a, &h, [](qz_SessionHandle, qzmb*, void*) { return ++hooks, 0; }, nullptr);
  ASSERT_TRUE(qzd->command("stop"));  // no reconnect succeeds meanwhile
  ASSERT_TRUE(qzd->command("drop"));
  testing::internal::CaptureStderr();  // nobody listens to the advisory: its text goes here
  ASSERT_TRUE(loop.runUntil([&] { return a->link == nullptr; }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("QZD.DISCONNECTED"), std::string::npos);
  EXPECT_EQ(qz_Send(a, "A", QZMSG_NONE, 0, nullptr), QZ_NOT_CONNECTED);
  EXPECT_EQ(hooks, 0);
}

}  // namespace
