// Service groups from q: the session's ServiceGroupList names a group whose
// ServiceList holds two services, IDNA and IDNB, each served by its own
// pexsim program (connections Connection1 and Connection2), and q
// subscribes with the group's name as the service; and a group of members on
// two roads, IDNA from pexsim and IDNB from the concentrator stand-in sdovd.
// The qhost program loads the front library as q does, with the shipped
// etc/pexed.cfg as its base.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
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
using qmx::test::SdovdProcess;
using qmx::test::Watchdog;

// How the two servers and their connections are set up: which server starts
// first, the order of connectionList, and whether each connection names its
// service in its ServiceList.
struct Order {
  bool bFirst = false;
  bool listReversed = false;
  bool serviceLists = false;
};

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
      const std::string& groupLines = "ServiceGroups\\GRP\\ServiceList = \"IDNA,IDNB\"\n",
      const Order& order = Order()) {
    qmx::test::writeSampleConfig(
        dir_, "pexed.cfg",
        {{"portNumber = [0-9]+", "portNumber = " + std::to_string(portA)},
         {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"},
         {"connectionList = \"Connection1\"", order.listReversed
                                                  ? "connectionList = \"Connection2,Connection1\""
                                                  : "connectionList = \"Connection1,Connection2\""},
         {"waitTimeout = 45000", "waitTimeout = 3000"},
         {"recoveryTimeout = 45000", "recoveryTimeout = 3000"}});
    std::string cfg = readFile(dir_.path() + "/etc/pexed.cfg");
    if (order.serviceLists)
      cfg +=
          "Connections\\Connection1\\ServiceList = \"IDNA\"\n"
          "Connections\\Connection2\\ServiceList = \"IDNB\"\n";
    std::string second;
    const std::regex line("Connections\\\\Connection1\\\\([^\n]*)\n");
    for (std::sregex_iterator it(cfg.begin(), cfg.end(), line), end; it != end; ++it) {
      std::string rest = (*it)[1];
      if (rest.rfind("portNumber", 0) == 0) rest = "portNumber = " + std::to_string(portB);
      if (rest.rfind("ServiceList", 0) == 0) continue;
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

  // Starts A, then B once A's service is up in the session: B's service
  // reports last (the other way round with order.bFirst).
  void startInOrder(std::unique_ptr<ChildProcess>* a, std::unique_ptr<ChildProcess>* b,
                    const std::string& extraA, const std::string& extraB,
                    const std::string& config = "", const Order& order = Order()) {
    const int portA = qmx::test::freePort(), portB = qmx::test::freePort();
    ASSERT_GT(portA, 0);
    ASSERT_GT(portB, 0);
    std::unique_ptr<ChildProcess>* first = order.bFirst ? b : a;
    std::unique_ptr<ChildProcess>* second = order.bFirst ? a : b;
    *first = order.bFirst ? server(portB, "IDNB", extraB) : server(portA, "IDNA", extraA);
    configure(portA, portB, config, "ServiceGroups\\GRP\\ServiceList = \"IDNA,IDNB\"\n", order);
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    // A server's service reaches the session only after its connection is
    // up (a service no ServiceList names is heard of only then), and which
    // member takes the item depends on it: the second server starts once
    // the first one's service has answered, and both have before q asks.
    ASSERT_NE(next("rec[]"), "") << all();
    ASSERT_TRUE(waitSession(**first));
    ASSERT_TRUE(serviceUp(order.bFirst ? "IDNB" : "IDNA")) << all();
    *second = order.bFirst ? server(portA, "IDNA", extraA) : server(portB, "IDNB", extraB);
    ASSERT_TRUE(waitSession(**second));
    ASSERT_NE(next("rec[]", 8000), "") << all();
    ASSERT_TRUE(serviceUp(order.bFirst ? "IDNA" : "IDNB")) << all();
  }

  // Waits until `service` answers a request for an item its server does
  // not have.
  bool serviceUp(const std::string& service) {
    return waitServiceAnswers(service, kAbsent, "Item not found", 10000);
  }
  static constexpr const char* kAbsent = "ABSENT.N";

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
    EXPECT_EQ(status, 3);  // both inits were refused
  }
}

// Members of equal quality of service: the members are ordered by when the
// session first heard of each, the last first. A connection names its
// services in its ServiceList: the session hears of them as init starts
// the connections, in the order of connectionList, so a new item goes to
// the member of the connection listed last, whichever server came up
// first. Without a ServiceList a service is first heard of when its server
// reports it: the item goes to the member whose server came up last. A
// member lost moves its items to the other at once (stale, then ok with the
// other's image); when it comes back, the items stay where they are and q
// is told nothing.
TEST_F(QHostServiceGroups, AmongEqualMembersTheLastHeardOfTakesTheItemAndItMovesWhenItIsLost) {
  Watchdog dog(std::chrono::seconds(120), "equal members");
  struct Row {
    const char* name;
    Order order;
    bool toA;
    bool lose;  // the member is lost and comes back
  };
  const Row rows[] = {
      {"lists, A up first, listed A,B", {false, false, true}, false, true},
      {"lists, B up first, listed A,B", {true, false, true}, false, false},
      {"lists, A up first, listed B,A", {false, true, true}, true, false},
      {"lists, B up first, listed B,A", {true, true, true}, true, true},
      {"no lists, A up first, listed B,A", {false, true, false}, false, false},
      {"no lists, B up first, listed A,B", {true, false, false}, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    lines_.clear();
    answered_ = taken_ = 0;
    std::unique_ptr<ChildProcess> a, b;
    ASSERT_NO_FATAL_FAILURE(startInOrder(&a, &b, "", "", "", r.order));
    ChildProcess& to = r.toA ? *a : *b;
    ChildProcess& other = r.toA ? *b : *a;
    EXPECT_EQ(ask("ssub[`GRP;`IBM.N]"), "`IBM.N") << all();
    EXPECT_NE(next("f[", 5000), "") << all();
    EXPECT_EQ(openItems(to), 1) << all();
    EXPECT_EQ(openItems(other), 0) << all();
    if (!r.lose) {
      EXPECT_EQ(quitHost(), 0) << all();
      continue;
    }

    to.say("down");
    EXPECT_EQ(sttOf("IBM.N"), "stt[`IBM.N;`$\"Service has gone down.\";2i]") << all();
    const std::string ok = sttOf("IBM.N");
    EXPECT_NE(ok.find(";1i]"), std::string::npos) << all();
    ASSERT_TRUE(
        qmx::test::waitUntil([&] { return openItems(other) == 1; }, std::chrono::seconds(5)))
        << all();

    to.say("up");
    ASSERT_TRUE(waitSession(to));
    ASSERT_TRUE(serviceUp(r.toA ? "IDNA" : "IDNB")) << all();
    readFor(800);
    EXPECT_EQ(openItems(other), 1) << all();
    EXPECT_EQ(openItems(to), 0) << all();
    EXPECT_EQ(quitHost(), 0) << all();
    EXPECT_EQ(countFrom(0, "stt[`IBM.N;", ""), 2) << all();
  }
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

// A PEXED member (IDNA, pexsim serving the items asked, on connection CA) and an
// SDOV member (IDNB, sdovd holding 600 subjects, on CB) of one group, the
// items asked of the group in one call, 500 of them.
class QHostMixedGroup : public qmx::test::QHostConversation {
 protected:
  static constexpr int kItems = 500;
  static constexpr int kRecoveryMs = 2500;

  QHostMixedGroup() : QHostConversation(10000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qmx::qhost::reset();
    pexPort_ = qmx::test::freePort();
    ASSERT_GT(pexPort_, 0);
  }

  void startPexsim() {
    const std::string src = QMX_SOURCE_DIR;
    std::string served = "IDNA:X.0";
    for (int i = 1; i < kItems; ++i) served += ",X." + std::to_string(i);
    pexsim_ = std::make_unique<ChildProcess>(
        PEXSIM_PROGRAM,
        std::vector<std::string>{"--port", std::to_string(pexPort_), "--be-port", "off", "--rate",
                                 "0.1", "--field-file", src + "/etc/appendix_a", "--enum-file",
                                 src + "/etc/enumtype.def", "--service", served},
        dir_.path());
    ASSERT_EQ(qmx::test::bannerPort(*pexsim_), pexPort_) << pexsim_->all();
  }

  // sdovd on `port` (0: any free one), its requests logged to `log`.
  void startSdovd(int port, const std::string& log) {
    sdovd_ = std::make_unique<SdovdProcess>(
        SDOVD_PROGRAM,
        std::vector<std::string>{"--port", std::to_string(port), "--disc-port", "0", "--subjects",
                                 "600", "--prefix", "IDNB.REC.X.", "--update-ms", "0",
                                 "--request-log", dir_.path() + "/" + log});
    ASSERT_GT(sdovd_->port(), 0);
    if (port == 0) sdovPort_ = sdovd_->port();
  }

  // The sample with CA (PEXED, IDNA) and CB (SDOV, IDNB) listed in that
  // order, the group GRP of both, and `extra` lines after it.
  void configure(const std::string& extra) {
    qmx::test::writeSampleConfig(
        dir_, "pexed.cfg",
        {{"portNumber = [0-9]+", "portNumber = " + std::to_string(pexPort_)},
         {"connectRetryInterval = [0-9]+", "connectRetryInterval = " + std::to_string(pexRetryMs_)},
         {"connectionList = \"Connection1\"", "connectionList = \"CA,CB\""},
         {"Connection1", "CA"},
         {"waitTimeout = 45000", "waitTimeout = 3000"},
         {"recoveryTimeout = 45000", "recoveryTimeout = " + std::to_string(recoveryMs_)}});
    const std::string b = "Connections\\CB\\";
    dir_.write(
        "etc/pexed.cfg",
        readFile(dir_.path() + "/etc/pexed.cfg") + "Connections\\CA\\ServiceList = \"IDNA\"\n" + b +
            "connectionType = \"SDOV\"\n" + b + "sdovHost = \"127.0.0.1\"\n" + b +
            "sdovPort = " + std::to_string(sdovPort_) + "\n" + b + "defaultSectorName = \"REC\"\n" +
            b + "connectRetryInterval = 300\n" + b + "snapshotService = false\n" + b +
            "ServiceList = \"IDNB\"\n" + "Sessions\\SessionPEXED\\ServiceGroupList = \"GRP\"\n" +
            "ServiceGroups\\GRP\\ServiceList = \"IDNA,IDNB\"\n" + extra);
  }

  // Starts both servers and q, and asks for `items` items of `service` (the
  // group by default) in one call.
  void start(const std::string& extra, int items = kItems, const std::string& service = "GRP") {
    ASSERT_NO_FATAL_FAILURE(startPexsim());
    ASSERT_NO_FATAL_FAILURE(startSdovd(0, "first.log"));
    configure(extra);
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    for (int up = 2; up > 0; --up) ASSERT_NE(next("rec[]", 8000), "") << all();
    // The services reach the session only after their connections are up.
    for (const char* service : {"IDNA", "IDNB"})
      ASSERT_TRUE(waitServiceAnswers(service, "ABSENT", "Item not found", 10000)) << all();
    std::string names;
    for (int i = 0; i < items; ++i) names += "`X." + std::to_string(i);
    ASSERT_NE(ask("ssub[`" + service + ";" + names + "]", 20000), "") << all();
  }

  int pexItems() {
    pexsim_->say("status");
    const std::string l = pexsim_->lineWith("open items", 5000);
    std::smatch m;
    if (!std::regex_search(l, m, std::regex("open items ([0-9]+)"))) return -1;
    return std::stoi(m[1]);
  }
  size_t sdovItems(const std::string& log) {
    size_t n = 0;
    for (const auto& asked : qmx::test::requestsIn(dir_.path() + "/" + log))
      n += asked.first.rfind("IDNB.REC.X.", 0) == 0;
    return n;
  }
  // The statuses of the items asked of the group.
  int stt(const std::string& part) const { return countFrom(0, "stt[`X.", part); }

  int recoveryMs_ = kRecoveryMs;  // the group's recoveryTimeout
  int pexRetryMs_ = 300;          // CA's connectRetryInterval
  int pexPort_ = 0;
  int sdovPort_ = 0;
  std::unique_ptr<ChildProcess> pexsim_;
  std::unique_ptr<SdovdProcess> sdovd_;
};

// docs/service-groups.md makes a member preferred by giving the other a worse quality.
// A static stream (the default) takes the quality of the member that sent
// its first image, which the worse member does not meet: before, the lost
// member kept its items for as long as it was away (stale, the other
// member never asked). Now its claim ends after recoveryTimeout: each item
// hears stale once, then ok and the other member's image; when the
// preferred member is back, being strictly better it takes its items back.
struct PreferredCase {
  const char* name;
  bool pexedPreferred;
};

void PrintTo(const PreferredCase& c, std::ostream* os) { *os << c.name; }

class QHostPreferredMemberLost : public QHostMixedGroup,
                                 public ::testing::WithParamInterface<PreferredCase> {};

TEST_P(QHostPreferredMemberLost, ItsItemsGoToTheOtherMemberAfterRecoveryTimeoutAndComeBack) {
  const PreferredCase& c = GetParam();
  Watchdog dog(std::chrono::seconds(90), c.name);
  ASSERT_NO_FATAL_FAILURE(start(c.pexedPreferred ? "Services\\IDNB\\QoS\\timeliness = 1000\n"
                                                 : "Services\\IDNA\\QoS\\timeliness = 1000\n"));
  // All on the preferred member, none on the other.
  if (c.pexedPreferred) {
    ASSERT_TRUE(
        qmx::test::waitUntil([&] { return pexItems() == kItems; }, std::chrono::seconds(15)))
        << all();
    EXPECT_EQ(sdovItems("first.log"), 0u);
  } else {
    ASSERT_TRUE(qmx::test::waitUntil([&] { return sdovItems("first.log") == kItems; },
                                     std::chrono::seconds(15)))
        << all();
    EXPECT_EQ(pexItems(), 0);
  }
  ASSERT_TRUE(waitFor([&] { return countFrom(0, "f[", "") > 0; }, 10000)) << all();

  // The preferred member is lost: stale once, with its road's text.
  const std::string staleText = c.pexedPreferred ? "Service has gone down.\";2i]"
                                                 : "Connection to the concentrator lost\";2i]";
  if (c.pexedPreferred)
    pexsim_->say("down");
  else
    sdovd_->kill();
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return stt(staleText) == kItems; }, 10000)) << all();
  // The other member takes them once recoveryTimeout has passed.
  if (c.pexedPreferred) {
    ASSERT_TRUE(qmx::test::waitUntil([&] { return sdovItems("first.log") == kItems; },
                                     std::chrono::seconds(20)))
        << all();
  } else {
    ASSERT_TRUE(
        qmx::test::waitUntil([&] { return pexItems() == kItems; }, std::chrono::seconds(20)))
        << all();
  }
  const long movedMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost)
          .count());
  EXPECT_GE(movedMs, kRecoveryMs - 500) << "moved before recoveryTimeout";
  ASSERT_TRUE(waitFor([&] { return stt(";1i]") == kItems; }, 10000)) << all();
  EXPECT_EQ(stt(";2i]"), kItems) << all();
  EXPECT_EQ(stt(";3i]") + stt(";4i]"), 0) << all();
  const std::string otherImage = c.pexedPreferred ? "IDNB.REC.X.0" : "X.0\\036";
  EXPECT_GT(countFrom(0, "f[", otherImage), 0) << all();

  // Back: the strictly better member takes its items back.
  if (c.pexedPreferred) {
    pexsim_->say("up");
    ASSERT_TRUE(
        qmx::test::waitUntil([&] { return pexItems() == kItems; }, std::chrono::seconds(15)))
        << all();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_NO_FATAL_FAILURE(startSdovd(sdovPort_, "again.log"));
    ASSERT_TRUE(qmx::test::waitUntil([&] { return sdovItems("again.log") == kItems; },
                                     std::chrono::seconds(15)))
        << all();
    ASSERT_TRUE(qmx::test::waitUntil([&] { return pexItems() == 0; }, std::chrono::seconds(10)))
        << "the worse member kept the items\n"
        << all();
  }
  EXPECT_EQ(quitHost(), 0) << all();
  EXPECT_EQ(stt(";2i]"), kItems) << all();
  // Taken back with its image alone: stale and ok once each, nothing more.
  EXPECT_EQ(stt(""), 2 * kItems) << all();
}

INSTANTIATE_TEST_SUITE_P(Roads, QHostPreferredMemberLost,
                         ::testing::Values(PreferredCase{"PexedPreferred", true},
                                           PreferredCase{"SdovPreferred", false}),
                         [](const ::testing::TestParamInfo<PreferredCase>& info) {
                           return std::string(info.param.name);
                         });

// Back before recoveryTimeout: the preferred member keeps its items (its
// images refresh them) and the other member is never asked.
TEST_F(QHostMixedGroup, APreferredMemberBackBeforeRecoveryTimeoutKeepsItsItems) {
  Watchdog dog(std::chrono::seconds(60), "back in time");
  const int items = 20;
  // The member's return (its server up, its images) must fall within
  // recoveryTimeout: a second or two, some 2.6 s seen on a machine loaded
  // many times over; three times that.
  recoveryMs_ = 8000;
  ASSERT_NO_FATAL_FAILURE(start("Services\\IDNB\\QoS\\timeliness = 1000\n", items));
  ASSERT_TRUE(qmx::test::waitUntil([&] { return pexItems() == items; }, std::chrono::seconds(10)))
      << all();
  pexsim_->say("down");
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return stt(";2i]") == items; }, 10000)) << all();
  pexsim_->say("up");
  ASSERT_TRUE(qmx::test::waitUntil([&] { return pexItems() == items; }, std::chrono::seconds(10)))
      << all();
  ASSERT_TRUE(waitFor([&] { return stt(";1i]") == items; }, 10000)) << all();
  const long backMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost)
          .count());
  std::printf("preferred member lost and back: its items ok again %ld ms after the loss\n", backMs);
  ASSERT_LT(backMs, recoveryMs_) << "the member came back only after recoveryTimeout\n" << all();
  // Past the time-out the items are still where they were.
  readFor(static_cast<int>(recoveryMs_ + 1000 - backMs) + 200);
  EXPECT_EQ(sdovItems("first.log"), 0u) << all();
  EXPECT_EQ(pexItems(), items);
  EXPECT_EQ(quitHost(), 0) << all();
  EXPECT_EQ(stt(""), 2 * items) << all();
}

// Both members lost, the worse one first: when the preferred member's
// time-out passes nothing can take the items, which stay stale. The worse
// member, back later, takes them.
TEST_F(QHostMixedGroup, BothMembersLostThenTheWorseOneBackTakesTheItems) {
  Watchdog dog(std::chrono::seconds(60), "both lost");
  const int items = 20;
  ASSERT_NO_FATAL_FAILURE(start("Services\\IDNB\\QoS\\timeliness = 1000\n", items));
  ASSERT_TRUE(qmx::test::waitUntil([&] { return pexItems() == items; }, std::chrono::seconds(10)))
      << all();
  sdovd_->kill();
  ASSERT_NE(next("dis[]", 5000), "") << all();
  pexsim_->say("down");
  ASSERT_TRUE(waitFor([&] { return stt(";2i]") == items; }, 10000)) << all();
  readFor(kRecoveryMs + 1000);
  EXPECT_EQ(stt(""), items) << "told more than stale while nothing is up\n" << all();
  ASSERT_NO_FATAL_FAILURE(startSdovd(sdovPort_, "again.log"));
  ASSERT_TRUE(qmx::test::waitUntil([&] { return sdovItems("again.log") == items; },
                                   std::chrono::seconds(10)))
      << all();
  ASSERT_TRUE(waitFor([&] { return stt(";1i]") == items; }, 10000)) << all();
  EXPECT_GT(countFrom(0, "f[", "IDNB.REC.X.0"), 0) << all();
  EXPECT_EQ(quitHost(), 0) << all();
  EXPECT_EQ(stt(""), 2 * items) << all();
}

// A PEXED server killed and started again 1.5 s later is found again within
// the connection's connectRetryInterval (500 ms) of its return: q hears
// rec[] about half a second after it at most, with its items asked on a
// service alone and of a group whose worse member (IDNB, SDOV) would take
// them at the end of their hold (recoveryTimeout 3000 from the loss). Before,
// the PEX layer's own remount delay (whole seconds) and its polling decided:
// rec[] came 1.45-1.97 s after the restart, about 3-3.5 s after the loss, and
// in about half the runs the group's items went to IDNB and back.
struct Restart {
  const char* name;
  bool group;
};

void PrintTo(const Restart& c, std::ostream* os) { *os << c.name; }

class QHostPexedRestart : public QHostMixedGroup, public ::testing::WithParamInterface<Restart> {};

TEST_P(QHostPexedRestart, ARestartedServerIsFoundAgainWithinConnectRetryInterval) {
  const Restart& c = GetParam();
  Watchdog dog(std::chrono::seconds(60), c.name);
  constexpr int kFew = 50;
  constexpr int kRetryMs = 500;
  recoveryMs_ = 3000;
  pexRetryMs_ = kRetryMs;
  ASSERT_NO_FATAL_FAILURE(
      start("Services\\IDNB\\QoS\\timeliness = 1000\n", kFew, c.group ? "GRP" : "IDNA"));
  ASSERT_TRUE(qmx::test::waitUntil([&] { return pexItems() == kFew; }, std::chrono::seconds(10)))
      << all();
  ASSERT_TRUE(waitFor([&] { return countFrom(0, "f[", "") > 0; }, 10000)) << all();

  const size_t before = lines_.size();
  pexsim_->stop(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_GE(find(
                before, [](const std::string& l) { return l.rfind("dis[]", 0) == 0; }, 10000),
            0)
      << all();
  // Started again 1.5 s after the loss (reading what q hears meanwhile).
  const long left = 1500 - static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - killed)
                                                 .count());
  if (left > 0) readFor(static_cast<int>(left));
  const size_t restarted = lines_.size();
  ASSERT_NO_FATAL_FAILURE(startPexsim());
  const auto back = std::chrono::steady_clock::now();
  ASSERT_GE(find(
                restarted, [](const std::string& l) { return l.rfind("rec[]", 0) == 0; }, 10000),
            0)
      << all();
  const long recMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back)
          .count());
  std::printf("%s: rec[] %ld ms after the restart, %ld ms after the loss\n", c.name, recMs,
              static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - killed)
                                    .count()));
  // The fault took 1450 ms at least; the retry interval and the mount's own
  // round trips take well under that.
  EXPECT_LT(recMs, 1300) << all();
  ASSERT_TRUE(waitFor([&] { return stt(";1i]") == kFew; }, 10000)) << all();
  EXPECT_EQ(pexItems(), kFew) << all();
  EXPECT_EQ(sdovItems("first.log"), 0u) << "the worse member was asked\n" << all();
  EXPECT_EQ(quitHost(), 0) << all();
  EXPECT_EQ(stt(""), 2 * kFew) << "stale and ok once each\n" << all();
}

INSTANTIATE_TEST_SUITE_P(Roads, QHostPexedRestart,
                         ::testing::Values(Restart{"Alone", false}, Restart{"InAGroup", true}),
                         [](const ::testing::TestParamInfo<Restart>& info) {
                           return std::string(info.param.name);
                         });

// A mixed group whose better member lacks some items: GRP of IDNA (an SDOV
// concentrator holding X.0 and X.1) and IDNB (pexsim, worse by its quality
// of service, serving every item at one update a second); q asks for X.0 to
// X.4 0.3 s after init, before both are up, so IDNB may be asked first. Of
// X.2..X.4, one whose image from IDNB comes before IDNA's "Item not found"
// streams from IDNB; one that hears IDNA's answer first ends with it (state
// 3), whichever member was asked first. X.0 and X.1 end on IDNA. Whatever
// the order in a run, pexsim holds open exactly the items that stream from
// IDNB: an item q was told is closed, or that moved to IDNA, is closed there
// too. Before, an item closed by IDNA's answer stayed open at pexsim. Four
// runs side by side (IDNA's answer came first for X.2 in about half the
// runs).
class MixedGroupRun : public qmx::test::QHostConversation {
 public:
  MixedGroupRun() : QHostConversation(10000) {}
  void TestBody() override {}

  void play() {
    const std::string src = QMX_SOURCE_DIR;
    pexsim_ = std::make_unique<ChildProcess>(
        PEXSIM_PROGRAM,
        std::vector<std::string>{"--port", "0", "--be-port", "off", "--rate", "1", "--field-file",
                                 src + "/etc/appendix_a", "--enum-file", src + "/etc/enumtype.def",
                                 "--service", "IDNB:*"},
        dir_.path());
    const int pexPort = qmx::test::bannerPort(*pexsim_);
    ASSERT_GT(pexPort, 0) << pexsim_->all();
    sdovd_ = std::make_unique<SdovdProcess>(
        SDOVD_PROGRAM, std::vector<std::string>{"--disc-port", "0", "--subjects", "2", "--prefix",
                                                "IDNA.REC.X.", "--update-ms", "0"});
    ASSERT_GT(sdovd_->port(), 0);
    qmx::test::writeSampleConfig(
        dir_, "pexed.cfg",
        {{"portNumber = [0-9]+", "portNumber = " + std::to_string(pexPort)},
         {"connectRetryInterval = [0-9]+", "connectRetryInterval = 300"},
         {"connectionList = \"Connection1\"", "connectionList = \"Connection1,CS\""},
         {"waitTimeout = 45000", "waitTimeout = 3000"},
         {"recoveryTimeout = 45000", "recoveryTimeout = 1000"}});
    const std::string c = "Connections\\CS\\";
    dir_.write("etc/pexed.cfg",
               readFile(dir_.path() + "/etc/pexed.cfg") +
                   "Connections\\Connection1\\ServiceList = \"IDNB\"\n" + c +
                   "connectionType = \"SDOV\"\n" + c + "sdovHost = \"127.0.0.1\"\n" + c +
                   "sdovPort = " + std::to_string(sdovd_->port()) + "\n" + c +
                   "defaultSectorName = \"REC\"\n" + c + "connectRetryInterval = 300\n" + c +
                   "snapshotService = false\n" + c + "ServiceList = \"IDNA\"\n" +
                   "Services\\IDNB\\QoS\\timeliness = 1000\n" +
                   "Sessions\\SessionPEXED\\ServiceGroupList = \"GRP\"\n" +
                   "ServiceGroups\\GRP\\ServiceList = \"IDNA,IDNB\"\n");
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    readFor(300);
    ASSERT_EQ(ask("ssub[`GRP;`X.0`X.1`X.2`X.3`X.4]"), "`X.0`X.1`X.2`X.3`X.4") << all();
    // Every item answered: X.0 and X.1 by IDNA, each of the others closed
    // or streaming (two updates of it seen), and a while for the closes.
    ASSERT_TRUE(waitFor(
        [&] {
          for (int i = 0; i < 5; ++i)
            if (!closed(i) && records(i) < (i < 2 ? 1u : 3u)) return false;
          return true;
        },
        10000))
        << all();
    readFor(500);
    openAtPexsim_ = qmx::test::pexsimCount(*pexsim_, "open items");
    EXPECT_EQ(quitHost(), 0) << all();
    played_ = true;
  }

  void check() {
    ASSERT_TRUE(played_) << all();
    int streaming = 0;
    // What became of X.2 .. X.4 in this run, for the page's counts.
    std::string story = "mixed group run:";
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      if (i < 2) {
        EXPECT_FALSE(closed(i)) << all();
        continue;
      }
      story += " X." + std::to_string(i) + (closed(i) ? " closed" : " streams");
      if (closed(i))
        EXPECT_EQ(countFrom(0, "stt[`X." + std::to_string(i) + ";", "Item not found"), 1) << all();
      else
        ++streaming;
    }
    std::printf("%s\n", story.c_str());
    EXPECT_EQ(openAtPexsim_, streaming) << all();
  }

 private:
  bool closed(int i) const {
    const std::string head = "stt[`X." + std::to_string(i) + ";";
    return countFrom(0, head, ";3i]") + countFrom(0, head, ";4i]") > 0;
  }
  size_t records(int i) const {
    return qmx::test::itemRecords(lines_, "X." + std::to_string(i)).size();
  }

  std::unique_ptr<ChildProcess> pexsim_;
  std::unique_ptr<SdovdProcess> sdovd_;
  int openAtPexsim_ = -1;
  bool played_ = false;
};

TEST(QHostMixedGroupOrder, AnItemClosedOrMovedIsClosedAtEveryMemberAskedForIt) {
  if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
  Watchdog dog(std::chrono::seconds(60), "mixed group order");
  qmx::qhost::reset();
  std::vector<std::unique_ptr<MixedGroupRun>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(std::make_unique<MixedGroupRun>());
  std::vector<std::thread> threads;
  for (auto& run : runs) threads.emplace_back([&run] { run->play(); });
  for (std::thread& t : threads) t.join();
  for (auto& run : runs) run->check();
}

}  // namespace
