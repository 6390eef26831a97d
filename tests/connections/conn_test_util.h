// Fixtures for the connection framework tests: a toolkit context with the
// configuration database "QMX" loaded from flat-file text (the repository's
// message files as the loggers' texts), a capture of every logged line, a
// stand-in session that records what adapters hand it, and a small
// connection and event source handler.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "connections/Connection.h"
#include "events/Event/EventQueue.h"
#include "events/Event/EventSource.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/Message.h"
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
  size_t at = file.rfind("/tests/connections/");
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

// Context "QMX" with its configuration and logger; every logged line is
// captured. `config` is flat-file text merged under the default namespace.
class ConnWorld {
 public:
  explicit ConnWorld(const std::string& config = "") : cwd_(dir_.path()) {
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
    monitor_ = appLogger_->createApplicationLoggerMonitor("ConnTestMonitor", false);
    queue_ = common::EventQueue::create("ConnTestLogQueue");
    logger::AppLoggerInterestSpec spec;
    spec.setMinSeverity(0);
    handle_ = monitor_->registerLoggerClient(*queue_, spec, client_, nullptr);
  }
  ~ConnWorld() {
    monitor_->unregisterLoggerClient(handle_);
    while (queue_->dispatch(0) >= 0) {
    }
    queue_->destroy();
    appLogger_->release();
    db_->release();
    common::Context::uninitialize();
  }
  ConnWorld(const ConnWorld&) = delete;
  ConnWorld& operator=(const ConnWorld&) = delete;

  // Every line logged since the last call.
  std::vector<LogLine> takeLog() {
    while (queue_->dispatch(0) >= 0) {
    }
    std::vector<LogLine> out;
    out.swap(client_.lines);
    return out;
  }
  // The message numbers (without severity bits) logged since the last call.
  std::vector<uint32_t> takeLogIds() {
    std::vector<uint32_t> ids;
    for (const LogLine& l : takeLog()) ids.push_back(l.id);
    return ids;
  }
  const TempDir& dir() const { return dir_; }
  config::ConfigDatabase* database() const { return db_; }
  TestClock& clock() { return clock_.get(); }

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
  CwdGuard cwd_;
  ScopedTestClock clock_;
  config::ConfigDatabase* db_ = nullptr;
  logger::ApplicationLogger* appLogger_ = nullptr;
  logger::AppLoggerMonitor* monitor_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  common::Handle* handle_ = nullptr;
  Recorder client_;
};

// A stand-in session: records every message an adapter hands back (keeping
// a reference on each) and can be told it is exiting.
class RecordingClient : public sessionLayer::ConnectionClient {
 public:
  ~RecordingClient() override = default;
  void incrementCount() override {}
  void decrementCount() override {}
  void putResponse(common::Message* msg) override { received.emplace_back(msg); }
  bool isConnectionClientExiting() override { return exiting; }

  std::vector<int32_t> types() const {
    std::vector<int32_t> t;
    for (const auto& m : received) t.push_back(m->getMsgType());
    return t;
  }
  template <class M>
  M* at(size_t i) const {
    return static_cast<M*>(received.at(i).get());
  }

  bool exiting = false;
  std::vector<support::SmartPtr<common::Message>> received;
};

// A connection with nothing of its own; deleted by its last release().
class StubConnection : public sessionLayer::Connection {
 public:
  explicit StubConnection(const char* name, ConnectionType type = PEXED)
      : Connection(common::ComponentName(name), nullptr, type, nullptr,
                   common::EventSourceFactory::Throughput) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {
    if (decrementReference() == 0) dispose();
  }
};

// An event source handler that only names itself.
class StubHandler : public common::EventSourceHandler {
 public:
  StubHandler() : EventSourceHandler(common::ComponentName("StubHandler"), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return nullptr; }
  bool processReqMsg(support::SmartPtr<common::Message>&) override { return true; }
  bool processResponseMsg(support::SmartPtr<common::Message>&) override { return true; }
};

}  // namespace test
}  // namespace qmx
