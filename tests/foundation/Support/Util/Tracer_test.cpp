// The trace file: levels, record layout, exclusive creation with its fallback
// names, giving up on unusable directories (and the folders it tried), and
// size-bounded roll-over.
#include "foundation/Support/Util/Tracer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/SpecialFile.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

namespace qmx {
namespace support {
namespace {

using test::EnvGuard;
using test::TempDir;

const int64_t kSeconds = 1700000000;

class TracerTest : public ::testing::Test {
 protected:
  TracerTest() : temp_("TEMP", tempDir_.path().c_str()), tmpVar_("TMP", nullptr) {
    clock_->setRealtimeNs(kSeconds * 1000000000);
  }
  // The name init forms for counter n in dir.
  static std::string expected(const std::string& dir, const char* base, int n) {
    return dir + "/" + base + "_" + std::to_string(getpid()) + "_" +
           std::to_string(syscall(SYS_gettid)) + "_" + std::to_string(kSeconds) + "_" +
           std::to_string(n) + ".log";
  }
  static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
  static off_t size(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }

  test::ScopedTestClock clock_;
  TempDir dir_;
  TempDir tempDir_;
  EnvGuard temp_;
  EnvGuard tmpVar_;
};

TEST_F(TracerTest, LevelZeroCreatesNothing) {
  Tracer t;
  EXPECT_EQ(0, t.level());
  EXPECT_TRUE(t.init(dir_.path().c_str(), "S", 1000, 0));
  EXPECT_FALSE(t.TraceMsg(1, "f.cpp", 1, "x"));
  EXPECT_TRUE(t.path().empty());
  EXPECT_FALSE(exists(expected(dir_.path(), "S", 0)));
}

TEST_F(TracerTest, WritesRecordsUpToTheConfiguredLevel) {
  Tracer t;
  ASSERT_TRUE(t.init(dir_.path().c_str(), "Session", 100000000, 3));
  EXPECT_EQ(expected(dir_.path(), "Session", 0), t.path());
  EXPECT_EQ(3, t.level());
  for (short level = 1; level <= 5; ++level) {
    EXPECT_EQ(level <= 3, t.TraceMsg(level, "src/a.cpp", 42, "value %d", level)) << level;
  }
  EXPECT_TRUE(t.TraceMsg(1, "b.cpp", 7, nullptr));
  std::string content = TempDir::read(t.path());
  EXPECT_EQ(static_cast<int64_t>(content.size()), t.written());
  std::string date = R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d \d{4})";
  std::regex record("\n\n\\*{53}\nTime - " + date +
                    "\nFile - src/a.cpp;  Line Number - 42;\nLevel - 2\nMessage - value 2\n");
  EXPECT_TRUE(std::regex_search(content, record)) << content;
  EXPECT_EQ(std::string::npos, content.find("Level - 4"));
  // A null format leaves the message part empty.
  EXPECT_EQ(content.size() - 1, content.rfind("Message - \n") + 10);
}

TEST_F(TracerTest, TakenNamesFallBackToNumberedNamesInTheTemporaryDirectory) {
  // A planted link at the first name is not written through.
  std::string victim = dir_.write("victim", "keep");
  ASSERT_EQ(0, symlink(victim.c_str(), expected(dir_.path(), "S", 0).c_str()));
  dir_.write("taken", "");
  tempDir_.write(expected("", "S", 1).substr(1), "");  // counter 1 taken in TEMP too
  Tracer t;
  ASSERT_TRUE(t.init(dir_.path().c_str(), "S", 1000, 1));
  EXPECT_EQ(expected(tempDir_.path(), "S", 2), t.path());
  EXPECT_EQ(t.triedFolders(), (std::vector<std::string>{dir_.path(), tempDir_.path()}));
  EXPECT_TRUE(t.TraceMsg(1, "f", 1, "m"));
  EXPECT_EQ("keep", TempDir::read(victim));

  // No directory given: the temporary directory.
  Tracer u;
  ASSERT_TRUE(u.init(nullptr, "U", 1000, 1));
  EXPECT_EQ(expected(tempDir_.path(), "U", 0), u.path());
  EXPECT_EQ(u.triedFolders(), std::vector<std::string>{tempDir_.path()});
}

// No folder, or an empty one, means the temporary folder: TEMP, else TMP,
// else /tmp; never the root folder.
TEST_F(TracerTest, NoOrAnEmptyDirectoryMeansTheTemporaryOne) {
  struct Row {
    int line;
    const char* dir;
    const char* temp;
    const char* tmp;
    std::string want;
  };
  const Row rows[] = {
      {__LINE__, nullptr, tempDir_.path().c_str(), nullptr, tempDir_.path()},
      {__LINE__, "", tempDir_.path().c_str(), nullptr, tempDir_.path()},
      {__LINE__, "", nullptr, dir_.path().c_str(), dir_.path()},
      {__LINE__, "", "", "", "/tmp"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EnvGuard temp("TEMP", r.temp);
    EnvGuard tmp("TMP", r.tmp);
    std::string made;
    {
      Tracer t;
      EXPECT_TRUE(t.init(r.dir, "E", 1000, 1));
      made = t.path();
      EXPECT_EQ(expected(r.want, "E", 0), made);
      EXPECT_TRUE(t.TraceMsg(1, "f", 1, "m"));
    }
    if (!made.empty()) unlink(made.c_str());  // /tmp (or wherever it went)
  }
}

TEST_F(TracerTest, GivesUpWhenNoDirectoryCanTakeTheFile) {
  struct Row {
    int line;
    std::string dir;
    std::string temp;
    std::vector<std::string> tried;  // what the session names in its notice
  };
  std::string ro = dir_.path() + "/ro";
  mkdir(ro.c_str(), 0555);
  const std::string longName = dir_.path() + "/" + std::string(300, 'n');
  const Row rows[] = {
      {__LINE__, "/nonexistent/qmx/a", "/nonexistent/qmx/b",
       {"/nonexistent/qmx/a", "/nonexistent/qmx/b"}},
      {__LINE__, longName, "/nonexistent/qmx/b", {longName, "/nonexistent/qmx/b"}},
      {__LINE__, "", "/nonexistent/qmx/b", {"/nonexistent/qmx/b"}},
      {__LINE__, ro, ro, {ro}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    if (r.dir == ro && geteuid() == 0) continue;  // root writes anywhere
    EnvGuard temp("TEMP", r.temp.c_str());
    Tracer t;
    EXPECT_FALSE(t.init(r.dir.c_str(), "S", 1000, 2));
    EXPECT_EQ(r.tried, t.triedFolders());
    EXPECT_EQ(0, t.level());
    EXPECT_FALSE(t.TraceMsg(1, "f", 1, "m"));
  }
}

TEST_F(TracerTest, RollsOverWhenTheMaximumSizeInBytesIsExceeded) {
  Tracer t;
  ASSERT_TRUE(t.init(dir_.path().c_str(), "R", 300, 1));
  std::string backup = t.path() + ".OLD";
  ASSERT_TRUE(t.TraceMsg(1, "f", 1, "first"));  // about 150 bytes
  EXPECT_FALSE(exists(backup));
  ASSERT_TRUE(t.TraceMsg(1, "f", 2, "second %s", std::string(100, 's').c_str()));
  // Past 300 bytes: moved aside, the trace file starts empty.
  EXPECT_TRUE(exists(backup));
  EXPECT_EQ(0, size(t.path()));
  EXPECT_EQ(0, t.written());
  EXPECT_NE(std::string::npos, TempDir::read(backup).find("Message - first"));

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(t.TraceMsg(1, "f", 3, "third %d", i));
  // A later roll-over replaced the backup; neither file exceeds the maximum
  // by more than one record.
  EXPECT_EQ(std::string::npos, TempDir::read(backup).find("Message - first"));
  EXPECT_LE(size(backup), 300 + static_cast<off_t>(Tracer::kMaxRecord));
  EXPECT_LE(size(t.path()), 300);
}

// Whatever stands at the trace file's name when it rolls over, if it is not
// a regular file (a device put there meanwhile), is neither moved aside nor
// replaced; later records are dropped.
TEST_F(TracerTest, RollOverLeavesADeviceAtTheNameAlone) {
  Tracer t;
  ASSERT_TRUE(t.init(dir_.path().c_str(), "D", 300, 1));
  const std::string name = t.path();
  ASSERT_EQ(unlink(name.c_str()), 0);
  QMX_MAKE_NULL_DEVICE_OR_SKIP(name);
  t.TraceMsg(1, "f", 1, "past the maximum %s", std::string(300, 'x').c_str());
  EXPECT_TRUE(test::isCharDevice(name));
  EXPECT_FALSE(exists(name + ".OLD"));
  EXPECT_FALSE(t.TraceMsg(1, "f", 2, "dropped"));
  EXPECT_TRUE(test::isCharDevice(name));
}

TEST_F(TracerTest, LongMessagesAreCutToTheRecordLimit) {
  Tracer t;
  ASSERT_TRUE(t.init(dir_.path().c_str(), "L", 100000000, 1));
  std::string longFile(3000, 'f');
  ASSERT_TRUE(t.TraceMsg(1, longFile.c_str(), 1, "%s", std::string(5000, 'm').c_str()));
  EXPECT_EQ(static_cast<off_t>(Tracer::kMaxRecord), size(t.path()));
}

TEST_F(TracerTest, AFailedWriteLeavesTheCountAlone) {
  Tracer t;
  ASSERT_TRUE(t.init(dir_.path().c_str(), "W", 100000000, 1));
  ASSERT_TRUE(t.TraceMsg(1, "f", 1, "ok"));
  int64_t before = t.written();
  // Cap the file size at what it holds: the next write fails with EFBIG.
  struct sigaction ignore = {}, saved;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved);
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit cap = old;
  cap.rlim_cur = static_cast<rlim_t>(before);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &cap));
  bool wrote = t.TraceMsg(1, "f", 2, "refused");
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(before, t.written());
  ASSERT_TRUE(t.TraceMsg(1, "f", 3, "again"));
  EXPECT_EQ(size(t.path()), t.written());
}

}  // namespace
}  // namespace support
}  // namespace qmx
