// The error log's count of texts a stalled FIFO lost, kept by threads that
// write at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pex/cpex/Cpex.h"
#include "support/TempDir.h"
#include "support/SpecialFile.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::CwdGuard;
using qmx::test::drainReader;
using qmx::test::TempDir;


// Every text is either taken whole or counted as lost, once.
TEST(ErrlogConcurrency, TextsLostByThreadsWritingAtOnceAreAllCounted) {
  TempDir dir;
  CwdGuard cwd(dir.path());
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
  const int reader = open(dir.file("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(Cpex_errlog(CPEX_ERRLOG_ALL, "pipe", 20000), 0);
  const std::string entry = std::string(499, 'e') + "\n";
  constexpr int kThreads = 8;
  constexpr int kEach = 100;  // 400 KB: far more than the FIFO holds
  {
    qmx::test::Watchdog dog(std::chrono::seconds(30), "threads writing a stalled FIFO");
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) Cwrite_errlog(entry.c_str());
      });
    for (std::thread& w : writers) w.join();
  }
  std::string got = drainReader(reader);
  ASSERT_EQ(got.size() % entry.size(), 0u) << "a text was taken in part";
  const int dropped = kThreads * kEach - static_cast<int>(got.size() / entry.size());
  ASSERT_GT(dropped, 0);
  Cwrite_errlog("after\n");
  EXPECT_EQ(drainReader(reader), "\npex_errlog(): " + std::to_string(dropped) +
                               " texts dropped while :pipe: took no more\n\nafter\n");
  close(reader);
  T2_pex_appl.errlog_path[0] = '\0';
}

}  // namespace
