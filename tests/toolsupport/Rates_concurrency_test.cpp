// The rate options of the stand-in programs: a rate above 0 too small to
// schedule is refused as a bad number is (its interval overflowed the
// loop's count of microseconds or nanoseconds, and the program sent a
// round at every turn). The rates kept are sent at: see lume3svc's own
// tests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qmx {
namespace test {
namespace {

TEST(ToolRates, ARateTooSmallToScheduleIsRefused) {
  struct Row {
    int line;
    const char* program;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {__LINE__, LUME3SVC_PROGRAM, {"--rate", "1e-13"}},
      {__LINE__, LUME3SVC_PROGRAM, {"--rate=5e-7"}},
      {__LINE__, PEXSIM_PROGRAM, {"--port", "0", "--be-port", "off", "--rate", "1e-13"}},
      {__LINE__, PEXSIM_PROGRAM, {"--port", "0", "--be-port", "off", "--rate", "1e-300"}},
  };
  Watchdog dog(std::chrono::seconds(60), "rates refused");
  TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ChildProcess child(r.program, r.args, dir.path());
    const std::string value = r.args.back().substr(r.args.back().find_first_of("0123456789"));
    EXPECT_NE(
        child.lineWith(
            "--rate is too small to schedule (0 for none, else at least 1e-06): " + value, 10000),
        "")
        << child.all();
    EXPECT_EQ(child.wait(10000), 2);
  }
}

}  // namespace
}  // namespace test
}  // namespace qmx
