// The machinery of the "SDOV" connections: the package that sizes the item
// event pool and holds the adapter's loggers, shared by every connection of
// the process, and the adapter whose thread does a connection's socket work
// (connect and retry, snapshot requests) and answers its requests. Each
// connection has an adapter of its own: a connect, handshake or reply wait
// on one concentrator never holds another connection's requests. An adapter
// whose connection has gone stays, idle, for the next connection acquired
// (until the package's shut-down), so the threads number at most the
// connections alive at once. Built on the adapter skeleton
// (connections/Adapter/AdapterSkeleton.h). What is SDOV's own:
//   - the wait: a condition variable, no pipe. put() (one request or a whole
//     queue) and a callout asked for from another thread signal it; the
//     thread otherwise wakes every "mainLoopTimerInterval" milliseconds (100,
//     at least 50), or sooner when a callout falls due. While requests remain
//     queued it does not wait at all;
//   - the batch: "requestQueueReadThreshold" requests per turn (1, at least
//     1) and the item opens queued after them while one concentrator
//     request has room for their subjects (asked for together at the end of
//     the turn, SDOV_AdapterMsgHandler.h), turns back to back while requests
//     remain, the due callouts run between them; "initTimeout" (-1: no limit; other values at least
//     100 ms);
//   - "statusMap" (and "logFullStatusMap"): the shared NOX_Converter's
//     status map, logged as it was applied;
//   - the package does not clear the item event pool when it goes (the
//     PEXED and LUME3 packages, which share the pool, do);
//   - back-pressure: at the bound on item events waiting for the
//     application (ItemEventBound) a turn serves no request unless a
//     client shut-down or close waits (10 ms at most): no snapshot is asked
//     of the concentrator, the requests wait in the queue, until both are
//     below three quarters of their bound.
//
// Every snapshot request blocks its connection's thread for its tries and
// pauses: a slow concentrator holds back the requests of its own connection
// only. A request every item of which is closed while it waits, or that the
// thread's stop finds waiting, is given up at once, so neither a closing subscriber nor
// the process's exit waits for a stalled concentrator's reply time-out. A
// connect gives way the same way to a client shut-down or a capability
// close put for the thread (it is tried again after them), and to the
// thread's stop. The status map is applied by the first adapter alive (the
// others read the same configuration and share its converter).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/QMX_String.h"
#include "connections/Adapter/AdapterConnection.h"
#include "connections/Adapter/AdapterSkeleton.h"
#include "connections/Adapter/ItemEventBound.h"
#include "foundation/Support/OS/ConditionVariable.h"

namespace qmx {
namespace config {
class ConfigTree;
}
namespace logger {
class ComponentLogger;
}

namespace sessionLayer {

class NOX_Converter;
class SDOV_AdapterMsgHandler;

class SDOV_AdapterPackageClass : public AdapterTypePackage {
 public:
  // The context's package with one more reference, created on first use
  // (item event pool sized, package registered); null when the context's
  // database or loggers cannot be had.
  static SDOV_AdapterPackageClass* initialize();
  static const common::QMX_String& staticName();
  // The bound on item events waiting for the application, and on their
  // bytes (ItemEventBound; 0: none).
  long maxOutstanding() const { return maxOutstanding_; }
  long maxOutstandingBytes() const { return maxOutstandingBytes_; }

 protected:
  // The pool is shared with the PEXED and LUME3 packages and stays.
  void clearPool() override {}

 private:
  explicit SDOV_AdapterPackageClass(const Resources& resources);

  long maxOutstanding_ = ItemEventBound::kDefaultMaxOutstanding;
  long maxOutstandingBytes_ = ItemEventBound::kDefaultMaxOutstandingBytes;
};

// Base of the SDOV connection: connection type 3.
class SDOV_AdapterConnection : public AdapterConnection {
 public:
  SDOV_AdapterConnection(const common::ComponentName& name, const config::ConfigTree* tree,
                         logger::ComponentLogger& logger, const common::EventSourceFactory* factory)
      : AdapterConnection(name, tree, logger, SDOV, factory) {}
};

class SDOV_Adapter : public AdapterSkeleton {
 public:
  // An adapter for one connection, with one more reference (and one more
  // package reference), its thread started: an idle one (no reference
  // held) or a new one; null when the package, the configuration or the
  // thread cannot be had.
  static SDOV_Adapter* acquire();
  // Stops and destroys every adapter (the package's shutdown).
  static void packageShutdown();
  // Stops every adapter's thread; the number listed.
  static int shutdownThreads();
  static int adapterCount();
  // The status converter every SDOV adapter shares, made on first use and
  // deleted with the last adapter.
  static NOX_Converter* getNoxConverter();

  // Client shut-downs and capability closes put for the thread and not
  // taken by it yet (any thread): a connect under way gives way to them,
  // so a closing client never waits behind a concentrator that does not
  // answer.
  void noteControlPut() { controlsWaiting_.fetch_add(1); }
  bool controlWaiting() const { return controlsWaiting_.load() > 0; }

  virtual int32_t getRequestQueueReadThreshold() const = 0;
  virtual int32_t getMainLoopTimerInterval() const = 0;
  virtual int32_t getInitTimeout() const = 0;
  // Times the thread was woken by a signal (tests).
  virtual long wakeSignals() const = 0;
  // A pipe written whenever the thread is woken (a request put, its stop):
  // the concentrator client's waits watch it and empty it, so a connect or
  // request under way gives way at once (-1: none).
  virtual int stopWakeFd() const { return -1; }

 protected:
  using AdapterSkeleton::AdapterSkeleton;
  ~SDOV_Adapter() override = default;
  // Counts a shut-down or close as taken, then handles the request.
  void handleRequest(support::SmartPtr<common::Message>& msg) override;

 private:
  std::atomic<int32_t> controlsWaiting_{0};
};

class SDOV_AdapterImpl : public SDOV_Adapter {
 public:
  SDOV_AdapterImpl(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                   SDOV_AdapterPackageClass* package);
  ~SDOV_AdapterImpl() override;

  int32_t getRequestQueueReadThreshold() const override { return batchSize(); }
  int32_t getMainLoopTimerInterval() const override { return mainLoopTimerInterval_; }
  int32_t getInitTimeout() const override { return initTimeout(); }
  long wakeSignals() const override { return wakeSignals_.load(); }
  const common::QMX_String& statusMapText() const { return statusMap_; }

  // Also wakes the thread, so it sees the request at once.
  void shutdownRequest() override;
  int stopWakeFd() const override { return wakeFds_[0]; }

 protected:
  bool waitForWork() override;
  bool readTypeConfiguration() override;
  void stopWaiting() override;
  void wakeWithoutPipeLocked() override;

 private:
  void signalWake();

  int32_t mainLoopTimerInterval_ = 100;
  ItemEventBound bound_;
  common::QMX_String statusMap_;
  // The thread's wake-up: `woken_` under the variable's mutex, set by a
  // signal and cleared by the thread when it wakes.
  support::ConditionVariable wake_;
  bool woken_ = false;
  std::atomic<long> wakeSignals_{0};
  // Written with every wake-up (a full pipe already holds one), emptied by
  // the concentrator client's waits and by waitForWork(); both ends
  // non-blocking.
  int wakeFds_[2] = {-1, -1};
  // The connections the turn's sweep of kept items walks.
  std::vector<AdapterConnection*> swept_;
};

}  // namespace sessionLayer
}  // namespace qmx
