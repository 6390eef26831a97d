// Item event messages taken and filled on producer threads, read and
// disposed on a consumer thread: every message arrives with its own content,
// and once all are back the pool holds every message it made.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "connections/MarketDataItemEventImplMsg.h"
#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Mutex.h"
#include "support/Watchdog.h"

namespace qmx {
namespace sessionLayer {
namespace {

using Msg = MarketDataItemEventImplMsg;

// The hand-over link is the message's own list link, as in the session.
TEST(ItemEventPoolConcurrencyTest, ProducersFillConsumerChecksAndDisposes) {
  Msg::clearMsgPool();
  support::DynamicMessagePoolConfig c;
  c.initialSize = 100;
  c.increment = 100;
  c.minAvailable = 10000;
  c.maxAvailable = 20000;
  Msg::initMsgPool(c, 200, 400);

  constexpr int kProducers = 3;
  constexpr int kPerProducer = 20000;
  support::NonReentrantMutex lock;
  support::DoubleQueue<Msg> handOver(&lock);
  std::atomic<int> bad{0};
  test::Watchdog dog(std::chrono::seconds(60), "item event hand-over");

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      char item[32];
      for (int i = 0; i < kPerProducer; ++i) {
        int len = std::snprintf(item, sizeof item, "P%d.%d", p, i);
        // Sizes vary so buffers are both reused and replaced.
        Msg* m = Msg::create(len + (i % 7) * 100, 0, 4, len, 0, 2, 0);
        m->setServiceNameRaw("FEED");
        m->setItemNameRaw(item);
        m->setData(reinterpret_cast<const unsigned char*>(item), len);
        m->setStatusTextRaw("ok");
        m->incrementReference();  // the hand-over holds one reference
        handOver.put(m);
      }
    });
  }
  int got = 0;
  char want[32];
  std::vector<int> next(kProducers, 0);
  while (got < kProducers * kPerProducer) {
    Msg* m = handOver.get();
    if (m == nullptr) {
      std::this_thread::yield();
      continue;
    }
    ++got;
    const char* item = m->getItemName().c_str();
    int p = item[1] - '0';
    int len = std::snprintf(want, sizeof want, "P%d.%d", p, next[p]++);
    if (std::strcmp(item, want) != 0 || m->getBuffer().getSize() != len ||
        std::memcmp(m->getBuffer().getData(), want, static_cast<size_t>(len)) != 0 ||
        std::strcmp(m->getServiceName().c_str(), "FEED") != 0 ||
        std::strcmp(m->getStatus().getStatusText().c_str(), "ok") != 0) {
      ++bad;
    }
    m->destroy();
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Msg::pool().totalCount(), Msg::pool().idleCount());
  EXPECT_GE(Msg::pool().idleCount(), 100);
  Msg::clearMsgPool();
  EXPECT_EQ(Msg::pool().totalCount(), 0);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
