#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "busmsg/cfile/cfile.h"
#include "busmsg/runtime/NoxIfTab.h"
#include "busmsg/runtime/NoxLocks.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/runtime/NoxPrint.h"
#include "busrt_test_util.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

using namespace qmx::nox;

namespace {

using qmx::test::EnvGuard;
using qmx::test::TempDir;
using qmx::test::Watchdog;

TEST(NoxLocksConcurrencyTest, EveryLockExcludesOtherThreads) {
  using Fn = int (*)();
  const std::pair<Fn, Fn> locks[] = {
      {NoxMsg_VodadLock, NoxMsg_VodadUnlock},
      {NoxMsg_TlineLock, NoxMsg_TlineUnlock},
      {NoxMsg_IformLock, NoxMsg_IformUnlock},
      {NoxSessionListLock, NoxSessionListUnlock},
      {NoxMsg_PrintLock, NoxMsg_PrintUnlock},
      {NoxOutputLock, NoxOutputUnlock},
      {NoxTransportLock, NoxTransportUnlock},
      {NoxDataDict_RefLock, NoxDataDict_RefUnlock},
      {NoxTlineDict_RefLock, NoxTlineDict_RefUnlock},
      {NoxMsg_GlobalQFDictLock, NoxMsg_GlobalQFDictUnlock},
      {NoxMsg_GlobalTLDictLock, NoxMsg_GlobalTLDictUnlock},
  };
  Watchdog dog(std::chrono::seconds(30), "lock exclusion");
  for (const auto& l : locks) {
    long counter = 0;  // guarded only by the lock under test
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          EXPECT_EQ(l.first(), 0);
          ++counter;
          EXPECT_EQ(l.second(), 0);
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 8000);
  }
}

TEST(NoxLocksConcurrencyTest, UnlockDelay) {
  Watchdog dog(std::chrono::seconds(10), "unlock delay");
  auto timeUnlock = [] {
    NoxTransportLock();
    auto start = std::chrono::steady_clock::now();
    NoxTransportUnlock();
    return std::chrono::steady_clock::now() - start;
  };
  // Below the second an unlock that slept would take.
  EXPECT_LT(timeUnlock(), std::chrono::milliseconds(900));
  NoxMsg_thread_unlock_delay = 1;
  std::atomic<bool> acquired{false};
  NoxTransportLock();
  std::thread other([&] {
    NoxTransportLock();
    acquired = true;
    NoxMsg_thread_unlock_delay = 0;
    NoxTransportUnlock();
  });
  auto start = std::chrono::steady_clock::now();
  NoxTransportUnlock();  // sleeps a second while still holding the mutex
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  other.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(NoxMsg_thread_unlock_delay, 0);
}

TEST(NoxOutputConcurrencyTest, LinesFromManyThreadsStayWhole) {
  TempDir tmp;
  NoxLog log;
  std::string p = tmp.file("mt.log");
  ASSERT_EQ(log.SetLogFname(p.c_str()).errCode, 0);
  log.SetId("mt");
  busrt_test::SinkCapture sink;
  NoxOutput.log = &log;
  Watchdog dog(std::chrono::seconds(30), "sink threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) NoxOutput.Out("thread %d line %d\nsecond part\n", t, i);
    });
  for (auto& th : threads) th.join();
  NoxOutput.log = nullptr;
  std::istringstream in(TempDir::read(p));
  std::string line;
  int count = 0;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    if (count % 2 == 0) {
      EXPECT_EQ(line.rfind("mt: thread ", 0), 0u) << line;
      seen.insert(line);
    } else {
      EXPECT_EQ(line, "    second part");
    }
    ++count;
  }
  EXPECT_EQ(count, 4000);
  EXPECT_EQ(seen.size(), 2000u);
}

// An attached log whose writes fail reports the failure through the sink it
// is attached to. The output lock is not recursive: the report must not wait
// for it again, nor loop through the failing log.
TEST(NoxOutputConcurrencyTest, FailingAttachedLogDoesNotDeadlock) {
  FILE* full = fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  fclose(full);
  NoxLog log;
  ASSERT_EQ(log.SetLogFname("/dev/full").errCode, 0);
  busrt_test::SinkCapture sink;
  NoxOutput.log = &log;
  {
    Watchdog dog(std::chrono::seconds(10), "failing attached log");
    NoxOutput.Err("first %d\n", 1);
    EXPECT_EQ(log.Print("direct\n").errCode, 4);  // through the log itself, then the sink
    NoxOutput.Out("second\n");
  }
  NoxOutput.log = nullptr;
  std::string err = sink.err();
  EXPECT_NE(err.find("\nWrite to log '/dev/full' failed (errno = 28)\n"), std::string::npos) << err;
  // The lock was released each time: another thread can take it.
  std::thread other([] {
    NoxOutputLock();
    NoxOutputUnlock();
  });
  other.join();
}

TEST(CfileConcurrencyTest, StatusIsPerThread) {
  Watchdog dog(std::chrono::seconds(30), "cfile status");
  TempDir tmp;
  std::string p = tmp.write("c.cf", "i 10; t text;");
  CFILE* h = cfile_create(p.c_str());
  ASSERT_NE(h, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      NoxCfileToken* tok = cfile_find(h, nullptr, t % 2 ? "t" : "i");
      for (int i = 0; i < 2000; ++i) {
        cfile_token_read(tok, CFILE_TYPE_INT);
        int want = t % 2 ? CFILE_ERR_IN_PARSE_FUNC : CFILE_OK;
        if (cfile_message != want) ++wrong;
        double* d = reinterpret_cast<double*>(cfile_token_read(tok, 0));
        if (t % 2 == 0 && (d == nullptr || reinterpret_cast<intptr_t>(d) != 10)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  cfile_destroy(h);
}

TEST(IfTabConcurrencyTest, FirstUseFromManyThreadsBuildsOnce) {
  TempDir tmp;
  std::string f = tmp.write("ifs", "le0 10.1.2.3 10.1.2.255 ffffff00\n");
  EnvGuard env("NOX_NETWORK_INTERFACES", f.c_str());
  iftab_reset();
  Watchdog dog(std::chrono::seconds(30), "iftab first use");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (inetif_addr_byifname("le0") == INETIF_NONE) ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  iftab_reset();
}

}  // namespace
