// The unmanaged publisher on a started session with two stand-in adapter
// connections (threads of their own): creation and naming, the usage checks
// (nothing queued, no id taken), the choice of the first Up connection that
// can publish, waiting for a connection before the time-out (on a timer, in
// order), the error events after it, the publishing entitlement check with
// a scripted agent, errors reported by a connection, and the shut-down.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/MarketData/MarketDataPublications.h"
#include "session/Session/Impl/EntitlementAgentAccess.h"
#include "session/UnmanagedPublisher/Impl/MarketDataUnmanagedPublisherImpl.h"
#include "session_test_util.h"
#include "support/ScriptedEntitlementAgent.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::FakeAdapters;
using test::FakeConnection;
using test::waitUntil;

// Drives an unmanaged publisher through a real session and looks at both ends of the path a
// publication takes. A publication gets its id on the test thread, then reaches one of two fake
// connections, waits for one, or comes back as an error event on the client's queue. The world
// object owns the session, queue and publisher, and its helpers change connection states from the
// adapter threads and read what was sent. Since those threads act later than the call, tests wait
// for a state to be applied before they publish. Error events reach a client only when the test
// dispatches the queue.
struct SeenError {
  long id = 0;
  int32_t state = 0, code = 0;
  std::string text, subject;
};

// Copies what the tests compare out of each publication error into plain values, so a record stays
// valid after the event is gone. Events of other types are ignored.
class ErrorRecorder : public common::Client {
 public:
  void processEvent(const common::Event& e) override {
    if (e.getEventType() != common::PUB_ERROR_EVENT_TYPE) return;
    const auto& p = static_cast<const PubErrorEvent&>(e);
    SeenError s;
    s.id = p.getPubID();
    s.state = p.getStatus().getState();
    s.code = p.getStatus().getStatusCode();
    s.text = p.getStatus().getStatusText().c_str();
    // The cast relies on the failed publication being an item publication, the one kind these
    // tests get accepted.
    s.subject =
        static_cast<const MarketDataUnmanagedItemPub&>(p.getPublication()).getSubject().c_str();
    std::lock_guard<std::mutex> g(mutex);
    seen.push_back(s);
  }
  // Returns a copy made under the lock, so callers can index it without holding the mutex.
  std::vector<SeenError> errors() {
    std::lock_guard<std::mutex> g(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<SeenError> seen;
};

// The timeout is in milliseconds and decides how long a publication may wait for a usable
// connection. Both subscription-side entitlement switches stay off, so the publishing check is the
// only one a test turns on.
std::string pubConfig(long connectionTimeoutMs, bool pubChecks) {
  return "Sessions\\S\\connectionList = \"A,B\"\n"
         "Sessions\\S\\connectionTimeout = " +
         std::to_string(connectionTimeoutMs) +
         "\n"
         "Connections\\A\\connectionType = \"LUME3\"\n"
         "Connections\\B\\connectionType = \"LUME3\"\n"
         "Control\\Entitlements\\vosk_CbeEnabled = false\n"
         "Control\\Entitlements\\vosk_SbeEnabled = false\n"
         "Control\\Entitlements\\vosk_SbePubEnabled = " +
         (pubChecks ? "true" : "false") + "\n";
}

MarketDataUnmanagedItemPub itemPub(const std::string& subject) {
  MarketDataUnmanagedItemPub p;
  p.setSubject(subject.c_str());
  p.setMarketDataMsgType(MarketDataUnmanagedItemPub::UpdateMsg);
  return p;
}

// A session with connections A and B (both can publish) and a publisher.
class PubWorld {
 public:
  // The capabilities and the keeping of messages are set before the session is acquired, so they
  // are in place when it starts its connections. The long default timeout keeps ordinary tests
  // well inside the waiting period.
  explicit PubWorld(long connectionTimeoutMs = 60000, bool pubChecks = false,
                    long capabilities = MarketDataUnmanagedPubConnCapability)
      : world_(pubConfig(connectionTimeoutMs, pubChecks)) {
    adapters_.capabilities = capabilities;
    adapters_.keepMessages = true;
    test::Watchdog dog(std::chrono::seconds(20), "session start");
    session_ = static_cast<SessionImpl*>(Session::acquire("S", nullptr));
    queue_ = common::EventQueue::create("PublisherTestQueue");
    publisher_ = create("Pub");
  }
  // The order matters. The publisher goes first, and its end is awaited because destroy() does not
  // finish at once. Then the kept messages are dropped, the session is released, and the queue is
  // emptied before it is destroyed.
  ~PubWorld() {
    test::Watchdog dog(std::chrono::seconds(30), "session release");
    if (publisher_ != nullptr) publisher_->destroy();
    // The live count covers every publisher in the process, so a test that creates a second one
    // must destroy it itself, or this wait runs its full 20 seconds and fails.
    EXPECT_TRUE(waitUntil([] { return MarketDataUnmanagedPublisherImpl::liveCount() == 0; },
                          std::chrono::seconds(20)));
    for (const char* name : {"A", "B"}) {
      if (FakeConnection* c = adapters_.find(name)) c->clearMessages();
    }
    if (session_ != nullptr) session_->release();
    drain();
    queue_->destroy();
  }

  MarketDataUnmanagedPublisherImpl* create(const char* name) {
    return static_cast<MarketDataUnmanagedPublisherImpl*>(
        session_->createMarketDataUnmanagedPublisher(name, false, nullptr));
  }
  common::Handle* reg(ErrorRecorder& client, bool pubErrors) {
    MarketDataUnmanagedPublisherInterestSpec spec(false);
    spec.setPubErrorInterest(pubErrors);
    return publisher_->registerClient(queue_, spec, &client, nullptr);
  }
  // A timeout of 0 makes dispatch return at once, and a negative result ends the loop when nothing
  // is waiting.
  void drain() {
    while (queue_->dispatch(0) >= 0) {
    }
  }
  // Waits until the client has seen `n` error events.
  bool waitErrors(ErrorRecorder& client, size_t n) {
    // The queue is dispatched inside the condition because nothing else delivers the events. The
    // number n counts all errors since the recorder was made, not just new ones.
    return waitUntil(
        [&] {
          drain();
          return client.errors().size() >= n;
        },
        std::chrono::seconds(10));
  }
  // Filtering by message type is what makes the downcast valid, and the smart pointers keep the
  // messages alive for the caller.
  std::vector<SmartPtr<MarketDataPubSubmitMsg>> sent(const char* name) {
    std::vector<SmartPtr<MarketDataPubSubmitMsg>> out;
    for (auto& m : adapters_.find(name)->messagesOfType(MarketDataPubSubmitMsgEnum)) {
      out.emplace_back(static_cast<MarketDataPubSubmitMsg*>(m.get()));
    }
    return out;
  }
  // A connection status (130) from the connection's thread.
  void connectionState(const char* name, bool up, long capabilities) {
    // Returns before the router has applied the status, so a test that depends on it must call
    // waitConnection() next.
    FakeConnection* c = adapters_.find(name);
    c->postFromAdapter([c, up, capabilities](ConnectionClient& client) {
      auto* m = new ConnectionStatusMsg;
      m->setConnectionPtr(c);
      ConnectionInfo info;
      info.setCapabilities(capabilities);
      ConnectionStatus status;
      status.setState(up ? ConnectionStatus::Up : ConnectionStatus::Down);
      info.setConnectionStatus(status);
      m->setConnectionInfo(info);
      client.putResponse(m);
    });
  }
  size_t sentTotal() { return sent("A").size() + sent("B").size(); }
  // The connections' names in the router's order, once both are known.
  std::vector<std::string> routerOrder() {
    // The router's order need not match the configured list, so tests ask for it. The names are
    // rebuilt on each try, and after a time-out the list may be short, which is why the caller
    // checks that it holds two.
    std::vector<std::string> names;
    waitUntil([&] {
      ServiceRouter* router = session_->getServiceRouter();
      support::Guard<support::Mutex> g(router->getMutex());
      names.clear();
      for (unsigned i = 0; i < router->getAllConnections().size(); ++i) {
        ConnectionInfoExtended* r = router->getAllConnections()[i];
        names.push_back(r->connection == adapters_.find("A") ? "A" : "B");
      }
      return names.size() == 2;
    });
    return names;
  }
  // Looks at the Up or Down state only, under the router's lock. A connection the router does not
  // list never matches, not even when Down is asked for.
  bool waitConnection(const char* name, bool up) {
    return waitUntil(
        [&] {
          ServiceRouter* router = session_->getServiceRouter();
          support::Guard<support::Mutex> g(router->getMutex());
          for (unsigned i = 0; i < router->getAllConnections().size(); ++i) {
            ConnectionInfoExtended* r = router->getAllConnections()[i];
            if (r->connection == adapters_.find(name) &&
                (r->getConnectionStatus().getState() == ConnectionStatus::Up) == up) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(10));
  }

  test::SessionWorld& world() { return world_; }
  SessionImpl& session() { return *session_; }
  MarketDataUnmanagedPublisherImpl& pub() { return *publisher_; }
  // Makes the destructor skip destroy() for a publisher the test has already shut down, since that
  // pointer may be dangling by then.
  void forget() { publisher_ = nullptr; }

 private:
  test::SessionWorld world_;
  FakeAdapters adapters_;
  SessionImpl* session_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  MarketDataUnmanagedPublisherImpl* publisher_ = nullptr;
};

// An unmanaged publication of a type the publisher does not publish.
class OtherPub : public MarketDataUnmanagedPub {
 public:
  // The type tag is what marks this as something other than an unmanaged item publication, so
  // publish() refuses it by type before any subject matters.
  OtherPub() : MarketDataUnmanagedPub(Publication::ManagedItemPub) {}
  Publication* clone() const override { return new OtherPub(*this); }
};

// The fallback text equals none of the expected messages, so a call that wrongly succeeds fails
// the comparison. Exceptions of other types pass through to the test framework.
std::string usageText(const std::function<void()>& call) {
  try {
    call();
  } catch (const common::InvalidUsageException& e) {
    return e.getStatus().getStatusText().c_str();
  }
  return "<no exception>";
}

TEST(UnmanagedPublisher, UsageErrorsQueueNothingAndTakeNoId) {
  ErrorRecorder client;
  PubWorld w;
  // Takes a starting id. The check after the table expects exactly this value plus one, which
  // holds only if none of the refused calls in between used up an id.
  const long first = w.pub().publish(itemPub("SVC.SEC.ITEM.NaE"));
  ASSERT_GT(first, 0);
  OtherPub other;
  // The prefix "REC.X." has 6 characters, so 250 more give 256, one over the limit, while the 249
  // used after the table give exactly 255. The same prefix also shows that three parts are
  // accepted when the first is REC, unlike "A.B.C".
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {"subject of 256", [&] { w.pub().publish(itemPub("REC.X." + std::string(250, 'Y'))); },
       "Subject name's length exceeds limit 255"},
      {"three parts not REC/PAGE/LINK/ANY", [&] { w.pub().publish(itemPub("A.B.C")); },
       "Subject is Invalid in class [MarketDataUnmanagedPublisher] in method [publish(...)]"},
      {"two parts", [&] { w.pub().publish(itemPub("SVC.SEC")); },
       "Subject is Invalid in class [MarketDataUnmanagedPublisher] in method [publish(...)]"},
      {"not an item publication", [&] { w.pub().publish(other); },
       "Unknown Publication Type in class [MarketDataUnmanagedPublisher] in method "
       "[publish(...)]"},
      {"null queue",
       [&] {
         MarketDataUnmanagedPublisherInterestSpec spec(true);
         w.pub().registerClient(nullptr, spec, &client, nullptr);
       },
       "NULL queue specified in class [MarketDataUnmanagedPublisher] in method "
       "[registerClient(...)]"},
      {"null client",
       [&] {
         MarketDataUnmanagedPublisherInterestSpec spec(true);
         common::EventQueue* q = common::EventQueue::create("Q2");
         try {
           w.pub().registerClient(q, spec, nullptr, nullptr);
         } catch (...) {
           // The expected path is the throwing one, so the queue is destroyed here too, and the
           // exception is passed on for usageText() to read.
           q->destroy();
           throw;
         }
         q->destroy();
       },
       "NULL client specified in class [MarketDataUnmanagedPublisher] in method "
       "[registerClient(...)]"},
      {"null handle", [&] { w.pub().unregisterClient(nullptr); },
       "NULL handle specified in class [MarketDataUnmanagedPublisher] in method "
       "[unregisterClient(...)]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, usageText(c.call)) << c.what;
  // 255 characters and REC form: accepted, and the refusals took no id.
  EXPECT_EQ(first + 1, w.pub().publish(itemPub("REC.X." + std::string(249, 'Y'))));
  // Two messages are expected: the one that supplied the starting id and the one of 255
  // characters. Refused publications would raise the total.
  EXPECT_TRUE(waitUntil([&] { return w.sentTotal() == 2; }));
}

// The fixture's own publisher already used the name "Pub" once, so it is "Pub1" and the next one
// is "Pub2".
TEST(UnmanagedPublisher, NamesCarryUseNumbers) {
  PubWorld w;
  MarketDataUnmanagedPublisherImpl* second = w.create("Pub");
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ("Pub1", w.pub().getName().c_str());
  EXPECT_STREQ("Pub2", second->getName().c_str());
  EXPECT_EQ(&w.session(), &static_cast<SessionInt&>(w.pub().getSessionInt()));
  // Ids are shared across publishers and increase.
  const long a = w.pub().publish(itemPub("SVC.SEC.ITEM.NaE"));
  const long b = second->publish(itemPub("SVC.SEC.ITEM.NaE"));
  EXPECT_EQ(a + 1, b);
  second->destroy();
  second->destroy();  // does nothing
  // The one left is the fixture's publisher, which its destructor ends.
  EXPECT_TRUE(waitUntil([] { return MarketDataUnmanagedPublisherImpl::liveCount() == 1; }));
}

// Builds its own session because the fixture's configuration always has LUME3 connections. The
// refusal shows as a null result and a log line, not as an exception.
TEST(UnmanagedPublisher, SessionWithoutLume3ConnectionRefusesPublisher) {
  FakeAdapters adapters;
  test::SessionWorld world(
      "Sessions\\T\\connectionList = \"P\"\n"
      "Connections\\P\\connectionType = \"PEXED\"\n"
      "Control\\Entitlements\\vosk_SbeEnabled = false\n"
      "Control\\Entitlements\\vosk_CbeEnabled = false\n");
  Session* s = Session::acquire("T", nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(nullptr, s->createMarketDataUnmanagedPublisher("Pub", false, nullptr));
  EXPECT_TRUE(world.logged("requires at least one LUME3 connection"));
  s->release();
}

TEST(UnmanagedPublisher, GoesToFirstUpConnectionThatCanPublish) {
  PubWorld w;
  const std::vector<std::string> order = w.routerOrder();
  ASSERT_EQ(2u, order.size());
  const char* first = order[0].c_str();
  const char* second = order[1].c_str();
  const long id = w.pub().publish(itemPub("SVC.SEC.ITEM.NaE"));
  ASSERT_TRUE(waitUntil([&] { return w.sent(first).size() == 1; }));
  SmartPtr<MarketDataPubSubmitMsg> m = w.sent(first)[0];
  // The id returned by publish() travels as the submit number, which lets a later error be matched
  // to its publication. The subject "SVC.SEC.ITEM.NaE" arrives split into service SVC, sector SEC
  // and item ITEM.
  EXPECT_EQ(id, m->getSubmitNumber());
  EXPECT_STREQ("SVC", m->getServiceName().c_str());
  EXPECT_STREQ("SEC", m->getSector().c_str());
  EXPECT_STREQ("ITEM", m->getItemName().c_str());
  EXPECT_EQ(&w.session().getConnectionClient(), m->getConnectionClientPtr());
  // The cast converts to the base type the message stores, so the comparison also holds if that
  // base lies at a different address inside the publisher.
  EXPECT_EQ(static_cast<common::EventSourceHandler*>(&w.pub()), m->getEventSourceHandlerPtr());
  EXPECT_TRUE(w.sent(second).empty());

  // The first Down, then Up but unable to publish: the second is chosen.
  w.connectionState(first, false, MarketDataUnmanagedPubConnCapability);
  // Without this wait the publication could be routed while the router still has the first
  // connection Up.
  ASSERT_TRUE(w.waitConnection(first, false));
  w.pub().publish(itemPub("SVC.SEC.TWO.NaE"));
  ASSERT_TRUE(waitUntil([&] { return w.sent(second).size() == 1; }));
  w.connectionState(first, true, MarketDataSubStreamConnCapability);
  // One message carries both state and capabilities, so once Up is seen, the loss of the
  // publishing capability has been applied as well.
  ASSERT_TRUE(w.waitConnection(first, true));
  w.pub().publish(itemPub("SVC.SEC.THREE.NaE"));
  ASSERT_TRUE(waitUntil([&] { return w.sent(second).size() == 2; }));
  // Still only the very first publication: neither being Down nor being Up without the capability
  // let another one through.
  EXPECT_EQ(1u, w.sent(first).size());
}

TEST(UnmanagedPublisher, WaitsOnATimerInOrderBeforeTheTimeOut) {
  // Declared before the world so that it outlives it, because the world's destructor dispatches
  // the queue a last time and may still deliver to this client.
  ErrorRecorder client;
  PubWorld w;
  w.reg(client, true);
  for (const char* c : {"A", "B"}) w.connectionState(c, false, 0);
  // Both connections must be seen Down before publishing, or the first publication would be sent
  // at once and nothing would wait.
  ASSERT_TRUE(w.waitConnection("A", false));
  ASSERT_TRUE(w.waitConnection("B", false));
  const long first = w.pub().publish(itemPub("SVC.SEC.ONE.NaE"));
  const long second = w.pub().publish(itemPub("SVC.SEC.TWO.NaE"));
  // The session thread keeps serving other requests while they wait: a
  // second publisher is created and shut down meanwhile.
  MarketDataUnmanagedPublisherImpl* other = w.create("Other");
  ASSERT_NE(other, nullptr);
  other->destroy();
  EXPECT_TRUE(waitUntil([] { return MarketDataUnmanagedPublisherImpl::liveCount() == 1; }));
  // That nothing happens can only be checked over a span of time. These 150 ms are far below the
  // 60 second timeout, so neither a send nor an error is due yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  w.drain();
  EXPECT_TRUE(client.errors().empty());
  EXPECT_TRUE(w.sent("A").empty());
  EXPECT_TRUE(w.sent("B").empty());

  w.connectionState("B", true, MarketDataUnmanagedPubConnCapability);
  ASSERT_TRUE(waitUntil([&] { return w.sent("B").size() == 2; }));
  // The held publications leave in the order they were made, so the lower id has to be first in
  // the connection's messages.
  EXPECT_EQ(first, w.sent("B")[0]->getSubmitNumber());
  EXPECT_EQ(second, w.sent("B")[1]->getSubmitNumber());
  w.drain();
  EXPECT_TRUE(client.errors().empty());
}

TEST(UnmanagedPublisher, AfterTheTimeOutNoUpConnectionIsAnErrorToInterestedClients) {
  ErrorRecorder interested, other, deaf;
  // A timeout of 200 ms lets the session pass its waiting period quickly.
  PubWorld w(200);
  w.reg(interested, true);
  w.reg(other, true);
  w.reg(deaf, false);
  for (const char* c : {"A", "B"}) w.connectionState(c, false, 0);
  ASSERT_TRUE(w.waitConnection("A", false));
  ASSERT_TRUE(w.waitConnection("B", false));
  // Publishing only after the session has timed out leads to the error. Before that, the
  // publication would be held for a connection, as in the previous test.
  ASSERT_TRUE(waitUntil([&] { return w.session().isTimedOut(); }));
  const long id = w.pub().publish(itemPub("SVC.SEC.ITEM.NaE"));
  ASSERT_TRUE(w.waitErrors(interested, 1));
  ASSERT_TRUE(w.waitErrors(other, 1));
  for (ErrorRecorder* r : {&interested, &other}) {
    std::vector<SeenError> e = r->errors();
    // Each interested client gets its own event for the single failed publication, exactly one,
    // with the same id.
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(id, e[0].id);
    EXPECT_EQ(1, e[0].state);
    EXPECT_EQ(1, e[0].code);
    EXPECT_EQ("No connection UP to publish message.", e[0].text);
    EXPECT_EQ("SVC.SEC.ITEM.NaE", e[0].subject);
  }
  EXPECT_TRUE(deaf.errors().empty());
  EXPECT_TRUE(w.sent("A").empty());
  EXPECT_TRUE(w.sent("B").empty());
}

TEST(UnmanagedPublisher, ErrorsReportedByAConnectionReachTheClients) {
  ErrorRecorder client, deaf;
  PubWorld w;
  w.reg(client, true);
  w.reg(deaf, false);
  const long id = w.pub().publish(itemPub("SVC.SEC.ITEM.NaE"));
  ASSERT_TRUE(waitUntil([&] { return w.sentTotal() == 1; }));
  // Either connection may come first in the router's order, so the test finds out which one got
  // the message and answers from there.
  const char* name = w.sent("A").empty() ? "B" : "A";
  SmartPtr<MarketDataPubSubmitMsg> m = w.sent(name)[0];
  // The adapter answers with an error of its own.
  FakeConnection* a = FakeAdapters::current().find(name);
  // The smart pointer is captured by value, so the submit message stays alive until the adapter's
  // thread runs this.
  a->postFromAdapter([m](ConnectionClient& c) {
    auto* e = new PubErrorEventImplMsg;
    // The id, the publication envelope and the handler pointer are copied from the submit message.
    // The handler pointer leads the error back to this publisher, and the id tells the client
    // which publication failed.
    e->setPubID(m->getSubmitNumber());
    e->setPubEnv(m->getPubEnv());
    e->setEventSourceHandlerPtr(m->getEventSourceHandlerPtr());
    PubErrorStatus st;
    st.setState(PubErrorStatus::Error);
    st.setStatusCode(PubErrorStatus::None);
    st.setStatusText("bus refused it");
    e->setStatus(st);
    c.putResponse(e);
  });
  ASSERT_TRUE(w.waitErrors(client, 1));
  EXPECT_EQ(id, client.errors()[0].id);
  EXPECT_EQ("bus refused it", client.errors()[0].text);
  EXPECT_TRUE(deaf.errors().empty());
}

TEST(UnmanagedPublisher, PublishingEntitlementIsCheckedAfterTheLogin) {
  // The agent is installed before the world is built, so the session finds it when it starts.
  // Being declared first, it also outlives the session.
  test::ScriptedAgentInstalled installed;
  test::ScriptedAgent* agent = installed.agent;
  ErrorRecorder client;
  PubWorld w(60000, true);
  w.reg(client, true);
  // Pending login: held, nothing sent, no error.
  w.pub().publish(itemPub("SVC.SEC.ITEM.NaE"));
  const long refused = w.pub().publish(itemPub("DENY.SEC.ITEM.NaE"));
  // Gives both publications time to slip out wrongly. Neither may be sent while the login is
  // undecided, although the connections can publish.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0u, w.sentTotal());
  ASSERT_TRUE(agent->loggedIn());
  agent->post(test::ScriptedAgent::kLoggedIn, test::ScriptedAgent::kNoStatus);  // logged in
  // Once logged in, the two held publications part ways: SVC is sent, so the total is 1, and DENY
  // becomes the single error.
  ASSERT_TRUE(waitUntil([&] { return w.sentTotal() == 1; }));
  ASSERT_TRUE(w.waitErrors(client, 1));
  const SeenError e = client.errors()[0];
  EXPECT_EQ(refused, e.id);
  // Code 2 marks an entitlement refusal, whereas the missing connection in the time-out test gives
  // code 1.
  EXPECT_EQ(2, e.code);
  EXPECT_EQ(
      "Publish Entitlements Failed for Service: DENY  Item: ITEM  Status Text: Access Denied: "
      "not for you",
      e.text);
  EXPECT_TRUE(w.world().logged("Publish Entitlements Failed for Service: DENY"));
  // Denials only are logged by default: usage mode 2.
  EXPECT_EQ((std::vector<std::string>{"SVC/ITEM/2", "DENY/ITEM/2"}), agent->publicationChecks());
}

TEST(UnmanagedPublisher, DeniedLoginRefusesEveryPublication) {
  test::ScriptedAgentInstalled installed;
  test::ScriptedAgent* agent = installed.agent;
  ErrorRecorder client;
  PubWorld w(60000, true);
  w.reg(client, true);
  // Published while the login is still open, so the publication is held first and refused only
  // when the denial arrives.
  const long id = w.pub().publish(itemPub("SVC.SEC.ITEM.NaE"));
  ASSERT_TRUE(agent->loggedIn());
  agent->post(test::ScriptedAgent::kLoggedOut,
              test::ScriptedAgent::kLoginDenied);  // logged out: login denied
  ASSERT_TRUE(w.waitErrors(client, 1));
  EXPECT_EQ(id, client.errors()[0].id);
  EXPECT_EQ(2, client.errors()[0].code);
  const std::string text = client.errors()[0].text;
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the text and leaves the login details after it uncompared.
  EXPECT_EQ(text.rfind("Failure: Entitlements Denied. (login of ", 0), 0u) << text;
  EXPECT_EQ(0u, w.sentTotal());
}

TEST(UnmanagedPublisher, EndsAfterEveryConnectionLetItGo) {
  ErrorRecorder client;
  PubWorld w;
  w.reg(client, true);
  w.pub().destroy();
  w.pub().destroy();
  // From here the publisher may be deleted at any moment by another thread, so the world must not
  // touch it again.
  w.forget();
  // The client is still registered at this point, which shows that an open registration does not
  // keep the publisher alive.
  EXPECT_TRUE(waitUntil([] { return MarketDataUnmanagedPublisherImpl::liveCount() == 0; }));
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
