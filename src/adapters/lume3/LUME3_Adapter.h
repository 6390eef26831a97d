// The machinery every "LUME3" and "QZ" connection and every LUME3 bus
// transport shares: the package that sizes the item event pool and holds the
// adapter's loggers, and the one adapter thread that runs the process bus
// event loop for all of them. Built on the adapter skeleton
// (connections/Adapter/AdapterSkeleton.h). What is LUME3's own:
//   - the wait: the process bus event loop (the host-loop session of
//     kvtEvmInitCst), which serves every bus session and transport the
//     connections open; it returns to the skeleton's turn on every
//     main-loop timer tick ("mainLoopTimerInterval", 100 ms, at least 5) and
//     whenever the request pipe holds a byte;
//   - the wake-up: put() writes one byte into the pipe when the queue goes
//     from empty to one request while no byte is pending;
//   - the batch: "requestQueueReadThreshold" requests per turn (1, at least
//     1); "initTimeout" (-1: no limit; other values at least 100 ms);
//   - "statusMap" (and "logFullStatusMap"): the shared NOX_Converter's
//     status map, logged as it was applied;
//   - the closure manager's keys, "closureRecycleTimerFactor" and
//     "closureTimeOfLife";
//   - back-pressure: at the bound on item events waiting for the
//     application (ItemEventBound: "maxOutstanding" and
//     "maxOutstandingBytes" of the item event pool's node) a turn runs no
//     pass of the bus loop, only serves requests (10 ms at most), so the
//     daemon's socket fills and the daemon holds back; the loop runs again
//     once both are below three quarters of their bound.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/QMX_String.h"
#include "connections/Adapter/AdapterConnection.h"
#include "connections/Adapter/AdapterSkeleton.h"
#include "connections/Adapter/ItemEventBound.h"

namespace qmx {
namespace config {
class ConfigTree;
}
namespace logger {
class ComponentLogger;
}
namespace nox {
class NoxSession;
class _NoxEventId;
}  // namespace nox

namespace sessionLayer {

class LUME3_AdapterMsgHandler;
class NOX_Converter;

class LUME3_AdapterPackageClass : public AdapterTypePackage {
 public:
  // The context's package with one more reference, created on first use
  // (item event pool sized, package registered); null when the context's
  // database or loggers cannot be had.
  static LUME3_AdapterPackageClass* initialize();
  static const common::QMX_String& staticName();
  // The bound on item events waiting for the application, and on their
  // bytes (ItemEventBound; 0: none).
  long maxOutstanding() const { return maxOutstanding_; }
  long maxOutstandingBytes() const { return maxOutstandingBytes_; }

 protected:
  void clearPool() override;

 private:
  explicit LUME3_AdapterPackageClass(const Resources& resources);

  long maxOutstanding_ = ItemEventBound::kDefaultMaxOutstanding;
  long maxOutstandingBytes_ = ItemEventBound::kDefaultMaxOutstandingBytes;
};

// Common base of the LUME3 connection, the QZ connection and the LUME3 bus
// transport: the bus names and the connect retry interval.
class LUME3_AdapterConnection : public AdapterConnection {
 public:
  LUME3_AdapterConnection(const common::ComponentName& name, const config::ConfigTree* tree,
                          logger::ComponentLogger& logger, ConnectionType type,
                          const common::EventSourceFactory* factory)
      : AdapterConnection(name, tree, logger, type, factory) {}

  virtual const common::QMX_String& getService() const { return service_; }
  virtual const common::QMX_String& getDaemon() const { return daemon_; }
  virtual const common::QMX_String& getNetwork() const { return network_; }
  virtual int32_t getConnectRetryInterval() const { return connectRetryInterval_; }

 protected:
  common::QMX_String service_;
  common::QMX_String daemon_;
  common::QMX_String network_;
  int32_t connectRetryInterval_ = -1;
};

class LUME3_Adapter : public AdapterSkeleton {
 public:
  // The adapter with one more reference (and one more package reference),
  // its thread started; null when the package, the configuration or the
  // thread cannot be had.
  static LUME3_Adapter* acquire();
  // Stops and destroys every adapter (the package's shutdown).
  static void packageShutdown();
  // Stops every adapter's thread; the number listed.
  static int shutdownThreads();
  // The process bus session; null while no adapter exists.
  static nox::NoxSession* getNoxSession();
  // The same for code on the adapter thread, without the class lock (a
  // package shutdown holds it while it waits for that thread).
  static nox::NoxSession* busSession();
  // The status converter the connections share; null while no adapter exists.
  static NOX_Converter* getConverter();
  static int adapterCount();
  // Library unload: shuts the context down, then tears down what is left.
  static void atexitCleanupAll();

  // Connection state changes of a LUME3 connection to the drivers; adapter
  // thread.
  virtual void processConnectionUp(LUME3_AdapterConnection* c) = 0;
  virtual void processConnectionDown(LUME3_AdapterConnection* c) = 0;
  // A connection lost that does not recover its items itself: its item
  // subscriptions are told stale; adapter thread.
  virtual void processConnectionLost(LUME3_AdapterConnection* c) = 0;
  virtual void processConnectionStale(LUME3_AdapterConnection* c) = 0;
  // One service (bus feed) of the connection is down: its item
  // subscriptions are parked for recovery, asked for again when it is up
  // (processConnectionUp); adapter thread.
  virtual void processServiceDown(LUME3_AdapterConnection* c, const char* feed) = 0;
  // The bus daemon dropped data for the connection, which stays up: its
  // item subscriptions are told stale and asked for again (fresh images);
  // adapter thread.
  virtual void processDataLost(LUME3_AdapterConnection* c) = 0;
  // A connection that goes: its parked subscriptions and its contribution
  // closures end; adapter thread.
  virtual void cleanupDelayedUnsubscription(Connection* c) = 0;
  virtual void cleanupContributionClosures(Connection* c) = 0;

  // Client shut-downs and capability closes put for the thread and not
  // taken by it yet (any thread).
  void noteControlPut() { controlsWaiting_.fetch_add(1); }
  bool controlWaiting() const { return controlsWaiting_.load() > 0; }
  // A connect to the bus daemon is not begun while the thread's stop or a
  // client shut-down or close waits for the thread: it would only hold
  // them up and then give way. True when it waits: `client` is called back
  // with `closure` to try again after the waiting requests this turn
  // serves (not once the thread stops). Adapter thread.
  bool connectWaits(support::CalloutClient& client, void* closure);
  // Around a connect to the bus daemon on the adapter thread: the bus
  // transports' connect tries and waits give way to a waiting shut-down or
  // close and to the thread's stop (the connect fails and is tried again
  // later), so a closing client or q's exit never waits for them.
  // The scope also hands the transports the adapter's wake descriptor,
  // readable once the thread is asked to stop: a connect waiting for a
  // daemon that accepts and never answers gives way to the stop at once
  // (to a waiting shut-down or close at its next check).
  class ConnectScope {
   public:
    explicit ConnectScope(LUME3_Adapter* adapter);
    ~ConnectScope();
    ConnectScope(const ConnectScope&) = delete;
    ConnectScope& operator=(const ConnectScope&) = delete;

   private:
    LUME3_Adapter* previous_;
  };

  // Readable once the thread is asked to stop, until the bus loop reads it
  // (connects never do); -1 when there is none.
  virtual int stopWakeFd() const { return -1; }

  // Adapter thread, after an item event went to `client`: once the bus
  // loop has done the work that was ready (its next pass, before it waits),
  // the client is told nothing more is coming for now, so the session hands
  // the events on at once instead of holding them for its batch interval.
  // Nothing on a thread that is not an adapter's (drivers run by tests).
  static void noteItemEventHandedTo(ConnectionClient* client);

 protected:
  using AdapterSkeleton::AdapterSkeleton;
  ~LUME3_Adapter() override = default;
  // Counts a shut-down or close as taken, then handles the request.
  void handleRequest(support::SmartPtr<common::Message>& msg) override;
  // Arranges for tellNotedClientsIdle() on the bus loop's next pass.
  virtual void armIdleStep() {}

 private:
  std::atomic<int32_t> controlsWaiting_{0};
};

class LUME3_AdapterImpl : public LUME3_Adapter {
 public:
  LUME3_AdapterImpl(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                    LUME3_AdapterPackageClass* package);
  ~LUME3_AdapterImpl() override;

  void processConnectionUp(LUME3_AdapterConnection* c) override;
  void processConnectionDown(LUME3_AdapterConnection* c) override;
  void processConnectionLost(LUME3_AdapterConnection* c) override;
  void processConnectionStale(LUME3_AdapterConnection* c) override;
  void processServiceDown(LUME3_AdapterConnection* c, const char* feed) override;
  void processDataLost(LUME3_AdapterConnection* c) override;
  void cleanupDelayedUnsubscription(Connection* c) override;
  void cleanupContributionClosures(Connection* c) override;

  LUME3_AdapterMsgHandler& msgHandler();
  int32_t requestQueueReadThreshold() const { return batchSize(); }
  int32_t mainLoopTimerInterval() const { return mainLoopTimerInterval_; }
  const common::QMX_String& statusMapText() const { return statusMap_; }
  // Whether the bus is not read because the bound was reached.
  bool isReadingPaused() const { return bound_.paused(); }

 protected:
  bool waitForWork() override;
  bool readTypeConfiguration() override;
  void stopWaiting() override;
  // The skeleton's turns and drain, then the main-loop timer and the pipe
  // leave the bus loop.
  void runThread() override;

 public:
  // Also wakes the bus loop, so the request is seen without waiting for
  // the next main-loop tick.
  void shutdownRequest() override;
  int stopWakeFd() const override { return wakeFds_[0]; }

 protected:
 private:
  static void timerCallback(void* closure, nox::_NoxEventId* id);
  static void pipeCallback(void* closure, int fd, nox::_NoxEventId* id);
  static void wakeCallback(void* closure, int fd, nox::_NoxEventId* id);
  static void idleCallback(void* closure, nox::_NoxEventId* id);
  void armIdleStep() override;
  void unregisterFromLoop();

  int32_t mainLoopTimerInterval_ = 100;
  common::QMX_String statusMap_;
  ItemEventBound bound_;
  nox::_NoxEventId* timerId_ = nullptr;
  nox::_NoxEventId* pipeIoId_ = nullptr;
  // Wakes the bus loop from another thread (shut-down); non-blocking.
  int wakeFds_[2] = {-1, -1};
  nox::_NoxEventId* wakeIoId_ = nullptr;
  // The one-shot timer of no delay that runs the idle step; null when none
  // is armed.
  nox::_NoxEventId* idleTimerId_ = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
