// The machinery every connection of type "PEXED_MP" shares: the package that
// sets up the publication submit pool and holds the adapter's loggers, and
// the one adapter thread ("PEXED_MP_Adapter") that drives the source/sink
// library for every managed-publisher connection, client session and
// service of the process. Both are built on the adapter skeleton
// (connections/Adapter/AdapterSkeleton.h), which holds the package's
// references and resources, the thread's turns, the drain and the
// shut-down. What is PEXED_MP's own:
//   - the wait: a notifier of its own. The connections and client sessions
//     register their channel descriptors (read and exception) and their
//     timers with it and are served as they become ready; a repeating 50 ms
//     cycle timer ends each wait, and the skeleton's turn (due callouts, at
//     most "requestQueueBatchSize" requests in queue order, garbage
//     closures) runs once per tick;
//   - no wake-up: put() queues under the adapter's lock and wakes nothing;
//     a request waits for the next tick (about 50 ms at most);
//   - a connection may be listed more than once (dropConnection removes one
//     entry), and the connections' source descriptors are recorded;
//   - requests that name a callout (PEXED_MP_QueuedCalloutMsg) run it in
//     queue order;
//   - the drain pause: "mainLoopTimerInterval" (0 to 1000 ms) + 50 ms;
//     requests queued after the final pass are dropped and counted when the
//     adapter is disposed;
//   - modes ("MPPerfMode" of the adapter's node): in "Throughput" (the
//     default) only the adapter thread touches connections, sessions,
//     services, closures and the publishing driver. Any other value creates
//     the access lock: a latency-mode publisher may then run the message
//     handler on its own thread, holding that lock, and the adapter thread
//     holds the same lock around the work of every turn and every dispatch
//     of the library, so the two never overlap;
//   - criteria identifiers for the services.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "connections/Adapter/AdapterSkeleton.h"
#include "events/Event/Message.h"
#include "foundation/MainLoop/General/KVTIOClient.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/Support/OS/DynamicMessagePool.h"
#include "foundation/Support/OS/Mutex.h"

class KVTEventNotifier;
class KVTSelectNotifier;

namespace qmx {
namespace config {
class ConfigTree;
}  // namespace config
namespace logger {
class ComponentLogger;
}  // namespace logger

namespace sessionLayer {

class PEXED_MP_AdapterMsgHandler;
class PEXED_MP_Connection;

class PEXED_MP_AdapterPackageClass : public AdapterTypePackage {
 public:
  // The context's package with one more reference, created on first use
  // (publication submit pool set up, package registered). Null when the
  // context's configuration database or loggers cannot be had.
  static PEXED_MP_AdapterPackageClass* initialize();

  static const common::QMX_String& staticName();

  // The pool keys of a "PubSubmitMsgPool" node (null: none), each read in
  // its lower-case form first, then capitalised.
  struct PoolSettings {
    int32_t initialSize, increment, extraSpace, resizeThreshold, minAvailable, maxAvailable, factor;
  };
  static PoolSettings readPoolSettings(const config::ConfigTree* node);
  // The pool record built from those settings (bounds and fall-backs fixed).
  static support::DynamicMessagePoolConfig poolConfig(const PoolSettings& s);

 protected:
  void clearPool() override;

 private:
  explicit PEXED_MP_AdapterPackageClass(const Resources& resources);
};

// The adapter: one per process, shared by every PEXED_MP connection and the
// services of its client sessions.
class PEXED_MP_Adapter : public AdapterSkeleton {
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

  // Records or forgets a source channel descriptor; adapter thread.
  virtual void addConnectionDescriptor(int fd) = 0;
  virtual void dropConnectionDescriptor(int fd) = 0;
  // The notifier the connections and sessions register with.
  virtual KVTEventNotifier* getNotifier() const = 0;
  // The access lock; null in "Throughput" mode.
  virtual support::Mutex* getPexAccessLock() const = 0;
  virtual PEXED_MP_AdapterMsgHandler& msgHandler() = 0;

 protected:
  using AdapterSkeleton::AdapterSkeleton;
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

class PEXED_MP_AdapterImpl : public PEXED_MP_Adapter, public KVTIOClient, public KVTTimerCmd {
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

  void addConnectionDescriptor(int fd) override;
  void dropConnectionDescriptor(int fd) override;
  KVTEventNotifier* getNotifier() const override;
  support::Mutex* getPexAccessLock() const override { return _pexAccessLock.get(); }
  PEXED_MP_AdapterMsgHandler& msgHandler() override;

  // Notifier callbacks. The cycle timer's tick ends the notifier's wait so
  // the thread takes its turn; the read callback runs a turn's work (the
  // adapter registers no descriptor of its own).
  void processIORead(int fd) override;
  void processIOException(int) override {}
  void processTimerEvent() override;
  // One turn's work, as a tick runs it; false when it ran the final drain.
  bool mainLoopProcedure();

  // Also ends the notifier's wait.
  void shutdownRequest() override;

  const Settings& settings() const { return _settings; }
  int descriptorCount();

  static const common::QMX_String& className();

 protected:
  bool waitForWork() override;
  bool readTypeConfiguration() override;
  void handleRequest(support::SmartPtr<common::Message>& msg) override;
  support::Mutex* turnLock() override { return _pexAccessLock.get(); }
  void forgetConnectionsAtExit() override { _descriptors.clear(); }
  void stopWaiting() override;

 private:
  void applySettings(const Settings& s);

  std::unique_ptr<support::Mutex> _pexAccessLock;
  std::vector<int> _descriptors;
  Settings _settings;
  std::unique_ptr<KVTSelectNotifier> _notifier;
  std::atomic<bool> _notifierEnabled{false};
  // Set by the cycle timer's tick; adapter thread only.
  bool _tickDue = false;
};

}  // namespace sessionLayer
}  // namespace qmx
