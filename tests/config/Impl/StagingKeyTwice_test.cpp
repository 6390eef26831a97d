// A key the flat file sets more than once keeps its first value, as always,
// and each later line that is not taken gets one warning naming the key,
// where it was written again, and the value that applies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigWarnings.h"
#include "config_test_util.h"
#include "support/TempDir.h"

namespace qmx {
namespace config {
namespace {

using testutil::collectWarning;
auto& heard = testutil::heardWarnings;

class StagingKeyTwiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setConfigWarningSink(&collectWarning, nullptr);
    heard().clear();
  }
  void TearDown() override { clearConfigWarningSink(&collectWarning, nullptr); }
  test::TempDir dir_;
};

// clang-format off
TEST_F(StagingKeyTwiceTest, EachLineNotTakenIsWarnedAboutWithTheValueThatApplies) {
  struct Row {
    int line;
    const char* text;                    // the file
    std::vector<std::string> warnings;   // "@" stands for the file's path
    const char* dumped;                  // the staging tree after the load
  };
  const Row rows[] = {
      // The same long, the name in other letter case or with a leading backslash.
      {__LINE__, "a = 1\nA = 2\n\\a = 3\n",
       {"Configuration key A is written again in @ line 2; the first value 1 applies",
        "Configuration key \\a is written again in @ line 3; the first value 1 applies"},
       "\\a long=1\n"},
      // Each kind of value names itself as the file writes it.
      {__LINE__, "s\\on = true\ns\\on = false\n",
       {"Configuration key s\\on is written again in @ line 2; the first value true applies"},
       "\\s tree\n\\s\\on bool=true\n"},
      {__LINE__, "n = \"x y\"\nn = \"z\"\n",
       {"Configuration key n is written again in @ line 2; the first value \"x y\" applies"},
       "\\n string=x y\n"},
      {__LINE__, "p = 8001\n# a remark\n\np = \"8002\"\n",
       {"Configuration key p is written again in @ line 4; the first value 8001 applies"},
       "\\p long=8001\n"},
      {__LINE__, "C\\x = 1\nL = softlink: \"C\"\nL = 5\n",
       {"Configuration key L is written again in @ line 3; the first value softlink:\"C\" applies"},
       "\\C tree\n\\C\\x long=1\n\\L softlink->C\n"},
      // A name of a group of keys, and a key below a value.
      {__LINE__, "t\\x = 1\nt = 2\n",
       {"Configuration key t is written again in @ line 2; it names a group of keys, which applies"},
       "\\t tree\n\\t\\x long=1\n"},
      {__LINE__, "t\\x = 1\nt\\x\\y = 2\n",
       {"Configuration key t\\x\\y in @ line 2 is not set: a name in its path is not a group of keys"},
       "\\t tree\n\\t\\x long=1\n"},
      // Keys written once: nothing.
      {__LINE__, "a = 1\nb = 2\nt\\a = 3\n", {}, "\\a long=1\n\\b long=2\n\\t tree\n\\t\\a long=3\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    heard().clear();
    auto db = testutil::newStaging();
    const std::string path = dir_.file("test.cfg");
    ASSERT_EQ(testutil::loadText(*db, dir_, r.text), "");
    EXPECT_EQ(testutil::dump(db->getConfigTree()), r.dumped);
    std::vector<std::string> want;
    for (std::string w : r.warnings) want.push_back(w.replace(w.find('@'), 1, path));
    EXPECT_EQ(heard(), want);
  }
}
// clang-format on

TEST_F(StagingKeyTwiceTest, AHardLinkedFileNamesItselfAndItsOwnLine) {
  const std::string linked = dir_.write("linked.cfg", "x = 1\ny = 2\nx = 3\n");
  auto db = testutil::newStaging();
  ASSERT_EQ(testutil::loadText(*db, dir_, "top = 0\nG\\H = hardlink: \"" + linked + "\"\n"), "");
  ASSERT_EQ(heard().size(), 1u);
  EXPECT_EQ(heard()[0], "Configuration key x is written again in " + linked +
                            " line 3; the first value 1 applies");
}

// A load that fails takes its warnings with it, whether a sink hears them
// as they come or they wait for one: what the next sink hears is the mended
// file's own, once, and a failed load's many never crowd them out.
TEST_F(StagingKeyTwiceTest, AFailedLoadsWarningsGoWithIt) {
  auto twice = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "k" + std::to_string(i) + " = 1\n";
    for (int i = 0; i < n; ++i) text += "k" + std::to_string(i) + " = 2\n";
    return text;
  };
  const std::string linked = dir_.write("dup.cfg", twice(3));
  struct Row {
    int line;
    std::string failing;  // its load fails
    bool sinkMeanwhile;   // a sink is set while it loads
    std::string mended;
    size_t warnings;  // the mended load's
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, twice(600) + "bad = value\n", false, twice(600), 600},
      {__LINE__, twice(600) + "bad = value\n", true, twice(600), 600},
      {__LINE__, twice(1200) + "bad = 12a\n", false, twice(2), 2},
      // a hard-linked file's warnings, and a hard link that cannot load
      {__LINE__, "G\\H = hardlink: \"" + linked + "\"\nbad = value\n", false, twice(1), 1},
      {__LINE__, twice(5) + "G\\H = hardlink: \"/nonexistent.cfg\"\n", false, twice(5), 5},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    if (!r.sinkMeanwhile) clearConfigWarningSink(&collectWarning, nullptr);
    heard().clear();
    auto failed = testutil::newStaging();
    EXPECT_NE(testutil::loadText(*failed, dir_, r.failing, "failing.cfg"), "");
    EXPECT_TRUE(heard().empty()) << heard()[0];
    clearConfigWarningSink(&collectWarning, nullptr);
    auto mended = testutil::newStaging();
    ASSERT_EQ(testutil::loadText(*mended, dir_, r.mended, "mended.cfg"), "");
    setConfigWarningSink(&collectWarning, nullptr);
    ASSERT_EQ(heard().size(), r.warnings) << heard()[0];
    for (const std::string& w : heard())
      EXPECT_NE(w.find(dir_.file("mended.cfg")), std::string::npos) << w;
  }
}

}  // namespace
}  // namespace config
}  // namespace qmx
