// Events put by N producer threads and dispatched by one thread:
//
//   framework:    pooled events (event and event message in one object) put on
//                 an event queue whose notification client writes one pipe
//                 byte per event, as the host front's does; the dispatching
//                 thread sleeps in poll() on the pipe, drains it, then calls
//                 dispatch(0) until the queue is empty; the client checks each
//                 producer's order; the queue's release returns each event to
//                 its producer's pool.
//   raw_per_msg:  the same messages handed over through a bare DoubleQueue,
//                 with one pipe byte per message (the same wake-up traffic).
//   raw_batch:    a bare DoubleQueue with one pipe byte only when the producer
//                 list was empty (the cheapest hand-over there is).
//   framework_nopipe / raw_nopipe: the framework with a notification client
//                 that only counts, against the bare DoubleQueue, both with a
//                 consumer that polls instead of sleeping: the framework's own
//                 cost without the system calls.
//   own cost:     one thread puts a burst of 256 events and dispatches them,
//                 against the same thread putting 256 messages on a bare
//                 DoubleQueue and taking them off (order checked, returned to
//                 the pool), measured side by side: the framework's own cost
//                 per event with neither thread placement nor wake-ups in the
//                 figure (goal: within 3x).
//
// All three return messages to their producer through a per-producer
// DoubleQueue, so only the forward path differs. Heap allocations on the
// producer and consumer threads are counted after a warm-up (global operator
// new is replaced below) and reported per event. The last lines give the
// cost of the framework relative to each raw hand-over for 1, 4 and 8
// producers (time per event, framework / raw).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "BenchPin.h"
#include "BenchRatios.h"
#include "events/Event/EventQueue.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/Handle.h"
#include "events/Event/InterestSpec.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/Util/Pipe.h"

// ---- allocation counting

#include "AllocCounter.h"

namespace {

using qmx::common::Client;
using qmx::common::Event;
using qmx::common::EventMsg;
using qmx::common::EventQueue;
using qmx::common::EventQueueInt;
using qmx::common::HandleInt;
using qmx::common::HandleSetInt;
using qmx::common::HandleTable;
using qmx::common::QMX_String;
using qmx::support::DoubleQueue;
using qmx::support::NonReentrantMutex;
using qmx::support::Pipe;
using qmx::support::SmartPtr;

constexpr int kEventsPerProducer = 100000;
constexpr int kPoolPerProducer = 2048;
constexpr int kWarmUp = 4096;

struct Producer;

// A pooled event: event part first, message part second.
class PooledEvent : public Event, public EventMsg {
 public:
  PooledEvent() : Event(101), EventMsg(101) {}
  Event* clone() const override {
    const_cast<PooledEvent*>(this)->incrementReference();
    return const_cast<PooledEvent*>(this);
  }
  void destroy() override {
    if (decrementReference() == 0) dispose();
  }
  const Event* getAsEvent() const override { return this; }
  void setHandleInt(SmartPtr<HandleInt>& handle) override {
    handle_ = handle;
    setHandlePtr(handle_.get());
  }
  EventMsg* cloneEventMsg() const override { return nullptr; }
  bool hasEventSource() const override { return true; }
  qmx::common::EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
  void dispose() override;

  Producer* owner = nullptr;
  uint32_t producer = 0;
  uint32_t seq = 0;
  char payload[48];
};

// The same payload for the raw hand-overs.
struct RawMsg : KVTSLink0 {
  Producer* owner = nullptr;
  uint32_t producer = 0;
  uint32_t seq = 0;
  char payload[48];
};

struct Producer {
  explicit Producer(uint32_t id) : events(kPoolPerProducer), raws(kPoolPerProducer) {
    for (PooledEvent& e : events) {
      e.owner = this;
      e.producer = id;
    }
    for (RawMsg& m : raws) {
      m.owner = this;
      m.producer = id;
    }
  }
  template <class T>
  static T* take(std::vector<T>& all, size_t& used, DoubleQueue<T>& back) {
    if (used < all.size()) return &all[used++];
    for (;;) {
      if (T* t = back.get()) return t;
      std::this_thread::yield();
    }
  }
  void reset() {
    usedEvents = usedRaws = 0;
    while (eventsBack.get() != nullptr) {
    }
    while (rawsBack.get() != nullptr) {
    }
  }

  std::vector<PooledEvent> events;
  std::vector<RawMsg> raws;
  size_t usedEvents = 0, usedRaws = 0;
  NonReentrantMutex eventsLock, rawsLock;
  DoubleQueue<PooledEvent> eventsBack{&eventsLock};
  DoubleQueue<RawMsg> rawsBack{&rawsLock};
  SmartPtr<HandleSetInt> handle;
  SmartPtr<HandleInt> handleInt;  // the same handle, as events carry it
};

void PooledEvent::dispose() { owner->eventsBack.put(this); }

class NullSpec : public qmx::common::InterestSpec {
 public:
  NullSpec() : InterestSpec(101) {}
  InterestSpec* clone() const override { return new NullSpec(); }
};

class BenchHandler : public qmx::common::EventSourceHandler {
 public:
  BenchHandler()
      : EventSourceHandler(qmx::common::ComponentName(qmx::common::QMX_String("Bench::Handler")),
                           nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  qmx::common::EventSource* getAsEventSource() override { return nullptr; }
  bool processReqMsg(SmartPtr<qmx::common::Message>&) override { return false; }
  bool processResponseMsg(SmartPtr<qmx::common::Message>&) override { return false; }
};

// Checks each producer's order.
class OrderClient : public Client {
 public:
  void processEvent(const Event& event) override {
    auto& e = static_cast<const PooledEvent&>(event);
    if (e.seq != next[e.producer]) orderOk = false;
    next[e.producer] = e.seq + 1;
    ++got;
  }
  std::vector<uint32_t> next;
  uint64_t got = 0;
  bool orderOk = true;
};

// Writes one byte per notification, as the host front does.
class PipeNotifier : public qmx::common::DispatchableNotificationClient {
 public:
  explicit PipeNotifier(Pipe& pipe) : pipe_(pipe) {}
  void notify(qmx::common::Dispatchable&, void*) override { pipe_.write("0", 1); }

 private:
  Pipe& pipe_;
};

void makePipe(Pipe& pipe) {
  pipe.create(0);
  for (int fd : {pipe.readFD(), pipe.writeFD()})
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Drains the pipe after poll() says it is readable (or after a second).
void waitPipe(Pipe& pipe) {
  struct pollfd pfd = {pipe.readFD(), POLLIN, 0};
  poll(&pfd, 1, 1000);
  char buf[16383];
  while (pipe.read(buf, sizeof buf) > 0) {
  }
}

struct Result {
  double nsPerEvent = 0;
  double allocsPerEvent = 0;
};
// framework, raw_per_msg, raw_batch, framework_nopipe, raw_nopipe
std::map<int, Result> g_results[5];

struct Setup {
  explicit Setup(int producers) : table(HandleTable::acquire()) {
    for (int p = 0; p < producers; ++p) sources.emplace_back(new Producer(uint32_t(p)));
  }
  SmartPtr<HandleTable> table;
  BenchHandler handler;
  NullSpec spec;
  std::vector<std::unique_ptr<Producer>> sources;
  uint64_t total() const { return uint64_t(sources.size()) * kEventsPerProducer; }
  uint64_t counted() const { return total() - uint64_t(sources.size()) * kWarmUp * 2; }
};

template <class Produce, class Consume>
uint64_t runThreads(Setup& s, Produce produce, Consume consume) {
  for (auto& p : s.sources) p->reset();
  g_allocations.store(0);
  std::vector<std::thread> threads;
  for (size_t p = 0; p < s.sources.size(); ++p) {
    threads.emplace_back([&, p] {
      qmx::bench::pinThread(int(p) + 1);  // the consumer has the first CPU
      Producer& src = *s.sources[p];
      for (int i = 0; i < kEventsPerProducer; ++i) {
        if (i == kWarmUp) t_counting = true;
        produce(src, uint32_t(i));
      }
      t_counting = false;
    });
  }
  consume(s.total());
  t_counting = false;
  for (auto& t : threads) t.join();
  return g_allocations.load();
}

void report(benchmark::State& state, int which, const Setup& s, double secs, uint64_t allocs,
            bool orderOk) {
  Result r;
  r.nsPerEvent = secs * 1e9 / double(s.total());
  r.allocsPerEvent = double(allocs) / double(s.counted());
  state.counters["ns_per_event"] = r.nsPerEvent;
  state.counters["allocs_per_event"] = r.allocsPerEvent;
  g_results[which][int(state.range(0))] = r;
  if (!orderOk) state.SkipWithError("events out of order");
}

// Counts notifications without a system call.
class CountNotifier : public qmx::common::DispatchableNotificationClient {
 public:
  void notify(qmx::common::Dispatchable&, void*) override { ++calls; }
  uint64_t calls = 0;  // under the queue's lock
};

template <bool kPipe>
void frameworkRun(benchmark::State& state, int which) {
  Setup s(int(state.range(0)));
  double secs = 0;
  uint64_t allocs = 0;
  bool orderOk = true;
  for (auto _ : state) {
    Pipe pipe;
    makePipe(pipe);
    PipeNotifier pipeNotifier(pipe);
    CountNotifier countNotifier;
    qmx::common::DispatchableNotificationClient& notifier =
        kPipe ? static_cast<qmx::common::DispatchableNotificationClient&>(pipeNotifier)
              : countNotifier;
    OrderClient client;
    client.next.assign(s.sources.size(), 0);
    auto* queue = static_cast<EventQueueInt*>(EventQueue::create(QMX_String("Bench")));
    queue->registerNotificationClient(notifier, nullptr);
    for (auto& p : s.sources) {
      p->handle = s.table->acquireHandle();
      p->handle->setClient(client);
      p->handle->setEventQueueInt(SmartPtr<EventQueueInt>(queue));
      p->handle->setEventSourceHandler(&s.handler);
      p->handle->setInterestSpec(s.spec);
      p->handleInt = SmartPtr<HandleInt>(p->handle);
    }
    auto start = std::chrono::steady_clock::now();
    allocs += runThreads(
        s,
        [&](Producer& src, uint32_t seq) {
          PooledEvent* e = Producer::take(src.events, src.usedEvents, src.eventsBack);
          e->seq = seq;
          e->setHandleInt(src.handleInt);
          e->incrementReference();  // the producer's reference
          queue->put(e);
          e->destroy();
        },
        [&](uint64_t total) {
          while (client.got < total) {
            if (kPipe) waitPipe(pipe);
            while (queue->dispatch(0) >= 0) {
              if (client.got == uint64_t(kWarmUp)) t_counting = true;
            }
            if (!kPipe) std::this_thread::yield();
          }
        });
    double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(d);
    secs += d;
    orderOk = orderOk && client.orderOk;
    queue->unregisterNotificationClient(notifier);
    for (auto& p : s.sources) {
      p->handleInt.release();
      p->handle.release();
    }
    queue->destroy();
  }
  report(state, which, s, secs / double(state.iterations()), allocs / state.iterations(), orderOk);
}

void BM_Framework(benchmark::State& state) { frameworkRun<true>(state, 0); }
void BM_FrameworkNoPipe(benchmark::State& state) { frameworkRun<false>(state, 3); }

// kWake: 0 no pipe (the consumer polls), 1 one byte per message, 2 one byte
// when the producer list was empty.
template <int kWake>
void rawRun(benchmark::State& state, int which) {
  Setup s(int(state.range(0)));
  double secs = 0;
  uint64_t allocs = 0;
  bool orderOk = true;
  for (auto _ : state) {
    Pipe pipe;
    makePipe(pipe);
    NonReentrantMutex lock;
    DoubleQueue<RawMsg> queue(&lock);
    std::vector<uint32_t> next(s.sources.size(), 0);
    auto start = std::chrono::steady_clock::now();
    allocs += runThreads(
        s,
        [&](Producer& src, uint32_t seq) {
          RawMsg* m = Producer::take(src.raws, src.usedRaws, src.rawsBack);
          m->seq = seq;
          int32_t left = queue.put(m);
          if (kWake == 1 || (kWake == 2 && left == 1)) pipe.write("0", 1);
        },
        [&](uint64_t total) {
          uint64_t got = 0;
          while (got < total) {
            if (kWake != 0) waitPipe(pipe);
            if (kWake == 0) std::this_thread::yield();
            while (RawMsg* m = queue.get()) {
              if (m->seq != next[m->producer]) orderOk = false;
              next[m->producer] = m->seq + 1;
              m->owner->rawsBack.put(m);
              if (++got == uint64_t(kWarmUp)) t_counting = true;
            }
          }
        });
    double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(d);
    secs += d;
  }
  report(state, which, s, secs / double(state.iterations()), allocs / state.iterations(), orderOk);
}

void BM_RawPerMessagePipe(benchmark::State& state) { rawRun<1>(state, 1); }
void BM_RawBatchPipe(benchmark::State& state) { rawRun<2>(state, 2); }
void BM_RawNoPipe(benchmark::State& state) { rawRun<0>(state, 4); }

// The framework's own cost on one thread (see the top of the file).
void BM_OwnCostOneThread(benchmark::State& state) {
  constexpr int kBurst = 256;
  Setup s(1);
  Producer& src = *s.sources[0];
  CountNotifier notifier;
  OrderClient client;
  client.next.assign(1, 0);
  auto* queue = static_cast<EventQueueInt*>(EventQueue::create(QMX_String("Bench")));
  queue->registerNotificationClient(notifier, nullptr);
  src.handle = s.table->acquireHandle();
  src.handle->setClient(client);
  src.handle->setEventQueueInt(SmartPtr<EventQueueInt>(queue));
  src.handle->setEventSourceHandler(&s.handler);
  src.handle->setInterestSpec(s.spec);
  src.handleInt = SmartPtr<HandleInt>(src.handle);
  NonReentrantMutex lock;
  DoubleQueue<RawMsg> raw(&lock);
  uint32_t eventSeq = 0, rawSeq = 0, rawNext = 0;
  bool orderOk = true;
  qmx::bench::runPaired(
      state, 20,
      [&] {
        for (int i = 0; i < kBurst; ++i) {
          PooledEvent* e = Producer::take(src.events, src.usedEvents, src.eventsBack);
          e->seq = eventSeq++;
          e->setHandleInt(src.handleInt);
          e->incrementReference();  // the producer's reference
          queue->put(e);
          e->destroy();
        }
        while (queue->dispatch(0) >= 0) {
        }
      },
      [&] {
        for (int i = 0; i < kBurst; ++i) {
          RawMsg* m = Producer::take(src.raws, src.usedRaws, src.rawsBack);
          m->seq = rawSeq++;
          raw.put(m);
        }
        while (RawMsg* m = raw.get()) {
          if (m->seq != rawNext) orderOk = false;
          rawNext = m->seq + 1;
          m->owner->rawsBack.put(m);
        }
      });
  if (!client.orderOk || !orderOk || client.got != eventSeq) state.SkipWithError("events lost or out of order");
  // Per event rather than per burst.
  state.counters["subject_ns"] = state.counters["subject_ns"] / kBurst;
  state.counters["baseline_ns"] = state.counters["baseline_ns"] / kBurst;
  queue->unregisterNotificationClient(notifier);
  src.handleInt.release();
  src.handle.release();
  queue->destroy();
}

BENCHMARK(BM_OwnCostOneThread);
BENCHMARK(BM_Framework)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPerMessagePipe)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBatchPipe)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameworkNoPipe)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawNoPipe)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qmx::bench::allowedCpus();  // the set before any thread is pinned
  qmx::bench::pinThread(0);   // the consumer (the benchmark's thread)
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int producers : {1, 4, 8}) {
    const std::string arg = "/" + std::to_string(producers) + "/manual_time";
    const std::string p = " producers=" + std::to_string(producers);
    qmx::bench::printRatio(reporter, "framework/raw_per_msg" + p, "BM_Framework" + arg,
                           "BM_RawPerMessagePipe" + arg, "ns_per_event");
    qmx::bench::printRatio(reporter, "framework/raw_batch" + p, "BM_Framework" + arg,
                           "BM_RawBatchPipe" + arg, "ns_per_event");
    qmx::bench::printRatio(reporter, "framework_nopipe/raw_nopipe" + p, "BM_FrameworkNoPipe" + arg,
                           "BM_RawNoPipe" + arg, "ns_per_event");
  }
  qmx::bench::printRatio(reporter, "framework own cost/DoubleQueue, one thread",
                         qmx::bench::Figure{"BM_OwnCostOneThread", "subject_ns"},
                         qmx::bench::Figure{"BM_OwnCostOneThread", "baseline_ns"});
  for (int which : {0, 3}) {
    for (const auto& [producers, fw] : g_results[which]) {
      std::printf("%s producers=%d: %.0f ns/event, %.3f allocs/event\n",
                  which == 0 ? "framework" : "framework_nopipe", producers, fw.nsPerEvent,
                  fw.allocsPerEvent);
    }
  }
  return 0;
}
