// The socket link's connecting side against a byte-scripted channel server
// on a thread of its own (records written by hand from the wire tables),
// and the endpoint's reconnection through a server command.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/sessions/NoxChannels.h"
#include "bus/sessions/NoxComSocket.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"
#include "support/peers/ChannelServerPeer.h"

namespace qmx {
namespace nox {
namespace {

std::string be(std::initializer_list<uint32_t> ws) {
  std::string s;
  for (uint32_t w : ws)
    for (int i = 3; i >= 0; i--) s.push_back(static_cast<char>(w >> (8 * i)));
  return s;
}

// Accepts one connection on 127.0.0.1 and plays `script` on it: it gets the
// connected descriptor and runs on the server's thread.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int fd)> script) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(listen_, 4);
    thread_ = std::thread([this, script] {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      close(fd);
    });
  }
  ~ScriptedServer() {
    thread_.join();
    close(listen_);
  }
  int port() const { return port_; }

  // Reads exactly n bytes (empty on a time-out or the end of the stream).
  static std::string readN(int fd, size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return "";
      char buf[4096];
      ssize_t k = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) return "";
      out.append(buf, static_cast<size_t>(k));
    }
    return out;
  }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class Endpoint : public NoxDirect {
 public:
  using NoxDirect::NoxDirect;
  void OnReceive(char* data, unsigned len, void*) override { got.emplace_back(data, len); }
  void OnError(NoxDirectError code, const char* text) override {
    codes.push_back(code);
    texts.push_back(text ? text : "");
  }
  std::vector<std::string> got;
  std::vector<int> codes;
  std::vector<std::string> texts;
};

class ConnectingLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { saved = minorVersions.load(); }
  void TearDown() override { minorVersions = saved; }
  bool connect(Endpoint& e, int port) {
    NoxDirectType t = NOXDIRECT_TCP;
    return e.ConnectToServer("127.0.0.1", port, 1, &t, nullptr, 0);
  }
  unsigned saved = 13;
  NoxSession session;
  test::Watchdog dog{std::chrono::seconds(60), "connecting link"};
};

TEST_F(ConnectingLinkTest, PeerMaskWithoutCommonBitGivesMinorOneAndLongHeaders) {
  minorVersions = 13;
  std::string answer, record, message;
  ScriptedServer server([&](int fd) {
    std::string v = be({0, 1, 2});
    send(fd, v.data(), v.size(), 0);
    answer = ScriptedServer::readN(fd, 12);
    char rec[64];
    NoxComMakeHandshake1_0(rec);
    send(fd, rec, 64, 0);
    record = ScriptedServer::readN(fd, 64);
    message = ScriptedServer::readN(fd, 44 + 4);
    // A 44-byte header and its payload back.
    std::string h = be({33, 33, 0, 0x00010001, 5, 0}) + std::string(20, '\0') + "hello";
    send(fd, h.data(), h.size(), 0);
    ScriptedServer::readN(fd, 1);  // until the client closes
  });
  Endpoint e(&session);
  ASSERT_TRUE(connect(e, server.port()));
  EXPECT_EQ(e.GetMinorVersion(), 1u);
  ASSERT_TRUE(e.Send("ping", 4));
  for (int i = 0; i < 100 && e.got.empty(); i++) {
    _NoxEventId* t = nullptr;
    session.AddTimer(
        &t, 5, [](void*, _NoxEventId*) {}, nullptr);
    session.MainLoopCycle();
  }
  ASSERT_EQ(e.got.size(), 1u);
  EXPECT_EQ(e.got[0], "hello");
  e.CloseConnection();
  EXPECT_EQ(answer, be({0, 1, 1}));
  char want[64];
  NoxComMakeHandshake1_0(want);
  EXPECT_EQ(record, std::string(want, 64));
  EXPECT_EQ(message, be({32, 32, 0, 0x00010001, 4, 0}) + std::string(20, '\0') + "ping");
}

TEST_F(ConnectingLinkTest, HandshakeFailuresAreReportedWithTheirTexts) {
  minorVersions = 13;
  auto identity = [](uint32_t body) { return std::string("\xCE\x13\xAA\x1F\x01", 5) + be({body}); };
  struct Row {
    int line;
    std::string version;
    std::string afterAnswer;
    const char* text;
  } rows[] = {
      {__LINE__, be({0, 2, 13}), "", "Version miss match"},
      {__LINE__, be({0, 1}), "", "Version miss match"},  // short record, then closed
      // An identity longer than its 32,768-byte buffer is refused.
      {__LINE__, be({0, 1, 8}), identity(40000), "Read failed"},
      {__LINE__, be({0, 1, 8}), std::string("not a message"), "Read failed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ScriptedServer server([&](int fd) {
      send(fd, r.version.data(), r.version.size(), 0);
      if (r.version.size() < 12) return;
      ScriptedServer::readN(fd, 12);
      send(fd, r.afterAnswer.data(), r.afterAnswer.size(), 0);
      ScriptedServer::readN(fd, 1);
    });
    Endpoint e(&session);
    e.SetSyncTimeoutMs(500);
    EXPECT_FALSE(connect(e, server.port()));
    ASSERT_EQ(e.codes.size(), 1u);
    EXPECT_EQ(e.codes[0], NOXDIRECT_CONNECT_FAILED);
    EXPECT_EQ(e.texts[0], r.text);
    EXPECT_FALSE(e.IsConnected());
  }
}

// ---- the binary channel protocol, byte for byte -------------------------------------

std::string le(std::initializer_list<uint32_t> ws) {
  std::string s;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(w >> (8 * i)));
  return s;
}

// A fragment vector written by hand: directory, then each fragment padded.
std::string fragments(const std::vector<std::string>& parts) {
  std::string dir = le({parts.size() > 3 ? 1u : 0u});
  std::string body;
  uint32_t at = 36;
  for (size_t i = 0; i < 4; i++) {
    if (i < parts.size()) {
      dir += le({static_cast<uint32_t>(parts[i].size()), at});
      std::string p = parts[i] + std::string((4 - parts[i].size() % 4) % 4, '\0');
      body += p;
      at += static_cast<uint32_t>(p.size());
    } else {
      dir += le({0, 0});
    }
  }
  return dir + body;
}

std::string header44(const std::string& payload, uint32_t type) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  return be({n + 28, n + 28, 0, 0x00010001, n, type}) + std::string(20, '\0');
}

// Reads one message behind a 44-byte header: its type and payload.
bool readMessage44(int fd, uint32_t* type, std::string* payload) {
  std::string h = ScriptedServer::readN(fd, 44);
  if (h.size() != 44) return false;
  auto word = [&](int at) {
    const auto* u = reinterpret_cast<const unsigned char*>(h.data() + at);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
  };
  *type = word(20);
  *payload = ScriptedServer::readN(fd, word(16));
  return true;
}

std::string emptyAddress() {
  std::string a(16, '\0');
  a[0] = 16;
  return a;
}

// The 20-byte address a server assigns: kind 2, the selector, part C only.
std::string assigned(uint32_t sel) {
  std::string a = std::string(1, 20) + std::string(1, 2) + std::string(2, '\0') + le({sel});
  const char parts[8] = {0, 16, 0, 16, 4, 16, 0, 20};
  return a + std::string(parts, 8) + std::string("\x0a\x00\x00\x09", 4);
}

std::vector<std::pair<unsigned, int>> binaryPipeErrors;
std::vector<std::string> binaryData;

TEST_F(ConnectingLinkTest, BinaryProtocolRecordsMatchTheLayoutByteForByte) {
  minorVersions = 13;
  binaryPipeErrors.clear();
  binaryData.clear();
  const uint32_t sel = 0x15000005u, sent = 0x157F0005u;  // byte 2 sent as 127
  std::string subscribe, publish, unsubscribe;
  uint32_t subscribeType = 99, publishType = 99, unsubscribeType = 99;
  auto server = std::make_unique<ScriptedServer>([&](int fd) {
    std::string v = be({0, 1, 1});  // an old server: minor 1, 44-byte headers
    send(fd, v.data(), v.size(), 0);
    ScriptedServer::readN(fd, 12);
    char rec[64];
    NoxComMakeHandshake1_0(rec);
    send(fd, rec, 64, 0);
    ScriptedServer::readN(fd, 64);
    auto put = [&](const std::string& payload, uint32_t type) {
      std::string m = header44(payload, type) + payload;
      send(fd, m.data(), m.size(), MSG_NOSIGNAL);
    };
    if (!readMessage44(fd, &subscribeType, &subscribe)) return;
    put(fragments({emptyAddress(), assigned(sent), le({769, 0, 0})}), 2);
    if (!readMessage44(fd, &publishType, &publish)) return;
    put(fragments({emptyAddress(), emptyAddress(), le({5380, 7, static_cast<uint32_t>(-250)})}), 0);
    put(fragments({emptyAddress(), assigned(sent), le({4356, 0, 0}), "xyz"}), 0);
    if (!readMessage44(fd, &unsubscribeType, &unsubscribe)) return;
    ScriptedServer::readN(fd, 1);  // until the client closes
  });
  {
    NoxChannels ch(&session);
    ch.AddPipeErrProc([](unsigned ref, int code) { binaryPipeErrors.emplace_back(ref, code); });
    NoxDirectType t = NOXDIRECT_TCP;
    ASSERT_TRUE(ch.ConnectToServer("127.0.0.1", server->port(), 1, &t, nullptr, 0));
    EXPECT_EQ(ch.GetMinorVersion(), 1u);
    EXPECT_EQ(ch.GetProtocol(), 1);
    uint8_t raw[NOX_CV_MAX_SIZE];
    auto* addr = reinterpret_cast<ChannelValue*>(raw);
    const uint8_t a[4] = {127, 0, 0, 1};
    cv_CreateInet(2, sel, 3037, a, addr);
    ChannelValue* copy = nullptr;
    ASSERT_EQ(
        ch.Subscribe(
            addr,
            [](void* d, unsigned n, void*) { binaryData.emplace_back(static_cast<char*>(d), n); },
            nullptr, &copy),
        CHAN_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(copy->bytes), 20), assigned(sent));
    ASSERT_EQ(ch.Publish(copy, "abc", 3, 7), CHAN_OK);
    for (int i = 0; i < 400 && (binaryData.empty() || binaryPipeErrors.empty()); i++) {
      _NoxEventId* tick = nullptr;
      session.AddTimer(
          &tick, 5, [](void*, _NoxEventId*) {}, nullptr);
      session.MainLoopCycle();
    }
    ASSERT_EQ(binaryPipeErrors.size(), 1u);
    EXPECT_EQ(binaryPipeErrors[0], (std::pair<unsigned, int>(7, -246)));
    ASSERT_EQ(binaryData.size(), 1u);
    EXPECT_EQ(binaryData[0], "xyz");
    ASSERT_EQ(ch.Unsubscribe(copy), CHAN_OK);
    ch.Flush(true);
    ch.CloseConnection();
  }
  server.reset();  // the script has read everything
  // What the multiplexer wrote, against the layouts.
  EXPECT_EQ(subscribeType, 1u);  // a call: the address comes back
  std::string to = emptyAddress();
  memcpy(&to[4], &sent, 4);
  EXPECT_EQ(subscribe, fragments({emptyAddress(), to, le({514, 0, 0, 2, sent})}));
  EXPECT_EQ(publishType, 0u);
  ASSERT_GE(publish.size(), 36u + 24);
  EXPECT_EQ(publish.substr(36, 2), std::string("\x17\xff", 2));  // own address: 23 bytes, kind FF
  std::string own = publish.substr(36, 23);
  EXPECT_EQ(publish, fragments({own, assigned(sent), le({4098, 7, 0}), "abc"}));
  EXPECT_EQ(unsubscribeType, 0u);
  EXPECT_EQ(unsubscribe, fragments({emptyAddress(), assigned(sent), le({1026, 0, sent})}));
}

// ---- reconnection through the server command -------------------------------------------

TEST(ServerCommandTest, CommandStartsTheServerAndTheConnectionArrivesThroughTheTimer) {
  test::Watchdog dog(std::chrono::seconds(60), "server command");
  test::TempDir dir;
  chmod(dir.path().c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("cfile_path", dir.path().c_str(), 1);
  unsetenv("NOX_CONNECT");
  // The client tries the port before the peer listens on it: a port the
  // kernel never hands out by itself.
  const int port = test::freePort();
  setenv("CICHANPORT", std::to_string(port).c_str(), 1);
  // The command asks the test to start the peer, as a real command would
  // start the channel server; it stays running for a while.
  std::string marker = dir.path() + "/starts";
  setenv("NOX_SERVER", ("echo start >> " + marker + "; sleep 3").c_str(), 1);
  test::ScopedTestClock clock;
  NoxSession session;
  {
    NoxChannels channels(&session);
    ASSERT_TRUE(channels.ConnectToDuVaroda(0, nullptr));
    EXPECT_FALSE(channels.IsConnected());
    ASSERT_TRUE(test::waitUntil([&] { return access(marker.c_str(), F_OK) == 0; }));
    test::ChannelServerPeer peer(port, {NOXDIRECT_LOCAL, NOXDIRECT_SHMEM});
    ASSERT_TRUE(peer.started());
    clock->advanceMs(1500);
    for (int i = 0; i < 100 && !channels.IsConnected(); i++) {
      _NoxEventId* t = nullptr;
      session.AddTimer(
          &t, 0, [](void*, _NoxEventId*) {}, nullptr);
      session.MainLoopCycle();
    }
    EXPECT_TRUE(channels.IsConnected());
    EXPECT_EQ(channels.GetMinorVersion(), 4u);  // LOCAL, the first type

    // A loss while the started command still runs starts no second one.
    ASSERT_TRUE(peer.run([](test::ChannelServer& s) { s.DropClients(); }));
    for (int i = 0; i < 100 && channels.IsConnected(); i++) {
      _NoxEventId* t = nullptr;
      session.AddTimer(
          &t, 5, [](void*, _NoxEventId*) {}, nullptr);
      session.MainLoopCycle();
    }
    EXPECT_FALSE(channels.IsConnected());
    clock->advanceMs(1500);
    for (int i = 0; i < 100 && !channels.IsConnected(); i++) {
      _NoxEventId* t = nullptr;
      session.AddTimer(
          &t, 0, [](void*, _NoxEventId*) {}, nullptr);
      session.MainLoopCycle();
    }
    EXPECT_TRUE(channels.IsConnected());
    test::waitUntil([&] { return test::TempDir::completeLines(marker) > 0; });
    EXPECT_EQ(test::TempDir::completeLines(marker), 1);
  }
  for (const char* v : {"XDG_RUNTIME_DIR", "cfile_path", "CICHANPORT", "NOX_SERVER"}) unsetenv(v);
}

TEST(FlatChannelTest, ChanInitConnectsTheDefaultMultiplexerOnTheProcessSession) {
  test::Watchdog dog(std::chrono::seconds(60), "flat channel functions");
  test::TempDir dir;
  setenv("cfile_path", dir.path().c_str(), 1);
  test::ChannelServerPeer peer(0, {NOXDIRECT_TCP},
                               [](test::ChannelServer& s) { s.SetListenHost("127.0.0.1"); });
  ASSERT_TRUE(peer.started());
  setenv("NOX_CONNECT", ("127.0.0.1:" + std::to_string(peer.tcpPort())).c_str(), 1);
  NoxSession* savedSession = noxSession;
  noxSession = nullptr;
  NoxSession session;
  ASSERT_EQ(chan_InitSession(&session), CHAN_OK);
  NoxChannels* saved = chan_ToggleNoxChannels(nullptr);
  ASSERT_EQ(chan_Init(), CHAN_OK);
  NoxChannels* made = chan_DefaultNoxChannels();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetSession(), &session);
  EXPECT_EQ(chan_Init(), CHAN_OK);  // connected already
  EXPECT_EQ(chan_CanRestartServer(), 0);

  // Three channels at once; the second is refused by the server.
  ASSERT_TRUE(peer.run([](test::ChannelServer& s) { s.RefuseSubscribe(0x15000002u, -254); }));
  const ChanSel sels[3] = {0x15800001u, 0x15000002u, 0x15000003u};
  const ChanCallback cbs[3] = {[](void*, unsigned, void*) {}, [](void*, unsigned, void*) {},
                               [](void*, unsigned, void*) {}};
  ChannelValue* copies[3] = {nullptr, nullptr, nullptr};
  int results[3] = {1, 1, 1}, first = -1;
  EXPECT_EQ(chanL_BatchMakePipe(3, sels, cbs, nullptr, copies, results, &first), -249);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(results[0], CHAN_OK);
  EXPECT_EQ(results[1], -249);
  EXPECT_EQ(results[2], CHAN_OK);
  EXPECT_EQ(chanL_Pipe(copies[0], "x", 1, 0), CHAN_OK);
  int in = -1, out = -1;
  EXPECT_EQ(chan_GetNumQueued(&in, &out), CHAN_OK);
  chan_FlushOutQueue(1);
  EXPECT_EQ(chan_Destroy(copies[0]), CHAN_OK);
  EXPECT_EQ(chan_Destroy(copies[2]), CHAN_OK);
  delete made;
  EXPECT_EQ(chan_DefaultNoxChannels(), nullptr);
  chan_ToggleNoxChannels(saved);
  noxSession = savedSession;
  unsetenv("NOX_CONNECT");
  unsetenv("cfile_path");
}

}  // namespace
}  // namespace nox
}  // namespace qmx
