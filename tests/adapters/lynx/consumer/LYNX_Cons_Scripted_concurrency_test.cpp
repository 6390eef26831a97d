// The "LYNX" consumer connection against a scripted wire server on
// 127.0.0.1: batches of requests (nested included) routed like single
// ones, and what the server does that our own provider never does.
#include <gtest/gtest.h>

#include <string>

#include "adapters/lynx/consumer/scripted_server_util.h"
#include "connections/VEL/EventsAndMessages/BatchMsg.h"
#include "foundation/Support/OS/StockedPtr.h"
#include "support/Watchdog.h"

namespace lynxcons {
namespace {

std::string nameOf(const XnlMsg* m) {
  return std::string(m->requestMsg.requestKey.name.data, m->requestMsg.requestKey.name.length);
}

TEST(LynxConsumerScripted, BatchesAreRoutedLikeSingleRequestsToAnyDepth) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "batches");
  ScriptedWorld w;
  ASSERT_NO_FATAL_FAILURE(w.start());
  // Before any consumer logged in an item request in a batch is dropped.
  {
    auto* early = new sl::BatchMsg;
    early->add(w.request(w.handle(), velutils::itemRequest("EARLY")));
    w.put(early);
  }
  HandleSet user = w.loggedIn();

  HandleSet a = w.handle(), b = w.handle(), c = w.handle();
  auto* inner = new sl::BatchMsg;
  inner->add(w.request(a, velutils::itemRequest("A")));
  auto* outer = new sl::BatchMsg;
  outer->add(SmartPtr<qmx::common::Message>(inner));
  outer->add(w.request(b, velutils::itemRequest("B")));
  // A reissue-all has no place in a batch: it is logged and skipped, the
  // rest of the batch goes on.
  outer->add(SmartPtr<qmx::common::Message>(new sl::VELReissueAllReqMsg));
  outer->add(w.request(c, velutils::itemRequest("C")));
  w.put(outer);
  ASSERT_TRUE(
      w.waitFor([&] { return w.serverGot(LYNX_MC_REQUEST, XNL_MT_MARKET_PRICE).size() >= 3; }));
  auto items = w.serverGot(LYNX_MC_REQUEST, XNL_MT_MARKET_PRICE);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(nameOf(items[0]), "A");
  EXPECT_EQ(nameOf(items[1]), "B");
  EXPECT_EQ(nameOf(items[2]), "C");
  const int32_t streamB = items[1]->msgBase.streamId;

  // A close inside a batch inside a batch closes the stream.
  auto* closeInner = new sl::BatchMsg;
  auto* close = new sl::VELCloseReqMsg;
  close->setHandleIntPtr(SmartPtr<qmx::common::HandleInt>(b.get()));
  closeInner->add(SmartPtr<qmx::common::Message>(close));
  auto* closeOuter = new sl::BatchMsg;
  closeOuter->add(SmartPtr<qmx::common::Message>(closeInner));
  w.put(closeOuter);
  ASSERT_TRUE(w.waitFor([&] { return !w.serverGot(LYNX_MC_CLOSE).empty(); }));
  EXPECT_EQ(w.serverGot(LYNX_MC_CLOSE)[0]->msgBase.streamId, streamB);
}

// Waits until the server has `n` item requests and gives their stream ids.
std::vector<int32_t> itemStreams(ScriptedWorld& w, size_t n) {
  std::vector<int32_t> out;
  EXPECT_TRUE(
      w.waitFor([&] { return w.serverGot(LYNX_MC_REQUEST, XNL_MT_MARKET_PRICE).size() >= n; }));
  for (const XnlMsg* m : w.serverGot(LYNX_MC_REQUEST, XNL_MT_MARKET_PRICE))
    out.push_back(m->msgBase.streamId);
  return out;
}

XnlMsg updateOn(int32_t stream) {
  XnlMsg u{};
  u.msgBase.mClass = LYNX_MC_UPDATE;
  u.msgBase.mType = XNL_MT_MARKET_PRICE;
  u.msgBase.streamId = stream;
  u.msgBase.xnlMajorVer = 14;
  return u;
}

TEST(LynxConsumerScripted, RequestTimeOutsFollowTheSetting) {
  struct Case {
    const char* setting;
    bool timesOut;
  } cases[] = {{"5000", true}, {"-1", false}, {"0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    qmx::test::Watchdog dog(std::chrono::seconds(60), "request time-outs");
    ScriptedWorld w(std::string("Connections\\LC\\requestTimeout = ") + c.setting + "\n");
    ASSERT_NO_FATAL_FAILURE(w.start());
    HandleSet user = w.loggedIn();
    HandleSet a = w.open(velutils::itemRequest("SLOW"));
    HandleSet b = w.open(velutils::itemRequest("SLOW"));
    auto streams = itemStreams(w, 1);
    ASSERT_FALSE(streams.empty());
    // The server never answers: 4 s of the clock pass quietly either way.
    ASSERT_FALSE(w.stepsUntil([&] { return !w.events(a).empty(); }, 400, 10));
    if (c.timesOut) {
      ASSERT_TRUE(
          w.waitFor([&] { return w.events(a).size() == 1 && w.events(b).size() == 1; }, 10000, 20));
      for (const HandleSet* h : {&a, &b}) {
        auto e = w.events(*h)[0];
        ASSERT_NE(ScriptedWorld::state(e), nullptr);
        EXPECT_EQ(ScriptedWorld::state(e)->streamState, LYNX_STREAM_CLOSED_RECOVER);
        EXPECT_EQ(ScriptedWorld::state(e)->code, LYNX_SC_TIMEOUT);
        EXPECT_EQ(ScriptedWorld::stateText(e), "Item Request Timeout");
        EXPECT_TRUE(ScriptedWorld::final(e));
      }
      ASSERT_TRUE(w.waitFor([&] { return w.serverGot(LYNX_MC_CLOSE).size() == 1; }));
      EXPECT_EQ(w.serverGot(LYNX_MC_CLOSE)[0]->msgBase.streamId, streams[0]);
    } else {
      // A minute of the clock: still waiting, nothing closed.
      w.stepsUntil([] { return false; }, 600, 100);
      EXPECT_TRUE(w.events(a).empty());
      EXPECT_TRUE(w.serverGot(LYNX_MC_CLOSE).empty());
    }
  }
}

TEST(LynxConsumerScripted, ARefreshInPartsAJoinerAndAClosedRecoverStatus) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "multi-part refresh");
  ScriptedWorld w;
  ASSERT_NO_FATAL_FAILURE(w.start());
  HandleSet user = w.loggedIn();
  HandleSet a = w.open(velutils::itemRequest("IBM.N"));
  const int32_t stream = itemStreams(w, 1).at(0);
  // The first part; a second client joins while the parts come; an update
  // reaches the client whose refresh is under way, not the joiner.
  ASSERT_TRUE(w.server.send(velutils::refresh(stream, LYNX_STREAM_OPEN, LYNX_REFRESH_SOLICITED)));
  ASSERT_TRUE(w.waitFor([&] { return w.events(a).size() == 1; }));
  HandleSet b = w.open(velutils::itemRequest("IBM.N"));
  ASSERT_TRUE(w.server.send(updateOn(stream)));
  ASSERT_TRUE(w.waitFor([&] { return w.events(a).size() == 2; }));
  ASSERT_TRUE(w.server.send(velutils::refresh(stream)));  // the last part
  ASSERT_TRUE(w.waitFor([&] { return w.events(a).size() == 3; }));
  // The joiner's own request goes out on the same stream, once.
  auto requests = itemStreams(w, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], stream);
  EXPECT_TRUE(w.events(b).empty());
  ASSERT_TRUE(w.server.send(velutils::refresh(stream)));
  ASSERT_TRUE(w.waitFor([&] { return w.events(b).size() == 1; }));
  EXPECT_EQ(w.events(a).size(), 3u);

  // A status with a group id reaches both clients with it; a closed-recover
  // status ends the stream for both, and no close goes back.
  XnlMsg group = velutils::status(stream, LYNX_STREAM_OPEN);
  static char gid[] = {0, 7};
  group.statusMsg.statusFlags |= LYNX_STATUS_HAS_GROUP_ID;
  group.statusMsg.groupId = XnlBuffer{2, gid};
  ASSERT_TRUE(w.server.send(group));
  XnlMsg recover = velutils::status(stream, LYNX_STREAM_CLOSED_RECOVER);
  recover.statusMsg.state.text = text("gone for now");
  ASSERT_TRUE(w.server.send(recover));
  ASSERT_TRUE(w.waitFor([&] { return w.events(a).size() == 5 && w.events(b).size() == 3; }));
  for (const HandleSet* h : {&a, &b}) {
    auto e = w.events(*h);
    const XnlMsg* g = ScriptedWorld::wire(e[e.size() - 2]);
    ASSERT_TRUE(g->statusMsg.statusFlags & LYNX_STATUS_HAS_GROUP_ID);
    EXPECT_EQ(std::string(g->statusMsg.groupId.data, g->statusMsg.groupId.length),
              std::string(gid, 2));
    EXPECT_FALSE(ScriptedWorld::final(e[e.size() - 2]));
    EXPECT_EQ(ScriptedWorld::state(e.back())->streamState, LYNX_STREAM_CLOSED_RECOVER);
    EXPECT_EQ(ScriptedWorld::stateText(e.back()), "gone for now");
    EXPECT_TRUE(ScriptedWorld::final(e.back()));
  }
  // The item asked for again starts a new stream.
  HandleSet c = w.open(velutils::itemRequest("IBM.N"));
  auto again = itemStreams(w, 3);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_TRUE(w.serverGot(LYNX_MC_CLOSE).empty());
  EXPECT_EQ(w.serverGot(LYNX_MC_REQUEST, XNL_MT_MARKET_PRICE)[2]->requestMsg.requestFlags &
                LYNX_REQUEST_NO_REFRESH,
            0);
}

TEST(LynxConsumerScripted, ALoginGrantedLateServesEveryoneWhoJoined) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "late login");
  struct Case {
    bool granted;
    const char* latecomerText;
  } cases[] = {{true, "Primary user's login was already granted"},
               {false, "Primary user was denied already"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.granted ? "granted" : "denied");
    ScriptedWorld w;
    ASSERT_NO_FATAL_FAILURE(w.start());
    // The primary's login goes out; a secondary of the same user joins
    // while it is outstanding and adds nothing on the wire.
    HandleSet primary = w.login();
    HandleSet secondary = w.login("alice", false);
    // A reissue before the answer is dropped.
    w.put(w.request(primary, lynxtest::request(XNL_MT_LOGIN, 0, "alice")).get());
    w.waitFor([] { return false; }, 300, 10);
    ASSERT_EQ(w.serverGot(LYNX_MC_REQUEST, XNL_MT_LOGIN).size(), 1u);
    EXPECT_TRUE(w.events(primary).empty());
    EXPECT_TRUE(w.events(secondary).empty());
    if (c.granted) {
      w.grant();
    } else {
      XnlMsg deny =
          velutils::status(w.serverGot(LYNX_MC_REQUEST, XNL_MT_LOGIN)[0]->msgBase.streamId,
                           LYNX_STREAM_CLOSED, XNL_MT_LOGIN);
      deny.statusMsg.state.code = LYNX_SC_NOT_ENTITLED;
      deny.statusMsg.state.text = text("not you");
      ASSERT_TRUE(w.server.send(deny));
    }
    ASSERT_TRUE(
        w.waitFor([&] { return !w.events(primary).empty() && !w.events(secondary).empty(); }));
    for (const HandleSet* h : {&primary, &secondary}) {
      const XnlMsg* m = ScriptedWorld::wire(w.events(*h)[0]);
      EXPECT_EQ(m->msgBase.mClass, c.granted ? LYNX_MC_REFRESH : LYNX_MC_STATUS);
    }
    // A latecomer gets a made-up answer at once; nothing more goes out.
    HandleSet late = w.login("alice", false);
    ASSERT_TRUE(w.waitFor([&] { return !w.events(late).empty(); }));
    EXPECT_EQ(ScriptedWorld::stateText(w.events(late)[0]), c.latecomerText);
    EXPECT_EQ(w.serverGot(LYNX_MC_REQUEST, XNL_MT_LOGIN).size(), 1u);
    if (c.granted) {
      // A reissue of the granted login is answered here, not on the wire.
      const size_t before = w.events(secondary).size();
      w.put(w.request(secondary, lynxtest::request(XNL_MT_LOGIN, 0, "alice")).get());
      ASSERT_TRUE(w.waitFor([&] { return w.events(secondary).size() > before; }));
      EXPECT_EQ(ScriptedWorld::wire(w.events(secondary).back())->msgBase.mClass, LYNX_MC_REFRESH);
      EXPECT_EQ(w.serverGot(LYNX_MC_REQUEST, XNL_MT_LOGIN).size(), 1u);
      // Item requests of any of them go out.
      HandleSet item = w.open(velutils::itemRequest("IBM.N"));
      EXPECT_EQ(itemStreams(w, 1).size(), 1u);
    }
  }
}

TEST(LynxConsumerScripted, AServerThatWithholdsPingsIsDroppedAndLoggedInAgain) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "withheld ping");
  struct Case {
    bool pings;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pings ? "pings" : "no pings");
    ScriptedWorld w("", 3);
    ASSERT_NO_FATAL_FAILURE(w.start());
    HandleSet user = w.loggedIn();
    const int attempts = w.conn->connectAttempts();
    // Twenty seconds of the clock: a ping each simulated second, or none.
    int tick = 0;
    const bool wentDown = w.stepsUntil(
        [&] {
          if (c.pings && ++tick % 50 == 0) w.server.ping();
          return !w.conn->isUp();
        },
        1000, 20);
    EXPECT_EQ(wentDown, !c.pings);
    if (c.pings) continue;
    EXPECT_EQ(std::string(w.conn->statusText().c_str()), "Connection down");
    // The login stream hears of it, then comes back after the retry with
    // the login sent again on the same stream.
    ASSERT_TRUE(w.waitFor([&] { return w.conn->isUp() && w.server.active(); }, 10000, 50));
    EXPECT_GT(w.conn->connectAttempts(), attempts);
    ASSERT_TRUE(w.waitFor([&] { return w.serverGot(LYNX_MC_REQUEST, XNL_MT_LOGIN).size() == 2; }));
    auto logins = w.serverGot(LYNX_MC_REQUEST, XNL_MT_LOGIN);
    EXPECT_EQ(logins[0]->msgBase.streamId, logins[1]->msgBase.streamId);
    bool toldDown = false;
    for (auto& e : w.events(user))
      if (ScriptedWorld::stateText(e) == "Connection Down") toldDown = true;
    EXPECT_TRUE(toldDown);
  }
}

// Each item event holds a counted reference to its client's handle, handed
// out of its stream entry's stock on the adapter's thread. A client's close,
// a lost connection and the connection's end each give the stock back: the
// handle's count is then its other holders' plus one per event still held,
// and falls back to the other holders' once the events are gone.
TEST(LynxConsumerScripted, EveryEndOfAStreamGivesItsHandlesUnusedReferencesBack) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "handle references");
  ScriptedWorld w;
  ASSERT_NO_FATAL_FAILURE(w.start());
  HandleSet user = w.loggedIn();
  // More updates than one batch of the stock.
  const int kUpdates = 2 * qmx::support::StockedPtr<qmx::common::HandleInt>::kBatch + 5;
  int32_t others = 0;
  auto subscribe = [&](const char* name, size_t streamsBefore) {
    HandleSet h = w.handle();
    others = h->referenceCount();
    w.put(w.request(h, velutils::itemRequest(name)).get());
    const int32_t stream = itemStreams(w, streamsBefore + 1).at(streamsBefore);
    EXPECT_TRUE(w.server.send(velutils::refresh(stream)));
    for (int i = 0; i < kUpdates; ++i) EXPECT_TRUE(w.server.send(updateOn(stream)));
    EXPECT_TRUE(w.waitFor([&] { return w.events(h).size() == size_t(kUpdates) + 1; }));
    return h;
  };
  // The count settles once the adapter has let go of everything but the
  // events (the request messages it held go too).
  auto settlesAt = [&](const HandleSet& h, size_t events) {
    return w.waitFor([&] { return h->referenceCount() == others + int32_t(events); });
  };

  HandleSet closed = subscribe("IBM.N", 0);
  w.close(closed);
  EXPECT_TRUE(settlesAt(closed, kUpdates + 1)) << closed->referenceCount();

  HandleSet lost = subscribe("VOD.L", 1);
  w.server.closeChannel();
  ASSERT_TRUE(w.waitFor([&] { return !w.conn->isUp(); }));
  EXPECT_TRUE(settlesAt(lost, w.events(lost).size())) << lost->referenceCount();

  // Back up and logged in again: a stream open when the connection ends.
  ASSERT_TRUE(w.waitFor([&] { return w.conn->isUp() && w.server.active(); }, 20000, 50));
  ASSERT_TRUE(w.waitFor([&] { return w.serverGot(LYNX_MC_REQUEST, XNL_MT_LOGIN).size() == 2; }));
  const size_t told = w.events(user).size();
  w.grant();
  ASSERT_TRUE(w.waitFor([&] { return w.events(user).size() > told; }));
  HandleSet ended = subscribe("MSFT.O", 2);
  w.conn->release();
  w.conn = nullptr;
  ASSERT_TRUE(w.waitFor([] { return sl::LYNX_Cons_Connection::connectionCount() == 0; }));
  EXPECT_TRUE(settlesAt(ended, w.events(ended).size())) << ended->referenceCount();

  w.session.clear();
  for (const HandleSet* h : {&closed, &lost, &ended}) EXPECT_EQ((*h)->referenceCount(), others);
}

}  // namespace
}  // namespace lynxcons
