#include "session/Contributor/Impl/MarketDataContributorImpl.h"

#include <string>
#include <vector>

#include "common/Context/ContextInt.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/AdapterUtils/DOVLume3Helper.h"
#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/Events.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataItemCont.h"
#include "connections/MarketData/MarketDataItemContReplyEvent.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketData/MarketDataStatuses.h"
#include "events/Event/EventQueue.h"
#include "events/Event/InterestSpecReqMsg.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "foundation/Support/Util/ActiveNaming.h"
#include "session/Session/Impl/ServiceRecords.h"
#include "session/Session/Impl/ServiceRouter.h"
#include "session/Session/Impl/SessionInt.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"

namespace qmx {
namespace sessionLayer {

using common::Handle;
using common::HandleInt;
using common::Message;
using common::QMX_String;
using support::Guard;
using support::SmartPtr;

namespace {

const char kClass[] = "MarketDataContributor";
const char kNoService[] = "Cannot find service to perform contribution";

struct ClassState {
  support::NonReentrantMutex lock;
  support::ActiveNaming names;
  std::vector<MarketDataContributorImpl*> list;
};

ClassState& classState() {
  static ClassState* state = new ClassState;
  return *state;
}

// Instances still alive when the library unloads. Built with the first
// one, so it goes before the session and configuration objects that
// instance was built on; the sessions' own clean-up runs the same pass
// before deleting any session.
struct ListCleanup {
  ListCleanup() { SessionInt::addAtexitCleanup(&MarketDataContributorImpl::atexitCleanupAll); }
  ~ListCleanup() { MarketDataContributorImpl::atexitCleanupAll(); }
};

[[noreturn]] void usage(const char* format, const char* method) {
  common::throwUsageErrorf(common::GeneralExceptionStatus::StateInvalidCall, format, kClass,
                           method);
}

[[noreturn]] void usagePlain(const char* text) {
  common::throwUsageError(common::GeneralExceptionStatus::StateInvalidCall, text);
}

}  // namespace

MarketDataContributorImpl* MarketDataContributorImpl::createImpl(
    const QMX_String& name, bool completionEvents, const common::PrincipalIdentity* identity,
    SessionInt* session) {
  static ListCleanup unloadCleanup;
  common::ComponentName componentName(name);
  ClassState& cs = classState();
  uint32_t useNumber;
  {
    Guard<support::NonReentrantMutex> g(cs.lock);
    useNumber = cs.names.setName(componentName.getName().c_str());
  }
  MarketDataContributorImpl* contributor;
  try {
    contributor = new MarketDataContributorImpl(componentName, completionEvents, identity, session);
  } catch (...) {
    Guard<support::NonReentrantMutex> g(cs.lock);
    cs.names.releaseName(componentName.getName().c_str());
    throw;
  }
  contributor->setName(
      QMX_String((std::string(name.c_str()) + std::to_string(useNumber)).c_str()));
  Guard<support::NonReentrantMutex> g(cs.lock);
  cs.list.push_back(contributor);
  return contributor;
}

unsigned MarketDataContributorImpl::liveCount() {
  ClassState& cs = classState();
  Guard<support::NonReentrantMutex> g(cs.lock);
  return static_cast<unsigned>(cs.list.size());
}

void MarketDataContributorImpl::atexitCleanup() {
  // Contributions still waiting for their service are dropped untold.
  waiting_->clear();
  if (ServiceRouter* router = getServiceRouter()) {
    router->removeAllConnectionClients(this);
    router->removeAllServiceClients(this);
  }
}

void MarketDataContributorImpl::atexitCleanupAll() {
  ClassState& cs = classState();
  {
    Guard<support::NonReentrantMutex> g(cs.lock);
    if (cs.list.empty()) return;
  }
  common::ContextInt::atexitUninitialize();
  // No session thread may still be serving an instance deleted here.
  SessionInt::shutdownThreads();
  for (;;) {
    MarketDataContributorImpl* instance;
    {
      Guard<support::NonReentrantMutex> g(cs.lock);
      if (cs.list.empty()) return;
      instance = cs.list.front();
    }
    instance->atexitCleanup();
    delete instance;  // leaves the list
  }
}

MarketDataContributorImpl::MarketDataContributorImpl(const common::ComponentName& name,
                                                     bool completionEvents,
                                                     const common::PrincipalIdentity* identity,
                                                     SessionInt* session)
    : SessionEventSourceWithVoskHandler(name, nullptr, session, identity, true, false) {
  setGeneratesCompletionEvents(completionEvents);
  if (SessionLayerPackageClass* package = getPackage()) {
    idGenerator_ = &package->getIdGenerator();
  }
  waiting_.reset(new RequestWaitList(session->getNotifier(), kRetryIntervalMs, [this] {
    waiting_->replay([this](RequestWaitList::Request& m) {
      SmartPtr<MarketDataContSubmitMsg> request(static_cast<MarketDataContSubmitMsg*>(m.get()));
      processSubmit(request, true);
    });
  }));
  session->registerEventSourceHandler(this);
  session->incrementExternalReferenceCount();
  SmartPtr<common::HandleSetInt> own = getHandleTablePtr()->acquireHandle();
  QMX_VERIFY(own);
  own->setEventSourceHandler(this);
  ownHandle_ = SmartPtr<HandleInt>(own.get());
}

MarketDataContributorImpl::~MarketDataContributorImpl() {
  waiting_.reset();
  SessionInt& session = getSessionInt();
  session.unregisterEventSourceHandler(this);
  setEventSourceInactive();
  session.removeFromEventSources(this);
  ownHandle_.release();
  ClassState& cs = classState();
  Guard<support::NonReentrantMutex> g(cs.lock);
  for (size_t i = 0; i < cs.list.size(); ++i) {
    if (cs.list[i] == this) {
      cs.list.erase(cs.list.begin() + static_cast<long>(i));
      break;
    }
  }
  cs.names.releaseName(getComponentName().getName().c_str());
}

void MarketDataContributorImpl::log(const char* text) const {
  if (SessionLayerPackageClass* package = getPackage()) package->logText(3, text);
}

// --- Application side ---

long MarketDataContributorImpl::contribute(const MarketDataItemCont& cont) {
  const QMX_String& subject = cont.getSubject();
  QMX_String service, sector, item;
  if (!subject.empty()) {
    if (subject.length() > 1023) usagePlain("Subject name's length exceeds limit 1023");
    if (!DOVLume3Helper::isNOXSubject(subject)) {
      usage("Subject is Invalid in class [%s] in method [%s]", "contribute(...)");
    }
    if (!cont.getServiceName().empty() || !cont.getItemName().empty()) {
      common::throwUsageErrorf(common::GeneralExceptionStatus::StateInvalidCall,
                               "Subject [%s] cannot be set. Service name [%s] or item name [%s] "
                               "has already been set in class [%s] in method [%s]",
                               subject.c_str(), cont.getServiceName().c_str(),
                               cont.getItemName().c_str(), kClass, "contribute(...)");
    }
    QMX_String copy = subject;
    DOVLume3Helper::convertSubject(copy, service, sector, item);
  } else {
    service = cont.getServiceName();
    if (service.length() > 255) usagePlain("Service name's length exceeds limit 255");
    item = cont.getItemName();
    if (item.length() > 255) usagePlain("Item name's length exceeds limit 255");
    if (service.empty() || item.empty()) {
      log("The Subject and the Service/Item names were both empty!");
      return 0;
    }
  }
  SmartPtr<ContEnv> env(new ContEnv(cont));
  SmartPtr<MarketDataContSubmitMsg> request(new MarketDataContSubmitMsg);
  request->setContEnv(env);
  const long id = idGenerator_ != nullptr ? idGenerator_->next() : 0;
  request->setContributionID(static_cast<int32_t>(id));
  request->setEventSourceHandlerPtr(this);
  request->setServiceName(service);
  request->setItemName(item);
  request->setSector(sector);
  request->setHandleInt(ownHandle_);
  put(request.get());
  return id;
}

Handle* MarketDataContributorImpl::registerClient(common::EventQueue* queue,
                                                  const MarketDataContributorInterestSpec& spec,
                                                  common::Client* client, void* closure) {
  if (queue == nullptr) {
    usage("NULL queue specified in class [%s] in method [%s]", "registerClient(...)");
  }
  if (client == nullptr) {
    usage("NULL client specified in class [%s] in method [%s]", "registerClient(...)");
  }
  {
    // The own handle mirrors the latest registration.
    Guard<support::NonReentrantMutex> g(ownHandleMutex_);
    auto* own = static_cast<common::HandleSetInt*>(ownHandle_.get());
    own->setClient(*client);
    own->setClosure(closure);
    own->setMDHandle();
    own->setInterestSpec(spec);
    own->setEventSourceHandler(this);
    if (auto* q = dynamic_cast<common::EventQueueInt*>(queue)) {
      own->setEventQueueInt(SmartPtr<common::EventQueueInt>(q));
    }
  }
  return registerClientImpl(queue, spec, *client, closure, common::QMX_Vector<QMX_String>(), true);
}

void MarketDataContributorImpl::unregisterClient(Handle* handle) {
  if (handle == nullptr) {
    usage("NULL handle specified in class [%s] in method [%s]", "unregisterClient(...)");
  }
  unregisterClientImpl(*handle);
}

void MarketDataContributorImpl::destroy() {
  {
    Guard<support::NonReentrantMutex> g(destroyMutex_);
    if (destroyed_) return;
    destroyed_ = true;
  }
  unregisterAllClientsImpl();
  queueShutdownRequest();
}

// --- Session thread ---

bool MarketDataContributorImpl::processReqMsg(SmartPtr<Message>& msg) {
  bool deleteNow = false;
  switch (msg->getMsgType()) {
    case common::INTEREST_SPEC_OPEN_REQ_MSG_TYPE:
    case common::INTEREST_SPEC_CLOSE_REQ_MSG_TYPE:
    case common::INTEREST_SPEC_CLOSE_ALL_REQ_MSG_TYPE:
      processInterestSpecReq(msg);
      break;
    case ShutdownReqMsgEnum:
      // Replies arriving from now on are dropped by the connections.
      static_cast<common::HandleSetInt*>(ownHandle_.get())->setInactive();
      shuttingDown_ = true;
      waiting_->clear();
      shutdownRepliesExpected_ = getSessionInt().processClientShutdownReq(msg);
      deleteNow = shutdownRepliesExpected_ == 0;
      break;
    case ShutdownReplyMsgEnum:
      deleteNow = true;
      break;
    case MarketDataContSubmitMsgEnum: {
      SmartPtr<MarketDataContSubmitMsg> request(static_cast<MarketDataContSubmitMsg*>(msg.get()));
      processSubmit(request, false);
      break;
    }
    default:
      log("Unknown Publication Request Message Type");
      break;
  }
  if (deleteNow) delete this;
  return true;
}

void MarketDataContributorImpl::processSubmit(SmartPtr<MarketDataContSubmitMsg>& request,
                                              bool retry) {
  if (shuttingDown_) return;
  if (!retry && !waiting_->empty()) {
    waiting_->hold(request);
    return;
  }
  const ControlState state = getEntitlementsState();
  if (state == ENTITLEMENTS_LOGGED_OUT) {
    sendErrorMsg(*request, MarketDataItemContReplyStatus::Refused,
                 MarketDataItemContReplyStatus::AccessDenied, deniedText().c_str());
    return;
  }
  if (state == ENTITLEMENTS_PENDING) {
    putPending(request.get());
    return;
  }
  ServiceRouter* router = getServiceRouter();
  if (router == nullptr) {
    sendErrorMsg(*request, MarketDataItemContReplyStatus::Refused,
                 MarketDataItemContReplyStatus::None, kNoService);
    return;
  }
  QMX_String contributionService;
  {
    Guard<support::Mutex> g(router->getMutex());
    const ServiceGroupInfo* group = router->getMDRoute(request->getServiceName());
    if ((group == nullptr || !group->receivedAllServicesForGroup()) &&
        !getSessionInt().isTimedOut()) {
      // Tried again from a timer: the session thread keeps serving every
      // other request meanwhile.
      waiting_->hold(request);
      return;
    }
    if (group == nullptr) {
      contributionService = QMX_String();
    } else {
      contributionService = group->contributor;
    }
  }
  if (contributionService.empty()) {
    sendErrorMsg(*request, MarketDataItemContReplyStatus::Refused,
                 MarketDataItemContReplyStatus::None, kNoService);
    return;
  }
  if (isSbePubEnabled()) {
    QMX_String statusText;
    EntitlementAgentAccess* agent = getAgent();
    const int32_t result =
        agent != nullptr ? agent->checkPublication(getLoginHandle(), 1, contributionService,
                                                   request->getItemName(), statusText)
                         : 1;
    if (agent == nullptr) statusText = "Entitlement system not available";
    if (result == 1) {
      std::string text = std::string("Market Data Contributor Permissions Failed for Service: ") +
                         contributionService.c_str() + "  Item: " +
                         request->getItemName().c_str() + "  Status Text: " + statusText.c_str();
      log(text.c_str());
      sendErrorMsg(*request, MarketDataItemContReplyStatus::Refused,
                   MarketDataItemContReplyStatus::AccessDenied, text.c_str());
      return;
    }
  }
  std::string failure = kNoService;
  Connection* target = nullptr;
  {
    Guard<support::Mutex> g(router->getMutex());
    // Looked up again: the tables may have changed while unlocked.
    const ServiceGroupInfo* group = router->getMDRoute(request->getServiceName());
    for (unsigned i = 0; group != nullptr && i < group->members.size(); ++i) {
      const ServiceInfoExtended* service = group->members[i];
      if (std::string(service->getName().c_str()) != contributionService.c_str()) continue;
      if (service->getStatus().getState() != MarketDataSvcStatus::Up) {
        failure = std::string("Service ") + service->getName().c_str() +
                  " is not Up, cannot contribute";
        break;
      }
      for (unsigned c = 0; c < service->connections.size(); ++c) {
        const ConnectionInfoExtended* record = service->connections[c];
        if (record->connection != nullptr &&
            record->getConnectionStatus().getState() == ConnectionStatus::Up &&
            (record->getCapabilities() & MarketDataContributorConnCapability) != 0) {
          target = record->connection;
          break;
        }
      }
      if (target == nullptr) {
        failure = std::string(
                      "Cannot find a connection that supports contributions in the \"Up\" "
                      "state for the service") +
                  service->getName().c_str() + ", cannot contribute";
      } else {
        request->setServiceName(service->getName());
      }
      break;
    }
  }
  if (target == nullptr) {
    sendErrorMsg(*request, MarketDataItemContReplyStatus::Refused,
                 MarketDataItemContReplyStatus::None, failure.c_str());
    return;
  }
  request->setConnectionClientPtr(&getSessionInt().getConnectionClient());
  request->setConnectionPtr(target);
  SmartPtr<Message> out(request.get());
  target->put(out);
}

void MarketDataContributorImpl::sendErrorMsg(const MarketDataContSubmitMsg& request,
                                             int32_t state, int32_t code, const char* text) {
  SmartPtr<MarketDataItemContReplyEventImplMsg> event(new MarketDataItemContReplyEventImplMsg);
  event->setContID(request.getContributionID());
  event->setContEnv(request.getContEnv());
  MarketDataItemContReplyStatus status;
  status.setState(static_cast<MarketDataItemContReplyStatus::State>(state));
  status.setStatusCode(static_cast<MarketDataItemContReplyStatus::StatusCode>(code));
  status.setStatusText(text);
  event->setStatus(status);
  SmartPtr<common::EventMsg> e(event.get());
  notifyClients(e);
}

bool MarketDataContributorImpl::processShutdownReply() {
  if (shutdownRepliesExpected_ <= 0) return false;
  if (--shutdownRepliesExpected_ != 0) return false;
  if (getSessionInt().getPerfOptimizationMode() != common::EventSourceFactory::Latency) {
    return true;
  }
  SmartPtr<ShutdownReplyMsg> last(new ShutdownReplyMsg);
  last->setEventSourceHandlerPtr(this);
  put(last.get());
  return false;
}

bool MarketDataContributorImpl::processResponseMsg(SmartPtr<Message>& msg) {
  bool deleteNow = false;
  switch (msg->getMsgType()) {
    case MarketDataItemContReplyEventImplMsg::kMsgType: {
      auto* event = dynamic_cast<common::EventMsg*>(msg.get());
      if (event != nullptr) {
        SmartPtr<common::EventMsg> e(event);
        notifyClients(e);
      }
      break;
    }
    case ClientShutdownReplyMsgEnum:
      deleteNow = processShutdownReply();
      break;
    default:
      log("Unknown Response Message Type");
      break;
  }
  if (deleteNow) delete this;
  return true;
}

void MarketDataContributorImpl::notifyClients(SmartPtr<common::EventMsg>& msg) {
  const int32_t type = msg->getMsgType();
  notifyWantingClients(msg, [type](HandleInt& handle) {
    if (handle.getInterestSpecType() != MarketDataContributorInterestSpecEnum) return false;
    const auto& spec =
        static_cast<const MarketDataContributorInterestSpec&>(handle.getInterestSpec());
    return (spec.getEntitlementsInterest() && type == EntitlementsAuthenticationEventMsgEnum) ||
           (spec.getConnectionInterest() && type == ConnectionStatusMsgEnum) ||
           (spec.getContReplyInterest() && type == MarketDataItemContReplyEventImplMsg::kMsgType);
  });
}

}  // namespace sessionLayer
}  // namespace qmx
