#include "adapters/lynx/channel/LYNX_WRAPChannelConnection.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "adapters/lynx/channel/LYNX_MessageTrace.h"
#include "common/Component/ComponentName.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "foundation/MainLoop/General/KVTEventNotifier.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

using support::Guard;
using support::Mutex;

namespace {
constexpr uint32_t kChannelClosedId = 0x80002775u;
constexpr uint32_t kChannelInactiveId = 0x80002776u;
constexpr uint32_t kInitRefusedId = 0xC0002777u;
constexpr uint32_t kInitFailedId = 0xC0002778u;
constexpr uint32_t kInProgressId = 0x40002791u;
constexpr uint32_t kActiveId = 0x40002779u;
constexpr uint32_t kChannelInfoId = 0x8000277Au;
constexpr uint32_t kPingsId = 0x4000277Bu;
constexpr uint32_t kPingFailedId = 0xC0004E89u;
constexpr uint32_t kNothingReceivedId = 0xC0004E88u;
constexpr uint32_t kTimeoutId = 0xC000278Bu;
constexpr uint32_t kConsumerDisconnectId = 0x4000277Cu;
constexpr uint32_t kProviderDisconnectId = 0x4000277Du;
constexpr uint32_t kReleaseBufferId = 0xC0002781u;
constexpr uint32_t kCloseFailedId = 0xC000277Eu;
constexpr uint32_t kVersionMismatchId = 0xC000278Fu;

std::string num(long v) { return std::to_string(v); }

// The transport's error text as a status can carry it: without the leading
// "<file:line> " mark and the line ends around it.
std::string reasonOf(const char* text) {
  std::string t = text != nullptr ? text : "";
  if (!t.empty() && t[0] == '<') {
    const size_t close = t.find("> ");
    if (close != std::string::npos) t.erase(0, close + 2);
  }
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  while (!t.empty() && (t[0] == '\n' || t[0] == ' ')) t.erase(0, 1);
  return t;
}
}  // namespace

LYNX_WRAPChannelConnection::LYNX_WRAPChannelConnection(const common::ComponentName& name,
                                                       LYNX_WRAPCoreType side,
                                                       logger::ComponentLogger& ownerLogger)
    : LYNX_WRAPCore(name, side, ownerLogger) {
  if (config::ConfigDatabase* db = config::ConfigDatabase::acquire(QMX_String("QMX"))) {
    const config::ConfigTree* root = db->getConfigTree();
    const config::ConfigTree* control =
        root != nullptr ? root->getChildAsTree(QMX_String("Default\\Control"), nullptr) : nullptr;
    if (control != nullptr) pipePort_ = control->getChildAsLong(QMX_String("WinPipePort"), 9001);
    db->release();
  }
  packTimerHandler_.reset(new LYNX_ChannelMsgPackTimerHandler(*this));
}

LYNX_WRAPChannelConnection::~LYNX_WRAPChannelConnection() {
  stopTimers(true);
  if (!atExit_ && _pLynxChannel != nullptr) doDisconnect(true);
  packTimerHandler_.reset();
  trace_.reset();
}

bool LYNX_WRAPChannelConnection::hasChannel() {
  Guard<Mutex> g(lock_);
  return _pLynxChannel != nullptr;
}

// ---------------------------------------------------------------------------
// Set-up

bool LYNX_WRAPChannelConnection::initializeChannel(LYNX_WRAPInfo* info) {
  notifier_ = info->notifier;
  initializeLYNX_WRAPCore(info->tree);
  {
    Guard<Mutex> g(lock_);
    _pLynxChannel = info->channel;
  }
  internalInitChannel();
  return true;
}

bool LYNX_WRAPChannelConnection::initializeChannel(KVTEventNotifier* notifier,
                                                   const config::ConfigTree* tree,
                                                   LynxConnectOptions* options, LynxError* error) {
  notifier_ = notifier;
  initializeLYNX_WRAPCore(tree);
  LynxConnectOptions built;
  if (options == nullptr) {
    lynxClearConnectOpts(&built);
    built.hostName = getHostName().c_str();
    built.serviceName = getLynxPort().c_str();
    built.proxyHostName = getProxyHostName().c_str();
    built.proxyPort = getLynxProxyPort().c_str();
    built.objectName = getTunnelObjectName().c_str();
    built.compressionType = static_cast<uint32_t>(settings_.compressionType);
    built.channelBlocking = settings_.channelBlocking;
    built.tcpNoDelay = settings_.tcpNoDelay;
    built.connectionType = static_cast<uint32_t>(settings_.connectionType);
    built.pingTimeout = static_cast<uint32_t>(settings_.pingTimeoutMs / 1000);
    built.guaranteedOutputBuffers = static_cast<uint32_t>(settings_.guaranteedOutputBuffers);
    built.numInputBuffers = static_cast<uint32_t>(settings_.inputBuffers);
    options = &built;
  }
  LynxChannel* ch = lynxConnect(options, error);
  if (ch == nullptr) return false;
  {
    Guard<Mutex> g(lock_);
    _pLynxChannel = ch;
    outOfBuffersReported_ = false;
  }
  internalInitChannel();
  return true;
}

// The wrapper keeps its own record of what it registered: the notifier's
// registry may only be read on the notifier's thread, and writer threads
// register for write.
void LYNX_WRAPChannelConnection::registerSocket(int fd) {
  notifier_->addReadClient(*this, fd);
  notifier_->addExceptionClient(*this, fd);
  if (!writeRegistered_) notifier_->addWriteClient(*this, fd);
  writeRegistered_ = true;
  registeredSocket_ = fd;
}

void LYNX_WRAPChannelConnection::dropSocket(int fd) {
  if (notifier_ == nullptr || fd <= 0 || fd != registeredSocket_) return;
  dropWriteLocked();
  notifier_->dropReadClient(fd);
  notifier_->dropExceptionClient(fd);
  registeredSocket_ = 0;
}

void LYNX_WRAPChannelConnection::registerWriteLocked() {
  int fd = registeredSocket_;
  if (notifier_ == nullptr || fd <= 0 || writeRegistered_) return;
  notifier_->addWriteClient(*this, fd);
  writeRegistered_ = true;
}

void LYNX_WRAPChannelConnection::dropWriteLocked() {
  if (notifier_ == nullptr || registeredSocket_ <= 0 || !writeRegistered_) return;
  notifier_->dropWriteClient(registeredSocket_);
  writeRegistered_ = false;
}

void LYNX_WRAPChannelConnection::internalInitChannel() {
  startFailure_.clear();
  maxFragmentSize_ = settings_.maxFragmentSize;
  guaranteedOutputBuffers_ = settings_.guaranteedOutputBuffers;
  {
    Guard<Mutex> g(lock_);
    registerSocket(_pLynxChannel->socket);
  }
  if (side_ == LYNX_WRAP_PROVIDER) {
    // Armed at accept: a client that never sends a byte is dropped once the
    // retries run out, as one that stops half way is.
    initTimer_.reset(new LYNX_ChannelInitTimer(*this, notifier_));
    initTimer_->retryMax = settings_.initRetryMax;
    initTimer_->setIntervalMs(settings_.initRetryIntervalMs);
    initTimer_->activate();
  } else {
    if (!initReadTimer_) {
      initReadTimer_.reset(new LYNX_ChannelInitIOReadTimer(*this, notifier_));
      initReadTimer_->setInterval(settings_.waitTimeoutMs / 1000, 0);
    }
    if (!initReadTimer_->isActive()) initReadTimer_->activate();
    inProgressLogged_ = false;
  }
  if (settings_.messagePacking) {
    if (!packTimer_) {
      packTimer_.reset(new LYNX_ChannelMsgPackTimer(*this, notifier_));
      packTimer_->setInterval(0, static_cast<int16_t>(settings_.packingIntervalMs));
    }
    if (!packPipe_) packPipe_.reset(new support::Pipe);
    if (!packPipe_->isCreated()) {
      packPipe_->create(pipePort_);
      notifier_->addReadClient(*packTimerHandler_, packPipe_->readFD());
    }
  }
  if (!trace_ && tracing()) trace_.reset(new LYNX_MessageTrace(tree_, name_.c_str()));
  if (tracing()) traceComment("Connection");
}

void LYNX_WRAPChannelConnection::traceComment(const char* text) {
  if (trace_) trace_->xmlComment(QMX_String(text), true);
}

// The accept timer is stopped by the application's thread while the
// notifier's thread arms it and runs the timer lists: its armed state is kept
// under the lock, and a stop cancels through the notifier's own lock instead
// of reading the timer's list links.
void LYNX_WRAPChannelConnection::internalInitAcceptTimer() {
  Guard<Mutex> g(lock_);
  if (!acceptTimer_) {
    acceptTimer_.reset(new LYNX_ChannelAcceptTimer(*this, notifier_));
    acceptTimer_->setInterval(settings_.acceptIntervalMs / 1000, 0);
  }
  if (acceptTimerArmed_) return;
  acceptTimerArmed_ = true;
  acceptTimer_->activate();
}

void LYNX_WRAPChannelConnection::internalStopAcceptTimer() {
  Guard<Mutex> g(lock_);
  acceptTimerArmed_ = false;
  if (acceptTimer_) acceptTimer_->deactivate();
}

int LYNX_WRAPChannelConnection::channelState() {
  Guard<Mutex> g(lock_);
  return _pLynxChannel != nullptr ? _pLynxChannel->state : kNoChannel;
}

// ---------------------------------------------------------------------------
// Handshake

bool LYNX_WRAPChannelConnection::stateStep() {
  switch (channelState()) {
    case LYNX_CH_STATE_DOWN:
      log(kChannelClosedId, 2, name_.c_str());
      doDisconnect(true);
      return false;
    case LYNX_CH_STATE_INACTIVE:
      log(kChannelInactiveId, 2, name_.c_str());
      doDisconnect(true);
      return false;
    case LYNX_CH_STATE_INITIALIZING:
      return processLynxInitchannel();
    case LYNX_CH_STATE_ACTIVE:
      return true;
    default:
      return false;
  }
}

bool LYNX_WRAPChannelConnection::doInitChannel() { return stateStep(); }

bool LYNX_WRAPChannelConnection::processLynxInitchannel() {
  LynxInitProgress progress{};
  LynxError err{};
  int r = lynxInitChannel(_pLynxChannel, &progress, &err);
  if (r < 0) startFailure_ = reasonOf(err.text);
  if (r == -11) {
    log(kInitRefusedId, 3, name_.c_str(), err.text, num(err.systemError).c_str());
    doDisconnect(true);
    return false;
  }
  if (r < 0) {
    if (channelState() != LYNX_CH_STATE_INITIALIZING || strstr(err.text, "SSLInit") != nullptr ||
        strstr(err.text, "inInet") != nullptr) {
      log(kInitFailedId, 3, name_.c_str(), err.text, num(err.systemError).c_str());
    }
    doDisconnect(true);
    return false;
  }
  if (r == 2) {
    if (!inProgressLogged_) {
      log(kInProgressId, 1, name_.c_str());
      inProgressLogged_ = true;
    }
    if (progress.flags & 0x01) {
      Guard<Mutex> g(lock_);
      dropSocket(registeredSocket_);
      registerSocket(progress.currentSocket);
    } else if (side_ == LYNX_WRAP_PROVIDER && initTimer_ && !initTimer_->isActive()) {
      initTimer_->activate();
    }
    return true;
  }
  if (r > 0) return false;

  if (side_ == LYNX_WRAP_PROVIDER && initTimer_ && initTimer_->isActive()) initTimer_->deactivate();
  log(kActiveId, 1, name_.c_str());
  if (!debugFlagsApplied_) {
    int32_t flags = 0;
    if (lynxReadHook() != nullptr) flags |= 0x10;
    if (lynxWriteHook() != nullptr) flags |= 0x20;
    if (ipcReadHook() != nullptr) flags |= 0x01;
    if (ipcWriteHook() != nullptr) flags |= 0x02;
    if (flags != 0) {
      LynxError e{};
      int rr = lynxIoctl(_pLynxChannel, LYNX_DEBUG_FLAGS, &flags, &e);
      if (rr < 0) {
        __QMX_ProblemReport(
            "Function Failure",
            "lynxIoctl( _pLynxChannel, LYNX_DEBUG_FLAGS, &dbgFlags, &error ) failed",
            "LYNX_Adapter/Impl/LYNX_WRAPChannelConnection", 447, 1, 1, 1, "Error Code: %s(%d)\n",
            lynxDataRetCodeString(rr), rr);
      }
      debugFlagsApplied_ = true;
    }
  }
  if (side_ == LYNX_WRAP_PROVIDER && !settings_.flushStrategy.empty()) {
    // A strategy the transport refuses leaves its default order in force.
    LynxError e{};
    lynxIoctl(_pLynxChannel, LYNX_PRIORITY_FLUSH_ORDER,
              const_cast<char*>(settings_.flushStrategy.c_str()), &e);
  }
  LynxChannelInfo info{};
  LynxError e{};
  if (lynxGetChannelInfo(_pLynxChannel, &info, &e) < 0) {
    log(kChannelInfoId, 2, name_.c_str(), e.text, num(e.systemError).c_str());
    doDisconnect(true);
    return false;
  }
  maxFragmentSize_ = static_cast<int32_t>(info.maxFragmentLength);
  if (info.clientToServerPings || info.serverToClientPings) {
    negotiatedPingTimeoutSec_ = static_cast<int32_t>(_pLynxChannel->pingTimeout);
    log(kPingsId, 1, name_.c_str(), num(long(negotiatedPingTimeoutSec_) * 1000).c_str());
    setupPingTimer(info);
    pingTimer_->activate();
  }
  if (side_ == LYNX_WRAP_CONSUMER) {
    if (initReadTimer_ && initReadTimer_->isActive()) initReadTimer_->deactivate();
    if ((settings_.connectionType == 1 || settings_.connectionType == 2) &&
        settings_.tunnelingReconnectionSec != 0) {
      if (!tunnelTimer_) tunnelTimer_.reset(new LYNX_TunnelingReconnectionTimer(*this, notifier_));
      tunnelTimer_->setInterval(settings_.tunnelingReconnectionSec, 0);
      tunnelTimer_->activate();
    }
  }
  processChannelConnectionConnected();
  return true;
}

void LYNX_WRAPChannelConnection::setupPingTimer(const LynxChannelInfo& info) {
  if (!pingTimer_) pingTimer_.reset(new LYNX_ChannelPingTimer(*this, notifier_));
  LYNX_ChannelPingTimer& t = *pingTimer_;
  const bool c2s = info.clientToServerPings != 0;
  const bool s2c = info.serverToClientPings != 0;
  t.sendFlag = side_ == LYNX_WRAP_CONSUMER ? c2s : s2c;
  t.checkFlag = side_ == LYNX_WRAP_CONSUMER ? s2c : c2s;
  const int32_t p = negotiatedPingTimeoutSec_;
  t.tickSeconds = pingTickSeconds(p);
  t.tickCounter = 1;
  t.setInterval(t.tickSeconds, 0);
  sentSinceLastTick_ = false;
  receivedSinceLastCheck_ = false;
}

// ---------------------------------------------------------------------------
// Notifier callbacks

void LYNX_WRAPChannelConnection::processIORead(int) {
  const int state = channelState();
  if (state == kNoChannel) return;
  if (state == LYNX_CH_STATE_ACTIVE) {
    processReadIOMessage();
    return;
  }
  if (side_ == LYNX_WRAP_CONSUMER || state == LYNX_CH_STATE_INITIALIZING) stateStep();
}

void LYNX_WRAPChannelConnection::processIOWrite(int fd) {
  const int state = channelState();
  if (state == kNoChannel) {
    // A deferred close whose channel went meanwhile leaves nothing to do.
    return;
  }
  if (state == LYNX_CH_STATE_ACTIVE) {
    if (disconnectWhenWritable_.load()) {
      disconnectWhenWritable_ = false;
      doDisconnect(true);
    } else {
      flushLynxBuffer();
    }
    return;
  }
  if (disconnectWhenWritable_.load()) {
    // A close asked for before the handshake completed.
    disconnectWhenWritable_ = false;
    doDisconnect(true);
    return;
  }
  {
    Guard<Mutex> g(lock_);
    if (fd == registeredSocket_) dropWriteLocked();
  }
  if (state == LYNX_CH_STATE_INITIALIZING && side_ == LYNX_WRAP_CONSUMER) stateStep();
}

void LYNX_WRAPChannelConnection::processIOException(int) {
  if (_pLynxChannel != nullptr) doDisconnect(true);
}

// ---------------------------------------------------------------------------
// Disconnect

void LYNX_WRAPChannelConnection::closeChannelLocked() {
  if (packBuffer_ != nullptr) {
    LynxError e{};
    if (lynxReleaseBuffer(packBuffer_, &e) != 0) log(kReleaseBufferId, 3, name_.c_str());
    packBuffer_ = nullptr;
  }
  LynxError e{};
  if (lynxCloseChannel(_pLynxChannel, &e) < 0) {
    log(kCloseFailedId, 3, name_.c_str(), e.text, num(e.systemError).c_str());
  }
  _pLynxChannel = nullptr;
  ++channelCloses_;
  outOfBuffersReported_ = false;
  dropSocket(registeredSocket_);
  registeredSocket_ = 0;
}

void LYNX_WRAPChannelConnection::doDisconnect(bool notify) {
  const int state = channelState();
  if (state == kNoChannel) return;
  for (KVTTimerCmd* t :
       {static_cast<KVTTimerCmd*>(pingTimer_.get()), static_cast<KVTTimerCmd*>(tunnelTimer_.get()),
        static_cast<KVTTimerCmd*>(initReadTimer_.get()),
        static_cast<KVTTimerCmd*>(packTimer_.get()), static_cast<KVTTimerCmd*>(initTimer_.get())}) {
    if (t != nullptr && t->isActive()) t->deactivate();
  }
  internalStopAcceptTimer();
  log(side_ == LYNX_WRAP_CONSUMER ? kConsumerDisconnectId : kProviderDisconnectId, 1,
      name_.c_str());
  if ((state == LYNX_CH_STATE_DOWN || state == LYNX_CH_STATE_ACTIVE) && tracing()) {
    traceComment("Disconnection");
  }
  {
    Guard<Mutex> g(lock_);
    packTimerRunning_ = false;
    closeChannelLocked();
  }
  disconnectWhenWritable_ = false;
  versionWarnings_ = 0;
  processChannelConnectionDisconnected(notify);
}

void LYNX_WRAPChannelConnection::disconnectDueVerMisMatch(const char* text) {
  if (_pLynxChannel == nullptr) return;
  stopTimers(false);
  log(kVersionMismatchId, 3, name_.c_str(), text);
  Guard<Mutex> g(lock_);
  if (tracing()) traceComment("Disconnection");
  packTimerRunning_ = false;
  closeChannelLocked();
}

void LYNX_WRAPChannelConnection::deferDisconnect(bool notify) {
  Guard<Mutex> g(lock_);
  if (_pLynxChannel == nullptr) return;
  deferredNotify_ = notify;
  disconnectWhenWritable_ = true;
  registerWriteLocked();
}

void LYNX_WRAPChannelConnection::stopTimers(bool destroy) {
  auto stop = [destroy](auto& timer) {
    if (!timer) return;
    if (timer->isActive()) timer->deactivate();
    if (destroy) timer.reset();
  };
  stop(pingTimer_);
  stop(tunnelTimer_);
  stop(initReadTimer_);
  if (destroy && packPipe_) {
    if (packPipe_->isCreated()) {
      if (notifier_ != nullptr) notifier_->dropReadClient(packPipe_->readFD());
      packPipe_->close();
    }
    packPipe_.reset();
  }
  stop(packTimer_);
  {
    Guard<Mutex> g(lock_);
    if (!packTimer_ || !packTimer_->isActive()) packTimerRunning_ = false;
  }
  stop(initTimer_);
  internalStopAcceptTimer();
  if (destroy) {
    Guard<Mutex> g(lock_);
    acceptTimer_.reset();
  }
}

void LYNX_WRAPChannelConnection::processChannelConnectionDisconnected(bool) {}

// ---------------------------------------------------------------------------
// Timers

void LYNX_WRAPChannelConnection::handleSendPingTimerExpired() {
  if (channelState() != LYNX_CH_STATE_ACTIVE) return;
  LynxError e{};
  int r;
  {
    Guard<Mutex> g(lock_);
    r = lynxPing(_pLynxChannel, &e);
  }
  if (r < 0) {
    log(kPingFailedId, r == -11 ? 2 : 3, name_.c_str(), e.text,
        std::to_string(static_cast<unsigned>(e.systemError)).c_str());
    if (r != -11) doDisconnect(true);
  }
  sentSinceLastTick_ = true;
}

void LYNX_ChannelPingTimer::processTimerEvent() {
  LYNX_WRAPChannelConnection& w = owner_;
  if (sendFlag) {
    if (!w.sentSinceLastTick_.load() && w.channelState() == LYNX_CH_STATE_ACTIVE) {
      LynxError e{};
      int r;
      {
        Guard<Mutex> g(w.lock_);
        r = lynxPing(w._pLynxChannel, &e);
      }
      if (r < 0) {
        w.log(kPingFailedId, r == -11 ? 2 : 3, w.name_.c_str(), e.text,
              std::to_string(static_cast<unsigned>(e.systemError)).c_str());
        if (r != -11) w.doDisconnect(true);
      }
    }
    w.sentSinceLastTick_ = false;
  }
  if (checkFlag) {
    bool check = true;
    if (tickSeconds > 3) {
      if (tickCounter % 3 != 0) {
        ++tickCounter;
        check = false;
      } else {
        tickCounter = 1;
      }
    }
    if (check) {
      if (!w.receivedSinceLastCheck_.load()) {
        w.log(kNothingReceivedId, 3, w.name_.c_str(),
              std::to_string(w.negotiatedPingTimeoutSec_).c_str());
        w.doDisconnect(true);
        return;
      }
      w.receivedSinceLastCheck_ = false;
    }
  }
  activate();
}

// Every expiry counts, whatever the step reports: a client that keeps the
// handshake in progress (or never starts it) is dropped after the retries.
void LYNX_ChannelInitTimer::processTimerEvent() {
  const int32_t before = retryCount++;
  if (before >= retryMax) {
    owner_.doDisconnect(true);
    return;
  }
  if (owner_.stateStep() && owner_.channelState() == LYNX_CH_STATE_INITIALIZING && !isActive())
    activate();
}

void LYNX_ChannelInitIOReadTimer::processTimerEvent() {
  owner_.log(kTimeoutId, 3, owner_.name_.c_str(),
             "\nPossibly due to the provider not accepting client session requests.\n");
  if (owner_._pLynxChannel != nullptr) {
    owner_.stopTimers(false);
    // Closed as doDisconnect(true) closes it; the timers are stopped already.
    owner_.doDisconnect(true);
  }
}

void LYNX_ChannelAcceptTimer::processTimerEvent() {
  {
    // Stopped by the application's answer while it fell due.
    Guard<Mutex> g(owner_.lock_);
    if (!owner_.acceptTimerArmed_) return;
    owner_.acceptTimerArmed_ = false;
  }
  owner_.log(kTimeoutId, 3, owner_.name_.c_str(),
             "\nPossibly due to the provider not accepting client session requests\n");
  owner_.doDisconnect(true);
}

void LYNX_WRAPChannelConnection::tunnelReconnectClient() {
  if (channelState() != LYNX_CH_STATE_ACTIVE) return;
  LynxError e{};
  if (lynxReconnectClient(_pLynxChannel, &e) < 0) {
    log(kConsumerDisconnectId, 3, name_.c_str(), e.text);
    doDisconnect(true);
  } else {
    log(kActiveId, 1, name_.c_str(), "\nReconnecting client to keep alive proxy connections\n");
  }
}

void LYNX_TunnelingReconnectionTimer::processTimerEvent() {
  owner_.tunnelReconnectClient();
  activate();
}

}  // namespace sessionLayer
}  // namespace qmx
