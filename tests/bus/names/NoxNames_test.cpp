#include "bus/names/NoxNames.h"

#include <gtest/gtest.h>

#include <string>

namespace qmx {
namespace nox {
namespace {

TEST(NoxNames, MsgTypeStringCoversTheTableAndNothingOutside) {
  struct Case {
    int type;
    const char* name;
  } cases[] = {{0, "VERIFY"},   {4, "DROP"},           {13, "SNAPSHOT"},
               {18, "RENAME"},  {20, "CONTRIB_REPLY"}, {25, "UPDATE_PASS_THRU"},
               {26, "UNKNOWN"}, {-1, "UNKNOWN"},       {1 << 30, "UNKNOWN"}};
  for (const Case& c : cases) EXPECT_STREQ(Nox_MsgTypeString(c.type), c.name) << c.type;
}

TEST(NoxNames, MsgTypeEnumReadsNamesAndNumbers) {
  struct Case {
    const char* text;
    int type;
  } cases[] = {
      {"drop", NOX_MSG_DROP},
      {"UPDATE_PASS_THRU", NOX_MSG_UPDATE_PASS_THRU},
      {"Initial", NOX_MSG_INITIAL},
      {"0", 0},
      {"25", 25},
      {"26", NOX_MSG_TYPE_COUNT},
      {"99999999999999999999", NOX_MSG_TYPE_COUNT},  // no overflow into range
      {"-1", NOX_MSG_TYPE_COUNT},
      {"DROPX", NOX_MSG_TYPE_COUNT},
      {"", NOX_MSG_TYPE_COUNT},
      {nullptr, NOX_MSG_TYPE_COUNT},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Nox_MsgTypeEnum(c.text), c.type) << (c.text ? c.text : "(null)");
}

TEST(NoxNames, RecStatusStringLeavesGapsUnknown) {
  struct Case {
    int status;
    const char* name;
  } cases[] = {{0, "OK"},       {12, "FEED_DOWN"}, {13, "UNKNOWN"}, {14, "HVR_DOWN"},
               {30, "TIMEOUT"}, {31, "UNKNOWN"},   {63, "UNKNOWN"}, {64, "PERIODIC_SNAPSHOT"},
               {70, "UNKNOWN"}, {78, "UNKNOWN"},   {79, "UNKNOWN"}, {86, "TRANSPORT_FASTPRODUCER"},
               {87, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const Case& c : cases) EXPECT_STREQ(Nox_RecStatusString(c.status), c.name) << c.status;
}

TEST(NoxNames, RecStatusEnumReadsNamesPrefixesAndNumbers) {
  struct Case {
    const char* text;
    int status;
  } cases[] = {
      {"status_feed_up", NOX_STATUS_FEED_UP},
      {"STATUS_OK", NOX_STATUS_OK},
      {"contrib_nack", NOX_STATUS_CONTRIB_NACK},
      {"13", 13},  // an unnamed slot is still a code
      {"86", 86},
      {"87", NOX_STATUS_COUNT},
      {"99", NOX_STATUS_COUNT},
      {"STATUS_", NOX_STATUS_COUNT},
      {"UNKNOWN", NOX_STATUS_COUNT},  // the gap text never names a slot
      {"NO_SUCH_STATUS", NOX_STATUS_COUNT},
      {nullptr, NOX_STATUS_COUNT},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Nox_RecStatusEnum(c.text), c.status) << (c.text ? c.text : "(null)");
}

TEST(NoxNames, EveryNamedStatusRoundTrips) {
  for (int s = 0; s < NOX_STATUS_COUNT; ++s) {
    const char* name = Nox_RecStatusString(s);
    if (std::string(name) == "UNKNOWN") continue;
    EXPECT_EQ(Nox_RecStatusEnum(name), s) << name;
  }
  for (int t = 0; t < NOX_MSG_TYPE_COUNT; ++t) EXPECT_EQ(Nox_MsgTypeEnum(Nox_MsgTypeString(t)), t);
}

TEST(NoxNames, AppNameKeepsTwentyCharacters) {
  EXPECT_EQ(lume_set_appname("abcdefghijklmnopqrstuvwxy"), 0);
  EXPECT_STREQ(lume_get_appname(), "abcdefghijklmnopqrst");
  EXPECT_EQ(lume_get_appname_length(), 20);
  EXPECT_EQ(lume_set_appname("qmx"), 0);
  EXPECT_STREQ(lume_get_appname(), "qmx");
  EXPECT_EQ(lume_get_appname_length(), 3);
  EXPECT_EQ(lume_set_appname(nullptr), -1);
  EXPECT_STREQ(lume_get_appname(), "qmx");
}

}  // namespace
}  // namespace nox
}  // namespace qmx
