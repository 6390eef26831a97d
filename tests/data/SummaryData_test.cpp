// Summary data of maps, series and vectors: read back as value objects in
// copy and reference mode, set from another value at the same and another
// wire version, written into the container's own 327,680-byte block, and the
// exact texts of every refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ContainerFixtures.h"
#include "DataTestUtil.h"
#include "data/Array.h"
#include "data/DataBuffer.h"
#include "data/DataInt.h"
#include "data/ElementList.h"
#include "data/FieldList.h"
#include "data/Map.h"
#include "data/NoData.h"
#include "data/Series.h"
#include "data/Vector.h"

using namespace qmx::data;
using datafix::borrow;
using datafix::errorOf;
using qmx::common::Data;

namespace {

bool inside(const XnlBuffer& part, const XnlBuffer& whole) {
  return part.data >= whole.data && part.data + part.length <= whole.data + whole.length;
}
std::string text(const XnlBuffer& b) { return std::string(b.data, b.length); }

// A field list that holds complete bytes (borrowed from `bytes`).
struct PreEncoded {
  std::string bytes;
  FieldList list{false};
  explicit PreEncoded(std::string b, unsigned char major = 14, unsigned char minor = 0)
      : bytes(std::move(b)) {
    list.setEncodedBuffer(borrow(bytes));
    list.setAssociatedMetaInfo(major, minor);
  }
};

}  // namespace

TEST(SummaryData, ReadBackOncePerEncodingInBothModes) {
  std::string mp = datafix::mapGood();
  for (bool copyMode : {false, true}) {
    SCOPED_TRACE(copyMode);
    Map m(copyMode);
    m.setEncodedBuffer(borrow(mp));
    m.setAssociatedMetaInfo(14, 1);
    const Data& s = m.getSummaryData();
    EXPECT_EQ(&s, &m.getSummaryData());  // made once
    DataInt in(const_cast<Data&>(s));
    EXPECT_EQ(132, in.dataType());
    EXPECT_EQ(2, in.encState());
    EXPECT_EQ(copyMode, in.copyMode());
    EXPECT_EQ(copyMode, in.ownsEncData());
    EXPECT_EQ(14, in.majorVersion());
    EXPECT_EQ(1, in.minorVersion());
    EXPECT_EQ(datafix::fieldList1(), text(in.encData()));
    // Reference mode points into the container's bytes; copy mode has its own.
    EXPECT_EQ(!copyMode, inside(in.encData(), DataInt(m).encData()));
    EXPECT_EQ(1u, static_cast<const FieldList&>(s).getStandardDataCount());
  }
}

TEST(SummaryData, WithoutSummaryTheDataFormatStillGivesTheObject) {
  std::string noFormat = datafix::bytes({0x00, 0x00, 0x00, 0x00, 0x00});
  Map m(false);
  m.setEncodedBuffer(borrow(noFormat));
  const Data& s = m.getSummaryData();
  EXPECT_NE(nullptr, dynamic_cast<const NoData*>(&s));
  EXPECT_TRUE(s.isBlank());

  std::string sets = datafix::mapSetDefs();  // field-list format, no summary
  Map f(true);
  f.setEncodedBuffer(borrow(sets));
  const Data& fs = f.getSummaryData();
  EXPECT_NE(nullptr, dynamic_cast<const FieldList*>(&fs));
  EXPECT_TRUE(fs.isBlank());

  std::string opaque = datafix::bytes({0x00, 0x02, 0x00, 0x00});  // opaque format
  Series o(false);
  o.setEncodedBuffer(borrow(opaque));
  EXPECT_EQ("Unknown dataType of _summaryData in class [Series] in method [getSummaryData()]",
            errorOf([&] { o.getSummaryData(); }));
}

TEST(SummaryData, CopyModeCopiesAPreEncodedSummary) {
  Map m(true);
  {
    PreEncoded s(datafix::fieldList1());
    m.setSummaryData(s.list);
    s.bytes.assign(s.bytes.size(), '\0');  // the caller's bytes change
  }                                        // and go
  EXPECT_EQ(4, MapInt(m).header().dataFormat);
  EXPECT_EQ(datafix::fieldList1(), text(MapInt(m).header().summaryData));
  const Data& own = m.getSummaryData();
  EXPECT_EQ(1u, static_cast<const FieldList&>(own).getStandardDataCount());
}

TEST(SummaryData, CopyModeReencodesASummaryOfAnotherVersion) {
  Vector v(true);
  PreEncoded s(datafix::fieldList2(), 14, 1);
  v.setSummaryData(s.list);
  const Data& own = v.getSummaryData();
  DataInt in(const_cast<Data&>(own));
  EXPECT_EQ(14, in.majorVersion());  // its bytes are in the container's version
  EXPECT_EQ(0, in.minorVersion());
  EXPECT_TRUE(in.ownsEncData());
  EXPECT_NE(s.list.getEncodedBuffer().getData(),
            reinterpret_cast<const unsigned char*>(in.encData().data));
  EXPECT_EQ(2u, static_cast<const FieldList&>(own).getStandardDataCount());
}

TEST(SummaryData, ReferenceModeKeepsTheCallersObject) {
  Series sr(false);
  PreEncoded s(datafix::fieldList1());
  sr.setSummaryData(s.list);
  // No copy: the header slice is the summary's own bytes.
  EXPECT_EQ(DataInt(s.list).encData().data, SeriesInt(sr).header().summaryData.data);
  EXPECT_EQ(4, SeriesInt(sr).header().dataFormat);
  s.bytes[6] = 0x56;  // a change of the caller's bytes shows through
  EXPECT_EQ(0x56, SeriesInt(sr).header().summaryData.data[6]);

  // A summary object read back in reference mode reads the container's
  // (here borrowed) bytes as they are now.
  std::string mp = datafix::mapGood();
  Map m(false);
  m.setEncodedBuffer(borrow(mp));
  const Data& summary = m.getSummaryData();
  mp[12] = 0x77;
  EXPECT_EQ(0x77, DataInt(const_cast<Data&>(summary)).encData().data[6]);

  Series other(false);
  PreEncoded newer(datafix::fieldList1(), 14, 2);
  EXPECT_EQ(
      "Unable to pass in summary data of different version as reference in class [Series] in "
      "method [setSummaryData()]",
      errorOf([&] { other.setSummaryData(newer.list); }));
}

TEST(SummaryData, RefusalsCarryTheirExactTexts) {
  // Copy mode needs complete bytes.
  Map copy(true);
  FieldList empty(false);
  EXPECT_EQ("Pre-encoded data is required in class [Map] in method [setSummaryData()]",
            errorOf([&] { copy.setSummaryData(empty); }));

  // A second summary of another type changes nothing.
  Map m(true);
  PreEncoded first(datafix::fieldList1());
  m.setSummaryData(first.list);
  std::string el = datafix::elementListGood();
  ElementList e(false);
  e.setEncodedBuffer(borrow(el));
  EXPECT_EQ(
      "Summary Data Type does NOT match Set Definition Data Type in class [Map] in method "
      "[setSummaryData()]",
      errorOf([&] { m.setSummaryData(e); }));
  EXPECT_EQ(4, MapInt(m).header().dataFormat);
  EXPECT_EQ(datafix::fieldList1(), text(MapInt(m).header().summaryData));

  // A summary whose class code is not a value class.
  Map u(true);
  NoData odd(false);
  std::string some = datafix::fieldList1();
  odd.setEncodedBuffer(borrow(some));
  DataInt(odd).setDataType(130);
  EXPECT_EQ("Unknown dataType of passed in summaryData in class [Map] in method [setSummaryData()]",
            errorOf([&] { u.setSummaryData(odd); }));

  // Re-encoding that the codec refuses (an array at another version).
  Series s(true);
  std::string arr = datafix::arrayGood();
  Array a(false);
  a.setEncodedBuffer(borrow(arr));
  a.setAssociatedMetaInfo(14, 3);
  EXPECT_EQ(
      "Reencode summary data with different version failed. in class [Series] in method "
      "[setSummaryData()]",
      errorOf([&] { s.setSummaryData(a); }));
}

TEST(SummaryData, DefinitionsMustComeBeforeASummaryToEncode) {
  FieldList linked(false);
  Map m(false);
  m.setIndicationMask(0x01);
  EXPECT_EQ(
      "DataDefinitions MUST be encoded before setting SummaryData in class [Map] in method "
      "[setSummaryData()]",
      errorOf([&] { m.setSummaryData(linked); }));
  Series s(false);
  s.setIndicationMask(0x01);
  EXPECT_EQ(
      "DataDefinitions MUST be encoded before setting SummaryData in class [Series] in method "
      "[setSummaryData()]",
      errorOf([&] { s.setSummaryData(linked); }));
  Vector v(false);
  v.setIndicationMask(0x01);
  EXPECT_EQ(
      "Encode DataDefinitions before setting SummaryData in class [Vector] in method "
      "[setSummaryData()]",
      errorOf([&] { v.setSummaryData(linked); }));

  // The flag without the mask bit: the encoder cannot start.
  Vector w(false);
  w.setIndicationMask(0x01);
  w.setIndicationMask(0x00);
  EXPECT_EQ(
      "Not ready to encode Summary Data while initializing encode for Vector in class [Vector] "
      "in method [setSummaryData]",
      errorOf([&] { w.setSummaryData(linked); }));
}

TEST(SummaryData, SpecialTypes) {
  // An empty payload leaves the data format unset, so any later type fits.
  Map m(false);
  NoData none(false);
  std::string nothing;
  none.setEncodedBuffer(borrow(nothing));  // complete (empty) bytes
  m.setSummaryData(none);
  EXPECT_EQ(0, MapInt(m).header().dataFormat);
  std::string el = datafix::elementListGood();
  ElementList e(false);
  e.setEncodedBuffer(borrow(el));
  m.setSummaryData(e);
  EXPECT_EQ(5, MapInt(m).header().dataFormat);

  // An array stores format 143 and reads back as an array.
  Series s(false);
  std::string arr = datafix::arrayGood();
  Array a(false);
  a.setEncodedBuffer(borrow(arr));
  s.setSummaryData(a);
  EXPECT_EQ(143, SeriesInt(s).header().dataFormat);
  const Data& back = s.getSummaryData();
  ASSERT_NE(nullptr, dynamic_cast<const Array*>(&back));
  EXPECT_EQ(4, static_cast<const Array&>(back).getWidth());
}

TEST(SummaryData, ATopLevelContainerEncodesIntoItsOwnBlock) {
  Map m(false);
  m.setIndicationMask(0x02);
  FieldList linked(false);
  m.setSummaryData(linked);  // not pre-encoded: begins the encoding, links
  DataInt mi(m);
  EXPECT_EQ(1, mi.encState());
  EXPECT_EQ(327680u, mi.encCapacity());
  EXPECT_TRUE(mi.ownsEncData());
  EXPECT_EQ(&m, DataInt(linked).parent());
  EXPECT_EQ(LYNX_ES_SUMMARY, mi.encIter().state);
  int header = m.getEncodedBuffer().getSize();  // only what is written so far
  EXPECT_GT(header, 0);
  EXPECT_LT(header, 16);
  const char* block = mi.encData().data;

  // Now the summary bytes themselves.
  PreEncoded s(datafix::fieldList2());
  m.setSummaryData(s.list);
  EXPECT_NE(LYNX_ES_SUMMARY, mi.encIter().state);
  const qmx::common::Buffer& out = m.getEncodedBuffer();
  std::string written(reinterpret_cast<const char*>(out.getData()), out.getSize());
  EXPECT_NE(std::string::npos, written.find(datafix::fieldList2()));
  EXPECT_GE(out.getSize(), header + static_cast<int>(datafix::fieldList2().size()));

  // Cleared and started again, the block is reused.
  m.clear();
  m.setIndicationMask(0x02);
  FieldList again(false);
  m.setSummaryData(again);
  EXPECT_EQ(block, mi.encData().data);
  EXPECT_EQ(327680u, mi.encCapacity());
}

TEST(SummaryData, ASummaryThatDoesNotFitIsRefusedAndTheEncoderStillWaits) {
  Series s(false);
  s.setIndicationMask(0x02);
  FieldList linked(false);
  s.setSummaryData(linked);
  int before = s.getEncodedBuffer().getSize();

  // 40,000 bytes fit the block but not the summary's 15-bit length; 64 KiB
  // and more once advanced the position by a 16-bit count.
  for (size_t n : {size_t{40000}, size_t{70000}}) {
    SCOPED_TRACE(n);
    PreEncoded big(std::string(n, '\x08'));
    EXPECT_EQ(
        "Too much data in buffer while initializing encode for Series in class [Series] in "
        "method [setSummaryData]",
        errorOf([&] { s.setSummaryData(big.list); }));
    EXPECT_EQ(before, s.getEncodedBuffer().getSize());
    EXPECT_EQ(LYNX_ES_SUMMARY, DataInt(s).encIter().state);
  }
  // More than the room left.
  PreEncoded huge(std::string(330000, '\x08'));
  EXPECT_EQ(
      "Buffer too small while initializing encode for Series in class [Series] in method "
      "[setSummaryData]",
      errorOf([&] { s.setSummaryData(huge.list); }));
  EXPECT_EQ(before, s.getEncodedBuffer().getSize());

  // A summary that fits still completes.
  PreEncoded small(datafix::fieldList1());
  s.setSummaryData(small.list);
  EXPECT_GE(s.getEncodedBuffer().getSize(),
            before + static_cast<int>(datafix::fieldList1().size()));
  EXPECT_NE(LYNX_ES_SUMMARY, DataInt(s).encIter().state);
}

TEST(SummaryData, AHolderSummaryTakesItsFormatFromTheTypeItHolds) {
  std::string opaque = "\x01\x02\x03";
  qmx::common::Buffer bytes(reinterpret_cast<const unsigned char*>(opaque.data()), 3);
  DataBuffer holder(false);
  holder.setBuffer(bytes, DataBuffer::OpaqueEnum);

  Vector ref(false);
  ref.setSummaryData(holder);
  EXPECT_EQ(2, VectorInt(ref).header().dataFormat);  // opaque

  Vector copy(true);
  copy.setSummaryData(holder);
  EXPECT_EQ(2, VectorInt(copy).header().dataFormat);
  const auto* own = dynamic_cast<const DataBuffer*>(&copy.getSummaryData());
  ASSERT_NE(nullptr, own);
  EXPECT_EQ(DataBuffer::OpaqueEnum, own->getDataBufferType());
  EXPECT_EQ(opaque, text(DataInt(const_cast<DataBuffer&>(*own)).encData()));
}

TEST(SummaryData, BeginningItsOwnEncodingDropsWhatWasDecodedFromTheOldBytes) {
  // Reference mode, but the bytes were deep-copied into an own block.
  std::string mp = datafix::mapGood();
  Map source(false);
  source.setEncodedBuffer(borrow(mp));
  Map m(false);
  DataInt(m).copyEncMsgData(source);
  const Data& old = m.getSummaryData();  // points into the own block
  EXPECT_EQ(1u, static_cast<const FieldList&>(old).getStandardDataCount());
  m.setIndicationMask(0x02);
  FieldList linked(false);
  m.setSummaryData(linked);  // replaces the block with the encoding block
  EXPECT_EQ(327680u, DataInt(m).encCapacity());
  EXPECT_EQ(&m, DataInt(linked).parent());
  // The old summary object, which pointed into the freed block, is gone.
  EXPECT_TRUE(m.getSummaryData().isBlank());
}
