/*
 * Translates between bus message types or record statuses and their names, and keeps the process's
 * application name. Both directions of a lookup read the same constant table, so a name printed
 * here can be parsed back to its code. The parsers try a leading number first and names second,
 * and answer with the table's size when nothing fits. The application name and its length are
 * stored together and read back by two plain getters.
 */
#include "bus/names/NoxNames.h"

#include <strings.h>

#include <cstring>

namespace qmx {
namespace nox {

namespace {

// The position in the list is the type number, so the order has to follow NoxMsgType.
constexpr const char* kMsgTypeNames[NOX_MSG_TYPE_COUNT] = {
    "VERIFY",          "UPDATE",       "CORRECT",     "CLOSING",      "DROP",
    "AGGREGATE",       "STATUS",       "CANCEL",      "INITIAL",      "TRANSIENT",
    "DERIVED",         "DELETE",       "SUBREINIT",   "SNAPSHOT",     "CONFIRM",
    "BDS_CONFIRM",     "EDIT",         "EDIT_FORCE",  "RENAME",       "SERVICE_STATUS",
    "CONTRIB_REPLY",   "GROUP_STATUS", "GROUP_MERGE", "GROUP_CHANGE", "INITIAL_PASS_THRU",
    "UPDATE_PASS_THRU"};

// The status names by code (the table's rows), with the unnamed slots
// empty, built at compile time so no first-use initialisation races between
// threads.
struct StatusTable {
  const char* slot[NOX_STATUS_COUNT] = {};
  constexpr StatusTable() {
#define NOX_STATUS_NAME(code, name, mapName, state, refusal, walk) slot[code] = #name;
    // A code outside the array makes this constant expression ill-formed, so a bad row stops the
    // build.
    NOX_REC_STATUSES(NOX_STATUS_NAME)
#undef NOX_STATUS_NAME
  }
};
constexpr StatusTable kStatusTable;

// Reads the decimal number at the start of a text; limit when it is limit or
// more (however many digits follow).
int ReadCode(const char* text, int limit) {
  long value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Leaving here keeps value below limit before each multiplication, so a long digit string
    // can't overflow. With limit 26, "7abc" gives 7 and "260" gives 26.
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
  // The digit test has already run, so "STATUS_12" is compared as the name "12" and not read as a
  // number.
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
