// Requests of the open message model between the application's threads, the
// session thread and the wire adapters.
//
// VELReqMsg (message type 151): one wire request, owned by the message's
// wrapper, and a counted reference to the registration's handle. Each
// connection a request goes to gets its own clone(), whose wire request can
// be patched (getLynxKey) and detached without touching the original.
//
// VELConnectionReleaseReqMsg (message type 155): asks a VEL event source to
// release one of its connections on the session thread. It holds its handler
// and connection without owning them.
//
// Both are written by one thread before they are handed on, and only read
// after that; any thread may drop the last reference.
#pragma once

#include "connections/Connection.h"
#include "connections/VEL/VELTypes.h"
#include "data/message/LynxEncodedMsg.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace sessionLayer {

class VELReqMsg : public common::Message {
 public:
  VELReqMsg();
  ~VELReqMsg() override;
  VELReqMsg(const VELReqMsg&) = delete;
  VELReqMsg& operator=(const VELReqMsg&) = delete;

  // A new request that shares the handle and owns a deep copy of the wire
  // request and the service name (no group override). A request without a
  // wire message gives a clone without one.
  support::SmartPtr<VELReqMsg> clone() const;

  const support::SmartPtr<common::HandleInt>& getHandleIntPtr() const { return _spHandleInt; }
  // Its own member changes nothing.
  void setHandleIntPtr(const support::SmartPtr<common::HandleInt>& handle);

  bool hasEventSource() const override { return true; }
  // The handle's handler; null without a handle.
  common::EventSourceHandler* getEventSourceHandlerPtr() const override;

  // Still owned by the request; null when there is none.
  message::LynxEncodedMsg* getEncodedMsg() const { return _pEncodedMsg; }
  // copy true: the request's wrapper (made when it has none) takes a deep copy
  // of the wire message of `encodedMsg` and its service name; the caller
  // keeps `encodedMsg`. copy false: the request takes `encodedMsg` over and
  // destroys the wrapper it held before (unless it is the same one).
  void setEncodedMsg(message::LynxEncodedMsg* encodedMsg, bool copy);

  // The key of a held wire request (class 1), writable; null otherwise.
  XnlKey* getLynxKey() const;

 private:
  support::SmartPtr<common::HandleInt> _spHandleInt;
  message::LynxEncodedMsg* _pEncodedMsg = nullptr;
};

class VELConnectionReleaseReqMsg : public common::Message {
 public:
  VELConnectionReleaseReqMsg() : Message(VELConnectionReleaseReqMsgEnum) {}
  ~VELConnectionReleaseReqMsg() override;

  bool hasEventSource() const override { return true; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override {
    return _pEventSourceHandler;
  }

  // Set by the builder before the message is queued; never owned.
  common::EventSourceHandler* _pEventSourceHandler = nullptr;
  Connection* _pConnection = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
