// NOX_Converter: translates the bus's record message types and record
// statuses into the session layer's item event types, item states and status
// codes, and back for publications and contribution replies.
//
// The heart is the status map: for each record status 0..86 (the record
// status table, busmsg/msg/NoxRecStatuses.h) the item state a subscriber is
// told, as a pair (configurable, original). "statusMap"
// configuration text re-maps the configurable member; the dump shows the map
// for the log. Statuses outside 0..86 (bus input) count as an unnamed status:
// STALE with status code 1.
//
// Written once while the owning adapter reads its configuration, then only
// read on the adapter thread; no locks.
#pragma once

#include <cstdint>

#include "busmsg/msg/NoxRecStatuses.h"
#include "common/QMX_String.h"

namespace qmx {
namespace sessionLayer {

class ConnectionStatus;
class MarketDataItemStatus;

class NOX_Converter {
 public:
  // Record statuses covered by the map: those of the record status table.
  static constexpr int kStatusCount = nox::NOX_REC_STATUS_COUNT;

  NOX_Converter();

  // Item conversion applied to every bus update: the item event message type
  // (1 image .. 7 rename), the item state (1..5) and status code (1..4).
  // `configurable` selects the re-mappable state (every driver passes true).
  void convertNOXMessageProperties(int32_t msgType, int32_t recStatus, int32_t& eventType,
                                   int32_t& state, int32_t& code, bool configurable) const;
  void convertMsgType2QMX_ImageType(int32_t msgType, int32_t& eventType) const;
  void convertRecStatus2QMX_State(int32_t recStatus, int32_t& state, bool configurable) const;
  void convertRecStatus2QMX_Code(int32_t recStatus, int32_t& code) const;
  // Down for the statuses that report a lost feed or transport, Up for those
  // that report it back; anything else leaves `status` as it is.
  void convertRecStatus2QMX_ConnectionStatus(int32_t recStatus, ConnectionStatus& status) const;

  // Publication conversion: the bus message type and record status for a
  // publication message type (1..8) and the publication's item status.
  void convertQMX2NOX(int32_t pubType, int32_t& msgType, const MarketDataItemStatus& status,
                      int32_t& recStatus) const;
  void convertQMX_ImageType2MsgType(int32_t pubType, int32_t& msgType) const;
  void convertQMX_Status2RecStatus(const MarketDataItemStatus& status, int32_t& recStatus) const;

  // Contribution reply: state 1 accepted or 2 refused, and its status code.
  void convertRecStatus2ContReplyStatus(int32_t recStatus, int32_t& state, int32_t& code) const;

  // Applies "NAME:STATE, ..." entries (any case, prefix "NOX_STATUS_"
  // optional) and rewrites `text` to the entries that changed the map.
  void setStatusMap(common::QMX_String& text);
  // Appends one line per re-mapped status (every named status when `all`).
  void dumpStatusMap(common::QMX_String& out, bool all) const;
  // Stores `stateWord` for the status `name` ("NOX_STATUS_..."); true when
  // that changed the map.
  bool remapLUME3RecStatus2QMX_State(const common::QMX_String& name,
                                     const common::QMX_String& stateWord);

  // The dump name of a record status ("UNKNOWN" for unnamed ones and for
  // values outside the map).
  static const char* statusName(int32_t recStatus);

 private:
  struct Pair {
    int32_t configurable;
    int32_t original;
  };
  Pair map_[kStatusCount];
};

}  // namespace sessionLayer
}  // namespace qmx
