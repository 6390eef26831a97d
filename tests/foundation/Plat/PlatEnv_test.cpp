// Environment defaults, signal installation and the memory hooks of the
// plain-function platform layer.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/Plat/PlatEnv.h"
#include "foundation/Plat/PlatMemory.h"
#include "foundation/Plat/PlatSignal.h"
#include "support/TempDir.h"

using qmx::support::platMemoryAlloc;
using qmx::support::platMemoryDealloc;
using qmx::support::dfltMemoryAlloc;
using qmx::support::dfltMemoryDealloc;
using qmx::support::setPlatMemory;
using qmx::support::clearPlatMemory;
using qmx::support::SIGNAL;

namespace {

using qmx::test::CwdGuard;
using qmx::test::EnvGuard;
using qmx::test::TempDirTest;

class KVTGetEnvTest : public TempDirTest {
 protected:
  KVTGetEnvTest() : cwd_(tmp_.path()) {}
  CwdGuard cwd_;
};

TEST_F(KVTGetEnvTest, ResolvesCurrentDirThenEnvironmentThenDefault) {
  // Each row names the variable, whether its file is in the cwd, its env value,
  // and what a 256-byte buffer receives.
  struct Row {
    int line;
    const char* name;
    const char* cwdFile;  // created in the cwd, or null
    const char* env;      // environment value, or null for unset
    int want;
    const char* text;
  };
  const Row rows[] = {
      {__LINE__, "IPCROUTE", nullptr, nullptr, 0, "/var/velmora/ipcroute"},
      {__LINE__, "PEXAPI_CONFIG", nullptr, nullptr, 0, "./pexapi.cnf"},
      {__LINE__, "MASTER_FID_FILE", nullptr, nullptr, 0, "./appendix_a"},
      {__LINE__, "ENUM_FILE", nullptr, nullptr, 0, "./enumtype.def"},
      {__LINE__, "WZTQ_PROTOCOLS", nullptr, nullptr, 0, "./WZTQ_PROTOCOLS"},
      // A file in the cwd wins over the environment; the bare name is given.
      {__LINE__, "PEXAPI_CONFIG", "pexapi.cnf", "/etc/p.cnf", 0, "pexapi.cnf"},
      {__LINE__, "IPCROUTE", "ipcroute", nullptr, 0, "ipcroute"},
      // Without the file the environment wins over the default.
      {__LINE__, "IPCROUTE", nullptr, "/r/route", 0, "/r/route"},
      // A file of another row does not count.
      {__LINE__, "IPCROUTE", "pexapi.cnf", nullptr, 0, "/var/velmora/ipcroute"},
      // Names outside the table: environment only.
      {__LINE__, "QMX_TEST_OTHER", nullptr, "abc", 0, "abc"},
      {__LINE__, "QMX_TEST_OTHER", nullptr, nullptr, -1, ""},
      // Case matters.
      {__LINE__, "ipcroute", nullptr, nullptr, -1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string file;
    if (r.cwdFile) file = tmp_.write(r.cwdFile, "x");
    EnvGuard env(r.name, r.env);
    char buf[256];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(r.want, KVTGetEnv(r.name, buf, sizeof buf));
    EXPECT_STREQ(r.text, buf);
    if (!file.empty()) unlink(file.c_str());
  }
}

TEST_F(KVTGetEnvTest, SizeConventionForEachStep) {
  // For each step: a size query, an exact fit, one byte short and 65536 (which
  // counts as 0). `needed` includes the terminator.
  struct Step {
    int line;
    const char* name;
    const char* cwdFile;
    const char* env;
    int needed;
    const char* text;
  };
  const Step steps[] = {
      {__LINE__, "PEXAPI_CONFIG", "pexapi.cnf", nullptr, 11, "pexapi.cnf"},
      {__LINE__, "QMX_TEST_OTHER", nullptr, "abc", 4, "abc"},
      {__LINE__, "IPCROUTE", nullptr, nullptr, 22, "/var/velmora/ipcroute"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    std::string file;
    if (s.cwdFile) file = tmp_.write(s.cwdFile, "x");
    EnvGuard env(s.name, s.env);
    std::vector<char> buf(s.needed + 8, 'Z');

    EXPECT_EQ(s.needed, KVTGetEnv(s.name, nullptr, 0));
    EXPECT_EQ(0, KVTGetEnv(s.name, buf.data(), s.needed));
    EXPECT_STREQ(s.text, buf.data());
    EXPECT_EQ(s.needed, KVTGetEnv(s.name, buf.data(), s.needed - 1));
    EXPECT_STREQ("", buf.data());
    EXPECT_EQ(s.needed, KVTGetEnv(s.name, buf.data(), 65536));
    EXPECT_STREQ("", buf.data());
    // 65536 + needed is read as needed.
    EXPECT_EQ(0, KVTGetEnv(s.name, buf.data(), 65536 + s.needed));
    EXPECT_STREQ(s.text, buf.data());
    if (!file.empty()) unlink(file.c_str());
  }
}

TEST_F(KVTGetEnvTest, SizeOnlyReportEndsTheLookup) {
  // The cwd file is found but does not fit: the environment is not tried.
  tmp_.write("appendix_a", "x");
  EnvGuard env("MASTER_FID_FILE", "a");
  char buf[4] = "ZZZ";
  EXPECT_EQ(11, KVTGetEnv("MASTER_FID_FILE", buf, sizeof buf));
  EXPECT_STREQ("", buf);
}

TEST_F(KVTGetEnvTest, RefusalsAndSingleSteps) {
  EnvGuard env("IPCROUTE", "/env/route");
  char buf[64];
  EXPECT_EQ(-1, KVTGetEnv("IPCROUTE", nullptr, 10));  // null buffer, size
  EXPECT_EQ(-1, KVTGetEnvVal(nullptr, "IPCROUTE", buf, sizeof buf));
  EXPECT_STREQ("", buf);
  int ctx = 0;
  EXPECT_EQ(-1, KVTGetEnvVal(&ctx, nullptr, buf, sizeof buf));
  EXPECT_EQ(0, KVTGetEnvVal(&ctx, "IPCROUTE", buf, sizeof buf));
  EXPECT_STREQ("/env/route", buf);

  EXPECT_EQ(-1, KVTGetInCurrentDir("IPCROUTE", buf, sizeof buf));  // no file
  tmp_.write("ipcroute", "x");
  EXPECT_EQ(0, KVTGetInCurrentDir("IPCROUTE", buf, sizeof buf));
  EXPECT_STREQ("ipcroute", buf);
  EXPECT_EQ(-1, KVTGetInCurrentDir("QMX_TEST_OTHER", buf, sizeof buf));
  // A FIFO under a well-known name is not a file to read: it is passed over
  // at once instead of blocking the lookup until a writer appears.
  ASSERT_EQ(0, mkfifo(tmp_.file("enumtype.def").c_str(), 0600));
  EXPECT_EQ(-1, KVTGetInCurrentDir("ENUM_FILE", buf, sizeof buf));

  EXPECT_EQ(0, KVTGetEnvVar("IPCROUTE", buf, sizeof buf));
  EXPECT_STREQ("/env/route", buf);
  EXPECT_EQ(0, KVTGetEnvDefault("IPCROUTE", buf, sizeof buf));
  EXPECT_STREQ("/var/velmora/ipcroute", buf);
  EXPECT_EQ(-1, KVTGetEnvDefault("QMX_TEST_OTHER", buf, sizeof buf));
}

TEST_F(KVTGetEnvTest, ValueTooLongForA16BitResultIsRefusedNotWrapped) {
  // 70000 characters need 70001 bytes: the 16-bit arithmetic would report
  // 4465 and then copy 70001 bytes into a 4466-byte buffer.
  std::string big(70000, 'v');
  EnvGuard env("QMX_TEST_OTHER", big.c_str());
  std::vector<char> buf(4466, 'Z');
  EXPECT_EQ(-1, KVTGetEnv("QMX_TEST_OTHER", buf.data(), static_cast<int>(buf.size())));
  EXPECT_STREQ("", buf.data());
  EXPECT_EQ(-1, KVTGetEnv("QMX_TEST_OTHER", nullptr, 0));
  // 40000 bytes fit a 65535-byte buffer.
  std::string mid(39999, 'm');
  EnvGuard env2("QMX_TEST_OTHER", mid.c_str());
  std::vector<char> large(65535, 'Z');
  EXPECT_EQ(0, KVTGetEnv("QMX_TEST_OTHER", large.data(), 65535));
  EXPECT_EQ(mid, std::string(large.data()));
}

// Counts the hook calls and remembers the last block, so a test can release
// the block the environment keeps after it has removed the entry.
int g_allocs = 0;
int g_frees = 0;
void* g_lastBlock = nullptr;
bool g_failAlloc = false;
void* countingAlloc(int32_t n) {
  ++g_allocs;
  if (g_failAlloc) return nullptr;
  g_lastBlock = malloc(n);
  return g_lastBlock;
}
void countingDealloc(void* p) {
  ++g_frees;
  free(p);
}

class PlatMemoryTest : public ::testing::Test {
 protected:
  PlatMemoryTest() {
    g_allocs = g_frees = 0;
    g_lastBlock = nullptr;
    g_failAlloc = false;
    setPlatMemory(countingAlloc, countingDealloc);
  }
  ~PlatMemoryTest() override { clearPlatMemory(); }
};

TEST_F(PlatMemoryTest, SetEnvComposesEntryThroughTheHook) {
  {
    EnvGuard env("QMX_TEST_SET", nullptr);
    EXPECT_EQ(0, KVTSetEnv("QMX_TEST_SET", "v1"));
    EXPECT_EQ(1, g_allocs);
    EXPECT_STREQ("v1", getenv("QMX_TEST_SET"));
    EXPECT_STREQ("QMX_TEST_SET=v1", static_cast<char*>(g_lastBlock));
  }
  // The guard removed the entry; the block is ours to release again.
  free(g_lastBlock);

  EXPECT_EQ(-1, KVTSetEnv(nullptr, "x"));
  EXPECT_EQ(-1, KVTSetEnv("A", nullptr));
  EXPECT_EQ(-1, KVTSetEnv("", "x"));
  EXPECT_EQ(-1, KVTSetEnv("QMX_A=B", "x"));  // would set QMX_A instead
  int c = 0;
  EXPECT_EQ(-1, KVTSetEnvVal(&c, nullptr, "QMX_TEST_SET", "x"));
  EXPECT_EQ(-1, KVTSetEnvVal(nullptr, &c, "QMX_TEST_SET", "x"));
  EXPECT_EQ(1, g_allocs);

  g_failAlloc = true;
  EnvGuard env("QMX_TEST_SET", "old");
  EXPECT_EQ(-1, KVTSetEnvVar("QMX_TEST_SET", "new"));
  EXPECT_STREQ("old", getenv("QMX_TEST_SET"));
}

TEST_F(PlatMemoryTest, ClearRestoresTheCLibrary) {
  void* p = platMemoryAlloc(16);
  EXPECT_EQ(1, g_allocs);
  platMemoryDealloc(p);
  EXPECT_EQ(1, g_frees);
  clearPlatMemory();
  EXPECT_EQ(&dfltMemoryAlloc, platMemoryAlloc);
  EXPECT_EQ(&dfltMemoryDealloc, platMemoryDealloc);
  p = platMemoryAlloc(16);
  ASSERT_NE(nullptr, p);
  platMemoryDealloc(p);
  EXPECT_EQ(1, g_allocs);
  EXPECT_EQ(nullptr, dfltMemoryAlloc(-1));
}

void handlerA(int) {}
void handlerB(int) {}

class SignalTest : public ::testing::Test {
 protected:
  SignalTest() { sigaction(SIGUSR1, nullptr, &saved_); }
  ~SignalTest() override { sigaction(SIGUSR1, &saved_, nullptr); }
  static struct sigaction current() {
    struct sigaction a;
    sigaction(SIGUSR1, nullptr, &a);
    return a;
  }
  struct sigaction saved_;
};

TEST_F(SignalTest, SignalRangeMaskAndRestart) {
  for (int bad : {0, 50, -1}) {
    SCOPED_TRACE(bad);
    errno = 0;
    EXPECT_EQ(SIG_ERR, SIGNAL(bad, handlerA));
    EXPECT_EQ(EINVAL, errno);
  }
  // 49 reaches sigaction (which knows the number as a real-time signal).
  struct sigaction save49;
  sigaction(49, nullptr, &save49);
  EXPECT_NE(SIG_ERR, SIGNAL(49, handlerA));
  sigaction(49, &save49, nullptr);

  SIGNAL(SIGUSR1, handlerA);
  EXPECT_EQ(reinterpret_cast<kvt_sig_handler_t>(handlerA), SIGNAL(SIGUSR1, handlerB));
  struct sigaction a = current();
  EXPECT_EQ(reinterpret_cast<kvt_sig_handler_t>(handlerB), a.sa_handler);
  EXPECT_TRUE(a.sa_flags & SA_RESTART);
  EXPECT_EQ(1, sigismember(&a.sa_mask, SIGUSR1));
  EXPECT_EQ(0, sigismember(&a.sa_mask, SIGUSR2));
}

TEST_F(SignalTest, SetSigHandlerFlagsAndMask) {
  struct Row {
    int line;
    int flags;
    bool restart;
  };
  const Row rows[] = {
      {__LINE__, 1, true}, {__LINE__, 2, false}, {__LINE__, 3, true}, {__LINE__, 0, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(1, kvt_set_sig_handler(SIGUSR1, handlerA, nullptr, r.flags));
    struct sigaction a = current();
    EXPECT_EQ(r.restart, (a.sa_flags & SA_RESTART) != 0);
    EXPECT_EQ(0, sigismember(&a.sa_mask, SIGUSR1));
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  EXPECT_EQ(1, kvt_set_sig_handler(SIGUSR1, SIG_IGN, &set, 0));
  struct sigaction a = current();
  EXPECT_EQ(SIG_IGN, a.sa_handler);
  EXPECT_EQ(1, sigismember(&a.sa_mask, SIGUSR2));
  EXPECT_EQ(0, kvt_set_sig_handler(SIGKILL, handlerA, nullptr, 0));
  EXPECT_EQ(0, kvt_set_sig_handler(0, handlerA, nullptr, 0));
}

}  // namespace
