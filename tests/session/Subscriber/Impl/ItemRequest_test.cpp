// Item requests through their manager, on a group of three stand-in
// services: where the open request goes, how images, updates, renames and
// closing statuses move the item between its services, what the client's
// queue receives (always the requested service name and the watched
// service's quality of service), give-up, the recovery limit, the time-outs,
// pause and resume, close, and the entitlement refusal of delivered data.
#include "session/Subscriber/Impl/ItemRequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "events/Event/ComplEvent.h"
#include "events/Event/EventQueue.h"
#include "events/Event/EventSourceHandler.h"
#include "foundation/Plat/KvtTime.h"
#include "support/IdleLoop.h"
#include "support/StandInConnection.h"
#include "support/TestClock.h"

namespace qmx {
namespace sessionLayer {
namespace {

using common::QMX_String;
using common::QualityOfService;
using common::QualityOfServiceRequest;
using support::SmartPtr;
using test::IdleLoop;
using test::NullConnectionClient;
using test::StandInConnection;

class ActiveHandler : public common::EventSourceHandler {
 public:
  ActiveHandler() : EventSourceHandler(common::ComponentName("Items"), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return nullptr; }
  bool processReqMsg(SmartPtr<common::Message>&) override { return true; }
  bool processResponseMsg(SmartPtr<common::Message>&) override { return true; }
};

// The subscriber as the item requests see it: a router of named groups and
// scripted entitlement answers.
class StandInContext : public ItemRequestContext {
 public:
  StandInContext() {
    admin.setBestRate(QualityOfService::unspecifiedRate);
    admin.setWorstRate(QualityOfService::unspecifiedRate);
    admin.setBestTimeliness(QualityOfService::unspecifiedTimeliness);
    admin.setWorstTimeliness(QualityOfService::unspecifiedTimeliness);
    admin.setStreamProperty(static_cast<QualityOfServiceRequest::StreamPropertyEnum>(0));
  }
  const ServiceGroupInfo* getMDRoute(const QMX_String& name) const override {
    auto it = groups.find(name.c_str());
    return it == groups.end() ? nullptr : it->second;
  }
  long groupChangeCounter() const override { return 1; }
  const QualityOfServiceRequest& adminQoS() const override { return admin; }
  const ItemEntitlementSwitches& entitlementSwitches() const override { return switches; }
  bool checkEntitlements(const ServiceInfoExtended& service, const QMX_String& item,
                         QMX_String& text, bool sbeCheck, int usage, const unsigned char*, int,
                         bool, bool newsUpdate) const override {
    ++checks;
    lastUsage = usage;
    lastNewsUpdate = newsUpdate;
    const std::string key = std::string(sbeCheck ? "sbe:" : "cbe:") + service.getName().c_str();
    if (denied.count(key) == 0) return true;
    text = QMX_String(denied.at(key).c_str());
    (void)item;
    return false;
  }
  bool hasEntitlementAgent() const override { return agent; }
  int checkSBE(const QMX_String&, const QMX_String&, QMX_String& text, int) const override {
    text = "agent says no";
    return 1;
  }
  int checkCBE(const QMX_String&, const QMX_String&, QMX_String& text, int,
               const common::Buffer&) const override {
    text = "agent says no";
    return 1;
  }
  bool convertPermissionStructureToAccessLock(const common::QMX_Vector<const PermissionDataInfo*>&,
                                              common::Buffer*) const override {
    return false;
  }
  bool isValidConnectionType(Connection::ConnectionType type) const override {
    return !(refuseSdov && type == Connection::SDOV);
  }
  QMX_String connectionTypeRefusalText(Connection::ConnectionType) const override {
    return QMX_String("no SDOV while content checks are on");
  }

  std::map<std::string, const ServiceGroupInfo*> groups;
  bool refuseSdov = false;
  QualityOfServiceRequest admin;
  ItemEntitlementSwitches switches;
  // "sbe:A" / "cbe:A" -> the refusal text.
  std::map<std::string, std::string> denied;
  bool agent = false;
  mutable int checks = 0;
  mutable int lastUsage = -1;
  mutable bool lastNewsUpdate = false;
};

// What the client's queue delivered, one record per event.
struct Seen {
  int32_t eventType = 0;
  int32_t msgType = 0;
  int32_t state = 0;
  int32_t code = 0;
  std::string text, service, item, subject, sector;
  int32_t timeliness = 0, rate = 0;
  bool last = false;
  std::string data;
};

class RecordingApp : public common::Client {
 public:
  void processEvent(const common::Event& e) override {
    Seen s;
    s.eventType = e.getEventType();
    s.last = e.isLastEventFromEventStream();
    if (s.eventType == common::MARKET_DATA_ITEM_EVENT_TYPE) {
      const auto& m = static_cast<const MarketDataItemEvent&>(e);
      s.msgType = m.getMarketDataMsgType();
      s.state = m.getStatus().getState();
      s.code = m.getStatus().getStatusCode();
      s.text = m.getStatus().getStatusText().c_str();
      s.service = m.getServiceName().c_str();
      s.item = m.getItemName().c_str();
      s.subject = m.getSubject().c_str();
      const auto& impl = static_cast<const MarketDataItemEventImplMsg&>(m);
      s.sector = impl.getSectorRaw() ? impl.getSectorRaw() : "";
      s.timeliness = m.getQualityOfService().getTimeliness();
      s.rate = m.getQualityOfService().getRate();
      const common::Buffer& b = m.getBuffer();
      if (b.getData()) s.data.assign(reinterpret_cast<const char*>(b.getData()), b.getSize());
    }
    seen.push_back(s);
  }
  std::vector<Seen> seen;
};

QualityOfService qos(int32_t timeliness, int32_t rate) {
  QualityOfService q;
  q.setTimeliness(timeliness);
  q.setRate(rate);
  return q;
}

// A concentrator answers an open with a snapshot; the others stream.
long capabilitiesOf(Connection::ConnectionType type) {
  return type == Connection::SDOV ? long{MarketDataSubSnapshotConnCapability}
                                  : long{MarketDataSubStreamConnCapability};
}

struct Service {
  explicit Service(const char* name, Connection::ConnectionType type = Connection::PEXED)
      : conn(name, type) {
    info.setName(name);
    record.connection = &conn;
    record.setCapabilities(capabilitiesOf(type));
    record.services.push_back(&info);
    info.connections.push_back(&record);
    setUp(true);
    setConnectionUp(true);
  }
  void setUp(bool up) {
    MarketDataSvcStatus st;
    st.setState(up ? MarketDataSvcStatusValues::Up : MarketDataSvcStatusValues::Down);
    info.setStatus(st);
  }
  void setConnectionUp(bool up) {
    ConnectionStatus st;
    st.setState(up ? ConnectionStatusValues::Up : ConnectionStatusValues::Down);
    record.setConnectionStatus(st);
  }
  ServiceInfoExtended info;
  ConnectionInfoExtended record;
  StandInConnection conn;
};

constexpr int32_t kImage = ItemRequest::MsgImage;
constexpr int32_t kReImage = ItemRequest::MsgReImage;
constexpr int32_t kUpdate = ItemRequest::MsgUpdate;
constexpr int32_t kStatus = ItemRequest::MsgStatus;
constexpr int32_t kRename = ItemRequest::MsgRename;

// What the client asks for besides the data.
struct Interest {
  bool snapshot;
  bool permissionData;
  bool pauseResume;
  bool completion;
};
constexpr Interest kPlain{false, false, false, false};

// Group "G" of A (best), B and C (worst); group "ONE" with only S; the
// implicit single-service group "SOLO" of T.
class ItemRequestTest : public ::testing::Test {
 protected:
  ItemRequestTest() {
    a_.info.setQualityOfService(qos(0, 0));
    b_.info.setQualityOfService(qos(0, 5));
    c_.info.setQualityOfService(qos(5, 5));
    s_.info.setQualityOfService(qos(0, 0));
    t_.info.setQualityOfService(qos(0, 0));
    group_.name = "G";
    for (Service* s : {&a_, &b_, &c_}) group_.members.push_back(&s->info);
    one_.name = "ONE";
    one_.members.push_back(&s_.info);
    solo_.name = "SOLO";
    solo_.singleService = true;
    solo_.members.push_back(&t_.info);
    ctx_.groups = {{"G", &group_}, {"ONE", &one_}, {"SOLO", &solo_}};
    table_ = common::HandleTable::acquire();
    queue_ = static_cast<common::EventQueueInt*>(common::EventQueue::create("ItemQ"));
    makeManager(false, -1, 0, 0);
  }
  ~ItemRequestTest() override {
    mgr_.reset();
    events();
    queue_->destroy();
  }

  void makeManager(bool renameRecall, long limit, long wait, long recovery,
                   support::Mutex* serialiser = nullptr) {
    mgr_.reset();
    mgr_ = std::make_unique<ItemRequestMgr>(client_, renameRecall, limit, &loop_, wait, recovery,
                                            serialiser);
    mgr_->setItemRequestContext(&ctx_);
  }

  // The client subscribes to `item` of `service`; the open request goes
  // through the manager as the subscriber hands it over.
  SmartPtr<common::HandleInt> subscribe(const char* service, const char* item,
                                        Interest interest = kPlain) {
    SmartPtr<common::HandleSetInt> h = table_->acquireHandle();
    MarketDataItemSub sub;
    sub.setServiceName(service);
    sub.setItemName(item);
    sub.setSnapshotReq(interest.snapshot);
    sub.setPermissionDataInterest(interest.permissionData);
    sub.setPauseResumeInterest(interest.pauseResume);
    // A static stream (the default) would be pinned to its first service's
    // quality of service and never move to a better one.
    QualityOfServiceRequest dynamic;
    dynamic.setStreamProperty(QualityOfServiceRequest::DynamicStream);
    sub.setRequestedQualityOfService(dynamic);
    h->setInterestSpec(sub);
    h->setClient(app_);
    h->setEventQueueInt(SmartPtr<common::EventQueueInt>(queue_));
    h->setEventSourceHandler(&handler_);
    if (interest.completion) h->setWantsCompletionEvents();
    SmartPtr<common::HandleInt> handle(h);
    open_ = SmartPtr<MarketDataSubOpenReqMsg>(new MarketDataSubOpenReqMsg);
    open_->setHandleInt(handle);
    open_->setServiceName(service);
    open_->setItemName(item);
    open_->setSector("EQ");
    mgr_->openItemRequest(open_.get());
    return handle;
  }
  ItemRequest* item(const SmartPtr<common::HandleInt>& h) const {
    return static_cast<ItemRequest*>(mgr_->findItemRequest(h.get()));
  }
  // The adapter of `service` confirms the open with its token.
  void confirm(const SmartPtr<common::HandleInt>& h, Service& service, uintptr_t token) {
    SmartPtr<MarketDataSubOpenConfReplyMsg> reply(new MarketDataSubOpenConfReplyMsg);
    reply->setHandleInt(h);
    reply->setServiceName(service.info.getName());
    reply->setConnectionPtr(&service.conn);
    reply->setClosure(reinterpret_cast<void*>(token));
    mgr_->processOpenConfirmation(reply.get());
  }
  // An item event from the adapter of `service`, sized as adapters size them.
  SmartPtr<MarketDataItemEventImplMsg> event(const SmartPtr<common::HandleInt>& h,
                                             const Service& service, int32_t type,
                                             int32_t state = 1, int32_t code = 1,
                                             const char* text = "", bool last = false) {
    const char* name = service.info.getName().c_str();
    const std::string data = "DATA";
    SmartPtr<MarketDataItemEventImplMsg> e(MarketDataItemEventImplMsg::create(
        static_cast<int>(data.size()), 0, static_cast<int>(std::strlen(name)), 8, 2,
        static_cast<int>(std::strlen(text)), 0));
    SmartPtr<common::HandleInt> handle(h);
    e->setHandleInt(handle);
    e->setServiceNameRaw(name);
    e->setItemNameRaw("IBM");
    e->setSectorRaw("EQ");
    e->setMarketDataMsgType(static_cast<MarketDataItemEvent::MarketDataMessageType>(type));
    e->getStatusRef().setState(static_cast<MarketDataItemStatus::State>(state));
    e->getStatusRef().setStatusCode(static_cast<MarketDataItemStatus::StatusCode>(code));
    e->setStatusTextRaw(text);
    e->setQualityOfService(qos(7, 7));
    e->setData(reinterpret_cast<const unsigned char*>(data.data()), static_cast<long>(data.size()));
    e->setLastEventFromEventStream(last);
    return e;
  }
  void post(const SmartPtr<common::HandleInt>& h, const Service& service, int32_t type,
            int32_t state = 1, int32_t code = 1, const char* text = "", bool last = false) {
    SmartPtr<MarketDataItemEventImplMsg> e = event(h, service, type, state, code, text, last);
    mgr_->processMarketDataItemEventImplMsg(e.get());
  }
  void serviceStatus(Service& service, bool up) {
    service.setUp(up);
    mgr_->processServiceStatusChange(service.info);
  }
  // What the client received since the last call.
  std::vector<Seen> events() {
    while (queue_->dispatch(0) >= 0) {
    }
    std::vector<Seen> out;
    out.swap(app_.seen);
    return out;
  }
  static const SubCloseReqMsg* closeAt(const Service& s, size_t i) {
    if (i >= s.conn.got.size() || s.conn.got[i]->getMsgType() != SubCloseReqMsgEnum) return nullptr;
    return static_cast<const SubCloseReqMsg*>(s.conn.got[i].get());
  }
  // Subscribes to G with the connections of A and B down, so C serves, and
  // delivers C's image: the item is watched on C with nothing recovering.
  SmartPtr<common::HandleInt> watchedOnC(Interest interest = kPlain) {
    a_.setConnectionUp(false);
    b_.setConnectionUp(false);
    SmartPtr<common::HandleInt> h = subscribe("G", "IBM", interest);
    confirm(h, c_, 0xC1);
    post(h, c_, kImage);
    events();
    return h;
  }
  // The service's connection is back and the service reports Up.
  void bringUp(Service& service) {
    service.setConnectionUp(true);
    serviceStatus(service, true);
  }

  Service a_{"A"}, b_{"B"}, c_{"C"}, s_{"S"}, t_{"T"};
  ServiceGroupInfo group_, one_, solo_;
  StandInContext ctx_;
  NullConnectionClient client_;
  IdleLoop loop_;
  ActiveHandler handler_;
  RecordingApp app_;
  SmartPtr<common::HandleTable> table_;
  common::EventQueueInt* queue_;
  SmartPtr<MarketDataSubOpenReqMsg> open_;
  std::unique_ptr<ItemRequestMgr> mgr_;
};

TEST_F(ItemRequestTest, OpenGoesToTheFirstAcceptableServiceWithTheClientsOwnMessage) {
  a_.setConnectionUp(false);  // a Down connection takes A out of the choice
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
  EXPECT_TRUE(a_.conn.got.empty());
  ASSERT_EQ(b_.conn.got.size(), 1u);
  EXPECT_EQ(b_.conn.got[0].get(), open_.get()) << "the client's own open request is forwarded";
  EXPECT_EQ(open_->getServiceName(), QMX_String("B"));
  ItemRequest* it = item(h);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->recoveringCount(), 1u);
  EXPECT_NE(it->recoveringRequest("B"), nullptr);
  EXPECT_EQ(mgr_->recoveringCount(), 1);

  post(h, b_, kImage);
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgType, kImage);
  EXPECT_EQ(got[0].service, "G") << "the client sees the name it asked for";
  EXPECT_EQ(got[0].item, "IBM");
  EXPECT_EQ(got[0].timeliness, 0) << "the watched service's quality of service";
  EXPECT_EQ(got[0].rate, 5);
  EXPECT_EQ(got[0].data, "DATA");
  EXPECT_EQ(got[0].subject, "G.EQ.IBM.NaE");
  EXPECT_EQ(it->watchedRequest()->getServiceInfoExtended(), &b_.info);
  EXPECT_EQ(mgr_->recoveringCount(), 0);

  post(h, c_, kUpdate);  // no request on C: ignored
  EXPECT_TRUE(events().empty());
}

TEST_F(ItemRequestTest, ImageFromABetterServiceWhileAnotherIsWatchedSwitchesTheItem) {
  SmartPtr<common::HandleInt> h = watchedOnC();
  ItemRequest* it = item(h);
  bringUp(b_);  // an Up service: the item looks for a better one
  ASSERT_NE(it->recoveringRequest("B"), nullptr);
  EXPECT_EQ(b_.conn.types(), "132");
  confirm(h, b_, 0xB1);

  post(h, c_, kUpdate);  // the watched service still delivers meanwhile
  post(h, b_, kImage);
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msgType, kUpdate);
  EXPECT_EQ(got[0].rate, 5);
  EXPECT_EQ(got[0].timeliness, 5);
  EXPECT_EQ(got[1].msgType, kReImage) << "the client already had an image";
  EXPECT_EQ(got[1].code, ItemRequest::CodeQoSChanged);
  EXPECT_EQ(got[1].timeliness, 0);
  EXPECT_EQ(it->watchedRequest()->getServiceInfoExtended(), &b_.info);
  EXPECT_EQ(it->recoveringCount(), 0u);
  const SubCloseReqMsg* close = closeAt(c_, 1);
  ASSERT_NE(close, nullptr) << c_.conn.types();
  EXPECT_EQ(close->getClosure(), reinterpret_cast<void*>(0xC1));

  post(h, c_, kUpdate);  // the old service's late update: nobody listens
  EXPECT_TRUE(events().empty());
}

TEST_F(ItemRequestTest, ImageOnALiveStreamIsDroppedAndAStaleStreamIsRefreshed) {
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
  ItemRequest* it = item(h);
  post(h, a_, kImage);
  post(h, a_, kImage);    // a second image on a live stream
  post(h, a_, kReImage);  // the adapter's retyped refresh passes
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msgType, kImage);
  EXPECT_EQ(got[1].msgType, kReImage);

  serviceStatus(a_, false);  // A goes down: watched, but stale; nothing to the client
  EXPECT_EQ(it->watchedRequest()->getState(), ItemServiceRequest::WatchedStale);
  EXPECT_TRUE(events().empty());
  post(h, a_, kImage);  // A is back with an image
  got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgType, kReImage);
  EXPECT_EQ(it->watchedRequest()->getState(), ItemServiceRequest::Watched);
}

TEST_F(ItemRequestTest, ServiceDownRecoversElsewhereAndTheReturningImageDropsWorseRequests) {
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
  ItemRequest* it = item(h);
  post(h, a_, kImage);
  events();
  serviceStatus(a_, false);
  // Stale on A; B (the next best) is asked meanwhile.
  EXPECT_EQ(it->watchedRequest()->getState(), ItemServiceRequest::WatchedStale);
  ASSERT_NE(it->recoveringRequest("B"), nullptr);
  confirm(h, b_, 0xB1);
  post(h, a_, kUpdate);  // A is back: B is not better, so it goes
  EXPECT_EQ(it->recoveringCount(), 0u);
  EXPECT_EQ(b_.conn.types(), "132 114");
  EXPECT_EQ(events().size(), 1u);

  // The connection of A goes away for good: the item gives A up without
  // closing its stream and opens on B.
  a_.setConnectionUp(false);
  a_.record.setFirstFlag(false);
  mgr_->processConnectionDown(a_.record);
  EXPECT_EQ(it->watchedRequest(), nullptr);
  EXPECT_NE(it->recoveringRequest("B"), nullptr) << "the best member up, not the next in line";
  EXPECT_EQ(a_.conn.types(), "132") << "no close request for a connection that is gone";
}

TEST_F(ItemRequestTest, RenameFollowsTheRenameRecallSwitch) {
  struct Case {
    const char* what;
    bool recall;
    bool finalFromAdapter;
    int32_t expectedState;
    bool expectedLast;
    bool itemStays;
    std::string nameAfter;
  };
  const Case cases[] = {
      {"recall: the stream goes on under the new name", true, true, ItemRequest::StateNoChange,
       false, true, "NEW"},
      {"no recall, not final: the item stays as it was", false, false, ItemRequest::StateClosed,
       false, true, "IBM"},
      {"no recall, final: the item ends after delivery", false, true, ItemRequest::StateClosed,
       true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeManager(c.recall, -1, 0, 0);
    a_.conn.got.clear();
    SmartPtr<common::HandleInt> h = subscribe("G", "IBM", Interest{false, false, true, false});
    confirm(h, a_, 0xA1);
    post(h, a_, kImage);
    events();
    SmartPtr<MarketDataItemEventImplMsg> e = event(h, a_, kRename, 1, 1, "", c.finalFromAdapter);
    e->setNewItemName("NEW");
    mgr_->processMarketDataItemEventImplMsg(e.get());
    std::vector<Seen> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msgType, kRename);
    EXPECT_EQ(got[0].state, c.expectedState);
    EXPECT_EQ(got[0].last, c.expectedLast);
    EXPECT_EQ(e->getNewSubject(), QMX_String("G.EQ.NEW.NaE"));
    EXPECT_EQ(item(h) != nullptr, c.itemStays);
    EXPECT_EQ(a_.conn.types(), "132") << "a stream the service ended is not closed again";
    if (!c.itemStays) continue;
    // The item's own next event carries the name it now has.
    mgr_->processPauseAllReq();
    got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].item, c.nameAfter);
    EXPECT_EQ(got[0].subject, "G.EQ." + c.nameAfter + ".NaE");
  }
}

TEST_F(ItemRequestTest, RenameOnARecoveringRequestReopensItUnderTheNewName) {
  makeManager(true, -1, 0, 0);
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
  SmartPtr<MarketDataItemEventImplMsg> e = event(h, a_, kRename);
  e->setNewItemName("NEW");
  mgr_->processMarketDataItemEventImplMsg(e.get());
  ASSERT_EQ(a_.conn.types(), "132 132");
  const auto* reopen = static_cast<const MarketDataSubOpenReqMsg*>(a_.conn.got[1].get());
  EXPECT_EQ(reopen->getItemName(), QMX_String("NEW"));
  EXPECT_EQ(reopen->getServiceName(), QMX_String("A"));
}

// A service closes the item's stream: with each state and code, on a
// watched or a recovering request, in groups of three, one and an implicit
// single service.
TEST_F(ItemRequestTest, ClosedStatusesByStateCodeAndGroup) {
  struct Case {
    int line;
    const char* group;
    bool imaged;  // the item is watched on the first service
    int32_t state, code;
    // What the client gets: none (-1) or the state of the delivered event.
    int32_t clientState;
    int32_t clientCode;
    bool clientLast;
    bool itemStays;
    const char* nowRecovering;  // null: none
  };
  constexpr int32_t kStale = ItemRequest::StateStale, kClosed = ItemRequest::StateClosed,
                    kClosedRecover = ItemRequest::StateClosedRecover,
                    kInfo = ItemRequest::StateNoChange;
  constexpr int32_t kNone = ItemRequest::CodeNone, kNotEntitled = ItemRequest::CodeNotEntitled;
  // A code of the source's own: the item request passes it on unread.
  constexpr int32_t kSource = 2;
  // clang-format off
  const Case cases[] = {
    {__LINE__, "G",    true,  kClosed,        kSource,      kClosed, kSource,      true,  false, nullptr},  // closed for good: ends the item
    {__LINE__, "G",    true,  kClosedRecover, kNone,        kStale,  kNone,        false, true,  "B"},      // may retry: goes on on B, stale
    {__LINE__, "G",    true,  kClosed,        kNotEntitled, kStale,  kNotEntitled, false, true,  "B"},      // not entitled there: tries B
    {__LINE__, "G",    false, kClosedRecover, kNone,        kInfo,   kNone,        false, true,  "B"},      // no image yet: informational
    {__LINE__, "ONE",  true,  kClosedRecover, kNone,        kClosedRecover, kNone, true,  false, nullptr},  // the group's only service
    {__LINE__, "ONE",  false, kClosed,        kSource,      kClosed, kSource,      true,  false, nullptr},
    {__LINE__, "SOLO", true,  kClosed,        kSource,      kClosed, kSource,      true,  false, nullptr},  // passes unchanged, then ends
    {__LINE__, "SOLO", true,  kClosedRecover, kNone,        kClosedRecover, kNone, true,  false, nullptr},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Service& first = std::string(c.group) == "G" ? a_ : std::string(c.group) == "ONE" ? s_ : t_;
    SmartPtr<common::HandleInt> h = subscribe(c.group, "IBM");
    if (c.imaged) post(h, first, kImage);
    events();
    post(h, first, kStatus, c.state, c.code, "gone", true);
    std::vector<Seen> got = events();
    ASSERT_EQ(got.size(), c.clientState < 0 ? 0u : 1u);
    EXPECT_EQ(got[0].msgType, kStatus);
    EXPECT_EQ(got[0].state, c.clientState);
    EXPECT_EQ(got[0].code, c.clientCode);
    EXPECT_EQ(got[0].text, "gone");
    EXPECT_EQ(got[0].last, c.clientLast);
    EXPECT_EQ(got[0].service, c.group);
    ItemRequest* it = item(h);
    ASSERT_EQ(it != nullptr, c.itemStays);
    if (it == nullptr) continue;
    EXPECT_EQ(it->watchedRequest(), nullptr);
    EXPECT_NE(it->recoveringRequest(c.nowRecovering), nullptr);
    mgr_->closeAllItemRequests(nullptr);
  }
}

TEST_F(ItemRequestTest, ClosedStatusFromARecoveringServiceLeavesTheWatchedOneAlone) {
  SmartPtr<common::HandleInt> h = watchedOnC();
  ItemRequest* it = item(h);
  bringUp(b_);
  ASSERT_NE(it->recoveringRequest("B"), nullptr);
  post(h, b_, kStatus, 3, 2, "gone", true);
  EXPECT_TRUE(events().empty()) << "the client keeps its data from C";
  EXPECT_EQ(it->recoveringCount(), 0u);
  EXPECT_EQ(it->watchedRequest()->getServiceInfoExtended(), &c_.info);
  // B closed the item for good: it is never asked again, and that is no
  // reason to end an item that C still serves.
  serviceStatus(b_, true);
  ASSERT_EQ(item(h), it);
  EXPECT_EQ(it->recoveringRequest("B"), nullptr);
  EXPECT_TRUE(events().empty());
  post(h, c_, kUpdate);
  EXPECT_EQ(events().size(), 1u);
}

// An item asked of C (A and B down), then of A once it is up, before C's
// first image: an answer of A's that ends the item ends it at C too (C's
// stream is closed with C's token), and the client hears A's answer alone.
// An answer that moves the item on, or an image, leaves C's stream to the
// rules of the move. Before, C's stream stayed open at C's server.
TEST_F(ItemRequestTest, AnItemEndedByOneMemberIsClosedAtEveryMemberAskedForIt) {
  struct Case {
    int line;
    int32_t type, state;
    bool last;
    bool closedAtC;    // C got the close of its stream
    int32_t wantType;  // the client's one event
  };
  constexpr int32_t kClosed = ItemRequest::StateClosed, kOk = ItemRequest::StateOk;
  const Case cases[] = {
      {__LINE__, kStatus, kClosed, true, true, kStatus},  // "Item not found"
      {__LINE__, kImage, kOk, true, true, kImage},        // a snapshot's one answer
      {__LINE__, kImage, kOk, false, false, kImage},      // A serves it: C is worse
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    a_.setConnectionUp(false);
    b_.setConnectionUp(false);
    a_.conn.got.clear();
    c_.conn.got.clear();
    SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
    confirm(h, c_, 0xC1);
    bringUp(a_);
    ASSERT_NE(item(h)->recoveringRequest("A"), nullptr);
    ASSERT_NE(item(h)->recoveringRequest("C"), nullptr);
    post(h, a_, c.type, c.state, 1, c.type == kStatus ? "Item not found" : "", c.last);
    std::vector<Seen> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msgType, c.wantType);
    EXPECT_EQ(got[0].last, c.last);
    const SubCloseReqMsg* close = closeAt(c_, c_.conn.got.size() - 1);
    if (c.closedAtC) {
      EXPECT_EQ(item(h), nullptr);
      ASSERT_NE(close, nullptr) << "C still streams an item the client was told is closed";
      EXPECT_EQ(close->getClosure(), reinterpret_cast<void*>(0xC1));
    }
    // The worse member's request goes with the better one's image.
    if (!c.last) EXPECT_NE(close, nullptr);
    EXPECT_EQ(a_.conn.types(), "132") << "the member that ended it is not closed again";
    mgr_->closeAllItemRequests(nullptr);
    events();
  }
}

TEST_F(ItemRequestTest, EveryServiceClosingWithMayRetryEndsTheItemWithRetryLater) {
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
  post(h, a_, kStatus, 4, 1, "busy", true);  // goes on to B
  ASSERT_NE(item(h)->recoveringRequest("B"), nullptr);
  post(h, b_, kStatus, 4, 1, "busy", true);  // and to C
  ASSERT_NE(item(h)->recoveringRequest("C"), nullptr);
  events();
  post(h, c_, kStatus, 4, 1, "busy", true);
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, ItemRequest::StateClosedRecover);
  EXPECT_EQ(got[0].code, ItemRequest::CodeNoService);
  EXPECT_EQ(got[0].text, ItemRequest::kRetryLaterText);
  EXPECT_TRUE(got[0].last);
  EXPECT_EQ(item(h), nullptr);
  EXPECT_EQ(mgr_->itemRequestCount(), 0u);
  EXPECT_EQ(mgr_->recoveringCount(), 0);
}

TEST_F(ItemRequestTest, ItemThatNoServiceCanEverServeClosesAtOnce) {
  ctx_.switches.sbeSubscriptions = true;
  ctx_.denied["sbe:S"] = "no";
  SmartPtr<common::HandleInt> h = subscribe("ONE", "IBM");
  EXPECT_EQ(item(h), nullptr);
  EXPECT_TRUE(s_.conn.got.empty());
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, ItemRequest::StateClosed);
  EXPECT_EQ(got[0].code, ItemRequest::CodeNoService);
  EXPECT_EQ(got[0].text, "");
  EXPECT_TRUE(got[0].last);

  // With an entitlement login the denial's own text is asked again and sent.
  ctx_.agent = true;
  subscribe("ONE", "IBM");
  got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, ItemRequest::CodeNotEntitled);
  EXPECT_EQ(got[0].text, "agent says no");

  // An unknown group name is no reason to give up: the item waits.
  SmartPtr<common::HandleInt> w = subscribe("NOWHERE", "IBM");
  ASSERT_NE(item(w), nullptr);
  EXPECT_NE(item(w)->waitingRequest(), nullptr);
}

TEST_F(ItemRequestTest, RecoveryLimitParksNewItemsUntilARecoveringRequestIsServed) {
  makeManager(false, 1, 0, 0);
  SmartPtr<common::HandleInt> first = subscribe("G", "IBM");
  SmartPtr<common::HandleInt> second = subscribe("G", "MSFT");
  EXPECT_NE(item(second)->waitingRequest(), nullptr);
  EXPECT_EQ(a_.conn.got.size(), 1u);
  mgr_->processRecovery(ItemRequestMgr::WaitingItemRequestsPass);
  EXPECT_NE(item(second)->waitingRequest(), nullptr) << "the limit still holds";

  post(first, a_, kImage);  // recovering -> watched: below the limit again
  mgr_->processRecovery(ItemRequestMgr::WaitingItemRequestsPass);
  EXPECT_EQ(item(second)->waitingRequest(), nullptr);
  EXPECT_NE(item(second)->recoveringRequest("A"), nullptr);
  EXPECT_EQ(mgr_->recoveringCount(), 1);
}

// Fires a request's one-shot timer as the loop does: taken off, then run.
void fire(ItemServiceRequest* r) {
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->timer().isActive());
  r->timer().deactivate();
  r->timer().processTimerEvent();
}

TEST_F(ItemRequestTest, WaitTimeOutClosesTheItemWithItsText) {
  struct Case {
    const char* what;
    bool recoverFirst;  // a recovery times out before the wait does
    int32_t state;
  };
  const Case cases[] = {
      {"nothing was ever reachable", false, ItemRequest::StateClosed},
      {"a recovery timed out: may be asked again later", true, ItemRequest::StateClosedRecover},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeManager(false, -1, 3000, 1000);
    for (Service* s : {&a_, &b_, &c_}) s->setConnectionUp(false);
    if (c.recoverFirst) a_.setConnectionUp(true);
    SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
    ItemRequest* it = item(h);
    if (c.recoverFirst) {
      confirm(h, a_, 0xA1);
      ItemServiceRequest* r = it->recoveringRequest("A");
      fire(r);
      // The last recovering request turns into the waiting one.
      EXPECT_EQ(it->waitingRequest(), r);
      EXPECT_EQ(it->recoveringCount(), 0u);
      EXPECT_EQ(mgr_->recoveringCount(), 0);
      ASSERT_NE(closeAt(a_, 1), nullptr) << "the timed-out stream is closed";
    }
    EXPECT_TRUE(events().empty());
    fire(it->waitingRequest());
    std::vector<Seen> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state, c.state);
    EXPECT_EQ(got[0].code, ItemRequest::CodeNoService);
    EXPECT_EQ(got[0].text, ItemRequest::kTimeoutText);
    EXPECT_TRUE(got[0].last);
    EXPECT_EQ(item(h), nullptr);
    EXPECT_EQ(mgr_->waitingCount(), 0u);
    for (Service* s : {&a_, &b_, &c_}) {
      s->setConnectionUp(true);
      s->conn.got.clear();
    }
  }
}

TEST_F(ItemRequestTest, WaitTimeOutFindingAServiceStartsRecoveringThere) {
  makeManager(false, -1, 3000, 1000);
  for (Service* s : {&a_, &b_, &c_}) s->setConnectionUp(false);
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
  ItemRequest* it = item(h);
  ItemServiceRequest* waiting = it->waitingRequest();
  c_.setConnectionUp(true);
  fire(waiting);
  EXPECT_EQ(it->waitingRequest(), nullptr);
  EXPECT_EQ(it->recoveringRequest("C"), waiting);
  EXPECT_TRUE(waiting->timer().isActive()) << "now under the recovery time-out";
  EXPECT_TRUE(events().empty());
}

// A watched item whose look for a better service timed out keeps its data:
// the wait time-out of that look must not close it.
TEST_F(ItemRequestTest, WaitTimeOutOfAnUpgradeNeverClosesAWatchedItem) {
  makeManager(false, -1, 3000, 1000);
  SmartPtr<common::HandleInt> h = watchedOnC();
  ItemRequest* it = item(h);
  bringUp(b_);
  fire(it->recoveringRequest("B"));
  ASSERT_NE(it->waitingRequest(), nullptr);
  fire(it->waitingRequest());
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(item(h), it);
  EXPECT_EQ(it->waitingRequest(), nullptr);
  EXPECT_EQ(mgr_->waitingCount(), 0u);
  post(h, c_, kUpdate);
  EXPECT_EQ(events().size(), 1u);
}

// The time-out of a recovering request while the item's data is stale is
// put off, not forgotten: it runs again and acts once the data is fresh.
TEST_F(ItemRequestTest, StaleItemsRecoveryTimeOutIsTakenUpAgain) {
  makeManager(false, -1, 3000, 1000);
  SmartPtr<common::HandleInt> h = watchedOnC();
  ItemRequest* it = item(h);
  bringUp(b_);
  ItemServiceRequest* r = it->recoveringRequest("B");
  post(h, c_, kStatus, ItemRequest::StateStale, 1, "stale");
  ASSERT_TRUE(it->isStale());
  fire(r);
  EXPECT_EQ(it->recoveringRequest("B"), r);
  EXPECT_TRUE(r->timer().isActive()) << "a recovering request always has its time-out";
  EXPECT_EQ(mgr_->recoveringCount(), 1);

  post(h, c_, kUpdate);  // fresh data again
  EXPECT_FALSE(it->isStale());
  fire(r);
  EXPECT_EQ(it->recoveringCount(), 0u);
  EXPECT_EQ(mgr_->recoveringCount(), 0);

  // Told stale before any image (its concentrator lost while it owed the
  // answer): the client has no data to keep, and the time-out gives the
  // request up as ever, so the item ends with its time-outs.
  SmartPtr<common::HandleInt> fresh = subscribe("SOLO", "IBM");
  ItemServiceRequest* onT = item(fresh)->recoveringRequest("T");
  ASSERT_NE(onT, nullptr);
  SmartPtr<MarketDataItemEventImplMsg> lost =
      event(fresh, t_, kStatus, ItemRequest::StateStale, 1, "Connection to the concentrator lost");
  lost->setConnectionPtr(&t_.conn);
  mgr_->processMarketDataItemEventImplMsg(lost.get());
  EXPECT_TRUE(item(fresh)->isStale());
  fire(onT);
  EXPECT_EQ(item(fresh)->recoveringRequest("T"), nullptr);
  EXPECT_NE(item(fresh)->waitingRequest(), nullptr);
}

// A request that waits in the queue of an Up connection (a snapshot
// concentrator serving a long queue) is not a lost service: its recovery
// time-out is taken up again while the connection holds it, and the answer
// that comes after it reaches the client. Once no Up connection holds it,
// the time-out gives the service up as before.
TEST_F(ItemRequestTest, RecoveryTimeOutWaitsWhileAnUpConnectionHoldsTheRequest) {
  struct Case {
    const char* what;
    bool held;
    bool connectionUp;
    bool kept;
  };
  const Case cases[] = {
      {"held by an Up connection", true, true, true},
      {"not held", false, true, false},
      {"held by a connection the session knows Down", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeManager(false, -1, 3000, 1000);
    SmartPtr<common::HandleInt> h = subscribe("ONE", "IBM");
    ItemRequest* it = item(h);
    ItemServiceRequest* r = it->recoveringRequest("S");
    ASSERT_NE(r, nullptr);
    if (c.held) s_.conn.holding.insert(h.get());
    s_.setConnectionUp(c.connectionUp);
    fire(r);
    s_.setConnectionUp(true);
    if (c.kept) {
      EXPECT_EQ(it->recoveringRequest("S"), r);
      EXPECT_TRUE(r->timer().isActive()) << "looked at again when the time-out passes next";
      EXPECT_EQ(it->selector().disabledServices().size(), 0u);
      EXPECT_EQ(mgr_->recoveringCount(), 1);
      // Several time-outs pass while the queue drains.
      fire(r);
      fire(r);
      EXPECT_EQ(it->recoveringRequest("S"), r);
      // The answer comes at last and reaches the client.
      s_.conn.holding.clear();
      post(h, s_, kImage);
      std::vector<Seen> got = events();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].msgType, kImage);
      EXPECT_EQ(it->watchedRequest(), r);
      EXPECT_EQ(mgr_->recoveringCount(), 0);
    } else {
      EXPECT_EQ(it->recoveringCount(), 0u);
      EXPECT_EQ(it->waitingRequest(), r);
      EXPECT_EQ(mgr_->recoveringCount(), 0);
    }
    s_.conn.holding.clear();
    s_.conn.got.clear();
    mgr_->closeAllItemRequests(nullptr);
    events();
  }
}

// A recovery time-out that was already on its way when the request turned
// watched (adapter threads may hand events over while the session thread
// fires timers) changes nothing.
TEST_F(ItemRequestTest, LateRecoveryTimeOutOfARequestNowWatchedIsIgnored) {
  makeManager(false, -1, 3000, 1000);
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
  ItemRequest* it = item(h);
  ItemServiceRequest* r = it->recoveringRequest("A");
  ASSERT_TRUE(r->timer().isActive());
  r->timer().deactivate();  // taken off the loop's list to be run...
  post(h, a_, kImage);      // ...while the image makes the request watched
  r->timer().processTimerEvent();
  EXPECT_EQ(it->watchedRequest(), r);
  EXPECT_EQ(it->watchedRequest()->getState(), ItemServiceRequest::Watched);
  EXPECT_EQ(it->selector().disabledServices().size(), 0u);
  EXPECT_EQ(it->waitingRequest(), nullptr);
  EXPECT_EQ(events().size(), 1u);
}

// With a serialiser (adapter threads hand events over directly) a request
// the item gives up is only retired: a firing of its time-out that was
// already on its way finds it retired and does nothing, and the next
// recovery pass deletes it on the loop's thread.
TEST_F(ItemRequestTest, GivenUpRequestsAreRetiredUntilTheNextPassWhenSerialised) {
  support::Mutex serialiser;
  makeManager(false, -1, 3000, 1000, &serialiser);
  SmartPtr<common::HandleInt> h = watchedOnC();
  ItemRequest* it = item(h);
  bringUp(b_);
  ItemServiceRequest* r = it->recoveringRequest("B");
  ASSERT_NE(r, nullptr);
  r->timer().deactivate();                   // its time-out is on its way...
  post(h, b_, kStatus, 3, 2, "gone", true);  // ...while B ends the item's stream there
  EXPECT_EQ(it->recoveringCount(), 0u);
  ASSERT_EQ(mgr_->retiredCount(), 1u);
  EXPECT_TRUE(r->isRetired());
  r->timer().processTimerEvent();  // the late firing: nothing happens
  EXPECT_EQ(it->waitingRequest(), nullptr);
  ASSERT_EQ(it->selector().disabledServices().size(), 1u) << "no time-out recorded for B";
  EXPECT_EQ(it->selector().disabledServices()[0].reason, DisabledService::Closed);
  mgr_->processRecovery(ItemRequestMgr::WaitingItemRequestsPass);
  EXPECT_EQ(mgr_->retiredCount(), 0u);
  events();
}

// A firing on its way for a request that has been armed again since (it
// moved from waiting to recovering meanwhile) leaves the new time-out alone.
TEST_F(ItemRequestTest, FiringForATimeOutArmedAgainSinceDoesNothing) {
  makeManager(false, -1, 3000, 1000);
  for (Service* s : {&a_, &b_, &c_}) s->setConnectionUp(false);
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
  ItemRequest* it = item(h);
  ItemServiceRequest* r = it->waitingRequest();
  r->timer().deactivate();  // the wait time-out is on its way...
  bringUp(c_);              // ...while C comes up and the request recovers there
  mgr_->processRecovery(ItemRequestMgr::AllItemRequestsPass);
  ASSERT_EQ(it->recoveringRequest("C"), r);
  ASSERT_TRUE(r->timer().isActive());
  r->timer().processTimerEvent();
  EXPECT_EQ(it->recoveringRequest("C"), r) << "the new recovery time-out still runs";
  EXPECT_TRUE(events().empty());
}

// The quality of service of a recovering service may change before its
// image arrives; an image from a service no longer better than the live
// watched one must neither end the process nor replace the better stream.
TEST_F(ItemRequestTest, ImageFromAServiceThatGotWorseWhileRecoveringKeepsTheWatchedOne) {
  SmartPtr<common::HandleInt> h = watchedOnC();
  ItemRequest* it = item(h);
  bringUp(b_);
  confirm(h, b_, 0xB1);
  ASSERT_NE(it->recoveringRequest("B"), nullptr);
  b_.info.setQualityOfService(qos(9, 9));  // now worse than C
  post(h, b_, kImage);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(it->watchedRequest()->getServiceInfoExtended(), &c_.info);
  EXPECT_EQ(it->recoveringCount(), 0u);
  EXPECT_EQ(mgr_->recoveringCount(), 0);
  EXPECT_EQ(b_.conn.types(), "132 114");
  post(h, c_, kUpdate);
  EXPECT_EQ(events().size(), 1u);
}

// A refused image turns into the item's status with the refusal's text. The
// text is longer than the event had room for; growing the event's block
// must keep the names and sector the adapter wrote.
TEST_F(ItemRequestTest, RefusedImageBecomesAStatusWithTheNamesKept) {
  ctx_.switches.cbe = true;
  const std::string refusal(300, 'r');
  ctx_.denied["cbe:A"] = refusal;
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
  confirm(h, a_, 0xA1);
  post(h, a_, kImage);
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgType, kStatus);
  EXPECT_EQ(got[0].text, refusal);
  EXPECT_EQ(got[0].code, ItemRequest::CodeNotEntitled);
  EXPECT_EQ(got[0].state, ItemRequest::StateNoChange) << "the item goes on on B";
  EXPECT_FALSE(got[0].last);
  EXPECT_EQ(got[0].item, "IBM");
  EXPECT_EQ(got[0].sector, "EQ");
  EXPECT_EQ(got[0].service, "G");
  EXPECT_EQ(got[0].data, "");
  EXPECT_EQ(a_.conn.types(), "132 114") << "the refused stream is closed";
  ASSERT_NE(item(h), nullptr);
  EXPECT_NE(item(h)->recoveringRequest("B"), nullptr);
}

// Which delivered events are checked, and how: news items (named by the
// service's news item) are checked with usage 0, others' images with 3 (1
// when every denial is logged); updates only for news, and only when news
// content checks are on.
TEST_F(ItemRequestTest, DeliveredDataIsCheckedByKindOfItemAndEvent) {
  struct Case {
    int line;
    bool news;
    int32_t type;
    bool cbe, newsCbe, newsCbeLog, logAllDenied;
    int expectedChecks;
    int usage;
    bool newsUpdate;
  };
  // clang-format off
  const Case cases[] = {
    {__LINE__, false, kImage,  true,  false, false, false, 1, 3, false},
    {__LINE__, false, kImage,  true,  false, false, true,  1, 1, false},
    {__LINE__, false, kImage,  false, false, false, false, 0, -1, false},  // nothing asks for it
    {__LINE__, true,  kImage,  true,  false, false, false, 1, 0, false},
    {__LINE__, true,  kUpdate, false, true,  false, false, 1, 0, true},    // refusals not logged
    {__LINE__, true,  kUpdate, false, true,  true,  false, 1, 0, false},
    {__LINE__, false, kUpdate, true,  true,  false, false, 0, -1, false},  // not a news item
    {__LINE__, true,  kUpdate, true,  false, false, false, 0, -1, false},  // news checks off
  };
  // clang-format on
  a_.info.setNewsItemName("K7_HOLT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ctx_.switches = ItemEntitlementSwitches();
    SmartPtr<common::HandleInt> h = subscribe("G", c.news ? "K7_HOLT" : "IBM");
    post(h, a_, kImage);
    ctx_.switches.cbe = c.cbe;
    ctx_.switches.newsCbe = c.newsCbe;
    ctx_.switches.newsCbeLog = c.newsCbeLog;
    ctx_.switches.logAllDenied = c.logAllDenied;
    ctx_.checks = 0;
    ctx_.lastUsage = -1;
    SmartPtr<MarketDataItemEventImplMsg> e = event(h, a_, c.type == kImage ? kReImage : c.type);
    if (c.news) e->setItemNameRaw("K7_HOLT");
    mgr_->processMarketDataItemEventImplMsg(e.get());
    EXPECT_EQ(ctx_.checks, c.expectedChecks);
    EXPECT_EQ(ctx_.lastUsage, c.usage);
    if (c.expectedChecks > 0) {
      EXPECT_EQ(ctx_.lastNewsUpdate, c.newsUpdate);
    }
    EXPECT_EQ(events().size(), 2u) << "image and the checked event, both allowed";
    mgr_->closeAllItemRequests(nullptr);
  }
}

// The group's only service refuses the item's data: the item ends, with
// the refusal's text, or with the entitlement login's own text for the
// last denial when there is a login to ask.
TEST_F(ItemRequestTest, RefusalOnTheOnlyServiceEndsTheItemWithTheDenialText) {
  struct Case {
    bool agent;
    const char* text;
  };
  const Case cases[] = {{false, "S refused"}, {true, "agent says no"}};
  ctx_.switches.cbe = true;
  ctx_.denied["cbe:S"] = "S refused";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ctx_.agent = c.agent;
    SmartPtr<common::HandleInt> h = subscribe("ONE", "IBM");
    confirm(h, s_, 0x51);
    post(h, s_, kImage);
    std::vector<Seen> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msgType, kStatus);
    EXPECT_EQ(got[0].state, ItemRequest::StateClosed);
    EXPECT_EQ(got[0].code, ItemRequest::CodeNotEntitled);
    EXPECT_EQ(got[0].text, c.text);
    EXPECT_TRUE(got[0].last);
    EXPECT_EQ(item(h), nullptr);
    ASSERT_NE(closeAt(s_, s_.conn.got.size() - 1), nullptr) << "the refused stream is closed";
  }
}

TEST_F(ItemRequestTest, ProfileChangeRefusingTheWatchedServiceMovesTheItem) {
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
  confirm(h, a_, 0xA1);
  post(h, a_, kImage);
  events();
  ctx_.switches.cbe = true;
  ctx_.denied["cbe:A"] = "A refused";
  mgr_->processProfileChange();
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, ItemRequest::StateStale);
  EXPECT_EQ(got[0].code, ItemRequest::CodeNotEntitled);
  EXPECT_EQ(got[0].text, "A refused");
  EXPECT_FALSE(got[0].last);
  ItemRequest* it = item(h);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->watchedRequest(), nullptr);
  EXPECT_NE(it->recoveringRequest("B"), nullptr);
  EXPECT_EQ(a_.conn.types(), "132 114");

  // Nothing refused: an informational status only.
  ctx_.denied.clear();
  mgr_->processProfileChange();
  got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, ItemRequest::StateNoChange);
  EXPECT_EQ(got[0].text, ItemRequest::kProfileChangedText);
}

// An item waiting for a service (none is up) has nothing to check again:
// it goes on waiting, told so with the unchanged state, and is asked of the
// first service that comes up.
TEST_F(ItemRequestTest, ProfileChangeKeepsAnItemWaitingForAService) {
  for (Service* s : {&a_, &b_, &c_}) s->setConnectionUp(false);
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM", Interest{false, false, false, true});
  ASSERT_NE(item(h)->waitingRequest(), nullptr);
  mgr_->processProfileChange();
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, ItemRequest::StateNoChange);
  EXPECT_EQ(got[0].text, ItemRequest::kProfileChangedText);
  EXPECT_FALSE(got[0].last);
  ASSERT_NE(item(h), nullptr);
  EXPECT_NE(item(h)->waitingRequest(), nullptr);
  EXPECT_EQ(mgr_->waitingCount(), 1u);
  bringUp(a_);
  ASSERT_NE(item(h), nullptr);
  EXPECT_NE(item(h)->recoveringRequest("A"), nullptr);
}

// The watched service's connection goes for good and no other service can
// take the item now: it keeps no request at all until a service comes up.
TEST_F(ItemRequestTest, ItemWithoutAnyServiceRecoversWhenOneComesUp) {
  SmartPtr<common::HandleInt> h = watchedOnC();
  ItemRequest* it = item(h);
  c_.setConnectionUp(false);
  c_.record.setFirstFlag(false);
  mgr_->processConnectionDown(c_.record);
  ASSERT_EQ(item(h), it);
  EXPECT_EQ(it->watchedRequest(), nullptr);
  EXPECT_EQ(it->waitingRequest(), nullptr);
  EXPECT_EQ(it->recoveringCount(), 0u);
  EXPECT_TRUE(events().empty());
  bringUp(b_);
  EXPECT_NE(it->recoveringRequest("B"), nullptr);
  post(h, b_, kImage);
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgType, kReImage);
}

TEST_F(ItemRequestTest, CloseAllWithAStatusEndsEveryItemWithoutCloseRequests) {
  SmartPtr<common::HandleInt> h1 = subscribe("G", "IBM", Interest{false, false, false, true});
  SmartPtr<common::HandleInt> h2 = subscribe("G", "MSFT");
  confirm(h1, a_, 0x11);
  post(h1, a_, kImage);
  events();
  MarketDataItemStatus closed;
  closed.setState(MarketDataItemStatusValues::Closed);
  closed.setStatusText("unsubscribed");
  mgr_->closeAllItemRequests(&closed);
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 2u);
  for (const Seen& s : got) {
    EXPECT_EQ(s.state, ItemRequest::StateClosed);
    EXPECT_EQ(s.text, "unsubscribed");
    EXPECT_TRUE(s.last);
  }
  EXPECT_EQ(mgr_->itemRequestCount(), 0u);
  for (Service* s : {&a_, &b_, &c_})
    for (const auto& m : s->conn.got) EXPECT_NE(m->getMsgType(), SubCloseReqMsgEnum);
}

TEST_F(ItemRequestTest, PauseAndResumeAreForwardedOrRefused) {
  struct Case {
    const char* what;
    bool recovering;      // a better service still recovers
    bool pauseCapable;    // C's connection can pause
    bool interest;        // the client wants pause and resume events
    std::string sentToC;  // what C's connection got for pause then resume
    int nakEvents;
  };
  const Case cases[] = {
      {"forwarded to the watched service", false, true, true, "137 139", 0},
      {"no pause-capable connection: refused", false, false, true, "", 2},
      {"a request still recovers: refused", true, true, true, "", 2},
      {"refused, but the client asked for no such events", true, true, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c_.record.setCapabilities(
        MarketDataSubStreamConnCapability |
        (c.pauseCapable ? long{MarketDataItemPauseResumeConnCapability} : 0L));
    SmartPtr<common::HandleInt> h = watchedOnC(Interest{false, false, c.interest, false});
    if (c.recovering) bringUp(b_);
    c_.conn.got.clear();
    SmartPtr<MarketDataItemPauseReqMsg> pause(new MarketDataItemPauseReqMsg);
    pause->setHandleInt(h);
    mgr_->processPauseReq(pause.get());
    mgr_->processResumeAllReq();
    EXPECT_EQ(c_.conn.types(), c.sentToC);
    std::vector<Seen> got = events();
    ASSERT_EQ(static_cast<int>(got.size()), c.nakEvents);
    if (c.nakEvents == 2) {
      EXPECT_EQ(got[0].state, ItemRequest::StateNoChange);
      EXPECT_EQ(got[0].code, ItemRequest::CodePauseRefused);
      EXPECT_EQ(got[0].text, ItemRequest::kPauseNakText);
      EXPECT_EQ(got[1].code, ItemRequest::CodeResumeRefused);
      EXPECT_EQ(got[1].text, ItemRequest::kResumeNakText);
      EXPECT_FALSE(got[1].last);
    }
    mgr_->closeAllItemRequests(nullptr);
    for (Service* s : {&a_, &b_, &c_}) s->conn.got.clear();
  }
}

TEST_F(ItemRequestTest, SnapshotSubscriptionGetsOnlyClosingStatuses) {
  c_.record.setCapabilities(MarketDataSubStreamConnCapability);
  SmartPtr<common::HandleInt> h = watchedOnC(Interest{true, false, true, false});
  mgr_->processPauseAllReq();
  EXPECT_TRUE(events().empty());
  MarketDataItemStatus closed;
  closed.setState(MarketDataItemStatusValues::Closed);
  mgr_->closeAllItemRequests(&closed);
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].last);
  EXPECT_EQ(item(h), nullptr);
}

TEST_F(ItemRequestTest, ClientCloseSendsItsMessageToTheWatchedServiceAndCopiesToTheOthers) {
  SmartPtr<common::HandleInt> h = watchedOnC(Interest{false, false, false, true});
  bringUp(b_);
  bringUp(a_);  // better than B as well: a second recovering request
  ItemRequest* it = item(h);
  ASSERT_EQ(it->recoveringCount(), 2u);
  confirm(h, b_, 0xB1);
  confirm(h, a_, 0xA1);
  SmartPtr<SubCloseReqMsg> close(new SubCloseReqMsg);
  close->setHandleInt(h);
  mgr_->closeItemRequest(close.get());

  EXPECT_EQ(item(h), nullptr);
  EXPECT_EQ(mgr_->recoveringCount(), 0);
  const SubCloseReqMsg* toC = closeAt(c_, c_.conn.got.size() - 1);
  const SubCloseReqMsg* toB = closeAt(b_, b_.conn.got.size() - 1);
  const SubCloseReqMsg* toA = closeAt(a_, a_.conn.got.size() - 1);
  ASSERT_TRUE(toC && toB && toA);
  EXPECT_EQ(toC, close.get()) << "the watched service gets the client's own message";
  EXPECT_NE(toB, close.get());
  EXPECT_NE(toA, close.get());
  EXPECT_NE(toA, toB);
  EXPECT_EQ(toC->getClosure(), reinterpret_cast<void*>(0xC1));
  EXPECT_EQ(toB->getClosure(), reinterpret_cast<void*>(0xB1));
  EXPECT_EQ(toA->getClosure(), reinterpret_cast<void*>(0xA1));
  EXPECT_EQ(toA->getHandleInt().get(), h.get());
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].eventType, common::COMPL_EVENT_TYPE);
}

// A connection lost and back at once (forced down by a data loss) is asked
// for the item again: until it confirms the new stream, the records and
// statuses it sends are the closed stream's and never reach the client,
// while every event that ends a stream or closes the item does, of every
// type and state; after the confirmation everything does.
TEST_F(ItemRequestTest, AStreamAskedAgainOnItsConnectionPassesOnlyEndingsUntilConfirmed) {
  constexpr int32_t kOk = ItemRequest::StateOk, kStale = ItemRequest::StateStale,
                    kClosed = ItemRequest::StateClosed, kRecover = ItemRequest::StateClosedRecover;
  struct Case {
    int32_t type;
    int32_t state;
    bool last;
    bool reaches;
  };
  const Case cases[] = {
      {kImage, kOk, false, false},     {kReImage, kOk, false, false},
      {kUpdate, kOk, false, false},    {kUpdate, kStale, false, false},
      {kStatus, kStale, false, false}, {kStatus, kOk, false, false},
      {kImage, kOk, true, true},       {kReImage, kOk, true, true},
      {kUpdate, kOk, true, true},      {kStatus, kStale, true, true},
      {kStatus, kOk, true, true},      {kStatus, kClosed, false, true},
      {kStatus, kClosed, true, true},  {kStatus, kRecover, false, true},
      {kStatus, kRecover, true, true}, {kRename, kOk, false, true},
      {kRename, kOk, true, true},
  };
  auto from = [&](const SmartPtr<common::HandleInt>& h, const Case& c) {
    SmartPtr<MarketDataItemEventImplMsg> e = event(h, s_, c.type, c.state, 1, "", c.last);
    e->setConnectionPtr(&s_.conn);
    mgr_->processMarketDataItemEventImplMsg(e.get());
    return events();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "type " << c.type << ", state " << c.state << (c.last ? ", last" : ""));
    makeManager(false, -1, 0, 0);  // this case's item alone on the connection
    events();
    SmartPtr<common::HandleInt> h = subscribe("ONE", "IBM");
    confirm(h, s_, 0x51);
    ASSERT_EQ(from(h, {kImage, kOk, false, true}).size(), 1u) << "the first stream's image";
    const size_t before = s_.conn.got.size();
    mgr_->processConnectionDown(s_.record);
    events();
    ASSERT_EQ(s_.conn.got.size(), before + 2) << "closed and asked again on the same connection";
    EXPECT_NE(closeAt(s_, before), nullptr);
    EXPECT_EQ(s_.conn.got[before + 1]->getMsgType(), MarketDataSubOpenReqMsgEnum);
    EXPECT_EQ(!from(h, c).empty(), c.reaches);
    if (c.reaches) continue;
    confirm(h, s_, 0x52);
    EXPECT_EQ(from(h, {kUpdate, kOk, false, true}).size(), 1u) << "the new stream's record";
  }
}

TEST_F(ItemRequestTest, LateOrSecondConfirmationsAreClosedAtTheirConnection) {
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
  confirm(h, a_, 0xA1);
  confirm(h, a_, 0xA2);  // a second stream for one service: the older one goes
  ASSERT_NE(closeAt(a_, 1), nullptr);
  EXPECT_EQ(closeAt(a_, 1)->getClosure(), reinterpret_cast<void*>(0xA1));
  EXPECT_EQ(item(h)->recoveringRequest("A")->getAdapterToken(), reinterpret_cast<void*>(0xA2));
  confirm(h, b_, 0xB1);  // nothing asked B
  ASSERT_NE(closeAt(b_, 0), nullptr);
  EXPECT_EQ(closeAt(b_, 0)->getClosure(), reinterpret_cast<void*>(0xB1));
}

TEST_F(ItemRequestTest, PermissionDataReachesAnInterestedClient) {
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM", Interest{false, true, false, false});
  SmartPtr<MarketDataItemEventImplMsg> e = event(h, a_, kImage);
  const unsigned char lock[] = {1, 2, 3};
  e->setAuthorizationLockBuffer(lock, 3, true, false);
  mgr_->processMarketDataItemEventImplMsg(e.get());
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msgType, ItemRequest::MsgPermissionData);
  EXPECT_EQ(got[0].data, std::string("\x01\x02\x03"));
  EXPECT_EQ(got[0].service, "G");
  EXPECT_EQ(got[1].msgType, kImage);
  EXPECT_EQ(item(h)->watchedRequest()->permissionData().getSize(), 3);
}

// A static stream of a service alone (its own group, or a group of one) is
// pinned to the quality of its first image; in a group of more than one
// member it keeps what the client asked for, so a better member passes it.
TEST_F(ItemRequestTest, StaticStreamIsPinnedToTheFirstImagesServiceOnlyWhenItIsAlone) {
  ctx_.admin.setStreamProperty(QualityOfServiceRequest::StaticStream);
  s_.info.setQualityOfService(qos(3, 4));
  t_.info.setQualityOfService(qos(3, 4));
  for (const char* group : {"SOLO", "ONE", "G"}) {
    SCOPED_TRACE(group);
    SmartPtr<common::HandleInt> h = subscribe(group, "IBM");
    ItemRequest* it = item(h);
    const std::string name = group;
    post(h, name == "SOLO" ? t_ : name == "ONE" ? s_ : a_, kImage);
    const QualityOfServiceRequest& q = it->effectiveQoS();
    const bool pinned = name != "G";
    EXPECT_EQ(q.getBestRate() == 4 && q.getWorstRate() == 4, pinned);
    EXPECT_EQ(q.getBestTimeliness() == 3 && q.getWorstTimeliness() == 3, pinned);
    EXPECT_EQ(q.getWorstTimeliness(), pinned ? 3 : QualityOfServiceRequest::delayed);
  }
}

// A static stream is pinned to the quality of the member that sent its
// first image, which a worse member never meets: when that member is lost,
// its claim ends after recoveryTimeout and the item takes what the client
// asked for, so the worse member serves it (the image tells the client the
// quality changed). Back before that, the member keeps the item; a service
// alone (its own group, or a group of one) keeps its claim as before.
TEST_F(ItemRequestTest, LostMembersClaimOnAStaticStreamEndsAfterRecoveryTimeoutInAGroup) {
  makeManager(false, -1, 3000, 1000);
  ctx_.admin.setStreamProperty(QualityOfServiceRequest::StaticStream);
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
  ItemRequest* it = item(h);
  confirm(h, a_, 0xA1);
  post(h, a_, kImage);
  ItemServiceRequest* onA = it->watchedRequest();
  ASSERT_NE(onA, nullptr);

  // Lost and back in time: nothing moves.
  serviceStatus(a_, false);
  EXPECT_EQ(onA->getState(), ItemServiceRequest::WatchedStale);
  EXPECT_EQ(it->recoveringCount(), 0u) << "B and C do not meet the pinned quality";
  EXPECT_TRUE(onA->timer().isActive());
  serviceStatus(a_, true);
  post(h, a_, kUpdate);
  EXPECT_EQ(onA->getState(), ItemServiceRequest::Watched);
  EXPECT_FALSE(onA->timer().isActive());
  events();

  // Lost for recoveryTimeout: B, the next best, is asked.
  serviceStatus(a_, false);
  fire(onA);
  EXPECT_EQ(it->watchedRequest(), onA) << "the stale stream stays until another image";
  ASSERT_NE(it->recoveringRequest("B"), nullptr);
  EXPECT_GT(it->effectiveQoS().getWorstRate(), 0) << "no longer pinned to A's quality";
  confirm(h, b_, 0xB1);
  post(h, b_, kImage);
  std::vector<Seen> seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].msgType, kReImage);
  EXPECT_EQ(seen[0].code, ItemRequest::CodeQoSChanged);
  EXPECT_EQ(seen[0].rate, 5);
  EXPECT_STREQ(it->watchedRequest()->getServiceInfoExtended()->getName().c_str(), "B");
  EXPECT_EQ(closeAt(a_, a_.conn.got.size() - 1)->getClosure(), reinterpret_cast<void*>(0xA1))
      << "the lost member's stream is closed";

  // A, strictly better, takes the item back once it is up again.
  serviceStatus(a_, true);
  ASSERT_NE(it->recoveringRequest("A"), nullptr);
  post(h, a_, kImage);
  EXPECT_STREQ(it->watchedRequest()->getServiceInfoExtended()->getName().c_str(), "A");

  // Alone: the lost service keeps the item, with no time-out running.
  for (const char* alone : {"SOLO", "ONE"}) {
    SCOPED_TRACE(alone);
    Service& svc = std::string(alone) == "SOLO" ? t_ : s_;
    SmartPtr<common::HandleInt> other = subscribe(alone, "IBM");
    post(other, svc, kImage);
    serviceStatus(svc, false);
    ItemServiceRequest* watched = item(other)->watchedRequest();
    ASSERT_NE(watched, nullptr);
    EXPECT_EQ(watched->getState(), ItemServiceRequest::WatchedStale);
    EXPECT_FALSE(watched->timer().isActive());
  }
}

// Which member of a group serves an item, over sequences of what happens
// to the members, and what q hears of it (as the front tells it: stale
// once, ok before the first record after it). A static stream, as q asks.
// Steps:
//   open     q subscribes to the group "M"
//   img:X    X's server sends the item's image (nothing when X was not asked)
//   lost:X   X goes down; its server tells the item stale when X serves it
//   drop:X   X's connection is lost: its server tells the item stale first,
//            whether X serves it or was only asked for it, then X goes down
//   upd:X    X's server sends an update of the item (when X was asked)
//   up:X     X is up again
//   first:X  the session first hears of X, up (it joins the group)
//   say:S:X  X's server sends a status of state S (whether or not X was
//            asked: the item ignores it when not)
//   half     half of recoveryTimeout passes; timeout: all of it
// A "!" after img, upd or say marks the event the last of X's stream (as
// a concentrator marks every answer to a snapshot). q hears "end" after
// the item's last event; "closed" serving: the item has ended.
TEST_F(ItemRequestTest, TheBestMemberUpServesAndEveryLossIsHeldAlike) {
  constexpr long kRecoveryMs = 3000;
  struct Row {
    const char* what;
    const char* timeliness;  // of A, B and C
    int configured;          // members the group's ServiceList names
    const char* present;     // heard of at the start, in that order
    const char* down;        // of those, down at the start
    const char* steps;
    const char* serving;
    const char* heard;
    // The rows run within the session's start: the order of equal members
    // holds for 5 s (ServiceGroupInfo::orderHoldsUntilMs).
    bool atStart = false;
  };
  const Row rows[] = {
      {"two: the best member up serves", "0 1000 2000", 2, "AB", "", "open img:A img:B", "A",
       "image A"},
      {"two: a better member's first report takes an item the worse imaged", "0 1000 2000", 2, "B",
       "", "open img:B first:A img:A", "A", "image B, image A"},
      {"two: a better member back takes an item the worse imaged", "0 1000 2000", 2, "AB", "A",
       "open img:B up:A img:A", "A", "image B, image A"},
      {"two: owed its first image, the item goes at once to the worse and back to the better",
       "0 1000 2000", 2, "AB", "", "open lost:A img:B up:A img:A", "A", "image B, image A"},
      {"two: the same with the better back after recoveryTimeout", "0 1000 2000", 2, "AB", "",
       "open lost:A img:B timeout up:A img:A", "A", "image B, image A"},
      {"two: nothing up at first, the first up takes it, the better later", "0 1000 2000", 2, "AB",
       "AB", "open up:B img:B up:A img:A", "A", "image B, image A"},
      {"two: lost and back within recoveryTimeout keeps the item", "0 1000 2000", 2, "AB", "",
       "open img:A lost:A img:B half up:A img:A", "A", "image A, stale, ok, image A"},
      {"two: back within recoveryTimeout, its image after it keeps the item", "0 1000 2000", 2,
       "AB", "", "open img:A lost:A half up:A half img:B img:A", "A",
       "image A, stale, ok, image A"},
      {"two: back, then lost again before its image, it holds the item anew from that loss",
       "0 1000 2000", 2, "AB", "",
       "open img:A lost:A half up:A half half lost:A half img:B up:A img:A", "A",
       "image A, stale, ok, image A"},
      {"two: lost past recoveryTimeout, the worse takes it and the better back again",
       "0 1000 2000", 2, "AB", "", "open img:A lost:A img:B timeout img:B up:A img:A", "A",
       "image A, stale, ok, image B, image A"},
      {"two: both lost, the worse one back takes it", "0 1000 2000", 2, "AB", "",
       "open img:A lost:B lost:A timeout up:B img:B", "B", "image A, stale, ok, image B"},
      {"two: the worse member lost and back changes nothing", "0 1000 2000", 2, "AB", "",
       "open img:A lost:B timeout up:B img:B", "A", "image A"},
      {"two equal: lost moves at once and stays when the other is back", "0 0 0", 2, "BA", "",
       "open img:A lost:A img:B up:A img:A", "B", "image A, stale, ok, image B"},
      {"two equal: a first report leaves an item where it is", "0 0 0", 2, "B", "",
       "open img:B first:A img:A", "B", "image B"},
      {"three: after a move, lost and back within recoveryTimeout keeps the item", "0 1000 2000", 3,
       "ABC", "", "open img:A lost:A timeout img:B lost:B img:C half up:B img:B", "B",
       "image A, stale, ok, image B, stale, ok, image B"},
      {"three: after a move, lost past recoveryTimeout goes on, and back again", "0 1000 2000", 3,
       "ABC", "", "open img:A lost:A timeout img:B lost:B img:C timeout img:C up:B img:B", "B",
       "image A, stale, ok, image B, stale, ok, image C, image B"},
      {"three: a worse member up while the lost one holds waits for recoveryTimeout", "0 1000 2000",
       3, "ABC", "BC", "open img:A lost:A up:C img:C half up:B img:B half img:B", "B",
       "image A, stale, ok, image B"},
      {"three: a better member up while the lost one holds takes it at once", "0 1000 2000", 3,
       "ABC", "", "open img:A lost:A timeout img:B lost:B up:A img:A", "A",
       "image A, stale, ok, image B, stale, ok, image A"},
      {"three: an equal member up takes a lost one's item at once", "0 0 1000", 3, "BAC", "",
       "open img:A lost:A img:C img:B", "B", "image A, stale, ok, image B"},
      {"three: each better first report takes the item", "0 1000 2000", 3, "C", "",
       "open img:C first:B img:B first:A img:A", "A", "image C, image B, image A"},
      {"a group of one: the lost member keeps its item however long", "0 1000 2000", 1, "A", "",
       "open img:A lost:A timeout timeout up:A img:A", "A", "image A, stale, ok, image A"},
      {"two: a better member first reported and lost before its image leaves the worse serving",
       "0 1000 2000", 2, "B", "", "open img:B first:A drop:A upd:B timeout upd:B", "B",
       "image B, update B, update B"},
      {"two: a better member back, lost again before its image, then back for good", "0 1000 2000",
       2, "AB", "A", "open img:B up:A drop:A upd:B half up:A img:A", "A",
       "image B, update B, image A"},
      {"two: a better member lost after its first image holds the item, then the worse takes it",
       "0 1000 2000", 2, "B", "", "open img:B first:A img:A drop:A half upd:B half img:B", "B",
       "image B, image A, stale, ok, image B"},
      {"two: the best member lost before any image: the worse takes it, q hears nothing",
       "0 1000 2000", 2, "AB", "", "open drop:A img:B up:A img:A", "A", "image B, image A"},
      // What a member only asked says: held back while its stream stays
      // open; when the event ends its stream it is that member's answer.
      {"two: a stale of the member only asked is held back", "0 1000 2000", 2, "AB", "",
       "open say:2:A img:A", "A", "image A"},
      {"two: an informational status of the member only asked is held back", "0 1000 2000", 2, "AB",
       "", "open say:5:A say:1:A img:A", "A", "image A"},
      {"two: a stale that ends the stream of the member only asked ends the item with it",
       "0 1000 2000", 2, "AB", "", "open say:2!:A img:B", "closed", "stale, end"},
      {"two: an informational status that ends the member's stream ends the item with it",
       "0 1000 2000", 2, "AB", "", "open say:5!:A img:B", "closed", "state 5, end"},
      {"two: an ok status that ends the member's stream ends the item with it", "0 1000 2000", 2,
       "AB", "", "open say:1!:A", "closed", "state 1, end"},
      {"two: a closing status that allows another try moves the item on", "0 1000 2000", 2, "AB",
       "", "open say:4!:A img:B", "B", "state 5, image B"},
      {"two: a closing status ends the item", "0 1000 2000", 2, "AB", "", "open say:3!:A img:B",
       "closed", "state 3, end"},
      {"two: an image that ends the stream (a snapshot) ends the item with it", "0 1000 2000", 2,
       "AB", "", "open img!:A img:B", "closed", "image A, end"},
      {"two: while the worse serves, the better only asked ends its stream with a stale: the "
       "worse keeps the item and the better is not asked again",
       "0 1000 2000", 2, "AB", "A", "open img:B up:A say:2!:A img:A upd:B", "B",
       "image B, update B"},
      {"two: the same with an informational status", "0 1000 2000", 2, "AB", "A",
       "open img:B up:A say:5!:A img:A upd:B", "B", "image B, update B"},
      {"two: the same with an update that ends its stream", "0 1000 2000", 2, "AB", "A",
       "open img:B up:A upd!:A img:A upd:B", "B", "image B, update B"},
      {"two: the same with a closing status", "0 1000 2000", 2, "AB", "A",
       "open img:B up:A say:4!:A img:A upd:B", "B", "image B, update B"},
      {"two: a stale of the better only asked, its stream open, changes nothing", "0 1000 2000", 2,
       "AB", "A", "open img:B up:A say:2:A upd:B img:A", "A", "image B, update B, image A"},
      {"three: a stale that ends the stream of the first member asked ends the item with it",
       "0 1000 2000", 3, "ABC", "", "open say:2!:A img:B img:C", "closed", "stale, end"},
      {"three: an informational status that ends it ends the item with it", "0 1000 2000", 3, "ABC",
       "", "open say:5!:A img:B", "closed", "state 5, end"},
      {"three: a closing status that allows another try goes to the next member", "0 1000 2000", 3,
       "ABC", "", "open say:4!:A img:B", "B", "state 5, image B"},
      {"three: while the worst serves, the best only asked ends its stream with a stale: the "
       "next one back takes the item",
       "0 1000 2000", 3, "ABC", "AB", "open img:C up:A say:2!:A img:A up:B img:B", "B",
       "image C, image B"},
      {"three: the same with an informational status", "0 1000 2000", 3, "ABC", "AB",
       "open img:C up:A say:5!:A up:B img:B", "B", "image C, image B"},
      // Equal members within the session's start: the item ends on the
      // first member up in their order, whichever came up or imaged first.
      {"two equal at the start: a member ahead that first reports takes the item", "0 0 0", 2, "B",
       "", "open img:B first:A img:A", "A", "image B, image A", true},
      {"two equal at the start: a member ahead up before the other's image takes the item", "0 0 0",
       2, "BA", "A", "open up:A img:B img:A", "A", "image B, image A", true},
      {"two equal at the start: the one ahead imaging first keeps the item", "0 0 0", 2, "BA", "A",
       "open up:A img:A img:B", "A", "image A", true},
      {"two equal at the start: the member behind coming up changes nothing", "0 0 0", 2, "BA", "B",
       "open img:A up:B img:B", "A", "image A", true},
      {"two equal at the start: lost and back, the member ahead leaves the item where it is",
       "0 0 0", 2, "BA", "", "open img:A lost:A img:B up:A img:A", "B",
       "image A, stale, ok, image B", true},
      {"two equal after the start: a member ahead that first reports leaves the item", "0 0 0", 2,
       "B", "", "open img:B timeout timeout first:A img:A", "B", "image B", true},
      {"three at the start: a better member still takes the item from equal ones", "0 1000 1000", 3,
       "CB", "", "open img:B first:A img:A", "A", "image B, image A", true},
      {"three at the start: an equal member ahead takes it, a worse one never does", "1000 0 0", 3,
       "AC", "", "open img:C first:B img:B", "B", "image C, image B", true},
  };
  Service* byName[] = {&a_, &b_, &c_};
  auto member = [&](const std::string& step) -> Service& { return *byName[step.back() - 'A']; };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::ScopedTestClock clock;
    makeManager(false, -1, 60000, kRecoveryMs);
    ctx_.admin.setStreamProperty(QualityOfServiceRequest::StaticStream);
    std::istringstream qualities(r.timeliness);
    for (Service* s : byName) {
      int32_t t = 0;
      qualities >> t;
      s->info.setQualityOfService(qos(t, 0));
      s->setUp(true);
      s->setConnectionUp(true);
      s->conn.got.clear();
      s->info.lostSinceUp = false;
    }
    ServiceGroupInfo group(QMX_String("M"));
    group.configuredServiceCount = static_cast<uint16_t>(r.configured);
    if (r.atStart) group.orderHoldsUntilMs = kvt_gettime_milli() + 5000;
    for (const char* p = r.present; *p; ++p) group.addServiceInfo(&byName[*p - 'A']->info);
    for (const char* p = r.down; *p; ++p) byName[*p - 'A']->setUp(false);
    ctx_.groups["M"] = &group;

    SmartPtr<common::HandleInt> h;
    std::istringstream steps(r.steps);
    for (std::string step; steps >> step;) {
      const bool last = step.find("!:") != std::string::npos;
      if (step == "open") {
        h = subscribe("M", "IBM");
      } else if (step.rfind("img", 0) == 0 || step.rfind("upd!", 0) == 0) {
        Service& s = member(step);
        SmartPtr<MarketDataItemEventImplMsg> e =
            event(h, s, step[0] == 'i' ? kImage : kUpdate, 1, 1, "", last);
        e->setData(reinterpret_cast<const unsigned char*>(s.info.getName().c_str()), 1);
        mgr_->processMarketDataItemEventImplMsg(e.get());
      } else if (step.rfind("say:", 0) == 0) {
        const int32_t state = step[4] - '0';
        post(h, member(step), kStatus, state, 1, "said", last);
      } else if (step.rfind("lost:", 0) == 0) {
        Service& s = member(step);
        ItemRequest* it = item(h);
        const bool serves = it != nullptr && it->watchedRequest() != nullptr &&
                            it->watchedRequest()->getServiceInfoExtended() == &s.info;
        s.info.lostSinceUp = true;  // as the router records it
        serviceStatus(s, false);
        if (serves) post(h, s, kStatus, ItemRequest::StateStale, 1, "Service has gone down.");
      } else if (step.rfind("drop:", 0) == 0 || step.rfind("upd:", 0) == 0) {
        Service& s = member(step);
        ItemRequest* it = item(h);
        const bool asked =
            it != nullptr && ((it->watchedRequest() != nullptr &&
                               it->watchedRequest()->getServiceInfoExtended() == &s.info) ||
                              it->recoveringRequest(step.c_str() + step.find(':') + 1) != nullptr);
        if (step[0] == 'u') {
          if (!asked) continue;
          SmartPtr<MarketDataItemEventImplMsg> e = event(h, s, kUpdate);
          e->setData(reinterpret_cast<const unsigned char*>(s.info.getName().c_str()), 1);
          mgr_->processMarketDataItemEventImplMsg(e.get());
          continue;
        }
        if (asked) post(h, s, kStatus, ItemRequest::StateStale, 1, "Service has gone down.");
        s.info.lostSinceUp = true;
        serviceStatus(s, false);
      } else if (step.rfind("up:", 0) == 0) {
        bringUp(member(step));
      } else if (step.rfind("first:", 0) == 0) {
        Service& s = member(step);
        s.setUp(true);
        group.addServiceInfo(&s.info);
        bringUp(s);
      } else {
        ASSERT_TRUE(step == "half" || step == "timeout") << step;
        clock->advanceMs(step == "half" ? kRecoveryMs / 2 : kRecoveryMs);
        loop_.runDue();
      }
    }

    std::string heard;
    bool stale = false;
    auto say = [&heard](const std::string& what) { heard += (heard.empty() ? "" : ", ") + what; };
    for (const Seen& s : events()) {
      if (s.msgType == kStatus) {
        if (s.state != ItemRequest::StateStale)
          say("state " + std::to_string(s.state));
        else if (!stale)
          say("stale");
        stale = s.state == ItemRequest::StateStale;
      } else {
        if (stale) say("ok");
        stale = false;
        say((s.msgType == kUpdate ? "update " : "image ") + s.data);
      }
      if (s.last) say("end");
    }
    EXPECT_EQ(heard, r.heard);
    ItemRequest* it = item(h);
    const ItemServiceRequest* watched = it != nullptr ? it->watchedRequest() : nullptr;
    EXPECT_EQ(it == nullptr        ? "closed"
              : watched != nullptr ? watched->getServiceInfoExtended()->getName().c_str()
                                   : "-",
              std::string(r.serving));
    mgr_.reset();
    ctx_.groups.erase("M");
    ctx_.admin.setStreamProperty(static_cast<QualityOfServiceRequest::StreamPropertyEnum>(0));
  }
}

TEST_F(ItemRequestTest, DumpShowsTheItemsState) {
  a_.setConnectionUp(false);
  b_.setConnectionUp(false);
  c_.setConnectionUp(false);
  ctx_.groups.clear();  // no group: the first selection finds nothing
  SmartPtr<common::HandleInt> h = subscribe("G", "IBM");
  const std::string dump = item(h)->toString().c_str();
  EXPECT_NE(dump.find("Instance state\nrequested service name - G\nhandle - "), std::string::npos);
  EXPECT_NE(dump.find("\nitem name - IBM\nsector - EQ\nsubject - \n"), std::string::npos);
  EXPECT_NE(dump.find("group synch index - 4294967295\nimage received - false\n"),
            std::string::npos);
  EXPECT_NE(dump.find("effective QoS Request\n\tbest rate - tickByick\n"), std::string::npos);
  EXPECT_EQ(ItemRequest::convertRate(5), QMX_String("5 sec filtered rate"));
  EXPECT_EQ(ItemRequest::convertRate(QualityOfServiceRequest::slowestRate),
            QMX_String("slowestRate"));
  EXPECT_EQ(ItemRequest::convertTimeliness(3), QMX_String("3 min delayed"));
  EXPECT_EQ(ItemRequest::convertTimeliness(0), QMX_String("realTime"));
  EXPECT_EQ(ItemRequest::convertTimeliness(QualityOfServiceRequest::delayed),
            QMX_String("delayed"));
}

TEST_F(ItemRequestTest, OpenRequestsThatCannotBeServedAreUsageErrors) {
  SmartPtr<MarketDataSubOpenReqMsg> noHandle(new MarketDataSubOpenReqMsg);
  EXPECT_THROW(mgr_->openItemRequest(noHandle.get()), common::InvalidUsageException);
  ItemRequestMgr bare(client_, false, -1);
  SmartPtr<common::HandleSetInt> h = table_->acquireHandle();
  SmartPtr<MarketDataSubOpenReqMsg> open(new MarketDataSubOpenReqMsg);
  open->setHandleInt(SmartPtr<common::HandleInt>(h));
  EXPECT_THROW(bare.openItemRequest(open.get()), common::InvalidUsageException);
  EXPECT_THROW(mgr_->openItemRequest(open.get()), common::InvalidUsageException)
      << "a handle without an item subscription";
  EXPECT_EQ(mgr_->itemRequestCount(), 0u);
}

TEST_F(ItemRequestTest, ManagerGoingAwayDiscardsOpenItemsQuietly) {
  SmartPtr<common::HandleInt> h1 = subscribe("G", "IBM");
  for (Service* s : {&a_, &b_, &c_}) s->setConnectionUp(false);
  SmartPtr<common::HandleInt> h2 = subscribe("G", "MSFT");
  EXPECT_EQ(mgr_->itemRequestCount(), 2u);
  mgr_.reset();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(a_.conn.types(), "132");
}

// A second connection that carries the service of `service` (as a second
// concentrator carries the feed of the first), Up.
struct SecondConnection {
  SecondConnection(Service& service, const char* name,
                   Connection::ConnectionType type = Connection::PEXED)
      : conn(name, type) {
    record.connection = &conn;
    record.setCapabilities(capabilitiesOf(type));
    record.services.push_back(&service.info);
    service.info.connections.push_back(&record);
    setUp(true);
  }
  void setUp(bool up) {
    ConnectionStatus st;
    st.setState(up ? ConnectionStatusValues::Up : ConnectionStatusValues::Down);
    record.setConnectionStatus(st);
  }
  ConnectionInfoExtended record;
  StandInConnection conn;
};

// The feed "Z" that two concentrators carry, in a group of its own that
// `ctx` names while this lives.
struct TwoConcentrators {
  explicit TwoConcentrators(StandInContext& ctx) : ctx(ctx) {
    solo.name = "Z";
    solo.singleService = true;
    solo.members.push_back(&z.info);
    ctx.groups["Z"] = &solo;
  }
  ~TwoConcentrators() { ctx.groups.erase("Z"); }
  StandInContext& ctx;
  Service z{"Z", Connection::SDOV};
  SecondConnection z2{z, "Z2", Connection::SDOV};
  ServiceGroupInfo solo;
};

// An item asked of two connections of its service (two concentrators, of
// which one may not hold it) ends on the first image; a closing answer
// ends it only once both have given one, and then the client gets that one
// answer alone. An answer that names no connection is final, as before.
TEST_F(ItemRequestTest, ItemAskedOfTwoConnectionsEndsOnTheFirstImageOrOnceBothHaveClosedIt) {
  SecondConnection t2(t_, "T2");
  const int32_t closed = ItemRequest::StateClosed;
  const int32_t recover = ItemRequest::StateClosedRecover;
  struct Answer {
    int from;  // 1: T's own connection, 2: T2, 0: none named
    int32_t type, state;
    const char* text;
  };
  struct Case {
    int line;
    std::vector<Answer> answers;
    // What the client gets: the message type and state of its one event.
    int32_t wantType, wantState;
    const char* wantText;
  };
  const Case cases[] = {
      {__LINE__, {{1, kStatus, closed, "Item not found"}, {2, kImage, 1, ""}}, kImage, 1, ""},
      {__LINE__, {{2, kImage, 1, ""}, {1, kStatus, closed, "Item not found"}}, kImage, 1, ""},
      {__LINE__,
       {{2, kStatus, recover, "request failed"}, {1, kStatus, closed, "Item not found"}},
       kStatus,
       closed,
       "Item not found"},
      {__LINE__,
       {{1, kStatus, closed, "Item not found"}, {2, kStatus, closed, "Item not found"}},
       kStatus,
       closed,
       "Item not found"},
      {__LINE__, {{0, kStatus, closed, "gone"}}, kStatus, closed, "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    t_.conn.got.clear();
    t2.conn.got.clear();
    SmartPtr<common::HandleInt> h = subscribe("SOLO", "IBM", {true, false, false, false});
    ASSERT_NE(item(h), nullptr);
    EXPECT_EQ(t_.conn.types(), "132");
    EXPECT_EQ(t2.conn.types(), "132") << "asked of both connections";
    for (const Answer& a : c.answers) {
      SmartPtr<MarketDataItemEventImplMsg> e = event(h, t_, a.type, a.state, 1, a.text, true);
      if (a.from == 1) e->setConnectionPtr(&t_.conn);
      if (a.from == 2) e->setConnectionPtr(&t2.conn);
      mgr_->processMarketDataItemEventImplMsg(e.get());
    }
    EXPECT_EQ(item(h), nullptr);
    std::vector<Seen> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msgType, c.wantType);
    EXPECT_EQ(got[0].state, c.wantState);
    EXPECT_EQ(got[0].text, c.wantText);
    EXPECT_TRUE(got[0].last);
  }
}

// A connection of the service that comes up after the item was asked (the
// second concentrator, just after start) is asked too before the last
// closing answer ends an item that has had no answer yet; an item that
// neither holds still ends with one closing status.
TEST_F(ItemRequestTest, ConnectionUpSinceTheItemWasAskedIsAskedBeforeItCloses) {
  TwoConcentrators feed(ctx_);
  Service& z = feed.z;
  SecondConnection& z2 = feed.z2;
  for (bool secondHolds : {true, false}) {
    SCOPED_TRACE(secondHolds);
    z.conn.got.clear();
    z2.conn.got.clear();
    z2.setUp(false);
    SmartPtr<common::HandleInt> h = subscribe("Z", "IBM", {true, false, false, false});
    EXPECT_EQ(z.conn.types(), "132");
    EXPECT_TRUE(z2.conn.got.empty());
    z2.setUp(true);
    SmartPtr<MarketDataItemEventImplMsg> e =
        event(h, z, kStatus, ItemRequest::StateClosed, 1, "Item not found", true);
    e->setConnectionPtr(&z.conn);
    mgr_->processMarketDataItemEventImplMsg(e.get());
    ASSERT_NE(item(h), nullptr);
    EXPECT_EQ(z2.conn.types(), "132") << "asked now";
    EXPECT_TRUE(events().empty());
    SmartPtr<MarketDataItemEventImplMsg> answer =
        secondHolds ? event(h, z, kImage, 1, 1, "", true)
                    : event(h, z, kStatus, ItemRequest::StateClosed, 1, "Item not found", true);
    answer->setConnectionPtr(&z2.conn);
    mgr_->processMarketDataItemEventImplMsg(answer.get());
    EXPECT_EQ(item(h), nullptr);
    std::vector<Seen> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msgType, secondHolds ? kImage : kStatus);
    EXPECT_EQ(z.conn.types(), "132") << "the first is not asked again";
  }

  mgr_.reset();  // its items name the service of this test
}

// A connection lost while it owes an item an answer keeps its claim: the
// other's "not found" does not end the item, whether it comes before or
// after the loss is known; once back and reporting the service Up (the
// service record never went Down: the other kept it Up) the lost one is
// asked again, and its answer is the item's.
TEST_F(ItemRequestTest, ConnectionLostWhileItOwesAnAnswerIsAskedAgainWhenBack) {
  TwoConcentrators feed(ctx_);
  Service& z = feed.z;
  SecondConnection& z2 = feed.z2;
  struct Case {
    int line;
    bool answerFirst;  // Z2's "not found" before Z's loss is known
    bool lostHolds;    // Z, once back, holds the item
  };
  const Case cases[] = {
      {__LINE__, false, true},
      {__LINE__, true, true},
      {__LINE__, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    z.conn.got.clear();
    z2.conn.got.clear();
    SmartPtr<common::HandleInt> h = subscribe("Z", "VOD", {true, false, false, false});
    EXPECT_EQ(z.conn.types(), "132");
    EXPECT_EQ(z2.conn.types(), "132");
    auto notFound = [&] {
      SmartPtr<MarketDataItemEventImplMsg> e =
          event(h, z, kStatus, ItemRequest::StateClosed, 1, "Item not found", true);
      e->setConnectionPtr(&z2.conn);
      mgr_->processMarketDataItemEventImplMsg(e.get());
    };
    if (c.answerFirst) notFound();
    z.setConnectionUp(false);
    mgr_->processConnectionDown(z.record);
    mgr_->processConnectionDown(z.record);  // its retries report Down again
    if (!c.answerFirst) notFound();
    ASSERT_NE(item(h), nullptr) << "Z still owes its answer";
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(z.conn.types(), "132");
    bringUp(z);
    EXPECT_EQ(z.conn.types(), "132 132") << "asked again once back";
    EXPECT_EQ(z2.conn.types(), "132") << "the other has answered";
    bringUp(z);  // Up once more: not asked a third time
    EXPECT_EQ(z.conn.types(), "132 132");
    SmartPtr<MarketDataItemEventImplMsg> answer =
        c.lostHolds ? event(h, z, kImage, 1, 1, "", true)
                    : event(h, z, kStatus, ItemRequest::StateClosed, 1, "Item not found", true);
    answer->setConnectionPtr(&z.conn);
    mgr_->processMarketDataItemEventImplMsg(answer.get());
    EXPECT_EQ(item(h), nullptr);
    std::vector<Seen> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msgType, c.lostHolds ? kImage : kStatus);
  }
  mgr_.reset();  // its items name the service of this test
}

// A concentrator lost while it owes an item its first answer tells it stale.
// The client hears it when no other connection of the service is up; while
// another is, the item waits on that one too and the client hears nothing.
// Once a connection serves the item, its stale always reaches the client.
TEST_F(ItemRequestTest, AStaleBeforeTheFirstAnswerIsToldOnlyWhenNoOtherConnectionIsUp) {
  TwoConcentrators feed(ctx_);
  auto stale = [&](const SmartPtr<common::HandleInt>& h, StandInConnection& from) {
    SmartPtr<MarketDataItemEventImplMsg> e = event(h, feed.z, kStatus, ItemRequest::StateStale, 1,
                                                   "Connection to the concentrator lost");
    e->setConnectionPtr(&from);
    mgr_->processMarketDataItemEventImplMsg(e.get());
  };
  SmartPtr<common::HandleInt> h = subscribe("Z", "VOD");
  stale(h, feed.z.conn);
  EXPECT_TRUE(events().empty()) << "Z2 is up and asked too";
  EXPECT_FALSE(item(h)->isStale());
  feed.z2.setUp(false);
  stale(h, feed.z.conn);
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 1u) << "no other connection up";
  EXPECT_EQ(got[0].state, ItemRequest::StateStale);
  EXPECT_FALSE(got[0].last);

  feed.z2.setUp(true);
  SmartPtr<MarketDataItemEventImplMsg> image = event(h, feed.z, kImage);
  image->setConnectionPtr(&feed.z.conn);
  mgr_->processMarketDataItemEventImplMsg(image.get());
  events();
  stale(h, feed.z.conn);
  got = events();
  ASSERT_EQ(got.size(), 1u) << "the connection that serves the item speaks of it";
  EXPECT_EQ(got[0].state, ItemRequest::StateStale);
  mgr_.reset();  // its items name the service of this test
}

// A concentrator that answered an item with data holds it open itself and
// asks for it again once back, so the item does not ask it a second time;
// one that still owes its answer keeps its claim and is asked again.
TEST_F(ItemRequestTest, ConnectionHoldingAnItemIsLeftToAskForItAgainItself) {
  TwoConcentrators feed(ctx_);
  SmartPtr<common::HandleInt> h = subscribe("Z", "VOD");
  ASSERT_EQ(feed.z.conn.types(), "132");
  ASSERT_EQ(feed.z2.conn.types(), "132");
  SmartPtr<MarketDataItemEventImplMsg> image = event(h, feed.z, kImage);
  image->setConnectionPtr(&feed.z.conn);
  mgr_->processMarketDataItemEventImplMsg(image.get());
  ASSERT_NE(item(h), nullptr);
  ASSERT_EQ(events().size(), 1u);

  feed.z.setConnectionUp(false);
  mgr_->processConnectionDown(feed.z.record);
  bringUp(feed.z);
  EXPECT_EQ(feed.z.conn.types(), "132") << "the holder asks for it again itself";
  // The other, which never answered, is asked again once back.
  feed.z2.setUp(false);
  mgr_->processConnectionDown(feed.z2.record);
  feed.z2.setUp(true);
  serviceStatus(feed.z, true);
  EXPECT_EQ(feed.z2.conn.types(), "132 132");
  EXPECT_EQ(feed.z.conn.types(), "132");
  mgr_.reset();  // its items name the service of this test
}

// An item two concentrators hold hears only the loss of the last one that
// serves it: the loss of one while the other serves it tells nothing, and
// neither does that one's refresh once back; the loss of the other then
// (the first back but its refresh still to come, or lost too) is told
// stale, and the first refresh after it ends the outage: one image.
TEST_F(ItemRequestTest, ItemHeldByTwoConcentratorsHearsOnlyTheLossOfTheLastOneServingIt) {
  TwoConcentrators feed(ctx_);
  SmartPtr<common::HandleInt> h = subscribe("Z", "VOD");
  auto from = [&](StandInConnection& conn, int32_t type, int32_t state = 1) {
    SmartPtr<MarketDataItemEventImplMsg> e = event(h, feed.z, type, state);
    e->setConnectionPtr(&conn);
    mgr_->processMarketDataItemEventImplMsg(e.get());
  };
  auto got = [&] {
    std::string out;
    for (const Seen& s : events())
      out += (out.empty() ? "" : " ") + std::to_string(s.msgType) + "/" + std::to_string(s.state);
    return out;
  };
  const int32_t stale = ItemRequest::StateStale;
  from(feed.z.conn, kImage);
  from(feed.z2.conn, kImage);
  EXPECT_EQ(got(), "1/1") << "one first answer";

  // Z alone is lost and back: Z2 served the item all along.
  from(feed.z.conn, kStatus, stale);
  from(feed.z.conn, kReImage);
  EXPECT_EQ(got(), "");

  // Both lost, Z2 back first, then Z.
  from(feed.z.conn, kStatus, stale);
  from(feed.z2.conn, kStatus, stale);
  from(feed.z2.conn, kReImage);
  from(feed.z.conn, kReImage);
  EXPECT_EQ(got(), "6/2 2/1") << "one stale and one refresh for the shared outage";

  // Z lost, then Z2 lost before Z's refresh: the stale is Z2's, and Z's
  // refresh ends it; Z2's, later, brings nothing.
  from(feed.z.conn, kStatus, stale);
  from(feed.z2.conn, kStatus, stale);
  from(feed.z.conn, kReImage);
  from(feed.z2.conn, kStatus, stale);  // told again by a later loss: Z serves
  from(feed.z2.conn, kReImage);
  EXPECT_EQ(got(), "6/2 2/1");
  EXPECT_NE(item(h), nullptr);
  mgr_.reset();  // its items name the service of this test
}

// One outage, two concentrators: the first image from either after the
// item was told stale ends it (ok, and one image), whichever answers first:
// the other concentrator's first answer (asked while both were up, slower
// than the loss) or the lost one's refresh once back; what comes after it
// brings the client nothing. The loss of a concentrator says nothing while
// another that serves the item (it has answered, and has not been lost
// since) is up, whether the lost one still owed the item its answer or had
// answered too.
// Script: "1"/"2" the concentrator (Z, Z2), then i its image, r its
// refresh after its own outage, s "Connection to the concentrator lost",
// d its connection Down (the service Down once both are), u it is back
// (the service Up).
TEST_F(ItemRequestTest, TheFirstImageAfterAStaleEndsTheOutageFromEitherConcentrator) {
  struct Case {
    int line;
    bool secondUpAtStart;  // Z2 up when the item is asked for
    std::vector<std::string> script;
    const char* want;  // what the client gets: type/state of each event
  };
  const Case cases[] = {
      // Z lost before Z2's answer; Z not back, or back after it.
      {__LINE__, true, {"1i", "1s", "1d", "2i"}, "1/1 6/2 2/1"},
      {__LINE__, true, {"1i", "1s", "1d", "2i", "1u", "1r"}, "1/1 6/2 2/1"},
      // Z back before Z2's answer.
      {__LINE__, true, {"1i", "1s", "1d", "1u", "1r", "2i"}, "1/1 6/2 2/1"},
      // Both have answered: Z's loss tells nothing, whether it comes back
      // or not; then Z2's loss is told, and the first refresh ends it.
      {__LINE__, true, {"1i", "2i", "1s", "1d"}, "1/1"},
      {__LINE__, true, {"1i", "2i", "1s", "1d", "1u", "1r"}, "1/1"},
      {__LINE__, true, {"1i", "2i", "1s", "1d", "2s", "2d", "1u", "1r", "2u", "2r"}, "1/1 6/2 2/1"},
      {__LINE__, true, {"1i", "2i", "1s", "1d", "2s", "2d", "2u", "2r", "1u", "1r"}, "1/1 6/2 2/1"},
      // Both lost at once, each stale before either Down: one stale.
      {__LINE__, true, {"1i", "2i", "1s", "2s", "1d", "2d", "2u", "2r", "1u", "1r"}, "1/1 6/2 2/1"},
      // Z back and refreshed before Z2's loss: nothing; Z back, its
      // refresh still to come, at Z2's loss: the stale, then Z's refresh.
      {__LINE__, true, {"1i", "2i", "1s", "1d", "1u", "1r", "2s", "2d"}, "1/1"},
      {__LINE__, true, {"1i", "2i", "1s", "1d", "1u", "2s", "2d", "1r", "2u", "2r"}, "1/1 6/2 2/1"},
      // Z2 answers and is lost at once after it (dropped or stopped just as
      // it replied): nothing, also once back.
      {__LINE__, true, {"1i", "2i", "2s", "2d", "2u", "2r"}, "1/1"},
      // Z lost twice: again before its refresh (one outage), or after it.
      {__LINE__, true, {"1i", "1s", "1d", "1u", "1d", "2i", "1u", "1r"}, "1/1 6/2 2/1"},
      {__LINE__,
       true,
       {"1i", "1s", "1d", "1u", "1r", "1s", "1d", "2i", "1u", "1r"},
       "1/1 6/2 2/1 6/2 2/1"},
      // Z2 lost while it owes its answer and Z serves: nothing; its answer
      // once back is not the client's either.
      {__LINE__, true, {"1i", "2s", "2d", "2u", "2i"}, "1/1"},
      // Z2 lost while it owes, then Z lost too, then Z2 back first.
      {__LINE__, true, {"1i", "2s", "2d", "1s", "1d", "2u", "2i", "1u", "1r"}, "1/1 6/2 2/1"},
      // Z2 down when the item was asked: Z lost, Z2 back, asked and answers.
      {__LINE__, false, {"1i", "1s", "1d", "2u", "2i", "1u", "1r"}, "1/1 6/2 2/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TwoConcentrators feed(ctx_);
    feed.z2.setUp(c.secondUpAtStart);
    SmartPtr<common::HandleInt> h = subscribe("Z", "VOD");
    ASSERT_NE(item(h), nullptr);
    bool up[3] = {false, true, c.secondUpAtStart};
    for (const std::string& step : c.script) {
      SCOPED_TRACE(step);
      const int n = step[0] - '0';
      StandInConnection& conn = n == 1 ? feed.z.conn : feed.z2.conn;
      ConnectionInfoExtended& record = n == 1 ? feed.z.record : feed.z2.record;
      auto setUp = [&](bool on) {
        up[n] = on;
        if (n == 1)
          feed.z.setConnectionUp(on);
        else
          feed.z2.setUp(on);
      };
      auto post = [&](int32_t type, int32_t state, const char* text) {
        SmartPtr<MarketDataItemEventImplMsg> e = event(h, feed.z, type, state, 1, text);
        e->setConnectionPtr(&conn);
        mgr_->processMarketDataItemEventImplMsg(e.get());
      };
      switch (step[1]) {
        case 'i':
          post(kImage, ItemRequest::StateOk, "");
          break;
        case 'r':
          post(kReImage, ItemRequest::StateOk, "");
          break;
        case 's':
          post(kStatus, ItemRequest::StateStale, "Connection to the concentrator lost");
          break;
        case 'd':
          setUp(false);
          mgr_->processConnectionDown(record);
          if (!up[1] && !up[2]) serviceStatus(feed.z, false);
          break;
        case 'u':
          setUp(true);
          serviceStatus(feed.z, true);
          break;
      }
      ASSERT_NE(item(h), nullptr);
    }
    std::string got;
    for (const Seen& s : events())
      got += (got.empty() ? "" : " ") + std::to_string(s.msgType) + "/" + std::to_string(s.state);
    EXPECT_EQ(got, c.want);
    mgr_.reset();  // its items name the service of this case
    makeManager(false, -1, 0, 0);
  }
}

// A connection that goes down takes from an item only what it was asked of
// it: a request still asked of another connection waits for that one's
// answer (nothing is asked again), and a connection never asked changes
// nothing. Once every connection asked is gone the item looks for a
// service again, as with one connection.
TEST_F(ItemRequestTest, ConnectionLossLeavesARequestStillAskedOfAnotherConnection) {
  // A feed that two concentrators carry: its service takes items while one
  // of them is down.
  TwoConcentrators feed(ctx_);
  Service& z = feed.z;
  SecondConnection& z2 = feed.z2;
  SmartPtr<common::HandleInt> h = subscribe("Z", "IBM");
  ItemRequest* it = item(h);
  ASSERT_NE(it->recoveringRequest("Z"), nullptr);

  z.setConnectionUp(false);
  mgr_->processConnectionDown(z.record);
  ASSERT_NE(it->recoveringRequest("Z"), nullptr);
  EXPECT_EQ(z.conn.types(), "132");
  EXPECT_EQ(z2.conn.types(), "132") << "not asked again";
  mgr_->processConnectionDown(z.record);  // its retries report Down again
  EXPECT_EQ(z2.conn.types(), "132");
  EXPECT_TRUE(events().empty());

  // Z2's answer is the item's.
  post(h, z, kImage);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_NE(it->watchedRequest(), nullptr);

  // Asked of Z2 alone while Z is down: Z's retries leave it alone, Z2's
  // loss makes the item look again (and wait: no connection is up).
  SmartPtr<common::HandleInt> h2 = subscribe("Z", "MSFT");
  ItemRequest* it2 = item(h2);
  ASSERT_NE(it2->recoveringRequest("Z"), nullptr);
  EXPECT_EQ(z.conn.types(), "132");
  EXPECT_EQ(z2.conn.types(), "132 132");
  mgr_->processConnectionDown(z.record);
  EXPECT_NE(it2->recoveringRequest("Z"), nullptr);
  // Z2 goes too while it owes the answer: it keeps its claim, and the item
  // waits for it rather than looking again; the service going Down makes
  // the item look again (and wait: no connection is up).
  z2.setUp(false);
  mgr_->processConnectionDown(z2.record);
  EXPECT_NE(it2->recoveringRequest("Z"), nullptr);
  EXPECT_TRUE(it2->recoveringRequest("Z")->waitsOn(&z2.conn));
  serviceStatus(z, false);
  EXPECT_EQ(it2->recoveringRequest("Z"), nullptr);
  EXPECT_NE(it2->waitingRequest(), nullptr);
  mgr_.reset();  // its items name the service of this test
}

// A service whose every connection is of a type the subscriber refuses is
// passed over; when the configuration refuses every service of the item's
// group the item is closed at once (state 3) with the reason, not left to
// wait for its time-outs.
TEST_F(ItemRequestTest, ServiceOnlyOnARefusedConnectionTypeIsPassedOverOrClosesTheItem) {
  ctx_.refuseSdov = true;
  Service x("X", Connection::SDOV), y("Y");
  x.info.setQualityOfService(qos(0, 0));
  y.info.setQualityOfService(qos(0, 5));
  ServiceGroupInfo mix, sdovOnly;
  mix.name = "MIX";
  mix.members.push_back(&x.info);
  mix.members.push_back(&y.info);
  sdovOnly.name = "X";
  sdovOnly.singleService = true;
  sdovOnly.members.push_back(&x.info);
  ctx_.groups["MIX"] = &mix;
  ctx_.groups["X"] = &sdovOnly;

  SmartPtr<common::HandleInt> h = subscribe("MIX", "IBM");
  ASSERT_NE(item(h), nullptr);
  EXPECT_TRUE(x.conn.got.empty());
  EXPECT_EQ(y.conn.types(), "132");
  EXPECT_TRUE(events().empty());

  for (bool connectionUp : {true, false}) {
    SCOPED_TRACE(connectionUp);
    x.setConnectionUp(connectionUp);
    SmartPtr<common::HandleInt> refused = subscribe("X", "IBM");
    EXPECT_EQ(item(refused), nullptr);
    EXPECT_TRUE(x.conn.got.empty());
    std::vector<Seen> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state, ItemRequest::StateClosed);
    EXPECT_EQ(got[0].text, "no SDOV while content checks are on");
    EXPECT_TRUE(got[0].last);
  }

  // An item asked for before the service was known waits; the service's
  // first report (Down: the concentrator is not there) closes it at once.
  ctx_.groups.erase("X");
  SmartPtr<common::HandleInt> early = subscribe("X", "VOD");
  ASSERT_NE(item(early), nullptr);
  EXPECT_NE(item(early)->waitingRequest(), nullptr);
  ctx_.groups["X"] = &sdovOnly;
  x.setUp(false);
  mgr_->processServiceStatusChange(x.info);
  EXPECT_EQ(item(early), nullptr);
  std::vector<Seen> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, ItemRequest::StateClosed);
  EXPECT_EQ(got[0].text, "no SDOV while content checks are on");
  EXPECT_NE(item(h), nullptr) << "the item served elsewhere stays";

  // Accepted again, the same service takes the item.
  ctx_.refuseSdov = false;
  x.setUp(true);
  x.setConnectionUp(true);
  SmartPtr<common::HandleInt> taken = subscribe("X", "IBM");
  EXPECT_NE(item(taken), nullptr);
  EXPECT_EQ(x.conn.types(), "132");
  mgr_.reset();  // its items name the services of this test
}

// A streaming service that two connections carry (two servers of one feed).
class TwoServerStreamTest : public ItemRequestTest {
 protected:
  TwoServerStreamTest() {
    group_p_.name = "P";
    group_p_.singleService = true;
    group_p_.members.push_back(&p_.info);
    ctx_.groups["P"] = &group_p_;
  }
  ~TwoServerStreamTest() override { mgr_.reset(); }  // its items name P

  void from(const SmartPtr<common::HandleInt>& h, StandInConnection& conn, int32_t type,
            int32_t state = 1) {
    SmartPtr<MarketDataItemEventImplMsg> e = event(h, p_, type, state);
    e->setConnectionPtr(&conn);
    mgr_->processMarketDataItemEventImplMsg(e.get());
  }
  void confirmFrom(const SmartPtr<common::HandleInt>& h, StandInConnection& conn, uintptr_t token) {
    SmartPtr<MarketDataSubOpenConfReplyMsg> reply(new MarketDataSubOpenConfReplyMsg);
    reply->setHandleInt(h);
    reply->setServiceName(p_.info.getName());
    reply->setConnectionPtr(&conn);
    reply->setClosure(reinterpret_cast<void*>(token));
    mgr_->processOpenConfirmation(reply.get());
  }
  // The token of the last close request the connection got; 0 when its
  // last request is not a close.
  static uintptr_t lastClose(const StandInConnection& conn) {
    if (conn.got.empty() || conn.got.back()->getMsgType() != SubCloseReqMsgEnum) return 0;
    return reinterpret_cast<uintptr_t>(
        static_cast<const SubCloseReqMsg*>(conn.got.back().get())->getClosure());
  }
  void lose(ConnectionInfoExtended& record, bool reconnect) {
    ConnectionStatus st;
    st.setState(ConnectionStatusValues::Down);
    record.setConnectionStatus(st);
    record.setFirstFlag(reconnect);
    mgr_->processConnectionDown(record);
  }
  // What the client got: "type/state" per event.
  std::string got() {
    std::string out;
    for (const Seen& s : events())
      out += (out.empty() ? "" : " ") + std::to_string(s.msgType) + "/" + std::to_string(s.state);
    return out;
  }

  Service p_{"P"};
  SecondConnection p2_{p_, "P2"};
  ServiceGroupInfo group_p_;
};

// One stream per item: it goes to one server; what the other sends for the
// item never reaches the client. Losing the server of the stream moves it
// to the other at once (the client's next event is the other's image), a
// server that comes back is not asked again, and a second outage moves it
// back. A confirmation from a server the stream has left is closed with
// that server's own token.
TEST_F(TwoServerStreamTest, OneStreamPerItemThatMovesWhenItsServerIsLost) {
  SmartPtr<common::HandleInt> h = subscribe("P", "IBM");
  EXPECT_EQ(p_.conn.types(), "132");
  EXPECT_EQ(p2_.conn.types(), "") << "one server carries the stream";
  confirmFrom(h, p_.conn, 0xA1);
  EXPECT_EQ(p_.conn.types(), "132") << "its own confirmation is kept";
  from(h, p_.conn, kImage);
  from(h, p_.conn, kUpdate);
  from(h, p2_.conn, kImage);
  from(h, p2_.conn, kUpdate);
  EXPECT_EQ(got(), "1/1 3/1");

  lose(p_.record, true);
  EXPECT_EQ(lastClose(p_.conn), 0xA1u) << "the stream left is closed with its token";
  EXPECT_EQ(p2_.conn.types(), "132");
  from(h, p_.conn, kStatus, ItemRequest::StateStale);
  EXPECT_EQ(got(), "") << "the stream left says nothing more";
  confirmFrom(h, p2_.conn, 0xB1);
  EXPECT_EQ(p2_.conn.types(), "132");
  from(h, p2_.conn, kImage);
  from(h, p2_.conn, kUpdate);
  EXPECT_EQ(got(), "2/1 3/1") << "the other's image refreshes the item";

  // The lost server is back: still one stream.
  p_.setConnectionUp(true);
  serviceStatus(p_, true);
  EXPECT_EQ(p_.conn.types(), "132 114");
  from(h, p_.conn, kImage);
  from(h, p_.conn, kUpdate);
  from(h, p2_.conn, kUpdate);
  EXPECT_EQ(got(), "3/1");

  // A second outage, right after: back to the first server.
  lose(p2_.record, true);
  EXPECT_EQ(lastClose(p2_.conn), 0xB1u);
  EXPECT_EQ(p_.conn.types(), "132 114 132");
  confirmFrom(h, p2_.conn, 0xB2);  // a late confirmation from the server left
  EXPECT_EQ(lastClose(p2_.conn), 0xB2u);
  confirmFrom(h, p_.conn, 0xA2);
  from(h, p_.conn, kImage);
  from(h, p2_.conn, kUpdate);
  EXPECT_EQ(got(), "2/1");

  // The client's close goes to the server of the stream, with its token.
  SmartPtr<SubCloseReqMsg> close(new SubCloseReqMsg);
  close->setHandleInt(h);
  mgr_->closeItemRequest(close.get());
  EXPECT_EQ(lastClose(p_.conn), 0xA2u);
  EXPECT_EQ(lastClose(p2_.conn), 0xB2u) << "nothing more to the other";
}

// An item asked of the first server only (the second had not reported the
// service yet) whose stream moved, before any data, to the second as that
// one reported the service Up: a later report does not move it back, and
// when the second is lost the stream goes back to the first, which is
// asked again, and the item goes on.
TEST_F(TwoServerStreamTest, AStreamMovedBeforeItsFirstDataGoesBackWhenItsNewServerIsLost) {
  p_.info.connections.removeValue(&p2_.record);  // P2 has not reported P yet
  SmartPtr<common::HandleInt> h = subscribe("P", "IBM");
  EXPECT_EQ(p_.conn.types(), "132");
  confirmFrom(h, p_.conn, 0xA1);

  p_.info.connections.push_back(&p2_.record);  // P2 reports P
  serviceStatus(p_, true);
  EXPECT_EQ(p_.conn.types(), "132 114");
  EXPECT_EQ(lastClose(p_.conn), 0xA1u);
  EXPECT_EQ(p2_.conn.types(), "132");
  serviceStatus(p_, true);  // reported again before any data
  EXPECT_EQ(p_.conn.types(), "132 114") << "not moved back";
  EXPECT_EQ(p2_.conn.types(), "132");
  confirmFrom(h, p2_.conn, 0xB1);
  from(h, p2_.conn, kImage);
  from(h, p2_.conn, kReImage);
  EXPECT_EQ(got(), "1/1 2/1");

  lose(p2_.record, true);
  EXPECT_EQ(lastClose(p2_.conn), 0xB1u);
  EXPECT_EQ(p_.conn.types(), "132 114 132") << "the first server is asked again";
  confirmFrom(h, p_.conn, 0xA2);
  from(h, p_.conn, kImage);
  from(h, p_.conn, kUpdate);
  EXPECT_EQ(got(), "2/1 3/1");
  ASSERT_NE(item(h), nullptr);
}

// An item whose stream has no data (its server was lost for good and the
// other never answered) is asked of a server as soon as that server reports
// the service Up, whether the service record stayed Up (the other kept it)
// or went Down meanwhile.
TEST_F(TwoServerStreamTest, ItemWithoutALiveStreamIsAskedOfAServerReportingTheServiceUp) {
  for (bool serviceWentDown : {false, true}) {
    SCOPED_TRACE(serviceWentDown);
    p_.conn.got.clear();
    p2_.conn.got.clear();
    p_.setConnectionUp(true);
    p2_.setUp(true);
    SmartPtr<common::HandleInt> h = subscribe("P", serviceWentDown ? "VOD" : "IBM");
    confirmFrom(h, p_.conn, 0xA1);
    from(h, p_.conn, kImage);
    EXPECT_EQ(got(), "1/1");

    lose(p_.record, false);  // for good
    EXPECT_EQ(p2_.conn.types(), "132");
    confirmFrom(h, p2_.conn, 0xB1);  // and never answers
    if (serviceWentDown) {
      lose(p2_.record, true);
      serviceStatus(p_, false);
    }
    EXPECT_EQ(got(), "");
    const size_t asked = p_.conn.got.size();
    p_.setConnectionUp(true);
    serviceStatus(p_, true);
    ASSERT_EQ(p_.conn.got.size(), asked + 1) << "asked at once";
    EXPECT_EQ(p_.conn.got.back()->getMsgType(), MarketDataSubOpenReqMsgEnum);
    if (!serviceWentDown) EXPECT_EQ(lastClose(p2_.conn), 0xB1u) << "the silent stream is left";
    confirmFrom(h, p_.conn, 0xA2);
    from(h, p_.conn, kImage);
    from(h, p_.conn, kUpdate);
    EXPECT_EQ(got(), "2/1 3/1");
    SmartPtr<SubCloseReqMsg> close(new SubCloseReqMsg);
    close->setHandleInt(h);
    mgr_->closeItemRequest(close.get());
  }
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
