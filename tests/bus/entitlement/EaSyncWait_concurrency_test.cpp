// The agent's blocking wait for its first permission records when they never
// come: it ends after twice the time-out on the clock tests advance (a thread
// moves it on), and the records not yet replied are marked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../client/QzTestHelpers.h"
#include "bus/entitlement/Ea.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"

namespace {

TEST(EaSyncWait, EndsAfterTwiceTheTimeoutAndMarksRecords) {
  qztest::QzdProcess qzd;
  ASSERT_TRUE(qzd.running());
  qmx::test::ScopedTestClock clock;
  qmx::test::QzEventLoop loop;
  qz_SessionHandle session = nullptr;
  ASSERT_EQ(qz_InitSessionOps(&session, loop.manager(), loop.ops(), "", "", qzd.daemon().c_str()),
            0);
  Ea_SetUsername("nobody-here");

  std::atomic<bool> stop{false};
  std::atomic<int64_t> advancedMs{0};
  std::thread mover([&] {
    while (!stop) {
      clock->advanceMs(500);
      advancedMs += 500;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  _Ea_Lib_struct* lib = nullptr;
  int rc;
  {
    qmx::test::Watchdog dog(std::chrono::seconds(20), "agent creation");
    rc = Ea_LibCreate(&lib, EA_PROPERTY_USE_QZ, session, 0);
  }
  stop = true;
  mover.join();
  ASSERT_EQ(rc, EA_OK);
  EXPECT_GT(advancedMs.load(), 2 * _Ea_Entitlements_timeout * 1000);
  ASSERT_NE(lib->defaultCache, nullptr);
  int records = 0;
  for (_Ea_Record_struct* r = lib->defaultCache->records; r; r = r->next, ++records)
    EXPECT_EQ(r->complete, 1) << r->name;
  EXPECT_EQ(records, 3);  // station record, user record, "+"
  EXPECT_EQ(Ea_Cache_Complete(lib->defaultCache, 0), EA_OK);
  // Nothing arrived, so the standalone setting still entitles.
  EXPECT_EQ(lib->configReceived, 0);
  EXPECT_EQ(Ea_IsEntitled(nullptr, "subscribe", "NOX", "ANY.THING", 0), EA_OK);
  EXPECT_EQ(Ea_LibDestroy(&lib, 0), EA_OK);
  qz_Term(session);
  Ea_SetUsername(nullptr);
}

}  // namespace
