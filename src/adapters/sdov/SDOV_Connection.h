// A configured connection of type "SDOV": snapshots from the information
// concentrator through one concentrator socket (NoxDovSock), driven by an
// SDOV adapter thread of its own.
//
// The session creates it through the connection factory
// (registerWithConnectionFactory() makes "SDOV" a working branch); the
// connection reads its node under "Connections" ("connectionType" must be
// "SDOV" exactly, case included), takes an adapter of its own and asks for its
// connect on the adapter's thread. From then on everything but put() and the
// reference counting runs on that thread.
//
// Connect and retry: each attempt makes a new socket, identifies itself and
// connects to "sdovHost":"sdovPort"; a failure is reported twice (the
// failure text, then the plain status) and tried again after
// "connectRetryInterval" without limit. Requests put before the first
// connect wait in its pending queue and reach the adapter, in arrival
// order, right after the Up status. A request that finds the socket gone
// ("NOXSOCK_NOT_CONNECTED") on each of its "numRequestRetries" tries takes
// the connection back to that road: the item gets its failure status, then
// Down, connect retried, Up when it is back.
//
// A concentrator that closes the connection while nothing is asked is seen
// between requests: the thread looks at the idle socket every
// kWatchIntervalMs (without sending anything): the connection goes Down at
// once ("NOXSOCK_NOT_CONNECTED") and connects again every
// "connectRetryInterval" until it is back. A request that finds the
// connection so closed (before the watch did) connects again first; when
// no concentrator answers that connect, the request is not failed: it is
// withdrawn like the others the connection held, the connection goes Down,
// and the session asks for its item again once Up.
//
// Open requests the connection took and has not answered yet, wherever
// they wait, are its own to answer: holdsOpenRequest() says so for their
// handles, so the session does not take a request that waits behind others
// for a lost one, however long the queue. A lost socket withdraws every
// one of them but the requests in hand, and a request put while the
// connection is down again after a loss is not kept: each was put before
// the session learned of the Down, and the session asks for every item it
// had open here again once the connection is Up. So each item is asked
// for once per outage, and a request made after the reconnect does not
// wait behind copies of the old queue.
//
// Items kept open: an item whose answer leaves its stream open
// ("snapshotService" false) is kept by its handle. A lost socket tells each
// kept item stale once ("Connection to the concentrator lost", before the
// Down); once connected again the connection asks for each itself, after the
// Up, and the answer refreshes the item (message type 2, ok). A subscriber's
// close-all, a client's capability close, a closed handle or an answer that
// ends the stream forgets the item.
//
// Statuses sent to the session (state, code 1 None, text; services follow):
//   connected                        Up   "SDOV Connection Status"
//   connect failed                   Down "SDOV_Connection connection failed on port: P on host: H"
//   retry scheduled                  Down "SDOV Connection Status"
//   socket found disconnected        Down "NOXSOCK_NOT_CONNECTED"
//
// Connections are shared by component name: acquiring it again gives the
// same object with one more reference (and logs 0xC00010E4, as its second
// init() does).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "adapters/sdov/SDOV_Adapter.h"
#include "common/QMX_String.h"
#include "config/ConfigKeys.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/Queue.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"

namespace qmx {
namespace nox {
class NoxDovSock;
class NoxMsg;
}  // namespace nox

namespace sessionLayer {

class SDOV_Connection : public SDOV_AdapterConnection {
 public:
  // The shared connection of that name with one more reference, or null
  // (the reason is logged).
  static SDOV_Connection* acquire(const common::QMX_String& name,
                                  const common::EventSourceFactory* factory);
  // Registers acquire() with the connection factory for type "SDOV".
  static void registerWithConnectionFactory();
  // Connections alive (tests).
  static int liveCount();

 protected:
  using SDOV_AdapterConnection::SDOV_AdapterConnection;
};

// What the adapter uses of a connection; adapter thread.
class SDOV_ConnectionInt : public SDOV_Connection {
 public:
  // Discards every request still pending.
  virtual void prepareForShutdown() = 0;
  // What became of a request.
  enum class RequestResult {
    Answered,
    Failed,
    // The connection was lost before the request was sent or while its
    // answer was owed, and no concentrator could be reached again: the
    // request is withdrawn, not failed (the session asks for its item
    // again once the connection is back), and the Down waits for
    // reportLoss().
    AwaitsReconnect,
  };
  // Sends the request and reads its reply, "numRequestRetries" tries while
  // the concentrator drops the request and takes the reconnect; Failed on
  // failure, AwaitsReconnect when the concentrator is gone. A lost socket
  // also starts the connect road again (requests held from now on) and
  // leaves its Down status for reportLoss(). While it waits for the
  // concentrator it asks `abandoned` (may be null) and whether the adapter
  // is stopping: either gives the request up at once (false, no further
  // try; the connection is dropped and the next request connects again
  // without a Down status), so a closed item or q's exit never waits for a
  // stalled concentrator's reply time-out.
  virtual RequestResult doSDOV_Request(nox::NoxMsg* request, nox::NoxMsg* reply,
                                       const std::function<bool()>& abandoned) = 0;
  // Sends the Down status of a socket the last request found lost, once;
  // nothing when none is due. Called after the failed request's item has
  // its status, so the session closes that item instead of parking it.
  virtual void reportLoss() = 0;
  virtual void addSubjectToRequest(nox::NoxMsg* request, const common::QMX_String& subject) = 0;
  virtual int32_t getConnectRetryInterval() const = 0;
  virtual const common::QMX_String& getDefaultSectorName() const = 0;
  virtual bool getTranslateDelayData() const = 0;
  virtual bool getSnapshotService() const = 0;
  // While the connection is not ready, keeps the request for the next
  // connect and returns true; false when it is ready.
  virtual bool holdIfNotReady(support::SmartPtr<common::Message>& msg) = 0;
  // The adapter takes an open request in hand: false when the connection
  // withdrew it meanwhile (it is dropped unanswered). Every true is
  // followed by endRequest() once its answer or failure is handed over.
  // Several are in hand at once while one request asks for their items
  // together.
  virtual bool beginRequest(const common::Message* msg) = 0;
  virtual void endRequest(const common::Message* msg) = 0;
  // True while the socket is connected and requests go to the adapter.
  virtual bool isReady() const = 0;

  // Items kept open. An item whose answer leaves its stream open
  // ("snapshotService" false and not a snapshot request) is kept by the
  // connection, by its handle, until a later answer ends its stream, its
  // handle is closed or its subscriber or client closes everything here.
  // When the socket is lost each kept item is told stale (status state 2)
  // once; once the connection is back (after its Up status) the
  // concentrator is asked for each again with a request of the connection's
  // own, whose answer refreshes the image the client has (message type 2)
  // and tells it ok. A lost socket does not fail such a request: the item
  // stays stale and is asked again at the next connect. Adapter thread.
  enum class AskedAs {
    Fresh,           // a request of the session
    Again,           // the connection's own, for an item it keeps
    NoLongerWanted,  // the connection's own, for an item it no longer keeps
  };
  virtual AskedAs askedAs(const MarketDataSubOpenReqMsg& msg) = 0;
  // The answer to `request` left its stream open: the item is kept (a
  // request asked again keeps the request the item was first kept with).
  virtual void keepItemOpen(const support::SmartPtr<MarketDataSubOpenReqMsg>& request) = 0;
  // The item's stream has ended (or its handle is closed): no longer kept.
  virtual void forgetItem(const common::HandleInt* handle) = 0;
  // Forgets every item of a subscriber (its close-all) or of a connection
  // client (its capability close); null matches nothing.
  virtual void forgetItemsOf(const common::EventSourceHandler* handler,
                             const ConnectionClient* client) = 0;
  // A subscriber's close of one item never reaches the adapter: the kept
  // items whose handles have closed since are dropped here, once every
  // kKeptSweepMs on the clock (`nowMs`), with the requests and handles they
  // hold; a table emptied to under a quarter of its buckets is made anew at
  // its size, so a universe dropped at once gives back its buckets too. The
  // record of answered requests drops those past their grace as well (else
  // only the next request would), and gives back its buckets once empty.
  // Adapter thread, between requests.
  static constexpr int64_t kKeptSweepMs = 1000;
  virtual void sweepKept(int64_t nowMs) = 0;

 protected:
  using SDOV_Connection::SDOV_Connection;
};

class SDOV_ConnectionImpl : public SDOV_ConnectionInt, public support::CalloutClient {
 public:
  enum Callout : intptr_t { DeleteCallout = 0, ConnectCallout = 1, WatchCallout = 2 };
  // How often the idle socket is looked at for a concentrator that closed it.
  static constexpr int kWatchIntervalMs = 500;
  // How long a connect that gave way to a client's shut-down or close waits
  // before it is made again (the client's close follows its shut-down well
  // within it).
  static constexpr int kGiveWayPauseMs = 500;

  static SDOV_ConnectionImpl* acquireImpl(const common::QMX_String& name,
                                          const common::EventSourceFactory* factory);

  bool init() override;
  bool isInitialized() const override { return state_.load() == 2; }
  void release() override;
  void dispose() override;
  // Not initialised: dropped. Not ready: kept in the pending queue (unless
  // the adapter is not running), except client shutdowns and capability
  // opens and closes, which go to the adapter at once, and open requests
  // put while the connection is down after a loss, which are not kept (the
  // session asks again once Up). Open requests are taken: held from here
  // until answered (holdsOpenRequest).
  void put(support::SmartPtr<common::Message>& msg) override;
  void processCallout(void* closure) override;

  void prepareForShutdown() override;
  RequestResult doSDOV_Request(nox::NoxMsg* request, nox::NoxMsg* reply,
                               const std::function<bool()>& abandoned) override;
  void reportLoss() override;
  void addSubjectToRequest(nox::NoxMsg* request, const common::QMX_String& subject) override;
  int32_t getConnectRetryInterval() const override { return connectRetryInterval_; }
  const common::QMX_String& getDefaultSectorName() const override { return defaultSectorName_; }
  bool getTranslateDelayData() const override { return translateDelayData_; }
  bool getSnapshotService() const override { return snapshotService_; }
  bool holdIfNotReady(support::SmartPtr<common::Message>& msg) override;
  bool beginRequest(const common::Message* msg) override;
  void endRequest(const common::Message* msg) override;
  bool holdsOpenRequest(const common::HandleInt* handle) override;
  AskedAs askedAs(const MarketDataSubOpenReqMsg& msg) override;
  void keepItemOpen(const support::SmartPtr<MarketDataSubOpenReqMsg>& request) override;
  void forgetItem(const common::HandleInt* handle) override;
  void sweepKept(int64_t nowMs) override;
  void forgetItemsOf(const common::EventSourceHandler* handler,
                     const ConnectionClient* client) override;
  // How long after its answer was handed over a request still counts as
  // held (its answer may wait in the session's queue), in milliseconds.
  static constexpr int64_t kAnswerGraceMs = 5000;

  // Settings as read (tests).
  const common::QMX_String& host() const { return host_; }
  int32_t port() const { return port_; }
  int32_t requestRetries() const { return requestRetries_; }
  int32_t delayBetweenRequestRetries() const { return delayBetweenRequestRetries_; }
  int32_t replyTimeout() const { return replyTimeout_; }
  // The keys of a connection's node, in the order they are read (the
  // service list is read between "sdovPort" and "defaultSectorName").
  static const config::KeyTable<SDOV_ConnectionImpl>& keys();
  bool isReady() const override { return ready_.load(); }
  uint32_t pendingCount();
  // Open requests taken and not answered yet.
  size_t takenCount();
  // Items with a request taken or answered within kAnswerGraceMs.
  size_t heldCount();
  // The adapter whose thread serves it (tests).
  SDOV_Adapter* adapter() const { return adapter_; }

 private:
  SDOV_ConnectionImpl(const common::ComponentName& name, const config::ConfigTree* tree,
                      logger::ComponentLogger& logger, const common::EventSourceFactory* factory);
  ~SDOV_ConnectionImpl() override;

  bool readConfiguration();
  // Every client that opened the connection has asked to close it (any
  // thread).
  bool unwanted() const;
  void adapterThreadInit();
  // Adapter thread, between requests: the concentrator closed the idle
  // connection.
  void watchIdleSocket();
  // Adapter thread: the socket is lost; every request taken is withdrawn
  // (those in hand too when `inHandToo`), requests are no longer kept,
  // each item they were for and each kept item is told stale once, and the
  // Down is due (reportLoss). A reconnect follows after `retryMs`.
  void socketLost(bool inHandToo, int32_t retryMs);
  void sendStatus(ConnectionStatus::State state, const char* text);
  // Under mutex_: records an open request as taken; forgets one (answered
  // or withdrawn); drops the answered records past their grace.
  void takeLocked(const common::Message* msg);
  void forgetLocked(const common::Message* msg, bool answered);
  void pruneLocked(int64_t nowMs);
  // Under mutex_, on a lost socket: every taken request but the one in
  // hand is withdrawn, and the pending queue emptied.
  void withdrawAllLocked();
  // Adapter thread: the socket is lost: every kept item not told so yet is
  // told stale; items whose handle is closed are forgotten.
  void tellKeptItemsStale();
  // Adapter thread: tells the item of the request stale ("Connection to
  // the concentrator lost"), not the end of its stream.
  void tellStale(const MarketDataSubOpenReqMsg& request, bool exiting);
  // Under mutex_, the connection ready again: every kept item told stale is
  // asked for again, after the requests that waited for this connect.
  void askKeptItemsAgainLocked();
  // Forgets the kept items whose handle is closed.
  void pruneKept();

  SDOV_AdapterPackageClass* package_ = nullptr;
  logger::ComponentLogger& logger_;
  // Guards state changes, the pending requests and their move to the
  // adapter.
  support::Mutex mutex_;
  std::atomic<int> state_{1};  // 1 created, 2 initialised, 3 failed
  SDOV_Adapter* adapter_ = nullptr;
  common::QMX_String host_;
  int32_t port_ = 4567;
  common::QMX_String defaultSectorName_;
  bool translateDelayData_ = true;
  bool snapshotService_ = false;
  int32_t requestRetries_ = 1;
  int32_t delayBetweenRequestRetries_ = 10;
  int32_t connectRetryInterval_ = -1;
  // The longest wait (ms) for the concentrator's handshake or one reply.
  int32_t replyTimeout_ = 30000;
  common::QMX_String applicationName_;
  common::QMX_String version_;
  bool configured_ = false;
  // Adapter thread.
  bool socketConnected_ = false;
  // A lost socket whose Down status is not sent yet.
  bool lossToReport_ = false;
  std::atomic<bool> ready_{false};
  // Adapter thread: a connect is under way (its wait gives way to client
  // shut-downs and closes).
  bool connecting_ = false;
  // Capability opens and closes put so far (each client puts one of each).
  std::atomic<int32_t> opensAsked_{0};
  std::atomic<int32_t> closesAsked_{0};
  nox::NoxDovSock* socket_ = nullptr;
  // The check of the request in progress (null between requests).
  const std::function<bool()>* abandoned_ = nullptr;
  support::Queue<support::SmartPtr<common::Message>> pending_;
  // Under mutex_: the connection has been up; a request put while it is
  // not ready since is not kept (the session asks again after Up).
  bool wasUp_ = false;
  // Under mutex_: the open requests taken and not yet answered, with their
  // handles (each message holds its handle, so the key stays valid while
  // the entry lives); by handle, how many are taken and when the last one
  // was answered; the answers in order, for the pruning; those in hand (the
  // items of the request being asked).
  struct Held {
    int taken = 0;
    int64_t answeredMs = -1;
  };
  std::unordered_map<const common::Message*, const common::HandleInt*> taken_;
  std::unordered_map<const common::HandleInt*, Held> held_;
  std::deque<std::pair<const common::HandleInt*, int64_t>> answered_;
  std::unordered_set<const common::Message*> inHand_;
  // Adapter thread: the items kept open, by handle (each entry's request
  // holds its handle, so the key stays valid while the entry lives): the
  // request the item was kept with, the connection's own request asking
  // for it again (null when none is under way), and whether it has been
  // told stale since its last answer.
  struct KeptItem {
    support::SmartPtr<MarketDataSubOpenReqMsg> request;
    support::SmartPtr<MarketDataSubOpenReqMsg> again;
    bool toldStale = false;
  };
  std::unordered_map<const common::HandleInt*, KeptItem> kept_;
  // Closed handles are looked for once the table has grown this far, and
  // by the sweep from this time on (0: at its first call).
  size_t keptPruneAt_ = 64;
  int64_t keptSweepDueMs_ = 0;
};

}  // namespace sessionLayer
}  // namespace qmx
