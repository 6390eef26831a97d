/*
 * Checks number formatting, bounded byte search, code and type tables, a message size rule and
 * packed channel addresses by comparing exact text, bytes and return values, all in memory. Each
 * test is independent and builds its own buffers. The address tests work in two steps: a create
 * call fills a raw byte buffer viewed as a ChannelValue, then checks, comparisons and copies read
 * the same bytes. Some tests then alter single bytes by index, so they depend on the record layout
 * that inetFixture spells out by hand.
 */
#include "busbase/NoxChannel.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>

#include "busbase/NoxBusFormat.h"
#include "busbase/NoxFlatApi.h"

namespace {

// Values are rounded to eight decimals before trimming, so 0.123456789 becomes 0.12345679 and 1e-9
// becomes 0. Trimming stops at the point, which goes too if nothing follows it; the zeros of 100
// must survive.
TEST(BusHelpersTest, FormatF64TrimsZeros) {
  struct Row {
    int line;
    double v;
    const char* want;
  } rows[] = {
      {__LINE__, 3.0, "3"},
      {__LINE__, 2.5, "2.5"},
      {__LINE__, 0.0, "0"},
      {__LINE__, -0.125, "-0.125"},
      {__LINE__, 100.0, "100"},
      {__LINE__, 1e-9, "0"},
      {__LINE__, 0.123456789, "0.12345679"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    char buf[NOX_F64_TEXT_MAX];
    NoxMsg_FormatF64(buf, r.v);
    EXPECT_STREQ(buf, r.want);
  }
  // The largest double fits the declared maximum.
  char big[NOX_F64_TEXT_MAX];
  // DBL_MAX has 309 digits before the point, and the minus sign makes 310 once the fraction is
  // trimmed away.
  NoxMsg_FormatF64(big, -DBL_MAX);
  EXPECT_EQ(strlen(big), 310u);
}

TEST(BusHelpersTest, FormatF64IntoShortBufferStaysInside) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  // The limit of 5 counts the terminator, leaving four characters, and the result is the length
  // written, not the length wanted. The buffer is larger than the limit so that buf[5], still '#',
  // exposes a write past it.
  size_t n = NoxMsg_FormatF64(buf, 5, 12345.5);
  EXPECT_EQ(n, 4u);
  EXPECT_STREQ(buf, "1234");  // cut, and no point left to trim after
  EXPECT_EQ(buf[5], '#');
}

TEST(BusHelpersTest, MemChrIsBounded) {
  const char data[] = {'a', 'b', 'c', 'x'};
  EXPECT_EQ(NoxMemChr(data, 'c', 3), 1);
  // The 'x' sits at index 3, just past the three bytes allowed, so finding it would mean reading
  // too far.
  EXPECT_EQ(NoxMemChr(data, 'x', 3), 0);
  EXPECT_EQ(NoxMemChr(data, 'a', 0), 0);
  EXPECT_EQ(NoxMemChr(nullptr, 'a', 4), 0);
}

TEST(BusHelpersTest, ChannelAddressRecordLayout) {
  unsigned char rec[16];
  ASSERT_EQ(NoxChannelAddrInet(rec, sizeof rec, 0x0100007Fu, 0x2A1F), NOX_CV_INET_SIZE);
  EXPECT_EQ(rec[NOX_CV_LENGTH], NOX_CV_INET_SIZE);
  EXPECT_EQ(static_cast<signed char>(rec[NOX_CV_PART_LENGTH]), 2);
  // The port is reached through the offset stored in the record, counted from the record's start,
  // and copied out because that place need not be aligned.
  int off = static_cast<signed char>(rec[NOX_CV_PART_OFFSET]);
  uint16_t port;
  memcpy(&port, rec + off, 2);
  EXPECT_EQ(port, 0x2A1F);
  uint32_t value;
  memcpy(&value, rec + NOX_CV_VALUE, 4);
  EXPECT_EQ(value, 0x0100007Fu);
  EXPECT_EQ(NoxChannelAddrInet(rec, 11, 0, 0), -1);
}

TEST(BusHelpersTest, FlatApiCodesAndTypeTable) {
  EXPECT_STREQ(Nox_Errstr(NOX_OK), "NOX_OK");
  EXPECT_STREQ(Nox_Errstr(NOX_ERR_ILLEGAL_DATA_FORMAT), "NOX_ERR_ILLEGAL_DATA_FORMAT");
  // A defined code may lack a text of its own; it then gets the general unknown text.
  EXPECT_STREQ(Nox_Errstr(NOX_ERR_DEST_TOO_SMALL), "LUME_ERROR_UNKNOWN");
  for (int i = 0; i < FORM_DATA_TYPE_COUNT; ++i) {
    SCOPED_TRACE(i);
    const formDataTypeEntry& e = formDataTypeInfo[i];
    // The table is indexed by type code, so an entry added out of order breaks this check.
    EXPECT_EQ(e.type, i);
    EXPECT_EQ(std::to_string(i), e.codeText);
    EXPECT_EQ(std::string("wqt_") + e.shortName, e.fullName);
  }
  EXPECT_EQ(formDataTypeLookup(wqt_grocery)->size, 9);
  EXPECT_EQ(formDataTypeLookup(wqt_double)->size, 8);
  // Codes without an entry give null, so a caller must test the result before reading its size.
  EXPECT_EQ(formDataTypeLookup(22), nullptr);
  EXPECT_EQ(formDataTypeLookup(-1), nullptr);
}

// The answer depends on the pair of type and size form: NOX_BUS_OPAQUE2 says yes with 16 bits and
// no with 32.
TEST(BusHelpersTest, BusMessageLongSizeRule) {
  EXPECT_TRUE(noxBusLongSizeStartsData(NOX_BUS_OPAQUE2, NOX_BUS_SIZE16));
  EXPECT_FALSE(noxBusLongSizeStartsData(NOX_BUS_OPAQUE2, NOX_BUS_SIZE32));
  EXPECT_TRUE(noxBusLongSizeStartsData(NOX_BUS_MESSAGE, NOX_BUS_SIZE32));
  EXPECT_TRUE(noxBusLongSizeStartsData(NOX_BUS_OPAQUE32, NOX_BUS_SIZE32));
  EXPECT_FALSE(noxBusLongSizeStartsData(NOX_BUS_STRING, NOX_BUS_SIZE16));
  EXPECT_EQ(NOX_BUS_MAGIC, 0x9955eeaaU);
}

}  // namespace

namespace {

// The 23-byte internet address written by hand: size, kind, 0, 0, selector
// (host order), the part table 2,16 1,18 4,19 0,23, port, 17, address.
std::string inetFixture(uint32_t sel, uint16_t port, const uint8_t a[4]) {
  std::string s(23, '\0');
  s[0] = 23;
  s[1] = 2;
  memcpy(&s[4], &sel, 4);
  // Each pair is a length and an offset, and each offset is the previous one plus its length:
  // 16+2=18, 18+1=19, 19+4=23. The last part is empty and ends at the total size.
  const char parts[8] = {2, 16, 1, 18, 4, 19, 0, 23};
  memcpy(&s[8], parts, 8);
  memcpy(&s[16], &port, 2);
  s[18] = 17;
  memcpy(&s[19], a, 4);
  return s;
}

TEST(ChannelAddressTest, InternetFormMatchesTheLayoutAndChecksItsStack) {
  const uint8_t a[4] = {10, 1, 2, 3};
  struct Row {
    int line;
    uint32_t sel;
    int valid;
  } rows[] = {
      {__LINE__, 0x15870000u, 1},
      {__LINE__, 0x00870000u, 0},  // stack byte 0
      {__LINE__, 0x01000000u, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    unsigned char buf[NOX_CV_MAX_SIZE];
    auto* cv = reinterpret_cast<ChannelValue*>(buf);
    cv_CreateInet(2, r.sel, 3037, a, cv);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 23), inetFixture(r.sel, 3037, a));
    // Creation writes the full layout even for a selector whose top byte is 0; refusing it is left
    // to the quick check.
    EXPECT_EQ(cv_QuickCheck(cv), r.valid);
    EXPECT_EQ(cv_Selector(cv), r.sel);
  }
  unsigned char buf[NOX_CV_MAX_SIZE];
  auto* cv = reinterpret_cast<ChannelValue*>(buf);
  cv_CreateInet(2, 0x15000000u, 1, a, cv);
  buf[0] = 24;  // a size that disagrees with the parts
  EXPECT_EQ(cv_QuickCheck(cv), 0);
  EXPECT_EQ(cv_QuickCheck(nullptr), 0);
  cv_CreateInet(2, 0x15000000u, 1, nullptr, nullptr);  // nothing, no crash
}

TEST(ChannelAddressTest, CompareCopyAndBounds) {
  const uint8_t a[4] = {10, 1, 2, 3}, b[4] = {10, 1, 2, 4};
  unsigned char x[NOX_CV_MAX_SIZE], y[NOX_CV_MAX_SIZE], z[NOX_CV_MAX_SIZE];
  auto* cx = reinterpret_cast<ChannelValue*>(x);
  auto* cy = reinterpret_cast<ChannelValue*>(y);
  auto* cz = reinterpret_cast<ChannelValue*>(z);
  cv_CreateInet(2, 0x15000000u, 3037, a, cx);
  cv_CreateInet(2, 0x15000000u, 3038, a, cy);
  cv_CreateInet(2, 0x15000000u, 3037, b, cz);
  EXPECT_EQ(cv_EquivCvs(cx, cx), 1);
  EXPECT_EQ(cv_EquivCvs(cx, cy), 0);  // only the port differs
  EXPECT_EQ(cv_SameHost(cx, cy), 1);
  EXPECT_EQ(cv_SameHost(cx, cz), 0);

  unsigned char packed[64] = {0};
  cv_PackCv(cx, packed);
  unsigned char back[NOX_CV_MAX_SIZE] = {0};
  cv_UnpackCv(packed, reinterpret_cast<ChannelValue*>(back));
  EXPECT_EQ(memcmp(back, x, 23), 0);

  // The checked reading refuses a size beyond the bytes there and a record
  // that fails the quick check.
  EXPECT_EQ(cv_UnpackCvChecked(x, 23, reinterpret_cast<ChannelValue*>(back)), 23);
  EXPECT_EQ(cv_UnpackCvChecked(x, 22, reinterpret_cast<ChannelValue*>(back)), -1);
  // On a little-endian host byte 7 is the selector's top byte, so this turns 0x15 into the refused
  // stack byte 0.
  x[7] = 0;
  EXPECT_EQ(cv_UnpackCvChecked(x, 23, reinterpret_cast<ChannelValue*>(back)), -1);

  // A part C that lies past the record never matches.
  cv_CreateInet(2, 0x15000000u, 3037, a, cy);
  // Byte 13 is the offset of the third part, moved here from 19 to 200 in a 23-byte record.
  y[13] = 200;
  EXPECT_EQ(cv_SameHost(cy, cz), 0);

  // Parts of all four kinds, and a total past 255 refused.
  const uint32_t words[2] = {1, 2};
  // The fixed head takes 16 bytes, the three byte parts 1+2+3, and the two words four bytes each,
  // 30 in all.
  EXPECT_EQ(cv_Create(2, 0x15000000u, 1, "A", 2, "BB", 3, "CCC", 2, words, cx), 16 + 6 + 8);
  EXPECT_EQ(cv_QuickCheck(cx), 1);
  std::string big(240, 'x');
  // 16+240 is 256, one more than the single size byte can hold.
  EXPECT_EQ(cv_Create(2, 0x15000000u, 240, big.data(), 0, nullptr, 0, nullptr, 0, nullptr, cx), -1);
}

}  // namespace
