// An item is closed NOT_FOUND only once the bus has said who publishes its
// service, as q hears it: an unknown item asked for in the first beat after
// the connection came up walks every sector to NOT_FOUND, publishers without
// heartbeats that join about the ask are found in the bus's answers and
// serve, one of another service holds nothing back, and one publisher's
// DOWN and UP in its service list are that publisher's alone. Publishers
// with heartbeats beat every second (the connection's beat is 1 s) and tag
// each record with their own id.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qhost/QHostDriver.h"
#include "qhost/QHostLume3Publishers.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::kSettleMs;
using qmx::test::PublisherSetup;

class QHostLume3WhoPublishes : public qmx::test::QHostLume3Publishers {
 protected:
  // Closed (state 3 or 4) from line `from` on.
  int closed(size_t from, const std::string& item) const {
    return told(from, item, 3) + told(from, item, 4);
  }

  // A publisher of other services than LSVC alone: `services` as lume3svc
  // takes them (SVC or SVC:ITEM,...), a line for every request it gets.
  void startBare(std::unique_ptr<ChildProcess>* into, const std::string& id,
                 const std::string& heartbeat, const std::vector<std::string>& services) {
    spawnBare(into, id, heartbeat, services);
    ASSERT_FALSE((*into)->readyLine("lume3svc: joined the bus").empty()) << (*into)->all();
  }

  // The same process started, its joining not waited for.
  void spawnBare(std::unique_ptr<ChildProcess>* into, const std::string& id,
                 const std::string& heartbeat, const std::vector<std::string>& services) {
    std::vector<std::string> args{"--daemon",    "tcp:" + std::to_string(port_),
                                  "--rate",      "2",
                                  "--heartbeat", heartbeat,
                                  "--dov-id",    id,
                                  "--verbose",   "--etc",
                                  std::string(QMX_SOURCE_DIR) + "/etc"};
    for (const std::string& s : services) {
      args.push_back("--service");
      args.push_back(s);
    }
    *into = std::make_unique<ChildProcess>(LUME3SVC_PROGRAM, args, dir_.path());
  }

  // The publisher's own count line (its `status`).
  static std::string statusOf(ChildProcess& p) {
    if (!p.say("status")) return "";
    return p.lineWith("subject requests for", 3000);
  }

  std::unique_ptr<ChildProcess> n_, x_;
};

// One publisher of both services of the sample; q asks for a known item and
// an unknown one at once after init, inside the first beat. The unknown one
// is refused there, and its refusal is acted on when the beat ends: each
// sector the item walks (REC, PAGE, LINK) is asked for and refused, and the
// item is closed NOT_FOUND within a few beats, not by the item time-out.
TEST_F(QHostLume3WhoPublishes, AnUnknownItemAskedForInTheFirstBeatWalksEverySectorToNotFound) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 3 * qmx::test::kChildReady,
                          "LUME3 unknown item in the first beat");
  startDaemon();
  startBare(&a_, "1051", "5", {"LSVC:REC.IBM.N", "WSV_CHOICEWIRE:REC.IBM.N"});
  startHost();
  ASSERT_EQ(ask("ssub[`LSVC;`IBM.N]"), "`IBM.N") << all();
  ASSERT_TRUE(recordsCome(0, "IBM.N", 2, kSettleMs)) << all();
  ASSERT_EQ(ask("ssub[`WSV_CHOICEWIRE;`VOD.L]"), "`VOD.L") << all();
  EXPECT_TRUE(waitFor([&] { return closed(0, "VOD.L") >= 1; }, 3 * kSettleMs))
      << "VOD.L, refused in the first beat, is not closed\n"
      << all();
  EXPECT_EQ(countFrom(0, "stt[`VOD.L;", "`NOT_FOUND;4i]"), 1) << all();
  EXPECT_EQ(closed(0, "VOD.L"), 1) << all();
  ASSERT_NE(statusOf(*a_), "") << a_->all();
  for (const char* sector : {"WSV_CHOICEWIRE.REC.VOD.L", "WSV_CHOICEWIRE.PAGE.VOD.L",
                             "WSV_CHOICEWIRE.LINK.VOD.L"})
    EXPECT_NE(a_->all().find(sector), std::string::npos)
        << sector << " never asked for\n"
        << a_->all();
  EXPECT_GE(records(0, "IBM.N"), 1) << all();
  EXPECT_EQ(closed(0, "IBM.N"), 0) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// A publisher without heartbeats that joins after init (n) is unknown to
// an item asked for later until the bus answers: a, whose heartbeat list
// does not cover C.L, refuses it, and C.L is not closed; n, found in the
// bus's answers, serves it. Then a lists LSVC DOWN: F.L, which only n
// serves, is still served to a new subscription, and C.L, served by n all
// along, hears nothing. a's restore asks a again for what it serves (A.L,
// B.L) and nothing else: no item is cancelled or asked for again on n, A.L
// keeps following n, and B.L (a's alone) is stale once and back once.
TEST_F(QHostLume3WhoPublishes, APublisherWithoutHeartbeatsWhoJoinedLateServesAndOutlivesAnothersDrop) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 4 * qmx::test::kChildReady,
                          "LUME3 a late publisher without heartbeats");
  const PublisherSetup a{"1061", "2", {"A.L", "B.L"}};
  const std::string nId = "1062";
  startDaemon();
  startPublisher(&a_, a);
  startHost();
  ASSERT_NE(next("rec[]"), "") << all();
  subscribe({"A.L", "B.L"});
  ASSERT_TRUE(recordsCome(0, "A.L", 2, kSettleMs, a.id)) << all();
  ASSERT_TRUE(recordsCome(0, "B.L", 2, kSettleMs, a.id)) << all();
  // n says nothing until asked: its tagged records are of items q does not
  // hold yet, and its A.L records carry no tag.
  startBare(&n_, nId, "0", {"LSVC:REC.A.L,REC.C.L,REC.F.L"});
  for (const char* item : {"C.L", "F.L"}) {
    ASSERT_TRUE(n_->say(std::string("record LSVC.REC.") + item + " " +
                        qmx::test::taggedRecord(nId)));
    ASSERT_FALSE(n_->lineWith("lume3svc: record done", 5000).empty()) << n_->all();
  }
  // (paces the test; the checks wait for what they need)
  readFor(2000);
  const size_t asked = lines_.size();
  subscribe({"C.L"});
  EXPECT_TRUE(recordsCome(asked, "C.L", 3, kSettleMs, nId))
      << "C.L is not served by the publisher without heartbeats\n"
      << all();
  EXPECT_EQ(closed(asked, "C.L"), 0) << "C.L closed on a's refusal alone\n" << all();

  const size_t dropped = lines_.size();
  ASSERT_TRUE(a_->say("drop LSVC"));
  ASSERT_TRUE(waitFor([&] { return told(dropped, "B.L", 2) >= 1; }, kSettleMs))
      << "B.L, a's alone, not told stale at a's drop\n"
      << all();
  subscribe({"F.L"});
  EXPECT_TRUE(recordsCome(dropped, "F.L", 3, kSettleMs, nId))
      << "F.L is not served while n lists LSVC up\n"
      << all();
  ASSERT_TRUE(recordsCome(dropped, "A.L", 2, kSettleMs))
      << "A.L does not go on from n at a's drop\n"
      << all();
  ASSERT_NE(statusOf(*n_), "") << n_->all();
  const size_t nBefore = n_->all().size();

  const size_t restored = lines_.size();
  ASSERT_TRUE(a_->say("restore LSVC"));
  ASSERT_TRUE(recordsCome(restored, "B.L", 2, kSettleMs, a.id))
      << "B.L does not come back with a's restore\n"
      << all();
  // A beat for anything the restore would bring (paces the test).
  readFor(1000);
  EXPECT_TRUE(recordsCome(restored, "C.L", 3, kSettleMs, nId)) << all();
  EXPECT_TRUE(recordsCome(restored, "A.L", 3, kSettleMs)) << all();
  // (n's A.L records do not carry a's tag.)
  EXPECT_NE(follows("A.L", restored), a.id) << "A.L moved back to a at its restore\n" << all();
  ASSERT_NE(statusOf(*n_), "") << n_->all();
  // The restore asks for what a may serve (A.L and B.L, which n hears
  // too), without an image for A.L; nothing is cancelled.
  const std::string since = n_->all().substr(nBefore);
  for (const char* subject : {"LSVC.REC.C.L", "LSVC.REC.F.L"})
    EXPECT_EQ(since.find(std::string(" ") + subject), std::string::npos)
        << subject << " asked for again at a's restore\n"
        << since;
  EXPECT_NE(since.find(" 0 cancels"), std::string::npos) << "a cancel reached n\n" << since;
  for (const std::string& item : {"A.L", "C.L", "F.L"})
    EXPECT_EQ(told(dropped, item, 2), 0) << item << " told stale at a's drop\n" << all();
  EXPECT_EQ(told(dropped, "B.L", 2), 1) << all();
  EXPECT_EQ(told(dropped, "B.L", 1), 1) << all();
  for (const std::string& item : {"A.L", "B.L", "C.L", "F.L"})
    EXPECT_EQ(closed(0, item), 0) << item << "\n" << all();
  expectTheRule(0, 1, {"A.L", "B.L", "C.L", "F.L"});
  EXPECT_EQ(quitHost(), 0) << all();
}

// Without heartbeats: a serves A.L; q asks for A.L and B.L right after
// init; n, which serves B.L and is silent until asked, joins about then. a's refusal of B.L in the
// first beat is not final: the bus is asked who publishes LSVC, n answers
// and is asked for B.L, which streams from it.
TEST_F(QHostLume3WhoPublishes, WithoutHeartbeatsAPublisherJoiningInTheFirstBeatIsFoundAndServes) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 3 * qmx::test::kChildReady,
                          "LUME3 a publisher joining in the first beat");
  const PublisherSetup a{"1071", "2", {"A.L"}, "0"};
  // The longest beat (2 s). n says nothing until asked (B.L's records are
  // its, untagged); its process starts with q's, since on a machine loaded
  // many times over a process takes longer than a beat to join the bus.
  configure(true, "", 2000);
  startDaemon();
  startPublisher(&a_, a);
  spawnBare(&n_, "1072", "0", {"LSVC:REC.B.L"});
  startHost();
  subscribe({"A.L", "B.L"});
  ASSERT_FALSE(n_->readyLine("lume3svc: joined the bus").empty()) << n_->all();
  EXPECT_TRUE(recordsCome(0, "B.L", 3, 2 * kSettleMs))
      << "B.L is not served by the publisher that joined in the first beat\n"
      << all();
  EXPECT_TRUE(recordsCome(0, "A.L", 2, kSettleMs, a.id)) << all();
  for (const std::string& item : {"A.L", "B.L"})
    EXPECT_EQ(closed(0, item), 0) << item << "\n" << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// A publisher without heartbeats of another service only (OTHER) is on the
// bus as q starts, with a publisher of LSVC that serves B.L only: the
// OTHER one holds back no answer for LSVC items, and those the LSVC one
// refuses are closed NOT_FOUND within a few beats, not by the item
// time-out.
TEST_F(QHostLume3WhoPublishes, APublisherOfAnotherServiceHoldsBackNoRefusal) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 3 * qmx::test::kChildReady,
                          "LUME3 a publisher of another service");
  startDaemon();
  startBare(&x_, "1081", "0", {"OTHER"});
  startPublisher(&a_, PublisherSetup{"1082", "2", {"B.L"}});
  startHost();
  subscribe({"A.L", "X.L"});
  EXPECT_TRUE(waitFor([&] { return closed(0, "A.L") >= 1 && closed(0, "X.L") >= 1; },
                      3 * kSettleMs))
      << "LSVC items not closed while only a publisher of OTHER is on the bus\n"
      << all();
  for (const std::string& item : {"A.L", "X.L"}) {
    EXPECT_EQ(countFrom(0, "stt[`" + item + ";", "`NOT_FOUND;4i]"), 1) << item << "\n" << all();
    EXPECT_EQ(told(0, item, 2), 0) << item << " told stale before its answer\n" << all();
  }
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace
