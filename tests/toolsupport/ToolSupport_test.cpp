#include "toolsupport/ToolSupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/FreePort.h"

namespace {

using qmx::tools::ToolOptions;

// A small program's options, read the way every stand-in reads its own.
struct Parsed {
  int port = 8000;
  double rate = 1;
  double level = 0;
  std::string bind = "127.0.0.1";
  std::string daemon = "tcp:7500";
  std::string interface = "127.0.0.1";
  std::string group = "239.255.45.67";
  std::string name;
  bool quiet = false;
  bool help = false;
  std::string error;
};

Parsed parse(std::vector<const char*> words) {
  words.insert(words.begin(), "prog");
  Parsed p;
  ToolOptions args(static_cast<int>(words.size()), words.data());
  while (args.next()) {
    if (args.help()) {
      p.help = true;
      break;
    }
    if (args.is("--port"))
      args.number(0, 65535, &p.port);
    else if (args.is("--rate"))
      args.rate(1000, &p.rate);
    else if (args.is("--level"))
      args.real(-1, 1, &p.level);
    else if (args.is("--bind"))
      args.bindAddress(&p.bind);
    else if (args.is("--daemon"))
      args.daemon(&p.daemon);
    else if (args.is("--interface"))
      args.address(&p.interface);
    else if (args.is("--group"))
      args.groupAddress(&p.group);
    else if (args.is("--name"))
      args.value(&p.name);
    else if (args.is("--quiet"))
      p.quiet = args.flag();
    else
      args.unknown();
  }
  p.error = args.error();
  return p;
}

TEST(ToolOptionsTest, ReadsValuesGivenEitherWay) {
  Parsed p = parse({"--port", "9001", "--name=a=b", "--bind", "0.0.0.0", "--quiet"});
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.port, 9001);
  EXPECT_EQ(p.name, "a=b");  // only the first '=' splits
  EXPECT_EQ(p.bind, "0.0.0.0");
  EXPECT_TRUE(p.quiet);
  EXPECT_EQ(parse({"--port=0"}).port, 0);
  EXPECT_EQ(parse({"--rate", "2.5"}).rate, 2.5);
  EXPECT_EQ(parse({"--rate=1000"}).rate, 1000);
  EXPECT_EQ(parse({"--rate", "0"}).rate, 0);
  EXPECT_EQ(parse({"--rate", "1e-6"}).rate, 1e-6);  // the smallest a loop schedules
  EXPECT_EQ(parse({"--level", "-0.25"}).level, -0.25);
  EXPECT_EQ(parse({"--name="}).error, "");  // an empty value given inline is a value
  EXPECT_EQ(parse({"--interface", "10.0.0.7"}).interface, "10.0.0.7");
  EXPECT_EQ(parse({"--group", "224.0.0.1"}).group, "224.0.0.1");
  EXPECT_EQ(parse({"--group", ""}).group, "");  // broadcast
}

TEST(ToolOptionsTest, RefusesWhatIsNotAnOptionOrValue) {
  struct Case {
    std::vector<const char*> words;
    const char* error;
  } cases[] = {
      {{"--port"}, "option --port needs a value"},
      {{"--port", "65536"}, "--port must be a number from 0 to 65535: 65536"},
      {{"--port", "12x"}, "--port must be a number from 0 to 65535: 12x"},
      {{"--port", ""}, "--port must be a number from 0 to 65535: "},
      {{"--port", "-1"}, "--port must be a number from 0 to 65535: -1"},
      {{"--port", "99999999999999999999"},
       "--port must be a number from 0 to 65535: 99999999999999999999"},
      {{"--rate", "abc"}, "--rate must be a number from 0 to 1000: abc"},
      {{"--rate", "5x"}, "--rate must be a number from 0 to 1000: 5x"},
      {{"--rate", ""}, "--rate must be a number from 0 to 1000: "},
      {{"--rate", "-0.5"}, "--rate must be a number from 0 to 1000: -0.5"},
      {{"--rate", "1000.5"}, "--rate must be a number from 0 to 1000: 1000.5"},
      {{"--rate", "nan"}, "--rate must be a number from 0 to 1000: nan"},
      {{"--rate", "1e999"}, "--rate must be a number from 0 to 1000: 1e999"},
      {{"--rate"}, "option --rate needs a value"},
      // Rates above 0 whose interval is too long to count: 1e6 / 1e-13
      // microseconds overflowed into a round every microsecond.
      {{"--rate", "1e-13"},
       "--rate is too small to schedule (0 for none, else at least 1e-06): 1e-13"},
      {{"--rate", "9.99e-7"},
       "--rate is too small to schedule (0 for none, else at least 1e-06): 9.99e-7"},
      {{"--rate", "4e-320"}, "--rate must be a number from 0 to 1000: 4e-320"},
      {{"--level", "-1.5"}, "--level must be a number from -1 to 1: -1.5"},
      {{"--bind", "127.0.0.2"},
       "--bind must be a dotted IPv4 address (127.0.0.1 for this host only, 0.0.0.0 for every "
       "interface): 127.0.0.2"},
      {{"--bind", "localhost"},
       "--bind must be a dotted IPv4 address (127.0.0.1 for this host only, 0.0.0.0 for every "
       "interface): localhost"},
      {{"--daemon", "tcp:70000"},
       "--daemon must be tcp:PORT or tcp:HOST:PORT with PORT from 1 to 65535: tcp:70000"},
      // No daemon joins none: every program here joins to be heard or to hear.
      {{"--daemon", "-"},
       "--daemon must be tcp:PORT or tcp:HOST:PORT with PORT from 1 to 65535: -"},
      {{"--interface", "127.0.0.1x"}, "--interface must be a dotted IPv4 address: 127.0.0.1x"},
      {{"--group", "10.1.2.3"},
       "--group must be a dotted IPv4 multicast address (224.0.0.0 to 239.255.255.255), or empty "
       "for broadcast: 10.1.2.3"},
      {{"--group", "240.0.0.1"},
       "--group must be a dotted IPv4 multicast address (224.0.0.0 to 239.255.255.255), or empty "
       "for broadcast: 240.0.0.1"},
      {{"--quiet=1"}, "option --quiet takes no value"},
      {{"--colour", "red"}, "unknown option --colour (see --help)"},
      {{"--colour=red"}, "unknown option --colour=red (see --help)"},
      {{"stray"}, "unknown option stray (see --help)"},
      // An unknown option is named as such wherever it stands, also last
      // with nothing after it.
      {{"--port", "1", "--frobnicate"}, "unknown option --frobnicate (see --help)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    EXPECT_EQ(parse(c.words).error, c.error);
  }
  // A bus daemon host the bus client cannot read is named so, as the
  // library names it, not as a wrong form.
  const std::string longHost = "tcp:" + std::string(128, 'h') + ":7500";
  EXPECT_EQ(parse({"--daemon", longHost.c_str()}).error,
            "--daemon " + longHost + ": the host is longer than 127 characters");
  // The first error stands; nothing after it is read.
  Parsed p = parse({"--port", "x", "--name", "n"});
  EXPECT_EQ(p.error, "--port must be a number from 0 to 65535: x");
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.port, 8000);
}

TEST(ToolOptionsTest, HelpStopsTheReading) {
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"--port", "1", "-h", "--bogus"}).help);
  EXPECT_FALSE(parse({"--port", "1"}).help);
}

TEST(ToolSupportTest, DaemonStrings) {
  for (const char* ok : {"tcp:7500", "tcp:1", "tcp:65535", "tcp:127.0.0.1:7500", "tcp:host:80"})
    EXPECT_TRUE(qmx::tools::validDaemon(ok)) << ok;
  for (const char* bad :
       {"tcp:70000", "tcp:0", "tcp:65536", "tcp:", "tcp::7500", "tcp:h:", "", "7500", "udp:7500",
        "tcp:75x", "tcp:-1", "tcp:+80", "tcp:007500", "tcp:h:1:2", "-"})
    EXPECT_FALSE(qmx::tools::validDaemon(bad)) << bad;
  // The bus client reads a host of 127 characters at most.
  EXPECT_TRUE(qmx::tools::validDaemon("tcp:" + std::string(127, 'h') + ":7500"));
  EXPECT_FALSE(qmx::tools::validDaemon("tcp:" + std::string(128, 'h') + ":7500"));
  EXPECT_EQ(parse({"--daemon=tcp:localhost:7600"}).daemon, "tcp:localhost:7600");
}

// The one line a server says when it cannot listen: the system's reason
// when a socket of ours is refused there too, else the last line of what the
// listening layer printed, else "refused".
TEST(ToolSupportTest, ListenFailureIsOneLineWithTheReason) {
  int port = 0;
  const int taken = qmx::test::listenLoopback(0, 1, &port);
  ASSERT_GE(taken, 0);
  const long free = qmx::tools::freePort();
  const std::string dump =
      "\n\nSat Dec 19 2026\n\npex_errno = 6 on channel = -1\n"
      "pexSrcMount: System Error: Source Mount Failed, Code: 6.\n\n";
  struct Row {
    int line;
    long port;
    const char* qualifier;
    std::string library;
    std::string says;  // "{port}" filled in
  };
  const Row rows[] = {
      {__LINE__, port, "", dump, "cannot listen on 127.0.0.1:{port}: Address already in use"},
      {__LINE__, port, " (older form)", "",
       "cannot listen on 127.0.0.1:{port} (older form): Address already in use"},
      {__LINE__, free, "", dump,
       "cannot listen on 127.0.0.1:{port}: pexSrcMount: System Error: Source Mount Failed, Code: "
       "6."},
      {__LINE__, free, "", " \n", "cannot listen on 127.0.0.1:{port}: refused"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string says = r.says;
    says.replace(says.find("{port}"), 6, std::to_string(r.port));
    EXPECT_EQ(qmx::tools::listenFailure("127.0.0.1", r.port, r.qualifier, r.library), says);
  }
  close(taken);
}

TEST(ToolSupportTest, BindAddresses) {
  for (const char* ok : {"127.0.0.1", "0.0.0.0", "10.1.2.3"})
    EXPECT_TRUE(qmx::tools::validBindAddress(ok)) << ok;
  for (const char* bad : {"127.0.0.2", "127.1.1.1", "", "1.2.3", "::1", "1.2.3.4 "})
    EXPECT_FALSE(qmx::tools::validBindAddress(bad)) << bad;
}

TEST(ToolSupportTest, SocketAddressNamesTheBoundEnd) {
  EXPECT_EQ(qmx::tools::socketAddress(-1), "");
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(qmx::tools::socketAddress(s), "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  close(s);
}

// Each control line is answered once: "done" with its first word when the
// handler did it, else the handler's reason, or the unknown line's text
// when it gave none.
TEST(ToolSupportTest, ControlLinesAreAnsweredOnceEach) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::vector<std::string> handled;
  qmx::tools::ControlLines control(
      "prog",
      [&](const std::string& line, std::string* why) {
        handled.push_back(line);
        if (line.rfind("bad", 0) == 0) *why = "bad needs a number: " + line;
        return line.rfind("ok", 0) == 0;
      },
      p[0]);
  EXPECT_EQ(control.fd(), p[0]);
  const std::string input = "ok\n  ok SVC 12 \r\n\n \t\nbad x\nnonsense\nok par";
  ASSERT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(control.read());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "prog: ok done\n"
            "prog: ok done\n"
            "prog: bad needs a number: bad x\n"
            "prog: unknown control line: nonsense\n");
  // Blank lines reach no handler; the line without its newline waits.
  EXPECT_EQ(handled, (std::vector<std::string>{"ok", "ok SVC 12", "bad x", "nonsense"}));
  ASSERT_EQ(write(p[1], "t\nbad last ", 11), 11);
  close(p[1]);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(control.read());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "prog: ok done\n");
  EXPECT_EQ(handled.back(), "ok part");
  // The end of the input: the last line, though no newline ended it, is
  // handled and answered; nothing more is read.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(control.read());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "prog: bad needs a number: bad last\n");
  EXPECT_EQ(handled.back(), "bad last");
  EXPECT_EQ(control.fd(), -1);
  EXPECT_FALSE(control.read());
  EXPECT_EQ(handled.size(), 6u);
  close(p[0]);
  // An input that ends with blanks after its last newline hands nothing on.
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "ok\n \r", 4), 4);
  close(p[1]);
  qmx::tools::ControlLines blanks(
      "prog",
      [&](const std::string& line, std::string*) {
        handled.push_back(line);
        return true;
      },
      p[0]);
  testing::internal::CaptureStdout();
  while (blanks.read()) {
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "prog: ok done\n");
  EXPECT_EQ(handled.size(), 7u);
  close(p[0]);
}

TEST(ToolSupportTest, SignalsArriveOnThePipeInOrder) {
  qmx::tools::SignalPipe signals;
  std::string error;
  ASSERT_TRUE(signals.install({SIGUSR1, SIGUSR2}, &error)) << error;
  EXPECT_EQ(signals.take(), 0);
  raise(SIGUSR2);
  raise(SIGUSR1);
  EXPECT_EQ(signals.take(), SIGUSR2);
  EXPECT_EQ(signals.take(), SIGUSR1);
  EXPECT_EQ(signals.take(), 0);
  signal(SIGUSR1, SIG_DFL);
  signal(SIGUSR2, SIG_DFL);
}

}  // namespace
