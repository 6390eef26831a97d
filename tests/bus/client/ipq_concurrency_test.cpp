// The inter-process queue over a socket pair: immediate writes, coalescing
// while a write is stalled, pending limits, pings, goodbyes, the drain
// budget, the flush back-off and broken headers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "QzTestHelpers.h"
#include "support/TestClock.h"

namespace {

using qmx::test::QzEventLoop;

std::vector<unsigned char> frame(uint32_t size, unsigned char fill = 'x') {
  std::vector<unsigned char> f(size, fill);
  qz_set_u32(f.data(), size);
  qz_set_u32(f.data() + 4, QZMSG_MAGIC);
  return f;
}

struct IpqFixture : ::testing::Test {
  qmx::test::ScopedTestClock clock;
  QzEventLoop loop;
  qz_SessionHandle s = nullptr;
  qz_Ipq* q = nullptr;
  int peer = -1;
  std::vector<uint32_t> delivered;
  int noPeer = 0;

  void SetUp() override { qz_SetLinkTimes(1000, 300, 10); }
  void open(uint16_t pendingLimit = 0, bool smallBuffers = true) {
    ASSERT_EQ(qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", "-"), 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (smallBuffers) {
      int size = 4096;
      setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    peer = fds[1];
    unsigned char desc[64];
    _qz_ipqDescribeTransport(desc);
    qz_set_u16(desc + 8, pendingLimit);
    ASSERT_EQ(_qz_ipqInit(&q, s, desc, fds[0]), 0);
    _qz_ipqSetDataAvailCB(
        q,
        [](qz_Ipq*, qzmb* m, void* c) {
          static_cast<IpqFixture*>(c)->delivered.push_back(m->size);
        },
        this);
    _qz_ipqSetNoPeerCB(
        q, [](qz_Ipq*, void* c) { static_cast<IpqFixture*>(c)->noPeer++; }, this);
  }
  void TearDown() override {
    if (q) _qz_ipqTerminate(q, 0);
    if (s) qz_Term(s);
    if (peer >= 0) close(peer);
  }
  bool enqueue(uint32_t size) {
    auto f = frame(size);
    qzmb* m = _qzmb_Alloc(s, size);
    std::memcpy(m->data, f.data(), size);
    int ok = _qz_ipqEnqueue(q, m, 0);
    _qzmb_Release(m);
    return ok == 1;
  }
  std::vector<unsigned char> readPeer(size_t max = 1 << 20) {
    std::vector<unsigned char> got(max);
    ssize_t n = recv(peer, got.data(), got.size(), MSG_DONTWAIT);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return got;
  }
  // Ends the queue gracefully; the milliseconds it took.
  long gracefulEndMs() {
    const auto start = std::chrono::steady_clock::now();
    _qz_ipqTerminate(q, 1);
    q = nullptr;
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
  }
  void drainPeer() {
    while (!readPeer().empty()) {
    }
  }
};

TEST_F(IpqFixture, IdleQueueWritesAtOnce) {
  open();
  ASSERT_TRUE(enqueue(20));
  EXPECT_EQ(readPeer().size(), 20u);
  EXPECT_EQ(_qz_ipqPendingMessages(q), 0u);
  EXPECT_EQ(loop.liveIo(_qz_ipqSocket(q), QZEVM_WRITE), 0);
}

TEST_F(IpqFixture, StalledWritesCoalesceIntoBatches) {
  open();
  ASSERT_TRUE(enqueue(200000));  // more than the socket takes
  EXPECT_EQ(loop.liveIo(_qz_ipqSocket(q), QZEVM_WRITE), 1);
  for (int i = 0; i < 40; i++) ASSERT_TRUE(enqueue(100));
  EXPECT_EQ(_qz_ipqPendingBatches(q), 1);  // 4000 bytes in one 8192-byte batch
  ASSERT_TRUE(enqueue(10000));             // larger than the coalescing size: its own batch
  EXPECT_EQ(_qz_ipqPendingBatches(q), 2);
  ASSERT_TRUE(enqueue(100));
  EXPECT_EQ(_qz_ipqPendingBatches(q), 3);
  EXPECT_EQ(_qz_ipqPendingMessages(q), 43u);
  // The reader drains; the flush event writes everything, in order.
  std::vector<unsigned char> all;
  for (int turn = 0; turn < 2000 && all.size() < 200000u + 4000 + 10000 + 100; turn++) {
    auto got = readPeer();
    all.insert(all.end(), got.begin(), got.end());
    loop.runOnce(1);
  }
  ASSERT_EQ(all.size(), 214100u);
  EXPECT_EQ(qz_get_u32(all.data() + 200000), 100u);
  EXPECT_EQ(qz_get_u32(all.data() + 204000), 10000u);
  EXPECT_EQ(_qz_ipqPendingMessages(q), 0u);
  EXPECT_EQ(loop.liveIo(_qz_ipqSocket(q), QZEVM_WRITE), 0);
}

TEST_F(IpqFixture, PendingLimitDiscardsTheOldestUntouchedBatch) {
  open(2000);
  ASSERT_TRUE(enqueue(200000));
  int accepted = 0;
  for (int i = 0; i < 1998; i++) accepted += enqueue(5000 + (i % 2));  // one batch each
  EXPECT_EQ(accepted, 1998);
  EXPECT_EQ(_qz_ipqPendingMessages(q), 1999u);
  EXPECT_FALSE(enqueue(5000));  // the count reaches 2000
  EXPECT_EQ(_qz_ipqState(q), QZ_IPQ_LIMIT);
  EXPECT_EQ(_qz_ipqPendingMessages(q), 1999u);
  EXPECT_EQ(_qz_ipqPendingBatches(q), 1998);
}

TEST_F(IpqFixture, DroppedBatchLeavesTheCounters) {
  open();
  ASSERT_TRUE(enqueue(200000));
  ASSERT_TRUE(enqueue(100));
  close(peer);
  peer = -1;
  loop.runOnce(10);  // the flush event finds the peer gone
  EXPECT_EQ(_qz_ipqState(q), QZ_IPQ_PEER_GONE);
  EXPECT_EQ(_qz_ipqPendingMessages(q), 1u);  // only the batch still waiting
  EXPECT_EQ(_qz_ipqPendingBytes(q), 100u);
}

TEST_F(IpqFixture, PingsAreSkippedAndGoodbyeIsAnswered) {
  open(0, false);
  auto ping = frame(8);
  auto msg = frame(30);
  std::vector<unsigned char> both(ping);
  both.insert(both.end(), msg.begin(), msg.end());
  ASSERT_EQ(send(peer, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
  loop.runOnce(50);
  EXPECT_EQ(delivered, (std::vector<uint32_t>{30}));
  unsigned char bye[8] = {};
  ASSERT_EQ(send(peer, bye, 8, 0), 8);
  loop.runOnce(50);
  EXPECT_EQ(noPeer, 1);
  auto answer = readPeer();
  EXPECT_EQ(answer, std::vector<unsigned char>(8, 0));
}

TEST_F(IpqFixture, FramesSplitAcrossReadsAndSeveralInOneRead) {
  open(0, false);
  auto f1 = frame(100, 'a'), f2 = frame(50, 'b'), f3 = frame(9, 'c');
  ASSERT_EQ(send(peer, f1.data(), 5, 0), 5);  // half a header
  loop.runOnce(20);
  ASSERT_EQ(send(peer, f1.data() + 5, 60, 0), 60);
  loop.runOnce(20);
  EXPECT_TRUE(delivered.empty());
  std::vector<unsigned char> rest(f1.begin() + 65, f1.end());
  rest.insert(rest.end(), f2.begin(), f2.end());
  rest.insert(rest.end(), f3.begin(), f3.end());
  ASSERT_EQ(send(peer, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  loop.runOnce(20);
  EXPECT_EQ(delivered, (std::vector<uint32_t>{100, 50, 9}));
}

TEST_F(IpqFixture, DrainBudgetPerReadableEvent) {
  open(0, false);
  std::vector<unsigned char> all;
  for (int i = 0; i < 7; i++) {
    auto f = frame(1000);
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_EQ(send(peer, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
  loop.runOnce(20);
  EXPECT_EQ(delivered.size(), 5u);  // the fifth starts below 4096
  loop.runOnce(20);
  EXPECT_EQ(delivered.size(), 7u);
}

TEST_F(IpqFixture, BrokenHeadersEndThePeer) {
  struct Case {
    uint32_t size;
    uint32_t magic;
  } cases[] = {{4, QZMSG_MAGIC}, {0x4000001, QZMSG_MAGIC}, {100, 0x12345678}};
  for (const auto& c : cases) {
    open(0, false);
    unsigned char h[8];
    qz_set_u32(h, c.size);
    qz_set_u32(h + 4, c.magic);
    ASSERT_EQ(send(peer, h, 8, 0), 8);
    loop.runOnce(20);
    EXPECT_EQ(noPeer, 1) << c.size;
    EXPECT_TRUE(delivered.empty());
    TearDown();
    q = nullptr;
    s = nullptr;
    peer = -1;
    noPeer = 0;
  }
}

TEST_F(IpqFixture, KeepAlivePingAfterAnIdleMinute) {
  open(0, false);
  clock->advanceMs(60001);
  loop.runOnce(0);
  EXPECT_EQ(readPeer(), frame(8));
  ASSERT_TRUE(enqueue(20));  // traffic: the next minute sends nothing
  EXPECT_EQ(readPeer().size(), 20u);
  clock->advanceMs(60001);
  loop.runOnce(0);
  EXPECT_TRUE(readPeer().empty());
  clock->advanceMs(60001);
  loop.runOnce(0);
  EXPECT_EQ(readPeer(), frame(8));
}

TEST_F(IpqFixture, TimerBackOffWithoutWriteReadiness) {
  loop.refuseWriteReadiness = true;
  open();
  ASSERT_TRUE(enqueue(200000));
  EXPECT_EQ(_qz_ipqFlushInterval(q), 4u);
  std::vector<uint32_t> seen;
  for (int i = 0; i < 10; i++) {
    clock->advanceMs(_qz_ipqFlushInterval(q) + 1);
    loop.runOnce(0);
    seen.push_back(_qz_ipqFlushInterval(q));
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{8, 16, 32, 64, 128, 256, 512, 1000, 1000, 1000}));
  readPeer(8192);  // room for progress
  clock->advanceMs(1001);
  loop.runOnce(0);
  EXPECT_EQ(_qz_ipqFlushInterval(q), 4u);
}

TEST_F(IpqFixture, GracefulEndWritesPendingThenGoodbye) {
  open();
  ASSERT_TRUE(enqueue(20000));
  ASSERT_TRUE(enqueue(100));
  // The reader, on a thread of its own, takes everything and closes once it
  // has the goodbye; the end waits for that close. Every read has a time
  // limit, so a goodbye that never comes ends the reader too.
  const int reader = peer;
  peer = -1;
  std::vector<unsigned char> all;
  std::thread read([reader, &all] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    unsigned char buf[4096];
    while (all.size() < 20108 && std::chrono::steady_clock::now() < end) {
      struct pollfd p = {reader, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(reader, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.insert(all.end(), buf, buf + n);
    }
    close(reader);
  });
  _qz_ipqTerminate(q, 1);
  q = nullptr;
  read.join();
  ASSERT_EQ(all.size(), 20108u);
  EXPECT_EQ(std::vector<unsigned char>(all.end() - 8, all.end()), std::vector<unsigned char>(8, 0));
}

TEST_F(IpqFixture, GracefulEndDoesNotWaitForeverForTheClose) {
  qz_SetLinkTimes(0, 200, 0);
  open(0, false);
  auto start = std::chrono::steady_clock::now();
  _qz_ipqTerminate(q, 1);  // the peer never closes
  q = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(readPeer(), std::vector<unsigned char>(8, 0));
}

// The goodbye time bounds the whole graceful end, not the flush and then the
// wait for the peer's close each: a peer that takes the last writes late
// (a link that loses packets) and then never closes holds the end the
// goodbye time in all, not its write time plus that again.
TEST_F(IpqFixture, GracefulEndHasOneDeadlineForTheFlushAndTheClose) {
  constexpr long kGoodbyeMs = 500;
  constexpr long kLateReadMs = 300;
  qz_SetLinkTimes(0, kGoodbyeMs, 0);
  open();
  ASSERT_TRUE(enqueue(200000));  // more than the socket takes
  pid_t child = fork();
  if (child == 0) {
    // Reads nothing for a while, then everything up to the goodbye, and
    // keeps the connection open without closing it.
    usleep(kLateReadMs * 1000);
    size_t got = 0;
    unsigned char last[8] = {1};
    unsigned char buf[4096];
    while (got < 200008) {
      ssize_t n = recv(peer, buf, sizeof buf, 0);
      if (n <= 0) _exit(2);
      got += size_t(n);
      if (n >= 8) std::memcpy(last, buf + n - 8, 8);
    }
    const bool goodbyeLast =
        got == 200008 && std::all_of(last, last + 8, [](unsigned char c) { return c == 0; });
    usleep(1200 * 1000);
    _exit(goodbyeLast ? 0 : 1);
  }
  close(peer);
  peer = -1;
  const long tookMs = gracefulEndMs();
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the goodbye came last";
  EXPECT_GE(tookMs, kGoodbyeMs - 20) << "the peer never closes";
  // Two deadlines would end it at about kLateReadMs + kGoodbyeMs.
  EXPECT_LT(tookMs, kGoodbyeMs + kLateReadMs / 2);
}

// The link's cancel check (q's exit, on the adapter's thread) ends a
// graceful end's waits after their first 100 ms slice instead of at the
// goodbye time, whatever the peer does: it never closes, or it stopped
// reading with a batch unwritten. What the peer has room for still goes,
// the goodbye last.
TEST_F(IpqFixture, GracefulEndGivesWayToTheCancelCheckAfterItsFirstSlice) {
  struct Row {
    int line;
    size_t unwritten;  // bytes enqueued that the peer never reads
    bool goodbyeSent;  // the peer finds the goodbye last
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, 0,      true},   // silent: reads nothing, never closes
      {__LINE__, 100,    true},   // the same, with a batch that fits: it, then the goodbye
      {__LINE__, 200000, false},  // stopped reading: the socket is full
  };
  // clang-format on
  static std::atomic<int> cancel;
  struct CancelCheck {
    CancelCheck() {
      qz_SetConnectCancel([] { return cancel.load(); });
    }
    ~CancelCheck() { qz_SetConnectCancel(nullptr); }
  } check;
  // Without the check the end would wait the goodbye time, 10 s: half of
  // it bounds the end (the first slice, 100 ms, is all it should take).
  qz_SetLinkTimes(0, 10000, 0);
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    cancel = 1;
    open();
    if (r.unwritten > 0) ASSERT_TRUE(enqueue(static_cast<uint32_t>(r.unwritten)));
    const long tookMs = gracefulEndMs();
    EXPECT_GE(tookMs, 90) << "the first slice is the peer's";
    EXPECT_LT(tookMs, 5000);
    std::vector<unsigned char> got;
    for (auto more = readPeer(); !more.empty(); more = readPeer())
      got.insert(got.end(), more.begin(), more.end());
    const bool goodbyeLast =
        got.size() >= 8 &&
        std::vector<unsigned char>(got.end() - 8, got.end()) == std::vector<unsigned char>(8, 0);
    EXPECT_EQ(goodbyeLast, r.goodbyeSent) << got.size() << " bytes";
    if (r.goodbyeSent) EXPECT_EQ(got.size(), r.unwritten + 8);
    close(peer);
    peer = -1;
    qz_Term(s);
    s = nullptr;
  }
}

TEST_F(IpqFixture, FastProducerAdvisoryAt1000Pending) {
  open();
  qztest::Inbox inbox;
  qz_ListenId l;
  ASSERT_EQ(
      qz_ListenSubject(s, &l, "_QZ.WARN.SYSTEM.CLIENT.FASTPRODUCER", qztest::Inbox::take, &inbox),
      0);
  s->link = q;  // the session sends through this queue
  std::vector<char> big(300000, 'b');
  ASSERT_EQ(qz_Send(s, "A.B", QZMSG_OPAQUE, static_cast<uint32_t>(big.size()), big.data()), 0);
  int advisoriesAt1000 = -1;
  for (int i = 1; i <= 1200; i++) {
    ASSERT_EQ(qz_Send(s, "A.B", QZMSG_STRING, 0, "x"), 0);
    if (inbox.got.size() == 1 && advisoriesAt1000 < 0)
      advisoriesAt1000 = static_cast<int>(_qz_ipqPendingMessages(q));
  }
  EXPECT_EQ(advisoriesAt1000, 1000);
  EXPECT_EQ(inbox.got.size(), 3u);  // the 1st, 101st and 201st condition
  s->link = nullptr;
}

}  // namespace
