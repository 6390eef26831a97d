// Publications, contributions and dictionaries from an application through a
// session and its "LUME3" connection to a LUME3 service on the bus, on
// 127.0.0.1: the bus daemon stand-in in process on a thread of its own,
// tools/lume3svc joined to it as the services LSVC and LCONC (the second one
// configured as a concentrator), and one connection whose subscriber,
// publisher and contributor roles share one "QZ" transport entry. The
// adapter thread runs the drivers; the application reads its queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Subscriber/Impl/subscriber_test_util.h"
#include "adapters/lume3/InProcessQzDaemon.h"
#include "adapters/lume3/LUME3_Connection.h"
#include "bus/client/qz.h"
#include "busmsg/msg/NoxMsg.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataItemCont.h"
#include "connections/MarketData/MarketDataItemContReplyEvent.h"
#include "connections/MarketData/MarketDataPublications.h"
#include "session/Contributor/MarketDataContributor.h"
#include "session/Session/Session.h"
#include "session/Subscriber/Impl/ItemRequest.h"
#include "session/Subscriber/MarketDataSubscriber.h"
#include "session/UnmanagedPublisher/MarketDataUnmanagedPublisher.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace qmx {
namespace {

using sessionLayer::ItemRequest;
using sessionLayer::MarketDataItemContReplyStatus;
using test::SeenEvent;

using Daemon = test::InProcessQzDaemon;

// Runs one session through publishing, contributing and requesting a dictionary, checking what
// comes back to the application. The configuration text built here points all three roles of
// connection L1 at the transport entry QZT. The fixture then brings up the daemon, the service
// program and the session in that order, and goes on only when both services are Up. Each test
// creates just the roles it needs and leaves them in the fixture's members, where the tear-down
// finds them. Events wait in the queue until a test drains it, so the tests wait through a helper
// that drains before each check.
std::string sessionConfig(const std::string& daemon) {
  const std::string root = test::kSessionSourceRootAtStart;
  const std::string c = "Connections\\L1\\";
  const std::string t = "Connections\\QZT\\";
  return "Logger\\ComponentLoggers\\LUME3_Adapter\\messageFile = \"" + root +
         "/etc/messages/QMX6_LUME3_Adapter.mc\"\n"
         "Logger\\ComponentLoggers\\Adapter\\messageFile = \"" +
         root +
         "/etc/messages/QMX6_Adapter.mc\"\n"
         "Sessions\\SessionPEXED\\connectionList = \"L1\"\n" +
         c + "connectionType = \"LUME3\"\n" + c + "subscriberQZ_Connection = \"QZT\"\n" + c +
         "publisherQZ_Connection = \"QZT\"\n" + c + "contributorQZ_Connection = \"QZT\"\n" + c +
         "ServiceList = \"LSVC,LCONC\"\n" + c + "connectRetryInterval = 200\n" + c +
         "marketDataItemContTimeout = 1000\n" + t + "connectionType = \"QZ\"\n" + t +
         "daemon = \"" + daemon + "\"\n" + t +
         "connectRetryInterval = 200\n"
         "Services\\LCONC\\infrastructureType = \"ODOV\"\n"
         "Control\\Entitlements\\vosk_CbeEnabled = false\n"
         "Control\\Entitlements\\vosk_SbeEnabled = false\n"
         "Control\\Entitlements\\vosk_SbePubEnabled = false\n";
}

struct SeenReply {
  int32_t id = 0, state = 0;
  long code = 0;
  std::string text;
};

class ReplyRecorder : public common::Client {
 public:
  // The event type is tested first because the cast below is unchecked: an event of another type
  // would be read as a reply.
  void processEvent(const common::Event& e) override {
    if (e.getEventType() != common::MARKET_DATA_ITEM_CONT_REPLY_EVENT_TYPE) return;
    const auto& r = static_cast<const sessionLayer::MarketDataItemContReplyEvent&>(e);
    std::lock_guard<std::mutex> g(mutex_);
    seen_.push_back({r.getContID(), r.getStatus().getState(), r.getStatus().getStatusCode(),
                     r.getStatus().getStatusText().c_str()});
  }
  // Hands out a copy made under the lock, so a caller can loop over it while further replies are
  // being recorded.
  std::vector<SeenReply> replies() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<SeenReply> seen_;
};

class Lume3SessionDrivers : public ::testing::Test {
 protected:
  // Each step needs the one before it. A failed ASSERT leaves this function at once and the test
  // body is skipped, but TearDown still runs, so it may find any of the later members still null.
  void SetUp() override {
    qz_SetDaemonProgram("true");
    daemon_ = std::make_unique<Daemon>();
    ASSERT_TRUE(daemon_->started());
    // The port is known only once the daemon has started. The same string goes to the service
    // program and into the session's configuration, so both meet on one bus; port 7500 would give
    // "tcp:7500".
    const std::string daemon = "tcp:" + std::to_string(daemon_->port());
    // The rate is 0 because the publication test takes the second event of its item to be the
    // publisher's record; periodic updates from the service could come in between.
    svc_ = std::make_unique<test::ChildProcess>(
        LUME3SVC_PROGRAM,
        std::vector<std::string>{"--daemon", daemon, "--service", "LSVC", "--service", "LCONC",
                                 "--rate", "0", "--heartbeat", "1", "--verbose", "--etc",
                                 std::string(QMX_SOURCE_DIR) + "/etc"},
        ".");
    ASSERT_FALSE(svc_->readyLine("lume3svc: joined the bus").empty()) << svc_->all();
    world_ = std::make_unique<test::SessionWorld>(sessionConfig(daemon));
    // Must come before the session is acquired, since the configuration asks for a connection of
    // type "LUME3".
    sessionLayer::LUME3_Connection::registerWithConnectionFactory();
    {
      test::Watchdog dog(std::chrono::seconds(20), "session start");
      session_ = static_cast<sessionLayer::SessionImpl*>(
          sessionLayer::Session::acquire("SessionPEXED", nullptr));
    }
    ASSERT_NE(session_, nullptr);
    queue_ = common::EventQueue::create("Lume3DriversQueue");
    ASSERT_TRUE(serviceIs("LSVC") && serviceIs("LCONC")) << logText();
  }

  // Takes things down in the reverse of the order they were built: roles, session, queue, then the
  // world, the service and the daemon it is joined to. The queue is drained once more after the
  // session is released, so events still in it are dispatched before it is destroyed. The null
  // checks cover roles a test never created and a set-up that stopped early.
  void TearDown() override {
    test::Watchdog dog(std::chrono::seconds(40), "tear-down");
    if (sub_ != nullptr) sub_->destroy();
    if (pub_ != nullptr) pub_->destroy();
    if (cont_ != nullptr) cont_->destroy();
    if (session_ != nullptr) session_->release();
    if (queue_ != nullptr) {
      drain();
      queue_->destroy();
    }
    world_.reset();
    svc_.reset();
    daemon_.reset();
  }

  // Dereferences world_, so it works only once SetUp has built it; the assertion before that point
  // prints the service's output instead.
  std::string logText() {
    std::string out;
    for (const std::string& l : world_->takeLogTexts()) out += l + "\n";
    return out;
  }
  bool serviceIs(const char* name) {
    return test::waitForServiceState(session_, name, sessionLayer::MarketDataSvcStatus::Up);
  }
  void drain() { test::drainQueue(queue_); }
  // Without the drain before each check the condition would never see a new event. Gives up after
  // 20 seconds and returns false, leaving the caller to assert and print the logs.
  bool waitFor(const std::function<bool()>& cond) {
    return test::waitUntil(
        [&] {
          drain();
          return cond();
        },
        std::chrono::seconds(20));
  }
  std::vector<SeenEvent> eventsOf(common::Handle* h) { return test::eventsOfHandle(app_, h); }

  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<test::ChildProcess> svc_;
  std::unique_ptr<test::SessionWorld> world_;
  // These raw pointers are not deleted here: TearDown gives them back through destroy() or
  // release().
  sessionLayer::SessionImpl* session_ = nullptr;
  sessionLayer::MarketDataSubscriber* sub_ = nullptr;
  sessionLayer::MarketDataUnmanagedPublisher* pub_ = nullptr;
  sessionLayer::MarketDataContributor* cont_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  test::RecordingApp app_;
};

TEST_F(Lume3SessionDrivers, UnmanagedPublisherRecordReachesOurSubscriberUnchanged) {
  test::Watchdog dog(std::chrono::seconds(60), "publication");
  sub_ = session_->createMarketDataSubscriber("MDSub", false, nullptr);
  pub_ = session_->createMarketDataUnmanagedPublisher("MDPub", false, nullptr);
  ASSERT_NE(sub_, nullptr);
  ASSERT_NE(pub_, nullptr);
  common::Handle* h = sub_->subscribe(queue_, test::itemSub("LSVC", "PUB.L"), &app_, nullptr);
  ASSERT_NE(h, nullptr);
  // The image shows that the subscription is in place. Publishing before that could lose the
  // record or put it ahead of the image.
  ASSERT_TRUE(waitFor([&] { return !eventsOf(h).empty(); })) << logText() << svc_->all();
  EXPECT_EQ(eventsOf(h).front().msgType, ItemRequest::MsgImage);

  nox::NoxMsg record;
  record.Append("BID", 99.5);
  record.Append("NAME", "published");
  const char* packed = record.Packed();
  // Copied with an explicit length, so zero bytes inside the packed record survive and the
  // comparison at the end covers all of it.
  const std::string bytes(packed, record.PackSize(nullptr));
  sessionLayer::MarketDataUnmanagedItemPub p;
  // The publisher names the full subject, while the subscriber gave service "LSVC" and item
  // "PUB.L"; the sector REC stands between the two.
  p.setSubject("LSVC.REC.PUB.L");
  p.setMarketDataMsgType(sessionLayer::MarketDataUnmanagedItemPub::UpdateMsg);
  p.setBuffer(common::Buffer(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size())));
  EXPECT_GT(pub_->publish(p), 0);
  ASSERT_TRUE(waitFor([&] { return eventsOf(h).size() >= 2; })) << logText() << svc_->all();
  const SeenEvent update = eventsOf(h)[1];
  EXPECT_EQ(update.msgType, ItemRequest::MsgUpdate);
  EXPECT_EQ(update.data, bytes) << "the publisher's record, byte for byte";
}

TEST_F(Lume3SessionDrivers, ContributionsGetOneReplyEach) {
  test::Watchdog dog(std::chrono::seconds(60), "contributions");
  cont_ = session_->createMarketDataContributor("MDCont", false, nullptr);
  ASSERT_NE(cont_, nullptr);
  ReplyRecorder replies;
  sessionLayer::MarketDataContributorInterestSpec spec(false);
  spec.setContReplyInterest(true);
  ASSERT_NE(cont_->registerClient(queue_, spec, &replies, nullptr), nullptr);
  // Returns the contribution's id, which its reply carries too, so each outcome can be matched
  // whatever order the replies arrive in.
  auto contribute = [&](const char* service, const char* item) {
    sessionLayer::MarketDataItemCont c;
    c.setServiceName(service);
    c.setItemName(item);
    c.setBuffer(common::Buffer(reinterpret_cast<const unsigned char*>("7"), 1));
    return cont_->contribute(c);
  };
  // Four outcomes are provoked by service and item name: plain acceptance by LSVC, then from the
  // concentrator an acceptance, a refusal and silence. The silent one is ended by
  // marketDataItemContTimeout, 1000 ms in the configuration, well inside the 20 seconds waited
  // below.
  const long ok = contribute("LSVC", "ITEM.L");
  const long ack = contribute("LCONC", "ACK.L");
  const long nak = contribute("LCONC", "NAKX.L");
  const long none = contribute("LCONC", "NORESPX.L");
  ASSERT_TRUE(waitFor([&] { return replies.replies().size() >= 4; })) << logText() << svc_->all();
  // Gives the first reply with this id. With no match the result is a default SeenReply, whose
  // empty text fails the text checks below.
  auto byId = [&](long id) {
    for (const SeenReply& r : replies.replies())
      if (r.id == id) return r;
    return SeenReply{};
  };
  EXPECT_EQ(byId(ok).state, MarketDataItemContReplyStatus::Accepted);
  EXPECT_EQ(byId(ok).text, "Ok");
  EXPECT_EQ(byId(ack).state, MarketDataItemContReplyStatus::Accepted);
  EXPECT_EQ(byId(nak).state, MarketDataItemContReplyStatus::Refused);
  EXPECT_EQ(byId(none).state, MarketDataItemContReplyStatus::Refused);
  EXPECT_EQ(byId(none).code, MarketDataItemContReplyStatus::Timeout);
  EXPECT_EQ(byId(none).text, "Contribution timed out");
  // The wait above accepts four or more replies, so the exact count is checked only after another
  // drain has brought in whatever was queued meanwhile; a second reply to one contribution would
  // make it five.
  drain();
  EXPECT_EQ(replies.replies().size(), 4u) << "one reply each";
}

TEST_F(Lume3SessionDrivers, DictionaryRequestIsAnsweredFromTheBus) {
  test::Watchdog dog(std::chrono::seconds(60), "dictionary");
  sub_ = session_->createMarketDataSubscriber("MDSub", false, nullptr);
  ASSERT_NE(sub_, nullptr);
  sessionLayer::MarketDataDictSub dict;
  sessionLayer::DataDictInfo info;
  // The request gives only a dictionary type and names no service. Its answer comes to the same
  // client and queue as item events do, which is why eventsOf finds it by handle.
  info.setDictType(sessionLayer::DataDictInfo::Tickerline);
  dict.setDictInfo(info);
  common::Handle* h = sub_->subscribe(queue_, dict, &app_, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(waitFor([&] { return !eventsOf(h).empty(); })) << logText() << svc_->all();
  // The first event must already be the complete answer: a preceding status event of another type
  // would fail the checks here.
  const SeenEvent e = eventsOf(h).front();
  EXPECT_EQ(e.eventType, common::MARKET_DATA_DICT_EVENT_TYPE);
  EXPECT_EQ(e.state, sessionLayer::MarketDataDictStatus::Arrived) << e.text;
  EXPECT_EQ(e.text, "Data Dictionary is OK");
  EXPECT_FALSE(e.data.empty());
}

}  // namespace
}  // namespace qmx
