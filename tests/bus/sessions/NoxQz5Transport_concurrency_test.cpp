// The bus transport on a plain bus session against the bus daemon stand-in
// (served on its own thread): listens, sends, inbox requests, RPC requests
// and the daemon's advisories as alerts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bus/sessions/NoxQz5Transport.h"
#include "bus/sessions/NoxQzEvm.h"
#include "busmsg/msg/NoxMsg.h"
#include "qzd/QzdServer.h"
#include "support/FreePort.h"
#include "support/Watchdog.h"

namespace qmx {
namespace nox {
namespace {

class Qz5TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // restartDaemon brings a daemon back on this port while the session
    // reconnects to it: a port the kernel never hands out by itself.
    qzd::Options options;
    options.port = static_cast<uint16_t>(test::freePort());
    server = std::make_unique<qzd::Server>(options);
    ASSERT_TRUE(server->start());
    daemon = std::thread([this] {
      while (run.load()) server->step(5);
    });
    spec = "tcp:" + std::to_string(server->port());
    qz_SetLinkTimes(2000, 500, 20);
    qz_SetDaemonProgram("true");
    // A short periodic timer keeps every cycle of the loop bounded.
    session.AddTimer(&tick, 5, onTick, &session);
  }
  void TearDown() override { stopDaemon(); }
  void stopDaemon() {
    run.store(false);
    if (daemon.joinable()) daemon.join();
  }
  // A new daemon on the same port, the old one gone with every connection.
  void restartDaemon() {
    stopDaemon();
    qzd::Options options;
    options.port = server->port();
    server.reset();
    server = std::make_unique<qzd::Server>(options);
    ASSERT_TRUE(server->start());
    run.store(true);
    daemon = std::thread([this] {
      while (run.load()) server->step(5);
    });
  }
  static void onTick(void* cl, _NoxEventId* id) { static_cast<NoxSession*>(cl)->ResetTimer(id, 5); }
  // Runs the loop until `done` or about two seconds.
  template <class F>
  void cycleUntil(F done, int ms = 2000) {
    // Bounded by time, not by cycles: a cycle returns at once while a lost
    // daemon's socket is still being read, and the reconnect takes its time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < end) session.MainLoopCycle();
  }

  std::unique_ptr<qzd::Server> server;
  std::atomic<bool> run{true};
  std::thread daemon;
  std::string spec;
  NoxSession session;
  _NoxEventId* tick = nullptr;
  test::Watchdog dog{std::chrono::seconds(30), "bus transport"};
};

struct Seen {
  std::vector<std::string> subjects;
  std::vector<std::string> texts;
  std::vector<intptr_t> alerts;
  NoxQz5Transport* transport = nullptr;
  void* stopHandle = nullptr;
};

void onData(char* subject, void* data, unsigned long size, void* closure) {
  auto* s = static_cast<Seen*>(closure);
  s->subjects.push_back(subject ? subject : "");
  NoxMsg msg;
  std::string copy(static_cast<char*>(data), size);
  msg.given_length = static_cast<uint32_t>(size);
  char* text = nullptr;
  if (size > 0 && msg.UnPack(nullptr, nullptr, &copy[0]).ok()) msg.Get("text", text);
  s->texts.push_back(text ? text : std::string(static_cast<char*>(data), size));
}

void onAlert(char*, void* data, unsigned long size, void* closure) {
  EXPECT_EQ(size, 1u);
  static_cast<Seen*>(closure)->alerts.push_back(reinterpret_cast<intptr_t>(data));
}

NoxMsg* textMsg(NoxMsg& m, const char* text) {
  m.Append("text", text);
  return &m;
}

TEST_F(Qz5TransportTest, ListenSendAndStopFromInsideTheCallback) {
  NoxQz5Transport t;
  ASSERT_EQ(t.Init(nullptr, nullptr, spec.c_str(), &session), NOXLUME3_OK);
  qz_SessionHandle first = t.GetSession();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(t.Init(nullptr, nullptr, spec.c_str(), &session), NOXLUME3_OK);
  EXPECT_EQ(t.GetSession(), first);
  EXPECT_EQ(t.State(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(t.Init(reinterpret_cast<qz_SessionHandle>(&session)), NOXLUME3_BAD_ARGUMENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "LUME3/QZ: qzSession was already activiated");
  // Handles nobody was given are refused, never followed.
  EXPECT_EQ(t.StopListenSubject(nullptr), NOXLUME3_BAD_ARGUMENT);
  EXPECT_EQ(t.StopListenSubject(reinterpret_cast<void*>(0x100000001ull)), NOXLUME3_BAD_ARGUMENT);

  Seen seen;
  seen.transport = &t;
  void* h = nullptr;
  ASSERT_EQ(t.StartListenSubject(
                &h, "PRICES.ABC",
                [](char* subj, void* d, unsigned long n, void* cl) {
                  onData(subj, d, n, cl);
                  auto* s = static_cast<Seen*>(cl);
                  // Stopped from inside its own callback: the handle is refused at once,
                  // while the record lives until the dispatch is done with it.
                  EXPECT_EQ(s->transport->StopListenSubject(s->stopHandle), NOXLUME3_OK);
                  EXPECT_EQ(s->transport->Lookup(s->stopHandle), nullptr);
                  EXPECT_EQ(s->transport->StopListenSubject(s->stopHandle), NOXLUME3_BAD_ARGUMENT);
                },
                &seen),
            NOXLUME3_OK);
  seen.stopHandle = h;
  cycleUntil([] { return false; });  // let the listen reach the daemon
  NoxMsg m1, m2;
  ASSERT_EQ(t.SendData("PRICES.ABC", textMsg(m1, "first")), NOXLUME3_OK);
  cycleUntil([&] { return !seen.texts.empty(); });
  ASSERT_EQ(t.SendData("PRICES.ABC", textMsg(m2, "second")), NOXLUME3_OK);
  for (int i = 0; i < 40; i++) session.MainLoopCycle();
  EXPECT_EQ(seen.texts, std::vector<std::string>{"first"});
  EXPECT_EQ(seen.subjects, std::vector<std::string>{"PRICES.ABC"});
  EXPECT_EQ(t.StopListenSubject(h), NOXLUME3_BAD_ARGUMENT);  // already gone
}

TEST_F(Qz5TransportTest, WithoutASessionEverythingIsRefused) {
  NoxQz5Transport t;
  testing::internal::CaptureStderr();
  // Nothing listens on port 1, and the daemon program started for it ends.
  EXPECT_EQ(t.Init(nullptr, nullptr, "tcp:1", &session), NOXLUME3_TRANSPORT);
  EXPECT_EQ(t.GetSession(), nullptr);
  EXPECT_EQ(t.State(), 0);
  void* h = nullptr;
  NoxMsg m;
  m.Append("text", "x");
  EXPECT_EQ(t.StartListenSubject(&h, "A.B", onData, nullptr), NOXLUME3_TRANSPORT);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(t.StopListenSubject(h), NOXLUME3_TRANSPORT);
  EXPECT_EQ(t.SendData("A.B", &m), NOXLUME3_TRANSPORT);
  EXPECT_EQ(t.SendRequest(&h, "A.B", &m, onData, nullptr, 0), NOXLUME3_TRANSPORT);
  EXPECT_EQ(t.Init(static_cast<qz_SessionHandle>(nullptr)), NOXLUME3_BAD_ARGUMENT);
  std::string err = testing::internal::GetCapturedStderr();
  for (const char* line : {"LUME3/QZ: Failed to initialize Qz session for NULL, NULL, tcp:1\n\t",
                           "LUME3/QZ: Qz Session has not been activated.\n",
                           "LUME3: Qz session has not been activated.\n",
                           "LUME3/QZ: Qz session has not been activated.\n",
                           "LUME3/QZ: Can't initialize NoxQz5Transport with null session.\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << " in:\n" << err;
}

TEST_F(Qz5TransportTest, InboxRequestsShareOneInboxAndRpcGoesAsType8) {
  NoxQz5Transport t;
  ASSERT_EQ(t.Init(nullptr, nullptr, spec.c_str(), &session), NOXLUME3_OK);
  // A responder on its own bus session answers every request on its reply
  // subject, telling which message type it got.
  qz_SessionHandle responder = nullptr;
  ASSERT_EQ(qz_InitCst(&responder, &session, nullptr, nullptr, spec.c_str()), 0);
  qz_ListenId rid;
  std::vector<int> types;
  ASSERT_EQ(qz_ListenSubject(
                responder, &rid, "SERVICE.REQ",
                [](qz_SessionHandle s, const void*, const void* reply, int type, uint32_t,
                   const void*, void* cl) {
                  static_cast<std::vector<int>*>(cl)->push_back(type);
                  std::string answer = "type" + std::to_string(type);
                  if (reply && *static_cast<const char*>(reply))
                    qz_Send(s, static_cast<const char*>(reply), 8, answer.size() + 1,
                            answer.c_str());
                },
                &types),
            0);
  for (int i = 0; i < 20; i++) session.MainLoopCycle();

  Seen seen;
  void* inbox = nullptr;
  NoxMsg a, b;
  ASSERT_EQ(t.SendRequest(&inbox, "SERVICE.REQ", textMsg(a, "a"), onData, &seen, 0), NOXLUME3_OK);
  ASSERT_NE(inbox, nullptr);
  void* same = inbox;
  ASSERT_EQ(t.SendRequest(&inbox, "SERVICE.REQ", textMsg(b, "b"), onData, &seen, 0), NOXLUME3_OK);
  EXPECT_EQ(inbox, same);
  cycleUntil([&] { return seen.texts.size() >= 2; });
  ASSERT_EQ(seen.texts.size(), 2u);
  EXPECT_EQ(seen.subjects[0], seen.subjects[1]);  // one inbox
  EXPECT_EQ(seen.texts[0].c_str(), std::string("type7"));

  Seen rpc;
  void* call = nullptr;
  ASSERT_EQ(t.SendRequest(&call, "SERVICE.REQ", nullptr, onData, &rpc, 4), NOXLUME3_OK);
  cycleUntil([&] { return !rpc.texts.empty(); });
  ASSERT_EQ(rpc.texts.size(), 1u);
  EXPECT_EQ(rpc.texts[0].c_str(), std::string("type8"));
  // Plain data goes as type 7 too.
  NoxMsg data;
  ASSERT_EQ(t.SendData("SERVICE.REQ", textMsg(data, "d")), NOXLUME3_OK);
  cycleUntil([&] { return types.size() >= 4; });
  EXPECT_EQ(types, (std::vector<int>{7, 7, 8, 7}));
  qz_Close(responder, rid);
  qz_Term(responder);
}

TEST_F(Qz5TransportTest, AdvisoriesBecomeAlerts) {
  NoxQz5Transport t;
  ASSERT_EQ(t.Init(nullptr, nullptr, spec.c_str(), &session), NOXLUME3_OK);
  Seen seen;
  t.RegisterAlerts(onAlert, &seen);
  t.RegisterAlerts(onAlert, &seen);  // once per transport
  // The daemon's first connected advisory gives no alert.
  for (int i = 0; i < 40; i++) session.MainLoopCycle();
  EXPECT_TRUE(seen.alerts.empty());

  NoxTptClosure record;
  record.transport = &t;
  record.callback = onAlert;
  record.closure = &seen;
  record.flags = NoxTptClosure::kActive;
  testing::internal::CaptureStderr();
  const char* subjects[] = {"_QZ.WARN.SYSTEM.QZD.DISCONNECTED", "_QZ.INFO.SYSTEM.QZD.CONNECTED",
                            "_QZ.WARN.SYSTEM.SLOWCONSUMER", "_QZ.WARN.SYSTEM.FASTPRODUCER",
                            "_QZ.INFO.SYSTEM.OTHER"};
  std::vector<int> states;
  for (const char* s : subjects) {
    t.ProcessAdvisory(&record, s);
    states.push_back(t.State());
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen.alerts, (std::vector<intptr_t>{29, 84, 85, 86}));
  EXPECT_EQ(states, (std::vector<int>{2, 1, 1, 1, 1}));
}

TEST_F(Qz5TransportTest, RestartedDaemonGivesDisconnectedThenConnectedAndListensDeliverAgain) {
  NoxQz5Transport t;
  ASSERT_EQ(t.Init(nullptr, nullptr, spec.c_str(), &session), NOXLUME3_OK);
  Seen alerts;
  t.RegisterAlerts(onAlert, &alerts);
  Seen data;
  void* h = nullptr;
  ASSERT_EQ(t.StartListenSubject(&h, "PRICES.XYZ", onData, &data), NOXLUME3_OK);
  NoxMsg before;
  ASSERT_EQ(t.SendData("PRICES.XYZ", textMsg(before, "before")), NOXLUME3_OK);
  cycleUntil([&] { return !data.texts.empty(); });
  ASSERT_EQ(data.texts, std::vector<std::string>{"before"});
  EXPECT_TRUE(alerts.alerts.empty());

  testing::internal::CaptureStderr();
  restartDaemon();
  cycleUntil([&] { return alerts.alerts.size() >= 2; }, 10000);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(alerts.alerts, (std::vector<intptr_t>{29, 84}));
  EXPECT_EQ(t.State(), 1);

  // The listen was made again on the new daemon: data flows once more.
  NoxMsg after;
  for (int i = 0; i < 40 && data.texts.size() < 2; i++) {
    ASSERT_EQ(t.SendData("PRICES.XYZ", textMsg(after, "after")), NOXLUME3_OK);
    after.ReUse();
    cycleUntil([&] { return data.texts.size() >= 2; }, 500);
  }
  ASSERT_GE(data.texts.size(), 2u);
  EXPECT_EQ(data.texts[1], "after");
}

}  // namespace
}  // namespace nox
}  // namespace qmx
