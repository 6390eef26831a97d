// Hand-over between threads: DoubleQueue with a pipe or a condition variable
// as wake-up, Queue<SmartPtr> with several producers and consumers, and
// SmartPtr copies, releases, references taken while held and references
// handed out of a StockedPtr racing on one object.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/Support/OS/ConditionVariable.h"
#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/Queue.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/OS/StockedPtr.h"
#include "foundation/Support/Util/Pipe.h"
#include "support/Watchdog.h"

namespace qmx {
namespace support {
namespace {

using test::Watchdog;

struct Item : KVTSLink0 {
  int producer = 0;
  int seq = 0;
};

// Checks that every producer's items arrive once each, in order.
class OrderChecker {
 public:
  explicit OrderChecker(int producers) : next_(producers, 0) {}
  void see(const Item* i) {
    if (i->seq != next_[i->producer]) ++errors;
    next_[i->producer] = i->seq + 1;
    ++received;
  }
  bool complete(int perProducer) const {
    for (int n : next_) {
      if (n != perProducer) return false;
    }
    return true;
  }
  int errors = 0;
  int received = 0;

 private:
  std::vector<int> next_;
};

TEST(DoubleQueueConcurrencyTest, ProducersToOneConsumerWokenByPipe) {
  Watchdog dog(std::chrono::seconds(120), "double queue pipe hand-over");
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  std::vector<std::vector<Item>> items(kProducers, std::vector<Item>(kPerProducer));
  NonReentrantMutex lock;
  DoubleQueue<Item> q(&lock);
  Pipe pipe;
  ASSERT_TRUE(pipe.create(0));
  std::atomic<int> badWrites{0};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int s = 0; s < kPerProducer; ++s) {
        Item* it = &items[p][s];
        it->producer = p;
        it->seq = s;
        if (q.put(it) == 1 && pipe.write("0", 1) != 1) ++badWrites;
      }
    });
  }

  OrderChecker check(kProducers);
  int wakeUps = 0;
  while (check.received < kProducers * kPerProducer) {
    struct pollfd pfd = {pipe.readFD(), POLLIN, 0};
    int rc = poll(&pfd, 1, 5000);
    ASSERT_EQ(1, rc) << "no wake-up although items are missing: lost wake-up";
    char buf[256];
    while (pipe.read(buf, sizeof buf) > 0) {
    }
    ++wakeUps;
    while (Item* it = q.get()) check.see(it);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(nullptr, q.get());
  EXPECT_EQ(0, check.errors);
  EXPECT_TRUE(check.complete(kPerProducer));
  EXPECT_EQ(0, badWrites);
  // Batches: the consumer takes the lock far less often than once per item.
  EXPECT_LE(q.getSwaps(), uint32_t(check.received) + uint32_t(wakeUps));
}

TEST(DoubleQueueConcurrencyTest, TimedGetWaitsForSignallingProducers) {
  Watchdog dog(std::chrono::seconds(120), "double queue condition hand-over");
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  std::vector<std::vector<Item>> items(kProducers, std::vector<Item>(kPerProducer));
  ConditionVariable cv;
  DoubleQueue<Item, ConditionVariable> q(&cv);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int s = 0; s < kPerProducer; ++s) {
        Item* it = &items[p][s];
        it->producer = p;
        it->seq = s;
        if (q.put(it) == 1) {
          Guard<ConditionVariable> g(cv);
          cv.signal();
        }
      }
    });
  }
  OrderChecker check(kProducers);
  while (check.received < kProducers * kPerProducer) {
    // Without limit: a lost wake-up hangs here and the watchdog fails the test.
    if (Item* it = q.get(-1)) check.see(it);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(0, check.errors);
  EXPECT_TRUE(check.complete(kPerProducer));
}

class Counted : public ReferenceCounted {
 public:
  Counted(int p, int s, std::atomic<int>* disposals) : producer(p), seq(s), d_(disposals) {}
  void dispose() override {
    ++*d_;
    delete this;
  }
  int producer;
  int seq;

 private:
  std::atomic<int>* d_;
};

TEST(QueueConcurrencyTest, ManyProducersManyConsumersEachValueOnce) {
  Watchdog dog(std::chrono::seconds(120), "queue hand-over");
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 5000;
  std::atomic<int> disposals{0};
  Queue<SmartPtr<Counted>> q;
  q.init(64, false);  // small: producers meet Overflow and retry
  std::atomic<int> taken{0};
  std::vector<std::vector<std::atomic<int>>> seen(kProducers);
  for (auto& v : seen) v = std::vector<std::atomic<int>>(kPerProducer);

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int s = 0; s < kPerProducer; ++s) {
        SmartPtr<Counted> m(new Counted(p, s, &disposals));
        while (q.put(m) == Overflow) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      int last[kProducers] = {-1, -1, -1, -1};
      while (taken.load() < kProducers * kPerProducer) {
        SmartPtr<Counted> m = q.get();
        if (m.isNull()) {
          std::this_thread::yield();
          continue;
        }
        ++seen[m->producer][m->seq];
        EXPECT_LT(last[m->producer], m->seq);  // each consumer sees each producer in order
        last[m->producer] = m->seq;
        ++taken;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& v : seen) {
    for (auto& n : v) ASSERT_EQ(1, n.load());
  }
  EXPECT_EQ(kProducers * kPerProducer, disposals.load());
  EXPECT_TRUE(q.empty());
}

TEST(SmartPtrConcurrencyTest, RacingCopiesAndReleasesDisposeOnce) {
  Watchdog dog(std::chrono::seconds(120), "smart pointer races");
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> disposals{0};
    SmartPtr<Counted> shared(new Counted(0, 0, &disposals));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread gets its own holder, then copies and drops it repeatedly.
      threads.emplace_back([&go, mine = shared] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
          SmartPtr<Counted> a = mine;
          SmartPtr<Counted> b;
          b = a;
          a.release();
        }
      });
    }
    shared.release();  // the threads now hold the only references
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(1, disposals.load());
  }
}

// Lives in the test's storage: a disposal only counts, so a thread that comes
// late still reads live memory.
class Released : public ReferenceCounted {
 public:
  void dispose() override { ++disposals; }
  std::atomic<int> disposals{0};
};

TEST(ReferenceCountedConcurrencyTest, ReferencesTakenOnlyWhileHeldNeverStartASecondDisposal) {
  Watchdog dog(std::chrono::seconds(120), "references taken while held");
  for (int round = 0; round < 200; ++round) {
    Released object;
    object.incrementReference();  // the owner's
    std::atomic<bool> go{false};
    std::vector<std::thread> takers;
    for (int t = 0; t < 3; ++t) {
      takers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200 && object.incrementReferenceIfHeld(); ++i) {
          if (object.decrementReference() == 0) object.dispose();
        }
      });
    }
    go = true;
    if (object.decrementReference() == 0) object.dispose();
    for (auto& t : takers) t.join();
    ASSERT_EQ(1, object.disposals.load());
    EXPECT_EQ(0, object.referenceCount());
    EXPECT_FALSE(object.incrementReferenceIfHeld());
  }
}

// An entry's thread hands references out of its stock to events that
// another thread releases, while a third takes references only while the
// object is held; the entry lets go at some point of the stream. Whichever
// lets go last disposes, once, and nothing raises the count from 0.
TEST(ReferenceCountedConcurrencyTest, ReferencesHandedOutOfAStockDisposeOnceWhoeverLetsGoLast) {
  Watchdog dog(std::chrono::seconds(120), "references handed out of a stock");
  constexpr int kEvents = 300;
  for (int round = 0; round < 100; ++round) {
    Released object;
    std::vector<ReferenceCounted*> queued;
    Mutex lock;
    std::atomic<bool> done{false};
    StockedPtr<Released> entry(&object);
    std::thread client([&] {
      int released = 0;
      std::vector<ReferenceCounted*> taken;
      while (released < kEvents) {
        {
          Guard<Mutex> g(lock);
          taken.swap(queued);
        }
        if (taken.empty()) std::this_thread::yield();
        for (ReferenceCounted* e : taken) {
          if (e->decrementReference() == 0) e->dispose();
          ++released;
        }
        taken.clear();
      }
    });
    std::thread taker([&] {
      while (!done && object.incrementReferenceIfHeld()) {
        if (object.decrementReference() == 0) object.dispose();
      }
    });
    // The entry ends somewhere in the stream; the events already out keep
    // the object, and later ones take references from one still out.
    const int endAt = (round * 37) % (kEvents - 1) + 1;
    auto put = [&](ReferenceCounted* e) {
      Guard<Mutex> g(lock);
      queued.push_back(e);
    };
    for (int i = 0; i < endAt; ++i) put(entry.handOut());
    SmartPtr<Released> last = entry.share();
    entry.release();
    for (int i = endAt + 1; i < kEvents; ++i) {
      last->incrementReference();
      put(last.get());
    }
    put(last.detach());
    client.join();
    done = true;
    taker.join();
    ASSERT_EQ(1, object.disposals.load()) << "round " << round;
    EXPECT_EQ(0, object.referenceCount());
    EXPECT_FALSE(object.incrementReferenceIfHeld());
  }
}

}  // namespace
}  // namespace support
}  // namespace qmx
