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
#include <cstdio>
#include <iostream>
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

  void subscribe(int items = kItems) {
    std::string names;
    for (int i = 0; i < items; ++i) names += "`X." + std::to_string(i);
    ASSERT_EQ(ask("ssub[`GRP;" + names + "]", 20000).size(), names.size()) << all();
  }

  int pex(char letter, const std::string& what) {
    return qmx::test::pexsimCount(*pexsims_[letter], what);
  }
  size_t asked(const std::string& log) const {
    return qmx::test::requestsIn(dir_.path() + "/" + log).size();
  }
  // The items of the group (X.<n>) sdovd was asked for in `log`.
  size_t askedItems(const std::string& log) const {
    size_t n = 0;
    for (const auto& r : qmx::test::requestsIn(dir_.path() + "/" + log))
      n += r.first.find(".REC.X.") != std::string::npos;
    return n;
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

  // A fresh run of two members of equal quality, IDNA and IDNB, each named
  // in its connection's ServiceList, listed in `listed` order (by letter),
  // both servers up (sdovd logging to A<log> and B<log>); q not started.
  void startEqualMembers(bool sdov, const char* listed, const std::string& log) {
    lines_.clear();
    answered_ = taken_ = 0;
    pexsims_.clear();
    sdovds_.clear();
    ports_.clear();
    for (char m : {'A', 'B'}) {
      if (sdov)
        ASSERT_NO_FATAL_FAILURE(startSdovd(m, std::string(1, m) + log, {}));
      else
        ASSERT_NO_FATAL_FAILURE(startPexsim(m));
    }
    configure({{listed[0], sdov, 0}, {listed[1], sdov, 0}}, 3000, true);
  }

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
  // B's return (its server up half a second after its loss, then its fresh
  // images) must fall within recoveryTimeout: it takes a second or two,
  // several on a loaded machine; three times that.
  constexpr int kRecoveryMs = 6000;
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
  const long backMs = msSince(lostB);
  std::printf("B lost and back: its items ok again %ld ms after the loss\n", backMs);
  ASSERT_LT(backMs, kRecoveryMs) << "B came back only after recoveryTimeout\n" << all();
  EXPECT_EQ(pex('C', "images"), imagesOfC) << "C was asked\n" << all();
  EXPECT_EQ(pex('C', "open items"), 0) << all();
  EXPECT_TRUE(pexHolds('B', kItems)) << all();
  EXPECT_EQ(quitHost(), 0) << all();
  EXPECT_EQ(stt(""), 4 * kItems) << all();
}

// A better member that comes up while a worse one serves the items and is
// lost before its images reach q (its server killed as soon as q hears its
// connection's rec[]): the items it was only asked for stay with the worse
// member, which never stopped, and q hears no status of them. Before, many
// items heard "Service has gone down." and, a moment later, ok before the
// worse member's next update, with no image. 500 items; the better member
// A is a pexsim or an sdovd, the worse one B a pexsim.
struct LostBeforeImages {
  const char* name;
  bool sdovA;
};

void PrintTo(const LostBeforeImages& c, std::ostream* os) { *os << c.name; }

class QHostBetterMemberLostBeforeImages : public QHostServiceGroupMoves,
                                          public ::testing::WithParamInterface<LostBeforeImages> {};

TEST_P(QHostBetterMemberLostBeforeImages, LeavesTheWorseMemberServingAndQHearsNothing) {
  const LostBeforeImages& c = GetParam();
  Watchdog dog(std::chrono::seconds(120), c.name);
  constexpr int kMany = 500;
  ASSERT_NO_FATAL_FAILURE(startPexsim('B'));
  configure({{'A', c.sdovA, 0}, {'B', false, 1000}}, 3000, true);
  ASSERT_NO_FATAL_FAILURE(startQ(1));
  ASSERT_NO_FATAL_FAILURE(subscribe(kMany));
  ASSERT_TRUE(pexHolds('B', kMany, 30000)) << all();
  ASSERT_TRUE(waitFor([&] { return itemsWithRecords(0, "") == kMany; }, 30000)) << all();

  // What q heard of each item in lines [from, to): 'u' for a pexsim update
  // (a record without field 1), 'i' for any other record (an image), and
  // each status's state digit.
  auto heard = [this](size_t from, size_t to) {
    std::map<std::string, std::string> out;
    static const std::regex status("^stt\\[`([^;]+);.*;([0-9])i\\]$");
    for (size_t i = from; i < to && i < lines_.size(); ++i) {
      std::smatch m;
      if (std::regex_search(lines_[i], m, status)) {
        out[m[1]] += m[2].str();
        continue;
      }
      qmx::test::FCall f;
      if (!qmx::test::parseFLine(lines_[i], &f)) continue;
      for (size_t r = 0; r < f.records.size() && r < f.items.size(); ++r) {
        const std::string& x = f.records[r];
        const bool update = x.rfind("316\x1d", 0) == 0 && x.find(
                                                              "\x1e"
                                                              "1\x1f") == std::string::npos;
        out[f.items[r]] += update ? 'u' : 'i';
      }
    }
    return out;
  };
  // An item A imaged is A's: lost, it is stale once, held, then ok and B's
  // image; any other item hears B's updates and nothing else.
  const std::regex held("^u*iu*21iu*$"), kept("^u*$");

  // A comes up and is killed at once, up to three times, until a round
  // finds A imaged some items before its loss: its requests for the others
  // were then on their way, which is the case shown. PEXED: killed as soon
  // as q hears its connection's rec[]; SDOV: as soon as sdovd logs the
  // first item asked of it (its connection is up before the session asks).
  int imagedByA = 0;
  for (int round = 0; round < 3 && imagedByA == 0; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    const size_t before = lines_.size();
    const std::string log = "a" + std::to_string(round) + ".log";
    if (c.sdovA)
      ASSERT_NO_FATAL_FAILURE(startSdovd('A', log, {}));
    else
      ASSERT_NO_FATAL_FAILURE(startPexsim('A'));
    const long rec = find(
        before, [](const std::string& l) { return l.rfind("rec[]", 0) == 0; }, 15000);
    ASSERT_GE(rec, 0) << all();
    if (c.sdovA) {
      qmx::test::waitUntil([&] { return askedItems(log) > 0; }, std::chrono::seconds(10));
      sdovds_['A']->kill();
    } else {
      pexsims_['A']->stop(SIGKILL);
    }
    // The loss reaches q (dis[]); then each item has B's data after it, and
    // each item A imaged has had its hold.
    const long dis = find(
        static_cast<size_t>(rec), [](const std::string& l) { return l.rfind("dis[]", 0) == 0; },
        15000);
    ASSERT_GE(dis, 0) << all();
    const size_t from = static_cast<size_t>(rec) + 1, lost = static_cast<size_t>(dis) + 1;
    auto settled = [&] {
      const auto all = heard(from, lines_.size()), after = heard(lost, lines_.size());
      if (all.size() != static_cast<size_t>(kMany)) return false;
      for (const auto& item : all)
        if (!std::regex_match(item.second, held) &&
            !(std::regex_match(item.second, kept) && after.count(item.first) != 0))
          return false;
      return true;
    };
    waitFor(settled, 20000);
    std::string wrong;
    for (const auto& item : heard(from, lines_.size())) {
      if (std::regex_match(item.second, held))
        ++imagedByA;
      else if (!std::regex_match(item.second, kept))
        wrong += " " + item.first + ":" + item.second;
    }
    ASSERT_EQ(wrong, "") << "q heard of an outage of a stream that never stopped\n" << all();
    std::cout << "[ info ] round " << round + 1 << ": items A imaged before its loss " << imagedByA
              << " of " << kMany << "\n";
  }
  EXPECT_EQ(pex('B', "open items"), kMany) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(Roads, QHostBetterMemberLostBeforeImages,
                         ::testing::Values(LostBeforeImages{"PexedA", false},
                                           LostBeforeImages{"SdovA", true}),
                         [](const ::testing::TestParamInfo<LostBeforeImages>& info) {
                           return std::string(info.param.name);
                         });

// Members of equal quality, each named in its connection's ServiceList,
// both servers up before init: the member of the connection listed last in
// connectionList takes the items, on every run and with either order of
// the list. Before, the member whose connection's first report reached the
// session first lost out, which changed from run to run (PEXED members on
// pexsim, SDOV members on sdovd).
TEST_F(QHostServiceGroupMoves, EqualMembersFollowConnectionListOnEveryRun) {
  Watchdog dog(std::chrono::seconds(240), "equal members");
  struct Row {
    const char* name;
    bool sdov;
    const char* listed;  // connectionList, by member letter
  };
  const Row rows[] = {
      {"pexsim, listed A,B", false, "AB"},
      {"pexsim, listed B,A", false, "BA"},
      {"sdovd, listed A,B", true, "AB"},
      {"sdovd, listed B,A", true, "BA"},
  };
  constexpr int kRuns = 3;
  for (const Row& r : rows) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(r.name) + ", run " + std::to_string(run + 1));
      const std::string log = std::string(r.listed) + std::to_string(run) + ".log";
      ASSERT_NO_FATAL_FAILURE(startEqualMembers(r.sdov, r.listed, log));
      ASSERT_NO_FATAL_FAILURE(startQ(2));
      // Both members are up in the session before q asks for the items.
      for (const char* service : {"IDNA", "IDNB"})
        ASSERT_TRUE(waitServiceAnswers(service, "ABSENT", "Item not found", 10000)) << all();
      const size_t asked = lines_.size();
      ASSERT_NO_FATAL_FAILURE(subscribe());
      ASSERT_TRUE(allImagedSince(asked, r.sdov ? ".REC.X."
                                               : "\x1d"
                                                 "X."))
          << all();
      const char last = r.listed[1], first = r.listed[0];
      if (r.sdov) {
        // The member's subjects, asked of either concentrator.
        auto askedOf = [&](char member) {
          size_t n = 0;
          for (char server : {'A', 'B'})
            for (const auto& q : qmx::test::requestsIn(dir_.path() + "/" + server + log))
              n += q.first.rfind(std::string("IDN") + member + ".REC.X.", 0) == 0;
          return n;
        };
        const std::string logs =
            readFile(dir_.path() + "/A" + log) + "--\n" + readFile(dir_.path() + "/B" + log);
        EXPECT_EQ(askedOf(last), static_cast<size_t>(kItems)) << logs << all();
        EXPECT_EQ(askedOf(first), 0u) << logs << all();
      } else {
        // Each pexsim also holds the item it was asked for directly.
        EXPECT_EQ(pex(last, "open items"), kItems + 1) << all();
        EXPECT_EQ(pex(first, "open items"), 1) << all();
      }
      EXPECT_EQ(quitHost(), 0) << all();
    }
  }
}

// The same members, q subscribing as a script does: right after init, or
// 300 ms after it, without waiting for the members to come up. The items
// end on the member of the connection listed last, on every run and with
// either order of the list, whichever server reported first and whichever
// member imaged them first (it may be the other one, and then the member
// ahead takes them within the session's start). Before, with ssub right
// after init the member whose connection came up first kept the items
// (PEXED: IDNA 10 runs of 10 with "CA,CB").
TEST_F(QHostServiceGroupMoves, EqualMembersFollowConnectionListWhenQSubscribesAtOnce) {
  Watchdog dog(std::chrono::seconds(240), "equal members at once");
  struct Row {
    const char* name;
    bool sdov;
    const char* listed;  // connectionList, by member letter
    int afterInitMs;
  };
  const Row rows[] = {
      {"pexsim, listed A,B, at once", false, "AB", 0},
      {"pexsim, listed B,A, at once", false, "BA", 0},
      {"pexsim, listed A,B, 300 ms", false, "AB", 300},
      {"pexsim, listed B,A, 300 ms", false, "BA", 300},
      {"sdovd, listed A,B, at once", true, "AB", 0},
      {"sdovd, listed B,A, at once", true, "BA", 0},
      {"sdovd, listed A,B, 300 ms", true, "AB", 300},
      {"sdovd, listed B,A, 300 ms", true, "BA", 300},
  };
  constexpr int kRuns = 2;
  for (const Row& r : rows) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(r.name) + ", run " + std::to_string(run + 1));
      const std::string log =
          std::string(r.listed) + std::to_string(r.afterInitMs) + std::to_string(run) + ".log";
      ASSERT_NO_FATAL_FAILURE(startEqualMembers(r.sdov, r.listed, log));
      startHost();
      ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
      if (r.afterInitMs > 0) readFor(r.afterInitMs);
      ASSERT_NO_FATAL_FAILURE(subscribe());
      const char last = r.listed[1], first = r.listed[0];
      if (r.sdov) {
        // Each item's last record is the member's own subject.
        const std::string mine = std::string("IDN") + last + ".REC.X.";
        auto lastRecordsOfLast = [&] {
          std::map<std::string, std::string> lastOf;
          for (const std::string& l : lines_) {
            qmx::test::FCall c;
            if (!qmx::test::parseFLine(l, &c)) continue;
            for (size_t i = 0; i < c.records.size() && i < c.items.size(); ++i)
              lastOf[c.items[i]] = c.records[i];
          }
          int n = 0;
          for (const auto& e : lastOf) n += e.second.find(mine) != std::string::npos;
          return n;
        };
        EXPECT_TRUE(waitFor([&] { return lastRecordsOfLast() == kItems; }, 10000))
            << "the items did not end on IDN" << last << "\n"
            << all();
      } else {
        EXPECT_TRUE(pexHolds(last, kItems, 10000)) << all();
        EXPECT_TRUE(pexHolds(first, 0, 10000)) << all();
      }
      EXPECT_EQ(quitHost(), 0) << all();
      EXPECT_EQ(stt(""), 0) << "q hears nothing of the move\n" << all();
    }
  }
}

}  // namespace
