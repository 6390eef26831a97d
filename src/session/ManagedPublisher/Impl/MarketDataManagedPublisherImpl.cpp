/*
 * Runs the publishing side of a session: it offers client sessions to the application's listener,
 * takes acceptances and publications back, and passes them to the connection that reported each
 * session. Acceptances and publications become request messages that processReqMsg() handles, at
 * once in latency mode and through the queue otherwise; what connections report comes in through
 * processResponseMsg(). Both sides meet in the channel table, which is used under tableLock_
 * together with the listener and the destroy timers. On shut-down the object deletes itself inside
 * one of these two methods.
 */
#include "session/ManagedPublisher/Impl/MarketDataManagedPublisherImpl.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "common/Context/ContextInt.h"
#include "common/Exception/InvalidUsageException.h"
#include "config/ConfigDatabase.h"
#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/Events.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataManagedPubEvents.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/MarketData/RequestTokens.h"
#include "connections/PubSubmitMsg.h"
#include "events/Component/Component.h"
#include "events/Event/EventQueue.h"
#include "events/Event/Handle.h"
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
using common::HandleSetInt;
using common::Message;
using common::QMX_String;
using support::Guard;
using support::SmartPtr;

namespace {

const char kClass[] = "MarketDataManagedPublisher";
// The publishers alive, in creation order, and the use numbers of their
// names. Never destroyed: a publisher may still end while the process
// exits.
struct ClassState {
  support::NonReentrantMutex lock;
  support::ActiveNaming names;
  std::vector<MarketDataManagedPublisherImpl*> list;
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
  // Both ways lead to atexitCleanupAll(), which returns at once when the list is empty, so it does
  // not matter which runs first or that the other follows.
  ListCleanup() { SessionInt::addAtexitCleanup(&MarketDataManagedPublisherImpl::atexitCleanupAll); }
  ~ListCleanup() { MarketDataManagedPublisherImpl::atexitCleanupAll(); }
};

// `format` needs exactly two %s, filled with the class name and then the method. The call does not
// return, so code after it can rely on the checked condition.
[[noreturn]] void usage(const char* format, const char* method) {
  common::throwUsageErrorf(common::GeneralExceptionStatus::StateInvalidCall, format, kClass,
                           method);
}

// The application's value of a handle, as the texts print it.
std::string hexHandle(const void* handle) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIxPTR, reinterpret_cast<uintptr_t>(handle));
  return buf;
}

std::string hex32(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(v));
  return buf;
}

// Null has a meaning for processClientSessionPubSubmit(): no addressed client session, so a
// service or status publication goes to every accepted one. A new kind must therefore be added
// here as well as in isClientSessionAddressed(); in that list alone it would be broadcast even
// when it names one handle.
const Handle* clientSessionHandleOf(const Publication& pub) {
  switch (pub.getPublicationType()) {
    case Publication::ManagedItemGroupStatusPub:
      return static_cast<const MarketDataManagedItemGroupStatusPub&>(pub).getClientSessionHandle();
    case Publication::ManagedSvcPub:
      return static_cast<const MarketDataManagedSvcPub&>(pub).getClientSessionHandle();
    case Publication::ManagedSvcLoadPub:
      return static_cast<const MarketDataManagedSvcLoadPub&>(pub).getClientSessionHandle();
    case Publication::ManagedClientSessionPub:
      return static_cast<const MarketDataManagedClientSessionPub&>(pub).getClientSessionHandle();
    default:
      return nullptr;
  }
}

bool requestTokenOf(const Publication& pub, RequestToken** token) {
  switch (pub.getPublicationType()) {
    case Publication::ManagedItemPub:
      *token = static_cast<const MarketDataManagedItemPub&>(pub).getRequestToken();
      return true;
    case Publication::ManagedItemsReplyPub:
      *token = static_cast<const MarketDataManagedItemsReplyPub&>(pub).getRequestToken();
      return true;
    case Publication::ManagedItemsNamesPub:
      *token = static_cast<const MarketDataManagedItemsNamesPub&>(pub).getRequestToken();
      return true;
    case Publication::ManagedItemsInfoPub:
      *token = static_cast<const MarketDataManagedItemsInfoPub&>(pub).getRequestToken();
      return true;
    case Publication::ManagedItemContReplyPub:
      *token = static_cast<const MarketDataManagedItemContReplyPub&>(pub).getRequestToken();
      return true;
    default:
      return false;
  }
}

bool isClientSessionAddressed(int32_t type) {
  return type == Publication::ManagedItemGroupStatusPub || type == Publication::ManagedSvcPub ||
         type == Publication::ManagedSvcLoadPub || type == Publication::ManagedClientSessionPub;
}

// Stamps the event with its receiver and queues it. An event holds one receiver, so
// sendErrorMessage() builds a new one for each handle. `handle` must not be null; a handle without
// a queue loses the event silently.
void deliver(const SmartPtr<HandleInt>& handle, common::EventMsg* event) {
  SmartPtr<HandleInt> h(handle);
  event->setHandleInt(h);
  if (common::EventQueueInt* queue = handle->getEventQueueInt()) queue->put(event);
}

}  // namespace

// One armed removal of a gone client session's record.
class MarketDataManagedPublisherImpl::DestroyCmd : public KVTTimerCmd {
 public:
  // Keeps the channel id instead of a pointer to the entry, because entries move or vanish while
  // the timer runs; destroyExpired() looks the id up again. The reference stays valid since the
  // owner holds the command in destroyCmds_.
  DestroyCmd(MarketDataManagedPublisherImpl& owner, int32_t channelId, KVTEventNotifier* notifier)
      : KVTTimerCmd(notifier), owner_(owner), channelId_(channelId) {}
  void processTimerEvent() override { owner_.destroyExpired(this); }
  int32_t channelId() const { return channelId_; }

 private:
  MarketDataManagedPublisherImpl& owner_;
  const int32_t channelId_;
};

// Order matters here: the name's use is counted first, the object is built outside the class lock,
// and it joins the list before its open request is queued. That request travels through
// processConnectionRequest() to the session's managed-publisher connection. With a use number of 3
// the name "pub" becomes "pub3".
MarketDataManagedPublisherImpl* MarketDataManagedPublisherImpl::createImpl(
    const QMX_String& name, bool completionEvents, const common::PrincipalIdentity* identity,
    SessionInt* session, SessionEventSourceHandler** handlerOut) {
  static ListCleanup unloadCleanup;
  common::ComponentName componentName(name);
  ClassState& cs = classState();
  uint32_t useNumber;
  {
    Guard<support::NonReentrantMutex> g(cs.lock);
    useNumber = cs.names.setName(componentName.getName().c_str());
  }
  MarketDataManagedPublisherImpl* publisher;
  try {
    publisher =
        new MarketDataManagedPublisherImpl(componentName, completionEvents, identity, session);
  } catch (...) {
    // The destructor, which gives the name back in the ordinary case, does not run for a
    // constructor that threw, so the use is released here.
    Guard<support::NonReentrantMutex> g(cs.lock);
    cs.names.releaseName(componentName.getName().c_str());
    throw;
  }
  publisher->setName(QMX_String((std::string(name.c_str()) + std::to_string(useNumber)).c_str()));
  Guard<support::NonReentrantMutex> g(cs.lock);
  cs.list.push_back(publisher);
  SmartPtr<MPConnectionReqMsg> open(new MPConnectionReqMsg(MPConnectionReqMsg::MPConnectionOpen));
  open->setEventSourceHandlerPtr(publisher);
  publisher->put(open.get());
  if (handlerOut != nullptr) *handlerOut = publisher;
  return publisher;
}

unsigned MarketDataManagedPublisherImpl::liveCount() {
  ClassState& cs = classState();
  Guard<support::NonReentrantMutex> g(cs.lock);
  return static_cast<unsigned>(cs.list.size());
}

// Ends the publisher without the shut-down exchange of requests and replies. The router would
// otherwise keep this object in its client lists after the delete that follows in
// atexitCleanupAll().
void MarketDataManagedPublisherImpl::atexitCleanup() {
  // Its client sessions, timers and deferred requests go first; the
  // session no longer counts it as its managed publisher.
  cleanup();
  if (ServiceRouter* router = getServiceRouter()) {
    router->removeAllConnectionClients(this);
    router->removeAllServiceClients(this);
  }
  getSessionInt().resetManPubEventSource();
}

void MarketDataManagedPublisherImpl::atexitCleanupAll() {
  ClassState& cs = classState();
  {
    Guard<support::NonReentrantMutex> g(cs.lock);
    if (cs.list.empty()) return;
  }
  common::ContextInt::atexitUninitialize();
  // No session thread may still be serving an instance deleted here.
  SessionInt::shutdownThreads();
  // Takes one instance per turn and drops the lock before deleting it: the destructor locks the
  // same non-reentrant mutex to remove the instance from the list. That removal is also what ends
  // the loop.
  for (;;) {
    MarketDataManagedPublisherImpl* instance;
    {
      Guard<support::NonReentrantMutex> g(cs.lock);
      if (cs.list.empty()) return;
      instance = cs.list.front();
    }
    instance->atexitCleanup();
    delete instance;  // leaves the list
  }
}

MarketDataManagedPublisherImpl::MarketDataManagedPublisherImpl(
    const common::ComponentName& name, bool completionEvents,
    const common::PrincipalIdentity* identity, SessionInt* session)
    : SessionEventSourceWithVoskHandler(name, nullptr, session, identity, true, false) {
  setGeneratesCompletionEvents(completionEvents);
  if (SessionLayerPackageClass* package = getPackage()) idGenerator_ = &package->getIdGenerator();
  // Deferred requests are served again from the timer, on the session
  // thread, in their order, and pass the request gate again. Served there
  // and then rather than put back at the head of the request queue: a
  // request the session thread had already taken up could otherwise pass
  // the gate between the two and overtake them.
  deferred_.reset(new RequestWaitList(session->getNotifier(), kRetryIntervalMs, [this] {
    deferred_->replay([this](RequestWaitList::Request& request) { processReqMsg(request); });
  }));
  session->registerEventSourceHandler(this);
  session->incrementExternalReferenceCount();
  // The settings are optional: with no database or no adapter tree, latency_ and destroyInterval_
  // keep their initial values.
  if (config::ConfigDatabase* db = config::ConfigDatabase::acquire("QMX")) {
    if (const config::ConfigTree* tree = common::Component::getInstanceConfigTree(
            common::ComponentName("PEXED_MP_Adapter"), *db, "Adapters")) {
      latency_ = isLatencyPerfMode(tree->getChildAsString("MPPerfMode", "Throughput").c_str());
      destroyInterval_ =
          channelDestroyInterval(tree->getChildAsLong("ChannelInfoItemDestroyInterval", 600000));
    }
    db->release();
  }
}

// Each delete in this class comes after cleanup(), which has already deactivated the handles, so
// here the remains are just dropped. The list entry and the name's use go last, under the class
// lock; once the entry is gone atexitCleanupAll() can no longer pick this instance.
MarketDataManagedPublisherImpl::~MarketDataManagedPublisherImpl() {
  deferred_->clear();
  {
    Guard<support::Mutex> g(tableLock_);
    table_.clear();
    destroyCmds_.clear();
  }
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

void MarketDataManagedPublisherImpl::log(int severity, const std::string& text) const {
  if (SessionLayerPackageClass* package = getPackage()) package->logText(severity, text.c_str());
}

size_t MarketDataManagedPublisherImpl::channelCount() const {
  Guard<support::Mutex> g(tableLock_);
  return table_.size();
}

bool MarketDataManagedPublisherImpl::isChannelActive(int32_t channelId) const {
  Guard<support::Mutex> g(tableLock_);
  const ChannelInfoTable::Entry* e = table_.find(channelId);
  return e != nullptr && !e->inactive;
}

size_t MarketDataManagedPublisherImpl::deferredCount() const {
  return deferred_->size();
}

void MarketDataManagedPublisherImpl::requestQueueNotify() {
  getSessionInt().notifyFromEventSourceHandler(1);
}

// --- Application side ---

Handle* MarketDataManagedPublisherImpl::registerClient(
    common::EventQueue* queue, const MarketDataManagedPublisherInterestSpec& spec,
    common::Client* client, void* closure) {
  if (queue == nullptr) {
    usage("NULL queue specified in class [%s] in method [%s]", "registerClient(...)");
  }
  if (client == nullptr) {
    usage("NULL client specified in class [%s] in method [%s]", "registerClient(...)");
  }
  switch (spec.getInterestSpecType()) {
    case MarketDataManagedPublisherClientSessionInterestSpecEnum:
      return acceptClientSession(
          queue, static_cast<const MarketDataManagedPublisherClientSessionInterestSpec&>(spec),
          *client, closure);
    case MarketDataManagedPublisherClientSessionListenerInterestSpecEnum: {
      auto* queueInt = dynamic_cast<common::EventQueueInt*>(queue);
      SmartPtr<HandleSetInt> handle = getHandleTablePtr()->acquireHandle();
      QMX_VERIFY(handle);
      handle->setClient(*client);
      handle->setClosure(closure);
      handle->setInterestSpec(spec);
      if (queueInt != nullptr) handle->setEventQueueInt(SmartPtr<common::EventQueueInt>(queueInt));
      handle->setEventSourceHandler(this);
      Guard<support::Mutex> g(tableLock_);
      // A listener registered before is replaced without being deactivated.
      listener_ = SmartPtr<HandleInt>(handle.get());
      listenerRegistered_ = true;
      return handle->getApplicationHandle();
    }
    default:
      return registerClientImpl(queue, spec, *client, closure, common::QMX_Vector<QMX_String>(),
                                true);
  }
}

Handle* MarketDataManagedPublisherImpl::acceptClientSession(
    common::EventQueue* queue, const MarketDataManagedPublisherClientSessionInterestSpec& spec,
    common::Client& client, void* closure) {
  // The handle comes from processActiveClientSession(), which stored the channel id in it and
  // offered it with the event. Accepting does not create a second handle: this one gets the
  // client, closure and queue and becomes the application's handle for the client session.
  SmartPtr<HandleInt> found =
      getHandleTablePtr()->validateHandle(const_cast<Handle*>(spec.getClientSessionHandle()));
  if (!found) {
    log(2,
        "Market Data Mananged Publisher could not accept Client Session. Client Session Handle is "
        "required for MarketDataManagedPublisherClientSessionInterestSpec.");
    return nullptr;
  }
  auto* handle = static_cast<HandleSetInt*>(found.get());
  const int32_t channelId = handle->getClientChannelID();
  Connection* connection = nullptr;
  {
    // Filling the handle and binding it happen under one lock. A report that the client session
    // went away therefore finds either an entry not yet accepted or one whose handle already has
    // its client and queue, never one that is half set up.
    Guard<support::Mutex> g(tableLock_);
    const ChannelInfoTable::Entry* entry = table_.find(channelId);
    if (entry == nullptr) {
      // Refused or removed before the application accepted it: nothing to
      // accept any more.
      log(2,
          "Market Data Managed Publisher could not accept Client Session. The client session "
          "of channel [" +
              hex32(channelId) + "] is no longer known.");
      return nullptr;
    }
    handle->setClient(client);
    handle->setClosure(closure);
    handle->setInterestSpec(spec);
    handle->setEventSourceHandler(this);
    if (auto* queueInt = dynamic_cast<common::EventQueueInt*>(queue)) {
      handle->setEventQueueInt(SmartPtr<common::EventQueueInt>(queueInt));
    }
    handle->setIsInternal(false);
    if (generatesCompletionEvents()) handle->setWantsCompletionEvents();
    connection = table_.bindHandle(channelId, found);
  }
  // The client session may have gone between the offer and this point. reportInactive() then told
  // nobody because the entry had no handle; processing this message finds the entry inactive and
  // delivers the event to the client that has just accepted.
  auto* accept = new MarketDataManagedActiveClientSessionMsg;
  accept->setClientSessionID(channelId);
  // Set here because processAcceptance() sends the message on without filling in a connection.
  if (connection != nullptr) accept->setConnection(connection);
  SmartPtr<Message> msg(accept);
  if (latency_) {
    processReqMsg(msg);
  } else {
    put(msg.get());
  }
  return handle->getApplicationHandle();
}

void MarketDataManagedPublisherImpl::unregisterClient(Handle* handle) {
  if (handle == nullptr) {
    usage("NULL handle specified in class [%s] in method [%s]", "unregisterClient(...)");
  }
  SmartPtr<HandleInt> valid = getHandleTablePtr()->validateHandle(handle);
  if (!valid) return;
  switch (valid->getInterestSpecType()) {
    case MarketDataManagedPublisherClientSessionInterestSpecEnum: {
      SmartPtr<HandleInt> removed;
      bool found;
      {
        Guard<support::Mutex> g(tableLock_);
        // Only the table entry goes; this path queues no message to the connection. A destroy
        // timer still armed for this channel later finds the entry missing and just leaves the
        // timer list.
        found = table_.remove(valid->getClientChannelID(), &removed);
      }
      if (found) {
        if (removed && removed->isActive()) deactivateHandle(removed);
      } else {
        log(2, "Invalid handle [" + hexHandle(handle) + "], ChannelID [" +
                   hex32(valid->getClientChannelID()) +
                   "] for cleanup data in channelInfoTable, method [unregisterClient(...)] in "
                   "class [" +
                   kClass + "]. May cause from internal cleanup or internal problem.");
      }
      return;
    }
    case MarketDataManagedPublisherClientSessionListenerInterestSpecEnum: {
      SmartPtr<HandleInt> listener;
      {
        Guard<support::Mutex> g(tableLock_);
        // A handle replaced by a later listener registration fails this test, so unregistering it
        // does not take the current listener away.
        if (listener_.get() != valid.get() || !valid->isActive()) return;
        listener = listener_;
        listener_ = SmartPtr<HandleInt>();
        listenerRegistered_ = false;
      }
      deactivateHandle(listener);
      return;
    }
    default:
      unregisterClientImpl(*handle);
  }
}

long MarketDataManagedPublisherImpl::publish(const MarketDataManagedPub& pub) {
  RequestToken* token = nullptr;
  // The kind is checked before anything is allocated or queued, so a refused call leaves no
  // request behind and uses no id.
  if (!isClientSessionAddressed(pub.getPublicationType()) && !requestTokenOf(pub, &token)) {
    usage("Invalid publication type specified in class [%s] in method [%s]", "publish(...)");
  }
  PubSubmitMsg* request;
  if (isClientSessionAddressed(pub.getPublicationType())) {
    request = new MarketDataManagedClientSessionPubSubmitMsg;
  } else {
    request = PubSubmitMsg::create();
  }
  SmartPtr<Message> msg(request);
  // Error events repeat this id as their publication id, so the application can match a failure to
  // its call. In latency mode the request is processed before the return below, and such an event
  // can be queued before the caller knows the id. Without a generator the id is 0.
  const long id = idGenerator_ != nullptr ? idGenerator_->next() : 0;
  request->setSubmitNumber(id);
  request->setEventSourceHandlerPtr(this);
  request->setPublication(pub);
  request->setPubEnv(SmartPtr<PubEnv>(new PubEnv(pub)));
  if (latency_) {
    processReqMsg(msg);
  } else {
    put(msg.get());
  }
  return id;
}

// Starts the end and returns; the deletion comes later, when the replies are in. With a
// managed-publisher connection the close request goes first and its reply starts the shut-down;
// without one the shut-down request is queued directly.
void MarketDataManagedPublisherImpl::destroy() {
  {
    Guard<support::NonReentrantMutex> g(destroyMutex_);
    if (destroyed_) return;
    destroyed_ = true;
  }
  unregisterAllClientsImpl();
  // Taken before the request is queued: the session thread may delete this publisher while
  // destroy() is still running, and the last call then needs only the session.
  SessionInt& session = getSessionInt();
  if (session.getMPConnection() != nullptr) {
    SmartPtr<MPConnectionReqMsg> close(
        new MPConnectionReqMsg(MPConnectionReqMsg::MPConnectionClose));
    close->setEventSourceHandlerPtr(this);
    put(close.get());
  } else {
    queueShutdownRequest();
  }
  session.destroyManPubEventSource();
}

// --- Request side ---

bool MarketDataManagedPublisherImpl::processReqMsg(SmartPtr<Message>& msg) {
  // The deletion waits until the switch is done. After it no member may be used; the return value
  // is a constant.
  bool deleteNow = false;
  switch (msg->getMsgType()) {
    case common::INTEREST_SPEC_OPEN_REQ_MSG_TYPE:
    case common::INTEREST_SPEC_CLOSE_REQ_MSG_TYPE:
    case common::INTEREST_SPEC_CLOSE_ALL_REQ_MSG_TYPE:
      processInterestSpecReq(msg);
      break;
    case ShutdownReqMsgEnum:
      deleteNow = startShutdown(msg);
      break;
    case ShutdownReplyMsgEnum:
      // The last client-shutdown reply, handed over from an adapter thread.
      deleteNow = true;
      break;
    case MarketDataPubSubmitMsgEnum:
      processPubSubmit(msg);
      break;
    case MarketDataManagedActiveClientSessionMsgEnum:
      processAcceptance(msg);
      break;
    case MarketDataManagedClientSessionPubSubmitMsgEnum:
      processClientSessionPubSubmit(msg);
      break;
    case MPConnectionReqMsgEnum:
      processConnectionRequest(msg);
      break;
    default:
      log(3, "Unknown Market Data Publication Request Message Type");
      break;
  }
  if (deleteNow) {
    cleanup();
    getSessionInt().resetManPubEventSource();
    delete this;
  }
  return true;
}

bool MarketDataManagedPublisherImpl::isEventSourceHandlerPendingOrFailed(
    SmartPtr<Message>& request) {
  // A result of true means the request has been dealt with (refused, parked or held) and the
  // caller must return at once. Both publication paths and the acceptance pass here; connection
  // and shut-down requests do not, so a publisher that is logged out or still waiting can be
  // opened and closed.
  switch (getEntitlementsState()) {
    case ENTITLEMENTS_LOGGED_OUT:
      // An acceptance is no PubSubmitMsg, so the cast below would be wrong for it; it has no
      // publication to report on either and is only logged.
      if (request->getMsgType() != MarketDataManagedActiveClientSessionMsgEnum) {
        sendErrorMessage(static_cast<const PubSubmitMsg&>(*request), 2, deniedText().c_str());
      } else {
        log(2,
            "Market Data Managed Publisher could not accept Client Session: entitlements "
            "denied.");
      }
      return true;
    case ENTITLEMENTS_PENDING:
      putPending(request.get());
      return true;
    default:
      break;
  }
  // Requests keep the order they were made in (a status publication must
  // not overtake the service publication before it): while earlier ones
  // wait, a request waits behind them, also once the time-out has passed;
  // the next retry lets them through in order.
  if (!deferred_->empty() || !getSessionInt().isTimedOut()) {
    deferred_->hold(request);
    return true;
  }
  return false;
}

bool MarketDataManagedPublisherImpl::sendToConnection(Connection* connection,
                                                      SmartPtr<Message>& msg, bool setTarget) {
  // `connection` comes from the channel table and may be out of date, so it is first only compared
  // with the router's records. It becomes the target when a matching record is Up and has the
  // managed publication capability. Every false return leaves its reason in lastErrorText_, which
  // the publication paths read straight away for the error event.
  ServiceRouter* router = getServiceRouter();
  bool sent = false;
  Connection* target = nullptr;
  {
    if (router == nullptr) {
      lastErrorText_ = "No available connections to publish (managed publish) message.";
      return false;
    }
    Guard<support::Mutex> g(router->getMutex());
    const common::QMX_Vector<ConnectionInfoExtended*>& records = router->getConnectionRecords();
    if (records.size() == 0) {
      lastErrorText_ = "No available connections to publish (managed publish) message.";
      return false;
    }
    bool matched = false;
    for (unsigned i = 0; i < records.size(); ++i) {
      const ConnectionInfoExtended* record = records[i];
      if (record->connection != connection) continue;
      matched = true;
      if (record->getConnectionStatus().getState() != ConnectionStatus::Up) {
        lastErrorText_ = "No connection UP to publish message.";
      } else if ((record->getCapabilities() & MarketDataManagedPubConnCapability) == 0) {
        lastErrorText_ =
            "Managed Publication connection capability not available on requested connection.";
      } else {
        target = connection;
      }
    }
    if (!matched) {
      lastErrorText_ = "No connection UP to publish message.";
      return false;
    }
  }
  if (target == nullptr) return false;
  // An acceptance passes false, since acceptClientSession() has filled in its connection.
  // Publications get the target here, late, because the entry may have moved to another connection
  // while the request waited.
  if (setTarget) {
    if (auto* submit = dynamic_cast<ConnectionReqMsg*>(msg.get())) {
      submit->setConnectionPtr(target);
    }
    if (auto* submit = dynamic_cast<PubSubmitMsg*>(msg.get())) {
      submit->setConnectionClientPtr(&getSessionInt().getConnectionClient());
    }
  }
  // The router's lock is released by now. In latency mode the connection handles the message in
  // this thread, so the call returns after that work; otherwise it is only queued, and true means
  // handed over, not sent.
  if (latency_) {
    target->processMessage(msg);
  } else {
    target->put(msg);
  }
  sent = true;
  return sent;
}

void MarketDataManagedPublisherImpl::sendErrorMessage(const PubSubmitMsg& request,
                                                      int32_t statusCode, const std::string& text) {
  // The PubEnv made by publish() is reused; without one it is built from the publication, and a
  // request with neither is dropped without an event.
  SmartPtr<PubEnv> env = request.getPubEnv();
  if (!env && request.getPublication() != nullptr) env = new PubEnv(*request.getPublication());
  if (!env) return;
  PubErrorStatus status;
  status.setState(PubErrorStatus::Error);
  status.setStatusCode(static_cast<PubErrorStatus::StatusCode>(statusCode));
  status.setStatusText(QMX_String(text.c_str()));
  for (unsigned i = 0; i < getHandleCount(); ++i) {
    SmartPtr<HandleInt> handle = getHandle(i);
    // 118 is the interest type that notifyClients() pairs with publication errors. With two such
    // handles registered, both get an event of their own, sharing one PubEnv and carrying the same
    // id.
    if (handle->getInterestSpecType() != 118) continue;
    SmartPtr<PubErrorEventImplMsg> event(new PubErrorEventImplMsg);
    event->setPubID(request.getSubmitNumber());
    event->setPubEnv(env);
    event->setEventSourceHandlerPtr(request.getEventSourceHandlerPtr());
    event->setStatus(status);
    deliver(handle, event.get());
  }
}

void MarketDataManagedPublisherImpl::processPubSubmit(SmartPtr<Message>& msg) {
  if (isEventSourceHandlerPendingOrFailed(msg)) return;
  auto& request = static_cast<PubSubmitMsg&>(*msg);
  const Publication* pub = request.getPublication();
  RequestToken* token = nullptr;
  if (pub == nullptr || !requestTokenOf(*pub, &token)) {
    // A publication of another kind on the item path: refused, not fatal.
    sendErrorMessage(request, 1,
                     "Invalid publication type was passed in processPublicationSubmitReq of "
                     "Managed Publisher");
    return;
  }
  // Only item publications are checked, and only when there is an agent. A result of 1 refuses the
  // publication with status code 2 and a log line; other results let it go on to routing.
  if (pub->getPublicationType() == Publication::ManagedItemPub && isSbePubEnabled() &&
      getAgent() != nullptr) {
    const auto& item = static_cast<const MarketDataManagedItemPub&>(*pub);
    QMX_String statusText;
    const int usageMode = isUsageLoggingOnlyOnPublishDenial() ? 2 : 1;
    if (getAgent()->checkPublication(getLoginHandle(), usageMode, item.getServiceName(),
                                     item.getItemName(), statusText) == 1) {
      std::string text = std::string("Publish Entitlements Failed for Service: ") +
                         item.getServiceName().c_str() + "  Item: " + item.getItemName().c_str() +
                         "  Status Text: " + statusText.c_str();
      log(3, text);
      sendErrorMessage(request, 2, text);
      return;
    }
  }
  int32_t channelId = -1;
  const bool known = RequestTokenTable::getClientSessionID(token, &channelId);
  // Held through the send, so the entry cannot be removed or moved to another connection between
  // the routing decision and the hand-over.
  Guard<support::Mutex> g(tableLock_);
  Connection* connection = nullptr;
  const ChannelInfoTable::Route route =
      known ? table_.routeItem(channelId, &connection) : ChannelInfoTable::Route::Missing;
  switch (route) {
    case ChannelInfoTable::Route::Missing: {
      const char* text =
          "Publication failed.  It is possible that the client session has gone away or the "
          "connection was cut.";
      log(3, text);
      sendErrorMessage(request, 1, text);
      return;
    }
    case ChannelInfoTable::Route::Inactive:
      // No error event here: the client session is gone and the publication is dropped quietly,
      // unlike for a missing entry.
      return;
    default:
      if (!sendToConnection(connection, msg, true)) {
        sendErrorMessage(request, 1, lastErrorText_);
      }
  }
}

void MarketDataManagedPublisherImpl::processClientSessionPubSubmit(SmartPtr<Message>& msg) {
  if (isEventSourceHandlerPendingOrFailed(msg)) return;
  auto& request = static_cast<MarketDataManagedClientSessionPubSubmitMsg&>(*msg);
  const Publication* pub = request.getPublication();
  if (pub == nullptr || !isClientSessionAddressed(pub->getPublicationType())) {
    sendErrorMessage(request, 1,
                     "Invalid publication type was passed in "
                     "processMarketDataManagedClientSessionPubSubmitMsgEnum of Managed Publisher");
    return;
  }
  const int32_t type = pub->getPublicationType();
  const bool isService = type == Publication::ManagedSvcPub;
  const bool isClientSession = type == Publication::ManagedClientSessionPub;
  const Handle* addressed = clientSessionHandleOf(*pub);

  Guard<support::Mutex> g(tableLock_);
  // A client-session publication takes this branch even with a null handle, so closing or refusing
  // can never turn into a broadcast to every client session.
  if (addressed != nullptr || isClientSession) {
    SmartPtr<HandleInt> handle =
        getHandleTablePtr()->validateHandle(const_cast<Handle*>(addressed));
    const std::string prefix = "This  status publication rejected for client session handle: [" +
                               hexHandle(addressed) + "]  Reason: ";
    if (!handle) {
      sendErrorMessage(request, 1,
                       prefix +
                           "client session handle does not exist within QMX.  It could "
                           "have been previously closed.");
      return;
    }
    const int32_t channelId = handle->getClientChannelID();
    request.setClientSessionID(channelId);
    Connection* connection = nullptr;
    // For example, a group status publication sent first gives NeedsService and an error event.
    // After a service publication has been handed over and marked, the next one gives Send. A
    // failed hand-over leaves the mark unset, so the rule still holds for what follows.
    switch (table_.routeToSession(channelId, isService, isClientSession, &connection)) {
      case ChannelInfoTable::Route::Missing:
        sendErrorMessage(request, 1,
                         prefix +
                             "client session handle does not exist within QMX.  It could "
                             "have been previously closed.");
        return;
      case ChannelInfoTable::Route::Inactive:
        if (isClientSession) {
          // Nothing can be sent any more, but the application has finished with the client
          // session, so the entry goes now instead of waiting for the destroy timer.
          SmartPtr<HandleInt> removed;
          table_.remove(channelId, &removed);
        }
        return;
      case ChannelInfoTable::Route::NeedsService:
        sendErrorMessage(request, 1,
                         prefix +
                             "MarketDataManagedSvcPub has not yet been published to this "
                             "client session.");
        return;
      case ChannelInfoTable::Route::Send:
        if (!sendToConnection(connection, msg, true)) {
          sendErrorMessage(request, 1, lastErrorText_);
        } else if (isService) {
          table_.markServicePublished(channelId);
        }
        break;
    }
    // Reached after Send only, whether or not the connection took the message: the entry goes in
    // both cases, and its handle is deactivated. A destroy timer that is still armed will find
    // nothing.
    if (isClientSession) {
      // The application closed (or refused) the client session.
      SmartPtr<HandleInt> removed;
      table_.remove(channelId, &removed);
      if (removed && removed->isActive()) deactivateHandle(removed);
    }
    return;
  }
  // Every accepted client session gets its own copy.
  for (const ChannelInfoTable::Target& target : table_.broadcastTargets()) {
    request.setClientSessionID(target.handle->getClientChannelID());
    if (target.served || isService) {
      // sendToConnection() writes the target into the message, and the message may still be queued
      // when the next round changes the id, so each client session needs its own clone.
      SmartPtr<Message> copy(request.clone().get());
      if (!sendToConnection(target.connection, copy, true)) {
        sendErrorMessage(request, 1, lastErrorText_);
      } else if (isService) {
        table_.markServicePublished(target.channelId);
      }
    } else {
      sendErrorMessage(request, 1,
                       "This broadcast status publication rejected for client session handle: [" +
                           hexHandle(target.handle->getApplicationHandle()) +
                           "]  Reason: MarketDataManagedSvcPub has not yet been published to this "
                           "client session..");
    }
  }
}

// Second half of acceptClientSession(). The entry is looked up again because the request may have
// waited behind the gate, and the client session may have ended, or been removed, since.
void MarketDataManagedPublisherImpl::processAcceptance(SmartPtr<Message>& msg) {
  if (isEventSourceHandlerPendingOrFailed(msg)) return;
  auto& accept = static_cast<MarketDataManagedActiveClientSessionMsg&>(*msg);
  Guard<support::Mutex> g(tableLock_);
  Connection* connection = nullptr;
  SmartPtr<HandleInt> handle;
  switch (table_.acceptRequest(accept.getClientSessionID(), &connection, &handle)) {
    case ChannelInfoTable::AcceptAction::Send:
      sendToConnection(connection, msg, false);
      break;
    case ChannelInfoTable::AcceptAction::NotifyInactive: {
      if (!handle) break;
      SmartPtr<MarketDataManagedInactiveClientSessionPubEventImplMsg> event(
          new MarketDataManagedInactiveClientSessionPubEventImplMsg);
      event->setConnectionPtr(connection);
      event->setClientSessionID(accept.getClientSessionID());
      event->setLastEventFromEventStream(true);
      deliver(handle, event.get());
      break;
    }
    default:
      // Drop and AlreadyTold: the entry is gone, or the client was told when the session ended.
      break;
  }
}

// Carries both the open request from createImpl() and the close request from destroy(). Neither
// waits for entitlements or the time-out. With no managed-publisher connection in the session the
// request is ignored and no reply can be expected.
void MarketDataManagedPublisherImpl::processConnectionRequest(SmartPtr<Message>& msg) {
  Connection* connection = getSessionInt().getMPConnection();
  if (connection == nullptr) return;
  auto& request = static_cast<MPConnectionReqMsg&>(*msg);
  request.setConnectionPtr(connection);
  request.setConnectionClientPtr(&getSessionInt().getConnectionClient());
  connection->put(msg);
}

// True tells the caller to delete the publisher now. Handles are made inactive first, so
// forwardToClientSession() delivers nothing more to accepted clients while replies are
// outstanding.
bool MarketDataManagedPublisherImpl::startShutdown(SmartPtr<Message>& request) {
  getHandleTablePtr()->setAllInactive();
  shutdownRepliesExpected_ = getSessionInt().processClientShutdownReq(request);
  // Without any connection no reply will come: end now, so the session's
  // release does not wait for this publisher for ever.
  return shutdownRepliesExpected_ == 0;
}

// True for the last reply only, and only when it may delete in this thread. With 2 expected, the
// first reply brings the count to 1 and the second to 0; a reply when none is expected is ignored.
bool MarketDataManagedPublisherImpl::processShutdownReply() {
  if (shutdownRepliesExpected_ <= 0) return false;
  if (--shutdownRepliesExpected_ != 0) return false;
  // This asks the session's own mode, not latency_, which comes from MPPerfMode. The message
  // queued below returns through processReqMsg() as ShutdownReplyMsgEnum and triggers the delete
  // there.
  if (getSessionInt().getPerfOptimizationMode() != common::EventSourceFactory::Latency) {
    return true;
  }
  // On an adapter thread: the deletion is handed to the session thread.
  SmartPtr<ShutdownReplyMsg> last(new ShutdownReplyMsg);
  last->setEventSourceHandlerPtr(this);
  put(last.get());
  return false;
}

// Collects the handles under the table lock and deactivates them after releasing it. The timers go
// under the lock, because destroyExpired() changes the same list. A second run does no harm: the
// listener, table and timer list are empty by then.
void MarketDataManagedPublisherImpl::cleanup() {
  SmartPtr<HandleInt> listener;
  std::vector<SmartPtr<HandleInt>> handles;
  {
    Guard<support::Mutex> g(tableLock_);
    listener = listener_;
    listener_ = SmartPtr<HandleInt>();
    listenerRegistered_ = false;
    handles = table_.clear();
    for (auto& cmd : destroyCmds_) cmd->deactivate();
    destroyCmds_.clear();
  }
  if (listener && listener->isActive()) deactivateHandle(listener);
  for (auto& h : handles) {
    if (h->isActive()) deactivateHandle(h);
  }
  deferred_->clear();
}

// --- Response side ---

bool MarketDataManagedPublisherImpl::processResponseMsg(SmartPtr<Message>& msg) {
  bool deleteNow = false;
  switch (msg->getMsgType()) {
    case PubErrorEventMsgEnum:
      if (msg->isEventMsg()) {
        SmartPtr<common::EventMsg> event(static_cast<common::EventMsg*>(msg.get()));
        notifyClients(event);
      }
      break;
    case ClientShutdownReplyMsgEnum:
      deleteNow = processShutdownReply();
      break;
    case MarketDataManagedActiveItemsPubEventMsgEnum:
    case MarketDataManagedInactiveItemsPubEventMsgEnum:
    case MarketDataManagedPubMirroringModeEventMsgEnum:
    case MarketDataManagedItemContReqPubEventMsgEnum:
      forwardToClientSession(msg);
      break;
    case MarketDataManagedActiveClientSessionPubEventMsgEnum:
      processActiveClientSession(msg);
      break;
    case MarketDataManagedInactiveClientSessionPubEventMsgEnum:
      processInactiveClientSession(msg);
      break;
    case MPConnectionReplyMsgEnum: {
      // The answer of the managed-publisher connection starts the client shut-down. When no
      // connection owes a reply the count is 0 and the publisher ends right here.
      SmartPtr<Message> m = makeShutdownRequest();
      deleteNow = startShutdown(m);
      break;
    }
    default:
      log(3, "Unknown Managed Publication Response Message Type");
      break;
  }
  if (deleteNow) {
    cleanup();
    getSessionInt().resetManPubEventSource();
    delete this;
  }
  return true;
}

void MarketDataManagedPublisherImpl::processActiveClientSession(SmartPtr<Message>& msg) {
  auto* event = static_cast<MarketDataManagedActiveClientSessionPubEventImplMsg*>(msg.get());
  Connection* connection = event->getConnection();
  const ControlState state = getEntitlementsState();
  // The refusal goes straight to the connection and not through processReqMsg(), whose gate would
  // park it or refuse it in these two states. No entry is made, so the table does not learn of
  // this client session.
  if (state == ENTITLEMENTS_PENDING || state == ENTITLEMENTS_LOGGED_OUT) {
    // Not ready to serve: refuse the client session at once.
    MarketDataManagedClientSessionPub refusal;
    ClientSessionStatus status;
    status.setState(static_cast<ClientSessionStatus::State>(2));
    status.setStatusCode(static_cast<ClientSessionStatus::StatusCode>(1));
    refusal.setStatus(status);
    auto* submit = new MarketDataManagedClientSessionPubSubmitMsg;
    SmartPtr<Message> m(submit);
    submit->setClientSessionID(event->getClientSessionID());
    submit->setSubmitNumber(idGenerator_ != nullptr ? idGenerator_->next() : 0);
    submit->setEventSourceHandlerPtr(this);
    submit->setPublication(refusal);
    if (sendToConnection(connection, m, true)) {
      log(1,
          "Market Data Managed Publisher received Client Session Request while not fully "
          "initialized. Session Rejected sent back to client session.");
    } else {
      log(1,
          "Market Data Managed Publisher received Client Session Request while not fully "
          "initialized. Session Rejected was not sent back to client session due to down "
          "connection.");
    }
    return;
  }
  SmartPtr<HandleInt> listener;
  {
    Guard<support::Mutex> g(tableLock_);
    if (listenerRegistered_) listener = listener_;
  }
  if (!listener) {
    // Without a listener there is nobody to offer the client session to; it is logged and gets
    // neither an answer nor an entry.
    log(2,
        "Market Data Managed Publisher was not be registered to receive Client Session "
        "Request. MarketDataManagedPublisherClientSessionListenerInterestSpec registeration is "
        "required.");
    return;
  }
  SmartPtr<HandleSetInt> handle = getHandleTablePtr()->acquireHandle();
  QMX_VERIFY(handle);
  handle->setClientChannelID(event->getClientSessionID());
  handle->setEventSourceHandler(this);
  // Internal until the application accepts; acceptClientSession() clears the mark and adds client
  // and queue.
  handle->setIsInternal(true);
  {
    Guard<support::Mutex> g(tableLock_);
    // The entry must exist before the event is delivered: an application that accepts as soon as
    // it gets the event would otherwise be told that the channel is no longer known. The entry
    // also keeps the offered handle alive meanwhile.
    table_.reportActive(event->getClientSessionID(), connection, SmartPtr<HandleInt>(handle.get()));
  }
  event->setClientSessionHandle(SmartPtr<HandleInt>(handle.get()));
  deliver(listener, event);
}

void MarketDataManagedPublisherImpl::processInactiveClientSession(SmartPtr<Message>& msg) {
  auto* event = static_cast<MarketDataManagedInactiveClientSessionPubEventImplMsg*>(msg.get());
  const int32_t channelId = event->getClientSessionID();
  Guard<support::Mutex> g(tableLock_);
  SmartPtr<HandleInt> handle;
  // False for a client session not accepted yet: there is no client to tell, and
  // processAcceptance() delivers the news if the application accepts later.
  if (!table_.reportInactive(channelId, &handle)) return;
  deliver(handle, event);
  // The entry stays on for destroyInterval_ milliseconds; 600000, the configuration default, is
  // ten minutes. If the client session is reported active again in that time it keeps its handle.
  // The timer is stored before the lock is released, so even an early expiry finds it in
  // destroyCmds_.
  std::unique_ptr<DestroyCmd> cmd(new DestroyCmd(*this, channelId, getSessionInt().getNotifier()));
  cmd->setIntervalMs(static_cast<int32_t>(destroyInterval_));
  cmd->activate();
  destroyCmds_.push_back(std::move(cmd));
}

void MarketDataManagedPublisherImpl::destroyExpired(DestroyCmd* cmd) {
  // Declared before the guard, so it is destroyed after the lock has been released. It takes over
  // the command whose callback is running, which stays alive until the end of this method.
  std::unique_ptr<DestroyCmd> owned;
  Guard<support::Mutex> g(tableLock_);
  // A client session that has come back is only logged and stays. A missing entry was removed
  // earlier, for instance by unregisterClient(), and needs no log line.
  if (table_.destroyExpired(cmd->channelId()) == ChannelInfoTable::DestroyResult::StillActive) {
    log(2, "The channel [" + hex32(cmd->channelId()) +
               "] is active, could not be removed from ChannelInfoTable");
  }
  for (auto it = destroyCmds_.begin(); it != destroyCmds_.end(); ++it) {
    if (it->get() == cmd) {
      owned = std::move(*it);
      destroyCmds_.erase(it);
      break;
    }
  }
}

void MarketDataManagedPublisherImpl::forwardToClientSession(SmartPtr<Message>& msg) {
  if (!msg->isEventMsg()) return;
  int32_t channelId = -1;
  // Mirroring mode events carry the channel id themselves; the item events carry a request token
  // that leads to it.
  switch (msg->getMsgType()) {
    case MarketDataManagedPubMirroringModeEventMsgEnum:
      channelId = static_cast<MarketDataManagedPubMirroringModeEventImplMsg*>(msg.get())
                      ->getClientSessionID();
      break;
    case MarketDataManagedActiveItemsPubEventMsgEnum:
      RequestTokenTable::getClientSessionID(
          static_cast<MarketDataManagedActiveItemsPubEventImplMsg*>(msg.get())->getRequestToken(),
          &channelId);
      break;
    case MarketDataManagedInactiveItemsPubEventMsgEnum:
      RequestTokenTable::getClientSessionID(
          static_cast<MarketDataManagedInactiveItemsPubEventImplMsg*>(msg.get())->getRequestToken(),
          &channelId);
      break;
    default:
      RequestTokenTable::getClientSessionID(
          static_cast<MarketDataManagedItemContReqPubEventImplMsg*>(msg.get())->getRequestToken(),
          &channelId);
      break;
  }
  SmartPtr<HandleInt> handle;
  {
    Guard<support::Mutex> g(tableLock_);
    // Events for a client session that is unknown, inactive or not accepted are dropped. The
    // second test below covers a handle deactivated while its entry is still in the table, as
    // during shut-down.
    if (!table_.activeHandle(channelId, &handle)) return;
  }
  if (!handle->isActive()) return;
  deliver(handle, static_cast<common::EventMsg*>(msg.get()));
}

void MarketDataManagedPublisherImpl::notifyClients(SmartPtr<common::EventMsg>& msg) {
  const int32_t type = msg->getMsgType();
  // Each event type maps to the interest type that asks for it, so a connection status event (119)
  // does not reach handles registered for errors (118). Other types are ignored.
  int32_t wanted;
  switch (type) {
    case PubErrorEventMsgEnum:
      wanted = 118;
      break;
    case ConnectionStatusMsgEnum:
      wanted = 119;
      break;
    case EntitlementsAuthenticationEventMsgEnum:
      wanted = 117;
      break;
    default:
      return;
  }
  notifyWantingClients(
      msg, [wanted](HandleInt& handle) { return handle.getInterestSpecType() == wanted; });
}

}  // namespace sessionLayer
}  // namespace qmx
