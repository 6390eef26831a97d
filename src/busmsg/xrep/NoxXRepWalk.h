// xrep records walked in place: the bounded field reader, the string-list
// reader, the two name hashes and the walker operations.
//
// The field reader takes the position of a field and the end of the bytes
// that belong to the record, checks each length against what remains before
// it reads, and refuses (returns false) a field that does not fit. A field
// that is accepted always occupies at least one byte, so a walk that steps
// from field to field always makes progress and never leaves [pos, end].
#pragma once

#include <cstddef>
#include <cstdint>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxRaw.h"

namespace qmx {
namespace nox {

namespace noxraw {

// ---- xrep records -------------------------------------------------------------

constexpr uint32_t kXRepHeaderSize = 24;
constexpr uint16_t kXRepMark = 0x3039;  // the characters "09" at offset 2

// Field type codes of an xrep record.
enum XRepType : uint32_t {
  XREP_INT = 1,
  XREP_REAL = 3,
  XREP_STRING = 4,
  XREP_OPAQUE = 5,
  XREP_STRING_LIST = 10,
};

// One xrep field:
//
//   0      4      8        12     16          20
//   +------+------+--------+------+-----------+---------+-------+
//   | hash | type | length | ---- | name len  | name    | value |   version 1
//   +------+------+--------+------+-----------+---------+-------+
//   | hash | type | length | ---- | value ...                   |   version 2
//   +------+------+--------+------+-----------------------------+
//   big-endian 32-bit words; `length` covers the whole field; only the low
//   byte of the name length is used.
struct XRepField {
  uint32_t hash;
  uint32_t type;
  uint32_t length;
  const unsigned char* name;  // version 1 only: the inline name (not terminated)
  uint32_t nameLength;        // version 1 only
  const unsigned char* value;
  uint32_t valueRoom;  // bytes from `value` to the end of the field
  const unsigned char* next;
};

// Reads the field at `pos` of a record of `version` (1 or 2) and checks its
// value against the field: a length below the field's own header or past
// `end`, a string without its terminator inside the field, an opaque length
// or a string list that runs past the field are refused.
bool readXRepField(const unsigned char* pos, const unsigned char* end, int version, XRepField* out);

// Calls `fn(text, length_without_nul, ctx)` for each string of a type-10 value
// in order; returns false (after the strings that fit) when the count or a
// string runs past `room`.
bool forEachXRepString(const unsigned char* value, uint32_t room,
                       void (*fn)(const char* text, uint32_t length, void* ctx), void* ctx);

// The two name hashes of xrep records (see NoxMsg::XRepNameHash_V3/_V4).
uint32_t xrepNameHashV3(const char* name);
uint32_t xrepNameHashV4(const char* name);

}  // namespace noxraw

namespace NoxMsgP {

// xrep records. The version (1 or 2) is the message's read_version.
char* FirstXRepField(NoxMsg* msg, char* record);
char* NextXRepField(NoxMsg* msg, char* pos);
// 0, or 1 for a field whose length or value does not fit (next is then null).
int XRepFieldDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next);
// Compares the field's name hash with the hash of `name` under the current
// hash function; the hash is computed once per walk (reset by FirstXRepField).
int XRepNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength);

}  // namespace NoxMsgP

}  // namespace nox
}  // namespace qmx
