// The VEL consumer's login-domain handler. It owns the consumer's wire
// connections: a new login acquires one "LYNX" connection per distinct name
// of the session's "connectionList" (each sends the login itself), every
// login response updates the login state of its connection, and the client
// receives the response rewritten to the aggregate state, then a login
// status event that describes every connection. A logout, or an aggregate
// state of Closed, closes the login on every connection and releases them.
// Connection up and down status goes to the connection status clients.
// Session thread only.
#pragma once

#include <vector>

#include "session/VEL/Impl/VELConnectionStatusProvider.h"
#include "session/VEL/Impl/VELLoginStatusProvider.h"
#include "session/VEL/Impl/VELMsgHandler.h"
#include "session/VEL/Impl/VELWatchlistEntry.h"

namespace qmx {
namespace sessionLayer {

class ConnectionStatusMsg;
class VELCloseReqMsg;
class VELConsumerImpl;

class VELUserConnectionMsgHandler : public VELMsgHandler,
                                    public VELConnectionStatusProvider,
                                    public VELLoginStatusProvider,
                                    public VELWatchlistEntryHandler {
 public:
  explicit VELUserConnectionMsgHandler(VELConsumerImpl& consumer);
  ~VELUserConnectionMsgHandler() override;

  void processRequestMsg(support::SmartPtr<common::Message>& msg) override;
  void processResponseMsg(support::SmartPtr<common::Message>& msg) override;
  void cleanup() override;
  bool isLoggedIn(const Connection* connection) const override;

  // At process exit: forgets the connections without releasing them.
  void atexitCleanup();

  bool hasConnections() const { return !_connections.empty(); }
  size_t shuttingDownCount() const { return _shuttingDownConnections.size(); }

 private:
  void processLoginRequestMsg(VELReqMsg* req);
  void instantiateConnections(VELReqMsg* req);
  void processCloseReqMsg(VELCloseReqMsg* close);
  void destroyConnections(support::SmartPtr<common::Message>& close);
  void processConnectionRelease(Connection* connection);
  void processClientShutdownReply(const Connection* connection);
  void processConnectionStatusMessage(ConnectionStatusMsg* msg);
  void processLoginResponseMsg(VELItemEventImplMsg* msg);
  void modifyLoginAttributeInfo(VELItemEventImplMsg* msg);
  void closeAllConnections();
  void putOnAll(support::SmartPtr<common::Message>& msg);
  bool listed(const Connection* connection) const;
  void logLine(int severity, const char* text) const { log(severity, text); }

  VELConsumerImpl& _consumer;
  bool _aggregateClosed = false;
  std::vector<Connection*> _shuttingDownConnections;
};

}  // namespace sessionLayer
}  // namespace qmx
