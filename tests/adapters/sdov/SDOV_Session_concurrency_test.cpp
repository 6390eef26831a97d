// The whole road from an application to the concentrator stand-in
// (tools/sdovd, a child process on 127.0.0.1) and back: a session with one
// SDOV connection, a market-data subscriber on it, and the application's
// client reading item events from its own queue. Snapshots of several items,
// an unknown item closed, and the concentrator killed and started again.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Subscriber/Impl/subscriber_test_util.h"
#include "adapters/sdov/SDOV_Connection.h"
#include "bus/sessions/NoxDovSock.h"
#include "busmsg/msg/NoxMsg.h"
#include "sdov_test_util.h"
#include "session/Session/Session.h"
#include "session/Subscriber/Impl/ItemRequest.h"
#include "session/Subscriber/MarketDataSubscriber.h"
#include "support/SdovRecord.h"

namespace qmx {
namespace {

using sessionLayer::ItemRequest;
using test::SeenEvent;

std::string sessionConfig(int port) {
  const std::string root = test::kSessionSourceRootAtStart;
  const std::string c = "Connections\\S1\\";
  return "Logger\\ComponentLoggers\\SDOV_Adapter\\messageFile = \"" + root +
         "/etc/messages/QMX6_SDOV_Adapter.mc\"\n"
         "Logger\\ComponentLoggers\\Adapter\\messageFile = \"" +
         root +
         "/etc/messages/QMX6_Adapter.mc\"\n"
         "Sessions\\SessionPEXED\\connectionList = \"S1\"\n" +
         c + "connectionType = \"SDOV\"\n" + c + "sdovHost = \"127.0.0.1\"\n" + c +
         "sdovPort = " + std::to_string(port) + "\n" + c + "connectRetryInterval = 100\n" + c +
         "defaultSectorName = \"REC\"\n" + c + "ServiceList = \"SVC\"\n" +
         "Control\\Entitlements\\vosk_CbeEnabled = false\n"
         "Control\\Entitlements\\vosk_SbeEnabled = false\n";
}

class SessionOnSdovd : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = sdovtest::freePort();
    ASSERT_GT(port_, 0);
    startSdovd();
    world_ = std::make_unique<test::SessionWorld>(sessionConfig(port_));
    sessionLayer::SDOV_Connection::registerWithConnectionFactory();
    {
      test::Watchdog dog(std::chrono::seconds(20), "session start");
      session_ = static_cast<sessionLayer::SessionImpl*>(
          sessionLayer::Session::acquire("SessionPEXED", nullptr));
    }
    ASSERT_NE(session_, nullptr);
    sub_ = session_->createMarketDataSubscriber("MDSub", false, nullptr);
    ASSERT_NE(sub_, nullptr);
    queue_ = common::EventQueue::create("E2EQueue");
    ASSERT_TRUE(serviceIs("SVC", sessionLayer::MarketDataSvcStatus::Up));
  }

  void TearDown() override {
    test::Watchdog dog(std::chrono::seconds(40), "tear-down");
    if (sub_ != nullptr) sub_->destroy();
    if (session_ != nullptr) session_->release();
    if (queue_ != nullptr) {
      drain();
      queue_->destroy();
    }
    EXPECT_TRUE(test::waitUntil([] { return sessionLayer::SDOV_Connection::liveCount() == 0; },
                                std::chrono::seconds(10)));
    world_.reset();
    sdovd_.reset();
  }

  void startSdovd() {
    sdovd_ = std::make_unique<test::SdovdProcess>(SDOVD_PROGRAM, sdovtest::sdovdArgs(port_));
    ASSERT_EQ(sdovd_->port(), port_);
  }

  bool serviceIs(const char* name, int32_t state) {
    return test::waitForServiceState(session_, name, state);
  }

  common::Handle* snapshot(const char* item) {
    sessionLayer::MarketDataItemSub sub = test::itemSub("SVC", item);
    sub.setSnapshotReq(true);
    return sub_->subscribe(queue_, sub, &app_, nullptr);
  }

  void drain() { test::drainQueue(queue_); }

  std::vector<SeenEvent> eventsOf(common::Handle* h) { return test::eventsOfHandle(app_, h); }

  bool waitFor(const std::function<bool()>& cond) {
    return test::waitUntil(
        [&] {
          drain();
          return cond();
        },
        std::chrono::seconds(20));
  }

  std::string dump() {
    std::string out = "events:";
    for (const SeenEvent& e : app_.seen)
      out += " [" + e.item + " " + std::to_string(e.msgType) + " " + std::to_string(e.state) + " " +
             e.text + (e.last ? " last" : "") + "]";
    out += "\nlog:";
    for (const std::string& l : world_->takeLogTexts()) out += "\n  " + l;
    return out;
  }

  int port_ = 0;
  std::unique_ptr<test::SdovdProcess> sdovd_;
  std::unique_ptr<test::SessionWorld> world_;
  sessionLayer::SessionImpl* session_ = nullptr;
  sessionLayer::MarketDataSubscriber* sub_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  test::RecordingApp app_;
};

TEST_F(SessionOnSdovd, SnapshotsOfSeveralItemsReachTheClientWithTheConcentratorsBytes) {
  const struct {
    const char* item;
    const char* subject;
  } items[] = {{"ABC.L", "SVC.REC.ABC.L"}, {"XYZ", "SVC.REC.XYZ.NaE"}, {"VOD.L", "SVC.REC.VOD.L"}};
  std::vector<common::Handle*> handles;
  for (const auto& i : items) handles.push_back(snapshot(i.item));
  for (size_t k = 0; k < handles.size(); ++k) {
    SCOPED_TRACE(items[k].item);
    ASSERT_NE(handles[k], nullptr);
    ASSERT_TRUE(waitFor([&] { return !eventsOf(handles[k]).empty(); })) << dump();
    const SeenEvent e = eventsOf(handles[k]).front();
    EXPECT_EQ(e.msgType, ItemRequest::MsgImage);
    EXPECT_EQ(e.state, ItemRequest::StateOk);
    EXPECT_EQ(e.item, items[k].item);
    EXPECT_EQ(e.service, "SVC");
    EXPECT_TRUE(e.last);
    EXPECT_EQ(e.data, qmx::test::sdovRecordOf(port_, items[k].subject));
  }
  // One answer each: the streams are closed.
  drain();
  for (common::Handle* h : handles) EXPECT_EQ(eventsOf(h).size(), 1u) << dump();
}

// A host process that ends with its session, subscriber and SDOV connection
// still up ends normally: the unload clean-up stops the adapter and tears
// down what is left (no hang, no crash).
TEST_F(SessionOnSdovd, ProcessEndingWithEverythingStillUpEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        common::Handle* h = snapshot("ABC.L");
        if (h == nullptr || !waitFor([&] { return !eventsOf(h).empty(); })) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The subscriber and the session end while the concentrator sits half-way
// through a reply (the reply time-out is its default, 30 s): the request in
// flight is given up as its item closes, so the session's ending, which
// waits for the adapter's answer to the subscriber's shut-down, is prompt.
TEST_F(SessionOnSdovd, EndingWhileAReplyStallsIsPrompt) {
  test::Watchdog dog(std::chrono::seconds(40), "ending with a stalled reply");
  ASSERT_TRUE(sdovd_->say("stall"));
  const long before = sdovd_->counts().requests;
  common::Handle* h = snapshot("ABC.L");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return sdovd_->counts().requests > before; },
                              std::chrono::seconds(10)));
  const auto start = std::chrono::steady_clock::now();
  sub_->destroy();
  sub_ = nullptr;
  session_->release();
  session_ = nullptr;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Half the reply time-out an end that waited for the reply would wait.
  EXPECT_LT(took.count(), 15000);
}

TEST_F(SessionOnSdovd, AnItemTheConcentratorDoesNotHaveIsClosed) {
  common::Handle* h = snapshot("NOPE.X");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(waitFor([&] { return !eventsOf(h).empty(); })) << dump();
  const SeenEvent e = eventsOf(h).back();
  EXPECT_EQ(e.msgType, ItemRequest::MsgStatus);
  EXPECT_EQ(e.state, ItemRequest::StateClosed);
  EXPECT_EQ(e.text, "Item not found");
  EXPECT_TRUE(e.last);
}

TEST_F(SessionOnSdovd, ConcentratorKilledGivesDownAndItsRestartGivesUpAgain) {
  common::Handle* first = snapshot("ABC.L");
  ASSERT_TRUE(waitFor([&] { return !eventsOf(first).empty(); })) << dump();

  sdovd_->kill();
  // The loss shows on the next request: the connection, and with it the
  // service, goes Down.
  common::Handle* during = snapshot("XYZ");
  ASSERT_NE(during, nullptr);
  ASSERT_TRUE(serviceIs("SVC", sessionLayer::MarketDataSvcStatus::Down)) << dump();

  ASSERT_NO_FATAL_FAILURE(startSdovd());
  ASSERT_TRUE(serviceIs("SVC", sessionLayer::MarketDataSvcStatus::Up)) << dump();
  common::Handle* after = snapshot("VOD.L");
  ASSERT_TRUE(waitFor([&] { return !eventsOf(after).empty(); })) << dump();
  EXPECT_EQ(eventsOf(after).back().msgType, ItemRequest::MsgImage) << dump();
  // The item asked for during the outage gets its answer in the end: an
  // image once the session asks again, or a final status.
  ASSERT_TRUE(waitFor([&] {
    for (const SeenEvent& e : eventsOf(during))
      if (e.last) return true;
    return false;
  })) << dump();
}

}  // namespace
}  // namespace qmx
