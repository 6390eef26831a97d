// The request state of one service as one sink client session of the
// managed publisher sees it.
//
// A client session makes one PEXED_MP_Service per service the application
// announced to it and files it under the service's feed name (the name the
// sink uses). Every image, close, insert and criteria request of the client
// for the service goes through it, and the publishing driver asks it which
// request token and which client item tag a publication belongs to.
//
// It keeps:
//   - item closures (PEXED_MP_AdapterClosure.h), filed by item name: with
//     optimisation ("withOptimization", the default) one per item, shared by
//     every request for it and kept until the service goes; without, one per
//     image request, in a list per item, given back "itemDestroyDelayTime"
//     ms after the item's close or when an image answers a later request;
//   - criteria request tokens by criteria id, at most one criteria request
//     open at a time; a closed one is destroyed "criteriaDestroyDelayTime" ms
//     after the close;
//   - contribution request tokens of inserts awaiting their answer.
//
// Request tokens reach the application only as their table values
// (RequestTokens.h), so a token destroyed here (its closure given back, a
// criteria token after its delay) can never be reached through a late
// publication.
//
// Delayed destroys are callouts of the adapter's callout server; the service
// withdraws its pending callouts when it is cleaned up. Sink input and
// application publications that break the service's expectations (a close
// for an item never requested, a criteria close for an id that is not open,
// an image for an item without a closure) are logged or answered as
// failures, never internal faults.
//
// No lock: a service runs on the managed-publisher adapter thread, or under
// the adapter's access lock.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "adapters/pexedmp/PEXED_MP_AdapterClosure.h"
#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "connections/Adapter/AdapterHelper.h"
#include "connections/MarketData/RequestTokens.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"
#include "foundation/Util/Struct/KVTHashTable.h"

namespace qmx {
namespace sessionLayer {

class PEXED_MP_Session;

class PEXED_MP_Service : public support::CalloutClient, public AdapterHelper {
 public:
  enum : int32_t {
    kBuckets = 65537,
    kDefaultItemDestroyDelay = 300000,
    kMaxItemDestroyDelay = 480000,
    kDefaultCriteriaDestroyDelay = 20000,
    kMaxCriteriaDestroyDelay = 300000,
  };
  // Closure values of the service's callouts.
  enum : intptr_t { kItemDestroyCallout = 4, kCriteriaDestroyCallout = 5 };
  // Log message ids.
  static constexpr uint32_t kUnknownDataFormat = 0x400014F1u;
  static constexpr uint32_t kCloseOfUnknownItem = 0xC00014F2u;
  static constexpr uint32_t kCriteriaCloseNotOpen = 0xC00014F8u;

  using ClosureList = std::vector<PEXED_MP_AdapterClosure*>;

  // `tree` is the service's node (null: the defaults, data format 2);
  // `clientSessionID` goes into every token; closures come from
  // `closureMgr`; delayed destroys run as callouts of `callouts` (the
  // adapter, which the owning client session holds);
  // `adapterComponentName` is the first insert of the data-format warning.
  PEXED_MP_Service(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                   const common::QMX_String& serviceName, int32_t clientSessionID,
                   AdapterClosureMgr* closureMgr, support::ThreadCalloutServer& callouts,
                   const common::QMX_String& adapterComponentName);
  // The client session's service: its id, the adapter as callout server
  // and the adapter's component name come from the session.
  PEXED_MP_Service(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                   const common::QMX_String& serviceName, PEXED_MP_Session& session,
                   AdapterClosureMgr& closureMgr);
  ~PEXED_MP_Service() override;
  PEXED_MP_Service(const PEXED_MP_Service&) = delete;
  PEXED_MP_Service& operator=(const PEXED_MP_Service&) = delete;

  // Item delayed destroy (4) or criteria delayed destroy (5).
  void processCallout(void* closure) override;
  // Reads the keys of the service's node; always true.
  bool readConfiguration() override;
  bool init() override { return readConfiguration(); }
  // Gives back every closure, destroys every token, withdraws the pending
  // callouts. Runs once; the destructor calls it.
  void cleanup() override;

  // --- Contributions (insert requests).
  // A new token (feed name, insert tag, client session id, insert name as
  // item name), kept by the service until deleteContItemToken.
  ContributionRequestToken* createContItemToken(int32_t insertTag, const char* insertName);
  bool hasContributionItemByToken(const ContributionRequestToken* token) const;
  // Destroys a token of this service; false (nothing done) for any other.
  bool deleteContItemToken(ContributionRequestToken* token);

  // --- Item requests.
  // Records an image request: request type 0 asks for a snapshot, anything
  // else for a streaming request. The closure's _imageNeeded tells whether
  // the application must hear of it, with getItemRequestToken() and the
  // kind _currentTokenKind (0 streaming, 1 snapshot). Null only when the
  // pool could not lend a closure.
  PEXED_MP_AdapterClosure* createSingleMDItemAdapterClosure(const common::QMX_String& itemName,
                                                            int32_t clientItemTag,
                                                            int32_t requestType);
  // True when the item has a closure (an image is then always sent).
  bool isImageSendingNeeded(const common::QMX_String& itemName) const;
  // With optimisation the item's closure, without the first of its list;
  // null when there is none.
  PEXED_MP_AdapterClosure* getAdapterClosure(const common::QMX_String& itemName) const;
  // The client item tag to send an image for `token` with, and the request
  // bookkeeping of that image (see the source). The caller checks first that
  // the item has a closure.
  int32_t processItemImageReceivedByItemNamenToken(const common::QMX_String& itemName,
                                                   ItemRequestToken* token);
  // Closes the item; the token to report to the application as inactive,
  // or null (nothing to report, or no closure: logged).
  ItemRequestToken* processItemClosedByName(const common::QMX_String& itemName);
  void processCloseAllItems();
  // Every item name of the closure table, closed items too, in table order.
  common::QMX_Vector<common::QMX_String> getAllSubscribedItemNames() const;
  // The tag of a status publication for the item; 0 for an item without a
  // closure.
  int32_t getCloseItemTagByNamenToken(const common::QMX_String& itemName,
                                      const ItemRequestToken* token) const;
  // The tag of a rename publication; 0 for an item without a closure.
  int32_t getCurrentTagByNameToken(const common::QMX_String& itemName,
                                   const ItemRequestToken* token) const;

  // --- Criteria requests.
  // Opens a criteria request under a new process-wide criteria id.
  CriteriaRequestToken* createCriteriaRequestToken(const common::QMX_String& criteriaName,
                                                   int32_t requestTag);
  // Closes the open criteria request with that id and returns its token,
  // which lives on until its delayed destroy. An id that is not open (or no
  // open request) is logged and gives null.
  CriteriaRequestToken* processCriteriaClosedByID(int32_t criteriaID);
  // The open criteria token with that id, or null.
  CriteriaRequestToken* findCriteriaToken(int32_t criteriaID) const;

  // The closure goes back to the pool without the service: it is taken out
  // of the service's tables (the adapter's final clean-up).
  void withdrawClosure(PEXED_MP_AdapterClosure* closure);

  // Criteria ids: one counter for the process, first id 1.
  static int32_t generateCriteriaID();
  // h = (h mod 8388593) * 256 + b over the bytes as signed 8-bit values, in
  // unsigned 32-bit arithmetic.
  static uint32_t strHashFunction(const common::QMX_String* key);
  static uint32_t intHashFunction(const int32_t* key) { return static_cast<uint32_t>(*key); }

  // Read by the client session and the publishing driver.
  common::QMX_String _serviceName;
  common::QMX_String _feedName;
  int32_t _dataFormat = 0;
  bool _withOptimization = true;
  int32_t _criteriaDestroyDelayTime = kDefaultCriteriaDestroyDelay;
  int32_t _itemDestroyDelayTime = kDefaultItemDestroyDelay;
  bool _hasCriteriaRequestOpen = false;
  // Set by the first image request and never cleared.
  bool _hasItemRequestOpen = false;
  // The source status last sent in the service information (1 up, 0
  // down); a service state that is neither sends it again.
  int32_t _lastSourceStatus = 1;

  const common::QMX_String& getServiceName() const { return _serviceName; }
  const common::QMX_String& getFeedName() const { return _feedName; }

  int32_t getClientSessionID() const { return clientSessionID_; }
  // Closures the service holds now (both modes).
  int closureCount() const;
  // Closed criteria tokens awaiting their delayed destroy.
  int delayedCriteriaCount() const { return static_cast<int>(_delayedDestroyCriteraList.size()); }
  int contributionCount() const { return static_cast<int>(_contTokenList.size()); }

 private:
  using ClosureTable = KVTHashTable<common::QMX_String, PEXED_MP_AdapterClosure>;
  using ClosureListTable = KVTHashTable<common::QMX_String, ClosureList>;
  using CriteriaTable = KVTHashTable<int32_t, CriteriaRequestToken>;

  PEXED_MP_AdapterClosure* createSingleMDItemAdapterClosureWithOP(
      const common::QMX_String& itemName, int32_t clientItemTag, int32_t requestType);
  PEXED_MP_AdapterClosure* createSingleMDItemAdapterClosureNoOP(
      const common::QMX_String& itemName, int32_t clientItemTag, int32_t requestType);
  PEXED_MP_AdapterClosure* borrowClosure(const common::QMX_String& itemName, int32_t tag);
  void giveBack(PEXED_MP_AdapterClosure* closure);
  ClosureList* listOf(const common::QMX_String& itemName) const;

  const int32_t clientSessionID_;
  AdapterClosureMgr* _closureMgr;
  support::ThreadCalloutServer& callouts_;
  common::QMX_String adapterComponentName_;
  std::vector<ContributionRequestToken*> _contTokenList;
  ClosureTable* _itemClosureTable = nullptr;
  ClosureListTable* _itemClosureListTable = nullptr;
  CriteriaTable _criteriaTokenTable;
  std::deque<common::QMX_String> _delayedDestroyItemList;
  std::deque<CriteriaRequestToken*> _delayedDestroyCriteraList;
  bool cleanedUp_ = false;
};

}  // namespace sessionLayer
}  // namespace qmx
