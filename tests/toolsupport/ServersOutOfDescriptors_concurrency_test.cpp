// Every stand-in server program out of descriptors: crowded with more idle
// clients than it can take under a small descriptor limit, it neither spins
// nor floods its output, tells of the shortage there in one line as it
// starts and in one as it ends (the accept pause's lines), and serves a new
// client once descriptors free. Each server runs as a user runs it: its
// standard output and error are what is read, and lynxprov has its sample
// configuration, whose log file is off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/CrowdedServer.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"
#include "support/peers/WireChannelPeer.h"

namespace qmx {
namespace test {
namespace {

// The number after the last ':' or ' ' of a ready line ("... listening on
// 127.0.0.1:PORT", "... on port PORT").
int lastNumberOf(const std::string& line) {
  size_t at = line.find_last_of(": ");
  return at == std::string::npos ? 0 : atoi(line.c_str() + at + 1);
}

// The number after "port " in a ready line ("... on port PORT at ADDRESS").
int numberAfterPort(const std::string& line) {
  size_t at = line.find("port ");
  return at == std::string::npos ? 0 : atoi(line.c_str() + at + 5);
}

// `text` with every "{port}" replaced by `port`.
std::string withPort(std::string text, int port) {
  const std::string token = "{port}";
  for (size_t at; (at = text.find(token)) != std::string::npos;)
    text.replace(at, token.size(), std::to_string(port));
  return text;
}

// Whether a wire client that connects to `port` gets its session up.
bool wireClientServed(int port) {
  WireChannelPeer c = WireChannelPeer::client(port);
  return c.stepUntil([&] { return c.active(); }, 2000);
}

struct Server {
  int line;
  std::string program;
  int limit;  // descriptors it runs with
  // Its arguments; "{port}" is a free port chosen for it.
  std::vector<std::string> args;
  bool inSourceTree;  // run where its sample files are, else in a folder of its own
  std::string ready;  // a text of the line that says it listens
  // Its port from the ready line.
  std::function<int(const std::string&)> portOf;
  // The bytes a new client sends to be answered ("" none); with
  // `wireClient` a wire client's session is what it serves instead.
  std::string hello;
  bool wireClient;
  // Texts of the one line as a shortage starts and of the one as it ends
  // ("{port}": the port crowded).
  std::string startLine, endLine;
};

class ServersOutOfDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("voskd.cfg",
               "service IDN 100\nproduct 1 EQ\nitems IDN 1 IBM.N\nuser demo 1\ndeny guest no\n");
  }
  TempDir dir_;
};

TEST_F(ServersOutOfDescriptors, EachTellsAShortageOnceAsItStartsAndOnceAsItEnds) {
  const std::string pexHello("\0\0\0\x10", 4);
  auto pexsimPort = [](bool olderForm) {
    return [olderForm](const std::string& banner) {
      int port = 0, bePort = 0;
      if (sscanf(banner.c_str(), "pexsim: listening on port %d (older form: port %d)", &port,
                 &bePort) != 2)
        return 0;
      return olderForm ? bePort : port;
    };
  };
  const std::vector<std::string> pexsimArgs = {"--port", "0", "--be-port", "0"};
  // clang-format off
  const Server servers[] = {
      // chansrv: its bus listener used to hand the start to the channel
      // server, which dropped it.
      {__LINE__, CHANSRV_PROGRAM, kCrowdedLimit, {"--port", "0", "--links", "TCP"}, false,
       "listening on port", lastNumberOf, "", false,
       "accepting a client failed for want of descriptors", "accept failed"},
      // pexsim's main port: the start was only an error text of the
      // transport, the end went to the source/sink library's error log.
      {__LINE__, PEXSIM_PROGRAM, kCrowdedLimit, pexsimArgs, true, "listening on port",
       pexsimPort(false), pexHello, false,
       "pexsim: port {port}: accepting a session failed for want of descriptors",
       "pexsim: port {port}: accept failed"},
      {__LINE__, PEXSIM_PROGRAM, kCrowdedLimit, pexsimArgs, true, "listening on port",
       pexsimPort(true), pexHello, false,
       "pexsim: port {port} (older form): accepting a session failed for want of descriptors",
       "pexsim: port {port} (older form): accept failed"},
      // lynxprov with its sample configuration: its log file is off, so
      // the wire port's log lines were seen nowhere.
      {__LINE__, LYNXPROV_PROGRAM, 40, {"--port", "{port}"}, true, "listening on",
       lastNumberOf, "", true,
       "LYNXPROV: accepting a client failed: accept() failed for want of descriptors",
       "LYNXPROV: accepting a client failed: accept failed "},
      {__LINE__, SDOVD_PROGRAM, kCrowdedLimit,
       {"--port", "0", "--disc-port", "0", "--subjects", "1"}, false, "listening on",
       lastNumberOf, "", false, "sdovd: accepting a client failed for want of descriptors",
       "sdovd: accept failed"},
      {__LINE__, QZD_PROGRAM, kCrowdedLimit, {"--port", "0"}, false, "listening on",
       lastNumberOf, "", false, "qzd: accepting a client failed for want of descriptors",
       "qzd: accept failed"},
      {__LINE__, VOSKD_PROGRAM, kCrowdedLimit, {"--config", "voskd.cfg", "--port", "0"}, false,
       "listening on port", numberAfterPort, pexHello, false,
       "voskd: accepting a client failed for want of descriptors", "voskd: accept failed"},
  };
  // clang-format on
  for (const Server& s : servers) {
    SCOPED_TRACE(s.line);
    SCOPED_TRACE(s.program);
    Watchdog dog(std::chrono::seconds(60) + kChildReady, "a server out of descriptors");
    const int chosen = freePort();
    ASSERT_GT(chosen, 0);
    std::vector<std::string> args;
    for (const std::string& a : s.args) args.push_back(withPort(a, chosen));
    ChildProcess child(kPrlimit, underDescriptorLimit(s.limit, s.program, args),
                       s.inSourceTree ? std::string(QMX_SOURCE_DIR) : dir_.path());
    const int port = s.portOf(child.readyLine(s.ready));
    ASSERT_GT(port, 0) << child.all();
    // A server that does not serve never answers, so the wait is long:
    // under ThreadSanitizer on a loaded machine pexsim took over 500 ms to
    // answer its first client.
    auto serves = [&] {
      return s.wireClient ? wireClientServed(port) : answersWithin(port, s.hello, 5000);
    };
    // Clients come and go first, one of them idle past a handshake retry,
    // while descriptors are free: a sanitized build checks an object's
    // type on its first use with a descriptor of its own, which a process
    // out of descriptors cannot have.
    ASSERT_TRUE(serves()) << child.all();
    ASSERT_TRUE(serves()) << child.all();
    {
      Crowd idle(port, 1);
      usleep(600000);
    }
    crowdAndRecover(child.pid(), port, serves, withPort(s.startLine, port),
                    withPort(s.endLine, port), outputOf(child));
  }
}

}  // namespace
}  // namespace test
}  // namespace qmx
