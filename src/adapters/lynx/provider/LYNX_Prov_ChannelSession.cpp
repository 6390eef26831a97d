#include "adapters/lynx/provider/LYNX_Prov_ChannelSession.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "common/Component/ComponentName.h"
#include "connections/VEL/Connections/LYNXTokens.h"
#include "connections/VEL/EventsAndMessages/VELClientSessionEvents.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/EventSourceHandler.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "wire/Data/xnl.h"

namespace qmx {
namespace sessionLayer {

using support::Guard;
using support::Mutex;
using support::SmartPtr;

namespace {
constexpr uint32_t kNotLoggedInId = 0x80001B86u;
constexpr uint32_t kCloseWithoutTokenId = 0x80001B8Fu;
constexpr uint32_t kUnknownServiceId = 0x80001B92u;
constexpr uint32_t kLoginUnexpectedId = 0x80001B9Bu;
constexpr uint32_t kLoginOtherStreamId = 0x80001B9Cu;
constexpr uint32_t kSessionClosedId = 0x40001B8Du;
constexpr uint32_t kAcceptLoggedInId = 0x80001B90u;
constexpr uint32_t kAcceptGoneId = 0xC0001B9Fu;
constexpr uint32_t kRejectGoneId = 0x80001B91u;
constexpr uint32_t kSendGoneId = 0x40001B7Du;
constexpr uint32_t kUnrequestedKeyId = 0x80001B99u;
constexpr uint32_t kMissingKeyId = 0x80001B9Eu;

const char* const kNotInitialized =
    "Channel Session is not in initialized state (Login accept may have not occured)";

// The flags word every class record carries after its header.
uint16_t flagsOf(const XnlMsg* m) { return m->requestMsg.requestFlags; }

bool closingState(uint8_t s) {
  return s == LYNX_STREAM_CLOSED_RECOVER || s == LYNX_STREAM_CLOSED || s == LYNX_STREAM_REDIRECTED;
}

const XnlKey* keyOf(const XnlMsg* m) {
  switch (m->msgBase.mClass) {
    case LYNX_MC_REQUEST:
      return &m->requestMsg.requestKey;
    case LYNX_MC_GENERIC:
      return (m->genericMsg.genericFlags & LYNX_GENERIC_HAS_KEY) ? &m->genericMsg.genericKey
                                                                 : nullptr;
    default:
      return nullptr;
  }
}
}  // namespace

LYNX_Prov_ChannelSession::LYNX_Prov_ChannelSession(const common::ComponentName& name,
                                                   logger::ComponentLogger& logger,
                                                   LYNX_Prov_ConnectionImpl& connection,
                                                   LYNX_WRAPInfo* info)
    : LYNX_WRAPChannelConnection(name, LYNX_WRAP_PROVIDER, logger),
      sessionName_(name.getName()),
      sessionLogger_(logger),
      connection_(connection) {
  init(info);
}

void LYNX_Prov_ChannelSession::init(LYNX_WRAPInfo* info) {
  enforceKeyInUpdates_ = connection_.enforceAttribInfoInUpdates();
  handle_ = connection_.handleTable().acquireHandle();
  closure_ = new LynxClientSessionClosure;
  closure_->session = this;
  closure_->acceptanceState = 1;
  handle_->setInternalClosure(closure_);
  char text[32];
  snprintf(text, sizeof text, "%p", static_cast<void*>(handle_.get()));
  handleText_ = text;
  if (!connection_.listenerHandle().isNull())
    eventSourceHandler_ = connection_.listenerHandle()->getEventSourceHandler();
  if (info != nullptr) initializeChannel(info);
}

LYNX_Prov_ChannelSession::~LYNX_Prov_ChannelSession() {
  handle_->setInactive();
  handle_->setInternalClosure(nullptr);
  deleteRequestTokens();
  deleteRequestTokens();
  {
    Guard<Mutex> g(mutex_);
    for (auto& t : tokens_) retireLocked(t.second);
    tokens_.clear();
    liveTokens_.clear();
  }
  delete closure_;
  closure_ = nullptr;
  if (loginRequest_ != nullptr) lynxReleaseCopiedMsg(loginRequest_);
  loginRequest_ = nullptr;
}

void LYNX_Prov_ChannelSession::slog(uint32_t id, int severity, const char* third) {
  sessionLogger_.log(id, static_cast<common::CommonErrorSeverityType>(severity),
                     sessionName_.c_str(), handleText_.c_str(), third);
}

void LYNX_Prov_ChannelSession::putResponse(common::Message* msg) { connection_.deliver(msg); }

int LYNX_Prov_ChannelSession::state() {
  Guard<Mutex> g(mutex_);
  return state_;
}

int LYNX_Prov_ChannelSession::acceptanceState() {
  Guard<Mutex> g(mutex_);
  return closure_ != nullptr ? closure_->acceptanceState : 1;
}

void LYNX_Prov_ChannelSession::setState(int s) {
  Guard<Mutex> g(mutex_);
  state_ = s;
}

size_t LYNX_Prov_ChannelSession::tokenCount() {
  Guard<Mutex> g(mutex_);
  return tokens_.size();
}

size_t LYNX_Prov_ChannelSession::closedTokenCount() {
  Guard<Mutex> g(mutex_);
  return currentList_->size() + pendingList_->size();
}

bool LYNX_Prov_ChannelSession::tokenClosed(const LYNXRequestToken* token) {
  Guard<Mutex> g(mutex_);
  LYNXRequestToken* live = liveTokenLocked(token);
  return live != nullptr && live->_isClosed;
}

bool LYNX_Prov_ChannelSession::ownsToken(const RequestToken* token) {
  Guard<Mutex> g(mutex_);
  return liveTokenLocked(token) != nullptr;
}

LYNXRequestToken* LYNX_Prov_ChannelSession::liveTokenLocked(const RequestToken* value) {
  auto it = liveTokens_.find(value);
  return it != liveTokens_.end() ? it->second : nullptr;
}

// ---------------------------------------------------------------------------
// The wrapper's callbacks

void LYNX_Prov_ChannelSession::processChannelConnectionConnected() {
  handle_->setVersion(static_cast<unsigned char>(channel()->majorVersion),
                      static_cast<unsigned char>(channel()->minorVersion));
  connection_.setupConnVersion(this);
}

void LYNX_Prov_ChannelSession::processChannelConnectionDisconnected(bool notify) {
  disconnect(notify);
}

void LYNX_Prov_ChannelSession::processLYNX_WRAPChannelConnectionIORead(XnlMsg& msg) {
  processLynxRequest(msg);
}

// ---------------------------------------------------------------------------
// Incoming client messages

void LYNX_Prov_ChannelSession::processLynxRequest(XnlMsg& m) {
  LYNX_Prov_Adapter* adapter = connection_.adapter();
  auto takeEvent = [adapter]() -> VELSolicitedItemEventImplMsg* {
    return adapter != nullptr ? adapter->getVELSolicitedItemEventImplMsg()
                              : VELSolicitedItemEventImplMsg::create();
  };
  auto deliver = [&](bool requireLogin) {
    VELSolicitedItemEventImplMsg* event = takeEvent();
    if (event == nullptr) return false;
    if (sendVELMsgPubEvent(&m, event, requireLogin)) return true;
    // Taken for a message that was dropped: back to its pool.
    if (adapter != nullptr) {
      adapter->returnUnusedEvent(event);
    } else {
      SmartPtr<common::Message> drop(event);
    }
    return false;
  };
  if (m.msgBase.mType != XNL_MT_LOGIN) {
    deliver(true);
    return;
  }
  const int st = state();
  if (st == LoggedIn) {
    if (m.msgBase.mClass == LYNX_MC_REQUEST) {
      if (getRequestToken(m.msgBase.streamId, &m, true) == nullptr) {
        slog(kLoginOtherStreamId, 2);
        return;
      }
      deliver(true);
    } else if (m.msgBase.mClass == LYNX_MC_CLOSE) {
      deliver(true);
      setState(SessionAccepted);
      shutdownAllStreams();
    } else {
      slog(kLoginUnexpectedId, 2);
    }
    return;
  }
  if (m.msgBase.mClass != LYNX_MC_REQUEST) {
    slog(kLoginUnexpectedId, 2);
    return;
  }
  if (st == Disconnected) return;
  if (disconnDueVerMisMatch(&m)) return;
  if (acceptanceState() == 3) {
    slog(kSessionClosedId, 2);
    return;
  }
  XnlMsg* copy = lynxCopyMsg(&m, LYNX_COPY_ALL, 0, nullptr);
  if (copy == nullptr) return;
  {
    Guard<Mutex> g(mutex_);
    if (loginRequest_ != nullptr) lynxReleaseCopiedMsg(loginRequest_);
    loginRequest_ = copy;
    if (channel() != nullptr) {
      clientHostName_ = channel()->clientHostName != nullptr ? channel()->clientHostName : "";
      clientIPAddress_ = channel()->clientIPAddress != nullptr ? channel()->clientIPAddress : "";
    }
  }
  processClientConnectionRequest();
}

bool LYNX_Prov_ChannelSession::disconnDueVerMisMatch(XnlMsg* request) {
  common::EventSourceFactory::ConnectionVersionStruct v{0, 0};
  bool enforced = false;
  connection_.withFactory([&](common::EventSourceFactory& factory) {
    enforced = factory.getMultiVersionMode() == 2;
    v = factory.getVersionToBeUsed();
  });
  if (!enforced || channel() == nullptr) return false;
  const int chMajor = channel()->majorVersion;
  const int chMinor = channel()->minorVersion;
  if (v.first == chMajor && v.second == chMinor) return false;
  static const char kText[] =
      "QMX provider will disconnect channel due to channel version mismatch";
  XnlMsg status{};
  status.msgBase.mClass = LYNX_MC_STATUS;
  status.msgBase.mType = XNL_MT_LOGIN;
  status.msgBase.streamId = request->msgBase.streamId;
  status.msgBase.xnlMajorVer = static_cast<uint8_t>(chMajor);
  status.msgBase.xnlMinorVer = static_cast<uint8_t>(chMinor);
  status.msgBase.dataFormat = LYNX_DF_FMT_NO_DATA;
  status.statusMsg.statusFlags = LYNX_STATUS_HAS_STATE;
  status.statusMsg.state.streamState = LYNX_STREAM_OPEN;
  status.statusMsg.state.dataState = LYNX_DATA_SUSPECT;
  status.statusMsg.state.code = 0;
  status.statusMsg.state.text = XnlBuffer{sizeof kText - 1, const_cast<char*>(kText)};
  writeToLYNX(&status, nullptr);
  // What is queued goes out before the close.
  flushLynxBuffer();
  char text[512];
  snprintf(text, sizeof text,
           "version mismatch on connection(clienthostname:%s). Required match version  is "
           "%d.%d, current channel version is %d.%d",
           channel()->clientHostName != nullptr ? channel()->clientHostName : "", v.first, v.second,
           chMajor, chMinor);
  disconnectDueVerMisMatch(text);
  // No callback reaches the application for this client; the session is
  // retired here so that a peer repeating this leaves nothing behind.
  setState(Disconnected);
  connection_.setDelayedDeleteOfLYNX_PROV_ChanSessions(this);
  return true;
}

void LYNX_Prov_ChannelSession::processClientConnectionRequest() {
  // Once the connection's last holder has let go there is nobody to tell.
  SmartPtr<Connection> connection = connection_.referenceIfHeld();
  if (connection.isNull()) {
    internalInitAcceptTimer();
    return;
  }
  auto* event = new VELActiveClientSessionEventImplMsg;
  event->setClientSessionHandle(SmartPtr<common::HandleInt>(handle_.get()));
  SmartPtr<common::HandleInt> listener = connection_.listenerHandle();
  event->setHandleInt(listener);
  event->setConnection(connection.get());
  event->setClientHostName(clientHostName_);
  event->setClientIPAddress(clientIPAddress_);
  internalInitAcceptTimer();
  putResponse(event);
}

void LYNX_Prov_ChannelSession::reopenLocked(LYNXRequestToken* token, uint16_t flags) {
  for (std::vector<LYNXRequestToken*>* list : {pendingList_, currentList_}) {
    auto it = std::find(list->begin(), list->end(), token);
    if (it != list->end()) list->erase(it);
  }
  token->_isClosed = false;
  token->_requestFlags = flags;
}

bool LYNX_Prov_ChannelSession::sendVELMsgPubEvent(XnlMsg* m, VELSolicitedItemEventImplMsg* event,
                                                  bool requireLogin) {
  if (m == nullptr || event == nullptr) return false;
  {
    Guard<Mutex> g(mutex_);
    if (requireLogin && state_ != LoggedIn) {
      slog(kNotLoggedInId, 2);
      return false;
    }
    LYNXRequestToken* token = nullptr;
    if (m->msgBase.mClass == LYNX_MC_CLOSE) {
      token = getRequestToken(m->msgBase.streamId, m, true);
      if (token == nullptr) {
        slog(kCloseWithoutTokenId, 2, std::to_string(m->msgBase.streamId).c_str());
        return false;
      }
      setRequestTokenClosed(token);
      event->setLastEventFromEventStream(true);
      event->setLynxMsg(m, true);
    } else {
      auto it = tokens_.find(m->msgBase.streamId);
      if (it != tokens_.end()) {
        token = it->second;
        if (token->_isClosed) reopenLocked(token, flagsOf(m));
      } else {
        token = new LYNXRequestToken;
        token->_streamId = m->msgBase.streamId;
        token->_spHandleInt = SmartPtr<common::HandleInt>(handle_.get());
        token->_requestFlags = flagsOf(m);
        tokens_[token->_streamId] = token;
        liveTokens_[token] = token;
      }
      event->setLastEventFromEventStream(false);
      event->setLynxMsg(m, true);
      if (m->msgBase.mType != XNL_MT_LOGIN && event->getEncodedMsg() != nullptr) {
        const XnlKey* key = keyOf(m);
        if (key != nullptr && (key->flags & LYNX_KEY_HAS_SERVICE_ID) != 0) {
          auto name = namesById_.find(key->serviceId);
          if (name != namesById_.end()) {
            event->getEncodedMsg()->serviceName() = name->second.c_str();
          } else if (m->msgBase.mClass == LYNX_MC_REQUEST) {
            slog(kUnknownServiceId, 2);
          }
        }
        if (m->msgBase.mClass == LYNX_MC_GENERIC && !processConsumerStatusGenericMsg(m, event))
          return false;
      }
    }
    event->setRequestToken(token);
    event->setEventSourceHandler(eventSourceHandler_);
    SmartPtr<common::HandleInt> h(handle_.get());
    event->setHandleInt(h);
    event->setConnectionPtr(&connection_);
  }
  putResponse(event);
  return true;
}

// ---------------------------------------------------------------------------
// The application's answers

bool LYNX_Prov_ChannelSession::ProviderAcceptsClientSessionConnection(bool accept) {
  internalStopAcceptTimer();
  bool gone = false;
  {
    Guard<Mutex> g(mutex_);
    if (accept) {
      if (state_ == LoggedIn) {
        slog(kAcceptLoggedInId, 2);
      } else if (state_ == Disconnected) {
        gone = true;
      } else {
        state_ = SessionAccepted;
        if (loginRequest_ != nullptr) {
          VELSolicitedItemEventImplMsg* event = VELSolicitedItemEventImplMsg::create();
          if (!sendVELMsgPubEvent(loginRequest_, event, false)) {
            SmartPtr<common::Message> drop(event);
          }
        }
      }
    } else if (state_ == Disconnected) {
      slog(kRejectGoneId, 2);
    } else {
      disconnect(false);
      // The channel closes whatever the acceptance state says, so a refused
      // client never keeps it open until the session is deleted.
      deferDisconnect(false);
      slog(kSessionClosedId, 1);
    }
  }
  if (gone) {
    indicateNotConnected();
    slog(kAcceptGoneId, 3);
  }
  return true;
}

void LYNX_Prov_ChannelSession::applyClosingRules(LYNXRequestToken* token, const XnlMsg* m) {
  bool close = false;
  switch (m->msgBase.mClass) {
    case LYNX_MC_REFRESH: {
      const uint8_t s = m->refreshMsg.state.streamState;
      const bool complete = (m->refreshMsg.refreshFlags & LYNX_REFRESH_COMPLETE) != 0;
      close = closingState(s) || (complete && s == LYNX_STREAM_NON_STREAMING) ||
              (complete && (token->_requestFlags & LYNX_REQUEST_STREAMING) == 0);
      break;
    }
    case LYNX_MC_STATUS:
      close = (m->statusMsg.statusFlags & LYNX_STATUS_HAS_STATE) != 0 &&
              closingState(m->statusMsg.state.streamState);
      break;
    case LYNX_MC_CLOSE:
      close = true;
      break;
    default:
      break;
  }
  if (close) setRequestTokenClosed(token);
}

bool LYNX_Prov_ChannelSession::processOutboundMsg(XnlMsg* m, LYNXRequestToken* token,
                                                  QMX_String& error) {
  Guard<Mutex> g(mutex_);
  const bool login = m->msgBase.mType == XNL_MT_LOGIN;
  if (!(state_ == LoggedIn || (login && state_ == SessionAccepted))) {
    if (state_ == Disconnected) {
      slog(kSendGoneId, 1);
      return true;
    }
    error = kNotInitialized;
    return false;
  }
  if (token != nullptr) {
    applyClosingRules(token, m);
    if (enforceKeyInUpdates_ && m->msgBase.mClass == LYNX_MC_UPDATE) {
      const bool asked = (token->_requestFlags & LYNX_REQUEST_UPDATE_KEY) != 0;
      const bool carries = (m->updateMsg.updateFlags & LYNX_UPDATE_HAS_KEY) != 0;
      if (asked && !carries && !missingKeyWarned_) {
        slog(kMissingKeyId, 2);
        missingKeyWarned_ = true;
      } else if (!asked && carries && !unrequestedKeyWarned_) {
        slog(kUnrequestedKeyId, 2);
        unrequestedKeyWarned_ = true;
      }
    }
    m->msgBase.streamId = token->_streamId;
  }
  return writeToLYNX(m, &error);
}

void LYNX_Prov_ChannelSession::disconnect(bool notify) {
  bool indicate = false;
  bool retire = false;
  const bool channelGone = !hasChannel();
  {
    Guard<Mutex> g(mutex_);
    const int acceptance = closure_ != nullptr ? closure_->acceptanceState : 1;
    if (state_ != Disconnected) {
      state_ = Disconnected;
      if (acceptance == 3) deferDisconnect(notify);
      indicate = notify;
    }
    // Only a client the application accepted gets a down event, whose
    // release retires the session; any other is retired once its channel
    // is closed.
    if (!retired_ && acceptance != 2 && channelGone) {
      retired_ = true;
      retire = true;
    }
  }
  if (indicate) indicateNotConnected();
  if (retire) connection_.setDelayedDeleteOfLYNX_PROV_ChanSessions(this);
}

void LYNX_Prov_ChannelSession::indicateNotConnected() {
  {
    Guard<Mutex> g(mutex_);
    if (closure_ == nullptr || closure_->acceptanceState != 2) return;
  }
  SmartPtr<Connection> connection = connection_.referenceIfHeld();
  if (connection.isNull()) {
    // Nobody to tell: the session is retired as the event's end would.
    VELClientSessionRetirement::retire(handle_.get(), &connection_);
    return;
  }
  auto* event = new VELInactiveClientSessionEventImplMsg;
  SmartPtr<common::HandleInt> h(handle_.get());
  event->setHandleInt(h);
  event->setEventSourceHandler(eventSourceHandler_);
  event->setLastEventFromEventStream(false);
  event->setConnection(connection.get());
  event->setClientHostName(clientHostName_);
  event->setClientIPAddress(clientIPAddress_);
  putResponse(event);
}

// ---------------------------------------------------------------------------
// Request tokens

LYNXRequestToken* LYNX_Prov_ChannelSession::getRequestToken(int32_t streamId, const XnlMsg* msg,
                                                            bool) {
  Guard<Mutex> g(mutex_);
  auto it = tokens_.find(streamId);
  if (it == tokens_.end()) return nullptr;
  if (it->second->_isClosed) reopenLocked(it->second, msg != nullptr ? flagsOf(msg) : 0);
  return it->second;
}

void LYNX_Prov_ChannelSession::setRequestTokenClosed(LYNXRequestToken* token) {
  {
    Guard<Mutex> g(mutex_);
    if (token->_isClosed) return;
    token->_isClosed = true;
    pendingList_->push_back(token);
  }
  connection_.setDelayedDeleteOfRequestTokens();
}

void LYNX_Prov_ChannelSession::retireLocked(LYNXRequestToken* token) {
  LYNXRequestToken::retire(token);
  // The application may still name it: kept, its address taken, for the
  // quarantine's passes (or while an event pins it), then freed.
  connection_.quarantineRequestToken(token);
}

void LYNX_Prov_ChannelSession::deleteRequestTokens() {
  Guard<Mutex> g(mutex_);
  const bool retiring = !currentList_->empty();
  while (!currentList_->empty()) {
    LYNXRequestToken* t = currentList_->back();
    currentList_->pop_back();
    QMX_VERIFY_MSG(t->getIsClosed(), "pRToken->getIsClosed()");
    auto it = tokens_.find(t->_streamId);
    if (it != tokens_.end() && it->second == t) tokens_.erase(it);
    liveTokens_.erase(t);
    retireLocked(t);
  }
  std::swap(currentList_, pendingList_);
  if (!retiring) return;
  // Tables and lists sized for a burst of streams are sized down once it is
  // over, so what the session keeps follows its live streams.
  auto fits = [](size_t used, size_t room) { return room <= 64 || used * 4 >= room; };
  if (!fits(tokens_.size(), tokens_.bucket_count())) tokens_.rehash(0);
  if (!fits(liveTokens_.size(), liveTokens_.bucket_count())) liveTokens_.rehash(0);
  // The list emptied above is now the pending one.
  if (!fits(0, pendingList_->capacity())) std::vector<LYNXRequestToken*>().swap(*pendingList_);
}

void LYNX_Prov_ChannelSession::delayDeleteRequestTokenCallout() {
  deleteRequestTokens();
  connection_.setDelayedDeleteOfRequestTokens();
}

void LYNX_Prov_ChannelSession::shutdownAllStreams() {
  Guard<Mutex> g(mutex_);
  for (auto& t : tokens_) setRequestTokenClosed(t.second);
}

void LYNX_Prov_ChannelSession::forcedLogout() {
  setState(SessionAccepted);
  connection_.addForcedLogoutCallout(this);
}

}  // namespace sessionLayer
}  // namespace qmx
