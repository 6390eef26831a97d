// The client behind subscribeSync(): which events end the wait and reach
// the application, and how the dispatch loop ends on a failing queue or
// when the time allowed runs out.
#include "session/Subscriber/Impl/MarketDataSubscribeSyncClient.h"

#include <chrono>

#include "connections/MarketData/MarketDataDictEvent.h"
#include "subscriber_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::RecordingApp;

// Each row runs against a new client and a new RecordingApp, so neither done() nor the recorded
// events carry over between cases. The two checks belong together: an event is handed to the
// application exactly when it ends the wait, so a stale status leaves done() false and seen empty,
// while a closed one gives true and one entry.
TEST(MarketDataSubscribeSyncClient, OnlyImagesAndFinalItemEventsEndTheWait) {
  struct Case {
    const char* what;
    int32_t msgType, state;
    // The last flag ends the wait by itself: an Ok update goes on waiting with false and ends it
    // with true.
    bool last, ends;
  } cases[] = {
      {"image", MarketDataItemEvent::Image, MarketDataItemStatus::Ok, false, true},
      {"update", MarketDataItemEvent::Update, MarketDataItemStatus::Ok, false, false},
      {"stale status", MarketDataItemEvent::Status, MarketDataItemStatus::Stale, false, false},
      {"closed status", MarketDataItemEvent::Status, MarketDataItemStatus::Closed, false, true},
      {"closed-recover status", MarketDataItemEvent::Status, MarketDataItemStatus::ClosedRecover,
       false, true},
      {"update closing the stream", MarketDataItemEvent::Update, MarketDataItemStatus::Ok, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingApp app;
    MarketDataSubscribeSyncClient sync(app);
    MarketDataItemEventImplMsg* e = test::SubscriberWorld::makeEvent(
        support::SmartPtr<common::HandleInt>(), "S", "I", c.msgType, c.state, 1, "", "D");
    // Keeps the event alive for the whole iteration, as processEvent() is only given a reference.
    support::SmartPtr<common::Message> hold(e);
    e->setLastEventFromEventStream(c.last);
    sync.processEvent(*e);
    EXPECT_EQ(sync.done(), c.ends);
    // ASSERT rather than EXPECT, because seen[0] is read next and must exist.
    ASSERT_EQ(app.seen.size(), c.ends ? 1u : 0u);
    if (c.ends) {
      EXPECT_EQ(app.seen[0].msgType, c.msgType);
    }
  }
}

// Two things can end the wait here, the Arrived state or the last flag. Arrived with an open
// stream ends it, and so does ConnectionProblem with the flag set; ConnectionProblem without it
// does neither and the application sees nothing.
TEST(MarketDataSubscribeSyncClient,
     TheDictionaryOrTheRequestsEndEndsTheWaitNotAConnectionsFailure) {
  struct Case {
    const char* what;
    int32_t state;
    bool last, ends;
  } cases[] = {
      {"dictionary arrived", MarketDataDictStatus::Arrived, true, true},
      {"dictionary arrived, stream left open", MarketDataDictStatus::Arrived, false, true},
      {"request ended without one", MarketDataDictStatus::Failed, true, true},
      // One connection failed, the next is being tried: the wait goes on.
      {"connection skipped or failed", MarketDataDictStatus::ConnectionProblem, false, false},
      {"connection problem closing the stream", MarketDataDictStatus::ConnectionProblem, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingApp app;
    MarketDataSubscribeSyncClient sync(app);
    auto* dict = new MarketDataDictEventImplMsg;
    support::SmartPtr<common::Message> hold(dict);
    // The table keeps the state as a plain int32_t, so it is cast back to the enum here.
    dict->status().setState(static_cast<MarketDataDictStatus::State>(c.state));
    dict->setLastEventFromEventStream(c.last);
    sync.processEvent(*dict);
    EXPECT_EQ(sync.done(), c.ends);
    ASSERT_EQ(app.seen.size(), c.ends ? 1u : 0u);
    if (c.ends) {
      EXPECT_EQ(app.seen[0].eventType, common::MARKET_DATA_DICT_EVENT_TYPE);
    }
  }
}

TEST(MarketDataSubscribeSyncClient, OtherEventsAreDropped) {
  RecordingApp app;
  MarketDataSubscribeSyncClient sync(app);
  // A completion event is neither an item nor a dictionary event, so it must leave the client
  // waiting.
  auto* completion = new common::ComplEventMsgImpl;
  support::SmartPtr<common::EventMsg> holdCompletion(completion);
  sync.processEvent(*completion);
  EXPECT_FALSE(sync.done());
  EXPECT_TRUE(app.seen.empty());
}

// The three blocks share one queue, so their order matters: deactivating it has to come last.
TEST(MarketDataSubscribeSyncClient, TheDispatchLoopEndsOnTimeOutOnAFailingQueueAndWhenDone) {
  RecordingApp app;
  common::EventQueue* queue = common::EventQueue::create("SyncLoop");
  {
    MarketDataSubscribeSyncClient sync(app);
    auto start = std::chrono::steady_clock::now();
    // Nothing was put in the queue, so only the 50 ms limit can end this call.
    EXPECT_FALSE(sync.processMessage(*queue, 50));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(50));
    // The upper bound is generous so that a loaded machine does not fail the test.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  {
    // Already done on entry: no dispatch at all, even without a limit.
    MarketDataSubscribeSyncClient sync(app);
    auto* dict = new MarketDataDictEventImplMsg;
    support::SmartPtr<common::Message> hold(dict);
    // The event keeps its default state and flag, and that is enough to end the wait. The call
    // below depends on it, since with -1 and an empty queue nothing else would end the loop.
    sync.processEvent(*dict);
    EXPECT_TRUE(sync.processMessage(*queue, -1));
  }
  {
    // A deactivated queue fails the wait at once, even without a limit.
    test::Watchdog dog(std::chrono::seconds(10), "deactivated queue");
    queue->deactivate();
    MarketDataSubscribeSyncClient sync(app);
    EXPECT_FALSE(sync.processMessage(*queue, -1));
  }
  // Destroyed only after the blocks above have closed, so no client outlives the queue it
  // dispatched from.
  queue->destroy();
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
