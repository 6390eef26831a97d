// Item patterns, pattern-matching contexts, and the reading of a service's
// sector-guessing configuration file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conn_test_util.h"
#include "connections/AdapterUtils/ConfigContextImpl.h"
#include "connections/AdapterUtils/ItemRegexp.h"
#include "connections/AdapterUtils/PatternMatchingImpl.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {
namespace {

using common::QMX_String;

// Tests item matching from the bottom up: single expressions, then a context of variables, literal
// items and expressions, then a whole configuration file read into a list of contexts. A file is
// read when its PatternMatchingImpl is constructed, and the tests then ask for the context of an
// item and look at its NOX_SECTOR variable. Problems show in two places, the error flag and the
// log, so the fixture empties the log before a read and the tests compare what was logged after
// it.
TEST(ItemRegexpTest, Matches) {
  struct Row {
    int line;
    const char* pattern;
    const char* text;
    bool match;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "^IBM",        "IBM.N",  true},
      {__LINE__, "^IBM",        "XIBM",   false},
      {__LINE__, "IBM",         "XIBM",   true},   // unanchored
      {__LINE__, "ibm",         "IBM.N",  false},  // case matters
      {__LINE__, "[A-Z]+\\.L$", "VOD.L",  true},
      {__LINE__, "[A-Z]+\\.L$", "VOD.LX", false},
      {__LINE__, "[^.]*",       "",       true},
      {__LINE__, "",            "ANY",    true},   // empty expression
      {__LINE__, "a|b",         "xbx",    true},
      {__LINE__, "^(ab)+$",     "ababab", true},
      {__LINE__, "^(ab)+$",     "ababa",  false},
      {__LINE__, "^a?b$",       "b",      true},
      {__LINE__, "^a.c$",       "abc",    true},
      {__LINE__, "[]x]",        "]",      true},   // ']' first stands for itself
      {__LINE__, "[-a]",        "-",      true},
      {__LINE__, "[a-]",        "-",      true},   // '-' last too
      {__LINE__, "[\\]",        "\\",     true},   // no escapes in a list
      {__LINE__, "a{2}",        "a{2}",   true},   // braces are plain characters
      {__LINE__, "\\.",         "x.y",    true},
      {__LINE__, "\\.",         "xy",     false},
      {__LINE__, "^$",          "",       true},
      {__LINE__, "(a|)b",       "b",      true},
      {__LINE__, "^(a*b)*c$",   "aabbabc", true},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // A fresh expression for each row, so no state from an earlier match can carry over.
    std::unique_ptr<ItemRegexp> re = ItemRegexp::compile(r.pattern);
    ASSERT_TRUE(re);
    // For example, "^(ab)+$" on "ababa" takes "ab" twice, and the "a" left over keeps '$' from
    // matching. "(a|)b" on "b" matches through the empty branch.
    EXPECT_EQ(re->match(r.text), r.match);
  }
  // Null text counts as no match, unlike empty text, which some expressions accept.
  EXPECT_FALSE(ItemRegexp::compile("a")->match(nullptr));
}

// A run of a's can be split into "a" and "aa" in very many ways: 10 of them in 89 ways, 200 of
// them in more than 10^41. A match may stop at the first split that works, but a failure would
// have to try them all.
TEST(ItemRegexpTest, PathologicalBacktrackingIsBounded) {
  std::unique_ptr<ItemRegexp> re = ItemRegexp::compile("^(a|aa)+$");
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->match("aaaaaaaaaa"));
  std::string hard(200, 'a');
  // The final b makes '$' fail for every split, so false is the right answer however the search
  // comes to its end.
  hard += 'b';
  EXPECT_FALSE(re->match(hard.c_str()));  // returns instead of running for ever
}

TEST(ItemRegexpTest, CompileErrors) {
  struct Row {
    int line;
    // A std::string because the last row builds its 8000 characters at run time.
    std::string pattern;
    const char* why;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "a**",            "nested *?+"},
      {__LINE__, "a+?",            "nested *?+"},
      {__LINE__, "*a",             "?+* follows nothing"},
      {__LINE__, "a|+",            "?+* follows nothing"},
      {__LINE__, "(",              "unmatched ()"},
      {__LINE__, "a)",             "unmatched ()"},
      {__LINE__, "[abc",           "unmatched []"},
      {__LINE__, "a\\",            "trailing \\"},
      {__LINE__, "[z-a]",          "invalid [] range"},
      {__LINE__, "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "too many ()"},
      {__LINE__, "^*",             "*+ operand could be empty"},
      {__LINE__, "(a|)+",          "*+ operand could be empty"},
      {__LINE__, "()*",            "*+ operand could be empty"},
      {__LINE__, std::string(8000, 'a'), "regexp too big"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string why;
    // A failed compile returns null and puts the reason in the string passed as the second
    // argument.
    EXPECT_FALSE(ItemRegexp::compile(r.pattern.c_str(), &why));
    EXPECT_EQ(why, r.why);
  }
  // The boundary of the "too many ()" row above: ten groups are refused, nine compile.
  EXPECT_TRUE(ItemRegexp::compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)"));  // nine groups are fine
  // '^' matches empty text, so "^*" is refused, but '?' repeats nothing and is allowed after it.
  EXPECT_TRUE(ItemRegexp::compile("^?x"));                          // '?' may follow anything
  // The reason argument may be left out.
  EXPECT_FALSE(ItemRegexp::compile(nullptr));
}

TEST(ConfigContextTest, VariablesItemsPatternsAndDumps) {
  ConfigContextImpl c;
  QMX_String out;
  c.dumpRegexps(out);
  // Empty sections still print their headings. The variables come first in this dump but last in
  // the one from dump() further down.
  EXPECT_STREQ(out.c_str(), "-----Variables : \n\n-----Item Regexps:\n\n-----Items:\n\n");

  EXPECT_TRUE(c.addVar("NOX_SECTOR", "REC:PAGE"));
  // A name already present is refused and keeps its first value, as the lookup of REC:PAGE below
  // confirms.
  EXPECT_FALSE(c.addVar("NOX_SECTOR", "LINK"));
  c.addVar("FLAG", "TRUE");
  c.addVar("WORD", "yes");
  c.addItem("IBM.N");
  c.addItem("ibm.n");  // the same name without regard to case
  c.addRegexp("a**");  // does not compile: kept, never matches
  c.addRegexp("^VOD");
  // The two spellings count as one item, and the dump later shows the first of them, IBM.N.
  EXPECT_EQ(c.itemCount(), 1);
  EXPECT_TRUE(c.itemMatch("ibm.n"));
  EXPECT_TRUE(c.regexpMatch("VOD.L"));
  EXPECT_FALSE(c.regexpMatch("XVOD"));

  // A failed lookup must leave the output argument alone, so a caller can put a default there
  // beforehand.
  QMX_String v("untouched");
  EXPECT_FALSE(c.getVarValue("MISSING", v));
  EXPECT_STREQ(v.c_str(), "untouched");
  EXPECT_TRUE(c.getVarValue("NOX_SECTOR", v));
  EXPECT_STREQ(v.c_str(), "REC:PAGE");
  bool b = false;
  EXPECT_TRUE(c.getVarValueAsBool("FLAG", b));
  EXPECT_TRUE(b);
  b = false;
  // The result says whether the text reads as a boolean, not what the boolean is. "yes" does not,
  // so b keeps its value.
  EXPECT_FALSE(c.getVarValueAsBool("WORD", b));
  EXPECT_FALSE(b);
  EXPECT_TRUE(c.changeVarValue("WORD", "F"));
  // After the change to "F" the same variable does read as a boolean, so the call succeeds.
  EXPECT_TRUE(c.getVarValueAsBool("WORD", b));
  // Changing a variable that does not exist fails and does not create it.
  EXPECT_FALSE(c.changeVarValue("NONE", "x"));
  EXPECT_FALSE(c.hasVar("NONE"));

  out = "";
  c.dump(out);
  // Expressions are dumped as written, including "a**", which never compiled. Variables keep the
  // order in which they were added.
  EXPECT_STREQ(out.c_str(),
               "-----Item Regexps:\na**\n^VOD\n\n-----Items:\nIBM.N\n\n-----Variables : \n"
               "NOX_SECTOR REC:PAGE\nFLAG TRUE\nWORD F\n\n");

  ConfigContextImpl copy;
  copy.addItem("OLD");
  // Assignment replaces the old contents and does not merge with them, so OLD is gone afterwards.
  copy = c;
  EXPECT_FALSE(copy.itemMatch("OLD"));
  EXPECT_TRUE(copy.regexpMatch("VOD.L"));  // compiled again
  EXPECT_TRUE(copy.hasVar("NOX_SECTOR"));
  // Self-assignment must not clear the target before reading the source, which here is the same
  // object.
  copy = copy;
  EXPECT_TRUE(copy.itemMatch("IBM.N"));
  // Clears the expressions along with the items but leaves the variables.
  c.clearItems();
  EXPECT_EQ(c.regexpCount(), 0);
  EXPECT_TRUE(c.hasVar("FLAG"));

  QMX_String empty;
  EXPECT_EQ(ConfigContextImpl::strHashFunction(&empty), 0u);
  QMX_String ab("ab");
  // Pins the hash of a short string: each earlier byte is multiplied by 256 before the next is
  // added, so "ab" gives 97 * 256 + 98 = 24930.
  EXPECT_EQ(ConfigContextImpl::strHashFunction(&ab), 97u * 256u + 98u);
}

// A logger world and a file to read.
class PatternFileTest : public ::testing::Test {
 protected:
  PatternFileTest() : world_("") {
    app_ = logger::ApplicationLogger::acquire("QMX");
    log_ = app_->createComponentLogger("Adapter");
  }
  // The component logger goes before the application logger it was created from. Both go before
  // world_, whose destructor runs after this body.
  ~PatternFileTest() override {
    log_->destroy();
    app_->release();
  }
  // Writes the text to a file and reads it at once. Emptying the log in between means that a later
  // takeLog() returns only lines from this read and what follows it.
  std::unique_ptr<PatternMatchingImpl> read(const std::string& text, const char* id = "FEED") {
    std::string path = world_.dir().write("patterns.cfg", text);
    world_.takeLog();
    return std::make_unique<PatternMatchingImpl>(path.c_str(), id, common::ComponentName("Conn1"),
                                                 *log_);
  }
  static std::string sector(ConfigContext* c) {
    if (c == nullptr) return "<none>";
    QMX_String v;
    c->getVarValue("NOX_SECTOR", v);
    return v.c_str();
  }

  test::ConnWorld world_;
  logger::ApplicationLogger* app_;
  logger::ComponentLogger* log_;
};

// Lookup tries the literal items of the contexts before any expression. IBM.N fits "^IBM" in the
// first context but is listed by name in the third, so it gets LINK; IBM.O is listed nowhere and
// falls back to the expression, giving REC.
TEST_F(PatternFileTest, LiteralItemsWinOverEarlierPatterns) {
  auto pm = read(
      "PATTERN_SERVICES {\n"
      "  FEED {\n"
      "    NOX_SECTOR REC;\n"
      "    MATCHING_ITEMS { regexp \"^IBM\"; }\n"
      "    NOX_SECTOR PAGE;\n"
      "    MATCHING_ITEMS { VOD.L; }\n"
      "    NOX_SECTOR LINK;\n"
      "    MATCHING_ITEMS { IBM.N; Item \"A B\"; ItemRegexp \"^[0-9]+$\"; }\n"
      "  }\n"
      "  OTHER { NOX_SECTOR X; MATCHING_ITEMS { Z; } }\n"
      "}\n");
  EXPECT_FALSE(pm->error());
  EXPECT_EQ(pm->contextCount(), 3);
  EXPECT_EQ(sector(pm->getConfigContext("ibm.n")), "LINK");  // literal, any case
  EXPECT_EQ(sector(pm->getConfigContext("IBM.O")), "REC");   // pattern of the first
  EXPECT_EQ(sector(pm->getConfigContext("vod.l")), "PAGE");
  EXPECT_EQ(sector(pm->getConfigContext("A B")), "LINK");
  EXPECT_EQ(sector(pm->getConfigContext("12345")), "LINK");
  EXPECT_EQ(sector(pm->getConfigContext("Z")), "<none>");  // another service's
  std::vector<test::LogLine> log = world_.takeLog();
  // A read without problems logs one line only, the dump of what was read.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].id, 0x4E87u);
}

// UNLISTED has no section of its own, so DEFAULT is used.
TEST_F(PatternFileTest, DefaultSectionServesOtherIdentifiers) {
  auto pm =
      read("PATTERN_SERVICES { DEFAULT { NOX_SECTOR PAGE; MATCHING_ITEMS { X; } } }\n", "UNLISTED");
  EXPECT_FALSE(pm->error());
  EXPECT_EQ(sector(pm->getConfigContext("x")), "PAGE");
  // A find result of 0 means the dump starts with this text. It names the identifier asked for,
  // not the DEFAULT section that served it.
  EXPECT_EQ(pm->dumpText().find("UNLISTED pattern matching configuration: # contexts: 1\n", 0), 0)
      << pm->dumpText().c_str();
}

TEST_F(PatternFileTest, OnlyTheFirst24ContextsAreConsulted) {
  std::string text = "PATTERN_SERVICES { FEED {\n";
  for (int i = 1; i <= 30; ++i) {
    text +=
        "NOX_SECTOR S" + std::to_string(i) + "; MATCHING_ITEMS { I" + std::to_string(i) + "; }\n";
  }
  text += "} }\n";
  auto pm = read(text);
  // All 30 contexts are read, kept and dumped; the limit applies only to lookup. I24 is thus the
  // last item found and I25 the first one missed.
  EXPECT_EQ(pm->contextCount(), 30);
  EXPECT_EQ(sector(pm->getConfigContext("I24")), "S24");
  EXPECT_EQ(sector(pm->getConfigContext("I25")), "<none>");
  std::string dump = pm->dumpText().c_str();
  EXPECT_NE(dump.find("******** Context 30 ********\n"), std::string::npos);
  EXPECT_NE(dump.find("The maximum number of sector per service is 24 sectors.There is 30 sectors\n"
                      "The PEX Adapter will try to match only the first 24 sectors and ignore the "
                      "others."),
            std::string::npos);
}

// The error flag and the log are separate: a skipped one-word statement is logged but is no error,
// while a missing value is both. When the section itself cannot be found, the read ends without
// the dump line.
TEST_F(PatternFileTest, ReadingProblems) {
  struct Row {
    int line;
    std::string text;
    bool error;
    int contexts;
    // Compared as a whole, so order and number of the lines count too.
    std::vector<uint32_t> ids;  // logged, the dump (0x4E87) included
    const char* logged;         // a piece of the first line
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "PATTERN_SERVICES { FEED { } }\n", false, 0, {0x4E87}, "# contexts: 0"},
      {__LINE__, "OTHER { }\n", true, 0, {0x4E84}, "Unable to find PATTERN_SERVICES section in patternMatching configuration file "},
      {__LINE__, "PATTERN_SERVICES { ELSE { } }\n", true, 0, {0x4E86}, "Unable to find section for key FEED section in patternMatching configuration file "},
      // Two variables in a row: the first never gets items.
      {__LINE__, "PATTERN_SERVICES { FEED { A 1; B 2; MATCHING_ITEMS { X; } } }\n", false, 1, {0x4E87}, ""},
      // A missing value stops the read; the context before it stays.
      {__LINE__, "PATTERN_SERVICES { FEED {\n A 1;\n MATCHING_ITEMS { X; }\n B { }\n C 3;\n MATCHING_ITEMS { Y; } } }\n",
                 true, 1, {0x4E84, 0x4E87}, "near line 4, (incorrect item in specific section?) skipping..."},
      // A one-word statement is skipped.
      {__LINE__, "PATTERN_SERVICES { FEED {\n A 1;\n MATCHING_ITEMS { X; }\n lonely;\n B 2;\n MATCHING_ITEMS { Y; } } }\n",
                 false, 2, {0x4E84, 0x4E87}, "near line 4, (missing semicolon?) skipping..."},
      // Items without a variable entry before them have no context.
      {__LINE__, "PATTERN_SERVICES { FEED { MATCHING_ITEMS { X; } } }\n", true, 0, {0x4E84, 0x4E87}, "(incorrect item"},
      {__LINE__, "PATTERN_SERVICES { FEED { A 1; MATCHING_ITEMS { X; } MATCHING_ITEMS { Y; } } }\n", true, 1, {0x4E84, 0x4E87}, "(incorrect item"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    auto pm = read(r.text);
    EXPECT_EQ(pm->error(), r.error);
    EXPECT_EQ(pm->contextCount(), r.contexts);
    std::vector<test::LogLine> log = world_.takeLog();
    std::vector<uint32_t> ids;
    for (const auto& l : log) ids.push_back(l.id);
    EXPECT_EQ(ids, r.ids);
    // The comparison above does not stop the test when it fails, so an empty log has to be ruled
    // out before log[0]. A row with an empty piece accepts any first line.
    if (!log.empty()) EXPECT_NE(log[0].text.find(r.logged), std::string::npos) << log[0].text;
  }
}

TEST_F(PatternFileTest, MissingFileIsAWarning) {
  world_.takeLog();
  // Built directly because read() would create the file first. The failed object stays usable: it
  // reports the error and finds no context for an item.
  PatternMatchingImpl pm("/nonexistent/patterns.cfg", "FEED", common::ComponentName("Conn1"),
                         *log_);
  EXPECT_TRUE(pm.error());
  EXPECT_EQ(pm.getConfigContext("X"), nullptr);
  std::vector<test::LogLine> log = world_.takeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].id, 0x4E85u);
  EXPECT_EQ(log[0].severity, 2);
  EXPECT_NE(log[0].text.find("/nonexistent/patterns.cfg"), std::string::npos) << log[0].text;
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
