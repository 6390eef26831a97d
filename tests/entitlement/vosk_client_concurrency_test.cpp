// Entitlement clients against the loopback daemon: start, dictionary,
// login family, forced logouts, connection loss and recovery, keep-alive,
// received bytes that are wrong, exit and the automatic daemon start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include "entitlement/VoskClientFixture.h"
#include "ipc/wipc10/wipc10.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"

using namespace vosktest;
using qmx::test::EnvGuard;
using qmx::test::TempDir;
using qmx::test::Watchdog;

namespace {

using VoskClient = VoskClientTest;

TEST_F(VoskClient, McClientComesUpOnlyWhenTheLastOfThreeFragmentsArrives) {
  Watchdog dog(std::chrono::seconds(20));
  DaemonConfig cfg;
  cfg.sendDictionary = false;
  VoskDaemon d(cfg);
  int id = startMC(d, {{"user_defined", "sys-1"}});
  ASSERT_GT(id, 0);
  ASSERT_TRUE(d.waitFor(51));
  Parsed start = d.frames(51)[0];
  EXPECT_EQ(start.text(38), "test");
  ASSERT_EQ(Recorder::get().of(8).size(), 1u);
  EXPECT_EQ(Recorder::get().of(8)[0].text, "sys-1");
  EXPECT_EQ(stateOf(id), vosk::kClientConnecting);
  auto frags = VoskDaemon::dictionaryFrames(standardImage(), 3);
  ASSERT_EQ(frags.size(), 3u);
  d.send(0, frags[0]);
  d.send(0, frags[1]);
  d.sync();
  settle(id);
  EXPECT_EQ(stateOf(id), vosk::kClientConnecting);
  int h = 0;
  EXPECT_EQ(VOSK_UserLoginMC("u", "p", "a", 0, &h, &err_, id), -1);
  EXPECT_EQ(err_.code, VOSK_ERR_LOGIN_PENDING);
  d.send(0, frags[2]);
  ASSERT_TRUE(up(id));
  withClient(id, [](vosk::VoskClientInfo* c) {
    ASSERT_NE(c->dictionary, nullptr);
    EXPECT_EQ(c->dictionary->entries.size(), 3u);
    ASSERT_NE(c->services, nullptr);
    EXPECT_EQ(c->services->find(7)->vendor, "VND");
    EXPECT_EQ(c->dictionaryChecksum, 0x1234u);
    EXPECT_TRUE(c->dictionaryBuffer.empty());
  });
  // A second start of a running client sends nothing.
  VoskCallbacks cb = recordingCallbacks();
  EXPECT_EQ(VOSK_ClientStartMC("test", 1, &cb, &id, nullptr, &err_), 0);
  d.sync();
  EXPECT_EQ(d.count(51), 1u);
}

TEST_F(VoskClient, ClassicClientBindsTheConfiguredServiceName) {
  Watchdog dog(std::chrono::seconds(20));
  DaemonConfig cfg;
  cfg.image = standardImage();
  cfg.fragments = 3;
  cfg.users["alice"] = user({1});
  VoskDaemon d(cfg);
  std::string name = "#" + std::to_string(d.port()) + ":vosk_lib";
  EnvGuard mux("VOSKMUXNAME", name.c_str());
  EnvGuard ping("VOSKMUXPING", nullptr);
  VoskCallbacks cb = recordingCallbacks();
  ASSERT_EQ(VOSK_ClientStart("Sink Distributor", 1, &cb, &err_), 0) << err_.code;
  ASSERT_TRUE(up(-1));
  ASSERT_TRUE(d.waitFor(51));
  // "Sink Distributor" is replaced by the generated name.
  std::string n = d.frames(51)[0].text(38);
  EXPECT_NE(n.find(".sink_dist"), std::string::npos) << n;
  EXPECT_EQ(Recorder::get().of(8)[0].text, "<classic>");
  int h = 0;
  ASSERT_EQ(VOSK_UserLogin("alice", "pos/1", "app", 0, &h, &err_), 0);
  ASSERT_TRUE(pump(-1, [] { return !Recorder::get().of(0).empty(); }));
  EXPECT_EQ(VOSK_UserLogout(h), 0);
  EXPECT_EQ(Recorder::get().of(2).size(), 1u);
  ASSERT_EQ(VOSK_ClientExit(nullptr, 1, &err_), 0);
  EXPECT_EQ(Recorder::get().of(9).size(), 1u);
  EXPECT_EQ(stateOf(-1), 0);  // gone
}

TEST_F(VoskClient, LoginInstallsProfilesAndDenialsCarryTheReason) {
  Watchdog dog(std::chrono::seconds(20));
  DaemonConfig cfg;
  cfg.image = standardImage();
  cfg.users["alice"] = user({1, 2}, {{"JNVPEX", "VND"}, {"JNV00", "0004000AFF07"}, {"AM", "F"}});
  cfg.users["bob"].deny = true;
  VoskDaemon d(cfg);
  int id = startMC(d);
  ASSERT_TRUE(up(id));
  int ha = 0, hb = 0;
  ASSERT_EQ(VOSK_UserLoginMC("alice", "pos/1", "app", 3, &ha, &err_, id), 0);
  ASSERT_EQ(VOSK_UserLoginMC("bob", "pos/2", "app", 0, &hb, &err_, id), 0);
  EXPECT_NE(ha, hb);
  ASSERT_TRUE(pump(id, [] { return Recorder::get().of(0).size() + Recorder::get().of(1).size() == 2; }));
  ASSERT_EQ(Recorder::get().of(0).size(), 1u);
  EXPECT_EQ(Recorder::get().of(0)[0].handle, ha);
  ASSERT_EQ(Recorder::get().of(1).size(), 1u);
  EXPECT_EQ(Recorder::get().of(1)[0].handle, hb);
  EXPECT_EQ(Recorder::get().of(1)[0].text, "Access denied by daemon");
  auto logins = d.frames(54);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].text(5), "alice");
  EXPECT_EQ(logins[0].text(6), "pos/1");
  EXPECT_EQ(logins[0].text(7), "app");
  EXPECT_EQ(logins[0].get(9).size(), 4u);
  EXPECT_NE(logins[0].number(9), logins[1].number(9));
  withClient(id, [&](vosk::VoskClientInfo* c) {
    vosk::VoskUserInfo* u = vosk::FindUsrOfHandle(c, uint32_t(ha));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->state, vosk::kUserLoggedIn);
    ASSERT_NE(u->userProfile, nullptr);
    EXPECT_EQ(u->userProfile->entries[0].codes, (std::vector<uint16_t>{1, 2}));
    EXPECT_STREQ(u->resolvedPosition, "pos/resolved");
    EXPECT_EQ(u->permissionBitmap.size(), 4u);
    EXPECT_EQ(u->permissionBitmap[0], 7);
    EXPECT_EQ(u->permissionBitmapBase, 10u);
    EXPECT_EQ(vosk::FindUsrOfHandle(c, uint32_t(hb)), nullptr);
    EXPECT_TRUE(c->messageIds.empty());
  });
}

TEST_F(VoskClient, LoginArgumentsAndCaseForcing) {
  Watchdog dog(std::chrono::seconds(20));
  DaemonConfig cfg;
  cfg.image = standardImage();
  cfg.answerLogins = false;
  VoskDaemon d(cfg);
  struct Row {
    int line;
    const char* lower;
    const char* upper;
    std::string in, sent;
  };
  const Row rows[] = {
      {__LINE__, "1", nullptr, "JSmith", "jsmith"},
      {__LINE__, "1", nullptr, "52_LAMP_CONSOLATION", "52_LAMP_CONSOLATION"},
      {__LINE__, nullptr, "1", "jsmith", "JSMITH"},
      {__LINE__, nullptr, "1", "zut_plag", "zut_plag"},
      {__LINE__, "1", "1", "JSmith", "jsmith"},  // lower wins
      {__LINE__, nullptr, nullptr, std::string(40, 'X'), std::string(32, 'X')},
  };
  size_t n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EnvGuard lo("VOSK_FORCE_LOWERCASE", r.lower);
    EnvGuard hi("VOSK_FORCE_UPPERCASE", r.upper);
    // Classic clients decide the forcing once, at their first login: a new
    // client per row.
    vosk::resetForTests();
    id_ = 0;
    std::string name = "#" + std::to_string(d.port()) + ":vosk_lib";
    EnvGuard mux("VOSKMUXNAME", name.c_str());
    VoskCallbacks cb = recordingCallbacks();
    ASSERT_EQ(VOSK_ClientStart(nullptr, 1, &cb, &err_), 0);
    ASSERT_TRUE(up(-1));
    int h = 0;
    ASSERT_EQ(VOSK_UserLogin(r.in.c_str(), std::string(300, 'p').c_str(), "app", 0, &h, &err_), 0);
    ASSERT_TRUE(d.waitFor(54, ++n));
    Parsed p = d.frames(54).back();
    EXPECT_EQ(p.text(5), r.sent);
    EXPECT_EQ(p.text(6).size(), 274u);
  }
  EXPECT_EQ(VOSK_UserLogin(nullptr, "p", "a", 0, nullptr, &err_), -1);
  EXPECT_EQ(err_.code, VOSK_ERR_NULL_ARG);
}

TEST_F(VoskClient, LogoutEndsTheUserAtOnceAndALateAnswerIsIgnored) {
  Watchdog dog(std::chrono::seconds(20));
  DaemonConfig cfg;
  cfg.image = standardImage();
  cfg.users["alice"] = user({1});
  VoskDaemon d(cfg);
  int id = startMC(d);
  ASSERT_TRUE(up(id));
  int h = 0;
  ASSERT_EQ(VOSK_UserLoginMC("alice", "p", "a", 0, &h, &err_, id), 0);
  ASSERT_TRUE(pump(id, [] { return !Recorder::get().of(0).empty(); }));
  EXPECT_EQ(VOSK_UserLogoutMC(h, id), 0);
  ASSERT_EQ(Recorder::get().of(2).size(), 1u);
  ASSERT_TRUE(d.waitFor(57));
  EXPECT_EQ(d.frames(57)[0].text(5), "alice");
  settle(id);  // the daemon's 58 finds no user
  EXPECT_EQ(Recorder::get().of(2).size(), 1u);
  // Unknown handle: still reported through slot 2.
  EXPECT_EQ(VOSK_UserLogoutMC(h, id), 0);
  EXPECT_EQ(Recorder::get().of(2).size(), 2u);
}

TEST_F(VoskClient, RelogingAnswersKeepOrReplaceProfiles) {
  Watchdog dog(std::chrono::seconds(20));
  DaemonConfig cfg;
  cfg.image = standardImage();
  cfg.users["alice"] = user({1});
  VoskDaemon d(cfg);
  std::string name = "#" + std::to_string(d.port()) + ":vosk_lib";
  EnvGuard mux("VOSKMUXNAME", name.c_str());
  VoskCallbacks cb = recordingCallbacks();
  ASSERT_EQ(VOSK_ClientStart(nullptr, 1, &cb, &err_), 0);
  ASSERT_TRUE(up(-1));
  int h = 0;
  ASSERT_EQ(VOSK_UserLogin("alice", "p", "a", 0, &h, &err_), 0);
  ASSERT_TRUE(pump(-1, [] { return !Recorder::get().of(0).empty(); }));
  d.setConfig([](DaemonConfig& c) { c.users["alice"] = user({2, 3}); });
  d.sync();
  ASSERT_EQ(VOSK_ReloginUser(h, &err_), 0);
  ASSERT_TRUE(pump(-1, [] { return !Recorder::get().of(5).empty(); }));
  Parsed rl = d.frames(59)[0];
  EXPECT_EQ(rl.text(36), "pos/resolved");
  withClient(-1, [&](vosk::VoskClientInfo* c) {
    vosk::VoskUserInfo* u = vosk::FindUsrOfHandle(c, uint32_t(h));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->state, vosk::kUserLoggedIn);
    EXPECT_EQ(u->userProfile->entries[0].codes, (std::vector<uint16_t>{2, 3}));
  });
  // Relogin accepted without profiles keeps them; denied gives slot 6.
  Bytes r;
  d.setConfig([](DaemonConfig& c) { c.answerLogins = false; });
  ASSERT_EQ(VOSK_ReloginUser(h, &err_), 0);
  ASSERT_TRUE(d.waitFor(59, 2));
  elementU32(r, 9, d.frames(59)[1].number(9));
  d.send(0, frame(60, r));
  ASSERT_TRUE(pump(-1, [] { return Recorder::get().of(5).size() == 2; }));
  ASSERT_EQ(VOSK_ReloginUser(h, &err_), 0);
  ASSERT_TRUE(d.waitFor(59, 3));
  Bytes deny;
  elementU32(deny, 9, d.frames(59)[2].number(9));
  element(deny, 11, std::string("no more"));
  d.send(0, frame(69, deny));
  ASSERT_TRUE(pump(-1, [] { return !Recorder::get().of(6).empty(); }));
  EXPECT_EQ(Recorder::get().of(6)[0].text, "no more");
  withClient(-1, [&](vosk::VoskClientInfo* c) {
    vosk::VoskUserInfo* u = vosk::FindUsrOfHandle(c, uint32_t(h));
    EXPECT_EQ(u->state, vosk::kUserLoggedIn);
    EXPECT_EQ(u->userProfile->entries[0].codes, (std::vector<uint16_t>{2, 3}));
  });
  // Unknown handle: code 52 through slot 6.
  EXPECT_EQ(VOSK_ReloginUser(9999, &err_), 0);
  EXPECT_EQ(err_.code, VOSK_ERR_UNKNOWN_HANDLE);
  EXPECT_EQ(Recorder::get().of(6).back().text, "An unknown User Handle has been supplied");
}

// Logs in users and puts them into the given states.
std::vector<int> usersInStates(int id, const std::vector<uint32_t>& states) {
  std::vector<int> hs;
  VoskErrorRecord e;
  for (size_t i = 0; i < states.size(); ++i) {
    int h = 0;
    std::string n = "user" + std::to_string(i);
    EXPECT_EQ(VOSK_UserLoginMC(n.c_str(), "p", "a", 0, &h, &e, id), 0);
    hs.push_back(h);
  }
  vosk::VoskClientInfo* c = vosk::vosk_mutexLockMC(id);
  for (size_t i = 0; i < states.size(); ++i)
    vosk::FindUsrOfHandle(c, uint32_t(hs[i]))->state = states[i];
  vosk::vosk_mutexUnlock();
  return hs;
}

TEST_F(VoskClient, LossSweepsUsersAndReconnectionSendsRecoveryLogins) {
  Watchdog dog(std::chrono::seconds(20));
  DaemonConfig cfg;
  cfg.image = standardImage();
  cfg.answerLogins = false;
  VoskDaemon d(cfg);
  int id = startMC(d);
  ASSERT_TRUE(up(id));
  std::vector<int> hs = usersInStates(id, {1, 3, 4, 5, 6});
  d.drop(0);
  ASSERT_TRUE(pump(id, [&] { return stateOf(id) == vosk::kClientDown; }));
  ASSERT_EQ(Recorder::get().of(9).size(), 1u);
  ASSERT_EQ(Recorder::get().of(1).size(), 1u);
  EXPECT_EQ(Recorder::get().of(1)[0].handle, hs[0]);
  EXPECT_EQ(Recorder::get().of(1)[0].text, "Lost Connection to VOSK Multiplexer");
  ASSERT_EQ(Recorder::get().of(5).size(), 1u);
  EXPECT_EQ(Recorder::get().of(5)[0].handle, hs[1]);
  ASSERT_EQ(Recorder::get().of(2).size(), 1u);
  EXPECT_EQ(Recorder::get().of(2)[0].handle, hs[4]);
  withClient(id, [&](vosk::VoskClientInfo* c) {
    int n = 0;
    for (vosk::VoskUserInfo* u = c->users; u; u = u->older, ++n) EXPECT_EQ(u->state, vosk::kUserLoggedIn);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(c->usageStoreMode, 2);
  });
  int h = 0;
  EXPECT_EQ(VOSK_UserLoginMC("late", "p", "a", 0, &h, &err_, id), -1);
  EXPECT_EQ(err_.code, VOSK_ERR_LOGIN_DOWN);
  // Restart by id: the dictionary brings recovery logins for the three.
  d.setConfig([](DaemonConfig& c) {
    c.answerLogins = true;
    c.users["user1"] = user({1});
    c.users["user2"] = user({1});
    c.users["user3"].deny = true;  // recovery denied: forced out
  });
  size_t before = d.count(54);
  VoskCallbacks cb = recordingCallbacks();
  int again = id;
  ASSERT_EQ(VOSK_ClientStartMC("test", 1, &cb, &again, nullptr, &err_), 0);
  EXPECT_EQ(again, id);
  ASSERT_TRUE(up(id));
  ASSERT_TRUE(d.waitFor(54, before + 3));
  ASSERT_TRUE(pump(id, [] { return Recorder::get().of(5).size() == 3 && Recorder::get().of(3).size() == 1; }));
  EXPECT_EQ(Recorder::get().of(3)[0].handle, hs[3]);
}

TEST_F(VoskClient, ForcedLogoutAndReverifyByUserName) {
  Watchdog dog(std::chrono::seconds(20));
  DaemonConfig cfg;
  cfg.image = standardImage();
  cfg.answerLogins = false;
  VoskDaemon d(cfg);
  int id = startMC(d);
  ASSERT_TRUE(up(id));
  // All named "user": states 1, 3, 4, 5, 6.
  std::vector<int> hs;
  for (int i = 0; i < 5; ++i) {
    int h = 0;
    ASSERT_EQ(VOSK_UserLoginMC("user", "p", "a", 0, &h, &err_, id), 0);
    hs.push_back(h);
  }
  const uint32_t states[] = {1, 3, 4, 5, 6};
  withClient(id, [&](vosk::VoskClientInfo* c) {
    for (int i = 0; i < 5; ++i) vosk::FindUsrOfHandle(c, uint32_t(hs[size_t(i)]))->state = states[i];
  });
  Bytes rv;
  element(rv, 5, std::string("user"));
  d.send(0, frame(62, rv));
  ASSERT_TRUE(pump(id, [] { return Recorder::get().of(4).size() == 2; }));
  // Re-verify: logged in and recovering users, newest first; recovery turns 4.
  EXPECT_EQ(Recorder::get().of(4)[0].handle, hs[3]);
  EXPECT_EQ(Recorder::get().of(4)[1].handle, hs[2]);
  withClient(id, [&](vosk::VoskClientInfo* c) {
    vosk::FindUsrOfHandle(c, uint32_t(hs[3]))->state = 5;
  });
  d.send(0, frame(61, rv));
  ASSERT_TRUE(pump(id, [] { return Recorder::get().of(3).size() == 3; }));
  ASSERT_EQ(Recorder::get().of(1).size(), 1u);
  EXPECT_EQ(Recorder::get().of(1)[0].text, "VOSK Login denied due to forced logout");
  ASSERT_EQ(Recorder::get().of(2).size(), 1u);
  EXPECT_EQ(Recorder::get().of(2)[0].handle, hs[4]);
  withClient(id, [&](vosk::VoskClientInfo* c) {
    EXPECT_EQ(vosk::FindUsrOfHandle(c, uint32_t(hs[0])), nullptr);
    EXPECT_NE(vosk::FindUsrOfHandle(c, uint32_t(hs[2])), nullptr);  // slot 3 leaves the user
    EXPECT_EQ(vosk::FindUsrOfHandle(c, uint32_t(hs[4])), nullptr);
  });
  Bytes other;
  element(other, 5, std::string("nobody"));
  d.send(0, frame(61, other));
  settle(id);
  EXPECT_EQ(Recorder::get().of(3).size(), 3u);
}

TEST_F(VoskClient, KeepAliveEveryThirtySecondsAndLossAfterThreeMinutesOfSilence) {
  Watchdog dog(std::chrono::seconds(20));
  DaemonConfig cfg;
  cfg.image = standardImage();
  VoskDaemon d(cfg);
  int id = startMC(d, {{"ping", "true"}});
  ASSERT_TRUE(up(id));
  qmx::test::ScopedTestClock clock;
  withClient(id, [&](vosk::VoskClientInfo* c) {
    c->lastPingMs = c->lastReceiveMs = qmx::support::monotonicMs();
  });
  VOSK_LogFlushMC(id);
  clock->advanceSec(30);
  VOSK_LogFlushMC(id);
  d.sync();
  EXPECT_EQ(d.count(72), 0u);
  clock->advanceSec(1);
  VOSK_LogFlushMC(id);
  ASSERT_TRUE(d.waitFor(72));
  Parsed k = d.frames(72)[0];
  EXPECT_EQ(k.number(9), 0u);
  EXPECT_EQ(k.get(9).size(), 4u);
  // The daemon answers; the answer keeps the link alive.
  ASSERT_TRUE(pump(id, [&] {
    bool moved = false;
    withClient(id, [&](vosk::VoskClientInfo* c) { moved = c->lastReceiveMs == qmx::support::monotonicMs(); });
    return moved;
  }));
  d.setConfig([](DaemonConfig& c) { c.answerKeepAlive = false; });
  d.sync();
  for (int i = 0; i < 6; ++i) {
    clock->advanceSec(31);
    VOSK_LogFlushMC(id);
    settle(id, 5);
  }
  EXPECT_EQ(stateOf(id), vosk::kClientDown);
  EXPECT_EQ(Recorder::get().of(9).size(), 1u);
}

TEST_F(VoskClient, WrongBytesFromTheDaemonChangeNothing) {
  Watchdog dog(std::chrono::seconds(20));
  DaemonConfig cfg;
  cfg.image = standardImage();
  cfg.answerLogins = false;
  VoskDaemon d(cfg);
  int id = startMC(d);
  ASSERT_TRUE(up(id));
  int h = 0;
  ASSERT_EQ(VOSK_UserLoginMC("alice", "p", "a", 0, &h, &err_, id), 0);
  ASSERT_TRUE(d.waitFor(54));
  uint32_t mid = d.frames(54)[0].number(9);
  qmx::test::ScopedTestClock clock;
  withClient(id, [](vosk::VoskClientInfo* c) { c->lastReceiveMs = 1; });
  Bytes ok;
  elementU32(ok, 9, mid);
  Bytes shortFrame(11, 0);
  Bytes badProto = frame(55, ok);
  badProto[5] = 3;
  Bytes badVersion = frame(55, ok);
  badVersion[6] = 5;
  Bytes unknown = frame(99, ok);
  // Element 10 claims more bytes than the frame has: the walk ends there, so
  // the login answer has no profiles (code 36).
  Bytes cut = ok;
  cut.insert(cut.end(), {10, 0xFF, 0xFF, 0, 1});
  for (const Bytes& f : {shortFrame, badProto, badVersion}) d.send(0, f);
  d.sync();
  settle(id);
  withClient(id, [](vosk::VoskClientInfo* c) { EXPECT_EQ(c->lastReceiveMs, 1); });
  d.send(0, unknown);
  d.send(0, frame(55, cut));
  ASSERT_TRUE(pump(id, [] { return !Recorder::get().of(1).empty(); }));
  EXPECT_EQ(Recorder::get().of(1)[0].text, "VOSK Login did not have User Profile information");
  withClient(id, [](vosk::VoskClientInfo* c) { EXPECT_NE(c->lastReceiveMs, 1); });
  // A WIPC frame whose length is wrong loses the link.
  d.sendRaw(0, {0, 0, 0, 3, 0, 4, 0, 0});
  ASSERT_TRUE(pump(id, [&] { return stateOf(id) == vosk::kClientDown; }));
  EXPECT_EQ(Recorder::get().of(9).size(), 1u);
}

TEST_F(VoskClient, SplitAndDelayedWritesStillAssembleFrames) {
  Watchdog dog(std::chrono::seconds(20));
  DaemonConfig cfg;
  cfg.image = standardImage();
  cfg.fragments = 3;
  cfg.splitWrites = true;
  cfg.replyDelayMs = 20;
  cfg.users["alice"] = user({1});
  VoskDaemon d(cfg);
  int id = startMC(d);
  ASSERT_TRUE(up(id));
  int h = 0;
  ASSERT_EQ(VOSK_UserLoginMC("alice", "p", "a", 0, &h, &err_, id), 0);
  ASSERT_TRUE(pump(id, [] { return !Recorder::get().of(0).empty(); }));
}

TEST_F(VoskClient, ExitReportsEveryUserAndClosesTheChannel) {
  Watchdog dog(std::chrono::seconds(20));
  DaemonConfig cfg;
  cfg.image = standardImage();
  cfg.answerLogins = false;
  VoskDaemon d(cfg);
  int id = startMC(d);
  ASSERT_TRUE(up(id));
  std::vector<int> hs = usersInStates(id, {1, 3, 4, 5, 6});
  ASSERT_EQ(VOSK_ClientExitMC(nullptr, 1, &err_, id), 0);
  id_ = 0;
  ASSERT_EQ(Recorder::get().of(1).size(), 1u);
  EXPECT_EQ(Recorder::get().of(1)[0].text, "VOSK Client requested exit before login success");
  EXPECT_EQ(Recorder::get().of(3).size(), 3u);
  EXPECT_EQ(Recorder::get().of(2).size(), 1u);
  EXPECT_EQ(Recorder::get().of(9).size(), 1u);
  EXPECT_EQ(stateOf(id), 0);
  EXPECT_EQ(VOSK_ClientExitMC(nullptr, 1, &err_, id), 0);  // nothing left
}

TEST_F(VoskClient, StartFailures) {
  VoskCallbacks cb = recordingCallbacks();
  EXPECT_EQ(VOSK_ClientStart(nullptr, 2, &cb, &err_), -1);
  EXPECT_EQ(err_.code, VOSK_ERR_BAD_TYPE);
  EXPECT_EQ(VOSK_ClientStartMC(nullptr, 1, &cb, nullptr, nullptr, &err_), -1);
  EXPECT_EQ(err_.code, VOSK_ERR_NULL_ARG);
  int unknown = 4242;
  EXPECT_EQ(VOSK_ClientStartMC(nullptr, 1, &cb, &unknown, nullptr, &err_), -1);
  EXPECT_EQ(err_.code, VOSK_ERR_NULL_ARG);
}

TEST_F(VoskClient, AutomaticDaemonStartRunsTheProgramWithoutAShell) {
  Watchdog dog(std::chrono::seconds(20));
  TempDir tmp;
  std::string out = tmp.file("args");
  std::string script = tmp.write("snkd.sh", "#!/bin/sh\necho \"$@\" >> " + out + "\n");
  chmod(script.c_str(), 0755);
  std::string name = "#" + std::to_string(qmx::test::freePort()) + ":vosk_lib";
  EnvGuard mux("VOSKMUXNAME", name.c_str());
  EnvGuard t("VOSK_AUTO_TIMEOUT", "60");
  VoskCallbacks cb = recordingCallbacks();
  {
    EnvGuard s("VOSK_AUTO_SNKD", script.c_str());
    EXPECT_EQ(VOSK_ClientStart(nullptr, 1, &cb, &err_), -1);
    EXPECT_EQ(err_.code, VOSK_ERR_MUX_DOWN);
    ASSERT_TRUE(qmx::test::waitUntil([&] { return !TempDir::read(out).empty(); }));
    EXPECT_EQ(TempDir::read(out), "-auto\n");  // started once, with its one argument
  }
  // The value names a program; shell syntax in it is never run.
  std::string planted = tmp.file("planted");
  std::string evil = script + "; touch " + planted;
  EnvGuard s("VOSK_AUTO_SNKD", evil.c_str());
  EXPECT_EQ(VOSK_ClientStart(nullptr, 1, &cb, &err_), -1);
  usleep(100000);
  struct stat st;
  EXPECT_NE(stat(planted.c_str(), &st), 0);
  EXPECT_EQ(TempDir::read(out), "-auto\n");
}

}  // namespace

namespace {

TEST_F(VoskClient, PrimaryClientForwardsUsageToTheDaemon) {
  Watchdog dog(std::chrono::seconds(20));
  TempDir tmp;
  DaemonConfig cfg;
  cfg.image = standardImage();
  VoskDaemon d(cfg);
  int id = startMC(d);
  ASSERT_TRUE(up(id));
  withClient(id, [&](vosk::VoskClientInfo*) {
    vosk::usageInfo().directory = tmp.path();
    vosk::usageInfo().initAllowed = 0;
  });
  // Not primary yet: more than a primary client may hold is buffered; going
  // primary writes it to the usage file instead of dropping it.
  while (true) {
    int n = 0;
    withClient(id, [&](vosk::VoskClientInfo* c) { n = c->usageLength; });
    if (n >= 40000) break;
    ASSERT_EQ(VOSK_LogActionMC(7, 0, nullptr, id), 0);
  }
  Bytes primary;
  elementU16(primary, 4, 1);
  elementU16(primary, 37, 1);
  d.send(0, frame(51, primary));
  ASSERT_TRUE(pump(id, [&] {
    int p = 0;
    withClient(id, [&](vosk::VoskClientInfo* c) { p = c->primaryFlag; });
    return p == 1;
  }));
  EXPECT_GE(TempDir::read(tmp.file("vosk.usage")).size(), 40004u);
  withClient(id, [](vosk::VoskClientInfo* c) {
    EXPECT_EQ(c->usageLength, 0);
    EXPECT_EQ(c->usageStoreMode, 1);
  });
  // Primary: the flush forwards the records in message 73.
  ASSERT_EQ(VOSK_LogActionMC(8, 0, nullptr, id), 0);
  VOSK_LogFlushMC(id);
  ASSERT_TRUE(d.waitFor(73));
  Parsed u = d.frames(73)[0];
  EXPECT_EQ(u.number(25), 28u);
  ASSERT_EQ(u.get(39).size(), 28u);
  EXPECT_EQ(u.get(39)[5], 8);  // type 8
  // Dump: buffered records, then the forward notice.
  ASSERT_EQ(VOSK_LogActionMC(7, 0, nullptr, id), 0);
  d.send(0, frame(6, {}));
  ASSERT_TRUE(pump(id, [&] { return d.count(15) == 1; }));
  EXPECT_EQ(d.count(73), 2u);
  Parsed full = d.frames(15)[0];
  EXPECT_EQ(full.text(12), "NA");
  EXPECT_EQ(full.text(24), "UsageForward");
  // Size query: a primary client reports no limit.
  d.send(0, frame(20, {}));
  ASSERT_TRUE(pump(id, [&] { return d.count(21) == 1; }));
  Parsed sz = d.frames(21)[0];
  EXPECT_EQ(sz.number(26), 0u);
  EXPECT_EQ(sz.get(27).size(), 4u);
  // A filter update installs the daemon's filter table.
  Bytes f;
  element(f, 16, image({filterRecord({0x08, "al*", "*", "*", "IBM*"})}));
  d.send(0, frame(5, f));
  ASSERT_TRUE(pump(id, [&] {
    bool got = false;
    withClient(id, [&](vosk::VoskClientInfo* c) { got = c->filter && c->filter->user == "al*"; });
    return got;
  }));
  // Lost while primary: buffered records cannot go anywhere and are counted.
  ASSERT_EQ(VOSK_LogActionMC(7, 0, nullptr, id), 0);
  VoskUsageLoss before;
  VOSK_GetUsageLoss(&before);
  d.drop(0);
  ASSERT_TRUE(pump(id, [&] { return stateOf(id) == vosk::kClientDown; }));
  VOSK_LogFlushMC(id);
  VoskUsageLoss after;
  VOSK_GetUsageLoss(&after);
  EXPECT_EQ(after.records, before.records + 1);
}

}  // namespace
