// Data-quality sessions against peers on 127.0.0.1: the library's
// heartbeats and alerts are read back by a scripted monitor written from
// the message layouts, and the monitor's heartbeats and alerts reach the
// library's watchers: alerts become TRANSIENT statuses of LUME subscribers,
// and the cache monitor's heartbeats, then its silence, drive the watch on
// the test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FlatApiFixture.h"
#include "bus/flat_api/LumeInternal.h"
#include "bus/flat_api/Msa.h"
#include "bus/flat_api/NoxDqa.h"
#include "bus/sessions/NoxChannels.h"
#include "bus/sessions/NoxEvm.h"
#include "busmsg/qz/NoxQzWalk.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"
#include "support/peers/ChannelServerPeer.h"
#include "support/peers/ScriptedMonitor.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {
namespace {

using Bytes = std::vector<uint8_t>;
using ::qmx::test::monitorAlert;
using ::qmx::test::monitorHeartbeat;

// One status record as an LUME subscriber received it; the subject is copied, so it outlives the
// callback.
struct Transient {
  std::string subject;
  int status;
};
std::vector<Transient> transients;
// Takes the status from bytes 22 and 23 of the payload, big-endian. The length test is 22 + 2, so
// a shorter record is skipped instead of being read past its end, and the tests then simply see no
// entry for it.
void onRecord(const char* subject, void* data, uint16_t len, int8_t, void*, uint8_t) {
  auto* d = static_cast<uint8_t*>(data);
  if (len >= 24) transients.push_back({subject, qmx::support::loadBe16(d + 22)});
}

// A copy of what the accessors return for one DQAMsg, taken inside the callback so that tests can
// check it after the message is gone.
struct Msg {
  int kind;
  void* closure;
  std::string service, host, text, alertSubject;
  int interval, status;
};
std::vector<Msg> msgs;
void onDqa(DQAMsg* m) {
  // Null results become "(none)", because building a std::string from null is undefined. This also
  // lets a test tell a missing field from an empty one, as the alert test does for the service.
  auto str = [](const char* s) { return std::string(s ? s : "(none)"); };
  msgs.push_back({m->kind, DQAMsg_GetClosure(m), str(DQAMsg_GetService(m)), str(DQAMsg_GetHost(m)),
                  str(DQAMsg_GetHeartbeatMessage(m)), str(DQAMsg_GetAlertSubject(m)),
                  DQAMsg_GetHeartbeatInterval(m), DQAMsg_GetAlertStatus(m)});
}

std::vector<int> monitorStatuses;
void onMonitorStatus(int status) { monitorStatuses.push_back(status); }

class DqaTest : public test::FlatApiTest {
 protected:
  void SetUp() override {
    FlatApiTest::SetUp();
    // The three vectors are at namespace scope and outlive each test, so what an earlier test
    // recorded must be dropped here.
    transients.clear();
    msgs.clear();
    monitorStatuses.clear();
    tmp_.write("service.tokens", "7 lume\n8 dov\n9 msa\n");
    chan_SetTokenFile(tmp_.file("service.tokens").c_str());
    chan_ResetTokens();
    peer_.reset(new ::qmx::test::ChannelServerPeer(
        0, {NOXDIRECT_TCP}, [](::qmx::test::ChannelServer& s) { s.SetListenHost("127.0.0.1"); }));
    ASSERT_TRUE(peer_->started());
    // Both multiplexers share the process session, so one MainLoopCycle in pump drives the
    // library's side and the monitor's side in the same thread.
    session_ = NoxProcessSession();
    lib_ = new NoxChannels(session_);
    mon_ = new NoxChannels(session_);
    NoxDirectType t = NOXDIRECT_TCP;
    ASSERT_TRUE(lib_->ConnectToServer("127.0.0.1", peer_->tcpPort(), 1, &t, nullptr, 0));
    ASSERT_TRUE(mon_->ConnectToServer("127.0.0.1", peer_->tcpPort(), 1, &t, nullptr, 0));
    // Most tests call the library without naming a multiplexer, so lib_ has to be the default and
    // must stay so although mon_ connected after it.
    ASSERT_EQ(chan_DefaultNoxChannels(), lib_);
    LUME_SetDefaultChannel(lib_);
    ASSERT_EQ(lume_SetUserIdentity("tester", "hostA"), 0);
    ASSERT_EQ(subsc_init(), 0);
    formclass_package_start();
    // Subjects and heartbeats show this name as MYHOST: the domain is cut off and the rest is in
    // upper case.
    dqa_set_hostname("myhost.example.com");
    monitor_.reset(new ::qmx::test::ScriptedMonitor(mon_));
  }

  // The order matters: the monitor was built on mon_ and goes first, the library modules are reset
  // while their multiplexers still exist, and the peer goes after both of its clients.
  void TearDown() override {
    monitor_.reset();
    dqa_reset_for_tests();
    msa_reset_for_tests();
    lume_engine_reset_for_tests();
    delete mon_;
    delete lib_;
    peer_.reset();
    chan_SetTokenFile(nullptr);
    chan_ResetTokens();
    FlatApiTest::TearDown();
  }

  // Runs the main loop until the condition holds and returns false after 5 seconds of real time.
  // The limit uses steady_clock, so moving the test clock does not shorten it. A condition that
  // already holds returns true without a single loop cycle.
  bool pump(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      _NoxEventId* tick = nullptr;
      // The short timer gives the cycle something to wake for; with no traffic it could otherwise
      // wait inside and the time limit would not be looked at.
      session_->AddTimer(
          &tick, 2, [](void*, _NoxEventId*) {}, nullptr);
      session_->MainLoopCycle();
    }
    return true;
  }
  // Keeps the loop running for 150 ms of real time. Tests use it before checking that something
  // did not arrive, where there is no condition to wait for. The result of pump can be ignored
  // because 150 ms is far below its limit.
  void settle() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    pump([&] { return std::chrono::steady_clock::now() > end; });
  }
  // Moves the test clock in one jump, then runs the loop so that timers now due can fire and their
  // messages arrive before the next check.
  void advanceSec(int s) {
    clock_->advanceSec(s);
    settle();
  }
  // Waits until the server has a subscription to `sel`.
  void waitSubscribed(uint32_t sel) {
    ASSERT_TRUE(pump([&] {
      // Both selectors are put through normal() before they are compared, so two forms of the same
      // selector count as equal. It does not matter which client subscribed.
      for (uint32_t s : peer_->stats().subscribed)
        if (::qmx::test::ChannelServer::normal(s) == ::qmx::test::ChannelServer::normal(sel))
          return true;
      return false;
    }));
  }
  // Call this before the monitor sends: a message that reaches the server ahead of the watcher's
  // subscription has nobody to go to.
  void waitWatchers(const std::string& channelSubject) {
    ChannelValue cv;
    ::qmx::test::ScriptedMonitor::channelOf(channelSubject, &cv);
    waitSubscribed(cv_Selector(&cv));
  }
  void monitorListens(const std::string& subject) {
    ASSERT_TRUE(monitor_->listen(subject));
    // The newest selector is the one that listen() has just added, so this waits for that
    // subscription and not for an earlier one.
    waitSubscribed(monitor_->selectors().back());
  }

  ::qmx::test::ScopedTestClock clock_;
  std::unique_ptr<::qmx::test::ChannelServerPeer> peer_;
  std::unique_ptr<::qmx::test::ScriptedMonitor> monitor_;
  NoxSession* session_ = nullptr;
  // Both multiplexers are owned by the fixture and deleted in TearDown; session_ is only borrowed
  // from the process.
  NoxChannels* lib_ = nullptr;
  NoxChannels* mon_ = nullptr;
  ::qmx::test::Watchdog dog_{std::chrono::seconds(60), "dqa test"};
};

TEST_F(DqaTest, HeartbeatsArePublishedOnTheClockAndFollowTheirSettings) {
  // The subject holds the first 8 characters of FEEDHANDLER1, while the payload checked below
  // carries the whole name. Listening starts before the session does, so the first heartbeat is
  // not missed.
  monitorListens("DQA.HB.FEEDHAND.MYHOST");
  DQA_Session* s = nullptr;
  ASSERT_EQ(DQA_SessionCreate(&s, "FEEDHANDLER1", "all well", 5), 0);
  ASSERT_EQ(DQA_StartHeartbeats(s), 0);
  // The clock has not moved yet: starting sends a heartbeat at once, and the interval counts from
  // there.
  ASSERT_TRUE(pump([&] { return monitor_->heard.size() >= 1; }));
  EXPECT_EQ(monitor_->heard[0].subject, "DQA.HB.FEEDHAND.MYHOST");
  EXPECT_EQ(monitor_->heard[0].format, 1001);
  EXPECT_EQ(monitor_->heard[0].data, monitorHeartbeat(5, "FEEDHANDLER1", "MYHOST", "all well"));
  // 87 bytes come before the text, and "all well" adds 8, with no terminator.
  EXPECT_EQ(monitor_->heard[0].data.size(), 87u + 8u);

  // With interval 5, nothing is due after 4 seconds and the second heartbeat comes with the fifth.
  advanceSec(4);
  EXPECT_EQ(monitor_->heard.size(), 1u);
  advanceSec(1);
  ASSERT_TRUE(pump([&] { return monitor_->heard.size() >= 2; }));
  // A shorter text shortens the next heartbeat.
  ASSERT_EQ(DQA_SetHeartbeatMsg(s, "ok"), 0);
  advanceSec(5);
  ASSERT_TRUE(pump([&] { return monitor_->heard.size() >= 3; }));
  EXPECT_EQ(monitor_->heard[2].data, monitorHeartbeat(5, "FEEDHANDLER1", "MYHOST", "ok"));
  // A new interval sends at once and beats at the new pace.
  ASSERT_EQ(DQA_SetHeartbeatInterval(s, 2), 0);
  ASSERT_TRUE(pump([&] { return monitor_->heard.size() >= 4; }));
  EXPECT_EQ(monitor_->heard[3].data, monitorHeartbeat(2, "FEEDHANDLER1", "MYHOST", "ok"));
  advanceSec(2);
  ASSERT_TRUE(pump([&] { return monitor_->heard.size() >= 5; }));
  // Interval 0 stops the heartbeats; starting again only says so.
  ASSERT_EQ(DQA_SetHeartbeatInterval(s, 0), 0);
  advanceSec(10);
  EXPECT_EQ(monitor_->heard.size(), 5u);
  EXPECT_EQ(DQA_StartHeartbeats(s), 0);
  EXPECT_NE(
      output().find("DQA heartbeat interval set to 0, DQA heartbeats will not be published.\n"),
      std::string::npos);
  // Stopping when nothing is active still returns 0; only the output tells the caller.
  EXPECT_EQ(DQA_StopHeartbeats(s), 0);
  EXPECT_NE(output().find("Error, trying to stop dqa heartbeats when not active.\n"),
            std::string::npos);
  // A heartbeat sent by hand goes out even though the interval is 0.
  ASSERT_EQ(DQA_SendHeartbeat(s), 0);
  ASSERT_TRUE(pump([&] { return monitor_->heard.size() >= 6; }));
  ASSERT_EQ(DQA_SessionDestroy(&s), 0);
  EXPECT_EQ(s, nullptr);
  // The first destroy set the pointer to null, so a second one is refused and touches no freed
  // session.
  EXPECT_EQ(DQA_SessionDestroy(&s), DQA_INVALID_SESSION);
  EXPECT_EQ(DQA_StartHeartbeats(nullptr), DQA_INVALID_SESSION);
}

// A second multiplexer: every heartbeat goes out on both, and a watcher
// listens on both and cancels both.
TEST_F(DqaTest, SecondMultiplexerCarriesHeartbeatsAndWatchersToo) {
  auto* second = new NoxChannels(session_);
  NoxDirectType t = NOXDIRECT_TCP;
  ASSERT_TRUE(second->ConnectToServer("127.0.0.1", peer_->tcpPort(), 1, &t, nullptr, 0));
  ASSERT_EQ(chan_DefaultNoxChannels(), lib_);
  monitorListens("DQA.HB.TWICE.MYHOST");
  DQA_Session* s = nullptr;
  // Interval 0 keeps the clock out of this test: the one explicit send accounts for everything
  // heard.
  ASSERT_EQ(DQA_SessionCreate2(second, &s, "TWICE", "", 0), 0);
  ASSERT_EQ(DQA_SendHeartbeat(s), 0);
  ASSERT_TRUE(pump([&] { return monitor_->heard.size() >= 2; }));
  // Two copies are expected from one send, one per multiplexer; settling afterwards shows that no
  // third one follows.
  settle();
  EXPECT_EQ(monitor_->heard.size(), 2u);
  EXPECT_EQ(monitor_->heard[0].data, monitor_->heard[1].data);
  EXPECT_EQ(chan_DefaultNoxChannels(), lib_);
  ASSERT_EQ(DQA_SessionDestroy(&s), 0);

  // Taken before subscribing, so the later check for 2 more counts just this watcher's
  // cancellations, one on each multiplexer.
  int unsubscribedBefore = peer_->stats().unsubscribes;
  DQA_SubHandle* h = nullptr;
  ASSERT_EQ(DQA_SubscribeToHeartbeats2(second, &h, "CMON", "", onDqa, nullptr), 0);
  EXPECT_EQ(chan_DefaultNoxChannels(), lib_);
  waitWatchers("DQA.HB.CMON.");
  ASSERT_EQ(monitor_->heartbeat("DQA.HB.CMON.", 10, "CMON", "HOSTB"), 0);
  ASSERT_TRUE(pump([] { return msgs.size() >= 2; }));
  settle();
  EXPECT_EQ(msgs.size(), 2u);
  ASSERT_EQ(DQA_UnsubscribeToHeartbeats(&h), 0);
  ASSERT_TRUE(pump([&] { return peer_->stats().unsubscribes >= unsubscribedBefore + 2; }));
  msgs.clear();
  ASSERT_EQ(monitor_->heartbeat("DQA.HB.CMON.", 10, "CMON", "HOSTB"), 0);
  settle();
  EXPECT_TRUE(msgs.empty());
  // This multiplexer ends before TearDown does its own resets, so the msa state is reset here
  // while the multiplexer still exists.
  msa_reset_for_tests();
  delete second;
}

TEST_F(DqaTest, ArgumentsAreCheckedBeforeAnythingIsMade) {
  const std::string long255(255, 'x');
  // One DQA_SessionCreate call and its expected result. The names test the limit from both sides:
  // 39 characters pass and 40 are refused. A null text is accepted, a null name is not.
  struct Case {
    const char* app;
    const char* text;
    int interval;
    int result;
  } cases[] = {
      {"A23456789012345678901234567890123456789", "", 1, 0},  // 39 characters
      {"A234567890123456789012345678901234567890", "", 1, DQA_BAD_ARGUMENT},
      {nullptr, "", 1, DQA_BAD_ARGUMENT},
      {"APP", "", -1, DQA_BAD_ARGUMENT},
      {"APP", nullptr, 0, 0},
      {"APP", long255.c_str(), 0, 0},
  };
  for (const Case& c : cases) {
    // Starts as a non-null dummy, so the null expected after a refusal must have been written by
    // the call itself.
    DQA_Session* s = reinterpret_cast<DQA_Session*>(1);
    EXPECT_EQ(DQA_SessionCreate(&s, c.app, c.text, c.interval), c.result) << (c.app ? c.app : "");
    EXPECT_EQ(s == nullptr, c.result != 0);
    if (s) DQA_SessionDestroy(&s);
  }
  // One character over the limit: 255 passed in the table above, 256 is refused both at creation
  // and when the text is changed later.
  std::string long256(256, 'x');
  DQA_Session* s = nullptr;
  EXPECT_EQ(DQA_SessionCreate(&s, "APP", long256.c_str(), 1), DQA_BAD_ARGUMENT);
  ASSERT_EQ(DQA_SessionCreate(&s, "APP", "", 1), 0);
  EXPECT_EQ(DQA_SetHeartbeatMsg(s, long256.c_str()), DQA_BAD_ARGUMENT);
  EXPECT_EQ(DQA_SetHeartbeatInterval(s, -1), DQA_BAD_ARGUMENT);
  EXPECT_EQ(DQA_SessionDestroy(&s), 0);
  EXPECT_EQ(DQA_SendAlert(std::string(64, 'A').c_str(), 9), DQA_BAD_ARGUMENT);
  DQA_SubHandle* h = nullptr;
  EXPECT_EQ(DQA_SubscribeToAlerts(&h, nullptr, nullptr), DQA_BAD_ARGUMENT);
  // A null host is refused, unlike the empty string, which other tests pass to watch all hosts.
  EXPECT_EQ(DQA_SubscribeToHeartbeats(&h, "APP", nullptr, onDqa, nullptr), DQA_BAD_ARGUMENT);
  EXPECT_EQ(DQA_SubscribeToHeartbeats(&h, "APP", std::string(40, 'H').c_str(), onDqa, nullptr),
            DQA_BAD_ARGUMENT);
  // The refused calls left the handle null, which is what the two unsubscribe calls below are then
  // given.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(DQA_UnsubscribeToHeartbeats(&h), DQA_BAD_ARGUMENT);
  EXPECT_EQ(DQA_UnsubscribeToAlerts(&h), DQA_BAD_ARGUMENT);

  char subject[64];
  // The application is cut to 8 characters and the host to 7, so TWELVELETTER becomes TWELVEL.
  dqa_heartbeat_subject("ABCDEFGHIJ", "TWELVELETTER", subject, sizeof subject);
  EXPECT_STREQ(subject, "DQA.HB.ABCDEFGH.TWELVEL");
}

TEST_F(DqaTest, AlertsArePublishedAndWatchedAlertsBecomeTransients) {
  // An alert is sent without a session, and its subject has UNKNOWN where a heartbeat's has the
  // application.
  monitorListens("DQA.ALERT.UNKNOWN.MYHOST");
  ASSERT_EQ(DQA_SendAlert("IDX.EQ.A.L", 21), 0);
  ASSERT_TRUE(pump([&] { return !monitor_->heard.empty(); }));
  EXPECT_EQ(monitor_->heard[0].subject, "DQA.ALERT.UNKNOWN.MYHOST");
  EXPECT_EQ(monitor_->heard[0].data, monitorAlert(21, "IDX.EQ.A.L"));

  Subsc_node *a = nullptr, *b = nullptr;
  ASSERT_EQ(lume_subscribe(&a, "IDX.EQ.A.L", onRecord, nullptr, 0, nullptr, 0), 0);
  // The control subject: "IDX.." must not reach it, so a match that is too wide would show up as a
  // second transient.
  ASSERT_EQ(lume_subscribe(&b, "FX.SPOT.EUR.", onRecord, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(Nox_dqa_enable(), 0);
  ASSERT_EQ(Nox_dqa_enable(), 0);  // once per process
  int closure = 5;
  DQA_SubHandle* user = nullptr;
  ASSERT_EQ(DQA_SubscribeToAlerts(&user, onDqa, &closure), 0);
  waitWatchers("DQA.ALERT.");

  // The first argument chooses the channel to send on, the second is the subject the message
  // carries. The watcher listens on the channel of "DQA.ALERT.", whatever host the subject names.
  ASSERT_EQ(monitor_->send("DQA.ALERT.", "DQA.ALERT.UNKNOWN.CMONHST", monitorAlert(21, "IDX..")),
            0);
  ASSERT_TRUE(pump([&] { return !msgs.empty() && !transients.empty(); }));
  settle();
  // Exactly one: the alert matched one of the two subscriptions, and the second enable did not add
  // another watcher that would repeat it.
  ASSERT_EQ(transients.size(), 1u);
  EXPECT_EQ(transients[0].subject, "IDX.EQ.A.L");
  EXPECT_EQ(transients[0].status, 21);
  ASSERT_EQ(msgs.size(), 1u);
  // An alert has kind 0 and no heartbeat fields, so the interval reads -1 and the service is null.
  EXPECT_EQ(msgs[0].kind, 0);
  EXPECT_EQ(msgs[0].closure, &closure);
  EXPECT_EQ(msgs[0].alertSubject, "IDX..");
  EXPECT_EQ(msgs[0].status, 21);
  EXPECT_EQ(msgs[0].interval, -1);
  EXPECT_EQ(msgs[0].service, "(none)");

  // The manager's up and down alerts make no transients; a wrong version
  // or magic reaches nobody.
  transients.clear();
  msgs.clear();
  ASSERT_EQ(monitor_->send("DQA.ALERT.", "DQA.ALERT.UNKNOWN.X", monitorAlert(14, "...")), 0);
  ASSERT_EQ(monitor_->send("DQA.ALERT.", "DQA.ALERT.UNKNOWN.X", monitorAlert(69, "...")), 0);
  ASSERT_EQ(monitor_->send("DQA.ALERT.", "DQA.ALERT.UNKNOWN.X", monitorAlert(21, "...", 3)), 0);
  // Statuses 14 and 69 still reach the user's own watcher, which makes two; the third message has
  // version 3 and is dropped.
  ASSERT_TRUE(pump([&] { return msgs.size() >= 2; }));
  settle();
  EXPECT_TRUE(transients.empty());
  EXPECT_EQ(msgs.size(), 2u);
  EXPECT_NE(output().find("Error, DQA protocol version does not match.\n"
                          "Version in heartbeat: 3  Library's version: 2\n"),
            std::string::npos);
  ASSERT_EQ(DQA_UnsubscribeToAlerts(&user), 0);
  EXPECT_EQ(user, nullptr);
}

TEST_F(DqaTest, HeartbeatWatchersFilterByApplicationAndHost) {
  DQA_SubHandle *any = nullptr, *one = nullptr;
  int ca = 1, co = 2;
  ASSERT_EQ(DQA_SubscribeToHeartbeats(&any, "CMON", "", onDqa, &ca), 0);
  // The host is given in lower case, yet the watcher listens on, and matches, HOSTA.
  ASSERT_EQ(DQA_SubscribeToHeartbeats(&one, "CMON", "hosta", onDqa, &co), 0);
  waitWatchers("DQA.HB.CMON.");
  waitWatchers("DQA.HB.CMON.HOSTA");
  // Sent where the any-host watcher listens, from two hosts.
  ASSERT_EQ(monitor_->heartbeat("DQA.HB.CMON.", 10, "CMON", "HOSTB", "fine"), 0);
  // Sent on the channel of the host's own subject, so only the second watcher gets it and the
  // total stays at two.
  ASSERT_EQ(monitor_->heartbeat("DQA.HB.CMON.HOSTA", 10, "CMON", "HOSTA", "fine"), 0);
  ASSERT_TRUE(pump([&] { return msgs.size() >= 2; }));
  settle();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].closure, &ca);
  EXPECT_EQ(msgs[0].host, "HOSTB");
  EXPECT_EQ(msgs[0].service, "CMON");
  EXPECT_EQ(msgs[0].text, "fine");
  EXPECT_EQ(msgs[0].interval, 10);
  // The reverse of an alert: a heartbeat has an interval, and its alert status reads -1.
  EXPECT_EQ(msgs[0].status, -1);
  EXPECT_EQ(msgs[1].closure, &co);
  EXPECT_EQ(msgs[1].host, "HOSTA");

  // Another application, a bad magic and a cut message are dropped.
  msgs.clear();
  ASSERT_EQ(monitor_->heartbeat("DQA.HB.CMON.", 10, "OTHER", "HOSTB"), 0);
  ASSERT_EQ(monitor_->send("DQA.HB.CMON.", "DQA.HB.CMON.HOSTB",
                           monitorHeartbeat(10, "CMON", "HOSTB", "", 2, 0x1234)),
            0);
  Bytes cut = monitorHeartbeat(10, "CMON", "HOSTB", "");
  // With an empty text the message is 87 bytes long, so 60 cuts into the fixed part.
  cut.resize(60);
  ASSERT_EQ(monitor_->send("DQA.HB.CMON.", "DQA.HB.CMON.HOSTB", cut), 0);
  settle();
  EXPECT_TRUE(msgs.empty());
  EXPECT_NE(output().find("Error, magic number in DQA heartbeat is incorrect.\n"),
            std::string::npos);
  ASSERT_EQ(DQA_UnsubscribeToHeartbeats(&any), 0);
  ASSERT_EQ(DQA_UnsubscribeToHeartbeats(&one), 0);
  EXPECT_EQ(any, nullptr);
}

// The cache monitor's watch: expected at start-up, then one heartbeat with
// interval 10, then silence.
TEST_F(DqaTest, CacheMonitorSilenceMarksDataSuspectOnce) {
  Subsc_node* a = nullptr;
  ASSERT_EQ(lume_subscribe(&a, "IDX.EQ.A.L", onRecord, nullptr, 0, nullptr, 0), 0);
  DQA_RegisterMonitorStatusCb(onMonitorStatus);
  ASSERT_EQ(nox_dqa_check_cmon(), 0);
  expect_cmon_hb();
  waitWatchers("DQA.HB.CMON.");
  // No heartbeat: the check 60 s after start-up does nothing.
  advanceSec(60);
  EXPECT_EQ(dqa_cmon_view().checksRun, 1);
  EXPECT_TRUE(transients.empty());

  ASSERT_EQ(monitor_->heartbeat("DQA.HB.CMON.", 10, "CMON", "CMONHOST"), 0);
  ASSERT_TRUE(pump([] { return dqa_cmon_view().alive == 1; }));
  EXPECT_EQ(dqa_cmon_view().timeout, 10);
  // Still one check armed: the heartbeat's own check does not run beside the one from start-up.
  EXPECT_EQ(dqa_cmon_view().checksArmed, 1);
  // The check comes every three intervals, 3 x 10 = 30 s. The first one finds the heartbeat that
  // just arrived; the second, 30 s later, finds no new one and marks the data suspect.
  advanceSec(30);  // the heartbeat is counted
  EXPECT_TRUE(transients.empty());
  advanceSec(30);  // a period without heartbeats
  ASSERT_EQ(transients.size(), 1u);
  EXPECT_EQ(transients[0].status, DQA_STATUS_SUSPECT);
  EXPECT_EQ(monitorStatuses, (std::vector<int>{DQA_STATUS_SUSPECT}));
  // The silence goes on past further check times, but subscribers are told only once.
  advanceSec(90);
  EXPECT_EQ(transients.size(), 1u);
  // The monitor comes back.
  ASSERT_EQ(monitor_->heartbeat("DQA.HB.CMON.", 10, "CMON", "CMONHOST"), 0);
  ASSERT_TRUE(pump([] { return dqa_cmon_view().alive == 1; }));
  EXPECT_EQ(monitorStatuses, (std::vector<int>{DQA_STATUS_SUSPECT, DQA_STATUS_ACTIVE}));
}

TEST_F(DqaTest, CacheMonitorBeatingOnTimeIsNeverSuspect) {
  Subsc_node* a = nullptr;
  ASSERT_EQ(lume_subscribe(&a, "IDX.EQ.A.L", onRecord, nullptr, 0, nullptr, 0), 0);
  DQA_RegisterMonitorStatusCb(onMonitorStatus);
  ASSERT_EQ(nox_dqa_check_cmon(), 0);
  expect_cmon_hb();
  waitWatchers("DQA.HB.CMON.");
  // Heartbeats every 10 s, the first 5 s after start-up: a start-up check
  // of its own would find the count just taken by the other one.
  advanceSec(5);
  for (int beat = 0; beat < 30; ++beat) {
    // Waiting for the counter to rise by one makes sure the heartbeat was taken in before the
    // clock jumps again; otherwise a check could run ahead of it.
    int before = dqa_cmon_view().refresh;
    ASSERT_EQ(monitor_->heartbeat("DQA.HB.CMON.", 10, "CMON", "CMONHOST"), 0);
    ASSERT_TRUE(pump([&] { return dqa_cmon_view().refresh == before + 1; })) << beat;
    advanceSec(10);
  }
  EXPECT_TRUE(transients.empty());
  EXPECT_TRUE(monitorStatuses.empty());
  EXPECT_EQ(dqa_cmon_view().checksArmed, 1);
  // The first heartbeat is at 5 s and the loop ends at 305 s, so checks fall at 35, 65 and so on
  // up to 305, which makes 10. Each period holds three heartbeats. A separate start-up check at 60
  // s would make it 11.
  EXPECT_EQ(dqa_cmon_view().checksRun, 10);
}

TEST_F(DqaTest, CacheMonitorIntervalZeroGetsAFloor) {
  ASSERT_EQ(nox_dqa_check_cmon(), 0);
  waitWatchers("DQA.HB.CMON.");
  ASSERT_EQ(monitor_->heartbeat("DQA.HB.CMON.", 0, "CMON", "CMONHOST"), 0);
  ASSERT_TRUE(pump([] { return dqa_cmon_view().alive == 1; }));
  // The view keeps the 0 that was received; the floor applies to the time between checks. Without
  // it, 3 x 0 would make a check due at once, but none has run while the clock stands still.
  EXPECT_EQ(dqa_cmon_view().timeout, 0);
  settle();
  EXPECT_EQ(dqa_cmon_view().checksRun, 0);
  // Three times the floor is one full period, so exactly one check runs.
  advanceSec(DQA_CMON_MIN_INTERVAL * 3);
  EXPECT_EQ(dqa_cmon_view().checksRun, 1);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
