// What the interactive provider keeps for the streams its clients close: a
// logged-in wire client opens and closes many streams on one live session;
// the closed streams' request tokens are refused while they are quarantined
// and freed within ten delete delays, and the live heap comes back. Time
// runs on the test clock with a delete delay of one second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/prov_test_util.h"
#include "support/LiveHeap.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::liveHeap;

using provtest::closeMsg;
using provtest::itemRefresh;
using provtest::ProvWorld;
using qmx::common::QMX_String;
using qmx::test::WireChannelPeer;
namespace sl = qmx::sessionLayer;

constexpr int kDelayMs = 1000;
const char kDelay[] =
    "Connections\\LP\\requestTokenDeleteDelayTime = 1000\n"
    "Connections\\LP\\clientSessionDeleteDelayTime = 1000\n";

// One logged-in client of a provider whose application lets every event go
// as soon as it came (as one that answers and forgets).
class Churn {
 public:
  Churn() : w_(kDelay) {
    EXPECT_TRUE(w_.waitFor([&] { return w_.conn()->isUp(); }));
    session_ = w_.loggedInClient();
    w_.factory().clear();
  }

  // The client opens and closes `count` streams with new stream ids, in
  // packed batches; true once every request and close reached the
  // application (whose events are then let go).
  bool openAndClose(int count) {
    WireChannelPeer& c = w_.clients.back();
    constexpr int kBatch = 100;
    for (int done = 0; done < count;) {
      const int n = std::min(kBatch, count - done);
      std::vector<std::vector<char>> packed;
      for (int i = 0; i < n; ++i) {
        const int32_t stream = nextStream_++;
        packed.push_back(c.encode(lynxtest::request(XNL_MT_MARKET_PRICE, stream)));
        packed.push_back(c.encode(closeMsg(XNL_MT_MARKET_PRICE, stream)));
      }
      if (!c.sendPacked(packed)) return false;
      const size_t want = static_cast<size_t>(2 * n);
      if (!w_.waitFor([&] { return w_.solicited().size() >= want; }, 10000, 1)) return false;
      w_.factory().clear();
      done += n;
    }
    return true;
  }

  // As openAndClose, each request carrying `bodyBytes` of payload (as a
  // large view or batch does), sent one by one.
  bool openAndCloseLarge(int count, size_t bodyBytes) {
    WireChannelPeer& c = w_.clients.back();
    std::vector<char> body(bodyBytes, 'v');
    constexpr int kBatch = 20;
    for (int done = 0; done < count;) {
      const int n = std::min(kBatch, count - done);
      for (int i = 0; i < n; ++i) {
        const int32_t stream = nextStream_++;
        XnlMsg request = lynxtest::request(XNL_MT_MARKET_PRICE, stream);
        request.msgBase.dataFormat = LYNX_DF_FMT_OPAQUE;
        request.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(body.size()), body.data()};
        if (!c.send(request) || !c.send(closeMsg(XNL_MT_MARKET_PRICE, stream))) return false;
      }
      const size_t want = static_cast<size_t>(2 * n);
      if (!w_.waitFor([&] { return w_.solicited().size() >= want; }, 10000, 1)) return false;
      w_.factory().clear();
      done += n;
    }
    return true;
  }

  // Moves the test clock on until the connection has run `delays` more
  // passes of its token deletion (one a delete delay); false on time-out.
  bool pass(int delays) {
    const uint64_t until = w_.conn()->tokenDeletePasses() + static_cast<uint64_t>(delays);
    return w_.waitFor([&] { return w_.conn()->tokenDeletePasses() >= until; }, 20000,
                      kDelayMs / 10);
  }

  ProvWorld& world() { return w_; }
  sl::LYNX_Prov_ChannelSession* session() { return session_; }

 private:
  ProvWorld w_;
  sl::LYNX_Prov_ChannelSession* session_ = nullptr;
  int32_t nextStream_ = 10;
};

// Twenty thousand streams opened and closed on one live session: ten delete
// delays later no token of theirs is left and the heap is back to within a
// few bytes per closed stream of where it was (a first round warms the
// pools and tables up).
TEST(LynxProvTokenMemory, ClosedStreamsGiveTheirMemoryBackWithinTenDelays) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "closed streams' memory");
  Churn churn;
  ASSERT_NE(churn.session(), nullptr);
  constexpr int kStreams = 20000;
  ASSERT_TRUE(churn.openAndClose(kStreams));
  ASSERT_TRUE(churn.pass(10));
  const size_t tokens = sl::LYNXRequestToken::liveCount();
  const size_t heap = liveHeap();

  ASSERT_TRUE(churn.openAndClose(kStreams));
  EXPECT_GT(sl::LYNXRequestToken::liveCount(), tokens + kStreams / 2);
  ASSERT_TRUE(churn.pass(10));
  EXPECT_EQ(sl::LYNXRequestToken::liveCount(), tokens);
  EXPECT_EQ(churn.world().conn()->quarantinedTokenCount(), 0u);
  EXPECT_EQ(churn.session()->closedTokenCount(), 0u);
  EXPECT_EQ(churn.session()->tokenCount(), 1u);  // the login stream
  const double perStream = (static_cast<double>(liveHeap()) - static_cast<double>(heap)) / kStreams;
  EXPECT_LT(perStream, 4.0) << "bytes kept per closed stream";
}

// Streams opened with large requests leave the provider's idle pooled
// events holding no copy of them: once the streams are closed and their
// tokens freed, the heap is back to within a few bytes per stream of where
// ordinary requests left it. Each idle event used to keep a block as large
// as the largest request it had carried.
TEST(LynxProvTokenMemory, IdlePooledEventsKeepNoCopyOfLargeRequests) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "large requests' memory");
  Churn churn;
  ASSERT_NE(churn.session(), nullptr);
  constexpr int kStreams = 1000;
  // Ordinary requests first, through every pooled event.
  ASSERT_TRUE(churn.openAndCloseLarge(kStreams, 0));
  ASSERT_TRUE(churn.pass(10));
  const size_t heap = liveHeap();

  ASSERT_TRUE(churn.openAndCloseLarge(kStreams, 1500));
  ASSERT_TRUE(churn.pass(10));
  EXPECT_EQ(churn.world().conn()->quarantinedTokenCount(), 0u);
  const double perStream = (static_cast<double>(liveHeap()) - static_cast<double>(heap)) / kStreams;
  EXPECT_LT(perStream, 16.0) << "bytes kept per large request";
}

// A long run at a steady rate: what is kept for closed streams follows the
// rate at which they close (at most ten delays' worth), never the run's
// length, and is all given back ten delays after the last close. When the
// client leaves, the tokens of its open streams go the same way.
TEST(LynxProvTokenMemory, WhatClosedStreamsKeepIsBoundedOverALongRun) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "closed streams over a long run");
  Churn churn;
  ASSERT_NE(churn.session(), nullptr);
  const size_t before = sl::LYNXRequestToken::liveCount();
  constexpr int kPerDelay = 200;
  constexpr int kDelays = 40;
  size_t most = 0;
  for (int d = 0; d < kDelays; ++d) {
    ASSERT_TRUE(churn.openAndClose(kPerDelay));
    ASSERT_TRUE(churn.pass(1));
    most = std::max(most, sl::LYNXRequestToken::liveCount() - before);
  }
  EXPECT_LE(most, static_cast<size_t>(kPerDelay * 11));
  EXPECT_GE(most, static_cast<size_t>(kPerDelay * 7));  // the quarantine holds them
  ASSERT_TRUE(churn.pass(10));
  EXPECT_EQ(sl::LYNXRequestToken::liveCount(), before);

  ProvWorld& w = churn.world();
  w.clients.clear();
  ASSERT_TRUE(w.waitFor(
      [&] { return w.factory().count(sl::VELInactiveClientSessionEventImplMsgEnum) > 0; }));
  w.factory().clear();  // the down event's release retires the session
  ASSERT_TRUE(w.waitFor(
      [&] { return w.conn()->activeSessionCount() + w.conn()->retiredSessionCount() == 0; }, 20000,
      100));
  // With no client left the passes run while tokens wait, and no longer.
  const uint64_t passes = w.conn()->tokenDeletePasses();
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->quarantinedTokenCount() == 0; }, 20000, 100));
  EXPECT_LE(w.conn()->tokenDeletePasses(), passes + 10);
  EXPECT_EQ(sl::LYNXRequestToken::liveCount(), before - 1);  // the login stream's too
}

// A reply on a closed stream's token is refused for as long as the token is
// kept, and never reaches the stream a later request opens. An event the
// application still holds keeps its token a readable object past the
// quarantine (its handle answers null); once the event goes the token is
// freed, and a reply naming it is refused without reading it.
TEST(LynxProvTokenMemory, LateRepliesAreRefusedAndHeldEventsKeepTheirTokenReadable) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "late replies");
  Churn churn;
  ProvWorld& w = churn.world();
  sl::LYNX_Prov_ChannelSession* s = churn.session();
  ASSERT_NE(s, nullptr);
  WireChannelPeer& c = w.clients.back();
  const size_t before = sl::LYNXRequestToken::liveCount();

  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_MARKET_PRICE, 7)));
  ASSERT_TRUE(w.waitFor([&] { return w.solicited().size() == 1; }));
  auto held = w.factory().ofType(sl::VELSolicitedItemEventImplMsgEnum);
  auto* token = static_cast<sl::LYNXRequestToken*>(w.lastToken());
  ASSERT_NE(token, nullptr);
  ASSERT_NE(token->getHandle(), nullptr);
  ASSERT_TRUE(c.send(closeMsg(XNL_MT_MARKET_PRICE, 7)));
  ASSERT_TRUE(w.waitFor([&] { return w.solicited().size() == 2; }));
  w.factory().clear();

  QMX_String error;
  XnlMsg reply = itemRefresh(0);
  for (int delay = 1; delay <= 12; ++delay) {
    ASSERT_TRUE(churn.pass(1));
    // A new stream opens each delay, so a reused address would show.
    ASSERT_TRUE(churn.openAndClose(1));
    const size_t got = c.received().size();
    error = "";
    const bool sent = w.conn()->putSync(&reply, s, token, error);
    if (delay <= 2) continue;  // closed, maybe not yet retired
    EXPECT_FALSE(sent) << "delay " << delay;
    EXPECT_STRNE(error.c_str(), "") << "delay " << delay;
    w.waitFor([&] { return false; }, 20, 1);
    EXPECT_EQ(c.received().size(), got) << "delay " << delay;
  }
  // Past the quarantine the held event keeps the token readable.
  ASSERT_TRUE(churn.pass(10));
  EXPECT_EQ(w.conn()->quarantinedTokenCount(), 0u);
  EXPECT_EQ(token->getHandle(), nullptr);
  EXPECT_TRUE(token->getIsClosed());
  EXPECT_EQ(sl::LYNXRequestToken::liveCount(), before + 1);
  held.clear();
  EXPECT_EQ(sl::LYNXRequestToken::liveCount(), before);
  // Refused by address alone: nothing is read through the freed token.
  EXPECT_FALSE(w.conn()->putSync(&reply, s, token, error));
  EXPECT_FALSE(s->ownsToken(token));
}

}  // namespace
