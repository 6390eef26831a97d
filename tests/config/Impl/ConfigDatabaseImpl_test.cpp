// Named configuration databases, their package, and the sample configuration
// of the host front.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/Context/Context.h"
#include "common/Context/ContextInt.h"
#include "common/Exception/InvalidUsageException.h"
#include "common/QMX_WString.h"
#include "config/ConfigDatabase.h"
#include "config/Impl/ConfigDatabaseImpl.h"
#include "config/Impl/ConfigLeafImpl.h"
#include "config/Impl/ConfigPackageClass.h"
#include "config_test_util.h"

// The repository's root, from this file's own path (tests/config/...).
std::string sourceRoot() {
  // The path is cut at the last "/tests/config/", so "/w/src/tests/config/Impl/X.cpp" gives
  // "/w/src". A compiler handed a relative "tests/config/..." leaves no leading slash to match,
  // and "." then takes the working directory as the root.
  std::string file = __FILE__;
  size_t at = file.rfind("/tests/config/");
  return at == std::string::npos ? std::string(".") : file.substr(0, at);
}

namespace qmx {
namespace config {
namespace {

using testutil::dump;
using testutil::newStaging;

// The pointer is read afresh at each call and may be null, so tests acquire a database and assert
// on it before they use the package.
ConfigPackageClass* package() {
  return static_cast<ConfigPackageClass*>(common::ContextInt::_configPackageClassPtr);
}

TEST(ConfigDatabaseTest, AcquireSharesByExactNameAndReleaseCounts) {
  ConfigDatabase* first = ConfigDatabase::acquire("DbCount");
  ConfigDatabase* again = ConfigDatabase::acquire("DbCount");
  ConfigDatabase* other = ConfigDatabase::acquire("dbcount");
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  ASSERT_NE(package(), nullptr);
  // The baseline is taken with all three acquisitions held, and only the difference from it is
  // checked, so references held elsewhere don't matter.
  int references = package()->getRefCount();

  auto staging = newStaging();
  staging->setLong("k", 1);
  // An empty namespace argument merges under "Default", which is why the key is read back as
  // Default\k.
  ASSERT_TRUE(first->merge(*staging, ""));
  first->release();
  EXPECT_EQ(again->getConfigTree()->getChildAsLong("Default\\k", 0), 1) << "still alive";
  // Each acquire holds one package reference, also when it returns a database that already exists,
  // so one release lowers the count by exactly one.
  EXPECT_EQ(package()->getRefCount(), references - 1);
  again->release();
  // The second release was the last one for this name. Acquiring it again must build a new
  // database, without the k merged above and with no tree at all until a merge succeeds.
  ConfigDatabase* fresh = ConfigDatabase::acquire("DbCount");
  EXPECT_TRUE(fresh->isEmpty());
  EXPECT_EQ(fresh->getConfigTree(), nullptr);
  fresh->release();
  other->release();
}

// Empty names from the caller are usage errors the caller can catch.
TEST(ConfigDatabaseTest, EmptyNamesAreUsageErrors) {
  // Returns the status text of the usage error, or "no exception" when the call returns normally,
  // so a call that wrongly succeeds shows up as a text mismatch. An exception of another type
  // isn't caught here and fails the test by itself.
  auto usageText = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const common::InvalidUsageException& e) {
      EXPECT_EQ(e.getStatus().getState(), common::GeneralExceptionStatus::StateInvalidCall);
      return e.getStatus().getStatusText().c_str();
    }
    return "no exception";
  };
  EXPECT_EQ(usageText([] { ConfigDatabase::acquire(""); }), "Acquired Database name cannot be empty");

  auto staging = newStaging();
  // Two different errors: "" has no path at all, while a followed by two backslashes is a path
  // that has a segment but ends in an empty name.
  const std::string path = "Node path can not be empty", name = "Node name can not be empty";
  struct Row {
    int line;
    std::function<void()> call;
    std::string text;
  };
  // The lambdas in the table capture this reference, so staging has to outlive the rows.
  StagingConfigDatabase& db = *staging;
  const Row rows[] = {
      {__LINE__, [&] { db.setLong("", 1); }, path},
      {__LINE__, [&] { db.setBool("", true); }, path},
      {__LINE__, [&] { db.setString("", "v"); }, path},
      {__LINE__, [&] { db.setStringW("", QMX_WString()); }, path},
      {__LINE__, [&] { db.setSoftlink("", "t", ""); }, path},
      {__LINE__, [&] { db.setLong("a\\\\", 1); }, name},
      {__LINE__, [&] { db.setSoftlink("a\\\\", "t", ""); }, name},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(usageText(r.call), r.text);
  }
  // The database is still usable afterwards.
  EXPECT_TRUE(db.setLong("a\\k", 7));
  ConfigDatabase* target = ConfigDatabase::acquire("DbEmptyNames");
  ASSERT_TRUE(target->merge(db, ""));
  EXPECT_EQ(target->getConfigTree()->getChildAsLong("Default\\a\\k", 0), 7);
  target->release();
}

TEST(ConfigDatabaseTest, MergeResultsAndFailedFirstMergeLeavesItEmpty) {
  ConfigDatabase* db = ConfigDatabase::acquire("DbMerge");
  auto empty = newStaging();
  // Merging a staging database with no settings reports false and creates no namespace.
  EXPECT_FALSE(db->merge(*empty, ""));
  EXPECT_TRUE(db->isEmpty());

  auto badLink = newStaging();
  badLink->setLong("L", 1);
  // B points at L, which is a long and not a tree, and that makes the merge fail. L alone would be
  // valid, so the isEmpty check below also shows that no part of a failed merge stays behind.
  badLink->setSoftlink("B", "L", "");
  EXPECT_FALSE(db->merge(*badLink, ""));
  EXPECT_TRUE(db->isEmpty()) << "a failed merge leaves the database as it was";

  auto good = newStaging();
  good->setLong("a\\v", 1);
  ASSERT_TRUE(db->merge(*good, ""));
  // The same staging database is merged a second time, so a merge must leave its source intact.
  ASSERT_TRUE(db->merge(*good, "Second"));
  EXPECT_EQ(db->getConfigTree()->getChildAsLong("\\Default\\a\\v", 0), 1);
  EXPECT_EQ(db->getConfigTree()->getChildAsLong("\\Second\\a\\v", 0), 1);

  auto leafNamespace = newStaging();
  leafNamespace->setLong("x", 1);
  // A namespace child that is a leaf cannot be merged into.
  ConfigTreeImpl* root =
      const_cast<ConfigTreeImpl*>(static_cast<const ConfigTreeImpl*>(db->getConfigTree()));
  // This plants a leaf directly below the root, where namespaces stand. The tree owns the leaf
  // once the append succeeds.
  ASSERT_TRUE(root->appendChildNode("Leafy", new ConfigLongImpl("Leafy")));
  // "leafy" has to match "Leafy" without regard to case. Otherwise a new namespace would be
  // created and the merge would succeed.
  EXPECT_FALSE(db->merge(*leafNamespace, "leafy"));
  db->release();
}

TEST(ConfigDatabaseTest, PackageShutdownDropsEveryReference) {
  ConfigDatabase* db = ConfigDatabase::acquire("DbShutdown");
  // The results are dropped on purpose: both calls return db again and only raise its count to 3.
  ConfigDatabase::acquire("DbShutdown");
  ConfigDatabase::acquire("DbShutdown");
  int references = package()->getRefCount();
  // Shutdown drops every live database, so one left over from another test would upset the counts
  // below.
  ASSERT_EQ(ConfigDatabaseImpl::liveCount(), 1u) << "other tests release their databases";
  ASSERT_EQ(static_cast<ConfigDatabaseImpl*>(db)->getRefCount(), 3);
  // After this call db is dangling and must not be released. Its three references are gone, and
  // with them three of the package's.
  ConfigDatabase::packageShutdown();
  EXPECT_EQ(ConfigDatabaseImpl::liveCount(), 0u);
  EXPECT_EQ(package()->getRefCount(), references - 3);
  ConfigDatabase* fresh = ConfigDatabase::acquire("DbShutdown");
  EXPECT_TRUE(fresh->isEmpty());
  fresh->release();
}

TEST(ConfigDatabaseTest, PackageIdentityAndTheContextsDatabase) {
  ConfigDatabase* qmx = ConfigDatabase::acquire("QMX");
  // Taken after "QMX" so that the check below also shows that a name differing only in case
  // doesn't replace the context's database.
  ConfigDatabase* lower = ConfigDatabase::acquire("qmx");
  ConfigPackageClass* p = package();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->getName().c_str(), "Config Package");
  EXPECT_STREQ(p->getVersion().c_str(), "6.4");
  EXPECT_EQ(p->getShutdownOrder(), 5u);
  EXPECT_FALSE(p->shutdownThreads());
  EXPECT_STREQ(ConfigPackageClass::getDefaultNamespace().c_str(), "Default");
  EXPECT_EQ(ConfigPackageClass::getQMX_Database(), static_cast<ConfigDatabaseImpl*>(qmx));
  EXPECT_EQ(common::ContextInt::getPackage("Config Package"), p);
  lower->release();
  qmx->release();
}

TEST(ConfigDatabaseTest, ContextsDatabaseIsForgottenWhenDeleted) {
  // Keeps a reference on the package while the QMX database goes, so the null seen below comes
  // from deleting that database alone.
  ConfigDatabase* keep = ConfigDatabase::acquire("KeepsThePackage");
  ConfigDatabase* first = ConfigDatabase::acquire("QMX");
  first->release();
  EXPECT_EQ(ConfigPackageClass::getQMX_Database(), nullptr);
  ConfigDatabase* second = ConfigDatabase::acquire("QMX");
  EXPECT_EQ(ConfigPackageClass::getQMX_Database(), static_cast<ConfigDatabaseImpl*>(second));
  second->release();
  keep->release();
}

TEST(ConfigDatabaseTest, SampleHostConfigurationLoads) {
  // The test reads the real sample file from the source tree, so a change to its session,
  // connection or logger settings has to be matched here.
  std::string path = sourceRoot() + "/etc/pexed.cfg";
  auto staging = newStaging();
  ASSERT_TRUE(staging->load(flatFile, path.c_str())) << path;
  ConfigDatabase* db = ConfigDatabase::acquire("PexedSample");
  ASSERT_TRUE(db->merge(*staging, ""));
  const ConfigTree* root = db->getConfigTree();
  const ConfigTree* session = root->getChildAsTree("\\Default\\Sessions\\SessionPEXED", nullptr);
  ASSERT_NE(session, nullptr);
  // The getter hands over a newly built list that the caller must free.
  std::unique_ptr<const QMX_Vector<QMX_String>> connections(
      session->getChildAsStringList("connectionList", "", ","));
  ASSERT_NE(connections, nullptr);
  ASSERT_EQ(connections->size(), 1u);
  // The session names its connection and the settings are found under that name: an entry N leads
  // to \Default\Connections\N.
  std::string connectionPath = std::string("\\Default\\Connections\\") + (*connections)[0].c_str();
  const ConfigTree* connection = root->getChildAsTree(connectionPath.c_str(), nullptr);
  ASSERT_NE(connection, nullptr);
  EXPECT_STREQ(connection->getChildAsString("connectionType", "").c_str(), "PEXED");
  EXPECT_STREQ(connection->getChildAsString("serverList", "").c_str(), "127.0.0.1");
  EXPECT_EQ(connection->getChildAsLong("portNumber", 0), 8101);
  EXPECT_TRUE(root->getChildAsBool("\\Default\\Logger\\AppLogger\\fileLoggerEnabled", false));
  db->release();
}

}  // namespace
}  // namespace config
}  // namespace qmx
