// Market-data messages and request tokens across threads: a contribution
// handed from the application thread to the session and adapter threads and
// its reply fanned out to clients, with every reference dropped wherever it
// happens to be last; and tokens deleted on the connection's thread while
// the session thread resolves values it was given earlier.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "conn_test_util.h"
#include "connections/MarketData/MarketDataItemCont.h"
#include "connections/MarketData/MarketDataItemContReplyEvent.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketData/RequestTokens.h"
#include "events/Event/Handle.h"
#include "support/Watchdog.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;

// A blocking hand-over of counted messages; a null message ends the stream.
class HandOver {
 public:
  void put(SmartPtr<common::Message> m) {
    std::lock_guard<std::mutex> g(lock_);
    items_.push_back(std::move(m));
    cv_.notify_one();
  }
  SmartPtr<common::Message> take() {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [&] { return !items_.empty(); });
    SmartPtr<common::Message> m = std::move(items_.front());
    items_.pop_front();
    return m;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<SmartPtr<common::Message>> items_;
};

// Counts the session copies of contributions that die.
std::atomic<int> g_contributionsGone{0};
struct ProbeCont : MarketDataItemCont {
  ProbeCont() = default;
  ProbeCont(const ProbeCont& o) : MarketDataItemCont(o) {}
  ~ProbeCont() override { g_contributionsGone.fetch_add(1); }
  Contribution* clone() const override { return new ProbeCont(*this); }
};

TEST(MarketDataConcurrencyTest, ContributionAndRepliesCrossFourThreads) {
  constexpr int kContributions = 2000;
  test::Watchdog dog(std::chrono::seconds(60), "contribution hand-over");
  test::StubHandler handler;
  test::RecordingClient sessionClient;
  test::StubConnection connection("C");
  SmartPtr<common::HandleTable> table = common::HandleTable::acquire();
  SmartPtr<HandleInt> handle;
  {
    SmartPtr<common::HandleSetInt> h = table->acquireHandle();
    h->setEventSourceHandler(&handler);
    handle = h;
  }
  const int32_t handleRefs = handle->referenceCount();
  g_contributionsGone = 0;
  HandOver toSession, toAdapter, toClients;

  std::thread application([&] {
    for (int i = 1; i <= kContributions; ++i) {
      ProbeCont cont;
      cont.setServiceName("FEED");
      cont.setItemName("IBM.N");
      SmartPtr<MarketDataContSubmitMsg> m(new MarketDataContSubmitMsg);
      m->setContEnv(SmartPtr<ContEnv>(new ContEnv(cont)));
      m->setContributionID(i);
      m->setEventSourceHandlerPtr(&handler);
      m->setServiceName(cont.getServiceName());
      m->setItemName(cont.getItemName());
      m->setHandleInt(handle);
      toSession.put(m);
    }
  });
  std::thread adapter([&] {
    for (;;) {
      SmartPtr<common::Message> m = toAdapter.take();
      if (m.isNull()) break;
      auto* submit = static_cast<MarketDataContSubmitMsg*>(m.get());
      SmartPtr<MarketDataItemContReplyEventImplMsg> reply(new MarketDataItemContReplyEventImplMsg);
      reply->setContID(submit->getContributionID());
      reply->setContEnv(submit->getContEnv());
      reply->setEventSourceHandlerPtr(submit->getEventSourceHandlerPtr());
      reply->setConnectionPtr(submit->getConnectionPtr());
      m.release();  // the submit may die here or on the session thread
      toSession.put(reply);
    }
  });
  std::thread session([&] {
    int replies = 0, submits = 0;
    while (replies < kContributions) {
      SmartPtr<common::Message> m = toSession.take();
      if (m->getMsgType() == MarketDataContSubmitMsgEnum) {
        auto* submit = static_cast<MarketDataContSubmitMsg*>(m.get());
        submit->setConnectionPtr(&connection);
        submit->setConnectionClientPtr(&sessionClient);
        toAdapter.put(m);
        if (++submits == kContributions) toAdapter.put(nullptr);
        continue;
      }
      ++replies;
      auto* reply = static_cast<MarketDataItemContReplyEventImplMsg*>(m.get());
      if (reply->getEventSourceHandlerPtr() != &handler) ADD_FAILURE() << "wrong handler";
      SmartPtr<common::EventMsg> copy(reply->cloneEventMsg());
      toClients.put(m);
      toClients.put(copy);
    }
    toClients.put(nullptr);
  });
  int delivered = 0;
  int64_t idSum = 0;
  for (;;) {
    SmartPtr<common::Message> m = toClients.take();
    if (m.isNull()) break;
    auto* e = static_cast<MarketDataItemContReplyEventImplMsg*>(m.get());
    EXPECT_STREQ(static_cast<const MarketDataItemCont&>(e->getContribution()).getItemName().c_str(),
                 "IBM.N");
    idSum += e->getContID();
    ++delivered;
  }
  application.join();
  adapter.join();
  session.join();
  EXPECT_EQ(delivered, 2 * kContributions);
  EXPECT_EQ(idSum, int64_t(kContributions) * (kContributions + 1));
  // Each application object and each session copy died exactly once.
  EXPECT_EQ(g_contributionsGone.load(), 2 * kContributions);
  EXPECT_EQ(handle->referenceCount(), handleRefs);
}

TEST(MarketDataConcurrencyTest, TokensDeletedWhileTheirValuesAreResolved) {
  constexpr int kTokens = 20000;
  test::Watchdog dog(std::chrono::seconds(60), "token lookups");
  std::vector<std::atomic<uintptr_t>> values(kTokens);
  for (auto& v : values) v.store(0);
  std::atomic<int> published{0};
  std::atomic<bool> done{false}, looking{false};
  std::atomic<int> wrong{0}, resolved{0}, refused{0};

  // The connection's thread: make, announce, and soon delete tokens, once
  // the session's thread is looking them up.
  std::thread connection([&] {
    while (!looking.load()) std::this_thread::yield();
    std::deque<std::unique_ptr<ItemRequestToken>> live;
    for (int i = 0; i < kTokens; ++i) {
      auto t = std::make_unique<ItemRequestToken>();
      t->_clientSessionID = i;
      values[i].store(reinterpret_cast<uintptr_t>(t->getApplicationToken()),
                      std::memory_order_release);
      published.store(i + 1, std::memory_order_release);
      live.push_back(std::move(t));
      if (live.size() > 16) live.pop_front();  // deleted under the readers' feet
    }
    live.clear();
    done.store(true);
  });
  // The session's thread: resolve any value announced so far, stale or not,
  // until the tokens are all gone and it has seen a stale one refused (on a
  // slow machine the connection may end before the first look-up).
  std::thread sessionThread([&] {
    unsigned n = 1;
    looking.store(true);
    while (!done.load() || refused.load() == 0) {
      int upTo = published.load(std::memory_order_acquire);
      if (upTo == 0) continue;
      n = n * 1103515245u + 12345u;
      int i = static_cast<int>(n % static_cast<unsigned>(upTo));
      const auto* value =
          reinterpret_cast<const RequestToken*>(values[i].load(std::memory_order_acquire));
      int32_t id = -7;
      if (RequestTokenTable::getClientSessionID(value, &id)) {
        if (id != i) wrong.fetch_add(1);
        resolved.fetch_add(1);
      } else {
        refused.fetch_add(1);
      }
    }
  });
  connection.join();
  sessionThread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(refused.load(), 0);
  // Every value is stale now.
  for (int i = 0; i < kTokens; i += 997) {
    EXPECT_EQ(RequestTokenTable::find(reinterpret_cast<const RequestToken*>(values[i].load())),
              nullptr);
  }
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
