// The names of the two small integers every bus record carries, its message
// type and its record status, and the process-wide application name that the
// subscription engines put into the identity of their requests.
//
// Both name tables are fixed at compile time and read-only, so the lookups
// may run on any thread. The application name is process-wide and is set
// and read without a lock: it is set once at start-up, before any bus
// thread reads it.
#pragma once

#include "busmsg/msg/NoxRecStatuses.h"

namespace qmx {
namespace nox {

// Message types, index = type. NOX_MSG_TYPE_COUNT is also the "no such
// type" answer of Nox_MsgTypeEnum.
enum NoxMsgType {
  NOX_MSG_VERIFY = 0,
  NOX_MSG_UPDATE = 1,
  NOX_MSG_CORRECT = 2,
  NOX_MSG_CLOSING = 3,
  NOX_MSG_DROP = 4,
  NOX_MSG_AGGREGATE = 5,
  NOX_MSG_STATUS = 6,
  NOX_MSG_CANCEL = 7,
  NOX_MSG_INITIAL = 8,
  NOX_MSG_TRANSIENT = 9,
  NOX_MSG_DERIVED = 10,
  NOX_MSG_DELETE = 11,
  NOX_MSG_SUBREINIT = 12,
  NOX_MSG_SNAPSHOT = 13,
  NOX_MSG_CONFIRM = 14,
  NOX_MSG_BDS_CONFIRM = 15,
  NOX_MSG_EDIT = 16,
  NOX_MSG_EDIT_FORCE = 17,
  NOX_MSG_RENAME = 18,
  NOX_MSG_SERVICE_STATUS = 19,
  NOX_MSG_CONTRIB_REPLY = 20,
  NOX_MSG_GROUP_STATUS = 21,
  NOX_MSG_GROUP_MERGE = 22,
  NOX_MSG_GROUP_CHANGE = 23,
  NOX_MSG_INITIAL_PASS_THRU = 24,
  NOX_MSG_UPDATE_PASS_THRU = 25,
  NOX_MSG_TYPE_COUNT = 26
};

// Record statuses, one NOX_STATUS_<NAME> = code for each row of the table
// in busmsg/msg/NoxRecStatuses.h: codes 1 to 63 name failure or down states,
// 64 and above up or informational states. NOX_STATUS_COUNT (87) is also the
// "no such status" answer of Nox_RecStatusEnum. Codes 13, 31 to 63, 70, 78
// and 79 are unnamed.
// clang-format off
enum NoxRecStatus {
#define NOX_STATUS_ENUMERATOR(code, name, mapName, state, refusal, walk) NOX_STATUS_##name = code,
  NOX_REC_STATUSES(NOX_STATUS_ENUMERATOR)
#undef NOX_STATUS_ENUMERATOR
  NOX_STATUS_COUNT = NOX_REC_STATUS_COUNT
};
// clang-format on

// The name of a message type; "UNKNOWN" outside 0 to 25.
const char* Nox_MsgTypeString(int type);

// The message type a text names: a text that begins with a decimal digit is
// read as the number its leading digits give (NOX_MSG_TYPE_COUNT when it is
// above 25); any other text is compared with the names without regard to case.
// NOX_MSG_TYPE_COUNT when nothing matches or the text is null.
int Nox_MsgTypeEnum(const char* text);

// The name of a record status; "UNKNOWN" for an unnamed code or one outside
// 0 to 86.
const char* Nox_RecStatusString(int status);

// The record status a text names: a text that begins with a decimal digit is
// read as the number its leading digits give (any code of 0 to 86, named or
// not); otherwise an optional
// "STATUS_" prefix is skipped and the rest compared with the names without
// regard to case. NOX_STATUS_COUNT when nothing matches or the text is null.
int Nox_RecStatusEnum(const char* text);

// The longest application name kept, in characters.
constexpr int LUME_APPNAME_MAX = 20;

// Keeps the first LUME_APPNAME_MAX characters of name as the process's
// application name; returns 0. A null name is refused with -1 and changes
// nothing.
int lume_set_appname(const char* name);

// The application name: "Unknown" until one is set.
const char* lume_get_appname();

// The length of the application name, in characters.
int lume_get_appname_length();

}  // namespace nox
}  // namespace qmx
