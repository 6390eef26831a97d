// Frame of the XNL wire codec: buffers, data type numbers, value structures,
// return codes, length marks and the encode and decode iterators.
//
// The codec is a library of plain functions over plain structures. It never
// allocates: encoders write into the caller's buffer, decoders hand back
// XnlBuffer spans that point into the encoded input. Every multi-byte integer
// on the wire is big-endian. All functions are reentrant; one iterator belongs
// to one thread at a time.
//
// Results are an int: 0 LYNX_RET_SUCCESS, positive values are information
// (4 end of container, 5 blank data), negative values are failures;
// lynxDataRetCodeString() gives the text.
#pragma once

#include <cstddef>
#include <cstdint>

// Interface version callers pass to lynxDataVerifyVersion().
#define LYNX_DATA_MAJOR_VERSION 14
#define LYNX_DATA_MINOR_VERSION 0

// ---------------------------------------------------------------------------
// Return codes. Keep this table and the texts in codes.cpp in step.
enum {
  LYNX_RET_BLANK_DATA = 5,
  LYNX_RET_END_OF_CONTAINER = 4,
  LYNX_RET_NUMERIC_TRUNCATED = 3,
  LYNX_RET_MORE_DATA_EXPECTED = 2,
  LYNX_RET_COUNT_HINT_MISMATCH = 1,
  LYNX_RET_SUCCESS = 0,
  LYNX_RET_FAILURE = -1,
  LYNX_RET_BUFFER_OVERRUN = -2,
  LYNX_RET_BUFFER_TOO_SMALL = -12,
  LYNX_RET_INVALID_ARGUMENT = -13,
  LYNX_RET_ENCODING_UNAVAILABLE = -14,
  LYNX_RET_UNSUPPORTED_DATA_FORMAT = -15,
  LYNX_RET_UNSUPPORTED_DATA_TYPE = -16,
  LYNX_RET_UNEXPECTED_ENCODER_CALL = -17,
  LYNX_RET_INCOMPLETE_DATA = -18,
  LYNX_RET_TOO_MANY_ITEMS = -19,
  LYNX_RET_NO_MORE_ITERATOR_ITEMS = -22,
  LYNX_RET_ELEMENT_SET_DEF_MISSING = -23,
  LYNX_RET_FIELD_SET_DEF_MISSING = -24,
  LYNX_RET_UNKNOWN_DEFINITION_TYPE = -25,
  LYNX_RET_DEFINITIONS_ALREADY_INITIALIZED = -26,
  LYNX_RET_INVALID_ARRAY_INDEX = -27,
  LYNX_RET_INVALID_DATA = -28,
  LYNX_RET_INCORRECT_FUNCTION_USE = -29,
  LYNX_RET_INVALID_NUMERIC_STRING = -30,
  LYNX_RET_TOO_MUCH_DATA = -31,
  LYNX_RET_UNKNOWN_FIELD_DEFINITION = -32,
  LYNX_RET_NOT_IMPLEMENTED = -33,
  LYNX_RET_UNKNOWN_MESSAGE_CLASS = -34,
  LYNX_RET_SET_ID_TOO_LARGE = -35,
  LYNX_RET_TOO_MANY_SET_DEFS = -36,
  LYNX_RET_DUPLICATE_SET_DEF = -37,
  LYNX_RET_SET_DEF_DB_FULL = -38,
  LYNX_RET_VERSION_MISMATCH = -1012,
};

// ---------------------------------------------------------------------------
// Data type numbers (u8). 1-19 primitives of standard entries, 64-80
// set-defined forms (only inside set data and fixed-length array items),
// 128-140 container formats. A header carries a container format as the
// format number: type number minus 128.
enum {
  LYNX_DT_UNKNOWN = 0,
  LYNX_DT_INT32 = 1,
  LYNX_DT_UINT32 = 2,
  LYNX_DT_INT64 = 3,
  LYNX_DT_UINT64 = 4,
  LYNX_DT_FLOAT = 5,
  LYNX_DT_DOUBLE = 6,
  LYNX_DT_REAL32 = 7,
  LYNX_DT_REAL64 = 8,
  LYNX_DT_DATE = 9,
  LYNX_DT_TIME = 10,
  LYNX_DT_DATETIME = 11,
  LYNX_DT_QOS = 12,
  LYNX_DT_STATE = 13,
  LYNX_DT_ENUM = 14,
  LYNX_DT_ARRAY = 15,
  LYNX_DT_BUFFER = 16,
  LYNX_DT_ASCII_STRING = 17,
  LYNX_DT_UTF8_STRING = 18,
  LYNX_DT_NUVIS_STRING = 19,
  LYNX_DT_INT32_1 = 64,
  LYNX_DT_UINT32_1 = 65,
  LYNX_DT_INT32_2 = 66,
  LYNX_DT_UINT32_2 = 67,
  LYNX_DT_INT32_4 = 68,
  LYNX_DT_UINT32_4 = 69,
  LYNX_DT_INT64_8 = 70,
  LYNX_DT_UINT64_8 = 71,
  LYNX_DT_FLOAT_4 = 72,
  LYNX_DT_DOUBLE_8 = 73,
  LYNX_DT_REAL32_RB = 74,
  LYNX_DT_REAL64_RB = 75,
  LYNX_DT_DATE_4 = 76,
  LYNX_DT_TIME_3 = 77,
  LYNX_DT_TIME_5 = 78,
  LYNX_DT_DATETIME_7 = 79,
  LYNX_DT_DATETIME_9 = 80,
  LYNX_DF_NO_DATA = 128,
  LYNX_DF_NOT_PROVIDED = 129,
  LYNX_DF_OPAQUE = 130,
  LYNX_DF_XML = 131,
  LYNX_DF_FIELD_LIST = 132,
  LYNX_DF_ELEMENT_LIST = 133,
  LYNX_DF_ANSI_PAGE = 134,
  LYNX_DF_FILTER_LIST = 135,
  LYNX_DF_VECTOR = 136,
  LYNX_DF_MAP = 137,
  LYNX_DF_SERIES = 138,
  LYNX_DF_TICKERLINE = 139,
  LYNX_DF_NOXMSG = 140,
};

// Highest type number with a record of its own; the table has one more.
#define LYNX_DT_MAX_DEFINED 140
#define LYNX_DT_TABLE_SIZE 142

// ---------------------------------------------------------------------------
// Buffer descriptor; never owns its bytes. For an output buffer handed to an
// encoder, `length` is the room at `data`.
struct XnlBuffer {
  uint32_t length;
  char* data;
};

// Values. Blank forms: a real with isBlank 1; the date 0/0/0; the time
// 255:255:255.65535.
struct XnlReal {  // 64-bit real: value * 10^(hint-14) (hints 0-21) or 2^-(hint-22) (22-30)
  uint8_t isBlank;
  uint8_t hint;
  int64_t value;
};

struct XnlReal32 {
  uint8_t isBlank;
  uint8_t hint;
  int32_t value;
};

struct XnlDate {
  uint8_t day;
  uint8_t month;
  uint16_t year;
};

struct XnlTime {
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint16_t millisecond;
};

struct XnlDateTime {
  XnlDate date;
  XnlTime time;
};

struct XnlQos {
  uint8_t timeliness;   // 0-7
  uint8_t rate;         // 0-15
  uint8_t dynamic : 1;  // 0 or 1
  uint16_t timeInfo;    // carried when timeliness > 2
  uint16_t rateInfo;    // carried when rate > 2
};

struct XnlState {
  uint8_t streamState;  // 0-31
  uint8_t dataState;    // 0-7
  uint8_t code;
  XnlBuffer text;  // shorter than 32768 bytes
};

// ---------------------------------------------------------------------------
// Type table record: one per type number, record n holds n. A null function
// means the operation is not available for the type.
struct XnlEncIterator;
struct XnlDecIterator;

typedef int (*XnlEntryEncoder)(XnlEncIterator* iter, const void* value);
typedef int (*XnlEntryDecoder)(XnlDecIterator* iter, XnlBuffer* out);
typedef int (*XnlAsString)(XnlBuffer* text, const XnlBuffer* encoded);
typedef int (*XnlBufferEncoder)(XnlBuffer* out, const void* value);
typedef int (*XnlValueDecoder)(const XnlBuffer* encoded, void* value);

struct XnlDataTypeInfo {
  uint8_t dataType;
  uint8_t baseType;    // primitive type of a set-defined type, else 0
  uint8_t size;        // largest entry size with its length byte; set width; 255 variable
  uint16_t typeClass;  // 0 undefined, 1 container, 3 u16-length value, 5 fixed, 9 trimmed
  XnlEntryEncoder entryEncoder;
  XnlEntryDecoder entryDecoder;
  XnlAsString asString;
  XnlBufferEncoder bufferEncoder;
  XnlValueDecoder valueDecoder;
  const char* typeName;
};

// The type table, LYNX_DT_TABLE_SIZE records indexed by type number; lookups
// accept 0 to 140 after the bound check of their operation. Constant data.
extern const XnlDataTypeInfo* const _lynxDataTypeInfo;

// ---------------------------------------------------------------------------
// A length field reserved in the output, back-patched once the bytes behind it
// are written.
struct XnlLengthMark {
  char* pos;     // first byte of the reserved field; null when none pending
  uint8_t size;  // bytes reserved: u15 1|2, u16 1|3, u32 1|3|5 (0: no field)
};

// Encoding states (XnlEncIterator::state).
enum {
  LYNX_ES_HEADER = 0,
  LYNX_ES_SET_DEFS = 1,
  LYNX_ES_SUMMARY = 2,
  LYNX_ES_SET_DATA = 3,
  LYNX_ES_SET_ENTRY_OPEN = 4,
  LYNX_ES_ENTRY_WHOLE = 5,
  LYNX_ES_MAP_KEY = 6,
  LYNX_ES_ENTRIES = 7,
  LYNX_ES_ENTRY_OPEN = 8,
  LYNX_ES_COMPLETE_ONLY = 14,
  LYNX_ES_COMPLETE = 15,
};

// One per container level being encoded (and one per message). Start from a
// cleared iterator and set the two version fields; Init sets the rest.
struct XnlEncIterator {
  XnlBuffer* buffer;  // the buffer being written
  char* curPos;       // next byte to write
  char* endPos;       // first byte past the room
  char* countPos;     // reserved entry count (or header length); null when none
  char* entryStart;   // roll-back point of the entry encoded in place
  uint16_t entryCount;
  uint8_t state;
  uint8_t containerType;  // format number of the container, 15 for an array
  uint8_t majorVersion;
  uint8_t minorVersion;
  XnlLengthMark containerMark;  // container part or entry payload encoded in place
  XnlLengthMark entryMark;      // set-defined entry value encoded in place
  void* container;
};

// One per container level being decoded. Clear it and set the version fields;
// the container decoder sets the rest and the entry decoder advances it.
struct XnlDecIterator {
  uint16_t entryCount;
  uint16_t entriesDecoded;
  uint16_t setEntryCount;
  uint16_t setEntriesDecoded;
  char* curPos;
  char* endPos;
  void* container;
  uint8_t majorVersion;
  uint8_t minorVersion;
};

// ---------------------------------------------------------------------------
// Frame functions.

// Checks the interface version (major 14; the minor is not examined) and runs
// the one-time initialisation. -1012 for another major version.
int lynxDataVerifyVersion(int major, int minor);
void _lynxDataToolsInit();
int _lynxDataInitEncoderTools();

int lynxDataTypeSize(uint8_t type);                // 0 for undefined numbers
const char* lynxDataTypeString(uint8_t type);      // null for undefined numbers
const char* lynxDataFormatString(uint8_t format);  // formats 0-12, else null
const char* lynxDataRetCodeString(int code);       // never null

// Length marks: the setup records where the field goes and returns the
// position after it (nothing written); the finish writes the distance from
// there to `end`. On failure the mark is left as it was.
//   u15: 1 byte for hints 1-127, else 2; finish -31 above 0x7FFF, -12 when
//        one byte was reserved for 0x80 or more.
//   u16: 1 byte for hints 1-253, else 3; finish -12 when the length outgrows.
//   u32: 1 byte for hints 1-253, 3 for 254-65535, 5 for 0 or above.
char* _lynxSetupU15Mark(XnlLengthMark* mark, uint16_t hint, char* pos);
char* _lynxSetupU16Mark(XnlLengthMark* mark, uint16_t hint, char* pos);
char* _lynxSetupU32Mark(XnlLengthMark* mark, uint32_t hint, char* pos);
int _lynxFinishU15Mark(XnlLengthMark* mark, char* end);
int _lynxFinishU16Mark(XnlLengthMark* mark, char* end);
int _lynxFinishU32Mark(XnlLengthMark* mark, char* end);

// Entry decoders of the type table: take one value at iter->curPos into `out`
// (data null when empty) and move past it; -18 when the value or its length
// field would reach past endPos.
int _lynxDecBuf8(XnlDecIterator* iter, XnlBuffer* out);   // 1-byte length
int _lynxDecBuf16(XnlDecIterator* iter, XnlBuffer* out);  // u16 form, 0xFF as 0xFE
int _lynxDec8(XnlDecIterator* iter, XnlBuffer* out);
int _lynxDec16(XnlDecIterator* iter, XnlBuffer* out);
int _lynxDec24(XnlDecIterator* iter, XnlBuffer* out);
int _lynxDec32(XnlDecIterator* iter, XnlBuffer* out);
int _lynxDec40(XnlDecIterator* iter, XnlBuffer* out);
int _lynxDec56(XnlDecIterator* iter, XnlBuffer* out);
int _lynxDec64(XnlDecIterator* iter, XnlBuffer* out);
int _lynxDec72(XnlDecIterator* iter, XnlBuffer* out);
int _lynxDecReal32_rb(XnlDecIterator* iter, XnlBuffer* out);
int _lynxDecReal64_rb(XnlDecIterator* iter, XnlBuffer* out);
