// The OS layer end to end: four producer threads hand SmartPtr messages
// through a DoubleQueue (woken by pipe A) to a relay thread, which passes
// them on through a Queue (woken by pipe B) to the consumer. Every message
// must arrive once, in its producer's order, and be disposed of once.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/Queue.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/OS/Thread.h"
#include "foundation/Support/Util/Pipe.h"
#include "support/Watchdog.h"

namespace qmx {
namespace support {
namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 5000;

class Msg : public ReferenceCounted, public KVTSLink0 {
 public:
  Msg(int p, int s, std::atomic<int>* disposals) : producer(p), seq(s), disposals_(disposals) {}
  void dispose() override {
    ++*disposals_;
    delete this;
  }
  const int producer;
  const int seq;

 private:
  std::atomic<int>* disposals_;  // this message's own counter
};

using MsgPtr = SmartPtr<Msg>;

// Drains a non-blocking pipe after waiting up to `ms` for it to be readable.
// False on time-out.
bool waitAndDrain(Pipe& pipe, int ms) {
  struct pollfd pfd = {pipe.readFD(), POLLIN, 0};
  if (poll(&pfd, 1, ms) != 1) return false;
  char buf[256];
  while (pipe.read(buf, sizeof buf) > 0) {
  }
  return true;
}

struct Stage1 {
  NonReentrantMutex lock;
  DoubleQueue<Msg> queue{&lock};
  Pipe wake;

  // The queue holds raw pointers: each queued message carries one reference
  // of its own, taken here and handed to a SmartPtr in take().
  void put(const MsgPtr& m) {
    m->incrementReference();
    if (queue.put(m.get()) == 1) QMX_VERIFY_MSG(wake.write("0", 1) == 1, "pipe write");
  }
  MsgPtr take() {
    Msg* raw = queue.get();
    if (raw == nullptr) return MsgPtr();
    MsgPtr m(raw);
    raw->decrementReference();  // the SmartPtr now holds the queue's reference
    return m;
  }
};

class Producer : public Thread {
 public:
  Producer(int id, Stage1* out, std::vector<std::atomic<int>>* disposals, std::atomic<bool>* go)
      : Thread("producer"), id_(id), out_(out), disposals_(disposals), go_(go) {}

 protected:
  void runThread() override {
    setInitialized();
    while (!go_->load()) Thread::yield();
    for (int s = 0; s < kPerProducer; ++s) {
      MsgPtr m(new Msg(id_, s, &(*disposals_)[id_ * kPerProducer + s]));
      out_->put(m);
    }
  }

 private:
  int id_;
  Stage1* out_;
  std::vector<std::atomic<int>>* disposals_;
  std::atomic<bool>* go_;
};

// Moves batches from the DoubleQueue into the Queue; one byte on pipe B per
// batch.
class Relay : public Thread {
 public:
  Relay(Stage1* in, Queue<MsgPtr>* out, Pipe* outWake)
      : Thread("relay"), in_(in), out_(out), outWake_(outWake) {}
  std::atomic<int> moved{0};

 protected:
  void runThread() override {
    setInitialized();
    while (!isShutdownRequested()) {
      waitAndDrain(in_->wake, 20);
      int batch = 0;
      while (MsgPtr m = in_->take()) {
        QMX_VERIFY(out_->put(m) != Overflow);
        ++batch;
      }
      if (batch > 0) {
        moved += batch;
        QMX_VERIFY_MSG(outWake_->write("0", 1) == 1, "pipe write");
      }
    }
  }

 private:
  Stage1* in_;
  Queue<MsgPtr>* out_;
  Pipe* outWake_;
};

TEST(OsDemoConcurrencyTest, MessagesFlowThroughBothQueuesOnceAndInOrder) {
  test::Watchdog dog(std::chrono::seconds(120), "demo hand-over");
  constexpr int kTotal = kProducers * kPerProducer;
  std::vector<std::atomic<int>> disposals(kTotal);
  std::atomic<bool> go{false};

  Stage1 stage1;
  ASSERT_TRUE(stage1.wake.create(0));
  Queue<MsgPtr> stage2;
  stage2.init(0, false);
  Pipe stage2Wake;
  ASSERT_TRUE(stage2Wake.create(0));

  Relay relay(&stage1, &stage2, &stage2Wake);
  ASSERT_TRUE(relay.start());
  std::vector<std::unique_ptr<Producer>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back(new Producer(p, &stage1, &disposals, &go));
    ASSERT_TRUE(producers.back()->start());
  }
  // Everyone set up before the first message.
  ASSERT_TRUE(relay.waitOnInitialized(-1));
  for (auto& p : producers) ASSERT_TRUE(p->waitOnInitialized(-1));
  go = true;

  std::vector<int> next(kProducers, 0);
  int received = 0, outOfOrder = 0;
  while (received < kTotal) {
    ASSERT_TRUE(waitAndDrain(stage2Wake, 5000)) << "consumer not woken; got " << received;
    while (MsgPtr m = stage2.get()) {
      if (m->seq != next[m->producer]) ++outOfOrder;
      next[m->producer] = m->seq + 1;
      ++received;
      // Ours, plus at most the producer's own, not yet dropped: the queues
      // keep none once a message has passed.
      EXPECT_LE(m->referenceCount(), 2);
    }
  }
  for (auto& p : producers) EXPECT_TRUE(p->join());
  relay.shutdownRequest();
  EXPECT_TRUE(relay.join());

  EXPECT_EQ(0, outOfOrder);
  EXPECT_EQ(kTotal, relay.moved.load());
  EXPECT_EQ(kTotal, received);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(kPerProducer, next[p]);
  EXPECT_TRUE(stage2.empty());
  int notOnce = 0;
  for (auto& d : disposals) notOnce += d.load() != 1;
  EXPECT_EQ(0, notOnce);
}

}  // namespace
}  // namespace support
}  // namespace qmx
