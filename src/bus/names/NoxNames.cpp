#include "bus/names/NoxNames.h"

#include <strings.h>

#include <cstring>

namespace qmx {
namespace nox {

namespace {

constexpr const char* kMsgTypeNames[NOX_MSG_TYPE_COUNT] = {
    "VERIFY",          "UPDATE",       "CORRECT",     "CLOSING",      "DROP",
    "AGGREGATE",       "STATUS",       "CANCEL",      "INITIAL",      "TRANSIENT",
    "DERIVED",         "DELETE",       "SUBREINIT",   "SNAPSHOT",     "CONFIRM",
    "BDS_CONFIRM",     "EDIT",         "EDIT_FORCE",  "RENAME",       "SERVICE_STATUS",
    "CONTRIB_REPLY",   "GROUP_STATUS", "GROUP_MERGE", "GROUP_CHANGE", "INITIAL_PASS_THRU",
    "UPDATE_PASS_THRU"};

struct StatusName {
  int code;
  const char* name;
};

constexpr StatusName kStatusNames[] = {
    {NOX_STATUS_OK, "OK"},
    {NOX_STATUS_BAD_NAME, "BAD_NAME"},
    {NOX_STATUS_BAD_LINE, "BAD_LINE"},
    {NOX_STATUS_CACHE_FULL, "CACHE_FULL"},
    {NOX_STATUS_PERMISSION_DENIED, "PERMISSION_DENIED"},
    {NOX_STATUS_PREEMPTED, "PREEMPTED"},
    {NOX_STATUS_BAD_ACCESS, "BAD_ACCESS"},
    {NOX_STATUS_TEMP_UNAVAIL, "TEMP_UNAVAIL"},
    {NOX_STATUS_REASSIGN, "REASSIGN"},
    {NOX_STATUS_NOSUBSCRIBERS, "NOSUBSCRIBERS"},
    {NOX_STATUS_EXPIRED, "EXPIRED"},
    {NOX_STATUS_DOV_DOWN, "DOV_DOWN"},
    {NOX_STATUS_FEED_DOWN, "FEED_DOWN"},
    {NOX_STATUS_HVR_DOWN, "HVR_DOWN"},
    {NOX_STATUS_SUBSC_DENIED, "SUBSC_DENIED"},
    {NOX_STATUS_SUBSC_TEMP_DENIED, "SUBSC_TEMP_DENIED"},
    {NOX_STATUS_NOT_FOUND, "NOT_FOUND"},
    {NOX_STATUS_STALE_VALUE, "STALE_VALUE"},
    {NOX_STATUS_RELOCATE, "RELOCATE"},
    {NOX_STATUS_ENTITLEMENT_DENIED, "ENTITLEMENT_DENIED"},
    {NOX_STATUS_REC_OVERFLOW, "REC_OVERFLOW"},
    {NOX_STATUS_DOV_TUPLE_FAIL, "DOV_TUPLE_FAIL"},
    {NOX_STATUS_ENTITLEMENT_MIGRATED, "ENTITLEMENT_MIGRATED"},
    {NOX_STATUS_CI_DISCONNECTED, "CI_DISCONNECTED"},
    {NOX_STATUS_CI_DIAG_START, "CI_DIAG_START"},
    {NOX_STATUS_NO_CACHED_DATA, "NO_CACHED_DATA"},
    {NOX_STATUS_NO_REPLY, "NO_REPLY"},
    {NOX_STATUS_TMF_DOWN, "TMF_DOWN"},
    {NOX_STATUS_TRANSPORT_DISCONNECTED, "TRANSPORT_DISCONNECTED"},
    {NOX_STATUS_TIMEOUT, "TIMEOUT"},
    {NOX_STATUS_PERIODIC_SNAPSHOT, "PERIODIC_SNAPSHOT"},
    {NOX_STATUS_FEED_UP, "FEED_UP"},
    {NOX_STATUS_HL_ROUTER_DOWN, "HL_ROUTER_DOWN"},
    {NOX_STATUS_DQA_SUSPECT, "DQA_SUSPECT"},
    {NOX_STATUS_DQA_ACTIVE, "DQA_ACTIVE"},
    {NOX_STATUS_HVR_UP, "HVR_UP"},
    {NOX_STATUS_HL_ROUTER_UP, "HL_ROUTER_UP"},
    {NOX_STATUS_DOV_UP, "DOV_UP"},
    {NOX_STATUS_FEED_SWITCHOVER, "FEED_SWITCHOVER"},
    {NOX_STATUS_DATA_SUSPECT, "DATA_SUSPECT"},
    {NOX_STATUS_RECAP, "RECAP"},
    {NOX_STATUS_CI_RECONNECTED, "CI_RECONNECTED"},
    {NOX_STATUS_CI_DIAG_END, "CI_DIAG_END"},
    {NOX_STATUS_RECOVERABLE_SUBSC_DENIED, "RECOVERABLE_SUBSC_DENIED"},
    {NOX_STATUS_CONTRIB_ACK, "CONTRIB_ACK"},
    {NOX_STATUS_CONTRIB_NACK, "CONTRIB_NACK"},
    {NOX_STATUS_TMF_UP, "TMF_UP"},
    {NOX_STATUS_TRANSPORT_CONNECTED, "TRANSPORT_CONNECTED"},
    {NOX_STATUS_TRANSPORT_SLOWCONSUMER, "TRANSPORT_SLOWCONSUMER"},
    {NOX_STATUS_TRANSPORT_FASTPRODUCER, "TRANSPORT_FASTPRODUCER"},
};

// The status table by code, with the unnamed slots empty, built at compile
// time so no first-use initialisation races between threads.
struct StatusTable {
  const char* slot[NOX_STATUS_COUNT] = {};
  constexpr StatusTable() {
    for (const StatusName& s : kStatusNames) slot[s.code] = s.name;
  }
};
constexpr StatusTable kStatusTable;

// Reads the decimal number at the start of a text; limit when it is limit or
// more (however many digits follow).
int ReadCode(const char* text, int limit) {
  long value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value >= limit) return limit;
  }
  return static_cast<int>(value);
}

bool StartsWithDigit(const char* text) { return text[0] >= '0' && text[0] <= '9'; }

char g_appName[LUME_APPNAME_MAX + 1] = "Unknown";
int g_appLen = 7;

}  // namespace

const char* Nox_MsgTypeString(int type) {
  return (type >= 0 && type < NOX_MSG_TYPE_COUNT) ? kMsgTypeNames[type] : "UNKNOWN";
}

int Nox_MsgTypeEnum(const char* text) {
  if (text == nullptr) return NOX_MSG_TYPE_COUNT;
  if (StartsWithDigit(text)) return ReadCode(text, NOX_MSG_TYPE_COUNT);
  for (int i = 0; i < NOX_MSG_TYPE_COUNT; ++i)
    if (strcasecmp(text, kMsgTypeNames[i]) == 0) return i;
  return NOX_MSG_TYPE_COUNT;
}

const char* Nox_RecStatusString(int status) {
  if (status < 0 || status >= NOX_STATUS_COUNT || kStatusTable.slot[status] == nullptr)
    return "UNKNOWN";
  return kStatusTable.slot[status];
}

int Nox_RecStatusEnum(const char* text) {
  if (text == nullptr) return NOX_STATUS_COUNT;
  if (StartsWithDigit(text)) return ReadCode(text, NOX_STATUS_COUNT);
  if (strncasecmp(text, "STATUS_", 7) == 0) text += 7;
  for (int i = 0; i < NOX_STATUS_COUNT; ++i)
    if (kStatusTable.slot[i] != nullptr && strcasecmp(text, kStatusTable.slot[i]) == 0) return i;
  return NOX_STATUS_COUNT;
}

int lume_set_appname(const char* name) {
  if (name == nullptr) return -1;
  size_t n = strnlen(name, LUME_APPNAME_MAX);
  memcpy(g_appName, name, n);
  g_appName[n] = '\0';
  g_appLen = static_cast<int>(n);
  return 0;
}

const char* lume_get_appname() { return g_appName; }

int lume_get_appname_length() { return g_appLen; }

}  // namespace nox
}  // namespace qmx
