// VELItemEvent (event type 119): one message of an item stream of the open
// message model: a refresh, update, status or generic wire message, handed to
// the application as a data-model message by getMsg().
//
// The wire message is decoded on the first getMsg() and never before: a
// generic wire message into a GenericMsg, every other one into a RespMsg.
// The decoded message refers into the event's wire bytes and is valid until
// the event is released (the end of processEvent(), or the destroy() that
// matches a clone()). An event delivered straight to a queue-less client may
// be emptied as soon as processEvent() returns, whatever the client holds.
//
// getMsg() takes no lock: one thread reads an event at a time.
#pragma once

#include "connections/VEL/VELTypes.h"
#include "data/message/Msg.h"
#include "events/Event/Message.h"

namespace qmx {
namespace sessionLayer {

class VELItemEvent : public common::Event {
 public:
  ~VELItemEvent() override;

  // The decoded message; decoded once, on the first call. An event without a
  // wire message (a connection's message kept past its delivery) gives an
  // empty response message.
  const common::Msg& getMsg() const;

 protected:
  VELItemEvent() : Event(VELItemEventEnum) {}

  // Owned; given back by the concrete message when it is emptied.
  mutable const common::Msg* _pDecodedMsg = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
