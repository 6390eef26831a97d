// Framed sends and receives of the WIPC 1.0 client, over socket pairs and
// against the loopback daemon stand-in.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ipc/Wipc10Daemon.h"
#include "ipc/wipc10/wipc10Internal.h"
#include "support/Watchdog.h"

using namespace wipc10test;
using qmx::test::Watchdog;

namespace {

// A connection on one end of a socket pair; the test plays the daemon on the
// other end.
struct Pair {
  int fd = -1;    // ours, in the table
  int peer = -1;  // the daemon's end
  Pair(int enhanced, int maxMsg, int numMsgs, std::vector<uint8_t> bitmap = {0, 0, 0, 0},
       c_close_cb cb = nullptr) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd = sv[0];
    peer = sv[1];
    EXPECT_EQ(wipc10::adoptSocket(fd, enhanced, maxMsg, numMsgs, bitmap.data(), cb), 0);
  }
  ~Pair() {
    IpcProperty* p;
    if (c_get_property(fd, &p) == 0) c_ioctl(fd, WIPC10_IOCTL_CLOSE);
    if (peer >= 0) close(peer);
  }
  void feed(const std::vector<uint8_t>& b) const { ASSERT_TRUE(writeN(peer, b.data(), b.size())); }
  // Bytes the peer can read right now.
  std::vector<uint8_t> drain() const {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    while (waitIn(peer, 0)) {
      ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

timeval zeroTv() { return timeval{0, 0}; }

int recvOn(int fd, std::string* out, int size = 65536, timeval* tv = nullptr) {
  std::vector<char> buf(size_t(size > 0 ? size : 1));
  int len = -1, f = fd;
  timeval t{1, 0};
  int rc = c_recv(&f, buf.data(), size, &len, tv ? tv : &t);
  if (rc == 0) out->assign(buf.data(), size_t(len));
  return rc;
}

TEST(Wipc10Frames, SentBytesMatchTheFrameTables) {
  struct Row {
    int line;
    int enhanced;
    std::vector<uint8_t> bitmap;
    std::string payload;
    std::vector<uint8_t> want;
  };
  const Row rows[] = {
      {__LINE__, 0, {0, 0, 0, 0}, "", {0, 0, 0, 0x0A, 0, 4, 0, 0, 3, 5}},
      {__LINE__, 0, {0, 0, 0, 0}, "ab", {0, 0, 0, 0x0C, 0, 4, 0, 0, 'a', 'b', 3, 5}},
      {__LINE__, 1, {0, 0, 0, 0}, "xyz", {0, 8, 4, 5, 0, 'x', 'y', 'z'}},
      // The bitmap is echoed up to its first byte with bit 7 clear.
      {__LINE__, 1, {0x81, 0x82, 0x03, 0x7f}, "q", {0, 8, 4, 7, 0x81, 0x82, 0x03, 'q'}},
      {__LINE__, 1, {0x81, 0x82, 0x83, 0x84}, "", {0, 8, 4, 8, 0x81, 0x82, 0x83, 0x84}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Pair p(r.enhanced, 100, 4, r.bitmap);
    ASSERT_EQ(c_send(p.fd, r.payload.data(), int(r.payload.size()), 1), 0) << get_ipc_err();
    EXPECT_EQ(cs_errno, WIPC10_NO_ERROR);
    EXPECT_EQ(p.drain(), r.want);
  }
}

TEST(Wipc10Frames, ModeZeroBatchesUntilMoreThan2000Bytes) {
  Pair p(0, 1000, 10);
  std::string chunk(990, 'a');                       // 1000-byte frames
  ASSERT_EQ(c_send(p.fd, chunk.data(), 989, 0), 0);  // 999 queued
  ASSERT_EQ(c_send(p.fd, chunk.data(), 990, 0), 0);  // 1999 queued
  EXPECT_TRUE(p.drain().empty());
  ASSERT_EQ(c_send(p.fd, "x", 1, 0), 0);  // 2010 queued: written
  EXPECT_EQ(p.drain().size(), 2010u);
  ASSERT_EQ(c_send(p.fd, "y", 1, 0), 0);
  EXPECT_TRUE(p.drain().empty());
  ASSERT_EQ(c_ioctl(p.fd, WIPC10_IOCTL_FLUSH), 0);
  EXPECT_EQ(p.drain().size(), 11u);
}

TEST(Wipc10Frames, RingWrapsAndThePeerSeesEveryFrameInOrder) {
  Watchdog dog(std::chrono::seconds(20), "ring wrap");
  Pair p(0, 50, 3);  // ring of 180 bytes
  std::mt19937 rng(7);
  std::vector<std::string> sent;
  std::vector<uint8_t> got;
  for (int i = 0; i < 300; ++i) {
    std::string s(size_t(rng() % 51), char('a' + i % 26));
    ASSERT_EQ(c_send(p.fd, s.data(), int(s.size()), int(i % 3 == 0)), 0) << get_ipc_err();
    sent.push_back(s);
    auto d = p.drain();
    got.insert(got.end(), d.begin(), d.end());
  }
  ASSERT_EQ(c_ioctl(p.fd, WIPC10_IOCTL_FLUSH), 0);
  auto d = p.drain();
  got.insert(got.end(), d.begin(), d.end());
  std::vector<uint8_t> want;
  for (const std::string& s : sent) {
    auto f = stdFrame(s);
    want.insert(want.end(), f.begin(), f.end());
  }
  EXPECT_EQ(got, want);
}

TEST(Wipc10Frames, SendSizeLimits) {
  Pair p(0, 50, 2);  // ring of 120 bytes
  std::string big(121, 'z');
  EXPECT_EQ(c_send(p.fd, big.data(), 121, 0), -1);
  EXPECT_EQ(cs_errno, WIPC10_BUFFER_SMALL);
  EXPECT_EQ(c_send(p.fd, big.data(), -1, 0), -1);
  EXPECT_EQ(cs_errno, WIPC10_BUFFER_SMALL);
  // The peer reads nothing and its socket buffer is made tiny, so the ring
  // cannot be emptied: a frame that fits the ring but not its free room.
  Pair q(0, 60000, 3);
  int small = 4096;
  setsockopt(q.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(q.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string m(60000, 'm');
  int code = WIPC10_NO_ERROR;
  for (int i = 0; i < 10 && code == WIPC10_NO_ERROR; ++i)
    if (c_send(q.fd, m.data(), int(m.size()), 0) != 0) code = cs_errno;
  EXPECT_EQ(code, WIPC10_QUEUE_FULL);
  // The connection stays usable.
  IpcProperty* prop;
  EXPECT_EQ(c_get_property(q.fd, &prop), 0);
}

TEST(Wipc10Frames, ReceiveDeliversAndKeepsAFrameTooLargeForTheBuffer) {
  Pair p(0, 100, 2);
  std::string payload(20, 'k');
  p.feed(stdFrame(payload));
  std::string out;
  EXPECT_EQ(recvOn(p.fd, &out, 10), -1);
  EXPECT_EQ(cs_errno, WIPC10_BUFFER_SMALL);
  // The second call delivers without the socket: the peer's end is closed.
  shutdown(p.peer, SHUT_WR);
  EXPECT_EQ(recvOn(p.fd, &out, 20), 0);
  EXPECT_EQ(out, payload);
}

TEST(Wipc10Frames, EnhancedFramesWithLongerHeadersArriveInPieces) {
  Watchdog dog(std::chrono::seconds(10), "pieces");
  Pair p(1, 100, 3);
  auto f = enhFrame("payload!", {0x01, 0x02, 0x83});
  // Feed byte by byte; zero-time-out receives report 6 until it is whole.
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    timeval tv = zeroTv();
    EXPECT_EQ(recvOn(p.fd, &out, 100, &tv), -1);
    EXPECT_EQ(cs_errno, WIPC10_NO_MESSAGE);
    p.feed({f[i]});
  }
  EXPECT_EQ(recvOn(p.fd, &out), 0);
  EXPECT_EQ(out, "payload!");
}

TEST(Wipc10Frames, MalformedFramesCloseTheConnection) {
  Watchdog dog(std::chrono::seconds(20), "malformed");
  struct Row {
    int line;
    int enhanced;
    std::vector<uint8_t> bytes;
  };
  auto badTrailer = stdFrame("abc");
  badTrailer.back() = 6;
  const Row rows[] = {
      {__LINE__, 0, badTrailer},
      {__LINE__, 0, {0, 0, 0, 9, 0, 4, 0, 0, 3}},            // total below 8 + 2
      {__LINE__, 0, {0, 0, 0, 12, 0, 5, 0, 0, 1, 2, 3, 5}},  // type 5
      {__LINE__, 0, {0, 0, 0x10, 0, 0, 4, 0, 0}},            // larger than the buffer
      {__LINE__, 0, {0xff, 0xff, 0xff, 0xff, 0, 4, 0, 0}},   // 4 GB length
      {__LINE__, 1, {0, 4, 4, 4, 0}},                        // header below 5
      {__LINE__, 1, {0, 6, 4, 9, 0, 0}},                     // total below header
      {__LINE__, 1, {0, 9, 3, 5, 0, 1, 2, 3, 4}},            // type 3
      {__LINE__, 1, {0, 10, 4, 200, 0, 1, 2, 3, 4, 5}},      // header past the buffer
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    CloseLog::count() = 0;
    Pair p(r.enhanced, 100, 2, {0, 0, 0, 0}, CloseLog::cb);
    p.feed(r.bytes);
    std::string out;
    EXPECT_EQ(recvOn(p.fd, &out), -1);
    EXPECT_EQ(cs_errno, WIPC10_SYSTEM) << get_ipc_err();
    EXPECT_EQ(CloseLog::count().load(), 1);
    EXPECT_EQ(CloseLog::lastFd().load(), p.fd);
    EXPECT_EQ(CloseLog::lastArgs().load(), 115);
    EXPECT_EQ(recvOn(p.fd, &out), -1);
    EXPECT_EQ(cs_errno, WIPC10_NOT_OPEN);
  }
}

TEST(Wipc10Frames, PeerCloseNotifiesAndReportsServerGone) {
  CloseLog::count() = 0;
  Pair p(0, 100, 2, {0, 0, 0, 0}, CloseLog::cb);
  close(p.peer);
  p.peer = -1;
  std::string out;
  EXPECT_EQ(recvOn(p.fd, &out), -1);
  EXPECT_EQ(cs_errno, WIPC10_SERVER_GONE);
  EXPECT_NE(std::string(get_ipc_err()).find("'(no server name)'"), std::string::npos);
  EXPECT_EQ(CloseLog::count().load(), 1);
  EXPECT_EQ(CloseLog::lastArgs().load(), 115);
}

TEST(Wipc10Frames, FlushAfterAFailedWriteReportsTheFailure) {
  CloseLog::count() = 0;
  Pair p(0, 100, 4, {0, 0, 0, 0}, CloseLog::cb);
  ASSERT_EQ(c_send(p.fd, "abc", 3, 0), 0);  // batched, not written
  close(p.peer);
  p.peer = -1;
  EXPECT_EQ(c_ioctl(p.fd, WIPC10_IOCTL_FLUSH), -1);
  EXPECT_NE(cs_errno, WIPC10_NO_ERROR);
  EXPECT_EQ(CloseLog::count().load(), 1);
  EXPECT_EQ(c_send(p.fd, "abc", 3, 1), -1);
  EXPECT_EQ(cs_errno, WIPC10_NOT_OPEN);
}

TEST(Wipc10Frames, ControlCommands) {
  Pair p(0, 100, 2);
  EXPECT_EQ(c_ioctl(p.fd, 7), -1);
  EXPECT_EQ(cs_errno, WIPC10_ILLEGAL_ARGS);
  EXPECT_EQ(c_ioctl(p.fd, WIPC10_IOCTL_FLUSH_NOWAIT), 0);
  EXPECT_EQ(cs_errno, WIPC10_NO_ERROR);
  EXPECT_EQ(c_ioctl(p.fd, WIPC10_IOCTL_CLOSE), 0);
  EXPECT_EQ(c_ioctl(p.fd, WIPC10_IOCTL_CLOSE), -1);
  EXPECT_EQ(cs_errno, WIPC10_NOT_OPEN);
  EXPECT_EQ(c_ioctl(-3, WIPC10_IOCTL_CLOSE), -1);
  EXPECT_EQ(cs_errno, WIPC10_BAD_FD);
}

TEST(Wipc10Frames, ReceiveOnAnyConnectionTakesTurns) {
  Watchdog dog(std::chrono::seconds(20), "any connection");
  Pair a(0, 100, 2);
  Pair b(1, 100, 2);
  a.feed(stdFrame("from-a"));
  b.feed(enhFrame("from-b"));
  std::vector<std::string> got;
  std::vector<int> from;
  for (int i = 0; i < 2; ++i) {
    char buf[100];
    int fd = -1, len = 0;
    timeval tv{1, 0};
    ASSERT_EQ(c_recv(&fd, buf, sizeof buf, &len, &tv), 0) << get_ipc_err();
    got.emplace_back(buf, size_t(len));
    from.push_back(fd);
  }
  EXPECT_NE(from[0], from[1]);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(got[i], from[i] == a.fd ? "from-a" : "from-b");
  // Nothing left: a poll gives 6, a timed wait gives 6 after its time-out.
  char buf[10];
  int fd = -1, len = 0;
  timeval tv = zeroTv();
  EXPECT_EQ(c_recv(&fd, buf, sizeof buf, &len, &tv), -1);
  EXPECT_EQ(cs_errno, WIPC10_NO_MESSAGE);
  tv = timeval{0, 50000};
  EXPECT_EQ(c_recv(&fd, buf, sizeof buf, &len, &tv), -1);
  EXPECT_EQ(cs_errno, WIPC10_NO_MESSAGE);
  // A frame arriving during a blocking wait is delivered.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b.feed(enhFrame("late"));
  });
  fd = -1;
  ASSERT_EQ(c_recv(&fd, buf, sizeof buf, &len, nullptr), 0);
  late.join();
  EXPECT_EQ(fd, b.fd);
  EXPECT_EQ(std::string(buf, size_t(len)), "late");
  // A peer gone during a receive on any connection names that connection.
  close(a.peer);
  a.peer = -1;
  fd = -1;
  tv = timeval{1, 0};
  EXPECT_EQ(c_recv(&fd, buf, sizeof buf, &len, &tv), -1);
  EXPECT_EQ(cs_errno, WIPC10_SERVER_GONE);
  EXPECT_EQ(fd, a.fd);
}

TEST(Wipc10Frames, BlockingReceiveWithNoOpenConnectionReturns) {
  Watchdog dog(std::chrono::seconds(10), "blocking receive without connections");
  { Pair p(0, 10, 1); }  // the table exists, nothing is open
  char buf[10];
  int fd = -1, len = 0;
  EXPECT_EQ(c_recv(&fd, buf, sizeof buf, &len, nullptr), -1);
  EXPECT_EQ(cs_errno, WIPC10_NOT_OPEN);
  timeval tv = zeroTv();
  EXPECT_EQ(c_recv(&fd, buf, sizeof buf, &len, &tv), -1);
  EXPECT_EQ(cs_errno, WIPC10_NO_MESSAGE);
}

TEST(Wipc10Frames, ABlockedReceiverDoesNotHoldUpASenderOnAnotherThread) {
  Watchdog dog(std::chrono::seconds(20), "receiver and sender threads");
  Pair p(0, 200, 4);
  std::string got;
  int rc = -2;
  std::thread rx([&] {
    char buf[200];
    int fd = p.fd, len = 0;
    rc = c_recv(&fd, buf, sizeof buf, &len, nullptr);
    if (rc == 0) got.assign(buf, size_t(len));
  });
  // While rx waits, this thread sends a request; the peer answers it.
  ASSERT_EQ(c_send(p.fd, "ping", 4, 1), 0) << get_ipc_err();
  EXPECT_EQ(readStdFrame(p.peer), "ping");
  p.feed(stdFrame("pong"));
  rx.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, "pong");
}

TEST(Wipc10Frames, ThreadsOnTheirOwnConnectionsDoNotDisturbEachOther) {
  Watchdog dog(std::chrono::seconds(60), "threads");
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      Pair p(t % 2, 300, 4);
      std::thread echo([&] {
        for (int i = 0; i < kRounds; ++i) {
          std::string m = t % 2 ? readEnhFrame(p.peer) : readStdFrame(p.peer);
          auto f = t % 2 ? enhFrame(m) : stdFrame(m);
          writeN(p.peer, f.data(), f.size());
        }
      });
      for (int i = 0; i < kRounds; ++i) {
        std::string m = std::to_string(t) + ":" + std::to_string(i) + std::string(size_t(i), 'x');
        if (c_send(p.fd, m.data(), int(m.size()), 1) != 0) ++failures;
        std::string back;
        timeval tv{5, 0};
        if (recvOn(p.fd, &back, 300, &tv) != 0 || back != m) ++failures;
      }
      echo.join();
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Wipc10Frames, ExchangeWithTheDaemonStandIn) {
  Watchdog dog(std::chrono::seconds(20), "daemon exchange");
  for (int enhanced = 0; enhanced < 2; ++enhanced) {
    SCOPED_TRACE(enhanced);
    DaemonConfig cfg;
    cfg.maxMsg = 2000;
    cfg.bitmap = {0x05, 0x86};
    Daemon d(cfg);
    std::string name = "127.0.0.1:" + std::to_string(d.port());
    int fd = -1, maxMsg = 0, numMsgs = 0, enh = -1;
    int flags = WIPC10_BIND_ZERO_ADMIN | WIPC10_BIND_RENEGOTIATE | WIPC10_BIND_WAIT_TIME;
    if (enhanced) flags |= WIPC10_BIND_ENHANCED;
    CloseLog::count() = 0;
    ASSERT_EQ(c_bindEx(name.c_str(), &fd, &maxMsg, &numMsgs, CloseLog::cb, flags, 0, 1, &enh), 0)
        << get_ipc_err();
    int dfd = d.waitData();
    ASSERT_GE(dfd, 0);
    for (int i = 0; i < 50; ++i) {
      std::string m(size_t(i * 37 % 2000), char('A' + i % 26));
      ASSERT_EQ(c_send(fd, m.data(), int(m.size()), 1), 0);
      std::vector<uint8_t> bm;
      std::string echoed = enhanced ? readEnhFrame(dfd, nullptr, &bm) : readStdFrame(dfd);
      ASSERT_EQ(echoed, m);
      // Taken from the reply up to the byte with bit 7 set, echoed up to the
      // byte with bit 7 clear.
      if (enhanced) {
        EXPECT_EQ(bm, (std::vector<uint8_t>{0x05}));
      }
      auto f = enhanced ? enhFrame(m) : stdFrame(m);
      writeN(dfd, f.data(), f.size());
      std::string back;
      ASSERT_EQ(recvOn(fd, &back, 2000), 0) << get_ipc_err();
      EXPECT_EQ(back, m);
    }
    EXPECT_EQ(c_ioctl(fd, WIPC10_IOCTL_CLOSE), 0);
    EXPECT_EQ(CloseLog::count().load(), 1);
    EXPECT_EQ(CloseLog::lastFd().load(), fd);
    uint8_t x;
    EXPECT_FALSE(readN(dfd, &x, 1, 2000));  // the daemon sees the close
  }
}

}  // namespace
