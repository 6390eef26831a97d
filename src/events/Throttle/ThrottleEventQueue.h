// Throttling queues: limit how fast units of work (tasks) are released to a
// server. The owner offers each task; the queue releases it at once
// (processThrottleTask(), as a rule a request sent) or keeps it waiting and
// releases it later, in batches, in the order the tasks were offered.
//
//   by count: at most `maxCount` released tasks are outstanding (released and
//             not yet answered); each answer the owner reports frees room, and
//             a batch is released once a batch's worth of room is free.
//   by timer: every task waits; each expiry of the owner's timer releases at
//             most `batchCount` tasks, and the timer is armed again while tasks
//             remain.
//
// A batch can instead go as a whole to a ThrottleBatchProcessor, which releases
// the tasks itself.
//
// Tasks belong to their owner, never to a queue; a task must be dequeued before
// it is destroyed. The queues take no lock: every call on one queue, the
// timer's expiry included, comes from the owner's thread.
#pragma once

#include <cstdint>

#include "foundation/Util/Struct/KVTDLinkList.h"
#include "foundation/Util/Struct/KVTLink.h"

namespace qmx {
namespace common {

// Link 1: a queue's waiting list; link 2: the queue's second list; link 3: a
// batch handed to a batch processor.
class ThrottleTask : public KVTDLink1, public KVTDLink2, public KVTDLink3 {
 public:
  ThrottleTask() = default;
  ThrottleTask(const ThrottleTask&) = delete;
  ThrottleTask& operator=(const ThrottleTask&) = delete;
  virtual ~ThrottleTask();
  // Does the work (sends the request); false when it could not.
  virtual bool processThrottleTask() { return true; }
};

using ThrottleBatch = KVTLiteDLinkList<ThrottleTask, KVTDLink3>;

class ThrottleBatchProcessor {
 public:
  virtual ~ThrottleBatchProcessor();
  // Receives the released tasks in order on their link 3 and releases them.
  // Must not keep the list: the queue empties it when the call returns.
  virtual void processThrottleBatch(ThrottleBatch& batch) { (void)batch; }
};

// The owner's timer; the owner calls the queue's sendBatch() when it expires.
class ThrottleTimer {
 public:
  virtual ~ThrottleTimer();
  // Arms the timer unless it is already armed.
  virtual void activeTimer() {}
  // Disarms it when it is armed.
  virtual void deactivateTimer() {}
  // Delay of the next expiry: whole seconds and milliseconds.
  virtual void setTimerOffset(long seconds, short milliseconds) {
    (void)seconds;
    (void)milliseconds;
  }
};

// A ThrottleTimer that reads the monotonic clock: the owner polls it from its
// loop (fireIfDue) or asks how long to sleep (msUntilExpiry).
class ClockThrottleTimer : public ThrottleTimer {
 public:
  void activeTimer() override;
  void deactivateTimer() override { armed_ = false; }
  void setTimerOffset(long seconds, short milliseconds) override;

  bool isArmed() const { return armed_; }
  // Milliseconds until expiry (0 when due); -1 when not armed.
  int64_t msUntilExpiry() const;
  // True once when the armed timer has come due; it is then disarmed.
  bool checkExpired();
  // When due, disarms and calls `queue.sendBatch()`; returns whether it did.
  bool fireIfDue(class ThrottleEventQueue& queue);

 private:
  int64_t offsetMs_ = 0;
  int64_t dueMs_ = 0;
  bool armed_ = false;
};

class ThrottleEventQueue {
 public:
  ThrottleEventQueue(const ThrottleEventQueue&) = delete;
  ThrottleEventQueue& operator=(const ThrottleEventQueue&) = delete;
  // Empties both lists; the tasks, timer and batch processor are left alone.
  virtual ~ThrottleEventQueue();

  // Forgets every waiting task (unlinked, not destroyed).
  virtual void cancelAllWaitingActions();
  // Offers a task; null and a task already waiting are ignored.
  virtual void enqueue(ThrottleTask* task) = 0;
  // received: a released task was answered. Otherwise the waiting task is
  // taken back before its release (ignored when it is not waiting here).
  virtual void dequeue(ThrottleTask* task, bool received) = 0;
  // One released task was answered.
  virtual void indicateReceived() = 0;
  virtual int getPendingCount() = 0;
  virtual int getWaitingCount() = 0;
  // Releases the next batch.
  virtual void sendBatch() = 0;

 protected:
  explicit ThrottleEventQueue(ThrottleBatchProcessor* processor) : processor_(processor) {}

  bool isWaiting(ThrottleTask* task) const;
  void appendWaiting(ThrottleTask* task);
  // Unlinks and returns the head of the waiting list; null when empty.
  ThrottleTask* takeWaitingHead();
  void unlinkWaiting(ThrottleTask* task);
  void clearLists();
  int waitingCount() const { return waitingCount_; }
  ThrottleBatchProcessor* processor() const { return processor_; }
  // Hands `batch` to the processor when not empty, then empties it.
  void flushBatch(ThrottleBatch& batch);

 private:
  KVTLiteDLinkList<ThrottleTask, KVTDLink1> waiting_;
  KVTLiteDLinkList<ThrottleTask, KVTDLink2> second_;
  ThrottleBatchProcessor* processor_;
  int32_t waitingCount_ = 0;
};

class ThrottleByCountQueue : public ThrottleEventQueue {
 public:
  // At most `maxCount` outstanding; batches of `batchCount` (at most maxCount).
  ThrottleByCountQueue(int maxCount, int batchCount, ThrottleBatchProcessor* processor);
  ~ThrottleByCountQueue() override;

  // Also forgets what was outstanding: answers still to come for it find
  // nothing to lower.
  void cancelAllWaitingActions() override;
  void enqueue(ThrottleTask* task) override;
  void dequeue(ThrottleTask* task, bool received) override;
  void indicateReceived() override;
  int getPendingCount() override { return pending_; }
  int getWaitingCount() override { return waitingCount(); }
  void sendBatch() override;

 private:
  // Lowers the outstanding count, never below 0.
  void answered();
  // Nothing outstanding means no answer will come to release what waits.
  void releaseIfIdle();

  int32_t pending_ = 0;
  int32_t maxPending_;
  int32_t batchSize_;
};

class ThrottleByTimerQueue : public ThrottleEventQueue {
 public:
  // Releases up to `batchCount` tasks every `intervalMs` milliseconds.
  ThrottleByTimerQueue(int intervalMs, int batchCount, ThrottleTimer& timer,
                       ThrottleBatchProcessor* processor);
  ~ThrottleByTimerQueue() override;

  // Disarms the timer. Called from a task that sendBatch() is releasing, it
  // leaves the lists alone (the batch keeps running; the timer is armed
  // again at its end when tasks remain).
  void cancelAllWaitingActions() override;
  void enqueue(ThrottleTask* task) override;
  void dequeue(ThrottleTask* task, bool received) override;
  void indicateReceived() override {}
  // The timer queue keeps no count.
  int getPendingCount() override { return -1; }
  int getWaitingCount() override { return waitingCount(); }
  void sendBatch() override;

 private:
  void armTimer();

  int32_t interval_;
  int32_t batchSize_;
  bool inSendBatch_ = false;
  ThrottleTimer* timer_;
};

}  // namespace common
}  // namespace qmx
