// The whole road from an application to the simulated distribution server
// and back: a session with one PEXED connection to the server run in
// process on a thread of its own, a market-data subscriber on it, and the
// application's client reading item events from its own queue. Images and
// updates, closed items, unsubscribe, two subscriptions sharing one stream
// on the server, and the server stopped and started again mid-stream.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Subscriber/Impl/subscriber_test_util.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "pex/PexChannel.h"
#include "pexsim/PexSimServer.h"
#include "session/Session/Session.h"
#include "session/Subscriber/Impl/ItemRequest.h"
#include "session/Subscriber/MarketDataSubscriber.h"

namespace qmx {
namespace {

using sessionLayer::ItemRequest;
using test::SeenEvent;

// The market-data message types and item states the subscriber delivers.
constexpr int32_t kImage = ItemRequest::MsgImage;
constexpr int32_t kReImage = ItemRequest::MsgReImage;
constexpr int32_t kStatus = ItemRequest::MsgStatus;
constexpr int32_t kOk = ItemRequest::StateOk;
constexpr int32_t kClosed = ItemRequest::StateClosed;

bool isUpdate(const SeenEvent& e) { return e.msgType == ItemRequest::MsgUpdate; }
bool isImage(const SeenEvent& e) { return e.msgType == kImage; }

bool anyChannelOfKind(int kind) {
  pex_lock();
  bool found = false;
  for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next)
    found = found || c->kind == kind;
  pex_unlock();
  return found;
}

bool noChannelLeft() {
  pex_lock();
  bool none = pex_channel_first == nullptr;
  pex_unlock();
  return none;
}

std::string sessionConfig(int port) {
  const std::string root = test::kSessionSourceRootAtStart;
  const std::string c = "Connections\\C1\\";
  return "Logger\\ComponentLoggers\\PEXED_Adapter\\messageFile = \"" + root +
         "/etc/messages/QMX6_PEXED_Adapter.mc\"\n"
         "Logger\\ComponentLoggers\\Adapter\\messageFile = \"" +
         root +
         "/etc/messages/QMX6_Adapter.mc\"\n"
         "Sessions\\SessionPEXED\\connectionList = \"C1\"\n" +
         c + "connectionType = \"PEXED\"\n" + c + "serverList = \"127.0.0.1\"\n" + c +
         "portNumber = " + std::to_string(port) + "\n" + c + "connectRetryInterval = 200\n" +
         "Control\\Entitlements\\vosk_CbeEnabled = false\n"
         "Control\\Entitlements\\vosk_SbeEnabled = false\n";
}

// The server in process, then the toolkit with one session on it, a
// subscriber and the application's queue.
class SessionOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    pexsim::PexSimOptions o;
    o.port = 0;
    o.bePort = -1;
    o.rate = 0;  // updates only when the test asks for them
    o.fieldFile = std::string(QMX_SOURCE_DIR) + "/etc/appendix_a";
    o.enumFile = std::string(QMX_SOURCE_DIR) + "/etc/enumtype.def";
    sim_ = std::make_unique<pexsim::PexSimServer>(o);
    std::string error;
    ASSERT_EQ(sim_->start(&error), 0) << error;
    sim_->runThread();

    world_ = std::make_unique<test::SessionWorld>(sessionConfig(sim_->port()));
    sessionLayer::PEXED_Connection::registerWithConnectionFactory();
    {
      test::Watchdog dog(std::chrono::seconds(20), "session start");
      session_ = static_cast<sessionLayer::SessionImpl*>(
          sessionLayer::Session::acquire("SessionPEXED", nullptr));
    }
    ASSERT_NE(session_, nullptr);
    sub_ = session_->createMarketDataSubscriber("MDSub", false, nullptr);
    ASSERT_NE(sub_, nullptr);
    queue_ = common::EventQueue::create("E2EQueue");
    ASSERT_TRUE(serviceUp("IDN")) << world_->takeLog().size() << " log lines";
  }

  void TearDown() override {
    test::Watchdog dog(std::chrono::seconds(40), "tear-down");
    if (sub_ != nullptr) sub_->destroy();
    if (session_ != nullptr) session_->release();
    if (queue_ != nullptr) {
      drain();
      queue_->destroy();
    }
    // The connection's sink goes once the server has answered its
    // dismount, so the server stays until then.
    EXPECT_TRUE(test::waitUntil([] { return !anyChannelOfKind(PEX_KIND_SINK); },
                                std::chrono::seconds(10)));
    if (sim_ != nullptr) sim_->stop();
    sim_.reset();
    world_.reset();
    EXPECT_TRUE(test::waitUntil(noChannelLeft, std::chrono::seconds(10)));
  }

  // Waits until the session's router knows the service as up.
  bool serviceUp(const char* name) {
    return test::waitForServiceState(session_, name, sessionLayer::MarketDataSvcStatus::Up);
  }

  common::Handle* subscribe(const char* service, const char* item) {
    return sub_->subscribe(queue_, test::itemSub(service, item), &app_, nullptr);
  }

  void drain() { test::drainQueue(queue_); }

  // The events delivered so far for the handle.
  std::vector<SeenEvent> eventsOf(common::Handle* h) { return test::eventsOfHandle(app_, h); }

  // Dispatches the queue until `cond` holds over what was delivered, or
  // twenty seconds passed.
  bool waitFor(const std::function<bool()>& cond) {
    return test::waitUntil(
        [&] {
          drain();
          return cond();
        },
        std::chrono::seconds(20));
  }

  size_t countOf(common::Handle* h, const std::function<bool(const SeenEvent&)>& pred) {
    size_t n = 0;
    for (const SeenEvent& e : eventsOf(h)) n += pred(e) ? 1 : 0;
    return n;
  }

  // Asks the server for update rounds until the handle got `n` updates in
  // all (each round reaches every open item once).
  bool waitForUpdates(common::Handle* h, size_t n) {
    int turns = 0;
    return waitFor([&] {
      if (++turns % 20 == 0) sim_->publishNow();
      return countOf(h, isUpdate) >= n;
    });
  }

  std::string dump(common::Handle* h) {
    std::string out = "events:";
    for (const SeenEvent& e : eventsOf(h))
      out += " [" + std::to_string(e.msgType) + " " + std::to_string(e.state) + " " + e.text +
             (e.last ? " last" : "") + "]";
    pexsim::PexSimStats s = sim_->stats();
    out += "\nserver: sessions " + std::to_string(s.sessions) + " accepted " +
           std::to_string(s.accepted) + " open items " + std::to_string(s.openItems);
    return out;
  }

  std::unique_ptr<pexsim::PexSimServer> sim_;
  std::unique_ptr<test::SessionWorld> world_;
  sessionLayer::SessionImpl* session_ = nullptr;
  sessionLayer::MarketDataSubscriber* sub_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  test::RecordingApp app_;
};

TEST_F(SessionOnSim, ItemGetsItsImageThenUpdatesOnTheClientQueue) {
  common::Handle* h = subscribe("IDN", "IBM.N");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(waitFor([&] { return !eventsOf(h).empty(); })) << dump(h);
  SeenEvent first = eventsOf(h).front();
  EXPECT_EQ(first.eventType, common::MARKET_DATA_ITEM_EVENT_TYPE);
  EXPECT_EQ(first.msgType, kImage);
  EXPECT_EQ(first.state, kOk);
  EXPECT_EQ(first.service, "IDN");
  EXPECT_EQ(first.item, "IBM.N");
  // A Tline record of the item with every field of the image.
  ASSERT_FALSE(first.data.empty());
  EXPECT_EQ(first.data.front(), '\x1c');
  EXPECT_NE(first.data.find("IBM.N"), std::string::npos);

  ASSERT_TRUE(waitForUpdates(h, 2)) << dump(h);
  std::vector<SeenEvent> all = eventsOf(h);
  // Nothing but the one image before the updates, and the stream stays open.
  EXPECT_EQ(countOf(h, isImage), 1u);
  for (const SeenEvent& e : all) {
    EXPECT_EQ(e.item, "IBM.N");
    EXPECT_FALSE(e.last);
    if (isUpdate(e)) {
      EXPECT_FALSE(e.data.empty());
    }
  }
}

// A host process that ends with its session, subscriber and PEXED
// connection still up and an item streaming ends normally: the unload
// clean-up stops the adapter and tears down what is left (no hang, no crash,
// nothing reported leaked).
TEST_F(SessionOnSim, ProcessEndingWithEverythingStillUpEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        common::Handle* h = subscribe("IDN", "IBM.N");
        if (h == nullptr || !waitFor([&] { return !eventsOf(h).empty(); })) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SessionOnSim, UnknownItemIsClosedWithItsTextAndUnsubscribeClosesTheStream) {
  common::Handle* nope = subscribe("IDN", "NOPE.X");
  common::Handle* ibm = subscribe("IDN", "VOD.L");
  ASSERT_NE(nope, nullptr);
  ASSERT_NE(ibm, nullptr);
  ASSERT_TRUE(waitFor([&] {
    return countOf(nope, [](const SeenEvent& e) { return e.state == kClosed; }) > 0 &&
           countOf(ibm, isImage) > 0;
  })) << dump(nope) << "\n" << dump(ibm);
  SeenEvent closed = eventsOf(nope).back();
  EXPECT_EQ(closed.msgType, kStatus);
  EXPECT_EQ(closed.state, kClosed);
  EXPECT_EQ(closed.text, "Item not found");
  EXPECT_EQ(closed.item, "NOPE.X");
  EXPECT_TRUE(closed.last);  // the stream ends with it

  // The open item's stream is closed on the server once the application
  // lets it go; nothing more reaches the application for it.
  ASSERT_TRUE(test::waitUntil([&] { return sim_->stats().openItems == 1; },
                              std::chrono::seconds(20)))
      << dump(ibm);
  sub_->unsubscribe(ibm);
  ASSERT_TRUE(test::waitUntil([&] { return sim_->stats().openItems == 0; },
                              std::chrono::seconds(20)))
      << dump(ibm);
  drain();
  const size_t before = eventsOf(ibm).size();
  sim_->publishNow();
  // A fresh item's update round shows the server's round went out.
  common::Handle* probe = subscribe("IDN", "MSFT.O");
  ASSERT_TRUE(waitForUpdates(probe, 1)) << dump(probe);
  EXPECT_EQ(eventsOf(ibm).size(), before);
}

TEST_F(SessionOnSim, TwoSubscriptionsOfOneItemShareOneStreamOnTheServer) {
  common::Handle* a = subscribe("IDN", "EUR=");
  common::Handle* b = subscribe("IDN", "EUR=");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a, b);
  ASSERT_TRUE(waitFor([&] { return countOf(a, isImage) > 0 && countOf(b, isImage) > 0; }))
      << dump(a) << "\n" << dump(b);
  // Each handle has its own image, from one stream on the server.
  EXPECT_EQ(sim_->stats().openItems, 1);

  // One update round reaches both handles.
  ASSERT_TRUE(waitForUpdates(a, 1)) << dump(a);
  ASSERT_TRUE(waitFor([&] { return countOf(b, isUpdate) > 0; })) << dump(b);

  // The stream stays while one of them still wants it.
  sub_->unsubscribe(a);
  common::Handle* probe = subscribe("IDN", "IBM.N");
  ASSERT_TRUE(waitFor([&] { return countOf(probe, isImage) > 0; })) << dump(probe);
  EXPECT_EQ(sim_->stats().openItems, 2);
  sub_->unsubscribe(b);
  ASSERT_TRUE(test::waitUntil([&] { return sim_->stats().openItems == 1; },
                              std::chrono::seconds(20)))
      << dump(b);
}

TEST_F(SessionOnSim, ServerStoppedAndStartedMidStreamTheItemComesBack) {
  common::Handle* h = subscribe("IDN", "IBM.N");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(waitForUpdates(h, 1)) << dump(h);
  ASSERT_EQ(countOf(h, isImage), 1u);

  sim_->stop();
  // The stream is not ended by the loss: its state changes, it stays open.
  ASSERT_TRUE(waitFor([&] {
    return countOf(h, [](const SeenEvent& e) {
             return e.msgType == kStatus && e.state != kOk;
           }) > 0;
  })) << dump(h);
  std::string error;
  ASSERT_EQ(sim_->start(&error), 0) << error;
  sim_->runThread();

  // Up again: the item is asked for again; its new image reaches the
  // application as a re-image of the open stream, then updates resume.
  ASSERT_TRUE(waitFor([&] {
    return countOf(h, [](const SeenEvent& e) { return e.msgType == kReImage && e.state == kOk; }) >
           0;
  })) << dump(h);
  const size_t updates = countOf(h, isUpdate);
  ASSERT_TRUE(waitForUpdates(h, updates + 1)) << dump(h);
  for (const SeenEvent& e : eventsOf(h)) EXPECT_FALSE(e.last) << dump(h);
}

}  // namespace
}  // namespace qmx
