// Handles: one record per client registration with an event source.
//
// An event source takes a handle from its handle table, fills it (client,
// closure, queue, handler, a clone of the interest spec) and gives the
// application an opaque Handle* for it: getApplicationHandle(). That value
// names the registration, not the object: it carries the slot of the handle in
// its table and the generation of this hand-out, and it is never dereferenced.
// validateHandle() looks it up in the table itself, so a value that is null,
// from another table, for a registration that has ended (even when the handle
// object has been handed out again or freed since) is refused.
//
// Handles are reference counted. When the last reference goes, the handle is
// cleaned and kept in its table's pool for a while before it is handed out
// again (see HandleTable).
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "foundation/Support/OS/ReferenceCounted.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace common {

class Client;
class EventQueueInt;
class EventSource;
class EventSourceHandler;
class InterestSpec;

// The application's view of a registration: compare, store, hand back.
class Handle {
 public:
  virtual ~Handle();
};

// The reference count of a handle on a cache line of its own. The threads an
// event passes through each read the handle (its vtable pointer first) for
// every event, while only the event's maker and its last holder change the
// count: beside the count those reads would miss whenever the count changed
// on another processor.
class alignas(64) HandleCount : public support::ReferenceCounted {
 public:
  // Asks for the count's line, to be changed, ahead of a release or a new
  // reference; changes nothing.
  void prefetchCount() const {
    __builtin_prefetch(static_cast<const support::ReferenceCounted*>(this), 1, 3);
  }
};

class HandleInt : public Handle, public HandleCount {
 public:
  // Asks for the lines of the handle that the threads an event passes
  // through only read, to be read: the object's first line (the vtable
  // pointer) and the two after the count's (the fields those threads read).
  // Never the count's line: a thread that reads it takes it shared, and the
  // thread that releases the events must then take it back for its next
  // locked change.
  void prefetchForReading() const {
    prefetchForCheck();
    __builtin_prefetch(fields() + 64, 0, 3);
  }
  // The same, for a thread that only checks the handle and names its handler
  // (a delivery): the vtable pointer's line and the first line after the
  // count's (the active flag and the handler), not the line after it. Every
  // line asked for takes a slot among the processor's outstanding misses.
  void prefetchForCheck() const {
    __builtin_prefetch(this, 0, 3);
    __builtin_prefetch(fields(), 0, 3);
  }

  // Active flag set, handler set, handler's event source active and, for a
  // market-data handle, the handler subscribed.
  virtual bool isActive() const = 0;
  virtual Client& getClient() const = 0;
  virtual void* getClosure() const = 0;
  virtual void* getInternalClosure() const = 0;
  virtual EventQueueInt* getEventQueueInt() const = 0;
  virtual EventSourceHandler* getEventSourceHandler() const = 0;
  // Requires a handler.
  virtual EventSource& getEventSource() const = 0;
  // Requires an interest spec.
  virtual const InterestSpec& getInterestSpec() const = 0;
  virtual int32_t getInterestSpecType() const = 0;
  virtual unsigned char getIndicationMask() const = 0;
  virtual const QMX_String& getItemName() const = 0;
  virtual unsigned char getDomainType() = 0;
  virtual bool wantsCompletionEvent() const = 0;
  virtual int32_t getClientChannelID() const = 0;
  virtual unsigned short getRequestFlags() const = 0;
  // Internal and without an event queue.
  virtual bool isInternalHandle() const = 0;
  virtual bool getPauseRequested() const = 0;
  virtual bool needsCopyLynxMsg() const = 0;
  virtual unsigned short getPriorityClass() const = 0;
  virtual uint32_t getPriorityCount() const = 0;
  virtual unsigned char getMajorVersion() const = 0;
  virtual unsigned char getMinorVersion() const = 0;
  // Same object.
  virtual bool operator==(const HandleInt& other) const = 0;
  // The value the application gets for this registration (see the top of
  // this file). Changes with every hand-out of the handle object.
  virtual Handle* getApplicationHandle() const = 0;

  // Returns the handle to its table's pool when its last reference goes.
  void dispose() override = 0;

  // Makes the handle inactive. When it wants completion events, a completion
  // event goes to its event queue, or, without a queue, straight to its
  // client's processEvent() on the calling thread.
  void deactivate();

 private:
  // The first line after the count's: the fields every thread reads.
  const char* fields() const {
    return reinterpret_cast<const char*>(static_cast<const HandleCount*>(this)) +
           sizeof(HandleCount);
  }
};

class HandleSetInt : public HandleInt {
 public:
  virtual void setInactive() = 0;
  virtual void setClient(const Client& client) = 0;
  virtual void setClosure(const void* closure) = 0;
  virtual void setInternalClosure(void* closure) = 0;
  // Takes a reference on the queue (releasing the one held before).
  virtual void setEventQueueInt(const support::SmartPtr<EventQueueInt>& queue) = 0;
  virtual void setEventSourceHandler(const EventSourceHandler* handler) = 0;
  // Holds a clone of `spec` and takes over its type.
  virtual void setInterestSpec(const InterestSpec& spec) = 0;
  virtual void setInterestSpecType(int32_t type) = 0;
  virtual void setIndicationMask(unsigned char mask) = 0;
  virtual void setItemName(const QMX_String& name) = 0;
  virtual void setDomainType(unsigned char type) = 0;
  virtual void setWantsCompletionEvents() = 0;
  virtual void setClientChannelID(int32_t id) = 0;
  virtual void setRequestFlags(unsigned short flags) = 0;
  virtual void setIsInternal(bool internal) = 0;
  virtual void setPauseRequested(bool pause) = 0;
  virtual void setMDHandle() = 0;
  virtual void setNotMDHandle() = 0;
  virtual void setPriorityClass(unsigned short priorityClass) = 0;
  virtual void setPriorityCount(uint32_t priorityCount) = 0;
  virtual void setVersion(unsigned char major, unsigned char minor) = 0;
};

// A pool of handles. Each handle in use holds a reference on its table, so
// a table outlives its handles in use.
//
// A released handle is kept for the time to keep alive (90 s unless set)
// and may be handed out again from that time minus a fifth (80 s); retained
// handles beyond 500 are freed once their time has passed.
class HandleTable : public support::ReferenceCounted {
 public:
  ~HandleTable() override;

  // Keep time of handles released from now on, in milliseconds (reuse after
  // four fifths of it). Values below 5 are refused (no change).
  virtual void setTimeToKeepHandlesActive(int32_t milliseconds) = 0;
  // A new or recycled handle: active, owned by this table.
  virtual support::SmartPtr<HandleSetInt> acquireHandle() = 0;
  // The handle of a registration in progress for a value that
  // getApplicationHandle() gave out; empty for anything else. This base
  // knows no handles.
  virtual support::SmartPtr<HandleInt> validateHandle(Handle* handle);
  // Switches off every handle handed out and not yet released, as the event
  // source that owns the table ends: events still queued for them are then
  // dropped without reaching back into the event source. This base knows no
  // handles.
  virtual void setAllInactive() {}
  // A clean-up pass of the released handles whose time has passed, for a
  // thread with no handle to acquire or release (a timer): without one a
  // table nobody uses keeps them for ever. Bounded as every pass is; the
  // number of handle objects freed. This base knows no handles.
  virtual int collectIdle() { return 0; }

  // A new table; the caller holds the only reference.
  static support::SmartPtr<HandleTable> acquire();
};

}  // namespace common
}  // namespace qmx
