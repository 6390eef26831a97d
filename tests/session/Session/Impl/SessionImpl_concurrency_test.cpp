// Session acquire and release against fake adapter connections that answer
// from threads of their own: start-up with 120 and its replies, release
// with 121 and 122, sharing by name and identity, and the bounded wait for
// connections that never answer their close request.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/Event/StandardPrincipalIdentity.h"
#include "common/Event/TokenizedPrincipalIdentity.h"
#include "common/Exception/InvalidConfigurationException.h"
#include "foundation/Support/OS/Guard.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::FakeAdapters;
using test::SessionWorld;
using test::Watchdog;

const char kTwoPexed[] =
    "Sessions\\S\\connectionList = \"C1,C2\"\n"
    "Connections\\C1\\connectionType = \"PEXED\"\n"
    "Connections\\C2\\connectionType = \"PEXED\"\n"
    "Connections\\W\\connectionType = \"LYNX\"\n";

// The start waits a quarter of a second for the connections' first replies.
constexpr long kStartupWaitMs = 250;

// Acquires session `name` and puts into *tookMs how long that took.
Session* timedAcquire(const char* name, long* tookMs) {
  const auto begin = std::chrono::steady_clock::now();
  Session* s = Session::acquire(name, nullptr);
  *tookMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - begin)
                                  .count());
  return s;
}

// The connection records the session thread has added (under the router's
// mutex).
size_t connectionRecords(ServiceRouter* router) {
  support::Guard<support::Mutex> g(router->getMutex());
  return router->getConnectionRecords().size();
}

TEST(SessionAcquire, StartsConnectionsWaitsForRepliesAndClosesThemOnRelease) {
  SessionWorld world(kTwoPexed);
  FakeAdapters adapters;
  Watchdog dog(std::chrono::seconds(20), "acquire and release");
  long tookMs = 0;
  Session* s = timedAcquire("S", &tookMs);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->getName().c_str()), "S");
  auto* impl = static_cast<SessionImpl*>(s);
  ASSERT_EQ(adapters.alive(), 2);
  EXPECT_EQ(adapters.find("C1")->received(), std::vector<int32_t>{120});
  EXPECT_EQ(adapters.find("C2")->received(), std::vector<int32_t>{120});
  // The replies were applied before acquire returned, unless the start's
  // wait ran out first (the adapters' threads answered late on a loaded
  // machine): they are applied as they come then.
  ServiceRouter* router = impl->getServiceRouter();
  if (connectionRecords(router) < 2u) {
    EXPECT_GE(tookMs, kStartupWaitMs) << "the start did not wait for the replies";
    EXPECT_TRUE(test::waitUntil([&] { return connectionRecords(router) == 2u; }));
  }
  EXPECT_EQ(connectionRecords(router), 2u);
  EXPECT_TRUE(router->isConnectionUp());
  EXPECT_EQ(impl->getConnections().size(), 2u);

  s->release();
  // Both connections answered 121 with 122 and were released by the session.
  EXPECT_EQ(adapters.alive(), 0);
  EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
}

// A connection whose first reply comes late (its adapter answers only
// after a connect to a server that does not answer) does not hold the
// acquire, which q's init makes: it returns within a fraction of a second
// with the other connection's reply applied, the session thread serves
// requests, and the late reply is applied when it comes.
TEST(SessionAcquire, AConnectionThatAnswersLateDoesNotHoldTheStart) {
  SessionWorld world(kTwoPexed);
  FakeAdapters adapters;
  adapters.holdOpenOf = "C2";
  Watchdog dog(std::chrono::seconds(30), "late first reply");
  long tookMs = 0;
  auto started = std::async(std::launch::async, [&tookMs] { return timedAcquire("S", &tookMs); });
  // An acquire that waited for the late reply would wait the connection
  // time-out (10 s): half of it leaves a loaded machine room to start.
  const bool prompt = started.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "the start waited for the late reply";
  if (!prompt) adapters.find("C2")->holdOpen = false;
  Session* s = started.get();
  ASSERT_NE(s, nullptr);
  auto* impl = static_cast<SessionImpl*>(s);
  ServiceRouter* router = impl->getServiceRouter();
  auto records = [router] { return connectionRecords(router); };
  EXPECT_EQ(impl->getConnections().size(), 2u);
  if (prompt) {
    // C1's reply was applied before acquire returned, unless the start's
    // wait ran out first on a loaded machine.
    if (records() == 0u) {
      EXPECT_GE(tookMs, kStartupWaitMs) << "the start did not wait for C1's reply";
      EXPECT_TRUE(test::waitUntil([&] { return records() == 1u; }));
    }
    EXPECT_EQ(records(), 1u);
    test::RecordingHandler handler(impl);
    impl->registerEventSourceHandler(&handler);
    handler.put(new test::TaggedMsg(&handler, 1));
    EXPECT_TRUE(test::waitUntil([&] { return handler.requestCount() == 1; }))
        << "a request waited for the late reply";
    impl->unregisterEventSourceHandler(&handler);
    adapters.find("C2")->holdOpen = false;
  }
  EXPECT_TRUE(test::waitUntil([&] { return records() == 2; }));
  EXPECT_TRUE(router->isConnectionUp());
  s->release();
  EXPECT_EQ(adapters.alive(), 0);
  EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
}

// A connection that never answers its capabilities open and a release
// right after the start: the release does not wait for that reply.
TEST(SessionAcquire, ReleaseWhileAReplyIsStillAwaited) {
  SessionWorld world(
      "Sessions\\S\\connectionList = \"C1\"\n"
      "Sessions\\S\\connectionTimeout = 300\n"
      "Connections\\C1\\connectionType = \"PEXED\"\n");
  FakeAdapters adapters;
  adapters.holdOpenOf = "C1";
  Watchdog dog(std::chrono::seconds(30), "release while awaited");
  Session* s = Session::acquire("S", nullptr);
  ASSERT_NE(s, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  s->release();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
  // The fake's thread still holds the open (and then the close) until let go.
  adapters.find("C1")->holdOpen = false;
}

TEST(SessionAcquire, SharedByNameUntilTheLastRelease) {
  SessionWorld world(kTwoPexed);
  FakeAdapters adapters;
  Watchdog dog(std::chrono::seconds(20), "shared session");
  Session* a = Session::acquire("S", nullptr);
  Session* b = Session::acquire("Default::S", nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  a->release();
  EXPECT_EQ(SessionImpl::registeredSessionCount(), 1);
  EXPECT_EQ(adapters.alive(), 2);
  b->release();
  EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
  EXPECT_EQ(adapters.alive(), 0);
}

// A re-acquire must name the same user: the session's identity (and the
// entitlement logins made with it) is not handed to somebody else.
TEST(SessionAcquire, IdentityRule) {
  common::StandardPrincipalIdentity alice;
  alice.setName("alice");
  alice.setPosition("10.0.0.1/net");
  common::StandardPrincipalIdentity alice2 = alice;
  common::StandardPrincipalIdentity bob;
  bob.setName("bob");
  bob.setPosition("10.0.0.1/net");
  common::TokenizedPrincipalIdentity token;
  const unsigned char t1[] = {1, 2, 3};
  token.setBuffer(common::Buffer(t1, 3, 3));
  common::TokenizedPrincipalIdentity otherToken;
  const unsigned char t2[] = {1, 2, 4};
  otherToken.setBuffer(common::Buffer(t2, 3, 3));
  common::TokenizedPrincipalIdentity sameToken = token;

  struct Row {
    int line;
    const common::PrincipalIdentity* first;
    const common::PrincipalIdentity* second;
    bool shared;
  };
  const Row kRows[] = {
      {__LINE__, nullptr, nullptr, true},     {__LINE__, &alice, &alice2, true},
      {__LINE__, &alice, &bob, false},  // another user
      {__LINE__, &alice, nullptr, false},     {__LINE__, nullptr, &alice, false},
      {__LINE__, &token, &alice, false},      {__LINE__, &token, &sameToken, true},
      {__LINE__, &token, &otherToken, false},
  };
  SessionWorld world("Sessions\\S\\connectionList = \"\"\n");
  Watchdog dog(std::chrono::seconds(20), "identity rule");
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    Session* first = Session::acquire("S", r.first);
    ASSERT_NE(first, nullptr);
    try {
      Session* second = Session::acquire("S", r.second);
      EXPECT_TRUE(r.shared);
      EXPECT_EQ(second, first);
      second->release();
    } catch (const common::InvalidConfigurationException& e) {
      EXPECT_FALSE(r.shared);
      EXPECT_EQ(std::string(e.getStatus().getStatusText().c_str()),
                "Cannot aquire Session: The Principal Identity is different than the original "
                "Principal Identity for this session");
    }
    first->release();
    EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
  }
}

TEST(SessionAcquire, RefusedListLeavesNoEntryAndACorrectedOneWorks) {
  Watchdog dog(std::chrono::seconds(20), "refused list");
  {
    SessionWorld world("Sessions\\S\\connectionList = \"Nowhere\"\n");
    EXPECT_THROW(Session::acquire("S", nullptr), common::InvalidConfigurationException);
    EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
  }
  SessionWorld world(kTwoPexed);
  FakeAdapters adapters;
  Session* s = Session::acquire("S", nullptr);
  ASSERT_NE(s, nullptr);
  s->release();
}

TEST(SessionAcquire, WireConnectionsAreLeftToTheirEventSources) {
  SessionWorld world(
      "Sessions\\S\\connectionList = \"W\"\n"
      "Connections\\W\\connectionType = \"LYNX\"\n");
  FakeAdapters adapters;
  Watchdog dog(std::chrono::seconds(20), "wire only");
  Session* s = Session::acquire("S", nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(adapters.alive(), 0);
  EXPECT_TRUE(static_cast<SessionImpl*>(s)->getConnections().empty());
  s->release();
}

// An adapter that never answers its close request must not hang release():
// the wait ends after "connectionTimeout" and says so.
TEST(SessionRelease, ConnectionThatNeverAnswersCloseIsGivenUp) {
  SessionWorld world(
      "Sessions\\S\\connectionList = \"C1\"\n"
      "Sessions\\S\\connectionTimeout = 300\n"
      "Connections\\C1\\connectionType = \"PEXED\"\n");
  FakeAdapters adapters;
  Watchdog dog(std::chrono::seconds(20), "silent close");
  Session* s = Session::acquire("S", nullptr);
  ASSERT_NE(s, nullptr);
  adapters.find("C1")->silentOnClose = true;
  auto t0 = std::chrono::steady_clock::now();
  s->release();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
  EXPECT_TRUE(world.logged("did not answer their close requests"));
  EXPECT_EQ(adapters.find("C1")->received(), (std::vector<int32_t>{120, 121}));
}

// Latency mode creates no connection, handles responses on the adapter's
// thread without touching a pipe, and counts the connection time-out from
// the thread's start (not from zero, which would time every request out at
// once).
TEST(SessionLatency, ResponsesOnTheAdapterThreadAndTimeoutCounted) {
  SessionWorld world(
      "Sessions\\S\\connectionList = \"C1\"\n"
      "Sessions\\S\\VELPerfMode = \"Latency\"\n"
      "Connections\\C1\\connectionType = \"PEXED\"\n");
  FakeAdapters adapters;
  Watchdog dog(std::chrono::seconds(20), "latency");
  Session* s = Session::acquire("S", nullptr);
  ASSERT_NE(s, nullptr);
  auto* impl = static_cast<SessionImpl*>(s);
  EXPECT_EQ(adapters.alive(), 0);
  EXPECT_FALSE(impl->isTimedOut());
  {
    test::RecordingHandler handler(impl);
    // Responses go only to handlers registered with the session.
    SessionTestAccess::addHandler(*impl, &handler);
    std::thread adapter([&] { impl->putResponse(new test::TaggedMsg(&handler, 1)); });
    std::thread::id adapterId = adapter.get_id();
    adapter.join();
    ASSERT_EQ(handler.responseCount(), 1u);
    EXPECT_EQ(handler.responseThreads[0], adapterId);
    // A response without an event source is released, not leaked (ASan).
    impl->putResponse(new test::TaggedMsg(nullptr, 2));
    impl->unregisterEventSourceHandler(&handler);
    // Nor is one for a handler that has left.
    impl->putResponse(new test::TaggedMsg(&handler, 3));
    EXPECT_EQ(handler.responseCount(), 1u);
  }
  s->release();
}

TEST(SessionTimeout, CountsFromTheEndOfStartUp) {
  SessionWorld world(
      "Sessions\\S\\connectionList = \"\"\n"
      "Sessions\\S\\connectionTimeout = 10000\n");
  test::ScopedTestClock clock;
  Watchdog dog(std::chrono::seconds(20), "timeout");
  Session* s = Session::acquire("S", nullptr);
  ASSERT_NE(s, nullptr);
  auto* impl = static_cast<SessionImpl*>(s);
  EXPECT_FALSE(impl->isTimedOut());
  clock->advanceMs(10000);
  EXPECT_FALSE(impl->isTimedOut());
  clock->advanceMs(1);
  EXPECT_TRUE(impl->isTimedOut());
  EXPECT_TRUE(impl->isTimedOut());
  s->release();
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

namespace qmx {
namespace sessionLayer {
namespace {

// An event source as the create operations make one: it holds a reference
// on the session, and its destroy() only queues its shut-down, which the
// session thread runs (it leaves the session there).
class OwnedSource : public test::RecordingHandler {
 public:
  explicit OwnedSource(SessionImpl* session)
      : RecordingHandler(session, "Owned"), session_(session) {
    session_->incrementExternalReferenceCount();
    session_->addEventSource(this);
    session_->registerEventSourceHandler(this);
  }
  void destroy() override { put(new test::TaggedMsg(this, -1)); }
  bool processReqMsg(support::SmartPtr<common::Message>& msg) override {
    if (static_cast<test::TaggedMsg&>(*msg).tag == -1) {
      session_->unregisterEventSourceHandler(this);
      session_->removeFromEventSources(this);
      gone = true;
      return true;
    }
    return RecordingHandler::processReqMsg(msg);
  }
  std::atomic<bool> gone{false};

 private:
  SessionImpl* session_;
};

// The release that leaves only event-source references destroys them
// first, waits for them, then for the connections, then the session.
TEST(SessionRelease, EventSourcesGoFirst) {
  test::SessionWorld world(
      "Sessions\\S\\connectionList = \"C1\"\n"
      "Connections\\C1\\connectionType = \"PEXED\"\n");
  test::FakeAdapters adapters;
  test::Watchdog dog(std::chrono::seconds(20), "release with an event source");
  Session* s = Session::acquire("S", nullptr);
  ASSERT_NE(s, nullptr);
  auto* impl = static_cast<SessionImpl*>(s);
  OwnedSource source(impl);
  // A request through the running session thread.
  source.put(new test::TaggedMsg(&source, 7));
  ASSERT_TRUE(test::waitUntil([&] { return source.requestCount() == 1; }));
  s->release();
  EXPECT_TRUE(source.gone);
  EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
  EXPECT_EQ(adapters.alive(), 0);
}

// Status replies reach the router and every event source on the session
// thread; a service status from a connection without a record stays out.
TEST(SessionReplies, StatusReachesTheRouterAndTheEventSources) {
  test::SessionWorld world(
      "Sessions\\S\\connectionList = \"C1\"\n"
      "Connections\\C1\\connectionType = \"PEXED\"\n");
  test::FakeAdapters adapters;
  test::Watchdog dog(std::chrono::seconds(20), "replies");
  Session* s = Session::acquire("S", nullptr);
  ASSERT_NE(s, nullptr);
  auto* impl = static_cast<SessionImpl*>(s);
  {
    OwnedSource source(impl);
    test::FakeConnection* c1 = adapters.find("C1");
    c1->postFromAdapter([c1](ConnectionClient& client) {
      auto* m = new ServiceStatusMsg;
      m->setConnectionPtr(c1);
      ServiceInfo info;
      info.setName("SVC");
      MarketDataSvcStatus st;
      st.setState(MarketDataSvcStatus::Up);
      info.setStatus(st);
      m->setServiceInfo(info);
      client.putResponse(m);
    });
    ASSERT_TRUE(
        test::waitUntil([&] { return impl->getServiceRouter()->getMDRoute("SVC") != nullptr; }));
    ASSERT_TRUE(test::waitUntil([&] {
      std::lock_guard<std::mutex> g(source.mutex);
      return !source.statuses.empty();
    }));
    {
      std::lock_guard<std::mutex> g(source.mutex);
      EXPECT_EQ(source.statuses, std::vector<int32_t>{ServiceStatusMsgEnum});
    }
    s->release();
  }
  EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
