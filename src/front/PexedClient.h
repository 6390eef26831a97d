// The front's client object: the subscriptions made from q, and the client
// of the front's event queues that turns item and connection events into
// calls of q's `f`, `stt`, `rec` and `dis` (through KdbDelivery).
//
// Queues: each road (the service q names in ssub; a service group is one
// road) has a queue of its own for its items' events, made at its first
// ssub, so one road's burst does not hold another's records behind it: a
// wake-up serves the roads with events waiting in turn, a slice each. The
// queue given at construction carries what is not an item's: connection,
// service and log events. It is served before each road's next event.
//
// A connection's rec[] and dis[] keep their place among that connection's
// own records and statuses, whichever road those wait on: as a connection
// event is stored, the count each road's queue has stored by then is noted
// (its cut). Its call waits until every road that carries the connection's
// items has dispatched what it held at the cut (the stale statuses a road
// already had when dis[] came reach q before it), and such a road gives
// nothing more to q until the call is made (rec[] before the images of the
// recovery it announces). A road carries the connections whose records it
// has delivered (each item event names the connection it came from); one
// that has delivered none yet is held for every connection. Roads that
// carry only other connections are not held: the small road beside a big
// one keeps its pace while the big one's connection call waits for its
// backlog. The calls themselves keep their order.
//
// Host thread only: q's entry points call ssub()/ussub(), and the queues are
// dispatched only from the front's read callback (getEvents()), so every
// processEvent() runs there too. Nothing here takes a lock.
//
// Connection events reach q as changes only: rec[] when a connection comes
// up, dis[] when it goes down, and nothing for a report that repeats the
// state q last heard for that connection (a connect retry that fails again
// while the connection is down). Each connection, by its name, has a state
// of its own; before its first report it has none, so its first report is
// told whichever it is: a front that starts while its server cannot be
// reached hears one dis[] and then nothing until rec[]. (The session reports
// a connection's state to the front as the front registers; one that is not
// up yet at that moment is told with dis[], followed by rec[] when it comes
// up.) With several connections, q hears each one's changes.
//
// q hears every item's records and statuses in the order they came: a
// status (stt), like rec[] and dis[], first hands the records gathered
// before it to f, so it never overtakes them; records alone still reach f
// in one call per wake-up.
//
// Item statuses reach q as they come (stt), except a stale status for an
// item q was already told is stale: one outage reported from several places
// (the server, the connection, the service's watch) is told once. An item
// q was told is stale stays so until its data comes back ("unchanged"
// statuses that come with a recovery change nothing): the first image or
// update after that which says the item is ok (servers send no separate
// status with their records unless asked to) is told ok too,
// stt[item;text;1] just before the record. So q hears one stale and one ok
// per item per outage, on every road.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/QualityOfService/QualityOfServiceRequest.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "events/Event/EventQueue.h"
#include "events/Event/Handle.h"
#include "events/Event/Message.h"
#include "front/ErrorText.h"
#include "front/KdbDelivery.h"

namespace qmx {
namespace common {
class Exception;
}
namespace sessionLayer {
class Connection;
class MarketDataSubscriber;
class MarketDataItemEvent;
}  // namespace sessionLayer

namespace front {

// The error text of a toolkit exception, one line (a q error is one line):
//   QMX EXCEPTION: <type>, <severity>, <classification>: <status text>[ [<parameter>]]
// type: InvalidUsageException or InvalidConfigurationException, left out
// (with its comma) for any other exception; severity: Error, Warning,
// Information or UNKNOWN Severity; classification: Anticipated, Internal,
// External, IncorrectAPIUsage, ConfigurationError or UNKNOWN
// Classification; status text: the exception's, or "Unknown Exception
// Type!"; parameter (configuration exceptions only): its name, a blank, its
// value, in brackets. Line breaks and tabs in the texts become blanks.
std::string formatQmxException(const common::Exception& exception);
// Stores formatQmxException() as the front's error text (cut to 499).
void printQmxException(const common::Exception& exception, ErrorText& error);

// How much one call of getEvents() may dispatch before it returns to q.
// The time is q's wall time: on a loaded machine the thread may wait for a
// processor in the middle of a call, so the budget leaves room for that
// below the 10 ms a callback into q may take. The work bounds hold the
// call near the budget whatever the clock says: about 0.5 to 1.2 us per
// event on q's thread (the record copied into q's list and its item name
// looked up), so 8,192 events stay under 10 ms even on a slow processor;
// and a call copies at most 1 MiB of records (with a q object's header
// each) into q's lists, each new page of them a page fault on q's thread.
struct DispatchBudget {
  int64_t maxEvents = 8192;
  int64_t maxRecordBytes = 1024 * 1024;
  int64_t maxNanos = 3 * 1000 * 1000;  // 3 ms
};

class PexedClient : public common::Client {
 public:
  // `queue`: the queue of connection, service and log events (the caller's;
  // the client watches what is put on it until it is destroyed).
  PexedClient(common::EventQueue& queue, sessionLayer::MarketDataSubscriber* subscriber,
              KdbDelivery& delivery, ErrorText& error);
  // Drops the map and destroys the roads' queues (events still waiting in
  // them are let go); unsubscribes nothing (the subscriber's destroy() does).
  ~PexedClient() override;
  PexedClient(const PexedClient&) = delete;
  PexedClient& operator=(const PexedClient&) = delete;

  // Registers for connection, service and entitlement events on the queue.
  void init();
  // 0, or -1 with the error text set: a toolkit exception's text, or one
  // that names the pair: "ssub: empty service or item name in
  // `service`item" and "ssub: service name longer than 255 characters in
  // `service`item" (and "item name"), refused before the toolkit is asked,
  // ussub the same with "ussub:"; "ssub: no subscription made for
  // `service`item" (the toolkit made none), "ussub: no subscription held
  // for `service`item", "ussub: invalid handle for `service`item". A
  // refused ssub keeps nothing.
  // Subscribing a pair already held makes no request, unless its stream
  // was ended by the toolkit (a closed item): then it is asked for again.
  // Dropping a pair whose stream has ended just forgets it.
  int ssub(const std::string& service, const std::string& item);
  int ussub(const std::string& service, const std::string& item);
  // What ssub / ussub would refuse before asking the toolkit, with the same
  // error text, checked without changing anything: 0, or -1 with the error
  // text set. ssub and ussub alike: an empty name, or a name longer than
  // the subscriber takes (255 characters), with the same text. ussub also:
  // a pair not held, or one held without a handle.
  // q's entry points check every item of a call first, so a refused call
  // subscribes or drops none of its items.
  int checkSsub(const std::string& service, const std::string& item);
  int checkUssub(const std::string& service, const std::string& item);
  // The queue of the road `service`, made with the notification client
  // registered on the first call for that service. Kept until the client
  // goes, also when none of its items is held any more.
  common::EventQueue& roadQueue(const std::string& service);
  size_t roadCount() const { return roads_.size(); }
  // The client told of every event put on any of the front's queues (the
  // host's wake-up), registered on each; nullptr for none. Host thread.
  void setNotificationClient(common::DispatchableNotificationClient* client);

  // Dispatches the queues until they are drained or the budget is spent
  // (the event that reaches the byte bound is the call's last): the roads
  // with events waiting in turn, kSliceEvents each, the queue of connection
  // events before each road's event when something was put on it. Then hands the
  // burst's records to q in one call (those after its last status, rec[] or
  // dis[]: the ones before went to q ahead of it). A road held back by a
  // connection call that waits (see above) is passed over in its turn. True
  // when events were left in a queue, when a connection call still waits,
  // or when a producer held a queue's store lock (nothing more was taken
  // from it: the host calls again rather than wait for it). An exception out
  // of a dispatch is written to the standard error stream and dispatching
  // goes on.
  bool getEvents(const DispatchBudget& budget);
  // Events a road dispatches in a row while others wait their turn.
  static constexpr int64_t kSliceEvents = 256;
  void processEvent(const common::Event& event) override;
  // Asks the subscriber to drop every subscription.
  void cleanup();

  size_t subscriptionCount() const { return map_.size(); }
  // Pairs held whose stream the toolkit has ended.
  size_t endedCount() const;
  common::Handle* connectionHandle() const { return connectionHandle_; }
  // Items whose last status told to q was stale.
  size_t staleCount() const { return staleCount_; }

 private:
  // 0, or -1 with the error text set to "<entry>: <why> in `service`item"
  // for a pair whose names no subscription can have (empty, or longer than
  // the subscriber takes).
  int refuseNames(const char* entry, const std::string& service, const std::string& item);
  // Lets go of the bytes held for the records gathered so far.
  void releaseGathered();
  // Hands the records gathered so far to f, before a call of stt, rec or
  // dis, and lets go of their bytes once f has returned.
  void publishGathered();
  // Bytes of every record gathered, those handed to f already included:
  // what a call of getEvents weighs against its budget.
  long bytesGathered() const { return gatheredBytes_ + publishedBytes_; }

  // Counts the puts on the queue of connection events and passes each on to
  // the host's notification client. Called on the putting thread.
  class PutWatch : public common::DispatchableNotificationClient {
   public:
    void notify(common::Dispatchable& dispatchable, void* closure) override;
    std::atomic<uint64_t> puts{0};
    std::atomic<common::DispatchableNotificationClient*> next{nullptr};
  };
  struct Road {
    std::string service;
    common::EventQueue* queue;
    // The names of the connections whose item events it delivered, those
    // connections, and the last of them (its name is looked up only for a
    // connection not seen on the road before).
    std::vector<std::string> connections;
    std::vector<const sessionLayer::Connection*> froms;
    const sessionLayer::Connection* lastFrom = nullptr;
  };
  // Notes, as each connection event is stored on queue_, what each road
  // had stored by then (by road, in the order made). The putting thread
  // appends, q's thread takes; the mutex guards both lists.
  class CutWatch : public common::EventAppendWatch {
   public:
    void appended(const common::EventMsg& msg, uint32_t place) override;
    // q's thread, as a road is made.
    void addRoad(common::EventQueue* queue);
    // The cut of the connection event stored at `place` (those of earlier
    // places, events not dispatched, are let go); false when none was noted.
    bool take(uint32_t place, std::vector<uint32_t>* stored);

   private:
    struct Cut {
      uint32_t place;
      std::vector<uint32_t> stored;
    };
    std::mutex mutex_;
    std::vector<common::EventQueue*> roads_;
    std::deque<Cut> cuts_;
  };
  // A change of a connection's state not told to q yet: it waits for the
  // roads that carry the connection to reach its cut.
  struct ConnectionCall {
    std::string connection;
    int32_t state;
    std::vector<uint32_t> stored;  // the cut; empty when none was noted
  };

  // One dispatchIfFree() of `queue`, an exception reported and counted as
  // a delivery.
  int32_t dispatchOne(common::EventQueue& queue);
  void nextRoad();
  // Whether the road delivers events of the connection: it did, or it has
  // delivered none that named their connection yet.
  bool carries(const Road& road, const std::string& connection) const;
  // True when a connection call waiting for q holds road `i` back: the road
  // carries its connection and has dispatched everything up to its cut.
  bool roadHeld(size_t i) const;
  // Makes the waiting connection calls, in order, whose roads reached their
  // cuts.
  void tellDueCalls();
  // Notes the connection an event of road `serving_` came from.
  void noteConnection(const sessionLayer::Connection* from);

  common::EventQueue& queue_;
  PutWatch watch_;
  CutWatch cuts_;
  // Connection calls waiting for their roads, in the order they came.
  std::deque<ConnectionCall> calls_;
  // The road whose event is being dispatched; roads_.size() or more: none.
  size_t serving_ = SIZE_MAX;
  // The puts on queue_ seen when it was last found drained.
  uint64_t mainSeen_ = 0;
  std::vector<Road> roads_;
  size_t lastRoad_ = 0;  // roadQueue()'s last answer
  size_t cursor_ = 0;    // the road whose slice runs
  int64_t slice_ = 0;    // its events dispatched in this slice
  common::DispatchableNotificationClient* notifier_ = nullptr;
  sessionLayer::MarketDataSubscriber* subscriber_;
  // Bytes of the records gathered since the last publish, held in the item
  // event pool's count until f has returned (see holdDelivered()).
  long gatheredBytes_ = 0;
  // Bytes of the records handed to f ahead of a status (publishGathered()).
  long publishedBytes_ = 0;
  // The event being dispatched called into q before its record was
  // gathered (recordState()): getEvents() reads the clock after it.
  bool calledQ_ = false;
  KdbDelivery& delivery_;
  ErrorText& error_;
  common::Handle* connectionHandle_ = nullptr;
  common::QualityOfServiceRequest qos_;
  sessionLayer::MarketDataItemSub itemSub_;
  using Key = std::pair<std::string, std::string>;  // (service, item)
  struct Subscription {
    common::Handle* handle = nullptr;
    bool ended = false;      // the stream's last event came
    bool toldStale = false;  // q was told it is stale, and not yet that it is ok
  };
  using Map = std::map<Key, Subscription>;

  // Notes that the stream of `handle` ended.
  void streamEnded(const common::Handle* handle);
  // Notes the state of a status for the stream of `handle`: false for a
  // stale status q need not hear (it was told the item is stale already).
  bool statusTold(const common::Handle* handle, int32_t state);
  // A record that says its item is ok: when q was last told the item is
  // stale, q hears the ok status too, before the record. False when q
  // dropped the item meanwhile (in the f handed the records before, or in
  // that stt): the record is not gathered.
  bool recordState(const sessionLayer::MarketDataItemEvent& event, const char* item);
  // publishGathered(), then whether the stream of `handle` is still held,
  // or was not held before (q's f may drop items).
  bool publishHeld(const common::Handle* handle);
  // Tells q of a change of a connection's state (rec[] / dis[]).
  void connectionState(const std::string& name, int32_t state);

  Map map_;
  // The map's entries by their handle (entries with a handle only).
  std::unordered_map<const common::Handle*, Map::iterator> byHandle_;
  // Entries with toldStale set.
  size_t staleCount_ = 0;
  // The last state told to q for each connection, by its name: 1 up, 2
  // down. A connection not here has told nothing yet.
  std::map<std::string, int32_t> connectionStates_;
};

// The logger monitor's client: takes every log line event and drops it.
class AppLoggerClient : public common::Client {
 public:
  void processEvent(const common::Event& event) override;
};

}  // namespace front
}  // namespace qmx
