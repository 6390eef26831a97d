// The daemon's server with byte-scripted clients on loopback: a connection
// that never sends its opening, or one that sends a length no frame has,
// holds back no other client; the listening address is the one asked for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/Watchdog.h"
#include "voskd/VoskdServer.h"

namespace {

using namespace qmx::voskd;
using qmx::test::Watchdog;

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly n bytes within ms; false on time-out or end.
bool readN(int fd, uint8_t* p, size_t n, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (n > 0) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count());
    pollfd pf{fd, POLLIN, 0};
    if (left <= 0 || poll(&pf, 1, left) <= 0) return false;
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Opens a session and logs `user` in; the answer's type, or 0.
int loginType(int fd, const std::string& user, int ms) {
  const uint8_t opening[] = {0, 0, 0, 16};
  if (write(fd, opening, 4) != 4) return 0;
  uint8_t reply[12];
  if (!readN(fd, reply, 12, ms)) return 0;
  Bytes login;
  elementU32(login, 9, 1);
  element(login, 5, user);
  Bytes f = frame(54, login), w;
  u32(w, uint32_t(f.size() + 10));
  w.insert(w.end(), {0, 4, 0, 0});
  raw(w, f);
  w.insert(w.end(), {3, 5});
  if (write(fd, w.data(), w.size()) != ssize_t(w.size())) return 0;
  uint8_t head[8];
  if (!readN(fd, head, 8, ms)) return 0;
  uint32_t total =
      (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
  Bytes rest(total - 8);
  if (total < 18 || !readN(fd, rest.data(), rest.size(), ms)) return 0;
  return rest[7];
}

VoskdConfig oneUser() {
  VoskdConfig c;
  c.users["demo"].profiles = {ProfileSpec{}};
  return c;
}

TEST(VoskdServer, AStalledOrBrokenClientHoldsBackNoOther) {
  Watchdog dog(std::chrono::seconds(30), "stalled client");
  VoskdServer d(oneUser());
  std::string error;
  ASSERT_EQ(d.start("127.0.0.1", 0, &error), 0) << error;
  EXPECT_EQ(d.listeningAddress(), "127.0.0.1:" + std::to_string(d.port()));

  // Connected, and silent: no opening ever comes.
  int silent = connectTo(d.port());
  ASSERT_GE(silent, 0);
  // Opened, then a length no frame of the protocol has.
  int broken = connectTo(d.port());
  ASSERT_GE(broken, 0);
  const uint8_t opening[] = {0, 0, 0, 16};
  ASSERT_EQ(write(broken, opening, 4), 4);
  uint8_t reply[12];
  ASSERT_TRUE(readN(broken, reply, 12, 2000));
  const uint8_t huge[] = {0x7F, 0xFF, 0xFF, 0xFF, 0, 4, 0, 0};
  ASSERT_EQ(write(broken, huge, sizeof huge), ssize_t(sizeof huge));

  // A well-behaved client is answered at once, well within the time the
  // silent one is given to open (5 s), which a server serving one client
  // at a time would make it wait.
  int good = connectTo(d.port());
  ASSERT_GE(good, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(loginType(good, "demo", 2000), 55);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  // The broken session was closed by the server.
  uint8_t b;
  EXPECT_FALSE(readN(broken, &b, 1, 2000));
  EXPECT_EQ(d.sessions(), 2);
  for (int fd : {silent, broken, good}) close(fd);
  d.stop();
  EXPECT_EQ(d.listeningAddress(), "");
}

TEST(VoskdServer, StartRefusesWhatItCannotListenOn) {
  struct Row {
    int line;
    std::string address;
    int port;
    const char* error;
  };
  const Row rows[] = {
      {__LINE__, "localhost", 0, "not a dotted IPv4 address: localhost"},
      {__LINE__, "127.0.0.1", 70000, "port out of range: 70000"},
      {__LINE__, "192.0.2.1", 0, "cannot listen on port 0 at 192.0.2.1"},  // not ours
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    VoskdServer d;
    std::string error;
    EXPECT_EQ(d.start(r.address, r.port, &error), -1);
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
  }
  VoskdServer first;
  std::string error;
  ASSERT_EQ(first.start("127.0.0.1", 0, &error), 0) << error;
  VoskdServer second;
  EXPECT_EQ(second.start("127.0.0.1", first.port(), &error), -1);
  EXPECT_NE(error.find("another program holds the port"), std::string::npos) << error;
}

}  // namespace
