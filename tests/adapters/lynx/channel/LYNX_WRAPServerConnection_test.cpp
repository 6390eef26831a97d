// The listening port: opening, accepting, exceptions and closing.
#include "adapters/lynx/channel/LYNX_WRAPServerConnection.h"

#include <gtest/gtest.h>

#include "adapters/lynx/lynx_test_util.h"
#include "support/peers/WireChannelPeer.h"

namespace {

using qmx::common::QMX_String;
using qmx::test::ConnWorld;
using qmx::test::WireChannelPeer;
namespace sl = qmx::sessionLayer;

// Stands in for the owner of the port: it keeps what the two callbacks hand over, so a test can
// count accepted channels and compare the reported server with the open one.
class TestPort : public sl::LYNX_WRAPServerConnection {
 public:
  TestPort()
      : LYNX_WRAPServerConnection(qmx::common::ComponentName(QMX_String("P")), LYNX_WRAP_PROVIDER,
                                  owner_) {}
  // The channels in accepted are closed here, since closeLYNXServerPort is asked only to close the
  // listening side.
  ~TestPort() override {
    LynxError e{};
    for (LynxChannel* c : accepted) lynxCloseChannel(c, &e);
  }
  // Runs from inside the pump, once per accepted client. The info must carry the same notifier and
  // tree that the test gave the port before opening it.
  void processClientSessionRequest(LYNX_WRAPInfo* info) override {
    accepted.push_back(info->channel);
    EXPECT_EQ(info->notifier, getNotifier());
    EXPECT_EQ(info->tree, getConfigTree());
  }
  void processServerPortClose(LynxServer* s) override { closes.push_back(s); }
  std::vector<LynxChannel*> accepted;
  std::vector<LynxServer*> closes;

 private:
  lynxtest::NullLogger owner_;
};

TEST(LynxWrapServer, OpensOnceAcceptsClientsAndClosesForGood) {
  int port = WireChannelPeer::freePort();
  ConnWorld world(
      "Connections\\P\\connectionType = \"LYNX_PROV\"\n"
      "Connections\\P\\interfaceName = \"127.0.0.1\"\n"
      "Connections\\P\\lynxPort = \"" +
      std::to_string(port) + "\"\n");
  lynxtest::Pump pump;
  TestPort p;
  p.setNotifier(&pump.notifier);
  p.initializeLYNX_WRAPCore(lynxtest::connectionTree(world, "P"));
  ASSERT_TRUE(p.openLYNXServerPort(nullptr));
  LynxServer* first = p.server();
  EXPECT_FALSE(p.openLYNXServerPort(nullptr));  // already open: untouched
  EXPECT_EQ(p.server(), first);
  // The number went into the config as quoted text and must come back as the same integer.
  EXPECT_EQ(first->port, port);

  WireChannelPeer client = WireChannelPeer::client(port);
  ASSERT_TRUE(client.connected());
  // The accept is handled on this thread, so the client reaches accepted only while the pump runs.
  ASSERT_TRUE(pump.until([&] { return p.accepted.size() == 1; }));

  // Called directly with the listening socket, so no real socket error has to be provoked.
  p.processIOException(first->socket);  // reaches the owner, nothing closed
  ASSERT_EQ(p.closes.size(), 1u);
  EXPECT_EQ(p.closes[0], first);
  EXPECT_EQ(p.server(), first);

  p.closeLYNXServerPort();
  EXPECT_EQ(p.server(), nullptr);
  ASSERT_TRUE(p.openLYNXServerPort(nullptr));  // the port was released
  p.closeLYNXServerPort();
}

}  // namespace
