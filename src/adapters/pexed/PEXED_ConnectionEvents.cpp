// The library's event handlers of a PEXED connection. They run on the
// adapter thread inside the library's dispatch of the connection's channel.
// Item, broadcast, rename, lock, permission and dictionary events go to the
// subscription driver, insert responses to the contribution driver; an event
// for a driver that does not exist yet (an event the server sends before any
// request was made) is dropped.

#include <cstdio>

#include "adapters/pexed/PEXED_Adapter.h"
#include "adapters/pexed/PEXED_AdapterMsgHandler.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "adapters/pexed/PEXED_MarketDataConDrvr.h"
#include "adapters/pexed/PEXED_MarketDataSubDrvr.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "pex/PexEvents.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

namespace {
constexpr uint32_t kPropertyRead = 0x400011C1u;
constexpr uint32_t kPropertyFailed = 0xC00011C0u;
constexpr uint32_t kSessionEvent = 0x400011C4u;

PEXED_ConnectionImpl* self(void* closure) { return static_cast<PEXED_ConnectionImpl*>(closure); }
}  // namespace

int PEXED_ConnectionImpl::handlePEXSessionEvent(int channel, int type, PEX_EVENT_INFO* info,
                                                void* closure) {
  if (closure == nullptr) return PEX_EVENT_HANDLED;
  return self(closure)->processSessionEvent(channel, type, info);
}

int PEXED_ConnectionImpl::handlePEXPropertyChange(int channel, int, PEX_EVENT_INFO* info,
                                                  void* closure) {
  if (closure == nullptr) return PEX_EVENT_HANDLED;
  return self(closure)->processPropertyChange(channel, info);
}

int PEXED_ConnectionImpl::handleServiceInfo(int channel, int, PEX_EVENT_INFO* info, void* closure) {
  if (closure == nullptr) return PEX_EVENT_HANDLED;
  return self(closure)->processServiceInfo(channel, info);
}

int PEXED_ConnectionImpl::handleUnknownEvent(int channel, int type, PEX_EVENT_INFO*,
                                             void* closure) {
  if (closure == nullptr) return PEX_EVENT_HANDLED;
  // Once is enough: the type is silenced on this channel from now on.
  pexInterface().pexRegisterCallBack(channel, type, ignoreMessage, nullptr);
  return PEX_EVENT_HANDLED;
}

int PEXED_ConnectionImpl::handleItemStatus(int, int type, PEX_EVENT_INFO* info, void* closure) {
  if (closure == nullptr) return PEX_EVENT_HANDLED;
  if (PEXED_MarketDataSubDrvr* d = PEXED_MarketDataSubDrvr::_pInstance)
    d->PEXMarketDataItemEventCallbackImpl(type, info, self(closure)->_sessionOptions);
  return PEX_EVENT_HANDLED;
}

int PEXED_ConnectionImpl::handleItemData(int channel, int type, PEX_EVENT_INFO* info,
                                         void* closure) {
  return handleItemStatus(channel, type, info, closure);
}

int PEXED_ConnectionImpl::handleInsertResponse(int, int type, PEX_EVENT_INFO* info, void* closure) {
  if (closure == nullptr) return PEX_EVENT_HANDLED;
  if (PEXED_MarketDataConDrvr* d = PEXED_MarketDataConDrvr::_pInstance)
    d->PEXInsertEventCallBackImpl(type, info, self(closure)->_sessionOptions);
  return PEX_EVENT_HANDLED;
}

int PEXED_ConnectionImpl::handleBroadcast(int, int type, PEX_EVENT_INFO* info, void* closure) {
  if (closure == nullptr) return PEX_EVENT_HANDLED;
  if (PEXED_MarketDataSubDrvr* d = PEXED_MarketDataSubDrvr::_pInstance)
    d->PEXMarketDataBroadcastDataEventCallbackImpl(type, info);
  return PEX_EVENT_HANDLED;
}

int PEXED_ConnectionImpl::handleGroupStatus(int, int, PEX_EVENT_INFO*, void*) {
  return PEX_EVENT_HANDLED;
}

int PEXED_ConnectionImpl::handleGroupEvent(int, int, PEX_EVENT_INFO*, void*) {
  return PEX_EVENT_HANDLED;
}

int PEXED_ConnectionImpl::handleRenameEvent(int channel, int type, PEX_EVENT_INFO* info,
                                            void* closure) {
  return handleItemStatus(channel, type, info, closure);
}

int PEXED_ConnectionImpl::handleAccessLockEvent(int, int type, PEX_EVENT_INFO* info,
                                                void* closure) {
  if (closure == nullptr) return PEX_EVENT_HANDLED;
  if (PEXED_MarketDataSubDrvr* d = PEXED_MarketDataSubDrvr::_pInstance)
    d->PEXMarketDataAccessLockEventCallbackImpl(type, info);
  return PEX_EVENT_HANDLED;
}

int PEXED_ConnectionImpl::handleConfigDataEvent(int channel, int type, PEX_EVENT_INFO* info,
                                                void* closure) {
  if (closure == nullptr) return PEX_EVENT_HANDLED;
  if (PEXED_MarketDataSubDrvr* d = PEXED_MarketDataSubDrvr::_pInstance)
    d->PEXMarketDataDictionaryEventCallbackImpl(channel, type, info);
  return PEX_EVENT_HANDLED;
}

int PEXED_ConnectionImpl::handlePermissionDataEvent(int, int type, PEX_EVENT_INFO* info,
                                                    void* closure) {
  if (closure == nullptr) return PEX_EVENT_HANDLED;
  if (PEXED_MarketDataSubDrvr* d = PEXED_MarketDataSubDrvr::_pInstance)
    d->PEXMarketDataPermissionDataEventCallbackImpl(type, info);
  return PEX_EVENT_HANDLED;
}

int PEXED_ConnectionImpl::ignoreMessage(int, int, PEX_EVENT_INFO*, void*) {
  return PEX_EVENT_HANDLED;
}

// ---------------------------------------------------------------------------

void PEXED_ConnectionImpl::logProperty(bool ok, const char* what, const QMX_String& value,
                                       int severity) {
  const char* name = getComponentName().getName().c_str();
  if (ok) {
    _logger.log(kPropertyRead, static_cast<common::CommonErrorSeverityType>(severity), name, what,
                value.c_str());
  } else {
    _logger.log(kPropertyFailed, common::SeverityWarning, name, what,
                pexInterface().pexGetErrorText(_channel));
  }
}

int PEXED_ConnectionImpl::processPropertyChange(int channel, PEX_EVENT_INFO* info) {
  PEXInterface_45& api = pexInterface();
  char text[1024];
  switch (info->PropertyChange.OptionCode) {
    case PEX_OPT_APPLICATION_INSTANCE_ID:
    case PEX_OPT_APPLICATION_NAME:
    case PEX_OPT_SESSION_KEY:
    case PEX_OPT_ENTITLEMENTS:
      break;
    case PEX_OPT_CHANNEL_FD: {
      int fd = -1;
      bool ok = api.pexGetProperty(channel, PEX_OPT_CHANNEL_FD, &fd) == 0;
      if (ok) _channelFD = fd;
      std::snprintf(text, sizeof text, "%d", fd);
      logProperty(ok, "pexGetProperty(PEX_OPT_CHANNEL_FD)", QMX_String(text),
                  common::SeverityInformation);
      break;
    }
    case PEX_OPT_IPC_HOST_NAME: {
      text[0] = '\0';
      bool ok = api.pexGetProperty(channel, PEX_OPT_IPC_HOST_NAME, text) == 0;
      text[sizeof text - 1] = '\0';
      if (ok) _hostName = QMX_String(text);
      logProperty(ok, "pexGetProperty(PEX_OPT_IPC_HOST_NAME)", QMX_String(text),
                  common::SeverityInformation);
      break;
    }
    case PEX_OPT_IPC_SERVER_NAME: {
      text[0] = '\0';
      bool ok = api.pexGetProperty(channel, PEX_OPT_IPC_SERVER_NAME, text) == 0;
      text[sizeof text - 1] = '\0';
      logProperty(ok, "pexGetProperty(PEX_OPT_IPC_SERVER_NAME)", QMX_String(text),
                  common::SeverityInformation);
      break;
    }
    case PEX_OPT_SESSION_OPTIONS: {
      int options = 0;
      bool ok = api.pexGetProperty(channel, PEX_OPT_SESSION_OPTIONS, &options) == 0;
      if (ok) _sessionOptions = static_cast<unsigned long>(options);
      logProperty(ok, "pexGetProperty(PEX_OPT_SESSION_OPTIONS)",
                  sessionOptionText(static_cast<unsigned long>(options)),
                  common::SeverityInformation);
      break;
    }
    case PEX_OPT_SESSION_TIMEOUT: {
      int timeout = 0;
      bool ok = api.pexGetProperty(channel, PEX_OPT_SESSION_TIMEOUT, &timeout) == 0;
      std::snprintf(text, sizeof text, "%d", timeout);
      logProperty(ok, "pexGetProperty(PEX_OPT_SESSION_TIMEOUT)", QMX_String(text),
                  common::SeverityInformation);
      break;
    }
    default:
      logProperty(true, "Unhandled property change event", QMX_String(""), common::SeverityWarning);
      break;
  }
  return PEX_EVENT_HANDLED;
}

int PEXED_ConnectionImpl::processSessionEvent(int channel, int type, PEX_EVENT_INFO* info) {
  PEXInterface_45& api = pexInterface();
  char text[1200];
  int severity = common::SeverityInformation;
  const bool exiting = _spPEXED_Adapter == nullptr || _spPEXED_Adapter->isExitingMainLoop();
  auto readMountVersion = [&] {
    uint16_t v = 0;
    if (api.pexGetProperty(channel, PEX_OPT_MOUNT_VERSION, &v) == 0) _sessionMountVersion = v;
  };
  switch (type) {
    case PEX_ET_SESSION_REJECTED:
    case PEX_ET_SESSION_DISMOUNT: {
      const char* why =
          type == PEX_ET_SESSION_REJECTED ? info->SessionRejected.Text : info->SessionDismount.Text;
      std::snprintf(text, sizeof text,
                    type == PEX_ET_SESSION_REJECTED ? "PEX_ET_SESSION_REJECTED : %s\n"
                                                    : "PEX_ET_SESSION_DISMOUNT : %s\n",
                    why != nullptr ? why : "none");
      severity = common::SeverityWarning;
      setFirstFlag(false);
      setSecondFlag(false);
      disconnect();
      if (!exiting) {
        sendStatus(false, QMX_String("Connection initialization failed"), true);
        _spPEXED_Adapter->addThreadCalloutRequest(*this, reinterpret_cast<void*>(MountCallout),
                                                  static_cast<int>(_connectRetryInterval), false,
                                                  true);
      }
      break;
    }
    case PEX_ET_SESSION_ACCEPTED: {
      setFirstFlag(true);
      setSecondFlag(true);
      std::snprintf(text, sizeof text, "PEX_ET_SESSION_ACCEPTED : Connection established\n");
      char host[1024] = {};
      if (api.pexGetProperty(channel, PEX_OPT_IPC_HOST_NAME, host) == 0) {
        host[sizeof host - 1] = '\0';
        _hostName = QMX_String(host);
      }
      readMountVersion();
      break;
    }
    case PEX_ET_SESSION_DISCONNECTED: {
      _channelFD = -1;
      setFirstFlag(true);
      setSecondFlag(true);
      if (!exiting) {
        sendStatus(false, QMX_String("Connection down"), false);
        sessionLost();
        _spPEXED_Adapter->addThreadCalloutRequest(*this, reinterpret_cast<void*>(CompleteCallout),
                                                  lostSessionPollMs(), false, true);
      }
      const char* why = info->SessionDisconnected.Text;
      std::snprintf(text, sizeof text, "PEX_ET_SESSION_DISCONNECTED : %s\n",
                    why != nullptr ? why : "none");
      severity = common::SeverityWarning;
      break;
    }
    case PEX_ET_SESSION_RECONNECTED: {
      setFirstFlag(true);
      setSecondFlag(true);
      const char* host = info->SessionReconnected.IpcHostName;
      std::snprintf(text, sizeof text, "PEX_ET_SESSION_RECONNECTED : %s Session reconnected\n",
                    host != nullptr ? host : "");
      readMountVersion();
      break;
    }
    default:
      std::snprintf(text, sizeof text, "Unhandled Session Event\n");
      break;
  }
  _logger.log(kSessionEvent, static_cast<common::CommonErrorSeverityType>(severity), text);
  return PEX_EVENT_HANDLED;
}

int PEXED_ConnectionImpl::processServiceInfo(int channel, PEX_EVENT_INFO* info) {
  PEXInterface_45& api = pexInterface();
  if (channel >= 0 && _channelFD < 0) {
    int fd = -1;
    if (api.pexGetProperty(channel, PEX_OPT_CHANNEL_FD, &fd) == 0 && fd >= 0) _channelFD = fd;
  }
  if (!isUp() && _channelFD >= 0) pollPEXFileDescriptor();
  if (!isUp()) return PEX_EVENT_FAIL;
  MarketDataSvcStatus status;
  if (info->ServiceInfo.SourceStatus == PEX_SS_SERVER_DOWN) {
    status.setState(MarketDataSvcStatus::Down);
    status.setStatusCode(MarketDataSvcStatus::None);
    status.setStatusText(QMX_String("Service is down"));
  } else if (info->ServiceInfo.SourceStatus == PEX_SS_SERVER_UP) {
    status.setState(MarketDataSvcStatus::Up);
    status.setStatusCode(MarketDataSvcStatus::None);
    status.setStatusText(QMX_String("Service is up "));
  }
  ServiceInfo service;
  service.setFeedName(
      QMX_String(info->ServiceInfo.ServiceName != nullptr ? info->ServiceInfo.ServiceName : ""));
  service.setInfrastructureType(Velmora);
  service.setStatus(status);
  switch (info->ServiceInfo.Format) {
    case 1:
    case 2:
    case 4:
    case 5:
      service.setDataFormat(static_cast<MarketDataEnums::DataFormat>(info->ServiceInfo.Format));
      break;
    default:
      service.setDataFormat(MarketDataEnums::UnknownDataFormat);
      break;
  }
  sendServiceStatus(service, true);
  return PEX_EVENT_HANDLED;
}

}  // namespace sessionLayer
}  // namespace qmx
