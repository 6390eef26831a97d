// What the library says about its own set-up goes to its log, each thing
// once, and nothing to q's standard streams: message files missing from a
// folder that holds only etc/pexed.cfg, keys written twice in that file,
// and a voskConnectTimeout of another type (whose warning names the 30
// seconds that apply; 0 and negative values mean the same 30 and are no
// fault of type), and a session trace that cannot go to its folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::readFile;
namespace qh = qmx::qhost;

class QHostLogNotices : public QHostConversation {
 protected:
  QHostLogNotices() : QHostConversation(15000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
  }

  // qhost with its standard error apart from its answers.
  void startHostKeepingErrors() {
    host_ = std::make_unique<ChildProcess>(
        QHOST_PROGRAM, std::vector<std::string>{"--lib", qhostLibrary(), "--script", "-"},
        dir_.path(), true);
    ASSERT_TRUE(host_->started());
  }

  // init, the connection's first try and a while for more, quit; the log's lines
  // and, in *errors, all qhost wrote on its standard error.
  std::vector<std::string> run(std::string* errors) {
    startHostKeepingErrors();
    EXPECT_EQ(ask("init[\"field\"]"), "::") << all();
    EXPECT_NE(next("dis[]"), "") << all();
    readFor(300);
    EXPECT_EQ(quitHost(), 0) << all();
    *errors = host_->errors(5000);
    std::vector<std::string> out;
    std::istringstream in(readFile(dir_.path() + "/qmx.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

size_t countMatching(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  size_t n = 0;
  for (const std::string& l : lines) n += std::regex_search(l, re) ? 1 : 0;
  return n;
}

// A folder with etc/pexed.cfg and nothing else, as the README's quick start
// invites: every message file the sample names is missing. Each is said
// once in the log, as an Error with its reason; q's streams hear nothing.
TEST_F(QHostLogNotices, MissingMessageFilesAreEachSaidOnceInTheLogAndNeverOnStderr) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "missing message files");
  mkdir((dir_.path() + "/etc").c_str(), 0755);
  dir_.write("etc/pexed.cfg", readFile(std::string(QMX_SOURCE_DIR) + "/etc/pexed.cfg"));
  std::string errors;
  const std::vector<std::string> log = run(&errors);
  EXPECT_EQ(errors, "");
  const std::regex said(
      "\\(Severity\\) Error: Unable to open message file (\\S+) for input: "
      "No such file or directory$");
  std::map<std::string, int> times;
  for (const std::string& l : log) {
    std::smatch m;
    if (std::regex_search(l, m, said)) ++times[m[1]];
  }
  ASSERT_FALSE(times.empty()) << joined(log);
  for (const auto& t : times) EXPECT_EQ(t.second, 1) << t.first << "\n" << joined(log);
  // The sample's catch-all file is among them.
  EXPECT_EQ(times.count(dir_.path() + "/etc/messages/QMX6_Logger.mc"), 1u) << joined(log);
  EXPECT_EQ(countMatching(log, "Unable to open message file"), times.size()) << joined(log);
}

// clang-format off
TEST_F(QHostLogNotices, KeysWrittenTwiceAndVoskConnectTimeoutAreWarnedAboutWithTheValueThatApplies) {
  qmx::test::Watchdog dog(std::chrono::seconds(240), "configuration warnings");
  struct Row {
    int line;
    const char* sample;
    std::string appended;                // below the sample's lines
    std::vector<std::string> warnings;   // each once in the log
    const char* absent;                  // in no Warning line
  };
  const std::string key = "Warning: Configuration key ";
  const Row rows[] = {
      // portNumber and VELPerfMode appended below the sample's own lines.
      {__LINE__, "pexed.cfg",
       "Connections\\Connection1\\portNumber = 9999\nSessions\\SessionPEXED\\VELPerfMode = \"LATENCY\"\n",
       {key + "Connections\\\\Connection1\\\\portNumber is written again in \\S*etc/pexed\\.cfg line [0-9]+; "
              "the first value 8101 applies$",
        key + "Sessions\\\\SessionPEXED\\\\VELPerfMode is written again in \\S*etc/pexed\\.cfg line [0-9]+; "
              "the first value \"THROUGHPUT\" applies$"},
       "voskConnectTimeout"},
      // A word where seconds are read: the client's own 30 applies.
      {__LINE__, "pexed-entitled.cfg", "Control\\Entitlements\\voskConnectTimeout = \"abc\"\n",
       {key + "\\S*\\\\Control\\\\Entitlements\\\\voskConnectTimeout is a string where a long is read; "
              "the default 30 applies$"},
       "written again"},
      // A pool key of another type: the pool's own default applies.
      {__LINE__, "pexed.cfg", "Control\\MessagePools\\MarketDataItemEventPool\\minAvailableMsg = \"abc\"\n",
       {key + "\\S*\\\\MarketDataItemEventPool\\\\minAvailableMsg is a string where a long is read; "
              "the default 10000 applies$"},
       "written again"},
      // 0 and negative values mean the same 30: no fault of type, no warning.
      {__LINE__, "pexed-entitled.cfg", "Control\\Entitlements\\voskConnectTimeout = 0\n", {}, "voskConnectTimeout"},
      {__LINE__, "pexed-entitled.cfg", "Control\\Entitlements\\voskConnectTimeout = -5\n", {}, "voskConnectTimeout"},
      // The samples as shipped: nothing.
      {__LINE__, "pexed.cfg", "", {}, "Configuration key"},
      {__LINE__, "pexed-entitled.cfg", "", {}, "Configuration key"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    qmx::test::writeSampleConfig(dir_, r.sample, {});
    dir_.write("etc/pexed.cfg", readFile(dir_.path() + "/etc/pexed.cfg") + r.appended);
    std::string errors;
    const std::vector<std::string> log = run(&errors);
    EXPECT_EQ(errors, "");
    for (const std::string& w : r.warnings) EXPECT_EQ(countMatching(log, w), 1u) << w << "\n" << joined(log);
    EXPECT_EQ(countMatching(log, "Warning: Configuration key"), r.warnings.size()) << joined(log);
    EXPECT_EQ(countMatching(log, std::string("Warning: .*") + r.absent), 0u) << joined(log);
    lines_.clear();
    answered_ = taken_ = 0;
  }
}
// clang-format on

std::string escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A session trace asked for ("tracingLevel") that cannot go to its folder
// ("tracingDirectory", else TEMP) is said once in the log, as a Warning
// naming the folders tried and where the trace went, or that tracing is off.
TEST_F(QHostLogNotices, ATraceThatCannotGoWhereAskedIsSaidOnce) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "trace folder notices");
  dir_.write("plain", "");
  mkdir(dir_.file("temp").c_str(), 0755);
  const std::string file = dir_.file("plain"), under = dir_.file("plain/sub"),
                    missing = dir_.file("missing"), temp = dir_.file("temp");
  const std::string off = " cannot be used: tracing of session SessionPEXED is off$";
  // A folder named through a variable is read as every log name is.
  mkdir(dir_.file("trd").c_str(), 0755);
  qmx::test::EnvGuard trd("QMX_TRD", dir_.file("trd").c_str());
  ::unsetenv("QMX_TRD_UNSET");
  struct Row {
    int line;
    std::string tempVar;
    std::string directory;  // empty: no tracingDirectory
    std::string said;       // a regular expression; empty: nothing said
  };
  const Row rows[] = {
      {__LINE__, under, "", "Trace folder \"" + escaped(under) + "\"" + off},
      {__LINE__, missing, file,
       "Trace folders \"" + escaped(file) + "\" and \"" + escaped(missing) + "\"" + off},
      {__LINE__, temp, file,
       "Trace folder \"" + escaped(file) +
           "\" cannot be used: the trace of session SessionPEXED is written to " + escaped(temp) +
           "/SessionPEXED_[0-9_]+\\.log instead$"},
      {__LINE__, temp, "", ""},
      {__LINE__, temp, "$QMX_TRD", ""},
      {__LINE__, temp, "$QMX_TRD/", ""},
      {__LINE__, temp, "$QMX_TRD_UNSET",
       "Trace folder \"\\$QMX_TRD_UNSET\" cannot be used: the trace of session SessionPEXED is "
       "written to " +
           escaped(temp) + "/SessionPEXED_[0-9_]+\\.log instead$"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    qmx::test::EnvGuard tempVar("TEMP", r.tempVar.c_str());
    std::string extra = "Sessions\\SessionPEXED\\tracingLevel = 1\n";
    if (!r.directory.empty())
      extra += "Sessions\\SessionPEXED\\tracingDirectory = \"" + r.directory + "\"\n";
    qmx::test::writeSampleConfig(dir_, "pexed.cfg", {});
    dir_.write("etc/pexed.cfg", readFile(dir_.path() + "/etc/pexed.cfg") + extra);
    std::string errors;
    const std::vector<std::string> log = run(&errors);
    EXPECT_EQ(errors, "");
    if (!r.said.empty())
      EXPECT_EQ(
          countMatching(log, "\\(ComponentName\\) SessionCore: \\(Severity\\) Warning: " + r.said),
          1u)
          << r.said << "\n"
          << joined(log);
    EXPECT_EQ(countMatching(log, "Trace folder"), r.said.empty() ? 0u : 1u) << joined(log);
    if (r.directory.rfind("$QMX_TRD/", 0) == 0 || r.directory == "$QMX_TRD") {
      DIR* d = opendir(dir_.file("trd").c_str());
      ASSERT_NE(d, nullptr);
      int traces = 0;
      while (dirent* e = readdir(d)) {
        if (std::string(e->d_name).rfind("SessionPEXED_", 0) != 0) continue;
        ++traces;
        unlink((dir_.file("trd") + "/" + e->d_name).c_str());
      }
      closedir(d);
      EXPECT_EQ(traces, 1) << "the trace is in the folder the variable names";
    }
    lines_.clear();
    answered_ = taken_ = 0;
  }
}

}  // namespace
