// The LUME3 item subscription driver: turns the session's market-data item
// subscriptions on "LUME3" connections into subscriptions of the
// connection's service table, and what the table calls back into item
// events. Runs entirely on the LUME3 adapter thread (requests, closure
// events and the table's callbacks alike), so it takes no lock.
//
// One item: check the service, choose the sector candidates, build the bus
// subject (service.sector.symbol.exchange), subscribe; each update: convert
// its codes, correct the message type, hand a pooled item event carrying the
// packed record unchanged to the session; a bad name, bad access or (when so
// configured) not found moves on to the next sector candidate. A close while
// the connection is down waits (parked) until the connection is back, an
// update for the item arrives, or the connection or adapter cleans up.
#pragma once

#include <cstdint>
#include <vector>

#include "adapters/lume3/LUME3_AdapterClosure.h"
#include "common/QMX_String.h"
#include "connections/AdapterUtils/DOVLume3Helper.h"

namespace qmx {
namespace common {
class InterestSpec;
}
namespace nox {
class NoxLume3SubHandle;
class NoxLume3SubUpdate;
}  // namespace nox
namespace sessionLayer {

class LUME3_ConnectionInt;
class MarketDataItemSub;
class NOX_Converter;
class PermissionDataInfo;

class LUME3_MarketDataSubDrvr : public LUME3_AdapterDrvr {
 public:
  // Message types of item events.
  enum MsgType {
    kImage = 1,
    kFurtherImage = 2,
    kUpdate = 3,
    kCorrection = 4,
    kClosingRun = 5,
    kStatus = 6,
    kRename = 7
  };
  static constexpr int kMaxHeadlinePEs = 1000;

  LUME3_MarketDataSubDrvr(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                          LUME3_AdapterClosureMgr& closureMgr, NOX_Converter* converter);
  ~LUME3_MarketDataSubDrvr() override;
  static LUME3_MarketDataSubDrvr* instance() { return _pInstance; }

  bool readConfiguration() override;
  bool init() override { return readConfiguration(); }
  void cleanup() override { cleanup(nullptr); }

  // True when the subscription was made; otherwise a status went to the
  // client and the closure is freed.
  bool processMarketDataItemSubOpenReq(Connection* connection, const common::InterestSpec& spec,
                                       const common::QMX_String& serviceName,
                                       const common::QMX_String& itemName,
                                       const common::QMX_String& sector,
                                       LUME3_AdapterClosure* closure);
  void processMarketDataItemClosureDestroy(LUME3_AdapterClosure* closure, bool force);
  // Ends every parked closure of that connection (every one when null).
  void cleanup(Connection* connection);
  // A service of the connection is up: its items are asked for again by
  // the client, and the closures it closed while the connection was down
  // end now.
  void endParked(Connection* connection);
  bool unsubscribeMarketDataItem(LUME3_AdapterClosure* closure);
  bool forceUnsubscribeMarketDataItem(LUME3_AdapterClosure* closure);

  bool processClosureConnectionUp(LUME3_AdapterClosure* closure) override;
  bool processClosureConnectionDown(LUME3_AdapterClosure* closure) override;
  bool processClosureConnectionLost(LUME3_AdapterClosure* closure, bool recover) override;
  bool processClosureConnectionStale(LUME3_AdapterClosure* closure) override;
  // Updates of the item were dropped on the bus: it is told stale and its
  // image asked for again (its subscription made anew), which makes it ok.
  bool processClosureDataLost(LUME3_AdapterClosure* closure) override;

  static void NOX_LUME3_SubCallback(nox::NoxLume3SubHandle* handle, nox::NoxLume3SubUpdate* update);
  void NOX_LUME3_SubCallbackImpl(nox::NoxLume3SubHandle* handle, nox::NoxLume3SubUpdate* update);

  // The message type to deliver, after the image rules; `imageState` is the
  // closure's and is updated.
  static int correctMarketDataImageType(int& imageState, int state, int msgType, long dataSize,
                                        bool imageIndicator);
  // The text of the "ROW_1" field of a packed record, copied into `buffer`
  // (at most size - 1 characters and a NUL); null when the record does not
  // unpack or has no such field.
  static const char* getRenameItemFromMessage(const unsigned char* data, long size, char* buffer,
                                              int bufferSize);
  // The PE numbers of field `fieldName` of a packed record (its bytes read as
  // 4-byte big-endian numbers); false when the record does not unpack or has
  // no such field.
  static bool readPermissionField(const unsigned char* data, long size, const char* fieldName,
                                  common::QMX_Vector<unsigned long>& pes);
  // The sector candidates for an item (rules of the service's
  // infrastructure, the requested sector, the connection's pattern matching
  // and sector list); sets the closure's sector-fixed flag.
  void chooseSectors(LUME3_ConnectionInt& connection, const ServiceInfo& service,
                     const common::QMX_String& itemName, const common::QMX_String& requested,
                     LUME3_AdapterClosure* closure);

  // Points the request handle at the adapter's closure (null: none).
  static void setInternalClosure(const support::SmartPtr<common::HandleInt>& handle, void* closure);

  int deferredCount() const { return static_cast<int>(deferred_.size()); }
  bool isDeferred(const LUME3_AdapterClosure* closure) const;
  bool newsCbeEnabled() const { return newsCbe_; }
  bool generateLocks() const { return generateLocks_; }

 private:
  bool subscribe(LUME3_ConnectionInt& connection, const MarketDataItemSub& sub,
                 const char*& errorText, const common::QMX_String& subject,
                 LUME3_AdapterClosure* closure);
  void processMarketData(LUME3_AdapterClosure* closure, const char* subject, const char* statusText,
                         const unsigned char* data, long size, const void* entitlement,
                         long entitlementSize, int msgType, int state, int code);
  void addHeadlinePermissions(LUME3_AdapterClosure* closure, const unsigned char* data, long size,
                              const char* subject, PermissionDataInfo*& record, bool& found);
  void defer(LUME3_AdapterClosure* closure);
  bool undefer(LUME3_AdapterClosure* closure);
  // True when a message of this type and record status ends an item's stream.
  bool endsStream(int msgType, int recStatus) const;
  // Ends a parked closure: unsubscribed now and given back.
  void endParked(LUME3_AdapterClosure* closure);
  bool unsubscribeNow(LUME3_AdapterClosure* closure);
  void freeClosure(LUME3_AdapterClosure* closure);
  static bool connectionDown(const LUME3_AdapterClosure* closure);

  static LUME3_MarketDataSubDrvr* _pInstance;
  NOX_Converter* converter_;
  DOVLume3Helper helper_;
  // Closures whose unsubscription waits for their connection, in order.
  std::vector<LUME3_AdapterClosure*> deferred_;
  bool fullDictionary_ = true;
  bool cbe_ = true;
  bool generateLocks_ = true;
  bool newsCbe_ = true;
  unsigned long headlinePEs_[kMaxHeadlinePEs];
};

}  // namespace sessionLayer
}  // namespace qmx
