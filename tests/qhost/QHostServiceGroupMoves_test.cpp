// Service groups from q: how an item moves between the members of a group.
// A better member that comes up takes the items whichever member imaged
// them first; an item still owed its first image goes at once to the best
// member up and back to the better one when that returns; a member lost
// after a move holds its items for recoveryTimeout like the first one did.
// Each member IDN<x> is its own server on its own connection C<x>: pexsim
// (PEXED) or sdovd (SDOV); q subscribes to the group GRP. The qhost program
// loads the front library as q does, with the shipped etc/pexed.cfg as its
// base.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/SdovdProcess.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::qhostLibrary;
using qmx::test::readFile;
using qmx::test::SdovdProcess;
using qmx::test::Watchdog;

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class QHostServiceGroupMoves : public qmx::test::QHostConversation {
 protected:
  static constexpr int kItems = 5;

  // Member IDN<letter> on connection C<letter>, served by sdovd or pexsim,
  // with its Services\IDN<letter>\QoS\timeliness.
  struct Member {
    char letter;
    bool sdov;
    int timeliness;
  };

  QHostServiceGroupMoves() : QHostConversation(10000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qmx::qhost::reset();
  }

  int port(char letter) {
    int& p = ports_[letter];
    if (p == 0) p = qmx::test::freePort();
    return p;
  }

  // pexsim serving any item of IDN<letter>.
  void startPexsim(char letter) {
    const std::string src = QMX_SOURCE_DIR;
    auto s = std::make_unique<ChildProcess>(
        PEXSIM_PROGRAM,
        std::vector<std::string>{"--port", std::to_string(port(letter)), "--be-port", "off",
                                 "--rate", "1", "--field-file", src + "/etc/appendix_a",
                                 "--enum-file", src + "/etc/enumtype.def", "--service",
                                 std::string("IDN") + letter + ":*"},
        dir_.path());
    ASSERT_EQ(qmx::test::bannerPort(*s), port(letter)) << s->all();
    pexsims_[letter] = std::move(s);
  }

  // sdovd holding IDN<letter>.REC.X.0..19, logging what it is asked for to
  // `log`.
  void startSdovd(char letter, const std::string& log, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--port",        std::to_string(port(letter)),
                                  "--disc-port",   "0",
                                  "--subjects",    "20",
                                  "--prefix",      std::string("IDN") + letter + ".REC.X.",
                                  "--update-ms",   "0",
                                  "--request-log", dir_.path() + "/" + log};
    args.insert(args.end(), extra.begin(), extra.end());
    sdovds_[letter] = std::make_unique<SdovdProcess>(SDOVD_PROGRAM, args);
    ASSERT_EQ(sdovds_[letter]->port(), port(letter));
  }

  // The sample with one connection per member, listed in that order, the
  // group GRP of the members, and the session's time-outs. PEXED
  // connections name their service in a ServiceList only with
  // `serviceLists` (else the session hears of the member when its server
  // first reports); SDOV connections always do.
  void configure(const std::vector<Member>& members, int recoveryMs, bool serviceLists) {
    std::string list, services;
    for (const Member& m : members) {
      list += std::string(list.empty() ? "" : ",") + "C" + m.letter;
      services += std::string(services.empty() ? "" : ",") + "IDN" + m.letter;
    }
    qmx::test::writeSampleConfig(
        dir_, "pexed.cfg",
        {{"connectionList = \"Connection1\"", "connectionList = \"" + list + "\""},
         {"connectRetryInterval = [0-9]+", "connectRetryInterval = 300"},
         {"pingInterval = [0-9]+", "pingInterval = 2"},
         {"waitTimeout = 45000", "waitTimeout = 4000"},
         {"recoveryTimeout = 45000", "recoveryTimeout = " + std::to_string(recoveryMs)}});
    std::string cfg = readFile(dir_.path() + "/etc/pexed.cfg");
    // The sample's Connection1 lines are the pattern of every PEXED one.
    std::vector<std::string> pexed;
    const std::regex line("Connections\\\\Connection1\\\\([^\n]*)\n");
    for (std::sregex_iterator it(cfg.begin(), cfg.end(), line), end; it != end; ++it)
      pexed.push_back((*it)[1]);
    cfg = std::regex_replace(cfg, line, "");
    for (const Member& m : members) {
      const std::string k = std::string("Connections\\C") + m.letter + "\\";
      const std::string name = std::string("IDN") + m.letter;
      if (m.sdov) {
        cfg += k + "connectionType = \"SDOV\"\n" + k + "sdovHost = \"127.0.0.1\"\n" + k +
               "sdovPort = " + std::to_string(port(m.letter)) + "\n" + k +
               "defaultSectorName = \"REC\"\n" + k + "connectRetryInterval = 300\n" + k +
               "snapshotService = false\n" + k + "ServiceList = \"" + name + "\"\n";
      } else {
        for (const std::string& rest : pexed)
          cfg +=
              k +
              (rest.rfind("portNumber", 0) == 0 ? "portNumber = " + std::to_string(port(m.letter))
                                                : rest) +
              "\n";
        if (serviceLists) cfg += k + "ServiceList = \"" + name + "\"\n";
      }
      if (m.timeliness != 0)
        cfg += "Services\\" + name + "\\QoS\\timeliness = " + std::to_string(m.timeliness) + "\n";
    }
    dir_.write("etc/pexed.cfg", cfg + "Sessions\\SessionPEXED\\ServiceGroupList = \"GRP\"\n" +
                                    "ServiceGroups\\GRP\\ServiceList = \"" + services + "\"\n");
  }

  // Starts qhost and init; waits for `up` connections to come up (0: none).
  void startQ(int up) {
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    ASSERT_TRUE(waitFor([&] { return countFrom(0, "rec[]", "") >= up; }, 10000)) << all();
  }

  void subscribe() {
    std::string names;
    for (int i = 0; i < kItems; ++i) names += "`X." + std::to_string(i);
    ASSERT_EQ(ask("ssub[`GRP;" + names + "]").size(), names.size()) << all();
  }

  int pex(char letter, const std::string& what) {
    return qmx::test::pexsimCount(*pexsims_[letter], what);
  }
  size_t asked(const std::string& log) const {
    return qmx::test::requestsIn(dir_.path() + "/" + log).size();
  }
  // How many of the items got a record holding `part` from line `from` on.
  int itemsWithRecords(size_t from, const std::string& part) const {
    std::set<std::string> items;
    for (size_t i = from; i < lines_.size(); ++i) {
      qmx::test::FCall c;
      if (!qmx::test::parseFLine(lines_[i], &c)) continue;
      for (size_t r = 0; r < c.records.size() && r < c.items.size(); ++r)
        if (c.records[r].find(part) != std::string::npos) items.insert(c.items[r]);
    }
    return static_cast<int>(items.size());
  }
  bool allImagedSince(size_t from, const std::string& part = "", int ms = 10000) {
    return waitFor([&] { return itemsWithRecords(from, part) == kItems; }, ms);
  }
  // Waits until pexsim of `letter` has `n` open items.
  bool pexHolds(char letter, int n, int ms = 15000) {
    return qmx::test::waitUntil([&] { return pex(letter, "open items") == n; },
                                std::chrono::milliseconds(ms));
  }
  int stt(const std::string& part) const { return countFrom(0, "stt[", part); }

  std::map<char, int> ports_;
  std::map<char, std::unique_ptr<ChildProcess>> pexsims_;
  std::map<char, std::unique_ptr<SdovdProcess>> sdovds_;
};

// A better member that comes up after a worse one imaged the items takes
// them (its image, no status): when its server first reports (the session
// had not heard of it), when it comes back, and when q subscribes right
// after init while the members' connections come up (A SDOV, B PEXED).
// Before, the items stayed on the member of their first image for good.
struct ComesUp {
  const char* name;
  bool firstReport;  // A's server starts only after B imaged the items
  bool lostBefore;   // A is lost before the ssub and back after it
  bool sdovA;        // A is an sdovd, q subscribes right after init
};

void PrintTo(const ComesUp& c, std::ostream* os) { *os << c.name; }

class QHostBetterMemberUp : public QHostServiceGroupMoves,
                            public ::testing::WithParamInterface<ComesUp> {};

TEST_P(QHostBetterMemberUp, TakesTheItemsAWorseMemberImaged) {
  const ComesUp& c = GetParam();
  Watchdog dog(std::chrono::seconds(90), c.name);
  ASSERT_NO_FATAL_FAILURE(startPexsim('B'));
  if (c.sdovA) {
    ASSERT_NO_FATAL_FAILURE(startSdovd('A', "a.log", {}));
    configure({{'A', true, 0}, {'B', false, 1000}}, 3000, false);
    ASSERT_NO_FATAL_FAILURE(startQ(0));
    ASSERT_NO_FATAL_FAILURE(subscribe());
    // Each item ends on A, whichever member imaged it first.
    EXPECT_TRUE(allImagedSince(0, "IDNA.REC.X.")) << all();
    EXPECT_TRUE(pexHolds('B', 0)) << "the worse member kept items\n" << all();
    EXPECT_EQ(quitHost(), 0) << all();
    EXPECT_EQ(stt(""), 0) << all();
    return;
  }
  if (!c.firstReport) ASSERT_NO_FATAL_FAILURE(startPexsim('A'));
  configure({{'A', false, 0}, {'B', false, 1000}}, 3000, c.lostBefore);
  ASSERT_NO_FATAL_FAILURE(startQ(c.firstReport ? 1 : 2));
  if (c.lostBefore) {
    const size_t before = lines_.size();
    pexsims_['A']->say("down");
    ASSERT_TRUE(waitFor([&] { return countFrom(before, "dis[]", "") == 1; }, 10000)) << all();
  }
  ASSERT_NO_FATAL_FAILURE(subscribe());
  ASSERT_TRUE(pexHolds('B', kItems)) << all();
  ASSERT_TRUE(allImagedSince(0)) << all();
  const size_t moved = lines_.size();
  if (c.firstReport)
    ASSERT_NO_FATAL_FAILURE(startPexsim('A'));
  else
    pexsims_['A']->say("up");

  EXPECT_TRUE(pexHolds('A', kItems)) << "the better member did not take the items\n" << all();
  EXPECT_TRUE(allImagedSince(moved)) << all();
  EXPECT_TRUE(pexHolds('B', 0)) << all();
  EXPECT_EQ(quitHost(), 0) << all();
  EXPECT_EQ(stt(""), 0) << "q hears nothing of a move to a better member\n" << all();
}

INSTANTIATE_TEST_SUITE_P(Moves, QHostBetterMemberUp,
                         ::testing::Values(ComesUp{"FirstReport", true, false, false},
                                           ComesUp{"BackAfterALoss", false, true, false},
                                           ComesUp{"SubscribedRightAfterInit", false, false, true}),
                         [](const ::testing::TestParamInfo<ComesUp>& info) {
                           return std::string(info.param.name);
                         });

// An item still owed its first image by a lost member goes at once to the
// best member up, and the better member back within recoveryTimeout is
// asked and takes it. A, preferred, is an sdovd that answers 2.5 s after
// each request: it is killed while it owes the images, and back 1 s later
// (answering at once). q hears no status at all. Before, the returning
// member was never asked.
TEST_F(QHostServiceGroupMoves, AnItemOwedItsFirstImageGoesToTheBestMemberUpAndBack) {
  Watchdog dog(std::chrono::seconds(90), "owed image");
  ASSERT_NO_FATAL_FAILURE(startSdovd('A', "first.log", {"--reply-ms", "2500"}));
  ASSERT_NO_FATAL_FAILURE(startPexsim('B'));
  configure({{'A', true, 0}, {'B', false, 1000}}, 3000, true);
  ASSERT_NO_FATAL_FAILURE(startQ(2));
  ASSERT_NO_FATAL_FAILURE(subscribe());
  ASSERT_TRUE(
      qmx::test::waitUntil([&] { return asked("first.log") > 0; }, std::chrono::seconds(10)))
      << all();
  sdovds_['A']->kill();
  const auto lost = Clock::now();
  ASSERT_EQ(itemsWithRecords(0, ""), 0) << "A answered before it was lost\n" << all();
  ASSERT_TRUE(allImagedSince(0)) << "the items did not go to B\n" << all();
  EXPECT_TRUE(pexHolds('B', kItems)) << all();

  std::this_thread::sleep_until(lost + std::chrono::seconds(1));
  ASSERT_NO_FATAL_FAILURE(startSdovd('A', "again.log", {}));
  EXPECT_TRUE(
      qmx::test::waitUntil([&] { return asked("again.log") == kItems; }, std::chrono::seconds(10)))
      << "A, back, was not asked\n"
      << all();
  EXPECT_TRUE(allImagedSince(0, "IDNA.REC.X.")) << all();
  EXPECT_TRUE(pexHolds('B', 0)) << all();
  EXPECT_EQ(quitHost(), 0) << all();
  EXPECT_EQ(stt(""), 0) << all();
}

// Three members, A best, then B, then C. A lost: after recoveryTimeout the
// items go to B (stale once, then ok and B's image). Then B is lost and
// back within recoveryTimeout: B keeps the items (stale, then ok and its
// fresh image) and C is never asked. Before, the items went to C at once
// (the loss after a move was not held), and back to B when it returned.
// B's server listens again half a second after its loss; its connection is
// back at the next retry of the channel (about a second).
TEST_F(QHostServiceGroupMoves, AMemberLostAfterAMoveHoldsItsItemsForRecoveryTimeout) {
  Watchdog dog(std::chrono::seconds(90), "three members");
  constexpr int kRecoveryMs = 3000;
  for (char m : {'A', 'B', 'C'}) ASSERT_NO_FATAL_FAILURE(startPexsim(m));
  configure({{'A', false, 0}, {'B', false, 1000}, {'C', false, 2000}}, kRecoveryMs, true);
  ASSERT_NO_FATAL_FAILURE(startQ(3));
  ASSERT_NO_FATAL_FAILURE(subscribe());
  ASSERT_TRUE(pexHolds('A', kItems)) << all();
  ASSERT_TRUE(allImagedSince(0)) << all();
  EXPECT_TRUE(pexHolds('B', 0)) << all();
  EXPECT_TRUE(pexHolds('C', 0)) << all();
  const int imagesOfC = pex('C', "images");

  pexsims_['A']->say("down");
  const auto lostA = Clock::now();
  ASSERT_TRUE(waitFor([&] { return stt("Service has gone down.\";2i]") == kItems; }, 10000))
      << all();
  ASSERT_TRUE(pexHolds('B', kItems, kRecoveryMs + 10000)) << all();
  EXPECT_GE(msSince(lostA), kRecoveryMs - 300) << "moved before recoveryTimeout";
  ASSERT_TRUE(waitFor([&] { return stt(";1i]") == kItems; }, 10000)) << all();

  pexsims_['B']->say("down");
  const auto lostB = Clock::now();
  ASSERT_TRUE(waitFor([&] { return stt(";2i]") == 2 * kItems; }, 10000)) << all();
  std::this_thread::sleep_until(lostB + std::chrono::milliseconds(500));
  pexsims_['B']->say("up");
  // Its fresh images end the outage, and with it the hold.
  ASSERT_TRUE(waitFor([&] { return stt(";1i]") == 2 * kItems; }, 10000)) << all();
  ASSERT_LT(msSince(lostB), kRecoveryMs) << "B came back only after recoveryTimeout\n" << all();
  EXPECT_EQ(pex('C', "images"), imagesOfC) << "C was asked\n" << all();
  EXPECT_EQ(pex('C', "open items"), 0) << all();
  EXPECT_TRUE(pexHolds('B', kItems)) << all();
  EXPECT_EQ(quitHost(), 0) << all();
  EXPECT_EQ(stt(""), 4 * kItems) << all();
}

}  // namespace
