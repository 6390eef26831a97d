// A configured connection of type "PEXED_MP": one source mount of the
// source/sink library under the configured IPC server name, on which sink
// clients open client sessions and receive the application's managed
// publications.
//
// The session creates it through the connection factory
// (registerWithConnectionFactory() makes "PEXED_MP" a working branch). The
// connection reads its node under "Connections", joins the adapter and asks
// for its mount on the adapter thread. Everything that touches the library
// runs there: the mount and its retries (every "reconnectSrcDistInterval"),
// the dispatch of the source channel (its descriptor, plus a 1 s timer),
// the admission of client sessions up to "maxSessions", their delayed
// destruction, and the requests the session layer queues with put().
//
// Statuses sent to the session layer:
//   mount failed     Down "Connection initialization Failed"   (retried)
//   mount succeeded  Up   "Connection initialization succeded"
//
// Connections are shared by component name: names whose nodes link to one
// node give one object with one reference per acquisition.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "common/Event/PrincipalIdentity.h"
#include "connections/Adapter/AdapterConnection.h"
#include "foundation/MainLoop/General/KVTIOClient.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"
#include "pex/PexApi.h"

struct PEX_EVENT_INFO;

namespace qmx {
namespace sessionLayer {

class MPConnectionReqMsg;
class PEXED_MP_Adapter;
class PEXED_MP_AdapterPackageClass;
class PEXED_MP_Session;

class PEXED_MP_Connection : public AdapterConnection {
 public:
  // The shared connection of that component name with one more reference,
  // or null (the reason is logged).
  static PEXED_MP_Connection* acquire(const QMX_String& name,
                                      const common::PrincipalIdentity* principal,
                                      const common::EventSourceFactory* factory);
  // Registers acquire() with the connection factory for type "PEXED_MP".
  static void registerWithConnectionFactory();

  // Does nothing.
  virtual void prepareForShutdown() = 0;
  // Kind 0 asks for the source channel, kind 1 ends every client session,
  // dismounts and answers with an MPConnectionReplyMsg; adapter thread.
  virtual void processMPConnectionReqMsg(support::SmartPtr<MPConnectionReqMsg>& msg) = 0;

 protected:
  PEXED_MP_Connection(const common::ComponentName& name, const config::ConfigTree* tree,
                      logger::ComponentLogger& logger, const common::EventSourceFactory* factory)
      : AdapterConnection(name, tree, logger, PEXED_MP, factory) {}
};

// What the publishing driver, the client sessions and their services use of
// a connection.
class PEXED_MP_ConnectionInt : public PEXED_MP_Connection {
 public:
  // Posts an event on a channel (a client session's); true when the library
  // accepted it. In latency mode the channel's output is flushed at once.
  virtual bool sendPEXMessage(int channel, int eventType, PEX_EVENT_INFO* info) = 0;
  // Reports the source down, dismounts and schedules a new mount.
  virtual void processPEXConnectionIOException() = 0;
  // The client session of that id, or null.
  virtual PEXED_MP_Session* getPEXED_MP_Session(int clientSessionID) = 0;
  virtual bool supportsSubscriptions() const = 0;
  virtual bool supportsPublications() const = 0;
  virtual bool supportsContributions() const = 0;
  virtual int getSrcChannelID() const = 0;
  virtual int getSrcChannelDescriptor() const = 0;
  virtual unsigned long getReconnectSrcDistInterval() const = 0;
  virtual long getOpenLimit() const = 0;
  virtual bool isSrcLoadEnabled() const = 0;
  virtual bool isEntitlementsDataEnabled() const = 0;
  virtual bool isSingleOpenEnabled() const = 0;
  virtual bool isRenameRecallEnabled() const = 0;
  // Outside latency mode: flushes the channel's buffered output until the
  // library reports none pending (dispatching the channel between flushes).
  virtual void flushClientSession(int channel) = 0;
  virtual bool getEnableBufferedIO() const = 0;
  virtual int getFlushPXAPIDataRate() const = 0;
  // The registered connection client (the session layer), or null.
  virtual ConnectionClient* getConnectionClient() const = 0;
  // The library's function table (filled when the first connection is
  // acquired).
  static PEXInterface_45& pexInterface();

 protected:
  using PEXED_MP_Connection::PEXED_MP_Connection;
};

// The connection's settings after their rules (see readSettings).
struct PEXED_MP_ConnectionSettings {
  uint32_t reconnectSrcDistInterval = 10000;
  bool logEnabled = false;
  QMX_String logFileName{"QMX_PEXED_MP.log"};
  // The Warning to log when the name configured gives no file; else empty.
  std::string logFileUnusable;
  uint32_t logFileSize = 100000;
  int32_t openLimit = -1;
  uint32_t maxSessions = 20;
  QMX_String ipcServerName{"velmora_sink"};
  bool entitlementData = true;
  bool srcLoad = true;
  int32_t outputBuffers = 100000;
  bool tcpNoDelay = false;
  uint32_t pingInterval = 20;
  int32_t clientSessionDestroyDelayTime = 30000;
  bool highLowWaterMarkNotify = false;
  int32_t highWaterMark = 80;
  int32_t lowWaterMark = 20;
  bool enableBufferedIO = false;
  int32_t flushPXAPIDataRate = 0;
  bool latencyMode = false;
};

class PEXED_MP_ConnectionImpl : public PEXED_MP_ConnectionInt,
                                public support::CalloutClient,
                                public KVTIOClient,
                                public KVTTimerCmd {
 public:
  // Closures of the connection's callouts.
  enum Callout : intptr_t { DeleteCallout = 1, MountCallout = 2, DelayedDestroyCallout = 3 };

  static PEXED_MP_Connection* acquireImpl(const QMX_String& name,
                                          const common::PrincipalIdentity* principal,
                                          const common::EventSourceFactory* factory);
  // pexQueryInterface(1, table, size): 0 or the library's negative result.
  static int initPEXInterface();

  // Reads the keys of a connection node with their rules. `latency` (the
  // adapter's "MPPerfMode" is "Latency") forces TCP no-delay on. The log
  // file name is resolved to a path only when logging is enabled, by the
  // rule of every source/sink connection's error log (errorLogName), and
  // a name that gives no file leaves in logFileUnusable the line that says
  // so, naming connection `connection`.
  static PEXED_MP_ConnectionSettings readSettings(const config::ConfigTree& tree, bool latency,
                                                  const std::string& connection = std::string());
  // The shared-name hash of the component map.
  static uint32_t compNameHashFunction(const common::ComponentName& name);

  bool init() override;
  bool isInitialized() const override { return _state == 2; }
  void release() override;
  void dispose() override;
  // Hands the request to the adapter; dropped before init() succeeded.
  void put(support::SmartPtr<common::Message>& msg) override;
  // A latency-mode publisher's direct hand-over: the message handler runs on
  // the caller's thread under the adapter's access lock. Without that lock
  // (the adapter runs in "Throughput" mode) only the adapter thread may run
  // the handler, so the message is queued instead.
  void processMessage(support::SmartPtr<common::Message>& msg) override;
  // Keeps the first client; a second registration while one is registered
  // is refused (logged, the client is not told). Adapter thread.
  void registerConnectionClient(const ConnectionClient* client) override;
  void unregisterConnectionClient(const ConnectionClient* client) override;
  void prepareForShutdown() override {}
  void processMPConnectionReqMsg(support::SmartPtr<MPConnectionReqMsg>& msg) override;

  bool sendPEXMessage(int channel, int eventType, PEX_EVENT_INFO* info) override;
  void processPEXConnectionIOException() override;
  PEXED_MP_Session* getPEXED_MP_Session(int clientSessionID) override;
  bool supportsSubscriptions() const override { return false; }
  bool supportsPublications() const override { return true; }
  bool supportsContributions() const override { return false; }
  int getSrcChannelID() const override { return _srcChannel; }
  int getSrcChannelDescriptor() const override { return _srcChannelFD; }
  unsigned long getReconnectSrcDistInterval() const override {
    return _settings.reconnectSrcDistInterval;
  }
  long getOpenLimit() const override { return _settings.openLimit; }
  bool isSrcLoadEnabled() const override { return _settings.srcLoad; }
  bool isEntitlementsDataEnabled() const override { return _settings.entitlementData; }
  bool isSingleOpenEnabled() const override { return false; }
  bool isRenameRecallEnabled() const override { return false; }
  void flushClientSession(int channel) override;
  bool getEnableBufferedIO() const override { return _settings.enableBufferedIO; }
  int getFlushPXAPIDataRate() const override { return _settings.flushPXAPIDataRate; }
  ConnectionClient* getConnectionClient() const override {
    return _hasConnectionClient ? _connectionClient : nullptr;
  }

  // Callouts: 1 deletes the connection when no reference is left, 2 mounts
  // the source channel, 3 destroys the oldest session of the delayed list.
  void processCallout(void* arg) override;
  // Dispatch of the source channel (read, exception, 1 s timer).
  void processIORead(int fd) override;
  void processIOException(int fd) override;
  void processTimerEvent() override;

  // Client sessions (adapter thread).
  void processNewSessionReq(PEX_EVENT_INFO* info);
  void processSessionResumeReq(PEX_EVENT_INFO* info);
  bool postSessionRejected(int channel, int infoCode, const char* text);
  PEXED_MP_Session* createPEXED_MP_Session(int channel, bool entitlementsData, bool srcLoad);
  bool hasPEXED_MPSession(int clientSessionID) const;
  // Takes the session out of the table and deletes it after the destroy
  // delay (at once while the adapter leaves its loop); a session not in the
  // table is left alone.
  void destroyPEXED_MP_Session(PEXED_MP_Session* session);
  // Deletes the oldest session awaiting destruction, if any.
  void delayDestroyPEXED_MP_Session();

  // Mounting and dismounting (adapter thread).
  void adapterThreadInit();
  void disconnect();

  const PEXED_MP_ConnectionSettings& settings() const { return _settings; }
  PEXED_MP_Adapter* getAdapter() const { return _spPEXED_MP_Adapter; }
  logger::ComponentLogger& logger() const { return _logger; }
  bool isLatencyMode() const { return _settings.latencyMode; }
  int sessionCount() const { return static_cast<int>(_sessions.size()); }
  int delayedDestroyCount() const { return static_cast<int>(_delayedDestroy.size()); }
  // Connections alive (tests).
  static int liveCount();

  // Library event handlers of the source channel; the closure is the
  // connection. Both answer "handled".
  static int handlePEXDefaultEvent(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handleSrcChannelEvents(int channel, int type, PEX_EVENT_INFO* info, void* closure);

 private:
  PEXED_MP_ConnectionImpl(const common::ComponentName& name, const config::ConfigTree* tree,
                          logger::ComponentLogger& logger,
                          const common::PrincipalIdentity* principal,
                          const common::EventSourceFactory* factory);
  ~PEXED_MP_ConnectionImpl() override;

  bool readConfiguration();
  void enablePEXEDMPLog();
  void registerSrcChannelCallBacks();
  void dispatchSrcChannel();
  void detachFromNotifier();
  void internalCleanUp();
  void sendStatus(bool up, const char* text);
  void deleteAllSessions(bool tellSinks);
  const char* fullName() const { return _fullName.c_str(); }

  int32_t _nextClientSessionID = 1;
  PEXED_MP_AdapterPackageClass* _package = nullptr;
  logger::ComponentLogger& _logger;
  support::Mutex _lock;
  int _state = 1;  // 1 created, 3 initialising (or failed), 2 initialised
  PEXED_MP_Adapter* _spPEXED_MP_Adapter = nullptr;
  // Client sessions by id; the connection owns them.
  std::map<int32_t, PEXED_MP_Session*> _sessions;
  // Sessions awaiting destruction, oldest first; owned.
  std::deque<PEXED_MP_Session*> _delayedDestroy;
  int _srcChannel = -2;
  int _srcChannelFD = -1;
  PEXED_MP_ConnectionSettings _settings;
  bool _hasConnectionClient = false;
  ConnectionClient* _connectionClient = nullptr;
  bool _registeredWithNotifier = false;
  QMX_String _fullName;
};

}  // namespace sessionLayer
}  // namespace qmx
