// Set-up, channel properties, flow control and end of a client session;
// the sink's requests are served in a file of their own.
#include "adapters/pexedmp/PEXED_MP_Session.h"

#include <cstring>
#include <string>

#include "adapters/pexedmp/PEXED_MP_Adapter.h"
#include "adapters/pexedmp/PEXED_MP_Connection.h"
#include "adapters/pexedmp/PEXED_MP_Service.h"
#include "common/Context/Context.h"
#include "common/Event/StandardPrincipalIdentity.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/MarketData/MarketDataManagedPubEvents.h"
#include "foundation/MainLoop/General/KVTEventNotifier.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "pex/PexEvents.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

namespace {
constexpr uint32_t kPropertyFailed = 0xC00014E0u;
constexpr uint32_t kProperty = 0x400014E1u;
constexpr uint32_t kAccepted = 0x400014E7u;
constexpr uint32_t kDispatchFailed = 0x400014EBu;
constexpr uint32_t kWaterMark = 0x400014F5u;
constexpr uint32_t kTooManyPending = 0x400014F6u;

// Room for a host name or instance id read from the library.
constexpr int kPropertyBuffer = 1024;

PEXInterface_45& api() { return PEXED_MP_ConnectionInt::pexInterface(); }
}  // namespace

uint32_t PEXED_MP_Session::strHashFunction(const QMX_String& s) {
  uint32_t h = 0;
  for (size_t i = 0; i < s.length(); ++i)
    h = (h % 8388593u) * 256u + static_cast<uint32_t>(static_cast<int8_t>(s.c_str()[i]));
  return h;
}

PEXED_MP_Session::UserNameParts PEXED_MP_Session::splitUserName(const char* userName) {
  UserNameParts parts;
  std::string text = userName != nullptr ? userName : "";
  size_t first = text.find('+');
  if (first == std::string::npos) {
    parts.name = text;
    return parts;
  }
  parts.name = text.substr(0, first);
  // The application: the first non-empty run after the first '+'.
  size_t start = text.find_first_not_of('+', first + 1);
  if (start != std::string::npos) {
    size_t end = text.find('+', start);
    parts.appName = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  // The position: everything after the second '+'.
  size_t second = text.find('+', first + 1);
  if (second != std::string::npos) parts.position = text.substr(second + 1);
  return parts;
}

// ---------------------------------------------------------------------------
// Construction and destruction

PEXED_MP_Session::PEXED_MP_Session(const common::ComponentName& connectionName,
                                   logger::ComponentLogger& logger,
                                   PEXED_MP_ConnectionImpl& connection, int sessionChannel,
                                   int clientSessionID, int /*openLimit*/,
                                   bool entitlementsDataRequested, bool srcLoadRequested)
    : KVTTimerCmd(nullptr),
      _componentName(connectionName.getFullName()),
      _logger(logger),
      _MPConnection(connection),
      _sessionChannel(sessionChannel),
      _clientSessionID(clientSessionID),
      _entitlementsDataRequested(entitlementsDataRequested),
      _srcLoadRequested(srcLoadRequested) {
  // The first-dispatch timer runs on the adapter's notifier only.
  eventNotifier = nullptr;
  setInterval(1, 0);
  QMX_VERIFY_MSG(_MPConnection.isInitialized(), "Publishing Connection need to be up first!");
  PEXInterface_45& pex = api();
  int32_t one = 1;
  if (_MPConnection.getEnableBufferedIO())
    pex.pexSetProperty(_sessionChannel, PEX_OPT_BUFFERED_IO, &one);
  // A sink can leave at any moment: every property read may fail. A failure
  // is logged and the session keeps its empty value; one without a
  // descriptor is discarded by the connection.
  int fd = -1;
  if (pex.pexGetProperty(_sessionChannel, PEX_OPT_CHANNEL_FD, &fd) >= 0 && fd >= 0) {
    _channelFD = fd;
    registerPEXED_MPSessionEvents();
  } else {
    logProperty(kPropertyFailed, common::SeverityError, "pexGetProperty(PEX_OPT_CHANNEL_FD)");
  }
  char buffer[kPropertyBuffer] = {};
  if (pex.pexGetProperty(_sessionChannel, PEX_OPT_IPC_HOST_NAME, buffer) >= 0) {
    buffer[kPropertyBuffer - 1] = '\0';
    _clientHostName = buffer;
  } else {
    logProperty(kPropertyFailed, common::SeverityError, "pexGetProperty(PEX_OPT_IPC_HOST_NAME)");
  }
  int16_t version = -1;
  if (pex.pexGetProperty(_sessionChannel, PEX_SESSION_SNK_VERSION, &version) >= 0) {
    _sinkVersion = version;
  } else {
    logProperty(kPropertyFailed, common::SeverityError, "pexGetProperty(PEX_SESSION_SNK_VERSION)");
  }
  std::memset(buffer, 0, sizeof buffer);
  if (pex.pexGetProperty(_sessionChannel, PEX_OPT_APPLICATION_INSTANCE_ID, buffer) >= 0) {
    buffer[kPropertyBuffer - 1] = '\0';
    _clientInstanceID = buffer;
  }
  if (_entitlementsDataRequested) {
    int32_t mode = 0;
    if (pex.pexGetProperty(_sessionChannel, PEX_OPT_ENTITLEMENTS, &mode) >= 0) {
      _entitlements = mode;
    } else {
      logProperty(kPropertyFailed, common::SeverityError, "pexGetProperty(PEX_OPT_ENTITLEMENTS)");
    }
  }
  const PEXED_MP_ConnectionSettings& s = _MPConnection.settings();
  if (s.highLowWaterMarkNotify) {
    int32_t high = s.highWaterMark;
    int32_t low = s.lowWaterMark;
    pex.pexSetProperty(_sessionChannel, PEX_MSG_BUFFER_HIGH_WATER, &high);
    pex.pexSetProperty(_sessionChannel, PEX_MSG_BUFFER_LOW_WATER, &low);
  }
  if (_channelFD < 0) return;
  if (KVTEventNotifier* notifier = getNotifier()) {
    eventNotifier = notifier;
    _notifierRegistered = true;
    setInterval(1, 0);
    activate();
    notifier->addReadClient(*this, _channelFD);
    notifier->addExceptionClient(*this, _channelFD);
  }
}

PEXED_MP_Session::~PEXED_MP_Session() {
  cleanup();
  deactivate();
  eventNotifier = nullptr;
}

KVTEventNotifier* PEXED_MP_Session::getNotifier() const {
  PEXED_MP_Adapter* adapter = _MPConnection.getAdapter();
  return adapter != nullptr ? adapter->getNotifier() : nullptr;
}

void PEXED_MP_Session::logProperty(uint32_t id, int severity, const char* call) {
  const char* why = api().pexGetErrorText(_sessionChannel);
  _logger.log(id, static_cast<common::CommonErrorSeverityType>(severity), _componentName.c_str(),
              call, why != nullptr ? why : "");
}

void PEXED_MP_Session::registerPEXED_MPSessionEvents() {
  PEXInterface_45& pex = api();
  pex.pexRegisterClassCallBack(_sessionChannel, PEX_EC_DEFAULT, &handlePEXDefaultEvent, this);
  pex.pexRegisterCallBack(_sessionChannel, PEX_ET_PRIORITY, &handlePubSessionEvents, this);
  pex.pexRegisterCallBack(_sessionChannel, PEX_ET_PROPERTY_CHANGE, &handlePubSessionEvents, this);
  pex.pexRegisterClassCallBack(_sessionChannel, PEX_EC_SESSION, &handlePubSessionEvents, this);
  static const int kRequests[] = {PEX_ET_IMAGE_REQ,     PEX_ET_CLOSE_REQ,      PEX_ET_INSERT,
                                  PEX_ET_CRITERIA_OPEN, PEX_ET_CRITERIA_CLOSE, PEX_ET_SRC_SERVER_MODE};
  for (int type : kRequests)
    pex.pexRegisterCallBack(_sessionChannel, type, &handlePubSessionEvents, this);
  _handlersRegistered = true;
}

void PEXED_MP_Session::detachFromNotifier() {
  if (_handlersRegistered) {
    // No handler of the library may reach the session once it has ended:
    // its object may be deleted while the library still holds the channel.
    // Events of the channel then fall back to the source channel's
    // handlers, which take only session requests.
    PEXInterface_45& pex = api();
    pex.pexDeregisterClassCallBack(_sessionChannel, PEX_EC_DEFAULT);
    pex.pexDeregisterClassCallBack(_sessionChannel, PEX_EC_SESSION);
    static const int kTypes[] = {PEX_ET_PRIORITY,      PEX_ET_PROPERTY_CHANGE, PEX_ET_IMAGE_REQ,
                                 PEX_ET_CLOSE_REQ,     PEX_ET_INSERT,          PEX_ET_CRITERIA_OPEN,
                                 PEX_ET_CRITERIA_CLOSE, PEX_ET_SRC_SERVER_MODE};
    for (int type : kTypes) pex.pexDeregisterCallBack(_sessionChannel, type);
    _handlersRegistered = false;
  }
  KVTEventNotifier* notifier = getNotifier();
  if (notifier == nullptr || !_notifierRegistered) return;
  deactivate();
  notifier->dropReadClient(_channelFD);
  notifier->dropExceptionClient(_channelFD);
  _notifierRegistered = false;
}

void PEXED_MP_Session::cleanup() {
  detachFromNotifier();
  for (auto& e : _serviceTable) delete e.second;
  _serviceTable.clear();
}

// ---------------------------------------------------------------------------
// Channel servicing

void PEXED_MP_Session::dispatch() {
  // The handlers may end the session (and the connection delete it) inside
  // the dispatch: nothing of the object is touched after it.
  PEXED_MP_Adapter* adapter = _MPConnection.getAdapter();
  support::Mutex* access = adapter != nullptr ? adapter->getPexAccessLock() : nullptr;
  logger::ComponentLogger& log = _logger;
  const int channel = _sessionChannel;
  PexAccessGuard g(access);
  if (api().pexDispatchEvent(channel, -1) < 0)
    log.log(kDispatchFailed, common::SeverityInformation, "");
}

void PEXED_MP_Session::processIORead(int) { dispatch(); }

void PEXED_MP_Session::processIOException(int) { dispatch(); }

void PEXED_MP_Session::processTimerEvent() { dispatch(); }

int PEXED_MP_Session::handlePEXDefaultEvent(int, int, PEX_EVENT_INFO*, void* closure) {
  return closure == nullptr ? PEX_EVENT_FAIL : PEX_EVENT_HANDLED;
}

int PEXED_MP_Session::handlePubSessionEvents(int, int type, PEX_EVENT_INFO* info,
                                             void* closure) {
  auto* self = static_cast<PEXED_MP_Session*>(closure);
  if (self == nullptr) return PEX_EVENT_FAIL;
  switch (type) {
    case PEX_ET_SESSION_DISCONNECTED:
    case PEX_ET_SESSION_DISMOUNT:
      self->processPEXSessionTerminated();
      break;
    case PEX_ET_PROPERTY_CHANGE:
      if (info != nullptr) self->processPEXPriorityChangeEvent(info);
      break;
    case PEX_ET_IMAGE_REQ:
    case PEX_ET_CLOSE_REQ:
    case PEX_ET_INSERT:
    case PEX_ET_CRITERIA_OPEN:
    case PEX_ET_CRITERIA_CLOSE:
    case PEX_ET_SRC_SERVER_MODE:
      if (info != nullptr) self->processRequest(type, info);
      break;
    default:
      break;
  }
  return PEX_EVENT_HANDLED;
}

void PEXED_MP_Session::rearmWaterMark(int option, int32_t mark, const char* hitText) {
  PEXInterface_45& pex = api();
  int32_t percentage = 0;
  if (pex.pexGetProperty(_sessionChannel, PEX_MSG_BUFFER_PERCENTAGE, &percentage) < 0) {
    logProperty(kWaterMark, common::SeverityWarning, "pexGetProperty(PEX_MSG_BUFFER_PERCENTAGE)");
    return;
  }
  _logger.log(kWaterMark, common::SeverityWarning, _componentName.c_str(),
              "pexGetProperty(PEX_MSG_BUFFER_PERCENTAGE)", hitText);
  // A failed re-arm (the sink may have gone) leaves the notification off.
  pex.pexSetProperty(_sessionChannel, option, &mark);
}

void PEXED_MP_Session::processPEXPriorityChangeEvent(PEX_EVENT_INFO* info) {
  const int32_t code = info->PropertyChange.OptionCode;
  const PEXED_MP_ConnectionSettings& s = _MPConnection.settings();
  switch (code) {
    case PEX_OPT_SESSION_TIMEOUT: {
      uint32_t timeout = 0;
      if (api().pexGetProperty(_sessionChannel, PEX_OPT_SESSION_TIMEOUT, &timeout) >= 0) {
        std::string text = std::to_string(timeout) + " second";
        _logger.log(kProperty, common::SeverityInformation, _componentName.c_str(),
                    "pexGetProperty(PEX_OPT_SESSION_TIMEOUT)", text.c_str());
      } else {
        logProperty(kPropertyFailed, common::SeverityWarning,
                    "pexGetProperty(PEX_OPT_SESSION_TIMEOUT)");
      }
      return;
    }
    case PEX_MSG_BUFFER_HIGH_WATER:
      rearmWaterMark(PEX_MSG_BUFFER_HIGH_WATER, s.highWaterMark, "Hit high water mark");
      return;
    case PEX_MSG_BUFFER_LOW_WATER:
      rearmWaterMark(PEX_MSG_BUFFER_LOW_WATER, s.lowWaterMark, "Hit low water mark");
      return;
    case PEX_OPT_APPLICATION_INSTANCE_ID:
    case PEX_OPT_APPLICATION_NAME:
    case PEX_OPT_CHANNEL_FD:
    case PEX_OPT_IPC_HOST_NAME:
    case PEX_OPT_IPC_SERVER_NAME:
      return;
    default:
      _logger.log(kProperty, common::SeverityWarning, _componentName.c_str(),
                  "Unhandled property change event");
      return;
  }
}

// ---------------------------------------------------------------------------
// Admission

void PEXED_MP_Session::processPEXNewSessionRequest(const char* userName) {
  if (_MPConnection.getEnableBufferedIO()) {
    int32_t one = 1;
    api().pexSetProperty(_sessionChannel, PEX_OPT_FLUSH, &one);
  }
  auto* event = new MarketDataManagedActiveClientSessionPubEventImplMsg;
  event->setClientSessionID(_clientSessionID);
  event->setClientHostName(_clientHostName);
  event->setClientInstanceID(_clientInstanceID);
  event->setConnection(&_MPConnection);
  UserNameParts parts = splitUserName(userName);
  common::StandardPrincipalIdentity identity;
  identity.setName(QMX_String(parts.name.c_str()));
  identity.setAppName(QMX_String(parts.appName.c_str()));
  identity.setPosition(QMX_String(parts.position.c_str()));
  event->setPrincipalIdentity(identity);
  if (ConnectionClient* client = _MPConnection.getConnectionClient()) {
    client->putResponse(event);
  } else {
    support::SmartPtr<common::Message> drop(event);
  }
}

void PEXED_MP_Session::processQMXSessionAccepted() {
  std::string channel = std::to_string(_sessionChannel);
  _logger.log(kAccepted, common::SeverityInformation, channel.c_str());
  if (_accepted) return;
  _accepted = true;
  servePending();
}

void PEXED_MP_Session::processQMXSessionRejected() {
  detachFromNotifier();
  _pending.clear();
  _MPConnection.destroyPEXED_MP_Session(this);
}

void PEXED_MP_Session::processPEXSessionTerminated() {
  detachFromNotifier();
  _pending.clear();
  const int32_t id = _clientSessionID;
  const QMX_String host = _clientHostName;
  const QMX_String instance = _clientInstanceID;
  PEXED_MP_ConnectionImpl& connection = _MPConnection;
  // The session may be deleted within this call.
  connection.destroyPEXED_MP_Session(this);
  auto* event = new MarketDataManagedInactiveClientSessionPubEventImplMsg;
  event->setConnectionPtr(&connection);
  event->setClientSessionID(id);
  event->setClientHostName(host);
  event->setClientInstanceID(instance);
  event->setLastEventFromEventStream(true);
  if (ConnectionClient* client = connection.getConnectionClient()) {
    client->putResponse(event);
  } else {
    support::SmartPtr<common::Message> drop(event);
  }
}

void PEXED_MP_Session::prepareToCleanup() {
  detachFromNotifier();
  _pending.clear();
  PEX_EVENT_INFO info{};
  info.SessionDismount.SessionStatus = PEX_SS_DELETED;
  info.SessionDismount.Text = "Dismounted";
  _MPConnection.sendPEXMessage(_sessionChannel, PEX_ET_SESSION_DISMOUNT, &info);
}

// ---------------------------------------------------------------------------
// Requests kept until acceptance

void PEXED_MP_Session::processRequest(int type, PEX_EVENT_INFO* info) {
  if (_accepted) {
    serveRequest(type, info);
    return;
  }
  if (_pending.size() >= kMaxPendingRequests) {
    if (!_pendingOverflowLogged) {
      std::string n = std::to_string(kMaxPendingRequests);
      _logger.log(kTooManyPending, common::SeverityWarning, _componentName.c_str(), n.c_str());
      _pendingOverflowLogged = true;
    }
    return;
  }
  keepRequest(type, info);
}

void PEXED_MP_Session::serveRequest(int type, PEX_EVENT_INFO* info) {
  switch (type) {
    case PEX_ET_IMAGE_REQ:
      processPEXImageReq(info);
      return;
    case PEX_ET_CLOSE_REQ:
      processPEXCloseReq(info);
      return;
    case PEX_ET_INSERT:
      processPEXInsertReq(info);
      return;
    case PEX_ET_CRITERIA_OPEN:
      processPEXCriteriaOpenReq(info);
      return;
    case PEX_ET_CRITERIA_CLOSE:
      processPEXCriteriaCloseReq(info);
      return;
    case PEX_ET_SRC_SERVER_MODE:
      processPEXSrcServerModeEvent(info);
      return;
    default:
      return;
  }
}

namespace {
std::string text(const char* s) { return s != nullptr ? s : ""; }
}  // namespace

void PEXED_MP_Session::keepRequest(int type, const PEX_EVENT_INFO* info) {
  PendingRequest r;
  r.type = type;
  switch (type) {
    case PEX_ET_IMAGE_REQ:
      r.s1 = text(info->ImageReq.ServiceName);
      r.s2 = text(info->ImageReq.ItemName);
      r.i1 = info->ImageReq.OpenRequestType;
      r.i2 = info->ImageReq.ClientItemTag;
      r.i3 = static_cast<int32_t>((uint32_t{info->ImageReq.PriorityClass} << 16) |
                                  info->ImageReq.PriorityCount);
      break;
    case PEX_ET_CLOSE_REQ:
      r.s1 = text(info->CloseReq.ServiceName);
      r.s2 = text(info->CloseReq.ItemName);
      r.i1 = info->CloseReq.ClientItemTag;
      break;
    case PEX_ET_INSERT:
      r.s1 = text(info->Insert.ServiceName);
      r.s2 = text(info->Insert.InsertName);
      r.i1 = info->Insert.InsertTag;
      if (info->Insert.Data != nullptr && info->Insert.DataLength > 0)
        r.data.assign(static_cast<const char*>(info->Insert.Data),
                      static_cast<size_t>(info->Insert.DataLength));
      break;
    case PEX_ET_CRITERIA_OPEN:
      r.s1 = text(info->CriteriaOpen.ServiceName);
      r.s2 = text(info->CriteriaOpen.CriteriaName);
      r.i1 = info->CriteriaOpen.RequestTag;
      r.i2 = info->CriteriaOpen.NameType;
      r.i3 = info->CriteriaOpen.OpenOption;
      break;
    case PEX_ET_CRITERIA_CLOSE:
      r.s1 = text(info->CriteriaClose.ServiceName);
      r.i1 = info->CriteriaClose.CriteriaId;
      break;
    case PEX_ET_SRC_SERVER_MODE:
      r.s1 = text(info->SrcServerMode.ServiceName);
      r.i1 = static_cast<int32_t>(info->SrcServerMode.OperatingMode);
      break;
    default:
      return;
  }
  _pending.push_back(std::move(r));
}

void PEXED_MP_Session::servePending() {
  std::vector<PendingRequest> pending;
  pending.swap(_pending);
  for (const PendingRequest& r : pending) {
    PEX_EVENT_INFO info{};
    switch (r.type) {
      case PEX_ET_IMAGE_REQ:
        info.ImageReq.ServiceName = r.s1.c_str();
        info.ImageReq.ItemName = r.s2.c_str();
        info.ImageReq.OpenRequestType = r.i1;
        info.ImageReq.ClientItemTag = r.i2;
        info.ImageReq.PriorityClass = static_cast<uint16_t>(static_cast<uint32_t>(r.i3) >> 16);
        info.ImageReq.PriorityCount = static_cast<uint16_t>(r.i3 & 0xFFFF);
        break;
      case PEX_ET_CLOSE_REQ:
        info.CloseReq.ServiceName = r.s1.c_str();
        info.CloseReq.ItemName = r.s2.c_str();
        info.CloseReq.ClientItemTag = r.i1;
        break;
      case PEX_ET_INSERT:
        info.Insert.ServiceName = r.s1.c_str();
        info.Insert.InsertName = r.s2.c_str();
        info.Insert.InsertTag = r.i1;
        info.Insert.DataLength = static_cast<int32_t>(r.data.size());
        info.Insert.Data = r.data.data();
        break;
      case PEX_ET_CRITERIA_OPEN:
        info.CriteriaOpen.ServiceName = r.s1.c_str();
        info.CriteriaOpen.CriteriaName = r.s2.c_str();
        info.CriteriaOpen.RequestTag = r.i1;
        info.CriteriaOpen.NameType = static_cast<uint16_t>(r.i2);
        info.CriteriaOpen.OpenOption = static_cast<int16_t>(r.i3);
        break;
      case PEX_ET_CRITERIA_CLOSE:
        info.CriteriaClose.ServiceName = r.s1.c_str();
        info.CriteriaClose.CriteriaId = r.i1;
        break;
      case PEX_ET_SRC_SERVER_MODE:
        info.SrcServerMode.ServiceName = r.s1.c_str();
        info.SrcServerMode.OperatingMode = static_cast<uint32_t>(r.i1);
        break;
      default:
        continue;
    }
    serveRequest(r.type, &info);
  }
}

// ---------------------------------------------------------------------------
// Services

PEXED_MP_Service* PEXED_MP_Session::getPEX_MP_ServiceByFeedServiceName(
    const QMX_String& feedName) const {
  for (const auto& e : _serviceTable)
    if (e.first == feedName) return e.second;
  return nullptr;
}

PEXED_MP_Service* PEXED_MP_Session::getPEX_MP_ServiceByServiceName(const QMX_String& name) const {
  for (const auto& e : _serviceTable)
    if (e.second->getServiceName() == name) return e.second;
  return nullptr;
}

const PEXED_MP_Service* PEXED_MP_Session::addPEXED_MP_ServiceByServiceName(
    const QMX_String& name, AdapterClosureMgr& closureMgr) {
  const config::ConfigTree* node = nullptr;
  config::ConfigDatabase* db = config::ConfigDatabase::acquire(common::Context::getName());
  if (db != nullptr) {
    if (const config::ConfigTree* root = db->getConfigTree()) {
      QMX_String path(common::Context::getDefaultNamespace());
      path.append("\\Services");
      if (const config::ConfigTree* services = root->getChildAsTree(path, nullptr))
        node = services->getChildAsTree(name, nullptr);
    }
    db->release();
  }
  auto* service = new PEXED_MP_Service(node, _logger, name, *this, closureMgr);
  _serviceTable.insert(_serviceTable.begin(), std::make_pair(service->getFeedName(), service));
  return service;
}

}  // namespace sessionLayer
}  // namespace qmx
