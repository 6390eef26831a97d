// A session that goes away while its "LYNX_PROV" connection still holds it
// (a close reply that never came) takes its pointer back first: what the
// adapter's thread hands over afterwards (a client that logs in, one that
// goes) is dropped instead of reaching the freed session. The session is a
// heap object freed at once, so a delivery that still reaches it is a use
// after free under AddressSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/prov_test_util.h"
#include "support/Watchdog.h"
#include "wire/wireChanTestUtil.h"

namespace {

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;
using qmx::support::SmartPtr;
using qmx::test::WireChannelPeer;
constexpr int32_t kClientUp = sl::VELActiveClientSessionEventImplMsgEnum;

// What a session does as it is destroyed: its connections forget it.
struct GoingSession : provtest::RecordingFactory {
  ~GoingSession() override { sl::Connection::factoryGone(this); }
};

TEST(LynxProvSessionGone, ClientsThatComeAndGoAfterTheSessionWentReachNobody) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "provider connection after its session went");
  const int port = WireChannelPeer::freePort();
  sl::LYNX_Prov_Connection::registerWithConnectionFactory();  // its side of factoryGone
  qmx::test::ConnWorld world(provtest::provConfig(port));
  SmartPtr<qmx::common::HandleTable> table = qmx::common::HandleTable::acquire();
  SmartPtr<qmx::common::HandleSetInt> listener = table->acquireHandle();
  auto session = std::make_unique<GoingSession>();
  auto* conn = static_cast<sl::LYNX_Prov_ConnectionImpl*>(
      sl::LYNX_Prov_Connection::acquire(QMX_String("LP"), listener.get(), session.get(),
                                        qmx::common::EventSourceFactory::Throughput));
  ASSERT_NE(conn, nullptr);
  std::vector<WireChannelPeer> clients;
  auto waitFor = [&](const std::function<bool()>& pred, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      for (auto& c : clients) c.step();
      if (pred()) return true;
      world.clock().advanceMs(20);
      usleep(1000);
    }
    return pred();
  };
  auto logIn = [&]() -> WireChannelPeer& {
    clients.push_back(WireChannelPeer::client(port));
    WireChannelPeer& c = clients.back();
    EXPECT_TRUE(waitFor([&] { return c.active(); }));
    EXPECT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
    return c;
  };
  ASSERT_TRUE(waitFor([&] { return conn->isUp(); }));
  // While the session is there, a client's login reaches it.
  logIn();
  ASSERT_TRUE(waitFor([&] { return session->count(kClientUp) == 1; }));

  session->clear();
  session.reset();  // the connection is not released: its close never came
  // A client that goes, and one that comes and logs in: the connection
  // still serves them, and tells nobody.
  clients.front().closeChannel();
  WireChannelPeer& late = logIn();
  ASSERT_TRUE(waitFor([&] { return conn->activeSessionCount() >= 1; }));
  waitFor([] { return false; }, 300);
  EXPECT_TRUE(late.connected());

  clients.clear();
  conn->closeServerPort();
  conn->release();
  EXPECT_TRUE(waitFor([] { return sl::LYNX_Prov_Connection::connectionCount() == 0; }));
  sl::LYNX_Prov_Adapter::packageShutdown();
}

}  // namespace
