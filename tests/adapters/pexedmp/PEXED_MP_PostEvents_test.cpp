// The PEX events of managed publications: every mapping of application
// values to PEX values, the fields each filler writes, a record that never
// carries a stale value, and counts the 16-bit fields cannot carry.
#include "adapters/pexedmp/PEXED_MP_PostEvents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace mp = qmx::sessionLayer::mppost;
using qmx::common::Buffer;
using qmx::common::QMX_String;
using qmx::common::QMX_Vector;

namespace {

// A record full of garbage, as an earlier post for another session leaves it.
PEX_EVENT_INFO dirty() {
  PEX_EVENT_INFO info;
  std::memset(&info, 0xA5, sizeof info);
  return info;
}

TEST(PostMapping, ItemStatesGiveImageStatesAndStatusEvents) {
  struct Row {
    int line;
    int32_t state;
    int32_t image;
    int32_t event;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, 1, 0, PEX_ET_ITEM_STATUS_OK},
      {__LINE__, 2, 1, PEX_ET_ITEM_STATUS_STALE},
      {__LINE__, 3, 2, PEX_ET_ITEM_STATUS_CLOSED},
      {__LINE__, 4, 3, PEX_ET_ITEM_STATUS_CLOSED_RECOVER},
      {__LINE__, 5, 4, PEX_ET_ITEM_STATUS_INFO},
      {__LINE__, 0, -1, -1},
      {__LINE__, 6, -1, -1},
      {__LINE__, -1, -1, -1},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(mp::imageItemState(r.state), r.image);
    EXPECT_EQ(mp::itemStatusEventType(r.state), r.event);
  }
}

TEST(PostMapping, StatusCodesGiveStateInfoCodes) {
  const std::pair<int32_t, int32_t> rows[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 0},
                                              {10, 0}, {11, 0}, {-3, 0}};
  for (auto r : rows) EXPECT_EQ(mp::convertQMX_StatusCode2PEX_StateInfoCode(r.first), r.second)
      << r.first;
}

TEST(PostMapping, GroupStatesGiveGroupEvents) {
  const std::pair<int32_t, int32_t> rows[] = {
      {1, PEX_ET_GROUP_STATUS_OK},     {2, PEX_ET_GROUP_STATUS_STALE},
      {3, PEX_ET_GROUP_STATUS_CLOSED}, {4, PEX_ET_GROUP_STATUS_CLOSED_RECOVER},
      {5, PEX_ET_GROUP_STATUS_INFO},   {0, -1}, {6, -1}};
  for (auto r : rows) EXPECT_EQ(mp::groupStatusEventType(r.first), r.second) << r.first;
}

TEST(PostMapping, ContributionReplyCodesGiveNakCodes) {
  const std::pair<int64_t, int32_t> rows[] = {
      {2, PEX_INS_SRC_DOWN},     {3, PEX_INS_SRC_UNKNOWN}, {4, PEX_INS_NO_RESOURCES},
      {5, PEX_INS_ACCESS_DENIED}, {6, PEX_INS_DENIED_BY_SRC}, {8, PEX_INS_GATEWAY_DOWN},
      {0, PEX_INS_NO_RESP},      {1, PEX_INS_NO_RESP},     {7, PEX_INS_NO_RESP},
      {9, PEX_INS_NO_RESP},      {-2, PEX_INS_NO_RESP},    {int64_t(1) << 40, PEX_INS_NO_RESP}};
  for (auto r : rows) EXPECT_EQ(mp::insertNakCode(r.first), r.second) << r.first;
}

TEST(PostMapping, ServiceInformationFormatsAndSourceStatus) {
  for (int32_t f : {1, 2, 4, 5}) EXPECT_EQ(mp::serviceInfoDataFormat(f), f);
  for (int32_t f : {0, 3, 6, -1, 70000}) EXPECT_EQ(mp::serviceInfoDataFormat(f), 0) << f;
  EXPECT_EQ(mp::sourceStatus(1), PEX_SS_SERVER_UP);
  EXPECT_EQ(mp::sourceStatus(2), PEX_SS_SERVER_DOWN);
  EXPECT_EQ(mp::sourceStatus(3), -1);
}

TEST(PostFill, ImagesCarryTheirFieldsAndNothingStale) {
  const unsigned char bytes[] = {1, 2, 3};
  Buffer data(bytes, 3);
  for (bool unsolicited : {false, true}) {
    SCOPED_TRACE(unsolicited);
    PEX_EVENT_INFO info = dirty();
    int et = mp::fillItemImage(info, unsolicited, "FEED", "IBM", 2, data, 17, 44, 2, "stale");
    EXPECT_EQ(et, unsolicited ? PEX_ET_UNSOLICITED_IMAGE : PEX_ET_ITEM_IMAGE);
    const auto& i = info.ItemImage;
    EXPECT_STREQ(i.ServiceName, "FEED");
    EXPECT_STREQ(i.ItemName, "IBM");
    EXPECT_EQ(i.Format, 2);
    EXPECT_EQ(i.Descriptor, 5);
    EXPECT_EQ(i.DataLength, 3);
    EXPECT_EQ(i.Data, data.getData());
    EXPECT_EQ(i.SequenceNumber, 0);
    EXPECT_EQ(i.ClientItemTag, 17);
    EXPECT_STREQ(i.PrevName, unsolicited ? "IBM" : "");
    EXPECT_STREQ(i.NextName, unsolicited ? "IBM" : "");
    EXPECT_EQ(i.GroupId, 44u);
    EXPECT_EQ(i.ItemState, 1);
    EXPECT_EQ(i.StateInfoCode, 0);
    EXPECT_STREQ(i.Text, "stale");
  }
  PEX_EVENT_INFO info = dirty();
  EXPECT_EQ(mp::fillItemImage(info, false, "F", "I", 2, data, 1, 0, 7, ""), -1);  // bad state
  EXPECT_EQ(mp::fillItemImage(info, false, "F", "I", 0x10000, data, 1, 0, 1, ""), -1);
}

TEST(PostFill, UpdatesStopAtTheTag) {
  Buffer data(reinterpret_cast<const unsigned char*>("xy"), 2);
  PEX_EVENT_INFO info = dirty();
  EXPECT_EQ(mp::fillItemUpdate(info, "F", "I", 5, data, 0), PEX_ET_ITEM_UPDATE);
  EXPECT_EQ(info.ItemUpdate.Format, 5);
  EXPECT_EQ(info.ItemUpdate.Descriptor, 5);
  EXPECT_EQ(info.ItemUpdate.DataLength, 2);
  EXPECT_EQ(info.ItemUpdate.ClientItemTag, 0);
  // The image fields beyond the update's are clear, not left from before.
  EXPECT_EQ(info.ItemImage.PrevName, nullptr);
  EXPECT_EQ(info.ItemImage.Text, nullptr);
}

TEST(PostFill, ItemStatusOkWithCode3CarriesInfoCode2) {
  PEX_EVENT_INFO info = dirty();
  EXPECT_EQ(mp::fillItemStatus(info, 1, 3, "F", "I", 12, "txt"), PEX_ET_ITEM_STATUS_OK);
  EXPECT_EQ(info.ItemStatus.StateInfoCode, 2);
  EXPECT_EQ(info.ItemStatus.ClientItemTag, 12);
  EXPECT_STREQ(info.ItemStatus.Text, "txt");
  EXPECT_EQ(mp::fillItemStatus(info, 9, 3, "F", "I", 12, "txt"), -1);
}

TEST(PostFill, GroupEventsAndGroupIdsCarryTag0) {
  PEX_EVENT_INFO info = dirty();
  EXPECT_EQ(mp::fillGroupStatus(info, "SVC", 3, 2, "t"), PEX_ET_GROUP_STATUS_STALE);
  EXPECT_EQ(info.GroupStatus.GroupId, 3u);
  EXPECT_EQ(info.GroupStatus.StateInfoCode, 0);
  EXPECT_EQ(mp::fillGroupStatus(info, "SVC", 3, 0, "t"), -1);
  info = dirty();
  EXPECT_EQ(mp::fillItemGroupID(info, "F", "I", 8), PEX_ET_GROUP_ID);
  EXPECT_EQ(info.GroupId.ClientItemTag, 0);
  EXPECT_EQ(info.GroupId.GroupId, 8u);
  EXPECT_EQ(mp::fillGroupMerge(info, "SVC", 4, 9), PEX_ET_GROUP_MERGE);
  EXPECT_EQ(info.GroupMerge.GroupId, 4u);
  EXPECT_EQ(info.GroupMerge.IntoGroup, 9u);
}

TEST(PostFill, SessionAndServiceRecords) {
  PEX_EVENT_INFO info = dirty();
  EXPECT_EQ(mp::fillSessionAccepted(info, 500, 5), PEX_ET_SESSION_ACCEPTED);
  EXPECT_EQ(info.SessionAccepted.OpenLimit, 500u);
  EXPECT_EQ(info.SessionAccepted.SessionQuality, 1);
  EXPECT_EQ(info.SessionAccepted.SessionOptions, 5);
  info = dirty();
  EXPECT_EQ(mp::fillSessionRejected(info, "go away"), PEX_ET_SESSION_REJECTED);
  EXPECT_EQ(info.SessionRejected.InfoCode, 2);
  EXPECT_STREQ(info.SessionRejected.Text, "go away");
  struct Row {
    int line, state, format, last, wantStatus, wantFormat;
  };
  const Row rows[] = {
      {__LINE__, 1, 1, 0, 1, 1}, {__LINE__, 2, 5, 1, 0, 5},
      {__LINE__, 3, 3, 0, 0, 0},  // no change: the status sent last
      {__LINE__, 3, 4, 1, 1, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    info = dirty();
    EXPECT_EQ(mp::fillServiceInfo(info, "FEED", r.state, r.format, 77, r.last),
              PEX_ET_SERVICE_INFO);
    EXPECT_EQ(info.ServiceInfo.SourceStatus, r.wantStatus);
    EXPECT_EQ(info.ServiceInfo.Format, r.wantFormat);
    EXPECT_EQ(info.ServiceInfo.OpenLimit, 77u);
  }
  EXPECT_EQ(mp::fillSrcLoad(info, "FEED", 42), PEX_ET_SRC_LOAD);
  EXPECT_EQ(info.SrcLoad.LoadFactor, 42);
  EXPECT_EQ(mp::fillSrcImageReqThrottle(info, "FEED", 3), PEX_ET_SRC_IMAGE_REQ_THROTTLE);
  EXPECT_EQ(info.SrcImageReqThrottle.ThrottleLimit, 3);
}

TEST(PostFill, InsertAnswersAndCriteriaAnswers) {
  Buffer data(reinterpret_cast<const unsigned char*>("abc"), 3);
  PEX_EVENT_INFO info = dirty();
  EXPECT_EQ(mp::fillInsertAck(info, "F", "INS", 7, data), PEX_ET_INSERT_ACK);
  EXPECT_EQ(info.InsertResponse.InsertTag, 7);
  EXPECT_EQ(info.InsertResponse.DataLength, 3);
  EXPECT_EQ(info.InsertResponse.NakCode, 0);
  EXPECT_EQ(mp::fillInsertNak(info, "F", "INS", 7, data, 7), PEX_ET_INSERT_NAK);
  EXPECT_EQ(info.InsertResponse.NakCode, PEX_INS_NO_RESP);

  EXPECT_EQ(mp::fillCriteriaAck(info, "F", "crit", 11, 22), PEX_ET_CRITERIA_ACK);
  EXPECT_EQ(info.CriteriaAck.CriteriaId, 11);
  EXPECT_EQ(info.CriteriaAck.RequestTag, 22);
  EXPECT_EQ(mp::fillCriteriaNak(info, "F", "crit", 22), PEX_ET_CRITERIA_NAK);
  EXPECT_STREQ(info.CriteriaNak.Text, "Denied by publishing application");
  EXPECT_EQ(info.CriteriaNak.StateInfoCode, 0);
  EXPECT_EQ(info.CriteriaNak.RequestTag, 22);
  EXPECT_EQ(mp::fillCriteriaClose(info, "F", 11), PEX_ET_CRITERIA_CLOSE);
  EXPECT_EQ(info.CriteriaClose.CriteriaId, 11);
}

TEST(PostFill, CriteriaItemListsGoInOneEvent) {
  QMX_Vector<QMX_String> names;
  for (int i = 0; i < 3000; ++i) names.push_back(QMX_String(std::to_string(i).c_str()));
  std::vector<const char*> storage;
  PEX_EVENT_INFO info = dirty();
  EXPECT_EQ(mp::fillCriteriaAddItems(info, "F", 3, 3, names, storage), PEX_ET_CRITERIA_ADD_ITEMS);
  EXPECT_EQ(info.CriteriaAddItems.DataInfo, 2);
  EXPECT_EQ(info.CriteriaAddItems.ItemCount, 3000);
  EXPECT_STREQ(info.CriteriaAddItems.Items[2999], "2999");
  EXPECT_EQ(mp::fillCriteriaAddItems(info, "F", 3, 2, names, storage), PEX_ET_CRITERIA_ADD_ITEMS);
  EXPECT_EQ(info.CriteriaAddItems.DataInfo, 0);
  QMX_Vector<QMX_String> none;
  EXPECT_EQ(mp::fillCriteriaDeleteItems(info, "F", 3, none, storage),
            PEX_ET_CRITERIA_DELETE_ITEMS);
  EXPECT_EQ(info.CriteriaDeleteItems.ItemCount, 0);
}

TEST(PostFill, CriteriaInfoNeedsEqualListsThatFitTheCount) {
  QMX_Vector<int32_t> codes, values;
  QMX_Vector<QMX_String> texts;
  codes.push_back(0x12345);
  values.push_back(-9);
  texts.push_back(QMX_String("t0"));
  std::vector<PEX_CRITERIA_INFO_BLOCK> storage;
  PEX_EVENT_INFO info = dirty();
  ASSERT_EQ(mp::fillCriteriaInfo(info, "F", 4, codes, values, texts, storage),
            PEX_ET_CRITERIA_INFO);
  EXPECT_EQ(info.CriteriaInfo.InfoBlockCount, 1);
  EXPECT_EQ(info.CriteriaInfo.InfoBlocks[0].Code, 0x2345);  // the low 16 bits
  EXPECT_EQ(info.CriteriaInfo.InfoBlocks[0].Value, -9);
  EXPECT_STREQ(info.CriteriaInfo.InfoBlocks[0].Text, "t0");

  codes.push_back(2);  // two codes, one value, one text
  EXPECT_EQ(mp::fillCriteriaInfo(info, "F", 4, codes, values, texts, storage), -1);

  QMX_Vector<int32_t> many;
  QMX_Vector<QMX_String> manyTexts;
  for (int i = 0; i < 0x8000; ++i) {
    many.push_back(i);
    manyTexts.push_back(QMX_String(""));
  }
  EXPECT_EQ(mp::fillCriteriaInfo(info, "F", 4, many, many, manyTexts, storage), -1);
  many.removePosition(0);
  manyTexts.removePosition(0);
  EXPECT_EQ(mp::fillCriteriaInfo(info, "F", 4, many, many, manyTexts, storage),
            PEX_ET_CRITERIA_INFO);
  EXPECT_EQ(info.CriteriaInfo.InfoBlockCount, 0x7FFF);
}

TEST(PostFill, LocksAndAccessConditionsThatDoNotFitAreRefused) {
  std::vector<unsigned char> bytes(0x8000, 7);
  Buffer big(bytes.data(), 0x8000);
  Buffer fits(bytes.data(), 0x7FFF);
  Buffer empty;
  PEX_EVENT_INFO info = dirty();
  EXPECT_EQ(mp::fillAccessLock(info, "F", "I", big, 1), -1);
  EXPECT_EQ(mp::fillAccessLock(info, "F", "I", empty, 1), -1);
  ASSERT_EQ(mp::fillAccessLock(info, "F", "I", fits, 9), PEX_ET_ACCESS_LOCK);
  EXPECT_EQ(info.AccessLock.LockLength, 0x7FFF);
  EXPECT_EQ(info.AccessLock.ClientItemTag, 9);

  std::vector<mp::AccessCondition> acs(2);
  acs[0].service = "A";
  acs[0].op = '&';
  acs[0].pes = {3, 1};
  acs[1].service = "B";
  acs[1].op = '|';
  acs[1].pes.assign(0x10000, 1);
  std::vector<PEX_AC_ENTRY> storage;
  EXPECT_EQ(mp::fillPermissionData(info, "F", "I", 5, acs, storage), -1);
  acs[1].pes.resize(0xFFFF);
  ASSERT_EQ(mp::fillPermissionData(info, "F", "I", 5, acs, storage), PEX_ET_PERMISSION_DATA);
  EXPECT_EQ(info.PermissionData.AcCount, 2);
  EXPECT_EQ(info.PermissionData.ClientItemTag, 5);
  EXPECT_STREQ(info.PermissionData.Acs[0].Service, "A");
  EXPECT_EQ(info.PermissionData.Acs[0].Operator, '&');
  EXPECT_EQ(info.PermissionData.Acs[0].ValueCount, 2);
  EXPECT_EQ(info.PermissionData.Acs[0].Values[0], 3u);
  EXPECT_EQ(info.PermissionData.Acs[1].ValueCount, 0xFFFF);
}

}  // namespace
