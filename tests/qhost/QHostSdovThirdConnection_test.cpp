// A service is served by at most two connections, from q: three live
// concentrators that all carry IDN, through the qhost program and the
// concentrator stand-in tools/sdovd. init warns on standard error that the
// configuration lists IDN on three connections; the two that report the
// service first serve it; the third is left out, and the log says so once,
// naming the service and the connection, so the user can see why its items
// are not found there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/SdovRecord.h"
#include "support/SdovdProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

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

std::unique_ptr<SdovdProcess> concentrator(const std::vector<std::string>& items) {
  std::vector<std::string> args{"--port",      "0", "--disc-port", "0",
                                "--update-ms", "0", "--subjects",  "0"};
  for (const std::string& item : items) {
    args.push_back("--subject");
    args.push_back("IDN.REC." + item);
  }
  return std::make_unique<SdovdProcess>(SDOVD_PROGRAM, args);
}

class QHostSdovThirdConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qmx::qhost::reset();
  }

  // The sample configuration with Connection1..3 to the ports given, in
  // that order.
  void configure(const std::vector<int>& ports) {
    writeSampleConfig(dir_, "sdov.cfg",
                      {{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(ports[0])},
                       {"connectionList = \"Connection1\"",
                        "connectionList = \"Connection1,Connection2,Connection3\""},
                       {"connectRetryInterval = 15000", "connectRetryInterval = 300"}});
    std::string cfg = readFile(dir_.path() + "/etc/pexed.cfg");
    for (size_t i = 1; i < ports.size(); ++i) {
      const std::string c = "Connections\\Connection" + std::to_string(i + 1) + "\\";
      cfg += c + "connectionType = \"SDOV\"\n" + c + "sdovHost = \"127.0.0.1\"\n" + c +
             "sdovPort = " + std::to_string(ports[i]) + "\n" + c + "defaultSectorName = \"REC\"\n" +
             c + "connectRetryInterval = 300\n" + c + "numRequestRetries = 1\n" + c +
             "snapshotService = true\n" + c + "ServiceList = \"IDN,WSV_CHOICEWIRE\"\n";
    }
    dir_.write("etc/pexed.cfg", cfg);
  }

  TempDir dir_;
};

TEST_F(QHostSdovThirdConnection, AThirdConcentratorIsLeftOutAndToldOnce) {
  Watchdog dog(std::chrono::seconds(60), "three concentrators");
  std::unique_ptr<SdovdProcess> c1 = concentrator({"A.N", "COMMON.N"});
  std::unique_ptr<SdovdProcess> c2 = concentrator({"B.N", "COMMON.N"});
  std::unique_ptr<SdovdProcess> c3 = concentrator({"C.N"});
  for (auto* c : {c1.get(), c2.get(), c3.get()}) ASSERT_GT(c->port(), 0);
  configure({c1->port(), c2->port(), c3->port()});
  int status = -1;
  const std::vector<std::string> lines =
      runQHost(dir_,
               {"init[\"field\"]", "until 3 rec 10000", "run 1000",
                "ssub[`IDN;`A.N`B.N`C.N`COMMON.N]", "until 4 answers 10000", "run 300"},
               &status);
  EXPECT_EQ(status, 0) << joinedLines(lines, 160);
  // init says so on standard error, before it answers, once: the
  // configuration lists the service on three connections.
  const std::string warned =
      "Service 'IDN' is served by at most two connections, the first two that report it; 3 "
      "connections of connectionList list it (Connection1, Connection2, Connection3): the others "
      "are not used for it.";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warned), 1) << joinedLines(lines, 200);
  const auto warnedAt = std::find(lines.begin(), lines.end(), warned);
  const auto initAt = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("init[\"field\"] -> ", 0) == 0;
  });
  EXPECT_LT(warnedAt - lines.begin(), initAt - lines.begin()) << joinedLines(lines, 200);
  std::multimap<std::string, std::string> records;
  std::vector<std::string> statuses;
  for (const std::string& l : lines) {
    if (l.rfind("stt[", 0) == 0) statuses.push_back(l);
    FCall c;
    if (!parseFLine(l, &c)) continue;
    for (size_t i = 0; i < c.records.size() && i < c.items.size(); ++i)
      records.emplace(c.items[i], c.records[i]);
  }
  // Which two connections serve IDN is the order in which they reported
  // it; the log names the one left out.
  const std::string log = readFile(dir_.file("qmx.log"));
  std::vector<std::string> told;
  {
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
      if (l.find("service 'IDN' is served by at most two connections") != std::string::npos)
        told.push_back(l);
  }
  ASSERT_EQ(told.size(), 1u) << "told once\n" << log;
  std::string leftOut;
  for (const char* name : {"Connection1", "Connection2", "Connection3"})
    if (told[0].find(std::string("connection '") + name + "' is not used") != std::string::npos)
      leftOut = name;
  ASSERT_FALSE(leftOut.empty()) << told[0];
  // The items only the one left out holds are not found; the others are
  // served once each.
  const std::map<std::string, std::vector<std::string>> heldOnlyBy{
      {"Connection1", {"A.N"}}, {"Connection2", {"B.N"}}, {"Connection3", {"C.N"}}};
  const std::vector<std::string>& lost = heldOnlyBy.at(leftOut);
  for (const char* item : {"A.N", "B.N", "C.N", "COMMON.N"}) {
    const bool missing = std::find(lost.begin(), lost.end(), item) != lost.end();
    EXPECT_EQ(records.count(item), missing ? 0u : 1u) << item << "\n" << joinedLines(lines, 160);
    const std::string notFound = std::string("stt[`") + item + ";`$\"Item not found\";3i]";
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), notFound), missing ? 1 : 0)
        << item << "\n"
        << joinedLines(lines, 160);
  }
}

}  // namespace
