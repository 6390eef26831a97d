// Container headers decoded lazily from hand-written bytes: a good, an empty
// and a cut value of every container, each getter checked against the exact
// exception text; set data without a definition; failures that repeat until
// good bytes come; new bytes that replace a decoded header.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ContainerFixtures.h"
#include "DataTestUtil.h"
#include "data/Array.h"
#include "data/DataInt.h"
#include "data/ElementList.h"
#include "data/FieldList.h"
#include "data/FilterList.h"
#include "data/Map.h"
#include "data/Series.h"
#include "data/Vector.h"

using namespace qmx::data;
using datafix::borrow;
using datafix::errorOf;
using qmx::common::Data;

namespace {

// Every getter of a container, so that each one is shown to decode first.
std::vector<std::function<void(const Data&)>> gettersOf(unsigned char type) {
  // The number picks the class that the casts below take for granted. A static_cast checks nothing
  // at run time, so the object must come from make() with the same number. Results are dropped,
  // because the callers look at whether a call raises.
  switch (type) {
    case 133: {
      auto e = [](const Data& d) -> const ElementList& {
        return static_cast<const ElementList&>(d);
      };
      // Each lambda copies e by value, so the stored functions stay valid after this call has
      // returned.
      return {[=](const Data& d) { e(d).getHintMask(); },
              [=](const Data& d) { e(d).getContentMask(); },
              [=](const Data& d) { e(d).getStandardDataCount(); },
              [=](const Data& d) { e(d).getDataDefID(); },
              [=](const Data& d) { e(d).getElementListNum(); }};
    }
    case 132: {
      auto f = [](const Data& d) -> const FieldList& { return static_cast<const FieldList&>(d); };
      return {[=](const Data& d) { f(d).getHintMask(); },
              [=](const Data& d) { f(d).getContentMask(); },
              [=](const Data& d) { f(d).getStandardDataCount(); },
              [=](const Data& d) { f(d).getInfoFieldListNum(); },
              [=](const Data& d) { f(d).getInfoDictID(); },
              [=](const Data& d) { f(d).getDataDefID(); }};
    }
    case 135: {
      auto f = [](const Data& d) -> const FilterList& { return static_cast<const FilterList&>(d); };
      return {[=](const Data& d) { f(d).getIndicationMask(); },
              [=](const Data& d) { f(d).getHintMask(); }, [=](const Data& d) { f(d).getCount(); },
              [=](const Data& d) { f(d).getTotalCountHint(); },
              [=](const Data& d) { f(d).getDefaultType(); }};
    }
    case 15: {
      auto a = [](const Data& d) -> const Array& { return static_cast<const Array&>(d); };
      return {[=](const Data& d) { a(d).getWidth(); },
              [=](const Data& d) { a(d).getIndicationMask(); },
              [=](const Data& d) { a(d).getCount(); }};
    }
    case 137: {
      auto m = [](const Data& d) -> const Map& { return static_cast<const Map&>(d); };
      // The reference from getSummaryData() is dropped, so no getter of the summary itself runs
      // here; the cut and bit-flip test does that for a map.
      return {[=](const Data& d) { m(d).getIndicationMask(); },
              [=](const Data& d) { m(d).getHintMask(); },
              [=](const Data& d) { m(d).getDataDefCount(); },
              [=](const Data& d) { m(d).getCount(); },
              [=](const Data& d) { m(d).getTotalCountHint(); },
              [=](const Data& d) { m(d).getKeyDataType(); },
              [=](const Data& d) { m(d).getKeyFieldID(); },
              [=](const Data& d) { m(d).getSummaryData(); }};
    }
    case 138: {
      auto s = [](const Data& d) -> const Series& { return static_cast<const Series&>(d); };
      return {[=](const Data& d) { s(d).getIndicationMask(); },
              [=](const Data& d) { s(d).getHintMask(); },
              [=](const Data& d) { s(d).getDataDefCount(); },
              [=](const Data& d) { s(d).getCount(); },
              [=](const Data& d) { s(d).getTotalCountHint(); },
              [=](const Data& d) { s(d).getSummaryData(); }};
    }
    // 136 arrives here, and so would any number without a case. make() sends the same numbers to
    // Vector, which keeps this cast valid.
    default: {
      auto v = [](const Data& d) -> const Vector& { return static_cast<const Vector&>(d); };
      return {[=](const Data& d) { v(d).getIndicationMask(); },
              [=](const Data& d) { v(d).getHintMask(); },
              [=](const Data& d) { v(d).getDataDefCount(); },
              [=](const Data& d) { v(d).getCount(); },
              [=](const Data& d) { v(d).getTotalCountHint(); },
              [=](const Data& d) { v(d).getSummaryData(); }};
    }
  }
}

// Builds a container that has no buffer yet. A case added here needs a matching one in
// gettersOf(), or the new object would be cast to Vector there.
std::unique_ptr<Data> make(unsigned char type, bool copyMode) {
  switch (type) {
    case 133:
      return std::make_unique<ElementList>(copyMode);
    case 132:
      return std::make_unique<FieldList>(copyMode);
    case 135:
      return std::make_unique<FilterList>(copyMode);
    case 15:
      return std::make_unique<Array>(copyMode);
    case 137:
      return std::make_unique<Map>(copyMode);
    case 138:
      return std::make_unique<Series>(copyMode);
    default:
      return std::make_unique<Vector>(copyMode);
  }
}

// One encoded value and the result expected from its getters. A single text serves all getters of
// a type, since the failure is raised by the decode start they share and names that, not the
// getter.
struct Row {
  // Filled from __LINE__, so that a failed check points to its row in the table.
  int line;
  unsigned char type;
  // The row owns the bytes, because the test hands the container a buffer that only borrows them.
  std::string bytes;
  const char* error;  // "" when every getter succeeds
};

// clang-format off
const Row kRows[] = {
  {__LINE__, 133, datafix::elementListGood(), ""},
  {__LINE__, 133, "", "Incomplete data in class [ElementList] in method [startDecodeElementList]"},
  {__LINE__, 133, datafix::elementListCut(), "Incomplete data in class [ElementList] in method [startDecodeElementList]"},
  {__LINE__, 133, datafix::elementListNoDefinition(), "Element definitions not provided in class [ElementList] in method [startDecodeElementList]"},
  {__LINE__, 132, datafix::fieldListGood(), ""},
  {__LINE__, 132, "", "Incomplete data in class [FieldList] in method [startDecodeFieldList]"},
  {__LINE__, 132, datafix::fieldListCut(), "Incomplete data in class [FieldList] in method [startDecodeFieldList]"},
  {__LINE__, 132, datafix::fieldListNoDefinition(), "Field list definitions not provided in class [FieldList] in method [startDecodeFieldList]"},
  {__LINE__, 135, datafix::filterListGood(), ""},
  {__LINE__, 135, "", "Incomplete data in class [FilterList] in method [startDecodeFilterList]"},
  {__LINE__, 135, datafix::filterListCut(), "Incomplete data in class [FilterList] in method [startDecodeFilterList]"},
  {__LINE__, 15, datafix::arrayGood(), ""},
  {__LINE__, 15, "", ""},  // an empty array is blank, not an error
  {__LINE__, 15, datafix::arrayCut(), "Incomplete data in class [Array] in method [startDecodeArray]"},
  {__LINE__, 137, datafix::mapGood(), ""},
  {__LINE__, 137, "", "Incomplete data in class [Map] in method [startDecodeMap()]"},
  {__LINE__, 137, datafix::mapCut(), "Incomplete data in class [Map] in method [startDecodeMap()]"},
  {__LINE__, 137, datafix::mapSetDefs(), ""},
  {__LINE__, 137, datafix::mapBadSetDefs(), "Failure in class [Map] in method [startDecodeMap()]"},
  {__LINE__, 137, datafix::mapCutSetDefs(), "Incomplete data in class [Map] in method [startDecodeMap()]"},
  {__LINE__, 137, datafix::mapSetDefsBadFormat(), "Invalid data format in class [Map] in method [startDecodeMap()]"},
  {__LINE__, 138, datafix::seriesGood(), ""},
  {__LINE__, 138, "", "Incomplete data in class [Series] in method [startDecodeSeries()]"},
  {__LINE__, 138, datafix::seriesCut(), "Incomplete data in class [Series] in method [startDecodeSeries()]"},
  {__LINE__, 138, datafix::seriesSetDefs(), ""},
  {__LINE__, 138, datafix::seriesSetDefsBadFormat(), "Invalid data format in class [Series] in method [startDecodeSeries]"},
  {__LINE__, 136, datafix::vectorGood(), ""},
  {__LINE__, 136, "", "Incomplete data in class [Vector] in method [startDecodeVector]"},
  {__LINE__, 136, datafix::vectorCut(), "Incomplete data in class [Vector] in method [startDecodeVector]"},
  {__LINE__, 136, datafix::vectorSetDefsBadFormat(), "Invalid data format in class [Vector] in method [startDecodeVector]"},
};
// clang-format on

}  // namespace

TEST(ContainerDecode, EveryGetterDecodesFirstAndRaisesTheExactText) {
  for (const Row& r : kRows) {
    for (bool copyMode : {false, true}) {
      SCOPED_TRACE(testing::Message() << "line " << r.line << " copy " << copyMode);
      // A new object for each row and mode, so a header decoded in one pass cannot answer for the
      // next.
      std::unique_ptr<Data> d = make(r.type, copyMode);
      d->setEncodedBuffer(borrow(r.bytes));
      for (auto& get : gettersOf(r.type)) {
        // A failure leaves the value undecoded, so every getter raises again.
        EXPECT_EQ(r.error, errorOf([&] { get(*d); }));
        // On a good row the first getter decodes and the flag then stays true for the rest. On a
        // failing row it must still be false after each call. The empty array counts as decoded,
        // because its expected text is empty.
        EXPECT_EQ(*r.error == '\0', DataInt(*d).headerDecoded());
      }
    }
  }
}

TEST(ContainerDecode, GoodValuesGiveTheirHeaderFields) {
  // Named strings and not temporaries: borrow() keeps a pointer into them and the decode waits for
  // the first getter, so they must live until the last check.
  std::string el = datafix::elementListGood(), fl = datafix::fieldListGood(),
              ft = datafix::filterListGood(), ar = datafix::arrayGood(), mp = datafix::mapGood(),
              sr = datafix::seriesGood(), vc = datafix::vectorGood();
  ElementList e(false);
  e.setEncodedBuffer(borrow(el));
  // The flag byte is 0x09. Its bit 0x01 announces the list number and becomes hint bit 0x01; its
  // bit 0x08 announces standard data, which the content mask does not show.
  EXPECT_EQ(0x01, e.getHintMask());
  EXPECT_EQ(0x00, e.getContentMask());
  EXPECT_EQ(65535u, e.getStandardDataCount());  // unsigned, not sign-extended
  // The same two bytes FF FF are a signed number here, giving -1, and an unsigned count above,
  // giving 65535.
  EXPECT_EQ(-1, e.getElementListNum());

  FieldList f(true);
  f.setEncodedBuffer(borrow(fl));
  EXPECT_EQ(0x01, f.getHintMask());
  EXPECT_EQ(2u, f.getStandardDataCount());
  EXPECT_EQ(3, f.getInfoDictID());
  // The bytes FF F9 are 65529 unsigned, and 65529 - 65536 = -7.
  EXPECT_EQ(-7, f.getInfoFieldListNum());
  // The bytes carry no set id, so the id keeps its initial 0.
  EXPECT_EQ(0, f.getDataDefID());

  FilterList t(false);
  t.setEncodedBuffer(borrow(ft));
  EXPECT_EQ(0x01, t.getIndicationMask());
  EXPECT_EQ(0x01, t.getHintMask());
  EXPECT_EQ(2, t.getCount());
  EXPECT_EQ(9, t.getTotalCountHint());
  // The format byte on the wire is 0x04 and the getter reports 132, so container types are stored
  // less 128.
  EXPECT_EQ(132, t.getDefaultType());

  Array a(false);
  a.setEncodedBuffer(borrow(ar));
  // The bytes after the item type are 04 for the width and 00 02 for the count.
  EXPECT_EQ(4, a.getWidth());
  EXPECT_EQ(0x01, a.getIndicationMask());
  EXPECT_EQ(2u, a.getCount());

  Map m(false);
  m.setEncodedBuffer(borrow(mp));
  // The flag byte is 0x1A, or 0x02 + 0x08 + 0x10. Flag 0x02 gives mask bit 0x02 for the summary,
  // while mask bit 0x04 has no flag and comes from the entry count being 1. Flags 0x08 and 0x10
  // show in the hint mask instead.
  EXPECT_EQ(0x06, m.getIndicationMask());  // summary, entries
  EXPECT_EQ(0x03, m.getHintMask());        // count hint, key field id
  EXPECT_EQ(1u, m.getCount());
  EXPECT_EQ(5u, m.getTotalCountHint());
  EXPECT_EQ(4, m.getKeyDataType());
  EXPECT_EQ(22, m.getKeyFieldID());
  EXPECT_EQ(0u, m.getDataDefCount());

  Series s(false);
  s.setEncodedBuffer(borrow(sr));
  // The flag byte is 0x06: 0x02 for the summary and 0x04 for the count hint. The same value 0x04
  // means entries in the mask, so the two must not be mixed up.
  EXPECT_EQ(0x02, s.getIndicationMask());  // no rows: bit 0x04 clear
  EXPECT_EQ(0x01, s.getHintMask());
  EXPECT_EQ(3u, s.getTotalCountHint());
  EXPECT_EQ(0u, s.getCount());

  Vector v(false);
  v.setEncodedBuffer(borrow(vc));
  // The mask equals the flag byte 0x1E by coincidence. Flag 0x04 is permission data and gives mask
  // bit 0x08, flag 0x08 is the count hint and gives no bit here, and mask bit 0x04 comes from the
  // count of 2.
  EXPECT_EQ(0x1E, v.getIndicationMask());
  EXPECT_EQ(0x01, v.getHintMask());
  EXPECT_EQ(7u, v.getTotalCountHint());
  unsigned short count = v.getCount();
  EXPECT_EQ(2, count);
}

TEST(ContainerDecode, SetDefinitionsFillTheDatabaseOfTheDataFormat) {
  std::string mp = datafix::mapSetDefs(), sr = datafix::seriesSetDefs();
  Map m(true);
  m.setEncodedBuffer(borrow(mp));
  // This first getter runs the decode that fills the database read below. The entry count is 0, so
  // the bit for entries stays clear.
  EXPECT_EQ(0x01, m.getIndicationMask());
  EXPECT_EQ(1u, m.getDataDefCount());
  // The cast has to fit the data format of the map: format byte 0x04 is a field list, so the
  // database holds field set definitions. Nothing checks this at run time.
  const auto* fdb = static_cast<const XnlLocalFieldListSetDb*>(MapInt(m).setDb());
  ASSERT_NE(nullptr, fdb);
  // Definitions are indexed by set id, not by position in the block. The map's block defines id 0,
  // the series' block below defines id 1.
  ASSERT_NE(nullptr, fdb->definitions[0]);
  EXPECT_EQ(22, fdb->definitions[0]->entries[0].fieldId);

  Series s(false);
  s.setEncodedBuffer(borrow(sr));
  EXPECT_EQ(1u, s.getDataDefCount());
  // The series has format byte 0x05, an element list, so the same kind of accessor yields the
  // other database type.
  const auto* edb = static_cast<const XnlLocalElementListSetDb*>(SeriesInt(s).setDb());
  ASSERT_NE(nullptr, edb);
  ASSERT_NE(nullptr, edb->definitions[1]);
  // The name is a buffer with a length and need not end in a zero byte, so the string is built
  // with the explicit length 1.
  EXPECT_EQ("a", std::string(edb->definitions[1]->entries[0].name.data, 1));
}

TEST(ContainerDecode, ABadSetDefinitionBlockLeavesNothingHalfDecoded) {
  std::string good = datafix::mapSetDefs(), bad = datafix::mapCutSetDefs();
  Map m(true);
  m.setEncodedBuffer(borrow(good));
  // This decode must run first, so that the map holds a database which the failing decode could
  // leave behind.
  EXPECT_EQ(1u, m.getDataDefCount());
  // The block claims two definitions and its 7 bytes hold one, so the failure comes after the
  // first has been read.
  m.setEncodedBuffer(borrow(bad));
  EXPECT_EQ("Incomplete data in class [Map] in method [startDecodeMap()]",
            errorOf([&] { m.getDataDefCount(); }));
  // Neither the database of the earlier good bytes nor the partly filled one may remain, or set
  // data could be resolved against definitions that do not belong to it.
  EXPECT_EQ(nullptr, MapInt(m).setDb());
  // Good bytes again decode cleanly.
  m.setEncodedBuffer(borrow(good));
  EXPECT_EQ(1u, m.getDataDefCount());
}

TEST(ContainerDecode, NewBytesDropTheOldHeaderAndSummary) {
  // Copy mode: the old bytes are freed when new ones come, so a header or
  // summary kept from them would read freed memory (and show old values).
  std::string first = datafix::mapGood(), second = datafix::mapOther();
  Map m(true);
  m.setEncodedBuffer(borrow(first));
  EXPECT_EQ(22, m.getKeyFieldID());
  // Asking for the summary now makes the map hold one built from the first bytes, which is what
  // the new bytes must displace.
  const auto& s1 = static_cast<const FieldList&>(m.getSummaryData());
  EXPECT_EQ(1u, s1.getStandardDataCount());

  m.setEncodedBuffer(borrow(second));
  EXPECT_EQ(25, m.getKeyFieldID());
  EXPECT_EQ(0u, m.getCount());
  // The reference is fetched again, since s1 belongs to bytes that have been replaced. The count
  // goes from 1 to 2, which a stale summary could not show.
  const auto& s2 = static_cast<const FieldList&>(m.getSummaryData());
  EXPECT_EQ(2u, s2.getStandardDataCount());

  // The same through the payload attachment path.
  std::string fl1 = datafix::fieldListGood(), fl2 = datafix::fieldList1();
  FieldList f(true);
  f.setEncodedBuffer(borrow(fl1));
  EXPECT_EQ(2u, f.getStandardDataCount());
  // The parameter is a non-const pointer, hence the cast. A header is already decoded at this
  // point, so this path too must mark it as undecoded, or the count below would still be 2.
  DataInt(f).setDecRawBuffer(const_cast<char*>(fl2.data()), static_cast<unsigned>(fl2.size()));
  EXPECT_EQ(1u, f.getStandardDataCount());
  EXPECT_EQ(0x00, f.getHintMask());
}

TEST(ContainerDecode, NothingDecodesWithoutCompleteBytes) {
  // No buffer is ever set here, so the getters report defaults and what setters stored. That
  // differs from a buffer of length 0, for which the getters of these containers raise incomplete
  // data.
  FieldList f(false);
  f.setInfo(3, -7);
  EXPECT_EQ(0x01, f.getHintMask());
  EXPECT_EQ(3, f.getInfoDictID());
  EXPECT_EQ(-7, f.getInfoFieldListNum());
  f.setDataDefID(9);
  EXPECT_EQ(0x00, f.getContentMask());  // the set-id flag shows in no mask

  ElementList e(false);
  EXPECT_EQ(0u, e.getStandardDataCount());
  e.setElementListNum(5);
  // Storing the number also sets its flag, which is why the hint bit appears without any decode.
  EXPECT_EQ(0x01, e.getHintMask());
  EXPECT_EQ(5, e.getElementListNum());

  FilterList t(true);
  // 128 is what a filter list reports before a type is set, although setDefaultDataType() refuses
  // that value.
  EXPECT_EQ(128, t.getDefaultType());
  Map m(false);
  EXPECT_EQ(0, m.getIndicationMask());
  EXPECT_EQ(0u, m.getCount());
}

TEST(ContainerDecode, FieldsTheBytesDoNotCarryKeepWhatASetterStored) {
  std::string fl = datafix::fieldList1();  // no info
  FieldList f(false);
  f.setInfo(3, -7);
  f.setEncodedBuffer(borrow(fl));
  EXPECT_EQ(0x00, f.getHintMask());  // the mask follows the decoded flags
  // The ids outlive their hint bit, so a caller has to look at the mask to learn whether the
  // current bytes carried them.
  EXPECT_EQ(3, f.getInfoDictID());
  EXPECT_EQ(-7, f.getInfoFieldListNum());
  EXPECT_EQ(1u, f.getStandardDataCount());
}

TEST(ContainerDecode, ClearForgetsEverythingAndKeepsAnOwnBlock) {
  std::string mp = datafix::mapGood();
  Map m(true);
  m.setEncodedBuffer(borrow(mp));
  // Decodes the header and creates the summary first, so that clear() has both to forget.
  m.getSummaryData();
  const char* block = DataInt(m).encData().data;
  m.clear();
  EXPECT_EQ(0, m.getIndicationMask());
  EXPECT_EQ(0, m.getKeyFieldID());
  EXPECT_EQ(0u, DataInt(m).encData().length);
  // The length drops to 0 while the pointer stays the same, so a copying container can reuse its
  // block for the next bytes.
  EXPECT_EQ(block, DataInt(m).encData().data);
  EXPECT_TRUE(DataInt(m).copyMode());
  EXPECT_TRUE(m.isBlank());
}

TEST(ContainerDecode, DefinitionsHandedToTheDecodeStartResolveSetData) {
  // A local database defining set id 3, and a global one defining set id 20.
  std::string block = datafix::bytes({0x00, 0x01, 0x03, 0x01, 0x00, 0x16, 0x04});
  XnlBuffer blockBuf{static_cast<uint32_t>(block.size()), &block[0]};
  // Value-initialised, so that each slot without a definition is null before the block is decoded
  // into it.
  XnlLocalFieldListSetDb local{};
  // The block reads: flags 00, one definition 01, set id 03, one entry 01, field id 00 16 (22),
  // type 04. The return value 0 means success.
  ASSERT_EQ(0, lynxDecodeFieldListSetDefinitionsDb(&local, &blockBuf));
  XnlFieldSetDefEntry entry{22, 4};
  XnlFieldSetDef def20{20, 1, &entry, XnlBuffer{0, nullptr}};
  // Slots are indexed by set id, so reaching id 20 takes 21 of them. The null ones mark ids
  // without a definition.
  std::vector<XnlFieldSetDef*> defs(21, nullptr);
  defs[20] = &def20;
  XnlGlobalFieldListSetDb global{20, defs.data()};
  // This holds pointers to the locals above and owns none of them, so they must outlive each
  // decode that uses it.
  FieldListDef withGlobal;
  withGlobal.globalSetDb = &global;

  std::string set3 = datafix::fieldListNoDefinition();     // set id 3
  std::string set20 = datafix::bytes({0x06, 0x14, 0x01});  // set id 20
  FieldList f(false);
  f.setEncodedBuffer(borrow(set3));
  // The same bytes raise in the table test, where a getter decodes without any database. Here id 3
  // is found in the local one.
  FieldListInt(f).startDecodeFieldList(&local, nullptr);
  EXPECT_EQ(3, FieldListInt(f).header().setId);
  EXPECT_EQ(0x02, f.getContentMask());  // set data; no database attached to the list
  EXPECT_EQ(3, f.getDataDefID());

  // Flag byte 0x06 announces set data and a set id, and 0x14 is 20. The new bytes also drop the
  // header just decoded, so the next start begins afresh.
  f.setEncodedBuffer(borrow(set20));
  EXPECT_EQ(
      "Field list definitions not provided in class [FieldList] in method [startDecodeFieldList]",
      errorOf([&] { FieldListInt(f).startDecodeFieldList(&local, nullptr); }));
  // The failed start leaves the bytes in place, so a second try with the right database succeeds
  // without setting the buffer again.
  FieldListInt(f).startDecodeFieldList(nullptr, &withGlobal);
  EXPECT_EQ(20, f.getDataDefID());
  // A definition forces a decode even of decoded bytes; it succeeds again.
  FieldListInt(f).startDecodeFieldList(nullptr, &withGlobal);
  EXPECT_TRUE(DataInt(f).headerDecoded());

  // Element lists: set data without a set id uses set id 0 of the local database.
  std::string eblock = datafix::bytes({0x00, 0x01, 0x00, 0x01, 0x01, 0x61, 0x01});
  XnlBuffer eblockBuf{static_cast<uint32_t>(eblock.size()), &eblock[0]};
  XnlLocalElementListSetDb elocal{};
  ASSERT_EQ(0, lynxDecodeElementListSetDefinitionsDb(&elocal, &eblockBuf));
  std::string el = datafix::elementListNoDefinition();
  ElementList e(true);
  e.setEncodedBuffer(borrow(el));
  // The flag byte is 0x02 alone, set data with no set id, so the lookup uses id 0, the one defined
  // in the block above.
  ElementListInt(e).startDecodeElementList(&elocal, nullptr);
  EXPECT_EQ(0x02, e.getContentMask());
}

TEST(ContainerDecode, CutsAndBitFlipsOfGoodValuesOnlyEverRaise) {
  // Every cut and every single-bit flip of each good value, held as an exact
  // copy so that the sanitizer sees any read past it; the getters may raise
  // InvalidUsageException and nothing else, in both modes.
  const std::pair<unsigned char, std::string> goods[] = {
      {133, datafix::elementListGood()}, {132, datafix::fieldListGood()},
      {135, datafix::filterListGood()},  {15, datafix::arrayGood()},
      {137, datafix::mapGood()},         {137, datafix::mapSetDefs()},
      {138, datafix::seriesGood()},      {138, datafix::seriesSetDefs()},
      {136, datafix::vectorGood()}};
  auto run = [](unsigned char type, const std::vector<char>& bytes, bool copyMode) {
    std::unique_ptr<Data> d = make(type, copyMode);
    // A vector of exactly the cut length puts the end of the allocation right behind the last
    // byte, where a longer string would hide an overrun.
    std::vector<char> exact(bytes);
    DataInt(*d).setDecRawBuffer(exact.empty() ? nullptr : exact.data(),
                                static_cast<unsigned>(exact.size()));
    // The text is ignored, since a damaged value may still decode. The test fails if something
    // other than the expected exception type escapes.
    for (auto& get : gettersOf(type)) errorOf([&] { get(*d); });
    // A summary is a container with bytes of its own, so its header is decoded as well, to reach
    // damage that the map's header decode passes over.
    if (auto* m = dynamic_cast<Map*>(d.get())) {
      errorOf([&] {
        const Data& s = m->getSummaryData();
        // A flipped format byte can turn the summary into another type, so the pointer form of
        // dynamic_cast is used, which gives null instead of throwing.
        if (auto* f = dynamic_cast<const FieldList*>(&s)) f->getStandardDataCount();
      });
    }
  };
  for (const auto& g : goods) {
    SCOPED_TRACE(int(g.first));
    std::vector<char> bytes(g.second.begin(), g.second.end());
    // The range includes both the empty value and the full one. Even lengths run in copy mode and
    // odd ones without it.
    for (size_t n = 0; n <= bytes.size(); ++n)
      run(g.first, std::vector<char>(bytes.begin(), bytes.begin() + n), n % 2 == 0);
    for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
      std::vector<char> flipped(bytes);
      // Bit 10, for example, is bit 2 of byte 1, so that byte is combined with 0x04. The cast is
      // needed because the XOR yields an int.
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      run(g.first, flipped, bit % 2 == 0);
    }
  }
}
