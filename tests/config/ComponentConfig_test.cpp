// Finding an instance's configuration tree (own node, softlinked node or the
// kind's default node) and the name the instance is shared under.
#include <gtest/gtest.h>

#include <string>

#include "config/ConfigDatabase.h"
#include "config_test_util.h"
#include "events/Component/Component.h"

namespace qmx {
namespace config {
namespace {

using common::Component;
using common::ComponentName;
using testutil::newStaging;

class ComponentInstanceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = ConfigDatabase::acquire("InstanceConfigTest"); }
  void TearDown() override { db_->release(); }

  // Merges a staging database holding `text` (flat-file syntax) under Default.
  void load(const std::string& text) {
    auto staging = newStaging();
    ASSERT_EQ(testutil::loadText(*staging, dir_, text), "");
    ASSERT_TRUE(db_->merge(*staging, "Default"));
  }

  // The full name of the tree found for `name`, or "" for none, and the shared
  // name ("" when no tree was found).
  std::pair<std::string, std::string> resolve(const char* name) {
    ComponentName component{QMX_String(name)};
    const ConfigTree* tree = Component::getInstanceConfigTree(component, *db_, "Sessions");
    if (tree == nullptr) return {"", ""};
    return {tree->getFullName().c_str(),
            Component::getSharedComponentName(component, *tree).getFullName().c_str()};
  }

  test::TempDir dir_;
  ConfigDatabase* db_ = nullptr;
};

TEST_F(ComponentInstanceConfigTest, FindsOwnLinkedOrDefaultTreeAndSharedName) {
  load(
      "Sessions\\SessionA\\port=8101\n"
      "Sessions\\SessionB=softlink:\"SessionA\"\n"
      "Sessions\\Private\\SoftLinkInstanceSharing=false\n"
      "Sessions\\SessionC=softlink:\"Private\"\n"
      "Sessions\\Default\\port=1\n");
  struct Case {
    const char* name;
    const char* tree;
    const char* shared;
  };
  const Case cases[] = {
      {"SessionA", "\\Default\\Sessions\\SessionA", "Default::SessionA"},
      {"Default::SessionA", "\\Default\\Sessions\\SessionA", "Default::SessionA"},
      // Reached through a softlink: shared under the linked tree's name ...
      {"SessionB", "\\Default\\Sessions\\SessionA", "Default::SessionA"},
      // ... unless that tree turns sharing off.
      {"SessionC", "\\Default\\Sessions\\Private", "Default::SessionC"},
      // No node of its own: the default instance's tree, shared.
      {"Unknown", "\\Default\\Sessions\\Default", "Default::Default"},
      // Lookup ignores case; the shared name takes the node's spelling.
      {"sessiona", "\\Default\\Sessions\\SessionA", "Default::SessionA"},
      // Another namespace has no node at all.
      {"Other::SessionA", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve(c.name);
    EXPECT_EQ(got.first, c.tree);
    EXPECT_EQ(got.second, c.shared);
  }
}

TEST_F(ComponentInstanceConfigTest, DefaultTreeWithoutSharingKeepsEachName) {
  load("Sessions\\Default\\SoftLinkInstanceSharing=false\n");
  EXPECT_EQ(resolve("X"), std::make_pair(std::string("\\Default\\Sessions\\Default"),
                                         std::string("Default::X")));
}

TEST_F(ComponentInstanceConfigTest, NoNodeAndNoDefaultOrNoRootGivesNull) {
  EXPECT_EQ(resolve("SessionA").first, "");  // database without a root tree
  load("Connections\\C1\\port=1\n");
  EXPECT_EQ(resolve("SessionA").first, "");
}

}  // namespace
}  // namespace config
}  // namespace qmx
