// Admission and bookkeeping of the client sessions of a managed-publisher
// connection: session requests up to "maxSessions", resume requests (always
// refused), the table of sessions by id, delayed destruction, and posting
// events on a session's channel. Adapter thread (sendPEXMessage and
// getPEXED_MP_Session also on a latency-mode publisher's thread under the
// adapter's access lock).
#include <cstring>
#include <string>

#include "adapters/pexedmp/PEXED_MP_Adapter.h"
#include "adapters/pexedmp/PEXED_MP_Connection.h"
#include "adapters/pexedmp/PEXED_MP_Session.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "pex/PexEvents.h"

namespace qmx {
namespace sessionLayer {

namespace {
constexpr uint32_t kPostFailed = 0xC00014E6u;
constexpr uint32_t kNoSession = 0xC00014E8u;
constexpr uint32_t kMaxSessions = 0xC00014EEu;

const char kResumeRefused[] =
    "New session rejected. Managed Publisher does not support PEX_SQ_PERSISTENT session";

// The user name as the session gets it: at most 254 characters.
constexpr size_t kUserNameBuffer = 255;
}  // namespace

void PEXED_MP_ConnectionImpl::processNewSessionReq(PEX_EVENT_INFO* info) {
  // Session events come only from the mounted channel's dispatch.
  QMX_VERIFY_MSG(_srcChannel != -2 && isInitialized(),
                 "Should not receive PEX Event callback before source channel is up");
  const PEX_SESSION_REQ_INFO& req = info->SessionReq;
  if (_settings.maxSessions > 0 && _sessions.size() >= _settings.maxSessions) {
    std::string text = "New session rejected. Max sessions limit (" +
                       std::to_string(_settings.maxSessions) + ") exceeded.";
    _logger.log(kMaxSessions, common::SeverityError, fullName());
    if (!postSessionRejected(req.SessionChannel, 2, text.c_str()))
      _logger.log(kPostFailed, common::SeverityError, fullName(), "PEX_ET_SESSION_REJECTED");
    return;
  }
  char userName[kUserNameBuffer] = {};
  if (req.UserName != nullptr) std::strncpy(userName, req.UserName, kUserNameBuffer - 1);
  PEXED_MP_Session* session = createPEXED_MP_Session(
      req.SessionChannel, (req.SessionOptions & 1) != 0, (req.SessionOptions & 4) != 0);
  if (session == nullptr) {
    _logger.log(kNoSession, common::SeverityError, fullName());
    return;
  }
  session->processPEXNewSessionRequest(userName);
}

void PEXED_MP_ConnectionImpl::processSessionResumeReq(PEX_EVENT_INFO* info) {
  QMX_VERIFY_MSG(_srcChannel != -2 && isInitialized(),
                 "Should not receive PEX Event callback before source channel is up");
  if (!postSessionRejected(info->SessionReq.SessionChannel, 2, kResumeRefused))
    _logger.log(kPostFailed, common::SeverityError, fullName(), "PEX_ET_SESSION_REJECTED");
}

bool PEXED_MP_ConnectionImpl::postSessionRejected(int channel, int infoCode, const char* text) {
  PEX_EVENT_INFO info{};
  info.SessionRejected.InfoCode = infoCode;
  info.SessionRejected.Text = text;
  return sendPEXMessage(channel, PEX_ET_SESSION_REJECTED, &info);
}

bool PEXED_MP_ConnectionImpl::sendPEXMessage(int channel, int eventType, PEX_EVENT_INFO* info) {
  PEXInterface_45& api = pexInterface();
  int r = api.pexPostEvent(channel, eventType, info);
  if (_settings.latencyMode) api.pexSetProperty(channel, PEX_OPT_FLUSH, nullptr);
  return r == 0;
}

void PEXED_MP_ConnectionImpl::flushClientSession(int channel) {
  if (_settings.latencyMode) return;
  PEXInterface_45& api = pexInterface();
  int32_t one = 1;
  int pending;
  do {
    pending = api.pexSetProperty(channel, PEX_OPT_FLUSH, &one);
    api.pexDispatchEvent(channel, -1);
  } while (pending > 0);
}

PEXED_MP_Session* PEXED_MP_ConnectionImpl::createPEXED_MP_Session(int channel,
                                                                  bool entitlementsData,
                                                                  bool srcLoad) {
  int32_t id = _nextClientSessionID++;
  auto* session = new PEXED_MP_Session(getComponentName(), _logger, *this, channel, id,
                                       static_cast<int>(_settings.openLimit), entitlementsData,
                                       srcLoad);
  if (session->getSessionFD() <= 0) {
    delete session;
    return nullptr;
  }
  _sessions[id] = session;
  return session;
}

PEXED_MP_Session* PEXED_MP_ConnectionImpl::getPEXED_MP_Session(int clientSessionID) {
  auto it = _sessions.find(clientSessionID);
  return it == _sessions.end() ? nullptr : it->second;
}

bool PEXED_MP_ConnectionImpl::hasPEXED_MPSession(int clientSessionID) const {
  auto it = _sessions.find(clientSessionID);
  return it != _sessions.end() && it->second != nullptr;
}

void PEXED_MP_ConnectionImpl::destroyPEXED_MP_Session(PEXED_MP_Session* session) {
  if (session == nullptr) return;
  auto it = _sessions.find(session->getClientSessionID());
  if (it == _sessions.end() || it->second != session) return;
  _sessions.erase(it);
  if (_spPEXED_MP_Adapter == nullptr || _spPEXED_MP_Adapter->isExitingMainLoop()) {
    delete session;
    return;
  }
  // The configuration keeps a negative delay as read; the callout server
  // takes none, so such a session goes at the next cycle.
  int delay = _settings.clientSessionDestroyDelayTime < 0 ? 0 : _settings.clientSessionDestroyDelayTime;
  _delayedDestroy.push_back(session);
  _spPEXED_MP_Adapter->addThreadCalloutRequest(
      *this, reinterpret_cast<void*>(DelayedDestroyCallout), delay, false, true);
}

void PEXED_MP_ConnectionImpl::delayDestroyPEXED_MP_Session() {
  if (_delayedDestroy.empty()) return;
  PEXED_MP_Session* oldest = _delayedDestroy.front();
  _delayedDestroy.pop_front();
  delete oldest;
}

void PEXED_MP_ConnectionImpl::deleteAllSessions(bool tellSinks) {
  // Taken out of the table first: a session's clean-up must not find
  // itself there.
  std::map<int32_t, PEXED_MP_Session*> sessions;
  sessions.swap(_sessions);
  for (auto& e : sessions) {
    if (tellSinks) e.second->prepareToCleanup();
    delete e.second;
  }
}

}  // namespace sessionLayer
}  // namespace qmx
