// Connection type "LYNX_PROV": the interactive provider. The toolkit listens
// on a wire port (127.0.0.1 unless "interfaceName" names another), accepts
// client channels and lets the VEL provider of a session answer what arrives
// on them. The connection owns the listening port, one channel session per
// accepted client, the delayed deletion of finished channel sessions and
// their request tokens, and the status the session sees ("Connection up",
// "Connection down").
//
// Keys of Connections\<name> beside the wrapper's:
//   "bindRetryInterval" (15000 ms, 1000..60000): a port that cannot be bound
//     reports "Connection down" and is tried again after this long, until
//     closeServerPort stops listening;
//   "clientSessionDeleteDelayTime", "requestTokenDeleteDelayTime" (30000 ms,
//     at most 480000; a negative value is refused with a log line and the
//     default kept): retired channel sessions are deleted in two
//     generations, between one and two delays later; closed request tokens
//     are retired the same way and then quarantined for seven more passes
//     of the token delay, so a closed stream's token is freed within ten
//     delays of the close (or once the last event naming it is released);
//   "enforceAttribInfoInUpdates" (true): warn once per client about updates
//     whose key does not match what the request asked for;
//   "watchListTableSize" (10000, 100..900000): buckets of each client's
//     request-token table.
//
// Threads: accepting, deleting, forced logouts, binding and the final
// deletion run on the adapter's thread as callouts. putSync runs on the
// application's thread that submits; setChannelDeletion, closeServerPort,
// release and checkPingsEnable only post callouts or take the mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/lynx/channel/LYNX_WRAPServerConnection.h"
#include "connections/Connection.h"
#include "connections/VEL/Connections/LYNXTokens.h"
#include "connections/VEL/Connections/VEL_Prov_Connection.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace sessionLayer {

class LYNX_Prov_Adapter;
class LYNX_Prov_AdapterPackageClass;
class LYNX_Prov_ChannelSession;
class LYNXRequestToken;

// What the VEL provider and the channel sessions hold of the connection.
class LYNX_Prov_ConnectionInt {
 public:
  virtual ~LYNX_Prov_ConnectionInt() = default;
  // Writes one answer of the application to a client; false (with the
  // reason in `error`) when it was not sent.
  virtual bool putSync(XnlMsg* msg, LYNX_Prov_ChannelSession* session, LYNXRequestToken* token,
                       QMX_String& error) = 0;
  // The application's answer to a client session request.
  virtual bool acceptClientSession(LYNX_Prov_ChannelSession* session, bool accept) = 0;
};

class LYNX_Prov_Connection : public Connection,
                             public ConnectionInfo,
                             public LYNX_Prov_ConnectionInt,
                             public VEL_Prov_Connection {
 public:
  LYNX_Prov_Connection(const common::ComponentName& name, const config::ConfigTree* tree,
                       const common::EventSourceFactory* factory, VELPerfOptimizationEnum mode)
      : Connection(name, tree, LYNX_PROV, factory, mode) {}
  // A new reference to the connection of that name for `factory` (created
  // on first use), or null (logged).
  static LYNX_Prov_Connection* acquire(const QMX_String& name, void* listenerHandle,
                                       const common::EventSourceFactory* factory,
                                       VELPerfOptimizationEnum mode);
  // Makes "LYNX_PROV" a working branch of the connection factory.
  static void registerWithConnectionFactory();
  // Connections that exist (tests).
  static int connectionCount();

  virtual void prepareForShutdown() = 0;
  virtual void cleanup() = 0;
};

// The closure of a client session handle: its channel session and the
// application's answer (1 none yet, 2 accepted, 3 refused or closed).
struct LynxClientSessionClosure {
  LYNX_Prov_ChannelSession* session = nullptr;
  int acceptanceState = 1;
};

class LYNX_Prov_ConnectionImpl : public LYNX_Prov_Connection,
                                 public support::CalloutClient,
                                 public LYNX_WRAPServerConnection {
 public:
  enum CalloutType {
    // Runs through the disposer (see disposeLife), never as this client's.
    DisposeCallout = 1,
    RetryBindCallout = 2,
    BindCallout = 3,
    DeleteSessionsCallout = 4,
    DeleteTokensCallout = 5,
    ForcedLogoutCallout = 6,
    PingWarningsCallout = 7,
    // Closing the port asked for from another thread.
    ClosePortCallout = 8,
  };

  static LYNX_Prov_Connection* acquireImpl(const QMX_String& name, void* listenerHandle,
                                           const common::EventSourceFactory* factory,
                                           VELPerfOptimizationEnum mode);
  // The session `factory` is going: every connection that holds it forgets
  // it, and nothing more reaches it (a delivery under way ends first). Such
  // a connection is never handed to another session. Any thread.
  static void factoryGone(const common::EventSourceFactory* factory);

  LYNX_Prov_ConnectionImpl(const common::ComponentName& name, const config::ConfigTree* tree,
                           logger::ComponentLogger& logger,
                           const support::SmartPtr<common::HandleInt>& listener,
                           const common::EventSourceFactory* factory, VELPerfOptimizationEnum mode);
  ~LYNX_Prov_ConnectionImpl() override;

  // Connection / Component
  void dispose() override;
  bool init() override;
  bool isInitialized() const override { return state_ == 2; }
  void release() override;
  void setChannelDeletion(common::Handle* handle) override;
  void checkPingsEnable() override;
  // Stops listening: the port is closed, bind retries still to come are
  // cancelled, and a connection that was up reports "Connection down".
  void closeServerPort() override;
  // Binds the port again after closeServerPort (on the adapter's thread),
  // in place of any bind retry still to come; a port open already counts
  // as bound. The outcome is in lastBind(), and a failure reports
  // "Connection down" and retries as at the start.
  void reopenServerPort();
  // The outcome of the last bind: how many binds were tried so far, whether
  // that last one left the port listening, and why not (the system's error
  // text) when it did not.
  struct BindOutcome {
    uint64_t attempts = 0;
    bool bound = false;
    std::string cause;
  };
  BindOutcome lastBind();
  bool putSync(void* msg, QMX_String& error) override;
  long getWatchListTableSize() const override { return watchListTableSize_; }
  void prepareForShutdown() override;
  void cleanup() override;

  // LYNX_Prov_ConnectionInt
  bool putSync(XnlMsg* msg, LYNX_Prov_ChannelSession* session, LYNXRequestToken* token,
               QMX_String& error) override;
  bool acceptClientSession(LYNX_Prov_ChannelSession* session, bool accept) override;

  // VEL_Prov_Connection (the VEL provider, on application threads)
  bool answerClientSession(const common::Handle* handle, ClientSessionAnswer answer,
                           const std::function<void(common::HandleSetInt&)>& fill) override;
  bool withRequestToken(const RequestToken* token,
                        const std::function<void(VEL_Prov_Stream&)>& work) override;

  // The listening port
  void processClientSessionRequest(LYNX_WRAPInfo* info) override;
  void processServerPortClose(LynxServer* server) override;
  void processCallout(void* closure) override;

  // Used by the channel sessions.
  void setDelayedDeleteOfRequestTokens();
  // Keeps a retired request token for kTokenQuarantinePasses delete-delay
  // passes, then lets it go (see LYNXRequestTokenQuarantine).
  void quarantineRequestToken(LYNXRequestToken* token);
  static constexpr size_t kTokenQuarantinePasses = 7;
  void addForcedLogoutCallout(LYNX_Prov_ChannelSession* session);
  void setupConnVersion(LYNX_Prov_ChannelSession* session);
  void setDelayedDeleteOfLYNX_PROV_ChanSessions(LYNX_Prov_ChannelSession* session);
  // Hands `msg` to the session the connection serves; dropped once the
  // connection's last reference was released (the session may be gone).
  void deliver(common::Message* msg);
  // A reference for an event made on the adapter's thread, or null once the
  // last holder has let go: the count is never raised from 0 again, so only
  // one disposal is ever under way.
  support::SmartPtr<Connection> referenceIfHeld();
  // Runs `use` on that session while it is still served; false otherwise.
  bool withFactory(const std::function<void(common::EventSourceFactory&)>& use);
  bool enforceAttribInfoInUpdates() const { return enforceAttribInfoInUpdates_; }
  uint32_t singleOpen() const { return singleOpen_; }
  uint32_t allowSuspectData() const { return allowSuspectData_; }
  const support::SmartPtr<common::HandleInt>& listenerHandle() const { return listener_; }
  logger::ComponentLogger& logger() const { return pkgLogger_; }
  LYNX_Prov_Adapter* adapter() const { return adapter_; }
  common::HandleTable& handleTable() { return *handleTable_; }

  // Read by tests.
  int32_t bindRetryInterval() const { return bindRetryInterval_; }
  int32_t clientSessionDeleteDelayTime() const { return clientSessionDeleteDelay_; }
  int32_t requestTokenDeleteDelayTime() const { return requestTokenDeleteDelay_; }
  size_t activeSessionCount();
  size_t retiredSessionCount();
  size_t quarantinedTokenCount() { return tokenQuarantine_.size(); }
  // Passes of the request-token deletion run so far.
  uint64_t tokenDeletePasses() const { return tokenPasses_.load(std::memory_order_acquire); }
  // The live channel sessions in accept order (under the mutex).
  std::vector<LYNX_Prov_ChannelSession*> activeSessions();
  // The last status sent, read from any thread.
  bool isUp();
  QMX_String statusText();
  // The connection's status texts.
  static const char* const kUpText;
  static const char* const kDownText;

 private:
  struct Callout {
    CalloutType type;
    void* arg;
  };
  using SessionList = std::vector<LYNX_Prov_ChannelSession*>;

  struct Disposer;
  // Deletes the connection whose life is `life` if nothing holds it; a
  // connection gone already, or taken up again since, is left alone.
  static void disposeLife(uint32_t life);

  bool readConfiguration();
  // The channel session of a live or retired client (under mutex_).
  LYNX_Prov_ChannelSession* findSessionLocked(const common::Handle* handle);
  void post(CalloutType type, void* arg, int delayMs);
  // Binds the port unless it is open; reports the outcome.
  void openPort();
  // Asks for a bind after bindRetryInterval, unless a stop or a start comes
  // first.
  void retryBind();
  void closePort(bool report);
  // Closes the port and cancels the bind retries still to come.
  void stopListening();
  // Makes the bind retries asked for so far stale.
  void newBindRound();
  void sendServerConnectionStatus(int state, const char* text);
  void doDeleteOfLYNX_PROV_ChanSessions(bool reschedule);
  void doDeleteOfRequestTokens();
  void storeLoginOpaqueInfo(const XnlMsg* msg);
  bool checkSingleOpenStatus(const XnlMsg* msg, QMX_String& error);
  // True when `token` is null or still one of `session`'s; otherwise logs the
  // stale token and sets `error`.
  bool tokenOwned(LYNX_Prov_ChannelSession* session, LYNXRequestToken* token, QMX_String& error);
  void enablePingsLog();
  bool exiting() const;

  support::SmartPtr<common::HandleInt> listener_;
  support::SmartPtr<common::HandleTable> handleTable_;
  SessionList active_;
  SessionList deleteA_;
  SessionList deleteB_;
  SessionList* deleteNext_ = &deleteA_;
  SessionList* pendingDelete_ = &deleteB_;
  LYNX_Prov_AdapterPackageClass* package_ = nullptr;
  logger::ComponentLogger& pkgLogger_;
  int state_ = 1;
  // Names this connection to its disposals; a new one is drawn each time the
  // connection is acquired again (under the class lock).
  uint32_t life_ = 0;
  LYNX_Prov_Adapter* adapter_ = nullptr;
  int32_t bindRetryInterval_ = -1;
  int32_t clientSessionDeleteDelay_ = 30000;
  int32_t requestTokenDeleteDelay_ = 30000;
  bool enforceAttribInfoInUpdates_ = true;
  bool sessionDeletionScheduled_ = false;
  bool tokenDeletionScheduled_ = false;
  int32_t watchListTableSize_ = 10000;
  uint32_t singleOpen_ = 1;
  uint32_t allowSuspectData_ = 1;
  support::Mutex mutex_;
  // Guards the token-deletion mark only (taken under a session's mutex).
  std::mutex scheduleMutex_;
  // Callout records not yet run (under scheduleMutex_).
  std::vector<Callout*> records_;
  // Guards the status kept for other threads (a leaf).
  std::mutex statusMutex_;
  bool up_ = false;
  QMX_String statusText_;
  BindOutcome lastBind_;
  // The round of binds a retry belongs to: a stop (as it is asked for, and
  // as it runs) and a start (as it runs) each begin a new one, so retries of
  // an earlier round do nothing.
  std::atomic<uint32_t> bindRound_{0};
  // Guards the hand-over to the session against its release (a leaf).
  std::mutex factoryMutex_;
  bool detached_ = false;
  // Retired request tokens of this connection's sessions; whatever it still
  // keeps is let go with the connection. Declared last, so it goes after the
  // sessions the destructor deletes have handed it their tokens.
  LYNXRequestTokenQuarantine tokenQuarantine_{kTokenQuarantinePasses};
  std::atomic<uint64_t> tokenPasses_{0};
  friend class LYNX_Prov_ChannelSession;
};

}  // namespace sessionLayer
}  // namespace qmx
