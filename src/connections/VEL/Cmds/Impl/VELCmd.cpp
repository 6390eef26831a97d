#include "connections/VEL/Cmds/VELCmd.h"

#include "common/Exception/InvalidUsageException.h"
#include "connections/VEL/Cmds/Impl/VELCmdCopy.h"
#include "connections/VEL/Cmds/Impl/VELCmdImpls.h"
#include "connections/VEL/Cmds/VELItemCmd.h"
#include "connections/VEL/Cmds/VELSolicitedItemCmd.h"

namespace qmx {
namespace sessionLayer {

namespace {

[[noreturn]] void refuseMissing(const char* what) {
  common::throwUsageError(common::GeneralExceptionStatus::StateNotAllowedNow, what);
}

}  // namespace

VELCmd::~VELCmd() = default;

// --- VELItemCmd

VELItemCmd::VELItemCmd(bool copyMsg) : VELCmd(VELItemCmdEnum), _pImpl(new VELItemCmdImpl(copyMsg)) {
  QMX_VERIFY(_pImpl != nullptr);
}

VELItemCmd::VELItemCmd(const VELItemCmd& other) : VELCmd(VELItemCmdEnum) {
  QMX_VERIFY(other.getCmdType() == VELItemCmdEnum);
  _pImpl.reset(new VELItemCmdImpl(*other._pImpl));
  QMX_VERIFY(_pImpl != nullptr);
}

VELItemCmd& VELItemCmd::operator=(const VELItemCmd& other) {
  if (this == &other) return *this;
  QMX_VERIFY(other.getCmdType() == VELItemCmdEnum);
  replaceImplWithCopy(_pImpl, *other._pImpl);
  return *this;
}

VELItemCmd::~VELItemCmd() = default;
common::Cmd* VELItemCmd::clone() const { return new VELItemCmd(*this); }
void VELItemCmd::setItemToken(ItemToken* token) { _pImpl->setItemToken(token); }
ItemToken* VELItemCmd::getItemToken() const { return _pImpl->getItemToken(); }
void VELItemCmd::setMsg(common::Msg& msg) const { _pImpl->setMsg(&msg); }
bool VELItemCmd::hasMsg() const { return _pImpl->getMsg() != nullptr; }

common::Msg& VELItemCmd::getMsg() const {
  if (_pImpl->getMsg() == nullptr) refuseMissing("VELItemCmd::getMsg() called without a message");
  return *_pImpl->getMsg();
}

// --- VELHandleItemCmd

VELHandleItemCmd::VELHandleItemCmd(bool copyMsg)
    : VELCmd(VELHandleItemCmdEnum), _pImpl(new VELHandleItemCmdImpl(copyMsg)) {
  QMX_VERIFY(_pImpl != nullptr);
}

VELHandleItemCmd::VELHandleItemCmd(const VELHandleItemCmd& other) : VELCmd(VELHandleItemCmdEnum) {
  QMX_VERIFY(other.getCmdType() == VELHandleItemCmdEnum);
  _pImpl.reset(new VELHandleItemCmdImpl(*other._pImpl));
  QMX_VERIFY(_pImpl != nullptr);
}

VELHandleItemCmd& VELHandleItemCmd::operator=(const VELHandleItemCmd& other) {
  if (this == &other) return *this;
  QMX_VERIFY(other.getCmdType() == VELHandleItemCmdEnum);
  replaceImplWithCopy(_pImpl, *other._pImpl);
  return *this;
}

VELHandleItemCmd::~VELHandleItemCmd() = default;
common::Cmd* VELHandleItemCmd::clone() const { return new VELHandleItemCmd(*this); }
void VELHandleItemCmd::setHandle(common::Handle& handle) { _pImpl->setHandle(&handle); }
common::Handle* VELHandleItemCmd::getHandle() const { return _pImpl->getHandle(); }
void VELHandleItemCmd::setMsg(common::Msg& msg) const { _pImpl->setMsg(&msg); }
common::Msg* VELHandleItemCmd::getMsg() const { return _pImpl->getMsg(); }

// --- VELSolicitedItemCmd

VELSolicitedItemCmd::VELSolicitedItemCmd(bool copyMsg)
    : VELCmd(VELSolicitedItemCmdEnum), _pImpl(new VELSolicitedItemCmdImpl(copyMsg)) {
  QMX_VERIFY(_pImpl != nullptr);
}

VELSolicitedItemCmd::VELSolicitedItemCmd(const VELSolicitedItemCmd& other)
    : VELCmd(VELSolicitedItemCmdEnum) {
  QMX_VERIFY(other.getCmdType() == VELSolicitedItemCmdEnum);
  _pImpl.reset(new VELSolicitedItemCmdImpl(*other._pImpl));
  QMX_VERIFY(_pImpl != nullptr);
}

VELSolicitedItemCmd& VELSolicitedItemCmd::operator=(const VELSolicitedItemCmd& other) {
  if (this == &other) return *this;
  QMX_VERIFY(other.getCmdType() == VELSolicitedItemCmdEnum);
  replaceImplWithCopy(_pImpl, *other._pImpl);
  return *this;
}

VELSolicitedItemCmd::~VELSolicitedItemCmd() = default;
common::Cmd* VELSolicitedItemCmd::clone() const { return new VELSolicitedItemCmd(*this); }
void VELSolicitedItemCmd::setRequestToken(RequestToken& token) { _pImpl->setRequestToken(&token); }
bool VELSolicitedItemCmd::hasRequestToken() const { return _pImpl->getRequestToken() != nullptr; }
void VELSolicitedItemCmd::setMsg(common::Msg& msg) const { _pImpl->setMsg(&msg); }
bool VELSolicitedItemCmd::hasMsg() const { return _pImpl->getMsg() != nullptr; }

RequestToken& VELSolicitedItemCmd::getRequestToken() const {
  if (_pImpl->getRequestToken() == nullptr)
    refuseMissing("VELSolicitedItemCmd::getRequestToken() called without a request token");
  return *_pImpl->getRequestToken();
}

common::Msg& VELSolicitedItemCmd::getMsg() const {
  if (_pImpl->getMsg() == nullptr)
    refuseMissing("VELSolicitedItemCmd::getMsg() called without a message");
  return *_pImpl->getMsg();
}

// --- VELClientSessionCmd

VELClientSessionCmd::VELClientSessionCmd()
    : VELCmd(VELClientSessionCmdEnum), _pImpl(new VELClientSessionCmdImpl) {
  QMX_VERIFY(_pImpl != nullptr);
}

VELClientSessionCmd::VELClientSessionCmd(const VELClientSessionCmd& other)
    : VELCmd(VELClientSessionCmdEnum) {
  QMX_VERIFY(other.getCmdType() == VELClientSessionCmdEnum);
  _pImpl.reset(new VELClientSessionCmdImpl(*other._pImpl));
  QMX_VERIFY(_pImpl != nullptr);
}

VELClientSessionCmd& VELClientSessionCmd::operator=(const VELClientSessionCmd& other) {
  if (this == &other) return *this;
  QMX_VERIFY(other.getCmdType() == VELClientSessionCmdEnum);
  replaceImplWithCopy(_pImpl, *other._pImpl);
  return *this;
}

VELClientSessionCmd::~VELClientSessionCmd() = default;
common::Cmd* VELClientSessionCmd::clone() const { return new VELClientSessionCmd(*this); }
void VELClientSessionCmd::setClientSessionHandle(const common::Handle* handle) {
  _pImpl->setClientSessionHandle(handle);
}
const common::Handle* VELClientSessionCmd::getClientSessionHandle() const {
  return _pImpl->getClientSessionHandle();
}
void VELClientSessionCmd::setStatus(const ClientSessionStatus& status) {
  _pImpl->setStatus(status);
}
const ClientSessionStatus& VELClientSessionCmd::getStatus() const { return _pImpl->getStatus(); }

}  // namespace sessionLayer
}  // namespace qmx
