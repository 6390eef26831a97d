// Latency mode on loopback: a publisher's thread hands its item
// publications straight to the connection while the adapter thread serves
// the sink's item opens and closes on the same service. Both run the
// message handler, the driver, the services and the closures; the adapter's
// access lock keeps them apart (the thread sanitizer checks it).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "mp_pub_fixture.h"
#include "support/Watchdog.h"

namespace mptest {
namespace {

using sl::MarketDataItemStatus;
using sl::MarketDataManagedActiveItemsPubEventImplMsg;
using sl::MarketDataManagedItemPub;

SmartPtr<Message> itemSubmit(sl::Connection* conn, sl::ConnectionClient* client, long id,
                             sl::RequestToken* token, const std::string& item,
                             MarketDataManagedItemPub::MarketDataMsgType type) {
  MarketDataManagedItemPub p;
  p.setRequestToken(token);
  p.setItemName(QMX_String(item.c_str()));
  p.setMarketDataMsgType(type);
  std::string data = "d" + std::to_string(id);
  p.setBuffer(qmx::common::Buffer(reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size())));
  p.setDataFormat(2);
  MarketDataItemStatus st;
  st.setState(MarketDataItemStatus::Ok);
  p.setStatus(st);
  auto* m = new sl::PubSubmitMsg(sl::MarketDataPubSubmitMsgEnum);
  m->setConnectionPtr(conn);
  m->setConnectionClientPtr(client);
  m->setSubmitNumber(id);
  m->setPubEnv(SmartPtr<sl::PubEnv>(new sl::PubEnv(p)));
  return SmartPtr<Message>(m);
}

using LatencyMode = PubFixture;

TEST_F(LatencyMode, PublisherThreadAndAdapterThreadShareTheServicesSafely) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "latency mode");
  int sink = acceptedSink("lat", {}, "", "Adapters\\PEXED_MP_Adapter\\MPPerfMode = \"Latency\"\n");
  ASSERT_GE(sink, 0);
  ASSERT_NE(adapter()->getPexAccessLock(), nullptr);
  publishService("SVC");
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SERVICE_INFO));
  constexpr int kItems = 10;
  for (int i = 0; i < kItems; ++i)
    ASSERT_EQ(openItem(sink, "SVC", ("I" + std::to_string(i)).c_str(), i + 1), 0);
  std::vector<SmartPtr<Message>> keep;
  auto requests = awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, kItems, keep);
  ASSERT_EQ(requests.size(), static_cast<size_t>(kItems));

  // The publisher's thread publishes until the sink has made its requests:
  // an image per item first, then updates.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread publisher([&] {
    long id = 1000;
    for (int r = 0; r == 0 || !stop.load(); ++r) {
      for (auto* req : requests) {
        SmartPtr<Message> m = itemSubmit(
            conn_, &client_, ++id, req->getRequestToken(), req->getItemName().c_str(),
            r == 0 ? MarketDataManagedItemPub::ImageMsg : MarketDataManagedItemPub::UpdateMsg);
        conn_->processMessage(m);
      }
      rounds.store(r + 1);
    }
  });
  // Meanwhile the sink asks for the same items again (new tags), and for
  // others, which the adapter thread serves on the same service and item
  // records the publisher's thread is publishing through.
  constexpr int kOthers = 200;
  for (int j = 0; j < kOthers; ++j) {
    std::string item = j % 2 == 0 ? "I" + std::to_string((j / 2) % kItems) : "J" + std::to_string(j);
    openItem(sink, "SVC", item.c_str(), 100 + j);
    api_.pexDispatchEvent(sink, -1);
    world_->clock().advanceMs(50);
    std::this_thread::yield();
  }
  // Let the adapter thread serve them while the publisher still runs.
  awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, kItems + kOthers / 2, keep, 3000);
  stop.store(true);
  publisher.join();
  EXPECT_GT(rounds.load(), 1);
  // The first round's images went out; re-requests may have asked for new
  // ones, which the publisher's later updates do not replace, so only the
  // images are counted.
  ASSERT_TRUE(awaitGot(sink, PEX_ET_ITEM_IMAGE, kItems));
  std::vector<bool> imaged(kItems + 1, false);
  for (const Got& g : gotOf(PEX_ET_ITEM_IMAGE))
    if (g.tag >= 1 && g.tag <= kItems) imaged[g.tag] = true;
  for (int t = 1; t <= kItems; ++t) EXPECT_TRUE(imaged[t]) << t;
  // The adapter thread served the sink's requests meanwhile.
  auto all = awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, kItems + 1, keep);
  EXPECT_GT(all.size(), static_cast<size_t>(kItems));
}

}  // namespace
}  // namespace mptest
