// Headline permissions of a news update: what a record yields, and a record
// with more PEs than the table holds, which keeps the first thousand and is
// reported, never written past the table.
#include "adapters/pexed/PEXED_HeadlinePEs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connections/AdapterUtils/HeadlinePermParser.h"

namespace {

using qmx::sessionLayer::headlinePermParser;
using qmx::sessionLayer::PEXED_HeadlinePEs;

std::string field(int fid, const std::string& value) {
  return "\x1e" + std::to_string(fid) + "\x1f" + value;
}
const std::string FS = "\x1c";

// Field 456 with offset 1, then `n` fields 457 of 43 characters with every
// bit set: 258 PEs each, 0 to 257 over and over.
std::string bitFields(int n) {
  std::string r = FS + field(456, std::string(1, '\x41'));
  for (int i = 0; i < n; ++i) r += field(457, std::string(43, '\x7f'));
  return r + FS;
}

std::string ones(int n) {
  std::string r = FS;
  for (int i = 0; i < n; ++i) r += field(1, std::to_string(n - i));
  return r + FS;
}

TEST(HeadlinePEsTest, OutcomesCountsAndWarnings) {
  struct Row {
    int line;
    std::string record;
    PEXED_HeadlinePEs::Outcome outcome;
    int count;
    int severity;
    std::string warning;
  };
  const std::string malformed = FS + field(457, "\x41") + FS;
  // clang-format off
  const std::vector<Row> rows = {
      {__LINE__, "",                         PEXED_HeadlinePEs::NotPresent, 0,    1, "Headline permissioning information does not exist in the message received"},
      {__LINE__, FS + field(2, "x") + FS,    PEXED_HeadlinePEs::NotPresent, 0,    1, "Headline permissioning information does not exist in the message received"},
      {__LINE__, FS + field(1, "23") + FS,   PEXED_HeadlinePEs::Found,      1,    1, ""},
      {__LINE__, ones(1000),                 PEXED_HeadlinePEs::Found,      1000, 1, ""},
      {__LINE__, ones(1001),                 PEXED_HeadlinePEs::TooMany,    1000, 1, "To many PEs  in the message received"},
      {__LINE__, bitFields(5),               PEXED_HeadlinePEs::TooMany,    1000, 1, "To many PEs  in the message received"},
      {__LINE__, malformed,                  PEXED_HeadlinePEs::Malformed,  0,    3,
       "Unable to extract headline permissioning information; Reason ==> Headline Permissioning error. Fid 457 exists without an offset.  Fid 457 will not be used."},
  };
  // clang-format on
  headlinePermParser parser;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    PEXED_HeadlinePEs h;
    const auto outcome = h.extract(parser, reinterpret_cast<const unsigned char*>(r.record.data()),
                                   static_cast<long>(r.record.size()));
    EXPECT_EQ(outcome, r.outcome);
    EXPECT_EQ(h.count(), r.count);
    if (outcome != PEXED_HeadlinePEs::Found) {
      EXPECT_EQ(PEXED_HeadlinePEs::severityOf(outcome), r.severity);
      EXPECT_STREQ(h.warningOf(outcome).c_str(), r.warning.c_str());
    }
    EXPECT_TRUE(std::is_sorted(h.pes(), h.pes() + h.count()));
  }
}

TEST(HeadlinePEsTest, TooManyKeepsTheFirstFound) {
  headlinePermParser parser;
  PEXED_HeadlinePEs h;
  const std::string r = ones(1500);  // 1500 down to 1: the first thousand are 1500..501
  ASSERT_EQ(h.extract(parser, reinterpret_cast<const unsigned char*>(r.data()),
                      static_cast<long>(r.size())),
            PEXED_HeadlinePEs::TooMany);
  ASSERT_EQ(h.count(), 1000);
  EXPECT_EQ(h.pes()[0], 501u);
  EXPECT_EQ(h.pes()[999], 1500u);

  // The same object serves the next update afresh.
  const std::string one = FS + field(1, "7") + FS;
  EXPECT_EQ(h.extract(parser, reinterpret_cast<const unsigned char*>(one.data()),
                      static_cast<long>(one.size())),
            PEXED_HeadlinePEs::Found);
  EXPECT_EQ(h.count(), 1);
  EXPECT_EQ(h.pes()[0], 7u);
}

}  // namespace
