// The source channel of a managed-publisher connection: the mount on the
// adapter thread (retried every reconnect interval while it fails), the
// dispatch of its events (descriptor readiness, plus a 1 s timer), the
// library's error log, the dismount, and the managed publisher's open and
// close requests. Adapter thread only.
#include <string>

#include "adapters/pexedmp/PEXED_MP_Adapter.h"
#include "adapters/pexedmp/PEXED_MP_Connection.h"
#include "adapters/pexedmp/PEXED_MP_Session.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "foundation/MainLoop/General/KVTEventNotifier.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "pex/PexEvents.h"

namespace qmx {
namespace sessionLayer {

namespace {
constexpr uint32_t kMountFailed = 0x400014E2u;
constexpr uint32_t kChannelFdFailed = 0xC00014E9u;
constexpr uint32_t kDispatchFailed = 0x400014EBu;

const char kUpText[] = "Connection initialization succeded";
const char kDownText[] = "Connection initialization Failed";
}  // namespace

void PEXED_MP_ConnectionImpl::sendStatus(bool up, const char* text) {
  ConnectionStatus status;
  status.setState(up ? ConnectionStatus::Up : ConnectionStatus::Down);
  status.setStatusCode(ConnectionStatus::None);
  status.setStatusText(QMX_String(text));
  sendConnectionStatus(status, false);
}

void PEXED_MP_ConnectionImpl::adapterThreadInit() {
  PEXED_MP_Adapter* adapter = _spPEXED_MP_Adapter;
  QMX_VERIFY(adapter != nullptr);
  // A stopping adapter mounts nothing and schedules no retry.
  if (!adapter->isInitialized() || adapter->isExitingMainLoop() || _srcChannel >= 0) return;
  PEXInterface_45& api = pexInterface();
  int32_t tcp = _settings.tcpNoDelay ? 1 : 0;
  int32_t buffers = _settings.outputBuffers;
  int32_t ping = static_cast<int32_t>(_settings.pingInterval);
  _srcChannel = api.pexSrcMount("", _settings.ipcServerName.c_str(), PEX_SRC_MO_NUM_IPC_OUT_BUF,
                                &buffers, PEX_SRC_MO_TCP_NODELAY, &tcp, PEX_SRC_MO_PING_INTERVAL,
                                &ping, 0);
  if (_srcChannel < 0) {
    sendStatus(false, kDownText);
    adapter->addThreadCalloutRequest(*this, reinterpret_cast<void*>(MountCallout),
                                     static_cast<int>(_settings.reconnectSrcDistInterval), false,
                                     false);
    std::string interval = std::to_string(_settings.reconnectSrcDistInterval);
    _logger.log(kMountFailed, common::SeverityInformation, fullName(), interval.c_str());
    return;
  }
  int fd = -1;
  if (api.pexGetProperty(_srcChannel, PEX_OPT_CHANNEL_FD, &fd) < 0 || fd < 0) {
    // The channel cannot be served without its descriptor: it is dismounted
    // and mounted again later instead of stopping the process.
    const char* why = api.pexGetErrorText(_srcChannel);
    _logger.log(kChannelFdFailed, common::SeverityError, fullName(),
                "pexGetProperty(PEX_OPT_CHANNEL_FD)", why != nullptr ? why : "");
    disconnect();
    sendStatus(false, kDownText);
    adapter->addThreadCalloutRequest(*this, reinterpret_cast<void*>(MountCallout),
                                     static_cast<int>(_settings.reconnectSrcDistInterval), false,
                                     false);
    return;
  }
  _srcChannelFD = fd;
  adapter->addConnectionDescriptor(_srcChannelFD);
  enablePEXEDMPLog();
  registerSrcChannelCallBacks();
  sendStatus(true, kUpText);
  if (KVTEventNotifier* notifier = adapter->getNotifier()) {
    notifier->addReadClient(*this, _srcChannelFD);
    notifier->addExceptionClient(*this, _srcChannelFD);
    _registeredWithNotifier = true;
    setInterval(1, 0);
    // Dispatches what is already pending and starts the timer.
    processTimerEvent();
  }
}

void PEXED_MP_ConnectionImpl::enablePEXEDMPLog() {
  if (!_settings.logEnabled) return;
  PEXInterface_45& api = pexInterface();
  api.pexErrorLog(_settings.logFileName.c_str(), static_cast<int32_t>(_settings.logFileSize));
  int32_t on = 1;
  api.pexSetProperty(_srcChannel, PEX_OPT_LOG_FUNCTION_ERROR, &on);
  api.pexSetProperty(_srcChannel, PEX_OPT_LOG_EVENT_FAIL, &on);
}

void PEXED_MP_ConnectionImpl::registerSrcChannelCallBacks() {
  QMX_VERIFY(_srcChannel >= 0 && _srcChannelFD >= 0);
  PEXInterface_45& api = pexInterface();
  api.pexRegisterClassCallBack(_srcChannel, PEX_EC_DEFAULT, &handlePEXDefaultEvent, this);
  api.pexRegisterClassCallBack(_srcChannel, PEX_EC_SESSION, &handleSrcChannelEvents, this);
}

int PEXED_MP_ConnectionImpl::handlePEXDefaultEvent(int, int, PEX_EVENT_INFO*, void*) {
  return PEX_EVENT_HANDLED;
}

int PEXED_MP_ConnectionImpl::handleSrcChannelEvents(int, int type, PEX_EVENT_INFO* info,
                                                    void* closure) {
  auto* self = static_cast<PEXED_MP_ConnectionImpl*>(closure);
  if (self == nullptr || info == nullptr) return PEX_EVENT_HANDLED;
  if (type == PEX_ET_SESSION_REQ) {
    self->processNewSessionReq(info);
  } else if (type == PEX_ET_SESSION_RESUME_REQ) {
    self->processSessionResumeReq(info);
  }
  return PEX_EVENT_HANDLED;
}

void PEXED_MP_ConnectionImpl::dispatchSrcChannel() {
  if (_srcChannelFD < 0 || _spPEXED_MP_Adapter == nullptr) return;
  PexAccessGuard g(_spPEXED_MP_Adapter->getPexAccessLock());
  PEXInterface_45& api = pexInterface();
  if (api.pexDispatchEvent(_srcChannel, -1) >= 0) return;
  _logger.log(kDispatchFailed, common::SeverityInformation, "");
  // A channel the library no longer has would read Up for ever: the
  // connection goes Down and mounts again instead.
  int fd = -1;
  if (api.pexGetProperty(_srcChannel, PEX_OPT_CHANNEL_FD, &fd) < 0)
    processPEXConnectionIOException();
}

void PEXED_MP_ConnectionImpl::processIORead(int) { dispatchSrcChannel(); }

void PEXED_MP_ConnectionImpl::processIOException(int) { dispatchSrcChannel(); }

void PEXED_MP_ConnectionImpl::processTimerEvent() {
  dispatchSrcChannel();
  if (eventNotifier != nullptr && _registeredWithNotifier) activate();
}

void PEXED_MP_ConnectionImpl::disconnect() {
  if (_srcChannel >= 0) {
    if (_srcChannelFD >= 0 && _spPEXED_MP_Adapter != nullptr)
      _spPEXED_MP_Adapter->dropConnectionDescriptor(_srcChannelFD);
    // The connection may be deleted before the library has let go of the
    // channel: none of its handlers may be reached any more.
    PEXInterface_45& api = pexInterface();
    api.pexDeregisterClassCallBack(_srcChannel, PEX_EC_DEFAULT);
    api.pexDeregisterClassCallBack(_srcChannel, PEX_EC_SESSION);
    PEX_EVENT_INFO info{};
    info.SessionDismount.SessionStatus = PEX_SS_DELETED;
    info.SessionDismount.Text = "Dismounted";
    api.pexPostEvent(_srcChannel, PEX_ET_SESSION_DISMOUNT, &info);
  }
  _srcChannel = -2;
  _srcChannelFD = -1;
}

void PEXED_MP_ConnectionImpl::detachFromNotifier() {
  KVTEventNotifier* notifier =
      _spPEXED_MP_Adapter != nullptr ? _spPEXED_MP_Adapter->getNotifier() : nullptr;
  if (notifier == nullptr || !_registeredWithNotifier) return;
  deactivate();
  if (_srcChannelFD >= 0) {
    notifier->dropReadClient(_srcChannelFD);
    notifier->dropExceptionClient(_srcChannelFD);
  }
  _registeredWithNotifier = false;
}

void PEXED_MP_ConnectionImpl::internalCleanUp() {
  for (auto& e : _sessions) e.second->cleanup();
  detachFromNotifier();
}

void PEXED_MP_ConnectionImpl::processMPConnectionReqMsg(support::SmartPtr<MPConnectionReqMsg>& msg) {
  if (msg.isNull() || _spPEXED_MP_Adapter == nullptr) return;
  switch (msg->getMPConnectionReq()) {
    case MPConnectionReqMsg::MPConnectionOpen:
      _spPEXED_MP_Adapter->addThreadCalloutRequest(*this, reinterpret_cast<void*>(MountCallout), 0,
                                                   false, false);
      return;
    case MPConnectionReqMsg::MPConnectionClose: {
      _spPEXED_MP_Adapter->addThreadCalloutRequest(
          *this, reinterpret_cast<void*>(DelayedDestroyCallout), 0, false, false);
      deleteAllSessions(true);
      detachFromNotifier();
      disconnect();
      auto* reply = new MPConnectionReplyMsg;
      reply->setConnectionPtr(this);
      if (ConnectionClient* client = msg->getConnectionClientPtr()) {
        client->putResponse(reply);
      } else {
        support::SmartPtr<common::Message> drop(reply);
      }
      return;
    }
    default:
      return;
  }
}

void PEXED_MP_ConnectionImpl::processPEXConnectionIOException() {
  sendStatus(false, kDownText);
  detachFromNotifier();
  disconnect();
  if (_spPEXED_MP_Adapter != nullptr)
    _spPEXED_MP_Adapter->addThreadCalloutRequest(
        *this, reinterpret_cast<void*>(MountCallout),
        static_cast<int>(_settings.reconnectSrcDistInterval), false, false);
}

}  // namespace sessionLayer
}  // namespace qmx
