#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ipc/wipc.h"
#include "pex/cpex/Cpex.h"
#include "support/SpecialFile.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::CwdGuard;
using qmx::test::drainReader;
using qmx::test::EnvGuard;
using qmx::test::TempDir;

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

std::string defaultName() { return "PEX_elog" + std::to_string(getpid()); }

class ErrlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    T2_pex_appl.errlog_path[0] = '\0';
    T2_pex_appl.errlog_limit = CPEX_ERRLOG_DEFAULT_LIMIT;
    T2_pex_appl.flags &= ~static_cast<uint32_t>(CPEX_FLAG_LOG_DISABLED);
    pex_errno = 0;
  }
  TempDir dir_;
  CwdGuard cwd_{dir_.path()};
};

TEST_F(ErrlogTest, DirectoryHoldsTheDefaultFileAndSmallLimitsAreRaised) {
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, dir_.path().c_str(), 5000), 0);
  EXPECT_EQ(T2_pex_appl.errlog_limit, 10000);
  std::string path = dir_.file(defaultName());
  EXPECT_EQ(std::string(T2_pex_appl.errlog_path), path);
  EXPECT_NE(TempDir::read(path).find("WARNING parameter lErrLogSize is < PEX_MIN_LOG_FILE_SIZE"),
            std::string::npos);
  EXPECT_TRUE(T2_pex_appl.flags & CPEX_FLAG_LOG_SWITCH1);
  EXPECT_TRUE(T2_pex_appl.flags & CPEX_FLAG_LOG_SWITCH2);
}

TEST_F(ErrlogTest, RefusedNamesKeepThePreviousLog) {
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "first.log", 20000), 0);
  std::string longName(1021, 'n');
  EXPECT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, longName.c_str(), 20000), -1);
  EXPECT_EQ(pex_errno, 40);
  EXPECT_STREQ(T2_pex_appl.errlog_path, "first.log");
  EXPECT_NE(TempDir::read(dir_.file("first.log")).find("The file name length is <1021> bytes"),
            std::string::npos);
  EXPECT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "no/such/dir/x.log", 20000), -1);
  EXPECT_NE(TempDir::read(dir_.file("first.log")).find("Can't open :no/such/dir/x.log:"),
            std::string::npos);
  EXPECT_EQ(Cpex_errlog(16, nullptr, 0), -1);
  EXPECT_EQ(pex_errno, 15);  // undefined flag bits
}

TEST_F(ErrlogTest, LogThatIsALinkIsNotFollowed) {
  std::string target = dir_.write("target", "");
  ASSERT_EQ(symlink(target.c_str(), dir_.file("link.log").c_str()), 0);
  EXPECT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "link.log", 20000), -1);
  EXPECT_EQ(TempDir::read(target), "");
}

// A FIFO with no reader named as the log is never waited for and is left
// as it is. It is said once, in the log used before, however often it is
// named again (each connect attempt names it); it is the log from then on,
// and the texts that came before a reader are counted, the count going to
// the reader before the next text.
TEST_F(ErrlogTest, AFifoWithNoReaderIsSaidOnceAndCountsTheTextsUntilOneComes) {
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "first.log", 20000), 0);
  ASSERT_EQ(mkfifo(dir_.file("pipe").c_str(), 0600), 0);
  {
    qmx::test::Watchdog dog(std::chrono::seconds(10), "error log naming a FIFO");
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "pipe", 20000), 0);
      EXPECT_EQ(Cwrite_errlog("a text of an attempt\n"), 0);
    }
  }
  EXPECT_TRUE(qmx::test::isFifo(dir_.file("pipe")));
  EXPECT_STREQ(T2_pex_appl.errlog_path, "pipe");
  const std::string said = "pex_errlog(): Can't open :pipe:";
  const std::string first = TempDir::read(dir_.file("first.log"));
  ASSERT_NE(first.find(said), std::string::npos) << first;
  EXPECT_EQ(first.find(said, first.find(said) + 1), std::string::npos) << "said once:\n" << first;
  EXPECT_EQ(first.find("a text of an attempt"), std::string::npos) << first;

  const int reader = open(dir_.file("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "pipe", 20000), 0);
  EXPECT_EQ(Cwrite_errlog("the first text read\n"), 0);
  EXPECT_EQ(drainReader(reader),
            "\npex_errlog(): 3 texts dropped while :pipe: took no more\n\nthe first text read\n");
  close(reader);
  EXPECT_EQ(TempDir::read(dir_.file("first.log")), first) << "nothing more said";
}

// What each kind of target named as the error log gets. A device and a FIFO
// with a reader are written as they are and stay; the file the set-up made
// and left empty goes until a text comes, while a user's own file, empty
// too, is written as it is (same file, same mode); a link is refused with
// the message in the log used before.
TEST_F(ErrlogTest, TargetsTable) {
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "first.log", 20000), 0);
  using Kind = qmx::test::LogTarget;
  constexpr Kind Regular = Kind::kRegular, OwnFile = Kind::kOwnFile, Device = Kind::kDevice,
                 FifoWithReader = Kind::kFifo, Link = Kind::kLink;
  struct Row {
    int line;
    Kind kind;
    const char* name;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, Regular, "plain.log"},
      {__LINE__, OwnFile, "own.log"},
      {__LINE__, Device, "null"},
      {__LINE__, FifoWithReader, "pipe"},
      {__LINE__, Link, "link.log"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const std::string path = dir_.file(r.name);
    int reader = -1;
    const std::string whyNot = qmx::test::makeLogTarget(r.kind, path, dir_.file("target"), &reader);
    if (!whyNot.empty()) {
      ASSERT_EQ(r.kind, Device) << whyNot;  // making a device node may be forbidden
      std::printf("row skipped: %s\n", whyNot.c_str());
      continue;
    }
    struct stat own = {};
    if (r.kind == OwnFile) ASSERT_EQ(stat(path.c_str(), &own), 0);
    // The user's file: there, the same file, its mode kept.
    const auto expectOwnFileAsItWas = [&] {
      struct stat now;
      ASSERT_EQ(stat(path.c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, own.st_ino);
      EXPECT_EQ(now.st_mode & 07777, 0600u);
    };
    qmx::test::Watchdog dog(std::chrono::seconds(10), "error log set-up");
    const int rc = Cpex_errlog(CPEX_ERRLOG_ALL, r.name, 20000);
    if (r.kind == Link) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(pex_errno, 40);
      EXPECT_NE(TempDir::read(dir_.file("first.log")).find("Can't open :link.log:"),
                std::string::npos);
      EXPECT_EQ(TempDir::read(dir_.file("target")), "");
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(T2_pex_appl.errlog_path, r.name);
    if (r.kind == Regular) EXPECT_FALSE(exists(path));  // left empty by the set-up
    if (r.kind == OwnFile) expectOwnFileAsItWas();
    if (r.kind == Device) EXPECT_TRUE(qmx::test::isCharDevice(path));
    if (r.kind == FifoWithReader) EXPECT_TRUE(qmx::test::isFifo(path));
    Cwrite_errlog("an entry\n");
    EXPECT_FALSE(T2_pex_appl.flags & CPEX_FLAG_LOG_DISABLED);
    if (r.kind == Regular || r.kind == OwnFile) EXPECT_EQ(TempDir::read(path), "an entry\n");
    if (r.kind == OwnFile) expectOwnFileAsItWas();
    if (r.kind == Device) EXPECT_TRUE(qmx::test::isCharDevice(path));
    if (r.kind == FifoWithReader) {
      char buffer[64] = {};
      EXPECT_EQ(read(reader, buffer, sizeof buffer - 1), 9);
      EXPECT_STREQ(buffer, "an entry\n");
      EXPECT_TRUE(qmx::test::isFifo(path));
      close(reader);
    }
    ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "first.log", 20000), 0);
  }
}

// A device that refuses every write (one always full): the first refusal
// is said once on stderr, naming the log and the reason; the log stays on.
TEST_F(ErrlogTest, ADeviceThatRefusesEveryWriteIsSaidOnceOnStderr) {
  // A name of its own each time: the process keeps a device log by name.
  static int run = 0;
  const std::string name = "full" + std::to_string(++run);
  const std::string path = dir_.file(name);
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "mknod " << path << ": " << strerror(errno) << " (making a device needs root)";
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, name.c_str(), 20000), 0);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) Cwrite_errlog("an entry\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pex_errlog(): Can't write :" + name + ": (" + std::string(strerror(ENOSPC)) +
                ": the texts it does not take are dropped and counted)\n");
  EXPECT_FALSE(T2_pex_appl.flags & CPEX_FLAG_LOG_DISABLED);
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "first.log", 20000), 0);
}

// A FIFO whose reader stops reading never holds the caller: the entries it
// has no room for are dropped (the log stays on), and the count of them
// comes before the first entry it takes again.
TEST_F(ErrlogTest, StalledFifoDropsEntriesAndCountsThem) {
  const std::string path = dir_.file("pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "pipe", 20000), 0);
  const std::string entry = std::string(999, 'e') + "\n";
  int dropped = 0;
  {
    qmx::test::Watchdog dog(std::chrono::seconds(10), "error log to a stalled FIFO");
    // 100 entries of 1000 bytes: more than the FIFO holds.
    for (int i = 0; i < 100; ++i) Cwrite_errlog(entry.c_str());
  }
  EXPECT_FALSE(T2_pex_appl.flags & CPEX_FLAG_LOG_DISABLED);
  std::string got;
  char buffer[65536];
  ssize_t n;
  while ((n = read(reader, buffer, sizeof buffer)) > 0) got.append(buffer, n);
  // Whole entries only, and no count while the FIFO has no room.
  const int taken = static_cast<int>(got.size() / entry.size());
  std::string whole;
  for (int i = 0; i < taken; ++i) whole += entry;
  EXPECT_TRUE(got == whole) << got.size() << " bytes: " << got.substr(got.size() - 200);
  dropped = 100 - taken;
  EXPECT_GT(dropped, 0);
  Cwrite_errlog("after\n");
  got.clear();
  while ((n = read(reader, buffer, sizeof buffer)) > 0) got.append(buffer, n);
  EXPECT_EQ(got, "\npex_errlog(): " + std::to_string(dropped) +
                     " texts dropped while :pipe: took no more\n\nafter\n");
  close(reader);
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "first.log", 20000), 0);
}

// Every text a stalled FIFO lost is in the count it gets once it takes
// texts again, whatever set-ups came between: each mount of each connection
// sets the log up again, with the same name or another connection's.
TEST_F(ErrlogTest, TheDroppedCountCoversEverySetUpInBetween) {
  const std::string path = dir_.file("pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string entry = std::string(999, 'e') + "\n";
  int written = 0;
  {
    qmx::test::Watchdog dog(std::chrono::seconds(10), "error log to a stalled FIFO");
    for (int mount = 0; mount < 20; ++mount) {
      ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "pipe", 20000), 0);
      for (int i = 0; i < 10; ++i, ++written) Cwrite_errlog(entry.c_str());
      ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "other.log", 20000), 0);
      Cwrite_errlog("elsewhere\n");
    }
  }
  const int dropped = written - static_cast<int>(drainReader(reader).size() / entry.size());
  ASSERT_GT(dropped, 100);
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "pipe", 20000), 0);
  Cwrite_errlog("after\n");
  EXPECT_EQ(drainReader(reader), "\npex_errlog(): " + std::to_string(dropped) +
                                     " texts dropped while :pipe: took no more\n\nafter\n");
  // Reported once: the next text comes alone.
  Cwrite_errlog("again\n");
  EXPECT_EQ(drainReader(reader), "again\n");
  close(reader);
  EXPECT_EQ(TempDir::read(dir_.file("other.log")).size(), 20 * std::string("elsewhere\n").size());
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "first.log", 20000), 0);
}

// A FIFO named as the log stays open from its set-up on: its reader never
// reaches the end while the log is on, a reader that goes and a later one
// lose nothing uncounted, and a set-up while no reader is there keeps the
// log. What went while no one read is counted once, in the line before the
// next text a reader gets.
TEST_F(ErrlogTest, FifoReadersThatGoAndComeLoseOnlyCountedTexts) {
  const std::string path = dir_.file("pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  qmx::test::Watchdog dog(std::chrono::seconds(10), "error log FIFO readers");
  int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "pipe", 20000), 0);
  Cwrite_errlog("one\n");
  Cwrite_errlog("two\n");
  EXPECT_EQ(drainReader(reader), "one\ntwo\n");
  char byte;
  errno = 0;
  EXPECT_EQ(read(reader, &byte, 1), -1) << "the reader reached the end of the log";
  EXPECT_EQ(errno, EAGAIN);
  close(reader);  // the reader goes
  for (int i = 0; i < 5; ++i) Cwrite_errlog("unread\n");
  // A set-up while no one reads (the next mount) keeps the log.
  EXPECT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "pipe", 20000), 0);
  EXPECT_STREQ(T2_pex_appl.errlog_path, "pipe");
  Cwrite_errlog("unread\n");
  EXPECT_FALSE(T2_pex_appl.flags & CPEX_FLAG_LOG_DISABLED);
  reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // a later reader
  ASSERT_GE(reader, 0);
  Cwrite_errlog("three\n");
  Cwrite_errlog("four\n");
  EXPECT_EQ(drainReader(reader),
            "\npex_errlog(): 6 texts dropped while :pipe: took no more\n\nthree\nfour\n");
  EXPECT_EQ(read(reader, &byte, 1), -1);
  close(reader);
  EXPECT_FALSE(exists(dir_.file(defaultName())));
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "first.log", 20000), 0);
}

TEST_F(ErrlogTest, RollsOverWithinTheMarginOfTheLimit) {
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "roll.log", 10000), 0);
  dir_.write("roll.log", std::string(8000, 'a'));
  std::string text(300, 'b');
  Cwrite_errlog(text.c_str());  // 8300 + 1800 >= 10000
  std::string old = TempDir::read(dir_.file("roll.log.old"));
  EXPECT_EQ(old.size(), 8300u);
  EXPECT_EQ(old.substr(8000), text);
  EXPECT_EQ(TempDir::read(dir_.file("roll.log")), "");
  Cwrite_errlog("next");
  EXPECT_EQ(TempDir::read(dir_.file("roll.log")), "next");
}

TEST_F(ErrlogTest, FailedAppendSilencesUntilSetUpAgain) {
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "gone.log", 20000), 0);
  ASSERT_EQ(mkdir(dir_.file("gone.log").c_str(), 0700), 0);  // appends cannot open it
  Cwrite_errlog("lost");
  EXPECT_TRUE(T2_pex_appl.flags & CPEX_FLAG_LOG_DISABLED);
  rmdir(dir_.file("gone.log").c_str());
  Cwrite_errlog("still silent");
  EXPECT_FALSE(exists(dir_.file("gone.log")));
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "gone.log", 20000), 0);
  Cwrite_errlog("back");
  EXPECT_EQ(TempDir::read(dir_.file("gone.log")), "back");
}

TEST(CpexErrors, ProcErrFormatsTheRowAndMapsIpcCodes) {
  EXPECT_STREQ(proc_err(84, 3, "PEX_MT_ITEM_IMAGE", "SVC", "IBM"), "PEX_MT_ITEM_IMAGE");
  EXPECT_EQ(pex_errno, 43);
  EXPECT_EQ(std::string(T2_pex_appl.error_text),
            "pex_errno = 43 on channel = 3\nmessage   = PEX_MT_ITEM_IMAGE\nsource    = SVC\nitem   "
            "   = IBM\n" +
                std::string(T2_err_map[84].text) + "\n");
  proc_err(219, 1, nullptr, nullptr, nullptr);  // outside the table: nothing changes
  EXPECT_EQ(pex_errno, 43);
  EXPECT_EQ(T2_err_map[217].error_number, 11);
  EXPECT_STREQ(cpex_error_name(3), "NET_DOWN");
  EXPECT_STREQ(cpex_error_name(45), "NO_RESPONSE");

  wipcError err;
  Cwipc_error_init(&err);
  EXPECT_EQ(err.code, 1);
  EXPECT_STREQ(err.text, " ");
  err.code = 5;
  snprintf(err.text, sizeof err.text, "session is NULL");
  EXPECT_EQ(process_ipc_error(2, 0, &err), 15);
  EXPECT_EQ(pex_errno, 15);
  EXPECT_EQ(std::string(T2_pex_appl.error_text),
            "pex_errno = 15 on channel = 2\nsession is NULL\nwipc_errno = 5  sys_errno = 0\n");
  EXPECT_EQ(process_ipc_error(2, 3, &err), 3);
  EXPECT_EQ(process_ipc_error(2, 0, nullptr), 0);
  EXPECT_EQ(pex_errno, 3);
}

TEST(CpexTrace, SwitchingTheTraceFile) {
  TempDir dir;
  CwdGuard cwd(dir.path());
  EXPECT_EQ(Cpex_trace(0, 0, 16), -1);
  EXPECT_EQ(pex_errno, 15);
  ASSERT_EQ(Cpex_trace(0, 0, 3), 0);
  EXPECT_TRUE(exists(dir.file("IPCTRACE" + std::to_string(getpid()))));
  EXPECT_EQ(T2_pex_appl.trace_limit, 100000);
  EXPECT_EQ(Cpex_trace(0, 50000, 1), 0);
  EXPECT_EQ(T2_pex_appl.trace_limit, 100000);
  EXPECT_EQ(Cpex_trace(0, 0, 0), 0);
  EXPECT_EQ(T2_pex_appl.trace_file, nullptr);
  T2_pex_appl.trace_name[0] = '\0';
}

TEST(CpexProtocols, ListLines) {
  struct Row {
    int line;
    const char* in;
    int id;
    const char* name;
  };
  const Row rows[] = {
      {__LINE__, "0x0010 \"ABCDE\"", 16, "ABCDE"},
      {__LINE__, "  0a\t\"x\"", 10, "x"},
      {__LINE__, "0x0 \"zero\"", 0, ""},  // id 0 is not a protocol
      {__LINE__, "x10 \"name\"", 0, ""},  // must start with 0
      {__LINE__, "0x11 name", 0, ""},     // name must be quoted
      {__LINE__, "0x11 \"open", 0, ""},   // name never closed
      {__LINE__, "# 0x12 \"c\"", 0, ""},  // comment
      {__LINE__, "0x13 \"abcdefghijklmnopqrstuvwxyz0123\"", 0x13, "abcdefghijklmnopqrstuvwx"},
      {__LINE__, "0x14 \"a\\\"b\"", 0x14, "a\"b"},  // backslash keeps the quote
      {__LINE__, "0x1ffff \"big\"", 0, ""},         // does not fit 16 bits
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    char name[64];
    EXPECT_EQ(ParseZUNFLine(name, r.in), r.id);
    EXPECT_STREQ(name, r.name);
  }
}

TEST(CpexProtocols, LoadSortAndSearch) {
  TempDir dir;
  {
    EnvGuard env("WZTQ_PROTOCOLS", nullptr);
    EXPECT_EQ(ReadZUNF(""), 0);
  }
  std::string body = "# list\n0x30 \"ZED\"\n0x10 \"ALPHA\"\nbad line\n0x20 \"MID\"\n" +
                     std::string(100, ' ') + "0x40 \"LONG\"\n";
  std::string path = dir.write("protos", body);
  EnvGuard env("WZTQ_PROTOCOLS", path.c_str());
  Pconfig_tabsz = ReadZUNF(nullptr);
  ASSERT_EQ(Pconfig_tabsz, 3);
  EXPECT_EQ(ID2proto[0].id, 0x10);
  EXPECT_STREQ(proto2ID[2].name, "ZED");
  EXPECT_STREQ(ID2proto[ID_search(0x20)].name, "MID");
  EXPECT_EQ(ID_search(0x40), -1);
  EXPECT_EQ(proto2ID[proto_search("ALPHA")].id, 0x10);
  EXPECT_EQ(proto_search("NONE"), -1);

  std::string many;
  for (int i = 1; i <= 300; ++i)
    many += "0x" + std::to_string(i) + " \"P" + std::to_string(i) + "\"\n";
  EXPECT_EQ(ReadZUNF(dir.write("many", many).c_str()), 256);
  Pconfig_tabsz = 0;
}

}  // namespace
