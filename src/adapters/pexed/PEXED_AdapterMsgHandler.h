// Request handling of the PEXED adapter: the message handler the adapter
// thread hands every queued request to, the closure manager and the closure
// that ties one item stream, dictionary subscription or contribution to the
// session's handle, connection and client.
//
// Closures travel to the server as 32-bit tags (the image request's item tag,
// the insert tag), never as addresses: a closure takes a tag from the
// library's tag table when it is first asked for one and gives it back when
// it is disposed, so an echo that arrives after the closure was disposed, or
// handed out again, resolves to nothing (closureForTag()).
//
// Everything here runs on the adapter thread; no lock is taken.
#pragma once

#include <cstdint>

#include "common/Event/Buffer.h"
#include "common/QMX_Vector.h"
#include "connections/Adapter/AdapterClosure.h"
#include "connections/Adapter/AdapterMsgHandler.h"
#include "connections/Records.h"
#include "foundation/Support/Util/Time.h"

namespace qmx {
namespace sessionLayer {

class PEXED_ConnectionImpl;
class PEXED_MarketDataSubDrvr;
class PEXED_MarketDataConDrvr;

class PEXED_AdapterClosure : public AdapterClosure {
 public:
  static support::RecyclableObject* createPEXED_AdapterClosure();
  PEXED_AdapterClosure();
  ~PEXED_AdapterClosure() override;
  void renew() override;
  // Also gives the closure's tag back.
  void cleanUp() override;

  // Not yet given back to the closure manager.
  bool isInUse() const {
    const support::Time& t = getDeleteTime();
    return t.seconds == 0 && t.milliseconds == 0;
  }
  // The closure's tag for the server, taken on first use; 0 when the tag
  // table is full.
  int32_t getTag();
  // The closure in use that a tag from the server names, or null (0, stale,
  // forged or a closure already given back).
  static PEXED_AdapterClosure* closureForTag(int32_t tag);

  void cleanUpPermissionDataInfoList();

  QMX_String _itemName;
  QMX_String _newItemName;
  int32_t _serviceNameLength = 0;
  QMX_String _fieldDictionaryFile;
  QMX_String _enumDictionaryFile;
  common::Buffer _lockBuffer;
  QMX_Vector<const PermissionDataInfo*> _permissionDataInfoList;
  const ServiceInfo* _serviceInfo = nullptr;
  bool _newsCbe = false;
  bool _pendingRelease = false;
  struct ItemSub {
    bool _imageReceived = false;
    int32_t _lastState = 1;
    bool _streamOpen = false;
    bool _isLockAvailable = false;
    bool _lockPending = false;
    bool _isPermDataAvailable = false;
    bool _permPending = false;
  } _marketDataItemSub;
  // The contribution id of a contribution closure.
  int32_t _contributionId = -1;

 private:
  uint32_t tag_ = 0;
};

class PEXED_AdapterClosureMgr : public AdapterClosureMgr {
 public:
  PEXED_AdapterClosureMgr(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                          AdapterClosureMgrClient& client);
};

class PEXED_AdapterMsgHandler : public AdapterMsgHandler {
 public:
  PEXED_AdapterMsgHandler(const config::ConfigTree* tree, logger::ComponentLogger& logger);
  ~PEXED_AdapterMsgHandler() override;

  void setExiting(bool exiting) override;
  // The closure manager's clean-up, then each driver's, which is deleted.
  void cleanup() override;
  void processClosureDestroy(AdapterClosure* closure) override;
  AdapterClosureMgr& closureMgr() override { return closureMgr_; }
  const AdapterClosureMgr& closureMgr() const override { return closureMgr_; }
  // A connection open or close and a client shut-down only answer the
  // session; a close-all finds nothing to do once its event source has no
  // closure left (the first of a session's close-alls, one per connection,
  // ends them all).
  bool needsNoLibraryCall(const common::Message& msg) const override;

  void processMarketDataSubOpenReq(support::SmartPtr<MarketDataSubOpenReqMsg>& msg) override;
  void processSubCloseReq(support::SmartPtr<SubCloseReqMsg>& msg) override;
  void processSubCloseAllReq(support::SmartPtr<SubCloseAllReqMsg>& msg) override;
  void processMarketDataContributionSubmitReq(
      support::SmartPtr<MarketDataContSubmitMsg>& msg) override;
  void processClientShutdownReqMsg(support::SmartPtr<ClientShutdownReqMsg>& msg) override;
  // Publication requests: this connection declares no publication support;
  // one that arrives anyway is logged and dropped.
  void processPublicationSubmitReq(support::SmartPtr<PubSubmitMsg>& msg) override;
  void processMarketDataPublicationSubmitReq(support::SmartPtr<PubSubmitMsg>& msg) override;

  // Gives back every closure of the connection without telling the drivers
  // beyond dropping them from their own lists.
  void processCleanUpAdapterClosuresForConnection(PEXED_ConnectionImpl* connection);

  // The drivers, created on first use (null when they cannot start).
  PEXED_MarketDataSubDrvr* getPEXED_MarketDataSubDrvr();
  PEXED_MarketDataConDrvr* getPEXED_MarketDataConDrvr();
  // The existing drivers, or null; what the connection's event handlers use.
  static PEXED_MarketDataSubDrvr* subDrvr();
  static PEXED_MarketDataConDrvr* conDrvr();

 private:
  PEXED_AdapterClosureMgr closureMgr_;
  PEXED_MarketDataSubDrvr* _pPEXED_MarketDataSubDrvr = nullptr;
  PEXED_MarketDataConDrvr* _pPEXED_MarketDataConDrvr = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
