// Setters and masks of the containers: what each setter stores, which header
// flags follow, and what a decode keeps of it.
#include <gtest/gtest.h>

#include "ContainerFixtures.h"
#include "DataTestUtil.h"
#include "data/Array.h"
#include "data/FilterList.h"
#include "data/Map.h"
#include "data/Series.h"
#include "data/Vector.h"

using namespace qmx::data;
using datafix::borrow;
using datafix::errorOf;

TEST(ContainerSetters, FilterListDefaultTypeAndIndication) {
  FilterList t(false);
  // 255 is accepted, so the setter refuses primitive types but does not require a known container
  // type.
  t.setDefaultDataType(255);
  EXPECT_EQ(255, t.getDefaultType());
  t.setDefaultDataType(132);
  EXPECT_EQ(132, t.getDefaultType());
  // The refused values include 128, which an untouched list itself reports.
  for (unsigned char primitive : {0, 1, 15, 128}) {
    SCOPED_TRACE(int(primitive));
    EXPECT_EQ(
        "Primitive data type can not be the default data type for FilterList in class "
        "[FilterList] in method [setDefaultDataType]",
        errorOf([&] { t.setDefaultDataType(primitive); }));
    EXPECT_EQ(132, t.getDefaultType());  // not stored
  }
  t.setIndicationMask(0x01);
  t.setIndicationMask(0x00);  // nothing is ever removed
  EXPECT_EQ(0x01, t.getIndicationMask());
  // 0xFE has all bits but 0x01, the one a filter list knows, so nothing changes.
  t.setIndicationMask(0xFE);
  EXPECT_EQ(0x01, t.getIndicationMask());
  EXPECT_EQ(0x00, t.getHintMask());
  t.setTotalCountHint(200);
  EXPECT_EQ(0x01, t.getHintMask());
  EXPECT_EQ(200, t.getTotalCountHint());
  t.clear();
  EXPECT_EQ(0x00, t.getIndicationMask());
  // clear() restores the initial type directly, a value that could not be set through the setter.
  EXPECT_EQ(128, t.getDefaultType());
}

TEST(ContainerSetters, ArrayIndicationFollowsTheWidthOnly) {
  Array a(true);
  // Ignored, because the bit stands for a fixed width and none is set yet.
  a.setIndicationMask(0x01);
  EXPECT_EQ(0x00, a.getIndicationMask());
  a.setWidth(4);
  EXPECT_EQ(0x01, a.getIndicationMask());
  a.setIndicationMask(0x00);
  EXPECT_EQ(0x01, a.getIndicationMask());
  // Width 0 means no fixed width, so this is the way to clear the bit.
  a.setWidth(0);
  EXPECT_EQ(0x00, a.getIndicationMask());
}

TEST(ContainerSetters, IndicationMaskMapsToHeaderFlagsPerContainer) {
  struct Row {
    int line;
    unsigned char mask;
    uint8_t mapFlags, seriesFlags, vectorFlags;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, 0x01, 0x01, 0x01, 0x01},
    {__LINE__, 0x02, 0x02, 0x02, 0x02},
    {__LINE__, 0x04, 0x00, 0x00, 0x00},  // entries: no flag
    {__LINE__, 0x08, 0x04, 0x00, 0x04},  // permission data: a series ignores it
    {__LINE__, 0x10, 0x00, 0x00, 0x10},  // pass-through: vector only
    {__LINE__, 0x1F, 0x07, 0x03, 0x17},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // New containers for each row, since flags from an earlier mask would stay set and mix with
    // the next.
    Map m(false);
    Series s(false);
    Vector v(false);
    m.setIndicationMask(r.mask);
    s.setIndicationMask(r.mask);
    v.setIndicationMask(r.mask);
    // The mask is returned as stored, even for bits without a flag: 0x10 reads back from the map
    // while its flags stay 0. For 0x1F the map's flags are 0x01 + 0x02 + 0x04 = 0x07.
    EXPECT_EQ(r.mask, m.getIndicationMask());
    EXPECT_EQ(r.mapFlags, MapInt(m).header().flags);
    EXPECT_EQ(r.seriesFlags, SeriesInt(s).header().flags);
    EXPECT_EQ(r.vectorFlags, VectorInt(v).header().flags);
    // An empty mask leaves every flag set before.
    m.setIndicationMask(0);
    // Mask and flags are stored apart: the mask is replaced by 0, the flags only gain bits.
    EXPECT_EQ(0, m.getIndicationMask());
    EXPECT_EQ(r.mapFlags, MapInt(m).header().flags);
  }
}

TEST(ContainerSetters, HintMaskAndKeyOperations) {
  Map m(false);
  m.setKeyDataType(4);
  // The key type has no flag of its own, unlike the key field id below.
  EXPECT_EQ(0x00, MapInt(m).header().flags);
  EXPECT_EQ(4, m.getKeyDataType());
  m.setKeyFieldID(-3);
  EXPECT_EQ(0x02, m.getHintMask());
  EXPECT_EQ(-3, m.getKeyFieldID());
  // 70000 does not fit in 16 bits, so this shows that the hint is held in a wider type.
  m.setTotalCountHint(70000);
  EXPECT_EQ(0x03, m.getHintMask());
  EXPECT_EQ(70000u, m.getTotalCountHint());

  Series s(false);
  s.setTotalCountHint(3);
  EXPECT_EQ(LYNX_SRF_HAS_TOTAL_COUNT_HINT, SeriesInt(s).header().flags);
  EXPECT_EQ(0x01, s.getHintMask());
  Vector v(false);
  v.setTotalCountHint(3);
  EXPECT_EQ(LYNX_VTF_HAS_TOTAL_COUNT_HINT, VectorInt(v).header().flags);
  EXPECT_EQ(0x01, v.getHintMask());
}

TEST(ContainerSetters, ADecodeAddsMaskBitsAndNeverClearsOne) {
  std::string sr = datafix::seriesGood();  // summary only, no rows
  Series s(false);
  s.setIndicationMask(0x08);
  s.setEncodedBuffer(borrow(sr));
  // The stored 0x08 joins the summary bit 0x02 from the bytes, giving 0x0A. With no rows, 0x04 is
  // not added.
  EXPECT_EQ(0x0A, s.getIndicationMask());
}
