// The VEL consumer's item requests for one service (by name or by id): one
// request handler per service its clients name, one request entry per open
// item. An entry is sent to exactly one member service on one connection
// (its current route) with one QoS; for a configured service group it may
// move between members, retry, wait for a source (SingleOpen) or give up,
// and the client is told each time with the texts below.
//
// Entry states: 1 waiting (no usable route), 2 requested, 3 open, 4 closed
// (removed by the owner once the call that set it returns). Route states:
// 4 healthy or untried, 3 open but suspect, 2 closed-recover on a timeout
// (retried on the same route under SingleOpen), 1 closed-recover, 0 closed.
//
// Entries and routes point at cached sources; the directory tells the
// handler (forgetSource) before it drops a source, so no pointer outlives
// its source. Session thread only; no lock.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "session/VEL/Impl/VELMsgHandler.h"
#include "session/VEL/Impl/VELSrcStatusProvider.h"
#include "session/VEL/Impl/VELWatchlistEntry.h"

namespace qmx {
namespace sessionLayer {

class VELConsumerImpl;
class VELGenericMsg;
class VELLoginStatusProvider;
class VELRequestHandler;

class VELSGRoute {
 public:
  VELSGRoute(const VELSrcInfo* src, const XnlQos* qos) : _pSrcInfo(src) {
    if (qos != nullptr) _qos = *qos;
  }
  // The source offers `qos` (dynamic flag aside).
  bool canProvideQos(const XnlQos& qos) const {
    return _pSrcInfo != nullptr &&
           VELSrcInfo::findQos(_pSrcInfo->_srcInfoStruct.infoQosArray, &qos);
  }
  const VELSrcInfo* _pSrcInfo;
  XnlQos _qos{};
  int _routeState = 4;
};

class VELRequestEntry : public VELWatchlistEntry {
 public:
  enum RouteCompare { ROUTE_FIRST_BETTER = 0, ROUTE_EQUAL = 1, ROUTE_SECOND_BETTER = 2 };

  VELRequestEntry(const VELReqMsg* req, VELRequestHandler* handler);
  ~VELRequestEntry() override;

  // `held`, when given, holds the caller's reference to `ev`, which delivery
  // may take over (leaving it empty): `ev` is not read after it is delivered.
  void processResponseMsg(VELItemEventImplMsg* ev,
                          support::SmartPtr<common::Message>* held = nullptr);
  void sendGenericMsg(VELGenericMsg* msg);
  void forwardRequest(const VELReqMsg* req, const Connection* connection, uint16_t serviceId);
  void processSourceUpdate(const VELSrcInfo* src, bool fromUpdate);
  bool checkAndCopyBestSourceQos(const VELSrcInfo* src, XnlQos* out);
  void addToRouteList(const VELSrcInfo* src, const XnlQos& qos);
  void addToInvalidSourceList(const VELSrcInfo* src);
  void removeSourceFromLists(const VELSrcInfo* src);
  RouteCompare routeCompare(const VELSGRoute* a, const VELSGRoute* b) const;
  // `ev` is the response that failed the route, or null from an update.
  void tryAnotherRoute(VELItemEventImplMsg* ev);
  void serviceErrorToStatusText(std::string& out) const;
  // Drops every reference to `src`, which is about to be deleted.
  void forgetSource(const VELSrcInfo* src);
  // Step 8 of a response: the client's service id and name, then delivery
  // (`held` as for processResponseMsg).
  void deliver(VELItemEventImplMsg* ev, support::SmartPtr<common::Message>* held = nullptr);

  VELSGRoute _currentRoute{nullptr, nullptr};
  bool _qosLocked = false;
  std::list<VELSGRoute> _routeList;
  std::vector<const VELSrcInfo*> _invalidSourceList;
  const VELSrcInfo* _pSrcInfo = nullptr;
  int _serviceError = 0;
  const VELSrcInfo* _pErrorSrcInfo = nullptr;

 private:
  VELRequestHandler& handler() const;
  const XnlMsg* wire(const VELReqMsg* req) const;
  bool hasCapability(const VELSrcInfo* src) const;
  bool usable(const VELSGRoute& route) const;
  bool acceptable(const XnlQos& offered) const;
  void forwardOnRoute();
  void closeRoute();
  void status(uint8_t stream, uint8_t code, const std::string& text);
  void refuse();
  void waitOrClose();
  bool streamKindMismatch(bool responsePrivate, bool refresh);
};

class VELRequestHandler : public VELMsgHandler,
                          public VELSrcStatusClient,
                          public VELWatchlistEntryHandler {
 public:
  using SRC_IDENTIFIER_PAIR = VELSrcStatusProvider::SRC_IDENTIFIER_PAIR;

  static const char* const SOURCE_STATUSTEXT_UNAVAILABLE;
  static const char* const SOURCE_STATUSTEXT_UNAVAILABLE_WITH_RECOV;
  static const char* const SOURCE_STATUSTEXT_UNAVAILABLE_TRY_AGAIN_PRIVATE_STREAM;
  static const char* const SOURCE_STATUSTEXT_UNAVAILABLE_FOR_PRIVATE_STREAM;
  static const char* const SOURCE_STATUSTEXT_IS_GROUP_FOR_PRIVATE_STREAM;
  static const char* const SOURCE_STATUSTEXT_DICTIONARY_CLOSED;
  static const char* const SOURCE_STATUSTEXT_NO_QOS;
  static const char* const SOURCE_STATUSTEXT_NO_CAPABILITY;
  static const char* const SOURCE_STATUSTEXT_NOT_ACCEPTING_REQUESTS;
  static const char* const SOURCE_STATUSTEXT_SERVICE_STATE_DOWN;
  static const char* const SOURCE_STATUSTEXT_DISCONNECTED;
  static const char* const SOURCE_STATUSTEXT_INVALID;

  VELRequestHandler(VELConsumerImpl& consumer, VELSrcStatusProvider& srcStatus,
                    VELLoginStatusProvider& login, const SRC_IDENTIFIER_PAIR& identifier,
                    const VELSrcInfo* src, bool singleOpen, bool allowSuspectData);
  ~VELRequestHandler() override;

  void processRequestMsg(support::SmartPtr<common::Message>& msg) override;
  void processResponseMsg(support::SmartPtr<common::Message>& msg) override;
  void cleanup() override;
  void processSourceUpdate(const VELSrcInfo* source) override;
  void processGroupStatus(const VELItemEventImplMsg& msg, const XnlBuffer& groupId,
                          const XnlBuffer* mergedToGroupId, const XnlState* state) override;
  void processSourceRemoved(const VELSrcInfo* source) override;
  VELWatchlistEntry* createWatchlistEntry(VELReqMsg* req) override;

  void processSubscribe(VELReqMsg* req);
  void processGenericRequest(VELGenericMsg* msg);

  const VELSrcInfo* source() const { return _pSrcInfo; }
  bool singleOpen() const { return _singleOpen; }
  VELConsumerImpl& consumer() const { return _consumer; }
  const std::vector<VELWatchlistEntry*>& entries() const { return _watchlist; }
  void log(int severity, const std::string& text) const;

 private:
  friend class VELRequestEntry;
  bool computeSingleOpen(bool fallback) const;

  const VELSrcInfo* _pSrcInfo;
  VELSrcStatusProvider& _srcStatusProvider;
  VELLoginStatusProvider& _loginStatusProvider;
  VELConsumerImpl& _consumer;
  bool _groupStatusFanoutEnabled = true;
  bool _singleOpen;
  bool _registered = false;
  std::vector<VELWatchlistEntry*> _removalVector;
};

}  // namespace sessionLayer
}  // namespace qmx
