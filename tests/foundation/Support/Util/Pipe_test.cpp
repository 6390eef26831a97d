// Wake-up pipe, active names and wall-clock time.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "foundation/Support/Util/ActiveNaming.h"
#include "foundation/Support/Util/Pipe.h"
#include "foundation/Support/Util/Time.h"
#include "support/TestClock.h"

namespace qmx {
namespace support {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(PipeTest, NonBlockingReadEndBlockingWriteEnd) {
  Pipe p;
  ASSERT_TRUE(p.create(9001));
  EXPECT_TRUE(p.isCreated());
  EXPECT_NE(0, fcntl(p.readFD(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(0, fcntl(p.writeFD(), F_GETFL) & O_NONBLOCK);

  char buf[16];
  errno = 0;
  EXPECT_EQ(-1, p.read(buf, sizeof buf));  // empty: at once, would block
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(1, p.write("0", 1));
  EXPECT_EQ(1, p.read(buf, sizeof buf));
  EXPECT_EQ('0', buf[0]);

  p.closeFD(1);  // writer gone: end of file
  EXPECT_EQ(0, p.read(buf, sizeof buf));
}

TEST(PipeTest, CloseAndRecreate) {
  Pipe never;
  never.close();  // never created: nothing happens
  EXPECT_EQ(-1, never.readFD());

  Pipe p;
  ASSERT_TRUE(p.create(0));
  int r = p.readFD(), w = p.writeFD();
  ASSERT_TRUE(p.create(0));  // again: the first pipe is closed, not leaked
  EXPECT_TRUE(p.isCreated());
  EXPECT_EQ(1, p.write("0", 1));
  int r2 = p.readFD(), w2 = p.writeFD();
  if (r != r2 && r != w2) {
    EXPECT_FALSE(isOpen(r));
  }
  if (w != r2 && w != w2) {
    EXPECT_FALSE(isOpen(w));
  }

  p.close();
  EXPECT_FALSE(p.isCreated());
  EXPECT_EQ(-1, p.readFD());
  EXPECT_EQ(-1, p.writeFD());
  // A descriptor opened now may reuse the number; a second close must not
  // touch it.
  int other = dup(STDERR_FILENO);
  p.close();
  p.closeFD(0);
  p.closeFD(7);  // not an end: ignored
  EXPECT_TRUE(isOpen(other));
  close(other);
}

// A process at its descriptor limit gets false and errno, not an abort, and
// can make the pipe once descriptors are free again.
TEST(PipeTest, NoFreeDescriptorIsReported) {
  // Made and closed once first: the sanitizers' own checks of a call need a
  // descriptor the first time they meet a type.
  Pipe pipe;
  ASSERT_TRUE(pipe.create());
  pipe.close();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  errno = 0;
  bool made = pipe.create();
  int err = errno;
  if (!filler.empty()) {
    ::close(filler.back());
    filler.pop_back();
  }
  // One free descriptor is not enough for the two ends either.
  bool madeWithOne = pipe.create();
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(made);
  EXPECT_EQ(err, EMFILE);
  EXPECT_FALSE(madeWithOne);
  EXPECT_FALSE(pipe.isCreated());
  EXPECT_EQ(pipe.readFD(), -1);
  EXPECT_EQ(pipe.writeFD(), -1);
  ASSERT_TRUE(pipe.create());
  EXPECT_EQ(pipe.write("0", 1), 1);
  char c = 0;
  EXPECT_EQ(pipe.read(&c, 1), 1);
}

TEST(ActiveNamingTest, UseNumbers) {
  ActiveNaming reg;
  EXPECT_EQ(1u, reg.setName("Queue"));
  EXPECT_EQ(2u, reg.setName("Queue"));
  EXPECT_EQ(1u, reg.setName("queue"));  // case-sensitive: another name
  reg.releaseName("Queue");
  EXPECT_EQ(3u, reg.setName("Queue"));  // never lowered while registered
  reg.releaseName("Queue");
  reg.releaseName("Queue");
  EXPECT_EQ(1, reg.count());
  EXPECT_EQ(1u, reg.setName("Queue"));  // all released: starts again
  EXPECT_EQ(2, reg.count());
}

TEST(ActiveNamingTest, NullIsEmptyAndUnknownReleaseIsIgnored) {
  ActiveNaming reg;
  EXPECT_EQ(1u, reg.setName(nullptr));
  EXPECT_EQ(2u, reg.setName(""));
  EXPECT_EQ(1, reg.count());
  reg.releaseName("never-set");
  EXPECT_EQ(1, reg.count());
  reg.releaseName(nullptr);
  reg.releaseName("");
  EXPECT_EQ(0, reg.count());
  reg.releaseName("");  // one release too many: ignored
  EXPECT_EQ(0, reg.count());
  reg.setName("left for the destructor");
}

TEST(TimeTest, GranularityLowersMilliseconds) {
  test::ScopedTestClock clock;
  struct Row {
    int line;
    int granularity;
    int32_t want_ms;
  };
  const Row rows[] = {
      {__LINE__, 0, 537},
      {__LINE__, 100, 500},
      {__LINE__, 50, 500},
      {__LINE__, 1000, 0},
  };
  const int64_t seconds = 4102444800;  // 2100-01-01: past the 32-bit range
  clock->setRealtimeNs(seconds * 1000000000 + 537999999);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Time t;
    Time& same = t.setCurrentTime(r.granularity);
    EXPECT_EQ(&t, &same);
    EXPECT_EQ(seconds, t.seconds);
    EXPECT_EQ(r.want_ms, t.milliseconds);
  }
}

}  // namespace
}  // namespace support
}  // namespace qmx
