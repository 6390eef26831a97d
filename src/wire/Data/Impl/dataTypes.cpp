// The data type table, the interface version check with its one-time
// initialisation, type names and sizes, length marks and the entry decoders.
#include <atomic>

#include "foundation/Plat/KvtFail.h"
#include "wire/Data/Impl/xnlBytes.h"
#include "wire/Data/xnlPrimitives.h"

using namespace xnl_impl;

namespace {

// A function cannot return a bare array, so this wrapper lets buildTypeTable hand back the whole
// table by value.
struct TypeTable {
  XnlDataTypeInfo r[LYNX_DT_TABLE_SIZE];
};

// Fills the table by index: base types from 0, their fixed forms from 64 and the container formats
// from 128. Slots without a row keep size 0 and null pointers, and the lookups rely on that to
// report a type as unsupported or nameless.
constexpr TypeTable buildTypeTable() {
  TypeTable t{};
  // Slots without a row are numbered too, because _lynxDataToolsInit checks the number of each
  // slot up to LYNX_DT_MAX_DEFINED.
  for (int i = 0; i < LYNX_DT_TABLE_SIZE; ++i) t.r[i].dataType = static_cast<uint8_t>(i);
  // Writes one row. In the numeric, date and time rows the size of a base type counts its length
  // byte, while a fixed form has none: LYNX_DT_INT32 has 5 and LYNX_DT_INT32_4 has 4. A fixed
  // form's base is the index of the type it narrows, with signed and unsigned integers sharing the
  // signed row.
  auto set = [&t](int n, uint8_t base, uint8_t size, uint16_t cls, XnlEntryEncoder enc,
                  XnlEntryDecoder dec, XnlAsString str, XnlBufferEncoder benc, XnlValueDecoder vdec,
                  const char* name) {
    XnlDataTypeInfo& r = t.r[n];
    r.baseType = base;
    r.size = size;
    r.typeClass = cls;
    r.entryEncoder = enc;
    r.entryDecoder = dec;
    r.asString = str;
    r.bufferEncoder = benc;
    r.valueDecoder = vdec;
    r.typeName = name;
  };
  // clang-format off
  set(0, 0, 255, 0, nullptr, nullptr, nullptr, nullptr, nullptr, "Unknown");
  set(1, 0, 5, 9, _lynxEncInt32, _lynxDecBuf8, _lynxInt32AsString, _lynxEncodeInt32_4, _lynxDecInt32, "LYNX_DT_INT32");
  set(2, 0, 5, 9, _lynxEncUInt32, _lynxDecBuf8, _lynxUInt32AsString, _lynxEncodeUInt32_4, _lynxDecUInt32, "LYNX_DT_UINT32");
  set(3, 0, 9, 9, _lynxEncInt64, _lynxDecBuf8, _lynxInt64AsString, _lynxEncodeInt64_8, _lynxDecInt64, "LYNX_DT_INT64");
  set(4, 0, 9, 9, _lynxEncUInt64, _lynxDecBuf8, _lynxUInt64AsString, _lynxEncodeUInt64_8, _lynxDecUInt64, "LYNX_DT_UINT64");
  set(5, 0, 5, 5, _lynxEncFloat, _lynxDecBuf8, _lynxFloatAsString, _lynxEncodeFloat, _lynxDecFloat, "LYNX_DT_FLOAT");
  set(6, 0, 9, 5, _lynxEncDouble, _lynxDecBuf8, _lynxDoubleAsString, _lynxEncodeDouble, _lynxDecDouble, "LYNX_DT_DOUBLE");
  set(7, 0, 6, 9, _lynxEncReal32, _lynxDecBuf8, _lynxReal32AsString, _lynxEncodeReal32, _lynxDecReal32, "LYNX_DT_REAL32");
  set(8, 0, 10, 9, _lynxEncReal64, _lynxDecBuf8, _lynxReal64AsString, _lynxEncodeReal64, _lynxDecReal64, "LYNX_DT_REAL64");
  set(9, 0, 5, 5, _lynxEncDate, _lynxDecBuf8, _lynxDateAsString, _lynxEncodeDate, _lynxDecDate, "LYNX_DT_DATE");
  set(10, 0, 6, 5, _lynxEncTime, _lynxDecBuf8, _lynxTimeAsString, _lynxEncodeTime, _lynxDecTime, "LYNX_DT_TIME");
  set(11, 0, 10, 5, _lynxEncDateTime, _lynxDecBuf8, _lynxDateTimeAsString, _lynxEncodeDateTime, _lynxDecDateTime, "LYNX_DT_DATETIME");
  set(12, 0, 6, 9, _lynxEncQos, _lynxDecBuf8, nullptr, _lynxEncodeQos, _lynxDecQos, "LYNX_DT_QOS");
  set(13, 0, 255, 3, _lynxEncState, _lynxDecBuf16, nullptr, _lynxEncodeState, _lynxDecState, "LYNX_DT_STATE");
  set(14, 0, 3, 5, _lynxEncEnum, _lynxDecBuf16, _lynxEnumAsString, _lynxEncodeEnum, _lynxDecEnum, "LYNX_DT_ENUM");
  set(15, 0, 255, 3, _lynxEncBuffer, _lynxDecBuf16, nullptr, nullptr, nullptr, "LYNX_DT_ARRAY");
  set(16, 0, 255, 3, _lynxEncBuffer, _lynxDecBuf16, _lynxBufferAsString, nullptr, _lynxDecBuffer16, "LYNX_DT_BUFFER");
  set(17, 0, 255, 3, _lynxEncBuffer, _lynxDecBuf16, _lynxBufferAsString, nullptr, _lynxDecBuffer16, "LYNX_DT_ASCII_STRING");
  set(18, 0, 255, 3, _lynxEncBuffer, _lynxDecBuf16, _lynxBufferAsString, nullptr, _lynxDecBuffer16, "LYNX_DT_UTF8_STRING");
  set(19, 0, 255, 3, _lynxEncBuffer, _lynxDecBuf16, _lynxBufferAsString, nullptr, _lynxDecBuffer16, "LYNX_DT_NUVIS_STRING");
  set(64, 1, 1, 5, _lynxEncInt32_1, _lynxDec8, _lynxInt32AsString, _lynxEncodeInt32_1, _lynxDecInt32, "LYNX_DT_INT32_1");
  set(65, 1, 1, 5, _lynxEncUInt32_1, _lynxDec8, _lynxUInt32AsString, _lynxEncodeUInt32_1, _lynxDecUInt32, "LYNX_DT_UINT32_1");
  set(66, 1, 2, 5, _lynxEncInt32_2, _lynxDec16, _lynxInt32AsString, _lynxEncodeInt32_2, _lynxDecInt32, "LYNX_DT_INT32_2");
  set(67, 1, 2, 5, _lynxEncUInt32_2, _lynxDec16, _lynxUInt32AsString, _lynxEncodeUInt32_2, _lynxDecUInt32, "LYNX_DT_UINT32_2");
  set(68, 1, 4, 5, _lynxEncInt32_4, _lynxDec32, _lynxInt32AsString, _lynxEncodeInt32_4, _lynxDecInt32, "LYNX_DT_INT32_4");
  set(69, 1, 4, 5, _lynxEncUInt32_4, _lynxDec32, _lynxUInt32AsString, _lynxEncodeUInt32_4, _lynxDecUInt32, "LYNX_DT_UINT32_4");
  set(70, 3, 8, 5, _lynxEncInt64_8, _lynxDec64, _lynxInt64AsString, _lynxEncodeInt64_8, _lynxDecInt64, "LYNX_DT_INT64_8");
  set(71, 3, 8, 5, _lynxEncUInt64_8, _lynxDec64, _lynxUInt64AsString, _lynxEncodeUInt64_8, _lynxDecUInt64, "LYNX_DT_UINT64_8");
  set(72, 5, 4, 5, _lynxEncFloat_4, _lynxDec32, _lynxFloatAsString, _lynxEncodeFloat, _lynxDecFloat, "LYNX_DT_FLOAT_4");
  set(73, 6, 8, 5, _lynxEncDouble_8, _lynxDec64, _lynxDoubleAsString, _lynxEncodeDouble, _lynxDecDouble, "LYNX_DT_DOUBLE_8");
  set(74, 7, 5, 9, _lynxEncReal32_rb, _lynxDecReal32_rb, _lynxReal32AsString, _lynxEncodeReal32, _lynxDecReal32, "LYNX_DT_REAL32_RB");
  set(75, 8, 9, 9, _lynxEncReal64_rb, _lynxDecReal64_rb, _lynxReal64AsString, _lynxEncodeReal64, _lynxDecReal64, "LYNX_DT_REAL64_RB");
  set(76, 9, 4, 5, _lynxEncDate_4, _lynxDec32, _lynxDateAsString, _lynxEncodeDate, _lynxDecDate, "LYNX_DT_DATE_4");
  set(77, 10, 3, 5, _lynxEncTime_3, _lynxDec24, _lynxTimeAsString, _lynxEncodeTime, _lynxDecTime, "LYNX_DT_TIME_3");
  set(78, 10, 5, 5, _lynxEncTime_5, _lynxDec40, _lynxTimeAsString, _lynxEncodeTime, _lynxDecTime, "LYNX_DT_TIME_5");
  set(79, 11, 7, 5, _lynxEncDateTime_7, _lynxDec56, _lynxDateTimeAsString, _lynxEncodeDateTime, _lynxDecDateTime, "LYNX_DT_DATETIME_7");
  set(80, 11, 9, 5, _lynxEncDateTime_9, _lynxDec72, _lynxDateTimeAsString, _lynxEncodeDateTime, _lynxDecDateTime, "LYNX_DT_DATETIME_9");
  set(128, 0, 255, 1, nullptr, nullptr, nullptr, nullptr, nullptr, "LYNX_DF_NO_DATA");
  set(129, 0, 255, 1, nullptr, nullptr, nullptr, nullptr, nullptr, "LYNX_DF_NOT_PROVIDED");
  set(130, 0, 255, 1, nullptr, _lynxDecBuf16, nullptr, nullptr, nullptr, "LYNX_DF_OPAQUE");
  set(131, 0, 255, 1, nullptr, _lynxDecBuf16, nullptr, nullptr, nullptr, "LYNX_DF_XML");
  set(132, 0, 255, 1, nullptr, _lynxDecBuf16, nullptr, nullptr, nullptr, "LYNX_DF_FIELD_LIST");
  set(133, 0, 255, 1, nullptr, _lynxDecBuf16, nullptr, nullptr, nullptr, "LYNX_DF_ELEMENT_LIST");
  set(134, 0, 255, 1, nullptr, _lynxDecBuf16, nullptr, nullptr, nullptr, "LYNX_DF_ANSI_PAGE");
  set(135, 0, 255, 1, nullptr, _lynxDecBuf16, nullptr, nullptr, nullptr, "LYNX_DF_FILTER_LIST");
  set(136, 0, 255, 1, nullptr, _lynxDecBuf16, nullptr, nullptr, nullptr, "LYNX_DF_VECTOR");
  set(137, 0, 255, 1, nullptr, _lynxDecBuf16, nullptr, nullptr, nullptr, "LYNX_DF_MAP");
  set(138, 0, 255, 1, nullptr, _lynxDecBuf16, nullptr, nullptr, nullptr, "LYNX_DF_SERIES");
  set(139, 0, 255, 1, nullptr, _lynxDecBuf16, nullptr, nullptr, nullptr, "LYNX_DF_TICKERLINE");
  set(140, 0, 255, 1, nullptr, _lynxDecBuf16, nullptr, nullptr, nullptr, "LYNX_DF_NOXMSG");
  // clang-format on
  return t;
}

// Built at compile time, so the table is complete before any static constructor runs and needs no
// locking.
constexpr TypeTable kTypeTable = buildTypeTable();

// Written once from 0 to 1; atomics so that two first callers at once are
// well defined.
std::atomic<int> g_toolsInitialised{0};
std::atomic<int> g_encoderToolsInitialised{0};

}  // namespace

// Indexing through this pointer is unchecked, so users compare the type with a bound first.
const XnlDataTypeInfo* const _lynxDataTypeInfo = kTypeTable.r;

// Checks that each slot carries its own index as its type, since lookups use the type as the
// index. Later calls return at once. Two threads that arrive together may both run the loop, which
// does no harm: it only reads constant data, and both store the same 1.
void _lynxDataToolsInit() {
  if (g_toolsInitialised.load(std::memory_order_acquire)) return;
  for (int i = 0; i <= LYNX_DT_MAX_DEFINED; ++i) {
    const XnlDataTypeInfo* typeInfo = &_lynxDataTypeInfo[i];
    if (typeInfo == nullptr) kvtfail("typeInfo != 0", "Impl/dataTypes", __LINE__);
    if (typeInfo->dataType != i) kvtfail("typeInfo->dataType == i", "Impl/dataTypes", __LINE__);
  }
  // Stored after the loop and with release order, so a caller that sees 1 knows that the checks
  // have finished.
  g_toolsInitialised.store(1, std::memory_order_release);
}

int _lynxDataInitEncoderTools() {
  int expected = 0;
  // Only the first call changes the flag. A later exchange fails and leaves it at 1, so the
  // outcome need not be looked at and the function returns 1 either way.
  g_encoderToolsInitialised.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  return 1;
}

// Only the major version decides; the minor one is accepted whatever it is. On a mismatch neither
// initialisation runs.
int lynxDataVerifyVersion(int major, int /*minor*/) {
  if (major != LYNX_DATA_MAJOR_VERSION) return LYNX_RET_VERSION_MISMATCH;
  _lynxDataInitEncoderTools();
  _lynxDataToolsInit();
  return LYNX_RET_SUCCESS;
}

// Returns 0 for a type outside the table and for a slot without a row. Types of no fixed size,
// such as buffers and containers, return their table value of 255, which is not a byte count.
int lynxDataTypeSize(uint8_t type) {
  if (type > LYNX_DT_MAX_DEFINED) return 0;
  return _lynxDataTypeInfo[type].size;
}

// Returns null for a number beyond the table and also for an unnamed slot inside it, so a caller
// must test the result before printing it.
const char* lynxDataTypeString(uint8_t type) {
  if (type > LYNX_DT_MAX_DEFINED) return nullptr;
  return _lynxDataTypeInfo[type].typeName;
}

// Formats are counted from 0 here but stored from LYNX_DF_NO_DATA (128) in the table: format 4
// reads slot 132, LYNX_DF_FIELD_LIST.
const char* lynxDataFormatString(uint8_t format) {
  if (format > LYNX_DF_NOXMSG - LYNX_DF_NO_DATA) return nullptr;
  return _lynxDataTypeInfo[LYNX_DF_NO_DATA + format].typeName;
}

// ---------------------------------------------------------------------------
// Length marks.

char* _lynxSetupU15Mark(XnlLengthMark* mark, uint16_t hint, char* pos) {
  mark->pos = pos;
  // A mark reserves space for a length before the data is written, and the matching finish call
  // fills it in. The hint is the expected length: 100 reserves one byte, 200 reserves two, and 0
  // means unknown and takes the wider form. The caller must have room for the reserved bytes.
  mark->size = (hint >= 1 && hint <= 0x7F) ? 1 : 2;
  return pos + mark->size;
}

char* _lynxSetupU16Mark(XnlLengthMark* mark, uint16_t hint, char* pos) {
  mark->pos = pos;
  // One byte reaches only to 0xFD because 0xFE as a first byte announces a two-byte length after
  // it, which makes three bytes in all.
  mark->size = (hint >= 1 && hint <= 0xFD) ? 1 : 3;
  return pos + mark->size;
}

char* _lynxSetupU32Mark(XnlLengthMark* mark, uint32_t hint, char* pos) {
  mark->pos = pos;
  // A hint of 300 reserves three bytes; 70000, or an unknown length given as 0, reserves five.
  mark->size = (hint >= 1 && hint <= 0xFD) ? 1 : (hint >= 0xFE && hint <= 0xFFFF) ? 3 : 5;
  return pos + mark->size;
}

// Counts the data bytes after the mark: a three-byte mark at offset 10 with the end at 33 gives
// 20. The end must not lie before the first data byte, or the unsigned subtraction wraps round.
static size_t markedLength(const XnlLengthMark* mark, const char* end) {
  return static_cast<size_t>(end - mark->pos) - mark->size;
}

int _lynxFinishU15Mark(XnlLengthMark* mark, char* end) {
  size_t len = markedLength(mark, end);
  if (len > 0x7FFF) return LYNX_RET_TOO_MUCH_DATA;
  if (mark->size == 1) {
    // The data already follows the single byte, so the mark cannot be widened now. The call fails
    // and the mark stays open.
    if (len >= 0x80) return LYNX_RET_BUFFER_TOO_SMALL;
    mark->pos[0] = static_cast<char>(len);
  } else {
    // The top bit tells the two-byte form from the one-byte form. Length 300 (0x12C) is stored as
    // 0x81 0x2C.
    mark->pos[0] = static_cast<char>(0x80 | (len >> 8));
    mark->pos[1] = static_cast<char>(len);
  }
  // A null position shows that the mark has been finished.
  mark->pos = nullptr;
  return LYNX_RET_SUCCESS;
}

// Writes the length in the form that was reserved, even if a shorter one would do: 20 in a
// three-byte mark becomes 0xFE 0x00 0x14. A length too big for its form fails and leaves the mark
// open.
static int finishU16or32(XnlLengthMark* mark, char* end) {
  size_t len = markedLength(mark, end);
  switch (mark->size) {
    case 1:
      if (len >= 0xFE) return LYNX_RET_BUFFER_TOO_SMALL;
      mark->pos[0] = static_cast<char>(len);
      break;
    case 3:
      if (len > 0xFFFF) return LYNX_RET_BUFFER_TOO_SMALL;
      mark->pos[0] = static_cast<char>(0xFE);
      storeBe16(mark->pos + 1, static_cast<uint16_t>(len));
      break;
    default:
      if (len > 0xFFFFFFFFu) return LYNX_RET_BUFFER_TOO_SMALL;
      mark->pos[0] = static_cast<char>(0xFF);
      storeBe32(mark->pos + 1, static_cast<uint32_t>(len));
      break;
  }
  mark->pos = nullptr;
  return LYNX_RET_SUCCESS;
}

int _lynxFinishU16Mark(XnlLengthMark* mark, char* end) {
  // A five-byte mark starts with 0xFF, which a u16 reader such as _lynxDecBuf16 would take for a
  // three-byte length, so it is refused here.
  if (mark->size != 1 && mark->size != 3) return LYNX_RET_BUFFER_TOO_SMALL;
  return finishU16or32(mark, end);
}

int _lynxFinishU32Mark(XnlLengthMark* mark, char* end) { return finishU16or32(mark, end); }

// ---------------------------------------------------------------------------
// Entry decoders.

static int takeSpan(XnlDecIterator* iter, XnlBuffer* out, size_t skip, size_t len) {
  // The skip is compared before it is subtracted, so the subtraction cannot wrap. On failure
  // neither the iterator nor the output has changed.
  if (left(iter) < skip || left(iter) - skip < len) return LYNX_RET_INCOMPLETE_DATA;
  out->length = static_cast<uint32_t>(len);
  // An empty span gets a null pointer, so blank values look alike whichever decoder read them.
  out->data = len ? iter->curPos + skip : nullptr;
  iter->curPos += skip + len;
  return LYNX_RET_SUCCESS;
}

int _lynxDecBuf8(XnlDecIterator* iter, XnlBuffer* out) {
  if (left(iter) < 1) return LYNX_RET_INCOMPLETE_DATA;
  // The bytes 0x02 0x01 0x2C give a span of two bytes and move the iterator by three. A length of
  // 0 gives a blank value and moves it by one.
  return takeSpan(iter, out, 1, u8at(iter->curPos));
}

// Reads the length form that the U16 marks write: a first byte below 0xFE is the length itself,
// and a higher one is followed by a big-endian u16. The second size check is needed before those
// two bytes may be read.
int _lynxDecBuf16(XnlDecIterator* iter, XnlBuffer* out) {
  if (left(iter) < 1) return LYNX_RET_INCOMPLETE_DATA;
  uint8_t b = u8at(iter->curPos);
  if (b < 0xFE) return takeSpan(iter, out, 1, b);
  if (left(iter) < 3) return LYNX_RET_INCOMPLETE_DATA;
  return takeSpan(iter, out, 3, loadBe16(iter->curPos + 1));
}

// The fixed forms have no length in the data, so the type alone decides how many bytes are taken,
// and a successful read is never blank.
int _lynxDec8(XnlDecIterator* iter, XnlBuffer* out) { return takeSpan(iter, out, 0, 1); }
int _lynxDec16(XnlDecIterator* iter, XnlBuffer* out) { return takeSpan(iter, out, 0, 2); }
int _lynxDec24(XnlDecIterator* iter, XnlBuffer* out) { return takeSpan(iter, out, 0, 3); }
int _lynxDec32(XnlDecIterator* iter, XnlBuffer* out) { return takeSpan(iter, out, 0, 4); }
int _lynxDec40(XnlDecIterator* iter, XnlBuffer* out) { return takeSpan(iter, out, 0, 5); }
int _lynxDec56(XnlDecIterator* iter, XnlBuffer* out) { return takeSpan(iter, out, 0, 7); }
int _lynxDec64(XnlDecIterator* iter, XnlBuffer* out) { return takeSpan(iter, out, 0, 8); }
int _lynxDec72(XnlDecIterator* iter, XnlBuffer* out) { return takeSpan(iter, out, 0, 9); }

// RB reals size themselves: 0x20 alone is blank, else bits 7-6 of the first
// byte select the mantissa width.
static int decRb(XnlDecIterator* iter, XnlBuffer* out, const uint8_t widths[4]) {
  if (left(iter) < 1) return LYNX_RET_INCOMPLETE_DATA;
  uint8_t b = u8at(iter->curPos);
  // This test has to come before the width lookup: 0x20 >> 6 is 0, so a blank would otherwise take
  // widths[0] bytes and swallow part of the next value.
  if (b == 0x20) return takeSpan(iter, out, 0, 1);
  return takeSpan(iter, out, 0, widths[b >> 6]);
}

int _lynxDecReal32_rb(XnlDecIterator* iter, XnlBuffer* out) {
  // The widths include the first byte, so the narrowest value has one mantissa byte. A first byte
  // of 0x4E has 1 in its top two bits and takes three bytes.
  static const uint8_t kWidths[4] = {2, 3, 4, 5};
  return decRb(iter, out, kWidths);
}

int _lynxDecReal64_rb(XnlDecIterator* iter, XnlBuffer* out) {
  static const uint8_t kWidths[4] = {3, 5, 7, 9};
  return decRb(iter, out, kWidths);
}
