// Two publishers of one LUME3 service that serve parts of it, as q hears
// them: publisher a (id 1001) serves A.L and B.L at 2 records a second,
// publisher b (id 1002) serves A.L and C.L at 5, both beating every second
// (the connection's watch period is 1 s x 3), and q holds the three items.
// A.L has two publishers and follows one of them; B.L and C.L have one
// each. Every record a publisher sends carries its own id as its bytes, so
// each record q hears names the publisher it came from.
//
// What must hold whatever happens to the publishers and the daemon: an
// item never takes records from two publishers at once; an outage is told
// stale (2) once and ok (1) once, the ok before the first record after it;
// an item some live publisher serves is not closed, and comes back with
// records once it is served again; an item no live publisher serves is
// told so, at the latest by NOT_FOUND once every one of them refused it.
#include "qhost/QHostLume3Publishers.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/SdovdProcess.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::kA;
using qmx::test::kB;
using qmx::test::kItems;
using qmx::test::kPeriodMs;
using qmx::test::kSettleMs;
using qmx::test::PublisherSetup;
using qmx::test::QHostLume3Publishers;
using qmx::test::taggedRecord;

// A publisher's service dropped (its list says DOWN) and restored while the
// other publisher lists the service up. B.L, which only a serves, is told
// stale at the drop; at the restore it is asked for again, with or without
// fullRecovery: ok once, then records. A.L and C.L, served by b, stream on
// untold.
class QHostLume3PublisherDropRestore : public QHostLume3Publishers,
                                       public ::testing::WithParamInterface<bool> {};

TEST_P(QHostLume3PublisherDropRestore, TheItemOnlyTheRestoredPublisherServesComesBack) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 4 * qmx::test::kChildReady,
                          "LUME3 one publisher's service dropped and restored");
  configure(GetParam());
  streaming();
  if (HasFatalFailure()) return;
  const size_t dropped = lines_.size();
  ASSERT_TRUE(a_->say("drop LSVC"));
  ASSERT_TRUE(waitFor([&] { return told(dropped, "B.L", 2) >= 1; }, 5000))
      << "B.L not told stale at the drop\n"
      << all();
  readFor(1000);
  const size_t restored = lines_.size();
  ASSERT_TRUE(a_->say("restore LSVC"));
  EXPECT_TRUE(waitFor([&] { return told(restored, "B.L", 1) >= 1; }, kSettleMs))
      << "B.L is not told ok after the restore: it was not asked for again\n"
      << all();
  EXPECT_TRUE(recordsCome(restored, "B.L", 2, kSettleMs, kA.id))
      << "B.L has no record after the restore\n"
      << all();
  for (const std::string& item : {"A.L", "C.L"}) {
    EXPECT_EQ(told(dropped, item, 2), 0) << item << "\n" << all();
    EXPECT_GE(records(restored, item), 2) << item << "\n" << all();
  }
  expectTheRule(0);
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutFullRecovery, QHostLume3PublisherDropRestore,
                         ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FullRecovery" : "NoFullRecovery");
                         });

// A group status telling stale from both publishers: no live publisher
// serves any item well, so each of the three is told stale, A.L (which
// both serve) as well as B.L and C.L. A.L may move twice: to the other
// publisher when the first one's group goes stale before the other's, and
// back when the first one's group clears before the other's.
TEST_F(QHostLume3Publishers, AGroupStatusFromEveryPublisherTellsEveryItemStale) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 4 * qmx::test::kChildReady,
                          "LUME3 group status from both publishers");
  streaming();
  if (HasFatalFailure()) return;
  const size_t sent = lines_.size();
  ASSERT_TRUE(a_->say("group LSVC 18"));
  ASSERT_TRUE(b_->say("group LSVC 18"));
  waitFor(
      [&] {
        for (const std::string& item : kItems)
          if (told(sent, item, 2) < 1) return false;
        return true;
      },
      kSettleMs);
  for (const std::string& item : kItems)
    EXPECT_EQ(told(sent, item, 2), 1) << item << " is not told stale once\n" << all();
  // The stale holds through the publishers' records while their groups are
  // stale (a loaded machine showed them coming in this window).
  readFor(500);
  for (const std::string& item : kItems)
    EXPECT_EQ(told(sent, item, 1), 0) << item << " is told ok while its group is stale\n" << all();
  // The group recovers at both: every item streams again, told ok once.
  const size_t cleared = lines_.size();
  ASSERT_TRUE(a_->say("group LSVC 0"));
  ASSERT_TRUE(b_->say("group LSVC 0"));
  for (const std::string& item : kItems)
    EXPECT_TRUE(recordsCome(cleared, item, 2, kSettleMs)) << item << "\n" << all();
  readFor(1000);
  expectTheRule(0, 2, kItems, true);
  EXPECT_EQ(quitHost(), 0) << all();
}

// A group status telling stale from the publisher A.L follows, while the
// other serves A.L: A.L goes on from the other (its records then carry
// the other's id) within a watch period, and is told nothing. The first
// publisher's next record of A.L comes right after its group status,
// before the other's: the item does not go back to it. B.L or C.L, which
// only the first serves, is told stale. Then the other's group goes stale
// too: A.L is told stale once and keeps the other, the first's records
// never reaching it while both groups are stale.
TEST_F(QHostLume3Publishers, AGroupStatusFromTheFollowedPublisherMovesTheItemToTheOther) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 4 * qmx::test::kChildReady,
                          "LUME3 group status from the followed publisher");
  streaming();
  if (HasFatalFailure()) return;
  const std::string followed = follows("A.L");
  const bool fromA = followed == kA.id;
  const std::string other = fromA ? kB.id : kA.id;
  const std::string own = fromA ? "B.L" : "C.L";
  ChildProcess& first = *(fromA ? a_ : b_);
  const size_t sent = lines_.size();
  ASSERT_TRUE(first.say("group LSVC 18"));
  ASSERT_TRUE(first.say("record LSVC.REC.A.L " + taggedRecord(followed)));
  ASSERT_TRUE(waitFor([&] { return told(sent, own, 2) >= 1; }, 5000)) << own << "\n" << all();
  EXPECT_TRUE(recordsCome(sent, "A.L", 2, kSettleMs, other))
      << "A.L stays on publisher " << followed << " after its group status\n"
      << all();
  // Settled on the other: nothing more from the first.
  readFor(1000);
  const size_t moved = lines_.size();
  readFor(2000);
  EXPECT_EQ(records(moved, "A.L", followed), 0) << "A.L still takes records of " << followed << "\n"
                                                << all();
  EXPECT_GE(records(moved, "A.L", other), 2) << all();
  EXPECT_EQ(told(sent, "A.L", 2), 0) << "A.L told stale while another serves it\n" << all();
  const size_t both = lines_.size();
  ASSERT_TRUE((fromA ? *b_ : *a_).say("group LSVC 18"));
  ASSERT_TRUE(waitFor([&] { return told(both, "A.L", 2) >= 1; }, 5000)) << all();
  EXPECT_TRUE(recordsCome(both, "A.L", 3, kSettleMs, other))
      << "A.L does not keep publisher " << other << " once every group is stale\n"
      << all();
  EXPECT_EQ(records(both, "A.L", followed), 0)
      << "A.L takes records of " << followed << " once every group is stale\n"
      << all();
  EXPECT_EQ(told(both, "A.L", 2), 1) << all();
  expectTheRule(0, 1, kItems, true);
  EXPECT_EQ(quitHost(), 0) << all();
}

// A group status telling stale from one publisher, then its recovery: the
// item only that publisher serves hears one outage, stale once and ok
// once, at the recovery, however many of the publisher's records come (and
// reach f, still stale) between the two.
TEST_F(QHostLume3Publishers, AGroupStatusAndItsRecoveryAreOneOutage) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 4 * qmx::test::kChildReady,
                          "LUME3 group status and recovery");
  streaming();
  if (HasFatalFailure()) return;
  const size_t sent = lines_.size();
  ASSERT_TRUE(a_->say("group LSVC 18"));
  ASSERT_TRUE(waitFor([&] { return told(sent, "B.L", 2) >= 1; }, 5000)) << all();
  // Several of a's rounds of records.
  const size_t staled = lines_.size();
  EXPECT_TRUE(recordsCome(staled, "B.L", 3, kSettleMs)) << all();
  EXPECT_EQ(told(sent, "B.L", 1), 0) << "a record of the stale group ended it\n" << all();
  const size_t clearing = lines_.size();
  ASSERT_TRUE(a_->say("group LSVC 0"));
  ASSERT_TRUE(waitFor([&] { return told(clearing, "B.L", 1) >= 1; }, 5000))
      << "not told ok at the recovery\n"
      << all();
  const size_t cleared = lines_.size();
  EXPECT_TRUE(recordsCome(cleared, "B.L", 2, kSettleMs)) << all();
  EXPECT_EQ(told(sent, "B.L", 2), 1) << all();
  EXPECT_EQ(told(sent, "B.L", 1), 1) << "not one ok for one outage\n" << all();
  expectTheRule(0, 1, kItems, true);
  EXPECT_EQ(quitHost(), 0) << all();
}

// A group status is its publisher's quality for the group's items, whatever
// record status it carries (3 CACHE_FULL and 9 NOSUBSCRIBERS close an item
// when they answer for it; 27 NO_REPLY does not): B.L, which only a serves,
// is told stale once with the group's text, then ok once after `group LSVC
// 0`, and streams on; it is never closed. A.L, which b serves too, and C.L
// hear nothing.
class QHostLume3GroupCodes : public QHostLume3Publishers,
                             public ::testing::WithParamInterface<int> {};

TEST_P(QHostLume3GroupCodes, AGroupStatusIsStaleThenOkNeverAClose) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 4 * qmx::test::kChildReady,
                          "LUME3 group status of any code");
  streaming();
  if (HasFatalFailure()) return;
  const size_t sent = lines_.size();
  ASSERT_TRUE(a_->say("group LSVC " + std::to_string(GetParam())));
  ASSERT_TRUE(waitFor([&] { return told(sent, "B.L", 2) >= 1; }, 5000)) << "B.L not told stale\n"
                                                                        << all();
  EXPECT_EQ(countFrom(sent, "stt[`B.L;", "group status from lume3svc\";2i]"), 1) << all();
  readFor(500);  // its records while the group is stale keep it stale
  EXPECT_EQ(told(sent, "B.L", 1), 0) << "B.L is told ok while its group is stale\n" << all();
  const size_t cleared = lines_.size();
  ASSERT_TRUE(a_->say("group LSVC 0"));
  EXPECT_TRUE(recordsCome(cleared, "B.L", 2, kSettleMs, kA.id))
      << "B.L does not stream again after the group recovered\n"
      << all();
  EXPECT_EQ(told(sent, "B.L", 2), 1) << all();
  EXPECT_EQ(told(sent, "B.L", 1), 1) << all();
  for (const std::string& item : kItems) {
    EXPECT_EQ(told(sent, item, 3) + told(sent, item, 4), 0) << item << " closed\n" << all();
    if (item != "B.L") EXPECT_EQ(told(sent, item, 2), 0) << item << "\n" << all();
    EXPECT_TRUE(recordsCome(cleared, item, 2, kSettleMs)) << item << "\n" << all();
  }
  expectTheRule(0, 1, kItems, true);
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(Codes, QHostLume3GroupCodes, ::testing::Values(3, 9, 27),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Status" + std::to_string(info.param);
                         });

// Publishers that serve parts of the service, both up before q starts, and
// the three items asked for at once right after init, before q has heard
// either publisher's list (they beat every 5 s, and q starts just after
// their first beat). One of them answers half a second after the other
// (it is frozen meanwhile), so the first one's refusal of the item only
// the late one serves comes first: each item is served by whichever
// publisher has it, and none is closed.
class QHostLume3EarlyAsk : public QHostLume3Publishers,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(QHostLume3EarlyAsk, ItemsAskedRightAfterInitAreServedWhicheverPublisherAnswersFirst) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 4 * qmx::test::kChildReady,
                          "LUME3 partitions asked right after init");
  startDaemon();
  startPublisher(&a_, PublisherSetup{"1001", "2", {"A.L", "B.L"}, "5"});
  startPublisher(&b_, PublisherSetup{"1002", "5", {"B.L", "C.L"}, "5"});
  ChildProcess& late = *(GetParam() ? b_ : a_);
  startHost();
  late.signal(SIGSTOP);
  subscribe(kItems);
  readFor(500);
  late.signal(SIGCONT);
  waitFor(
      [&] {
        for (const std::string& item : kItems)
          if (records(0, item) < 2) return false;
        return true;
      },
      kSettleMs);
  for (const std::string& item : kItems) {
    EXPECT_EQ(told(0, item, 4) + told(0, item, 3), 0) << item << " closed\n" << all();
    EXPECT_GE(records(0, item), 2) << item << " has no records\n" << all();
  }
  expectTheRule(0);
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(EitherAnswersSecond, QHostLume3EarlyAsk, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "BAnswersSecond" : "AAnswersSecond");
                         });

// Both publishers stopped, and started again in turn once their loss is
// due, with new lists, so that no live publisher serves A.L any more: a
// with B.L only, then b with C.L only.
// B.L and C.L stream again from the new instances; the new instances are
// asked for A.L too, refuse it, and A.L ends NOT_FOUND (state 4) once every
// live publisher has refused it. Asked for again, it is refused again.
TEST_F(QHostLume3Publishers, AnItemNoLivePublisherServesEndsNotFound) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 6 * qmx::test::kChildReady,
                          "LUME3 an item no publisher serves any more");
  streaming();
  if (HasFatalFailure()) return;
  const size_t restarted = lines_.size();
  // Each restart comes once the loss is due.
  a_->stop(SIGKILL);
  readFor(kSettleMs);
  startPublisher(&a_, PublisherSetup{kA.id, kA.rate, {"B.L"}});
  EXPECT_TRUE(recordsCome(lines_.size(), "B.L", 2, kSettleMs + kPeriodMs, kA.id))
      << "B.L does not stream from the new a\n"
      << all();
  const size_t bRestarted = lines_.size();
  b_->stop(SIGKILL);
  readFor(kSettleMs);
  startPublisher(&b_, PublisherSetup{kB.id, kB.rate, {"C.L"}});
  EXPECT_TRUE(recordsCome(bRestarted, "C.L", 2, kSettleMs + kPeriodMs, kB.id))
      << "C.L does not stream from the new b\n"
      << all();
  EXPECT_TRUE(waitFor([&] { return told(restarted, "A.L", 4) >= 1; }, kSettleMs))
      << "A.L, which no live publisher serves, is not closed NOT_FOUND\n"
      << all();
  const size_t closed = lines_.size();
  EXPECT_EQ(countFrom(restarted, "stt[`A.L;", "`NOT_FOUND;4i]"), told(restarted, "A.L", 4))
      << all();
  for (const std::string& item : {"B.L", "C.L"})
    EXPECT_EQ(told(restarted, item, 4) + told(restarted, item, 3), 0) << item << "\n" << all();
  // Asked for again, it is refused again: nothing held it.
  ASSERT_EQ(ask("ssub[`LSVC;`A.L]"), "`A.L") << all();
  EXPECT_TRUE(waitFor([&] { return told(closed, "A.L", 4) >= 1; }, kSettleMs))
      << "A.L asked for again is not answered\n"
      << all();
  expectTheRule(0);
  EXPECT_EQ(quitHost(), 0) << all();
}

// A daemon outage where an item's only publisher comes back after the
// others. Either b is frozen (SIGSTOP), the daemon killed and started again
// a second later (or once b's silence is longer than a watch period), and
// b resumed more than a period after that; or all three are killed and
// started again in turn, b a period after a. a
// answers first and refuses C.L, which b serves: C.L is not closed, since
// b was neither lost for good nor asked and refused; once b is back it is
// asked for C.L, and C.L is told ok and streams. With or without
// fullRecovery.
struct LateRow {
  const char* name;
  bool fullRecovery;
  bool frozen;   // else all three killed
  int outageMs;  // from the daemon's loss to its return
};
void PrintTo(const LateRow& row, std::ostream* out) { *out << row.name; }

class QHostLume3LatePublisher : public QHostLume3Publishers,
                                public ::testing::WithParamInterface<LateRow> {};

TEST_P(QHostLume3LatePublisher, AnItemWhosePublisherComesBackLastStreamsAgain) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 6 * qmx::test::kChildReady,
                          "LUME3 daemon outage, an item's only publisher back last");
  const LateRow row = GetParam();
  configure(row.fullRecovery);
  streaming();
  if (HasFatalFailure()) return;
  const size_t lost = lines_.size();
  if (row.frozen) {
    b_->signal(SIGSTOP);
  } else {
    a_->stop(SIGKILL);
    b_->stop(SIGKILL);
  }
  daemon_->stop(SIGKILL);
  const bool down = !next("dis[]").empty();
  readFor(row.outageMs);
  startDaemon();
  if (!row.frozen) startPublisher(&a_, kA);
  const bool up = !next("rec[]", 20000).empty();
  // a is back and answers; b stays away for longer than a period.
  recordsCome(lines_.size(), "B.L", 2, kSettleMs);
  readFor(kPeriodMs);
  const size_t resumed = lines_.size();
  if (row.frozen)
    b_->signal(SIGCONT);
  else
    startPublisher(&b_, kB);
  ASSERT_TRUE(down) << all();
  ASSERT_TRUE(up) << all();
  EXPECT_TRUE(recordsCome(resumed, "C.L", 2, kSettleMs + kPeriodMs, kB.id))
      << "C.L has no record once b is back\n"
      << all();
  EXPECT_EQ(told(lost, "C.L", 4) + told(lost, "C.L", 3), 0)
      << "C.L closed while the publisher that serves it was only away\n"
      << all();
  EXPECT_GE(told(lost, "C.L", 1), 1) << "C.L is not told ok once b is back\n" << all();
  // The others stream on (waited for: C.L may be back within their rate).
  for (const std::string& item : {"A.L", "B.L"})
    EXPECT_TRUE(recordsCome(resumed, item, 2, kSettleMs)) << item << "\n" << all();
  expectTheRule(lost, 2);
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(FrozenOrKilled, QHostLume3LatePublisher,
                         ::testing::Values(LateRow{"FrozenFullRecovery", true, true, 1000},
                                           LateRow{"FrozenNoFullRecovery", false, true, 1000},
                                           LateRow{"FrozenForAPeriodBeforeTheDaemonIsBack", true,
                                                   true, kPeriodMs + 1000},
                                           LateRow{"AllKilledFullRecovery", true, false, 1000}),
                         [](const ::testing::TestParamInfo<LateRow>& info) {
                           return std::string(info.param.name);
                         });

// The daemon and both publishers killed, the daemon started again a moment
// later with nothing publishing on it: q hears rec[] as the daemon is found
// and, as nothing is heard on the bus for a watch period while the items
// are held, dis[] a period later; every time, also in a session that holds
// a concentrator connection besides. Once the publishers are back, A.L
// hears ok once before its first record.
struct EmptyBusRow {
  const char* name;
  int outageMs;  // from the daemon's loss to its return
  bool sdov;     // a concentrator connection in the session too
};
void PrintTo(const EmptyBusRow& row, std::ostream* out) { *out << row.name; }

class QHostLume3EmptyBus : public QHostLume3Publishers,
                           public ::testing::WithParamInterface<EmptyBusRow> {};

TEST_P(QHostLume3EmptyBus, ADaemonBackWithNoPublisherGoesDownAgainAfterAPeriod) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 6 * qmx::test::kChildReady,
                          "LUME3 daemon back without publishers");
  const EmptyBusRow row = GetParam();
  std::unique_ptr<qmx::test::SdovdProcess> concentrator;
  if (row.sdov) {
    concentrator = std::make_unique<qmx::test::SdovdProcess>(
        SDOVD_PROGRAM, std::vector<std::string>{"--disc-port", "0", "--update-ms", "0",
                                                "--subjects", "0", "--subject", "IDN.REC.S0.NaE"});
    ASSERT_GT(concentrator->port(), 0);
    const std::string k = "Connections\\SdovConnection\\";
    configure(true, k + "connectionType = \"SDOV\"\n" + k + "sdovHost = \"127.0.0.1\"\n" + k +
                        "sdovPort = " + std::to_string(concentrator->port()) + "\n" + k +
                        "defaultSectorName = \"REC\"\n" + k + "connectRetryInterval = 300\n" + k +
                        "ServiceList = \"IDN\"\n");
    const std::string path = dir_.path() + "/etc/pexed.cfg";
    dir_.write("etc/pexed.cfg",
               std::regex_replace(qmx::test::readFile(path),
                                  std::regex("connectionList = \"Lume3Connection\""),
                                  "connectionList = \"Lume3Connection,SdovConnection\""));
    connections_ = 2;
  }
  streaming();
  if (HasFatalFailure()) return;
  if (row.sdov) {
    ASSERT_EQ(ask("ssub[`IDN;`S0]"), "`S0") << all();
    ASSERT_TRUE(recordsCome(0, "S0", 1, 8000)) << all();
  }
  const size_t lost = lines_.size();
  a_->stop(SIGKILL);
  b_->stop(SIGKILL);
  daemon_->stop(SIGKILL);
  ASSERT_NE(next("dis[]"), "") << all();
  readFor(row.outageMs);
  startDaemon();
  ASSERT_NE(next("rec[]", 20000), "") << all();
  const auto foundAt = std::chrono::steady_clock::now();
  const size_t found = lines_.size();
  // One period, and room for a busy machine; a dis[] later than that
  // would be pre-empted by publishers that come back a little after it.
  EXPECT_NE(next("dis[]", kPeriodMs + 1500), "")
      << "the daemon back with nothing on it is not told Down within a period\n"
      << all();
  std::printf("dis[] %ld ms after rec[]\n",
              static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - foundAt)
                                    .count()));
  for (const std::string& item : kItems)
    EXPECT_EQ(countFrom(found, "stt[`" + item + ";", ""), 0) << item << "\n" << all();
  // The publishers back: the bus is Up again, and A.L, which both serve,
  // streams, told ok once. (Which of B.L and C.L survives the order of
  // the publishers' return is the late publisher's case above.)
  startPublisher(&a_, kA);
  startPublisher(&b_, kB);
  ASSERT_NE(next("rec[]", 10000), "") << all();
  const size_t back = lines_.size();
  EXPECT_TRUE(recordsCome(back, "A.L", 2, kSettleMs)) << all();
  readFor(1000);
  EXPECT_EQ(told(lost, "A.L", 2), 1) << all();
  EXPECT_EQ(told(lost, "A.L", 1), 1) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(
    AloneOrWithAConcentrator, QHostLume3EmptyBus,
    ::testing::Values(EmptyBusRow{"BackInASecond", 1000, false},
                      EmptyBusRow{"BackInThreeSecondsWithAConcentrator", 3000, true}),
    [](const ::testing::TestParamInfo<EmptyBusRow>& info) { return std::string(info.param.name); });

}  // namespace
