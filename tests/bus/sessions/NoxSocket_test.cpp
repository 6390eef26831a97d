// The socket wrapper against real loopback peers, and the command socket's
// message framing.
#include "bus/sessions/NoxSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxIfTab.h"
#include "stalled_local_server.h"
#include "support/FreePort.h"
#include "support/FullDescriptorTable.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qmx {
namespace nox {
namespace {

using test::FullDescriptorTable;

// Local sockets go to a private runtime directory of the test's own.
class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("XDG_RUNTIME_DIR");
    saved = old ? old : "";
    hadOld = old != nullptr;
    chmod(dir.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadOld)
      setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  test::TempDir dir;
  std::string saved;
  bool hadOld = false;
  NoxSession session;
};

struct Accepted {
  std::vector<NoxSocket*> sockets;
  int nulls = 0;
  ~Accepted() {
    for (auto* s : sockets) delete s;
  }
};

void onAccept(void* closure, NoxSocket* s, NoxSocket*) {
  auto* a = static_cast<Accepted*>(closure);
  if (s)
    a->sockets.push_back(s);
  else
    a->nulls++;
}

TEST_F(LocalSocketTest, ListenAcceptThroughTheLoopAndCloseRemovesThePath) {
  EXPECT_EQ(NoxLocalSocketDir(), dir.path());
  Accepted acc;
  NoxSocket listener(&session);
  ASSERT_TRUE(listener.ListenLocal("nox", 7001, onAccept, &acc));
  std::string path = listener.GetPath();
  EXPECT_EQ(path, dir.path() + "/nox7001");
  EXPECT_EQ(listener.GetDescription(), "Local socket (" + path + ")");

  // A second listener on a live path fails; the first keeps its path.
  NoxSocket rival(&session);
  EXPECT_FALSE(rival.ListenLocal("nox", 7001, onAccept, &acc));
  EXPECT_EQ(rival.GetStatus(), NOXSOCK_BIND_FAILED);
  EXPECT_STREQ(NoxSocket::StatusText(rival.GetStatus()), "Bind failed");

  // The rival's probe of the path was a connection too: accept it first.
  NoxSocket client(&session);
  ASSERT_TRUE(client.ConnectLocal("nox", 7001));
  session.MainLoopCycle();
  session.MainLoopCycle();
  ASSERT_EQ(acc.sockets.size(), 2u);
  ASSERT_EQ(client.Send("hi", 2), 2);
  char buf[8];
  EXPECT_EQ(acc.sockets[1]->Receive(buf, sizeof buf), 2);

  listener.Close();
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST_F(LocalSocketTest, AStalePathIsTakenOver) {
  // A bound socket whose owner is gone leaves the path with nobody listening.
  std::string path = dir.path() + "/nox7002";
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(stale);
  NoxSocket listener(&session);
  ASSERT_TRUE(listener.ListenLocal("nox", 7002, onAccept, nullptr));
  EXPECT_EQ(listener.GetStatus(), NOXSOCK_OK);
}

TEST_F(LocalSocketTest, ARuntimeDirectoryOthersCanEnterIsNotUsed) {
  chmod(dir.path().c_str(), 0755);
  EXPECT_NE(NoxLocalSocketDir(), dir.path());
}

// A local connect to a server that stopped accepting gives up after the
// connect time-out with the usual connect failure instead of holding the
// caller; once the server takes a waiting connection, the next one gets
// through and is an ordinary blocking socket.
TEST_F(LocalSocketTest, ConnectToAServerThatStoppedAcceptingTimesOut) {
  test::StalledLocalServer server(dir.path() + "/nox7003");
  ASSERT_TRUE(server.full());
  test::Watchdog dog(std::chrono::seconds(5), "local connect to a full queue");
  NoxSocket client(&session);
  client.SetConnectTimeoutMs(200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.ConnectLocal("nox", 7003));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(client.GetStatus(), NOXSOCK_CONNECT_FAILED);
  EXPECT_EQ(client.GetErrno(), ETIMEDOUT);
  EXPECT_FALSE(client.IsConnected());

  int taken = accept(server.fd(), nullptr, nullptr);
  ASSERT_GE(taken, 0);
  ASSERT_TRUE(client.ConnectLocal("nox", 7003));
  EXPECT_EQ(fcntl(client.GetFd(), F_GETFL) & O_NONBLOCK, 0);
  close(taken);
}

// A listener whose path belongs to a live server that stopped accepting
// fails at once and leaves the path to that server.
TEST_F(LocalSocketTest, ListenOnThePathOfAStalledServerFailsAndLeavesItsPath) {
  std::string path = dir.path() + "/nox7004";
  test::StalledLocalServer server(path);
  ASSERT_TRUE(server.full());
  test::Watchdog dog(std::chrono::seconds(5), "listen probe of a full queue");
  NoxSocket rival(&session);
  EXPECT_FALSE(rival.ListenLocal("nox", 7004, onAccept, nullptr));
  EXPECT_EQ(rival.GetStatus(), NOXSOCK_BIND_FAILED);
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
}

// A listen whose liveness probe of a taken path cannot be made (no
// descriptor left for it) fails with a bind error: an unmade probe proves
// nothing, and the live server keeps its socket file and its clients.
TEST_F(LocalSocketTest, ListenThatCannotProbeATakenPathFailsAndLeavesItToTheLiveServer) {
  Accepted acc;
  NoxSocket live(&session);
  ASSERT_TRUE(live.ListenLocal("nox", 7005, onAccept, &acc));
  const std::string path = live.GetPath();
  struct stat before;
  ASSERT_EQ(lstat(path.c_str(), &before), 0);

  Accepted rivalAcc;
  NoxSocket rival(&session);
  {
    // One slot: the rival's own socket takes it, none is left to probe.
    FullDescriptorTable table(1);
    ASSERT_TRUE(table.full());
    const bool listened = rival.ListenLocal("nox", 7005, onAccept, &rivalAcc);
    const NoxSockError status = rival.GetStatus();
    const int error = rival.GetErrno();
    table.release();
    EXPECT_FALSE(listened);
    EXPECT_EQ(status, NOXSOCK_BIND_FAILED);
    EXPECT_EQ(error, EADDRINUSE);
  }
  EXPECT_FALSE(rival.IsConnected()) << "the failed listen kept its socket";

  struct stat after;
  ASSERT_EQ(lstat(path.c_str(), &after), 0) << "the live server's socket file is gone";
  EXPECT_EQ(after.st_ino, before.st_ino) << "the live server's socket file was replaced";
  NoxSocket client(&session);
  ASSERT_TRUE(client.ConnectLocal("nox", 7005));
  session.MainLoopCycle();
  ASSERT_EQ(acc.sockets.size(), 1u) << "the live server no longer hears its clients";
  ASSERT_EQ(client.Send("hi", 2), 2);
  char buf[8];
  EXPECT_EQ(acc.sockets[0]->Receive(buf, sizeof buf), 2);
}

// A local listen takes over only a socket nobody answers on: any other file
// at the path is left as it was and the listen fails, saying why; so does a
// path too long for a local socket.
TEST_F(LocalSocketTest, ListenLeavesAnyFileButAStaleSocketAndSaysWhyItFailed) {
  struct Row {
    int line;
    const char* name;
    bool directory;  // else a regular file
  };
  const Row rows[] = {{__LINE__, "nox7006", false}, {__LINE__, "nox7007", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const std::string path = dir.path() + "/" + r.name;
    if (r.directory) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      FILE* f = fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs("keep me\n", f);
      fclose(f);
    }
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    NoxSocket listener(&session);
    EXPECT_FALSE(listener.ListenLocal("nox", atoi(r.name + 3), onAccept, nullptr));
    EXPECT_EQ(listener.GetStatus(), NOXSOCK_BIND_FAILED);
    EXPECT_FALSE(listener.IsConnected());
    EXPECT_EQ(std::string(listener.GetErrorDescription()),
              "Local socket (" + path +
                  ") is held by a file that is not a socket: Bind failed: " + strerror(EEXIST));
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0) << "the file at the path was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
  }

  // A runtime directory so deep that no socket path under it fits.
  std::string deep = dir.path();
  while (deep.size() < sizeof(sockaddr_un::sun_path)) {
    deep += "/dddddddddddddddddddddddddddddd";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  NoxSocket listener(&session);
  EXPECT_FALSE(listener.ListenLocal("nox", 7008, onAccept, nullptr));
  EXPECT_EQ(listener.GetStatus(), NOXSOCK_BIND_FAILED);
  EXPECT_EQ(listener.GetErrno(), ENAMETOOLONG);
  const std::string text = listener.GetErrorDescription();
  EXPECT_NE(text.find(deep + "/nox7008) has a path too long for a local socket"), std::string::npos)
      << text;
}

// A listener on a session that cannot accept for want of descriptors tells
// its owner once, leaves the listening socket alone for a pause at a time
// instead of being woken for it at every turn of the loop, and takes the
// waiting clients once descriptors free.
TEST(NoxSocket, ListenerOutOfDescriptorsPausesAndTellsOnce) {
  NoxSession session;
  Accepted acc;
  NoxSocket listener(&session);
  ASSERT_TRUE(listener.ListenTCP("127.0.0.1", 0, onAccept, &acc));
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(listener.GetFd(), reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  std::vector<std::unique_ptr<NoxSocket>> clients;
  for (int i = 0; i < 3; i++) {
    clients.push_back(std::make_unique<NoxSocket>(&session));
    ASSERT_TRUE(clients.back()->ConnectTCP("127.0.0.1", port));
  }

  test::Watchdog dog(std::chrono::seconds(10), "accepting out of descriptors");
  usleep(50000);  // the watchdog's thread is under way before the table fills
  int cycles = 0;
  int nulls = 0;
  {
    FullDescriptorTable table(0);
    ASSERT_TRUE(table.full());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < end) {
      session.MainLoopCycle();
      cycles++;
    }
    nulls = acc.nulls;
    const bool paused = listener.AcceptPaused();
    table.release();
    EXPECT_TRUE(paused);
  }
  EXPECT_EQ(nulls, 1) << "the owner was told of every failed try";
  EXPECT_EQ(listener.GetStatus(), NOXSOCK_ACCEPT_FAILED);
  EXPECT_EQ(listener.GetErrno(), EMFILE);
  // A pause of some 200 ms: a handful of turns, not thousands.
  EXPECT_LE(cycles, 20) << "the loop kept waking for the listener it cannot serve";
  EXPECT_TRUE(acc.sockets.empty());

  // Descriptors free: the clients waiting meanwhile are taken.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (acc.sockets.size() < clients.size() && std::chrono::steady_clock::now() < end)
    session.MainLoopCycle();
  EXPECT_EQ(acc.sockets.size(), clients.size());
  EXPECT_FALSE(listener.AcceptPaused());
  EXPECT_EQ(acc.nulls, 1);
}

// A UDP port (the concentrator discovery's) that cannot be opened for want
// of descriptors says so, even when it fails as early as the look-up of the
// interface's address; the interface table left unbuilt then is built at
// the next open, once descriptors free.
TEST(NoxSocket, UdpPortOutOfDescriptorsSaysSoAndOpensOnceTheyFree) {
  {
    NoxSocket warm(nullptr);
    ASSERT_TRUE(warm.ConnectUDP(0, NOXSOCK_SHARED, "127.0.0.1", 1, nullptr))
        << warm.GetErrorDescription();
  }
  iftab_reset();
  for (const char* interface : {"127.0.0.1", "lo"}) {
    SCOPED_TRACE(interface);
    NoxSocket s(nullptr);
    std::string why;
    {
      FullDescriptorTable table(0);
      ASSERT_TRUE(table.full());
      EXPECT_FALSE(s.ConnectUDP(0, NOXSOCK_SHARED, interface, 1, nullptr));
      why = s.GetErrorDescription();
    }
    EXPECT_NE(why.find("Too many open files"), std::string::npos) << why;
    EXPECT_EQ(s.GetErrno(), EMFILE) << why;
  }
  NoxSocket again(nullptr);
  EXPECT_TRUE(again.ConnectUDP(0, NOXSOCK_SHARED, "127.0.0.1", 1, nullptr))
      << again.GetErrorDescription();
}

// A connected TCP pair on 127.0.0.1 made through the loop.
struct TcpPair {
  explicit TcpPair(NoxSession* s) : listener(s), client(s) {
    EXPECT_TRUE(listener.ListenTCP("127.0.0.1", 0, onAccept, &acc));
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(listener.GetFd(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    EXPECT_TRUE(client.ConnectTCP("127.0.0.1", port));
    s->MainLoopCycle();
    EXPECT_EQ(acc.sockets.size(), 1u);
  }
  NoxSocket* server() { return acc.sockets.empty() ? nullptr : acc.sockets[0]; }
  Accepted acc;
  NoxSocket listener, client;
  int port = 0;
};

TEST(NoxSocket, PeerGoneGivesDisconnectedAndAWriteToItRaisesNoSignal) {
  NoxSession session;
  TcpPair pair(&session);
  ASSERT_NE(pair.server(), nullptr);
  pair.server()->Close();
  char buf[16];
  EXPECT_EQ(pair.client.Receive(buf, sizeof buf), -1);
  EXPECT_EQ(pair.client.GetStatus(), NOXSOCK_DISCONNECTED);
  EXPECT_TRUE(pair.client.IsConnected());  // a read of 0 leaves it open
  // Writing to the gone peer: RST, then EPIPE; never SIGPIPE.
  int r = 0;
  for (int i = 0; i < 50 && r >= 0; i++) r = pair.client.Send("xxxxxxxx", 8), usleep(1000);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(pair.client.GetStatus(), NOXSOCK_DISCONNECTED);
  EXPECT_FALSE(pair.client.IsConnected());
}

TEST(NoxSocket, FullSendBufferIsTryAgain) {
  NoxSession session;
  TcpPair pair(&session);
  pair.client.SetBlocking(false);
  pair.client.SetBuffSize(4096, 4096);
  std::vector<char> block(65536, 'x');
  int r = 1;
  for (int i = 0; i < 10000 && r > 0; i++) r = pair.client.Send(block.data(), block.size());
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(pair.client.IsConnected());
}

TEST(NoxSocket, RefusedConnectionFailsInsteadOfLookingConnected) {
  NoxSession session;
  // A port that was just free: nobody listens.
  const int port = qmx::test::freePort();
  ASSERT_NE(port, 0);
  NoxSocket s(&session);
  EXPECT_FALSE(s.ConnectTCP("127.0.0.1", port));
  EXPECT_EQ(s.GetStatus(), NOXSOCK_CONNECT_FAILED);
  EXPECT_EQ(s.GetErrno(), ECONNREFUSED);
  EXPECT_FALSE(s.IsConnected());
}

TEST(NoxSocket, TwentyOneUnexpectedErrorsInARowClose) {
  NoxSession session;
  TcpPair pair(&session);
  for (int i = 0; i < NoxSocket::kMaxConsecutiveErrors; i++) {
    errno = EINVAL;
    EXPECT_EQ(pair.client.CheckFailedIO(-1, false), -1);
  }
  EXPECT_EQ(pair.client.GetStatus(), NOXSOCK_UNEXPECTED);
  EXPECT_TRUE(pair.client.IsConnected());
  errno = EINVAL;
  EXPECT_EQ(pair.client.CheckFailedIO(-1, false), -1);
  EXPECT_FALSE(pair.client.IsConnected());
  EXPECT_EQ(pair.client.GetStatus(), NOXSOCK_DISCONNECTED);
  // Try-again errors and successes are not counted.
  errno = EAGAIN;
  EXPECT_EQ(pair.listener.CheckFailedIO(-1, false), 0);
  EXPECT_EQ(pair.listener.CheckFailedIO(0, true), -1);
}

TEST(NoxSocket, UdpRefusalsAndErrorTexts) {
  NoxSession session;
  NoxSocket a(&session);
  EXPECT_FALSE(a.ConnectUDP(0, NOXSOCK_SHARED, "127.0.0.1", 1, "10.1.2.3"));
  EXPECT_EQ(a.GetStatus(), NOXSOCK_CONNECT_FAILED);
  NoxSocket b(&session);
  EXPECT_FALSE(b.ConnectUDP(0, NOXSOCK_SHARED, "127.0.0.1", 256, "239.1.2.3"));
  EXPECT_EQ(b.GetStatus(), NOXSOCK_CONNECT_FAILED);

  TcpPair pair(&session);
  EXPECT_EQ(pair.client.SendUDP("x", 1, nullptr), -1);
  EXPECT_EQ(pair.client.GetStatus(), NOXSOCK_NOT_SUPPORTED);
  std::string text = pair.client.GetErrorDescription();
  EXPECT_EQ(text,
            "TCP socket (127.0.0.1:" + std::to_string(pair.port) + "): Operation not supported: ");

  // Datagrams between two plain UDP sockets on loopback.
  NoxSocket rx(&session), tx(&session);
  ASSERT_TRUE(rx.ConnectUDP(0, NOXSOCK_SHARED));
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(rx.GetFd(), reinterpret_cast<sockaddr*>(&sa), &len);
  // The sender binds the receiver's port too (shared), as the datagrams go
  // to the bound port.
  ASSERT_TRUE(tx.ConnectUDP(ntohs(sa.sin_port), NOXSOCK_SHARED));
  rx.SetBlocking(false);
  tx.SetBlocking(false);
  test::Watchdog dog(std::chrono::seconds(5), "udp receive");
  unsigned long to = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(tx.SendUDP("ping", 4, &to), 4);
  char buf[8];
  unsigned long from = 1;
  int n = 0;
  for (int i = 0; i < 100 && n <= 0; i++, usleep(1000)) {
    n = rx.ReceiveUDP(buf, sizeof buf, &from);
    if (n <= 0) n = tx.ReceiveUDP(buf, sizeof buf, &from);
  }
  EXPECT_EQ(n, 4);
  EXPECT_EQ(from, htonl(INADDR_LOOPBACK));
}

TEST(NoxSocket, FailedAcceptCallsBackWithNoSocket) {
  NoxSession session;
  Accepted acc;
  NoxSocket listener(&session);
  listener.SetBlocking(false);
  ASSERT_TRUE(listener.ListenTCP("127.0.0.1", 0, onAccept, &acc));
  listener.Accept();  // nothing waiting
  EXPECT_EQ(acc.nulls, 1);
  EXPECT_EQ(listener.GetStatus(), NOXSOCK_ACCEPT_FAILED);
}

// ---- command socket ---------------------------------------------------------------------

struct Got {
  std::vector<std::string> names;
  int nulls = 0;
};

void onMsg(void* closure, NoxMsg* msg) {
  auto* g = static_cast<Got*>(closure);
  if (!msg) {
    g->nulls++;
    return;
  }
  char* text = nullptr;
  msg->Get("cmd", text);
  g->names.push_back(text ? text : "?");
}

std::string packed(const char* cmd) {
  NoxMsg m;
  m.Append("cmd", cmd);
  char* p = m.Packed();
  return std::string(p, 9 + NoxMsg::MessageSize(p));
}

TEST(NoxCmdsSocket, MessagesSplitOrJoinedAcrossReadsAllArrive) {
  NoxSession session;
  Got got;
  NoxCmdsSocket cmds(&session, nullptr);
  TcpPair pair(&session);  // only for a port to listen on
  ASSERT_TRUE(cmds.Connect(pair.port, onMsg, &got));
  session.MainLoopCycle();
  ASSERT_EQ(pair.acc.sockets.size(), 2u);
  NoxSocket* peer = pair.acc.sockets[1];

  std::string two = packed("one") + packed("two");
  std::string three = packed("three");
  ASSERT_EQ(peer->Send(two.data(), two.size()), static_cast<int>(two.size()));
  ASSERT_EQ(peer->Send(three.data(), 5), 5);
  for (int i = 0; i < 3 && got.names.size() < 2; i++) session.MainLoopCycle();
  EXPECT_EQ(got.names, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(peer->Send(three.data() + 5, three.size() - 5), static_cast<int>(three.size() - 5));
  for (int i = 0; i < 3 && got.names.size() < 3; i++) session.MainLoopCycle();
  EXPECT_EQ(got.names.back(), "three");

  peer->Close();
  session.MainLoopCycle();
  EXPECT_EQ(got.nulls, 1);
}

TEST(NoxCmdsSocket, BrokenStreamIsReportedAndDeliversNothing) {
  NoxSession session;
  Got got;
  NoxCmdsSocket cmds(&session, nullptr);
  testing::internal::CaptureStderr();
  const char badBytes[] = "\x01\x02\x03\x04\x00\x00\x00\x00\x05hello";
  std::string bad(badBytes, sizeof badBytes - 1);
  EXPECT_FALSE(cmds.FeedMessages(bad.data(), bad.size()));
  std::string good = packed("late");
  EXPECT_FALSE(cmds.FeedMessages(good.data(), good.size()));
  // An oversized announced length is refused before anything is kept.
  NoxCmdsSocket other(&session, nullptr);
  const char hugeBytes[] = "\xCE\x13\xAA\x1F\x00\x7F\xFF\xFF\xFF";
  std::string huge(hugeBytes, sizeof hugeBytes - 1);
  EXPECT_FALSE(other.FeedMessages(huge.data(), huge.size()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Errors unpacking NoxMsg"), std::string::npos);
  EXPECT_TRUE(got.names.empty());
}

}  // namespace
}  // namespace nox
}  // namespace qmx
