// The log line: placeholder substitution, severity words, the time stamp, and
// the string editing the formatter relies on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "logger/Impl/MessageFormatterImpl.h"
#include "logger/QMX_StringInt.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

namespace qmx {
namespace logger {
namespace {

using common::QMX_StringInt;

TEST(ReplaceCharsTest, Table) {
  struct Row {
    int line;
    const char* start;
    unsigned pos;
    unsigned count;
    const char* text;
    const char* want;
  };
  const Row rows[] = {
      {__LINE__, "abcdef", 2, 2, "XYZ", "abXYZef"},   // grows
      {__LINE__, "abcdef", 1, 3, "Q", "aQef"},        // shrinks
      {__LINE__, "abcdef", 2, 1, "Q", "abQdef"},      // one for one, in place
      {__LINE__, "abcdef", 4, 10, "Z", "abcdZ"},      // count past the end
      {__LINE__, "abcdef", 0, 6, "", ""},             // everything removed
      {__LINE__, "abcdef", 6, 1, "Z", "abcdef"},      // position at the end
      {__LINE__, "abcdef", 9, 1, "Z", "abcdef"},      // position past the end
      {__LINE__, "abcdef", 1, 0, "Z", "abcdef"},      // count 0
      {__LINE__, "abcdef", 1, 1, nullptr, "abcdef"},  // null text
      {__LINE__, "", 0, 1, "Z", ""},                  // empty string
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    QMX_StringInt s(r.start);
    s.replaceChars(r.pos, r.count, r.text);
    EXPECT_STREQ(s.c_str(), r.want);
    EXPECT_EQ(s.length(), std::string(r.want).size());
  }
}

TEST(ReplaceCharsTest, BorrowedTextIsCopiedNotWritten) {
  static const char kConstant[] = "abc";
  QMX_StringInt s;
  s.set(kConstant, 0, false);
  s.replaceChars(1, 1, "X");
  EXPECT_STREQ(s.c_str(), "aXc");
  EXPECT_STREQ(kConstant, "abc");
}

TEST(StringIntTest, RemoveAllAndTruncate) {
  QMX_StringInt s("a\rb\r\r\n");
  s.removeAll('\r');
  EXPECT_STREQ(s.c_str(), "ab\n");
  EXPECT_EQ(s.length(), 3u);
  s.truncate(1);
  EXPECT_STREQ(s.c_str(), "a");
  s.truncate(5);
  EXPECT_STREQ(s.c_str(), "a");
  QMX_StringInt only("\r\r");
  only.removeAll('\r');
  EXPECT_EQ(only.length(), 0u);
  EXPECT_STREQ(only.c_str(), "");
}

// Substitution of inserts into a template; `count` as the component logger
// passes it (non-null inserts), slots beyond the given ones null.
TEST(SubstituteTest, Table) {
  struct Row {
    int line;
    const char* tmpl;
    std::initializer_list<const char*> inserts;
    int count;
    const char* want;
  };
  const Row rows[] = {
      {__LINE__, "%1 and %2", {"a", "b"}, 2, "a and b"},
      {__LINE__, "%2 and %1", {"a", "b"}, 2, "a and b"},  // digits are not read
      {__LINE__, "100#% of %1", {"x"}, 1, "100% of x"},   // literal, no insert used
      {__LINE__, "#%%1", {"x"}, 1, "%x"},
      {__LINE__, "%1 %2 %3", {"x"}, 1, "x NONE PROVIDED %3"},  // count + 1 substituted
      {__LINE__, "[%1]", {"50%s"}, 1, "[50%s]"},               // insert text not searched
      {__LINE__, "ends %", {"x"}, 1, "ends x"},                // lone % at the end
      {__LINE__, "%1%2", {"x#", "y"}, 2, "x%2"},  // a "#" ending an insert escapes the next %
      {__LINE__, "no placeholders", {}, 0, "no placeholders"},
      {__LINE__, "%1", {}, 0, "NONE PROVIDED"},
      {__LINE__, "%1 %2 %3", {"a", nullptr, "c"}, 2, "a NONE PROVIDED c"},
      {__LINE__, "", {"a"}, 1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    char* slots[11] = {nullptr};
    int i = 0;
    for (const char* insert : r.inserts) slots[i++] = const_cast<char*>(insert);
    common::QMX_String out;
    MessageFormatterImpl::substitute(r.tmpl, slots, r.count, out);
    EXPECT_STREQ(out.c_str(), r.want);
  }
}

TEST(SubstituteTest, TwelvePlaceholdersWithTenInserts) {
  const char* inserts[10] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  char* slots[11] = {nullptr};
  for (int i = 0; i < 10; ++i) slots[i] = const_cast<char*>(inserts[i]);
  common::QMX_String out;
  MessageFormatterImpl::substitute("%1%2%3%4%5%6%7%8%9%A %B %C", slots, 10, out);
  EXPECT_STREQ(out.c_str(), "0123456789 NONE PROVIDED %C");
}

TEST(SeverityWordTest, Table) {
  EXPECT_STREQ(severityWord(0), "Success");
  EXPECT_STREQ(severityWord(1), "Information");
  EXPECT_STREQ(severityWord(2), "Warning");
  EXPECT_STREQ(severityWord(3), "Error");
  EXPECT_STREQ(severityWord(4), "");
  EXPECT_STREQ(severityWord(-1), "");
}

class FormatterTest : public test::TempDirTest {
 protected:
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  test::EnvGuard tz_{"TZ", "UTC"};
  test::ScopedTestClock clock_;  // 1765000000 s: Sat Dec  6 05:46:40 2025 UTC
};

TEST_F(FormatterTest, WholeLine) {
  tzset();
  std::string path = tmp_.write("fmt.mc",
                                "MessageId=10016 Severity=Error\n"
                                "Language=English\n"
                                "Item %1 failed: %2\n"
                                ".\n");
  MessageFormatterImpl formatter;
  formatter.init("Comp", path.c_str(), "");
  char* slots[11] = {const_cast<char*>("IBM.N"), const_cast<char*>("timeout")};

  struct Row {
    int line;
    uint32_t id;
    int32_t severity;
    const char* want;
  };
  const Row rows[] = {
      {__LINE__, 0xC0002720u, 3,
       "[Sat Dec  6 05:46:40 2025]: (ComponentName) Comp: (Severity) Error: Item IBM.N failed: "
       "timeout\r\n"},
      // Unknown id: the default text takes the first insert alone.
      {__LINE__, 10016u, 1,
       "[Sat Dec  6 05:46:40 2025]: (ComponentName) Comp: (Severity) Information: IBM.N"},
      // A severity outside 0..3 prints an empty word.
      {__LINE__, 0xDEADu, 7,
       "[Sat Dec  6 05:46:40 2025]: (ComponentName) Comp: (Severity) : IBM.N"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    common::QMX_String line = formatter.formatLogMessage(
        r.id, static_cast<common::CommonErrorSeverityType>(r.severity), "Comp", slots, 2);
    EXPECT_STREQ(line.c_str(), r.want);
  }

  // The stamp follows the clock.
  clock_->advanceSec(3600 * 24 + 1);
  common::QMX_String later =
      formatter.formatLogMessage(1, common::SeveritySuccess, "Comp", slots, 2);
  EXPECT_EQ(std::string(later.c_str()).substr(0, 27), "[Sun Dec  7 05:46:41 2025]:");
}

}  // namespace
}  // namespace logger
}  // namespace qmx
