// The subscription driver of the PEXED adapter: item subscriptions become
// item streams of the source/sink library (image requests and closes by tag
// on the connection's sink channel), and every library event about such an
// item (image, update, status, rename, access lock, permission data,
// broadcast) becomes one pooled item event handed to the session.
//
// Item events carry, besides the record: the message type (1 image,
// 2 unsolicited image, 3 update, 4 / 5 updates of record types "317" /
// "312" when "useTickerlineUpdateType" is set, 6 status, 7 rename) and the
// item state (1 ok, 2 stale, 3 closed, 4 closed recoverable, 5 unchanged).
// The first event of a stream that carries data is delivered as its image.
//
// A stream that an event ends inside a library handler is not released
// there: it waits in the delayed list and a callout releases it (the library
// is still walking its own records). A close request that cannot be sent is
// retried every "delayedReunsubscribe" milliseconds while the connection can
// still carry it.
//
// One driver per process, created on first use by the message handler; all
// of it runs on the adapter thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapters/pexed/PEXED_DataDictionary.h"
#include "adapters/pexed/PEXED_HeadlinePEs.h"
#include "common/QMX_String.h"
#include "connections/Adapter/AdapterMsgHandler.h"
#include "connections/Records.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"

struct PEX_EVENT_INFO;

namespace qmx {
namespace common {
class InterestSpec;
}
namespace sessionLayer {

class MarketDataItemSub;
class PEXED_Adapter;
class PEXED_AdapterClosure;
class PEXED_ConnectionImpl;

class PEXED_MarketDataSubDrvr : public AdapterDrvr, public support::CalloutClient {
 public:
  enum { kMaxPEs = PEXED_HeadlinePEs::kCapacity };

  PEXED_MarketDataSubDrvr(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                          AdapterClosureMgr& closureMgr);
  ~PEXED_MarketDataSubDrvr() override;

  bool init() override;
  bool readConfiguration() override;
  void processCallout(void* closure) override;

  // Requests.
  bool processMarketDataItemSubOpenReq(PEXED_ConnectionImpl* connection,
                                       const common::InterestSpec& spec,
                                       PEXED_AdapterClosure* closure,
                                       const support::SmartPtr<MarketDataSubOpenReqMsg>& msg);
  void processMarketDataItemClosureDestroy(PEXED_AdapterClosure* closure);
  void processMarketDataDictSubOpenReq(PEXED_ConnectionImpl* connection,
                                       const common::InterestSpec& spec,
                                       PEXED_AdapterClosure* closure);
  void processMarketDataDictClosureDestroy(PEXED_AdapterClosure* closure);
  // Drops the closure from every list of the driver (the connection's
  // closures are being given back).
  void forgetClosure(PEXED_AdapterClosure* closure);

  // Library events.
  void PEXMarketDataItemEventCallbackImpl(int type, PEX_EVENT_INFO* info,
                                          unsigned long sessionOptions);
  void PEXMarketDataAccessLockEventCallbackImpl(int type, PEX_EVENT_INFO* info);
  void PEXMarketDataPermissionDataEventCallbackImpl(int type, PEX_EVENT_INFO* info);
  void PEXMarketDataBroadcastDataEventCallbackImpl(int type, PEX_EVENT_INFO* info);
  void PEXMarketDataDictionaryEventCallbackImpl(int channel, int type, PEX_EVENT_INFO* info);

  // Builds and delivers one item event (see the top of this file).
  void processMarketData(PEXED_AdapterClosure* closure, const char* statusText,
                         const unsigned char* data, int length, int msgType, int state,
                         int statusCode, const unsigned char* lock, int lockLength,
                         const QMX_Vector<const PermissionDataInfo*>* permissions);
  static int convertPEX_StateInfoCode2QMX_StatusCode(int code);
  // The PE of an image or update record: field 1 (product PE, flag true
  // unless its value is -1 or 511) or field 456 (three characters, flag
  // false; it wins). *pe stays as given when neither is there.
  static void calculatePE(int type, const PEX_EVENT_INFO* info, long* pe, bool* isProductPE);
  static uint32_t strHashFunction(const QMX_String* s);

  PEXED_DataDictionary& dictionary() { return *_dictionary; }
  bool supportBroadcastMessage() const { return _supportBroadcastMessage; }
  bool useTickerlineUpdateType() const { return _useTickerlineUpdateType; }
  long delayedReunsubscribe() const { return _delayedReunsubscribe; }
  int delayedCount() const { return static_cast<int>(_delayedUnsubList.size()); }
  int serviceSetSize(const QMX_String& feedName) const;

  static PEXED_MarketDataSubDrvr* _pInstance;

  // What the dictionary subscriptions need of the driver, its connections
  // and closures (PEXED_MarketDataSubDrvrDict.cpp).
  static std::unique_ptr<PEXED_DictHooks> makeDictHooks(PEXED_MarketDataSubDrvr& driver);

 private:
  bool makeMarketItemImageRequest(PEXED_ConnectionImpl* connection, const QMX_String& service,
                                  const QMX_String& item, const MarketDataItemSub& sub,
                                  PEXED_AdapterClosure* closure);
  bool makeMarketItemCloseByClosureRequest(PEXED_ConnectionImpl* connection,
                                           const QMX_String& service, const QMX_String& item,
                                           PEXED_AdapterClosure* closure);
  void correctMarketDataImageType(PEXED_AdapterClosure* closure, int state, int& msgType,
                                  int length);
  void addToServiceClosureSet(const QMX_String& feedName, PEXED_AdapterClosure* closure);
  void deleteFromServiceClosureSet(PEXED_AdapterClosure* closure);
  // Close request needed, sent, or queued for a retry; false when the
  // closure is to be released now.
  enum CloseOutcome { ReleaseNow, Queued };
  CloseOutcome closeStream(PEXED_AdapterClosure* closure, bool fromCallout);
  void release(PEXED_AdapterClosure* closure);
  void queueDelayed(PEXED_AdapterClosure* closure, int delay);
  bool needsClose(PEXED_AdapterClosure* closure) const;
  void choosePermissions(PEXED_AdapterClosure* closure, int type, const PEX_EVENT_INFO* info,
                         bool withPE, const unsigned char** lock, int* lockLength,
                         const QMX_Vector<const PermissionDataInfo*>** perms);

  PEXED_Adapter* _pAdapter = nullptr;
  uint16_t _priorityClass = 1;
  uint16_t _priorityCount = 1;
  // Each service's item closures in the order they were added (a broadcast
  // reaches them in that order), and where each one stands, so that one
  // leaves its set at once: tens of thousands of items dropped or closed at
  // quit otherwise cost a search and a shift of the set each.
  using ServiceClosureList = std::list<PEXED_AdapterClosure*>;
  struct ServiceClosurePlace {
    std::string feed;
    ServiceClosureList::iterator at;
  };
  std::unordered_map<std::string, ServiceClosureList> _serviceClosureSets;
  std::unordered_map<const PEXED_AdapterClosure*, ServiceClosurePlace> _serviceClosurePlaces;
  bool _supportBroadcastMessage = true;
  long _delayedReunsubscribe = 1000;
  bool _isCalloutPending = false;
  bool _isCalloutRunning = false;
  bool _useTickerlineUpdateType = false;
  bool _generateLocks = true;
  bool _cbeEnabled = true;
  bool _newsCbeEnabled = false;
  bool _inCallback = false;
  std::vector<PEXED_AdapterClosure*> _delayedUnsubList;
  // PEs of the last headline update.
  PEXED_HeadlinePEs _headline;
  // Dictionary subscriptions, and what they need of this driver.
  std::unique_ptr<PEXED_DictHooks> _dictHooks;
  std::unique_ptr<PEXED_DataDictionary> _dictionary;
};

}  // namespace sessionLayer
}  // namespace qmx
