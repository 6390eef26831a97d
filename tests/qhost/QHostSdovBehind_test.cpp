// A q that falls behind an SDOV connection, in qhost against the
// concentrator stand-in tools/sdovd: q asks for many items and its thread is
// then held while their snapshot images come. What waits for q is bounded by
// the item event pool's keys: at the bound the adapter stops asking its
// concentrator (a Warning each time), the requests wait, and it asks again below
// three quarters; once q plays its loop again every item gets its one image,
// each item asked of the concentrator once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qhost/QHostDriver.h"
#include "support/SdovdProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::itemStory;
using qmx::test::occurrences;
using qmx::test::qhostLibrary;
using qmx::test::readFile;
using qmx::test::requestsIn;
using qmx::test::runQHost;
using qmx::test::SdovdProcess;
using qmx::test::TempDir;
using qmx::test::writeSampleConfig;

constexpr int kItems = 300;

TEST(QHostSdovBehind, AtTheBoundTheConcentratorIsAskedNothingUntilQTakesWhatWaits) {
  if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
  qmx::test::Watchdog dog(std::chrono::seconds(60), "an SDOV q that falls behind");
  TempDir dir;
  const std::string requests = dir.path() + "/requests.log";
  SdovdProcess sdovd(SDOVD_PROGRAM,
                     {"--port", "0", "--disc-port", "0", "--update-ms", "0", "--subjects",
                      std::to_string(kItems), "--prefix", "IDN.REC.X.", "--request-log", requests});
  ASSERT_GT(sdovd.port(), 0);
  writeSampleConfig(dir, "sdov.cfg",
                    {{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(sdovd.port())},
                     {"connectRetryInterval = 15000", "connectRetryInterval = 200"}});
  dir.write("etc/pexed.cfg", readFile(dir.file("etc/pexed.cfg")) +
                                 "Control\\MessagePools\\MarketDataItemEventPool\\maxOutstanding "
                                 "= 50\n");
  std::string items;
  for (int i = 0; i < kItems; ++i) items += "`X." + std::to_string(i);
  int status = -1;
  const std::vector<std::string> lines =
      runQHost(dir,
               {"init[\"field\"]", "until 1 rec 10000", "ssub[`IDN;" + items + "]", "block 2000",
                "until " + std::to_string(kItems) + " records 30000"},
               &status);
  ASSERT_EQ(status, 0) << qmx::test::joinedLines(lines, 160);
  const std::string log = readFile(dir.file("qmx.log"));
  // Each pause is said once, and each is followed by its resumption (q
  // takes what waits faster than the concentrator fills a bound this small
  // only between its callbacks, so there may be a few).
  const int paused = occurrences(log, "the SDOV adapter stops asking its concentrator");
  EXPECT_GE(paused, 1) << log;
  EXPECT_EQ(occurrences(log, "the SDOV adapter asks its concentrator again"), paused) << log;
  const std::map<std::string, int> asked = requestsIn(requests);
  for (int i = 0; i < kItems; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(itemStory(lines, "X." + std::to_string(i)), "f");
    auto it = asked.find("IDN.REC.X." + std::to_string(i));
    EXPECT_EQ(it == asked.end() ? 0 : it->second, 1);
  }
}

}  // namespace
