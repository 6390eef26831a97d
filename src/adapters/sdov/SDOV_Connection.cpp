#include "adapters/sdov/SDOV_Connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "adapters/sdov/SDOV_ReplyEvents.h"
#include "bus/sessions/NoxDovDisc.h"
#include "bus/sessions/NoxDovSock.h"
#include "busmsg/msg/NoxMsg.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "config/ConfigPort.h"
#include "connections/Adapter/SharedConnection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "events/Component/Component.h"
#include "foundation/Plat/KvtTime.h"
#include "foundation/Support/OS/DescriptorShortage.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "foundation/Support/OS/Thread.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using support::Guard;
using support::Mutex;
using support::SmartPtr;

namespace {

constexpr uint32_t kReady = 0x800010DDu;
constexpr uint32_t kRetryScheduled = 0x800010DEu;
constexpr uint32_t kNoConfiguration = 0xC00010E0u;
constexpr uint32_t kWrongType = 0xC00010E1u;
constexpr uint32_t kKeyRefused = 0xC00010E2u;
constexpr uint32_t kInitAgain = 0xC00010E4u;
constexpr uint32_t kConnectFailed = 0xC00010E7u;
constexpr uint32_t kConnected = 0x400010E8u;
constexpr uint32_t kNotConnected = 0xC00010EAu;

// The status a kept item is told when the connection is lost.
constexpr const char* kLostText = "Connection to the concentrator lost";
// Marks the connection's own requests for the items it keeps.
char gAskedAgainMark;

// The concentrator's discovery: its UDP port, the number of discovery
// messages and the wait for answers (microseconds, spent only by the first
// socket of the process on that port). The datagrams go to the
// concentrator's multicast group on the loopback interface, never as a
// broadcast onto the host's network: the connection connects by host and
// port and does not use what discovery finds.
constexpr int kDiscoveryPort = 4567;
constexpr int kDiscoveryTtl = 16;
constexpr const char* kDiscoveryGroup = "239.255.45.67";
constexpr const char* kDiscoveryInterface = "127.0.0.1";
constexpr unsigned kDiscoveryTries = 1;
constexpr unsigned kDiscoveryWaitUs = 1000000;

Mutex& classLock() {
  static Mutex* m = new Mutex;
  return *m;
}

// From the shared component name to the one connection of that name.
std::vector<SDOV_ConnectionImpl*>& connectionMap() {
  static auto* map = new std::vector<SDOV_ConnectionImpl*>;
  return *map;
}

Connection* factoryAcquire(const QMX_String& name, const common::PrincipalIdentity*, void*,
                           const common::EventSourceFactory* factory,
                           Connection::VELPerfOptimizationEnum) {
  return SDOV_Connection::acquire(name, factory);
}

}  // namespace

SDOV_Connection* SDOV_Connection::acquire(const QMX_String& name,
                                          const common::EventSourceFactory* factory) {
  return SDOV_ConnectionImpl::acquireImpl(name, factory);
}

void SDOV_Connection::registerWithConnectionFactory() {
  Connection::setAcquireFunction(Connection::SDOV, &factoryAcquire);
}

int SDOV_Connection::liveCount() {
  Guard<Mutex> g(classLock());
  return static_cast<int>(connectionMap().size());
}

SDOV_ConnectionImpl::SDOV_ConnectionImpl(const common::ComponentName& name,
                                         const config::ConfigTree* tree,
                                         logger::ComponentLogger& logger,
                                         const common::EventSourceFactory* factory)
    : SDOV_ConnectionInt(name, tree, logger, factory), logger_(logger) {}

SDOV_ConnectionImpl* SDOV_ConnectionImpl::acquireImpl(const QMX_String& name,
                                                      const common::EventSourceFactory* factory) {
  // The package reference comes before the class lock: the context's
  // shut-down holds the package slot while the adapter takes its locks.
  SDOV_AdapterPackageClass* package = SDOV_AdapterPackageClass::initialize();
  if (package == nullptr) return nullptr;
  Guard<Mutex> g(classLock());
  return acquireSharedConnection(
      name, "SDOV", package, connectionMap(), kNoConfiguration, kWrongType,
      [&](const common::ComponentName& shared, const config::ConfigTree* tree,
          logger::ComponentLogger& log) {
        SDOV_ConnectionImpl* created = new SDOV_ConnectionImpl(shared, tree, log, factory);
        created->package_ = package;
        connectionMap().push_back(created);
        return created;
      });
}

const config::KeyTable<SDOV_ConnectionImpl>& SDOV_ConnectionImpl::keys() {
  using config::KeySpec;
  using Self = SDOV_ConnectionImpl;
  static const config::KeyRow<Self> kRows[] = {
      {KeySpec::textKey("sdovHost", "localhost"), &Self::host_},
      {KeySpec::portKey("sdovPort", 4567), &Self::port_},
      {KeySpec::textKey("defaultSectorName", "ANY"), &Self::defaultSectorName_},
      {KeySpec::flagKey("translateDelayData", true), &Self::translateDelayData_},
      {KeySpec::numberKey("delayBetweenRequestRetries", 10).within(5, 10000),
       &Self::delayBetweenRequestRetries_},
      {KeySpec::numberKey("numRequestRetries", 1).atLeast(0), &Self::requestRetries_},
      {KeySpec::numberKey("connectRetryInterval", 15000).within(100, 500000),
       &Self::connectRetryInterval_},
      {KeySpec::flagKey("snapshotService", false), &Self::snapshotService_},
      // A concentrator that accepts and stays silent, or stops in the middle
      // of a reply, fails the connect or the request after this long.
      {KeySpec::numberKey("replyTimeout", nox::kNoxDovDefaultReplyTimeoutMs).within(100, 600000),
       &Self::replyTimeout_},
  };
  static const config::KeyTable<Self> kTable = config::keyTable(kRows);
  return kTable;
}

bool SDOV_ConnectionImpl::readConfiguration() {
  const config::ConfigTree* tree = getConfigTree();
  if (tree == nullptr) {
    logger_.log(kNoConfiguration, common::SeverityError, "");
    return false;
  }
  config::KeyReader<SDOV_ConnectionImpl> reader(keys(), tree, *this);
  if (!reader.readThrough("sdovPort")) {
    logger_.log(kKeyRefused, common::SeverityError, getComponentName().getName().c_str(),
                reader.refusedKey(), reader.why().c_str());
    Connection::noteRefusedKey(reader.refusedKey(), reader.why().c_str());
    return false;
  }
  // The connection serves the services it lists and learns none from the
  // concentrator: a list written empty would leave every item to wait for
  // nothing.
  if (tree->getNode(QMX_String("ServiceList")) != nullptr) {
    std::unique_ptr<const common::QMX_Vector<QMX_String>> list(
        tree->getChildAsStringList(QMX_String("ServiceList"), QMX_String(""), ","));
    bool named = false;
    for (unsigned i = 0; list && i < list->size(); ++i) named = named || !(*list)[i].empty();
    if (!named) {
      const char* empty = "value can not be empty";
      logger_.log(kKeyRefused, common::SeverityError, getComponentName().getName().c_str(),
                  "ServiceList", empty);
      Connection::noteRefusedKey("ServiceList", empty);
      return false;
    }
  }
  reader.readThrough();
  version_ = QMX_String("X.X");
  applicationName_ = getComponentName().getFullName();
  configured_ = true;
  // Snapshots only: no streaming, publication, contribution or dictionary.
  setCapabilities(MarketDataSubSnapshotConnCapability);
  readServiceConfiguration();
  return true;
}

bool SDOV_ConnectionImpl::init() {
  Guard<Mutex> g(mutex_);
  if (state_.load() == 1) {
    pending_.init(0, true);
    state_.store(3);
    if (readConfiguration()) {
      adapter_ = SDOV_Adapter::acquire();
      if (adapter_ != nullptr) {
        state_.store(2);
        adapter_->addConnection(this);
        adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(ConnectCallout), 0, false,
                                          false);
        adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(WatchCallout),
                                          kWatchIntervalMs, true, false);
      }
    }
  } else {
    // Kept as designed: a second acquire of a live connection is logged as
    // an error although it succeeds.
    logger_.log(kInitAgain, common::SeverityError, getComponentName().getFullName().c_str());
  }
  return isInitialized();
}

void SDOV_ConnectionImpl::release() {
  if (package_ != nullptr) package_->uninitialize();
  if (decrementReference() <= 0) dispose();
}

void SDOV_ConnectionImpl::dispose() {
  if (adapter_ != nullptr) {
    // Deleted on the adapter thread, which alone uses the socket.
    adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(DeleteCallout), 0, false,
                                      false);
    return;
  }
  if (referenceCount() <= 0) delete this;
}

void SDOV_ConnectionImpl::put(SmartPtr<common::Message>& msg) {
  if (!isInitialized() || msg.isNull()) return;
  const int32_t type = msg->getMsgType();
  const bool atOnce = type == ClientShutdownReqMsgEnum ||
                      type == ConnectionCapabilitiesOpenReqMsgEnum ||
                      type == ConnectionCapabilitiesCloseReqMsgEnum;
  if (!atOnce) {
    const bool open = type == MarketDataSubOpenReqMsgEnum;
    Guard<Mutex> g(mutex_);
    if (!ready_.load()) {
      // Down again after a loss: the session put this before it learned of
      // the Down, and asks for the item again once the connection is Up.
      if (open && wasUp_) return;
      if (adapter_ != nullptr && adapter_->isInitialized()) {
        if (open) takeLocked(msg.get());
        pending_.put(msg);
      }
      return;
    }
    if (open) takeLocked(msg.get());
  }
  QMX_VERIFY_MSG(adapter_ != nullptr, "SDOV connection without adapter");
  // Counted before the adapter can take them: a connect under way asks
  // whether any is waiting, and whether anyone still wants the connection.
  if (type == ConnectionCapabilitiesOpenReqMsgEnum) opensAsked_.fetch_add(1);
  if (type == ConnectionCapabilitiesCloseReqMsgEnum) closesAsked_.fetch_add(1);
  if (type == ClientShutdownReqMsgEnum || type == ConnectionCapabilitiesCloseReqMsgEnum)
    adapter_->noteControlPut();
  adapter_->put(msg);
}

void SDOV_ConnectionImpl::takeLocked(const common::Message* msg) {
  const common::HandleInt* handle =
      static_cast<const MarketDataSubOpenReqMsg*>(msg)->getHandleInt().get();
  if (!taken_.emplace(msg, handle).second) return;
  ++held_[handle].taken;
}

void SDOV_ConnectionImpl::forgetLocked(const common::Message* msg, bool answered) {
  auto it = taken_.find(msg);
  if (it == taken_.end()) return;
  const common::HandleInt* handle = it->second;
  taken_.erase(it);
  auto h = held_.find(handle);
  if (h == held_.end()) return;
  --h->second.taken;
  const int64_t now = kvt_gettime_milli();
  if (answered) {
    h->second.answeredMs = now;
    answered_.emplace_back(handle, now);
  }
  if (h->second.taken <= 0 && h->second.answeredMs < 0) held_.erase(h);
  pruneLocked(now);
}

void SDOV_ConnectionImpl::pruneLocked(int64_t nowMs) {
  while (!answered_.empty() && nowMs - answered_.front().second > kAnswerGraceMs) {
    auto h = held_.find(answered_.front().first);
    // Only the entry's last answer ends its grace; a later one keeps it.
    if (h != held_.end() && h->second.answeredMs == answered_.front().second) {
      if (h->second.taken <= 0)
        held_.erase(h);
      else
        h->second.answeredMs = -1;
    }
    answered_.pop_front();
  }
}

void SDOV_ConnectionImpl::withdrawAllLocked() {
  for (auto it = taken_.begin(); it != taken_.end();) {
    if (inHand_.count(it->first) != 0) {
      ++it;
      continue;
    }
    auto h = held_.find(it->second);
    if (h != held_.end() && --h->second.taken <= 0 && h->second.answeredMs < 0) held_.erase(h);
    it = taken_.erase(it);
  }
  pending_.clear();
}

bool SDOV_ConnectionImpl::beginRequest(const common::Message* msg) {
  Guard<Mutex> g(mutex_);
  if (taken_.find(msg) == taken_.end()) return false;
  inHand_.insert(msg);
  return true;
}

void SDOV_ConnectionImpl::endRequest(const common::Message* msg) {
  Guard<Mutex> g(mutex_);
  inHand_.erase(msg);
  forgetLocked(msg, true);
}

bool SDOV_ConnectionImpl::holdsOpenRequest(const common::HandleInt* handle) {
  if (handle == nullptr) return false;
  Guard<Mutex> g(mutex_);
  const int64_t now = kvt_gettime_milli();
  pruneLocked(now);
  auto h = held_.find(handle);
  if (h == held_.end()) return false;
  return h->second.taken > 0 ||
         (h->second.answeredMs >= 0 && now - h->second.answeredMs <= kAnswerGraceMs);
}

size_t SDOV_ConnectionImpl::takenCount() {
  Guard<Mutex> g(mutex_);
  return taken_.size();
}

size_t SDOV_ConnectionImpl::heldCount() {
  Guard<Mutex> g(mutex_);
  return held_.size();
}

bool SDOV_ConnectionImpl::holdIfNotReady(SmartPtr<common::Message>& msg) {
  Guard<Mutex> g(mutex_);
  if (ready_.load()) return false;
  inHand_.erase(msg.get());
  pending_.put(msg);
  return true;
}

uint32_t SDOV_ConnectionImpl::pendingCount() {
  Guard<Mutex> g(mutex_);
  return pending_.getCount();
}

void SDOV_ConnectionImpl::prepareForShutdown() {
  Guard<Mutex> g(mutex_);
  pending_.clear();
}

void SDOV_ConnectionImpl::processCallout(void* closure) {
  switch (reinterpret_cast<intptr_t>(closure)) {
    case DeleteCallout:
      if (referenceCount() <= 0) delete this;
      return;
    case ConnectCallout:
      adapterThreadInit();
      return;
    case WatchCallout:
      watchIdleSocket();
      return;
    default:
      QMX_VERIFY_MSG(false, "Invalid ThreadCallout");
  }
}

void SDOV_ConnectionImpl::sendStatus(ConnectionStatus::State state, const char* text) {
  ConnectionStatus status;
  status.setState(state);
  status.setStatusCode(ConnectionStatus::None);
  status.setStatusText(QMX_String(text));
  sendConnectionStatus(status, true);
}

bool SDOV_ConnectionImpl::unwanted() const {
  const int32_t closes = closesAsked_.load();
  return closes > 0 && closes >= opensAsked_.load();
}

void SDOV_ConnectionImpl::adapterThreadInit() {
  QMX_VERIFY_MSG(adapter_ != nullptr, "SDOV connection without adapter");
  if (!adapter_->isInitialized() || socketConnected_) return;
  // A loss not reported yet goes before whatever this connect reports.
  reportLoss();
  if (configured_ && unwanted()) {
    // Every client has asked to close: no connect until one opens again.
    adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(ConnectCallout),
                                      connectRetryInterval_, false, false);
    return;
  }
  if (configured_) {
    delete socket_;
    {
      // The first socket of the process waits for discovery answers; q's
      // exit (the adapter stopping, or a shut-down or close waiting for this
      // thread) ends that wait, and the connect below then gives way too.
      nox::DiscWaitCancelScope cancel(
          [this] { return adapter_->isShutdownRequested() || adapter_->controlWaiting(); });
      socket_ = new nox::NoxDovSock(kDiscoveryPort, kDiscoveryTtl, kDiscoveryGroup, kDiscoveryTries,
                                    kDiscoveryWaitUs, kDiscoveryInterface);
    }
    socket_->Identify(applicationName_.c_str(), version_.c_str(), "QMX SDOV connection", nullptr,
                      nullptr);
    // A count of 0 is refused by the socket, which keeps one try.
    socket_->SetRequestTimeout(static_cast<unsigned>(requestRetries_),
                               static_cast<unsigned>(delayBetweenRequestRetries_));
    socket_->SetReplyTimeout(replyTimeout_);
    // A wait for the concentrator ends early when the adapter stops or the
    // item of the request in progress is closed, and a connect's wait also
    // when a client shut-down or close waits for the adapter thread (q's
    // exit while the concentrator is silent or sends its dictionary slowly).
    socket_->SetCancelCheck([this] {
      return adapter_->isShutdownRequested() || (connecting_ && adapter_->controlWaiting()) ||
             (abandoned_ != nullptr && (*abandoned_)());
    });
    // Asked at once when the adapter thread is woken (q's quit), not at the
    // end of the wait's slice.
    socket_->SetWakeFd(adapter_->stopWakeFd());
    char port[32];
    std::snprintf(port, sizeof port, "%d", static_cast<int>(port_));
    connecting_ = true;
    errno = 0;
    const nox::NoxErr e = socket_->Connect(port_, host_.c_str());
    // A process out of descriptors reaches no host: that is said, not the
    // host blamed.
    const int connectError = errno;
    connecting_ = false;
    if (e.errClass == nox::NOX_ERR_CLASS_SOCK && e.errCode == nox::NoxSock_Cancelled) {
      // Given way, not failed: tried again once the waiting shut-downs and
      // closes are handled, or after the retry interval once every client
      // has closed. Not at once: a client's shut-down is followed by its
      // close only after the shut-down's reply has reached it, and a connect
      // made in between (q's exit) would be a new connection to the
      // concentrator as the client leaves.
      socketConnected_ = false;
      if (!adapter_->isShutdownRequested())
        adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(ConnectCallout),
                                          unwanted() ? connectRetryInterval_ : kGiveWayPauseMs,
                                          false, false);
      return;
    }
    if (e.errCode == 0) {
      socketConnected_ = true;
      logger_.log(kConnected, common::SeverityInformation, port, host_.c_str());
      {
        // Every request either joined the pending queue before this move or
        // goes straight to the adapter after it.
        Guard<Mutex> g(mutex_);
        ready_.store(true);
        wasUp_ = true;
        adapter_->put(pending_);
        // Queued now, handled after this callout has sent the Up status.
        askKeptItemsAgainLocked();
      }
      logger_.log(kReady, common::SeverityInformation, getComponentName().getFullName().c_str());
      sendStatus(ConnectionStatus::Up, "SDOV Connection Status");
      // The watch looks a whole interval from now: the requests that
      // waited for this connect go first, and find a closed connection
      // themselves (connecting again at once).
      adapter_->dropThreadCalloutRequest(*this, reinterpret_cast<void*>(WatchCallout));
      adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(WatchCallout),
                                        kWatchIntervalMs, true, false);
      return;
    }
    logger_.log(kConnectFailed, common::SeverityError, port, host_.c_str());
    socketConnected_ = false;
    char text[256];
    std::snprintf(text, sizeof text,
                  "SDOV_Connection connection failed on port: %ld on host: %s%s%s",
                  static_cast<long>(port_), host_.c_str(),
                  support::isDescriptorShortage(connectError) ? ": " : "",
                  support::descriptorShortageText(connectError));
    sendStatus(ConnectionStatus::Down, text);
  }
  adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(ConnectCallout),
                                    connectRetryInterval_, false, false);
  char interval[32];
  std::snprintf(interval, sizeof interval, "%d", static_cast<int>(connectRetryInterval_));
  logger_.log(kRetryScheduled, common::SeverityWarning, getComponentName().getFullName().c_str(),
              interval);
  sendStatus(ConnectionStatus::Down, "SDOV Connection Status");
}

void SDOV_ConnectionImpl::addSubjectToRequest(nox::NoxMsg* request, const QMX_String& subject) {
  if (socket_ == nullptr) return;
  socket_->AddSubject(request, subject.c_str(), nullptr, nullptr);
}

void SDOV_ConnectionImpl::watchIdleSocket() {
  if (!socketConnected_ || socket_ == nullptr || !socket_->PeerGone()) return;
  logger_.log(kNotConnected, common::SeverityError, "");
  // Nothing was asked: the Down goes at once; the connect is tried again
  // after the retry interval, as after any loss (a concentrator that drops
  // every connection as it is made is not asked again and again).
  socketLost(false, connectRetryInterval_);
  reportLoss();
}

void SDOV_ConnectionImpl::socketLost(bool inHandToo, int32_t retryMs) {
  // Every other request taken is withdrawn, and requests put from now
  // until the connection is back are not kept: the session asks for each
  // of their items again once it is Up. Each item it had not answered is
  // told stale first, as a kept one is: q hears of the outage of an item
  // owed its first answer as it does on a distribution server's loss.
  std::vector<SmartPtr<MarketDataSubOpenReqMsg>> unanswered;
  {
    Guard<Mutex> g(mutex_);
    ready_.store(false);
    for (const auto& taken : taken_) {
      if (!inHandToo && inHand_.count(taken.first) != 0) continue;
      auto* request = const_cast<MarketDataSubOpenReqMsg*>(
          static_cast<const MarketDataSubOpenReqMsg*>(taken.first));
      // A kept item asked for again is told with the kept ones.
      if (request->getOpaque() == &gAskedAgainMark) continue;
      unanswered.emplace_back(request);
    }
    if (inHandToo) {
      for (const common::Message* msg : inHand_) forgetLocked(msg, false);
      inHand_.clear();
    }
    withdrawAllLocked();
  }
  socketConnected_ = false;
  lossToReport_ = true;
  tellKeptItemsStale();
  const bool exiting = adapter_->isExitingMainLoop();
  for (const auto& request : unanswered) {
    const common::HandleInt* handle = request->getHandleInt().get();
    if (handle == nullptr || !handle->isActive() ||
        handle->getInterestSpecType() != MarketDataItemSubEnum)
      continue;
    tellStale(*request, exiting);
  }
  adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(ConnectCallout), retryMs, false,
                                    true);
}

SDOV_ConnectionInt::AskedAs SDOV_ConnectionImpl::askedAs(const MarketDataSubOpenReqMsg& msg) {
  if (msg.getOpaque() != &gAskedAgainMark) return AskedAs::Fresh;
  auto it = kept_.find(msg.getHandleInt().get());
  if (it == kept_.end() || it->second.again.get() != &msg) return AskedAs::NoLongerWanted;
  return AskedAs::Again;
}

void SDOV_ConnectionImpl::keepItemOpen(const SmartPtr<MarketDataSubOpenReqMsg>& request) {
  const common::HandleInt* handle = request->getHandleInt().get();
  if (handle == nullptr) return;
  KeptItem& item = kept_[handle];
  // Asked again: the item stays kept with the request it was kept with.
  if (item.request.isNull() || request->getOpaque() != &gAskedAgainMark) item.request = request;
  item.again = SmartPtr<MarketDataSubOpenReqMsg>();
  item.toldStale = false;
  if (kept_.size() >= keptPruneAt_) {
    pruneKept();
    keptPruneAt_ = std::max<size_t>(64, 2 * kept_.size());
  }
}

void SDOV_ConnectionImpl::forgetItem(const common::HandleInt* handle) { kept_.erase(handle); }

void SDOV_ConnectionImpl::forgetItemsOf(const common::EventSourceHandler* handler,
                                        const ConnectionClient* client) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    const MarketDataSubOpenReqMsg& request = *it->second.request;
    const bool of = (handler != nullptr && it->first->getEventSourceHandler() == handler) ||
                    (client != nullptr && request.getConnectionClientPtr() == client);
    it = of ? kept_.erase(it) : std::next(it);
  }
}

void SDOV_ConnectionImpl::pruneKept() {
  for (auto it = kept_.begin(); it != kept_.end();)
    it = it->first->isActive() ? std::next(it) : kept_.erase(it);
}

void SDOV_ConnectionImpl::sweepKept(int64_t nowMs) {
  if (nowMs < keptSweepDueMs_) return;
  keptSweepDueMs_ = nowMs + kKeptSweepMs;
  {
    // The answers' grace ends here too when no request follows them.
    Guard<Mutex> g(mutex_);
    pruneLocked(nowMs);
    if (held_.empty() && held_.bucket_count() > 64) decltype(held_)().swap(held_);
    if (taken_.empty() && taken_.bucket_count() > 64) decltype(taken_)().swap(taken_);
  }
  if (kept_.empty() && kept_.bucket_count() <= 64) return;
  pruneKept();
  if (kept_.bucket_count() > 4 * std::max<size_t>(64, kept_.size())) {
    std::unordered_map<const common::HandleInt*, KeptItem> fresh;
    fresh.reserve(kept_.size());
    for (auto& entry : kept_) fresh.emplace(entry.first, std::move(entry.second));
    kept_.swap(fresh);
  }
  keptPruneAt_ = std::max<size_t>(64, 2 * kept_.size());
}

void SDOV_ConnectionImpl::tellKeptItemsStale() {
  pruneKept();
  const bool exiting = adapter_->isExitingMainLoop();
  for (auto& entry : kept_) {
    KeptItem& item = entry.second;
    // A request asking for it again is withdrawn with the others.
    item.again = SmartPtr<MarketDataSubOpenReqMsg>();
    // One outage is told once, however often the connection is lost before
    // the item's next answer.
    if (item.toldStale) continue;
    item.toldStale = true;
    tellStale(*item.request, exiting);
  }
}

void SDOV_ConnectionImpl::tellStale(const MarketDataSubOpenReqMsg& request, bool exiting) {
  const ServiceInfo* service = getServiceInfoByName(request.getServiceName());
  SDOV_ReplyTarget target;
  target.connection = this;
  target.handle = request.getHandleInt();
  target.service = service;
  target.client = request.getConnectionClientPtr();
  target.serviceName =
      service != nullptr ? service->getName().c_str() : request.getServiceName().c_str();
  target.itemName = request.getItemName().c_str();
  target.requestedServiceNameLength = request.getRequestedServiceNameLength();
  target.exiting = exiting;
  SDOV_deliverItemStatus(target, MarketDataItemStatus::Stale, kLostText, false);
}

void SDOV_ConnectionImpl::askKeptItemsAgainLocked() {
  for (auto it = kept_.begin(); it != kept_.end();) {
    KeptItem& item = it->second;
    const MarketDataSubOpenReqMsg& request = *item.request;
    ConnectionClient* client = request.getConnectionClientPtr();
    // Nobody to answer any more: the item's handle is closed, or its client
    // has left the connection.
    if (!it->first->isActive() || client == nullptr || !hasConnectionClient(client)) {
      it = kept_.erase(it);
      continue;
    }
    if (item.toldStale && item.again.isNull()) {
      item.again = request.cloneMarketData();
      item.again->setConnectionPtr(this);
      item.again->setConnectionClientPtr(client);
      item.again->setOpaque(&gAskedAgainMark);
      takeLocked(item.again.get());
      SmartPtr<common::Message> out(item.again.get());
      adapter_->put(out);
    }
    ++it;
  }
}

SDOV_ConnectionInt::RequestResult SDOV_ConnectionImpl::doSDOV_Request(
    nox::NoxMsg* request, nox::NoxMsg* reply, const std::function<bool()>& abandoned) {
  if (socket_ == nullptr || !socketConnected_) return RequestResult::Failed;
  abandoned_ = abandoned ? &abandoned : nullptr;
  struct Clear {
    const std::function<bool()>*& check;
    ~Clear() { check = nullptr; }
  } clear{abandoned_};
  // The socket's own tries cover a reply that comes incomplete; a
  // connection lost before or during the request (closed by the
  // concentrator before it was sent, or closed or reset while the answer
  // was owed) ends its call after one reconnect. A call whose reconnect
  // reached the concentrator, which then dropped the request again, is
  // tried again, "numRequestRetries" calls in all, each after the pause
  // between tries.
  const int32_t tries = requestRetries_ > 0 ? requestRetries_ : 1;
  nox::NoxErr e;
  for (int32_t attempt = 1;; ++attempt) {
    e = socket_->Request(request, reply);
    if (e.errCode == 0) return RequestResult::Answered;
    // Given up: nobody waits for the answer, and the socket connects again
    // on its next request.
    if (e.errClass == nox::NOX_ERR_CLASS_SOCK && e.errCode == nox::NoxSock_Cancelled)
      return RequestResult::Failed;
    const bool lost =
        e.errClass == nox::NOX_ERR_CLASS_SOCK && e.errCode == nox::NoxSock_NotConnected;
    if (!lost) return RequestResult::Failed;
    // That reconnect found no concentrator: the one asked is gone (it
    // closed the connection before the request, or crashed while it owed
    // the answer), and the request is no failure of its own. It waits for
    // the reconnect with the connection's other requests, whichever try
    // found the concentrator gone.
    if (socket_->ReqSock() == nullptr || !socket_->ReqSock()->IsConnected()) {
      logger_.log(kNotConnected, common::SeverityError, "");
      socketLost(true, connectRetryInterval_);
      return RequestResult::AwaitsReconnect;
    }
    if (attempt >= tries) break;
    support::Thread::Sleep(static_cast<uint32_t>(delayBetweenRequestRetries_));
  }
  logger_.log(kNotConnected, common::SeverityError, "");
  // The socket's own reconnects failed: back to connect and retry, Up once
  // connected again. The Down status waits for reportLoss(), so the item
  // whose request failed gets its status while the session still has it
  // open on this connection.
  socketLost(false, connectRetryInterval_);
  return RequestResult::Failed;
}

void SDOV_ConnectionImpl::reportLoss() {
  if (!lossToReport_) return;
  lossToReport_ = false;
  sendStatus(ConnectionStatus::Down, "NOXSOCK_NOT_CONNECTED");
}

SDOV_ConnectionImpl::~SDOV_ConnectionImpl() {
  {
    Guard<Mutex> g(classLock());
    ready_.store(false);
    auto& map = connectionMap();
    auto it = std::find(map.begin(), map.end(), this);
    QMX_VERIFY_MSG(it != map.end(), "SDOV connection missing from the connection map");
    map.erase(it);
  }
  if (adapter_ != nullptr) {
    adapter_->dropThreadCalloutRequests(*this);
    adapter_->dropConnection(this);
    adapter_->release();
    adapter_ = nullptr;
  }
  delete socket_;
  socket_ = nullptr;
  pending_.clear();
  taken_.clear();
  held_.clear();
  answered_.clear();
  kept_.clear();
  package_ = nullptr;
}

}  // namespace sessionLayer
}  // namespace qmx
