// Data-dictionary subscriptions on a started session with three stand-in
// adapter connections that all provide Tickerline dictionaries (threads of
// their own): the walk over the router's dictionary connections with its
// skip, retry and final statuses, the watchlist that holds each request
// while it is open, close before and after the confirmation, close-all,
// requests held until the connections are up or the connection time-out
// passed, the restart of the walk after a group change, the loss of
// entitlements, and subscribeSync() returning the dictionary.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "subscriber_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::RecordingApp;
using test::SeenEvent;
using test::SubscriberWorld;

constexpr int32_t kArrived = MarketDataDictStatus::Arrived;
constexpr int32_t kFailed = MarketDataDictStatus::Failed;
constexpr int32_t kProblem = MarketDataDictStatus::ConnectionProblem;

constexpr long kCapabilities = MarketDataSubStreamConnCapability |
                               MarketDataItemPauseResumeConnCapability |
                               DataDictTickerLineConnCapability;

MarketDataDictSub dictSub(DataDictInfo::DictType type = DataDictInfo::Tickerline) {
  MarketDataDictSub sub;
  DataDictInfo info;
  info.setDictType(type);
  sub.setDictInfo(info);
  return sub;
}

std::string config(long connectionTimeoutMs) {
  return test::subscriberConfig(
      "Sessions\\S\\connectionTimeout = " + std::to_string(connectionTimeoutMs) + "\n");
}

class DictWorld : public SubscriberWorld {
 public:
  explicit DictWorld(long connectionTimeoutMs = 120000)
      : SubscriberWorld(config(connectionTimeoutMs), kCapabilities) {
    subscriber = static_cast<MarketDataSubscriberImpl*>(
        session().createMarketDataSubscriber("MDSubscriber1", false, nullptr));
    // The Tickerline list in the router's order (the order the connections
    // reported in), once all three have: the start waits only a quarter of
    // a second for their first replies, which a loaded machine's adapters
    // may send later.
    ServiceRouter* router = session().getServiceRouter();
    auto listed = [router] {
      support::Guard<support::Mutex> g(router->getMutex());
      return router->getTickerlineDictConnections().size();
    };
    test::waitUntil([&] { return listed() >= 3; }, std::chrono::seconds(20));
    support::Guard<support::Mutex> g(router->getMutex());
    const auto& list = router->getTickerlineDictConnections();
    for (unsigned i = 0; i < list.size(); ++i) order.push_back(list[i]->name.c_str());
  }
  ~DictWorld() {
    if (subscriber != nullptr) subscriber->destroy();
  }

  common::Handle* subscribe(const MarketDataDictSub& sub = dictSub()) {
    return subscriber->subscribe(queue(), sub, &app(), nullptr);
  }
  const char* at(size_t i) const { return order[i].c_str(); }

  // A connection status (130) with the dictionary capabilities; waits until
  // the router has applied it.
  void connectionState(const char* name, bool up) {
    FakeConnectionPtr c = &conn(name);
    c->postFromAdapter([c, up](ConnectionClient& client) {
      auto* m = new ConnectionStatusMsg;
      m->setConnectionPtr(c);
      ConnectionInfo info;
      info.setCapabilities(kCapabilities);
      ConnectionStatus st;
      st.setState(up ? ConnectionStatus::Up : ConnectionStatus::Down);
      info.setConnectionStatus(st);
      m->setConnectionInfo(info);
      client.putResponse(m);
    });
    EXPECT_TRUE(test::waitUntil(
        [&] {
          ServiceRouter* router = session().getServiceRouter();
          support::Guard<support::Mutex> g(router->getMutex());
          const auto& records = router->getConnectionRecords();
          for (unsigned i = 0; i < records.size(); ++i) {
            if (records[i]->name == name)
              return (records[i]->getConnectionStatus().getState() == ConnectionStatus::Up) == up;
          }
          return false;
        },
        std::chrono::seconds(20)));
  }

  // The adapter confirms the n-th open request it got (112) with `token`.
  void confirmDict(const char* name, size_t n, uintptr_t token) {
    FakeConnectionPtr c = &conn(name);
    SmartPtr<common::HandleInt> h = opens(name).at(n)->getHandleInt();
    c->postFromAdapter([c, h, token](ConnectionClient& client) {
      auto* reply = new SubOpenConfReplyMsg;
      reply->setHandleInt(h);
      reply->setConnectionPtr(c);
      reply->setClosure(reinterpret_cast<void*>(token));
      client.putResponse(reply);
    });
  }
  // The adapter answers the n-th open request it got with a dictionary
  // event, as the source/sink adapter does (stream closed).
  void answer(const char* name, size_t n, int32_t state, const std::string& text,
              const std::string& data = "") {
    FakeConnectionPtr c = &conn(name);
    SmartPtr<common::HandleInt> h = opens(name).at(n)->getHandleInt();
    c->postFromAdapter([c, h, state, text, data](ConnectionClient& client) {
      auto* e = new MarketDataDictEventImplMsg;
      SmartPtr<common::HandleInt> handle(h);
      e->setHandleInt(handle);
      DataDictInfo info;
      info.setDictType(DataDictInfo::Tickerline);
      e->dictInfo() = info;
      e->status().setState(static_cast<MarketDataDictStatus::State>(state));
      e->status().setStatusCode(state == kArrived ? MarketDataDictStatus::None
                                                  : MarketDataDictStatus::NotObtained);
      e->status().setStatusText(text.c_str());
      if (!data.empty()) {
        e->buffer().setFrom(reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<long>(data.size()), static_cast<long>(data.size()));
      }
      e->setConnectionPtr(c);
      e->setLastEventFromEventStream(true);
      client.putResponse(e);
    });
  }

  size_t openDictionaries() {
    support::Guard<support::Mutex> g(subscriber->serialiser());
    return subscriber->watchList().size();
  }
  bool waitForOpenDictionaries(size_t n) {
    return test::waitUntil([&] { return openDictionaries() == n; }, std::chrono::seconds(20));
  }
  // The close requests (114) the connection got, with their closures.
  std::vector<SmartPtr<SubCloseReqMsg>> closes(const char* name) {
    std::vector<SmartPtr<SubCloseReqMsg>> out;
    for (auto& m : conn(name).messagesOfType(SubCloseReqMsgEnum))
      out.emplace_back(static_cast<SubCloseReqMsg*>(m.get()));
    return out;
  }

  using FakeConnectionPtr = test::FakeConnection*;
  MarketDataSubscriberImpl* subscriber = nullptr;
  std::vector<std::string> order;
};

std::string describe(const std::vector<SeenEvent>& events) {
  std::string out;
  for (const SeenEvent& e : events)
    out += "[" + std::to_string(e.state) + "/" + std::to_string(e.code) + " " + e.text +
           (e.last ? " last" : "") + "] ";
  return out;
}

TEST(MarketDataSubscriberDictionary, DictionaryFromTheFirstConnectionEndsTheRequest) {
  DictWorld w;
  ASSERT_EQ(w.order.size(), 3u);
  common::Handle* h = w.subscribe();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(w.waitForCount(w.at(0), MarketDataSubOpenReqMsgEnum, 1));
  auto open = w.opens(w.at(0))[0];
  EXPECT_EQ(open->getConnectionPtr(), &w.conn(w.at(0)));
  EXPECT_EQ(open->getConnectionClientPtr(), &w.session().getConnectionClient());
  EXPECT_TRUE(w.waitForOpenDictionaries(1));
  w.confirmDict(w.at(0), 0, 0xD1);
  w.answer(w.at(0), 0, kArrived, "Data Dictionary is OK", "FIELDS");
  const auto& seen = w.waitForEvents(1);
  ASSERT_EQ(seen.size(), 1u) << describe(seen);
  EXPECT_EQ(seen[0].eventType, common::MARKET_DATA_DICT_EVENT_TYPE);
  EXPECT_EQ(seen[0].state, kArrived);
  EXPECT_EQ(seen[0].data, "FIELDS");
  EXPECT_EQ(seen[0].dictType, DataDictInfo::Tickerline);
  EXPECT_TRUE(seen[0].last);
  EXPECT_EQ(seen[0].handle, h);
  EXPECT_TRUE(w.waitForOpenDictionaries(0));
  // The request has ended: a close finds nothing to send.
  w.subscriber->unsubscribe(h);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(w.closes(w.at(i)).empty());
  // The other connections were never asked.
  EXPECT_EQ(w.opens(w.at(1)).size(), 0u);
  EXPECT_EQ(w.opens(w.at(2)).size(), 0u);
}

TEST(MarketDataSubscriberDictionary, FailuresAndDownConnectionsWalkTheListToTheFinalStatus) {
  DictWorld w;
  ASSERT_EQ(w.order.size(), 3u);
  common::Handle* h = w.subscribe();
  ASSERT_TRUE(w.waitForCount(w.at(0), MarketDataSubOpenReqMsgEnum, 1));
  w.confirmDict(w.at(0), 0, 0xD1);
  // The second connection goes down before the first one fails.
  w.connectionState(w.at(1), false);
  w.answer(w.at(0), 0, kFailed, "No dictionary here");
  ASSERT_TRUE(w.waitForCount(w.at(2), MarketDataSubOpenReqMsgEnum, 1));
  auto retry = w.opens(w.at(2))[0];
  // A new open request of its own for the same handle.
  EXPECT_NE(retry.get(), w.opens(w.at(0))[0].get());
  EXPECT_EQ(retry->getHandleInt().get(), w.opens(w.at(0))[0]->getHandleInt().get());
  EXPECT_EQ(retry->getConnectionPtr(), &w.conn(w.at(2)));
  EXPECT_EQ(w.opens(w.at(1)).size(), 0u);
  EXPECT_EQ(w.openDictionaries(), 1u);

  w.answer(w.at(2), 0, kFailed, "Nor here");
  const auto& seen = w.waitForEvents(4);
  struct Want {
    int32_t state, code;
    std::string text;
    bool last;
  } want[] = {
      // The first connection's own failure, as a problem while going on.
      {kProblem, MarketDataDictStatus::NotObtained, "No dictionary here", false},
      {kProblem, MarketDataDictStatus::NotObtained,
       std::string("Connection ") + w.at(1) + " is not Up, skipping the connection", false},
      {kProblem, MarketDataDictStatus::NotObtained, "Nor here", false},
      {kFailed, MarketDataDictStatus::NotObtained,
       "Tried all connections, cannot request data dictionary", true},
  };
  ASSERT_EQ(seen.size(), 4u) << describe(seen);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].eventType, common::MARKET_DATA_DICT_EVENT_TYPE);
    EXPECT_EQ(seen[i].state, want[i].state);
    EXPECT_EQ(seen[i].code, want[i].code);
    EXPECT_EQ(seen[i].text, want[i].text);
    EXPECT_EQ(seen[i].last, want[i].last);
    EXPECT_EQ(seen[i].handle, h);
  }
  EXPECT_TRUE(w.waitForOpenDictionaries(0));
}

TEST(MarketDataSubscriberDictionary, CloseReachesTheConfirmingConnectionAlsoWhenItConfirmsLate) {
  DictWorld w;
  // Closed after the confirmation: the close names the confirming route.
  common::Handle* h1 = w.subscribe();
  ASSERT_TRUE(w.waitForCount(w.at(0), MarketDataSubOpenReqMsgEnum, 1));
  w.confirmDict(w.at(0), 0, 0xC1);
  // Closed only once the subscriber has recorded the confirmation.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        support::Guard<support::Mutex> g(w.subscriber->serialiser());
        WatchListItem* item =
            w.subscriber->watchList().findItem(w.opens(w.at(0))[0]->getHandleInt().get());
        return item != nullptr && item->confirmedRoute == reinterpret_cast<void*>(0xC1);
      },
      std::chrono::seconds(20)));
  w.subscriber->unsubscribe(h1);
  ASSERT_TRUE(w.waitForCount(w.at(0), SubCloseReqMsgEnum, 1));
  auto close = w.closes(w.at(0))[0];
  EXPECT_EQ(close->getClosure(), reinterpret_cast<void*>(0xC1));
  EXPECT_EQ(close->getConnectionPtr(), &w.conn(w.at(0)));
  EXPECT_TRUE(w.waitForOpenDictionaries(0));

  // Closed before the confirmation: nothing to close yet; the late
  // confirmation is answered with a close to the connection that sent it.
  common::Handle* h2 = w.subscribe();
  ASSERT_TRUE(w.waitForCount(w.at(0), MarketDataSubOpenReqMsgEnum, 2));
  w.subscriber->unsubscribe(h2);
  EXPECT_TRUE(w.waitForOpenDictionaries(0));
  EXPECT_EQ(w.closes(w.at(0)).size(), 1u);
  w.confirmDict(w.at(0), 1, 0xC2);
  ASSERT_TRUE(w.waitForCount(w.at(0), SubCloseReqMsgEnum, 2));
  auto late = w.closes(w.at(0))[1];
  EXPECT_EQ(late->getClosure(), reinterpret_cast<void*>(0xC2));
  EXPECT_EQ(late->getHandleInt().get(), w.opens(w.at(0))[1]->getHandleInt().get());
  // Neither closed request told the application anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  w.drain();
  EXPECT_TRUE(w.app().seen.empty()) << describe(w.app().seen);
}

TEST(MarketDataSubscriberDictionary, RequestsWaitForTheirConnectionsThenGoOut) {
  DictWorld w;
  w.connectionState(w.at(1), false);
  common::Handle* h = w.subscribe();
  ASSERT_NE(h, nullptr);
  // Held, not sent, while one connection of the list is down; the session
  // thread keeps serving other requests meanwhile.
  ASSERT_TRUE(test::waitUntil([&] { return w.subscriber->heldDictionaryRequestCount() == 1; },
                              std::chrono::seconds(20)));
  w.service(w.at(0), "S1", true, 0, 0);
  w.waitForService("S1", true);
  w.subscriber->subscribe(w.queue(), test::itemSub("S1", "IBM"), &w.app(), nullptr);
  ASSERT_TRUE(w.waitForCount(w.at(0), MarketDataSubOpenReqMsgEnum, 1));
  std::this_thread::sleep_for(
      std::chrono::milliseconds(3 * MarketDataSubscriberImpl::kDictRetryIntervalMs));
  for (size_t i = 0; i < 3; ++i) {
    for (auto& open : w.opens(w.at(i)))
      EXPECT_NE(open->getHandleInt()->getInterestSpecType(), MarketDataDictSubEnum);
  }
  EXPECT_EQ(w.openDictionaries(), 0u);
  w.connectionState(w.at(1), true);
  // The first connection of the list gets it once all are up.
  EXPECT_TRUE(test::waitUntil(
      [&] {
        for (auto& open : w.opens(w.at(0)))
          if (open->getHandleInt()->getInterestSpecType() == MarketDataDictSubEnum) return true;
        return false;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(w.subscriber->heldDictionaryRequestCount(), 0u);
  EXPECT_TRUE(w.waitForOpenDictionaries(1));
}

TEST(MarketDataSubscriberDictionary, HeldRequestsEndWithACloseAll) {
  DictWorld w;
  w.connectionState(w.at(2), false);
  w.subscribe();
  ASSERT_TRUE(test::waitUntil([&] { return w.subscriber->heldDictionaryRequestCount() == 1; },
                              std::chrono::seconds(20)));
  w.connectionState(w.at(2), true);
  EXPECT_TRUE(w.waitForOpenDictionaries(1));
  w.connectionState(w.at(2), false);
  w.subscribe();
  ASSERT_TRUE(test::waitUntil([&] { return w.subscriber->heldDictionaryRequestCount() == 1; },
                              std::chrono::seconds(20)));
  // One open, one held: both end with the close-all, neither is sent later.
  w.subscriber->unsubscribeAll();
  EXPECT_TRUE(w.waitForOpenDictionaries(0));
  EXPECT_TRUE(test::waitUntil([&] { return w.subscriber->heldDictionaryRequestCount() == 0; },
                              std::chrono::seconds(20)));
  w.connectionState(w.at(2), true);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(3 * MarketDataSubscriberImpl::kDictRetryIntervalMs));
  size_t sent = 0;
  for (size_t i = 0; i < 3; ++i) sent += w.opens(w.at(i)).size();
  EXPECT_EQ(sent, 1u);
  EXPECT_EQ(w.openDictionaries(), 0u);
}

TEST(MarketDataSubscriberDictionary, AfterTheConnectionTimeOutRequestsGoOutOrEndAtOnce) {
  struct Case {
    const char* what;
    DataDictInfo::DictType type;
    bool firstDown;
    std::vector<std::string> texts;  // the statuses, in order ("@1": second connection's name)
    int sentTo;                      // index in the list that gets the open; -1 none
  } cases[] = {
      {"first connection down: skipped",
       DataDictInfo::Tickerline,
       true,
       {"Connection @0 is not Up, skipping the connection"},
       1},
      {"no connection provides the type",
       DataDictInfo::Lume,
       false,
       {"Tried all connections, cannot request data dictionary"},
       -1},
      {"type without a connection list",
       DataDictInfo::Unknown,
       false,
       {"No connection available to process request"},
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The session's connection time-out is skipped by a jump of the clock
    // (a very short one would also cut short the session's wait for its
    // connections' close replies at release).
    test::TickingClock clock;
    DictWorld w(60000);
    EXPECT_FALSE(w.session().isTimedOut());
    clock.jumpMs(61000);
    ASSERT_TRUE(w.session().isTimedOut());
    if (c.firstDown) w.connectionState(w.at(0), false);
    w.world().takeLog();
    w.subscribe(dictSub(c.type));
    const auto& seen = w.waitForEvents(c.texts.size());
    ASSERT_EQ(seen.size(), c.texts.size()) << describe(seen);
    for (size_t i = 0; i < c.texts.size(); ++i) {
      std::string text = c.texts[i];
      size_t at = text.find("@0");
      if (at != std::string::npos) text.replace(at, 2, w.at(0));
      EXPECT_EQ(seen[i].text, text);
    }
    if (c.sentTo >= 0) {
      EXPECT_TRUE(w.waitForCount(w.at(c.sentTo), MarketDataSubOpenReqMsgEnum, 1));
      EXPECT_TRUE(w.waitForOpenDictionaries(1));
    } else {
      EXPECT_TRUE(seen.back().last);
      EXPECT_EQ(seen.back().state, kFailed);
      EXPECT_EQ(w.openDictionaries(), 0u);
      for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(w.opens(w.at(i)).empty());
    }
    if (c.type == DataDictInfo::Unknown) {
      EXPECT_TRUE(w.world().logged("Invalid Dictionary Type."));
    }
  }
}

TEST(MarketDataSubscriberDictionary, AGroupChangeBetweenAttemptsStartsTheListAgain) {
  DictWorld w;
  w.subscribe();
  ASSERT_TRUE(w.waitForCount(w.at(0), MarketDataSubOpenReqMsgEnum, 1));
  w.answer(w.at(0), 0, kFailed, "first");
  ASSERT_TRUE(w.waitForCount(w.at(1), MarketDataSubOpenReqMsgEnum, 1));
  // A configured group gets its first service: the router's group-change
  // counter moves on.
  long before;
  {
    support::Guard<support::Mutex> g(w.session().getServiceRouter()->getMutex());
    before = w.session().getServiceRouter()->getGroupChangeCounter();
  }
  w.service("A", "S1", true, 0, 0);
  w.waitForService("S1", true);
  {
    support::Guard<support::Mutex> g(w.session().getServiceRouter()->getMutex());
    ASSERT_NE(w.session().getServiceRouter()->getGroupChangeCounter(), before);
  }
  w.answer(w.at(1), 0, kFailed, "second");
  // Back at the top of the list instead of on to the third.
  ASSERT_TRUE(w.waitForCount(w.at(0), MarketDataSubOpenReqMsgEnum, 2));
  EXPECT_EQ(w.opens(w.at(2)).size(), 0u);
  EXPECT_EQ(w.openDictionaries(), 1u);
}

TEST(MarketDataSubscriberDictionary, LostEntitlementsEndEveryRequestAndCloseTheConfirmedOnes) {
  DictWorld w;
  w.servicesUp();
  common::Handle* item =
      w.subscriber->subscribe(w.queue(), test::itemSub("G", "IBM"), &w.app(), nullptr);
  common::Handle* d1 = w.subscribe();
  common::Handle* d2 = w.subscribe();
  ASSERT_TRUE(w.waitForCount(w.at(0), MarketDataSubOpenReqMsgEnum, 2));
  ASSERT_TRUE(w.waitForOpenDictionaries(2));
  ASSERT_TRUE(test::waitUntil([&] { return test::itemCount(*w.subscriber) == 1; },
                              std::chrono::seconds(20)));
  // Only the first dictionary request is confirmed.
  std::vector<SmartPtr<MarketDataSubOpenReqMsg>> dictOpens;
  for (auto& open : w.opens(w.at(0)))
    if (open->getHandleInt()->getInterestSpecType() == MarketDataDictSubEnum)
      dictOpens.push_back(open);
  ASSERT_EQ(dictOpens.size(), 2u);
  const common::HandleInt* confirmed = dictOpens[0]->getHandleInt().get();
  test::FakeConnection* c = &w.conn(w.at(0));
  SmartPtr<common::HandleInt> ch = dictOpens[0]->getHandleInt();
  c->postFromAdapter([c, ch](ConnectionClient& client) {
    auto* reply = new SubOpenConfReplyMsg;
    reply->setHandleInt(ch);
    reply->setConnectionPtr(c);
    reply->setClosure(reinterpret_cast<void*>(0xE1));
    client.putResponse(reply);
  });
  ASSERT_TRUE(test::waitUntil(
      [&] {
        support::Guard<support::Mutex> g(w.subscriber->serialiser());
        WatchListItem* it = w.subscriber->watchList().findItem(confirmed);
        return it != nullptr && it->confirmedRoute != nullptr;
      },
      std::chrono::seconds(20)));

  // What the entitlement base does after a logout.
  w.subscriber->processClearWatchlist(1);

  const auto& seen = w.waitForEvents(3);
  ASSERT_EQ(seen.size(), 3u) << describe(seen);
  int dictEnds = 0, itemEnds = 0;
  for (const SeenEvent& e : seen) {
    EXPECT_TRUE(e.last);
    if (e.eventType == common::MARKET_DATA_DICT_EVENT_TYPE) {
      ++dictEnds;
      EXPECT_TRUE(e.handle == d1 || e.handle == d2);
      EXPECT_EQ(e.state, kFailed);
      EXPECT_EQ(e.code, MarketDataDictStatus::None);
      EXPECT_EQ(e.text, "Entitlements lost.");
    } else {
      ++itemEnds;
      EXPECT_EQ(e.handle, item);
      EXPECT_EQ(e.state, MarketDataItemStatusValues::Closed);
      EXPECT_EQ(e.code, 4);
    }
  }
  EXPECT_EQ(dictEnds, 2);
  EXPECT_EQ(itemEnds, 1);
  EXPECT_EQ(w.openDictionaries(), 0u);
  EXPECT_EQ(test::itemCount(*w.subscriber), 0u);
  // A close only for the confirmed request, to its route.
  ASSERT_TRUE(w.waitForCount(w.at(0), SubCloseReqMsgEnum, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto closes = w.closes(w.at(0));
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]->getHandleInt().get(), confirmed);
  EXPECT_EQ(closes[0]->getClosure(), reinterpret_cast<void*>(0xE1));
}

TEST(MarketDataSubscriberDictionary, SubscribeSyncReturnsTheDictionaryPastAFailingConnection) {
  DictWorld w;
  RecordingApp app;
  std::atomic<bool> result{false};
  std::thread caller(
      [&] { result = w.subscriber->subscribeSync(dictSub(), &app, nullptr, 20000); });
  ASSERT_TRUE(w.waitForCount(w.at(0), MarketDataSubOpenReqMsgEnum, 1));
  w.answer(w.at(0), 0, kFailed, "not here");
  ASSERT_TRUE(w.waitForCount(w.at(1), MarketDataSubOpenReqMsgEnum, 1));
  w.confirmDict(w.at(1), 0, 0xF1);
  w.answer(w.at(1), 0, kArrived, "Data Dictionary is OK", "DICT");
  {
    test::Watchdog dog(std::chrono::seconds(30), "subscribeSync of a dictionary");
    caller.join();
  }
  EXPECT_TRUE(result.load());
  // Only the dictionary reached the client, not the first connection's
  // failure.
  ASSERT_EQ(app.seen.size(), 1u) << describe(app.seen);
  EXPECT_EQ(app.seen[0].state, kArrived);
  EXPECT_EQ(app.seen[0].data, "DICT");
  EXPECT_TRUE(w.waitForOpenDictionaries(0));
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
