// A session that goes away while its "LYNX" connection lives on (its last
// reference released, or a close reply that never came) takes its pointer
// back first: the connection's callouts on the adapter's thread (connection
// up with its version check, down, retry) then leave it alone. The session
// is a heap object freed at once, so a callout that still reads it is a
// use after free under AddressSanitizer. The server is a scripted wire
// server on 127.0.0.1 that answers only when the test steps it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "adapters/lynx/consumer/LYNX_Cons_Adapter.h"
#include "adapters/lynx/consumer/LYNX_Cons_Connection.h"
#include "adapters/lynx/consumer/scripted_server_util.h"
#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/prov_test_util.h"
#include "adapters/lynx/velutils/velutils_test_util.h"
#include "support/Watchdog.h"

namespace lynxcons {
namespace {

namespace sl = qmx::sessionLayer;
using provtest::RecordingFactory;
using qmx::common::QMX_String;
using qmx::test::WireChannelPeer;

// What a session does as it is destroyed: its connections forget it.
struct GoingSession : RecordingFactory {
  ~GoingSession() override { sl::Connection::factoryGone(this); }
};

enum class When { Connecting, Up };
enum class How { SessionFreed, LastReleaseThenFreed };

struct Case {
  const char* name;
  When when;
  How how;
  bool oneVersionOnly;  // the session allows one wire version (checked on up)
};

class SessionGone : public ::testing::TestWithParam<Case> {};

TEST_P(SessionGone, CalloutsLeaveAFreedSessionAlone) {
  const Case& k = GetParam();
  qmx::test::Watchdog dog(std::chrono::seconds(60), k.name);
  WireChannelPeer server = WireChannelPeer::server();
  qmx::test::ConnWorld world(scriptedConfig(server.port()));
  auto session = std::make_unique<GoingSession>();
  if (k.oneVersionOnly) {
    session->setMultiVersionMode(2);
    session->setVersionToBeUsed(14, 0);
  }
  auto waitFor = [&](const std::function<bool()>& pred, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      server.step();
      if (pred()) return true;
      world.clock().advanceMs(10);
      usleep(1000);
    }
    return pred();
  };

  sl::VEL_Cons_Connection* held = sl::LYNX_Cons_Connection::acquire(
      QMX_String("LC"), nullptr, session.get(), qmx::common::EventSourceFactory::Throughput);
  ASSERT_NE(held, nullptr);
  auto* c = static_cast<sl::LYNX_Cons_ConnectionImpl*>(held);
  EXPECT_TRUE(c->hasSession());
  if (k.when == When::Up) ASSERT_TRUE(waitFor([&] { return c->isUp(); }));

  if (k.how == How::LastReleaseThenFreed) {
    // The connection is deleted on the adapter's thread some time later;
    // until then its callouts must not reach the freed session.
    held->release();
    session.reset();
    waitFor([] { return sl::LYNX_Cons_Connection::connectionCount() == 0; });
    EXPECT_EQ(sl::LYNX_Cons_Connection::connectionCount(), 0);
  } else {
    // The session goes while the connection still holds a reference.
    session.reset();
    EXPECT_FALSE(c->hasSession());
    if (k.when == When::Up) {
      // Down, a retry, up again: every step runs without the session.
      server.closeChannel();
      ASSERT_TRUE(waitFor([&] { return !c->isUp(); }));
    }
    ASSERT_TRUE(waitFor([&] { return c->isUp(); }, 20000));
    EXPECT_EQ(std::string(c->statusText().c_str()), "Connection up");
    // A new session, even one at the freed one's address, gets a new
    // connection of its own.
    GoingSession next;
    sl::VEL_Cons_Connection* other = sl::LYNX_Cons_Connection::acquire(
        QMX_String("LC"), nullptr, &next, qmx::common::EventSourceFactory::Throughput);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, held);
    EXPECT_EQ(sl::LYNX_Cons_Connection::connectionCount(), 2);
    other->release();
    held->release();
    EXPECT_TRUE(waitFor([] { return sl::LYNX_Cons_Connection::connectionCount() == 0; }));
  }
  sl::LYNX_Cons_Adapter::packageShutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionGone,
    ::testing::Values(
        Case{"freed while connecting", When::Connecting, How::SessionFreed, false},
        Case{"freed while connecting, one version", When::Connecting, How::SessionFreed, true},
        Case{"freed while up", When::Up, How::SessionFreed, false},
        Case{"freed while up, one version", When::Up, How::SessionFreed, true},
        Case{"released and freed while connecting", When::Connecting, How::LastReleaseThenFreed,
             false},
        Case{"released and freed while up", When::Up, How::LastReleaseThenFreed, false}),
    [](const ::testing::TestParamInfo<Case>& i) {
      std::string n;
      for (const char* p = i.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

// Messages for the login subscribers are stamped with the session's wire
// version while the channel's is not known yet. The session may go on its
// own thread at any moment: the version is read under the connection's hold
// on it, so a delivery either reads it before the session lets go or leaves
// it alone (ThreadSanitizer and AddressSanitizer see a read of the session
// that is not ordered before its release).
TEST(SessionGone, LoginDeliveriesBeforeTheVersionIsKnownLeaveAGoingSessionAlone) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "login deliveries while the session goes");
  WireChannelPeer server = WireChannelPeer::server();  // never stepped: no version
  qmx::test::ConnWorld world(scriptedConfig(server.port()));
  auto session = std::make_unique<GoingSession>();
  session->setVersionToBeUsed(14, 1);
  // The subscriber's events go to a recorder that outlives the session.
  RecordingFactory subscribers;
  qmx::test::StubHandler handler;
  handler.setEventSourceFactoryPtr(&subscribers);
  struct NullClient : qmx::common::Client {
    void processEvent(const qmx::common::Event&) override {}
  } client;
  auto table = qmx::common::HandleTable::acquire();
  qmx::support::SmartPtr<qmx::common::HandleSetInt> h = table->acquireHandle();
  h->setEventSourceHandler(&handler);
  h->setClient(client);

  auto* c = static_cast<sl::LYNX_Cons_ConnectionImpl*>(sl::LYNX_Cons_Connection::acquire(
      QMX_String("LC"), nullptr, session.get(), qmx::common::EventSourceFactory::Throughput));
  ASSERT_NE(c, nullptr);
  {
    auto login = velutils::velRequest(h, lynxtest::request(XNL_MT_LOGIN, 0, "alice"));
    qmx::support::SmartPtr<qmx::common::Message> m(login.get());
    c->put(m);
  }
  // The adapter's callouts run on its main-loop tick, on the test clock.
  auto waitFor = [&](const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred() && std::chrono::steady_clock::now() < end) {
      world.clock().advanceMs(10);
      usleep(1000);
    }
    return pred();
  };
  EXPECT_TRUE(waitFor([&] { return c->loginHandler().subscriberCount() == 1; }));
  EXPECT_FALSE(c->isVersionKnown());

  // A status for the login stream, fanned out again and again while the
  // session goes. The counters are relaxed so they order nothing between
  // the two threads.
  XnlMsg status{};
  status.msgBase.mClass = LYNX_MC_STATUS;
  status.msgBase.mType = XNL_MT_LOGIN;
  std::atomic<int> sent{0};
  std::atomic<bool> gone{false};
  std::thread deliverer([&] {
    int after = 0;
    for (int i = 0; i < 5000 && after < 50; ++i) {
      c->fanoutLynxMsg(&status);
      sent.fetch_add(1, std::memory_order_relaxed);
      if (gone.load(std::memory_order_relaxed)) ++after;
    }
  });
  while (sent.load(std::memory_order_relaxed) < 20) std::this_thread::yield();
  session.reset();
  gone.store(true, std::memory_order_relaxed);
  deliverer.join();
  EXPECT_FALSE(c->hasSession());

  // Stamped with the session's version while it was there; every delivery
  // reached the subscriber.
  auto events = subscribers.ofType(sl::VELItemEventImplMsgEnum);
  EXPECT_EQ(events.size(), static_cast<size_t>(sent.load()));
  EXPECT_EQ(h->getMajorVersion(), 14);
  EXPECT_EQ(h->getMinorVersion(), 1);
  events.clear();
  subscribers.clear();
  c->release();
  EXPECT_TRUE(waitFor([] { return sl::LYNX_Cons_Connection::connectionCount() == 0; }));
  sl::LYNX_Cons_Adapter::packageShutdown();
}

}  // namespace
}  // namespace lynxcons
