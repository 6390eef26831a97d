#include "session/VEL/Impl/VELProviderImpl.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/Context/Context.h"
#include "common/Context/ContextInt.h"
#include "common/Exception/InvalidConfigurationException.h"
#include "common/Exception/InvalidUsageException.h"
#include "config/ConfigDatabase.h"
#include "connections/ConnectionMsgs.h"
#include "connections/Events.h"
#include "connections/VEL/Cmds/VELItemCmd.h"
#include "connections/VEL/Cmds/VELSolicitedItemCmd.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "connections/VEL/IntSpecs/VELProviderIntSpecs.h"
#include "data/message/GenericMsg.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/ReqMsg.h"
#include "data/message/RespMsg.h"
#include "events/Component/Component.h"
#include "events/Event/EventQueue.h"
#include "foundation/Support/Util/ActiveNaming.h"
#include "session/Session/Impl/ServiceRouter.h"
#include "session/Session/Impl/SessionInt.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"
#include "session/VEL/VELRequestMsgs.h"
#include "wire/Data/xnl.h"

namespace qmx {
namespace sessionLayer {

using common::GeneralExceptionStatus;
using common::HandleInt;
using common::Message;
using common::QMX_String;
using support::SmartPtr;

VELProvider::VELProvider() : EventSource(common::VEL_PROVIDER_TYPE) {}
VELProvider::~VELProvider() = default;

namespace {

struct ClassState {
  std::mutex lock;
  std::vector<VELProviderImpl*> list;
  support::ActiveNaming names;
};

ClassState& classState() {
  static ClassState* state = new ClassState;
  return *state;
}

struct ListCleanup {
  ListCleanup() { SessionInt::addAtexitCleanup(&VELProviderImpl::atexitCleanupAll); }
  ~ListCleanup() { VELProviderImpl::atexitCleanupAll(); }
};

[[noreturn]] void usage(const std::string& text, GeneralExceptionStatus::StatusCode code =
                                                     GeneralExceptionStatus::StatusCodeGeneral) {
  common::InvalidUsageException::throwInvalidUsageException(
      common::Exception::InvalidUsageError, common::Exception::Error,
      common::Exception::IncorrectAPIUsage, GeneralExceptionStatus::StateInvalidCall, code,
      QMX_String(text.c_str()));
}

bool sameName(const XnlBuffer& name, const char* want) {
  size_t n = std::strlen(want);
  return name.length == n && (n == 0 || strncasecmp(name.data, want, n) == 0);
}

// A listener name selects a connection when it is empty or when one of its
// comma-separated names (blanks around them ignored) is the connection's.
bool listenerNameMatches(const QMX_String& listenerName, const QMX_String& connection) {
  if (listenerName.empty()) return true;
  std::vector<QMX_String> names;
  VELProviderImpl::tokenizeListenerName(listenerName, ",", names);
  for (QMX_String& n : names) {
    n.trimWhitespace();
    if (n == connection) return true;
  }
  return false;
}

// Private-stream marks of a consumer's request and of an answer.
constexpr uint16_t kRequestPrivateStream = 0x100;
constexpr uint16_t kRefreshPrivateStream = 0x400;
constexpr uint16_t kStatusPrivateStream = 0x80;

bool closingState(uint8_t stream) {
  return stream == LYNX_STREAM_CLOSED_RECOVER || stream == LYNX_STREAM_CLOSED ||
         stream == LYNX_STREAM_REDIRECTED;
}

bool equalBytes(const common::Buffer* stored, const XnlBuffer& b) {
  return stored != nullptr && static_cast<uint32_t>(stored->getSize()) == b.length &&
         (b.length == 0 || std::memcmp(stored->getData(), b.data, b.length) == 0);
}

// The state element of a filter entry's element list, decoded.
bool decodeStateElement(const XnlElementEntry& e, XnlState* state) {
  XnlBuffer v = e.value;
  return lynxDecodeState(&v, state) >= 0;
}

}  // namespace

// --- Creation and destruction ---

VELProviderImpl* VELProviderImpl::createImpl(const QMX_String& name, bool generatesCompletionEvents,
                                             const common::PrincipalIdentity*,
                                             SessionInt* session) {
  static ListCleanup unloadCleanup;
  common::ComponentName componentName(name);
  ClassState& cs = classState();
  uint32_t useNumber;
  {
    std::lock_guard<std::mutex> g(cs.lock);
    useNumber = cs.names.setName(componentName.getName().c_str());
  }
  VELProviderImpl* provider;
  try {
    provider = new VELProviderImpl(componentName, session->getConfigTree(), session,
                                   generatesCompletionEvents);
  } catch (...) {
    std::lock_guard<std::mutex> g(cs.lock);
    cs.names.releaseName(componentName.getName().c_str());
    throw;
  }
  provider->setName(QMX_String((std::string(name.c_str()) + std::to_string(useNumber)).c_str()));
  std::lock_guard<std::mutex> g(cs.lock);
  cs.list.push_back(provider);
  return provider;
}

VELProviderImpl::VELProviderImpl(const common::ComponentName& name,
                                 const config::ConfigTree* config, SessionInt* session,
                                 bool generatesCompletionEvents)
    : SessionEventSourceHandler(name, config, session), _sessionTree(config) {
  setGeneratesCompletionEvents(generatesCompletionEvents);
  if (SessionLayerPackageClass* package = getPackage()) {
    _pIdGenerator = &package->getIdGenerator();
  }
  session->registerEventSourceHandler(this);
  session->incrementExternalReferenceCount();
}

VELProviderImpl::~VELProviderImpl() {
  SessionInt& session = getSessionInt();
  session.unregisterEventSourceHandler(this);
  setEventSourceInactive();
  session.removeFromEventSources(this);
  cleanupForCPROVConn(true);
  for (LYNXItemToken* t : _retiredTokens) delete t;
  ClassState& cs = classState();
  std::lock_guard<std::mutex> g(cs.lock);
  cs.names.releaseName(getComponentName().getName().c_str());
  for (size_t i = 0; i < cs.list.size(); ++i) {
    if (cs.list[i] == this) {
      cs.list.erase(cs.list.begin() + static_cast<long>(i));
      break;
    }
  }
}

unsigned VELProviderImpl::liveCount() {
  ClassState& cs = classState();
  std::lock_guard<std::mutex> g(cs.lock);
  return static_cast<unsigned>(cs.list.size());
}

void VELProviderImpl::atexitCleanup() {
  if (ServiceRouter* router = getServiceRouter()) {
    router->removeAllConnectionClients(this);
    router->removeAllServiceClients(this);
  }
}

void VELProviderImpl::atexitCleanupAll() {
  ClassState& cs = classState();
  {
    std::lock_guard<std::mutex> g(cs.lock);
    if (cs.list.empty()) return;
  }
  common::ContextInt::atexitUninitialize();
  SessionInt::shutdownThreads();
  for (;;) {
    VELProviderImpl* instance;
    {
      std::lock_guard<std::mutex> g(cs.lock);
      if (cs.list.empty()) return;
      instance = cs.list.front();
    }
    instance->atexitCleanup();
    delete instance;
  }
}

void VELProviderImpl::cleanup() { delete this; }

void VELProviderImpl::log(int severity, const char* text) const {
  if (SessionLayerPackageClass* package = getPackage()) package->logText(severity, text);
}

void VELProviderImpl::logId(uint32_t id, int severity, const char* insert1,
                            const char* insert2) const {
  if (SessionLayerPackageClass* package = getPackage()) {
    package->logId(id, severity, insert1, insert2);
  }
}

bool VELProviderImpl::isLoginPermitted() const {
  std::lock_guard<std::recursive_mutex> g(_stateMutex);
  return _bLoginPermitted;
}

size_t VELProviderImpl::publishConnectionCount() const {
  std::lock_guard<std::recursive_mutex> g(_stateMutex);
  return _publishConnections.size();
}

size_t VELProviderImpl::serviceCount() const {
  std::lock_guard<std::recursive_mutex> g(_stateMutex);
  return _serviceIdList.size();
}

size_t VELProviderImpl::itemTokenCount() const {
  std::lock_guard<std::recursive_mutex> g(_stateMutex);
  return _itemTokens.size();
}

size_t VELProviderImpl::listenerConnectionCount() const {
  std::lock_guard<std::recursive_mutex> g(_stateMutex);
  return _listenerConnections.size();
}

std::vector<VEL_Prov_Connection*> VELProviderImpl::listenerInterfaces() const {
  std::lock_guard<std::recursive_mutex> g(_stateMutex);
  std::vector<VEL_Prov_Connection*> out;
  for (Connection* c : _listenerConnections) {
    if (VEL_Prov_Connection* p = VEL_Prov_Connection::of(c)) out.push_back(p);
  }
  return out;
}

void VELProviderImpl::destroy() {
  {
    std::lock_guard<std::mutex> g(_mutex);
    if (_bDestroying) return;
    _bDestroying = true;
  }
  // Which handles are still on is asked before the provider stops: once it
  // has, every handle of it reads as off, and a client session's handle
  // (which its connection's table made, so the provider's own end does not
  // switch it off) would stay on, naming this provider after it is deleted,
  // for the next event of that client session to reach through.
  std::vector<SmartPtr<HandleInt>> on;
  bool loginOn = false;
  {
    std::lock_guard<std::recursive_mutex> g(_stateMutex);
    std::vector<SmartPtr<HandleInt>> listeners = _listenerHandles;
    listeners.insert(listeners.end(), _clientSessionHandles.begin(), _clientSessionHandles.end());
    _clientSessionHandles.clear();
    _listenerNames.clear();
    for (const SmartPtr<HandleInt>& h : listeners) {
      if (!h.isNull() && h->isActive()) on.push_back(h);
    }
    loginOn = !_pLoginHandle.isNull() && _pLoginHandle->isActive();
  }
  unregisterAllClientsImpl();
  for (const SmartPtr<HandleInt>& h : on) deactivateHandle(h);
  releaseListenerConnections(nullptr);
  {
    std::lock_guard<std::recursive_mutex> g(_stateMutex);
    if (!_pLoginHandle.isNull()) {
      if (loginOn) deactivateHandle(_pLoginHandle);
      SmartPtr<VELCloseReqMsg> close(new VELCloseReqMsg);
      close->setHandleIntPtr(_pLoginHandle);
      put(close.get());
    }
    _pLoginHandle = SmartPtr<HandleInt>();
    cleanupForCPROVConn(true);
  }
  SmartPtr<common::HandleSetInt> handle = getHandleTablePtr()->acquireHandle();
  handle->setEventSourceHandler(this);
  auto* shutdown = new ShutdownReqMsg;
  shutdown->setHandleInt(SmartPtr<HandleInt>(handle.get()));
  put(shutdown);
}

void VELProviderImpl::cleanupForCPROVConn(bool) {
  std::lock_guard<std::recursive_mutex> g(_stateMutex);
  _serviceIdList.clear();
  std::vector<int32_t> numbers;
  for (const auto& t : _itemTokens) numbers.push_back(t.first);
  for (int32_t n : numbers) deleteToken(n);
}

void VELProviderImpl::deleteToken(int32_t number) {
  auto it = _itemTokens.find(number);
  if (it == _itemTokens.end()) return;
  LYNXItemToken* token = it->second;
  _itemTokens.erase(it);
  _liveTokenAddresses.erase(token);
  // Held back so that its address names no new token for a long while.
  _retiredTokens.push_back(token);
  if (_retiredTokens.size() > 65536) {
    delete _retiredTokens.front();
    _retiredTokens.pop_front();
  }
}

LYNXItemToken* VELProviderImpl::liveToken(const ItemToken* token) const {
  auto it = _liveTokenAddresses.find(token);
  if (it == _liveTokenAddresses.end()) return nullptr;
  auto t = _itemTokens.find(it->second);
  return t == _itemTokens.end() ? nullptr : t->second;
}

void VELProviderImpl::deleteTokensWhere(uint16_t serviceId, const XnlBuffer* group) {
  std::vector<int32_t> doomed;
  for (const auto& t : _itemTokens) {
    if (t.second->_serviceId != serviceId) continue;
    if (group != nullptr && !equalBytes(t.second->_pGroupId, *group)) continue;
    doomed.push_back(t.first);
  }
  for (int32_t n : doomed) deleteToken(n);
}

// --- Session thread ---

bool VELProviderImpl::processReqMsg(SmartPtr<Message>& msg) {
  switch (msg->getMsgType()) {
    case common::INTEREST_SPEC_OPEN_REQ_MSG_TYPE:
    case common::INTEREST_SPEC_CLOSE_REQ_MSG_TYPE:
    case common::INTEREST_SPEC_CLOSE_ALL_REQ_MSG_TYPE:
      processInterestSpecReq(msg);
      return true;
    case ShutdownReqMsgEnum: {
      std::vector<Connection*> connections;
      {
        std::lock_guard<std::recursive_mutex> g(_stateMutex);
        connections = _publishConnections;
        _pendingClientShutdowns = static_cast<int32_t>(connections.size());
      }
      if (connections.empty()) {
        auto* reply = new ShutdownReplyMsg;
        reply->setEventSourceHandlerPtr(this);
        put(reply);
        return true;
      }
      for (Connection* c : connections) {
        SmartPtr<ClientShutdownReqMsg> req(new ClientShutdownReqMsg);
        req->setConnectionClientPtr(&getSessionInt().getConnectionClient());
        req->setEventSourceHandlerPtr(msg->getEventSourceHandlerPtr());
        SmartPtr<Message> m(req.get());
        c->put(m);
      }
      return true;
    }
    case ShutdownReplyMsgEnum:
      delete this;
      return true;
    case VELConnectionReleaseReqMsgEnum: {
      Connection* c = static_cast<VELConnectionReleaseReqMsg*>(msg.get())->_pConnection;
      std::lock_guard<std::recursive_mutex> g(_stateMutex);
      if (_pendingClientShutdowns != 0) {
        // Carried out when the last client-shutdown reply arrives.
        _deferredReleases.push_back(c);
        return true;
      }
      auto it = std::find(_publishConnections.begin(), _publishConnections.end(), c);
      if (it != _publishConnections.end()) {
        _publishConnections.erase(it);
        c->release();
      }
      return true;
    }
    case VELCloseReqMsgEnum: {
      std::vector<Connection*> connections;
      {
        std::lock_guard<std::recursive_mutex> g(_stateMutex);
        connections = _publishConnections;
      }
      for (Connection* c : connections) c->put(msg);
      return true;
    }
    case VELCmdErrorEventImplMsgEnum: {
      auto* error = static_cast<VELCmdErrorEventImplMsg*>(msg.get());
      SmartPtr<common::EventMsg> event(error);
      notifyClients(event, error->getSubmitClosure());
      return true;
    }
    default:
      log(3, "Unknown VEL Data Publication Request Message Type");
      return false;
  }
}

bool VELProviderImpl::processResponseMsg(SmartPtr<Message>& msg) {
  const int32_t type = msg->getMsgType();
  switch (type) {
    case ClientShutdownReplyMsgEnum: {
      const Connection* c = static_cast<ClientShutdownReplyMsg*>(msg.get())->getConnectionPtr();
      bool last;
      std::vector<Connection*> deferred;
      {
        std::lock_guard<std::recursive_mutex> g(_stateMutex);
        last = --_pendingClientShutdowns <= 0;
        if (last) {
          _pendingClientShutdowns = 0;
          deferred.swap(_deferredReleases);
        }
      }
      auto* release = new VELConnectionReleaseReqMsg;
      release->_pEventSourceHandler = this;
      release->_pConnection = const_cast<Connection*>(c);
      put(release);
      for (Connection* d : deferred) {
        auto* again = new VELConnectionReleaseReqMsg;
        again->_pEventSourceHandler = this;
        again->_pConnection = d;
        put(again);
      }
      if (last) {
        auto* reply = new ShutdownReplyMsg;
        reply->setEventSourceHandlerPtr(this);
        put(reply);
      }
      return true;
    }
    case ConnectionStatusMsgEnum:
    case ConnectionEventMsgEnum: {
      if (type != ConnectionStatusMsgEnum && !msg->isEventMsg()) return false;
      if (type == ConnectionStatusMsgEnum) {
        // Each matching client gets its own connection event.
        auto* status = static_cast<ConnectionStatusMsg*>(msg.get());
        const Connection* c = status->getConnectionPtr();
        const QMX_String name = c != nullptr ? c->getComponentName().getName() : QMX_String();
        for (unsigned i = 0; i < getHandleCount(); ++i) {
          SmartPtr<HandleInt> h = getHandle(i);
          if (!h->isActive()) continue;
          bool match = h->getInterestSpecType() == VELConnectionIntSpecEnum;
          if (h->getInterestSpecType() == VELListenerConnectionIntSpecEnum) {
            const auto& spec =
                static_cast<const VELListenerConnectionIntSpec&>(h->getInterestSpec());
            match = listenerNameMatches(spec.getListenerName(), name);
          }
          if (!match) continue;
          SmartPtr<ConnectionEventImplMsg> event(new ConnectionEventImplMsg);
          event->setConnectionName(name);
          // The connection's own type, not always the non-interactive one.
          event->setConnectionType(static_cast<ConnectionEvent::ConnectionType>(
              c != nullptr ? c->getConnectionType() : Connection::LYNX_CPROV));
          event->setStatus(status->getConnectionInfo().getConnectionStatus());
          event->setHandleInt(h);
          if (common::EventQueueInt* q = h->getEventQueueInt()) q->put(event.get());
        }
        return true;
      }
      SmartPtr<common::EventMsg> event(static_cast<common::EventMsg*>(msg.get()));
      notifyClients(event, nullptr);
      return true;
    }
    case VELItemEventImplMsgEnum: {
      if (!msg->isEventMsg()) return false;
      auto* event = static_cast<VELItemEventImplMsg*>(msg.get());
      const XnlState* state = event->getState();
      if (state != nullptr) {
        std::lock_guard<std::recursive_mutex> g(_stateMutex);
        if (state->streamState == LYNX_STREAM_OPEN && state->dataState == LYNX_DATA_OK) {
          _bLoginPermitted = true;
        } else if (state->streamState == LYNX_STREAM_OPEN &&
                   state->dataState == LYNX_DATA_SUSPECT) {
          for (Connection* c : _publishConnections) {
            if (c->isConnectionUp()) return true;  // dropped while a connection is up
          }
        } else if (state->streamState == LYNX_STREAM_CLOSED_RECOVER ||
                   state->streamState == LYNX_STREAM_CLOSED) {
          _bLoginPermitted = false;
          cleanupForCPROVConn(false);
        }
      }
      const SmartPtr<HandleInt>& h = event->getHandleIntPtr();
      if (!h.isNull()) {
        if (common::EventQueueInt* q = h->getEventQueueInt()) q->put(event);
      }
      return true;
    }
    case VELActiveClientSessionEventImplMsgEnum:
    case VELInactiveClientSessionEventImplMsgEnum:
    case VELSolicitedItemEventImplMsgEnum: {
      if (!msg->isEventMsg()) return false;
      auto* event = static_cast<common::EventMsg*>(msg.get());
      const SmartPtr<HandleInt>& h = event->getHandleIntPtr();
      if (!h.isNull()) {
        if (common::EventQueueInt* q = h->getEventQueueInt()) q->put(event);
      }
      return true;
    }
    default:
      log(3, "Unknown VEL Provider Event Type");
      return false;
  }
}

void VELProviderImpl::notifyClients(SmartPtr<common::EventMsg>& msg, void* closure) {
  const int32_t type = msg->getMsgType();
  if (type == VELCmdErrorEventImplMsgEnum) {
    static_cast<VELCmdErrorEventImplMsg*>(msg.get())->setSubmitClosure(closure);
  }
  SmartPtr<common::EventMsg> templ;
  bool first = true;
  for (unsigned i = 0; i < getHandleCount(); ++i) {
    SmartPtr<HandleInt> h = getHandle(i);
    if (!h->isActive()) continue;
    bool match = false;
    if (type == ConnectionEventMsgEnum &&
        h->getInterestSpecType() == VELListenerConnectionIntSpecEnum) {
      const auto& spec = static_cast<const VELListenerConnectionIntSpec&>(h->getInterestSpec());
      const auto& name =
          static_cast<const ConnectionEvent*>(msg->getAsEvent())->getConnectionName();
      match = listenerNameMatches(spec.getListenerName(), name);
    } else if (type == VELCmdErrorEventImplMsgEnum) {
      match = h->getInterestSpecType() == VELCmdErrorIntSpecEnum;
    }
    if (!match) continue;
    if (templ.isNull()) templ = SmartPtr<common::EventMsg>(msg->cloneEventMsg());
    SmartPtr<common::EventMsg> delivery =
        first ? msg : SmartPtr<common::EventMsg>(templ->cloneEventMsg());
    first = false;
    delivery->setHandleInt(h);
    if (common::EventQueueInt* q = h->getEventQueueInt()) {
      q->put(delivery.get());
    } else if (h->isActive()) {
      h->getClient().processEvent(*delivery->getAsEvent());
    }
  }
}

bool VELProviderImpl::sendErrorMessage(const VELCmd& cmd, long cmdId, VELErrorStatus& status,
                                       void* closure) {
  auto* error = new VELCmdErrorEventImplMsg(VELCmdErrorEventImplMsg::VELProviderCmdErrorEnum);
  error->setCmd(cmd);
  error->setCmdID(static_cast<uint32_t>(cmdId));
  error->setStatus(status);
  error->setSubmitClosure(closure);
  error->setEventSourceHandler(this);
  // Delivered on the session thread, which owns the client list.
  put(error);
  return true;
}

// --- Registration (application threads) ---

int VELProviderImpl::tokenizeListenerName(const QMX_String& name, const char* separator,
                                          std::vector<QMX_String>& out) {
  if (name.empty()) return static_cast<int>(out.size());
  std::string s = name.c_str();
  const std::string sep = separator;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    if (at == std::string::npos) break;
    out.push_back(QMX_String(s.substr(from, at - from).c_str()));
    from = at + sep.size();
  }
  out.push_back(QMX_String(s.substr(from).c_str()));
  return static_cast<int>(out.size());
}

void VELProviderImpl::validateReqMsg(const common::Msg* msg) const {
  const std::string cls = getClassName();
  const auto* req = msg != nullptr && msg->getMsgType() == 2
                        ? dynamic_cast<const message::ReqMsg*>(msg)
                        : nullptr;
  if (req == nullptr) {
    usage(cls + "::registerClient(...) for VELItemIntSpec is called with wrong message type.");
  }
  std::string text;
  const unsigned char it = req->getInteractionType();
  if (req->getMsgModelType() == 1 && !(it & message::ReqMsg::InterestAfterRefreshFlag)) {
    text += cls + "::registerClient(...) Snapshot Login requests are NOT supported.";
  }
  if (req->getMsgModelType() != 1) {
    text += cls + "::registerClient(...) for VELItemIntSpec is called with wrong message domain.";
  }
  if (it == 0 || !(it & message::ReqMsg::InitialImageFlag) || (it & message::ReqMsg::PauseFlag)) {
    text += cls + "::registerClient(...) received invalid InteractionType.";
  }
  if (req->getHintMask() & message::ReqMsg::PayloadFlag) {
    text += cls +
            "::registerClient(...) Event source does not support request messages with "
            "payloads";
  }
  if (!text.empty()) usage(text);
}

void VELProviderImpl::updateLoginRequest(XnlMsg* request, std::vector<char>& buffer) {
  XnlKey& key = request->requestMsg.requestKey;
  const unsigned char major = request->msgBase.xnlMajorVer;
  const unsigned char minor = request->msgBase.xnlMinorVer;
  const bool hadAttributes = (key.flags & LYNX_KEY_HAS_OPAQUE) != 0;
  const XnlBuffer in = hadAttributes ? key.opaque : XnlBuffer{0, nullptr};
  for (size_t size = in.length + 64;; size *= 2) {
    buffer.assign(size, 0);
    XnlBuffer out{static_cast<uint32_t>(size), buffer.data()};
    XnlEncIterator enc{};
    enc.majorVersion = major;
    enc.minorVersion = minor;
    XnlElementList outList{};
    outList.flags = LYNX_ELF_HAS_STANDARD_DATA;
    int rc = lynxEncodeElementListInit(&out, &outList, &enc, 0);
    bool wroteRole = false;
    const uint32_t one = 1;
    if (rc >= 0 && hadAttributes) {
      XnlElementList inList{};
      XnlDecIterator dec{};
      dec.majorVersion = major;
      dec.minorVersion = minor;
      XnlBuffer copy = in;
      if (lynxDecodeElementList(&inList, &dec, nullptr, nullptr, &copy) < 0) {
        usage(
            "VELProvider::registerClient(...) login request attributes do not decode as an "
            "element list");
      }
      for (;;) {
        XnlElementEntry e{};
        int d = lynxDecodeElement(&e, &dec);
        if (d == LYNX_RET_END_OF_CONTAINER) break;
        if (d < 0) {
          usage(
              "VELProvider::registerClient(...) login request attributes do not decode as an "
              "element list");
        }
        if (sameName(e.name, "Role")) {
          XnlElementEntry role{};
          role.name = XnlBuffer{4, const_cast<char*>("Role")};
          role.dataType = LYNX_DT_UINT32;
          rc = lynxEncodeElementListElement(&enc, &role, &one);
          wroteRole = true;
        } else if (e.dataType == LYNX_DF_NO_DATA) {
          rc = lynxEncodeElementListElement(&enc, &e, nullptr);
        } else {
          rc = lynxEncodeElementListElementPreEncoded(&enc, &e);
        }
        if (rc < 0) break;
      }
    }
    if (rc >= 0 && !wroteRole) {
      XnlElementEntry role{};
      role.name = XnlBuffer{4, const_cast<char*>("Role")};
      role.dataType = LYNX_DT_UINT32;
      rc = lynxEncodeElementListElement(&enc, &role, &one);
    }
    int done = lynxEncodeElementListComplete(&enc, rc >= 0);
    if (rc >= 0) rc = done;
    if (rc == LYNX_RET_BUFFER_TOO_SMALL && size < (1u << 20)) continue;
    if (rc < 0)
      usage("VELProvider::registerClient(...) login request attributes cannot be encoded");
    const uint32_t used = static_cast<uint32_t>(enc.curPos - buffer.data());
    buffer.resize(used);
    key.flags |= LYNX_KEY_HAS_OPAQUE;
    key.opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    key.opaque = XnlBuffer{used, buffer.data()};
    return;
  }
}

void VELProviderImpl::instantiateConnectionNonInteractive(VELReqMsg* loginRequest) {
  std::unique_ptr<const common::QMX_Vector<QMX_String>> names(
      _sessionTree != nullptr ? _sessionTree->getChildAsStringList("connectionList", "", ",")
                              : nullptr);
  if (names == nullptr) {
    usage("Invalid Usage - 'connectionList' was not found in the configuration database");
  }
  config::ConfigDatabase* db = config::ConfigDatabase::acquire(common::Context::getName());
  SessionInt& session = getSessionInt();
  std::vector<Connection*> acquired;
  std::string refused;  // why the LYNX_CPROV connections that could not be made were refused
  for (unsigned i = 0; i < names->size(); ++i) {
    const QMX_String& n = (*names)[i];
    const config::ConfigTree* ct = db != nullptr ? common::Component::getInstanceConfigTree(
                                                       common::ComponentName(n), *db, "Connections")
                                                 : nullptr;
    if (ct == nullptr) continue;
    const QMX_String type = ct->getChildAsString("connectionType", "");
    if (strcasecmp(type.c_str(), "LYNX_CPROV") != 0) continue;
    if (Connection* c = Connection::acquire(n, nullptr, loginRequest, &session,
                                            session.getPerfOptimizationMode())) {
      acquired.push_back(c);
    } else {
      const std::string why = Connection::lastAcquireFailure();
      refused += std::string("; connection ") + n.c_str() + " could not be made" +
                 (why.empty() ? "" : ": " + why);
    }
  }
  if (db != nullptr) db->release();
  if (acquired.empty()) {
    std::string text = std::string(
                           "No connections of type LYNX_CPROV in 'connectionList' of "
                           "Session: ") +
                       session.getComponentName().getName().c_str() + refused;
    log(3, text.c_str());
    usage(text);
  }
  std::lock_guard<std::recursive_mutex> g(_stateMutex);
  for (Connection* c : acquired) _publishConnections.push_back(c);
  _bConnectionInitialized = true;
}

common::Handle* VELProviderImpl::registerClient(common::EventQueue* queue,
                                                const VELIntSpec* interestSpec,
                                                common::Client& client, void* closure) {
  if (queue == nullptr) {
    usage(std::string("NULL queue specified in class ") + getClassName() +
          " in method registerClient()");
  }
  if (static_cast<const void*>(&client) == nullptr) {
    usage(std::string("NULL client specified in class ") + getClassName() +
          " in method registerClient()");
  }
  const int32_t type = interestSpec != nullptr ? interestSpec->getInterestSpecType() : 0;
  if (type == VELItemIntSpecEnum) {
    std::lock_guard<std::recursive_mutex> g(_stateMutex);
    if (!_pLoginHandle.isNull()) {
      usage(std::string(getClassName()) +
            "::registerClient(...) for VELItemIntSpec cannot be called twice for the same "
            "VELProvider.");
    }
    const common::Msg* msg = static_cast<const VELItemIntSpec*>(interestSpec)->getMsg();
    validateReqMsg(msg);  // before anything is made
    auto* queueInt = dynamic_cast<common::EventQueueInt*>(queue);
    if (queueInt == nullptr) usage("Invalid queue passed into VELProvider::registerClient()");
    XnlMsg wire{};
    message::ReqMsgTranslator::internalEncode(msg, wire);
    std::vector<char> attributes;
    updateLoginRequest(&wire, attributes);
    SmartPtr<common::HandleSetInt> handle = getHandleTablePtr()->acquireHandle();
    handle->setClient(client);
    handle->setClosure(closure);
    handle->setEventQueueInt(SmartPtr<common::EventQueueInt>(queueInt));
    handle->setEventSourceHandler(this);
    if (generatesCompletionEvents()) handle->setWantsCompletionEvents();
    handle->setInterestSpec(*interestSpec);
    handle->setDomainType(msg->getMsgModelType());
    SmartPtr<VELReqMsg> req(new VELReqMsg);
    req->setHandleIntPtr(SmartPtr<HandleInt>(handle.get()));
    req->setEncodedMsg(message::LynxEncodedMsg::create(&wire, true), false);
    try {
      instantiateConnectionNonInteractive(req.get());
    } catch (...) {
      // Nothing of the failed registration stays behind.
      handle->setInactive();
      throw;
    }
    _pLoginHandle = SmartPtr<HandleInt>(handle.get());
    _bLoginPermitted = false;
    return handle->getApplicationHandle();
  }
  if (type == VELClientSessionIntSpecEnum) {
    return acceptClientSession(queue, *interestSpec, client, closure);
  }
  if (type == VELClientSessionListenerIntSpecEnum) {
    return registerListener(queue, *interestSpec, client, closure);
  }
  std::vector<QMX_String> names;
  if (type == VELListenerConnectionIntSpecEnum) {
    tokenizeListenerName(
        static_cast<const VELListenerConnectionIntSpec*>(interestSpec)->getListenerName(), ",",
        names);
    if (names.empty()) names.push_back(QMX_String());
    for (QMX_String& n : names) n.trimWhitespace();
  }
  if (interestSpec == nullptr) usage("NULL InterestSpec passed into VELProvider::registerClient()");
  common::QMX_Vector<QMX_String> list;
  for (const QMX_String& n : names) list.push_back(n);
  return registerClientImpl(queue, *interestSpec, client, closure, list, true);
}

void VELProviderImpl::unregisterClient(common::Handle* handle) {
  if (handle == nullptr) usage("NULL handle passed into VELProvider::unregisterClient()");
  SmartPtr<HandleInt> valid = getHandleTablePtr()->validateHandle(handle);
  if (valid.isNull()) {
    // Client session handles belong to the listener connections' tables.
    unregisterClientSession(handle);
    return;
  }
  if (!valid->isActive()) {
    usage("An allready unregistered handle passed into VELProvider::unregisterClient()",
          GeneralExceptionStatus::StatusCodeAlreadyClosed);
  }
  if (valid->getInterestSpecType() == VELItemIntSpecEnum) {
    std::lock_guard<std::recursive_mutex> g(_stateMutex);
    if (valid.get() != _pLoginHandle.get()) {
      log(1, "Login Close does NOT match Login Request!");
      return;
    }
    _pLoginHandle = SmartPtr<HandleInt>();
    if (valid->isActive()) deactivateHandle(valid);
    _bLoginPermitted = false;
    SmartPtr<VELCloseReqMsg> close(new VELCloseReqMsg);
    close->setHandleIntPtr(valid);
    put(close.get());
    for (Connection* c : _publishConnections) {
      auto* release = new VELConnectionReleaseReqMsg;
      release->_pEventSourceHandler = this;
      release->_pConnection = c;
      put(release);
    }
    cleanupForCPROVConn(false);
    return;
  }
  if (valid->getInterestSpecType() == VELClientSessionListenerIntSpecEnum) {
    const QMX_String name =
        static_cast<const VELClientSessionListenerIntSpec&>(valid->getInterestSpec())
            .getListenerName();
    {
      std::lock_guard<std::recursive_mutex> g(_stateMutex);
      auto it = std::find(_listenerNames.begin(), _listenerNames.end(), name);
      if (it != _listenerNames.end()) _listenerNames.erase(it);
    }
    if (valid->isActive()) deactivateHandle(valid);
    releaseListenerConnections(valid.get());
    return;
  }
  unregisterClientImpl(*handle);
}

bool VELProviderImpl::unregisterClientSession(common::Handle* handle) {
  auto fill = [&](common::HandleSetInt& h) {
    // Raised before the connection is asked anything.
    if (!h.isActive()) {
      usage("An allready unregistered handle passed into VELProvider::unregisterClient()",
            GeneralExceptionStatus::StatusCodeAlreadyClosed);
    }
    deactivateHandle(SmartPtr<HandleInt>(&h));
    std::lock_guard<std::recursive_mutex> g(_stateMutex);
    auto it = std::find(_clientSessionHandles.begin(), _clientSessionHandles.end(),
                        SmartPtr<HandleInt>(&h));
    if (it != _clientSessionHandles.end()) _clientSessionHandles.erase(it);
  };
  for (VEL_Prov_Connection* c : listenerInterfaces()) {
    if (c->answerClientSession(handle, VEL_Prov_Connection::UnregisterClientSession, fill)) {
      return true;
    }
  }
  return false;
}

void VELProviderImpl::releaseListenerConnections(const HandleInt* handle) {
  std::vector<Connection*> gone;
  {
    std::lock_guard<std::recursive_mutex> g(_stateMutex);
    for (size_t i = 0; i < _listenerHandles.size();) {
      if (handle != nullptr && _listenerHandles[i].get() != handle) {
        ++i;
        continue;
      }
      gone.push_back(_listenerConnections[i]);
      _listenerHandles.erase(_listenerHandles.begin() + static_cast<long>(i));
      _listenerConnections.erase(_listenerConnections.begin() + static_cast<long>(i));
    }
  }
  // Outside the state lock: a connection's release waits for its deliveries
  // to the session, which may reach this provider.
  for (Connection* c : gone) {
    if (c == nullptr) continue;
    c->closeServerPort();
    c->release();
  }
}

common::Handle* VELProviderImpl::registerListener(common::EventQueue* queue, const VELIntSpec& spec,
                                                  common::Client& client, void* closure) {
  const QMX_String name =
      static_cast<const VELClientSessionListenerIntSpec&>(spec).getListenerName();
  auto* queueInt = dynamic_cast<common::EventQueueInt*>(queue);
  if (queueInt == nullptr) usage("Invalid queue passed into VELProvider::registerClient()");
  SmartPtr<common::HandleSetInt> handle;
  {
    std::lock_guard<std::recursive_mutex> g(_stateMutex);
    const bool emptyTaken = std::find(_listenerNames.begin(), _listenerNames.end(), QMX_String()) !=
                            _listenerNames.end();
    const bool allowed =
        name.empty() ? _listenerNames.empty()
                     : !emptyTaken && std::find(_listenerNames.begin(), _listenerNames.end(),
                                                name) == _listenerNames.end();
    if (!allowed) {
      usage(std::string("Illegal attempt to register VELClientSessionListenerIntSpec\n"
                        "with listener name that is already registerd\nlistener name : ") +
            (name.empty() ? "<not specified or empty>" : name.c_str()));
    }
    _listenerNames.push_back(name);
    handle = getHandleTablePtr()->acquireHandle();
    handle->setClient(client);
    handle->setClosure(closure);
    handle->setInterestSpec(spec);
    handle->setEventQueueInt(SmartPtr<common::EventQueueInt>(queueInt));
    handle->setEventSourceHandler(this);
  }
  try {
    instantiateConnection(handle);
  } catch (...) {
    // Nothing of the failed registration stays behind: its connections are
    // released, its name is free again and its handle ends.
    releaseListenerConnections(handle.get());
    {
      std::lock_guard<std::recursive_mutex> g(_stateMutex);
      auto it = std::find(_listenerNames.begin(), _listenerNames.end(), name);
      if (it != _listenerNames.end()) _listenerNames.erase(it);
    }
    handle->setInactive();
    throw;
  }
  return handle->getApplicationHandle();
}

void VELProviderImpl::instantiateConnection(const SmartPtr<common::HandleSetInt>& handle) {
  std::unique_ptr<const common::QMX_Vector<QMX_String>> list(
      _sessionTree != nullptr ? _sessionTree->getChildAsStringList("connectionList", "", ",")
                              : nullptr);
  if (list == nullptr) {
    common::InvalidConfigurationException::throwInvalidConfigurationException(
        common::Exception::InvalidConfigurationError, common::Exception::Error,
        common::Exception::ConfigurationError, GeneralExceptionStatus::StateInvalidCall,
        GeneralExceptionStatus::StatusCodeGeneral,
        "Configuration Error - \"connectionList\" was not found in the configuration database",
        QMX_String(), QMX_String());
  }
  std::vector<QMX_String> names;
  const int n = tokenizeListenerName(
      static_cast<const VELClientSessionListenerIntSpec&>(handle->getInterestSpec())
          .getListenerName(),
      ",", names);
  if (n == 0) names.push_back(QMX_String());
  for (QMX_String& name : names) name.trimWhitespace();
  if (names.size() > 1) {
    for (size_t i = 0; i < names.size(); ++i) {
      for (size_t j = i + 1; j < names.size(); ++j) {
        if (names[i] == names[j]) {
          usage(std::string("Invalid use of duplicate listener names.\nListenerName = \"") +
                names[i].c_str() + "\" was specified multiple times.\n");
        }
      }
    }
  }
  SessionInt& session = getSessionInt();
  const std::string sessionName = session.getComponentName().getName().c_str();
  config::ConfigDatabase* db = config::ConfigDatabase::acquire(common::Context::getName());
  for (const QMX_String& name : names) {
    for (unsigned i = 0; i < list->size(); ++i) {
      const QMX_String& listed = (*list)[i];
      const config::ConfigTree* ct = db != nullptr
                                         ? common::Component::getInstanceConfigTree(
                                               common::ComponentName(listed), *db, "Connections")
                                         : nullptr;
      if (ct == nullptr) {
        log(3, (std::string("Could not find configuration for connection name: ") +
                std::string(listed.c_str()).substr(0, 256))
                   .c_str());
        continue;
      }
      if (!name.empty() && !(name == listed)) continue;
      const QMX_String type = ct->getChildAsString("connectionType", "");
      if (strcasecmp(type.c_str(), "LYNX_PROV") != 0) continue;
      Connection* c = Connection::acquire(listed, nullptr,
                                          static_cast<void*>(static_cast<HandleInt*>(handle.get())),
                                          &session, common::EventSourceFactory::Throughput);
      if (c == nullptr) continue;
      std::lock_guard<std::recursive_mutex> g(_stateMutex);
      _listenerHandles.push_back(SmartPtr<HandleInt>(handle.get()));
      _listenerConnections.push_back(c);
      _bConnectionInitialized = true;
    }
  }
  if (db != nullptr) db->release();
  std::string text;
  if (n > 0) {
    std::string missing;
    std::lock_guard<std::recursive_mutex> g(_stateMutex);
    for (const QMX_String& name : names) {
      bool found = false;
      for (Connection* c : _listenerConnections) {
        if (c != nullptr && c->getComponentName().getName() == name) found = true;
      }
      if (found) continue;
      if (!missing.empty()) missing += ", ";
      missing += name.c_str();
    }
    if (!missing.empty()) {
      text = "Connection(s): \"" + missing +
             "\" were NOT found on Session\\connectionList of Session \"" + sessionName +
             "\". Please check your configuration.";
    }
  }
  if (text.empty() && listenerConnectionCount() == 0) {
    text = "No connection of LYNX_PROV type was found onSession\\connectionList of Session \"" +
           sessionName + "\". Please check your configuration.";
  }
  if (!text.empty()) {
    log(3, text.c_str());
    usage(text);
  }
}

common::Handle* VELProviderImpl::acceptClientSession(common::EventQueue* queue,
                                                     const VELIntSpec& spec, common::Client& client,
                                                     void* closure) {
  const common::Handle* wanted =
      static_cast<const VELClientSessionIntSpec&>(spec).getClientSessionHandle();
  auto* queueInt = dynamic_cast<common::EventQueueInt*>(queue);
  if (queueInt == nullptr) usage("Invalid queue passed into VELProvider::registerClient()");
  auto fill = [&](common::HandleSetInt& h) {
    h.setInterestSpec(spec);
    h.setClient(client);
    h.setEventQueueInt(SmartPtr<common::EventQueueInt>(queueInt));
    h.setEventSourceHandler(this);
    h.setClosure(closure);
    if (generatesCompletionEvents()) h.setWantsCompletionEvents();
    std::lock_guard<std::recursive_mutex> g(_stateMutex);
    _clientSessionHandles.push_back(SmartPtr<HandleInt>(&h));
  };
  for (VEL_Prov_Connection* c : listenerInterfaces()) {
    if (c->answerClientSession(wanted, VEL_Prov_Connection::AcceptClientSession, fill)) {
      return const_cast<common::Handle*>(wanted);
    }
  }
  common::InvalidUsageException::throwInvalidUsageException(
      common::Exception::InvalidUsageError, common::Exception::Error, common::Exception::Internal,
      GeneralExceptionStatus::StateInvalidCall, GeneralExceptionStatus::StatusCodeGeneral,
      QMX_String((std::string("Attempt to accept client session handle ") +
                  std::to_string(reinterpret_cast<uintptr_t>(wanted)) +
                  " via VELProvider::registerClient(...) has failed. See log.\n")
                     .c_str()));
}

// --- Publishing (application threads) ---

ItemToken& VELProviderImpl::generateItemToken() {
  static const char* kNotPermitted =
      "generateItemToken() unable to generate item token: Login has not been permitted";
  static uint16_t restarts = 1;  // process-wide, guarded by the class lock
  std::lock_guard<std::recursive_mutex> g(_stateMutex);
  if (!_bLoginPermitted) usage(kNotPermitted);
  for (;;) {
    int32_t n = _lastItemTokenId;
    _lastItemTokenId = n - 1;
    if (n == -2147483647) {
      std::lock_guard<std::mutex> cg(classState().lock);
      if (++restarts > 2) {
        _lastItemTokenId = n;
        usage(
            "generateItemToken() unable to generate item token: Reach minimum negative "
            "integer.");
      }
      _lastItemTokenId = -1;
    }
    if (_itemTokens.find(_lastItemTokenId) == _itemTokens.end()) break;
  }
  auto* token = new LYNXItemToken(_lastItemTokenId);
  token->_spHandleInt = _pLoginHandle;
  _itemTokens[token->_streamId] = token;
  _liveTokenAddresses[token] = token->_streamId;
  return *token;
}

void VELProviderImpl::report(const VELCmd& cmd, unsigned id, const char* text, int logSeverity,
                             VELErrorStatus::StatusCode code, void* closure) {
  if (logSeverity > 0) log(logSeverity, text);
  VELErrorStatus status;
  status.setState(VELErrorStatus::StateFailed);
  status.setStatusCode(code);
  status.setStatusText(QMX_String(text));
  sendErrorMessage(cmd, id, status, closure);
}

unsigned VELProviderImpl::submit(const VELCmd* cmd, void* closure) {
  const unsigned id = _pIdGenerator != nullptr ? static_cast<unsigned>(_pIdGenerator->next()) : 0u;
  if (cmd == nullptr) return id;
  {
    std::lock_guard<std::recursive_mutex> g(_stateMutex);
    if (!_bConnectionInitialized) {
      report(*cmd, id,
             "Submit(...) called before VELProvider connection was initilized via "
             "registerClient(...) with listenerInterestSpec",
             3, VELErrorStatus::StatusCodeRefused, closure);
      return id;
    }
    if (!_pLoginHandle.isNull() && !_bLoginPermitted) {
      report(*cmd, id, "Submit(...) called before client login succeeds.", 3,
             VELErrorStatus::StatusCodeRefused, closure);
      return id;
    }
  }
  switch (cmd->getCmdType()) {
    case VELItemCmdEnum:
      submitForCPROVConn(id, *cmd, closure);
      break;
    case VELClientSessionCmdEnum:
      submitRejection(id, *cmd, closure);
      break;
    case VELSolicitedItemCmdEnum:
      submitReply(id, *cmd, closure);
      break;
    default:
      report(*cmd, id, "Submit(...) received a VELCmd that a VELProvider does not take", 3,
             VELErrorStatus::StatusCodeRefused, closure);
      break;
  }
  return id;
}

void VELProviderImpl::submitRejection(unsigned cmdId, const VELCmd& cmd, void* closure) {
  const common::Handle* handle =
      static_cast<const VELClientSessionCmd&>(cmd).getClientSessionHandle();
  for (VEL_Prov_Connection* c : listenerInterfaces()) {
    if (c->answerClientSession(handle, VEL_Prov_Connection::RefuseClientSession, nullptr)) return;
  }
  report(cmd, cmdId,
         "Submit(...) could not reject the client session: its handle names no client session "
         "of this VELProvider",
         2, VELErrorStatus::StatusCodeRefused, closure);
}

void VELProviderImpl::privateStreamCheck(bool replyPrivate, uint16_t requestFlags) {
  const bool requestPrivate = (requestFlags & kRequestPrivateStream) != 0;
  if (!requestPrivate && replyPrivate) {
    logId(0x800003F1u, 2, "Standard", "Private");
  } else if (requestPrivate && !replyPrivate) {
    logId(0x800003F1u, 2, "Private", "Standard");
  } else if (requestPrivate && replyPrivate) {
    std::vector<Connection*> listeners;
    {
      std::lock_guard<std::recursive_mutex> g(_stateMutex);
      if (!_bPingCheckPending) return;
      _bPingCheckPending = false;
      listeners = _listenerConnections;
    }
    for (Connection* c : listeners) {
      if (c != nullptr) c->checkPingsEnable();
    }
  }
}

void VELProviderImpl::replyOnStream(VEL_Prov_Stream& stream, const common::Msg& msg,
                                    std::string& failure, int& severity) {
  LYNXRequestToken& token = stream.token();
  if (stream.clientDisconnected()) {
    if (stream.takeDisconnectReport()) {
      failure = "Client's Session (handle = " +
                std::to_string(reinterpret_cast<uintptr_t>(stream.clientSessionHandle())) +
                ") has already disconnected. All messages to this client will be dropped.";
      severity = 3;
    }
    return;
  }
  XnlMsg wire{};
  if (msg.getMsgType() == 3) {
    if (!token._isStreamOpen) {
      failure =
          "VELProvider::Submit(...) received Generic message when stream is Not established Or "
          "Stream is closed";
      severity = 1;
      return;
    }
    message::GenericMsgTranslator::internalEncode(&msg, wire);
    XnlKey& key = wire.genericMsg.genericKey;
    if ((wire.genericMsg.genericFlags & LYNX_GENERIC_HAS_KEY) &&
        (key.flags & LYNX_KEY_HAS_SERVICE_ID)) {
      log(1,
          "VELProvider::Submit(...) received GenericMsg with ServiceName in the AttribInfo, "
          "dropping ServiceName on the message.");
      key.flags = static_cast<uint16_t>(key.flags & ~LYNX_KEY_HAS_SERVICE_ID);
    }
  } else {
    const auto* resp = dynamic_cast<const message::RespMsg*>(&msg);
    if (resp == nullptr) {
      failure =
          "VELProvider::Submit(...) received a message that is neither a response nor a "
          "generic message";
      severity = 1;
      return;
    }
    message::RespMsgTranslator::internalEncode(resp, wire);
    const bool hasInfo = (resp->getHintMask() & message::RespMsg::AttribInfoFlag) != 0;
    auto stamp = [&](XnlKey& key) {
      if (!(key.flags & LYNX_KEY_HAS_SERVICE_ID)) return;
      const uint16_t id =
          hasInfo ? stream.serviceIdFor(resp->getAttribInfo().getServiceName()) : uint16_t{0};
      key.serviceId = id;
      token._serviceId = id;
    };
    switch (wire.msgBase.mClass) {
      case LYNX_MC_REFRESH: {
        XnlRefreshMsg& r = wire.refreshMsg;
        if (r.refreshFlags & LYNX_REFRESH_HAS_KEY) stamp(r.refreshKey);
        if (r.groupId.length != 0) updateTokenGroupId(token._pGroupId, r.groupId);
        privateStreamCheck((r.refreshFlags & kRefreshPrivateStream) != 0, token._requestFlags);
        token._isStreamOpen = r.state.streamState == LYNX_STREAM_OPEN;
        break;
      }
      case LYNX_MC_STATUS: {
        XnlStatusMsg& st = wire.statusMsg;
        if (st.statusFlags & LYNX_STATUS_HAS_KEY) stamp(st.statusKey);
        if ((st.statusFlags & LYNX_STATUS_HAS_GROUP_ID) && st.groupId.length != 0) {
          updateTokenGroupId(token._pGroupId, st.groupId);
        }
        privateStreamCheck((st.statusFlags & kStatusPrivateStream) != 0, token._requestFlags);
        break;
      }
      default:
        if (wire.msgBase.mClass == LYNX_MC_UPDATE &&
            (wire.updateMsg.updateFlags & LYNX_UPDATE_HAS_KEY)) {
          stamp(wire.updateMsg.updateKey);
        }
        if (!token._isStreamOpen) {
          failure =
              "VELProvider::Submit(...) received update message when stream is Not established "
              "Or Stream is closed";
          severity = 1;
          return;
        }
        break;
    }
  }
  // A stream the consumer closed receives nothing more.
  if (token._isClosed) return;
  wire.msgBase.streamId = token._streamId;
  QMX_String error;
  if (!stream.send(&wire, error)) {
    failure = error.c_str();
    severity = 0;
  }
}

void VELProviderImpl::submitReply(unsigned cmdId, const VELCmd& cmd, void* closure) {
  const auto& reply = static_cast<const VELSolicitedItemCmd&>(cmd);
  if (!reply.hasMsg()) {
    report(cmd, cmdId, "Submit(...) call failed: the VELSolicitedItemCmd carries no message", 1,
           VELErrorStatus::StatusCodeRefused, closure);
    return;
  }
  const common::Msg& msg = reply.getMsg();
  if (msg.getMsgModelType() == 0) {
    report(cmd, cmdId,
           "Submit(...) received message without MessageModelType Or invalid MessageModelType of "
           "0.",
           3, VELErrorStatus::StatusCodeRefused, closure);
    return;
  }
  const RequestToken* token = reply.hasRequestToken() ? &reply.getRequestToken() : nullptr;
  std::string failure;
  int severity = 0;
  bool found = false;
  try {
    for (VEL_Prov_Connection* c : listenerInterfaces()) {
      found = c->withRequestToken(
          token, [&](VEL_Prov_Stream& stream) { replyOnStream(stream, msg, failure, severity); });
      if (found) break;
    }
  } catch (const common::InvalidUsageException& e) {
    failure = e.getStatus().getStatusText().c_str();
    severity = 1;
    found = true;
  }
  if (!found) {
    report(cmd, cmdId,
           "Submit(...) call failed: the request token is not a live stream of this VELProvider", 2,
           VELErrorStatus::StatusCodeRefused, closure);
    return;
  }
  if (!failure.empty()) {
    report(cmd, cmdId, failure.c_str(), severity, VELErrorStatus::StatusCodeRefused, closure);
  }
}

void VELProviderImpl::submitForCPROVConn(unsigned cmdId, const VELCmd& cmd, void* closure) {
  const auto& item = static_cast<const VELItemCmd&>(cmd);
  if (!item.hasMsg()) {
    report(cmd, cmdId, "Submit(...) call failed: the VELItemCmd carries no message", 1,
           VELErrorStatus::StatusCodeRefused, closure);
    return;
  }
  const common::Msg& msg = item.getMsg();
  const auto* resp = msg.getMsgType() == 1 ? dynamic_cast<const message::RespMsg*>(&msg) : nullptr;
  if (resp == nullptr) {
    report(cmd, cmdId, "Submit(...) call failed: the VELItemCmd message is not a response message",
           1, VELErrorStatus::StatusCodeRefused, closure);
    return;
  }
  const bool hasInfo = (resp->getHintMask() & message::RespMsg::AttribInfoFlag) != 0;
  std::lock_guard<std::recursive_mutex> g(_stateMutex);
  XnlMsg wire{};
  message::RespMsgTranslator::internalEncode(resp, wire);
  LYNXItemToken* token = nullptr;
  if (item.getItemToken() == nullptr) {
    if (!hasInfo) {
      report(cmd, cmdId,
             "Submit(...) call failed due to unable to find attibute information in published "
             "message.",
             1, VELErrorStatus::StatusCodeRefused, closure);
      return;
    }
    wire.msgBase.streamId = 0;
  } else {
    token = liveToken(item.getItemToken());
    if (token == nullptr) {
      report(cmd, cmdId,
             "Submit(...) call failed due to unable to find item token for this publish", 1,
             VELErrorStatus::StatusCodeRefused, closure);
      return;
    }
    wire.msgBase.streamId = token->_streamId;
  }
  XnlMsg directory{};
  XnlMsg* out = &wire;
  if (resp->getMsgModelType() == 4) {
    handleServiceInfo(&wire, _directoryBuffer, &directory);
    out = &directory;
  } else {
    uint16_t serviceId = 0;
    if (hasInfo) {
      serviceId = getServiceIDFromMap(resp->getAttribInfo().getServiceName().c_str());
      if (serviceId == 0) {
        report(cmd, cmdId,
               "Submit(...) call failed because service name is invalid for this publish", 1,
               VELErrorStatus::StatusCodeRefused, closure);
        return;
      }
    }
    if (resp->getMsgModelType() != 5) processMsgBeforeSubmit(&wire, serviceId, token);
  }
  bool anyUp = false;
  for (Connection* c : _publishConnections) {
    if (!c->isConnectionUp()) continue;
    anyUp = true;
    QMX_String error;
    if (!c->putSync(out, error)) {
      report(cmd, cmdId, error.c_str(), 0, VELErrorStatus::StatusCodeConnectionRefused, closure);
      return;
    }
  }
  if (!anyUp) {
    report(cmd, cmdId, "Submit(...) call failed due to all connections down", 0,
           VELErrorStatus::StatusCodeRefused, closure);
  }
}

void VELProviderImpl::processMsgBeforeSubmit(XnlMsg* msg, uint16_t serviceId,
                                             LYNXItemToken* token) {
  switch (msg->msgBase.mClass) {
    case LYNX_MC_REFRESH: {
      XnlRefreshMsg& r = msg->refreshMsg;
      const bool hasKey = (r.refreshFlags & LYNX_REFRESH_HAS_KEY) != 0;
      if (!hasKey && r.state.streamState != LYNX_STREAM_NON_STREAMING) return;
      if (token != nullptr) {
        if (closingState(r.state.streamState) ||
            (r.state.streamState == LYNX_STREAM_NON_STREAMING &&
             (r.refreshFlags & LYNX_REFRESH_COMPLETE))) {
          deleteToken(token->_streamId);
        } else {
          token->_serviceId = serviceId;
          if (r.groupId.length != 0) updateTokenGroupId(token->_pGroupId, r.groupId);
        }
      }
      if (hasKey) {
        r.refreshKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
        r.refreshKey.serviceId = serviceId;
      }
      return;
    }
    case LYNX_MC_UPDATE:
      if (msg->updateMsg.updateFlags & LYNX_UPDATE_HAS_KEY) {
        msg->updateMsg.updateKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
        msg->updateMsg.updateKey.serviceId = serviceId;
      }
      return;
    case LYNX_MC_STATUS: {
      XnlStatusMsg& s = msg->statusMsg;
      if (!(s.statusFlags & LYNX_STATUS_HAS_KEY)) return;
      if (token != nullptr) {
        const uint8_t stream = (s.statusFlags & LYNX_STATUS_HAS_STATE) ? s.state.streamState : 0;
        if (closingState(stream)) {
          deleteToken(token->_streamId);
        } else {
          token->_serviceId = serviceId;
          if ((s.statusFlags & LYNX_STATUS_HAS_GROUP_ID) && s.groupId.length != 0) {
            updateTokenGroupId(token->_pGroupId, s.groupId);
          }
        }
      }
      s.statusKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
      s.statusKey.serviceId = serviceId;
      return;
    }
    default:
      return;
  }
}

uint16_t VELProviderImpl::getServiceIDFromMap(const char* serviceName) const {
  std::lock_guard<std::recursive_mutex> g(_stateMutex);
  for (const auto& r : _serviceIdList) {
    if (r->_serviceName == serviceName) return r->_serviceId;
  }
  return 0;
}

namespace {

// Writes the re-keyed map into `room`; the codec's result.
template <typename Body>
int encodeMap(XnlBuffer& room, unsigned char major, unsigned char minor, uint32_t& used,
              Body body) {
  XnlEncIterator enc{};
  enc.majorVersion = major;
  enc.minorVersion = minor;
  XnlMap map{};
  map.keyDataType = LYNX_DT_UINT32;
  map.dataFormat = LYNX_DF_FMT_FILTER_LIST;
  int rc = lynxEncodeMapInit(&room, &map, &enc, 0, 0);
  if (rc >= 0) rc = body(enc);
  int done = lynxEncodeMapComplete(&enc, rc >= 0);
  if (rc >= 0) rc = done;
  if (rc >= 0) used = static_cast<uint32_t>(enc.curPos - room.data);
  return rc;
}

}  // namespace

void VELProviderImpl::handleServiceInfo(const XnlMsg* directory, std::vector<char>& buffer,
                                        XnlMsg* result) {
  std::lock_guard<std::recursive_mutex> g(_stateMutex);
  const unsigned char major = directory->msgBase.xnlMajorVer;
  const unsigned char minor = directory->msgBase.xnlMinorVer;
  // First pass: ids, checks and token bookkeeping, entry by entry.
  struct Entry {
    XnlMapEntry in;
    uint32_t id;
  };
  std::vector<Entry> entries;
  XnlMap inMap{};
  XnlDecIterator dec{};
  dec.majorVersion = major;
  dec.minorVersion = minor;
  XnlBuffer body = directory->msgBase.dataBody;
  if (body.length != 0 && lynxDecodeMap(&inMap, &dec, &body) < 0) {
    usage("VELProvider::submit(...) source directory payload is not a map");
  }
  for (; body.length != 0;) {
    XnlMapEntry e{};
    int d = lynxDecodeMapEntry(&e, &dec);
    if (d == LYNX_RET_END_OF_CONTAINER) break;
    if (d < 0) usage("VELProvider::submit(...) source directory map entry does not decode");
    const std::string name(e.key.data != nullptr ? e.key.data : "", e.key.length);
    uint16_t id = getServiceIDFromMap(name.c_str());
    if (id == 0) {
      if (_lastServiceId == 65535) {
        usage(
            "Too many services for this publish. Cannot have more than 65536 services per "
            "publish user.\n");
      }
      id = ++_lastServiceId;
      _serviceIdList.push_back(std::unique_ptr<ServiceIDToServiceNameStruct>(
          new ServiceIDToServiceNameStruct{id, QMX_String(name.c_str())}));
    }
    entries.push_back(Entry{e, id});
    if (e.payload.length == 0) continue;
    XnlFilterList filters{};
    XnlDecIterator fdec{};
    fdec.majorVersion = major;
    fdec.minorVersion = minor;
    XnlBuffer fb = e.payload;
    if (lynxDecodeFilterList(&filters, &fdec, &fb) < 0) continue;
    for (;;) {
      XnlFilterItem f{};
      int fr = lynxDecodeFilterItem(&f, &fdec);
      if (fr == LYNX_RET_END_OF_CONTAINER || fr < 0) break;
      if (f.id < 1 || f.id > 3 || f.payload.length == 0) continue;
      XnlElementList el{};
      XnlDecIterator edec{};
      edec.majorVersion = major;
      edec.minorVersion = minor;
      XnlBuffer eb = f.payload;
      if (lynxDecodeElementList(&el, &edec, nullptr, nullptr, &eb) < 0) continue;
      std::string group;
      for (;;) {
        XnlElementEntry x{};
        int xr = lynxDecodeElement(&x, &edec);
        if (xr == LYNX_RET_END_OF_CONTAINER || xr < 0) break;
        const std::string value(x.value.data != nullptr ? x.value.data : "", x.value.length);
        if (f.id == 1 && sameName(x.name, "Name")) {
          if (!value.empty() && value != name) {
            usage(
                "The servicename from the map entry key and the service name in the element "
                "list of the SERVICE_INFO_FILTER Name do not match");
          }
          break;
        }
        if (f.id == 2 && sameName(x.name, "Status")) {
          XnlState st{};
          if (!value.empty() && decodeStateElement(x, &st) && closingState(st.streamState)) {
            deleteTokensWhere(id, nullptr);
          }
          break;
        }
        if (f.id == 3) {
          if (sameName(x.name, "Group") && !value.empty()) {
            group = value;
          } else if (sameName(x.name, "MergedToGroup") && !value.empty()) {
            const XnlBuffer from{static_cast<uint32_t>(group.size()),
                                 const_cast<char*>(group.data())};
            for (auto& t : _itemTokens) {
              if (t.second->_serviceId == id &&
                  (group.empty() ? t.second->_pGroupId == nullptr
                                 : equalBytes(t.second->_pGroupId, from))) {
                updateTokenGroupId(t.second->_pGroupId, x.value);
              }
            }
            group = value;
          } else if (sameName(x.name, "Status") && !value.empty()) {
            XnlState st{};
            if (decodeStateElement(x, &st) && closingState(st.streamState)) {
              deleteTokensWhere(id, nullptr);
              break;
            }
          }
        }
      }
    }
  }
  // Second pass: the map keyed by id, into a buffer that grows to fit.
  if (buffer.size() < 6000) buffer.resize(6000);
  uint32_t used = 0;
  for (;;) {
    XnlBuffer room{static_cast<uint32_t>(buffer.size()), buffer.data()};
    int rc = encodeMap(room, major, minor, used, [&](XnlEncIterator& enc) {
      for (const Entry& e : entries) {
        XnlMapEntry out{};
        out.flags = e.in.flags;
        out.action = e.in.action;
        out.permissionData = e.in.permissionData;
        int r = lynxEncodeMapEntryInit(&enc, &out, &e.id, 0);
        if (r < 0) return r;
        if (e.in.payload.length != 0) {
          if (static_cast<uint32_t>(enc.endPos - enc.curPos) < e.in.payload.length) {
            lynxEncodeMapEntryComplete(&enc, 0);
            return static_cast<int>(LYNX_RET_BUFFER_TOO_SMALL);
          }
          std::memcpy(enc.curPos, e.in.payload.data, e.in.payload.length);
          enc.curPos += e.in.payload.length;
        }
        r = lynxEncodeMapEntryComplete(&enc, 1);
        if (r < 0) return r;
      }
      return 0;
    });
    if (rc >= 0) break;
    if (rc != LYNX_RET_BUFFER_TOO_SMALL || buffer.size() > (64u << 20)) {
      usage("VELProvider::submit(...) source directory cannot be encoded");
    }
    buffer.resize(buffer.size() * 2);
  }
  *result = *directory;
  result->msgBase.dataFormat = LYNX_DF_FMT_MAP;
  result->msgBase.dataBody = XnlBuffer{used, buffer.data()};
}

}  // namespace sessionLayer
}  // namespace qmx
