// The rate options of the stand-in programs: a rate above 0 too small to
// schedule is refused as a bad number is (its interval overflowed the
// loop's count of microseconds or nanoseconds, and the program sent a
// round at every turn), and the rates kept are sent at.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bus/client/QzTestHelpers.h"
#include "bus/client/qz.h"
#include "busmsg/msg/NoxMsg.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qmx {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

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

// A LUME3 subscription request for the subjects.
std::string subscription(const std::vector<std::string>& subjects) {
  nox::NoxMsg s;
  for (const std::string& subject : subjects)
    s.Append(subject.c_str(), nox::NOXMSG_BOOLEAN, uint8_t{1});
  nox::NoxMsg m;
  m.Append("M", uint16_t{0x5A88});
  m.Append("T", uint16_t{2});
  m.Append("S", &s);
  const char* p = m.Packed();
  return p ? std::string(p, m.PackSize(nullptr)) : std::string();
}

// lume3svc sends each subscribed subject's updates at a fractional rate,
// and at the smallest one it takes only the image's first round in the
// time a test has.
TEST(ToolRates, Lume3svcSendsAtASmallRate) {
  struct Row {
    int line;
    const char* rate;
    int windowMs;  // measured from 100 ms after each subject's first update
    long low, high;
  };
  const Row rows[] = {
      {__LINE__, "0.5", 3000, 1, 2},
      {__LINE__, "1e-06", 1500, 0, 0},
  };
  ::qztest::quickLinks();
  ::qztest::QzdProcess qzd;
  ASSERT_NE(qzd.port(), 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Watchdog dog(std::chrono::seconds(60) + kChildReady, "lume3svc at a small rate");
    ChildProcess svc(LUME3SVC_PROGRAM,
                     {"--daemon", qzd.daemon(), "--heartbeat", "0", "--etc", QMX_SOURCE_DIR "/etc",
                      "--rate", r.rate},
                     ".", true);
    ASSERT_FALSE(svc.readyLine("lume3svc: joined the bus").empty());
    qz_SessionHandle s = nullptr;
    ASSERT_EQ(qz_InitSync(&s, "", "", qzd.daemon().c_str()), 0);
    std::map<std::string, std::vector<Clock::time_point>> seen;
    qz_ListenId id;
    ASSERT_EQ(qz_ListenSubject(
                  s, &id, "LSVC.>",
                  [](qz_SessionHandle, const void* subject, const void*, int, uint32_t, const void*,
                     void* closure) {
                    (*static_cast<std::map<std::string, std::vector<Clock::time_point>>*>(
                        closure))[static_cast<const char*>(subject)]
                        .push_back(Clock::now());
                  },
                  &seen),
              0);
    const std::string ask = subscription({"LSVC.A", "LSVC.B"});
    ASSERT_EQ(
        qz_Send(s, "_LUME.LSVC.SUB", QZMSG_OPAQUE, static_cast<uint32_t>(ask.size()), ask.data()),
        0);
    // The first round goes out at once.
    const auto asked = Clock::now() + std::chrono::seconds(20);
    while (seen.size() < 2 && Clock::now() < asked) qz_NextMessage(s, 5);
    ASSERT_EQ(seen.size(), 2u) << svc.all();
    const Clock::time_point from = Clock::now() + std::chrono::milliseconds(100);
    const Clock::time_point to = from + std::chrono::milliseconds(r.windowMs);
    while (Clock::now() < to + std::chrono::milliseconds(50)) qz_NextMessage(s, 5);
    for (const auto& entry : seen) {
      const long n = std::count_if(entry.second.begin(), entry.second.end(),
                                   [&](Clock::time_point t) { return t >= from && t < to; });
      EXPECT_GE(n, r.low) << entry.first;
      EXPECT_LE(n, r.high) << entry.first;
    }
    qz_Term(s);
    svc.say("quit");
    EXPECT_EQ(svc.wait(10000), 0);
    EXPECT_EQ(svc.errors(1000), "");
  }
}

}  // namespace
}  // namespace test
}  // namespace qmx
