// The contributor on a started session with two stand-in adapter
// connections (threads of their own): the usage checks, routing a group to
// its contribution service and that service's first Up contributing
// connection, waiting for the group before the time-out, the failure
// replies after it, replies relayed from a connection to every interested
// client, and the shut-down that makes the own handle inactive.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataItemCont.h"
#include "connections/MarketData/MarketDataItemContReplyEvent.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketData/MarketDataStatuses.h"
#include "session/Contributor/Impl/MarketDataContributorImpl.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::FakeAdapters;
using test::FakeConnection;
using test::waitUntil;

// Holds plain copies of the reply's values, so a test can compare them after the event itself is
// gone. The strings stay empty when the reply carried nothing for them.
struct SeenReply {
  int32_t id = 0, state = 0, code = 0;
  std::string text, data, item;
};

class ReplyRecorder : public common::Client {
 public:
  void processEvent(const common::Event& e) override {
    // The cast below is valid only for this event type, so other events are dropped here first.
    if (e.getEventType() != common::MARKET_DATA_ITEM_CONT_REPLY_EVENT_TYPE) return;
    const auto& r = static_cast<const MarketDataItemContReplyEvent&>(e);
    SeenReply s;
    s.id = r.getContID();
    s.state = r.getStatus().getState();
    s.code = r.getStatus().getStatusCode();
    s.text = r.getStatus().getStatusText().c_str();
    const common::Buffer& b = r.getBuffer();
    // A reply may come without a buffer; data then stays empty and no null pointer is read.
    if (b.getData() != nullptr) {
      s.data.assign(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getSize()));
    }
    s.item = static_cast<const MarketDataItemCont&>(r.getContribution()).getItemName().c_str();
    // The lock covers just the append, as the record is fully built beforehand.
    std::lock_guard<std::mutex> g(mutex);
    seen.push_back(s);
  }
  // Returns a copy made under the lock, so callers can index into it without holding the mutex.
  std::vector<SeenReply> replies() {
    std::lock_guard<std::mutex> g(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<SeenReply> seen;
};

// Group G names no Contributor, so its service has to come from the members S1 and S2. Group H has
// S1 as its member but names S9 as Contributor, a service that no test reports.
std::string contConfig(long connectionTimeoutMs) {
  return "Sessions\\S\\connectionList = \"A,B\"\n"
         "Sessions\\S\\connectionTimeout = " +
         std::to_string(connectionTimeoutMs) +
         "\n"
         "Connections\\A\\connectionType = \"PEXED\"\n"
         "Connections\\B\\connectionType = \"LUME3\"\n"
         "ServiceGroups\\G\\ServiceList = \"S1,S2\"\n"
         "ServiceGroups\\H\\ServiceList = \"S1\"\n"
         "ServiceGroups\\H\\Contributor = \"S9\"\n"
         "Control\\Entitlements\\vosk_CbeEnabled = false\n"
         "Control\\Entitlements\\vosk_SbeEnabled = false\n";
}

// An empty string means the setter is not called at all, so the field stays unset instead of being
// set to an empty name.
MarketDataItemCont byName(const char* service, const char* item) {
  MarketDataItemCont c;
  if (*service != '\0') c.setServiceName(service);
  if (*item != '\0') c.setItemName(item);
  return c;
}

// Owns one started session with a contributor and an event queue. Replies are dispatched on the
// thread that calls drain() or waitReplies(), so recorders run there and not on a connection's
// thread.
class ContWorld {
 public:
  // The default of 60000 ms keeps the time-out out of reach of a normal test run; tests that need
  // it to pass ask for 200.
  explicit ContWorld(long connectionTimeoutMs = 60000,
                     long capabilities = MarketDataContributorConnCapability)
      : world_(contConfig(connectionTimeoutMs)) {
    // Both settings are made before the session is acquired, so they are in place when it starts.
    adapters_.capabilities = capabilities;
    adapters_.keepMessages = true;
    test::Watchdog dog(std::chrono::seconds(20), "session start");
    session_ = static_cast<SessionImpl*>(Session::acquire("S", nullptr));
    queue_ = common::EventQueue::create("ContributorTestQueue");
    contributor_ = static_cast<MarketDataContributorImpl*>(
        session_->createMarketDataContributor("Cont", false, nullptr));
  }
  // The order matters: the contributor goes first while the session still exists, then the kept
  // messages, then the session, and the queue last because events may be waiting in it until then.
  ~ContWorld() {
    test::Watchdog dog(std::chrono::seconds(30), "session release");
    if (contributor_ != nullptr) contributor_->destroy();
    // The count is static, so it covers every live contributor and not just this one. It is polled
    // because destroy() may return before the object is gone.
    EXPECT_TRUE(waitUntil([] { return MarketDataContributorImpl::liveCount() == 0; },
                          std::chrono::seconds(20)));
    for (const char* name : {"A", "B"}) {
      if (FakeConnection* c = adapters_.find(name)) c->clearMessages();
    }
    if (session_ != nullptr) session_->release();
    // Events still queued are dispatched to their clients here, so a recorder must outlive this
    // object. Tests therefore declare their recorders before the ContWorld.
    drain();
    queue_->destroy();
  }
  MarketDataContributorImpl& cont() { return *contributor_; }
  SessionImpl& session() { return *session_; }
  test::SessionWorld& world() { return world_; }
  // For a test that has destroyed the contributor itself: the destructor then leaves the stale
  // pointer alone.
  void forget() { contributor_ = nullptr; }
  FakeConnection& conn(const char* name) { return *adapters_.find(name); }

  // With replies false the client is still registered, but without interest in replies, which
  // gives the tests a client that must stay silent.
  common::Handle* reg(ReplyRecorder& client, bool replies) {
    MarketDataContributorInterestSpec spec(false);
    spec.setContReplyInterest(replies);
    return contributor_->registerClient(queue_, spec, &client, nullptr);
  }
  void drain() {
    while (queue_->dispatch(0) >= 0) {
    }
  }
  // The queue is drained inside the polled condition, since nothing else dispatches it and the
  // recorder would never see a reply otherwise. More than n replies also satisfy the wait.
  bool waitReplies(ReplyRecorder& client, size_t n) {
    return waitUntil(
        [&] {
          drain();
          return client.replies().size() >= n;
        },
        std::chrono::seconds(10));
  }
  std::vector<SmartPtr<MarketDataContSubmitMsg>> sent(const char* name) {
    std::vector<SmartPtr<MarketDataContSubmitMsg>> out;
    // The lookup filters by message type, which is what makes the static cast below valid.
    for (auto& m : adapters_.find(name)->messagesOfType(MarketDataContSubmitMsgEnum)) {
      out.emplace_back(static_cast<MarketDataContSubmitMsg*>(m.get()));
    }
    return out;
  }
  size_t sentTotal() { return sent("A").size() + sent("B").size(); }

  // A service status (131) from the connection's thread; waits until the
  // router has it.
  void service(const char* connection, const char* name, bool up) {
    FakeConnection* c = adapters_.find(connection);
    // The name is copied because the lambda runs on another thread and should not depend on the
    // caller's pointer.
    std::string n = name;
    c->postFromAdapter([c, n, up](ConnectionClient& client) {
      auto* m = new ServiceStatusMsg;
      m->setConnectionPtr(c);
      ServiceInfo info;
      info.setName(n.c_str());
      MarketDataSvcStatus st;
      st.setState(up ? MarketDataSvcStatus::Up : MarketDataSvcStatus::Down);
      info.setStatus(st);
      m->setServiceInfo(info);
      client.putResponse(m);
    });
    // State alone would not prove arrival. If A has already reported S1 as Up, a report from B
    // finds the state right at once; only B's entry in the connection list shows that its report
    // was handled. For a change from Down to Up on one connection it is the state that tells.
    EXPECT_TRUE(waitUntil([&] {
      ServiceRouter* router = session_->getServiceRouter();
      // The router is updated from other threads, so its entry is read under its mutex, which is
      // released again between polls.
      support::Guard<support::Mutex> g(router->getMutex());
      ServiceInfoExtended* s = router->getServiceInfo(name);
      if (s == nullptr || !s->statusReceived ||
          (s->getStatus().getState() == MarketDataSvcStatus::Up) != up) {
        return false;
      }
      for (unsigned i = 0; i < s->connections.size(); ++i) {
        if (s->connections[i]->connection == c) return true;
      }
      return false;
    })) << name;
  }

 private:
  test::SessionWorld world_;
  FakeAdapters adapters_;
  SessionImpl* session_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  MarketDataContributorImpl* contributor_ = nullptr;
};

// The fixed text for a call that does not throw makes a missing exception show up as a mismatch.
// Exceptions of other types pass through and fail the test.
std::string usageText(const std::function<void()>& call) {
  try {
    call();
  } catch (const common::InvalidUsageException& e) {
    return e.getStatus().getStatusText().c_str();
  }
  return "<no exception>";
}

TEST(Contributor, UsageErrorsAndEmptyNames) {
  ReplyRecorder client;
  ContWorld w;
  auto withSubject = [](const std::string& subject, const char* service, const char* item) {
    MarketDataItemCont c = byName(service, item);
    c.setSubject(subject.c_str());
    return c;
  };
  // The lengths sit one above each limit: the prefix "REC.X." has 6 characters, and 1018 more make
  // 1024 against 1023; the names use 256 against 255.
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {"subject of 1024",
       [&] { w.cont().contribute(withSubject("REC.X." + std::string(1018, 'Y'), "", "")); },
       "Subject name's length exceeds limit 1023"},
      {"invalid subject", [&] { w.cont().contribute(withSubject("A.B.C", "", "")); },
       "Subject is Invalid in class [MarketDataContributor] in method [contribute(...)]"},
      {"service of 256", [&] { w.cont().contribute(byName(std::string(256, 's').c_str(), "I")); },
       "Service name's length exceeds limit 255"},
      {"item of 256", [&] { w.cont().contribute(byName("S1", std::string(256, 'i').c_str())); },
       "Item name's length exceeds limit 255"},
      {"null queue",
       [&] {
         MarketDataContributorInterestSpec spec(true);
         w.cont().registerClient(nullptr, spec, &client, nullptr);
       },
       "NULL queue specified in class [MarketDataContributor] in method [registerClient(...)]"},
      {"null handle", [&] { w.cont().unregisterClient(nullptr); },
       "NULL handle specified in class [MarketDataContributor] in method "
       "[unregisterClient(...)]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, usageText(c.call)) << c.what;
  // No item: logged, nothing queued, id 0.
  EXPECT_EQ(0, w.cont().contribute(byName("S1", "")));
  EXPECT_TRUE(w.world().logged("The Subject and the Service/Item names were both empty!"));
  // Names of 255 are accepted.
  EXPECT_GT(w.cont().contribute(byName(std::string(255, 's').c_str(), std::string(255, 'i').c_str())),
            0);
}

TEST(Contributor, GroupGoesToItsContributionServiceWhenAllMembersAreUp) {
  ContWorld w;
  w.service("A", "S1", true);
  w.service("B", "S1", true);
  // S2 is reported as Down, so the group has a member that is known but not Up.
  w.service("B", "S2", false);
  // Before the time-out the group waits for S2 although S1 is Up.
  const long id = w.cont().contribute(byName("G", "X"));
  // That nothing is sent can only be observed by letting some time pass. A slow machine could hide
  // an early send here, but could not cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(0u, w.sentTotal());
  w.service("B", "S2", true);
  ASSERT_TRUE(waitUntil([&] { return w.sentTotal() == 1; }));
  // S1's first connection (in the order the service was reported) takes it.
  ASSERT_EQ(1u, w.sent("A").size());
  SmartPtr<MarketDataContSubmitMsg> m = w.sent("A")[0];
  EXPECT_EQ(id, m->getContributionID());
  // The message carries the chosen member service, not the group name G that was contributed to.
  EXPECT_STREQ("S1", m->getServiceName().c_str());
  EXPECT_STREQ("X", m->getItemName().c_str());
  EXPECT_EQ(w.cont().ownHandle().get(), m->getHandleInt().get());
  EXPECT_EQ(&w.session().getConnectionClient(), m->getConnectionClientPtr());
  EXPECT_TRUE(w.cont().ownHandle()->isActive());
}

TEST(Contributor, FailureRepliesAfterTheTimeOut) {
  ReplyRecorder one, two, deaf;
  ContWorld w(200);
  w.reg(one, true);
  w.reg(two, true);
  w.reg(deaf, false);
  w.service("A", "S1", true);
  w.service("B", "S2", false);
  // Before the time-out a contribution may be held back, as the group test shows, so the failures
  // are provoked only after it.
  ASSERT_TRUE(waitUntil([&] { return w.session().isTimedOut(); }));
  // Three ways to fail: NOPE is not known at all, H leads to the unreported S9 although its member
  // S1 is Up, and S2 is known but Down.
  struct Case {
    const char* service;
    std::string text;
  } cases[] = {
      {"NOPE", "Cannot find service to perform contribution"},
      {"H", "Cannot find service to perform contribution"},
      {"S2", "Service S2 is not Up, cannot contribute"},
  };
  // The recorders keep their replies from case to case, so the reply to the nth contribution is at
  // index n - 1.
  size_t n = 0;
  for (const Case& c : cases) {
    const long id = w.cont().contribute(byName(c.service, "X"));
    ++n;
    ASSERT_TRUE(w.waitReplies(one, n)) << c.service;
    ASSERT_TRUE(w.waitReplies(two, n)) << c.service;
    for (ReplyRecorder* r : {&one, &two}) {
      const SeenReply got = r->replies()[n - 1];
      EXPECT_EQ(id, got.id) << c.service;
      EXPECT_EQ(2, got.state) << c.service;
      EXPECT_EQ(1, got.code) << c.service;
      EXPECT_EQ(c.text, got.text) << c.service;
      EXPECT_EQ("X", got.item) << c.service;
    }
  }
  // After the time-out the group goes out with whatever is Up.
  w.cont().contribute(byName("G", "Y"));
  // S2 is still Down, so S1 on connection A takes it. A count of exactly one also shows that the
  // failed contributions never reached A.
  ASSERT_TRUE(waitUntil([&] { return w.sent("A").size() == 1; }));
  // Dispatches what is still queued, so a reply wrongly addressed to the uninterested client would
  // be recorded before the check.
  w.drain();
  EXPECT_TRUE(deaf.replies().empty());
}

// S1 is Up on A here, but the connections are given another capability than the contributor one,
// so the failure comes from the connection and not from the service state.
TEST(Contributor, NoContributingConnectionIsAFailure) {
  ReplyRecorder client;
  ContWorld w(200, MarketDataSubStreamConnCapability);
  w.reg(client, true);
  w.service("A", "S1", true);
  ASSERT_TRUE(waitUntil([&] { return w.session().isTimedOut(); }));
  w.cont().contribute(byName("S1", "X"));
  ASSERT_TRUE(w.waitReplies(client, 1));
  EXPECT_EQ(
      "Cannot find a connection that supports contributions in the \"Up\" state for the "
      "serviceS1, cannot contribute",
      client.replies()[0].text);
  EXPECT_EQ(0u, w.sentTotal());
}

TEST(Contributor, ServiceRepliesReachEveryInterestedClient) {
  ReplyRecorder one, two, deaf;
  ContWorld w;
  w.reg(one, true);
  w.reg(two, true);
  w.reg(deaf, false);
  w.service("A", "S1", true);
  const long id = w.cont().contribute(byName("S1", "X"));
  ASSERT_TRUE(waitUntil([&] { return w.sent("A").size() == 1; }));
  SmartPtr<MarketDataContSubmitMsg> m = w.sent("A")[0];
  // The submit message is captured by value as a smart pointer, which keeps it alive until the
  // connection's thread has run the lambda.
  w.conn("A").postFromAdapter([m](ConnectionClient& c) {
    auto* e = new MarketDataItemContReplyEventImplMsg;
    // The id, environment and event source handler are taken over from the submit message, so the
    // reply refers to the contribution that caused it.
    e->setContID(m->getContributionID());
    e->setContEnv(m->getContEnv());
    e->setEventSourceHandlerPtr(m->getEventSourceHandlerPtr());
    // The size of 2 leaves out the terminating zero, so the recorder's copy compares equal to
    // "ok".
    common::Buffer data(reinterpret_cast<const unsigned char*>("ok"), 2);
    e->setBuffer(data);
    MarketDataItemContReplyStatus st;
    st.setState(MarketDataItemContReplyStatus::Accepted);
    st.setStatusCode(MarketDataItemContReplyStatus::None);
    e->setStatus(st);
    c.putResponse(e);
  });
  ASSERT_TRUE(w.waitReplies(one, 1));
  ASSERT_TRUE(w.waitReplies(two, 1));
  for (ReplyRecorder* r : {&one, &two}) {
    EXPECT_EQ(id, r->replies()[0].id);
    // The Accepted state set above arrives as 1, in contrast to the 2 of the failure replies.
    EXPECT_EQ(1, r->replies()[0].state);
    EXPECT_EQ("ok", r->replies()[0].data);
  }
  EXPECT_TRUE(deaf.replies().empty());
}

TEST(Contributor, ShutDownMakesTheOwnHandleInactive) {
  ContWorld w;
  // This reference keeps the handle itself alive, so it can still be asked for its state once the
  // contributor is gone.
  SmartPtr<common::HandleInt> own = w.cont().ownHandle();
  ASSERT_TRUE(own->isActive());
  w.cont().destroy();
  w.cont().destroy();
  w.forget();
  EXPECT_TRUE(waitUntil([] { return MarketDataContributorImpl::liveCount() == 0; }));
  EXPECT_FALSE(own->isActive());
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
