// The stand-in programs as a user meets them: the first line each says when
// an argument is refused or a file it is pointed at cannot be read, its exit
// status, the one answer it gives each control line, and what its help
// promises. Each row runs the program in a folder of its own; the programs
// that join the bus join a bus daemon (qzd) the test runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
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

TEST(ToolAnswers, RefusalsAndControlLines) {
  struct Row {
    int line;
    const char* program;
    // "{daemon}": the test's bus daemon; "{etc}": the sample files' folder;
    // "{dir}": the folder the program runs in (empty).
    std::vector<std::string> args;
    std::string ready;               // the line after which it reads control lines ("": none)
    std::vector<std::string> input;  // control lines, sent once it is ready
    int status;
    std::vector<std::string> says;  // its first lines of output (after the ready line)
  };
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
      {__LINE__, QZD_PROGRAM, {"--port", "0"}, "qzd: listening on",
       {"bogus", "", " stall ", "resume", "quit"}, 0,
       {"qzd: unknown control line: bogus", "qzd: stall done", "qzd: resume done",
        "qzd: quit done"}},
      {__LINE__, LUME3SVC_PROGRAM,
       {"--daemon", "{daemon}", "--etc", "{etc}", "--heartbeat", "0", "--rate", "0"},
       "lume3svc: joined the bus",
       {"drop NOSUCH", "drop", "group LSVC STALE", "group LSVC 256", "group LSVC 18",
        "record A.B 0g", "nonsense", "", "quiet", "quit"}, 0,
       {"lume3svc: no service NOSUCH",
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
       {"lume3svc: --daemon must be tcp:PORT or tcp:HOST:PORT with PORT from 1 to 65535, or - "
        "for none: tcp:70000"}},
      {__LINE__, QZCLI_PROGRAM, {"--daemon", "tcp:0", "send", "T.A"}, "", {}, 2,
       {"qzcli: --daemon must be tcp:PORT or tcp:HOST:PORT with PORT from 1 to 65535, or - "
        "for none: tcp:0"}},
      {__LINE__, QZCLI_PROGRAM, {"--daemon", "{daemon}", "--timeout", "300", "request", "NOBODY.HERE"},
       "", {}, 1, {"qzcli: no reply to NOBODY.HERE within 300 ms"}},
      // A description that is not a regular file is refused.
      {__LINE__, ENTLPUB_PROGRAM, {"--daemon", "-", "{dir}"}, "", {}, 1,
       {"entlpub: cannot read {dir}: is a directory"}},
  };
  // clang-format on
  Watchdog dog(std::chrono::seconds(120) + 2 * kChildReady, "tool answers");
  TempDir home;
  ChildProcess qzd(QZD_PROGRAM, {"--port", "0"}, home.path());
  const std::string listening = qzd.readyLine("qzd: listening on");
  ASSERT_NE(listening, "");
  const std::string daemon = "tcp:" + listening.substr(listening.rfind(':') + 1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> values = {
        {"daemon", daemon}, {"etc", std::string(QMX_SOURCE_DIR) + "/etc"}, {"dir", dir.path()}};
    std::vector<std::string> args;
    for (const std::string& a : r.args) args.push_back(filled(a, values));
    ChildProcess child(r.program, args, dir.path());
    ASSERT_TRUE(child.started());
    if (!r.ready.empty()) ASSERT_NE(child.readyLine(r.ready), "");
    for (const std::string& line : r.input) ASSERT_TRUE(child.say(line));
    child.closeInput();
    EXPECT_EQ(child.wait(10000), r.status);
    std::vector<std::string> said = child.restOfLines(2000);
    if (said.size() > r.says.size()) said.resize(r.says.size());
    std::vector<std::string> says;
    for (const std::string& s : r.says) says.push_back(filled(s, values));
    EXPECT_EQ(said, says) << child.all();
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
