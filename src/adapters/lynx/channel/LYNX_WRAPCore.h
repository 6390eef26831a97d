// The wire channel wrapper's core: what a listening port and a channel of
// the wire transport share.
//
// The wire adapters never call the channel transport directly: every port
// and channel is wrapped in an object derived from LYNX_WRAPCore. The core
// holds the wrapper's name and its logger ("LYNX_Adapter"), its
// configuration and event notifier, its side (provider: a listening port and
// the channels accepted on it; consumer: an outgoing channel), every setting
// that steers the transport, the recursive lock that serialises output, and
// the one-time initialisation of the transport with its version checks.
//
// The configuration is read again at every initializeLYNX_WRAPCore (for the
// consumer side at every new connection); values out of range are clamped
// as the tables below (readCommonConfiguration and friends) say, never
// refused.
//
// Six process-wide hooks let an embedding program watch raw channel traffic:
// whole messages read and written by the wrappers, and the transport's own
// raw input and output at the message and session layers. Set them before
// channels are created.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "foundation/MainLoop/General/KVTIOClient.h"
#include "foundation/Support/OS/Mutex.h"
#include "wire/channel/lynxChannel.h"

class KVTEventNotifier;

namespace qmx {
namespace common {
class ComponentName;
}
namespace config {
class ConfigTree;
}
namespace logger {
class ComponentLogger;
}

namespace sessionLayer {

using common::QMX_String;

// A raw-traffic hook: the bytes and their count.
using LYNX_HookFunc = void (*)(const void* data, int length);

void setLYNX_Connection_ConnectionReadHook(LYNX_HookFunc hook);
void setLYNX_Connection_ConnectionWriteHook(LYNX_HookFunc hook);
void setLYNX_Connection_LynxReadHook(LYNX_HookFunc hook);
void setLYNX_Connection_LynxWriteHook(LYNX_HookFunc hook);
void setLYNX_Connection_IpcReadHook(LYNX_HookFunc hook);
void setLYNX_Connection_IpcWriteHook(LYNX_HookFunc hook);

// The settings the wrappers steer the transport with.
struct LYNX_WRAPSettings {
  QMX_String hostName;
  int32_t pingTimeoutMs = 30000;
  int32_t waitTimeoutMs = 30000;
  QMX_String port;
  QMX_String interfaceName;
  QMX_String proxyHostName;
  QMX_String proxyPort;
  QMX_String tunnelingObjectName;
  int32_t compressionType = 0;  // 0 none, 1 zlib
  int32_t connectionType = 0;   // 0 socket, 1 encrypted tunnel, 2 HTTP tunnel
  int32_t compressionLevel = 0;
  bool clientToServerPing = true;
  bool serverToClientPing = true;
  bool sslTunnel = false;
  bool logFlushing = false;
  bool forceFlushOnWrite = false;
  int32_t maxFragmentSize = 0;
  bool messagePacking = false;
  int32_t bufferPoolSize = 0;
  int32_t minPingTimeoutSec = 0;
  int32_t requestPingTimeoutSec = 0;
  int32_t flushRetryMax = 0;
  int32_t outputBufferThreshold = 0;
  int32_t packingIntervalMs = 0;
  int32_t fragmentationRetryMax = 0;
  int32_t guaranteedOutputBuffers = 0;
  int32_t inputBuffers = 0;
  bool channelBlocking = false;
  bool serverBlocking = false;
  bool checkOutputBufferThreshold = false;
  bool tcpNoDelay = false;
  bool traceMsg = false;
  bool traceMsgToFile = false;
  QMX_String flushStrategy;
  int32_t initRetryIntervalMs = 0;
  int32_t initRetryMax = 0;
  int32_t maxOutputBuffers = 0;
  int32_t tunnelingReconnectionSec = 0;
  int32_t acceptIntervalMs = 0;
};

class LYNX_WRAPCore : public KVTIOClient {
 public:
  enum LYNX_WRAPCoreType { LYNX_WRAP_PROVIDER = 1, LYNX_WRAP_CONSUMER = 2 };

  // What a listening port hands its owner for each accepted client, and the
  // owner hands on to the client's channel wrapper. Nothing in it is owned.
  struct LYNX_WRAPInfo {
    LynxChannel* channel = nullptr;
    KVTEventNotifier* notifier = nullptr;
    const config::ConfigTree* tree = nullptr;
  };

  // The provider side initialises the transport at once.
  LYNX_WRAPCore(const common::ComponentName& name, LYNX_WRAPCoreType side,
                logger::ComponentLogger& ownerLogger);
  ~LYNX_WRAPCore() override;
  LYNX_WRAPCore(const LYNX_WRAPCore&) = delete;
  LYNX_WRAPCore& operator=(const LYNX_WRAPCore&) = delete;

  // Stores the tree and reads the configuration; on the consumer side the
  // first call also initialises the transport.
  void initializeLYNX_WRAPCore(const config::ConfigTree* tree);
  // Initialises the transport (version checks, lynxInitialize, the dump
  // functions once per process); the lynxInitialize result.
  int initLYNX_Interface();

  const QMX_String& getName() const { return name_; }
  LYNX_WRAPCoreType getSide() const { return side_; }
  const LYNX_WRAPSettings& settings() const { return settings_; }
  KVTEventNotifier* getNotifier() const { return notifier_; }
  void setNotifier(KVTEventNotifier* notifier) { notifier_ = notifier; }
  const config::ConfigTree* getConfigTree() const { return tree_; }
  logger::ComponentLogger& ownerLogger() const { return ownerLogger_; }

  // Logs through the wrapper's own logger; null inserts end the list.
  void log(uint32_t id, int severity, const char* i1 = nullptr, const char* i2 = nullptr,
           const char* i3 = nullptr, const char* i4 = nullptr) const;

  // The process-wide hooks (null when off).
  static LYNX_HookFunc connectionReadHook();
  static LYNX_HookFunc connectionWriteHook();
  static LYNX_HookFunc lynxReadHook();
  static LYNX_HookFunc lynxWriteHook();
  static LYNX_HookFunc ipcReadHook();
  static LYNX_HookFunc ipcWriteHook();

 protected:
  void readCommonConfiguration();
  void readConsumerSpecificConfiguration();
  void readProviderSpecificConfiguration();

  QMX_String name_;
  logger::ComponentLogger& ownerLogger_;
  logger::ComponentLogger* logger_ = nullptr;
  const config::ConfigTree* tree_ = nullptr;
  KVTEventNotifier* notifier_ = nullptr;
  LYNX_WRAPCoreType side_;
  LYNX_WRAPSettings settings_;
  // Set once the consumer side has run the transport initialisation.
  bool transportInitialised_ = false;
  // lynxInitialize succeeded for this core, so its destructor ends one use.
  bool transportUsed_ = false;
  // Passed to every lynxWrite as its flush request.
  bool flushOnNextWrite_ = false;
  int32_t flushRetryCount_ = 0;
  // Serialises the channel pointer, the pack buffer and every write, flush
  // and close.
  support::Mutex lock_;
};

}  // namespace sessionLayer
}  // namespace qmx
