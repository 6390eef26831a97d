// The q road over an SDOV connection, as scripts/demo sdov runs it: the
// qhost program loads the front library as q does, with the shipped sample
// etc/sdov.cfg as its etc/pexed.cfg (the stand-in's port and this tree's
// message files put in), against the concentrator stand-in tools/sdovd on
// 127.0.0.1. Each ssub gives one image in f (the sample's connection is a
// snapshot service: the answer ends the stream, a later ssub asks again),
// whose bytes are the record the concentrator holds, whole and unchanged in
// either delivery mode; an item the concentrator does not have gets stt with
// state 3.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus/sessions/NoxDovSock.h"
#include "busmsg/msg/NoxMsg.h"
#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "qhost/QHostScript.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/SdovRecord.h"
#include "support/SdovdProcess.h"
#include "support/SilentListener.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::FCall;
using qmx::test::joinedLines;
using qmx::test::qhostLibrary;
using qmx::test::requestsIn;
using qmx::test::runQHost;
using qmx::test::TempDir;
using qmx::test::Watchdog;
using qmx::test::writeSampleConfig;
namespace qh = qmx::qhost;

// The records of every call of f, by item name (field mode) or in order
// under "" (string mode).
std::multimap<std::string, std::string> recordsOf(const std::vector<std::string>& lines) {
  std::multimap<std::string, std::string> out;
  for (const std::string& line : lines) {
    if (line.rfind("f[", 0) != 0 || line.back() != ']') continue;
    std::vector<qh::Value> values;
    for (const std::string& a : qh::splitArguments(line.substr(2, line.size() - 3))) {
      std::string error;
      K x = qh::parse(a, &error);
      if (!x) return {};
      values.push_back(qh::valueOf(x));
      r0(x);
    }
    if (values.empty()) continue;
    const qh::Value& records = values.back();
    for (size_t i = 0; i < records.items.size(); ++i) {
      const std::string item = values.size() == 2 ? values[0].items.at(i).text : "";
      out.emplace(item, records.items[i].text);
    }
  }
  return out;
}

class QHostSdov : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    sdovd_ = std::make_unique<ChildProcess>(
        SDOVD_PROGRAM,
        std::vector<std::string>{"--port", "0", "--disc-port", "0", "--update-ms", "0",
                                 "--subjects", "0", "--subject", "IDN.REC.IBM.N", "--subject",
                                 "IDN.REC.VOD.L", "--subject", "IDN.REC.EUR=.NaE"},
        dir_.path());
    std::string line = sdovd_->readyLine("listening on ");
    size_t colon = line.rfind(':');
    ASSERT_NE(colon, std::string::npos) << sdovd_->all();
    port_ = std::atoi(line.c_str() + colon + 1);
    ASSERT_GT(port_, 0) << line;
    writeSampleConfig(dir_, "sdov.cfg",
                      {{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(port_)}});
  }

  std::vector<std::string> runHost(const std::vector<std::string>& script) {
    return runQHost(dir_, script, &status_);
  }

  static std::string joined(const std::vector<std::string>& lines) {
    return joinedLines(lines, 200);
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> sdovd_;
  int port_ = 0;
  int status_ = -1;
};

TEST_F(QHostSdov, EachSsubGivesOneImageWithTheConcentratorsBytesInEitherMode) {
  Watchdog dog(std::chrono::seconds(150), "sdov q road");
  const std::map<std::string, std::string> want = {
      {"IBM.N", qmx::test::sdovRecordOf(port_, "IDN.REC.IBM.N")},
      {"VOD.L", qmx::test::sdovRecordOf(port_, "IDN.REC.VOD.L")},
      {"EUR=", qmx::test::sdovRecordOf(port_, "IDN.REC.EUR=.NaE")}};
  for (const auto& w : want) ASSERT_GT(w.second.size(), 9u) << w.first << ": " << w.second;

  // Field mode: one record per item, each named.
  std::vector<std::string> lines =
      runHost({"init[\"field\"]", "ssub[`IDN;`IBM.N`VOD.L`EUR=]", "until 3 records 20000",
               "run 500", "ssub[`IDN;`IBM.N]", "until 1 records 20000", "ssub[`IDN;`NOSUCH]",
               "until 1 stt 20000", "run 200"});
  EXPECT_EQ(status_, 0) << joined(lines);
  std::multimap<std::string, std::string> got = recordsOf(lines);
  EXPECT_EQ(got.size(), 4u) << joined(lines);
  for (const auto& w : want) {
    SCOPED_TRACE(w.first);
    // The snapshot ended the stream: the second ssub of IBM.N asked again.
    ASSERT_EQ(got.count(w.first), w.first == "IBM.N" ? 2u : 1u) << joined(lines);
    auto range = got.equal_range(w.first);
    for (auto it = range.first; it != range.second; ++it) EXPECT_EQ(it->second, w.second);
  }
  bool closed = false;
  for (const std::string& l : lines)
    closed = closed || (l.rfind("stt[`NOSUCH;", 0) == 0 && l.find(";3i]") != std::string::npos &&
                        l.find("Item not found") != std::string::npos);
  EXPECT_TRUE(closed) << joined(lines);

  // String mode: the same bytes, no newline put in.
  lines = runHost({"ssub[`IDN;,`IBM.N]", "until 1 records 20000", "run 300"});
  EXPECT_EQ(status_, 0) << joined(lines);
  got = recordsOf(lines);
  ASSERT_EQ(got.size(), 1u) << joined(lines);
  EXPECT_EQ(got.begin()->second, want.at("IBM.N"));
}

}  // namespace

// The q road against a concentrator of many items, a slow one and one that
// drops the connection on every request: the sample configuration, the
// stand-in started with the options each case needs.
class QHostSdovLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
  }

  // Starts the stand-in holding the items S0..S<count-1> of the feed IDN,
  // with `extra` options, and writes the sample configuration for it with
  // `edits`.
  void start(int count, const std::vector<std::string>& extra,
             std::vector<std::pair<std::string, std::string>> edits = {}) {
    std::vector<std::string> args{"--port",      "0", "--disc-port", "0",
                                  "--update-ms", "0", "--subjects",  "0"};
    for (int i = 0; i < count; ++i) {
      args.push_back("--subject");
      args.push_back("IDN.REC.S" + std::to_string(i) + ".NaE");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    sdovd_ = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, args);
    ASSERT_GT(sdovd_->port(), 0);
    edits.emplace_back("sdovPort = [0-9]+", "sdovPort = " + std::to_string(sdovd_->port()));
    writeSampleConfig(dir_, "sdov.cfg", edits);
  }

  // One ssub of the items S0..S<count-1>.
  static std::string ssubOf(int count) {
    std::string line = "ssub[`IDN;";
    for (int i = 0; i < count; ++i) line += "`S" + std::to_string(i);
    return line + "]";
  }

  // Runs qhost over the script (quiet unless `calls`); its lines, and how
  // long it ran in *ms.
  std::vector<std::string> runTimed(const std::vector<std::string>& script, long* ms,
                                    bool calls = false) {
    std::vector<std::string> args{"--lib", qhostLibrary(), "--width", "0"};
    if (!calls) args.push_back("--quiet");
    args.insert(args.end(), script.begin(), script.end());
    const auto begin = std::chrono::steady_clock::now();
    ChildProcess host(QHOST_PROGRAM, args, dir_.path());
    std::vector<std::string> lines = host.restOfLines(120000);
    status_ = host.wait(15000);
    *ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - begin)
                                .count());
    return lines;
  }

  // The milliseconds the first "until" (of `what` calls, when given) took,
  // or -1 when it timed out.
  static long untilTook(const std::vector<std::string>& lines, const std::string& what = "") {
    for (const std::string& l : lines) {
      if (l.rfind("until ", 0) != 0) continue;
      if (!what.empty() && l.find(" " + what + ":") == std::string::npos) continue;
      if (l.find("reached") == std::string::npos) return -1;
      return std::atol(l.c_str() + l.rfind('(') + 1);
    }
    return -1;
  }

  static std::string shown(const std::vector<std::string>& lines) {
    std::vector<std::string> cut;
    for (const std::string& l : lines)
      if (l.rfind("ssub[", 0) != 0) cut.push_back(l);
    return joinedLines(cut, 300);
  }

  TempDir dir_;
  std::unique_ptr<qmx::test::SdovdProcess> sdovd_;
  int status_ = -1;
};

// The adapter asks for the items it finds queued together, so 600 items of
// one ssub come within a second or two in a few requests, not one request
// per item nor one per wake-up of the thread, and quit right after returns
// at once.
TEST_F(QHostSdovLoad, SixHundredItemsOfOneSsubAreAnsweredAtOnceAndQuitIsPrompt) {
  Watchdog dog(std::chrono::seconds(150), "600 items");
  const std::string asked = dir_.path() + "/asked.log";
  ASSERT_NO_FATAL_FAILURE(start(600, {"--request-log", asked}));
  long ms = 0;
  std::vector<std::string> lines =
      runTimed({"init[\"field\"]", ssubOf(600), "until 600 records 40000", "quit"}, &ms);
  EXPECT_EQ(status_, 0) << shown(lines);
  const long took = untilTook(lines);
  ASSERT_GE(took, 0) << shown(lines);
  std::printf("600 items: answered in %ld ms, the rest of the run %ld ms\n", took, ms - took);
  // One per 100 ms tick would be a minute: half of that.
  EXPECT_LT(took, 30000) << shown(lines);
  // The rest is the program's start, init and exit: seconds on a loaded
  // machine. A quit held by the connection would wait out a request's reply
  // time-out (30 s); the bound is just below that.
  EXPECT_LT(ms - took, 25000) << "quit was held\n" << shown(lines);
  // Each item asked for once, in a few requests (the concentrator also
  // counts its dictionary request).
  const std::map<std::string, int> subjects = qmx::test::requestsIn(asked);
  EXPECT_EQ(subjects.size(), 600u);
  for (const auto& s : subjects) EXPECT_EQ(s.second, 1) << s.first;
  const long sent = sdovd_->counts().requests;
  EXPECT_GE(sent, 2);
  EXPECT_LE(sent, 20);
}

// Quit while a queue remains (2,000 items, each request answered 20 ms after
// it came): the subscriber's shut-down does not wait for the queue, which
// its closed items leave unsent, nor does the adapter's own shut-down send
// it.
TEST_F(QHostSdovLoad, QuitWhileTwoThousandItemsRemainQueuedReturnsPromptly) {
  Watchdog dog(std::chrono::seconds(150), "quit with a long queue");
  ASSERT_NO_FATAL_FAILURE(start(2000, {"--reply-ms", "20"}));
  long ms = 0;
  std::vector<std::string> lines =
      runTimed({"init[\"field\"]", ssubOf(2000), "until 5 records 20000", "quit"}, &ms);
  EXPECT_EQ(status_, 0) << shown(lines);
  const long took = untilTook(lines);
  ASSERT_GE(took, 0) << shown(lines);
  std::printf("2000 items queued: 5 records in %ld ms, the rest of the run %ld ms\n", took,
              ms - took);
  // A quit that sent the queue first would take most of its 40 s: three
  // quarters of that.
  EXPECT_LT(ms - took, 30000) << "quit was held by the queue\n" << shown(lines);
  // Most of the queue was never sent.
  const long sent = sdovd_->counts().requests;
  EXPECT_LT(sent, 1000) << shown(lines);
}

// A concentrator that drops the connection on every request: each item q
// asked for ends with a closing status (recoverable, state 4) that names the
// failed request, after numRequestRetries tries, instead of rec[] and dis[]
// for ever. The items whose requests waited for a reconnect meanwhile end
// with the wait's time-out, which a reconnect does not start afresh.
TEST_F(QHostSdovLoad, ConcentratorDroppingEveryRequestGivesEveryItemAClosingStatus) {
  Watchdog dog(std::chrono::seconds(150), "dropping concentrator");
  ASSERT_NO_FATAL_FAILURE(start(40, {"--drop-after", "1"},
                                {{"numRequestRetries = 1", "numRequestRetries = 2"},
                                 {"connectRetryInterval = 15000", "connectRetryInterval = 500"},
                                 {"waitTimeout = 45000", "waitTimeout = 1500"},
                                 {"recoveryTimeout = 45000", "recoveryTimeout = 1500"}}));
  // One item: closed on its own failure after two tries, each of which the
  // socket's reconnect sends twice.
  long ms = 0;
  std::vector<std::string> lines = runTimed(
      {"init[\"field\"]", "ssub[`IDN;`S0]", "until 1 stt 10000", "run 500", "quit"}, &ms, true);
  EXPECT_EQ(status_, 0) << shown(lines);
  ASSERT_GE(untilTook(lines), 0) << shown(lines);
  int statuses = 0;
  for (const std::string& l : lines) {
    if (l.rfind("stt[", 0) != 0) continue;
    ++statuses;
    EXPECT_EQ(l.rfind("stt[`S0;", 0), 0u) << l;
    EXPECT_NE(l.find("Snapshot request to the concentrator failed for IDN.REC.S0.NaE"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find(";4i]"), std::string::npos) << l;
  }
  EXPECT_EQ(statuses, 1) << shown(lines);
  // The second try was made: more than one call of the socket, each sending
  // at most twice.
  const long tries = sdovd_->counts().requests;
  EXPECT_GT(tries, 2) << shown(lines);
  EXPECT_LE(tries, 4) << shown(lines);

  // Forty items, asked for together in a request or a few: each request
  // the concentrator drops on both tries fails its items. Every item ends
  // with a status within a few seconds, its own failure (state 4) or the
  // time-out of a wait that began at the first outage (an item queued
  // behind a failed request, told stale by that outage first).
  const int n = 40;
  lines =
      runTimed({"init[\"field\"]", ssubOf(n), "until 40 stt 15000", "run 3000", "quit"}, &ms, true);
  EXPECT_EQ(status_, 0) << shown(lines);
  ASSERT_GE(untilTook(lines), 0) << shown(lines);
  std::map<std::string, int> perItem;
  int failed = 0;
  for (const std::string& l : lines) {
    if (l.rfind("stt[`", 0) != 0) continue;
    // An item whose request waited for the reconnect was told stale by
    // the outage first, once.
    if (l.find("Connection to the concentrator lost\";2i]") != std::string::npos) continue;
    const std::string item = l.substr(5, l.find(';') - 5);
    ++perItem[item];
    if (l.find("Snapshot request to the concentrator failed for IDN.REC." + item + ".NaE") !=
        std::string::npos) {
      EXPECT_NE(l.find(";4i]"), std::string::npos) << l;
      ++failed;
    } else {
      EXPECT_NE(l.find("timeout expired"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(perItem.size(), static_cast<size_t>(n)) << shown(lines);
  for (const auto& p : perItem) EXPECT_EQ(p.second, 1) << p.first;
  int stale = 0;
  for (const std::string& l : lines)
    stale += l.rfind("stt[`", 0) == 0 &&
             l.find("Connection to the concentrator lost") != std::string::npos;
  EXPECT_LE(stale, n - 1) << shown(lines);
  EXPECT_GE(failed, 1) << shown(lines);
}

// A concentrator that stops half-way through a reply and stays silent holds
// the adapter thread in that request for up to replyTimeout (30 s here, the
// sample's default). q's exit does not wait for it: the request gives up as
// soon as its item is closed, so quit returns within a couple of seconds.
TEST_F(QHostSdovLoad, QuitWhileTheConcentratorStallsInAReplyReturnsPromptly) {
  Watchdog dog(std::chrono::seconds(60), "quit with a stalled reply");
  ASSERT_NO_FATAL_FAILURE(start(3, {}));
  ASSERT_TRUE(sdovd_->say("stall"));
  ChildProcess host(
      QHOST_PROGRAM,
      {"--lib", qhostLibrary(), "--width", "0", "init[\"field\"]", "ssub[`IDN;`S0`S1`S2]",
       "until 1 rec 10000", "run 500", "echo quitting", "quit"},
      dir_.path());
  ASSERT_FALSE(host.lineWith("quitting", 20000).empty()) << host.all();
  const auto begin = std::chrono::steady_clock::now();
  status_ = host.wait(25000);
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - begin)
                                        .count());
  host.restOfLines(100);
  std::printf("stalled reply: quit %ld ms\n", ms);
  EXPECT_EQ(status_, 0) << "quit was held " << ms << " ms by the stalled reply\n" << host.all();
  // Half the reply time-out a held quit would wait for.
  EXPECT_LT(ms, 15000);
  // The first request was the one held: nothing was answered.
  EXPECT_EQ(host.all().find("\nf["), std::string::npos) << host.all();
  EXPECT_GE(sdovd_->counts().requests, 1);
}

// An item closed while its request is held by a stalled reply: the request
// gives up, and the connection's next request, sent on a fresh connection,
// is answered at once instead of after replyTimeout.
TEST_F(QHostSdovLoad, ItemClosedWhileItsReplyStallsFreesTheConnectionForTheNext) {
  Watchdog dog(std::chrono::seconds(60), "ussub with a stalled reply");
  ASSERT_NO_FATAL_FAILURE(start(3, {}));
  ASSERT_TRUE(sdovd_->say("stall"));
  long ms = 0;
  std::vector<std::string> lines =
      runTimed({"init[\"field\"]", "ssub[`IDN;`S0]", "until 1 rec 10000", "run 500",
                "ussub[`IDN;`S0]", "ssub[`IDN;`S1]", "until 1 records 25000", "quit"},
               &ms, true);
  EXPECT_EQ(status_, 0) << shown(lines);
  const long took = untilTook(lines, "records");
  ASSERT_GE(took, 0) << "the next request waited for the stalled one\n" << shown(lines);
  std::printf("next request after a stalled one: answered in %ld ms\n", took);
  // Half the reply time-out (30 s) it would wait for behind the stalled one.
  EXPECT_LT(took, 15000) << shown(lines);
  // Only the second item was answered; the first one's half reply was
  // never taken for an answer.
  const std::multimap<std::string, std::string> got = recordsOf(lines);
  EXPECT_EQ(got.size(), 1u) << shown(lines);
  EXPECT_EQ(got.count("S1"), 1u) << shown(lines);
}

namespace {

int countLines(const std::string& all, const std::string& prefix, const std::string& with) {
  int n = 0;
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0 && line.find(with) != std::string::npos) ++n;
  return n;
}

}  // namespace

// A slow concentrator and a short recovery time-out: 300 items of one ssub
// take three seconds of requests, three times "recoveryTimeout". A request
// that waits in the connection's queue, the connection up, is not a lost
// service: every item gets its answer and none is closed for want of one.
TEST_F(QHostSdovLoad, QueuedRequestsOutlastTheRecoveryTimeoutAndEveryAnswerReachesQ) {
  Watchdog dog(std::chrono::seconds(150), "queue longer than the recovery time-out");
  const int n = 300;
  ASSERT_NO_FATAL_FAILURE(start(n, {"--reply-ms", "10"},
                                {{"waitTimeout = 45000", "waitTimeout = 1000"},
                                 {"recoveryTimeout = 45000", "recoveryTimeout = 1000"}}));
  long ms = 0;
  std::vector<std::string> lines = runTimed(
      {"init[\"field\"]", ssubOf(n), "until 300 records 30000", "run 1500", "quit"}, &ms, true);
  EXPECT_EQ(status_, 0) << shown(lines);
  const std::multimap<std::string, std::string> got = recordsOf(lines);
  std::string statuses;
  for (const std::string& l : lines)
    if (l.rfind("stt[", 0) == 0) statuses += l + "\n";
  EXPECT_EQ(got.size(), static_cast<size_t>(n)) << statuses;
  EXPECT_TRUE(statuses.empty()) << statuses;
  for (int i = 0; i < n; ++i) EXPECT_EQ(got.count("S" + std::to_string(i)), 1u) << i;
  // The items asked for together: a few requests, not one per item (the
  // concentrator also counts its dictionary request).
  const long sent = sdovd_->counts().requests;
  EXPECT_GE(sent, 2);
  EXPECT_LE(sent, 20);
}

// The concentrator ends while most of a queue waits: the request in hand
// fails (its item closed with state 4) or, when the concentrator closed the
// connection between two replies, the next request finds it closed and
// waits like the rest; the connection goes Down, and when a
// new concentrator is up the session asks for each waiting item again. The
// requests the connection held through the outage are not sent as well:
// each subject reaches the new concentrator once, every other item is
// answered, and an ssub made after that is answered at once, not behind a
// queue of copies.
TEST_F(QHostSdovLoad, RestartMidQueueAsksForEachItemOnceAndANewSsubIsPrompt) {
  Watchdog dog(std::chrono::seconds(150), "restart mid-queue");
  const int n = 300;
  const std::string oldLog = dir_.path() + "/old.log";
  const std::string newLog = dir_.path() + "/new.log";
  ASSERT_NO_FATAL_FAILURE(start(n + 1, {"--reply-ms", "10", "--request-log", oldLog},
                                {{"connectRetryInterval = 15000", "connectRetryInterval = 200"}}));
  const int port = sdovd_->port();
  // The rest of the script comes on standard input, as the test goes.
  ChildProcess host(QHOST_PROGRAM,
                    {"--lib", qhostLibrary(), "--width", "0", "init[\"field\"]", ssubOf(n),
                     "until 30 records 20000", "echo concentrator-stop", "--script", "-"},
                    dir_.path());
  ASSERT_FALSE(host.lineWith("concentrator-stop", 30000).empty()) << host.all();
  sdovd_.reset();
  // The connection goes Down once the old concentrator is gone.
  ASSERT_FALSE(host.lineWith("dis[]", 20000).empty()) << host.all();
  std::vector<std::string> args{"--port",        std::to_string(port),
                                "--disc-port",   "0",
                                "--update-ms",   "0",
                                "--subjects",    "0",
                                "--reply-ms",    "10",
                                "--request-log", newLog};
  for (int i = 0; i <= n; ++i) {
    args.push_back("--subject");
    args.push_back("IDN.REC.S" + std::to_string(i) + ".NaE");
  }
  sdovd_ = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, args);
  ASSERT_EQ(sdovd_->port(), port);

  auto linesOf = [](const std::string& all) {
    std::vector<std::string> out;
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  };
  // Every item but the failed one, if one failed, answered. The host's
  // output comes in whole after each command it runs: an echo shows what it
  // has so far.
  auto answerable = [&] {
    return static_cast<size_t>(
        n - countLines(host.all(), "stt[`S", "Snapshot request to the concentrator failed"));
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int tick = 0; recordsOf(linesOf(host.all())).size() < answerable() &&
                     std::chrono::steady_clock::now() < until;
       ++tick) {
    const std::string mark = "tick-" + std::to_string(tick);
    ASSERT_TRUE(host.say("echo " + mark));
    host.lineWith(mark, 5000);
    if (recordsOf(linesOf(host.all())).size() < answerable())
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(recordsOf(linesOf(host.all())).size(), answerable()) << host.all();
  // An ssub made now does not wait behind copies of the old queue.
  ASSERT_TRUE(host.say("ssub[`IDN;`S300]"));
  ASSERT_TRUE(host.say("until 1 records 10000"));
  const std::string reached = host.lineWith("until 1 records", 20000);
  ASSERT_TRUE(host.say("run 300"));
  ASSERT_TRUE(host.say("quit"));
  host.restOfLines(20000);
  status_ = host.wait(15000);
  const std::string all = host.all();
  EXPECT_EQ(status_, 0) << all;
  ASSERT_NE(reached.find("reached"), std::string::npos) << all;
  const long newSsubMs = std::atol(reached.c_str() + reached.rfind('(') + 1);
  std::printf("restart mid-queue: an ssub after it answered in %ld ms\n", newSsubMs);
  EXPECT_LT(newSsubMs, 1000) << all;

  // One item at most failed and has its status; every other one has its
  // record, once. Each item waiting when the concentrator ended was told
  // stale by the outage, and ok just before its record.
  const int failed = countLines(all, "stt[`S", "Snapshot request to the concentrator failed");
  EXPECT_LE(failed, 1) << all;
  const int stale = countLines(all, "stt[`S", "Connection to the concentrator lost\";2i]");
  EXPECT_EQ(countLines(all, "stt[`S", ";1i]"), stale) << all;
  EXPECT_EQ(countLines(all, "stt[", ""), failed + 2 * stale) << all;
  const std::multimap<std::string, std::string> got = recordsOf(linesOf(all));
  EXPECT_EQ(got.size(), static_cast<size_t>(n - failed + 1)) << all;
  for (const auto& g : got) EXPECT_EQ(got.count(g.first), 1u) << g.first;

  // The new concentrator was asked for each subject once at most, and the
  // two together for every one but, maybe, the failed one (its request
  // went to a socket already closed).
  const std::map<std::string, int> asked = requestsIn(newLog);
  int twice = 0;
  for (const auto& a : asked)
    if (a.second > 1) ++twice;
  EXPECT_EQ(twice, 0) << "subjects the new concentrator was asked for more than once";
  std::map<std::string, int> both = requestsIn(oldLog);
  for (const auto& a : asked) both[a.first] += a.second;
  EXPECT_GE(both.size(), static_cast<size_t>(n));
}

// A subject goes to the concentrator as a field name, which holds at most
// 254 characters, and its record comes back named "0.0." and the subject:
// subjects of up to 250 characters ("IDN.REC." and the item and ".NaE":
// items of up to 238 characters) are asked for. A longer one is never sent
// cut: cut, two items sharing their first 246 characters would both ask for
// the subject of those 246 and both get its record. Each such item is
// closed saying why, and an item name longer than 255 characters is refused
// by ssub itself.
TEST_F(QHostSdovLoad, AnItemWhoseSubjectIsTooLongIsClosedSayingSoAndNeverAskedForCut) {
  Watchdog dog(std::chrono::seconds(60), "long sdov subjects");
  const std::string fits(238, 'F');  // a subject of exactly 250 characters
  const std::string stem(246, 'S');  // "IDN.REC." + stem: 254 characters
  const std::string n239(239, 'R'), n243(243, 'T'), n255(255, 'U'), n256(256, 'V');
  start(0, {"--subject", "IDN.REC." + stem, "--subject", "IDN.REC." + fits + ".NaE", "--subject",
            "IDN.REC." + n239 + ".NaE"});
  const std::vector<std::string> tooLong = {stem + "a", stem + "b", n239, n243, n255};
  std::string ssub = "ssub[`IDN;`" + fits;
  for (const std::string& item : tooLong) ssub += "`" + item;
  long ms = 0;
  std::vector<std::string> lines = runTimed({"init[\"field\"]", ssub + "]", "until 1 records 10000",
                                             "run 500", "ssub[`IDN;`" + n256 + "]", "quit"},
                                            &ms, true);
  EXPECT_EQ(status_, 3) << shown(lines);  // the last ssub was refused
  EXPECT_GE(untilTook(lines), 0) << shown(lines);
  std::multimap<std::string, std::string> got = recordsOf(lines);
  EXPECT_EQ(got.size(), 1u) << shown(lines);
  EXPECT_EQ(got.count(fits), 1u) << "the longest subject that fits is asked for whole";
  for (const std::string& item : tooLong) {
    SCOPED_TRACE(item.size());
    EXPECT_EQ(got.count(item), 0u) << "a cut subject's record reached q";
    size_t closed = 0;
    for (const std::string& l : lines)
      closed += l.rfind("stt[`" + item + ";", 0) == 0 &&
                l.find("Item name too long for a concentrator subject") != std::string::npos;
    EXPECT_EQ(closed, 1u) << shown(lines);
  }
  bool refused = false;
  for (const std::string& l : lines)
    refused = refused || (l.rfind("ssub[`IDN;`" + n256 + "]", 0) == 0 &&
                          l.find("item name longer than 255 characters") != std::string::npos);
  EXPECT_TRUE(refused) << shown(lines);
}

// q's init and quit against a concentrator that holds the connect: one that
// accepts and says nothing, one that answers slowly, one not there yet.
// init returns at once whatever the concentrator does (the connection
// comes up on the adapter's thread), quit returns at once even while a
// connect waits, and an item asked for meanwhile is served once the
// concentrator answers. The sanitizer build on a machine loaded many times
// over takes seconds to start and end the library (init 3 s seen where an
// idle machine takes 0.4 s), so each bound is set by what it guards against
// rather than by the idle time: an init or quit that waited for the silent
// concentrator would wait its reply time-out (30 s), and one that waited for
// the slow concentrator's dictionary could not return before that reply's
// delay had passed. The times are printed.
class QHostSdovStart : public qmx::test::QHostConversation {
 protected:
  QHostSdovStart() : QHostConversation(15000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
  }

  void configure(int port, std::vector<std::pair<std::string, std::string>> edits = {}) {
    edits.emplace_back("sdovPort = [0-9]+", "sdovPort = " + std::to_string(port));
    edits.emplace_back("connectRetryInterval = 15000", "connectRetryInterval = 300");
    writeSampleConfig(dir_, "sdov.cfg", edits);
  }

  static long msSince(std::chrono::steady_clock::time_point begin) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - begin)
                                 .count());
  }

  // Asks init and returns how long q's thread was held.
  long timedInit() {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("init[\"field\"]"), "::") << all();
    return msSince(begin);
  }

  // Quits and returns how long it took qhost to end; its status in *status.
  long timedQuit(int* status) {
    const auto begin = std::chrono::steady_clock::now();
    *status = quitHost();
    return msSince(begin);
  }

  // Half the silent concentrator's reply time-out: a wait for its handshake
  // lasts twice as long.
  static constexpr long kPromptMs = 15000;

  // A concentrator that answers every request (its dictionary too) replyMs
  // late, q's init timed into *initMs, and the item S0 asked for. An init
  // held until the dictionary came would take replyMs at least.
  void startWithSlowConcentrator(std::unique_ptr<qmx::test::SdovdProcess>* sdovd, long* initMs,
                                 long replyMs) {
    *sdovd = std::make_unique<qmx::test::SdovdProcess>(
        SDOVD_PROGRAM, std::vector<std::string>{"--disc-port", "0", "--update-ms", "0",
                                                "--subjects", "0", "--subject", "IDN.REC.S0.NaE",
                                                "--reply-ms", std::to_string(replyMs)});
    ASSERT_GT((*sdovd)->port(), 0);
    configure((*sdovd)->port());
    startHost();
    *initMs = timedInit();
    EXPECT_EQ(ask("ssub[`IDN;`S0]"), "`S0") << all();
  }
};

TEST_F(QHostSdovStart, SilentConcentratorHoldsNeitherInitNorQuit) {
  Watchdog dog(std::chrono::seconds(60), "silent concentrator");
  qmx::test::SilentListener peer;
  ASSERT_GT(peer.port(), 0);
  configure(peer.port());
  startHost();
  const long initMs = timedInit();
  EXPECT_EQ(ask("ssub[`IDN;`S0]"), "`S0") << all();
  // The connect has reached the concentrator and waits for its handshake.
  ASSERT_TRUE(qmx::test::waitUntil([&] { return peer.accepted() >= 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(next("f[", 300), "") << all();
  int status = -1;
  const long quitMs = timedQuit(&status);
  std::printf("silent concentrator: init %ld ms, quit %ld ms\n", initMs, quitMs);
  EXPECT_LT(initMs, kPromptMs) << all();
  EXPECT_EQ(status, 0) << all();
  EXPECT_LT(quitMs, kPromptMs) << all();
}

// quit right after init, while the first connect may still be in the
// concentrator discovery's wait or just starting its handshake.
TEST_F(QHostSdovStart, QuitRightAfterInitWithASilentConcentratorIsPrompt) {
  Watchdog dog(std::chrono::seconds(60), "quit after init");
  qmx::test::SilentListener peer;
  ASSERT_GT(peer.port(), 0);
  configure(peer.port());
  startHost();
  const long initMs = timedInit();
  int status = -1;
  const long quitMs = timedQuit(&status);
  std::printf("quit right after init: init %ld ms, quit %ld ms\n", initMs, quitMs);
  EXPECT_LT(initMs, kPromptMs) << all();
  EXPECT_EQ(status, 0) << all();
  EXPECT_LT(quitMs, kPromptMs) << all();
}

// A concentrator that answers every request (its dictionary too) seconds
// late: init does not wait for it; the item asked for right after init is
// answered when the concentrator answers.
TEST_F(QHostSdovStart, SlowConcentratorDoesNotHoldInitAndServesTheItemLater) {
  Watchdog dog(std::chrono::seconds(120), "slow concentrator");
  std::unique_ptr<qmx::test::SdovdProcess> sdovd;
  long initMs = -1;
  constexpr long kReplyMs = 8000;
  ASSERT_NO_FATAL_FAILURE(startWithSlowConcentrator(&sdovd, &initMs, kReplyMs));
  // The dictionary, then the item's image, each kReplyMs late.
  const FCall c = nextF(60000);
  ASSERT_EQ(c.items, std::vector<std::string>{"S0"}) << all();
  int status = -1;
  const long quitMs = timedQuit(&status);
  std::printf("slow concentrator: init %ld ms, quit %ld ms\n", initMs, quitMs);
  EXPECT_LT(initMs, kReplyMs) << all();
  EXPECT_EQ(status, 0) << all();
}

// quit while the connect waits for the slow concentrator's dictionary.
TEST_F(QHostSdovStart, QuitWhileTheDictionaryIsSlowIsPrompt) {
  Watchdog dog(std::chrono::seconds(60), "quit during a slow dictionary");
  std::unique_ptr<qmx::test::SdovdProcess> sdovd;
  long initMs = -1;
  // The dictionary is owed for longer than the test lasts: a quit held
  // until it came would take some 25 s.
  constexpr long kReplyMs = 30000;
  ASSERT_NO_FATAL_FAILURE(startWithSlowConcentrator(&sdovd, &initMs, kReplyMs));
  // Past the discovery's second: the connect waits for the dictionary.
  EXPECT_EQ(next("f[", 2000), "") << all();
  int status = -1;
  const long quitMs = timedQuit(&status);
  std::printf("slow dictionary: init %ld ms, quit %ld ms\n", initMs, quitMs);
  EXPECT_LT(initMs, kPromptMs) << all();
  EXPECT_EQ(status, 0) << all();
  EXPECT_LT(quitMs, kPromptMs) << all();
}

// No concentrator at first: init returns at once, q hears dis[], and the
// item asked for meanwhile is served when the concentrator starts (rec[]
// first), from the connection's own retries.
TEST_F(QHostSdovStart, ItemAskedForBeforeTheConcentratorStartsIsServedWhenItComes) {
  Watchdog dog(std::chrono::seconds(90), "concentrator comes later");
  const int port = qmx::test::freePort();
  ASSERT_GT(port, 0);
  configure(port);
  startHost();
  const long initMs = timedInit();
  EXPECT_LT(initMs, kPromptMs) << all();
  EXPECT_EQ(ask("ssub[`IDN;`S0]"), "`S0") << all();
  EXPECT_NE(next("dis[]", 10000), "") << all();
  qmx::test::SdovdProcess sdovd(
      SDOVD_PROGRAM, {"--port", std::to_string(port), "--disc-port", "0", "--update-ms", "0",
                      "--subjects", "0", "--subject", "IDN.REC.S0.NaE"});
  ASSERT_EQ(sdovd.port(), port);
  EXPECT_NE(next("rec[]", 20000), "") << all();
  const FCall c = nextF(20000);
  EXPECT_EQ(c.items, std::vector<std::string>{"S0"}) << all();
  int status = -1;
  timedQuit(&status);
  EXPECT_EQ(status, 0) << all();
}
