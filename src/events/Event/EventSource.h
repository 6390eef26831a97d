// EventSource: what an application registers its interest with (a market-data
// subscriber, a publisher, the logger monitor, ...). The public half of every
// event source: a type code and a name. The work is done by the event
// source's handler (EventSourceHandler); concrete classes derive from both,
// so the source and its handler are one object.
//
// Event sources are ended through destroy(), never deleted through an
// EventSource pointer (the destructor is deliberately not virtual).
#pragma once

#include <cstdint>

#include "common/QMX_String.h"

namespace qmx {
namespace common {

// Type codes of the concrete event sources.
enum EventSourceType : int32_t {
  MARKET_DATA_SUBSCRIBER_TYPE = 101,
  MARKET_DATA_MANAGED_PUBLISHER_TYPE = 103,
  MARKET_DATA_UNMANAGED_PUBLISHER_TYPE = 104,
  MARKET_DATA_CONTRIBUTOR_TYPE = 106,
  VEL_CONSUMER_TYPE = 109,
  VEL_PROVIDER_TYPE = 110,
  APP_LOGGER_MONITOR_TYPE = 201,
  AUTHORIZATION_AGENT_TYPE = 301,
};

class EventSource {
 public:
  explicit EventSource(int type) : type_(type) {}
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // The application's way to end the event source.
  virtual void destroy() = 0;

  const QMX_String& getName() const { return name_; }
  int getEventSourceType() const { return type_; }
  // Every event source answers true, whatever its streams.
  bool hasActiveEventStream() const { return true; }

 protected:
  ~EventSource();
  // The concrete event source names itself when it is created.
  void setName(const QMX_String& name) { name_ = name; }

 private:
  int32_t type_;
  QMX_String name_;
};

}  // namespace common
}  // namespace qmx
