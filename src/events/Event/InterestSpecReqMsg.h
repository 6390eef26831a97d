// The requests that carry a registration, an unregistration and an
// unregister-all from the caller's thread to the thread that runs the event
// source handler (message types 3, 4 and 5). Open and close requests hold a
// counted reference to their handle for as long as they exist.
#pragma once

#include "events/Event/Handle.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace common {

// Open (3) and close (4) requests differ only in their type.
class InterestSpecHandleReqMsg : public Message {
 public:
  const support::SmartPtr<HandleInt>& getHandleIntPtr() const { return handle_; }
  // Holds `handle` instead of the handle held before (nothing changes when
  // given the message's own reference).
  void setHandleIntPtr(const support::SmartPtr<HandleInt>& handle) {
    if (&handle != &handle_) handle_ = handle;
  }
  bool hasEventSource() const override { return true; }
  // The held handle's handler; only for requests that carry a handle.
  EventSourceHandler* getEventSourceHandlerPtr() const override;

 protected:
  explicit InterestSpecHandleReqMsg(int32_t type) : Message(type) {}

 private:
  support::SmartPtr<HandleInt> handle_;
};

class InterestSpecOpenReqMsg : public InterestSpecHandleReqMsg {
 public:
  InterestSpecOpenReqMsg() : InterestSpecHandleReqMsg(INTEREST_SPEC_OPEN_REQ_MSG_TYPE) {}
};

class InterestSpecCloseReqMsg : public InterestSpecHandleReqMsg {
 public:
  InterestSpecCloseReqMsg() : InterestSpecHandleReqMsg(INTEREST_SPEC_CLOSE_REQ_MSG_TYPE) {}
};

class InterestSpecCloseAllReqMsg : public Message {
 public:
  InterestSpecCloseAllReqMsg() : Message(INTEREST_SPEC_CLOSE_ALL_REQ_MSG_TYPE) {}
  void setEventSourceHandlerPtr(const EventSourceHandler* handler) {
    handler_ = const_cast<EventSourceHandler*>(handler);
  }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  bool hasEventSource() const override { return true; }

 private:
  EventSourceHandler* handler_ = nullptr;
};

}  // namespace common
}  // namespace qmx
