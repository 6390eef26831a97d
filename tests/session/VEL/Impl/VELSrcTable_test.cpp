#include "session/VEL/Impl/VELSrcTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VEL/vel_directory_util.h"
#include "VEL/vel_test_util.h"
#include "connections/VEL/Connections/VEL_Cons_Connection.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using namespace test::dir;

const char* kConfig =
    "Sessions\\S\\ServiceGroupList = \"H,G,Missing\"\n"
    "ServiceGroups\\G\\ServiceList = \"A,B\"\n"
    "ServiceGroups\\H\\ServiceList = \"B\"\n"
    "ServiceGroups\\K\\ServiceList = \"C\"\n"
    "Services\\AL\\feedName = \"S\"\n";

// A wire consumer connection with an optional configured service list.
class ListConnection : public VEL_Cons_Connection {
 public:
  ListConnection(const std::string& name, std::vector<std::string> list, bool hasList)
      : VEL_Cons_Connection(common::ComponentName(name.c_str()), nullptr, LYNX, nullptr,
                            common::EventSourceFactory::Throughput),
        hasList_(hasList) {
    for (const std::string& s : list) list_.push_back(common::QMX_String(s.c_str()));
  }
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {}
  const common::QMX_Vector<common::QMX_String>* getServiceList() const override {
    return hasList_ ? &list_ : nullptr;
  }

 private:
  common::QMX_Vector<common::QMX_String> list_;
  bool hasList_;
};

common::QMX_Vector<common::QMX_String> groupList(std::vector<std::string> names) {
  common::QMX_Vector<common::QMX_String> v;
  for (const std::string& n : names) v.push_back(common::QMX_String(n.c_str()));
  return v;
}

class SrcTableTest : public ::testing::Test {
 protected:
  bool cache(uint8_t mClass, const std::vector<Entry>& entries, const Connection* c) {
    Bytes map = directory(entries);
    XnlMsg m = directoryMsg(mClass, map);
    return table_->cacheSrcInfo(m, c);
  }
  VELSrcInfo* byName(const std::string& n) {
    return table_->getSrcInfoByServiceAliasName(n.c_str());
  }
  // Every entry's name, id, states and change marks, for before/after checks.
  std::string fingerprint() {
    std::string out;
    for (const VELSrcInfo* e : table_->srcInfoList()) {
      out += e->_mappedServiceName + "/" + e->_srcInfoStruct.infoName + "/" +
             std::to_string(e->_serviceId) + "/" +
             std::to_string(e->_srcInfoStruct.stateServiceState) + "/" + e->_stateText + "/" +
             std::to_string(e->_changedFilters) + "/" + e->_srcInfoStruct.infoVendor + ";";
    }
    return out;
  }

  test::SessionWorld world_{kConfig};
  common::QMX_Vector<common::QMX_String> groups_ = groupList({"G", "H", "K"});
  std::unique_ptr<VELSrcTable> table_{new VELSrcTable(&groups_, "S")};
  ListConnection a_{"a", {}, false};
  ListConnection b_{"b", {"AL"}, true};
  ListConnection c_{"c", {"X"}, true};
};

TEST(SrcHash, VectorsOfTheStringAndGroupIdHashes) {
  struct Row {
    int line;
    std::string in;
    uint32_t want;
  };
  const Row rows[] = {
      {__LINE__, "", 0u},
      {__LINE__, "abc", 6382179u},
      {__LINE__, "ABCDE", 1112203845u},
      {__LINE__, "\xE9", 4294967273u},
      {__LINE__, "\x80", 4294967168u},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(VELSrcTable::strHashFunction(r.in), r.want);
    VELSrcInfo_GroupIDInfo id;
    ASSERT_TRUE(id.assign(r.in.data(), static_cast<uint32_t>(r.in.size())));
    EXPECT_EQ(VELSrcInfo::strHashFunction(&id), r.want);
  }
}

TEST(SrcInfoGroups, MappedIdsCarryTheEntrysSuffixAndStayUniquePerEntry) {
  VELSrcInfo one(1, nullptr, "UNKNOWN", false, 1);
  VELSrcInfo two(2, nullptr, "UNKNOWN", false, 1);
  std::vector<std::string> list{"A"};
  VELSrcInfo group(0x8001, &list, "G", true, 1);
  VELSrcInfo_GroupIDInfo id;
  id.assign("\x01\x02", 2);
  const VELSrcInfo_GroupIDInfo* m1 = one.getMappedItemGroup(id);
  ASSERT_NE(m1, nullptr);
  EXPECT_EQ(m1->length, 4u);
  EXPECT_EQ(std::string(m1->data, 2), "\x01\x02");
  EXPECT_EQ(static_cast<uint8_t>(m1->data[2]), one._groupIdSuffix >> 8);
  EXPECT_EQ(static_cast<uint8_t>(m1->data[3]), one._groupIdSuffix & 0xFF);
  EXPECT_EQ(one.getMappedItemGroup(id), m1);  // the same mapping again
  const VELSrcInfo_GroupIDInfo* m2 = two.getMappedItemGroup(id);
  EXPECT_FALSE(*m1 == *m2);
  EXPECT_EQ(std::string(m1->data, 2), std::string(m2->data, 2));
  EXPECT_EQ(group.getMappedItemGroup(id)->str(), std::string("\x01\x02\x00\x00", 4));

  // 254 bytes still map; 255 and 256 fit an id but leave no room for the
  // suffix and are refused, as are empty ids.
  std::string longest(254, 'x'), tooLong(255, 'x');
  VELSrcInfo_GroupIDInfo a, b, empty;
  a.assign(longest.data(), 254);
  b.assign(tooLong.data(), 255);
  EXPECT_EQ(one.getMappedItemGroup(a)->length, 256u);
  EXPECT_EQ(one.getMappedItemGroup(b), nullptr);
  EXPECT_FALSE(one.addItemGroupInfo(b, empty, nullptr));
  EXPECT_FALSE(one.addItemGroupInfo(empty, empty, nullptr));
  EXPECT_FALSE(one.addItemGroupInfo(id, b, nullptr));
  EXPECT_TRUE(one._itemGroupInfoList.empty());
  VELSrcInfo_GroupIDInfo over;
  EXPECT_FALSE(over.assign(std::string(257, 'y').data(), 257));
}

TEST(SrcInfoGroups, SuffixesWrapPastZeroAndSkipTheOnesInUse) {
  VELSrcInfo held(1, nullptr, "UNKNOWN", false, 1);
  const uint16_t heldSuffix = held._groupIdSuffix;
  ASSERT_NE(heldSuffix, 0);
  // Go once round the whole number space.
  bool sawWrap = false;
  uint16_t last = heldSuffix;
  for (int i = 0; i < 65535; ++i) {
    VELSrcInfo s(1, nullptr, "UNKNOWN", false, 1);
    EXPECT_NE(s._groupIdSuffix, 0);
    EXPECT_NE(s._groupIdSuffix, heldSuffix);
    if (s._groupIdSuffix < last) sawWrap = true;
    last = s._groupIdSuffix;
  }
  EXPECT_TRUE(sawWrap);
}

TEST_F(SrcTableTest, GroupsAreNumberedInConfigurationOrderAndReadOnce) {
  // K is configured but not in the session's list: numbered, not created.
  EXPECT_EQ(table_->groupIds().at("G"), 0x8001);
  EXPECT_EQ(table_->groupIds().at("H"), 0x8002);
  EXPECT_EQ(table_->groupIds().at("K"), 0x8003);
  EXPECT_TRUE(table_->isInitialized());
  ASSERT_NE(byName("G"), nullptr);
  ASSERT_NE(byName("H"), nullptr);
  EXPECT_EQ(byName("K"), nullptr);
  // Listed from the front in the session's order.
  EXPECT_EQ(table_->srcInfoList().front()->_mappedServiceName, "H");
  EXPECT_EQ(byName("G")->_maxRelatedSrcCount, 2);
  EXPECT_TRUE(
      world_.logged("Service group name Missing found in Session nameS's ServiceGroupList"));
  // After cleanup(nullptr) the groups come again with their ids, once.
  table_->cleanup(nullptr);
  EXPECT_FALSE(table_->isInitialized());
  table_->initialize(&groups_, "S");
  table_->initialize(&groups_, "S");
  EXPECT_EQ(table_->srcInfoList().size(), 2u);
  EXPECT_EQ(byName("G")->_serviceId, 0x8001u);
}

TEST(SrcTableConfig, AGroupWithoutConfigurationTreeLeavesNoGroupsBehind) {
  test::SessionWorld world(
      "Sessions\\S\\ServiceGroupList = \"G,Gone\"\n"
      "ServiceGroups\\G\\ServiceList = \"A\"\n");
  // "Gone" is in the known list but has no tree: reading stops there.
  common::QMX_Vector<common::QMX_String> known = groupList({"G", "Gone"});
  VELSrcTable table(&known, "S");
  EXPECT_FALSE(table.isInitialized());
  EXPECT_TRUE(table.srcInfoList().empty());
  EXPECT_TRUE(
      test::eventuallyLogged(world, "The config Tree for < ServiceGroups\\Gone > was not found"));
  table.initialize(&known, "S");
  table.initialize(&known, "S");
  EXPECT_TRUE(table.srcInfoList().empty());
}

TEST_F(SrcTableTest, RefreshFillsTheCacheAndTheGroupsMergeTheirMembers) {
  ASSERT_TRUE(cache(LYNX_MC_REFRESH,
                    {{1, LYNX_MAP_A_ADD_ENTRY, service("A", 1, 1, "X", {5, 6})},
                     {2, LYNX_MAP_A_ADD_ENTRY, service("B", 0, 1, "Y", {7})}},
                    &a_));
  VELSrcInfo* g = byName("G");
  ASSERT_EQ(g->_relatedSources.size(), 2u);
  EXPECT_EQ(g->_stateText, "A (Up), B (Down)");  // members in the order they joined
  EXPECT_EQ(g->_srcInfoStruct.stateServiceState, 1u);
  EXPECT_EQ(g->_srcInfoStruct.stateStatus.dataState, LYNX_DATA_OK);
  EXPECT_EQ(g->_srcInfoStruct.infoVendor, "X,Y");
  EXPECT_TRUE(g->_srcInfoStruct.infoCapabilities.bit(5) &&
              g->_srcInfoStruct.infoCapabilities.bit(7));
  EXPECT_EQ(g->_changedFilters, 3u);
  EXPECT_EQ(byName("H")->_relatedSources.size(), 1u);
  // A second decoding of B does not add it twice.
  ASSERT_TRUE(cache(LYNX_MC_UPDATE, {{2, LYNX_MAP_A_UPDATE_ENTRY, service("B")}}, &a_));
  EXPECT_EQ(g->_relatedSources.size(), 2u);
  // Every source has a QoS (the default when none came).
  VELSrcInfo* a = byName("A");
  ASSERT_EQ(a->_srcInfoStruct.infoQosArray.size(), 1u);
}

TEST_F(SrcTableTest, DirectoryEdgeCases) {
  // An empty map marks every group changed.
  ASSERT_TRUE(cache(LYNX_MC_REFRESH, {}, &a_));
  EXPECT_EQ(byName("G")->_changedFilters, 3u);
  table_->resetChangedFilters();
  // A delete of an unknown service creates it, deleted; key 65537 is id 1.
  ASSERT_TRUE(cache(LYNX_MC_UPDATE, {{65537, LYNX_MAP_A_DELETE_ENTRY, {}}}, &a_));
  VELSrcInfo* s = table_->getSrcInfo(1, &a_);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->_stateText, "src deleted");
  EXPECT_EQ(s->_srcInfoStruct.stateStatus.streamState, LYNX_STREAM_CLOSED_RECOVER);
  EXPECT_EQ(s->_srcInfoStruct.stateStatus.dataState, LYNX_DATA_SUSPECT);
  EXPECT_EQ(s->_changedFilters, 3u);
  EXPECT_EQ(s->_mapEntryAction, LYNX_MAP_A_DELETE_ENTRY);
  // An update for an unknown service creates it and reads its filters.
  ASSERT_TRUE(cache(LYNX_MC_UPDATE, {{3, LYNX_MAP_A_UPDATE_ENTRY, service("C")}}, &a_));
  EXPECT_EQ(table_->getSrcInfo(3, &a_)->_srcInfoStruct.infoName, "C");
  // A second refresh adding a named service resets it; an add in an update
  // does not.
  ASSERT_TRUE(
      cache(LYNX_MC_UPDATE,
            {{3, LYNX_MAP_A_ADD_ENTRY,
              filterList({F{4, LYNX_FILTER_A_UPDATE_ITEM, elements({u32("OpenLimit", 9)})}})}},
            &a_));
  EXPECT_EQ(table_->getSrcInfo(3, &a_)->_srcInfoStruct.infoName, "C");
  ASSERT_TRUE(
      cache(LYNX_MC_REFRESH,
            {{3, LYNX_MAP_A_ADD_ENTRY,
              filterList({F{4, LYNX_FILTER_A_UPDATE_ITEM, elements({u32("OpenLimit", 9)})}})}},
            &a_));
  EXPECT_EQ(table_->getSrcInfo(3, &a_)->_srcInfoStruct.infoName, "");
  EXPECT_TRUE(world_.logged("received more than one directory refresh messages"));
  // A service id 0 anywhere in the map refuses the whole message.
  const std::string before = fingerprint();
  EXPECT_FALSE(cache(LYNX_MC_REFRESH,
                     {{4, LYNX_MAP_A_ADD_ENTRY, service("D")},
                      {5, LYNX_MAP_A_ADD_ENTRY, service("E")},
                      {65536, LYNX_MAP_A_ADD_ENTRY, service("Z")}},
                     &a_));
  EXPECT_EQ(fingerprint(), before);
  EXPECT_TRUE(world_.logged("invalid service id 0"));
  // A payload that is not a map changes nothing either.
  Bytes map = directory({{4, LYNX_MAP_A_ADD_ENTRY, service("D")}});
  XnlMsg m = directoryMsg(LYNX_MC_REFRESH, map, LYNX_DF_FMT_ELEMENT_LIST);
  EXPECT_FALSE(table_->cacheSrcInfo(m, &a_));
  EXPECT_EQ(fingerprint(), before);
}

TEST_F(SrcTableTest, MalformedDirectoriesAreDroppedWithTheCacheKept) {
  ASSERT_TRUE(cache(LYNX_MC_REFRESH, {{1, LYNX_MAP_A_ADD_ENTRY, service("A")}}, &a_));
  Bytes good = directory({{1, LYNX_MAP_A_ADD_ENTRY, service("A", 0, 0, "Q", {9})},
                          {2, LYNX_MAP_A_ADD_ENTRY, service("B")}});
  // Every truncation, and a flip of every byte, either decodes whole or is
  // refused without a change.
  int refused = 0;
  for (size_t cut = 0; cut < good.size(); ++cut) {
    Bytes bad(good.begin(), good.begin() + static_cast<long>(cut));
    XnlMsg m = directoryMsg(LYNX_MC_UPDATE, bad);
    std::unique_ptr<VELSrcTable> t(new VELSrcTable(&groups_, "S"));
    if (!t->cacheSrcInfo(m, &a_)) {
      ++refused;
      EXPECT_EQ(t->srcInfoList().size(), 2u) << cut;  // the two groups only
    }
  }
  EXPECT_GT(refused, 0);
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0xFF);
    XnlMsg m = directoryMsg(LYNX_MC_UPDATE, bad);
    table_->resetChangedFilters();
    const std::string mark = fingerprint();
    if (!table_->cacheSrcInfo(m, &a_)) {
      EXPECT_EQ(fingerprint(), mark) << i;
    }
  }
}

// A refresh with one service that carries something that does not decode
// and one good service: the good one is applied whole; of the bad one only
// what does not decode is left out (the element, or the whole service when
// its lists cannot be read), with a log line.
TEST_F(SrcTableTest, WhatDoesNotDecodeInOneServiceLeavesTheRestOfTheRefreshApplied) {
  // An element list cut short: its filter cannot be read to its end.
  const Bytes brokenList = {'\x08', '\x00', '\x05'};
  struct Case {
    const char* what;
    Bytes bad;            // the filters of service 1, "BAD"
    bool serviceApplied;  // false: service 1 left out whole
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"QoS given as text",
       filterList({F{1, LYNX_FILTER_A_SET_ITEM,
                     elements({ascii("Name", "BAD"), ascii("Vendor", "VB"),
                               ascii("QoS", "RealTime"), caps({7})})},
                   F{2, LYNX_FILTER_A_SET_ITEM, elements({u32("ServiceState", 1)})}}),
       true, "the info element <QoS> does not decode as an array of QoS"},
      {"capabilities given as text",
       filterList({F{1, LYNX_FILTER_A_SET_ITEM,
                     elements({ascii("Name", "BAD"), ascii("Vendor", "VB"),
                               ascii("Capabilities", "RealTime"), qosList({qos(1, 1)})})},
                   F{2, LYNX_FILTER_A_SET_ITEM, elements({u32("ServiceState", 1)})}}),
       true, "the info element <Capabilities> does not decode as an array of unsigned integers"},
      {"service state given as a long text",
       filterList(
           {F{1, LYNX_FILTER_A_SET_ITEM, elements({ascii("Name", "BAD"), ascii("Vendor", "VB")})},
            F{2, LYNX_FILTER_A_SET_ITEM,
              elements({ascii("ServiceState", "Running"), u32("AcceptingRequests", 1)})}}),
       true, "the state element <ServiceState> does not decode as an unsigned integer"},
      {"status given as a short text",
       filterList(
           {F{1, LYNX_FILTER_A_SET_ITEM, elements({ascii("Name", "BAD"), ascii("Vendor", "VB")})},
            F{2, LYNX_FILTER_A_SET_ITEM,
              elements({u32("ServiceState", 1), ascii("Status", "Up")})}}),
       true, "the state element <Status> does not decode as a state"},
      {"state filter whose element list is cut short",
       filterList({F{1, LYNX_FILTER_A_SET_ITEM, elements({ascii("Name", "BAD")})},
                   F{2, LYNX_FILTER_A_SET_ITEM, brokenList}}),
       false, "service id 1: the element list of its filter 2 does not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<VELSrcTable> t(new VELSrcTable(&groups_, "S"));
    Bytes map = directory({{1, LYNX_MAP_A_ADD_ENTRY, c.bad},
                           {2, LYNX_MAP_A_ADD_ENTRY, service("GOOD", 1, 1, "VG", {5, 6})}});
    XnlMsg m = directoryMsg(LYNX_MC_REFRESH, map);
    ASSERT_TRUE(t->cacheSrcInfo(m, &a_));
    EXPECT_TRUE(world_.logged(c.logged));

    const VELSrcInfo* good = t->getSrcInfo(2, &a_);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->_srcInfoStruct.infoName, "GOOD");
    EXPECT_EQ(good->_srcInfoStruct.infoVendor, "VG");
    EXPECT_TRUE(good->_srcInfoStruct.infoCapabilities.bit(5) &&
                good->_srcInfoStruct.infoCapabilities.bit(6));
    EXPECT_EQ(good->_srcInfoStruct.stateServiceState, 1u);
    EXPECT_EQ(good->_changedFilters, 3u);

    const VELSrcInfo* bad = t->getSrcInfo(1, &a_);
    if (!c.serviceApplied) {
      EXPECT_EQ(bad, nullptr);
      continue;
    }
    ASSERT_NE(bad, nullptr);
    const VELSrcInfoStruct& b = bad->_srcInfoStruct;
    EXPECT_EQ(b.infoName, "BAD");
    EXPECT_EQ(b.infoVendor, "VB");
    EXPECT_EQ(bad->_changedFilters, 3u);
    // Nothing of a skipped array is kept: the QoS list is the default one.
    ASSERT_EQ(b.infoQosArray.size(), 1u);
    EXPECT_EQ(b.infoQosArray[0].timeliness, 1);
    EXPECT_EQ(b.infoQosArray[0].rate, 1);
    if (std::string(c.what) == "QoS given as text") EXPECT_TRUE(b.infoCapabilities.bit(7));
    if (std::string(c.what) == "capabilities given as text") {
      EXPECT_EQ(b.infoCapabilities.count(), 0u);
    }
    if (std::string(c.what) == "service state given as a long text") {
      // The skipped state is not stored; the rest of the filter is.
      EXPECT_EQ(b.stateServiceState, 0u);
      EXPECT_EQ(b.stateAcceptingRequests, 1u);
      EXPECT_EQ(bad->_stateText, "Down");
    } else {
      EXPECT_EQ(b.stateServiceState, 1u);
      EXPECT_EQ(bad->_stateText, "Up");
    }
  }
}

TEST_F(SrcTableTest, ConnectionLossAndClosedStreamsMarkTheirServicesAndCleanupRemovesThem) {
  ASSERT_TRUE(cache(LYNX_MC_REFRESH, {{1, LYNX_MAP_A_ADD_ENTRY, service("A")}}, &a_));
  ASSERT_TRUE(cache(LYNX_MC_REFRESH, {{1, LYNX_MAP_A_ADD_ENTRY, service("B")}}, &c_));
  table_->resetChangedFilters();
  table_->handleDirStreamClosed(&a_);
  VELSrcInfo* a = byName("A");
  EXPECT_EQ(a->_stateText, "stream closed");
  EXPECT_EQ(a->_prevAcceptingRequests, 1u);
  EXPECT_EQ(a->_srcInfoStruct.stateStatus.streamState, LYNX_STREAM_CLOSED_RECOVER);
  EXPECT_EQ(byName("G")->_stateText, "A (Down)");
  EXPECT_EQ(byName("B")->_changedFilters, 0u);
  table_->handleConnectionDown(&c_, "gone");
  VELSrcInfo* b = byName("B");
  EXPECT_EQ(b->_stateText, "gone");
  EXPECT_EQ(b->_prevAcceptingRequests, 0u);  // not kept on a connection loss
  EXPECT_EQ(b->_srcInfoStruct.stateStatus.streamState, LYNX_STREAM_OPEN);
  EXPECT_EQ(b->_mapEntryAction, LYNX_MAP_A_UPDATE_ENTRY);
  table_->cleanup(&a_);
  EXPECT_EQ(byName("A"), nullptr);
  EXPECT_EQ(byName("G")->_relatedSources.size(), 1u);
  EXPECT_TRUE(table_->isInitialized());
}

TEST_F(SrcTableTest, AliasesFollowTheConnectionsServiceLists) {
  struct Row {
    int line;
    ListConnection* connection;
    bool aliasTaken;
    const char* want;
  };
  ListConnection other{"d", {"AL"}, true};
  const Row rows[] = {
      {__LINE__, &b_, false, "AL"},   // the list names the alias
      {__LINE__, &a_, false, "S"},    // no list
      {__LINE__, &c_, false, "S"},    // a list without the alias
      {__LINE__, &other, true, "S"},  // another source holds the alias already
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    table_->cleanup(nullptr);
    table_->initialize(&groups_, "S");
    if (r.aliasTaken)
      ASSERT_TRUE(cache(LYNX_MC_REFRESH, {{9, LYNX_MAP_A_ADD_ENTRY, service("S")}}, &b_));
    ASSERT_TRUE(cache(LYNX_MC_REFRESH, {{1, LYNX_MAP_A_ADD_ENTRY, service("S")}}, r.connection));
    EXPECT_EQ(table_->getSrcInfo(1, r.connection)->_mappedServiceName, r.want);
  }
  // Two connections with the mapped name "S": one duplicate warning.
  world_.takeLog();
  table_->cleanup(nullptr);
  ASSERT_TRUE(cache(LYNX_MC_REFRESH, {{1, LYNX_MAP_A_ADD_ENTRY, service("S")}}, &a_));
  ASSERT_TRUE(cache(LYNX_MC_REFRESH, {{1, LYNX_MAP_A_ADD_ENTRY, service("S")}}, &c_));
  EXPECT_TRUE(test::eventuallyLogged(
      world_, "Source name <S> from Connection <a> is same as the one from Connection <c>"));
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

namespace qmx {
namespace sessionLayer {
namespace {

TEST_F(SrcTableTest, RekeyingNamesEveryCachedIdAndLeavesOutTheUnknownOnes) {
  ASSERT_TRUE(cache(LYNX_MC_REFRESH,
                    {{1, LYNX_MAP_A_ADD_ENTRY, service(std::string(200, 'N'))},
                     {2, LYNX_MAP_A_ADD_ENTRY, service("S")}},
                    &b_));
  Bytes map = directory({{1, LYNX_MAP_A_UPDATE_ENTRY, service("ignored")},
                         {7, LYNX_MAP_A_UPDATE_ENTRY, service("Z")},
                         {2, LYNX_MAP_A_DELETE_ENTRY, {}}});
  XnlMsg m = directoryMsg(LYNX_MC_UPDATE, map);
  std::vector<char> scratch;
  XnlMsg out{};
  ASSERT_TRUE(table_->rekeyDirectoryByServiceName(m, &b_, scratch, out));
  XnlDecIterator it{};
  it.majorVersion = 14;
  XnlMap decoded{};
  ASSERT_EQ(lynxDecodeMap(&decoded, &it, &out.msgBase.dataBody), 0);
  EXPECT_EQ(decoded.keyDataType, LYNX_DT_ASCII_STRING);
  std::vector<std::string> keys;
  XnlMapEntry e{};
  while (lynxDecodeMapEntry(&e, &it) == 0) keys.push_back(std::string(e.key.data, e.key.length));
  // Service 2 ("S") on b is known by its alias there.
  EXPECT_EQ(keys, (std::vector<std::string>{std::string(200, 'N'), "AL"}));
  // Not a map: left alone.
  XnlMsg notMap = directoryMsg(LYNX_MC_UPDATE, map, LYNX_DF_FMT_ELEMENT_LIST);
  EXPECT_FALSE(table_->rekeyDirectoryByServiceName(notMap, &b_, scratch, out));
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
