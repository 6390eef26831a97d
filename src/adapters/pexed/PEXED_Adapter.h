// The machinery every connection of type "PEXED" shares: the package that
// sizes the item event pool and holds the adapter's loggers, and the one
// adapter thread that drives the source/sink library for all of them. Both
// are built on the adapter skeleton (connections/Adapter/AdapterSkeleton.h),
// which holds the package's references and resources, the thread's turns,
// the drain and the shut-down. What is PEXED's own:
//   - the wait: poll() on the descriptor of every connection that is up plus
//     the request pipe, for at most the smallest dispatch interval among
//     those connections (1 s without any), cut short by the next callout;
//     then every connection with a descriptor is dispatched, up or not,
//     ready or not (the library runs its keep-alives and recovery there),
//     and one whose descriptor reports urgent data handles it as an I/O
//     exception;
//   - the wake-up: put() writes one byte "0" into the pipe when the queue
//     goes from empty to one message while no byte is pending, and a callout
//     asked for "at once" from another thread wakes the thread the same way;
//   - the batch: "requestQueueReadThreshold" requests per turn (1 by
//     default), so library dispatch interleaves with request handling; the
//     requests after it that call no library function (connection opens and
//     closes, client shut-downs, close-alls with nothing left to close) are
//     served in the same turn, so a session's start or teardown over many
//     connections does not cost a pass of dispatch per connection;
//   - the drain pause: "mainLoopTimerInterval" (100 ms, 50 to 100000);
//   - back-pressure: while the item events handed to sessions and not yet
//     given back number "maxOutstanding" (pool node) or more, or hold
//     "maxOutstandingBytes" or more (with the records of the batch being
//     handed to q), a turn polls only the pipe (10 ms at
//     most) and dispatches no connection, so the kernel's socket buffers
//     fill and the server holds back; reading resumes once both are below
//     three quarters of their bound. Nothing is dropped;
//   - item events given back (on the thread that dispatches them, q's) are
//     all kept by the pool; the adapter thread deletes those past the
//     pool's return rule once they have stayed past it for a second, so q's
//     thread frees no memory the adapter thread allocated and never waits
//     for its allocator's lock, and a warm stream builds no new messages;
//   - memory given back: once a backlog has drained and stayed drained for
//     a second, the item event pool's idle messages make way for a fresh
//     reserve of its initial size (without the buffers they grew) and the
//     allocator is asked to return its free pages to the system, at a turn
//     when no dispatch into q is under way (GiveBackGate);
//   - lingering channels: a channel whose connection has gone is dispatched
//     a while longer, until the library has finished its dismount;
//   - the shared headline permission parser.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/QMX_String.h"
#include "connections/Adapter/AdapterSkeleton.h"
#include "connections/Adapter/ItemEventBound.h"

struct PEXInterface_45;

namespace qmx {
namespace config {
class ConfigTree;
}  // namespace config
namespace logger {
class ComponentLogger;
}  // namespace logger

namespace sessionLayer {

class headlinePermParser;
class PEXED_AdapterMsgHandler;
class PEXED_ConnectionImpl;

class PEXED_AdapterPackageClass : public AdapterTypePackage {
 public:
  // The context's package with one more reference, created on first use
  // (item event pool sized, package registered). Null when the context's
  // configuration database or loggers cannot be had.
  static PEXED_AdapterPackageClass* initialize();

  static const common::QMX_String& staticName();

  // The item event pool settings read from a pool node (null: none).
  // maxOutstanding: item events out at once before the adapter stops
  // reading (0: no bound); maxOutstandingBytes: the same in the bytes those
  // events hold. A negative or non-numeric value leaves the default and
  // sets the key's Invalid flag.
  static constexpr long kDefaultMaxOutstanding = ItemEventBound::kDefaultMaxOutstanding;
  static constexpr long kDefaultMaxOutstandingBytes = ItemEventBound::kDefaultMaxOutstandingBytes;
  struct PoolSettings : ItemEventBound::Settings {
    long initialSize, increment, extraSpace, resizeThreshold, minAvailable, maxAvailable, factor;
  };
  static PoolSettings readPoolSettings(const config::ConfigTree* node);
  long maxOutstanding() const { return _maxOutstanding; }
  long maxOutstandingBytes() const { return _maxOutstandingBytes; }

 protected:
  void clearPool() override;

 private:
  explicit PEXED_AdapterPackageClass(const Resources& resources);

  long _maxOutstanding = kDefaultMaxOutstanding;
  long _maxOutstandingBytes = kDefaultMaxOutstandingBytes;
};

// When to give back the memory a backlog of item events held: once the
// bytes out have stayed below the drained level for the quiet time, after
// they reached the worth level at some moment since the last give-back. A
// stream that q keeps up with never reaches the worth level, so memory is
// given back once per burst, not on every quiet turn.
class BacklogTrim {
 public:
  static constexpr int64_t kQuietNs = 1000LL * 1000 * 1000;
  // Levels for a byte bound (0: none).
  explicit BacklogTrim(long maxBytes);
  BacklogTrim(long worthBytes, long drainedBytes, int64_t quietNs)
      : worth_(worthBytes), drained_(drainedBytes), quietNs_(quietNs) {}
  // Called on every turn with the bytes out and the monotonic time; true
  // once when the memory is due to be given back.
  bool due(long bytesOut, int64_t nowNs);

 private:
  long worth_;
  long drained_;
  int64_t quietNs_;
  bool backlog_ = false;
  bool quiet_ = false;
  int64_t quietSince_ = 0;
};

// When to trim the item event pool by its return rule: only the idle
// messages the rule has found surplus on every turn for the settle time.
// Under a stream the number of events in use swings with each of q's calls;
// trimming at every low would delete messages (and their buffers) that the
// next high builds again, so a warm stream would keep allocating.
class SettledPoolTrim {
 public:
  static constexpr int64_t kSettleNs = 1000LL * 1000 * 1000;
  explicit SettledPoolTrim(int64_t settleNs = kSettleNs) : settleNs_(settleNs) {}
  // Called on every turn with the rule's surplus now and the monotonic
  // time; the number of idle messages to delete now: the least surplus seen
  // since the window opened, once it has been open for the settle time. A
  // turn without surplus closes the window.
  long due(long surplus, int64_t nowNs);

 private:
  int64_t settleNs_;
  bool open_ = false;
  int64_t since_ = 0;
  long least_ = 0;
};

// The adapter: one per process, shared by every PEXED connection.
class PEXED_Adapter : public AdapterSkeleton {
 public:
  // The adapter with one more reference (and one more package reference),
  // its thread started; null when the package, the configuration or the
  // thread cannot be had.
  static PEXED_Adapter* acquire();
  // Stops and destroys every adapter (the package's shutdown).
  static void packageShutdown();
  // Stops every adapter's thread; the number stopped.
  static int shutdownThreads();
  // The shared headline permission parser.
  static headlinePermParser* getHeadlinePermParser();
  // Process exit: shuts the context down (the adapters still serving), then
  // stops, detaches and deletes every adapter still listed. Connections left
  // alive keep no adapter.
  static void atexitCleanupAll();
  // Adapters listed (tests).
  static int adapterCount();

  // Gives back every closure of the connection; adapter thread.
  virtual void cleanUpAdapterClosuresForConnection(PEXED_ConnectionImpl* c) = 0;
  // Keeps dispatching a channel whose connection has gone until the library
  // has finished its dismount (the server's answer closes it); adapter thread.
  virtual void lingerChannel(int channel) = 0;

  // The monotonic time (ns) at which the connection being dispatched began
  // its pass, 0 outside one; adapter thread. Item events made in the pass
  // carry it as their creation time, so a pass reads the clock once rather
  // than once per event.
  int64_t passArrivalNs() const { return passArrivalNs_; }
  void setPassArrivalNs(int64_t ns) { passArrivalNs_ = ns; }

 protected:
  using AdapterSkeleton::AdapterSkeleton;
  ~PEXED_Adapter() override = default;

 private:
  int64_t passArrivalNs_ = 0;
};

class PEXED_AdapterImpl : public PEXED_Adapter {
 public:
  PEXED_AdapterImpl(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                    PEXED_AdapterPackageClass* package);
  ~PEXED_AdapterImpl() override;

  void cleanUpAdapterClosuresForConnection(PEXED_ConnectionImpl* c) override;
  void lingerChannel(int channel) override;

  int32_t requestQueueReadThreshold() const { return batchSize(); }
  int32_t mainLoopTimerInterval() const { return drainPauseMs(); }
  PEXED_AdapterMsgHandler& msgHandler();
  // The bounds on item events out and on their bytes (0: none) and whether
  // reading is paused because one was reached.
  long maxOutstanding() const { return bound_.maxOutstanding(); }
  long maxOutstandingBytes() const { return bound_.maxOutstandingBytes(); }
  bool isReadingPaused() const { return bound_.paused(); }
  // Item events handed out of the pool and not yet given back.
  static long outstandingItemEvents();
  // Bytes those item events hold, and the records copied out of them into
  // the batch being handed to q.
  static long outstandingItemEventBytes();
  // Times memory was given back after a backlog drained (tests).
  long memoryGiveBacks() const { return givenBack_.load(std::memory_order_relaxed); }

  static const common::QMX_String& className();

  // Asks the thread to stop and wakes it from its wait, so a shut-down does
  // not wait out the longest wait of a turn.
  void shutdownRequest() override;

 protected:
  bool waitForWork() override;
  bool readTypeConfiguration() override;
  void forgetConnectionsAtExit() override;
  void verifyDisposable() override;
  PolledConnection* polled(AdapterConnection* c) override;

 private:
  // Pauses or resumes reading by the count of item events out; true while
  // paused (the turn then only serves the pipe).
  bool holdBackReading();
  // Trims the item event pool by its return rule once the surplus has
  // settled, and renews it and trims the allocator once a backlog has
  // drained; the allocator only while no dispatch is under way
  // (GiveBackGate), tried again on later turns until then.
  void giveBackMemory();
  void serveLingeringChannels();

  ItemEventBound bound_;
  BacklogTrim trim_{0};
  SettledPoolTrim poolTrim_;
  bool allocatorTrimDue_ = false;  // adapter thread only
  std::atomic<long> givenBack_{0};
  // Channels being dismounted (channel, passes left); adapter thread only.
  std::vector<std::pair<int, int>> lingering_;
};

}  // namespace sessionLayer
}  // namespace qmx
