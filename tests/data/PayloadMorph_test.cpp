// Payload morphing: every code to every code (run under ASan and LSan, so a
// value destroyed by the wrong class shows as a leak), same-class morphs that
// only clear and keep an own block, retagging to 128/129, and refused codes.
#include <gtest/gtest.h>

#include <string>

#include "ContainerFixtures.h"
#include "DataTestUtil.h"
#include "data/Array.h"
#include "data/DataBuffer.h"
#include "data/DataInt.h"
#include "data/DataSlot.h"
#include "data/ElementList.h"
#include "data/FieldList.h"
#include "data/FilterList.h"
#include "data/Map.h"
#include "data/NoData.h"
#include "data/Series.h"
#include "data/Vector.h"

using namespace qmx::data;
using datafix::borrow;
using datafix::errorOf;
using qmx::common::Data;

namespace {

const unsigned char kCodes[] = {15, 128, 129, 132, 133, 135, 136, 137, 138, 139};

// The code of the class the value really is.
unsigned char realClass(const Data& d) {
  if (dynamic_cast<const Array*>(&d)) return 15;
  if (dynamic_cast<const NoData*>(&d)) return 128;
  if (dynamic_cast<const FieldList*>(&d)) return 132;
  if (dynamic_cast<const ElementList*>(&d)) return 133;
  if (dynamic_cast<const FilterList*>(&d)) return 135;
  if (dynamic_cast<const Vector*>(&d)) return 136;
  if (dynamic_cast<const Map*>(&d)) return 137;
  if (dynamic_cast<const Series*>(&d)) return 138;
  if (dynamic_cast<const DataBuffer*>(&d)) return 139;
  return 0;
}

std::string bytesFor(unsigned char code) {
  switch (code) {
    case 15:
      return datafix::arrayGood();
    case 132:
      return datafix::fieldListGood();
    case 133:
      return datafix::elementListGood();
    case 135:
      return datafix::filterListGood();
    case 136:
      return datafix::vectorGood();
    case 137:
      return datafix::mapGood();
    case 138:
      return datafix::seriesGood();
    default:
      return datafix::fieldList1();
  }
}

// Gives the value owned bytes and, for the containers with summary data, an
// owned summary object: what a destruction by the wrong class would leak.
void fill(Data& d, const std::string& bytes) {
  DataInt(d).setEncodedBytes(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
  if (auto* m = dynamic_cast<Map*>(&d)) m->getSummaryData();
  if (auto* s = dynamic_cast<Series*>(&d)) s->getSummaryData();
  if (auto* v = dynamic_cast<Vector*>(&d)) v->getSummaryData();
  if (auto* f = dynamic_cast<FieldList*>(&d)) f->getStandardDataCount();
  if (auto* h = dynamic_cast<DataBuffer*>(&d)) {
    // A holder owns more than its bytes: its own copy and its text area.
    qmx::common::Buffer text(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()));
    h->setBuffer(text, DataBuffer::StringAsciiEnum);
    h->getAsString();
  }
}

}  // namespace

TEST(PayloadMorph, EveryCodeToEveryCode) {
  for (bool copyMode : {false, true}) {
    for (unsigned char from : kCodes) {
      for (unsigned char to : kCodes) {
        SCOPED_TRACE(testing::Message() << int(from) << " -> " << int(to) << " copy " << copyMode);
        DataSlot slot(copyMode);
        Data& before = FieldListInt::shallowMorph(slot, from);
        std::string bytes = bytesFor(from);
        fill(before, bytes);
        unsigned char fromClass = realClass(before);

        Data& after = FieldListInt::shallowMorph(slot, to);
        EXPECT_EQ(&slot.get(), &after);
        DataInt a(after);
        EXPECT_EQ(to, a.dataType());
        EXPECT_EQ(copyMode, a.copyMode());
        bool retagged = (to == 128 || to == 129) && from != to;
        bool untouched = from == 129 && to == 129;
        if (retagged || untouched) {
          // The value keeps its class, bytes and state.
          EXPECT_EQ(fromClass, realClass(after));
          EXPECT_EQ(bytes.size(), a.encData().length);
          EXPECT_EQ(2, a.encState());
        } else {
          EXPECT_EQ(to == 129 ? 128 : to, realClass(after));
          EXPECT_EQ(0u, a.encData().length);
          EXPECT_EQ(0, a.encState());
          EXPECT_EQ(14, a.majorVersion());
        }
        // Whatever the slot holds now can be morphed again.
        Data& again = FieldListInt::shallowMorph(slot, 137);
        EXPECT_EQ(137, realClass(again));
        EXPECT_EQ(copyMode, DataInt(again).copyMode());
      }
    }
  }
}

TEST(PayloadMorph, SameClassOnlyClearsAndKeepsTheOwnBlock) {
  for (unsigned char code : {15, 132, 133, 135, 136, 137, 138}) {
    SCOPED_TRACE(int(code));
    DataSlot slot(true);
    Data& d = FieldListInt::shallowMorph(slot, code);
    std::string bytes = bytesFor(code);
    d.setEncodedBuffer(borrow(bytes));  // copy mode: an own block
    fill(d, bytes);
    const char* block = DataInt(d).encData().data;
    Data& same = FieldListInt::shallowMorph(slot, code);
    EXPECT_EQ(&d, &same);
    EXPECT_EQ(code, DataInt(same).dataType());
    EXPECT_EQ(0u, DataInt(same).encData().length);
    EXPECT_EQ(block, DataInt(same).encData().data);
    EXPECT_FALSE(DataInt(same).headerDecoded());
  }
  DataSlot slot(false);
  FieldList& f = static_cast<FieldList&>(FieldListInt::shallowMorph(slot, 132));
  std::string fl = datafix::fieldListGood();
  f.setEncodedBuffer(borrow(fl));
  EXPECT_EQ(2u, f.getStandardDataCount());
  FieldListInt::shallowMorph(slot, 132);
  EXPECT_EQ(0u, f.getStandardDataCount());
  EXPECT_EQ(0, f.getInfoDictID());
}

TEST(PayloadMorph, RetaggedValuesKeepTheirContentUntilTheNextMorph) {
  DataSlot slot(false);
  FieldList& f = static_cast<FieldList&>(FieldListInt::shallowMorph(slot, 132));
  std::string fl = datafix::fieldListGood();
  f.setEncodedBuffer(borrow(fl));
  EXPECT_EQ(3, f.getInfoDictID());
  FieldListInt::shallowMorph(slot, 128);
  EXPECT_EQ(128, DataInt(slot.get()).dataType());
  EXPECT_EQ(3, f.getInfoDictID());  // still the field list
  Data& e = FieldListInt::shallowMorph(slot, 133);
  EXPECT_EQ(133, realClass(e));

  // 128 onto a value tagged 128 but still of another class empties it for real.
  FieldListInt::shallowMorph(slot, 128);
  Data& empty = FieldListInt::shallowMorph(slot, 128);
  EXPECT_EQ(128, realClass(empty));
  EXPECT_TRUE(empty.isBlank());

  // 129 onto 129 does nothing at all; from 129 a map builds normally.
  FieldListInt::shallowMorph(slot, 129);
  std::string some = datafix::fieldList1();
  slot.get().setEncodedBuffer(borrow(some));
  FieldListInt::shallowMorph(slot, 129);
  EXPECT_EQ(some.size(), DataInt(slot.get()).encData().length);
  EXPECT_EQ(137, realClass(FieldListInt::shallowMorph(slot, 137)));
}

TEST(PayloadMorph, RefusedCodesChangeNothing) {
  DataSlot slot(true);
  Data& f = FieldListInt::shallowMorph(slot, 132);
  std::string fl = datafix::fieldListGood();
  f.setEncodedBuffer(borrow(fl));
  for (int code : {0, 5, 14, 16, 127, 130, 131, 134, 140, 200, 255}) {
    SCOPED_TRACE(code);
    EXPECT_EQ("Unsupported functionality in class [FieldList] in method ['shallowMorph']",
              errorOf([&] { FieldListInt::shallowMorph(slot, static_cast<unsigned char>(code)); }));
    EXPECT_EQ(&f, &slot.get());
    EXPECT_EQ(132, DataInt(slot.get()).dataType());
    EXPECT_EQ(fl.size(), DataInt(slot.get()).encData().length);
  }
}
