// The stand-in programs as a user meets them: the first line each says when
// an argument is refused or a file it is pointed at cannot be read, its exit
// status, the one answer it gives each control line, and what its help
// promises. Each row runs the program in a folder of its own; the programs
// that join the bus join a bus daemon (qzd) the test runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/SilentListener.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qmx {
namespace test {
namespace {

// `text` with each "{name}" of `values` replaced.
std::string filled(std::string text,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& v : values) {
    const std::string token = "{" + v.first + "}";
    for (size_t at; (at = text.find(token)) != std::string::npos;)
      text.replace(at, token.size(), v.second);
  }
  return text;
}

// Ends a control line of a row's input that is sent without its newline,
// as the last thing before the input ends.
#define UNENDED "\x04"

TEST(ToolAnswers, RefusalsAndControlLines) {
  struct Row {
    int line;
    const char* program;
    // "{daemon}": the test's bus daemon; "{etc}": the sample files' folder;
    // "{dir}": the folder the program runs in (empty); "{port}": a port
    // free as the row starts, for a program that takes no port 0.
    std::vector<std::string> args;
    std::string ready;               // the line after which it reads control lines ("": none)
    std::vector<std::string> input;  // control lines, sent once it is ready
    int status;
    std::vector<std::string> says;  // its first lines of output (after the ready line)
    // Files written into its folder before it starts: name, content.
    std::vector<std::pair<std::string, std::string>> files = {};
    bool allSaid = false;  // `says` is all it says, not only its first lines
    int waitMs = 10000;    // how long it may take to end
  };
  const std::string longHost = "tcp:" + std::string(128, 'h') + ":7500";
  // clang-format off
  const Row rows[] = {
      // An unknown option is named as one also where it stands last.
      {__LINE__, SDOVD_PROGRAM, {"--port", "0", "--disc-port", "0", "--frobnicate"}, "", {}, 2,
       {"sdovd: unknown option --frobnicate (see --help)"}},
      {__LINE__, SDOVD_PROGRAM, {"--port"}, "", {}, 2, {"sdovd: option --port needs a value"}},
      {__LINE__, SDOVD_PROGRAM, {"--port", "70000"}, "", {}, 2,
       {"sdovd: --port must be a number from 0 to 65535: 70000"}},
      // A dictionary not found names where it was looked for.
      {__LINE__, SDOVD_PROGRAM, {"--port", "0", "--disc-port", "0", "--data-dict", "/nonexist/d.cf"},
       "", {}, 1, {"/nonexist/d.cf line 0:  Can't find readable /nonexist/d.cf."}},
      {__LINE__, SDOVD_PROGRAM, {"--port", "0", "--disc-port", "0", "--data-dict", "d.cf"}, "", {}, 1,
       {"d.cf line 0:  Can't find readable d.cf in the working directory."}},
      // One answer for each control line: done, or why not; blank lines
      // are passed over.
      {__LINE__, SDOVD_PROGRAM, {"--port", "0", "--disc-port", "0"}, "sdovd: listening on",
       {"bogus", "", "stats", "quit"}, 0,
       {"sdovd: unknown control line: bogus", "sdovd: requests 0 discovery 0 connections 0",
        "sdovd: stats done", "sdovd: quit done"}},
      // Without discovery there is nothing to announce: said, not "done".
      {__LINE__, SDOVD_PROGRAM, {"--port", "0", "--disc-port", "0"}, "sdovd: listening on",
       {"announce", "quiet", "quit"}, 0,
       {"sdovd: discovery is off (--disc-port 0): nothing is announced", "sdovd: quiet done",
        "sdovd: quit done"}},
      {__LINE__, SDOVD_PROGRAM, {"--port", "0", "--disc-port", "{port}"}, "sdovd: listening on",
       {"quiet", "announce", "quit"}, 0,
       {"sdovd: quiet done", "sdovd: announce done", "sdovd: quit done"}},
      // A last line the input ends without a newline after is carried out
      // (it was lost, and the program ran on).
      {__LINE__, SDOVD_PROGRAM, {"--port", "0", "--disc-port", "0"}, "sdovd: listening on",
       {"stats", "quit" UNENDED}, 0,
       {"sdovd: requests 0 discovery 0 connections 0", "sdovd: stats done", "sdovd: quit done"}},
      {__LINE__, QZD_PROGRAM, {"--port", "0"}, "qzd: listening on", {"drop", " quit " UNENDED}, 0,
       {"qzd: drop done", "qzd: quit done"}},
      // Both ports free ones: the fixed older-form port would meet another
      // run's.
      {__LINE__, PEXSIM_PROGRAM,
       {"--port", "0", "--be-port", "0", "--field-file", "{etc}/appendix_a", "--enum-file",
        "{etc}/enumtype.def"},
       "pexsim: listening on port", {"quit" UNENDED}, 0,
       {"pexsim: quitting"}},
      {__LINE__, LYNXPROV_PROGRAM, {"--port", "0"}, "lynxprov: listening on", {"quit" UNENDED}, 0,
       {}},
      {__LINE__, LYNXSINK_PROGRAM, {"--port", "{port}"}, "lynxsink: listening on", {"bogus" UNENDED},
       0, {"lynxsink: unknown command \"bogus\" (request ITEM, drop, quit)", "lynxsink: ended"}},
      // Addresses are checked as every server checks them, before it starts.
      {__LINE__, SDOVD_PROGRAM, {"--port", "0", "--bind", "localhost"}, "", {}, 2,
       {"sdovd: --bind must be a dotted IPv4 address (127.0.0.1 for this host only, 0.0.0.0 for "
        "every interface): localhost"}},
      {__LINE__, SDOVD_PROGRAM, {"--port", "0", "--bind=999.1.1.1"}, "", {}, 2,
       {"sdovd: --bind must be a dotted IPv4 address (127.0.0.1 for this host only, 0.0.0.0 for "
        "every interface): 999.1.1.1"}},
      {__LINE__, SDOVD_PROGRAM, {"--port", "0", "--group", "10.1.2.3"}, "", {}, 2,
       {"sdovd: --group must be a dotted IPv4 multicast address (224.0.0.0 to 239.255.255.255), "
        "or empty for broadcast: 10.1.2.3"}},
      {__LINE__, SDOVD_PROGRAM, {"--port", "0", "--interface", "lo"}, "", {}, 2,
       {"sdovd: --interface must be a dotted IPv4 address: lo"}},
      {__LINE__, QZD_PROGRAM, {"--port", "0"}, "qzd: listening on",
       {"bogus", "", " stall ", "resume", "quit"}, 0,
       {"qzd: unknown control line: bogus", "qzd: stall done", "qzd: resume done",
        "qzd: quit done"}},
      {__LINE__, LUME3SVC_PROGRAM,
       {"--daemon", "{daemon}", "--etc", "{etc}", "--heartbeat", "0", "--rate", "0"},
       "lume3svc: joined the bus",
       {"drop NOSUCH", "group NOSUCH 5", "drop", "group LSVC STALE", "group LSVC 256",
        "group LSVC 18", "record A.B 0g", "nonsense", "", "quiet", "quit"}, 0,
       {"lume3svc: no service NOSUCH",
        "lume3svc: no service NOSUCH",
        "lume3svc: drop needs a service: drop",
        "lume3svc: group needs a service and a status number from 0 to 255: group LSVC STALE",
        "lume3svc: group needs a service and a status number from 0 to 255: group LSVC 256",
        "lume3svc: group done",
        "lume3svc: record needs a subject and whole bytes in hex",
        "lume3svc: unknown control line: nonsense",
        "lume3svc: quiet done",
        "lume3svc: quit done"}},
      {__LINE__, LUME3SVC_PROGRAM, {"--service", "A.B"}, "", {}, 2,
       {"lume3svc: a service name has no dots: A.B"}},
      {__LINE__, LUME3SVC_PROGRAM, {"--service", ":A"}, "", {}, 2,
       {"lume3svc: --service names no service before its items: :A"}},
      // A dictionary folder named that cannot be read is refused, not
      // served without dictionaries.
      {__LINE__, LUME3SVC_PROGRAM, {"--daemon", "{daemon}", "--etc", "/nonexist"}, "", {}, 2,
       {"lume3svc: --etc /nonexist: cannot read /nonexist/wqt_fields.cf: No such file or directory"}},
      {__LINE__, LUME3SVC_PROGRAM, {"--daemon", "{daemon}", "--etc", "{dir}"}, "", {}, 2,
       {"lume3svc: --etc {dir}: cannot read {dir}/wqt_fields.cf: No such file or directory"}},
      // A daemon string the bus refuses at every join is refused at once,
      // not retried for ever.
      {__LINE__, LUME3SVC_PROGRAM, {"--daemon", "tcp:70000"}, "", {}, 2,
       {"lume3svc: --daemon must be tcp:PORT or tcp:HOST:PORT with PORT from 1 to 65535: "
        "tcp:70000"}},
      {__LINE__, QZCLI_PROGRAM, {"--daemon", "tcp:0", "send", "T.A"}, "", {}, 2,
       {"qzcli: --daemon must be tcp:PORT or tcp:HOST:PORT with PORT from 1 to 65535: tcp:0"}},
      // No daemon ("-") is refused by every program that joins the bus: it
      // would join none, be heard by nobody, and (lume3svc) join again for
      // ever.
      {__LINE__, LUME3SVC_PROGRAM, {"--daemon", "-", "--etc", "{etc}"}, "", {}, 2,
       {"lume3svc: --daemon must be tcp:PORT or tcp:HOST:PORT with PORT from 1 to 65535: -"}},
      {__LINE__, QZCLI_PROGRAM, {"--daemon=-", "send", "T.A"}, "", {}, 2,
       {"qzcli: --daemon must be tcp:PORT or tcp:HOST:PORT with PORT from 1 to 65535: -"}},
      {__LINE__, ENTLPUB_PROGRAM, {"--daemon", "-", "entl.txt"}, "", {}, 2,
       {"entlpub: --daemon must be tcp:PORT or tcp:HOST:PORT with PORT from 1 to 65535: -"},
       {{"entl.txt", "record alice\n"}}},
      {__LINE__, QZCLI_PROGRAM, {"--daemon", "{daemon}", "--timeout", "300", "request", "NOBODY.HERE"},
       "", {}, 1, {"qzcli: no reply to NOBODY.HERE within 300 ms"}},
      // A port another program holds: one line with the reason, for
      // either of pexsim's ports, not the source/sink library's report.
      {__LINE__, PEXSIM_PROGRAM,
       {"--port", "{taken}", "--be-port", "off", "--field-file", "{etc}/appendix_a",
        "--enum-file", "{etc}/enumtype.def"}, "", {}, 1,
       {"pexsim: cannot listen on 127.0.0.1:{taken}: Address already in use"}, {}, true},
      {__LINE__, PEXSIM_PROGRAM,
       {"--port", "0", "--be-port", "{taken}", "--field-file", "{etc}/appendix_a",
        "--enum-file", "{etc}/enumtype.def"}, "", {}, 1,
       {"pexsim: cannot listen on 127.0.0.1:{taken} (older form): Address already in use"}, {},
       true},
      {__LINE__, LYNXSINK_PROGRAM, {"--port", "{taken}"}, "", {}, 1,
       {"lynxsink: cannot listen on 127.0.0.1:{taken}: Address already in use"}, {}, true},
      // A link type named twice would be a second listener on the first's
      // address.
      {__LINE__, CHANSRV_PROGRAM, {"--port", "0", "--links", "TCP,TCP"}, "", {}, 2,
       {"chansrv: --links names a link type twice (LOCAL and DEFAULT are one): TCP,TCP"}},
      {__LINE__, CHANSRV_PROGRAM, {"--port", "0", "--links", "LOCAL,TCP,DEFAULT"}, "", {}, 2,
       {"chansrv: --links names a link type twice (LOCAL and DEFAULT are one): "
        "LOCAL,TCP,DEFAULT"}},
      // A bus daemon host the bus client cannot read is named so.
      {__LINE__, LUME3SVC_PROGRAM, {"--daemon", longHost}, "", {}, 2,
       {"lume3svc: --daemon " + longHost + ": the host is longer than 127 characters"}},
      {__LINE__, QZCLI_PROGRAM, {"--daemon", longHost, "send", "T.A"}, "", {}, 2,
       {"qzcli: --daemon " + longHost + ": the host is longer than 127 characters"}},
      // No daemon to join: it cannot do its work (after the bus client's
      // attempts, some 8 s), and says so once.
      {__LINE__, LUME3SVC_PROGRAM, {"--daemon", "tcp:{port}", "--etc", "{etc}"}, "", {}, 1,
       {"lume3svc: cannot join the bus: The daemon is not connected"}, {}, true, 30000},
      // The status line at the end of a run comes alone: no line asked for
      // it, so nothing answers "status done".
      {__LINE__, LUME3SVC_PROGRAM,
       {"--daemon", "{daemon}", "--etc", "{etc}", "--heartbeat", "0", "--rate", "0"},
       "lume3svc: joined the bus", {"quit"}, 0,
       {"lume3svc: quit done",
        "lume3svc: serving, 0 subjects subscribed, 0 requests, 0 updates, 0 subject requests for "
        "0 subjects (at most 0 for one), 0 cancels"}, {}, true},
      // A description that is not a regular file is refused.
      {__LINE__, ENTLPUB_PROGRAM, {"--daemon", "{daemon}", "{dir}"}, "", {}, 1,
       {"entlpub: cannot read {dir}: is a directory"}},
      // entlpub answers its control lines as the others do: done, or why
      // not, one line each.
      {__LINE__, ENTLPUB_PROGRAM, {"--daemon", "{daemon}", "entl.txt"},
       "entlpub: published 2 records",
       {"drop nobody", "drop alice 7x", "drop alice", "status", "interval abc", "load nofile.txt",
        "load", "bogus", "", "publish", "interval 0", "status bob 3", "load more.txt",
        "quit" UNENDED}, 0,
       {"entlpub: no record nobody",
        "entlpub: drop needs a record name and maybe a whole status number: drop alice 7x",
        "entlpub: drop done",
        "entlpub: status needs a record name and a whole status number: status",
        "entlpub: interval needs a number of milliseconds from 0 to 86400000: interval abc",
        "entlpub: cannot read nofile.txt: No such file or directory",
        "entlpub: load needs one description file: load",
        "entlpub: unknown control line: bogus",
        "entlpub: publish done",
        "entlpub: interval done",
        "entlpub: status done",
        "entlpub: load done",
        "entlpub: quit done"},
       {{"entl.txt", "record alice\n  grant subscribe NOX EQ.*\nrecord bob\n"},
        {"more.txt", "record carol\n"}}},
  };
  // clang-format on
  Watchdog dog(std::chrono::seconds(120) + 2 * kChildReady, "tool answers");
  TempDir home;
  ChildProcess qzd(QZD_PROGRAM, {"--port", "0"}, home.path());
  const std::string listening = qzd.readyLine("qzd: listening on");
  ASSERT_NE(listening, "");
  const std::string daemon = "tcp:" + listening.substr(listening.rfind(':') + 1);
  SilentListener taken;  // a port another program holds
  ASSERT_GT(taken.port(), 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    TempDir dir;
    for (const auto& f : r.files) dir.write(f.first, f.second);
    const std::vector<std::pair<std::string, std::string>> values = {
        {"daemon", daemon},
        {"etc", std::string(QMX_SOURCE_DIR) + "/etc"},
        {"dir", dir.path()},
        {"port", std::to_string(freePort())},
        {"taken", std::to_string(taken.port())}};
    std::vector<std::string> args;
    for (const std::string& a : r.args) args.push_back(filled(a, values));
    ChildProcess child(r.program, args, dir.path());
    ASSERT_TRUE(child.started());
    if (!r.ready.empty()) ASSERT_NE(child.readyLine(r.ready), "");
    for (const std::string& line : r.input) {
      if (line.empty() || line.back() != UNENDED[0])
        ASSERT_TRUE(child.say(line));
      else
        ASSERT_TRUE(child.write(line.substr(0, line.size() - 1)));
    }
    child.closeInput();
    EXPECT_EQ(child.wait(r.waitMs), r.status);
    std::vector<std::string> said = child.restOfLines(2000);
    if (!r.allSaid && said.size() > r.says.size()) said.resize(r.says.size());
    std::vector<std::string> says;
    for (const std::string& s : r.says) says.push_back(filled(s, values));
    EXPECT_EQ(said, says) << child.all();
  }
}

// A server told to listen again on a port another program (a second qzd)
// took meanwhile says it could not, and why, rather than that it listens
// with nothing listening; once the port is free again it listens there.
TEST(ToolAnswers, ListenAgainOnATakenPort) {
  struct Row {
    int line;
    const char* program;
    std::vector<std::string> args;  // "{port}": the port, "{etc}": the sample files' folder
    std::string ready;
    std::string stop, stopped;     // the line that stops listening, and its answer
    std::string start;             // the line that listens again
    std::string refused, started;  // its answers on the taken port and on the free one
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, QZD_PROGRAM, {"--port", "{port}"}, "qzd: listening on",
       "stop", "qzd: stop done", "listen",
       "qzd: cannot listen on 127.0.0.1:{port}: Address already in use", "qzd: listen done"},
      {__LINE__, PEXSIM_PROGRAM,
       {"--port", "{port}", "--be-port", "off", "--field-file", "{etc}/appendix_a", "--enum-file",
        "{etc}/enumtype.def"},
       "pexsim: listening on port", "down", "pexsim: going down: sessions dropped, not listening",
       "up", "pexsim: cannot listen on 127.0.0.1:{port}: Address already in use",
       "pexsim: listening again on port {port}"},
      // lynxprov's connection binds on its own thread: "start" answers with
      // the outcome of that bind, not that it listens.
      {__LINE__, LYNXPROV_PROGRAM, {"--port", "{port}"}, "lynxprov: listening on",
       "stop", "lynxprov: stopped listening", "start",
       "lynxprov: cannot listen on 127.0.0.1:{port}: Address already in use",
       "lynxprov: listening on 127.0.0.1:{port}"},
  };
  // clang-format on
  Watchdog dog(std::chrono::seconds(60) + 4 * kChildReady, "listen again");
  TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const std::vector<std::pair<std::string, std::string>> values = {
        {"port", std::to_string(freePort())}, {"etc", std::string(QMX_SOURCE_DIR) + "/etc"}};
    const std::string port = filled("{port}", values);
    std::vector<std::string> args;
    for (const std::string& a : r.args) args.push_back(filled(a, values));
    // Standard error apart: the answers are the lines on standard output.
    ChildProcess first(r.program, args, dir.path(), true);
    ASSERT_NE(first.readyLine(r.ready), "");
    const std::string prefix = r.ready.substr(0, r.ready.find(' ') + 1);
    ASSERT_TRUE(first.say(r.stop));
    ASSERT_EQ(first.lineWith(prefix), r.stopped) << first.all();
    {
      ChildProcess second(QZD_PROGRAM, {"--port", port}, dir.path());
      ASSERT_NE(second.readyLine("qzd: listening on"), "");
      ASSERT_TRUE(first.say(r.start));
      EXPECT_EQ(first.lineWith(prefix), filled(r.refused, values)) << first.all();
      second.stop();
    }
    ASSERT_TRUE(first.say(r.start));
    EXPECT_EQ(first.lineWith(prefix), filled(r.started, values)) << first.all();
  }
}

// A port of 0 picks a free one, which the program prints in its ready line
// and listens on.
TEST(ToolAnswers, PortZeroPicksAFreePort) {
  struct Row {
    int line;
    const char* program;
    std::vector<std::string> args;
    std::string ready;  // the ready line, up to the port
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, LYNXSINK_PROGRAM, {"--port", "0"}, "lynxsink: listening on 127.0.0.1:"},
      {__LINE__, LYNXPROV_PROGRAM, {"--port", "0"}, "lynxprov: listening on 127.0.0.1:"},
      {__LINE__, QZD_PROGRAM, {"--port", "0"}, "qzd: listening on 127.0.0.1:"},
      {__LINE__, SDOVD_PROGRAM, {"--port", "0", "--disc-port", "0"}, "sdovd: listening on 127.0.0.1:"},
      {__LINE__, CHANSRV_PROGRAM, {"--port", "0"}, "chansrv listening on port "},
  };
  // clang-format on
  Watchdog dog(std::chrono::seconds(30) + 5 * kChildReady, "port 0");
  TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ChildProcess child(r.program, r.args, dir.path(), true);
    const std::string line = child.readyLine(r.ready);
    ASSERT_EQ(line.rfind(r.ready, 0), 0u) << child.all();
    const long port = std::atol(line.c_str() + r.ready.size());
    EXPECT_GT(port, 0) << line;
    EXPECT_EQ(line, r.ready + std::to_string(port));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << line;
    close(fd);
    child.stop();
  }
}

// What the help says a program does is what it does.
TEST(ToolAnswers, HelpTexts) {
  struct Row {
    int line;
    const char* program;
    const char* holds;
  };
  const Row rows[] = {
      // Each SIGUSR2 toggles the simulated server (its own tests send two).
      {__LINE__, PEXSIM_PROGRAM, "SIGUSR2 down when up, up when down (each one"},
      {__LINE__, LUME3SVC_PROGRAM,
       "group SVC STATUS    a group status for the service's items: STATUS is a"},
      {__LINE__, LUME3SVC_PROGRAM, "record status number from 0 to 255"},
      // An item is named with its sector, as the library asks for it.
      {__LINE__, LUME3SVC_PROGRAM, "LSVC:REC.IBM.N serves and LSVC:IBM.N does not"},
      // DEFAULT is the local socket, not TCP.
      {__LINE__, CHANSRV_PROGRAM, "LOCAL or DEFAULT (the same), the local socket nox<port> in"},
      // The runtime folder is taken only when private (chansrv_tool_test).
      {__LINE__, CHANSRV_PROGRAM, "The local sockets' folder is $XDG_RUNTIME_DIR only when that"},
      // Unlike the other servers, the end of its input ends it.
      {__LINE__, LYNXSINK_PROGRAM, "the end of standard input ends it too, as quit does"},
  };
  Watchdog dog(std::chrono::seconds(60), "tool help");
  TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ChildProcess child(r.program, {"--help"}, dir.path());
    EXPECT_NE(child.lineWith(r.holds), "") << child.all();
    EXPECT_EQ(child.wait(10000), 0);
  }
}

}  // namespace
}  // namespace test
}  // namespace qmx
