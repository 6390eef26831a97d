// The front's dispatch while a producer holds the event queue's store lock
// on another thread: q's callback returns at once instead of waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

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

}  // namespace
}  // namespace front
}  // namespace qmx
