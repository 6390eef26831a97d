// Format recognition of received buffers, the per-format walker table, the
// page geometry, and bounded readers of the foreign record layouts that
// NoxMsg walks in place (bus (Qz) message fields, xrep record fields) with the
// xrep name hashes.
//
// Every raw reader takes the position of a field and the end of the bytes
// that belong to the record, checks each length against what remains before
// it reads, and refuses (returns false) a field that does not fit. A field
// that is accepted always occupies at least one byte, so a walk that steps
// from field to field always makes progress and never leaves [pos, end].
#pragma once

#include <cstddef>
#include <cstdint>

#include "busmsg/msg/NoxMsg.h"

namespace noxraw {

// ---- bus (Qz) messages ------------------------------------------------------

// One bus message field as it lies in the buffer.
struct QzField {
  const unsigned char* name;  // the NUL-terminated name, null without one
  uint32_t nameLength;        // name bytes including the NUL; 0 without a name
  uint8_t busType;
  const unsigned char* data;  // first data byte
  uint32_t size;              // data bytes
  const unsigned char* next;  // the byte after the data
};

// Reads the field at `pos`. Refuses a field whose name runs past `end` or
// lacks its NUL, whose size mark or long size is cut off, whose long size is
// smaller than its own length bytes, or whose data runs past `end`.
bool readQzField(const unsigned char* pos, const unsigned char* end, QzField* out);

// Unsigned and signed big-endian numbers of 1, 2, 4 or 8 bytes; false for any
// other size.
bool readBeUnsigned(const unsigned char* p, uint32_t size, uint64_t* out);
bool readBeSigned(const unsigned char* p, uint32_t size, int64_t* out);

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

inline uint32_t getBe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}
inline uint16_t getBe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace noxraw

// ---- walker operations of the foreign formats, and the page geometry ----------

namespace NoxMsgP {

// Bus (Qz) messages and the two forms carried in them. The first field lies
// 8 bytes after the buffer's start; for NOXMSG_FMT_VODAD_BUS the LUME form
// starts at the data of that first field when it is opaque, for
// NOXMSG_FMT_NATIVE_BUS the native fields start 9 bytes after it (past the
// carried native header). Every read is bounded by msg->end.
char* FirstQzField(NoxMsg* msg, char* buffer);
char* NextQzField(NoxMsg* msg, char* pos);
// 0, or 1 for a field that does not fit the message or a number of a size
// its type does not allow (next is then null).
int QzFieldDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next);
// 0 when the field has the name (nameLength counts the NUL), else non-zero.
int QzNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength);

// xrep records. The version (1 or 2) is the message's read_version.
char* FirstXRepField(NoxMsg* msg, char* record);
char* NextXRepField(NoxMsg* msg, char* pos);
// 0, or 1 for a field whose length or value does not fit (next is then null).
int XRepFieldDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next);
// Compares the field's name hash with the hash of `name` under the current
// hash function; the hash is computed once per walk (reset by FirstXRepField).
int XRepNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength);

// IForm records behind their 4-byte format magic; they need the published
// IForm dictionary. DecodeIFormMessage recognises a record of given_length
// bytes (NoxMsg_error); the walk ends after the record's last field.
int DecodeIFormMessage(NoxMsg* msg, char* buffer);
char* FirstIFormField(NoxMsg* msg, char* start);
char* NextIFormField(NoxMsg* msg, char* pos);
// 0; 1 for a field that does not decode, a missing dictionary or a compact
// FID without a name; 6 when memory for a text runs out.
int IFormFieldDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next);
int IFormNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength);

// The native layout's walker operations.
int NativeFieldDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next);
int NativeNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength);

}  // namespace NoxMsgP

// The bus channel object through which the LUME subscription code sends its
// requests: the channel stores itself when it is created and null when it is
// destroyed; both the subscribe side and the publish side use it.
class NoxChannels;
void LUME_SetDefaultChannel(NoxChannels* channel);
NoxChannels* LUME_GetSubscribeChannel();
NoxChannels* LUME_GetPublishChannel();

// Page geometry of the ANSI page entry points (process-wide; set it before
// any page is decoded or encoded). Defaults: 32 rows, 80 columns; the
// character store size (rows x columns x 8) is computed at load and again by
// setCharTypSize, not by the row and column setters.
void setPageRows(int rows);
void setPageCols(int cols);
int getPageRows();
int getPageCols();
void setCharTypSize();
uint32_t getCharTypSize();
