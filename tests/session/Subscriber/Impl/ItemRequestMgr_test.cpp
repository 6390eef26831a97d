// The bookkeeping of item service requests: the recovering count against
// the limit, the fan-out of a service going down while the items called
// delete and open requests of that service, the waiting recovery pass, and
// the close that answers a confirmation nobody wants.
#include "session/Subscriber/Impl/ItemRequestMgr.h"

#include "common/Exception/InvalidUsageException.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;

class RecordingConnection : public Connection {
 public:
  RecordingConnection()
      : Connection(common::ComponentName("c"), nullptr, Connection::PEXED, nullptr,
                   common::EventSourceFactory::Throughput) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {}
  void put(SmartPtr<common::Message>& msg) override { got.push_back(msg); }
  std::vector<SmartPtr<common::Message>> got;
};

class NullClient : public ConnectionClient {
 public:
  void incrementCount() override {}
  void decrementCount() override {}
  void putResponse(common::Message*) override {}
  bool isConnectionClientExiting() override { return false; }
};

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
    live_.erase(r);
  }
  void reset(long limit) { mgr_ = std::make_unique<ItemRequestMgr>(client_, false, limit); }

  NullClient client_;
  std::map<std::string, ServiceInfoExtended> services_;
  std::map<ItemServiceRequest*, std::unique_ptr<ItemServiceRequest>> live_;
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
  RecordingConnection conn;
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

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
