// Fixtures for the logger tests: a working directory of its own, a
// configuration database of a given name loaded from flat-file text, a
// message file, and a client that records the logger events it receives.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "events/Event/EventQueue.h"
#include "events/Event/Message.h"
#include "logger/LoggerNotifyEvent.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

namespace qmx {
namespace test {

// Messages the logger tests log (facility 0); their complete ids carry the
// severity bits.
constexpr uint32_t kItemOpened = 0x40000001u;  // "Item %1 opened on %2 (%3)"
constexpr uint32_t kItemFailed = 0xC0002720u;  // "Item %1 failed"
constexpr uint32_t kThreeFeeds = 0x400011B3u;  // 1073746355, message number 4531

constexpr const char kTestMessages[] =
    "MessageId=1 Severity=Informational\n"
    "Language=English\n"
    "Item %1 opened on %2 (%3)\n"
    ".\n"
    "MessageId=10016 Severity=Error\n"
    "Language=English\n"
    "Item %1 failed\n"
    ".\n"
    "MessageId=4531 Severity=Informational\n"
    "Language=English\n"
    "Three line feeds%1\n"
    "\n"
    "\n"
    ".\n";

// A loaded configuration database; released when the object goes.
class ConfigFixture {
 public:
  ConfigFixture(const TempDir& dir, const std::string& dbName, const std::string& flatText) {
    std::string path = dir.write(dbName + ".cfg", flatText);
    config::StagingConfigDatabase* staging = config::StagingConfigDatabase::create();
    staging->load(config::flatFile, path.c_str());
    db_ = config::ConfigDatabase::acquire(dbName.c_str());
    db_->merge(*staging, "");
    staging->destroy();
  }
  ~ConfigFixture() { db_->release(); }
  ConfigFixture(const ConfigFixture&) = delete;
  ConfigFixture& operator=(const ConfigFixture&) = delete;

 private:
  config::ConfigDatabase* db_;
};

// A logger's world: temp cwd, fixed clock and zone, a message file "msgs.mc"
// and the database `dbName` holding `extraConfig` plus the message file as
// the default one.
class LoggerWorld {
 public:
  LoggerWorld(const std::string& dbName, const std::string& extraConfig = "")
      : cwd_(dir_.path()), tz_("TZ", "UTC") {
    tzset();
    dir_.write("msgs.mc", kTestMessages);
    config_.reset(new ConfigFixture(
        dir_, dbName,
        "Logger\\AppLogger\\defaultMessageFile = \"" + dir_.file("msgs") + "\"\n" + extraConfig));
  }
  ~LoggerWorld() { tzset(); }

  const TempDir& dir() const { return dir_; }
  // Releases the database (the last reference deletes it).
  void dropConfig() { config_.reset(); }
  std::string logText() const { return TempDir::read(dir_.file("qmx.log")); }

 private:
  TempDir dir_;
  CwdGuard cwd_;
  EnvGuard tz_;
  ScopedTestClock clock_;  // Sat Dec  6 05:46:40 2025 UTC
  std::unique_ptr<ConfigFixture> config_;
};

constexpr const char kStamp[] = "[Sat Dec  6 05:46:40 2025]: ";

// Records every event: type, and for logger events their content.
struct ReceivedEvent {
  int32_t type;
  std::string component;
  std::string appLogger;
  int32_t logId;
  int32_t severity;
  std::string text;
  bool textWEmpty;
  std::string source;
};

class RecordingLoggerClient : public common::Client {
 public:
  void processEvent(const common::Event& event) override {
    ReceivedEvent r{event.getEventType(), "", "", 0, 0, "", true, ""};
    if (event.getEventType() == common::LOGGER_NOTIFY_EVENT_TYPE) {
      const auto& e = static_cast<const logger::LoggerNotifyEvent&>(event);
      r.component = e.getComponentName().c_str();
      r.appLogger = e.getAppLoggerName().c_str();
      r.logId = e.getLogID();
      r.severity = e.getSeverity();
      r.text = e.getMessageText().c_str();
      r.textWEmpty = e.getMessageTextW().length() == 0;
      // Read through the handle: the monitor must still be there.
      r.source = event.getEventSource().getName().c_str();
    }
    events.push_back(r);
  }
  std::vector<ReceivedEvent> events;
};

// A queue released with the fixture.
struct TestQueue {
  TestQueue() : queue(common::EventQueue::create("LoggerTestQueue")) {}
  ~TestQueue() { queue->destroy(); }
  // Dispatches until empty; the number of events delivered.
  int drain() {
    int n = 0;
    while (queue->dispatch(0) >= 0) ++n;
    return n;
  }
  common::EventQueue* queue;
};

}  // namespace test
}  // namespace qmx
