// How long q waits for NOT_FOUND, as q hears it: one publisher that has
// only IBM.N and beats at its own pace (1 s or 2 s, announced in its
// monitor's heartbeats), the connection's own beat (DQA_HeartbeatInterval)
// another. An unknown item asked for right after init is refused in the
// first beat and closed as that beat (the configured one: nothing is
// announced yet as the connection comes up) ends; one asked later, away
// from the bus's last answers, is closed one announced beat after its
// refusal (the bus's answer wait), whatever the connection was configured
// with. Each bound is set by what the fault it guards against would take.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "qhost/QHostDriver.h"
#include "qhost/QHostLume3Publishers.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::PublisherSetup;

class QHostLume3NotFoundPace : public qmx::test::QHostLume3Publishers {
 protected:
  // Asks for `item` and returns how long q waited for its NOT_FOUND (ms),
  // -1 when it did not come within ms or the item was closed otherwise.
  long timedNotFound(const std::string& item, int ms) {
    const size_t from = lines_.size();
    const auto asked = std::chrono::steady_clock::now();
    if (ask("ssub[`LSVC;`" + item + "]") != "`" + item) return -1;
    const std::string status = "stt[`" + item + ";";
    const long at = find(
        from, [&](const std::string& l) { return l.rfind(status, 0) == 0; }, ms);
    const long waited = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - asked)
                                              .count());
    if (at < 0) return -1;
    const std::string& l = lines_[static_cast<size_t>(at)];
    std::printf("%s: %s after %ld ms\n", item.c_str(), l.c_str(), waited);
    return l.find("`NOT_FOUND;4i]") != std::string::npos ? waited : -1;
  }

  // The connection's beat `configuredMs`, the publisher's `announced` (s):
  // the items' waits (with `next`, another unknown item is asked after
  // `later`, and `next` 0.3 s after that one, within a beat of the bus's
  // answers to its wait).
  void run(int configuredMs, const char* announced, long* first, long* later,
           long* next = nullptr) {
    configure(true, "", configuredMs);
    startDaemon();
    PublisherSetup p{"1061", "2", {"IBM.N"}, announced};
    startPublisher(&a_, p);
    startHost();
    *first = timedNotFound("NOPE1.L", 10000);
    // Two beats past the bus's last answers (the end of the first beat):
    // the next item's refusal waits for the bus again.
    readFor(2 * 2000 + 500);
    *later = timedNotFound("NOPE2.L", 10000);
    if (next) {
      EXPECT_EQ(ask("ssub[`LSVC;`NOPE5.L]"), "`NOPE5.L") << all();
      readFor(300);
      *next = timedNotFound("NOPE4.L", 10000);
    }
    EXPECT_EQ(quitHost(), 0) << all();
  }
};

// The connection's beat 2 s, the publisher's 1 s. Unmended, the first
// item waited the first beat and then a beat for the bus (4 s), the later
// one the configured beat (2 s). An item asked within a beat of the bus's
// answers to another's wait is closed at its refusal.
TEST_F(QHostLume3NotFoundPace, AShorterAnnouncedBeatShortensTheWait) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 3 * qmx::test::kChildReady,
                          "LUME3 NOT_FOUND pace, 1 s announced");
  long first = 0, later = 0, next = 0;
  run(2000, "1", &first, &later, &next);
  ASSERT_GE(first, 0) << all();
  ASSERT_GE(later, 0) << all();
  ASSERT_GE(next, 0) << all();
  EXPECT_LT(first, 3500) << "a second wait after the first beat\n" << all();
  EXPECT_GE(later, 900) << "closed before the bus had a beat to answer\n" << all();
  EXPECT_LT(later, 1800) << "paced by the configured beat, not the announced one\n" << all();
  EXPECT_LT(next, 800) << "a new wait though the bus answered within the beat\n" << all();
}

// The connection's beat 0.5 s, the publisher's 2 s: the later item waits
// the announced 2 s for the bus's answers (unmended: 0.5 s, shorter than
// the publishers take to be heard).
TEST_F(QHostLume3NotFoundPace, ALongerAnnouncedBeatLengthensTheWait) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 3 * qmx::test::kChildReady,
                          "LUME3 NOT_FOUND pace, 2 s announced");
  long first = 0, later = 0;
  run(500, "2", &first, &later);
  ASSERT_GE(first, 0) << all();
  ASSERT_GE(later, 0) << all();
  EXPECT_GE(later, 1900) << "paced by the configured beat, not the announced one\n" << all();
}

// The connection's beat 2 s, the publisher's 1 s: an unknown item asked
// 2.5 s after init, half a beat after the first beat ended, is closed a
// beat after its refusal, the bus's answers (which came as the connection
// came up) being older than a beat. Unmended, the first beat's end counted
// as the answers' arrival: closed at its refusal (20 ms).
TEST_F(QHostLume3NotFoundPace, TheBusAnswersAgeFromTheirArrivalNotTheFirstBeatsEnd) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 3 * qmx::test::kChildReady,
                          "LUME3 NOT_FOUND asked just after the first beat");
  configure(true, "", 2000);
  startDaemon();
  startPublisher(&a_, PublisherSetup{"1061", "2", {"IBM.N"}, "1"});
  startHost();
  readFor(2500);
  const long waited = timedNotFound("NOPE3.L", 10000);
  ASSERT_GE(waited, 0) << all();
  EXPECT_GE(waited, 900) << "closed before the bus had a beat to answer\n" << all();
  EXPECT_LT(waited, 1800) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace
