// The toolkit context with fake packages: counting, naming, rank order,
// shutdown and reaping at the last uninitialise, and the exit sequence.
#include "common/Context/Context.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/Context/ContextInt.h"

namespace qmx {
namespace common {
namespace {

// Records every call the context makes, in order.
std::vector<std::string> gLog;

// Instances must come from new, because destroy() and atexitDestroy() delete the object. A test's
// raw pointer dangles once the context has reaped the package.
class FakePackage : public PackageClass {
 public:
  FakePackage(const char* name, unsigned rank, int users = 0)
      : name_(name), rank_(rank), users_(users) {}
  bool uninitialize() override { return --users_ <= 0; }
  const QMX_String& getVersion() override { return version_; }
  const QMX_String& getName() override { return name_; }
  int getRefCount() override { return users_; }
  bool shutdown() override {
    gLog.push_back(std::string("shutdown ") + name_.c_str());
    return true;
  }
  void destroy() override {
    // Logged before the delete, since name_ goes with the object.
    gLog.push_back(std::string("destroy ") + name_.c_str());
    delete this;
  }
  unsigned getShutdownOrder() override { return rank_; }
  void atexitDestroy() override {
    // Also on stderr, for the exit tests that watch the child's output.
    fprintf(stderr, "atexitDestroy %s\n", name_.c_str());
    delete this;
  }
  bool shutdownThreads() override { return true; }
  void setUsers(int users) { users_ = users; }

 private:
  QMX_String name_;
  QMX_String version_{"6.4"};
  unsigned rank_;
  int users_;
};

// The context's state is static and shared by the whole process, so each test has to start from,
// and leave behind, a zero count and no packages.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog.clear();
    ASSERT_EQ(0, Context::getInitializedCount());
    ASSERT_EQ(0u, Context::getPackageNames().size());
  }
  // User counts are cleared first because a package with users survives the last uninitialize()
  // and would leak into the next test.
  void TearDown() override {
    // Leave no users and no packages for the next test.
    for (const std::string& n : names()) {
      // The cast relies on every package registered in these fixture tests deriving from
      // FakePackage; another kind would make it undefined behaviour.
      static_cast<FakePackage*>(ContextInt::getPackage(n.c_str()))->setUsers(0);
    }
    while (Context::getInitializedCount() > 0) Context::uninitialize();
    // Reaping happens only inside a last uninitialize(). If the count was already zero with a
    // package left over, the loop above did nothing, so one extra cycle is run to reap it.
    if (Context::getPackageNames().size() != 0) {
      Context::initialize();
      Context::uninitialize();
    }
    EXPECT_EQ(0u, Context::getPackageNames().size());
  }
  // Registers a package and remembers it in keep_ in call order, not rank order: after adding
  // five, one and three, keep_[2] is "three" although it is listed second.
  FakePackage* add(const char* name, unsigned rank, int users = 0) {
    auto* p = new FakePackage(name, rank, users);
    keep_.push_back(p);
    EXPECT_TRUE(ContextInt::registerPackage(name, p));
    return p;
  }
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    QMX_Vector<QMX_String> v = Context::getPackageNames();
    for (unsigned i = 0; i < v.size(); ++i) out.push_back(v[i].c_str());
    return out;
  }
  // Non-owning; entries are not removed when the context destroys their packages, so use one only
  // while its package is still registered.
  std::vector<FakePackage*> keep_;
};

using Strings = std::vector<std::string>;

TEST_F(ContextTest, CountsUsers) {
  EXPECT_TRUE(Context::initialize());
  EXPECT_TRUE(Context::initialize());
  add("P", 1);
  EXPECT_FALSE(Context::uninitialize());
  EXPECT_EQ(1, Context::getInitializedCount());
  EXPECT_TRUE(gLog.empty());  // nothing shut down while users remain
  EXPECT_TRUE(Context::uninitialize());
  EXPECT_EQ((Strings{"shutdown P", "destroy P"}), gLog);
  EXPECT_EQ(0, Context::getInitializedCount());
  EXPECT_TRUE(Context::getName() == "QMX");  // stays after a full uninitialise
  EXPECT_TRUE(Context::getDefaultNamespace() == "Default");
}

// The refused call must not take the count to -1, or the following initialize() would give 0
// instead of 1.
TEST_F(ContextTest, UnmatchedUninitializeIsRefused) {
  EXPECT_FALSE(Context::uninitialize());
  EXPECT_EQ(0, Context::getInitializedCount());
  EXPECT_TRUE(Context::initialize());
  EXPECT_EQ(1, Context::getInitializedCount());
  EXPECT_TRUE(Context::uninitialize());
}

TEST_F(ContextTest, RegistrationKeepsRankOrder) {
  Context::initialize();
  add("five", 5);
  add("one", 1);
  add("three", 3);
  EXPECT_EQ((Strings{"one", "three", "five"}), names());
  add("three-b", 3);  // before the first of its rank
  EXPECT_EQ((Strings{"one", "three-b", "three", "five"}), names());
  // The package is already registered as "five"; offering it again under another key is refused
  // and the list stays at four.
  EXPECT_FALSE(ContextInt::registerPackage("again", keep_[0]));
  EXPECT_EQ(4u, names().size());

  EXPECT_EQ(keep_[2], ContextInt::getPackage("three"));
  EXPECT_EQ(nullptr, ContextInt::getPackage("missing"));
  EXPECT_TRUE(Context::getPackageVersion("five") == "6.4");
  // A failed lookup still yields a reference to a usable empty string, so callers need no null
  // check.
  const QMX_String& none = Context::getPackageVersion("missing");
  EXPECT_EQ(0u, none.length());
  EXPECT_STREQ("", none.c_str());

  EXPECT_TRUE(Context::uninitialize());
  // Two full passes in rank order: the first destroy comes after the last shutdown, so no package
  // is gone while another is still shutting down.
  EXPECT_EQ((Strings{"shutdown one", "shutdown three-b", "shutdown three", "shutdown five",
                     "destroy one", "destroy three-b", "destroy three", "destroy five"}),
            gLog);
}

TEST_F(ContextTest, PackagesWithUsersSurviveTheLastUninitialize) {
  Context::initialize();
  add("busy", 2, 1);
  add("idle", 4, 0);
  // False although this was the last user, because "busy" remains registered. It was shut down
  // but, with one user, not destroyed.
  EXPECT_FALSE(Context::uninitialize());
  EXPECT_EQ((Strings{"shutdown busy", "shutdown idle", "destroy idle"}), gLog);
  EXPECT_EQ((Strings{"busy"}), names());
  // A later cycle reaps it once its users are gone.
  keep_[0]->setUsers(0);
  gLog.clear();
  Context::initialize();
  EXPECT_TRUE(Context::uninitialize());
  // "busy" is shut down a second time here, so a package's shutdown() has to tolerate repeated
  // calls.
  EXPECT_EQ((Strings{"shutdown busy", "destroy busy"}), gLog);
}

TEST_F(ContextTest, AtexitUninitializeEndsEveryUse) {
  for (int i = 0; i < 3; ++i) Context::initialize();
  add("P", 1);
  // One call takes the count from 3 to 0 and reaps as a last uninitialize() would.
  ContextInt::atexitUninitialize();
  EXPECT_EQ(0, Context::getInitializedCount());
  EXPECT_EQ((Strings{"shutdown P", "destroy P"}), gLog);
  ContextInt::atexitUninitialize();  // harmless a second time
  EXPECT_EQ(0, Context::getInitializedCount());
  EXPECT_EQ(2u, gLog.size());
}

TEST_F(ContextTest, ExceptionFromAPackagePassesOn) {
  struct ThrowsOnce : FakePackage {
    ThrowsOnce() : FakePackage("T", 1) {}
    bool shutdown() override {
      if (!thrown) {
        // Set before the throw, so the next attempt reaches the base class and is logged. The
        // failed attempt leaves no entry in gLog.
        thrown = true;
        throw 42;
      }
      return FakePackage::shutdown();
    }
    bool thrown = false;
  };
  Context::initialize();
  ContextInt::registerPackage("T", new ThrowsOnce);
  EXPECT_THROW(Context::uninitialize(), int);
  // The count drops from 1 to 0 before packages are shut down, so the caller must not repeat
  // uninitialize() after catching; a new cycle is needed.
  EXPECT_EQ(0, Context::getInitializedCount());  // the count was already changed
  EXPECT_EQ((Strings{"T"}), names());
  // The context works on: the next cycle reaps the package.
  Context::initialize();
  EXPECT_TRUE(Context::uninitialize());
  EXPECT_EQ((Strings{"shutdown T", "destroy T"}), gLog);
}

// Switches death tests to the re-executing style for one test.
class ThreadsafeDeathTests {
 public:
  // The initialiser saves the old style before the body overwrites it, and the destructor restores
  // it however the test's scope is left.
  ThreadsafeDeathTests() : previous_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~ThreadsafeDeathTests() { GTEST_FLAG_SET(death_test_style, previous_); }

 private:
  std::string previous_;
};

// The exit tests run in a fresh process (threadsafe death-test style
// re-executes the binary), so they see the context as a new process does.
class LoudPackage : public FakePackage {
 public:
  using FakePackage::FakePackage;
  // Writes to stderr instead of gLog: the exit tests run in a child process, whose memory the
  // parent cannot read, while its stderr is matched by EXPECT_EXIT.
  bool shutdown() override {
    fprintf(stderr, "shutdown %s\n", getName().c_str());
    return true;
  }
  void destroy() override {
    fprintf(stderr, "destroy %s\n", getName().c_str());
    delete this;
  }
};

// Separate exit codes tell the failures apart: 1 for a name set too early, 2 for a wrong name
// after initialize().
TEST(ContextExitTest, NameIsEmptyUntilTheFirstInitialize) {
  ThreadsafeDeathTests style;
  EXPECT_EXIT(
      {
        if (Context::getName().length() != 0) exit(1);
        Context::initialize();
        if (!(Context::getName() == "QMX")) exit(2);
        Context::uninitialize();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Registered as late (rank 3) then early (rank 1), yet handled in rank order. The explicit
// uninitialize() prints the shutdown lines; exit adds only the atexitDestroy lines, with no second
// shutdown.
TEST(ContextExitTest, PackagesStillInUseAreDestroyedAtExitInMapOrder) {
  ThreadsafeDeathTests style;
  EXPECT_EXIT(
      {
        Context::initialize();
        ContextInt::registerPackage("late", new LoudPackage("late", 3, 1));
        ContextInt::registerPackage("early", new LoudPackage("early", 1, 1));
        if (Context::uninitialize()) exit(1);  // users remain
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "shutdown early\nshutdown late\natexitDestroy early\natexitDestroy late\n$");
}

// Nothing calls uninitialize() here, so exit itself ends both uses. It shuts both packages down,
// then "idle" with no users goes through destroy() and "busy" with one user through
// atexitDestroy().
TEST(ContextExitTest, AContextStillInUseIsShutDownAtExit) {
  ThreadsafeDeathTests style;
  EXPECT_EXIT(
      {
        Context::initialize();
        Context::initialize();
        ContextInt::registerPackage("idle", new LoudPackage("idle", 2, 0));
        ContextInt::registerPackage("busy", new LoudPackage("busy", 5, 1));
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "shutdown idle\nshutdown busy\ndestroy idle\natexitDestroy busy\n$");
}

}  // namespace
}  // namespace common
}  // namespace qmx
