// The consumer adapter's modes and rules with real adapters: a session in
// latency mode has its connection run on its own notifier (here the test
// thread's) against a scripted wire server on 127.0.0.1, with connect
// retries on that notifier and deletion at once; the messages of one packed
// frame reach the session in one hand-over; sessions share a
// singleton adapter or get one each; a pool node that is not a tree is
// logged and the adapter comes up all the same.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/lynx/consumer/scripted_server_util.h"
#include "support/Watchdog.h"

namespace lynxcons {
namespace {

using qmx::common::EventSourceFactory;

// A session in latency mode as the connection sees it: its notifier is the
// test thread's pump; it notes the thread every response comes on, and the
// size of each hand-over (a single putResponse is a hand-over of one).
class LatencySession : public RecordingFactory {
 public:
  explicit LatencySession(KVTEventNotifier* n) : notifier_(n) {}
  KVTEventNotifier* getNotifier() const override { return notifier_; }
  void putResponse(qmx::common::Message* msg) override { putResponses(&msg, 1); }
  void putResponses(qmx::common::Message* const* msgs, size_t count) override {
    if (std::this_thread::get_id() != owner_) foreign_ = true;
    steps.push_back(count);
    for (size_t i = 0; i < count; ++i) RecordingFactory::putResponse(msgs[i]);
  }
  bool foreignThreadSeen() const { return foreign_; }
  std::vector<size_t> steps;  // the owner's thread's

 private:
  KVTEventNotifier* notifier_;
  std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<bool> foreign_{false};
};

// A latency session whose connection "LC" runs on the test thread's pump
// against a scripted server; step() serves the server and moves the test
// clock on.
class LynxConsumerLatency : public ::testing::Test {
 protected:
  sl::LYNX_Cons_ConnectionImpl* acquire() {
    return static_cast<sl::LYNX_Cons_ConnectionImpl*>(sl::LYNX_Cons_Connection::acquire(
        QMX_String("LC"), nullptr, &session, EventSourceFactory::Latency));
  }

  lynxtest::Pump pump;
  LatencySession session{&pump.notifier};
  WireChannelPeer server = WireChannelPeer::server();
  qmx::test::ConnWorld world{scriptedConfig(server.port(), "")};
  std::function<void()> step = [this] {
    server.step();
    world.clock().advanceMs(10);
  };
};

// Handles of a stub event source handler of `session`, held to the end.
struct Clients {
  explicit Clients(EventSourceFactory& session) { handler.setEventSourceFactoryPtr(&session); }
  HandleSet handle() {
    HandleSet h = table->acquireHandle();
    h->setEventSourceHandler(&handler);
    held.push_back(h);
    return h;
  }
  SmartPtr<qmx::common::HandleTable> table = qmx::common::HandleTable::acquire();
  qmx::test::StubHandler handler;
  std::vector<HandleSet> held;
};

// Logs "alice" in over `c` and opens "IBM.N" for handles of `clients`, the
// scripted server granting both, while `pump` runs with `step`: the item's
// stream id once its refresh reached the session, else -1.
int32_t openItem(sl::LYNX_Cons_ConnectionImpl* c, RecordingFactory& session,
                 WireChannelPeer& server, lynxtest::Pump& pump, const std::function<void()>& step,
                 Clients& clients) {
  auto put = [&](SmartPtr<sl::VELReqMsg> req) {
    SmartPtr<qmx::common::Message> m(req.get());
    c->put(m);
  };
  put(velutils::velRequest(clients.handle(), lynxtest::request(XNL_MT_LOGIN, 0, "alice")));
  if (!pump.until([&] { return !server.received().empty(); }, 10000, step)) return -1;
  XnlMsg grant = velutils::refresh(
      server.received()[0].msg.msgBase.streamId, LYNX_STREAM_OPEN,
      LYNX_REFRESH_SOLICITED | LYNX_REFRESH_COMPLETE | LYNX_REFRESH_HAS_KEY, XNL_MT_LOGIN);
  grant.refreshMsg.refreshKey.flags = LYNX_KEY_HAS_NAME;
  grant.refreshMsg.refreshKey.name = text("alice");
  if (!server.send(grant) ||
      !pump.until([&] { return session.count(sl::VELItemEventImplMsgEnum) > 0; }, 10000, step))
    return -1;
  put(velutils::velRequest(clients.handle(), velutils::itemRequest("IBM.N")));
  if (!pump.until([&] { return server.received().size() >= 2; }, 10000, step)) return -1;
  const int32_t stream = server.received()[1].msg.msgBase.streamId;
  if (!server.send(velutils::refresh(stream)) ||
      !pump.until([&] { return session.count(sl::VELItemEventImplMsgEnum) >= 2; }, 10000, step))
    return -1;
  return stream;
}

TEST_F(LynxConsumerLatency, TheConnectionRunsOnTheSessionsNotifierAndRetriesThere) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "latency mode");
  sl::LYNX_Cons_ConnectionImpl* c = acquire();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->adapter(), nullptr);
  EXPECT_TRUE(c->adapter()->isLatencyMode());
  EXPECT_EQ(c->getNotifier(), &pump.notifier);
  // The first attempt was made at once, on this thread.
  EXPECT_EQ(c->connectAttempts(), 1);
  ASSERT_TRUE(pump.until([&] { return c->isUp() && server.active(); }, 10000, step));

  // A login and an item: requests are taken off on this thread too.
  Clients clients(session);
  ASSERT_GE(openItem(c, session, server, pump, step, clients), 0);
  EXPECT_FALSE(session.foreignThreadSeen());

  // The server goes: down, and the retry comes from the session's notifier
  // after the full interval.
  server.closeChannel();
  ASSERT_TRUE(pump.until([&] { return !c->isUp(); }, 10000, step));
  const int attempts = c->connectAttempts();
  ASSERT_TRUE(pump.until([&] { return c->isUp(); }, 20000,
                         [&] {
                           server.step();
                           world.clock().advanceMs(50);
                         }));
  EXPECT_GT(c->connectAttempts(), attempts);
  EXPECT_FALSE(session.foreignThreadSeen());

  // Released: gone at once, without the adapter's thread.
  c->release();
  EXPECT_EQ(sl::LYNX_Cons_Connection::connectionCount(), 0);
  session.clear();
  sl::LYNX_Cons_Adapter::packageShutdown();
}

TEST_F(LynxConsumerLatency, APackedFrameReachesTheSessionInOneHandOverInItsOrder) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "packed frame");
  sl::LYNX_Cons_ConnectionImpl* c = acquire();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(pump.until([&] { return c->isUp() && server.active(); }, 10000, step));
  Clients clients(session);
  const int32_t stream = openItem(c, session, server, pump, step, clients);
  ASSERT_GE(stream, 0);

  // Six updates in one packed frame, with bytes that do not decode among
  // them: the six reach the session together and in order, the bad entry
  // is logged and dropped alone.
  session.clear();
  session.steps.clear();
  world.takeLogIds();
  std::vector<std::vector<char>> entries;
  for (uint32_t seq = 1; seq <= 6; ++seq) {
    if (seq == 4) entries.push_back({'\x7f', '\x00', '\x01'});
    XnlMsg u{};
    u.msgBase.mClass = LYNX_MC_UPDATE;
    u.msgBase.mType = XNL_MT_MARKET_PRICE;
    u.msgBase.streamId = stream;
    u.updateMsg.updateFlags = LYNX_UPDATE_HAS_SEQUENCE_NO;
    u.updateMsg.sequenceNo = seq;
    entries.push_back(server.encode(u));
    ASSERT_FALSE(entries.back().empty());
  }
  ASSERT_TRUE(server.sendPacked(entries));
  ASSERT_TRUE(
      pump.until([&] { return session.count(sl::VELItemEventImplMsgEnum) >= 6; }, 10000, step));
  EXPECT_EQ(session.steps, (std::vector<size_t>{6}));
  std::vector<uint32_t> order;
  for (auto& m : session.ofType(sl::VELItemEventImplMsgEnum)) {
    const XnlMsg* w = static_cast<sl::VELItemEventImplMsg*>(m.get())->getEncodedMsg()->getLynxMsg();
    order.push_back(w->msgBase.mClass == LYNX_MC_UPDATE ? w->updateMsg.sequenceNo : 0);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  auto ids = world.takeLogIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x278Du), 1);
  EXPECT_TRUE(c->isUp());

  c->release();
  session.clear();
  sl::LYNX_Cons_Adapter::packageShutdown();
}

TEST(LynxConsumerAdapters, SessionsShareTheSingletonOrGetOneEach) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "adapter rules");
  lynxtest::Pump pump;
  struct Case {
    const char* keys;
    int adapters;         // after two throughput sessions
    bool latencyRefused;  // a third session, in latency mode
  } cases[] = {
      {"", 1, true},
      {"Adapters\\LYNX_Cons_Adapter\\singleton = false\n", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    qmx::test::ConnWorld world(c.keys);
    RecordingFactory one, two;
    LatencySession three(&pump.notifier);
    sl::LYNX_Cons_Adapter* a =
        sl::LYNX_Cons_Adapter::acquire(6, &one, EventSourceFactory::Throughput);
    sl::LYNX_Cons_Adapter* b =
        sl::LYNX_Cons_Adapter::acquire(6, &two, EventSourceFactory::Throughput);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a == b, c.adapters == 1);
    EXPECT_EQ(sl::LYNX_Cons_Adapter::adapterCount(6), c.adapters);
    world.takeLogIds();
    sl::LYNX_Cons_Adapter* l =
        sl::LYNX_Cons_Adapter::acquire(6, &three, EventSourceFactory::Latency);
    EXPECT_EQ(l == nullptr, c.latencyRefused);
    auto ids = world.takeLogIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x1773u), c.latencyRefused ? 1 : 0);
    if (l != nullptr) {
      EXPECT_TRUE(l->isLatencyMode());
      EXPECT_EQ(l->getNotifier(), &pump.notifier);
      EXPECT_EQ(sl::LYNX_Cons_Adapter::acquire(6, &three, EventSourceFactory::Latency), l);
      l->release();
      l->release();
    }
    // The two kinds are counted apart.
    sl::LYNX_Cons_Adapter* ex =
        sl::LYNX_Cons_Adapter::acquire(9, &one, EventSourceFactory::Throughput);
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(sl::LYNX_Cons_Adapter::adapterCount(9), 1);
    ex->release();
    a->release();
    b->release();
    sl::LYNX_Cons_Adapter::packageShutdown();
    EXPECT_EQ(sl::LYNX_Cons_Adapter::adapterCount(6), 0);
  }
}

TEST(LynxConsumerAdapters, APoolNodeThatIsNotATreeIsLoggedAndReadAsUnconfigured) {
  qmx::test::ConnWorld world("Control\\MessagePools\\VELItemEventPool = 5\n");
  RecordingFactory one;
  world.takeLogIds();
  sl::LYNX_Cons_Adapter* a =
      sl::LYNX_Cons_Adapter::acquire(6, &one, EventSourceFactory::Throughput);
  ASSERT_NE(a, nullptr);
  // Pooled item events are handed out all the same.
  sl::VELItemEventImplMsg* e = a->getVELItemEventImplMsg();
  ASSERT_NE(e, nullptr);
  SmartPtr<qmx::common::Message> drop(e);
  auto ids = world.takeLogIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x1785u), 1);
  a->release();
  sl::LYNX_Cons_Adapter::packageShutdown();
}

}  // namespace
}  // namespace lynxcons
