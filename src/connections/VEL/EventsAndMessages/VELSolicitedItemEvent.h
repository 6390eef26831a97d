// VELSolicitedItemEvent (event type 122): one message that a consumer sent on
// a stream of an interactive provider: a request, a repeated request, a close
// (the event-stream-closed flag set) or a generic message. The application
// answers on the stream with a VELSolicitedItemCmd carrying getRequestToken().
//
// getMsg() decodes on its first call: a generic wire message into a
// GenericMsg, a request or a close into a ReqMsg. The decoded message refers
// into the event's wire bytes and is valid until the event is released.
#pragma once

#include "connections/Connection.h"
#include "connections/VEL/VELTypes.h"
#include "data/message/Msg.h"
#include "events/Event/Message.h"

namespace qmx {
namespace sessionLayer {

class VELSolicitedItemEvent : public common::Event {
 public:
  ~VELSolicitedItemEvent() override;

  // The stream's token (owned by the adapter's channel session). An event
  // without one answers a closed token of no stream, on which every answer is
  // dropped.
  RequestToken& getRequestToken() const;
  // The decoded message; decoded once, on the first call. An event without a
  // wire message gives an empty request message.
  const common::Msg& getMsg() const;

 protected:
  VELSolicitedItemEvent() : Event(VELSolicitedItemEventEnum) {}

  RequestToken* _pRequestToken = nullptr;             // pinned while named
  mutable const common::Msg* _pDecodedMsg = nullptr;  // owned
};

}  // namespace sessionLayer
}  // namespace qmx
