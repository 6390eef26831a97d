#include "adapters/sdov/SDOV_ReplyEvents.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bus/names/NoxNames.h"
#include "bus/sessions/NoxDovSock.h"
#include "busmsg/msg/NoxMsg.h"
#include "connections/AdapterUtils/NOX_Converter.h"
#include "connections/MarketDataItemEventImplMsg.h"

namespace qmx {
namespace sessionLayer {

namespace {

// Item event message types and states the converter gives.
constexpr int32_t kImage = 1;
constexpr int32_t kRefresh = 2;
constexpr int32_t kUpdate = 3;
constexpr int32_t kClosingRun = 5;
constexpr int32_t kStatus = 6;
constexpr int32_t kClosed = 3;
constexpr int32_t kClosedRecover = 4;
// The data format of an event whose bytes are a packed bus message.
constexpr long kPackedBusMessage = 2;

// Lengths of our own texts (service and item names of the request).
int lengthOf(const char* text) { return text != nullptr ? static_cast<int>(std::strlen(text)) : 0; }

// The status text of an entry that carries none, from its record status: a
// subject the concentrator does not know is "Item not found" (as the other
// roads say it), a good record "Ok", any other status its bus name, so the
// text never says all is well when it is not.
const char* textOfRecordStatus(uint16_t recStatus, char* room, size_t roomSize) {
  switch (recStatus) {
    case nox::NOX_STATUS_OK:
      return "Ok";
    case nox::NOX_STATUS_BAD_NAME:
    case nox::NOX_STATUS_NOT_FOUND:
      return "Item not found";
    default:
      break;
  }
  const char* name = nox::Nox_RecStatusString(recStatus);
  if (std::strcmp(name, "UNKNOWN") != 0) return name;
  std::snprintf(room, roomSize, "Record status %u", static_cast<unsigned>(recStatus));
  return room;
}

// Names the target's connection, handle, service, item and quality of
// service in an event made for it.
void addressTo(MarketDataItemEventImplMsg& m, const SDOV_ReplyTarget& target) {
  m.setAuthorizationLockBuffer(nullptr, 0, false, false);
  m.setConnectionPtr(target.connection);
  m.setHandleInt(const_cast<support::SmartPtr<common::HandleInt>&>(target.handle));
  m.setServiceNameRaw(target.serviceName);
  m.setItemNameRaw(target.itemName);
  if (target.service != nullptr) m.setQualityOfService(target.service->getQualityOfService());
}

}  // namespace

int SDOV_deliverReplyEntry(const nox::NoxDovReply& walk, const NOX_Converter& converter,
                           const SDOV_ReplyTarget& target) {
  const int serviceRoom = std::max(target.requestedServiceNameLength, lengthOf(target.serviceName));
  const int itemRoom = lengthOf(target.itemName);
  // The entry's own text, bounded by the bytes it came in.
  char room[32];
  const bool ownText = walk.text != nullptr && walk.textLength > 0;
  const char* text = ownText ? walk.text : textOfRecordStatus(walk.substatus, room, sizeof room);
  const int textLength = ownText ? static_cast<int>(walk.textLength) : lengthOf(text);
  int32_t type = 0;
  int32_t state = 0;
  int32_t code = 0;
  converter.convertNOXMessageProperties(walk.status, walk.substatus, type, state, code, true);
  if (type >= kUpdate && type <= kClosingRun) type = kImage;
  // The client has the item's stream already: the answer refreshes it.
  if (type == kImage && target.again) type = kRefresh;
  const bool hasData = walk.data != nullptr && walk.length > 0;
  const int dataLength = hasData ? static_cast<int>(walk.length) : 0;
  MarketDataItemEventImplMsg* m =
      MarketDataItemEventImplMsg::create(dataLength, 0, serviceRoom, itemRoom, 0, textLength, 0);
  if (m == nullptr) return -1;
  addressTo(*m, target);
  m->setStatusTextRaw(text, static_cast<size_t>(textLength));
  m->setMarketDataMsgType(static_cast<MarketDataItemEvent::MarketDataMessageType>(type));
  m->getStatusRef().setState(static_cast<MarketDataItemStatus::State>(state));
  m->getStatusRef().setStatusCode(static_cast<MarketDataItemStatus::StatusCode>(code));
  m->setDataFormat(kPackedBusMessage);
  const bool closes = type == kStatus && (state == kClosed || state == kClosedRecover);
  const bool ends = closes || target.finalAlways;
  m->setLastEventFromEventStream(ends);
  if (hasData) m->setData(static_cast<const unsigned char*>(walk.data), dataLength);
  if (!target.exiting && target.client != nullptr) {
    target.client->putResponse(m);
  } else {
    m->dispose();
  }
  return ends ? 1 : 0;
}

int SDOV_processMarketDataReply(nox::NoxMsg& reply, const NOX_Converter& converter,
                                const SDOV_ReplyTarget& target, int* finals) {
  nox::NoxDovReply walk;
  int made = 0;
  int ended = 0;
  for (nox::NoxErr e = walk.First(&reply); e.ok(); e = walk.Next()) {
    const int ends = SDOV_deliverReplyEntry(walk, converter, target);
    if (ends < 0) continue;
    ++made;
    ended += ends;
  }
  if (finals != nullptr) *finals = ended;
  return made;
}

void SDOV_deliverItemStatus(const SDOV_ReplyTarget& target, int32_t state, const char* text,
                            bool final) {
  if (target.client == nullptr || target.exiting) return;
  const int serviceRoom = std::max(target.requestedServiceNameLength, lengthOf(target.serviceName));
  MarketDataItemEventImplMsg* m = MarketDataItemEventImplMsg::create(
      0, 0, serviceRoom, lengthOf(target.itemName), 0, lengthOf(text), 0);
  if (m == nullptr) return;
  addressTo(*m, target);
  m->setStatusTextRaw(text);
  m->setMarketDataMsgType(static_cast<MarketDataItemEvent::MarketDataMessageType>(kStatus));
  m->getStatusRef().setState(static_cast<MarketDataItemStatus::State>(state));
  m->getStatusRef().setStatusCode(MarketDataItemStatus::None);
  m->setDataFormat(kPackedBusMessage);
  m->setLastEventFromEventStream(final);
  target.client->putResponse(m);
}

}  // namespace sessionLayer
}  // namespace qmx
