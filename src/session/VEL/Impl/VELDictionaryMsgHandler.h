// The VEL consumer's dictionary-domain handler: a dictionary request goes
// out on one logged-in connection at a time; a stream that closes before
// its refresh is tried on the next untried connection until all were
// tried. It follows login and connection status over its streams. Session
// thread only.
#pragma once

#include <vector>

#include "session/VEL/Impl/VELConnectionStatusProvider.h"
#include "session/VEL/Impl/VELLoginStatusProvider.h"
#include "session/VEL/Impl/VELMsgHandler.h"
#include "session/VEL/Impl/VELWatchlistEntry.h"

namespace qmx {
namespace sessionLayer {

class SessionLayerPackageClass;

class DictionaryWatchlistEntry : public VELWatchlistEntry {
 public:
  explicit DictionaryWatchlistEntry(const VELReqMsg* req) : VELWatchlistEntry(req) {}
  ~DictionaryWatchlistEntry() override;
  std::vector<Connection*> _triedConnections;
  Connection* _connection = nullptr;
};

class VELDictionaryMsgHandler : public VELMsgHandler,
                                public VELWatchlistEntryHandler,
                                public VELLoginStatusClient,
                                public VELConnectionStatusClient {
 public:
  VELDictionaryMsgHandler(VELLoginStatusProvider& loginStatusProvider,
                          VELConnectionStatusProvider& connectionStatusProvider);
  ~VELDictionaryMsgHandler() override;

  void processRequestMsg(support::SmartPtr<common::Message>& msg) override;
  void processResponseMsg(support::SmartPtr<common::Message>& msg) override;
  void cleanup() override {}
  VELWatchlistEntry* createWatchlistEntry(VELReqMsg* req) override;
  void processConnectionUp(const Connection*, const ConnectionInfo&) override {}
  void processConnectionDown(const Connection* connection, const ConnectionInfo& info) override;
  void processLoginSuccess(const Connection* connection, const XnlBuffer& text, bool singleOpen,
                           bool allowSuspectData) override;
  void processLoginFailure(const Connection* connection, const XnlBuffer& text) override;
  void processLogout() override;

  Connection* getNextConnectionToAttempt(const DictionaryWatchlistEntry* entry) const;
  void handleClosedResponse(DictionaryWatchlistEntry* entry, VELItemEventImplMsg* response,
                            const char* text);
  void processConnectionDownOrLoginFailure(const Connection* connection, const char* text);

 private:
  bool allTried(const DictionaryWatchlistEntry* entry) const;
  void sendOn(DictionaryWatchlistEntry* entry, Connection* connection);
  void deliverWithService(VELWatchlistEntry* entry, VELItemEventImplMsg* event);

  VELLoginStatusProvider& _loginStatusProvider;
  VELConnectionStatusProvider& _connectionStatusProvider;
  SessionLayerPackageClass* _package;
};

}  // namespace sessionLayer
}  // namespace qmx
