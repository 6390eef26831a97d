// The session: registry, configuration, thread, pipes and response batching.
//
// Threads and their work:
//   - application threads: acquire/release, the event sources' request
//     announcements (notifyFromEventSourceHandler);
//   - adapter threads: putResponse (Throughput: queue + at most one pipe
//     byte; Latency: the response is handled at once on that thread);
//   - the session thread: connection start-up, then a poll loop over the
//     request pipe, the response pipe, the response-timer pipe and two
//     timers (main loop, response batching), dispatching requests and
//     responses and applying connection replies.
//
// Pipes. Each pipe holds at most one byte of the session's own ("0"):
//   - request pipe: written on the step of the pending-request count away
//     from zero; read back by a dispatch pass that found no handler using
//     its whole "RequestQueueBias" allowance and no new announcement;
//   - response pipe: written when "responseQueueMaxBatchSize" responses are
//     pending (or while batching is off, during start-up); read back when
//     no response is pending;
//   - response-timer pipe: written for the first response below the batch
//     size; the loop reads it and arms the "responseQueueBatchInterval"
//     timer, whose pass handles what has gathered meanwhile;
//   - an adapter that has handed responses over and has nothing more for
//     now (responsesIdle()) writes the response pipe at once if responses
//     are pending: there is nothing more to gather, so they do not wait for
//     the timer. The timer still bounds the wait behind producers that
//     never say so, and the batch size still wakes the thread at once while
//     a producer is busy.
// Each response pass handles at most "responseQueueBias" responses.
//
// Lock order: registry mutex (release takes it around its decision), then
// session mutex, then connections mutex; the handler-list
// mutex (recursive) may be held while the connections mutex is taken;
// putResponse releases the response queue's mutex before it takes the
// response mutex. The registry mutex is recursive: releasing every session
// at package shut-down re-enters it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/QualityOfService/QualityOfServiceRequest.h"
#include "config/ConfigKeys.h"
#include "connections/Connection.h"
#include "foundation/MainLoop/General/KVTIOClient.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/MainLoop/Select/KVTSelectNotifier.h"
#include "foundation/Support/OS/ConditionVariable.h"
#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/Thread.h"
#include "foundation/Support/Util/Pipe.h"
#include "foundation/Support/Util/Time.h"
#include "foundation/Support/Util/Tracer.h"
#include "session/Session/Impl/SessionClientLink.h"
#include "session/Session/Impl/SessionInt.h"

namespace qmx {
namespace sessionLayer {

class SessionEventSourceHandler;
class SessionImpl;
class SessionLayerPackageClass;

// The values a session reads from Sessions\<name> (after clamping).
struct SessionConfig {
  int32_t responseQueueBias = 50;
  int32_t requestQueueBias = 1;
  int32_t connectionTimeout = 10000;
  bool renameRecall = true;
  int32_t waitTimeout = 45000;
  int32_t recoveryTimeout = 45000;
  int32_t recoveryQueueUpperLimit = -1;
  int32_t hashTableSize = 50000;
  int32_t responseQueueMaxBatchSize = 1000;
  int32_t responseQueueBatchInterval = 10;
  int32_t mainLoopTimerInterval = 100;
  int32_t managedPublisherTimeout = 1000;
  int32_t pipePort = 9001;
};

// The keys of Sessions\<name> that fill a SessionConfig, in the order they
// are read (SessionConfig.cpp; the connection list and the quality-of-service
// override are read after "connectionTimeout", the thread and mode words
// after "mainLoopTimerInerval").
const config::KeyTable<SessionConfig>& sessionKeys();

// What the session reads of Control\Entitlements, as its table fills it
// (readEntitlementSwitches turns it into the EntitlementSwitches).
struct EntitlementConfig {
  bool cbe = true;
  bool sbe = true;
  bool newsCbe = false;
  bool newsCbeLog = true;
  bool logAllDenied = false;
  bool usageLoggingOnlyOnPublishDenial = true;
  bool sbeSub = true;
  bool sbePub = true;
  common::QMX_String usagePath{"./"};
  int32_t usageSize = 512;
};

// The keys of Control\Entitlements, in the order they are read.
const config::KeyTable<EntitlementConfig>& entitlementKeys();

class SessionImpl : public SessionInt, public ConnectionClient {
 public:
  enum State : int32_t { Created = 1, Initialised = 2, Initialising = 3 };

  // --- Session ---
  void release() override;
  const common::QMX_String& getName() const override { return getComponentName().getName(); }

  // --- ActiveComponent ---
  // Creates the response queue, the service groups and the router, starts
  // the thread; true when the thread runs (also when it already did).
  bool init() override;
  bool isInitialized() const override { return state_.load() == Initialised; }
  // Stops the thread and joins it (never from the thread itself).
  void shutdown(long timeout) override;
  bool waitForInitialized(long timeout) override;
  void dispose() override;

  // --- EventSourceFactory ---
  void prepareToShutdown() override;
  void notifyFromEventSourceHandler(int count) override;
  void putResponse(common::Message* msg) override;
  // The same for several: one hold of each lock for all of them.
  void putResponses(common::Message* const* msgs, size_t count) override;
  // An adapter thread has nothing more to hand over for now: responses
  // pending in throughput mode are handed on at once (see above).
  void responsesIdle() override;
  void dispatchResponseProcedure() override;
  void dispatchRequestProcedure() override;
  KVTEventNotifier* getNotifier() const override { return notifier_.get(); }

  MarketDataSubscriber* createMarketDataSubscriber(
      const common::QMX_String& name, bool completionEvents,
      const common::PrincipalIdentity* identity) override;
  MarketDataUnmanagedPublisher* createMarketDataUnmanagedPublisher(
      const common::QMX_String& name, bool completionEvents,
      const common::PrincipalIdentity* identity) override;
  MarketDataManagedPublisher* createMarketDataManagedPublisher(
      const common::QMX_String& name, bool completionEvents,
      const common::PrincipalIdentity* identity) override;
  MarketDataContributor* createMarketDataContributor(
      const common::QMX_String& name, bool completionEvents,
      const common::PrincipalIdentity* identity) override;
  VELConsumer* createVELConsumer(const common::QMX_String& name, bool completionEvents) override;
  VELProvider* createVELProvider(const common::QMX_String& name, bool completionEvents) override;

  // The market-data event sources a create operation can make, for its
  // check of the configured connection types.
  enum class FactoryKind { Subscriber, ManagedPublisher, UnmanagedPublisher, Contributor };
  // Walks "connectionList": true when a connection of a type that serves
  // `kind` is configured and none of a type `kind` refuses; otherwise logs
  // why (Error) and answers false.
  bool checkConnectionTypes(FactoryKind kind) const;

  // --- SessionInt ---
  ServiceRouter* getServiceRouter() const override { return router_.get(); }
  bool isTimedOut() override;
  // What the session's connections hold of it (see SessionClientLink).
  ConnectionClient& getConnectionClient() override { return *link_; }
  const common::QMX_Vector<common::QMX_String>* getServiceGroupList() const override {
    return serviceGroups_.get();
  }
  Connection* getMPConnection() override;
  void destroyManPubEventSource() override;
  void resetManPubEventSource() override;
  void removeFromEventSources(common::EventSource* source) override;
  int processClientShutdownReq(support::SmartPtr<common::Message>& request) override;
  const common::PrincipalIdentity* getPrincipalIdentity() const override {
    return principal_.get();
  }
  bool isZEW_or_Tokenized() const override;

  // --- ConnectionClient ---
  void incrementCount() override {}
  void decrementCount() override {}
  bool isConnectionClientExiting() override { return false; }

  // The event sources a create operation made; each holds one reference.
  void addEventSource(common::EventSource* source);
  // The managed publisher's handler (null: none).
  void setManPubEventSource(common::EventSourceHandler* handler);
  common::EventSourceHandler* getManPubEventSource() const { return mpHandler_; }

  // Session thread: applies replies 122, 130, 131 and 135 (others are
  // logged and dropped). Always true.
  bool processReplyMessage(support::SmartPtr<common::Message>& msg);
  bool isExitingMainLoop() const {
    return thread_.isShutdownRequested() || deleteOnThreadExit_.load();
  }

  const SessionConfig& getConfig() const { return config_; }
  // Control\Entitlements as its table read it.
  const EntitlementConfig& getEntitlementConfig() const { return entitlementConfig_; }
  const common::QualityOfServiceRequest& getQoSOverride() const { return qosOverride_; }
  common::EventSourceFactory::VELPerfOptimizationEnum getPerformanceMode() const {
    return getPerfOptimizationMode();
  }
  bool isMultiVersionAllowed() const { return multiVersionMode_ == 1; }
  const common::QMX_Vector<common::QMX_String>& getConnectionNames() const {
    return *connectionNames_;
  }
  // A copy of the connection list, taken under its mutex.
  common::QMX_Vector<Connection*> getConnections() const;
  // What became of one entry of "connectionList" as the session thread
  // started its connections (throughput mode; latency mode starts none).
  struct ConnectionStart {
    std::string name;  // the entry as written
    std::string type;  // its "connectionType" as written
    enum Outcome {
      Created,  // the session holds the connection
      Wire,     // a wire type: left to the open-message-model event sources
      Failed,   // the factory gave no connection, or threw
    } outcome = Created;
    // Failed: why, when the factory or the adapter said (see
    // Connection::lastAcquireFailure), or the exception's text; else empty.
    std::string reason;
  };
  // One record per entry, in list order; complete once the session is
  // initialised (waitForInitialized returned true). Any thread.
  std::vector<ConnectionStart> getConnectionStarts() const;
  // Why a group of the session's "ServiceGroupList" cannot be used (its
  // configuration or its "ServiceList" is missing), naming it; empty when
  // every group was read. Complete once the session is initialised.
  std::string getServiceGroupRefusal() const;
  // What the session found in its configuration that it will not do as
  // written (a service more than two of its connections list); each text is
  // also in the log. Complete once the session is initialised.
  std::vector<std::string> getStartWarnings() const;
  SessionLayerPackageClass* getPackage() const { return package_; }
  const support::Tracer& getTracer() const { return tracer_; }

  static const char* getClassName() { return "Session"; }
  // Registry (tests and the package): the sessions alive now.
  static int registeredSessionCount();

  // Internal: acquire and the package's shut-down entry points.
  static SessionImpl* acquireImpl(const common::QMX_String& name,
                                  const common::PrincipalIdentity* principal);
  static void packageShutdown();
  static int shutdownThreadsImpl();
  // At library unload: stops and deletes every session still registered.
  static void atexitCleanupAll();

 private:
  class SessionThread : public support::Thread {
   public:
    SessionThread(SessionImpl& session, const char* name) : Thread(name), session_(session) {}
    void runThread() override;
    void privateThreadStop() override;

   private:
    SessionImpl& session_;
  };
  struct PipeClient : KVTIOClient {
    enum Kind { Request, Response, ResponseTimer };
    PipeClient(SessionImpl& s, Kind k) : session(s), kind(k) {}
    void processIORead(int fd) override;
    void processIOWrite(int fd) override;
    void processIOException(int fd) override;
    SessionImpl& session;
    Kind kind;
  };
  struct MainLoopTimer : KVTTimerCmd {
    MainLoopTimer(SessionImpl& s, KVTEventNotifier* n) : KVTTimerCmd(n), session(s) {}
    void processTimerEvent() override;
    SessionImpl& session;
  };
  struct ResponseProcessingTimer : KVTTimerCmd {
    ResponseProcessingTimer(SessionImpl& s, KVTEventNotifier* n) : KVTTimerCmd(n), session(s) {}
    void processTimerEvent() override { session.dispatchResponseProcedure(); }
    SessionImpl& session;
  };
  // The session thread's loop. A pass over the responses ends after
  // "responseQueueBias" of them so that the loop serves what else is ready
  // before the next; a wait that can only find the response pipe ready is
  // answered from the session's own counts, without a poll, the same as the
  // poll would answer it: the response pipe's byte is in, the request and
  // timer pipes' bytes are not, and no other descriptor is watched (the loop
  // has already run the due timers). Every kAnsweredInARow + 1st such wait in
  // a row polls all the same.
  class Notifier : public KVTSelectNotifier {
   public:
    static constexpr int kAnsweredInARow = 8;
    explicit Notifier(SessionImpl& session) : session_(session) {}
    int waitForDescriptors(pollfd* fds, nfds_t count, int64_t waitMicros) override;

   private:
    SessionImpl& session_;
    int answered_ = 0;
  };
  // Under the request and response locks: only the response pipe holds its
  // byte, with responses pending.
  bool onlyResponsesWaiting();
  using ResponseQueue = support::DoubleQueue<common::Message, support::NonReentrantMutex>;

  // Started once, by the first caller: init() and the wait for the thread's
  // start-up. Every other caller waits for that start to end and gets its
  // result.
  bool startOnce();
  // After a failed start: takes the session off the registry (a later
  // acquire makes a new one) and gives back the caller's reference; the
  // last caller disposes of it.
  void abandonFailedStart();

  // Reads the whole configuration (throws InvalidConfigurationException).
  SessionImpl(const common::ComponentName& name, const config::ConfigTree* tree,
              SessionLayerPackageClass* package, const common::PrincipalIdentity* principal);
  ~SessionImpl() override;

  // Configuration (SessionConfig.cpp).
  void readConfiguration();
  void readQoSOverride(const config::ConfigTree* overrideTree);
  // Says once in the log where a trace asked for goes when it cannot go to
  // its folder, or that there is none.
  void reportTraceFolders(bool tracing, const common::QMX_String& configured);
  void readEntitlementSwitches();
  void readServiceGroups();
  // The connection-list check; false with the refusal text in `reason`.
  bool isValidConnectionList(const common::PrincipalIdentity* principal, std::string& reason);
  void log(int severity, const char* text) const;

  // Thread (SessionThread.cpp).
  void runThread();
  void threadStopped();
  void runStartupWait(int awaited);
  void setResponseTimer();
  void mainLoopStep();
  // A clean-up pass of each handler's released handles (main loop timer):
  // the handles of items dropped together are freed a slice at a time off
  // the application's thread, also while it is idle, and once a run of such
  // frees is over what they left with the allocator goes back to the
  // system.
  void collectReleasedHandles();
  void writePipeByte(support::Pipe& pipe, const char* failureText);
  // The handler a response is for, when it is still registered (under the
  // handler-list mutex); null otherwise. Never calls into an unregistered
  // handler: it may have been destroyed.
  common::EventSourceHandler* registeredHandler(const common::Message& msg);
  common::EventSourceHandler* registeredHandler(common::EventSourceHandler* handler);
  // Reads ahead in the response queue while the response just taken is
  // handled: the message part of the next but two here, the next two
  // through `reader`. Each queued response's lines were last written on the
  // adapter's thread; fetched ahead, their misses overlap the routing of
  // the ones before.
  void readAhead(const SessionEventSourceHandler& reader) const;
  // Reads back a byte the session wrote; true when one was read.
  static bool readPipeByte(support::Pipe& pipe);
  void atexitCleanup();

  const std::string threadName_;
  SessionLayerPackageClass* package_;
  std::unique_ptr<common::PrincipalIdentity> principal_;
  std::atomic<int32_t> state_{Created};
  SessionConfig config_;
  EntitlementConfig entitlementConfig_;
  common::QualityOfServiceRequest qosOverride_;
  std::unique_ptr<const common::QMX_Vector<common::QMX_String>> connectionNames_;
  std::unique_ptr<common::QMX_Vector<common::QMX_String>> serviceGroups_;
  support::Tracer tracer_;

  // Event sources and the release decision.
  support::NonReentrantMutex sessionMutex_;
  common::QMX_Vector<common::EventSource*> eventSources_;
  support::ConditionVariable eventSourceRemoved_;

  // Connections.
  mutable support::NonReentrantMutex connectionsMutex_;
  common::QMX_Vector<Connection*> connections_;
  support::ConditionVariable connectionsClosed_;
  std::vector<ConnectionStart> connectionStarts_;  // under connectionsMutex_

  // Managed publisher slot.
  common::EventSourceHandler* mpHandler_ = nullptr;
  bool mpBeingDestroyed_ = false;
  support::ConditionVariable mpCond_;

  // Requests: the request mutex is requestCond_'s.
  support::ConditionVariable requestCond_;
  int32_t pendingRequests_ = 0;

  // Responses: the response mutex is responseCond_'s.
  support::ConditionVariable responseCond_;
  int32_t pendingResponses_ = 0;
  bool responsePipeFree_ = true;
  bool responseTimerPipeFree_ = true;
  // The batch timer is armed (set and cleared on the session thread): its
  // pass takes every response put meanwhile, so those write no timer byte
  // and the thread is not woken once per response while it waits.
  bool responseTimerArmed_ = false;
  std::atomic<bool> batching_{false};
  support::NonReentrantMutex responseQueueLock_;
  std::unique_ptr<ResponseQueue> responseQueue_;

  // The base's requestPipe_ / responsePipe_ point at the first two.
  std::unique_ptr<support::Pipe> reqPipe_;
  std::unique_ptr<support::Pipe> respPipe_;
  std::unique_ptr<support::Pipe> respTimerPipe_;
  std::unique_ptr<KVTSelectNotifier> notifier_;
  PipeClient requestClient_{*this, PipeClient::Request};
  PipeClient responseClient_{*this, PipeClient::Response};
  PipeClient responseTimerClient_{*this, PipeClient::ResponseTimer};
  std::unique_ptr<MainLoopTimer> mainLoopTimer_;
  std::unique_ptr<ResponseProcessingTimer> responseTimer_;

  std::unique_ptr<ServiceRouter> router_;

  // Connection time-out: wall-clock milliseconds of the end of start-up (0
  // until then).
  support::NonReentrantMutex timeoutMutex_;
  int64_t startMs_ = 0;
  bool timedOut_ = false;
  // Handle objects freed by collectReleasedHandles() since memory was last
  // given back (session thread only).
  int64_t handlesFreedSinceGiveBack_ = 0;

  // The first start and its result; the waiters of concurrent acquires
  // wait on the condition.
  enum class StartState { NotStarted, Starting, Started, Failed };
  support::ConditionVariable startCond_;
  StartState startState_ = StartState::NotStarted;

  // Handed to the connections as their ConnectionClient; detached (and
  // left to the connections that still hold it) by the destructor.
  SessionClientLink* link_ = nullptr;

  std::atomic<bool> deleteOnThreadExit_{false};
  SessionThread thread_;

  friend class SessionTestAccess;
};

}  // namespace sessionLayer
}  // namespace qmx
