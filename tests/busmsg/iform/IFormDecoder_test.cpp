// Reading IForm records: headers, FID words, every value class, walks and
// their failures, sizes and the listing.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busmsg/iform/IFormDecoder.h"
#include "busrt_test_util.h"
#include "iform_test_util.h"

using namespace qmx::nox;

using namespace iform_test;

namespace {

// Dictionary types used below.
constexpr uint16_t kInt = 1, kStr = 2, kBool = 3, kOpq = 11, kDbl = 10, kSdate = 16, kStime = 17;

// Both ends of a test reset the singletons, because the field map is fixed by the first one
// created in the process. A test then installs the map it needs with clientFromTables, whose
// tables are indexed by compact FID, and feeds hand-written bytes to the decoder. Without the
// reset a later test would decode with an earlier test's types and sizes.
class IFormDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { resetSingletons(); }
  void TearDown() override { resetSingletons(); }
};

// The two top bits of the first byte choose the header form: 00 is short, 01 is long, and 10 or 11
// is refused. In the short form 0x0512 splits into lid 0x051 (81) and a low nibble of 2 fields.
// The long form keeps 14 bits of lid and gives the field count a byte of its own. No field bytes
// follow in these rows, so unpacking checks the header and leaves the fields to the walk.
TEST_F(IFormDecoderTest, HeaderForms) {
  ASSERT_NE(clientFromTables({kInt}, {4}, 0), nullptr);
  struct Row {
    int line;
    std::vector<uint8_t> in;
    IForm_Err want;
    uint16_t lid;
    uint16_t fields;
  };
  const Row rows[] = {
      {__LINE__, {0x05, 0x12}, iform_ok, 81, 2},             // short: lid 0x051, 2 fields
      {__LINE__, {0x45, 0x12, 0x03}, iform_ok, 0x0512, 3},   // long
      {__LINE__, {0x80, 0x00, 0x00}, iform_bad_format, 0, 0},
      {__LINE__, {0xC0, 0x00, 0x00}, iform_bad_format, 0, 0},
      {__LINE__, {0x05}, not_enough_data, 0, 0},
      {__LINE__, {0x45, 0x12}, not_enough_data, 0, 0},       // long header cut short
      {__LINE__, {}, not_enough_data, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    IFormDecoder d;
    // An empty vector is passed as a null pointer with length 0, which must be reported as too
    // little data.
    EXPECT_EQ(d.IFormUnpack(r.in.empty() ? nullptr : r.in.data(), static_cast<uint32_t>(r.in.size())),
              r.want);
    uint16_t lid = 0, n = 0;
    if (r.want == iform_ok) {
      ASSERT_EQ(d.GetListenId(lid), iform_ok);
      ASSERT_EQ(d.GetNumFields(n), iform_ok);
      EXPECT_EQ(lid, r.lid);
      EXPECT_EQ(n, r.fields);
    } else {
      // A refused header leaves the decoder without a record, so the getters report that rather
      // than leftover values.
      EXPECT_EQ(d.GetListenId(lid), iform_not_unpacked);
      EXPECT_EQ(d.GetNumFields(n), iform_not_unpacked);
    }
  }
  EXPECT_TRUE(IsWireIformMessage(0x3F));
  EXPECT_TRUE(IsWireIformMessage(0x40));
  EXPECT_FALSE(IsWireIformMessage(0x80));
}

TEST_F(IFormDecoderTest, NoDictionaryIsReported) {
  const uint8_t buf[] = {0x00, 0x01, 0x00, 0x05};
  IFormDecoder d;
  EXPECT_EQ(d.IFormUnpack(buf, sizeof buf), iform_no_dictionary);
  IFormField f;
  uint32_t used;
  // The field starts after the two header bytes, so the static call gets buf + 2 and the remaining
  // 2 bytes.
  EXPECT_EQ(IFormDecoder::DecodeField(buf + 2, 2, f, used, true), iform_no_dictionary);
}

// FID word width by map size: 1 byte up to 64 compact FIDs, 2 beyond.
TEST_F(IFormDecoderTest, FidWordWidthAtTheSixtyFourBoundary) {
  for (uint32_t n : {63u, 64u, 65u}) {
    SCOPED_TRACE(n);
    // Needed on each pass: the map of the previous size would otherwise stay in force.
    resetSingletons();
    ASSERT_NE(clientFromTables(std::vector<uint16_t>(n, kInt), std::vector<uint16_t>(n, 4), 1),
              nullptr);
    IFormField f;
    uint32_t used = 0;
    if (n <= 64) {
      // 0x83: mask 0x80, compact FID 3, then a 4-byte integer.
      const uint8_t b[] = {0x83, 0x00, 0x01, 0x00, 0x00};
      ASSERT_EQ(IFormDecoder::DecodeField(b, sizeof b, f, used, true), iform_ok);
      EXPECT_EQ(used, 5u);
    } else {
      // With 65 entries the mask stays in the top two bits and the compact FID takes the 14 bits
      // below, so 0x8003 is again mask 0x80 and FID 3.
      const uint8_t b[] = {0x80, 0x03, 0x00, 0x01, 0x00, 0x00};
      ASSERT_EQ(IFormDecoder::DecodeField(b, sizeof b, f, used, true), iform_ok);
      EXPECT_EQ(used, 6u);
    }
    EXPECT_EQ(f.cfid, 3);
    EXPECT_EQ(f.type, IFORM_I32);
    EXPECT_EQ(f.value.i32, 65536);
  }
}

TEST_F(IFormDecoderTest, ValueClasses) {
  // cfid: 0 int, 1 real, 2 bool, 3 string (size 6), 4 opaque (size 3),
  //       5 date, 6 time, 7 tick string, 8 pointer (no value)
  ASSERT_NE(clientFromTables({kInt, kDbl, kBool, kStr, kOpq, kSdate, kStime, kStr, 0},
                             {4, 8, 1, 6, 3, 2, 2, 1, 0}, 0, {7}),
            nullptr);
  struct Row {
    int line;
    std::vector<uint8_t> in;
    uint32_t used;
    uint8_t type;
    double num;       // numbers and booleans
    std::string text; // strings, dates, times, opaque bytes
  };
  // The mask bits of the FID word select the encoding. Integers take 1, 2, 4 or 8 bytes for 00,
  // 01, 10 and 11; reals are a float, a short packed, a double or a long packed value in that
  // order. A boolean sits wholly in bit 0x40. The date 0x2A22 splits into month index 2, day 20
  // and 34 years after 1970. The time 0x5D3A holds hour 5, minute 52 and second 58, and mask 0x80
  // adds 16 to the hour, giving 21.
  const Row rows[] = {
      {__LINE__, {0x00, 0xFE}, 2, IFORM_I8, -2, ""},
      {__LINE__, {0x40, 0xFF, 0x00}, 3, IFORM_I16, -256, ""},
      {__LINE__, {0x80, 0x80, 0x00, 0x00, 0x00}, 5, IFORM_I32, -2147483648.0, ""},
      // 8 bytes under a map from the data dictionary: an IEEE double
      {__LINE__, {0xC0, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, 9, IFORM_DOUBLE_INT,
       3.141592653589793, ""},
      {__LINE__, {0x01, 0x41, 0xC8, 0x00, 0x00}, 5, IFORM_F32, 25.0, ""},  // float
      {__LINE__, {0x41, 0x0C, 0x85}, 3, IFORM_F32, 25.5, ""},              // short packed
      {__LINE__, {0x41, 0x2C, 0x85}, 3, IFORM_F32, 25.05, ""},             // one zero after the point
      {__LINE__, {0x41, 0x8C, 0x85}, 3, IFORM_F32, -25.5, ""},
      {__LINE__, {0x41, 0x01, 0x80}, 3, IFORM_F32, 3.0, ""},               // fraction 0
      {__LINE__, {0xC1, 0x13, 0x48, 0x05}, 4, IFORM_F32, 1234.5, ""},      // long packed
      {__LINE__, {0x81, 0x40, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 9, IFORM_F64, 3.125, ""},
      {__LINE__, {0x42}, 1, IFORM_BOOL, 1, ""},
      {__LINE__, {0x02}, 1, IFORM_BOOL, 0, ""},
      {__LINE__, {0x03, 0x03, 'a', 'b', 'c'}, 5, IFORM_STR, 0, "abc"},
      {__LINE__, {0x03, 0x00}, 2, IFORM_STR, 0, ""},
      {__LINE__, {0x03, 0xFF, 's', 'i', 'x', 'x', 'x', 'x'}, 8, IFORM_STR, 0, "sixxxx"},  // 255: the size
      {__LINE__, {0x04, 0x01, 0x00, 0x02}, 4, IFORM_BLOB, 0, std::string("\x01\x00\x02", 3)},
      {__LINE__, {0x05, 0x2A, 0x22}, 3, IFORM_DATE, 0, "20 MAR 2004"},
      {__LINE__, {0x05, 0xF0, 0x00}, 3, IFORM_DATE, 0, "00 ??? 1970"},  // month index 15
      {__LINE__, {0x86, 0x5D, 0x3A}, 3, IFORM_TIME, 0, "21:52:58"},     // hour bit 4 in the mask
      {__LINE__, {0x87}, 1, IFORM_STR, 0, "+"},                          // tick: UP
      {__LINE__, {0x07}, 1, IFORM_STR, 0, "-"},
      {__LINE__, {0xC8}, 1, IFORM_NONE, 0, ""},                          // no value bytes
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    IFormField f;
    uint32_t used = 0;
    ASSERT_EQ(IFormDecoder::DecodeField(r.in.data(), static_cast<uint32_t>(r.in.size()), f, used, true),
              iform_ok);
    EXPECT_EQ(used, r.used);
    // The raw pointer refers to the caller's buffer and is no copy, so the input must outlive any
    // use of it. The raw length includes the FID word.
    EXPECT_EQ(f.raw, r.in.data());
    EXPECT_EQ(f.raw_length, r.used);
    EXPECT_EQ(f.type, r.type);
    switch (f.type) {
      case IFORM_I8: EXPECT_EQ(f.value.i8, r.num); break;
      case IFORM_I16: EXPECT_EQ(f.value.i16, r.num); break;
      case IFORM_I32: EXPECT_EQ(f.value.i32, r.num); break;
      case IFORM_DOUBLE_INT:
      case IFORM_F64: EXPECT_DOUBLE_EQ(f.value.f64, r.num); break;
      case IFORM_F32: EXPECT_FLOAT_EQ(f.value.f32, static_cast<float>(r.num)); break;
      case IFORM_BOOL: EXPECT_EQ(f.value.b, r.num != 0); break;
      case IFORM_STR:
      // A tick value reports length 2 while its text is the single character + or -, so one
      // character is compared there. Opaque bytes may contain zeros and are compared by length.
      case IFORM_BLOB: EXPECT_EQ(std::string(f.value.buf, f.length == 2 && r.text.size() == 1 ? 1 : f.length), r.text); break;
      case IFORM_DATE:
      // Dates and times are compared as terminated strings, since their length need not equal the
      // visible text.
      case IFORM_TIME: EXPECT_STREQ(f.value.buf, r.text.c_str()); break;
      default: break;
    }
    // Measuring alone uses the same bytes and leaves no value.
    IFormField m;
    uint32_t measured = 0;
    ASSERT_EQ(IFormDecoder::DecodeField(r.in.data(), static_cast<uint32_t>(r.in.size()), m, measured, false),
              iform_ok);
    EXPECT_EQ(measured, r.used);
    EXPECT_EQ(m.type, IFORM_NONE);
    // Every shorter input is refused without reading past it.
    for (uint32_t n = 1; n < r.used; ++n) {
      std::vector<uint8_t> cut(r.in.begin(), r.in.begin() + n);
      IFormField c;
      uint32_t u = 0;
      EXPECT_EQ(IFormDecoder::DecodeField(cut.data(), n, c, u, true), not_enough_data) << n;
    }
  }
}

TEST_F(IFormDecoderTest, EightByteIntegersAndTimesUnderATlineMap) {
  // flag 1: the map was completed from the Tline dictionary.
  ASSERT_NE(clientFromTables({14, kStime, kStime}, {8, 8, 5}, 1, {}, {0, 260, 259}), nullptr);
  IFormField f;
  uint32_t used;
  // The value bytes are 0x0BA43B7400, or 50000000000. Mask 11 means a double when the map's flag
  // is 0, as in the previous test, and a 64-bit integer here.
  const uint8_t big[] = {0xC0, 0x00, 0x00, 0x00, 0x0B, 0xA4, 0x3B, 0x74, 0x00};
  ASSERT_EQ(IFormDecoder::DecodeField(big, sizeof big, f, used, true), iform_ok);
  EXPECT_EQ(f.type, IFORM_I64);
  EXPECT_EQ(f.value.i64, 50000000000LL);
  const uint8_t withSeconds[] = {0x81, 0x5D, 0x3A};
  ASSERT_EQ(IFormDecoder::DecodeField(withSeconds, 3, f, used, true), iform_ok);
  EXPECT_STREQ(f.value.buf, "21:52:58");
  // The value bytes equal those above; the entry for compact FID 2, with size 5 and hint 259, is
  // what drops the seconds.
  const uint8_t noSeconds[] = {0x82, 0x5D, 0x3A};
  ASSERT_EQ(IFormDecoder::DecodeField(noSeconds, 3, f, used, true), iform_ok);
  EXPECT_STREQ(f.value.buf, "21:52");
  // The length stays 15 although the text has five characters, so it cannot serve as a string
  // length.
  EXPECT_EQ(f.length, 15u);
}

TEST_F(IFormDecoderTest, WalkSizeAndTrailingBytes) {
  ASSERT_NE(clientFromTables({kInt, kStr}, {4, 10}, 0), nullptr);
  // short header: lid 1, 2 fields; int 7; string "hi"; two trailing bytes
  const uint8_t buf[] = {0x00, 0x12, 0x00, 0x07, 0x01, 0x02, 'h', 'i', 0xEE, 0xEE};
  IFormDecoder d;
  ASSERT_EQ(d.IFormUnpack(buf, sizeof buf), iform_ok);
  IFormField f;
  ASSERT_EQ(d.First(f, true), iform_ok);
  EXPECT_EQ(f.value.i8, 7);
  uint32_t size = 0;
  // Sizing walks the fields: 2 header bytes, 2 for the integer and 4 for the string make 8, and
  // the two trailing bytes are left out.
  ASSERT_EQ(d.GetMessageSize(size), iform_ok);
  EXPECT_EQ(size, 8u);
  // The size walk left the walk at its end until First.
  EXPECT_EQ(d.Next(f, true), iform_end_of_fields);
  ASSERT_EQ(d.First(f, true), iform_ok);
  ASSERT_EQ(d.Next(f, true), iform_ok);
  EXPECT_EQ(std::string(f.value.buf, f.length), "hi");
  EXPECT_EQ(d.Next(f, true), iform_end_of_fields);
  EXPECT_EQ(GetWireIFormSize(buf, sizeof buf, size), iform_ok);
  EXPECT_EQ(size, 8u);

  // A second unpack of a shorter record on the same decoder.
  const uint8_t one[] = {0x00, 0x11, 0x00, 0x05};
  ASSERT_EQ(d.IFormUnpack(one, sizeof one), iform_ok);
  // The size must be worked out afresh: 2 header bytes and a 2-byte field give 4, not the 8 of the
  // previous record.
  ASSERT_EQ(d.GetMessageSize(size), iform_ok);
  EXPECT_EQ(size, 4u);
}

TEST_F(IFormDecoderTest, CutFieldInvalidatesTheDecoderAndUnknownFidRepeats) {
  ASSERT_NE(clientFromTables({kInt, kInt}, {4, 4}, 0), nullptr);
  // The second field's mask 0x80 asks for a 4-byte integer, but two bytes remain.
  const uint8_t cut[] = {0x00, 0x12, 0x00, 0x07, 0x81, 0x00, 0x00};
  IFormDecoder d;
  ASSERT_EQ(d.IFormUnpack(cut, sizeof cut), iform_ok);
  IFormField f;
  ASSERT_EQ(d.First(f, true), iform_ok);
  EXPECT_EQ(d.Next(f, true), not_enough_data);
  // Running out of data drops the record, so from here the walk, a restart and the size all answer
  // that nothing is unpacked.
  EXPECT_EQ(d.Next(f, true), iform_not_unpacked);
  EXPECT_EQ(d.First(f, true), iform_not_unpacked);
  uint32_t size;
  EXPECT_EQ(d.GetMessageSize(size), iform_not_unpacked);
  // The free function starts from the bytes and keeps no state, so it reports the original cause.
  EXPECT_EQ(GetWireIFormSize(cut, sizeof cut, size), not_enough_data);

  // Compact FID 9 is outside the map: the walk stays where it was.
  const uint8_t unknown[] = {0x00, 0x12, 0x00, 0x07, 0x09, 0x01};
  // A new unpack makes the invalidated decoder usable again.
  ASSERT_EQ(d.IFormUnpack(unknown, sizeof unknown), iform_ok);
  ASSERT_EQ(d.First(f, true), iform_ok);
  EXPECT_EQ(d.Next(f, true), iform_no_such_fid);
  EXPECT_EQ(d.Next(f, true), iform_no_such_fid);
  EXPECT_EQ(GetWireIFormSize(unknown, sizeof unknown, size), iform_no_such_fid);
}

TEST_F(IFormDecoderTest, PrintDataListsEveryField) {
  ASSERT_NE(clientFromTables({kInt, kStr, kBool}, {4, 10, 1}, 0), nullptr);
  const uint8_t buf[] = {0x05, 0x13, 0x40, 0x01, 0x02, 0x01, 0x02, 'h', 'i', 0x42};
  IFormDecoder d;
  ASSERT_EQ(d.IFormUnpack(buf, sizeof buf), iform_ok);
  // The capture must exist before PrintData runs, as the listing goes to the sink and not to the
  // caller. In the pair 3:2 the first number counts the whole field and the second the bytes after
  // the FID word.
  busrt_test::SinkCapture sink;
  EXPECT_EQ(d.PrintData(), iform_ok);
  EXPECT_EQ(sink.out(),
            "Reserved bytes 0513\r\nlid = 81, num_fields = 3\r\n"
            "F0\t:IFORM_I16\t: 3:2 \t258\t:40-0102\r\n"
            "F1\t:IFORM_STR\t: 4:3 \t\"hi\"\t:01-02-6869\r\n"
            "F2\t:IFORM_BOOL\t: 1:0 \t1\t:42-\r\n");
  // Seventeen bytes hold a name as long as IFORM_DOUBLE_INT, 16 characters and the terminator.
  char text[17];
  IFormField none;
  EXPECT_STREQ(GetIFormType(none, text), "");
}

TEST_F(IFormDecoderTest, FieldReuseReleasesTheOldValue) {
  ASSERT_NE(clientFromTables({kStr, kInt}, {300, 4}, 0), nullptr);
  // Length byte 255 stands for the size in the map, here 300, so the field uses 1 + 1 + 300 = 302
  // bytes.
  std::vector<uint8_t> longStr = {0x00, 0xFF};
  longStr.insert(longStr.end(), 300, 'x');
  IFormField f;
  uint32_t used;
  ASSERT_EQ(IFormDecoder::DecodeField(longStr.data(), static_cast<uint32_t>(longStr.size()), f, used, true),
            iform_ok);
  EXPECT_EQ(used, 302u);
  EXPECT_EQ(f.length, 300u);
  // The same field object is decoded into again without being cleared, so the decoder itself has
  // to let go of the string.
  const uint8_t num[] = {0x01, 0x05};
  ASSERT_EQ(IFormDecoder::DecodeField(num, 2, f, used, true), iform_ok);  // ASan: no leak
  EXPECT_EQ(f.type, IFORM_I8);
}

// From the top, a short value has a sign bit, 2 bits counting zeros after the point, 6 integer
// bits and 7 fraction bits; a long one has 11 and 10 in place of 6 and 7. The fraction is a
// decimal number written after those zeros: 0x0C85 holds 25 and 5, giving 25.5, and 0x6C85 adds
// three zeros, giving 25.0005.
TEST(IFormPackedDecimal, ShortAndLongForms) {
  EXPECT_FLOAT_EQ(IFormDecoder::ShortPacked(0x0C85), 25.5f);
  EXPECT_FLOAT_EQ(IFormDecoder::ShortPacked(0x6C85), 25.0005f);  // three zeros
  EXPECT_FLOAT_EQ(IFormDecoder::ShortPacked(0x1FFF), 63.127f);
  EXPECT_FLOAT_EQ(IFormDecoder::LongPacked(0x134805), 1234.5f);
  EXPECT_FLOAT_EQ(IFormDecoder::LongPacked(0x9FFFFF), -2047.1023f);
}

}  // namespace
