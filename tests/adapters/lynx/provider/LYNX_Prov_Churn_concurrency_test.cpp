// The interactive provider under client churn, for the thread sanitizer:
// clients connect, log in, are accepted and answered from the test's thread
// (the application's), and are cut while that thread still writes to them,
// beside clients that never complete their handshake. The application's
// thread stops acceptance timers and fails writes (which close the channel's
// state) while the adapter's thread steps handshakes, runs the timer lists
// and tears the same channels down.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/prov_test_util.h"
#include "support/FreePort.h"
#include "support/Watchdog.h"

namespace {

using provtest::itemRefresh;
using provtest::ProvWorld;
using qmx::common::QMX_String;
using qmx::test::WireChannelPeer;
namespace sl = qmx::sessionLayer;
constexpr int32_t kUp = sl::VELActiveClientSessionEventImplMsgEnum;
constexpr int32_t kDown = sl::VELInactiveClientSessionEventImplMsgEnum;

const char kConfig[] =
    "Connections\\LP\\initChannelRetryInterval = 50\n"
    "Connections\\LP\\initChannelRetryMax = 4\n"
    "Connections\\LP\\initChannelAcceptInterval = 2000\n"
    "Connections\\LP\\requestTokenDeleteDelayTime = 1000\n"
    "Connections\\LP\\clientSessionDeleteDelayTime = 1000\n";

TEST(LynxProvChurn, ClientsComeAndGoWhileTheApplicationAcceptsAndWrites) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "provider churn");
  constexpr int kRounds = 4;
  constexpr int kPerRound = 6;
  ProvWorld w(kConfig);
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
  std::vector<char> attrs = qmx::test::elementList({qmx::test::u32("SingleOpen", 1)});
  XnlMsg loginRefresh = ProvWorld::loginRefresh(attrs);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> silent;
    for (int i = 0; i < kPerRound; ++i) {
      w.clients.push_back(WireChannelPeer::client(w.port()));
      silent.push_back(qmx::test::connectLoopback(w.port()));
    }
    ASSERT_TRUE(w.waitFor([&] {
      for (WireChannelPeer& c : w.clients)
        if (!c.active()) return false;
      return true;
    }));
    for (WireChannelPeer& c : w.clients) ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1)));
    ASSERT_TRUE(w.waitFor([&] { return w.factory().count(kUp) == kPerRound; }));
    std::vector<sl::LYNX_Prov_ChannelSession*> sessions;
    for (size_t i = 0; i < kPerRound; ++i) {
      sl::LYNX_Prov_ChannelSession* s = w.sessionOf(i);
      ASSERT_NE(s, nullptr);
      // Accepted on this thread while the adapter's runs the timer lists.
      ASSERT_TRUE(w.answer(s, true));
      sessions.push_back(s);
    }
    ASSERT_TRUE(w.waitFor([&] { return w.solicited().size() >= kPerRound; }));
    for (sl::VELSolicitedItemEventImplMsg* login : w.solicited()) {
      auto* token = static_cast<sl::LYNXRequestToken*>(login->getRequestTokenPtr());
      for (sl::LYNX_Prov_ChannelSession* s : sessions) {
        QMX_String error;
        if (s->ownsToken(token)) EXPECT_TRUE(w.conn()->putSync(&loginRefresh, s, token, error));
      }
    }
    // Cut with a reset, and written to until the application hears of it.
    for (WireChannelPeer& c : w.clients) {
      const linger hard{1, 0};
      setsockopt(c.channel()->socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    w.clients.clear();
    XnlMsg update = itemRefresh(1);
    update.msgBase.mType = XNL_MT_LOGIN;
    ASSERT_TRUE(w.waitFor(
        [&] {
          for (sl::LYNX_Prov_ChannelSession* s : sessions) {
            QMX_String error;
            w.conn()->putSync(&update, s, nullptr, error);
          }
          return w.factory().count(kDown) == kPerRound;
        },
        10000, 5));
    w.factory().clear();  // the down events' release retires the sessions
    // The silent ones are dropped by the handshake bound.
    ASSERT_TRUE(w.waitFor(
        [&] { return w.conn()->activeSessionCount() + w.conn()->retiredSessionCount() == 0; },
        10000, 50));
    for (int fd : silent)
      if (fd >= 0) close(fd);
    w.world().takeLog();
  }
}

}  // namespace
