// A q whose f is slower than a PEXED feed, through qhost and pexsim on
// 127.0.0.1: the library holds its server back at its bound, the server's
// output buffers for q fill, and the records the server cannot keep are
// never missing unsaid. Each item that lost some hears it stale, then ok
// just before its fresh image, and then streams again; a counting field of
// the records (pexsim's VOLUME, fid 32, 10 more each round) jumps only where
// q was told.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "qhost/QHostDriver.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::bannerPort;
using qmx::test::ChildProcess;
using qmx::test::joinedLines;
using qmx::test::qhostLibrary;
using qmx::test::runQHost;
using qmx::test::TempDir;
using qmx::test::writeSampleConfig;

constexpr int kItems = 50;

// What q heard of each item, as itemStory tells it (f a record, s stale,
// o ok, c another status), in one pass over the lines.
std::map<std::string, std::string> stories(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind("stt[`", 0) == 0) {
      const std::string item = l.substr(5, l.find(';') - 5);
      out[item] += l.find(";2i]") != std::string::npos   ? 's'
                   : l.find(";1i]") != std::string::npos ? 'o'
                                                         : 'c';
      continue;
    }
    qmx::test::FCall c;
    if (l.rfind("f[", 0) != 0 || !qmx::test::parseFLine(l, &c)) continue;
    for (const std::string& i : c.items) out[i] += 'f';
  }
  return out;
}

// The count after `what` in qhost's line of follow counters, or -1.
long followCount(const std::vector<std::string>& lines, const std::string& what) {
  for (const std::string& l : lines) {
    if (l.rfind("qhost: follow", 0) != 0) continue;
    std::smatch m;
    if (std::regex_search(l, m, std::regex(what + " ([0-9]+)"))) return std::stol(m[1]);
  }
  return -1;
}

TEST(QHostPexedBehind, AnFSlowerThanTheFeedHearsEveryLossStaleThenOkWithAFreshImage) {
  if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
  qmx::test::Watchdog dog(std::chrono::seconds(120), "slow f");
  TempDir dir;
  const std::string src = QMX_SOURCE_DIR;
  // 50 items at 200 rounds a second (10,000 updates a second) against an f
  // of 300 us a record (3,300 a second); a small bound on each side so the
  // server runs out of room for q within a second.
  ChildProcess pexsim(PEXSIM_PROGRAM,
                      {"--port", "0", "--be-port", "off", "--rate", "200", "--out-buffers", "8",
                       "--send-buffer", "16384", "--service", "IDN:*", "--field-file",
                       src + "/etc/appendix_a", "--enum-file", src + "/etc/enumtype.def"},
                      dir.path());
  const int port = bannerPort(pexsim);
  ASSERT_GT(port, 0) << pexsim.all();
  writeSampleConfig(dir, "pexed.cfg",
                    {{"portNumber = [0-9]+", "portNumber = " + std::to_string(port)},
                     {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"},
                     {"(Sessions\\\\SessionPEXED\\\\connectionList)",
                      "Control\\MessagePools\\MarketDataItemEventPool\\maxOutstanding = 500\n$1"}});
  std::string items;
  for (int i = 0; i < kItems; ++i) items += "`S" + std::to_string(i);
  int status = -1;
  const std::vector<std::string> lines =
      runQHost(dir,
               {"init[\"field\"]", "follow 32 10", "ssub[`IDN;" + items + "]",
                "until " + std::to_string(kItems) + " records", "fcost 300", "run 3000", "fcost 0",
                "run 2000", "until 2000 records", "stats"},
               &status);
  const std::string shown = joinedLines(lines, 160);
  ASSERT_EQ(status, 0) << shown;
  EXPECT_EQ(followCount(lines, "untold"), 0) << shown;
  EXPECT_GT(followCount(lines, "jumps told"), 0) << "the server never ran out of room\n" << shown;
  pexsim.say("status");
  const std::string counters = pexsim.lineWith("updates lost", 5000);
  EXPECT_NE(counters.find("stale told"), std::string::npos) << counters;
  // Each item: records, and at each loss stale, then ok with the fresh
  // image and records again. On a loaded machine q may still not keep up
  // at the end: an item may then be stale, its fresh image on the way.
  int lost = 0;
  const std::map<std::string, std::string> heard = stories(lines);
  for (int i = 0; i < kItems; ++i) {
    const std::string item = "S" + std::to_string(i);
    const auto it = heard.find(item);
    const std::string story = it != heard.end() ? it->second : "";
    EXPECT_TRUE(std::regex_match(story, std::regex("f+(sof+)*s?"))) << item << ": " << story;
    lost += story.find('s') != std::string::npos;
  }
  EXPECT_GT(lost, 0);
  bool texts = false;
  for (const std::string& l : lines)
    texts |= l.find("Updates lost: the client fell behind") != std::string::npos &&
             l.find(";2i]") != std::string::npos;
  EXPECT_TRUE(texts) << "no stale status with the server's text";
}

}  // namespace
