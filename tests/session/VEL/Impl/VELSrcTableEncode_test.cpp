/*
 * Checks how a source table turns its cached services into an encoded directory: which services
 * and filters are chosen, how a requested name or id is matched, and how the encode buffer grows.
 * Set-up caches one service that fills all six filters. The tests encode it and either parse the
 * result into a second source or reduce it to a short text for comparison. Those texts follow the
 * order in which the encoder writes filters and elements, so changing that order changes the
 * expected strings as well.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VEL/vel_directory_util.h"
#include "VEL/vel_test_util.h"
#include "session/VEL/Impl/VELSrcTable.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using namespace test::dir;

// What an encoded directory holds: per map entry "key action:" then each
// filter as id and action letter (S set, U update) with its element names.
std::string summary(const XnlBuffer& payload) {
  std::string out;
  XnlDecIterator it{};
  it.majorVersion = 14;
  XnlMap map{};
  if (lynxDecodeMap(&map, &it, &payload) < 0) return "bad map";
  XnlMapEntry e{};
  // The loop stops at the end of the container and at a decoding error alike. A payload broken
  // midway therefore shows up as a shorter text than expected, not as a special marker.
  while (lynxDecodeMapEntry(&e, &it) == 0) {
    out += std::string(e.key.data, e.key.length) + " " + std::to_string(e.action) + ":";
    // A delete entry has no payload, so trying to decode a filter list from it would yield "bad
    // list".
    if (e.action == LYNX_MAP_A_DELETE_ENTRY) {
      out += ";";
      continue;
    }
    // Each nesting level has its own iterator, because the outer one must keep its place while the
    // inner container is read.
    XnlDecIterator li{};
    li.majorVersion = 14;
    XnlFilterList fl{};
    if (lynxDecodeFilterList(&fl, &li, &e.payload) < 0) return out + "bad list";
    XnlFilterItem fi{};
    while (lynxDecodeFilterItem(&fi, &li) == 0) {
      out += std::to_string(fi.id) + (fi.action == LYNX_FILTER_A_SET_ITEM ? "S" : "U");
      // Filter 6 holds a map in this test's data, not an element list, so only its id and action
      // are shown, as in "6S ".
      if (fi.id != 6) {
        XnlDecIterator ei{};
        ei.majorVersion = 14;
        XnlElementList el{};
        if (lynxDecodeElementList(&el, &ei, nullptr, nullptr, &fi.payload) < 0) return out + "bad";
        XnlElementEntry en{};
        out += "(";
        while (lynxDecodeElement(&en, &ei) == 0)
          out += std::string(en.name.data, en.name.length) + ",";
        out += ")";
      }
      out += " ";
    }
    out += ";";
  }
  return out;
}

// src_ points at the table's own cached object, not at a copy, so a test can set its change mask
// and entry action and the next encode uses them.
class EncodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes map = directory({{1, LYNX_MAP_A_ADD_ENTRY, full("A")}});
    XnlMsg m = directoryMsg(LYNX_MC_REFRESH, map);
    ASSERT_TRUE(table_.cacheSrcInfo(m, &a_));
    src_ = table_.getSrcInfo(1, &a_);
    ASSERT_NE(src_, nullptr);
  }
  // Every filter from 1 to 6 gets content, so a filter missing from an encoded result was left out
  // by the choice of filters and not for lack of data. Neighbouring flags differ, such as
  // SupportsQoSRange 1 and SupportsOutOfBandSnapshots 0, which exposes swapped fields.
  static Bytes full(const std::string& name) {
    return filterList(
        {F{1, LYNX_FILTER_A_SET_ITEM,
           elements({ascii("Name", name), ascii("Vendor", "V"), u32("IsSource", 1),
                     ascii("ItemList", "L"), caps({5, 6}),
                     texts("DictionariesProvided", {"P1", "P2"}), texts("DictionariesUsed", {"U1"}),
                     qosList({qos(1, 1), qos(3, 4)}), u32("SupportsQoSRange", 1),
                     u32("SupportsOutOfBandSnapshots", 0), u32("AcceptingConsumerStatus", 1)})},
         F{2, LYNX_FILTER_A_SET_ITEM,
           elements({u32("ServiceState", 1), u32("AcceptingRequests", 1),
                     state("Status", 1, 1, 0, "fine")})},
         F{3, LYNX_FILTER_A_SET_ITEM,
           elements({buffer("Group", "\x01\x02"), buffer("MergedToGroup", "\x07"),
                     state("Status", 1, 2, 0, "grp")})},
         F{4, LYNX_FILTER_A_SET_ITEM, elements({u32("LoadFactor", 7)})},
         F{5, LYNX_FILTER_A_SET_ITEM, elements({u32("Type", 3), buffer("Data", "dd")})},
         F{6, LYNX_FILTER_A_SET_ITEM, directory({}), LYNX_DF_FMT_MAP}});
  }
  // The values decoding reads, one line.
  static std::string values(const VELSrcInfo& s) {
    const VELSrcInfoStruct& v = s._srcInfoStruct;
    std::string out = v.infoVendor + "|" + std::to_string(v.infoIsSource) + "|" + v.infoItemList +
                      "|" + std::to_string(v.infoSupportsQosRange) + "|" +
                      std::to_string(v.infoSupportsOutOfBandSnapshots) + "|" +
                      std::to_string(v.infoAcceptingConsumerStatus) + "|";
    // Capabilities are numbered from 1, so the loop includes size() itself. The set {5, 6} prints
    // as "5,6,".
    for (uint32_t b = 1; b <= v.infoCapabilities.size(); ++b)
      if (v.infoCapabilities.bit(b)) out += std::to_string(b) + ",";
    for (const auto& d : v.infoDictionariesProvided) out += d + ",";
    for (const auto& d : v.infoDictionariesUsed) out += d + ",";
    for (const auto& q : v.infoQosArray)
      out += std::to_string(q.timeliness) + std::to_string(q.rate) + ",";
    // The flags print as 1 or 0 right after the load factor, so a factor of 7 without an open
    // limit reads "710". This tells an absent value from one that was sent as zero.
    out += "|" + std::to_string(v.stateServiceState) + std::to_string(v.stateAcceptingRequests) +
           std::to_string(v.stateStatus.streamState) + std::to_string(v.stateStatus.dataState) +
           s._stateText + "|" + std::to_string(v.loadLoadFactor) +
           std::to_string(s._hasLoadFactor) + std::to_string(s._hasOpenLimit) + "|" +
           std::to_string(v.dataType) + v.dataData + "|" +
           std::to_string(v.linkEncodedData.size()) + "|";
    for (const auto& g : s._itemGroupInfoList)
      out += g->groupId.str() + "/" + g->mergedToGroupId.str() + "/" + g->stateText + ",";
    return out;
  }

  test::SessionWorld world_{""};
  test::StandInConnection a_{"a", sessionLayer::Connection::LYNX};
  VELSrcTable table_{nullptr, "S"};
  VELSrcInfo* src_ = nullptr;
};

TEST_F(EncodeTest, ARefreshDecodesBackToTheSameValues) {
  XnlBuffer payload{};
  // With an empty name and id 0 no particular service is asked for, and the mask 0x3F lets all six
  // filters through.
  ASSERT_TRUE(table_.generateAndEncodeServiceDirectory(payload, 0x3F, "", 0, 14, 0, LYNX_MC_REFRESH,
                                                       false));
  XnlDecIterator it{};
  it.majorVersion = 14;
  XnlMap map{};
  ASSERT_EQ(lynxDecodeMap(&map, &it, &payload), 0);
  EXPECT_EQ(map.keyDataType, LYNX_DT_ASCII_STRING);
  XnlMapEntry e{};
  ASSERT_EQ(lynxDecodeMapEntry(&e, &it), 0);
  EXPECT_EQ(std::string(e.key.data, e.key.length), "A");
  EXPECT_EQ(e.action, LYNX_MAP_A_ADD_ENTRY);
  // The second source starts without content, so whatever values() prints for it must have come
  // from the payload. The name is given here because it is not part of that comparison.
  VELSrcInfo back(1, nullptr, "A", false, 1);
  table_.parseSourceRelatedFilterItems(&back, e.payload, it);
  EXPECT_EQ(values(back), values(*src_));
  // Parsing marks each filter it has read as changed, and six filters give six bits, 0x3F.
  EXPECT_EQ(back._changedFilters, 0x3Fu);
  EXPECT_EQ(lynxDecodeMapEntry(&e, &it), LYNX_RET_END_OF_CONTAINER);
}

TEST_F(EncodeTest, ServicesAndFiltersAreChosenByClassMaskAndChanges) {
  struct Row {
    int line;
    unsigned char mClass;
    uint32_t mask;
    uint32_t changed;
    uint8_t entryAction;
    const char* want;  // null: nothing to send
  };
  // This is the encoder's element order, not the order in full(): there Capabilities comes before
  // the QoS and status flags, here after them.
  const char* kInfo =
      "1S(Name,Vendor,IsSource,ItemList,SupportsQoSRange,SupportsOutOfBandSnapshots,"
      "AcceptingConsumerStatus,Capabilities,DictionariesProvided,DictionariesUsed,QoS,) ";
  const std::string all = std::string("A 2:") + kInfo +
                          "2S(ServiceState,AcceptingRequests,Status,) "
                          "3S(Group,MergedToGroup,Status,) 4S(LoadFactor,) 5S(Type,Data,) 6S ;";
  // An update sends the filters in both mask and changes: 0x03 with 0x02 leaves filter 2, and 0x3F
  // with 0x30 leaves 5 and 6. If the mask includes filter 1, a short item with name and vendor
  // goes first even though filter 1 did not change. Mask 0x04 lacks that bit, so filter 3 stands
  // alone. Updates use entry action 1 although the source says 2, and a status carries just the
  // short item.
  const Row rows[] = {
      {__LINE__, LYNX_MC_REFRESH, 0x3F, 0, 2, all.c_str()},
      {__LINE__, LYNX_MC_REFRESH, 0, 0, 2, "A 2:;"},     // an entry, no filter
      {__LINE__, LYNX_MC_REFRESH, 0x02, 0, 3, "A 3:;"},  // a delete carries no payload
      {__LINE__, LYNX_MC_UPDATE, 0x3F, 0, 2, nullptr},   // nothing changed
      {__LINE__, LYNX_MC_UPDATE, 0x03, 0x02, 2,
       "A 1:1U(Name,Vendor,) 2S(ServiceState,AcceptingRequests,Status,) ;"},
      {__LINE__, LYNX_MC_UPDATE, 0x3F, 0x30, 2, "A 1:1U(Name,Vendor,) 5S(Type,Data,) 6S ;"},
      {__LINE__, LYNX_MC_UPDATE, 0x04, 0x04, 2, "A 1:3U(Group,MergedToGroup,Status,) ;"},
      {__LINE__, LYNX_MC_STATUS, 0x3F, 0x3F, 2, "A 1:1U(Name,Vendor,) ;"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Both fields are set again for each row, so no row depends on what an earlier encode left in
    // the source.
    src_->_changedFilters = r.changed;
    src_->_mapEntryAction = r.entryAction;
    XnlBuffer payload{};
    bool sent =
        table_.generateAndEncodeServiceDirectory(payload, r.mask, "", 0, 14, 0, r.mClass, false);
    ASSERT_EQ(sent, r.want != nullptr);
    if (sent) EXPECT_EQ(summary(payload), r.want);
  }
  // An empty directory whatever the table holds.
  XnlBuffer payload{};
  // A forced empty directory counts as something to send, so the result is true and the payload is
  // a valid map without entries.
  ASSERT_TRUE(
      table_.generateAndEncodeServiceDirectory(payload, 0x3F, "", 0, 14, 0, LYNX_MC_REFRESH, true));
  EXPECT_EQ(summary(payload), "");
}

TEST_F(EncodeTest, ARequestedServiceIsMatchedByItsWholeName) {
  struct Row {
    int line;
    const char* name;
    uint16_t id;
    bool found;
  };
  // A name is matched with id 0, and an id is matched with an empty name, so each row tests one
  // criterion by itself.
  const Row rows[] = {
      {__LINE__, "A", 0, true},   {__LINE__, "a", 0, true},  // case aside
      {__LINE__, "AB", 0, false},                            // no prefix match
      {__LINE__, "", 1, true},    {__LINE__, "", 2, false},  // by id alone
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    XnlBuffer payload{};
    EXPECT_EQ(table_.generateAndEncodeServiceDirectory(payload, 0x01, r.name, r.id, 14, 0,
                                                       LYNX_MC_REFRESH, false),
              r.found);
  }
  VELSrcTable empty(nullptr, "S");
  XnlBuffer payload{};
  // A table without services returns false even for a refresh of the whole directory, in contrast
  // to the forced empty directory, which returns true.
  EXPECT_FALSE(
      empty.generateAndEncodeServiceDirectory(payload, 0x3F, "", 0, 14, 0, LYNX_MC_REFRESH, false));
}

TEST_F(EncodeTest, APayloadLargerThanTheBufferIsTheSameAfterTheBufferHasGrown) {
  std::vector<std::string> dictionaries;
  // The names run from Dictionary0 to Dictionary2099. Their text alone takes 110 + 1080 + 11700 +
  // 15400 = 28290 bytes, which exceeds 24576 but still fits in 49152.
  for (int i = 0; i < 2100; ++i) dictionaries.push_back("Dictionary" + std::to_string(i));
  Bytes map = directory(
      {{2, LYNX_MAP_A_ADD_ENTRY,
        filterList({F{1, LYNX_FILTER_A_SET_ITEM,
                      elements({ascii("Name", "Big"), texts("DictionariesUsed", dictionaries)})}})},
       {3, LYNX_MAP_A_ADD_ENTRY, full("C")}});
  XnlMsg m = directoryMsg(LYNX_MC_REFRESH, map);
  ASSERT_TRUE(table_.cacheSrcInfo(m, &a_));
  // Caching the large service leaves the encode buffer at its initial size. Growth happens only
  // when the payload is encoded.
  ASSERT_EQ(table_.encodeBufferSize(), VELSrcTable::kInitialEncodeBufferSize);
  XnlBuffer first{};
  ASSERT_TRUE(
      table_.generateAndEncodeServiceDirectory(first, 0x3F, "", 0, 14, 0, LYNX_MC_REFRESH, false));
  ASSERT_GT(first.length, 24576u);
  EXPECT_EQ(table_.encodeBufferSize(), 49152u);
  // The bytes are copied out before the next encode, because the payload lies in memory that the
  // table provides and may write over.
  const std::string grown(first.data, first.length);
  XnlBuffer second{};
  ASSERT_TRUE(
      table_.generateAndEncodeServiceDirectory(second, 0x3F, "", 0, 14, 0, LYNX_MC_REFRESH, false));
  // The enlarged buffer is kept and suffices, so this encode runs without growing and gives a
  // reference for the one that had to grow.
  EXPECT_EQ(table_.encodeBufferSize(), 49152u);
  EXPECT_EQ(std::string(second.data, second.length), grown);
  // C is written ahead of Big, so the buffer ran out with one entry already complete. The text
  // must still begin with C, which would fail if the encode after growing lost what came first.
  EXPECT_EQ(summary(second).substr(0, 6), "C 2:1S");
  const std::string s = summary(second);
  EXPECT_NE(s.find("Big 2:1S(Name,Vendor"), std::string::npos);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
