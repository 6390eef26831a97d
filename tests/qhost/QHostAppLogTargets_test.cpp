// Where the application log goes, as q sees it: a FIFO whose reader never
// reads holds neither init nor quit (the lines wait for the reader, whole;
// past what the log holds for it they are dropped and counted, and the
// count reaches the reader once it reads again), and a configured name that
// cannot be used falls back to ./qmx.log and says so on stderr; a name under
// a variable that is not set stays in q's folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::readFile;
using qmx::test::writeSampleConfig;
namespace qh = qmx::qhost;

class QHostAppLogTargets : public QHostConversation {
 protected:
  // A sanitizer build on a machine loaded many times over takes seconds to
  // start the library: answers are waited for long.
  QHostAppLogTargets() : QHostConversation(30000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
  }

  // The sample configuration with the log at `logName`; with `connections`
  // above 0, that many connections whose numbers are words (two warnings
  // each at init) and that retry a server that is not there every 200 ms.
  void writeConfig(const std::string& logName, int connections) {
    std::string list;
    std::string extra;
    for (int i = 0; i < connections; ++i) {
      const std::string c = "Connections\\C" + std::to_string(i) + "\\";
      list += (i ? "," : "") + std::string("C") + std::to_string(i);
      extra += c + "connectionType = \"PEXED\"\n" + c + "serverList = \"127.0.0.1\"\n" + c +
               "portNumber = \"abc\"\n" + c + "pingInterval = \"x\"\n" + c +
               "connectRetryInterval = 200\n";
    }
    std::vector<std::pair<std::string, std::string>> edits{
        {"fileLoggerFilename = \"[^\"]*\"", "fileLoggerFilename = \"" + logName + "\""}};
    if (connections > 0)
      edits.push_back({"connectionList = \"[^\"]*\"", "connectionList = \"" + list + "\""});
    writeSampleConfig(dir_, "pexed.cfg", edits);
    dir_.write("etc/pexed.cfg", readFile(dir_.file("etc/pexed.cfg")) + extra);
  }
};

// 150 connections log far more than a FIFO holds during init. With a reader
// that never reads, init and quit still answer at once; once the reader
// reads, it finds whole lines, and the retries after init.
TEST_F(QHostAppLogTargets, AFifoNobodyReadsHoldsNeitherInitNorQuit) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "application log on a stalled FIFO");
  const std::string fifo = dir_.file("log.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // reads only below
  ASSERT_GE(reader, 0);
  writeConfig(fifo, 150);
  startHost(true);
  const auto start = std::chrono::steady_clock::now();
  // An init held by the FIFO would never return (its reader does not read
  // until init has answered): the wait and the bound only have to be finite.
  EXPECT_EQ(ask("init[\"field\"]", 45000), "::") << all();
  const long initMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
  std::printf("stalled FIFO, 150 connections: init %ld ms\n", initMs);
  EXPECT_LT(initMs, 30000);

  // Reads what is there, up to the retries that follow init.
  std::string got;
  const std::regex dropped(
      "\n\\[[^\\]]{24}\\]: \\(ComponentName\\) AppLogger: \\(Severity\\) Warning: ([0-9]+) log "
      "lines dropped while " +
      fifo + " took no more\n");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.find("Unable to connect") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(reader, buffer, sizeof buffer)) > 0) got.append(buffer, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(got.find("Unable to connect"), std::string::npos) << got.size() << " bytes read";
  // Lines dropped, if any, were counted.
  std::smatch m;
  if (std::regex_search(got, m, dropped)) EXPECT_GT(std::stol(m[1]), 0);
  // Every line is whole: each one that is not empty starts with its time.
  size_t at = 0;
  for (size_t nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    if (nl > at) EXPECT_EQ(got[at], '[') << got.substr(at, nl - at);

  // The reader stops again; quit is as prompt. A quit held by the FIFO
  // would never end (quitHost gives up after 30 s and finds no exit status).
  const long quitMs = timedQuit();
  std::printf("stalled FIFO, 150 connections: quit %ld ms\n", quitMs);
  EXPECT_LT(quitMs, 25000);
  close(reader);
}

// A name that cannot be used or opened falls back to ./qmx.log: q's stderr
// gets one line naming both, and the log starts with the same text. No link
// is followed.
TEST_F(QHostAppLogTargets, AnUnusableNameSaysWhereTheLogGoesInstead) {
  qmx::test::Watchdog dog(std::chrono::seconds(240), "application log fallback");
  mkdir(dir_.file("adir").c_str(), 0755);
  ASSERT_EQ(symlink(dir_.file("adir").c_str(), dir_.file("dirlink").c_str()), 0);
  dir_.write("plain", "");
  ASSERT_EQ(symlink(dir_.file("plain").c_str(), dir_.file("filelink").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("missing").c_str(), dir_.file("dangling").c_str()), 0);
  for (const std::string& name :
       {dir_.file("adir"), dir_.file("dirlink"), dir_.file("plain/sub/app.log"),
        dir_.file("plain/app.log"), dir_.file("filelink"), dir_.file("dangling")}) {
    SCOPED_TRACE(name);
    writeConfig(name, 0);
    startHost(true);
    EXPECT_EQ(ask("init[\"field\"]"), "::") << all();
    EXPECT_EQ(quitHost(), 0) << all();
    const std::string said = "Log file \"" + name + "\" cannot be used: the log is written to " +
                             dir_.file("qmx.log") + " instead";
    EXPECT_EQ(host_->errors(5000), said + "\n");
    const std::string log = readFile(dir_.file("qmx.log"));
    const size_t eol = log.find('\n');
    ASSERT_NE(eol, std::string::npos) << log;
    EXPECT_NE(log.substr(0, eol).find("(ComponentName) AppLogger: (Severity) Warning: " + said),
              std::string::npos)
        << log.substr(0, eol);
    lines_.clear();
    answered_ = taken_ = 0;
  }
  EXPECT_EQ(readFile(dir_.file("plain")), "");
  struct stat st;
  EXPECT_NE(lstat(dir_.file("missing").c_str(), &st), 0);
}

// A log name that starts with a variable that is not set stays relative to
// q's folder: the variable drops out with its '/'. The rest of the name is
// this test's own folder, written without its leading '/', so a name rooted
// at the top folder would land there, in the test's folder, and nowhere else.
TEST_F(QHostAppLogTargets, ALogNameUnderAnUnsetVariableStaysInQsFolder) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "application log under an unset variable");
  qmx::test::EnvGuard unset("QMX_TEST_NOSUCHVAR", nullptr);
  const std::string rest = dir_.path().substr(1) + "/logs/q.log";
  writeConfig("$QMX_TEST_NOSUCHVAR/" + rest, 0);
  startHost(true);
  EXPECT_EQ(ask("init[\"field\"]"), "::") << all();
  EXPECT_EQ(quitHost(), 0) << all();
  EXPECT_EQ(host_->errors(5000), "");  // no fallback to say
  EXPECT_NE(readFile(dir_.file(rest)), "");
  struct stat st;
  EXPECT_NE(stat(dir_.file("logs").c_str(), &st), 0);  // not rooted at the top
  EXPECT_NE(stat(dir_.file("qmx.log").c_str(), &st), 0);
}

}  // namespace
