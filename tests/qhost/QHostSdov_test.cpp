// The q road over an SDOV connection, as scripts/demo sdov runs it: the
// qhost program loads the front library as q does, with the shipped sample
// etc/sdov.cfg as its etc/pexed.cfg (the stand-in's port and this tree's
// message files put in), against the concentrator stand-in tools/sdovd on
// 127.0.0.1. Each ssub gives one image in f (the sample's connection is a
// snapshot service: the answer ends the stream, a later ssub asks again),
// whose bytes are the record the concentrator holds, whole and unchanged in
// either delivery mode; an item the concentrator does not have gets stt with
// state 3.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bus/sessions/NoxDovSock.h"
#include "busmsg/msg/NoxMsg.h"
#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "qhost/QHostScript.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::joinedLines;
using qmx::test::qhostLibrary;
using qmx::test::runQHost;
using qmx::test::TempDir;
using qmx::test::Watchdog;
using qmx::test::writeSampleConfig;
namespace qh = qmx::qhost;

// The packed record the stand-in holds for `subject`, asked for with a
// socket of the test's own.
std::string recordOf(int port, const char* subject) {
  qmx::nox::NoxDovSock sock(4567, 16, "239.255.45.67", 1, 0, "127.0.0.1");
  if (!sock.Connect(port, "127.0.0.1").ok()) return "connect failed";
  qmx::nox::NoxMsg request, reply;
  sock.AddSubject(&request, subject, nullptr, nullptr);
  if (!sock.Request(&request, &reply).ok()) return "request failed";
  qmx::nox::NoxDovReply walk;
  if (!walk.First(&reply).ok() || walk.data == nullptr) return "no record";
  return std::string(static_cast<const char*>(walk.data), walk.length);
}

// The records of every call of f, by item name (field mode) or in order
// under "" (string mode).
std::multimap<std::string, std::string> recordsOf(const std::vector<std::string>& lines) {
  std::multimap<std::string, std::string> out;
  for (const std::string& line : lines) {
    if (line.rfind("f[", 0) != 0 || line.back() != ']') continue;
    std::vector<qh::Value> values;
    for (const std::string& a : qh::splitArguments(line.substr(2, line.size() - 3))) {
      std::string error;
      K x = qh::parse(a, &error);
      if (!x) return {};
      values.push_back(qh::valueOf(x));
      r0(x);
    }
    if (values.empty()) continue;
    const qh::Value& records = values.back();
    for (size_t i = 0; i < records.items.size(); ++i) {
      const std::string item = values.size() == 2 ? values[0].items.at(i).text : "";
      out.emplace(item, records.items[i].text);
    }
  }
  return out;
}

class QHostSdov : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    sdovd_ = std::make_unique<ChildProcess>(
        SDOVD_PROGRAM,
        std::vector<std::string>{"--port", "0", "--disc-port", "0", "--update-ms", "0",
                                 "--subjects", "0", "--subject", "IDN.REC.IBM.N", "--subject",
                                 "IDN.REC.VOD.L", "--subject", "IDN.REC.EUR=.NaE"},
        dir_.path());
    std::string line = sdovd_->readyLine("listening on ");
    size_t colon = line.rfind(':');
    ASSERT_NE(colon, std::string::npos) << sdovd_->all();
    port_ = std::atoi(line.c_str() + colon + 1);
    ASSERT_GT(port_, 0) << line;
    writeSampleConfig(dir_, "sdov.cfg",
                      {{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(port_)}});
  }

  std::vector<std::string> runHost(const std::vector<std::string>& script) {
    return runQHost(dir_, script, &status_);
  }

  static std::string joined(const std::vector<std::string>& lines) {
    return joinedLines(lines, 200);
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> sdovd_;
  int port_ = 0;
  int status_ = -1;
};

TEST_F(QHostSdov, EachSsubGivesOneImageWithTheConcentratorsBytesInEitherMode) {
  Watchdog dog(std::chrono::seconds(150), "sdov q road");
  const std::map<std::string, std::string> want = {{"IBM.N", recordOf(port_, "IDN.REC.IBM.N")},
                                                   {"VOD.L", recordOf(port_, "IDN.REC.VOD.L")},
                                                   {"EUR=", recordOf(port_, "IDN.REC.EUR=.NaE")}};
  for (const auto& w : want) ASSERT_GT(w.second.size(), 9u) << w.first << ": " << w.second;

  // Field mode: one record per item, each named.
  std::vector<std::string> lines =
      runHost({"init[\"field\"]", "ssub[`IDN;`IBM.N`VOD.L`EUR=]", "until 3 records 20000",
               "run 500", "ssub[`IDN;`IBM.N]", "until 1 records 20000", "ssub[`IDN;`NOSUCH]",
               "until 1 stt 20000", "run 200"});
  EXPECT_EQ(status_, 0) << joined(lines);
  std::multimap<std::string, std::string> got = recordsOf(lines);
  EXPECT_EQ(got.size(), 4u) << joined(lines);
  for (const auto& w : want) {
    SCOPED_TRACE(w.first);
    // The snapshot ended the stream: the second ssub of IBM.N asked again.
    ASSERT_EQ(got.count(w.first), w.first == "IBM.N" ? 2u : 1u) << joined(lines);
    auto range = got.equal_range(w.first);
    for (auto it = range.first; it != range.second; ++it) EXPECT_EQ(it->second, w.second);
  }
  bool closed = false;
  for (const std::string& l : lines)
    closed = closed || (l.rfind("stt[`NOSUCH;", 0) == 0 && l.find(";3i]") != std::string::npos &&
                        l.find("Item not found") != std::string::npos);
  EXPECT_TRUE(closed) << joined(lines);

  // String mode: the same bytes, no newline put in.
  lines = runHost({"ssub[`IDN;,`IBM.N]", "until 1 records 20000", "run 300"});
  EXPECT_EQ(status_, 0) << joined(lines);
  got = recordsOf(lines);
  ASSERT_EQ(got.size(), 1u) << joined(lines);
  EXPECT_EQ(got.begin()->second, want.at("IBM.N"));
}

}  // namespace
