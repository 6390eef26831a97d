// The shipped sample configurations end to end, as scripts/demo runs them:
// the qhost program loads the front library as q does, with the sample as
// its etc/pexed.cfg, against the pexsim program and, with entitlement checks
// on, the voskd program with the sample users (etc/voskd.cfg). Items the
// user may see stream into f, one the user may not see gets stt with the
// refusal, and the library's log holds no line of severity Warning or above
// beyond the refusal it reports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::EnvGuard;
using qmx::test::joinedLines;
using qmx::test::qhostLibrary;
using qmx::test::readFile;
using qmx::test::runQHost;
using qmx::test::TempDir;
using qmx::test::Watchdog;
using qmx::test::writeSampleConfig;

using qmx::test::bannerPort;
using qmx::test::startPexsim;

// Lines of the log of severity Warning or above.
std::vector<std::string> severeLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (std::regex_search(line, std::regex("\\(Severity\\) (Warning|Error)"))) out.push_back(line);
  return out;
}

class QHostSampleConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    pexsim_ = startPexsim(dir_);
    port_ = bannerPort(*pexsim_);
    ASSERT_GT(port_, 0) << pexsim_->all();
  }

  // Writes `sample` as etc/pexed.cfg with pexsim's port and this tree's
  // message files, as the demo does.
  void useSample(const std::string& sample) {
    writeSampleConfig(dir_, sample,
                      {{"portNumber = [0-9]+", "portNumber = " + std::to_string(port_)}});
  }

  // Runs qhost with `script` to its end; its lines.
  std::vector<std::string> runHost(const std::vector<std::string>& script) {
    return runQHost(dir_, script, &status_);
  }

  static bool has(const std::vector<std::string>& lines, const std::string& prefix,
                  const std::string& part) {
    for (const std::string& l : lines)
      if (l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos) return true;
    return false;
  }
  static std::string joined(const std::vector<std::string>& lines) {
    return joinedLines(lines, 160);
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> pexsim_;
  int port_ = 0;
  int status_ = -1;
};

TEST_F(QHostSampleConfig, WithoutEntitlementsEveryItemStreamsAndTheLogStaysClean) {
  Watchdog dog(std::chrono::seconds(120), "plain sample");
  useSample("pexed.cfg");
  std::vector<std::string> lines =
      runHost({"init[\"field\"]", "ssub[`IDN;`IBM.N`VOD.L`EUR=]", "until 3 records 20000",
               "until 6 updates 20000", "ussub[`IDN;`IBM.N`VOD.L`EUR=]", "run 300"});
  EXPECT_EQ(status_, 0) << joined(lines);
  for (const char* item : {"`IBM.N", "`VOD.L", "`EUR="}) EXPECT_TRUE(has(lines, "f[", item));
  // The server's permission data become locks with the configured service
  // id: no failure line per subscription.
  std::string log = readFile(dir_.file("qmx.log"));
  EXPECT_NE(log, "");
  EXPECT_EQ(severeLines(log), std::vector<std::string>{}) << log;
}

TEST_F(QHostSampleConfig, WithEntitlementsTheDaemonsUserSeesOnlyWhatTheFileGrants) {
  Watchdog dog(std::chrono::seconds(120), "entitled sample");
  const std::string src = QMX_SOURCE_DIR;
  ChildProcess voskd(VOSKD_PROGRAM, {"--config", src + "/etc/voskd.cfg", "--port", "0"},
                     dir_.path());
  int daemonPort = bannerPort(voskd);
  ASSERT_GT(daemonPort, 0) << voskd.all();
  useSample("pexed-entitled.cfg");
  // qhost inherits where the daemon is.
  EnvGuard mux("VOSKMUXNAME", ("#" + std::to_string(daemonPort) + ":vosk_lib").c_str());
  EnvGuard ping("VOSKMUXPING", nullptr);
  std::vector<std::string> lines =
      runHost({"init[\"field\"]", "ssub[`IDN;`IBM.N`VOD.L`EUR=]", "until 1 stt 20000",
               "until 2 records 20000", "until 4 updates 20000", "ussub[`IDN;`IBM.N`VOD.L`EUR=]",
               "run 300"});
  EXPECT_EQ(status_, 0) << joined(lines);
  EXPECT_NE(voskd.lineWith("login of demo accepted"), "") << voskd.all();
  EXPECT_TRUE(has(lines, "f[", "`IBM.N")) << joined(lines);
  EXPECT_TRUE(has(lines, "f[", "`VOD.L")) << joined(lines);
  EXPECT_FALSE(has(lines, "f[", "`EUR=")) << joined(lines);
  // The refusal names what the user lacks; the stream is closed (state 3).
  EXPECT_TRUE(has(lines, "stt[`EUR=;", "Access Denied: User req to IDN for Prod - FX"))
      << joined(lines);
  EXPECT_TRUE(has(lines, "stt[`EUR=;", ";3i]")) << joined(lines);
  // The log reports that refusal, and nothing else of note.
  std::string log = readFile(dir_.file("qmx.log"));
  std::vector<std::string> severe = severeLines(log);
  ASSERT_EQ(severe.size(), 1u) << log;
  EXPECT_NE(severe[0].find("Subscribe Entitlements Failed for Service: IDN  Item: EUR="),
            std::string::npos)
      << severe[0];
}

}  // namespace
