// The bus and concentrator stand-ins as servers under pressure: out of
// descriptors they neither spin nor flood their log and serve again once
// descriptors free; a client that never finishes its handshake is dropped;
// and the concentrator's local socket keeps to the bus runtime's rule for
// the path it takes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bus/sessions/NoxDovWire.h"
#include "busmsg/msg/NoxMsg.h"
#include "support/ChildProcess.h"
#include "support/CrowdedServer.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

namespace qmx {
namespace test {
namespace {

// The port in a ready line ("... listening on 127.0.0.1:PORT" or "... port
// PORT"): the number after its last ':' or ' '.
int portOf(const std::string& line) {
  size_t at = line.find_last_of(": ");
  return at == std::string::npos ? 0 : atoi(line.c_str() + at + 1);
}

// Local sockets go to $XDG_RUNTIME_DIR: a folder of the test's own.
class ListeningTools : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = getenv("XDG_RUNTIME_DIR");
    hadRuntime_ = saved != nullptr;
    if (hadRuntime_) savedRuntime_ = saved;
    chmod(dir_.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadRuntime_)
      setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }

  TempDir dir_;
  std::string savedRuntime_;
  bool hadRuntime_ = false;
};

TEST_F(ListeningTools, SdovdOutOfDescriptorsPausesAndServesAgain) {
  ChildProcess child(kPrlimit,
                     underDescriptorLimit(kCrowdedLimit, SDOVD_PROGRAM,
                                          {"--port", "0", "--disc-port", "0", "--subjects", "1"}),
                     dir_.path(), true);
  const int port = portOf(child.readyLine("listening on"));
  ASSERT_GT(port, 0);
  crowdAndRecover(child.pid(), port, "", "sdovd: accepting a client failed for want of descriptors",
                  "sdovd: accept failed", errorsOf(child));
}

TEST_F(ListeningTools, QzdOutOfDescriptorsPausesAndServesAgain) {
  ChildProcess child(kPrlimit, underDescriptorLimit(kCrowdedLimit, QZD_PROGRAM, {"--port", "0"}),
                     dir_.path(), true);
  const int port = portOf(child.readyLine("listening on"));
  ASSERT_GT(port, 0);
  crowdAndRecover(child.pid(), port, "", "qzd: accepting a client failed for want of descriptors",
                  "qzd: accept failed", errorsOf(child));
}

TEST_F(ListeningTools, ChansrvOutOfDescriptorsPausesAndServesAgain) {
  ChildProcess child(
      kPrlimit,
      underDescriptorLimit(kCrowdedLimit, CHANSRV_PROGRAM, {"--port", "0", "--links", "TCP"}),
      dir_.path(), true);
  const int port = portOf(child.readyLine("listening on port"));
  ASSERT_GT(port, 0);
  // Two clients come and go first. A sanitized build checks the dynamic
  // type of an object on its first use with a descriptor of its own, which
  // a process out of descriptors cannot have: the link objects are seen
  // once while descriptors are free.
  ASSERT_TRUE(answersWithin(port, "", 5000));
  ASSERT_TRUE(answersWithin(port, "", 5000));
  usleep(200000);
  crowdAndRecover(child.pid(), port, "", "accepting a client failed for want of descriptors",
                  "accept failed", errorsOf(child));
}

// A client that connects and sends `greeting` (nothing when empty): whether
// the server closed the connection within `ms`, and when.
struct Outcome {
  bool closed = false;
  long afterMs = 0;
};
Outcome closedWithin(int port, const std::string& greeting, int ms) {
  Outcome o;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const auto start = std::chrono::steady_clock::now();
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return o;
  }
  if (!greeting.empty()) send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
  const auto end = start + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char b[4096];
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      o.closed = true;
      o.afterMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
      break;
    }
  }
  close(fd);
  return o;
}

// The concentrator client's half of the handshake: its version record and
// its identification.
std::string sdovGreeting() {
  unsigned char record[nox::kNoxVersionRecordSize];
  nox::noxcom_PutVersionRecord(record, nox::NOXDIRECT_MAJOR_VERSION, nox::NOXDIRECT_MINOR_VERSION);
  std::string bytes(reinterpret_cast<char*>(record), sizeof record);
  nox::NoxMsg id;
  id.Append("IDENTIFY", static_cast<nox::NoxMsg*>(nullptr));
  id.Activate("IDENTIFY");
  id.Append("app", "test");
  id.Activate(static_cast<const char*>(nullptr));
  uint32_t n = id.PackSize(static_cast<nox::NoxField*>(nullptr));
  bytes.append(id.Packed(), n);
  return bytes;
}

// The bus client's half of the transport handshake: protocol 4, then its
// limits.
std::string qzGreeting() {
  std::string bytes(12 + 64, '\0');
  bytes[7] = 4;        // version record: protocol 4
  bytes[12 + 3] = 1;   // kind 1
  bytes[12 + 7] = 2;   // type 2
  bytes[12 + 22] = 1;  // limits of 64 KiB each way
  bytes[12 + 26] = 1;
  return bytes;
}

// A client that connects and never finishes its handshake is dropped once
// the bound has passed, not before; one that finishes it stays.
TEST_F(ListeningTools, ClientsThatNeverFinishTheirHandshakeAreDropped) {
  struct Row {
    int line;
    const char* program;
    std::vector<std::string> args;
    std::string greeting;  // empty: a silent client
    bool dropped;
  };
  const Row rows[] = {
      {__LINE__,
       SDOVD_PROGRAM,
       {"--port", "0", "--disc-port", "0", "--handshake-ms", "300"},
       "",
       true},
      {__LINE__,
       SDOVD_PROGRAM,
       {"--port", "0", "--disc-port", "0", "--handshake-ms", "300"},
       sdovGreeting().substr(0, 5),
       true},
      {__LINE__,
       SDOVD_PROGRAM,
       {"--port", "0", "--disc-port", "0", "--handshake-ms", "300"},
       sdovGreeting(),
       false},
      {__LINE__, QZD_PROGRAM, {"--port", "0", "--handshake-ms", "300"}, "", true},
      {__LINE__,
       QZD_PROGRAM,
       {"--port", "0", "--handshake-ms", "300"},
       qzGreeting().substr(0, 12),
       true},
      {__LINE__, QZD_PROGRAM, {"--port", "0", "--handshake-ms", "300"}, qzGreeting(), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ChildProcess child(r.program, r.args, dir_.path(), true);
    const int port = portOf(child.readyLine("listening on"));
    ASSERT_GT(port, 0);
    const Outcome o = closedWithin(port, r.greeting, r.dropped ? 3000 : 900);
    EXPECT_EQ(o.closed, r.dropped);
    if (r.dropped) EXPECT_GE(o.afterMs, 290) << "dropped before the bound";
  }
}

// A local socket path in the test's runtime directory.
class SdovdLocalSocket : public ListeningTools {
 protected:
  std::string pathFor(int port) const { return dir_.path() + "/nox" + std::to_string(port); }
  static bool answersLocally(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool got = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd p{fd, POLLIN, 0};
      char b[64];
      got = poll(&p, 1, 3000) == 1 && recv(fd, b, sizeof b, 0) > 0;
    }
    close(fd);
    return got;
  }
  static std::vector<std::string> args(int port, const char* bind) {
    return {"--local", "--port", std::to_string(port), "--bind", bind, "--disc-port", "0"};
  }
};

// A server whose port number names a local socket that a live server holds
// leaves it that socket and says why it cannot start; the live one is still
// reached there after it has gone. (The live server is a listening socket
// of the test's: a second sdovd on the same port number would need another
// address of this host to listen on, and a server takes no loopback address
// but 127.0.0.1.)
TEST_F(SdovdLocalSocket, ALiveServersPathIsNeverTaken) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  int live = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(live, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", pathFor(port).c_str());
  ASSERT_EQ(bind(live, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(live, 8), 0);
  struct stat before;
  ASSERT_EQ(lstat(pathFor(port).c_str(), &before), 0);
  {
    ChildProcess second(SDOVD_PROGRAM, args(port, "127.0.0.1"), dir_.path(), true);
    EXPECT_EQ(second.wait(10000), 1);
    const std::string said = second.errors(2000);
    EXPECT_NE(said.find("local socket: Local socket (" + pathFor(port) +
                        "): Bind failed: " + strerror(EADDRINUSE)),
              std::string::npos)
        << said;
  }
  struct stat after;
  ASSERT_EQ(lstat(pathFor(port).c_str(), &after), 0) << "the live server's socket is gone";
  EXPECT_EQ(after.st_ino, before.st_ino) << "the live server's socket was replaced";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  close(fd);
  close(live);
}

// A socket left by a server that is gone is taken over; any other file is
// left as it was and the server says why it cannot start.
TEST_F(SdovdLocalSocket, AStaleSocketIsTakenAndAnyOtherFileLeftAlone) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  const std::string path = pathFor(port);
  {
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(stale);
    ChildProcess server(SDOVD_PROGRAM, args(port, "127.0.0.1"), dir_.path(), true);
    ASSERT_FALSE(server.readyLine("listening on").empty()) << server.errors(1000);
    EXPECT_TRUE(answersLocally(path));
    server.stop();
  }
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the server left its socket behind";

  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("someone's data\n", f);
  fclose(f);
  ChildProcess server(SDOVD_PROGRAM, args(port, "127.0.0.1"), dir_.path(), true);
  EXPECT_EQ(server.wait(10000), 1);
  const std::string said = server.errors(2000);
  EXPECT_NE(said.find("Local socket (" + path + ") is held by a file that is not a socket"),
            std::string::npos)
      << said;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 15);
}

TEST_F(SdovdLocalSocket, APathTooLongForALocalSocketIsSaidSo) {
  std::string deep = dir_.path();
  while (deep.size() < sizeof(sockaddr_un::sun_path)) {
    deep += "/dddddddddddddddddddddddddddddd";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  ChildProcess server(SDOVD_PROGRAM, args(0, "127.0.0.1"), dir_.path(), true);
  EXPECT_EQ(server.wait(10000), 1);
  const std::string said = server.errors(2000);
  EXPECT_NE(said.find("has a path too long for a local socket"), std::string::npos) << said;
  EXPECT_EQ(said.find("no private directory"), std::string::npos) << said;
}

}  // namespace
}  // namespace test
}  // namespace qmx
