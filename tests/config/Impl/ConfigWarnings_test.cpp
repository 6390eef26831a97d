// A key present with another type than the typed getter reads: the default
// applies as before, and one warning names the key, the type it holds and
// the type read, however often the key is read; keys of the type read,
// missing keys, and the places that read one key as a word or a number on
// purpose stay quiet.
#include "config/ConfigWarnings.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigDatabase.h"
#include "config/ConfigLeafNodes.h"
#include "config_test_util.h"
#include "support/TempDir.h"

namespace qmx {
namespace config {
namespace {

using testutil::collectWarning;
auto& heard = testutil::heardWarnings;

const char kConfig[] =
    "Connections\\C\\fullRecovery = \"true\"\n"
    "Connections\\C\\fullRecoveryNumber = 1\n"
    "Connections\\C\\DQA_HeartbeatInterval = \"abc\"\n"
    "Connections\\C\\connectRetryInterval = true\n"
    "Connections\\C\\daemon = 7500\n"
    "Connections\\C\\ServiceList = 12\n"
    "Connections\\C\\Sub\\port = 1\n"
    "Connections\\C\\port = 8101\n"
    "Connections\\C\\name = \"n\"\n"
    "Connections\\C\\on = true\n"
    "Connections\\C\\dataFormat = 3\n"
    "Connections\\C\\timeliness = \"RealTime\"\n"
    "Connections\\C\\rate = false\n"
    "Connections\\L = softlink: \"C\"\n";

class ConfigWarningsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto staging = testutil::newStaging();
    ASSERT_EQ(testutil::loadText(*staging, dir_, kConfig), "");
    db_ = ConfigDatabase::acquire("WarningsTest");
    ASSERT_TRUE(db_->merge(*staging, "Default"));
    tree_ = db_->getConfigTree()->getChildAsTree("Default\\Connections\\C", nullptr);
    ASSERT_NE(tree_, nullptr);
    // Whatever earlier reads left waiting comes now, before this test's.
    setConfigWarningSink(&collectWarning, nullptr);
    heard().clear();
  }
  void TearDown() override {
    clearConfigWarningSink(&collectWarning, nullptr);
    if (db_ != nullptr) db_->release();
  }

  test::TempDir dir_;
  ConfigDatabase* db_ = nullptr;
  const ConfigTree* tree_ = nullptr;
};

const std::string kKey = "Configuration key \\Default\\Connections\\C\\";

TEST_F(ConfigWarningsTest, AKeyOfAnotherTypeGivesTheDefaultAndOneWarningNamingBothTypes) {
  struct Case {
    const char* key;
    // Reads the key through one getter; the value it gave, as text.
    std::function<std::string(const ConfigTree&, const char*)> read;
    const char* value;
    const char* warning;  // after kKey
  };
  auto asBool = [](const ConfigTree& t, const char* k) {
    return std::string(t.getChildAsBool(k, true) ? "true" : "false");
  };
  auto asLong = [](const ConfigTree& t, const char* k) {
    return std::to_string(t.getChildAsLong(k, 10000));
  };
  auto asString = [](const ConfigTree& t, const char* k) {
    return std::string(t.getChildAsString(k, "tcp:7500").c_str());
  };
  auto asList = [](const ConfigTree& t, const char* k) {
    std::unique_ptr<const QMX_Vector<QMX_String>> v(t.getChildAsStringList(k, "A,B", ","));
    return v == nullptr ? std::string("null") : std::to_string(v->size());
  };
  auto asWide = [](const ConfigTree& t, const char* k) {
    QMX_WString w;
    w = L"w";
    return t.getChildAsStringW(k, w) == w ? std::string("default") : std::string("value");
  };
  auto asTree = [](const ConfigTree& t, const char* k) {
    return std::string(t.getChildAsTree(k, nullptr) == nullptr ? "null" : "tree");
  };
  const Case cases[] = {
      {"fullRecovery", asBool, "true",
       "fullRecovery is a string where a bool is read; the default true applies"},
      {"fullRecoveryNumber", asBool, "true",
       "fullRecoveryNumber is a long where a bool is read; the default true applies"},
      {"DQA_HeartbeatInterval", asLong, "10000",
       "DQA_HeartbeatInterval is a string where a long is read; the default 10000 applies"},
      {"connectRetryInterval", asLong, "10000",
       "connectRetryInterval is a bool where a long is read; the default 10000 applies"},
      {"daemon", asString, "tcp:7500",
       "daemon is a long where a string is read; the default \"tcp:7500\" applies"},
      {"ServiceList", asList, "2",
       "ServiceList is a long where a string is read; the default \"A,B\" applies"},
      {"port", asWide, "default",
       "port is a long where a wide string is read; the default applies"},
      {"Sub", asLong, "10000", "Sub is a tree where a long is read; the default 10000 applies"},
      {"name", asTree, "null", "name is a string where a tree is read; the default applies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    heard().clear();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.read(*tree_, c.key), c.value);
    ASSERT_EQ(heard().size(), 1u);
    EXPECT_EQ(heard()[0], kKey + c.warning);
  }
}

TEST_F(ConfigWarningsTest, KeysOfTheTypeReadMissingKeysAndPathsThroughALeafOrALinkAreQuiet) {
  EXPECT_EQ(tree_->getChildAsLong("port", 0), 8101);
  EXPECT_STREQ(tree_->getChildAsString("name", "").c_str(), "n");
  EXPECT_TRUE(tree_->getChildAsBool("on", false));
  EXPECT_NE(tree_->getChildAsTree("Sub", nullptr), nullptr);
  EXPECT_EQ(tree_->getChildAsLong("missing", 4), 4);
  EXPECT_EQ(tree_->getChildAsBool("port\\below", false), false);  // finds the leaf port
  const ConfigTree* connections =
      db_->getConfigTree()->getChildAsTree("Default\\Connections", nullptr);
  ASSERT_NE(connections, nullptr);
  EXPECT_EQ(connections->getChildAsLong("L", 3), 3);  // the link's tree, not the key itself
  const ConfigSoftlink* none = nullptr;
  EXPECT_EQ(connections->getChildAsSoftlink("L", none), none);
  EXPECT_TRUE(heard().empty()) << heard()[0];
}

// Where one key is read as a word, and as a number when it is no word: the
// word read of a number (and the number read of a word) says nothing; a key
// that is neither is still named, as not one of the types read.
TEST_F(ConfigWarningsTest, AChoiceOfTypesReadsQuietlyAndNamesAKeyOfNeither) {
  auto wordOrNumber = [&](const char* key) {
    ConfigTypeChoice choice({stringNode, longNode});
    QMX_String word = tree_->getChildAsString(key, "");
    return word.empty() ? std::to_string(tree_->getChildAsLong(key, -1)) : word.c_str();
  };
  EXPECT_EQ(wordOrNumber("dataFormat"), "3");
  EXPECT_EQ(wordOrNumber("timeliness"), "RealTime");
  EXPECT_TRUE(heard().empty()) << heard()[0];
  EXPECT_EQ(wordOrNumber("rate"), "-1");
  ASSERT_EQ(heard().size(), 1u);
  EXPECT_EQ(heard()[0],
            kKey + "rate is a bool where a string or a long is read; the default applies");
  // Outside the choice the same reads warn as usual.
  heard().clear();
  EXPECT_EQ(tree_->getChildAsString("dataFormat", "x"), QMX_String("x"));
  ASSERT_EQ(heard().size(), 1u);
  EXPECT_EQ(heard()[0],
            kKey + "dataFormat is a long where a string is read; the default \"x\" applies");
}

// Warnings made while no sink is set wait for the next one; a sink that is
// cleared hears nothing more.
TEST_F(ConfigWarningsTest, WarningsWaitForASinkAndACleanedSinkHearsNothing) {
  clearConfigWarningSink(&collectWarning, nullptr);
  EXPECT_EQ(tree_->getChildAsLong("fullRecovery", 1), 1);
  EXPECT_TRUE(heard().empty());
  setConfigWarningSink(&collectWarning, nullptr);
  ASSERT_EQ(heard().size(), 1u);
  EXPECT_EQ(heard()[0],
            kKey + "fullRecovery is a string where a long is read; the default 1 applies");
  clearConfigWarningSink(&collectWarning, nullptr);
  EXPECT_EQ(tree_->getChildAsBool("daemon", false), false);
  EXPECT_EQ(heard().size(), 1u);
}

// Each tree warns for its own keys: a second database loaded from the same
// text warns again, once.
TEST_F(ConfigWarningsTest, AnotherTreeWarnsForItsOwnKeyOnce) {
  EXPECT_TRUE(tree_->getChildAsBool("fullRecovery", true));
  auto staging = testutil::newStaging();
  ASSERT_EQ(testutil::loadText(*staging, dir_, kConfig, "second.cfg"), "");
  ConfigDatabase* other = ConfigDatabase::acquire("WarningsTestOther");
  ASSERT_TRUE(other->merge(*staging, "Default"));
  const ConfigTree* tree =
      other->getConfigTree()->getChildAsTree("Default\\Connections\\C", nullptr);
  ASSERT_NE(tree, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tree->getChildAsBool("fullRecovery", true));
  other->release();
  EXPECT_EQ(heard().size(), 2u);
}

// A batch holds what is warned on its thread, also while a sink is set,
// until it is kept; the loads inside it hand on only what they made when
// they succeed, and a batch not kept drops it all.
TEST(ConfigWarningBatchTest, HoldsUntilKeptAndDropsWhatIsNotKept) {
  test::TempDir dir;
  setConfigWarningSink(&collectWarning, nullptr);
  for (bool kept : {true, false}) {
    SCOPED_TRACE(kept);
    heard().clear();
    {
      ConfigWarningBatch batch;
      auto a = testutil::newStaging();
      ASSERT_EQ(testutil::loadText(*a, dir, "a = 1\na = 2\n", "a.cfg"), "");
      auto b = testutil::newStaging();
      EXPECT_NE(testutil::loadText(*b, dir, "b = 1\nb = 2\nc = bad\n", "b.cfg"), "");
      auto c = testutil::newStaging();
      ASSERT_EQ(testutil::loadText(*c, dir, "c = 1\nc = 2\n", "c.cfg"), "");
      EXPECT_TRUE(heard().empty()) << heard()[0];
      if (kept) batch.keep();
    }
    const std::vector<std::string> want =
        kept
            ? std::vector<std::string>{"Configuration key a is written again in " +
                                           dir.file("a.cfg") + " line 2; the first value 1 applies",
                                       "Configuration key c is written again in " +
                                           dir.file("c.cfg") + " line 2; the first value 1 applies"}
            : std::vector<std::string>{};
    EXPECT_EQ(heard(), want);
  }
  clearConfigWarningSink(&collectWarning, nullptr);
}

// Numbers load 64 bits wide. A key read as a 32-bit long that holds one out
// of that range is a bad value: the default applies and one warning names
// the key, the number and the default, however often it is read. Numbers at
// the edges of the range read as they are, quietly.
TEST(ConfigNumberRangeTest, ANumberOutOfTheRangeReadGivesTheDefaultAndOneWarning) {
  test::TempDir dir;
  auto staging = testutil::newStaging();
  ASSERT_EQ(testutil::loadText(*staging, dir,
                               "Control\\MessagePools\\MarketDataItemEventPool\\"
                               "maxOutstandingBytes = 4294967296\n"
                               "C\\big = 3000000000\n"
                               "C\\low = -3000000000\n"
                               "C\\top = 2147483647\n"
                               "C\\bottom = -2147483648\n"
                               "C\\past = 2147483648\n"),
            "");
  ConfigDatabase* db = ConfigDatabase::acquire("RangeTest");
  ASSERT_TRUE(db->merge(*staging, "Default"));
  const ConfigTree* root = db->getConfigTree();
  setConfigWarningSink(&collectWarning, nullptr);
  heard().clear();

  struct Row {
    int line;
    const char* key;
    int32_t defaultValue;
    int32_t want;
    const char* warning;  // after "Configuration key \Default\", or null
  };
  const Row rows[] = {
      {__LINE__, "Control\\MessagePools\\MarketDataItemEventPool\\maxOutstandingBytes", 16777216,
       16777216,
       "Control\\MessagePools\\MarketDataItemEventPool\\maxOutstandingBytes is 4294967296, out "
       "of the range of the 32-bit long read (-2147483648 to 2147483647); the default 16777216 "
       "applies"},
      {__LINE__, "C\\big", 20, 20,
       "C\\big is 3000000000, out of the range of the 32-bit long read (-2147483648 to "
       "2147483647); the default 20 applies"},
      {__LINE__, "C\\low", -1, -1,
       "C\\low is -3000000000, out of the range of the 32-bit long read (-2147483648 to "
       "2147483647); the default -1 applies"},
      {__LINE__, "C\\past", 7, 7,
       "C\\past is 2147483648, out of the range of the 32-bit long read (-2147483648 to "
       "2147483647); the default 7 applies"},
      {__LINE__, "C\\top", 0, 2147483647, nullptr},
      {__LINE__, "C\\bottom", 0, INT32_MIN, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    heard().clear();
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(root->getChildAsLong((std::string("Default\\") + r.key).c_str(), r.defaultValue),
                r.want);
    if (r.warning == nullptr) {
      EXPECT_TRUE(heard().empty()) << heard()[0];
    } else {
      ASSERT_EQ(heard().size(), 1u);
      EXPECT_EQ(heard()[0], std::string("Configuration key \\Default\\") + r.warning);
    }
  }
  // The 64-bit value itself stays readable for a reader that takes it whole.
  const ConfigNode* big = root->getNode("Default\\C\\big");
  ASSERT_NE(big, nullptr);
  ASSERT_EQ(big->getType(), longNode);
  EXPECT_EQ(static_cast<const ConfigLong*>(big)->getValue(), 3000000000LL);
  clearConfigWarningSink(&collectWarning, nullptr);
  db->release();
}

// A number past 64 bits loads as the nearest 64-bit one, and the log names
// the key, where it was written and the value kept.
TEST(ConfigNumberRangeTest, ANumberPast64BitsLoadsAsTheNearestAndIsNamed) {
  test::TempDir dir;
  setConfigWarningSink(&collectWarning, nullptr);
  heard().clear();
  auto staging = testutil::newStaging();
  const std::string file = dir.file("wide.cfg");
  ASSERT_EQ(
      testutil::loadText(*staging, dir, "a = 1\nC\\huge = -99999999999999999999\n", "wide.cfg"),
      "");
  clearConfigWarningSink(&collectWarning, nullptr);
  EXPECT_EQ(testutil::dump(staging->getConfigTree()),
            "\\a long=1\n\\C tree\n\\C\\huge long=-9223372036854775808\n");
  ASSERT_EQ(heard().size(), 1u);
  EXPECT_EQ(heard()[0], "Configuration key C\\huge in " + file +
                            " line 2 is -99999999999999999999, past the range of a 64-bit "
                            "long; -9223372036854775808 applies");
}

// Warnings made while no sink is set all reach the next sink, in order, up
// to the bound of 1000; past it one more line says how many were left out
// and names the first of them (here a number past 64 bits written after a
// thousand keys written twice). The next sink starts afresh.
TEST(ConfigWarningBoundTest, PastTheBoundOneLineCountsTheWarningsLeftOutAndNamesTheFirst) {
  test::TempDir dir;
  setConfigWarningSink(&collectWarning, nullptr);
  clearConfigWarningSink(&collectWarning, nullptr);
  heard().clear();
  std::string text = "a = 0\n";
  for (int i = 1; i <= 1000; ++i) text += "a = " + std::to_string(i) + "\n";
  text += "huge = 99999999999999999999\nb = 1\nb = 2\n";
  const std::string file = dir.file("many.cfg");
  auto staging = testutil::newStaging();
  ASSERT_EQ(testutil::loadText(*staging, dir, text, "many.cfg"), "");
  EXPECT_TRUE(heard().empty());
  setConfigWarningSink(&collectWarning, nullptr);
  ASSERT_EQ(heard().size(), 1001u);
  EXPECT_EQ(heard()[0], "Configuration key a is written again in " + file +
                            " line 2; the first value 0 applies");
  EXPECT_EQ(heard()[999], "Configuration key a is written again in " + file +
                              " line 1001; the first value 0 applies");
  EXPECT_EQ(heard()[1000],
            "2 more configuration warnings were left out, the first: Configuration key huge in " +
                file +
                " line 1002 is 99999999999999999999, past the range of a 64-bit long; "
                "9223372036854775807 applies");
  // Once told, nothing is left: the next sink hears only what comes after.
  clearConfigWarningSink(&collectWarning, nullptr);
  heard().clear();
  auto again = testutil::newStaging();
  std::string past = "c = 0\n";
  for (int i = 1; i <= 1001; ++i) past += "c = " + std::to_string(i) + "\n";
  ASSERT_EQ(testutil::loadText(*again, dir, past, "again.cfg"), "");
  setConfigWarningSink(&collectWarning, nullptr);
  clearConfigWarningSink(&collectWarning, nullptr);
  ASSERT_EQ(heard().size(), 1001u);
  EXPECT_EQ(heard()[1000],
            "1 more configuration warning was left out: Configuration key c is "
            "written again in " +
                dir.file("again.cfg") + " line 1002; the first value 0 applies");
}

}  // namespace
}  // namespace config
}  // namespace qmx
