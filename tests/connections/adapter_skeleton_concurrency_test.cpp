// The adapter skeleton on its own thread, through a small adapter type built
// from it the way a new connection type would be: requests handed over by
// put() and served in order, a turn that throws logged and survived, and
// the drain that serves what was queued before the thread ends; a
// shut-down that waits for no thread that has already ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "conn_test_util.h"
#include "connections/Adapter/AdapterMsgHandler.h"
#include "connections/Adapter/AdapterSkeleton.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "support/FullDescriptorTable.h"
#include "support/Watchdog.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;

constexpr int32_t kThrowing = 901;
constexpr int32_t kPlain = 902;
// Served without a library call (the handler says so).
constexpr int32_t kNoLibrary = 903;

class ProbeMsg : public common::Message {
 public:
  ProbeMsg(int32_t type, int n) : Message(type), n_(n) {}
  bool hasEventSource() const override { return false; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
  int n() const { return n_; }

 private:
  int n_;
};

class ProbeClosure : public AdapterClosure {
 public:
  void renew() override {}
  static support::RecyclableObject* create() { return new ProbeClosure; }
};

// Records the requests it serves, with the adapter's turn at the time, and
// how many it had served when it was asked whether one needs the library;
// one of type kThrowing throws.
class ProbeHandler : public AdapterMsgHandler {
 public:
  explicit ProbeHandler(logger::ComponentLogger& logger)
      : AdapterMsgHandler(nullptr, logger), mgr_(&ProbeClosure::create, nullptr, logger, *this) {}
  AdapterClosureMgr& closureMgr() override { return mgr_; }
  const AdapterClosureMgr& closureMgr() const override { return mgr_; }
  void processClosureDestroy(AdapterClosure* c) override { mgr_.disposeRecyclableObject(c); }
  bool needsNoLibraryCall(const common::Message& m) const override {
    std::lock_guard<std::mutex> g(lock);
    asked.emplace_back(static_cast<const ProbeMsg&>(m).n(), static_cast<int>(served.size()));
    return m.getMsgType() == kNoLibrary;
  }
  void processMessage(SmartPtr<common::Message>& m) override {
    const int n = static_cast<ProbeMsg&>(*m).n();
    if (m->getMsgType() == kThrowing) throw std::runtime_error("a request the handler refuses");
    std::lock_guard<std::mutex> g(lock);
    served.push_back(n);
    servedInTurn.push_back(turns != nullptr ? turns->load() : 0);
  }
  std::vector<int> servedNow() {
    std::lock_guard<std::mutex> g(lock);
    return served;
  }

  mutable std::mutex lock;
  std::vector<int> served;
  std::vector<int> servedInTurn;
  // (request, requests served by then) for each question of the adapter.
  mutable std::vector<std::pair<int, int>> asked;
  const std::atomic<int>* turns = nullptr;

 private:
  AdapterClosureMgr mgr_;
};

AdapterFamily& probeFamily() {
  static auto* f = new AdapterFamily("Probe_Adapter");
  return *f;
}

// An adapter type with no connections of its own: it waits on the request
// pipe and takes two requests per turn.
class ProbeAdapter : public AdapterSkeleton {
 public:
  static Traits traits() {
    Traits t;
    t.noConfigId = 0x400011B3u;
    t.threadStartedId = 0x400011B4u;
    t.startFailedId = 0xC00011B5u;
    t.turnFailedId = 0xC00011CCu;
    t.wakeOnPut = true;
    return t;
  }
  explicit ProbeAdapter(logger::ComponentLogger& logger)
      : AdapterSkeleton(probeFamily(), traits(), nullptr, logger, nullptr,
                        std::make_unique<ProbeHandler>(logger)) {
    probe().turns = &turns;
  }
  ProbeHandler& probe() { return static_cast<ProbeHandler&>(handler()); }
  std::atomic<int> turns{0};

 protected:
  bool waitForWork() override {
    ++turns;
    return waitForRequests(20);
  }
  bool readTypeConfiguration() override {
    batchSize_ = 2;
    drainPauseMs_ = 5;
    return true;
  }
};

class SkeletonTest : public ::testing::Test {
 protected:
  SkeletonTest() {
    appLogger_ = logger::ApplicationLogger::acquire("QMX");
    logger_ = appLogger_->createComponentLogger("PEXED_Adapter");
    adapter_ = new ProbeAdapter(*logger_);
  }
  ~SkeletonTest() override {
    if (adapter_ != nullptr) adapter_->prepareForShutdown();  // deletes it
    logger_->destroy();
    appLogger_->release();
  }
  void put(int32_t type, int n) {
    SmartPtr<common::Message> m(new ProbeMsg(type, n));
    adapter_->put(m);
  }

  test::ConnWorld world_;
  logger::ApplicationLogger* appLogger_ = nullptr;
  logger::ComponentLogger* logger_ = nullptr;
  ProbeAdapter* adapter_ = nullptr;
};

TEST_F(SkeletonTest, AFailedTurnIsLoggedAndTheThreadGoesOn) {
  test::Watchdog dog(std::chrono::seconds(20), "skeleton turns");
  ASSERT_TRUE(adapter_->init());
  ASSERT_TRUE(adapter_->waitForInitialized(5000));
  world_.takeLogIds();
  // One batch of two: the first request throws, which ends that turn; the
  // second is served by the next turn, like everything after it.
  put(kThrowing, 1);
  put(kPlain, 2);
  put(kPlain, 3);
  ASSERT_TRUE(test::waitUntil([&] { return adapter_->probe().servedNow().size() == 2; }));
  EXPECT_EQ(adapter_->probe().servedNow(), (std::vector<int>{2, 3}));
  std::vector<uint32_t> ids = world_.takeLogIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x11CCu), 1);
  EXPECT_TRUE(adapter_->isInitialized());

  // A second failure later is survived the same way.
  put(kThrowing, 4);
  put(kPlain, 5);
  ASSERT_TRUE(test::waitUntil([&] { return adapter_->probe().servedNow().size() == 3; }));
  EXPECT_EQ(adapter_->probe().servedNow().back(), 5);
}

// A start that finds no descriptor for its request pipe fails, and names
// the cause in its log line and to the caller of Connection::acquire(),
// which has nothing else to tell; with descriptors back it starts.
TEST_F(SkeletonTest, AStartOutOfDescriptorsSaysSo) {
  test::Watchdog dog(std::chrono::seconds(20), "skeleton start out of descriptors");
  {
    // A start with descriptors to spare first: the sanitizers' checks of
    // the calls a start makes need a descriptor the first time only.
    auto* warm = new ProbeAdapter(*logger_);
    EXPECT_TRUE(warm->init());
    EXPECT_TRUE(warm->waitForInitialized(5000));
    warm->prepareForShutdown();  // deletes it
  }
  world_.takeLog();
  Connection::noteAcquireFailure("");
  bool started = true;
  {
    test::FullDescriptorTable table(0);
    ASSERT_TRUE(table.full());
    started = adapter_->init();
  }
  EXPECT_FALSE(started);
  EXPECT_EQ(Connection::lastAcquireFailure(), "its adapter could not start: Too many open files");
  bool named = false;
  for (const test::LogLine& l : world_.takeLog())
    named |= l.id == 0x11B5u && l.text.find("Too many open files") != std::string::npos;
  EXPECT_TRUE(named) << "the log line does not name the cause";
}

TEST_F(SkeletonTest, PutWakesTheThreadOnceForABurst) {
  test::Watchdog dog(std::chrono::seconds(20), "skeleton wake-up");
  ASSERT_TRUE(adapter_->init());
  ASSERT_TRUE(adapter_->waitForInitialized(5000));
  // The burst is queued under the adapter lock, so the thread takes none of
  // it before the last one is in.
  adapter_->lock();
  for (int i = 0; i < 7; ++i) put(kPlain, i);
  adapter_->unlock();
  ASSERT_TRUE(test::waitUntil([&] { return adapter_->probe().servedNow().size() == 7; }));
  EXPECT_EQ(adapter_->probe().servedNow(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(adapter_->pipeWrites(), 1);
}

// A request the handler serves without a library call does not wait for a
// turn of its own (each turn of a real adapter dispatches every
// connection): those after the batch are served with it, in order, up to the
// next one that needs the library, which waits for the next turn. The
// handler is asked about each only once everything before it was served.
TEST_F(SkeletonTest, RequestsWithoutALibraryCallAreServedWithTheBatchBeforeThem) {
  test::Watchdog dog(std::chrono::seconds(20), "skeleton requests without a library call");
  ASSERT_TRUE(adapter_->init());
  ASSERT_TRUE(adapter_->waitForInitialized(5000));
  const int32_t types[] = {kPlain,     kPlain, kNoLibrary, kNoLibrary, kNoLibrary, kNoLibrary,
                           kNoLibrary, kPlain, kNoLibrary, kPlain,     kPlain};
  adapter_->lock();
  for (int i = 0; i < 11; ++i) put(types[i], i);
  adapter_->unlock();
  ASSERT_TRUE(test::waitUntil([&] { return adapter_->probe().servedNow().size() == 11; }));
  ProbeHandler& h = adapter_->probe();
  std::lock_guard<std::mutex> g(h.lock);
  EXPECT_EQ(h.served, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Turn t: the batch 0 and 1, then 2 to 6; t+1: the batch 7 and 8 (a
  // batch takes what comes); t+2: 9 and 10.
  const int t = h.servedInTurn.front();
  EXPECT_EQ(h.servedInTurn, (std::vector<int>{t, t, t, t, t, t, t, t + 1, t + 1, t + 2, t + 2}));
  // Asked after a batch only: 2 to 7 after the first (7 ends the run), 9
  // after the second; 10 is the last of the third batch.
  EXPECT_EQ(h.asked, (std::vector<std::pair<int, int>>{
                         {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {9, 9}}));
}

TEST_F(SkeletonTest, TheDrainServesWhatWasQueuedBeforeTheThreadEnds) {
  test::Watchdog dog(std::chrono::seconds(20), "skeleton drain");
  ASSERT_TRUE(adapter_->init());
  ASSERT_TRUE(adapter_->waitForInitialized(5000));
  adapter_->lock();
  for (int i = 0; i < 9; ++i) put(kPlain, i);
  adapter_->shutdownRequest();
  adapter_->unlock();
  ASSERT_TRUE(adapter_->join());
  // Whatever the last turns left, the drain took whole; the handler was
  // told to drop new work but these are plain requests it records.
  EXPECT_EQ(adapter_->probe().servedNow().size(), 9u);
  EXPECT_EQ(adapter_->queuedRequests(), 0u);
  EXPECT_TRUE(adapter_->probe().isExiting());
}

// The shut-down of an adapter whose thread ended (and gave its last
// reference back) just before the shut-down began to wait: the end was
// signalled before the wait, and it must not wait for a signal already
// given. A type with an adapter per connection shuts them down one after
// another, so each such wait (100 ms) added up to seconds with many
// connections. Here every thread has ended before its shut-down, the case
// that cost the whole 100 ms every time: fifty are shut down in half the
// five seconds that took (a loaded machine is slow to delete them).
TEST(SkeletonShutdown, AnAdapterWhoseThreadHasEndedIsDisposedWithoutWaiting) {
  test::Watchdog dog(std::chrono::seconds(30), "skeleton shut-down");
  test::ConnWorld world;
  logger::ApplicationLogger* appLogger = logger::ApplicationLogger::acquire("QMX");
  logger::ComponentLogger* logger = appLogger->createComponentLogger("PEXED_Adapter");
  constexpr int kAdapters = 50;
  std::vector<ProbeAdapter*> adapters;
  for (int i = 0; i < kAdapters; ++i) {
    adapters.push_back(new ProbeAdapter(*logger));
    ASSERT_TRUE(adapters.back()->init());
    ASSERT_TRUE(adapters.back()->waitForInitialized(5000));
  }
  for (ProbeAdapter* a : adapters) {
    a->shutdownRequest();
    ASSERT_TRUE(a->join());
  }
  const auto begin = std::chrono::steady_clock::now();
  for (ProbeAdapter* a : adapters) a->prepareForShutdown();  // deletes it
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - begin)
                      .count();
  EXPECT_LT(ms, 2500) << "the shut-down of each ended adapter waited";
  logger->destroy();
  appLogger->release();
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
