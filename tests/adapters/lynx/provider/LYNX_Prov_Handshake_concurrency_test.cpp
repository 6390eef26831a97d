// How long the interactive provider waits for a client's channel handshake:
// from the accept, "initChannelRetryMax" steps "initChannelRetryInterval" ms
// apart. A client that sends nothing, or stops half way through its connect
// request, is dropped once they run out, so such clients cannot pile up and
// take every descriptor; an honest client that is slow but completes within
// the bound keeps its channel. Time runs on the test clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/prov_test_util.h"
#include "support/Watchdog.h"

namespace {

using provtest::ProvWorld;
using qmx::test::WireChannelPeer;
namespace sl = qmx::sessionLayer;
constexpr int32_t kUp = sl::VELActiveClientSessionEventImplMsgEnum;

std::string bound(int intervalMs, int retryMax) {
  return "Connections\\LP\\initChannelRetryInterval = " + std::to_string(intervalMs) +
         "\nConnections\\LP\\initChannelRetryMax = " + std::to_string(retryMax) + "\n";
}

// A plain TCP connection to 127.0.0.1:`port`; -1 when it failed.
int rawConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True once the peer closed `fd` (end of file or reset); what it sent is
// read and dropped.
bool closedByPeer(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// The bytes a real wire client sends first: its channel connect request,
// taken by a plain listener from a client stepped against it.
std::vector<char> clientConnectRequest() {
  std::vector<char> out;
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(lfd, 1) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (lfd >= 0) close(lfd);
    return out;
  }
  WireChannelPeer client = WireChannelPeer::client(ntohs(sa.sin_port));
  int fd = -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    client.step();
    if (fd < 0) {
      pollfd p{lfd, POLLIN, 0};
      if (poll(&p, 1, 1) > 0) fd = accept(lfd, nullptr, nullptr);
      continue;
    }
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1) <= 0) {
      if (!out.empty()) break;  // the request is all there
      continue;
    }
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  if (fd >= 0) close(fd);
  close(lfd);
  return out;
}

class ProvHandshake : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : raw_) close(fd);
  }
  int raw(int port) {
    int fd = rawConnect(port);
    if (fd >= 0) raw_.push_back(fd);
    return fd;
  }
  std::vector<int> raw_;
};

// Clients that connect and send nothing, and clients that send half of a
// real connect request and stop: all are dropped once the configured steps
// run out, not before, and the provider keeps nothing of them.
TEST_F(ProvHandshake, SilentAndHalfwayClientsAreDroppedAtTheBound) {
  qmx::test::Watchdog dog(std::chrono::seconds(30), "incomplete handshakes");
  const std::vector<char> request = clientConnectRequest();
  ASSERT_GT(request.size(), 2u);
  constexpr int kIntervalMs = 100;
  constexpr int kRetryMax = 4;
  ProvWorld w(bound(kIntervalMs, kRetryMax));
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));

  std::vector<int> fds;
  for (int i = 0; i < 6; ++i) {
    int fd = raw(w.port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      ASSERT_EQ(send(fd, request.data(), request.size() / 2, MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size() / 2));
    }
    fds.push_back(fd);
  }
  // The clock stands still until every one is accepted: each one's time
  // starts at its accept.
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->activeSessionCount() == fds.size(); }, 5000, 0));
  // Past half the bound every one is still held.
  for (int t = 0; t < 6; ++t) {
    w.world().clock().advanceMs(kIntervalMs / 2);
    usleep(20000);
  }
  for (int fd : fds) EXPECT_FALSE(closedByPeer(fd));
  EXPECT_EQ(w.conn()->activeSessionCount(), fds.size());
  // Well past it every one is gone.
  ASSERT_TRUE(w.waitFor(
      [&] {
        for (int fd : fds)
          if (!closedByPeer(fd)) return false;
        return true;
      },
      5000, 10));
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->activeSessionCount() == 0; }));
  EXPECT_EQ(w.factory().count(kUp), 0u);
}

// An honest client that waits before its handshake, but completes it
// within the bound, keeps its channel long after the bound and logs in; a
// small retry limit changes neither what happens to it nor to a silent one.
TEST_F(ProvHandshake, SlowHonestClientIsKeptWhateverTheLimit) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "slow honest client");
  struct Case {
    int intervalMs;
    int retryMax;
  };
  for (const Case& k : {Case{100, 4}, Case{400, 1}, Case{600, 0}}) {
    SCOPED_TRACE(bound(k.intervalMs, k.retryMax));
    const int boundMs = k.intervalMs * (k.retryMax + 1);
    ProvWorld w(bound(k.intervalMs, k.retryMax));
    ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
    w.clients.push_back(WireChannelPeer::client(w.port()));
    WireChannelPeer& c = w.clients.back();
    const int silent = raw(w.port());
    ASSERT_GE(silent, 0);
    // Accepted, clock still: then the client sits idle for half the bound.
    auto accepted = [&] { return w.conn()->activeSessionCount() == 2; };
    for (int i = 0; i < 5000 && !accepted(); ++i) usleep(1000);
    ASSERT_TRUE(accepted());
    w.world().clock().advanceMs(boundMs / 2);
    usleep(20000);
    ASSERT_TRUE(w.waitFor([&] { return c.active(); }, 5000, 0));
    // Far past the bound: the silent one is gone, the honest one stays.
    ASSERT_TRUE(w.waitFor([&] { return closedByPeer(silent); }, 5000, 10));
    w.world().clock().advanceMs(boundMs * 3);
    ASSERT_TRUE(w.waitFor([&] { return w.conn()->activeSessionCount() == 1; }));
    EXPECT_TRUE(c.step());
    EXPECT_TRUE(c.connected());
    ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
    EXPECT_TRUE(w.waitFor([&] { return w.factory().count(kUp) == 1; }));
  }
}

}  // namespace
