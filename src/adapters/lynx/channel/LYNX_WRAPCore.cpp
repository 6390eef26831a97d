/*
 * Reads a port's or channel's settings from a configuration tree, starts and ends one use of the
 * wire transport, and forwards raw traffic dumps to process-wide hooks. A provider object
 * initialises the transport in its constructor, a consumer object at its first
 * initializeLYNX_WRAPCore, after its settings are read. That call stores the tree, then fills
 * settings_ with the common values and after them the values for the side. transportUsed_ ties
 * initLYNX_Interface to the destructor, which gives the use back. The hooks and the dump
 * registration flag are atomics that all wrappers of the process share.
 */
#include "adapters/lynx/channel/LYNX_WRAPCore.h"

#include <strings.h>

#include <atomic>
#include <string>

#include "common/Component/ComponentName.h"
#include "common/Context/Context.h"
#include "common/Exception/Exception.h"
#include "config/ConfigNode.h"
#include "config/ConfigPort.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "wire/Data/xnl.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace sessionLayer {

namespace {

// A hook is one pointer replaced atomically, so a reader gets either the old function or the new
// one, never a mixture.
std::atomic<LYNX_HookFunc> gConnectionReadHook{nullptr};
std::atomic<LYNX_HookFunc> gConnectionWriteHook{nullptr};
std::atomic<LYNX_HookFunc> gLynxReadHook{nullptr};
std::atomic<LYNX_HookFunc> gLynxWriteHook{nullptr};
std::atomic<LYNX_HookFunc> gIpcReadHook{nullptr};
std::atomic<LYNX_HookFunc> gIpcWriteHook{nullptr};
// Turns true at the first initialisation that reaches the registration step and stays true for the
// rest of the process, so the dump functions are handed over once however many wrappers come and
// go.
std::atomic<bool> gHasRegisteredDebugFunctions{false};

// The transport's dump callbacks forward to the hooks that are set.
void dumpIpcIn(const char* data, int length, int) {
  // The pointer is loaded once into a local, so the test and the call use the same value even if
  // another thread clears the hook in between.
  if (LYNX_HookFunc h = gIpcReadHook.load()) h(data, length);
}
void dumpIpcOut(const char* data, int length, int) {
  if (LYNX_HookFunc h = gIpcWriteHook.load()) h(data, length);
}
void dumpLynxIn(const char* data, int length, int) {
  if (LYNX_HookFunc h = gLynxReadHook.load()) h(data, length);
}
void dumpLynxOut(const char* data, int length, int) {
  if (LYNX_HookFunc h = gLynxWriteHook.load()) h(data, length);
}

// The id does not fix the severity: this one is logged with 2 for a minor version mismatch and
// with 3 for a failure, both at initialisation and in the destructor.
constexpr uint32_t kInitFailedId = 0xC0002784u;
constexpr uint32_t kTimeoutBothId = 0x80002794u;
constexpr uint32_t kTimeoutOldKeyId = 0x40002793u;
constexpr uint32_t kPingKeyId = 0x40002790u;

// Tells a key that is written in the configuration from one that merely yields its default, which
// the value readers below cannot do.
bool nodeExists(const config::ConfigTree* tree, const char* key) {
  return tree != nullptr && tree->getNode(QMX_String(key)) != nullptr;
}
// A null tree stands for no configuration: the default comes back, and the caller's clamping still
// runs over it.
int32_t readLong(const config::ConfigTree* tree, const char* key, int32_t def) {
  return tree == nullptr ? def : tree->getChildAsLong(QMX_String(key), def);
}
bool readBool(const config::ConfigTree* tree, const char* key, bool def) {
  return tree == nullptr ? def : tree->getChildAsBool(QMX_String(key), def);
}
QMX_String readString(const config::ConfigTree* tree, const char* key, const char* def) {
  return tree == nullptr ? QMX_String(def)
                         : tree->getChildAsString(QMX_String(key), QMX_String(def));
}
// A port key takes a number written without quotes as the same port.
QMX_String readPort(const config::ConfigTree* tree, const char* key, const char* def) {
  return tree == nullptr ? QMX_String(def) : config::readPortText(*tree, key, QMX_String(def));
}
int32_t atLeast(int32_t v, int32_t low) { return v < low ? low : v; }

}  // namespace

void setLYNX_Connection_ConnectionReadHook(LYNX_HookFunc hook) { gConnectionReadHook = hook; }
void setLYNX_Connection_ConnectionWriteHook(LYNX_HookFunc hook) { gConnectionWriteHook = hook; }
// Null switches a hook off. The dump functions stay registered with the transport and then forward
// nothing.
void setLYNX_Connection_LynxReadHook(LYNX_HookFunc hook) { gLynxReadHook = hook; }
void setLYNX_Connection_LynxWriteHook(LYNX_HookFunc hook) { gLynxWriteHook = hook; }
void setLYNX_Connection_IpcReadHook(LYNX_HookFunc hook) { gIpcReadHook = hook; }
void setLYNX_Connection_IpcWriteHook(LYNX_HookFunc hook) { gIpcWriteHook = hook; }

LYNX_HookFunc LYNX_WRAPCore::connectionReadHook() { return gConnectionReadHook.load(); }
LYNX_HookFunc LYNX_WRAPCore::connectionWriteHook() { return gConnectionWriteHook.load(); }
LYNX_HookFunc LYNX_WRAPCore::lynxReadHook() { return gLynxReadHook.load(); }
LYNX_HookFunc LYNX_WRAPCore::lynxWriteHook() { return gLynxWriteHook.load(); }
LYNX_HookFunc LYNX_WRAPCore::ipcReadHook() { return gIpcReadHook.load(); }
LYNX_HookFunc LYNX_WRAPCore::ipcWriteHook() { return gIpcWriteHook.load(); }

LYNX_WRAPCore::LYNX_WRAPCore(const common::ComponentName& name, LYNX_WRAPCoreType side,
                             logger::ComponentLogger& ownerLogger)
    : name_(name.getName()), ownerLogger_(ownerLogger), side_(side) {
  // Without an application logger (no configuration) the object stays
  // silent rather than failing.
  logger::ApplicationLogger* app = nullptr;
  try {
    app = logger::ApplicationLogger::acquire(common::Context::getName());
  } catch (const common::Exception&) {
    app = nullptr;
  }
  if (app != nullptr) {
    // The component logger is kept until the destructor destroys it; the application logger is
    // needed only to create it and is released straight away.
    logger_ = app->createComponentLogger(QMX_String("LYNX_Adapter"));
    app->release();
  }
  // Comes after logger_ is set, because the initialisation logs its failures through it. A
  // consumer waits for its first configuration instead.
  if (side_ == LYNX_WRAP_PROVIDER) initLYNX_Interface();
}

LYNX_WRAPCore::~LYNX_WRAPCore() {
  // Only an initialisation that returned zero or more is paired with an uninitialise; after a
  // failed one there is no use to give back.
  if (transportUsed_) {
    int r = lynxUninitialize();
    // The transport's count is the process's; a failure here leaves nothing
    // of this wrapper to repair, so it is logged rather than ending the
    // process that embeds the library.
    if (r < 0) {
      std::string text = std::string("lynxUninitialize() failed: ") + lynxDataRetCodeString(r);
      log(kInitFailedId, 3, name_.c_str(), text.c_str());
    }
  }
  // Destroyed last, since the branch above may still log through it.
  if (logger_ != nullptr) logger_->destroy();
}

void LYNX_WRAPCore::log(uint32_t id, int severity, const char* i1, const char* i2, const char* i3,
                        const char* i4) const {
  // logger_ stays null when no application logger could be had, and messages are then dropped.
  if (logger_ == nullptr) return;
  logger_->log(id, static_cast<common::CommonErrorSeverityType>(severity), i1, i2, i3, i4);
}

// The return value is that of lynxInitialize alone; the results of the two version checks go into
// problem reports and are not passed on to the caller.
int LYNX_WRAPCore::initLYNX_Interface() {
  int r = lynxDataVerifyVersion(14, 0);
  if (r < 0) {
    __QMX_ProblemReport("Function Failure",
                        "lynxDataVerifyVersion( LYNX_DATA_MAJOR_VERSION, "
                        "LYNX_DATA_MINOR_VERSION ) failed",
                        "LYNX_Adapter/Impl/LYNX_WRAPCore", 489, 1, 1, 1, "Error Code: %s(%d)\n",
                        lynxDataRetCodeString(r), r);
  }
  r = lynxMessagesVerifyVersion(14, 14);
  if (r < 0) {
    __QMX_ProblemReport("Function Failure",
                        "lynxMessagesVerifyVersion( LYNX_MESSAGES_MAJOR_VERSION, "
                        "LYNX_MESSAGES_MINOR_VERSION ) failed",
                        "LYNX_Adapter/Impl/LYNX_WRAPCore", 490, 1, 1, 1, "Error Code: %s(%d)\n",
                        lynxDataRetCodeString(r), r);
  }
  // Zeroed so that err.text is an empty string, not stray memory, if the transport leaves it
  // untouched.
  LynxError err{};
  r = lynxInitialize(14, 0, 2, &err);
  const char* prefix = nullptr;
  int severity = 3;
  // Results 1 and 2 are mismatches the transport can live with, hence severity 2. The three known
  // negative codes are tested before the general negative case, which would otherwise swallow
  // them. Zero and other positive values leave prefix null and count as plain success.
  if (r == 1) {
    prefix = "Minor version mismatch of a dependent module: ";
    severity = 2;
  } else if (r == 2) {
    prefix = "Minor version mismatch: ";
    severity = 2;
  } else if (r == -1012) {
    prefix = "Invalid version: ";
  } else if (r == -1013) {
    prefix = "Invalid version a dependent module: ";
  } else if (r == -1014) {
    prefix = "Not initialized: ";
  } else if (r < 0) {
    prefix = "Unknown reason: ";
  }
  // Any result but a failure counts one use of the transport.
  if (r >= 0) transportUsed_ = true;
  // A prefix means there is something to tell, and the method ends here without registering the
  // dump functions. With a result of 1, for example, transportUsed_ is already true, a message of
  // severity 2 is logged and 1 is returned; with -1012 transportUsed_ is left alone and the
  // severity is 3.
  if (prefix != nullptr) {
    std::string text = std::string(prefix) + err.text;
    log(kInitFailedId, severity, name_.c_str(), text.c_str());
    return r;
  }
  bool expected = false;
  // When several wrappers initialise at the same time, exactly one exchanges false for true and
  // registers. expected is a local because a failed exchange overwrites it.
  if (gHasRegisteredDebugFunctions.compare_exchange_strong(expected, true)) {
    lynxSetDebugFunctions(dumpIpcIn, dumpIpcOut, dumpLynxIn, dumpLynxOut, &err);
  }
  return r;
}

void LYNX_WRAPCore::initializeLYNX_WRAPCore(const config::ConfigTree* tree) {
  // Stored first, because the three readers take the tree from tree_ and not from an argument.
  tree_ = tree;
  readCommonConfiguration();
  if (side_ != LYNX_WRAP_CONSUMER) {
    readProviderSpecificConfiguration();
    return;
  }
  readConsumerSpecificConfiguration();
  // This method runs again for later connections. Without the flag each run would count another
  // use of the transport, while the destructor gives back only one.
  if (!transportInitialised_) {
    initLYNX_Interface();
    transportInitialised_ = true;
  }
}

void LYNX_WRAPCore::readCommonConfiguration() {
  const config::ConfigTree* t = tree_;
  LYNX_WRAPSettings& s = settings_;
  s.port = readPort(t, "lynxPort", "14002");
  // The comparison ignores case, and any text but this one means no compression: "ZLIB" gives 1,
  // "gzip" gives 0.
  s.compressionType =
      strcasecmp(readString(t, "compressionType", "None").c_str(), "Zlib") == 0 ? 1 : 0;
  int32_t level = readLong(t, "compressionLevel", 0);
  // Held within 0 to 9: -3 becomes 0 and 12 becomes 9.
  s.compressionLevel = level < 0 ? 0 : (level > 9 ? 9 : level);
  s.fragmentationRetryMax = atLeast(readLong(t, "lynxFragmentationRetryMax", 20), 0);
  // Taken as written, negative values included, as is initRetryMax below.
  s.flushRetryMax = readLong(t, "flushRetryMax", 0);
  // The provider drops a client whose handshake is not complete after the
  // retries: an interval of no length would drop every client at once.
  s.initRetryIntervalMs = readLong(t, "initChannelRetryInterval", 250);
  if (s.initRetryIntervalMs <= 0) s.initRetryIntervalMs = 250;
  s.initRetryMax = readLong(t, "initChannelRetryMax", 20);
  // Values that are too low are raised to a floor, not replaced by the default: 10 buffers become
  // 20, not 400.
  s.guaranteedOutputBuffers = atLeast(readLong(t, "guaranteedOutputBuffers", 400), 20);
  s.maxFragmentSize = atLeast(readLong(t, "writeBufferMaxFragmentLength", 6144), 1024);
  s.messagePacking = readBool(t, "outBoundMessagePacking", false);
  s.packingIntervalMs = atLeast(readLong(t, "outBoundMessagePackingTimerInterval", 25), 1);
  s.inputBuffers = atLeast(readLong(t, "numInputBuffers", 5), 1);
  s.tcpNoDelay = readBool(t, "tcp_nodelay", true);
  s.logFlushing = readBool(t, "logFlushing", false);
  s.flushStrategy = readString(t, "flushStrategy", "HHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHM");
  // The value becomes the flush request of the next write; once set, the
  // force flag stays set for the wrapper's life.
  flushOnNextWrite_ = readBool(t, "forceFlushOnWrite", false);
  if (flushOnNextWrite_) s.forceFlushOnWrite = true;
  s.channelBlocking = readBool(t, "channelBlocking", false);
  s.traceMsg = readBool(t, "traceMsg", false);
  s.traceMsgToFile = readBool(t, "traceMsgToFile", false);
  s.checkOutputBufferThreshold = readBool(t, "checkOutputBufferThreshold", false);
  s.maxOutputBuffers = atLeast(readLong(t, "maxOutputBuffers", 1000), 20);
  // A tenth of the maximum after clamping, so it must follow the line above: 1000 gives 100, while
  // a configured 5 is first raised to 20 and gives 2.
  s.outputBufferThreshold = s.maxOutputBuffers / 10;
  // Each reading of the configuration starts the count of flush retries afresh.
  flushRetryCount_ = 0;
}

void LYNX_WRAPCore::readConsumerSpecificConfiguration() {
  const config::ConfigTree* t = tree_;
  LYNX_WRAPSettings& s = settings_;
  s.hostName = readString(t, "hostName", "");
  // Presence is asked for separately, because a missing key and a written 30000 read back as the
  // same number.
  const bool hasOld = nodeExists(t, "connectionTimeout");
  const bool hasWait = nodeExists(t, "connectionWaitTimeout");
  const bool hasPing = nodeExists(t, "connectionPingTimeout");
  // One of the two newer keys is enough to displace the old one entirely. With connectionTimeout
  // 5000 and connectionWaitTimeout 10000, the wait is 10000, the ping timeout takes its default of
  // 30000, and the 5000 is ignored with a warning.
  if (hasWait || hasPing) {
    if (hasOld) {
      log(kTimeoutBothId, 2, "connectionTimeout", "connectionWaitTimeout", "connectionPingTimeout");
    }
    s.waitTimeoutMs = atLeast(readLong(t, "connectionWaitTimeout", 30000), 1000);
    s.pingTimeoutMs = atLeast(readLong(t, "connectionPingTimeout", 30000), 1000);
  } else {
    if (hasOld) {
      log(kTimeoutOldKeyId, 1, "connectionTimeout", "connectionWaitTimeout",
          "connectionPingTimeout");
    }
    // The old key alone sets both timeouts: 500 is raised to 1000 for each. With none of the three
    // keys both are 30000.
    s.waitTimeoutMs = s.pingTimeoutMs = atLeast(readLong(t, "connectionTimeout", 30000), 1000);
  }
  s.proxyPort = readPort(t, "lynxProxyPort", "");
  s.proxyHostName = readString(t, "proxyHostName", "");
  s.tunnelingObjectName = readString(t, "tunnelingObjectName", "");
  QMX_String tunnel = readString(t, "tunnelingType", "None");
  s.connectionType = strcasecmp(tunnel.c_str(), "Encrypted") == 0 ? 1
                     : strcasecmp(tunnel.c_str(), "HTTP") == 0    ? 2
                                                                  : 0;
  int32_t reconnect = readLong(t, "tunnelingReconnectionTime", 0);
  // Zero is kept as it is; any other value is at least 60, so 30 and -5 both become 60 and 90
  // stays 90.
  s.tunnelingReconnectionSec = reconnect == 0 ? 0 : atLeast(reconnect, 60);
}

void LYNX_WRAPCore::readProviderSpecificConfiguration() {
  const config::ConfigTree* t = tree_;
  LYNX_WRAPSettings& s = settings_;
  s.interfaceName = readString(t, "interfaceName", "localhost");
  s.serverToClientPing = readBool(t, "serverToClientPing", true);
  s.clientToServerPing = readBool(t, "clientToServerPing", true);
  s.sslTunnel = readBool(t, "sslTunnel", false);
  // The keys are in milliseconds and the settings in whole seconds, rounded towards zero: 1500
  // gives 1. A value of 999 gives 0, which the next line replaces with 20 rather than with 1.
  s.minPingTimeoutSec = readLong(t, "ServerMinPingTimeout", 20000) / 1000;
  if (s.minPingTimeoutSec < 1) s.minPingTimeoutSec = 20;
  s.requestPingTimeoutSec = readLong(t, "ServerRequestPingTimeout", 60000) / 1000;
  if (s.requestPingTimeoutSec < s.minPingTimeoutSec) s.requestPingTimeoutSec = 20;
  s.bufferPoolSize = atLeast(readLong(t, "bufferPoolSize", 0), 0);
  s.serverBlocking = readBool(t, "serverBlocking", false);
  s.acceptIntervalMs = readLong(t, "initChannelAcceptInterval", 10000);
  // Logged because the key is present, whatever its value, even when it repeats the default.
  if (nodeExists(t, "serverToClientPing")) log(kPingKeyId, 1, "serverToClientPing");
  if (nodeExists(t, "clientToServerPing")) log(kPingKeyId, 1, "clientToServerPing");
}

}  // namespace sessionLayer
}  // namespace qmx
