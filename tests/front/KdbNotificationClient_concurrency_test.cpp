// The one-byte wake-up under several producing threads: however the puts
// and the host's read, rearm and dispatch interleave, every event is
// dispatched after some wake-up; none waits in the queue with the pipe
// silent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "events/EventTestSupport.h"
#include "front/KdbNotificationClient.h"
#include "support/Watchdog.h"

namespace qmx {
namespace front {
namespace {

struct CountingClient : common::Client {
  void processEvent(const common::Event&) override { ++count; }
  int64_t count = 0;  // host thread only
};

TEST(WakeupsUnderLoad, EveryEventIsDispatchedAfterAWakeUp) {
  struct Row {
    int line;
    KdbNotificationClient::WakeMode mode;
  };
  const Row kRows[] = {
      {__LINE__, KdbNotificationClient::WakeMode::FirstEvent},
      {__LINE__, KdbNotificationClient::WakeMode::PerEvent},
  };
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    for (int fd : fds) ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    KdbNotificationClient notifier(r.mode);
    notifier.setDescriptor(fds[1]);
    {
      support::SmartPtr<common::HandleTable> table(common::HandleTable::acquire());
      test::TestHandler handler;
      CountingClient client;
      test::QueueHolder q("WakeupLoadQueue");
      q.queue->registerNotificationClient(notifier, nullptr);
      support::SmartPtr<common::HandleSetInt> stream =
          test::openStream(*table, client, handler, q.queue);

      test::Watchdog dog(std::chrono::seconds(60), "wake-up load");
      std::atomic<int> started{0};
      std::vector<std::thread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
          started.fetch_add(1);
          while (started.load() < kProducers) {
          }
          for (int i = 0; i < kEach; ++i) {
            test::TestEvent* e = test::makeEvent(stream);
            support::SmartPtr<common::EventMsg> own(e);
            q.queue->put(e);
          }
        });
      }
      // The host's loop: wait for the pipe, read it, rearm, dispatch all.
      // A wait that times out with events missing is a lost wake-up.
      char buffer[4096];
      bool lost = false;
      while (client.count < int64_t{kProducers} * kEach) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) {
          lost = true;
          break;
        }
        while (::read(fds[0], buffer, sizeof buffer) > 0) {
        }
        notifier.rearm();
        while (q.queue->dispatch(0) >= 0) {
        }
      }
      for (std::thread& t : producers) t.join();
      EXPECT_FALSE(lost) << "events waiting: " << int64_t{kProducers} * kEach - client.count;
      EXPECT_EQ(client.count, int64_t{kProducers} * kEach);
      q.queue->unregisterNotificationClient(notifier);
    }
    notifier.setDescriptor(-1);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace front
}  // namespace qmx
