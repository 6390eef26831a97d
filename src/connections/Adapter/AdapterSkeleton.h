// The adapter skeleton: what every connection type's adapter shares.
//
// A connection type (PEXED, PEXED_MP, and every type still to come) is served
// by two process-wide objects:
//   - its package (AdapterTypePackage): one per toolkit context, registered
//     with the context under the type's package name; it holds the context's
//     configuration database, the application logger and the type's
//     component logger, counts the references of the type's connections and
//     adapter, stops the adapter at the context's shut-down and then gives
//     back what it holds;
//   - its adapter (AdapterSkeleton): one per process and one thread, shared
//     by every connection of the type. Only that thread drives the type's
//     library; other threads hand it requests through put().
//
// The adapter thread, one turn at a time until it is asked to stop:
//   1. wait for work: the notifier loop over the connections' descriptors and
//      the request pipe (waitForWork, supplied by the type). Types whose
//      connections each have a descriptor serve them with serveConnections():
//      every connection gets at most kDispatchBudget messages per pass
//      and a pass ends when each had its turn, so a flooding connection
//      cannot starve the others; the order within one connection is kept;
//   2. the due timed callouts;
//   3. when requests wait, at most the type's batch of them, in queue order,
//      and after it those next in the queue that the message handler serves
//      without a library call (AdapterMsgHandler::needsNoLibraryCall);
//   4. the message handler's per-turn work (garbage closures).
// A failure thrown out of one turn is caught and logged (the type's "turn
// failed" message) and the thread goes on with the next turn: the request
// that threw is dropped, the rest of its batch is served next, in order. One
// bad message or peer does not end the thread that serves every connection.
//
// Drain: once asked to stop, the thread marks the message handler exiting
// (new work is dropped, closes still go through) and keeps running callouts
// and the whole request queue, pausing between passes, until the last
// connection has dropped itself (at library unload it does not wait); a final
// pass then empties the queue.
//
// Shut-down: the package's shutdown() asks the thread of every adapter of the
// type to stop, then disposes them one by one (prepareForShutdown waits until
// the references are given back and the thread has ended), so the threads of
// a type with many adapters drain side by side. At library unload the
// family's clean-up shuts the context down while the adapter still serves,
// then tears down what is left.
//
// Locks, in order: the family's class lock (recursive: the adapter list,
// acquisition, disposal), the type's turn lock when it has one, the adapter
// lock (request queue, pipe flag, connection list, state, callouts), the
// state signal's mutex. The library is never called with the class lock or
// the adapter lock held.
//
// Building a new adapter type from the skeleton: derive the package from
// AdapterTypePackage (its slot in the context, its pools) and the adapter
// from AdapterSkeleton, then supply
//   - an AdapterFamily (one static object per type) and a Traits record:
//     component name, message ids, how put() wakes the thread, pauses;
//   - the message handler (an AdapterMsgHandler) handed to the constructor;
//   - waitForWork(): how the thread waits (serveConnections() over
//     PolledConnection objects, a notifier of the type's own, ...);
//   - readTypeConfiguration(): the type's own keys, batchSize() after them;
//   - where the type differs, the hooks below (handleRequest, turnLock,
//     forgetConnectionsAtExit, verifyDisposable, afterThreadStopped);
//   - a static acquire() that calls acquireIn(family, package, create).
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "common/Context/PackageClass.h"
#include "common/QMX_String.h"
#include "connections/PackageResources.h"
#include "foundation/Support/OS/ConditionVariable.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/Queue.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/OS/Thread.h"
#include "foundation/Support/Util/Pipe.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"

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

class AdapterConnection;
class ConnectionClient;
class AdapterMsgHandler;
class AdapterSkeleton;
class AdapterTypePackage;

// The adapters of one connection type: the class-wide part of the skeleton.
// One static object per type (never destroyed, so exit tear-down can use it).
class AdapterFamily {
 public:
  // `componentName`: the adapter's component name, also its thread's name
  // and the key of its configuration node under "Adapters".
  explicit AdapterFamily(const char* componentName);

  const common::QMX_String& componentName() const { return componentName_; }
  // Guards the list, acquisition and disposal (recursive).
  support::Mutex& classLock() { return classLock_; }
  // Adapters listed (one for most types; a type may have one per connection).
  int count();
  // Stops the thread of every listed adapter; the number listed.
  int shutdownThreads();
  // Asks every listed adapter's thread to stop, then prepares each for
  // shut-down and disposes it (at library unload: tears it down without
  // waiting for its connections).
  void packageShutdown();
  // Library unload: stops every listed adapter's thread at once, without
  // waiting for its connections. Idempotent.
  void stopThreadsAtExit();
  // Library unload: shuts the context down while the adapters still serve,
  // so that sessions can let go of their connections, then tears down every
  // adapter still listed.
  void unloadCleanup();
  // Set once the unload clean-up has begun.
  bool atExit() const { return atExit_.load(); }

 private:
  friend class AdapterSkeleton;
  // Asks the thread of every listed adapter to stop (class lock held).
  void askEveryThreadToStop();
  common::QMX_String componentName_;
  support::Mutex classLock_;
  std::vector<AdapterSkeleton*> adapters_;
  std::atomic<bool> atExit_{false};
};

// ---------------------------------------------------------------------------
// The package of one connection type. A type's static initialize() takes the
// context's slot lock, creates its package on first use (Resources::acquire,
// its pools, registration with the context) and counts one reference.
class AdapterTypePackage : public common::PackageClass {
 public:
  // The context's slot of the type's package.
  struct Slot {
    common::PackageClass*& ptr;
    support::Mutex& mutex;
  };
  // What a package holds for its type (Resources::acquire).
  using Resources = PackageResources;
  // Sets up the market-data item event pool from the context's
  // "Control\MessagePools\MarketDataItemEventPool" tree in the database
  // of `resources`; a missing key keeps its default.
  static void initItemEventPool(const Resources& resources);

  // Drops one reference; true when none is left.
  bool uninitialize() override;
  const common::QMX_String& getVersion() override { return version_; }
  const common::QMX_String& getName() override { return name_; }
  int getRefCount() override;
  // Stops and disposes the type's adapters, then releases the loggers and
  // the database; always true.
  bool shutdown() override;
  // Clears the type's message pool, forgets the package in the context and
  // deletes it.
  void destroy() override;
  unsigned getShutdownOrder() override { return 3; }
  // Forgets and deletes the package at unload, without touching the pool.
  void atexitDestroy() override;
  // Stops the adapters' threads; true when at least one adapter was listed.
  bool shutdownThreads() override;
  ~AdapterTypePackage() override;

  // Null after shutdown().
  config::ConfigDatabase* getConfigDatabase() const { return resources_.database; }
  logger::ComponentLogger* getComponentLogger() const { return resources_.componentLogger; }

 protected:
  AdapterTypePackage(const common::QMX_String& name, const Slot& slot, AdapterFamily& family,
                     const Resources& resources);
  // One more reference; the caller holds the slot lock.
  void addReference() { ++refCount_; }
  // The type's message pool, cleared by destroy().
  virtual void clearPool() = 0;

 private:
  common::QMX_String version_;
  common::QMX_String name_;
  Slot slot_;
  AdapterFamily& family_;
  int32_t refCount_ = 0;
  Resources resources_;
};

// A connection that serveConnections() serves: one whose library gives it a
// descriptor and dispatches a bounded number of its messages on request.
class PolledConnection {
 public:
  // The descriptor of its channel; negative while it has none.
  virtual int pollDescriptor() const = 0;
  // True when the descriptor joins the wait (the connection is up).
  virtual bool pollWanted() const = 0;
  // The longest wait it allows between two dispatches, in milliseconds.
  virtual int pollIntervalMs() const = 0;
  // Dispatches at most `budget` of its messages, in their order (-1: all
  // that are pending); true when more are pending.
  virtual bool serve(int budget) = 0;
  // Its descriptor reported urgent data.
  virtual void serveException() = 0;

 protected:
  ~PolledConnection() = default;
};

// ---------------------------------------------------------------------------
// The adapter: one thread serving every connection of its type.
class AdapterSkeleton : public support::ThreadCalloutServer, public support::Thread {
 public:
  // What differs between the types in the skeleton's own steps.
  struct Traits {
    uint32_t noConfigId;       // no configuration node (information)
    uint32_t threadStartedId;  // thread started (information)
    uint32_t startFailedId;    // configuration or thread start failed (error)
    uint32_t turnFailedId;     // a turn of the thread failed; it goes on (error)
    // Logged when a disposed adapter is deleted; 0: not logged.
    uint32_t deletedId = 0;
    // Requests still queued when a stopped adapter is disposed are dropped
    // and counted with this message; 0: a queue left behind is a broken
    // invariant.
    uint32_t requestsDroppedId = 0;
    // put() wakes the thread through the request pipe; otherwise through
    // wakeWithoutPipeLocked(), or requests wait for the type's next turn.
    bool wakeOnPut = false;
    // addConnection() lists a connection once; otherwise every call adds an
    // entry and dropConnection() removes one.
    bool connectionsListedOnce = false;
  };

  // The adapter with one more reference (and the package reference the
  // caller took), created on first use with `create`, its thread started;
  // null (the package reference given back) when the configuration or the
  // thread cannot be had, or while the adapter shuts down.
  using Create = AdapterSkeleton* (*)(AdapterTypePackage& package, const config::ConfigTree* tree);
  // Types that serve with several adapters pick one: given the adapters
  // listed (creation order), the family's configuration tree (may be null)
  // and the caller's context, the index of the adapter to share, kNewAdapter
  // for a new one or kRefuseAdapter to refuse. Called under the class lock.
  using Choose = int (*)(const std::vector<AdapterSkeleton*>& listed,
                         const config::ConfigTree* tree, void* context);
  static constexpr int kNewAdapter = -1;
  static constexpr int kRefuseAdapter = -2;
  // Without `choose` the first adapter listed serves every caller. `setUp`
  // (may be null) runs on a new adapter before its init(), under the class
  // lock, with `context`.
  using SetUp = void (*)(AdapterSkeleton& created, void* context);
  static AdapterSkeleton* acquireIn(AdapterFamily& family, AdapterTypePackage* package,
                                    Create create, Choose choose = nullptr, SetUp setUp = nullptr,
                                    void* context = nullptr);

  // Reads the configuration and starts the thread, once; true while running.
  bool init();
  bool isInitialized() const { return state_.load() == 2; }
  // True when running, or when the thread reports itself started within
  // `ms` (-1: no limit).
  bool waitForInitialized(int32_t ms);
  // Gives back one reference (and its package reference).
  void release();
  // Lists or unlists a connection; any thread.
  void addConnection(AdapterConnection* c);
  void dropConnection(AdapterConnection* c);
  int connectionCount();
  // Queues requests for the thread; any thread.
  void put(support::SmartPtr<common::Message>& msg);
  void put(support::Queue<support::SmartPtr<common::Message>>& queue);
  uint32_t queuedRequests();

  // The callout server's hooks.
  bool isExitingMainLoop() const override;
  bool isThreadContext() const override;
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }
  void notifyNewThreadCallout() override;

  // Stops the thread once every reference is given back and every
  // connection has gone, then disposes the adapter.
  void prepareForShutdown();
  // Library unload: ends the thread at once (without waiting for its
  // connections), forgets the connections, discards the callouts and the
  // requests, and deletes the adapter.
  void atexitCleanup();
  // Library unload: ends the thread at once.
  void atexitStopThread();

  AdapterMsgHandler& handler() { return *msgHandler_; }
  logger::ComponentLogger& componentLogger() { return logger_; }
  int32_t initTimeout() const { return initTimeout_; }
  int32_t batchSize() const { return batchSize_; }
  int32_t drainPauseMs() const { return drainPauseMs_; }
  int refCount() const { return refCount_.load(); }
  // Pipe bytes written so far (statistics and tests).
  long pipeWrites() const { return pipeWrites_.load(std::memory_order_relaxed); }
  // Messages a connection may dispatch in one pass of serveConnections():
  // a connection that has more waits for the next pass, which comes at once
  // (its wait does not block), after every other connection had its turn.
  static constexpr int kDispatchBudget = 128;
  // Adapter thread, while serveConnections() serves: `client` was handed
  // item events in this pass. When the pass leaves nothing to dispatch and
  // no descriptor is ready, each such client (still registered with a
  // served connection) is told with ConnectionClient::responsesIdle() that
  // no more is coming for now.
  void noteResponsesHandedTo(ConnectionClient* client) {
    if (passClients_.empty() || passClients_.back() != client) passClients_.push_back(client);
  }
  // Adapter thread, for an adapter whose wait is an event loop of its own
  // rather than serveConnections(): tells each client noted since the last
  // call, still registered with one of the adapter's connections, that no
  // more is coming for now (ConnectionClient::responsesIdle()), and empties
  // the list. The loop calls it once the work that was ready is done.
  void tellNotedClientsIdle();
  // True while clients noted by noteResponsesHandedTo() wait for it.
  bool clientsNoted() const { return !passClients_.empty(); }

 protected:
  AdapterSkeleton(AdapterFamily& family, const Traits& traits, const config::ConfigTree* tree,
                  logger::ComponentLogger& logger, AdapterTypePackage* package,
                  std::unique_ptr<AdapterMsgHandler> handler);
  ~AdapterSkeleton() override;

  // The thread: turns until asked to stop, then the drain.
  void runThread() override;
  void privateThreadStop() override;

  // --- What a derived adapter supplies ---
  // Waits for work and serves what is ready; true when requests wait.
  virtual bool waitForWork() = 0;
  // Reads the type's own keys into the settings below; false refuses the
  // start.
  virtual bool readTypeConfiguration() = 0;
  // Hands one request to the message handler (types with requests of their
  // own take those first).
  virtual void handleRequest(support::SmartPtr<common::Message>& msg);
  // A lock held around the work of every turn and drain pass; none by
  // default.
  virtual support::Mutex* turnLock() { return nullptr; }
  // Library unload, adapter lock held: drops what the type keeps of its
  // connections before the list is emptied.
  virtual void forgetConnectionsAtExit() {}
  // Disposal, the thread stopped: checks what the type requires of an
  // adapter that goes.
  virtual void verifyDisposable() {}
  // Disposal on the adapter's own thread: makes waitForWork() return.
  virtual void stopWaiting() {}
  // The connection as served by serveConnections(); null: not served there.
  virtual PolledConnection* polled(AdapterConnection*) { return nullptr; }
  // Types whose thread waits on something other than the request pipe: a
  // request was queued, or a callout asked for from another thread; the
  // adapter lock is held (take no lock above it here).
  virtual void wakeWithoutPipeLocked() {}

  // --- Helpers for waitForWork() ---
  // One pass over the polled connections and the request pipe: waits at
  // most `maxWaitMs` (less when a connection's interval or a callout is due
  // sooner; not at all while a connection has messages left from the last
  // pass), then serves every polled connection that has a descriptor, each
  // at most kDispatchBudget messages, in list order; true when requests
  // wait. Fair between connections; within one, order is the library's.
  // While messages are left and the request pipe is empty, up to 8 passes
  // in a row skip the poll and go straight to the dispatch.
  bool serveConnections(int maxWaitMs);
  // Waits at most `maxWaitMs` on the request pipe alone; true when requests
  // wait.
  bool waitForRequests(int maxWaitMs);
  // Something the type serves beside its connections has more to do: the
  // next pass does not wait.
  void noteMorePending() { morePending_ = true; }
  // The wait serveConnections() would use now.
  int pollTimeoutMs(int maxWaitMs);
  // Wakes the thread from its wait through the request pipe (no-op without
  // a pipe): for a type's shutdownRequest(), so a stop is seen at once.
  void wakeThroughPipe();
  // The read end of the request pipe, for types that wait in an event loop
  // of their own; -1 without a pipe.
  int requestPipeReadFd() const { return pipe_.isCreated() ? pipe_.readFD() : -1; }

  // --- Settings, set by readTypeConfiguration() (or the constructor) ---
  // "initTimeout": -1 waits without limit; other values below 100 become
  // 100.
  static int32_t readInitTimeout(const config::ConfigTree* tree);
  int32_t initTimeout_ = -1;
  int32_t batchSize_ = 1;
  int32_t drainPauseMs_ = 100;

  // The work of one turn after the wait: callouts, a batch of requests when
  // they wait, the message handler's per-turn work.
  void turnWork(bool requestsWait);
  // Runs the final drain (once); the thread's end.
  void drain();
  // Disposes the adapter: deleted, or on its own thread told to end.
  void dispose();

  // Deletes the message handler ahead of what the type's destructor ends
  // after it (the handler's drivers may still use it).
  void destroyHandler();
  const config::ConfigTree* tree() const { return tree_; }
  AdapterTypePackage* package() const { return package_; }
  void setPackage(AdapterTypePackage* p) { package_ = p; }
  bool wasDrained() const { return drained_; }
  // Connections listed now (adapter lock held by the caller).
  const std::vector<AdapterConnection*>& connectionsLocked() const { return connections_; }

 private:
  bool readConfiguration();
  void wakeLocked();
  void processMessages(bool all);
  // Serves the rest of batch_ in order.
  void serveBatch();
  // Moves the head of the queue into batch_ when the message handler can
  // serve it without calling the library; false otherwise or when the queue
  // is empty.
  bool takeRequestWithoutLibraryCall();
  void readWakeByteLocked();
  void runTurn();

  AdapterFamily& family_;
  const Traits traits_;
  const config::ConfigTree* tree_;
  logger::ComponentLogger& logger_;
  AdapterTypePackage* package_;
  std::unique_ptr<AdapterMsgHandler> msgHandler_;
  std::atomic<int> state_{1};  // 1 created, 3 starting or stopping, 2 running
  support::Mutex mutex_;
  support::ConditionVariable stateSignal_;
  std::vector<AdapterConnection*> connections_;
  // The request queue: unbounded, guarded by the adapter lock. Its storage
  // comes in blocks, so a request costs no allocation of its own on the way
  // from put() to the thread.
  std::deque<support::SmartPtr<common::Message>> requests_;
  std::atomic<int32_t> refCount_{0};
  // Set by a disposal on the adapter's own thread.
  std::atomic<bool> exit_{false};
  // Set at library unload: the thread ends without waiting for connections.
  std::atomic<bool> abandon_{false};
  bool drained_ = false;
  support::Pipe pipe_;
  bool pipeEmpty_ = true;
  std::atomic<long> pipeWrites_{0};
  // Scratch of the thread, kept so a turn allocates nothing.
  // The requests taken for the current batch: the whole queue is swapped
  // in, so the lock is held for no longer than a swap while producers wait.
  std::deque<support::SmartPtr<common::Message>> batch_;
  size_t batchAt_ = 0;  // the next request of batch_ to serve
  std::vector<AdapterConnection*> passConnections_;
  std::vector<pollfd> pollFds_;
  // A connection had more than its budget in the last pass.
  bool morePending_ = false;
  // Passes served in a row without a poll (see serveConnections()).
  static constexpr int kPassesWithoutPoll = 8;
  int passesWithoutPoll_ = 0;
  // Clients handed item events in this pass (see noteResponsesHandedTo()).
  std::vector<ConnectionClient*> passClients_;
  // Scratch of tellNotedClientsIdle(): the connections listed at its call.
  std::vector<AdapterConnection*> idleConnections_;

 private:
  // The end of a pass: tells the clients of passClients_ their responses
  // are idle when nothing is left to dispatch and no descriptor of
  // pollFds_ is ready; empties the list in every case.
  void endPass();
  // Tells each client of passClients_ registered with one of `connections`
  // that its responses are idle.
  void tellPassClientsIdle(const std::vector<AdapterConnection*>& connections);
};

}  // namespace sessionLayer
}  // namespace qmx
