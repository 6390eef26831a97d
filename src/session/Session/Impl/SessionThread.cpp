// The session thread: connection start-up, the pipe protocol, request and
// response dispatch with their biases and batching, connection replies,
// timers and stopping.
#include <malloc.h>
#include <pthread.h>

#include "common/Exception/Exception.h"
#include "common/Exception/InvalidConfigurationException.h"
#include "common/Exception/InvalidUsageException.h"
#include "config/ConfigDatabase.h"
#include "connections/ConnectionMsgs.h"
#include "connections/Events.h"
#include "connections/GiveBackGate.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "events/Event/EventQueue.h"
#include "foundation/Plat/Clock.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "foundation/Support/Util/Prefetch.h"
#include "session/Session/Impl/ServiceRouter.h"
#include "session/Session/Impl/SessionEventSourceHandler.h"
#include "session/Session/Impl/SessionEventSourceWithVoskHandler.h"
#include "session/Session/Impl/SessionImpl.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"

namespace qmx {
namespace sessionLayer {

using common::Message;
using common::QMX_String;
using support::Guard;
using support::SmartPtr;

namespace {

const char kPipeByte = '0';

// The longest the start waits for the connections' first replies.
constexpr int64_t kStartupWaitMs = 250;

bool isManagedPublisherReply(int32_t type) { return (type >= 141 && type <= 146) || type == 150; }

// Types the session thread itself never creates a connection for: the
// open-message-model consumer and provider create their own.
bool isWireConnectionType(const QMX_String& type) {
  return type == "LYNX" || type == "LYNXM" || type == "LYNX_CPROV" || type == "LYNX_PROV";
}

}  // namespace

bool SessionImpl::init() {
  {
    Guard<support::NonReentrantMutex> lock(sessionMutex_);
    if (state_.load() == Initialised) return true;
    if (state_.load() != Created) return isInitialized();
    state_.store(Initialising);
    readServiceGroups();
  }
  // The router takes a session-layer package reference, which locks the
  // context's package slot; the context's shut-down holds that lock while it
  // releases sessions, which takes this session's mutex. So the router is
  // made outside the session mutex. Only the thread that moved the state to
  // Initialising gets here.
  std::unique_ptr<ServiceRouter> router(new ServiceRouter(
      serviceGroups_.get(), &qosOverride_, principal_.get(), connectionNames_.get()));
  Guard<support::NonReentrantMutex> lock(sessionMutex_);
  {
    router_ = std::move(router);
    router_->initialize();
    if (thread_.start()) {
      state_.store(Initialised);
    } else {
      log(3, "Error creating Session thread");
    }
  }
  return isInitialized();
}

bool SessionImpl::waitForInitialized(long timeout) {
  return thread_.waitOnInitialized(static_cast<int32_t>(timeout));
}

void SessionImpl::shutdown(long) {
  thread_.shutdownRequest();
  if (notifier_) notifier_->disable();
  // Wake the loop out of its wait at once; the pass sees the stop request
  // and ends (the byte no longer counts once the loop stops).
  if (reqPipe_ && thread_.isStarted()) (void)reqPipe_->write(&kPipeByte, 1);
  if (thread_.threadId() != support::Thread::currentThreadId()) thread_.join();
}

void SessionImpl::SessionThread::runThread() { session_.runThread(); }

void SessionImpl::SessionThread::privateThreadStop() {
  Thread::privateThreadStop();
  session_.threadStopped();
}

void SessionImpl::threadStopped() {
  if (!deleteOnThreadExit_.load()) return;
  // dispose() was called on this thread: nobody will join it.
  pthread_detach(pthread_self());
  delete this;
}

void SessionImpl::runThread() {
  if (getPerfOptimizationMode() == Latency) {
    {
      Guard<support::NonReentrantMutex> lock(timeoutMutex_);
      startMs_ = support::monotonicMs();
    }
    thread_.setInitialized();
    state_.store(Initialised);
  } else {
    int awaited = 0;
    config::ConfigDatabase* db = package_ != nullptr ? package_->getConfigDatabase() : nullptr;
    const common::QMX_Vector<QMX_String>& names = *connectionNames_;
    for (unsigned i = 0; i < names.size() && !thread_.isShutdownRequested(); ++i) {
      const config::ConfigTree* tree =
          db != nullptr ? common::Component::getInstanceConfigTree(common::ComponentName(names[i]),
                                                                   *db, "Connections")
                        : nullptr;
      QMX_String type = tree != nullptr ? tree->getChildAsString("connectionType", "") : "";
      ConnectionStart start;
      start.name = names[i].c_str();
      start.type = type.c_str();
      if (isWireConnectionType(type)) {
        start.outcome = ConnectionStart::Wire;
        Guard<support::NonReentrantMutex> lock(connectionsMutex_);
        connectionStarts_.push_back(std::move(start));
        continue;
      }
      Connection* connection = nullptr;
      try {
        connection = Connection::acquire(names[i], principal_.get(), nullptr, nullptr, Throughput);
        if (connection == nullptr) start.reason = Connection::lastAcquireFailure();
      } catch (const common::InvalidUsageException& e) {
        start.reason = e.getStatus().getStatusText().c_str();
        std::string text = std::string("Session could not create connection '") + names[i].c_str() +
                           "': " + start.reason;
        log(3, text.c_str());
      } catch (const common::InvalidConfigurationException& e) {
        start.reason = std::string(e.getParameterName().c_str()) + " " +
                       e.getParameterValue().c_str() + ": " + e.getStatus().getStatusText().c_str();
        std::string text = std::string("Session could not create connection '") + names[i].c_str() +
                           "': " + start.reason;
        log(3, text.c_str());
      } catch (const common::Exception&) {
        std::string text =
            std::string("Session could not create connection '") + names[i].c_str() + "'";
        log(3, text.c_str());
      }
      if (connection == nullptr) {
        start.outcome = ConnectionStart::Failed;
        Guard<support::NonReentrantMutex> lock(connectionsMutex_);
        connectionStarts_.push_back(std::move(start));
        continue;
      }
      {
        Guard<support::NonReentrantMutex> lock(connectionsMutex_);
        connections_.push_back(connection);
        connectionStarts_.push_back(std::move(start));
      }
      auto* open = new ConnectionCapabilitiesOpenReqMsg;
      open->setConnectionPtr(connection);
      open->setConnectionClientPtr(link_);
      SmartPtr<Message> msg(open);
      connection->put(msg);
      ++awaited;
    }
    runStartupWait(awaited);
    batching_.store(true);
    {
      Guard<support::NonReentrantMutex> lock(timeoutMutex_);
      startMs_ = support::monotonicMs();
    }
    thread_.setInitialized();
  }

  if (!thread_.isShutdownRequested()) {
    notifier_->addReadClient(requestClient_, reqPipe_->readFD());
    notifier_->addReadClient(responseClient_, respPipe_->readFD());
    notifier_->addReadClient(responseTimerClient_, respTimerPipe_->readFD());
    notifier_->enable();
  }

  while (Message* m = responseQueue_->get()) SmartPtr<Message> drop(m);
}

void SessionImpl::runStartupWait(int awaited) {
  // The wait holds the thread that acquires the session (q's main thread
  // at init), so it is bounded: an adapter whose first reply comes only
  // after its connect (a concentrator or bus daemon that accepts and says
  // nothing, a slow dictionary) is not waited for. Its reply, when it
  // comes, is applied by the response passes like any later status, and
  // requests made meanwhile wait for its connection's services as they do
  // for a connection that is down. Real time: a test clock that stands
  // still must not hold the start for ever.
  const int64_t endNs = support::Clock::system().monotonicNs() + kStartupWaitMs * 1000000;
  while (awaited > 0 && !thread_.isShutdownRequested()) {
    if (Message* m = responseQueue_->get()) {
      --awaited;
      SmartPtr<Message> msg(m);
      processReplyMessage(msg);
      Guard<support::ConditionVariable> lock(responseCond_);
      --pendingResponses_;
      continue;
    }
    const int64_t leftMs = (endNs - support::Clock::system().monotonicNs()) / 1000000;
    if (leftMs <= 0) break;
    bool idle;
    {
      Guard<support::ConditionVariable> lock(responseCond_);
      idle = pendingResponses_ == 0;
    }
    if (idle) {
      const int64_t interval = config_.responseQueueBatchInterval;
      support::Thread::Sleep(static_cast<uint32_t>(interval < leftMs ? interval : leftMs));
    }
  }
}

void SessionImpl::writePipeByte(support::Pipe& pipe, const char* failureText) {
  QMX_VERIFY_MSG(pipe.write(&kPipeByte, 1) == 1, failureText);
}

bool SessionImpl::readPipeByte(support::Pipe& pipe) {
  char byte;
  return pipe.read(&byte, 1) == 1;
}

void SessionImpl::notifyFromEventSourceHandler(int count) {
  Guard<support::ConditionVariable> lock(requestCond_);
  bool wasZero = pendingRequests_ == 0;
  pendingRequests_ += count;
  if (wasZero && count > 0) writePipeByte(*reqPipe_, "Cannot write into the communication pipe");
}

void SessionImpl::dispatchRequestProcedure() {
  if (isExitingMainLoop()) return;
  unsigned handlers = getEventSourceHandlerCount();
  int32_t snapshot;
  {
    Guard<support::ConditionVariable> lock(requestCond_);
    snapshot = pendingRequests_;
  }
  const int32_t bias = config_.requestQueueBias;
  bool someUsedAll = false;
  for (unsigned h = 0; h < handlers; ++h) {
    Guard<support::Mutex> list(getListMutex());
    if (handlerList().size() != handlers) {
      if (!handlerList().empty()) return;
      break;
    }
    common::EventSourceHandler* handler = handlerList()[h];
    int32_t calls = 0;
    bool changed = false;
    while (calls < bias) {
      if (handler->dispatch(0) <= 0) break;
      ++calls;
      if (handlerList().size() != handlers) {
        changed = true;
        break;
      }
    }
    if (calls == bias) someUsedAll = true;
    if (changed) {
      if (!handlerList().empty()) return;
      someUsedAll = false;
      break;
    }
  }
  if (someUsedAll) return;
  Guard<support::ConditionVariable> lock(requestCond_);
  if (pendingRequests_ == snapshot) {
    readPipeByte(*reqPipe_);
    pendingRequests_ = 0;
  }
}

void SessionImpl::putResponse(Message* msg) { putResponses(&msg, 1); }

void SessionImpl::putResponses(Message* const* msgs, size_t count) {
  if (count == 0) return;
  if (getPerfOptimizationMode() == Latency) {
    // Handled here on the adapter's thread, each released after the list
    // is let go; a message without an event source has nobody to go to and
    // is released. The events they make for one client queue go into it
    // together.
    common::EventPutBatch events;
    for (size_t i = 0; i < count; ++i) {
      SmartPtr<Message> held(msgs[i]);
      if (!held->hasEventSource()) continue;
      Guard<support::Mutex> list(getListMutex());
      if (common::EventSourceHandler* handler = registeredHandler(*held)) {
        handler->processResponseMsg(held);
      }
    }
    return;
  }
  {
    Guard<support::NonReentrantMutex> queue(*responseQueue_->getLock());
    for (size_t i = 0; i < count; ++i) responseQueue_->putLocked(msgs[i]);
  }
  Guard<support::ConditionVariable> lock(responseCond_);
  pendingResponses_ += static_cast<int32_t>(count);
  if (pendingResponses_ >= config_.responseQueueMaxBatchSize || !batching_.load()) {
    if (responsePipeFree_) {
      writePipeByte(*respPipe_, "Cannot write into the communication pipe");
      responsePipeFree_ = false;
    }
  } else if (responsePipeFree_ && responseTimerPipeFree_ && !responseTimerArmed_) {
    writePipeByte(*respTimerPipe_, "Cannot write into the communication ResponseTimer pipe");
    responseTimerPipeFree_ = false;
  }
}

void SessionImpl::responsesIdle() {
  if (getPerfOptimizationMode() == Latency || !batching_.load()) return;
  Guard<support::ConditionVariable> lock(responseCond_);
  if (pendingResponses_ > 0 && responsePipeFree_) {
    writePipeByte(*respPipe_, "Cannot write into the communication pipe");
    responsePipeFree_ = false;
  }
}

void SessionImpl::setResponseTimer() {
  Guard<support::ConditionVariable> lock(responseCond_);
  if (!responseTimerPipeFree_ && readPipeByte(*respTimerPipe_)) responseTimerPipeFree_ = true;
  if (responsePipeFree_ && !responseTimer_->isActive()) responseTimer_->activate();
  responseTimerArmed_ = responseTimer_->isActive();
}

void SessionImpl::dispatchResponseProcedure() {
  if (isExitingMainLoop()) return;
  int32_t handled = 0;
  // Held across the pass: a handler that ends while handling a response
  // leaves the list at once, and what is still queued for it is dropped.
  Guard<support::Mutex> list(getListMutex());
  // The events the pass makes for one client queue go into it together,
  // before the list is let go.
  common::EventPutBatch events;
  // Responses of one type for one handler in a row form a run the handler
  // may handle under one hold of its own lock; ended also when a handler
  // throws.
  struct ResponseRun {
    common::EventSourceHandler* handler = nullptr;
    int32_t type = 0;
    void end() {
      if (handler != nullptr) handler->endResponseRun();
      handler = nullptr;
    }
    ~ResponseRun() { end(); }
  } run;
  // The list only shrinks during a pass (it is held, and a handler leaves
  // it on this thread): while its size stays, a handler found registered
  // still is, without a search.
  const common::QMX_Vector<common::EventSourceHandler*>& handlers = handlerList();
  common::EventSourceHandler* known = nullptr;
  unsigned knownSize = 0;
  // The known handler as a session handler, which reads responses ahead.
  const SessionEventSourceHandler* reader = nullptr;
  while (handled < config_.responseQueueBias) {
    Message* m = responseQueue_->get();
    if (m == nullptr) break;
    ++handled;
    SmartPtr<Message> msg(m);
    if (msg->hasEventSource()) {
      common::EventSourceHandler* handler = msg->getEventSourceHandlerPtr();
      if (handler == nullptr || handler != known || handlers.size() != knownSize) {
        handler = registeredHandler(handler);
        if (handler != known) {
          known = handler;
          reader = dynamic_cast<const SessionEventSourceHandler*>(handler);
        }
        knownSize = handlers.size();
      }
      if (reader != nullptr) readAhead(*reader);
      const int32_t type = msg->getMsgType();
      if (run.handler != nullptr && (run.handler != handler || run.type != type)) run.end();
      if (handler != nullptr) {
        if (run.handler == nullptr && handler->beginResponseRun(type)) {
          run.handler = handler;
          run.type = type;
        }
        handler->processResponseMsg(msg);
      }
      continue;
    }
    run.end();
    if (isManagedPublisherReply(msg->getMsgType())) {
      common::EventSourceHandler* mp;
      {
        Guard<support::ConditionVariable> lock(mpCond_);
        mp = mpHandler_;
      }
      if (mp != nullptr) mp->processResponseMsg(msg);
    } else {
      processReplyMessage(msg);
    }
  }
  run.end();
  Guard<support::ConditionVariable> lock(responseCond_);
  pendingResponses_ -= handled;
  if (pendingResponses_ > 0) {
    if (responsePipeFree_) {
      writePipeByte(*respPipe_, "Cannot write into _responsePipe");
      responsePipeFree_ = false;
    }
  } else if (!responsePipeFree_ && readPipeByte(*respPipe_)) {
    responsePipeFree_ = true;
  }
  if (!responseTimerPipeFree_ && readPipeByte(*respTimerPipe_)) responseTimerPipeFree_ = true;
  // A pass run by the timer finds it unarmed: responses put from now on
  // wake the thread again. The count is checked above under the same lock,
  // so none put before this point is left without a wake-up.
  responseTimerArmed_ = responseTimer_->isActive();
}

bool SessionImpl::onlyResponsesWaiting() {
  {
    Guard<support::ConditionVariable> lock(requestCond_);
    if (pendingRequests_ != 0) return false;
  }
  Guard<support::ConditionVariable> lock(responseCond_);
  return pendingResponses_ > 0 && !responsePipeFree_ && responseTimerPipeFree_;
}

int SessionImpl::Notifier::waitForDescriptors(pollfd* fds, nfds_t count, int64_t waitMicros) {
  const SessionImpl& s = session_;
  if (answered_ < kAnsweredInARow && count == 3 && s.reqPipe_ && s.respPipe_ && s.respTimerPipe_) {
    pollfd* response = nullptr;
    int ours = 0;
    for (nfds_t i = 0; i < count; ++i) {
      const int fd = fds[i].fd;
      if (fds[i].events != POLLIN) break;
      if (fd == s.respPipe_->readFD()) response = &fds[i];
      if (fd == s.respPipe_->readFD() || fd == s.reqPipe_->readFD() ||
          fd == s.respTimerPipe_->readFD())
        ++ours;
    }
    if (ours == 3 && response != nullptr && session_.onlyResponsesWaiting()) {
      for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
      response->revents = POLLIN;
      ++answered_;
      return 1;
    }
  }
  answered_ = 0;
  return KVTSelectNotifier::waitForDescriptors(fds, count, waitMicros);
}

void SessionImpl::readAhead(const SessionEventSourceHandler& reader) const {
  const Message* next = responseQueue_->peek();
  if (next == nullptr) return;
  const Message* second = responseQueue_->peekAfter(next);
  if (second != nullptr) {
    if (const Message* third = responseQueue_->peekAfter(second)) {
      // Its message part, whose count is written when it is taken.
      support::prefetchWriteLines<1>(third);
      support::prefetchReadLines<1>(support::lineAt(third, 1));
    }
  }
  reader.prefetchResponses(*next, second);
}

common::EventSourceHandler* SessionImpl::registeredHandler(const Message& msg) {
  return registeredHandler(msg.getEventSourceHandlerPtr());
}

common::EventSourceHandler* SessionImpl::registeredHandler(common::EventSourceHandler* handler) {
  if (handler == nullptr) return nullptr;
  const common::QMX_Vector<common::EventSourceHandler*>& list = handlerList();
  for (unsigned i = 0; i < list.size(); ++i) {
    if (list[i] == handler) return handler;
  }
  return nullptr;
}

bool SessionImpl::processReplyMessage(SmartPtr<Message>& msg) {
  const int32_t type = msg->getMsgType();
  if (type == ConnectionCapabilitiesCloseReplyMsgEnum || type == ConnectionStatusMsgEnum ||
      type == ServiceStatusMsgEnum) {
    Guard<support::Mutex> list(getListMutex());
    ConnectionInfoExtended* connectionRecord = nullptr;
    ServiceInfoExtended* serviceRecord = nullptr;
    if (type == ConnectionCapabilitiesCloseReplyMsgEnum) {
      auto* reply = static_cast<ConnectionCapabilitiesCloseReplyMsg*>(msg.get());
      Connection* connection = const_cast<Connection*>(reply->getConnectionPtr());
      bool removed;
      bool nowEmpty;
      {
        Guard<support::NonReentrantMutex> lock(connectionsMutex_);
        removed = connections_.removeValue(connection);
        nowEmpty = connections_.empty();
      }
      // A reply for a connection the session no longer holds is not
      // released twice.
      if (removed) {
        connection->release();
        if (nowEmpty) {
          Guard<support::ConditionVariable> signal(connectionsClosed_);
          connectionsClosed_.broadcast();
        }
      }
    } else if (type == ConnectionStatusMsgEnum) {
      connectionRecord = router_->processConnectionStatusMsgEnum(msg);
    } else {
      serviceRecord = router_->processServiceStatusMsgEnum(msg);
      // A service of a connection the router has no record of was logged
      // and ignored there, and a service another connection keeps Up did
      // not change: the event sources hear nothing of it.
      if (serviceRecord == nullptr) return true;
    }
    for (unsigned i = 0; i < handlerList().size(); ++i) {
      auto* handler = dynamic_cast<SessionEventSourceHandler*>(handlerList()[i]);
      if (handler == nullptr) continue;
      if (type == ConnectionStatusMsgEnum) {
        handler->processConnectionStatusMsg4ItemReqMgr(msg, connectionRecord);
      } else {
        handler->processServiceStatusMsg4ItemReqMgr(msg, serviceRecord);
      }
    }
    return true;
  }
  if (type == EntitlementsAuthenticationEventMsgEnum) {
    auto* event = static_cast<EntitlementsAuthenticationEventImplMsg*>(msg.get());
    router_->setEntitlementsStatus(event->getStatus());
    event->setPrincipalIdentity(router_->getTokenizedIdentity());
    Guard<support::Mutex> list(getListMutex());
    // Event sources of a tokenized session wait for this report.
    for (unsigned i = 0; i < handlerList().size(); ++i) {
      if (auto* vosk = dynamic_cast<SessionEventSourceWithVoskHandler*>(handlerList()[i])) {
        vosk->processConnectionAuthentication(event->getStatus());
      }
    }
    SmartPtr<common::EventMsg> current(event);
    for (unsigned i = 0; i < handlerList().size(); ++i) {
      SmartPtr<common::EventMsg> next;
      if (i + 1 < handlerList().size()) next = current->cloneEventMsg();
      handlerList()[i]->notifyClients(current);
      current = next;
    }
    return true;
  }
  log(1, "Session received wrong type of message from the Adapter");
  return true;
}

void SessionImpl::mainLoopStep() {
  if (isExitingMainLoop()) {
    notifier_->disable();
    return;
  }
  collectReleasedHandles();
  if (!mainLoopTimer_->isActive()) mainLoopTimer_->activate();
  if (!mainLoopTimer_->isActive() && package_ != nullptr) {
    package_->logId(kSessionMainLoopTimerMsgId, 3);
  }
}

void SessionImpl::collectReleasedHandles() {
  // Frees worth giving back: a few hundred objects (a handle with what it
  // holds is about 1 KB) are not.
  constexpr int64_t kGiveBackAfter = 1000;
  constexpr long kHandedBackPerStep = 4096;
  int freed = 0;
  {
    Guard<support::Mutex> list(getListMutex());
    for (unsigned i = 0; i < handlerList().size(); ++i) {
      const support::SmartPtr<common::HandleTable>& table = handlerList()[i]->getHandleTablePtr();
      if (!table.isNull()) freed += table->collectIdle();
    }
  }
  // Item events the application's thread gave back beyond what their pool
  // keeps, left for a thread of ours to free (a slice a step, as handles).
  freed += static_cast<int>(
      sessionLayer::MarketDataItemEventImplMsg::freeHandedBack(kHandedBackPerStep));
  // The item events a burst left idle go too, once an idle period shows
  // them unused.
  freed += static_cast<int>(MarketDataItemEventImplMsg::trimUnusedIdle(support::monotonicNs()));
  handlesFreedSinceGiveBack_ += freed;
  // The pages of the freed objects go back only once the run of frees is
  // over (a pass with nothing left to free), and not while the application
  // dispatches: the give-back holds each arena's lock in turn.
  if (freed != 0 || handlesFreedSinceGiveBack_ < kGiveBackAfter) return;
  if (!sessionLayer::GiveBackGate::beginGiveBack()) return;  // tried again next step
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  sessionLayer::GiveBackGate::endGiveBack();
  handlesFreedSinceGiveBack_ = 0;
}

void SessionImpl::MainLoopTimer::processTimerEvent() { session.mainLoopStep(); }

bool SessionImpl::isTimedOut() {
  Guard<support::NonReentrantMutex> lock(timeoutMutex_);
  if (timedOut_) return true;
  // Before the start-up is over nothing has started to count.
  if (startMs_ == 0) return false;
  if (support::monotonicMs() - startMs_ > config_.connectionTimeout) timedOut_ = true;
  return timedOut_;
}

int SessionImpl::processClientShutdownReq(SmartPtr<Message>& request) {
  common::QMX_Vector<Connection*> connections = getConnections();
  for (unsigned i = 0; i < connections.size(); ++i) {
    auto* req = new ClientShutdownReqMsg;
    req->setConnectionClientPtr(link_);
    req->setEventSourceHandlerPtr(request->getEventSourceHandlerPtr());
    SmartPtr<Message> msg(req);
    connections[i]->put(msg);
  }
  return static_cast<int>(connections.size());
}

void SessionImpl::prepareToShutdown() {
  Guard<support::NonReentrantMutex> lock(connectionsMutex_);
  for (unsigned i = 0; i < connections_.size(); ++i) {
    auto* req = new ConnectionCapabilitiesCloseReqMsg;
    req->setConnectionPtr(connections_[i]);
    req->setConnectionClientPtr(link_);
    SmartPtr<Message> msg(req);
    connections_[i]->put(msg);
  }
}

void SessionImpl::PipeClient::processIORead(int) {
  switch (kind) {
    case Request:
      session.dispatchRequestProcedure();
      break;
    case Response:
      session.dispatchResponseProcedure();
      break;
    case ResponseTimer:
      session.setResponseTimer();
      break;
  }
}

void SessionImpl::PipeClient::processIOWrite(int) {
  QMX_VERIFY_MSG(
      false,
      kind == Request    ? "SessionImpl_RequestQueueHandler::processIOWrite: Should not get here"
      : kind == Response ? "SessionImpl_ResponseQueueHandler::processIOWrite: Should not get here"
                         : "SessionImpl_RespTimerHandler::processIOWrite: Should not get here");
}

void SessionImpl::PipeClient::processIOException(int) {
  QMX_VERIFY_MSG(false,
                 kind == Request
                     ? "SessionImpl_RequestQueueHandler::processIOException: Should not get here"
                 : kind == Response
                     ? "SessionImpl_ResponseQueueHandler::processIOException: Should not get here"
                     : "SessionImpl_RespTimerHandler::processIOException: Should not get here");
}

}  // namespace sessionLayer
}  // namespace qmx
