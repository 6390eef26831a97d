// The q road over a LUME3 connection: the qhost program loads the front
// library as q does, in a directory whose etc/pexed.cfg is the shipped
// sample etc/lume3.cfg (the test's daemon port, short retry intervals), and
// drives it through q's entry points against the bus daemon tools/qzd and
// the LUME3 service tools/lume3svc, both programs on 127.0.0.1. The records
// that reach f are the packed bus messages the service sent, byte for byte,
// in field and in string mode; ussub ends the subscription at the service;
// the service stopped and started again gives dis and rec and the item
// streams on; a connection that is up by the end of init is told to q then,
// without a subscription. qhost's exit status 0 means no q object leaked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::FCall;
using qmx::test::parseFLine;
using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::writeSampleConfig;
namespace qh = qmx::qhost;

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class QHostLume3 : public QHostConversation {
 protected:
  QHostLume3() : QHostConversation(15000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    std::string port;
    daemon_ = qmx::test::startQzd(dir_, &port);
    ASSERT_FALSE(port.empty()) << daemon_->all();
    daemonName_ = "tcp:" + port;
    startService();
    writeConfig();
  }

  void startService() { service_ = startLume3svc(services_, "1001"); }

  // A lume3svc serving the given services with the given publisher id.
  std::unique_ptr<ChildProcess> startLume3svc(const std::vector<std::string>& services,
                                              const std::string& dovId) {
    std::vector<std::string> args{"--daemon",
                                  daemonName_,
                                  "--rate",
                                  "10",
                                  "--heartbeat",
                                  heartbeat_,
                                  "--dov-id",
                                  dovId,
                                  "--show-records",
                                  "--etc",
                                  std::string(QMX_SOURCE_DIR) + "/etc"};
    for (const std::string& sv : services) {
      args.push_back("--service");
      args.push_back(sv);
    }
    auto p = std::make_unique<ChildProcess>(LUME3SVC_PROGRAM, args, dir_.path());
    EXPECT_FALSE(p->readyLine("lume3svc: joined the bus").empty()) << p->all();
    return p;
  }

  void writeConfig() {
    writeSampleConfig(dir_, "lume3.cfg",
                      {{"daemon = \"[^\"]*\"", "daemon = \"" + daemonName_ + "\""},
                       {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"},
                       {"fullRecovery = true", "fullRecovery = true\n" + extraConnectionKeys_}});
  }

  // Every record the service has sent so far, by its bytes.
  std::set<std::string> sentRecords() {
    std::set<std::string> out;
    std::regex re("lume3svc: record (\\S+) ([0-9a-f]+)");
    std::istringstream in(service_->all());
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, re)) out.insert(unhex(m[2]));
    }
    return out;
  }

  // True when the record is one the service sent, reading more of its
  // output for a while (its line may come after qhost's).
  bool sentByService(const std::string& record) {
    return qmx::test::waitUntil(
        [&] {
          service_->lineWith("lume3svc: record", 50);
          return sentRecords().count(record) > 0;
        },
        std::chrono::seconds(5));
  }

  int subscribedAtService() {
    service_->say("status");
    std::string line = service_->lineWith("subjects subscribed", 5000);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("([0-9]+) subjects subscribed"))) return -1;
    return std::stoi(m[1]);
  }

  // Finds a line from `from` on that starts with `prefix` and holds
  // `part`, within ms; its index or -1.
  long lineFrom(size_t from, const std::string& prefix, const std::string& part, int ms) {
    return find(
        from,
        [&](const std::string& l) {
          return l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos;
        },
        ms);
  }

  std::unique_ptr<ChildProcess> daemon_, service_;
  std::string daemonName_;
  std::string heartbeat_ = "1";
  std::string extraConnectionKeys_;
  std::vector<std::string> services_{"LSVC:REC.ABC.L,REC.VOD.L", "WSV_CHOICEWIRE"};
};

// A service that beats every 2 s, and a connection whose own heartbeat
// interval is 1 s: a service it has not heard yet may stay silent 3 s.
class QHostLume3SilentService : public QHostLume3 {
 protected:
  QHostLume3SilentService() {
    heartbeat_ = "2";
    extraConnectionKeys_ = "Connections\\Lume3Connection\\DQA_HeartbeatInterval = 1000\n";
  }
};

TEST_F(QHostLume3, FieldModeRecordsAreTheServicesBytesAndUssubEndsTheSubscription) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "LUME3 q road");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L`VOD.L]"), "`ABC.L`VOD.L");
  EXPECT_NE(next("rec[]"), "") << all();
  std::set<std::string> items;
  int records = 0;
  while (items.size() < 2 || records < 6) {
    FCall c = nextF();
    ASSERT_FALSE(c.records.empty()) << all();
    EXPECT_TRUE(c.fieldMode);
    ASSERT_EQ(c.items.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_TRUE(c.items[i] == "ABC.L" || c.items[i] == "VOD.L") << c.items[i];
      EXPECT_TRUE(sentByService(c.records[i])) << "record of " << c.items[i] << " changed";
      items.insert(c.items[i]);
      ++records;
    }
  }
  EXPECT_EQ(subscribedAtService(), 2);
  EXPECT_EQ(ask("ussub[`LSVC;`VOD.L]"), "`VOD.L");
  EXPECT_TRUE(
      qmx::test::waitUntil([&] { return subscribedAtService() == 1; }, std::chrono::seconds(20)))
      << service_->all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// The service table keeps a subject of at most 239 characters whole and
// refuses a longer one: an item whose subject would be longer is closed at
// once saying why (never asked for cut, never left waiting), and the other
// items of the same ssub stream as usual.
TEST_F(QHostLume3, AnItemWhoseSubjectIsTooLongIsClosedSayingWhyAndTheOthersStream) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "LUME3 long subject");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  const std::string tooLong(240, 'L');
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L`" + tooLong + "]"), "`ABC.L`" + tooLong);
  const std::string closed = next("stt[`" + tooLong + ";", 10000);
  EXPECT_NE(closed.find("Item name too long for a bus subject"), std::string::npos) << all();
  EXPECT_NE(closed.find(";3i]"), std::string::npos) << all();
  for (int i = 0; i < 3; ++i) {
    FCall c = nextF();
    ASSERT_FALSE(c.records.empty()) << all();
    for (size_t k = 0; k < c.items.size(); ++k) {
      EXPECT_EQ(c.items[k], "ABC.L");
      EXPECT_TRUE(sentByService(c.records[k])) << "record changed";
    }
  }
  EXPECT_EQ(subscribedAtService(), 1);
  EXPECT_EQ(quitHost(), 0) << all();
}

// The connection comes up while init starts the toolkit; q hears rec[]
// then, not only with the first event of a later subscription.
TEST_F(QHostLume3, InitAloneHearsTheConnectionComeUp) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "LUME3 rec at init");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_NE(next("rec[]", 10000), "") << all();
  EXPECT_EQ(next("f[", 100), "") << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

TEST_F(QHostLume3, StringModeRecordsAreTheServicesBytesToo) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "LUME3 q road, string mode");
  startHost();
  // sub[] asks the default service, which the sample names.
  EXPECT_EQ(ask("sub[`ABC.L]"), "`ABC.L");
  for (int i = 0; i < 3; ++i) {
    FCall c = nextF();
    ASSERT_FALSE(c.records.empty()) << all();
    EXPECT_FALSE(c.fieldMode);
    for (const std::string& r : c.records) EXPECT_TRUE(sentByService(r)) << "record changed";
  }
  EXPECT_EQ(quitHost(), 0) << all();
}

TEST_F(QHostLume3, ServiceRestartedGivesDisAndRecAndTheItemStreamsOn) {
  qmx::test::Watchdog dog(std::chrono::seconds(120) + qmx::test::kChildReady,
                          "LUME3 q road, restart");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L");
  EXPECT_NE(next("rec[]"), "") << all();
  // Long enough for the connection to hear the service's monitor.
  for (int i = 0; i < 25; ++i) ASSERT_FALSE(nextF().records.empty()) << all();
  service_->stop();
  EXPECT_NE(next("dis[]", 30000), "") << all();
  startService();
  EXPECT_NE(next("rec[]", 30000), "") << all();
  for (int i = 0; i < 3; ++i) {
    FCall c = nextF();
    ASSERT_FALSE(c.records.empty()) << all();
    for (const std::string& r : c.records) EXPECT_TRUE(sentByService(r));
  }
  EXPECT_EQ(quitHost(), 0) << all();
}

// The service goes before the connection has heard it beat: its first beat
// went out as it joined, before the connection listened, and it is stopped
// right after the item's first record, before its second. The connection
// watches it from its listen all the same: q hears dis[] and the item turns
// stale; the service started again is recognised by its first beat: rec[],
// and the item streams on with the new instance's records.
TEST_F(QHostLume3SilentService, ServiceLostBeforeItsBeatIsHeardGivesDisStaleAndRecovers) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "LUME3 q road, service lost unheard");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L");
  EXPECT_NE(next("rec[]"), "") << all();
  ASSERT_FALSE(nextF().records.empty()) << all();
  service_->stop();
  const size_t stopped = lines_.size();
  const long dis = lineFrom(stopped, "dis[]", "", 15000);
  ASSERT_GE(dis, 0) << "no dis[] after the service stopped\n" << all();
  EXPECT_GE(lineFrom(stopped, "stt[`ABC.L;", ";2i]", 5000), 0) << "the item is not stale\n"
                                                               << all();
  startService();
  const long rec = lineFrom(static_cast<size_t>(dis) + 1, "rec[]", "", 15000);
  ASSERT_GE(rec, 0) << "no rec[] after the service came back\n" << all();
  taken_ = static_cast<size_t>(rec) + 1;
  for (int i = 0; i < 3; ++i) {
    FCall c = nextF();
    ASSERT_FALSE(c.records.empty()) << all();
    for (const std::string& r : c.records)
      EXPECT_TRUE(sentByService(r)) << "a record not from the new instance";
  }
  EXPECT_EQ(quitHost(), 0) << all();
}

// ---- every service watched on its own ----------------------------------------------------

class QHostLume3Watch : public QHostLume3 {
 protected:
  // Waits for n calls of f from `from` on that carry the item; true when
  // they came.
  bool recordsOf(size_t from, const std::string& item, int n, int ms) {
    const std::string key = "`" + item;
    int seen = 0;
    for (size_t i = from;; ++i) {
      long at = find(
          i, [](const std::string& l) { return l.rfind("f[", 0) == 0; }, ms);
      if (at < 0) return false;
      i = static_cast<size_t>(at);
      if (lines_[i].find(key) != std::string::npos && ++seen >= n) return true;
    }
  }
  // Stale statuses of the item from `from` on.
  int staleFrom(size_t from, const std::string& item) const {
    return countFrom(from, "stt[`" + item + ";", ";2i]");
  }
};

// A service that sends no heartbeats on a bus with no monitor, and a watch
// of 300 ms x 3: its updates keep it alive through ten periods and more, and
// subscriptions and cancellations made meanwhile reach it.
class QHostLume3NoHeartbeats : public QHostLume3Watch {
 protected:
  QHostLume3NoHeartbeats() {
    heartbeat_ = "0";
    extraConnectionKeys_ =
        "Connections\\Lume3Connection\\DQA_HeartbeatInterval = 300\n"
        "Connections\\Lume3Connection\\DQA_MissedBeats = 3\n";
  }
};

TEST_F(QHostLume3NoHeartbeats, AStreamingServiceIsNeverLostAndHearsEveryRequest) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "LUME3 no heartbeats");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L");
  EXPECT_NE(next("rec[]"), "") << all();
  const size_t from = lines_.size();
  readFor(9000);
  EXPECT_EQ(countFrom(from, "dis[]", ""), 0) << all();
  EXPECT_EQ(staleFrom(from, "ABC.L"), 0) << all();
  // A loaded machine hands several records to one call of f, so the count
  // of calls is waited for: a lost service would never bring it.
  EXPECT_TRUE(waitFor([&] { return countFrom(from, "f[", "`ABC.L") >= 30; }, 20000)) << all();
  const size_t later = lines_.size();
  EXPECT_EQ(ask("ssub[`LSVC;`VOD.L]"), "`VOD.L");
  EXPECT_TRUE(recordsOf(later, "VOD.L", 3, 15000)) << all();
  EXPECT_EQ(subscribedAtService(), 2);
  EXPECT_EQ(ask("ussub[`LSVC;`ABC.L]"), "`ABC.L");
  EXPECT_TRUE(
      qmx::test::waitUntil([&] { return subscribedAtService() == 1; }, std::chrono::seconds(10)))
      << service_->all();
  EXPECT_EQ(countFrom(from, "dis[]", ""), 0) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// Two services on one bus, each its own publisher beating every second
// (period 3 s). One is stopped for five seconds and started again while
// the other streams on: the connection stays up, the restarted service's
// item is told stale once and streams again from the new instance, and
// the other item is not touched.
class QHostLume3TwoServices : public QHostLume3Watch {
 protected:
  QHostLume3TwoServices() { services_ = {"LSVC:REC.ABC.L,REC.VOD.L"}; }
};

TEST_F(QHostLume3TwoServices, OneRestartedIsRecoveredWhileTheOtherStreams) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 2 * qmx::test::kChildReady,
                          "LUME3 two services");
  std::unique_ptr<ChildProcess> other = startLume3svc({"WSV_CHOICEWIRE"}, "1002");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L");
  EXPECT_EQ(ask("ssub[`WSV_CHOICEWIRE;`XYZ.L]"), "`XYZ.L");
  EXPECT_NE(next("rec[]"), "") << all();
  ASSERT_TRUE(recordsOf(0, "ABC.L", 5, 15000)) << all();
  ASSERT_TRUE(recordsOf(0, "XYZ.L", 5, 15000)) << all();
  service_->stop();
  const size_t stopped = lines_.size();
  readFor(5000);
  const size_t down = lines_.size();
  startService();
  EXPECT_TRUE(recordsOf(down, "ABC.L", 3, 20000)) << "the restarted service's item\n" << all();
  for (size_t i = down; i < lines_.size(); ++i) {
    FCall c;
    if (lines_[i].rfind("f[", 0) != 0 || lines_[i].find("`ABC.L") == std::string::npos ||
        !parseFLine(lines_[i], &c))
      continue;
    for (size_t k = 0; k < c.records.size() && k < c.items.size(); ++k)
      if (c.items[k] == "ABC.L") EXPECT_TRUE(sentByService(c.records[k])) << "not the new instance";
  }
  EXPECT_TRUE(recordsOf(stopped, "XYZ.L", 20, 1000)) << "the other service stopped streaming\n"
                                                     << all();
  EXPECT_EQ(countFrom(stopped, "dis[]", ""), 0) << all();
  EXPECT_EQ(staleFrom(stopped, "ABC.L"), 1) << all();
  EXPECT_EQ(staleFrom(stopped, "XYZ.L"), 0) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// One service beating every second (period 3 s), stopped for 1.8 periods
// and started again: the loss is seen whatever the phase of the beats, q
// hears dis[], the item is told stale once, then rec[] and the new
// instance's records.
TEST_F(QHostLume3Watch, ARestartAfterOnePointEightPeriodsIsSeenAndRecovered) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 2 * qmx::test::kChildReady,
                          "LUME3 restart after 1.8 periods");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L");
  EXPECT_NE(next("rec[]"), "") << all();
  ASSERT_TRUE(recordsOf(0, "ABC.L", 20, 15000)) << all();
  service_->stop();
  const size_t stopped = lines_.size();
  readFor(5400);
  const size_t down = lines_.size();
  startService();
  EXPECT_TRUE(recordsOf(down, "ABC.L", 3, 20000)) << "no records after the restart\n" << all();
  const long dis = lineFrom(stopped, "dis[]", "", 100);
  ASSERT_GE(dis, 0) << all();
  EXPECT_GE(lineFrom(static_cast<size_t>(dis), "rec[]", "", 100), 0) << all();
  EXPECT_EQ(countFrom(stopped, "dis[]", ""), 1) << all();
  EXPECT_EQ(staleFrom(stopped, "ABC.L"), 1) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// Two services on one bus, neither sending heartbeats, a watch of 300 ms x 3,
// and an item of the first subscribed. The first is stopped and started
// again twice, then stopped for good: each outage is told, one stale, and
// its end, one ok before the item's first record from the new instance
// (the item is asked for again before its publisher's return is reported,
// so the return reaches no node of the item); the last outage leaves it
// stale. The other service answers the watch's probes: the connection
// stays up.
class QHostLume3NoBeatsTwoServices : public QHostLume3NoHeartbeats {
 protected:
  QHostLume3NoBeatsTwoServices() { services_ = {"LSVC:REC.ABC.L,REC.VOD.L"}; }

  // The first line from `from` on that is a call of f carrying the item.
  long recordLineFrom(size_t from, const std::string& item, int ms) {
    return lineFrom(from, "f[", "`" + item, ms);
  }

  // The other service's publisher into *other, and q streaming ABC.L.
  void startStreaming(std::unique_ptr<ChildProcess>* other) {
    *other = startLume3svc({"WSV_CHOICEWIRE"}, "1002");
    startHost();
    EXPECT_EQ(ask("init[\"field\"]"), "::");
    EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L");
    EXPECT_NE(next("rec[]"), "") << all();
    ASSERT_TRUE(recordsOf(0, "ABC.L", 5, 15000)) << all();
  }
};

TEST_F(QHostLume3NoBeatsTwoServices, EveryOutageOfThePublisherIsToldOnceAndItsEndOnce) {
  qmx::test::Watchdog dog(std::chrono::seconds(120) + 4 * qmx::test::kChildReady,
                          "LUME3 outages without heartbeats");
  std::unique_ptr<ChildProcess> other;
  ASSERT_NO_FATAL_FAILURE(startStreaming(&other));
  for (int outage = 0; outage < 2; ++outage) {
    SCOPED_TRACE(testing::Message() << "outage " << outage);
    service_->stop();
    const size_t stopped = lines_.size();
    const long stale = lineFrom(stopped, "stt[`ABC.L;", ";2i]", 5000);
    ASSERT_GE(stale, 0) << "the outage is not told\n" << all();
    readFor(1000);
    startService();
    const long record = recordLineFrom(static_cast<size_t>(stale), "ABC.L", 15000);
    ASSERT_GE(record, 0) << "no record after the restart\n" << all();
    const long ok = lineFrom(static_cast<size_t>(stale), "stt[`ABC.L;", ";1i]", 100);
    EXPECT_GE(ok, 0) << "the end of the outage is not told\n" << all();
    EXPECT_LT(ok, record) << all();
    ASSERT_TRUE(recordsOf(static_cast<size_t>(record), "ABC.L", 3, 15000)) << all();
    EXPECT_EQ(staleFrom(stopped, "ABC.L"), 1) << all();
    EXPECT_EQ(countFrom(stopped, "stt[`ABC.L;", ";1i]"), 1) << all();
  }
  service_->stop();
  const size_t stopped = lines_.size();
  EXPECT_GE(lineFrom(stopped, "stt[`ABC.L;", ";2i]", 5000), 0) << "the last outage is not told\n"
                                                               << all();
  readFor(2000);
  EXPECT_EQ(countFrom(stopped, "stt[`ABC.L;", ""), 1) << all();
  EXPECT_EQ(countFrom(0, "dis[]", ""), 0) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// The same two services; while the item's publisher is out, the other one
// stops answering too (lume3svc's quiet), so the bus falls silent and the
// connection goes down, and it answers again: the connection comes back
// with the item's publisher still out. Started again, that publisher is
// asked for the item, which streams on from the new instance.
TEST_F(QHostLume3NoBeatsTwoServices, APublisherBackAfterTheConnectionWentDownAndUpServesItsItem) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 3 * qmx::test::kChildReady,
                          "LUME3 publisher back after the connection's outage");
  std::unique_ptr<ChildProcess> other;
  ASSERT_NO_FATAL_FAILURE(startStreaming(&other));
  service_->stop();
  const size_t stopped = lines_.size();
  const long stale = lineFrom(stopped, "stt[`ABC.L;", ";2i]", 5000);
  ASSERT_GE(stale, 0) << "the outage is not told\n" << all();
  ASSERT_TRUE(other->say("quiet"));
  const long dis = lineFrom(static_cast<size_t>(stale), "dis[]", "", 10000);
  ASSERT_GE(dis, 0) << "the connection did not go down\n" << all();
  ASSERT_TRUE(other->say("resume"));
  const long rec = lineFrom(static_cast<size_t>(dis), "rec[]", "", 10000);
  ASSERT_GE(rec, 0) << "the connection did not come back\n" << all();
  startService();
  const long record = recordLineFrom(static_cast<size_t>(rec), "ABC.L", 15000);
  ASSERT_GE(record, 0) << "the item is not asked for again\n" << all();
  ASSERT_TRUE(recordsOf(static_cast<size_t>(record), "ABC.L", 3, 15000)) << all();
  for (size_t i = static_cast<size_t>(record); i < lines_.size(); ++i) {
    FCall c;
    if (lines_[i].rfind("f[", 0) != 0 || !parseFLine(lines_[i], &c)) continue;
    for (size_t k = 0; k < c.records.size() && k < c.items.size(); ++k)
      if (c.items[k] == "ABC.L") EXPECT_TRUE(sentByService(c.records[k])) << "not the new instance";
  }
  EXPECT_EQ(countFrom(stopped, "dis[]", ""), 1) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// A service its publisher announces DOWN in its list and then UP again,
// while the publisher stays on the bus (lume3svc's drop and restore): the
// item is told stale once at the drop, and at the restore it is asked for
// again at once and streams, told ok before its first record; with and
// without full recovery.
class QHostLume3DropRestore : public QHostLume3Watch, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    QHostLume3Watch::SetUp();
    if (HasFatalFailure() || IsSkipped() || GetParam()) return;
    writeSampleConfig(dir_, "lume3.cfg",
                      {{"daemon = \"[^\"]*\"", "daemon = \"" + daemonName_ + "\""},
                       {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"},
                       {"fullRecovery = true", "fullRecovery = false"}});
  }
};

TEST_P(QHostLume3DropRestore, AServiceBackInItsListIsAskedForAgainAtOnce) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "LUME3 drop and restore");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L");
  EXPECT_NE(next("rec[]"), "") << all();
  ASSERT_TRUE(recordsOf(0, "ABC.L", 5, 15000)) << all();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const size_t dropped = lines_.size();
    ASSERT_TRUE(service_->say("drop LSVC"));
    const long stale = lineFrom(dropped, "stt[`ABC.L;", ";2i]", 5000);
    ASSERT_GE(stale, 0) << "the drop is not told\n" << all();
    readFor(500);
    ASSERT_TRUE(service_->say("restore LSVC"));
    const long record = lineFrom(static_cast<size_t>(stale), "f[", "`ABC.L", 5000);
    ASSERT_GE(record, 0) << "no record within 5 s of the restore\n" << all();
    const long ok = lineFrom(static_cast<size_t>(stale), "stt[`ABC.L;", ";1i]", 100);
    EXPECT_GE(ok, 0) << "left stale\n" << all();
    EXPECT_LT(ok, record) << all();
    ASSERT_TRUE(recordsOf(static_cast<size_t>(record), "ABC.L", 3, 5000)) << all();
    EXPECT_EQ(staleFrom(dropped, "ABC.L"), 1) << all();
  }
  EXPECT_EQ(countFrom(0, "dis[]", ""), 0) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(FullRecoveryOnAndOff, QHostLume3DropRestore, ::testing::Bool());

// Two publishers of one service (ids 1001 and 1002), each beating every
// second: one stopped while the other serves the item tells it nothing,
// and its restart tells it nothing either (no stale, no ok, no
// "unchanged"); the item streams throughout.
class QHostLume3TwoPublishers : public QHostLume3Watch {};

TEST_F(QHostLume3TwoPublishers, OneStoppedAndRestartedWhileTheOtherServesTellsTheItemNothing) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 2 * qmx::test::kChildReady,
                          "LUME3 two publishers of one service");
  std::unique_ptr<ChildProcess> other = startLume3svc(services_, "1002");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L");
  EXPECT_NE(next("rec[]"), "") << all();
  // Long enough for both publishers' beats to be heard.
  ASSERT_TRUE(recordsOf(0, "ABC.L", 40, 15000)) << all();
  service_->stop();
  const size_t stopped = lines_.size();
  readFor(5000);
  // Waited for, not counted over the five seconds: a loaded machine hands
  // several records to one call of f; an item that stopped would never get there.
  EXPECT_TRUE(waitFor([&] { return countFrom(stopped, "f[", "`ABC.L") >= 20; }, 20000))
      << "the item stopped streaming\n"
      << all();
  startService();
  readFor(4000);
  EXPECT_EQ(countFrom(stopped, "stt[`ABC.L;", ""), 0) << all();
  EXPECT_EQ(countFrom(stopped, "dis[]", ""), 0) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// The only service on the bus stopped: the connection goes Down one period
// (3 s, the monitor's 1 s beats x 3) after its last beat, and from then on
// the service list is asked for once a period, not at the pace of the
// connection's service time-out (connectRetryInterval / 2 = 100 ms here).
// A bus listener of our own counts the requests.
TEST_F(QHostLume3Watch, ALostBusIsAskedForTheServiceListOnceAPeriod) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 2 * qmx::test::kChildReady,
                          "LUME3 service list probes");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L");
  EXPECT_NE(next("rec[]"), "") << all();
  ASSERT_TRUE(recordsOf(0, "ABC.L", 20, 15000)) << all();
  ChildProcess listener(QZCLI_PROGRAM, {"--daemon", daemonName_, "listen", "_LUME.SERVICES.LIST"},
                        dir_.path());
  ASSERT_FALSE(listener.readyLine("qzcli: listening").empty()) << listener.all();
  service_->stop();
  const long dis = lineFrom(lines_.size(), "dis[]", "", 10000);
  ASSERT_GE(dis, 0) << all();
  listener.restOfLines(50);  // the requests before the loss
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  int asked = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    if (!listener.lineWith("_LUME.SERVICES.LIST", static_cast<int>(left)).empty()) ++asked;
  }
  std::printf("service list asked %d times in two periods while lost\n", asked);
  EXPECT_GE(asked, 1) << listener.all();
  EXPECT_LE(asked, 3) << listener.all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// An item the service does not have is closed but recoverable (state 4)
// with the service's status text, NOT_FOUND (the LUME3 status table's
// mapping), once every sector has been tried.
TEST_F(QHostLume3, AnItemTheServiceLacksIsClosedRecoverableWithNotFound) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "LUME3 item not found");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`LSVC;`XYZ.L]"), "`XYZ.L");
  const std::string closed = next("stt[`XYZ.L;", 10000);
  EXPECT_NE(closed.find("NOT_FOUND"), std::string::npos) << all();
  EXPECT_NE(closed.find(";4i]"), std::string::npos) << all();
  // A status for each sector tried would follow the first within the
  // connection's next wake-ups; two seconds leaves room for a loaded machine.
  EXPECT_EQ(next("stt[`XYZ.L;", 2000), "") << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// init while the bus daemon cannot be reached or does not answer: q's
// thread is not held while the bus client tries the daemon (its connect
// tries and pauses, its handshake wait); the connection comes up on the
// adapter's thread once the daemon is there, and the item asked for
// meanwhile streams. Each case times init (and quit). The bound is set by
// the bus client's own waits, which an init or quit held by the connect
// would sit through, not by the idle time (a sanitizer build on a machine
// loaded many times over takes seconds to start and end the library).
class QHostLume3Start : public QHostLume3 {
 protected:
  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    port_ = qmx::test::freePort();
    ASSERT_GT(port_, 0);
    daemonName_ = "tcp:" + std::to_string(port_);
    writeConfig();
    // kTransports in all: the bus client tries the daemon for each in turn.
    ASSERT_NO_FATAL_FAILURE(qmx::test::addLume3Transports(dir_, daemonName_, kTransports - 1));
  }

  void startDaemon() {
    daemon_ = std::make_unique<ChildProcess>(
        QZD_PROGRAM, std::vector<std::string>{"--port", std::to_string(port_)}, dir_.path());
    ASSERT_FALSE(daemon_->readyLine("qzd: listening on").empty()) << daemon_->all();
  }

  // Asks init and returns how long q's thread was held.
  long timedInit() {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("init[\"field\"]"), "::") << all();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - begin)
                                 .count());
  }

  // After init and an ssub made while the daemon was not usable: rec[] and
  // the item's records, from the service started now.
  void expectServedOnceTheBusIsThere() {
    startService();
    EXPECT_NE(next("rec[]", 30000), "") << all();
    for (int i = 0; i < 2; ++i) {
      FCall c = nextF(30000);
      ASSERT_FALSE(c.records.empty()) << all();
      EXPECT_EQ(c.items.at(0), "ABC.L");
      for (const std::string& r : c.records) EXPECT_TRUE(sentByService(r)) << "record changed";
    }
    EXPECT_EQ(quitHost(), 0) << all();
  }

  static constexpr int kTransports = 4;
  // An init or quit held by the bus client would wait for its tries of each
  // transport: a stalled daemon's handshake (5 s a try), or a round of four
  // tries with 2 s pauses between them (6 s) where none is; for four
  // transports 20 s at least. Three quarters of that.
  static constexpr long kPromptMs = 15000;
  int port_ = 0;
};

TEST_F(QHostLume3Start, InitIsPromptWithoutABusDaemonAndTheItemStreamsWhenItComes) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 2 * qmx::test::kChildReady,
                          "LUME3 init without a daemon");
  startHost();
  const long initMs = timedInit();
  std::printf("no bus daemon: init %ld ms\n", initMs);
  EXPECT_LT(initMs, kPromptMs) << all();
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L") << all();
  startDaemon();
  expectServedOnceTheBusIsThere();
}

// quit while the bus client still tries a daemon that is not there, or
// waits for the records of one that does not read.
class QHostLume3Quit : public QHostLume3Start, public ::testing::WithParamInterface<bool> {};

TEST_P(QHostLume3Quit, QuitWhileTheBusDaemonIsNotUsableIsPrompt) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + qmx::test::kChildReady, "LUME3 quit");
  const bool stalled = GetParam();
  if (stalled) {
    startDaemon();
    ASSERT_TRUE(daemon_->say("stall"));
  }
  startHost();
  const long initMs = timedInit();
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L") << all();
  EXPECT_EQ(next("f[", 300), "") << all();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(quitHost(), 0) << all();
  const long quitMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - begin)
                                            .count());
  std::printf("%s bus daemon: init %ld ms, quit %ld ms\n", stalled ? "stalled" : "no", initMs,
              quitMs);
  EXPECT_LT(initMs, kPromptMs) << all();
  EXPECT_LT(quitMs, kPromptMs) << all();
}

INSTANTIATE_TEST_SUITE_P(AbsentOrStalled, QHostLume3Quit, ::testing::Values(false, true));

TEST_F(QHostLume3Start, InitIsPromptWithAStalledBusDaemonAndTheItemStreamsOnceItResumes) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 2 * qmx::test::kChildReady,
                          "LUME3 init with a stalled daemon");
  startDaemon();
  ASSERT_TRUE(daemon_->say("stall"));
  startHost();
  const long initMs = timedInit();
  std::printf("stalled bus daemon: init %ld ms\n", initMs);
  EXPECT_LT(initMs, kPromptMs) << all();
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L") << all();
  ASSERT_TRUE(daemon_->say("resume"));
  expectServedOnceTheBusIsThere();
}

}  // namespace
