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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/prov_test_util.h"
#include "support/FreePort.h"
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

// A relay on 127.0.0.1 between one wire client and the provider: what the
// provider sends passes at once; what the client sends passes only up to
// `allowed` bytes until release(), so a test decides how far the client's
// handshake gets, and when it goes on.
class SlowRelay {
 public:
  SlowRelay(int upstreamPort, size_t allowed) : upstreamPort_(upstreamPort), allowed_(allowed) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_, client_, upstream_})
      if (fd >= 0) close(fd);
  }
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  int port() const { return port_; }
  // Bytes of the client's passed on so far.
  size_t passed() const { return passed_; }
  void release() { released_ = true; }

 private:
  void run() {
    std::vector<char> held;
    bool open = true;
    while (!stop_ && open) {
      if (client_ < 0) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        client_ = accept(listen_, nullptr, nullptr);
        upstream_ = qmx::test::connectLoopback(upstreamPort_);
        if (client_ < 0 || upstream_ < 0) return;
        continue;
      }
      pollfd p[2] = {{client_, POLLIN, 0}, {upstream_, POLLIN, 0}};
      if (poll(p, 2, 10) > 0) {
        char buf[4096];
        if (p[0].revents != 0) {
          ssize_t n = recv(client_, buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN)) open = false;
          if (n > 0) held.insert(held.end(), buf, buf + n);
        }
        if (p[1].revents != 0) {
          ssize_t n = recv(upstream_, buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN)) open = false;
          if (n > 0 && send(client_, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
        }
      }
      size_t n = held.size();
      if (!released_) n = std::min(n, allowed_ > passed_ ? allowed_ - passed_ : 0);
      if (n > 0) {
        if (send(upstream_, held.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) open = false;
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
        passed_ += n;
      }
    }
    // Either side gone: both ends close.
    if (client_ >= 0) shutdown(client_, SHUT_RDWR);
    if (upstream_ >= 0) shutdown(upstream_, SHUT_RDWR);
  }

  int upstreamPort_;
  size_t allowed_;
  int listen_ = -1;
  int client_ = -1;
  int upstream_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::atomic<size_t> passed_{0};
  std::thread thread_;
};

class ProvHandshake : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : raw_) close(fd);
  }
  int raw(int port) {
    int fd = qmx::test::connectLoopback(port);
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

// An honest client whose connect request arrives half, then the rest more
// than half the bound later (while the provider steps it in progress),
// completes, keeps its channel long after the bound and logs in; a small
// retry limit changes neither what happens to it nor to a silent client.
TEST_F(ProvHandshake, SlowHonestClientIsKeptWhateverTheLimit) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "slow honest client");
  const std::vector<char> request = clientConnectRequest();
  ASSERT_GT(request.size(), 2u);
  struct Case {
    int intervalMs;
    int retryMax;
    int boundMs;  // the last retry's expiry, when an incomplete client goes
  };
  // An interval not above 0 counts as the default 250 ms.
  for (const Case& k : {Case{100, 4, 500}, Case{400, 1, 800}, Case{600, 0, 600}, Case{0, 1, 500},
                        Case{-5, 0, 250}}) {
    SCOPED_TRACE(bound(k.intervalMs, k.retryMax));
    ProvWorld w(bound(k.intervalMs, k.retryMax));
    ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
    SlowRelay relay(w.port(), request.size() / 2);
    ASSERT_NE(relay.port(), 0);
    w.clients.push_back(WireChannelPeer::client(relay.port()));
    WireChannelPeer& c = w.clients.back();
    const int silent = raw(w.port());
    ASSERT_GE(silent, 0);
    // Both accepted and half the request through, the clock still.
    ASSERT_TRUE(w.waitFor(
        [&] { return w.conn()->activeSessionCount() == 2 && relay.passed() == request.size() / 2; },
        5000, 0));
    // The rest comes past half the bound, the clock moving in small steps.
    for (int t = 0; t < k.boundMs * 6 / 10; t += 20) {
      c.step();
      w.world().clock().advanceMs(20);
      usleep(2000);
    }
    relay.release();
    ASSERT_TRUE(w.waitFor([&] { return c.active(); }, 5000, 0));
    // Far past the bound: the silent one is gone, the honest one stays.
    ASSERT_TRUE(w.waitFor([&] { return closedByPeer(silent); }, 5000, 20));
    w.world().clock().advanceMs(k.boundMs * 3);
    ASSERT_TRUE(w.waitFor([&] { return w.conn()->activeSessionCount() == 1; }));
    EXPECT_TRUE(c.step());
    EXPECT_TRUE(c.connected());
    ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
    EXPECT_TRUE(w.waitFor([&] { return w.factory().count(kUp) == 1; }));
  }
}

}  // namespace
