// The front's dispatch while a producer holds the event queue's store lock
// on another thread: q's callback returns at once instead of waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "connections/Events.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "events/Event/EventQueue.h"
#include "events/Event/Impl/EventQueueImpl.h"
#include "events/EventTestSupport.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "front/PexedClient.h"
#include "qhost/QHost.h"
#include "support/Watchdog.h"

namespace qmx {
namespace front {
namespace {

using namespace std::chrono_literals;
using support::SmartPtr;

class GatherClient : public common::Client {
 public:
  explicit GatherClient(KdbDelivery& d) : delivery_(d) {}
  void processEvent(const common::Event&) override {
    const unsigned char record[] = {'r', 0x1C};
    delivery_.gather(record, 2, "I");
  }

 private:
  KdbDelivery& delivery_;
};

size_t recordsInF() {
  size_t n = 0;
  for (const qhost::Call& c : qhost::calls())
    if (c.name == "f") n += c.args[0].items.size();
  return n;
}

// Events wait in the producer list while another thread holds the store's
// lock: getEvents() delivers nothing, returns at once and asks to be called
// again; the next call, with the lock free, delivers them all.
TEST(ConsumeWithTheStoreLockHeld, ReturnsAtOnceAndTheNextCallDeliversTheEvents) {
  test::Watchdog dog(10s, "getEvents with the store's lock held");
  qhost::reset();
  SmartPtr<common::HandleTable> table(common::HandleTable::acquire());
  test::TestHandler handler;
  KdbDelivery delivery;
  ErrorText error;
  GatherClient gather(delivery);
  test::QueueHolder q("HeldStoreQueue");
  // No time bound: a call on a loaded machine must not end before the lock.
  DispatchBudget untimed;
  untimed.maxNanos = INT64_MAX;
  {
    PexedClient client(*q.queue, nullptr, delivery, error);
    SmartPtr<common::HandleSetInt> stream = test::openStream(*table, gather, handler, q.queue);
    for (int i = 0; i < 5; ++i) {
      test::TestEvent* e = test::makeEvent(stream);
      SmartPtr<common::EventMsg> producer(e);
      q.queue->put(e);
    }
    {
      test::LockHeldElsewhere<support::ConditionVariable> held(
          static_cast<common::EventQueueImpl*>(q.queue)->storeLock());
      EXPECT_TRUE(client.getEvents(untimed)) << "called again";
      EXPECT_EQ(recordsInF(), 0u);
    }
    EXPECT_FALSE(client.getEvents(untimed));
    EXPECT_EQ(recordsInF(), 5u);
    EXPECT_EQ(q.queue->size(), 0);
  }
  EXPECT_TRUE(qhost::clean()) << qhost::faultReport();
}

// A record of `text` (its last byte the record's end) for `stream`.
void putRecord(common::EventQueueInt* queue, const SmartPtr<common::HandleSetInt>& stream,
               const std::string& text) {
  SmartPtr<sessionLayer::MarketDataItemEventImplMsg> e(
      sessionLayer::MarketDataItemEventImplMsg::create(static_cast<int>(text.size()), 0, 3, 1, 0, 0,
                                                       0));
  e->setServiceNameRaw("IDN");
  e->setItemNameRaw("I");
  e->setMarketDataMsgType(sessionLayer::MarketDataItemEvent::Update);
  e->setData(reinterpret_cast<const unsigned char*>(text.data()), static_cast<long>(text.size()));
  SmartPtr<common::HandleInt> h(stream);
  e->setHandleInt(h);
  queue->put(e.get());
}

// A client with two roads, A and B, a stream of its own on each, and one on
// the queue of connection events.
class TwoRoads : public ::testing::Test {
 protected:
  void SetUp() override { qhost::reset(); }
  void TearDown() override {
    client.reset();
    qhost::clearCalls();
    EXPECT_TRUE(qhost::clean()) << qhost::faultReport();
  }

  SmartPtr<common::HandleTable> table{common::HandleTable::acquire()};
  test::TestHandler handler;
  KdbDelivery delivery;
  ErrorText error;
  test::QueueHolder q{"TwoRoadsQueue"};
  std::unique_ptr<PexedClient> client{new PexedClient(*q.queue, nullptr, delivery, error)};
  common::EventQueueInt* roadA = static_cast<common::EventQueueInt*>(&client->roadQueue("A"));
  common::EventQueueInt* roadB = static_cast<common::EventQueueInt*>(&client->roadQueue("B"));
  SmartPtr<common::HandleSetInt> a = test::openStream(*table, *client, handler, roadA);
  SmartPtr<common::HandleSetInt> b = test::openStream(*table, *client, handler, roadB);
  SmartPtr<common::HandleSetInt> c = test::openStream(*table, *client, handler, q.queue);
};

// Road A's producer holds its store's lock: road B's events are still
// delivered, and the call asks to be called again for A's.
TEST_F(TwoRoads, AProducerHoldingOneRoadsStoreLockHoldsBackNoOther) {
  test::Watchdog dog(10s, "getEvents with one road's store lock held");
  DispatchBudget untimed;
  untimed.maxNanos = INT64_MAX;
  for (int i = 0; i < 3; ++i) putRecord(roadA, a, "a\n");
  for (int i = 0; i < 4; ++i) putRecord(roadB, b, "b\n");
  {
    test::LockHeldElsewhere<support::ConditionVariable> held(
        static_cast<common::EventQueueImpl*>(roadA)->storeLock());
    EXPECT_TRUE(client->getEvents(untimed)) << "called again for A";
    EXPECT_EQ(recordsInF(), 4u);
  }
  EXPECT_FALSE(client->getEvents(untimed));
  EXPECT_EQ(recordsInF(), 7u);
}

// Two producers, one per road, put records numbered in order; road A's
// producer puts a connection event (up and down in turn, so each is told)
// after every 100th record, as a session thread tells a connection's state
// and then the items' news. q hears each road's records in order, never a
// record of A before the connection calls put ahead of it, and never a
// connection call before the records of A put ahead of it (the roads'
// records name no connection: each road counts as the connection's).
TEST_F(TwoRoads, EachRoadsOrderAndConnectionEventsAheadOfWhatFollows) {
  test::Watchdog dog(60s, "two roads' producers");
  constexpr int kRecords = 20000;
  constexpr int kEvery = 100;
  {
    std::thread producerA([&] {
      for (int i = 0; i < kRecords; ++i) {
        putRecord(roadA, a, "A" + std::to_string(i) + "\n");
        if ((i + 1) % kEvery != 0) continue;
        SmartPtr<sessionLayer::ConnectionEventImplMsg> e(new sessionLayer::ConnectionEventImplMsg);
        e->getStatusRef().setState((i + 1) / kEvery % 2 == 1 ? sessionLayer::ConnectionStatus::Down
                                                             : sessionLayer::ConnectionStatus::Up);
        e->setConnectionName("C1");
        SmartPtr<common::HandleInt> h(c);
        e->setHandleInt(h);
        q.queue->put(e.get());
      }
    });
    std::thread producerB([&] {
      for (int i = 0; i < kRecords; ++i) putRecord(roadB, b, "B" + std::to_string(i) + "\n");
    });
    DispatchBudget budget;
    budget.maxEvents = 500;
    int nextA = 0, nextB = 0, told = 0;
    bool inOrder = true, behind = false, early = false;
    while (nextA < kRecords || nextB < kRecords || told < kRecords / kEvery) {
      client->getEvents(budget);
      for (const qhost::Call& call : qhost::calls()) {
        if (call.name == "rec" || call.name == "dis") {
          ++told;
          // The told-th call was put after record told * kEvery - 1 of A.
          if (nextA < told * kEvery) early = true;
          continue;
        }
        if (call.name != "f") continue;
        for (const qhost::Value& v : call.args.at(0).items) {
          const int n = std::atoi(v.text.c_str() + 1);
          int& next = v.text[0] == 'A' ? nextA : nextB;
          inOrder = inOrder && n == next;
          next = n + 1;
          // Record n of A was put after n / kEvery connection events.
          if (v.text[0] == 'A' && told < n / kEvery) behind = true;
        }
      }
      qhost::clearCalls();
      if (!inOrder || behind || early) break;
      std::this_thread::yield();
    }
    producerA.join();
    producerB.join();
    EXPECT_TRUE(inOrder);
    EXPECT_FALSE(behind) << "a record heard before a connection call put ahead of it";
    EXPECT_FALSE(early) << "a connection call heard before a record put ahead of it";
    while (client->getEvents(budget)) {
    }
  }
}

}  // namespace
}  // namespace front
}  // namespace qmx
