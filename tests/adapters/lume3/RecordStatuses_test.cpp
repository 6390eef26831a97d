// Every record status through each place that reads it: its name
// (Nox_RecStatusString, Nox_RecStatusEnum), the converter's name for it in
// the status map and the dump, the item state the converter gives q, and
// whether the LUME3 engine takes a record with it (a drop or any other
// type) as the publisher's refusal of the subject. The rows are today's mapping written out; a code
// in 0 to 86 missing from them is unnamed ("UNKNOWN" everywhere, STALE, no refusal).
//
// The rows are here, with the LUME3 adapter's tests, because this is the
// lowest test program that holds both the converter and the engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bus/lume3/Lume3Internal.h"
#include "bus/lume3/Lume3TestSupport.h"
#include "bus/names/NoxNames.h"
#include "connections/AdapterUtils/NOX_Converter.h"

namespace qmx {
namespace nox {
namespace recstatus_test {

using namespace lume3test;
using sessionLayer::NOX_Converter;

// The item states as the converter numbers them (NO_CHANGE: the item keeps
// the state it has).
enum : int32_t { OK = 1, STALE = 2, CLOSED = 3, CLOSED_RECOVER = 4, NO_CHANGE = 5 };

struct StatusRow {
  int line;
  int code;
  const char* name;     // Nox_RecStatusString
  const char* mapName;  // the converter's name ("statusMap" and the dump)
  int32_t state;        // the state q hears
  bool refusal;         // a record with it refuses the subject
};

// clang-format off
const StatusRow kStatusRows[] = {
    {__LINE__,  0, "OK",                       "",                            OK,             false},
    {__LINE__,  1, "BAD_NAME",                 "BAD_NAME",                    CLOSED,         true},
    {__LINE__,  2, "BAD_LINE",                 "BAD_LINE",                    STALE,          false},
    {__LINE__,  3, "CACHE_FULL",               "CACHE_FULL",                  CLOSED_RECOVER, false},
    {__LINE__,  4, "PERMISSION_DENIED",        "PERMISSION_DENIED",           CLOSED,         true},
    {__LINE__,  5, "PREEMPTED",                "PREEMPTED",                   CLOSED_RECOVER, false},
    {__LINE__,  6, "BAD_ACCESS",               "BAD_ACCESS",                  CLOSED,         true},
    {__LINE__,  7, "TEMP_UNAVAIL",             "TEMP_UNAVAIL",                STALE,          false},
    {__LINE__,  8, "REASSIGN",                 "REASSIGN",                    STALE,          false},
    {__LINE__,  9, "NOSUBSCRIBERS",            "NOSUBSCRIBERS",               CLOSED_RECOVER, false},
    {__LINE__, 10, "EXPIRED",                  "EXPIRED",                     CLOSED,         false},
    {__LINE__, 11, "DOV_DOWN",                 "DOV_DOWN",                    STALE,          false},
    {__LINE__, 12, "FEED_DOWN",                "FEED_DOWN",                   STALE,          false},
    {__LINE__, 14, "HVR_DOWN",                 "HVR_DOWN",                    NO_CHANGE,      false},
    {__LINE__, 15, "SUBSC_DENIED",             "SUBSC_DENIED",                CLOSED,         true},
    {__LINE__, 16, "SUBSC_TEMP_DENIED",        "SUBSC_TEMP_DENIED",           CLOSED_RECOVER, false},
    {__LINE__, 17, "NOT_FOUND",                "NOT_FOUND",                   CLOSED_RECOVER, true},
    {__LINE__, 18, "STALE_VALUE",              "STALE_VALUE",                 STALE,          false},
    {__LINE__, 19, "RELOCATE",                 "RELOCATE",                    NO_CHANGE,      false},
    {__LINE__, 20, "ENTITLEMENT_DENIED",       "ENTITLEMENT_DENIED",          CLOSED,         true},
    {__LINE__, 21, "REC_OVERFLOW",             "REC_OVERFLOW",                NO_CHANGE,      false},
    {__LINE__, 22, "DOV_TUPLE_FAIL",           "DOV_TUPLE_FAIL",              CLOSED_RECOVER, false},
    {__LINE__, 23, "ENTITLEMENT_MIGRATED",     "ENTITLEMENT_MIGRATED",        CLOSED_RECOVER, false},
    {__LINE__, 24, "CI_DISCONNECTED",          "CI_DISCONNECTED",             NO_CHANGE,      false},
    {__LINE__, 25, "CI_DIAG_START",            "CI_DIAG_START",               NO_CHANGE,      false},
    {__LINE__, 26, "NO_CACHED_DATA",           "NO_CACHED_DATA",              CLOSED_RECOVER, false},
    {__LINE__, 27, "NO_REPLY",                 "NO_REPLY",                    STALE,          false},
    {__LINE__, 28, "TMF_DOWN",                 "TMF_DOWN",                    STALE,          false},
    {__LINE__, 29, "TRANSPORT_DISCONNECTED",   "TPT_DISCONNECTED",            STALE,          false},
    {__LINE__, 30, "TIMEOUT",                  "TIMEOUT",                     CLOSED_RECOVER, false},
    {__LINE__, 64, "PERIODIC_SNAPSHOT",        "PERIODIC_SNAPSHOT",           NO_CHANGE,      false},
    {__LINE__, 65, "FEED_UP",                  "FEED_UP",                     NO_CHANGE,      false},
    {__LINE__, 66, "HL_ROUTER_DOWN",           "HL_ROUTER_DOWN",              NO_CHANGE,      false},
    {__LINE__, 67, "DQA_SUSPECT",              "DQA_SUSPECT",                 STALE,          false},
    {__LINE__, 68, "DQA_ACTIVE",               "DQA_ACTIVE",                  NO_CHANGE,      false},
    {__LINE__, 69, "HVR_UP",                   "HVR_UP",                      NO_CHANGE,      false},
    {__LINE__, 71, "HL_ROUTER_UP",             "HL_ROUTER_UP",                NO_CHANGE,      false},
    {__LINE__, 72, "DOV_UP",                   "DOV_UP",                      NO_CHANGE,      false},
    {__LINE__, 73, "FEED_SWITCHOVER",          "FEED_SWITCHOVER",             NO_CHANGE,      false},
    {__LINE__, 74, "DATA_SUSPECT",             "DATA_SUSPECT",                STALE,          false},
    {__LINE__, 75, "RECAP",                    "RECAP",                       NO_CHANGE,      false},
    {__LINE__, 76, "CI_RECONNECTED",           "CI_RECONNECTED",              NO_CHANGE,      false},
    {__LINE__, 77, "CI_DIAG_END",              "CI_DIAG_END",                 NO_CHANGE,      false},
    {__LINE__, 80, "RECOVERABLE_SUBSC_DENIED", "RECOVERABLE_SUBSC_DENIED",    CLOSED_RECOVER, false},
    {__LINE__, 81, "CONTRIB_ACK",              "CONTRIB_ACK",                 STALE,          false},
    {__LINE__, 82, "CONTRIB_NACK",             "CONTRIB_NACK",                STALE,          false},
    {__LINE__, 83, "TMF_UP",                   "TMF_UP",                      NO_CHANGE,      false},
    {__LINE__, 84, "TRANSPORT_CONNECTED",      "TPT_CONNECTED",               NO_CHANGE,      false},
    {__LINE__, 85, "TRANSPORT_SLOWCONSUMER",   "NOX_STATUS_TPT_SLOWCONSUMER", STALE,          false},
    {__LINE__, 86, "TRANSPORT_FASTPRODUCER",   "NOX_STATUS_TPT_FASTPRODUCER", STALE,          false},
};
// clang-format on

// The row of `code`, or an unnamed one (any code 0 to 255 the rows leave
// out, and codes outside the table).
StatusRow RowOf(int code) {
  for (const StatusRow& r : kStatusRows)
    if (r.code == code) return r;
  return {__LINE__, code, "UNKNOWN", "UNKNOWN", STALE, false};
}

// The codes walked: every one a record's one-byte status field can carry,
// and one below.
constexpr int kFirstCode = -1;
constexpr int kLastCode = 255;

TEST(RecordStatuses, TheRowsAreTheNamedCodesInOrder) {
  int previous = -1;
  for (const StatusRow& r : kStatusRows) {
    SCOPED_TRACE(r.line);
    EXPECT_GT(r.code, previous);
    EXPECT_LT(r.code, NOX_STATUS_COUNT);
    previous = r.code;
  }
  EXPECT_EQ(NOX_STATUS_COUNT, 87);
  EXPECT_EQ(NOX_Converter::kStatusCount, NOX_STATUS_COUNT);
}

TEST(RecordStatuses, EveryCodeHasItsNamesAndTheStateQHears) {
  NOX_Converter conv;
  for (int code = kFirstCode; code <= kLastCode; ++code) {
    const StatusRow r = RowOf(code);
    SCOPED_TRACE(testing::Message() << "code " << code << ", row at line " << r.line);
    EXPECT_STREQ(Nox_RecStatusString(code), r.name);
    EXPECT_STREQ(NOX_Converter::statusName(code), r.mapName);
    int32_t state = 0;
    conv.convertRecStatus2QMX_State(code, state, false);
    EXPECT_EQ(state, r.state) << "original";
    conv.convertRecStatus2QMX_State(code, state, true);
    EXPECT_EQ(state, r.state) << "configurable, before any statusMap";
    if (std::strcmp(r.name, "UNKNOWN") != 0) EXPECT_EQ(Nox_RecStatusEnum(r.name), code);
  }
}

// The converter's name is the one "statusMap" is written with: each named
// code takes a new state by it, and only that code changes.
TEST(RecordStatuses, EveryNamedCodeIsRemappedByItsMapName) {
  const std::string prefix = "NOX_STATUS_";
  for (const StatusRow& r : kStatusRows) {
    SCOPED_TRACE(r.line);
    // Code 0 goes by "OK" in the map, though it has no dump name.
    const std::string name = r.code == 0 ? "OK" : r.mapName;
    const char* other = r.state == CLOSED ? "OK" : "CLOSED";
    NOX_Converter conv;
    common::QMX_String text((name + ":" + other).c_str());
    conv.setStatusMap(text);
    const std::string full = name.compare(0, prefix.size(), prefix) == 0 ? name : prefix + name;
    EXPECT_EQ(std::string(text.c_str()), full + ":" + other + ",");
    for (int code = 0; code < NOX_Converter::kStatusCount; ++code) {
      int32_t state = 0;
      conv.convertRecStatus2QMX_State(code, state, true);
      const int32_t want = code == r.code ? (r.state == CLOSED ? OK : CLOSED) : RowOf(code).state;
      EXPECT_EQ(state, want) << "code " << code;
    }
  }
}

class RecordStatusRefusalTest : public Lume3Test {};

// A packet of the subject's one publisher, with each status: the subject's
// record of that publisher says it refused the subject for the refusal
// codes, whatever the packet's type and whether or not the subject follows
// that publisher already; for every other code a drop says it dropped the
// subject (NOSUBSCRIBERS: it serves it) and any other packet that it serves
// it.
TEST_F(RecordStatusRefusalTest, ARecordIsARefusalExactlyForTheRefusalCodes) {
  struct Case {
    const char* name;
    uint8_t type;
    bool followed;  // the subject follows the publisher (it sent an image) before
  };
  const Case cases[] = {{"a drop, first heard", NOX_MSG_DROP, false},
                        {"a drop of the followed publisher", NOX_MSG_DROP, true},
                        {"a status of the followed publisher", NOX_MSG_STATUS, true}};
  for (const Case& c : cases) {
    for (int code = 0; code <= kLastCode; ++code) {
      const StatusRow r = RowOf(code);
      SCOPED_TRACE(testing::Message() << c.name << ", code " << code << ", row at line " << r.line);
      const std::string subject = "SVC.R.S." + std::to_string(code);
      std::vector<Got> got;
      NoxLume3SubHandle* h = Sub(subject.c_str(), &got);
      ASSERT_NE(h, nullptr);
      cycle();
      if (c.followed)
        tpt.Deliver("_INBOX._LUME.SVC.SUB",
                    Data(Field("U", T_UINT, U32(1)), Field(subject.c_str(), T_OPQ, "image")));
      const std::string packet = Data(Field("U", T_UINT, U32(1)) + Field("T", T_UINT, U8(c.type)) +
                                          Field("S", T_UINT, U8(static_cast<uint8_t>(code))),
                                      Field(subject.c_str(), T_MSG, ""));
      tpt.Deliver(subject, packet);
      NoxSubjectNode* node = table->Impl()->FindNode(subject.c_str());
      ASSERT_NE(node, nullptr);
      PubSays says = PubSays::kUnheard;
      for (const SubjectPublisher& p : table->Impl()->StateOf(node).Publishers())
        if (p.id == 1) says = p.says;
      const bool dropped = c.type == NOX_MSG_DROP && code != NOX_STATUS_NOSUBSCRIBERS;
      const PubSays want = r.refusal ? PubSays::kRefused
                           : dropped ? PubSays::kDown
                                     : PubSays::kServing;
      EXPECT_EQ(static_cast<int>(says), static_cast<int>(want))
          << "(" << static_cast<int>(PubSays::kRefused) << ": refused, "
          << static_cast<int>(PubSays::kDown) << ": dropped, "
          << static_cast<int>(PubSays::kServing) << ": serving)";
      ASSERT_TRUE(table->Unsubscribe(&h).ok());
      cycle();
    }
  }
}

}  // namespace recstatus_test
}  // namespace nox
}  // namespace qmx
