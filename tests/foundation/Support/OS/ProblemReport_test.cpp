// Problem reports: the text, the choice of directory, the exclusive file, and
// (as death tests) the whole path of a failed check.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/Support/OS/ProblemReport.h"
#include "foundation/Support/OS/internal/ProblemReportParts.h"
#include "support/TempDir.h"

namespace qmx {
namespace support {
namespace {

namespace pr = problem_report;

// Composes into a buffer of the full report size and checks that the returned length equals
// strlen, so each text test also proves that the result is terminated and that the count leaves
// the terminator out.
std::string composeText(const char* title, const char* problem, const char* file, int line,
                        const char* detail, unsigned pid) {
  char buf[pr::kReportSize];
  size_t n = pr::compose(buf, sizeof buf, title, problem, file, line, detail, pid);
  EXPECT_EQ(strlen(buf), n);
  return std::string(buf, n);
}

TEST(ProblemReportTextTest, Layouts) {
  // A null pointer or a srcLine of 0 means that the part is absent and its heading must not
  // appear. The line field holds the row's own __LINE__, which SCOPED_TRACE prints to tell which
  // row failed.
  struct Row {
    int line;
    const char* problem;
    const char* file;
    int srcLine;
    const char* detail;
    const char* want;
  };
  // The separators differ by part: File and Problem each start behind an empty line, while Line
  // follows after a single newline, whether a file stands before it or only the process id.
  const Row rows[] = {
      // Nothing but the title: four lines.
      {__LINE__, nullptr, nullptr, 0, nullptr, "T\n\nApplication: QMX\nProcess Id: 0x1A2B"},
      // Detail without problem text.
      {__LINE__, nullptr, nullptr, 0, "d 7",
       "T\n\nApplication: QMX\nProcess Id: 0x1A2B\n\nProblem:\n\td 7"},
      // Problem without detail keeps the second tab line, empty.
      {__LINE__, "p", nullptr, 0, nullptr,
       "T\n\nApplication: QMX\nProcess Id: 0x1A2B\n\nProblem:\n\tp\n\t"},
      // A failed check with a problem text, as the pipe set-up reports it.
      {__LINE__, "Cannot create the communication pipe", "Support/Util/Pipe.cpp", 91,
       "QMX_VERIFY( pipeRetVal != -1 ) failed",
       "T\n\nApplication: QMX\nProcess Id: 0x1A2B\n\nFile: Support/Util/Pipe.cpp\nLine: 91"
       "\n\nProblem:\n\tCannot create the communication pipe\n\t"
       "QMX_VERIFY( pipeRetVal != -1 ) failed"},
      // A line without a file, and a file without a line.
      {__LINE__, nullptr, nullptr, 12, nullptr,
       "T\n\nApplication: QMX\nProcess Id: 0x1A2B\nLine: 12"},
      {__LINE__, nullptr, "f.cpp", 0, nullptr,
       "T\n\nApplication: QMX\nProcess Id: 0x1A2B\n\nFile: f.cpp"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.want, composeText("T", r.problem, r.file, r.srcLine, r.detail, 0x1A2B));
  }
}

TEST(ProblemReportTextTest, ProcessIdInUpperHexWithoutLeadingZeros) {
  // This value fills all eight digits and has letters and the top bit set, so lower-case digits or
  // a number cut to fewer bits would not match.
  EXPECT_NE(
      std::string::npos,
      composeText("T", nullptr, nullptr, 0, nullptr, 0xABCDEF01u).find("Process Id: 0xABCDEF01"));
  EXPECT_NE(std::string::npos,
            composeText("T", nullptr, nullptr, 0, nullptr, 0x7u).find("Process Id: 0x7\0"));
}

TEST(ProblemReportTextTest, CutToTheBuffer) {
  std::string huge(100000, 'x');
  // The problem text alone is longer than the buffer. The returned length must be what was kept,
  // kReportSize - 1 with one byte left for the terminator, and not the 100000 characters that were
  // asked for.
  std::string text = composeText("T", huge.c_str(), nullptr, 0, nullptr, 1);
  EXPECT_EQ(pr::kReportSize - 1, text.size());
}

TEST(ProblemReportTextTest, SourcePathIsRelativeToTheSourceRoot) {
  EXPECT_STREQ("foundation/Support/Util/Pipe.cpp",
               qmxSourcePath("/home/b/qmx/src/foundation/Support/Util/Pipe.cpp"));
  // Only a whole folder named src marks the root: src2 further along is left alone, and the answer
  // starts behind "/src/". A path without such a folder, as in the next check, comes back
  // unchanged.
  EXPECT_STREQ("x/src2/a.cpp", qmxSourcePath("/r/src/x/src2/a.cpp"));
  EXPECT_STREQ("plain.cpp", qmxSourcePath("plain.cpp"));
}

TEST(ProblemReportDirectoryTest, TempThenTmpThenWorkingDirectory) {
  test::TempDir cwd;
  test::CwdGuard inCwd(cwd.path());
  char buf[pr::kPathSize];
  {
    test::EnvGuard temp("TEMP", "/temp-dir");
    test::EnvGuard tmp("TMP", "/tmp-dir");
    EXPECT_STREQ("/temp-dir", pr::directory(buf));  // TEMP wins over TMP
  }
  {
    test::EnvGuard temp("TEMP", nullptr);
    test::EnvGuard tmp("TMP", "/tmp-dir");
    EXPECT_STREQ("/tmp-dir", pr::directory(buf));
  }
  {
    test::EnvGuard temp("TEMP", nullptr);
    test::EnvGuard tmp("TMP", nullptr);
    // The expected path comes from getcwd and not from cwd.path(), because getcwd resolves
    // symbolic links and the temporary folder may be reached through one.
    char real[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(real, sizeof real));
    EXPECT_STREQ(real, pr::directory(buf));
  }
}

// struct tm counts years from 1900 and months from 0, so this is 31 January 2024, 23:59:59, and
// shows up in file names as 20240131_235959. A month used without adding 1 would give 20240031.
struct tm sampleTime() {
  struct tm when = {};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 31;
  when.tm_hour = 23;
  when.tm_min = 59;
  when.tm_sec = 59;
  return when;
}

class ProblemReportFileTest : public test::TempDirTest {};

TEST_F(ProblemReportFileTest, NameAndMode) {
  char path[pr::kPathSize];
  int fd = pr::createFile(tmp_.path().c_str(), 0x1A2B, sampleTime(), path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The name pads the process id to eight digits, 0x1A2B becoming 00001A2B, unlike the report
  // text. Next come a counter that starts at 0, the date and the time.
  EXPECT_EQ(tmp_.file("QMX_00001A2B_00000000_20240131_235959.log"), path);
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link to a regular file would not pass the next
  // check.
  ASSERT_EQ(0, lstat(path, &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0444u, st.st_mode & 07777);
}

TEST_F(ProblemReportFileTest, NeverWritesThroughAPlantedLinkOrIntoAnExistingFile) {
  std::string victim = tmp_.write("victim", "precious");
  std::string first = tmp_.file("QMX_00001A2B_00000000_20240131_235959.log");
  std::string second = tmp_.file("QMX_00001A2B_00000001_20240131_235959.log");
  // The first name leads to a file that exists and the second is a plain file. Process id and time
  // are the same as in the call below, so counters 0 and 1 are both taken and the report has to
  // land on 2.
  ASSERT_EQ(0, symlink(victim.c_str(), first.c_str()));
  tmp_.write("QMX_00001A2B_00000001_20240131_235959.log", "old report");

  char path[pr::kPathSize];
  int fd = pr::createFile(tmp_.path().c_str(), 0x1A2B, sampleTime(), path);
  ASSERT_GE(fd, 0);
  // The file's mode is read-only, but a mode governs later opens; the descriptor returned by the
  // creating call can still write.
  ASSERT_EQ(3, write(fd, "new", 3));
  close(fd);
  EXPECT_EQ(tmp_.file("QMX_00001A2B_00000002_20240131_235959.log"), path);
  EXPECT_EQ("precious", test::TempDir::read(victim));
  EXPECT_EQ("old report", test::TempDir::read(second));
  EXPECT_EQ("new", test::TempDir::read(path));
}

TEST_F(ProblemReportFileTest, UnusableDirectoryGivesNoFile) {
  char path[pr::kPathSize];
  // The folder does not exist, so no counter value could succeed: the call must answer -1 and not
  // go on searching for a free name.
  EXPECT_EQ(-1, pr::createFile(tmp_.file("missing").c_str(), 1, sampleTime(), path));
}

// --- Death tests: the whole report of a failed check, in a child process.

std::vector<std::string> reportFiles(const std::string& dir) {
  // Names come in the order readdir gives them, which is unspecified. A folder that cannot be
  // opened yields an empty list, the same as one without reports.
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (strncmp(e->d_name, "QMX_", 4) == 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

class ProblemReportDeathTest : public test::TempDirTest {
 protected:
  // Forked without re-running the program, so the child reports into this
  // fixture's directory.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

// 3 % 2 is 1, so the check fails on every call. The expected texts below quote the expression as
// it is spelled here, so a change to it must be made there too.
void failingCheck() {
  int value = 3;
  QMX_VERIFY(value % 2 == 0);  // '%' must be printed, not taken as a format
}

TEST_F(ProblemReportDeathTest, FailedCheckWritesFileAndStandardErrorThenAborts) {
  test::EnvGuard temp("TEMP", tmp_.path().c_str());
  // TMP names a folder that should not exist, so the file found below can only have come from
  // TEMP.
  test::EnvGuard tmp("TMP", "/nonexistent-tmp");
  // The pattern is anchored at both ends: standard error must hold the report, then the line
  // naming the log, and nothing else.
  EXPECT_DEATH(failingCheck(),
               "^QMX Internal failure\n\nApplication: QMX\nProcess Id: 0x[0-9A-F]+\n\n"
               "File: [^\n]*tests/foundation/Support/OS/ProblemReport_test.cpp\nLine: [0-9]+\n\n"
               "Problem:\n\tQMX_VERIFY\\( value % 2 == 0 \\) failed\n\n"
               "QMX internal failure log has been written to: [^\n]*/QMX_[0-9A-F]{8}_00000000_"
               "[0-9]{8}_[0-9]{6}\\.log\n$");

  std::vector<std::string> files = reportFiles(tmp_.path());
  ASSERT_EQ(1u, files.size());
  std::string path = tmp_.file(files[0]);
  struct stat st;
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_EQ(0444u, st.st_mode & 07777);
  std::string text = test::TempDir::read(path);
  // The file has the report and one newline, without the line naming it.
  unsigned pid = 0;
  // The child's process id is not known here, so it is read back from the file name and printed
  // again without padding: 00001A2B in the name must match 0x1A2B in the text.
  ASSERT_EQ(1, sscanf(files[0].c_str(), "QMX_%8X_00000000_", &pid));
  char pidLine[40];
  snprintf(pidLine, sizeof pidLine, "Process Id: 0x%X\n", pid);
  EXPECT_EQ(0u, text.find("QMX Internal failure\n\nApplication: QMX\n"));
  EXPECT_NE(std::string::npos, text.find(pidLine));
  EXPECT_NE(std::string::npos, text.find("\tQMX_VERIFY( value % 2 == 0 ) failed\n"));
  EXPECT_EQ(std::string::npos, text.find("has been written"));
  EXPECT_EQ('\n', text.back());
}

TEST_F(ProblemReportDeathTest, MessageFormAndLongDetail) {
  test::EnvGuard temp("TEMP", tmp_.path().c_str());
  std::string longDetail(600, 'd');
  // The message takes the problem line and the failed expression moves to the detail line below
  // it. Without anchors, the pattern checks just this middle part.
  EXPECT_DEATH(QMX_VERIFY_MSG(1 == 2, "Cannot write into the communication pipe"),
               "\n\nProblem:\n\tCannot write into the communication pipe\n\t"
               "QMX_VERIFY\\( 1 == 2 \\) failed\n");
  EXPECT_DEATH(__QMX_ProblemReport("Function Failure", "call()", nullptr, 0, 1, 1, 0, "%s!",
                                   longDetail.c_str()),
               "^Function Failure\n\nApplication: QMX\nProcess Id: 0x[0-9A-F]+\n\nProblem:\n"
               "\tcall\\(\\)\n\td{511}\n\nQMX internal failure");  // 511 characters, '!' cut
}

// A test program runs with $TEMP naming a folder of its own (the test
// support makes it), so a check a test trips without choosing a folder
// leaves its report there and nothing in the folder the program runs from.
TEST_F(ProblemReportDeathTest, TestProgramsReportIntoAFolderOfTheirOwn) {
  const char* temp = getenv("TEMP");
  ASSERT_NE(temp, nullptr);
  // Copied, because the pointer from getenv may become invalid when the environment changes.
  const std::string folder = temp;
  // Other tests of the same program may already have left reports in this folder, so the test
  // compares counts instead of expecting a single file.
  const size_t before = reportFiles(folder).size();
  // The working directory is moved to an empty folder, where a report written to the wrong place
  // would be noticed.
  test::CwdGuard inCwd(tmp_.path());
  EXPECT_DEATH(failingCheck(), "QMX internal failure log has been written to: " + folder + "/QMX_");
  EXPECT_TRUE(reportFiles(tmp_.path()).empty());
  EXPECT_EQ(reportFiles(folder).size(), before + 1);
}

TEST_F(ProblemReportDeathTest, WithoutUsableDirectoryOnlyStandardError) {
  test::EnvGuard temp("TEMP", tmp_.file("missing").c_str());
  // TEMP is set but unusable, so the output ends right after the process id, with no line naming a
  // log. The null detail also leaves out the Problem part.
  EXPECT_DEATH(__QMX_ProblemReport("Title", nullptr, nullptr, 0, 1, 1, 0, nullptr),
               "^Title\n\nApplication: QMX\nProcess Id: 0x[0-9A-F]+\n$");
}

}  // namespace
}  // namespace support
}  // namespace qmx
