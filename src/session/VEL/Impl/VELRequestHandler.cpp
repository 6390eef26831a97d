#include "session/VEL/Impl/VELRequestHandler.h"

#include <algorithm>
#include <cstring>

#include "config/ConfigNode.h"
#include "connections/Connection.h"
#include "connections/VEL/Cmds/VELCmd.h"
#include "connections/VEL/EventsAndMessages/VELCmdErrorEvent.h"
#include "data/message/LynxEncodedMsg.h"
#include "session/VEL/Impl/VELConsumerImpl.h"
#include "session/VEL/Impl/VELLoginStatusProvider.h"
#include "session/VEL/VELRequestMsgs.h"

namespace qmx {
namespace sessionLayer {

using support::SmartPtr;

const char* const VELRequestHandler::SOURCE_STATUSTEXT_UNAVAILABLE = "Source unavailable";
const char* const VELRequestHandler::SOURCE_STATUSTEXT_UNAVAILABLE_WITH_RECOV =
    "Source unavailable... will recover when source is up";
const char* const VELRequestHandler::SOURCE_STATUSTEXT_UNAVAILABLE_TRY_AGAIN_PRIVATE_STREAM =
    "Source unavailable. Try again when source is up.";
const char* const VELRequestHandler::SOURCE_STATUSTEXT_UNAVAILABLE_FOR_PRIVATE_STREAM =
    "Source unavailable. Private stream closed.";
const char* const VELRequestHandler::SOURCE_STATUSTEXT_IS_GROUP_FOR_PRIVATE_STREAM =
    "Service groups do not support private streams.";
const char* const VELRequestHandler::SOURCE_STATUSTEXT_DICTIONARY_CLOSED =
    "Dictionary stream closed. QMX does not automatically recover dictionaries after refresh "
    "received.";
const char* const VELRequestHandler::SOURCE_STATUSTEXT_NO_QOS =
    "Source cannot provide the requested QoS.";
const char* const VELRequestHandler::SOURCE_STATUSTEXT_NO_CAPABILITY =
    "Source cannot provide the requested capability.";
const char* const VELRequestHandler::SOURCE_STATUSTEXT_NOT_ACCEPTING_REQUESTS =
    "Source not accepting requests.";
const char* const VELRequestHandler::SOURCE_STATUSTEXT_SERVICE_STATE_DOWN =
    "Source service state down.";
const char* const VELRequestHandler::SOURCE_STATUSTEXT_DISCONNECTED = "Lost connection to source.";
const char* const VELRequestHandler::SOURCE_STATUSTEXT_INVALID =
    "Source cannot provide this QoS and capability";

namespace {

constexpr uint16_t kPrivateRequest = 0x100;
constexpr uint16_t kPrivateRefresh = 0x400;
constexpr uint16_t kPrivateStatus = 0x80;

XnlMsg* mutableWire(const VELReqMsg* req) {
  return req != nullptr && req->getEncodedMsg() != nullptr
             ? const_cast<XnlMsg*>(req->getEncodedMsg()->getLynxMsg())
             : nullptr;
}

bool connectionUp(const VELSrcInfo* src) {
  return src != nullptr && src->_srcConnectionPtr != nullptr &&
         src->_srcConnectionPtr->isConnectionUp();
}

void putOn(const Connection* connection, common::Message* msg) {
  SmartPtr<common::Message> m(msg);
  const_cast<Connection*>(connection)->put(m);
}

}  // namespace

// --- Entry ---

VELRequestEntry::VELRequestEntry(const VELReqMsg* req, VELRequestHandler* handler)
    : VELWatchlistEntry(req) {
  _msgHandler = handler;
}

VELRequestEntry::~VELRequestEntry() = default;

VELRequestHandler& VELRequestEntry::handler() const {
  return *static_cast<VELRequestHandler*>(_msgHandler);
}

const XnlMsg* VELRequestEntry::wire(const VELReqMsg* req) const { return mutableWire(req); }

void VELRequestEntry::forwardRequest(const VELReqMsg* req, const Connection* connection,
                                     uint16_t serviceId) {
  if (req == nullptr || connection == nullptr) return;
  SmartPtr<VELReqMsg> copy = req->clone();
  XnlMsg* w = mutableWire(copy.get());
  if (w != nullptr && w->msgBase.mClass == LYNX_MC_REQUEST) {
    if (serviceId != 0) {
      w->requestMsg.requestKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
      w->requestMsg.requestKey.serviceId = serviceId;
    }
    w->requestMsg.qos = _currentRoute._qos;
    w->requestMsg.requestFlags |= LYNX_REQUEST_HAS_QOS;
    w->requestMsg.requestFlags &= static_cast<uint16_t>(~LYNX_REQUEST_HAS_WORST_QOS);
  }
  putOn(connection, copy.get());
}

void VELRequestEntry::forwardOnRoute() {
  const VELSrcInfo* src = _currentRoute._pSrcInfo;
  if (src == nullptr) return;
  const auto id = static_cast<uint16_t>(src->_serviceId);
  forwardRequest(_firstReqMsg.get(), src->_srcConnectionPtr, id);
  if (_reqMsg.get() != _firstReqMsg.get())
    forwardRequest(_reqMsg.get(), src->_srcConnectionPtr, id);
}

void VELRequestEntry::closeRoute() {
  const VELSrcInfo* src = _currentRoute._pSrcInfo;
  if (src == nullptr || src->_srcConnectionPtr == nullptr) return;
  VELWatchlistEntryHandler::sendCloseReq(static_cast<uint16_t>(src->_serviceId),
                                         _reqMsg->getHandleIntPtr(),
                                         const_cast<Connection*>(src->_srcConnectionPtr), true);
}

void VELRequestEntry::status(uint8_t stream, uint8_t code, const std::string& text) {
  handler().sendStatusEventNullTerminated(_reqMsg.get(), stream, LYNX_DATA_SUSPECT, text.c_str(),
                                          code);
}

void VELRequestEntry::deliver(VELItemEventImplMsg* ev, SmartPtr<common::Message>* held) {
  const XnlKey* reqKey = _reqMsg->getLynxKey();
  if (reqKey != nullptr && (reqKey->flags & LYNX_KEY_HAS_SERVICE_ID) && reqKey->serviceId != 0) {
    if (XnlKey* k = ev->getLynxKey()) {
      k->flags |= LYNX_KEY_HAS_SERVICE_ID;
      k->serviceId = reqKey->serviceId;
    }
  }
  if (_reqMsg->getEncodedMsg() != nullptr && !_reqMsg->getEncodedMsg()->serviceName().empty() &&
      ev->getEncodedMsg() != nullptr) {
    ev->getEncodedMsg()->serviceName() = _reqMsg->getEncodedMsg()->serviceName();
  }
  VELWatchlistEntryHandler::deliver(ev, held);
}

bool VELRequestEntry::hasCapability(const VELSrcInfo* src) const {
  const unsigned domain =
      _reqMsg->getEncodedMsg() != nullptr ? _reqMsg->getEncodedMsg()->getMsgModelType() : 0u;
  return src->_srcInfoStruct.infoCapabilities.bit(domain) != 0;
}

bool VELRequestEntry::acceptable(const XnlQos& offered) const {
  const XnlMsg* w = wire(_reqMsg.get());
  XnlQos best{}, worst{};
  if (w != nullptr && w->msgBase.mClass == LYNX_MC_REQUEST) {
    if (w->requestMsg.requestFlags & LYNX_REQUEST_HAS_QOS) best = w->requestMsg.qos;
    worst =
        (w->requestMsg.requestFlags & LYNX_REQUEST_HAS_WORST_QOS) ? w->requestMsg.worstQos : best;
  }
  if (!lynxIsQosInRange(&best, &worst, &offered)) return false;
  return !_qosLocked || VELSrcInfo::sameQos(offered, _currentRoute._qos);
}

bool VELRequestEntry::checkAndCopyBestSourceQos(const VELSrcInfo* src, XnlQos* out) {
  for (const XnlQos& q : src->_srcInfoStruct.infoQosArray) {
    if (acceptable(q)) {
      if (out != nullptr) *out = q;
      return true;
    }
  }
  _pErrorSrcInfo = src;
  _serviceError = 1;
  return false;
}

bool VELRequestEntry::usable(const VELSGRoute& r) const {
  if (r._pSrcInfo == nullptr || r._pSrcInfo->_srcInfoStruct.stateAcceptingRequests == 0)
    return false;
  if (_qosLocked && !r.canProvideQos(_currentRoute._qos)) return false;
  return r._routeState >= 2;
}

void VELRequestEntry::addToRouteList(const VELSrcInfo* src, const XnlQos& qos) {
  for (VELSGRoute& r : _routeList) {
    if (r._pSrcInfo == src) {
      r._qos = qos;
      return;
    }
  }
  _routeList.emplace_back(src, &qos);
  auto it = std::find(_invalidSourceList.begin(), _invalidSourceList.end(), src);
  if (it != _invalidSourceList.end()) _invalidSourceList.erase(it);
}

void VELRequestEntry::removeSourceFromLists(const VELSrcInfo* src) {
  for (auto it = _routeList.begin(); it != _routeList.end(); ++it) {
    if (it->_pSrcInfo == src) {
      _routeList.erase(it);
      break;
    }
  }
  auto it = std::find(_invalidSourceList.begin(), _invalidSourceList.end(), src);
  if (it != _invalidSourceList.end()) _invalidSourceList.erase(it);
}

void VELRequestEntry::addToInvalidSourceList(const VELSrcInfo* src) {
  if (std::find(_invalidSourceList.begin(), _invalidSourceList.end(), src) !=
      _invalidSourceList.end())
    return;
  _invalidSourceList.push_back(src);
  for (auto it = _routeList.begin(); it != _routeList.end(); ++it) {
    if (it->_pSrcInfo == src) {
      _routeList.erase(it);
      break;
    }
  }
  if (_currentRoute._pSrcInfo == src) {
    closeRoute();
    _currentRoute._pSrcInfo = nullptr;
    _currentRoute._routeState = 4;
    _pErrorSrcInfo = src;
    _serviceError = 6;
  }
}

void VELRequestEntry::forgetSource(const VELSrcInfo* src) {
  if (_pSrcInfo == src) _pSrcInfo = nullptr;
  if (_pErrorSrcInfo == src) {
    _pErrorSrcInfo = nullptr;
    _serviceError = 0;
  }
  removeSourceFromLists(src);
  if (_currentRoute._pSrcInfo == src) {
    _currentRoute._pSrcInfo = nullptr;
    _currentRoute._routeState = 4;
  }
}

void VELRequestEntry::serviceErrorToStatusText(std::string& out) const {
  out.clear();
  if (_pErrorSrcInfo != nullptr) out += "<" + _pErrorSrcInfo->_mappedServiceName + "> ";
  switch (_serviceError) {
    case 1:
      out += VELRequestHandler::SOURCE_STATUSTEXT_NO_QOS;
      break;
    case 2:
      out += VELRequestHandler::SOURCE_STATUSTEXT_NO_CAPABILITY;
      break;
    case 3:
      out += VELRequestHandler::SOURCE_STATUSTEXT_NOT_ACCEPTING_REQUESTS;
      break;
    case 4:
      out += VELRequestHandler::SOURCE_STATUSTEXT_SERVICE_STATE_DOWN;
      break;
    case 5:
      out += VELRequestHandler::SOURCE_STATUSTEXT_DISCONNECTED;
      break;
    case 6:
      out += VELRequestHandler::SOURCE_STATUSTEXT_INVALID;
      break;
    default:
      break;
  }
}

void VELRequestEntry::refuse() {
  std::string text;
  serviceErrorToStatusText(text);
  status(LYNX_STREAM_CLOSED_RECOVER, LYNX_SC_NONE, text);
  closeRoute();
  _state = 4;
}

void VELRequestEntry::waitOrClose() { _state = handler()._singleOpen ? 1 : 4; }

void VELRequestEntry::processSourceUpdate(const VELSrcInfo* src, bool fromUpdate) {
  _pSrcInfo = src;
  if (!src->_isAGroup) {
    if (!connectionUp(src)) {
      _pSrcInfo = nullptr;
      if (_currentRoute._pSrcInfo == nullptr) {
        tryAnotherRoute(nullptr);
        return;
      }
    } else {
      if (!hasCapability(src)) {
        _pErrorSrcInfo = src;
        _serviceError = 2;
        refuse();
        return;
      }
      XnlQos chosen{};
      if (!checkAndCopyBestSourceQos(src, &chosen)) {
        refuse();
        return;
      }
      _currentRoute._qos = chosen;
      if (_currentRoute._pSrcInfo == nullptr) {
        if (src->_srcInfoStruct.stateAcceptingRequests != 0) {
          _currentRoute._pSrcInfo = src;
          _currentRoute._routeState = 4;
          forwardOnRoute();
          _state = 2;
        } else {
          tryAnotherRoute(nullptr);
        }
        return;
      }
    }
  } else {
    for (const VELSrcInfo* m : src->_relatedSources) {
      if (!connectionUp(m)) {
        removeSourceFromLists(m);
      } else if (!fromUpdate || m->_changedFilters != 0) {
        XnlQos chosen{};
        if (!hasCapability(m)) {
          _pErrorSrcInfo = m;
          _serviceError = 2;
          addToInvalidSourceList(m);
        } else if (!checkAndCopyBestSourceQos(m, &chosen)) {
          _pErrorSrcInfo = m;
          _serviceError = 1;
          addToInvalidSourceList(m);
        } else if (m != _currentRoute._pSrcInfo) {
          addToRouteList(m, chosen);
        }
      }
    }
    if (_currentRoute._pSrcInfo == nullptr) {
      tryAnotherRoute(nullptr);
      return;
    }
  }
  // The current route, its source c.
  const VELSrcInfo* c = _currentRoute._pSrcInfo;
  if (c == nullptr) {
    tryAnotherRoute(nullptr);
    return;
  }
  const VELSrcInfoStruct& cs = c->_srcInfoStruct;
  if (_state == 1 || !(c->_changedFilters & 0x02)) {
    if (cs.stateServiceState == 0) {
      tryAnotherRoute(nullptr);
      return;
    }
    _state = 2;
  } else {
    if (!connectionUp(c)) {
      _pErrorSrcInfo = c;
      _serviceError = 5;
    } else if (cs.stateAcceptingRequests == 0 && c->_prevAcceptingRequests != 0) {
      _pErrorSrcInfo = c;
      _serviceError = 3;
    } else if (cs.stateServiceState == 0 && c->_prevServiceState != 0) {
      _pErrorSrcInfo = c;
      _serviceError = 4;
      _currentRoute._routeState = 4;
    }
  }
  if (cs.stateServiceState != 0 && _currentRoute._routeState == 4) return;
  tryAnotherRoute(nullptr);
}

VELRequestEntry::RouteCompare VELRequestEntry::routeCompare(const VELSGRoute* a,
                                                            const VELSGRoute* b) const {
  if (a == nullptr) return b == nullptr ? ROUTE_EQUAL : ROUTE_SECOND_BETTER;
  if (b == nullptr) return ROUTE_FIRST_BETTER;
  const bool ua = usable(*a), ub = usable(*b);
  if (ua && !ub) return ROUTE_FIRST_BETTER;
  if (ub && !ua) return ROUTE_SECOND_BETTER;
  if (!ua && !ub) {
    if (a->_routeState == b->_routeState) return ROUTE_EQUAL;
    return a->_routeState > b->_routeState ? ROUTE_FIRST_BETTER : ROUTE_SECOND_BETTER;
  }
  const bool upA = a->_pSrcInfo->_srcInfoStruct.stateServiceState != 0;
  const bool upB = b->_pSrcInfo->_srcInfoStruct.stateServiceState != 0;
  if (!upA && !upB) return ROUTE_EQUAL;
  if (upA != upB) return upA ? ROUTE_FIRST_BETTER : ROUTE_SECOND_BETTER;
  if (a->_routeState != b->_routeState)
    return a->_routeState > b->_routeState ? ROUTE_FIRST_BETTER : ROUTE_SECOND_BETTER;
  if (_qosLocked || VELSrcInfo::sameQos(a->_qos, b->_qos)) return ROUTE_EQUAL;
  if (a->_routeState == 2) return ROUTE_EQUAL;
  return lynxIsBetterQos(&a->_qos, &b->_qos) ? ROUTE_FIRST_BETTER : ROUTE_SECOND_BETTER;
}

void VELRequestEntry::tryAnotherRoute(VELItemEventImplMsg* ev) {
  VELRequestHandler& h = handler();
  const XnlMsg* req = wire(_reqMsg.get());
  auto isFinal = [&](VELItemEventImplMsg* e) { return e->isLastEventFromEventStream(); };
  // A completed dictionary and a private stream never move.
  const unsigned domain =
      _reqMsg->getEncodedMsg() != nullptr ? _reqMsg->getEncodedMsg()->getMsgModelType() : 0u;
  const bool privateStream = req != nullptr && req->msgBase.mClass == LYNX_MC_REQUEST &&
                             (req->requestMsg.requestFlags & kPrivateRequest);
  if ((domain == XNL_MT_DICTIONARY && _isRefreshComplete) || privateStream) {
    if (ev == nullptr) {
      if (domain == XNL_MT_DICTIONARY && _isRefreshComplete) {
        status(LYNX_STREAM_CLOSED_RECOVER, LYNX_SC_NOT_FOUND,
               VELRequestHandler::SOURCE_STATUSTEXT_DICTIONARY_CLOSED);
      } else {
        status(LYNX_STREAM_CLOSED_RECOVER, LYNX_SC_NONE,
               VELRequestHandler::SOURCE_STATUSTEXT_UNAVAILABLE_FOR_PRIVATE_STREAM);
      }
      closeRoute();
      _state = 4;
    } else {
      deliver(ev);
      if (isFinal(ev)) _state = 4;
    }
    return;
  }
  std::string text;
  if (_serviceError != 0) serviceErrorToStatusText(text);
  if (_currentRoute._pSrcInfo != nullptr && !connectionUp(_currentRoute._pSrcInfo)) {
    _currentRoute._pSrcInfo = nullptr;
    _currentRoute._routeState = 4;
  }
  // The best alternative.
  VELSGRoute* best = nullptr;
  for (auto it = _routeList.begin(); it != _routeList.end();) {
    VELSGRoute& r = *it;
    ++it;
    if (_qosLocked && !r.canProvideQos(_currentRoute._qos)) {
      addToInvalidSourceList(r._pSrcInfo);  // deletes r
      continue;
    }
    if (routeCompare(&r, best) == ROUTE_FIRST_BETTER) best = &r;
  }
  enum { SWITCH, KEEP, NO_ROUTE, DEAD_ROUTE, CLOSED, AFTER } next;
  const VELSGRoute* current = _currentRoute._pSrcInfo != nullptr ? &_currentRoute : nullptr;
  auto keepOrDead = [&]() {
    if (_currentRoute._pSrcInfo == nullptr) return NO_ROUTE;
    return _currentRoute._routeState >= 2 ? KEEP : DEAD_ROUTE;
  };
  if (best != nullptr) {
    RouteCompare rc = routeCompare(best, current != nullptr ? current : nullptr);
    // A route without a source is compared as no route at all.
    if ((rc == ROUTE_FIRST_BETTER && best->_routeState >= 2) ||
        (rc == ROUTE_EQUAL && best->_routeState == 2)) {
      next = SWITCH;
    } else if (rc == ROUTE_FIRST_BETTER) {
      if (ev != nullptr) {
        if (XnlState* st = ev->getState())
          st->streamState =
              best->_routeState == 1 ? LYNX_STREAM_CLOSED_RECOVER : LYNX_STREAM_CLOSED;
      }
      _state = 4;
      next = CLOSED;
    } else {
      next = keepOrDead();
    }
  } else {
    next = keepOrDead();
  }

  if (next == SWITCH) {
    if (best->_pSrcInfo->_srcInfoStruct.stateAcceptingRequests == 0) {
      waitOrClose();
    } else {
      if (_currentRoute._pSrcInfo != nullptr) {
        closeRoute();
        _routeList.push_back(_currentRoute);
      }
      VELSGRoute chosen = *best;
      for (auto it = _routeList.begin(); it != _routeList.end(); ++it) {
        if (&*it == best) {
          _routeList.erase(it);
          break;
        }
      }
      XnlQos qos = _qosLocked ? _currentRoute._qos : chosen._qos;
      _currentRoute = VELSGRoute(chosen._pSrcInfo, &qos);
      _currentRoute._routeState = 4;
      forwardOnRoute();
      _state = 2;
      if (_isNewRequest) {
        _serviceError = 0;
        _pErrorSrcInfo = nullptr;
      }
      _isNewRequest = false;
    }
    next = AFTER;
  } else if (next == NO_ROUTE) {
    if (_pSrcInfo != nullptr &&
        static_cast<int32_t>(_invalidSourceList.size()) == _pSrcInfo->_maxRelatedSrcCount) {
      _pErrorSrcInfo = _pSrcInfo;
      _serviceError = 6;
      serviceErrorToStatusText(text);
      _state = 4;
      next = CLOSED;
    } else {
      waitOrClose();
      next = AFTER;
    }
  } else if (next == KEEP) {
    const VELSrcInfoStruct& cs = _currentRoute._pSrcInfo->_srcInfoStruct;
    if (cs.stateServiceState == 0 || cs.stateAcceptingRequests == 0) {
      waitOrClose();
    } else if (_currentRoute._routeState == 2) {
      forwardOnRoute();
      _state = 2;
    }
    next = AFTER;
  } else if (next == DEAD_ROUTE) {
    const bool group = _pSrcInfo != nullptr && _pSrcInfo->_isAGroup;
    const VELSrcInfoStruct& cs = _currentRoute._pSrcInfo->_srcInfoStruct;
    if (!group || static_cast<int32_t>(_routeList.size() + 1 + _invalidSourceList.size()) ==
                      _pSrcInfo->_maxRelatedSrcCount) {
      _state = 4;
      next = CLOSED;
    } else if (cs.stateServiceState == 0 || cs.stateAcceptingRequests == 0) {
      waitOrClose();
      next = AFTER;
    } else {
      next = AFTER;
    }
  }

  if (next == AFTER) {
    if (ev != nullptr) {
      if (_state != 4) {
        if (XnlState* st = ev->getState()) {
          st->streamState = LYNX_STREAM_OPEN;
          st->dataState = LYNX_DATA_SUSPECT;
        }
        ev->setLastEventFromEventStream(false);
      }
      deliver(ev);
      return;
    }
    if (_serviceError == 0) {
      if (_isNewRequest) {
        if (h._singleOpen) {
          status(LYNX_STREAM_OPEN, LYNX_SC_NONE,
                 VELRequestHandler::SOURCE_STATUSTEXT_UNAVAILABLE_WITH_RECOV);
        } else {
          status(LYNX_STREAM_CLOSED_RECOVER, LYNX_SC_NONE,
                 VELRequestHandler::SOURCE_STATUSTEXT_UNAVAILABLE);
        }
      }
      return;
    }
    if (_state == 4) {
      closeRoute();
      status(LYNX_STREAM_CLOSED_RECOVER, LYNX_SC_NONE, text);
    } else {
      status(LYNX_STREAM_OPEN, LYNX_SC_NONE, text);
    }
    _serviceError = 0;
    _pErrorSrcInfo = nullptr;
    return;
  }
  // CLOSED
  if (ev != nullptr) {
    deliver(ev);
    return;
  }
  if (_serviceError == 0) {
    if (_isNewRequest) {
      if (h._singleOpen) {
        status(LYNX_STREAM_OPEN, LYNX_SC_NONE,
               VELRequestHandler::SOURCE_STATUSTEXT_UNAVAILABLE_WITH_RECOV);
      } else {
        status(LYNX_STREAM_CLOSED_RECOVER, LYNX_SC_NONE,
               VELRequestHandler::SOURCE_STATUSTEXT_UNAVAILABLE);
      }
    }
    return;
  }
  closeRoute();
  status(LYNX_STREAM_CLOSED_RECOVER, LYNX_SC_NONE, text);
  _serviceError = 0;
  _pErrorSrcInfo = nullptr;
}

bool VELRequestEntry::streamKindMismatch(bool responsePrivate, bool refresh) {
  XnlMsg* first = mutableWire(_firstReqMsg.get());
  if (first == nullptr || first->msgBase.mClass != LYNX_MC_REQUEST) return false;
  const bool requestPrivate = (first->requestMsg.requestFlags & kPrivateRequest) != 0;
  if (requestPrivate == responsePrivate) return false;
  const char* text;
  if (!requestPrivate) {
    text = refresh ? "Standard Stream Request received PrivateStream Refresh"
                   : "Standard Stream Request received PrivateStream Status";
    first->requestMsg.requestFlags |= kPrivateRequest;
  } else {
    text = refresh ? "PrivateStream Request received Standard Stream Refresh"
                   : "PrivateStream Request received Standard Stream Status";
    first->requestMsg.requestFlags = 0;
  }
  status(LYNX_STREAM_CLOSED, LYNX_SC_USAGE_ERROR, text);
  closeRoute();
  _state = 4;
  return true;
}

void VELRequestEntry::processResponseMsg(VELItemEventImplMsg* ev, SmartPtr<common::Message>* held) {
  const XnlMsg* m = ev->getEncodedMsg() != nullptr ? ev->getEncodedMsg()->getLynxMsg() : nullptr;
  const uint8_t mClass = m != nullptr ? m->msgBase.mClass : 0;
  auto lockQos = [&]() {
    const XnlMsg* cur = wire(_reqMsg.get());
    if (cur != nullptr && cur->msgBase.mClass == LYNX_MC_REQUEST && !cur->requestMsg.qos.dynamic)
      _qosLocked = true;
  };
  if (mClass == LYNX_MC_REFRESH) {
    lockQos();
    if (!_isRefreshComplete)
      _isRefreshComplete = (m->refreshMsg.refreshFlags & LYNX_REFRESH_COMPLETE) != 0;
    if (streamKindMismatch((m->refreshMsg.refreshFlags & kPrivateRefresh) != 0, true)) return;
  } else if (mClass == LYNX_MC_STATUS) {
    if (streamKindMismatch((m->statusMsg.statusFlags & kPrivateStatus) != 0, false)) return;
  } else if (mClass == LYNX_MC_UPDATE) {
    if (_isRefreshComplete && _currentRoute._routeState != 4) _currentRoute._routeState = 4;
    // An update carries neither a group id nor a state: it goes on as is.
    deliver(ev, held);
    return;
  } else if (mClass == LYNX_MC_GENERIC) {
    deliver(ev, held);
    return;
  }
  if (ev->hasGroupId()) {
    const XnlBuffer* gid = ev->getGroupId();
    const bool group = _pSrcInfo != nullptr && _pSrcInfo->_isAGroup;
    if (!group) {
      if (gid != nullptr && gid->length != 0) {
        _groupId.assign(gid->data, gid->data + gid->length);
      } else {
        _groupId.clear();
      }
    } else if (gid != nullptr && gid->length != 0) {
      // Mapped through the member the item is on; a late response without a
      // route, or an id too long to map, leaves the entry without a group.
      VELSrcInfo* member = const_cast<VELSrcInfo*>(_currentRoute._pSrcInfo);
      VELSrcInfo_GroupIDInfo id;
      const VELSrcInfo_GroupIDInfo* mapped = nullptr;
      if (member != nullptr && id.assign(gid->data, gid->length))
        mapped = member->getMappedItemGroup(id);
      if (mapped != nullptr) {
        _groupId.assign(mapped->data, mapped->data + mapped->length);
        ev->getEncodedMsg()->setItemGroup(mapped->data, mapped->length);
      } else {
        _groupId.clear();
      }
    }
  }
  XnlState* st = ev->getState();
  if (st == nullptr) {
    deliver(ev, held);
    return;
  }
  switch (st->streamState) {
    case LYNX_STREAM_OPEN:
      if (st->dataState == LYNX_DATA_OK) {
        _currentRoute._routeState = 4;
        lockQos();
        _state = 3;
        _openMarks[0] = _openMarks[1] = 0;
        deliver(ev, held);
      } else if (st->dataState == LYNX_DATA_SUSPECT) {
        _currentRoute._routeState = 3;
        tryAnotherRoute(ev);
      } else {
        deliver(ev, held);
      }
      return;
    case LYNX_STREAM_NON_STREAMING: {
      const XnlMsg* first = wire(_firstReqMsg.get());
      const bool streaming =
          first != nullptr && (first->requestMsg.requestFlags & LYNX_REQUEST_STREAMING);
      if (_isRefreshComplete && !streaming) {
        deliver(ev, held);
        _state = 4;
      } else {
        _currentRoute._routeState = 0;
        tryAnotherRoute(ev);
      }
      return;
    }
    case LYNX_STREAM_CLOSED_RECOVER:
      _currentRoute._routeState = handler()._singleOpen && st->code == LYNX_SC_TIMEOUT ? 2 : 1;
      tryAnotherRoute(ev);
      return;
    case LYNX_STREAM_CLOSED:
    case LYNX_STREAM_REDIRECTED:
      _currentRoute._routeState = 0;
      tryAnotherRoute(ev);
      return;
    default:
      deliver(ev, held);
      return;
  }
}

void VELRequestEntry::sendGenericMsg(VELGenericMsg* msg) {
  const VELSrcInfo* src = _currentRoute._pSrcInfo;
  if (src != nullptr && src->_srcConnectionPtr != nullptr) {
    SmartPtr<VELGenericMsg> c(new VELGenericMsg);
    c->_pEventSourceHandler = msg->_pEventSourceHandler;
    if (msg->_pCmd) c->_pCmd.reset(msg->_pCmd->clone());
    c->setLynxMsg(msg->getLynxMsg());
    c->setHandleIntPtr(msg->getHandleIntPtr());
    c->_cmdId = msg->_cmdId;
    c->_closure = msg->_closure;
    putOn(src->_srcConnectionPtr, c.get());
    return;
  }
  VELConsumerImpl& consumer = handler().consumer();
  if (msg->_pEventSourceHandler != static_cast<common::EventSourceHandler*>(&consumer) ||
      !msg->_pCmd)
    return;
  VELErrorStatus status;
  status.setState(VELErrorStatus::StateFailed);
  status.setStatusCode(VELErrorStatus::StatusCodeRefused);
  status.setStatusText("Received Generic Message on item stream that is NOT established yet\n");
  consumer.sendErrorMessage(static_cast<const VELCmd&>(*msg->_pCmd), msg->_cmdId, status,
                            msg->_closure);
}

// --- Handler ---

VELRequestHandler::VELRequestHandler(VELConsumerImpl& consumer, VELSrcStatusProvider& srcStatus,
                                     VELLoginStatusProvider& login,
                                     const SRC_IDENTIFIER_PAIR& identifier, const VELSrcInfo* src,
                                     bool singleOpen, bool)
    : _pSrcInfo(src),
      _srcStatusProvider(srcStatus),
      _loginStatusProvider(login),
      _consumer(consumer),
      _singleOpen(singleOpen) {
  _srcStatusProvider.addClient(identifier, *this);
  _registered = true;
  if (const config::ConfigTree* tree = consumer.getSessionConfigTree())
    _groupStatusFanoutEnabled = tree->getChildAsBool("groupStatusFanoutEnabled", true);
  _singleOpen = computeSingleOpen(singleOpen);
}

VELRequestHandler::~VELRequestHandler() { cleanup(); }

bool VELRequestHandler::computeSingleOpen(bool fallback) const {
  const LoginMsgAttribInfo* attrib = _loginStatusProvider.getRequestAttribInfo();
  return attrib != nullptr ? attrib->_singleOpen != 0 : fallback;
}

void VELRequestHandler::log(int severity, const std::string& text) const {
  (void)severity;
  (void)text;
}

void VELRequestHandler::cleanup() {
  removeAllWatchEntries();
  if (_registered) {
    _srcStatusProvider.dropClient(*this);
    _registered = false;
  }
  _pSrcInfo = nullptr;
}

VELWatchlistEntry* VELRequestHandler::createWatchlistEntry(VELReqMsg* req) {
  auto* entry = new VELRequestEntry(req, this);
  if (!req->getHandleIntPtr().isNull()) {
    static_cast<common::HandleSetInt*>(req->getHandleIntPtr().get())->setInternalClosure(entry);
  }
  _watchlist.push_back(entry);
  return entry;
}

void VELRequestHandler::processRequestMsg(SmartPtr<common::Message>& msg) {
  switch (msg->getMsgType()) {
    case VELReqMsgEnum:
      processSubscribe(static_cast<VELReqMsg*>(msg.get()));
      break;
    case VELGenericMsgEnum:
      processGenericRequest(static_cast<VELGenericMsg*>(msg.get()));
      break;
    case VELCloseReqMsgEnum: {
      auto* close = static_cast<VELCloseReqMsg*>(msg.get());
      const SmartPtr<common::HandleInt>& h = close->getHandleIntPtr();
      if (h.isNull()) return;
      auto* entry = static_cast<VELRequestEntry*>(h->getInternalClosure());
      if (entry == nullptr || entry->_msgHandler != this) return;
      const VELSrcInfo* src = entry->_currentRoute._pSrcInfo;
      if (src != nullptr && src->_srcConnectionPtr != nullptr) {
        sendCloseReq(static_cast<uint16_t>(src->_serviceId), entry->_reqMsg->getHandleIntPtr(),
                     const_cast<Connection*>(src->_srcConnectionPtr), true);
      }
      entry->_state = 4;
      removeWatchlistEntry(entry, true);
      break;
    }
    case VELCloseAllReqMsgEnum:
      removeAllWatchEntries();
      break;
    default:
      break;
  }
}

void VELRequestHandler::processSubscribe(VELReqMsg* req) {
  const SmartPtr<common::HandleInt>& h = req->getHandleIntPtr();
  auto* existing = h.isNull() ? nullptr : static_cast<VELWatchlistEntry*>(h->getInternalClosure());
  if (existing != nullptr) {
    // A reissue: the entry keeps its owner and route.
    auto* entry = static_cast<VELRequestEntry*>(existing);
    entry->_reqMsg = SmartPtr<VELReqMsg>(req);
    const VELSrcInfo* src = entry->_currentRoute._pSrcInfo;
    if (src != nullptr && entry->_reqMsg.get() != entry->_firstReqMsg.get())
      entry->forwardRequest(entry->_reqMsg.get(), src->_srcConnectionPtr,
                            static_cast<uint16_t>(src->_serviceId));
    return;
  }
  auto* entry = static_cast<VELRequestEntry*>(createWatchlistEntry(req));
  const XnlMsg* w = mutableWire(req);
  const bool privateStream = w != nullptr && w->msgBase.mClass == LYNX_MC_REQUEST &&
                             (w->requestMsg.requestFlags & kPrivateRequest);
  if (_pSrcInfo == nullptr) {
    if (privateStream) {
      sendStatusEventNullTerminated(req, LYNX_STREAM_CLOSED_RECOVER, LYNX_DATA_SUSPECT,
                                    SOURCE_STATUSTEXT_UNAVAILABLE_TRY_AGAIN_PRIVATE_STREAM,
                                    LYNX_SC_NONE);
      entry->_state = 4;
      removeWatchlistEntry(entry, true);
    } else if (_singleOpen) {
      sendStatusEventNullTerminated(req, LYNX_STREAM_OPEN, LYNX_DATA_SUSPECT,
                                    SOURCE_STATUSTEXT_UNAVAILABLE_WITH_RECOV, LYNX_SC_NONE);
      entry->_isNewRequest = false;
    } else {
      sendStatusEventNullTerminated(req, LYNX_STREAM_CLOSED_RECOVER, LYNX_DATA_SUSPECT,
                                    SOURCE_STATUSTEXT_UNAVAILABLE, LYNX_SC_NONE);
      entry->_isNewRequest = false;
      entry->_state = 4;
      removeWatchlistEntry(entry, true);
    }
    return;
  }
  if (_pSrcInfo->_isAGroup && privateStream) {
    sendStatusEventNullTerminated(req, LYNX_STREAM_CLOSED, LYNX_DATA_SUSPECT,
                                  SOURCE_STATUSTEXT_IS_GROUP_FOR_PRIVATE_STREAM, LYNX_SC_NONE);
    entry->_state = 4;
    removeWatchlistEntry(entry, true);
    return;
  }
  entry->processSourceUpdate(_pSrcInfo, false);
  entry->_isNewRequest = false;
  if (entry->_state == 4) removeWatchlistEntry(entry, true);
}

void VELRequestHandler::processGenericRequest(VELGenericMsg* msg) {
  const SmartPtr<common::HandleInt>& h = msg->getHandleIntPtr();
  auto* entry = h.isNull() ? nullptr : static_cast<VELRequestEntry*>(h->getInternalClosure());
  if (entry == nullptr) return;
  entry->sendGenericMsg(msg);
}

void VELRequestHandler::processResponseMsg(SmartPtr<common::Message>& msg) {
  if (msg->getMsgType() != VELItemEventImplMsgEnum) return;
  auto* ev = static_cast<VELItemEventImplMsg*>(msg.get());
  const SmartPtr<common::HandleInt>& h = ev->getHandleIntPtr();
  // The handle's closure is the entry (no search): an entry always belongs
  // to the handler that made it, and its removal clears the closure.
  auto* entry = h.isNull() ? nullptr : static_cast<VELRequestEntry*>(h->getInternalClosure());
  if (entry == nullptr || entry->_msgHandler != this) return;
  entry->processResponseMsg(ev, &msg);
  if (entry->_state == 4) removeWatchlistEntry(entry, false);
}

void VELRequestHandler::processSourceUpdate(const VELSrcInfo* src) {
  if (_pSrcInfo != nullptr && _pSrcInfo->_srcConnectionPtr != src->_srcConnectionPtr &&
      !_pSrcInfo->_isAGroup)
    return;
  _pSrcInfo = src;
  // Each entry can only close itself here: a copy of the list stays valid.
  std::vector<VELWatchlistEntry*> walk = _watchlist;
  for (VELWatchlistEntry* e : walk) {
    auto* entry = static_cast<VELRequestEntry*>(e);
    entry->processSourceUpdate(src, true);
    if (entry->_state == 4) removeWatchlistEntry(entry, true);
  }
  if (connectionUp(src)) {
    _singleOpen = computeSingleOpen(_singleOpen);
  } else if (!src->_isAGroup) {
    _pSrcInfo = nullptr;
  }
}

void VELRequestHandler::processSourceRemoved(const VELSrcInfo* src) {
  if (_pSrcInfo == src) _pSrcInfo = nullptr;
  for (VELWatchlistEntry* e : _watchlist) static_cast<VELRequestEntry*>(e)->forgetSource(src);
}

void VELRequestHandler::processGroupStatus(const VELItemEventImplMsg& msg, const XnlBuffer& groupId,
                                           const XnlBuffer* mergedToGroupId,
                                           const XnlState* state) {
  if (_pSrcInfo == nullptr) return;
  if (!_pSrcInfo->_isAGroup && _pSrcInfo->_srcConnectionPtr != msg.getConnectionPtr()) return;
  std::vector<VELWatchlistEntry*> walk = _watchlist;
  for (VELWatchlistEntry* e : walk) {
    auto* entry = static_cast<VELRequestEntry*>(e);
    const VELSrcInfo* route = entry->_currentRoute._pSrcInfo;
    if (route == nullptr || route->_srcConnectionPtr != msg.getConnectionPtr()) continue;
    if (entry->_state != 2 && entry->_state != 3) continue;
    if (entry->_groupId.size() != groupId.length ||
        (groupId.length != 0 &&
         std::memcmp(entry->_groupId.data(), groupId.data, groupId.length) != 0))
      continue;
    if (mergedToGroupId != nullptr) {
      entry->_groupId.assign(mergedToGroupId->data,
                             mergedToGroupId->data + mergedToGroupId->length);
    }
    if (state != nullptr && _groupStatusFanoutEnabled) {
      SmartPtr<VELItemEventImplMsg> ev =
          createStatusEvent(entry->_reqMsg.get(), state->streamState, state->dataState,
                            state->text.data, static_cast<int>(state->text.length), state->code);
      entry->processResponseMsg(ev.get());
      if (entry->_state == 4) _removalVector.push_back(entry);
    }
  }
  while (!_removalVector.empty()) {
    VELWatchlistEntry* e = _removalVector.back();
    _removalVector.pop_back();
    removeWatchlistEntry(e, false);
  }
}

}  // namespace sessionLayer
}  // namespace qmx
