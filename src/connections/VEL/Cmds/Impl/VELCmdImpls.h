// The implementation objects of the four VEL commands. Copies are deep for
// the message (VELMsgHolder) and shallow for tokens and handles.
#pragma once

#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/VEL/Cmds/Impl/VELMsgHolder.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {

class VELItemCmdImpl {
 public:
  explicit VELItemCmdImpl(bool copyMsg) : _msg(copyMsg) {}
  VELItemCmdImpl(const VELItemCmdImpl&) = default;
  VELItemCmdImpl& operator=(const VELItemCmdImpl&) = default;
  virtual ~VELItemCmdImpl() = default;

  ItemToken* getItemToken() const { return _pItemToken; }
  void setItemToken(ItemToken* token) { _pItemToken = token; }
  common::Msg* getMsg() const { return _msg.get(); }
  void setMsg(common::Msg* msg) { _msg.set(msg); }

 private:
  ItemToken* _pItemToken = nullptr;
  VELMsgHolder _msg;
};

class VELHandleItemCmdImpl {
 public:
  explicit VELHandleItemCmdImpl(bool copyMsg) : _msg(copyMsg) {}
  VELHandleItemCmdImpl(const VELHandleItemCmdImpl&) = default;
  VELHandleItemCmdImpl& operator=(const VELHandleItemCmdImpl&) = default;
  virtual ~VELHandleItemCmdImpl() = default;

  common::Handle* getHandle() const { return _pHandle; }
  void setHandle(common::Handle* handle) { _pHandle = handle; }
  common::Msg* getMsg() const { return _msg.get(); }
  void setMsg(common::Msg* msg) { _msg.set(msg); }

 private:
  VELMsgHolder _msg;
  common::Handle* _pHandle = nullptr;
};

class VELSolicitedItemCmdImpl {
 public:
  explicit VELSolicitedItemCmdImpl(bool copyMsg) : _msg(copyMsg) {}
  VELSolicitedItemCmdImpl(const VELSolicitedItemCmdImpl&) = default;
  VELSolicitedItemCmdImpl& operator=(const VELSolicitedItemCmdImpl&) = default;
  virtual ~VELSolicitedItemCmdImpl() = default;

  RequestToken* getRequestToken() const { return _pRequestToken; }
  void setRequestToken(RequestToken* token) { _pRequestToken = token; }
  common::Msg* getMsg() const { return _msg.get(); }
  void setMsg(common::Msg* msg) { _msg.set(msg); }

 private:
  RequestToken* _pRequestToken = nullptr;
  VELMsgHolder _msg;
};

class VELClientSessionCmdImpl {
 public:
  VELClientSessionCmdImpl() = default;
  VELClientSessionCmdImpl(const VELClientSessionCmdImpl&) = default;
  VELClientSessionCmdImpl& operator=(const VELClientSessionCmdImpl&) = default;
  virtual ~VELClientSessionCmdImpl() = default;

  const common::Handle* getClientSessionHandle() const { return _pClientSessionHandle; }
  void setClientSessionHandle(const common::Handle* handle) { _pClientSessionHandle = handle; }
  const ClientSessionStatus& getStatus() const { return _status; }
  void setStatus(const ClientSessionStatus& status) { _status = status; }

 private:
  ClientSessionStatus _status;
  const common::Handle* _pClientSessionHandle = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
