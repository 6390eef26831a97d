// The qzd and qzcli programs: help, the background start a client asks for,
// and two qzcli processes exchanging messages through one daemon that is
// killed and restarted mid-stream.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "QzTestHelpers.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/SilentListener.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

// A tool the test runs, its standard error joined to its output.
struct Child : qmx::test::ChildProcess {
  explicit Child(const std::vector<std::string>& commandLine) : ChildProcess(commandLine) {}
  // Reads output until it holds `what` or the time passes.
  bool waitFor(const std::string& what, int limitMs = 8000) {
    return waitForOutput(what, 0, limitMs);
  }
  // Its exit status, once it has ended: as long as a start may take on a
  // loaded machine.
  int wait() { return ChildProcess::wait(qmx::test::kChildReadyMs); }
  const std::string& text() const { return all(); }
};

using qmx::test::freePort;

// Processes whose command line holds all of `words`.
std::vector<pid_t> findProcesses(const std::vector<std::string>& words) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    // A process may end between the listing and the read: its command line
    // then reads as empty (the read fails with ESRCH) and it is skipped.
    std::string cmd;
    int fd = open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) cmd.append(buf, static_cast<size_t>(n));
    close(fd);
    bool all = true;
    for (auto& w : words) all &= cmd.find(w) != std::string::npos;
    if (all) found.push_back(pid);
  }
  closedir(d);
  return found;
}

TEST(QzTools, Help) {
  Child qzd({QZD_PROGRAM, "--help"});
  EXPECT_TRUE(qzd.waitFor("-listen"));
  EXPECT_EQ(qzd.wait(), 0);
  Child cli({QZCLI_PROGRAM, "--help"});
  EXPECT_TRUE(cli.waitFor("listen SUBJECT"));
  EXPECT_EQ(cli.wait(), 0);
  Child bad({QZD_PROGRAM, "-listen", "tcp:7500';true;'"});
  EXPECT_EQ(bad.wait(), 2);
}

TEST(QzTools, BadValuesAreNamed) {
  const struct {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{QZD_PROGRAM, "--port", "abc"}, "--port must be a number from 0 to 65535: abc"},
      {{QZD_PROGRAM, "--port", "70000"}, "70000"},
      {{QZD_PROGRAM, "--ping-ms", "0"}, "--ping-ms must be a number from 1"},
      {{QZD_PROGRAM, "--bind", "127.0.0.2"}, "127.0.0.2"},
      {{QZD_PROGRAM, "--port"}, "--port needs a value"},
      {{QZD_PROGRAM, "--frobnicate"}, "unknown option --frobnicate"},
      {{QZCLI_PROGRAM, "--count", "many", "listen", "T.>"}, "--count must be a number"},
      {{QZCLI_PROGRAM, "--join-timeout", "-1", "send", "T.A"}, "-1"},
      {{LUME3SVC_PROGRAM, "--rate", "abc"}, "--rate must be a number from 0 to 1000: abc"},
      {{LUME3SVC_PROGRAM, "--rate", "5x"}, "--rate must be a number from 0 to 1000: 5x"},
      {{LUME3SVC_PROGRAM, "--rate=2000"}, "--rate must be a number from 0 to 1000: 2000"},
      {{LUME3SVC_PROGRAM, "--heartbeat", "-1"}, "--heartbeat must be a number from 0"},
      {{LUME3SVC_PROGRAM, "--dov-id", "-1"}, "--dov-id must be a number from 0 to 4294967295: -1"},
      {{LUME3SVC_PROGRAM, "--dov-id", "4294967296"}, "4294967296"},
      {{LUME3SVC_PROGRAM, "--idle-subjects", "many"}, "--idle-subjects must be a number"},
      {{LUME3SVC_PROGRAM, "--service", "A.B"}, "a service name has no dots: A.B"},
      {{LUME3SVC_PROGRAM, "--verbose=1"}, "option --verbose takes no value"},
      {{LUME3SVC_PROGRAM, "--rate"}, "--rate needs a value"},
      {{ENTLPUB_PROGRAM, "--interval", "abc", "x.txt"}, "--interval must be a number from 0"},
      {{ENTLPUB_PROGRAM, "--interval", "-5", "x.txt"}, "--interval must be a number from 0"},
      {{ENTLPUB_PROGRAM, "--interval=5s", "x.txt"}, "5s"},
      {{ENTLPUB_PROGRAM, "--frobnicate", "x.txt"}, "unknown option --frobnicate"},
      {{ENTLPUB_PROGRAM, "a.txt", "b.txt"}, "one DESCRIPTION only: a.txt, b.txt"},
  };
  qmx::test::Watchdog dog(std::chrono::seconds(120), "bad tool arguments");
  for (const auto& c : cases) {
    Child bad(c.args);
    EXPECT_TRUE(bad.waitFor(c.named)) << c.args[1] << ": " << bad.text();
    EXPECT_EQ(bad.wait(), 2) << c.args[1];
  }
}

// With no daemon to join, send gives up after the join time-out (not after
// one join's own attempts) with status 1, and says why.
TEST(QzTools, SendGivesUpWhenNoDaemonAnswers) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "qzcli send without a daemon");
  const std::string daemon = "tcp:" + std::to_string(freePort());
  const auto start = std::chrono::steady_clock::now();
  Child send({QZCLI_PROGRAM, "--daemon", daemon, "--join-timeout", "1500", "send", "T.A", "n=i:1"});
  EXPECT_TRUE(send.waitFor("giving up", 20000)) << send.text();
  EXPECT_EQ(send.wait(), 1) << send.text();
  const auto took = std::chrono::steady_clock::now() - start;
  // Half the default join time-out (30 s), which a time-out not taken up
  // would wait: a loaded machine starts the program slowly.
  EXPECT_LT(took, std::chrono::milliseconds(15000));
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  Child help({QZCLI_PROGRAM, "--help"});
  EXPECT_TRUE(help.waitFor("--join-timeout MS")) << help.text();
  EXPECT_TRUE(help.waitFor("default 30000")) << help.text();
}

// Something at the daemon's address that takes the connection and never
// answers: the join still gives up at its time-out (each connect attempt
// used to wait out its whole handshake, about 20 s in all).
TEST(QzTools, SendGivesUpAtTheJoinTimeoutWhenTheDaemonsAddressIsSilent) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "qzcli send to a silent daemon address");
  qmx::test::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  const auto start = std::chrono::steady_clock::now();
  Child send({QZCLI_PROGRAM, "--daemon", "tcp:" + std::to_string(silent.port()), "--join-timeout",
              "1500", "send", "T.A", "n=i:1"});
  EXPECT_TRUE(send.waitFor("giving up", 20000)) << send.text();
  EXPECT_EQ(send.wait(), 1) << send.text();
  const auto took = std::chrono::steady_clock::now() - start;
  // Below the 20 s of connect attempts that each wait out their handshake.
  EXPECT_LT(took, std::chrono::milliseconds(15000));
  EXPECT_GE(silent.accepted(), 1);
}

TEST(QzTools, ListenStartsInTheBackgroundAndReturns) {
  std::string spec = "tcp:" + std::to_string(freePort());
  Child start({QZD_PROGRAM, "-listen", spec});
  EXPECT_EQ(start.wait(), 0);  // the starter is not held
  qztest::quickLinks();
  qz_SessionHandle s = nullptr;
  EXPECT_EQ(qz_InitSync(&s, "", "", spec.c_str()), 0);
  if (s) qz_Term(s);
  for (pid_t pid : findProcesses({"qzd", spec})) kill(pid, SIGTERM);
}

TEST(QzTools, TwoClientsThroughOneDaemonThatRestarts) {
  // The daemon comes back on its port while the listener reconnects to it:
  // a port the kernel never hands out by itself.
  const uint16_t port = static_cast<uint16_t>(freePort());
  auto qzd = std::make_unique<qztest::QzdProcess>(std::vector<std::string>{}, port);
  ASSERT_EQ(qzd->port(), port);
  std::string daemon = qzd->daemon();
  Child listener({QZCLI_PROGRAM, "--daemon", daemon, "listen", "T.>"});
  ASSERT_TRUE(listener.waitFor("qzcli: listening", qmx::test::kChildReadyMs)) << listener.text();
  Child send1({QZCLI_PROGRAM, "--daemon", daemon, "send", "T.A", "n=i:1", "who=first"});
  EXPECT_EQ(send1.wait(), 0);
  ASSERT_TRUE(listener.waitFor("T.A: { n=1 who=\"first\"}"));
  qzd.reset();
  ASSERT_TRUE(listener.waitFor("_QZ.WARN.SYSTEM.QZD.DISCONNECTED"));
  qzd = std::make_unique<qztest::QzdProcess>(std::vector<std::string>{}, port);
  ASSERT_TRUE(listener.waitFor("qzcli: listening again", qmx::test::kChildReadyMs))
      << listener.text();
  Child send2({QZCLI_PROGRAM, "--daemon", daemon, "send", "T.B", "n=i:2"});
  EXPECT_EQ(send2.wait(), 0);
  EXPECT_TRUE(listener.waitFor("T.B: { n=2}"));
}

// The loss of its daemon (qzd ends its session) is said by entlpub in one
// line of its own, not the bus client's raw print of the advisory no
// listener took; a publish then says what it could not send, by kind. The
// description is docs/tools.md's, whose lines these are.
TEST(QzTools, EntlpubSaysTheLossOfItsDaemonInOneLine) {
  qmx::test::Watchdog dog(std::chrono::seconds(30) + 2 * qmx::test::kChildReady, "entlpub loss");
  qmx::test::TempDir dir;
  const std::string path = dir.write("entl.txt",
                                     "config admins=ann semantics=110\n"
                                     "record alice group=traders\n"
                                     "  grant subscribe NOX EQ.*\n"
                                     "  revoke subscribe NOX EQ.SECRET\n"
                                     "record traders\n"
                                     "  grant subscribe ostrand 100-200\n"
                                     "group GROUP.PUBLIC.SUBJECTS.ALL\n"
                                     "  terminal NEWS.>\n");
  qztest::QzdProcess qzd;
  ASSERT_NE(qzd.port(), 0);
  qmx::test::ChildProcess pub(ENTLPUB_PROGRAM, {"--daemon", qzd.daemon(), path}, dir.path(), true);
  ASSERT_EQ(pub.readyLine("entlpub: published"), "entlpub: published 2 records and 1 groups");
  pub.say("publish");
  EXPECT_EQ(pub.lineWith("entlpub: publish"), "entlpub: publish done");
  ASSERT_TRUE(qzd.command("drop"));
  const std::string lost = "entlpub: the daemon is gone; nothing more is published\n";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pub.errors(20).find(lost) == std::string::npos && std::chrono::steady_clock::now() < end) {
  }
  pub.say("publish");
  EXPECT_EQ(pub.lineWith("entlpub: "),
            "entlpub: could not publish the configuration, 2 of the records and 1 of the groups");
  pub.say("quit");
  EXPECT_EQ(pub.wait(10000), 0);
  EXPECT_EQ(pub.errors(1000), lost);
}

// A description whose versions are not numbers is refused before entlpub
// joins the bus, naming the line.
TEST(QzTools, EntlpubRefusesADescriptionWithBadNumbers) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "entlpub descriptions");
  qmx::test::TempDir dir;
  for (const char* line : {"config recver=abc", "config sysver=4x", "config recver=70000"}) {
    const std::string path = dir.write("entl.txt", std::string("# versions\n") + line + "\n");
    Child pub({ENTLPUB_PROGRAM, "--daemon", "tcp:1", path});
    EXPECT_TRUE(pub.waitFor(path + ":2: ")) << line << ": " << pub.text();
    EXPECT_TRUE(pub.waitFor("must be a number from -32768 to 32767")) << line << ": " << pub.text();
    EXPECT_EQ(pub.wait(), 1) << line;
  }
}

// qzcli sends a typed value only when it is one of its type: a number in
// the type's range (not its low bits), a boolean it knows.
TEST(QzTools, SendRefusesTypedValuesOutOfTheirTypesRange) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady, "typed values");
  const char* refused[] = {
      "x=i:99999999999", "x=i:-2147483649", "x=i:2147483648", "x=i:12abc", "x=i:",      "x=u:-1",
      "x=u:4294967296",  "x=u:1.5",         "x=b:maybe",      "x=b:",      "x=r:1e999", "x=r:2,5"};
  for (const char* field : refused) {
    Child send({QZCLI_PROGRAM, "--daemon", "tcp:1", "send", "T.A", field});
    EXPECT_TRUE(send.waitFor(std::string("not a value of its type: ") + field)) << send.text();
    EXPECT_EQ(send.wait(), 2) << field;
  }
  // The edges of each range, and every boolean spelling, arrive as given.
  qztest::QzdProcess qzd;
  ASSERT_NE(qzd.port(), 0);
  Child listener({QZCLI_PROGRAM, "--daemon", qzd.daemon(), "listen", "T.>"});
  ASSERT_TRUE(listener.waitFor("qzcli: listening", qmx::test::kChildReadyMs)) << listener.text();
  Child send({QZCLI_PROGRAM, "--daemon", qzd.daemon(), "send", "T.V", "a=i:-2147483648",
              "b=i:2147483647", "c=u:4294967295", "d=u:0", "e=b:1", "f=b:FALSE", "g=b:t", "h=b:0",
              "k=r:-2.5"});
  EXPECT_EQ(send.wait(), 0) << send.text();
  EXPECT_TRUE(
      listener.waitFor("T.V: { a=-2147483648 b=2147483647 c=4294967295 d=0 e=True "
                       "f=False g=True h=False k=-2.5}"))
      << listener.text();
}

}  // namespace
