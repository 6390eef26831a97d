// The LUME3 adapter thread: configuration clamps, requests crossing threads
// with one pipe byte per burst while the thread runs the process bus loop,
// the request types it does not serve, and the package shut-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../../connections/conn_test_util.h"
#include "adapters/lume3/LUME3_Adapter.h"
#include "adapters/lume3/LUME3_AdapterMsgHandler.h"
#include "bus/sessions/NoxSession.h"
#include "connections/AdapterUtils/NOX_Converter.h"
#include "connections/ConnectionMsgs.h"
#include "connections/MarketData/MarketDataItemContReplyEvent.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketData/MarketDataStatuses.h"
#include "events/Component/Component.h"
#include "support/Watchdog.h"

namespace qmx {
namespace sessionLayer {
namespace {

// Records replies from the adapter thread.
class Client : public ConnectionClient {
 public:
  // Reference counting does nothing, as each client is a local of its test and must outlive the
  // adapter's use of it.
  void incrementCount() override {}
  void decrementCount() override {}
  // Runs on the adapter thread while the test polls from its own, hence the lock around every use
  // of the list. The smart pointer keeps the message alive for later checks.
  void putResponse(common::Message* msg) override {
    std::lock_guard<std::mutex> g(lock_);
    received_.emplace_back(msg);
  }
  bool isConnectionClientExiting() override { return false; }
  size_t count() {
    std::lock_guard<std::mutex> g(lock_);
    return received_.size();
  }
  // Returns a smart pointer by value, so the message stays valid after the lock is dropped. An
  // index past the end throws.
  support::SmartPtr<common::Message> at(size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return received_.at(i);
  }
  std::vector<int32_t> types() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<int32_t> t;
    for (const auto& m : received_) t.push_back(m->getMsgType());
    return t;
  }

 private:
  std::mutex lock_;
  std::vector<support::SmartPtr<common::Message>> received_;
};

// Carries any type number the test picks and reports no event source, so the adapter has nothing
// but the type to go by.
class OtherMsg : public common::Message {
 public:
  explicit OtherMsg(int32_t type) : Message(type) {}
  bool hasEventSource() const override { return false; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
};

// Turns "a = 1\nb = 2\n" into the same two lines, each under the adapter's path. An empty string
// gives an empty configuration, and each line needs its closing newline.
std::string adapterConfig(const char* keys) {
  std::string text;
  for (const char* k = keys; *k != '\0';) {
    const char* end = std::strchr(k, '\n');
    text += "Adapters\\LUME3_Adapter\\" + std::string(k, end + 1);
    k = end + 1;
  }
  return text;
}

// The skeleton's start-up limit as the LUME3 adapter reads it.
struct InitTimeoutReader : AdapterSkeleton {
  using AdapterSkeleton::readInitTimeout;
};

// 50 is raised to 100 and 150 is kept, while -1 passes through unchanged instead of being raised
// to the minimum.
TEST(LUME3_AdapterTest, InitTimeoutIsClamped) {
  test::ConnWorld world(
      "Adapters\\A\\initTimeout = 50\nAdapters\\B\\initTimeout = 150\n"
      "Adapters\\C\\initTimeout = -1\n");
  const struct {
    const char* name;
    int32_t want;
  } cases[] = {{"A", 100}, {"B", 150}, {"C", -1}};
  for (const auto& c : cases) {
    const config::ConfigTree* tree = common::Component::getInstanceConfigTree(
        common::ComponentName(c.name), *world.database(), common::QMX_String("Adapters"));
    ASSERT_NE(tree, nullptr) << c.name;
    EXPECT_EQ(InitTimeoutReader::readInitTimeout(tree), c.want) << c.name;
  }
}

// A threshold of 0 becomes 1 and an interval of 2 becomes 5, while 4 and 20 are kept. The last
// case sets neither key and so shows the defaults, 1 and 100.
TEST(LUME3_AdapterTest, ConfigurationIsClamped) {
  struct Case {
    const char* keys;
    int32_t threshold, intervalMs, initTimeoutMs;
  };
  const Case cases[] = {
      // The start-up limit itself is not put to a 100 ms test here: a loaded
      // machine may start the thread later (its clamp is checked below).
      {"requestQueueReadThreshold = 0\nmainLoopTimerInterval = 2\n", 1, 5, -1},
      {"requestQueueReadThreshold = 4\nmainLoopTimerInterval = 20\ninitTimeout = -1\n", 4, 20, -1},
      {"closureTimeOfLife = 20000\n", 1, 100, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    test::Watchdog dog(std::chrono::seconds(20), "adapter configuration");
    test::ConnWorld world(adapterConfig(c.keys));
    auto* adapter = static_cast<LUME3_AdapterImpl*>(LUME3_Adapter::acquire());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->requestQueueReadThreshold(), c.threshold);
    EXPECT_EQ(adapter->mainLoopTimerInterval(), c.intervalMs);
    EXPECT_EQ(adapter->initTimeout(), c.initTimeoutMs);
    EXPECT_NE(LUME3_Adapter::getNoxSession(), nullptr);
    // A second acquire shares the adapter.
    EXPECT_EQ(LUME3_Adapter::acquire(), adapter);
    EXPECT_EQ(adapter->refCount(), 2);
    // One release for each acquire, both before the package shut-down. The adapter count and the
    // session are then checked to be gone, so the next case starts a fresh adapter with its own
    // configuration.
    adapter->release();
    adapter->release();
    LUME3_Adapter::packageShutdown();
    EXPECT_EQ(LUME3_Adapter::adapterCount(), 0);
    EXPECT_EQ(LUME3_Adapter::getNoxSession(), nullptr);
  }
}

TEST(LUME3_AdapterTest, StatusMapIsAppliedAndLogged) {
  test::Watchdog dog(std::chrono::seconds(20), "status map");
  test::ConnWorld world(adapterConfig("statusMap = \"not_found:closed, bogus:ok\"\n"));
  auto* adapter = static_cast<LUME3_AdapterImpl*>(LUME3_Adapter::acquire());
  ASSERT_NE(adapter, nullptr);
  // Only the known pair survives, in upper case, with the full status name and a trailing comma.
  // The bogus pair leaves no trace in the text.
  EXPECT_STREQ(adapter->statusMapText().c_str(), "NOX_STATUS_NOT_FOUND:CLOSED,");
  // Starts at 0 so that the 3 below can only come from the conversion.
  int32_t state = 0;
  LUME3_Adapter::getConverter()->convertRecStatus2QMX_State(17, state, true);
  EXPECT_EQ(state, 3);
  bool logged = false;
  for (const test::LogLine& l : world.takeLog()) {
    if (l.id == 0x1076u && l.text.find("Status: NOT_FOUND   State: CLOSED") != std::string::npos)
      logged = true;
  }
  EXPECT_TRUE(logged);
  adapter->release();
  LUME3_Adapter::packageShutdown();
}

TEST(LUME3_AdapterTest, RequestsCrossWithOnePipeByteAndUnknownTypesAreLogged) {
  test::Watchdog dog(std::chrono::seconds(20), "adapter requests");
  test::ConnWorld world;
  auto* adapter = static_cast<LUME3_AdapterImpl*>(LUME3_Adapter::acquire());
  ASSERT_NE(adapter, nullptr);
  Client client;
  test::StubHandler handler;
  // The adapter may have written to its pipe before this point, so the test compares the
  // difference and not the total.
  const long writesBefore = adapter->pipeWrites();
  // Holding the lock keeps the adapter thread from emptying the queue between puts. Without it,
  // the thread could drain the first request early and a later put would need a second byte. It
  // also means put must work for a caller that already holds the lock.
  adapter->lock();
  for (int i = 0; i < 3; ++i) {
    auto* m = new ClientShutdownReqMsg;
    m->setConnectionClientPtr(&client);
    m->setEventSourceHandlerPtr(&handler);
    support::SmartPtr<common::Message> sp(m);
    adapter->put(sp);
  }
  adapter->unlock();
  // Three replies prove that all the requests were served, and only then is the pipe count read.
  ASSERT_TRUE(test::waitUntil([&] { return client.count() == 3; }));
  EXPECT_EQ(adapter->pipeWrites() - writesBefore, 1);
  EXPECT_EQ(client.types(), (std::vector<int32_t>(3, ClientShutdownReplyMsgEnum)));

  // Throws away the lines logged so far, so that the search below sees only what the unknown type
  // causes.
  world.takeLog();
  support::SmartPtr<common::Message> other(new OtherMsg(130));
  adapter->put(other);
  // Gives up the test's reference, leaving the message to the adapter.
  other = support::SmartPtr<common::Message>();
  std::vector<test::LogLine> log;
  ASSERT_TRUE(test::waitUntil([&] {
    // Each takeLog call hands over only the lines since the last one, so they are gathered across
    // polls. The search after the wait needs the matching line still there.
    for (const test::LogLine& l : world.takeLog()) log.push_back(l);
    return std::any_of(log.begin(), log.end(),
                       [](const test::LogLine& l) { return l.id == 0x0FA8u; });
  }));
  auto it =
      std::find_if(log.begin(), log.end(), [](const test::LogLine& l) { return l.id == 0x0FA8u; });
  EXPECT_NE(it->text.find("130"), std::string::npos) << it->text;
  EXPECT_EQ(it->severity, 2);

  adapter->release();
  LUME3_Adapter::packageShutdown();
  EXPECT_EQ(LUME3_Adapter::adapterCount(), 0);
}

// Sends one contribution with id 7 and expects a reply that carries the same id, the Refused state
// and a readable reason.
TEST(LUME3_AdapterTest, AContributionGetsOneRefusalWhileTheConnectionHasNoContributionRoad) {
  test::Watchdog dog(std::chrono::seconds(20), "contribution refusal");
  test::ConnWorld world;
  auto* adapter = static_cast<LUME3_AdapterImpl*>(LUME3_Adapter::acquire());
  ASSERT_NE(adapter, nullptr);
  Client client;
  test::StubHandler handler;
  support::SmartPtr<common::HandleTable> table = common::HandleTable::acquire();
  support::SmartPtr<common::HandleSetInt> handle = table->acquireHandle();
  // The handle names the same event source handler as the message that will carry it.
  handle->setEventSourceHandler(&handler);
  auto* m = new MarketDataContSubmitMsg;
  m->setConnectionClientPtr(&client);
  m->setEventSourceHandlerPtr(&handler);
  m->setContributionID(7);
  // A second reference to the same handle through its HandleInt type, which is what the message
  // takes.
  support::SmartPtr<common::HandleInt> h(handle.get());
  m->setHandleInt(h);
  support::SmartPtr<common::Message> sp(m);
  adapter->put(sp);
  sp = support::SmartPtr<common::Message>();
  ASSERT_TRUE(test::waitUntil([&] { return client.count() == 1; }));
  support::SmartPtr<common::Message> got = client.at(0);
  // The type has to be asserted first, since the static_cast below checks nothing at run time.
  ASSERT_EQ(got->getMsgType(), MarketDataItemContReplyEventImplMsg::kMsgType);
  auto* reply = static_cast<MarketDataItemContReplyEventImplMsg*>(got.get());
  EXPECT_EQ(reply->getContID(), 7);
  EXPECT_EQ(reply->getStatus().getState(), MarketDataItemContReplyStatus::Refused);
  EXPECT_STREQ(reply->getStatus().getStatusText().c_str(),
               "Connection does not support contributions");
  // Drops only this reference. The client's list holds the reply until the test returns, after the
  // adapter has been shut down.
  got = support::SmartPtr<common::Message>();
  adapter->release();
  LUME3_Adapter::packageShutdown();
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
