// The whole road from an application to a LUME3 service on the bus and
// back, on 127.0.0.1: the bus daemon stand-in in process on a thread of its
// own, tools/lume3svc as a program joined to it, and a session with one
// "LUME3" connection (its subscriber transport a "QZ" entry naming the
// daemon) with a market-data subscriber whose client reads item events from
// its own queue. Images and updates carrying the service's packed records
// unchanged, an item found in the second sector tried, an unknown item
// closed, and the service stopped and started again mid-stream: the
// connection goes Down and Up, the item is asked for again and goes on. A
// storm of unknown items: every one refused in each sector, the connection
// up throughout, each subject asked for once and each item closed once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Subscriber/Impl/subscriber_test_util.h"
#include "adapters/lume3/InProcessQzDaemon.h"
#include "adapters/lume3/LUME3_Connection.h"
#include "adapters/lume3/LUME3_Transport.h"
#include "bus/client/qz.h"
#include "busmsg/msg/NoxMsg.h"
#include "session/Session/Session.h"
#include "session/Subscriber/Impl/ItemRequest.h"
#include "session/Subscriber/MarketDataSubscriber.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace qmx {
namespace {

using sessionLayer::ItemRequest;
using test::SeenEvent;

using Daemon = test::InProcessQzDaemon;

// batchIntervalMs: the session's "responseQueueBatchInterval" (0: left out).
std::string sessionConfig(const std::string& daemon, int itemTimeoutMs, int batchIntervalMs) {
  const std::string root = test::kSessionSourceRootAtStart;
  const std::string c = "Connections\\L1\\";
  const std::string t = "Connections\\QZT\\";
  const std::string batch = batchIntervalMs > 0
                                ? "Sessions\\SessionPEXED\\responseQueueBatchInterval = " +
                                      std::to_string(batchIntervalMs) + "\n"
                                : std::string();
  return batch + "Logger\\ComponentLoggers\\LUME3_Adapter\\messageFile = \"" + root +
         "/etc/messages/QMX6_LUME3_Adapter.mc\"\n"
         "Logger\\ComponentLoggers\\Adapter\\messageFile = \"" +
         root +
         "/etc/messages/QMX6_Adapter.mc\"\n"
         "Sessions\\SessionPEXED\\connectionList = \"L1\"\n" +
         c + "connectionType = \"LUME3\"\n" + c + "subscriberQZ_Connection = \"QZT\"\n" + c +
         "ServiceList = \"LSVC\"\n" + c + "connectRetryInterval = 200\n" + c +
         "fullRecovery = true\n" + c +
         "marketDataItemSubTimeout = " + std::to_string(itemTimeoutMs) + "\n" + t +
         "connectionType = \"QZ\"\n" + t + "daemon = \"" + daemon + "\"\n" + t +
         "connectRetryInterval = 200\n"
         "Control\\Entitlements\\vosk_CbeEnabled = false\n"
         "Control\\Entitlements\\vosk_SbeEnabled = false\n";
}

// The packed record lume3svc sends for a subject: BID, ASK, SEQ, NAME.
std::string recordFor(double bid, double ask, uint32_t seq, const std::string& name) {
  nox::NoxMsg r;
  r.Append("BID", bid);
  r.Append("ASK", ask);
  r.Append("SEQ", seq);
  r.Append("NAME", name.c_str());
  const char* p = r.Packed();
  return p != nullptr ? std::string(p, r.PackSize(nullptr)) : std::string();
}

// The record's NAME, and whether its bytes are exactly what the service
// packs for the values they carry.
bool sentUnchanged(const std::string& bytes, const std::string& name) {
  nox::NoxMsg m;
  m.given_length = static_cast<uint32_t>(bytes.size());
  std::string copy = bytes;
  if (!m.UnPack(nullptr, nullptr, &copy[0]).ok()) return false;
  double bid = 0, ask = 0;
  uint32_t seq = 0;
  char text[128] = {};
  if (!m.Get("BID", bid).ok() || !m.Get("ASK", ask).ok() || !m.Get("SEQ", seq).ok() ||
      !m.Get("NAME", text, sizeof text).ok())
    return false;
  return name == text && recordFor(bid, ask, seq, name) == bytes;
}

class Lume3Session : public ::testing::Test {
 protected:
  void SetUp() override {
    qz_SetDaemonProgram("true");
    daemon_ = std::make_unique<Daemon>();
    ASSERT_TRUE(daemon_->started());
    daemonName_ = "tcp:" + std::to_string(daemon_->port());
    startService();
    world_ = std::make_unique<test::SessionWorld>(
        sessionConfig(daemonName_, itemTimeoutMs_, batchIntervalMs_));
    sessionLayer::LUME3_Connection::registerWithConnectionFactory();
    {
      test::Watchdog dog(std::chrono::seconds(20), "session start");
      session_ = static_cast<sessionLayer::SessionImpl*>(
          sessionLayer::Session::acquire("SessionPEXED", nullptr));
    }
    ASSERT_NE(session_, nullptr);
    sub_ = session_->createMarketDataSubscriber("MDSub", false, nullptr);
    ASSERT_NE(sub_, nullptr);
    queue_ = common::EventQueue::create("Lume3Queue");
    ASSERT_TRUE(serviceIs("LSVC", sessionLayer::MarketDataSvcStatus::Up)) << logText();
  }

  void TearDown() override {
    test::Watchdog dog(std::chrono::seconds(40), "tear-down");
    if (sub_ != nullptr) sub_->destroy();
    if (session_ != nullptr) session_->release();
    if (queue_ != nullptr) {
      drain();
      queue_->destroy();
    }
    world_.reset();
    svc_.reset();
    daemon_.reset();
  }

  void startService() {
    std::vector<std::string> args{"--daemon",    daemonName_,
                                  "--service",   "LSVC:REC.ABC.L,PAGE.XYZ.NaE",
                                  "--rate",      "20",
                                  "--heartbeat", "1",
                                  "--etc",       std::string(QMX_SOURCE_DIR) + "/etc"};
    // A line per request: read only when a test looks, so a test that makes
    // thousands of requests does without (a full pipe would stop the
    // service).
    if (verbose_) args.push_back("--verbose");
    svc_ = std::make_unique<test::ChildProcess>(LUME3SVC_PROGRAM, args, ".");
    ASSERT_FALSE(svc_->readyLine("lume3svc: joined the bus").empty()) << svc_->all();
  }

  std::string logText() {
    std::string out;
    for (const std::string& l : world_->takeLogTexts()) out += l + "\n";
    return out;
  }

  bool serviceIs(const char* name, int state) {
    return test::waitForServiceState(session_, name, state);
  }

  common::Handle* subscribe(const char* service, const char* item) {
    return sub_->subscribe(queue_, test::itemSub(service, item), &app_, nullptr);
  }

  void drain() { test::drainQueue(queue_); }

  std::vector<SeenEvent> eventsOf(common::Handle* h) { return test::eventsOfHandle(app_, h); }

  bool waitFor(const std::function<bool()>& cond, int seconds = 20) {
    return test::waitUntil(
        [&] {
          drain();
          return cond();
        },
        std::chrono::seconds(seconds));
  }

  size_t countOf(common::Handle* h, int msgType) {
    size_t n = 0;
    for (const SeenEvent& e : eventsOf(h)) n += e.msgType == msgType ? 1 : 0;
    return n;
  }

  std::string dump(common::Handle* h) {
    std::string out = "events:";
    for (const SeenEvent& e : eventsOf(h))
      out += " [" + std::to_string(e.msgType) + " " + std::to_string(e.state) + " " + e.text +
             (e.last ? " last" : "") + "]";
    if (svc_) {
      svc_->say("status");
      svc_->lineWith("subjects subscribed", 2000);
    }
    return out + "\nlog:\n" + logText() + "\nservice:\n" + (svc_ ? svc_->all() : "");
  }

  bool verbose_ = true;
  int itemTimeoutMs_ = 5000;
  int batchIntervalMs_ = 0;
  std::unique_ptr<Daemon> daemon_;
  std::string daemonName_;
  std::unique_ptr<test::ChildProcess> svc_;
  std::unique_ptr<test::SessionWorld> world_;
  sessionLayer::SessionImpl* session_ = nullptr;
  sessionLayer::MarketDataSubscriber* sub_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  test::RecordingApp app_;
};

TEST_F(Lume3Session, ItemGetsItsImageThenUpdatesCarryingThePackedRecords) {
  test::Watchdog dog(std::chrono::seconds(60), "image and updates");
  common::Handle* h = subscribe("LSVC", "ABC.L");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(waitFor([&] { return countOf(h, ItemRequest::MsgUpdate) >= 3; })) << dump(h);
  const std::vector<SeenEvent> seen = eventsOf(h);
  EXPECT_EQ(seen.front().msgType, ItemRequest::MsgImage) << dump(h);
  EXPECT_EQ(seen.front().state, ItemRequest::StateOk);
  EXPECT_EQ(seen.front().service, "LSVC");
  EXPECT_EQ(seen.front().item, "ABC.L");
  for (const SeenEvent& e : seen) {
    EXPECT_FALSE(e.last);
    EXPECT_TRUE(sentUnchanged(e.data, "LSVC.REC.ABC.L")) << e.data.size() << " bytes";
  }
  // The unsubscription reaches the service.
  sub_->unsubscribe(h);
  EXPECT_TRUE(test::waitUntil(
      [&] {
        svc_->say("status");
        return !svc_->lineWith("subjects subscribed", 2000).empty() &&
               svc_->all().find("serving, 0 subjects subscribed") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << svc_->all();
}

TEST_F(Lume3Session, UnknownItemIsFoundInTheNextSectorAndAMissingOneCloses) {
  test::Watchdog dog(std::chrono::seconds(60), "sectors");
  // XYZ has no exchange: REC is tried first and refused, PAGE serves it.
  common::Handle* found = subscribe("LSVC", "XYZ");
  common::Handle* missing = subscribe("LSVC", "NOPE.L");
  ASSERT_NE(found, nullptr);
  ASSERT_NE(missing, nullptr);
  ASSERT_TRUE(waitFor([&] {
    return countOf(found, ItemRequest::MsgUpdate) >= 1 && !eventsOf(missing).empty() &&
           eventsOf(missing).back().last;
  })) << dump(found)
      << dump(missing);
  EXPECT_EQ(eventsOf(found).front().msgType, ItemRequest::MsgImage);
  EXPECT_TRUE(sentUnchanged(eventsOf(found).front().data, "LSVC.PAGE.XYZ.NaE"));
  const SeenEvent closed = eventsOf(missing).back();
  EXPECT_EQ(closed.msgType, ItemRequest::MsgStatus);
  EXPECT_EQ(closed.state, ItemRequest::StateClosedRecover) << dump(missing);
  EXPECT_TRUE(closed.data.empty());
}

TEST_F(Lume3Session, ServiceRestartedMidStreamIsAskedForAgainAndGoesOn) {
  test::Watchdog dog(std::chrono::seconds(90), "restart");
  common::Handle* h = subscribe("LSVC", "ABC.L");
  // Updates for a few heartbeats (one a second), so the connection's table
  // supervises the service's monitor before it goes.
  ASSERT_TRUE(waitFor([&] { return countOf(h, ItemRequest::MsgUpdate) >= 50; })) << dump(h);
  svc_->stop();
  // The heartbeats stop: the connection goes Down and takes the service.
  ASSERT_TRUE(serviceIs("LSVC", sessionLayer::MarketDataSvcStatus::Down)) << dump(h);
  const size_t before = eventsOf(h).size();
  startService();
  ASSERT_TRUE(serviceIs("LSVC", sessionLayer::MarketDataSvcStatus::Up)) << dump(h);
  // Asked for again: a further image, then updates; the stream never ended.
  ASSERT_TRUE(waitFor([&] {
    const std::vector<SeenEvent> all = eventsOf(h);
    size_t updates = 0;
    bool reimage = false;
    for (size_t i = before; i < all.size(); ++i) {
      reimage = reimage || all[i].msgType == ItemRequest::MsgReImage;
      updates += reimage && all[i].msgType == ItemRequest::MsgUpdate ? 1 : 0;
    }
    return updates >= 2;
  })) << dump(h);
  for (const SeenEvent& e : eventsOf(h)) {
    EXPECT_FALSE(e.last) << dump(h);
    if (!e.data.empty()) EXPECT_TRUE(sentUnchanged(e.data, "LSVC.REC.ABC.L"));
  }
}

// The packed record's SEQ; 0 when it has none.
uint32_t seqOf(const std::string& bytes) {
  nox::NoxMsg m;
  m.given_length = static_cast<uint32_t>(bytes.size());
  std::string copy = bytes;
  uint32_t seq = 0;
  if (!copy.empty() && m.UnPack(nullptr, nullptr, &copy[0]).ok()) (void)m.Get("SEQ", seq);
  return seq;
}

// The session holds the responses it is handed for its batch interval,
// unless the adapter says nothing more is coming for now. Here that
// interval is 6 s: an item's image and updates reach the application
// well within it only because the LUME3 adapter tells the session so once
// its bus loop has read what was ready. (The tear-down's replies, which no
// adapter marks so, wait for it.)
class Lume3LongBatch : public Lume3Session {
 protected:
  Lume3LongBatch() { batchIntervalMs_ = 6000; }
};

TEST_F(Lume3LongBatch, ItemEventsAreHandedOnWithoutWaitingForTheBatchInterval) {
  test::Watchdog dog(std::chrono::seconds(50), "item events before the batch interval");
  common::Handle* h = subscribe("LSVC", "ABC.L");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(waitFor([&] { return countOf(h, ItemRequest::MsgUpdate) >= 5; }, 4)) << dump(h);
  // In the order the service sent them: the image, then updates by SEQ.
  const std::vector<SeenEvent> seen = eventsOf(h);
  EXPECT_EQ(seen.front().msgType, ItemRequest::MsgImage) << dump(h);
  uint32_t last = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].msgType, ItemRequest::MsgUpdate) << dump(h);
    const uint32_t seq = seqOf(seen[i].data);
    EXPECT_GT(seq, last) << dump(h);
    last = seq;
  }
}

// Many unknown items at once: the service refuses each in REC, PAGE and
// LINK. Each refused subject's listen is closed while thousands of others
// stay open; the daemon serves that without stalling, so the service's
// heartbeats keep reaching the connection, which stays up. Each subject is
// asked for once, and each item gets one final status.
class Lume3Storm : public Lume3Session {
 protected:
  // Every item ends by the service's refusal, however slow a loaded
  // machine makes the storm: the items' time-out is far away.
  Lume3Storm() {
    verbose_ = false;
    itemTimeoutMs_ = 60000;
  }
};

TEST_F(Lume3Storm, UnknownItemsAreRefusedOnceEachWhileTheConnectionStaysUp) {
  test::Watchdog dog(std::chrono::seconds(90), "storm of refusals");
  const int kItems = 1500;
  const int kSectors = 3;  // REC, PAGE, LINK: none serves these items
  world_->takeLog();
  std::vector<common::Handle*> handles;
  for (int i = 0; i < kItems; ++i) {
    char item[16];
    std::snprintf(item, sizeof item, "U%04d.L", i);
    handles.push_back(subscribe("LSVC", item));
    ASSERT_NE(handles.back(), nullptr);
  }
  std::map<common::Handle*, int> finals;
  auto countFinals = [&] {
    finals.clear();
    for (const SeenEvent& e : app_.seen)
      if (e.last) ++finals[e.handle];
    return finals.size();
  };
  const bool all = waitFor([&] { return countFinals() == handles.size(); }, 45);
  std::string log = logText();
  EXPECT_TRUE(all) << finals.size() << " of " << kItems << " items closed\n" << log;
  EXPECT_EQ(log.find("LUME3 Connection status is Down"), std::string::npos)
      << "the connection went down under the refusals" << (all ? ":\n" + log : "");
  // One event per item, its final status; nothing before it.
  std::map<common::Handle*, int> events;
  for (const SeenEvent& e : app_.seen) {
    if (e.handle == nullptr) continue;
    ++events[e.handle];
    if (e.last) {
      EXPECT_EQ(e.msgType, ItemRequest::MsgStatus) << e.item;
      EXPECT_EQ(e.state, ItemRequest::StateClosedRecover) << e.item << " " << e.text;
      // The service's refusal in the last sector, not a time-out.
      EXPECT_EQ(e.text, "NOT_FOUND") << e.item;
    }
  }
  for (common::Handle* h : handles) {
    EXPECT_EQ(finals[h], 1);
    EXPECT_EQ(events[h], 1);
  }
  // The service was asked for each subject once: every item in each sector.
  std::smatch m;
  std::string line;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        svc_->say("status");
        line = svc_->lineWith("subject requests", 2000);
        return std::regex_search(
                   line, m,
                   std::regex("([0-9]+) subject requests for ([0-9]+) subjects \\(at most "
                              "([0-9]+) for one\\)")) &&
               std::stoi(m[1]) >= kItems * kSectors;
      },
      std::chrono::seconds(20)))
      << line;
  EXPECT_EQ(std::stoi(m[1]), kItems * kSectors) << line;
  EXPECT_EQ(std::stoi(m[2]), kItems * kSectors) << line;
  EXPECT_EQ(std::stoi(m[3]), 1) << line;
}

}  // namespace
}  // namespace qmx
