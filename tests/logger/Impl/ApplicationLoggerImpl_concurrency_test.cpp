// Logging from several threads while monitors come and go and the logger is
// released: no deadlock between the logger's locks, and no monitor or
// component logger is used after it has been deleted.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// Holds the logging thread inside the fan-out (it is called under the
// queue's lock while the line is being put) until released.
class BlockingNotifier : public common::DispatchableNotificationClient {
 public:
  void notify(common::Dispatchable&, void*) override {
    if (blockNext.exchange(false)) {
      inside.store(true);
      while (!release.load()) std::this_thread::yield();
    }
  }
  std::atomic<bool> blockNext{false};
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
};

// True while the thread waits in the kernel on the futex at `word` (a
// blocked pthread mutex lock waits on the mutex's first word).
bool waitsOnFutex(pid_t tid, const void* word) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string first;
  if (!(in >> number >> first) || number != SYS_futex) return false;
  return std::stoull(first, nullptr, 16) == reinterpret_cast<uintptr_t>(word);
}

TEST(LoggerConcurrencyTest, LastReleaseWaitsForALogCallInProgress) {
  test::Watchdog dog(20s, "last release during a log call");
  test::LoggerWorld world("LC_Release");
  ApplicationLogger* logger = ApplicationLogger::acquire("LC_Release");
  AppLoggerMonitor* monitor = logger->createApplicationLoggerMonitor("Mon", true);
  test::TestQueue q;
  BlockingNotifier notifier;
  q.queue->registerNotificationClient(notifier, nullptr);
  test::RecordingLoggerClient client;
  AppLoggerInterestSpec spec;
  spec.setMinSeverity(0);
  monitor->registerLoggerClient(*q.queue, spec, client, nullptr);
  ComponentLogger* blocked = logger->createComponentLogger("Blocked");
  ComponentLogger* waiting = logger->createComponentLogger("Waiting");

  notifier.blockNext.store(true);
  std::thread first([&] { blocked->log(test::kItemOpened, common::SeverityInformation, "a"); });
  ASSERT_TRUE(test::waitUntil([&] { return notifier.inside.load(); }));
  // A second logger's line waits for the fan-out; the last release waits too
  // (it destroys the monitor under the fan-out's mutex and each component
  // logger under its lock).
  // The releaser starts only once that call is under way (holding its
  // logger's lock and waiting for the fan-out's mutex): a log call that begins
  // after the last release would use a destroyed logger.
  std::atomic<pid_t> secondTid{0};
  std::thread second([&] {
    secondTid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    waiting->log(test::kItemOpened, common::SeverityInformation, "b");
  });
  ASSERT_TRUE(test::waitUntil([&] {
    pid_t tid = secondTid.load();
    return tid != 0 && waitsOnFutex(tid, &AppLoggerMonitorImpl::classMutex());
  }));
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    logger->release();
    released.store(true);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(released.load());
  notifier.release.store(true);
  first.join();
  second.join();
  releaser.join();
  EXPECT_TRUE(released.load());

  // The lines that got through and the completion event of the teardown,
  // dispatched after the monitor is gone.
  q.drain();
  q.queue->unregisterNotificationClient(notifier);
  ASSERT_FALSE(client.events.empty());
  EXPECT_EQ(client.events.front().component, "Blocked");
  EXPECT_EQ(client.events.back().type, common::COMPL_EVENT_TYPE);
  std::string text = world.logText();
  EXPECT_NE(text.find("Item a opened"), std::string::npos);
}

TEST(LoggerConcurrencyTest, LoggingWhileMonitorsAndLoggersComeAndGo) {
  test::Watchdog dog(120s, "logging stress");
  test::LoggerWorld world("LC_Stress", "Logger\\AppLogger\\maxLogFileSize = 20000\n");
  test::ConfigFixture second(world.dir(), "LC_Other",
                             "Logger\\AppLogger\\fileLoggerEnabled = false\n"
                             "Logger\\AppLogger\\defaultMessageFile = \"" +
                                 world.dir().file("msgs") + "\"\n");
  ApplicationLogger* logger = ApplicationLogger::acquire("LC_Stress");
  ASSERT_NE(logger, nullptr);

  constexpr int kThreads = 4;
  constexpr int kMaxLines = 3000;
  std::atomic<bool> stop{false};
  std::atomic<int> lines{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    ComponentLogger* comp = logger->createComponentLogger(("Worker" + std::to_string(t)).c_str());
    threads.emplace_back([comp, &stop, &lines, t] {
      std::string mine = std::to_string(t);
      for (int i = 0; i < kMaxLines && !stop.load(); ++i) {
        comp->log(test::kItemOpened, static_cast<common::CommonErrorSeverityType>(i % 4),
                  mine.c_str(), "line\nfeed", nullptr);
        lines.fetch_add(1);
      }
    });
  }

  int delivered = 0;
  for (int round = 0; round < 60; ++round) {
    // A monitor with two clients; lines flow to it for a moment.
    AppLoggerMonitor* monitor = logger->createApplicationLoggerMonitor("Mon", round % 2 == 0);
    test::TestQueue q1, q2;
    test::RecordingLoggerClient c1, c2;
    AppLoggerInterestSpec spec;
    spec.setMinSeverity(round % 4);
    common::Handle* h1 = monitor->registerLoggerClient(*q1.queue, spec, c1, nullptr);
    monitor->registerLoggerClient(*q2.queue, spec, c2, nullptr);
    delivered += q1.drain() + q2.drain();
    monitor->unregisterLoggerClient(h1);
    delivered += q1.drain();

    // Another reference of the same logger comes and goes.
    ApplicationLogger* again = ApplicationLogger::acquire("LC_Stress");
    ComponentLogger* shortLived = again->createComponentLogger("ShortLived");
    shortLived->log(test::kItemFailed, common::SeverityError, "x");
    shortLived->destroy();
    again->release();

    // A second logger is created and torn down whole.
    ApplicationLogger* other = ApplicationLogger::acquire("LC_Other");
    other->createApplicationLoggerMonitor("OtherMon", true);
    ComponentLogger* otherComp = other->createComponentLogger("OtherComp");
    otherComp->log(test::kItemFailed, common::SeverityError, "y");
    other->release();

    // The monitor goes while the workers log; its queued events are
    // dispatched afterwards.
    monitor->destroy();
    delivered += q1.drain() + q2.drain();
  }
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_GT(lines.load(), 0);
  EXPECT_GT(delivered, 0);
  logger->release();

  // Every written line is whole: a worker's insert with a line feed never
  // split a line.
  std::string text = world.logText();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    if (!line.empty()) {
      EXPECT_EQ(line.rfind("[Sat Dec  6", 0), 0u) << line;
    }
    start = end + 1;
  }
}

}  // namespace
}  // namespace logger
}  // namespace qmx
