// VELSolicitedItemCmd (command type 1): an interactive provider's answer (a
// response or generic message) on the stream of the request token that came
// with the consumer's request. VELClientSessionCmd (command type 0): refuses,
// or closes, the client session of a handle from an active-client-session
// event; its status is stored and copied, and read by nothing.
//
// Message rules: see VELCmd.h. The token and the handle are borrowed.
#pragma once

#include <memory>

#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/VEL/Cmds/VELCmd.h"
#include "data/message/Msg.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {

class VELSolicitedItemCmdImpl;
class VELClientSessionCmdImpl;

class VELSolicitedItemCmd : public VELCmd {
 public:
  explicit VELSolicitedItemCmd(bool copyMsg);
  VELSolicitedItemCmd(const VELSolicitedItemCmd& other);
  VELSolicitedItemCmd& operator=(const VELSolicitedItemCmd& other);
  ~VELSolicitedItemCmd() override;
  common::Cmd* clone() const override;

  void setRequestToken(RequestToken& token);
  // The stored token. Without one: InvalidUsageException (see
  // hasRequestToken()).
  RequestToken& getRequestToken() const;
  bool hasRequestToken() const;
  void setMsg(common::Msg& msg) const;
  // The held message. Without one: InvalidUsageException (see hasMsg()).
  common::Msg& getMsg() const;
  bool hasMsg() const;

 private:
  std::unique_ptr<VELSolicitedItemCmdImpl> _pImpl;
};

class VELClientSessionCmd : public VELCmd {
 public:
  VELClientSessionCmd();
  VELClientSessionCmd(const VELClientSessionCmd& other);
  VELClientSessionCmd& operator=(const VELClientSessionCmd& other);
  ~VELClientSessionCmd() override;
  common::Cmd* clone() const override;

  void setClientSessionHandle(const common::Handle* handle);
  // Null before any setClientSessionHandle().
  const common::Handle* getClientSessionHandle() const;
  // Copies text, state and status code.
  void setStatus(const ClientSessionStatus& status);
  // Empty text, state 2 and status code 1 until setStatus().
  const ClientSessionStatus& getStatus() const;

 private:
  std::unique_ptr<VELClientSessionCmdImpl> _pImpl;
};

}  // namespace sessionLayer
}  // namespace qmx
