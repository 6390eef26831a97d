// The log file: its path, the ".OLD" generation, the size limit and roll-over,
// and failures that must be reported rather than swallowed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "logger/LogAction.h"
#include "support/SpecialFile.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qmx {
namespace logger {
namespace {

using common::QMX_String;

bool writeLine(FileLogAction& action, const std::string& text) {
  return action.processLogMessage("Comp", 1, common::SeverityInformation, text.c_str());
}

off_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class FileLogActionTest : public test::TempDirTest {
 protected:
  std::string path(const char* name) const { return tmp_.file(name); }
};

TEST_F(FileLogActionTest, DefaultPathInWorkingDirectoryAndOldGeneration) {
  test::CwdGuard cwd(tmp_.path());
  tmp_.write("qmx.log", "previous run\n");
  tmp_.write("qmx.log.OLD", "older run\n");
  FileLogAction action("", 100000);
  EXPECT_EQ(std::string(action.getPath().c_str()), path("qmx.log"));
  EXPECT_EQ(std::string(action.getBackupPath().c_str()), path("qmx.log.OLD"));
  EXPECT_EQ(test::TempDir::read(path("qmx.log.OLD")), "previous run\n");
  EXPECT_EQ(test::TempDir::read(path("qmx.log")), "");
  EXPECT_TRUE(writeLine(action, "first"));
  EXPECT_EQ(test::TempDir::read(path("qmx.log")), "first\n");
}

TEST_F(FileLogActionTest, ConfiguredNameCreatesDirectoriesAndExpandsEnvironment) {
  test::EnvGuard env("QMX_LOG_TEST_DIR", tmp_.path().c_str());
  FileLogAction action("$QMX_LOG_TEST_DIR/logs/sub/app.log", 100000);
  EXPECT_EQ(std::string(action.getPath().c_str()), path("logs/sub/app.log"));
  EXPECT_TRUE(writeLine(action, "x"));
  EXPECT_EQ(test::TempDir::read(path("logs/sub/app.log")), "x\n");
}

TEST_F(FileLogActionTest, NameOfADirectoryGivesTheDefaultPath) {
  test::CwdGuard cwd(tmp_.path());
  ::mkdir(path("adir").c_str(), 0755);
  FileLogAction action(path("adir").c_str(), 100000);
  EXPECT_EQ(std::string(action.getPath().c_str()), path("qmx.log"));
}

// A configured name that cannot be used or opened falls back to "qmx.log" in
// the working directory, and says so: one line on stderr naming the
// configured name and the path used, and the same text as the log's first
// line. A link is never followed, and what the name stands for is left as it
// was. A usable name says nothing.
TEST_F(FileLogActionTest, UnusableNameFallsBackAndSaysSoOnStderrAndInTheLog) {
  test::CwdGuard cwd(tmp_.path());
  test::Watchdog dog(std::chrono::seconds(30), "log names that cannot be used");
  ::mkdir(path("adir").c_str(), 0755);
  ASSERT_EQ(::symlink(path("adir").c_str(), path("dirlink").c_str()), 0);
  tmp_.write("plain", "");
  ASSERT_EQ(::symlink(path("plain").c_str(), path("filelink").c_str()), 0);
  ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  struct Row {
    int line;
    std::string configured;
    bool fallsBack;
  };
  const Row rows[] = {
      {__LINE__, path("adir"), true},               // a directory
      {__LINE__, path("dirlink"), true},            // a link to one
      {__LINE__, path("plain/sub/app.log"), true},  // a folder that cannot be made
      {__LINE__, path("plain/app.log"), true},      // a folder that is a regular file
      {__LINE__, path("filelink"), true},           // a link to a regular file
      {__LINE__, path("dangling"), true},           // a link to nothing
      {__LINE__, path("pipe"), true},               // a FIFO with no reader
      {__LINE__, path("q.log/"), true},             // a folder's name, not a file's
      {__LINE__, path("new/q.log/"), true},         // the same under a folder not there
      {__LINE__, path("fine.log"), false},
  };
  const std::regex ownLine(
      "^\\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\\]: \\(ComponentName\\) "
      "AppLogger: \\(Severity\\) Warning: (.*)$");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ::testing::internal::CaptureStderr();
    std::string used;
    {
      FileLogAction action(r.configured.c_str(), 100000);
      used = action.getPath().c_str();
      EXPECT_TRUE(writeLine(action, "next"));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string log = test::TempDir::read(used);
    if (!r.fallsBack) {
      EXPECT_EQ(used, r.configured);
      EXPECT_EQ(err, "");
      EXPECT_EQ(log, "next\n");
      continue;
    }
    EXPECT_EQ(used, path("qmx.log"));
    const std::string said = "Log file \"" + r.configured +
                             "\" cannot be used: the log is written to " + path("qmx.log") +
                             " instead";
    EXPECT_EQ(err, said + "\n");
    const size_t firstEnd = log.find('\n');
    ASSERT_NE(firstEnd, std::string::npos) << log;
    std::smatch m;
    const std::string first = log.substr(0, firstEnd);
    ASSERT_TRUE(std::regex_match(first, m, ownLine)) << first;
    EXPECT_EQ(m[1].str(), said);
    EXPECT_EQ(log.substr(firstEnd + 1), "\nnext\n") << "the blank line after each line";
  }
  // What the names stood for is as it was: nothing written through a link,
  // nothing made in a link's place, the FIFO still a FIFO.
  EXPECT_EQ(test::TempDir::read(path("plain")), "");
  EXPECT_FALSE(test::pathExists(path("missing")));
  EXPECT_FALSE(test::pathExists(path("q.log")));  // nothing made in a name's place
  EXPECT_FALSE(test::pathExists(path("new")));
  struct stat st;
  for (const char* link : {"dirlink", "filelink", "dangling"})
    EXPECT_TRUE(::lstat(path(link).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << link;
  EXPECT_TRUE(test::isFifo(path("pipe")));
}

TEST_F(FileLogActionTest, SizeLimitTable) {
  struct Row {
    int line;
    int32_t configured;
    uint32_t want;
  };
  const Row rows[] = {
      {__LINE__, 100, 8000},  {__LINE__, 0, 8000},     {__LINE__, 7999, 8000},
      {__LINE__, 8000, 8000}, {__LINE__, -5, 1048576}, {__LINE__, 20000, 20000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    FileLogAction action(path("limit.log").c_str(), r.configured);
    EXPECT_EQ(action.getMaxSize(), r.want);
  }
}

TEST_F(FileLogActionTest, TenLinesCountTheirLineEnds) {
  FileLogAction action(path("a.log").c_str(), 8000);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writeLine(action, std::string(99, 'x')));
  EXPECT_EQ(fileSize(path("a.log")), 1000);
  EXPECT_EQ(action.getCountedSize(), 1000u);
}

TEST_F(FileLogActionTest, RollOverMovesTheFileAsideBeforeTheLineThatWouldPassTheLimit) {
  FileLogAction action(path("a.log").c_str(), 8000);
  const std::string first(7950, 'a');
  ASSERT_TRUE(writeLine(action, first));
  const std::string second(60, 'b');
  ASSERT_TRUE(writeLine(action, second));
  EXPECT_EQ(test::TempDir::read(path("a.log.OLD")), first + "\n");
  EXPECT_EQ(test::TempDir::read(path("a.log")), second + "\n");
  EXPECT_EQ(action.getCountedSize(), 61u);
}

TEST_F(FileLogActionTest, LineReachingTheLimitExactlyIsWrittenWithoutRollOver) {
  FileLogAction action(path("a.log").c_str(), 8000);
  ASSERT_TRUE(writeLine(action, std::string(7949, 'a')));
  ASSERT_TRUE(writeLine(action, std::string(49, 'b')));
  EXPECT_EQ(fileSize(path("a.log")), 8000);
  EXPECT_EQ(fileSize(path("a.log.OLD")), -1);
  EXPECT_EQ(action.getCountedSize(), 8000u);
  // The next byte rolls over.
  ASSERT_TRUE(writeLine(action, "c"));
  EXPECT_EQ(test::TempDir::read(path("a.log")), "c\n");
}

// Lines of a log's usual lengths, at the limits of a run: every generation
// the log rolls over, and the file it writes, stay within the limit, line
// ends included, and the rolled file is full to within one line.
TEST_F(FileLogActionTest, NoGenerationPassesTheLimitLineEndsIncluded) {
  for (const int32_t limit : {8000, 20000, 30000}) {
    SCOPED_TRACE(limit);
    const std::string log = path("roll.log");
    ::unlink(log.c_str());
    ::unlink((log + ".OLD").c_str());
    FileLogAction action(log.c_str(), limit);
    int rolls = 0;
    off_t before = 0;
    for (int i = 0; rolls < 3 && i < 10000; ++i) {
      const std::string text(60 + (i * 37) % 90, 'a' + i % 26);
      ASSERT_TRUE(writeLine(action, text));
      const off_t now = fileSize(log);
      ASSERT_LE(now, limit) << "line " << i;
      if (now < before) {
        ++rolls;
        const off_t old = fileSize(log + ".OLD");
        EXPECT_LE(old, limit) << "line " << i;
        EXPECT_GT(old + static_cast<off_t>(text.size()) + 1, limit) << "line " << i;
      }
      before = now;
    }
    EXPECT_EQ(rolls, 3);
  }
}

TEST_F(FileLogActionTest, LineLongerThanTheLimitIsWrittenInAFileOfItsOwn) {
  tmp_.write("a.log", "previous run\n");
  FileLogAction action(path("a.log").c_str(), 8000);
  // Into the still empty file: no roll-over, so the previous run survives.
  const std::string huge(9000, 'h');
  EXPECT_TRUE(writeLine(action, huge));
  EXPECT_EQ(test::TempDir::read(path("a.log")), huge + "\n");
  EXPECT_EQ(test::TempDir::read(path("a.log.OLD")), "previous run\n");
  // After other lines: rolled over first, then written whole.
  ASSERT_TRUE(writeLine(action, "small"));
  EXPECT_EQ(test::TempDir::read(path("a.log")), "small\n");
  EXPECT_TRUE(writeLine(action, huge));
  EXPECT_EQ(test::TempDir::read(path("a.log")), huge + "\n");
  EXPECT_EQ(test::TempDir::read(path("a.log.OLD")), "small\n");
}

// Makes `dir` a directory that cannot be renamed away or replaced: it holds a
// file, so neither unlink nor rename onto it succeeds.
void blockWithDirectory(const std::string& dir) {
  ::mkdir(dir.c_str(), 0755);
  std::string inner = dir + "/keep";
  FILE* f = std::fopen(inner.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

// Neither the name nor the "qmx.log" it falls back to can be created: the
// banner alone (no fallback line), and every line is lost.
TEST_F(FileLogActionTest, FailedCreationAtStartReportsEveryLineAsLost) {
  test::CwdGuard cwd(tmp_.path());
  blockWithDirectory(path("qmx.log"));
  blockWithDirectory(path("qmx.log.OLD"));
  ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  for (const std::string& name : {std::string(), path("dangling")}) {
    SCOPED_TRACE(name);
    ::testing::internal::CaptureStderr();
    FileLogAction blocked(name.c_str(), 8000);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(blocked.isOpen());
    EXPECT_EQ(err,
              "\n*****************************************\n"
              "*\t\t\t\t\t*\n"
              "*\tFail to create the log file\t*\n"
              "*\t\t\t\t\t*\n"
              "*****************************************\n\n\n");
    EXPECT_FALSE(writeLine(blocked, "lost"));
    EXPECT_FALSE(writeLine(blocked, "lost too"));
  }
}

TEST_F(FileLogActionTest, FailedRollOverIsReportedAndLaterLinesToo) {
  FileLogAction action(path("a.log").c_str(), 8000);
  ASSERT_TRUE(writeLine(action, std::string(7990, 'a')));
  // The file is replaced by a directory that cannot be moved aside.
  ASSERT_EQ(::unlink(path("a.log").c_str()), 0);
  blockWithDirectory(path("a.log"));
  blockWithDirectory(path("a.log.OLD"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(writeLine(action, std::string(20, 'b')));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Fail to create the log file"), std::string::npos);
  EXPECT_FALSE(action.isOpen());
  EXPECT_FALSE(writeLine(action, "c"));
}

// A file-size limit of the process makes writes fail as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previousHandler_);
  }

 private:
  struct rlimit saved_;
  sighandler_t previousHandler_;
};

TEST_F(FileLogActionTest, WriteErrorIsReported) {
  FileLogAction action(path("a.log").c_str(), 100000);
  bool first;
  bool second;
  {
    FileSizeLimit limit(10);
    first = writeLine(action, "12345");          // 6 bytes fit
    second = writeLine(action, "1234567890ab");  // passes the limit
  }
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(writeLine(action, "after"));  // the file is still usable
}

}  // namespace
}  // namespace logger
}  // namespace qmx

namespace qmx {
namespace logger {
namespace {

using test::isCharDevice;
using test::isFifo;
using test::pathExists;

// A log pointed at a device is written as it is: the start, a roll-over and
// the end neither move it to ".OLD" nor put a regular file in its place.
TEST_F(FileLogActionTest, DeviceIsWrittenAsItIsAtStartRollOverAndEnd) {
  const std::string dev = path("null");
  QMX_MAKE_NULL_DEVICE_OR_SKIP(dev);
  {
    FileLogAction action(dev.c_str(), 8000);
    EXPECT_TRUE(action.isOpen());
    EXPECT_TRUE(isCharDevice(dev));
    EXPECT_FALSE(pathExists(dev + ".OLD"));
    // Three lines of 5000 bytes pass the 8000-byte limit twice.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(writeLine(action, std::string(5000, 'x')));
    EXPECT_TRUE(action.isOpen());
    EXPECT_EQ(action.getCountedSize(), 5001u);
    EXPECT_TRUE(isCharDevice(dev));
    EXPECT_FALSE(pathExists(dev + ".OLD"));
  }
  EXPECT_TRUE(isCharDevice(dev));
  EXPECT_FALSE(pathExists(dev + ".OLD"));
  // A second start (the next init) leaves it alone as well.
  FileLogAction again(dev.c_str(), 8000);
  EXPECT_TRUE(isCharDevice(dev));
  EXPECT_FALSE(pathExists(dev + ".OLD"));
}

// A device at the ".OLD" name is never replaced by the roll-over of a
// regular log; the log then keeps no older generation.
TEST_F(FileLogActionTest, DeviceAtTheOldNameIsNeverReplaced) {
  const std::string log = tmp_.write("a.log", "previous run\n");
  QMX_MAKE_NULL_DEVICE_OR_SKIP(log + ".OLD");
  FileLogAction action(log.c_str(), 8000);
  EXPECT_TRUE(isCharDevice(log + ".OLD"));
  EXPECT_EQ(test::TempDir::read(log), "");
  ASSERT_TRUE(writeLine(action, std::string(7998, 'a')));
  ASSERT_TRUE(writeLine(action, "after"));  // past the limit: rolls over
  EXPECT_TRUE(isCharDevice(log + ".OLD"));
  EXPECT_EQ(test::TempDir::read(log), "after\n");
}

// A FIFO with a reader is written as it is, past the limit too, and stays
// (one with no reader is a name that cannot be used, see above).
TEST_F(FileLogActionTest, FifoIsWrittenAsItIs) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    test::Watchdog dog(std::chrono::seconds(10), "writing a FIFO with reader");
    FileLogAction action(fifo.c_str(), 8000);
    ASSERT_TRUE(action.isOpen());
    EXPECT_TRUE(writeLine(action, std::string(7000, 'a')));
    EXPECT_TRUE(writeLine(action, std::string(2000, 'b')));  // passes the limit
    EXPECT_TRUE(action.waitWritten(5000));
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0) got.append(buffer, n);
    EXPECT_EQ(got, std::string(7000, 'a') + "\n" + std::string(2000, 'b') + "\n");
  }
  ::close(reader);
  EXPECT_TRUE(isFifo(fifo));
  EXPECT_FALSE(pathExists(fifo + ".OLD"));
}

}  // namespace
}  // namespace logger
}  // namespace qmx
