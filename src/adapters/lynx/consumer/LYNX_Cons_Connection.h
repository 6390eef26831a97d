// Connection types "LYNX" (an open-message-model consumer of a wire server)
// and "LYNX_CPROV" (a non-interactive provider publishing over the same kind
// of outgoing channel). One connection serves the consumers of one session
// that name the same (shared) connection and log in as the same user.
//
// The connection owns the channel to the server (its wrapper base), one
// login handler (one wire login for all its consumers), one watch list (one
// wire stream per distinct item request) and a request queue with a wake-up
// pipe: sessions put() requests from their threads, and the adapter's
// thread takes them off in passes of "requestQueueReadThreshold" (1..1000,
// default 1) and routes them to the login handler or the watch list.
//
// Keys of Connections\<name> beside the wrapper's ("hostName", "lynxPort",
// pings, trace, ...):
//   "connectionType"             "LYNX" or "LYNX_CPROV"
//   "serverList"                 "host[:port]" entries, separated by ","
//                                or blanks, tried in order: 10 ms to the
//                                next entry, the full retry interval after
//                                the last
//   "connectRetryInterval"       15000 ms, 1000..60000
//   "requestTimeout"             45000 ms; 0 or -1 none; else at least 5000
//   "watchListTableSize"         10000, 100..900000
//   "simpleWatchList"            false; true turns aggregation off
//   "ServiceList"                the service names of the source directory
//   "requestAttribInfoInUpdates" false: the key is added to updates here
//   throttle keys of the watch list, "supportLoginCredentialsUpdate".
//
// Status: "Connection up" when the channel is up and its wire version agrees
// with the session's; "Connection down" (with the failed host and port
// after a failed attempt, or the version mismatch text) otherwise. Every
// status goes to the login subscribers.
//
// Threads: acquire, init, put and release run on session threads; all
// channel, login and watch-list work runs on the adapter's thread (callouts
// and notifier callbacks). For a session in latency mode it runs on the
// session's own notifier instead: init connects at once on the calling
// (session) thread, retries come from a reconnect timer on that notifier,
// and a released connection is deleted at once.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adapters/lynx/channel/LYNX_WRAPChannelConnection.h"
#include "adapters/lynx/consumer/LYNX_Cons_RequestQueue.h"
#include "adapters/lynx/velutils/LYNX_Cons_Delivery.h"
#include "adapters/lynx/velutils/LYNX_Cons_UserContextHandler.h"
#include "adapters/lynx/velutils/LYNX_Cons_WatchList.h"
#include "connections/VEL/Connections/VEL_Cons_Connection.h"
#include "events/Event/HandOverBatch.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/Util/Pipe.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"

namespace qmx {
namespace sessionLayer {

class LYNX_Cons_Adapter;
class LYNX_Cons_AdapterPackageClass;
class LYNX_Cons_ConnectionImpl;
class BatchMsg;
class VELReqMsg;

class LYNX_Cons_Connection {
 public:
  // A new reference to the connection of that name for `factory` and the
  // user of `first` (a login request, may be null), created on first use;
  // null (logged) when it cannot be had.
  static VEL_Cons_Connection* acquire(const QMX_String& name, VELReqMsg* first,
                                      const common::EventSourceFactory* factory,
                                      Connection::VELPerfOptimizationEnum mode);
  // Makes "LYNX" and "LYNX_CPROV" working branches of the connection factory.
  static void registerWithConnectionFactory();
  // Connections that exist, and the n-th of them in creation order (tests).
  static int connectionCount();
  static LYNX_Cons_ConnectionImpl* connectionAt(size_t n);
  // The name and status text of each connection that exists, in creation
  // order, read under the registry's lock (a connection being deleted waits
  // for it to leave). Any thread.
  static std::vector<std::pair<std::string, std::string>> statusTexts();
  // `factory` is going away: every connection forgets it before this
  // returns and is never shared again.
  static void factoryGone(const common::EventSourceFactory* factory);
};

// The connect retries of a connection in latency mode: a timer on the
// session's notifier (the adapter's callouts serve throughput mode).
class LYNX_Cons_ConnectionReconnectTimer : public KVTTimerCmd {
 public:
  LYNX_Cons_ConnectionReconnectTimer(KVTEventNotifier* notifier, LYNX_Cons_ConnectionImpl& c)
      : KVTTimerCmd(notifier), c_(c) {}
  ~LYNX_Cons_ConnectionReconnectTimer() override;
  // Arms the timer `delayMs` from now (re-armed when it was armed).
  void schedule(long delayMs);
  void processTimerEvent() override;

 private:
  LYNX_Cons_ConnectionImpl& c_;
  support::Mutex mutex_;
};

// The pipe's read client: runs the connection's request passes.
class LYNX_Cons_ConnectionRequestQueueHandler : public KVTIOClient {
 public:
  explicit LYNX_Cons_ConnectionRequestQueueHandler(LYNX_Cons_ConnectionImpl& c) : c_(c) {}
  void processIORead(int fd) override;

 private:
  LYNX_Cons_ConnectionImpl& c_;
};

class LYNX_Cons_ConnectionImpl : public VEL_Cons_Connection,
                                 public support::CalloutClient,
                                 public LYNX_WRAPChannelConnection {
 public:
  enum CalloutKind { DisposeCallout = 1, ConnectCallout = 2, InitializeCallout = 3 };

  static VEL_Cons_Connection* acquireImpl(const QMX_String& name, VELReqMsg* first,
                                          const common::EventSourceFactory* factory,
                                          VELPerfOptimizationEnum mode);

  LYNX_Cons_ConnectionImpl(const common::ComponentName& name, const config::ConfigTree* tree,
                           logger::ComponentLogger& logger, VELReqMsg* first, ConnectionType type,
                           const common::EventSourceFactory* factory, VELPerfOptimizationEnum mode);
  ~LYNX_Cons_ConnectionImpl() override;

  // Connection
  void dispose() override;
  bool init() override;
  bool isInitialized() const override { return state_.load() == 2; }
  void release() override;
  void put(support::SmartPtr<common::Message>& msg) override;
  bool putSync(void* msg, QMX_String& error) override;
  long getWatchListTableSize() const override { return watchListTableSize_; }

  // VEL_Cons_Connection
  bool sendMsg(XnlMsg* msg, bool keep, void* closure) override;
  void fanoutLynxMsg(XnlMsg* msg) override { login_.fanoutLynxMsg(msg); }
  long getRequestTimeout() const override { return requestTimeout_; }
  KVTEventNotifier* getNotifier() const override;
  bool getSimpleWatchList() const override { return simpleWatchList_; }
  const common::QMX_Vector<common::QMX_String>* getServiceList() const override {
    return serviceList_.get();
  }
  int getNextStreamId() override;
  VELItemEventImplMsg* getMessage() override;
  uint32_t serverPauseResume() const override { return serverPauseResume_; }
  bool getSessionVersion(unsigned char& major, unsigned char& minor) override;

  // The wrapper's owner side.
  const QMX_String& getHostName() const override;
  const QMX_String& getLynxPort() const override;
  void processChannelConnectionConnected() override { processConnectionUp(); }
  void processChannelConnectionDisconnected(bool notify) override {
    disconnectAndReconnect(notify);
  }
  void processLYNX_WRAPChannelConnectionIORead(XnlMsg& msg) override;
  // The responses of one read batch go to the session together, in runs.
  bool handOnReadBatch(LynxChannel* channel, size_t taken, uint32_t closes, bool& good) override {
    common::HandOverBatch batch;
    return handleReadBatch(channel, taken, closes, good);
  }
  // The next messages' entries and clients, and the adapter's next events.
  void prefetchReadAhead(const XnlBuffer* ahead, size_t count) override;
  void processCallout(void* closure) override;

  bool acceptUser(const VELReqMsg* req) { return login_.handlesRequest(req); }
  bool isLatencyMode() const {
    return getPerfOptimizationMode() == common::EventSourceFactory::Latency;
  }
  void processRequestMessages();
  // Request passes run so far (tests).
  long requestPasses() const { return passes_.load(); }
  void prepareForShutdown() { delete this; }
  // Runs `use` on the session while it is attached, under the session lock
  // (its release waits for it); false, and nothing run, once it is gone.
  bool withSession(const std::function<void(common::EventSourceFactory&)>& use);
  // Whether the session is attached (tests).
  bool hasSession();

  // Read by tests (any thread for the atomics).
  LYNX_Cons_UserContextHandler& loginHandler() { return login_; }
  LYNX_Cons_WatchList& watchList() { return watchList_; }
  LYNX_Cons_Adapter* adapter() const { return adapter_; }
  long connectRetryInterval() const { return connectRetryInterval_; }
  long requestQueueReadThreshold() const { return readThreshold_; }
  size_t serverIndex() const { return serverIndex_; }
  const std::vector<std::string>& serverList() const { return serverList_; }
  bool loggedOut() const { return loggedOut_; }
  bool isUp() const { return upFlag_.load(); }
  QMX_String statusText();
  // Connect attempts made so far, and the host and port of the last one.
  int connectAttempts() const { return attempts_.load(); }
  std::string lastAttempt();

  static const char* const kUpText;
  static const char* const kDownText;
  // The status text after "Connection down, " when "tunnelingType" asks for
  // a tunnelled form ("Encrypted", "HTTP"), which this library does not offer.
  static const char* const kTunnelRefusedText;

 private:
  bool readConfiguration();
  void post(CalloutKind kind, int delayMs);
  void initializeConnection();
  friend class LYNX_Cons_ConnectionReconnectTimer;
  void setupConnection();
  void scheduleRetry();
  void processConnectionUp();
  void disconnect(bool sendStatus);
  void disconnectAndReconnect(bool sendStatus);
  void sendConnectionStatus(int state, const std::string& text);
  void processLynxResponse(XnlMsg& msg) {
    if (!watchList_.processLynxResponse(&msg, 0)) processLoginResponse(msg);
  }
  // The login stream's responses, and what a non-interactive provider's
  // connection reads: kept out of line, so the routing of each item
  // message saves no registers for them.
  __attribute__((noinline)) void processLoginResponse(XnlMsg& msg);
  __attribute__((noinline)) void processCprovMsg(XnlMsg& msg);
  void sendCloseStatusMsg(const XnlMsg& request, const char* text);
  void route(support::SmartPtr<common::Message>& msg);
  void processBatchMsg(BatchMsg& batch, std::vector<const BatchMsg*>& path);
  logger::ComponentLogger& log() const { return pkgLogger_; }
  const QMX_String& connName() const { return getComponentName().getName(); }

  // The session's pointer is taken back under sessionMutex_: detached when
  // the last reference goes (an acquire of the same session attaches it
  // again), gone for good when the session itself goes.
  friend class LYNX_Cons_Connection;
  std::mutex sessionMutex_;
  bool detached_ = false;
  bool sessionGone_ = false;

  std::atomic<int> state_{1};
  bool loggedOut_ = false;
  LYNX_Cons_AdapterPackageClass* package_ = nullptr;
  logger::ComponentLogger& pkgLogger_;
  support::Mutex lock_;
  LYNX_Cons_Adapter* adapter_ = nullptr;
  std::unique_ptr<common::QMX_Vector<common::QMX_String>> serviceList_;
  long connectRetryInterval_ = -1;
  long readThreshold_ = -1;
  long watchListTableSize_ = 10000;
  long requestTimeout_ = 0;
  bool simpleWatchList_ = false;
  int32_t lastStreamId_ = 0;
  LYNX_Cons_UserContextHandler login_;
  LYNX_Cons_WatchList watchList_;
  LYNX_Cons_RequestQueue requests_;
  bool pipeRegistered_ = false;
  // Scratch of the channel thread, kept so a pass allocates nothing.
  std::vector<support::SmartPtr<common::Message>> pass_;
  LYNX_Cons_ConnectionRequestQueueHandler queueHandler_;
  std::unique_ptr<LYNX_Cons_ConnectionReconnectTimer> reconnectTimer_;
  std::vector<std::string> serverList_;
  size_t serverIndex_ = 0;
  QMX_String lynxPortKey_;
  mutable QMX_String currentHost_;
  mutable QMX_String currentPort_;
  uint32_t serverPauseResume_ = 0;
  // Status kept for other threads.
  std::mutex statusMutex_;
  std::atomic<bool> upFlag_{false};
  QMX_String statusText_;
  std::atomic<int> attempts_{0};
  std::atomic<long> passes_{0};
  std::string lastAttempt_;
};

}  // namespace sessionLayer
}  // namespace qmx
