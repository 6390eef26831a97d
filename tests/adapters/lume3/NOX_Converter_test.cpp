/*
 * Checks the number tables by which NOX_Converter turns bus message types and record statuses into
 * event types, item states and codes, and publications back into message types. The first three
 * tests use a converter with its built-in states. The last two call setStatusMap, which rewrites
 * the text it is given and changes the configurable states, and then read the effect through
 * convertRecStatus2QMX_State or the dump. Expected values are plain integers, with item states
 * running from 1 for OK through STALE, CLOSED and CLOSED_RECOVER to 5 for NO_CHANGE.
 */
#include "connections/AdapterUtils/NOX_Converter.h"

#include <gtest/gtest.h>

#include <string>

#include "connections/Statuses.h"

namespace qmx {
namespace sessionLayer {
namespace {

struct ItemCase {
  int32_t msgType, recStatus;
  int32_t eventType, state, code;
};

TEST(NOX_Converter, ItemConversionTable) {
  // The state can override the event type. Message type 1 gives event 3 while the state is STALE
  // or NO_CHANGE, but event 6 once the state is CLOSED or CLOSED_RECOVER, as with statuses 4 and
  // 17.
  const ItemCase cases[] = {
      {1, 17, 6, 4, 1},  // UPDATE on NOT_FOUND: closed-recover forces a status event
      {13, 0, 1, 1, 1},  // SNAPSHOT OK: image
      {0, 5, 6, 4, 2},   // VERIFY on PREEMPTED
      {8, 0, 1, 1, 1},   // INITIAL
      {5, 0, 3, 1, 1},   // AGGREGATE is an update
      {2, 0, 4, 1, 1},   // CORRECT
      {3, 0, 5, 1, 1},   // CLOSING
      {18, 0, 7, 1, 1},  // RENAME
      {6, 12, 6, 2, 3},  // STATUS FEED_DOWN: stale
      {1, 4, 6, 3, 4},   // PERMISSION_DENIED closes
      {1, 64, 3, 5, 1},  // PERIODIC_SNAPSHOT: no change
      {1, 31, 3, 2, 1},  // unnamed status: stale
      {1, 87, 3, 2, 1},  // beyond the map: treated as unnamed, never indexed
      {1, 255, 3, 2, 1}, {1, -1, 3, 2, 1},
  };
  NOX_Converter conv;
  for (const auto& c : cases) {
    // No row expects 0, so an output the converter leaves unset fails the check.
    int32_t ev = 0, st = 0, code = 0;
    conv.convertNOXMessageProperties(c.msgType, c.recStatus, ev, st, code, true);
    EXPECT_EQ(ev, c.eventType) << c.msgType << "/" << c.recStatus;
    EXPECT_EQ(st, c.state) << c.msgType << "/" << c.recStatus;
    EXPECT_EQ(code, c.code) << c.msgType << "/" << c.recStatus;
  }
}

TEST(NOX_Converter, PublicationAndReplyTables) {
  NOX_Converter conv;
  const struct {
    // The message type can depend on the state as well as on the event type: event 6 becomes
    // message 4 with status 6 when the state is 3, but message 9 with status 80 when it is 4. The
    // unlisted event type 42 falls back to message 9.
    int32_t pubType, state, msgType, recStatus;
  } pubs[] = {
      {1, 1, 8, 0}, {2, 1, 0, 0}, {8, 5, 0, 0},  {3, 2, 1, 18}, {4, 1, 2, 0},
      {5, 1, 3, 0}, {6, 3, 4, 6}, {6, 4, 9, 80}, {7, 1, 18, 0}, {42, 1, 9, 0},
  };
  for (const auto& p : pubs) {
    MarketDataItemStatus status;
    status.setState(static_cast<MarketDataItemStatus::State>(p.state));
    // Starts at -1 because 0 is a valid result for both outputs.
    int32_t mt = -1, rs = -1;
    conv.convertQMX2NOX(p.pubType, mt, status, rs);
    EXPECT_EQ(mt, p.msgType) << p.pubType;
    EXPECT_EQ(rs, p.recStatus) << p.pubType;
  }
  const struct {
    // Several record statuses may share one reply: 7 and 27 both give state 2 with code 4. In
    // these rows just 0 and 81 give state 1.
    int32_t recStatus, state, code;
  } replies[] = {{0, 1, 1}, {81, 1, 1}, {82, 2, 1}, {2, 2, 3},  {4, 2, 6},
                 {7, 2, 4}, {27, 2, 4}, {11, 2, 8}, {12, 2, 2}, {30, 2, 7}};
  for (const auto& r : replies) {
    int32_t st = 0, code = 0;
    conv.convertRecStatus2ContReplyStatus(r.recStatus, st, code);
    EXPECT_EQ(st, r.state) << r.recStatus;
    EXPECT_EQ(code, r.code) << r.recStatus;
  }
}

TEST(NOX_Converter, ConnectionStatusFromRecordStatus) {
  NOX_Converter conv;
  const struct {
    int32_t recStatus, state, code;
  } cases[] = {{11, 2, 1}, {67, 2, 1}, {72, 1, 1}, {84, 1, 1}, {85, 1, 3}, {0, 2, 1}, {17, 2, 1}};
  for (const auto& c : cases) {
    ConnectionStatus status;  // starts Down, None: other statuses leave it so
    conv.convertRecStatus2QMX_ConnectionStatus(c.recStatus, status);
    EXPECT_EQ(status.getState(), c.state) << c.recStatus;
    EXPECT_EQ(status.getStatusCode(), c.code) << c.recStatus;
  }
}

struct MapCase {
  const char* text;
  // What setStatusMap leaves in its argument: the entries it applied, in upper case, with the
  // NOX_STATUS_ prefix and a closing comma. Entries that change nothing or cannot be read are left
  // out.
  const char* rewritten;
  int32_t status;  // record status to look at
  int32_t state;   // its configurable state afterwards
};

TEST(NOX_Converter, StatusMapTextTable) {
  const MapCase cases[] = {
      {"", "", 17, 4},
      {"not_found:closed", "NOX_STATUS_NOT_FOUND:CLOSED,", 17, 3},
      {"NOT_FOUND:CLOSED_RECOVER", "", 17, 4},  // already so: nothing applies
      {"Bad-Name:ok", "", 1, 3},                // hyphen dropped: BADNAME is unknown
      {"BAD_NAME:ok", "NOX_STATUS_BAD_NAME:OK,", 1, 1},
      {"nox_status_tpt_slowconsumer:no_change", "NOX_STATUS_TPT_SLOWCONSUMER:NO_CHANGE,", 85, 5},
      {"tpt_disconnected : closedrecover", "NOX_STATUS_TPT_DISCONNECTED:CLOSEDRECOVER,", 29, 4},
      {"ok:stale", "NOX_STATUS_OK:STALE,", 0, 2},
      {"UNKNOWN:closed", "", 13, 2},  // unnamed statuses cannot be re-mapped
      {"17:closed", "", 17, 4},       // digits are dropped
      {"feed_down:bogus", "", 12, 2},
      {":closed,feed_down:", "", 12, 2},
      {"feed_down:closed,,expired:ok", "NOX_STATUS_FEED_DOWN:CLOSED,NOX_STATUS_EXPIRED:OK,", 10, 1},
  };
  for (const auto& c : cases) {
    // setStatusMap alters the converter, so each row needs a new one, or a re-mapping such as
    // "ok:stale" would carry over into later rows.
    NOX_Converter conv;
    common::QMX_String text(c.text);
    conv.setStatusMap(text);
    EXPECT_STREQ(text.c_str(), c.rewritten) << c.text;
    int32_t state = 0;
    // The last argument picks the table: true reads the states setStatusMap can change, false the
    // original ones.
    conv.convertRecStatus2QMX_State(c.status, state, true);
    EXPECT_EQ(state, c.state) << c.text;
    conv.convertRecStatus2QMX_State(c.status, state, false);
    EXPECT_NE(state, 0) << c.text;
  }
}

TEST(NOX_Converter, DumpShowsRemappedOrEveryNamedStatus) {
  NOX_Converter conv;
  common::QMX_String text("not_found:closed");
  conv.setStatusMap(text);
  common::QMX_String dump;
  conv.dumpStatusMap(dump, false);
  EXPECT_STREQ(dump.c_str(), "Status: NOT_FOUND   State: CLOSED  Original State: CLOSED_RECOVER\n");

  common::QMX_String full;
  conv.dumpStatusMap(full, true);
  const std::string s(full.c_str());
  // Each status takes one line, so newlines count the statuses listed: 86 less the 37 unnamed ones
  // is 49. Status 0 has no line.
  size_t lines = 0;
  for (char ch : s) lines += ch == '\n';
  // Statuses 1..86 minus 13, 31..63, 70, 78 and 79.
  EXPECT_EQ(lines, 86u - 1 - 33 - 1 - 2);
  EXPECT_EQ(s.find("UNKNOWN"), std::string::npos);
  EXPECT_NE(s.find("Status: NOX_STATUS_TPT_FASTPRODUCER   State: STALE  Original State: STALE\n"),
            std::string::npos);
  // rfind from position 0 can match only at the very start, so this checks that the full dump
  // begins with status 1.
  EXPECT_EQ(s.rfind("Status: BAD_NAME", 0), 0u);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
