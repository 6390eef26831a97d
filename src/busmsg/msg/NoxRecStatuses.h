// The record statuses: the small integer every bus record carries beside its
// message type, saying what became of its item. Codes 1 to 63 name failure
// or down states, 64 and above up or informational ones. The codes are the
// wire's and the names are texts that peers, logs and q read: neither may
// change.
//
// One row per named code, and every place that needs one of its columns
// reads it from here:
//   bus/names/NoxNames.h     the enum, NOX_STATUS_<NAME> = code
//   bus/names/NoxNames.cpp   the names (Nox_RecStatusString, Nox_RecStatusEnum)
//   connections/AdapterUtils/NOX_Converter.cpp
//                            the map name and the item state q hears
//   Nox_RecStatusIsRefusal (below)
//                            whether a record with it refuses the subject, for
//                            the LUME3 engine's packet sink and its rule of
//                            several publishers (bus/lume3)
//   Nox_RecStatusWalksSector (below)
//                            whether the LUME3 item driver moves an item on
//                            to the next sector of its list
//                            (adapters/lume3/LUME3_MarketDataSubDrvr.cpp)
//   bus/sessions/NoxTransport.h
//                            the codes of the bus transport's alerts
// A code of 0 to NOX_REC_STATUS_COUNT - 1 without a row (13, 31 to 63, 70,
// 78, 79) is unnamed: "UNKNOWN" to both name readers, STALE, no refusal.
//
// X(code, NAME, mapName, state, refusal, walk):
//   NAME     the enum's NOX_STATUS_<NAME>, and its text "<NAME>"
//   mapName  the converter's name in "statusMap" text and in its dump: the
//            name, except where the transport statuses keep the spellings
//            users configure ("TPT_...", two of them with the "NOX_STATUS_"
//            prefix); status 0 has none (a statusMap names it "OK")
//   state    NOX_ITEM_<state>, the item state q is told by default
//   refusal  a record with it, a drop or of any other type, is the
//            publisher's refusal of the subject (final once no other
//            publisher serves it), not a drop that leaves the subject to come
//            back
//   walk     NOX_SECTOR_WALK_<walk>: a status record with it moves an item
//            whose sector the driver chose (not fixed by the caller) on to the
//            next sector of its list: ALWAYS, IF_CLOSED (only where the
//            connection takes NOT_FOUND as closed, "notFoundAsClosed"), NEVER
#pragma once

namespace qmx {
namespace nox {

// clang-format off
#define NOX_REC_STATUSES(X)                                                                        \
  X( 0, OK,                       "",                            OK,             false, NEVER    ) \
  X( 1, BAD_NAME,                 "BAD_NAME",                    CLOSED,         true,  ALWAYS   ) \
  X( 2, BAD_LINE,                 "BAD_LINE",                    STALE,          false, NEVER    ) \
  X( 3, CACHE_FULL,               "CACHE_FULL",                  CLOSED_RECOVER, false, NEVER    ) \
  X( 4, PERMISSION_DENIED,        "PERMISSION_DENIED",           CLOSED,         true,  NEVER    ) \
  X( 5, PREEMPTED,                "PREEMPTED",                   CLOSED_RECOVER, false, NEVER    ) \
  X( 6, BAD_ACCESS,               "BAD_ACCESS",                  CLOSED,         true,  ALWAYS   ) \
  X( 7, TEMP_UNAVAIL,             "TEMP_UNAVAIL",                STALE,          false, NEVER    ) \
  X( 8, REASSIGN,                 "REASSIGN",                    STALE,          false, NEVER    ) \
  X( 9, NOSUBSCRIBERS,            "NOSUBSCRIBERS",               CLOSED_RECOVER, false, NEVER    ) \
  X(10, EXPIRED,                  "EXPIRED",                     CLOSED,         false, NEVER    ) \
  X(11, DOV_DOWN,                 "DOV_DOWN",                    STALE,          false, NEVER    ) \
  X(12, FEED_DOWN,                "FEED_DOWN",                   STALE,          false, NEVER    ) \
  X(14, HVR_DOWN,                 "HVR_DOWN",                    NO_CHANGE,      false, NEVER    ) \
  X(15, SUBSC_DENIED,             "SUBSC_DENIED",                CLOSED,         true,  NEVER    ) \
  X(16, SUBSC_TEMP_DENIED,        "SUBSC_TEMP_DENIED",           CLOSED_RECOVER, false, NEVER    ) \
  X(17, NOT_FOUND,                "NOT_FOUND",                   CLOSED_RECOVER, true,  IF_CLOSED) \
  X(18, STALE_VALUE,              "STALE_VALUE",                 STALE,          false, NEVER    ) \
  X(19, RELOCATE,                 "RELOCATE",                    NO_CHANGE,      false, NEVER    ) \
  X(20, ENTITLEMENT_DENIED,       "ENTITLEMENT_DENIED",          CLOSED,         true,  NEVER    ) \
  X(21, REC_OVERFLOW,             "REC_OVERFLOW",                NO_CHANGE,      false, NEVER    ) \
  X(22, DOV_TUPLE_FAIL,           "DOV_TUPLE_FAIL",              CLOSED_RECOVER, false, NEVER    ) \
  X(23, ENTITLEMENT_MIGRATED,     "ENTITLEMENT_MIGRATED",        CLOSED_RECOVER, false, NEVER    ) \
  X(24, CI_DISCONNECTED,          "CI_DISCONNECTED",             NO_CHANGE,      false, NEVER    ) \
  X(25, CI_DIAG_START,            "CI_DIAG_START",               NO_CHANGE,      false, NEVER    ) \
  X(26, NO_CACHED_DATA,           "NO_CACHED_DATA",              CLOSED_RECOVER, false, NEVER    ) \
  X(27, NO_REPLY,                 "NO_REPLY",                    STALE,          false, NEVER    ) \
  X(28, TMF_DOWN,                 "TMF_DOWN",                    STALE,          false, NEVER    ) \
  X(29, TRANSPORT_DISCONNECTED,   "TPT_DISCONNECTED",            STALE,          false, NEVER    ) \
  X(30, TIMEOUT,                  "TIMEOUT",                     CLOSED_RECOVER, false, NEVER    ) \
  X(64, PERIODIC_SNAPSHOT,        "PERIODIC_SNAPSHOT",           NO_CHANGE,      false, NEVER    ) \
  X(65, FEED_UP,                  "FEED_UP",                     NO_CHANGE,      false, NEVER    ) \
  X(66, HL_ROUTER_DOWN,           "HL_ROUTER_DOWN",              NO_CHANGE,      false, NEVER    ) \
  X(67, DQA_SUSPECT,              "DQA_SUSPECT",                 STALE,          false, NEVER    ) \
  X(68, DQA_ACTIVE,               "DQA_ACTIVE",                  NO_CHANGE,      false, NEVER    ) \
  X(69, HVR_UP,                   "HVR_UP",                      NO_CHANGE,      false, NEVER    ) \
  X(71, HL_ROUTER_UP,             "HL_ROUTER_UP",                NO_CHANGE,      false, NEVER    ) \
  X(72, DOV_UP,                   "DOV_UP",                      NO_CHANGE,      false, NEVER    ) \
  X(73, FEED_SWITCHOVER,          "FEED_SWITCHOVER",             NO_CHANGE,      false, NEVER    ) \
  X(74, DATA_SUSPECT,             "DATA_SUSPECT",                STALE,          false, NEVER    ) \
  X(75, RECAP,                    "RECAP",                       NO_CHANGE,      false, NEVER    ) \
  X(76, CI_RECONNECTED,           "CI_RECONNECTED",              NO_CHANGE,      false, NEVER    ) \
  X(77, CI_DIAG_END,              "CI_DIAG_END",                 NO_CHANGE,      false, NEVER    ) \
  X(80, RECOVERABLE_SUBSC_DENIED, "RECOVERABLE_SUBSC_DENIED",    CLOSED_RECOVER, false, NEVER    ) \
  X(81, CONTRIB_ACK,              "CONTRIB_ACK",                 STALE,          false, NEVER    ) \
  X(82, CONTRIB_NACK,             "CONTRIB_NACK",                STALE,          false, NEVER    ) \
  X(83, TMF_UP,                   "TMF_UP",                      NO_CHANGE,      false, NEVER    ) \
  X(84, TRANSPORT_CONNECTED,      "TPT_CONNECTED",               NO_CHANGE,      false, NEVER    ) \
  X(85, TRANSPORT_SLOWCONSUMER,   "NOX_STATUS_TPT_SLOWCONSUMER", STALE,          false, NEVER    ) \
  X(86, TRANSPORT_FASTPRODUCER,   "NOX_STATUS_TPT_FASTPRODUCER", STALE,          false, NEVER    )
// clang-format on

// The item states of the table's state column, numbered as the session
// layer numbers an item's state; NO_CHANGE is the converter's own: the
// status leaves the item in the state it has.
enum NoxItemState : int {
  NOX_ITEM_OK = 1,
  NOX_ITEM_STALE = 2,
  NOX_ITEM_CLOSED = 3,
  NOX_ITEM_CLOSED_RECOVER = 4,
  NOX_ITEM_NO_CHANGE = 5,
};

// The walk column's values.
enum NoxSectorWalk : int {
  NOX_SECTOR_WALK_NEVER = 0,
  NOX_SECTOR_WALK_ALWAYS = 1,
  NOX_SECTOR_WALK_IF_CLOSED = 2,
};

namespace recstatus_internal {
#define NOX_REC_STATUS_CODE(code, name, mapName, state, refusal, walk) code,
constexpr int kCodes[] = {NOX_REC_STATUSES(NOX_REC_STATUS_CODE)};
#undef NOX_REC_STATUS_CODE

constexpr int Limit() {
  int limit = 0;
  for (int code : kCodes)
    if (code >= limit) limit = code + 1;
  return limit;
}
}  // namespace recstatus_internal

// The codes the table spans: one past its highest code.
constexpr int NOX_REC_STATUS_COUNT = recstatus_internal::Limit();

// The refusal column: a record with `status` refuses its subject. False for
// an unnamed code.
constexpr bool Nox_RecStatusIsRefusal(int status) {
  switch (status) {
#define NOX_REC_STATUS_REFUSAL(code, name, mapName, state, refusal, walk) \
  case code:                                                              \
    return refusal;
    NOX_REC_STATUSES(NOX_REC_STATUS_REFUSAL)
#undef NOX_REC_STATUS_REFUSAL
    default:
      return false;
  }
}

// The walk column: a record with `status` moves an item on to the next
// sector of its list, on a connection that takes NOT_FOUND as closed or not.
// False for an unnamed code.
constexpr bool Nox_RecStatusWalksSector(int status, bool notFoundAsClosed) {
  switch (status) {
#define NOX_REC_STATUS_WALK(code, name, mapName, state, refusal, walk) \
  case code:                                                           \
    return NOX_SECTOR_WALK_##walk == NOX_SECTOR_WALK_ALWAYS ||         \
           (NOX_SECTOR_WALK_##walk == NOX_SECTOR_WALK_IF_CLOSED && notFoundAsClosed);
    NOX_REC_STATUSES(NOX_REC_STATUS_WALK)
#undef NOX_REC_STATUS_WALK
    default:
      return false;
  }
}

}  // namespace nox
}  // namespace qmx
