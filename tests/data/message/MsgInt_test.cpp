// The container type mapping of message parts, run in both directions, and
// the filling of a part from wire bytes.
#include "data/message/MsgInt.h"

#include <gtest/gtest.h>

#include <string>

#include "../ContainerFixtures.h"
#include "../DataTestUtil.h"
#include "data/DataBuffer.h"
#include "data/DataInt.h"
#include "data/DataSlot.h"
#include "data/DataTypes.h"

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

}  // namespace
}  // namespace message
}  // namespace qmx
