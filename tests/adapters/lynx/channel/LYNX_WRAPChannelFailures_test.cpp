// The channel wrapper's rarer paths against real peers on 127.0.0.1: a
// handshake that moves to a new socket, a server that refuses the channel,
// a fragmented write that finds no session buffer, output buffers used up,
// and flushing that never catches up with a slow reader.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "adapters/lynx/channel/LYNX_WRAPChannelConnection.h"
#include "adapters/lynx/lynx_test_util.h"
#include "support/peers/WireChannelPeer.h"
#include "wire/wireChanTestUtil.h"

namespace {

using lynxtest::Pump;
using lynxtest::TestChannel;
using qmx::common::QMX_String;
using qmx::test::ConnWorld;
using qmx::test::WireChannelPeer;
using wiretest::Bytes;
namespace sl = qmx::sessionLayer;

bool logged(const std::vector<uint32_t>& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id & 0xFFFFu) != ids.end();
}

std::string cfg(const std::vector<std::string>& lines) {
  std::string out = "Connections\\W\\connectionType = \"LYNX\"\n";
  for (const std::string& l : lines) out += "Connections\\W\\" + l + "\n";
  return out;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Socket buffers this small make a peer that does not read hold back the
// writer after a few kilobytes instead of megabytes.
void shrink(int fd, int option) {
  int size = 4096;
  setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
}

// A consumer wrapper and a byte-scripted server (a plain listening socket):
// the test reads the connection requests and writes the answers itself.
struct AgainstRawServer {
  explicit AgainstRawServer(const std::vector<std::string>& extra = {})
      : world(cfg([&] {
          std::vector<std::string> l = {"hostName = \"127.0.0.1\"",
                                        "lynxPort = \"" + listener.service() + "\""};
          l.insert(l.end(), extra.begin(), extra.end());
          return l;
        }())),
        ch("W", sl::LYNX_WRAPCore::LYNX_WRAP_CONSUMER) {}
  ~AgainstRawServer() {
    for (int fd : accepted) ::close(fd);
  }
  bool start() {
    LynxError err{};
    return ch.initializeChannel(&pump.notifier, lynxtest::connectionTree(world, "W"), nullptr,
                                &err);
  }
  // The next connection to the listener, taken while the wrapper runs.
  int acceptOne() {
    if (!pump.until([&] { return readable(listener.fd); })) return -1;
    accepted.push_back(listener.accept());
    return accepted.back();
  }
  // The wrapper's whole connection request on `fd` (its version is byte 6).
  Bytes request(int fd) {
    if (!pump.until([&] { return readable(fd); })) return {};
    Bytes head = wiretest::readExactly(fd, 2);
    if (head.size() < 2) return head;
    Bytes rest = wiretest::readExactly(fd, size_t((head[0] << 8 | head[1]) - 2));
    return wiretest::cat({head, rest});
  }

  wiretest::RawListener listener;
  ConnWorld world;
  Pump pump;
  TestChannel ch;
  std::vector<int> accepted;
};

Bytes encoded(XnlMsg m) {
  std::vector<char> out(1024);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  EXPECT_EQ(lynxEncodeMsg(&b, &it, &m), 0);
  return Bytes(out.data(), it.curPos);
}

TEST(LynxWrapChannelHandshake, MovesItsRegistrationsWhenTheSocketChanges) {
  AgainstRawServer s;
  ASSERT_TRUE(s.start());
  const int oldSocket = s.ch.registeredSocket();
  ASSERT_GT(oldSocket, 0);
  int first = s.acceptOne();
  ASSERT_GE(first, 0);
  Bytes r1 = s.request(first);
  ASSERT_GE(r1.size(), 7u);
  EXPECT_EQ(r1[6], 20);
  // A server of the older version drops a request for 20: the transport
  // asks again for 19 on a new socket, and the wrapper must follow it.
  ::close(first);
  s.accepted.clear();
  int second = s.acceptOne();
  ASSERT_GE(second, 0);
  Bytes r2 = s.request(second);
  ASSERT_GE(r2.size(), 7u);
  EXPECT_EQ(r2[6], 19);
  ASSERT_NE(s.ch.channel(), nullptr);
  EXPECT_NE(s.ch.registeredSocket(), oldSocket);
  EXPECT_EQ(s.ch.registeredSocket(), s.ch.channel()->socket);

  wiretest::writeAll(second, wiretest::ack19());
  ASSERT_TRUE(s.pump.until([&] { return s.ch.connected == 1; }));
  EXPECT_EQ(s.ch.disconnected, 0);
  std::vector<uint32_t> ids = s.world.takeLogIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x2791u), 1);  // in progress, logged once

  // Both directions run on the new socket.
  std::vector<char> payload;
  wiretest::writeAll(second, wiretest::frame(encoded(lynxtest::update(6, 8, payload, 20))));
  ASSERT_TRUE(s.pump.until([&] { return !s.ch.classes.empty(); }));
  EXPECT_EQ(s.ch.streams[0], 8);
  XnlMsg req = lynxtest::request(6, 9, "IBM.N");
  QMX_String error;
  ASSERT_TRUE(s.ch.writeToLYNX(&req, &error)) << error.c_str();
  s.pump.spin(5);
  EXPECT_FALSE(wiretest::readAvailable(second, 300).empty());
}

TEST(LynxWrapChannelHandshake, RefusalAndFailureCloseTheChannelWithTheirOwnLog) {
  struct Case {
    const char* what;
    Bytes answer;
    uint32_t id, notId;
  };
  const Case cases[] = {
      // The server refuses the channel: the transport's -11.
      {"refused", wiretest::nak(), 0xC0002777u, 0xC0002778u},
      // An answer that is no acknowledgement: a failure, the channel down.
      {"bad answer", wiretest::cat({wiretest::be16(12), {0x01, 0x01, 10, 0}, {0, 0, 0, 6}, {0, 0}}),
       0xC0002778u, 0xC0002777u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgainstRawServer s;
    ASSERT_TRUE(s.start());
    int fd = s.acceptOne();
    ASSERT_GE(fd, 0);
    ASSERT_GE(s.request(fd).size(), 7u);
    s.world.takeLog();
    wiretest::writeAll(fd, c.answer);
    ASSERT_TRUE(s.pump.until([&] { return s.ch.disconnected == 1; }));
    EXPECT_TRUE(s.ch.lastNotify);
    EXPECT_EQ(s.ch.connected, 0);
    EXPECT_EQ(s.ch.channel(), nullptr);
    EXPECT_EQ(s.ch.registeredSocket(), 0);
    std::vector<uint32_t> ids = s.world.takeLogIds();
    EXPECT_TRUE(logged(ids, c.id));
    EXPECT_FALSE(logged(ids, c.notId));
    EXPECT_TRUE(logged(ids, 0x4000277Cu));  // the disconnect
  }
}

// A consumer wrapper connected to a channel server (the transport's own),
// with socket buffers small enough that a peer that does not read stops the
// output quickly.
struct Connected {
  explicit Connected(const std::vector<std::string>& extra = {})
      : peer(WireChannelPeer::server(60)),
        world(cfg([&] {
          std::vector<std::string> l = {"hostName = \"127.0.0.1\"",
                                        "lynxPort = \"" + std::to_string(peer.port()) + "\""};
          l.insert(l.end(), extra.begin(), extra.end());
          return l;
        }())),
        ch("W", sl::LYNX_WRAPCore::LYNX_WRAP_CONSUMER) {
    // Before any accept, so the peer's window is small from the start.
    if (peer.listening()) shrink(peer.lynxServer()->socket, SO_RCVBUF);
  }
  bool connect() {
    LynxError err{};
    if (!ch.initializeChannel(&pump.notifier, lynxtest::connectionTree(world, "W"), nullptr, &err))
      return false;
    if (!pump.until([&] { return ch.connected == connects + 1 && peer.active(); }, 5000,
                    [&] { peer.step(); }))
      return false;
    ++connects;
    shrink(ch.channel()->socket, SO_SNDBUF);
    return true;
  }
  // Reads up to `n` raw bytes off the peer's socket (the peer as a plain
  // byte sink); the count read.
  size_t drain(size_t n) {
    char buf[65536];
    ssize_t r = ::read(peer.channel()->socket, buf, std::min(n, sizeof buf));
    return r > 0 ? size_t(r) : 0;
  }
  WireChannelPeer peer;
  ConnWorld world;
  Pump pump;
  TestChannel ch;
  int connects = 0;
};

TEST(LynxWrapChannelWrite, FragmentWithoutSessionBufferIsRetriedThenClosesWhenWritable) {
  Connected c({"guaranteedOutputBuffers = 20", "lynxFragmentationRetryMax = 3"});
  ASSERT_TRUE(c.connect());
  c.world.takeLog();
  // Far more fragments than 20 session buffers and the socket hold, while
  // the peer reads nothing.
  std::vector<char> payload;
  XnlMsg big = lynxtest::update(6, 4, payload, 2u << 20);
  QMX_String error;
  EXPECT_FALSE(c.ch.writeToLYNX(&big, &error));
  EXPECT_STREQ(error.c_str(), "Write to LYNX transport layer failed. Check log for details.");
  std::vector<uint32_t> ids = c.world.takeLogIds();
  EXPECT_TRUE(logged(ids, 0xC0002780u));
  // The writer never closes the channel itself: it is closed, with the
  // owner told, once the socket turns writable.
  EXPECT_TRUE(c.ch.disconnectPending());
  EXPECT_EQ(c.ch.disconnected, 0);
  ASSERT_NE(c.ch.channel(), nullptr);
  ASSERT_TRUE(
      c.pump.until([&] { return c.ch.disconnected == 1; }, 5000, [&] { c.drain(1 << 16); }));
  EXPECT_TRUE(c.ch.lastNotify);
  EXPECT_EQ(c.ch.channel(), nullptr);
}

TEST(LynxWrapChannelWrite, UsedUpOutputBuffersAreRaisedAndEverythingArrives) {
  Connected c({"guaranteedOutputBuffers = 20"});
  ASSERT_TRUE(c.connect());
  ASSERT_EQ(c.ch.guaranteedOutputBuffers(), 20);
  c.world.takeLog();
  // The peer reads nothing until the wrapper has had to raise its buffers.
  std::vector<char> payload;
  int sent = 0;
  QMX_String error;
  for (; sent < 400 && c.ch.guaranteedOutputBuffers() == 20; ++sent) {
    XnlMsg u = lynxtest::update(6, 1000 + sent, payload, 2000);
    ASSERT_TRUE(c.ch.writeToLYNX(&u, &error)) << sent << ": " << error.c_str();
  }
  EXPECT_EQ(c.ch.guaranteedOutputBuffers(), 420);
  std::vector<uint32_t> ids = c.world.takeLogIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x2792u), 1);
  EXPECT_FALSE(logged(ids, 0xC0002783u));
  // More goes out on the raised buffers; the reader then gets all of it, in
  // order, as the wrapper flushes when the socket turns writable.
  for (int i = 0; i < 10; ++i, ++sent) {
    XnlMsg u = lynxtest::update(6, 1000 + sent, payload, 2000);
    ASSERT_TRUE(c.ch.writeToLYNX(&u, &error)) << error.c_str();
  }
  ASSERT_TRUE(c.peer.waitMessages(size_t(sent), 10000, [&] { c.pump.pass(); }));
  for (int i = 0; i < sent; ++i)
    ASSERT_EQ(c.peer.received()[size_t(i)].msg.msgBase.streamId, 1000 + i);
  EXPECT_EQ(c.ch.disconnected, 0);
  EXPECT_FALSE(c.ch.disconnectPending());
}

TEST(LynxWrapChannelWrite, NoBufferOnAFailedChannelClosesItWhenWritableAndAReconnectWrites) {
  Connected c;
  ASSERT_TRUE(c.connect());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    c.world.takeLog();
    // The peer goes away; the wrapper writes before its read side notices.
    c.peer.closeChannel();
    std::vector<char> payload;
    QMX_String error;
    bool failed = false;
    for (int i = 0; i < 50 && !failed; ++i) {
      XnlMsg u = lynxtest::update(6, 7, payload, 2000);
      failed = !c.ch.writeToLYNX(&u, &error);
      usleep(1000);
    }
    ASSERT_TRUE(failed);
    // Every write from then on fails; the shortage is reported once.
    for (int i = 0; i < 3; ++i) {
      XnlMsg u = lynxtest::update(6, 7, payload, 2000);
      EXPECT_FALSE(c.ch.writeToLYNX(&u, &error));
    }
    std::vector<uint32_t> ids = c.world.takeLogIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x2783u), 1);
    EXPECT_TRUE(c.ch.disconnectPending());
    EXPECT_EQ(c.ch.disconnected, round);
    ASSERT_TRUE(c.pump.until([&] { return c.ch.disconnected == round + 1; }));
    EXPECT_TRUE(c.ch.lastNotify);
    // The owner connects again: the new channel writes.
    ASSERT_TRUE(c.connect());
    XnlMsg req = lynxtest::request(6, 30 + round);
    ASSERT_TRUE(c.ch.writeToLYNX(&req, &error)) << error.c_str();
    size_t before = c.peer.received().size();
    ASSERT_TRUE(c.peer.waitMessages(before + 1, 5000, [&] { c.pump.pass(); }));
    EXPECT_EQ(c.peer.received().back().msg.msgBase.streamId, 30 + round);
  }
}

TEST(LynxWrapChannelWrite, FlushRetryMaxGivesUpOnASlowReaderAndZeroNeverDoes) {
  struct Case {
    int retryMax;
    bool givesUp;
  };
  for (const Case& k : {Case{3, true}, Case{0, false}}) {
    SCOPED_TRACE(k.retryMax);
    Connected c({"flushRetryMax = " + std::to_string(k.retryMax)});
    ASSERT_TRUE(c.connect());
    c.world.takeLog();
    std::vector<char> payload;
    QMX_String error;
    for (int i = 0; i < 100; ++i) {
      XnlMsg u = lynxtest::update(6, 1, payload, 4000);
      ASSERT_TRUE(c.ch.writeToLYNX(&u, &error)) << error.c_str();
    }
    // The reader takes a little at a time: each writable event flushes part
    // of the queue and leaves the rest.
    size_t got = 0;
    int quiet = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c.ch.disconnected == 0 && quiet < 200 && std::chrono::steady_clock::now() < end) {
      size_t n = c.drain(2048);
      got += n;
      quiet = n == 0 ? quiet + 1 : 0;
      if (n == 0) usleep(500);
      c.pump.pass();
    }
    std::vector<uint32_t> ids = c.world.takeLogIds();
    if (k.givesUp) {
      EXPECT_EQ(c.ch.disconnected, 1);
      EXPECT_TRUE(logged(ids, 0xC0002789u));
      EXPECT_LT(got, 100u * 4000u);
    } else {
      EXPECT_EQ(c.ch.disconnected, 0);
      EXPECT_FALSE(logged(ids, 0xC0002789u));
      EXPECT_GE(got, 100u * 4000u);  // everything reached the reader
    }
  }
}

}  // namespace
