// A q that falls behind a LUME3 stream, in qhost against the bus daemon
// tools/qzd and the service tools/lume3svc: q's thread blocked for seconds
// with a small bound on what waits for it. The adapter stops reading the
// bus at the bound (a Warning each time) and reads again below three
// quarters; the daemon, whose buffer for q then fills, drops q's data with
// its slow-consumer advisory and says what it dropped with its data-loss
// advisory, and q hears each item that lost records stale, ok and its fresh
// image, after dis[] and rec[] when disconnectOnDataLoss says so. No record
// is missing unsaid (the items' SEQ counts up by one without an untold
// jump), and below the daemon's bound the backlog arrives whole.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::countLines;
using qmx::test::itemStory;
using qmx::test::occurrences;
using qmx::test::qhostLibrary;
using qmx::test::readFile;
using qmx::test::runQHost;
using qmx::test::TempDir;
using qmx::test::writeSampleConfig;

constexpr int kItems = 20;

struct Jumps {
  long told = -1;
  long untold = -1;
};

// The told and untold jumps the last line of counters names.
Jumps jumpsIn(const std::vector<std::string>& lines) {
  Jumps j;
  std::smatch m;
  for (const std::string& l : lines)
    if (std::regex_search(l, m, std::regex("jumps told ([0-9]+), untold ([0-9]+)$"))) {
      j.told = std::stol(m[1]);
      j.untold = std::stol(m[2]);
    }
  return j;
}

struct Case {
  int line;
  std::string daemonBytes;  // the daemon's bound on what waits for q
  std::string keys;         // LUME3 connection keys
  enum Heard { kNothing, kStaleThenOk, kLostAndBack } heard;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* const names[] = {"BelowTheDaemonsBound", "KeysOff", "DataLossKey"};
  return names[info.index];
}

class QHostLume3Behind : public ::testing::TestWithParam<Case> {};

TEST_P(QHostLume3Behind, WhatQLostIsToldAndMadeGood) {
  if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
  const Case& c = GetParam();
  qmx::test::Watchdog dog(std::chrono::seconds(120), "a q that falls behind");
  TempDir dir;
  ChildProcess daemon(
      QZD_PROGRAM,
      {"--port", "0", "--slow-consumer-bytes", c.daemonBytes, "--socket-buffer", "16384"},
      dir.path());
  std::smatch m;
  const std::string banner = daemon.readyLine("qzd: listening on");
  ASSERT_TRUE(std::regex_search(banner, m, std::regex("listening on [0-9.]+:([0-9]+)")))
      << daemon.all();
  const std::string port = m[1];
  std::string items;  // the service serves every item of LSVC
  for (int i = 0; i < kItems; ++i) items += "`I" + std::to_string(i);
  ChildProcess service(LUME3SVC_PROGRAM,
                       {"--daemon", "tcp:" + port, "--rate", "50", "--verbose", "--etc",
                        std::string(QMX_SOURCE_DIR) + "/etc"},
                       dir.path());
  ASSERT_FALSE(service.readyLine("lume3svc: joined the bus").empty()) << service.all();
  writeSampleConfig(dir, "lume3.cfg",
                    {{"daemon = \"[^\"]*\"", "daemon = \"tcp:" + port + "\""},
                     {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"}});
  dir.write("etc/pexed.cfg",
            readFile(dir.file("etc/pexed.cfg")) +
                "Control\\MessagePools\\MarketDataItemEventPool\\maxOutstanding = 500\n" + c.keys);

  // After the block: below the daemon's bound q waits for the backlog the
  // adapter held at its bound and more (so reading has resumed); past it,
  // q waits for each item's stale and ok (however long a loaded machine
  // takes to reconnect and ask again), then for the images.
  std::vector<std::string> script = {"init[\"field\"]", "follow SEQ", "ssub[`LSVC;" + items + "]",
                                     "until " + std::to_string(4 * kItems) + " records 20000",
                                     "block 5000"};
  if (c.heard == Case::kNothing) {
    script.push_back("until " + std::to_string(4 * kItems + 600) + " records 30000");
    script.push_back("run 1000");
  } else {
    script.push_back("until " + std::to_string(2 * kItems) + " stt 30000");
    script.push_back("run 1000");
  }
  script.push_back("stats");
  int status = -1;
  const std::vector<std::string> lines = runQHost(dir, script, &status);
  ASSERT_EQ(status, 0) << qmx::test::joinedLines(lines, 200) << daemon.all();
  const Jumps jumps = jumpsIn(lines);
  std::string said;  // what q heard besides records, for a failure message
  for (const std::string& l : lines)
    if (l.rfind("f[", 0) != 0) said += l.substr(0, 160) + "\n";
  const bool dropped = !daemon.lineWith("is a slow consumer", 1000).empty();
  EXPECT_EQ(jumps.untold, 0) << said << daemon.all();
  const std::string log = readFile(dir.file("qmx.log"));
  // Each pause is said once, and each is followed by its resumption (the
  // backlog read after the block may reach a bound this small again).
  const int paused = occurrences(log, "the LUME3 adapter stops reading the bus");
  EXPECT_GE(paused, 1) << log;
  EXPECT_EQ(occurrences(log, "the LUME3 adapter reads the bus again"), paused) << log;

  if (c.heard == Case::kNothing) {
    EXPECT_FALSE(dropped) << daemon.all();
    EXPECT_EQ(jumps.told, 0);
    EXPECT_EQ(countLines(lines, "dis[]"), 0);
    for (int i = 0; i < kItems; ++i)
      EXPECT_EQ(itemStory(lines, "I" + std::to_string(i)).find_first_not_of('f'),
                std::string::npos);
    return;
  }
  ASSERT_TRUE(dropped) << daemon.all();
  EXPECT_GE(jumps.told, 1);
  for (int i = 0; i < kItems; ++i) {
    SCOPED_TRACE("I" + std::to_string(i));
    const std::string story = itemStory(lines, "I" + std::to_string(i));
    // Stale, at once ok (no record between), then its fresh image; with a
    // key, also after dis[] and rec[].
    const size_t s = story.find('s');
    ASSERT_NE(s, std::string::npos) << story;
    EXPECT_EQ(story.substr(s, 3), "sof") << story;
  }
  if (c.heard == Case::kLostAndBack) {
    EXPECT_GE(countLines(lines, "dis[]"), 1);
    EXPECT_GE(countLines(lines, "rec[]"), 2);
  } else {
    EXPECT_EQ(countLines(lines, "dis[]"), 0);
    // Each item was asked again (a resync) on the subscription it kept: its
    // subject was never unheard, so nothing the service sent meanwhile is
    // lost. The only cancels are those of q's exit.
    EXPECT_TRUE(service.waitForOutput("lume3svc: request 16 ", 0, 5000)) << service.all();
    service.drain();
    const size_t firstCancel = service.all().find("lume3svc: request 8 ");
    EXPECT_TRUE(firstCancel == std::string::npos ||
                firstCancel > service.all().rfind("lume3svc: request 16 "))
        << service.all();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, QHostLume3Behind,
    ::testing::Values(Case{__LINE__, "16777216", "", Case::kNothing},
                      Case{__LINE__, "100000", "", Case::kStaleThenOk},
                      Case{__LINE__, "100000",
                           "Connections\\Lume3Connection\\disconnectOnDataLoss = true\n",
                           Case::kLostAndBack}),
    caseName);

}  // namespace
