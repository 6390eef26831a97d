/*
 * Hands each log line to a monitor's registered clients by putting one event per interested client
 * on that client's queue. Registration stores a handle carrying the queue, client, interest spec
 * and closure; the fan-out walks these handles, and unregistering removes them, queuing a
 * completion event first where the handle wants one. These steps share the handle list under the
 * class mutex, while giving events back and counting pins rely on atomics alone. init comes before
 * the first registration, because it sets the completion flag that registering copies into the
 * handle.
 */
#include "logger/Impl/AppLoggerMonitorImpl.h"

#include <cstdio>
#include <new>

#include "common/Exception/InvalidUsageException.h"
#include "events/Event/ComplEvent.h"
#include "events/Event/EventQueue.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/AppLoggerInterestSpec.h"
#include "logger/Impl/ApplicationLoggerImpl.h"
#include "logger/Impl/LoggerNotifyEventImp.h"

namespace qmx {
namespace logger {

using common::Exception;
using common::GeneralExceptionStatus;
using common::HandleInt;
using common::HandleSetInt;
using support::Guard;
using support::NonReentrantMutex;
using support::SmartPtr;

namespace {

// Null references can only come from a caller that dereferenced a null
// pointer; the check reads the address through a volatile so that it is
// not folded away.
template <class T>
bool isNullReference(T& ref) {
  T* volatile address = &ref;
  return address == nullptr;
}

// The completion event of a monitor registration: message and event type 2,
// the last event of its stream. Like the logger events it pins the monitor
// until it is gone.
class LoggerComplEvent final : public common::ComplEvent, public common::EventMsg {
 public:
  explicit LoggerComplEvent(AppLoggerMonitorImpl* monitor)
      : EventMsg(common::COMPL_EVENT_MSG_TYPE), _monitor(monitor) {
    setLastEventFromEventStream(true);
    _monitor->pin();
  }
  ~LoggerComplEvent() override {
    // The handle goes before the pin: it names the monitor, which unpin may delete.
    handle_.release();
    setHandlePtr(nullptr);
    _monitor->unpin();
  }
  // Shares the object instead of copying it: the count goes up by one, so every clone needs its
  // own destroy(). cloneEventMsg below makes a real second event, with its own pin and the same
  // handle.
  Event* clone() const override {
    const_cast<LoggerComplEvent*>(this)->incrementReference();
    return const_cast<LoggerComplEvent*>(this);
  }
  void destroy() override {
    if (decrementReference() == 0) dispose();
  }
  const Event* getAsEvent() const override { return this; }
  void setHandleInt(SmartPtr<HandleInt>& handle) override {
    handle_ = handle;
    setHandlePtr(handle_.get());
  }
  EventMsg* cloneEventMsg() const override {
    auto* copy = new LoggerComplEvent(_monitor);
    SmartPtr<HandleInt> handle(handle_);
    copy->setHandleInt(handle);
    return copy;
  }
  bool hasEventSource() const override { return true; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override {
    return handle_->getEventSourceHandler();
  }

 private:
  AppLoggerMonitorImpl* _monitor;
};

}  // namespace

AppLoggerMonitor::~AppLoggerMonitor() = default;

NonReentrantMutex& AppLoggerMonitorImpl::classMutex() {
  // Never destroyed: loggers torn down at process exit still take it.
  static NonReentrantMutex* mutex = new NonReentrantMutex;
  return *mutex;
}

AppLoggerMonitorImpl::AppLoggerMonitorImpl(const common::ComponentName& name,
                                           const config::ConfigTree* tree)
    : EventSourceHandler(name, tree), _name(name.getName()) {}

AppLoggerMonitorImpl::~AppLoggerMonitorImpl() {
  // No pin is left, so no thread is giving an event back.
  LoggerNotifyEventImp* lists[] = {_idle, _givenBack.exchange(nullptr, std::memory_order_acquire)};
  for (LoggerNotifyEventImp* event : lists) {
    while (event != nullptr) {
      LoggerNotifyEventImp* next = event->nextIdle();
      delete event;
      event = next;
    }
  }
}

// A failed exchange loads the current head into top, so the link is rewritten on each try. Nothing
// pops a single event, so a head that was taken and pushed again in between is still the right
// link. The release order publishes the event and its link to the acquiring exchange that takes
// the stack.
void AppLoggerMonitorImpl::giveBack(LoggerNotifyEventImp* event) {
  LoggerNotifyEventImp* top = _givenBack.load(std::memory_order_relaxed);
  do {
    event->setNextIdle(top);
  } while (!_givenBack.compare_exchange_weak(top, event, std::memory_order_release,
                                             std::memory_order_relaxed));
}

// Needs the class mutex. Detaches the whole stack in one exchange, then keeps events up to the
// limit. With 62 idle and five given back, two are kept, the count reaches 64 and the other three
// are deleted.
void AppLoggerMonitorImpl::collectGivenBackLocked() {
  LoggerNotifyEventImp* event = _givenBack.exchange(nullptr, std::memory_order_acquire);
  while (event != nullptr) {
    // Saved first, because setNextIdle overwrites the link and delete frees it.
    LoggerNotifyEventImp* next = event->nextIdle();
    if (_idleCount < kIdleEventsKept) {
      event->setNextIdle(_idle);
      _idle = event;
      ++_idleCount;
    } else {
      delete event;
    }
    event = next;
  }
}

LoggerNotifyEventImp* AppLoggerMonitorImpl::takeEventLocked() {
  if (_idle == nullptr) collectGivenBackLocked();
  LoggerNotifyEventImp* event = _idle;
  if (event == nullptr) return new (std::nothrow) LoggerNotifyEventImp(this);
  _idle = event->nextIdle();
  --_idleCount;
  event->reuse(this);
  return event;
}

unsigned AppLoggerMonitorImpl::idleEventCount() {
  Guard<NonReentrantMutex> lock(classMutex());
  collectGivenBackLocked();
  return _idleCount;
}

void AppLoggerMonitorImpl::init(ApplicationLoggerImpl* owner, bool completionEvents) {
  _owner = owner;
  // Kept here so that the fan-out can name the logger without calling into the owner.
  _ownerName = owner != nullptr ? owner->getName() : QMX_String();
  _completionEvents = completionEvents;
}

// fetch_sub returns the count before the decrement, so 1 marks the last pin. With two completion
// events queued the count is 3; destroyLocked brings it to 2, and the second event's destructor
// finds 1 and deletes the monitor.
void AppLoggerMonitorImpl::unpin() {
  if (_pins.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

common::Handle* AppLoggerMonitorImpl::registerLoggerClient(common::EventQueue& queue,
                                                           AppLoggerInterestSpec& interestSpec,
                                                           common::Client& client, void* closure) {
  if (isNullReference(queue)) {
    common::throwUsageError(GeneralExceptionStatus::StateInvalidCall,
                            QMX_String("NULL queue specified in class [AppLoggerMonitor] in method "
                                       "[registerLoggerClient(...)]"));
  }
  if (isNullReference(client)) {
    common::throwUsageError(GeneralExceptionStatus::StateInvalidCall,
                            QMX_String("NULL client specified in class [AppLoggerMonitor] in "
                                       "method [registerLoggerClient(...)]"));
  }
  // Only the toolkit's own queues carry events.
  auto* queueInt = dynamic_cast<common::EventQueueInt*>(&queue);
  // A queue of some other class fails the cast and gets the same error as a null one.
  if (queueInt == nullptr) {
    common::throwUsageError(GeneralExceptionStatus::StateInvalidCall,
                            QMX_String("NULL queue specified in class [AppLoggerMonitor] in method "
                                       "[registerLoggerClient(...)]"));
  }

  Guard<NonReentrantMutex> lock(classMutex());
  SmartPtr<HandleSetInt> HdInt = getHandleTablePtr()->acquireHandle();
  QMX_VERIFY(HdInt);
  HdInt->setEventQueueInt(SmartPtr<common::EventQueueInt>(queueInt));
  HdInt->setClient(client);
  HdInt->setInterestSpec(interestSpec);
  HdInt->setEventSourceHandler(this);
  HdInt->setClosure(closure);
  if (_completionEvents) HdInt->setWantsCompletionEvents();
  // A handle is listed once: a second entry would give the client every line twice, and
  // unregistering would remove only one of them.
  bool present = false;
  for (const auto& h : _clientHandles) present = present || h == HdInt;
  if (!present) _clientHandles.push_back(HdInt);
  return HdInt->getApplicationHandle();
}

// Needs the class mutex. Both callers drop the handle before releasing it, and lines are queued
// under it too, so no line of this registration is put after its completion event. The new event's
// pin keeps the monitor alive when destroyLocked then drops its own.
void AppLoggerMonitorImpl::sendCompletionEvent(const SmartPtr<HandleSetInt>& spHandleInt) {
  QMX_VERIFY(spHandleInt->getEventQueueInt());
  common::EventQueueInt* queue = spHandleInt->getEventQueueInt();
  auto* event = new LoggerComplEvent(this);
  SmartPtr<common::EventMsg> held(event);
  SmartPtr<HandleInt> handleInt(spHandleInt);
  event->setHandleInt(handleInt);
  queue->put(event);
}

void AppLoggerMonitorImpl::unregisterLoggerClient(common::Handle* handle) {
  if (handle == nullptr) {
    common::throwUsageError(GeneralExceptionStatus::StateInvalidCall,
                            QMX_String("NULL handle specified in class [AppLoggerMonitor] in "
                                       "method [unregisterLoggerClient(...)]"));
  }
  Guard<NonReentrantMutex> lock(classMutex());
  for (auto it = _clientHandles.begin(); it != _clientHandles.end(); ++it) {
    // The match is against the pointer registerLoggerClient returned; a handle not in the list
    // ends the loop with no error and no event.
    if ((*it)->getApplicationHandle() != handle) continue;
    // Sent before the erase, because the call works on a reference to the list element.
    if ((*it)->wantsCompletionEvent()) sendCompletionEvent(*it);
    _clientHandles.erase(it);
    break;
  }
}

void AppLoggerMonitorImpl::unregisterAllLocked() {
  for (const auto& handle : _clientHandles) {
    if (handle->wantsCompletionEvent()) sendCompletionEvent(handle);
  }
  _clientHandles.clear();
}

void AppLoggerMonitorImpl::unregisterAllLoggerClients() {
  Guard<NonReentrantMutex> lock(classMutex());
  unregisterAllLocked();
}

unsigned AppLoggerMonitorImpl::clientCount() {
  Guard<NonReentrantMutex> lock(classMutex());
  return static_cast<unsigned>(_clientHandles.size());
}

void AppLoggerMonitorImpl::generateLoggerEvent(const QMX_String& componentName, uint32_t messageId,
                                               int16_t severity, const QMX_String& text) {
  Guard<NonReentrantMutex> lock(classMutex());
  generateLoggerEventLocked(componentName, messageId, severity, text);
}

void AppLoggerMonitorImpl::generateLoggerEventLocked(const QMX_String& componentName,
                                                     uint32_t messageId, int16_t severity,
                                                     const QMX_String& text) {
  for (const auto& handle : _clientHandles) {
    // The cast holds because registerLoggerClient alone fills the list, and it accepts only this
    // spec type. With a minimum of 3, severity 2 is skipped and 3 passes.
    const auto& spec = static_cast<const AppLoggerInterestSpec&>(handle->getInterestSpec());
    if (static_cast<int32_t>(severity) < spec.getMinSeverity()) continue;
    LoggerNotifyEventImp* event = takeEventLocked();
    // Out of memory: this client misses the line (the log file has it).
    if (event == nullptr) continue;
    SmartPtr<common::EventMsg> held(event);
    // The event may come from the idle list, so these fields are set anew to replace an earlier
    // line's.
    event->setComponentName(componentName);
    event->setAppLoggerName(_ownerName);
    event->setLogID(messageId);
    event->setMessageText(text);
    event->setSeverity(severity);
    SmartPtr<HandleInt> handleInt(handle);
    event->setHandleInt(handleInt);
    handle->getEventQueueInt()->put(event);
  }
}

// Leaving the owner's list stops new lines, the registrations end while the monitor's own pin
// still holds it, and unpin comes last because it may delete the object. The cleared _owner marks
// the monitor as ended, so a repeated call cannot drop that pin twice.
void AppLoggerMonitorImpl::destroyLocked() {
  if (_owner == nullptr) return;
  _owner->removeApplicationLoggerMonitor(this);
  _owner = nullptr;
  unregisterAllLocked();
  unpin();
}

void AppLoggerMonitorImpl::destroy() {
  Guard<NonReentrantMutex> lock(classMutex());
  // The unpin inside may delete this object; nothing touches it afterwards
  // but the guard, which only names the class mutex.
  destroyLocked();
}

}  // namespace logger
}  // namespace qmx
