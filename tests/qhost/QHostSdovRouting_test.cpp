// A q session whose items can go to more than one concentrator, and the
// configurations that refuse them, through the qhost program and the
// concentrator stand-in tools/sdovd on 127.0.0.1 (the shipped etc/sdov.cfg
// with a second SDOV connection added):
//
//   - a live concentrator and a port where nothing listens, in either order:
//     the failing connection's retries do not take the service from the
//     live one, whose items are served throughout;
//   - two live concentrators that hold different items, in either order
//     and with either one slow: each item gets one answer, its image from
//     the concentrator that holds it, "Item not found" only when neither
//     does;
//   - a concentrator lost with items asked of it: they wait for it, and are
//     asked of it again when it is back;
//   - content checks on: an ssub on SDOV is closed at once, saying why;
//   - an unknown connection type (a wrong case too): init fails naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus/sessions/NoxDovSock.h"
#include "busmsg/msg/NoxMsg.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/SdovRecord.h"
#include "support/SdovdProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::EnvGuard;
using qmx::test::FCall;
using qmx::test::joinedLines;
using qmx::test::parseFLine;
using qmx::test::qhostLibrary;
using qmx::test::readFile;
using qmx::test::runQHost;
using qmx::test::SdovdProcess;
using qmx::test::TempDir;
using qmx::test::Watchdog;
using qmx::test::writeSampleConfig;

// What q received: the records by item, and the stt calls.
struct Received {
  std::multimap<std::string, std::string> records;
  std::vector<std::string> statuses;
};

Received receivedOf(const std::vector<std::string>& lines) {
  Received r;
  for (const std::string& l : lines) {
    if (l.rfind("stt[", 0) == 0) r.statuses.push_back(l);
    FCall c;
    if (!parseFLine(l, &c)) continue;
    for (size_t i = 0; i < c.records.size() && i < c.items.size(); ++i)
      r.records.emplace(c.items[i], c.records[i]);
  }
  return r;
}

// A concentrator holding the items `items` of the feed IDN, answering each
// request `replyMs` late, on `port` (0: any free port).
std::unique_ptr<SdovdProcess> concentrator(const std::vector<std::string>& items, int replyMs = 0,
                                           int port = 0) {
  std::vector<std::string> args{
      "--port", std::to_string(port), "--disc-port", "0", "--update-ms", "0", "--subjects", "0"};
  for (const std::string& item : items) {
    args.push_back("--subject");
    args.push_back("IDN.REC." + item);
  }
  if (replyMs > 0) {
    args.push_back("--reply-ms");
    args.push_back(std::to_string(replyMs));
  }
  return std::make_unique<SdovdProcess>(SDOVD_PROGRAM, args);
}

class QHostSdovRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qmx::qhost::reset();
  }

  // The sample configuration with the connections Connection1 (to
  // `first`) and Connection2 (to `second`) listed in that order, short
  // time-outs and quick connect retries, and `edits` applied.
  void configure(int first, int second,
                 std::vector<std::pair<std::string, std::string>> edits = {}) {
    edits.emplace_back("sdovPort = [0-9]+", "sdovPort = " + std::to_string(first));
    edits.emplace_back("connectionList = \"Connection1\"",
                       "connectionList = \"Connection1,Connection2\"");
    edits.emplace_back("waitTimeout = 45000", "waitTimeout = 3000");
    edits.emplace_back("recoveryTimeout = 45000", "recoveryTimeout = 3000");
    edits.emplace_back("connectRetryInterval = 15000", "connectRetryInterval = 300");
    writeSampleConfig(dir_, "sdov.cfg", edits);
    const std::string c = "Connections\\Connection2\\";
    std::string cfg = readFile(dir_.path() + "/etc/pexed.cfg");
    cfg += c + "connectionType = \"SDOV\"\n" + c + "sdovHost = \"127.0.0.1\"\n" + c +
           "sdovPort = " + std::to_string(second) + "\n" + c + "defaultSectorName = \"REC\"\n" + c +
           "connectRetryInterval = 300\n" + c + "numRequestRetries = 1\n" + c +
           "snapshotService = true\n" + c + "ServiceList = \"IDN,WSV_CHOICEWIRE\"\n";
    dir_.write("etc/pexed.cfg", cfg);
  }

  std::vector<std::string> runHost(const std::vector<std::string>& script) {
    return runQHost(dir_, script, &status_);
  }

  static std::string shown(const std::vector<std::string>& lines) {
    return joinedLines(lines, 160);
  }

  TempDir dir_;
  int status_ = -1;
};

// The failing connection reports its services Down on every retry (every
// 300 ms here): the service stays Up through the live connection, and the
// items asked for before and after those retries are served there. An item
// no concentrator holds is closed by the live one's answer alone: the
// failing connection was never asked.
TEST_F(QHostSdovRouting, LiveAndDeadConcentratorsServeItemsInEitherOrder) {
  Watchdog dog(std::chrono::seconds(120), "live and dead concentrators");
  std::unique_ptr<SdovdProcess> live = concentrator({"IBM.N", "VOD.L"});
  ASSERT_GT(live->port(), 0);
  const std::string ibm = qmx::test::sdovRecordOf(live->port(), "IDN.REC.IBM.N");
  ASSERT_GT(ibm.size(), 9u) << ibm;
  for (bool deadFirst : {true, false}) {
    SCOPED_TRACE(deadFirst ? "dead listed first" : "live listed first");
    const int dead = qmx::test::freePort();
    ASSERT_GT(dead, 0);
    if (deadFirst)
      configure(dead, live->port());
    else
      configure(live->port(), dead);
    const std::vector<std::string> lines =
        runHost({"init[\"field\"]", "until 1 rec 10000", "run 1000",
                 "ssub[`IDN;`IBM.N`VOD.L`NOSUCH]", "until 2 records 10000", "run 1000",
                 "ssub[`IDN;`IBM.N]", "until 1 records 10000", "run 300"});
    EXPECT_EQ(status_, 0) << shown(lines);
    const Received got = receivedOf(lines);
    EXPECT_EQ(got.records.count("IBM.N"), 2u) << shown(lines);
    EXPECT_EQ(got.records.count("VOD.L"), 1u) << shown(lines);
    auto range = got.records.equal_range("IBM.N");
    for (auto it = range.first; it != range.second; ++it) EXPECT_EQ(it->second, ibm);
    ASSERT_EQ(got.statuses.size(), 1u) << shown(lines);
    EXPECT_EQ(got.statuses[0], "stt[`NOSUCH;`$\"Item not found\";3i]");
  }
}

// Each concentrator holds an item the other lacks, and both hold IBM.N.
// Whichever answers first, each item gets one answer: its image from the
// concentrator that holds it; "Item not found" (state 3) only for the item
// neither holds, once both have said so. A slow holder makes the other's
// "not found" come first; an ssub right after init is asked of the first
// concentrator up, and of the other if it is up before that one's closing
// answer.
TEST_F(QHostSdovRouting, TwoConcentratorsHoldingDifferentItemsGiveOneAnswerPerItem) {
  Watchdog dog(std::chrono::seconds(150), "two live concentrators");
  struct Row {
    int line;
    bool holderFirst;
    int holderReplyMs;
    // Whether q waits for both connections before its ssub; if not, the
    // item is asked of the first that is up, and of the other once up.
    bool bothUp;
  };
  const Row rows[] = {
      {__LINE__, false, 0, true},  {__LINE__, true, 0, true},    {__LINE__, false, 300, true},
      {__LINE__, false, 0, false}, {__LINE__, true, 300, false},
  };
  for (const Row& r : rows) {
    // Several rows share a line: the trace names the row's settings too.
    SCOPED_TRACE(std::to_string(r.line) + (r.holderFirst ? ": holder first" : ": holder second") +
                 ", reply ms " + std::to_string(r.holderReplyMs) +
                 (r.bothUp ? ", both up" : ", ssub at once"));
    std::unique_ptr<SdovdProcess> holder = concentrator({"MSFT.O", "IBM.N"}, r.holderReplyMs);
    std::unique_ptr<SdovdProcess> other = concentrator({"VOD.L", "IBM.N"});
    ASSERT_GT(holder->port(), 0);
    ASSERT_GT(other->port(), 0);
    const std::string msft = qmx::test::sdovRecordOf(holder->port(), "IDN.REC.MSFT.O");
    const std::string vod = qmx::test::sdovRecordOf(other->port(), "IDN.REC.VOD.L");
    ASSERT_GT(msft.size(), 9u) << msft;
    ASSERT_GT(vod.size(), 9u) << vod;
    if (r.holderFirst)
      configure(holder->port(), other->port());
    else
      configure(other->port(), holder->port());
    std::vector<std::string> script{"init[\"field\"]"};
    if (r.bothUp) script.push_back("until 2 rec 10000");
    // One answer per item, whichever comes first: a slow holder also
    // answers, 300 ms each, the items the other has served meanwhile.
    script.insert(script.end(),
                  {"ssub[`IDN;`MSFT.O`VOD.L`IBM.N`NOSUCH]", "until 4 answers 10000", "run 300"});
    const std::vector<std::string> lines = runHost(script);
    EXPECT_EQ(status_, 0) << shown(lines);
    const Received got = receivedOf(lines);
    const std::string notFound = "`$\"Item not found\";3i]";
    // An ssub made before both are up is asked of the connections up: an
    // item the first one lacks is closed "not found" when the other is not
    // up by the time that answer comes (its own connect may take as long
    // as a reply).
    for (const auto& item : {std::make_pair("MSFT.O", msft), std::make_pair("VOD.L", vod)}) {
      const std::string told = "stt[`" + std::string(item.first) + ";" + notFound;
      const size_t closed = std::count(got.statuses.begin(), got.statuses.end(), told);
      EXPECT_EQ(got.records.count(item.first) + closed, 1u) << item.first << "\n" << shown(lines);
      if (r.bothUp) EXPECT_EQ(closed, 0u) << item.first << "\n" << shown(lines);
      if (got.records.count(item.first) == 1)
        EXPECT_EQ(got.records.find(item.first)->second, item.second);
    }
    EXPECT_EQ(got.records.count("IBM.N"), 1u) << shown(lines);
    EXPECT_EQ(got.records.count("NOSUCH"), 0u) << shown(lines);
    EXPECT_EQ(got.records.size() + got.statuses.size(), 4u) << shown(lines);
    EXPECT_EQ(std::count(got.statuses.begin(), got.statuses.end(), "stt[`NOSUCH;" + notFound), 1)
        << shown(lines);
  }
}

// The holder goes away while both connections are idle, and an ssub follows
// at once: its connection finds the concentrator gone with the items asked
// of it and withdraws them, but it still owes them their answers. VOD.L and
// IBM.N come from the other at once; MSFT.O and NOSUCH wait for the holder
// (the other's "not found" alone does not end them). When the holder is back
// on its port, the connection comes up again, the items are asked of it
// again, MSFT.O gets its image and NOSUCH its one "not found".
TEST_F(QHostSdovRouting, ConcentratorLostWithItemsAskedIsAskedAgainWhenBack) {
  Watchdog dog(std::chrono::seconds(60), "concentrator lost with the items asked");
  std::unique_ptr<SdovdProcess> holder = concentrator({"MSFT.O", "IBM.N"});
  std::unique_ptr<SdovdProcess> other = concentrator({"VOD.L", "IBM.N"});
  ASSERT_GT(holder->port(), 0);
  ASSERT_GT(other->port(), 0);
  const int holderPort = holder->port();
  const std::string msft = qmx::test::sdovRecordOf(holderPort, "IDN.REC.MSFT.O");
  ASSERT_GT(msft.size(), 9u) << msft;
  configure(other->port(), holderPort,
            {{"waitTimeout = 45000", "waitTimeout = 10000"},
             {"recoveryTimeout = 45000", "recoveryTimeout = 10000"}});
  ChildProcess host(QHOST_PROGRAM, {"--lib", qhostLibrary(), "--width", "0", "--script", "-"},
                    dir_.path());
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.say("init[\"field\"]"));
  ASSERT_TRUE(host.say("until 2 rec 10000"));
  ASSERT_NE(host.lineWith("until 2 rec: reached", 15000), "") << host.all();
  holder->kill();
  ASSERT_TRUE(host.say("ssub[`IDN;`MSFT.O`VOD.L`IBM.N`NOSUCH]"));
  ASSERT_TRUE(host.say("until 2 answers 10000"));
  ASSERT_TRUE(host.say("run 1000"));
  ASSERT_TRUE(host.say("echo first-answers-done"));
  ASSERT_NE(host.lineWith("first-answers-done", 15000), "") << host.all();
  // Back on the same port: the connection's retries find it.
  holder = concentrator({"MSFT.O", "IBM.N"}, 0, holderPort);
  ASSERT_EQ(holder->port(), holderPort);
  ASSERT_TRUE(host.say("until 2 answers 8000"));
  ASSERT_TRUE(host.say("run 300"));
  ASSERT_TRUE(host.say("quit"));
  host.closeInput();
  host.restOfLines(15000);
  EXPECT_EQ(host.wait(15000), 0) << host.all();

  std::vector<std::string> lines, before, after;
  {
    std::istringstream in(host.all());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  bool back = false;
  for (const std::string& l : lines) {
    if (l == "first-answers-done") back = true;
    (back ? after : before).push_back(l);
  }
  const Received lost = receivedOf(before);
  EXPECT_EQ(lost.records.count("VOD.L"), 1u) << shown(lines);
  EXPECT_EQ(lost.records.count("IBM.N"), 1u) << shown(lines);
  EXPECT_EQ(lost.records.size(), 2u) << shown(lines);
  EXPECT_TRUE(lost.statuses.empty()) << shown(lines);
  const Received again = receivedOf(after);
  ASSERT_EQ(again.records.count("MSFT.O"), 1u) << shown(lines);
  EXPECT_EQ(again.records.find("MSFT.O")->second, msft);
  EXPECT_EQ(again.records.size(), 1u) << shown(lines);
  const std::vector<std::string> closed{"stt[`NOSUCH;`$\"Item not found\";3i]"};
  EXPECT_EQ(again.statuses, closed) << shown(lines);
}

// Content checks on: the subscriber never sends a subscription to an SDOV
// connection, so every ssub on one is closed at once with state 3 and the
// reason, instead of after the recovery and wait time-outs (45 s each in
// the sample): asked once the concentrator is up, asked before it is, and
// with no concentrator there at all.
TEST_F(QHostSdovRouting, SsubRefusedByContentChecksIsClosedAtOnceWithTheReason) {
  Watchdog dog(std::chrono::seconds(90), "refused by content checks");
  std::unique_ptr<SdovdProcess> live = concentrator({"IBM.N", "VOD.L"});
  ASSERT_GT(live->port(), 0);
  const std::string src = QMX_SOURCE_DIR;
  ChildProcess voskd(VOSKD_PROGRAM, {"--config", src + "/etc/voskd.cfg", "--port", "0"},
                     dir_.path());
  const int daemonPort = qmx::test::bannerPort(voskd);
  ASSERT_GT(daemonPort, 0) << voskd.all();
  EnvGuard mux("VOSKMUXNAME", ("#" + std::to_string(daemonPort) + ":vosk_lib").c_str());
  EnvGuard ping("VOSKMUXPING", nullptr);
  struct Row {
    int line;
    bool concentratorThere;
    bool waitForIt;
  };
  const Row rows[] = {{__LINE__, true, true}, {__LINE__, true, false}, {__LINE__, false, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const int port = r.concentratorThere ? live->port() : qmx::test::freePort();
    writeSampleConfig(dir_, "sdov.cfg",
                      {{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(port)},
                       {"vosk_CbeEnabled = false",
                        "vosk_CbeEnabled = true\nControl\\Entitlements\\userName = \"demo\"\n"
                        "Control\\Entitlements\\position = \"127.0.0.1/net\"\n"
                        "Control\\Entitlements\\appName = \"256\""}});
    std::vector<std::string> script{"init[\"field\"]"};
    if (r.waitForIt) script.push_back("until 1 rec 10000");
    script.insert(script.end(), {"ssub[`IDN;`IBM.N`VOD.L]", "until 2 stt 5000", "run 300"});
    const std::vector<std::string> lines = runHost(script);
    EXPECT_EQ(status_, 0) << shown(lines);
    const Received got = receivedOf(lines);
    EXPECT_TRUE(got.records.empty()) << shown(lines);
    const std::string why =
        "`$\"Subscription cannot be sent to SDOV Connection while Content Base Entitlements are "
        "enabled.\";3i]";
    // In either order: items that waited are closed in the manager's order.
    std::vector<std::string> statuses = got.statuses;
    std::sort(statuses.begin(), statuses.end());
    ASSERT_EQ(statuses.size(), 2u) << shown(lines);
    EXPECT_EQ(statuses[0], "stt[`IBM.N;" + why);
    EXPECT_EQ(statuses[1], "stt[`VOD.L;" + why);
  }
}

// A connection type the session cannot start, in a wrong case too, fails
// init with a q error that names the connection and the type.
TEST_F(QHostSdovRouting, UnknownConnectionTypeFailsInitNamingIt) {
  Watchdog dog(std::chrono::seconds(60), "unknown connection type");
  for (const char* type : {"sdov", "SDOVX"}) {
    SCOPED_TRACE(type);
    writeSampleConfig(
        dir_, "sdov.cfg",
        {{"connectionType = \"SDOV\"", std::string("connectionType = \"") + type + "\""}});
    const std::vector<std::string> lines = runHost({"init[\"field\"]"});
    ASSERT_FALSE(lines.empty());
    const std::string& answer = lines[0];
    EXPECT_EQ(answer.rfind("init[\"field\"] -> 'QMX EXCEPTION", 0), 0u) << shown(lines);
    EXPECT_NE(
        answer.find(std::string("Connection 'Connection1' has the unknown connection type '") +
                    type + "'"),
        std::string::npos)
        << shown(lines);
  }
}

}  // namespace
