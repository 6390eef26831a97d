// subscribeSync() on a started session with stand-in adapter connections:
// an application thread blocks in the call while the test plays the
// adapter; the call hands exactly the ending event to the client, closes
// the item and returns; a silent adapter makes it give up after its
// time-out, with the item closed all the same.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "subscriber_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::itemSub;
using test::RecordingApp;
using test::SubscriberWorld;

MarketDataSubscriberImpl* create(SubscriberWorld& w) {
  return static_cast<MarketDataSubscriberImpl*>(
      w.session().createMarketDataSubscriber("MDSubscriber1", false, nullptr));
}

// Runs subscribeSync in a thread of its own, as an application would.
struct SyncCall {
  SyncCall(MarketDataSubscriberImpl* s, long timeoutMs)
      : thread([this, s, timeoutMs] {
          result = s->subscribeSync(itemSub("G", "IBM"), &app, nullptr, timeoutMs);
          finished = true;
        }) {}
  bool join() {
    test::Watchdog dog(std::chrono::seconds(30), "subscribeSync");
    thread.join();
    return result;
  }
  RecordingApp app;
  std::atomic<bool> finished{false};
  bool result = false;
  std::thread thread;
};

TEST(MarketDataSubscribeSync, TheEndingEventReachesTheClientAndTheItemIsClosed) {
  constexpr int32_t kImage = MarketDataItemEvent::Image;
  constexpr int32_t kUpdate = MarketDataItemEvent::Update;
  constexpr int32_t kStatus = MarketDataItemEvent::Status;
  struct Step {
    int32_t type, state;
    const char* data;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    size_t ending;  // index of the step the client must get
  } cases[] = {
      {"image then update", {{kImage, 1, "IMG"}, {kUpdate, 1, "UPD"}}, 0},
      {"stale status then image", {{kStatus, 2, "STALE"}, {kImage, 1, "IMG"}}, 1},
      {"closed status", {{kStatus, 3, "CLOSED"}}, 0},
      {"update, stale status, closed status",
       {{kUpdate, 1, "UPD"}, {kStatus, 2, "STALE"}, {kStatus, 3, "CLOSED"}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SubscriberWorld w;
    w.servicesUp();
    MarketDataSubscriberImpl* s = create(w);
    SyncCall call(s, 20000);
    ASSERT_TRUE(w.waitForCount("A", MarketDataSubOpenReqMsgEnum, 1));
    auto open = w.opens("A")[0];
    w.confirm("A", open, 0xA1);
    for (const Step& step : c.steps) {
      w.itemEvent("A", open, step.type, step.data, step.state, 1, "text");
    }
    EXPECT_TRUE(call.join());
    ASSERT_EQ(call.app.seen.size(), 1u);
    // Status events carry no data: type and state tell the events apart.
    EXPECT_EQ(call.app.seen[0].msgType, c.steps[c.ending].type);
    EXPECT_EQ(call.app.seen[0].state, c.steps[c.ending].state);
    if (c.steps[c.ending].type == kImage) {
      EXPECT_EQ(call.app.seen[0].data, c.steps[c.ending].data);
    }
    // The call cancelled the subscription itself (a final status may have
    // closed the item already, which needs no close).
    if (c.steps[c.ending].state < 3) {
      EXPECT_TRUE(w.waitForCount("A", SubCloseReqMsgEnum, 1));
    }
    EXPECT_TRUE(test::waitUntil([&] { return test::itemCount(*s) == 0; },
                                std::chrono::seconds(20)));
    s->destroy();
  }
}

TEST(MarketDataSubscribeSync, ASilentAdapterEndsTheCallAtItsTimeOutWithTheItemClosed) {
  SubscriberWorld w;
  w.servicesUp();
  MarketDataSubscriberImpl* s = create(w);
  SyncCall call(s, 300);
  ASSERT_TRUE(w.waitForCount("A", MarketDataSubOpenReqMsgEnum, 1));
  auto open = w.opens("A")[0];
  w.confirm("A", open, 0xA1);
  w.itemEvent("A", open, MarketDataItemEvent::Update, "UPD");
  EXPECT_FALSE(call.join());
  EXPECT_TRUE(call.app.seen.empty());
  EXPECT_TRUE(w.waitForCount("A", SubCloseReqMsgEnum, 1));
  EXPECT_TRUE(
      test::waitUntil([&] { return test::itemCount(*s) == 0; }, std::chrono::seconds(20)));
  // An event the adapter still sends reaches nobody.
  w.itemEvent("A", open, MarketDataItemEvent::Image, "LATE");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(call.app.seen.empty());
  s->destroy();
}

TEST(MarketDataSubscribeSync, RefusedArgumentsTakeNothing) {
  SubscriberWorld w;
  MarketDataSubscriberImpl* s = create(w);
  test::Watchdog dog(std::chrono::seconds(20), "refused sync calls");
  RecordingApp app;
  EXPECT_THROW(s->subscribeSync(itemSub("G", "IBM"), nullptr, nullptr),
               common::InvalidUsageException);
  // An item without names: a null handle, so false at once.
  EXPECT_FALSE(s->subscribeSync(itemSub("", ""), &app, nullptr, -1));
  EXPECT_EQ(test::itemCount(*s), 0u);
  EXPECT_TRUE(app.seen.empty());
  s->destroy();
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
