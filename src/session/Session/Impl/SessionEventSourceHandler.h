// Base of the request side of every event source a session creates.
//
// Binds the event framework's handler to a session: the session is the
// handler's factory (so every queued request wakes the session thread), the
// handler keeps the session's service router and offers every registered
// client to it for connection status, holds one package reference for its
// whole life, and adds put_front(), which queues a request ahead of every
// ordinary request (after control-queue events and released parked
// requests).
#pragma once

#include <functional>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "events/Event/EventSourceHandler.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace sessionLayer {

class Connection;
class ConnectionInfoExtended;
class ServiceInfoExtended;
class ServiceRouter;
class SessionInt;
class SessionLayerPackageClass;
class Session;

class SessionEventSourceHandler : public common::EventSourceHandler {
 public:
  // Starts with entitlement state 2 (requests proceed).
  SessionEventSourceHandler(const common::ComponentName& name, const config::ConfigTree* tree,
                            const SessionInt* session);
  ~SessionEventSourceHandler() override;

  using common::EventSourceHandler::registerClientImpl;
  // Registers as the base does, then records the client with the router:
  // a VEL consumer or provider only for its listener-connection interests
  // (124, 125) with `connectionNames` and `sendCurrent`; every other event
  // source offers every client (the router keeps those that ask for
  // connection status). Null when the base gave no handle.
  common::Handle* registerClientImpl(common::EventQueue* queue, const common::InterestSpec& spec,
                                     common::Client& client, void* closure,
                                     const common::QMX_Vector<common::QMX_String>& connectionNames,
                                     bool sendCurrent);
  // Unknown handles are ignored; known ones leave the router first.
  void unregisterClientImpl(common::Handle& handle) override;
  void unregisterAllClientsImpl() override;

  // Queues `msg` ahead of the ordinary requests. Any thread.
  void put_front(support::SmartPtr<common::Message>& msg);
  // The request that ends this event source on the session thread: a
  // shut-down request carrying an internal handle of its own.
  support::SmartPtr<common::Message> makeShutdownRequest();
  // Queues that request behind the ordinary ones. Any thread.
  void queueShutdownRequest();
  // Session thread: hands `msg` to every active stream whose handle `wants`
  // accepts, through the stream's queue. The first gets `msg` itself, each
  // further one its own copy (copied from one taken before any delivery, so
  // a receiver that changes its event changes no other).
  void notifyWantingClients(support::SmartPtr<common::EventMsg>& msg,
                            const std::function<bool(common::HandleInt&)>& wants);

  // Session thread, while the response before them is handled: fetches
  // ahead the memory that handling the two queued behind it will read.
  // `second` (null when none is queued) had its message part fetched a
  // response earlier: its own parts and what it points at directly;
  // `next` had that done a response earlier: what those point at. Only
  // reads what the messages hold: changes and keeps nothing. Empty here.
  virtual void prefetchResponses(const common::Message& next, const common::Message* second) const;

  // Session thread: status the session applied to its router. Empty here.
  virtual void processConnectionStatusMsg4ItemReqMgr(support::SmartPtr<common::Message>& msg,
                                                     ConnectionInfoExtended* record);
  virtual void processServiceStatusMsg4ItemReqMgr(support::SmartPtr<common::Message>& msg,
                                                  ServiceInfoExtended* record);

  void cleanupConnectionInfo();
  void removeConnectionInfo(Connection* connection);

  // The creating session.
  Session& getSession() const;
  SessionInt& getSessionInt() const;
  ServiceRouter* getServiceRouter() const { return router_; }
  SessionLayerPackageClass* getPackage() const { return package_; }

  // Event sources end through their own destroy(), never by reference count.
  void dispose() override {}

 private:
  ServiceRouter* router_;
  SessionLayerPackageClass* package_;
};

}  // namespace sessionLayer
}  // namespace qmx
