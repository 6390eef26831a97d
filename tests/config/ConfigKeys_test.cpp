// The key-table reader: the order of its reads and warnings, reads in
// stretches, a refusal that stops the read, keys read only under a flag,
// followed defaults named in the warning, and a component without a tree.
#include "config/ConfigKeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigDatabase.h"
#include "config/ConfigPort.h"
#include "config/ConfigWarnings.h"
#include "config_test_util.h"
#include "support/TempDir.h"

namespace qmx {
namespace config {
namespace {

using testutil::collectWarning;

struct Settings {
  long base = -7;
  long follower = -7;
  int bounded = -7;
  bool on = false;
  long onlyWhenOn = -7;
  QMX_String names;
  QMX_String word;
  int wordCode = -7;
  long last = -7;
};

const KeyWord kWords[] = {{"ONE", 1}, {"TWO", 2}};

KeyTable<Settings> table() {
  static const KeyRow<Settings> kRows[] = {
      {KeySpec::numberKey("base", 5000).atLeast(100), &Settings::base},
      {KeySpec::numberKey("follower", 15000)
           .within(200, 60000)
           .negativeGets(KeyNegative::Followed)
           .follows("base"),
       &Settings::follower},
      {KeySpec::numberKey("bounded", 10).within(1, 1000).negativeGets(KeyNegative::Ceiling),
       &Settings::bounded},
      {KeySpec::flagKey("on", false), &Settings::on},
      {KeySpec::numberKey("onlyWhenOn", 3).readWhen("on"), &Settings::onlyWhenOn},
      {KeySpec::namesKey("names"), &Settings::names},
      {KeySpec::wordKey("word", "TWO", kWords, 2), &Settings::wordCode},
      {KeySpec::numberKey("last", 1).atLeast(1).outsideGetsDefault(), &Settings::last},
  };
  return keyTable(kRows);
}

class ConfigKeysTest : public ::testing::Test {
 protected:
  // Loads `text` under Keys\ and reads it; each load is a database of its
  // own, so every key warns afresh.
  const ConfigTree* load(const std::string& text) {
    auto staging = testutil::newStaging();
    std::string lines;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      lines += "Keys\\" + text.substr(at, end - at) + "\n";
      at = end == std::string::npos ? text.size() : end + 1;
    }
    EXPECT_EQ(testutil::loadText(*staging, dir_, lines), "");
    if (db_ != nullptr) db_->release();
    db_ = ConfigDatabase::acquire(("KeysTest" + std::to_string(++loads_)).c_str());
    EXPECT_TRUE(db_->merge(*staging, "Default"));
    setConfigWarningSink(&collectWarning, nullptr);
    testutil::heardWarnings().clear();
    return db_->getConfigTree()->getChildAsTree("Default\\Keys", nullptr);
  }
  void TearDown() override {
    clearConfigWarningSink(&collectWarning, nullptr);
    if (db_ != nullptr) db_->release();
  }
  // The warnings heard, each cut to what follows the key's path.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const std::string& w : testutil::heardWarnings()) {
      const size_t at = w.find("\\Keys\\");
      out.push_back(at == std::string::npos ? w : w.substr(at + 6));
    }
    return out;
  }

  test::TempDir dir_;
  ConfigDatabase* db_ = nullptr;
  int loads_ = 0;
};

TEST_F(ConfigKeysTest, AWholeReadFillsEveryMemberInTheTablesOrderWithItsWarnings) {
  const ConfigTree* tree = load(
      "last = \"x\"\nbounded = -3\nfollower = true\nbase = 50\nnames = \" a,,b \"\n"
      "word = \"THREE\"\nonlyWhenOn = \"x\"\n");
  ASSERT_NE(tree, nullptr);
  Settings s;
  KeyReader<Settings> reader(table(), tree, s);
  ASSERT_TRUE(reader.readThrough());
  EXPECT_EQ(s.base, 100);
  // Its default is the base's value brought into its own range: 200.
  EXPECT_EQ(s.follower, 200);
  EXPECT_EQ(s.bounded, 1000);  // read unsigned: a negative is past the ceiling
  EXPECT_FALSE(s.on);
  EXPECT_EQ(s.onlyWhenOn, -7);  // not read: "on" is false
  EXPECT_STREQ(s.names.c_str(), "a b");
  EXPECT_EQ(s.wordCode, 2);  // another word: the default's
  EXPECT_EQ(s.last, 1);
  // In the table's order (not the file's), the followed default named; the
  // key read only under the flag says nothing.
  const std::vector<std::string> want = {
      "follower is a bool where a long is read; the default 200 applies",
      "last is a string where a long is read; the default 1 applies"};
  EXPECT_EQ(warnings(), want);
}

TEST_F(ConfigKeysTest, AStretchReadsUpToItsKeyAndARefusalStopsTheRead) {
  const ConfigTree* tree = load(
      "base = 70000\nfollower = -1\non = true\nonlyWhenOn = 9\n"
      "names = \" , \"\nlast = \"x\"\n");
  Settings s;
  KeyReader<Settings> reader(table(), tree, s);
  ASSERT_TRUE(reader.readThrough("follower"));
  EXPECT_EQ(s.base, 70000);
  EXPECT_EQ(s.follower, 70000);  // a negative: the followed key's value as it is
  EXPECT_EQ(s.bounded, -7);      // not read yet
  EXPECT_FALSE(reader.readThrough());
  EXPECT_STREQ(reader.refusedKey(), "names");
  EXPECT_EQ(reader.why(), "value can not be empty");
  EXPECT_EQ(s.bounded, 10);
  EXPECT_EQ(s.onlyWhenOn, 9);
  EXPECT_EQ(s.wordCode, -7);  // after the refusal: unread, and no warning for "last"
  EXPECT_EQ(s.last, -7);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ConfigKeysTest, WithoutATreeEveryKeyHasItsDefault) {
  Settings s;
  KeyReader<Settings> reader(table(), nullptr, s);
  // Names without a tree are none at all: the read stops there.
  EXPECT_FALSE(reader.readThrough());
  EXPECT_STREQ(reader.refusedKey(), "names");
  EXPECT_EQ(s.base, 5000);
  EXPECT_EQ(s.follower, 5000);
  EXPECT_EQ(s.bounded, 10);
  EXPECT_FALSE(s.on);
}

TEST(KeyRangeTest, EachRuleOfANumber) {
  struct Row {
    int line;
    KeySpec key;
    int32_t value;
    int32_t want;
    bool refused;
  };
  const KeySpec base = KeySpec::numberKey("k", 500).within(100, 1000);
  // clang-format off
  const Row rows[] = {
      {__LINE__, base, 99, 100, false},
      {__LINE__, base, 100, 100, false},
      {__LINE__, base, 1001, 1000, false},
      {__LINE__, base, -5, 100, false},
      {__LINE__, base.outsideGetsDefault(), 99, 500, false},
      {__LINE__, base.outsideGetsDefault(), 1001, 500, false},
      {__LINE__, base.negativeGets(KeyNegative::Default), -5, 500, false},
      {__LINE__, base.negativeGets(KeyNegative::Default), 0, 100, false},
      {__LINE__, base.negativeGets(KeyNegative::Ceiling), -5, 1000, false},
      {__LINE__, base.negativeGets(KeyNegative::Followed), -5, 4242, false},
      {__LINE__, base.negativeGets(KeyNegative::Refused), -5, -5, true},
      {__LINE__, base.negativeGets(KeyNegative::Refused), 0, 100, false},
      {__LINE__, base.keepsMinusOne(), -1, -1, false},
      {__LINE__, base.keepsMinusOne(), -2, 100, false},
      {__LINE__, KeySpec::numberKey("k", 500), INT32_MIN, INT32_MIN, false},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    bool refused = false;
    EXPECT_EQ(bringIntoRange(r.key, r.value, 4242, &refused), r.want);
    EXPECT_EQ(refused, r.refused);
  }
}

// A port key read as text takes a number written without quotes as the same
// port: its digits, so a bad one is refused like the same text in quotes.
TEST_F(ConfigKeysTest, APortKeyReadAsTextTakesABareNumberAsTheSamePort) {
  struct Row {
    int line;
    std::string written;  // empty: the key is absent
    std::string want;
    size_t warnings;
    bool refused;  // portTextFault, names allowed
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "port = 27001", "27001", 0, false},
      {__LINE__, "port = \"27001\"", "27001", 0, false},
      {__LINE__, "port = \"lynx_rssl\"", "lynx_rssl", 0, false},  // a service name
      {__LINE__, "port = 70000", "70000", 0, true},
      {__LINE__, "port = 0", "0", 0, true},
      {__LINE__, "port = -1", "-1", 0, true},
      {__LINE__, "port = 99999999999", "99999999999", 0, true},  // past 32 bits, still refused
      {__LINE__, "port = true", "14002", 1, false},              // not a port: the default
      {__LINE__, "", "14002", 0, false},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    const ConfigTree* tree = load(r.written.empty() ? "other = 1" : r.written);
    ASSERT_NE(tree, nullptr);
    const QMX_String got = readPortText(*tree, "port", QMX_String("14002"));
    EXPECT_EQ(std::string(got.c_str()), r.want);
    EXPECT_EQ(warnings().size(), r.warnings);
    EXPECT_EQ(!portTextFault(got.c_str(), true).empty(), r.refused);
  }
}

}  // namespace
}  // namespace config
}  // namespace qmx
