// Where VOSKMUXNAME points the classic entitlement system, and what a login
// is told when no daemon can be used there: each value of the variable
// against the daemon, against nothing, and against loopback peers that take
// the connection and are no daemon.
#include <string>

#include "entitlement/VoskAgentFixture.h"
#include "entitlement/VoskTestDaemon.h"
#include "support/FreePort.h"
#include "support/NotADaemon.h"
#include "support/Watchdog.h"

using namespace vosktest;
using qmx::test::NotADaemon;
using qmx::test::Watchdog;
using State = AuthorizationAgentEventStatus;

namespace {

using VoskDaemonAddress = VoskAgentTest;

// Each value of VOSKMUXNAME, and what the login made through the classic
// system hears first. With a port before the name, the port alone places
// the daemon on this host: the name is only looked up when no port is
// given (or in the route file, with a qualifier).
TEST_F(VoskDaemonAddress, EachValueOfTheVariableLogsInOrSaysWhyNot) {
  Watchdog dog(std::chrono::seconds(120));
  VoskDaemon daemon(aliceDaemon());
  NotADaemon closes(NotADaemon::ClosesAtOnce);
  NotADaemon garbage(NotADaemon::AnswersGarbage);
  ASSERT_GT(closes.port(), 0);
  ASSERT_GT(garbage.port(), 0);
  const std::string d = std::to_string(daemon.port());
  const std::string nobody = "#" + std::to_string(qmx::test::freePort()) + ":vosk_lib";
  const std::string closing = "#" + std::to_string(closes.port()) + ":vosk_lib";
  const std::string answering = "#" + std::to_string(garbage.port()) + ":vosk_lib";
  auto namesNone = [](const std::string& v) {
    return "VOSKMUXNAME \"" + v + "\" names no entitlement daemon";
  };
  // "#<daemon's port>:<host>:x" of `length` characters: the form host:service
  // behind a port, the host one nobody knows. Cut to 256 characters, one
  // over 256 would lose its ":x" and leave the port to place the daemon.
  auto hostBehindPort = [&d](size_t length) {
    const std::string head = "#" + d + ":";
    return head + std::string(length - head.size() - 2, 'h') + ":x";
  };
  // "#<daemon's port>:<name>" of `length` characters.
  auto portThenName = [&d](size_t length) {
    return "#" + d + ":" + std::string(length - d.size() - 2, 'n');
  };
  struct Row {
    int line;
    std::string value;  // "" leaves the variable unset
    std::string cause;  // "" logs in
  };
  const Row rows[] = {
      {__LINE__, "#" + d + ":vosk_lib", ""},
      {__LINE__, "#" + d + ":other", ""},
      {__LINE__, "#" + d + ":VOSK_LIB", ""},
      {__LINE__, "#" + d + ":vosk_lib ", ""},
      // Behind the port, "host:service": the port is not used and the host
      // "vosk_lib" is not known.
      {__LINE__, "#" + d + ":vosk_lib:x", namesNone("#" + d + ":vosk_lib:x")},
      {__LINE__, "no-such-host.invalid:vosk_lib", namesNone("no-such-host.invalid:vosk_lib")},
      {__LINE__, "#0:vosk_lib", namesNone("#0:vosk_lib")},
      {__LINE__, "#:vosk_lib", namesNone("#:vosk_lib")},
      {__LINE__, "#70000:vosk_lib", namesNone("#70000:vosk_lib")},
      {__LINE__, "#" + d + "x:vosk_lib", namesNone("#" + d + "x:vosk_lib")},
      {__LINE__, "vosk_lib", namesNone("vosk_lib")},
      // Longer than a daemon name is taken: refused whole, never cut.
      {__LINE__, hostBehindPort(255), namesNone(hostBehindPort(255))},
      {__LINE__, hostBehindPort(256), namesNone(hostBehindPort(256))},
      {__LINE__, hostBehindPort(257), namesNone(hostBehindPort(257))},
      {__LINE__, hostBehindPort(258), namesNone(hostBehindPort(258))},
      {__LINE__, hostBehindPort(2000), namesNone(hostBehindPort(2000))},
      // The port alone places the daemon, whatever name follows it, until
      // the whole value is longer than a daemon name.
      {__LINE__, portThenName(255), ""},
      {__LINE__, portThenName(256), ""},
      {__LINE__, portThenName(257), namesNone(portThenName(257))},
      {__LINE__, "", "VOSKMUXNAME is not set"},
      {__LINE__, nobody, "entitlement daemon unreachable at " + nobody},
      {__LINE__, closing, "entitlement daemon connection to " + closing + " failed"},
      {__LINE__, answering, "entitlement daemon connection to " + answering + " failed"},
  };
  // A peer that takes the connection is waited for this long at most.
  qmx::common::QMX_Vector<AuthorizationSystem::_AA> options;
  AuthorizationSystem::_AA timeout;
  timeout.name = QMX_String("connecttimeout");
  timeout.value = QMX_String("3");
  options.push_back(timeout);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    SCOPED_TRACE("VOSKMUXNAME='" + r.value + "'");
    muxEnv_.reset();
    muxEnv_.reset(
        new qmx::test::EnvGuard("VOSKMUXNAME", r.value.empty() ? nullptr : r.value.c_str()));
    AuthorizationSystem* sys = AuthorizationSystem::acquire("VOSK", &options);
    systems_.push_back(sys);
    AuthorizationAgent* agent = sys->createAuthorizationAgent("qmx::vosk", false);
    RecordingClient client;
    login(agent, "alice", client);
    ASSERT_TRUE(waitEvents(client, 1, 20000));
    if (r.cause.empty()) {
      EXPECT_EQ(client.seen[0].state, State::LoggedIn) << client.seen[0].text;
    } else {
      EXPECT_EQ(client.seen[0].state, State::LoggedOut);
      EXPECT_EQ(client.seen[0].code, State::EntitlementsSystemNotAvailable);
      EXPECT_EQ(client.seen[0].text, r.cause);
    }
    release(sys);
  }
}

}  // namespace
