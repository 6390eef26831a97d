/*
 * Keeps an internal directory request running on the logged-in connections and serves the
 * application's directory watchers from the table it fills. A login success sends the request;
 * what comes back passes processResponseMsg, is cached in _srcTable, and is then turned into a
 * refresh or an update for each watcher, followed by notices to the status clients. A watcher's
 * _state decides which of the two it gets, and a loss, a logout or a new login moves that state
 * back. The table's change marks are read by the notices and must be reset only after them.
 * Generic messages take the opposite way, from the application to the connections, on the internal
 * handle.
 */
#include "session/VEL/Impl/VELSrcDirectoryMsgHandler.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "config/ConfigNode.h"
#include "connections/Connection.h"
#include "connections/VEL/Cmds/VELCmd.h"
#include "connections/VEL/Connections/VEL_Cons_Connection.h"
#include "connections/VEL/EventsAndMessages/VELCmdErrorEvent.h"
#include "data/message/LynxEncodedMsg.h"
#include "session/Session/Impl/SessionInt.h"
#include "session/VEL/Impl/VELConsumerImpl.h"
#include "session/VEL/VELRequestMsgs.h"

namespace qmx {
namespace sessionLayer {

using support::SmartPtr;

const char* const VELSrcDirectoryMsgHandler::CONSUMER_STATUS_NAME = "ConsumerStatus";

namespace {

// Yields null for an event without an encoded message, so callers test the result before reading
// the message class.
const XnlMsg* wireOf(const VELItemEventImplMsg& m) {
  return m.getEncodedMsg() != nullptr ? m.getEncodedMsg()->getLynxMsg() : nullptr;
}

// The key carries a filter and no service id or name, so the request is not narrowed to one
// service. 0x3F sets the six lowest filter bits, 0x01 to 0x20.
XnlMsg directoryRequest(uint8_t major, uint8_t minor) {
  XnlMsg wire{};
  wire.msgBase.mClass = LYNX_MC_REQUEST;
  wire.msgBase.mType = XNL_MT_SOURCE;
  wire.msgBase.xnlMajorVer = major;
  wire.msgBase.xnlMinorVer = minor;
  wire.msgBase.dataFormat = LYNX_DF_FMT_NO_DATA;
  wire.requestMsg.requestFlags = LYNX_REQUEST_STREAMING;
  wire.requestMsg.requestKey.flags = LYNX_KEY_HAS_FILTER;
  wire.requestMsg.requestKey.filter = 0x3F;
  return wire;
}

// A new generic message like `m` carrying `wire` (or m's own) on `handle`.
SmartPtr<VELGenericMsg> cloneGeneric(const VELGenericMsg& m, const XnlMsg* wire,
                                     const SmartPtr<common::HandleInt>& handle) {
  SmartPtr<VELGenericMsg> c(new VELGenericMsg);
  c->_pEventSourceHandler = m._pEventSourceHandler;
  // The command is cloned, not shared, so each copy sent to a connection owns its own. Command id
  // and closure are carried over unchanged.
  if (m._pCmd) c->_pCmd.reset(m._pCmd->clone());
  c->setLynxMsg(wire != nullptr ? wire : m.getLynxMsg());
  c->setHandleIntPtr(handle);
  c->_cmdId = m._cmdId;
  c->_closure = m._closure;
  return c;
}

// The raw pointer gets a SmartPtr of its own while the caller's is still alive, so the reference
// count has to live in the message itself. The const_cast is needed because the connection list
// and the table keep const pointers.
void put(const Connection* connection, common::Message* msg) {
  SmartPtr<common::Message> m(msg);
  const_cast<Connection*>(connection)->put(m);
}

}  // namespace

// Builds the internal request and its watch entry once; sendDirectoryRequest later re-encodes the
// same request for each connection. Nothing is sent from here, since sending waits for a login
// success.
VELSrcDirectoryMsgHandler::VELSrcDirectoryMsgHandler(VELConsumerImpl& consumer,
                                                     VELLoginStatusProvider& login,
                                                     VELConnectionStatusProvider& connections,
                                                     const common::QMX_String& sessionName)
    : _consumer(consumer),
      _loginStatusProvider(login),
      _connectionStatusProvider(connections),
      _srcTable(consumer.getSessionInt().getServiceGroupList(), sessionName),
      _sessionName(sessionName) {
  // Without a configuration tree the member's default, true, stays in force, the same value the
  // lookup falls back on.
  if (const config::ConfigTree* tree = consumer.getSessionConfigTree()) {
    _convertServiceDirectoryIdToName =
        tree->getChildAsBool("convertServiceDirectoryIdToName", true);
  }
  SmartPtr<common::HandleSetInt> h = consumer.getHandleTablePtr()->acquireHandle();
  h->setEventSourceHandler(&consumer);
  h->setIsInternal(true);
  h->setDomainType(XNL_MT_SOURCE);
  SmartPtr<VELReqMsg> req(new VELReqMsg);
  req->setHandleIntPtr(SmartPtr<common::HandleInt>(h.get()));
  // Encoded with the default version 14.0 for now; the version of the real connection replaces it
  // before the first send.
  XnlMsg wire = directoryRequest(_dirMajor, _dirMinor);
  req->setEncodedMsg(message::LynxEncodedMsg::create(&wire, true), false);
  _pSrcDirWatchlistEntry.reset(new VELWatchlistEntry(req.get()));
  _pSrcDirWatchlistEntry->_msgHandler = this;
  // The closure is how processResponseMsg recognises events of the internal stream: it compares
  // this pointer with its own entry.
  h->setInternalClosure(_pSrcDirWatchlistEntry.get());
  // Registration comes last because a login callback dereferences the watch entry and its request,
  // which must exist by then.
  _loginStatusProvider.addLoginStatusClient(this);
  _connectionStatusProvider.addConnectionStatusClient(this);
}

VELSrcDirectoryMsgHandler::~VELSrcDirectoryMsgHandler() {
  // Leaves both providers first, so no login or connection callback arrives while the entries are
  // being taken down.
  _loginStatusProvider.removeLoginStatusClient(this);
  _connectionStatusProvider.removeConnectionStatusClient(this);
  removeAllWatchEntries();
  if (_pSrcDirWatchlistEntry && !_pSrcDirWatchlistEntry->_reqMsg.isNull()) {
    SmartPtr<common::HandleInt> h = _pSrcDirWatchlistEntry->_reqMsg->getHandleIntPtr();
    if (!h.isNull()) {
      // The closure is cleared before the handle is deactivated: the handle can outlive this
      // object through other references, and must not keep a pointer to the entry that is about to
      // be freed.
      static_cast<common::HandleSetInt*>(h.get())->setInternalClosure(nullptr);
      h->deactivate();
    }
  }
}

// An empty result means the request names no service, which the callers take as interest in the
// whole directory.
std::string VELSrcDirectoryMsgHandler::nameOf(const VELReqMsg& req) {
  return req.getEncodedMsg() != nullptr ? req.getEncodedMsg()->serviceName().c_str() : "";
}

// Returns 0 both when the key has no service id and when the id is 0, so callers treat id 0 as no
// id given.
uint16_t VELSrcDirectoryMsgHandler::idOf(const VELReqMsg& req) {
  const XnlKey* key = req.getLynxKey();
  return key != nullptr && (key->flags & LYNX_KEY_HAS_SERVICE_ID) ? key->serviceId : 0;
}

bool VELSrcDirectoryMsgHandler::hasGroup() const {
  for (const VELSrcInfo* s : _srcTable.srcInfoList())
    if (s->_isAGroup) return true;
  return false;
}

// A table that holds groups alone counts as having no directory yet: new watchers wait, a watcher
// is not moved to state 3, and a connection loss is not reported.
bool VELSrcDirectoryMsgHandler::hasConcreteSrc() const {
  for (const VELSrcInfo* s : _srcTable.srcInfoList())
    if (!s->_isAGroup) return true;
  return false;
}

// The whole name, case aside: a request for "ABC" does not wait on a source
// named "ABCD", and the encoder matches names the same way.
bool VELSrcDirectoryMsgHandler::hasOneSrc(const std::string& name) const {
  // Groups are searched along with single sources, so a request may name either.
  for (const VELSrcInfo* s : _srcTable.srcInfoList()) {
    if (s->_mappedServiceName.size() == name.size() &&
        strcasecmp(s->_mappedServiceName.c_str(), name.c_str()) == 0)
      return true;
  }
  return false;
}

// Adopts the connection's version, with 14 standing in for a major version of 0, and keeps it in
// _dirMajor and _dirMinor. Messages built for the watchers use the same pair, so they carry the
// version of the connection asked last.
void VELSrcDirectoryMsgHandler::sendDirectoryRequest(const Connection* connection) {
  _dirMajor = connection->getMajorVersion() != 0 ? connection->getMajorVersion() : 14;
  _dirMinor = connection->getMinorVersion();
  XnlMsg wire = directoryRequest(_dirMajor, _dirMinor);
  _pSrcDirWatchlistEntry->_reqMsg->setEncodedMsg(message::LynxEncodedMsg::create(&wire, true),
                                                 false);
  // The connection gets a clone while the entry keeps the request, which is encoded anew for the
  // next connection or after the stream closes.
  SmartPtr<VELReqMsg> clone = _pSrcDirWatchlistEntry->_reqMsg->clone();
  put(connection, clone.get());
}

// Runs for every login success, also a repeated one on the same connection. The list of
// connections tells the two apart: a connection already in it gets no second request, and the
// watchers keep their states.
void VELSrcDirectoryMsgHandler::processLoginSuccess(const Connection* connection, const XnlBuffer&,
                                                    bool, bool) {
  _srcTable.initialize(_consumer.getSessionInt().getServiceGroupList(), _sessionName);
  // Logout withdrew the handler from the connection status: a new login
  // brings it back, so connection losses reach the cache again.
  if (!_connectionStatusProvider.hasConnectionStatusClient(this))
    _connectionStatusProvider.addConnectionStatusClient(this);
  if (std::find(_connectionList.begin(), _connectionList.end(), connection) !=
      _connectionList.end())
    return;
  _connectionList.push_back(connection);
  sendDirectoryRequest(connection);
  _pSrcDirWatchlistEntry->_state = 2;
  // Takes watchers out of state 3, so the next directory message reaches them as a full refresh.
  // Left in state 3 they would get an update instead.
  for (VELWatchlistEntry* w : _watchlist) w->_state = 2;
}

void VELSrcDirectoryMsgHandler::processLoginFailure(const Connection* connection,
                                                    const XnlBuffer& text) {
  // The buffer is counted and need not end in a zero byte, so the text is copied by length before
  // it is passed on as a C string. A missing text becomes an empty one.
  std::string t = text.length != 0 && text.data != nullptr ? std::string(text.data, text.length)
                                                           : std::string();
  processConnectionDownOrLoginFailure(connection, t.c_str());
}

void VELSrcDirectoryMsgHandler::processConnectionDown(const Connection* connection,
                                                      const ConnectionInfo& info) {
  processConnectionDownOrLoginFailure(connection,
                                      info.getConnectionStatus().getStatusText().c_str());
}

// Clearing the connection list matters for the next login: a connection left in it would be taken
// as already served, and no directory request would go out.
void VELSrcDirectoryMsgHandler::processLogout() {
  _connectionList.clear();
  removeAllWatchEntries();
  // The clients are told while the list still holds the sources; cleanup follows.
  notifySourcesRemoved(getSrcInfoList(), nullptr);
  _srcTable.cleanup(nullptr);
  _connectionStatusProvider.removeConnectionStatusClient(this);
}

// --- Application requests ---

void VELSrcDirectoryMsgHandler::processRequestMsg(SmartPtr<common::Message>& msg) {
  // Dispatches on the message type, and the casts rely on that type being right. A type without a
  // case is dropped without an answer.
  switch (msg->getMsgType()) {
    case VELReqMsgEnum:
      processSubscribe(static_cast<VELReqMsg*>(msg.get()));
      break;
    case VELGenericMsgEnum:
      processGenericRequest(static_cast<VELGenericMsg*>(msg.get()));
      break;
    case VELCloseReqMsgEnum:
      processUnsubscribe(static_cast<VELCloseReqMsg*>(msg.get()));
      break;
    case VELCloseAllReqMsgEnum:
      // Removes the application's watchers only. The internal entry is held apart from _watchlist,
      // so the directory stream stays open and the cache keeps following it.
      removeAllWatchEntries();
      break;
    default:
      break;
  }
}

// The closure pointer is only compared until it has been found in _watchlist, so a closure that
// belongs elsewhere is not dereferenced. The internal entry is refused as well: the application
// can't close the handler's own stream. Closing a request twice ends in one of these early
// returns.
void VELSrcDirectoryMsgHandler::processUnsubscribe(VELCloseReqMsg* close) {
  const SmartPtr<common::HandleInt>& h = close->getHandleIntPtr();
  if (h.isNull()) return;
  auto* entry = static_cast<VELWatchlistEntry*>(h->getInternalClosure());
  if (entry == nullptr || entry == _pSrcDirWatchlistEntry.get()) return;
  if (std::find(_watchlist.begin(), _watchlist.end(), entry) == _watchlist.end()) return;
  removeWatchlistEntry(entry, true);
}

// Answers at once if the table knows a concrete source; otherwise the watcher stays in state 2
// until a directory message arrives. Example: with only "XYZ" in the table, a request for "ABC"
// gets an empty refresh and goes to state 3. When "ABC" appears later, it is sent as an update.
void VELSrcDirectoryMsgHandler::processSubscribe(VELReqMsg* req) {
  const std::string name = nameOf(*req);
  if (!name.empty()) {
    if (XnlKey* key = req->getLynxKey()) {
      const VELSrcInfo* src = _srcTable.getSrcInfoByServiceAliasName(name.c_str());
      // Overwrites any id the application had put in the key, because the name decides. A name not
      // in the table gets UNKNOWN_ID, and the flag is set in both cases, so the answer built from
      // this key carries an id too.
      key->serviceId =
          src != nullptr ? static_cast<uint16_t>(src->_serviceId) : VELSrcInfo::UNKNOWN_ID;
      key->flags |= LYNX_KEY_HAS_SERVICE_ID;
    }
  }
  VELWatchlistEntry* watcher = createWatchlistEntry(req);
  watcher->_msgHandler = this;
  watcher->_state = 2;
  if (!hasConcreteSrc()) return;
  bool empty = !name.empty() && !hasOneSrc(name);
  if (forwardServiceDirectoryForWatchedEntry(watcher, true, LYNX_MC_REFRESH, empty)) {
    watcher->_state = 3;
    watcher->_openMarks[0] = watcher->_openMarks[1] = 0;
  }
}

// Builds one directory message for a watcher from the table and delivers it on the watcher's
// handle. Returns false, with nothing delivered, when the table encodes no payload; callers change
// the watcher's state only on true.
bool VELSrcDirectoryMsgHandler::forwardServiceDirectoryForWatchedEntry(VELWatchlistEntry* entry,
                                                                       bool solicited,
                                                                       unsigned char msgClass,
                                                                       bool emptyDirectory) {
  VELReqMsg* req = entry->_reqMsg.get();
  const XnlMsg* request =
      req->getEncodedMsg() != nullptr ? req->getEncodedMsg()->getLynxMsg() : nullptr;
  XnlMsg out{};
  out.msgBase.mClass = msgClass;
  out.msgBase.mType = XNL_MT_SOURCE;
  out.msgBase.dataFormat = LYNX_DF_FMT_MAP;
  out.msgBase.xnlMajorVer = _dirMajor;
  out.msgBase.xnlMinorVer = _dirMinor;
  // The answer must carry the stream id of the watcher's request, not that of the internal stream.
  if (request != nullptr) out.msgBase.streamId = request->msgBase.streamId;
  const XnlKey* reqKey = req->getLynxKey();
  XnlKey key{};
  // The answer echoes the request's key. Each member is copied only if its flag says it is
  // present.
  if (reqKey != nullptr) {
    const uint16_t f = reqKey->flags;
    if (f & LYNX_KEY_HAS_SERVICE_ID) key.serviceId = reqKey->serviceId;
    if (f & LYNX_KEY_HAS_NAME) key.name = reqKey->name;
    if (f & LYNX_KEY_HAS_NAME_TYPE) key.nameType = reqKey->nameType;
    if (f & LYNX_KEY_HAS_FILTER) key.filter = reqKey->filter;
    if (f & LYNX_KEY_HAS_IDENTIFIER) key.identifier = reqKey->identifier;
    if (f & LYNX_KEY_HAS_OPAQUE) {
      key.opaque = reqKey->opaque;
      key.opaqueDataFormat = reqKey->opaqueDataFormat;
    }
    key.flags = f;
  }
  // A refresh is always marked complete, open and OK, even with an empty directory: the stream is
  // fine, there is just no matching service. Its key is always sent, while an update carries the
  // key only if the request asked for it with LYNX_REQUEST_UPDATE_KEY.
  if (msgClass == LYNX_MC_REFRESH) {
    out.refreshMsg.refreshFlags = LYNX_REFRESH_HAS_KEY | LYNX_REFRESH_COMPLETE;
    if (solicited) out.refreshMsg.refreshFlags |= LYNX_REFRESH_SOLICITED;
    out.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
    out.refreshMsg.state.dataState = LYNX_DATA_OK;
    out.refreshMsg.refreshKey = key;
  } else if (request != nullptr && (request->requestMsg.requestFlags & LYNX_REQUEST_UPDATE_KEY)) {
    out.updateMsg.updateFlags = LYNX_UPDATE_HAS_KEY;
    out.updateMsg.updateKey = key;
  }
  XnlBuffer payload{};
  if (!_srcTable.generateAndEncodeServiceDirectory(payload, *req, msgClass, emptyDirectory))
    return false;
  out.msgBase.dataBody = payload;
  SmartPtr<VELItemEventImplMsg> event(VELItemEventImplMsg::create());
  SmartPtr<common::HandleInt> h = req->getHandleIntPtr();
  event->setHandleInt(h);
  event->setLynxMsg(&out, true);
  if (reqKey != nullptr && (reqKey->flags & LYNX_KEY_HAS_SERVICE_ID) && reqKey->serviceId != 0) {
    if (XnlKey* k = event->getLynxKey()) {
      k->flags |= LYNX_KEY_HAS_SERVICE_ID;
      k->serviceId = reqKey->serviceId;
    }
  }
  const std::string name = nameOf(*req);
  if (!name.empty()) event->getEncodedMsg()->serviceName() = common::QMX_String(name.c_str());
  deliver(event.get());
  return true;
}

// --- Responses of the internal directory stream ---

void VELSrcDirectoryMsgHandler::processResponseMsg(SmartPtr<common::Message>& msg) {
  // Lets through only events of the internal stream: the handle must be active and its closure
  // must be this handler's entry. After the destructor has cleared the closure and deactivated the
  // handle, late events stop here.
  if (msg->getMsgType() != VELItemEventImplMsgEnum) return;
  auto* event = static_cast<VELItemEventImplMsg*>(msg.get());
  const SmartPtr<common::HandleInt>& h = event->getHandleIntPtr();
  if (h.isNull() || !h->isActive()) return;
  if (h->getInternalClosure() != _pSrcDirWatchlistEntry.get()) return;
  const XnlMsg* wire = wireOf(*event);
  if (wire == nullptr) return;
  if (wire->msgBase.mClass == LYNX_MC_STATUS) {
    processStatusMsg(event);
  } else {
    processRefreshUpdateMsg(event);
  }
}

// Acts only on a status that ends the stream; other status messages change nothing. On a
// connection that is still logged in the request is sent again at once, and the sources known so
// far are treated as lost until the new refresh arrives.
void VELSrcDirectoryMsgHandler::processStatusMsg(VELItemEventImplMsg* msg) {
  if (!msg->isLastEventFromEventStream()) return;
  const Connection* connection = msg->getConnectionPtr();
  if (std::find(_connectionList.begin(), _connectionList.end(), connection) ==
      _connectionList.end()) {
    _pSrcDirWatchlistEntry->_state = 1;
    return;
  }
  sendDirectoryRequest(connection);
  _pSrcDirWatchlistEntry->_state = 2;
  if (_srcTable.srcInfoList().empty()) return;
  _srcTable.handleDirStreamClosed(connection);
  updateWatchersAfterLoss();
  notifyStatusClients(getSrcInfoList());
  // Comes after the notices, so that the next message starts with clean marks and reports only its
  // own changes.
  _srcTable.resetChangedFilters();
}

// Sends each watcher an update with the state after the loss and, if one went out, puts it in
// state 1. The next directory message then reaches it as a refresh, since
// nodifyClientServiceDirectoryMsg sends updates only to state 3.
void VELSrcDirectoryMsgHandler::updateWatchersAfterLoss() {
  for (VELWatchlistEntry* w : std::vector<VELWatchlistEntry*>(_watchlist)) {
    if (forwardServiceDirectoryForWatchedEntry(w, false, LYNX_MC_UPDATE, false)) w->_state = 1;
  }
}

void VELSrcDirectoryMsgHandler::processRefreshUpdateMsg(VELItemEventImplMsg* msg) {
  // A message the table does not take is reported to nobody.
  if (!_srcTable.cacheSrcInfo(*msg)) return;
  nodifyClientServiceDirectoryMsg(msg);
  _srcTable.resetChangedFilters();
}

void VELSrcDirectoryMsgHandler::nodifyClientServiceDirectoryMsg(VELItemEventImplMsg* msg) {
  // Runs after the table has cached the message, so the cache sees the keys as received. The
  // result can be ignored: if nothing was rewritten, the message goes on as it came.
  if (_convertServiceDirectoryIdToName) convertServiceDirectoryMapKeyFromSrcIdToServiceName(*msg);
  const bool groups = hasGroup();
  // Fetched only now, because the conversion may have given the event a new message.
  const XnlMsg* wire = wireOf(*msg);
  const bool refresh = wire != nullptr && wire->msgBase.mClass == LYNX_MC_REFRESH;
  // Holds only for a solicited refresh; when an update arrives, both flags are false and a pending
  // watcher still gets a refresh built from the table.
  const bool solicited = refresh && (wire->refreshMsg.refreshFlags & LYNX_REFRESH_SOLICITED);
  for (VELWatchlistEntry* w : std::vector<VELWatchlistEntry*>(_watchlist)) {
    const std::string name = nameOf(*w->_reqMsg);
    const uint16_t id = idOf(*w->_reqMsg);
    bool refreshed = false;
    if (w->_state == 3) {
      // A watcher with its first refresh gets updates. One that named a service missing from the
      // table gets nothing, as it already has its empty refresh.
      if (name.empty() || hasOneSrc(name))
        forwardServiceDirectoryForWatchedEntry(w, false, LYNX_MC_UPDATE, false);
      continue;
    }
    if (id == 0 && name.empty() && refresh && !groups &&
        VEL_Cons_Connection::serviceListOf(msg->getConnectionPtr()) == nullptr) {
      // Pass-through: the received refresh as it is, on the watcher's stream.
      XnlMsg copy = *wire;
      const XnlMsg* request = w->_reqMsg->getEncodedMsg() != nullptr
                                  ? w->_reqMsg->getEncodedMsg()->getLynxMsg()
                                  : nullptr;
      // The received message bears the id of the internal stream; the watcher must see the id of
      // its own request.
      if (request != nullptr) copy.msgBase.streamId = request->msgBase.streamId;
      SmartPtr<VELItemEventImplMsg> event(VELItemEventImplMsg::create());
      SmartPtr<common::HandleInt> h = w->_reqMsg->getHandleIntPtr();
      event->setHandleInt(h);
      event->setLynxMsg(&copy, true);
      deliver(event.get());
      refreshed = true;
    } else if (name.empty() || hasOneSrc(name)) {
      refreshed = forwardServiceDirectoryForWatchedEntry(w, solicited, LYNX_MC_REFRESH, false);
    } else {
      // The named service is unknown, so the watcher gets an empty directory. It is marked
      // solicited whatever the received message was, since it answers the watcher's own request.
      refreshed = forwardServiceDirectoryForWatchedEntry(w, true, LYNX_MC_REFRESH, true);
    }
    // Without a concrete source the watcher is not moved to state 3, even though something was
    // delivered. Example: a refresh without services leaves it in state 2, and the next message
    // that brings one is sent as a refresh, not as an update.
    if (refreshed && hasConcreteSrc()) {
      w->_state = 3;
      w->_openMarks[0] = w->_openMarks[1] = 0;
    }
  }
  notifyStatusClients(getSrcInfoList());
  sendGroupStatusToInternalClients(*msg);
}

bool VELSrcDirectoryMsgHandler::convertServiceDirectoryMapKeyFromSrcIdToServiceName(
    VELItemEventImplMsg& msg) {
  const XnlMsg* wire = wireOf(msg);
  if (wire == nullptr) return false;
  XnlMsg rekeyed{};
  if (!_srcTable.rekeyDirectoryByServiceName(*wire, msg.getConnectionPtr(), _scratch, rekeyed))
    return false;
  msg.setLynxMsg(&rekeyed, true);
  return true;
}

// Passes on item group records that changed, marked by 0x04. A single source reports the ids as
// received; a group reports its members' records under the mapped ids, because two members may use
// the same raw id. A changed source that is also a member is therefore reported both ways.
void VELSrcDirectoryMsgHandler::sendGroupStatusToInternalClients(const VELItemEventImplMsg& msg) {
  // Only points into the record, without copying, so the buffer is good as long as the record is.
  // XnlBuffer has no const data pointer, hence the cast.
  auto bufOf = [](const VELSrcInfo_GroupIDInfo& id) {
    return XnlBuffer{id.length, const_cast<char*>(id.data)};
  };
  for (const VELSrcInfo* src : _srcTable.srcInfoList()) {
    if (!src->_isAGroup && !(src->_changedFilters & 0x04)) continue;
    if (!src->_isAGroup) {
      for (const auto& rec : src->_itemGroupInfoList) {
        XnlBuffer g = bufOf(rec->groupId), m = bufOf(rec->mergedToGroupId);
        notifyStatusClientsOfGroupStatus(msg, g, rec->mergedToGroupId.length != 0 ? &m : nullptr,
                                         rec->hasState ? &rec->state : nullptr);
      }
      continue;
    }
    for (const VELSrcInfo* member : src->_relatedSources) {
      if (!(member->_changedFilters & 0x04)) continue;
      for (const auto& rec : member->_itemGroupInfoList) {
        XnlBuffer g = bufOf(rec->mappedGroupId), m = bufOf(rec->mappedMergedToGroupId);
        notifyStatusClientsOfGroupStatus(msg, g,
                                         rec->mappedMergedToGroupId.length != 0 ? &m : nullptr,
                                         rec->hasState ? &rec->state : nullptr);
      }
    }
  }
}

// Common path for a lost connection and a refused login. Taking out a connection that is not in
// the list does no harm, which covers a login that never succeeded.
void VELSrcDirectoryMsgHandler::processConnectionDownOrLoginFailure(const Connection* connection,
                                                                    const char* text) {
  _connectionList.erase(std::remove(_connectionList.begin(), _connectionList.end(), connection),
                        _connectionList.end());
  _pSrcDirWatchlistEntry->_state = 1;
  if (!hasConcreteSrc()) return;
  // The order counts: the table marks the loss, watchers and status clients are told from the
  // marked entries, and only then does cleanup run for this connection.
  _srcTable.handleConnectionDown(connection, text);
  updateWatchersAfterLoss();
  notifyStatusClients(getSrcInfoList());
  notifySourcesRemoved(getSrcInfoList(), connection);
  _srcTable.cleanup(connection);
}

// --- Generic messages on the directory stream ---

void VELSrcDirectoryMsgHandler::reportGenericError(VELGenericMsg* msg, const std::string& text) {
  // An error is returned only for a message that this consumer's own command sent; without a
  // command there is nobody to address it to, and the text is dropped.
  if (msg->_pEventSourceHandler != static_cast<common::EventSourceHandler*>(&_consumer)) return;
  if (!msg->_pCmd) return;
  VELErrorStatus status;
  status.setState(VELErrorStatus::StateFailed);
  status.setStatusCode(VELErrorStatus::StatusCodeRefused);
  status.setStatusText(common::QMX_String(text.c_str()));
  _consumer.sendErrorMessage(static_cast<const VELCmd&>(*msg->_pCmd), msg->_cmdId, status,
                             msg->_closure);
}

// Sends a message to every connection that is up, or, for ConsumerStatus, in parts to the
// connections of the services it names. Both ways put the copies on the internal handle, as the
// directory stream belongs to that handle and not to the application's.
void VELSrcDirectoryMsgHandler::processGenericRequest(VELGenericMsg* msg) {
  const XnlMsg* wire = msg->getLynxMsg();
  if (wire == nullptr) return;
  const SmartPtr<common::HandleInt> internal = _pSrcDirWatchlistEntry->_reqMsg->getHandleIntPtr();
  const XnlKey& key = wire->genericMsg.genericKey;
  // The name must match in length and in every byte, case included. The length is compared first,
  // so memcmp stays within both names: a name of 15 bytes fails against the 14 of "ConsumerStatus"
  // before any byte is read.
  const bool consumerStatus =
      (wire->genericMsg.genericFlags & LYNX_GENERIC_HAS_KEY) && (key.flags & LYNX_KEY_HAS_NAME) &&
      key.name.length == std::strlen(CONSUMER_STATUS_NAME) &&
      std::memcmp(key.name.data, CONSUMER_STATUS_NAME, key.name.length) == 0;
  if (!consumerStatus) {
    int sent = 0;
    for (const Connection* c : _connectionList) {
      if (!c->isConnectionUp()) {
        reportGenericError(msg, std::string("Generic Message on service directory stream not sent "
                                            "on connection <") +
                                    c->getComponentName().getName().c_str() +
                                    ">: the connection is down\n");
        continue;
      }
      put(c, cloneGeneric(*msg, nullptr, internal).get());
      ++sent;
    }
    // Covers only the case of no connection at all. If connections exist but are down, the loop
    // has already reported each of them.
    if (sent == 0 && _connectionList.empty()) {
      reportGenericError(msg,
                         "Generic Message on service directory stream not sent: no connection "
                         "is logged in\n");
    }
    return;
  }
  int value = 0;
  // The table calls the function below with a service and the part meant for it. False tells the
  // table that the part was not taken because the connection is down.
  const VELSrcTable::ConsumerStatusResult result = _srcTable.splitConsumerStatus(
      *wire, _scratch2,
      [&](const VELSrcInfo& src, const XnlMsg& part) {
        if (!src._srcConnectionPtr->isConnectionUp()) return false;
        put(src._srcConnectionPtr, cloneGeneric(*msg, &part, internal).get());
        return true;
      },
      &value);
  char text[300];
  switch (result) {
    case VELSrcTable::CS_FORWARDED:
      return;
    case VELSrcTable::CS_NOT_A_MAP:
      // For this case and the next, value holds what the table objected to: the data format here,
      // the key type there.
      std::snprintf(text, sizeof text,
                    "Received ConsumerStatus Generic Message on service directory stream in "
                    "unsupported data format: %d\n",
                    value);
      break;
    case VELSrcTable::CS_BAD_KEY_TYPE:
      std::snprintf(text, sizeof text,
                    "Received ConsumerStatus Generic Message on service directory stream with "
                    "invalid map key datatype: %d\n",
                    value);
      break;
    case VELSrcTable::CS_NONE_ACCEPTED:
      std::snprintf(text, sizeof text, "%s",
                    "Received ConsumerStatus Generic Message on service directory stream -None of "
                    "the services in the message are accepting CosumerStatus:");
      break;
  }
  reportGenericError(msg, text);
}

}  // namespace sessionLayer
}  // namespace qmx
