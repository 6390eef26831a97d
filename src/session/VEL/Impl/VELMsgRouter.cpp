#include "session/VEL/Impl/VELMsgRouter.h"

#include <mutex>

#include "connections/ConnectionMsgs.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"
#include "session/VEL/Impl/VELCmdErrorMsgHandler.h"
#include "session/VEL/Impl/VELConsumerImpl.h"
#include "session/VEL/Impl/VELDefaultMsgHandler.h"
#include "session/VEL/Impl/VELDictionaryMsgHandler.h"
#include "session/VEL/Impl/VELSrcDirectoryMsgHandler.h"
#include "session/VEL/Impl/VELUserConnectionMsgHandler.h"
#include "session/VEL/VELRequestMsgs.h"

namespace qmx {
namespace sessionLayer {

using common::Message;
using support::SmartPtr;

namespace {

std::mutex& factoryLock() {
  static std::mutex m;
  return m;
}

VELMsgRouter::DomainHandlerFactory& factorySlot() {
  static VELMsgRouter::DomainHandlerFactory f;
  return f;
}

// Stands in a slot no factory filled: what reaches it is logged and dropped.
class UnservedDomainHandler : public VELMsgHandler {
 public:
  explicit UnservedDomainHandler(SessionLayerPackageClass* package) : _pPackage(package) {}
  void processRequestMsg(SmartPtr<Message>& msg) override { drop(msg); }
  void processResponseMsg(SmartPtr<Message>& msg) override { drop(msg); }
  void cleanup() override {}

 private:
  void drop(SmartPtr<Message>& msg) {
    // Close-all and shutdown reach every handler and need nothing here.
    if (msg->getMsgType() == VELCloseAllReqMsgEnum || msg->getMsgType() == ShutdownReqMsgEnum)
      return;
    if (_pPackage != nullptr) {
      _pPackage->logText(2, "VELMsgRouter: no handler serves this domain; message dropped");
    }
  }
  SessionLayerPackageClass* _pPackage;
};

}  // namespace

VELMsgRouter::DomainHandlerFactory VELMsgRouter::setDomainHandlerFactory(
    DomainHandlerFactory factory) {
  std::lock_guard<std::mutex> g(factoryLock());
  DomainHandlerFactory before = factorySlot();
  factorySlot() = std::move(factory);
  return before;
}

VELMsgRouter::VELMsgRouter(VELConsumerImpl& consumer, const common::QMX_String& sessionName)
    : _consumer(consumer) {
  init(sessionName);
}

VELMsgRouter::VELMsgRouter(VELConsumerImpl& consumer) : _consumer(consumer) {
  init(common::QMX_String());
}

void VELMsgRouter::init(const common::QMX_String& sessionName) {
  _pPackage = SessionLayerPackageClass::initialize();
  _pUserConnectionMsgHandler = new VELUserConnectionMsgHandler(_consumer);
  DomainHandlerFactory factory;
  {
    std::lock_guard<std::mutex> g(factoryLock());
    factory = factorySlot();
  }
  DomainHandlers made;
  if (factory) {
    made =
        factory(_consumer, *_pUserConnectionMsgHandler, *_pUserConnectionMsgHandler, sessionName);
  }
  if (!made.sourceDirectory) {
    made.sourceDirectory.reset(new VELSrcDirectoryMsgHandler(
        _consumer, *_pUserConnectionMsgHandler, *_pUserConnectionMsgHandler, sessionName));
  }
  if (!made.defaultItems) {
    // The item requests read the source list of the source-directory
    // handler: without the consumer's own there is none to read.
    auto* directory = dynamic_cast<VELSrcDirectoryMsgHandler*>(made.sourceDirectory.get());
    if (directory != nullptr) {
      made.defaultItems.reset(
          new VELDefaultMsgHandler(_consumer, *_pUserConnectionMsgHandler, *directory));
    } else {
      made.defaultItems.reset(new UnservedDomainHandler(_pPackage));
    }
  }
  _pSrcDirectoryMsgHandler = made.sourceDirectory.release();
  _pDefaultMsgHandler = made.defaultItems.release();
  _pDictionaryMsgHandler =
      new VELDictionaryMsgHandler(*_pUserConnectionMsgHandler, *_pUserConnectionMsgHandler);
  _pCmdErrorMsgHandler = new VELCmdErrorMsgHandler(_consumer, *_pUserConnectionMsgHandler);
  _routingTable.fill(_pDefaultMsgHandler);
  _routingTable[1] = _pUserConnectionMsgHandler;
  _routingTable[4] = _pSrcDirectoryMsgHandler;
}

VELMsgRouter::~VELMsgRouter() {
  _routingTable.fill(nullptr);
  delete _pCmdErrorMsgHandler;
  _pCmdErrorMsgHandler = nullptr;
  delete _pDictionaryMsgHandler;
  _pDictionaryMsgHandler = nullptr;
  delete _pDefaultMsgHandler;
  _pDefaultMsgHandler = nullptr;
  delete _pSrcDirectoryMsgHandler;
  _pSrcDirectoryMsgHandler = nullptr;
  delete _pUserConnectionMsgHandler;
  _pUserConnectionMsgHandler = nullptr;
  if (_pPackage != nullptr) _pPackage->uninitialize();
}

void VELMsgRouter::log(const char* text) const {
  if (_pPackage != nullptr) _pPackage->logText(1, text);
}

namespace {

unsigned domainOf(const message::LynxEncodedMsg* encoded) {
  return encoded != nullptr ? encoded->getMsgModelType() : 0u;
}

}  // namespace

VELMsgHandler* VELMsgRouter::getRequestHandler(SmartPtr<Message>& msg) {
  // A domain past the table (255) has no single handler: such a request
  // goes to every handler, as close-all and shutdown do.
  switch (msg->getMsgType()) {
    case ShutdownReqMsgEnum:
    case VELCloseAllReqMsgEnum:
      return nullptr;
    case VELReqMsgEnum:
      return handlerOfDomain(domainOf(static_cast<VELReqMsg*>(msg.get())->getEncodedMsg()));
    case VELReissueAllReqMsgEnum:
      return handlerOfDomain(
          domainOf(static_cast<VELReissueAllReqMsg*>(msg.get())->getEncodedMsg()));
    case VELGenericMsgEnum: {
      const SmartPtr<common::HandleInt>& h =
          static_cast<VELGenericMsg*>(msg.get())->getHandleIntPtr();
      return handlerOfDomain(h.isNull() ? 0u : h->getDomainType());
    }
    case VELCloseReqMsgEnum: {
      const SmartPtr<common::HandleInt>& h =
          static_cast<VELCloseReqMsg*>(msg.get())->getHandleIntPtr();
      return handlerOfDomain(h.isNull() ? 0u : h->getDomainType());
    }
    case VELConnectionReleaseReqMsgEnum:
      return _pUserConnectionMsgHandler;
    default:
      log("VELMsgRouter::getRequestHandler(): Unexpected Subscription Reply Message Type");
      return _pDefaultMsgHandler;
  }
}

void VELMsgRouter::sendRequestToAllHandlers(SmartPtr<Message>& msg) {
  _pSrcDirectoryMsgHandler->processRequestMsg(msg);
  _pDefaultMsgHandler->processRequestMsg(msg);
  _pUserConnectionMsgHandler->processRequestMsg(msg);
}

VELMsgHandler* VELMsgRouter::getResponseHandler(SmartPtr<Message>& msg) {
  switch (msg->getMsgType()) {
    case ClientShutdownReplyMsgEnum:
    case ConnectionStatusMsgEnum:
      return _pUserConnectionMsgHandler;
    case VELItemEventImplMsgEnum: {
      auto* event = static_cast<VELItemEventImplMsg*>(msg.get());
      const message::LynxEncodedMsg* encoded = event->getEncodedMsg();
      const XnlMsg* wire = encoded != nullptr ? encoded->getLynxMsg() : nullptr;
      // A response of domain 255 has no table entry: the default handler
      // takes it, as it takes every domain without one of its own.
      VELMsgHandler* h = handlerOfDomain(wire != nullptr ? wire->msgBase.mType : 0u);
      return h != nullptr ? h : _pDefaultMsgHandler;
    }
    case VELCmdErrorEventImplMsgEnum:
      return _pCmdErrorMsgHandler;
    default:
      log("VELMsgRouter::getResponseHandler(): Unexpected Subscription Reply Message Type");
      return _pDefaultMsgHandler;
  }
}

}  // namespace sessionLayer
}  // namespace qmx
