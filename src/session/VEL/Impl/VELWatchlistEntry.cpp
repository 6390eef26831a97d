/*
 * Keeps the entries of open client streams and builds the status events those clients receive. An
 * entry lives from its creation until its removal, which unlinks it from the list and the handle
 * before deleting it. Status events start as a wire message on the stack, get wrapped together
 * with the client's handle, and leave through one delivery routine that picks a queue or a direct
 * call. Close requests go the other way, to a connection. The list has no lock, so the code relies
 * on running in one thread.
 */
#include "session/VEL/Impl/VELWatchlistEntry.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "connections/Connection.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/ReqMsg.h"
#include "events/Event/EventQueue.h"
#include "session/VEL/VELRequestMsgs.h"

namespace qmx {
namespace sessionLayer {

using support::SmartPtr;

const char* const VELWatchlistEntryHandler::FORCE_LOGOUT_MSG = "Forced to Logout!";
const char* const VELWatchlistEntryHandler::DENIED_LOGIN_MSG = "Denied Login!";
const char* const VELWatchlistEntryHandler::MISMATCH_REFRESH_ATTRIBUTE_MSG =
    "Attribute information differs from 1st connection!";
const char* const VELWatchlistEntryHandler::INVALID_FILTER_REQUEST_MSG =
    "Source cannot provide the requested blocks";
const char* const VELWatchlistEntryHandler::INVALID_SRC_REQUEST_MSG =
    "Requested source Id is not valid";
const char* const VELWatchlistEntryHandler::INVALID_QOS_REQUEST_MSG =
    "Source cannot provide the requested Qos";
const char* const VELWatchlistEntryHandler::SOURCE_UNAVAILABLE_MSG = "Source unavailable";
const char* const VELWatchlistEntryHandler::SOURCE_UNAVAILABLE_WITH_RECOV_MSG =
    "Source unavailable... will recover when source is up";
const char* const VELWatchlistEntryHandler::CONNECTION_UNAVAILABLE_MSG =
    "Connection unavailable... will recover when connection is up";

// Both references start on the same request. The casts drop const because the members hold
// non-const pointers.
VELWatchlistEntry::VELWatchlistEntry(const VELReqMsg* req)
    : _reqMsg(const_cast<VELReqMsg*>(req)), _firstReqMsg(const_cast<VELReqMsg*>(req)) {}

VELWatchlistEntry::~VELWatchlistEntry() = default;

// Each removal erases the front entry, which is what ends the loop. A derived class whose own
// removal override must run has to empty the list in its own destructor, before this one starts.
VELWatchlistEntryHandler::~VELWatchlistEntryHandler() {
  // Derived parts are gone: only this class's own removal runs.
  while (!_watchlist.empty())
    VELWatchlistEntryHandler::removeWatchlistEntry(_watchlist.front(), true);
}

// The list owns the returned entry, and removeWatchlistEntry deletes it. A request without a
// handle is still listed, but no closure leads to its entry.
VELWatchlistEntry* VELWatchlistEntryHandler::createWatchlistEntry(VELReqMsg* req) {
  auto* entry = new VELWatchlistEntry(req);
  if (!req->getHandleIntPtr().isNull()) {
    static_cast<common::HandleSetInt*>(req->getHandleIntPtr().get())->setInternalClosure(entry);
  }
  _watchlist.push_back(entry);
  return entry;
}

// `entry` must not be null and must not be used after the call. It is deleted even when it is not
// in the list, so passing the same entry twice would free it twice.
void VELWatchlistEntryHandler::removeWatchlistEntry(VELWatchlistEntry* entry,
                                                    bool deactivateHandle) {
  auto it = std::find(_watchlist.begin(), _watchlist.end(), entry);
  if (it != _watchlist.end()) _watchlist.erase(it);
  // This copy keeps the handle alive until the end of the function, even if the entry's request
  // held the last reference to it.
  SmartPtr<common::HandleInt> handle =
      entry->_reqMsg.isNull() ? SmartPtr<common::HandleInt>() : entry->_reqMsg->getHandleIntPtr();
  if (!handle.isNull()) {
    if (deactivateHandle) handle->deactivate();
    // The closure is cleared only while it still points at this entry. If a second entry was
    // created on the same handle, the closure belongs to that one and must survive the removal of
    // the first.
    if (handle->getInternalClosure() == entry) {
      static_cast<common::HandleSetInt*>(handle.get())->setInternalClosure(nullptr);
    }
  }
  delete entry;
}

// The call is virtual here, so a derived override runs for each entry. An override must still
// unlist the entry, or this loop would not end.
void VELWatchlistEntryHandler::removeAllWatchEntries() {
  while (!_watchlist.empty()) removeWatchlistEntry(_watchlist.front(), true);
}

namespace {

// With a null handle the event gets none, and deliver then drops it.
SmartPtr<VELItemEventImplMsg> wrap(const XnlMsg& status,
                                   const SmartPtr<common::HandleInt>& handle) {
  SmartPtr<VELItemEventImplMsg> event(VELItemEventImplMsg::create());
  SmartPtr<common::HandleInt> h = handle;
  if (!h.isNull()) event->setHandleInt(h);
  event->setLynxMsg(&status, true);
  return event;
}

}  // namespace

// Copies type, version and stream id from the request's wire message, so the status matches the
// client's stream. Without a wire message those fields stay zero and only the state is filled in.
SmartPtr<VELItemEventImplMsg> VELWatchlistEntryHandler::createStatusEvent(
    const VELReqMsg* req, uint8_t streamState, uint8_t dataState, const char* text, int textLength,
    uint8_t code) {
  XnlMsg status{};
  status.statusMsg.state.dataState = LYNX_DATA_SUSPECT;
  status.msgBase.mClass = LYNX_MC_STATUS;
  const XnlMsg* request =
      req->getEncodedMsg() != nullptr ? req->getEncodedMsg()->getLynxMsg() : nullptr;
  if (request != nullptr) {
    status.msgBase.mType = request->msgBase.mType;
    status.msgBase.xnlMajorVer = request->msgBase.xnlMajorVer;
    status.msgBase.xnlMinorVer = request->msgBase.xnlMinorVer;
    status.msgBase.streamId = request->msgBase.streamId;
    // The key is read only from a message of the request class, since another class has no request
    // part to take it from.
    if (request->msgBase.mClass == LYNX_MC_REQUEST) {
      status.statusMsg.statusKey = request->requestMsg.requestKey;
      status.statusMsg.statusFlags = LYNX_STATUS_HAS_KEY;
    }
  }
  status.msgBase.dataFormat = 0;
  // Added with |= because the key flag may already be set; a plain assignment would lose it.
  status.statusMsg.statusFlags |= LYNX_STATUS_HAS_STATE;
  if (request != nullptr && request->msgBase.mClass == LYNX_MC_REQUEST &&
      (request->requestMsg.requestFlags & message::kRequestPrivateStreamFlag)) {
    status.statusMsg.statusFlags |= 0x80;
  }
  status.statusMsg.state.streamState = streamState;
  status.statusMsg.state.dataState = dataState;
  status.statusMsg.state.code = code;
  // Null text forces the length to 0, whatever `textLength` says.
  status.statusMsg.state.text =
      XnlBuffer{text != nullptr ? static_cast<uint32_t>(textLength) : 0u, const_cast<char*>(text)};
  SmartPtr<VELItemEventImplMsg> event = wrap(status, req->getHandleIntPtr());
  // Both closed states end the event stream for this handle, so the event is marked as its last.
  if (streamState == LYNX_STREAM_CLOSED_RECOVER || streamState == LYNX_STREAM_CLOSED) {
    event->setLastEventFromEventStream(true);
  }
  return event;
}

// Builds the text from the user name in the response's key, or leaves the name out if the key has
// none. With the name "ann" and the text ": Up" the result is "User: ann: Up", 13 characters, sent
// with length 14.
SmartPtr<VELItemEventImplMsg> VELWatchlistEntryHandler::createLoginStatusEvent(
    const VELItemEventImplMsg* response, uint8_t streamState, uint8_t dataState,
    const common::QMX_String& text) {
  std::string full = "User: ";
  const XnlKey* key = response->getLynxKey();
  // The name is appended by its length, so it need not end in a zero byte.
  if (key != nullptr && (key->flags & LYNX_KEY_HAS_NAME) && key->name.length != 0) {
    full.append(key->name.data, key->name.length);
  }
  full += text.c_str();
  const XnlMsg* wire =
      response->getEncodedMsg() != nullptr ? response->getEncodedMsg()->getLynxMsg() : nullptr;
  XnlMsg status{};
  status.msgBase.mClass = LYNX_MC_STATUS;
  if (wire != nullptr) {
    status.msgBase.mType = wire->msgBase.mType;
    status.msgBase.xnlMajorVer = wire->msgBase.xnlMajorVer;
    status.msgBase.xnlMinorVer = wire->msgBase.xnlMinorVer;
  }
  status.statusMsg.statusFlags = LYNX_STATUS_HAS_STATE;
  status.statusMsg.state.streamState = streamState;
  status.statusMsg.state.dataState = dataState;
  const XnlState* state = response->getState();
  status.statusMsg.state.code = state != nullptr ? state->code : 0;
  // The terminating zero byte is part of the text.
  status.statusMsg.state.text =
      XnlBuffer{static_cast<uint32_t>(full.size() + 1), const_cast<char*>(full.c_str())};
  // `full` must still exist here, because the status text points into its storage.
  SmartPtr<VELItemEventImplMsg> event = wrap(status, response->getHandleIntPtr());
  // Unlike createStatusEvent, only the plain closed state marks the last event; closed-recover
  // does not.
  if (streamState == LYNX_STREAM_CLOSED) event->setLastEventFromEventStream(true);
  return event;
}

void VELWatchlistEntryHandler::deliver(common::EventMsg* event, SmartPtr<common::Message>* held) {
  const SmartPtr<common::HandleInt>& handle = event->getHandleIntPtr();
  if (handle.isNull()) return;
  if (common::EventQueueInt* queue = handle->getEventQueueInt()) {
    // The reference is handed over only if `held` refers to this very event; otherwise the queue
    // takes its own and `held` is untouched.
    if (held != nullptr && held->get() == event) {
      // The caller's reference goes to the queue: the event's count is not
      // changed, where a put and the caller's release would change it twice.
      held->detach();
      queue->putAdopting(event);
    } else {
      queue->put(event);
    }
  } else if (handle->isActive()) {
    // The client's code runs inside this call, before deliver returns, so it may call back into
    // the consumer meanwhile.
    handle->getClient().processEvent(*event->getAsEvent());
  }
}

void VELWatchlistEntryHandler::sendStatusEventNullTerminated(const VELReqMsg* req,
                                                             uint8_t streamState, uint8_t dataState,
                                                             const char* text, uint8_t code) {
  // Counts the characters without the ending zero byte, so "Denied Login!" gives 13. Null text
  // gives 0.
  int length = text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
  SmartPtr<VELItemEventImplMsg> event =
      createStatusEvent(req, streamState, dataState, text, length, code);
  const XnlKey* reqKey = req->getLynxKey();
  XnlKey* eventKey = event->getLynxKey();
  // A service id of 0 counts as absent, so the event's key is then left as it was built.
  if (reqKey != nullptr && reqKey->serviceId != 0 && eventKey != nullptr) {
    eventKey->flags |= LYNX_KEY_HAS_SERVICE_ID;
    eventKey->serviceId = reqKey->serviceId;
  }
  if (req->getEncodedMsg() != nullptr && !req->getEncodedMsg()->serviceName().empty() &&
      event->getEncodedMsg() != nullptr) {
    event->getEncodedMsg()->serviceName() = req->getEncodedMsg()->serviceName();
  }
  deliver(event.get());
}

void VELWatchlistEntryHandler::sendCloseReq(uint16_t serviceId,
                                            const SmartPtr<common::HandleInt>& handle,
                                            Connection* conn, bool closeFlag) {
  SmartPtr<VELCloseReqMsg> close(new VELCloseReqMsg);
  close->setHandleIntPtr(handle);
  close->_serviceId = serviceId;
  close->_closeFlag = closeFlag;
  // The count is kept in the message itself, so this second pointer shares ownership with `close`.
  // All fields are set before the put, because the message is only read once it is queued.
  SmartPtr<common::Message> m(close.get());
  conn->put(m);
}

}  // namespace sessionLayer
}  // namespace qmx
