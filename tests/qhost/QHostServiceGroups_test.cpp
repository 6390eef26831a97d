// Service groups from q: the session's ServiceGroupList names a group whose
// ServiceList holds two services, IDNA and IDNB, each served by its own
// pexsim program (connections Connection1 and Connection2), and q
// subscribes with the group's name as the service. The qhost program loads
// the front library as q does, with the shipped etc/pexed.cfg as its base.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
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
using qmx::test::Watchdog;

class QHostServiceGroups : public qmx::test::QHostConversation {
 protected:
  QHostServiceGroups() : QHostConversation(10000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qmx::qhost::reset();
  }

  // pexsim on `port` serving `service` with IBM.N and `extra`.
  std::unique_ptr<ChildProcess> server(int port, const std::string& service,
                                       const std::string& extra = "") {
    const std::string src = QMX_SOURCE_DIR;
    auto s = std::make_unique<ChildProcess>(
        PEXSIM_PROGRAM,
        std::vector<std::string>{"--port", std::to_string(port), "--be-port", "off", "--rate", "5",
                                 "--field-file", src + "/etc/appendix_a", "--enum-file",
                                 src + "/etc/enumtype.def", "--service",
                                 service + ":IBM.N" + (extra.empty() ? "" : "," + extra)},
        dir_.path());
    EXPECT_EQ(qmx::test::bannerPort(*s), port) << s->all();
    return s;
  }

  // The sample with Connection1 to portA and Connection2 to portB, the group
  // GRP of IDNA and IDNB, and `extra` lines after it.
  void configure(
      int portA, int portB, const std::string& extra = "",
      const std::string& groupLines = "ServiceGroups\\GRP\\ServiceList = \"IDNA,IDNB\"\n") {
    qmx::test::writeSampleConfig(
        dir_, "pexed.cfg",
        {{"portNumber = [0-9]+", "portNumber = " + std::to_string(portA)},
         {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"},
         {"connectionList = \"Connection1\"", "connectionList = \"Connection1,Connection2\""},
         {"waitTimeout = 45000", "waitTimeout = 3000"},
         {"recoveryTimeout = 45000", "recoveryTimeout = 3000"}});
    std::string cfg = readFile(dir_.path() + "/etc/pexed.cfg");
    std::string second;
    const std::regex line("Connections\\\\Connection1\\\\([^\n]*)\n");
    for (std::sregex_iterator it(cfg.begin(), cfg.end(), line), end; it != end; ++it) {
      std::string rest = (*it)[1];
      if (rest.rfind("portNumber", 0) == 0) rest = "portNumber = " + std::to_string(portB);
      second += "Connections\\Connection2\\" + rest + "\n";
    }
    dir_.write(
        "etc/pexed.cfg",
        cfg + second + "Sessions\\SessionPEXED\\ServiceGroupList = \"GRP\"\n" + groupLines + extra);
  }

  static int count(ChildProcess& s, const char* what) {
    s.say("status");
    const std::string l = s.lineWith(what, 5000);
    std::smatch m;
    if (!std::regex_search(l, m, std::regex(std::string(what) + " ([0-9]+)"))) return -1;
    return std::stoi(m[1]);
  }
  static int openItems(ChildProcess& s) { return count(s, "open items"); }
  static bool waitSession(ChildProcess& s) {
    return qmx::test::waitUntil([&] { return count(s, "sessions") >= 1; }, std::chrono::seconds(8));
  }

  // Starts A, then B once A's connection is up: B's service reports last.
  void startInOrder(std::unique_ptr<ChildProcess>* a, std::unique_ptr<ChildProcess>* b,
                    const std::string& extraA, const std::string& extraB,
                    const std::string& config = "") {
    const int portA = qmx::test::freePort(), portB = qmx::test::freePort();
    ASSERT_GT(portA, 0);
    ASSERT_GT(portB, 0);
    *a = server(portA, "IDNA", extraA);
    configure(portA, portB, config);
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    ASSERT_NE(next("rec[]"), "") << all();
    ASSERT_TRUE(waitSession(**a));
    *b = server(portB, "IDNB", extraB);
    ASSERT_TRUE(waitSession(**b));
    // Its services reach the session just after the session starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // The next stt of `item`, "" after ms.
  std::string sttOf(const std::string& item, int ms = 5000) {
    return next("stt[`" + item + ";", ms);
  }
};

// A group of ServiceGroupList that cannot be used fails init with one q
// line naming it, as a connection that cannot start does; before, init
// succeeded and the group's items waited for waitTimeout.
TEST_F(QHostServiceGroups, AGroupWithoutConfigurationOrServiceListFailsInitNamingIt) {
  Watchdog dog(std::chrono::seconds(60), "group refusals");
  struct Row {
    const char* name;
    const char* groupLines;
    const char* error;
  };
  const Row rows[] = {
      {"no tree", "ServiceGroups\\OTHER\\ServiceList = \"IDNA\"\n",
       "'Service group 'GRP' of ServiceGroupList has no configuration (ServiceGroups\\\\GRP)"},
      {"no ServiceList", "ServiceGroups\\GRP\\Contributor = \"IDNA\"\n",
       "'Service group 'GRP' of ServiceGroupList has no ServiceList "
       "(ServiceGroups\\\\GRP\\\\ServiceList) "
       "naming a service"},
      {"empty ServiceList", "ServiceGroups\\GRP\\ServiceList = \"\"\n",
       "'Service group 'GRP' of ServiceGroupList has no ServiceList "
       "(ServiceGroups\\\\GRP\\\\ServiceList) "
       "naming a service"},
      {"blank ServiceList", "ServiceGroups\\GRP\\ServiceList = \" \"\n",
       "'Service group 'GRP' of ServiceGroupList has no ServiceList "
       "(ServiceGroups\\\\GRP\\\\ServiceList) "
       "naming a service"},
  };
  const int nowhere = qmx::test::freePort();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    configure(nowhere, nowhere, "", r.groupLines);
    int status = -1;
    const std::vector<std::string> lines =
        qmx::test::runQHost(dir_, {"init[\"field\"]", "init[\"field\"]"}, &status);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("init[\"field\"] -> ") + r.error)
        << qmx::test::joinedLines(lines, 200);
    // Refused again: nothing was left running.
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(status, 0);
  }
}

// Members of equal quality of service: a new item goes to the member that
// reported last (IDNB here). A member lost moves its items to the other
// (stale, then ok with the other's image); when it comes back, the items
// stay where they are and q is told nothing.
TEST_F(QHostServiceGroups, ItemsGoToTheLatestMemberAndMoveWhenItIsLost) {
  Watchdog dog(std::chrono::seconds(60), "member lost and back");
  std::unique_ptr<ChildProcess> a, b;
  ASSERT_NO_FATAL_FAILURE(startInOrder(&a, &b, "", ""));
  EXPECT_EQ(ask("ssub[`GRP;`IBM.N]"), "`IBM.N") << all();
  EXPECT_NE(next("f[", 5000), "") << all();
  EXPECT_EQ(openItems(*b), 1) << all();
  EXPECT_EQ(openItems(*a), 0) << all();

  b->say("down");
  EXPECT_EQ(sttOf("IBM.N"), "stt[`IBM.N;`$\"Service has gone down.\";2i]") << all();
  const std::string ok = sttOf("IBM.N");
  EXPECT_NE(ok.find(";1i]"), std::string::npos) << all();
  ASSERT_TRUE(qmx::test::waitUntil([&] { return openItems(*a) == 1; }, std::chrono::seconds(5)))
      << all();

  b->say("up");
  ASSERT_TRUE(waitSession(*b));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(openItems(*a), 1) << all();
  EXPECT_EQ(openItems(*b), 0) << all();
  EXPECT_EQ(quitHost(), 0) << all();
  int stt = 0;
  for (const std::string& l : lines_) stt += l.rfind("stt[", 0) == 0;
  EXPECT_EQ(stt, 2) << all();
}

// A better quality of service makes a member preferred whatever the order
// in which the members reported.
TEST_F(QHostServiceGroups, ABetterQualityOfServiceMakesAMemberPreferred) {
  Watchdog dog(std::chrono::seconds(60), "preferred member");
  std::unique_ptr<ChildProcess> a, b;
  ASSERT_NO_FATAL_FAILURE(startInOrder(&a, &b, "", "", "Services\\IDNB\\QoS\\timeliness = 1000\n"));
  EXPECT_EQ(ask("ssub[`GRP;`IBM.N]"), "`IBM.N") << all();
  EXPECT_NE(next("f[", 5000), "") << all();
  EXPECT_EQ(openItems(*a), 1) << all();
  EXPECT_EQ(openItems(*b), 0) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// A member's "Item not found" (state 3) ends the item: the other member,
// which has it, is never asked.
TEST_F(QHostServiceGroups, ItemNotFoundFromAMemberEndsTheItem) {
  Watchdog dog(std::chrono::seconds(60), "member closes");
  std::unique_ptr<ChildProcess> a, b;
  ASSERT_NO_FATAL_FAILURE(startInOrder(&a, &b, "VOD.L", ""));
  // IDNB, asked first, does not have VOD.L.
  EXPECT_EQ(ask("ssub[`GRP;`VOD.L]"), "`VOD.L") << all();
  EXPECT_EQ(sttOf("VOD.L"), "stt[`VOD.L;`$\"Item not found\";3i]") << all();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(openItems(*a), 0) << "the other member was asked\n" << all();
  EXPECT_EQ(quitHost(), 0) << all();
  int records = 0;
  for (const std::string& l : lines_) records += l.rfind("f[", 0) == 0;
  EXPECT_EQ(records, 0) << all();
}

// A member's closing status that allows another try (state 4) moves the
// item on to the next member. Two concentrators: IDNA's (preferred by its
// quality of service) drops the connection on every request, so its
// request fails with state 4; IDNB's then answers with the image, and q
// hears only that the item goes on (state 5) before it.
TEST_F(QHostServiceGroups, AClosingStatusThatAllowsAnotherTryMovesTheItemOn) {
  Watchdog dog(std::chrono::seconds(60), "state 4 moves on");
  auto concentrator = [](const std::string& feed, bool drops) {
    std::vector<std::string> args{"--disc-port", "0", "--update-ms", "0",
                                  "--subjects",  "0", "--subject",   feed + ".REC.X.N"};
    if (drops) {
      args.push_back("--drop-after");
      args.push_back("1");
    }
    return std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, args);
  };
  auto a = concentrator("IDNA", true);
  auto b = concentrator("IDNB", false);
  ASSERT_GT(a->port(), 0);
  ASSERT_GT(b->port(), 0);
  qmx::test::writeSampleConfig(
      dir_, "sdov.cfg",
      {{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(a->port())},
       {"connectionList = \"Connection1\"", "connectionList = \"Connection1,Connection2\""},
       {"connectRetryInterval = 15000", "connectRetryInterval = 300"},
       {"ServiceList = \"IDN,WSV_CHOICEWIRE\"", "ServiceList = \"IDNA\""}});
  const std::string k = "Connections\\Connection2\\";
  dir_.write("etc/pexed.cfg",
             readFile(dir_.path() + "/etc/pexed.cfg") + k + "connectionType = \"SDOV\"\n" + k +
                 "sdovHost = \"127.0.0.1\"\n" + k + "sdovPort = " + std::to_string(b->port()) +
                 "\n" + k + "defaultSectorName = \"REC\"\n" + k + "connectRetryInterval = 300\n" +
                 k + "snapshotService = true\n" + k + "ServiceList = \"IDNB\"\n" +
                 "Services\\IDNB\\QoS\\timeliness = 1000\n" +
                 "Sessions\\SessionPEXED\\ServiceGroupList = \"GRP\"\n" +
                 "ServiceGroups\\GRP\\ServiceList = \"IDNA,IDNB\"\n");
  startHost();
  ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
  for (int up = 2; up > 0; --up) ASSERT_NE(next("rec[]", 8000), "") << all();
  EXPECT_EQ(ask("ssub[`GRP;`X.N]"), "`X.N") << all();
  const std::string moved = sttOf("X.N", 8000);
  EXPECT_NE(moved.find("Snapshot request to the concentrator failed for IDNA.REC.X.N"),
            std::string::npos)
      << all();
  EXPECT_NE(moved.find(";5i]"), std::string::npos) << all();
  EXPECT_NE(next("f[", 8000), "") << "the next member was not asked\n" << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace
