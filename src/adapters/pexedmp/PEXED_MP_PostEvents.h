// The PEX events a managed publication turns into: the mappings from the
// application's values (item and group states, status codes, data formats,
// contribution reply codes) to the PEX library's, and one filler per event
// that writes an event record.
//
// Every filler starts from a cleared record, so a post never sends a value
// an earlier post left behind, and returns the event type to post, or -1
// when there is nothing to post (a value outside its mapping, a count or
// length the event's 16-bit field cannot carry, parallel lists of unequal
// length). Text and data pointers in the record point into the caller's
// arguments; lists are built in the caller's storage. Both must outlive the
// post of the record.
//
// Plain functions: no state, no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "common/Event/Buffer.h"
#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "pex/PexEvents.h"

namespace qmx {
namespace sessionLayer {
namespace mppost {

// The largest count or length a signed 16-bit field of an event carries.
constexpr int32_t kMaxShortCount = 0x7FFF;
// The largest count an unsigned 16-bit field carries.
constexpr int32_t kMaxUShortCount = 0xFFFF;

// Item state 1..5 to the image's item state 0..4; -1 for any other.
int32_t imageItemState(int32_t state);
// Item state to the item status event: 1 ok 11, 2 stale 12, 3 closed 8,
// 4 closed-recover 9, 5 info 10; -1 for any other.
int32_t itemStatusEventType(int32_t state);
// Item status code to the state info code: 2 -> 1, 3 -> 2, 4 -> 3, else 0.
int32_t convertQMX_StatusCode2PEX_StateInfoCode(int32_t statusCode);
// Group state to the group status event: 1 ok 6, 2 stale 7, 3 closed 3,
// 4 closed-recover 4, 5 info 5; -1 for any other.
int32_t groupStatusEventType(int32_t state);
// Contribution reply status code to the insert NAK code (6, no response,
// for anything not in the table).
int32_t insertNakCode(int64_t replyStatusCode);
// A service's data format as the service information carries it: 1, 2, 4
// and 5 as they are, anything else 0.
int32_t serviceInfoDataFormat(int32_t dataFormat);
// Service state to the source status: 1 Up -> 1, 2 Down -> 0; -1 for any
// other (the caller keeps the status it sent last).
int32_t sourceStatus(int32_t serviceState);

using Info = PEX_EVENT_INFO;
using common::Buffer;
using common::QMX_String;

// Item image or unsolicited image (the further names are empty for an image
// and the item name for an unsolicited one). -1 when the item state is not
// 1..5 or the data format does not fit its 16-bit field.
int fillItemImage(Info& info, bool unsolicited, const char* service, const char* item,
                  int32_t dataFormat, const Buffer& data, int32_t tag, uint32_t group,
                  int32_t itemState, const char* text);
int fillItemUpdate(Info& info, const char* service, const char* item, int32_t dataFormat,
                   const Buffer& data, int32_t tag);
// The fields are written before the event is chosen; -1 for an unknown
// state.
int fillItemStatus(Info& info, int32_t itemState, int32_t statusCode, const char* service,
                   const char* item, int32_t tag, const char* text);
int fillGroupStatus(Info& info, const char* service, uint32_t group, int32_t groupState,
                    const char* text);
int fillGroupMerge(Info& info, const char* service, uint32_t group, uint32_t intoGroup);
int fillItemGroupID(Info& info, const char* service, const char* item, uint32_t group);
int fillItemRename(Info& info, const char* service, const char* item, const char* newName,
                   int32_t tag, bool flag);
int fillSessionAccepted(Info& info, uint32_t openLimit, int32_t optionFlags);
// The info code is always 2: the library takes 2 and 3 only, and status
// codes other than 1 and 2 have no code of their own.
int fillSessionRejected(Info& info, const char* text);
// `lastSourceStatus` is sent for a state that is neither Up nor Down.
int fillServiceInfo(Info& info, const char* service, int32_t serviceState, int32_t dataFormat,
                    uint32_t openLimit, int32_t lastSourceStatus);
int fillSrcImageReqThrottle(Info& info, const char* service, int32_t limit);
int fillSrcLoad(Info& info, const char* service, int32_t loadFactor);
int fillInsertAck(Info& info, const char* service, const char* insertName, int32_t insertTag,
                  const Buffer& data);
int fillInsertNak(Info& info, const char* service, const char* insertName, int32_t insertTag,
                  const Buffer& data, int64_t replyStatusCode);
int fillCriteriaAck(Info& info, const char* service, const char* criteria, int32_t criteriaID,
                    int32_t requestTag);
int fillCriteriaNak(Info& info, const char* service, const char* criteria, int32_t requestTag);
int fillCriteriaClose(Info& info, const char* service, int32_t criteriaID);
// All names go in one event; `storage` receives the array of text pointers.
int fillCriteriaAddItems(Info& info, const char* service, int32_t criteriaID, int32_t namesState,
                         const common::QMX_Vector<QMX_String>& names,
                         std::vector<const char*>& storage);
int fillCriteriaDeleteItems(Info& info, const char* service, int32_t criteriaID,
                            const common::QMX_Vector<QMX_String>& names,
                            std::vector<const char*>& storage);
// -1 when the three lists differ in length or hold more blocks than the
// 16-bit count carries. Block i: the low 16 bits of codes[i], values[i],
// texts[i].
int fillCriteriaInfo(Info& info, const char* service, int32_t criteriaID,
                     const common::QMX_Vector<int32_t>& codes,
                     const common::QMX_Vector<int32_t>& values,
                     const common::QMX_Vector<QMX_String>& texts,
                     std::vector<PEX_CRITERIA_INFO_BLOCK>& storage);
// The raw lock; -1 when it is empty or longer than the library's 16-bit
// length carries.
int fillAccessLock(Info& info, const char* service, const char* item, const Buffer& lock,
                   int32_t tag);

// One access condition of PEX_ET_PERMISSION_DATA, before it is pointed at.
struct AccessCondition {
  QMX_String service;
  char op = 0;
  std::vector<uint32_t> pes;
};
// -1 when a condition holds more entities than the 16-bit count carries.
// `storage` receives the records.
int fillPermissionData(Info& info, const char* service, const char* item, int32_t tag,
                       std::vector<AccessCondition>& conditions,
                       std::vector<PEX_AC_ENTRY>& storage);

}  // namespace mppost
}  // namespace sessionLayer
}  // namespace qmx
