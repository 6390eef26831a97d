// Merging staging trees into a database namespace, softlink resolution, and
// the guarantee that a failed merge leaves the database exactly as it was.
#include <gtest/gtest.h>

#include <string>

#include "config/ConfigDatabase.h"
#include "config/ConfigFiles.h"
#include "config/Impl/ConfigSoftlinkImpl.h"
#include "config_test_util.h"
#include "support/TempDir.h"

namespace qmx {
namespace config {
namespace {

using testutil::dump;
using testutil::newStaging;

// The namespace \Default holds the tree Connections with the tree A (port 7)
// and the long leaf L.
class ConfigMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto base = newStaging();
    ASSERT_TRUE(base->setLong("Connections\\A\\port", 7));
    ASSERT_TRUE(base->setLong("Connections\\L", 5));
    ASSERT_TRUE(base->setLong("x", 2));
    db_ = ConfigDatabase::acquire("MergeTest");
    ASSERT_TRUE(db_->merge(*base, "Default"));
  }
  void TearDown() override { db_->release(); }

  const ConfigTree* root() const { return db_->getConfigTree(); }
  // Merges links given as (path, target) pairs; returns the merge result, or
  // throws what the merge throws.
  bool mergeLinks(std::initializer_list<std::pair<const char*, const char*>> links,
                  const char* ns = "Default") {
    auto staging = newStaging();
    for (const auto& l : links) staging->setSoftlink(l.first, l.second, "");
    return db_->merge(*staging, ns);
  }

  ConfigDatabase* db_ = nullptr;
};

TEST_F(ConfigMergeTest, SoftlinkResolutionTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;
    bool merged;
    const char* probe;  // a link whose target is checked when merged
    const char* targetFull;
  };
  const Case cases[] = {
      {"sibling", {{"Connections\\B", "A"}}, true, "Connections\\B", "\\Default\\Connections\\A"},
      {"case", {{"Connections\\B", "a"}}, true, "Connections\\B", "\\Default\\Connections\\A"},
      {"chain",
       {{"Connections\\B", "A"}, {"Connections\\C", "B"}},
       true,
       "Connections\\C",
       "\\Default\\Connections\\A"},
      {"self", {{"Connections\\B", "B"}}, false, nullptr, nullptr},
      {"pair", {{"Connections\\B", "C"}, {"Connections\\C", "B"}}, false, nullptr, nullptr},
      // B leads into a loop of C and D that never passes through B again.
      {"loop beside the link",
       {{"Connections\\B", "C"}, {"Connections\\C", "D"}, {"Connections\\D", "C"}},
       false,
       nullptr,
       nullptr},
      {"leaf target", {{"Connections\\B", "L"}}, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = dump(root());
    auto staging = newStaging();
    for (const auto& l : c.links) staging->setSoftlink(l.first, l.second, "");
    EXPECT_EQ(db_->merge(*staging, ""), c.merged);
    if (c.merged) {
      std::string probe = std::string("Default\\") + c.probe;
      const ConfigTree* target = root()->getChildAsTree(probe.c_str(), nullptr);
      ASSERT_NE(target, nullptr);
      EXPECT_STREQ(target->getFullName().c_str(), c.targetFull);
      EXPECT_EQ(root()->getChildAsLong((probe + "\\port").c_str(), 0), 7);
      // Undo for the next case: a fresh database.
      TearDown();
      SetUp();
    } else {
      EXPECT_EQ(dump(root()), before);
    }
  }
}

TEST_F(ConfigMergeTest, LinkToAMissingTargetThrowsAndLeavesTheDatabaseAsItWas) {
  const ConfigTree* connections = root()->getChildAsTree("Default\\Connections", nullptr);
  const ConfigNode* port = root()->getNode("Default\\Connections\\A\\port");
  std::string before = dump(root());
  auto staging = newStaging();
  staging->setLong("Connections\\A\\extra", 1);
  staging->setLong("New\\y", 1);
  staging->setSoftlink("Connections\\B", "Missing", "");
  try {
    db_->merge(*staging, "");
    FAIL() << "no exception";
  } catch (const common::InvalidUsageException& e) {
    EXPECT_STREQ(e.getStatus().getStatusText().c_str(),
                 "Can not resolve the softlink, no such named target node exists: B");
    EXPECT_EQ(e.getErrorType(), 1);
    EXPECT_EQ(e.getClassification(), 4);
    EXPECT_EQ(e.getStatus().getState(), 2);
  }
  EXPECT_EQ(dump(root()), before);
  // Nodes that existed before keep their addresses: components may hold them.
  EXPECT_EQ(root()->getChildAsTree("Default\\Connections", nullptr), connections);
  EXPECT_EQ(root()->getNode("Default\\Connections\\A\\port"), port);
  // The database stays usable: its lock is free and further merges work.
  EXPECT_FALSE(db_->isEmpty());
  EXPECT_TRUE(mergeLinks({{"Connections\\B", "A"}}));
}

// The same for a namespace with many keys under one name: what a failed
// merge added is found no more, what was there is found as before, and a
// later merge adds the same names again.
TEST_F(ConfigMergeTest, FailedMergeIntoALargeTreeLeavesItsLookupsAsTheyWere) {
  auto many = newStaging();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(many->setLong(("Connections\\C" + std::to_string(i)).c_str(), i));
  }
  ASSERT_TRUE(db_->merge(*many, "Default"));
  const std::string before = dump(root());

  auto failing = newStaging();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(failing->setLong(("Connections\\N" + std::to_string(i)).c_str(), i));
  }
  ASSERT_TRUE(failing->setLong("Connections\\c3", 99));  // taken: the first value stays
  failing->setSoftlink("Connections\\Bad", "L", "");     // a link to a leaf fails the merge
  EXPECT_FALSE(db_->merge(*failing, "Default"));
  EXPECT_EQ(dump(root()), before);
  const ConfigTree* connections = root()->getChildAsTree("Default\\Connections", nullptr);
  ASSERT_NE(connections, nullptr);
  EXPECT_EQ(connections->getNode("N0"), nullptr);
  EXPECT_EQ(connections->getNode("bad"), nullptr);
  EXPECT_EQ(connections->getChildAsLong("c39", -1), 39);
  EXPECT_EQ(connections->getChildAsLong("A\\port", -1), 7);

  auto later = newStaging();
  ASSERT_TRUE(later->setLong("Connections\\n5", 5));
  ASSERT_TRUE(db_->merge(*later, "Default"));
  EXPECT_EQ(connections->getChildAsLong("N5", -1), 5);
  EXPECT_EQ(connections->getNode("N0"), nullptr);
}

TEST_F(ConfigMergeTest, FailedMergeIntoANewNamespaceRemovesIt) {
  auto staging = newStaging();
  staging->setLong("Connections\\A\\port", 1);
  staging->setLong("Connections\\L", 1);
  staging->setSoftlink("Connections\\B", "L", "");
  std::string before = dump(root());
  EXPECT_FALSE(db_->merge(*staging, "Other"));
  EXPECT_EQ(root()->getNode("Other"), nullptr);
  EXPECT_EQ(dump(root()), before);
}

TEST_F(ConfigMergeTest, MergeNeverOverwritesAndMergesSubtreesLevelByLevel) {
  auto staging = newStaging();
  staging->setLong("x", 1);
  staging->setLong("Connections\\A\\host", 9);
  staging->setLong("Connections\\L\\sub", 3);  // L is a leaf here: skipped
  ASSERT_TRUE(db_->merge(*staging, "default"));
  EXPECT_EQ(root()->getChildAsLong("Default\\x", 0), 2);
  EXPECT_EQ(root()->getChildAsLong("Default\\Connections\\A\\host", 0), 9);
  EXPECT_EQ(root()->getChildAsLong("Default\\Connections\\L", 0), 5);
  EXPECT_EQ(root()->getNode("default\\Connections\\A\\host")->getNamespace(),
            QMX_String("default"));
  std::string once = dump(root());
  ASSERT_TRUE(db_->merge(*staging, "Default"));
  EXPECT_EQ(dump(root()), once);
}

TEST_F(ConfigMergeTest, LinkIntoAnotherNamespace) {
  // A link in \Default\Connections with the target namespace Other.
  auto linkOnly = newStaging();
  linkOnly->setSoftlink("Connections\\X", "A", "Other");
  EXPECT_FALSE(db_->merge(*linkOnly, "")) << "namespace Other does not exist yet";

  auto other = newStaging();
  other->setLong("Elsewhere\\v", 1);
  ASSERT_TRUE(db_->merge(*other, "Other"));
  EXPECT_THROW(db_->merge(*linkOnly, ""), common::InvalidUsageException)
      << "\\Other\\Connections is missing";

  auto target = newStaging();
  target->setLong("Connections\\A\\port", 70);
  ASSERT_TRUE(db_->merge(*target, "Other"));
  ASSERT_TRUE(db_->merge(*linkOnly, ""));
  EXPECT_EQ(root()->getChildAsLong("Default\\Connections\\X\\port", 0), 70);
}

// Files a configuration names by relative paths are found beside the
// configuration files merged in, after the current directory.
TEST(ConfigLocateFileTest, BesideTheMergedFilesAfterTheCurrentDirectory) {
  test::TempDir first, second, run;
  test::CwdGuard cwd(run.path());
  const std::string a = first.write("a.cfg", "x = 1\n");
  const std::string b = second.write("b.cfg", "y = 2\n");
  first.write("only-first", "");
  first.write("both", "");
  second.write("both", "");
  second.write("only-second", "");
  run.write("here", "");
  ConfigDatabase* db = ConfigDatabase::acquire("LocateTest");
  // Nothing merged from a file yet: every path as it is.
  EXPECT_EQ(std::string(locateConfiguredFile(*db, "only-first").c_str()), "only-first");
  for (const std::string& file : {a, b}) {
    auto staging = newStaging();
    staging->load(flatFile, file.c_str());
    ASSERT_TRUE(db->merge(*staging, ""));
  }
  auto settings = newStaging();  // set by hand: no directory of its own
  ASSERT_TRUE(settings->setLong("z", 3));
  ASSERT_TRUE(db->merge(*settings, ""));
  const struct {
    const char* path;
    std::string want;
  } cases[] = {
      {"only-first", first.file("only-first")},
      {"only-second", second.file("only-second")},
      {"both", first.file("both")},  // merge order
      {"here", "here"},              // the current directory first
      {"nowhere", "nowhere"},
      {"/abs/only-first", "/abs/only-first"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(locateConfiguredFile(*db, c.path).c_str()), c.want) << c.path;
  }
  db->release();
}

TEST(ConfigSoftlinkTest, SettersCloneAndUnresolvedLinks) {
  ConfigSoftlinkImpl link("B");
  link.setTargetNodename("A");
  link.setTargetNodename("");
  link.setTargetNamespace("ns");
  link.setTargetNamespace("");
  EXPECT_STREQ(link.getTargetNodename().c_str(), "A");
  EXPECT_STREQ(link.getTargetNamespace().c_str(), "ns");
  EXPECT_EQ(link.getTarget(), nullptr);
  EXPECT_FALSE(link.isRecursiveLink());
  EXPECT_FALSE(link.canResolveSoftlink()) << "no parent";
  link.setVerified();
  std::unique_ptr<ConfigSoftlinkImpl> copy(static_cast<ConfigSoftlinkImpl*>(link.clone()));
  EXPECT_FALSE(copy->getVerified());
  EXPECT_STREQ(copy->getTargetNodename().c_str(), "A");
  EXPECT_EQ(copy->getTarget(), nullptr);
}

}  // namespace
}  // namespace config
}  // namespace qmx
