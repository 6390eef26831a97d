// Message files in message-compiler syntax: ids, texts, name lists, and every
// error the reader reports.
#include "logger/MsgCompFileParser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qmx {
namespace logger {
namespace {

// The problems a parse found, one line each; nothing may reach stderr.
std::string problemLines(const MsgCompFileParser& parser) {
  std::string out;
  // Problems are joined in the order the parser lists them, each closed by a line feed, so an
  // expected string must end in "\n". An empty result means that nothing was reported, warnings
  // included.
  for (const McProblem& p : parser.getProblems()) out += p.text + "\n";
  return out;
}

// Parses `text` from a file in dir; collects the problems it reports.
struct Parsed {
  // The parser is kept next to its results because the tests go on asking it for messages and
  // problems after parseText has returned.
  MsgCompFileParser parser;
  bool result = false;
  std::string errors;
};

void parseText(Parsed& out, const test::TempDir& dir, const std::string& text,
               const std::string& name = "msgs.mc") {
  std::string path = dir.write(name, text);
  // `path` outlives the parse() call below, so the pointer handed over here stays valid for the
  // whole read.
  out.parser.init(path.c_str(), dir.path().c_str());
  ::testing::internal::CaptureStderr();
  out.result = out.parser.parse();
  // Fetching the captured text also ends the capture. That has to happen before the next one
  // starts, since googletest allows one stderr capturer at a time.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  out.errors = problemLines(out.parser);
}

// Five blocks that lead the id counters through their cases. An empty "MessageId=" takes the next
// number of its facility and "+5" adds to the last one, so facility 0 goes 1, 6, 10016, 10017.
// Runtime has a counter of its own and starts at 1. Application is missing from FacilityNames and
// still resolves, to facility 0. The last block has an empty text and no symbolic name.
const char kMainFile[] =
    "; the toolkit's own messages\n"
    "MessageIdTypedef=DWORD\n"
    "SeverityNames=(Success=0x0:STATUS_SEVERITY_SUCCESS\n"
    "               Informational=0x1 Warning=0x2 Error=0x3\n"
    "              )\n"
    "FacilityNames=(System=0x0FF\n"
    "   ; a comment inside the list\n"
    "               Runtime=0x2:FACILITY_RUNTIME)\n"
    "LanguageNames=(English=0x409:MSG00001 German=0x407:MSG00002)\n"
    "\n"
    "MessageId=\n"
    "Language=English\n"
    "First %1\n"
    ".\n"
    "\n"
    "MessageId=+5\n"
    "SymbolicName=MSG_TWO ; a remark\n"
    "Severity=Warning\n"
    "Language=English\n"
    "Hello %1\n"
    "world\n"
    ".\n"
    "Language=German\n"
    "Hallo\n"
    ".\n"
    "MessageId=10016 Severity=Error Facility=Application\n"
    "Language=English\n"
    "Error text\n"
    ".\n"
    "MessageId= Facility=Runtime Severity=Success\n"
    "Language=English\n"
    "Runtime one\n"
    ".\n"
    "MessageId=\n"
    "Facility=Application\n"
    "Language=English\n"
    ".\n";

TEST(MsgFileTest, IdsTextsAndLanguages) {
  test::TempDir dir;
  Parsed p;
  parseText(p, dir, kMainFile);
  EXPECT_TRUE(p.result);
  EXPECT_EQ(p.errors, "");
  ASSERT_EQ(p.parser.getMessageCount(), 5u);

  struct Case {
    uint32_t id;
    const char* text;
  };
  // A complete id is the severity shifted left by 30, plus the facility shifted left by 16, plus
  // the number. Warning (2) with number 6 gives 0x80000006, Error (3) with 10016 (0x2720) gives
  // 0xC0002720, and Runtime (2) with severity 0 and number 1 gives 0x00020001. The last two rows
  // ask for bare numbers without their severity bits; these match no message and yield the
  // fallback "%1".
  const Case cases[] = {
      {0x00000001u, "First %1\r\n"},
      {0x80000006u, "Hello %1\r\nworld\r\n"},
      {0xC0002720u, "Error text\r\n"},
      {0x00020001u, "Runtime one\r\n"},
      // The Application counter continues where it stopped (10016).
      {0x00002721u, "No symbolic name defined for0x00002721L\r\n"},
      {10016u, "%1"},
      {0x00000006u, "%1"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(p.parser.getMessageString(c.id), c.text) << std::hex << c.id;
  }
  // A caller holding the id in a signed 32-bit variable still finds it.
  int32_t signedId = static_cast<int32_t>(0xC0002720u);
  EXPECT_STREQ(p.parser.getMessageString(signedId), "Error text\r\n");

  // getMessage takes a position in file order, counted from zero, and not an id; 1 is the "+5"
  // block.
  const _MESSAGE_INFO* two = p.parser.getMessage(1);
  EXPECT_STREQ(two->symbolicName, "MSG_TWO");
  // The remark is stored from just after the semicolon, so its leading blank stays.
  EXPECT_STREQ(two->comment, " a remark");
  EXPECT_EQ(two->idKind, 1);
  // The texts of one message form a linked list in file order, here English and then German. The
  // check is fatal because the lines below follow `next`.
  ASSERT_NE(two->texts->next, nullptr);
  EXPECT_EQ(two->texts->languageId, 0x409);
  EXPECT_EQ(two->texts->next->languageId, 0x407);
  EXPECT_STREQ(two->texts->next->text, "Hallo\r\n");
}

TEST(MsgFileTest, LineEndsTerminatorsAndLongLines) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    const char* text;
  };
  // Each text line is stored with CR LF whichever line end the file uses, except that an empty
  // line adds a bare line feed. A block ends at a line that is exactly "."; a final "." without a
  // line end is taken as text. A null `text` marks a row whose expected value is built in the
  // loop.
  const Case cases[] = {
      {"CR LF file", "MessageId=1\r\nLanguage=English\r\nA\r\nB\r\n.\r\n", "A\r\nB\r\n"},
      {"lone line feed kept", "MessageId=1\nLanguage=English\nA\n\n.\n", "A\r\n\n"},
      {"blank before dot is text", "MessageId=1\nLanguage=English\n .\n.x\n.\n", " .\r\n.x\r\n"},
      {"end of file ends the block", "MessageId=1\nLanguage=English\nA\n.", "A\r\n."},
      {"symbolic name for an empty text", "MessageId=1 SymbolicName=MSG_X\nLanguage=English\n.\n",
       "MSG_X\r\n"},
      {"300-byte line read whole",
       "MessageId=1\nLanguage=English\n" + std::string(300, 'x') + "\n.\n", nullptr},
      // Read in pieces, the tail "." of a long line would end the text early.
      {"long line ending in a dot is text",
       "MessageId=1\nLanguage=English\n" + std::string(255, 'y') + ".\nz\n.\n", nullptr},
      // Read in pieces, the tail of a long comment would be parsed as keywords.
      {"long comment stays a comment",
       ";" + std::string(254, 'c') + "MessageId=2\nMessageId=1\nLanguage=English\nA\n.\n", "A\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    parseText(p, dir, c.file);
    EXPECT_TRUE(p.result);
    EXPECT_EQ(p.errors, "");
    // Rows with a null text are told apart by the letter y, which occurs in the file with the
    // 255-byte run and not in the one made of x. A further row with a null text would need its own
    // branch here.
    std::string expected = c.text != nullptr ? c.text
                           : c.file.find('y') != std::string::npos
                               ? std::string(255, 'y') + ".\r\nz\r\n"
                               : std::string(300, 'x') + "\r\n";
    EXPECT_EQ(std::string(p.parser.getMessageString(1)), expected);
    // Message 2 is written just once, inside the long comment, starting at byte 256 of that line.
    // Finding it would mean that the comment had been split.
    EXPECT_STREQ(p.parser.getMessageString(2), "%1");
  }
}

TEST(MsgFileTest, NumbersAndFileNames) {
  test::TempDir dir;
  struct Case {
    const char* number;
    uint32_t code;
  };
  // The prefixes 0x and 0b select the base, while a leading zero does not mean octal: "010" is 10,
  // not 8. Digits are read up to the first character that does not fit, so "12AB" gives 12. Just
  // the resulting id is checked here, not the reported problems.
  const Case cases[] = {{"0x1F", 31}, {"0b101", 5}, {"12AB", 12}, {"010", 10}};
  for (const Case& c : cases) {
    Parsed p;
    parseText(p, dir, std::string("MessageId=") + c.number + "\nLanguage=English\nT\n.\n");
    EXPECT_STREQ(p.parser.getMessageString(c.code), "T\r\n") << c.number;
  }

  // A name without a dot in its last component gains ".mc".
  dir.write("plain.mc", "MessageId=3\nLanguage=English\nP\n.\n");
  MsgCompFileParser plain;
  plain.init(dir.file("plain").c_str(), "");
  EXPECT_TRUE(plain.parse());
  EXPECT_STREQ(plain.getMessageString(3), "P\r\n");

  MsgCompFileParser missing;
  missing.init(dir.file("absent").c_str(), "");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(missing.parse());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Said once, by the open error alone.
  EXPECT_EQ(problemLines(missing), "");
  // Lookups still work after a failed open and give the same "%1" as an unknown id.
  EXPECT_STREQ(missing.getMessageString(1), "%1");
  EXPECT_STREQ(missing.getOpenError().c_str(),
               ("Unable to open message file " + dir.file("absent.mc") +
                " for input: No such file or directory")
                   .c_str());
  EXPECT_TRUE(plain.getOpenError().empty());

  // A FIFO or a directory is refused at once instead of blocking or reading
  // without end.
  test::Watchdog dog(std::chrono::seconds(30), "message files that are not regular");
  std::string fifo = dir.file("fifo.mc");
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has no writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both names have a dot in their last component, so no ".mc" is added. That is why the directory
  // is spelled with "/.".
  for (const std::string& path : {fifo, dir.path() + "/."}) {
    SCOPED_TRACE(path);
    MsgCompFileParser odd;
    odd.init(path.c_str(), "");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(odd.parse());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(problemLines(odd), "");
    std::string reason = path == fifo ? "not a regular file" : "is a directory";
    EXPECT_STREQ(odd.getOpenError().c_str(),
                 ("Unable to open message file " + path + " for input: " + reason).c_str());
  }
}

TEST(MsgFileTest, DuplicatesWarnAndTheFirstWins) {
  test::TempDir dir;
  Parsed p;
  parseText(p, dir,
            "MessageId=7\nLanguage=English\nfirst\n.\n"
            "MessageId=7\nLanguage=English\nsecond\n.\n");
  EXPECT_TRUE(p.result);
  // Both blocks are stored and counted; the lookup by id is what prefers the first.
  EXPECT_EQ(p.parser.getMessageCount(), 2u);
  EXPECT_STREQ(p.parser.getMessageString(7), "first\r\n");
  EXPECT_EQ(p.errors, dir.file("msgs.mc") + " (8) : Warning: Duplicate message ID - 0x7\n");
}

TEST(MsgFileTest, ErrorsStopTheParseAndKeepEarlierMessages) {
  test::TempDir dir;
  // This block comes before each snippet, so that a message is already stored when the error
  // occurs.
  const std::string ok = "MessageId=100\nLanguage=English\nkept\n.\n";
  struct Case {
    std::string snippet;
    const char* error;
    bool keepsReading;  // the error does not end the parse
  };
  // The limits follow from the id layout: severity has two bits (at most 3), the facility twelve
  // (at most fff) and the number sixteen. Values in the errors are hexadecimal without a prefix,
  // so 0x10000 appears as "10000".
  const Case cases[] = {
      {"SeverityNames=(Bad=4)\n", "Value is too large (> 3)", false},
      {"FacilityNames=(Big=0x1000)\n", "Value is too large (> fff)", false},
      {"SeverityNames=(A=1) ; trailing\n", "Invalid message file token - ' trailing'", false},
      {"MessageIdTypedef DWORD\n", "Equal sign must follow MessageIdTypedef", false},
      {"MessageIdTypedef=(\n", "Symbol name must follow MessageIdTypedef=", false},
      {"FacilityNames=A\n", "Left parenthesis name must follow FacilityNames=", false},
      {"FacilityNames=(A 1)\n", "Equal sign name must follow A", false},
      {"FacilityNames=(A=B)\n", "Number must follow A=", false},
      {"FacilityNames=(A=1:)\n", "File name must follow =1:", false},
      {"LanguageNames=(A=1)\n", "Colon must follow =1", false},
      {"MessageId=1\nMessageId=2\n", "Invalid message definition - text missing.", false},
      {"MessageId=+\n", "Number must follow MessageId=+", false},
      {"MessageId=1\nSeverity=Bogus\n", "Invalid name - Bogus", false},
      {"MessageId=1\nSeverity=5\n", "Missing name after Severity=", false},
      {"MessageId=1\nSymbolicName=5\n", "Symbol name must follow SymbolicName=+", false},
      {"MessageId=0x10000\nLanguage=English\nx\n.\n", "Message Id value (10000) too large", false},
      {"MessageId=1\nLanguage=English\nmessageid=2\n", "Unterminated message definition", false},
      {"MessageId=1 =\n", "Invalid message definition token - '='", false},
      {"42\n", "Invalid message file token - '42'", false},
      {"MessageIdTypedef=DWORD\nBogus\n", "expected keyword - Bogus", false},
      {"MessageId=1\nLanguage=English\n" + std::string(8200, 'y') + "\n.\n",
       "Message text too long - > 8192", false},
      {"# stray\n", "invalid character '#'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Parsed p;
    parseText(p, dir, ok + c.snippet + "MessageId=200\nLanguage=English\nafter\n.\n");
    // The closing line feed pins the end of the error text, so a longer message with the same
    // beginning does not match. File name, line number and further problems are left open.
    EXPECT_NE(p.errors.find(std::string(": Error: ") + c.error + "\n"), std::string::npos)
        << p.errors;
    // The result stays true despite the error, because message 100 was read before it.
    EXPECT_TRUE(p.result);
    EXPECT_STREQ(p.parser.getMessageString(100), "kept\r\n");
    // Message 200 follows the snippet and shows whether reading went on: found after the stray
    // "#", "%1" after the errors that end the parse.
    EXPECT_STREQ(p.parser.getMessageString(200), c.keepsReading ? "after\r\n" : "%1");
  }
}

TEST(MsgFileTest, UnknownNameAfterATextBlockIsSkipped) {
  test::TempDir dir;
  Parsed p;
  parseText(p, dir,
            "MessageId=1\nLanguage=English\none\n.\nStray\n"
            "MessageId=2\nLanguage=English\ntwo\n.\n");
  // An unknown name directly after a closed text block is reported and reading goes on. The same
  // error after a header statement such as MessageIdTypedef ends the parse, as the "Bogus" row
  // above shows.
  EXPECT_STREQ(p.parser.getMessageString(2), "two\r\n");
  EXPECT_EQ(p.errors, dir.file("msgs.mc") + " (5) : Error: expected keyword - Stray\n");
}

TEST(MsgFileTest, FileWithoutMessages) {
  test::TempDir dir;
  Parsed p;
  parseText(p, dir, "; nothing\nSeverityNames=(Fatal=3)\n");
  // False here means that no message was found, not that something was wrong: the severity list is
  // valid and no problem is reported.
  EXPECT_FALSE(p.result);
  EXPECT_EQ(p.errors, "");
  EXPECT_STREQ(p.parser.getMessageString(1), "%1");
}

}  // namespace
}  // namespace logger
}  // namespace qmx

namespace qmx {
namespace logger {
namespace {

// A file of stray bytes gives its first 20 problems and a count of the rest,
// not one line per byte.
TEST(MsgFileTest, ProblemsAreKeptUpToALimitAndTheRestCounted) {
  test::TempDir dir;
  std::string text = "MessageId=1\nLanguage=English\nkept\n.\n";
  for (int i = 0; i < 25; ++i) text += "#\n";
  Parsed p;
  parseText(p, dir, text);
  EXPECT_TRUE(p.result);
  EXPECT_STREQ(p.parser.getMessageString(1), "kept\r\n");
  const std::vector<McProblem>& problems = p.parser.getProblems();
  // Twenty problems plus one closing entry that counts the other 25 - 20 = 5. The check is fatal
  // because the lines below index up to 20.
  ASSERT_EQ(problems.size(), 21u) << p.errors;
  EXPECT_EQ(problems[0].text, dir.file("msgs.mc") + " (5) : Error: invalid character '#'");
  EXPECT_TRUE(problems[19].error);
  // The closing entry is not flagged as an error itself.
  EXPECT_FALSE(problems[20].error);
  EXPECT_EQ(problems[20].text, dir.file("msgs.mc") + ": 5 more problems not shown");
}

}  // namespace
}  // namespace logger
}  // namespace qmx
