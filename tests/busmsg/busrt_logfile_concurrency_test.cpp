// Log rotation while another thread opens and closes descriptors: the other
// thread's descriptors must stay its own, and the log must stay on its file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "busmsg/runtime/NoxLog.h"
#include "busrt_test_util.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::TempDir;

bool isFifo(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

TEST(LogFileConcurrencyTest, RotationNeverTakesAnotherThreadsDescriptor) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "log rotation against pipe openers");
  busrt_test::SinkCapture sink;
  TempDir tmp;
  std::string n = tmp.file("swap.log");
  NoxLog log;
  ASSERT_EQ(log.SetLogFname(n.c_str()).errCode, 0);
  log.SetFileSwapping(2);
  log.SetOutputLimit(0);  // every line rotates first

  std::atomic<bool> stop{false};
  std::atomic<int> replaced{0}, opened{0};
  std::thread opener([&] {
    while (!stop.load()) {
      int p[2];
      if (pipe(p) != 0) continue;
      opened.fetch_add(1);
      std::this_thread::yield();
      if (!isFifo(p[0]) || !isFifo(p[1])) replaced.fetch_add(1);
      close(p[0]);
      close(p[1]);
    }
  });
  // The rotations start once the opener is running, however late it is
  // scheduled.
  while (opened.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 4000; ++i) log.Print("line %d\n", i);
  stop.store(true);
  opener.join();

  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(replaced.load(), 0);
  EXPECT_EQ(sink.err(), "");
  // The log still writes to the file at its name.
  struct stat byName, byStream;
  ASSERT_EQ(stat(n.c_str(), &byName), 0);
  ASSERT_EQ(fstat(fileno(log.stream()), &byStream), 0);
  EXPECT_EQ(byName.st_ino, byStream.st_ino);
  log.Print("last\n");
  EXPECT_EQ(TempDir::read(n), "last\n");
  EXPECT_EQ(TempDir::read(n + ".1"), "line 3999\n");
}

}  // namespace
