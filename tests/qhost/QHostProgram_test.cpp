// The qhost program as a child process, over a small library of the test's
// own with the front's entry points: options, the command language, the
// lines it prints for each q call, the counters, the exit codes for leaked
// and twice-released objects, and commands read from standard input while
// the loop runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qhost/QHostScript.h"
#include "support/ChildProcess.h"

namespace {

using qmx::test::ChildProcess;

std::string tmpDir() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Runs qhost over the fixture library with `args`; returns the exit status
// and fills the output and error text.
int runQhost(std::vector<std::string> args, std::string* out, std::string* err) {
  args.insert(args.begin(), {"--lib", QHOST_FIXTURE_LIBRARY});
  ChildProcess p(QHOST_PROGRAM, args, tmpDir(), true);
  EXPECT_TRUE(p.started());
  p.closeInput();
  std::vector<std::string> lines = p.restOfLines(10000);
  out->clear();
  for (const std::string& l : lines) *out += l + "\n";
  *err = p.errors(2000);
  return p.wait(10000);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(QHostProgram, OptionsAndLoadFailures) {
  struct Row {
    int line;
    std::vector<std::string> args;
    int status;
    const char* text;  // part of the output or errors
  };
  const Row rows[] = {
      {__LINE__, {"--help"}, 0, "until N WHAT"},
      {__LINE__, {"--help"}, 0, "follow FIELD [STEP]"},
      {__LINE__, {"--fcost"}, 2, "--fcost needs a value"},
      {__LINE__, {"--fcost", "soon"}, 2, "--fcost must be a number of microseconds"},
      {__LINE__, {"--bogus"}, 2, "unknown option --bogus"},
      {__LINE__, {"--width"}, 2, "--width needs a value"},
      {__LINE__,
       {"--lib", "/nonexistent/libqmx.so", "init[`x]"},
       2,
       "cannot load /nonexistent/libqmx.so"},
      {__LINE__, {"--lib", "libc.so.6", "init[`x]"}, 2, "no entry point init"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ChildProcess p(QHOST_PROGRAM, r.args, tmpDir());
    ASSERT_TRUE(p.started());
    p.closeInput();
    std::vector<std::string> lines = p.restOfLines();
    EXPECT_EQ(p.wait(), r.status);
    EXPECT_TRUE(has(p.all(), r.text)) << p.all();
  }
}

TEST(QHostProgram, PrintsEachQCallAndEntryPointResultInQForm) {
  std::string out, err;
  int status = runQhost(
      {"init[\"x\"]", "init[\"fm\"]", "ssub[`IDN;`A`stat`up]", "until 3 records 3000", "init[1i]",
       "sub[,`down]", "until 1 dis 3000", "ssub[\"IDN\";`A]", "ussub[`IDN;0#`]", "stats"},
      &out, &err);
  EXPECT_EQ(status, 3) << out << err;  // the calls answered 'type
  const char* expected[] = {
      "init[\"x\"] -> 'type",  // one character is a char atom, as in q
      "init[\"fm\"] -> ::",
      "ssub[`IDN;`A`stat`up] -> `A`stat`up",
      "stt[`stat;`ok;1i]",
      "rec[]",
      // field mode: the record without its first and last byte
      "f[`A`stat`up;(\"A\\0361\";\"stat\\0361\";\"up\\0361\")]",
      "until 3 records: reached",
      "init[1i] -> 'type",
      "sub[,`down] -> ,`down",
      "dis[]",
      "f[,`down;,\"down\\0361\"]",
      "ssub[\"IDN\";`A] -> 'type",
      "ussub[`IDN;0#`] -> 0#`",
      "qhost: f calls 2, records 4, stt 1, rec 1, dis 1",
  };
  size_t at = 0;
  for (const char* e : expected) {
    size_t found = out.find(e, at);
    EXPECT_NE(found, std::string::npos) << "missing in order: " << e << "\n" << out;
    if (found != std::string::npos) at = found;
  }
  EXPECT_TRUE(err.empty()) << err;
}

TEST(QHostProgram, StringModeQuietModeAndWidth) {
  std::string out, err;
  EXPECT_EQ(runQhost({"--width", "20", "ssub[`S;`abcdefghijklmnopqrstuvwxyz]", "until 1 f 3000"},
                     &out, &err),
            0)
      << out << err;
  // string mode (no init): the whole record; the line cut to 20 characters
  EXPECT_TRUE(has(out, "\nf[,\"\\034abcdefghi...\n")) << out;

  EXPECT_EQ(runQhost({"--quiet", "ssub[`S;`A`B]", "until 2 records 3000"}, &out, &err), 0) << out;
  EXPECT_FALSE(has(out, "f[")) << out;
  EXPECT_TRUE(has(out, "qhost: f calls 1, records 2,")) << out;
}

TEST(QHostProgram, ExitCodeReportsLeaksTwiceReleasedObjectsAndFailedCommands) {
  struct Row {
    int line;
    std::vector<std::string> args;
    int status;
    const char* err;  // part of standard error, or of the output when "" is expected there
    const char* out;
  };
  const Row rows[] = {
      {__LINE__, {"ssub[`S;`leak]", "until 1 f 3000"}, 1, "leaked: ", "objects alive 1"},
      {__LINE__, {"ssub[`S;`twice]", "until 1 f 3000"}, 1, "released twice", "faults 1"},
      {__LINE__, {"ssub[`S;`A]", "until 5 records 200"}, 3, "", "until 5 records: timed out"},
      // Answers: records and statuses together (`stat gives a status and a record).
      {__LINE__, {"ssub[`S;`A`stat]", "until 3 answers 3000"}, 0, "", "until 3 answers: reached"},
      {__LINE__, {"ssub[`S;`A`stat]", "until 4 answers 300"}, 3, "", "until 4 answers: timed out"},
      {__LINE__, {"ssub[`S;(`A;1]"}, 3, "", "expected ; or )"},
      {__LINE__, {"frobnicate"}, 3, "", "unknown command: frobnicate"},
      {__LINE__, {"until 1 bananas"}, 3, "", "use until N"},
      {__LINE__, {"ssub[`A]"}, 3, "", "ssub[`A] -> 'rank"},
      {__LINE__, {"init[`x;`y]"}, 3, "", "init[`x;`y] -> 'rank"},
      {__LINE__, {"subscribe[`A]"}, 3, "", "unknown entry point subscribe"},
      {__LINE__, {"undef f", "ssub[`S;`A]", "run 100", "def f"}, 0, "", "f calls 1, records 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string out, err;
    EXPECT_EQ(runQhost(r.args, &out, &err), r.status) << out << err;
    EXPECT_TRUE(has(err, r.err)) << err;
    EXPECT_TRUE(has(out, r.out)) << out;
  }
}

// A q error from an entry point is a refused command: the script goes on to
// its end and qhost exits 3, unless a leak or a double release (1) says
// more; a script whose calls all succeed exits 0.
TEST(QHostProgram, AQErrorFromAnEntryPointExitsThreeOnceTheScriptHasRun) {
  struct Row {
    int line;
    std::vector<std::string> script;
    int status;
    const char* first;  // the first line printed
    const char* last;   // how the line before the counters begins, or ""
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, {"init[`x]", "ssub[`S;`A]", "until 1 records 3000"}, 0, "init[`x] -> ::", "until 1 records: reached"},
      {__LINE__, {"init[1i]"}, 3, "init[1i] -> 'type", ""},
      {__LINE__, {"init[1i]", "init[`x]", "ssub[`S;`A]", "until 1 records 3000"}, 3, "init[1i] -> 'type", "until 1 records: reached"},
      {__LINE__, {"init[`x]", "ssub[`S;1i]", "echo after"}, 3, "init[`x] -> ::", "after"},
      {__LINE__, {"sub[1i]", "ssub[`S;`A]", "until 1 records 3000"}, 3, "sub[1i] -> 'type", "until 1 records: reached"},
      {__LINE__, {"ussub[`S]", "echo after"}, 3, "ussub[`S] -> 'rank", "after"},
      {__LINE__, {"init[1i]", "ssub[`S;`leak]", "until 1 f 3000"}, 1, "init[1i] -> 'type", "until 1 f: reached"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string out, err;
    EXPECT_EQ(runQhost(r.script, &out, &err), r.status) << out << err;
    EXPECT_EQ(out.substr(0, out.find('\n')), r.first) << out;
    const size_t counters = out.rfind("qhost: f calls");
    ASSERT_NE(counters, std::string::npos) << out;
    if (*r.last == '\0') continue;
    // The line before the counters: the script ran to its end.
    const std::string before = out.substr(0, counters - 1);
    EXPECT_EQ(before.substr(before.rfind('\n') + 1).rfind(r.last, 0), 0u) << out;
  }
}

TEST(QHostProgram, ReadsCommandsFromStandardInputWhileTheLoopRuns) {
  ChildProcess p(QHOST_PROGRAM, {"--lib", QHOST_FIXTURE_LIBRARY, "--script", "-"}, tmpDir());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.say("init[`x]"));
  EXPECT_NE(p.lineWith("init[`x] -> ::"), "");
  ASSERT_TRUE(p.say("ssub[`S;`A]"));
  // the callback runs while qhost waits for the next line
  EXPECT_NE(p.lineWith("f[,\"\\034A\\0361\\034\"]"), "") << p.all();
  ASSERT_TRUE(p.say("quit"));
  EXPECT_NE(p.lineWith("qhost: f calls 1"), "") << p.all();
  EXPECT_EQ(p.wait(), 0);
}

TEST(QHostProgram, RunsAScriptFileAfterTheCommandLine) {
  std::string path = tmpDir() + "/qhost-script-" + std::to_string(getpid()) + ".q";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("# a remark, then a blank line\n\n  ssub[`S;`B]  \nuntil 1 records 3000\necho done\n", f);
  fclose(f);
  std::string out, err;
  int status = runQhost({"init[`x]", "ssub[`S;`A]", "--script", path}, &out, &err);
  unlink(path.c_str());
  EXPECT_EQ(status, 0) << out << err;
  size_t first = out.find("ssub[`S;`A] -> `A");
  size_t second = out.find("ssub[`S;`B] -> `B");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_TRUE(has(out, "until 1 records: reached")) << out;
  EXPECT_TRUE(has(out, "\ndone\n")) << out;
  EXPECT_EQ(runQhost({"--script", "/nonexistent/script"}, &out, &err), 2);
  EXPECT_TRUE(has(err, "cannot open /nonexistent/script")) << err;
}

TEST(QHostScript, ArgumentsSplitAtTopLevelSemicolons) {
  using V = std::vector<std::string>;
  EXPECT_EQ(qmx::qhost::splitArguments("`a;`b"), (V{"`a", "`b"}));
  EXPECT_EQ(qmx::qhost::splitArguments("(`a;1);\"x;y\""), (V{"(`a;1)", "\"x;y\""}));
  EXPECT_EQ(qmx::qhost::splitArguments("\"a\\\";\""), (V{"\"a\\\";\""}));
  EXPECT_EQ(qmx::qhost::splitArguments(""), (V{""}));
}

}  // namespace
