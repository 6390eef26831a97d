// The toolkit world a test runs in: context "QMX" with its configuration
// database loaded from flat-file text (merged under the default namespace,
// after the lines that turn the file logger off and give the logger the
// repository's message file) and every logged line captured, in a fresh
// directory of its own.
//
//   test::TestWorld world("Sessions\\S\\connectionList = \"C1\"\n");
//   ...
//   EXPECT_TRUE(world.logged("did not answer"));
//
// By default the world also works in its directory and installs a test
// clock (time moves only when the test advances it), as the connection and
// adapter tests want; with kRealTime it stays in the caller's directory and
// keeps the process clock, as the session tests (whose threads wait on real
// timers) want.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "events/Event/EventQueue.h"
#include "logger/AppLoggerInterestSpec.h"
#include "logger/AppLoggerMonitor.h"
#include "logger/ApplicationLogger.h"
#include "logger/LoggerNotifyEvent.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

namespace qmx {
namespace test {

// The source tree, made absolute when the program starts: __FILE__ may be
// relative to the build directory, and tests change directory later.
inline std::string absoluteSourceRoot() {
  std::string file = __FILE__;
  size_t at = file.rfind("/tests/support/");
  std::string root = at == std::string::npos ? std::string(".") : file.substr(0, at);
  char* full = ::realpath(root.c_str(), nullptr);
  if (full == nullptr) return root;
  std::string result(full);
  std::free(full);
  return result;
}
inline const std::string kSourceRootAtStart = absoluteSourceRoot();

inline std::string sourceRoot() { return kSourceRootAtStart; }

struct LogLine {
  std::string component;
  uint32_t id;  // message number without severity bits
  int32_t severity;
  std::string text;
};

class TestWorld {
 public:
  enum Time { kTestTime, kRealTime };

  explicit TestWorld(const std::string& config = "", Time time = kTestTime) {
    if (time == kTestTime) {
      cwd_.emplace(dir_.path());
      clock_.emplace();
    }
    common::Context::initialize();
    std::string text =
        "Logger\\AppLogger\\fileLoggerEnabled = false\n"
        "Logger\\AppLogger\\defaultMessageFile = \"" +
        sourceRoot() + "/etc/messages/QMX6_Logger\"\n" + config;
    std::string path = dir_.write("qmx.cfg", text);
    config::StagingConfigDatabase* staging = config::StagingConfigDatabase::create();
    staging->load(config::flatFile, path.c_str());
    db_ = config::ConfigDatabase::acquire("QMX");
    db_->merge(*staging, "");
    staging->destroy();
    appLogger_ = logger::ApplicationLogger::acquire("QMX");
    monitor_ = appLogger_->createApplicationLoggerMonitor("TestWorldMonitor", false);
    queue_ = common::EventQueue::create("TestWorldLogQueue");
    logger::AppLoggerInterestSpec spec;
    spec.setMinSeverity(0);
    handle_ = monitor_->registerLoggerClient(*queue_, spec, client_, nullptr);
  }
  ~TestWorld() {
    monitor_->unregisterLoggerClient(handle_);
    while (queue_->dispatch(0) >= 0) {
    }
    queue_->destroy();
    appLogger_->release();
    db_->release();
    common::Context::uninitialize();
  }
  TestWorld(const TestWorld&) = delete;
  TestWorld& operator=(const TestWorld&) = delete;

  // Every line logged since the last call (of any of the three).
  std::vector<LogLine> takeLog() {
    while (queue_->dispatch(0) >= 0) {
    }
    std::vector<LogLine> out;
    out.swap(client_.lines);
    return out;
  }
  // Their texts, or their message numbers (without severity bits).
  std::vector<std::string> takeLogTexts() {
    std::vector<std::string> texts;
    for (const LogLine& l : takeLog()) texts.push_back(l.text);
    return texts;
  }
  std::vector<uint32_t> takeLogIds() {
    std::vector<uint32_t> ids;
    for (const LogLine& l : takeLog()) ids.push_back(l.id);
    return ids;
  }
  // Whether a line logged since the last take holds `needle` (all are taken).
  bool logged(const std::string& needle) {
    bool found = false;
    for (const LogLine& l : takeLog()) found |= l.text.find(needle) != std::string::npos;
    return found;
  }
  const TempDir& dir() const { return dir_; }
  config::ConfigDatabase* database() const { return db_; }
  // The world's test clock; a kRealTime world has none.
  TestClock& clock() { return clock_.value().get(); }

 private:
  struct Recorder : common::Client {
    void processEvent(const common::Event& event) override {
      if (event.getEventType() != common::LOGGER_NOTIFY_EVENT_TYPE) return;
      const auto& e = static_cast<const logger::LoggerNotifyEvent&>(event);
      lines.push_back({e.getComponentName().c_str(), static_cast<uint32_t>(e.getLogID()) & 0xFFFFu,
                       e.getSeverity(), e.getMessageText().c_str()});
    }
    std::vector<LogLine> lines;
  };

  TempDir dir_;
  std::optional<CwdGuard> cwd_;
  std::optional<ScopedTestClock> clock_;
  config::ConfigDatabase* db_ = nullptr;
  logger::ApplicationLogger* appLogger_ = nullptr;
  logger::AppLoggerMonitor* monitor_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  common::Handle* handle_ = nullptr;
  Recorder client_;
};

}  // namespace test
}  // namespace qmx
