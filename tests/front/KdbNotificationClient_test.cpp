// Wake-up bytes: how many reach the pipe for a run of events, in each mode.

#include "front/KdbNotificationClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "events/Event/EventQueue.h"

namespace qmx {
namespace front {
namespace {

class Wakeups : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    for (int fd : fds_) ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    queue_ = common::EventQueue::create("WakeupQueue");
  }
  void TearDown() override {
    queue_->destroy();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Bytes waiting in the pipe, read away.
  int take() {
    char buffer[4096];
    int total = 0;
    for (;;) {
      ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) return total;
      total += static_cast<int>(n);
    }
  }
  void notify(KdbNotificationClient& c, int times) {
    for (int i = 0; i < times; ++i) c.notify(*queue_, nullptr);
  }

  int fds_[2] = {-1, -1};
  common::EventQueue* queue_ = nullptr;
};

TEST_F(Wakeups, PerEventWritesOneByteForEveryEvent) {
  KdbNotificationClient c(KdbNotificationClient::WakeMode::PerEvent);
  c.setDescriptor(fds_[1]);
  notify(c, 5);
  EXPECT_EQ(take(), 5);
  c.rearm();
  c.wakeAgain();
  EXPECT_EQ(take(), 1);
  EXPECT_EQ(c.bytesWritten(), 6u);
}

TEST_F(Wakeups, FirstEventWritesOneByteUntilTheHostRearms) {
  KdbNotificationClient c(KdbNotificationClient::WakeMode::FirstEvent);
  c.setDescriptor(fds_[1]);
  notify(c, 1000);
  EXPECT_EQ(take(), 1);
  // The host read the pipe and rearmed: the next event wakes it again.
  c.rearm();
  notify(c, 3);
  EXPECT_EQ(take(), 1);
  // Events left behind: a byte only when no producer wrote one meanwhile.
  c.wakeAgain();
  EXPECT_EQ(take(), 0);
  c.rearm();
  c.wakeAgain();
  EXPECT_EQ(take(), 1);
  notify(c, 2);
  EXPECT_EQ(take(), 0) << "the host's own byte stands for these events";
}

TEST_F(Wakeups, AFailedWriteDoesNotSwallowTheNextWakeUp) {
  KdbNotificationClient c(KdbNotificationClient::WakeMode::FirstEvent);
  notify(c, 2);  // no pipe yet
  c.setDescriptor(fds_[1]);
  notify(c, 1);
  EXPECT_EQ(take(), 1);
}

TEST_F(Wakeups, FullPipeIsNotAnErrorAndStaysReadable) {
  KdbNotificationClient c(KdbNotificationClient::WakeMode::PerEvent);
  c.setDescriptor(fds_[1]);
  int capacity = ::fcntl(fds_[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  notify(c, capacity + 100);
  EXPECT_EQ(c.bytesWritten(), static_cast<uint64_t>(capacity));
  EXPECT_EQ(take(), capacity);
}

}  // namespace
}  // namespace front
}  // namespace qmx
