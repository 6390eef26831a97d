/*
 * Turns the application's market data calls into request messages and serves them later on the
 * session thread. The public calls check their arguments and put a message; processReqMsg and
 * processResponseMsg then hand item work to the item request manager and dictionary work to the
 * watchlist, with serialiser_ held. Opens, pauses and resumes that arrive while entitlements are
 * pending are parked through putPending. Shutdown runs from destroy() through a close-all and a
 * shutdown request to the connections' replies, and the last reply leads to the object deleting
 * itself. Live subscribers also stand in a process-wide list, from which the exit clean-up ends
 * those still left.
 */
#include "session/Subscriber/Impl/MarketDataSubscriberImpl.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/Context/ContextInt.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/AdapterUtils/DOVLume3Helper.h"
#include "connections/ConnectionMsgs.h"
#include "connections/Events.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "events/Event/EventQueue.h"
#include "events/Event/InterestSpecReqMsg.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "foundation/Support/Util/ActiveNaming.h"
#include "session/Session/Impl/ServiceRouter.h"
#include "session/Session/Impl/SessionInt.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"
#include "session/Subscriber/Impl/MarketDataSubscribeSyncClient.h"

namespace qmx {
namespace sessionLayer {

using common::Handle;
using common::HandleInt;
using common::Message;
using common::QMX_String;
using support::Guard;
using support::SmartPtr;

namespace {

const char kClass[] = "MarketDataSubscriber";
// internalSubscribe serves both public calls and cannot tell which of them it is working for, so
// its usage errors name the pair.
const char kSubscribeMethods[] = "subscribe(...) or subscribeSync(...)";
// The subscribers alive, in creation order, and the use numbers of their
// names. Never destroyed: a subscriber may still end while the process
// exits.
struct ClassState {
  // Guards names and list. It cannot be taken twice by one thread, and the subscriber's destructor
  // takes it, so no subscriber may be deleted while it is held.
  support::NonReentrantMutex lock;
  // Each setName needs one releaseName with the same component name, without the use number that
  // createImpl appends for display.
  support::ActiveNaming names;
  // Plain pointers that own nothing: createImpl adds a subscriber once it is fully built, and the
  // destructor takes it out again.
  std::vector<MarketDataSubscriberImpl*> list;
};

ClassState& classState() {
  static ClassState* state = new ClassState;
  return *state;
}

// Subscribers still alive when the library unloads. Built with the first
// subscriber, so it goes before the session and configuration objects that
// subscriber was built on. The sessions' own clean-up runs the same pass
// before deleting any session, so a subscriber always goes first.
struct SubscriberListCleanup {
  // The pass is thus reachable from two places, the sessions' clean-up and the destructor below.
  // Whichever comes second finds the list empty and returns at once.
  SubscriberListCleanup() {
    SessionInt::addAtexitCleanup(&MarketDataSubscriberImpl::atexitCleanupAll);
  }
  ~SubscriberListCleanup() { MarketDataSubscriberImpl::atexitCleanupAll(); }
};

// Because this never returns, callers can dereference the checked pointer straight afterwards. The
// format must hold exactly two %s, the class first and the method second.
[[noreturn]] void usage(const char* format, const char* method) {
  common::throwUsageErrorf(common::GeneralExceptionStatus::StateInvalidCall, format, kClass,
                           method);
}

// Timeliness is a number, so a request can carry a value between or beyond the named ones;
// internalSubscribe refuses it for the best and the worst bound alike.
bool isNamedTimeliness(int32_t t) {
  return t == common::QualityOfServiceRequest::realTime ||
         t == common::QualityOfServiceRequest::delayed;
}

}  // namespace

// Reserves the use number first, builds the subscriber without holding the class lock, and puts it
// in the list last. The exit pass therefore never meets a half-built subscriber.
MarketDataSubscriberImpl* MarketDataSubscriberImpl::createImpl(
    const QMX_String& name, bool completionEvents, const common::PrincipalIdentity* identity,
    SessionInt* session, bool renameRecall, long waitTimeout, long recoveryTimeout,
    long recoveryQueueUpperLimit, long /*hashTableSize: the tables grow as needed*/) {
  static SubscriberListCleanup unloadCleanup;
  common::ComponentName componentName(name);
  ClassState& cs = classState();
  uint32_t useNumber;
  {
    Guard<support::NonReentrantMutex> g(cs.lock);
    useNumber = cs.names.setName(componentName.getName().c_str());
  }
  MarketDataSubscriberImpl* subscriber;
  try {
    subscriber = new MarketDataSubscriberImpl(componentName, completionEvents, identity, session,
                                              renameRecall, waitTimeout, recoveryTimeout,
                                              recoveryQueueUpperLimit);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the name reserved
    // above has to be given back here.
    Guard<support::NonReentrantMutex> g(cs.lock);
    cs.names.releaseName(componentName.getName().c_str());
    throw;
  }
  // The number goes after the name as passed in: "Feed" with use number 3 becomes "Feed3".
  subscriber->setName(QMX_String((std::string(name.c_str()) + std::to_string(useNumber)).c_str()));
  Guard<support::NonReentrantMutex> g(cs.lock);
  cs.list.push_back(subscriber);
  return subscriber;
}

// A snapshot: the count may already have changed when the caller reads it.
unsigned MarketDataSubscriberImpl::liveCount() {
  ClassState& cs = classState();
  Guard<support::NonReentrantMutex> g(cs.lock);
  return static_cast<unsigned>(cs.list.size());
}

// Builds the parts in the order they depend on each other: entitlement switches, agent check,
// entitlements, item manager, dictionary wait list. The subscriber registers with the session
// after that, so the members its message handling uses exist by then.
MarketDataSubscriberImpl::MarketDataSubscriberImpl(const common::ComponentName& name,
                                                   bool completionEvents,
                                                   const common::PrincipalIdentity* identity,
                                                   SessionInt* session, bool renameRecall,
                                                   long waitTimeout, long recoveryTimeout,
                                                   long recoveryQueueUpperLimit)
    : SessionEventSourceWithVoskHandler(name, nullptr, session, identity, true, true) {
  itemSwitches_.sbe = isSbeEnabled();
  itemSwitches_.sbeSubscriptions = isSbeSubEnabled();
  itemSwitches_.cbe = isCbeEnabled();
  itemSwitches_.newsCbe = isNewsCbeEnabled();
  itemSwitches_.logAllDenied = isLogAllDenied();
  // Without an agent agentCheck_ stays null, and the entitlements object below is built with that
  // null.
  if (EntitlementAgentAccess* agent = getAgent()) {
    agentCheck_.reset(new EntitlementAgentCheck(*agent, getLoginHandle()));
  }
  SubscriberEntitlementSwitches checks;
  checks.subscriptions = hasSubscriptionEntitlements();
  checks.sbeSubscriptions = isSbeSubEnabled();
  checks.cbe = isCbeEnabled();
  SessionLayerPackageClass* package = getPackage();
  // It gets a bare pointer to the agent check, so agentCheck_ must not be replaced or reset while
  // entitlements_ is in use.
  entitlements_.reset(new SubscriberEntitlements(checks, agentCheck_.get(),
                                                 [package](int severity, const QMX_String& text) {
                                                   // The package pointer is captured by value, so
                                                   // logging does not go through the subscriber;
                                                   // without a package the text is dropped.
                                                   if (package != nullptr)
                                                     package->logText(severity, text.c_str());
                                                 }));
  {
    // The manager's passes may run on the session thread as soon as it is
    // built: they find the lock in place and no item yet.
    Guard<support::Mutex> serial(serialiser_);
    // The manager is given the address of serialiser_, so its own passes and this class's message
    // handling exclude each other through one lock.
    mgr_.reset(new ItemRequestMgr(session->getConnectionClient(), renameRecall,
                                  recoveryQueueUpperLimit, session->getNotifier(), waitTimeout,
                                  recoveryTimeout, &serialiser_));
    // Set in the same locked section as the manager itself: a pass that waits for the lock never
    // finds a manager without its context.
    mgr_->setItemRequestContext(this);
  }
  // Waiting dictionary requests go back to the head of the request queue,
  // in their order, and are looked at again as new.
  dictWaiting_.reset(new RequestWaitList(session->getNotifier(), kDictRetryIntervalMs,
                                         [this] { dictWaiting_->requeueAtFront(*this); }));
  setGeneratesCompletionEvents(completionEvents);
  session->registerEventSourceHandler(this);
  session->incrementExternalReferenceCount();
  setNewsCbeLogEnabled(session->getEntitlementSwitches().newsCbeLog);
  // Read here and not with the other switches at the top, because the line above has only now set
  // the value.
  itemSwitches_.newsCbeLog = isNewsCbeLogEnabled();
}

// Runs without serialiser_ held; the code that deletes the subscriber leaves its guarded block
// first. The waiting requests, the watchlist and the items go before the session is told, and the
// class list comes last.
MarketDataSubscriberImpl::~MarketDataSubscriberImpl() {
  dictWaiting_->clear();
  // The close-all of the shut-down has emptied the watchlist already; at
  // exit nobody is told any more.
  watchList_.destroy();
  // The items go first: nothing of theirs may outlive the session's side.
  mgr_.reset();
  // The subscriber leaves the session's handler and event source lists only now, when no item is
  // left that could still need them.
  SessionInt& session = getSessionInt();
  session.unregisterEventSourceHandler(this);
  setEventSourceInactive();
  session.removeFromEventSources(this);
  ClassState& cs = classState();
  Guard<support::NonReentrantMutex> g(cs.lock);
  // At most one entry matches, so the search stops at the first. A subscriber that never reached
  // the list, because createImpl failed before adding it, simply finds nothing.
  for (size_t i = 0; i < cs.list.size(); ++i) {
    if (cs.list[i] == this) {
      cs.list.erase(cs.list.begin() + static_cast<long>(i));
      break;
    }
  }
  // Gives back the component name that createImpl reserved, still under the lock that guards the
  // numbering.
  cs.names.releaseName(getComponentName().getName().c_str());
}

// The last tidy-up before atexitCleanupAll deletes the subscriber. Unlike destroy() it queues
// nothing, since the session threads that would serve a request have been stopped by then. The
// router's client entries are removed after serialiser_ is released.
void MarketDataSubscriberImpl::atexitCleanup() {
  {
    Guard<support::Mutex> serial(serialiser_);
    mgr_->closeAllItemRequests(nullptr);
    dictWaiting_->clear();
    watchList_.destroy();
  }
  if (ServiceRouter* router = getServiceRouter()) {
    router->removeAllConnectionClients(this);
    router->removeAllServiceClients(this);
  }
}

void MarketDataSubscriberImpl::atexitCleanupAll() {
  ClassState& cs = classState();
  {
    Guard<support::NonReentrantMutex> g(cs.lock);
    // With no subscriber left, the context and the session threads are left alone. This is also
    // what makes a second pass do nothing.
    if (cs.list.empty()) return;
  }
  common::ContextInt::atexitUninitialize();
  // No session thread may still be serving a subscriber deleted here.
  SessionInt::shutdownThreads();
  // Takes the front entry each time instead of iterating, because the destructor erases the entry
  // from this same vector. The list gets shorter with each round, which ends the loop.
  for (;;) {
    MarketDataSubscriberImpl* subscriber;
    {
      // Held just long enough to read the front entry: the destructor below takes this lock itself
      // and would block for good if it were still held.
      Guard<support::NonReentrantMutex> g(cs.lock);
      if (cs.list.empty()) return;
      subscriber = cs.list.front();
    }
    subscriber->atexitCleanup();
    delete subscriber;  // leaves the list
  }
}

void MarketDataSubscriberImpl::log(int severity, const char* text) const {
  if (SessionLayerPackageClass* package = getPackage()) package->logText(severity, text);
}

// --- Application side ---

Handle* MarketDataSubscriberImpl::subscribe(common::EventQueue* queue, const MarketDataSub& sub,
                                            common::Client* client, void* closure) {
  if (queue == nullptr)
    usage("NULL queue specified in class [%s] in method [%s]", "subscribe(...)");
  if (client == nullptr) {
    usage("NULL client specified in class [%s] in method [%s]", "subscribe(...)");
  }
  return internalSubscribe(*queue, sub, *client, closure);
}

// Subscribes on a private queue and dispatches it on the calling thread. True means that the event
// ending the wait reached the client, which may be a closing status as well as an image. False
// covers a queue that could not be created, a subscription refused with null, a failed dispatch
// and a timeout.
bool MarketDataSubscriberImpl::subscribeSync(const MarketDataSub& sub, common::Client* client,
                                             void* closure, long timeoutMs) {
  if (client == nullptr) {
    usage("NULL client specified in class [%s] in method [%s]", "subscribeSync(...)");
  }
  SessionLayerPackageClass* package = getPackage();
  long number = package != nullptr ? package->getIdGenerator().next() : 0;
  common::EventQueue* queue =
      common::EventQueue::create(QMX_String(("Queue" + std::to_string(number)).c_str()));
  if (queue == nullptr) return false;
  // The queue and the sync client go whatever happens below, the usage
  // exceptions of the subscription included.
  struct Cleanup {
    // A guard object and not a plain call at the end, because internalSubscribe reports usage
    // errors by throwing and the queue has to be destroyed on that path too.
    common::EventQueue* queue;
    ~Cleanup() { queue->destroy(); }
  } cleanup{queue};
  MarketDataSubscribeSyncClient syncClient(*client);
  Handle* handle = internalSubscribe(*queue, sub, syncClient, closure);
  // Nothing was subscribed, so there is nothing to close either; the guard still destroys the
  // queue.
  if (handle == nullptr) return false;
  bool done = syncClient.processMessage(*queue, timeoutMs);
  // Closed on success and on failure alike, so no item stays open behind a
  // call that has returned.
  unsubscribe(handle);
  return done;
}

// Checks the request, fills a handle and queues an open request; the item itself is opened later
// on the session thread. A dictionary subscription skips the name and quality checks, and its
// service, item and sector stay empty.
Handle* MarketDataSubscriberImpl::internalSubscribe(common::EventQueue& queue,
                                                    const MarketDataSub& sub,
                                                    common::Client& client, void* closure) {
  // Handles need the internal queue interface, so a queue class that does not implement it is
  // refused.
  auto* queueInt = dynamic_cast<common::EventQueueInt*>(&queue);
  if (queueInt == nullptr) {
    usage("Invalid queue specified in class [%s] in method [%s]", kSubscribeMethods);
  }
  // Every check comes before anything is taken, so a refused call leaves
  // no handle and no request behind.
  QMX_String service;
  QMX_String item;
  QMX_String sector;
  if (sub.getInterestSpecType() == MarketDataItemSubEnum) {
    const auto& itemSub = static_cast<const MarketDataItemSub&>(sub);
    const common::QualityOfServiceRequest& qos = itemSub.getRequestedQualityOfService();
    // Smaller numbers are better, so the best bound may not exceed the worst: best rate 5 with
    // worst rate 2 is refused, while 2 with 5 or two equal bounds pass.
    if (qos.getBestRate() > qos.getWorstRate() ||
        qos.getBestTimeliness() > qos.getWorstTimeliness() ||
        !isNamedTimeliness(qos.getBestTimeliness()) ||
        !isNamedTimeliness(qos.getWorstTimeliness())) {
      common::throwUsageError(common::GeneralExceptionStatus::StateInvalidCall,
                              "Invalid Quality of Service Request - The Worst values must be less "
                              "than the Best values");
    }
    QMX_String subject(itemSub.getSubject());
    // A subject replaces the service and item names and may not be combined with either. Without
    // one, both names have to be given.
    if (!subject.empty()) {
      // A subject of 1023 characters is the longest that passes; at 1024 the call throws.
      if (subject.length() >= 1024) {
        common::throwUsageError(common::GeneralExceptionStatus::StateInvalidCall,
                                "Subject name's length exceeds limit 1023");
      }
      if (!DOVLume3Helper::isNOXSubject(subject)) {
        usage("Subject is Invalid in class [%s] in method [%s]", kSubscribeMethods);
      }
      if (!itemSub.getServiceName().empty() || !itemSub.getItemName().empty()) {
        common::throwUsageErrorf(common::GeneralExceptionStatus::StateInvalidCall,
                                 "Subject [%s] cannot be set. Service name [%s] or item name [%s] "
                                 "has already been set in class [%s] in method [%s]",
                                 subject.c_str(), itemSub.getServiceName().c_str(),
                                 itemSub.getItemName().c_str(), kClass, kSubscribeMethods);
      }
      // Splits the subject into the three parts the request carries. The sector comes only from
      // here, so a request made by service and item name has an empty one. Mind the order of the
      // output arguments: the sector stands before the item.
      DOVLume3Helper::convertSubject(subject, service, sector, item);
    } else {
      service = itemSub.getServiceName();
      if (service.length() >= 256) {
        common::throwUsageError(common::GeneralExceptionStatus::StateInvalidCall,
                                "Service name's length exceeds limit 255");
      }
      item = itemSub.getItemName();
      if (item.length() >= 256) {
        common::throwUsageError(common::GeneralExceptionStatus::StateInvalidCall,
                                "Item name's length exceeds limit 255");
      }
      // One empty name is enough to end the call. Unlike the checks above this returns null
      // instead of throwing, so a caller has to test the handle it gets back.
      if (service.empty() || item.empty()) {
        log(3, "The Subject and the Service/Item names were both empty!");
        return nullptr;
      }
    }
  }

  SmartPtr<common::HandleSetInt> handle = getHandleTablePtr()->acquireHandle();
  QMX_VERIFY(handle);
  handle->setClient(client);
  handle->setClosure(closure);
  handle->setMDHandle();
  handle->setInterestSpec(sub);
  handle->setEventSourceHandler(this);
  handle->setEventQueueInt(SmartPtr<common::EventQueueInt>(queueInt));
  // Copied to the handle when the subscription is made, so each stream carries the setting by
  // itself.
  if (generatesCompletionEvents()) handle->setWantsCompletionEvents();

  SmartPtr<MarketDataSubOpenReqMsg> request(new MarketDataSubOpenReqMsg);
  request->setServiceName(service);
  request->setItemName(item);
  request->setSector(sector);
  request->setHandleInt(SmartPtr<HandleInt>(handle.get()));
  // Fetched before put(): once the request is queued, the session thread may already be working on
  // the handle.
  Handle* applicationHandle = handle->getApplicationHandle();
  put(request.get());
  return applicationHandle;
}

// A null handle is a usage error, while one the table no longer knows is ignored, so closing a
// handle that has already gone does nothing.
void MarketDataSubscriberImpl::unsubscribe(Handle* handle) {
  if (handle == nullptr) {
    usage("NULL handle specified in class [%s] in method [%s]", "unsubscribe(...)");
  }
  SmartPtr<HandleInt> valid = getHandleTablePtr()->validateHandle(handle);
  if (!valid) return;
  SmartPtr<SubCloseReqMsg> request(new SubCloseReqMsg);
  // No further event reaches the client, even before the session thread
  // closes the item.
  static_cast<common::HandleSetInt*>(valid.get())->setInactive();
  request->setHandleInt(valid);
  put(request.get());
}

void MarketDataSubscriberImpl::unsubscribeAll() {
  // Must come before the request is queued. The close-all ends with setSubscribed(), and if the
  // session thread ran it first, a later setUnsubscribed() would leave the streams switched off.
  setUnsubscribed();
  SmartPtr<SubCloseAllReqMsg> request(new SubCloseAllReqMsg);
  request->setEventSourceHandlerPtr(this);
  put(request.get());
}

Handle* MarketDataSubscriberImpl::registerClient(common::EventQueue* queue,
                                                 const MarketDataSubscriberInterestSpec& spec,
                                                 common::Client* client, void* closure) {
  if (queue == nullptr) {
    usage("NULL queue specified in class [%s] in method [%s]", "registerClient(...)");
  }
  if (client == nullptr) {
    usage("NULL client specified in class [%s] in method [%s]", "registerClient(...)");
  }
  // The registration comes first, because the router needs the internal handle that validateHandle
  // finds for the new application handle. Without a router the client stays registered, just not
  // as a service client.
  Handle* handle =
      registerClientImpl(queue, spec, *client, closure, common::QMX_Vector<QMX_String>(), true);
  if (handle == nullptr) return nullptr;
  SmartPtr<HandleInt> valid = getHandleTablePtr()->validateHandle(handle);
  if (valid && getServiceRouter() != nullptr) getServiceRouter()->addServiceClient(valid);
  return handle;
}

void MarketDataSubscriberImpl::unregisterClient(Handle* handle) {
  if (handle == nullptr) {
    usage("NULL handle specified in class [%s] in method [%s]", "unregisterClient(...)");
  }
  SmartPtr<HandleInt> valid = getHandleTablePtr()->validateHandle(handle);
  if (!valid) return;
  // Reverses registerClient: the router drops its entry while the handle is still registered, and
  // the registration goes after it.
  if (getServiceRouter() != nullptr) getServiceRouter()->removeServiceClient(valid);
  unregisterClientImpl(*handle);
}

// Unknown and already closed handles are ignored, so pausing after unsubscribe() does nothing. A
// live handle of another kind, such as a dictionary's, is a usage error.
void MarketDataSubscriberImpl::pause(Handle* handle) {
  if (handle == nullptr) usage("NULL handle specified in class [%s] in method [%s]", "pause(...)");
  SmartPtr<HandleInt> valid = getHandleTablePtr()->validateHandle(handle);
  if (!valid || !valid->isActive()) return;
  if (valid->getInterestSpecType() != MarketDataItemSubEnum) {
    common::throwUsageErrorf(common::GeneralExceptionStatus::StateInvalidCall,
                             "Incorrect InterestSpecType in class [%s] in method [pause(...)], "
                             "has to be MarketDataItemSub",
                             kClass);
  }
  SmartPtr<MarketDataItemPauseReqMsg> request(new MarketDataItemPauseReqMsg);
  request->setHandleInt(valid);
  put(request.get());
}

// Follows the same rules as pause(): stale handles are ignored and a live handle that is not an
// item's throws.
void MarketDataSubscriberImpl::resume(Handle* handle) {
  if (handle == nullptr) usage("NULL handle specified in class [%s] in method [%s]", "resume(...)");
  SmartPtr<HandleInt> valid = getHandleTablePtr()->validateHandle(handle);
  if (!valid || !valid->isActive()) return;
  if (valid->getInterestSpecType() != MarketDataItemSubEnum) {
    common::throwUsageErrorf(common::GeneralExceptionStatus::StateInvalidCall,
                             "Incorrect InterestSpecType in class [%s] in method [resume(...)], "
                             "has to be MarketDataItemSub",
                             kClass);
  }
  SmartPtr<MarketDataItemResumeReqMsg> request(new MarketDataItemResumeReqMsg);
  request->setHandleInt(valid);
  put(request.get());
}

// Takes no handle and so checks none. The request goes to the item manager alone; dictionary
// requests are not affected.
void MarketDataSubscriberImpl::pauseAll() {
  SmartPtr<MarketDataItemPauseAllReqMsg> request(new MarketDataItemPauseAllReqMsg);
  request->setEventSourceHandlerPtr(this);
  put(request.get());
}

void MarketDataSubscriberImpl::resumeAll() {
  SmartPtr<MarketDataItemResumeAllReqMsg> request(new MarketDataItemResumeAllReqMsg);
  request->setEventSourceHandlerPtr(this);
  put(request.get());
}

void MarketDataSubscriberImpl::destroy() {
  {
    // Only the first caller gets past the flag. The lock covers just the flag and is released
    // before the calls below.
    Guard<support::NonReentrantMutex> g(destroyMutex_);
    if (destroyed_) return;
    destroyed_ = true;
  }
  unsubscribeAll();
  unregisterAllClientsImpl();
  // Has to be queued last, since the shutdown case of processReqMsg counts on the close-all having
  // run. The session thread may delete this object soon after, so no member may be touched from
  // here on.
  queueShutdownRequest();
}

void MarketDataSubscriberImpl::requestQueueNotify() {
  getSessionInt().notifyFromEventSourceHandler(1);
}

// --- Session thread ---

bool MarketDataSubscriberImpl::processReqMsg(SmartPtr<Message>& msg) {
  // Only noted inside the block: the guarded mutex is a member, so it has to be unlocked before
  // the object is deleted.
  bool deleteNow = false;
  {
    Guard<support::Mutex> serial(serialiser_);
    // Pauses and resumes are parked in this state because the opens they refer to are parked as
    // well; the manager would not know the items yet.
    const bool pending = getEntitlementsState() == ENTITLEMENTS_PENDING;
    switch (msg->getMsgType()) {
      case common::INTEREST_SPEC_OPEN_REQ_MSG_TYPE:
      case common::INTEREST_SPEC_CLOSE_REQ_MSG_TYPE:
      case common::INTEREST_SPEC_CLOSE_ALL_REQ_MSG_TYPE:
        processInterestSpecReq(msg);
        break;
      case MarketDataSubOpenReqMsgEnum:
        processOpenRequest(msg);
        break;
      case SubCloseReqMsgEnum:
        processCloseRequest(msg);
        break;
      case SubCloseAllReqMsgEnum:
        processCloseAllRequest(msg);
        break;
      case ShutdownReqMsgEnum:
        // Every item and client stream has been closed by now; events still
        // on the clients' queues are dropped from here on, before this
        // object goes.
        getHandleTablePtr()->setAllInactive();
        // Gives the number of connections that will answer. With 0 there is nobody to wait for and
        // the object goes now; with 3 it stays until processShutdownReply has counted the third.
        shutdownRepliesExpected_ = getSessionInt().processClientShutdownReq(msg);
        deleteNow = shutdownRepliesExpected_ == 0;
        break;
      case ShutdownReplyMsgEnum:
        // The last client-shutdown reply, handed over from an adapter thread.
        deleteNow = true;
        break;
      case MarketDataItemPauseReqMsgEnum:
        if (pending) {
          putPending(msg.get());
        } else {
          mgr_->processPauseReq(static_cast<MarketDataItemPauseReqMsg*>(msg.get()));
        }
        break;
      case MarketDataItemPauseAllReqMsgEnum:
        if (pending) {
          putPending(msg.get());
        } else {
          mgr_->processPauseAllReq();
        }
        break;
      case MarketDataItemResumeReqMsgEnum:
        if (pending) {
          putPending(msg.get());
        } else {
          mgr_->processResumeReq(static_cast<MarketDataItemResumeReqMsg*>(msg.get()));
        }
        break;
      case MarketDataItemResumeAllReqMsgEnum:
        if (pending) {
          putPending(msg.get());
        } else {
          mgr_->processResumeAllReq();
        }
        break;
      default:
        log(1, "Unknown Subscription Request Message Type");
        break;
    }
  }
  // Nothing of this object is touched after it is deleted; the handler
  // loop that called us notices that the handler left its list.
  if (deleteNow) delete this;
  return true;
}

// A closed handle is dropped before anything else, then pending entitlements park the request
// whatever its kind. When logged out, an item is refused here, while a dictionary request is
// passed on and refused in processDictOpenRequest.
void MarketDataSubscriberImpl::processOpenRequest(SmartPtr<Message>& msg) {
  auto* request = static_cast<MarketDataSubOpenReqMsg*>(msg.get());
  SmartPtr<HandleInt> handle = request->getHandleInt();
  if (!handle) return;
  if (!handle->isActive()) {
    // Unsubscribed before the session thread got here.
    deactivateHandle(handle);
    return;
  }
  // Read once, so the pending test and the logged-out test below judge the same state.
  const ControlState state = getEntitlementsState();
  if (state == ENTITLEMENTS_PENDING) {
    putPending(msg.get());
    return;
  }
  switch (handle->getInterestSpecType()) {
    case MarketDataItemSubEnum:
      if (state == ENTITLEMENTS_LOGGED_OUT) {
        sendEntitlementRefusal(handle, *request, deniedText().c_str());
      } else {
        mgr_->openItemRequest(request);
      }
      break;
    case MarketDataDictSubEnum:
      processDictOpenRequest(msg);
      break;
    default:
      // Only an application's own interest-spec class reaches this.
      log(3, "Invalid interest spec type");
      deactivateHandle(handle);
      break;
  }
}

// Answers an open request with a single closing status event, put straight on the client's queue.
// The manager never hears of the item, so nothing has to be closed afterwards.
void MarketDataSubscriberImpl::sendEntitlementRefusal(const SmartPtr<HandleInt>& handle,
                                                      const MarketDataSubOpenReqMsg& request,
                                                      const char* text) {
  const auto& sub = static_cast<const MarketDataItemSub&>(handle->getInterestSpec());
  const QMX_String& subject = sub.getSubject();
  // The lengths given here belong to the texts that the raw setters write below, so a text and its
  // length have to be changed together.
  MarketDataItemEventImplMsg* event = MarketDataItemEventImplMsg::create(
      0, static_cast<int>(subject.length()), static_cast<int>(request.getServiceName().length()),
      static_cast<int>(request.getItemName().length()), 0, static_cast<int>(std::strlen(text)), 0);
  QMX_VERIFY(event);
  // Keeps a reference for the rest of the function, so the event is also released when the handle
  // has no queue to put it on.
  SmartPtr<MarketDataItemEventImplMsg> hold(event);
  SmartPtr<HandleInt> h(handle);
  event->setHandleInt(h);
  event->setMarketDataMsgType(MarketDataItemEvent::Status);
  event->getStatusRef().setState(MarketDataItemStatus::Closed);
  // The state and code that processClearWatchlist gives to items already open, so a client sees
  // the same closing either way.
  event->getStatusRef().setStatusCode(static_cast<MarketDataItemStatus::StatusCode>(4));
  event->setStatusTextRaw(text);
  event->setLastEventFromEventStream(true);
  event->setSubjectRaw(subject.c_str());
  event->setServiceNameRaw(request.getServiceName().c_str());
  event->setItemNameRaw(request.getItemName().c_str());
  // No service was chosen for the item, so there is no quality to report and both parts are marked
  // unspecified.
  common::QualityOfService qos;
  qos.setTimeliness(common::QualityOfService::unspecifiedTimeliness);
  qos.setRate(common::QualityOfService::unspecifiedRate);
  event->setQualityOfService(qos);
  event->setDataFormat(0);
  if (common::EventQueueInt* queue = handle->getEventQueueInt()) queue->put(event);
}

void MarketDataSubscriberImpl::processCloseRequest(SmartPtr<Message>& msg) {
  // Nothing was opened while entitlements are refused.
  if (getEntitlementsState() == ENTITLEMENTS_LOGGED_OUT) return;
  auto* request = static_cast<SubCloseReqMsg*>(msg.get());
  SmartPtr<HandleInt> handle = request->getHandleInt();
  if (!handle) return;
  // Anything that is not an item subscription is treated as a dictionary request.
  if (handle->getInterestSpecType() == MarketDataItemSubEnum) {
    mgr_->closeItemRequest(request);
  } else {
    processDictCloseRequest(*request);
  }
}

// Closes the items, tells each connection, ends the dictionary requests and then switches the
// streams back on. The dictionaries need no close messages of their own, as the connections have
// already been told to drop everything.
void MarketDataSubscriberImpl::processCloseAllRequest(SmartPtr<Message>& msg) {
  mgr_->closeAllItemRequests(nullptr);
  // The adapters drop whatever they still hold for this subscriber; each
  // connection gets a request of its own.
  if (ServiceRouter* router = getServiceRouter()) {
    // The pointers are copied under the router's lock so that the puts below run without it.
    std::vector<Connection*> connections;
    {
      Guard<support::Mutex> g(router->getMutex());
      const common::QMX_Vector<ConnectionInfoExtended*>& records = router->getConnectionRecords();
      for (unsigned i = 0; i < records.size(); ++i) {
        if (records[i]->connection != nullptr) connections.push_back(records[i]->connection);
      }
    }
    for (size_t i = 0; i < connections.size(); ++i) {
      SmartPtr<Message> copy;
      // The first connection gets the message that came in and each further one a new message:
      // with three connections that makes the original and two new ones.
      if (i == 0) {
        copy = msg;
      } else {
        auto* all = new SubCloseAllReqMsg;
        all->setEventSourceHandlerPtr(this);
        copy = SmartPtr<Message>(all);
      }
      connections[i]->put(copy);
    }
  }
  closeAllDictRequests();
  // unsubscribeAll() switched every stream off until the close-all was
  // done; subscriptions made from now on are live again.
  setSubscribed();
}

// Counts one connection's answer to the shutdown and returns true when the caller has to delete
// the object. With three replies expected the count goes 2, 1, 0, and only the third reply gets
// past the two checks. A reply that arrives while none is expected changes nothing.
bool MarketDataSubscriberImpl::processShutdownReply() {
  if (shutdownRepliesExpected_ <= 0) return false;
  if (--shutdownRepliesExpected_ != 0) return false;
  if (getSessionInt().getPerfOptimizationMode() != common::EventSourceFactory::Latency) {
    return true;
  }
  // On an adapter thread: the session thread may be about to serve this
  // handler's requests, so the deletion is handed to it.
  SmartPtr<ShutdownReplyMsg> last(new ShutdownReplyMsg);
  last->setEventSourceHandlerPtr(this);
  put(last.get());
  // False although this was the last reply: the message just queued makes processReqMsg delete the
  // object on the session thread.
  return false;
}

// Serves what the connections send back. As in processReqMsg, a deletion waits until serialiser_
// has been released.
bool MarketDataSubscriberImpl::processResponseMsg(SmartPtr<Message>& msg) {
  bool deleteNow = false;
  {
    Guard<support::Mutex> serial(serialiser_);
    switch (msg->getMsgType()) {
      case MarketDataItemEventMsgEnum:
        mgr_->processMarketDataItemEventImplMsg(
            static_cast<MarketDataItemEventImplMsg*>(msg.get()));
        break;
      case MarketDataDictEventImplMsg::kMsgType:
        processDictEvent(msg);
        break;
      // Both types are read as the same reply class. A dictionary request takes either of them,
      // while an item request acts on 113 and lets 112 pass without effect.
      case 112:
      case 113: {
        auto* reply = static_cast<SubOpenConfReplyMsg*>(msg.get());
        if (!reply->getHandleInt()) break;
        if (reply->getHandleInt()->getInterestSpecType() != MarketDataItemSubEnum) {
          processDictConfirmation(*reply);
        } else if (msg->getMsgType() == 113) {
          mgr_->processOpenConfirmation(static_cast<MarketDataSubOpenConfReplyMsg*>(reply));
        }
        break;
      }
      case ClientShutdownReplyMsgEnum:
        deleteNow = processShutdownReply();
        break;
      default:
        log(1, "Unknown Subscription Reply Message Type");
        break;
    }
  }
  if (deleteNow) delete this;
  return true;
}

// On true serialiser_ stays locked after the return, and the same thread has to call
// endResponseRun to release it. On false nothing is locked and endResponseRun must not be called.
// Only item events qualify; a shutdown reply, for one, can end in the object's deletion, which
// must not happen with the lock held.
bool MarketDataSubscriberImpl::beginResponseRun(int32_t msgType) {
  if (msgType != MarketDataItemEventMsgEnum) return false;
  serialiser_.lock();
  return true;
}

void MarketDataSubscriberImpl::endResponseRun() { serialiser_.unlock(); }

void MarketDataSubscriberImpl::notifyClients(SmartPtr<common::EventMsg>& msg) {
  const int32_t type = msg->getMsgType();
  // A client gets the message only if its interest spec asks for that very type: one registered
  // for connections alone gets connection status but no service status. Handles with another kind
  // of spec are passed over.
  notifyWantingClients(msg, [type](HandleInt& handle) {
    if (handle.getInterestSpecType() != MarketDataSubscriberInterestSpecEnum) return false;
    const auto& spec =
        static_cast<const MarketDataSubscriberInterestSpec&>(handle.getInterestSpec());
    return (spec.getEntitlementsInterest() && type == EntitlementsAuthenticationEventMsgEnum) ||
           (spec.getConnectionInterest() && type == ConnectionStatusMsgEnum) ||
           (spec.getMarketDataSvcInterest() && type == ServiceStatusMsgEnum);
  });
}

void MarketDataSubscriberImpl::processConnectionStatusMsg4ItemReqMgr(
    SmartPtr<Message>& msg, ConnectionInfoExtended* record) {
  if (record == nullptr || msg->getMsgType() != ConnectionStatusMsgEnum) return;
  const auto* status = static_cast<const ConnectionStatusMsg*>(msg.get());
  // Only the loss of a connection matters to the items here, so other states return before the
  // lock is taken.
  if (status->getConnectionInfo().getConnectionStatus().getState() != ConnectionStatus::Down) {
    return;
  }
  Guard<support::Mutex> serial(serialiser_);
  mgr_->processConnectionDown(*record);
}

void MarketDataSubscriberImpl::processServiceStatusMsg4ItemReqMgr(SmartPtr<Message>&,
                                                                  ServiceInfoExtended* record) {
  // The message itself is not read; the manager works from the service's record.
  if (record == nullptr) return;
  Guard<support::Mutex> serial(serialiser_);
  mgr_->processServiceStatusChange(*record);
}

void MarketDataSubscriberImpl::doRepermission() {
  // The manager is missing until the constructor has built it and again once the destructor has
  // reset it.
  if (!mgr_) return;
  {
    Guard<support::Mutex> serial(serialiser_);
    mgr_->processProfileChange();
  }
  log(1, "Repermissioning Complete.");
}

// --- What the item requests read ---

const ServiceGroupInfo* MarketDataSubscriberImpl::getMDRoute(const QMX_String& name) const {
  // Without a router the caller gets null, so it has to handle null in any case.
  ServiceRouter* router = getServiceRouter();
  return router != nullptr ? router->getMDRoute(name) : nullptr;
}

long MarketDataSubscriberImpl::groupChangeCounter() const {
  ServiceRouter* router = getServiceRouter();
  return router != nullptr ? router->getGroupChangeCounter() : 0;
}

// Returns a usable request in every case, so callers need no null check: the router's override if
// there is one, else a default-made request.
const common::QualityOfServiceRequest& MarketDataSubscriberImpl::adminQoS() const {
  // Shared by all subscribers and never deleted, so a reference to it stays valid even while the
  // process exits.
  static const common::QualityOfServiceRequest* none = new common::QualityOfServiceRequest;
  ServiceRouter* router = getServiceRouter();
  const common::QualityOfServiceRequest* q = router != nullptr ? router->getQoSOverride() : nullptr;
  return q != nullptr ? *q : *none;
}

bool MarketDataSubscriberImpl::checkEntitlements(const ServiceInfoExtended& service,
                                                 const QMX_String& item, QMX_String& text,
                                                 bool sbeCheck, int usage,
                                                 const unsigned char* lock, int lockLength,
                                                 bool lockFlag, bool newsUpdate) const {
  return entitlements_->checkEntitlements(service, item, text, sbeCheck, usage, lock, lockLength,
                                          lockFlag, newsUpdate);
}

// Gives the agent no lock (length 0 and null data), so it is asked about the service and item
// alone; checkCBE sends the lock along. Without an agent both return 1 with the no-agent text.
int MarketDataSubscriberImpl::checkSBE(const QMX_String& service, const QMX_String& item,
                                       QMX_String& statusText, int usage) const {
  EntitlementAgentAccess* agent = getAgent();
  if (agent == nullptr) {
    statusText = SubscriberEntitlements::kNoAgentText;
    return 1;
  }
  return agent->checkSubscription(getLoginHandle(), usage, service, item, 0, nullptr, statusText);
}

int MarketDataSubscriberImpl::checkCBE(const QMX_String& service, const QMX_String& item,
                                       QMX_String& statusText, int usage,
                                       const common::Buffer& lock) const {
  EntitlementAgentAccess* agent = getAgent();
  if (agent == nullptr) {
    statusText = SubscriberEntitlements::kNoAgentText;
    return 1;
  }
  return agent->checkSubscription(getLoginHandle(), usage, service, item, lock.getSize(),
                                  lock.getData(), statusText);
}

bool MarketDataSubscriberImpl::convertPermissionStructureToAccessLock(
    const common::QMX_Vector<const PermissionDataInfo*>& records, common::Buffer* lock) const {
  return entitlements_->convertPermissionStructureToAccessLock(records, lock);
}

bool MarketDataSubscriberImpl::isValidConnectionType(Connection::ConnectionType type) const {
  return entitlements_->isValidConnectionType(type);
}

common::QMX_String MarketDataSubscriberImpl::connectionTypeRefusalText(
    Connection::ConnectionType type) const {
  if (type == Connection::SDOV) return common::QMX_String(SubscriberEntitlements::kSdovWithCbeText);
  // The qualified name selects the base class's version; a plain call would come back to this
  // method and never end.
  return ItemRequestContext::connectionTypeRefusalText(type);
}

}  // namespace sessionLayer
}  // namespace qmx
