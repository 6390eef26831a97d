// One open item subscription of a market-data subscriber: the client's
// handle, the service group its requested name resolves to, and at most one
// item service request per service of that group:
//
//   watched     the request whose data the client receives (Watched, or
//               WatchedStale while its service or connection is down);
//   recovering  requests opened on services better than the watched one (or
//               while nothing is watched), waiting for their first image;
//   waiting     a parked request that stands for the subscription while no
//               service can take it.
//
// The item request picks services (by quality of service, connection and
// service state, earlier failures and entitlements), moves its requests
// between those roles as images, statuses and service changes arrive,
// completes every event before the client's queue gets it (the requested
// service name, the watched service's quality of service), and makes the
// status events of its own (pause and resume refusals, closing statuses).
//
// The names one stream carries on its way, from the client to the server
// and back:
//
//   handle            the client's common::Handle of the subscription; the
//                     front maps its (service, item) pair to it, and every
//                     event the client gets names it;
//   internal handle   the HandleInt behind it, carried by every request the
//                     item service requests put into a connection and by
//                     every item event that comes back;
//   adapter closure   the adapter's record of the stream on one connection
//                     (PEXED_AdapterClosure), hung on the internal handle
//                     (setInternalClosure) when the adapter opens the item;
//   client item tag   the 32-bit number the adapter gives the closure for
//                     the library, mapped back through a table of live
//                     closures with a generation, so a stale tag finds none
//                     (PEXED_AdapterClosure::closureForTag);
//   item id           that tag as it travels on the wire: the server echoes
//                     it in every message about the item, and the library
//                     hands it back as the event's ClientItemTag.
//
// An update thus goes item id -> client item tag -> adapter closure ->
// internal handle -> this item request -> handle -> the client's queue.
//
// Lifetime: an item request is made by ItemRequest::open() and ends only in
// close(), which deletes it. Every operation that may reach close() says so;
// after such a call the caller must not touch the item request again (the
// bool results say whether it is still alive).
//
// No lock: every call comes from the thread that processes the subscriber's
// requests and responses (the manager serialises them), as for the manager
// and the item service requests.
#pragma once

#include <cstdint>

#include "common/Event/Buffer.h"
#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "common/QualityOfService/QualityOfServiceRequest.h"
#include "connections/Connection.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "connections/Records.h"
#include "connections/Statuses.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "session/Session/Impl/ServiceRecords.h"
#include "session/Subscriber/Impl/ItemRequestMgr.h"
#include "session/Subscriber/Impl/ItemServiceRequest.h"
#include "session/Subscriber/Impl/ItemServiceSelection.h"

namespace qmx {
namespace sessionLayer {

class MarketDataItemSub;

// The entitlement switches of the subscriber that the item requests read.
struct ItemEntitlementSwitches {
  bool sbe = false;               // service checks at all
  bool sbeSubscriptions = false;  // service checks of subscriptions
  bool cbe = false;               // content checks of delivered data
  bool newsCbe = false;           // content checks of news updates
  bool newsCbeLog = false;        // log refused news updates
  bool logAllDenied = false;      // checks log every denial (usage 2)
};

// What an item request needs of its subscriber and session. The subscriber
// implements it and hands it to its manager (ItemRequestMgr::
// setItemRequestContext) before the first open request.
class ItemRequestContext {
 public:
  virtual ~ItemRequestContext() = default;

  // The service group a service or service-group name resolves to; null
  // when none. The group and its member records must outlive every item
  // request that resolved to it (the router never deletes them).
  virtual const ServiceGroupInfo* getMDRoute(const common::QMX_String& name) const = 0;
  // Changes whenever a group's membership changes (the dump shows it).
  virtual long groupChangeCounter() const = 0;
  // The session's administrative quality-of-service override.
  virtual const common::QualityOfServiceRequest& adminQoS() const = 0;

  virtual const ItemEntitlementSwitches& entitlementSwitches() const = 0;
  // True when the item of the service may be requested or delivered; `text`
  // receives the outcome text of a check that was made.
  virtual bool checkEntitlements(const ServiceInfoExtended& service, const common::QMX_String& item,
                                 common::QMX_String& text, bool sbeCheck, int usage,
                                 const unsigned char* lock, int lockLength, bool lockFlag,
                                 bool newsUpdate) const = 0;
  // Whether a login to the entitlement system exists. Only then are the
  // two checks below called (to find the text of the last denial).
  virtual bool hasEntitlementAgent() const = 0;
  // One agent check each; 1 means denied, `statusText` gets the agent's text.
  virtual int checkSBE(const common::QMX_String& service, const common::QMX_String& item,
                       common::QMX_String& statusText, int usage) const = 0;
  virtual int checkCBE(const common::QMX_String& service, const common::QMX_String& item,
                       common::QMX_String& statusText, int usage,
                       const common::Buffer& lock) const = 0;
  // One lock from the permission records an adapter delivered; false (lock
  // untouched) when there are none or they cannot be made into a lock.
  virtual bool convertPermissionStructureToAccessLock(
      const common::QMX_Vector<const PermissionDataInfo*>& records, common::Buffer* lock) const = 0;
  // False for a connection type the subscriber refuses to send to.
  virtual bool isValidConnectionType(Connection::ConnectionType type) const = 0;
  // Why it refuses that type: the text of the closing status of an item
  // that no connection of its services may be sent to.
  virtual common::QMX_String connectionTypeRefusalText(Connection::ConnectionType type) const {
    (void)type;
    return common::QMX_String("Subscription cannot be sent to this type of connection.");
  }
};

class ItemRequest : public ManagedItemRequest, public ItemServiceRequestOwner {
 public:
  // Item status numbers the item request reads and makes.
  static constexpr int32_t StateOk = 1, StateStale = 2, StateClosed = 3, StateClosedRecover = 4,
                           StateNoChange = 5;
  static constexpr int32_t CodeNone = 1, CodeNoService = 3, CodeNotEntitled = 4, CodeQoSChanged = 6,
                           CodePauseRefused = 8, CodeResumeRefused = 10;
  // Market-data message types of item events.
  static constexpr int32_t MsgImage = MarketDataItemEvent::Image,
                           MsgReImage = MarketDataItemEvent::UnsolicitedImage,
                           MsgUpdate = MarketDataItemEvent::Update,
                           MsgStatus = MarketDataItemEvent::Status,
                           MsgRename = MarketDataItemEvent::Rename,
                           MsgPermissionData = MarketDataItemEvent::Other;

  static constexpr const char* kRetryLaterText =
      "No Quality of Service is available in service group to provide the subscription item "
      "for now, please retry later";
  static constexpr const char* kTimeoutText =
      "No Quality of Service is available to process subscription, timeout expired";
  static constexpr const char* kProfileChangedText = "VOSK_Profile changed";
  static constexpr const char* kPauseNakText = "Pause NAK";
  static constexpr const char* kResumeNakText = "Resume NAK";

  // Makes the item request for a client's open request and starts its first
  // service request: recovering on a chosen service (the open request
  // itself goes to that service's connections), or waiting when none can
  // take it now. Returns the item request, registered with `mgr`; null when
  // the item was closed at once (no service can ever serve it: the client
  // got a closing status with state 3, code 3). Throws the usage error of
  // the toolkit when the request has no handle or the handle carries no
  // item subscription. The manager's context must be set.
  static ItemRequest* open(MarketDataSubOpenReqMsg* request, ItemRequestMgr& mgr);

  // --- What the manager calls (ManagedItemRequest). -----------------------
  const common::HandleInt* handleKey() const override { return handle_.get(); }
  // Ends the item and deletes it. sendClose: close requests go to the
  // connections (the client's `request` to the watched one, copies to the
  // others). With a status the client gets it as a final status event
  // (with code 4 and the denial text when the last failure was an
  // entitlement denial); without one, a completion event when `completion`
  // is allowed and the handle wants one.
  void close(bool sendClose, const MarketDataItemStatus* status, SubCloseReqMsg* request,
             bool completion) override;
  // Forwarded to the watched service when nothing recovers; otherwise the
  // client gets "Pause NAK" ("Resume NAK") when it asked for pause and
  // resume events. Null: the pause-all (resume-all) form.
  void processPauseReq(MarketDataItemPauseReqMsg* request) override;
  void processResumeReq(MarketDataItemResumeReqMsg* request) override;
  // The user's entitlements changed: every request is checked again. May
  // close the item.
  void processProfileChange() override;
  // A service came up (or one more connection reports it Up): a recovery
  // timed out there may be tried again, and a request of the service
  // without a live stream is asked of the connections that came up since.
  // May close the item.
  void processServiceUp(const ServiceInfo& service) override;
  // Looks for a service for the item; false when the item was closed.
  bool recoverItem() override;
  // Closes an item with nothing watched or recovering whose every service
  // the configuration refuses; false when it did.
  bool closeIfRefused() override;
  // An adapter confirmed an open: the request of that service asked of the
  // confirming connection keeps the adapter's token; a confirmation nobody
  // wants (a stream the item has left) is closed with its own token.
  void processConfirmation(MarketDataSubOpenConfReplyMsg* reply) override;
  // An adapter's item event: matched to a request by service name,
  // processed, completed and put on the client's queue (or dropped). May
  // close the item.
  void processItemEvent(MarketDataItemEventImplMsg* event) override;
  // The manager is going away with the item still open: deletes the item
  // and its requests, sending nothing.
  void discard() override;

  // --- What the item service requests read (ItemServiceRequestOwner). -----
  const support::SmartPtr<common::HandleInt>& itemHandle() const override { return handle_; }
  const common::QMX_String& itemName() const override { return itemName_; }
  const common::QMX_String& itemSector() const override { return sector_; }
  const common::QMX_String& requestedServiceName() const override { return requestedService_; }
  const common::QualityOfServiceRequest& effectiveQoS() const override {
    return selector_.qosRequest();
  }
  bool isSnapshotSubscription() const override;
  ConnectionClient* connectionClient() const override;
  bool isValidConnectionType(Connection::ConnectionType type) const override;
  // A service (or a connection of it) went down. May close the item.
  void processServiceDown(ItemServiceRequest& request, const ServiceInfo& service,
                          bool reconnect) override;
  KVTEventNotifier* timerNotifier() const override;
  support::Mutex* serialiser() const override { return mgr_.serialiser(); }
  // The wait or recovery time-out of `request` passed. May close the item.
  void processTimeout(ItemServiceRequest& request) override;

  // --- Read-only views, for the subscriber's dump and for tests. ----------
  // The debug dump: "Instance state", names, handle, subject, group synch
  // index, image received and the effective quality-of-service request.
  common::QMX_String toString() const;
  static common::QMX_String convertRate(int32_t rate);
  static common::QMX_String convertTimeliness(int32_t timeliness);

  ItemServiceRequest* watchedRequest() const { return watched_; }
  ItemServiceRequest* waitingRequest() const { return waiting_; }
  unsigned recoveringCount() const { return recovering_.size(); }
  // The recovering request of the service, null when none.
  ItemServiceRequest* recoveringRequest(const char* serviceName) const;
  bool isStale() const { return stale_; }
  bool imageReceived() const { return imageReceived_; }
  const common::QMX_String& subject() const { return subject_; }
  const ItemServiceSelector& selector() const { return selector_; }
  // True when no request recovers and one is watched.
  bool streamCanBePausedResumed() const { return recovering_.size() == 0 && watched_ != nullptr; }

 private:
  ItemRequest(MarketDataSubOpenReqMsg* request, const MarketDataItemSub& subscription,
              ItemRequestMgr& mgr);
  ~ItemRequest() override;
  ItemRequest(const ItemRequest&) = delete;
  ItemRequest& operator=(const ItemRequest&) = delete;

  ItemRequestContext& context() const;
  const MarketDataItemSub& subscription() const { return *subscription_; }
  const ServiceInfoExtended* findSuitableQoS();
  // True, with the reason in *text, when every connection of the service
  // is of a type the subscriber refuses to send to.
  bool serviceRefused(const ServiceInfoExtended& service, common::QMX_String* text) const;
  const common::QMX_String& generateSubject(const common::QMX_String& item,
                                            common::QMX_String* subject) const;
  const common::QMX_String& ensureSubject();

  bool verifySBE(const ServiceInfoExtended& service, int usage);
  bool verifyCBE(const ServiceInfoExtended& service, const unsigned char* lock, int lockLength,
                 bool lockFlag, int usage, common::QMX_String* text, bool newsUpdate);
  bool verifyEntitlements(const ServiceInfoExtended& service, const common::Buffer& lock,
                          common::QMX_String* text);

  bool rerequestItem(ItemServiceRequest* reuse, bool waitingAllowed);
  void startRecovering(ItemServiceRequest* request, const ServiceInfoExtended* service,
                       MarketDataSubOpenReqMsg* open);
  void makeWaiting(ItemServiceRequest* request);
  // True when the item's wait has run out (it now stands elsewhere or its
  // time-out has not been taken yet).
  bool waitOverdue() const;
  // The end of the wait: one more look for a service, then the item closes
  // with the time-out status unless it is watched; false when it closed.
  bool endWait();
  void removeRecovering(ItemServiceRequest* request);
  void destroyRequest(ItemServiceRequest* request);
  void closeWith(int32_t state, int32_t code, const char* text, bool completion);

  bool processImage(MarketDataItemEventImplMsg* event, ItemServiceRequest* request,
                    ItemServiceRequest* recoveringMatch);
  void processUpdate();
  // A member only asked for the item ended its stream without an image:
  // true when another member serves the item, which keeps it (the asked
  // member's request is gone); false when the event is to reach the client
  // and end the item.
  bool endsAskedStream(ItemServiceRequest* request);
  // The watched request is live again: its member's loss time-out stops.
  void watchedLiveAgain();
  // The watched member has been lost for recoveryTimeout: in a group with
  // other members, the item looks for any of them.
  void memberLossTimedOut();
  void dropExcessiveRecoveringRequests();
  // The item ends on a member's answer: the stream of every other request
  // still open (a member serving it, or asked for it) is closed at its
  // server, `except` the one whose server ended it.
  void closeStreamsLeft(const ItemServiceRequest* except);
  bool processClosedStatus(MarketDataItemEventImplMsg* event, ItemServiceRequest* request,
                           ItemServiceRequest* recoveringMatch);
  bool processClosedStateChange(MarketDataItemEventImplMsg* event, ItemServiceRequest* request,
                                ItemServiceRequest* recoveringMatch, bool sendClose);
  bool processVOSK_Lock(MarketDataItemEventImplMsg* event, ItemServiceRequest* request,
                        ItemServiceRequest* recoveringMatch, int usage);
  void processRename(MarketDataItemEventImplMsg* event, ItemServiceRequest* recoveringMatch);

  void sendMarketDataItemEvent(const MarketDataItemStatus& status);
  void populateMarketDataItemEventImplMsg(MarketDataItemEventImplMsg* event, bool own);
  void sendPermissionDataEvent(const unsigned char* lock, int length);
  void putOnQueue(MarketDataItemEventImplMsg* event);
  // Makes the event's name regions at least this large, keeping every text
  // and the data it holds; false when memory runs out.
  static bool ensureRoom(MarketDataItemEventImplMsg* event, uint32_t subject, uint32_t service,
                         uint32_t item, uint32_t status);
  void nakPauseResume(int32_t code, const char* text);

  ItemRequestMgr& mgr_;
  support::SmartPtr<common::HandleInt> handle_;
  // The handle's interest spec; the handle keeps it alive.
  const MarketDataItemSub* subscription_;
  common::QMX_String requestedService_;
  common::QMX_String itemName_;
  common::QMX_String sector_;
  common::QMX_String statusSector_;
  common::QMX_String subject_;
  // Group, effective quality-of-service request, disabled
  // services, give-up and retry-later, the last entitlement failure.
  ItemServiceSelector selector_;
  // The watched member, lost, has held the item for recoveryTimeout: any
  // member may take it now. Meaningful while the watched request is stale.
  bool lossHoldOver_ = false;
  bool stale_ = false;
  bool imageReceived_ = false;
  // When the item's wait time-out falls due (kvt_gettime_milli), counted
  // from the first wait since the item was last answered; -1: not waiting
  // since then.
  int64_t waitEndsMs_ = -1;
  ItemServiceRequest* waiting_ = nullptr;
  // In the order they were opened; at most one per service.
  common::QMX_Vector<ItemServiceRequest*> recovering_;
  ItemServiceRequest* watched_ = nullptr;
  // The recovering request opened on a member of the watched one's quality
  // that is ahead of it while the group's order holds: its image takes the
  // item. Compared, never followed; cleared as it leaves the table.
  const ItemServiceRequest* aheadByOrder_ = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
