#include "adapters/sdov/SDOV_Adapter.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "adapters/sdov/SDOV_AdapterMsgHandler.h"
#include "adapters/sdov/SDOV_Connection.h"
#include "common/Context/Context.h"
#include "common/Context/ContextInt.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/AdapterUtils/NOX_Converter.h"
#include "connections/ConnectionMsgs.h"
#include "foundation/Plat/Clock.h"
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

constexpr uint32_t kStatusMapApplied = 0x400010EBu;
constexpr uint32_t kFullStatusMap = 0x400010ECu;
constexpr uint32_t kRequestsPaused = 0x800010EDu;
constexpr uint32_t kRequestsResumed = 0x400010EEu;
constexpr uint32_t kWrongPoolSetting = 0x800010EFu;
// While requests are held back, how often the thread looks at the bound again.
constexpr int kPausedWaitMs = 10;

const AdapterSkeleton::Traits kTraits = [] {
  AdapterSkeleton::Traits t;
  t.noConfigId = 0x400010CDu;
  t.threadStartedId = 0x400010D7u;
  t.startFailedId = 0xC00010D8u;
  t.turnFailedId = 0xC00010D9u;
  t.deletedId = 0xC00010DBu;
  // A request put after the thread's final pass is dropped and counted
  // rather than ending the process.
  t.requestsDroppedId = 0x800010DAu;
  t.wakeOnPut = false;
  t.connectionsListedOnce = true;
  return t;
}();

AdapterFamily& family() {
  static auto* f = new AdapterFamily("SDOV_Adapter");
  return *f;
}

// Shared by every SDOV adapter; made on first use, deleted with the last
// adapter. Both under the family's class lock.
NOX_Converter* gConverter = nullptr;
int gAdaptersAlive = 0;

}  // namespace

// ---------------------------------------------------------------------------
// Package

const QMX_String& SDOV_AdapterPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("SDOV_Adapter Package");
  return *name;
}

SDOV_AdapterPackageClass::SDOV_AdapterPackageClass(const Resources& resources)
    : AdapterTypePackage(
          staticName(),
          Slot{ContextInt::_sdovAdapterPackageClassPtr, ContextInt::_sdovAdapterPackageClassMutex},
          family(), resources) {}

SDOV_AdapterPackageClass* SDOV_AdapterPackageClass::initialize() {
  ContextInt::PackageSlotLock lock(ContextInt::_sdovAdapterPackageClassMutex);
  if (ContextInt::_sdovAdapterPackageClassPtr == nullptr) {
    Resources r;
    if (!Resources::acquire(family().componentName(), &r)) return nullptr;
    initItemEventPool(r);
    const ItemEventBound::Settings s =
        ItemEventBound::read(*r.database, *r.componentLogger, kWrongPoolSetting);
    auto* package = new SDOV_AdapterPackageClass(r);
    package->maxOutstanding_ = s.maxOutstanding;
    package->maxOutstandingBytes_ = s.maxOutstandingBytes;
    ContextInt::registerPackage(staticName(), package);
    ContextInt::_sdovAdapterPackageClassPtr = package;
  }
  auto* package = static_cast<SDOV_AdapterPackageClass*>(ContextInt::_sdovAdapterPackageClassPtr);
  package->addReference();
  return package;
}

// ---------------------------------------------------------------------------
// Adapter: class-wide

SDOV_Adapter* SDOV_Adapter::acquire() {
  // Under the class lock: a reference is taken only there, so an adapter
  // seen without one is nobody's.
  AdapterSkeleton::Choose idleOrNew = [](const std::vector<AdapterSkeleton*>& listed,
                                         const config::ConfigTree*, void*) {
    for (size_t i = 0; i < listed.size(); ++i)
      if (listed[i]->refCount() == 0 && listed[i]->isInitialized()) return static_cast<int>(i);
    return kNewAdapter;
  };
  return static_cast<SDOV_Adapter*>(AdapterSkeleton::acquireIn(
      family(), SDOV_AdapterPackageClass::initialize(),
      [](AdapterTypePackage& package, const config::ConfigTree* tree) -> AdapterSkeleton* {
        return new SDOV_AdapterImpl(tree, *package.getComponentLogger(),
                                    static_cast<SDOV_AdapterPackageClass*>(&package));
      },
      idleOrNew));
}

void SDOV_Adapter::packageShutdown() { family().packageShutdown(); }

int SDOV_Adapter::shutdownThreads() { return family().shutdownThreads(); }

int SDOV_Adapter::adapterCount() { return family().count(); }

NOX_Converter* SDOV_Adapter::getNoxConverter() {
  Guard<Mutex> g(family().classLock());
  if (gConverter == nullptr) gConverter = new NOX_Converter;
  return gConverter;
}

// ---------------------------------------------------------------------------
// Adapter: object

SDOV_AdapterImpl::SDOV_AdapterImpl(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                                   SDOV_AdapterPackageClass* package)
    : SDOV_Adapter(family(), kTraits, tree, logger, package,
                   std::make_unique<SDOV_AdapterMsgHandler>(tree, logger)) {
  if (::pipe2(wakeFds_, O_NONBLOCK | O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
  Guard<Mutex> g(family().classLock());
  ++gAdaptersAlive;
}

SDOV_AdapterImpl::~SDOV_AdapterImpl() {
  destroyHandler();
  for (int& fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  Guard<Mutex> g(family().classLock());
  if (--gAdaptersAlive > 0) return;
  delete gConverter;
  gConverter = nullptr;
}

bool SDOV_AdapterImpl::readTypeConfiguration() {
  statusMap_ = QMX_String();
  batchSize_ = 1;
  mainLoopTimerInterval_ = 100;
  initTimeout_ = -1;
  if (tree() != nullptr) {
    int32_t v = tree()->getChildAsLong(QMX_String("requestQueueReadThreshold"), 1);
    batchSize_ = v < 1 ? 1 : v;
    v = tree()->getChildAsLong(QMX_String("mainLoopTimerInterval"), 100);
    mainLoopTimerInterval_ = v < 50 ? 50 : v;
    initTimeout_ = readInitTimeout(tree());
    QMX_String map = tree()->getChildAsString(QMX_String("statusMap"), QMX_String(""));
    // The first adapter alive applies the map: the others share the
    // converter with it and read the same configuration, and their threads
    // may be using it.
    bool first = false;
    {
      Guard<Mutex> g(family().classLock());
      first = gAdaptersAlive == 1;
    }
    if (!map.empty() && !first) statusMap_ = map;
    if (!map.empty() && first) {
      const bool full = tree()->getChildAsBool(QMX_String("logFullStatusMap"), false);
      NOX_Converter* converter = getNoxConverter();
      converter->setStatusMap(map);
      statusMap_ = map;
      QMX_String dump("\n");
      converter->dumpStatusMap(dump, full);
      componentLogger().log(full ? kFullStatusMap : kStatusMapApplied, common::SeverityInformation,
                            dump.c_str());
    }
  }
  drainPauseMs_ = mainLoopTimerInterval_;
  const auto* typePackage = static_cast<const SDOV_AdapterPackageClass*>(package());
  bound_.setBounds(typePackage != nullptr ? typePackage->maxOutstanding() : 0,
                   typePackage != nullptr ? typePackage->maxOutstandingBytes() : 0);
  return true;
}

void SDOV_AdapterImpl::signalWake() {
  wake_.lock();
  woken_ = true;
  wake_.signal();
  wake_.unlock();
  if (wakeFds_[1] >= 0) {
    const char byte = 0;
    (void)!::write(wakeFds_[1], &byte, 1);  // a full pipe already holds a wake-up
  }
  wakeSignals_.fetch_add(1, std::memory_order_relaxed);
}

void SDOV_AdapterImpl::wakeWithoutPipeLocked() { signalWake(); }

void SDOV_Adapter::handleRequest(support::SmartPtr<common::Message>& msg) {
  if (!msg.isNull()) {
    const int32_t type = msg->getMsgType();
    if (type == ClientShutdownReqMsgEnum || type == ConnectionCapabilitiesCloseReqMsgEnum)
      controlsWaiting_.fetch_sub(1);
    if (type == SubCloseAllReqMsgEnum) {
      // A subscriber's close-all names no connection: every connection this
      // adapter serves forgets the items it keeps for that subscriber. They
      // are deleted on this thread only, so the list stays good meanwhile.
      const common::EventSourceHandler* handler = msg->getEventSourceHandlerPtr();
      std::vector<AdapterConnection*> served;
      lock();
      served = connectionsLocked();
      unlock();
      for (AdapterConnection* c : served)
        static_cast<SDOV_ConnectionInt*>(c)->forgetItemsOf(handler, nullptr);
    } else if (type == ConnectionCapabilitiesCloseReqMsgEnum) {
      const auto& close = static_cast<const ConnectionCapabilitiesCloseReqMsg&>(*msg);
      const Connection* c = close.getConnectionPtr();
      if (c != nullptr && c->getConnectionType() == Connection::SDOV)
        const_cast<SDOV_ConnectionInt*>(static_cast<const SDOV_ConnectionInt*>(c))
            ->forgetItemsOf(nullptr, close.getConnectionClientPtr());
    }
  }
  AdapterSkeleton::handleRequest(msg);
}

void SDOV_AdapterImpl::shutdownRequest() {
  support::Thread::shutdownRequest();
  signalWake();
}

void SDOV_AdapterImpl::stopWaiting() { signalWake(); }

bool SDOV_AdapterImpl::waitForWork() {
  // Connections are deleted on this thread only: the copy stays good while
  // the sweep walks it (it keeps its capacity, so a turn allocates nothing).
  lock();
  swept_ = connectionsLocked();
  unlock();
  const int64_t nowMs = support::monotonicMs();
  for (AdapterConnection* c : swept_) static_cast<SDOV_ConnectionInt*>(c)->sweepKept(nowMs);
  // At the bound no snapshot is asked for: the requests wait, unless a
  // client's shut-down or close does (it must not wait for q).
  static const ItemEventBound::Notices kNotices{kRequestsPaused, kRequestsResumed,
                                                "the SDOV adapter stops asking its concentrator",
                                                "the SDOV adapter asks its concentrator again"};
  if (!controlWaiting() && !isExitingMainLoop() && bound_.holdBack(componentLogger(), kNotices)) {
    wake_.lock();
    if (!isExitingMainLoop()) wake_.wait(0, kPausedWaitMs);
    woken_ = false;
    wake_.unlock();
    return false;
  }
  // While requests remain queued the thread comes straight back for the
  // next batch: the batch size only interleaves the due callouts between
  // requests, it does not pace them to one batch per interval.
  if (queuedRequests() > 0) {
    wake_.lock();
    woken_ = false;
    wake_.unlock();
    return true;
  }
  // No longer than the next callout allows (a connect retry may be due).
  const int timeoutMs = pollTimeoutMs(mainLoopTimerInterval_);
  // The wake-ups written so far are seen here; the next one wakes the
  // concentrator client's waits again.
  char bytes[64];
  while (wakeFds_[0] >= 0 && ::read(wakeFds_[0], bytes, sizeof bytes) > 0) {
  }
  wake_.lock();
  if (!woken_ && timeoutMs > 0 && !isExitingMainLoop()) wake_.wait(0, timeoutMs);
  woken_ = false;
  wake_.unlock();
  return queuedRequests() > 0;
}

}  // namespace sessionLayer
}  // namespace qmx
