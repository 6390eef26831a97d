// Array encoder and decoder.
//
//   type(1) itemLength(u16 form) count(2) items
// With item length 0 each item is the type's entry form; otherwise each is
// exactly itemLength bytes. An array of zero bytes is blank.
#include "wire/Data/Impl/xnlContainerTools.h"
#include "wire/Data/xnlContainers.h"
#include "wire/Data/xnlPrimitives.h"

using namespace xnl_impl;

namespace {

// The container pointer carries no type, so this cast holds only for an iterator that
// lynxEncodeArrayInit set up. Type and item length are read through it again for each item, so the
// array must stay alive and unchanged until encoding ends.
XnlArray* arrayOf(XnlEncIterator* it) { return static_cast<XnlArray*>(it->container); }

// The fixed form of one item, chosen by type and item length.
int fixedItem(XnlEncIterator* it, const XnlArray* a, const void* value) {
  uint8_t t = a->dataType;
  uint16_t n = a->itemLength;
  if (t >= LYNX_DT_INT32 && t <= LYNX_DT_DATE) {
    if (n == 1) return _lynxEncInt32_1(it, value);
    if (n == 2) return _lynxEncInt32_2(it, value);
    // The table lists the fixed forms in the order of the base types, 67 slots higher:
    // LYNX_DT_INT32 (1) leads to LYNX_DT_INT32_4 (68) and LYNX_DT_DATE (9) to LYNX_DT_DATE_4 (76).
    // Reordering either group of rows breaks this sum.
    return _lynxDataTypeInfo[t + 67].entryEncoder(it, value);
  }
  if (t == LYNX_DT_TIME) {
    if (n == 3) return _lynxEncTime_3(it, value);
    if (n == 5) return _lynxEncTime_5(it, value);
    return LYNX_RET_FAILURE;
  }
  if (t == LYNX_DT_DATETIME) {
    if (n == 7) return _lynxEncDateTime_7(it, value);
    if (n == 9) return _lynxEncDateTime_9(it, value);
    return LYNX_RET_FAILURE;
  }
  if (t == LYNX_DT_ENUM) {
    // The enumeration is a u16: widen it before the 32-bit set encoders read it.
    int32_t v = *static_cast<const uint16_t*>(value);
    if (n == 1) return _lynxEncInt32_1(it, &v);
    if (n == 2) return _lynxEncInt32_2(it, &v);
    return LYNX_RET_FAILURE;
  }
  if (t >= LYNX_DT_BUFFER && t <= LYNX_DT_NUVIS_STRING) {
    const XnlBuffer* b = static_cast<const XnlBuffer*>(value);
    // Copy and padding together write exactly n bytes, so one check against n covers both. With n
    // = 8, a 5-byte value becomes 5 bytes and 3 zeros, and a 10-byte value is cut to its first 8.
    if (room(it) < n) return LYNX_RET_BUFFER_TOO_SMALL;
    // A value shorter than the item length is padded with zeros rather than
    // read past its end.
    uint32_t copy = b->length < n ? b->length : n;
    if (copy) memcpy(it->curPos, b->data, copy);
    if (copy < n) memset(it->curPos + copy, 0, n - copy);
    it->curPos += n;
    return LYNX_RET_SUCCESS;
  }
  return LYNX_RET_FAILURE;
}

}  // namespace

int lynxEncodeArrayInit(XnlBuffer* buffer, XnlArray* a, XnlEncIterator* it) {
  encSetup(it, buffer, LYNX_DT_ARRAY, a);
  // Six bytes is the header at its largest: type, an item length in its three-byte form and the
  // count. Checking once up front lets the writes below go unchecked.
  if (room(it) < 6) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  *it->curPos++ = static_cast<char>(a->dataType);
  it->curPos = putU16(it->curPos, a->itemLength);
  // The count is not known yet, so its two bytes are skipped and their place kept; entryCount
  // grows as items are added.
  it->countPos = it->curPos;
  it->curPos += 2;
  it->state = LYNX_ES_ENTRIES;
  return LYNX_RET_SUCCESS;
}

// Adds one item or nothing: the count rises only on success, and a failure puts the write position
// back, so the caller can still add other items or complete the array.
int lynxEncodeArrayItem(XnlEncIterator* it, const void* value) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  const XnlArray* a = arrayOf(it);
  char* start = it->curPos;
  int r;
  if (a->itemLength == 0) {
    it->state = LYNX_ES_ENTRY_WHOLE;
    // Types from LYNX_DT_INT32_1 up are fixed forms without a length of their own, so they cannot
    // stand in an array whose items carry their lengths. Table slots without an encoder are
    // refused in the same way.
    XnlEntryEncoder enc =
        a->dataType < LYNX_DT_INT32_1 ? _lynxDataTypeInfo[a->dataType].entryEncoder : nullptr;
    r = enc ? enc(it, value) : LYNX_RET_UNSUPPORTED_DATA_TYPE;
  } else {
    it->state = LYNX_ES_SET_DATA;
    r = fixedItem(it, a, value);
  }
  it->state = LYNX_ES_ENTRIES;
  if (r != LYNX_RET_SUCCESS) {
    // Drops whatever the encoder wrote before it failed.
    it->curPos = start;
    return r;
  }
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

// Takes the bytes of an item that is already encoded, without a length in front. With a fixed item
// length they are padded or cut as in fixedItem; otherwise their length is written before them.
int lynxEncodeArrayItemPreEncoded(XnlEncIterator* it, const XnlBuffer* item) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  const XnlArray* a = arrayOf(it);
  if (a->itemLength != 0) {
    uint16_t n = a->itemLength;
    if (room(it) < n) return LYNX_RET_BUFFER_TOO_SMALL;
    uint32_t copy = item->length < n ? item->length : n;
    if (copy) memcpy(it->curPos, item->data, copy);
    if (copy < n) memset(it->curPos + copy, 0, n - copy);
    it->curPos += n;
  } else {
    // The length is written as a u16, so a longer item has to be refused before the cast below
    // would cut it.
    if (item->length > 0xFFFF) return LYNX_RET_ENCODING_UNAVAILABLE;
    if (room(it) < u16Size(item->length) + item->length) return LYNX_RET_BUFFER_TOO_SMALL;
    it->curPos = wrBytes(it->curPos, item, static_cast<uint16_t>(item->length), false);
  }
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeArrayComplete(XnlEncIterator* it, uint8_t success) {
  return containerComplete(it, success);
}

int lynxDecodeArray(XnlArray* a, XnlDecIterator* it, const XnlBuffer* buffer) {
  if (buffer->length == 0) return LYNX_RET_BLANK_DATA;
  if (buffer->length < 3) return LYNX_RET_INCOMPLETE_DATA;
  decSetup(it, buffer, a);
  const char* p = buffer->data;
  const char* end = it->endPos;
  uint8_t type = u8at(p++);
  uint16_t itemLength;
  // A three-byte buffer passes the first size check but can still end here, because after type and
  // item length two more bytes must remain for the count. The array's fields below are set only
  // once the whole header has been read.
  if (!getU16(&p, end, &itemLength) || end - p < 2) return LYNX_RET_INCOMPLETE_DATA;
  a->dataType = type;
  a->itemLength = itemLength;
  a->count = loadBe16(p);
  p += 2;
  // Points into the caller's buffer without copying, so that buffer must outlive the array and the
  // items decoded from it.
  a->entriesData = XnlBuffer{static_cast<uint32_t>(end - p), const_cast<char*>(p)};
  it->entryCount = a->count;
  it->curPos = const_cast<char*>(p);
  return LYNX_RET_SUCCESS;
}

// Hands out the items in order, each as a span of the input buffer, until the header's count is
// reached. A failing item is not counted as decoded.
int lynxDecodeArrayItem(XnlBuffer* item, XnlDecIterator* it) {
  if (it->entriesDecoded >= it->entryCount) return LYNX_RET_END_OF_CONTAINER;
  const XnlArray* a = static_cast<const XnlArray*>(it->container);
  if (a->itemLength == 0) {
    // The bound keeps a type byte taken from the data inside the table; a type without an entry
    // decoder yields null and is reported below.
    XnlEntryDecoder dec =
        a->dataType <= LYNX_DT_MAX_DEFINED ? _lynxDataTypeInfo[a->dataType].entryDecoder : nullptr;
    if (dec == nullptr) return LYNX_RET_UNSUPPORTED_DATA_TYPE;
    int r = dec(it, item);
    if (r != LYNX_RET_SUCCESS) return r;
  } else {
    if (left(it) < a->itemLength) return LYNX_RET_INCOMPLETE_DATA;
    *item = XnlBuffer{a->itemLength, it->curPos};
    it->curPos += a->itemLength;
  }
  ++it->entriesDecoded;
  return LYNX_RET_SUCCESS;
}
