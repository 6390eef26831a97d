#include "adapters/lynx/velutils/LYNX_Cons_Delivery.h"

#include "common/Context/Context.h"
#include "connections/VEL/Connections/VEL_Cons_Connection.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/HandOverBatch.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {

bool deliverLynxMsg(VEL_Cons_Connection& connection, common::HandleInt* handle,
                    common::EventSourceFactory* session, const XnlMsg* msg, bool final) {
  if (handle == nullptr) return false;
  support::SmartPtr<common::HandleInt> h(handle);
  return deliverLynxMsg(connection, h, session, msg, final);
}

namespace {

// The event's reference: a copy of a plain pointer's, or one of the stock.
void giveHandle(VELItemEventImplMsg* event, support::SmartPtr<common::HandleInt>& held) {
  event->setHandleInt(held);
}
void giveHandle(VELItemEventImplMsg* event, support::StockedPtr<common::HandleInt>& held) {
  event->adoptHandleInt(held.handOut());
}

template <class Held>
bool deliverFrom(VEL_Cons_Connection& connection, Held& held, common::EventSourceFactory* session,
                 const XnlMsg* msg, bool final) {
  common::HandleInt* handle = held.get();
  if (handle == nullptr || msg == nullptr) return false;
  if (session == nullptr) {
    common::EventSourceHandler* h = handle->getEventSourceHandler();
    session = h != nullptr ? h->getEventSourceFactoryPtr() : nullptr;
  }
  if (session == nullptr || !handle->isActive()) return false;
  // Every client gets its own copy: the session reads the event later, on
  // its own thread, so nothing the adapter reuses may be handed over.
  VELItemEventImplMsg* event = connection.getMessage();
  if (event == nullptr) event = VELItemEventImplMsg::create();
  if (event == nullptr) return false;
  event->setConnectionPtr(&connection);
  giveHandle(event, held);
  event->setLynxMsg(msg, true);
  event->setLastEventFromEventStream(final);
  common::HandOverBatch::put(session, event);
  return true;
}

}  // namespace

bool deliverLynxMsg(VEL_Cons_Connection& connection, support::SmartPtr<common::HandleInt>& held,
                    common::EventSourceFactory* session, const XnlMsg* msg, bool final) {
  return deliverFrom(connection, held, session, msg, final);
}

bool deliverLynxMsg(VEL_Cons_Connection& connection,
                    support::StockedPtr<common::HandleInt>& held,
                    common::EventSourceFactory* session, const XnlMsg* msg, bool final) {
  return deliverFrom(connection, held, session, msg, final);
}

logger::ComponentLogger* connectionsLogger() {
  try {
    logger::ApplicationLogger* app =
        logger::ApplicationLogger::acquire(common::QMX_String(common::Context::getName()));
    if (app == nullptr) return nullptr;
    logger::ComponentLogger* log = app->createComponentLogger(common::QMX_String("Connections"));
    app->release();
    return log;
  } catch (...) {
    // No logger configured for the context: the utilities log nothing.
    return nullptr;
  }
}

bool isFinalLynxMsg(const XnlMsg* m) {
  switch (m->msgBase.mClass) {
    case LYNX_MC_REFRESH: {
      uint8_t s = m->refreshMsg.state.streamState;
      return s == LYNX_STREAM_CLOSED_RECOVER || s == LYNX_STREAM_CLOSED ||
             s == LYNX_STREAM_REDIRECTED ||
             ((m->refreshMsg.refreshFlags & LYNX_REFRESH_COMPLETE) &&
              s == LYNX_STREAM_NON_STREAMING);
    }
    case LYNX_MC_STATUS: {
      if (!(m->statusMsg.statusFlags & LYNX_STATUS_HAS_STATE)) return false;
      uint8_t s = m->statusMsg.state.streamState;
      return s == LYNX_STREAM_CLOSED_RECOVER || s == LYNX_STREAM_CLOSED ||
             s == LYNX_STREAM_REDIRECTED;
    }
    case LYNX_MC_CLOSE:
      return true;
    default:
      return false;
  }
}

}  // namespace sessionLayer
}  // namespace qmx
