/*
 * Holds back tasks and releases them in batches, paced either by how many sent tasks are still
 * unanswered or by a timer. Both queues share one waiting list and its count, which change
 * together through the append, take and unlink helpers. A batch goes task by task when there is no
 * processor, otherwise to the processor in one call. The count queue moves on when answers are
 * reported; the timer queue needs its owner to poll the timer, whose expiry calls sendBatch.
 */
#include "events/Throttle/ThrottleEventQueue.h"

#include <algorithm>

#include "foundation/Plat/Clock.h"

namespace qmx {
namespace common {

ThrottleTask::~ThrottleTask() = default;
ThrottleBatchProcessor::~ThrottleBatchProcessor() = default;
ThrottleTimer::~ThrottleTimer() = default;

// ---- ClockThrottleTimer ----

void ClockThrottleTimer::activeTimer() {
  // Arming again keeps the earlier due time, so repeated calls cannot postpone expiry.
  if (armed_) return;
  dueMs_ = support::monotonicMs() + offsetMs_;
  armed_ = true;
}

void ClockThrottleTimer::setTimerOffset(long seconds, short milliseconds) {
  offsetMs_ = static_cast<int64_t>(seconds) * 1000 + milliseconds;
}

int64_t ClockThrottleTimer::msUntilExpiry() const {
  // -1 means not armed, while 0 means due now.
  if (!armed_) return -1;
  return std::max<int64_t>(0, dueMs_ - support::monotonicMs());
}

bool ClockThrottleTimer::checkExpired() {
  if (!armed_ || support::monotonicMs() < dueMs_) return false;
  // Disarmed before the batch is sent, so that sendBatch can arm the next interval; activeTimer
  // would ignore an armed timer.
  armed_ = false;
  return true;
}

bool ClockThrottleTimer::fireIfDue(ThrottleEventQueue& queue) {
  if (!checkExpired()) return false;
  queue.sendBatch();
  return true;
}

// ---- ThrottleEventQueue ----

ThrottleEventQueue::~ThrottleEventQueue() { clearLists(); }

void ThrottleEventQueue::cancelAllWaitingActions() { clearLists(); }

bool ThrottleEventQueue::isWaiting(ThrottleTask* task) const {
  // Unlinked tasks are answered without walking the list.
  return static_cast<KVTDLink1*>(task)->isLinked() && waiting_.hasItem(task);
}

void ThrottleEventQueue::appendWaiting(ThrottleTask* task) {
  waiting_.appendItem(task);
  ++waitingCount_;
}

ThrottleTask* ThrottleEventQueue::takeWaitingHead() {
  ThrottleTask* task = waiting_.first();
  if (task != nullptr) unlinkWaiting(task);
  return task;
}

void ThrottleEventQueue::unlinkWaiting(ThrottleTask* task) {
  // The task must be on the waiting list, because the count drops unconditionally; callers check
  // isWaiting or take the list's head.
  waiting_.removeItem(task);
  --waitingCount_;
}

void ThrottleEventQueue::clearLists() {
  waiting_.removeAll();
  second_.removeAll();
  waitingCount_ = 0;
}

void ThrottleEventQueue::flushBatch(ThrottleBatch& batch) {
  // The processor is never called with an empty batch.
  if (!batch.isEmpty()) processor_->processThrottleBatch(batch);
  batch.removeAll();
}

// ---- ThrottleByCountQueue ----

ThrottleByCountQueue::ThrottleByCountQueue(int maxCount, int batchCount,
                                           ThrottleBatchProcessor* processor)
    : ThrottleEventQueue(processor),
      maxPending_(maxCount),
      batchSize_(std::min(batchCount, maxCount)) {}

ThrottleByCountQueue::~ThrottleByCountQueue() = default;

void ThrottleByCountQueue::cancelAllWaitingActions() {
  ThrottleEventQueue::cancelAllWaitingActions();
  // Tasks already sent stop counting too, so the full allowance is open again.
  pending_ = 0;
}

void ThrottleByCountQueue::enqueue(ThrottleTask* task) {
  if (task == nullptr || isWaiting(task)) return;
  // A new task also waits when there is room but others are queued, which keeps the sending order.
  if (pending_ >= maxPending_ || waitingCount() != 0) {
    appendWaiting(task);
    // With nothing pending, no answer would come to trigger a batch, so the queue is started here.
    releaseIfIdle();
    return;
  }
  if (task->processThrottleTask()) ++pending_;
}

void ThrottleByCountQueue::dequeue(ThrottleTask* task, bool received) {
  if (task == nullptr) return;
  if (received) {
    // An answer reported here releases a batch only once nothing is pending, whereas
    // indicateReceived releases as soon as a batch fits.
    answered();
    releaseIfIdle();
  } else if (isWaiting(task)) {
    unlinkWaiting(task);
  }
}

void ThrottleByCountQueue::indicateReceived() {
  answered();
  // With a maximum of 10 and a batch size of 4, sending resumes when pending falls to 6.
  if (maxPending_ - pending_ >= batchSize_) sendBatch();
}

void ThrottleByCountQueue::answered() {
  // Stops at 0, so an answer arriving after a cancel cannot push the count negative.
  if (pending_ > 0) --pending_;
}

void ThrottleByCountQueue::releaseIfIdle() {
  if (pending_ == 0 && waitingCount() != 0) sendBatch();
}

void ThrottleByCountQueue::sendBatch() {
  const int n = std::min(waitingCount(), static_cast<int>(batchSize_));
  if (processor() == nullptr) {
    // A task whose send fails is dropped, as on enqueue, and does not use up
    // room: the next waiting task takes its place in the batch.
    int released = 0;
    while (released < n && pending_ < maxPending_) {
      ThrottleTask* task = takeWaitingHead();
      if (task == nullptr) break;
      if (task->processThrottleTask()) {
        ++pending_;
        ++released;
      }
    }
    return;
  }
  ThrottleBatch batch;
  for (int i = 0; i < n && pending_ < maxPending_; ++i) {
    ThrottleTask* task = takeWaitingHead();
    if (task == nullptr) break;
    // Counted on hand-over, as the processor reports no result per task.
    ++pending_;
    batch.appendItem(task);
  }
  flushBatch(batch);
}

// ---- ThrottleByTimerQueue ----

ThrottleByTimerQueue::ThrottleByTimerQueue(int intervalMs, int batchCount, ThrottleTimer& timer,
                                           ThrottleBatchProcessor* processor)
    : ThrottleEventQueue(processor),
      interval_(intervalMs),
      batchSize_(batchCount),
      timer_(&timer) {}

ThrottleByTimerQueue::~ThrottleByTimerQueue() = default;

void ThrottleByTimerQueue::armTimer() {
  // An interval of 2500 ms is split into 2 s and 500 ms.
  timer_->setTimerOffset(interval_ / 1000, static_cast<short>(interval_ % 1000));
  timer_->activeTimer();
}

void ThrottleByTimerQueue::cancelAllWaitingActions() {
  timer_->deactivateTimer();
  if (!inSendBatch_) ThrottleEventQueue::cancelAllWaitingActions();
}

void ThrottleByTimerQueue::enqueue(ThrottleTask* task) {
  if (task == nullptr || isWaiting(task)) return;
  appendWaiting(task);
  // Only the first waiting task starts the timer; later ones join its interval.
  if (waitingCount() == 1) armTimer();
}

void ThrottleByTimerQueue::dequeue(ThrottleTask* task, bool received) {
  if (task == nullptr || received) return;
  // The timer keeps running even if the list is now empty; its expiry then sends nothing.
  if (isWaiting(task)) unlinkWaiting(task);
}

void ThrottleByTimerQueue::sendBatch() {
  inSendBatch_ = true;
  // Fixed up front, so tasks added while sending do not enlarge this batch.
  const int n = std::min(waitingCount(), static_cast<int>(batchSize_));
  if (processor() == nullptr) {
    for (int i = 0; i < n; ++i) {
      ThrottleTask* task = takeWaitingHead();
      if (task == nullptr) break;
      task->processThrottleTask();
    }
  } else {
    ThrottleBatch batch;
    for (int i = 0; i < n; ++i) {
      ThrottleTask* task = takeWaitingHead();
      if (task == nullptr) break;
      batch.appendItem(task);
    }
    flushBatch(batch);
  }
  inSendBatch_ = false;
  // The remainder waits another interval: 7 tasks with a batch size of 3 leave as 3, 3 and 1.
  if (waitingCount() != 0) armTimer();
}

}  // namespace common
}  // namespace qmx
