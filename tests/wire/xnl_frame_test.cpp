// The codec frame: version check, type table, return code texts, length marks
// and the entry decoders.
#include "xnlTestUtil.h"

using namespace xnltest;

namespace {

// The major number decides alone: 14.99 and 14.0 both pass. The refused call comes first to show
// that a mismatch does not stick and block a later good check.
TEST(XnlFrame, VersionCheckAcceptsMajor14Only) {
  EXPECT_EQ(lynxDataVerifyVersion(13, 0), LYNX_RET_VERSION_MISMATCH);
  EXPECT_STREQ(lynxDataRetCodeString(-1012), "Failure");
  EXPECT_EQ(lynxDataVerifyVersion(LYNX_DATA_MAJOR_VERSION, 99), LYNX_RET_SUCCESS);
  EXPECT_EQ(lynxDataVerifyVersion(14, 0), LYNX_RET_SUCCESS);  // again: nothing changes
}

TEST(XnlFrame, TypeTableRecordsHoldTheirNumbers) {
  for (int i = 0; i < LYNX_DT_TABLE_SIZE; ++i) {
    SCOPED_TRACE(i);
    // The table is indexed by type number, so a record in the wrong place would describe another
    // type.
    EXPECT_EQ(_lynxDataTypeInfo[i].dataType, i);
    // Three ranges are in use, with gaps between them. A gap still has a record with its own
    // number, but a null name and class 0.
    bool defined = i <= 19 || (i >= 64 && i <= 80) || (i >= 128 && i <= 140);
    EXPECT_EQ(_lynxDataTypeInfo[i].typeName != nullptr, defined);
    // Type 0 is the exception: it has a name but no class.
    EXPECT_EQ(_lynxDataTypeInfo[i].typeClass != 0, defined && i != 0);
    // Every set-defined type names a primitive base whose value structure it uses.
    if (i >= 64 && i <= 80) {
      EXPECT_GE(_lynxDataTypeInfo[i].baseType, 1);
      EXPECT_LE(_lynxDataTypeInfo[i].baseType, 11);
    }
  }
}

TEST(XnlFrame, NamesSizesAndTexts) {
  // clang-format off
  EXPECT_STREQ(lynxDataTypeString(0), "Unknown");
  EXPECT_STREQ(lynxDataTypeString(17), "LYNX_DT_ASCII_STRING");
  EXPECT_STREQ(lynxDataTypeString(80), "LYNX_DT_DATETIME_9");
  // 20 lies in a gap, 141 just past the last defined type and 255 at the top of a byte. Each gives
  // null, so callers must check before printing.
  EXPECT_EQ(lynxDataTypeString(20), nullptr);
  EXPECT_EQ(lynxDataTypeString(141), nullptr);
  EXPECT_EQ(lynxDataTypeString(255), nullptr);
  EXPECT_EQ(lynxDataTypeSize(8), 10);
  EXPECT_EQ(lynxDataTypeSize(77), 3);
  EXPECT_EQ(lynxDataTypeSize(16), 255);
  // A gap and a number past the defined types both report size 0.
  EXPECT_EQ(lynxDataTypeSize(40), 0);
  EXPECT_EQ(lynxDataTypeSize(200), 0);
  EXPECT_STREQ(lynxDataFormatString(0), "LYNX_DF_NO_DATA");
  EXPECT_STREQ(lynxDataFormatString(4), "LYNX_DF_FIELD_LIST");
  EXPECT_STREQ(lynxDataFormatString(12), "LYNX_DF_NOXMSG");
  EXPECT_EQ(lynxDataFormatString(13), nullptr);
  EXPECT_EQ(lynxDataFormatString(132), nullptr);
  struct Row { int code; const char* text; };
  // Codes without a text of their own fall back by sign: 7 reads as Success, -3 and -20 as
  // Failure. Texts are compared character by character, so a change of wording must be made here
  // too.
  const Row rows[] = {
      {5, "Blank data"}, {4, "Success"}, {3, "Numeric truncated"}, {2, "More data expected"},
      {1, "Count hint mismatch"}, {0, "Success"}, {7, "Success"}, {-1, "Failure"},
      {-2, "Buffer overrun"}, {-3, "Failure"}, {-12, "Buffer too small"},
      {-13, "Invalid argument"}, {-14, "Encoding unavailable"},
      {-15, "Unsupported data format"}, {-16, "Unsupported data type"},
      {-17, "Unexpected encoder call"}, {-18, "Incomplete data"},
      {-19, "LYNX_RET_TOO_MANY_ITEMS"}, {-20, "Failure"}, {-21, "Failure"},
      {-22, "No more iterator items"}, {-23, "Element definitions not provided"},
      {-24, "Field list definitions not provided"}, {-25, "Unknown definition type"},
      {-26, "Definitions alreay initialized"}, {-27, "Invalid array index"},
      {-28, "Invalid data"}, {-29, "Incorrect function use"}, {-30, "Invalid numeric string"},
      {-31, "Too much data in buffer"}, {-32, "Unknown field definition"},
      {-33, "Not implemented"}, {-34, "Unknown message class"}, {-35, "Failure"},
      {-36, "Failure"}, {-37, "Failure"}, {-38, "Failure"}, {-1012, "Failure"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(lynxDataRetCodeString(r.code), r.text);
  }
}

// A mark reserved at the start of a buffer and finished `len` bytes after it.
struct MarkCase {
  int line;
  int form;  // 15, 16, 32
  // The expected length, which alone fixes the width of the field at setup. In form 16, 253 gives
  // one byte and 254 three. 0 means unknown and takes the widest form: two, three or five bytes
  // for forms 15, 16 and 32.
  uint32_t hint;
  size_t len;
  int want;
  Bytes field;  // the bytes written on success
};

// A mark works in two steps: setup reserves the length field, and finish fills it in once the
// content is there. The field cannot grow in between, as the content already sits behind it. That
// is why hint 10 with 128 bytes fails in form 15, while 300 with hint 0 is written as 81 2C: the
// high bit, then hex 012C.
TEST(XnlFrame, LengthMarks) {
  // clang-format off
  const MarkCase rows[] = {
      {__LINE__, 15, 10, 127, 0, {0x7F}},
      {__LINE__, 15, 10, 128, LYNX_RET_BUFFER_TOO_SMALL, {}},   // one byte cannot hold it
      {__LINE__, 15, 0, 300, 0, {0x81, 0x2C}},
      {__LINE__, 15, 200, 0, 0, {0x80, 0x00}},                  // a wide field keeps its form
      {__LINE__, 15, 0, 0x7FFF, 0, {0xFF, 0xFF}},
      {__LINE__, 15, 0, 40000, LYNX_RET_TOO_MUCH_DATA, {}},
      {__LINE__, 15, 10, 40000, LYNX_RET_TOO_MUCH_DATA, {}},    // -31 whichever size
      {__LINE__, 16, 253, 253, 0, {0xFD}},
      {__LINE__, 16, 253, 254, LYNX_RET_BUFFER_TOO_SMALL, {}},
      {__LINE__, 16, 254, 254, 0, {0xFE, 0x00, 0xFE}},
      {__LINE__, 16, 0, 65535, 0, {0xFE, 0xFF, 0xFF}},
      {__LINE__, 16, 0, 65536, LYNX_RET_BUFFER_TOO_SMALL, {}},
      {__LINE__, 32, 10, 10, 0, {0x0A}},
      {__LINE__, 32, 300, 300, 0, {0xFE, 0x01, 0x2C}},
      {__LINE__, 32, 300, 65536, LYNX_RET_BUFFER_TOO_SMALL, {}},
      {__LINE__, 32, 65536, 65536, 0, {0xFF, 0x00, 0x01, 0x00, 0x00}},
      {__LINE__, 32, 0, 5, 0, {0xFF, 0x00, 0x00, 0x00, 0x05}},
  };
  // clang-format on
  for (const MarkCase& r : rows) {
    SCOPED_TRACE(r.line);
    // The 8 spare bytes cover the widest field, which is five. The 11 filler makes any stray write
    // to the first byte visible.
    std::vector<char> mem(r.len + 8, 0x11);
    XnlLengthMark mark{};
    // Setup returns the position behind the reserved field, where content would begin. Narrowing
    // the hint loses nothing, since 65536 is used with form 32 alone.
    char* after = r.form == 15 ? _lynxSetupU15Mark(&mark, static_cast<uint16_t>(r.hint), mem.data())
                  : r.form == 16
                      ? _lynxSetupU16Mark(&mark, static_cast<uint16_t>(r.hint), mem.data())
                      : _lynxSetupU32Mark(&mark, r.hint, mem.data());
    EXPECT_EQ(static_cast<uint8_t>(mem[0]), 0x11);  // setup writes nothing
    // Finish works out the length from this end position, so no content has to be written.
    char* end = after + r.len;
    int rc = r.form == 15   ? _lynxFinishU15Mark(&mark, end)
             : r.form == 16 ? _lynxFinishU16Mark(&mark, end)
                            : _lynxFinishU32Mark(&mark, end);
    EXPECT_EQ(rc, r.want);
    if (rc == 0) {
      EXPECT_EQ(hex(mem.data(), after - mem.data()), hex(r.field));
      // A finished mark is cleared, which tells it from one still open.
      EXPECT_EQ(mark.pos, nullptr);
    } else {
      EXPECT_EQ(mark.pos, mem.data());  // left as it was
      EXPECT_EQ(static_cast<uint8_t>(mem[0]), 0x11);
    }
  }
}

// A decoder reads one value at the cursor, returns it as a span and steps past it. In Buf16 both
// FE and FF announce a 16-bit length. For the reals the top two bits of the first byte set the
// size: 4E takes two more bytes, 8E six in the 64-bit form. Hex 20 stands alone, so the 99 after
// it is left unread.
TEST(XnlFrame, EntryDecoders) {
  struct Row {
    int line;
    XnlEntryDecoder dec;
    Bytes in;
    int want;
    Bytes value;
    // Bytes consumed, including any length prefix: 02 41 42 uses 3 for a value of 2.
    size_t used;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, _lynxDecBuf8, {0x02, 0x41, 0x42, 0x43}, 0, {0x41, 0x42}, 3},
      {__LINE__, _lynxDecBuf8, {0x00}, 0, {}, 1},
      {__LINE__, _lynxDecBuf8, {0x03, 0x41, 0x42}, LYNX_RET_INCOMPLETE_DATA, {}, 0},
      {__LINE__, _lynxDecBuf8, {}, LYNX_RET_INCOMPLETE_DATA, {}, 0},
      {__LINE__, _lynxDecBuf16, {0xFF, 0x00, 0x02, 0x41, 0x42}, 0, {0x41, 0x42}, 5},
      {__LINE__, _lynxDecBuf16, {0xFE, 0x00, 0x01, 0x41}, 0, {0x41}, 4},
      {__LINE__, _lynxDecBuf16, {0xFE, 0x00}, LYNX_RET_INCOMPLETE_DATA, {}, 0},
      {__LINE__, _lynxDecBuf16, {0x01, 0x41}, 0, {0x41}, 2},
      {__LINE__, _lynxDec8, {0x41, 0x42}, 0, {0x41}, 1},
      {__LINE__, _lynxDec24, {1, 2}, LYNX_RET_INCOMPLETE_DATA, {}, 0},
      {__LINE__, _lynxDec40, {1, 2, 3, 4, 5}, 0, {1, 2, 3, 4, 5}, 5},
      {__LINE__, _lynxDec56, {1, 2, 3, 4, 5, 6}, LYNX_RET_INCOMPLETE_DATA, {}, 0},
      {__LINE__, _lynxDec72, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 9},
      {__LINE__, _lynxDecReal32_rb, {0x20, 0x99}, 0, {0x20}, 1},
      {__LINE__, _lynxDecReal32_rb, {0x4E, 0x01, 0x2C}, 0, {0x4E, 0x01, 0x2C}, 3},
      {__LINE__, _lynxDecReal32_rb, {0xCE, 1, 2, 3}, LYNX_RET_INCOMPLETE_DATA, {}, 0},
      {__LINE__, _lynxDecReal64_rb, {0x0E, 0x00, 0x64}, 0, {0x0E, 0x00, 0x64}, 3},
      {__LINE__, _lynxDecReal64_rb, {0x8E, 0, 0, 0x80, 0, 0, 0}, 0, {0x8E, 0, 0, 0x80, 0, 0, 0}, 7},
      {__LINE__, _lynxDecReal64_rb, {0xCE, 0, 0, 0, 0, 0, 0, 0}, LYNX_RET_INCOMPLETE_DATA, {}, 0},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Exact in(r.in);
    XnlDecIterator it{};
    it.curPos = in.buf.data;
    it.endPos = in.buf.data + in.buf.length;
    // Starts with length 99, so a decoder that does not set the length of an empty value is
    // caught.
    XnlBuffer out{99, nullptr};
    EXPECT_EQ(r.dec(&it, &out), r.want);
    if (r.want == 0) {
      EXPECT_EQ(hex(spanBytes(out)), hex(r.value));
      EXPECT_EQ(static_cast<size_t>(it.curPos - in.buf.data), r.used);
      if (out.length == 0) {
        // An empty value has null data, not a pointer into the input.
        EXPECT_EQ(out.data, nullptr);
      }
    } else {
      // A refused value leaves the cursor where it was, even when its length prefix had been
      // readable.
      EXPECT_EQ(it.curPos, in.buf.data);
    }
  }
}

}  // namespace
