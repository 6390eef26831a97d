// A concentrator that crashes (kill -9) while it owes an answer, through the
// qhost program and the concentrator stand-in tools/sdovd on 127.0.0.1 (the
// shipped etc/sdov.cfg, edited per case, with a second concentrator beside
// it or alone): the item keeps its claim on the crashed concentrator, waits
// for it, and is asked of it again once it is back on its port; it is
// closed only when the session's recovery and wait time-outs have run out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qhost/QHostDriver.h"
#include "support/SdovdProcess.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::qhostLibrary;
using qmx::test::readFile;
using qmx::test::requestsIn;
using qmx::test::SdovdProcess;
using qmx::test::Watchdog;

// Whether a TCP connection to 127.0.0.1:`port` is established (the
// concentrator has accepted it).
bool connectedTo(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char local[64], state[8];
  while (std::getline(in, line)) {
    unsigned ip = 0, p = 0;
    if (std::sscanf(line.c_str(), "%*d: %63s %*s %7s", local, state) != 2) continue;
    if (std::sscanf(local, "%x:%x", &ip, &p) == 2 && static_cast<int>(p) == port &&
        std::string(state) == "01")
      return true;
  }
  return false;
}

enum class Crash {
  InRequest,     // while it delays its answer to the item's request
  InDictionary,  // while it delays the dictionary of the connection's first connect
};

struct Case {
  const char* name;
  bool beside;  // a second concentrator, which does not hold the item, beside it
  int retries;  // numRequestRetries
  bool snapshot;
  Crash crash;
  bool back;  // started again on its port; else the time-outs run out
  // The second concentrator holds the item too, as slowly, and crashes
  // after the first while it owes its answer as well.
  bool otherCrashes = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class QHostSdovCrash : public qmx::test::QHostConversation,
                       public ::testing::WithParamInterface<Case> {
 protected:
  QHostSdovCrash() : QHostConversation(10000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qmx::qhost::reset();
  }

  // The concentrator that holds X.N, on `port` (0: any), its requests
  // logged to `log`, each answered `replyMs` late.
  std::unique_ptr<SdovdProcess> holder(int port, const std::string& log, int replyMs) {
    std::vector<std::string> args{"--port",        std::to_string(port),
                                  "--disc-port",   "0",
                                  "--update-ms",   "0",
                                  "--subjects",    "0",
                                  "--subject",     "IDN.REC.X.N",
                                  "--request-log", log};
    if (replyMs > 0) {
      args.push_back("--reply-ms");
      args.push_back(std::to_string(replyMs));
    }
    return std::make_unique<SdovdProcess>(SDOVD_PROGRAM, args);
  }

  void configure(const Case& c, int holderPort, int otherPort) {
    const std::string snapshot = c.snapshot ? "true" : "false";
    const std::string retries = std::to_string(c.retries);
    // Long enough for the outage when the concentrator comes back: counted
    // from the ssub, it takes a second or two idle and several on a machine
    // loaded many times over (its process starts again, the connection
    // retries and waits for its dictionary).
    const std::string timeout = c.back ? "8000" : "1000";
    qmx::test::writeSampleConfig(dir_, "sdov.cfg",
                                 {{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(holderPort)},
                                  {"connectRetryInterval = 15000", "connectRetryInterval = 300"},
                                  {"numRequestRetries = 1", "numRequestRetries = " + retries},
                                  {"snapshotService = true", "snapshotService = " + snapshot},
                                  {"waitTimeout = 45000", "waitTimeout = " + timeout},
                                  {"recoveryTimeout = 45000", "recoveryTimeout = " + timeout}});
    if (!c.beside) return;
    const std::string k = "Connections\\Connection2\\";
    std::string cfg = readFile(dir_.path() + "/etc/pexed.cfg");
    cfg = std::regex_replace(cfg, std::regex("connectionList = \"Connection1\""),
                             "connectionList = \"Connection1,Connection2\"");
    cfg += k + "connectionType = \"SDOV\"\n" + k + "sdovHost = \"127.0.0.1\"\n" + k +
           "sdovPort = " + std::to_string(otherPort) + "\n" + k + "defaultSectorName = \"REC\"\n" +
           k + "connectRetryInterval = 300\n" + k + "numRequestRetries = " + retries + "\n" + k +
           "snapshotService = " + snapshot + "\n" + k + "ServiceList = \"IDN\"\n";
    dir_.write("etc/pexed.cfg", cfg);
  }

  std::vector<std::string> linesWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

TEST_P(QHostSdovCrash, TheItemWaitsForTheCrashedConcentratorAndIsAskedAgainWhenItIsBack) {
  const Case& c = GetParam();
  Watchdog dog(std::chrono::seconds(60), c.name);
  const std::string firstLog = dir_.path() + "/first.log";
  const std::string againLog = dir_.path() + "/again.log";
  std::unique_ptr<SdovdProcess> first = holder(0, firstLog, 1500);
  ASSERT_GT(first->port(), 0);
  const int port = first->port();
  std::unique_ptr<SdovdProcess> other;
  const std::string otherLog = dir_.path() + "/other.log";
  if (c.otherCrashes) {
    other = holder(0, otherLog, 1500);
    ASSERT_GT(other->port(), 0);
  } else if (c.beside) {
    other = std::make_unique<SdovdProcess>(
        SDOVD_PROGRAM, std::vector<std::string>{"--disc-port", "0", "--update-ms", "0",
                                                "--subjects", "0", "--subject", "IDN.REC.Y.N"});
    ASSERT_GT(other->port(), 0);
  }
  configure(c, port, other ? other->port() : 0);
  startHost();
  ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
  if (c.crash == Crash::InDictionary) {
    // Asked before the connection is up; the crash comes while the
    // concentrator owes the connect its dictionary.
    EXPECT_EQ(ask("ssub[`IDN;`X.N]"), "`X.N") << all();
    ASSERT_TRUE(qmx::test::waitUntil([&] { return connectedTo(port); }, std::chrono::seconds(8)))
        << all();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } else {
    for (int up = c.beside ? 2 : 1; up > 0; --up) ASSERT_NE(next("rec[]", 8000), "") << all();
    EXPECT_EQ(ask("ssub[`IDN;`X.N]"), "`X.N") << all();
    ASSERT_TRUE(qmx::test::waitUntil([&] { return requestsIn(firstLog).count("IDN.REC.X.N") > 0; },
                                     std::chrono::seconds(8)))
        << all();
  }
  first->kill();
  if (c.otherCrashes) {
    ASSERT_TRUE(qmx::test::waitUntil([&] { return requestsIn(otherLog).count("IDN.REC.X.N") > 0; },
                                     std::chrono::seconds(8)))
        << all();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other->kill();
  }
  if (c.back) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    first = holder(port, againLog, 0);
    ASSERT_EQ(first->port(), port);
    const std::string record = next("f[", 8000);
    EXPECT_NE(record, "") << "the item was not asked again\n" << all();
    EXPECT_EQ(requestsIn(againLog).count("IDN.REC.X.N"), 1u) << all();
  } else {
    // Nothing comes back: the item is closed once its time-outs have run
    // out, with the session's text for that, not as a failed request.
    const auto killed = std::chrono::steady_clock::now();
    // The crash told the item stale first (read here, not waited for).
    std::string status = next("stt[", 10000);
    if (status.find(";2i]") != std::string::npos) status = next("stt[", 30000);
    std::printf("%s: closed %ld ms after the crash\n", c.name,
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - killed)
                                      .count()));
    // Beside another concentrator the service stays up, and the item's
    // request on it was given up when its recovery time-out passed: state 4
    // (it may be asked for again). Alone, the service went down with its
    // concentrator: state 3.
    const std::string closing =
        std::string(
            "No Quality of Service is available to process subscription, timeout "
            "expired\";") +
        (c.beside ? "4i]" : "3i]");
    EXPECT_NE(status.find(closing), std::string::npos) << all();
  }
  EXPECT_EQ(quitHost(), 0) << all();
  const std::vector<std::string> statuses = linesWith("stt[");
  for (const std::string& s : statuses)
    EXPECT_EQ(s.find("Snapshot request to the concentrator failed"), std::string::npos) << all();
  // The crash of the last concentrator up tells the item it owes its
  // answer stale, once; then ok just before its image, or its closing
  // status. Beside another concentrator that stays up, the item waits on it
  // too and hears nothing of the crash.
  const bool toldStale = !c.beside || c.otherCrashes;
  const size_t expected = toldStale ? 2 : (c.back ? 0 : 1);
  ASSERT_EQ(statuses.size(), expected) << all();
  if (toldStale)
    EXPECT_NE(statuses[0].find("Connection to the concentrator lost\";2i]"), std::string::npos)
        << all();
  if (toldStale && c.back) EXPECT_NE(statuses[1].find(";1i]"), std::string::npos) << all();
  EXPECT_EQ(linesWith("f[").size(), c.back ? 1u : 0u) << all();
}

const Case kCases[] = {
    {"BesideOneTryAnswerEndsTheStream", true, 1, true, Crash::InRequest, true},
    {"BesideThreeTriesHeldItem", true, 3, false, Crash::InRequest, true},
    {"AloneNoRetrySetting", false, 0, true, Crash::InRequest, true},
    {"AloneThreeTriesHeldItem", false, 3, false, Crash::InRequest, true},
    {"AloneNeverBackTimesOut", false, 1, true, Crash::InRequest, false},
    {"BesideNeverBackTimesOut", true, 3, true, Crash::InRequest, false},
    {"AloneInTheDictionaryExchange", false, 1, true, Crash::InDictionary, true},
    {"BothCrashInTurnTheFirstComesBack", true, 1, true, Crash::InRequest, true, true},
};

INSTANTIATE_TEST_SUITE_P(Crashes, QHostSdovCrash, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// One concentrator, no group, stopped (SIGSTOP) before q asks for ten items
// and killed while it owes their answers: each item is told stale ("Connection
// to the concentrator lost", state 2), as a distribution server's loss tells an
// item it has not answered, and once a new concentrator is up on the port, ok
// (1) just before its image. Before, those items heard nothing at all until
// their image.
class QHostSdovStopped : public QHostSdovCrash {};

TEST_F(QHostSdovStopped, ItemsOwedTheirAnswerAreToldStaleThenOkBeforeTheirImage) {
  Watchdog dog(std::chrono::seconds(60), "stopped then killed");
  constexpr int kItems = 10;
  auto concentrator = [](int port) {
    return std::make_unique<SdovdProcess>(
        SDOVD_PROGRAM, std::vector<std::string>{"--port", std::to_string(port), "--disc-port", "0",
                                                "--update-ms", "0", "--subjects",
                                                std::to_string(kItems), "--prefix", "IDN.REC.X."});
  };
  std::unique_ptr<SdovdProcess> sd = concentrator(0);
  ASSERT_GT(sd->port(), 0);
  const int port = sd->port();
  configure(Case{"stopped", false, 1, false, Crash::InRequest, true}, port, 0);
  startHost();
  ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
  ASSERT_NE(next("rec[]", 8000), "") << all();
  ASSERT_EQ(::kill(sd->pid(), SIGSTOP), 0);
  std::string names;
  for (int i = 0; i < kItems; ++i) names += "`X." + std::to_string(i);
  ASSERT_EQ(ask("ssub[`IDN;" + names + "]"), names) << all();
  // The first request goes to the stopped concentrator, the others wait
  // behind it.
  readFor(300);
  ASSERT_EQ(linesWith("stt[").size(), 0u) << all();
  sd->kill();
  auto told = [this](const std::string& part) {
    int n = 0;
    for (const std::string& l : linesWith("stt[`X.")) n += l.find(part) != std::string::npos;
    return n;
  };
  EXPECT_TRUE(
      waitFor([&] { return told("Connection to the concentrator lost\";2i]") == kItems; }, 10000))
      << "the items owed their answer were told nothing\n"
      << all();
  // What q heard of the item, in order: s stale, o ok, i a record.
  auto heard = [this](const std::string& item) {
    std::string out;
    for (const std::string& l : lines_) {
      if (l.rfind("stt[`" + item + ";", 0) == 0) {
        out += l.find(";2i]") != std::string::npos   ? 's'
               : l.find(";1i]") != std::string::npos ? 'o'
                                                     : '?';
        continue;
      }
      qmx::test::FCall f;
      if (l.rfind("f[", 0) != 0 || !qmx::test::parseFLine(l, &f)) continue;
      for (const std::string& i : f.items)
        if (i == item) out += 'i';
    }
    return out;
  };
  auto imaged = [&] {
    int n = 0;
    for (int i = 0; i < kItems; ++i)
      n += heard("X." + std::to_string(i)).find('i') != std::string::npos;
    return n;
  };
  sd = concentrator(port);
  ASSERT_EQ(sd->port(), port);
  ASSERT_TRUE(waitFor([&] { return imaged() == kItems; }, 15000)) << all();
  EXPECT_EQ(quitHost(), 0) << all();
  // Each item: stale, then ok just before its one image.
  for (int i = 0; i < kItems; ++i)
    EXPECT_EQ(heard("X." + std::to_string(i)), "soi") << "X." << i << "\n" << all();
}

}  // namespace
