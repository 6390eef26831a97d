// One subscribed item on one service. The item service request is the only
// object that puts an item's subscription requests (open, close, pause,
// resume) into the connections of a service: it fills the request, picks
// the connections of the service that may take it, and hands each one a
// copy of its own. Like the item request that owns it, it has no lock and
// runs on the thread that processes the subscriber's requests and responses.
#pragma once

#include <cstdint>
#include <vector>

#include "common/Event/Buffer.h"
#include "common/QMX_String.h"
#include "common/QualityOfService/QualityOfServiceRequest.h"
#include "connections/Connection.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "events/Event/Handle.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "session/Session/Impl/ServiceRecords.h"

namespace qmx {
namespace sessionLayer {

// What an item service request reads of the item it belongs to. The item
// request implements it.
class ItemServiceRequest;

class ItemServiceRequestOwner {
 public:
  virtual ~ItemServiceRequestOwner() = default;
  // The client's handle of the item.
  virtual const support::SmartPtr<common::HandleInt>& itemHandle() const = 0;
  virtual const common::QMX_String& itemName() const = 0;
  virtual const common::QMX_String& itemSector() const = 0;
  // The service or group name the client asked for (empty when none).
  virtual const common::QMX_String& requestedServiceName() const = 0;
  // The client's request merged with the session's override.
  virtual const common::QualityOfServiceRequest& effectiveQoS() const = 0;
  // A snapshot subscription: every answer ends the stream.
  virtual bool isSnapshotSubscription() const { return false; }
  // The session side the adapters answer to.
  virtual ConnectionClient* connectionClient() const = 0;
  // False for a connection type the subscriber refuses (the snapshot
  // concentrator while content checks are on).
  virtual bool isValidConnectionType(Connection::ConnectionType type) const = 0;
  // The service of `request` went down; with `reconnect` the item keeps a
  // watched request there as stale, else it gives the service up.
  virtual void processServiceDown(ItemServiceRequest& request, const ServiceInfo& service,
                                  bool reconnect) = 0;
  // Looks for a service again; false when the item was closed meanwhile.
  virtual bool recoverItem() = 0;
  // The loop the requests' time-outs run on; none: no time-outs.
  virtual KVTEventNotifier* timerNotifier() const { return nullptr; }
  // The wait or recovery time-out of `request` has passed.
  virtual void processTimeout(ItemServiceRequest& request) { (void)request; }
  // Held around the time-out's work when not null (see
  // ItemRequestMgr::setSerialiser).
  virtual support::Mutex* serialiser() const { return nullptr; }
};

class ItemServiceRequest {
 public:
  enum State : int { Idle = 1, Waiting = 2, Recovering = 3, Watched = 4, WatchedStale = 5 };

  explicit ItemServiceRequest(ItemServiceRequestOwner& item)
      : item_(&item), serialiser_(item.serialiser()), timer_(*this, item.timerNotifier()) {}
  // The timer deactivates itself; the item and the manager take the request
  // out of their tables first.
  virtual ~ItemServiceRequest() = default;
  ItemServiceRequest(const ItemServiceRequest&) = delete;
  ItemServiceRequest& operator=(const ItemServiceRequest&) = delete;

  // Puts the open request into the Up connections of the service whose type
  // the subscriber accepts and that can subscribe; each gets its own copy.
  // Connections that answer an open with a snapshot (or every connection,
  // for a snapshot subscription) are all asked. A stream goes to one
  // streaming connection only, the first Up one in report order: the
  // client gets one stream per item however many connections carry the
  // service. `message` is the client's own open request for the item's
  // first request, null otherwise (one is built). Nothing is sent without a
  // service. The connections it went to are the ones the request waits for.
  void subscribe(MarketDataSubOpenReqMsg* message);
  // Puts the open request into the connections subscribe() would use now
  // that it has not been put into since subscribe() (connections that came
  // up, or came back, since). A stream that has not delivered data yet
  // moves to such a connection: its pending open is closed, and the
  // connection it left is not asked again from here, but is one the stream
  // may move back to when its new connection is lost. True when any
  // connection got the request.
  bool askConnectionsUpSince();
  // True when `connection` was asked and has not closed the request since
  // (a connection lost meanwhile included: it keeps its claim).
  bool waitsOn(const Connection* connection) const;
  // A closing answer came from `connection`. True when the request still
  // waits for another connection it was asked of: that answer is not the
  // item's, which ends only when every connection asked has closed it.
  bool closedBy(const Connection* connection);
  // `connection` went down. True when the item need not look for a service
  // again:
  //  - it carried the request's stream, and the stream moved to another Up
  //    connection of the service (a watched request turns WatchedStale
  //    until that connection's image arrives);
  //  - it still owed an answer: it keeps its claim, is asked again once it
  //    reports the service Up (askConnectionsUpSince), and the others'
  //    closing answers do not end the item before it has answered;
  //  - the request never depended on it.
  // A connection that does not stream and has answered with data holds the
  // item open itself (a concentrator that keeps the item): its adapter asks
  // for it again once back, so it is not asked again from here.
  // False when it carried the stream and no other connection can take it.
  bool survivesLossOf(const Connection* connection);
  // False for an event from a streaming connection other than the one that
  // carries the request's stream (a stream the request has left, or that
  // came back with its connection): its events never reach the client.
  // Also false for one from the stream's connection that closed the
  // request's earlier stream on it and has not confirmed the new one yet:
  // that event is the closed stream's, read before the connection took
  // the close. An event that ends a stream or closes the item
  // (`endsStream`: a closing state, marked last, a rename) always passes:
  // it may be the new open's answer.
  bool carriesEventsFrom(const Connection* connection, bool endsStream) const;
  // Whether an open confirmation from `connection` belongs to this request;
  // one that does not names a stream to close at once.
  bool takesConfirmationFrom(const Connection* connection) const;
  // Data (an image or an update) came from `connection`: when it carries
  // the stream, the stream is live; else the connection holds the item.
  void noteDataFrom(const Connection* connection);
  // True when `connection`, one that does not carry the stream, has
  // answered with data (noteDataFrom) and not closed the request since: it
  // holds the item.
  bool heldBy(const Connection* connection) const;
  // `connection`, which holds the item, has told it stale (it was lost):
  // it keeps holding it (it asks for it again itself once back), but it
  // serves the item again only with its next data.
  void noteHolderLost(const Connection* connection);
  // True when `connection` holds the item and has not been lost since its
  // last data.
  bool servedBy(const Connection* connection) const;
  // True when the request's stream has delivered data since it was opened
  // on its connection.
  bool hasLiveStream() const { return stream_ != nullptr && streamLive_; }
  // The streaming connection that carries the request's stream; null when
  // none does.
  const Connection* streamConnection() const { return stream_; }
  // Puts the close request, with the adapter's token, into the connection
  // that confirmed the open (into every subscription-capable connection of
  // the service when the confirmation named none). Sends nothing before the
  // first open confirmation (no token yet).
  void unsubscribe(SubCloseReqMsg* message);
  // Puts the pause (resume) request into every pause-capable connection of
  // the service; true when at least one got it.
  bool pause(MarketDataItemPauseReqMsg* message);
  bool resume(MarketDataItemResumeReqMsg* message);
  // True when a connection of the service that subscribe() would use (Up,
  // of an accepted type, able to subscribe) still holds the item's open
  // request (Connection::holdsOpenRequest): it will be answered, or the
  // connection reports itself Down.
  bool heldByConnection() const;

  // Hand the manager's recovery pass and service-down walk to the item.
  bool recoverItem() { return item_->recoverItem(); }
  void processServiceDown(const ServiceInfo& service, bool reconnect) {
    item_->processServiceDown(*this, service, reconnect);
  }

  int getState() const { return state_; }
  void setState(int state) { state_ = state; }
  ServiceInfoExtended* getServiceInfoExtended() const { return service_; }
  void setServiceInfoExtended(ServiceInfoExtended* service) { service_ = service; }
  void* getAdapterToken() const { return adapterToken_; }
  // The connection whose confirmation gave the token (null: not named).
  const Connection* getTokenConnection() const { return tokenConnection_; }
  void setAdapterToken(void* token, const Connection* from = nullptr) {
    adapterToken_ = token;
    tokenConnection_ = from;
    if (from != nullptr && from == closing_) closing_ = nullptr;
  }
  common::Buffer& permissionData() { return permissionData_; }
  ItemServiceRequestOwner& item() const { return *item_; }
  // One-shot: the manager arms it with the wait or recovery time-out and
  // cancels it when the request leaves that state; the item arms it on a
  // watched request whose group member was lost (the member's claim ends
  // when it passes) and cancels it when the member's data comes back.
  KVTTimerCmd& timer() { return timer_; }

  // Forgets the service and what came from it: the request looks for a
  // service again or waits.
  void clearService();
  // Out of every table and waiting to be deleted (ItemRequestMgr::
  // retireItemServiceRequest); a late firing of its time-out does nothing.
  void markRetired() { retired_ = true; }
  bool isRetired() const { return retired_; }

  // Keys of the manager's tables by request address, and of the tables by
  // service name. The name hash takes each byte as a signed 8-bit value; the
  // first byte enters twice and the last one not at all ("a" 97, "ab" 24929,
  // "abc" 6381922). An empty name hashes to 0.
  static uint32_t hashFunction(const ItemServiceRequest* request);
  static uint32_t strHashFunction(const char* name);

 private:
  template <class Msg>
  bool sendPauseResume(Msg* message);
  // Puts the open request (`message`, or one built) into every connection
  // subscribe() would use that has not had it since subscribe(); the
  // number of connections that got it.
  unsigned sendOpen(MarketDataSubOpenReqMsg* message);
  // Whether subscribe() uses the connection of `entry`: Up, of a type the
  // item accepts, able to subscribe.
  bool subscribesThrough(const ConnectionInfoExtended* entry) const;
  // Whether the item takes a stream from the connection of `entry` (a
  // streaming subscription on a streaming connection), which then is the
  // only one asked.
  bool streamsThrough(const ConnectionInfoExtended* entry) const;
  const ConnectionInfoExtended* entryOf(const Connection* connection) const;
  // Closes the stream on `connection` when its token is known; a token
  // still to come is refused when it arrives (takesConfirmationFrom).
  void closeStreamOn(const Connection* connection);

  class Timer : public KVTTimerCmd {
   public:
    Timer(ItemServiceRequest& request, KVTEventNotifier* notifier)
        : KVTTimerCmd(notifier), request_(request) {}
    // Runs on the loop's thread. With a serialiser, adapter threads may move
    // or retire the request while this firing is on its way: the lock comes
    // from the request itself (never through its item, which may be gone),
    // and a firing for a retired request, or for one armed again since, does
    // nothing. Without one the item may delete the request, and with it this
    // timer: nothing is touched after the call.
    void processTimerEvent() override {
      support::Mutex* lock = request_.serialiser_;
      if (lock != nullptr) lock->lock();
      if (!request_.retired_ && !isActive()) request_.item().processTimeout(request_);
      if (lock != nullptr) lock->unlock();
    }

   private:
    ItemServiceRequest& request_;
  };

  ItemServiceRequestOwner* item_;
  support::Mutex* serialiser_;
  bool retired_ = false;
  Timer timer_;
  int state_ = Idle;
  ServiceInfoExtended* service_ = nullptr;
  void* adapterToken_ = nullptr;
  const Connection* tokenConnection_ = nullptr;
  common::Buffer permissionData_;
  // The connections the open request was put into since subscribe() and
  // that have not gone down since; those asked that have not closed it
  // (a connection lost meanwhile keeps its place until it answers).
  std::vector<const Connection*> asked_;
  std::vector<const Connection*> waitingOn_;
  // The connections other than the stream's that have answered with data,
  // and those of them lost since their last data.
  std::vector<const Connection*> holding_;
  std::vector<const Connection*> lostHolders_;
  // Streaming connections the stream moved away from before its first data
  // (askConnectionsUpSince) and that have not gone down since: counted as
  // asked, so a later report does not move the stream back, and asked
  // again when the stream's connection is lost.
  std::vector<const Connection*> left_;
  // The streaming connection that carries the item's stream, and whether
  // data has come from it since it was asked.
  const Connection* stream_ = nullptr;
  bool streamLive_ = false;
  // The connection told to close the request's stream, until it confirms
  // a new one: what it sends meanwhile is the old stream's.
  const Connection* closing_ = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
