// The shape every reader of the record status table relies on: the name
// readers index slots by code, the converter looks a status up by its map
// name, a refusal is a failure, and the statuses that walk an item on to its
// next sector are refusals of the subject.
#include "busmsg/msg/NoxRecStatuses.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qmx {
namespace nox {
namespace {

struct RecStatusRow {
  int code;
  const char* name;
  const char* mapName;
  int state;
  bool refusal;
  int walk;
};

std::vector<RecStatusRow> RecStatusRows() {
#define NOX_TEST_ROW(code, name, mapName, state, refusal, walk) \
  {code, #name, mapName, NOX_ITEM_##state, refusal, NOX_SECTOR_WALK_##walk},
  return {NOX_REC_STATUSES(NOX_TEST_ROW)};
#undef NOX_TEST_ROW
}

TEST(NoxRecStatuses, CodesAscendWithinTheCount) {
  const std::vector<RecStatusRow> rows = RecStatusRows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().code, 0);
  for (size_t i = 1; i < rows.size(); ++i)
    EXPECT_GT(rows[i].code, rows[i - 1].code) << rows[i].name;
  EXPECT_EQ(NOX_REC_STATUS_COUNT, rows.back().code + 1);
}

TEST(NoxRecStatuses, EachNameAndMapNameNamesOneCode) {
  const std::vector<RecStatusRow> rows = RecStatusRows();
  for (const RecStatusRow& a : rows) {
    SCOPED_TRACE(a.name);
    for (const RecStatusRow& b : rows) {
      if (a.code == b.code) continue;
      EXPECT_STRNE(a.name, b.name);
      EXPECT_STRNE(a.mapName, b.mapName);
    }
  }
}

TEST(NoxRecStatuses, RefusalsAreFailuresAndStatesAreItemStates) {
  for (const RecStatusRow& r : RecStatusRows()) {
    SCOPED_TRACE(r.name);
    if (r.refusal) {
      EXPECT_GE(r.code, 1);
      EXPECT_LE(r.code, 63);
    }
    EXPECT_GE(r.state, NOX_ITEM_OK);
    EXPECT_LE(r.state, NOX_ITEM_NO_CHANGE);
  }
}

// The item driver walks BAD_NAME and BAD_ACCESS always and NOT_FOUND only
// where it is taken as closed; every other code, named or not, keeps the
// item on its sector.
TEST(NoxRecStatuses, TheWalkColumnMovesOnExactlyTheRefusedNamesAndAccess) {
  struct Want {
    int line;
    int code;
    bool walks, walksAsClosed;
  };
  const Want wants[] = {
      {__LINE__, 1, true, true},    // BAD_NAME
      {__LINE__, 6, true, true},    // BAD_ACCESS
      {__LINE__, 17, false, true},  // NOT_FOUND: with "notFoundAsClosed" only
  };
  for (int code = 0; code < NOX_REC_STATUS_COUNT + 2; ++code) {
    SCOPED_TRACE(code);
    bool walks = false, walksAsClosed = false;
    for (const Want& w : wants) {
      if (w.code != code) continue;
      walks = w.walks;
      walksAsClosed = w.walksAsClosed;
    }
    EXPECT_EQ(Nox_RecStatusWalksSector(code, false), walks);
    EXPECT_EQ(Nox_RecStatusWalksSector(code, true), walksAsClosed);
  }
  for (const RecStatusRow& r : RecStatusRows()) {
    SCOPED_TRACE(r.name);
    EXPECT_GE(r.walk, NOX_SECTOR_WALK_NEVER);
    EXPECT_LE(r.walk, NOX_SECTOR_WALK_IF_CLOSED);
    if (r.walk != NOX_SECTOR_WALK_NEVER) EXPECT_TRUE(r.refusal);
  }
}

}  // namespace
}  // namespace nox
}  // namespace qmx
