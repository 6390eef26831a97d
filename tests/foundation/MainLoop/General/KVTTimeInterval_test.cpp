// Time intervals (carry, borrow, order, calendar parts) and the clock
// functions over the installable clock.
#include <gtest/gtest.h>

#include <climits>

#include "foundation/MainLoop/General/KVTTimeInterval.h"
#include "foundation/Plat/KvtFail.h"
#include "foundation/Plat/KvtTime.h"
#include "support/TestClock.h"

namespace {

// Raw parts of an interval, held just as written, so a row can ask for 1000 ms or a negative
// count.
struct Sec {
  int32_t s, ms;
};

// Compares the two stored parts separately, so {0, 1000} and {1, 0} count as different although
// they last equally long.
void expectInterval(const Sec& want, const KVTTimeInterval& got) {
  EXPECT_EQ(want.s, got.getSeconds());
  EXPECT_EQ(want.ms, got.getMilliSeconds());
}

TEST(KVTTimeIntervalTest, AdditionsCarryOnlyAboveOneThousand) {
  struct Row {
    // Holds the row's own source line, which SCOPED_TRACE prints so that a failure inside the loop
    // points at its row.
    int line;
    Sec a, b, want;
  };
  const Row rows[] = {
      {__LINE__, {0, 600}, {0, 400}, {0, 1000}},   // exactly 1000 is kept
      {__LINE__, {0, 1500}, {0, 500}, {1, 1000}},  // one carry, then 1000 kept
      {__LINE__, {2, 999}, {0, 2}, {3, 1}},        // ordinary carry
      {__LINE__, {0, 2500}, {0, 600}, {3, 100}},   // carries repeatedly
      {__LINE__, {4, 0}, {-1, 0}, {3, 0}},         // negative seconds add plainly
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    KVTTimeInterval a(r.a.s, r.a.ms), b(r.b.s, r.b.ms);

    // Each form of addition starts from its own copy of `a`, so the three results are independent
    // and must agree. For {0, 2500} + {0, 600} the 3100 ms give up 1000 three times, leaving {3,
    // 100}.
    KVTTimeInterval plusEq(a);
    KVTTimeInterval& ref = (plusEq += b);
    EXPECT_EQ(&plusEq, &ref);
    expectInterval(r.want, plusEq);

    KVTTimeInterval added(a);
    added.addTo(b);
    expectInterval(r.want, added);

    // Starts from values no row expects, so a part that setToSum left unwritten or merely added to
    // would show.
    KVTTimeInterval sum(77, 77);
    sum.setToSum(a, b);
    expectInterval(r.want, sum);
  }
}

TEST(KVTTimeIntervalTest, DifferenceBorrowsAtMostOnce) {
  struct Row {
    int line;
    Sec a, b, want;
  };
  const Row rows[] = {
      {__LINE__, {5, 200}, {3, 700}, {1, 500}},      // borrow
      {__LINE__, {1, 0}, {2, 0}, {-1, 0}},           // negative result
      {__LINE__, {3, 700}, {1, 200}, {2, 500}},      // no borrow
      {__LINE__, {0, 0}, {0, 1}, {-1, 999}},         // borrow below zero
      {__LINE__, {0, 100}, {0, 2500}, {-1, -1400}},  // one borrow only, even if short
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    KVTTimeInterval d;
    // A borrow turns one second into 1000 ms when the first ms part is the smaller. For {0, 100} -
    // {0, 2500} that gives -1 s and 1100 - 2500 = -1400 ms, which stays negative.
    d.setToDifference(KVTTimeInterval(r.a.s, r.a.ms), KVTTimeInterval(r.b.s, r.b.ms));
    expectInterval(r.want, d);
  }
}

TEST(KVTTimeIntervalTest, OrderComparesSecondsFirstWithoutNormalising) {
  KVTTimeInterval kept(0, 1000), whole(1, 0);
  EXPECT_TRUE(kept < whole);
  EXPECT_FALSE(kept == whole);
  EXPECT_TRUE(kept <= whole);
  EXPECT_TRUE(KVTTimeInterval(1, 5) < KVTTimeInterval(1, 6));
  EXPECT_TRUE(KVTTimeInterval(1, 999) < KVTTimeInterval(2, 0));
  EXPECT_TRUE(KVTTimeInterval(2, 3) == KVTTimeInterval(2, 3));
  EXPECT_TRUE(KVTTimeInterval(2, 3) <= KVTTimeInterval(2, 3));
  EXPECT_FALSE(KVTTimeInterval(2, 4) <= KVTTimeInterval(2, 3));
  EXPECT_DOUBLE_EQ(2500.0, KVTTimeInterval(2, 500).asMilliSeconds());
  // The ms part counts forward from the seconds even below zero: -2 * 1000 + 500 = -1500.
  EXPECT_DOUBLE_EQ(-1500.0, KVTTimeInterval(-2, 500).asMilliSeconds());
}

TEST(KVTTimeIntervalTest, CalendarParts) {
  struct Row {
    int line;
    Sec t;
    int32_t weeks, days, hours, minutes, seconds, ms;
  };
  const int32_t day = 86400;
  const Row rows[] = {
      {__LINE__, {8 * day + 3 * 3600, 0}, 1, 1, 3, 0, 0, 0},  // 8 days and 3 hours
      {__LINE__, {0, 1000}, 0, 0, 0, 0, 1, 0},                // kept 1000 ms is one second
      {__LINE__, {0, 999}, 0, 0, 0, 0, 0, 999},
      {__LINE__, {-5, 0}, 0, 0, 0, 0, 0, 0},                         // negative: all zero
      {__LINE__, {-1, 500}, 0, 0, 0, 0, 0, 500},                     // ms part read alone
      {__LINE__, {1, 2500}, 0, 0, 0, 0, 3, 500},                     // ms part mod 1000
      {__LINE__, {3725, 42}, 0, 0, 1, 2, 5, 42},                     // 1 h 2 min 5 s
      {__LINE__, {INT32_MAX, 999}, 3550, 5, 3, 14, 7, 999},          // no overflow at the top
      {__LINE__, {INT32_MAX, INT32_MAX}, 3554, 1, 23, 45, 30, 647},  // quotient past 32 bits
  };
  // Whole seconds inside the ms part join the seconds before the split. In the last row 2147483647
  // ms add 2147483 s, making 2149631130 s, more than an int32_t holds.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    KVTTimeInterval t(r.t.s, r.t.ms);
    EXPECT_EQ(r.weeks, KVTTimeInterval::weeks(t));
    EXPECT_EQ(r.days, KVTTimeInterval::days(t));
    EXPECT_EQ(r.hours, KVTTimeInterval::hours(t));
    EXPECT_EQ(r.minutes, KVTTimeInterval::minutes(t));
    EXPECT_EQ(r.seconds, KVTTimeInterval::seconds(t));
    EXPECT_EQ(r.ms, KVTTimeInterval::milliSeconds(t));
  }
}

TEST(KvtClockTest, FunctionsScaleTheInstalledMonotonicClock) {
  qmx::test::ScopedTestClock clock;
  // Expected values are built on this reading, so the test does not depend on where the test clock
  // starts.
  const int64_t base = kvt_gettime_nano();
  // One nanosecond short of 2 ms, so rounding to nearest instead of truncating would show.
  clock->advanceNs(1999999);  // truncation in every unit
  EXPECT_EQ(base + 1999999, kvt_gettime_nano());
  EXPECT_EQ(base + 1999999, kvt_getticks());
  EXPECT_EQ((base + 1999999) / 1000, kvt_gettime_micro());
  EXPECT_EQ((base + 1999999) / 1000000, kvt_gettime_milli());
  EXPECT_EQ(1.0, kvt_getticks_per_nano());
  EXPECT_EQ(1000.0, kvt_getticks_per_micro());
  EXPECT_EQ(1000000.0, kvt_getticks_per_milli());

  KVTTimeInterval now;
  // Cancels the current reading, leaving the clock at exactly 1001234 ms plus 999999 ns. The
  // int64_t is needed because the product does not fit in an int.
  clock->advanceNs(-(base + 1999999) + int64_t{1001234} * 1000000 + 999999);
  now.setToSystemTime();
  EXPECT_EQ(1001, now.getSeconds());
  EXPECT_EQ(234, now.getMilliSeconds());
}

// The relative-time functions latch their base on their first call in the
// process, so they are checked in a fresh child.
TEST(KvtClockDeathTest, RelativeTimeCountsFromEachFunctionsOwnFirstCall) {
  // This style re-executes the test binary for the child, so no earlier test has already latched a
  // base there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each check sets its own bit, so a nonzero exit code tells which ones failed.
  auto body = [] {
    qmx::test::ScopedTestClock clock;
    int bad = 0;
    bad |= (kvt_getreltime_milli() != 0) << 0;
    clock->advanceMs(5);
    bad |= (kvt_getreltime_micro() != 0) << 1;  // its own base, not milli's
    bad |= (kvt_getreltime_milli() != 5) << 2;
    // 2500 ns after the microsecond base reads as 2, the half being cut off.
    clock->advanceNs(2500);
    bad |= (kvt_getreltime_micro() != 2) << 3;
    bad |= (kvt_getreltime_nano() != 0) << 4;
    clock->advanceNs(7);
    bad |= (kvt_getreltime_nano() != 7) << 5;
    // By now 5002507 ns have passed since the millisecond base, still 5 whole ms.
    bad |= (kvt_getreltime_milli() != 5) << 6;
    std::exit(bad);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(KvtClockDeathTest, FailWritesTheLineAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchors make the message, with its newline, the whole of what the child writes to stderr.
  EXPECT_DEATH(kvtfail("x != 0", "a/b", 7), "^Fatal Error: x != 0 \\(file a/b, line 7\\)\n$");
}

}  // namespace
