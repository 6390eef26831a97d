#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>

#include "busbase/NoxBusFormat.h"
#include "busbase/NoxChannel.h"
#include "busbase/NoxFlatApi.h"

namespace {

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
  NoxMsg_FormatF64(big, -DBL_MAX);
  EXPECT_EQ(strlen(big), 310u);
}

TEST(BusHelpersTest, FormatF64IntoShortBufferStaysInside) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  size_t n = NoxMsg_FormatF64(buf, 5, 12345.5);
  EXPECT_EQ(n, 4u);
  EXPECT_STREQ(buf, "1234");  // cut, and no point left to trim after
  EXPECT_EQ(buf[5], '#');
}

TEST(BusHelpersTest, MemChrIsBounded) {
  const char data[] = {'a', 'b', 'c', 'x'};
  EXPECT_EQ(NoxMemChr(data, 'c', 3), 1);
  EXPECT_EQ(NoxMemChr(data, 'x', 3), 0);
  EXPECT_EQ(NoxMemChr(data, 'a', 0), 0);
  EXPECT_EQ(NoxMemChr(nullptr, 'a', 4), 0);
}

TEST(BusHelpersTest, ChannelAddressRecordLayout) {
  unsigned char rec[16];
  ASSERT_EQ(NoxChannelAddrInet(rec, sizeof rec, 0x0100007Fu, 0x2A1F), NOX_CV_INET_SIZE);
  EXPECT_EQ(rec[NOX_CV_LENGTH], NOX_CV_INET_SIZE);
  EXPECT_EQ(static_cast<signed char>(rec[NOX_CV_PART_LENGTH]), 2);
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
  EXPECT_STREQ(Nox_Errstr(NOX_ERR_DEST_TOO_SMALL), "LUME_ERROR_UNKNOWN");
  for (int i = 0; i < FORM_DATA_TYPE_COUNT; ++i) {
    SCOPED_TRACE(i);
    const formDataTypeEntry& e = formDataTypeInfo[i];
    EXPECT_EQ(e.type, i);
    EXPECT_EQ(std::to_string(i), e.codeText);
    EXPECT_EQ(std::string("wqt_") + e.shortName, e.fullName);
  }
  EXPECT_EQ(formDataTypeLookup(wqt_grocery)->size, 9);
  EXPECT_EQ(formDataTypeLookup(wqt_double)->size, 8);
  EXPECT_EQ(formDataTypeLookup(22), nullptr);
  EXPECT_EQ(formDataTypeLookup(-1), nullptr);
}

TEST(BusHelpersTest, BusMessageLongSizeRule) {
  EXPECT_TRUE(noxBusLongSizeStartsData(NOX_BUS_OPAQUE2, NOX_BUS_SIZE16));
  EXPECT_FALSE(noxBusLongSizeStartsData(NOX_BUS_OPAQUE2, NOX_BUS_SIZE32));
  EXPECT_TRUE(noxBusLongSizeStartsData(NOX_BUS_MESSAGE, NOX_BUS_SIZE32));
  EXPECT_TRUE(noxBusLongSizeStartsData(NOX_BUS_OPAQUE32, NOX_BUS_SIZE32));
  EXPECT_FALSE(noxBusLongSizeStartsData(NOX_BUS_STRING, NOX_BUS_SIZE16));
  EXPECT_EQ(NOX_BUS_MAGIC, 0x9955eeaaU);
}

}  // namespace
