#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/runtime/NoxLog.h"
#include "busrt_test_util.h"
#include "support/SpecialFile.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

using namespace qmx::nox;

namespace {

using qmx::test::EnvGuard;
using qmx::test::TempDir;

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

class LogFileTest : public qmx::test::TempDirTest {
 protected:
  busrt_test::SinkCapture sink_;
};

TEST_F(LogFileTest, SettingTheSameNameKeepsTheFileOpen) {
  NoxLog log;
  std::string a = tmp_.file("a.log");
  ASSERT_EQ(log.SetLogFname(a.c_str()).errCode, 0);
  log.Print("one\n");
  FILE* before = log.stream();
  EXPECT_EQ(log.SetLogFname(a.c_str()).errCode, 0);
  EXPECT_EQ(log.stream(), before);
  log.Print("two\n");
  EXPECT_EQ(TempDir::read(a), "one\ntwo\n");
}

TEST_F(LogFileTest, SwitchingRemovesAnEmptyPreviousFile) {
  NoxLog log;
  std::string a = tmp_.file("a.log"), b = tmp_.file("b.log"), c = tmp_.file("c.log");
  log.SetLogFname(a.c_str());
  log.SetLogFname(b.c_str());
  EXPECT_FALSE(exists(a));  // nothing was written to it
  log.Print("kept\n");
  log.SetLogFname(c.c_str());
  EXPECT_EQ(TempDir::read(b), "kept\n");
  EXPECT_EQ(log.bytesWritten(), 0);
  log.SetLogFname(nullptr);
  EXPECT_EQ(log.stream(), stderr);
  EXPECT_EQ(log.logFname(), nullptr);
}

TEST_F(LogFileTest, BackupKeepsThePreviousFile) {
  std::string a = tmp_.write("a.log", "old content\n");
  std::string bak = tmp_.write("a.bak", "older\n");
  NoxLog log;
  log.SetBackupFname(bak.c_str());
  log.SetLogFname(a.c_str());
  log.Print("new\n");
  EXPECT_EQ(TempDir::read(bak), "old content\n");
  EXPECT_EQ(TempDir::read(a), "new\n");

  // A missing log file is no error for the backup.
  NoxLog other;
  other.SetBackupFname(tmp_.file("x.bak").c_str());
  EXPECT_EQ(other.SetLogFname(tmp_.file("x.log").c_str()).errCode, 0);
  EXPECT_EQ(sink_.err(), "");
}

TEST_F(LogFileTest, OpenFailureReportsAndReturnsCode3) {
  NoxLog log;
  std::string bad = tmp_.path() + "/missing/dir/x.log";
  EXPECT_EQ(log.SetLogFname(bad.c_str()), NoxErr(4, 3));
  EXPECT_EQ(sink_.err(), "\nUnable to open file '" + bad + "' for logging (errno = 2)\n");
  EXPECT_EQ(log.logFname(), nullptr);
  EXPECT_EQ(log.stream(), stderr);
}

TEST_F(LogFileTest, RotationKeepsNumberedCopies) {
  NoxLog log;
  std::string n = tmp_.file("r.log");
  log.SetFileSwapping(3);  // before the name: names built when it is set
  log.SetOutputLimit(1);
  ASSERT_EQ(log.SetLogFname(n.c_str()).errCode, 0);
  int fd = fileno(log.stream());
  std::string line(600, 'x');
  // Each pair of lines passes 1 KB; the next line rotates first.
  for (int round = 0; round < 5; ++round) {
    std::string tag = "round" + std::to_string(round) + "\n";
    log.Print("%s", tag.c_str());
    log.Print("%s\n", line.c_str());
    log.Print("%s\n", line.c_str());
  }
  EXPECT_EQ(fileno(log.stream()), fd);  // same descriptor number after rotations
  EXPECT_TRUE(exists(n + ".1"));
  EXPECT_TRUE(exists(n + ".2"));
  EXPECT_TRUE(exists(n + ".3"));
  EXPECT_FALSE(exists(n + ".4"));
  // Newest rotated content first; round 0 has been rotated out.
  const char* names[] = {"", ".1", ".2", ".3"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    std::string content = TempDir::read(n + names[i]);
    EXPECT_EQ(content.substr(0, 7), "round" + std::to_string(4 - i) + "\n");
    EXPECT_EQ(content.size(), 7u + 2 * 601u);
  }
}

// A link planted at the log's name is never followed, and new log files are
// no wider than 0644 even under a zero file-creation mask.
TEST_F(LogFileTest, LinksAreRefusedAndFilesAreNotWorldWritable) {
  std::string target = tmp_.write("precious", "keep me\n");
  std::string linked = tmp_.file("linked.log");
  ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
  NoxLog log;
  EXPECT_EQ(log.SetLogFname(linked.c_str()), NoxErr(4, 3));
  EXPECT_EQ(TempDir::read(target), "keep me\n");
  EXPECT_EQ(log.stream(), stderr);
  EXPECT_NE(sink_.err().find("Unable to open file '" + linked + "'"), std::string::npos);

  mode_t saved = umask(0);
  std::string n = tmp_.file("m.log");
  EXPECT_EQ(log.SetLogFname(n.c_str()).errCode, 0);
  log.SetFileSwapping(2);
  log.SetOutputLimit(0);
  log.Print("a\n");
  log.Print("b\n");  // rotates: m.log is created anew
  umask(saved);
  for (const std::string& f : {n, n + ".1"}) {
    SCOPED_TRACE(f);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

// Lowering the number of rotation files after the log has rotated deeper
// rotates within the new number: no name past the new set is touched.
TEST_F(LogFileTest, FewerRotationFilesAfterRotating) {
  NoxLog log;
  std::string n = tmp_.file("f.log");
  log.SetLogFname(n.c_str());
  log.SetFileSwapping(4);
  log.SetOutputLimit(0);
  for (const char* line : {"1\n", "2\n", "3\n", "4\n", "5\n"}) log.Print("%s", line);
  EXPECT_EQ(TempDir::read(n + ".3"), "2\n");
  EXPECT_EQ(TempDir::read(n + ".4"), "1\n");

  log.SetFileSwapping(2);
  for (const char* line : {"6\n", "7\n", "8\n"}) log.Print("%s", line);
  EXPECT_EQ(TempDir::read(n), "8\n");
  EXPECT_EQ(TempDir::read(n + ".1"), "7\n");
  EXPECT_EQ(TempDir::read(n + ".2"), "6\n");
  // Files of the deeper rotation are left as they were.
  EXPECT_EQ(TempDir::read(n + ".3"), "2\n");
  EXPECT_EQ(TempDir::read(n + ".4"), "1\n");
  EXPECT_EQ(sink_.err(), "");

  // Down to one file and back up: still within the names of each count.
  log.SetFileSwapping(1);
  log.Print("9\n");
  log.SetFileSwapping(3);
  log.Print("10\n");
  EXPECT_EQ(TempDir::read(n), "10\n");
  EXPECT_EQ(TempDir::read(n + ".1"), "9\n");
  EXPECT_EQ(sink_.err(), "");
}

TEST_F(LogFileTest, ZeroLimitRotatesEveryLine) {
  NoxLog log;
  std::string n = tmp_.file("z.log");
  log.SetLogFname(n.c_str());
  log.SetFileSwapping(2);
  log.SetOutputLimit(0);
  log.Print("a\n");
  log.Print("b\n");
  log.Print("c\n");
  EXPECT_EQ(TempDir::read(n), "c\n");
  EXPECT_EQ(TempDir::read(n + ".1"), "b\n");
  EXPECT_EQ(TempDir::read(n + ".2"), "a\n");
}

TEST_F(LogFileTest, StandardStreamOnlyResetsTheCount) {
  NoxLog log;
  log.SetFileSwapping(3);
  log.SetLogFname("stderr");
  log.SetOutputLimit(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(log.Print("line\n").errCode, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "line\n");
  EXPECT_EQ(log.bytesWritten(), 5);
  EXPECT_STREQ(log.logFname(), "stderr");
  EXPECT_FALSE(exists("stderr.1"));
}

// A device named as the log is written as it is: the backup, the rotation
// through numbered files and a switch to another log neither move, remove
// nor replace it, and no backup or numbered file is made of it.
TEST_F(LogFileTest, DeviceIsWrittenAsItIsThroughBackupRotationAndSwitch) {
  const std::string dev = tmp_.file("null");
  QMX_MAKE_NULL_DEVICE_OR_SKIP(dev);
  const std::string bak = tmp_.file("null.bak");
  {
    NoxLog log;
    log.SetBackupFname(bak.c_str());
    log.SetFileSwapping(2);
    log.SetOutputLimit(0);  // every line rotates
    ASSERT_EQ(log.SetLogFname(dev.c_str()).errCode, 0);
    EXPECT_TRUE(qmx::test::isCharDevice(dev));
    EXPECT_FALSE(exists(bak));
    for (const char* line : {"a\n", "b\n", "c\n"}) EXPECT_EQ(log.Print("%s", line).errCode, 0);
    EXPECT_TRUE(qmx::test::isCharDevice(dev));
    EXPECT_FALSE(exists(dev + ".1"));
    EXPECT_FALSE(exists(dev + ".2"));
    // Unused logs are removed when the log moves on; a device is not.
    ASSERT_EQ(log.SetLogFname(tmp_.file("other.log").c_str()).errCode, 0);
    ASSERT_EQ(log.SetLogFname(dev.c_str()).errCode, 0);
    ASSERT_EQ(log.SetLogFname(tmp_.file("third.log").c_str()).errCode, 0);
    EXPECT_TRUE(qmx::test::isCharDevice(dev));
  }
  EXPECT_TRUE(qmx::test::isCharDevice(dev));
  EXPECT_FALSE(exists(bak));
  EXPECT_EQ(sink_.err(), "");
}

// A device at a backup or rotation name is never replaced by a regular log
// rolled onto it; each refusal is reported.
TEST_F(LogFileTest, DeviceAtBackupOrRotationNameIsNeverReplaced) {
  const std::string n = tmp_.write("d.log", "previous\n");
  QMX_MAKE_NULL_DEVICE_OR_SKIP(n + ".bak");
  QMX_MAKE_NULL_DEVICE_OR_SKIP(n + ".1");
  NoxLog log;
  log.SetBackupFname((n + ".bak").c_str());
  ASSERT_EQ(log.SetLogFname(n.c_str()).errCode, 0);
  log.SetFileSwapping(2);
  log.SetOutputLimit(0);
  log.Print("a\n");
  log.Print("b\n");
  EXPECT_TRUE(qmx::test::isCharDevice(n + ".bak"));
  EXPECT_TRUE(qmx::test::isCharDevice(n + ".1"));
  EXPECT_NE(sink_.err().find("Unable to create backup '" + n + ".bak'"), std::string::npos);
  EXPECT_NE(sink_.err().find("Unable to swap '" + n + "' to '" + n + ".1'"), std::string::npos);
}

// A FIFO with no reader is refused at once (code 3), never waited for.
TEST_F(LogFileTest, FifoWithoutReaderIsRefusedWithoutWaiting) {
  const std::string fifo = tmp_.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  qmx::test::Watchdog dog(std::chrono::seconds(10), "opening a FIFO without reader");
  NoxLog log;
  log.SetBackupFname(tmp_.file("pipe.bak").c_str());
  EXPECT_EQ(log.SetLogFname(fifo.c_str()), NoxErr(4, 3));
  EXPECT_NE(sink_.err().find("Unable to open file '" + fifo + "' for logging (errno = 6)"),
            std::string::npos);
  EXPECT_TRUE(qmx::test::isFifo(fifo));
  EXPECT_FALSE(exists(tmp_.file("pipe.bak")));
}

TEST_F(LogFileTest, OutputLimitInKilobytes) {
  NoxLog log;
  EXPECT_EQ(log.SetOutputLimit(10), 5000);  // 5120000 / 1024
  EXPECT_EQ(log.outputLimit(), 10240);
  EXPECT_EQ(log.SetOutputLimit(-1), 10);
  EXPECT_EQ(log.outputLimit(), -1);
  EXPECT_EQ(log.SetOutputLimit(5), -1);
}

std::vector<char*> argv(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (std::string& a : args) v.push_back(&a[0]);
  v.push_back(nullptr);
  return v;
}

TEST_F(LogFileTest, CommandLineOptionsApplyRightToLeft) {
  NoxLog log;
  std::string file = tmp_.file("cmd.log");
  std::vector<std::string> args = {"prog", "-x", "-T", "LOG=" + file + ",TIME_STAMPS=true"};
  auto v = argv(args);
  EXPECT_EQ(log.ReadCmdLine(static_cast<int>(args.size()), v.data()).errCode, 0);
  EXPECT_STREQ(log.logFname(), file.c_str());
  EXPECT_EQ(log.timeStamp(), 1);

  NoxLog l2;
  std::vector<std::string> a2 = {"prog", "-T", "OUTPUT_LIMIT=10,OUTPUT_LIMIT=20"};
  auto v2 = argv(a2);
  l2.ReadCmdLine(3, v2.data());
  EXPECT_EQ(l2.outputLimit(), 10 * 1024);  // the leftmost is applied last

  NoxLog l3;
  std::vector<std::string> a3 = {
      "prog", "-T",
      "TIME_STAMPS=true,FOO=1,CHECK_TRACES=yes,TRACES=A:B,FILE_SWAPPING=x,TIME_STAMPS_FORMAT=%T"};
  auto v3 = argv(a3);
  EXPECT_EQ(l3.ReadCmdLine(3, v3.data()), NoxErr(4, 1));
  EXPECT_EQ(sink_.err(), "\nLog file option 'FOO' not valid command line parameter\n");
  EXPECT_EQ(l3.timeStamp(), 0);    // left of the failure: not applied
  EXPECT_EQ(l3.checkTraces(), 0);  // "yes" does not start with t
  EXPECT_EQ(l3.TraceIsEnabled("B"), 1);
  EXPECT_EQ(l3.fileSwapping(), 0);  // non-numeric counts as 0
  EXPECT_STREQ(l3.timeStampFormat(), "%T");
}

TEST_F(LogFileTest, CommandLineErrors) {
  struct Row {
    int line;
    std::vector<std::string> args;
    int code;
    const char* message;
  } rows[] = {
      {__LINE__, {"prog", "-T"}, 1, "\nMissing logging options after -T command line parameter\n"},
      {__LINE__, {"prog", "-T", "LOG"}, 1, "\nLog file options must be in format NAME=VALUE\n"},
      {__LINE__,
       {"prog", "-T", "log=x"},
       1,
       "\nLog file option 'log' not valid command line parameter\n"},
      {__LINE__, {"prog", "x", "y"}, 0, ""},
      {__LINE__, {"-T", "LOG=/nonexistent/x"}, 0, ""},  // the program name is not looked at
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.line);
    busrt_test::SinkCapture sink;
    NoxLog log;
    auto v = argv(r.args);
    EXPECT_EQ(log.ReadCmdLine(static_cast<int>(r.args.size()), v.data()).errCode, r.code);
    EXPECT_EQ(sink.err(), r.message);
  }
}

TEST_F(LogFileTest, ConfigurationTokenOptions) {
  EnvGuard env("BUSRT_LOGDIR", tmp_.path().c_str());
  std::string cfg = tmp_.write("log.cf",
                               "logging {\n"
                               "  LOG $BUSRT_LOGDIR/cf.log;\n"
                               "  BACKUP $BUSRT_LOGDIR/cf.bak;\n"
                               "  FILE_SWAPPING 2;\n"
                               "  OUTPUT_LIMIT 4;\n"
                               "  TRACES \"A:B\";\n"
                               "  ERROR_TIME_STAMPS true;\n"
                               "  TIME_STAMPS_FORMAT \"%H:%M\";\n"
                               "}\n"
                               "other { OUTPUT_LIMIT 0; }\n");
  NoxCfile tree;
  ASSERT_EQ(tree.ReadFile(cfg.c_str(), nullptr), 1);
  NoxLog log;
  log.SetCheckTraces(1);
  EXPECT_EQ(log.ReadCfile(&tree, "logging").errCode, 0);
  EXPECT_STREQ(log.logFname(), tmp_.file("cf.log").c_str());
  EXPECT_STREQ(log.backupFname(), tmp_.file("cf.bak").c_str());
  EXPECT_EQ(log.fileSwapping(), 2);
  EXPECT_EQ(log.outputLimit(), 4096);
  EXPECT_EQ(log.TraceIsEnabled("B"), 1);
  EXPECT_EQ(log.checkTraces(), 0);  // absent CHECK_TRACES switches it off
  EXPECT_EQ(log.timeStamp(), 1);
  EXPECT_STREQ(log.timeStampFormat(), "%H:%M");

  // OUTPUT_LIMIT 0 is not applied; TIME_STAMPS absent means off.
  EXPECT_EQ(log.ReadCfileToken(tree.Find("other")).errCode, 0);
  EXPECT_EQ(log.outputLimit(), 4096);
  EXPECT_EQ(log.timeStamp(), 0);
}

TEST_F(LogFileTest, ConfigurationErrors) {
  NoxCfile tree;
  tree.AddChild("x", "1");
  NoxLog log;
  EXPECT_EQ(log.ReadCfile(nullptr, "x").errCode, 1);
  EXPECT_EQ(log.ReadCfile(&tree, nullptr).errCode, 1);
  EXPECT_EQ(log.ReadCfile(&tree, "nothere").errCode, 1);
  EXPECT_EQ(log.ReadCfileToken(nullptr).errCode, 1);
  EXPECT_EQ(sink_.err(),
            "\nNULL CFile pointer passed as argument\n"
            "\nMissing parent token name for Cfile options\n"
            "\nCould not find Cfile token 'nothere' in config file\n"
            "\nMissing parent token for Cfile options\n");

  // A LOG that cannot be opened makes the result 3.
  NoxCfile bad;
  bad.AddChild("opts", nullptr)->AddChild("LOG", "/no/such/dir/x.log");
  EXPECT_EQ(log.ReadCfile(&bad, "opts").errCode, 3);
}

}  // namespace
