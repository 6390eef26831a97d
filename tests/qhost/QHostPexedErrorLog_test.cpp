// The source/sink library's error log ("logEnabled", "logFileName") is a
// diagnostic aid: whatever its name stands for, q hears the same as without
// it, and the target is left as it was. A user's own file, a device or a
// FIFO is written as it is; a link is refused, and the library says so in its default log
// ("PEX_elog" and the process id) in the working directory. A name that
// gives no file at all sends the texts to ./QMX_PEXED.log, and the
// application log says so.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/FreePort.h"
#include "support/SpecialFile.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::bannerPort;
using qmx::test::ChildProcess;
using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::readFile;
using qmx::test::writeSampleConfig;
namespace qh = qmx::qhost;

class QHostPexedErrorLog : public QHostConversation {
 protected:
  QHostPexedErrorLog() : QHostConversation(10000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    const std::string src = QMX_SOURCE_DIR;
    server_ = std::make_unique<ChildProcess>(
        PEXSIM_PROGRAM,
        std::vector<std::string>{"--port", "0", "--be-port", "off", "--rate", "5", "--field-file",
                                 src + "/etc/appendix_a", "--enum-file", src + "/etc/enumtype.def",
                                 "--service", "IDN:IBM.N,VOD.L"},
        dir_.path());
    port_ = bannerPort(*server_);
    ASSERT_GT(port_, 0) << server_->all();
  }

  // The text of the default error logs in the working directory.
  std::string defaultLogs() const {
    std::string out;
    DIR* d = opendir(dir_.path().c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind("PEX_elog", 0) == 0) out += readFile(dir_.file(e->d_name));
    }
    closedir(d);
    return out;
  }

  // q on a configuration whose connection retries every 100 ms a port no
  // server listens on, with its error log at `logName`; init and an ssub.
  void startWithoutServer(const std::string& logName) {
    writeSampleConfig(
        dir_, "pexed.cfg",
        {{"portNumber = [0-9]+", "portNumber = " + std::to_string(qmx::test::freePort())},
         {"connectRetryInterval = [0-9]+", "connectRetryInterval = 100"},
         {"logEnabled = false",
          "logEnabled = true\nConnections\\Connection1\\logFileName = \"" + logName + "\""}});
    startHost();
    EXPECT_EQ(ask("init[\"field\"]"), "::") << all();
    EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N") << all();
  }

  // The connect attempts the application log has told of so far.
  size_t retries() const {
    const std::string log = readFile(dir_.file("qmx.log"));
    size_t n = 0;
    for (size_t at = 0; (at = log.find("Unable to connect", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

TEST_F(QHostPexedErrorLog, WhatTheLogNamesChangesNothingQHearsAndIsLeftAsItWas) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "error log targets");
  using Kind = qmx::test::LogTarget;
  constexpr Kind Regular = Kind::kRegular, OwnFile = Kind::kOwnFile, Device = Kind::kDevice,
                 StalledFifo = Kind::kFifo, Link = Kind::kLink;
  struct Row {
    int line;
    Kind kind;
    const char* name;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, Regular, "plain.log"},
      {__LINE__, OwnFile, "own.log"},
      {__LINE__, Device, "null"},
      {__LINE__, StalledFifo, "pipe"},
      {__LINE__, Link, "link.log"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const std::string target = dir_.file(r.name);
    int reader = -1;  // a FIFO's reader never reads
    const std::string whyNot =
        qmx::test::makeLogTarget(r.kind, target, dir_.file("linked"), &reader);
    if (!whyNot.empty()) {
      ASSERT_EQ(r.kind, Device) << whyNot;  // making a device node may be forbidden
      std::printf("row skipped: %s\n", whyNot.c_str());
      continue;
    }
    struct stat own = {};
    if (r.kind == OwnFile) ASSERT_EQ(stat(target.c_str(), &own), 0);
    writeSampleConfig(
        dir_, "pexed.cfg",
        {{"portNumber = [0-9]+", "portNumber = " + std::to_string(port_)},
         {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"},
         {"logEnabled = false",
          "logEnabled = true\nConnections\\Connection1\\logFileName = \"" + target + "\""}});
    startHost();
    EXPECT_EQ(ask("init[\"field\"]"), "::") << all();
    EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N") << all();
    EXPECT_EQ(nextF().items.at(0), "IBM.N") << all();
    // The image and the updates come alone: no status of the item.
    readFor(600);
    EXPECT_EQ(countFrom(0, "stt[", ""), 0) << all();
    EXPECT_EQ(quitHost(), 0) << all();
    lines_.clear();
    answered_ = taken_ = 0;
    // Each of these names gives a file: no word of another.
    EXPECT_EQ(readFile(dir_.file("qmx.log")).find("cannot be used"), std::string::npos)
        << readFile(dir_.file("qmx.log"));

    switch (r.kind) {
      case Regular:
        EXPECT_TRUE(qmx::test::pathExists(target));
        break;
      case OwnFile: {  // the same file, its mode kept
        struct stat now;
        ASSERT_EQ(stat(target.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, own.st_ino);
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        break;
      }
      case Device:
        EXPECT_TRUE(qmx::test::isCharDevice(target));
        break;
      case StalledFifo:
        EXPECT_TRUE(qmx::test::isFifo(target));
        close(reader);
        break;
      case Link: {
        struct stat st;
        EXPECT_TRUE(lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        EXPECT_EQ(readFile(dir_.file("linked")), "");
        EXPECT_NE(defaultLogs().find("pex_errlog(): Can't open :" + target + ":"),
                  std::string::npos)
            << defaultLogs();
        break;
      }
    }
  }
}

// A FIFO named as the error log, with no server to reach: the texts of
// every retry go to a reader that stays, which never reaches the end of the
// log while q runs; a reader that goes and a later one lose nothing
// uncounted: the texts that went unread are counted once, in the line
// before the next text the later reader gets. The end comes with quit.
TEST_F(QHostPexedErrorLog, AFifoKeepsItsReaderAndCountsWhatNoOneRead) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "error log FIFO readers");
  const std::string fifo = dir_.file("elog");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  startWithoutServer(fifo);
  // Reads what the log gives; false once its end is reached.
  std::string got;
  const auto take = [&](int fd) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        got.append(buffer, static_cast<size_t>(n));
        continue;
      }
      return n < 0 && errno == EAGAIN;
    }
  };
  // Each retry's text names the connection that failed.
  const auto texts = [&] {
    size_t n = 0;
    for (size_t at = 0; (at = got.find("pex_errno = ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // (Opened close-on-exec: a reader q inherited would never go.) The fault
  // read 3 texts, then the end, in the first second: 20 texts and no end
  // show the log stays open.
  while (texts() < 20) {
    ASSERT_TRUE(take(reader)) << "the reader reached the end after " << texts() << " texts:\n"
                              << got;
    readFor(50);
  }
  // The reader goes and a later one comes, while the retries go on with
  // their texts and their Warnings in the application log. Texts come in
  // bursts: a round whose reader was away between two bursts finds nothing
  // dropped, and is tried again.
  const std::regex counted("^\npex_errlog\\(\\): ([0-9]+) texts dropped while :" + fifo +
                           ": took no more\n\n");
  std::smatch m;
  bool found = false;
  for (int round = 0; round < 5 && !found; ++round) {
    close(reader);
    const size_t before = retries();
    ASSERT_TRUE(waitFor([&] { return retries() >= before + 6; }, 20000)) << all();
    reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << "the log was closed";
    got.clear();
    ASSERT_TRUE(waitFor(
        [&] {
          EXPECT_TRUE(take(reader)) << got;
          return got.size() > 200;  // more than a count alone
        },
        20000))
        << "no text after the reader came back";
    found = std::regex_search(got, m, counted);
    // Nothing dropped: the first text comes alone.
    if (!found) ASSERT_EQ(got.find("texts dropped"), std::string::npos) << got;
  }
  ASSERT_TRUE(found) << got;
  EXPECT_GT(std::stoi(m[1].str()), 0);
  EXPECT_EQ(got.find("texts dropped", m.length()), std::string::npos) << "said once:\n" << got;
  EXPECT_EQ(quitHost(), 0) << all();
  take(reader);
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0) << "quit ends the log";
  close(reader);
  // Nothing went elsewhere.
  EXPECT_EQ(defaultLogs(), "");
  EXPECT_FALSE(qmx::test::pathExists(dir_.file("QMX_PEXED.log")));
}

// A FIFO named as the error log with no reader when q starts, and no
// server to reach: the default log says so once, not at every connect
// attempt, and the texts of the attempts before a reader comes are counted:
// the reader gets the count first, then the texts.
TEST_F(QHostPexedErrorLog, AFifoWithNoReaderAtTheStartIsSaidOnceAndItsTextsCounted) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "error log FIFO without a reader");
  const std::string fifo = dir_.file("elog");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  startWithoutServer(fifo);
  ASSERT_TRUE(waitFor([&] { return retries() >= 10; }, 20000)) << all();
  const std::string said = "pex_errlog(): Can't open :" + fifo + ":";
  const std::string before = defaultLogs();
  ASSERT_NE(before.find(said), std::string::npos) << before;
  EXPECT_EQ(before.find(said, before.find(said) + 1), std::string::npos) << "said once:\n"
                                                                         << before;
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string got;
  ASSERT_TRUE(waitFor(
      [&] {
        got += qmx::test::drainReader(reader);
        return got.find("pex_errno = ") != std::string::npos;
      },
      20000))
      << "no text after the reader came:\n"
      << got;
  const std::regex counted("^\npex_errlog\\(\\): ([0-9]+) texts dropped while :" + fifo +
                           ": took no more\n\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got, m, counted)) << got;
  EXPECT_GT(std::stoi(m[1].str()), 0) << got;
  EXPECT_EQ(quitHost(), 0) << all();
  close(reader);
  EXPECT_EQ(defaultLogs(), before) << "nothing more said";
}

// A name that gives no file (a folder, a link to one, a name under a
// regular file) sends the texts to ./QMX_PEXED.log, and the application log
// says so once, naming both. What the name stands for is left as it was,
// and nothing is made beside it or in its place.
TEST_F(QHostPexedErrorLog, ANameThatGivesNoFileSaysWhereTheTextsGo) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "error log fallback");
  mkdir(dir_.file("adir").c_str(), 0755);
  ASSERT_EQ(symlink(dir_.file("adir").c_str(), dir_.file("dirlink").c_str()), 0);
  // A writable regular file of the user's, alone in its folder.
  mkdir(dir_.file("own").c_str(), 0755);
  const std::string afile = dir_.file("own/afile");
  {
    const int fd = open(afile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    const bool written = write(fd, "the user's\n", 11) == 11;
    close(fd);
    ASSERT_TRUE(written);
  }
  struct stat own = {};
  ASSERT_EQ(stat(afile.c_str(), &own), 0);
  struct Row {
    int line;
    std::string name;
  };
  const Row rows[] = {
      {__LINE__, dir_.file("adir")},
      {__LINE__, dir_.file("dirlink")},
      {__LINE__, afile + "/x.log"},
      {__LINE__, dir_.file("p.log/")},  // a folder's name, not a file's
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    unlink(dir_.file("QMX_PEXED.log").c_str());
    writeSampleConfig(
        dir_, "pexed.cfg",
        {{"portNumber = [0-9]+", "portNumber = " + std::to_string(port_)},
         {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"},
         {"logEnabled = false",
          "logEnabled = true\nConnections\\Connection1\\logFileName = \"" + r.name + "\""}});
    startHost();
    EXPECT_EQ(ask("init[\"field\"]"), "::") << all();
    EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N") << all();
    EXPECT_EQ(nextF().items.at(0), "IBM.N") << all();
    EXPECT_EQ(quitHost(), 0) << all();
    lines_.clear();
    answered_ = taken_ = 0;

    const std::string said = "(Severity) Warning: Connection Connection1: error log file \"" +
                             r.name + "\" cannot be used: the error log is written to " +
                             dir_.file("QMX_PEXED.log") + " instead\n";
    const std::string log = readFile(dir_.file("qmx.log"));
    EXPECT_NE(log.find(said), std::string::npos) << log;
    size_t times = 0;
    for (size_t at = 0; (at = log.find("cannot be used", at)) != std::string::npos; ++at) ++times;
    EXPECT_EQ(times, 1u) << log;
    EXPECT_TRUE(qmx::test::pathExists(dir_.file("QMX_PEXED.log")));
    // The library had nothing to say of a name it was never given.
    EXPECT_EQ(defaultLogs(), "");
  }
  // Nothing was made in the folder named, nor beside the user's file, and
  // the file is the same, with its text and mode.
  EXPECT_EQ(rmdir(dir_.file("adir").c_str()), 0);
  EXPECT_FALSE(qmx::test::pathExists(dir_.file("p.log")));
  EXPECT_EQ(readFile(afile), "the user's\n");
  struct stat now = {};
  ASSERT_EQ(lstat(afile.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, own.st_ino);
  EXPECT_EQ(now.st_mode, own.st_mode);
  EXPECT_EQ(unlink(afile.c_str()), 0);
  EXPECT_EQ(rmdir(dir_.file("own").c_str()), 0) << "something was made beside the user's file";
}

}  // namespace
