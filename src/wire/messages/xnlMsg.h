// XNL wire messages: the message record and key, the header layout, decoding,
// encoding (whole or by parts), in-place changes of encoded headers, deep
// copies and their size, validation, key comparison, names and re-encoding for
// another wire version.
//
// Plain functions over plain records, results as the data codec's int codes
// (wire/Data/xnlTypes.h). A decoded XnlMsg owns nothing: every XnlBuffer in
// it points into the bytes it was decoded from (or, before encoding, into the
// caller's memory); only lynxCopyMsg makes a record that owns its parts.
// Nothing here keeps state or takes a lock; nothing allocates except copies.
//
// Wire layout of a message (big-endian):
//
//    0                   1                   2                   3
//   +-------------------------------+---------------+---------------+
//   |  header length (u16)          | class (b4-0)  | domain type   |
//   +-------------------------------+---------------+---------------+
//   |                        stream id (i32)                        |
//   +---------------+---------------+-------------------------------+
//   | flags (u15: 1 or 2 bytes)     | data format   | class fields...
//   +---------------+---------------+-------------------------------+
//   | ... key (u15 length + key bytes), extended header (u8 length) |
//   +---------------------------------------------------------------+
//   | payload: from 2 + header length to the end of the message     |
//   +---------------------------------------------------------------+
//
// Length forms: u15 (below 0x80 one byte, else two with bit 15 set), escaped
// u16 (below 0xFE one byte, else 0xFE and a u16; 0xFF read as 0xFE) and u8.
// The key's own length is always written in the two-byte u15 form.
#pragma once

#include <cstdint>

#include "foundation/Plat/ByteOrder.h"
#include "wire/Data/xnl.h"

// Interface version of the message codec.
#define LYNX_MESSAGES_MAJOR_VERSION 14
#define LYNX_MESSAGES_MINOR_VERSION 14

// Version results of lynxMessagesVerifyVersion.
enum {
  LYNX_VERSION_MINOR_MISMATCH = 1,
  LYNX_VERSION_INVALID = -1012,
  LYNX_VERSION_INVALID_DEPENDENT = -1013,
};

// Message classes (XnlMsgBase::mClass).
enum {
  LYNX_MC_REQUEST = 1,
  LYNX_MC_REFRESH = 2,
  LYNX_MC_STATUS = 3,
  LYNX_MC_UPDATE = 4,
  LYNX_MC_CLOSE = 5,
  LYNX_MC_ACK = 6,
  LYNX_MC_GENERIC = 7,
};

// Domain types (XnlMsgBase::mType); any 0-255 is carried.
enum {
  XNL_MT_LOGIN = 1,
  XNL_MT_SOURCE = 4,
  XNL_MT_DICTIONARY = 5,
  XNL_MT_MARKET_PRICE = 6,
  XNL_MT_MARKET_BY_ORDER = 7,
  XNL_MT_MARKET_BY_PRICE = 8,
  XNL_MT_MARKET_MAKER = 9,
  XNL_MT_SYMBOL_LIST = 10,
  XNL_MT_RANKED_SYMBOL_LIST = 11,
  XNL_MT_HISTORY = 12,
};

// Data formats of a payload or key attributes: the container type numbers
// minus 128 (LYNX_DF_* of the data codec are the type numbers).
enum {
  LYNX_DF_FMT_NO_DATA = 0,
  LYNX_DF_FMT_NOT_PROVIDED = 1,
  LYNX_DF_FMT_OPAQUE = 2,
  LYNX_DF_FMT_XML = 3,
  LYNX_DF_FMT_FIELD_LIST = 4,
  LYNX_DF_FMT_ELEMENT_LIST = 5,
  LYNX_DF_FMT_ANSI_PAGE = 6,
  LYNX_DF_FMT_FILTER_LIST = 7,
  LYNX_DF_FMT_VECTOR = 8,
  LYNX_DF_FMT_MAP = 9,
  LYNX_DF_FMT_SERIES = 10,
  LYNX_DF_FMT_TICKERLINE = 11,
  LYNX_DF_FMT_NOXMSG = 12,
};

// Flag bits of each class; bits not listed are carried unchanged.
enum {
  LYNX_REQUEST_HAS_EXTENDED_HEADER = 0x01,
  LYNX_REQUEST_HAS_PRIORITY = 0x02,
  LYNX_REQUEST_STREAMING = 0x04,
  LYNX_REQUEST_UPDATE_KEY = 0x08,
  LYNX_REQUEST_UPDATE_CONFLATION = 0x10,
  LYNX_REQUEST_NO_REFRESH = 0x20,
  LYNX_REQUEST_HAS_QOS = 0x40,
  LYNX_REQUEST_HAS_WORST_QOS = 0x80,
};
enum {
  LYNX_REFRESH_HAS_EXTENDED_HEADER = 0x01,
  LYNX_REFRESH_HAS_PERM_EXP = 0x02,
  LYNX_REFRESH_PUBLISHER_DRIVEN = 0x04,
  LYNX_REFRESH_HAS_KEY = 0x08,
  LYNX_REFRESH_HAS_SEQUENCE_NO = 0x10,
  LYNX_REFRESH_SOLICITED = 0x20,
  LYNX_REFRESH_COMPLETE = 0x40,
  LYNX_REFRESH_HAS_QOS = 0x80,
};
enum {
  LYNX_STATUS_HAS_EXTENDED_HEADER = 0x01,
  LYNX_STATUS_HAS_PERM_EXP = 0x02,
  LYNX_STATUS_PUBLISHER_DRIVEN = 0x04,
  LYNX_STATUS_HAS_KEY = 0x08,
  LYNX_STATUS_HAS_GROUP_ID = 0x10,
  LYNX_STATUS_HAS_STATE = 0x20,
};
enum {
  LYNX_UPDATE_HAS_EXTENDED_HEADER = 0x01,
  LYNX_UPDATE_HAS_PERM_EXP = 0x02,
  LYNX_UPDATE_PUBLISHER_DRIVEN = 0x04,
  LYNX_UPDATE_HAS_KEY = 0x08,
  LYNX_UPDATE_HAS_SEQUENCE_NO = 0x10,
  LYNX_UPDATE_HAS_CONFLATION = 0x20,
};
enum { LYNX_CLOSE_HAS_EXTENDED_HEADER = 0x01 };
enum { LYNX_ACK_HAS_EXTENDED_HEADER = 0x01, LYNX_ACK_HAS_NAK = 0x02 };
enum {
  LYNX_GENERIC_HAS_EXTENDED_HEADER = 0x01,
  LYNX_GENERIC_HAS_PERM_EXP = 0x02,
  LYNX_GENERIC_HAS_KEY = 0x04,
  LYNX_GENERIC_HAS_SEQUENCE_NO = 0x08,
  LYNX_GENERIC_HAS_SECONDARY_SEQUENCE_NO = 0x20,
};

// Key flags.
enum {
  LYNX_KEY_HAS_SERVICE_ID = 0x01,
  LYNX_KEY_HAS_NAME = 0x02,
  LYNX_KEY_HAS_NAME_TYPE = 0x04,  // honoured only together with the name
  LYNX_KEY_HAS_FILTER = 0x08,
  LYNX_KEY_HAS_IDENTIFIER = 0x10,
  LYNX_KEY_HAS_OPAQUE = 0x20,
};

// Stream states, data states and state codes of XnlState.
enum {
  LYNX_STREAM_UNSPECIFIED = 0,
  LYNX_STREAM_OPEN = 1,
  LYNX_STREAM_NON_STREAMING = 2,
  LYNX_STREAM_CLOSED_RECOVER = 3,
  LYNX_STREAM_CLOSED = 4,
  LYNX_STREAM_REDIRECTED = 5,
};
enum { LYNX_DATA_UNSPECIFIED = 0, LYNX_DATA_OK = 1, LYNX_DATA_SUSPECT = 2 };
enum {
  LYNX_SC_NONE = 0,
  LYNX_SC_NOT_FOUND = 1,
  LYNX_SC_TIMEOUT = 2,
  LYNX_SC_NOT_ENTITLED = 3,
  LYNX_SC_INVALID_ARGUMENT = 4,
  LYNX_SC_USAGE_ERROR = 5,
  LYNX_SC_PREEMPTED = 6,
  LYNX_SC_JIT_CONFLATION_STARTED = 7,
  LYNX_SC_REALTIME_RESUMED = 8,
  LYNX_SC_FAILOVER_STARTED = 9,
  LYNX_SC_FAILOVER_COMPLETED = 10,
  LYNX_SC_GAP_DETECTED = 11,
  LYNX_SC_NO_RESOURCES = 12,
  LYNX_SC_TOO_MANY_ITEMS = 13,
  LYNX_SC_ALREADY_OPEN = 14,
  LYNX_SC_SOURCE_UNKNOWN = 15,
  LYNX_SC_NOT_OPEN = 16,
};

// Copy mask of lynxSizeOfMsg / lynxCopyMsg.
enum : uint32_t {
  LYNX_COPY_STATE_TEXT = 0x1,
  LYNX_COPY_PERM_EXP = 0x2,
  LYNX_COPY_KEY_NAME = 0x4,
  LYNX_COPY_KEY_OPAQUE = 0x8,
  LYNX_COPY_EXTENDED_HEADER = 0x10,
  LYNX_COPY_DATA_BODY = 0x20,
  LYNX_COPY_MSG_BUFFER = 0x40,
  LYNX_COPY_GROUP_ID = 0x80,
  LYNX_COPY_NAK_TEXT = 0x100,
  LYNX_COPY_ALL = 0xFFF,
};

// Message key. Presence is decided by `flags` alone.
struct XnlKey {
  uint16_t flags;  // below 0x8000
  uint16_t serviceId;
  uint8_t nameType;
  XnlBuffer name;  // at most 255 bytes on the wire
  uint32_t filter;
  int32_t identifier;
  uint8_t opaqueDataFormat;  // data format of the attributes; 0: no bytes follow
  XnlBuffer opaque;          // encoded attribute container, at most 0x7FFF bytes
};

// Common head of every class record.
struct XnlMsgBase {
  uint8_t mClass;       // 1-7
  uint8_t mType;        // domain type
  uint8_t xnlMajorVer;  // wire version of the payload and key attributes; set by
  uint8_t xnlMinorVer;  // the caller, never by the decoder or encoder
  uint8_t dataFormat;   // 0-12
  int32_t streamId;
  XnlBuffer dataBody;   // the payload; length 0, data null when none
  XnlBuffer msgBuffer;  // the whole encoded message (decoder); default output (encoder)
};

struct XnlRequestMsg {
  XnlMsgBase msgBase;
  uint16_t requestFlags;
  uint8_t priorityClass;   // LYNX_REQUEST_HAS_PRIORITY; 1 when absent after decoding
  uint16_t priorityCount;  // LYNX_REQUEST_HAS_PRIORITY; 1 when absent after decoding
  XnlQos qos;              // LYNX_REQUEST_HAS_QOS
  XnlQos worstQos;         // LYNX_REQUEST_HAS_WORST_QOS
  XnlKey requestKey;       // always
  XnlBuffer extendedHeader;
};

struct XnlRefreshMsg {
  XnlMsgBase msgBase;
  uint16_t refreshFlags;
  uint32_t sequenceNo;  // 0 counts as absent
  XnlState state;       // always
  XnlBuffer groupId;    // always; an empty one goes out as two zero bytes
  XnlBuffer permExp;
  XnlQos qos;
  XnlKey refreshKey;
  XnlBuffer extendedHeader;
};

struct XnlStatusMsg {
  XnlMsgBase msgBase;
  uint16_t statusFlags;
  XnlState state;
  XnlBuffer groupId;  // empty counts as absent
  XnlBuffer permExp;
  XnlKey statusKey;
  XnlBuffer extendedHeader;
};

struct XnlUpdateMsg {
  XnlMsgBase msgBase;
  uint16_t updateFlags;
  uint8_t updateType;  // always
  uint32_t sequenceNo;
  uint16_t conflationCount;  // at most 0x7FFF on the wire
  uint16_t conflationTime;   // count and time both 0 count as absent
  XnlBuffer permExp;
  XnlKey updateKey;
  XnlBuffer extendedHeader;
};

struct XnlCloseMsg {
  XnlMsgBase msgBase;
  uint16_t closeFlags;
  XnlBuffer extendedHeader;
};

struct XnlAckMsg {
  XnlMsgBase msgBase;
  uint16_t ackFlags;
  uint32_t ackId;  // always
  uint8_t nakCode;
  XnlBuffer text;  // at most 0xFFFF bytes
  XnlBuffer extendedHeader;
};

struct XnlGenericMsg {
  XnlMsgBase msgBase;
  uint16_t genericFlags;
  uint32_t sequenceNo;
  uint32_t secondarySequenceNo;
  XnlBuffer permExp;
  XnlKey genericKey;
  XnlBuffer extendedHeader;
};

// One message. Every class record starts with msgBase and its u16 flags word,
// so code that does not know the class yet may read both through any member.
// Clear a record (all zero) before it is filled again: the decoder leaves some
// absent fields as they were.
union XnlMsg {
  XnlMsgBase msgBase;
  XnlRequestMsg requestMsg;
  XnlRefreshMsg refreshMsg;
  XnlStatusMsg statusMsg;
  XnlUpdateMsg updateMsg;
  XnlCloseMsg closeMsg;
  XnlAckMsg ackMsg;
  XnlGenericMsg genericMsg;
};

// ---------------------------------------------------------------------------
// Decoding and reading encoded bytes.

// Decodes the header into `msg` and points dataBody at the payload (data null
// when empty). 0; -1 for a class outside 1-7; -18 when a length read from the
// bytes (header, key, any field) reaches past the buffer or past the header.
int lynxDecodeMsg(XnlMsg* msg, const XnlBuffer* encoded);
// The header step: 2 + header length, or -1 / -18 as above.
int lynxDecodeMsgHeader(XnlMsg* msg, const XnlBuffer* encoded);
// Decodes the key bytes that follow the key's length, reading nothing at or
// past data + length: the count of bytes read, or -18. Only present fields are
// written, so clear the key first.
int lynxDecodeBaseKey(XnlKey* key, const char* data, uint32_t length);
// Sets dataBody to `payload` (length and data). 0.
int lynxDecodeDataSection(XnlMsg* msg, const XnlBuffer* payload);

// Single header fields of encoded bytes, without decoding.
uint8_t lynxGetMessageClass(const XnlBuffer* encoded);  // whole byte; 238 below 3 bytes
uint8_t lynxGetMessageType(const XnlBuffer* encoded);   // 238 below 4 bytes
int32_t lynxGetStreamId(const XnlBuffer* encoded);      // -18 below 8 bytes
// lynxGetStreamId inline, for paths that read it for every message.
inline int32_t lynxPeekStreamId(const XnlBuffer* encoded) {
  if (!encoded || !encoded->data || encoded->length < 8) return LYNX_RET_INCOMPLETE_DATA;
  return static_cast<int32_t>(qmx::support::loadBe32(encoded->data + 4));
}
int lynxGetGroupId(const XnlBuffer* encoded);           // -13 below 10 bytes, else -1

// One part of a decoded (or filled) record whatever its class; null for a
// class outside 1-7 or a class without that part.
XnlKey* lynxExtractKey(XnlMsg* msg);  // update/generic: null without their has-key flag
uint16_t* lynxExtractFlags(XnlMsg* msg);
XnlBuffer* lynxExtractExtendedHeader(XnlMsg* msg);
XnlState* lynxExtractState(XnlMsg* msg);
XnlBuffer* lynxExtractPermExp(XnlMsg* msg);
XnlBuffer* lynxExtractGroupId(XnlMsg* msg);
// Refresh, update, generic: *out = sequenceNo, 0; other classes -1.
int lynxExtractSequenceNo(uint32_t* out, const XnlMsg* msg);
// The encoded bytes in front of the payload (the whole msgBuffer without one). 0.
int lynxExtractHeader(XnlBuffer* out, const XnlMsg* msg);
// dataBody, or empty. 0.
int lynxExtractDataSection(XnlBuffer* out, const XnlMsg* msg);

// ---------------------------------------------------------------------------
// Encoding. The iterator's wire version is the caller's and is left alone.
//
// States left in XnlEncIterator::state by the message encoders.
enum {
  LYNX_MSG_ES_SET_UP = 0,
  LYNX_MSG_ES_HEADER_DONE = 7,  // header complete; payload may follow
  LYNX_MSG_ES_KEY_LEFT = 9,
  LYNX_MSG_ES_EXT_LEFT = 10,
  LYNX_MSG_ES_KEY_EXT_LEFT = 11,
  LYNX_MSG_ES_KEY_ATTRIBS = 12,
  LYNX_MSG_ES_KEY_ATTRIBS_EXT_LEFT = 13,
  LYNX_MSG_ES_FAILED = 14,
  LYNX_MSG_ES_COMPLETE = 15,
};

// Whole message: header, key, extended header and dataBody. `out` null writes
// into msg->msgBuffer. Success: state 15, the message is curPos - out->data
// bytes (out->length is not changed). Failure: curPos back at the start,
// state 0. -12 no room; -13 class outside 1-7 or a dataBody length without
// data; -14 a name, group id or extended header above 255 bytes, a u15-length
// field above 0x7FFF bytes or an ack text above 0xFFFF; -17 a payload under
// data format 0; -18 a key or extended header left to the caller; -31 a key
// or header that outgrows its length field.
int lynxEncodeMsg(XnlBuffer* out, XnlEncIterator* iter, const XnlMsg* msg);
// Encoding by parts. Init writes the header as far as the record allows:
// state 7 (done), 9 (key left: its flags are 0), 10 (extended header left: its
// flag set, its buffer empty), 11 (both) or 14 (failed). The last argument is
// not read.
int lynxEncodeMsgInit(XnlBuffer* out, XnlEncIterator* iter, const XnlMsg* msg, uint32_t unused);
// Success: state 15. Failure: curPos back at the start. 0.
int lynxEncodeMsgComplete(XnlEncIterator* iter, uint8_t success);
// A key left to the caller, with its attributes from `opaque`.
int lynxEncodeKey(XnlEncIterator* iter, const XnlKey* key);
// A key left to the caller, up to its attributes, which the caller then
// writes at curPos; `attribLength` 1-127 reserves a one-byte length, else two.
int lynxEncodeKeyInit(XnlEncIterator* iter, const XnlKey* key, uint16_t attribLength);
int lynxEncodeKeyComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeExtendedHeader(XnlEncIterator* iter, const XnlBuffer* header);
// Reserves the extended header's length byte; the caller writes the bytes at
// curPos; Complete fills the length in (-14 above 255 bytes, -12 without room).
int lynxEncodeExtendedHeaderInit(XnlEncIterator* iter);
int lynxEncodeExtendedHeaderComplete(XnlEncIterator* iter, uint8_t success);

// Internal: the header writer from the class byte on, and the key writer up
// to the attribute container.
int lynxEncodeMsgInternal(XnlEncIterator* iter, const XnlMsg* msg, uint16_t* keyLeft,
                          uint8_t* extLeft);
int lynxEncodeKeyInternal(XnlEncIterator* iter, const XnlKey* key, uint8_t dropEmptyOpaque);

// ---------------------------------------------------------------------------
// In-place changes of an encoded message: one header field, never a change of
// size. 0 (also when the flag already had the value), -1 (class byte does not
// match, or the field is absent), -13 (below the minimum length, or a group id
// of another length), -18 (the field lies past the end of the buffer or of the
// header).
int lynxSetType(XnlBuffer* msg, uint8_t type);
int lynxSetStreamId(XnlBuffer* msg, int32_t streamId);
int lynxSetStreamState(XnlBuffer* msg, uint8_t streamState);
int lynxSetDataState(XnlBuffer* msg, uint8_t dataState);
int lynxSetStateCode(XnlBuffer* msg, uint8_t code);
int lynxSetGroupId(XnlBuffer* msg, XnlBuffer groupId);
int lynxSetStreamingFlag(XnlBuffer* msg);
int lynxUnsetStreamingFlag(XnlBuffer* msg);
int lynxSetUpdateKeyFlag(XnlBuffer* msg);
int lynxUnsetUpdateKeyFlag(XnlBuffer* msg);
int lynxSetUpdateConflationFlag(XnlBuffer* msg);
int lynxUnsetUpdateConflationFlag(XnlBuffer* msg);
int lynxSetNoRefreshFlag(XnlBuffer* msg);
int lynxUnsetNoRefreshFlag(XnlBuffer* msg);
int lynxSetPublisherDrivenFlag(XnlBuffer* msg);
int lynxUnsetPublisherDrivenFlag(XnlBuffer* msg);
int lynxSetSolicitedFlag(XnlBuffer* msg);
int lynxUnsetSolicitedFlag(XnlBuffer* msg);
int lynxSetRefreshCompleteFlag(XnlBuffer* msg);
int lynxUnsetRefreshCompleteFlag(XnlBuffer* msg);

// ---------------------------------------------------------------------------
// Deep copy and size.
//
// The key name and the state text follow a text convention: length 0 with
// non-null data is a NUL-terminated text, copied with its terminator.

// Bytes a copy into a caller's buffer takes under `copyMask`; 0 for a class
// outside 1-7.
int lynxSizeOfMsg(const XnlMsg* msg, uint32_t copyMask);
// Copies the record and the parts the mask selects. `buffer` null: one new
// block (free with lynxReleaseCopiedMsg). Otherwise into buffer->data, whose
// capacity is buffer->length on entry and the bytes used on success; the data
// must be aligned for XnlMsg. A part the mask leaves out is empty in the copy
// and its presence flag cleared. A non-zero `keyFilterMask` is ANDed into the
// copy key's filter. Null for a class outside 1-7, a failed allocation, or a
// buffer too short or holding bytes the copy would read (the record or a
// part it copies; buffer->length then unchanged).
XnlMsg* lynxCopyMsg(const XnlMsg* msg, uint32_t copyMask, uint32_t keyFilterMask,
                    XnlBuffer* buffer);
// The copy lynxCopyMsg(msg, copyMask, 0, buffer) makes into a caller's
// buffer, laid compactly: the record, msgBuffer when the mask takes it, then
// the other parts the mask takes that do not lie wholly inside msgBuffer.
// Those that do point at the same offset of msgBuffer's copy. It uses at most
// lynxSizeOfMsg(msg, copyMask) bytes; buffer->length is set to the bytes
// used. Null for a null buffer, a class outside 1-7, or a buffer too short
// or holding anywhere in it bytes the copy would read (buffer->length then
// unchanged).
XnlMsg* lynxCopyMsgCompact(const XnlMsg* msg, uint32_t copyMask, XnlBuffer* buffer);
// Frees a copy made into new memory, and any part left out of its mask that
// its owner gave memory from malloc since. Null is ignored.
void lynxReleaseCopiedMsg(XnlMsg* copy);
// Copies `src` into `dest`, whose name and opaque data point at the caller's
// storage with room for dest->name.length and dest->opaque.length bytes. 0;
// -12 when src's name or attributes do not fit that room (dest unchanged).
// A destination span with null data receives null data.
int lynxCopyKey(XnlKey* dest, const XnlKey* src);

// ---------------------------------------------------------------------------
// Versions, names, validation, key comparison, filter ids.

// 0 accepted (major 14), -1012 another major, -1013 / 1 from the data codec.
int lynxMessagesVerifyVersion(int majorVersion, int minorVersion);
const char* lynxMsgClassString(uint8_t msgClass);  // null without a name
const char* xnlMsgTypeString(uint8_t msgType);     // null without a name
int xnlMsgTypeFromString(const char* name);        // exact match, else 0
// 1 valid, 0 not (buffers inconsistent with their flags, class outside 1-7).
int lynxValidateMsg(const XnlMsg* msg);
int _lynxValidateKey(const XnlMsg* msg);
// 0 equal, -1 different; the attribute format is not compared.
int lynxCompareKeys(const XnlKey* key1, const XnlKey* key2);
// Filter id n is bit n of the 32-bit filter. Add: 0, or -28 for ids from 32.
// Check: 1 when set, 0 otherwise (ids from 32 are in no filter).
int lynxAddFilterItemToFilter(uint8_t filterId, uint32_t* filter);
int lynxCheckIfFilterItemIsInFilter(uint8_t filterId, uint32_t filter);

// ---------------------------------------------------------------------------
// Re-encoding for another wire version.

// Deepest container nesting the re-encoder walks; deeper data gives -13.
#define LYNX_REENCODE_MAX_DEPTH 32

// Reads the container in `encData`, written at majorVersion.minorVersion, and
// writes it again at iter's position and version. Format 0 writes nothing;
// formats 4, 5, 7, 8, 9, 10 are walked; others -13. `setDefs` (may be null):
// the set definitions of the enclosing map, vector or series. On failure curPos
// is unchanged (bytes past it may have been written).
int lynxReEncodeDataFormat(XnlEncIterator* iter, const XnlBuffer* encData, uint8_t dataFormat,
                           uint8_t majorVersion, uint8_t minorVersion, const XnlBuffer* setDefs);
// A whole message into `buffer` at iter's wire version, converting the key
// attributes and the payload from the message's version. Success: state 15,
// buffer->length the bytes written. Failure: curPos at the start, state 0,
// buffer->length unchanged.
int lynxReEncodeMsg(XnlBuffer* buffer, XnlEncIterator* iter, const XnlMsg* msg);
int lynxEncodeMsgInternalEx(XnlEncIterator* iter, const XnlMsg* msg, uint16_t* keyLeft,
                            uint8_t* extLeft);
