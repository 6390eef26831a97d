/*
 * Turns application calls into internal messages and handles those messages later on the session
 * thread. A call checks its arguments first: bad input throws a usage exception, or in submit()
 * becomes a queued command error. Accepted calls put() their messages, which processReqMsg hands
 * to the router's domain handlers. Handles link the two sides: subscribe() fills one in, the
 * request carries it, and later calls validate it and read its stored domain type and flags.
 * _loginMutex guards the login state shared by the calls, while a process-wide list under its own
 * lock lets the exit cleanup delete consumers that are still alive.
 */
#include "session/VEL/Impl/VELConsumerImpl.h"

#include <string>
#include <vector>

#include "common/Context/ContextInt.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/ConnectionMsgs.h"
#include "connections/VEL/Cmds/VELItemCmd.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "data/message/GenericMsg.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/ReqMsg.h"
#include "events/Event/EventQueue.h"
#include "foundation/Support/Util/ActiveNaming.h"
#include "foundation/Support/Util/Prefetch.h"
#include "session/Session/Impl/ServiceRouter.h"
#include "session/Session/Impl/SessionInt.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"
#include "session/VEL/Impl/VELCmdErrorMsgHandler.h"
#include "session/VEL/Impl/VELMsgRouter.h"
#include "session/VEL/Impl/VELUserConnectionMsgHandler.h"
#include "session/VEL/VELRequestMsgs.h"

namespace qmx {
namespace sessionLayer {

using common::GeneralExceptionStatus;
using common::HandleInt;
using common::Message;
using common::QMX_String;
using support::SmartPtr;

VELConsumer::VELConsumer() : EventSource(common::VEL_CONSUMER_TYPE) {}
VELConsumer::~VELConsumer() = default;

namespace {

// Process-wide record of the live consumers and the names in use; `lock` guards both. The list
// holds plain pointers: createImpl adds one after construction succeeds, and the destructor takes
// it out.
struct ClassState {
  std::mutex lock;
  std::vector<VELConsumerImpl*> list;
  support::ActiveNaming names;
};

// The first call creates the state, and C++ lets only one thread run that initialisation.
// ListCleanup's destructor still locks this state at exit, which is why it is never deleted.
ClassState& classState() {
  static ClassState* state = new ClassState;  // outlives every static destructor
  return *state;
}

// Offers the same cleanup on two paths, the session's exit hook and static destruction. Whichever
// runs first empties the list, and the other then returns at the empty-list test.
struct ListCleanup {
  ListCleanup() { SessionInt::addAtexitCleanup(&VELConsumerImpl::atexitCleanupAll); }
  ~ListCleanup() { VELConsumerImpl::atexitCleanupAll(); }
};

// Does not return, so callers may treat the code after a failed check as unreachable;
// registerClient, for one, ends in a usage() call without a return value.
[[noreturn]] void usage(GeneralExceptionStatus::StatusCode code, const std::string& text) {
  common::InvalidUsageException::throwInvalidUsageException(
      common::Exception::InvalidUsageError, common::Exception::Error,
      common::Exception::IncorrectAPIUsage, GeneralExceptionStatus::StateInvalidCall, code,
      QMX_String(text.c_str()));
}

[[noreturn]] void usage(const std::string& text) {
  usage(GeneralExceptionStatus::StatusCodeGeneral, text);
}

// Used where a handle or the login is no longer open, so the application can tell that case from
// other misuse, which carries the general code.
constexpr GeneralExceptionStatus::StatusCode kClosed =
    GeneralExceptionStatus::StatusCodeAlreadyClosed;

// The request of an item interest spec as a request message, or null.
const message::ReqMsg* requestOf(const common::Msg* msg) {
  // Both tests must pass. A message that reports type 2 but is not really a ReqMsg fails the cast
  // and gives null as well.
  if (msg == nullptr || msg->getMsgType() != 2) return nullptr;
  return dynamic_cast<const message::ReqMsg*>(msg);
}

// The type test is what makes the downcast valid. Null and other kinds of spec give null, which
// requestOf passes through, so the two can be chained without checks in between.
const common::Msg* specMsg(const VELIntSpec* spec) {
  if (spec == nullptr || spec->getInterestSpecType() != VELItemIntSpecEnum) return nullptr;
  return static_cast<const VELItemIntSpec*>(spec)->getMsg();
}

// The request is optional here: with no spec, or one without a request message, the holder is left
// as it is and the close or reissue-all message is still queued.
void attachRequest(VELWireMsgHolder& holder, const VELIntSpec* spec) {
  const message::ReqMsg* req = requestOf(specMsg(spec));
  if (req == nullptr) return;
  XnlMsg wire{};
  message::ReqMsgTranslator::internalEncode(req, wire);
  holder.setLynxMsg(&wire);
}

}  // namespace

// --- Creation and destruction ---

VELConsumerImpl* VELConsumerImpl::createImpl(const QMX_String& name, bool generatesCompletionEvents,
                                             SessionInt* session) {
  // Built on the first call only, so the exit hook is registered once however many consumers are
  // made.
  static ListCleanup unloadCleanup;
  common::ComponentName componentName(name);
  ClassState& cs = classState();
  uint32_t useNumber;
  {
    // Held for the name alone. The constructor below calls into the session and runs without this
    // lock.
    std::lock_guard<std::mutex> g(cs.lock);
    useNumber = cs.names.setName(componentName.getName().c_str());
  }
  VELConsumerImpl* consumer;
  // When a constructor throws, the destructor does not run, so the name taken above has to be
  // released here. After a successful construction the destructor releases it.
  try {
    consumer = new VELConsumerImpl(componentName, session->getConfigTree(), session,
                                   generatesCompletionEvents);
  } catch (...) {
    std::lock_guard<std::mutex> g(cs.lock);
    cs.names.releaseName(componentName.getName().c_str());
    throw;
  }
  // The visible name is the given name followed by the use number: "Feed" with use number 2
  // becomes "Feed2".
  consumer->setName(QMX_String((std::string(name.c_str()) + std::to_string(useNumber)).c_str()));
  // Listed only once fully built and named, so atexitCleanupAll cannot pick up a half-constructed
  // consumer.
  std::lock_guard<std::mutex> g(cs.lock);
  cs.list.push_back(consumer);
  return consumer;
}

VELConsumerImpl::VELConsumerImpl(const common::ComponentName& name,
                                 const config::ConfigTree* config, SessionInt* session,
                                 bool generatesCompletionEvents)
    : SessionEventSourceHandler(name, config, session), _sessionTree(config) {
  setGeneratesCompletionEvents(generatesCompletionEvents);
  session->registerEventSourceHandler(this);
  session->incrementExternalReferenceCount();
  _pMsgRouter.reset(new VELMsgRouter(*this, session->getComponentName().getName()));
  // Without a package the generator stays null, and submit() then gives each command the id 0.
  if (SessionLayerPackageClass* package = getPackage()) {
    _pIdGenerator = &package->getIdGenerator();
  }
}

VELConsumerImpl::~VELConsumerImpl() {
  // The router goes first, while the consumer and its session registration are still intact,
  // because its handlers are built around a reference to this object.
  _pMsgRouter.reset();
  SessionInt& session = getSessionInt();
  session.unregisterEventSourceHandler(this);
  setEventSourceInactive();
  session.removeFromEventSources(this);
  ClassState& cs = classState();
  // Taking this lock here means that no caller may delete a consumer while holding it: std::mutex
  // is not recursive.
  std::lock_guard<std::mutex> g(cs.lock);
  for (size_t i = 0; i < cs.list.size(); ++i) {
    if (cs.list[i] == this) {
      cs.list.erase(cs.list.begin() + static_cast<long>(i));
      break;
    }
  }
  // Releases the component name, the same string createImpl passed to setName, and not the
  // numbered name shown to users.
  cs.names.releaseName(getComponentName().getName().c_str());
}

unsigned VELConsumerImpl::liveCount() {
  ClassState& cs = classState();
  std::lock_guard<std::mutex> g(cs.lock);
  return static_cast<unsigned>(cs.list.size());
}

// Withdraws the consumer from the service router, which would otherwise keep pointers to it, and
// then lets the connection handler clean up. It does not free the object; atexitCleanupAll does
// that right afterwards.
void VELConsumerImpl::atexitCleanup() {
  if (ServiceRouter* router = getServiceRouter()) {
    router->removeAllConnectionClients(this);
    router->removeAllServiceClients(this);
  }
  if (_pMsgRouter) _pMsgRouter->getUserConnectionMsgHandler()->atexitCleanup();
}

void VELConsumerImpl::atexitCleanupAll() {
  ClassState& cs = classState();
  {
    // With no consumer left, this returns before touching the context or the threads, which makes
    // a second run harmless to them.
    std::lock_guard<std::mutex> g(cs.lock);
    if (cs.list.empty()) return;
  }
  common::ContextInt::atexitUninitialize();
  // Comes before the deletes below, so that the session threads are not working on a consumer
  // while it is destroyed.
  SessionInt::shutdownThreads();
  // Nothing in the loop removes the entry; the destructor does. The front is therefore a new
  // consumer on each pass, and the loop ends when the list is empty.
  for (;;) {
    VELConsumerImpl* instance;
    {
      // The inner scope drops the lock before the delete, whose destructor takes the same lock;
      // holding it across the delete would deadlock.
      std::lock_guard<std::mutex> g(cs.lock);
      if (cs.list.empty()) return;
      instance = cs.list.front();
    }
    instance->atexitCleanup();
    delete instance;
  }
}

// The object is gone on return, so the caller must not use its pointer again.
void VELConsumerImpl::cleanup() { delete this; }

// Without a package the text is dropped silently.
void VELConsumerImpl::log(int severity, const char* text) const {
  if (SessionLayerPackageClass* package = getPackage()) package->logText(severity, text);
}

// True from the moment subscribe() accepts a login request until unsubscribe() closes the login
// handle. It tells what the application has asked for, not whether a login has been granted.
bool VELConsumerImpl::isLoggedIn() const {
  std::lock_guard<std::mutex> g(_loginMutex);
  return _bLoggedIn;
}

// Returns a copy made under the lock. The text is set by rejectSubmit() and also by submit() when
// it drops a service name, so it may describe a command that was sent all the same.
QMX_String VELConsumerImpl::getLastErrorText() const {
  std::lock_guard<std::mutex> g(_loginMutex);
  return _lastErrorText;
}

QMX_String VELConsumerImpl::getLoginUserName() const {
  std::lock_guard<std::mutex> g(_loginMutex);
  return _loginUserName;
}

// Starts an orderly end but does not free the consumer: the close-all is queued first and the
// shutdown request after it. The delete happens later, when processReqMsg meets the shutdown
// reply.
void VELConsumerImpl::destroy() {
  {
    // Test and set happen under one lock, so of two overlapping calls only one queues a shutdown.
    // The lock is released before the work below starts.
    std::lock_guard<std::mutex> g(_mutex);
    if (_bDestroying) return;
    _bDestroying = true;
  }
  unsubscribeAll(nullptr);
  unregisterAllClientsImpl();
  SmartPtr<common::HandleSetInt> handle = getHandleTablePtr()->acquireHandle();
  handle->setEventSourceHandler(this);
  auto* shutdown = new ShutdownReqMsg;
  shutdown->setHandleInt(SmartPtr<HandleInt>(handle.get()));
  put(shutdown);
}

// The connection's info is removed at once, while the release itself waits its turn in the queue
// as a message carrying both pointers.
void VELConsumerImpl::requestConnectionRelease(Connection* connection) {
  removeConnectionInfo(connection);
  auto* release = new VELConnectionReleaseReqMsg;
  release->_pEventSourceHandler = this;
  release->_pConnection = connection;
  put(release);
}

// Handling this reply deletes the consumer, so it must be the last message queued for it; anything
// behind it would name a destroyed object.
void VELConsumerImpl::sendShutdownReplyMsg() {
  auto* reply = new ShutdownReplyMsg;
  reply->setEventSourceHandlerPtr(this);
  put(reply);
}

// --- Session thread ---

bool VELConsumerImpl::processReqMsg(SmartPtr<Message>& msg) {
  // The result says whether the type was known, not whether the work succeeded.
  switch (msg->getMsgType()) {
    case common::INTEREST_SPEC_OPEN_REQ_MSG_TYPE:
    case common::INTEREST_SPEC_CLOSE_REQ_MSG_TYPE:
    case common::INTEREST_SPEC_CLOSE_ALL_REQ_MSG_TYPE:
      processInterestSpecReq(msg);
      return true;
    case ShutdownReqMsgEnum:
    case VELReqMsgEnum:
    case VELGenericMsgEnum:
    case VELConnectionReleaseReqMsgEnum:
    case VELCloseReqMsgEnum:
    case VELCloseAllReqMsgEnum:
    case VELReissueAllReqMsgEnum:
      // A message that no single handler claims is offered to all of them. Without a router the
      // message is dropped and still counts as handled.
      if (_pMsgRouter) {
        if (VELMsgHandler* handler = _pMsgRouter->getRequestHandler(msg)) {
          handler->processRequestMsg(msg);
        } else {
          _pMsgRouter->sendRequestToAllHandlers(msg);
        }
      }
      return true;
    case VELCmdErrorEventImplMsgEnum: {
      // A submit rejected on an application thread, delivered here.
      auto* error = static_cast<VELCmdErrorEventImplMsg*>(msg.get());
      SmartPtr<common::EventMsg> event(error);
      // The two-argument overload is needed: the one-argument notifyClients passes on connection
      // status only and would discard this event.
      notifyClients(event, error->getSubmitClosure());
      return true;
    }
    case ShutdownReplyMsgEnum:
      // Ends the consumer's life. No member may be touched after this, and the caller must not use
      // the consumer once this call returns.
      delete this;
      return true;
    default:
      log(1, "Unknown Subscription Request Message Type");
      return false;
  }
}

bool VELConsumerImpl::processResponseMsg(SmartPtr<Message>& msg) {
  if (msg->getMsgType() == ConnectionStatusMsgEnum) {
    // The service router hears of a connection change only if this consumer holds connections or
    // the session runs in Latency mode. It is told before the consumer's own handler, which gets
    // the message further down in either case.
    bool held = _pMsgRouter && _pMsgRouter->getUserConnectionMsgHandler()->hasConnections();
    if (held || getSessionInt().getPerfOptimizationMode() == common::EventSourceFactory::Latency) {
      if (ServiceRouter* router = getServiceRouter()) router->processConnectionStatusMsgEnum(msg);
    }
  }
  // False means the router is gone and no domain handler saw the message, though a connection
  // status may already have reached the service router above.
  if (!_pMsgRouter) return false;
  _pMsgRouter->getResponseHandler(msg)->processResponseMsg(msg);
  return true;
}

// Works in two stages and changes no state. For `second` it fetches the objects the event points
// to; for `next` it follows pointers stored inside such objects, such as the wire message and the
// handle's closure. Reading those pointers is cheap only if the objects' lines were fetched
// earlier, so the deeper stage belongs to the message that is handled sooner.
void VELConsumerImpl::prefetchResponses(const Message& next, const Message* second) const {
  if (second != nullptr && second->getMsgType() == VELItemEventImplMsgEnum) {
    const auto& event = static_cast<const VELItemEventImplMsg&>(*second);
    // The event part ahead of the message part holds the handle that names
    // the event's handler. The handle's lines that the threads an event
    // passes through only read are fetched for reading and stay shared; its
    // count's line is left to the client's thread, which changes it.
    support::prefetchReadLines<1>(&event);
    if (const common::HandleInt* handle = event.getHandleIntPtr().get())
      handle->prefetchForReading();
    if (const message::LynxEncodedMsg* encoded = event.getEncodedMsg()) {
      // Its service name is written on delivery.
      support::prefetchReadLines<2>(encoded);
      support::prefetchWriteLines<1>(&encoded->serviceName());
    }
  }
  // Tested after the work on `second`, so that a `next` of another type does not keep `second`
  // from being fetched.
  if (next.getMsgType() != VELItemEventImplMsgEnum) return;
  const auto& event = static_cast<const VELItemEventImplMsg&>(next);
  if (const message::LynxEncodedMsg* encoded = event.getEncodedMsg()) {
    support::prefetchReadLines<2>(encoded->getLynxMsg());
    support::prefetchWriteLines<1>(encoded->serviceName().data());
  }
  if (const common::HandleInt* handle = event.getHandleIntPtr().get()) {
    support::prefetchReadLines<2>(handle->getInternalClosure());
  }
}

namespace {

// Delivers `msg` to every active handle `wants` accepts: the first gets the
// message, each further one its own copy; a handle without a queue has its
// client called at once.
template <typename Wants>
void deliverToClients(SessionEventSourceHandler& handler, SmartPtr<common::EventMsg>& msg,
                      Wants wants) {
  SmartPtr<common::EventMsg> templ;
  bool first = true;
  // The count is read again on each pass, because a client called directly below may change the
  // list while it is being walked.
  for (unsigned i = 0; i < handler.getHandleCount(); ++i) {
    SmartPtr<HandleInt> handle = handler.getHandle(i);
    if (!handle->isActive() || !wants(*handle)) continue;
    // The template is cloned before the first delivery, since a queued message may already be in
    // another thread's hands when the next copy is made. With three matching handles the first
    // gets `msg` and the other two get clones of the template; with no match nothing is cloned.
    if (templ.isNull()) templ = SmartPtr<common::EventMsg>(msg->cloneEventMsg());
    SmartPtr<common::EventMsg> delivery =
        first ? msg : SmartPtr<common::EventMsg>(templ->cloneEventMsg());
    first = false;
    // Each delivery names its own handle, which is why one message object cannot be shared between
    // clients.
    delivery->setHandleInt(handle);
    if (common::EventQueueInt* queue = handle->getEventQueueInt()) {
      queue->put(delivery.get());
    } else if (handle->isActive()) {
      // The handle is tested again because it can go inactive after the check at the top of the
      // loop. The client runs on the calling thread here, so the walk waits until it returns.
      handle->getClient().processEvent(*delivery->getAsEvent());
    }
  }
}

}  // namespace

void VELConsumerImpl::notifyClients(SmartPtr<common::EventMsg>& msg) {
  if (msg->getMsgType() != ConnectionStatusMsgEnum) return;
  deliverToClients(
      *this, msg, [](HandleInt& h) { return h.getInterestSpecType() == VELConnectionIntSpecEnum; });
}

void VELConsumerImpl::notifyClients(SmartPtr<common::EventMsg>& msg, void* closure) {
  // Also makes the cast below valid; a message of another type is ignored.
  if (msg->getMsgType() != VELCmdErrorEventImplMsgEnum) return;
  // The closure travels in the message (each copy keeps it), not in the
  // handles.
  static_cast<VELCmdErrorEventImplMsg*>(msg.get())->setSubmitClosure(closure);
  deliverToClients(*this, msg,
                   [](HandleInt& h) { return h.getInterestSpecType() == VELCmdErrorIntSpecEnum; });
}

// Only queues the error; processReqMsg delivers it later with the closure stored here. The result
// is true in every case, so it says nothing about whether a client received the event.
bool VELConsumerImpl::sendErrorMessage(const VELCmd& cmd, long cmdId, VELErrorStatus& status,
                                       void* closure) {
  auto* error = new VELCmdErrorEventImplMsg(VELCmdErrorEventImplMsg::VELConsumerCmdErrorEnum);
  error->setCmd(cmd);
  error->setCmdID(static_cast<uint32_t>(cmdId));
  error->setSubmitClosure(closure);
  error->setEventSourceHandler(this);
  error->setStatus(status);
  put(error);
  return true;
}

// --- Application calls ---

common::Handle* VELConsumerImpl::registerClient(common::EventQueue* queue,
                                                const VELIntSpec* interestSpec,
                                                common::Client& client, void* closure) {
  // Without a queue, deliverToClients calls the client directly on the delivering thread; this
  // combination is refused in Throughput mode.
  if (queue == nullptr &&
      getSessionInt().getPerfOptimizationMode() == common::EventSourceFactory::Throughput) {
    usage(
        "VELConsumer::registerClient() found an invalid configuration: Throughput with NO event "
        "queue");
  }
  if (static_cast<const void*>(&client) == nullptr) {
    usage("NULL client pointer passed into VELConsumer::registerClient()");
  }
  const int32_t type = interestSpec != nullptr ? interestSpec->getInterestSpecType() : 0;
  // These two kinds carry no request message and need no login, so an application can watch
  // connections or command errors before it logs in. Item specs go through subscribe(), which
  // checks both.
  if (type == VELConnectionIntSpecEnum || type == VELCmdErrorIntSpecEnum) {
    return registerClientImpl(queue, *interestSpec, client, closure,
                              common::QMX_Vector<QMX_String>(), true);
  }
  if (type == VELItemIntSpecEnum) {
    return subscribe(queue, *static_cast<const VELItemIntSpec*>(interestSpec), client, closure);
  }
  usage("An invalid InterestSpecType passed into VELConsumer::registerClient()");
}

// Returns normally only for an acceptable request; each failed check throws. subscribe() relies on
// this when it dereferences requestOf() without a null test.
void VELConsumerImpl::validateReqMsg(const common::Msg* msg) const {
  const std::string cls = getClassName();
  const message::ReqMsg* req = requestOf(msg);
  if (req == nullptr) {
    usage(cls + "::registerClient(...) for VELItemIntSpec is called with wrong message type.");
  }
  const unsigned char interaction = req->getInteractionType();
  // A new stream must ask for an initial image and may not start paused. Asking for the image
  // without later updates is allowed for items.
  if (interaction == 0 || !(interaction & message::ReqMsg::InitialImageFlag) ||
      (interaction & message::ReqMsg::PauseFlag)) {
    usage(cls + "::registerClient(...) received invalid InteractionType.");
  }
  // Model type 1 is the login domain throughout this code. A login must ask for updates too:
  // InitialImageFlag alone passes the check above but fails here.
  if (req->getMsgModelType() == 1 && !(interaction & message::ReqMsg::InterestAfterRefreshFlag)) {
    usage(cls + "::registerClient(...) Invalid InteractionType on Login Request.");
  }
  if (req->getHintMask() & message::ReqMsg::PayloadFlag) {
    usage(cls +
          "::registerClient(...) Event source does not support request messages with payloads.");
  }
  if (req->getMsgModelType() == 0) {
    usage(cls +
          "::registerClient(...) received message without MessageModelType Or invalid "
          "MessageModelType 0.");
  }
}

// Encodes on the calling thread, so what is queued is the wire form and not the application's
// ReqMsg. First requests and reissues both go through here.
void VELConsumerImpl::queueRequest(const SmartPtr<HandleInt>& handle,
                                   const message::ReqMsg& request) {
  XnlMsg wire{};
  message::ReqMsgTranslator::internalEncode(&request, wire);
  SmartPtr<VELReqMsg> req(new VELReqMsg);
  req->setHandleIntPtr(handle);
  message::LynxEncodedMsg* encoded = message::LynxEncodedMsg::create(&wire, true);
  // The service name travels as text beside the wire message. The flag is tested first because the
  // attribute info is meaningful only when it is set.
  if (request.getHintMask() & message::ReqMsg::AttribInfoFlag) {
    encoded->serviceName() = request.getAttribInfo().getServiceName();
  }
  req->setEncodedMsg(encoded, false);
  put(req.get());
}

common::Handle* VELConsumerImpl::subscribe(common::EventQueue* queue, const VELItemIntSpec& spec,
                                           common::Client& client, void* closure) {
  common::EventQueueInt* queueInt = nullptr;
  if (queue != nullptr) {
    // A queue of a foreign class fails the cast and is refused here, before the login state
    // changes or a handle is taken.
    queueInt = dynamic_cast<common::EventQueueInt*>(queue);
    if (queueInt == nullptr) usage("Invalid queue passed into VELConsumer::registerClient()");
  }
  const common::Msg* msg = spec.getMsg();
  validateReqMsg(msg);  // before a handle is taken: nothing to give back
  const message::ReqMsg& req = *requestOf(msg);
  const bool login = req.getMsgModelType() == 1;
  {
    // Test and set of the login flag share one lock, so two threads cannot both start a login. A
    // throw inside the block releases the lock on the way out.
    std::lock_guard<std::mutex> g(_loginMutex);
    if (login) {
      if (_bLoggedIn) {
        usage(
            "This client IS already logged in.\nThe client MUST logoff before requesting new "
            "login.");
      }
      // Set when the request is made, so items may be requested straight after the login call
      // without waiting for its answer.
      _bLoggedIn = true;
      if (req.getHintMask() & message::ReqMsg::AttribInfoFlag) {
        // Kept so that reissueClient() can tell a change of user from a plain refresh of the
        // login.
        _loginUserName = req.getAttribInfo().getName();
      }
    } else if (!_bLoggedIn) {
      usage("Clients MUST request Login before requesting items");
    }
  }
  // The handle is filled in completely before queueRequest() at the end, because from then on the
  // session thread can find it through the message.
  SmartPtr<common::HandleSetInt> handle = getHandleTablePtr()->acquireHandle();
  handle->setClient(client);
  handle->setClosure(closure);
  if (queueInt != nullptr) handle->setEventQueueInt(SmartPtr<common::EventQueueInt>(queueInt));
  handle->setEventSourceHandler(this);
  if (generatesCompletionEvents()) handle->setWantsCompletionEvents();
  handle->setInterestSpecType(VELItemIntSpecEnum);
  // Kept on the handle because reissueClient() reads it to learn whether the stream was opened as
  // private.
  handle->setIndicationMask(req.getIndicationMask());
  if (req.getHintMask() & message::ReqMsg::AttribInfoFlag) {
    handle->setItemName(req.getAttribInfo().getName());
  }
  // Read back later by unsubscribe() and reissueClient() to recognise the login, and by submit()
  // to match the message's domain.
  handle->setDomainType(req.getMsgModelType());
  common::Handle* applicationHandle = handle->getApplicationHandle();
  queueRequest(SmartPtr<HandleInt>(handle.get()), req);
  return applicationHandle;
}

void VELConsumerImpl::unregisterClient(common::Handle* handle, const VELIntSpec* interestSpec) {
  // A null handle is valid input and means closing the consumer's item streams together.
  if (handle == nullptr) {
    unsubscribeAll(interestSpec);
    return;
  }
  SmartPtr<HandleInt> valid = getHandleTablePtr()->validateHandle(handle);
  // A handle the table does not know is ignored, whereas one that is known but inactive throws
  // below.
  if (valid.isNull()) return;
  if (!valid->isActive()) {
    usage(kClosed, "An allready unregistered handle passed into VELConsumer::unregisterClient()");
  }
  switch (valid->getInterestSpecType()) {
    case VELConnectionIntSpecEnum:
    case VELCmdErrorIntSpecEnum:
      unregisterClientImpl(*handle);
      return;
    case VELItemIntSpecEnum:
      unsubscribe(valid, interestSpec);
      return;
    default:
      usage("An invalid InterestSpecType passed into VELConsumer::unregisterClient()");
  }
}

void VELConsumerImpl::unsubscribe(const SmartPtr<HandleInt>& handle,
                                  const VELIntSpec* interestSpec) {
  SmartPtr<VELCloseReqMsg> close(new VELCloseReqMsg);
  close->setHandleIntPtr(handle);
  // Done on the calling thread before the close is queued. A second unregister, a reissue or a
  // submit on this handle is thus refused at once, even while the close is still waiting.
  static_cast<common::HandleSetInt*>(handle.get())->setInactive();
  // Closing the login clears the flag immediately, so new item requests are refused and a new
  // login may be requested without waiting for the session thread.
  if (handle->getDomainType() == 1) {
    std::lock_guard<std::mutex> g(_loginMutex);
    _bLoggedIn = false;
  }
  attachRequest(*close, interestSpec);
  put(close.get());
}

void VELConsumerImpl::unsubscribeAll(const VELIntSpec* interestSpec) {
  SmartPtr<VELCloseAllReqMsg> close(new VELCloseAllReqMsg);
  // The message names the consumer instead of a handle, since it applies to no single stream.
  close->_pEventSourceHandler = this;
  attachRequest(*close, interestSpec);
  put(close.get());
}

// Checks the handle, the login, the spec and the flags in that order, and then decides on up to
// two messages: the stream's own request and a reissue of all streams.
void VELConsumerImpl::reissueClient(common::Handle* handle, const VELIntSpec* interestSpec) {
  if (handle == nullptr) usage("NULL handle passed into VELConsumer::reissueClient()");
  SmartPtr<HandleInt> valid = getHandleTablePtr()->validateHandle(handle);
  if (valid.isNull() || !valid->isActive()) {
    usage(kClosed, "An already unregistered handle passed into VELConsumer::reissueClient()");
  }
  if (!isLoggedIn()) usage(kClosed, "VELConsumer::reissueClient() called after login was closed");
  if (interestSpec == nullptr) usage("NULL InterestSpec passed into VELConsumer::reissueClient()");
  const message::ReqMsg* req = requestOf(specMsg(interestSpec));
  if (req == nullptr) {
    usage(
        "NULL message Or An invalid Message passed into VELConsumer::reissueClient(), should be a "
        "ReqMsg");
  }
  const unsigned char it = req->getInteractionType();
  const bool pause = it & message::ReqMsg::PauseFlag;
  const bool image = it & message::ReqMsg::InitialImageFlag;
  const bool interest = it & message::ReqMsg::InterestAfterRefreshFlag;
  // Accepts pause alone, interest alone, or image together with interest. Pause combined with
  // another flag is refused, and so is an image without interest, although a first item request
  // may ask for just that.
  if (it == 0 || (pause && (it & ~message::ReqMsg::PauseFlag)) || (image && !interest)) {
    usage("An invalid InteractionType passed into VELConsumer::reissueClient()");
  }
  if (req->getHintMask() & message::ReqMsg::PayloadFlag) {
    usage(
        "VELConsumer::reissueClient() Event source does not support request messages with "
        "payloads");
  }
  // Item handles keep these defaults: only their own request is sent again.
  bool resend = true;
  bool reissueAll = false;
  if (valid->getDomainType() == 1) {
    const bool hasInfo = req->getHintMask() & message::ReqMsg::AttribInfoFlag;
    std::lock_guard<std::mutex> g(_loginMutex);
    // Three outcomes for a login. If the stored name is "u1" and the request brings "u2" with name
    // type 3, the new name is stored and only the login is sent. Otherwise, with the image flag,
    // the login is sent and all streams are reissued. Without that flag, as for a pause, only the
    // reissue-all goes out.
    if (hasInfo && req->getAttribInfo().getNameType() == 3 &&
        req->getAttribInfo().getName() != _loginUserName) {
      _loginUserName = req->getAttribInfo().getName();
    } else if (image) {
      reissueAll = true;
    } else {
      resend = false;
      reissueAll = true;
    }
  }
  if (resend) {
    // Privacy is fixed when a stream is opened. Adding the flag to a standard stream throws, while
    // leaving it out on a private stream is corrected below before the request is encoded.
    const bool handlePrivate = valid->getInterestSpecType() == VELItemIntSpecEnum &&
                               (valid->getIndicationMask() & message::ReqMsg::PrivateStreamFlag);
    const bool msgPrivate = req->getIndicationMask() & message::ReqMsg::PrivateStreamFlag;
    if (!handlePrivate && msgPrivate) {
      usage("Invalid attempt to add PrivateStreamFlag to a standard stream.");
    }
    if (handlePrivate && !msgPrivate) {
      // The caller's message is changed: a private stream stays private.
      const_cast<message::ReqMsg*>(req)->setIndicationMask(static_cast<unsigned char>(
          req->getIndicationMask() | message::ReqMsg::PrivateStreamFlag));
    }
    queueRequest(valid, *req);
  }
  // Queued after the login's own request when both are sent, so the new login goes into the queue
  // ahead of the reissue.
  if (reissueAll) {
    SmartPtr<VELReissueAllReqMsg> all(new VELReissueAllReqMsg);
    all->_pEventSourceHandler = this;
    attachRequest(*all, interestSpec);
    put(all.get());
  }
}

// Reports a bad submit without throwing: the text is stored and logged, and an error event
// carrying the same id and closure is queued. Returning the id lets the application match that
// event to its call.
unsigned VELConsumerImpl::rejectSubmit(const VELCmd& cmd, unsigned id, const char* text,
                                       void* closure) {
  {
    std::lock_guard<std::mutex> g(_loginMutex);
    _lastErrorText = text;
  }
  log(1, text);
  VELErrorStatus status;
  status.setState(VELErrorStatus::StateFailed);
  status.setStatusCode(VELErrorStatus::StatusCodeRefused);
  status.setStatusText(QMX_String(text));
  sendErrorMessage(cmd, id, status, closure);
  return id;
}

unsigned VELConsumerImpl::submit(const VELCmd* cmd, void* closure) {
  // Drawn before the checks, so rejected commands use up an id as well.
  const unsigned id = _pIdGenerator != nullptr ? static_cast<unsigned>(_pIdGenerator->next()) : 0u;
  // With no command there is nothing to attach to an error event, so the id is returned and
  // nothing is reported.
  if (cmd == nullptr) return id;
  // The downcast below depends on this test, as the type number is the only check made on the
  // command's class.
  if (cmd->getCmdType() != VELHandleItemCmdEnum) {
    return rejectSubmit(
        *cmd, id,
        "An invalid VELCmd passed in VELConsumer::submit(), it should be VELHandleItemCmd",
        closure);
  }
  const auto& hcmd = static_cast<const VELHandleItemCmd&>(*cmd);
  if (hcmd.getHandle() == nullptr) {
    return rejectSubmit(
        *cmd, id, "NULL handle passed into VELHandleItemCmd during VELConsumer::submit() call",
        closure);
  }
  SmartPtr<HandleInt> handle = getHandleTablePtr()->validateHandle(hcmd.getHandle());
  if (handle.isNull()) {
    // The handle names no registration any more: still reported, so the
    // returned id never goes unanswered.
    return rejectSubmit(
        *cmd, id, "An already unregistered handle passed into VELConsumer::submit()", closure);
  }
  if (!handle->isActive()) {
    return rejectSubmit(
        *cmd, id, "An already unregistered handle passed into VELConsumer::submit()", closure);
  }
  if (!isLoggedIn()) {
    return rejectSubmit(*cmd, id, "VELConsumer::submit() called after login was closed", closure);
  }
  static const char* kNotGeneric =
      "NULL message Or An invalid Message passed into VELConsumer::submit(), should be a "
      "GenericMsg";
  const common::Msg* msg = hcmd.getMsg();
  if (msg == nullptr) return rejectSubmit(*cmd, id, kNotGeneric, closure);
  // The message must belong to the domain the stream was opened with, which subscribe() stored on
  // the handle.
  if (handle->getDomainType() != msg->getMsgModelType()) {
    return rejectSubmit(*cmd, id,
                        "Invalid Handle Or Message with invalid MessageModelType passed into "
                        "VELConsumer::submit() ",
                        closure);
  }
  const auto* generic =
      msg->getMsgType() == 3 ? dynamic_cast<const message::GenericMsg*>(msg) : nullptr;
  if (generic == nullptr) return rejectSubmit(*cmd, id, kNotGeneric, closure);
  XnlMsg wire{};
  message::GenericMsgTranslator::internalEncode(generic, wire);
  // A service name does not reject the submit. The flag is cleared in the wire form only, so the
  // application's message stays unchanged, the command is still sent, and the notice goes to the
  // log and getLastErrorText() instead of an error event.
  if ((generic->getHintMask() & message::GenericMsg::AttribInfoFlag) &&
      (generic->getAttribInfo().getHintMask() & message::AttribInfo::ServiceNameFlag)) {
    static const char* kDropped =
        "VELConsumer::submit() received GenericMsg with ServiceName in the AttribInfo, dropping "
        "ServiceName on the message";
    {
      std::lock_guard<std::mutex> g(_loginMutex);
      _lastErrorText = kDropped;
    }
    log(1, kDropped);
    wire.genericMsg.genericKey.flags &= static_cast<uint16_t>(~LYNX_KEY_HAS_SERVICE_ID);
  }
  SmartPtr<VELGenericMsg> out(new VELGenericMsg);
  out->_pEventSourceHandler = this;
  // A clone, because the application may destroy its command once submit() returns. Together with
  // the id and closure below, it gives the session thread what sendErrorMessage() needs to report
  // a later failure under the same id.
  out->_pCmd.reset(cmd->clone());
  out->setLynxMsg(&wire);
  out->setHandleIntPtr(handle);
  out->_cmdId = id;
  out->_closure = closure;
  put(out.get());
  return id;
}

}  // namespace sessionLayer
}  // namespace qmx
