// The VEL provider as the session builds it.
//
// Interactive providing: a listener registration acquires the session's
// "LYNX_PROV" connections that its listener name selects (their adapters
// listen for consumers); each consumer that connects reaches the listener
// client as an active client session event; registering a
// VELClientSessionIntSpec accepts it and a VELClientSessionCmd refuses it;
// the consumer's requests reach the accepted session's client as solicited
// item events, and submit() answers them on their streams. Client sessions
// and request tokens the application hands back are looked up in the
// connections' own tables before use.
//
// Non-interactive providing: the login registration acquires the session's
// "LYNX_CPROV" connections (whose adapters send the login with "Role" 1),
// the login stream's state permits item tokens and publishing, and submit()
// publishes on every connection that is up, re-keying source directories
// from service names to ids of the provider's own.
//
// Application threads (submit, generateItemToken, registerClient,
// unregisterClient) and the session thread share the login state, the
// connections, the item tokens and the service records under _stateMutex.
// Item tokens handed to the application are looked up by address in the
// live table before use, and a deleted token is held back for a long while
// before its memory can be reused, so a stale token is refused instead of
// followed.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/QMX_String.h"
#include "connections/VEL/Connections/LYNXTokens.h"
#include "connections/VEL/Connections/VEL_Prov_Connection.h"
#include "connections/VEL/EventsAndMessages/VELCmdErrorEvent.h"
#include "data/message/Msg.h"
#include "session/Session/Impl/SessionEventSourceHandler.h"
#include "session/VEL/VELProvider.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace sessionLayer {

class ID_Generator;
class VELReqMsg;

class VELProviderImpl : public VELProvider, public SessionEventSourceHandler {
 public:
  struct ServiceIDToServiceNameStruct {
    uint16_t _serviceId;
    common::QMX_String _serviceName;
  };

  static VELProviderImpl* createImpl(const common::QMX_String& name, bool generatesCompletionEvents,
                                     const common::PrincipalIdentity* principal,
                                     SessionInt* session);

  // --- VELProvider (application threads) ---
  void destroy() override;
  unsigned submit(const VELCmd* cmd, void* closure) override;
  common::Handle* registerClient(common::EventQueue* queue, const VELIntSpec* interestSpec,
                                 common::Client& client, void* closure) override;
  void unregisterClient(common::Handle* handle) override;
  ItemToken& generateItemToken() override;
  const Session& getSession() const override { return SessionEventSourceHandler::getSession(); }

  // --- Event-source handler (session thread) ---
  bool processReqMsg(support::SmartPtr<common::Message>& msg) override;
  bool processResponseMsg(support::SmartPtr<common::Message>& msg) override;
  common::EventSource* getAsEventSource() override { return this; }
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void notifyClients(support::SmartPtr<common::EventMsg>& msg) override {
    notifyClients(msg, nullptr);
  }
  void notifyClients(support::SmartPtr<common::EventMsg>& msg, void* closure);

  // A command error to the command-error clients, delivered on the session
  // thread.
  bool sendErrorMessage(const VELCmd& cmd, long cmdId, VELErrorStatus& status, void* closure);
  void cleanupForCPROVConn(bool deleteTable);
  void cleanup();
  void atexitCleanup();

  // Re-keys a source directory published by service names into `result`,
  // whose payload then lies in `buffer` (grown to fit). Raises
  // InvalidUsageException for a name mismatch or past 65535 service ids.
  void handleServiceInfo(const XnlMsg* directory, std::vector<char>& buffer, XnlMsg* result);
  uint16_t getServiceIDFromMap(const char* serviceName) const;
  // Sets the login request's "Role" attribute to 1 into `buffer` (grown to
  // fit); InvalidUsageException when the attributes do not decode.
  static void updateLoginRequest(XnlMsg* request, std::vector<char>& buffer);
  // Pieces of `name` cut at every `separator`, appended to `out`; the
  // number of entries of `out` afterwards. An empty name appends nothing.
  static int tokenizeListenerName(const common::QMX_String& name, const char* separator,
                                  std::vector<common::QMX_String>& out);

  bool isLoginPermitted() const;
  size_t publishConnectionCount() const;
  size_t serviceCount() const;
  size_t itemTokenCount() const;
  size_t listenerConnectionCount() const;

  static const char* getClassName() { return "VELProvider"; }
  static unsigned liveCount();
  static void atexitCleanupAll();

 private:
  VELProviderImpl(const common::ComponentName& name, const config::ConfigTree* config,
                  SessionInt* session, bool generatesCompletionEvents);
  ~VELProviderImpl() override;

  void validateReqMsg(const common::Msg* msg) const;
  common::Handle* registerListener(common::EventQueue* queue, const VELIntSpec& spec,
                                   common::Client& client, void* closure);
  common::Handle* acceptClientSession(common::EventQueue* queue, const VELIntSpec& spec,
                                      common::Client& client, void* closure);
  // Acquires the listener connections of `handle`'s listener name; on a
  // failure those it acquired are released again before the exception.
  void instantiateConnection(const support::SmartPtr<common::HandleSetInt>& handle);
  // Closes and releases every listener connection of `handle` (of every
  // registration for null), outside the state lock.
  void releaseListenerConnections(const common::HandleInt* handle);
  // The listener connections' interfaces, taken under the state lock.
  std::vector<VEL_Prov_Connection*> listenerInterfaces() const;
  bool unregisterClientSession(common::Handle* handle);
  void submitRejection(unsigned cmdId, const VELCmd& cmd, void* closure);
  void submitReply(unsigned cmdId, const VELCmd& cmd, void* closure);
  // The reply on a held stream; the failure text (empty when none) with its
  // log severity.
  void replyOnStream(VEL_Prov_Stream& stream, const common::Msg& msg, std::string& failure,
                     int& severity);
  void privateStreamCheck(bool replyPrivate, uint16_t requestFlags);
  void instantiateConnectionNonInteractive(VELReqMsg* loginRequest);
  void submitForCPROVConn(unsigned cmdId, const VELCmd& cmd, void* closure);
  void processMsgBeforeSubmit(XnlMsg* msg, uint16_t serviceId, LYNXItemToken* token);
  void report(const VELCmd& cmd, unsigned id, const char* text, int logSeverity,
              VELErrorStatus::StatusCode code, void* closure);
  void deleteToken(int32_t number);
  void deleteTokensWhere(uint16_t serviceId, const XnlBuffer* group);
  LYNXItemToken* liveToken(const ItemToken* token) const;
  void log(int severity, const char* text) const;
  void logId(uint32_t id, int severity, const char* insert1, const char* insert2) const;

  std::mutex _mutex;  // _bDestroying
  bool _bDestroying = false;
  ID_Generator* _pIdGenerator = nullptr;
  const config::ConfigTree* _sessionTree = nullptr;

  mutable std::recursive_mutex _stateMutex;
  // Listener registrations: at one index, the connection and the handle of
  // the registration that acquired it.
  std::vector<Connection*> _listenerConnections;
  std::vector<support::SmartPtr<common::HandleInt>> _listenerHandles;
  std::vector<common::QMX_String> _listenerNames;
  // Accepted client session handles (of the connections' tables): they name
  // this provider as their handler, so they end with it.
  std::vector<support::SmartPtr<common::HandleInt>> _clientSessionHandles;
  bool _bPingCheckPending = true;
  std::vector<Connection*> _publishConnections;
  std::vector<std::unique_ptr<ServiceIDToServiceNameStruct>> _serviceIdList;
  bool _bConnectionInitialized = false;
  bool _bLoginPermitted = false;
  support::SmartPtr<common::HandleInt> _pLoginHandle;
  int32_t _lastItemTokenId = 0;
  uint16_t _lastServiceId = 0;
  std::unordered_map<int32_t, LYNXItemToken*> _itemTokens;
  std::unordered_map<const ItemToken*, int32_t> _liveTokenAddresses;
  std::deque<LYNXItemToken*> _retiredTokens;
  std::vector<char> _directoryBuffer;
  int32_t _pendingClientShutdowns = 0;
  // Release requests that arrived while client-shutdown replies were
  // outstanding: carried out when the last reply arrives.
  std::vector<Connection*> _deferredReleases;
};

}  // namespace sessionLayer
}  // namespace qmx
