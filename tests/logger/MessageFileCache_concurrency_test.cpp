// Component loggers made in several threads at once that name the same
// message files: each file is read by exactly one of them, every other one
// shares that read (waiting for it when it is under way), and a file that
// cannot be opened is said in the log once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "logger/Impl/AppLoggerMonitorImpl.h"
#include "logger/Impl/ComponentLoggerImpl.h"
#include "logger/Impl/MessageFormatterImpl.h"
#include "logger_test_util.h"
#include "support/Watchdog.h"

namespace qmx {
namespace logger {
namespace {

TEST(MessageFileCacheConcurrencyTest, LoggersMadeTogetherShareOneReadPerFile) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12;
  // "Feed" has a file of its own, "Absent" one that is missing, any other
  // component the default file msgs.mc.
  test::LoggerWorld world("MFC_Together",
                          "Logger\\ComponentLoggers\\Feed\\messageFile = \"feed.mc\"\n"
                          "Logger\\ComponentLoggers\\Absent\\messageFile = \"absent.mc\"\n");
  world.dir().write("feed.mc",
                    "MessageId=1 Severity=Informational\nLanguage=English\nfeed %1\n.\n");
  ApplicationLogger* app = ApplicationLogger::acquire("MFC_Together");
  ASSERT_NE(app, nullptr);
  const char* const kComponents[] = {"Feed", "Other", "Absent"};

  std::vector<std::vector<ComponentLogger*>> made(kThreads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  ::testing::internal::CaptureStderr();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        made[t].push_back(app->createComponentLogger(kComponents[(t + i) % 3]));
      }
      ++done;
    });
  }
  ASSERT_TRUE(test::waitUntil([&] { return ready.load() == kThreads; }, std::chrono::seconds(30)));
  go = true;
  EXPECT_TRUE(test::waitUntil([&] { return done.load() == kThreads; }, std::chrono::seconds(60)));
  for (auto& th : threads) th.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Per file: how many loggers read it, and the one read they all share.
  std::map<std::string, int> reads;
  std::map<std::string, const MsgCompFileParser*> shared;
  for (const auto& list : made) {
    for (ComponentLogger* base : list) {
      auto* comp = static_cast<ComponentLoggerImpl*>(base);
      const std::string file = comp->getMessageFilePath().c_str();
      const MsgCompFileParser* parser = &comp->getFormatter().getParser();
      if (comp->getFormatter().readTheFile()) ++reads[file];
      auto at = shared.emplace(file, parser).first;
      EXPECT_EQ(at->second, parser) << file;
    }
  }
  ASSERT_EQ(shared.size(), 3u);
  for (const auto& entry : shared) EXPECT_EQ(reads[entry.first], 1) << entry.first;
  EXPECT_TRUE(made[0][0]->log(test::kItemOpened, common::SeverityInformation, "x", "y", "z"));

  const std::string log = world.logText();
  size_t count = 0;
  for (size_t at = log.find("Unable to open message file"); at != std::string::npos;
       at = log.find("Unable to open message file", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << log;
  for (const auto& list : made)
    for (ComponentLogger* comp : list) comp->destroy();
  app->release();
}

}  // namespace
}  // namespace logger
}  // namespace qmx
