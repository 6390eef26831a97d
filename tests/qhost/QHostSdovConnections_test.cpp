// The q road over SDOV connections when a concentrator misbehaves: one that
// accepts and never answers beside one that serves, one that stops while
// nothing is asked, and the concentrator client's own notices; and q's quit
// with many connections. The qhost program loads the front library as q
// does, with the shipped sample etc/sdov.cfg (edited per case) as its
// etc/pexed.cfg, against the concentrator stand-in tools/sdovd and a silent
// listener on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qhost/QHostDriver.h"
#include "support/FreePort.h"
#include "support/SdovdProcess.h"
#include "support/SilentListener.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::FCall;
using qmx::test::qhostLibrary;
using qmx::test::Watchdog;
namespace qh = qmx::qhost;

long msSince(std::chrono::steady_clock::time_point begin) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - begin)
                               .count());
}

std::vector<std::string> sdovdArgs(int port, int items) {
  std::vector<std::string> args{
      "--port", std::to_string(port), "--disc-port", "0", "--update-ms", "0", "--subjects", "0"};
  for (int i = 0; i < items; ++i) {
    args.push_back("--subject");
    args.push_back("IDN.REC.S" + std::to_string(i) + ".NaE");
  }
  return args;
}

class QHostSdovConnections : public qmx::test::QHostConversation {
 protected:
  QHostSdovConnections() : QHostConversation(15000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
  }

  // The sample configuration with `edits`, and `extra` lines after it.
  void configure(std::vector<std::pair<std::string, std::string>> edits,
                 const std::string& extra = "") {
    qmx::test::writeSampleConfig(dir_, "sdov.cfg", edits);
    const std::string path = dir_.path() + "/etc/pexed.cfg";
    dir_.write("etc/pexed.cfg", qmx::test::readFile(path) + extra);
  }

  // quit; how long until the process ended, and in `teardownMs` how long
  // until the library's last log line (the process's end after it, a
  // sanitizer's leak check, does not depend on the connections and takes
  // seconds of its own on a loaded machine).
  long timedQuit(long* teardownMs) {
    const auto quitAt = std::chrono::system_clock::now();
    const long exitMs = QHostConversation::timedQuit();
    struct stat log {};
    *teardownMs = -1;
    if (stat((dir_.path() + "/qmx.log").c_str(), &log) != 0) return exitMs;
    const auto lastLine = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(log.st_mtim.tv_sec) +
            std::chrono::nanoseconds(log.st_mtim.tv_nsec)));
    *teardownMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(lastLine - quitAt).count());
    return exitMs;
  }

  // The sample configuration with `count` connections (Connection1 and
  // more), each to the concentrator at 127.0.0.1:`port`.
  void configureConnections(int port, int count) {
    std::string list = "Connection1";
    std::string extra;
    for (int i = 2; i <= count; ++i) {
      const std::string name = "Connection" + std::to_string(i);
      const std::string c = "Connections\\" + name + "\\";
      list += "," + name;
      extra += c + "connectionType = \"SDOV\"\n" + c + "sdovHost = \"127.0.0.1\"\n" + c +
               "sdovPort = " + std::to_string(port) + "\n" + c + "defaultSectorName = \"REC\"\n";
    }
    configure({{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(port)},
               {"connectionList = \"Connection1\"", "connectionList = \"" + list + "\""}},
              extra);
  }

  // Waits for calls of f until every item of `items` had a record; the
  // items seen so far.
  std::set<std::string> recordsFor(const std::set<std::string>& items, int ms) {
    std::set<std::string> seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (seen != items) {
      const long left = -msSince(until);
      if (left <= 0) break;
      FCall c;
      const std::string line = next("f[", static_cast<int>(left));
      if (line.empty() || !qmx::test::parseFLine(line, &c)) break;
      for (const std::string& item : c.items) seen.insert(item);
    }
    return seen;
  }

  // Lines of qhost that start with `prefix`.
  std::vector<std::string> linesWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  // Half what a connection held by the other one's connect would wait:
  // the silent concentrator's reply time-out (30 s), the slow one's
  // dictionary (30 s late), each begun a moment before.
  static constexpr long kPromptMs = 15000;
};

// A concentrator that accepts and never answers, or one that sends its
// dictionary seconds late, holds only its own connection: beside it, a live
// concentrator's connection comes up at once (rec[]) and its items are
// served at once, whichever connection the session lists first. Each
// connection has a thread of its own, and a connect waits for no other
// connect's dictionary; before, both connections waited for the silent
// one's reply time-out (30 s). quit stays prompt while the other connect
// waits.
TEST_F(QHostSdovConnections,
       AConcentratorThatHoldsItsConnectHoldsNeitherTheOtherConnectionNorItsItems) {
  Watchdog dog(std::chrono::seconds(150), "live beside a held connect");
  struct Row {
    const char* name;
    // A concentrator 30 s late with every answer, else a silent one. The
    // live concentrator starts once the slow one's dictionary is on its
    // way (the live connection's first connect has failed), so its connect
    // needs the dictionary while the slow one waits for it.
    bool slow;
    bool heldFirst;  // listed before the live one
  };
  const Row rows[] = {
      {"a silent one listed first", false, true},
      {"a silent one listed second", false, false},
      {"a slow one listed first", true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int livePort = qmx::test::freePort();
    ASSERT_GT(livePort, 0);
    std::unique_ptr<qmx::test::SdovdProcess> live;
    auto startLive = [&] {
      live = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, sdovdArgs(livePort, 3));
      return live->port() == livePort;
    };
    if (!r.slow) ASSERT_TRUE(startLive());
    qmx::test::SilentListener silent;
    std::unique_ptr<qmx::test::SdovdProcess> slow;
    int heldPort = silent.port();
    if (r.slow) {
      std::vector<std::string> args = sdovdArgs(0, 3);
      args.push_back("--reply-ms");
      args.push_back("30000");
      slow = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, args);
      heldPort = slow->port();
    }
    ASSERT_GT(heldPort, 0);
    const std::string h = "Connections\\Held\\";
    configure({{"Connection1", "Live"},
               {"connectionList = \"Live\"",
                r.heldFirst ? "connectionList = \"Held,Live\"" : "connectionList = \"Live,Held\""},
               {"sdovPort = [0-9]+", "sdovPort = " + std::to_string(livePort)},
               {"connectRetryInterval = 15000", "connectRetryInterval = 300"}},
              h + "connectionType = \"SDOV\"\n" + h + "sdovHost = \"127.0.0.1\"\n" + h +
                  "sdovPort = " + std::to_string(heldPort) + "\n" + h +
                  "defaultSectorName = \"REC\"\n" + h + "ServiceList = \"ALT\"\n");
    startHost();
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    EXPECT_EQ(ask("ssub[`IDN;`S0`S1`S2]"), "`S0`S1`S2") << all();
    if (r.slow) {
      ASSERT_NE(next("dis[]", kPromptMs), "") << all();
      begin = std::chrono::steady_clock::now();
      ASSERT_TRUE(startLive());
    }
    EXPECT_NE(next("rec[]", kPromptMs), "") << all();
    const long recMs = msSince(begin);
    const std::set<std::string> seen = recordsFor({"S0", "S1", "S2"}, kPromptMs);
    const long servedMs = msSince(begin);
    EXPECT_EQ(seen, (std::set<std::string>{"S0", "S1", "S2"})) << all();
    // The other connect is still waiting.
    if (!r.slow) EXPECT_GE(silent.accepted(), 1);
    EXPECT_TRUE(linesWith("stt[").empty()) << all();
    const auto quitBegin = std::chrono::steady_clock::now();
    EXPECT_EQ(quitHost(), 0) << all();
    const long quitMs = msSince(quitBegin);
    std::printf("live beside %s: rec[] %ld ms, items %ld ms, quit %ld ms\n", r.name, recMs,
                servedMs, quitMs);
    EXPECT_LT(quitMs, kPromptMs) << all();
    lines_.clear();
    answered_ = taken_ = 0;
  }
}

// A concentrator that stops while nothing is asked: q hears dis[] within a
// few seconds (before, it heard nothing until a request failed, and that
// request's item was closed with state 4). An ssub made while it is away
// waits, every item of it, and all are served once the concentrator is
// back, after rec[].
TEST_F(QHostSdovConnections, AConcentratorThatStopsWhileIdleGivesDisAndTheNextSsubIsServedWhole) {
  Watchdog dog(std::chrono::seconds(90), "idle loss");
  auto sdovd = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, sdovdArgs(0, 4));
  const int port = sdovd->port();
  ASSERT_GT(port, 0);
  configure({{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(port)},
             {"connectRetryInterval = 15000", "connectRetryInterval = 300"}});
  startHost();
  ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
  ASSERT_NE(next("rec[]", 10000), "") << all();
  EXPECT_EQ(ask("ssub[`IDN;`S0]"), "`S0") << all();
  ASSERT_EQ(recordsFor({"S0"}, 10000), std::set<std::string>{"S0"}) << all();

  const auto stopped = std::chrono::steady_clock::now();
  sdovd.reset();
  // Unreported, it would never come while nothing is asked.
  ASSERT_NE(next("dis[]", 15000), "") << "the loss was not reported\n" << all();
  std::printf("idle loss: dis[] %ld ms after the concentrator stopped\n", msSince(stopped));
  EXPECT_EQ(ask("ssub[`IDN;`S1`S2`S3]"), "`S1`S2`S3") << all();
  sdovd = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, sdovdArgs(port, 4));
  ASSERT_EQ(sdovd->port(), port);
  EXPECT_NE(next("rec[]", 10000), "") << all();
  EXPECT_EQ(recordsFor({"S1", "S2", "S3"}, 10000), (std::set<std::string>{"S1", "S2", "S3"}))
      << all();
  EXPECT_EQ(quitHost(), 0) << all();
  EXPECT_TRUE(linesWith("stt[").empty()) << all();
}

// What the concentrator client reports of a connection (here the silent
// concentrator's time-out) goes to the library's log, never to q's
// standard streams.
TEST_F(QHostSdovConnections, TheConcentratorClientWritesNothingToQsOutput) {
  Watchdog dog(std::chrono::seconds(60), "client notices");
  qmx::test::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  configure({{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(silent.port())},
             {"connectRetryInterval = 15000", "connectRetryInterval = 300"}},
            "Connections\\Connection1\\replyTimeout = 200\n");
  startHost();
  ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
  // A few connects have timed out by then.
  ASSERT_TRUE(
      qmx::test::waitUntil([&] { return silent.accepted() >= 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(quitHost(), 0) << all();
  for (const std::string& l : lines_)
    EXPECT_EQ(l.find("Concentrator"), std::string::npos) << "written to q's output: " << l;
  const std::string log = qmx::test::readFile(dir_.path() + "/qmx.log");
  EXPECT_NE(log.find("no version record within 200 ms; connection dropped"), std::string::npos)
      << log;
}

// q's quit with many SDOV connections does not grow with their number: each
// connection has an adapter thread of its own, and the shut-down of each
// often waited 100 ms for a thread that had already ended, one adapter after
// another (100 connections: 0.7 to 3.8 s; now about 30 ms). What is bounded
// is the library's own teardown, which ends with its last log lines (one
// "SDOV adapter stopped" for each adapter): the process's end after it (a
// sanitizer's leak check) does not depend on the connections' teardown and
// takes seconds of its own on a loaded machine. A loaded machine took 1.35 s
// for the teardown itself, so the bound is 3 s: the 100 ms wait for an ended
// thread on a third of the adapters would take it past that. That wait, for
// every one of them, is bounded closely by the adapter skeleton's own test.
TEST_F(QHostSdovConnections, QuitWithAHundredConnectionsIsPrompt) {
  Watchdog dog(std::chrono::seconds(90), "quit with 100 connections");
  constexpr int kConnections = 100;
  auto sdovd = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, sdovdArgs(0, 1));
  const int port = sdovd->port();
  ASSERT_GT(port, 0);
  configureConnections(port, kConnections);
  startHost();
  ASSERT_EQ(ask("init[\"field\"]", 60000), "::") << all();
  ASSERT_TRUE(waitFor([&] { return countFrom(0, "rec[]", "") == kConnections; }, 60000))
      << countFrom(0, "rec[]", "") << " connections came up\n"
      << all();
  long teardownMs = 0;
  const long exitMs = timedQuit(&teardownMs);
  std::printf("quit with %d SDOV connections: teardown %ld ms, process ended after %ld ms\n",
              kConnections, teardownMs, exitMs);
  EXPECT_LT(teardownMs, 3000) << all();
  const std::string text = qmx::test::readFile(dir_.path() + "/qmx.log");
  size_t stopped = 0;
  for (size_t at = text.find("SDOV adapter stopped"); at != std::string::npos;
       at = text.find("SDOV adapter stopped", at + 1))
    ++stopped;
  EXPECT_EQ(stopped, static_cast<size_t>(kConnections));
  EXPECT_TRUE(linesWith("stt[").empty()) << all();
}

// q's quit while every connection's connect waits for a concentrator that
// accepts and never answers. Each connection's adapter thread is woken by
// the quit, and its wait for the concentrator's first record gives way at
// once. Before, each such wait looked for the stop only when its 100 ms
// slice ended, and the quit met it three times over (the client's
// shut-down, the connect tried again after it, the adapter's stop): the
// library's teardown took 307-311 ms with one connection, 431-456 ms with
// 100, never less than two whole slices. Now it takes what it takes with a
// live concentrator: 10-20 ms with one (up to 26 ms on two busy cores), and
// the bound for one is the fault's two slices. A hundred took 107-139 ms
// idle and up to 290 ms on two busy cores, so their bound is loose: it
// catches a stop met one connection after another (a wait of its own for
// each), not the slices. No connection connects again on its way out:
// before, the connect that gave way to the client's shut-down was made
// again at once, a second TCP connection to the concentrator as q exited.
TEST_F(QHostSdovConnections, QuitIsPromptWhileConnectsWaitForASilentConcentrator) {
  Watchdog dog(std::chrono::seconds(120), "quit beside silent concentrators");
  const struct {
    int connections;
    long boundMs;
  } rows[] = {{1, 200}, {100, 2000}};
  for (const auto& r : rows) {
    const int connections = r.connections;
    SCOPED_TRACE(connections);
    lines_.clear();
    answered_ = taken_ = 0;
    qmx::test::SilentListener silent;
    ASSERT_GT(silent.port(), 0);
    configureConnections(silent.port(), connections);
    startHost();
    ASSERT_EQ(ask("init[\"field\"]", 60000), "::") << all();
    ASSERT_TRUE(qmx::test::waitUntil([&] { return silent.accepted() >= connections; },
                                     std::chrono::seconds(60)))
        << silent.accepted() << " connects reached the concentrator\n"
        << all();
    long teardownMs = 0;
    const long exitMs = timedQuit(&teardownMs);
    std::printf(
        "quit with %d connections waiting for a silent concentrator: teardown %ld ms, process "
        "ended after %ld ms\n",
        connections, teardownMs, exitMs);
    EXPECT_LT(teardownMs, r.boundMs) << all();
    // A connect made on the way out is in the listener's queue by now:
    // give it the time to take it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(silent.accepted(), connections) << "connects made again at the exit";
  }
}

}  // namespace
