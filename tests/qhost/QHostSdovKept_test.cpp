// The q road over an SDOV connection whose items stay open after their image
// ("snapshotService = false", the key's default), against the concentrator
// stand-in tools/sdovd on 127.0.0.1: an item is held after its first image
// (a later ssub of it asks nothing), each outage of the concentrator tells
// it stale (stt state 2) once, and once the connection is back (rec[]) the
// concentrator is asked for it again and q hears ok (state 1) just before
// its new image. And the exit of a process with an SDOV connection leaves
// no Warning in the log, whatever its connection holds.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/FreePort.h"
#include "support/SdovdProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::joinedLines;
using qmx::test::qhostLibrary;
using qmx::test::requestsIn;
using qmx::test::runQHost;
using qmx::test::SdovdProcess;
using qmx::test::TempDir;
using qmx::test::Watchdog;
using qmx::test::writeSampleConfig;
namespace qh = qmx::qhost;

class QHostSdovKept : public qmx::test::QHostConversation {
 protected:
  QHostSdovKept() : QHostConversation(15000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    port_ = qmx::test::freePort();
    ASSERT_GT(port_, 0);
    ASSERT_NO_FATAL_FAILURE(startSdovd());
    // The sample, its connection not a snapshot service, retrying quickly.
    writeSampleConfig(dir_, "sdov.cfg",
                      {{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(port_)},
                       {"snapshotService = true", "snapshotService = false"},
                       {"connectRetryInterval = 15000", "connectRetryInterval = 200"}});
  }

  // The concentrator on the test's port, each subject asked for logged.
  void startSdovd() {
    sdovd_ = std::make_unique<SdovdProcess>(
        SDOVD_PROGRAM,
        std::vector<std::string>{"--port", std::to_string(port_), "--disc-port", "0", "--update-ms",
                                 "0", "--subjects", "0", "--subject", "IDN.REC.IBM.N", "--subject",
                                 "IDN.REC.VOD.L", "--request-log", requestLog()});
    ASSERT_EQ(sdovd_->port(), port_);
  }

  std::string requestLog() const { return dir_.path() + "/requests.log"; }
  int asked(const std::string& item) { return requestsIn(requestLog())["IDN.REC." + item]; }

  // What q heard of `item` so far, one letter per call, in order: f a record
  // of it, s stale (stt state 2), o ok (1), c any other status.
  std::string story(const std::string& item) const { return qmx::test::itemStory(lines_, item); }

  // The records of `item` q received, in order.
  std::vector<std::string> records(const std::string& item) const {
    return qmx::test::itemRecords(lines_, item);
  }

  int count(const std::string& line) const { return qmx::test::countLines(lines_, line); }

  // Reads qhost's lines until `done` holds (true) or `ms` pass (false).
  bool until(const std::function<bool()>& done, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      // One more line, or a short pause without one.
      find(
          lines_.size(), [](const std::string&) { return true; }, 100);
    }
    return true;
  }

  // Reads qhost's lines for `ms`, for what would come meanwhile.
  void watch(int ms) {
    until([] { return false; }, ms);
  }

  // Drops every connection at the concentrator.
  void dropAtConcentrator() { ASSERT_TRUE(sdovd_->say("drop")); }

  // Connection1 to the test's concentrator and Connection2 to the one on
  // `port2`, both carrying IDN, neither a snapshot service.
  void configureTwo(int port2) {
    const std::string c2 = "Connections\\Connection2\\";
    writeSampleConfig(
        dir_, "sdov.cfg",
        {{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(port_)},
         {"snapshotService = true", "snapshotService = false"},
         {"connectRetryInterval = 15000", "connectRetryInterval = 200"},
         {"connectionList = \"Connection1\"", "connectionList = \"Connection1,Connection2\""},
         {"(Services.WSV_CHOICEWIRE.feedName = \"IDN\")",
          "$1\n" + c2 + "connectionType = \"SDOV\"\n" + c2 + "sdovHost = \"127.0.0.1\"\n" + c2 +
              "sdovPort = " + std::to_string(port2) + "\n" + c2 + "defaultSectorName = \"REC\"\n" +
              c2 + "connectRetryInterval = 200\n" + c2 +
              "ServiceList = \"IDN,WSV_CHOICEWIRE\"\n"}});
  }

  int port_ = 0;
  std::unique_ptr<SdovdProcess> sdovd_;
};

// One outage after the other: each tells the held items stale once, q hears
// dis[] and rec[], then ok just before each item's new image, which holds
// the concentrator's record as the first did. A held item is not asked for
// again by a later ssub; one dropped with ussub hears nothing of the next
// outage and is not asked for again.
TEST_F(QHostSdovKept, EachOutageTellsAHeldItemStaleOnceThenOkBeforeItsNewImage) {
  Watchdog dog(std::chrono::seconds(120), "held sdov items");
  startHost();
  ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
  ASSERT_EQ(ask("ssub[`IDN;`IBM.N`VOD.L]"), "`IBM.N`VOD.L") << all();
  ASSERT_TRUE(until([&] { return story("IBM.N") == "f" && story("VOD.L") == "f"; })) << all();
  const std::string ibm = records("IBM.N").at(0);
  const std::string vod = records("VOD.L").at(0);

  // Held: the pair is not asked for again.
  ASSERT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N") << all();
  watch(300);
  EXPECT_EQ(asked("IBM.N"), 1) << all();
  EXPECT_EQ(story("IBM.N"), "f") << all();

  ASSERT_NO_FATAL_FAILURE(dropAtConcentrator());
  ASSERT_TRUE(until([&] { return story("IBM.N") == "fsof" && story("VOD.L") == "fsof"; })) << all();
  EXPECT_EQ(count("dis[]"), 1) << all();
  EXPECT_EQ(count("rec[]"), 2) << all();
  // Stale before the Down, the new images after the Up.
  const std::string order = [&] {
    std::string out;
    for (const std::string& l : lines_) {
      if (l == "dis[]" || l == "rec[]") out += l[0];
      if (l.rfind("stt[`IBM.N;", 0) == 0) out += l.find(";2i]") != std::string::npos ? 's' : 'o';
    }
    return out;
  }();
  EXPECT_EQ(order, "rsdro") << all();
  EXPECT_EQ(records("IBM.N").back(), ibm);
  EXPECT_EQ(records("VOD.L").back(), vod);
  EXPECT_EQ(asked("IBM.N"), 2) << all();

  ASSERT_EQ(ask("ussub[`IDN;`VOD.L]"), "`VOD.L") << all();
  ASSERT_NO_FATAL_FAILURE(dropAtConcentrator());
  ASSERT_TRUE(until([&] { return story("IBM.N") == "fsofsof"; })) << all();
  watch(300);
  EXPECT_EQ(story("VOD.L"), "fsof") << all();
  EXPECT_EQ(asked("VOD.L"), 2) << all();
  EXPECT_EQ(asked("IBM.N"), 3) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// Outages of other shapes: a second right after the first (the item's new
// request may be under way, or its image already in: either it is told
// stale once for both, or once for each, every stale ended by an ok just
// before an image), and a concentrator killed and away for several connect
// attempts, each a Down of its own, then started again (one stale).
TEST_F(QHostSdovKept, OtherOutagesEndWithTheItemImagedAndEachStaleToldOnce) {
  Watchdog dog(std::chrono::seconds(150), "sdov outages");
  enum Shape { BackToBack, KilledAndRestarted };
  struct Row {
    int line;
    Shape shape;
    std::vector<std::string> stories;  // what q may have heard of IBM.N
  };
  const Row rows[] = {
      {__LINE__, BackToBack, {"fsof", "fsofsof"}},
      {__LINE__, KilledAndRestarted, {"fsof"}},
  };
  bool first = true;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    if (!first) {
      EXPECT_EQ(quitHost(), 0) << all();
      lines_.clear();
      answered_ = taken_ = 0;
    }
    first = false;
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    ASSERT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N") << all();
    ASSERT_TRUE(until([&] { return story("IBM.N") == "f"; })) << all();
    const int recs = count("rec[]");
    if (r.shape == BackToBack) {
      ASSERT_NO_FATAL_FAILURE(dropAtConcentrator());
      ASSERT_TRUE(until([&] { return count("rec[]") == recs + 1; })) << all();
      ASSERT_NO_FATAL_FAILURE(dropAtConcentrator());
      ASSERT_TRUE(until([&] { return count("rec[]") == recs + 2; })) << all();
    } else {
      sdovd_->kill();
      ASSERT_TRUE(until([&] { return count("dis[]") == 1; })) << all();
      // Several connect attempts fail (200 ms apart) while it is away.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      ASSERT_NO_FATAL_FAILURE(startSdovd());
    }
    ASSERT_TRUE(until([&] {
      const std::string s = story("IBM.N");
      return s.size() >= 4 && s.compare(s.size() - 2, 2, "of") == 0 &&
             count("rec[]") == recs + (r.shape == BackToBack ? 2 : 1);
    })) << all();
    watch(500);
    bool expected = false;
    for (const std::string& s : r.stories) expected = expected || story("IBM.N") == s;
    EXPECT_TRUE(expected) << story("IBM.N") << "\n" << all();
  }
  EXPECT_EQ(quitHost(), 0) << all();
}

// An item held by two concentrators (both up when it was asked for, so
// both were asked): the outage of one while the other stays up tells q
// nothing, and neither does that one's answer once it is back: it asks for
// the item again itself; the other is not asked again.
TEST_F(QHostSdovKept, AnItemHeldByTwoConcentratorsHearsNothingOfTheOutageOfOne) {
  Watchdog dog(std::chrono::seconds(90), "two concentrators");
  const int port2 = qmx::test::freePort();
  ASSERT_GT(port2, 0);
  const std::string log2 = dir_.path() + "/requests2.log";
  SdovdProcess second(SDOVD_PROGRAM,
                      {"--port", std::to_string(port2), "--disc-port", "0", "--update-ms", "0",
                       "--subjects", "0", "--subject", "IDN.REC.IBM.N", "--request-log", log2});
  ASSERT_EQ(second.port(), port2);
  configureTwo(port2);
  startHost();
  ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
  ASSERT_TRUE(until([&] { return count("rec[]") == 2; })) << all();
  ASSERT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N") << all();
  ASSERT_TRUE(until([&] {
    return story("IBM.N") == "f" && asked("IBM.N") == 1 && requestsIn(log2)["IDN.REC.IBM.N"] == 1;
  })) << all();
  // The second answer did not reach q.
  watch(300);
  EXPECT_EQ(story("IBM.N"), "f") << all();

  ASSERT_NO_FATAL_FAILURE(dropAtConcentrator());
  ASSERT_TRUE(until([&] { return count("rec[]") == 3 && asked("IBM.N") == 2; })) << all();
  watch(300);
  EXPECT_EQ(story("IBM.N"), "f") << all();
  EXPECT_EQ(count("dis[]"), 1) << all();
  EXPECT_EQ(requestsIn(log2)["IDN.REC.IBM.N"], 1) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// An item held by two concentrators that are both lost, then both back: q
// hears it stale once, then one ok and one new image, from whichever comes
// back first, as it got one first answer; the later one's answer is not
// passed on. Both are asked again. Before, each concentrator's answer
// reached q: two images per item.
TEST_F(QHostSdovKept, AnItemHeldByTwoConcentratorsGetsOneImageAfterTheirSharedOutage) {
  Watchdog dog(std::chrono::seconds(120), "shared outage");
  const int port2 = qmx::test::freePort();
  ASSERT_GT(port2, 0);
  const std::string log2 = dir_.path() + "/requests2.log";
  auto startSecond = [&] {
    return std::make_unique<SdovdProcess>(
        SDOVD_PROGRAM,
        std::vector<std::string>{"--port", std::to_string(port2), "--disc-port", "0", "--update-ms",
                                 "0", "--subjects", "0", "--subject", "IDN.REC.IBM.N", "--subject",
                                 "IDN.REC.VOD.L", "--request-log", log2});
  };
  std::unique_ptr<SdovdProcess> second = startSecond();
  ASSERT_EQ(second->port(), port2);
  configureTwo(port2);
  auto asked2 = [&](const std::string& item) { return requestsIn(log2)["IDN.REC." + item]; };
  startHost();
  ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
  ASSERT_TRUE(until([&] { return count("rec[]") == 2; })) << all();
  ASSERT_EQ(ask("ssub[`IDN;`IBM.N`VOD.L]"), "`IBM.N`VOD.L") << all();
  // Both concentrators asked, and their answers in: both hold both items.
  ASSERT_TRUE(until([&] {
    return story("IBM.N") == "f" && story("VOD.L") == "f" && asked("IBM.N") == 1 &&
           asked("VOD.L") == 1 && asked2("IBM.N") == 1 && asked2("VOD.L") == 1;
  })) << all();
  watch(300);

  // Ended by a signal (stopped, then killed) or killed at once.
  const int signals[] = {SIGTERM, SIGKILL};
  std::string expected = "f";
  int round = 1;
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    ++round;
    const int dis = count("dis[]"), rec = count("rec[]");
    sdovd_->stop(sig);
    second->stop(sig);
    ASSERT_TRUE(until([&] { return count("dis[]") == dis + 2; })) << all();
    ASSERT_NO_FATAL_FAILURE(startSdovd());
    second = startSecond();
    ASSERT_EQ(second->port(), port2);
    ASSERT_TRUE(until([&] {
      return count("rec[]") == rec + 2 && asked("IBM.N") == round && asked2("IBM.N") == round &&
             asked("VOD.L") == round && asked2("VOD.L") == round;
    })) << all();
    watch(500);
    expected += "sof";
    EXPECT_EQ(story("IBM.N"), expected) << all();
    EXPECT_EQ(story("VOD.L"), expected) << all();
  }
  EXPECT_EQ(quitHost(), 0) << all();
}

// The exit of a process with an SDOV connection: the session's close-all
// request is taken by the adapter, and nothing in the log is a Warning,
// whether the connection holds items, answered them as snapshots or was
// asked for nothing.
TEST(QHostSdovExit, ExitLeavesNoWarningInTheLog) {
  if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
  Watchdog dog(std::chrono::seconds(120), "sdov exit");
  struct Row {
    int line;
    bool snapshotService;
    std::vector<std::string> script;
  };
  const Row rows[] = {
      {__LINE__, false, {"ssub[`IDN;`IBM.N`VOD.L]", "until 2 records 20000"}},  // items held
      {__LINE__, true, {"ssub[`IDN;`IBM.N`VOD.L]", "until 2 records 20000"}},   // snapshots
      {__LINE__, false, {"until 1 rec 20000"}},                                 // nothing asked
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    qh::reset();
    TempDir dir;
    SdovdProcess sdovd(SDOVD_PROGRAM, {"--disc-port", "0", "--update-ms", "0", "--subjects", "0",
                                       "--subject", "IDN.REC.IBM.N", "--subject", "IDN.REC.VOD.L"});
    ASSERT_GT(sdovd.port(), 0);
    writeSampleConfig(dir, "sdov.cfg",
                      {{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(sdovd.port())},
                       {"snapshotService = true", std::string("snapshotService = ") +
                                                      (r.snapshotService ? "true" : "false")}});
    std::vector<std::string> script{"init[\"field\"]"};
    script.insert(script.end(), r.script.begin(), r.script.end());
    script.push_back("quit");
    int status = -1;
    const std::vector<std::string> lines = runQHost(dir, script, &status);
    EXPECT_EQ(status, 0) << joinedLines(lines, 200);
    for (const std::string& l : lines)
      if (l.rfind("until ", 0) == 0) EXPECT_NE(l.find("reached"), std::string::npos) << l;
    const std::string log = qmx::test::readFile(dir.path() + "/qmx.log");
    // The log ran to the adapter's end.
    ASSERT_NE(log.find("SDOV adapter stopped"), std::string::npos) << log;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
      EXPECT_EQ(line.find("(Severity) Warning"), std::string::npos) << line;
  }
}

}  // namespace
