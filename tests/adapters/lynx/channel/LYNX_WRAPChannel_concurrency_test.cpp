// The channel wrapper under load: writer threads against the notifier
// thread's reading, flushing and a disconnect asked for in the middle, with
// packing off and on. Nothing may be written after the close, no write may
// crash or hang, and the owner hears of the disconnect once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "adapters/lynx/lynx_test_util.h"
#include "support/Watchdog.h"
#include "support/peers/WireChannelPeer.h"

namespace {

using lynxtest::Pump;
using lynxtest::TestChannel;
using qmx::common::QMX_String;
using qmx::test::ConnWorld;
using qmx::test::WireChannelPeer;
namespace sl = qmx::sessionLayer;

void stress(bool packing) {
  WireChannelPeer peer = WireChannelPeer::server(60);
  ASSERT_TRUE(peer.listening());
  std::string config =
      "Connections\\W\\connectionType = \"LYNX\"\n"
      "Connections\\W\\hostName = \"127.0.0.1\"\n"
      "Connections\\W\\lynxPort = \"" +
      std::to_string(peer.port()) + "\"\n";
  if (packing) config += "Connections\\W\\outBoundMessagePacking = true\n";
  ConnWorld world(config);
  Pump pump;
  TestChannel ch("W", sl::LYNX_WRAPCore::LYNX_WRAP_CONSUMER);
  LynxError err{};
  ASSERT_TRUE(
      ch.initializeChannel(&pump.notifier, lynxtest::connectionTree(world, "W"), nullptr, &err));
  ASSERT_TRUE(
      pump.until([&] { return ch.connected == 1 && peer.active(); }, 5000, [&] { peer.step(); }));

  qmx::test::Watchdog dog(std::chrono::milliseconds(30000), "channel stress");
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // The notifier thread: reads, flushes, closes.
  std::thread notifier([&] {
    while (!stop.load()) {
      pump.pass();
      if (packing) world.clock().advanceMs(5);  // the pack timer's expiries
      usleep(100);
    }
  });
  // The peer reads what arrives and sends updates back.
  std::thread peerThread([&] {
    std::vector<char> payload;
    int n = 0;
    while (!stop.load()) {
      peer.step();
      if (++n % 10 == 0) peer.send(lynxtest::update(6, 9, payload, 50));
      usleep(200);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      std::vector<char> payload;
      for (int i = 0; i < 400; ++i) {
        XnlMsg m = lynxtest::update(6, 100 + w, payload, 60 + i % 40);
        QMX_String error;
        if (ch.writeToLYNX(&m, &error)) written.fetch_add(1);
        if (i == 200 && w == 0) ch.deferDisconnect(true);
      }
    });
  }
  for (auto& t : writers) t.join();
  // The close comes on the notifier thread at the socket's next writable
  // event.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ch.hasChannel() && std::chrono::steady_clock::now() < end) usleep(1000);
  stop = true;
  notifier.join();
  peerThread.join();
  EXPECT_FALSE(ch.hasChannel());
  EXPECT_EQ(ch.disconnected, 1);
  EXPECT_GT(written.load(), 0);
  // Nothing goes out once the channel is closed.
  XnlMsg late = lynxtest::request(6, 1);
  QMX_String error;
  EXPECT_FALSE(ch.writeToLYNX(&late, &error));
  EXPECT_LE(peer.received().size(), static_cast<size_t>(written.load()));
}

TEST(LynxWrapChannelConcurrency, WritersAgainstReaderAndDisconnect) { stress(false); }

TEST(LynxWrapChannelConcurrency, PackingWritersAgainstReaderAndDisconnect) { stress(true); }

}  // namespace
