#include "session/VEL/Impl/VELUserConnectionMsgHandler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"
#include "events/Component/Component.h"
#include "session/Session/Impl/SessionInt.h"
#include "session/VEL/Impl/VELConsumerImpl.h"
#include "session/VEL/VELRequestMsgs.h"

namespace qmx {
namespace sessionLayer {

using common::Message;
using common::QMX_String;
using support::SmartPtr;

namespace {

bool sameIgnoringCase(const QMX_String& a, const char* b) {
  return a.compareIgnoreCase(b) == 0 && a.length() == std::strlen(b);
}

}  // namespace

VELUserConnectionMsgHandler::VELUserConnectionMsgHandler(VELConsumerImpl& consumer)
    : _consumer(consumer) {}

VELUserConnectionMsgHandler::~VELUserConnectionMsgHandler() {
  clearConnectionLoginStates();
  cleanup();
}

bool VELUserConnectionMsgHandler::listed(const Connection* connection) const {
  return std::find(_connections.begin(), _connections.end(), connection) != _connections.end();
}

bool VELUserConnectionMsgHandler::isLoggedIn(const Connection* connection) const {
  const loginStatus* r = getConnectionLoginState(connection);
  return r != nullptr && r->streamState == LYNX_STREAM_OPEN;
}

void VELUserConnectionMsgHandler::cleanup() { _consumer.cleanupConnectionInfo(); }

void VELUserConnectionMsgHandler::putOnAll(SmartPtr<Message>& msg) {
  std::vector<Connection*> connections = _connections;
  for (Connection* c : connections) c->put(msg);
}

void VELUserConnectionMsgHandler::processRequestMsg(SmartPtr<Message>& msg) {
  switch (msg->getMsgType()) {
    case ShutdownReqMsgEnum: {
      if (_connections.empty()) {
        _consumer.sendShutdownReplyMsg();
        return;
      }
      std::vector<Connection*> connections = _connections;
      for (Connection* c : connections) {
        if (std::find(_shuttingDownConnections.begin(), _shuttingDownConnections.end(), c) !=
            _shuttingDownConnections.end())
          continue;
        _shuttingDownConnections.push_back(c);
        SmartPtr<ClientShutdownReqMsg> req(new ClientShutdownReqMsg);
        req->setConnectionClientPtr(&_consumer.getSessionInt().getConnectionClient());
        req->setEventSourceHandlerPtr(msg->getEventSourceHandlerPtr());
        SmartPtr<Message> m(req.get());
        c->put(m);
      }
      return;
    }
    case VELReqMsgEnum: {
      auto* req = static_cast<VELReqMsg*>(msg.get());
      if (req->getEncodedMsg() != nullptr && req->getEncodedMsg()->getMsgModelType() == 1) {
        processLoginRequestMsg(req);
      } else {
        log(1, "Unexpected VEL Request domain");
      }
      return;
    }
    case VELConnectionReleaseReqMsgEnum:
      processConnectionRelease(static_cast<VELConnectionReleaseReqMsg*>(msg.get())->_pConnection);
      return;
    case VELCloseReqMsgEnum:
      processCloseReqMsg(static_cast<VELCloseReqMsg*>(msg.get()));
      return;
    case VELCloseAllReqMsgEnum:
    case VELReissueAllReqMsgEnum:
      putOnAll(msg);
      return;
    default:
      log(1, "Unexpected Request Message Type");
      return;
  }
}

void VELUserConnectionMsgHandler::processLoginRequestMsg(VELReqMsg* req) {
  const SmartPtr<common::HandleInt>& handle = req->getHandleIntPtr();
  if (!_loginHandle.isNull() && handle.get() == _loginHandle.get()) {
    for (Connection* c : std::vector<Connection*>(_connections)) {
      loginStatus s;
      s.connection = c;
      setConnectionLoginState(s);
      SmartPtr<Message> m(req);
      c->put(m);
    }
    return;
  }
  if (_aggregateClosed) {
    _aggregateClosed = false;
    if (!_loginHandle.isNull()) _loginHandle->deactivate();
  }
  _awaitingReferenceAttribInfo = true;
  _loginHandle = handle;
  const XnlMsg* wire = req->getEncodedMsg()->getLynxMsg();
  const XnlKey* key = wire != nullptr && wire->msgBase.mClass == LYNX_MC_REQUEST
                          ? &wire->requestMsg.requestKey
                          : nullptr;
  _pRequestAttribInfo.reset(
      new LoginMsgAttribInfo(key, wire != nullptr ? wire->msgBase.xnlMajorVer : 14,
                             wire != nullptr ? wire->msgBase.xnlMinorVer : 0));
  VELWatchlistEntry* entry = createWatchlistEntry(req);
  entry->_state = 2;
  entry->_msgHandler = this;
  instantiateConnections(req);
}

void VELUserConnectionMsgHandler::instantiateConnections(VELReqMsg* req) {
  const config::ConfigTree* tree = _consumer.getSessionConfigTree();
  std::unique_ptr<const common::QMX_Vector<QMX_String>> names(
      tree != nullptr ? tree->getChildAsStringList("connectionList", "", ",") : nullptr);
  if (names == nullptr || names->size() == 0) {
    static const char* kMissing =
        "Configuration Error: \"connectionList\" parameter was NOT found in the config database";
    log(3, kMissing);
    // The client learns of it too: its login is closed with the same text.
    SmartPtr<VELItemEventImplMsg> event =
        createStatusEvent(req, LYNX_STREAM_CLOSED, LYNX_DATA_SUSPECT, kMissing,
                          static_cast<int>(std::strlen(kMissing)), LYNX_SC_NONE);
    deliver(event.get());
    return;
  }
  std::vector<QMX_String> kept;
  for (unsigned i = 0; i < names->size(); ++i) {
    const QMX_String& n = (*names)[i];
    if (std::find(kept.begin(), kept.end(), n) != kept.end()) {
      log(1, (std::string("Ignoring redundant connection ") + n.c_str()).c_str());
      continue;
    }
    kept.push_back(n);
  }
  config::ConfigDatabase* db = config::ConfigDatabase::acquire(common::Context::getName());
  SessionInt& session = _consumer.getSessionInt();
  std::string refused;  // why the wire connections that could not be made were refused
  for (const QMX_String& n : kept) {
    const config::ConfigTree* ct = db != nullptr ? common::Component::getInstanceConfigTree(
                                                       common::ComponentName(n), *db, "Connections")
                                                 : nullptr;
    if (ct == nullptr) {
      log(3, (std::string("Configuration Error: no configuration for connection ") + n.c_str())
                 .c_str());
      continue;
    }
    const QMX_String type = ct->getChildAsString("connectionType", "");
    if (!sameIgnoringCase(type, "LYNX") && !sameIgnoringCase(type, "LYNXM")) continue;
    Connection* c =
        Connection::acquire(n, nullptr, req, &session, session.getPerfOptimizationMode());
    if (c == nullptr) {
      const std::string why = Connection::lastAcquireFailure();
      refused += std::string(refused.empty() ? "" : "; ") + "connection " + n.c_str() +
                 " could not be made" + (why.empty() ? "" : ": " + why);
      continue;
    }
    if (!listed(c)) {
      _connections.push_back(c);
      addNewConnectionToLoginState(c);
    } else {
      _connections.push_back(c);
      loginStatus s;
      s.connection = c;
      setConnectionLoginState(s);
    }
  }
  if (db != nullptr) db->release();
  // Nothing would ever answer the login: it is closed, saying why, instead
  // of waiting for ever.
  if (_connections.empty() && !refused.empty()) {
    log(3, refused.c_str());
    SmartPtr<VELItemEventImplMsg> event =
        createStatusEvent(req, LYNX_STREAM_CLOSED, LYNX_DATA_SUSPECT, refused.c_str(),
                          static_cast<int>(refused.size()), LYNX_SC_NONE);
    deliver(event.get());
  }
}

void VELUserConnectionMsgHandler::processCloseReqMsg(VELCloseReqMsg* close) {
  if (_connections.empty() && (_loginHandle.isNull() || !_loginHandle->isActive())) return;
  const SmartPtr<common::HandleInt>& handle = close->getHandleIntPtr();
  if (handle.get() != _loginHandle.get()) {
    log(1, "Login Close does NOT match Login Request!");
    return;
  }
  if (handle->getDomainType() != 1) {
    log(1, "Unexpected LYNX domain in Login Close request");
    return;
  }
  if (auto* entry = static_cast<VELWatchlistEntry*>(handle->getInternalClosure())) {
    removeWatchlistEntry(entry, false);
  }
  if (_loginHandle->isActive()) _loginHandle->deactivate();
  SmartPtr<Message> m(close);
  destroyConnections(m);
  notifyLogout();
  cleanup();
}

void VELUserConnectionMsgHandler::destroyConnections(SmartPtr<Message>& close) {
  for (Connection* c : std::vector<Connection*>(_connections)) {
    loginStatus s;
    s.connection = c;
    s.dataState = LYNX_DATA_OK;
    s.streamState = LYNX_STREAM_CLOSED;
    setConnectionLoginState(s);
    c->put(close);
    _consumer.requestConnectionRelease(c);
  }
}

void VELUserConnectionMsgHandler::processConnectionRelease(Connection* connection) {
  auto first = std::find(_connections.begin(), _connections.end(), connection);
  if (first == _connections.end()) return;
  if (std::find(_shuttingDownConnections.begin(), _shuttingDownConnections.end(), connection) !=
      _shuttingDownConnections.end()) {
    // Released when its shutdown reply arrives.
    return;
  }
  auto later = std::find(first + 1, _connections.end(), connection);
  if (later != _connections.end() && getConnectionLoginState(connection) != nullptr) {
    _connections.erase(later);
    connection->release();
    return;
  }
  _connections.erase(first);
  removeConnectionFromLoginState(connection);
  connection->release();
}

void VELUserConnectionMsgHandler::processClientShutdownReply(const Connection* connection) {
  auto it = std::find(_shuttingDownConnections.begin(), _shuttingDownConnections.end(), connection);
  if (it == _shuttingDownConnections.end()) return;  // not ours: nothing to do
  _shuttingDownConnections.erase(it);
  Connection* c = const_cast<Connection*>(connection);
  // Every listed entry of the connection goes back.
  size_t entries = static_cast<size_t>(std::count(_connections.begin(), _connections.end(), c));
  for (size_t i = 0; i < entries; ++i) _consumer.requestConnectionRelease(c);
  if (_shuttingDownConnections.empty()) _consumer.sendShutdownReplyMsg();
}

void VELUserConnectionMsgHandler::processResponseMsg(SmartPtr<Message>& msg) {
  switch (msg->getMsgType()) {
    case ClientShutdownReplyMsgEnum:
      processClientShutdownReply(
          static_cast<ClientShutdownReplyMsg*>(msg.get())->getConnectionPtr());
      return;
    case ConnectionStatusMsgEnum:
      processConnectionStatusMessage(static_cast<ConnectionStatusMsg*>(msg.get()));
      return;
    case VELItemEventImplMsgEnum: {
      auto* event = static_cast<VELItemEventImplMsg*>(msg.get());
      const XnlMsg* wire =
          event->getEncodedMsg() != nullptr ? event->getEncodedMsg()->getLynxMsg() : nullptr;
      if (wire != nullptr && wire->msgBase.mType == 1) {
        processLoginResponseMsg(event);
      } else {
        log(1, "Unexpected VELItemEventImplMsg Message Type");
      }
      return;
    }
    default:
      log(1, "Unexpected Response Message Type");
      return;
  }
}

void VELUserConnectionMsgHandler::processConnectionStatusMessage(ConnectionStatusMsg* msg) {
  const Connection* c = msg->getConnectionPtr();
  if (!listed(c)) return;
  if (msg->getConnectionInfo().getConnectionStatus().getState() == 1) {
    notifyConnectionUp(c, msg->getConnectionInfo());
  } else {
    notifyConnectionDown(c, msg->getConnectionInfo());
  }
}

void VELUserConnectionMsgHandler::processLoginResponseMsg(VELItemEventImplMsg* msg) {
  const XnlMsg* wire = msg->getEncodedMsg()->getLynxMsg();
  const uint8_t mClass = wire->msgBase.mClass;
  if (mClass != LYNX_MC_REFRESH && mClass != LYNX_MC_STATUS) {
    if (mClass != LYNX_MC_UPDATE) {
      log(1, "Received message with unexpected LYNX Message Class while processing login response");
    }
    deliver(msg);
    return;
  }
  if (mClass == LYNX_MC_REFRESH) {
    processLoginRefresh(msg);
    modifyLoginAttributeInfo(msg);
  } else {
    processLoginStatus(msg);
  }
  const loginStatus& agg = getAggregateLoginState();
  const uint8_t stream = agg.streamState;
  const uint8_t data = agg.dataState;
  if (XnlState* state = msg->getState()) {
    state->dataState = data;
    state->streamState = stream;
  }
  // The login stream keeps the client's own handle.
  if (msg->getHandleIntPtr().isNull() && !_loginHandle.isNull()) {
    SmartPtr<common::HandleInt> h = _loginHandle;
    msg->setHandleInt(h);
  }
  deliver(msg);
  SmartPtr<VELItemEventImplMsg> status =
      createLoginStatusEvent(msg, stream, data, getLoginStatusText());
  deliver(status.get());
  if (stream == LYNX_STREAM_CLOSED) closeAllConnections();
}

void VELUserConnectionMsgHandler::modifyLoginAttributeInfo(VELItemEventImplMsg* msg) {
  const XnlKey* key = msg->getLynxKey();
  if (key == nullptr || !(key->flags & LYNX_KEY_HAS_OPAQUE)) return;
  const XnlMsg* wire = msg->getEncodedMsg()->getLynxMsg();
  const uint32_t singleOpen = _pRequestAttribInfo ? _pRequestAttribInfo->_singleOpen : 1;
  const uint32_t allowSuspect = _pRequestAttribInfo ? _pRequestAttribInfo->_allowSuspectData : 1;
  std::vector<char> rewritten;
  if (!rewriteLoginAttributes(key->opaque, wire->msgBase.xnlMajorVer, wire->msgBase.xnlMinorVer,
                              singleOpen, allowSuspect, rewritten)) {
    // Already counted as a mismatch when the attributes were compared.
    log(2, "Login attributes from the server do not decode; passed on unchanged");
    return;
  }
  // The message takes a deep copy of itself with the new attributes.
  XnlMsg copy = *wire;
  copy.refreshMsg.refreshKey.opaque =
      XnlBuffer{static_cast<uint32_t>(rewritten.size()), rewritten.data()};
  msg->setLynxMsg(&copy, true);
}

void VELUserConnectionMsgHandler::closeAllConnections() {
  if (_connections.empty()) return;
  if (!_loginHandle.isNull()) {
    if (auto* entry = static_cast<VELWatchlistEntry*>(_loginHandle->getInternalClosure())) {
      removeWatchlistEntry(entry, false);
    }
  }
  SmartPtr<VELCloseReqMsg> close(new VELCloseReqMsg);
  close->setHandleIntPtr(_loginHandle);
  SmartPtr<Message> m(close.get());
  destroyConnections(m);
  notifyLogout();
  cleanup();
  _aggregateClosed = true;
}

void VELUserConnectionMsgHandler::atexitCleanup() {
  while (!_connections.empty()) {
    Connection* c = _connections.front();
    if (std::count(_connections.begin(), _connections.end(), c) == 1) {
      removeConnectionFromLoginState(c);
    }
    _connections.erase(_connections.begin());
  }
}

}  // namespace sessionLayer
}  // namespace qmx
