// Configuration keys written in another type than the library reads them,
// through q: the LUME3 sample with fullRecovery = "true" (a word where a
// flag is read) and DQA_HeartbeatInterval = "abc" (a word where a number is
// read). The defaults apply as before, and the library's log says so once
// for each key, as a Warning that names the key and both types, however
// often the connection reads it while it tries an absent bus daemon again
// and again. The sample as shipped gives no such line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/FreePort.h"
#include "support/SpecialFile.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::readFile;
using qmx::test::writeSampleConfig;
namespace qh = qmx::qhost;

class QHostConfigWarnings : public QHostConversation {
 protected:
  QHostConfigWarnings() : QHostConversation(15000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
  }

  // The LUME3 sample with a bus daemon port nobody listens on and quick
  // connect retries, and the given edits.
  void writeConfig(std::vector<std::pair<std::string, std::string>> edits) {
    const int port = qmx::test::freePort();
    ASSERT_GT(port, 0);
    edits.push_back({"daemon = \"[^\"]*\"", "daemon = \"tcp:" + std::to_string(port) + "\""});
    edits.push_back({"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"});
    writeSampleConfig(dir_, "lume3.cfg", edits);
  }

  // Starts the toolkit, lets the connection try the daemon for a while,
  // ends q, and returns the log's lines about configuration keys.
  std::vector<std::string> keyWarnings() {
    startHost();
    EXPECT_EQ(ask("init[\"field\"]"), "::") << all();
    EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L") << all();
    EXPECT_TRUE(waitForLog("activation failed, retry in", 3, 10000)) << all();
    EXPECT_EQ(quitHost(), 0) << all();
    std::vector<std::string> out;
    std::istringstream in(readFile(dir_.path() + "/qmx.log"));
    for (std::string line; std::getline(in, line);)
      if (line.find("Configuration key") != std::string::npos) out.push_back(line);
    return out;
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST_F(QHostConfigWarnings, AKeyOfAnotherTypeIsWarnedAboutOnceAndItsDefaultApplies) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "configuration warnings");
  writeConfig({{"fullRecovery = true",
                "fullRecovery = \"true\"\n"
                "Connections\\Lume3Connection\\DQA_HeartbeatInterval = \"abc\""}});
  const std::vector<std::string> lines = keyWarnings();
  ASSERT_EQ(lines.size(), 2u) << joined(lines);
  const std::string all = joined(lines);
  for (const std::string& l : lines) EXPECT_NE(l.find("Warning"), std::string::npos) << l;
  EXPECT_TRUE(std::regex_search(all, std::regex("Configuration key \\S*\\\\Connections\\\\"
                                                "Lume3Connection\\\\fullRecovery is a string "
                                                "where a bool is read; the default \\S+ applies")))
      << all;
  EXPECT_TRUE(std::regex_search(all, std::regex("Configuration key \\S*\\\\Connections\\\\"
                                                "Lume3Connection\\\\DQA_HeartbeatInterval is a "
                                                "string where a long is read; the default "
                                                "[0-9]+ applies")))
      << all;
}

// The keys that name a LUME3 connection's bus transports are words: one
// written as a number or true/false names none, and is warned about like
// any key of the wrong type (the connection then starts without that role,
// or is refused when it has none left). The sector list is a word too: one
// of another type is warned about with the sectors that apply instead.
TEST_F(QHostConfigWarnings, ARoleOrSectorKeyOfAnotherTypeIsWarnedAbout) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "role key warnings");
  const std::string key = "Connections\\Lume3Connection\\";
  const std::string sub = "Connections\\\\Lume3Connection\\\\subscriberQZ_Connection = \"QzBus\"";
  struct Row {
    int line;
    std::string edit;
    std::string init;     // q's answer
    std::string warning;  // a pattern
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, key + "subscriberQZ_Connection = \"QzBus\"\n" + key + "publisherQZ_Connection = true", "::",
       "Configuration key \\S*\\\\Connections\\\\Lume3Connection\\\\publisherQZ_Connection is a bool where a string is read; the default \"\" applies"},
      {__LINE__, key + "subscriberQZ_Connection = 5",
       "'Connection 'Lume3Connection' of type 'LUME3' cannot start: subscriberQZ_Connection failed: no subscriber, publisher or contributor is configured",
       "Configuration key \\S*\\\\Connections\\\\Lume3Connection\\\\subscriberQZ_Connection is a long where a string is read; the default \"\" applies"},
      {__LINE__, key + "subscriberQZ_Connection = \"QzBus\"\n" + key + "defaultSectorList = 5", "::",
       "Configuration key \\S*\\\\Connections\\\\Lume3Connection\\\\defaultSectorList is a long where a string is read; the default \"REC,PAGE,LINK\" applies"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    lines_.clear();
    answered_ = taken_ = 0;
    writeConfig({{sub, r.edit}});
    startHost();
    EXPECT_EQ(ask("init[\"field\"]"), r.init) << all();
    EXPECT_EQ(quitHost(), r.init == "::" ? 0 : 3) << all();
    std::vector<std::string> found;
    std::istringstream in(readFile(dir_.path() + "/qmx.log"));
    for (std::string line; std::getline(in, line);)
      if (line.find("Configuration key") != std::string::npos) found.push_back(line);
    ASSERT_EQ(found.size(), 1u) << joined(found);
    EXPECT_NE(found[0].find("Warning"), std::string::npos) << found[0];
    EXPECT_TRUE(std::regex_search(found[0], std::regex(r.warning))) << found[0];
    ::unlink((dir_.path() + "/qmx.log").c_str());
  }
}

TEST_F(QHostConfigWarnings, TheSampleAsShippedGivesNone) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "configuration warnings, sample");
  writeConfig({});
  const std::vector<std::string> lines = keyWarnings();
  EXPECT_TRUE(lines.empty()) << joined(lines);
}

// Whole numbers past 32 bits load: a key nothing reads says nothing, and a
// key read as a 32-bit number keeps its default with one Warning that names
// the key, the number and the default.
TEST_F(QHostConfigWarnings, ANumberPast32BitsLoadsAndAKeyReadIn32BitsKeepsItsDefault) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "configuration numbers past 32 bits");
  writeConfig({{"fullRecovery = true",
                "fullRecovery = true\n"
                "Foo\\Bar = 3000000000\n"
                "Foo\\Low = -3000000000\n"
                "Connections\\Lume3Connection\\DQA_HeartbeatInterval = 4294967296"}});
  const std::vector<std::string> lines = keyWarnings();
  ASSERT_EQ(lines.size(), 1u) << joined(lines);
  EXPECT_NE(lines[0].find("Warning"), std::string::npos) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("Configuration key \\S*\\\\Connections\\\\"
                                                     "Lume3Connection\\\\DQA_HeartbeatInterval "
                                                     "is 4294967296, out of the range of the "
                                                     "32-bit long read .*; the default [0-9]+ "
                                                     "applies")))
      << lines[0];
}

// A start refused for its configuration (a bad value, a link to no key)
// after 600 keys written twice; the file mended, keys still twice: the next
// init logs the 600 Warnings of its own load once, and nothing of the load
// that failed.
TEST_F(QHostConfigWarnings, TheWarningsOfAFailedLoadAreNotLoggedAtTheNextInit) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "warnings of a failed load");
  std::string twice;
  for (int i = 0; i < 600; ++i) twice += "Foo\\K" + std::to_string(i) + " = 1\n";
  for (int i = 0; i < 600; ++i) twice += "Foo\\K" + std::to_string(i) + " = 2\n";
  const std::string key = "fullRecovery = true";
  struct Row {
    int line;
    std::string fault;
  };
  const Row rows[] = {
      {__LINE__, "Foo\\Bad = value"},
      {__LINE__, "Foo\\Link = softlink: \"NoSuch\\Key\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    lines_.clear();
    answered_ = taken_ = 0;
    ::unlink((dir_.path() + "/qmx.log").c_str());
    writeConfig({{key, key + "\n" + twice + r.fault}});
    startHost();
    EXPECT_EQ(ask("init[\"field\"]").rfind("'", 0), 0u) << all();
    writeConfig({{key, key + "\n" + twice}});
    EXPECT_EQ(ask("init[\"field\"]"), "::") << all();
    EXPECT_EQ(quitHost(), 3) << all();
    size_t again = 0, leftOut = 0;
    std::istringstream in(readFile(dir_.path() + "/qmx.log"));
    for (std::string line; std::getline(in, line);) {
      again += line.find("Configuration key Foo\\K") != std::string::npos &&
               line.find("is written again") != std::string::npos;
      leftOut += line.find("left out") != std::string::npos;
    }
    EXPECT_EQ(again, 600u);
    EXPECT_EQ(leftOut, 0u);
  }
}

// The log pointed at a device (a null device made in the test's folder):
// init and quit leave it a device, and no ".OLD" file is made of it.
TEST_F(QHostConfigWarnings, ALogNamingADeviceStaysThatDevice) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "log naming a device");
  const std::string dev = dir_.file("null");
  QMX_MAKE_NULL_DEVICE_OR_SKIP(dev);
  writeConfig({{"fileLoggerFilename = \"[^\"]*\"", "fileLoggerFilename = \"" + dev + "\""},
               {"maxLogFileSize = [0-9]+", "maxLogFileSize = 8000"}});
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::") << all();
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L") << all();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(qmx::test::isCharDevice(dev));
  EXPECT_EQ(quitHost(), 0) << all();
  EXPECT_TRUE(qmx::test::isCharDevice(dev));
  EXPECT_FALSE(qmx::test::pathExists(dev + ".OLD"));
}

}  // namespace
