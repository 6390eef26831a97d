// The machinery every connection of type "PEXED" shares: the package that
// sizes the item event pool and holds the adapter's loggers, and the one
// adapter thread that drives the source/sink library for all of them.
//
// The thread's pass, in order:
//   1. due timed callouts (mounts, completion checks, contribution
//      time-outs, delayed closes) run;
//   2. poll() on the descriptor of every connection that is up plus the
//      wake-up pipe, for at most the smallest dispatch interval among those
//      connections (1 s without any), cut short by the next callout;
//   3. every connection with a descriptor is dispatched
//      (pexDispatchEvent on its own channel, all pending events), and a
//      connection whose descriptor reports urgent data handles it as an I/O
//      exception;
//   4. when the pipe is readable, up to "requestQueueReadThreshold" queued
//      requests go to the message handler;
//   5. the handler's per-pass work (closure garbage collection).
// Back-pressure: while the item events handed to sessions and not yet given
// back number "maxOutstanding" (pool node) or more, a pass polls only the
// pipe (10 ms at most) and dispatches no connection, so the kernel's socket
// buffers fill and the server holds back; reading resumes once fewer than
// three quarters of that number are out. Nothing is dropped.
// poll() takes any descriptor number, so a q process that already holds
// more than 1023 descriptors is served like any other.
//
// Hand-over: put() queues a request under the adapter's lock and writes one
// byte "0" into the pipe only when the queue goes from empty to one message
// while no byte is pending; the thread reads the byte back only once it has
// emptied the queue. At most one byte is ever pending. A callout requested
// from another thread for "at once" wakes the thread the same way.
//
// Locks: the adapter's lock guards the queue, the pipe flag, the connection
// list and the state; the library is never called with it held. The class
// lock (recursive) guards the adapter list, creation and destruction and the
// headline parser; it is taken before the adapter's lock.
#pragma once

#include <poll.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/Context/PackageClass.h"
#include "common/QMX_String.h"
#include "foundation/Support/OS/ConditionVariable.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/Queue.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/OS/Thread.h"
#include "foundation/Support/Util/Pipe.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"

struct PEXInterface_45;

namespace qmx {
namespace common {
class Message;
}
namespace config {
class ConfigDatabase;
class ConfigTree;
}  // namespace config
namespace logger {
class ApplicationLogger;
class ComponentLogger;
}  // namespace logger

namespace sessionLayer {

class headlinePermParser;
class PEXED_AdapterMsgHandler;
class PEXED_ConnectionImpl;

class PEXED_AdapterPackageClass : public common::PackageClass {
 public:
  // The context's package with one more reference, created on first use
  // (item event pool sized, package registered). Null when the context's
  // configuration database or loggers cannot be had.
  static PEXED_AdapterPackageClass* initialize();

  bool uninitialize() override;
  const common::QMX_String& getVersion() override { return _version; }
  const common::QMX_String& getName() override { return _name; }
  int getRefCount() override;
  bool shutdown() override;
  void destroy() override;
  unsigned getShutdownOrder() override { return 3; }
  void atexitDestroy() override;
  // True when at least one adapter thread was stopped.
  bool shutdownThreads() override;
  ~PEXED_AdapterPackageClass() override;

  config::ConfigDatabase* getConfigDatabase() const { return _configDatabase; }
  logger::ComponentLogger* getComponentLogger() const { return _componentLogger; }

  static const common::QMX_String& staticName();

  // The item event pool settings read from a pool node (null: none).
  // maxOutstanding: item events out at once before the adapter stops
  // reading (0: no bound); a negative or non-numeric value leaves the
  // default and sets maxOutstandingInvalid.
  static constexpr long kDefaultMaxOutstanding = 200000;
  struct PoolSettings {
    long initialSize, increment, extraSpace, resizeThreshold, minAvailable, maxAvailable, factor;
    long maxOutstanding = kDefaultMaxOutstanding;
    bool maxOutstandingInvalid = false;
  };
  static PoolSettings readPoolSettings(const config::ConfigTree* node);
  long maxOutstanding() const { return _maxOutstanding; }

 private:
  PEXED_AdapterPackageClass(config::ConfigDatabase* database, logger::ApplicationLogger* appLogger,
                            logger::ComponentLogger* componentLogger);
  void releaseResources();

  common::QMX_String _version;
  common::QMX_String _name;
  int32_t _refCount = 0;
  long _maxOutstanding = kDefaultMaxOutstanding;
  config::ConfigDatabase* _configDatabase;
  logger::ComponentLogger* _componentLogger;
  logger::ApplicationLogger* _appLogger;
};

// The adapter: one per process, shared by every PEXED connection.
class PEXED_Adapter : public support::ThreadCalloutServer {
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
  // Process exit: stops every adapter's thread at once (without waiting for
  // its connections to go), so that what is left may be torn down from the
  // exiting thread. Idempotent.
  static void atexitStopThreads();
  // Process exit: shuts the context down (the adapters still serving), then
  // stops, detaches and deletes every adapter still listed. Connections left alive keep no adapter.
  static void atexitCleanupAll();
  // Adapters listed (tests).
  static int adapterCount();

  virtual bool isInitialized() const = 0;
  virtual void release() = 0;
  // Adds (once) or removes a connection; any thread.
  virtual void addConnection(PEXED_ConnectionImpl* c) = 0;
  virtual void dropConnection(PEXED_ConnectionImpl* c) = 0;
  // Gives back every closure of the connection; adapter thread.
  virtual void cleanUpAdapterClosuresForConnection(PEXED_ConnectionImpl* c) = 0;
  // Keeps dispatching a channel whose connection has gone until the library
  // has finished its dismount (the server's answer closes it); adapter thread.
  virtual void lingerChannel(int channel) = 0;
  // Queues requests for the adapter thread; any thread.
  virtual void put(support::SmartPtr<common::Message>& msg) = 0;
  virtual void put(support::Queue<support::SmartPtr<common::Message>>& queue) = 0;

 protected:
  ~PEXED_Adapter() override = default;
};

class PEXED_AdapterImpl : public PEXED_Adapter, public support::Thread {
 public:
  PEXED_AdapterImpl(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                    PEXED_AdapterPackageClass* package);
  ~PEXED_AdapterImpl() override;

  bool init();
  bool isInitialized() const override;
  bool waitForInitialized(int32_t ms);
  void release() override;
  void addConnection(PEXED_ConnectionImpl* c) override;
  void dropConnection(PEXED_ConnectionImpl* c) override;
  void cleanUpAdapterClosuresForConnection(PEXED_ConnectionImpl* c) override;
  void put(support::SmartPtr<common::Message>& msg) override;
  void put(support::Queue<support::SmartPtr<common::Message>>& queue) override;
  void lingerChannel(int channel) override;

  bool isExitingMainLoop() const override;
  bool isThreadContext() const override;
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }
  void notifyNewThreadCallout() override;

  // Stops the thread (once every connection has gone) and deletes the
  // adapter.
  void prepareForShutdown();
  int connectionCount();
  int32_t requestQueueReadThreshold() const { return requestQueueReadThreshold_; }
  int32_t initTimeout() const { return initTimeout_; }
  int32_t mainLoopTimerInterval() const { return mainLoopTimerInterval_; }
  PEXED_AdapterMsgHandler& msgHandler() { return *msgHandler_; }
  // Pipe bytes written so far (statistics and tests).
  long pipeWrites() const { return pipeWrites_.load(std::memory_order_relaxed); }
  // The poll time-out in milliseconds a pass would use now (tests).
  int computePollTimeout();
  // The bound on item events out (0: none) and whether reading is paused
  // because it was reached.
  long maxOutstanding() const { return maxOutstanding_; }
  bool isReadingPaused() const { return readingPaused_.load(std::memory_order_relaxed); }
  // Item events handed out of the pool and not yet given back.
  static long outstandingItemEvents();

  static const common::QMX_String& className();

 protected:
  void runThread() override;
  void privateThreadStop() override;

 private:
  friend class PEXED_Adapter;
  bool readConfiguration();
  void processMessages();
  void processSelectOnConnections();
  void wakeLocked();
  // Pauses or resumes reading by the count of item events out; true while
  // paused (the pass then only serves the pipe).
  bool holdBackReading();
  // Ends the thread promptly (process exit).
  void atexitStopThread();
  // Closes the pipe, drops the drivers and closures, detaches the
  // connections, discards the callouts and requests, and deletes the adapter.
  void atexitCleanup();

  PEXED_AdapterPackageClass* package_;
  std::atomic<int> state_{1};  // 1 created, 3 starting or stopping, 2 running
  support::Mutex mutex_;
  support::ConditionVariable cond_;
  std::vector<PEXED_ConnectionImpl*> connections_;
  logger::ComponentLogger& logger_;
  const config::ConfigTree* tree_;
  support::Queue<support::SmartPtr<common::Message>> requests_;
  std::atomic<bool> exit_{false};
  // Set at process exit: the thread ends without waiting for connections.
  std::atomic<bool> abandon_{false};
  PEXED_AdapterMsgHandler* msgHandler_;
  support::Pipe pipe_;
  bool pipeEmpty_ = true;
  std::atomic<long> pipeWrites_{0};
  std::atomic<int32_t> refCount_{0};
  int32_t requestQueueReadThreshold_ = 1;
  int32_t initTimeout_ = -1;
  int32_t mainLoopTimerInterval_ = 100;
  long maxOutstanding_ = 0;
  std::atomic<bool> readingPaused_{false};
  // Scratch of the thread's pass, kept to allocate nothing per pass.
  std::vector<PEXED_ConnectionImpl*> passConnections_;
  std::vector<pollfd> pollFds_;
  std::vector<support::SmartPtr<common::Message>> batch_;
  // Channels being dismounted (channel, passes left); adapter thread only.
  std::vector<std::pair<int, int>> lingering_;
};

}  // namespace sessionLayer
}  // namespace qmx
