/*
 * Holds one request as a message: a shared handle and an encoded message that the request owns and
 * destroys. setEncodedMsg() either takes over the caller's encoded message or copies its wire
 * message into the request's own wrapper.
 */
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"

namespace qmx {
namespace sessionLayer {

VELReqMsg::VELReqMsg() : Message(VELReqMsgEnum) {}

VELReqMsg::~VELReqMsg() {
  if (_pEncodedMsg != nullptr) _pEncodedMsg->destroy();
  _pEncodedMsg = nullptr;
}

// The handle is shared with the copy, but the encoded message is cloned, since each request
// destroys its own.
support::SmartPtr<VELReqMsg> VELReqMsg::clone() const {
  support::SmartPtr<VELReqMsg> copy(new VELReqMsg());
  copy->_spHandleInt = _spHandleInt;
  if (_pEncodedMsg != nullptr) {
    copy->_pEncodedMsg = static_cast<message::LynxEncodedMsg*>(_pEncodedMsg->clone());
  }
  return copy;
}

void VELReqMsg::setHandleIntPtr(const support::SmartPtr<common::HandleInt>& handle) {
  if (&handle == &_spHandleInt) return;
  _spHandleInt = handle;
}

common::EventSourceHandler* VELReqMsg::getEventSourceHandlerPtr() const {
  return _spHandleInt.isNull() ? nullptr : _spHandleInt->getEventSourceHandler();
}

void VELReqMsg::setEncodedMsg(message::LynxEncodedMsg* encodedMsg, bool copy) {
  if (!copy) {
    // Without this check, the destroy below would end the very message being kept.
    if (encodedMsg == _pEncodedMsg) return;
    message::LynxEncodedMsg* old = _pEncodedMsg;
    _pEncodedMsg = encodedMsg;
    if (old != nullptr) old->destroy();
    return;
  }
  const XnlMsg* wire = encodedMsg != nullptr ? encodedMsg->getLynxMsg() : nullptr;
  if (_pEncodedMsg == encodedMsg) return;  // already the request's own
  if (_pEncodedMsg != nullptr) {
    // The reused wrapper must not carry the previous request's service name or item group into
    // this one.
    _pEncodedMsg->serviceName().clear();
    _pEncodedMsg->setItemGroup(nullptr, 0);
    _pEncodedMsg->setLynxMsg(wire, true);
  } else {
    _pEncodedMsg = message::LynxEncodedMsg::create(wire, true);
  }
  // The service name is held beside the wire message, so it is copied separately.
  if (encodedMsg != nullptr) _pEncodedMsg->serviceName() = encodedMsg->serviceName();
}

XnlKey* VELReqMsg::getLynxKey() const {
  if (_pEncodedMsg == nullptr) return nullptr;
  XnlMsg* wire = const_cast<XnlMsg*>(_pEncodedMsg->getLynxMsg());
  if (wire == nullptr || wire->msgBase.mClass != LYNX_MC_REQUEST) return nullptr;
  return &wire->requestMsg.requestKey;
}

VELConnectionReleaseReqMsg::~VELConnectionReleaseReqMsg() = default;

}  // namespace sessionLayer
}  // namespace qmx
