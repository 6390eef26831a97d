// Synchronous sessions against qzd: bounded waits, pings that do not end a
// wait, and a daemon that goes away.
#include <gtest/gtest.h>

#include "QzTestHelpers.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sync : ::testing::Test {
  qz_SessionHandle s = nullptr;
  void SetUp() override { qztest::quickLinks(); }
  void TearDown() override {
    if (s) qz_Term(s);
  }
};

TEST_F(Sync, OnlySynchronousSessionsWait) {
  qmx::test::QzEventLoop loop;
  qz_SessionHandle async = nullptr;
  ASSERT_EQ(qz_InitSessionOps(&async, loop.manager(), loop.ops(), "", "", "-"), 0);
  EXPECT_EQ(qz_NextMessage(async, 0), QZ_BAD_ARGUMENT);
  qz_Term(async);
  EXPECT_EQ(qz_NextMessage(nullptr, 0), QZ_BAD_SESSION);
}

TEST_F(Sync, LimitsAndPings) {
  qztest::QzdProcess qzd({"--ping-ms", "100"});
  ASSERT_EQ(qz_InitSync(&s, "", "", qzd.daemon().c_str()), 0);
  // A limit of 0 is a poll; one taken as no limit, or a limit not kept,
  // would wait for ever (the pings end no wait), and one taken in seconds
  // would wait 250 s: the bounds leave a loaded machine seconds.
  auto start = Clock::now();
  EXPECT_EQ(qz_NextMessage(s, 0), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  start = Clock::now();
  EXPECT_EQ(qz_NextMessage(s, 250), 0);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(240));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  // Pings arrive every 100 ms of idleness; the wait still lasts its limit.
  start = Clock::now();
  EXPECT_EQ(qz_NextMessage(s, 600), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(590));
}

TEST_F(Sync, DeliveryAndTheDaemonGoingAway) {
  qztest::QzdProcess qzd;
  ASSERT_EQ(qz_InitSync(&s, "", "", qzd.daemon().c_str()), 0);
  qztest::Inbox got, warn;
  qz_ListenId l;
  ASSERT_EQ(qz_ListenSubject(s, &l, "X.Y", qztest::Inbox::take, &got), 0);
  ASSERT_EQ(qz_ListenSubject(s, &l, "_QZ.WARN.SYSTEM.>", qztest::Inbox::take, &warn), 0);
  qz_NextMessage(s, 50);  // let the daemon take the listens
  ASSERT_EQ(qz_Send(s, "X.Y", QZMSG_STRING, 0, "own"), 0);
  for (int i = 0; i < 20 && got.got.empty(); i++) ASSERT_EQ(qz_NextMessage(s, 100), 0);
  ASSERT_EQ(got.got.size(), 1u);
  ASSERT_TRUE(qzd.command("drop"));
  EXPECT_EQ(qz_NextMessage(s, 2000), QZ_NOT_CONNECTED);
  ASSERT_EQ(warn.got.size(), 1u);
  EXPECT_EQ(warn.got[0].subject, "_QZ.WARN.SYSTEM.QZD.DISCONNECTED");
  // At once, no reconnect: a call that waited would take its limit, 10 s.
  auto start = Clock::now();
  EXPECT_EQ(qz_NextMessage(s, 10000), QZ_NOT_CONNECTED);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));
}

TEST_F(Sync, TermInsideNextMessage) {
  qztest::QzdProcess qzd;
  ASSERT_EQ(qz_InitSync(&s, "", "", qzd.daemon().c_str()), 0);
  static int termResult;
  termResult = -1;
  qz_ListenId l;
  auto cb = [](qz_SessionHandle sess, const void*, const void*, int, uint32_t, const void*, void*) {
    termResult = qz_Term(sess);
  };
  ASSERT_EQ(qz_ListenSubject(s, &l, "T", cb, nullptr), 0);
  qz_NextMessage(s, 50);
  ASSERT_EQ(qz_Send(s, "T", QZMSG_NONE, 0, nullptr), 0);
  for (int i = 0; i < 20 && termResult < 0; i++) ASSERT_EQ(qz_NextMessage(s, 100), 0);
  EXPECT_EQ(termResult, 0);
  s = nullptr;  // freed when qz_NextMessage returned
}

}  // namespace
