// Writing IForm records against the server dictionary: wire forms of every
// value class, headers, limits, and the encoder's guarantees (a failed append
// changes nothing, no byte is written past the room checked, no stale bytes
// go out).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busmsg/iform/IFormDecoder.h"
#include "busmsg/iform/IFormEncoder.h"
#include "busrt_test_util.h"
#include "iform_test_util.h"

using namespace qmx::nox;

using namespace iform_test;

namespace {

// FIDs of the standard test dictionary (a LUME data dictionary).
enum : int32_t {
  kInt = 1,      // integer, size 4
  kReal = 2,     // double, size 8
  kBool = 3,
  kStr20 = 4,    // string, size 20
  kStr300 = 5,   // string, size 300
  kOpaque = 6,   // opaque, size 6
  kDate = 7,
  kTime = 8,
  kTick = 9,     // string, a tick field
  kDblInt = 10,  // double_int
  kFloat4 = 11,  // float, size 4
};

class IFormEncoderTest : public IFormTest {
 protected:
  IFormEncoderTest() : src_(0, 200, 200) {
    src_.set(kInt, {"INT", 1, 4});
    src_.set(kReal, {"REAL", 10, 8});
    src_.set(kBool, {"BOOL", 3, 1});
    src_.set(kStr20, {"STR20", 2, 20});
    src_.set(kStr300, {"STR300", 2, 300});
    src_.set(kOpaque, {"OPAQUE", 11, 6});
    src_.set(kDate, {"DATE", 16, 11});
    src_.set(kTime, {"TIME", 17, 8});
    src_.set(kTick, {"TICK", 2, 1});
    src_.set(kDblInt, {"DBLINT", 14, 8});
    src_.set(kFloat4, {"FLOAT4", 8, 4});
  }

  // Compact FIDs follow the FID numbers - 1.
  IFormDictionary* standard() {
    return server(fieldsFile({"INT", "REAL", "BOOL", "STR20", "STR300", "OPAQUE", "DATE", "TIME",
                              "TICK", "DBLINT", "FLOAT4"},
                             "TICKS { TICK; }\nTICK_VALUES { UP 43; DOWN 45; }\n"),
                  &src_);
  }

  // The bytes of the last field appended (after the header for the first).
  static std::vector<uint8_t> tail(IFormEncoder& e, int added) {
    return std::vector<uint8_t>(e.data + e.length - added + (e.count == 1 ? 3 : 0), e.data + e.length);
  }

  TestSource src_;
};

using Bytes = std::vector<uint8_t>;

TEST_F(IFormEncoderTest, RealsTakeTheNarrowestForm) {
  ASSERT_NE(standard(), nullptr);
  struct Row {
    int line;
    double x;
    Bytes want;  // FID word (compact FID 1) and value
  };
  const Row rows[] = {
      {__LINE__, 25.5, {0x41, 0x0C, 0x85}},
      {__LINE__, 25.05, {0x41, 0x2C, 0x85}},
      {__LINE__, -25.5, {0x41, 0x8C, 0x85}},
      {__LINE__, 3.0, {0x41, 0x01, 0x80}},
      {__LINE__, 0.0, {0x41, 0x00, 0x00}},
      {__LINE__, 1234.5, {0xC1, 0x13, 0x48, 0x05}},
      {__LINE__, 0.123456, {0x81, 0x3F, 0xBF, 0x9A, 0xCF, 0xFA, 0x7E, 0xB6, 0xBF}},  // 8 characters
      {__LINE__, 12345.6, {0x01, 0x46, 0x40, 0xE6, 0x66}},  // integer part past 2047: float
      {__LINE__, 2000000.0, {0x81, 0x41, 0x3E, 0x84, 0x80, 0x00, 0x00, 0x00, 0x00}},
      // four zeros after the point have no packed form: the exact double
      {__LINE__, 0.00001, {0x81, 0x3E, 0xE4, 0xF8, 0xB5, 0x88, 0xE3, 0x68, 0xF1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    IFormEncoder e;
    int added = e.Append(kReal, r.x);
    ASSERT_EQ(added, static_cast<int>(3 + r.want.size()));
    EXPECT_EQ(Bytes(e.data + 3, e.data + e.length), r.want);
  }
}

TEST_F(IFormEncoderTest, IntegersTakeTheNarrowestForm) {
  ASSERT_NE(standard(), nullptr);
  IFormEncoder e;
  EXPECT_EQ(e.Append(kInt, int32_t{-128}), 5);  // 3 header + FID byte + 1
  EXPECT_EQ(e.Append(kInt, int32_t{128}), 3);
  EXPECT_EQ(e.Append(kInt, int32_t{-32769}), 5);
  EXPECT_EQ(e.Append(kInt, int64_t{1} << 40), 9);
  EXPECT_EQ(Bytes(e.data + 3, e.data + e.length),
            (Bytes{0x00, 0x80, 0x40, 0x00, 0x80, 0x80, 0xFF, 0xFF, 0x7F, 0xFF,
                   // the 8-byte form is a double under a data-dictionary map
                   0xC0, 0x42, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // AppendDoubleInteger: truncated into the integer forms, else the 8-byte form.
  IFormEncoder d;
  EXPECT_EQ(d.AppendDoubleInteger(kDblInt, 100.7), 5);
  EXPECT_EQ(d.AppendDoubleInteger(kDblInt, 2147483647.0), 9);
  EXPECT_EQ(Bytes(d.data + 3, d.data + d.length),
            (Bytes{0x09, 100, 0xC9, 0x41, 0xDF, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x00}));
  // A double for a double_int field goes the same way.
  EXPECT_EQ(d.Append(kDblInt, 5.9), 2);
}

TEST_F(IFormEncoderTest, BooleansTicksDatesTimesAndOpaque) {
  ASSERT_NE(standard(), nullptr);
  IFormEncoder e;
  EXPECT_EQ(e.AppendBoolean(kBool, 1), 4);
  EXPECT_EQ(e.AppendBoolean(kBool, 0), 1);
  EXPECT_EQ(e.Append(kTick, "+", 1), 1);  // the UP tick: mask 0x80, no value bytes
  EXPECT_EQ(e.Append(kTick, "-", 1), 1);
  EXPECT_EQ(e.Append(kDate, "20 MAR 2004", 0), 3);
  EXPECT_EQ(e.Append(kDate, "20/mar/2004xxxx", 11), 3);
  EXPECT_EQ(e.Append(kTime, "21:52:58", 0), 3);
  EXPECT_EQ(e.Append(kTime, "09:05", 5), 3);
  EXPECT_EQ(e.Append(kOpaque, "abc", 3), 7);  // always the dictionary size
  EXPECT_EQ(Bytes(e.data + 3, e.data + e.length),
            (Bytes{0x82, 0x02, 0x88, 0x08, 0x06, 0x2A, 0x22, 0x06, 0x2A, 0x22, 0x87, 0x5D, 0x3A, 0x07,
                   0x91, 0x40, 0x05, 'a', 'b', 'c', 0, 0, 0}));
  EXPECT_EQ(e.Append(kOpaque, nullptr, 3), 0);
  EXPECT_EQ(e.count, 9u);
}

TEST_F(IFormEncoderTest, OutOfRangeDatesAndTimesAreRefused) {
  ASSERT_NE(standard(), nullptr);
  IFormEncoder e;
  for (const char* bad : {"32 JAN 2004", "1 JAN 1969", "1 JAN 2098"})
    EXPECT_EQ(e.Append(kDate, bad, 0), -1) << bad;
  for (const char* bad : {"32:00:00", "12:64:00", "12:00:64", "-1:00:00"})
    EXPECT_EQ(e.Append(kTime, bad, 0), -1) << bad;
  EXPECT_EQ(e.count, 0u);
  EXPECT_EQ(e.length, 0u);
}

TEST_F(IFormEncoderTest, EncodeDateTokens) {
  struct Row {
    int line;
    const char* text;
    int month, day, years;
  };
  const Row rows[] = {
      {__LINE__, "20 MAR 2004", 2, 20, 34},
      {__LINE__, "20/mar/2004", 2, 20, 34},
      {__LINE__, "1,Dec\t1970", 11, 1, 0},
      {__LINE__, "5\\sep\\1999 extra", 8, 5, 29},
      {__LINE__, "7 XYZ 2000", -1, 7, 30},  // unknown month: left as it was
      {__LINE__, "7", -1, 7, -1},           // missing parts: left as they were
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    int m = -1, d = -1, y = -1;
    encodeDate(r.text, m, d, y);
    EXPECT_EQ(m, r.month);
    EXPECT_EQ(d, r.day);
    EXPECT_EQ(y, r.years);
  }
}

TEST_F(IFormEncoderTest, StringsAndTheirLengthByte) {
  ASSERT_NE(standard(), nullptr);
  std::string text300(300, 'q');
  IFormEncoder e;
  EXPECT_EQ(e.Append(kStr300, text300.data(), 300), 3 + 1 + 1 + 300);
  EXPECT_EQ(e.data[4], 255);
  EXPECT_EQ(e.Append(kStr20, text300.data(), 300), 1 + 1 + 20);
  EXPECT_EQ(e.Append(kStr20, "abc", 0), 1 + 1 + 3);
  // 260 bytes into a 300-byte field: a length byte of 255 means "the
  // dictionary size" to the reader, so the field is written at 300 bytes.
  EXPECT_EQ(e.Append(kStr300, text300.data(), 260), 1 + 1 + 300);

  int len;
  uint8_t n;
  uint8_t* raw = e.GetRawForm(len, n);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(n, 4);
  // The decoder of the same dictionary reads every field back.
  IFormDecoder d;
  ASSERT_EQ(d.IFormUnpack(raw, static_cast<uint32_t>(len)), iform_ok);
  IFormField f;
  std::vector<std::string> got;
  for (IForm_Err r = d.First(f, true); r == iform_ok; r = d.Next(f, true))
    got.push_back(std::string(f.value.buf, strnlen(f.value.buf, f.length)));
  EXPECT_EQ(got, (std::vector<std::string>{text300, std::string(20, 'q'), "abc", std::string(260, 'q')}));
  uint32_t size;
  EXPECT_EQ(GetWireIFormSize(raw, static_cast<uint32_t>(len), size), iform_ok);
  EXPECT_EQ(size, static_cast<uint32_t>(len));
}

TEST_F(IFormEncoderTest, HeadersAndListenIds) {
  ASSERT_NE(standard(), nullptr);
  IFormEncoder e;
  int len = -1;
  uint8_t n = 9;
  EXPECT_EQ(e.GetRawForm(len, n), nullptr);
  EXPECT_EQ(len, 0);
  uint8_t* msg = nullptr;
  EXPECT_EQ(e.GetWireForm(5, msg, len), iform_no_buffer);  // nothing appended

  for (int i = 0; i < 15; ++i) ASSERT_GT(e.Append(kInt, int32_t{i}), 0);
  ASSERT_EQ(e.GetWireForm(1023, msg, len), iform_ok);
  EXPECT_EQ(msg, e.data + 1);
  EXPECT_EQ(len, static_cast<int>(e.length - 1));
  EXPECT_EQ(msg[0], 0x3F);  // 1023 << 4 | 15
  EXPECT_EQ(msg[1], 0xFF);
  IFormDecoder d;
  uint16_t lid, fields;
  ASSERT_EQ(d.IFormUnpack(msg, static_cast<uint32_t>(len)), iform_ok);
  d.GetListenId(lid);
  d.GetNumFields(fields);
  EXPECT_EQ(lid, 1023);
  EXPECT_EQ(fields, 15);

  ASSERT_EQ(e.GetWireForm(1024, msg, len), iform_ok);
  EXPECT_EQ(msg, e.data);
  EXPECT_EQ(Bytes(msg, msg + 3), (Bytes{0x44, 0x00, 15}));
  EXPECT_EQ(e.GetWireForm(16384, msg, len), iform_bad_format);

  // 16 fields need the long header even for a small listen id.
  ASSERT_GT(e.Append(kInt, int32_t{1}), 0);
  ASSERT_EQ(e.GetWireForm(3, msg, len), iform_ok);
  EXPECT_EQ(Bytes(msg, msg + 3), (Bytes{0x40, 0x03, 16}));

  uint8_t* raw = e.GetRawForm(len, n);
  EXPECT_EQ(Bytes(raw, raw + 3), (Bytes{0x40, 0x00, 16}));
  int out = 0;
  busrt_test::SinkCapture sink;
  EXPECT_EQ(SetLid(raw, len, 16384, out), nullptr);
  EXPECT_EQ(SetLid(raw, len, -1, out), nullptr);
  EXPECT_EQ(sink.out(), "SetLid Error [16] [16384] \nSetLid Error [16] [-1] \n");
  EXPECT_EQ(SetLid(raw, 2, 1, out), nullptr);  // shorter than a header
  EXPECT_EQ(SetLid(raw, len, 77, out), raw);
  EXPECT_EQ(out, len);
  EXPECT_EQ(Bytes(raw, raw + 3), (Bytes{0x40, 77, 16}));
}

TEST_F(IFormEncoderTest, TheTwoHundredFiftySixthFieldIsRefused) {
  ASSERT_NE(standard(), nullptr);
  IFormEncoder e;
  for (int i = 0; i < 255; ++i) ASSERT_GT(e.AppendBoolean(kBool, 1), 0);
  EXPECT_EQ(e.PrepareBuffer(kBool), iform_too_many_fields);
  EXPECT_EQ(e.AppendBoolean(kBool, 1), -1);
  EXPECT_EQ(e.count, 255u);
  EXPECT_EQ(e.length, 3u + 255u);
}

TEST_F(IFormEncoderTest, LookupFailures) {
  busrt_test::SinkCapture sink;
  IFormEncoder none;
  EXPECT_EQ(none.PrepareBuffer(kInt), iform_no_dictionary);  // no fields file
  EXPECT_EQ(none.Append(kInt, int32_t{1}), -1);
  resetSingletons();
  ASSERT_NE(standard(), nullptr);
  IFormEncoder e;
  EXPECT_EQ(e.PrepareBuffer(150), iform_no_such_fid);   // no compact FID
  EXPECT_EQ(e.PrepareBuffer(201), iform_no_such_fid);   // above mpos
  EXPECT_EQ(e.PrepareBuffer(70000), iform_no_such_fid); // not a 16-bit FID
  EXPECT_EQ(e.PrepareBuffer(kInt), iform_ok);
  EXPECT_EQ(e.EncodeFid(150, 0), -1);
  EXPECT_EQ(e.length, 0u);
}

// A failed append leaves count, length and the header room as they were.
TEST_F(IFormEncoderTest, FailedAppendChangesNothing) {
  ASSERT_NE(standard(), nullptr);
  busrt_test::SinkCapture sink;
  uint8_t buf[16];
  IFormEncoder e(buf, 6);  // header + one small field, not a 4-byte one
  EXPECT_EQ(e.Append(kInt, int32_t{70000}), -1);
  EXPECT_EQ(e.count, 0u);
  EXPECT_EQ(e.length, 0u);
  EXPECT_TRUE(e.first);
  int len;
  uint8_t n;
  EXPECT_EQ(e.GetRawForm(len, n), nullptr);
  EXPECT_EQ(e.Append(kInt, int32_t{7}), 5);
  EXPECT_EQ(e.Append(kInt, int32_t{7}), -1);  // 2 more would pass 6
  EXPECT_EQ(e.count, 1u);
  EXPECT_EQ(e.length, 5u);
  ASSERT_NE(e.GetRawForm(len, n), nullptr);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(len, 5);
}

// Appends check the bytes they write, not the dictionary size: a double in a
// field of dictionary size 4 needs 9 bytes.
TEST_F(IFormEncoderTest, NothingIsWrittenPastTheCallersBuffer) {
  ASSERT_NE(standard(), nullptr);
  for (int cap = 0; cap <= 16; ++cap) {
    SCOPED_TRACE(cap);
    std::vector<uint8_t> buf(cap + 32, 0xA5);
    IFormEncoder e(buf.data(), cap);
    int total = 0;
    for (int i = 0; i < 3; ++i) {
      int r = e.Append(kFloat4, 0.123456789);  // the 8-byte form
      if (r > 0) total += r;
      r = e.Append(kStr20, "abcdefghij", 0);
      if (r > 0) total += r;
    }
    EXPECT_EQ(static_cast<uint32_t>(total), e.length);
    EXPECT_LE(e.length, static_cast<uint32_t>(cap));
    for (size_t i = static_cast<size_t>(cap); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << i;
  }
}

TEST_F(IFormEncoderTest, NoStaleBytesAfterReUseOrInACallersBuffer) {
  ASSERT_NE(standard(), nullptr);
  IFormEncoder e;
  ASSERT_GT(e.Append(kOpaque, "\xFF\xFF\xFF\xFF\xFF\xFF", 6), 0);
  e.ReUse();
  ASSERT_EQ(e.Append(kOpaque, "\x01", 1), 3 + 1 + 6);
  EXPECT_EQ(Bytes(e.data + 3, e.data + e.length), (Bytes{0x05, 0x01, 0, 0, 0, 0, 0}));

  uint8_t buf[64];
  memset(buf, 0xEE, sizeof buf);
  IFormEncoder c(buf, sizeof buf);
  ASSERT_GT(c.Append(kOpaque, "ab", 2), 0);
  EXPECT_EQ(c.Append(kStr300, std::string(256, 'z').c_str(), 256), -1);  // 302 bytes do not fit
  EXPECT_EQ(Bytes(buf + 3, buf + 10), (Bytes{0x05, 'a', 'b', 0, 0, 0, 0}));
  EXPECT_EQ(c.length, 10u);  // the string did not fit
}

// Values of another kind than the field's are converted when the meaning
// survives, and refused otherwise; the reader always gets what it can read.
TEST_F(IFormEncoderTest, ValuesAreWrittenInTheFieldsOwnClass) {
  ASSERT_NE(standard(), nullptr);
  IFormEncoder e;
  EXPECT_GT(e.Append(kReal, int32_t{25}), 0);   // integer into a real field
  EXPECT_GT(e.Append(kInt, 42.9), 0);           // real into an integer field
  EXPECT_GT(e.Append(kBool, int32_t{5}), 0);    // number into a boolean field
  EXPECT_GT(e.AppendBoolean(kInt, 1), 0);
  EXPECT_EQ(e.Append(kInt, "12", 2), -1);       // bytes into a number field
  EXPECT_EQ(e.Append(kStr20, int32_t{1}), -1);  // number into a text field
  EXPECT_EQ(e.Append(kDate, 1.5), -1);
  EXPECT_EQ(e.count, 4u);
  int len;
  uint8_t n;
  uint8_t* raw = e.GetRawForm(len, n);
  IFormDecoder d;
  ASSERT_EQ(d.IFormUnpack(raw, static_cast<uint32_t>(len)), iform_ok);
  IFormField f;
  ASSERT_EQ(d.First(f, true), iform_ok);
  EXPECT_EQ(f.type, IFORM_F32);
  EXPECT_FLOAT_EQ(f.value.f32, 25.0f);
  ASSERT_EQ(d.Next(f, true), iform_ok);
  EXPECT_EQ(f.type, IFORM_I8);
  EXPECT_EQ(f.value.i8, 42);
  ASSERT_EQ(d.Next(f, true), iform_ok);
  EXPECT_TRUE(f.value.b);
  ASSERT_EQ(d.Next(f, true), iform_ok);
  EXPECT_EQ(f.value.i8, 1);
  EXPECT_EQ(d.Next(f, true), iform_end_of_fields);
}

TEST_F(IFormEncoderTest, CapacityMessagesOfTheWideIntegerForms) {
  ASSERT_NE(standard(), nullptr);
  uint8_t buf[8];
  IFormEncoder e(buf, sizeof buf);
  busrt_test::SinkCapture sink;
  EXPECT_EQ(e.Append(kInt, int32_t{70000}), 5 + 3);  // fits: 3 + 1 + 4
  EXPECT_EQ(e.Append(kInt, int32_t{70000}), -1);
  EXPECT_EQ(e.Append(kInt, int64_t{1} << 40), -1);
  EXPECT_EQ(sink.out(),
            "\n\n\n Error fid = 1, value = 70000 , size [8], offset [8]  \n\n\n"
            "\n\n\n Error fid = 1, value = 1099511627776, size [8], offset [8]  \n\n\n");
}

TEST_F(IFormEncoderTest, OwnedBufferGrowsAndSetBufferSwitches) {
  ASSERT_NE(standard(), nullptr);
  IFormEncoder e;
  std::string big(300, 'b');
  for (int i = 0; i < 50; ++i) ASSERT_GT(e.Append(kStr300, big.data(), 300), 0);
  EXPECT_EQ(e.length, 3u + 50u * 302u);
  EXPECT_GE(e.capacity, static_cast<int32_t>(e.length));
  uint8_t buf[32];
  e.SetBuffer(buf, sizeof buf);  // releases the owned buffer (ASan: no leak)
  EXPECT_FALSE(e.owns);
  EXPECT_EQ(e.Append(kInt, int32_t{1}), 5);
  EXPECT_EQ(e.data, buf);
}

TEST(IFormSevenDigits, RoundsFloatsToSevenSignificantDigits) {
  EXPECT_DOUBLE_EQ(IFormSevenDigits(12345.678f), 12345.68);
  EXPECT_DOUBLE_EQ(IFormSevenDigits(-1.5f), -1.5);
  EXPECT_DOUBLE_EQ(IFormSevenDigits(0.1f), 0.1);
  EXPECT_DOUBLE_EQ(IFormSevenDigits(123456789.0f), 123456792.0);  // precision 0
}

}  // namespace
