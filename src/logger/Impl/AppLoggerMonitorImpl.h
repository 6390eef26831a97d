// The logger monitor: an event source (type 201) whose clients receive the
// lines of one application logger as LoggerNotifyEvents.
//
// One class mutex (classMutex()) guards the client lists of every monitor and
// the membership of every application logger's monitor list. Log lines fan
// out to monitors while it is held (see the lock order in
// ApplicationLoggerImpl.h), so a monitor that has left its logger's list
// under this mutex receives no further line and no fan-out is still running
// through it.
//
// Lifetime: destroy() ends every registration and drops the monitor's own
// pin; each event the monitor made holds a pin as well, because the queue
// reads the event's handle, and the handle names this monitor, when the event
// is dispatched. The object is deleted when the last pin goes.
//
// Events are reused: the thread that lets go of an event (the one that
// dispatched it, such as q's thread in the host front) gives it back to the
// monitor without a lock and frees nothing, and the next line takes it. So
// that thread never frees memory another thread's allocator arena handed
// out, which waits for that arena's lock, held by a logging thread that may
// be off its processor. Surplus events are deleted by the logging thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/Component/ComponentName.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "logger/AppLoggerMonitor.h"

namespace qmx {
namespace config {
class ConfigTree;
}  // namespace config

namespace common {
class Message;
}  // namespace common

namespace logger {

using common::QMX_String;

class ApplicationLoggerImpl;
class LoggerNotifyEventImp;

class AppLoggerMonitorImpl final : public AppLoggerMonitor, public common::EventSourceHandler {
 public:
  AppLoggerMonitorImpl(const common::ComponentName& name, const config::ConfigTree* tree);

  void destroy() override;
  common::Handle* registerLoggerClient(common::EventQueue& queue,
                                       AppLoggerInterestSpec& interestSpec, common::Client& client,
                                       void* closure) override;
  void unregisterLoggerClient(common::Handle* handle) override;

  // Called once by the creating application logger.
  void init(ApplicationLoggerImpl* owner, bool completionEvents);
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  // Ends every registration (completion events as for unregisterLoggerClient).
  void unregisterAllLoggerClients();
  // One event per client whose minimum severity the line meets, in
  // registration order. Takes the class mutex.
  void generateLoggerEvent(const QMX_String& componentName, uint32_t messageId, int16_t severity,
                           const QMX_String& text);
  // The same, for callers that hold the class mutex (the component loggers'
  // fan-out).
  void generateLoggerEventLocked(const QMX_String& componentName, uint32_t messageId,
                                 int16_t severity, const QMX_String& text);

  const QMX_String& getName() const { return _name; }
  const QMX_String& getClassName() const { return _name; }
  bool hasActiveEventStream() const { return false; }
  bool processReqMsg(support::SmartPtr<common::Message>&) override { return false; }
  bool processResponseMsg(support::SmartPtr<common::Message>&) override { return false; }
  common::EventSource* getAsEventSource() override { return this; }
  void setEventSourceName(const QMX_String& name) { setName(name); }
  // Number of registered clients (takes the class mutex).
  unsigned clientCount();

  // The application logger's release ends its monitors this way, holding
  // the class mutex: unlinks from the owner, ends every registration and
  // drops the monitor's own pin.
  void destroyLocked();

  void pin() { _pins.fetch_add(1, std::memory_order_relaxed); }
  void unpin();

  // Any thread, holding a pin: keeps an event of this monitor whose last
  // reference went (its handle already released) for a later line.
  void giveBack(LoggerNotifyEventImp* event);
  // Events given back and kept, for tests (takes the class mutex).
  unsigned idleEventCount();
  // The most events kept between lines; surplus ones given back are deleted
  // by the next line's thread.
  static constexpr unsigned kIdleEventsKept = 64;

  static support::NonReentrantMutex& classMutex();

 private:
  ~AppLoggerMonitorImpl() override;
  void unregisterAllLocked();
  void sendCompletionEvent(const support::SmartPtr<common::HandleSetInt>& spHandleInt);
  // Under the class mutex: an event given back earlier, or a new one; null
  // when memory runs out.
  LoggerNotifyEventImp* takeEventLocked();
  // Takes over what was given back since, keeping at most kIdleEventsKept.
  void collectGivenBackLocked();

  std::vector<support::SmartPtr<common::HandleSetInt>> _clientHandles;
  ApplicationLoggerImpl* _owner = nullptr;
  QMX_String _ownerName;
  QMX_String _name;
  bool _completionEvents = false;
  std::atomic<int32_t> _pins{1};
  // Given back by any thread: a stack pushed without a lock and taken
  // whole by the line's thread.
  std::atomic<LoggerNotifyEventImp*> _givenBack{nullptr};
  // Taken over from _givenBack, under the class mutex.
  LoggerNotifyEventImp* _idle = nullptr;
  unsigned _idleCount = 0;
};

}  // namespace logger
}  // namespace qmx
