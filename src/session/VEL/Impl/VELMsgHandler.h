// The base of the VEL consumer's domain handlers: each takes its part of the
// requests and responses the message router gives it, on the session thread.
#pragma once

#include "events/Event/Message.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace sessionLayer {

class VELMsgHandler {
 public:
  virtual ~VELMsgHandler() = 0;
  virtual void processRequestMsg(support::SmartPtr<common::Message>& msg) = 0;
  // May take the caller's reference over, leaving `msg` empty.
  virtual void processResponseMsg(support::SmartPtr<common::Message>& msg) = 0;
  virtual void cleanup() = 0;
};

inline VELMsgHandler::~VELMsgHandler() = default;

}  // namespace sessionLayer
}  // namespace qmx
