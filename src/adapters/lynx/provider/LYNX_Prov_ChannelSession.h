// One client of an interactive provider: the accepted channel (through the
// channel wrapper), the client session handle the application knows the
// client by, the client's login, its request tokens and its service ids.
//
// Life of a client: the channel is accepted and the handshake runs (state
// 0); the client's login request (of the wire version the session requires,
// when it requires one) is kept and announced to the application as a client
// session request on the connection's listener; the application accepts it
// (the login then reaches it as the first solicited item event; state 1) or
// refuses it (the channel closes), or does not answer within
// "initChannelAcceptInterval" (the channel closes). An opening login
// refresh from the application makes the client logged in (state 2);
// afterwards every client message reaches the application as a solicited
// item event tied to the request token of its stream, and the application's
// answers come back through the connection's putSync. A client whose
// channel goes (state 3) after acceptance gives the application a client
// session down event, whose release retires the session.
//
// Request tokens: one per stream id, made by the client's first message on
// it. A token closed by the client or by an answer that ends the stream is
// kept, marked closed, for between one and two "requestTokenDeleteDelayTime"
// periods; a client reusing the stream id meanwhile reopens it; after that
// it is retired and handed to the connection's quarantine, which frees it
// seven delete-delay passes later (later still while an event the
// application holds names it). What the application hands back is looked up
// by address among the session's live tokens before it is used, so a
// retired token is refused and, its address staying taken while it is
// quarantined or pinned, names no other stream. The session's tables and
// closed lists are sized down after a burst of closed streams.
//
// Service ids: each service name the application names in a directory gets
// an id of this client's own, from 1 in the order of naming; directories are
// rewritten to those ids, requests and generic messages get the name back,
// and a client's "ConsumerStatus" map is rekeyed from ids to names.
//
// Threads: the adapter's thread runs construction, the handshake, the
// client's messages and the callouts; the application's thread runs
// acceptance, putSync and the directory rewrite. The session's recursive
// mutex guards the state, the acceptance state, the token table and lists
// and the service maps; the wrapper's own lock serialises writes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapters/lynx/channel/LYNX_WRAPChannelConnection.h"
#include "adapters/lynx/provider/LYNX_Prov_Connection.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace common {
class EventSourceHandler;
}
namespace sessionLayer {

class LYNXRequestToken;
class VELSolicitedItemEventImplMsg;

class LYNX_Prov_ChannelSession : public LYNX_WRAPChannelConnection {
 public:
  enum State { Accepted = 0, SessionAccepted = 1, LoggedIn = 2, Disconnected = 3 };

  LYNX_Prov_ChannelSession(const common::ComponentName& name, logger::ComponentLogger& logger,
                           LYNX_Prov_ConnectionImpl& connection, LYNX_WRAPInfo* info);
  ~LYNX_Prov_ChannelSession() override;

  // The application's answer; true.
  bool ProviderAcceptsClientSessionConnection(bool accept);
  // Writes one answer of the application; false with the reason in `error`.
  bool processOutboundMsg(XnlMsg* msg, LYNXRequestToken* token, QMX_String& error);
  // The directory `msg` rewritten for this client into `result` (over
  // `buffer`, which grows as needed); false with `text` set when the
  // directory may not be sent. Throws InvalidUsageException for a name
  // mismatch or too many services.
  bool setupSrcTableInfoEntryInChannelSession(const XnlMsg* msg, XnlMsg* result,
                                              std::vector<char>& buffer, QMX_String& text);

  // Tokens.
  LYNXRequestToken* getRequestToken(int32_t streamId, const XnlMsg* msg, bool lookupOnly);
  void setRequestTokenClosed(LYNXRequestToken* token);
  void deleteRequestTokens();
  void delayDeleteRequestTokenCallout();
  void shutdownAllStreams();
  void forcedLogout();
  // True while `token` is one of this session's live tokens.
  bool ownsToken(const RequestToken* token);
  // The live token `value` names, or null; only the address is compared.
  // The caller holds the session's mutex for as long as it uses the token.
  LYNXRequestToken* liveTokenLocked(const RequestToken* value);
  // The lock over the state, the tokens and the service maps, for a caller
  // that holds it across several of the calls above (they take it nested).
  support::Mutex& stateMutex() { return mutex_; }
  // The token's closed flag, read under the session's mutex.
  bool tokenClosed(const LYNXRequestToken* token);

  // Service ids.
  uint16_t serviceIdFor(const QMX_String& name);  // 0 when unknown
  bool serviceNameFor(uint16_t id, QMX_String& name);

  // Wrapper callbacks.
  void processChannelConnectionConnected() override;
  void processChannelConnectionDisconnected(bool notify) override;
  void processLYNX_WRAPChannelConnectionIORead(XnlMsg& msg) override;

  // One client message (also fed by the fuzz target).
  void processLynxRequest(XnlMsg& msg);
  void disconnect(bool notify);
  void indicateNotConnected();

  int state();
  int acceptanceState();
  void setState(int s);
  bool disconnectReported() const { return disconnectReported_; }
  void setDisconnectReported() { disconnectReported_ = true; }
  const support::SmartPtr<common::HandleSetInt>& clientSessionHandle() const { return handle_; }
  LynxClientSessionClosure* closure() const { return closure_; }
  LYNX_Prov_ConnectionImpl& connection() const { return connection_; }
  size_t tokenCount();
  size_t closedTokenCount();
  const QMX_String& clientHostName() const { return clientHostName_; }
  const QMX_String& clientIPAddress() const { return clientIPAddress_; }

  // Rewrites a client's "ConsumerStatus" generic message keyed by service
  // ids into one keyed by service names; false (logged) when its payload is
  // unusable. Other messages pass unchanged (true).
  bool processConsumerStatusGenericMsg(XnlMsg* msg, VELSolicitedItemEventImplMsg* event);

 private:
  friend class LYNX_Prov_ConnectionImpl;

  void init(LYNX_WRAPInfo* info);
  void processClientConnectionRequest();
  bool disconnDueVerMisMatch(XnlMsg* request);
  // Delivers `m` on `event`; false (event not handed on) when dropped.
  bool sendVELMsgPubEvent(XnlMsg* m, VELSolicitedItemEventImplMsg* event, bool requireLogin);
  void reopenLocked(LYNXRequestToken* token, uint16_t flags);
  // Ends a token that has left the session's tables and hands it to the
  // connection's quarantine.
  void retireLocked(LYNXRequestToken* token);
  void applyClosingRules(LYNXRequestToken* token, const XnlMsg* m);
  void slog(uint32_t id, int severity, const char* third = nullptr);
  void putResponse(common::Message* msg);
  uint16_t giveServiceId(const QMX_String& name);
  // The state rule of a directory status; false with `text` set when the
  // directory may not be sent.
  bool applyStateRule(const XnlState& state, uint16_t serviceId, const std::string* group,
                      QMX_String& text);

  support::Mutex mutex_;
  int state_ = Accepted;
  bool disconnectReported_ = false;
  std::map<uint16_t, std::string> namesById_;
  std::unordered_map<std::string, uint16_t> idsByName_;
  std::unordered_map<int32_t, LYNXRequestToken*> tokens_;
  // Every token of the table by the address the application holds: what it
  // hands back is found here before it is used.
  std::unordered_map<const RequestToken*, LYNXRequestToken*> liveTokens_;
  bool retired_ = false;
  bool enforceKeyInUpdates_ = true;
  bool unrequestedKeyWarned_ = false;
  bool missingKeyWarned_ = false;
  QMX_String sessionName_;
  logger::ComponentLogger& sessionLogger_;
  support::SmartPtr<common::HandleSetInt> handle_;
  LynxClientSessionClosure* closure_ = nullptr;
  LYNX_Prov_ConnectionImpl& connection_;
  common::EventSourceHandler* eventSourceHandler_ = nullptr;
  std::vector<LYNXRequestToken*> closedLists_[2];
  std::vector<LYNXRequestToken*>* currentList_ = &closedLists_[0];
  std::vector<LYNXRequestToken*>* pendingList_ = &closedLists_[1];
  uint16_t lastServiceId_ = 0;
  QMX_String clientHostName_;
  QMX_String clientIPAddress_;
  XnlMsg* loginRequest_ = nullptr;
  std::string handleText_;
  // Scratch of the consumer status rewrite.
  std::vector<char> statusBuffer_;
};

}  // namespace sessionLayer
}  // namespace qmx
