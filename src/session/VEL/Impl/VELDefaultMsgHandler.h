// The VEL consumer's handler of every item domain without a handler of its
// own: it keeps one request handler per service identifier its clients use
// (a name wins over an id), created on the first request, and passes each
// request, generic message, close and response to the right one. Logout
// destroys them all.
//
// Session thread only; no lock.
#pragma once

#include <memory>
#include <vector>

#include "session/VEL/Impl/VELLoginStatusProvider.h"
#include "session/VEL/Impl/VELMsgHandler.h"
#include "session/VEL/Impl/VELRequestHandler.h"
#include "session/VEL/Impl/VELSrcStatusProvider.h"

namespace qmx {
namespace sessionLayer {

class VELConsumerImpl;

class VELDefaultMsgHandler : public VELMsgHandler, public VELLoginStatusClient {
 public:
  using SRC_IDENTIFIER_PAIR = VELSrcStatusProvider::SRC_IDENTIFIER_PAIR;
  struct IDENTIFIER_HANDLER_STRUCT {
    SRC_IDENTIFIER_PAIR identifier;
    std::unique_ptr<VELRequestHandler> handler;
  };
  static const char* const SERVICE_NAME_MISSING;  // "Service name must be provided"

  VELDefaultMsgHandler(VELConsumerImpl& consumer, VELLoginStatusProvider& login,
                       VELSrcStatusProvider& srcStatus);
  ~VELDefaultMsgHandler() override;

  void processRequestMsg(support::SmartPtr<common::Message>& msg) override;
  void processResponseMsg(support::SmartPtr<common::Message>& msg) override;
  void cleanup() override {}
  void processLoginSuccess(const Connection* connection, const XnlBuffer& text, bool singleOpen,
                           bool allowSuspectData) override;
  void processLoginFailure(const Connection*, const XnlBuffer&) override {}
  void processLogout() override;

  // Null when the request names no usable service (the client is told).
  VELRequestHandler* getMsgHandler(VELReqMsg* req);
  IDENTIFIER_HANDLER_STRUCT* findHandler(const SRC_IDENTIFIER_PAIR& identifier);
  VELRequestHandler* createMsgHandler(const SRC_IDENTIFIER_PAIR& identifier);
  size_t handlerCount() const { return _handlerList.size(); }

 private:
  void clearHandlers();

  std::vector<std::unique_ptr<IDENTIFIER_HANDLER_STRUCT>> _handlerList;
  VELSrcStatusProvider& _srcStatusProvider;
  VELLoginStatusProvider& _loginStatusProvider;
  VELConsumerImpl& _consumer;
  bool _singleOpen = true;
  bool _allowSuspectData = true;
};

}  // namespace sessionLayer
}  // namespace qmx
