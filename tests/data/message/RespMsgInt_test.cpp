// The internal response and request messages: filled in place from received
// bytes without copies, reused through their pools without stale parts (the
// status text above all), and cloned into the plain public classes.
#include "data/message/RespMsgInt.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "../ContainerFixtures.h"
#include "ReceivedMsg.h"
#include "ReqFixtures.h"
#include "RespFixtures.h"
#include "data/DataInt.h"
#include "data/DataTypes.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/ReqMsgInt.h"

namespace qmx {
namespace message {
namespace {

using msgtest::at;
using msgtest::Received;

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
  // An update, and a status without its state flag, carry no state at all:
  // their decode still empties the text.
  const std::string statusWithoutState =
      respfix::of({0x00, 0x08, 0x03, 0x06, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00});
  const std::string next[] = {respfix::refreshNoText(), respfix::statusFull(),
                              respfix::updateFull(), statusWithoutState};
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

// The translators recognise their internal message by its exact class; a
// class derived from it, a plain message and messages or wrappers of other
// classes must still be told apart the slow way.
struct DerivedRespMsgInt : RespMsgInt {};

struct OtherEncodedMsg : EncodedMsg {
  unsigned char getMsgType() const override { return 1; }
  unsigned char getMsgModelType() const override { return 6; }
  EncodedMsg* clone() const override { return new OtherEncodedMsg; }
  void destroy() override { delete this; }
};

TEST(RespMsgInt, TranslatorTellsMessageAndWrapperClassesApart) {
  Received r(respfix::refreshFull());

  DerivedRespMsgInt derived;  // still filled in place, through its internal face
  ASSERT_TRUE(RespMsgTranslator::decode(&r.wrapper, &derived, true));
  EXPECT_EQ(derived.getHeader().getData(), at(r.bytes, 32));
  EXPECT_EQ(derived.getPayload().getEncodedBuffer().getData(), at(r.bytes, 34));
  EXPECT_EQ(derived.getRespStatus().getStatusText(), "OK");

  RespMsg copying(true);  // no internal face: own copies
  ASSERT_TRUE(RespMsgTranslator::decode(&r.wrapper, &copying, true));
  EXPECT_NE(copying.getHeader().getData(), at(r.bytes, 32));
  EXPECT_EQ(copying.getHeader().getSize(), 2);
  EXPECT_EQ(copying.getRespStatus().getStatusText(), "OK");

  ReqMsgInt request;  // another message class
  EXPECT_FALSE(RespMsgTranslator::decode(&r.wrapper, &request, true));
  EXPECT_EQ(request.getHintMask(), 0);
  EXPECT_FALSE(RespMsgTranslator::decode(&r.wrapper, nullptr, true));

  OtherEncodedMsg other;  // another wrapper class
  RespMsgInt untouched;
  EXPECT_FALSE(RespMsgTranslator::decode(&other, &untouched, true));
  EXPECT_FALSE(RespMsgTranslator::decode(nullptr, &untouched, true));
  EXPECT_EQ(untouched.getHintMask(), 0);

  Received q(reqfix::requestFull());  // and the same for requests
  ReqMsgInt req;
  EXPECT_TRUE(ReqMsgTranslator::decode(&q.wrapper, &req, true));
  EXPECT_FALSE(ReqMsgTranslator::decode(&q.wrapper, &untouched, true));
  EXPECT_FALSE(ReqMsgTranslator::decode(&other, &req, true));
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
