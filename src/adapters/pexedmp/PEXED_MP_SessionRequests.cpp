// The sink's requests on an accepted client session: image, close, insert,
// criteria open and close, server mode. Each becomes an event for the
// managed publisher (handed to the session layer with putResponse) or an
// immediate negative answer on the session's channel; the per-service
// bookkeeping is the service's (PEXED_MP_Service.h).
//
// Every request is dropped without an answer while no connection client
// (the managed publisher's side) is registered. Requests that name a
// service this client session does not have, criteria names that are not
// preset and unknown server modes are sink input: they are answered or
// logged, never an internal failure.
#include <cstdio>
#include <cstring>

#include "adapters/pexedmp/PEXED_MP_AdapterClosure.h"
#include "adapters/pexedmp/PEXED_MP_Connection.h"
#include "adapters/pexedmp/PEXED_MP_Service.h"
#include "adapters/pexedmp/PEXED_MP_Session.h"
#include "common/Event/Buffer.h"
#include "connections/MarketData/MarketDataManagedPubEvents.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "pex/PexEvents.h"

namespace qmx {
namespace sessionLayer {

namespace {

constexpr uint32_t kRequestRefused = 0x800014FAu;

const char kNoSuchService[] = "No such service";
const char kCriteriaOpen[] = "Already has criteria request open";
const char kNormalAndCriteria[] =
    "Do not support normal request and criteria request over the same service";
const char kMultipleCriteria[] = "Do not support multiple criteria requests over the same service";
const char kNotPreset[] = "Only preset criteria names are supported";

const char* text(const char* s) { return s != nullptr ? s : ""; }

// Hands an event to the managed publisher's side; the session layer takes
// the message over.
void deliver(ConnectionClient* client, common::Message* event) { client->putResponse(event); }

}  // namespace

void PEXED_MP_Session::processPEXImageReq(PEX_EVENT_INFO* info) {
  ConnectionClient* client = _MPConnection.getConnectionClient();
  if (client == nullptr) return;
  const PEX_IMAGE_REQ_INFO& r = info->ImageReq;
  const QMX_String serviceName(text(r.ServiceName));
  const QMX_String itemName(text(r.ItemName));
  PEXED_MP_Service* service = getPEX_MP_ServiceByFeedServiceName(serviceName);
  const char* refusal = service == nullptr                ? kNoSuchService
                        : service->_hasCriteriaRequestOpen ? kCriteriaOpen
                                                          : nullptr;
  if (refusal != nullptr) {
    PEX_EVENT_INFO answer;
    std::memset(&answer, 0, sizeof answer);
    answer.ItemStatus.ServiceName = serviceName.c_str();
    answer.ItemStatus.ItemName = itemName.c_str();
    answer.ItemStatus.StateInfoCode = 2;
    answer.ItemStatus.Text = refusal;
    answer.ItemStatus.ClientItemTag = r.ClientItemTag;
    _MPConnection.sendPEXMessage(_sessionChannel, PEX_ET_ITEM_STATUS_CLOSED, &answer);
    return;
  }
  PEXED_MP_AdapterClosure* closure =
      service->createSingleMDItemAdapterClosure(itemName, r.ClientItemTag, r.OpenRequestType);
  if (closure == nullptr || !closure->_imageNeeded) return;
  ItemRequestToken* token = closure->getItemRequestToken();
  auto* event = new MarketDataManagedActiveItemsPubEventImplMsg();
  event->setConnectionPtr(&_MPConnection);
  event->setServiceName(closure->_serviceName);
  event->setItemName(closure->_itemName);
  event->setRequestToken(token != nullptr ? token->getApplicationToken() : nullptr);
  event->setInteractionType(closure->_currentTokenKind == 1
                                ? MarketDataManagedActiveItemsPubEvent::SnapshotInteraction
                                : MarketDataManagedActiveItemsPubEvent::StreamingInteraction);
  deliver(client, event);
}

void PEXED_MP_Session::processPEXCloseReq(PEX_EVENT_INFO* info) {
  ConnectionClient* client = _MPConnection.getConnectionClient();
  if (client == nullptr) return;
  const PEX_CLOSE_REQ_INFO& r = info->CloseReq;
  if (r.ServiceName == nullptr || r.ServiceName[0] == '\0') return;
  const QMX_String serviceName(r.ServiceName);
  PEXED_MP_Service* service = getPEX_MP_ServiceByFeedServiceName(serviceName);
  if (service == nullptr) {
    _logger.log(kRequestRefused, common::SeverityWarning, _componentName.c_str(), "close request",
                kNoSuchService);
    return;
  }
  auto closeOne = [&](const QMX_String& item) {
    ItemRequestToken* token = service->processItemClosedByName(item);
    if (token == nullptr) return;
    auto* event = new MarketDataManagedInactiveItemsPubEventImplMsg();
    event->setConnectionPtr(&_MPConnection);
    event->setRequestToken(token->getApplicationToken());
    deliver(client, event);
  };
  if (r.ItemName == nullptr || r.ItemName[0] == '\0') {
    common::QMX_Vector<QMX_String> names = service->getAllSubscribedItemNames();
    for (unsigned i = 0; i < names.size(); ++i) closeOne(names[i]);
    return;
  }
  closeOne(QMX_String(r.ItemName));
}

void PEXED_MP_Session::processPEXInsertReq(PEX_EVENT_INFO* info) {
  ConnectionClient* client = _MPConnection.getConnectionClient();
  if (client == nullptr) return;
  const PEX_INSERT_INFO& r = info->Insert;
  const QMX_String serviceName(text(r.ServiceName));
  const int32_t length = r.Data != nullptr && r.DataLength > 0 ? r.DataLength : 0;
  PEXED_MP_Service* service = getPEX_MP_ServiceByFeedServiceName(serviceName);
  if (service == nullptr) {
    PEX_EVENT_INFO answer;
    std::memset(&answer, 0, sizeof answer);
    answer.InsertResponse.ServiceName = serviceName.c_str();
    answer.InsertResponse.InsertName = text(r.InsertName);
    answer.InsertResponse.InsertTag = r.InsertTag;
    answer.InsertResponse.DataLength = length;
    answer.InsertResponse.Data = length > 0 ? r.Data : nullptr;
    answer.InsertResponse.NakCode = PEX_INS_SRC_UNKNOWN;
    _MPConnection.sendPEXMessage(_sessionChannel, PEX_ET_INSERT_NAK, &answer);
    return;
  }
  ContributionRequestToken* token = service->createContItemToken(r.InsertTag, text(r.InsertName));
  QMX_VERIFY(token);
  auto* event = new MarketDataManagedItemContReqPubEventImplMsg();
  event->setConnectionPtr(&_MPConnection);
  event->setRequestToken(token->getApplicationToken());
  event->setServiceName(serviceName);
  event->setItemName(QMX_String(text(r.InsertName)));
  event->setBuffer(common::Buffer(static_cast<const unsigned char*>(length > 0 ? r.Data : nullptr),
                                  length, length));
  deliver(client, event);
}

void PEXED_MP_Session::processPEXCriteriaOpenReq(PEX_EVENT_INFO* info) {
  ConnectionClient* client = _MPConnection.getConnectionClient();
  if (client == nullptr) return;
  const PEX_CRITERIA_OPEN_INFO& r = info->CriteriaOpen;
  const QMX_String serviceName(text(r.ServiceName));
  const QMX_String criteriaName(text(r.CriteriaName));
  PEXED_MP_Service* service = nullptr;
  const char* refusal = nullptr;
  if (r.NameType != PEX_CNT_PRESET) {
    refusal = kNotPreset;
  } else if ((service = getPEX_MP_ServiceByFeedServiceName(serviceName)) == nullptr) {
    refusal = kNoSuchService;
  } else if (service->_hasItemRequestOpen) {
    refusal = kNormalAndCriteria;
  } else if (service->_hasCriteriaRequestOpen) {
    refusal = kMultipleCriteria;
  }
  if (refusal != nullptr) {
    PEX_EVENT_INFO answer;
    std::memset(&answer, 0, sizeof answer);
    answer.CriteriaNak.ServiceName = serviceName.c_str();
    answer.CriteriaNak.CriteriaName = criteriaName.c_str();
    answer.CriteriaNak.RequestTag = r.RequestTag;
    answer.CriteriaNak.StateInfoCode = 2;
    answer.CriteriaNak.Text = refusal;
    _MPConnection.sendPEXMessage(_sessionChannel, PEX_ET_CRITERIA_NAK, &answer);
    return;
  }
  CriteriaRequestToken* token = service->createCriteriaRequestToken(criteriaName, r.RequestTag);
  const uint16_t flags = static_cast<uint16_t>(r.OpenOption);
  auto* event = new MarketDataManagedActiveItemsPubEventImplMsg();
  event->setConnectionPtr(&_MPConnection);
  event->setRequestToken(token->getApplicationToken());
  event->setServiceName(token->_serviceName);
  event->setCriteria(token->_criteria);
  event->setPermissionedNamesInterest((flags & 2) != 0);
  event->setNonPermissionedNamesInterest((flags & 4) != 0);
  event->setInteractionType((flags & 16) != 0
                                ? MarketDataManagedActiveItemsPubEvent::SnapshotInteraction
                                : MarketDataManagedActiveItemsPubEvent::StreamingInteraction);
  deliver(client, event);
}

void PEXED_MP_Session::processPEXCriteriaCloseReq(PEX_EVENT_INFO* info) {
  ConnectionClient* client = _MPConnection.getConnectionClient();
  if (client == nullptr) return;
  const PEX_CRITERIA_CLOSE_INFO& r = info->CriteriaClose;
  PEXED_MP_Service* service = getPEX_MP_ServiceByFeedServiceName(QMX_String(text(r.ServiceName)));
  if (service == nullptr) {
    _logger.log(kRequestRefused, common::SeverityWarning, _componentName.c_str(),
                "criteria close", kNoSuchService);
    return;
  }
  // An id that is not open is logged by the service; the application has
  // nothing to close.
  CriteriaRequestToken* token = service->processCriteriaClosedByID(r.CriteriaId);
  if (token == nullptr) return;
  auto* event = new MarketDataManagedInactiveItemsPubEventImplMsg();
  event->setConnectionPtr(&_MPConnection);
  event->setRequestToken(token->getApplicationToken());
  deliver(client, event);
}

void PEXED_MP_Session::processPEXSrcServerModeEvent(PEX_EVENT_INFO* info) {
  ConnectionClient* client = _MPConnection.getConnectionClient();
  if (client == nullptr) return;
  const PEX_SRC_SERVER_MODE_INFO& r = info->SrcServerMode;
  auto* event = new MarketDataManagedPubMirroringModeEventImplMsg();
  event->setConnectionPtr(&_MPConnection);
  event->setServiceName(QMX_String(text(r.ServiceName)));
  event->setClientSessionID(_clientSessionID);
  // A mode this toolkit does not know reaches the application as
  // UnknownMode rather than an unset value.
  event->setMirroringModeType(MarketDataManagedPubMirroringModeEvent::fromOperatingMode(
      static_cast<int32_t>(r.OperatingMode)));
  deliver(client, event);
}

}  // namespace sessionLayer
}  // namespace qmx
