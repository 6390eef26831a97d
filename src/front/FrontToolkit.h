// The toolkit objects the front brings up for q, in this order: the context,
// the configuration database "QMX" loaded from a flat file through a staging
// database, the event queue "Queue1", the application logger "QMX" with a
// monitor whose client takes every log line, the session "SessionPEXED", the
// market-data subscriber "MDSubscriber1", the front's client registered for
// connection events, and last the queue's notification client.
//
// The session must run in throughput mode (the default): in latency mode it
// makes no connection of its own, so a start that finds it there fails. So
// does a start whose session could not start one of its listed connections
// (a type q cannot use, a key the connection refused), or one of whose
// connections cannot subscribe (a LUME3 connection with no subscriber: q
// only subscribes): the error names the connection, its type and why, in
// one line.
//
// A bring-up that fails undoes what it made, in reverse order, so a later
// bring-up starts from nothing. In the host the objects of a successful
// bring-up live as long as the process; tearDown() exists for a front that
// is itself destroyed (tests).
//
// Host thread only.
#pragma once

#include <memory>
#include <string>

#include "front/ErrorText.h"
#include "front/KdbDelivery.h"
#include "front/KdbNotificationClient.h"
#include "front/PexedClient.h"

namespace qmx {
namespace common {
class EventQueue;
class Handle;
}  // namespace common
namespace config {
class ConfigDatabase;
class StagingConfigDatabase;
}  // namespace config
namespace logger {
class AppLoggerMonitor;
class ApplicationLogger;
}  // namespace logger
namespace sessionLayer {
class MarketDataSubscriber;
class Session;
}  // namespace sessionLayer

namespace front {

class BusNoticePackage;

class FrontToolkit {
 public:
  static constexpr int kUp = 1;
  static constexpr int kFailed = 2;
  // The start's failure text when "SessionPEXED" is configured with
  // VELPerfMode "Latency".
  static constexpr const char* kLatencyRefused =
      "Session SessionPEXED: VELPerfMode Latency makes no PEXED connection; the q front "
      "needs Throughput";

  FrontToolkit() = default;
  ~FrontToolkit();
  FrontToolkit(const FrontToolkit&) = delete;
  FrontToolkit& operator=(const FrontToolkit&) = delete;

  // Brings the toolkit up from the configuration file. kUp, or kFailed with
  // the reason in `error` (a fixed text, or a toolkit exception's text) and
  // nothing left made. Must not be called while up.
  int tkmain(const std::string& configFile, KdbDelivery& delivery, ErrorText& error,
             KdbNotificationClient& notifier);
  // Undoes whatever is made, last made first.
  void tearDown();

  bool up() const { return client_ != nullptr && notifier_ != nullptr; }
  PexedClient* client() const { return client_.get(); }
  common::EventQueue* queue() const { return queue_; }

 private:
  int fail(ErrorText& error, const char* text);

  bool contextUp_ = false;
  config::ConfigDatabase* configDb_ = nullptr;
  config::StagingConfigDatabase* staging_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  logger::ApplicationLogger* appLogger_ = nullptr;
  logger::AppLoggerMonitor* monitor_ = nullptr;
  std::unique_ptr<AppLoggerClient> logClient_;
  common::Handle* logHandle_ = nullptr;
  // The bus code's notices (the concentrator client's time-outs, a bad
  // packet from the bus, a connect given up) go to the log while it exists.
  BusNoticePackage* busNotices_ = nullptr;
  sessionLayer::Session* session_ = nullptr;
  sessionLayer::MarketDataSubscriber* subscriber_ = nullptr;
  std::unique_ptr<PexedClient> client_;
  KdbNotificationClient* notifier_ = nullptr;  // registered on the client's queues
};

}  // namespace front
}  // namespace qmx
