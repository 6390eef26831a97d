// Timed callouts on a fake owner whose thread identity, exit state and lock
// the test controls, over the test clock (50 ms grain).
#include "foundation/Support/Util/ThreadCalloutServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/Support/Util/TimeMath.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

namespace qmx {
namespace support {
namespace {

// Runs nothing by itself: a test calls processThreadCallouts to make a pass. std::mutex is not
// recursive, so the server must not hold the lock when code it calls, such as a callout that adds
// a request, makes it lock again.
class FakeOwner : public ThreadCalloutServer {
 public:
  bool exiting = false;
  bool ownerThread = true;
  // Counts notifications, to tell a request run inline from one that had to wake the owner.
  int wakeUps = 0;

  bool isExitingMainLoop() const override { return exiting; }
  bool isThreadContext() const override { return ownerThread; }
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }
  void notifyNewThreadCallout() override { ++wakeUps; }

 private:
  std::mutex mutex_;
};

// Packs a small number into the closure pointer. It is never dereferenced; Recorder casts it back
// to compare it.
void* tag(intptr_t v) { return reinterpret_cast<void*>(v); }

// Records each closure it is called with; an optional action runs inside the
// callout.
class Recorder : public CalloutClient {
 public:
  std::vector<intptr_t> calls;
  std::function<void(intptr_t)> action;

  void processCallout(void* closure) override {
    intptr_t v = reinterpret_cast<intptr_t>(closure);
    // Recorded before the action runs, so calls shows the order of entry even when the action adds
    // or drops requests.
    calls.push_back(v);
    if (action) action(v);
  }
};

class CalloutTest : public ::testing::Test {
 protected:
  // Declared first, so the test clock is in place before the owner is built and is removed only
  // after the owner is gone.
  test::ScopedTestClock clock_;
  FakeOwner owner_;
  Recorder client_;
};

TEST_F(CalloutTest, ZeroDelayOnOwnerThreadRunsBeforeReturning) {
  owner_.addThreadCalloutRequest(client_, tag(7), 0, false, false);
  EXPECT_EQ(std::vector<intptr_t>{7}, client_.calls);
  EXPECT_EQ(0, owner_.pendingCount());
  // Nothing was queued, so the owner needs no wake-up.
  EXPECT_EQ(0, owner_.wakeUps);
}

TEST_F(CalloutTest, ZeroDelayIsQueuedOffThreadWithAlwaysQueueOrInsideACallout) {
  // Each row has just one condition that rules out running inline, so a failure names the
  // condition that was missed.
  struct Case {
    const char* name;
    bool ownerThread;
    bool alwaysQueue;
    bool fromCallout;
  } cases[] = {
      {"other thread", false, false, false},
      {"alwaysQueue", true, true, false},
      {"inside a callout", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOwner owner;
    Recorder client;
    owner.ownerThread = c.ownerThread;
    if (c.fromCallout) {
      client.action = [&](intptr_t v) {
        if (v == 1) owner.addThreadCalloutRequest(client, tag(2), 0, false, false);
      };
      // alwaysQueue holds tag 1 back for the pass below. Its callout then asks for tag 2 without
      // alwaysQueue, so only being inside a callout can keep tag 2 queued.
      owner.addThreadCalloutRequest(client, tag(1), 0, false, true);
      owner.processThreadCallouts();
      EXPECT_EQ(std::vector<intptr_t>{1}, client.calls) << "nested call ran inline";
    } else {
      owner.addThreadCalloutRequest(client, tag(2), 0, false, c.alwaysQueue);
      EXPECT_TRUE(client.calls.empty());
    }
    EXPECT_EQ(1, owner.pendingCount());
    // Passes belong to the owner's thread, and the first row had switched that off.
    owner.ownerThread = true;
    owner.processThreadCallouts();
    ASSERT_FALSE(client.calls.empty());
    EXPECT_EQ(2, client.calls.back());
    EXPECT_EQ(0, owner.pendingCount());
  }
}

TEST_F(CalloutTest, DelaysRoundUpToTheFiftyMillisecondGrain) {
  struct Case {
    int delay;
    int dueAfter;
  } cases[] = {{1, 50}, {50, 50}, {51, 100}, {100, 100}, {149, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    FakeOwner owner;
    Recorder client;
    // Read with the 50 ms grain, so that the expected time starts from a multiple of 50 as the due
    // time does. A delay of 51 takes two grains and is due at start + 100.
    Time start = Time().setCurrentTime(50);
    owner.addThreadCalloutRequest(client, tag(1), c.delay, false, false);
    Time expected = timePlusMs(start, c.dueAfter);
    Time next = owner.getNextExpireTime();
    EXPECT_EQ(expected.seconds, next.seconds);
    EXPECT_EQ(expected.milliseconds, next.milliseconds);

    // One millisecond short still reads as the grain before: for a delay of 51, +99 reads as +50,
    // which is less than +100.
    clock_->advanceMs(c.dueAfter - 1);
    owner.processThreadCallouts();
    EXPECT_TRUE(client.calls.empty()) << "ran early";
    clock_->advanceMs(1);
    owner.processThreadCallouts();
    EXPECT_EQ(1u, client.calls.size());
    // Each round moves the clock by dueAfter + 1000, a multiple of 50, so the next row starts at
    // the same place within a grain.
    clock_->advanceMs(1000);
  }
}

TEST_F(CalloutTest, PeriodicCalloutRepeatsFromThePassThatRanIt) {
  owner_.addThreadCalloutRequest(client_, tag(3), 31, true, false);  // period 50
  for (int i = 1; i <= 3; ++i) {
    clock_->advanceMs(50);
    owner_.processThreadCallouts();
    EXPECT_EQ(size_t(i), client_.calls.size());
  }
  // A late pass shifts the schedule: the next run is 50 ms after it.
  clock_->advanceMs(120);
  owner_.processThreadCallouts();
  EXPECT_EQ(4u, client_.calls.size());
  // That pass read the time as +250 (50 ms grain), so the next run is due
  // at +300.
  clock_->advanceMs(20);
  // The clock is at +290, which still reads as +250.
  owner_.processThreadCallouts();
  EXPECT_EQ(4u, client_.calls.size());
  clock_->advanceMs(10);
  owner_.processThreadCallouts();
  EXPECT_EQ(5u, client_.calls.size());
  EXPECT_EQ(1, owner_.pendingCount());
}

TEST_F(CalloutTest, BadDelaysAreProgrammingErrors) {
  test::TempDir reports;  // the failed check writes its problem report here
  test::EnvGuard temp("TEMP", reports.path().c_str());
  // The statement runs in a child process that dies, so owner_ in this process keeps an empty
  // list. The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(owner_.addThreadCalloutRequest(client_, tag(1), -1, false, false),
               "QMX_VERIFY\\( delay >= 0 \\) failed");
  // The lower limit of 30 applies to periodic requests: 30 is refused and 31 accepted, while a
  // one-shot request may use 1.
  EXPECT_DEATH(owner_.addThreadCalloutRequest(client_, tag(1), 30, true, false),
               "QMX_VERIFY\\( delay > 30 \\) failed");
}

TEST_F(CalloutTest, PassBeforeTheNextExpireTimeLeavesTheListAlone) {
  owner_.addThreadCalloutRequest(client_, tag(1), 500, false, false);
  // Added second but due first, so the next expire time has to move forward from +500 to +200.
  owner_.addThreadCalloutRequest(client_, tag(2), 200, false, false);
  clock_->advanceMs(150);
  owner_.processThreadCallouts();
  EXPECT_TRUE(client_.calls.empty());
  EXPECT_EQ(2, owner_.pendingCount());
  clock_->advanceMs(50);
  owner_.processThreadCallouts();
  // At +200 only tag 2 is due; tag 1 stays queued until +500.
  EXPECT_EQ(std::vector<intptr_t>{2}, client_.calls);
}

TEST_F(CalloutTest, SameDueTimeRunsInOrderOfAdding) {
  for (intptr_t v = 1; v <= 4; ++v)
    owner_.addThreadCalloutRequest(client_, tag(v), 100, false, false);
  clock_->advanceMs(100);
  owner_.processThreadCallouts();
  EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 4}), client_.calls);
}

TEST_F(CalloutTest, CalloutsMayDropThemselvesAndOthers) {
  Recorder other;
  client_.action = [&](intptr_t v) {
    if (v == 1) owner_.dropThreadCalloutRequest(client_, tag(1));  // periodic, drops itself
    // Names no closure, so it removes all requests of that client: tag 9, due in this very pass,
    // and tag 10, due much later.
    if (v == 2) owner_.dropThreadCalloutRequests(other);
  };
  owner_.addThreadCalloutRequest(client_, tag(1), 50, true, false);
  owner_.addThreadCalloutRequest(client_, tag(2), 50, false, false);
  owner_.addThreadCalloutRequest(other, tag(9), 50, false, false);
  owner_.addThreadCalloutRequest(other, tag(10), 400, false, false);
  clock_->advanceMs(50);
  owner_.processThreadCallouts();
  EXPECT_EQ((std::vector<intptr_t>{1, 2}), client_.calls);
  EXPECT_TRUE(other.calls.empty());
  EXPECT_EQ(0, owner_.pendingCount());
  // Goes past every due time used above, including the next period of tag 1, to show that no
  // dropped request comes back.
  clock_->advanceMs(1000);
  owner_.processThreadCallouts();
  EXPECT_EQ(2u, client_.calls.size());
}

// A callout that drops itself and queues a new request: the new request must
// survive even when it lands at the dropped item's address.
TEST_F(CalloutTest, RequestQueuedByASelfDroppingCalloutIsNotLost) {
  client_.action = [&](intptr_t v) {
    if (v == 1) {
      owner_.dropThreadCalloutRequest(client_, tag(1));
      // Queued while the pass is still handling tag 1. It is due at once, yet it waits for the
      // next pass.
      owner_.addThreadCalloutRequest(client_, tag(2), 0, false, true);
    }
  };
  owner_.addThreadCalloutRequest(client_, tag(1), 0, false, true);
  owner_.processThreadCallouts();
  EXPECT_EQ(1, owner_.pendingCount());
  owner_.processThreadCallouts();
  EXPECT_EQ((std::vector<intptr_t>{1, 2}), client_.calls);
}

// Deletes itself in its callout for closure 1; its destructor drops what it
// still has queued, as a connection does before it goes.
class SelfDeleting : public CalloutClient {
 public:
  SelfDeleting(ThreadCalloutServer& owner, int* deleted) : owner_(owner), deleted_(deleted) {}
  ~SelfDeleting() override {
    // Without this the periodic request would stay queued and the server would later call a
    // destroyed client.
    owner_.dropThreadCalloutRequests(*this);
    ++*deleted_;
  }
  void processCallout(void* closure) override {
    // Nothing may touch a member after the delete. The object must come from new, and whoever made
    // it must not delete it again.
    if (closure == tag(1)) delete this;
  }

 private:
  ThreadCalloutServer& owner_;
  // Points to a counter outside the object, so the test can read it after the client is gone.
  int* deleted_;
};

// The server reads nothing of a client once its callout has returned, so a
// callout may delete the client, in a pass or run at once.
TEST_F(CalloutTest, ACalloutMayDeleteItsClientAndThePassGoesOn) {
  struct Case {
    const char* name;
    bool alwaysQueue;
  };
  for (const Case& c : {Case{"in a pass", true}, Case{"at once, outside any callout", false}}) {
    SCOPED_TRACE(c.name);
    client_.calls.clear();
    int deleted = 0;
    auto* doomed = new SelfDeleting(owner_, &deleted);
    // Still queued when the client dies, so the destructor has something to drop.
    owner_.addThreadCalloutRequest(*doomed, tag(2), 50, true, false);
    // With alwaysQueue false the callout runs inside this call and doomed is already dangling when
    // it returns; with true it dies in the pass below.
    owner_.addThreadCalloutRequest(*doomed, tag(1), 0, false, c.alwaysQueue);
    // Queued behind the deleting callout, to show that the pass reaches the requests after it.
    owner_.addThreadCalloutRequest(client_, tag(5), 0, false, true);
    owner_.processThreadCallouts();
    EXPECT_EQ(1, deleted);
    EXPECT_EQ(std::vector<intptr_t>{5}, client_.calls);
    EXPECT_EQ(0, owner_.pendingCount());
    // Moves past the 50 ms at which the dropped periodic request would have run.
    clock_->advanceMs(100);
    owner_.processThreadCallouts();
    EXPECT_EQ(std::vector<intptr_t>{5}, client_.calls);
  }
}

TEST_F(CalloutTest, ExitingLoopRunsEveryPendingCalloutOnceAndDrains) {
  owner_.addThreadCalloutRequest(client_, tag(1), 10000, false, false);
  owner_.addThreadCalloutRequest(client_, tag(2), 100, true, false);
  owner_.addThreadCalloutRequest(client_, tag(3), 0, false, true);
  // A callout queued during the drain runs in the same call.
  client_.action = [&](intptr_t v) {
    // Its 5000 ms delay does not hold it back, because the exiting drain ignores due times.
    if (v == 3) owner_.addThreadCalloutRequest(client_, tag(4), 5000, false, false);
  };
  owner_.exiting = true;
  owner_.processThreadCallouts();
  // The drain follows the order of adding, not the due times: tag 1, due after 10 s, comes before
  // tag 3, due at once. Periodic tag 2 runs once and is not queued again, otherwise the drain
  // could not end.
  EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 4}), client_.calls);
  EXPECT_EQ(0, owner_.pendingCount());
}

TEST_F(CalloutTest, DestructorDiscardsPendingCalloutsWithoutRunningThem) {
  {
    // The inner scope ends the owner while client_ is still alive, so a callout run by the
    // destructor would show up in calls. One request is due at once and the other is periodic, to
    // cover both kinds.
    FakeOwner owner;
    owner.addThreadCalloutRequest(client_, tag(1), 0, false, true);
    owner.addThreadCalloutRequest(client_, tag(2), 100, true, false);
  }
  EXPECT_TRUE(client_.calls.empty());
}

}  // namespace
}  // namespace support
}  // namespace qmx
