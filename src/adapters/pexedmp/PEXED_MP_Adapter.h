// The machinery every connection of type "PEXED_MP" shares: the package that
// sets up the publication submit pool and holds the adapter's loggers, and
// the one adapter thread ("PEXED_MP_Adapter") that drives the source/sink
// library for every managed-publisher connection, client session and
// service of the process.
//
// The thread runs a notifier of its own. The connections and client
// sessions register their channel descriptors (read and exception) and
// their timers with it; beside them a repeating 50 ms cycle timer runs one
// cycle per tick:
//   1. due timed callouts (mounts, deferred deletions, delayed session
//      destruction, service destroy delays);
//   2. at most "requestQueueBatchSize" queued requests go, in queue order,
//      to the message handler;
//   3. the handler's closure manager collects garbage.
// put() queues under the adapter's lock and wakes nothing: a request waits
// for the next tick (about 50 ms at most).
//
// Modes ("MPPerfMode" of the adapter's node): in "Throughput" (the default)
// only the adapter thread touches connections, sessions, services, closures
// and the publishing driver. Any other value creates the access lock: a
// latency-mode publisher may then run the message handler on its own
// thread, holding that lock, and the adapter thread holds the same lock
// around every cycle and every dispatch of the library, so the two never
// overlap.
//
// Shut-down: shutdownRequest() stops the notifier loop; the thread then
// keeps running callouts and queued requests (pausing mainLoopTimerInterval
// + 50 ms between passes) until the last connection has gone, and its final
// pass empties the request queue whole. What is queued after that is
// dropped when the adapter is disposed.
//
// Locks, in order: the class lock (recursive; the adapter list and every
// acquisition), the access lock, the adapter lock (the queue, the
// connection list, the state, the callout list), the state signal's mutex.
// The library is called with neither the class lock nor the adapter lock
// held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/Context/PackageClass.h"
#include "common/QMX_String.h"
#include "foundation/MainLoop/General/KVTIOClient.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/Support/OS/ConditionVariable.h"
#include "foundation/Support/OS/DynamicMessagePool.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/Queue.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/OS/Thread.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"
#include "events/Event/Message.h"

class KVTEventNotifier;
class KVTSelectNotifier;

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

class PEXED_MP_AdapterMsgHandler;
class PEXED_MP_Connection;

class PEXED_MP_AdapterPackageClass : public common::PackageClass {
 public:
  // The context's package with one more reference, created on first use
  // (publication submit pool set up, package registered). Null when the
  // context's configuration database or loggers cannot be had.
  static PEXED_MP_AdapterPackageClass* initialize();

  bool uninitialize() override;
  const common::QMX_String& getVersion() override { return _version; }
  const common::QMX_String& getName() override { return _name; }
  int getRefCount() override;
  // Stops and disposes the adapter, then releases the loggers and the
  // database; always true.
  bool shutdown() override;
  // Clears the pool, forgets the package in the context and deletes it.
  void destroy() override;
  unsigned getShutdownOrder() override { return 3; }
  void atexitDestroy() override;
  // True when at least one adapter was listed.
  bool shutdownThreads() override;
  ~PEXED_MP_AdapterPackageClass() override;

  logger::ComponentLogger& getComponentLogger() const { return *_componentLogger; }
  const config::ConfigDatabase& getConfigDatabase() const { return *_configDatabase; }

  static const common::QMX_String& staticName();

  // The pool keys of a "PubSubmitMsgPool" node (null: none), each read in
  // its lower-case form first, then capitalised.
  struct PoolSettings {
    int32_t initialSize, increment, extraSpace, resizeThreshold, minAvailable, maxAvailable, factor;
  };
  static PoolSettings readPoolSettings(const config::ConfigTree* node);
  // The pool record built from those settings (bounds and fall-backs fixed).
  static support::DynamicMessagePoolConfig poolConfig(const PoolSettings& s);

 private:
  PEXED_MP_AdapterPackageClass(config::ConfigDatabase* database,
                               logger::ApplicationLogger* appLogger,
                               logger::ComponentLogger* componentLogger);
  void releaseResources();

  common::QMX_String _version;
  common::QMX_String _name;
  int32_t _refCount = 0;
  config::ConfigDatabase* _configDatabase;
  logger::ComponentLogger* _componentLogger;
  logger::ApplicationLogger* _appLogger;
};

// The adapter: one per process, shared by every PEXED_MP connection and the
// services of its client sessions.
class PEXED_MP_Adapter : public support::ThreadCalloutServer {
 public:
  // The adapter with one more reference (and one more package reference),
  // its thread started; null when the package, the configuration or the
  // thread cannot be had, or while the adapter shuts down.
  static PEXED_MP_Adapter* acquire();
  // Stops every listed adapter's thread; the number listed.
  static int shutdownThreads();
  // Prepares every listed adapter for shutdown and disposes it.
  static void packageShutdown();
  // 1, 2, 3, ... over the life of the process; any thread.
  static int generateCriteriaID();
  // Adapters listed (tests).
  static int adapterCount();

  virtual bool isInitialized() const = 0;
  virtual bool waitForInitialized(int32_t ms) = 0;
  virtual void release() = 0;
  // Registers or unregisters a connection (the same one may be registered
  // twice; dropConnection removes one entry). Any thread.
  virtual void addConnection(PEXED_MP_Connection* c) = 0;
  virtual void dropConnection(PEXED_MP_Connection* c) = 0;
  // Records or forgets a source channel descriptor; adapter thread.
  virtual void addConnectionDescriptor(int fd) = 0;
  virtual void dropConnectionDescriptor(int fd) = 0;
  // Queues requests for the adapter thread; any thread. No wake-up.
  virtual void put(support::SmartPtr<common::Message>& msg) = 0;
  virtual void put(support::Queue<support::SmartPtr<common::Message>>& queue) = 0;
  // The notifier the connections and sessions register with.
  virtual KVTEventNotifier* getNotifier() const = 0;
  // The access lock; null in "Throughput" mode.
  virtual support::Mutex* getPexAccessLock() const = 0;
  virtual PEXED_MP_AdapterMsgHandler& msgHandler() = 0;
  virtual logger::ComponentLogger& componentLogger() = 0;

 protected:
  ~PEXED_MP_Adapter() override = default;
};

// A callout that runs in request-queue order: the adapter thread calls it
// when it takes the message from its queue, after every request queued
// before it. A connection's deferred deletion travels this way, so requests
// that name the connection are served before it goes.
class PEXED_MP_QueuedCalloutMsg : public common::Message {
 public:
  // Never a type of the session layer's requests.
  static constexpr int32_t kType = -149;
  PEXED_MP_QueuedCalloutMsg(support::CalloutClient& client, void* closure)
      : Message(kType), client_(client), closure_(closure) {}
  bool hasEventSource() const override { return false; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
  void run() { client_.processCallout(closure_); }

 private:
  support::CalloutClient& client_;
  void* closure_;
};

// Holds the adapter's access lock, when it has one, for its scope.
class PexAccessGuard {
 public:
  explicit PexAccessGuard(support::Mutex* m) : m_(m) {
    if (m_ != nullptr) m_->lock();
  }
  ~PexAccessGuard() {
    if (m_ != nullptr) m_->unlock();
  }
  PexAccessGuard(const PexAccessGuard&) = delete;
  PexAccessGuard& operator=(const PexAccessGuard&) = delete;

 private:
  support::Mutex* m_;
};

class PEXED_MP_AdapterImpl : public PEXED_MP_Adapter,
                             public support::Thread,
                             public KVTIOClient,
                             public KVTTimerCmd {
 public:
  // The adapter's settings after their rules (see readSettings).
  struct Settings {
    int32_t initTimeout = -1;
    int32_t mainLoopTimerInterval = 0;
    int32_t requestQueueBatchSize = 250000;
  };
  // "initTimeout" (-1; other values below 100 become 100),
  // "mainLoopTimerInterval" (0, kept within 0..1000) and
  // "requestQueueBatchSize" (250000, at least 1); null: the defaults.
  static Settings readSettings(const config::ConfigTree* tree);
  // True when "MPPerfMode" asks for the access lock: any value other than
  // "Throughput" (without regard to case).
  static bool wantsAccessLock(const config::ConfigTree* tree);

  PEXED_MP_AdapterImpl(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                       PEXED_MP_AdapterPackageClass* package);
  ~PEXED_MP_AdapterImpl() override;

  bool init();
  bool isInitialized() const override { return _state.load() == 2; }
  bool waitForInitialized(int32_t ms) override;
  void release() override;
  void addConnection(PEXED_MP_Connection* c) override;
  void dropConnection(PEXED_MP_Connection* c) override;
  void addConnectionDescriptor(int fd) override;
  void dropConnectionDescriptor(int fd) override;
  void put(support::SmartPtr<common::Message>& msg) override;
  void put(support::Queue<support::SmartPtr<common::Message>>& queue) override;
  KVTEventNotifier* getNotifier() const override;
  support::Mutex* getPexAccessLock() const override { return _pexAccessLock.get(); }
  PEXED_MP_AdapterMsgHandler& msgHandler() override { return *_msgHandler; }
  logger::ComponentLogger& componentLogger() override { return _logger; }

  bool isExitingMainLoop() const override;
  bool isThreadContext() const override;
  void lock() override { _mutex.lock(); }
  void unlock() override { _mutex.unlock(); }

  // Notifier callbacks: one cycle each (the read callback without the timer
  // handling); the adapter registers no descriptor of its own.
  void processIORead(int fd) override;
  void processIOException(int) override {}
  void processTimerEvent() override;
  // One cycle; false when it ran the final drain.
  bool mainLoopProcedure();

  void shutdownRequest() override;
  // Stops the thread (once every connection has gone) and disposes the
  // adapter.
  void prepareForShutdown();

  const Settings& settings() const { return _settings; }
  int connectionCount();
  int descriptorCount();
  uint32_t queuedRequests();
  int refCount() const { return _refCount.load(); }

  static const common::QMX_String& className();

  // Process exit: stops the thread, forgets the connections, discards the
  // callouts and requests, and deletes the adapter.
  void atexitCleanup();

 protected:
  void runThread() override;
  void privateThreadStop() override;

 private:
  friend class PEXED_MP_Adapter;
  bool readConfiguration();
  // Moves at most the batch size of requests out of the queue and hands
  // them to the message handler; `all` takes the whole queue.
  void processMessages(bool all);
  // One cycle; true when it ran the final drain.
  bool cycle();
  void drain();
  // Deletes the adapter (from the thread that shuts it down).
  void dispose();

  PEXED_MP_AdapterPackageClass* _package;
  logger::ComponentLogger& _logger;
  const config::ConfigTree* _tree;
  std::unique_ptr<support::Mutex> _pexAccessLock;
  std::atomic<int> _state{1};  // 1 created, 3 starting or stopping, 2 running
  support::Mutex _mutex;
  support::ConditionVariable _stateSignal;
  std::vector<PEXED_MP_Connection*> _connections;
  std::vector<int> _descriptors;
  support::Queue<support::SmartPtr<common::Message>> _requestQueue;
  std::atomic<bool> _exiting{false};
  // Set once the final drain has run.
  bool _drained = false;
  std::unique_ptr<PEXED_MP_AdapterMsgHandler> _msgHandler;
  Settings _settings;
  std::unique_ptr<KVTSelectNotifier> _notifier;
  std::atomic<bool> _notifierEnabled{false};
  std::atomic<int32_t> _refCount{0};
  // Scratch of processMessages, kept so a cycle allocates nothing.
  std::vector<support::SmartPtr<common::Message>> _batch;
};

}  // namespace sessionLayer
}  // namespace qmx
