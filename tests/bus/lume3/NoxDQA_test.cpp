// Data quality, group messages, heartbeats and dictionary fetches of the
// LUME3 service table, driven through the recording transport on the test
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus/lume3/Lume3TestSupport.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxCompress.h"

namespace qmx {
namespace nox {
namespace {

using namespace lume3test;

struct Report {
  std::string subject;
  int status;
  std::string text;
};
std::vector<Report>* gReports = nullptr;

void OnDqa(NoxLume3SubUpdate* u, void*) {
  gReports->push_back({u->Subject() ? u->Subject() : "", u->MsgStatus(), u->DataStatusStr()});
}

class Lume3DqaTest : public Lume3Test {
 protected:
  void SetUp() override {
    Lume3Test::SetUp();
    gReports = &reports;
    ASSERT_TRUE(table
                    ->SetProperty(NOX_PROPERTY_DQA_CALLBACK, (intptr_t)OnDqa,
                                  NOX_PROPERTY_DQA_HB_INTERVAL, 1.0, 0)
                    .ok());
    sub = Sub("SVC.A.B.C", &got);
    cycle();
    Requests();
  }
  void TearDown() override {
    gReports = nullptr;
    Lume3Test::TearDown();
  }
  std::vector<int> Statuses() {
    std::vector<int> out;
    for (const Report& r : reports) out.push_back(r.status);
    return out;
  }

  std::vector<Report> reports;
  std::vector<Got> got;
  NoxLume3SubHandle* sub = nullptr;
};

std::string MonitorBeat(uint32_t interval, uint32_t missed) {
  return Msg(Field("BEAT_INTERVAL", T_UINT, U32(interval)) +
             Field("MISSED_BEATS", T_UINT, U32(missed)));
}

TEST_F(Lume3DqaTest, TheMonitorWatchdogDeclaresItLostAndBack) {
  ASSERT_EQ(tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(5, 3)), 1);
  EXPECT_TRUE(reports.empty());
  clock->advanceMs(14999);
  cycle();
  EXPECT_TRUE(reports.empty());
  clock->advanceMs(1);
  cycle();
  ASSERT_EQ(Statuses(), (std::vector<int>{67}));  // DQA_SUSPECT
  // Applied to the subscribers, with the forcing indicator.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 67);
  EXPECT_EQ(got[0].indicator, 0x40);
  // The next beat is reported only with active support on.
  tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(5, 3));
  EXPECT_EQ(Statuses(), (std::vector<int>{67}));
  ASSERT_TRUE(table->SetProperty(NOX_PROPERTY_DQA_ACTIVE_SUPPORT, (intptr_t)1, 0).ok());
  clock->advanceMs(15000);
  cycle();
  tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(5, 3));
  EXPECT_EQ(Statuses(), (std::vector<int>{67, 67, 68}));
  // A monitor announcing 0 has no watchdog.
  tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(0, 3));
  clock->advanceMs(60000);
  cycle();
  EXPECT_EQ(reports.size(), 3u);
}

// Announced values beyond the counters: a monitor announcing a period of
// about 50 days is not declared lost after 704 ms (the product wrapped at
// 32 bits), and 256 beats within one period still count as beats.
TEST_F(Lume3DqaTest, AnnouncedPeriodsBeyondTheCountersKeepTheirLength) {
  ASSERT_EQ(tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(4294968, 1)), 1);
  clock->advanceMs(60000);
  cycle();
  EXPECT_TRUE(reports.empty());
  tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(300, 1));
  for (int i = 0; i < 256; ++i) tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(300, 1));
  clock->advanceMs(300000);
  cycle();
  EXPECT_TRUE(reports.empty()) << "256 beats in the period were taken for none";
  clock->advanceMs(300000);
  cycle();
  EXPECT_EQ(Statuses(), (std::vector<int>{67}));
}

// Without the watch of an unheard monitor, a table that never hears one
// never declares it lost.
TEST_F(Lume3DqaTest, AMonitorNeverHeardIsNotWatchedUnlessAskedFor) {
  uint8_t watch = 9;
  ASSERT_TRUE(table->GetProperty(NOX_PROPERTY_DQA_WATCH_UNHEARD, &watch, 0).ok());
  EXPECT_EQ(watch, 0);
  clock->advanceMs(600000);
  cycle();
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(got.empty());
}

// A table that watches every service from the moment it listens for
// heartbeats, as a LUME3 connection with full recovery has it: until a beat
// announces the monitor's period, the watch interval (1 s) times the watch's
// missed beats (3). The table's own heartbeat interval stays 10 s.
class Lume3UnheardMonitorTest : public Lume3Test {
 protected:
  void SetUp() override {
    Lume3Test::SetUp();
    gReports = &reports;
    ASSERT_TRUE(Configure(table, false));
  }
  void TearDown() override {
    gReports = nullptr;
    Lume3Test::TearDown();
  }
  static bool Configure(NoxServiceTable* t, bool early) {
    return t
        ->SetProperty(NOX_PROPERTY_DQA_CALLBACK, (intptr_t)OnDqa, NOX_PROPERTY_DQA_ACTIVE_SUPPORT,
                      (intptr_t)1, NOX_PROPERTY_DQA_WATCH_INTERVAL, 1.0,
                      NOX_PROPERTY_DQA_WATCH_UNHEARD, (intptr_t)1, NOX_PROPERTY_DQA_EARLY_REQUEST,
                      (intptr_t)(early ? 1 : 0), 0)
        .ok();
  }
  std::vector<int> Statuses() {
    std::vector<int> out;
    for (const Report& r : reports) out.push_back(r.status);
    return out;
  }
  std::vector<int> Delivered() {
    std::vector<int> out;
    for (const Got& g : got) out.push_back(g.status);
    return out;
  }
  // Advances the clock by ms and runs the due timers.
  void Pass(int64_t ms) {
    clock->advanceMs(ms);
    cycle();
  }

  std::vector<Report> reports;
  std::vector<Got> got;
};

// The service's only beat went out before the table listened; then it fell
// silent. The subscription's listen starts the watch: one period later the
// monitor is lost and the subscriber told. A new instance's first beat
// brings it back and arms the watch from that beat, so its loss is seen one
// period after it.
TEST_F(Lume3UnheardMonitorTest, AServiceSilentSinceBeforeTheListenIsLostAndItsReturnSeen) {
  NoxLume3SubHandle* sub = Sub("SVC.A.B.C", &got);
  ASSERT_NE(sub, nullptr);
  cycle();
  Pass(2999);
  EXPECT_TRUE(reports.empty());
  Pass(1);
  ASSERT_EQ(Statuses(), (std::vector<int>{67}));  // DQA_SUSPECT
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 67);
  EXPECT_EQ(got[0].indicator, 0x40);
  // Lost, it is not reported again however long the silence.
  Pass(60000);
  EXPECT_EQ(Statuses(), (std::vector<int>{67}));
  ASSERT_EQ(tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(1, 3)), 1);
  EXPECT_EQ(Statuses(), (std::vector<int>{67, 68}));  // DQA_ACTIVE
  EXPECT_EQ(Delivered(), (std::vector<int>{67, 68}));
  Pass(2999);
  EXPECT_EQ(Statuses(), (std::vector<int>{67, 68}));
  Pass(1);
  EXPECT_EQ(Statuses(), (std::vector<int>{67, 68, 67}));
}

// The first beat heard replaces the provisional period with the announced
// one, counted from that beat; a monitor announcing 0 has no watchdog.
TEST_F(Lume3UnheardMonitorTest, TheFirstBeatHeardSetsThePeriod) {
  struct Case {
    uint32_t interval, missed;
    int64_t silentMs;  // after the beat, with nothing reported
    bool lostAfter;    // lost at the next millisecond
  } cases[] = {{5, 3, 14999, true}, {1, 2, 1999, true}, {0, 3, 600000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " x " << c.missed);
    reports.clear();
    NoxLume3SubHandle* sub = Sub("SVC.A.B.C", &got);
    cycle();
    Pass(2000);
    ASSERT_EQ(tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(c.interval, c.missed)), 1);
    Pass(c.silentMs);
    EXPECT_TRUE(reports.empty());
    Pass(1);
    EXPECT_EQ(Statuses(), c.lostAfter ? std::vector<int>{67} : std::vector<int>{});
    // Back for the next case: a beat, then the table forgets the monitor
    // with a fresh one.
    ASSERT_TRUE(table->Unsubscribe(&sub).ok());
    delete table;
    table = new NoxServiceTable(false, &session);
    ASSERT_TRUE(Configure(table, false));
    ASSERT_TRUE(table->ActivateSubscriber(&tpt, nullptr).ok());
  }
}

// Listening from activation, the watch runs before anything is subscribed
// but a silent monitor is only lost while something is: the period that
// ends with nothing subscribed starts again.
TEST_F(Lume3UnheardMonitorTest, WatchedFromActivationLostOnlyWhileInUse) {
  delete table;
  table = new NoxServiceTable(false, &session);
  ASSERT_TRUE(Configure(table, true));
  ASSERT_TRUE(table->ActivateSubscriber(&tpt, nullptr).ok());
  ASSERT_EQ(tpt.On("DQA.HB.CMON.*").size(), 1u);
  Pass(3000);
  EXPECT_TRUE(reports.empty());
  Pass(500);
  NoxLume3SubHandle* sub = Sub("SVC.A.B.C", &got);
  ASSERT_NE(sub, nullptr);
  cycle();
  Pass(2499);
  EXPECT_TRUE(reports.empty());
  Pass(1);
  EXPECT_EQ(Statuses(), (std::vector<int>{67}));
}

// ---- the watch of every service --------------------------------------------------------

// A data packet of one update from publisher `id`.
std::string Update(const char* subject, uint32_t id, const char* bytes = "u") {
  return Data(Field("U", T_UINT, U32(id)), Field(subject, T_OPQ, bytes));
}

// A concentrator heartbeat of publisher `id` carrying the services it serves.
std::string DovBeat(uint32_t id, const char* pattern = nullptr) {
  std::string body = Field("M", T_UINT, U16(0x5A89)) + Field("U", T_UINT, U32(id));
  if (pattern) body += Field("D", T_MSG, Field(pattern, T_BOOL, U8(1)));
  return Msg(body);
}

// A service list of publisher `id` serving one service, Up.
std::string ServiceList(uint32_t id, const char* service) {
  const std::string record = Msg(Field(service, T_MSG, Field("STATE", T_STR, Str("UP"))));
  return Msg(Field("M", T_UINT, U16(0x5A89)) + Field("U", T_UINT, U32(id)) +
             Field("D", T_OPQ, record));
}

int gServiceLists = 0;
void OnServiceList(NoxLume3ServiceList*, void*) { ++gServiceLists; }

class Lume3ServiceWatchTest : public Lume3UnheardMonitorTest {
 protected:
  void SetUp() override {
    Lume3UnheardMonitorTest::SetUp();
    gServiceLists = 0;
    ASSERT_TRUE(table->SetProperty(NOX_PROPERTY_SERVICE_CALLBACK, (intptr_t)OnServiceList, 0).ok());
  }
  // Service-list requests sent since the last look (the probes).
  int Probes() {
    int n = 0;
    for (Sent& x : tpt.Take())
      if (x.subject == "_LUME.SERVICES.LIST") ++n;
    return n;
  }
  int Count(int status) {
    std::vector<int> all = Statuses();
    return static_cast<int>(std::count(all.begin(), all.end(), status));
  }
};

// No monitor, no heartbeats: the updates of the subscribed subject are life
// (a minute of them, twenty periods); when they stop the service is lost
// one period after the last (its publisher, then the bus), and the next
// update brings it back, reported after that packet.
TEST_F(Lume3ServiceWatchTest, NoMonitorDataFlowingIsLifeAndItsReturnEndsTheLoss) {
  NoxLume3SubHandle* sub = Sub("SVC.A.B.C", &got);
  ASSERT_NE(sub, nullptr);
  cycle();
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(tpt.Deliver("SVC.A.B.C", Update("SVC.A.B.C", 7)), 1);
    Pass(1000);
  }
  EXPECT_TRUE(reports.empty()) << Statuses()[0];
  got.clear();
  Pass(1999);
  EXPECT_TRUE(reports.empty());
  Pass(1);
  // Publisher 7 sent no subject list: DOV_DOWN to its subjects, then the bus.
  EXPECT_EQ(Statuses(), (std::vector<int>{11, 67}));
  EXPECT_EQ(Delivered(), (std::vector<int>{11, 67}));
  Pass(30000);
  EXPECT_EQ(Statuses(), (std::vector<int>{11, 67}));
  got.clear();
  ASSERT_EQ(tpt.Deliver("SVC.A.B.C", Update("SVC.A.B.C", 7, "back")), 1);
  EXPECT_EQ(Statuses(), (std::vector<int>{11, 67})) << "reported inside the packet";
  cycle();
  EXPECT_EQ(Statuses(), (std::vector<int>{11, 67, 68, 72}));  // DQA_ACTIVE, DOV_UP
  std::vector<int> back;
  for (const Got& g : got)
    if (g.data.empty()) back.push_back(g.status);
  // The update ended the subject's outage: its publisher's return is not
  // told after it.
  EXPECT_EQ(back, (std::vector<int>{68}));
}

// No monitor and a quiet service: half a period of silence asks for the
// service list; its answer is life, so a quiet service that is there is
// never lost. One that does not answer is lost at the period, asked again
// once a period, and back with its answer.
TEST_F(Lume3ServiceWatchTest, NoMonitorQuietServiceIsAskedBeforeItIsLost) {
  NoxLume3SubHandle* sub = Sub("SVC.A.B.C", &got);
  ASSERT_NE(sub, nullptr);
  cycle();
  Probes();
  for (int i = 0; i < 20; ++i) {
    Pass(1500);
    ASSERT_EQ(Probes(), 1) << i;
    ASSERT_EQ(tpt.Deliver("_RPC._LUME.SERVICES.LIST", ServiceList(7, "SVC")), 1);
  }
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(gServiceLists, 20);
  Pass(1500);
  EXPECT_EQ(Probes(), 1);
  Pass(1499);
  EXPECT_TRUE(reports.empty());
  Pass(1);
  EXPECT_EQ(Count(67), 1);
  Pass(3000);
  EXPECT_EQ(Probes(), 1) << "asked again a period later";
  ASSERT_EQ(tpt.Deliver("_RPC._LUME.SERVICES.LIST", ServiceList(7, "SVC")), 1);
  cycle();
  EXPECT_EQ(Count(68), 1);
  EXPECT_EQ(Count(67), 1);
}

// Two publishers on one bus with a monitor beating: one falls silent for
// ten seconds while the other and the monitor go on. Its subjects alone are
// lost one period (3 s) after its last beat and back with its next one; the
// bus is not.
TEST_F(Lume3ServiceWatchTest, TwoPublishersOneRestartsAndOnlyItsSubjectsAreTold) {
  std::vector<Got> got2;
  NoxLume3SubHandle* one = Sub("ONE.A.B.C", &got);
  NoxLume3SubHandle* two = Sub("TWO.A.B.C", &got2);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  cycle();
  auto beat = [&](bool withTwo) {
    tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(1, 3));
    tpt.Deliver("_LUME.DQA.DOV.HB", DovBeat(1, "ONE..."));
    if (withTwo) tpt.Deliver("_LUME.DQA.DOV.HB", DovBeat(2, "TWO..."));
  };
  for (int i = 0; i < 5; ++i) {
    beat(true);
    Pass(1000);
  }
  EXPECT_TRUE(reports.empty());
  for (int i = 0; i < 10; ++i) {
    beat(false);
    Pass(1000);
  }
  EXPECT_EQ(Statuses(), (std::vector<int>{28}));  // TMF_DOWN, publisher 2
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(got2.size(), 1u);
  EXPECT_EQ(got2[0].status, 28);
  beat(true);
  EXPECT_EQ(Statuses(), (std::vector<int>{28, 83}));  // TMF_UP
  ASSERT_EQ(got2.size(), 2u);
  EXPECT_EQ(got2[1].status, 83);
  EXPECT_TRUE(got.empty());
}

// Two publishers of one service, each beating with the service in its
// subject list, and the monitor beating on. A publisher lost while the
// other serves the subject, and its return, are reported to the DQA
// callback (the connection keeps its service map by them) but not to the
// subscriber, whose data never stopped; lost while the other is lost too,
// the subscriber hears the loss, and the first return. An image taken
// while one of them is lost is not flagged stale.
TEST_F(Lume3ServiceWatchTest, APublisherLostWhileAnotherServesTheSubjectTellsItNothing) {
  NoxLume3SubHandle* sub = Sub("SVC.A.B.C", &got);
  ASSERT_NE(sub, nullptr);
  cycle();
  auto beat = [&](bool one, bool two) {
    tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(1, 3));
    if (one) tpt.Deliver("_LUME.DQA.DOV.HB", DovBeat(1, "SVC..."));
    if (two) tpt.Deliver("_LUME.DQA.DOV.HB", DovBeat(2, "SVC..."));
  };
  auto run = [&](int seconds, bool one, bool two) {
    for (int i = 0; i < seconds; ++i) {
      beat(one, two);
      Pass(1000);
    }
  };
  run(5, true, true);
  EXPECT_TRUE(reports.empty());
  run(6, true, false);
  EXPECT_EQ(Statuses(), (std::vector<int>{28}));  // TMF_DOWN of publisher 2
  tpt.Deliver("_INBOX._LUME.SVC.SUB", Data("", Field("SVC.A.B.C", T_OPQ, "img")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 0) << "an image served by the other flagged stale";
  got.clear();
  run(2, true, true);
  EXPECT_EQ(Statuses(), (std::vector<int>{28, 83}));  // TMF_UP
  EXPECT_TRUE(Delivered().empty()) << Delivered()[0];
  // Publisher 1 lost while 2 serves: nothing; then 2 lost as well.
  run(6, false, true);
  EXPECT_EQ(Count(28), 2);
  EXPECT_TRUE(Delivered().empty()) << Delivered()[0];
  run(6, false, false);
  EXPECT_EQ(Count(28), 3);
  EXPECT_EQ(Delivered(), (std::vector<int>{28}));
  run(1, true, false);
  EXPECT_EQ(Delivered(), (std::vector<int>{28, 83}));
  run(1, true, true);
  EXPECT_EQ(Count(83), 3);
  EXPECT_EQ(Delivered(), (std::vector<int>{28, 83})) << "the second return told too";
}

// A subscription of the subject alone, without an image, as the peer reads
// it: what a publisher is asked when it has to learn the subscriptions.
std::string SubscribeOnly(const char* subject) { return Request(2, Field(subject, T_BOOL, U8(0))); }
// The same with an image: asked so while nobody the subject follows serves
// it, so that every publisher answers.
std::string SubscribeWithImage(const char* subject) {
  return Request(6, Field(subject, T_BOOL, U8(0)));
}

// Two publishers of one service, each beating with the service in its
// subject list, and the monitor beating on. A publisher is asked for the
// subscribed subjects its list covers and it does not serve yet (a
// subscription without an image, sent once) when it is first heard, back
// after its loss (a new instance knows nothing of the old one's
// subscriptions) or its list changes (or, without a list, heard by its
// first record); subjects its list does not cover and snapshots never. Once asked it serves them:
// the other's loss tells the subscriber nothing.
TEST_F(Lume3ServiceWatchTest, APublisherIsAskedForTheSubscriptionsWhenHeardBackOrChanged) {
  std::vector<Got> other, snapshot;
  ASSERT_NE(Sub("SVC.A.B.C", &got), nullptr);
  ASSERT_NE(Sub("OTHER.A.B.C", &other), nullptr);
  ASSERT_NE(Sub("SVC.S.N.P", &snapshot, NOX_LUME3_SNAPSHOT), nullptr);
  cycle();
  Requests();
  const char* list1 = "SVC...";
  auto beat = [&](bool one, bool two) {
    tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(1, 3));
    if (one) tpt.Deliver("_LUME.DQA.DOV.HB", DovBeat(1, list1));
    if (two) tpt.Deliver("_LUME.DQA.DOV.HB", DovBeat(2, "SVC..."));
  };
  auto run = [&](int seconds, bool one, bool two) {
    for (int i = 0; i < seconds; ++i) {
      beat(one, two);
      Pass(1000);
    }
  };
  // The requests sent since the last look: each the subscription of the
  // subject alone; how many.
  auto asked = [&](const char* subject) {
    int n = 0;
    for (const Sent& r : Requests()) {
      EXPECT_TRUE(r.bytes == SubscribeOnly(subject) || r.bytes == SubscribeWithImage(subject));
      ++n;
    }
    return n;
  };
  run(1, true, false);
  EXPECT_EQ(asked("SVC.A.B.C"), 1) << "publisher 1 first heard after the subscription";
  ASSERT_EQ(tpt.Deliver("SVC.A.B.C", Update("SVC.A.B.C", 1)), 1);
  run(1, true, true);
  EXPECT_EQ(asked("SVC.A.B.C"), 1) << "publisher 2 first heard, publisher 1 serving";
  run(3, true, true);
  EXPECT_EQ(asked("SVC.A.B.C"), 0) << "asked once";
  got.clear();
  run(5, false, true);
  EXPECT_EQ(Statuses(), (std::vector<int>{28}));  // TMF_DOWN of publisher 1
  EXPECT_EQ(asked("SVC.A.B.C"), 0);
  run(1, true, true);
  EXPECT_EQ(asked("SVC.A.B.C"), 1) << "publisher 1 back";
  EXPECT_EQ(Statuses(), (std::vector<int>{28, 83}));
  // Publisher 2 lost: the returned publisher was asked and serves.
  run(5, true, false);
  EXPECT_EQ(Statuses(), (std::vector<int>{28, 83, 28}));
  EXPECT_TRUE(Delivered().empty()) << Delivered()[0];
  // Publisher 1's list changes to a service another publisher serves:
  // asked for its subject, once.
  ASSERT_EQ(tpt.Deliver("OTHER.A.B.C", Update("OTHER.A.B.C", 3)), 1);
  cycle();
  EXPECT_EQ(asked("OTHER.A.B.C"), 1)
      << "publisher 3 first heard by a record, which a broadcast without a subscription may be";
  list1 = "OTHER...";
  run(1, true, false);
  EXPECT_EQ(asked("OTHER.A.B.C"), 1);
  run(2, true, false);
  EXPECT_EQ(asked("OTHER.A.B.C"), 0);
  // The snapshot heard nothing but publisher 1 leaving its service.
  for (const Got& g : snapshot) EXPECT_TRUE(g.data.empty()) << g.status;
}

// Publishers heard while nothing of their lists is subscribed have nothing
// to be asked for: a subject subscribed later reaches them with its own
// request (subscription and image), and they are not asked for it again.
// Both serve it then: the loss of one tells the subscriber nothing.
TEST_F(Lume3ServiceWatchTest, APublisherHeardBeforeTheSubscriptionIsNotAskedAgain) {
  // Listening from activation.
  delete table;
  table = new NoxServiceTable(false, &session);
  ASSERT_TRUE(Configure(table, true));
  ASSERT_NO_FATAL_FAILURE(identifyAndActivate());
  auto beat = [&](bool one, bool two) {
    tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(1, 3));
    if (one) tpt.Deliver("_LUME.DQA.DOV.HB", DovBeat(1, "SVC..."));
    if (two) tpt.Deliver("_LUME.DQA.DOV.HB", DovBeat(2, "SVC..."));
  };
  for (int i = 0; i < 3; ++i) {
    beat(true, true);
    Pass(1000);
  }
  EXPECT_TRUE(Requests().empty());
  ASSERT_NE(Sub("SVC.A.B.C", &got), nullptr);
  cycle();
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, Request(6, Field("SVC.A.B.C", T_BOOL, U8(0))));
  for (int i = 0; i < 3; ++i) {
    beat(true, true);
    Pass(1000);
  }
  EXPECT_TRUE(Requests().empty());
  // Publisher 2 goes: publisher 1 got the subscription and serves.
  for (int i = 0; i < 5; ++i) {
    beat(true, false);
    Pass(1000);
  }
  EXPECT_EQ(Statuses(), (std::vector<int>{28}));
  EXPECT_TRUE(got.empty());
}

// A publisher heard first by its answer to the service-list request, then
// by its first heartbeat, with a subject subscribed in between that it has
// not answered: a first list that covers the subject may be an instance's
// restarted since, to which the request never came, so the subject is
// asked for again; one that does not cover it asks nothing. Either way the
// publisher's first answer is the subject's.
TEST_F(Lume3ServiceWatchTest, APublisherFirstHeardWithoutAListIsAskedAgainOnlyByAListCovering) {
  struct Case {
    const char* list;  // publisher 1's first heartbeat list
    bool serves;       // it answers with an image, else a refusal
  } cases[] = {{"SVC...", true}, {"SVC.X.Y.Z", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    delete table;
    table = new NoxServiceTable(false, &session);
    ASSERT_TRUE(Configure(table, true));
    ASSERT_TRUE(table->SetProperty(NOX_PROPERTY_SERVICE_CALLBACK, (intptr_t)OnServiceList, 0).ok());
    ASSERT_NO_FATAL_FAILURE(identifyAndActivate());
    // Past the grace after the link came up, and a beat past its end (the
    // bus's answers to the service list asked for as it began).
    Pass(2000);
    Pass(2000);
    ASSERT_EQ(tpt.Deliver("_RPC._LUME.SERVICES.LIST", ServiceList(1, "SVC")), 1);
    // More than a beat after that answer: a refusal waits for the bus's
    // answers again.
    Pass(1100);
    tpt.Take();
    got.clear();
    NoxLume3SubHandle* h = Sub("SVC.A.B.C", &got);
    ASSERT_NE(h, nullptr);
    cycle();
    EXPECT_EQ(Requests().size(), 1u);
    tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(1, 3));
    tpt.Deliver("_LUME.DQA.DOV.HB", DovBeat(1, c.list));
    Pass(10);
    EXPECT_EQ(Requests().size(), c.serves ? 1u : 0u)
        << "asked again by a first list (only one covering the subject asks)";
    if (c.serves)
      tpt.Deliver("_INBOX._LUME.SVC.SUB", Update("SVC.A.B.C", 1, "img"));
    else
      tpt.Deliver("_INBOX._LUME.SVC.SUB",
                  Data(Field("U", T_UINT, U32(1)) + Field("T", T_UINT, U8(NOX_MSG_DROP)) +
                           Field("S", T_UINT, U8(NOX_STATUS_NOT_FOUND)),
                       Field("SVC.A.B.C", T_MSG, "")));
    if (!c.serves) {
      // The refusal is final once the bus had a beat to say who else
      // publishes the service.
      EXPECT_TRUE(got.empty()) << "closed before the bus was asked who publishes the service";
      Pass(2000);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, c.serves ? "img" : "");
    EXPECT_EQ(got[0].status, c.serves ? NOX_STATUS_OK : NOX_STATUS_NOT_FOUND);
    for (int i = 0; i < 3; ++i) {
      tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(1, 3));
      tpt.Deliver("_LUME.DQA.DOV.HB", DovBeat(1, c.list));
      Pass(1000);
    }
    EXPECT_TRUE(Requests().empty());
    ASSERT_TRUE(table->Unsubscribe(&h).ok());
    cycle();
  }
}

// With nothing on the bus answering, the service list is asked for once a
// period, however short the service time-out (the retry of a list asked
// for at activation): the watch's probe is asked once, not retried.
TEST_F(Lume3ServiceWatchTest, NothingAnsweringIsAskedForTheServiceListOnceAPeriod) {
  ASSERT_TRUE(table->SetProperty(NOX_PROPERTY_SERVICE_TIMEOUT, (intptr_t)250, 0).ok());
  NoxLume3SubHandle* sub = Sub("SVC.A.B.C", &got);
  ASSERT_NE(sub, nullptr);
  cycle();
  // Asked as at activation, retried until the answer comes; the first ask
  // stays open beside the second, and the publisher answers both.
  table->RequestServiceTable();
  Pass(250);
  EXPECT_EQ(Probes(), 2);
  ASSERT_EQ(tpt.Deliver("_RPC._LUME.SERVICES.LIST", ServiceList(7, "SVC")), 2);
  Probes();
  Pass(1500);
  EXPECT_EQ(Probes(), 1) << "half a period of silence";
  Pass(1500);
  EXPECT_EQ(Count(67), 1);
  for (int i = 0; i < 10; ++i) {
    Pass(3000);
    EXPECT_EQ(Probes(), 1) << "period " << i;
  }
  ASSERT_EQ(tpt.Deliver("_RPC._LUME.SERVICES.LIST", ServiceList(7, "SVC")), 1);
  cycle();
  EXPECT_EQ(Count(68), 1);
}

// Over a slow link the answers to an ask come after the next ask went out:
// each ask stays open for them for four service time-outs, so a late answer
// to an earlier ask is taken (and ends the asking); an ask older than that
// is closed, so a bus that never answers holds a few asks open, not one
// more every time-out.
class Lume3SlowServiceListTest : public Lume3ServiceWatchTest {
 protected:
  // Asks for the list (retried every 250 ms) and lets three time-outs pass
  // unanswered; the first ask.
  Listen* askedFourTimes() {
    EXPECT_TRUE(table->SetProperty(NOX_PROPERTY_SERVICE_TIMEOUT, (intptr_t)250, 0).ok());
    table->RequestServiceTable();
    EXPECT_EQ(asks().size(), 1u);
    Listen* first = asks().empty() ? nullptr : asks()[0];
    Probes();
    for (int i = 0; i < 3; ++i) Pass(250);
    EXPECT_EQ(Probes(), 3) << "asked again every time-out";
    EXPECT_EQ(asks().size(), 4u) << "every ask still open";
    return first;
  }
  std::vector<Listen*> asks() { return tpt.On("_RPC._LUME.SERVICES.LIST"); }
};

TEST_F(Lume3SlowServiceListTest, ALateAnswerToAnEarlierAskIsTaken) {
  Listen* first = askedFourTimes();
  ASSERT_NE(first, nullptr);
  // The transport hands an answer only to an ask still open.
  ASSERT_TRUE(first->active);
  std::string bytes = ServiceList(7, "SVC");
  first->cb(const_cast<char*>("_RPC._LUME.SERVICES.LIST"), &bytes[0], bytes.size(), first->closure);
  EXPECT_EQ(gServiceLists, 1) << "the first ask's answer, 750 ms late";
  Pass(750);
  EXPECT_EQ(Probes(), 0) << "an answer ends the asking";
}

TEST_F(Lume3SlowServiceListTest, AnAskIsClosedFourTimeOutsAfterItWentOut) {
  Listen* first = askedFourTimes();
  ASSERT_NE(first, nullptr);
  Pass(250);
  EXPECT_FALSE(first->active) << "closed as the ask after its fourth time-out goes out";
  for (int i = 0; i < 20; ++i) {
    Pass(250);
    EXPECT_LE(asks().size(), 5u) << i;
  }
  EXPECT_EQ(gServiceLists, 0);
}

// A restart that outlasts the period but not two: every beat restarts the
// watch, so the loss is seen one period after the last beat wherever the
// beats fell, not at the end of a fixed window.
TEST_F(Lume3ServiceWatchTest, ASilenceBetweenOneAndTwoPeriodsIsALossOnePeriodAfterTheLastBeat) {
  NoxLume3SubHandle* sub = Sub("SVC.A.B.C", &got);
  ASSERT_NE(sub, nullptr);
  cycle();
  // Beats every 5 s announcing 5 s x 3, the last one 2 s into a period.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(5, 3)), 1);
    Pass(i == 3 ? 0 : (i == 2 ? 7000 : 5000));
  }
  // Silent for 27 s (1.8 periods): lost at 15 s.
  Pass(14999);
  EXPECT_TRUE(reports.empty());
  Pass(1);
  EXPECT_EQ(Statuses(), (std::vector<int>{67}));
  Pass(12000);
  ASSERT_EQ(tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(5, 3)), 1);
  EXPECT_EQ(Statuses(), (std::vector<int>{67, 68}));
}

// The watch keys give the watch's period until a monitor announces one and
// nothing else: a bus whose monitor and concentrator beat every 5 s, with a
// watch of 1 s x 3 and the table's concentrator check at 10 s, sees no loss
// in a minute.
TEST_F(Lume3ServiceWatchTest, TheWatchKeysLeaveTheConcentratorCheckAndHeartbeatAlone) {
  ASSERT_TRUE(table
                  ->SetProperty(NOX_PROPERTY_DQA_WATCH_INTERVAL, 1.0,
                                NOX_PROPERTY_DQA_WATCH_MISSED_BEATS, (intptr_t)3, 0)
                  .ok());
  uint16_t missed = 0;
  double interval = 0;
  ASSERT_TRUE(table
                  ->GetProperty(NOX_PROPERTY_DQA_WATCH_MISSED_BEATS, &missed,
                                NOX_PROPERTY_DQA_WATCH_INTERVAL, &interval, 0)
                  .ok());
  EXPECT_EQ(missed, 3);
  EXPECT_EQ(interval, 1.0);
  NoxLume3SubHandle* sub = Sub("SVC.A.B.C", &got);
  ASSERT_NE(sub, nullptr);
  cycle();
  for (int i = 0; i < 12; ++i) {
    tpt.Deliver("DQA.HB.CMON.*", MonitorBeat(5, 3));
    tpt.Deliver("_LUME.DQA.DOV.HB", DovBeat(9, "SVC..."));
    Pass(5000);
  }
  EXPECT_TRUE(reports.empty()) << Statuses()[0];
  EXPECT_TRUE(got.empty());
  // Bad watch values are refused and change nothing.
  ErrCapture err;
  table->SetProperty(NOX_PROPERTY_DQA_WATCH_INTERVAL, 0.01, NOX_PROPERTY_DQA_WATCH_MISSED_BEATS,
                     (intptr_t)0, 0);
  EXPECT_TRUE(err.Has("NOX_PROPERTY_DQA_WATCH_INTERVAL"));
  EXPECT_TRUE(err.Has("NOX_PROPERTY_DQA_WATCH_MISSED_BEATS"));
  ASSERT_TRUE(table->GetProperty(NOX_PROPERTY_DQA_WATCH_MISSED_BEATS, &missed, 0).ok());
  EXPECT_EQ(missed, 3);
}

TEST_F(Lume3DqaTest, ConcentratorHeartbeatsTheirLossAndRecovery) {
  ASSERT_TRUE(table
                  ->SetProperty(NOX_PROPERTY_DQA_ACTIVE_SUPPORT, (intptr_t)1,
                                NOX_PROPERTY_DQA_MISSED_BEATS, (intptr_t)2, 0)
                  .ok());
  const std::string beat = Msg(Field("M", T_UINT, U16(0x5A89)) + Field("U", T_UINT, U32(9)) +
                               Field("D", T_MSG, Field("SVC...", T_BOOL, U8(1))));
  ASSERT_EQ(tpt.Deliver("_LUME.DQA.DOV.HB", beat), 1);
  // Two periods of 1 s without a beat count down; the third reports the
  // loss to the subjects its list covers and, as no concentrator is left,
  // the feed suspect.
  for (int i = 0; i < 2; ++i) {
    clock->advanceMs(1000);
    cycle();
  }
  EXPECT_TRUE(reports.empty());
  clock->advanceMs(1000);
  cycle();
  ASSERT_EQ(Statuses(), (std::vector<int>{28, 67}));  // TMF_DOWN, DQA_SUSPECT
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 28);
  got.clear();
  // An image while it is down is flagged stale.
  tpt.Deliver("_INBOX._LUME.SVC.SUB", Data("", Field("SVC.A.B.C", T_OPQ, "img")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 28);
  EXPECT_EQ(got[0].text,
            "DQA detected a failure in the update data stream - initial image may contain stale "
            "values.");
  // The watchdog stays off while everything is lost.
  clock->advanceMs(5000);
  cycle();
  EXPECT_EQ(reports.size(), 2u);
  tpt.Deliver("_LUME.DQA.DOV.HB", beat);
  EXPECT_EQ(Statuses(), (std::vector<int>{28, 67, 68, 83}));  // DQA_ACTIVE, TMF_UP
}

// Without the watch, the concentrator check: a concentrator heard for the
// first time, or back after its loss, is asked for the subscribed subjects
// its list covers and it does not serve yet as its heartbeat comes; one
// that beats on is not asked again.
TEST_F(Lume3DqaTest, AConcentratorBackOrNewIsAskedForTheSubscriptions) {
  ASSERT_TRUE(table
                  ->SetProperty(NOX_PROPERTY_DQA_ACTIVE_SUPPORT, (intptr_t)1,
                                NOX_PROPERTY_DQA_MISSED_BEATS, (intptr_t)2, 0)
                  .ok());
  auto beat = [](uint32_t id) {
    return Msg(Field("M", T_UINT, U16(0x5A89)) + Field("U", T_UINT, U32(id)) +
               Field("D", T_MSG, Field("SVC...", T_BOOL, U8(1))));
  };
  const std::string subscribe = Request(2, Field("SVC.A.B.C", T_BOOL, U8(0)));
  auto asked = [&]() {
    cycle();
    int n = 0;
    for (const Sent& r : Requests()) {
      EXPECT_TRUE(r.bytes == subscribe || r.bytes == SubscribeWithImage("SVC.A.B.C"));
      ++n;
    }
    return n;
  };
  ASSERT_EQ(tpt.Deliver("_LUME.DQA.DOV.HB", beat(9)), 1);
  EXPECT_EQ(asked(), 1) << "first heard after the subscription";
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(tpt.Deliver("_LUME.DQA.DOV.HB", beat(9)), 1);
    clock->advanceMs(1000);
    EXPECT_EQ(asked(), 0) << "beating on";
  }
  for (int i = 0; i < 3; ++i) {
    clock->advanceMs(1000);
    cycle();
  }
  ASSERT_EQ(Statuses(), (std::vector<int>{28, 67}));
  EXPECT_EQ(asked(), 0);
  ASSERT_EQ(tpt.Deliver("_LUME.DQA.DOV.HB", beat(9)), 1);
  EXPECT_EQ(Statuses(), (std::vector<int>{28, 67, 68, 83}));
  EXPECT_EQ(asked(), 1) << "back";
  ASSERT_EQ(tpt.Deliver("SVC.A.B.C", Update("SVC.A.B.C", 9)), 1);
  ASSERT_EQ(tpt.Deliver("_LUME.DQA.DOV.HB", beat(10)), 1);
  EXPECT_EQ(asked(), 1) << "a second concentrator while the first serves";
}

TEST_F(Lume3DqaTest, AdvisoriesAndDroppedStatuses) {
  ASSERT_NE(tpt.alertCb, nullptr);
  tpt.alertCb(const_cast<char*>("_QZ.WARN"), reinterpret_cast<void*>(intptr_t{29}), 1,
              tpt.alertClosure);
  tpt.alertCb(const_cast<char*>("_QZ.WARN"), reinterpret_cast<void*>(intptr_t{84}), 1,
              tpt.alertClosure);  // dropped without active support
  ErrCapture err;
  tpt.alertCb(const_cast<char*>("_QZ.WARN"), reinterpret_cast<void*>(intptr_t{5}), 1,
              tpt.alertClosure);
  EXPECT_TRUE(err.Has("_NoxServiceTable : Unknown advisory message type from the transport.\n"));
  // Alerts: HVR statuses go nowhere; others reach the subjects they name,
  // with the wildcard '*' taken out.
  tpt.Deliver("DQA.ALERT.CMON.*",
              Msg(Field("STATUS", T_UINT, U32(14)) + Field("SUBJECT", T_STR, Str("SVC.A.B.C"))));
  tpt.Deliver("DQA.ALERT.CMON.*", Msg(Field("SUBJECT", T_STR, Str("SVC.*.B.C"))));
  tpt.Deliver("DQA.ALERT.CMON.*",
              Msg(Field("STATUS", T_UINT, U32(74)) + Field("SUBJECT", T_STR, Str("OTHER.A.B.C"))));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].status, 29);
  EXPECT_EQ(reports[1].subject, "SVC..B.C");
  EXPECT_EQ(reports[1].status, 74);
  std::vector<int> delivered;
  for (const Got& g : got) delivered.push_back(g.status);
  EXPECT_EQ(delivered, (std::vector<int>{29, 74}));
}

TEST_F(Lume3DqaTest, GroupMessagesReachTheGroupsNodes) {
  ASSERT_TRUE(table->SetProperty(NOX_PROPERTY_DQA_CALLBACK_MODE, (intptr_t)7, 0).ok());
  // The image puts the node in group 3 of publisher 9.
  tpt.Deliver("_INBOX._LUME.SVC.SUB", Data(Field("G", T_UINT, U16(3)) + Field("U", T_UINT, U32(9)),
                                           Field("SVC.A.B.C", T_OPQ, "img")));
  ASSERT_EQ(got.size(), 1u);
  auto group = [](uint8_t type, const std::string& fields) {
    return Msg(Field("M", T_UINT, U16(0x5A89)) + Field("GRP_MSG_TYPE", T_UINT, U8(type)) + fields);
  };
  // Another group: nothing for the node.
  tpt.Deliver("_LUME.GROUP.SVC.*",
              group(21, Field("OLD_GROUP", T_UINT, U16(4)) + Field("REC_STATUS", T_UINT, U8(12))),
              "_LUME.GROUP.SVC.4");
  EXPECT_EQ(got.size(), 1u);
  // A merge moves the node into group 4, whose status then reaches it.
  tpt.Deliver("_LUME.GROUP.SVC.*",
              group(22, Field("OLD_GROUP", T_UINT, U16(3)) + Field("NEW_GROUP", T_UINT, U16(4))),
              "_LUME.GROUP.SVC.3");
  tpt.Deliver("_LUME.GROUP.SVC.*",
              group(21, Field("OLD_GROUP", T_UINT, U16(4)) + Field("REC_STATUS", T_UINT, U8(12)) +
                            Field("U", T_UINT, U32(9)) + Field("F", T_STR, Str("feed down"))),
              "_LUME.GROUP.SVC.4");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].status, 12);
  EXPECT_EQ(got[1].type, 9);
  EXPECT_EQ(got[1].text, "feed down");
  std::vector<std::string> texts;
  for (const Report& r : reports) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Group Status Received", "Group Merge Received",
                                             "Group Status Received"}));
}

TEST_F(Lume3Test, TheHeartbeatRepeatsAndDropsItsStatus) {
  ASSERT_TRUE(table->ActivatePublisher(&pub).ok());
  ASSERT_TRUE(table->SetProperty(NOX_PROPERTY_DQA_HB_INTERVAL, 2.0, 0).ok());
  ASSERT_TRUE(table->StartDQAHeartbeat(9, nullptr, 5).ok());
  cycle();
  std::vector<Sent> s = pub.Take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].subject, "_LUME.DQA.DOV.HB");
  EXPECT_EQ(s[0].bytes, Msg(Field("M", T_UINT, U16(0x5A89)) + Field("U", T_UINT, U32(9)) +
                            Field("S", T_UINT, U8(5))));
  ASSERT_TRUE(table->StartDQAHeartbeat(9, nullptr, 0).ok());  // sent at once, without "S"
  s = pub.Take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].bytes, Msg(Field("M", T_UINT, U16(0x5A89)) + Field("U", T_UINT, U32(9))));
  clock->advanceMs(2000);
  cycle();
  EXPECT_EQ(pub.Take().size(), 1u);
  ASSERT_TRUE(table->StopDQAHeartbeat().ok());
  clock->advanceMs(4000);
  cycle();
  EXPECT_TRUE(pub.Take().empty());
}

// ---- dictionaries -------------------------------------------------------------------------

struct DictSeen {
  std::vector<int> statuses;
  std::vector<std::string> texts;
  std::vector<std::string> data;
  int answer = 0;
};
DictSeen* gDict = nullptr;

int OnDict(NoxLume3SubUpdate* u, unsigned long, void*) {
  gDict->statuses.push_back(u->MsgStatus());
  gDict->texts.push_back(u->DataStatusStr());
  gDict->data.emplace_back(static_cast<const char*>(u->UpdateData()), u->DataSize());
  return gDict->answer;
}

TEST(Lume3Dictionary, TimeOutRefusedSizeAndRepeat) {
  test::ScopedTestClock clock;
  NoxSession session;
  int kick[2];
  ASSERT_EQ(pipe(kick), 0);
  _NoxEventId* kickId = nullptr;
  ASSERT_TRUE(session.AddIo(
      &kickId, kick[0], NOX_IO_READ, [](void*, int, _NoxEventId*) {}, nullptr));
  auto cycle = [&] {
    char b = 1;
    ASSERT_EQ(write(kick[1], &b, 1), 1);
    session.MainLoopCycle();
    char buf[8];
    ssize_t r = read(kick[0], buf, sizeof buf);
    (void)r;
  };
  DictSeen seen;
  gDict = &seen;
  FakeTransport tpt;
  // The process-wide VOdad dictionary (another test may have loaded one)
  // is set aside, so the reply is looked at.
  NoxDataDict saved = *NoxMsgP::DefaultDataDict();
  NoxMsg::SetDataDictionary(nullptr, 0);
  {
    NoxServiceTable table(false, &session);
    // Compressed VOdad only: a dictionary already loaded would skip the
    // unpacking this test looks at.
    ASSERT_TRUE(table
                    .SetProperty(NOX_PROPERTY_DICTIONARIES, (intptr_t)8, NOX_PROPERTY_DICT_CALLBACK,
                                 (intptr_t)OnDict, 0)
                    .ok());
    ASSERT_TRUE(table.ActivateSubscriber(&tpt, nullptr).ok());
    ASSERT_EQ(tpt.sent.size(), 1u);
    EXPECT_EQ(tpt.sent[0].subject, "_DOV.REPLY.LUME.DATA.DICTIONARY_COMPRESS");
    EXPECT_EQ(tpt.sent[0].requestType, 4);
    // No reply within the default 5000 ms: a NO_REPLY update; its answer
    // asks again.
    seen.answer = 1;
    clock->advanceMs(4999);
    cycle();
    EXPECT_TRUE(seen.statuses.empty());
    clock->advanceMs(1);
    cycle();
    ASSERT_EQ(seen.statuses, (std::vector<int>{27}));
    EXPECT_EQ(seen.texts[0], "LUME3: request for compressed VODAD data dictionary timed out\n");
    EXPECT_EQ(tpt.sent.size(), 2u) << "asked again";
    // A member announcing more than the limit is refused unread.
    seen.answer = 0;
    std::string member = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x00", 10) +
                         std::string("\x03\x00", 2) + U32(0) + "\xff\xff\xff\x7f";
    ASSERT_EQ(tpt.Deliver("_RPC._DOV.REPLY.LUME.DATA.DICTIONARY_COMPRESS", member), 1);
    ASSERT_EQ(seen.statuses, (std::vector<int>{27, 74}));
    EXPECT_EQ(seen.texts[1], "LUME3: Failed to uncompress compressed VODAD data dictionary: \n");
    EXPECT_EQ(seen.data, (std::vector<std::string>{"", ""})) << "failures carry no bytes";
  }
  NoxMsg::SetDataDictionary(&saved);
  gDict = nullptr;
  session.RemoveIo(kickId);
  close(kick[0]);
  close(kick[1]);
}

// The callback is handed the dictionary bytes only when they unpacked (or
// the dictionary was loaded already); a reply that does not unpack carries
// none, so nobody installs it.
TEST(Lume3Dictionary, GoodReplyCarriesItsBytesBadOneNone) {
  test::ScopedTestClock clock;
  NoxSession session;
  DictSeen seen;
  gDict = &seen;
  FakeTransport tpt;
  NoxDataDict saved = *NoxMsgP::DefaultDataDict();
  // A packed VOdad dictionary of one field, made by the library.
  NoxMsg::SetDataDictionary(nullptr, 0);
  NoxMsg_dict one[2] = {};
  char bid[] = "BID";
  one[1] = {bid, 8, 10, 0};  // an 8-byte double
  ASSERT_EQ(NoxMsg::SetDataDictionary(one, 1), NoxMsg_OK);
  NoxMsg packed;
  ASSERT_EQ(NoxMsg::PackDataDictionary(&packed), NoxMsg_OK);
  const std::string good = PackedOf(packed);
  ASSERT_FALSE(good.empty());
  NoxMsg::SetDataDictionary(nullptr, 0);
  {
    NoxServiceTable table(false, &session);
    ASSERT_TRUE(table
                    .SetProperty(NOX_PROPERTY_DICTIONARIES, (intptr_t)1, NOX_PROPERTY_DICT_CALLBACK,
                                 (intptr_t)OnDict, 0)
                    .ok());
    ASSERT_TRUE(table.ActivateSubscriber(&tpt, nullptr).ok());
    ASSERT_EQ(tpt.Deliver("_RPC._DOV.REPLY.LUME.DATA.DICTIONARY", "not a message"), 1);
    table.RequestDictionaries();
    ASSERT_EQ(tpt.Deliver("_RPC._DOV.REPLY.LUME.DATA.DICTIONARY", good), 1);
    // Loaded now: a repeat is handed on as it came.
    table.RequestDictionaries();
    ASSERT_EQ(tpt.Deliver("_RPC._DOV.REPLY.LUME.DATA.DICTIONARY", good), 1);
  }
  ASSERT_EQ(seen.statuses, (std::vector<int>{26, 0, 0}));
  EXPECT_EQ(seen.data, (std::vector<std::string>{"", good, good}));
  NoxMsg::SetDataDictionary(&saved);
  gDict = nullptr;
}

}  // namespace
}  // namespace nox
}  // namespace qmx
