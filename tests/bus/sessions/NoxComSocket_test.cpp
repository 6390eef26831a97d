// The socket link's records and headers against bytes written by hand, and
// its accepting side against a raw client driven step by step on the same
// thread.
#include "bus/sessions/NoxComSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bus/sessions/NoxDirect.h"
#include "busmsg/msg/NoxMsg.h"
#include "session_cycle.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"

namespace qmx {
namespace nox {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(SocketLinkRecordsTest, VersionRecordIsThreeBigEndianWords) {
  char rec[12];
  NoxComWriteVersion(rec, 1, 13);
  EXPECT_EQ(std::string(rec, 12), bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 13}));
  uint32_t major = 0, mask = 0;
  EXPECT_FALSE(NoxComReadVersion(rec, 11, &major, &mask));
  std::string peer = bytes({0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 1, 2});
  ASSERT_TRUE(NoxComReadVersion(peer.data(), 12, &major, &mask));
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(mask, 0x102u);
}

TEST(SocketLinkRecordsTest, NegotiationTakesTheHighestCommonMinorVersion) {
  struct Row {
    int line;
    uint32_t peer, own;
    unsigned want;
  } rows[] = {
      {__LINE__, 13, 13, 4},  // both defaults: 1.4 with identities
      {__LINE__, 1, 13, 1},   // CIPROTOCOL=1 on one side
      {__LINE__, 2, 13, 1},   // no common bit: 1
      {__LINE__, 8, 13, 4},  {__LINE__, 4, 13, 3},
      {__LINE__, 2, 2, 2},  // agreed on 2: the connection fails later
      {__LINE__, 0, 13, 1},  {__LINE__, 0x80000000u, 0xFFFFFFFFu, 32},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(NoxComNegotiateMinor(r.peer, r.own), r.want);
  }
}

TEST(SocketLinkRecordsTest, OldHandshakeRecordAndHeaders) {
  char rec[64];
  NoxComMakeHandshake1_0(rec);
  std::string want(64, '\0');
  want[3] = 2;
  want[18] = static_cast<char>(0x80);  // 32,768 big-endian at 16-19
  want[22] = static_cast<char>(0x80);  // and at 20-23
  EXPECT_EQ(std::string(rec, 64), want);

  char h[44];
  EXPECT_EQ(NoxComPutHeader1_0(h, 43, 5, NOXCOM_MSG_NORMAL), 0);
  ASSERT_EQ(NoxComPutHeader1_0(h, 44, 0x1234, NOXCOM_MSG_SVC_CALL), 44);
  std::string hdr = bytes({0, 0, 0x12, 0x50, 0, 0, 0x12, 0x50, 0, 0, 0, 0,
                           0, 1, 0,    1,    0, 0, 0x12, 0x34, 0, 0, 0, 1}) +
                    std::string(20, '\0');
  EXPECT_EQ(std::string(h, 44), hdr);

  struct Row {
    int line;
    std::string in;
    int want;
    unsigned size;
    int type;
  } rows[] = {
      {__LINE__, hdr.substr(0, 15), 0, 0, 0},  // fewer than 16 bytes
      {__LINE__, hdr.substr(0, 43), 0, 0, 0},  // a long header needs 44
      {__LINE__, hdr, 44, 0x1234, 1},
      // A non-zero word at 10-11: a 16-byte link-internal header.
      {__LINE__, bytes({0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), 16, 7, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    unsigned size = 0;
    NoxComMsgType type = NOXCOM_MSG_NORMAL;
    EXPECT_EQ(NoxComGetHeader1_0(r.in.data(), static_cast<int>(r.in.size()), &size, &type), r.want);
    if (r.want) {
      EXPECT_EQ(size, r.size);
      EXPECT_EQ(type, r.type);
    }
  }

  EXPECT_EQ(NoxComPutHeader5(h, 5, 300, NOXCOM_MSG_SVC_REPLY), 5);
  EXPECT_EQ(std::string(h, 5), bytes({0, 0, 1, 0x2C, 2}));
  unsigned size;
  NoxComMsgType type;
  std::string neg = bytes({0, 0, 0, 1, 0xFF});
  EXPECT_EQ(NoxComGetHeader5(neg.data(), 5, &size, &type), 5);
  EXPECT_EQ(type, -1);  // the type byte is signed
  EXPECT_EQ(NoxComGetHeader5(neg.data(), 4, &size, &type), 0);
}

TEST(SocketLinkRecordsTest, IdentityLongerThanItsBufferIsRefused) {
  // A packed-message header: magic CE13AA1F, version, body length.
  auto header = [](uint32_t body) {
    return bytes({0xCE, 0x13, 0xAA, 0x1F, 1, int(body >> 24), int((body >> 16) & 255),
                  int((body >> 8) & 255), int(body & 255)});
  };
  EXPECT_EQ(NoxComIdentityBodyLength(header(100).data(), 9), 100);
  EXPECT_EQ(NoxComIdentityBodyLength(header(32768 - 9).data(), 9), 32768 - 9);
  EXPECT_EQ(NoxComIdentityBodyLength(header(32768 - 8).data(), 9), -1);
  EXPECT_EQ(NoxComIdentityBodyLength(header(0x7FFFFFFF).data(), 9), -1);
  std::string notMsg = bytes({1, 2, 3, 4, 5, 0, 0, 0, 1});
  EXPECT_EQ(NoxComIdentityBodyLength(notMsg.data(), 9), -1);
  EXPECT_EQ(NoxComIdentityBodyLength(header(1).data(), 8), -1);
}

// ---- the accepting side against a raw client --------------------------------------

class Endpoint : public NoxDirect {
 public:
  using NoxDirect::NoxDirect;
  NoxDirect* OnNewClient() override {
    clients.push_back(new Endpoint(GetSession()));
    return clients.back();
  }
  void OnConnect() override { connects++; }
  void OnReceive(char* data, unsigned len, void*) override { got.emplace_back(data, len); }
  void OnError(NoxDirectError code, const char*) override { errors.push_back(code); }
  ~Endpoint() override {
    for (auto* c : clients) delete c;
  }
  std::vector<Endpoint*> clients;
  std::vector<std::string> got;
  std::vector<int> errors;
  int connects = 0;
};

class AcceptingLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = minorVersions.load();
    NoxDirectType tcp = NOXDIRECT_TCP;
    server.SetListenHost("127.0.0.1");
    ASSERT_TRUE(server.RegisterServer(0, 1, &tcp));
    port = server.GetListenPort();
    ASSERT_GT(port, 0);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
    minorVersions = saved;
  }
  // Runs loop cycles until `n` bytes can be read from the raw client.
  std::string readRaw(size_t n) { return readFrom(fd, n); }
  std::string readFrom(int s, size_t n) {
    std::string out;
    for (int i = 0; i < 200 && out.size() < n; i++) {
      cycle();
      char buf[256];
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        ssize_t k = recv(s, buf, std::min(sizeof buf, n - out.size()), 0);
        if (k <= 0) break;
        out.append(buf, static_cast<size_t>(k));
      }
    }
    return out;
  }
  int connectRaw() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return s;
  }
  // The whole minor-4 handshake from the raw client `s`: its endpoint on
  // the server side once connected, else null.
  Endpoint* handshake4(int s) {
    if (readFrom(s, 12).size() != 12) return nullptr;
    // Accepting made the client's endpoint: the newest one.
    Endpoint* c = server.clients.empty() ? nullptr : server.clients.back();
    std::string answer = bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 8});
    if (!c || send(s, answer.data(), answer.size(), 0) != ssize_t(answer.size())) return nullptr;
    std::string head = readFrom(s, 9);
    int body = head.size() == 9 ? NoxComIdentityBodyLength(head.data(), 9) : -1;
    if (body <= 0 || readFrom(s, static_cast<size_t>(body)).size() != size_t(body)) return nullptr;
    NoxMsg m;
    m.Append("user", "rawpeer");
    char* p = m.Packed();
    std::string ident(p, 9 + NoxMsg::MessageSize(p));
    if (send(s, ident.data(), ident.size(), 0) != ssize_t(ident.size())) return nullptr;
    for (int i = 0; i < 50 && !c->connects; i++) cycle();
    return c->connects == 1 && c->GetMinorVersion() == 4 ? c : nullptr;
  }
  // True when the raw client `s` reads the end of the stream.
  bool closedByServer(int s) {
    char b;
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && recv(s, &b, 1, MSG_DONTWAIT) == 0;
  }
  void cycle() { cycleSessionOnce(session); }
  void sendRaw(const std::string& s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), 0), ssize_t(s.size()));
  }

  unsigned saved = 13;
  NoxSession session;
  Endpoint server{&session};
  int port = 0;
  int fd = -1;
};

TEST_F(AcceptingLinkTest, OldClientGetsTheFixedRecordAndLongHeaders) {
  minorVersions = 13;
  EXPECT_EQ(readRaw(12), bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 13}));
  sendRaw(bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}));  // mask 2: no common bit
  std::string rec = readRaw(64);
  char want[64];
  NoxComMakeHandshake1_0(want);
  EXPECT_EQ(rec, std::string(want, 64));
  sendRaw(std::string(64, '\0'));
  for (int i = 0; i < 50 && server.clients.empty(); i++) cycle();
  ASSERT_EQ(server.clients.size(), 1u);
  for (int i = 0; i < 50 && !server.clients[0]->connects; i++) cycle();
  Endpoint* client = server.clients[0];
  ASSERT_EQ(client->connects, 1);
  EXPECT_EQ(client->GetMinorVersion(), 1u);
  // A 16-byte short header and its payload are consumed; a 44-byte header
  // brings a message.
  std::string shortHdr = bytes({0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0}) + "abc";
  char h[44];
  NoxComPutHeader1_0(h, 44, 5, NOXCOM_MSG_NORMAL);
  sendRaw(shortHdr + std::string(h, 44) + "hello");
  for (int i = 0; i < 50 && client->got.empty(); i++) cycle();
  ASSERT_EQ(client->got.size(), 1u);
  EXPECT_EQ(client->got[0], "hello");
  // The answer goes out behind a 44-byte header.
  ASSERT_TRUE(client->Send("back", 4));
  NoxComPutHeader1_0(h, 44, 4, NOXCOM_MSG_NORMAL);
  EXPECT_EQ(readRaw(48), std::string(h, 44) + "back");
}

TEST_F(AcceptingLinkTest, NewClientExchangesIdentitiesAndFiveByteHeaders) {
  minorVersions = 13;
  EXPECT_EQ(readRaw(12).size(), 12u);
  sendRaw(bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 8}));  // answer: minor 4
  // The server's identity: a packed message with its user.
  std::string head = readRaw(9);
  ASSERT_EQ(head.size(), 9u);
  int body = NoxComIdentityBodyLength(head.data(), 9);
  ASSERT_GT(body, 0);
  std::string ident = head + readRaw(static_cast<size_t>(body));
  NoxApplication app(0, nullptr, nullptr);
  ASSERT_TRUE(NoxComReadIdentity(&ident[0], static_cast<unsigned>(ident.size()), &app));
  ASSERT_NE(app.GetUserName(), nullptr);
  // Ours: "user" = "rawpeer".
  NoxMsg m;
  m.Append("user", "rawpeer");
  char* p = m.Packed();
  sendRaw(std::string(p, 9 + NoxMsg::MessageSize(p)));
  for (int i = 0; i < 50 && (server.clients.empty() || !server.clients[0]->connects); i++) cycle();
  ASSERT_EQ(server.clients.size(), 1u);
  Endpoint* client = server.clients[0];
  EXPECT_EQ(client->GetMinorVersion(), 4u);
  ASSERT_NE(client->GetPeerApp()->GetUserName(), nullptr);
  EXPECT_STREQ(client->GetPeerApp()->GetUserName(), "rawpeer");
  sendRaw(bytes({0, 0, 0, 2, 0}) + "hi");
  for (int i = 0; i < 50 && client->got.empty(); i++) cycle();
  ASSERT_EQ(client->got.size(), 1u);
  EXPECT_EQ(client->got[0], "hi");
}

TEST_F(AcceptingLinkTest, HandshakeFailuresDropTheClient) {
  struct Row {
    int line;
    std::string answer;
  } rows[] = {
      {__LINE__, bytes({0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 13})},  // major 2
      {__LINE__, bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2})},   // minor 2 with mask 2 own
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    minorVersions = 2;  // so mask 2 agrees on the unsupported minor 2
    if (r.line != rows[0].line) {
      close(fd);
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    EXPECT_EQ(readRaw(12).size(), 12u);
    sendRaw(r.answer);
    // The link closes: the raw client reads the end of the stream.
    bool closed = false;
    for (int i = 0; i < 100 && !closed; i++) {
      cycle();
      char b;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0 && recv(fd, &b, 1, MSG_DONTWAIT) == 0) closed = true;
    }
    EXPECT_TRUE(closed);
  }
  for (Endpoint* c : server.clients) EXPECT_EQ(c->connects, 0);
}

// Messages far larger than the link's 32,768-byte socket buffers, both ways,
// each followed by a small one: the accepting side writes from the caller's
// bytes and waits for the socket to take the rest, and reads the rest of a
// payload straight into its record; both arrive whole and in order.
TEST_F(AcceptingLinkTest, MessagesLargerThanTheSocketBuffersArriveWholeAndInOrder) {
  minorVersions = 13;
  EXPECT_EQ(readRaw(12).size(), 12u);
  sendRaw(bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 8}));  // minor 4: 5-byte headers
  std::string head = readRaw(9);
  ASSERT_EQ(head.size(), 9u);
  int body = NoxComIdentityBodyLength(head.data(), 9);
  ASSERT_GT(body, 0);
  EXPECT_EQ(readRaw(static_cast<size_t>(body)).size(), static_cast<size_t>(body));
  NoxMsg m;
  m.Append("user", "rawpeer");
  char* p = m.Packed();
  sendRaw(std::string(p, 9 + NoxMsg::MessageSize(p)));
  for (int i = 0; i < 50 && (server.clients.empty() || !server.clients[0]->connects); i++) cycle();
  ASSERT_EQ(server.clients.size(), 1u);
  Endpoint* client = server.clients[0];
  ASSERT_EQ(client->connects, 1);

  auto frame = [](const std::string& payload) {
    std::string h(5, '\0');
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; i++) h[i] = static_cast<char>(n >> (24 - 8 * i));
    return h + payload;
  };
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 13 + i / 509);

  // Outbound: both queued before the raw side reads anything.
  ASSERT_TRUE(client->Send(big.data(), static_cast<unsigned>(big.size())));
  ASSERT_TRUE(client->Send("tail", 4));
  const std::string want = frame(big) + frame("tail");
  std::string got;
  for (int i = 0; i < 5000 && got.size() < want.size(); i++) {
    cycle();
    char buf[65536];
    ssize_t k;
    while ((k = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      got.append(buf, static_cast<size_t>(k));
  }
  EXPECT_TRUE(got == want) << "got " << got.size() << " bytes of " << want.size();

  // Inbound: the raw side writes as the socket takes it.
  const std::string in = frame(big) + frame("end");
  size_t put = 0;
  for (int i = 0; i < 5000 && (put < in.size() || client->got.size() < 2); i++) {
    if (put < in.size()) {
      ssize_t k = send(fd, in.data() + put, in.size() - put, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k > 0) put += static_cast<size_t>(k);
    }
    cycle();
  }
  ASSERT_EQ(client->got.size(), 2u);
  EXPECT_TRUE(client->got[0] == big);
  EXPECT_EQ(client->got[1], "end");
  EXPECT_TRUE(client->errors.empty());
}

// A client that sends 2 of the 12 bytes of its version answer and goes
// silent is waited for by the loop, not inside it: another client completes
// its handshake and exchanges messages meanwhile, and the silent one is
// dropped on its own when the link time-out (30 s by default) runs out.
TEST_F(AcceptingLinkTest, StalledHandshakeHoldsUpNobodyAndTimesOutAlone) {
  test::ScopedTestClock clock;
  test::Watchdog dog(std::chrono::seconds(20), "stalled handshake");
  minorVersions = 13;
  ASSERT_EQ(readRaw(12).size(), 12u);
  sendRaw(bytes({0, 0}));
  for (int i = 0; i < 5; i++) cycle();

  int other = connectRaw();
  Endpoint* served = handshake4(other);
  ASSERT_NE(served, nullptr);
  std::string hi = bytes({0, 0, 0, 2, 0}) + "hi";
  ASSERT_EQ(send(other, hi.data(), hi.size(), 0), ssize_t(hi.size()));
  for (int i = 0; i < 50 && served->got.empty(); i++) cycle();
  ASSERT_EQ(served->got.size(), 1u);
  EXPECT_EQ(served->got[0], "hi");
  ASSERT_TRUE(served->Send("back", 4));
  EXPECT_EQ(readFrom(other, 9), bytes({0, 0, 0, 4, 0}) + "back");

  // The stalled client is still waited for just before its time runs out,
  // and dropped once it has; the served client stays.
  clock->advanceMs(NoxCom::kDefaultSyncTimeoutMs - 100);
  for (int i = 0; i < 5; i++) cycle();
  EXPECT_FALSE(closedByServer(fd));
  clock->advanceMs(200);
  bool closed = false;
  for (int i = 0; i < 50 && !closed; i++) {
    cycle();
    closed = closedByServer(fd);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(served->IsConnected());
  EXPECT_FALSE(closedByServer(other));
  for (Endpoint* c : server.clients)
    if (c != served) EXPECT_EQ(c->connects, 0);
  close(other);
}

// A client that announces a message near the length limit and sends little
// of it makes the link hold about what arrived, not what was announced; as
// the rest comes in the record grows with it, and the message arrives whole.
TEST_F(AcceptingLinkTest, InboundMemoryFollowsTheBytesReceivedNotTheLengthAnnounced) {
  test::Watchdog dog(std::chrono::seconds(60), "announced length");
  minorVersions = 13;
  Endpoint* client = handshake4(fd);
  ASSERT_NE(client, nullptr);
  auto header = [](uint32_t n) {
    std::string h(5, '\0');
    for (int i = 0; i < 4; i++) h[i] = static_cast<char>(n >> (24 - 8 * i));
    return h;
  };
  const uint32_t announced = NoxCom::kDefaultMaxMessage - 1;
  sendRaw(header(announced) + std::string(1000, 'x'));
  for (int i = 0; i < 10; i++) cycle();
  ASSERT_EQ(client->GetNumInQueued(), 1);
  EXPECT_LE(client->GetLink()->GetInboundHeld(), size_t(NoxCom::kFirstRecord))
      << "announced " << announced;
  client->CloseConnection();

  // A second client sends a 3 MiB message in pieces: after every piece the
  // link holds at most about twice what was sent.
  int s = connectRaw();
  Endpoint* second = handshake4(s);
  ASSERT_NE(second, nullptr);
  std::string big(3u << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 1021);
  const std::string in = header(static_cast<uint32_t>(big.size())) + big;
  size_t put = 0;
  size_t most = 0;
  for (int i = 0; i < 20000 && second->got.empty(); i++) {
    if (put < in.size()) {
      size_t piece = std::min<size_t>(in.size() - put, 16384);
      ssize_t k = send(s, in.data() + put, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k > 0) put += static_cast<size_t>(k);
    }
    cycle();
    if (second->GetLink() && second->got.empty()) {
      size_t held = second->GetLink()->GetInboundHeld();
      most = std::max(most, held);
      ASSERT_LE(held, 2 * put + NoxCom::kFirstRecord + 32768) << "after " << put << " bytes";
    }
  }
  ASSERT_EQ(second->got.size(), 1u);
  EXPECT_TRUE(second->got[0] == big);
  EXPECT_GE(most, big.size() / 2);
  EXPECT_TRUE(second->errors.empty());
  close(s);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
