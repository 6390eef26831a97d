// The market-data subscriber on a started session with three stand-in
// adapter connections (each with a thread of its own): creation through the
// session, the usage checks with their texts (nothing taken when refused),
// the road of one item from the open request to the client's queue,
// recovery on another service, unsubscribe, pause and resume, entitlement
// refusals, the wait time-out, client registrations and the fan-out of
// status events, and the shut-down handshake.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "connections/InterestSpecs.h"
#include "events/Event/Impl/HandleTableImpl.h"
#include "subscriber_test_util.h"
#include "support/ScriptedEntitlementAgent.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::itemSub;
using test::SeenEvent;
using test::SubscriberWorld;
using test::TickingClock;

constexpr int32_t kImage = 1;
constexpr int32_t kUpdate = 2;
constexpr int32_t kStatus = 6;

int handlesInUse(MarketDataSubscriberImpl& s) {
  auto* table = dynamic_cast<common::HandleTableImpl*>(s.getHandleTablePtr().get());
  return table != nullptr ? table->inUseCount() : -1;
}

MarketDataSubscriberImpl* create(SubscriberWorld& w, const char* name = "MDSubscriber1") {
  return static_cast<MarketDataSubscriberImpl*>(
      w.session().createMarketDataSubscriber(name, false, nullptr));
}

// Waits until no subscriber is alive beyond `count`.
void waitForLiveCount(unsigned count) {
  EXPECT_TRUE(test::waitUntil([&] { return MarketDataSubscriberImpl::liveCount() == count; },
                              std::chrono::seconds(20)));
}

TEST(MarketDataSubscriber, CreatedThroughTheSessionWithItsUseNumber) {
  SubscriberWorld w;
  const unsigned before = MarketDataSubscriberImpl::liveCount();
  MarketDataSubscriber* a = w.session().createMarketDataSubscriber("MDSubscriber1", false, nullptr);
  MarketDataSubscriber* b = w.session().createMarketDataSubscriber("MDSubscriber1", false, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(a->getName().c_str()), "MDSubscriber11");
  EXPECT_EQ(std::string(b->getName().c_str()), "MDSubscriber12");
  EXPECT_EQ(a->getEventSourceType(), common::MARKET_DATA_SUBSCRIBER_TYPE);
  EXPECT_EQ(&a->getSession(), static_cast<Session*>(&w.session()));
  {
    // The session thread deletes a destroyed subscriber in a pass, under
    // the session's list lock: held here, `a` outlives its second destroy.
    support::Guard<support::Mutex> passes(SessionTestAccess::listMutex(w.session()));
    a->destroy();
    a->destroy();  // a second destroy does nothing
  }
  b->destroy();
  // Each ends once all three connections have let it go.
  waitForLiveCount(before);
  MarketDataSubscriber* c = w.session().createMarketDataSubscriber("MDSubscriber1", false, nullptr);
  EXPECT_EQ(std::string(c->getName().c_str()), "MDSubscriber11");
  c->destroy();
  waitForLiveCount(before);
}

TEST(MarketDataSubscriber, RefusedWhenTheConnectionsCannotServeIt) {
  // The session itself starts (the wire connection is left to its own
  // event sources), but a subscriber cannot share it with a LYNX connection.
  SubscriberWorld w(
      test::subscriberConfig("Connections\\L\\connectionType = \"LYNX\"\n", false, "A,L"));
  w.world().takeLog();
  EXPECT_EQ(w.session().createMarketDataSubscriber("MDSubscriber1", false, nullptr), nullptr);
  EXPECT_TRUE(w.world().logged(
      "Illegal attempt to create MarketDataSubscriber using LYNX connection type"));
}

// Every refused call raises its text and leaves no handle and no request
// behind (the handle count is back where it was; a leaked request would
// show in the leak check of the sanitizer build).
TEST(MarketDataSubscriber, UsageChecksRaiseTheirTextsAndTakeNothing) {
  SubscriberWorld w;
  MarketDataSubscriberImpl* s = create(w);
  test::RecordingApp client;
  common::EventQueue* q = w.queue();
  const std::string longName(256, 'x');
  const std::string longSubject = "S." + std::string(1022, 'y');  // 1024 characters

  auto qos = [](int32_t bestT, int32_t worstT, int32_t bestR, int32_t worstR) {
    MarketDataItemSub sub = itemSub("G", "IBM");
    common::QualityOfServiceRequest r;
    r.setBestTimeliness(bestT);
    r.setWorstTimeliness(worstT);
    r.setBestRate(bestR);
    r.setWorstRate(worstR);
    sub.setRequestedQualityOfService(r);
    return sub;
  };
  const int32_t kDelayed = common::QualityOfServiceRequest::delayed;
  const char kQoSText[] =
      "Invalid Quality of Service Request - The Worst values must be less than the Best values";

  struct Row {
    int line;
    std::function<void()> call;
    std::string text;
  };
  const std::vector<Row> rows = {
      {__LINE__, [&] { s->subscribe(nullptr, itemSub("G", "IBM"), nullptr, nullptr); },
       "NULL queue specified in class [MarketDataSubscriber] in method [subscribe(...)]"},
      {__LINE__, [&] { s->subscribe(q, itemSub("G", "IBM"), nullptr, nullptr); },
       "NULL client specified in class [MarketDataSubscriber] in method [subscribe(...)]"},
      {__LINE__, [&] { s->subscribe(q, qos(kDelayed, 0, 0, 0), &client, nullptr); }, kQoSText},
      {__LINE__, [&] { s->subscribe(q, qos(5, 5, 0, 0), &client, nullptr); }, kQoSText},
      {__LINE__, [&] { s->subscribe(q, qos(0, 0, 9, 1), &client, nullptr); }, kQoSText},
      {__LINE__, [&] { s->subscribe(q, itemSub(longName.c_str(), "IBM"), &client, nullptr); },
       "Service name's length exceeds limit 255"},
      {__LINE__, [&] { s->subscribe(q, itemSub("G", longName.c_str()), &client, nullptr); },
       "Item name's length exceeds limit 255"},
      {__LINE__,
       [&] {
         MarketDataItemSub sub;
         sub.setSubject(longSubject.c_str());
         s->subscribe(q, sub, &client, nullptr);
       },
       "Subject name's length exceeds limit 1023"},
      {__LINE__,
       [&] {
         MarketDataItemSub sub;
         sub.setSubject("no-dots");
         s->subscribe(q, sub, &client, nullptr);
       },
       "Subject is Invalid in class [MarketDataSubscriber] in method [subscribe(...) or "
       "subscribeSync(...)]"},
      {__LINE__, [&] { s->unsubscribe(nullptr); },
       "NULL handle specified in class [MarketDataSubscriber] in method [unsubscribe(...)]"},
      {__LINE__, [&] { s->pause(nullptr); },
       "NULL handle specified in class [MarketDataSubscriber] in method [pause(...)]"},
      {__LINE__, [&] { s->resume(nullptr); },
       "NULL handle specified in class [MarketDataSubscriber] in method [resume(...)]"},
      {__LINE__,
       [&] {
         s->registerClient(nullptr, MarketDataSubscriberInterestSpec(true), nullptr, nullptr);
       },
       "NULL queue specified in class [MarketDataSubscriber] in method [registerClient(...)]"},
      {__LINE__,
       [&] { s->registerClient(q, MarketDataSubscriberInterestSpec(true), nullptr, nullptr); },
       "NULL client specified in class [MarketDataSubscriber] in method [registerClient(...)]"},
      {__LINE__, [&] { s->unregisterClient(nullptr); },
       "NULL handle specified in class [MarketDataSubscriber] in method [unregisterClient(...)]"},
  };
  const int handles = handlesInUse(*s);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    try {
      r.call();
      ADD_FAILURE() << "no exception";
    } catch (const common::InvalidUsageException& e) {
      EXPECT_EQ(std::string(e.getStatus().getStatusText().c_str()), r.text);
      EXPECT_EQ(e.getStatus().getState(), common::GeneralExceptionStatus::StateInvalidCall);
    }
    EXPECT_EQ(handlesInUse(*s), handles);
  }
  // Accepted edges: 255 characters, the named timeliness values, any rates.
  const std::string name255(255, 'n');
  common::Handle* h = s->subscribe(q, qos(0, kDelayed, 0, 2147483647), &client, nullptr);
  EXPECT_NE(h, nullptr);
  EXPECT_NE(s->subscribe(q, itemSub(name255.c_str(), name255.c_str()), &client, nullptr), nullptr);
  // An unknown handle is ignored.
  s->unsubscribe(reinterpret_cast<common::Handle*>(0x5));
  s->pause(reinterpret_cast<common::Handle*>(0x5));
  s->unregisterClient(reinterpret_cast<common::Handle*>(0x5));
  s->destroy();
}

TEST(MarketDataSubscriber, AnItemWithoutNamesGetsANullHandleAndALogLine) {
  SubscriberWorld w;
  MarketDataSubscriberImpl* s = create(w);
  test::RecordingApp client;
  const int handles = handlesInUse(*s);
  w.world().takeLog();
  EXPECT_EQ(s->subscribe(w.queue(), itemSub("G", ""), &client, nullptr), nullptr);
  EXPECT_EQ(s->subscribe(w.queue(), itemSub("", "IBM"), &client, nullptr), nullptr);
  EXPECT_EQ(handlesInUse(*s), handles);
  EXPECT_TRUE(w.world().logged("The Subject and the Service/Item names were both empty!"));
  s->destroy();
}

// The road of one item: the open request reaches one Up connection of the
// chosen service (the first that reported it: one stream per item), the
// confirmation keeps the adapter's token, and image and update reach the
// client with the name it asked for and the watched service's quality of
// service.
TEST(MarketDataSubscriber, AnItemFromOpenRequestToTheClientsQueue) {
  SubscriberWorld w;
  w.servicesUp();
  MarketDataSubscriberImpl* s = create(w);
  int closure = 0;
  common::Handle* h = s->subscribe(w.queue(), itemSub("G", "IBM"), &w.app(), &closure);
  ASSERT_NE(h, nullptr);

  // S1 is the best; it is on A and B, and A reported it first.
  ASSERT_TRUE(w.waitForCount("A", MarketDataSubOpenReqMsgEnum, 1));
  auto a = w.opens("A");
  EXPECT_EQ(a[0]->getHandleInt()->getApplicationHandle(), h);
  EXPECT_EQ(std::string(a[0]->getServiceName().c_str()), "S1");
  EXPECT_EQ(std::string(a[0]->getItemName().c_str()), "IBM");
  EXPECT_EQ(w.countOf("B", MarketDataSubOpenReqMsgEnum), 0u);
  EXPECT_EQ(w.countOf("C", MarketDataSubOpenReqMsgEnum), 0u);

  w.confirm("A", a[0], 0xA1);
  w.itemEvent("A", a[0], kImage, "IMG");
  w.itemEvent("A", a[0], kUpdate, "UPD");
  const std::vector<SeenEvent>& seen = w.waitForEvents(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].msgType, kImage);
  EXPECT_EQ(seen[0].data, "IMG");
  EXPECT_EQ(seen[1].msgType, kUpdate);
  EXPECT_EQ(seen[1].data, "UPD");
  for (const SeenEvent& e : seen) {
    EXPECT_EQ(e.handle, h);
    EXPECT_EQ(e.service, "G");  // the name the client asked for
    EXPECT_EQ(e.item, "IBM");
    EXPECT_EQ(e.timeliness, 0);  // S1's, not the adapter's (7, 7)
    EXPECT_EQ(e.rate, 0);
  }

  // Unsubscribe: the client hears nothing more; the close carries the
  // adapter's token.
  s->unsubscribe(h);
  ASSERT_TRUE(w.waitForCount("A", SubCloseReqMsgEnum, 1));
  auto closes = w.conn("A").messagesOfType(SubCloseReqMsgEnum);
  EXPECT_EQ(static_cast<SubCloseReqMsg&>(*closes[0]).getClosure(), reinterpret_cast<void*>(0xA1));
  w.itemEvent("A", a[0], kUpdate, "LATE");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  w.drain();
  EXPECT_EQ(w.app().seen.size(), 2u);
  s->destroy();
}

// S1 lost two ways: A and B, its connections, report themselves Down (and
// will not reconnect), or both report S1 Down.
void connectionsDown(SubscriberWorld& w) {
  for (const char* name : {"A", "B"}) {
    test::FakeConnection* c = &w.conn(name);
    c->postFromAdapter([c](ConnectionClient& client) {
      auto* m = new ConnectionStatusMsg;
      m->setConnectionPtr(c);
      ConnectionInfo info;
      info.setCapabilities(c->capabilities_);
      ConnectionStatus st;
      st.setState(ConnectionStatus::Down);
      info.setConnectionStatus(st);
      m->setConnectionInfo(info);
      client.putResponse(m);
    });
  }
}
void serviceDown(SubscriberWorld& w) {
  w.service("A", "S1", false, 0, 0);
  w.service("B", "S1", false, 0, 0);
  w.waitForService("S1", false);
}

// The item's watched service S1 (on A and B) is lost, by a service status
// or by its connections going down: the item is asked for again on the
// best service still up, whose image brings it back to the client with that
// service's quality of service.
struct Outage {
  const char* name;
  void (*lose)(SubscriberWorld&);
  const char* recoveredOn;  // the connection asked again
  const char* service;      // the service it is asked for on
  int32_t rate;             // that service's
};
const Outage kOutages[] = {
    {"ServiceDownRecoversOnAnotherService", serviceDown, "B", "S2", 5},
    {"ConnectionDownRecoversOnAnotherConnection", connectionsDown, "C", "S3", 9},
};
// Names the case where a failure prints it.
void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class MarketDataSubscriberOutage : public ::testing::TestWithParam<Outage> {};

TEST_P(MarketDataSubscriberOutage, TheItemRecoversOnTheBestServiceLeft) {
  const Outage& o = GetParam();
  SubscriberWorld w;
  w.servicesUp();
  MarketDataSubscriberImpl* s = create(w);
  common::Handle* h = s->subscribe(w.queue(), itemSub("G", "IBM"), &w.app(), nullptr);
  ASSERT_TRUE(w.waitForCount("A", MarketDataSubOpenReqMsgEnum, 1));
  auto a = w.opens("A");
  w.confirm("A", a[0], 0xA1);
  w.itemEvent("A", a[0], kImage, "IMG1");
  ASSERT_EQ(w.waitForEvents(1).size(), 1u);

  const size_t opensBefore = w.countOf(o.recoveredOn, MarketDataSubOpenReqMsgEnum);
  o.lose(w);
  ASSERT_TRUE(w.waitForCount(o.recoveredOn, MarketDataSubOpenReqMsgEnum, opensBefore + 1));
  SmartPtr<MarketDataSubOpenReqMsg> again = w.opens(o.recoveredOn)[opensBefore];
  EXPECT_EQ(std::string(again->getServiceName().c_str()), o.service);
  EXPECT_EQ(again->getHandleInt()->getApplicationHandle(), h);
  w.confirm(o.recoveredOn, again, 0xB2);
  w.itemEvent(o.recoveredOn, again, kImage, "IMG2");
  ASSERT_TRUE(w.waitForData("IMG2"));
  const SeenEvent& recovered = w.app().seen.back();
  EXPECT_EQ(recovered.data, "IMG2");
  EXPECT_EQ(recovered.handle, h);
  EXPECT_EQ(recovered.service, "G");
  EXPECT_EQ(recovered.state, MarketDataItemStatus::Ok);
  EXPECT_EQ(recovered.code, 6);  // the quality of service changed
  EXPECT_EQ(recovered.rate, o.rate);
  s->destroy();
}

INSTANTIATE_TEST_SUITE_P(MarketDataSubscriber, MarketDataSubscriberOutage,
                         ::testing::ValuesIn(kOutages),
                         [](const ::testing::TestParamInfo<Outage>& p) { return p.param.name; });

TEST(MarketDataSubscriber, PauseAndResumeGoToThePauseCapableConnections) {
  SubscriberWorld w;
  w.servicesUp();
  MarketDataSubscriberImpl* s = create(w);
  common::Handle* h = s->subscribe(w.queue(), itemSub("G", "IBM"), &w.app(), nullptr);
  ASSERT_TRUE(w.waitForCount("A", MarketDataSubOpenReqMsgEnum, 1));
  auto a = w.opens("A");
  w.confirm("A", a[0], 0xA1);
  w.itemEvent("A", a[0], kImage, "IMG");
  ASSERT_EQ(w.waitForEvents(1).size(), 1u);
  s->pause(h);
  ASSERT_TRUE(w.waitForCount("A", MarketDataItemPauseReqMsgEnum, 1));
  s->resume(h);
  ASSERT_TRUE(w.waitForCount("A", MarketDataItemResumeReqMsgEnum, 1));
  auto pauses = w.conn("A").messagesOfType(MarketDataItemPauseReqMsgEnum);
  EXPECT_EQ(
      static_cast<MarketDataItemPauseReqMsg&>(*pauses[0]).getHandleInt()->getApplicationHandle(),
      h);
  EXPECT_EQ(w.countOf("C", MarketDataItemPauseReqMsgEnum), 0u);
  // A handle that has ended: nothing is queued.
  s->unsubscribe(h);
  s->pause(h);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(w.countOf("A", MarketDataItemPauseReqMsgEnum), 1u);
  s->destroy();
}

// No service of the group ever comes up: the item waits, and the wait
// time-out closes it with its text. Time is a test clock that moves with
// real time, so the clamped minimum of three seconds can be jumped over.
TEST(MarketDataSubscriber, TheWaitTimeOutClosesTheItem) {
  TickingClock clock;
  {
    SubscriberWorld w(test::subscriberConfig("Sessions\\S\\waitTimeout = 3000\n"));
    MarketDataSubscriberImpl* s = create(w);
    common::Handle* h = s->subscribe(w.queue(), itemSub("G", "IBM"), &w.app(), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(
        test::waitUntil([&] { return test::waitingCount(*s) == 1; }, std::chrono::seconds(20)));
    clock.jumpMs(4000);
    const std::vector<SeenEvent>& seen = w.waitForEvents(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msgType, kStatus);
    EXPECT_EQ(seen[0].state, MarketDataItemStatus::Closed);
    EXPECT_EQ(seen[0].text, ItemRequest::kTimeoutText);
    EXPECT_TRUE(seen[0].last);
    EXPECT_EQ(seen[0].service, "G");
    s->destroy();
  }
}

// Clients registered for status get only the kinds they asked for:
// entitlement events (from the login), service and connection events (from
// the router).
TEST(MarketDataSubscriber, StatusEventsReachTheClientsThatAskedForThem) {
  SubscriberWorld w(test::subscriberConfig("", true));
  test::ScriptedAgentInstalled installed;
  test::ScriptedAgent* agent = installed.agent;
  MarketDataSubscriberImpl* s = create(w);
  test::RecordingApp connectionsOnly, servicesOnly, entitlementsOnly, all;
  MarketDataSubscriberInterestSpec c(false);
  c.setConnectionInterest(true);
  MarketDataSubscriberInterestSpec v(false);
  v.setMarketDataSvcInterest(true);
  MarketDataSubscriberInterestSpec e(false);
  e.setEntitlementsInterest(true);
  common::Handle* hc = s->registerClient(w.queue(), c, &connectionsOnly, nullptr);
  common::Handle* hv = s->registerClient(w.queue(), v, &servicesOnly, nullptr);
  common::Handle* he = s->registerClient(w.queue(), e, &entitlementsOnly, nullptr);
  common::Handle* ha =
      s->registerClient(w.queue(), MarketDataSubscriberInterestSpec(true), &all, nullptr);
  ASSERT_TRUE(hc && hv && he && ha);

  agent->post(test::ScriptedAgent::kLoggedIn,
              test::ScriptedAgent::kNoStatus);  // logged in: an entitlement event
  w.service("C", "S3", true, 0, 0);
  w.waitForService("S3", true);
  auto count = [](const test::RecordingApp& app, int32_t type) {
    size_t n = 0;
    for (const SeenEvent& s : app.seen) n += s.eventType == type;
    return n;
  };
  EXPECT_TRUE(test::waitUntil(
      [&] {
        w.drain();
        return count(entitlementsOnly, common::ENTITLEMENTS_AUTHENTICATION_EVENT_TYPE) >= 1 &&
               count(all, common::ENTITLEMENTS_AUTHENTICATION_EVENT_TYPE) >= 1 &&
               count(servicesOnly, common::MARKET_DATA_SVC_EVENT_TYPE) >= 1 &&
               count(all, common::MARKET_DATA_SVC_EVENT_TYPE) >= 1;
      },
      std::chrono::seconds(20)));
  w.drain();
  for (const SeenEvent& ev : connectionsOnly.seen)
    EXPECT_EQ(ev.eventType, common::CONNECTION_EVENT_TYPE);
  for (const SeenEvent& ev : servicesOnly.seen)
    EXPECT_EQ(ev.eventType, common::MARKET_DATA_SVC_EVENT_TYPE);
  for (const SeenEvent& ev : entitlementsOnly.seen) {
    EXPECT_EQ(ev.eventType, common::ENTITLEMENTS_AUTHENTICATION_EVENT_TYPE);
  }

  // Unregistered: it leaves the router's service clients as well.
  ServiceRouter* router = w.session().getServiceRouter();
  const unsigned serviceClients = router->getServiceClientCount();
  s->unregisterClient(hv);
  EXPECT_EQ(router->getServiceClientCount(), serviceClients - 1);
  s->destroy();
}

TEST(MarketDataSubscriber, ParkedRequestsAreRefusedWhenEntitlementsAreDenied) {
  SubscriberWorld w(test::subscriberConfig("", true));
  w.servicesUp();
  test::ScriptedAgentInstalled installed;
  test::ScriptedAgent* agent = installed.agent;
  MarketDataSubscriberImpl* s = create(w);
  ASSERT_EQ(s->getEntitlementsState(), common::EventSourceHandler::ENTITLEMENTS_PENDING);
  common::Handle* h = s->subscribe(w.queue(), itemSub("G", "IBM"), &w.app(), nullptr);
  // A dictionary stream stays active while parked: pausing it is refused.
  MarketDataDictSub dict;
  common::Handle* d = s->subscribe(w.queue(), dict, &w.app(), nullptr);
  try {
    s->pause(d);
    ADD_FAILURE() << "no exception";
  } catch (const common::InvalidUsageException& e) {
    EXPECT_EQ(std::string(e.getStatus().getStatusText().c_str()),
              "Incorrect InterestSpecType in class [MarketDataSubscriber] in method [pause(...)], "
              "has to be MarketDataItemSub");
  }
  EXPECT_TRUE(test::waitUntil([&] { return s->getPendingCount() >= 2; }, std::chrono::seconds(20)));

  agent->post(test::ScriptedAgent::kLoggedOut,
              test::ScriptedAgent::kLoginDenied);  // logged out: login denied
  const std::vector<SeenEvent>& seen = w.waitForEvents(1);
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].handle, h);
  EXPECT_EQ(seen[0].msgType, kStatus);
  EXPECT_EQ(seen[0].state, MarketDataItemStatus::Closed);
  EXPECT_EQ(seen[0].code, 4);
  // The refusal says why: the login was refused.
  EXPECT_EQ(seen[0].text.rfind("Failure: Entitlements Denied. (login of ", 0), 0u) << seen[0].text;
  EXPECT_EQ(seen[0].text.substr(seen[0].text.size() - 9), " refused)") << seen[0].text;
  EXPECT_TRUE(seen[0].last);
  EXPECT_EQ(seen[0].service, "G");
  EXPECT_EQ(seen[0].item, "IBM");
  for (const char* c : {"A", "B", "C"}) EXPECT_EQ(w.countOf(c, MarketDataSubOpenReqMsgEnum), 0u);
  s->destroy();
}

// Logged in, but the service check refuses every service of the group:
// nothing is sent, and when the item gives up (at its wait time-out) it
// closes as not entitled, with the agent's reason.
TEST(MarketDataSubscriber, AServiceCheckRefusalClosesTheItem) {
  TickingClock clock;
  SubscriberWorld w(test::subscriberConfig("Sessions\\S\\waitTimeout = 3000\n", true));
  w.servicesUp();
  test::ScriptedAgentInstalled installed;
  test::ScriptedAgent* agent = installed.agent;
  MarketDataSubscriberImpl* s = create(w);
  agent->post(test::ScriptedAgent::kLoggedIn, test::ScriptedAgent::kNoStatus);  // logged in
  ASSERT_TRUE(test::waitUntil(
      [&] {
        return s->getEntitlementsState() == common::EventSourceHandler::ENTITLEMENTS_LOGGED_IN;
      },
      std::chrono::seconds(20)));
  common::Handle* h = s->subscribe(w.queue(), itemSub("G", "IBM"), &w.app(), nullptr);
  // Every service refused: the item waits (its time-out armed).
  EXPECT_TRUE(
      test::waitUntil([&] { return test::waitingCount(*s) == 1; }, std::chrono::seconds(20)));
  EXPECT_GE(agent->subscriptionChecks.load(), 3);
  clock.jumpMs(4000);
  const std::vector<SeenEvent>& seen = w.waitForEvents(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].handle, h);
  EXPECT_EQ(seen[0].state, MarketDataItemStatus::Closed);
  EXPECT_TRUE(seen[0].last);
  EXPECT_EQ(seen[0].code, 4);
  EXPECT_NE(seen[0].text.find("Access Denied: not for you"), std::string::npos) << seen[0].text;
  EXPECT_GT(agent->subscriptionChecks.load(), 0);
  for (const char* c : {"A", "B", "C"}) EXPECT_EQ(w.countOf(c, MarketDataSubOpenReqMsgEnum), 0u);
  s->destroy();
}

// The user's entitlements change: every item is checked again, and one
// whose service is no longer allowed moves to a service that still is.
TEST(MarketDataSubscriber, AnEntitlementChangeRechecksTheItems) {
  SubscriberWorld w(test::subscriberConfig("", true));
  w.servicesUp();
  test::ScriptedAgentInstalled installed;
  test::ScriptedAgent* agent = installed.agent;
  agent->setAllowed({"S1", "S2", "S3"});
  MarketDataSubscriberImpl* s = create(w);
  agent->post(test::ScriptedAgent::kLoggedIn, test::ScriptedAgent::kNoStatus);
  s->subscribe(w.queue(), itemSub("G", "IBM"), &w.app(), nullptr);
  ASSERT_TRUE(w.waitForCount("A", MarketDataSubOpenReqMsgEnum, 1));
  auto a = w.opens("A");
  w.confirm("A", a[0], 0xA1);
  w.itemEvent("A", a[0], kImage, "IMG1");
  ASSERT_EQ(w.waitForEvents(1).size(), 1u);

  const size_t opensOnB = w.countOf("B", MarketDataSubOpenReqMsgEnum);
  agent->setAllowed({"S2", "S3"});
  w.world().takeLog();
  agent->post(test::ScriptedAgent::kLoggedIn,
              test::ScriptedAgent::kEntitlementsChanged);  // entitlements changed
  ASSERT_TRUE(w.waitForCount("B", MarketDataSubOpenReqMsgEnum, opensOnB + 1));
  EXPECT_EQ(std::string(w.opens("B").back()->getServiceName().c_str()), "S2");
  // S1 is closed at its connection with the adapter's token.
  ASSERT_TRUE(w.waitForCount("A", SubCloseReqMsgEnum, 1));
  EXPECT_TRUE(test::waitUntil([&] { return w.world().logged("Repermissioning Complete."); },
                              std::chrono::seconds(20)));
  s->destroy();
}

// A logout after the login ends every item and dictionary request (the
// confirmed dictionary request is closed at its connection), and a
// dictionary asked for afterwards is refused at once.
TEST(MarketDataSubscriber, ALogoutEndsTheDictionaryRequestsAndRefusesNewOnes) {
  SubscriberWorld w(test::subscriberConfig("", true),
                    MarketDataSubStreamConnCapability | DataDictTickerLineConnCapability);
  w.servicesUp();
  test::ScriptedAgentInstalled installed;
  test::ScriptedAgent* agent = installed.agent;
  agent->setAllowed({"S1", "S2", "S3"});
  MarketDataSubscriberImpl* s = create(w);
  agent->post(test::ScriptedAgent::kLoggedIn, test::ScriptedAgent::kNoStatus);  // logged in
  ASSERT_TRUE(test::waitUntil(
      [&] {
        return s->getEntitlementsState() == common::EventSourceHandler::ENTITLEMENTS_LOGGED_IN;
      },
      std::chrono::seconds(20)));
  std::string first;
  {
    ServiceRouter* router = w.session().getServiceRouter();
    support::Guard<support::Mutex> g(router->getMutex());
    ASSERT_EQ(router->getTickerlineDictConnections().size(), 3u);
    first = router->getTickerlineDictConnections()[0]->name.c_str();
  }
  MarketDataDictSub tickerline;
  DataDictInfo info;
  info.setDictType(DataDictInfo::Tickerline);
  tickerline.setDictInfo(info);
  common::Handle* d = s->subscribe(w.queue(), tickerline, &w.app(), nullptr);
  common::Handle* h = s->subscribe(w.queue(), itemSub("G", "IBM"), &w.app(), nullptr);
  SmartPtr<MarketDataSubOpenReqMsg> dictOpen;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        for (auto& o : w.opens(first.c_str()))
          if (o->getHandleInt()->getInterestSpecType() == MarketDataDictSubEnum) dictOpen = o;
        return !dictOpen.isNull() && test::itemCount(*s) == 1;
      },
      std::chrono::seconds(20)));
  test::FakeConnection* c = &w.conn(first.c_str());
  SmartPtr<common::HandleInt> dh = dictOpen->getHandleInt();
  c->postFromAdapter([c, dh](ConnectionClient& client) {
    auto* reply = new SubOpenConfReplyMsg;
    reply->setHandleInt(dh);
    reply->setConnectionPtr(c);
    reply->setClosure(reinterpret_cast<void*>(0xD7));
    client.putResponse(reply);
  });
  ASSERT_TRUE(test::waitUntil(
      [&] {
        support::Guard<support::Mutex> g(s->serialiser());
        WatchListItem* item = s->watchList().findItem(dh.get());
        return item != nullptr && item->confirmedRoute != nullptr;
      },
      std::chrono::seconds(20)));

  agent->post(test::ScriptedAgent::kLoggedOut, test::ScriptedAgent::kNotAvailable);  // logged out
  const std::vector<SeenEvent>& seen = w.waitForEvents(2);
  ASSERT_EQ(seen.size(), 2u);
  for (const SeenEvent& e : seen) {
    EXPECT_TRUE(e.last);
    if (e.handle == d) {
      EXPECT_EQ(e.eventType, common::MARKET_DATA_DICT_EVENT_TYPE);
      EXPECT_EQ(e.state, MarketDataDictStatus::Failed);
      EXPECT_EQ(e.text, "Entitlements lost.");
    } else {
      EXPECT_EQ(e.handle, h);
      EXPECT_EQ(e.state, MarketDataItemStatus::Closed);
      EXPECT_EQ(e.code, 4);
    }
  }
  ASSERT_TRUE(w.waitForCount(first.c_str(), SubCloseReqMsgEnum, 1));
  EXPECT_EQ(w.conn(first.c_str()).messagesOfType(SubCloseReqMsgEnum).size(), 1u);

  const size_t opensBefore = w.countOf(first.c_str(), MarketDataSubOpenReqMsgEnum);
  common::Handle* late = s->subscribe(w.queue(), tickerline, &w.app(), nullptr);
  const std::vector<SeenEvent>& more = w.waitForEvents(3);
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[2].handle, late);
  EXPECT_EQ(more[2].state, MarketDataDictStatus::Failed);
  EXPECT_EQ(more[2].text, "Failure: Entitlements Denied. (entitlement system not available)");
  EXPECT_TRUE(more[2].last);
  EXPECT_EQ(w.countOf(first.c_str(), MarketDataSubOpenReqMsgEnum), opensBefore);
  s->destroy();
}

// A logout while items are held closes each of them with the text a
// request refused from then on gets: "Failure: Entitlements Denied." and,
// in parentheses, why the login ended.
TEST(MarketDataSubscriber, ALogoutClosesTheHeldItemsSayingWhy) {
  struct Row {
    int line;
    int32_t code;
    const char* cause;
  };
  const Row rows[] = {
      {__LINE__, test::ScriptedAgent::kLogoutForced, "logged out by the entitlement daemon"},
      {__LINE__, test::ScriptedAgent::kNotAvailable, "entitlement system not available"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    SubscriberWorld w(test::subscriberConfig("", true));
    w.servicesUp();
    test::ScriptedAgentInstalled installed;
    test::ScriptedAgent* agent = installed.agent;
    agent->setAllowed({"S1", "S2", "S3"});
    MarketDataSubscriberImpl* s = create(w);
    agent->post(test::ScriptedAgent::kLoggedIn, test::ScriptedAgent::kNoStatus);
    common::Handle* h = s->subscribe(w.queue(), itemSub("G", "IBM"), &w.app(), nullptr);
    ASSERT_TRUE(w.waitForCount("A", MarketDataSubOpenReqMsgEnum, 1));
    auto a = w.opens("A");
    w.confirm("A", a[0], 0xA1);
    w.itemEvent("A", a[0], kImage, "IMG1");
    ASSERT_EQ(w.waitForEvents(1).size(), 1u);

    agent->post(test::ScriptedAgent::kLoggedOut, r.code);
    const std::string want = std::string("Failure: Entitlements Denied. (") + r.cause + ")";
    const std::vector<SeenEvent>& seen = w.waitForEvents(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].handle, h);
    EXPECT_EQ(seen[1].state, MarketDataItemStatus::Closed);
    EXPECT_EQ(seen[1].code, 4);
    EXPECT_EQ(seen[1].text, want);
    EXPECT_TRUE(seen[1].last);
    // A request made now is refused with the same words.
    common::Handle* late = s->subscribe(w.queue(), itemSub("G", "VOD"), &w.app(), nullptr);
    const std::vector<SeenEvent>& more = w.waitForEvents(3);
    ASSERT_EQ(more.size(), 3u);
    EXPECT_EQ(more[2].handle, late);
    EXPECT_EQ(more[2].text, want);
    s->destroy();
  }
}

// Unsubscribed before the open request could run (it is parked while the
// entitlement login is pending): no item is made and nothing is sent, once
// the login lets the requests through.
TEST(MarketDataSubscriber, UnsubscribedBeforeTheOpenRuns) {
  SubscriberWorld w(test::subscriberConfig("", true));
  w.servicesUp();
  test::ScriptedAgentInstalled installed;
  test::ScriptedAgent* agent = installed.agent;
  agent->setAllowed({"S1", "S2", "S3"});
  MarketDataSubscriberImpl* s = create(w);
  const int handles = handlesInUse(*s);
  common::Handle* h = s->subscribe(w.queue(), itemSub("G", "IBM"), &w.app(), nullptr);
  s->unsubscribe(h);
  agent->post(test::ScriptedAgent::kLoggedIn, test::ScriptedAgent::kNoStatus);
  EXPECT_TRUE(
      test::waitUntil([&] { return handlesInUse(*s) == handles; }, std::chrono::seconds(20)));
  // A later item on the same path goes out, so the first had its turn.
  s->subscribe(w.queue(), itemSub("G", "MSFT"), &w.app(), nullptr);
  ASSERT_TRUE(w.waitForCount("A", MarketDataSubOpenReqMsgEnum, 1));
  auto a = w.opens("A");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::string(a[0]->getItemName().c_str()), "MSFT");
  EXPECT_EQ(test::itemCount(*s), 1u);
  s->destroy();
}

// unsubscribeAll() closes every item; subscriptions made after it are live
// again.
TEST(MarketDataSubscriber, SubscriptionsAfterUnsubscribeAllAreLive) {
  SubscriberWorld w;
  w.servicesUp();
  MarketDataSubscriberImpl* s = create(w);
  s->subscribe(w.queue(), itemSub("G", "IBM"), &w.app(), nullptr);
  s->subscribe(w.queue(), itemSub("G", "MSFT"), &w.app(), nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return test::itemCount(*s) == 2; }, std::chrono::seconds(20)));
  s->unsubscribeAll();
  // The adapters are told to drop this subscriber's requests.
  for (const char* c : {"A", "B", "C"}) EXPECT_TRUE(w.waitForCount(c, SubCloseAllReqMsgEnum, 1));
  EXPECT_EQ(test::itemCount(*s), 0u);
  common::Handle* h = s->subscribe(w.queue(), itemSub("G", "ORCL"), &w.app(), nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return test::itemCount(*s) == 1; }, std::chrono::seconds(20)));
  auto a = w.opens("A");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back()->getHandleInt()->getApplicationHandle(), h);
  EXPECT_TRUE(a.back()->getHandleInt()->isActive());
  s->destroy();
}

// Shut-down: with three connections the subscriber ends with the third
// client-shutdown reply; requests queued before destroy() are closed
// first. An event still on the client's queue when the subscriber is gone is
// dropped without reaching back into it.
TEST(MarketDataSubscriber, DestroyEndsAfterEveryConnectionLetItGo) {
  SubscriberWorld w;
  w.servicesUp();
  const unsigned before = MarketDataSubscriberImpl::liveCount();
  MarketDataSubscriberImpl* s = create(w);
  common::Handle* h = s->subscribe(w.queue(), itemSub("G", "IBM"), &w.app(), nullptr);
  ASSERT_TRUE(w.waitForCount("A", MarketDataSubOpenReqMsgEnum, 1));
  auto a = w.opens("A");
  w.confirm("A", a[0], 0xA1);
  w.itemEvent("A", a[0], kImage, "IMG");
  // The image is put on the queue (under the item lock) before the item
  // counts it as received; nobody dispatches it.
  SmartPtr<common::HandleInt> handle = s->getHandleTablePtr()->validateHandle(h);
  ASSERT_TRUE(test::waitUntil(
      [&] {
        support::Guard<support::Mutex> g(s->serialiser());
        auto* item = static_cast<ItemRequest*>(s->itemRequestMgr().findItemRequest(handle.get()));
        return item != nullptr && item->imageReceived();
      },
      std::chrono::seconds(20)));
  handle.release();
  s->destroy();
  waitForLiveCount(before);
  for (const char* c : {"A", "B", "C"}) {
    std::vector<int32_t> got = w.conn(c).received();
    auto closeAll = std::find(got.begin(), got.end(), SubCloseAllReqMsgEnum);
    auto shutdown = std::find(got.begin(), got.end(), ClientShutdownReqMsgEnum);
    ASSERT_NE(shutdown, got.end()) << c;
    EXPECT_LT(closeAll - got.begin(), shutdown - got.begin()) << c;
  }
  w.drain();
  EXPECT_TRUE(w.app().seen.empty());
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
