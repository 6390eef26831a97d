// The connections of a VEL consumer and the fan-out of their up and down
// status to the domain handlers that watch them. The login-domain handler
// owns the list and answers isLoggedIn(); session thread only.
#pragma once

#include <algorithm>
#include <vector>

namespace qmx {
namespace sessionLayer {

class Connection;
class ConnectionInfo;

class VELConnectionStatusClient {
 public:
  virtual void processConnectionUp(const Connection* connection, const ConnectionInfo& info) = 0;
  virtual void processConnectionDown(const Connection* connection, const ConnectionInfo& info) = 0;

 protected:
  ~VELConnectionStatusClient() = default;
};

class VELConnectionStatusProvider {
 public:
  VELConnectionStatusProvider() = default;
  virtual ~VELConnectionStatusProvider() = default;

  // True while the connection's login for this consumer is open.
  virtual bool isLoggedIn(const Connection* connection) const = 0;

  // Appends (a client added twice is called twice).
  void addConnectionStatusClient(VELConnectionStatusClient* client) {
    _connectionStatusClients.push_back(client);
  }
  // Removes the first occurrence.
  void removeConnectionStatusClient(VELConnectionStatusClient* client) {
    auto it = std::find(_connectionStatusClients.begin(), _connectionStatusClients.end(), client);
    if (it != _connectionStatusClients.end()) _connectionStatusClients.erase(it);
  }
  bool hasConnectionStatusClient(const VELConnectionStatusClient* client) const {
    return std::find(_connectionStatusClients.begin(), _connectionStatusClients.end(), client) !=
           _connectionStatusClients.end();
  }

  void notifyConnectionUp(const Connection* connection, const ConnectionInfo& info) {
    // A client may withdraw while it is called: walk a copy.
    std::vector<VELConnectionStatusClient*> clients = _connectionStatusClients;
    for (VELConnectionStatusClient* c : clients) c->processConnectionUp(connection, info);
  }
  void notifyConnectionDown(const Connection* connection, const ConnectionInfo& info) {
    std::vector<VELConnectionStatusClient*> clients = _connectionStatusClients;
    for (VELConnectionStatusClient* c : clients) c->processConnectionDown(connection, info);
  }

  // In acquisition order; a connection may stand more than once.
  const std::vector<Connection*>& getConnections() const { return _connections; }

 protected:
  std::vector<Connection*> _connections;
  std::vector<VELConnectionStatusClient*> _connectionStatusClients;
};

}  // namespace sessionLayer
}  // namespace qmx
