// An XNL field list encoded straight into a channel's output buffer on one
// side decodes field by field from what lynxRead hands out on the other.
#include <gtest/gtest.h>
#include <string.h>

#include "wire/Data/xnl.h"
#include "wireChanTestUtil.h"

using namespace wiretest;

namespace {

TEST(LynxXnlPayload, FieldListCrossesTheChannelWhole) {
  ASSERT_EQ(lynxDataVerifyVersion(14, 0), 0);
  for (uint32_t comp : {0u, 1u}) {
    SCOPED_TRACE(comp);
    LynxLib lib;
    LynxBindOptions b;
    lynxClearBindOpts(&b);
    b.compressionType = comp;
    LynxConnectOptions c;
    lynxClearConnectOpts(&c);
    c.compressionType = comp;
    ChannelPair p(&b, &c);
    ASSERT_TRUE(p.active());
    // 1000 fields: the encoding is larger than one session message, so it
    // also travels in fragments.
    const int kFields = 1000;
    XnlBuffer* out = lynxGetBuffer(p.accepted, 20000, 0, &p.err);
    ASSERT_NE(out, nullptr) << p.err.text;
    XnlEncIterator it{};
    it.majorVersion = uint8_t(p.accepted->majorVersion);
    it.minorVersion = uint8_t(p.accepted->minorVersion);
    XnlFieldList list{};
    list.flags = LYNX_FLF_HAS_FIELD_LIST_INFO | LYNX_FLF_HAS_STANDARD_DATA;
    list.dictionaryId = 1;
    list.fieldListNumber = 77;
    ASSERT_EQ(lynxEncodeFieldListInit(out, &list, &it, 0), 0);
    for (int i = 0; i < kFields; ++i) {
      XnlFieldEntry e{};
      e.fieldId = int16_t(i + 1);
      if (i % 2) {
        int32_t v = i * 1000 - 7;
        ASSERT_EQ(lynxEncodeFieldListField(&it, &e, LYNX_DT_INT32, &v), 0);
      } else {
        std::string s = "value " + std::to_string(i);
        XnlBuffer v{uint32_t(s.size()), const_cast<char*>(s.c_str())};
        ASSERT_EQ(lynxEncodeFieldListField(&it, &e, LYNX_DT_ASCII_STRING, &v), 0);
      }
    }
    ASSERT_EQ(lynxEncodeFieldListComplete(&it, 1), 0);
    out->length = uint32_t(it.curPos - out->data);
    ASSERT_GT(out->length, 6144u);
    uint32_t w = 0, u = 0;
    int rc = lynxWrite(p.accepted, out, 0, 0, &w, &u, 1, &p.err);
    for (int i = 0; rc > 0 && i < 1000; ++i) rc = lynxFlush(p.accepted, &p.err);
    ASSERT_GE(rc, 0) << p.err.text;

    int32_t ret = 0;
    Bytes got = readMessage(p.client, &ret);
    ASSERT_FALSE(got.empty());
    XnlBuffer in{uint32_t(got.size()), reinterpret_cast<char*>(got.data())};
    XnlDecIterator dit{};
    dit.majorVersion = uint8_t(p.client->majorVersion);
    dit.minorVersion = uint8_t(p.client->minorVersion);
    XnlFieldList dl{};
    ASSERT_EQ(lynxDecodeFieldList(&dl, &dit, nullptr, nullptr, &in), 0);
    EXPECT_EQ(dl.dictionaryId, 1);
    EXPECT_EQ(dl.fieldListNumber, 77);
    int n = 0;
    XnlFieldEntry e{};
    int r;
    while ((r = lynxDecodeField(&e, &dit)) == 0) {
      ASSERT_EQ(e.fieldId, n + 1);
      if (n % 2) {
        int32_t v = 0;
        ASSERT_EQ(lynxDecodeInt32(&e.value, &v), 0);
        EXPECT_EQ(v, n * 1000 - 7);
      } else {
        EXPECT_EQ(std::string(e.value.data, e.value.length), "value " + std::to_string(n));
      }
      ++n;
    }
    EXPECT_EQ(r, LYNX_RET_END_OF_CONTAINER);
    EXPECT_EQ(n, kFields);
  }
}

}  // namespace
