// The agent event and its event message in one object. It lives by the
// reference count of its message part: clone() adds a reference and returns
// the same object, destroy() drops one.
#pragma once

#include "entitlement/Authorization/AuthorizationAgentEvent.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace vosk {

class CVoskAgentImpl;

class CVoskAgentEventMsg final : public AuthorizationAgentEvent, public common::EventMsg {
 public:
  // An ordinary event (message type 301).
  CVoskAgentEventMsg();
  // Message type `type`; type 2 (completion) also marks the event as the
  // last of its stream, so the queue delivers it after the handle closed.
  explicit CVoskAgentEventMsg(common::CommonMsgType type);
  ~CVoskAgentEventMsg() override;

  void setState(AuthorizationAgentEventStatus::State s) { status.setState(s); }
  void setStatusCode(AuthorizationAgentEventStatus::StatusCode c) { status.setStatusCode(c); }
  void setStatusText(const common::QMX_String& text) { status.setStatusText(text); }
  void setEventStreamClosedByEventSource(bool closed) { setLastEventFromEventStream(closed); }
  // Keeps the agent (the handle's handler) alive while the event is queued.
  void setAgent(const support::SmartPtr<CVoskAgentImpl>& agent);

  common::Event* clone() const override;
  void destroy() override;
  const common::Event* getAsEvent() const override { return this; }
  void setHandleInt(support::SmartPtr<common::HandleInt>& handle) override;
  bool hasEventSource() const override { return true; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override;
  // A new ordinary message (type 301) with the same handle, closed flag and
  // status; no reference taken yet.
  common::EventMsg* cloneEventMsg() const override;

 private:
  support::SmartPtr<CVoskAgentImpl> agent_;
};

}  // namespace vosk
}  // namespace qmx
