// The pexsim program: its options and control lines, and the program itself
// run as a child process with the project's sink as its client: help and
// bad options, then mount, image and updates, a drop by control line and by
// signal that the sink rides out, status, and quit.
#include "pexsim/PexSimControl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PexSimFixture.h"
#include "support/ChildProcess.h"
#include "support/CrowdedServer.h"
#include "support/Watchdog.h"

namespace {

using pexsimtest::PexSimTest;
using qmx::pexsim::PexSimCommand;
using qmx::pexsim::PexSimOptions;
using qmx::test::Watchdog;

int parse(std::vector<const char*> args, PexSimOptions* o, std::string* error) {
  args.insert(args.begin(), "pexsim");
  return qmx::pexsim::pexsimParseArgs(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(PexSimArgs, OptionsAndTheirErrors) {
  struct Row {
    int line;
    std::vector<const char*> args;
    int result;
    const char* error;  // part of the error text
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, {},                                 0,  ""},
      {__LINE__, {"--help"},                         1,  ""},
      {__LINE__, {"--port", "9000", "--rate=2.5"},   0,  ""},
      {__LINE__, {"--be-port", "off"},               0,  ""},
      {__LINE__, {"--be-port", "-1"},                -1, "--be-port must be"},
      {__LINE__, {"--port", "65536"},                -1, "--port must be"},
      {__LINE__, {"--port", "12x"},                  -1, "--port must be"},
      {__LINE__, {"--port"},                         -1, "needs a value"},
      {__LINE__, {"--rate", "-1"},                   -1, "--rate must be"},
      {__LINE__, {"--rate", "nan"},                  -1, "--rate must be"},
      {__LINE__, {"--rate", "MAX"},                  -1, "--rate must be"},
      // A rate whose interval overflows the loop's count of nanoseconds
      // would send a round at every turn.
      {__LINE__, {"--rate", "1e-13"},                -1, "--rate is too small to schedule (0 for none, else at least 1e-06): 1e-13"},
      {__LINE__, {"--rate", "9e-7"},                 -1, "--rate is too small to schedule"},
      {__LINE__, {"--rate", "1e-6"},                 0,  ""},
      {__LINE__, {"--ping", "0"},                    -1, "--ping must be"},
      {__LINE__, {"--out-buffers", "1"},             -1, "--out-buffers must be"},
      {__LINE__, {"--send-buffer", "100"},           -1, "--send-buffer must be"},
      {__LINE__, {"--service", "A:", },              -1, "empty item"},
      {__LINE__, {"--service", "A", "--service", "A:X"}, -1, "given twice"},
      {__LINE__, {"--bogus"},                        -1, "unknown option --bogus"},
      {__LINE__, {"--bind=0.0.0.0"},                 0,  ""},
      {__LINE__, {"--bind", "192.168.1.20"},         0,  ""},
      // A name, or a loopback address the socket layer would widen to every
      // interface, is refused rather than listening wider than asked.
      {__LINE__, {"--bind", "localhost"},            -1, "--bind must be a dotted IPv4 address"},
      {__LINE__, {"--bind", "127.0.0.2"},            -1, "--bind must be a dotted IPv4 address"},
      {__LINE__, {"--bind", ""},                     -1, "--bind must be a dotted IPv4 address"},
      {__LINE__, {"--bind"},                         -1, "needs a value"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    PexSimOptions o;
    std::string error;
    EXPECT_EQ(parse(r.args, &o, &error), r.result) << error;
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
  }
  PexSimOptions o;
  std::string error;
  ASSERT_EQ(parse({"--port=0", "--be-port", "0", "--rate", "20", "--service", "IDN:A,B",
                   "--service", "NEWS", "--field-file", "f", "--enum-file=e", "--refuse-prefix",
                   "BAD", "--silent-prefix", "QUIET", "--ping", "5"},
                  &o, &error),
            0)
      << error;
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.bePort, 0);
  EXPECT_EQ(o.rate, 20);
  EXPECT_FALSE(o.fullSpeed);
  ASSERT_EQ(o.services.size(), 2u) << "given services replace the default";
  EXPECT_EQ(o.services[0].items, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(o.services[1].name, "NEWS");
  EXPECT_EQ(o.fieldFile, "f");
  EXPECT_EQ(o.enumFile, "e");
  EXPECT_EQ(o.refusePrefix, "BAD");
  EXPECT_EQ(o.silentPrefix, "QUIET");
  EXPECT_EQ(o.pingInterval, 5);
  EXPECT_EQ(o.outBuffers, 0) << "the library's own";
  EXPECT_EQ(o.sendBuffer, 0) << "the system's own";
  ASSERT_EQ(parse({"--out-buffers", "8", "--send-buffer", "16384"}, &o, &error), 0) << error;
  EXPECT_EQ(o.outBuffers, 8);
  EXPECT_EQ(o.sendBuffer, 16384);
  // Defaults.
  PexSimOptions d;
  EXPECT_EQ(d.bindAddress, "127.0.0.1");
  EXPECT_EQ(d.port, 8101);
  EXPECT_EQ(d.bePort, 8102);
  EXPECT_EQ(d.services.size(), 1u);
  EXPECT_EQ(d.services[0].name, "IDN");
  EXPECT_FALSE(d.fullSpeed);
  ASSERT_EQ(parse({"--rate", "max"}, &o, &error), 0) << error;
  EXPECT_TRUE(o.fullSpeed);
}

// Both ports listen on loopback when no option says otherwise, on every
// interface with --bind 0.0.0.0; --help says how to choose.
TEST_F(PexSimTest, ListensOnLoopbackUnlessToldOtherwise) {
  Watchdog dog(std::chrono::seconds(30), "bind");
  struct Row {
    int line;
    std::vector<const char*> args;
    const char* address;
  };
  const Row rows[] = {
      {__LINE__, {}, "127.0.0.1:"},
      {__LINE__, {"--bind", "0.0.0.0"}, "0.0.0.0:"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    PexSimOptions o;
    std::string error;
    ASSERT_EQ(parse(r.args, &o, &error), 0) << error;
    // Free ports and the project's dictionaries; the address stays as parsed.
    const PexSimOptions t = pexsimtest::testOptions();
    o.port = 0;
    o.bePort = 0;
    o.fieldFile = t.fieldFile;
    o.enumFile = t.enumFile;
    startSim(o);
    std::vector<std::string> addresses = sim_->listeningAddresses();
    ASSERT_EQ(addresses.size(), 2u);
    for (const std::string& a : addresses) EXPECT_EQ(a.rfind(r.address, 0), 0u) << a;
    EXPECT_EQ(addresses[0], r.address + std::to_string(sim_->port()));
    EXPECT_EQ(addresses[1], r.address + std::to_string(sim_->bePort()));
    sim_->stop();
    EXPECT_TRUE(sim_->listeningAddresses().empty());
    sim_.reset();
  }
  std::string usage = qmx::pexsim::pexsimUsage();
  EXPECT_NE(usage.find("--bind ADDRESS"), std::string::npos);
  EXPECT_NE(usage.find("default 127.0.0.1"), std::string::npos);
}

TEST(PexSimCommands, ControlLines) {
  struct Row {
    int line;
    const char* text;
    PexSimCommand want;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "drop",       PexSimCommand::kDrop},
      {__LINE__, "  down \r",  PexSimCommand::kDown},
      {__LINE__, "up",         PexSimCommand::kUp},
      {__LINE__, "publish",    PexSimCommand::kPublish},
      {__LINE__, "status",     PexSimCommand::kStatus},
      {__LINE__, "quit",       PexSimCommand::kQuit},
      {__LINE__, "exit",       PexSimCommand::kQuit},
      {__LINE__, "",           PexSimCommand::kNone},
      {__LINE__, "   ",        PexSimCommand::kNone},
      {__LINE__, "dropall",    PexSimCommand::kUnknown},
      {__LINE__, "DROP",       PexSimCommand::kUnknown},
      {__LINE__, "drop now",   PexSimCommand::kUnknown},             // plain commands take no words
      {__LINE__, "stale IDN IBM.N feed slow", PexSimCommand::kItemStale},
      {__LINE__, "ok IDN IBM.N",              PexSimCommand::kItemOk},
      {__LINE__, "close  IDN\tIBM.N",         PexSimCommand::kItemClose},
      {__LINE__, "close IDN",                 PexSimCommand::kUnknown},  // no item
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(qmx::pexsim::pexsimParseCommand(r.text), r.want);
  }
  std::vector<std::string> args;
  ASSERT_EQ(qmx::pexsim::pexsimParseCommand(" stale IDN  IBM.N feed   slow ", &args),
            PexSimCommand::kItemStale);
  EXPECT_EQ(args, (std::vector<std::string>{"IDN", "IBM.N", "feed", "slow"}));
}

// The program as a child process: its standard input and output are pipes
// of this test.
class Child : public qmx::test::ChildProcess {
 public:
  Child(const std::vector<std::string>& args, const std::string& dir)
      : ChildProcess(PEXSIM_PROGRAM, args, dir) {}
};

TEST(PexSimProgram, HelpAndBadOptions) {
  Watchdog dog(std::chrono::seconds(30), "help");
  qmx::test::TempDir dir;
  {
    Child help({"--help"}, dir.path());
    ASSERT_TRUE(help.started());
    EXPECT_NE(help.lineWith("Usage: pexsim"), "");
    EXPECT_EQ(help.wait(), 0);
  }
  {
    Child bad({"--port", "x"}, dir.path());
    EXPECT_NE(bad.lineWith("--port must be a number"), "");
    EXPECT_EQ(bad.wait(), 2);
  }
  {
    // The default dictionaries are looked for in etc/ of the working
    // directory; without them the program says so and ends.
    Child nodict({"--port", "0", "--be-port", "0"}, dir.path());
    EXPECT_NE(nodict.lineWith("cannot open dictionary file etc/appendix_a"), "");
    EXPECT_EQ(nodict.wait(), 1);
  }
}

// Each SIGUSR2 turns the server the other way: down when it is up, up when
// it is down, whichever way (signal or control line) it got there.
TEST(PexSimProgram, EachSigusr2Toggles) {
  Watchdog dog(std::chrono::seconds(30) + qmx::test::kChildReady, "SIGUSR2");
  Child sim({"--port", "0", "--be-port", "off"}, pexsimtest::sourceDir());
  ASSERT_NE(sim.readyLine("listening on port"), "");
  sim.signal(SIGUSR2);
  EXPECT_NE(sim.lineWith("pexsim: going down"), "");
  sim.signal(SIGUSR2);
  EXPECT_NE(sim.lineWith("pexsim: listening again on port"), "");
  ASSERT_TRUE(sim.say("down"));
  EXPECT_NE(sim.lineWith("pexsim: going down"), "");
  sim.signal(SIGUSR2);
  EXPECT_NE(sim.lineWith("pexsim: listening again on port"), "");
  ASSERT_TRUE(sim.say("quit"));
  EXPECT_EQ(sim.wait(), 0);
}

// Out of descriptors neither listener makes it spin or flood its output,
// each that runs short tells so once as its shortage starts and once as it
// ends, naming its port, and once descriptors free each answers a new
// client's opening again.
TEST(PexSimProgram, OutOfDescriptorsPausesAcceptingAndServesAgain) {
  struct Row {
    int line;
    bool olderForm;  // crowd the older form's port
    const char* portName;  // after the port's number in its lines
  };
  const Row rows[] = {
      {__LINE__, false, ""},
      {__LINE__, true, " (older form)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Watchdog dog(std::chrono::seconds(30) + qmx::test::kChildReady, "pexsim out of descriptors");
    qmx::test::ChildProcess sim(
        qmx::test::kPrlimit,
        qmx::test::underDescriptorLimit(qmx::test::kCrowdedLimit, PEXSIM_PROGRAM,
                                        {"--port", "0", "--be-port", "0"}),
        pexsimtest::sourceDir());
    const std::string banner = sim.readyLine("listening on port");
    int port = 0, bePort = 0;
    ASSERT_EQ(sscanf(banner.c_str(), "pexsim: listening on port %d (older form: port %d)", &port, &bePort), 2)
        << banner;
    const int crowded = r.olderForm ? bePort : port;
    const std::string name = "pexsim: port " + std::to_string(crowded) + r.portName + ": ";
    qmx::test::crowdAndRecover(sim.pid(), crowded, std::string("\0\0\0\x10", 4),
                               name + "accepting a session failed for want of descriptors",
                               name + "accept failed", qmx::test::outputOf(sim));
  }
}

class PexSimProgramTest : public pexsimtest::PexSimTest {};

TEST_F(PexSimProgramTest, ServesASinkAndDropsItOnCommandAndSignal) {
  Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady, "program");
  // Run from the source tree, as a user would: the default etc/ files.
  Child sim({"--port", "0", "--be-port", "0", "--rate", "50"}, pexsimtest::sourceDir());
  ASSERT_TRUE(sim.started());
  std::string banner = sim.readyLine("listening on port");
  ASSERT_NE(banner, "");
  port_ = atoi(banner.substr(banner.find("port ") + 5).c_str());
  ASSERT_GT(port_, 0) << banner;
  EXPECT_NE(banner.find("services IDN"), std::string::npos) << banner;
  EXPECT_NE(banner.find(" at 127.0.0.1;"), std::string::npos) << banner;

  mountSink();
  ASSERT_EQ(open("MSFT.O", 12), 0);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) >= 2; }));
  EXPECT_EQ(count(PEX_ET_ITEM_IMAGE), 1);
  ASSERT_TRUE(sim.say("status"));
  std::string status = sim.lineWith("sessions");
  EXPECT_NE(status.find("listening on port " + std::to_string(port_) + " and "), std::string::npos)
      << status;
  EXPECT_NE(status.find("; sessions 1 (accepted 1)"), std::string::npos) << status;
  EXPECT_NE(status.find("open items 1"), std::string::npos) << status;

  // A drop by control line, then one by signal: each time the sink goes
  // down, comes back, asks for its item again and gets updates.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    events_.clear();
    if (round == 0)
      ASSERT_TRUE(sim.say("drop"));
    else
      kill(sim.pid(), SIGUSR1);
    EXPECT_NE(sim.lineWith("dropping every session"), "");
    ASSERT_TRUE(pump([&] { return count(PEX_ET_SESSION_DISCONNECTED) == 1; }));
    ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 1; }));
    EXPECT_EQ(find(PEX_ET_ITEM_IMAGE)->tag, 12);
    ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) >= 1; }));
  }
  ASSERT_TRUE(sim.say("nonsense"));
  EXPECT_NE(sim.lineWith("unknown command"), "");
  ASSERT_TRUE(sim.say("quit"));
  EXPECT_EQ(sim.wait(), 0);
}

// A process whose first sink session sized the library's shared buffer
// pool (smaller than a server's buffers) can still start a server. Run in a
// fresh process, so no earlier test has sized the pool already.
TEST_F(PexSimProgramTest, ServerStartsInAProcessWhoseSinkCameFirst) {
  Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady, "server after sink");
  struct Style {
    std::string previous = GTEST_FLAG_GET(death_test_style);
    Style() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    ~Style() { GTEST_FLAG_SET(death_test_style, previous); }
  } style;
  EXPECT_EXIT(
      {
        // The child program must be gone before _exit, which runs no
        // destructors.
        int code = [&] {
          Child sim({"--port", "0", "--be-port", "off", "--rate", "0"}, pexsimtest::sourceDir());
          std::string banner = sim.readyLine("listening on port");
          if (banner.empty()) return 4;
          port_ = atoi(banner.substr(banner.find("port ") + 5).c_str());
          mountSink();
          if (HasFatalFailure()) return 3;
          startSim();
          return HasFatalFailure() ? 1 : 0;
        }();
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
