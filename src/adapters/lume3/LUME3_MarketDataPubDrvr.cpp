/*
 * Checks a submitted record against its connection and service, builds the bus subject and hands
 * the record to the service table in one call. Each failed check returns through refuse, which
 * fills the caller's error status, so nothing reaches the bus before all checks have passed.
 * Nothing is kept between calls.
 */
#include "adapters/lume3/LUME3_MarketDataPubDrvr.h"

#include <cstdint>

#include "adapters/lume3/LUME3_DriverSupport.h"
#include "bus/lume3/NoxServiceTable.h"
#include "connections/AdapterUtils/DOVLume3Helper.h"
#include "connections/AdapterUtils/NOX_Converter.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/MarketData/MarketDataPublications.h"

namespace qmx {
namespace sessionLayer {

namespace {

// Returns false so that a caller can fill the error and leave in one statement.
bool refuse(PubErrorStatus& error, const char* text) {
  error.setState(PubErrorStatus::Error);
  error.setStatusCode(PubErrorStatus::None);
  error.setStatusText(common::QMX_String(text));
  return false;
}

}  // namespace

bool LUME3_MarketDataPubDrvr::processMarketDataUnmanagedItemPubSubmitReq(
    const MarketDataPubSubmitMsg& msg, PubErrorStatus& error) {
  LUME3_ConnectionInt* connection = lume3ConnectionOf(msg.getConnectionPtr());
  const ServiceInfo* service = nullptr;
  // The helper also fills in `service`, which is used below only after a null refusal.
  const char* refusal =
      lume3RefusalFor(connection, connection != nullptr && connection->supportsPublications(),
                      "Connection does not support publications", msg.getServiceName(), service);
  if (refusal != nullptr) return refuse(error, refusal);
  nox::NoxServiceTable* table = connection->getNoxServiceTable();
  // A message without an envelope and a publication of another kind both give null here and are
  // refused together.
  const auto* pub =
      msg.getPubEnv()
          ? dynamic_cast<const MarketDataUnmanagedItemPub*>(&msg.getPubEnv()->getPublication())
          : nullptr;
  if (table == nullptr || pub == nullptr)
    return refuse(error, "Failed to publish the market data item");

  const common::QMX_String sector =
      lume3OutgoingSector(*connection, *service, msg.getSector(), msg.getItemName(), false);
  const common::QMX_String subject =
      DOVLume3Helper::makeSubject(lume3BusServiceName(*service).c_str(), msg.getItemName().c_str(),
                                  sector.c_str(), "NaE", connection->getTranslateDelayData());
  // A name too long for a subject is refused, never cut.
  if (subject.empty()) return refuse(error, "Failed to publish the market data item");

  int32_t msgType = 0;
  int32_t recStatus = 0;
  lume3Converter().convertQMX2NOX(pub->getMarketDataMsgType(), msgType, pub->getStatus(),
                                  recStatus);
  const common::Buffer& bytes = pub->getBuffer();
  // The cast only meets the parameter type of Publish.
  void* data = const_cast<unsigned char*>(bytes.getData());
  // A buffer without data is published with size 0, whatever size it reports, so a null pointer
  // never goes out with a length.
  const unsigned long size = bytes.getData() != nullptr ? bytes.getSize() : 0;
  // Permission data goes out as the record and as its entitlement data.
  const bool permission =
      pub->getMarketDataMsgType() == MarketDataUnmanagedItemPub::PermissionDataMsg;
  // The trailing properties are variadic, read in pairs and closed by the final 0. Each value is
  // cast to intptr_t to have the width the callee expects.
  const nox::NoxErr result = table->Publish(
      subject.c_str(), msgType, recStatus, data, size, permission ? data : nullptr,
      permission ? size : 0, nullptr, nox::NOX_PROPERTY_REQUEST_TYPE,
      static_cast<intptr_t>(nox::NOX_LUME3_PUBLISH_BATCHED), nox::NOX_PROPERTY_SEND_IDENTITY,
      static_cast<intptr_t>(connection->getPublishAccountingInformation() ? 1 : 0),
      nox::NOX_PROPERTY_PUBLISHER_ID, static_cast<intptr_t>(connection->getPublisherId()),
      nox::NOX_PROPERTY_STATUS_TEXT,
      reinterpret_cast<intptr_t>(pub->getStatus().getStatusText().c_str()),
      nox::NOX_PROPERTY_GROUP_ID, static_cast<intptr_t>(connection->getGroupId()), 0);
  if (!result.ok()) return refuse(error, "Failed to publish the market data item");
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
