// The OS layer end to end, inside an initialised toolkit context: four
// producer threads hand SmartPtr messages through a DoubleQueue (woken by
// pipe A) to a relay thread, which passes them on through a Queue (woken by
// pipe B) to the consumer. Every message must arrive once, in its producer's
// order, and be disposed of once. Each producer registers a package of its
// own from its thread as it starts; the last uninitialisation shuts every
// package down in rank order.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/Context/Context.h"
#include "common/Context/ContextInt.h"
#include "common/Context/PackageClass.h"
#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Guard.h"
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

// A package that records what the context does with it.
class FakePackage : public common::PackageClass {
 public:
  FakePackage(const char* name, unsigned rank, std::vector<std::string>* log, Mutex* logLock)
      : name_(name), rank_(rank), log_(log), logLock_(logLock) {}

  bool uninitialize() override { return --users == 0; }
  const common::QMX_String& getVersion() override { return version_; }
  const common::QMX_String& getName() override { return name_; }
  int getRefCount() override { return users; }
  bool shutdown() override {
    record("shutdown ");
    return true;
  }
  void destroy() override {
    record("destroy ");
    delete this;
  }
  unsigned getShutdownOrder() override { return rank_; }
  void atexitDestroy() override { delete this; }
  bool shutdownThreads() override { return true; }

  int users = 0;

 private:
  void record(const char* what) {
    Guard<Mutex> g(*logLock_);
    log_->push_back(what + std::string(name_.c_str()));
  }

  common::QMX_String name_;
  common::QMX_String version_{"6.4"};
  unsigned rank_;
  std::vector<std::string>* log_;
  Mutex* logLock_;
};

struct PackageLog {
  std::vector<std::string> lines;
  Mutex lock;
};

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
  Producer(int id, Stage1* out, std::vector<std::atomic<int>>* disposals, std::atomic<bool>* go,
           PackageLog* packages)
      : Thread("producer"),
        id_(id),
        out_(out),
        disposals_(disposals),
        go_(go),
        packages_(packages) {}

 protected:
  void runThread() override {
    // First use of "its" package: created and registered from this thread,
    // ranked 1 to 4 by producer.
    static const char* const kNames[kProducers] = {"session", "connections", "pexed", "adapter"};
    common::ContextInt::registerPackage(
        kNames[id_],
        new FakePackage(kNames[id_], unsigned(id_ + 1), &packages_->lines, &packages_->lock));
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
  PackageLog* packages_;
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

  ASSERT_TRUE(common::Context::initialize());
  EXPECT_EQ(1, common::Context::getInitializedCount());
  EXPECT_TRUE(common::Context::getName() == "QMX");
  PackageLog packages;
  // Two packages of rank 5 from this thread: the later one shuts down first.
  common::ContextInt::registerPackage(
      "config", new FakePackage("config", 5, &packages.lines, &packages.lock));
  common::ContextInt::registerPackage(
      "logger", new FakePackage("logger", 5, &packages.lines, &packages.lock));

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
    producers.emplace_back(new Producer(p, &stage1, &disposals, &go, &packages));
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
      // Ours, plus at most the producer's and the relay's locals, not yet
      // dropped: the queues keep none once a message has passed.
      EXPECT_LE(m->referenceCount(), 3);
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

  // Registered from five threads, kept in rank order.
  common::QMX_Vector<common::QMX_String> names = common::Context::getPackageNames();
  std::vector<std::string> got;
  for (unsigned i = 0; i < names.size(); ++i) got.push_back(names[i].c_str());
  EXPECT_EQ(
      (std::vector<std::string>{"session", "connections", "pexed", "adapter", "logger", "config"}),
      got);
  EXPECT_TRUE(common::Context::getPackageVersion("pexed") == "6.4");
  EXPECT_TRUE(packages.lines.empty());
  // The last uninitialisation shuts down in rank order, then reaps every
  // package without users.
  EXPECT_TRUE(common::Context::uninitialize());
  EXPECT_EQ((std::vector<std::string>{"shutdown session", "shutdown connections", "shutdown pexed",
                                      "shutdown adapter", "shutdown logger", "shutdown config",
                                      "destroy session", "destroy connections", "destroy pexed",
                                      "destroy adapter", "destroy logger", "destroy config"}),
            packages.lines);
  EXPECT_EQ(0, common::Context::getInitializedCount());
  EXPECT_EQ(0u, common::Context::getPackageNames().size());
}

}  // namespace
}  // namespace support
}  // namespace qmx
