#include "connections/VEL/Cmds/Impl/VELMsgHolder.h"

namespace qmx {
namespace sessionLayer {

VELMsgHolder::VELMsgHolder(const VELMsgHolder& other) : _copyMsg(other._copyMsg) {
  if (other._pMsg != nullptr) {
    _pMsg = other._pMsg->clone();
    _ownsMsg = true;
  }
}

VELMsgHolder& VELMsgHolder::operator=(const VELMsgHolder& other) {
  if (this == &other) return *this;
  common::Msg* fresh = other._pMsg != nullptr ? other._pMsg->clone() : nullptr;
  replace(fresh, true);
  _copyMsg = other._copyMsg;
  return *this;
}

VELMsgHolder::~VELMsgHolder() {
  if (_ownsMsg) delete _pMsg;
}

void VELMsgHolder::set(common::Msg* msg) {
  if (msg != nullptr && msg == _pMsg) return;
  if (msg == nullptr) {
    replace(nullptr, _ownsMsg);
  } else if (_copyMsg) {
    replace(msg->clone(), true);
  } else {
    replace(msg, false);
  }
}

void VELMsgHolder::replace(common::Msg* msg, bool owned) {
  common::Msg* old = _ownsMsg ? _pMsg : nullptr;
  _pMsg = msg;
  _ownsMsg = owned;
  delete old;
}

}  // namespace sessionLayer
}  // namespace qmx
