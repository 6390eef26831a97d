/*
 * Checks the configuration-file reader, the token tree and the writer against real files in a
 * temporary directory. Text is written to a file and read into a NoxCfile, and the result is
 * compared through dumpTree, the tokens' own fields or the notices a RecordingReporter collected.
 * Writer tests go the other way and often feed the output back through the reader, which must
 * yield an equal tree. Includes and bare file names are looked up through the cfile_path variable,
 * so tests that need them set it with an EnvGuard before reading. Notices pile up in a recorder
 * across reads, so a test that counts them per case clears it or uses a new one.
 */
#include "busmsg/cfile/NoxCfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "busrt_cfile_util.h"
#include "busrt_test_util.h"
#include "support/SpecialFile.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

using namespace qmx::nox;

namespace {

using busrt_test::dumpTree;
using busrt_test::RecordingReporter;
using qmx::test::CwdGuard;
using qmx::test::EnvGuard;
using qmx::test::TempDir;

// Gives each test its own directory, a recorder for notices and the two conversions the tests rest
// on: text to tree and tree to text.
class CfileTest : public qmx::test::TempDirTest {
 protected:
  // Parses `text` written to a file of the temp dir.
  std::string parse(const std::string& text, NoxCfile& tree, const char* name = "t.cf") {
    std::string p = tmp_.write(name, text);
    // The result is 1 even for text with syntax errors, because the file itself could be read.
    // Such errors show up only in rep_.
    EXPECT_EQ(tree.ReadFile(p.c_str(), &rep_), 1);
    return dumpTree(&tree);
  }
  // Uses a new tree for each call, since reading into a used one would append to it.
  std::string parse(const std::string& text) {
    NoxCfile tree;
    return parse(text, tree);
  }
  // Every call writes to the same file name and reads it back at once, so a later call cannot
  // disturb an earlier result. The cast is there to call WriteFile through a const reference.
  std::string written(const NoxCfile& tree) {
    std::string p = tmp_.file("written.cf");
    EXPECT_EQ(const_cast<NoxCfile&>(tree).WriteFile(p.c_str()), 1);
    return TempDir::read(p);
  }

  RecordingReporter rep_;
};

// Comma and semicolon both end an item. An item of one word is a value without a name, which is
// why "c" gives -=[c]. Neither "=" nor a carriage return separates words, so "k=v" is one word and
// the "\r" stays in the name. A pair of braces around the whole file is dropped, while inner
// unnamed braces make a group.
TEST_F(CfileTest, Grammar) {
  struct Row {
    int line;
    const char* text;
    const char* tree;
  } rows[] = {
      {__LINE__, "a 1;", "[a]=[1];"},
      {__LINE__, "{ a 1; }", "[a]=[1];"},  // braces wrapping the file
      {__LINE__, "a 1, b 2;c;", "[a]=[1];[b]=[2];-=[c];"},
      {__LINE__, "# comment ; { \n a 1; # more\n", "[a]=[1];"},
      {__LINE__, ";;,", ""},
      {__LINE__, "g { x 1; } h v { }", "[g]=-{[x]=[1];};[h]=[v];"},
      {__LINE__, "g { { x 1; } }", "[g]=-{-=-{[x]=[1];};};"},  // unnamed group inside g
      {__LINE__, "{ { x 1; } }", "-=-{[x]=[1];};"},            // inside the wrapper
      {__LINE__, "a\"b c\";", "[a]=[b c];"},                   // a quote starts a new word
      {__LINE__, "\"\" \"\";", "[]=[];"},
      {__LINE__, "k=v;", "-=[k=v];"},
      {__LINE__, "a\r 1;", "[a\r]=[1];"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(parse(r.text), r.tree);
  }
  // The recorder was not cleared between rows, so this covers all of them: empty items and empty
  // groups are no errors.
  EXPECT_TRUE(rep_.errors.empty());
}

// An octal escape takes up to four digits here: \1010 is 520, and 520 - 2 * 256 = 8. In \1019 the
// 9 is no octal digit, so the escape ends at \101, which is 65 or 'A', and the 9 follows as text.
TEST_F(CfileTest, Escapes) {
  struct Row {
    int line;
    const char* text;
    std::string value;
  } rows[] = {
      {__LINE__, "a \\101;", "A"},
      {__LINE__, "a \\1010;", "\x08"},  // four octal digits, low 8 bits
      {__LINE__, "a \\1019;", "A9"},
      {__LINE__, "a \"x\\ty\\nz\";", "x\ty\nz"},
      {__LINE__, "a \"q\\\"q\\\\\";", "q\"q\\"},
      {__LINE__, "a \"one \\\n      two\";", "one two"},  // continuation drops indentation
      {__LINE__, "a x\\ y;", "x y"},
      {__LINE__, "a \"#;{},\";", "#;{},"},
      {__LINE__, "a \\q;", "q"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    NoxCfile tree;
    parse(r.text, tree);
    // Stops the test if nothing was parsed, as the next line reads through the pointer.
    ASSERT_NE(tree.first, nullptr);
    EXPECT_EQ(std::string(tree.first->value), r.value);
  }
}

TEST_F(CfileTest, SyntaxErrorsAndTheirLines) {
  struct Row {
    int line;
    const char* text;
    const char* tree;
    int type;
    const char* message;
    unsigned at;
  } rows[] = {
      {__LINE__, "ok 1;\na b\n  c;", "[ok]=[1];", 1, "Missing semi-colon", 3},
      {__LINE__, "a 1;\n}\nb 2;", "[a]=[1];[b]=[2];", 2, "Extra close brace", 2},
      {__LINE__, "g {\n x 1;\n h {\n y 2;\n", "[g]=-{[x]=[1];[h]=-{[y]=[2];};};", 3,
       "Missing 2 close braces", 4},
      {__LINE__, "g {\n x 1;\n", "[g]=-{[x]=[1];};", 3, "Missing 1 close brace", 2},
      {__LINE__, "g { x }\ny 1;", "[g]=-{[y]=[1];};", 1, "Missing semi-colon", 1},  // brace used up
      {__LINE__, "a 1;\nb \"open\nstill", "[a]=[1];", 5, "Unclosed quote", 2},
      {__LINE__, "a 1;\nb", "[a]=[1];", 1, "Missing semi-colon", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    rep_.errors.clear();
    EXPECT_EQ(parse(r.text), r.tree);
    // Only the first error is compared, so a row may cause further ones.
    ASSERT_FALSE(rep_.errors.empty());
    EXPECT_EQ(rep_.errors[0].type, r.type);
    EXPECT_EQ(rep_.errors[0].message, r.message);
    EXPECT_EQ(rep_.errors[0].line, r.at);
    EXPECT_EQ(rep_.errors[0].file, tmp_.file("t.cf"));
  }
}

// With no reporter given, notices go to the error stream of the process-wide sink, which is why
// the capture must be in place before the read.
TEST_F(CfileTest, DefaultReporterPrintsThroughTheSink) {
  busrt_test::SinkCapture sink;
  std::string p = tmp_.write("bad.cf", "a b c;\n");
  NoxCfile tree;
  EXPECT_EQ(tree.ReadFile(p.c_str(), nullptr), 1);
  EXPECT_EQ(sink.err(), p + " line 1:  Missing semi-colon\n");
}

// A file not found is reported with where it was looked for: a name from
// the root (or "./") only as it stands, another in the directories of the
// variable named, of a literal list, or with none in the working directory.
TEST_F(CfileTest, MissingTopFileSaysWhereItWasLookedFor) {
  // Working inside the empty temp dir makes sure that a bare "none.cf" is not found by chance.
  CwdGuard cwd(tmp_.path());
  EnvGuard path("cfile_path", "/nonexist");
  const std::string dirs = tmp_.path() + ":/nonexist";
  struct Row {
    int line;
    std::string name;
    const char* list;
    int search;
    std::string says;
  } rows[] = {
      {__LINE__, tmp_.file("none.cf"), "", NOX_CFILE_LITERAL_LIST,
       "Can't find readable " + tmp_.file("none.cf") + "."},
      {__LINE__, tmp_.file("none.cf"), "cfile_path", NoxCfile_SearchAll,
       "Can't find readable " + tmp_.file("none.cf") + "."},
      {__LINE__, "./none.cf", "cfile_path", NoxCfile_SearchAll, "Can't find readable ./none.cf."},
      {__LINE__, "none.cf", "", NOX_CFILE_LITERAL_LIST,
       "Can't find readable none.cf in the working directory."},
      {__LINE__, "none.cf", dirs.c_str(), NOX_CFILE_LITERAL_LIST,
       "Can't find readable none.cf in directories " + dirs + "."},
      {__LINE__, "none.cf", "cfile_path", NoxCfile_SearchAll,
       "Can't find readable none.cf in $cfile_path directories."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    rep_.errors.clear();
    NoxCfile tree;
    EXPECT_EQ(tree.ReadUseEnvPath(r.name.c_str(), r.list, r.search, &rep_), 0);
    // One lookup gives one error, however many directories were tried.
    ASSERT_EQ(rep_.errors.size(), 1u);
    EXPECT_EQ(rep_.errors[0].type, 0);
    EXPECT_EQ(rep_.errors[0].message, r.says);
    EXPECT_EQ(rep_.errors[0].line, 0u);
  }
  // ReadFile takes the name as it stands.
  rep_.errors.clear();
  NoxCfile tree;
  EXPECT_EQ(tree.ReadFile("none.cf", &rep_), 0);
  ASSERT_EQ(rep_.errors.size(), 1u);
  EXPECT_EQ(rep_.errors[0].message, "Can't find readable none.cf in the working directory.");
}

TEST_F(CfileTest, IncludesAlongTheSearchPath) {
  // The included files live apart from main.cf, so they can be found only through cfile_path and
  // not beside the including file.
  TempDir incDir;
  incDir.write("one.cf", "x 1;\n");
  incDir.write("two.cf", "y 2;\n");
  incDir.write("three.cf", "z 3;\n");
  EnvGuard path("cfile_path", incDir.path().c_str());
  std::string main = tmp_.write("main.cf",
                                "a 0;\n"
                                "CFILE_INCLUDE one.cf;\n"
                                "g {\n"
                                "  CFILE_INCLUDES {\n"
                                "    two.cf;\n"
                                "    three.cf;\n"
                                "  }\n"
                                "  CFILE_INCLUDE_MORE missing.cf;\n"
                                "  b 1;\n"
                                "}\n");
  NoxCfile tree;
  // A null list name makes the search use cfile_path, as the error message below confirms.
  EXPECT_EQ(tree.ReadUseEnvPath(main.c_str(), nullptr, NoxCfile_SearchAll, &rep_), 1);
  // Included items take the place of the directive, inside g as well as at the top, and the
  // directive itself leaves no token.
  EXPECT_EQ(dumpTree(&tree), "[a]=[0];[x]=[1];[g]=-{[y]=[2];[z]=[3];[b]=[1];};");
  // The missing include costs one notice; "b 1" after it is still read.
  ASSERT_EQ(rep_.errors.size(), 1u);
  EXPECT_EQ(rep_.errors[0].message, "Can't find readable missing.cf in $cfile_path directories.");
  EXPECT_EQ(rep_.errors[0].file, main);  // the including file and line
  EXPECT_EQ(rep_.errors[0].line, 8u);
  // Each notice gives the name as written and then the path it was found at. An included file
  // opens and closes within its parent, so main.cf is both first and last.
  EXPECT_EQ(rep_.infos.front(), "open " + main + " " + main);
  EXPECT_EQ(rep_.infos[1], "open one.cf " + incDir.file("one.cf"));
  EXPECT_EQ(rep_.infos[2], "close one.cf " + incDir.file("one.cf"));
  EXPECT_EQ(rep_.infos.back(), "close " + main + " " + main);
  // Tokens remember where they came from.
  EXPECT_STREQ(tree.Find("x")->file, "one.cf");
  EXPECT_EQ(tree.Find("x")->line, 1u);
  EXPECT_EQ(tree.Find("g/b")->line, 9u);
}

// Everything that is not a regular file, and what the reader says of it. A
// FIFO without a writer would block the open; /dev/zero would feed the
// reader without end; a directory would read as an empty file.
struct OddFile {
  int line;
  std::string path;
  const char* why;
};
// The FIFO is made in the given directory, and only if it is not there yet, because mkfifo fails
// on an existing path. The returned paths are usable only while that directory exists.
std::vector<OddFile> oddFiles(const TempDir& dir) {
  std::string fifo = dir.file("fifo.cf");
  if (access(fifo.c_str(), F_OK) != 0) EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  return {
      {__LINE__, fifo, "not a regular file"},
      {__LINE__, "/dev/zero", "not a regular file"},
      {__LINE__, "/dev/null", "not a regular file"},
      {__LINE__, dir.path(), "is a directory"},
  };
}

TEST_F(CfileTest, TopFileThatIsNotRegularIsRefusedWithoutWaiting) {
  // A mistake here would show as an open or a read that never ends, not as a failed check, hence
  // the time limit.
  qmx::test::Watchdog dog(std::chrono::seconds(30), "configuration files that are not regular");
  for (const OddFile& odd : oddFiles(tmp_)) {
    SCOPED_TRACE(odd.line);
    // A new recorder for each file, so that exactly one error can be expected.
    RecordingReporter rep;
    NoxCfile tree;
    EXPECT_EQ(tree.ReadFile(odd.path.c_str(), &rep), 0);
    EXPECT_EQ(tree.count, 0);
    ASSERT_EQ(rep.errors.size(), 1u);
    EXPECT_EQ(rep.errors[0].type, NoxCfile_FileNotFound);
    EXPECT_EQ(rep.errors[0].message, "Can't read " + odd.path + ": " + odd.why + ".");
    EXPECT_EQ(rep.errors[0].file, odd.path);
    EXPECT_EQ(rep.errors[0].line, 0u);
    EXPECT_TRUE(rep.infos.empty());  // never opened
    // Scanning takes the same way in.
    NoxCfile scanned;
    // Done after the error checks, since this second attempt adds to the same recorder. A failed
    // ScanFile leaves nothing for ScanGroup to continue with.
    EXPECT_EQ(scanned.ScanFile(odd.path.c_str(), &rep), 0);
    EXPECT_EQ(scanned.ScanGroup(), 0);
  }
}

TEST_F(CfileTest, IncludesOnlyRegularFiles) {
  qmx::test::Watchdog dog(std::chrono::seconds(30), "includes that are not regular");
  for (const OddFile& odd : oddFiles(tmp_)) {
    SCOPED_TRACE(odd.line);
    RecordingReporter rep;
    NoxCfile tree;
    // Quoted so that a blank or separator in the directory's name could not split the path into
    // several words.
    std::string p = tmp_.write("inc.cf", "a 1;\nCFILE_INCLUDE \"" + odd.path + "\";\nb 2;\n");
    // An unreadable include does not make the read of the including file fail.
    EXPECT_EQ(tree.ReadFile(p.c_str(), &rep), 1);
    EXPECT_EQ(dumpTree(&tree), "[a]=[1];[b]=[2];");  // the include is skipped, reading goes on
    ASSERT_EQ(rep.errors.size(), 1u);
    EXPECT_EQ(rep.errors[0].message, "Can't read " + odd.path + ": " + odd.why + ".");
    EXPECT_EQ(rep.errors[0].file, p);  // the including file and line
    EXPECT_EQ(rep.errors[0].line, 2u);
  }
}

// The comment is 1 + 4094 = 4095 characters, which with a closing NUL fills 4096 bytes exactly. A
// reader working in pieces of that size would take " Injected" for the start of a new line and
// accept it as a setting.
TEST_F(CfileTest, LongLinesAreReadWhole) {
  // A comment longer than any line buffer still ends only at its line end:
  // nothing after it on the same line becomes a setting.
  std::string comment = "#" + std::string(4094, 'c');
  std::string word(100000, 'w');
  // The separators sit 9000 characters into the quotes, so the quoted state must last across the
  // whole long line.
  std::string quoted = std::string(9000, 'q') + " ; { } # " + std::string(9000, 'r');
  NoxCfile tree;
  parse(comment + " Injected \"from-a-comment\";\n" +                               // line 1
            comment + comment + comment + "\n" +                                    // line 2
            "long " + word + ";\n" +                                                // line 3
            "quoted \"" + quoted + "\"; " + std::string(5000, ' ') + "after 1;\n",  // line 4
        tree);
  EXPECT_EQ(tree.Find("Injected"), nullptr);
  // The three are long, quoted and after; a fourth would be a piece of a comment or of a split
  // word.
  ASSERT_EQ(tree.count, 3);
  EXPECT_EQ(std::string(tree.Find("long")->value), word);
  EXPECT_EQ(tree.Find("long")->line, 3u);
  EXPECT_EQ(std::string(tree.Find("quoted")->value), quoted);
  EXPECT_EQ(tree.Find("after")->line, 4u);
  EXPECT_TRUE(rep_.errors.empty());
}

TEST_F(CfileTest, IncludedFileWrappedInBracesInsideAWrappedFile) {
  tmp_.write("inc.cf", "{\n  i 1;\n}\n");
  EnvGuard path("cfile_path", tmp_.path().c_str());
  NoxCfile tree;
  std::string p = tmp_.write("m.cf", "{\n  CFILE_INCLUDE inc.cf;\n  j 2;\n}\n");
  EXPECT_EQ(tree.ReadUseEnvPath(p.c_str(), nullptr, 0, &rep_), 1);
  // The wrapping braces are dropped for each file separately. Were the inner pair kept, i would
  // sit in an unnamed group.
  EXPECT_EQ(dumpTree(&tree), "[i]=[1];[j]=[2];");
  EXPECT_TRUE(rep_.errors.empty());
}

TEST_F(CfileTest, SelfIncludeStopsAtTheNestingLimit) {
  EnvGuard path("cfile_path", tmp_.path().c_str());
  std::string p = tmp_.write("self.cf", "v 1;\nCFILE_INCLUDE self.cf;\n");
  NoxCfile tree;
  EXPECT_EQ(tree.ReadUseEnvPath(p.c_str(), nullptr, 0, &rep_), 1);
  ASSERT_EQ(rep_.errors.size(), 1u);
  EXPECT_EQ(rep_.errors[0].type, NoxCfile_NestedTooDeep);
  // Each level adds its "v 1" before it includes the next, so the count is the number of files
  // read: 64. The include after that is refused, and the levels then end without another error.
  EXPECT_EQ(tree.count, 64);
}

// Groups nested 1500 deep go past the limit, which must cost a single error and not one for each
// level. The closing braces of the refused part still have to be matched, or "after" would end up
// inside g.
TEST_F(CfileTest, DeepGroupsAreBounded) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "g {\n";
  text += "leaf 1;\n";
  for (int i = 0; i < 1500; ++i) text += "}\n";
  text += "after 2;\n";
  NoxCfile tree;
  parse(text, tree);
  ASSERT_EQ(rep_.errors.size(), 1u);
  EXPECT_EQ(rep_.errors[0].type, NoxCfile_NestedTooDeep);
  EXPECT_NE(tree.Find("after"), nullptr);  // parsing carried on past the deep part
  // The root counts its direct children only: the outermost g and after.
  EXPECT_EQ(tree.count, 2);
}

TEST_F(CfileTest, FindByPath) {
  NoxCfile tree;
  // The outer braces wrap the file, so a, the unnamed group and e/f are children of the root.
  parse("{ a { b 1; } { c { d 2; } } e/f 3; }", tree);
  EXPECT_STREQ(tree.Find("a/b")->value, "1");
  EXPECT_STREQ(tree.Find("c/d")->value, "2");  // c sits inside an unnamed group
  EXPECT_STREQ(tree.Find("e/f")->value, "3");  // a name holding the whole path
  EXPECT_EQ(tree.Find("a/x"), nullptr);
  // Only unnamed groups are looked through; b sits in the named group a and needs its full path.
  EXPECT_EQ(tree.Find("b"), nullptr);
  EXPECT_EQ(tree.Find(nullptr), nullptr);
  // An empty path means the token the search starts from.
  EXPECT_EQ(tree.Find(""), &tree);
  EXPECT_EQ(tree.Find("a")->Match("a"), 1);
  EXPECT_EQ(tree.Find("a")->Match(nullptr), 0);
}

// A typed read returns 1 and sets the variable, or returns 0 when the value does not fit the type.
// Values follow C notation: 0x1F is 31 and 010 is octal, so 8.
TEST_F(CfileTest, TypedReads) {
  NoxCfile tree;
  parse(
      "hex 0x1F; bad 12abc; oct 010; neg -5; big 99999999999; e \"\"; f 1e3; g 2.5x;"
      "y yes; n No; z 0; grp { c 1; }",
      tree);
  int i = -1;
  EXPECT_EQ(tree.Find("hex")->GetValueInt(i), 1);
  EXPECT_EQ(i, 31);
  EXPECT_EQ(tree.Find("bad")->GetValueInt(i), 0);
  // Still 31 from the read of hex, as a failed read leaves the variable as it was.
  EXPECT_EQ(i, 31);
  EXPECT_EQ(tree.Find("oct")->GetValueInt(i), 1);
  EXPECT_EQ(i, 8);
  EXPECT_EQ(tree.Find("neg")->GetValueInt(i), 1);
  EXPECT_EQ(i, -5);
  // 99999999999 is beyond a 32-bit int and is refused, not cut down to fit.
  EXPECT_EQ(tree.Find("big")->GetValueInt(i), 0);
  // An empty value counts as zero, unlike a missing one, which fails below.
  EXPECT_EQ(tree.Find("e")->GetValueInt(i), 1);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(tree.Find("grp")->GetValueInt(i), 0);  // no value

  double d = 0;
  float f = 0;
  EXPECT_EQ(tree.Find("f")->GetValueDouble(d), 1);
  EXPECT_EQ(d, 1000.0);
  EXPECT_EQ(tree.Find("f")->GetValueFloat(f), 1);
  EXPECT_EQ(f, 1000.0f);
  // The whole value must be a number; a valid start such as 2.5 is not enough.
  EXPECT_EQ(tree.Find("g")->GetValueDouble(d), 0);

  char b = 7;
  EXPECT_EQ(tree.Find("y")->GetValueBoolean(b), 1);
  EXPECT_EQ(b, 1);
  // Letter case does not matter, as "No" is accepted.
  EXPECT_EQ(tree.Find("n")->GetValueBoolean(b), 1);
  EXPECT_EQ(b, 0);
  // Booleans are words here, so the digit 0 is refused.
  EXPECT_EQ(tree.Find("z")->GetValueBoolean(b), 0);

  EXPECT_EQ(tree.Find("hex")->GetType(), NoxCfile_Integer);
  EXPECT_EQ(tree.Find("f")->GetType(), NoxCfile_Float);
  EXPECT_EQ(tree.Find("bad")->GetType(), NoxCfile_Text);
  // A token without a value reports as text too, so the type alone does not show that there is a
  // value.
  EXPECT_EQ(tree.Find("grp")->GetType(), NoxCfile_Text);

  EXPECT_STREQ(NoxCfileToken::StrFromInt(-3), "-3");
  EXPECT_STREQ(NoxCfileToken::StrFromDouble(0.5), "0.5");
  EXPECT_STREQ(NoxCfileToken::StrFromBoolean(1), "true");
  EXPECT_STREQ(NoxCfileToken::StrFromBoolean(0), "false");
}

TEST_F(CfileTest, EnvironmentExpansion) {
  EnvGuard home("BUSRT_DIR", "/data");
  std::string huge(30000, 'h');
  EnvGuard big("BUSRT_HUGE", huge.c_str());
  NoxCfile tree;
  // A variable's name ends at the "/", and "$$" stands for a single dollar sign. The last item
  // expands to 2 * 30000 characters.
  parse("p $BUSRT_DIR/x; q plain; r \"$$1\"; s \"$BUSRT_HUGE$BUSRT_HUGE\";", tree);
  EXPECT_STREQ(tree.Find("p")->GetValueStrEnv(), "/data/x");
  NoxCfileToken* q = tree.Find("q");
  EXPECT_EQ(q->GetValueStrEnv(), q->value);  // unchanged: the value itself
  EXPECT_STREQ(tree.Find("r")->GetValueStrEnv(), "$1");
  EXPECT_EQ(strlen(tree.Find("s")->GetValueStrEnv()), 60000u);  // past the usual work area
  // However long the expansion, it is never cut short.
  std::string six(6u << 20, 'm');
  EnvGuard mega("BUSRT_MEGA", six.c_str());
  NoxCfileToken* t = tree.AddChild("t", "$BUSRT_MEGA$BUSRT_MEGA$BUSRT_MEGA!");
  EXPECT_EQ(strlen(t->GetValueStrEnv()), 3 * six.size() + 1);
  // No value stays no value; it does not become an empty string.
  EXPECT_EQ(tree.AddChild("g", nullptr)->GetValueStrEnv(), nullptr);
}

TEST_F(CfileTest, GetChildValues) {
  EnvGuard env("BUSRT_V", "ev");
  NoxCfile tree;
  parse("opts { on true; n 42; f 1.5; d 2.5; s text; e $BUSRT_V; }", tree);
  NoxCfileToken* opts = tree.Find("opts");
  char on = 0;
  int n = 0, untouched = -9;
  float f = 0;
  double d = 0;
  char* s = nullptr;
  char* e = nullptr;
  // The old content matters less than the pointer: a string target that is already set is taken as
  // a buffer to copy into, while a null one such as s is pointed at the value. The buffer must
  // have room for the text and its NUL.
  char buf[16] = "old";
  char* into = buf;
  NoxCfileToken* tok = nullptr;
  // The arguments come in threes of name, type code and address, closed by NOX_CFILE_END. The
  // compiler cannot check a variable argument list, so each address must match its code. A name
  // may appear twice, and one that is absent leaves its variable alone.
  opts->GetChildValues("on", NOX_CFILE_BOOLEAN, &on, "n", NOX_CFILE_INT, &n, "f", NOX_CFILE_FLOAT,
                       &f, "d", NOX_CFILE_DOUBLE, &d, "s", NOX_CFILE_STRING, &s, "e",
                       NOX_CFILE_STRENV, &e, "s", NOX_CFILE_STRING, &into, "n", NOX_CFILE_TOKEN,
                       &tok, "absent", NOX_CFILE_INT, &untouched, NOX_CFILE_END);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(s, opts->Find("s")->value);  // points into the tree
  EXPECT_STREQ(e, "ev");
  EXPECT_STREQ(buf, "text");  // copied into the caller's buffer
  EXPECT_EQ(tok, opts->Find("n"));
  EXPECT_EQ(untouched, -9);
}

TEST_F(CfileTest, EditingKeepsCountsAndLinks) {
  NoxCfile tree;
  NoxCfileToken* g = tree.AddChild("g", nullptr);
  NoxCfileToken* a = g->AddChild("a", "1");
  NoxCfileToken* c = g->AddChild("c", "3");
  // A sibling goes in directly after the token it is called on, so b lands between a and c, not at
  // the end.
  NoxCfileToken* b = a->AddSibling("b", "2");
  // Adding after the last child must also move the parent's last pointer, checked below.
  NoxCfileToken* d = c->AddSibling("d", "4");
  EXPECT_EQ(tree.AddSibling("x", "y"), nullptr);  // the root has no parent
  EXPECT_EQ(dumpTree(&tree), "[g]=-{[a]=[1];[b]=[2];[c]=[3];[d]=[4];};");
  EXPECT_EQ(g->count, 4);
  EXPECT_EQ(g->last, d);
  EXPECT_EQ(b->parent, g);

  b->SetName("bb");
  b->SetValueStr(nullptr);
  b->SetFile("f.cf", 12);
  EXPECT_STREQ(b->name, "bb");
  EXPECT_EQ(b->value, nullptr);
  EXPECT_EQ(b->line, 12u);

  g->DeleteChild(c);
  tree.DeleteChild(a);  // not a direct child: ignored
  // Four less c alone; a was left in place because it is a child of g, not of the root.
  EXPECT_EQ(g->count, 3);
  // Removing the last child has to set the parent's last pointer back to the one before it.
  d->Delete();
  EXPECT_EQ(g->last, b);
  EXPECT_EQ(dumpTree(&tree), "[g]=-{[a]=[1];[bb]=-;};");
  tree.Delete();  // the root: nothing
  g->DeleteAllChildren();
  EXPECT_EQ(g->count, 0);
  EXPECT_EQ(g->first, nullptr);
  EXPECT_EQ(tree.CopyString(nullptr), nullptr);
}

// A string of 20000 characters must not disturb its neighbours, so the short ones before and after
// it are compared only once all three copies exist.
TEST_F(CfileTest, PoolTakesLongStrings) {
  NoxCfile tree;
  std::string longText(20000, 'L');
  char* a = tree.CopyString("small");
  char* big = tree.CopyString(longText.c_str());
  char* b = tree.CopyString("after");
  EXPECT_STREQ(a, "small");
  EXPECT_EQ(std::string(big), longText);
  EXPECT_STREQ(b, "after");
}

TEST_F(CfileTest, WriteFormat) {
  NoxCfile tree;
  parse("a 1;", tree);
  // The writer adds the wrapping braces by itself, and the reader drops them again, so they do not
  // pile up over repeated writes.
  EXPECT_EQ(written(tree), "{\n  a 1;\n}\n");

  // Indentation grows by two columns a level, and eight columns are written as one tab. The fourth
  // level therefore starts with a tab where the third has six blanks.
  NoxCfile deep;
  deep.AddChild("l1", nullptr)
      ->AddChild("l2", nullptr)
      ->AddChild("l3", nullptr)
      ->AddChild("l4", "v");
  EXPECT_EQ(written(deep), "{\n  l1 {\n    l2 {\n      l3 {\n\tl4 v;\n      }\n    }\n  }\n}\n");

  NoxCfile quoted;
  // Blanks, separators, braces, line ends and quotes all force a text into quotes, where line
  // ends, quotes and backslashes are escaped. An empty name is written as "" to keep it apart from
  // a missing one, which is left out.
  quoted.AddChild("k", "a b");
  quoted.AddChild("semi", "x;y");
  quoted.AddChild("nl", "1\n2");
  quoted.AddChild("q", "say \"hi\" \\ back");
  quoted.AddChild("", "empty name");
  quoted.AddChild(nullptr, "{");
  NoxCfileToken* g = quoted.AddChild(nullptr, nullptr);
  g->AddChild("in", "side");
  std::string w = written(quoted);
  EXPECT_EQ(w,
            "{\n  k \"a b\";\n  semi \"x;y\";\n  nl \"1\\n2\";\n  q \"say \\\"hi\\\" \\\\ back\";\n"
            "  \"\" \"empty name\";\n  \"{\";\n  {\n    in side;\n  }\n}\n");
  NoxCfile back;
  // Read from another file name; equal dumps show that the quoting loses nothing.
  parse(w, back, "back.cf");
  EXPECT_EQ(dumpTree(&back), dumpTree(&quoted));

  // A tree without children writes an empty file, without even the braces.
  NoxCfile empty;
  EXPECT_EQ(written(empty), "");
}

// Double blanks after every seventh word, a tab and a line end are there because a continued line
// loses its leading blanks on reading. A fold in the wrong place would therefore change the text.
TEST_F(CfileTest, LongTextsFoldAndReadBack) {
  NoxCfile tree;
  std::string text;
  for (int i = 0; i < 40; ++i) text += "word" + std::to_string(i) + (i % 7 == 0 ? "  " : " ");
  text += "\tlast\nline";
  tree.AddChild("g", nullptr)->AddChild("long", text.c_str());
  std::string w = written(tree);
  EXPECT_NE(w.find("\\\n"), std::string::npos);  // folded
  // Walks the output line by line; nl - at is the length without the line end.
  for (size_t at = 0, nl; (nl = w.find('\n', at)) != std::string::npos; at = nl + 1)
    EXPECT_LT(nl - at, 90u);
  NoxCfile back;
  parse(w, back, "back.cf");
  EXPECT_EQ(dumpTree(&back), dumpTree(&tree));
}

TEST_F(CfileTest, RoundTripWithIncludesQuotesEscapesAndUnnamedGroups) {
  tmp_.write("common.cf",
             "# shared settings\n"
             "{\n"
             "  timeout 30;\n"
             "  banner \"Welcome, \\\"user\\\"\\n\\tenjoy {braces}; # not a comment\";\n"
             "}\n");
  // A group may have a value as well as children, which no other part of this tree covers.
  tmp_.write("services.cf",
             "service alpha {\n"
             "  host \"alpha.example\";\n"
             "  port 8101;\n"
             "}\n");
  std::string main = tmp_.write("main.cf",
                                "CFILE_INCLUDE common.cf;\n"
                                "name \"the main file\";\n"
                                "octal \\101\\102\\103;\n"
                                "CFILE_INCLUDES {\n"
                                "  services.cf;\n"
                                "}\n"
                                "groups {\n"
                                "  {\n"
                                "    member one;\n"
                                "    member two, member three;\n"
                                "  }\n"
                                "  {\n"
                                "    nested { deep \"a b\"; }\n"
                                "  }\n"
                                "  path \"C:\\\\dir\\\\file\";\n"
                                "}\n"
                                "lone;\n");
  EnvGuard path("cfile_path", tmp_.path().c_str());
  NoxCfile tree;
  ASSERT_EQ(tree.ReadUseEnvPath(main.c_str(), nullptr, 0, &rep_), 1);
  EXPECT_TRUE(rep_.errors.empty());
  // The braces around common.cf are gone, while the two unnamed groups stay separate and in order.
  // Octal 101, 102 and 103 give ABC.
  const std::string want =
      "[timeout]=[30];"
      "[banner]=[Welcome, \"user\"\n\tenjoy {braces}; # not a comment];"
      "[name]=[the main file];"
      "[octal]=[ABC];"
      "[service]=[alpha]{[host]=[alpha.example];[port]=[8101];};"
      "[groups]=-{-=-{[member]=[one];[member]=[two];[member]=[three];};"
      "-=-{[nested]=-{[deep]=[a b];};};"
      "[path]=[C:\\dir\\file];};"
      "-=[lone];";
  EXPECT_EQ(dumpTree(&tree), want);
  EXPECT_EQ(tree.Find("nested/deep"), nullptr);  // groups is named: not transparent
  EXPECT_STREQ(tree.Find("groups/nested/deep")->value, "a b");

  std::string out = tmp_.file("out.cf");
  ASSERT_EQ(tree.WriteFile(out.c_str()), 1);
  // The text is written to a file with .tmp added to the name, which must be gone after success.
  EXPECT_NE(access((out + ".tmp").c_str(), F_OK), 0);  // moved over the target
  NoxCfile again;
  ASSERT_EQ(again.ReadFile(out.c_str(), &rep_), 1);
  EXPECT_TRUE(rep_.errors.empty());
  EXPECT_EQ(dumpTree(&again), want);

  // Writing the re-read tree gives the same bytes again.
  std::string out2 = tmp_.file("out2.cf");
  ASSERT_EQ(again.WriteFile(out2.c_str()), 1);
  // Equal bytes show that the format is stable: reading and writing once more changes nothing.
  EXPECT_EQ(TempDir::read(out2), TempDir::read(out));
}

TEST_F(CfileTest, WriteFailures) {
  busrt_test::SinkCapture sink;
  NoxCfile tree;
  tree.AddChild("a", "1");
  // A null or empty name fails without a message, as the capture below holds only the text of the
  // third attempt.
  EXPECT_EQ(tree.WriteFile(nullptr), 0);
  EXPECT_EQ(tree.WriteFile(""), 0);
  std::string target = tmp_.path() + "/no/such/dir/x.cf";
  EXPECT_EQ(tree.WriteFile(target.c_str()), 0);
  // The message names the .tmp file, since that is what the writer tries to create first.
  EXPECT_EQ(sink.err(), "Can't write " + target + ".tmp\n");
}

// A device named as the target is written as it is (never moved aside or
// replaced by a regular file); a link is neither written through nor
// replaced.
TEST_F(CfileTest, WriteLeavesADeviceOrALinkAtTheTargetAsItIs) {
  busrt_test::SinkCapture sink;
  NoxCfile tree;
  tree.AddChild("a", "1");

  const std::string precious = tmp_.write("precious", "keep me\n");
  const std::string link = tmp_.file("linked.cf");
  ASSERT_EQ(symlink(precious.c_str(), link.c_str()), 0);
  EXPECT_EQ(tree.WriteFile(link.c_str()), 0);
  EXPECT_EQ(sink.err(), "Can't write " + link + ": it is a link\n");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(TempDir::read(precious), "keep me\n");
  // The link is refused before the temporary file is made, so none is left behind.
  EXPECT_NE(access((link + ".tmp").c_str(), F_OK), 0);

  const std::string device = tmp_.file("null");
  const std::string why = qmx::test::makeNullDevice(device);
  // The node may not be possible to create on every system. The link checks have already run by
  // then, so skipping loses only the device part.
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(tree.WriteFile(device.c_str()), 1);
  EXPECT_TRUE(qmx::test::isCharDevice(device));
  // No temporary file is used for a device; moving one over it would replace the device.
  EXPECT_NE(access((device + ".tmp").c_str(), F_OK), 0);
}

// The names stdout and stderr select the process's streams and do not create files of that name.
TEST_F(CfileTest, WriteToStandardStreams) {
  NoxCfile tree;
  tree.AddChild("a", "1");
  testing::internal::CaptureStdout();
  EXPECT_EQ(tree.WriteFile("stdout"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\n  a 1;\n}\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(tree.WriteFile("stderr"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "{\n  a 1;\n}\n");

  // Standard output on a full device: the failure is reported, not hidden.
  int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  busrt_test::SinkCapture sink;
  // Earlier output still in the buffer would otherwise be sent to the full device and lost.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(full, STDOUT_FILENO);
  int r = tree.WriteFile("stdout");
  // Drops the text that could not be written, which would otherwise appear once the real output is
  // back. The stream's error flag also stays set until it is cleared.
  __fpurge(stdout);
  clearerr(stdout);
  // Restored before the checks, so that a failure can be printed.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(full);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(sink.err(), "Not enough disk space to write file\n");
}

TEST_F(CfileTest, WriteUseEnvPathWritesToTheFirstCandidate) {
  TempDir a, b;
  std::string list = a.path() + ":" + b.path();
  EnvGuard env("BUSRT_WPATH", list.c_str());
  NoxCfile tree;
  tree.AddChild("k", "v");
  EXPECT_EQ(tree.WriteUseEnvPath("w.cf", "BUSRT_WPATH", NoxCfile_SearchFirst), 1);
  EXPECT_EQ(TempDir::read(a.file("w.cf")), "{\n  k v;\n}\n");
  // The second directory is writable as well, so an empty read shows that the search stopped at
  // the first.
  EXPECT_EQ(TempDir::read(b.file("w.cf")), "");
  // The first candidate decides, also when it fails.
  EnvGuard bad("BUSRT_WPATH", "/no/such/dir:/tmp");
  // Keeps the expected failure message out of the test output.
  busrt_test::SinkCapture sink;
  EXPECT_EQ(tree.WriteUseEnvPath("w.cf", "BUSRT_WPATH", NoxCfile_SearchAll), 0);
}

// ScanFile opens the file and already loads the first item. Each ScanGroup then replaces the
// tree's content with the next one and returns 0 at the end, so no token pointer may be kept from
// one call to the next.
TEST_F(CfileTest, ScanReadsOneTopLevelItemAtATime) {
  tmp_.write("part.cf", "p 1;\n");
  std::string p = tmp_.write("scan.cf",
                             "a 1;\n"
                             "g {\n  x 1;\n  y 2;\n}\n"
                             "CFILE_INCLUDE part.cf;\n"
                             "b 2;\n");
  EnvGuard path("cfile_path", tmp_.path().c_str());
  NoxCfile tree;
  EXPECT_EQ(tree.ScanGroup(), 0);  // no ScanFile yet
  // A bare name, found through cfile_path and not in the working directory.
  ASSERT_EQ(tree.ScanFile("scan.cf", &rep_), 1);
  EXPECT_EQ(dumpTree(&tree), "[a]=[1];");
  ASSERT_EQ(tree.ScanGroup(), 1);
  EXPECT_EQ(dumpTree(&tree), "[g]=-{[x]=[1];[y]=[2];};");
  ASSERT_EQ(tree.ScanGroup(), 1);
  // An include does not count as an item itself; the item it brings in does.
  EXPECT_EQ(dumpTree(&tree), "[p]=[1];");
  EXPECT_STREQ(tree.first->file, "part.cf");  // names stay valid after the pool is released
  ASSERT_EQ(tree.ScanGroup(), 1);
  EXPECT_EQ(dumpTree(&tree), "[b]=[2];");
  EXPECT_STREQ(tree.first->file, "scan.cf");
  // The lines of scan.cf go on counting after the include: the group takes 2 to 5, the include 6.
  EXPECT_EQ(tree.first->line, 7u);
  EXPECT_EQ(tree.ScanGroup(), 0);
  // Asking again after the end is allowed and still gives 0.
  EXPECT_EQ(tree.ScanGroup(), 0);
}

TEST_F(CfileTest, ReadingTwiceAppends) {
  std::string p = tmp_.write("x.cf", "a 1;");
  NoxCfile tree;
  ASSERT_EQ(tree.ReadFile(p.c_str(), &rep_), 1);
  ASSERT_EQ(tree.ReadFile(p.c_str(), &rep_), 1);
  // A read never clears the tree, and equal names are kept side by side, not merged.
  EXPECT_EQ(dumpTree(&tree), "[a]=[1];[a]=[1];");
  EXPECT_STREQ(tree.file, p.c_str());
}

}  // namespace
