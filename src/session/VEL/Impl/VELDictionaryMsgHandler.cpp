/*
 * Each dictionary stream is a watchlist entry whose _state drives everything: 1 is parked without
 * a usable connection, 2 is sent and waiting for its refresh, 3 is refreshed. Requests, closed
 * streams, lost connections and logins all move entries between these states, and sendOn is the
 * one step that puts a request on a connection. _triedConnections grows with each attempt and is
 * never reset, so an entry does not return to a connection it has used. Once refreshed, a stream
 * that ends is reported and removed rather than moved elsewhere.
 */
#include "session/VEL/Impl/VELDictionaryMsgHandler.h"

#include <algorithm>
#include <string>

#include "connections/Connection.h"
#include "connections/VEL/VELTypes.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"
#include "session/VEL/VELRequestMsgs.h"

namespace qmx {
namespace sessionLayer {

using support::SmartPtr;

DictionaryWatchlistEntry::~DictionaryWatchlistEntry() = default;

VELDictionaryMsgHandler::VELDictionaryMsgHandler(
    VELLoginStatusProvider& loginStatusProvider,
    VELConnectionStatusProvider& connectionStatusProvider)
    : _loginStatusProvider(loginStatusProvider),
      _connectionStatusProvider(connectionStatusProvider),
      _package(SessionLayerPackageClass::initialize()) {
  // Both providers hold this raw pointer from here on; the destructor removes it from both before
  // the watchlist is emptied.
  _loginStatusProvider.addLoginStatusClient(this);
  _connectionStatusProvider.addConnectionStatusClient(this);
}

VELDictionaryMsgHandler::~VELDictionaryMsgHandler() {
  _connectionStatusProvider.removeConnectionStatusClient(this);
  _loginStatusProvider.removeLoginStatusClient(this);
  if (_package != nullptr) _package->uninitialize();
  removeAllWatchEntries();
}

VELWatchlistEntry* VELDictionaryMsgHandler::createWatchlistEntry(VELReqMsg* req) {
  auto* entry = new DictionaryWatchlistEntry(req);
  if (!req->getHandleIntPtr().isNull()) {
    // The closure is how later closes and responses find their entry. The cast requires the
    // request's handle to be a HandleSetInt; a request without a handle is still listed, but
    // cannot be reached that way.
    static_cast<common::HandleSetInt*>(req->getHandleIntPtr().get())->setInternalClosure(entry);
  }
  _watchlist.push_back(entry);
  return entry;
}

bool VELDictionaryMsgHandler::allTried(const DictionaryWatchlistEntry* entry) const {
  // Compares counts, not identities: one tried out of two gives false, two out of two gives true.
  // With no connections at all, 0 >= 0 makes even a new entry count as tried.
  return entry->_triedConnections.size() >= _connectionStatusProvider.getConnections().size();
}

// Picks the first connection, in the provider's order, that is logged in and not yet tried by this
// entry. After allTried returned false, null normally means the untried ones are not logged in, so
// waiting for a login makes sense.
Connection* VELDictionaryMsgHandler::getNextConnectionToAttempt(
    const DictionaryWatchlistEntry* entry) const {
  for (Connection* c : _connectionStatusProvider.getConnections()) {
    if (!_connectionStatusProvider.isLoggedIn(c)) continue;
    if (std::find(entry->_triedConnections.begin(), entry->_triedConnections.end(), c) !=
        entry->_triedConnections.end())
      continue;
    return c;
  }
  return nullptr;
}

void VELDictionaryMsgHandler::sendOn(DictionaryWatchlistEntry* entry, Connection* connection) {
  // State, connection and the tried mark are written before the put, so the entry already
  // describes this attempt when the message leaves.
  entry->_state = 2;
  entry->_connection = connection;
  entry->_triedConnections.push_back(connection);
  // A clone is sent so that the entry keeps its own request for further attempts and for the
  // status events built from it.
  SmartPtr<VELReqMsg> copy = entry->_reqMsg->clone();
  SmartPtr<common::Message> m(copy.get());
  connection->put(m);
}

// Gives the event the service the client asked with before delivery. A request with serviceId 7
// makes an event key read 7 with the id flag set; a request with id 0 leaves the key alone. A name
// is copied likewise if the request had one and the event has an encoded message.
void VELDictionaryMsgHandler::deliverWithService(VELWatchlistEntry* entry,
                                                 VELItemEventImplMsg* event) {
  const XnlKey* reqKey = entry->_reqMsg->getLynxKey();
  XnlKey* eventKey = event->getLynxKey();
  if (reqKey != nullptr && reqKey->serviceId != 0 && eventKey != nullptr) {
    eventKey->flags |= LYNX_KEY_HAS_SERVICE_ID;
    eventKey->serviceId = reqKey->serviceId;
  }
  const message::LynxEncodedMsg* reqEnc = entry->_reqMsg->getEncodedMsg();
  if (reqEnc != nullptr && !reqEnc->serviceName().empty() && event->getEncodedMsg() != nullptr) {
    event->getEncodedMsg()->serviceName() = reqEnc->serviceName();
  }
  deliver(event);
}

void VELDictionaryMsgHandler::processRequestMsg(SmartPtr<common::Message>& msg) {
  switch (msg->getMsgType()) {
    case VELReqMsgEnum: {
      auto* req = static_cast<VELReqMsg*>(msg.get());
      auto* entry = static_cast<DictionaryWatchlistEntry*>(createWatchlistEntry(req));
      entry->_msgHandler = this;
      if (!allTried(entry)) {
        if (Connection* c = getNextConnectionToAttempt(entry)) sendOn(entry, c);
      }
      // Still parked means nothing was sent. The client is told the stream is open but suspect,
      // and the entry stays listed until processLoginSuccess can send it.
      if (entry->_state == 1) {
        sendStatusEventNullTerminated(req, LYNX_STREAM_OPEN, LYNX_DATA_SUSPECT,
                                      CONNECTION_UNAVAILABLE_MSG, LYNX_SC_NOT_FOUND);
      }
      return;
    }
    case VELCloseReqMsgEnum: {
      auto* close = static_cast<VELCloseReqMsg*>(msg.get());
      const SmartPtr<common::HandleInt>& handle = close->getHandleIntPtr();
      auto* entry = handle.isNull()
                        ? nullptr
                        : static_cast<DictionaryWatchlistEntry*>(handle->getInternalClosure());
      if (entry == nullptr) return;
      // An entry that was never sent has no connection, so its close ends here with the removal.
      if (entry->_connection != nullptr) {
        close->_serviceId = 0;
        SmartPtr<common::Message> m(close);
        entry->_connection->put(m);
      }
      // Comes after the put, which still needs the entry's connection.
      removeWatchlistEntry(entry, true);
      return;
    }
    case VELCloseAllReqMsgEnum:
      removeAllWatchEntries();
      return;
    default:
      return;
  }
}

void VELDictionaryMsgHandler::processResponseMsg(SmartPtr<common::Message>& msg) {
  if (msg->getMsgType() != VELItemEventImplMsgEnum) return;
  auto* event = static_cast<VELItemEventImplMsg*>(msg.get());
  const SmartPtr<common::HandleInt>& handle = event->getHandleIntPtr();
  auto* entry = handle.isNull()
                    ? nullptr
                    : static_cast<DictionaryWatchlistEntry*>(handle->getInternalClosure());
  if (entry == nullptr) return;
  const XnlMsg* wire =
      event->getEncodedMsg() != nullptr ? event->getEncodedMsg()->getLynxMsg() : nullptr;
  // Only the first refresh enters here. From state 3 on, a closing stream is final instead of
  // being retried.
  if (wire != nullptr && wire->msgBase.mClass == LYNX_MC_REFRESH && entry->_state != 3) {
    const XnlBuffer* group = event->getGroupId();
    // A missing or zero-length group gives an empty range, which clears _groupId.
    entry->_groupId.assign(
        group != nullptr && group->length != 0 ? group->data : nullptr,
        group != nullptr && group->length != 0 ? group->data + group->length : nullptr);
    entry->_state = 3;
    entry->_openMarks[0] = entry->_openMarks[1] = 0;
  }
  if (!event->isLastEventFromEventStream()) {
    deliverWithService(entry, event);
    return;
  }
  XnlState* state = event->getState();
  if (entry->_state == 3) {
    // The state is changed inside the event, so the client sees Closed rather than ClosedRecover
    // for a stream that already had its refresh. Delivery has to precede the removal, because
    // deliverWithService reads the entry's request.
    if (state != nullptr && state->streamState == LYNX_STREAM_CLOSED_RECOVER) {
      state->streamState = LYNX_STREAM_CLOSED;
    }
    deliverWithService(entry, event);
    removeWatchlistEntry(entry, false);
    return;
  }
  // The state text comes with a length, so it is copied into a string to get the terminator that
  // the status call needs.
  std::string text = state != nullptr && state->text.length != 0
                         ? std::string(state->text.data, state->text.length)
                         : std::string("Stream closed");
  handleClosedResponse(entry, event, text.c_str());
}

// Ends or continues a stream that failed before its refresh. With A and B both logged in, a close
// on A leaves one of two tried, so the request goes to B and the client sees open and suspect; a
// close on B then makes two of two, and the entry is removed. Had B been logged out, the entry
// would have been parked. The entry may be gone on return.
void VELDictionaryMsgHandler::handleClosedResponse(DictionaryWatchlistEntry* entry,
                                                   VELItemEventImplMsg* response,
                                                   const char* text) {
  if (allTried(entry)) {
    if (response != nullptr) {
      // A real response is passed on as the final event; after a lost connection or failed login
      // there is none, so a ClosedRecover status is made up in its place.
      deliverWithService(entry, response);
    } else {
      sendStatusEventNullTerminated(entry->_reqMsg.get(), LYNX_STREAM_CLOSED_RECOVER,
                                    LYNX_DATA_SUSPECT, text, LYNX_SC_NOT_FOUND);
    }
    removeWatchlistEntry(entry, false);
    return;
  }
  if (Connection* next = getNextConnectionToAttempt(entry)) {
    sendOn(entry, next);
    sendStatusEventNullTerminated(entry->_reqMsg.get(), LYNX_STREAM_OPEN, LYNX_DATA_SUSPECT, text,
                                  LYNX_SC_NOT_FOUND);
  } else {
    entry->_state = 1;
    sendStatusEventNullTerminated(entry->_reqMsg.get(), LYNX_STREAM_OPEN, LYNX_DATA_SUSPECT,
                                  CONNECTION_UNAVAILABLE_MSG, LYNX_SC_NOT_FOUND);
  }
}

void VELDictionaryMsgHandler::processConnectionDownOrLoginFailure(const Connection* connection,
                                                                  const char* text) {
  std::vector<VELWatchlistEntry*> removal;
  // Works on a copy because handleClosedResponse can take entries out of _watchlist during the
  // walk.
  std::vector<VELWatchlistEntry*> walk = _watchlist;
  for (VELWatchlistEntry* e : walk) {
    // Handling an entry may delete it: skip those no longer listed.
    if (std::find(_watchlist.begin(), _watchlist.end(), e) == _watchlist.end()) continue;
    auto* entry = static_cast<DictionaryWatchlistEntry*>(e);
    if (entry->_connection != connection) continue;
    if (entry->_state == 3) {
      sendStatusEventNullTerminated(entry->_reqMsg.get(), LYNX_STREAM_CLOSED_RECOVER,
                                    LYNX_DATA_SUSPECT, text, LYNX_SC_NOT_FOUND);
      // Refreshed streams are told at once but removed after the walk; those without a refresh may
      // move on to another connection.
      removal.push_back(entry);
    } else {
      handleClosedResponse(entry, nullptr, text);
    }
  }
  for (auto it = removal.rbegin(); it != removal.rend(); ++it) removeWatchlistEntry(*it, false);
}

void VELDictionaryMsgHandler::processConnectionDown(const Connection* connection,
                                                    const ConnectionInfo& info) {
  processConnectionDownOrLoginFailure(connection,
                                      info.getConnectionStatus().getStatusText().c_str());
}

void VELDictionaryMsgHandler::processLoginFailure(const Connection* connection,
                                                  const XnlBuffer& text) {
  std::string full = "Login failure: ";
  // The text is appended by length, so it needs no terminator: "denied" becomes "Login failure:
  // denied", and an empty text leaves just the prefix.
  if (text.length != 0) full.append(text.data, text.length);
  processConnectionDownOrLoginFailure(connection, full.c_str());
}

void VELDictionaryMsgHandler::processLoginSuccess(const Connection* connection, const XnlBuffer&,
                                                  bool, bool) {
  // A login after a logout: follow connection status again.
  if (!_connectionStatusProvider.hasConnectionStatusClient(this)) {
    _connectionStatusProvider.addConnectionStatusClient(this);
  }
  Connection* c = const_cast<Connection*>(connection);
  std::vector<VELWatchlistEntry*> walk = _watchlist;
  for (VELWatchlistEntry* e : walk) {
    auto* entry = static_cast<DictionaryWatchlistEntry*>(e);
    // Only parked entries are sent. One that already tried this connection stays parked, waiting
    // for a different connection to log in.
    if (entry->_state != 1) continue;
    if (std::find(entry->_triedConnections.begin(), entry->_triedConnections.end(), c) !=
        entry->_triedConnections.end())
      continue;
    sendOn(entry, c);
  }
}

void VELDictionaryMsgHandler::processLogout() {
  removeAllWatchEntries();
  // Login status is still followed after this, which lets the next processLoginSuccess subscribe
  // to connection status again.
  _connectionStatusProvider.removeConnectionStatusClient(this);
}

}  // namespace sessionLayer
}  // namespace qmx
