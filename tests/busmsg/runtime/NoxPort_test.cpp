/*
 * Checks the port helpers by what can be observed from outside: exact bytes in a buffer, the paths
 * offered to a callback, text sent to the output sink, and the state of the process. The byte
 * tests write with one accessor and read back with another or with memcmp, so two errors that
 * cancel out would still show. The path_do tests pass Recorder::fn, whose static fields carry the
 * wanted answer in and the tried paths out. Tests that change signal handling or privilege save
 * the old state first or work in a forked child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "busmsg/runtime/NoxPort.h"
#include "busrt_test_util.h"
#include "support/TempDir.h"

using namespace qmx::nox;

namespace {

using qmx::test::CwdGuard;
using qmx::test::EnvGuard;
using qmx::test::TempDir;

TEST(NoxPortTest, BigEndianAccessors) {
  // The same two bytes serve both readings: 0xFFFE is 65534 unsigned, and 65534 - 65536 = -2
  // signed.
  const unsigned char fffe[] = {0xFF, 0xFE};
  EXPECT_EQ(wqt_get_i16(fffe), -2);
  EXPECT_EQ(wqt_get_u16(fffe), 65534);

  // Nine bytes leave exactly eight after the odd start at buf + 1, enough for one double.
  unsigned char buf[9] = {};
  wqt_set_f64(buf + 1, 1.0);  // unaligned on purpose
  const unsigned char one[] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(buf + 1, one, 8), 0);
  EXPECT_EQ(wqt_get_f64(buf + 1), 1.0);

  wqt_set_i32(buf + 1, -123456);
  const unsigned char i32[] = {0xFF, 0xFE, 0x1D, 0xC0};
  EXPECT_EQ(memcmp(buf + 1, i32, 4), 0);
  EXPECT_EQ(wqt_get_i32(buf + 1), -123456);
  EXPECT_EQ(wqt_get_u32(buf + 1), 0xFFFE1DC0u);

  // -2.5f is 0xC0200000, so a big-endian store puts 0xC0 at the lowest address, buf[3].
  wqt_set_f32(buf + 3, -2.5f);
  EXPECT_EQ(wqt_get_f32(buf + 3), -2.5f);
  EXPECT_EQ(buf[3], 0xC0);

  wqt_set_i8(buf, -1);
  EXPECT_EQ(wqt_get_i8(buf), -1);
  EXPECT_EQ(wqt_get_u8(buf), 255);

  // Ports and addresses are copied unchanged.
  wqt_set_ipport(buf, 0x1234);
  EXPECT_EQ(wqt_get_ipport(buf), 0x1234);
  // Copying into a host integer shows that no swap took place; a big-endian store would read back
  // as 0x3412 on a little-endian host.
  uint16_t raw;
  memcpy(&raw, buf, 2);
  EXPECT_EQ(raw, 0x1234);
  wqt_set_ipaddr(buf + 1, 0xA0B0C0D0u);
  EXPECT_EQ(wqt_get_ipaddr(buf + 1), 0xA0B0C0D0u);
}

TEST(NoxPortTest, HostOrderAccessorsAndFloatSwaps) {
  unsigned char buf[12];
  set_unaligned_double(buf + 1, 6.25);
  EXPECT_EQ(get_unaligned_double(buf + 1), 6.25);
  // An 8-byte long starting at offset 3 ends at index 10, still inside the 12 bytes.
  set_unaligned_long(buf + 3, -7);
  EXPECT_EQ(get_unaligned_long(buf + 3), -7);
  set_unaligned_short(buf + 1, -3);
  EXPECT_EQ(get_unaligned_short(buf + 1), -3);
  set_unaligned_float(buf + 5, 0.5f);
  EXPECT_EQ(get_unaligned_float(buf + 5), 0.5f);

  for (double x : {0.0, -1.5, 1e300, std::numeric_limits<double>::denorm_min(), M_PI}) {
    EXPECT_EQ(ntohd(htond(x)), x);
  }
  // htond gives the swapped bits as an integer, not as a double. The literal holds on a
  // little-endian host, where its lowest byte, 3F, comes first in memory.
  EXPECT_EQ(htond(1.0), 0x000000000000F03FULL);  // network bytes 3F F0 ... in memory
  EXPECT_EQ(ntohf(htonf(3.25f)), 3.25f);

  unsigned char f[4];
  wqt_set_f32(f, 1.5f);
  // The call rewrites f in host order as well as returning the value, so f must be swapped back
  // before wqt_get_f32 can read it again.
  EXPECT_EQ(unaligned_ntohf_inplace(f), 1.5f);
  // Back to network order; the result is those bytes read as a host float.
  // (Two calls in one comparison would run in an unspecified order.)
  float back = unaligned_htonf_inplace(f);
  EXPECT_EQ(wqt_get_f32(f), 1.5f);
  EXPECT_EQ(std::memcmp(&back, f, 4), 0);
  unsigned char d[8];
  wqt_set_f64(d, -8.0);
  EXPECT_EQ(unaligned_ntohd_inplace(d), -8.0);
  unaligned_htond_inplace(d);
  EXPECT_EQ(wqt_get_f64(d), -8.0);
}

// Records every candidate path_do offers; succeeds for `accept`.
struct Recorder {
  // Static because path_do takes a plain function pointer; the contents outlive a test, so each
  // user clears them before its call.
  static std::vector<std::string> seen;
  static std::string accept;
  // A nonzero result ends the search and becomes path_do's own result; 0 makes it try the next
  // candidate.
  static int fn(const char* path, int arg) {
    seen.push_back(path);
    return accept == path ? arg : 0;
  }
};
std::vector<std::string> Recorder::seen;
std::string Recorder::accept;

// The low mode bits pick the order: 0 walks the list forwards, 1 backwards, 2 tries the first
// entry only, 3 all but the first. With PATH_DO_LITERAL the second argument is the list itself;
// without it, the name of an environment variable holding the list. File names that are absolute
// or start with "./" bypass the list.
TEST(NoxPortTest, PathDoCandidateOrder) {
  struct Row {
    int line;
    const char* file;
    const char* list;
    int mode;
    std::vector<std::string> want;
  } rows[] = {
      {__LINE__, "f", "a:b  c", 0 | PATH_DO_LITERAL, {"a/f", "b/f", "c/f"}},
      {__LINE__, "f", "a:b  c", 1 | PATH_DO_LITERAL, {"c/f", "b/f", "a/f"}},
      {__LINE__, "f", "a:b  c", 2 | PATH_DO_LITERAL, {"a/f"}},
      {__LINE__, "f", "a:b  c", 3 | PATH_DO_LITERAL, {"b/f", "c/f"}},
      {__LINE__, "f", " :\t\na\r", 0 | PATH_DO_LITERAL, {"a/f"}},  // leading separators
      {__LINE__, "f", "", 0 | PATH_DO_LITERAL, {"f"}},
      {__LINE__, "f", "", 2 | PATH_DO_LITERAL, {"f"}},
      {__LINE__, "f", "", 3 | PATH_DO_LITERAL, {}},
      {__LINE__, "./f", "a:b", 0 | PATH_DO_LITERAL, {"./f"}},
      {__LINE__, "/abs/f", "a:b", 0 | PATH_DO_LITERAL, {"/abs/f"}},
      {__LINE__, "C:\\f", "a:b", 0 | PATH_DO_LITERAL, {"C:\\f"}},
      {__LINE__, "\\f", "a:b", 0 | PATH_DO_LITERAL, {"\\f"}},
      {__LINE__, "f", "BUSRT_PATH_UNSET", 1, {"f"}},  // unset variable: the bare name
  };
  EnvGuard unset("BUSRT_PATH_UNSET", nullptr);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Recorder::seen.clear();
    Recorder::accept = "";
    // The callback refuses every candidate, so the whole order is recorded and the result stays 0.
    EXPECT_EQ(path_do(r.file, r.list, r.mode, Recorder::fn, 5, nullptr), 0);
    EXPECT_EQ(Recorder::seen, r.want);
  }
}

TEST(NoxPortTest, PathDoReturnsFirstSuccessAndItsPath) {
  EnvGuard list("BUSRT_LIST", "/a:/b:/c");
  Recorder::seen.clear();
  Recorder::accept = "/b/x.cf";
  // Receives an allocated copy of the successful path, which the caller must free.
  char* found = nullptr;
  EXPECT_EQ(path_do("x.cf", "BUSRT_LIST", 0, Recorder::fn, 9, &found), 9);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "/b/x.cf");
  free(found);
  // "/c/x.cf" is absent because the search stopped at the match.
  EXPECT_EQ(Recorder::seen, (std::vector<std::string>{"/a/x.cf", "/b/x.cf"}));
}

TEST(NoxPortTest, PathDoBoundsLongListsAndPaths) {
  busrt_test::SinkCapture sink;
  std::string longList(3000, 'd');
  Recorder::seen.clear();
  Recorder::accept = "";
  path_do("f", longList.c_str(), PATH_DO_LITERAL, Recorder::fn, 1, nullptr);
  EXPECT_EQ(sink.err(), "path_do error: pathname longer than 2046\n");
  ASSERT_EQ(Recorder::seen.size(), 1u);
  EXPECT_EQ(Recorder::seen[0].size(), 1023u);  // 2046 d's + "/f" cut to 1023
}

TEST(NoxPortTest, WqtFopenSearchesCfilePath) {
  TempDir a, b;
  std::string list = a.path() + ":" + b.path();
  EnvGuard env("cfile_path", list.c_str());
  b.write("x.cf", "hello");

  // x.cf exists only in the second directory, so the open must fail in the first and go on.
  FILE* fp = wqtFopen("x.cf", "r");
  ASSERT_NE(fp, nullptr);
  char buf[8] = {};
  EXPECT_EQ(fread(buf, 1, 5, fp), 5u);
  EXPECT_STREQ(buf, "hello");
  fclose(fp);

  // Writing goes to the first directory only.
  fp = wqtFopen("y.cf", "w");
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  EXPECT_EQ(access(a.file("y.cf").c_str(), F_OK), 0);
  EXPECT_NE(access(b.file("y.cf").c_str(), F_OK), 0);

  EXPECT_EQ(wqtFopen("missing.cf", "r"), nullptr);
}

TEST(NoxPortTest, PacketPrintRaw) {
  busrt_test::SinkCapture sink;
  unsigned char data[25];
  // The last value wraps: 24 * 11 = 264, which is 8 in a byte. That also shows how a single hex
  // digit is padded.
  for (int i = 0; i < 25; ++i) data[i] = static_cast<unsigned char>(i * 11);
  _noxPacketPrintRaw("pkt", data, 25);
  // Each row holds 20 bytes in groups of four behind a decimal offset, so 25 bytes give a full row
  // and one of five.
  std::string want =
      "-------------------- pkt, 25 bytes --------------------\n"
      "     0:   0  b 16 21  2c 37 42 4d  58 63 6e 79  84 8f 9a a5  b0 bb c6 d1\n"
      "    20:  dc e7 f2 fd   8 \n";
  EXPECT_EQ(sink.err(), want);
}

TEST(NoxPortTest, ProcessUtilities) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_NE(_noxSetCloseOnExec(fds[0]), -1);
  EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  close(fds[0]);
  close(fds[1]);

  // Kept so that the disposition can be put back once the checks are done.
  struct sigaction old;
  sigaction(SIGUSR2, nullptr, &old);
  EXPECT_EQ(_noxSetDefaultSignal(SIGUSR2), 1);
  struct sigaction now;
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  // A negative number is no valid signal, so the call must report failure with 0.
  EXPECT_EQ(_noxSetSignal(-5, nullptr), 0);
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(_noxBlockSignal(SIGUSR2), 1);

  char name[256];
  ASSERT_NE(_noxGetUserName(name, sizeof name), nullptr);
  EXPECT_GT(strlen(name), 0u);
  // Room for two characters and the terminator: a longer name has to be cut, not refused.
  char tiny[3];
  ASSERT_NE(_noxGetUserName(tiny, sizeof tiny), nullptr);
  EXPECT_LE(strlen(tiny), 2u);
  EXPECT_EQ(_noxGetUserName(nullptr, 10), nullptr);
}

TEST(NoxPortTest, RaisePriorityFailsSoftlyWithoutPrivilege) {
  // Run in a child: with privilege the call really changes the scheduling
  // class, which the test process must not keep.
  int niceBefore = getpriority(PRIO_PROCESS, 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The group is changed before the user, since a process that has given up root can no longer
  // change its group. The child reports through _exit codes, which also keeps it from running the
  // rest of the test program.
  if (pid == 0) {
    // Drop privilege first when running as root (exit 3: could not).
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    int r = _noxRaisePriority();
    // Refused, and the process keeps its scheduling class and nice value.
    _exit(r == -1 && sched_getscheduler(0) == SCHED_OTHER &&
                  getpriority(PRIO_PROCESS, 0) == niceBefore
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Code 3 must be handled before the check for 0, or a system that forbids the drop would count
  // as a failure.
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privilege here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
