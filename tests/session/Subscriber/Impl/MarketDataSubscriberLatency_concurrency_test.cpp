// A subscriber on a latency-mode session: the adapters' threads hand item
// events straight into the subscriber while the session thread runs the
// application's requests and the item requests' periodic recovery passes.
// Everything that reaches the items is serialised, so the sanitizer build
// sees no race and every event is handled whole.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "subscriber_test_util.h"
#include "support/StandInConnection.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::StandInConnection;
using test::SubscriberWorld;

void connectionUp(ServiceRouter& router, StandInConnection& c) {
  auto* m = new ConnectionStatusMsg;
  m->setConnectionPtr(&c);
  ConnectionInfo info;
  info.setCapabilities(MarketDataSubStreamConnCapability | MarketDataItemPauseResumeConnCapability);
  ConnectionStatus st;
  st.setState(ConnectionStatus::Up);
  info.setConnectionStatus(st);
  m->setConnectionInfo(info);
  router.processConnectionStatusMsgEnum(SmartPtr<common::Message>(m));
}

void serviceUp(ServiceRouter& router, StandInConnection& c, const char* name, int32_t rate) {
  auto* m = new ServiceStatusMsg;
  m->setConnectionPtr(&c);
  ServiceInfo info;
  info.setName(name);
  MarketDataSvcStatus st;
  st.setState(MarketDataSvcStatus::Up);
  info.setStatus(st);
  common::QualityOfService q;
  q.setRate(rate);
  info.setQualityOfService(q);
  m->setServiceInfo(info);
  router.processServiceStatusMsgEnum(SmartPtr<common::Message>(m));
}

TEST(MarketDataSubscriberLatency, AdapterThreadsAndSessionTimersAreSerialised) {
  test::ScopedTestClock clock;
  std::atomic<bool> stopClock{false};
  // Time runs, and now and then jumps a second ahead so the items' periodic
  // passes keep firing on the session thread.
  std::thread ticker([&] {
    for (int n = 0; !stopClock.load(); ++n) {
      clock->advanceMs(n % 20 == 0 ? 1000 : 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  {
    SubscriberWorld w(
        test::subscriberConfig("Sessions\\S\\VELPerfMode = \"Latency\"\n"
                               "Sessions\\S\\waitTimeout = 3000\n"));
    ASSERT_EQ(w.session().getPerformanceMode(), common::EventSourceFactory::Latency);
    // A latency session makes no connections: the router learns of these
    // as an adapter's status would tell it. They only count what they are
    // given: a kept request would hold its item past the subscriber's end.
    StandInConnection a("LA", Connection::PEXED, common::EventSourceFactory::Latency);
    StandInConnection b("LB", Connection::PEXED, common::EventSourceFactory::Latency);
    for (StandInConnection* c : {&a, &b}) c->keepMessages = false;
    ServiceRouter& router = *w.session().getServiceRouter();
    connectionUp(router, a);
    connectionUp(router, b);
    serviceUp(router, a, "S1", 0);
    serviceUp(router, b, "S2", 5);

    const unsigned live = MarketDataSubscriberImpl::liveCount();
    auto* s = static_cast<MarketDataSubscriberImpl*>(
        w.session().createMarketDataSubscriber("MDSubscriber1", false, nullptr));
    ASSERT_NE(s, nullptr);
    constexpr int kItems = 60;
    std::vector<common::Handle*> handles;
    for (int i = 0; i < kItems; ++i) {
      handles.push_back(s->subscribe(
          w.queue(), test::itemSub("G", ("I" + std::to_string(i)).c_str()), &w.app(), nullptr));
    }
    ASSERT_TRUE(test::waitUntil([&] { return a.puts.load() >= kItems; }, std::chrono::seconds(20)));

    // The handles as the adapters know them (from the open requests).
    std::vector<SmartPtr<common::HandleInt>> known;
    for (common::Handle* h : handles) known.push_back(s->getHandleTablePtr()->validateHandle(h));

    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    std::vector<std::thread> adapters;
    for (int t = 0; t < 3; ++t) {
      adapters.emplace_back([&, t] {
        for (int round = 0; !stop.load() && round < 400; ++round) {
          const SmartPtr<common::HandleInt>& h =
              known[static_cast<size_t>((round * 7 + t) % kItems)];
          if (!h) continue;
          const std::string item = "I" + std::to_string((round * 7 + t) % kItems);
          if (round % 50 == 0) {
            auto* reply = new MarketDataSubOpenConfReplyMsg;
            reply->setHandleInt(h);
            reply->setServiceName("S1");
            reply->setConnectionPtr(&a);
            reply->setClosure(
                reinterpret_cast<void*>(uintptr_t{0x100} + static_cast<uintptr_t>(t)));
            w.session().putResponse(reply);
          }
          w.session().putResponse(
              SubscriberWorld::makeEvent(h, "S1", item, round % 10 == 0 ? 1 : 2, 1, 1, "", "D"));
          ++posted;
        }
      });
    }
    // The application meanwhile: pause, resume, unsubscribe and subscribe
    // again, all run on the session thread.
    for (int i = 0; i < kItems; i += 3) {
      s->pause(handles[static_cast<size_t>(i)]);
      s->resume(handles[static_cast<size_t>(i)]);
      if (i % 9 == 0) {
        s->unsubscribe(handles[static_cast<size_t>(i)]);
        s->subscribe(w.queue(), test::itemSub("G", ("N" + std::to_string(i)).c_str()), &w.app(),
                     nullptr);
      }
      w.drain();
    }
    for (std::thread& t : adapters) t.join();
    stop.store(true);
    w.drain();
    EXPECT_GT(posted.load(), 0);
    // Every delivered event is whole.
    for (const test::SeenEvent& e : w.app().seen) {
      if (e.msgType == 1 || e.msgType == 2) {
        EXPECT_EQ(e.service, "G");
      }
    }
    known.clear();
    s->destroy();
    EXPECT_TRUE(test::waitUntil([&] { return MarketDataSubscriberImpl::liveCount() == live; },
                                std::chrono::seconds(20)));
  }
  stopClock.store(true);
  ticker.join();
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
