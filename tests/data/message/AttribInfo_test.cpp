// Attribute info: hint bits, copy and reference mode of the attribute value,
// assignment and clone, and the key parts decoding sets in place.
#include "data/message/AttribInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../ContainerFixtures.h"
#include "../DataTestUtil.h"
#include "data/Array.h"
#include "data/DataBuffer.h"
#include "data/DataInt.h"
#include "data/DataTypes.h"
#include "data/FieldList.h"
#include "data/Map.h"
#include "data/NoData.h"
#include "data/message/MsgInt.h"

namespace qmx {
namespace message {
namespace {

using common::Buffer;
using common::Data;
using data::DataInt;

// Both refusals in the setAttrib() test below, for a primitive and for an array, must give this
// text word for word.
const char kBadAttrib[] = "Data passed in method AttribInfo::setAttrib() has invalid data format.";

// Builds the string from pointer and size, so zero bytes inside the payload count, and the result
// is a snapshot that later changes to the value's bytes can't alter.
std::string bytesOf(const Data& d) {
  const Buffer& b = d.getEncodedBuffer();
  return std::string(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getSize()));
}

TEST(AttribInfo, NewAndClearedInfoHasNameTypeOneAndTheContainerAsAttribute) {
  AttribInfo info(true);
  EXPECT_EQ(info.getHintMask(), 0);
  EXPECT_EQ(info.getNameType(), 1);
  const Data& a = info.getAttrib();
  EXPECT_EQ(DataInt::dataTypeOf(a), data::kNoDataType);
  // Compares addresses, not contents: a second call must hand back the same object.
  EXPECT_EQ(&info.getAttrib(), &a);  // the container stays the current attribute

  info.setName("IBM.N");
  info.setNameType(7);
  info.setServiceName("FEED");
  info.setIdentifier(-5);
  info.setFilter(9);
  // An exact match of the whole mask: each setter raised its own bit, and reading the attribute
  // above raised none, so AttribFlag is absent.
  EXPECT_EQ(info.getHintMask(), AttribInfo::NameFlag | AttribInfo::NameTypeFlag |
                                    AttribInfo::ServiceNameFlag | AttribInfo::IdentifierFlag |
                                    AttribInfo::FilterFlag);
  info.clear();
  EXPECT_EQ(info.getHintMask(), 0);
  EXPECT_EQ(info.getNameType(), 1);  // back to 1, not 0
  EXPECT_TRUE(info.getName().empty());
  EXPECT_TRUE(info.getServiceName().empty());
  EXPECT_EQ(info.getIdentifier(), 0);
  EXPECT_EQ(info.getFilter(), 0u);
}

TEST(AttribInfo, SetAttribRefusesPrimitivesAndArraysAndAcceptsContainers) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    AttribInfo info(copy);
    data::DataBuffer primitive(true);
    primitive.setFromString("12", data::DataBuffer::Int32Enum, 0);
    EXPECT_EQ(datafix::errorOf([&] { info.setAttrib(primitive); }), kBadAttrib);
    data::Array array(true);
    EXPECT_EQ(datafix::errorOf([&] { info.setAttrib(array); }), kBadAttrib);
    // The check on the type has to come before any change, or a refused value would leave
    // AttribFlag set.
    EXPECT_EQ(info.getHintMask(), 0);  // unchanged

    // A value without any bytes still counts as an attribute: the flag says that one was set, not
    // that it has content.
    data::NoData empty(true);
    info.setAttrib(empty);
    EXPECT_EQ(info.getHintMask(), AttribInfo::AttribFlag);
    const std::string fl = datafix::fieldList1();
    data::FieldList list(false);
    list.setEncodedBuffer(datafix::borrow(fl));
    info.setAttrib(list);
    data::Map map(false);
    const std::string mp = datafix::mapGood();
    map.setEncodedBuffer(datafix::borrow(mp));
    info.setAttrib(map);
    // Each accepted value replaces the one before, across classes too: after empty, field list and
    // map, the map's type is what is read back.
    EXPECT_EQ(DataInt::dataTypeOf(info.getAttrib()), data::kMapType);
  }
}

TEST(AttribInfo, CopyModeCopiesTheValueReferenceModeKeepsIt) {
  std::string fl = datafix::fieldList1();
  data::FieldList list(false);
  list.setEncodedBuffer(datafix::borrow(fl));
  // Minor version 3 is set so that the check on the copy shows the version travelling with the
  // bytes.
  list.setAssociatedMetaInfo(14, 3);

  AttribInfo byRef(false);
  byRef.setAttrib(list);
  EXPECT_EQ(&byRef.getAttrib(), &list);

  AttribInfo byCopy(true);
  byCopy.setAttrib(list);
  const Data& copy = byCopy.getAttrib();
  EXPECT_NE(&copy, &list);
  EXPECT_EQ(DataInt::dataTypeOf(copy), data::kFieldListType);
  EXPECT_EQ(DataInt::minorVersionOf(copy), 3);
  // Writes one byte in place, so the list, which borrows this string, sees 0x55 at index 7. By
  // reference that shows through; the copy still equals a freshly made payload.
  fl[7] = 0x55;  // the caller's bytes change; the copy does not
  EXPECT_EQ(bytesOf(copy), datafix::fieldList1());
  EXPECT_EQ(bytesOf(byRef.getAttrib())[7], 0x55);
}

// An opaque, XML or ANSI attribute copied into the container stays one, so it
// goes out under its own container type and not as "not provided".
TEST(AttribInfo, CopiesOfADataBufferKeepItsDataBufferType) {
  const unsigned char raw[] = {1, 2, 3};
  for (unsigned char type :
       {data::DataBuffer::OpaqueEnum, data::DataBuffer::XMLEnum, data::DataBuffer::ANSI_PageEnum}) {
    SCOPED_TRACE(int(type));
    data::DataBuffer opaque(true);
    opaque.setBuffer(Buffer(raw, 3), type);
    AttribInfo info(true);
    info.setAttrib(opaque);
    // The wire type is the data type code less 128, the same step that turns a field list, 132,
    // into wire type 4.
    EXPECT_EQ(wireContainerTypeOf(info.getAttrib()), type - 128);
    EXPECT_EQ(bytesOf(info.getAttrib()), std::string("\1\2\3"));

    // A second copy, from one info's container into another's: the type must survive this step as
    // well as setAttrib().
    AttribInfo assigned(true);
    assigned = info;
    EXPECT_EQ(wireContainerTypeOf(assigned.getAttrib()), type - 128);
    EXPECT_EQ(bytesOf(assigned.getAttrib()), std::string("\1\2\3"));
  }
}

TEST(AttribInfo, AssignmentCopiesFlaggedPartsAndTheFilterAlways) {
  AttribInfo target(true);
  target.setIdentifier(77);
  target.setFilter(5);
  target.setName("OLD");
  AttribInfo source(true);  // name only; its filter 0 has no bit
  source.setName("N");
  target = source;
  // The filter goes from 5 to 0 although the source has no FilterFlag, while the identifier,
  // equally unflagged in the source, stays 77.
  EXPECT_EQ(target.getFilter(), 0u);
  EXPECT_EQ(target.getIdentifier(), 77);
  EXPECT_EQ(target.getName(), "N");
  // The mask is the source's, not a union of both. The 77 is therefore still stored but no longer
  // flagged, so a reader has to check the mask before trusting a value.
  EXPECT_EQ(target.getHintMask(), AttribInfo::NameFlag);

  AttribInfo byRef(false);
  byRef = source;  // the copy mode comes over too
  EXPECT_TRUE(byRef.getCopyMode());
}

TEST(AttribInfo, AssignmentWithoutAttribFlagLeavesTheTargetsAttribute) {
  std::string fl = datafix::fieldList1();
  data::FieldList list(false);
  list.setEncodedBuffer(datafix::borrow(fl));
  AttribInfo target(true);
  target.setAttrib(list);
  // Kept as an address, to show that assignment neither swaps nor rebuilds the attribute object
  // when the source carries no AttribFlag.
  const Data* before = &target.getAttrib();
  AttribInfo source(true);
  source.setIdentifier(3);
  target = source;
  EXPECT_EQ(&target.getAttrib(), before);
  EXPECT_EQ(bytesOf(target.getAttrib()), fl);
}

TEST(AttribInfo, CloneOfAReferenceInfoOwnsTheAttributeBytesAndStaysByReference) {
  std::string fl = datafix::fieldList1();
  data::FieldList list(false);
  list.setEncodedBuffer(datafix::borrow(fl));
  AttribInfo info(false);
  info.setAttrib(list);
  info.setName("X");
  std::unique_ptr<AttribInfo> copy(info.clone());
  EXPECT_NE(&copy->getAttrib(), &list);
  // Zeroes the bytes the original list borrows; the clone can still match the old payload just
  // because it holds its own.
  fl.assign(fl.size(), '\0');
  EXPECT_EQ(bytesOf(copy->getAttrib()), datafix::fieldList1());
  EXPECT_FALSE(copy->getCopyMode());
  // Getting back the address of this new object proves that the clone kept reference mode, even
  // though its first attribute was a deep copy.
  data::FieldList other(false);
  copy->setAttrib(other);
  EXPECT_EQ(&copy->getAttrib(), &other);
}

// Decoded names: copied in copy mode, so the info outlives the wire bytes
// (ASan sees a read of freed bytes otherwise); referred to in reference mode.
TEST(AttribInfo, DecodedNameIsCopiedInCopyModeAndReferredToOtherwise) {
  AttribInfo copying(false);  // the info's own mode plays no part here
  AttribInfo referring(false);
  {
    // Five characters with no terminating zero, so the length passed along is what bounds the
    // name.
    std::unique_ptr<char[]> wire(new char[5]{'I', 'B', 'M', '.', 'N'});
    AttribInfoInt(copying).setNameFromWire(wire.get(), 5, true);
    AttribInfoInt(referring).setNameFromWire(wire.get(), 5, false);
    // Has to be checked inside this block: once the array is freed, the referring info's name
    // dangles, so it isn't read again below.
    EXPECT_EQ(referring.getName().data(), wire.get());
    EXPECT_NE(copying.getName().data(), wire.get());
  }
  EXPECT_EQ(copying.getName(), "IBM.N");
  EXPECT_EQ(copying.getHintMask(), AttribInfo::NameFlag);

  common::QMX_String service("FEED");
  AttribInfoInt(copying).setServiceNameFromWire(service, true);
  service = "OTHER";
  EXPECT_EQ(copying.getServiceName(), "FEED");
}

TEST(AttribInfo, DecodedAttributeFollowsTheCopyModeAndARefusedTypeChangesNothing) {
  std::string fl = datafix::fieldList1();
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    AttribInfo info(copy);
    // Wire type 4 becomes class code 132, a field list; 14 and 1 are the major and minor version
    // the value takes on.
    AttribInfoInt(info).setAttribFromWire(4, fl.data(), static_cast<uint32_t>(fl.size()), 14, 1,
                                          copy);
    const Data& a = info.getAttrib();
    EXPECT_EQ(DataInt::dataTypeOf(a), data::kFieldListType);
    EXPECT_EQ(DataInt::minorVersionOf(a), 1);
    // The address comparison must be true in reference mode and false in copy mode, hence the
    // match against !copy.
    EXPECT_EQ(a.getEncodedBuffer().getData() == reinterpret_cast<unsigned char*>(&fl[0]), !copy);
    EXPECT_EQ(info.getHintMask(), AttribInfo::AttribFlag);

    // Wire type 12 would be code 140, which has no value class. The message names FieldList
    // because that is the class the container holds when the morph is refused.
    EXPECT_EQ(datafix::errorOf(
                  [&] { AttribInfoInt(info).setAttribFromWire(12, fl.data(), 1, 14, 0, copy); }),
              "Unsupported functionality in class [FieldList] in method ['shallowMorph']");
    EXPECT_EQ(&info.getAttrib(), &a);
    EXPECT_EQ(bytesOf(info.getAttrib()), fl);

    info.clear();  // forgets the bytes, keeps the class
    // Unlike a new info, a cleared one can report a type other than kNoDataType, so the type alone
    // doesn't tell whether an attribute is present; the hint mask does.
    EXPECT_EQ(DataInt::dataTypeOf(info.getAttrib()), data::kFieldListType);
    EXPECT_EQ(info.getAttrib().getEncodedBuffer().getSize(), 0);
  }
}

}  // namespace
}  // namespace message
}  // namespace qmx
