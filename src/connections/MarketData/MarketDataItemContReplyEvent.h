// The answer to one contribution (event and message type 107): the id that
// contribute() returned, the reply bytes the source sent (if any), whether
// the contribution was accepted, and the session's own copy of the
// contribution. Adapters build it from their record of the submit request
// and hand it to the session, which routes it to the contributor named by
// the event source handler; the contributor builds its own refusals. Each
// client registered for contribution replies gets the message or, after
// the first, a cloneEventMsg() copy. Never pooled.
#pragma once

#include <cstdint>

#include "common/Event/Buffer.h"
#include "connections/ConnectionMsgs.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataStatuses.h"
#include "events/Event/Message.h"

namespace qmx {
namespace sessionLayer {

class MarketDataItemContReplyEvent : public common::Event {
 public:
  static constexpr int32_t kEventType = 107;
  MarketDataItemContReplyEvent() : Event(kEventType) {}

  int32_t getContID() const { return contID_; }
  // Reply data from the source, uninterpreted; empty when there was none.
  const common::Buffer& getBuffer() const { return buffer_; }
  const MarketDataItemContReplyStatus& getStatus() const { return status_; }
  // The session's copy of the contribution answered, taken when it was
  // submitted (not the application's object).
  virtual const Contribution& getContribution() const = 0;

 protected:
  int32_t contID_ = 0;
  common::Buffer buffer_;
  MarketDataItemContReplyStatus status_;
};

class MarketDataItemContReplyEventImplMsg : public MarketDataItemContReplyEvent,
                                            public ConnectionReplyEventMsg {
 public:
  static constexpr int32_t kMsgType = 107;
  MarketDataItemContReplyEventImplMsg() : ConnectionReplyEventMsg(kMsgType) {}

  // One more reference to this same object; destroy() gives it back.
  Event* clone() const override;
  void destroy() override;
  // Requires the envelope (every producer sets it).
  const Contribution& getContribution() const override;
  const Event* getAsEvent() const override { return this; }
  // True once a producer named the contributor's handler: the contributor's
  // own refusals carry none and never go through the session's routing.
  bool hasEventSource() const override { return handler_ != nullptr; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  void setHandleInt(SmartPtr<HandleInt>& handle) override;
  // A new message (count 0) sharing the handle and the envelope, with its
  // own copies of the flag, handler, id, bytes, status and connection.
  common::EventMsg* cloneEventMsg() const override;

  // Write access for the producers.
  void setEventSourceHandlerPtr(EventSourceHandler* handler) { handler_ = handler; }
  void setContID(int32_t id) { contID_ = id; }
  void setBuffer(const common::Buffer& buffer) { buffer_ = buffer; }
  void setStatus(const MarketDataItemContReplyStatus& status) { status_ = status; }
  const SmartPtr<ContEnv>& getContEnv() const { return _contEnvPtr; }
  void setContEnv(const SmartPtr<ContEnv>& env) { _contEnvPtr = env; }

 private:
  EventSourceHandler* handler_ = nullptr;
  SmartPtr<ContEnv> _contEnvPtr;
};

}  // namespace sessionLayer
}  // namespace qmx
