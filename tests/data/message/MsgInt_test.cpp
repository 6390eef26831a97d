// The container type mapping of message parts, run in both directions, the
// filling of a part from wire bytes, and the copy of the bytes a message
// decodes from, which its parts may refer into.
#include "data/message/MsgInt.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "../ContainerFixtures.h"
#include "../DataTestUtil.h"
#include "GenericFixtures.h"
#include "ReqFixtures.h"
#include "RespFixtures.h"
#include "data/DataBuffer.h"
#include "data/DataInt.h"
#include "data/DataSlot.h"
#include "data/DataTypes.h"
#include "data/message/GenericMsg.h"
#include "data/message/ReqMsg.h"
#include "data/message/RespMsg.h"

namespace qmx {
namespace message {
namespace {

using data::DataInt;

// clang-format off
struct Row { int line; unsigned char wire; unsigned char dataType; unsigned char bufferType; };
const Row kRows[] = {
    {__LINE__, 0,  data::kNoDataType,      0},    // no payload
    {__LINE__, 2,  data::kDataBufferType,  130},  // opaque
    {__LINE__, 3,  data::kDataBufferType,  131},  // XML
    {__LINE__, 4,  data::kFieldListType,   0},
    {__LINE__, 5,  data::kElementListType, 0},
    {__LINE__, 6,  data::kDataBufferType,  134},  // ANSI page
    {__LINE__, 7,  data::kFilterListType,  0},
    {__LINE__, 8,  data::kVectorType,      0},
    {__LINE__, 9,  data::kMapType,         0},
    {__LINE__, 10, data::kSeriesType,      0},
};
// clang-format on

TEST(MsgInt, ContainerTypesMapBothWays) {
  const std::string fl = datafix::fieldList1();
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(MsgInt::isLynxDataFormatAnQmxDataBuffer(r.wire), r.bufferType != 0);
    data::DataSlot slot(false);
    common::Data& v = fillFromWire(slot, r.wire, fl.data(), 2, 14, 0, false);
    EXPECT_EQ(DataInt::dataTypeOf(v), r.dataType);
    if (r.bufferType != 0) {
      EXPECT_EQ(static_cast<data::DataBuffer&>(v).getDataBufferType(), r.bufferType);
    }
    EXPECT_EQ(wireContainerTypeOf(v), r.wire);  // and back
    EXPECT_EQ(DataInt(v).encState(), 2);
  }
}

TEST(MsgInt, TypesFromTwelveUpAreRefusedAndLeaveTheSlot) {
  const std::string fl = datafix::fieldList1();
  data::DataSlot slot(true);
  common::Data& before =
      fillFromWire(slot, 4, fl.data(), static_cast<uint32_t>(fl.size()), 14, 0, true);
  for (unsigned c : {12u, 13u, 100u, 127u, 255u}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(datafix::errorOf([&] {
                fillFromWire(slot, static_cast<unsigned char>(c), fl.data(), 1, 14, 0, true);
              }),
              "Unsupported functionality in class [FieldList] in method ['shallowMorph']");
    EXPECT_EQ(&slot.get(), &before);
    EXPECT_EQ(before.getEncodedBuffer().getSize(), static_cast<int>(fl.size()));
  }
}

TEST(MsgInt, FillingCopiesOrBorrowsAsAsked) {
  std::string fl = datafix::fieldList1();
  data::DataSlot copying(false);
  data::DataSlot borrowing(true);  // the flag decides, not the slot's mode
  fillFromWire(copying, 4, fl.data(), static_cast<uint32_t>(fl.size()), 14, 2, true);
  fillFromWire(borrowing, 4, fl.data(), static_cast<uint32_t>(fl.size()), 14, 2, false);
  EXPECT_TRUE(DataInt(copying.get()).ownsEncData());
  EXPECT_FALSE(DataInt(borrowing.get()).ownsEncData());
  fl[0] = 0x7F;
  EXPECT_EQ(copying.get().getEncodedBuffer().getData()[0], 0x08);
  EXPECT_EQ(borrowing.get().getEncodedBuffer().getData()[0], 0x7F);
  EXPECT_EQ(DataInt::minorVersionOf(copying.get()), 2);

  releasePart(copying);
  EXPECT_EQ(copying.get().getEncodedBuffer().getSize(), 0);
  EXPECT_FALSE(DataInt(copying.get()).ownsEncData());
  EXPECT_EQ(DataInt::dataTypeOf(copying.get()), data::kFieldListType);
}

TEST(MsgInt, EmptyBufferKeepsAnOwnedBlockAndForgetsABorrowedOne) {
  const unsigned char raw[] = {1, 2, 3};
  common::Buffer owned(raw, 3);
  const unsigned char* block = owned.getData();
  emptyBuffer(owned);
  EXPECT_EQ(owned.getSize(), 0);
  EXPECT_EQ(owned.getData(), block);

  unsigned char mem[3] = {1, 2, 3};
  common::Buffer borrowed(mem, 3, 3, false);
  emptyBuffer(borrowed);
  EXPECT_EQ(borrowed.getSize(), 0);
  EXPECT_EQ(borrowed.getData(), nullptr);
  EXPECT_EQ(mem[0], 1);
}

// A message class seen through its public face: bytes carrying a name "IBM",
// header 66 67 and a field-list payload; bytes of the same class carrying
// none of them; and what the message shows of those three parts.
struct Kind {
  const char* name;
  std::function<std::unique_ptr<common::Msg>(bool copy)> make;
  std::string full;
  std::string bare;
  std::function<std::string(const common::Msg&)> show;
  // What a message decoded from `full`, then from `bare`, shows: a response
  // is cleared before a decode, the others keep what the bytes do not carry.
  bool keepsEarlierParts;
};

std::string textOf(const common::Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getSize()));
}

common::Buffer own(const std::string& s) {
  return common::Buffer(reinterpret_cast<const unsigned char*>(s.data()),
                        static_cast<int>(s.size()));
}

template <class M>
std::string showParts(const common::Msg& msg) {
  const M& m = static_cast<const M&>(msg);
  return std::string(m.getAttribInfo().getName().c_str()) + "|" + textOf(m.getHeader()) + "|" +
         textOf(m.getPayload().getEncodedBuffer());
}

template <class M>
std::unique_ptr<common::Msg> makeMsg(bool copy) {
  return std::unique_ptr<common::Msg>(new M(copy));
}

// Class 7, domain 6, flags 0x08: a sequence number (9) and nothing else.
std::string genericBare() {
  return datafix::bytes(
      {0x00, 0x0C, 0x07, 0x06, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x09});
}

const Kind kKinds[] = {
    {"request", makeMsg<ReqMsg>, reqfix::requestFull(), reqfix::requestMinimal(), showParts<ReqMsg>,
     true},
    {"response", makeMsg<RespMsg>, respfix::refreshFull(), respfix::refreshNoText(),
     showParts<RespMsg>, false},
    {"generic", makeMsg<GenericMsg>, genfix::genericFull(), genericBare(), showParts<GenericMsg>,
     true},
};

// Bytes the message refuses go into its encoded buffer, but what an earlier
// decode set stays readable and whole (ASan sees any read of released bytes),
// also through a later decode.
TEST(MsgInt, RefusedBytesLeaveTheEarlierDecodeWhole) {
  const std::string whole = "IBM|\x66\x67|" + datafix::fieldList1();
  const std::string refused("\x00\x01", 2);
  for (const Kind& k : kKinds) {
    for (bool copy : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (copy ? " copying" : " referring"));
      std::unique_ptr<common::Msg> m = k.make(copy);
      m->setEncodedBuffer(own(k.full));
      ASSERT_EQ(k.show(*m), whole);
      EXPECT_NE(datafix::errorOf([&] { m->setEncodedBuffer(own(refused)); }), "");
      EXPECT_EQ(textOf(m->getEncodedBuffer()), refused);
      EXPECT_EQ(k.show(*m), whole);

      m->setEncodedBuffer(own(k.bare));
      EXPECT_EQ(textOf(m->getEncodedBuffer()), k.bare);
      EXPECT_EQ(k.show(*m), k.keepsEarlierParts ? whole : "||");
    }
  }
}

// A second decode leaves no part on the bytes of the first: what the second
// bytes do not carry is kept (request, generic) or cleared (response), and
// stays readable through more decodes, a clear and an assignment.
TEST(MsgInt, SecondDecodeLeavesNoPartOnReleasedBytes) {
  const std::string whole = "IBM|\x66\x67|" + datafix::fieldList1();
  for (const Kind& k : kKinds) {
    for (bool copy : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (copy ? " copying" : " referring"));
      std::unique_ptr<common::Msg> m = k.make(copy);
      m->setEncodedBuffer(own(k.full));
      for (int i = 0; i < 3; ++i) {
        m->setEncodedBuffer(own(k.bare));
        EXPECT_EQ(k.show(*m), k.keepsEarlierParts ? whole : "||");
      }
      std::unique_ptr<common::Msg> copied(m->clone());
      EXPECT_EQ(k.show(*copied), k.show(*m));
      m->setEncodedBuffer(own(k.full));
      EXPECT_EQ(k.show(*m), whole);
      m.reset();
      EXPECT_EQ(k.show(*copied), k.keepsEarlierParts ? whole : "||");
    }
  }
}

}  // namespace
}  // namespace message
}  // namespace qmx
