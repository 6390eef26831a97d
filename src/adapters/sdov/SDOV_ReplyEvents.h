// Turns one concentrator snapshot reply into item events for the session.
//
// The reply's "DATA" part holds one entry per subject asked for; each entry
// is a packed bus record (named "<type>.<status>.<subject>"), a 32-bit
// type/status word, or a text. Every entry becomes one pooled item event:
//   - status text: the entry's text (cut at the end of its field); an entry
//     without one says what its record status means: "Ok" for a good
//     record, "Item not found" for a subject the concentrator does not
//     know (BAD_NAME, NOT_FOUND), else the status's bus name;
//   - the bus message type and record status through the status converter;
//     an update, correction or closing run (3, 4, 5) is delivered as an image
//     (1): a snapshot answer is an image unless it is a status or a rename;
//   - data format 2, the record's packed bytes unchanged;
//   - final (the session closes the item's stream after it) for a status
//     that closes the item (CLOSED or CLOSED_RECOVER), for a snapshot
//     request, or on a snapshot-only service;
//   - for an item asked for again after an outage, an image goes as a
//     refresh (2) of the stream the client already has.
// The reply is outside input: every length and count is checked by the
// reply walker; an entry it cannot read ends the walk.
#pragma once

#include <cstdint>

#include "connections/ConnectionMsgs.h"
#include "connections/Records.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace nox {
class NoxMsg;
class NoxDovReply;
}  // namespace nox
namespace common {
class HandleInt;
}

namespace sessionLayer {

class NOX_Converter;
class MarketDataItemEventImplMsg;

// Where the events of one reply go and what they carry besides the entry.
struct SDOV_ReplyTarget {
  const Connection* connection = nullptr;
  support::SmartPtr<common::HandleInt> handle;
  // The service record, when the connection has one for the request.
  const ServiceInfo* service = nullptr;
  ConnectionClient* client = nullptr;
  const char* serviceName = "";
  const char* itemName = "";
  // Room for the service name the subscription asked for.
  int requestedServiceNameLength = 0;
  // Every event ends the stream (a snapshot request or a snapshot service).
  bool finalAlways = false;
  // The item is asked for again after an outage: images go as refreshes.
  bool again = false;
  // The adapter is exiting: events go back to their pool instead.
  bool exiting = false;
};

// Walks every entry of `reply` and hands one event per entry to the
// target's client; returns how many events were made, and in *finals (may be
// null) how many of them ended the stream. Nothing is delivered for a reply
// without a "DATA" part.
int SDOV_processMarketDataReply(nox::NoxMsg& reply, const NOX_Converter& converter,
                                const SDOV_ReplyTarget& target, int* finals = nullptr);

// Hands the target's client the event of the walker's current entry (the
// rules above); 1 when it ends the stream, 0 when not, -1 when the event pool
// refused (nothing delivered).
int SDOV_deliverReplyEntry(const nox::NoxDovReply& walk, const NOX_Converter& converter,
                           const SDOV_ReplyTarget& target);

// Hands the target's client one status event (message type 6) of the item:
// `state` with status code None and `text`, ending the stream when `final`.
// Nothing when the target has no client or the adapter is exiting, or when
// the event pool refuses.
void SDOV_deliverItemStatus(const SDOV_ReplyTarget& target, int32_t state, const char* text,
                            bool final);

}  // namespace sessionLayer
}  // namespace qmx
