// Session registry, acquire and release, destruction.
#include "session/Session/Impl/SessionImpl.h"

#include <vector>

#include "common/Context/ContextInt.h"
#include "common/Event/StandardPrincipalIdentity.h"
#include "common/Event/TokenizedPrincipalIdentity.h"
#include "common/Exception/InvalidConfigurationException.h"
#include "common/Exception/InvalidUsageException.h"
#include "config/ConfigDatabase.h"
#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"
#include "events/Event/EventSource.h"
#include "foundation/Plat/Clock.h"
#include "foundation/Support/OS/Guard.h"
#include "session/Session/Impl/ServiceRouter.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using support::Guard;

namespace {

const char kNoConfigText[] = "Session ConfigDatabase is not available";
const char kIdentityText[] =
    "Cannot aquire Session: The Principal Identity is different than the original Principal "
    "Identity for this session";

// The registry: every session from its construction to its destruction.
struct Registry {
  support::Mutex mutex;  // recursive: releases re-enter it
  std::vector<SessionImpl*> sessions;
  std::vector<void (*)()> atexitCleanups;
  QMX_String invalidConfReason{
      "The configuration is not valid - \nThere can only be ZEW connections for a session\nIf "
      "there is a Principal Identity, it must be Tokenized for an ZEW connection\nIf there is a "
      "PEXED connection and Principal Identity is Tokenized, all connection must be "
      "PEXED\nThere can only be one PEXED_MP connection for a session"};
};

Registry& registry() {
  // Never destroyed: sessions may still be released while the process
  // exits; the clean-up object below empties it instead.
  static Registry* r = new Registry;
  return *r;
}

[[noreturn]] void throwConfig(const QMX_String& text, const char* parameter,
                              const QMX_String& value) {
  common::InvalidConfigurationException::throwInvalidConfigurationException(
      common::Exception::InvalidConfigurationError, common::Exception::Error,
      common::Exception::ConfigurationError, common::GeneralExceptionStatus::StateInvalidCall,
      common::GeneralExceptionStatus::StatusCodeGeneral, text, parameter, value);
}

// Two identities name the same user: both absent, or of one type with equal
// contents (the name, position and application name a login uses; the token
// bytes of a tokenized identity).
bool sameIdentity(const common::PrincipalIdentity* a, const common::PrincipalIdentity* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->getIdentityType() != b->getIdentityType()) return false;
  if (a->getIdentityType() == common::PrincipalIdentity::StandardIdentity) {
    const auto& x = static_cast<const common::StandardPrincipalIdentity&>(*a);
    const auto& y = static_cast<const common::StandardPrincipalIdentity&>(*b);
    return x.getName() == y.getName() && x.getPosition() == y.getPosition() &&
           x.getAppName() == y.getAppName();
  }
  if (a->getIdentityType() == common::PrincipalIdentity::TokenizedIdentity) {
    const auto& x = static_cast<const common::TokenizedPrincipalIdentity&>(*a).getBuffer();
    const auto& y = static_cast<const common::TokenizedPrincipalIdentity&>(*b).getBuffer();
    return x == y;
  }
  return false;
}

}  // namespace

Session* Session::acquire(const QMX_String& name, const common::PrincipalIdentity* principal) {
  SessionImpl* s = SessionImpl::acquireImpl(name, principal);
  return s == nullptr ? nullptr : static_cast<Session*>(s);
}

SessionImpl* SessionImpl::acquireImpl(const QMX_String& name,
                                      const common::PrincipalIdentity* principal) {
  common::ComponentName componentName(name);
  SessionLayerPackageClass* package = SessionLayerPackageClass::initialize();
  if (package == nullptr) {
    common::throwUsageError(common::GeneralExceptionStatus::StateInvalidCall,
                            "Failed to initialize SessionLayerPackageClass");
  }
  // No database, or no key of the session where it is looked for (a misspelt
  // "Sessions\" path, another session's name): the session has no
  // configuration to start from.
  const config::ConfigTree* tree = nullptr;
  if (package->getConfigDatabase() != nullptr) {
    tree = common::Component::getInstanceConfigTree(componentName, *package->getConfigDatabase(),
                                                    "Sessions");
  }
  if (tree == nullptr) {
    package->uninitialize();
    throwConfig(kNoConfigText, "SessionName:", name);
  }
  common::ComponentName shared = common::Component::getSharedComponentName(componentName, *tree);

  // The registry mutex is never held while a session is built: building one
  // acquires configuration databases, which takes the context mutex, and the
  // context's shut-down holds that mutex while it releases the sessions
  // (registry mutex). A session built meanwhile by another thread wins.
  Registry& reg = registry();
  SessionImpl* session = nullptr;
  SessionImpl* candidate = nullptr;
  for (;;) {
    bool build = false;
    {
      Guard<support::Mutex> lock(reg.mutex);
      for (SessionImpl* s : reg.sessions) {
        if (s->getComponentName() == shared) {
          session = s;
          break;
        }
      }
      if (session != nullptr) {
        // Another user must not be handed this session's identity (and with
        // it the entitlement logins made for it).
        if (!sameIdentity(session->getPrincipalIdentity(), principal)) {
          session = nullptr;
        } else {
          session->incrementExternalReferenceCount();
        }
      } else if (candidate != nullptr) {
        reg.sessions.push_back(candidate);
        candidate->incrementExternalReferenceCount();
        session = candidate;
        candidate = nullptr;
      } else {
        build = true;
      }
    }
    if (!build) {
      // A candidate left over lost the race to a session built meanwhile.
      if (candidate != nullptr) candidate->dispose();
      if (session == nullptr) {
        package->uninitialize();
        throwConfig(kIdentityText, "Session:", name);
      }
      break;
    }
    try {
      candidate = new SessionImpl(shared, tree, package, principal);
    } catch (...) {
      package->uninitialize();
      throw;
    }
    std::string reason;
    if (!candidate->isValidConnectionList(principal, reason)) {
      {
        Guard<support::Mutex> lock(reg.mutex);
        reg.invalidConfReason = reason.c_str();
      }
      candidate->dispose();
      package->uninitialize();
      throwConfig(reason.c_str(), "Session:", name);
    }
  }

  if (session->startOnce()) return session;
  session->abandonFailedStart();
  package->uninitialize();
  return nullptr;
}

bool SessionImpl::startOnce() {
  {
    Guard<support::ConditionVariable> lock(startCond_);
    // Loop on the state itself: the variable remembers no signal.
    while (startState_ == StartState::Starting) startCond_.wait();
    if (startState_ != StartState::NotStarted) return startState_ == StartState::Started;
    startState_ = StartState::Starting;
  }
  const bool started = init() && waitForInitialized(-1);
  Guard<support::ConditionVariable> lock(startCond_);
  startState_ = started ? StartState::Started : StartState::Failed;
  startCond_.broadcast();
  return started;
}

void SessionImpl::abandonFailedStart() {
  bool last;
  {
    Registry& reg = registry();
    Guard<support::Mutex> regLock(reg.mutex);
    for (size_t i = 0; i < reg.sessions.size(); ++i) {
      if (reg.sessions[i] == this) {
        reg.sessions.erase(reg.sessions.begin() + static_cast<long>(i));
        break;
      }
    }
    Guard<support::NonReentrantMutex> lock(sessionMutex_);
    decrementExternalReferenceCount();
    last = getExternalReferenceCount() == 0;
  }
  if (last) dispose();
}

SessionImpl::~SessionImpl() {
  // Connections that still hold this session (a close reply that never
  // came) take their pointers back before it is freed.
  Connection::factoryGone(this);
  // From here on nothing a connection hands over reaches this session. A
  // connection that has not answered its close request keeps the link, which
  // drops its late messages.
  std::vector<const Connection*> unanswered;
  {
    Guard<support::NonReentrantMutex> lock(connectionsMutex_);
    for (unsigned i = 0; i < connections_.size(); ++i) unanswered.push_back(connections_[i]);
  }
  SessionClientLink* link = link_;
  link_ = nullptr;
  if (link != nullptr) link->detach(unanswered);
  {
    Guard<support::NonReentrantMutex> lock(sessionMutex_);
    state_.store(Created);
    connectionNames_.reset();
    principal_.reset();
    // Messages still queued (the thread never ran, or stopped early). A
    // close reply among them still gives its connection back, and tells the
    // link that connection no longer holds it.
    if (responseQueue_) {
      while (common::Message* m = responseQueue_->get()) {
        support::SmartPtr<common::Message> drop(m);
        if (m->getMsgType() != ConnectionCapabilitiesCloseReplyMsgEnum) continue;
        auto* connection = const_cast<Connection*>(
            static_cast<ConnectionCapabilitiesCloseReplyMsg*>(m)->getConnectionPtr());
        bool removed;
        {
          Guard<support::NonReentrantMutex> c(connectionsMutex_);
          removed = connections_.removeValue(connection);
        }
        if (!removed) continue;
        connection->release();
        if (link != nullptr) link->answered(connection);
      }
      responseQueue_.reset();
    }
    router_.reset();
    serviceGroups_.reset();
    package_ = nullptr;
    responseTimer_.reset();
    mainLoopTimer_.reset();
    if (notifier_) {
      notifier_->disable();
      if (reqPipe_) notifier_->dropReadClient(reqPipe_->readFD());
      if (respPipe_) notifier_->dropReadClient(respPipe_->readFD());
      if (respTimerPipe_) notifier_->dropReadClient(respTimerPipe_->readFD());
      notifier_.reset();
    }
    requestPipe_ = nullptr;
    responsePipe_ = nullptr;
    reqPipe_.reset();
    respPipe_.reset();
    respTimerPipe_.reset();
  }
  Registry& reg = registry();
  Guard<support::Mutex> lock(reg.mutex);
  for (size_t i = 0; i < reg.sessions.size(); ++i) {
    if (reg.sessions[i] == this) {
      reg.sessions.erase(reg.sessions.begin() + static_cast<long>(i));
      break;
    }
  }
}

void SessionImpl::release() {
  // The release decision and the removal from the registry are one step
  // under the registry mutex, which acquire holds while it finds a session
  // and takes its reference: an acquire either shares the session before
  // this decides (and this release is then not the last) or no longer finds
  // it and makes a new one.
  Registry& reg = registry();
  reg.mutex.lock();
  sessionMutex_.lock();
  if (eventSources_.size() < getExternalReferenceCount()) {
    if (package_ != nullptr) package_->uninitialize();
    decrementExternalReferenceCount();
  }
  const bool last = eventSources_.size() == getExternalReferenceCount();
  if (last) {
    for (size_t i = 0; i < reg.sessions.size(); ++i) {
      if (reg.sessions[i] == this) {
        reg.sessions.erase(reg.sessions.begin() + static_cast<long>(i));
        break;
      }
    }
  }
  reg.mutex.unlock();
  if (!last) {
    sessionMutex_.unlock();
    return;
  }
  if (!eventSources_.empty()) {
    // destroy() only queues the event source's own shut-down; it leaves the
    // list later on the session thread (removeFromEventSources).
    common::QMX_Vector<common::EventSource*> sources = eventSources_;
    for (unsigned i = 0; i < sources.size(); ++i) sources[i]->destroy();
    sessionMutex_.unlock();
    for (;;) {
      {
        Guard<support::NonReentrantMutex> lock(sessionMutex_);
        if (eventSources_.empty()) break;
      }
      Guard<support::ConditionVariable> wait(eventSourceRemoved_);
      eventSourceRemoved_.wait(0, 100);
    }
  } else {
    sessionMutex_.unlock();
  }

  // Wait for every connection's close reply, re-checking the list under the
  // condition's mutex (the reply path signals under it after emptying the
  // list, so the wake-up cannot be lost) and for at most the connection
  // time-out: an adapter that never answers must not hang the caller.
  const int64_t limitMs = config_.connectionTimeout > 0 ? config_.connectionTimeout : 10000;
  const int64_t deadline = support::monotonicMs() + limitMs;
  bool closed;
  {
    Guard<support::ConditionVariable> wait(connectionsClosed_);
    for (;;) {
      {
        Guard<support::NonReentrantMutex> lock(connectionsMutex_);
        closed = connections_.empty();
      }
      if (closed) break;
      int64_t left = deadline - support::monotonicMs();
      if (left <= 0) break;
      connectionsClosed_.wait(0, static_cast<int32_t>(left > 100 ? 100 : left));
    }
  }
  if (!closed) {
    log(3, "Session release: connections did not answer their close requests in time");
  }
  dispose();
}

void SessionImpl::dispose() {
  if (thread_.isStarted() && thread_.threadId() == support::Thread::currentThreadId()) {
    // Never join the thread from itself: it deletes the session when it ends.
    deleteOnThreadExit_.store(true);
    return;
  }
  shutdown(-1);
  delete this;
}

void SessionImpl::addEventSource(common::EventSource* source) {
  Guard<support::NonReentrantMutex> lock(sessionMutex_);
  eventSources_.push_back(source);
}

void SessionImpl::removeFromEventSources(common::EventSource* source) {
  {
    Guard<support::NonReentrantMutex> lock(sessionMutex_);
    decrementExternalReferenceCount();
    eventSources_.removeValue(source);
  }
  Guard<support::ConditionVariable> signal(eventSourceRemoved_);
  eventSourceRemoved_.signal();
}

bool SessionImpl::isZEW_or_Tokenized() const {
  return principal_ != nullptr &&
         principal_->getIdentityType() == common::PrincipalIdentity::TokenizedIdentity;
}

Connection* SessionImpl::getMPConnection() {
  Guard<support::NonReentrantMutex> lock(connectionsMutex_);
  for (unsigned i = 0; i < connections_.size(); ++i) {
    if (connections_[i]->getConnectionType() == Connection::PEXED_MP) return connections_[i];
  }
  return nullptr;
}

common::QMX_Vector<Connection*> SessionImpl::getConnections() const {
  Guard<support::NonReentrantMutex> lock(connectionsMutex_);
  return connections_;
}

std::vector<SessionImpl::ConnectionStart> SessionImpl::getConnectionStarts() const {
  Guard<support::NonReentrantMutex> lock(connectionsMutex_);
  return connectionStarts_;
}

std::vector<std::string> SessionImpl::getStartWarnings() const {
  return router_ != nullptr ? router_->startWarnings() : std::vector<std::string>();
}

std::string SessionImpl::getServiceGroupRefusal() const {
  // The router is made before the session counts as initialised and stays.
  return router_ != nullptr ? router_->initializeFailure() : std::string();
}

void SessionImpl::setManPubEventSource(common::EventSourceHandler* handler) {
  Guard<support::ConditionVariable> lock(mpCond_);
  mpHandler_ = handler;
}

void SessionImpl::destroyManPubEventSource() {
  Guard<support::ConditionVariable> lock(mpCond_);
  if (mpHandler_ != nullptr) mpBeingDestroyed_ = true;
}

void SessionImpl::resetManPubEventSource() {
  Guard<support::ConditionVariable> lock(mpCond_);
  mpHandler_ = nullptr;
  mpCond_.broadcast();
  mpBeingDestroyed_ = false;
}

int SessionImpl::registeredSessionCount() {
  Registry& reg = registry();
  Guard<support::Mutex> lock(reg.mutex);
  return static_cast<int>(reg.sessions.size());
}

void SessionImpl::packageShutdown() {
  Registry& reg = registry();
  Guard<support::Mutex> lock(reg.mutex);
  while (!reg.sessions.empty()) reg.sessions.front()->release();
}

int SessionImpl::shutdownThreadsImpl() {
  Registry& reg = registry();
  Guard<support::Mutex> lock(reg.mutex);
  for (SessionImpl* s : reg.sessions) s->shutdown(-1);
  return static_cast<int>(reg.sessions.size());
}

void SessionInt::packageShutdown() { SessionImpl::packageShutdown(); }
void SessionInt::addAtexitCleanup(void (*cleanup)()) {
  Registry& reg = registry();
  Guard<support::Mutex> lock(reg.mutex);
  reg.atexitCleanups.push_back(cleanup);
}
int SessionInt::shutdownThreads() { return SessionImpl::shutdownThreadsImpl(); }

void SessionImpl::atexitCleanup() {
  shutdown(-1);
  {
    Guard<support::NonReentrantMutex> lock(connectionsMutex_);
    connections_.clear();
  }
  {
    Guard<support::NonReentrantMutex> lock(sessionMutex_);
    eventSources_.clear();
  }
  // The handlers of event sources never destroyed are forgotten with them.
  {
    support::Guard<support::Mutex> g(getListMutex());
    handlerList().clear();
  }
  delete this;
}

void SessionImpl::atexitCleanupAll() {
  Registry& reg = registry();
  {
    Guard<support::Mutex> lock(reg.mutex);
    if (reg.sessions.empty()) return;
  }
  common::ContextInt::atexitUninitialize();
  // Event sources still alive leave their sessions before these go.
  std::vector<void (*)()> cleanups;
  {
    Guard<support::Mutex> lock(reg.mutex);
    cleanups = reg.atexitCleanups;
  }
  for (void (*cleanup)() : cleanups) cleanup();
  for (;;) {
    SessionImpl* s;
    {
      Guard<support::Mutex> lock(reg.mutex);
      if (reg.sessions.empty()) return;
      s = reg.sessions.front();
    }
    s->atexitCleanup();
  }
}

namespace {
// Sessions still alive when the library unloads: the context is shut down
// first (which releases what it can), then whatever is left is stopped and
// deleted without releasing its connections or event sources.
struct UnloadCleanup {
  ~UnloadCleanup() { SessionImpl::atexitCleanupAll(); }
} unloadCleanup;
}  // namespace

}  // namespace sessionLayer
}  // namespace qmx
