// The login state of a VEL consumer over all of its wire connections: one
// record per connection, folded into one aggregate record (record 0), the
// text that describes every connection, the check that all connections
// accepted the login with the same attributes, and the fan-out of login
// success, failure and logout to the domain handlers that watch it.
//
// Session thread only: no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "session/VEL/Impl/LoginMsgAttribInfo.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace sessionLayer {

class Connection;
class SessionLayerPackageClass;
class VELItemEventImplMsg;

// Told of the consumer's login, in registration order.
class VELLoginStatusClient {
 public:
  virtual void processLoginSuccess(const Connection* connection, const XnlBuffer& text,
                                   bool singleOpen, bool allowSuspectData) = 0;
  virtual void processLoginFailure(const Connection* connection, const XnlBuffer& text) = 0;
  virtual void processLogout() = 0;

 protected:
  ~VELLoginStatusClient() = default;
};

class VELLoginStatusProvider {
 public:
  struct loginStatus {
    const Connection* connection = nullptr;  // null for the aggregate record
    uint8_t dataState = 0;
    uint8_t streamState = 0;
    common::QMX_String text;
  };

  VELLoginStatusProvider();
  virtual ~VELLoginStatusProvider();
  VELLoginStatusProvider(const VELLoginStatusProvider&) = delete;
  VELLoginStatusProvider& operator=(const VELLoginStatusProvider&) = delete;

  void addLoginStatusClient(VELLoginStatusClient* client);
  // Removes the first occurrence.
  void removeLoginStatusClient(VELLoginStatusClient* client);

  // A record (data 0, stream 0, no text) for a connection that has none.
  void addNewConnectionToLoginState(const Connection* connection);
  // A connection without a record changes nothing.
  void removeConnectionFromLoginState(const Connection* connection);
  // Copies the states and text into the record of `status.connection`, if
  // there is one; a connection's record recomputes the aggregate.
  void setConnectionLoginState(const loginStatus& status);
  const loginStatus* getConnectionLoginState(const Connection* connection) const;
  const loginStatus& getAggregateLoginState() const { return *_connectionLoginStateMap[0]; }
  // Removes every connection record, last first; the aggregate becomes 0/0.
  void clearConnectionLoginStates();
  void aggregateClientStatus();
  size_t connectionRecordCount() const { return _connectionLoginStateMap.size() - 1; }

  // " on a StreamState: Open(Accepted) plus DataState: Ok  and on b ...";
  // empty without connection records.
  common::QMX_String getLoginStatusText() const;

  // A login refresh or status from the connection of `msg`: records its
  // state, checks its attributes against the reference and notifies.
  void processLoginRefresh(VELItemEventImplMsg* msg);
  void processLoginStatus(VELItemEventImplMsg* msg);

  void notifyLoginSuccess(const Connection* connection, const XnlBuffer& text, bool singleOpen,
                          bool allowSuspectData);
  // Both drop the reference attributes after the clients were called.
  void notifyLoginFailure(const Connection* connection, const XnlBuffer& text);
  void notifyLogout();

  const LoginMsgAttribInfo* getReferenceAttribInfo() const { return _pReferenceAttribInfo.get(); }
  // The attributes of the client's login request; null when none is held.
  const LoginMsgAttribInfo* getRequestAttribInfo() const { return _pRequestAttribInfo.get(); }

 protected:
  void log(int severity, const char* text) const;

  std::vector<VELLoginStatusClient*> _loginStatusClients;
  support::SmartPtr<common::HandleInt> _loginHandle;
  SessionLayerPackageClass* _pPackage;
  std::unique_ptr<LoginMsgAttribInfo> _pReferenceAttribInfo;
  std::unique_ptr<LoginMsgAttribInfo> _pRequestAttribInfo;
  bool _awaitingReferenceAttribInfo = true;
  std::vector<std::unique_ptr<loginStatus>> _connectionLoginStateMap;

 private:
  void processLoginResponse(VELItemEventImplMsg* msg, bool refresh);
  size_t find(const Connection* connection) const;
  void dropReference();
};

}  // namespace sessionLayer
}  // namespace qmx
