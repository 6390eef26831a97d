// Failed commands of the open message model. submit() always returns the
// command ID; a command refused then, or later by the session or a wire
// adapter, is reported as a VELCmdErrorEvent (event type 123) to every
// registration of the event source with the command-error interest
// (interest-spec type 123), and to no other.
//
// VELErrorStatus: the status text, a state (1 in every event) and a status
// code (3, or 1 when a connection refused a non-interactive provider's
// message).
//
// VELCmdErrorEventImplMsg (message type 163): the event and its message,
// deleted by its last release. It owns a clone of the failed command and
// carries the closure given to submit(); each further receiver gets its own
// copy through cloneEventMsg().
#pragma once

#include <cstdint>

#include "common/Event/Status.h"
#include "connections/ConnectionMsgs.h"
#include "connections/VEL/VELTypes.h"
#include "events/Event/Cmd.h"
#include "events/Event/Message.h"

namespace qmx {
namespace sessionLayer {

class VELErrorStatus : public common::Status {
 public:
  enum State : int32_t { StateFailed = 1 };
  enum StatusCode : int32_t {
    StatusCodeConnectionRefused = 1,  // a connection refused to send
    StatusCodeRefused = 3,            // every other failure
  };

  VELErrorStatus() = default;
  VELErrorStatus(const VELErrorStatus&) = default;
  VELErrorStatus& operator=(const VELErrorStatus&) = default;
  ~VELErrorStatus() override;

  // Any value is stored as given.
  State getState() const { return _state; }
  void setState(State state) { _state = state; }
  StatusCode getStatusCode() const { return _statusCode; }
  void setStatusCode(StatusCode code) { _statusCode = code; }

 private:
  State _state = StateFailed;
  StatusCode _statusCode = StatusCodeConnectionRefused;
};

class VELCmdErrorEvent : public common::Event {
 public:
  ~VELCmdErrorEvent() override;

  // The copy of the failed command (its getCmdType() tells its class).
  virtual const common::Cmd& getCmd() const = 0;
  // The closure the application gave to submit().
  virtual void* getSubmitClosure() const;

  // The value submit() returned for the failed command.
  uint32_t getCmdID() const { return _cmdID; }
  const VELErrorStatus& getStatus() const { return _status; }

 protected:
  VELCmdErrorEvent() : Event(VELCmdErrorEventEnum) {}

  uint32_t _cmdID = 0;
  VELErrorStatus _status;
};

class VELCmdErrorEventImplMsg : public VELCmdErrorEvent, public ConnectionReplyEventMsg {
 public:
  enum VELCmdErrorEventType : int32_t {
    VELProviderCmdErrorEnum = 1,
    VELConsumerCmdErrorEnum = 2,
  };

  // Stamped with the current time.
  explicit VELCmdErrorEventImplMsg(VELCmdErrorEventType type);
  ~VELCmdErrorEventImplMsg() override;

  // The command copy; a message handed on always holds one (internal check).
  const common::Cmd& getCmd() const override;
  // The submit closure this message carries, for either kind: the message
  // keeps it, so several pending events of one registration each answer
  // their own. Null for any other kind.
  void* getSubmitClosure() const override;

  common::Event* clone() const override;
  void destroy() override;
  void setHandleInt(SmartPtr<HandleInt>& handle) override;
  const common::Event* getAsEvent() const override { return this; }
  // A new message for a further receiver: same kind, handle, flag, handler,
  // command ID, status, closure and connection, and its own command copy.
  // The caller takes the first reference.
  common::EventMsg* cloneEventMsg() const override;
  // True, so the session routes the message to its handler.
  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return _pEventSourceHandler; }

  // Filled by the creator before the message is handed on.
  void setEventSourceHandler(EventSourceHandler* handler) { _pEventSourceHandler = handler; }
  // Keeps cmd.clone() (replacing a copy held before).
  void setCmd(const common::Cmd& cmd);
  void setCmdID(uint32_t id) { _cmdID = id; }
  void setStatus(const VELErrorStatus& status) { _status = status; }
  void setSubmitClosure(void* closure) { _submitClosure = closure; }
  VELCmdErrorEventType getErrorEventType() const { return _errorEventType; }

 private:
  EventSourceHandler* _pEventSourceHandler = nullptr;
  common::Cmd* _pCmd = nullptr;  // owned
  VELCmdErrorEventType _errorEventType;
  void* _submitClosure = nullptr;  // the application's, never dereferenced
};

}  // namespace sessionLayer
}  // namespace qmx
