// q's exit with many LUME3 connections, each over a bus transport of its
// own, all naming one bus daemon address. The adapter thread connects the
// transports one after another, and each connect to a daemon that takes the
// connection and says nothing waits seconds for its first record. q's exit
// waits for none of them, whatever their number and whatever is at the
// address: a listener that accepts and never answers, one that sends half
// a record and stops, nothing at all, or tools/qzd.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/SilentListener.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::SilentListener;
namespace qh = qmx::qhost;

constexpr int kConnections = 100;
// A connect begun as q quit, each noticing the exit only at its next
// check, took a tenth of a second per transport: 10 s for these, however
// idle the machine. q's exit with no daemon takes a few tenths in a
// sanitizer build, up to three or so on a machine loaded many times over;
// the bound sits just below the former.
constexpr long kPromptQuitMs = 9000;

class QHostLume3QuitDaemons : public QHostConversation {
 protected:
  QHostLume3QuitDaemons() : QHostConversation(15000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
  }

  // kConnections LUME3 connections, each with its QZ transport, on the
  // daemon at 127.0.0.1:port.
  void configure(int port) {
    std::string list, extra;
    for (int i = 1; i <= kConnections; ++i) {
      const std::string c = "Connections\\L" + std::to_string(i) + "\\";
      const std::string t = "Connections\\Q" + std::to_string(i) + "\\";
      list += (i > 1 ? "," : "") + std::string("L") + std::to_string(i);
      extra += c + "connectionType = \"LUME3\"\n" + c + "subscriberQZ_Connection = \"Q" +
               std::to_string(i) + "\"\n" + c + "ServiceList = \"LSVC\"\n" + t +
               "connectionType = \"QZ\"\n" + t + "daemon = \"tcp:" + std::to_string(port) + "\"\n";
    }
    qmx::test::writeSampleConfig(
        dir_, "lume3.cfg",
        {{"connectionList = \"Lume3Connection\"", "connectionList = \"" + list + "\""}});
    const std::string path = dir_.path() + "/etc/pexed.cfg";
    dir_.write("etc/pexed.cfg", qmx::test::readFile(path) + extra);
  }
};

// A daemon that takes the connection: the first transport's connect waits
// for its version record as q quits, the others have theirs still to make.
TEST_F(QHostLume3QuitDaemons, QuitIsPromptWithDaemonsThatTakeTheConnectionAndStall) {
  struct Row {
    int line;
    const char* name;
    std::string greeting;  // the bytes the daemon sends, then nothing
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "silent", ""},
      {__LINE__, "half a version record", std::string(6, '\0')},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    qmx::test::Watchdog dog(std::chrono::seconds(60), r.name);
    lines_.clear();
    answered_ = taken_ = 0;
    SilentListener daemon(0, r.greeting);
    ASSERT_GT(daemon.port(), 0);
    configure(daemon.port());
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    ASSERT_TRUE(
        qmx::test::waitUntil([&] { return daemon.accepted() > 0; }, std::chrono::seconds(20)))
        << all();
    const long quitMs = timedQuit();
    std::printf("%s: %d connections, quit %ld ms\n", r.name, kConnections, quitMs);
    EXPECT_LT(quitMs, kPromptQuitMs) << r.name << "\n" << all();
  }
}

// Nothing at the address (each connect is refused at once), and a daemon
// that answers: the exit is as prompt with them.
TEST_F(QHostLume3QuitDaemons, QuitIsPromptWithNoDaemonAndWithARealOne) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 2 * qmx::test::kChildReady, "none, qzd");
  {
    SCOPED_TRACE("no daemon");
    const int port = qmx::test::freePort();
    ASSERT_GT(port, 0);
    configure(port);
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    ASSERT_NE(next("dis[]"), "") << all();
    const long quitMs = timedQuit();
    std::printf("no daemon: %d connections, quit %ld ms\n", kConnections, quitMs);
    EXPECT_LT(quitMs, kPromptQuitMs) << all();
  }
#ifdef QZD_PROGRAM
  SCOPED_TRACE("qzd");
  lines_.clear();
  answered_ = taken_ = 0;
  std::string port;
  auto qzd = qmx::test::startQzd(dir_, &port);
  ASSERT_FALSE(port.empty()) << qzd->all();
  configure(std::stoi(port));
  startHost();
  ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
  // Every transport has joined the bus.
  ASSERT_TRUE(waitForLog("Transport .* active", kConnections, 30000))
      << qmx::test::readFile(dir_.file("qmx.log"));
  const long quitMs = timedQuit();
  std::printf("qzd: %d connections, quit %ld ms\n", kConnections, quitMs);
  EXPECT_LT(quitMs, kPromptQuitMs) << all();
#endif
}

}  // namespace
