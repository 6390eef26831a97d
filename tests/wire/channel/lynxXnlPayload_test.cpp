// An XNL field list encoded straight into a channel's output buffer on one
// side decodes field by field from what lynxRead hands out on the other.
#include <gtest/gtest.h>
#include <string.h>

#include "wire/Data/xnl.h"
#include "wire/messages/xnlMsg.h"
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

// A refresh encoded by the message codec into a channel buffer decodes
// field by field from the message read on the other side.
TEST(LynxXnlPayload, RefreshMessageCrossesTheChannel) {
  ASSERT_EQ(lynxDataVerifyVersion(14, 0), 0);
  LynxLib lib;
  LynxBindOptions b;
  lynxClearBindOpts(&b);
  b.compressionType = 1;
  LynxConnectOptions c;
  lynxClearConnectOpts(&c);
  c.compressionType = 1;
  ChannelPair p(&b, &c);
  ASSERT_TRUE(p.active());

  // The payload: a field list with a price and a name.
  char payload[256];
  XnlBuffer pb{sizeof payload, payload};
  XnlEncIterator pit{};
  pit.majorVersion = uint8_t(p.accepted->majorVersion);
  pit.minorVersion = uint8_t(p.accepted->minorVersion);
  XnlFieldList fl{};
  fl.flags = LYNX_FLF_HAS_STANDARD_DATA;
  ASSERT_EQ(lynxEncodeFieldListInit(&pb, &fl, &pit, 0), 0);
  XnlFieldEntry f22{};
  f22.fieldId = 22;
  int32_t bid = 10125;
  ASSERT_EQ(lynxEncodeFieldListField(&pit, &f22, LYNX_DT_INT32, &bid), 0);
  XnlFieldEntry f3{};
  f3.fieldId = 3;
  XnlBuffer name{5, const_cast<char*>("ACME.")};
  ASSERT_EQ(lynxEncodeFieldListField(&pit, &f3, LYNX_DT_ASCII_STRING, &name), 0);
  ASSERT_EQ(lynxEncodeFieldListComplete(&pit, 1), 0);

  XnlMsg msg{};
  XnlRefreshMsg& r = msg.refreshMsg;
  r.msgBase.mClass = LYNX_MC_REFRESH;
  r.msgBase.mType = XNL_MT_MARKET_PRICE;
  r.msgBase.xnlMajorVer = uint8_t(p.accepted->majorVersion);
  r.msgBase.xnlMinorVer = uint8_t(p.accepted->minorVersion);
  r.msgBase.dataFormat = LYNX_DF_FMT_FIELD_LIST;
  r.msgBase.streamId = 5;
  r.msgBase.dataBody = XnlBuffer{uint32_t(pit.curPos - payload), payload};
  r.refreshFlags = LYNX_REFRESH_HAS_KEY | LYNX_REFRESH_SOLICITED | LYNX_REFRESH_COMPLETE;
  r.state.streamState = LYNX_STREAM_OPEN;
  r.state.dataState = LYNX_DATA_OK;
  r.refreshKey.flags = LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_NAME;
  r.refreshKey.serviceId = 257;
  r.refreshKey.name = XnlBuffer{4, const_cast<char*>("ACME")};

  XnlBuffer* out = lynxGetBuffer(p.accepted, 512, 0, &p.err);
  ASSERT_NE(out, nullptr) << p.err.text;
  XnlEncIterator it{};
  it.majorVersion = pit.majorVersion;
  it.minorVersion = pit.minorVersion;
  ASSERT_EQ(lynxEncodeMsg(out, &it, &msg), 0);
  out->length = uint32_t(it.curPos - out->data);
  uint32_t w = 0, u = 0;
  ASSERT_GE(lynxWrite(p.accepted, out, 0, 0, &w, &u, 1, &p.err), 0) << p.err.text;

  int32_t ret = 0;
  Bytes got = readMessage(p.client, &ret);
  ASSERT_FALSE(got.empty());
  XnlBuffer in{uint32_t(got.size()), reinterpret_cast<char*>(got.data())};
  XnlMsg back{};
  back.msgBase.xnlMajorVer = uint8_t(p.client->majorVersion);
  back.msgBase.xnlMinorVer = uint8_t(p.client->minorVersion);
  ASSERT_EQ(lynxDecodeMsg(&back, &in), 0);
  EXPECT_EQ(back.msgBase.mClass, LYNX_MC_REFRESH);
  EXPECT_EQ(back.msgBase.streamId, 5);
  EXPECT_EQ(back.refreshMsg.refreshKey.serviceId, 257);
  EXPECT_EQ(
      std::string(back.refreshMsg.refreshKey.name.data, back.refreshMsg.refreshKey.name.length),
      "ACME");
  XnlDecIterator dit{};
  dit.majorVersion = back.msgBase.xnlMajorVer;
  dit.minorVersion = back.msgBase.xnlMinorVer;
  XnlFieldList dl{};
  ASSERT_EQ(lynxDecodeFieldList(&dl, &dit, nullptr, nullptr, &back.msgBase.dataBody), 0);
  XnlFieldEntry e{};
  ASSERT_EQ(lynxDecodeField(&e, &dit), 0);
  EXPECT_EQ(e.fieldId, 22);
  int32_t v = 0;
  ASSERT_EQ(lynxDecodeInt32(&e.value, &v), 0);
  EXPECT_EQ(v, 10125);
  ASSERT_EQ(lynxDecodeField(&e, &dit), 0);
  EXPECT_EQ(e.fieldId, 3);
  EXPECT_EQ(std::string(e.value.data, e.value.length), "ACME.");
  EXPECT_EQ(lynxDecodeField(&e, &dit), LYNX_RET_END_OF_CONTAINER);
}

}  // namespace
