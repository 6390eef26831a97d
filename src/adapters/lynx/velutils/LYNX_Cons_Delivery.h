// Delivery of one wire message to one client of a consumer connection: an
// item event message from the connection's pool carries a deep copy of the
// message to the client's session (common::HandOverBatch::put, so the
// responses of one read batch go to their session together). A message for
// a handle that is no longer active is given back at once, so delivery never
// drains the pool.
#pragma once

#include "foundation/Support/OS/StockedPtr.h"
#include "events/Event/Handle.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace common {
class EventSourceFactory;
class Message;
}  // namespace common
namespace logger {
class ComponentLogger;
}
namespace sessionLayer {

class VEL_Cons_Connection;

// `session` null: the handle's own event source factory. True when the event
// was handed over. The event takes its reference from `handle`: from a
// StockedPtr without changing the count (the entries that serve a stream).
bool deliverLynxMsg(VEL_Cons_Connection& connection, support::StockedPtr<common::HandleInt>& handle,
                    common::EventSourceFactory* session, const XnlMsg* msg, bool final);
bool deliverLynxMsg(VEL_Cons_Connection& connection, support::SmartPtr<common::HandleInt>& handle,
                    common::EventSourceFactory* session, const XnlMsg* msg, bool final);
bool deliverLynxMsg(VEL_Cons_Connection& connection, common::HandleInt* handle,
                    common::EventSourceFactory* session, const XnlMsg* msg, bool final);

// The handle's own settings the consumer utilities keep; every handle the
// sessions hand over can take them (a handle of another kind is left as
// it is).
inline common::HandleSetInt* settable(common::HandleInt* h) {
  return dynamic_cast<common::HandleSetInt*>(h);
}
inline void setHandleRequestFlags(common::HandleInt* h, unsigned short flags) {
  if (auto* s = settable(h)) s->setRequestFlags(flags);
}
inline void setHandlePriority(common::HandleInt* h, unsigned cls, unsigned count) {
  if (auto* s = settable(h)) {
    s->setPriorityClass(static_cast<unsigned short>(cls));
    s->setPriorityCount(count);
  }
}
inline void setHandlePauseRequested(common::HandleInt* h, bool pause) {
  if (auto* s = settable(h)) s->setPauseRequested(pause);
}
inline void setHandleVersion(common::HandleInt* h, unsigned char major, unsigned char minor) {
  if (auto* s = settable(h)) s->setVersion(major, minor);
}

// Asks for the lines of a handle that a delivery to it reads, only to be
// read. Not the count's line: the event's reference comes from the entry's
// stock, and the line stays with the thread that releases the events.
inline void prefetchHandle(const common::HandleInt* h) {
  if (h != nullptr) h->prefetchForCheck();
}

// A new "Connections" component logger of the context's application
// logger (destroy it when done); null when the context has none.
logger::ComponentLogger* connectionsLogger();

// The final-message rule: the stream is gone after this message.
bool isFinalLynxMsg(const XnlMsg* msg);

}  // namespace sessionLayer
}  // namespace qmx
