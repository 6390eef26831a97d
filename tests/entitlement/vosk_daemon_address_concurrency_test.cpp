// Where VOSKMUXNAME points the classic entitlement system, and what a login
// is told when no daemon can be used there: each value of the variable
// against the daemon, against nothing, and against loopback peers that take
// the connection and are no daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "entitlement/VoskAgentFixture.h"
#include "entitlement/VoskTestDaemon.h"
#include "support/FreePort.h"
#include "support/Watchdog.h"

using namespace vosktest;
using qmx::test::Watchdog;
using State = AuthorizationAgentEventStatus;

namespace {

// A peer on 127.0.0.1 that takes every connection and is no daemon: it
// closes each at once, or answers what the client sends with bytes no
// daemon sends and then closes it.
class NotADaemon {
 public:
  enum Kind { ClosesAtOnce, AnswersGarbage };
  explicit NotADaemon(Kind kind) : kind_(kind) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0)
      return;
    socklen_t len = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~NotADaemon() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  NotADaemon(const NotADaemon&) = delete;
  NotADaemon& operator=(const NotADaemon&) = delete;
  int port() const { return port_; }

 private:
  bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  void run() {
    while (!stop_) {
      if (!readable(fd_, 20)) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (kind_ == AnswersGarbage) {
        char in[64];
        if (readable(c, 2000)) (void)!read(c, in, sizeof in);
        static const char kGarbage[] = "HTTP/1.0 400 Bad Request\r\n\r\nnot a daemon";
        (void)!send(c, kGarbage, sizeof kGarbage - 1, MSG_NOSIGNAL);
        // The client reads the bytes before it sees the end of the stream.
        readable(c, 500);
      }
      close(c);
    }
  }

  Kind kind_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

DaemonConfig aliceDaemon() {
  DaemonConfig cfg;
  cfg.image = agentImage();
  cfg.users["alice"] = user({1});
  return cfg;
}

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
