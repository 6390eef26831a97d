// The flat configuration file: value forms, names, error texts, hard links,
// and the lines that must be refused with an error instead of ending the
// process.
#include "config/Impl/StagingConfigDatabaseImpl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "config/Impl/ConfigLeafImpl.h"
#include "config_test_util.h"
#include "support/Watchdog.h"

namespace qmx {
namespace config {
namespace {

using testutil::dump;
using testutil::loadText;
using testutil::newStaging;

// A row fills exactly one of dumped and error. The loop looks at error first and compares the dump
// when error is nullptr.
struct ValueCase {
  const char* line;
  // An empty string is not the same as nullptr here: it expects the load to succeed and leave
  // nothing in the tree, as for a comment line or a line with no equals sign.
  const char* dumped;  // the dump of the loaded tree, or nullptr
  const char* error;   // the exception text, or nullptr
};

// Every row is loaded as a one-line file and judged by its whole dump or whole exception text, so
// an extra node or a changed word fails as well.
TEST(StagingLoaderTest, ValueFormsAndTheirErrors) {
  test::TempDir dir;
  // Mind the escapes: in "\\n long=30\n" the first pair is a backslash followed by the key n, and
  // the last is a real line end.
  const ValueCase cases[] = {
      {"n = 30", "\\n long=30\n", nullptr},
      {"n = 12.9", "\\n long=12\n", nullptr},
      {"n = -3.7", "\\n long=-3\n", nullptr},
      {"n = .5", "\\n long=0\n", nullptr},
      {"n = 5.", "\\n long=5\n", nullptr},
      {"n = -12.", "\\n long=-12\n", nullptr},
      // After the first point, digits and further points are taken; the text
      // is cut at the first point.
      {"n = 1.2.3", "\\n long=1\n", nullptr},
      {"n = 5.5.5", "\\n long=5\n", nullptr},
      {"n = -7..2.", "\\n long=-7\n", nullptr},
      {"n = .5.", "\\n long=0\n", nullptr},
      {"n = 1.5e3", nullptr, "Invalid long value format for paramter [n], value [1.5e3]"},
      {"n = 1.2.x", nullptr, "Invalid long value format for paramter [n], value [1.2.x]"},
      // A sign followed by a point does not begin a number.
      {"n = +.5", nullptr, "Invalid configuration value format for parameter [n], value [+.5]"},
      {"n = -.5", nullptr, "Invalid configuration value format for parameter [n], value [-.5]"},
      {"n = +7", "\\n long=7\n", nullptr},
      {"n = -2147483648", "\\n long=-2147483648\n", nullptr},
      // Whole numbers load 64 bits wide; past 64 bits, the nearest 64-bit one.
      {"n = 2147483648", "\\n long=2147483648\n", nullptr},
      {"n = 3000000000", "\\n long=3000000000\n", nullptr},
      {"n = -3000000000", "\\n long=-3000000000\n", nullptr},
      {"n = 4294967296", "\\n long=4294967296\n", nullptr},
      {"n = 4294967296.9", "\\n long=4294967296\n", nullptr},
      {"n = -9223372036854775808", "\\n long=-9223372036854775808\n", nullptr},
      {"n = 9223372036854775807", "\\n long=9223372036854775807\n", nullptr},
      {"n = 99999999999999999999", "\\n long=9223372036854775807\n", nullptr},
      {"n = -99999999999999999999", "\\n long=-9223372036854775808\n", nullptr},
      {"n = 3000000000x", nullptr,
       "Invalid long value format for paramter [n], value [3000000000x]"},
      {"n = 30\r", "\\n long=30\n", nullptr},
      {"n = 12a", nullptr, "Invalid long value format for paramter [n], value [12a]"},
      {"n = 0x10", nullptr, "Invalid long value format for paramter [n], value [0x10]"},
      {"n = 1e5", nullptr, "Invalid long value format for paramter [n], value [1e5]"},
      {"n = 5 # five", nullptr, "Invalid long value format for paramter [n], value [5 # five]"},
      // Signs and points without a digit do not begin a number.
      {"n = .", nullptr, "Invalid configuration value format for parameter [n], value [.]"},
      {"n = -", nullptr, "Invalid configuration value format for parameter [n], value [-]"},
      {"n = -.", nullptr, "Invalid configuration value format for parameter [n], value [-.]"},
      {"n = +-5", nullptr, "Invalid configuration value format for parameter [n], value [+-5]"},
      {"n =    ", nullptr, "Invalid configuration value format for parameter [n], value []"},
      {"n = word", nullptr, "Invalid configuration value format for parameter [n], value [word]"},
      {"b = TRUE", "\\b bool=true\n", nullptr},
      {"b = True", "\\b bool=true\n", nullptr},
      {"b = false", "\\b bool=false\n", nullptr},
      {"s = \"true\"", "\\s string=true\n", nullptr},
      {"s = \"a \"b\" c\"  ", "\\s string=a \"b\" c\n", nullptr},
      {"s = \"", "\\s string=\n", nullptr},
      {"s=\"x=y\"", "\\s string=x=y\n", nullptr},
      {"k = softlink: \"Target\"", "\\k softlink->Target\n", nullptr},
      {"k = softlink:\"T\"", "\\k softlink->T\n", nullptr},
      {"k = softlink: Target", nullptr, "Invalid softlink value format. See [k][Target]"},
      {"k = SOFTLINK: \"T\"", nullptr,
       "Invalid configuration value format for parameter [k], value [SOFTLINK: \"T\"]"},
      {"h = hardlink: file", nullptr, "Invalid hardlink value format. See [h]"},
      {"\"a=b\" = 1", "\\a=b long=1\n", nullptr},
      {"  \"a\\b\" = 1", "\\a tree\n\\a\\b long=1\n", nullptr},
      {"\"never closed = 1", "", nullptr},
      {"   # n = 1", "", nullptr},
      {"no equals sign", "", nullptr},
      // Lines that name no node are refused, never passed on.
      {"= 1", nullptr, "Invalid configuration parameter name [], value [1]"},
      {"\"\" = 1", nullptr, "Invalid configuration parameter name [], value [1]"},
      {"\\ = 1", nullptr, "Invalid configuration parameter name [\\], value [1]"},
      {"a\\\\ = 1", nullptr, "Invalid configuration parameter name [a\\\\], value [1]"},
      {"\\ = hardlink: \"x\"", nullptr,
       "Invalid configuration parameter name [\\], value [hardlink: \"x\"]"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.line);
    // Each row needs its own database. The first definition of a key stays, so with a shared one
    // the row "n = 12.9" would still dump the 30 of the row before it.
    auto db = newStaging();
    // loadText gives back the exception text, or an empty string when the load goes through, so
    // both kinds of row can be checked without a try block here.
    std::string error = loadText(*db, dir, std::string(c.line) + "\n");
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(dump(db->getConfigTree()), c.dumped);
    }
  }
}

TEST(StagingLoaderTest, FirstDefinitionStaysAndLoadingStopsAtTheFirstBadLine) {
  test::TempDir dir;
  auto db = newStaging();
  // Names match without regard to case, and a leading backslash changes nothing, so A and \a both
  // meet the existing a and its 1 stays. The key t\x\y finds the leaf t\x where it needs a tree.
  // None of these lines raises an error.
  EXPECT_EQ(loadText(*db, dir, "a = 1\nA = 2\n\\a = 3\nt\\x = 1\nt\\x\\y = 2\n"), "");
  EXPECT_EQ(dump(db->getConfigTree()), "\\a long=1\n\\t tree\n\\t\\x long=1\n");

  auto stopped = newStaging();
  // The load is not undone when it fails: a was set before the bad line and stays in the tree,
  // while c, after it, is never reached.
  EXPECT_EQ(loadText(*stopped, dir, "a = 1\nb = bad\nc = 3\n"),
            "Invalid configuration value format for parameter [b], value [bad]");
  EXPECT_EQ(dump(stopped->getConfigTree()), "\\a long=1\n");
}

TEST(StagingLoaderTest, EmptyCommentOnlyAndOverlongLines) {
  test::TempDir dir;
  auto empty = newStaging();
  // The return value tells two empty results apart: a file of zero bytes gives false, while a file
  // of comments and blank lines gives true, though neither sets a key.
  EXPECT_FALSE(empty->load(flatFile, dir.write("empty.cfg", "").c_str()));
  EXPECT_TRUE(empty->isEmpty());

  auto comments = newStaging();
  EXPECT_TRUE(comments->load(flatFile, dir.write("c.cfg", "# one\n\n   \n#two\n").c_str()));
  EXPECT_TRUE(comments->isEmpty());

  // A line is read whole however long: the tail of a long comment is still
  // comment, never a setting of its own.
  auto longLine = newStaging();
  // The mark and 4094 x's make 4095 characters, so a reader that took lines in pieces of that size
  // would start its next piece exactly at Injected and take it for a setting.
  std::string text =
      "#" + std::string(4094, 'x') + "Injected\\x = \"from-a-comment\"\n" + "kept = 5\n";
  EXPECT_EQ(loadText(*longLine, dir, text), "");
  EXPECT_EQ(dump(longLine->getConfigTree()), "\\kept long=5\n");

  auto longValue = newStaging();
  // The key after the long value shows that the reader also finds the next line's start correctly,
  // not just the end of the quoted text.
  std::string value(10000, 'v');
  EXPECT_EQ(loadText(*longValue, dir, "big = \"" + value + "\"\nafter = 1\n"), "");
  EXPECT_STREQ(longValue->getConfigTree()->getChildAsString("big", "").c_str(), value.c_str());
  EXPECT_EQ(longValue->getConfigTree()->getChildAsLong("after", 0), 1);
}

// A UTF-8 byte order mark that begins a file, the top one or a linked one,
// is no part of the first key.
TEST(StagingLoaderTest, AByteOrderMarkBeginningAFileIsSkipped) {
  test::TempDir dir;
  // The last row links "linked.cfg" by its bare name, so the working directory has to be the one
  // the file is written to.
  test::CwdGuard cwd(dir.path());
  // Keep the mark in a literal of its own. A hex escape takes in every hex digit that follows, so
  // writing "a = 1" directly after \xBF would make the a part of the escape.
  const std::string bom = "\xEF\xBB\xBF";
  dir.write("linked.cfg", bom + "p = 1\n");
  const struct {
    // The row's source line goes into the trace, so a failure points to the row itself and not
    // just to the shared loop.
    int line;
    std::string text;
    const char* dumped;
  } rows[] = {
      {__LINE__, bom + "a = 1\nb = 2\n", "\\a long=1\n\\b long=2\n"},
      {__LINE__, bom + "S\\x = \"v\"\n", "\\S tree\n\\S\\x string=v\n"},
      {__LINE__, bom + "# remark\na = 1\n", "\\a long=1\n"},
      {__LINE__, bom + "s\\l = hardlink: \"linked.cfg\"\n",
       "\\s tree\n\\s\\l tree\n\\s\\l\\p long=1\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto db = newStaging();
    // If the mark were kept, it would become part of the key a in the first row, and in the third
    // the line would no longer begin with #.
    EXPECT_EQ(loadText(*db, dir, r.text), "");
    EXPECT_EQ(dump(db->getConfigTree()), r.dumped);
  }
}

TEST(StagingLoaderTest, LoadArgumentErrors) {
  // A FIFO or a device would block or never end: the watchdog turns a hang
  // into a failure.
  test::Watchdog dog(std::chrono::seconds(30), "loading files that are not regular");
  test::TempDir dir;
  std::string fifo = dir.file("fifo.cfg"), loop = dir.file("loop.cfg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A symbolic link that points to itself can never be resolved, which makes opening it fail with
  // the system's "too many levels" error without needing a real chain of links.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const std::string notRegular = "], reason: [Not a regular file]";
  // These strings own the texts that the table below refers to by plain pointer, so they must stay
  // alive until the loop is done.
  const std::string fifoError = "Cannot open configuration file for [" + fifo + notRegular;
  const std::string dirError = "Cannot open configuration file for [" + dir.path() + notRegular;
  const std::string loopError = "Cannot open configuration file for [" + loop +
                                "], reason: [Too many levels of symbolic links]";
  auto db = newStaging();
  struct Case {
    // The type is a plain int so that the table can hold a value the loader does not accept. As
    // the expected texts show, 1 goes on to open a file, 3 is refused as the registry and 2 as an
    // invalid enumeration.
    int type;
    const char* location;
    const char* error;
  };
  const Case cases[] = {
      {1, "",
       "NULL configuration location specified in class [StagingConfigDatabase] in method "
       "[load(...)]"},
      {3, "x",
       "UNIX does not support loading StagingConfigDatabase from registry. See "
       "[load(...)]"},
      {2, "x",
       "INVALID enumeration specified in class [StagingConfigDatabase] in method "
       "[load(...)] enum type: [ConfigRepositoryType]"},
      {1, "/nonexistent/dir/file.cfg",
       "Cannot open configuration file for "
       "[/nonexistent/dir/file.cfg], reason: [File does not "
       "exist.]"},
      {1, "/dev/zero",
       "Cannot open configuration file for [/dev/zero], reason: [Not a regular file]"},
      {1, fifo.c_str(), fifoError.c_str()},
      {1, dir.path().c_str(), dirError.c_str()},
      {1, loop.c_str(), loopError.c_str()},
  };
  for (const Case& c : cases) {
    try {
      db->load(static_cast<ConfigRepositoryType>(c.type), c.location);
      // ADD_FAILURE records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no exception for " << c.type;
    } catch (const common::InvalidUsageException& e) {
      EXPECT_STREQ(e.getStatus().getStatusText().c_str(), c.error);
    }
  }
}

class HardlinkTest : public ::testing::Test {
 protected:
  HardlinkTest() : cwd_(dir_.path()) {}
  // Each call starts with a fresh database, so several loads in one test cannot see each other's
  // keys. The last one stays in db_ for inspection. The text is always written as main.cfg, a name
  // the cycle test relies on.
  std::string load(const std::string& text) {
    db_ = newStaging();
    return loadText(*db_, dir_, text, "main.cfg");
  }
  // The order of these members matters. They are built from top to bottom, and cwd_ takes its path
  // from dir_. They are destroyed in reverse, so cwd_ goes while dir_ still exists.
  test::TempDir dir_;
  test::CwdGuard cwd_;
  testutil::StagingPtr db_;
};

TEST_F(HardlinkTest, LinkedFilesAreCopiedUnderTheName) {
  dir_.write("child.cfg", "p = 1\nx\\nested = hardlink: \"grandchild.cfg\"\n");
  dir_.write("grandchild.cfg", "q = \"deep\"\n");
  // The keys of a linked file hang below the link's name, at each level: q in grandchild.cfg is
  // reached as sub\tree, then x\nested from child.cfg, then q. The group sub, made for the link,
  // still takes ordinary keys such as sub\other.
  EXPECT_EQ(load("sub\\tree = hardlink: \"child.cfg\"\nsub\\other = 2\n"), "");
  const ConfigTree* root = db_->getConfigTree();
  EXPECT_EQ(root->getChildAsLong("sub\\tree\\p", 0), 1);
  EXPECT_STREQ(root->getChildAsString("sub\\tree\\x\\nested\\q", "").c_str(), "deep");
  EXPECT_EQ(root->getChildAsLong("sub\\other", 0), 2);
  // The full name counts from the main root and begins with a backslash, although the lookup was
  // written without one.
  EXPECT_STREQ(root->getNode("sub\\tree")->getFullName().c_str(), "\\sub\\tree");
}

TEST_F(HardlinkTest, RefusedLinksRaiseTheirTexts) {
  dir_.write("child.cfg", "p = 1\n");
  dir_.write("empty.cfg", "");
  dir_.write("comments.cfg", "# nothing here\n");
  dir_.write("bad.cfg", "p = oops\n");
  ASSERT_EQ(::mkfifo(dir_.file("fifo.cfg").c_str(), 0600), 0);
  test::Watchdog dog(std::chrono::seconds(30), "hard links to files that are not regular");
  struct Case {
    const char* text;
    const char* error;
  };
  // The "Fail to open" text covers more than opening. It is also raised when the file sets no key,
  // when the link's name has no backslash and so no parent group (t), and when the name is already
  // taken (s\t = 1). An error inside a linked file comes through unchanged, naming that file's own
  // key p.
  const Case cases[] = {
      {"s\\t = hardlink: \"missing.cfg\"",
       "Cannot open configuration file for [missing.cfg], reason: [File does not exist.]"},
      {"s\\t = hardlink: \"empty.cfg\"", "Fail to open the hard-link file for [s\\t][empty.cfg]"},
      {"s\\t = hardlink: \"comments.cfg\"",
       "Fail to open the hard-link file for [s\\t][comments.cfg]"},
      {"t = hardlink: \"child.cfg\"", "Fail to open the hard-link file for [t][child.cfg]"},
      {"s\\t = 1\ns\\t = hardlink: \"child.cfg\"",
       "Fail to open the hard-link file for [s\\t][child.cfg]"},
      {"s\\t = hardlink: \"\"",
       "Cannot open configuration file for [hardlink], reason: [Empty file name]"},
      {"s\\t = hardlink: \"bad.cfg\"",
       "Invalid configuration value format for parameter [p], value [oops]"},
      {"s\\t = hardlink: \"fifo.cfg\"",
       "Cannot open configuration file for [fifo.cfg], reason: [Not a regular file]"},
      {"s\\t = hardlink: \"/dev/zero\"",
       "Cannot open configuration file for [/dev/zero], reason: [Not a regular file]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(load(std::string(c.text) + "\n"), c.error);
  }
}

TEST_F(HardlinkTest, LinkCyclesAreRefusedInsteadOfRecursingForever) {
  dir_.write("a.cfg", "x\\b = hardlink: \"b.cfg\"\n");
  dir_.write("b.cfg", "y\\a = hardlink: \"a.cfg\"\n");
  dir_.write("self.cfg", "v = 1\nx\\me = hardlink: \"self.cfg\"\n");
  // The chain runs from main.cfg to a.cfg to b.cfg and back to a.cfg, which is still being loaded.
  // The error names the file that was met again, not the one holding the link.
  EXPECT_EQ(load("top\\a = hardlink: \"a.cfg\"\n"),
            "Hard-link loop detected for configuration file [a.cfg]");
  EXPECT_EQ(load("top\\s = hardlink: \"self.cfg\"\n"),
            "Hard-link loop detected for configuration file [self.cfg]");
  // The main file linking itself.
  EXPECT_EQ(load("top\\m = hardlink: \"main.cfg\"\n"),
            "Hard-link loop detected for configuration file [main.cfg]");
  // The same file linked twice side by side is no cycle.
  dir_.write("leaf.cfg", "v = 1\n");
  // The first load of leaf.cfg has finished when the second link is read. What counts is the chain
  // of files still being loaded, not every file seen so far.
  EXPECT_EQ(load("a\\one = hardlink: \"leaf.cfg\"\na\\two = hardlink: \"leaf.cfg\"\n"), "");
}

TEST_F(HardlinkTest, DeepChainsStopAtTheNestingLimit) {
  // The files f0, f1 and so on each link to the next, and one more ends the chain with a plain
  // value. No file repeats and none is missing, so the nesting limit is the one thing that can
  // stop this load.
  const int files = StagingConfigDatabaseImpl::kMaxHardlinkDepth + 3;
  for (int i = 0; i < files; ++i) {
    dir_.write("f" + std::to_string(i) + ".cfg",
               "x\\n = hardlink: \"f" + std::to_string(i + 1) + ".cfg\"\n");
  }
  dir_.write("f" + std::to_string(files) + ".cfg", "v = 1\n");
  std::string error = load("top\\n = hardlink: \"f0.cfg\"\n");
  // Searching with rfind from position 0 tests for a prefix, so the rest of the message is left
  // open. The key named is x\n, from a file inside the chain, not top\n from the main file.
  EXPECT_EQ(error.rfind("Hard-links nested too deeply for [x\\n]", 0), 0u) << error;
}

TEST(StagingLoaderTest, DescriptorsAreClosedAfterFailedLoads) {
  test::TempDir dir;
  dir.write("bad.cfg", "p = oops\n");
  // open returns the lowest free descriptor number, so a leak shows as a higher number later. If
  // this one gets 3 and a load left one file open, the open after the loop would get 4.
  int before = ::open("/dev/null", O_RDONLY);
  ::close(before);
  for (int i = 0; i < 20; ++i) {
    auto db = newStaging();
    // The error arises in the linked file while the outer one is only partly read, so both have to
    // be closed on the way out. The link uses a full path because this test does not change the
    // working directory.
    loadText(*db, dir, "a = 1\nb\\c = hardlink: \"" + dir.file("bad.cfg") + "\"\n");
  }
  int after = ::open("/dev/null", O_RDONLY);
  ::close(after);
  EXPECT_EQ(after, before);
}

TEST(StagingSetTest, SetOperationsAndHardlinkPlacement) {
  StagingConfigDatabaseImpl db;
  EXPECT_TRUE(db.isEmpty());
  EXPECT_TRUE(db.setLong("a\\n", 1));
  // The setters report refusal by returning false: here the name is taken, and on the next line
  // a\n is a leaf and cannot hold a child.
  EXPECT_FALSE(db.setLong("a\\n", 2));
  EXPECT_FALSE(db.setBool("a\\n\\x", true));
  EXPECT_TRUE(db.setSoftlink("a\\k", "T", "NS"));
  const ConfigTree* a = db.getConfigTree()->getChildAsTree("a", nullptr);
  ASSERT_NE(a, nullptr);
  ConfigNodeIterator* it = a->createIterator();
  it->start();
  // Children come in the order they were added, so one step forward from n reaches the softlink k.
  it->forth();
  // This check has to come before the static_cast below, which is valid only if the node really is
  // a softlink.
  ASSERT_EQ(it->value()->getType(), softlinkNode);
  EXPECT_STREQ(static_cast<const ConfigSoftlink*>(it->value())->getTargetNamespace().c_str(), "NS");
  it->destroy();
  // With round brackets in place of the braces, this line would declare a function, not a tree.
  ConfigTreeImpl part{QMX_String()};
  part.appendChildNode("v", new ConfigLongImpl("v"));
  EXPECT_FALSE(db.setHardlink("nobackslash", &part));
  EXPECT_FALSE(db.setHardlink("a\\n\\t", &part)) << "the parent is a leaf";
  EXPECT_TRUE(db.setHardlink("a\\t", &part));
  // Missing groups on the way, new and new\deeper, are created. The same part is linked a second
  // time here, and its v appears in both places.
  EXPECT_TRUE(db.setHardlink("new\\deeper\\t", &part));
  EXPECT_FALSE(db.setHardlink("a\\t", &part)) << "the name is taken";
  // The dump also shows that the refused calls left nothing behind: there is no nobackslash, and
  // a\n still holds 1.
  EXPECT_EQ(dump(db.getConfigTree()),
            "\\a tree\n\\a\\n long=1\n\\a\\k softlink->T\n\\a\\t tree\n\\a\\t\\v long=0\n"
            "\\new tree\n\\new\\deeper tree\n\\new\\deeper\\t tree\n\\new\\deeper\\t\\v long=0\n");

  struct LeafCase {
    const char* path;
    const char* leaf;
  };
  const LeafCase leaves[] = {{"a\\b\\c", "c"}, {"c", "c"},    {"a\\b\\", "b"},
                             {"\\", ""},       {"a\\\\", ""}, {"", ""}};
  for (const LeafCase& c : leaves) {
    EXPECT_STREQ(StagingConfigDatabaseImpl::parseLeafName(c.path).c_str(), c.leaf) << c.path;
  }
}

}  // namespace
}  // namespace config
}  // namespace qmx
