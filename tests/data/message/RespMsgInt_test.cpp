// The internal response and request messages: filled in place from received
// bytes without copies, reused through their pools without stale parts (the
// status text above all), and cloned into the plain public classes.
#include "data/message/RespMsgInt.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "../ContainerFixtures.h"
#include "ReqFixtures.h"
#include "RespFixtures.h"
#include "data/DataTypes.h"
#include "data/DataInt.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/ReqMsgInt.h"

namespace qmx {
namespace message {
namespace {

// A received wire message as an item event holds it: decoded and wrapped.
struct Received {
  std::string bytes;
  XnlMsg msg{};
  LynxEncodedMsg wrapper{0};
  explicit Received(std::string b) : bytes(std::move(b)) {
    XnlBuffer in{static_cast<uint32_t>(bytes.size()), &bytes[0]};
    msg.msgBase.xnlMajorVer = 14;
    EXPECT_EQ(lynxDecodeMsg(&msg, &in), 0);
    wrapper.setLynxMsg(&msg, false);
  }
};

const unsigned char* at(const std::string& s, size_t offset) {
  return reinterpret_cast<const unsigned char*>(s.data()) + offset;
}

TEST(RespMsgInt, TranslatorFillsItInPlaceFromTheReceivedBytes) {
  Received r(respfix::refreshFull());
  RespMsgInt m;
  ASSERT_TRUE(RespMsgTranslator::decode(&r.wrapper, &m, true));
  EXPECT_EQ(m.getEncodedBuffer().getData(), at(r.bytes, 0));
  EXPECT_EQ(m.getHeader().getData(), at(r.bytes, 32));
  EXPECT_EQ(m.getPayload().getEncodedBuffer().getData(), at(r.bytes, 34));
  EXPECT_EQ(m.getManifest().getItemGroup().getData(), at(r.bytes, 21));
  EXPECT_EQ(m.getHintMask(), 0x7F);
  EXPECT_EQ(m.getRespStatus().getStatusText(), "OK");

  std::unique_ptr<common::Msg> copy(m.clone());
  const common::Msg& cloned = *copy;
  EXPECT_EQ(typeid(cloned), typeid(RespMsg));
  EXPECT_EQ(static_cast<const RespMsg&>(cloned).getRespStatus().getStatusText(), "OK");
}

// The pooled message comes back cleared and is handed out again: a refresh
// or status without text must not show the earlier message's text.
TEST(RespMsgInt, PooledMessageNeverShowsAnEarlierStatusText) {
  RespMsgIntPool pool;
  pool.initMsgPool(1, 1, 0);
  const std::string next[] = {respfix::refreshNoText(), respfix::statusFull()};
  for (const std::string& without : next) {
    {
      Received r(respfix::refreshFull());
      RespMsgInt* m = pool.getMsg();
      ASSERT_TRUE(RespMsgTranslator::decode(&r.wrapper, m, true));
      EXPECT_EQ(m->getRespStatus().getStatusText(), "OK");
      m->clear();
      pool.returnMsg(m);
    }
    Received r(without);
    RespMsgInt* m = pool.getMsg();
    ASSERT_TRUE(RespMsgTranslator::decode(&r.wrapper, m, true));
    EXPECT_EQ(m->getRespStatus().getStatusText(), "");
    EXPECT_EQ(m->getEncodedBuffer().getData(), at(r.bytes, 0));
    m->clear();
    pool.returnMsg(m);
  }
  EXPECT_EQ(pool.createdCount(), 1);
}

TEST(ReqMsgInt, TranslatorFillsItInPlaceAndClonesToAPlainRequest) {
  Received r(reqfix::requestFull());
  ReqMsgIntPool pool;
  pool.initMsgPool(1, 1, 0);
  ReqMsgInt* m = pool.getMsg();
  ASSERT_TRUE(ReqMsgTranslator::decode(&r.wrapper, m, true));
  EXPECT_EQ(m->getEncodedBuffer().getData(), at(r.bytes, 0));
  EXPECT_EQ(m->getPayload().getEncodedBuffer().getData(), at(r.bytes, reqfix::kPayloadOffset));
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(m->getAttribInfo().getName().data()),
            at(r.bytes, reqfix::kNameOffset));
  EXPECT_TRUE(m->getHintMask() & ReqMsg::HeaderFlag);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->getHeader().getData()), 2), "\x66\x67");
  std::unique_ptr<common::Msg> copy(m->clone());
  const common::Msg& cloned = *copy;
  EXPECT_EQ(typeid(cloned), typeid(ReqMsg));
  m->clear();
  pool.returnMsg(m);
}

}  // namespace
}  // namespace message
}  // namespace qmx
