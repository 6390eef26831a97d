/*
 * Keeps pending callouts in an unsorted list and runs them in passes over it. The next expire time
 * lets a pass with nothing due return after one comparison: queuing a request lowers it, and a
 * pass resets it and rebuilds it from the items it puts back. The owner's lock guards the list,
 * that time and the marks on the running item.
 */
#include "foundation/Support/Util/ThreadCalloutServer.h"

#include "foundation/Support/OS/ProblemReport.h"
#include "foundation/Support/Util/TimeMath.h"

namespace qmx {
namespace support {
namespace {

constexpr int kGrainMs = 50;

Time never() {
  Time t;
  t.seconds = 2147483647;
  t.milliseconds = 999;
  return t;
}

// A due time equal to now counts as due, and so does the 0/0 of an at-once item.
bool isDue(const ThreadCalloutItem& item, const Time& now) {
  return !timeBefore(now, item.dueTime);
}

}  // namespace

ThreadCalloutServer::ThreadCalloutServer() : nextExpireTime_(never()) {}

ThreadCalloutServer::~ThreadCalloutServer() { items_.removeAllAndDestroy(); }

Time ThreadCalloutServer::now() { return Time().setCurrentTime(kGrainMs); }

Time ThreadCalloutServer::getNextExpireTime() {
  lock();
  Time t = nextExpireTime_;
  unlock();
  return t;
}

int ThreadCalloutServer::pendingCount() {
  lock();
  int n = items_.count();
  unlock();
  return n;
}

void ThreadCalloutServer::calculateNextExpireTime(const ThreadCalloutItem& item) {
  if (timeIsZero(item.dueTime)) {
    // now() is lowered to the grain, so a pass within the same 50 ms is not before this time and
    // goes on to the list.
    nextExpireTime_ = now();
  } else if (timeBefore(item.dueTime, nextExpireTime_)) {
    nextExpireTime_ = item.dueTime;
  }
}

void ThreadCalloutServer::addThreadCalloutRequest(CalloutClient& client, void* closure, int delay,
                                                  bool repeat, bool alwaysQueue) {
  QMX_VERIFY(delay >= 0);
  if (repeat) QMX_VERIFY(delay > 30);

  // The in-callout flag belongs to the owner's thread: ask whose thread this
  // is before reading it.
  if (!repeat && delay == 0 && !alwaysQueue && isThreadContext() && !inCallout_) {
    // While this is set, a zero-delay request made by the callout is queued instead of nesting
    // another call.
    inCallout_ = true;
    client.processCallout(closure);
    inCallout_ = false;
    return;
  }

  auto* item = new ThreadCalloutItem;
  item->client = &client;
  item->closure = closure;
  if (delay > 0) {
    // Rounds up to the grain: 120 gives 169 / 50 = 3 steps, so 150 ms. The 64-bit sum keeps a
    // delay near the int maximum from overflowing.
    int64_t rounded = (int64_t(delay) + kGrainMs - 1) / kGrainMs * kGrainMs;
    item->dueTime = timePlusMs(now(), rounded);
    item->period = repeat ? int32_t(rounded) : 0;
  }

  lock();
  calculateNextExpireTime(*item);
  items_.appendItem(item);
  if (delay == 0) notifyNewThreadCallout();
  unlock();
}

void ThreadCalloutServer::dropMatching(CalloutClient& client, bool anyClosure, void* closure) {
  lock();
  KVTDLinkListIterator<ThreadCalloutItem, KVTDLink0> it(items_);
  for (it.start(); !it.off(); it.forth()) {
    ThreadCalloutItem* item = it.item();
    if (item->client == &client && (anyClosure || item->closure == closure)) {
      it.remove();
      if (item == running_) {
        runningDropped_ = true;
      } else {
        delete item;
      }
    }
  }
  unlock();
}

void ThreadCalloutServer::dropThreadCalloutRequest(CalloutClient& client, void* closure) {
  dropMatching(client, false, closure);
}

void ThreadCalloutServer::dropThreadCalloutRequests(CalloutClient& client) {
  // The flag is separate from the closure because null is itself a closure a request may carry.
  dropMatching(client, true, nullptr);
}

// Runs one callout with the lock released. Called and returns with the lock
// held.
void ThreadCalloutServer::runItem(ThreadCalloutItem* item) {
  CalloutClient* client = item->client;
  void* closure = item->closure;
  unlock();
  inCallout_ = true;
  client->processCallout(closure);
  inCallout_ = false;
  lock();
}

void ThreadCalloutServer::processThreadCallouts() {
  lock();
  // Read once, so the whole pass judges every item by the same time, however long the callouts
  // take.
  Time current = now();
  if (timeBefore(current, nextExpireTime_)) {
    unlock();
    return;
  }
  nextExpireTime_ = never();

  // Items leave the front and return at the back, so this count ends the pass instead of circling
  // over items put back. Callouts may drop others meanwhile, hence the extra test for an empty
  // list.
  int n = items_.count();
  for (;;) {
    while (n > 0 && !items_.empty()) {
      ThreadCalloutItem* item = items_.first();
      if (isDue(*item, current)) {
        // Runs while still first in the list, so that a callout that drops
        // itself is seen below.
        running_ = item;
        runningDropped_ = false;
        runItem(item);
        running_ = nullptr;
        if (runningDropped_) {
          delete item;  // dropped by a callout while it ran
        } else {
          items_.removeItem(item);
          if (item->period == 0 || isExitingMainLoop()) {
            delete item;
          } else {
            // Counted from this pass, not from the old due time, so missed periods are not made
            // up: with period 150, a pass at 10.400 s gives 10.550 s.
            item->dueTime = timePlusMs(current, item->period);
            calculateNextExpireTime(*item);
            items_.appendItem(item);
          }
        }
      } else {
        items_.removeItem(item);
        if (isExitingMainLoop()) {
          // The item is already unlinked, so a drop during its callout cannot find it and the
          // delete below is the only one.
          runItem(item);
          delete item;
        } else {
          calculateNextExpireTime(*item);
          items_.appendItem(item);
        }
      }
      --n;
    }
    // Callouts may have queued more while the list was drained; these are run as well before the
    // pass ends.
    if (isExitingMainLoop() && !items_.empty()) {
      n = items_.count();
      continue;
    }
    break;
  }
  unlock();
}

}  // namespace support
}  // namespace qmx
