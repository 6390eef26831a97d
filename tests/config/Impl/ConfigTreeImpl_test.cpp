// Path lookups, typed getters, list splits, building by path, cloning and
// iteration of configuration trees.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/ConfigDatabase.h"
#include "config/Impl/ConfigLeafImpl.h"
#include "config/Impl/ConfigSoftlinkImpl.h"
#include "config/Impl/ConfigTreeImpl.h"
#include "config_test_util.h"

namespace qmx {
namespace config {
namespace {

using testutil::dump;

// A database "TreeTest" holding, under the namespace Default, two sessions'
// worth of settings and a softlink B to its sibling A.
class ConfigTreeLookupTest : public ::testing::Test {
 protected:
  // Each test gets a freshly merged database, built through staging because that is where settings
  // are written by path.
  void SetUp() override {
    auto staging = testutil::newStaging();
    ASSERT_TRUE(staging->setLong("Sessions\\Session1\\port", 8101));
    ASSERT_TRUE(staging->setString("Sessions\\Session1\\name", "s1"));
    ASSERT_TRUE(staging->setBool("Sessions\\Session1\\on", true));
    ASSERT_TRUE(staging->setLong("Connections\\A\\port", 7));
    ASSERT_TRUE(staging->setLong("Connections\\L", 5));
    // The target "A" is given without a path and is found beside the link, in Connections.
    ASSERT_TRUE(staging->setSoftlink("Connections\\B", "A", ""));
    db_ = ConfigDatabase::acquire("TreeTest");
    ASSERT_TRUE(db_->merge(*staging, ""));
    // The tree is borrowed from the database and stays valid only while db_ holds its reference.
    root_ = db_->getConfigTree();
  }
  void TearDown() override { db_->release(); }

  ConfigDatabase* db_ = nullptr;
  const ConfigTree* root_ = nullptr;
};

TEST_F(ConfigTreeLookupTest, PathFormsAtTheRootAndBelow) {
  struct Case {
    const char* path;
    const char* fullName;  // nullptr: nothing found
  };
  // At the root one leading backslash is optional and a trailing one is dropped, but an empty
  // segment at the start or in the middle finds nothing. Case is ignored, and the full name shows
  // the spelling that was stored. A path that runs on past a leaf stops there, so ...\port\x gives
  // port.
  const Case cases[] = {
      {"\\Default\\Sessions\\Session1", "\\Default\\Sessions\\Session1"},
      {"Default\\Sessions\\Session1", "\\Default\\Sessions\\Session1"},
      {"\\\\Default\\Sessions\\Session1", nullptr},
      {"\\Default\\Sessions\\Session1\\", "\\Default\\Sessions\\Session1"},
      {"\\Default\\\\Sessions\\Session1", nullptr},
      {"\\DEFAULT\\sessions\\SESSION1\\Port", "\\Default\\Sessions\\Session1\\port"},
      {"\\Default\\Sessions\\Session1\\port\\x", "\\Default\\Sessions\\Session1\\port"},
      {"\\Default\\Sessions\\Session2", nullptr},
      {"", nullptr},
      {"\\", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ConfigNode* node = root_->getNode(c.path);
    if (c.fullName == nullptr) {
      EXPECT_EQ(node, nullptr);
    } else {
      ASSERT_NE(node, nullptr);
      EXPECT_STREQ(node->getFullName().c_str(), c.fullName);
    }
  }
  // Default has a parent, so it takes only relative paths, unlike the root above.
  const ConfigTree* space = root_->getChildAsTree("Default", nullptr);
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->getNode("\\Sessions"), nullptr)
      << "below a root a leading backslash finds nothing";
  EXPECT_NE(space->getNode("Sessions\\Session1"), nullptr);
  EXPECT_STREQ(space->getNamespace().c_str(), "Default");
}

TEST_F(ConfigTreeLookupTest, TypedGettersGiveTheDefaultForMissingOrOtherKinds) {
  EXPECT_EQ(root_->getChildAsLong("Default\\Sessions\\Session1\\port", 0), 8101);
  // The lookup ends at the leaf port and ignores the x after it, so the stored 8101 comes back and
  // not the default 7.
  EXPECT_EQ(root_->getChildAsLong("Default\\Sessions\\Session1\\port\\x", 7), 8101);
  EXPECT_EQ(root_->getChildAsLong("Default\\Sessions\\Session1\\missing", -4), -4);
  // The key exists but holds a string. Getters don't convert between kinds, so the default 9
  // applies.
  EXPECT_EQ(root_->getChildAsLong("Default\\Sessions\\Session1\\name", 9), 9);
  EXPECT_TRUE(root_->getChildAsBool("Default\\Sessions\\Session1\\on", false));
  EXPECT_TRUE(root_->getChildAsBool("Default\\Sessions\\Session1\\port", true));
  EXPECT_STREQ(root_->getChildAsString("Default\\Sessions\\Session1\\name", "d").c_str(), "s1");
  EXPECT_STREQ(root_->getChildAsString("Default\\Sessions\\Session1\\none", "d").c_str(), "d");
  QMX_WString wide;
  wide = L"w";
  // A narrow string isn't widened for the wide getter either.
  EXPECT_TRUE(root_->getChildAsStringW("Default\\Sessions\\Session1\\name", wide) == wide);
  // Passing root_ as the default tells "default returned" apart from a plain null.
  EXPECT_EQ(root_->getChildAsTree("Default\\Sessions\\Session1\\port", root_), root_);
}

TEST_F(ConfigTreeLookupTest, LookupsThroughASoftlinkContinueInItsTarget) {
  EXPECT_EQ(root_->getChildAsLong("\\Default\\Connections\\B\\port", 0), 7);
  const ConfigTree* target = root_->getChildAsTree("\\Default\\Connections\\B", nullptr);
  ASSERT_NE(target, nullptr);
  // The full name is A's own, so the lookup returned the target node itself and not a view of it
  // under the link's name.
  EXPECT_STREQ(target->getFullName().c_str(), "\\Default\\Connections\\A");
  const ConfigSoftlink* none = nullptr;
  // The lookup has already moved on to the tree A by the time the kind is checked, so a path to a
  // link yields the softlink default.
  EXPECT_EQ(root_->getChildAsSoftlink("\\Default\\Connections\\B", none), none);

  const ConfigTree* connections = root_->getChildAsTree("Default\\Connections", nullptr);
  ASSERT_NE(connections, nullptr);
  // Iteration, unlike lookup, doesn't follow links, so this is where B itself can be seen.
  ConfigNodeIterator* it = connections->createIterator();
  std::vector<std::string> seen;
  for (it->start(); !it->off(); it->forth()) {
    seen.push_back(std::string(it->value()->getNodename().c_str()) + ":" +
                   it->value()->getTypeAsString().c_str());
  }
  EXPECT_EQ(it->getCount(), 3);
  // The iterator belongs to the caller and is given back with destroy(), not delete.
  it->destroy();
  // The order is that of adding: A came into being with its port, then L, then B.
  EXPECT_EQ(seen, (std::vector<std::string>{"A:tree", "L:long", "B:softlink"}));
}

// Copies the list into standard strings so that gtest can compare and print it. The caller keeps
// ownership and must have checked for null.
std::vector<std::string> strings(const QMX_Vector<QMX_String>* v) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < v->size(); ++i) out.push_back((*v)[i].c_str());
  return out;
}

std::vector<std::wstring> wstrings(const QMX_Vector<QMX_WString>* v) {
  std::vector<std::wstring> out;
  for (unsigned i = 0; i < v->size(); ++i) out.push_back((*v)[i].c_str());
  return out;
}

TEST(ConfigTreeListTest, StringListGetterSplitsAndTrimsBlanks) {
  auto staging = testutil::newStaging();
  staging->setString("a", "a, b ,c");
  staging->setString("b", ",,a,,");
  staging->setString("c", "a, ,b");
  staging->setString("d", "");
  staging->setLong("n", 3);
  // The staging tree has no namespace level, so the paths below start at the key itself.
  const ConfigTree* root = staging->getConfigTree();
  struct Case {
    const char* path;
    const char* defaultValue;
    const char* separators;
    std::vector<std::string> expected;
  };
  // Empty pieces are dropped before blanks are trimmed. ",,a,," therefore leaves one entry, while
  // in "a, ,b" the middle piece is a blank, survives the split and is then trimmed to "", giving
  // three. A key that is present but empty gives an empty list and not its default "x". A missing
  // key, or one of another kind such as the long n, has its default split instead.
  const Case cases[] = {
      {"a", "", ",", {"a", "b", "c"}},     {"b", "", ",", {"a"}},
      {"c", "", ",", {"a", "", "b"}},      {"d", "x", ",", {}},
      {"missing", "x;y", ";", {"x", "y"}}, {"n", "z", ",", {"z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<const QMX_Vector<QMX_String>> list(
        root->getChildAsStringList(c.path, c.defaultValue, c.separators));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(strings(list.get()), c.expected);
  }
  // A missing key with an empty default gives null, not an empty list, so callers have to check
  // the pointer before using it.
  EXPECT_EQ(root->getChildAsStringList("missing", "", ","), nullptr);
}

TEST(ConfigTreeListTest, WideStringListGetterSplitsUntrimmed) {
  auto staging = testutil::newStaging();
  QMX_WString text;
  text = L" a,,b ";
  staging->setStringW("w", text);
  const ConfigTree* root = staging->getConfigTree();
  std::unique_ptr<const QMX_Vector<QMX_WString>> list(
      root->getChildAsStringListW("w", QMX_WString(), L","));
  ASSERT_NE(list, nullptr);
  // The wide getter also drops the empty middle piece but, unlike the narrow one, keeps the blanks
  // around a and b.
  EXPECT_EQ(wstrings(list.get()), (std::vector<std::wstring>{L" a", L"b "}));
  EXPECT_EQ(root->getChildAsStringListW("missing", QMX_WString(), L","), nullptr);
}

TEST(ConfigLeafTest, NarrowListLeafSplitsAtAnySeparatorCharacter) {
  struct Case {
    const char* text;
    const char* separators;
    std::vector<std::string> expected;
  };
  // Each character of the separator string splits by itself. With ", " the text "a, b,c d" breaks
  // at both commas and both blanks, and the empty piece between the first comma and its blank is
  // dropped, leaving four entries. With no separator characters the text stays whole. The leaf
  // doesn't trim; that is done by the tree's getter.
  const Case cases[] = {
      {"a,b,,c", ",", {"a", "b", "c"}},
      {",a,", ",", {"a"}},
      {",,,", ",", {}},
      {"", ",", {}},
      {" a , b ", ",", {" a ", " b "}},
      {"a, b,c d", ", ", {"a", "b", "c", "d"}},
      {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConfigStringListImpl leaf("list");
    leaf.setValue(c.text);
    std::unique_ptr<QMX_Vector<QMX_String>> list(leaf.getValue(c.separators));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(strings(list.get()), c.expected);
    // Splitting must not alter the stored text, since the leaf can be read again with other
    // separators.
    EXPECT_STREQ(leaf.getString().c_str(), c.text);
  }
}

TEST(ConfigLeafTest, WideListLeafSplitsAtTheWholeSeparator) {
  struct Case {
    const wchar_t* text;
    const wchar_t* separator;
    std::vector<std::wstring> expected;
  };
  // Text in which the separator doesn't occur comes back whole, so "" gives one empty entry here,
  // where the narrow leaf gives none. ",,," does contain it and leaves nothing. A null or empty
  // separator means no split.
  const Case cases[] = {
      {L"a,b,,c", L",", {L"a", L"b", L"c"}},
      {L",a,", L",", {L"a"}},
      {L",,,", L",", {}},
      {L"", L",", {L""}},
      {L"abc", L",", {L"abc"}},
      {L"abc", nullptr, {L"abc"}},
      {L"abc", L"", {L"abc"}},
      {L"a::b", L"::", {L"a", L":b"}},
  };
  for (const Case& c : cases) {
    ConfigStringListWImpl leaf("list");
    QMX_WString text;
    text = c.text;
    leaf.setValue(text);
    std::unique_ptr<QMX_Vector<QMX_WString>> list(leaf.getValue(c.separator));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(wstrings(list.get()), c.expected);
  }
}

TEST(ConfigLeafTest, KindsInitialValuesParentsAndClones) {
  ConfigLongImpl number("n");
  ConfigBoolImpl flag("f");
  ConfigStringImpl text("s");
  ConfigStringWImpl wide("w");
  ConfigStringListImpl list("l");
  ConfigStringListWImpl wideList("wl");
  ConfigSoftlinkImpl link("k");
  ConfigTreeImpl tree("t");
  // The order of the rows matters: the loop below expects each node's type value to equal its
  // position, from 0 for a tree to 7 for a softlink. A kind inserted in between would shift those
  // after it.
  const std::pair<const ConfigNode*, const char*> words[] = {
      {&tree, "tree"},
      {&number, "long"},
      {&flag, "bool"},
      {&text, "string"},
      {&wide, "wide string"},
      {&list, "string list"},
      {&wideList, "wide string list"},
      {&link, "softlink"},
  };
  int kind = 0;
  for (const auto& w : words) {
    EXPECT_STREQ(w.first->getTypeAsString().c_str(), w.second);
    EXPECT_EQ(w.first->getType(), kind++);
  }
  EXPECT_EQ(number.getValue(), 0);
  EXPECT_FALSE(flag.getValue());
  EXPECT_TRUE(text.getValue().empty());

  number.setValue(-42);
  ConfigTreeImpl first("first");
  ConfigTreeImpl second("second");
  number.setParent(&first);
  // The first parent stays: a second setParent is ignored, as the checks below show.
  number.setParent(&second);
  EXPECT_EQ(number.getParent(), &first);
  // No backslash leads here because the topmost node has a name of its own. Full names start with
  // one when the root's name is empty, as in a database.
  EXPECT_STREQ(number.getFullName().c_str(), "first\\n");
  // Set only so that the clone's empty namespace below means something.
  number.setNamespace("ns");

  // A clone carries the name and value but starts detached, without parent or namespace, so that
  // it can be added to another tree. The caller owns it.
  std::unique_ptr<ConfigLongImpl> copy(static_cast<ConfigLongImpl*>(number.clone()));
  EXPECT_EQ(copy->getValue(), -42);
  EXPECT_EQ(copy->getParent(), nullptr);
  EXPECT_TRUE(copy->getNamespace().empty());
  copy->setValue(1);
  EXPECT_EQ(number.getValue(), -42);
  EXPECT_STREQ(copy->getFullName().c_str(), "n");
}

TEST(ConfigTreeBuildTest, AppendKeepsTheFirstValueAndRefusesPathsThroughLeaves) {
  // The braces are needed: with parentheses this line would declare a function and not a tree.
  ConfigTreeImpl root{QMX_String()};
  auto* first = new ConfigLongImpl("b");
  first->setValue(1);
  ASSERT_TRUE(root.appendChildNode("a\\b", first));
  // A refused leaf stays with the caller, which is why one on the stack will do here. If one of
  // these appends were accepted, the tree would take over an object it can't free.
  ConfigLongImpl second("b");
  EXPECT_FALSE(root.appendChildNode("a\\b", &second));
  EXPECT_FALSE(root.appendChildNode("A\\B", &second));
  // b is a leaf and can't hold a child c. The next line is refused for another reason: the name a
  // is already taken by a tree.
  EXPECT_FALSE(root.appendChildNode("a\\b\\c", &second));
  EXPECT_FALSE(root.appendChildNode("a", &second));
  EXPECT_EQ(root.getChildAsLong("a\\b", 0), 1);

  // A tree is taken in every case: destroyed when refused (ASan checks it).
  EXPECT_FALSE(root.appendChildTree("a\\b", new ConfigTreeImpl("x")));
  EXPECT_FALSE(root.appendChildTree("a", new ConfigTreeImpl("x")));
  EXPECT_FALSE(root.appendChildTree("", new ConfigTreeImpl("x")));
  // The missing tree c is created on the way.
  EXPECT_TRUE(root.appendChildTree("a\\c\\d", new ConfigTreeImpl("x")));
  const ConfigTree* grafted = root.getChildAsTree("a\\c\\d", nullptr);
  ASSERT_NE(grafted, nullptr);
  // The grafted tree takes the last segment of the path as its name, replacing the "x" it was
  // built with.
  EXPECT_STREQ(grafted->getNodename().c_str(), "d");
}

TEST(ConfigTreeBuildTest, CloneCopiesNamesValuesAndOrderIndependently) {
  auto staging = testutil::newStaging();
  // z comes first and gets its second child only after a was added, so a copy that sorted its
  // nodes or mixed up the levels would give a different dump.
  staging->setLong("z\\n", 1);
  staging->setString("a", "text");
  staging->setSoftlink("z\\k", "t", "");
  staging->setBool("m", false);
  const auto* source = static_cast<const ConfigTreeImpl*>(staging->getConfigTree());
  std::unique_ptr<ConfigTreeImpl> copy(static_cast<ConfigTreeImpl*>(source->clone()));
  EXPECT_EQ(dump(copy.get()), dump(source));
  EXPECT_EQ(copy->getParent(), nullptr);
  EXPECT_TRUE(copy->getNamespace().empty());
  // Adding to the copy must leave the source's dump unchanged, which shows that the two don't
  // share their lists of children.
  std::string before = dump(source);
  ASSERT_TRUE(copy->appendChildNode("z\\extra", new ConfigLongImpl("extra")));
  EXPECT_EQ(dump(source), before);
}

TEST(ConfigTreeBuildTest, IteratorOverEmptyAndFilledTrees) {
  ConfigTreeImpl empty("e");
  ConfigNodeIterator* it = empty.createIterator();
  EXPECT_TRUE(it->off());
  it->start();
  EXPECT_TRUE(it->off());
  EXPECT_EQ(it->getCount(), 0);
  // Stepping on past the end is allowed and leaves the iterator off, with a null value.
  it->forth();
  EXPECT_EQ(it->value(), nullptr);
  it->destroy();
}

// A tree of many children finds them by name without a walk over the list;
// what callers see stays as for a small one: names compare without regard
// to case, the first of two children of one name is found, iteration keeps
// the order of adding, and a refused append changes nothing.
TEST(ConfigTreeBuildTest, LargeTreesKeepLookupsOrderAndFirstMatch) {
  // The smallest size is 3 because the checks below need Key0, Key1 and Key2 to exist.
  for (int children : {3, 17, 200}) {
    SCOPED_TRACE(children);
    ConfigTreeImpl tree("t");
    std::vector<std::string> added;
    for (int i = 0; i < children; ++i) {
      const std::string name = "Key" + std::to_string(i);
      auto* leaf = new ConfigLongImpl(name.c_str());
      leaf->setValue(i);
      ASSERT_TRUE(tree.appendChildNode(name.c_str(), leaf));
      added.push_back(name);
    }
    // Added without the path check: a second child of a taken name.
    auto* twin = new ConfigLongImpl("KEY1");
    // The value -1 tells the twin apart from the first Key1, which holds 1.
    twin->setValue(-1);
    tree.addLeafChild("KEY1", twin);
    added.push_back("KEY1");
    auto* refused = new ConfigLongImpl("key2");
    EXPECT_FALSE(tree.appendChildNode("key2", refused));
    // The refused leaf wasn't taken by the tree, so it has to be freed here.
    refused->destroy();

    EXPECT_EQ(tree.getChildAsLong("key1", 99), 1);
    // A tree without a parent counts as a root, so the leading backslash is accepted. With 200
    // children this looks up \KEY199 and expects 199.
    EXPECT_EQ(tree.getChildAsLong(("\\KEY" + std::to_string(children - 1)).c_str(), 99),
              children - 1);
    // Names end at children - 1, so this one is the first that is missing.
    EXPECT_EQ(tree.getChildAsLong(("Key" + std::to_string(children)).c_str(), 99), 99);
    EXPECT_EQ(tree.findChild("kEy0")->node->getConfigNode()->getNodename(), QMX_String("Key0"));
    std::vector<std::string> seen;
    ConfigNodeIterator* it = tree.createIterator();
    for (it->start(); !it->off(); it->forth()) seen.push_back(it->value()->getNodename().c_str());
    // The twin counts and the refused leaf doesn't: 3 children give 4.
    EXPECT_EQ(it->getCount(), children + 1);
    it->destroy();
    EXPECT_EQ(seen, added);

    // A copy finds the same.
    std::unique_ptr<ConfigTreeImpl> copy(static_cast<ConfigTreeImpl*>(tree.clone()));
    // Cloning has to keep both nodes named KEY1 and their order, or the copy would find -1 here.
    EXPECT_EQ(copy->getChildAsLong("KEY1", 99), 1);
    EXPECT_EQ(dump(copy.get()), dump(&tree));
  }
}

}  // namespace
}  // namespace config
}  // namespace qmx
