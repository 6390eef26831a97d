// The answer to a dictionary subscription: which dictionary, its bytes as
// the connection delivered them, and the status of the request. The event
// message (type 102) is made by an adapter or by the subscriber and reaches
// the application's queue as a MarketDataDictEvent; it is never pooled.
#pragma once

#include "common/Event/Buffer.h"
#include "connections/ConnectionMsgs.h"
#include "connections/MarketData/MarketDataStatuses.h"
#include "connections/Records.h"
#include "events/Event/Message.h"

namespace qmx {
namespace sessionLayer {

class MarketDataDictEvent : public common::Event {
 public:
  static constexpr int32_t kEventType = 102;
  MarketDataDictEvent() : Event(kEventType) {}
  const DataDictInfo& getDictInfo() const { return dictInfo_; }
  const common::Buffer& getBuffer() const { return buffer_; }
  const MarketDataDictStatus& getStatus() const { return status_; }

 protected:
  DataDictInfo dictInfo_;
  MarketDataDictStatus status_;
  common::Buffer buffer_;
};

class MarketDataDictEventImplMsg : public MarketDataDictEvent, public ConnectionReplyEventMsg {
 public:
  static constexpr int32_t kMsgType = 102;
  // Stamped with its creation time, so the event's age means something.
  MarketDataDictEventImplMsg();

  Event* clone() const override;
  void destroy() override;
  const Event* getAsEvent() const override { return this; }
  // True only with a delivery handle: a message without one has nobody to
  // go to.
  bool hasEventSource() const override { return !handle_.isNull(); }
  EventSourceHandler* getEventSourceHandlerPtr() const override;
  void setHandleInt(SmartPtr<HandleInt>& handle) override;
  // A new message (count 0) sharing the handle, with copies of the flag,
  // dictionary type, bytes (capacity = size), status and connection.
  common::EventMsg* cloneEventMsg() const override;

  // Write access for the producers.
  DataDictInfo& dictInfo() { return dictInfo_; }
  MarketDataDictStatus& status() { return status_; }
  common::Buffer& buffer() { return buffer_; }
};

}  // namespace sessionLayer
}  // namespace qmx
