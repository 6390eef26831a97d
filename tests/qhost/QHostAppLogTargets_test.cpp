// Where the application log goes, as q sees it: a FIFO whose reader never
// reads holds neither init nor quit (the lines wait for the reader, whole;
// past what the log holds for it they are dropped and counted, and the
// count reaches the reader once it reads again), and a configured name that
// cannot be used falls back to ./qmx.log and says so on stderr; a name under
// a variable that is not set stays in q's folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/FreePort.h"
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

// At quit the log's reader has a second to take the lines still held for
// it: a reader taking 4 KiB every 100 ms goes on getting whole lines while
// q ends, and the lines it could not take in that second are counted in one
// line on q's stderr.
TEST_F(QHostAppLogTargets, AtQuitASlowReaderHasASecondAndWhatItMissedIsCountedOnStderr) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "application log FIFO at quit");
  const std::string fifo = dir_.file("log.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  writeConfig(fifo, 150);  // far more than the FIFO and a second of reading hold
  startHost(true);
  EXPECT_EQ(ask("init[\"field\"]", 45000), "::") << all();
  // The reader reads from quit on, until q's end of the FIFO is closed.
  std::string got;
  std::atomic<size_t> taken{0};
  std::thread slow([&] {
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = read(reader, buffer, sizeof buffer);
      if (n == 0) return;
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
      if (n > 0) taken += static_cast<size_t>(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const long quitMs = timedQuit();
  slow.join();
  close(reader);
  std::printf("slow reader, 150 connections: quit %ld ms, %zu bytes read during it\n", quitMs,
              taken.load());
  EXPECT_GE(quitMs, 1000);
  EXPECT_LT(quitMs, 25000);
  EXPECT_GT(taken.load(), 4096u) << "the reader had more than one read during quit";
  const std::string err = host_->errors(5000);
  const std::regex counted("([0-9]+) log lines dropped while " + fifo +
                           " took no more \\(([0-9]+) held at the close, not taken within 1000 "
                           "ms\\)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, counted)) << err;
  EXPECT_GT(std::stol(m[2]), 0);
  EXPECT_LE(std::stol(m[2]), std::stol(m[1]));
  // Whole lines only, each followed by its blank line.
  size_t at = 0;
  for (size_t nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    if (nl > at) EXPECT_EQ(got[at], '[') << got.substr(at, nl - at);
  EXPECT_EQ(at, got.size()) << "a torn last line";
}

// A log device that refuses every write (one always full), as the log and
// as the PEXED error log: each says so once on q's stderr with the reason,
// and at quit the log's lost lines are counted there, since no line of the
// log can carry the count.
TEST_F(QHostAppLogTargets, ADeviceThatRefusesEveryWriteIsSaidOnStderr) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "a log device that refuses every write");
  const std::string full = dir_.file("full");
  if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "mknod " << full << ": " << strerror(errno) << " (making a device needs root)";
  const int port = qmx::test::freePort();
  ASSERT_GT(port, 0);
  writeSampleConfig(dir_, "pexed.cfg",
                    {{"fileLoggerFilename = \"[^\"]*\"", "fileLoggerFilename = \"./full\""},
                     {"logEnabled = false",
                      "logEnabled = true\nConnections\\Connection1\\logFileName = \"./full\""},
                     {"portNumber = [0-9]+", "portNumber = " + std::to_string(port)}});
  startHost(true);
  EXPECT_EQ(ask("init[\"field\"]"), "::") << all();
  // The PEXED connection's first failed connect is written to its error log.
  readFor(500);
  EXPECT_EQ(quitHost(), 0) << all();
  std::istringstream err(host_->errors(5000));
  std::vector<std::string> lines;
  for (std::string line; std::getline(err, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << host_->errors(0);
  const std::string reason = strerror(ENOSPC);
  // The two logs' refusals come in either order, the count at the end.
  std::sort(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines[0], "Log file \"" + full + "\" refused a line: " + reason +
                          " (the lines it does not take are dropped and counted)");
  EXPECT_EQ(lines[1], "pex_errlog(): Can't write :" + full + ": (" + reason +
                          ": the texts it does not take are dropped and counted)");
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex("[1-9][0-9]* log lines dropped while " + full + " took no more")))
      << lines[2];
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
