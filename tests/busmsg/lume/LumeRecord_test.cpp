// Decoding of VOdad and KForm entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "busmsg/lume/LumeRecord.h"
#include "busrt_test_util.h"
#include "lume_test_util.h"

using namespace qmx::nox;

using busrt_test::SinkCapture;
using lume_test::bytes;
using lume_test::MemDict;

namespace {

std::vector<uint8_t> vodad(std::vector<uint8_t> body) {
  std::vector<uint8_t> v = bytes({0x11, 0x11, 0x11, 0x12});
  lume_test::put32(v, static_cast<uint32_t>(body.size()));
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

std::vector<uint8_t> kform(std::vector<uint8_t> body) {
  body.insert(body.begin(), {0x7E, 0x7E});
  return body;
}

class LumeDecode : public ::testing::Test {
 protected:
  LumeDecode() : m_(lume_test::recordFields()) {}
  const DataDictImpl& d() { return *m_.dict.impl; }
  MemDict m_;
};

TEST_F(LumeDecode, VOdadWalkOfEveryKind) {
  std::vector<uint8_t> rec = vodad(bytes({
      0x00, 0x16, 0x01, 0x00,                                         // FLAG, 1 byte, pad
      0x00, 0x17, 'A',  'B',  'C',  0x00,                             // THREE: 2 + 3 + 1 bytes
      0x00, 0x0D, 0x3F, 0xF8, 0,    0,    0,   0,   0,   0,    0x07,  // BID 1.5, hint 7
      0x00,                                                           // pad of the 9 bytes
      0x00, 0x12, '2',  '0',  '2',  '6',  '1', '2', '1', '4',         // TRDDATE
      0x00, 0x13, '1',  '2',  '3',  '0',  '0', '0',                   // TRDTIME
      0x00, 0x15, 0x00, 0x04, 0x00, 0x03, 'a', 'b', 'c', 0x00,        // NEWS piece
      0x00, 0x18, 0xFF, 0xFE,                                         // SMALL -2
      0x00, 0x00,                                                     // terminator
  }));
  const uint8_t* end = rec.data() + rec.size();
  struct Want {
    uint32_t fid;
    int32_t type;
    uint32_t size;
    int32_t hintType;
    uint32_t hintSize;
    uint32_t hintValue;
    long length;  // bytes of the entry
  };
  const Want want[] = {
      {22, lume::kTypeBoolean, 1, lume::kTypeNoData, 0, 0, 4},
      {23, lume::kTypeOpaque, 3, lume::kTypeNoData, 0, 0, 6},
      {13, lume::kTypeReal, 8, lume::kTypeUint, 1, 7, 12},
      {18, lume::kTypeString, 8, lume::kTypeUint, 2, 256, 10},
      {19, lume::kTypeString, 6, lume::kTypeUint, 2, 257, 8},
      {21, lume::kTypePartial, 3, lume::kTypeUint, 4, 0, 10},
      {24, lume::kTypeInt, 2, lume::kTypeNoData, 0, 0, 4},
  };
  const uint8_t* pos = rec.data() + 8;
  for (const Want& w : want) {
    SCOPED_TRACE(w.fid);
    lume::Entry e;
    const uint8_t* next = nullptr;
    ASSERT_EQ(lume::decodeVodadEntry(d(), pos, end, true, e, next), 0);
    EXPECT_EQ(e.fid, w.fid);
    EXPECT_EQ(e.type, w.type);
    EXPECT_EQ(e.size, w.size);
    EXPECT_EQ(e.hintType, w.hintType);
    EXPECT_EQ(e.hintSize, w.hintSize);
    EXPECT_EQ(e.hintValue, w.hintValue);
    EXPECT_EQ(e.data, pos + (w.type == lume::kTypePartial ? 6 : 2));
    if (w.fid == 24) {
      EXPECT_EQ(next, end) << "the terminator ends the walk";
    } else {
      EXPECT_EQ(next - pos, w.length);
    }
    if (w.fid == 13) {
      EXPECT_EQ(e.kind, lume::kValueReal);
      EXPECT_EQ(e.d, 1.5);
    }
    if (w.fid == 22) {
      EXPECT_EQ(e.u, 1u);
    }
    if (w.fid == 24) {
      EXPECT_EQ(e.i, -2);
    }
    pos = next;
  }
}

TEST_F(LumeDecode, VOdadRefusalsAreReportedAndStopTheWalk) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    const char* text;
  };
  const Case cases[] = {
      {"unknown fid", bytes({0x00, 0x63, 0, 0}),
       "LUME VOdad message contains fid 99 not in data dictionary\n"},
      {"fid 0 in the middle", bytes({0x00, 0x00, 0x00, 0x16}),
       "LUME VOdad message contains fid 0 not in data dictionary\n"},
      {"value past the end", bytes({0x00, 0x0A, 0x00, 0x01}),
       "LUME VOdad field (10) extends past end of VOdad 2 byte(s)\n"},
      {"partial without offset and length", bytes({0x00, 0x15, 0x00, 0x04}),
       "LUME VOdad partial (21) missing offset/length information\n"},
      {"piece past the end", bytes({0x00, 0x15, 0x00, 0x04, 0x00, 0x09, 'a', 'b'}),
       "LUME VOdad partial (21) extends past end of VOdad 7 byte(s)\n"},
      {"half a word", bytes({0x00}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> rec = vodad(c.body);
    lume::Entry e;
    const uint8_t* next = rec.data();
    SinkCapture cap;
    EXPECT_EQ(lume::decodeVodadEntry(d(), rec.data() + 8, rec.data() + rec.size(), false, e, next),
              11);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(cap.out(), c.text);
  }
}

TEST_F(LumeDecode, ValueSizesTheConversionDoesNotTake) {
  // ODDINT is a 3-byte integer: its layout decodes, its value does not.
  std::vector<uint8_t> rec = vodad(bytes({0x00, 0x19, 1, 2, 3, 0, 0, 0}));
  lume::Entry e;
  const uint8_t* next;
  const uint8_t* end = rec.data() + rec.size();
  EXPECT_EQ(lume::decodeVodadEntry(d(), rec.data() + 8, end, false, e, next), 0);
  EXPECT_EQ(next, end);
  EXPECT_EQ(lume::decodeVodadEntry(d(), rec.data() + 8, end, true, e, next), 1);
  EXPECT_EQ(next, nullptr);

  // A KForm integer of class 3 (8 bytes) is walked over but not converted.
  std::vector<uint8_t> k = kform(bytes({0xC0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1}));
  end = k.data() + k.size();
  EXPECT_EQ(lume::decodeKFormEntry(d(), k.data() + 2, end, false, e, next), 0);
  EXPECT_EQ(next, end);
  EXPECT_EQ(lume::decodeKFormEntry(d(), k.data() + 2, end, true, e, next), 1);
}

TEST_F(LumeDecode, KFormEntryLengthsAndValues) {
  struct Case {
    const char* what;
    std::vector<uint8_t> entry;
    long length;
    int32_t type;
    uint32_t size;
    double real;         // REAL values
    int64_t integer;     // INT values
    uint32_t hintValue;  // groceries
  };
  const Case cases[] = {
      {"string of 5", bytes({0x00, 0x11, 5, 'h', 'e', 'l', 'l', 'o'}), 8, lume::kTypeString, 10, 0,
       0, 0},
      {"float 1.1 as 7 digits", bytes({0x00, 0x0E, 0x3F, 0x8C, 0xCC, 0xCD}), 6, lume::kTypeReal, 4,
       1.1, 0, 0},
      {"double", bytes({0x40, 0x0F, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}), 10,
       lume::kTypeReal, 8, 3.141592653589793, 0, 0},
      {"grocery class 2: float and hint", bytes({0x80, 0x0D, 0x42, 0xC8, 0x80, 0x00, 0x05}), 7,
       lume::kTypeReal, 8, 100.25, 0, 5},
      {"grocery class 0: float, hint 0", bytes({0x00, 0x0D, 0x42, 0xC8, 0x80, 0x00}), 6,
       lume::kTypeReal, 8, 100.25, 0, 0},
      {"grocery class 3: double and hint",
       bytes({0xC0, 0x0D, 0x40, 0xC8, 0x1C, 0xD6, 0xC8, 0xB4, 0x39, 0x58, 0x09}), 11,
       lume::kTypeReal, 8, 12345.678, 0, 9},
      {"double_int class 0 is an integer", bytes({0x00, 0x0C, 0xFD}), 3, lume::kTypeReal, 8, -3.0,
       0, 0},
      {"double_int class 3 is a double", bytes({0xC0, 0x0C, 0x42, 0x1B, 0xF0, 0x8E, 0xB0, 0, 0, 0}),
       10, lume::kTypeReal, 8, 3.0e10, 0, 0},
      {"signed 2 bytes", bytes({0x40, 0x0B, 0xFF, 0x38}), 4, lume::kTypeInt, 4, 0, -200, 0},
      {"opaque takes the dictionary size",
       bytes({0x00, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), 14, lume::kTypeOpaque, 12, 0, 0,
       0},
      {"piece", bytes({0xC0, 0x15, 0x00, 0x02, 0x00, 0x01, 'x'}), 7, lume::kTypePartial, 1, 0, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> rec = kform(c.entry);
    rec.insert(rec.end(), {0x00, 0x16, 0x01});  // a following FLAG entry
    lume::Entry e;
    const uint8_t* next;
    ASSERT_EQ(lume::decodeKFormEntry(d(), rec.data() + 2, rec.data() + rec.size(), true, e, next),
              0);
    EXPECT_EQ(next - (rec.data() + 2), c.length);
    EXPECT_EQ(static_cast<long>(e.wireLength),
              c.length - 2 - (c.type == lume::kTypePartial ? 4 : 0));
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.size, c.size);
    if (c.type == lume::kTypeReal) {
      EXPECT_EQ(e.d, c.real);
    }
    if (c.type == lume::kTypeInt) {
      EXPECT_EQ(e.i, c.integer);
    }
    EXPECT_EQ(e.hintValue, c.hintValue);
  }
}

TEST_F(LumeDecode, KFormStringOf255TakesTheDictionarySize) {
  std::vector<uint8_t> entry = bytes({0x00, 0x10, 0xFF});
  entry.insert(entry.end(), 300, 'q');
  std::vector<uint8_t> rec = kform(entry);
  lume::Entry e;
  const uint8_t* next;
  ASSERT_EQ(lume::decodeKFormEntry(d(), rec.data() + 2, rec.data() + rec.size(), true, e, next), 0);
  EXPECT_EQ(next, rec.data() + rec.size());
  EXPECT_EQ(e.kind, lume::kValueText);
  EXPECT_EQ(e.textLength, 300u);
  EXPECT_EQ(e.data, rec.data() + 5);
}

TEST_F(LumeDecode, KFormRefusalsNeverReadPastTheRecord) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    const char* text;
  };
  const Case cases[] = {
      {"unknown fid", bytes({0x00, 0x63, 0x01}),
       "LUME KForm message contains fid 99 not in data dictionary\n"},
      {"integer past the end", bytes({0x80, 0x0A, 0x00, 0x01}),
       "LUME KForm field (10) extends past end of KForm 2 byte(s)\n"},
      {"double past the end", bytes({0x40, 0x0F, 0x40, 0x09}),
       "LUME KForm field (15) extends past end of KForm 6 byte(s)\n"},
      {"string past the end", bytes({0x00, 0x11, 0x05, 'a'}),
       "LUME KForm field (17) extends past end of KForm 4 byte(s)\n"},
      {"string without its length byte", bytes({0x00, 0x11}),
       "LUME KForm field (17) extends past end of KForm 1 byte(s)\n"},
      {"opaque past the end", bytes({0x00, 0x14, 1, 2}),
       "LUME KForm field (20) extends past end of KForm 10 byte(s)\n"},
      {"string longer than its field",
       bytes({0x00, 0x11, 11, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'}),
       "LUME KForm data larger than dictionary size (11 > 10 bytes)\n"},
      {"partial without offset and length", bytes({0x00, 0x15, 0x00}),
       "LUME KForm partial (21) missing offset/length information\n"},
      {"piece past the end", bytes({0x00, 0x15, 0x00, 0x00, 0x00, 0x04, 'a'}),
       "LUME KForm partial (21) extends past end of VOdad 3 byte(s)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The record is copied into a buffer of exactly its size.
    std::vector<uint8_t> rec = kform(c.body);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[rec.size()]);
    memcpy(exact.get(), rec.data(), rec.size());
    lume::Entry e;
    const uint8_t* next = exact.get();
    SinkCapture cap;
    EXPECT_EQ(lume::decodeKFormEntry(d(), exact.get() + 2, exact.get() + rec.size(), true, e, next),
              11);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(cap.out(), c.text);
  }
}

TEST_F(LumeDecode, KFormTrailingByteEndsTheWalk) {
  std::vector<uint8_t> rec = kform(bytes({0x00, 0x16, 0x01, 0x00}));
  lume::Entry e;
  const uint8_t* next;
  const uint8_t* end = rec.data() + rec.size();
  ASSERT_EQ(lume::decodeKFormEntry(d(), rec.data() + 2, end, false, e, next), 0);
  EXPECT_EQ(next, end);
}

TEST_F(LumeDecode, BuilderAndWalkerAgree) {
  DataDictImpl& dict = *m_.dict.impl;
  std::vector<char> buf(600);
  char* p = buf.data();
  p += DataDictImpl::KFormAddMagic(p);
  p += dict.KFormAddU32(p, 10, 70000);
  p += dict.KFormAddI32(p, 11, -5);
  p += dict.KFormAddF64(p, 12, 7.0);
  p += dict.KFormAddF64(p, 12, -5.0e12);
  p += dict.KFormAddGrocery(p, 13, 99.5, 3);
  p += dict.KFormAddGrocery(p, 13, 123456.789, 4);
  p += dict.KFormAddF64(p, 15, 2.5);
  p += dict.KFormAddF64(p, 15, 1.0 / 3);
  p += dict.KFormAddGrocery(p, 15, 0.25, 6);  // a double field with a hint
  p += dict.KFormAddString(p, 17, 3, "abc");
  p += dict.KFormAddString(p, 18, 8, "20261214");
  p += dict.KFormAddOpaque(p, 20, 12, "0123456789AB");
  p += dict.KFormAddPartial(p, 21, 5, 2, "zz");
  p += dict.KFormAddU32(p, 22, 1);
  const auto* end = reinterpret_cast<const uint8_t*>(p);

  struct Want {
    uint32_t fid;
    double real;
    int64_t integer;
  };
  const Want want[] = {{10, 0, 70000}, {11, 0, -5},         {12, 7.0, 0}, {12, -5.0e12, 0},
                       {13, 99.5, 0},  {13, 123456.789, 0}, {15, 2.5, 0}, {15, 1.0 / 3, 0},
                       {15, 0.25, 0},  {17, 0, 0},          {18, 0, 0},   {20, 0, 0},
                       {21, 0, 0},     {22, 0, 1}};
  const uint8_t* pos = reinterpret_cast<const uint8_t*>(buf.data()) + 2;
  for (const Want& w : want) {
    SCOPED_TRACE(w.fid);
    ASSERT_LT(pos, end);
    lume::Entry e;
    const uint8_t* next;
    ASSERT_EQ(lume::decodeKFormEntry(dict, pos, end, true, e, next), 0);
    EXPECT_EQ(e.fid, w.fid);
    if (e.type == lume::kTypeReal) {
      EXPECT_DOUBLE_EQ(e.d, w.real);
    }
    if (e.kind == lume::kValueSigned) {
      EXPECT_EQ(e.i, w.integer);
    }
    if (e.kind == lume::kValueUnsigned) {
      EXPECT_EQ(static_cast<int64_t>(e.u), w.integer);
    }
    if (w.fid == 13) {
      EXPECT_EQ(e.hintValue, w.real < 100 ? 3u : 4u);
    }
    if (w.fid == 17) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data), e.textLength), "abc");
    }
    pos = next;
  }
  EXPECT_EQ(pos, end);
}

TEST(LumeFloat, SevenSignificantDigits) {
  EXPECT_EQ(lume::floatToDouble7(1.1f), 1.1);
  EXPECT_EQ(lume::floatToDouble7(-1.1f), -1.1);
  EXPECT_EQ(lume::floatToDouble7(100.25f), 100.25);
  EXPECT_EQ(lume::floatToDouble7(12345.678f), 12345.68);
  EXPECT_EQ(lume::floatToDouble7(0.001234567f), 0.001235);
  EXPECT_EQ(lume::floatToDouble7(123456789.0f), 123456792.0);
}

}  // namespace
