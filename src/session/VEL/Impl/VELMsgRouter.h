// The VEL consumer's message router: it owns the consumer's domain handlers
// and picks the one in charge of each queued request and each response, by
// message type and by the message's domain (login 1 to the login-domain
// handler, source directory 4 to the source-directory handler, every other
// domain to the default item handler). Session thread only.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include "common/QMX_String.h"
#include "session/VEL/Impl/VELMsgHandler.h"

namespace qmx {
namespace sessionLayer {

class SessionLayerPackageClass;
class VELCmdErrorMsgHandler;
class VELConnectionStatusProvider;
class VELConsumerImpl;
class VELDictionaryMsgHandler;
class VELLoginStatusProvider;
class VELUserConnectionMsgHandler;

class VELMsgRouter {
 public:
  // The source-directory and default item handlers a router is given: made
  // by the consumer's source directory and item routing, or by a test.
  struct DomainHandlers {
    std::unique_ptr<VELMsgHandler> sourceDirectory;
    std::unique_ptr<VELMsgHandler> defaultItems;
  };
  using DomainHandlerFactory = std::function<DomainHandlers(
      VELConsumerImpl& consumer, VELLoginStatusProvider& login,
      VELConnectionStatusProvider& connections, const common::QMX_String& sessionName)>;
  // Installs the factory routers made from now on use; returns the one
  // before. A slot the factory leaves empty (or every slot, without a
  // factory) gets the consumer's own handler.
  static DomainHandlerFactory setDomainHandlerFactory(DomainHandlerFactory factory);

  static constexpr int kTableSize = 255;

  VELMsgRouter(VELConsumerImpl& consumer, const common::QMX_String& sessionName);
  explicit VELMsgRouter(VELConsumerImpl& consumer);
  ~VELMsgRouter();
  VELMsgRouter(const VELMsgRouter&) = delete;
  VELMsgRouter& operator=(const VELMsgRouter&) = delete;

  // Null: the request goes to every handler (sendRequestToAllHandlers).
  VELMsgHandler* getRequestHandler(support::SmartPtr<common::Message>& msg);
  // Source directory, default items, then login.
  void sendRequestToAllHandlers(support::SmartPtr<common::Message>& msg);
  // Never null.
  VELMsgHandler* getResponseHandler(support::SmartPtr<common::Message>& msg);

  VELUserConnectionMsgHandler* getUserConnectionMsgHandler() const {
    return _pUserConnectionMsgHandler;
  }
  VELDictionaryMsgHandler* getDictionaryMsgHandler() const { return _pDictionaryMsgHandler; }
  VELCmdErrorMsgHandler* getCmdErrorMsgHandler() const { return _pCmdErrorMsgHandler; }
  VELMsgHandler* getSrcDirectoryMsgHandler() const { return _pSrcDirectoryMsgHandler; }
  VELMsgHandler* getDefaultMsgHandler() const { return _pDefaultMsgHandler; }
  // The handler of `domain`; a domain past the table (255) has none.
  VELMsgHandler* handlerOfDomain(unsigned domain) const {
    return domain < static_cast<unsigned>(kTableSize) ? _routingTable[domain] : nullptr;
  }

 private:
  void init(const common::QMX_String& sessionName);
  void log(const char* text) const;

  VELConsumerImpl& _consumer;
  SessionLayerPackageClass* _pPackage = nullptr;
  VELUserConnectionMsgHandler* _pUserConnectionMsgHandler = nullptr;
  VELMsgHandler* _pDefaultMsgHandler = nullptr;
  VELMsgHandler* _pSrcDirectoryMsgHandler = nullptr;
  VELDictionaryMsgHandler* _pDictionaryMsgHandler = nullptr;
  VELCmdErrorMsgHandler* _pCmdErrorMsgHandler = nullptr;
  std::array<VELMsgHandler*, kTableSize> _routingTable{};
};

}  // namespace sessionLayer
}  // namespace qmx
