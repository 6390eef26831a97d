// The channel wrapper against the transport's own server on 127.0.0.1:
// configuration, handshake, pings, the data path and packing.
#include "adapters/lynx/channel/LYNX_WRAPChannelConnection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "adapters/lynx/lynx_test_util.h"
#include "support/peers/WireChannelPeer.h"
#include "wire/wireChanTestUtil.h"

namespace {

using lynxtest::Pump;
using lynxtest::TestChannel;
using qmx::test::ConnWorld;
using qmx::test::WireChannelPeer;
namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;

bool logged(const std::vector<uint32_t>& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id & 0xFFFFu) != ids.end();
}

std::string cfg(const std::string& name, const std::vector<std::string>& lines) {
  std::string out = "Connections\\" + name + "\\connectionType = \"LYNX\"\n";
  for (const std::string& l : lines) out += "Connections\\" + name + "\\" + l + "\n";
  return out;
}

TEST(LynxWrapCore, ConfigurationIsClampedAsItsTablesSay) {
  struct Case {
    std::vector<std::string> lines;
    std::function<void(const sl::LYNX_WRAPSettings&)> check;
  };
  const Case cases[] = {
      {{"compressionLevel = 12", "compressionType = \"zlib\""},
       [](const sl::LYNX_WRAPSettings& s) {
         EXPECT_EQ(s.compressionLevel, 9);
         EXPECT_EQ(s.compressionType, 1);
       }},
      {{"compressionLevel = -3", "compressionType = \"Zlib2\""},
       [](const sl::LYNX_WRAPSettings& s) {
         EXPECT_EQ(s.compressionLevel, 0);
         EXPECT_EQ(s.compressionType, 0);
       }},
      {{"guaranteedOutputBuffers = 5", "maxOutputBuffers = 100"},
       [](const sl::LYNX_WRAPSettings& s) {
         EXPECT_EQ(s.guaranteedOutputBuffers, 20);
         EXPECT_EQ(s.outputBufferThreshold, 10);
       }},
      {{"maxOutputBuffers = 7"},
       [](const sl::LYNX_WRAPSettings& s) {
         EXPECT_EQ(s.maxOutputBuffers, 20);
         EXPECT_EQ(s.outputBufferThreshold, 2);
       }},
      {{"writeBufferMaxFragmentLength = 512", "numInputBuffers = 0",
        "outBoundMessagePackingTimerInterval = 0", "lynxFragmentationRetryMax = -4"},
       [](const sl::LYNX_WRAPSettings& s) {
         EXPECT_EQ(s.maxFragmentSize, 1024);
         EXPECT_EQ(s.inputBuffers, 1);
         EXPECT_EQ(s.packingIntervalMs, 1);
         EXPECT_EQ(s.fragmentationRetryMax, 0);
       }},
      {{"tunnelingReconnectionTime = 30", "tunnelingType = \"http\""},
       [](const sl::LYNX_WRAPSettings& s) {
         EXPECT_EQ(s.tunnelingReconnectionSec, 60);
         EXPECT_EQ(s.connectionType, 2);
       }},
      {{"tunnelingReconnectionTime = 120", "tunnelingType = \"ENCRYPTED\""},
       [](const sl::LYNX_WRAPSettings& s) {
         EXPECT_EQ(s.tunnelingReconnectionSec, 120);
         EXPECT_EQ(s.connectionType, 1);
       }},
      {{"connectionTimeout = 5000"},
       [](const sl::LYNX_WRAPSettings& s) {
         EXPECT_EQ(s.waitTimeoutMs, 5000);
         EXPECT_EQ(s.pingTimeoutMs, 5000);
       }},
      {{"connectionTimeout = 5000", "connectionPingTimeout = 500"},
       [](const sl::LYNX_WRAPSettings& s) {
         EXPECT_EQ(s.waitTimeoutMs, 30000);
         EXPECT_EQ(s.pingTimeoutMs, 1000);
       }},
      {{},
       [](const sl::LYNX_WRAPSettings& s) {
         EXPECT_EQ(s.port, QMX_String("14002"));
         EXPECT_EQ(s.flushStrategy, QMX_String("HHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHM"));
         EXPECT_EQ(s.tunnelingReconnectionSec, 0);
         EXPECT_TRUE(s.tcpNoDelay);
       }},
  };
  for (const Case& c : cases) {
    ConnWorld world(cfg("W", c.lines));
    TestChannel ch("W", sl::LYNX_WRAPCore::LYNX_WRAP_CONSUMER);
    ch.initializeLYNX_WRAPCore(lynxtest::connectionTree(world, "W"));
    c.check(ch.settings());
  }
}

TEST(LynxWrapCore, TimeoutKeysAndProviderKeysLogWhatTheyRead) {
  {
    ConnWorld world(cfg("W", {"connectionTimeout = 5000"}));
    TestChannel ch("W", sl::LYNX_WRAPCore::LYNX_WRAP_CONSUMER);
    ch.initializeLYNX_WRAPCore(lynxtest::connectionTree(world, "W"));
    EXPECT_TRUE(logged(world.takeLogIds(), 0x40002793u));
  }
  {
    ConnWorld world(cfg("W", {"connectionTimeout = 5000", "connectionWaitTimeout = 4000"}));
    TestChannel ch("W", sl::LYNX_WRAPCore::LYNX_WRAP_CONSUMER);
    ch.initializeLYNX_WRAPCore(lynxtest::connectionTree(world, "W"));
    EXPECT_TRUE(logged(world.takeLogIds(), 0x80002794u));
    EXPECT_EQ(ch.settings().waitTimeoutMs, 4000);
  }
  struct Case {
    std::vector<std::string> lines;
    int32_t minSec, requestSec;
    bool c2s;
    int pingLogs;
  };
  const Case cases[] = {
      {{"ServerMinPingTimeout = 500"}, 20, 60, true, 0},
      {{"ServerRequestPingTimeout = 10000"}, 20, 20, true, 0},
      {{"ServerRequestPingTimeout = 45000"}, 20, 45, true, 0},
      {{"clientToServerPing = false"}, 20, 60, false, 1},
      {{"clientToServerPing = true", "serverToClientPing = true"}, 20, 60, true, 2},
  };
  for (const Case& c : cases) {
    ConnWorld world(cfg("P", c.lines));
    TestChannel ch("P", sl::LYNX_WRAPCore::LYNX_WRAP_PROVIDER);
    world.takeLog();
    ch.initializeLYNX_WRAPCore(lynxtest::connectionTree(world, "P"));
    EXPECT_EQ(ch.settings().minPingTimeoutSec, c.minSec);
    EXPECT_EQ(ch.settings().requestPingTimeoutSec, c.requestSec);
    EXPECT_EQ(ch.settings().clientToServerPing, c.c2s);
    std::vector<uint32_t> ids = world.takeLogIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x2790u), c.pingLogs);
  }
}

TEST(LynxWrapChannel, PingTickFollowsTheNegotiatedTimeout) {
  const int32_t table[][2] = {{60, 20}, {2, 2}, {9, 3}, {12, 4}, {3, 3}};
  for (const auto& row : table) {
    EXPECT_EQ(sl::LYNX_WRAPChannelConnection::pingTickSeconds(row[0]), row[1]) << row[0];
  }
}

// A consumer wrapper connected to a peer server, both driven by the test.
struct Connected {
  explicit Connected(const std::vector<std::string>& extra = {}, uint32_t pingSec = 60)
      : peer(WireChannelPeer::server(pingSec)),
        world(cfg("W",
                  [&] {
                    std::vector<std::string> l = {
                        "hostName = \"127.0.0.1\"",
                        "lynxPort = \"" + std::to_string(peer.port()) + "\""};
                    l.insert(l.end(), extra.begin(), extra.end());
                    return l;
                  }())),
        ch("W", sl::LYNX_WRAPCore::LYNX_WRAP_CONSUMER) {}
  bool connect() {
    LynxError err{};
    if (!ch.initializeChannel(&pump.notifier, lynxtest::connectionTree(world, "W"), nullptr, &err))
      return false;
    return pump.until([&] { return ch.connected == 1 && peer.active(); }, 5000,
                      [&] { peer.step(); });
  }
  // Writes a first update of `stream`, to be packed, and lets the notifier
  // start the pack timer.
  bool packFirst(int32_t stream) {
    std::vector<char> payload;
    XnlMsg u = lynxtest::update(6, stream, payload, 30);
    QMX_String error;
    if (!ch.writeToLYNX(&u, &error)) return false;
    pump.spin(5, [&] { peer.step(); });
    return true;
  }
  WireChannelPeer peer;
  ConnWorld world;
  Pump pump;
  TestChannel ch;
};

TEST(LynxWrapChannel, HandshakeThenMessagesBothWaysThenPeerCloses) {
  Connected c;
  ASSERT_TRUE(c.peer.listening());
  ASSERT_TRUE(c.connect());
  std::vector<uint32_t> ids = c.world.takeLogIds();
  EXPECT_TRUE(logged(ids, 0x40002779u));
  EXPECT_TRUE(logged(ids, 0x4000277Bu));
  ASSERT_NE(c.ch.pingTimer(), nullptr);
  // The consumer asks for its "connectionPingTimeout" (30 s by default).
  EXPECT_EQ(c.ch.negotiatedPingTimeoutSec(), 30);
  EXPECT_EQ(c.ch.pingTimer()->tickSeconds, 10);

  XnlMsg req = lynxtest::request(6, 5, "IBM.N");
  QMX_String error;
  ASSERT_TRUE(c.ch.writeToLYNX(&req, &error)) << error.c_str();
  ASSERT_TRUE(c.peer.waitMessages(1, 5000, [&] { c.pump.pass(); }));
  const XnlMsg& got = c.peer.received()[0].msg;
  EXPECT_EQ(got.msgBase.mClass, LYNX_MC_REQUEST);
  EXPECT_EQ(got.msgBase.streamId, 5);
  EXPECT_EQ(std::string(got.requestMsg.requestKey.name.data, got.requestMsg.requestKey.name.length),
            "IBM.N");

  std::vector<char> payload;
  ASSERT_TRUE(c.peer.send(lynxtest::update(6, 5, payload, 40)));
  ASSERT_TRUE(c.pump.until([&] { return !c.ch.classes.empty(); }, 5000, [&] { c.peer.step(); }));
  EXPECT_EQ(c.ch.classes[0], LYNX_MC_UPDATE);
  EXPECT_EQ(c.ch.streams[0], 5);

  c.peer.closeChannel();
  ASSERT_TRUE(c.pump.until([&] { return c.ch.disconnected == 1; }));
  EXPECT_TRUE(c.ch.lastNotify);
  EXPECT_EQ(c.ch.channel(), nullptr);
  XnlMsg late = lynxtest::request(6, 6);
  EXPECT_FALSE(c.ch.writeToLYNX(&late, &error));
}

TEST(LynxWrapChannel, LoginFlushesThePendingPackBufferFirst) {
  Connected c({"outBoundMessagePacking = true"});
  ASSERT_TRUE(c.connect());
  std::vector<char> p1, p2;
  XnlMsg u1 = lynxtest::update(6, 11, p1, 30);
  XnlMsg u2 = lynxtest::update(6, 12, p2, 30);
  XnlMsg login = lynxtest::request(1, 1, "user");
  QMX_String error;
  ASSERT_TRUE(c.ch.writeToLYNX(&u1, &error)) << error.c_str();
  ASSERT_TRUE(c.ch.writeToLYNX(&u2, &error)) << error.c_str();
  ASSERT_TRUE(c.ch.writeToLYNX(&login, &error)) << error.c_str();
  ASSERT_TRUE(c.peer.waitMessages(3, 5000, [&] { c.pump.pass(); }));
  std::vector<int> order;
  for (const auto& r : c.peer.received()) order.push_back(r.msg.msgBase.streamId);
  EXPECT_EQ(order, (std::vector<int>{11, 12, 1}));
}

TEST(LynxWrapChannel, PackedMessageGoesOutWhenThePackTimerExpires) {
  Connected c({"outBoundMessagePacking = true", "outBoundMessagePackingTimerInterval = 25"});
  ASSERT_TRUE(c.connect());
  std::vector<char> p;
  XnlMsg u = lynxtest::update(6, 21, p, 30);
  QMX_String error;
  ASSERT_TRUE(c.ch.writeToLYNX(&u, &error)) << error.c_str();
  c.pump.spin(20, [&] { c.peer.step(); });
  EXPECT_TRUE(c.peer.received().empty());  // the clock has not moved
  c.world.clock().advanceMs(30);
  ASSERT_TRUE(c.peer.waitMessages(1, 5000, [&] { c.pump.pass(); }));
  EXPECT_EQ(c.peer.received()[0].msg.msgBase.streamId, 21);
}

TEST(LynxWrapChannel, MessagesPackedAfterAFullBufferWentOutStillGoOutOnTheTimer) {
  Connected c({"outBoundMessagePacking = true", "outBoundMessagePackingTimerInterval = 25"});
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.packFirst(1));
  std::vector<char> p;
  QMX_String error;
  // More than one pack buffer holds: a full one goes out, the rest wait in
  // the next buffer.
  const int n = 2 * c.ch.maxFragmentSize() / 40;
  for (int i = 2; i <= n; ++i) {
    XnlMsg u = lynxtest::update(6, i, p, 30);
    ASSERT_TRUE(c.ch.writeToLYNX(&u, &error)) << error.c_str();
  }
  c.pump.spin(20, [&] { c.peer.step(); });
  ASSERT_LT(c.peer.received().size(), size_t(n));
  c.world.clock().advanceMs(30);
  ASSERT_TRUE(c.peer.waitMessages(size_t(n), 5000, [&] { c.pump.pass(); }))
      << c.peer.received().size() << " of " << n;
  EXPECT_EQ(c.peer.received().back().msg.msgBase.streamId, n);
}

// A buffer that goes out leaves the pack timer running, so a streaming
// writer does not wake the notifier's thread to stop and start it again for
// every buffer: a message packed afterwards goes out when that same timer
// expires, one interval after it started, not one interval after itself.
TEST(LynxWrapChannel, PackTimerRunsOnPastABufferThatWentOut) {
  Connected c({"outBoundMessagePacking = true", "outBoundMessagePackingTimerInterval = 25"});
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.packFirst(41));
  std::vector<char> p;
  QMX_String error;
  // A login may not be packed: the pending buffer goes out ahead of it and
  // nothing is left packed.
  XnlMsg login = lynxtest::request(1, 1, "user");
  ASSERT_TRUE(c.ch.writeToLYNX(&login, &error)) << error.c_str();
  ASSERT_TRUE(c.peer.waitMessages(2, 5000, [&] { c.pump.pass(); }));
  c.world.clock().advanceMs(15);
  c.pump.spin(5, [&] { c.peer.step(); });
  XnlMsg later = lynxtest::update(6, 42, p, 30);
  ASSERT_TRUE(c.ch.writeToLYNX(&later, &error)) << error.c_str();
  c.pump.spin(5, [&] { c.peer.step(); });
  EXPECT_EQ(c.peer.received().size(), 2u);
  c.world.clock().advanceMs(15);  // 30 ms after the timer started, 15 after `later`
  ASSERT_TRUE(c.peer.waitMessages(3, 5000, [&] { c.pump.pass(); }));
  EXPECT_EQ(c.peer.received()[2].msg.msgBase.streamId, 42);
  // The expiry left nothing packed; the next message starts the timer again.
  XnlMsg last = lynxtest::update(6, 43, p, 30);
  ASSERT_TRUE(c.ch.writeToLYNX(&last, &error)) << error.c_str();
  c.pump.spin(5, [&] { c.peer.step(); });
  EXPECT_EQ(c.peer.received().size(), 3u);
  c.world.clock().advanceMs(30);
  ASSERT_TRUE(c.peer.waitMessages(4, 5000, [&] { c.pump.pass(); }));
  EXPECT_EQ(c.peer.received()[3].msg.msgBase.streamId, 43);
}

TEST(LynxWrapChannel, MessageOfTheFragmentSizeIsNotPacked) {
  Connected c({"outBoundMessagePacking = true"});
  ASSERT_TRUE(c.connect());
  std::vector<char> p;
  // Size bound = lynxSizeOfMsg + 100; make it reach the negotiated maximum.
  XnlMsg probe = lynxtest::update(6, 31, p, 0);
  int base = lynxSizeOfMsg(&probe, LYNX_COPY_ALL) + 100;
  XnlMsg big = lynxtest::update(6, 31, p, size_t(c.ch.maxFragmentSize() - base));
  ASSERT_EQ(lynxSizeOfMsg(&big, LYNX_COPY_ALL) + 100, c.ch.maxFragmentSize());
  QMX_String error;
  ASSERT_TRUE(c.ch.writeToLYNX(&big, &error)) << error.c_str();
  EXPECT_TRUE(c.ch.largeMessageSeen());
  // Sent at once, without the pack timer.
  ASSERT_TRUE(c.peer.waitMessages(1, 5000, [&] { c.pump.pass(); }));
}

TEST(LynxWrapChannel, HandshakeNotFinishedWithinTheWaitTimeoutDisconnects) {
  wiretest::RawListener silent;  // accepts the socket, never answers
  ConnWorld world(cfg("W", {"hostName = \"127.0.0.1\"", "lynxPort = \"" + silent.service() + "\"",
                            "connectionWaitTimeout = 2000"}));
  Pump pump;
  TestChannel ch("W", sl::LYNX_WRAPCore::LYNX_WRAP_CONSUMER);
  LynxError err{};
  ASSERT_TRUE(
      ch.initializeChannel(&pump.notifier, lynxtest::connectionTree(world, "W"), nullptr, &err));
  int fd = silent.accept();
  ASSERT_GE(fd, 0);
  pump.spin(20);
  EXPECT_EQ(ch.disconnected, 0);
  world.clock().advanceMs(2100);
  ASSERT_TRUE(pump.until([&] { return ch.disconnected == 1; }));
  EXPECT_TRUE(ch.lastNotify);
  EXPECT_EQ(ch.connected, 0);
  EXPECT_TRUE(logged(world.takeLogIds(), 0xC000278Bu));
  ::close(fd);
}

TEST(LynxWrapChannel, NothingReceivedWithinAPingCheckDisconnects) {
  Connected c({}, 9);  // ticks every 3 s, checks at every tick
  ASSERT_TRUE(c.connect());
  ASSERT_NE(c.ch.pingTimer(), nullptr);
  EXPECT_EQ(c.ch.pingTimer()->tickSeconds, 3);
  c.world.takeLog();
  // The peer keeps quiet: nothing reaches the wrapper.
  c.world.clock().advanceMs(3100);
  ASSERT_TRUE(c.pump.until([&] { return c.ch.disconnected == 1; }));
  EXPECT_TRUE(logged(c.world.takeLogIds(), 0xC0004E88u));
}

TEST(LynxWrapChannel, TrafficWithinATickKeepsTheChannel) {
  Connected c({}, 9);
  ASSERT_TRUE(c.connect());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.peer.ping());
    size_t before = c.peer.received().size();
    (void)before;
    c.pump.spin(10, [&] { c.peer.step(); });
    c.world.clock().advanceMs(3100);
    c.pump.spin(10);
  }
  EXPECT_EQ(c.ch.disconnected, 0);
  EXPECT_NE(c.ch.channel(), nullptr);
}

}  // namespace
