// Several publishers of one LUME3 service at the edges of what each item
// keeps of them, as q hears it: every publisher listing the service down
// while a new one joins, a publisher restarted with a list that no longer
// covers an item (or covers more), publishers without heartbeats, and a
// standby that restarted unseen before the item moves to it. Publishers
// beat every second unless said (the connection's watch period is 1 s x 3),
// and tag each record with their own id.
#include <gtest/gtest.h>
#include <signal.h>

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
using qmx::test::kPeriodMs;
using qmx::test::kSettleMs;
using qmx::test::PublisherSetup;

class QHostLume3Edges : public qmx::test::QHostLume3Publishers {
 protected:
  // Waits until each of `items` has `n` records from line `from` on (from
  // publisher `id` only when given).
  bool allRecordsCome(size_t from, const std::vector<std::string>& items, int n, int ms,
                      const std::string& id = "") {
    return waitFor(
        [&] {
          for (const std::string& item : items)
            if (records(from, item, id) < n) return false;
          return true;
        },
        ms);
  }

  // Closed (state 3 or 4) from line `from` on.
  int closed(size_t from, const std::string& item) const {
    return told(from, item, 3) + told(from, item, 4);
  }

  std::unique_ptr<ChildProcess> c_, e_;
};

// Both publishers of A.L list the service DOWN (`drop`), then, once each
// has sent its next heartbeat (whose list leaves the service out), a third
// publisher of the service joins with F.L only. A.L is stale, not closed:
// the two are only down and may come back, so the newcomer's word does not
// end it; a's `restore` brings it back (ok, then records). F.L, subscribed
// after the newcomer joined, is served by it at once.
TEST_F(QHostLume3Edges, EveryPublisherDownAndANewcomerLeaveTheItemStaleAndServeANewOne) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 4 * qmx::test::kChildReady,
                          "LUME3 every publisher down, a newcomer");
  // a and c say when they beat, so that the newcomer joins after their
  // first beat without the service.
  const PublisherSetup a{"1011", "2", {"A.L"}, "1", true}, c{"1013", "3", {"A.L"}, "1", true},
      e{"1015", "2", {"F.L"}};
  startDaemon();
  startPublisher(&a_, a);
  startPublisher(&c_, c);
  startHost();
  ASSERT_NE(next("rec[]"), "") << all();
  subscribe({"A.L"});
  ASSERT_TRUE(recordsCome(0, "A.L", 2, kSettleMs)) << all();
  const size_t dropped = lines_.size();
  ASSERT_TRUE(a_->say("drop LSVC"));
  ASSERT_TRUE(c_->say("drop LSVC"));
  for (ChildProcess* p : {a_.get(), c_.get()})
    ASSERT_FALSE(p->lineWith("lume3svc: drop done", 5000).empty()) << p->all();
  ASSERT_TRUE(waitFor([&] { return told(dropped, "A.L", 2) >= 1; }, kSettleMs))
      << "A.L not told stale as both list the service down\n"
      << all();
  // The newcomer joins a beat after the drops: once a and c each sent a
  // heartbeat whose list leaves the service out, and q had a moment to
  // hear it.
  for (ChildProcess* p : {a_.get(), c_.get()})
    ASSERT_FALSE(p->lineWith("lume3svc: heartbeat", 3000).empty()) << p->all();
  readFor(200);
  startPublisher(&e_, e);
  // The newcomer's beat is heard (paces the test; the checks wait for
  // what they need).
  readFor(1500);
  subscribe({"F.L"});
  EXPECT_TRUE(recordsCome(dropped, "F.L", 3, kSettleMs, e.id))
      << "F.L is not served although its publisher lists the service up\n"
      << all();
  // Long enough for a closing the newcomer's word would bring (a beat).
  readFor(1500);
  EXPECT_EQ(closed(dropped, "A.L"), 0) << "A.L closed while its publishers are only down\n"
                                       << all();
  const size_t restored = lines_.size();
  ASSERT_TRUE(a_->say("restore LSVC"));
  EXPECT_TRUE(recordsCome(restored, "A.L", 2, kSettleMs, a.id))
      << "A.L does not come back with a's restore\n"
      << all();
  EXPECT_EQ(told(dropped, "A.L", 2), 1) << all();
  EXPECT_EQ(told(dropped, "A.L", 1), 1) << all();
  // A.L may go on from c between the two drops (a loaded machine hears c's
  // drop late), and then from a again.
  expectTheRule(0, 2, {"A.L", "F.L"});
  EXPECT_EQ(quitHost(), 0) << all();
}

// a serves ABC.L, VOD.L and NEW.L, b VOD.L alone; q holds ABC.L and VOD.L.
// Once a's list is heard, a lists LSVC DOWN (`drop`); once its next
// heartbeat (whose list leaves
// the service out) is heard, NEW.L is asked for. b, whose list does not
// cover NEW.L, refuses it, and so does a while it is down: NEW.L is told
// stale, not closed (a's list before it went down covered it), and streams
// from a after its `restore`, told ok once. ABC.L is stale and back alike;
// VOD.L goes on from b, told nothing. Unmended, NEW.L was closed NOT_FOUND
// a beat (1 s) after it was asked.
TEST_F(QHostLume3Edges, AnItemAskedForWhileItsOnlyPublisherIsDownStaysOpenUntilItIsBack) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 3 * qmx::test::kChildReady,
                          "LUME3 an item asked for while its publisher is down");
  const PublisherSetup a{"1001", "2", {"ABC.L", "VOD.L", "NEW.L"}, "1", true},
      b{"1002", "5", {"VOD.L"}};
  startDaemon();
  startPublisher(&a_, a);
  startPublisher(&b_, b);
  startHost();
  ASSERT_NE(next("rec[]"), "") << all();
  subscribe({"ABC.L", "VOD.L"});
  ASSERT_TRUE(allRecordsCome(0, {"ABC.L", "VOD.L"}, 2, kSettleMs)) << all();
  // a's list (naming NEW.L) heard before it goes down.
  ASSERT_FALSE(a_->lineWith("lume3svc: heartbeat", 3000).empty()) << a_->all();
  readFor(200);
  const size_t dropped = lines_.size();
  ASSERT_TRUE(a_->say("drop LSVC"));
  ASSERT_FALSE(a_->lineWith("lume3svc: drop done", 5000).empty()) << a_->all();
  ASSERT_FALSE(a_->lineWith("lume3svc: heartbeat", 3000).empty()) << a_->all();
  readFor(200);
  subscribe({"NEW.L"});
  // Longer than the beat after which the refusals would have closed it.
  readFor(2500);
  EXPECT_EQ(closed(dropped, "NEW.L"), 0) << "NEW.L closed while its only publisher is down\n"
                                         << all();
  EXPECT_EQ(told(dropped, "NEW.L", 2), 1) << all();
  const size_t restored = lines_.size();
  ASSERT_TRUE(a_->say("restore LSVC"));
  EXPECT_TRUE(allRecordsCome(restored, {"NEW.L", "ABC.L"}, 2, kSettleMs, a.id))
      << "NEW.L or ABC.L does not come back with a's restore\n"
      << all();
  for (const char* item : {"NEW.L", "ABC.L"}) {
    EXPECT_EQ(told(dropped, item, 2), 1) << item << "\n" << all();
    EXPECT_EQ(told(dropped, item, 1), 1) << item << "\n" << all();
    EXPECT_EQ(closed(0, item), 0) << item << "\n" << all();
  }
  EXPECT_EQ(told(dropped, "VOD.L", 2), 0) << all();
  EXPECT_EQ(follows("VOD.L"), b.id) << all();
  expectTheRule(0, 1, {"ABC.L", "VOD.L", "NEW.L"});
  EXPECT_EQ(quitHost(), 0) << all();
}

// A.L follows a; a is killed and started again within a watch period with
// a list without A.L: A.L goes on from b, which lists and serves it, told
// nothing, and B.L from the new a. a restarted again with a list that
// grows (A, B and C) is asked for what it covers: B.L, which only a serves,
// streams from the newest instance.
TEST_F(QHostLume3Edges, APublisherBackWithAnotherListIsAskedForWhatItCovers) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 6 * qmx::test::kChildReady,
                          "LUME3 a publisher back with another list");
  const PublisherSetup a{"1021", "2", {"A.L", "B.L"}}, b{"1022", "5", {"A.L", "C.L"}};
  startDaemon();
  startPublisher(&a_, a);
  startHost();
  ASSERT_NE(next("rec[]"), "") << all();
  subscribe({"A.L", "B.L"});
  ASSERT_TRUE(allRecordsCome(0, {"A.L", "B.L"}, 2, kSettleMs, a.id)) << all();
  startPublisher(&b_, b);
  // C.L once b serves it: asked for while a alone was there, a's refusal
  // would rightly close it, however soon b joined on a loaded machine.
  subscribe({"C.L"});
  ASSERT_TRUE(recordsCome(0, "C.L", 2, kSettleMs, b.id)) << all();
  ASSERT_EQ(follows("A.L"), a.id) << all();
  const size_t shrunk = lines_.size();
  a_->stop(SIGKILL);
  readFor(300);
  startPublisher(&a_, PublisherSetup{a.id, a.rate, {"B.L"}});
  EXPECT_TRUE(recordsCome(shrunk, "A.L", 2, kSettleMs, b.id))
      << "A.L does not go on from b once a's list leaves it out\n"
      << all();
  EXPECT_TRUE(recordsCome(shrunk, "B.L", 3, kSettleMs, a.id))
      << "B.L does not stream from the new a\n"
      << all();
  const size_t grown = lines_.size();
  a_->stop(SIGKILL);
  readFor(300);
  startPublisher(&a_, PublisherSetup{a.id, a.rate, {"A.L", "B.L", "C.L"}});
  EXPECT_TRUE(recordsCome(grown, "B.L", 3, kSettleMs, a.id))
      << "B.L does not stream from a restarted with a longer list\n"
      << all();
  EXPECT_TRUE(allRecordsCome(grown, {"A.L", "C.L"}, 2, kSettleMs)) << all();
  for (const std::string& item : {"A.L", "B.L", "C.L"})
    EXPECT_EQ(closed(shrunk, item), 0) << item << "\n" << all();
  EXPECT_EQ(told(shrunk, "A.L", 2), 0) << "A.L told stale while b serves it\n" << all();
  expectTheRule(0, 2);
  EXPECT_EQ(quitHost(), 0) << all();
}

// Without heartbeats: an item the only publisher refuses ends NOT_FOUND
// (state 4) within a watch period, whether asked for with the first item
// right after init or later while the publisher streams, never told stale
// first.
TEST_F(QHostLume3Edges, WithoutHeartbeatsAnItemTheOnlyPublisherRefusesEndsNotFound) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 4 * qmx::test::kChildReady,
                          "LUME3 not found without heartbeats");
  const PublisherSetup a{"1031", "2", {"A.L"}, "0"};
  startDaemon();
  startPublisher(&a_, a);
  startHost();
  subscribe({"A.L", "NOSUCH.L"});
  EXPECT_TRUE(waitFor([&] { return told(0, "NOSUCH.L", 4) >= 1; }, kSettleMs))
      << "NOSUCH.L asked for right after init is not closed NOT_FOUND\n"
      << all();
  ASSERT_TRUE(recordsCome(0, "A.L", 2, kSettleMs, a.id)) << all();
  const size_t later = lines_.size();
  subscribe({"NOSUCH2.L"});
  EXPECT_TRUE(waitFor([&] { return told(later, "NOSUCH2.L", 4) >= 1; }, kSettleMs))
      << "NOSUCH2.L asked for while A.L streams is not closed NOT_FOUND\n"
      << all();
  EXPECT_EQ(countFrom(0, "stt[`NOSUCH.L;", "`NOT_FOUND;4i]"), 1) << all();
  EXPECT_EQ(countFrom(later, "stt[`NOSUCH2.L;", "`NOT_FOUND;4i]"), 1) << all();
  for (const std::string& item : {"NOSUCH.L", "NOSUCH2.L"})
    EXPECT_EQ(told(0, item, 2), 0) << item << " told stale before its answer\n" << all();
  EXPECT_EQ(closed(0, "A.L"), 0) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// Without heartbeats, partitions: a serves A.L and is up before init; b
// serves B.L and joins just after init, once both items were asked for. b
// is asked for B.L as it is first heard, and B.L streams from it at once;
// neither item is closed.
TEST_F(QHostLume3Edges, WithoutHeartbeatsAPublisherFirstHeardAfterTheAskIsAskedToo) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 4 * qmx::test::kChildReady,
                          "LUME3 partitions without heartbeats");
  const PublisherSetup a{"1041", "2", {"A.L"}, "0"}, b{"1042", "5", {"B.L"}, "0"};
  // The longest beat (2 s): b, started once a was asked, is heard before
  // the first beat and the bus's answers after it are over, on a loaded
  // machine too; one heard later would rightly find B.L closed.
  configure(true, "", 2000);
  startDaemon();
  startPublisher(&a_, a);
  startHost();
  subscribe({"A.L", "B.L"});
  // b joins once a was asked for both items.
  ASSERT_TRUE(waitFor(
      [&] {
        a_->say("status");
        return !a_->lineWith("2 subject requests for 2 subjects", 300).empty();
      },
      kSettleMs))
      << a_->all();
  const size_t joined = lines_.size();
  startPublisher(&b_, b);
  // Its record as it starts is its first word; it streams once asked, well
  // within the period after which a publisher that sends nothing would be
  // asked again anyway.
  EXPECT_TRUE(recordsCome(joined, "B.L", 4, kPeriodMs, b.id))
      << "B.L is not served at once by the publisher that joined after it was asked for\n"
      << all();
  EXPECT_TRUE(recordsCome(0, "A.L", 2, kSettleMs, a.id)) << all();
  for (const std::string& item : {"A.L", "B.L"})
    EXPECT_EQ(closed(0, item), 0) << item << "\n" << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// Two publishers of the same four items; the items follow b, and c, which
// answers after b, is the standby. c restarts quickly (off the bus and back within a watch period,
// so nobody sees it go), then b is killed: the items move to c, which is
// asked for them, and stream on from it within about a period of b's
// loss, told nothing.
TEST_F(QHostLume3Edges, AStandbyThatRestartedUnseenIsAskedAsTheItemsMoveToIt) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 4 * qmx::test::kChildReady,
                          "LUME3 a standby restarted unseen");
  const std::vector<std::string> items{"L0.X", "L1.X", "L2.X", "L3.X"};
  const PublisherSetup b{"3002", "4", items}, c{"3003", "7", items};
  startDaemon();
  startPublisher(&b_, b);
  startPublisher(&c_, c);
  startHost();
  ASSERT_NE(next("rec[]"), "") << all();
  // c answers the items' request once b's images are in: the items follow b.
  c_->signal(SIGSTOP);
  subscribe(items);
  const bool fromB = allRecordsCome(0, items, 2, kSettleMs, b.id);
  c_->signal(SIGCONT);
  ASSERT_TRUE(fromB) << all();
  ASSERT_TRUE(waitFor(
      [&] {
        c_->say("status");
        return !c_->lineWith("4 subjects subscribed", 500).empty();
      },
      kSettleMs))
      << c_->all();
  ASSERT_TRUE(c_->say("restart"));
  ASSERT_FALSE(c_->lineWith("joined the bus", 5000).empty()) << c_->all();
  // A beat of the new instance (paces the test).
  readFor(1500);
  const size_t killed = lines_.size();
  b_->stop(SIGKILL);
  EXPECT_TRUE(allRecordsCome(killed, items, 2, kSettleMs + kPeriodMs, c.id))
      << "the items do not go on from the restarted standby\n"
      << all();
  for (const std::string& item : items) {
    EXPECT_EQ(told(killed, item, 2), 0) << item << "\n" << all();
    EXPECT_EQ(closed(killed, item), 0) << item << "\n" << all();
  }
  expectTheRule(0, 1, items);
  EXPECT_EQ(quitHost(), 0) << all();
}

// One publisher serving every item of LSVC (no updates, `--rate 0`): each
// item, settled on its REC image, is then refused by it with a plain status
// record (not a DROP), one refusal code per item. Each walks on to its next
// sector, PAGE, which the publisher serves: the PAGE image reaches q, after
// an ok when the item was told anything since; no item goes silent or is
// closed.
TEST_F(QHostLume3Edges, ASettledItemItsOnlyPublisherRefusesByAStatusGetsItsNextSector) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 3 * qmx::test::kChildReady,
                          "LUME3 a settled item refused by a status record");
  const std::vector<std::pair<std::string, int>> refusals{
      {"X1.L", 1}, {"X4.L", 4}, {"X6.L", 6}, {"X15.L", 15}, {"X17.L", 17}, {"X20.L", 20}};
  // The REC records carry 1041, the PAGE ones 1042.
  startDaemon();
  a_ = std::make_unique<ChildProcess>(
      LUME3SVC_PROGRAM,
      std::vector<std::string>{"--daemon", "tcp:" + std::to_string(port_), "--rate", "0",
                               "--heartbeat", "1", "--dov-id", "1041", "--service", "LSVC", "--etc",
                               std::string(QMX_SOURCE_DIR) + "/etc"},
      dir_.path());
  ASSERT_FALSE(a_->readyLine("lume3svc: joined the bus").empty()) << a_->all();
  std::vector<std::string> items;
  for (const auto& r : refusals) {
    items.push_back(r.first);
    for (const char* sector : {"REC", "PAGE"}) {
      const std::string tag = std::string(sector) == "REC" ? "1041" : "1042";
      ASSERT_TRUE(a_->say(std::string("record LSVC.") + sector + "." + r.first + " " +
                          qmx::test::taggedRecord(tag)));
      ASSERT_FALSE(a_->lineWith("lume3svc: record done", 5000).empty()) << a_->all();
    }
  }
  startHost();
  ASSERT_NE(next("rec[]"), "") << all();
  readFor(1500);  // the publisher's beats heard: the items are asked after the first beat
  subscribe(items);
  ASSERT_TRUE(allRecordsCome(0, items, 1, kSettleMs, "1041")) << all();
  const size_t refused = lines_.size();
  for (const auto& r : refusals) {
    ASSERT_TRUE(a_->say("send-status LSVC.REC." + r.first + " " + std::to_string(r.second)));
    ASSERT_FALSE(a_->lineWith("lume3svc: send-status done", 5000).empty()) << a_->all();
  }
  EXPECT_TRUE(allRecordsCome(refused, items, 1, kSettleMs, "1042"))
      << "an item refused by its only publisher's status record hears nothing of its next "
         "sector\n"
      << all();
  for (const auto& r : refusals) {
    EXPECT_EQ(closed(refused, r.first), 0) << r.first << "\n" << all();
    EXPECT_EQ(records(refused, r.first, "1041"), 0) << r.first << "\n" << all();
  }
  expectTheRule(0, 1, items);
  EXPECT_EQ(quitHost(), 0) << all();
}

// a, the only publisher of X.L0..X.L3, answers the service list asked for as
// q starts (its beats, every 30 s, are not heard before its restart), then
// goes quiet as the items are asked for: the requests die with it. It is
// stopped (TERM) and started again with a wider list, beating every second
// and sending nothing before it is asked: its first heartbeat list asks it
// for the items, which stream from it; none is closed. b beats meanwhile
// with another item, so the bus is never silent.
TEST_F(QHostLume3Edges, APublisherRestartedAsItsItemsAreAskedIsAskedByItsFirstList) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 5 * qmx::test::kChildReady,
                          "LUME3 a publisher restarted as its items are asked");
  const std::vector<std::string> items{"X.L0", "X.L1", "X.L2", "X.L3"};
  startDaemon();
  startPublisher(&b_, PublisherSetup{"1052", "2", {"Y.L"}});
  startPublisher(&a_, PublisherSetup{"1051", "2", items, "30"});
  startHost();
  ASSERT_NE(next("rec[]"), "") << all();
  subscribe({"Y.L"});
  ASSERT_TRUE(recordsCome(0, "Y.L", 1, kSettleMs, "1052")) << all();
  ASSERT_TRUE(a_->say("quiet"));
  ASSERT_FALSE(a_->lineWith("lume3svc: quiet done", 5000).empty()) << a_->all();
  const size_t asked = lines_.size();
  subscribe(items);
  readFor(300);
  a_->stop(SIGTERM);
  std::vector<std::string> wider;
  for (const std::string& item : {"X.L0", "X.L1", "X.L2", "X.L3", "X.L4"})
    wider.push_back("REC." + item);
  std::string service = "LSVC:";
  for (size_t i = 0; i < wider.size(); ++i) service += (i ? "," : "") + wider[i];
  a_ = std::make_unique<ChildProcess>(
      LUME3SVC_PROGRAM,
      std::vector<std::string>{"--daemon", "tcp:" + std::to_string(port_), "--rate", "2",
                               "--heartbeat", "1", "--dov-id", "1051", "--service", service,
                               "--verbose", "--etc", std::string(QMX_SOURCE_DIR) + "/etc"},
      dir_.path());
  ASSERT_FALSE(a_->readyLine("lume3svc: joined the bus").empty()) << a_->all();
  EXPECT_TRUE(allRecordsCome(asked, items, 2, kSettleMs))
      << "the restarted publisher is not asked for its items\n"
      << all() << "\n"
      << a_->all();
  for (const std::string& item : items) EXPECT_EQ(closed(asked, item), 0) << item << "\n" << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace
