// The internal generic message: filled in place from a received wire message
// without copies, reused through its pool without stale parts, and cloned
// into a plain generic message.
#include "data/message/GenericMsgInt.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "../ContainerFixtures.h"
#include "../DataTestUtil.h"
#include "GenericFixtures.h"
#include "ReceivedMsg.h"
#include "data/DataBuffer.h"
#include "data/DataInt.h"
#include "data/DataTypes.h"
#include "data/message/LynxEncodedMsg.h"

namespace qmx {
namespace message {
namespace {

using data::DataInt;

using msgtest::at;
using msgtest::Received;

// The message is filled in two ways here: by GenericMsgTranslator::decode() from a Received
// wrapper, and by single setters that take a raw record or raw bytes. Many checks compare
// addresses instead of contents, so the byte strings have to outlive the message that reads them.
// The hint mask records which parts were set. The pool test clears the message before returning it
// and then expects the next decode to show an empty mask.
TEST(GenericMsgInt, TranslatorFillsItInPlaceFromTheReceivedBytes) {
  Received r(genfix::genericFull());
  GenericMsgInt m;
  ASSERT_TRUE(GenericMsgTranslator::decode(&r.wrapper, &m, true));
  EXPECT_EQ(m.getEncodedBuffer().getData(), at(r.bytes, 0));  // shared, not encoded again
  EXPECT_EQ(m.getEncodedBuffer().getSize(), static_cast<int>(r.bytes.size()));
  // The header's length byte 02 sits at offset 25, so its content 66 67 begins at 26.
  EXPECT_EQ(m.getHeader().getData(), at(r.bytes, 26));
  EXPECT_EQ(m.getPayload().getEncodedBuffer().getData(), at(r.bytes, genfix::kPayloadOffset));
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(m.getAttribInfo().getName().data()),
            at(r.bytes, genfix::kNameOffset));
  EXPECT_EQ(m.getHintMask(), GenericMsg::AttribInfoFlag | GenericMsg::SeqNumFlag |
                                 GenericMsg::SecondarySeqNumFlag | GenericMsg::HeaderFlag |
                                 GenericMsg::PayloadFlag);

  std::unique_ptr<common::Msg> copy(m.clone());
  // On a reference to a polymorphic object typeid gives the dynamic type; on the pointer it would
  // give the static one and prove nothing.
  const common::Msg& cloned = *copy;
  EXPECT_EQ(typeid(cloned), typeid(GenericMsg));  // the public class, never the internal one
}

// clang-format off
struct FillRow { int line; unsigned char wire; unsigned char dataType; unsigned char bufferType; };
// A bufferType of 0 skips the DataBuffer check, because the cast there is valid only for that
// type. Wire formats 2 and 6 give 128 plus the format (130 and 134), but 11 gives 129, so the
// number cannot be computed from the format.
const FillRow kFillRows[] = {
    {__LINE__, 0,  data::kNoDataType,     0},
    {__LINE__, 1,  LYNX_DF_NOT_PROVIDED,  0},    // only the tag changes
    {__LINE__, 2,  data::kDataBufferType, 130},
    {__LINE__, 4,  data::kFieldListType,  0},
    {__LINE__, 6,  data::kDataBufferType, 134},
    {__LINE__, 11, data::kDataBufferType, 129},  // a holder as the morph builds it
};
// clang-format on

TEST(GenericMsgInt, SetDataIntMorphsThePayloadAndPointsAtTheWireBytes) {
  std::string body = datafix::fieldList1();
  for (const FillRow& r : kFillRows) {
    SCOPED_TRACE(r.line);
    GenericMsgInt m;
    XnlMsg x{};
    x.msgBase.mClass = LYNX_MC_GENERIC;
    x.msgBase.dataFormat = r.wire;
    x.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(body.size()), &body[0]};
    x.msgBase.xnlMinorVer = 1;
    m.setDataInt(&x);
    const common::Data& p = m.getPayload();
    EXPECT_EQ(DataInt::dataTypeOf(p), r.dataType);
    if (r.bufferType != 0) {
      EXPECT_EQ(static_cast<const data::DataBuffer&>(p).getDataBufferType(), r.bufferType);
    }
    EXPECT_EQ(p.getEncodedBuffer().getData(), at(body, 0));
    EXPECT_EQ(DataInt::minorVersionOf(p), 1);
    EXPECT_EQ(m.getHintMask(), GenericMsg::PayloadFlag);
  }

  GenericMsgInt refused;
  XnlMsg bad{};
  bad.msgBase.dataFormat = 12;
  // The morph throws before the payload flag is set, so a refused record does not leave the
  // message claiming a payload.
  EXPECT_EQ(datafix::errorOf([&] { refused.setDataInt(&bad); }),
            "Unsupported functionality in class [FieldList] in method ['shallowMorph']");
  EXPECT_EQ(refused.getHintMask(), 0);
}

TEST(GenericMsgInt, HintAndHeaderOperations) {
  GenericMsgInt m;
  m.setHintMaskInt(0x140);
  EXPECT_EQ(m.getHintMask(), 0x40);  // only the low eight bits; nothing cleared
  m.setHintMaskInt(0x01);
  EXPECT_EQ(m.getHintMask(), 0x41);
  const unsigned char h[] = {1, 2};
  // A length of 0 with a valid pointer still sets the flag: an empty header counts as present.
  m.setHeaderInt(h, 0);
  EXPECT_EQ(m.getHeader().getSize(), 0);
  EXPECT_TRUE(m.getHintMask() & GenericMsg::HeaderFlag);
  m.setHeaderInt(h, 2);
  EXPECT_EQ(m.getHeader().getData(), h);
}

// A pooled message reused for a message without header, key or payload shows
// none of the previous message's parts.
TEST(GenericMsgInt, PooledMessageReusedWithoutStaleParts) {
  GenericMsgIntPool pool;
  pool.initMsgPool(1, 1, 0);
  GenericMsgInt* m = pool.getMsg();
  {
    Received full(genfix::genericFull());
    ASSERT_TRUE(GenericMsgTranslator::decode(&full.wrapper, m, true));
    // The parts still point into full's bytes, so the message is cleared before this block ends
    // and frees them.
    m->clear();
    pool.returnMsg(m);
  }
  GenericMsgInt* again = pool.getMsg();
  // The checks below show reuse only if the pool hands back the same object, hence the assertion.
  ASSERT_EQ(again, m);
  GenericMsg plain(true);
  plain.setMsgModelType(9);
  Received bare(std::string(reinterpret_cast<const char*>(plain.getEncodedBuffer().getData()),
                            static_cast<size_t>(plain.getEncodedBuffer().getSize())));
  ASSERT_TRUE(GenericMsgTranslator::decode(&bare.wrapper, again, true));
  EXPECT_EQ(again->getMsgModelType(), 9);
  EXPECT_EQ(again->getHintMask(), 0);
  EXPECT_EQ(again->getHeader().getSize(), 0);
  EXPECT_TRUE(again->getAttribInfo().getName().empty());
  EXPECT_EQ(again->getPayload().getEncodedBuffer().getSize(), 0);
  again->clear();
  pool.returnMsg(again);
  pool.clearMsgPool();
}

}  // namespace
}  // namespace message
}  // namespace qmx
