/*
 * Ties the framework's event source handler to a session. Client registrations go into the base's
 * handle table first and are then mirrored in the session's service router; removal clears the
 * router before the base. Requests are queued on the handler, and the session, stored as its
 * factory, is notified to come and take them. Events travel the other way through the event queue
 * of each client's handle. The router pointer is read once at construction, and each use here
 * tests it for null, so registration still works without a router.
 */
#include "session/Session/Impl/SessionEventSourceHandler.h"

#include "connections/ConnectionMsgs.h"
#include "events/Event/EventQueue.h"
#include "events/Event/EventSource.h"
#include "events/Event/InterestSpec.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "session/Session/Impl/ServiceRouter.h"
#include "session/Session/Impl/SessionInt.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"

namespace qmx {
namespace sessionLayer {

using support::SmartPtr;

// The session must not be null, because its router is read in the initializer list. The package
// reference taken here is given back by the destructor.
SessionEventSourceHandler::SessionEventSourceHandler(const common::ComponentName& name,
                                                     const config::ConfigTree* tree,
                                                     const SessionInt* session)
    : EventSourceHandler(name, tree),
      router_(session->getServiceRouter()),
      package_(SessionLayerPackageClass::initialize()) {
  // getSessionInt() casts this pointer back to SessionInt, so no other kind of factory may be
  // stored in its place.
  setEventSourceFactoryPtr(session);
  // A derived constructor runs after this and may choose another state, as
  // SessionEventSourceWithVoskHandler does when it starts out pending.
  setEntitlementsState(ENTITLEMENTS_LOGGED_IN);
}

SessionEventSourceHandler::~SessionEventSourceHandler() {
  if (package_ != nullptr) package_->uninitialize();
}

common::Handle* SessionEventSourceHandler::registerClientImpl(
    common::EventQueue* queue, const common::InterestSpec& spec, common::Client& client,
    void* closure, const common::QMX_Vector<common::QMX_String>& connectionNames,
    bool sendCurrent) {
  common::Handle* handle = EventSourceHandler::registerClientImpl(queue, spec, client, closure);
  if (handle == nullptr || router_ == nullptr) return handle;
  SmartPtr<common::HandleInt> handleInt = getHandleTablePtr()->validateHandle(handle);
  if (!handleInt) return handle;
  common::EventSource* source = getAsEventSource();
  const int type = source != nullptr ? source->getEventSourceType() : 0;
  if (type == common::VEL_CONSUMER_TYPE || type == common::VEL_PROVIDER_TYPE) {
    const int specType = spec.getInterestSpecType();
    // A consumer or provider registering with, say, type 126 still gets its handle from the base,
    // but the router is told nothing.
    if (specType == 124 || specType == 125) {
      router_->addConnectionClient(handleInt, type, sendCurrent, connectionNames);
    }
  } else {
    router_->addConnectionClient(handleInt);
  }
  return handle;
}

void SessionEventSourceHandler::unregisterClientImpl(common::Handle& handle) {
  SmartPtr<common::HandleInt> handleInt = getHandleTablePtr()->validateHandle(&handle);
  if (!handleInt) return;
  // The router is told while the handle is still registered; the base call below ends the
  // registration.
  if (router_ != nullptr) router_->removeConnectionClient(handleInt);
  EventSourceHandler::unregisterClientImpl(handle);
}

void SessionEventSourceHandler::unregisterAllClientsImpl() {
  if (router_ != nullptr) {
    router_->removeAllConnectionClients(this);
    router_->removeAllServiceClients(this);
  }
  EventSourceHandler::unregisterAllClientsImpl();
}

void SessionEventSourceHandler::put_front(SmartPtr<common::Message>& msg) {
  // The guard lasts to the end of the function, so the factory is notified with the mutex held.
  // That call must not wait for another thread that needs this mutex.
  support::Guard<support::Mutex> lock(getPriorityQueueMutex());
  getPriorityQueue().put(msg);
  if (common::EventSourceFactory* factory = getEventSourceFactoryPtr()) {
    factory->notifyFromEventSourceHandler(1);
  }
}

void SessionEventSourceHandler::prefetchResponses(const common::Message&,
                                                  const common::Message*) const {}

void SessionEventSourceHandler::processConnectionStatusMsg4ItemReqMgr(SmartPtr<common::Message>&,
                                                                      ConnectionInfoExtended*) {}
void SessionEventSourceHandler::processServiceStatusMsg4ItemReqMgr(SmartPtr<common::Message>&,
                                                                   ServiceInfoExtended*) {}

void SessionEventSourceHandler::cleanupConnectionInfo() {
  if (router_ != nullptr) router_->cleanupConnectionInfo();
}

void SessionEventSourceHandler::removeConnectionInfo(Connection* connection) {
  if (router_ != nullptr) router_->removeConnectionInfo(connection);
}

SessionInt& SessionEventSourceHandler::getSessionInt() const {
  return *static_cast<SessionInt*>(getEventSourceFactoryPtr());
}

Session& SessionEventSourceHandler::getSession() const { return getSessionInt(); }

SmartPtr<common::Message> SessionEventSourceHandler::makeShutdownRequest() {
  SmartPtr<common::HandleSetInt> handle = getHandleTablePtr()->acquireHandle();
  QMX_VERIFY(handle);
  handle->setEventSourceHandler(this);
  handle->setIsInternal(true);
  SmartPtr<ShutdownReqMsg> request(new ShutdownReqMsg);
  // Wrapping the raw pointer gives the request its own share of the handle, which outlives the
  // local pointer.
  request->setHandleInt(SmartPtr<common::HandleInt>(handle.get()));
  return SmartPtr<common::Message>(request.get());
}

void SessionEventSourceHandler::queueShutdownRequest() {
  SmartPtr<common::Message> request = makeShutdownRequest();
  put(request.get());
}

void SessionEventSourceHandler::notifyWantingClients(
    SmartPtr<common::EventMsg>& msg, const std::function<bool(common::HandleInt&)>& wants) {
  SmartPtr<common::EventMsg> templ(msg->cloneEventMsg());
  bool first = true;
  for (unsigned i = 0; i < getHandleCount(); ++i) {
    SmartPtr<common::HandleInt> handle = getHandle(i);
    if (!handle->isActive() || !wants(*handle)) continue;
    // With three accepting handles, the first is given msg and the other two clones of templ,
    // which itself is not delivered. A first handle without a queue still uses up msg.
    SmartPtr<common::EventMsg> delivery =
        first ? msg : SmartPtr<common::EventMsg>(templ->cloneEventMsg());
    first = false;
    delivery->setHandleInt(handle);
    if (common::EventQueueInt* queue = handle->getEventQueueInt()) queue->put(delivery.get());
  }
}

}  // namespace sessionLayer
}  // namespace qmx
