/*
 * Messages are routed by the watchlist entry that hangs on their handle. A request whose handle
 * leads to no handler is matched by service name or id against _handlerList instead, and a miss
 * adds a record there. Generic messages, closes and responses never create a handler. Login feeds
 * in twice: success stores two flags used as defaults for handlers made later, and logout empties
 * the list, so a pointer returned by getMsgHandler must not be kept across it.
 */
#include "session/VEL/Impl/VELDefaultMsgHandler.h"

#include <cstring>

#include "connections/VEL/Cmds/VELCmd.h"
#include "connections/VEL/EventsAndMessages/VELCmdErrorEvent.h"
#include "session/VEL/Impl/VELConsumerImpl.h"
#include "session/VEL/VELRequestMsgs.h"

namespace qmx {
namespace sessionLayer {

using support::SmartPtr;

const char* const VELDefaultMsgHandler::SERVICE_NAME_MISSING = "Service name must be provided";

VELDefaultMsgHandler::VELDefaultMsgHandler(VELConsumerImpl& consumer, VELLoginStatusProvider& login,
                                           VELSrcStatusProvider& srcStatus)
    : _srcStatusProvider(srcStatus), _loginStatusProvider(login), _consumer(consumer) {
  // The provider keeps this raw pointer, so the destructor has to take it back before the object
  // goes away.
  _loginStatusProvider.addLoginStatusClient(this);
}

VELDefaultMsgHandler::~VELDefaultMsgHandler() {
  _loginStatusProvider.removeLoginStatusClient(this);
  clearHandlers();
}

void VELDefaultMsgHandler::clearHandlers() {
  // All handlers are cleaned up while the whole list still exists; the records and the handlers
  // they own are destroyed afterwards.
  for (auto& rec : _handlerList) rec->handler->cleanup();
  _handlerList.clear();
}

void VELDefaultMsgHandler::processLoginSuccess(const Connection*, const XnlBuffer&, bool singleOpen,
                                               bool allowSuspectData) {
  // The flags are read when createMsgHandler builds a handler; nothing here passes a changed value
  // on to handlers already in the list.
  _singleOpen = singleOpen;
  _allowSuspectData = allowSuspectData;
}

void VELDefaultMsgHandler::processLogout() { clearHandlers(); }

namespace {

// Gives null both for a null handle and for a handle without a closure, so callers need one test.
// The cast relies on the closure having been set to a watchlist entry.
VELWatchlistEntry* entryOf(const SmartPtr<common::HandleInt>& h) {
  return h.isNull() ? nullptr : static_cast<VELWatchlistEntry*>(h->getInternalClosure());
}

}  // namespace

void VELDefaultMsgHandler::processRequestMsg(SmartPtr<common::Message>& msg) {
  switch (msg->getMsgType()) {
    case VELReqMsgEnum: {
      // A null handler needs no further action, because getMsgHandler has already sent the client
      // a closed status.
      if (VELRequestHandler* h = getMsgHandler(static_cast<VELReqMsg*>(msg.get())))
        h->processRequestMsg(msg);
      break;
    }
    case VELGenericMsgEnum: {
      auto* generic = static_cast<VELGenericMsg*>(msg.get());
      SmartPtr<common::HandleInt> handle = generic->getHandleIntPtr();
      VELWatchlistEntry* entry = entryOf(handle);
      if (entry == nullptr) {
        // The error goes out only when the message names this consumer as its event source and
        // carries a command to report on; otherwise the message is dropped silently.
        if (generic->_pEventSourceHandler == static_cast<common::EventSourceHandler*>(&_consumer) &&
            generic->_pCmd) {
          VELErrorStatus status;
          status.setState(VELErrorStatus::StateFailed);
          status.setStatusCode(VELErrorStatus::StatusCodeRefused);
          status.setStatusText(
              "Received Generic Message on an item stream when stream not establish, dropping the "
              "message\n");
          _consumer.sendErrorMessage(static_cast<const VELCmd&>(*generic->_pCmd), generic->_cmdId,
                                     status, generic->_closure);
        }
        break;
      }
      if (entry->_msgHandler != nullptr) entry->_msgHandler->processRequestMsg(msg);
      break;
    }
    case VELCloseReqMsgEnum: {
      // The local SmartPtr holds the handle while the close is handled, whereas processResponseMsg
      // merely borrows the event's reference.
      SmartPtr<common::HandleInt> handle =
          static_cast<VELCloseReqMsg*>(msg.get())->getHandleIntPtr();
      VELWatchlistEntry* entry = entryOf(handle);
      if (entry != nullptr && entry->_msgHandler != nullptr)
        entry->_msgHandler->processRequestMsg(msg);
      break;
    }
    case VELCloseAllReqMsgEnum:
      // This walks the live list, so handling the message must not add or remove handler records.
      for (auto& rec : _handlerList) rec->handler->processRequestMsg(msg);
      break;
    default:
      break;
  }
}

void VELDefaultMsgHandler::processResponseMsg(SmartPtr<common::Message>& msg) {
  if (msg->getMsgType() != VELItemEventImplMsgEnum) return;
  // The event holds its handle while it is handled: no count of our own.
  const SmartPtr<common::HandleInt>& handle =
      static_cast<VELItemEventImplMsg*>(msg.get())->getHandleIntPtr();
  // Events for a handle that is no longer active are dropped before its closure is read.
  if (handle.isNull() || !handle->isActive()) return;
  VELWatchlistEntry* entry = entryOf(handle);
  if (entry != nullptr && entry->_msgHandler != nullptr)
    entry->_msgHandler->processResponseMsg(msg);
}

VELRequestHandler* VELDefaultMsgHandler::getMsgHandler(VELReqMsg* req) {
  // A reissue reaches the handler that owns the entry, whatever it names.
  if (VELWatchlistEntry* entry = entryOf(req->getHandleIntPtr())) {
    // The cast requires that an entry arriving here with a handler set belongs to a
    // VELRequestHandler, not to another kind of VELMsgHandler.
    if (entry->_msgHandler != nullptr) return static_cast<VELRequestHandler*>(entry->_msgHandler);
  }
  SRC_IDENTIFIER_PAIR id;
  const std::string name =
      req->getEncodedMsg() != nullptr ? req->getEncodedMsg()->serviceName().c_str() : "";
  const XnlKey* key = req->getLynxKey();
  if (!name.empty()) {
    id.kind = 1;
    id.serviceName = name;
  } else if (key != nullptr && (key->flags & LYNX_KEY_HAS_SERVICE_ID) && key->serviceId != 0 &&
             key->serviceId != VELSrcInfo::UNKNOWN_ID) {
    // An id counts only if the key flags it and it is neither 0 nor UNKNOWN_ID. With no name, a
    // flagged id of 5 gives kind 2 and serviceId 5, while a flagged id of 0 falls through to the
    // closed status below.
    id.kind = 2;
    id.serviceId = key->serviceId;
  } else {
    SmartPtr<VELItemEventImplMsg> ev = VELWatchlistEntryHandler::createStatusEvent(
        req, LYNX_STREAM_CLOSED, LYNX_DATA_SUSPECT, SERVICE_NAME_MISSING,
        static_cast<int>(std::strlen(SERVICE_NAME_MISSING)), LYNX_SC_SOURCE_UNKNOWN);
    VELWatchlistEntryHandler::deliver(ev.get());
    return nullptr;
  }
  // Looking up before creating keeps one record per identifier; a second request for the same name
  // reuses the first one's handler.
  if (IDENTIFIER_HANDLER_STRUCT* rec = findHandler(id)) return rec->handler.get();
  return createMsgHandler(id);
}

VELDefaultMsgHandler::IDENTIFIER_HANDLER_STRUCT* VELDefaultMsgHandler::findHandler(
    const SRC_IDENTIFIER_PAIR& id) {
  for (auto& rec : _handlerList) {
    // Kinds are compared first, so a name never matches an id. If clients ask for one service by
    // name and by id, two records result.
    if (rec->identifier.kind != id.kind) continue;
    if (id.kind == 2 ? rec->identifier.serviceId == id.serviceId
                     : rec->identifier.serviceName == id.serviceName)
      return rec.get();
  }
  return nullptr;
}

VELRequestHandler* VELDefaultMsgHandler::createMsgHandler(const SRC_IDENTIFIER_PAIR& id) {
  const VELSrcInfo* src = nullptr;
  for (const VELSrcInfo* s : _srcStatusProvider.getSrcInfoList()) {
    if (id.kind == 2 ? s->_serviceId == id.serviceId : s->_mappedServiceName == id.serviceName) {
      // src stays null when no listed service matches; the handler is created all the same and
      // receives the null.
      src = s;
      break;
    }
  }
  bool singleOpen = _singleOpen, allowSuspect = _allowSuspectData;
  // Attributes of the login request, when there are any, override the flags stored by
  // processLoginSuccess.
  if (const LoginMsgAttribInfo* attrib = _loginStatusProvider.getRequestAttribInfo()) {
    singleOpen = attrib->_singleOpen != 0;
    allowSuspect = attrib->_allowSuspectData != 0;
  }
  std::unique_ptr<IDENTIFIER_HANDLER_STRUCT> rec(new IDENTIFIER_HANDLER_STRUCT);
  rec->identifier = id;
  rec->handler.reset(new VELRequestHandler(_consumer, _srcStatusProvider, _loginStatusProvider, id,
                                           src, singleOpen, allowSuspect));
  // Taken before rec is moved away. The handler lives on the heap, so the pointer survives growth
  // of the vector and ends with clearHandlers.
  VELRequestHandler* out = rec->handler.get();
  _handlerList.push_back(std::move(rec));
  return out;
}

}  // namespace sessionLayer
}  // namespace qmx
