#include "session/UnmanagedPublisher/Impl/MarketDataUnmanagedPublisherImpl.h"

#include <string>
#include <vector>

#include "common/Context/ContextInt.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/AdapterUtils/DOVLume3Helper.h"
#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/Events.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/MarketData/MarketDataPublications.h"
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

const char kClass[] = "MarketDataUnmanagedPublisher";
const char kNoConnection[] = "No connections available to publish message.";
const char kNoConnectionUp[] = "No connection UP to publish message.";
constexpr size_t kSubjectLimit = 255;

// The publishers alive, in creation order, and the use numbers of their
// names. Never destroyed: a publisher may still end while the process
// exits.
struct ClassState {
  support::NonReentrantMutex lock;
  support::ActiveNaming names;
  std::vector<MarketDataUnmanagedPublisherImpl*> list;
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
  ListCleanup() { SessionInt::addAtexitCleanup(&MarketDataUnmanagedPublisherImpl::atexitCleanupAll); }
  ~ListCleanup() { MarketDataUnmanagedPublisherImpl::atexitCleanupAll(); }
};

[[noreturn]] void usage(const char* format, const char* method) {
  common::throwUsageErrorf(common::GeneralExceptionStatus::StateInvalidCall, format, kClass,
                           method);
}

}  // namespace

MarketDataUnmanagedPublisherImpl* MarketDataUnmanagedPublisherImpl::createImpl(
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
  MarketDataUnmanagedPublisherImpl* publisher;
  try {
    publisher = new MarketDataUnmanagedPublisherImpl(componentName, completionEvents, identity,
                                                     session);
  } catch (...) {
    Guard<support::NonReentrantMutex> g(cs.lock);
    cs.names.releaseName(componentName.getName().c_str());
    throw;
  }
  publisher->setName(QMX_String((std::string(name.c_str()) + std::to_string(useNumber)).c_str()));
  Guard<support::NonReentrantMutex> g(cs.lock);
  cs.list.push_back(publisher);
  return publisher;
}

unsigned MarketDataUnmanagedPublisherImpl::liveCount() {
  ClassState& cs = classState();
  Guard<support::NonReentrantMutex> g(cs.lock);
  return static_cast<unsigned>(cs.list.size());
}

void MarketDataUnmanagedPublisherImpl::atexitCleanup() {
  // Publications still waiting for a connection are dropped untold.
  waiting_->clear();
  if (ServiceRouter* router = getServiceRouter()) {
    router->removeAllConnectionClients(this);
    router->removeAllServiceClients(this);
  }
}

void MarketDataUnmanagedPublisherImpl::atexitCleanupAll() {
  ClassState& cs = classState();
  {
    Guard<support::NonReentrantMutex> g(cs.lock);
    if (cs.list.empty()) return;
  }
  common::ContextInt::atexitUninitialize();
  // No session thread may still be serving an instance deleted here.
  SessionInt::shutdownThreads();
  for (;;) {
    MarketDataUnmanagedPublisherImpl* instance;
    {
      Guard<support::NonReentrantMutex> g(cs.lock);
      if (cs.list.empty()) return;
      instance = cs.list.front();
    }
    instance->atexitCleanup();
    delete instance;  // leaves the list
  }
}

MarketDataUnmanagedPublisherImpl::MarketDataUnmanagedPublisherImpl(
    const common::ComponentName& name, bool completionEvents,
    const common::PrincipalIdentity* identity, SessionInt* session)
    : SessionEventSourceWithVoskHandler(name, nullptr, session, identity, true, false) {
  setGeneratesCompletionEvents(completionEvents);
  if (SessionLayerPackageClass* package = getPackage()) {
    idGenerator_ = &package->getIdGenerator();
  }
  waiting_.reset(new RequestWaitList(session->getNotifier(), kRetryIntervalMs, [this] {
    waiting_->replay([this](RequestWaitList::Request& m) {
      SmartPtr<MarketDataPubSubmitMsg> request(static_cast<MarketDataPubSubmitMsg*>(m.get()));
      processSubmit(request, true);
    });
  }));
  session->registerEventSourceHandler(this);
  session->incrementExternalReferenceCount();
}

MarketDataUnmanagedPublisherImpl::~MarketDataUnmanagedPublisherImpl() {
  waiting_.reset();
  SessionInt& session = getSessionInt();
  session.unregisterEventSourceHandler(this);
  setEventSourceInactive();
  session.removeFromEventSources(this);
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

void MarketDataUnmanagedPublisherImpl::log(const char* text) const {
  if (SessionLayerPackageClass* package = getPackage()) package->logText(3, text);
}

// --- Application side ---

long MarketDataUnmanagedPublisherImpl::publish(const MarketDataUnmanagedPub& pub) {
  // Only unmanaged item publications carry a subject; anything else is a
  // caller's mistake, reported as such.
  if (pub.getPublicationType() != Publication::UnmanagedItemPub) {
    usage("Unknown Publication Type in class [%s] in method [%s]", "publish(...)");
  }
  const auto& item = static_cast<const MarketDataUnmanagedItemPub&>(pub);
  const QMX_String& subject = item.getSubject();
  if (subject.length() > kSubjectLimit) {
    common::throwUsageError(common::GeneralExceptionStatus::StateInvalidCall,
                            "Subject name's length exceeds limit 255");
  }
  if (!DOVLume3Helper::isNOXSubject(subject)) {
    usage("Subject is Invalid in class [%s] in method [%s]", "publish(...)");
  }
  SmartPtr<PubEnv> env(new PubEnv(pub));
  SmartPtr<MarketDataPubSubmitMsg> request(new MarketDataPubSubmitMsg);
  const long id = idGenerator_ != nullptr ? idGenerator_->next() : 0;
  request->setSubmitNumber(id);
  request->setEventSourceHandlerPtr(this);
  request->setPubEnv(env);
  put(request.get());
  return id;
}

Handle* MarketDataUnmanagedPublisherImpl::registerClient(
    common::EventQueue* queue, const MarketDataUnmanagedPublisherInterestSpec& spec,
    common::Client* client, void* closure) {
  if (queue == nullptr) {
    usage("NULL queue specified in class [%s] in method [%s]", "registerClient(...)");
  }
  if (client == nullptr) {
    usage("NULL client specified in class [%s] in method [%s]", "registerClient(...)");
  }
  return registerClientImpl(queue, spec, *client, closure, common::QMX_Vector<QMX_String>(), true);
}

void MarketDataUnmanagedPublisherImpl::unregisterClient(Handle* handle) {
  if (handle == nullptr) {
    usage("NULL handle specified in class [%s] in method [%s]", "unregisterClient(...)");
  }
  unregisterClientImpl(*handle);
}

void MarketDataUnmanagedPublisherImpl::destroy() {
  {
    Guard<support::NonReentrantMutex> g(destroyMutex_);
    if (destroyed_) return;
    destroyed_ = true;
  }
  unregisterAllClientsImpl();
  queueShutdownRequest();
}

// --- Session thread ---

bool MarketDataUnmanagedPublisherImpl::processReqMsg(SmartPtr<Message>& msg) {
  bool deleteNow = false;
  switch (msg->getMsgType()) {
    case common::INTEREST_SPEC_OPEN_REQ_MSG_TYPE:
    case common::INTEREST_SPEC_CLOSE_REQ_MSG_TYPE:
    case common::INTEREST_SPEC_CLOSE_ALL_REQ_MSG_TYPE:
      processInterestSpecReq(msg);
      break;
    case ShutdownReqMsgEnum:
      // Every client has gone; publications still waiting for a connection
      // have nobody left to hear about them.
      shuttingDown_ = true;
      waiting_->clear();
      shutdownRepliesExpected_ = getSessionInt().processClientShutdownReq(msg);
      deleteNow = shutdownRepliesExpected_ == 0;
      break;
    case ShutdownReplyMsgEnum:
      // The last client-shutdown reply, handed over from an adapter thread.
      deleteNow = true;
      break;
    case MarketDataPubSubmitMsgEnum: {
      SmartPtr<MarketDataPubSubmitMsg> request(static_cast<MarketDataPubSubmitMsg*>(msg.get()));
      processSubmit(request, false);
      break;
    }
    default:
      log("Unknown Market Data Publication Request Message Type");
      break;
  }
  if (deleteNow) delete this;
  return true;
}

void MarketDataUnmanagedPublisherImpl::processSubmit(SmartPtr<MarketDataPubSubmitMsg>& request,
                                                     bool retry) {
  if (shuttingDown_) return;
  // Publications leave in the order they were made: a new one queues
  // behind those already waiting.
  if (!retry && !waiting_->empty()) {
    waiting_->hold(request);
    return;
  }
  const ControlState state = getEntitlementsState();
  if (state == ENTITLEMENTS_LOGGED_OUT) {
    sendErrorMessage(*request, PubErrorStatus::Error, 2, deniedText().c_str());
    return;
  }
  if (state == ENTITLEMENTS_PENDING) {
    putPending(request.get());
    return;
  }
  const auto& pub = static_cast<const MarketDataUnmanagedItemPub&>(
      request->getPubEnv()->getPublication());
  const char* subject = pub.getSubject().c_str();
  const QMX_String service = DOVLume3Helper::getService(subject);
  const QMX_String item = DOVLume3Helper::getSymbol(subject);
  request->setServiceName(service);
  request->setSector(DOVLume3Helper::getSector(subject));
  request->setItemName(item);

  if (isSbePubEnabled()) {
    const int usageMode = isUsageLoggingOnlyOnPublishDenial() ? 2 : 1;
    QMX_String statusText;
    EntitlementAgentAccess* agent = getAgent();
    // Without an agent nothing can grant the publication: it is refused.
    const int32_t result =
        agent != nullptr
            ? agent->checkPublication(getLoginHandle(), usageMode, service, item, statusText)
            : 1;
    if (agent == nullptr) statusText = "Entitlement system not available";
    if (result == 1) {
      std::string text = std::string("Publish Entitlements Failed for Service: ") +
                         service.c_str() + "  Item: " + item.c_str() +
                         "  Status Text: " + statusText.c_str();
      log(text.c_str());
      sendErrorMessage(*request, PubErrorStatus::Error, 2, text.c_str());
      return;
    }
  }

  Connection* target = nullptr;
  bool anyConnection = false;
  if (ServiceRouter* router = getServiceRouter()) {
    Guard<support::Mutex> g(router->getMutex());
    const common::QMX_Vector<ConnectionInfoExtended*>& all = router->getAllConnections();
    anyConnection = all.size() != 0;
    for (unsigned i = 0; i < all.size(); ++i) {
      const ConnectionInfoExtended* record = all[i];
      if (record->connection != nullptr &&
          record->getConnectionStatus().getState() == ConnectionStatus::Up &&
          (record->getCapabilities() & MarketDataUnmanagedPubConnCapability) != 0) {
        target = record->connection;
        break;
      }
    }
  }
  if (target == nullptr) {
    if (waitForConnection(request)) return;
    if (!anyConnection) sendErrorMessage(*request, PubErrorStatus::Error, 1, kNoConnection);
    sendErrorMessage(*request, PubErrorStatus::Error, 1, kNoConnectionUp);
    return;
  }
  SmartPtr<MarketDataPubSubmitMsg> copy = request->clone();
  copy->setConnectionPtr(target);
  copy->setConnectionClientPtr(&getSessionInt().getConnectionClient());
  SmartPtr<Message> out(copy.get());
  target->put(out);
}

bool MarketDataUnmanagedPublisherImpl::waitForConnection(
    SmartPtr<MarketDataPubSubmitMsg>& request) {
  if (getSessionInt().isTimedOut()) return false;
  // Tried again from a timer rather than at once: the session thread keeps
  // serving every other request while the connections come up.
  waiting_->hold(request);
  return true;
}

void MarketDataUnmanagedPublisherImpl::sendErrorMessage(const MarketDataPubSubmitMsg& request,
                                                        int32_t state, int32_t code,
                                                        const char* text) {
  for (unsigned i = 0; i < getHandleCount(); ++i) {
    SmartPtr<HandleInt> handle = getHandle(i);
    if (handle->getInterestSpecType() != MarketDataUnmanagedPublisherInterestSpecEnum) continue;
    const auto& spec =
        static_cast<const MarketDataUnmanagedPublisherInterestSpec&>(handle->getInterestSpec());
    if (!spec.getPubErrorInterest()) continue;
    SmartPtr<PubErrorEventImplMsg> event(new PubErrorEventImplMsg);
    event->setPubID(request.getSubmitNumber());
    event->setPubEnv(request.getPubEnv());
    // Delivered even when the client leaves before its queue is served.
    event->setLastEventFromEventStream(true);
    event->setHandleInt(handle);
    event->setEventSourceHandlerPtr(request.getEventSourceHandlerPtr());
    PubErrorStatus status;
    status.setState(static_cast<PubErrorStatus::State>(state));
    status.setStatusCode(static_cast<PubErrorStatus::StatusCode>(code));
    status.setStatusText(text);
    event->setStatus(status);
    if (common::EventQueueInt* queue = handle->getEventQueueInt()) queue->put(event.get());
  }
}

bool MarketDataUnmanagedPublisherImpl::processShutdownReply() {
  if (shutdownRepliesExpected_ <= 0) return false;
  if (--shutdownRepliesExpected_ != 0) return false;
  if (getSessionInt().getPerfOptimizationMode() != common::EventSourceFactory::Latency) {
    return true;
  }
  // On an adapter thread: the deletion is handed to the session thread.
  SmartPtr<ShutdownReplyMsg> last(new ShutdownReplyMsg);
  last->setEventSourceHandlerPtr(this);
  put(last.get());
  return false;
}

bool MarketDataUnmanagedPublisherImpl::processResponseMsg(SmartPtr<Message>& msg) {
  bool deleteNow = false;
  switch (msg->getMsgType()) {
    case PubErrorEventMsgEnum: {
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
      log("Unknown Publication Reply Message Type");
      break;
  }
  if (deleteNow) delete this;
  return true;
}

void MarketDataUnmanagedPublisherImpl::notifyClients(SmartPtr<common::EventMsg>& msg) {
  const int32_t type = msg->getMsgType();
  notifyWantingClients(msg, [type](HandleInt& handle) {
    if (handle.getInterestSpecType() != MarketDataUnmanagedPublisherInterestSpecEnum) return false;
    const auto& spec =
        static_cast<const MarketDataUnmanagedPublisherInterestSpec&>(handle.getInterestSpec());
    return (spec.getEntitlementsInterest() && type == EntitlementsAuthenticationEventMsgEnum) ||
           (spec.getConnectionInterest() && type == ConnectionStatusMsgEnum) ||
           (spec.getPubErrorInterest() && type == PubErrorEventMsgEnum);
  });
}

}  // namespace sessionLayer
}  // namespace qmx
