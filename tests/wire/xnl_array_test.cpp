// Arrays: entry-form and fixed-length items, the fixed forms by type and
// length, decoding back, blank arrays and limits.
#include "xnlContainerUtil.h"

using namespace xnltest;

namespace {

struct Row {
  int line;
  EncodeFn fn;
  Bytes bytes;
  size_t room = 0;
};

TEST(XnlArray, GoldenEncodings) {
  // clang-format off
  const Row rows[] = {
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlArray a{};
         a.dataType = LYNX_DT_UINT32;
         int rc = lynxEncodeArrayInit(b, &a, it);
         uint32_t one = 1, big = 300;
         if (!rc) rc = lynxEncodeArrayItem(it, &one);
         if (!rc) rc = lynxEncodeArrayItem(it, &big);
         lynxEncodeArrayComplete(it, rc == 0);
         return rc;
       }, {0x02, 0x00, 0x00, 0x02, 0x01, 0x01, 0x02, 0x01, 0x2C}, 11},  // UINT32 asks for 5
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlArray a{};
         a.dataType = LYNX_DT_INT32;
         a.itemLength = 2;
         int rc = lynxEncodeArrayInit(b, &a, it);
         int32_t five = 5;
         if (!rc) rc = lynxEncodeArrayItem(it, &five);
         lynxEncodeArrayComplete(it, rc == 0);
         return rc;
       }, {0x01, 0x02, 0x00, 0x01, 0x00, 0x05}, 0},
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlArray a{};
         a.dataType = LYNX_DT_ASCII_STRING;
         int rc = lynxEncodeArrayInit(b, &a, it);
         XnlBuffer s1{3, const_cast<char*>("abc")}, s2{0, nullptr};
         if (!rc) rc = lynxEncodeArrayItem(it, &s1);
         if (!rc) rc = lynxEncodeArrayItem(it, &s2);
         XnlBuffer pre{2, const_cast<char*>("xy")};
         if (!rc) rc = lynxEncodeArrayItemPreEncoded(it, &pre);
         lynxEncodeArrayComplete(it, rc == 0);
         return rc;
       }, {0x11, 0x00, 0x00, 0x03, 0x03, 'a', 'b', 'c', 0x00, 0x02, 'x', 'y'}, 0},
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlArray a{};
         a.dataType = LYNX_DT_ENUM;
         a.itemLength = 1;
         int rc = lynxEncodeArrayInit(b, &a, it);
         uint16_t e = 0x0102;
         if (!rc) rc = lynxEncodeArrayItem(it, &e);
         lynxEncodeArrayComplete(it, rc == 0);
         return rc;
       }, {0x0E, 0x01, 0x00, 0x01, 0x02}, 6},  // Init asks for 6
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlArray a{};
         a.dataType = LYNX_DT_REAL64;
         a.itemLength = 9;
         int rc = lynxEncodeArrayInit(b, &a, it);
         XnlReal r{0, 14, INT64_MAX};
         if (!rc) rc = lynxEncodeArrayItem(it, &r);  // the RB real in its widest form
         lynxEncodeArrayComplete(it, rc == 0);
         return rc;
       }, {0x08, 0x09, 0x00, 0x01, 0xCE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlArray a{};
         a.dataType = LYNX_DT_TIME;
         a.itemLength = 3;
         int rc = lynxEncodeArrayInit(b, &a, it);
         XnlTime t{10, 30, 15, 250};
         if (!rc) rc = lynxEncodeArrayItem(it, &t);
         lynxEncodeArrayComplete(it, rc == 0);
         return rc;
       }, {0x0A, 0x03, 0x00, 0x01, 0x0A, 0x1E, 0x0F}, 9},
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlArray a{};
         a.dataType = LYNX_DT_BUFFER;
         a.itemLength = 4;
         int rc = lynxEncodeArrayInit(b, &a, it);
         XnlBuffer v{4, const_cast<char*>("abcd")}, shortV{2, const_cast<char*>("zz")};
         if (!rc) rc = lynxEncodeArrayItem(it, &v);
         if (!rc) rc = lynxEncodeArrayItem(it, &shortV);  // padded, not read past
         lynxEncodeArrayComplete(it, rc == 0);
         return rc;
       }, {0x10, 0x04, 0x00, 0x02, 'a', 'b', 'c', 'd', 'z', 'z', 0x00, 0x00}, 0},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    expectGolden(r.fn, r.bytes, r.room);
    expectDecodesAndRefusesPrefixes(walkAs(LYNX_DT_ARRAY), r.bytes, 1);
  }
  // Decoding the string array returns each string's bytes.
  Exact in(rows[2].bytes);
  XnlArray a{};
  XnlDecIterator it{};
  ASSERT_EQ(lynxDecodeArray(&a, &it, &in.buf), 0);
  EXPECT_EQ(a.dataType, LYNX_DT_ASCII_STRING);
  EXPECT_EQ(a.count, 3);
  const char* want[] = {"61 62 63", "", "78 79"};
  for (const char* w : want) {
    XnlBuffer item;
    ASSERT_EQ(lynxDecodeArrayItem(&item, &it), 0);
    EXPECT_EQ(hex(spanBytes(item)), w);
  }
  XnlBuffer item;
  EXPECT_EQ(lynxDecodeArrayItem(&item, &it), LYNX_RET_END_OF_CONTAINER);
  Exact empty(Bytes{});
  EXPECT_EQ(lynxDecodeArray(&a, &it, &empty.buf), LYNX_RET_BLANK_DATA);
  Exact two(Bytes{0x01, 0x00});
  EXPECT_EQ(lynxDecodeArray(&a, &it, &two.buf), LYNX_RET_INCOMPLETE_DATA);
  Exact wideLength(Bytes{0x01, 0xFF, 0x00, 0x02, 0x00});  // 0xFF read like 0xFE, count cut
  EXPECT_EQ(lynxDecodeArray(&a, &it, &wideLength.buf), LYNX_RET_INCOMPLETE_DATA);
  Exact badType(Bytes{0x40 + 30, 0x00, 0x00, 0x01, 0x01, 0x01});
  ASSERT_EQ(lynxDecodeArray(&a, &it, &badType.buf), 0);
  EXPECT_EQ(lynxDecodeArrayItem(&item, &it), LYNX_RET_UNSUPPORTED_DATA_TYPE);
}

TEST(XnlArray, RefusedItemsLeaveTheOutput) {
  struct Case {
    int line;
    uint8_t type;
    uint16_t itemLength;
    int want;
  };
  const Case cases[] = {
      {__LINE__, LYNX_DT_QOS, 3, LYNX_RET_FAILURE},
      {__LINE__, LYNX_DT_STATE, 3, LYNX_RET_FAILURE},
      {__LINE__, LYNX_DT_TIME, 4, LYNX_RET_FAILURE},
      {__LINE__, LYNX_DT_DATETIME, 8, LYNX_RET_FAILURE},
      {__LINE__, LYNX_DT_ENUM, 3, LYNX_RET_FAILURE},
      {__LINE__, LYNX_DT_ARRAY, 3, LYNX_RET_FAILURE},
      {__LINE__, 0, 3, LYNX_RET_FAILURE},
      {__LINE__, 30, 0, LYNX_RET_UNSUPPORTED_DATA_TYPE},
      {__LINE__, LYNX_DT_INT32_4, 0, LYNX_RET_UNSUPPORTED_DATA_TYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Out out(64);
    XnlArray a{};
    a.dataType = c.type;
    a.itemLength = c.itemLength;
    XnlEncIterator it{};
    ASSERT_EQ(lynxEncodeArrayInit(&out.buf, &a, &it), 0);
    char* start = it.curPos;
    Value v;
    EXPECT_EQ(lynxEncodeArrayItem(&it, v.ptr(c.type)), c.want);
    EXPECT_EQ(it.curPos, start);
    EXPECT_EQ(it.state, LYNX_ES_ENTRIES);
    EXPECT_EQ(it.entryCount, 0);
  }
  std::vector<char> mem(6 + 65536);
  XnlBuffer b{static_cast<uint32_t>(mem.size()), mem.data()};
  XnlArray a{};
  a.dataType = LYNX_DT_INT32;
  a.itemLength = 1;
  XnlEncIterator it{};
  ASSERT_EQ(lynxEncodeArrayInit(&b, &a, &it), 0);
  int32_t v = 1;
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(lynxEncodeArrayItem(&it, &v), 0);
  EXPECT_EQ(lynxEncodeArrayItem(&it, &v), LYNX_RET_TOO_MANY_ITEMS);
  XnlBuffer pre{1, mem.data()};
  EXPECT_EQ(lynxEncodeArrayItemPreEncoded(&it, &pre), LYNX_RET_TOO_MANY_ITEMS);
}

}  // namespace
