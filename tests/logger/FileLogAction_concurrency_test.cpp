// A log that is a FIFO never holds the thread that logs: its lines go out on
// a thread of the log's own. A reader that stops reading or goes away costs
// lines (dropped and counted, the count written once the FIFO takes lines
// again), never the caller's time or the process; a reader that reads gets
// every line whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/LogAction.h"
#include "support/StalledFifoReader.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qmx {
namespace logger {
namespace {

using Clock = std::chrono::steady_clock;

// Longer than the burst below takes (seconds on a machine loaded many times
// over), far shorter than waiting for a reader that never reads at every
// line, or a write that blocks (for ever). The watchdogs are longer still.
constexpr long kPromptMs = 20000;

// What the log holds for a FIFO beyond what the FIFO itself holds.
constexpr size_t kQueuedBytes = 1 << 20;

bool writeLine(FileLogAction& action, const std::string& text) {
  return action.processLogMessage("Comp", 1, common::SeverityInformation, text.c_str());
}

// The text of line i: its number and a body long enough that 64 KB of the
// FIFO hold a few hundred of them.
std::string lineText(int i) { return "line " + std::to_string(i) + " " + std::string(150, 'x'); }

long msSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The count line the log writes before the first line it takes after a stall.
const std::regex kDroppedLine(
    "^\\[[^\\]]{24}\\]: \\(ComponentName\\) AppLogger: \\(Severity\\) Warning: ([0-9]+) log lines "
    "dropped while .* took no more$");

class FifoLog : public test::TempDirTest {
 protected:
  void SetUp() override {
    fifo_ = tmp_.file("pipe");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    if (reader_ >= 0) ::close(reader_);
  }

  // A reader that holds the FIFO open and reads only when told.
  void openReader() {
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader_, 0);
  }

  // Everything the log has written once it has written what it was handed,
  // split into lines; a last piece without a line end is returned as a line
  // too, so a torn line shows. The reader reads as the log writes.
  std::vector<std::string> drain(FileLogAction& action) {
    std::string bytes;
    char buffer[65536];
    for (bool written = false;;) {
      ssize_t n;
      while ((n = ::read(reader_, buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
      if (written) break;
      written = action.waitWritten(5);
    }
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = bytes.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(bytes.substr(at, end - at));
    if (at < bytes.size()) lines.push_back("TORN:" + bytes.substr(at));
    return lines;
  }

  std::string fifo_;
  int reader_ = -1;
};

// A reader that holds the FIFO open and reads nothing, the FIFO full before
// the log opens it (a reader kept from an earlier run): no line waits for
// it, and the lines go out whole once the reader reads.
TEST_F(FifoLog, AFifoFoundFullHoldsNoLine) {
  test::StalledFifoReader reader(fifo_);
  ASSERT_TRUE(reader.isOpen());
  const size_t filled = reader.fill();
  ASSERT_GT(filled, 0u);
  test::Watchdog dog(std::chrono::seconds(60), "logging to a FIFO found full");
  std::string want;
  {
    const Clock::time_point start = Clock::now();
    FileLogAction action(fifo_.c_str(), 1000000);
    ASSERT_TRUE(action.isOpen());
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(writeLine(action, lineText(i)));
      want += lineText(i) + "\n";
    }
    EXPECT_TRUE(writeLine(action, "last line"));
    want += "last line\n";
    const long ms = msSince(start);
    std::printf("21 lines to a FIFO found full: %ld ms\n", ms);
    EXPECT_LT(ms, 250);
    reader.readUntil("last line\n", kPromptMs);
    reader.done();
  }
  const std::string got = reader.done();
  ASSERT_GE(got.size(), filled);
  EXPECT_EQ(got.substr(0, filled), std::string(filled, 'o'));
  EXPECT_TRUE(got.substr(filled) == want) << got.substr(filled, 400);
}

// A reader that never reads: a burst of twice what the FIFO and the log
// together hold returns at once, every line the log took goes out whole
// once the reader reads, and the next line comes after the count of the
// lines dropped.
TEST_F(FifoLog, AStalledReaderCostsLinesNotTimeAndTheCountFollowsTheDrain) {
  openReader();
  test::Watchdog dog(std::chrono::seconds(60), "logging to a FIFO nobody reads");
  FileLogAction action(fifo_.c_str(), 1000000);
  ASSERT_TRUE(action.isOpen());
  const int kLines = static_cast<int>(2 * (65536 + kQueuedBytes) / 160);
  const Clock::time_point start = Clock::now();
  int taken = 0;
  for (int i = 0; i < kLines; ++i) taken += writeLine(action, lineText(i)) ? 1 : 0;
  EXPECT_LT(msSince(start), kPromptMs);
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, kLines);

  const std::vector<std::string> first = drain(action);
  ASSERT_EQ(first.size(), static_cast<size_t>(taken));
  for (int i = 0; i < taken; ++i) ASSERT_EQ(first[i], lineText(i)) << i;

  EXPECT_TRUE(writeLine(action, "after the drain"));
  const std::vector<std::string> second = drain(action);
  ASSERT_EQ(second.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(second[0], m, kDroppedLine)) << second[0];
  EXPECT_EQ(std::stoi(m[1]), kLines - taken);
  EXPECT_NE(second[0].find(fifo_), std::string::npos) << second[0];
  EXPECT_EQ(second[1], "") << "the blank line after each line of the log";
  EXPECT_EQ(second[2], "after the drain");
}

// A line longer than the log holds for a FIFO is taken while nothing waits
// before it; the lines after it are dropped until it has gone, so the
// reader sees it whole, then the count, then the next line.
TEST_F(FifoLog, ALineTakenInPartIsFinishedBeforeAnythingElse) {
  openReader();
  test::Watchdog dog(std::chrono::seconds(20), "a long line to a stalled FIFO");
  FileLogAction action(fifo_.c_str(), 1000000);
  const std::string longLine(kQueuedBytes + 100000, 'L');
  EXPECT_TRUE(writeLine(action, longLine));
  EXPECT_FALSE(writeLine(action, "dropped"));  // no room behind it
  std::string got;
  char buffer[65536];
  const Clock::time_point start = Clock::now();
  while (got.size() <= longLine.size() && msSince(start) < kPromptMs) {
    const ssize_t n = ::read(reader_, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, n);
    struct pollfd p = {reader_, POLLIN, 0};
    if (n <= 0) ::poll(&p, 1, 10);
  }
  ASSERT_TRUE(action.waitWritten(kPromptMs));
  EXPECT_TRUE(writeLine(action, "next"));
  for (const std::string& line : drain(action)) got += line + "\n";
  const size_t firstEnd = got.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_TRUE(got.substr(0, firstEnd) == longLine) << firstEnd;
  const size_t secondEnd = got.find('\n', firstEnd + 1);
  ASSERT_NE(secondEnd, std::string::npos) << got.substr(firstEnd);
  const std::string count = got.substr(firstEnd + 1, secondEnd - firstEnd - 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(count, m, kDroppedLine)) << count;
  EXPECT_EQ(m[1].str(), "1");
  EXPECT_EQ(got.substr(secondEnd + 1), "\nnext\n");
}

// A reader that reads as the lines come gets all of them, whole and in
// order, long ones included, and none is dropped.
TEST_F(FifoLog, AReaderThatReadsGetsEveryLineWhole) {
  openReader();
  test::Watchdog dog(std::chrono::seconds(60), "logging to a FIFO that is read");
  FileLogAction action(fifo_.c_str(), 1000000);
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const bool last = done.load();
      ssize_t n;
      while ((n = ::read(reader_, buffer, sizeof buffer)) > 0) got.append(buffer, n);
      if (last) break;
      struct pollfd p = {reader_, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  });
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    // Every hundredth line is longer than an atomic write to a FIFO.
    const std::string text = i % 100 == 0 ? lineText(i) + std::string(9000, 'y') : lineText(i);
    EXPECT_TRUE(writeLine(action, text)) << i;
    want += text + "\n";
  }
  EXPECT_TRUE(action.waitWritten(kPromptMs));
  done = true;
  reader.join();
  EXPECT_TRUE(got == want) << "got " << got.size() << " bytes of " << want.size();
}

// A reader that goes away costs the lines written meanwhile, not the
// process (SIGPIPE left at its default, which ends a process); a reader
// that comes back gets the count, then the lines.
TEST_F(FifoLog, AReaderThatGoesAwayCostsLinesNotTheProcess) {
  openReader();
  test::Watchdog dog(std::chrono::seconds(60), "logging to a FIFO whose reader left");
  struct sigaction previous;
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &byDefault, &previous), 0);
  {
    FileLogAction action(fifo_.c_str(), 1000000);
    EXPECT_TRUE(writeLine(action, "before"));
    EXPECT_EQ(drain(action), std::vector<std::string>{"before"});
    ::close(reader_);
    reader_ = -1;
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(writeLine(action, "lost 1"));  // taken, then lost
    EXPECT_TRUE(writeLine(action, "lost 2"));
    EXPECT_TRUE(action.waitWritten(kPromptMs));
    EXPECT_LT(msSince(start), kPromptMs);
    openReader();
    EXPECT_TRUE(writeLine(action, "back"));
    const std::vector<std::string> lines = drain(action);
    ASSERT_EQ(lines.size(), 3u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kDroppedLine)) << lines[0];
    EXPECT_EQ(m[1].str(), "2");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "back");
    // A line lost with no line after it to carry its count: the close says
    // it on stderr.
    ::close(reader_);
    reader_ = -1;
    EXPECT_TRUE(writeLine(action, "lost 3"));
    EXPECT_TRUE(action.waitWritten(kPromptMs));
    ::testing::internal::CaptureStderr();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "1 log lines dropped while " + fifo_ + " took no more\n");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// A reader that takes up to `chunk` bytes every `periodMs` until the log
// closes its end, as a slow program reading a log FIFO would.
class PacedReader {
 public:
  PacedReader(int fd, size_t chunk, int periodMs)
      : thread_([this, fd, chunk, periodMs] { run(fd, chunk, periodMs); }) {}
  ~PacedReader() {
    if (thread_.joinable()) thread_.join();
  }
  // Bytes taken so far.
  size_t taken() const { return taken_.load(); }
  // Everything it read, once the log has closed its end.
  std::string finish() {
    thread_.join();
    return got_;
  }

 private:
  void run(int fd, size_t chunk, int periodMs) {
    std::vector<char> buffer(chunk);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), chunk);
      if (n == 0) return;  // the log's end is closed and nothing is left
      if (n > 0) {
        got_.append(buffer.data(), static_cast<size_t>(n));
        taken_ += static_cast<size_t>(n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
    }
  }

  std::string got_;  // the thread's until finish()
  std::atomic<size_t> taken_{0};
  std::thread thread_;
};

// When the log closes (q's exit), its reader is given up to a second to
// take the lines still held: a reader that keeps up gets every line and
// nothing is said; a slow one gets what it takes in that second, whole,
// and the lines it did not take are counted in one line on stderr.
TEST_F(FifoLog, AtTheCloseTheReaderHasASecondAndWhatItMissesIsSaidOnStderr) {
  struct Row {
    int line;
    size_t chunk;  // what the reader takes at a time
    int periodMs;  // and how often
    int lines;
    bool allTaken;
  };
  const Row rows[] = {
      {__LINE__, 65536, 5, 2000, true},   // 13 MB/s: 320 KB in a few turns
      {__LINE__, 4096, 20, 4000, false},  // 200 KB/s: 640 KB take three seconds
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    test::Watchdog dog(std::chrono::seconds(60), "a FIFO log closed with lines held");
    openReader();
    auto action = std::make_unique<FileLogAction>(fifo_.c_str(), 1000000);
    for (int i = 0; i < r.lines; ++i) ASSERT_TRUE(writeLine(*action, lineText(i))) << i;
    PacedReader reader(reader_, r.chunk, r.periodMs);
    const size_t before = reader.taken();
    ::testing::internal::CaptureStderr();
    const Clock::time_point start = Clock::now();
    action.reset();
    const long closeMs = msSince(start);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const size_t during = reader.taken() - before;
    const std::string got = reader.finish();
    std::printf("close with %d lines held, reader %zu bytes every %d ms: %ld ms, %zu bytes read\n",
                r.lines, r.chunk, r.periodMs, closeMs, during);
    // What it got is the first lines, whole and in order.
    int taken = 0;
    size_t at = 0;
    for (size_t end; (end = got.find('\n', at)) != std::string::npos; at = end + 1, ++taken)
      ASSERT_EQ(got.substr(at, end - at), lineText(taken));
    EXPECT_EQ(at, got.size()) << "a torn last line";
    if (r.allTaken) {
      EXPECT_EQ(taken, r.lines);
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_GE(closeMs, 990);  // the clock's rounding
    EXPECT_LT(closeMs, kPromptMs);
    EXPECT_GT(during, 0u) << "the reader read nothing during its second";
    ASSERT_LT(taken, r.lines);
    const std::string lost = std::to_string(r.lines - taken);
    EXPECT_EQ(err, lost + " log lines dropped while " + fifo_ + " took no more (" + lost +
                       " held at the close, not taken within 1000 ms)\n");
    ::close(reader_);
    reader_ = -1;
  }
}

class DeviceLog : public test::TempDirTest {};

// A device that refuses every write (one that is always full): the first
// refusal is said once on stderr with the reason, every line is counted as
// dropped, and the close says the count, since no line of the log can.
TEST_F(DeviceLog, ARefusedWriteIsSaidOnceAndTheLinesItCostAtTheClose) {
  const std::string path = tmp_.file("full");
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "mknod " << path << ": " << std::strerror(errno)
                 << " (making a device needs root)";
  test::Watchdog dog(std::chrono::seconds(60), "a log device that refuses every write");
  ::testing::internal::CaptureStderr();
  {
    FileLogAction action(path.c_str(), 1000000);
    ASSERT_TRUE(action.isOpen());
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(writeLine(action, lineText(i)));  // handed to its writer
      EXPECT_TRUE(action.waitWritten(kPromptMs));
    }
  }
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "Log file \"" + path + "\" refused a line: " + std::strerror(ENOSPC) +
          " (the lines it does not take are dropped and counted)\n5 log lines dropped while " +
          path + " took no more\n");
}

}  // namespace
}  // namespace logger
}  // namespace qmx
