#include "adapters/lume3/LUME3_Adapter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "adapters/lume3/LUME3_AdapterMsgHandler.h"
#include "bus/sessions/NoxCstSession.h"
#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxTransportFactory.h"
#include "common/Context/Context.h"
#include "common/Context/ContextInt.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/AdapterUtils/NOX_Converter.h"
#include "connections/ConnectionMsgs.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "foundation/MainLoop/General/KVTEventNotifier.h"
#include "foundation/MainLoop/General/KVTEventNotifierInit.h"
#include "foundation/Support/OS/Guard.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using common::ContextInt;
using common::QMX_String;
using support::Guard;
using support::Mutex;

namespace {

constexpr uint32_t kStatusMapApplied = 0x40001076u;
constexpr uint32_t kFullStatusMap = 0x40001077u;
constexpr uint32_t kTimerSetFailed = 0xC0000FA2u;
constexpr uint32_t kReadingPaused = 0x8000107Cu;
constexpr uint32_t kReadingResumed = 0x4000107Du;
constexpr uint32_t kWrongPoolSetting = 0x8000107Eu;
// While reading is held back, how often the thread looks at the bound again.
constexpr int kPausedPollMs = 10;

const AdapterSkeleton::Traits kTraits = [] {
  AdapterSkeleton::Traits t;
  t.noConfigId = 0x40000FA1u;
  t.threadStartedId = 0x40000FABu;
  t.startFailedId = 0xC0000FACu;
  t.turnFailedId = 0xC0000FA2u;
  t.deletedId = 0xC0000FAFu;
  t.wakeOnPut = true;
  t.connectionsListedOnce = true;
  return t;
}();

AdapterFamily& family() {
  static auto* f = new AdapterFamily("LUME3_Adapter");
  return *f;
}

// Shared by every connection of the adapter; made with the adapter.
NOX_Converter* gConverter = nullptr;

// Keeps the process event notifier for as long as the library is loaded.
KVTEventNotifierInit gNotifierInit;

}  // namespace

// ---------------------------------------------------------------------------
// Package

const QMX_String& LUME3_AdapterPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("LUME3_Adapter Package");
  return *name;
}

LUME3_AdapterPackageClass::LUME3_AdapterPackageClass(const Resources& resources)
    : AdapterTypePackage(staticName(),
                         Slot{ContextInt::_lume3AdapterPackageClassPtr,
                              ContextInt::_lume3AdapterPackageClassMutex},
                         family(), resources) {}

void LUME3_AdapterPackageClass::clearPool() { MarketDataItemEventImplMsg::clearMsgPool(); }

LUME3_AdapterPackageClass* LUME3_AdapterPackageClass::initialize() {
  ContextInt::PackageSlotLock lock(ContextInt::_lume3AdapterPackageClassMutex);
  if (ContextInt::_lume3AdapterPackageClassPtr == nullptr) {
    Resources r;
    if (!Resources::acquire(family().componentName(), &r)) return nullptr;
    initItemEventPool(r);
    const ItemEventBound::Settings s =
        ItemEventBound::read(*r.database, *r.componentLogger, kWrongPoolSetting);
    auto* package = new LUME3_AdapterPackageClass(r);
    package->maxOutstanding_ = s.maxOutstanding;
    package->maxOutstandingBytes_ = s.maxOutstandingBytes;
    ContextInt::registerPackage(staticName(), package);
    ContextInt::_lume3AdapterPackageClassPtr = package;
  }
  auto* package = static_cast<LUME3_AdapterPackageClass*>(ContextInt::_lume3AdapterPackageClassPtr);
  package->addReference();
  return package;
}

// ---------------------------------------------------------------------------
// Adapter: class-wide

LUME3_Adapter* LUME3_Adapter::acquire() {
  return static_cast<LUME3_Adapter*>(AdapterSkeleton::acquireIn(
      family(), LUME3_AdapterPackageClass::initialize(),
      [](AdapterTypePackage& package, const config::ConfigTree* tree) -> AdapterSkeleton* {
        return new LUME3_AdapterImpl(tree, *package.getComponentLogger(),
                                     static_cast<LUME3_AdapterPackageClass*>(&package));
      }));
}

void LUME3_Adapter::packageShutdown() { family().packageShutdown(); }

namespace {

// How soon a connect that waited is tried again: after the waiting
// requests this turn serves.
constexpr int kConnectWaitMs = 50;

// The adapter whose thread is connecting to the bus daemon on this thread.
thread_local LUME3_Adapter* connectingAdapter = nullptr;

// The adapter whose thread this is (null on every other thread).
thread_local LUME3_Adapter* threadAdapter = nullptr;

int connectGivesWay() {
  const LUME3_Adapter* a = connectingAdapter;
  return a != nullptr && (a->isShutdownRequested() || a->controlWaiting()) ? 1 : 0;
}

int connectWakeFd() {
  const LUME3_Adapter* a = connectingAdapter;
  return a != nullptr ? a->stopWakeFd() : -1;
}

}  // namespace

bool LUME3_Adapter::connectWaits(support::CalloutClient& client, void* closure) {
  if (!isExitingMainLoop() && !controlWaiting()) return false;
  if (!isExitingMainLoop()) addThreadCalloutRequest(client, closure, kConnectWaitMs, false, false);
  return true;
}

LUME3_Adapter::ConnectScope::ConnectScope(LUME3_Adapter* adapter) : previous_(connectingAdapter) {
  nox::NoxConnectHooks hooks;
  hooks.cancel = &connectGivesWay;
  hooks.wakeFd = &connectWakeFd;
  nox::NoxTransportFactory::SetConnectHooks(hooks);
  connectingAdapter = adapter;
}

LUME3_Adapter::ConnectScope::~ConnectScope() { connectingAdapter = previous_; }

void LUME3_Adapter::noteItemEventHandedTo(ConnectionClient* client) {
  LUME3_Adapter* a = threadAdapter;
  if (a == nullptr || client == nullptr) return;
  const bool first = !a->clientsNoted();
  a->noteResponsesHandedTo(client);
  if (first) a->armIdleStep();
}

void LUME3_Adapter::handleRequest(support::SmartPtr<common::Message>& msg) {
  if (!msg.isNull()) {
    const int32_t type = msg->getMsgType();
    if (type == ClientShutdownReqMsgEnum || type == ConnectionCapabilitiesCloseReqMsgEnum)
      controlsWaiting_.fetch_sub(1);
  }
  AdapterSkeleton::handleRequest(msg);
}

int LUME3_Adapter::shutdownThreads() { return family().shutdownThreads(); }

int LUME3_Adapter::adapterCount() { return family().count(); }

void LUME3_Adapter::atexitCleanupAll() { family().unloadCleanup(); }

nox::NoxSession* LUME3_Adapter::getNoxSession() {
  Guard<Mutex> g(family().classLock());
  return family().count() > 0 ? nox::noxSession : nullptr;
}

nox::NoxSession* LUME3_Adapter::busSession() { return nox::noxSession; }

NOX_Converter* LUME3_Adapter::getConverter() { return gConverter; }

// ---------------------------------------------------------------------------
// Adapter: object

LUME3_AdapterImpl::LUME3_AdapterImpl(const config::ConfigTree* tree,
                                     logger::ComponentLogger& logger,
                                     LUME3_AdapterPackageClass* package)
    : LUME3_Adapter(family(), kTraits, tree, logger, package,
                    std::make_unique<LUME3_AdapterMsgHandler>(tree, logger)) {
  Guard<Mutex> g(family().classLock());
  nox::kvtEvmInitCst();
  if (gConverter == nullptr) gConverter = new NOX_Converter;
  if (::pipe2(wakeFds_, O_NONBLOCK | O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
}

LUME3_AdapterImpl::~LUME3_AdapterImpl() {
  destroyHandler();
  for (int& fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  Guard<Mutex> g(family().classLock());
  delete gConverter;
  gConverter = nullptr;
  nox::kvtEvmDeleteCst();
}

LUME3_AdapterMsgHandler& LUME3_AdapterImpl::msgHandler() {
  return static_cast<LUME3_AdapterMsgHandler&>(handler());
}

bool LUME3_AdapterImpl::readTypeConfiguration() {
  const auto* typePackage = static_cast<const LUME3_AdapterPackageClass*>(package());
  bound_.setBounds(typePackage != nullptr ? typePackage->maxOutstanding() : 0,
                   typePackage != nullptr ? typePackage->maxOutstandingBytes() : 0);
  statusMap_ = QMX_String();
  if (tree() != nullptr) {
    int32_t v = tree()->getChildAsLong(QMX_String("requestQueueReadThreshold"), 1);
    batchSize_ = v < 1 ? 1 : v;
    v = tree()->getChildAsLong(QMX_String("mainLoopTimerInterval"), 100);
    mainLoopTimerInterval_ = v < 5 ? 5 : v;
    drainPauseMs_ = mainLoopTimerInterval_;
    initTimeout_ = readInitTimeout(tree());
    QMX_String map = tree()->getChildAsString(QMX_String("statusMap"), QMX_String(""));
    if (!map.empty()) {
      const bool full = tree()->getChildAsBool(QMX_String("logFullStatusMap"), false);
      gConverter->setStatusMap(map);
      statusMap_ = map;
      QMX_String dump("\n");
      gConverter->dumpStatusMap(dump, full);
      componentLogger().log(full ? kFullStatusMap : kStatusMapApplied, common::SeverityInformation,
                            dump.c_str());
    }
  }
  return msgHandler().readConfiguration();
}

void LUME3_AdapterImpl::timerCallback(void* closure, nox::_NoxEventId*) {
  // One shot: the timer goes after this call; the next wait arms a new one.
  static_cast<LUME3_AdapterImpl*>(closure)->timerId_ = nullptr;
  KVTEventNotifierInit::notifier->disable();
}

void LUME3_AdapterImpl::idleCallback(void* closure, nox::_NoxEventId*) {
  // One shot, as the main-loop timer.
  auto* a = static_cast<LUME3_AdapterImpl*>(closure);
  a->idleTimerId_ = nullptr;
  a->tellNotedClientsIdle();
}

void LUME3_AdapterImpl::armIdleStep() {
  nox::NoxSession* session = nox::noxSession;
  if (idleTimerId_ != nullptr || session == nullptr || isExitingMainLoop()) return;
  // Timers run at the start of the loop's next pass, after every descriptor
  // found ready in this one: the bus daemon's socket has been read.
  if (!session->AddTimer(&idleTimerId_, 0, &idleCallback, this)) idleTimerId_ = nullptr;
}

void LUME3_AdapterImpl::pipeCallback(void*, int, nox::_NoxEventId*) {
  KVTEventNotifierInit::notifier->disable();
}

void LUME3_AdapterImpl::wakeCallback(void*, int fd, nox::_NoxEventId*) {
  char bytes[16];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
  KVTEventNotifierInit::notifier->disable();
}

void LUME3_AdapterImpl::shutdownRequest() {
  support::Thread::shutdownRequest();
  if (wakeFds_[1] >= 0) {
    const char byte = 0;
    // A full pipe already holds a wake-up.
    (void)!::write(wakeFds_[1], &byte, 1);
  }
}

bool LUME3_AdapterImpl::waitForWork() {
  nox::NoxSession* session = nox::noxSession;
  if (session == nullptr || KVTEventNotifierInit::notifier == nullptr) {
    // No bus loop to run (another process session exists): requests are
    // still served.
    return waitForRequests(mainLoopTimerInterval_);
  }
  if (timerId_ == nullptr &&
      !session->AddTimer(&timerId_, static_cast<uint32_t>(mainLoopTimerInterval_), &timerCallback,
                         this)) {
    componentLogger().log(kTimerSetFailed, common::SeverityError, "0\n\n");
    timerId_ = nullptr;
    return waitForRequests(mainLoopTimerInterval_);
  }
  const int fd = requestPipeReadFd();
  if (pipeIoId_ == nullptr && fd >= 0 &&
      !session->AddIo(&pipeIoId_, fd, nox::NOX_IO_READ, &pipeCallback, this)) {
    pipeIoId_ = nullptr;
  }
  if (wakeIoId_ == nullptr && wakeFds_[0] >= 0 &&
      !session->AddIo(&wakeIoId_, wakeFds_[0], nox::NOX_IO_READ, &wakeCallback, this)) {
    wakeIoId_ = nullptr;
  }
  if (isExitingMainLoop()) {
    unregisterFromLoop();
    return queuedRequests() > 0;
  }
  // At the bound the bus is not read: the daemon's socket fills and the
  // daemon holds back (and says so to the connections once it drops).
  static const ItemEventBound::Notices kNotices{kReadingPaused, kReadingResumed,
                                                "the LUME3 adapter stops reading the bus",
                                                "the LUME3 adapter reads the bus again"};
  if (bound_.holdBack(componentLogger(), kNotices))
    return waitForRequests(std::min(kPausedPollMs, mainLoopTimerInterval_));
  // Serves every bus session and transport until the next tick or wake-up.
  KVTEventNotifierInit::notifier->enable();
  // Before the requests are served (a close among them may take a client
  // away), what the last pass handed over is told idle.
  tellNotedClientsIdle();
  if (isExitingMainLoop()) unregisterFromLoop();
  return queuedRequests() > 0;
}

void LUME3_AdapterImpl::runThread() {
  // The bus client also connects from its own timers on this thread (its
  // reconnects to a lost daemon): those give way to a shut-down as well.
  ConnectScope scope(this);
  threadAdapter = this;
  AdapterSkeleton::runThread();
  unregisterFromLoop();
  threadAdapter = nullptr;
}

void LUME3_AdapterImpl::unregisterFromLoop() {
  nox::NoxSession* session = nox::noxSession;
  if (session == nullptr) return;
  if (timerId_ != nullptr) {
    session->RemoveTimer(timerId_);
    timerId_ = nullptr;
  }
  if (pipeIoId_ != nullptr) {
    session->RemoveIo(pipeIoId_);
    pipeIoId_ = nullptr;
  }
  if (wakeIoId_ != nullptr) {
    session->RemoveIo(wakeIoId_);
    wakeIoId_ = nullptr;
  }
  if (idleTimerId_ != nullptr) {
    session->RemoveTimer(idleTimerId_);
    idleTimerId_ = nullptr;
  }
}

void LUME3_AdapterImpl::stopWaiting() {
  // The next main-loop tick returns from the bus loop and sees the exit.
}

void LUME3_AdapterImpl::processConnectionUp(LUME3_AdapterConnection* c) {
  msgHandler().processConnectionUp(c);
}

void LUME3_AdapterImpl::processConnectionDown(LUME3_AdapterConnection* c) {
  msgHandler().processConnectionDown(c);
}

void LUME3_AdapterImpl::processConnectionStale(LUME3_AdapterConnection* c) {
  msgHandler().processConnectionStale(c);
}

void LUME3_AdapterImpl::processConnectionLost(LUME3_AdapterConnection* c) {
  msgHandler().processConnectionLost(c);
}

void LUME3_AdapterImpl::processServiceDown(LUME3_AdapterConnection* c, const char* feed) {
  msgHandler().processServiceDown(c, feed);
}

void LUME3_AdapterImpl::processDataLost(LUME3_AdapterConnection* c) {
  msgHandler().processDataLost(c);
}

void LUME3_AdapterImpl::cleanupDelayedUnsubscription(Connection* c) {
  msgHandler().cleanupDelayedUnsubscription(c);
}

void LUME3_AdapterImpl::cleanupContributionClosures(Connection* c) {
  msgHandler().lume3ClosureMgr().disposeClosure(c);
}

}  // namespace sessionLayer
}  // namespace qmx
