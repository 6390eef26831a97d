// Type names, text sizes, big-endian primitives and the value converter.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "busmsg/msg/NoxMsg.h"
#include "noxcore_test_util.h"

using namespace qmx::nox;

using noxcore_test::hex;

namespace {

// Names and types must map back to each other for types 1 to 10. The lookup is case-sensitive and
// compares the whole name, and NOXMSG_NODATA doubles as its answer for an unknown or null name.
TEST(NoxCoreTypeNames, StrTypeTypeStrAndStrBytes) {
  for (int t = 1; t <= 10; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(NoxMsg::StrType(NoxMsg::TypeStr(static_cast<NoxMsg_type>(t))), t);
  }
  EXPECT_EQ(NoxMsg::StrType("uint"), NOXMSG_NODATA);
  EXPECT_EQ(NoxMsg::StrType("NODATA"), NOXMSG_NODATA);
  EXPECT_EQ(NoxMsg::StrType("UINTX"), NOXMSG_NODATA);
  EXPECT_EQ(NoxMsg::StrType(nullptr), NOXMSG_NODATA);
  EXPECT_STREQ(NoxMsg::TypeStr(NOXMSG_NODATA), "NODATA");
  EXPECT_STREQ(NoxMsg::TypeStr(static_cast<NoxMsg_type>(11)), "<unknown>");
  EXPECT_STREQ(NoxMsg::TypeStr(static_cast<NoxMsg_type>(-1)), "<unknown>");

  // bytes is the room the text of a value needs, NUL included, or -1 where the type or size has no
  // text form.
  struct Row {
    NoxMsg_type type;
    uint32_t size;
    int32_t bytes;
  };
  // An INT of 1 byte needs 5 for "-128" and one of 2 bytes needs 7 for "-32768". BOOLEAN gives 6
  // for "False" whatever its size, and IPDATA takes two hex digits per byte plus the NUL.
  const Row rows[] = {
      {NOXMSG_STRING, 17, 17}, {NOXMSG_OPAQUE, 0, 0},    {NOXMSG_PARTIAL, 3, 3},
      {NOXMSG_BOOLEAN, 7, 6},  {NOXMSG_INT, 1, 5},       {NOXMSG_INT, 2, 7},
      {NOXMSG_UINT, 4, 12},    {NOXMSG_UINT, 8, 22},     {NOXMSG_INT, 3, -1},
      {NOXMSG_REAL, 4, 16},    {NOXMSG_REAL, 8, 25},     {NOXMSG_REAL, 2, -1},
      {NOXMSG_IPDATA, 2, 5},   {NOXMSG_IPDATA, 4, 9},    {NOXMSG_IPDATA, 8, -1},
      {NOXMSG_MESSAGE, 4, -1}, {NOXMSG_ARRAY, 4, -1},    {NOXMSG_NODATA, 0, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(NoxMsg::TypeStr(r.type)) + "/" + std::to_string(r.size));
    EXPECT_EQ(NoxMsg::StrBytes(r.type, r.size), r.bytes);
  }
}

TEST(NoxCorePrimitives, BigEndianAtAnyAlignment) {
  char buf[20];
  // The values of 2, 4 and 8 bytes below are therefore misaligned, which an accessor using a plain
  // pointer cast could not rely on.
  char* p = buf + 1;  // odd address
  NoxMsg::SetU16(p, 0x1234);
  EXPECT_EQ(hex(p, p + 2), "12 34");
  EXPECT_EQ(NoxMsg::GetU16(p), 0x1234);
  NoxMsg::SetI32(p, -2);
  EXPECT_EQ(hex(p, p + 4), "FF FF FF FE");
  EXPECT_EQ(NoxMsg::GetI32(p), -2);
  EXPECT_EQ(NoxMsg::GetU32(p), 0xFFFFFFFEu);
  NoxMsg::SetU64(p, 0x0102030405060708ULL);
  EXPECT_EQ(hex(p, p + 8), "01 02 03 04 05 06 07 08");
  EXPECT_EQ(NoxMsg::GetU64(p), 0x0102030405060708ULL);
  NoxMsg::SetI64(p, -3);
  EXPECT_EQ(NoxMsg::GetI64(p), -3);
  NoxMsg::SetF32(p, 1.0f);
  EXPECT_EQ(hex(p, p + 4), "3F 80 00 00");
  EXPECT_EQ(NoxMsg::GetF32(p), 1.0f);
  NoxMsg::SetF64(p, -2.0);
  EXPECT_EQ(hex(p, p + 8), "C0 00 00 00 00 00 00 00");
  EXPECT_EQ(NoxMsg::GetF64(p), -2.0);
  NoxMsg::SetI8(p, -1);
  EXPECT_EQ(NoxMsg::GetI8(p), -1);  // sign-extended
  EXPECT_EQ(NoxMsg::GetU8(p), 255);
  NoxMsg::SetI16(p, -2);
  EXPECT_EQ(NoxMsg::GetI16(p), -2);

  // IP data keeps its byte order both ways.
  const uint8_t port[2] = {0x1F, 0x90};
  // memcpy keeps the bytes in array order inside the integer, so these checks hold on hosts of
  // either byte order.
  uint16_t held;
  memcpy(&held, port, 2);
  NoxMsg::SetIpPort(p, held);
  EXPECT_EQ(hex(p, p + 2), "1F 90");
  EXPECT_EQ(NoxMsg::GetIpPort(p), held);
  const uint8_t addr[4] = {10, 1, 2, 3};
  uint32_t a;
  memcpy(&a, addr, 4);
  NoxMsg::SetIpAddr(p, a);
  EXPECT_EQ(hex(p, p + 4), "0A 01 02 03");
  EXPECT_EQ(NoxMsg::GetIpAddr(p), a);
  NoxMsg::SetU8(p, 7);
  EXPECT_EQ(p[0], 7);
}

// These accessors return 0 on success and 1 for a size they do not support, and hand the value
// back through a reference.
TEST(NoxCorePrimitives, OrderedAccessors) {
  char b[8];
  int64_t i;
  uint64_t u;
  double d;
  uint32_t ip;
  ASSERT_EQ(Ordered_SetInt(b, 2, -5), 0);
  ASSERT_EQ(Ordered_GetInt(b, 2, i), 0);
  EXPECT_EQ(i, -5);
  ASSERT_EQ(Ordered_GetUInt(b, 2, u), 0);
  // The same two bytes read as unsigned are not sign-extended: -5 comes back as 65531.
  EXPECT_EQ(u, 0xFFFBu);
  // 300 is 0x12C, and its low byte 0x2C is 44. Excess high bits are dropped without an error.
  ASSERT_EQ(Ordered_SetUInt(b, 1, 300), 0);  // low byte only
  ASSERT_EQ(Ordered_GetUInt(b, 1, u), 0);
  EXPECT_EQ(u, 44u);
  ASSERT_EQ(Ordered_SetReal(b, 4, 0.5), 0);
  ASSERT_EQ(Ordered_GetReal(b, 4, d), 0);
  EXPECT_EQ(d, 0.5);
  // Narrowing to single precision overflows to infinity and still reports success.
  ASSERT_EQ(Ordered_SetReal(b, 4, 1e300), 0);  // beyond single precision
  ASSERT_EQ(Ordered_GetReal(b, 4, d), 0);
  EXPECT_TRUE(std::isinf(d));
  // Unlike SetIpPort, this takes an ordinary number, keeps its low 16 bits and stores them high
  // byte first.
  ASSERT_EQ(Ordered_SetIpData(b, 2, 0x11223344), 0);
  EXPECT_EQ(hex(b, b + 2), "33 44");
  ASSERT_EQ(Ordered_GetIpData(b, 2, ip), 0);
  EXPECT_EQ(ip, 0x3344u);
  for (uint32_t bad : {0u, 3u, 5u, 16u}) {
    SCOPED_TRACE(bad);
    // The fill shows that a refused setter has not touched the first byte.
    memset(b, 0x77, sizeof b);
    EXPECT_EQ(Ordered_GetInt(b, bad, i), 1);
    EXPECT_EQ(Ordered_GetUInt(b, bad, u), 1);
    EXPECT_EQ(Ordered_SetInt(b, bad, 1), 1);
    EXPECT_EQ(Ordered_SetUInt(b, bad, 1), 1);
    EXPECT_EQ(b[0], 0x77);
  }
  // Reals have no 2-byte form, and IP data is refused at 8 and at 1 byte.
  EXPECT_EQ(Ordered_GetReal(b, 2, d), 1);
  EXPECT_EQ(Ordered_SetReal(b, 2, 1), 1);
  EXPECT_EQ(Ordered_GetIpData(b, 8, ip), 1);
  EXPECT_EQ(Ordered_SetIpData(b, 1, 1), 1);
}

// Source value to text, through a destination of `cap` bytes.
std::string toText(NoxMsg_type st, uint32_t ss, const void* src, uint32_t cap = 64,
                   int* code = nullptr) {
  // Callers must keep cap at 512 or below, the size of this buffer.
  char out[512];
  memset(out, '#', sizeof out);
  NoxErr e = NoxField::Convert(NOXMSG_STRING, cap, out, st, ss, src);
  // The code is stored before the refusal is handled, so a caller gets it in both cases.
  if (code) *code = e.errCode;
  if (!e.ok()) {
    EXPECT_EQ(out[0], '#');  // untouched
    return "<refused>";
  }
  EXPECT_LE(strlen(out) + 1, cap);
  return out;
}

TEST(NoxCoreConvert, ToText) {
  // "-2147483648" is 11 characters, so 12 bytes are just enough and 11 are not.
  int32_t minInt = INT32_MIN;
  EXPECT_EQ(toText(NOXMSG_INT, 4, &minInt, 12), "-2147483648");
  EXPECT_EQ(toText(NOXMSG_INT, 4, &minInt, 11), "<refused>");
  // Any non-zero byte counts as true. "False" needs 6 bytes with its NUL, so a destination of 5 is
  // refused.
  uint8_t t = 1, f = 0, two = 2;
  EXPECT_EQ(toText(NOXMSG_BOOLEAN, 1, &t), "True");
  EXPECT_EQ(toText(NOXMSG_BOOLEAN, 1, &two), "True");
  EXPECT_EQ(toText(NOXMSG_BOOLEAN, 1, &f), "False");
  EXPECT_EQ(toText(NOXMSG_BOOLEAN, 1, &f, 5), "<refused>");
  uint64_t maxU = UINT64_MAX;
  EXPECT_EQ(toText(NOXMSG_UINT, 8, &maxU), "18446744073709551615");
  int16_t three = 3;
  EXPECT_EQ(toText(NOXMSG_INT, 3, &three), "<refused>");
  // A float is printed with digits that suit single precision. Widened to double, 0.1f would read
  // about 0.100000001490116.
  float tenth = 0.1f;
  EXPECT_EQ(toText(NOXMSG_REAL, 4, &tenth), "0.1");
  for (auto [v, s] : {std::pair<double, const char*>{2.5, "2.5"},
                      {3.0, "3"},
                      {0.0, "0"},
                      {-0.125, "-0.125"},
                      {1e14, "100000000000000"}}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(toText(NOXMSG_REAL, 8, &v, 25), s);
  }
  // A real whose text is longer than its destination is refused, never
  // written past it.
  double big = 1e30;
  // The text has 31 digits and needs 32 bytes. No exponent form is used to make it fit.
  EXPECT_EQ(toText(NOXMSG_REAL, 8, &big, 25), "<refused>");
  EXPECT_EQ(toText(NOXMSG_REAL, 8, &big, 64), "1000000000000000019884624838656");
  double huge = DBL_MAX;
  EXPECT_EQ(toText(NOXMSG_REAL, 8, &huge, 350).size(), 309u);
  // The bytes become lower-case hex in array order, two digits each.
  uint8_t port[2] = {0x1F, 0x90};
  EXPECT_EQ(toText(NOXMSG_IPDATA, 2, port), "1f90");
  uint8_t addr[4] = {0x0A, 0x00, 0x00, 0x01};
  EXPECT_EQ(toText(NOXMSG_IPDATA, 4, addr), "0a000001");
  EXPECT_EQ(toText(NOXMSG_STRING, 4, "abc"), "abc");
  EXPECT_EQ(toText(NOXMSG_STRING, 4, "abc", 3), "<refused>");
  // Bytes without a NUL of their own (a peer's string cut short, partial or
  // opaque bytes) are given as a text that ends after them, and need the room
  // for its NUL; the reader of the text never runs past the destination.
  EXPECT_EQ(toText(NOXMSG_STRING, 3, "abc", 4), "abc");
  EXPECT_EQ(toText(NOXMSG_STRING, 3, "abc", 3), "<refused>");
  EXPECT_EQ(toText(NOXMSG_PARTIAL, 3, "xyz", 8), "xyz");
  EXPECT_EQ(toText(NOXMSG_OPAQUE, 3, "xyz", 3), "<refused>");
  // Even an empty text needs one byte for its NUL.
  EXPECT_EQ(toText(NOXMSG_STRING, 0, "", 1), "");
  EXPECT_EQ(toText(NOXMSG_STRING, 0, "", 0), "<refused>");

  // The embedded NUL shows that OPAQUE to OPAQUE is a copy by size, not by string length.
  char op[4] = {'a', 'b', 0, 'c'};
  char out[8];
  memset(out, '#', sizeof out);
  ASSERT_TRUE(NoxField::Convert(NOXMSG_OPAQUE, 4, out, NOXMSG_OPAQUE, 4, op).ok());
  EXPECT_EQ(memcmp(out, op, 4), 0);
  EXPECT_EQ(out[4], '#');  // no NUL added
  ASSERT_TRUE(NoxField::Convert(NOXMSG_STRING, 8, out, NOXMSG_PARTIAL, 4, op).ok());
  // Raw bytes are not read as a number. The destination keeps its 5.
  int32_t i = 5;
  EXPECT_EQ(NoxField::Convert(NOXMSG_INT, 4, &i, NOXMSG_OPAQUE, 4, op), NoxErr(3, 1));
  EXPECT_EQ(i, 5);
}

TEST(NoxCoreConvert, FromText) {
  struct Row {
    int line;
    const char* text;
    uint32_t size;  // bytes of the source, NUL counted when included
    NoxMsg_type type;
    uint32_t dsize;
    int code;
    int64_t want;  // read back as a signed integer of dsize bytes
  };
  // Text is converted to an integer and then cut to dsize: 300 is 0x12C and leaves 44 in one byte.
  // For BOOLEAN a leading T or t is enough, so "Tuesday" is true while "yes" and empty text are
  // false.
  const Row rows[] = {
      {__LINE__, "42", 3, NOXMSG_INT, 4, 0, 42},
      {__LINE__, "42", 2, NOXMSG_INT, 4, 0, 42},       // no NUL within the size
      {__LINE__, "42 ", 4, NOXMSG_INT, 4, 1, 0},       // trailing blank
      {__LINE__, "12x", 4, NOXMSG_INT, 4, 1, 0},
      {__LINE__, "", 1, NOXMSG_INT, 4, 0, 0},          // empty text is 0
      {__LINE__, "-7", 3, NOXMSG_INT, 1, 0, -7},
      {__LINE__, "300", 4, NOXMSG_INT, 1, 0, 44},      // cut to the low byte
      {__LINE__, "42", 3, NOXMSG_INT, 3, 1, 0},        // no such size
      {__LINE__, "77", 3, NOXMSG_UINT, 2, 0, 77},
      {__LINE__, "true", 5, NOXMSG_BOOLEAN, 1, 0, 1},
      {__LINE__, "Tuesday", 8, NOXMSG_BOOLEAN, 1, 0, 1},
      {__LINE__, "yes", 4, NOXMSG_BOOLEAN, 1, 0, 0},
      {__LINE__, "", 0, NOXMSG_BOOLEAN, 4, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // The pattern makes an unwanted write visible when the conversion is refused.
    int64_t out = 0x5A5A5A5A5A5A5A5A;
    NoxErr e = NoxField::Convert(r.type, r.dsize, &out, NOXMSG_STRING, r.size, r.text);
    EXPECT_EQ(e.errCode, r.code);
    if (r.code == 0) {
      int64_t got;
      uint64_t ugot;
      // Just the first dsize bytes are read back, so the rest of the pattern does not enter the
      // result.
      ASSERT_EQ(Ordered_GetInt(reinterpret_cast<char*>(&out), r.dsize, got), 0);
      ASSERT_EQ(Ordered_GetUInt(reinterpret_cast<char*>(&out), r.dsize, ugot), 0);
      // -7 in one byte is 0xF9, which is -7 signed but 249 unsigned, so the type picks the reading
      // to compare.
      if (r.type == NOXMSG_INT)
        EXPECT_EQ(got, r.want);
      else
        EXPECT_EQ(ugot, static_cast<uint64_t>(r.want));
    } else {
      EXPECT_EQ(out, 0x5A5A5A5A5A5A5A5A);
    }
  }

  uint8_t ip[2];
  // Size 5 includes the NUL here, while size 8 below stops before it. Both forms are accepted.
  ASSERT_TRUE(NoxField::Convert(NOXMSG_IPDATA, 2, ip, NOXMSG_STRING, 5, "1f90").ok());
  EXPECT_EQ(hex(ip, 2), "1F 90");
  uint8_t ip4[4];
  ASSERT_TRUE(NoxField::Convert(NOXMSG_IPDATA, 4, ip4, NOXMSG_STRING, 8, "0a000001").ok());
  EXPECT_EQ(hex(ip4, 4), "0A 00 00 01");

  double d = 0;
  ASSERT_TRUE(NoxField::Convert(NOXMSG_REAL, 8, &d, NOXMSG_STRING, 5, "2.25").ok());
  EXPECT_EQ(d, 2.25);
  // A decimal point without digits after it is accepted, but the trailing letter in the next text
  // is not.
  ASSERT_TRUE(NoxField::Convert(NOXMSG_REAL, 8, &d, NOXMSG_STRING, 3, "-1.").ok());
  EXPECT_EQ(d, -1.0);
  EXPECT_EQ(NoxField::Convert(NOXMSG_REAL, 8, &d, NOXMSG_STRING, 4, "1.5x").errCode, 1);
  float fl = 0;
  ASSERT_TRUE(NoxField::Convert(NOXMSG_REAL, 4, &fl, NOXMSG_STRING, 4, "0.5").ok());
  EXPECT_EQ(fl, 0.5f);

  // A long text without a NUL within its size is never read past its size:
  // the source is an exactly sized heap block, so ASan would see it.
  std::unique_ptr<char[]> digits(new char[100]);
  memset(digits.get(), '1', 100);
  // A known value, to show that the refused conversion leaves d alone.
  d = 7;
  EXPECT_EQ(NoxField::Convert(NOXMSG_REAL, 8, &d, NOXMSG_STRING, 100, digits.get()).errCode, 1);
  EXPECT_EQ(d, 7);
  // 64 digits without a NUL are still accepted where 100 were refused. The result is about 2.2e63,
  // hence the bound below.
  std::unique_ptr<char[]> shortDigits(new char[64]);
  memset(shortDigits.get(), '2', 64);
  ASSERT_TRUE(NoxField::Convert(NOXMSG_REAL, 8, &d, NOXMSG_STRING, 64, shortDigits.get()).ok());
  EXPECT_GT(d, 2e63);
}

TEST(NoxCoreConvert, NumbersBetweenTypes) {
  // Reals are cut toward zero, not rounded: 2.9 gives 2 and -2.9 gives -2.
  double r29 = 2.9, rm29 = -2.9, half = 0.5, p32 = 4294967296.0, m1 = -1.0;
  int64_t i = 0;
  ASSERT_TRUE(NoxField::Convert(NOXMSG_INT, 8, &i, NOXMSG_REAL, 8, &r29).ok());
  EXPECT_EQ(i, 2);
  ASSERT_TRUE(NoxField::Convert(NOXMSG_INT, 8, &i, NOXMSG_REAL, 8, &rm29).ok());
  EXPECT_EQ(i, -2);

  struct BoolRow {
    double v;
    uint8_t want;
  };
  // The truth of a real is not simply whether it is non-zero. 0.5 is cut to 0, and 4294967296 is
  // 2^32, whose low 32 bits are all zero, so both give false.
  for (BoolRow r : {BoolRow{half, 0}, BoolRow{p32, 0}, BoolRow{m1, 1}, BoolRow{r29, 1}}) {
    SCOPED_TRACE(r.v);
    uint8_t b = 9;
    ASSERT_TRUE(NoxField::Convert(NOXMSG_BOOLEAN, 1, &b, NOXMSG_REAL, 8, &r.v).ok());
    EXPECT_EQ(b, r.want);
  }

  // A double has 53 significant bits, so 2^64 - 1 rounds up to 2^64.
  uint64_t maxU = UINT64_MAX;
  double d = 0;
  ASSERT_TRUE(NoxField::Convert(NOXMSG_REAL, 8, &d, NOXMSG_UINT, 8, &maxU).ok());
  EXPECT_EQ(d, 18446744073709551616.0);

  // Integers of the same size keep their bits, so -1 becomes 0xFF. A narrower destination keeps
  // the low bytes: 300 becomes 44.
  int8_t minus1 = -1;
  uint8_t u1 = 0;
  ASSERT_TRUE(NoxField::Convert(NOXMSG_UINT, 1, &u1, NOXMSG_INT, 1, &minus1).ok());
  EXPECT_EQ(u1, 0xFF);
  uint16_t u300 = 300;
  int8_t i1 = 0;
  ASSERT_TRUE(NoxField::Convert(NOXMSG_INT, 1, &i1, NOXMSG_UINT, 2, &u300).ok());
  EXPECT_EQ(i1, 44);

  // IP data takes the low two bytes of the number, high byte first. Converting back gives 0x5678,
  // as the upper half is lost.
  uint32_t big = 0x12345678;
  uint8_t port[2];
  ASSERT_TRUE(NoxField::Convert(NOXMSG_IPDATA, 2, port, NOXMSG_UINT, 4, &big).ok());
  EXPECT_EQ(hex(port, 2), "56 78");
  uint32_t back = 0;
  ASSERT_TRUE(NoxField::Convert(NOXMSG_UINT, 4, &back, NOXMSG_IPDATA, 2, port).ok());
  EXPECT_EQ(back, 0x5678u);

  // Reals outside the integer range, and NaN, are refused.
  for (double v : {1e30, -1e30, std::nan("")}) {
    SCOPED_TRACE(v);
    // One variable serves the three refused conversions, so a write by any of them would show.
    int64_t keep = 11;
    EXPECT_EQ(NoxField::Convert(NOXMSG_INT, 8, &keep, NOXMSG_REAL, 8, &v).errCode, 1);
    EXPECT_EQ(NoxField::Convert(NOXMSG_UINT, 8, &keep, NOXMSG_REAL, 8, &v).errCode, 1);
    EXPECT_EQ(NoxField::Convert(NOXMSG_BOOLEAN, 8, &keep, NOXMSG_REAL, 8, &v).errCode, 1);
    EXPECT_EQ(keep, 11);
  }
  // A negative real within the signed range is not refused for UINT: -1 wraps to all ones.
  uint64_t wrapped = 0;
  ASSERT_TRUE(NoxField::Convert(NOXMSG_UINT, 8, &wrapped, NOXMSG_REAL, 8, &m1).ok());
  EXPECT_EQ(wrapped, UINT64_MAX);

  // Pairs outside the matrix.
  uint32_t x = 1;
  char out[16];
  EXPECT_EQ(NoxField::Convert(NOXMSG_NODATA, 4, out, NOXMSG_UINT, 4, &x).errCode, 1);
  EXPECT_EQ(NoxField::Convert(NOXMSG_ARRAY, 4, out, NOXMSG_UINT, 4, &x).errCode, 1);
  EXPECT_EQ(NoxField::Convert(NOXMSG_UINT, 4, out, NOXMSG_MESSAGE, 4, &x).errCode, 1);
  // REAL and IPDATA do not convert into each other in either direction.
  EXPECT_EQ(NoxField::Convert(NOXMSG_IPDATA, 4, out, NOXMSG_REAL, 8, &d).errCode, 1);
  EXPECT_EQ(NoxField::Convert(NOXMSG_REAL, 8, out, NOXMSG_IPDATA, 4, &x).errCode, 1);
  // A null destination or source gives an error code as well.
  EXPECT_EQ(NoxField::Convert(NOXMSG_UINT, 4, nullptr, NOXMSG_UINT, 4, &x).errCode, 1);
  EXPECT_EQ(NoxField::Convert(NOXMSG_UINT, 4, out, NOXMSG_UINT, 4, nullptr).errCode, 1);
}

// Convert reads the field's value and HintConvert its hint. Both return the outcome and also store
// it in the field's error.
TEST(NoxCoreConvert, FieldMembersUseValueOrHintAndRecordTheResult) {
  int16_t v = -300;
  double h = 2.5;
  // Value and hint differ in type and content, so a result shows which of the two was read.
  NoxField f("f", NOXMSG_INT, 2, &v, NOXMSG_REAL, 8, &h);
  ASSERT_TRUE(f.error.ok());
  int32_t i32 = 0;
  EXPECT_TRUE(f.Convert(i32).ok());
  EXPECT_EQ(i32, -300);
  uint8_t u8 = 0;
  EXPECT_TRUE(f.Convert(u8).ok());
  // -300 is 0xFED4 in two bytes, and the low byte is kept.
  EXPECT_EQ(u8, 0xD4);
  char text[8];
  EXPECT_TRUE(f.Convert(text, sizeof text).ok());
  EXPECT_STREQ(text, "-300");
  // "-300" needs 5 bytes. The failure stays in f.error until the next conversion, whose success
  // clears it below.
  EXPECT_EQ(f.Convert(text, 3), NoxErr(3, 1));
  EXPECT_EQ(f.error, NoxErr(3, 1));
  double d = 0;
  EXPECT_TRUE(f.HintConvert(d).ok());
  EXPECT_EQ(d, 2.5);
  EXPECT_TRUE(f.error.ok());
  int64_t i64 = 0;
  EXPECT_TRUE(f.HintConvert(i64).ok());
  EXPECT_EQ(i64, 2);

  // Size 0 makes the field take the length from the text. A source of no bytes would convert to 0,
  // not 123.
  NoxField s("s", NOXMSG_STRING, 0, "123");
  uint16_t u16 = 0;
  EXPECT_TRUE(s.Convert(u16).ok());
  EXPECT_EQ(u16, 123);
  float fl = 0;
  EXPECT_TRUE(s.Convert(fl).ok());
  EXPECT_EQ(fl, 123.0f);
  EXPECT_EQ(s.HintConvert(fl), NoxErr(3, 1));  // no hint
}

}  // namespace
