// Versions, names, validation, key comparison and filter ids.
#include <gtest/gtest.h>

#include "msgTestUtil.h"

using namespace msgtest;

TEST(MsgNames, VersionCheck) {
  EXPECT_EQ(0, lynxMessagesVerifyVersion(14, 0));
  EXPECT_EQ(0, lynxMessagesVerifyVersion(14, 14));
  EXPECT_EQ(-1012, lynxMessagesVerifyVersion(13, 14));
  EXPECT_EQ(-1012, lynxMessagesVerifyVersion(15, 0));
}

TEST(MsgNames, ClassAndDomainNames) {
  EXPECT_EQ(nullptr, lynxMsgClassString(0));
  EXPECT_STREQ("LYNX_MC_REQUEST", lynxMsgClassString(1));
  EXPECT_STREQ("LYNX_MC_GENERIC", lynxMsgClassString(7));
  EXPECT_EQ(nullptr, lynxMsgClassString(8));
  for (int t = 0; t < 256; ++t) {
    SCOPED_TRACE(t);
    const char* name = xnlMsgTypeString(static_cast<uint8_t>(t));
    bool named = t == 1 || (t >= 4 && t <= 12);
    EXPECT_EQ(named, name != nullptr);
    if (name) {
      EXPECT_EQ(t, xnlMsgTypeFromString(name));  // names turn back into their type
    }
  }
  EXPECT_STREQ("XNL_MT_MARKET_PRICE", xnlMsgTypeString(6));
  EXPECT_EQ(6, xnlMsgTypeFromString("XNL_MT_MARKET_PRICE"));
  EXPECT_EQ(0, xnlMsgTypeFromString("xnl_mt_market_price"));
  EXPECT_EQ(0, xnlMsgTypeFromString("XNL_MT_MARKET_PRICE "));
  EXPECT_EQ(0, xnlMsgTypeFromString(""));
}

TEST(MsgNames, Validation) {
  struct Row {
    int line;
    XnlMsg msg;
    int valid;
  };
  std::vector<Row> rows;
  for (const Golden& g : goldenMessages()) rows.push_back({g.line, g.msg, 1});
  XnlMsg m = base(LYNX_MC_UPDATE, 6, 1);
  m.msgBase.dataBody = XnlBuffer{5, nullptr};
  rows.push_back({__LINE__, m, 0});  // payload length without data
  m = base(LYNX_MC_UPDATE, 6, 1);
  m.msgBase.msgBuffer = XnlBuffer{5, nullptr};
  rows.push_back({__LINE__, m, 0});
  m = base(LYNX_MC_REQUEST, 6, 1);
  m.requestMsg.requestKey.flags = LYNX_KEY_HAS_OPAQUE;
  rows.push_back({__LINE__, m, 0});  // attributes flagged, empty
  m.requestMsg.requestKey.flags = LYNX_KEY_HAS_NAME;
  rows.push_back({__LINE__, m, 1});  // a name of length 0 with null data is consistent
  m.requestMsg.requestKey.name = XnlBuffer{3, nullptr};
  rows.push_back({__LINE__, m, 0});
  m = base(LYNX_MC_UPDATE, 6, 1);
  m.updateMsg.updateFlags = LYNX_UPDATE_HAS_PERM_EXP;
  rows.push_back({__LINE__, m, 0});
  m = base(LYNX_MC_CLOSE, 6, 1);
  m.closeMsg.closeFlags = LYNX_CLOSE_HAS_EXTENDED_HEADER;
  rows.push_back({__LINE__, m, 0});
  m = base(LYNX_MC_ACK, 6, 1);
  m.ackMsg.ackFlags = LYNX_ACK_HAS_EXTENDED_HEADER;
  rows.push_back({__LINE__, m, 0});
  m = base(LYNX_MC_STATUS, 6, 1);
  m.statusMsg.statusFlags = LYNX_STATUS_HAS_GROUP_ID;
  rows.push_back({__LINE__, m, 0});
  m.statusMsg.statusFlags = LYNX_STATUS_HAS_STATE;
  m.statusMsg.state.text = XnlBuffer{2, nullptr};
  rows.push_back({__LINE__, m, 0});
  m = base(LYNX_MC_GENERIC, 6, 1);
  m.genericMsg.genericFlags = LYNX_GENERIC_HAS_PERM_EXP;
  rows.push_back({__LINE__, m, 0});
  rows.push_back({__LINE__, base(0, 6, 1), 0});
  rows.push_back({__LINE__, base(8, 6, 1), 0});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.valid, lynxValidateMsg(&r.msg));
  }
  EXPECT_EQ(0, lynxValidateMsg(nullptr));
}

TEST(MsgNames, KeyComparison) {
  XnlKey a{};
  a.flags = LYNX_KEY_HAS_NAME | LYNX_KEY_HAS_SERVICE_ID;
  a.name = buf("IBM");
  a.serviceId = 4;
  struct Row {
    int line;
    void (*change)(XnlKey*);
    int result;
  };
  const Row rows[] = {
      {__LINE__, [](XnlKey*) {}, 0},
      {__LINE__, [](XnlKey* k) { k->flags |= LYNX_KEY_HAS_NAME_TYPE, k->nameType = 1; }, 0},
      {__LINE__, [](XnlKey* k) { k->flags |= LYNX_KEY_HAS_NAME_TYPE, k->nameType = 2; }, -1},
      {__LINE__, [](XnlKey* k) { k->opaqueDataFormat = 9; }, 0},  // format not compared
      {__LINE__, [](XnlKey* k) { k->flags &= ~LYNX_KEY_HAS_NAME; }, -1},
      {__LINE__, [](XnlKey* k) { k->name = buf("IBN"); }, -1},
      {__LINE__, [](XnlKey* k) { k->name = buf("IB"); }, -1},
      {__LINE__, [](XnlKey* k) { k->serviceId = 5; }, -1},
      {__LINE__, [](XnlKey* k) { k->filter = 5; }, 0},  // not flagged: not compared
      {__LINE__, [](XnlKey* k) { k->flags |= LYNX_KEY_HAS_FILTER; }, -1},
      {__LINE__, [](XnlKey* k) { k->flags |= LYNX_KEY_HAS_IDENTIFIER; }, -1},
      {__LINE__, [](XnlKey* k) { k->flags |= LYNX_KEY_HAS_OPAQUE, k->opaque = buf("x"); }, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    XnlKey b = a;
    r.change(&b);
    EXPECT_EQ(r.result, lynxCompareKeys(&a, &b));
    EXPECT_EQ(r.result, lynxCompareKeys(&b, &a));
  }
  XnlKey x = a, y = a;
  x.flags = y.flags = LYNX_KEY_HAS_OPAQUE;
  x.opaque = buf("ab");
  y.opaque = buf("ab");
  x.opaqueDataFormat = 4;
  EXPECT_EQ(0, lynxCompareKeys(&x, &y));
  y.opaque = buf("ac");
  EXPECT_EQ(-1, lynxCompareKeys(&x, &y));
}

TEST(MsgNames, FilterIds) {
  uint32_t f = 0;
  EXPECT_EQ(0, lynxAddFilterItemToFilter(3, &f));
  EXPECT_EQ(0x8u, f);
  EXPECT_EQ(0, lynxAddFilterItemToFilter(31, &f));
  EXPECT_EQ(0x80000008u, f);
  EXPECT_EQ(LYNX_RET_INVALID_DATA, lynxAddFilterItemToFilter(32, &f));
  EXPECT_EQ(0x80000008u, f);
  for (int id = 0; id < 256; ++id) {
    SCOPED_TRACE(id);
    // Ids of 32 and more are in no filter, even a full one.
    EXPECT_EQ(id < 32 ? 1 : 0, lynxCheckIfFilterItemIsInFilter(static_cast<uint8_t>(id), ~0u));
  }
  EXPECT_EQ(1, lynxCheckIfFilterItemIsInFilter(31, f));
  EXPECT_EQ(0, lynxCheckIfFilterItemIsInFilter(4, f));
}
