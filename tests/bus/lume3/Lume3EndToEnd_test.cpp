// End to end on 127.0.0.1: a service table over two bus transports joins the
// qzd program and subscribes to items of the lume3svc program; it learns the
// service list and a dictionary, gets images, updates and refusals,
// publishes and contributes, and follows the service going quiet and coming
// back through its data-quality supervision.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/sessions/NoxQz5Transport.h"
#include "bus/sessions/NoxSession.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxMsg.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace qmx {
namespace nox {
namespace {

struct Seen {
  std::vector<std::string> lists;
  std::vector<int> dictStatuses;
  std::vector<std::pair<int, void*>> replies;
  std::vector<int> dqa;
  std::vector<std::pair<std::string, int>> updates;  // subject, type
  std::vector<int> nopeStatuses;
};
Seen* gSeen = nullptr;

void OnItem(NoxLume3SubHandle* h, NoxLume3SubUpdate* u) {
  if (std::string(h->Subject()) == "LSVC.NOPE.X.Y")
    gSeen->nopeStatuses.push_back(u->MsgStatus());
  else
    gSeen->updates.emplace_back(u->Subject() ? u->Subject() : "", u->MsgType());
}

class Lume3EndToEnd : public ::testing::Test {
 protected:
  static void OnTick(void* cl, _NoxEventId* id) { static_cast<NoxSession*>(cl)->ResetTimer(id, 5); }
  template <class F>
  bool CycleUntil(F done, int limitMs = 8000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done() && std::chrono::steady_clock::now() < end) {
      session.MainLoopCycle();
      svc->drain();
    }
    return done();
  }

  // Starts qzd, then lume3svc on it serving `services` at 20 updates a
  // second (verbose, with `extra` options), and the session's tick; the
  // daemon's address, or empty when either could not start.
  std::string startBus(const std::string& services, std::vector<std::string> extra = {}) {
    qzd.reset(new test::ChildProcess({QZD_PROGRAM, "--port", "0"}));
    const int port = qzd->readyPort("qzd: listening on 127.0.0.1:");
    if (port == 0) return "";
    const std::string daemon = "tcp:" + std::to_string(port);
    std::vector<std::string> args = {
        LUME3SVC_PROGRAM, "--daemon", daemon,      "--service", services,
        "--rate",         "20",       "--verbose", "--etc",     QMX_SOURCE_DIR "/etc"};
    args.insert(args.end(), extra.begin(), extra.end());
    svc.reset(new test::ChildProcess(args));
    if (svc->readyLine("lume3svc: joined the bus").empty()) return "";
    qz_SetDaemonProgram("true");
    session.AddTimer(&tick, 5, OnTick, &session);
    return daemon;
  }

  test::Watchdog dog{std::chrono::seconds(90) + 2 * test::kChildReady, "LUME3 end to end"};
  NoxSession session;
  _NoxEventId* tick = nullptr;
  std::unique_ptr<test::ChildProcess> qzd, svc;
};

TEST_F(Lume3EndToEnd, SubscribesPublishesContributesAndFollowsAnOutage) {
  const std::string daemon =
      startBus("LSVC:IBM.N.NYS,VOD.L.LSE,PUB,ITEM,NAKX,NORESPX", {"--heartbeat", "1"});
  ASSERT_NE(daemon, "") << (svc ? svc->all() : "");

  Seen seen;
  gSeen = &seen;
  // The dictionary the table loads replaces the process-wide one only for
  // this test.
  NoxDataDict saved = *NoxMsgP::DefaultDataDict();
  NoxQz5Transport t1, t2;
  ASSERT_EQ(t1.Init(nullptr, nullptr, daemon.c_str(), &session), 0);
  ASSERT_EQ(t2.Init(nullptr, nullptr, daemon.c_str(), &session), 0);
  {
    NoxServiceTable table(false, &session);
    ASSERT_TRUE(
        table
            .SetProperty(
                NOX_PROPERTY_SERVICE_CALLBACK,
                (intptr_t) +
                    [](NoxLume3ServiceList* l, void*) {
                      gSeen->lists.emplace_back(static_cast<char*>(l->Data()), l->DataSize());
                    },
                NOX_PROPERTY_DICTIONARIES, (intptr_t)1, NOX_PROPERTY_DICT_CALLBACK,
                (intptr_t) +
                    [](NoxLume3SubUpdate* u, unsigned long, void*) {
                      gSeen->dictStatuses.push_back(u->MsgStatus());
                      return 0;
                    },
                NOX_PROPERTY_CONTRIB_CALLBACK,
                (intptr_t) + [](NoxLume3SubUpdate* u,
                                void* c) { gSeen->replies.emplace_back(u->MsgStatus(), c); },
                NOX_PROPERTY_DQA_CALLBACK,
                (intptr_t) +
                    [](NoxLume3SubUpdate* u, void*) { gSeen->dqa.push_back(u->MsgStatus()); },
                NOX_PROPERTY_DQA_ACTIVE_SUPPORT, (intptr_t)1, NOX_PROPERTY_DQA_HB_INTERVAL, 1.0,
                NOX_PROPERTY_DQA_MISSED_BEATS, (intptr_t)2, 0)
            .ok());
    ASSERT_TRUE(table.ActivateSubscriber(&t1, &t2).ok());
    ASSERT_TRUE(table.ActivatePublisher(&t1).ok());
    ASSERT_TRUE(table.ActivateContribution(&t1).ok());
    ASSERT_TRUE(CycleUntil([&] { return !seen.lists.empty() && !seen.dictStatuses.empty(); }))
        << svc->all();
    EXPECT_NE(seen.lists[0].find("LSVC"), std::string::npos);
    EXPECT_EQ(seen.dictStatuses[0], 0);

    NoxLume3SubHandle *ibm = nullptr, *nope = nullptr;
    ASSERT_TRUE(table.Subscribe(&ibm, "LSVC.IBM.N.NYS", OnItem, nullptr, 0).ok());
    ASSERT_TRUE(table.Subscribe(&nope, "LSVC.NOPE.X.Y", OnItem, nullptr, 0).ok());
    // An image, then updates; a refusal for the subject it does not serve.
    ASSERT_TRUE(CycleUntil([&] { return seen.updates.size() >= 4 && !seen.nopeStatuses.empty(); }))
        << svc->all();
    EXPECT_EQ(seen.updates[0].second, 8);  // INITIAL
    EXPECT_EQ(seen.updates[0].first, "LSVC.IBM.N.NYS");
    EXPECT_EQ(seen.updates[1].second, 1);  // UPDATE
    EXPECT_EQ(seen.nopeStatuses[0], 17);   // NOT_FOUND

    // Publication and contributions: acknowledged, refused, unanswered.
    char v[] = "42";
    ASSERT_TRUE(table.Publish("LSVC.PUB", 1, 0, v, 2, nullptr, 0, nullptr, 0).ok());
    int a = 1, b = 2, c = 3;
    ASSERT_TRUE(table.Contribute("LSVC.ITEM", v, 2, &a).ok());
    ASSERT_TRUE(table.Contribute("LSVC.NAKX", v, 2, &b).ok());
    ASSERT_TRUE(table.Contribute("LSVC.NORESPX", v, 2, &c).ok());
    ASSERT_TRUE(CycleUntil([&] { return seen.replies.size() >= 2; })) << svc->all();
    EXPECT_EQ(seen.replies[0], (std::pair<int, void*>(81, &a)));
    EXPECT_EQ(seen.replies[1], (std::pair<int, void*>(82, &b)));
    EXPECT_TRUE(svc->waitForOutput("lume3svc: publication LSVC.PUB on _LUME.LSVC.PUB", 0, 3000))
        << svc->all();

    // The service goes quiet: its heartbeats stop and the table reports the
    // loss; it comes back and the updates resume.
    // Two heartbeats heard before the outage, so the table knows the
    // monitor and the concentrator.
    const size_t heard = svc->all().size();
    auto beatsSince = [&](size_t from) {
      int n = 0;
      for (size_t p = svc->all().find("lume3svc: heartbeat", from); p != std::string::npos;
           p = svc->all().find("lume3svc: heartbeat", p + 1))
        ++n;
      return n;
    };
    ASSERT_TRUE(CycleUntil([&] { return beatsSince(heard) >= 2; })) << svc->all();
    CycleUntil([] { return false; }, 200);
    seen.dqa.clear();
    svc->say("quiet");
    ASSERT_TRUE(svc->waitForOutput("lume3svc: quiet done", 0, 8000));
    auto lost = [&] {
      for (int s : seen.dqa)
        if (s == 67 || s == 11 || s == 28) return true;  // DQA_SUSPECT, DOV_DOWN, TMF_DOWN
      return false;
    };
    ASSERT_TRUE(CycleUntil(lost, 10000)) << svc->all();
    const size_t before = seen.updates.size();
    svc->say("resume");
    auto back = [&] {
      for (int s : seen.dqa)
        if (s == 68 || s == 72 || s == 83) return true;  // DQA_ACTIVE, DOV_UP, TMF_UP
      return false;
    };
    ASSERT_TRUE(CycleUntil(back, 10000)) << svc->all();
    ASSERT_TRUE(CycleUntil([&] { return seen.updates.size() > before + 2; })) << svc->all();
    EXPECT_TRUE(table.Unsubscribe(&ibm).ok());
    EXPECT_TRUE(table.Unsubscribe(&nope).ok());
  }
  session.RemoveTimer(tick);
  NoxMsg::SetDataDictionary(&saved);
  gSeen = nullptr;
}

// A resync asks the publisher for an image on the subscription the client
// has: no cancel and no new subscription reach the publisher, the subject's
// updates keep coming, and the image reaches the subscription although it
// had its first one. A handle that is not live is refused.
TEST_F(Lume3EndToEnd, AResyncBringsAnImageOnTheSubscriptionItKeeps) {
  const std::string daemon = startBus("LSVC:IBM.N.NYS");
  ASSERT_NE(daemon, "") << (svc ? svc->all() : "");

  Seen seen;
  gSeen = &seen;
  NoxQz5Transport t1;
  ASSERT_EQ(t1.Init(nullptr, nullptr, daemon.c_str(), &session), 0);
  {
    NoxServiceTable table(false, &session);
    ASSERT_TRUE(table
                    .SetProperty(
                        NOX_PROPERTY_SERVICE_CALLBACK,
                        (intptr_t) +
                            [](NoxLume3ServiceList* l, void*) {
                              gSeen->lists.emplace_back(static_cast<char*>(l->Data()),
                                                        l->DataSize());
                            },
                        0)
                    .ok());
    ASSERT_TRUE(table.ActivateSubscriber(&t1, nullptr).ok());
    ASSERT_TRUE(CycleUntil([&] { return !seen.lists.empty(); })) << svc->all();

    NoxLume3SubHandle* ibm = nullptr;
    ASSERT_TRUE(table.Subscribe(&ibm, "LSVC.IBM.N.NYS", OnItem, nullptr, 0).ok());
    auto images = [&] {
      size_t n = 0;
      for (const auto& u : seen.updates) n += u.second == 8;  // INITIAL
      return n;
    };
    // What the service has said (the pipe read while the session runs).
    auto said = [&](const char* what, size_t from) {
      return CycleUntil([&] {
        svc->drain();
        return svc->all().find(what, from) != std::string::npos;
      });
    };
    ASSERT_TRUE(said("lume3svc: request 6 LSVC.IBM.N.NYS", 0)) << svc->all();
    ASSERT_TRUE(CycleUntil([&] { return images() == 1 && seen.updates.size() >= 3; }))
        << svc->all();
    svc->drain();
    const size_t asked = svc->all().size();
    const size_t before = images();
    ASSERT_TRUE(table.Resync(ibm).ok());
    ASSERT_TRUE(said("lume3svc: request 16 LSVC.IBM.N.NYS", asked)) << svc->all();
    ASSERT_TRUE(CycleUntil([&] { return images() == before + 1; })) << svc->all();
    const size_t second = seen.updates.size();
    ASSERT_TRUE(CycleUntil([&] { return seen.updates.size() >= second + 2; })) << svc->all();
    svc->drain();
    const std::string since = svc->all().substr(asked);
    EXPECT_EQ(since.find("lume3svc: request 8 "), std::string::npos) << since;
    EXPECT_EQ(since.find("lume3svc: request 6 "), std::string::npos) << svc->all();

    NoxLume3SubHandle* gone = ibm;
    EXPECT_TRUE(table.Unsubscribe(&ibm).ok());
    EXPECT_FALSE(table.Resync(gone).ok());
    EXPECT_FALSE(table.Resync(nullptr).ok());
  }
  session.RemoveTimer(tick);
  gSeen = nullptr;
}

}  // namespace
}  // namespace nox
}  // namespace qmx
