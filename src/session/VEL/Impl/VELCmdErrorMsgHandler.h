// The VEL consumer's handler of command errors that come back from its
// connections: an error for a stream that is still open reaches the
// consumer's command-error clients. Session thread only.
#pragma once

#include "session/VEL/Impl/VELLoginStatusProvider.h"
#include "session/VEL/Impl/VELMsgHandler.h"

namespace qmx {
namespace sessionLayer {

class VELConsumerImpl;

class VELCmdErrorMsgHandler : public VELMsgHandler, public VELLoginStatusClient {
 public:
  VELCmdErrorMsgHandler(VELConsumerImpl& consumer, VELLoginStatusProvider& loginStatusProvider);
  ~VELCmdErrorMsgHandler() override;

  void processRequestMsg(support::SmartPtr<common::Message>&) override {}
  void processResponseMsg(support::SmartPtr<common::Message>& msg) override;
  void cleanup() override {}
  void processLoginSuccess(const Connection*, const XnlBuffer&, bool, bool) override {}
  void processLoginFailure(const Connection*, const XnlBuffer&) override {}
  void processLogout() override {}

 private:
  VELLoginStatusProvider& _loginStatusProvider;
  VELConsumerImpl& _consumer;
};

}  // namespace sessionLayer
}  // namespace qmx
