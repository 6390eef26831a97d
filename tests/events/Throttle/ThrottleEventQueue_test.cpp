/*
 * Drives a count-limited and a timer-driven throttle queue by hand and checks which tasks go out,
 * in what order, and what stays waiting. Tasks append their id to a shared log when released, so
 * order and totals are read from one vector. The count queue moves on when tasks are enqueued or
 * answers are reported through `indicateReceived` or `dequeue(task, true)`. The timer queue moves
 * on when `sendBatch` runs, called directly by the tests or through `fireIfDue` on the test clock.
 * With a batch processor, batches are recorded there instead of in the log.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "events/Throttle/ThrottleEventQueue.h"
#include "support/TestClock.h"

namespace qmx {
namespace {

using common::ThrottleBatch;
using common::ThrottleByCountQueue;
using common::ThrottleByTimerQueue;
using common::ThrottleTask;

// Records every release in `log` by id; answers `ok`.
struct Task : ThrottleTask {
  Task(int id, std::vector<int>* log) : id(id), log(log) {}
  bool processThrottleTask() override {
    log->push_back(id);
    // Runs after the id is logged and before `ok` is read, so a hook can call back into the queue
    // in the middle of a release.
    if (onRelease) onRelease();
    return ok;
  }
  int id;
  std::vector<int>* log;
  bool ok = true;
  std::function<void()> onRelease;
};

// Owns tasks with ids 0 to n-1. Each one points at this object's `released`, so a `Tasks` must
// stay where it was built. The tests declare it before the queue, so the tasks outlive the queue
// that links them.
struct Tasks {
  explicit Tasks(int n) {
    for (int i = 0; i < n; ++i) all.push_back(std::make_unique<Task>(i, &released));
  }
  Task* operator[](int i) { return all[i].get(); }
  std::vector<std::unique_ptr<Task>> all;
  std::vector<int> released;
};

// Never fires by itself: a test clears `armed` and calls `sendBatch` to play an expiry. `arms`
// counts only changes from unarmed to armed, so repeated activation while armed does not raise it.
struct FakeTimer : common::ThrottleTimer {
  void activeTimer() override {
    if (!armed) ++arms;
    armed = true;
  }
  void deactivateTimer() override { armed = false; }
  void setTimerOffset(long s, short ms) override {
    seconds = s;
    millis = ms;
  }
  bool armed = false;
  int arms = 0;
  long seconds = -1;
  short millis = -1;
};

// Only walks the batch, without unlinking tasks or calling `processThrottleTask`, so `released`
// gets no entry for them. The cast requires every queued task to be a `Task`.
struct RecordingProcessor : common::ThrottleBatchProcessor {
  void processThrottleBatch(ThrottleBatch& batch) override {
    std::vector<int> ids;
    for (ThrottleTask* t = batch.first(); t != nullptr; t = batch.next(t))
      ids.push_back(static_cast<Task*>(t)->id);
    batches.push_back(ids);
  }
  std::vector<std::vector<int>> batches;
};

TEST(ThrottleByCount, ReleasesUpToTheMaximumThenOnAnswers) {
  Tasks t(4);
  ThrottleByCountQueue q(2, 1, nullptr);
  for (int i = 0; i < 4; ++i) q.enqueue(t[i]);
  EXPECT_EQ(t.released, (std::vector<int>{0, 1}));
  EXPECT_EQ(q.getPendingCount(), 2);
  EXPECT_EQ(q.getWaitingCount(), 2);
  q.enqueue(t[2]);  // already waiting: unchanged
  EXPECT_EQ(q.getWaitingCount(), 2);

  // The answer drops pending from 2 to 1, which leaves room for a batch of one, so task 2 goes out
  // and pending is 2 again.
  q.indicateReceived();
  EXPECT_EQ(t.released, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(q.getPendingCount(), 2);

  q.dequeue(t[3], false);  // taken back before release
  EXPECT_EQ(q.getWaitingCount(), 0);
  // Null is ignored both ways; even with the answered flag set it does not lower the pending
  // count.
  q.enqueue(nullptr);
  q.dequeue(nullptr, true);
  EXPECT_EQ(q.getPendingCount(), 2);
}

TEST(ThrottleByCount, NothingOutstandingReleasesWhatWaits) {
  Tasks t(4);
  ThrottleByCountQueue q(2, 2, nullptr);
  for (int i = 0; i < 4; ++i) q.enqueue(t[i]);
  // An answer through dequeue releases nothing while another task is out...
  q.dequeue(t[0], true);
  EXPECT_EQ(t.released, (std::vector<int>{0, 1}));
  EXPECT_EQ(q.getPendingCount(), 1);
  // ...but once nothing is outstanding no answer will come to release the
  // waiting tasks, so they go out at once rather than stall.
  q.dequeue(t[1], true);
  EXPECT_EQ(t.released, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(q.getPendingCount(), 2);
  EXPECT_EQ(q.getWaitingCount(), 0);
}

TEST(ThrottleByCount, BatchSizeAndRoomRules) {
  struct Case {
    int max, batch, pendingBefore, expectPending, expectReleased;
  };
  // Maximum 10, batch 5: an answer at pending 6 leaves 5, room for a batch,
  // and 5 more go out; at 7 it leaves 6 and nothing goes. A batch count above
  // the maximum is cut to it (3 here: released once all 3 slots are free).
  for (const Case& c : {Case{10, 5, 6, 10, 5}, Case{10, 5, 7, 6, 0}, Case{3, 8, 1, 3, 3}}) {
    SCOPED_TRACE(testing::Message() << c.max << "/" << c.batch << "/" << c.pendingBefore);
    // Eight tasks more than the maximum, so exactly 8 wait in every case once the slots are full.
    Tasks t(c.max + 8);
    ThrottleByCountQueue q(c.max, c.batch, nullptr);
    for (int i = 0; i < c.max + 8; ++i) q.enqueue(t[i]);
    ASSERT_EQ(q.getPendingCount(), c.max);
    // Task 0 is already out, so each repeat just counts as one more answer. Pending stays at 1 or
    // more here, which keeps the waiting tasks from being released early.
    for (int i = c.pendingBefore; i < c.max; ++i) q.dequeue(t[0], true);
    ASSERT_EQ(q.getPendingCount(), c.pendingBefore);
    const size_t before = t.released.size();
    q.indicateReceived();
    EXPECT_EQ(q.getPendingCount(), c.expectPending);
    EXPECT_EQ(static_cast<int>(t.released.size() - before), c.expectReleased);
    EXPECT_EQ(q.getWaitingCount(), 8 - c.expectReleased);
  }
}

TEST(ThrottleByCount, FailedSendsUseNoRoomAndDoNotStall) {
  Tasks t(6);
  ThrottleByCountQueue q(2, 2, nullptr);
  t[0]->ok = false;
  q.enqueue(t[0]);  // fails: neither counted nor kept
  EXPECT_EQ(q.getPendingCount(), 0);
  EXPECT_EQ(q.getWaitingCount(), 0);

  q.enqueue(t[1]);
  q.enqueue(t[2]);
  for (int i = 3; i < 6; ++i) q.enqueue(t[i]);
  t[3]->ok = false;
  // The first answer leaves one free slot, too few for a batch of 2; the second frees both and
  // starts the release.
  q.indicateReceived();
  q.indicateReceived();
  // 3 failed and was dropped; 4 and 5 fill the two free slots.
  EXPECT_EQ(t.released, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(q.getPendingCount(), 2);
  EXPECT_EQ(q.getWaitingCount(), 0);
}

TEST(ThrottleByCount, CountNeverGoesBelowZero) {
  Tasks t(6);
  ThrottleByCountQueue q(2, 1, nullptr);
  q.enqueue(t[0]);
  q.enqueue(t[1]);
  q.enqueue(t[2]);
  q.cancelAllWaitingActions();  // forgets 2 and what was outstanding
  EXPECT_EQ(q.getPendingCount(), 0);
  EXPECT_EQ(q.getWaitingCount(), 0);
  // These answers arrive with pending already at 0. Were the count to go negative, more than 2
  // tasks could be out later.
  q.indicateReceived();  // late answers for 0 and 1
  q.dequeue(t[1], true);
  EXPECT_EQ(q.getPendingCount(), 0);
  // The maximum still holds afterwards.
  for (int i = 3; i < 6; ++i) q.enqueue(t[i]);
  EXPECT_EQ(q.getPendingCount(), 2);
  EXPECT_EQ(q.getWaitingCount(), 1);
}

TEST(ThrottleByCount, BatchProcessorReceivesTheBatchInOrder) {
  Tasks t(5);
  RecordingProcessor p;
  ThrottleByCountQueue q(2, 2, &p);
  // Tasks 0 and 1 find room at once and go out without the processor, which is why only one batch
  // is recorded below.
  for (int i = 0; i < 5; ++i) q.enqueue(t[i]);
  q.indicateReceived();
  q.indicateReceived();
  ASSERT_EQ(p.batches.size(), 1u);
  EXPECT_EQ(p.batches[0], (std::vector<int>{2, 3}));
  EXPECT_FALSE(static_cast<KVTDLink3*>(t[2])->isLinked());  // batch list emptied
  EXPECT_EQ(q.getPendingCount(), 2);
  EXPECT_EQ(q.getWaitingCount(), 1);
}

TEST(ThrottleByTimer, ReleasesBatchesPerExpiryAndRearms) {
  Tasks t(250);
  FakeTimer timer;
  ThrottleByTimerQueue q(50, 100, timer, nullptr);
  for (int i = 0; i < 250; ++i) q.enqueue(t[i]);
  EXPECT_TRUE(t.released.empty());  // never released by enqueue
  EXPECT_EQ(timer.arms, 1);
  EXPECT_EQ(timer.seconds, 0);
  EXPECT_EQ(timer.millis, 50);
  // The timer queue does not track outstanding tasks and reports -1 instead of a count.
  EXPECT_EQ(q.getPendingCount(), -1);

  // Running totals: two full batches of 100, then the remaining 50, after which the timer stays
  // unarmed.
  const std::vector<size_t> after{100, 200, 250};
  for (int expiry = 0; expiry < 3; ++expiry) {
    timer.armed = false;  // fired
    q.sendBatch();
    EXPECT_EQ(t.released.size(), after[expiry]);
    EXPECT_EQ(timer.armed, expiry < 2) << expiry;
  }
  for (int i = 0; i < 250; ++i) ASSERT_EQ(t.released[i], i);
}

TEST(ThrottleByTimer, IntervalSplitsIntoSecondsAndMilliseconds) {
  Tasks t(1);
  FakeTimer timer;
  ThrottleByTimerQueue q(1500, 1, timer, nullptr);
  q.enqueue(t[0]);
  EXPECT_EQ(timer.seconds, 1);
  EXPECT_EQ(timer.millis, 500);
}

TEST(ThrottleByTimer, CancelInsideABatchLeavesTheListsAlone) {
  Tasks t(5);
  FakeTimer timer;
  ThrottleByTimerQueue q(50, 2, timer, nullptr);
  for (int i = 0; i < 5; ++i) q.enqueue(t[i]);
  // The cancel arrives while tasks 0 and 1 are being sent and has no effect: 1 still goes out and
  // 2, 3 and 4 keep waiting.
  t[0]->onRelease = [&] { q.cancelAllWaitingActions(); };
  timer.armed = false;
  q.sendBatch();
  EXPECT_EQ(t.released, (std::vector<int>{0, 1}));
  EXPECT_EQ(q.getWaitingCount(), 3);
  EXPECT_TRUE(timer.armed);  // re-armed because tasks remain

  q.cancelAllWaitingActions();  // outside a batch: forgets them
  EXPECT_EQ(q.getWaitingCount(), 0);
  EXPECT_FALSE(timer.armed);
  // Task 4 was never released, so only the cancel can have unlinked it.
  EXPECT_FALSE(static_cast<KVTDLink1*>(t[4])->isLinked());
}

TEST(ThrottleByTimer, BatchProcessorAndTakeBack) {
  Tasks t(3);
  FakeTimer timer;
  RecordingProcessor p;
  ThrottleByTimerQueue q(50, 5, timer, &p);
  for (int i = 0; i < 3; ++i) q.enqueue(t[i]);
  q.dequeue(t[1], false);
  q.dequeue(t[1], false);  // no longer waiting: ignored
  // The two tasks left go out although the batch size is 5; a partial batch does not wait to fill
  // up.
  q.sendBatch();
  ASSERT_EQ(p.batches.size(), 1u);
  EXPECT_EQ(p.batches[0], (std::vector<int>{0, 2}));
  EXPECT_TRUE(t.released.empty());
}

TEST(ClockThrottleTimer, ExpiresFromTheMonotonicClock) {
  test::ScopedTestClock clock;
  Tasks t(3);
  common::ClockThrottleTimer timer;
  ThrottleByTimerQueue q(1500, 2, timer, nullptr);
  // -1 means not armed; the first enqueue starts the interval.
  EXPECT_EQ(timer.msUntilExpiry(), -1);
  for (int i = 0; i < 3; ++i) q.enqueue(t[i]);
  EXPECT_EQ(timer.msUntilExpiry(), 1500);
  // One millisecond short of the interval is not due; exactly 1500 is.
  clock->advanceMs(1499);
  EXPECT_FALSE(timer.fireIfDue(q));
  clock->advanceMs(1);
  EXPECT_TRUE(timer.fireIfDue(q));
  EXPECT_EQ(t.released.size(), 2u);
  EXPECT_TRUE(timer.isArmed());  // one task left
  // The re-armed timer counts a full interval from the last firing.
  clock->advanceMs(1500);
  EXPECT_TRUE(timer.fireIfDue(q));
  EXPECT_EQ(t.released.size(), 3u);
  EXPECT_FALSE(timer.isArmed());
  EXPECT_FALSE(timer.fireIfDue(q));
}

}  // namespace
}  // namespace qmx
