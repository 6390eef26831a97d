// Checks of the shared test fixtures themselves: the test clock, the temporary
// directory and the environment guard.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/Plat/Clock.h"
#include "support/TempDir.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"

namespace qmx {
namespace {

TEST(TestClockTest, InstalledClockMovesOnlyWhenAdvanced) {
  // Read before the test clock is installed, so it is a lower bound for the system reading taken
  // after the scope ends.
  int64_t systemBefore = support::Clock::system().monotonicNs();
  {
    test::ScopedTestClock clock;
    int64_t t0 = support::monotonicNs();
    EXPECT_EQ(t0, support::monotonicNs());
    clock->advanceMs(1500);
    EXPECT_EQ(t0 + 1500000000, support::monotonicNs());
    // Adding whole milliseconds leaves the truncated remainder alone: a t0 of 2700000 ns gives 2 +
    // 1500, and 1502700000 ns also divides down to 1502.
    EXPECT_EQ(support::monotonicMs(), t0 / 1000000 + 1500);
  }
  // The system clock is back in force.
  EXPECT_GE(support::monotonicNs(), systemBefore);
  // Identity is compared as well, because a later time alone does not show which clock is
  // answering.
  EXPECT_EQ(&support::Clock::get(), &support::Clock::system());
}

TEST(TempDirTest, RemovesItsTreeEvenWhenReadOnly) {
  std::string path;
  {
    test::TempDir dir;
    path = dir.path();
    std::string f = dir.write("a.txt", "hello");
    EXPECT_EQ("hello", test::TempDir::read(f));
    chmod(f.c_str(), 0444);
    // Without write permission on the directory, an ordinary user cannot unlink the entries in it,
    // so the destructor has to deal with the mode before it can remove the file.
    chmod(path.c_str(), 0555);
  }
  struct stat st;
  EXPECT_NE(0, stat(path.c_str(), &st));
}

TEST(EnvGuardTest, RestoresPreviousValue) {
  setenv("QMX_TEST_ENV_GUARD", "before", 1);
  {
    // A null value unsets the variable for the guard's lifetime.
    test::EnvGuard g("QMX_TEST_ENV_GUARD", nullptr);
    EXPECT_EQ(nullptr, getenv("QMX_TEST_ENV_GUARD"));
  }
  EXPECT_STREQ("before", getenv("QMX_TEST_ENV_GUARD"));
  unsetenv("QMX_TEST_ENV_GUARD");
}

TEST(WaitUntilTest, ReportsTimeout) {
  EXPECT_FALSE(test::waitUntil([] { return false; }, std::chrono::milliseconds(20)));
  EXPECT_TRUE(test::waitUntil([] { return true; }));
}

}  // namespace
}  // namespace qmx
