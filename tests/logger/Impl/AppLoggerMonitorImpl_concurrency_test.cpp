// Logger events reused across threads: one thread logs while another
// dispatches and lets go of the events, which go back to the monitor
// without a lock and carry later lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "logger/AppLoggerInterestSpec.h"
#include "logger/AppLoggerMonitor.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "logger/Impl/AppLoggerMonitorImpl.h"
#include "logger_test_util.h"
#include "support/Watchdog.h"

namespace qmx {
namespace logger {
namespace {

using namespace std::chrono_literals;

// Every line arrives once, in order, with its own insert, while the events
// that carry them are given back on the dispatching thread and taken again
// on the logging thread; the monitor then goes with events still queued.
TEST(MonitorConcurrencyTest, EventsGivenBackOnTheDispatchingThreadCarryEveryLineOnce) {
  test::Watchdog dog(60s, "logging while dispatching");
  test::LoggerWorld world("MC_Reuse", "Logger\\AppLogger\\fileLoggerEnabled = false\n");
  ApplicationLogger* logger = ApplicationLogger::acquire("MC_Reuse");
  ASSERT_NE(logger, nullptr);
  auto* monitor =
      static_cast<AppLoggerMonitorImpl*>(logger->createApplicationLoggerMonitor("Mon", false));
  ComponentLogger* comp = logger->createComponentLogger("Feed");
  test::TestQueue q;
  test::RecordingLoggerClient client;
  AppLoggerInterestSpec spec;
  spec.setMinSeverity(0);
  monitor->registerLoggerClient(*q.queue, spec, client, nullptr);

  constexpr int kLines = 4000;
  std::atomic<int> logged{0};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      // Inserts of changing length, so a reused text is both grown and cut.
      const std::string insert =
          "<" + std::to_string(i) + std::string(size_t(i % 7) * 9, '.') + ">";
      comp->log(test::kItemFailed, common::SeverityError, insert.c_str());
      logged.store(i + 1);
    }
  });
  // Dispatch while the writer logs, so events go back as lines are made.
  while (logged.load() < kLines) q.drain();
  writer.join();
  // The last lines stay queued while the monitor goes.
  comp->log(test::kItemFailed, common::SeverityError, "<last>");
  monitor->destroy();
  q.drain();

  ASSERT_EQ(client.events.size(), size_t(kLines) + 1);
  for (int i = 0; i < kLines; ++i) {
    const std::string insert = "<" + std::to_string(i) + std::string(size_t(i % 7) * 9, '.') + ">";
    const std::string& text = client.events[size_t(i)].text;
    ASSERT_NE(text.find(insert), std::string::npos) << i << ": " << text;
    ASSERT_EQ(text.find(insert), text.rfind('<')) << i << ": " << text;
  }
  EXPECT_NE(client.events.back().text.find("<last>"), std::string::npos);
  comp->destroy();
  logger->release();
}

}  // namespace
}  // namespace logger
}  // namespace qmx
