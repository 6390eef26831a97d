// What the interactive provider keeps for the clients that have come and
// gone: every client channel session starts the wire transport once more,
// and the provider's memory must follow its live clients, not the count of
// clients it ever served. Clients log in, some open streams, and leave:
// half close their channel, half are cut with a reset. Time runs on the
// test clock with delete delays of one second.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/prov_test_util.h"
#include "support/LiveHeap.h"
#include "support/Watchdog.h"
#include "wire/channel/lynxInternal.h"
#include "wire/hipc/hipcInternal.h"

namespace {

using qmx::test::liveHeap;

using provtest::ProvWorld;
using qmx::test::WireChannelPeer;
namespace sl = qmx::sessionLayer;

const char kDelays[] =
    "Connections\\LP\\requestTokenDeleteDelayTime = 1000\n"
    "Connections\\LP\\clientSessionDeleteDelayTime = 1000\n"
    "Connections\\LP\\guaranteedOutputBuffers = 20\n";

int32_t length(const kvt_qtool_head& q) {
  int32_t n = 0;
  for (const kvt_qtool_link* l = q.link.next; l != nullptr && l != &q.link; l = l->next) ++n;
  return n;
}

// The records the transport keeps on its free lists, all kinds together.
int32_t pooledRecords() {
  return length(g_hipc.freeServerList) + length(g_hipc.freeUserServerList) +
         length(g_hipc.freeSessionList) + length(g_hipc.freeUserSessionList) +
         length(g_lynx.freeChannelList) + length(g_lynx.freeServerList);
}

// Drives rounds of clients through a provider whose application accepts
// every login and lets every event go once it has answered.
class Visitors {
 public:
  Visitors() : w_(kDelays) {
    EXPECT_TRUE(w_.waitFor([&] { return w_.conn()->isUp(); }));
  }

  // `count` clients connect together, log in and are answered; every other
  // one opens and closes a few streams; then they all leave, odd ones cut
  // with a reset. True once the application has been told of every one
  // leaving.
  bool round(int count) {
    const size_t ups = w_.factory().count(sl::VELActiveClientSessionEventImplMsgEnum);
    for (int i = 0; i < count; ++i) w_.clients.push_back(WireChannelPeer::client(w_.port()));
    if (!w_.waitFor([&] { return allActive(); }, 5000, 100)) return fail("connect");
    for (WireChannelPeer& c : w_.clients) {
      if (!c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user"))) return fail("login");
    }
    if (!w_.waitFor([&] {
          return w_.factory().count(sl::VELActiveClientSessionEventImplMsgEnum) ==
                 ups + static_cast<size_t>(count);
        })) {
      return fail("session up");
    }
    std::vector<sl::LYNX_Prov_ChannelSession*> sessions;
    for (int i = 0; i < count; ++i) {
      sl::LYNX_Prov_ChannelSession* s = w_.sessionOf(ups + static_cast<size_t>(i));
      if (s == nullptr || !w_.answer(s, true)) return fail("accept");
      sessions.push_back(s);
    }
    // Every login reaches the application as a solicited event, which it
    // answers with the login's refresh.
    if (!w_.waitFor([&] { return w_.solicited().size() >= static_cast<size_t>(count); })) {
      return fail("login event");
    }
    std::vector<char> attrs = qmx::test::elementList({qmx::test::u32("SingleOpen", 1)});
    XnlMsg refresh = ProvWorld::loginRefresh(attrs);
    for (sl::VELSolicitedItemEventImplMsg* login : w_.solicited()) {
      auto* token = static_cast<sl::LYNXRequestToken*>(login->getRequestTokenPtr());
      for (sl::LYNX_Prov_ChannelSession* s : sessions) {
        if (!s->ownsToken(token)) continue;
        qmx::common::QMX_String error;
        if (!w_.conn()->putSync(&refresh, s, token, error)) return fail("login refresh");
      }
    }
    if (!w_.waitFor([&] { return allAnswered(); })) return fail("login answer");
    size_t want = 0;
    for (size_t i = 0; i < w_.clients.size(); i += 2) {
      for (int32_t stream = 10; stream < 13; ++stream) {
        if (!w_.clients[i].send(lynxtest::request(XNL_MT_MARKET_PRICE, stream))) {
          return fail("request");
        }
        if (!w_.clients[i].send(provtest::closeMsg(XNL_MT_MARKET_PRICE, stream))) {
          return fail("close");
        }
        want += 2;
      }
    }
    if (!w_.waitFor([&] { return w_.solicited().size() >= static_cast<size_t>(count) + want; })) {
      return fail("stream events");
    }
    w_.factory().clear();
    for (size_t i = 1; i < w_.clients.size(); i += 2) {
      // A reset, as the peer's system sends for a process killed outright.
      const linger hard{1, 0};
      setsockopt(w_.clients[i].channel()->socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    w_.clients.clear();
    if (!w_.waitFor([&] {
          return w_.factory().count(sl::VELInactiveClientSessionEventImplMsgEnum) ==
                 static_cast<size_t>(count);
        })) {
      return fail("session down");
    }
    w_.factory().clear();  // the down events' release retires the sessions
    w_.world().takeLog();  // the test's own record of the log lines
    return true;
  }

  // True once the provider has retired every client that left and freed
  // their streams' tokens.
  bool settle() {
    if (!w_.waitFor(
            [&] {
              w_.factory().clear();
              return w_.conn()->activeSessionCount() + w_.conn()->retiredSessionCount() == 0 &&
                     w_.conn()->quarantinedTokenCount() == 0;
            },
            20000, 250)) {
      return fail("retire");
    }
    w_.world().takeLog();  // the test's own record of the log lines
    return true;
  }

  // The step at which the last round stopped.
  const std::string& failedAt() const { return failedAt_; }

 private:
  bool allAnswered() {
    for (WireChannelPeer& c : w_.clients)
      if (c.received().empty()) return false;
    return true;
  }
  bool allActive() {
    for (WireChannelPeer& c : w_.clients)
      if (!c.active()) return false;
    return true;
  }

  bool fail(const char* step) {
    failedAt_ = step;
    return false;
  }

  ProvWorld w_;
  std::string failedAt_;
};

// Two hundred clients in rounds of fifty after a warm-up round of as many
// (the provider's pools of handles and messages grow to the most clients
// live at once and stay there). Once they are all gone the transport's free
// lists hold what one start-up makes ready, and the heap is back to within a
// few hundred bytes per departed client of where it was; each of them used
// to leave about forty kilobytes on each side of the wire.
TEST(LynxProvClientMemory, DepartedClientsGiveTheirMemoryBack) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "departed clients' memory");
  constexpr int kRounds = 4;
  constexpr int kPerRound = 50;
  Visitors v;
  ASSERT_TRUE(v.round(kPerRound)) << v.failedAt();
  ASSERT_TRUE(v.settle()) << v.failedAt();
  const int32_t pooled = pooledRecords();
  const size_t heap = liveHeap();

  for (int r = 0; r < kRounds; ++r) {
    ASSERT_TRUE(v.round(kPerRound)) << "round " << r << ": " << v.failedAt();
    ASSERT_TRUE(v.settle()) << "round " << r << ": " << v.failedAt();
  }
  EXPECT_EQ(pooledRecords(), pooled);
  EXPECT_LE(pooledRecords(), 60);  // ten of each of six kinds
  const double perClient =
      (static_cast<double>(liveHeap()) - static_cast<double>(heap)) / (kRounds * kPerRound);
  EXPECT_LT(perClient, 512.0) << "bytes kept per departed client";
}

}  // namespace
