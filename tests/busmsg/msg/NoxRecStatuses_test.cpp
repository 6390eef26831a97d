// The shape every reader of the record status table relies on: the name
// readers index slots by code, the converter looks a status up by its map
// name, and a refusal is a failure.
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
};

std::vector<RecStatusRow> RecStatusRows() {
#define NOX_TEST_ROW(code, name, mapName, state, refusal) \
  {code, #name, mapName, NOX_ITEM_##state, refusal},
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

}  // namespace
}  // namespace nox
}  // namespace qmx
