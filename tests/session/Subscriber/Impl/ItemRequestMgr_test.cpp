// The bookkeeping of item service requests: the recovering count against
// the limit, the fan-out of a service going down while the items called
// delete and open requests of that service, the waiting recovery pass, and
// the close that answers a confirmation nobody wants.
#include "session/Subscriber/Impl/ItemRequestMgr.h"

#include "common/Exception/InvalidUsageException.h"
#include "support/IdleLoop.h"
#include "support/StandInConnection.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::IdleLoop;
using test::NullConnectionClient;
using test::StandInConnection;

// A stand-in item: what it does on a service going down or a recovery
// attempt is scripted per test; every call is counted.
class StandInItem : public ItemServiceRequestOwner {
 public:
  const SmartPtr<common::HandleInt>& itemHandle() const override { return handle_; }
  const common::QMX_String& itemName() const override { return name_; }
  const common::QMX_String& itemSector() const override { return name_; }
  const common::QMX_String& requestedServiceName() const override { return name_; }
  const common::QualityOfServiceRequest& effectiveQoS() const override { return qos_; }
  ConnectionClient* connectionClient() const override { return nullptr; }
  bool isValidConnectionType(Connection::ConnectionType) const override { return true; }
  void processServiceDown(ItemServiceRequest& request, const ServiceInfo&, bool) override {
    ++serviceDownCalls;
    if (onServiceDown) onServiceDown(request);
  }
  bool recoverItem() override {
    ++recoverCalls;
    if (onRecover) onRecover();
    return true;
  }

  int serviceDownCalls = 0;
  int recoverCalls = 0;
  std::function<void(ItemServiceRequest&)> onServiceDown;
  std::function<void()> onRecover;

 private:
  SmartPtr<common::HandleInt> handle_;
  common::QMX_String name_{"X"};
  common::QualityOfServiceRequest qos_;
};

class ItemRequestMgrTest : public ::testing::Test {
 protected:
  ItemRequestMgrTest() {
    for (const char* n : {"A", "B"}) {
      services_[n].setName(n);
    }
  }
  ~ItemRequestMgrTest() override {
    for (auto& r : live_) {
      mgr_->removeWaitingItemServiceRequest(r.first);
      mgr_->removeOpenItemServiceRequest(r.first);
    }
  }
  // A new request of `item`, recovering on `service` (waiting when null).
  ItemServiceRequest* open(StandInItem& item, const char* service) {
    auto r = std::make_unique<ItemServiceRequest>(item);
    // Never at the address of one the test deleted: the manager's walks know
    // requests by address, and the subscriber retires its requests instead
    // of deleting them, so no address comes back while a walk runs. An
    // allocator that hands the address out again at once would otherwise
    // decide what the walk calls.
    while (dropped_.count(r.get()) != 0) {
      spacers_.push_back(std::move(r));
      r = std::make_unique<ItemServiceRequest>(item);
    }
    ItemServiceRequest* p = r.get();
    live_[p] = std::move(r);
    if (service == nullptr) {
      p->setState(ItemServiceRequest::Waiting);
      mgr_->addWaitingItemServiceRequest(p);
    } else {
      p->setServiceInfoExtended(&services_[service]);
      p->setState(ItemServiceRequest::Recovering);
      mgr_->addRecoveringItemServiceRequest(p);
    }
    return p;
  }
  // Takes a recovering request out of the books and deletes it.
  void drop(ItemServiceRequest* r) {
    mgr_->removeRecoveringItemServiceRequest(r);
    dropped_.insert(r);
    live_.erase(r);
  }
  void reset(long limit) { mgr_ = std::make_unique<ItemRequestMgr>(client_, false, limit); }

  NullConnectionClient client_;
  std::map<std::string, ServiceInfoExtended> services_;
  std::map<ItemServiceRequest*, std::unique_ptr<ItemServiceRequest>> live_;
  std::set<const ItemServiceRequest*> dropped_;
  std::vector<std::unique_ptr<ItemServiceRequest>> spacers_;
  std::unique_ptr<ItemRequestMgr> mgr_ = std::make_unique<ItemRequestMgr>(client_, false, -1);
};

TEST_F(ItemRequestMgrTest, RecoveringCountFollowsAddAndRemoveOnce) {
  StandInItem item;
  ItemServiceRequest* a = open(item, "A");
  ItemServiceRequest* b = open(item, "B");
  EXPECT_EQ(mgr_->recoveringCount(), 2);
  EXPECT_TRUE(mgr_->isOpen(a));
  mgr_->removeRecoveringItemServiceRequest(a);
  mgr_->removeRecoveringItemServiceRequest(a);  // already out: the count must not drift
  EXPECT_EQ(mgr_->recoveringCount(), 1);
  EXPECT_FALSE(mgr_->isOpen(a));
  // Recovering turns watched: out of the count, still open on its service.
  mgr_->removeRecoveringItemServiceRequest(b);
  mgr_->addWatchedItemServiceRequest(b);
  EXPECT_EQ(mgr_->recoveringCount(), 0);
  EXPECT_TRUE(mgr_->isOpen(b));

  ItemServiceRequest* w = open(item, nullptr);
  EXPECT_TRUE(mgr_->hasItemRequest(w));
  EXPECT_FALSE(mgr_->hasItemRequest(b));
  mgr_->removeWaitingItemServiceRequest(w);
  EXPECT_FALSE(mgr_->hasItemRequest(w));

  ItemServiceRequest serviceless(item);
  EXPECT_THROW(mgr_->addOpenItemServiceRequest(&serviceless), common::InvalidUsageException);
}

// An item called for a service going down gives up both of its requests on
// that service (deleting the one not yet called) and opens one elsewhere and
// one again on the same service; the walk must neither touch the deleted
// request nor call the requests opened during it.
TEST_F(ItemRequestMgrTest, ServiceDownWalkSurvivesItemsDeletingAndOpeningRequests) {
  StandInItem pair, single, other;
  ItemServiceRequest* p1 = open(pair, "A");
  ItemServiceRequest* p2 = open(pair, "A");
  ItemServiceRequest* s = open(single, "A");
  open(other, "B");
  StandInItem reopened;
  pair.onServiceDown = [&](ItemServiceRequest&) {
    drop(p1);
    drop(p2);
    open(pair, "B");
    open(reopened, "A");
  };
  single.onServiceDown = [&](ItemServiceRequest& r) {
    EXPECT_EQ(&r, s);
    r.setState(ItemServiceRequest::WatchedStale);
  };

  ServiceInfo down;
  down.setName("A");
  mgr_->processServiceDown(down, true);

  EXPECT_EQ(pair.serviceDownCalls, 1);
  EXPECT_EQ(single.serviceDownCalls, 1);
  EXPECT_EQ(reopened.serviceDownCalls, 0);
  EXPECT_EQ(other.serviceDownCalls, 0);
  EXPECT_EQ(s->getState(), ItemServiceRequest::WatchedStale);
  EXPECT_EQ(mgr_->recoveringCount(), 4);  // s, other's, pair's new one on B, reopened on A

  ServiceInfo unknown;
  unknown.setName("NONE");
  mgr_->processServiceDown(unknown, false);  // no table: nothing happens
}

TEST_F(ItemRequestMgrTest, WaitingRecoveryStopsAtTheLimit) {
  struct Case {
    const char* what;
    long limit;
    int alreadyRecovering;
    int expectedCalls;
  };
  const Case cases[] = {
      {"no limit serves every waiting request", -1, 0, 3},
      {"limit 2 with one recovering stops after the first start", 2, 1, 1},
      {"limit already reached calls nobody", 1, 1, 0},
  };
  for (const Case& c : cases) {
    live_.clear();
    reset(c.limit);
    StandInItem busy;
    for (int i = 0; i < c.alreadyRecovering; ++i) open(busy, "B");
    StandInItem items[3];
    int calls = 0;
    for (StandInItem& item : items) {
      ItemServiceRequest* w = open(item, nullptr);
      // Recovery finds service A: the request leaves the waiting list and
      // starts recovering there.
      item.onRecover = [&, w] {
        ++calls;
        mgr_->removeWaitingItemServiceRequest(w);
        w->setServiceInfoExtended(&services_["A"]);
        mgr_->addRecoveringItemServiceRequest(w);
      };
    }
    mgr_->processWaitingRecovery();
    EXPECT_EQ(calls, c.expectedCalls) << c.what;
    EXPECT_EQ(mgr_->waitingCount(), static_cast<size_t>(3 - c.expectedCalls)) << c.what;
    for (auto& r : live_) {
      mgr_->removeWaitingItemServiceRequest(r.first);
      mgr_->removeOpenItemServiceRequest(r.first);
    }
  }
}

TEST_F(ItemRequestMgrTest, UnwantedConfirmationIsClosedAtTheConnectionThatSentIt) {
  StandInConnection conn;
  MarketDataSubOpenConfReplyMsg reply;
  reply.setConnectionPtr(&conn);
  void* replyToken = reinterpret_cast<void*>(0x10);
  reply.setClosure(replyToken);

  mgr_->unsubscribeFromConfReply(reply, nullptr);
  void* other = reinterpret_cast<void*>(0x20);
  mgr_->unsubscribeFromConfReply(reply, other);

  ASSERT_EQ(conn.got.size(), 2u);
  const void* expected[] = {replyToken, other};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(conn.got[i]->getMsgType(), SubCloseReqMsgEnum);
    auto* close = static_cast<SubCloseReqMsg*>(conn.got[i].get());
    EXPECT_EQ(close->getClosure(), expected[i]);
    EXPECT_EQ(close->getConnectionPtr(), &conn);
    EXPECT_EQ(close->getConnectionClientPtr(), nullptr);
  }

  MarketDataSubOpenConfReplyMsg nowhere;  // no connection named: nothing to send
  mgr_->unsubscribeFromConfReply(nowhere, nullptr);
  EXPECT_EQ(conn.got.size(), 2u);
}


// A stand-in item registered under a real handle; the calls it gets are
// logged as letters and what it does on a call is scripted.
class StandInManaged : public ManagedItemRequest {
 public:
  StandInManaged(ItemRequestMgr& mgr, SmartPtr<common::HandleInt> handle, std::string* log,
                 char tag)
      : mgr_(mgr), handle_(std::move(handle)), log_(log), tag_(tag) {
    mgr_.addItemRequest(this);
  }
  ~StandInManaged() override { mgr_.removeItemRequest(this); }
  const common::HandleInt* handleKey() const override { return handle_.get(); }
  void close(bool sendClose, const MarketDataItemStatus*, SubCloseReqMsg* request,
             bool) override {
    note(sendClose ? 'C' : 'c');
    closeRequest = request;
    if (onCall) onCall();
  }
  void processPauseReq(MarketDataItemPauseReqMsg*) override { note('p'); }
  void processResumeReq(MarketDataItemResumeReqMsg*) override { note('r'); }
  void processProfileChange() override { note('v'); }
  void processServiceUp(const ServiceInfo&) override {
    note('u');
    if (onCall) onCall();
  }
  bool recoverItem() override {
    note('R');
    if (onCall) onCall();
    return true;
  }
  void processConfirmation(MarketDataSubOpenConfReplyMsg*) override { note('f'); }

  std::function<void()> onCall;
  SubCloseReqMsg* closeRequest = nullptr;

 private:
  void note(char what) { *log_ += std::string(1, tag_) + what + " "; }
  ItemRequestMgr& mgr_;
  SmartPtr<common::HandleInt> handle_;
  std::string* log_;
  char tag_;
};

class ItemTableTest : public ::testing::Test {
 protected:
  SmartPtr<common::HandleInt> newHandle() {
    SmartPtr<common::HandleSetInt> h = table_->acquireHandle();
    return SmartPtr<common::HandleInt>(h);
  }
  StandInManaged* item(char tag) {
    items_.push_back(std::make_unique<StandInManaged>(mgr_, newHandle(), &log_, tag));
    return items_.back().get();
  }
  void destroy(StandInManaged* which) {
    for (auto& p : items_)
      if (p.get() == which) p.reset();
  }
  // The letters each item got, whatever the walk order.
  int count(const std::string& entry) const {
    int n = 0;
    for (size_t at = log_.find(entry); at != std::string::npos; at = log_.find(entry, at + 1)) ++n;
    return n;
  }

  SmartPtr<common::HandleTable> table_ = common::HandleTable::acquire();
  NullConnectionClient client_;
  ItemRequestMgr mgr_{client_, false, -1};
  std::string log_;
  std::vector<std::unique_ptr<StandInManaged>> items_;
};

TEST_F(ItemTableTest, RequestsReachTheItemOfTheirHandleAndOthersAreDropped) {
  StandInManaged* a = item('a');
  item('b');
  SmartPtr<SubCloseReqMsg> close(new SubCloseReqMsg);
  SmartPtr<common::HandleInt> unknown = newHandle();
  close->setHandleInt(unknown);
  mgr_.closeItemRequest(close.get());
  EXPECT_EQ(log_, "");

  SmartPtr<common::HandleInt> known(const_cast<common::HandleInt*>(a->handleKey()));
  close->setHandleInt(known);
  mgr_.closeItemRequest(close.get());
  SmartPtr<MarketDataItemPauseReqMsg> pause(new MarketDataItemPauseReqMsg);
  pause->setHandleInt(known);
  mgr_.processPauseReq(pause.get());
  SmartPtr<MarketDataItemResumeReqMsg> resume(new MarketDataItemResumeReqMsg);
  resume->setHandleInt(known);
  mgr_.processResumeReq(resume.get());
  EXPECT_EQ(log_, "aC ap ar ");
  EXPECT_EQ(a->closeRequest, close.get());
}

TEST_F(ItemTableTest, ConfirmationWithoutAnItemIsClosedAtItsConnection) {
  StandInManaged* a = item('a');
  StandInConnection conn;
  SmartPtr<MarketDataSubOpenConfReplyMsg> reply(new MarketDataSubOpenConfReplyMsg);
  reply->setConnectionPtr(&conn);
  reply->setClosure(reinterpret_cast<void*>(0x44));
  reply->setHandleInt(SmartPtr<common::HandleInt>(const_cast<common::HandleInt*>(a->handleKey())));
  mgr_.processOpenConfirmation(reply.get());
  EXPECT_EQ(log_, "af ");
  EXPECT_TRUE(conn.got.empty());

  SmartPtr<common::HandleInt> gone = newHandle();
  reply->setHandleInt(gone);
  mgr_.processOpenConfirmation(reply.get());
  ASSERT_EQ(conn.got.size(), 1u);
  auto* close = static_cast<SubCloseReqMsg*>(conn.got[0].get());
  EXPECT_EQ(close->getClosure(), reinterpret_cast<void*>(0x44));
  EXPECT_EQ(close->getHandleInt().get(), gone.get());
}

// Closing every item while each close also destroys another item (as an
// item sharing a stream may): every item still alive is called once, no
// destroyed one is touched.
TEST_F(ItemTableTest, WalksSurviveItemsClosingThemselvesAndOthers) {
  StandInManaged* a = item('a');
  StandInManaged* b = item('b');
  StandInManaged* c = item('c');
  a->onCall = [&] {
    destroy(b);
    destroy(a);
  };
  b->onCall = [&] {
    destroy(a);
    destroy(b);
  };
  c->onCall = [&] { destroy(c); };
  mgr_.closeAllItemRequests(nullptr);
  EXPECT_EQ(count("ac ") + count("bc "), 1) << log_;
  EXPECT_EQ(count("cc "), 1) << log_;
  EXPECT_EQ(mgr_.itemRequestCount(), 0u);
}

TEST_F(ItemTableTest, ServiceStatusFansOutByState) {
  item('a');
  item('b');
  ServiceInfo svc;
  svc.setName("A");
  MarketDataSvcStatus st;
  st.setState(MarketDataSvcStatusValues::NoChange);
  svc.setStatus(st);
  mgr_.processServiceStatusChange(svc);
  EXPECT_EQ(log_, "");
  EXPECT_FALSE(mgr_.recoverAllPending());

  st.setState(MarketDataSvcStatusValues::Up);
  svc.setStatus(st);
  mgr_.processServiceStatusChange(svc);
  EXPECT_EQ(count("au "), 1);
  EXPECT_EQ(count("bu "), 1);
  EXPECT_TRUE(mgr_.recoverAllPending());

  log_.clear();
  mgr_.processProfileChange();
  EXPECT_EQ(count("v "), 2);
  mgr_.processPauseAllReq();
  mgr_.processResumeAllReq();
  EXPECT_EQ(count("p "), 2);
  EXPECT_EQ(count("r "), 2);
}

// After a service came up the all-items pass recovers items until the
// limit stops it, and takes the rest up on its next run; the waiting pass
// never walks the items.
TEST_F(ItemTableTest, AllItemsRecoveryStopsAtTheLimitAndResumesLater) {
  ItemRequestMgr limited(client_, false, 2);
  std::vector<std::unique_ptr<StandInManaged>> items;
  StandInItem owner;
  std::vector<std::unique_ptr<ItemServiceRequest>> started;
  ServiceInfoExtended svc;
  svc.setName("A");
  for (char tag : {'a', 'b', 'c'})
    items.push_back(std::make_unique<StandInManaged>(limited, newHandle(), &log_, tag));
  limited.processRecovery(ItemRequestMgr::AllItemRequestsPass);
  EXPECT_EQ(count("R "), 0) << "nothing asked for a walk of all items";

  ServiceInfo up;
  up.setName("A");
  MarketDataSvcStatus st;
  st.setState(MarketDataSvcStatusValues::Up);
  up.setStatus(st);
  limited.processServiceStatusChange(up);
  // From now on each recovery starts one recovering request.
  for (auto& i : items)
    i->onCall = [&] {
      started.push_back(std::make_unique<ItemServiceRequest>(owner));
      started.back()->setServiceInfoExtended(&svc);
      limited.addRecoveringItemServiceRequest(started.back().get());
    };
  log_.clear();
  limited.processRecovery(ItemRequestMgr::WaitingItemRequestsPass);
  EXPECT_EQ(count("R "), 0) << "the waiting pass serves only waiting requests";

  limited.processRecovery(ItemRequestMgr::AllItemRequestsPass);
  EXPECT_EQ(count("R "), 2);
  EXPECT_TRUE(limited.recoverAllPending()) << "one item was left for the next pass";

  // The two started requests got their images; the items recover nothing
  // more, so the next pass walks every item from the start of the table.
  limited.removeRecoveringItemServiceRequest(started[0].get());
  limited.removeRecoveringItemServiceRequest(started[1].get());
  for (auto& i : items) i->onCall = nullptr;
  log_.clear();
  limited.processRecovery(ItemRequestMgr::AllItemRequestsPass);
  EXPECT_EQ(count("R "), 3);
  EXPECT_FALSE(limited.recoverAllPending());
  for (auto& r : started) limited.removeRecoveringItemServiceRequest(r.get());
}

TEST_F(ItemTableTest, ConnectionDownTakesDownEachServiceWithItsReconnectFlag) {
  StandInItem owner;
  ServiceInfoExtended a, b;
  a.setName("A");
  b.setName("B");
  ItemServiceRequest ra(owner), rb(owner);
  ra.setServiceInfoExtended(&a);
  rb.setServiceInfoExtended(&b);
  mgr_.addWatchedItemServiceRequest(&ra);
  mgr_.addWatchedItemServiceRequest(&rb);
  std::vector<bool> flags;
  struct FlagItem : StandInItem {
    std::vector<bool>* flags;
    void processServiceDown(ItemServiceRequest&, const ServiceInfo&, bool reconnect) override {
      flags->push_back(reconnect);
    }
  } flagged;
  flagged.flags = &flags;
  ItemServiceRequest fa(flagged);
  fa.setServiceInfoExtended(&a);
  mgr_.addWatchedItemServiceRequest(&fa);

  ConnectionInfoExtended conn;
  conn.services.push_back(&a);
  conn.setFirstFlag(false);
  mgr_.processConnectionDown(conn);
  conn.setFirstFlag(true);
  mgr_.processConnectionDown(conn);
  EXPECT_EQ(flags, (std::vector<bool>{false, true}));
  EXPECT_EQ(owner.serviceDownCalls, 2) << "only the requests on A";

  ConnectionInfoExtended empty;
  mgr_.processConnectionDown(empty);
  EXPECT_EQ(owner.serviceDownCalls, 2);
  for (ItemServiceRequest* r : {&ra, &rb, &fa}) mgr_.removeWatchedItemServiceRequest(r);
}

int32_t intervalMs(const KVTTimerCmd& t) {
  return t.getIntervalSeconds() * 1000 + t.getIntervalMilliSeconds();
}

struct TimedItem : StandInItem {
  KVTEventNotifier* loop = nullptr;
  std::vector<ItemServiceRequest*> timedOut;
  KVTEventNotifier* timerNotifier() const override { return loop; }
  void processTimeout(ItemServiceRequest& r) override { timedOut.push_back(&r); }
};

TEST(ItemRequestMgrTimers, PeriodicPassesFollowTheWaitTimeout) {
  struct Case {
    long waitTimeout;
    int32_t waitingPass, allItemsPass;
  };
  const Case cases[] = {{45000, 15000, 45000}, {3001, 1000, 3001}, {0, 5000, 15000},
                        {-1, 5000, 15000}};
  NullConnectionClient client;
  IdleLoop loop;
  for (const Case& c : cases) {
    ItemRequestMgr mgr(client, false, -1, &loop, c.waitTimeout, 1000);
    ASSERT_NE(mgr.waitingPassTimer(), nullptr);
    EXPECT_EQ(intervalMs(*mgr.waitingPassTimer()), c.waitingPass) << c.waitTimeout;
    EXPECT_EQ(intervalMs(*mgr.allItemsPassTimer()), c.allItemsPass) << c.waitTimeout;
    EXPECT_TRUE(mgr.waitingPassTimer()->isActive());
    EXPECT_TRUE(mgr.allItemsPassTimer()->isActive());
  }
  NullConnectionClient none;
  ItemRequestMgr untimed(none, false, -1);
  EXPECT_EQ(untimed.waitingPassTimer(), nullptr);
}

TEST(ItemRequestMgrTimers, WaitingPassRunsTheRecoveryAndRearms) {
  NullConnectionClient client;
  IdleLoop loop;
  ItemRequestMgr mgr(client, false, -1, &loop, 45000, 1000);
  TimedItem item;
  ItemServiceRequest w(item);
  mgr.addWaitingItemServiceRequest(&w);
  mgr.waitingPassTimer()->deactivate();  // as the loop does before it fires one
  mgr.waitingPassTimer()->processTimerEvent();
  EXPECT_EQ(item.recoverCalls, 1);
  EXPECT_TRUE(mgr.waitingPassTimer()->isActive());
  mgr.removeWaitingItemServiceRequest(&w);
}

TEST(ItemRequestMgrTimers, RequestTimeOutsAreArmedAndCancelledWithTheirState) {
  NullConnectionClient client;
  IdleLoop loop;
  TimedItem item;
  item.loop = &loop;
  ServiceInfoExtended svc;
  svc.setName("A");

  ItemRequestMgr mgr(client, false, -1, &loop, 45000, 2000);
  ItemServiceRequest r(item);
  mgr.addWaitingItemServiceRequest(&r);
  EXPECT_TRUE(r.timer().isActive());
  EXPECT_EQ(intervalMs(r.timer()), 45000);
  mgr.removeWaitingItemServiceRequest(&r);
  EXPECT_FALSE(r.timer().isActive());

  r.setServiceInfoExtended(&svc);
  mgr.addRecoveringItemServiceRequest(&r);
  EXPECT_TRUE(r.timer().isActive());
  EXPECT_EQ(intervalMs(r.timer()), 2000);
  // Added as waiting while its time-out runs: the running one is kept.
  mgr.addWaitingItemServiceRequest(&r);
  EXPECT_EQ(intervalMs(r.timer()), 2000);
  mgr.removeWaitingItemServiceRequest(&r);
  mgr.removeRecoveringItemServiceRequest(&r);
  EXPECT_FALSE(r.timer().isActive());

  // The time-out reaches the item with its request.
  r.timer().processTimerEvent();
  EXPECT_EQ(item.timedOut, std::vector<ItemServiceRequest*>{&r});

  // No recovery time-out: a recovering request stays until something moves it.
  ItemRequestMgr untimed(client, false, -1, &loop, 45000, -1);
  untimed.addRecoveringItemServiceRequest(&r);
  EXPECT_FALSE(r.timer().isActive());
  untimed.removeRecoveringItemServiceRequest(&r);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
