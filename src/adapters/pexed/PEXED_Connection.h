// A configured connection of type "PEXED": one sink channel of the
// source/sink library on a distribution server, driven by the shared adapter
// thread.
//
// The session creates it through the connection factory
// (registerWithConnectionFactory() makes "PEXED" a working branch); the
// connection reads its node under "Connections", joins the adapter and asks
// for its mount on the adapter thread. From then on everything but put() and
// the reference counting runs on that thread: the mount and its retries,
// the completion that reports the connection Up, the library's event
// handlers, the request drivers, and the disconnect.
//
// Statuses sent to the session (state, text; services told or not):
//   first completion           Up   "Connection initialization succeded"
//   completion after a loss    Up   "Connection is recovered from disconnect"
//   mount failed               Down "Connection initialization failed, Make Sure ..." (+ services)
//   session rejected/dismount  Down "Connection initialization failed" (+ services)
//   session disconnected       Down "Connection down"
//
// Configuration faults that would make a connection that can never work (an
// empty "serverList", a negative "pingInterval") make init() fail with a log
// line naming the key; the factory then refuses the connection.
//
// Connections are shared: acquiring the same component with the same user
// identity again gives the same object with one more reference.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "common/Event/PrincipalIdentity.h"
#include "config/ConfigKeys.h"
#include "connections/Adapter/AdapterConnection.h"
#include "connections/Adapter/AdapterSkeleton.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"
#include "pex/PexApi.h"

struct PEX_EVENT_INFO;

namespace qmx {
namespace sessionLayer {

class PEXED_Adapter;
class PEXED_AdapterPackageClass;

class PEXED_Connection : public AdapterConnection {
 public:
  // The shared connection of that component name and identity with one more
  // reference, or null (the reason is logged).
  static PEXED_Connection* acquire(const QMX_String& name,
                                   const common::PrincipalIdentity* principal,
                                   const common::EventSourceFactory* factory);
  // Registers acquire() with the connection factory for type "PEXED".
  static void registerWithConnectionFactory();

  virtual uint16_t getMountVersion() const = 0;

 protected:
  PEXED_Connection(const common::ComponentName& name, const config::ConfigTree* tree,
                   logger::ComponentLogger& logger, const common::EventSourceFactory* factory)
      : AdapterConnection(name, tree, logger, PEXED, factory) {}
};

class PEXED_ConnectionImpl : public PEXED_Connection,
                             public support::CalloutClient,
                             public PolledConnection {
 public:
  enum Callout : intptr_t { DeleteCallout = 1, CompleteCallout = 2, MountCallout = 3 };
  // The bits of the session options the server grants at mount.
  enum SessionOption : unsigned long {
    kSessionSingleOpen = 0x2,
    kSessionSourceLoad = 0x4,
    kSessionRenameRecall = 0x8,
  };

  static PEXED_Connection* acquireImpl(const QMX_String& name,
                                       const common::PrincipalIdentity* principal,
                                       const common::EventSourceFactory* factory);

  // The keys of a connection's node, in the order they are read: each
  // one's type, default, bounds, what a bad value gets and the member it
  // fills.
  static const config::KeyTable<PEXED_ConnectionImpl>& keys();

  // Reads the configuration, joins the adapter and asks for the mount.
  bool init() override;
  bool isInitialized() const override { return _state == 2; }
  void release() override;
  void dispose() override;
  // Hands the request to the adapter; dropped before init() succeeded.
  void put(support::SmartPtr<common::Message>& msg) override;
  void processCallout(void* code) override;
  uint16_t getMountVersion() const override { return _sessionMountVersion; }

  // Adapter thread.
  bool sendPEXMessage(int eventType, PEX_EVENT_INFO* info);
  void processPEXConnectionIOException();
  void disconnect();
  bool isUp() const;

  // As the adapter's poll serves it: its channel's descriptor, joining the
  // wait while up, at most its dispatch interval apart; serve() dispatches
  // at most `budget` of the channel's events.
  int pollDescriptor() const override { return _channelFD; }
  bool pollWanted() const override { return isUp(); }
  int pollIntervalMs() const override;
  bool serve(int budget) override;
  void serveException() override { processPEXConnectionIOException(); }

  bool supportsSubscriptions() const { return true; }
  bool supportsPublications() const { return false; }
  bool supportsContributions() const { return true; }
  int getChannelID() const { return _channel; }
  int getChannelDescriptor() const { return _channelFD; }
  timeval getDispatchInterval() const { return _dispatchTimeout; }
  const QMX_String& getServerList() const { return _serverList; }
  const QMX_String& getUserName() const { return _userName; }
  long getThreadCallbackInterval() const { return _threadCallbackInterval; }
  long getPingInterval() const { return _pingInterval; }
  long getPortNumber() const { return _portNumber; }
  bool isRenameRecallEnabled() const { return _renameRecall; }

  // Deletes the connection (its destruction gives back what it holds).
  void prepareForShutdown();
  // Process exit: forgets the clients without telling them.
  void atexitCleanup() { AdapterConnection::atexitCleanup(); }
  // Process exit, adapter going: the channel's handlers are taken off and
  // the adapter is forgotten without being called again.
  void atexitForgetAdapter();
  // Process exit: shuts the context down, then cleans up and deletes every
  // connection still alive.
  static void atexitCleanupAll();
  // Connections alive (tests).
  static int liveCount();
  long getMarketDataItemContTimeout() const { return _marketDataItemContTimeout; }
  long getConnectRetryInterval() const { return _connectRetryInterval; }
  long getConnectSnkMinRetryDelay() const { return _connectSnkMinRetryDelay; }
  long getConnectSnkMaxRetryDelay() const { return _connectSnkMaxRetryDelay; }
  int getMountVersionCode() const { return _mountVersion; }
  long getMessageThrottleRate() const { return _messageThrottleRate; }
  long getNumOutputBuffers() const { return _numOutputBuffers; }
  long getLogFileSize() const { return _logFileSize; }
  const QMX_String& getLogFileName() const { return _logFileName; }
  bool isLogEnabled() const { return _logEnabled; }
  const QMX_String& getHostName() const { return _hostName; }
  unsigned long getSessionOptions() const { return _sessionOptions; }
  // The token the mount presents as its user (user+application id+position).
  QMX_String getUserToken() const;
  PEXED_Adapter* getAdapter() const { return _spPEXED_Adapter; }
  uint16_t getDictionaryVersion() const { return _dictionaryVersion; }
  void setDictionaryVersion(uint16_t v) { _dictionaryVersion = v; }
  uint16_t getRequestedDictionaryVersion() const { return _requestedDictionaryVersion; }
  void setRequestedDictionaryVersion(uint16_t v) { _requestedDictionaryVersion = v; }

  // The user name rule: cut at "+" into at most three parts (a leading "+"
  // and runs of "+" separate like one), a missing application id becomes
  // "256", a missing position "net". Empty stays empty.
  static QMX_String normaliseUserName(const QMX_String& name);
  // The "userName" of a connection's tree (its table's row), normalised.
  static QMX_String userNameOf(const config::ConfigTree* tree);
  // The option text of session option bits.
  static QMX_String sessionOptionText(unsigned long options);
  // The interface table of the library, filled when the first connection is
  // acquired.
  static PEXInterface_45& pexInterface();

  // Library event handlers; the closure is the connection.
  static int handlePEXSessionEvent(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handlePEXPropertyChange(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handleServiceInfo(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handleUnknownEvent(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handleItemStatus(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handleItemData(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handleInsertResponse(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handleBroadcast(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handleGroupStatus(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handleGroupEvent(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handleRenameEvent(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handleAccessLockEvent(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handleConfigDataEvent(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handlePermissionDataEvent(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int ignoreMessage(int channel, int type, PEX_EVENT_INFO* info, void* closure);

 private:
  PEXED_ConnectionImpl(const common::ComponentName& name, const config::ConfigTree* tree,
                       logger::ComponentLogger& logger, const common::PrincipalIdentity* principal,
                       const common::EventSourceFactory* factory);
  ~PEXED_ConnectionImpl() override;

  bool readConfiguration();
  bool configFault(const char* key, const char* why);
  void adapterThreadInit();
  int pollPEXSnkConnection();
  void pollPEXFileDescriptor();
  void registerPEXCallBacks();
  void deregisterPEXCallBacks();
  void sendStatus(bool up, const QMX_String& text, bool services);
  int processSessionEvent(int channel, int type, PEX_EVENT_INFO* info);
  // The lost session's remounts follow connectRetryInterval: the layer's
  // first try comes at once on the loss (sessionLost), each next one when
  // the interval has passed since the one before (letLostSessionRetry,
  // before each poll of the channel). Returns when to poll next.
  void sessionLost();
  void letLostSessionRetry(bool allow);
  // A try starts now: the next is due one connectRetryInterval on, and
  // this one is polled closely for a short window.
  void startRetryPeriod();
  int lostSessionPollMs() const;
  int processPropertyChange(int channel, PEX_EVENT_INFO* info);
  int processServiceInfo(int channel, PEX_EVENT_INFO* info);
  void logProperty(bool ok, const char* what, const QMX_String& value, int severity);
  bool isValidConnection(const common::PrincipalIdentity* identity, const QMX_String& userName);
  static QMX_String defaultToken();

  PEXED_AdapterPackageClass* _package = nullptr;
  logger::ComponentLogger& _logger;
  support::Mutex _lock;
  bool _firstConnect = true;
  int _state = 1;
  PEXED_Adapter* _spPEXED_Adapter = nullptr;
  bool _logEnabled = false;
  QMX_String _logFileName;
  long _logFileSize = 100000;
  QMX_String _serverList;
  QMX_String _userName;
  long _threadCallbackInterval = 500;
  long _pingInterval = 20;
  long _dispatchInterval = 10;
  long _portNumber = 8101;
  bool _renameRecall = false;
  int _mountVersion = 4;
  long _messageThrottleRate = 200;
  long _numOutputBuffers = 70;
  uint16_t _sessionMountVersion = 0;
  bool _messageOnly = true;
  long _connectSnkMinRetryDelay = 1000;
  long _connectSnkMaxRetryDelay = 30000;
  long _connectRetryInterval = 15000;
  // A mounted session was lost and the source/sink layer remounts it: when
  // the adapter lets it try next (kvt_gettime_milli), and until when the
  // try under way is polled closely.
  bool _sessionLost = false;
  int64_t _retryDueMs = 0;
  int64_t _attemptEndsMs = 0;
  int _channel = -2;
  int _channelFD = -1;
  QMX_String _hostName;
  unsigned long _sessionOptions = 0;
  timeval _dispatchTimeout{0, 10000};
  long _marketDataItemContTimeout = 15000;
  common::PrincipalIdentity* _principal = nullptr;
  uint16_t _requestedDictionaryVersion = 0;
  uint16_t _dictionaryVersion = 0;
};

}  // namespace sessionLayer
}  // namespace qmx
