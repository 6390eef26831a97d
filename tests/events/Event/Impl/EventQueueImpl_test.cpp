// Event queue on one thread: dispatch results, notifications, stale events,
// names, groups, and a client that throws.
#include "events/Event/Impl/EventQueueImpl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "EventTestSupport.h"
#include "common/Exception/InvalidUsageException.h"
#include "events/Event/ComplEvent.h"
#include "events/Event/DeliveryRun.h"

namespace qmx {
namespace test {
namespace {

using common::DISPATCH_DEACTIVATED;
using common::DISPATCH_GROUP_MEMBER;
using common::DISPATCH_NO_EVENT;
using common::DISPATCH_NO_STREAMS;
using common::EventPutBatch;
using common::EventQueue;
using common::QMX_String;

class EventQueueTest : public ::testing::Test {
 protected:
  EventQueueTest() : table(HandleTable::acquire()) {}

  SmartPtr<HandleSetInt> stream(bool completion = false) {
    return openStream(*table, client, handler, q.queue, completion);
  }
  void put(const SmartPtr<HandleSetInt>& h, int32_t seq = 0, int32_t msgType = 101) {
    TestEvent* e = makeEvent(h, &disposed, seq, msgType);
    SmartPtr<EventMsg> producer(e);  // the producer's own reference
    h->getEventQueueInt()->put(e);
  }
  // `n` events of the run class below, numbered from 0, to the stream's queue.
  void putRunEvents(const SmartPtr<HandleSetInt>& h, int n);
  // From now on the client records the sequence number of each event in
  // `seqs`.
  void recordSeqs() {
    client.onEvent = [this](const common::Event& e) {
      seqs.push_back(static_cast<const TestEvent&>(e).seq());
    };
  }

  SmartPtr<HandleTable> table;
  TestHandler handler;
  RecordingClient client;
  // Notification clients outlive the queue, which tells them of its end.
  CountingNotifier n, a, b;
  QueueHolder q{"Q"};
  std::atomic<int> disposed{0};
  std::vector<int32_t> seqs;
};

TEST_F(EventQueueTest, EmptyQueueResults) {
  EXPECT_EQ(q.queue->dispatch(0), DISPATCH_NO_EVENT);
  // No stream open: an endless wait could never end.
  EXPECT_EQ(q.queue->dispatch(-1), DISPATCH_NO_STREAMS);
  SmartPtr<HandleSetInt> h = stream();
  EXPECT_TRUE(q.queue->hasActiveEventStreams());
  EXPECT_EQ(q.queue->dispatch(0), DISPATCH_NO_EVENT);
  // A short finite wait with a stream open times out.
  EXPECT_EQ(q.queue->dispatch(5), DISPATCH_NO_EVENT);
  q.queue->deactivate();
  EXPECT_EQ(q.queue->dispatch(0), DISPATCH_DEACTIVATED);
  EXPECT_EQ(q.queue->dispatch(-1), DISPATCH_DEACTIVATED);
}

TEST_F(EventQueueTest, ResultCountsOnlyTheConsumerList) {
  SmartPtr<HandleSetInt> h = stream();
  for (int i = 0; i < 3; ++i) put(h, i);
  EXPECT_EQ(q.queue->size(), 3);
  EXPECT_EQ(q.queue->dispatch(0), 2);
  put(h, 3);  // lands in the producer list, not counted yet
  EXPECT_EQ(q.queue->dispatch(0), 1);
  EXPECT_EQ(q.queue->dispatch(0), 0);
  EXPECT_EQ(q.queue->dispatch(0), 0);  // took the producer list over
  EXPECT_EQ(q.queue->dispatch(0), DISPATCH_NO_EVENT);
  ASSERT_EQ(client.types.size(), 4u);
  EXPECT_EQ(client.handles[0], h.get());
  EXPECT_EQ(disposed.load(), 4);
  EXPECT_EQ(q.queue->size(), 0);
}

// size() counts the events on both lists at every step: across the moves of
// the producer list, for events discarded by dispatch, and when a
// notification client asks from inside notify() (the event it is told about
// is counted already).
TEST_F(EventQueueTest, SizeCountsBothListsAtEveryStep) {
  class SizeNotifier : public common::DispatchableNotificationClient {
   public:
    explicit SizeNotifier(EventQueueInt* q) : q_(q) {}
    void notify(common::Dispatchable&, void*) override { sizes.push_back(q_->size()); }
    std::vector<int32_t> sizes;

   private:
    EventQueueInt* q_;
  };
  SizeNotifier sizes(q.queue);
  q.queue->registerNotificationClient(sizes, nullptr);
  SmartPtr<HandleSetInt> h = stream();
  SmartPtr<HandleSetInt> stale = stream();
  struct Step {
    char op;  // P put, S put on the other stream, D dispatch(0), X the other stream
              // goes stale, then dispatch(0)
    int32_t size;
  };
  // P: producer list, C: consumer list.
  const Step steps[] = {
      {'P', 1},  // P1
      {'P', 2},  // P2
      {'D', 1},  // move: C2, one delivered
      {'P', 2},  // P1 C1
      {'S', 3},  // P2 C1
      {'P', 4},  // P3 C1
      {'D', 3},  // P3
      {'D', 2},  // move: C3, one delivered
      {'X', 0},  // the stale one discarded, the next delivered in the same call
      {'D', 0},  // nothing left
  };
  int32_t seq = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << "step " << (&st - steps) << " " << st.op);
    if (st.op == 'P') put(h, seq++);
    if (st.op == 'S') put(stale, seq++);
    if (st.op == 'X') stale->setInactive();
    if (st.op == 'D' || st.op == 'X') q.queue->dispatch(0);
    EXPECT_EQ(q.queue->size(), st.size);
  }
  EXPECT_EQ(sizes.sizes, (std::vector<int32_t>{1, 2, 2, 3, 4}));
  EXPECT_EQ(client.types.size(), 4u);  // five put, one discarded
  q.queue->unregisterNotificationClient(sizes);
}

TEST_F(EventQueueTest, NotifiesOncePerAcceptedPutOnly) {
  int closure = 0;
  q.queue->registerNotificationClient(n, &closure);
  SmartPtr<HandleSetInt> h = stream();
  for (int i = 0; i < 3; ++i) put(h);
  EXPECT_EQ(n.calls.load(), 3);
  EXPECT_EQ(n.last, q.queue);
  EXPECT_EQ(n.lastClosure, &closure);

  h->setInactive();
  put(h);  // refused: stream inactive
  EXPECT_EQ(n.calls.load(), 3);
  EXPECT_EQ(q.queue->size(), 3);
  EXPECT_EQ(disposed.load(), 1);  // the refused one is gone at once
}

TEST_F(EventQueueTest, RegisterAThenBUnregisterBLeavesNone) {
  q.queue->registerNotificationClient(a, nullptr);
  q.queue->registerNotificationClient(b, nullptr);
  q.queue->unregisterNotificationClient(b);
  SmartPtr<HandleSetInt> h = stream();
  put(h);
  EXPECT_EQ(a.calls.load() + b.calls.load(), 0);
  // Unregistering a client that is not the current one changes nothing.
  q.queue->registerNotificationClient(a, nullptr);
  q.queue->unregisterNotificationClient(b);
  put(h);
  EXPECT_EQ(a.calls.load(), 1);
}

TEST_F(EventQueueTest, DeactivatedQueueDeliversWhatItHoldsThenReportsDeactivated) {
  q.queue->registerNotificationClient(n, nullptr);
  SmartPtr<HandleSetInt> h = stream();
  put(h, 1);
  q.queue->deactivate();
  EXPECT_EQ(n.calls.load(), 2);  // the put and the deactivation
  put(h, 2);                     // refused without notice
  EXPECT_EQ(n.calls.load(), 2);
  EXPECT_EQ(q.queue->dispatch(0), 0);
  EXPECT_EQ(q.queue->dispatch(0), DISPATCH_DEACTIVATED);
  EXPECT_EQ(client.types.size(), 1u);
  EXPECT_EQ(disposed.load(), 2);
}

// Whether an event queued for a stream is delivered after its handle was
// switched off, by kind of event; and whether put accepts it once switched
// off.
TEST_F(EventQueueTest, StaleEventsAtPutAndAtDispatch) {
  struct Row {
    int line;
    int32_t msgType;
    bool lastOfStream;
    bool deliveredWhenSwitchedOffAfterPut;
    bool acceptedWhenSwitchedOffBeforePut;
  };
  const Row rows[] = {
      {__LINE__, 101, false, false, false},  // ordinary event
      {__LINE__, 101, true, true, false},    // last of its stream
      {__LINE__, 2, false, true, true},      // completion message type
      {__LINE__, 2, true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Put in a batch, the event is checked at put() all the same: the batch
    // closes only after the stream was switched off.
    for (bool batched : {false, true})
      for (bool before : {false, true}) {
        SCOPED_TRACE(batched ? "in a put batch" : "put alone");
        RecordingClient c;
        SmartPtr<HandleSetInt> h = openStream(*table, c, handler, q.queue);
        std::optional<EventPutBatch> batch;
        if (batched) batch.emplace();
        if (before) h->setInactive();
        TestEvent* e = makeEvent(h, &disposed, 0, r.msgType);
        e->setLastEventFromEventStream(r.lastOfStream);
        SmartPtr<EventMsg> producer(e);
        q.queue->put(e);
        producer.release();
        if (!before) h->setInactive();
        batch.reset();
        bool expected =
            before ? r.acceptedWhenSwitchedOffBeforePut : r.deliveredWhenSwitchedOffAfterPut;
        EXPECT_EQ(q.queue->dispatch(0), expected ? 0 : DISPATCH_NO_EVENT);
        EXPECT_EQ(c.types.size(), expected ? 1u : 0u);
      }
  }
}

// An adopting put takes the producer's reference over: the event is queued
// with that one reference, or disposed of at once where a put would have
// refused it, and the queue's delivery (or a refusal at hand-over) drops
// the last one. Alone and in a put batch.
TEST_F(EventQueueTest, AnAdoptingPutQueuesOrDropsTheProducersOwnReference) {
  enum class Path { Delivered, StreamSwitchedOff, QueueDeactivated };
  struct Row {
    int line;
    Path path;
    bool batched;
    int32_t countAfterPut;    // the event's count once put (-1: disposed of)
    int disposedBeforeClose;  // disposals before the batch closes
    bool delivered;
  };
  const Row rows[] = {
      {__LINE__, Path::Delivered, false, 1, 0, true},
      {__LINE__, Path::Delivered, true, 1, 0, true},
      {__LINE__, Path::StreamSwitchedOff, false, -1, 1, false},
      {__LINE__, Path::StreamSwitchedOff, true, -1, 1, false},
      {__LINE__, Path::QueueDeactivated, false, -1, 1, false},
      // Gathered; the hand-over finds the queue closed.
      {__LINE__, Path::QueueDeactivated, true, 1, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    QueueHolder queue("Adopting");
    RecordingClient c;
    std::atomic<int> gone{0};
    SmartPtr<HandleSetInt> h = openStream(*table, c, handler, queue.queue);
    if (r.path == Path::StreamSwitchedOff) h->setInactive();
    std::optional<EventPutBatch> batch;
    if (r.batched) batch.emplace();
    if (r.path == Path::QueueDeactivated) queue.queue->deactivate();
    TestEvent* e = makeEvent(h, &gone);
    SmartPtr<EventMsg> producer(e);
    EXPECT_EQ(producer.detach(), e);
    EXPECT_TRUE(producer.isNull());
    queue.queue->putAdopting(e);
    if (r.countAfterPut >= 0) EXPECT_EQ(e->referenceCount(), r.countAfterPut);
    EXPECT_EQ(gone.load(), r.disposedBeforeClose);
    batch.reset();
    queue.queue->dispatch(0);
    EXPECT_EQ(c.types.size(), r.delivered ? 1u : 0u);
    EXPECT_EQ(gone.load(), 1) << "the one reference, dropped once";
  }
}

// A put batch hands its events over, in their order and notified once
// each, only when it closes, when the thread puts to another queue, or when
// it is full; a batch opened inside it joins it.
TEST_F(EventQueueTest, APutBatchHandsOverWhenItClosesFillsOrTheQueueChanges) {
  constexpr int32_t kFull = static_cast<int32_t>(EventPutBatch::kCapacity);
  QueueHolder other("O");
  CountingNotifier otherNotified;
  q.queue->registerNotificationClient(n, nullptr);
  other.queue->registerNotificationClient(otherNotified, nullptr);
  SmartPtr<HandleSetInt> h = stream();
  SmartPtr<HandleSetInt> o = openStream(*table, client, handler, other.queue);
  recordSeqs();
  {
    EventPutBatch batch;
    put(h, 0);
    put(h, 1);
    EXPECT_EQ(n.calls.load(), 0) << "gathered";
    put(o, 100);
    EXPECT_EQ(n.calls.load(), 2) << "handed over when another queue is put to";
    EXPECT_EQ(otherNotified.calls.load(), 0);
    {
      EventPutBatch inner;
      put(h, 2);
    }
    EXPECT_EQ(otherNotified.calls.load(), 1);
    EXPECT_EQ(n.calls.load(), 2) << "the joined batch's close hands over nothing";
    for (int32_t i = 3; i < 1 + kFull; ++i) put(h, i);
    EXPECT_EQ(n.calls.load(), 2) << "one short of full";
    put(h, 1 + kFull);
    EXPECT_EQ(n.calls.load(), 2 + kFull) << "handed over when full";
    put(h, 2 + kFull);
    EXPECT_EQ(n.calls.load(), 2 + kFull);
  }
  EXPECT_EQ(n.calls.load(), 3 + kFull);
  while (q.queue->dispatch(0) >= 0) {
  }
  std::vector<int32_t> expected;
  for (int32_t i = 0; i < 3 + kFull; ++i) expected.push_back(i);
  EXPECT_EQ(seqs, expected);
  seqs.clear();
  EXPECT_EQ(other.queue->dispatch(0), 0);
  EXPECT_EQ(seqs, std::vector<int32_t>{100});
  q.queue->unregisterNotificationClient(n);
  other.queue->unregisterNotificationClient(otherNotified);
}

// What the thread gathered comes in before what it does next with the
// queue: its size, its own dispatch once the queue looks empty, and its
// deactivation (later events are refused when the batch hands over).
TEST_F(EventQueueTest, APutBatchGoesInBeforeTheThreadsOwnDispatchSizeAndDeactivate) {
  SmartPtr<HandleSetInt> h = stream();
  recordSeqs();
  {
    EventPutBatch batch;
    put(h, 0);
    put(h, 1);
    EXPECT_EQ(q.queue->size(), 2);
    put(h, 2);
    EXPECT_EQ(q.queue->dispatch(0), 1);
    EXPECT_EQ(q.queue->dispatch(0), 0);
    EXPECT_EQ(q.queue->dispatch(0), 0) << "the gathered event, found when the queue ran dry";
    put(h, 3);
    q.queue->deactivate();
    put(h, 4);
    EXPECT_EQ(disposed.load(), 3);
    EXPECT_EQ(q.queue->dispatch(0), 0);
    EXPECT_EQ(q.queue->dispatch(0), DISPATCH_DEACTIVATED);
    EXPECT_EQ(disposed.load(), 5) << "the late one refused when the queue ran dry";
  }
  EXPECT_EQ(disposed.load(), 5);
  EXPECT_EQ(seqs, (std::vector<int32_t>{0, 1, 2, 3}));
}

// The batch's stream count keeps a queue destroyed while events wait in the
// batch: they go in and are drained by destroy(), and the queue is deleted
// when the batch closes (ASan checks both).
TEST_F(EventQueueTest, APutBatchKeepsItsQueueUntilItCloses) {
  EventQueueInt* queue = static_cast<EventQueueInt*>(EventQueue::create(QMX_String("Batched")));
  SmartPtr<HandleSetInt> h = openStream(*table, client, handler, queue);
  {
    EventPutBatch batch;
    TestEvent* e = makeEvent(h, &disposed);
    SmartPtr<EventMsg> producer(e);
    queue->put(e);
    producer.release();
    h.release();  // the stream's count goes; the event still holds its handle
    queue->destroy();
    EXPECT_EQ(disposed.load(), 1);
    EXPECT_EQ(queue->referenceCount(), 1) << "the batch's count alone";
  }
  EXPECT_TRUE(client.types.empty());
}

TEST_F(EventQueueTest, DispatchSkipsStaleEventsInOneCall) {
  SmartPtr<HandleSetInt> gone = stream();
  SmartPtr<HandleSetInt> live = stream();
  put(gone, 1);
  put(gone, 2);
  put(live, 3);
  gone->setInactive();
  EXPECT_EQ(q.queue->dispatch(0), 0);
  ASSERT_EQ(client.handles.size(), 1u);
  EXPECT_EQ(client.handles[0], live.get());
  EXPECT_EQ(disposed.load(), 3);
}

// dispatchIfFree() drops a closed stream's backlog a run at a time, so a
// caller that bounds its time looks at its clock between runs; the events
// after the backlog still come, in their order.
TEST_F(EventQueueTest, DispatchIfFreeDropsALongStaleRunInParts) {
  constexpr int32_t kRun = common::EventQueueImpl::kStaleDropsPerCall;
  recordSeqs();
  SmartPtr<HandleSetInt> gone = stream();
  SmartPtr<HandleSetInt> live = stream();
  for (int32_t i = 0; i < 2 * kRun + 10; ++i) put(gone, i);
  put(live, 1000);
  gone->setInactive();
  EXPECT_EQ(q.queue->dispatchIfFree(), kRun + 11) << "one run dropped, nothing delivered";
  EXPECT_EQ(disposed.load(), kRun);
  EXPECT_EQ(q.queue->dispatchIfFree(), 11);
  EXPECT_TRUE(seqs.empty());
  EXPECT_EQ(q.queue->dispatchIfFree(), 0) << "the last ten dropped, then the live one delivered";
  EXPECT_EQ(seqs, std::vector<int32_t>{1000});
  EXPECT_EQ(q.queue->dispatchIfFree(), DISPATCH_NO_EVENT);
  EXPECT_EQ(disposed.load(), 2 * kRun + 11);
}

TEST_F(EventQueueTest, SwitchedOffEventSourceStopsItsStreams) {
  SmartPtr<HandleSetInt> h = stream();
  SmartPtr<HandleSetInt> md = stream();
  md->setMDHandle();
  handler.setUnsubscribed();  // only market-data streams depend on this
  put(h);
  put(md);
  EXPECT_EQ(q.queue->size(), 1);
  handler.setSubscribed();
  handler.setEventSourceInactive();  // every stream of the source
  put(h);
  put(md);
  EXPECT_EQ(q.queue->size(), 1);
  EXPECT_EQ(q.queue->dispatch(0), DISPATCH_NO_EVENT);  // the queued one went stale
  handler.setEventSourceActive();
}

TEST_F(EventQueueTest, ClientThrowingReleasesEventAndHandleAndKeepsQueueUsable) {
  SmartPtr<HandleSetInt> h = stream();
  put(h, 1);
  put(h, 2);
  client.throwOnEvent = true;
  EXPECT_THROW(q.queue->dispatch(0), std::runtime_error);
  EXPECT_EQ(disposed.load(), 1);  // the event was not leaked
  client.throwOnEvent = false;
  EXPECT_EQ(q.queue->dispatch(0), 0);  // the next one still comes
  EXPECT_EQ(disposed.load(), 2);
  EXPECT_EQ(q.queue->dispatch(0), DISPATCH_NO_EVENT);

  // The stream closes: its handle goes back to the pool and the queue's
  // stream count falls back to the creator's reference.
  h.release();
  EXPECT_FALSE(q.queue->hasActiveEventStreams());
  EXPECT_EQ(q.queue->dispatch(-1), DISPATCH_NO_STREAMS);
}

// A pooled event class in miniature: a last release made while the queue
// drops a delivered event's reference keeps the event in the thread's run;
// the run's end deletes what it kept and is counted.
struct MiniRun {
  static void end() {
    ++ends;
    for (TestEvent* e : kept) e->TestEvent::dispose();
    kept.clear();
  }
  static int ends;
  static std::vector<TestEvent*> kept;
};
int MiniRun::ends = 0;
std::vector<TestEvent*> MiniRun::kept;

class RunEvent : public TestEvent {
 public:
  using TestEvent::TestEvent;
  void dispose() override {
    if (common::DeliveryRun::dropping() && common::DeliveryRun::enlist(&MiniRun::end)) {
      handle_.release();  // emptied at once, as the pooled classes are
      MiniRun::kept.push_back(this);
      return;
    }
    TestEvent::dispose();
  }
};

void EventQueueTest::putRunEvents(const SmartPtr<HandleSetInt>& h, int n) {
  for (int i = 0; i < n; ++i) {
    SmartPtr<HandleInt> counted(h);
    SmartPtr<EventMsg> e(new RunEvent(101, 101, &disposed, i));
    e->setHandleInt(counted);
    h->getEventQueueInt()->put(e.get());
  }
}

// The thread's run stays open while taken-over events remain, and ends
// when a delivery leaves none, when a dispatch finds nothing (also after
// dropping stale events) and when the queue is deactivated or destroyed.
TEST_F(EventQueueTest, DeliveredEventsJoinTheThreadsRunUntilTheQueueRunsDryOrCloses) {
  struct Row {
    int line;
    const char* how;
  };
  const Row rows[] = {{__LINE__, "last delivery"},
                      {__LINE__, "stale then nothing"},
                      {__LINE__, "deactivate"},
                      {__LINE__, "destroy"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const std::string how = r.how;
    MiniRun::ends = 0;
    disposed = 0;
    QueueHolder queue("Runs");
    SmartPtr<HandleSetInt> h = openStream(*table, client, handler, queue.queue);
    putRunEvents(h, 2);
    const int32_t handleRefs = h->referenceCount();
    ASSERT_EQ(queue.queue->dispatch(0), 1);
    EXPECT_EQ(MiniRun::kept.size(), 1u);
    EXPECT_EQ(MiniRun::ends, 0);
    EXPECT_EQ(disposed.load(), 0);
    // The kept event let go of its handle at once.
    EXPECT_EQ(h->referenceCount(), handleRefs - 1);
    if (how == "last delivery") {
      EXPECT_EQ(queue.queue->dispatch(0), 0);
    } else if (how == "stale then nothing") {
      h->setInactive();
      EXPECT_EQ(queue.queue->dispatch(0), DISPATCH_NO_EVENT);
    } else if (how == "deactivate") {
      queue.queue->deactivate();
    } else {
      queue.queue->destroy();
      queue.queue = nullptr;
    }
    EXPECT_EQ(MiniRun::ends, 1);
    EXPECT_TRUE(MiniRun::kept.empty());
    // A deactivated queue still holds the second event; a destroyed one let
    // go of it at once.
    EXPECT_EQ(disposed.load(), how == "deactivate" ? 1 : 2);
  }
}

// Releases other than the queue's of a delivered event go back at once: a
// client's clone destroyed after the dispatch, and the events a queue drops
// undelivered when it is destroyed.
TEST_F(EventQueueTest, ReleasesOutsideADeliveryJoinNoRun) {
  MiniRun::ends = 0;
  std::vector<const common::Event*> clones;
  client.onEvent = [&](const common::Event& e) { clones.push_back(e.clone()); };
  QueueHolder queue("Runs");
  SmartPtr<HandleSetInt> h = openStream(*table, client, handler, queue.queue);
  putRunEvents(h, 3);
  ASSERT_EQ(queue.queue->dispatch(0), 2);
  ASSERT_EQ(clones.size(), 1u);
  const_cast<common::Event*>(clones[0])->destroy();
  EXPECT_EQ(disposed.load(), 1);
  EXPECT_TRUE(MiniRun::kept.empty());
  client.onEvent = nullptr;
  queue.queue->destroy();
  queue.queue = nullptr;
  EXPECT_EQ(disposed.load(), 3);
  EXPECT_TRUE(MiniRun::kept.empty());
}

TEST_F(EventQueueTest, NamesCarryARunningNumberPerLiveName) {
  EventQueue* a = EventQueue::create(QMX_String("Queue1"));
  EventQueue* b = EventQueue::create(QMX_String("Queue1"));
  EventQueue* other = EventQueue::create(QMX_String(""));
  EXPECT_STREQ(a->getName().c_str(), "Queue11");
  EXPECT_STREQ(b->getName().c_str(), "Queue12");
  EXPECT_STREQ(other->getName().c_str(), "1");
  a->destroy();
  EventQueue* c = EventQueue::create(QMX_String("Queue1"));
  EXPECT_STREQ(c->getName().c_str(), "Queue13");  // the name is still in use
  b->destroy();
  c->destroy();
  other->destroy();
  EventQueue* d = EventQueue::create(QMX_String("Queue1"));
  EXPECT_STREQ(d->getName().c_str(), "Queue11");  // restarts once all are gone
  d->destroy();
}

TEST_F(EventQueueTest, QueueOutlivesDestroyWhileStreamsHoldIt) {
  EventQueueInt* queue = static_cast<EventQueueInt*>(EventQueue::create(QMX_String("Kept")));
  SmartPtr<HandleSetInt> h = openStream(*table, client, handler, queue);
  TestEvent* e = makeEvent(h, &disposed);
  SmartPtr<EventMsg> producer(e);
  queue->put(e);
  producer.release();
  queue->destroy();               // drains and drops the creator's reference
  EXPECT_EQ(disposed.load(), 1);  // the waiting event was released
  EXPECT_FALSE(queue->isActive());
  TestEvent* late = makeEvent(h, &disposed);
  SmartPtr<EventMsg> lateRef(late);
  queue->put(late);  // refused: deactivated
  lateRef.release();
  EXPECT_EQ(disposed.load(), 2);
  h.release();  // last reference: the queue is deleted now (ASan checks)
}

class StubGroup : public common::EventQueueGroup {
 public:
  StubGroup() : EventQueueGroup(QMX_String("Group")) {}
  void notifyFromEventQueue() override { ++hooks; }
  bool hasActiveEventStreams() const override { return false; }
  void destroy() override {}
  int32_t dispatch(int32_t) override { return DISPATCH_NO_EVENT; }
  void deactivate() override {}
  void registerNotificationClient(common::DispatchableNotificationClient&, void*) override {}
  void unregisterNotificationClient(common::DispatchableNotificationClient&) override {}
  int hooks = 0;
};

TEST_F(EventQueueTest, GroupMemberRefusesDirectUseWithExactTexts) {
  StubGroup group;
  q.queue->setEventQueueGroup(&group);
  EXPECT_EQ(q.queue->dispatch(0), DISPATCH_GROUP_MEMBER);

  struct Row {
    int line;
    std::function<void()> call;
    const char* text;
  };
  const Row rows[] = {
      {__LINE__, [&] { q.queue->registerNotificationClient(n, nullptr); },
       "Invalid attempt to call registerNotificationClient() on a queue which is part of a "
       "queue group."},
      {__LINE__, [&] { q.queue->unregisterNotificationClient(n); },
       "Invalid attempt to call unregisterNotifcationClient() on a queue which is part of a "
       "queue group."},
      {__LINE__, [&] { q.queue->destroy(); },
       "Invalid attempt to call destroy() on a queue which is part of a queue group."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    try {
      r.call();
      ADD_FAILURE() << "no exception";
    } catch (const common::InvalidUsageException& e) {
      EXPECT_EQ(e.getErrorType(), 1);
      EXPECT_EQ(e.getSeverity(), 1);
      EXPECT_EQ(e.getClassification(), 4);
      EXPECT_EQ(e.getStatus().getState(), 2);
      EXPECT_EQ(e.getStatus().getStatusCode(), 1);
      EXPECT_STREQ(e.getStatus().getStatusText().c_str(), r.text);
    }
  }

  // The group's own paths work: hooks on the first event of a batch, its
  // notification client told with the group, dispatch only through it.
  q.queue->registerNotificationClientFromGroup(n, nullptr);
  SmartPtr<HandleSetInt> h = stream();
  put(h);
  put(h);
  EXPECT_EQ(group.hooks, 1);
  EXPECT_EQ(n.calls.load(), 2);
  EXPECT_EQ(n.last, &group);
  EXPECT_EQ(q.queue->dispatchFromGroup(), 1);
  EXPECT_EQ(q.queue->dispatch(0), DISPATCH_GROUP_MEMBER);
  EXPECT_EQ(q.queue->dispatchFromGroup(), 0);
  h.release();  // last stream closed: the group hears of it
  EXPECT_EQ(group.hooks, 2);

  q.queue->deactivateFromGroup();
  EXPECT_FALSE(q.queue->isActive());
  q.queue->destroy(true);
  q.queue = nullptr;
}

}  // namespace
}  // namespace test
}  // namespace qmx
