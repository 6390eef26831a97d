// The message and event model.
//
// Message: the reference-counted unit that travels between threads. It is
// threaded onto one queue at a time through its own link, so queuing never
// allocates. The count starts at 0; the holder whose release brings it back
// to 0 calls dispose(), which deletes the message or returns it to its pool.
//
// EventMsg: a message that carries an event to an event queue. It holds a
// counted reference to the handle of the event stream.
//
// Event: what a client receives in processEvent(). A concrete event class
// derives from an Event subclass first and an EventMsg subclass second, so one
// object both travels on the queue and is handed to the client; its
// setHandleInt() stores the counted reference in the message part and the
// same pointer, uncounted, in the event part.
//
// Client: the application's callback. The event passed to processEvent() is
// valid for the call only; clone() it to keep it, destroy() the clone later.
#pragma once

#include <cstdint>

#include "events/Event/Handle.h"
#include "foundation/Support/OS/ReferenceCounted.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Util/Struct/KVTLink.h"

namespace qmx {
namespace common {

class Event;
class EventQueue;
class EventSource;
class EventSourceHandler;
class InterestSpec;

// Message types the framework itself uses (each subsystem defines its own).
enum CommonMsgType : int32_t {
  COMPL_EVENT_MSG_TYPE = 2,
  INTEREST_SPEC_OPEN_REQ_MSG_TYPE = 3,
  INTEREST_SPEC_CLOSE_REQ_MSG_TYPE = 4,
  INTEREST_SPEC_CLOSE_ALL_REQ_MSG_TYPE = 5,
  LOGGER_NOTIFY_EVENT_MSG_TYPE = 201,
};

// Event types of the toolkit's event classes; clients switch on these.
enum CommonEventType : int32_t {
  COMPL_EVENT_TYPE = 2,
  MARKET_DATA_ITEM_EVENT_TYPE = 101,
  MARKET_DATA_DICT_EVENT_TYPE = 102,
  MARKET_DATA_SVC_EVENT_TYPE = 103,
  PUB_ERROR_EVENT_TYPE = 106,
  MARKET_DATA_ITEM_CONT_REPLY_EVENT_TYPE = 107,
  ENTITLEMENTS_AUTHENTICATION_EVENT_TYPE = 111,
  CONNECTION_EVENT_TYPE = 112,
  MARKET_DATA_MANAGED_ACTIVE_ITEMS_PUB_EVENT_TYPE = 113,
  MARKET_DATA_MANAGED_INACTIVE_ITEMS_PUB_EVENT_TYPE = 114,
  MARKET_DATA_MANAGED_PUB_MIRRORING_MODE_EVENT_TYPE = 115,
  MARKET_DATA_MANAGED_ITEM_CONT_REQ_PUB_EVENT_TYPE = 116,
  MARKET_DATA_MANAGED_ACTIVE_CLIENT_SESSION_PUB_EVENT_TYPE = 117,
  MARKET_DATA_MANAGED_INACTIVE_CLIENT_SESSION_PUB_EVENT_TYPE = 118,
  VEL_ITEM_EVENT_TYPE = 119,
  VEL_ACTIVE_CLIENT_SESSION_EVENT_TYPE = 120,
  VEL_INACTIVE_CLIENT_SESSION_EVENT_TYPE = 121,
  VEL_SOLICITED_ITEM_EVENT_TYPE = 122,
  VEL_CMD_ERROR_EVENT_TYPE = 123,
  LOGGER_NOTIFY_EVENT_TYPE = 201,
  AUTHORIZATION_AGENT_EVENT_TYPE = 301,
};

class Message : public support::ReferenceCounted, public KVTSLink0 {
 public:
  explicit Message(int32_t type) : type_(type) {}
  // A copy is a new message: no holders and on no queue.
  Message(const Message& other)
      : support::ReferenceCounted(other), KVTSLink0(), type_(other.type_) {}
  Message& operator=(const Message&) = delete;
  ~Message() override;

  virtual bool isEventMsg() const { return false; }
  virtual bool hasEventSource() const = 0;
  // The event source handler the message concerns.
  virtual EventSourceHandler* getEventSourceHandlerPtr() const = 0;

  int32_t getMsgType() const { return type_; }

  // The toolkit does not count messages: both are always 0.
  static int32_t getTotalMessageCount() { return 0; }
  static int32_t getTotalCreatedMessageCount() { return 0; }

 private:
  const int32_t type_;
};

class EventMsg : public Message {
 public:
  explicit EventMsg(int32_t type) : Message(type) {}
  EventMsg(const EventMsg& other) : Message(other), handle_(other.handle_) {}
  ~EventMsg() override;

  bool isEventMsg() const override { return true; }

  // The event part of the concrete object.
  virtual const Event* getAsEvent() const = 0;
  // Attaches the stream's handle (counted here, uncounted in the event part).
  virtual void setHandleInt(support::SmartPtr<HandleInt>& handle) = 0;
  // A new message for the same handle; the caller takes the first reference.
  virtual EventMsg* cloneEventMsg() const = 0;

  // The counted handle reference; empty until setHandleInt().
  const support::SmartPtr<HandleInt>& getHandleIntPtr() const { return handle_; }

 protected:
  support::SmartPtr<HandleInt> handle_;
};

class Event {
 public:
  explicit Event(int32_t type) : type_(type) {}
  Event(const Event&) = default;
  Event& operator=(const Event&) = delete;

  // The toolkit's events return themselves with one more reference;
  // release it with destroy().
  virtual Event* clone() const = 0;
  virtual void destroy() = 0;
  virtual ~Event();

  int32_t getEventType() const { return type_; }

  // These four read through the handle; every event that comes through an
  // event queue carries one.
  EventQueue& getEventQueue() const;
  EventSource& getEventSource() const;
  const InterestSpec& getInterestSpec() const;
  void* getClosure() const;

  // The handle of the event stream (uncounted; the message part holds the
  // reference). Null until the producer attaches one.
  HandleInt* getHandleInt() const { return eventHandle_; }

  // Milliseconds since setCreationTime(), truncated toward zero; 0 for an
  // event that was never stamped.
  int32_t getEventAge() const;
  // Stamps the event with the monotonic clock.
  void setCreationTime();
  // Stamps the event with a time already read from the monotonic clock
  // (nanoseconds), so events made from one input share one clock read.
  void setCreationTime(int64_t monotonicNs);

  // Marks the event after which the stream ends; such an event is still
  // delivered when the handle became inactive after it was queued.
  bool isLastEventFromEventStream() const { return lastEventFromEventStream_; }
  void setLastEventFromEventStream(bool last) { lastEventFromEventStream_ = last; }

 protected:
  void setHandlePtr(HandleInt* handle) { eventHandle_ = handle; }

 private:
  const int32_t type_;
  HandleInt* eventHandle_ = nullptr;
  bool lastEventFromEventStream_ = false;
  bool stamped_ = false;
  int64_t creationTimeNs_ = 0;
};

class Client {
 public:
  // Called on the thread that dispatches the event queue, once per event.
  virtual void processEvent(const Event& event) = 0;
  virtual ~Client();
};

}  // namespace common
}  // namespace qmx
