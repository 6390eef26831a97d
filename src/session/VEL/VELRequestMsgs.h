// The VEL consumer's internal request messages that carry one stream's or
// all streams' requests from the application's threads to the session
// thread and on to the wire connections:
//
//   VELGenericMsg (154)         a submitted generic message on an open stream
//   VELCloseReqMsg (156)        the close of one registration
//   VELCloseAllReqMsg (157)     the close of every registration
//   VELReissueAllReqMsg (158)   the re-issue of every stream after a login
//                               re-issue
//
// Each is written by one thread before it is queued and only read after
// that; any thread may drop the last reference. The wire message each holds
// is an owned copy (LynxEncodedMsg), or none.
#pragma once

#include <cstdint>
#include <memory>

#include "connections/VEL/VELTypes.h"
#include "data/message/LynxEncodedMsg.h"
#include "events/Event/Cmd.h"
#include "events/Event/Handle.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace sessionLayer {

// The wire message part the four share: an owned copy, or none.
class VELWireMsgHolder {
 public:
  VELWireMsgHolder() = default;
  VELWireMsgHolder(const VELWireMsgHolder&) = delete;
  VELWireMsgHolder& operator=(const VELWireMsgHolder&) = delete;
  ~VELWireMsgHolder() {
    if (_pEncodedMsg != nullptr) _pEncodedMsg->destroy();
  }
  // Takes a deep copy of `msg`; null lets go of the one held.
  void setLynxMsg(const XnlMsg* msg) {
    if (_pEncodedMsg != nullptr) _pEncodedMsg->destroy();
    _pEncodedMsg = msg != nullptr ? message::LynxEncodedMsg::create(msg, true) : nullptr;
  }
  message::LynxEncodedMsg* getEncodedMsg() const { return _pEncodedMsg; }
  const XnlMsg* getLynxMsg() const {
    return _pEncodedMsg != nullptr ? _pEncodedMsg->getLynxMsg() : nullptr;
  }

 private:
  message::LynxEncodedMsg* _pEncodedMsg = nullptr;
};

class VELCloseReqMsg : public common::Message, public VELWireMsgHolder {
 public:
  VELCloseReqMsg() : Message(VELCloseReqMsgEnum) {}
  ~VELCloseReqMsg() override;
  bool hasEventSource() const override { return true; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override {
    return _spHandleInt.isNull() ? nullptr : _spHandleInt->getEventSourceHandler();
  }
  const support::SmartPtr<common::HandleInt>& getHandleIntPtr() const { return _spHandleInt; }
  void setHandleIntPtr(const support::SmartPtr<common::HandleInt>& handle) {
    _spHandleInt = handle;
  }
  // The service the close is restricted to; 0 for any.
  uint16_t _serviceId = 0;
  bool _closeFlag = true;

 private:
  support::SmartPtr<common::HandleInt> _spHandleInt;
};

class VELCloseAllReqMsg : public common::Message, public VELWireMsgHolder {
 public:
  VELCloseAllReqMsg() : Message(VELCloseAllReqMsgEnum) {}
  ~VELCloseAllReqMsg() override;
  bool hasEventSource() const override { return true; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override {
    return _pEventSourceHandler;
  }
  common::EventSourceHandler* _pEventSourceHandler = nullptr;
};

class VELReissueAllReqMsg : public common::Message, public VELWireMsgHolder {
 public:
  VELReissueAllReqMsg() : Message(VELReissueAllReqMsgEnum) {}
  ~VELReissueAllReqMsg() override;
  bool hasEventSource() const override { return true; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override {
    return _pEventSourceHandler;
  }
  common::EventSourceHandler* _pEventSourceHandler = nullptr;
};

class VELGenericMsg : public common::Message, public VELWireMsgHolder {
 public:
  VELGenericMsg() : Message(VELGenericMsgEnum) {}
  ~VELGenericMsg() override;
  bool hasEventSource() const override { return true; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override {
    return _pEventSourceHandler;
  }
  const support::SmartPtr<common::HandleInt>& getHandleIntPtr() const { return _spHandleInt; }
  void setHandleIntPtr(const support::SmartPtr<common::HandleInt>& handle) {
    _spHandleInt = handle;
  }
  // The submitted command's copy (owned), its id and the submit closure.
  std::unique_ptr<common::Cmd> _pCmd;
  uint32_t _cmdId = 0;
  void* _closure = nullptr;
  common::EventSourceHandler* _pEventSourceHandler = nullptr;

 private:
  support::SmartPtr<common::HandleInt> _spHandleInt;
};

}  // namespace sessionLayer
}  // namespace qmx
