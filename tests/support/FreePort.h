// A port on 127.0.0.1 for a server a test or benchmark starts next.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace qmx {
namespace test {

namespace detail {

// The address 127.0.0.1:`port`.
inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Binds a plain socket (no address reuse) to 127.0.0.1:port and gives the
// port that was bound, 0 when the bind failed.
inline int bindLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a = detail::loopbackAddress(port);
  socklen_t n = sizeof a;
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    bound = ntohs(a.sin_port);
  ::close(fd);
  return bound;
}

}  // namespace detail

// A listening TCP socket on 127.0.0.1:`port` (0: one the kernel picks;
// close-on-exec, address reuse on for a given port so it can take the place
// of a server that has just ended). Gives the descriptor and sets `*bound` to
// the port taken; -1 (and `*bound` 0) when it could not listen.
inline int listenLoopback(int port, int backlog, int* bound) {
  *bound = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = detail::loopbackAddress(port);
  int on = 1;
  if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

// A blocking TCP connection to 127.0.0.1:`port` (close-on-exec); -1 when
// the connect failed.
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = detail::loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port on 127.0.0.1 that was free a moment ago, taken from below the
// kernel's range of ephemeral ports. A port the kernel picks by itself (for a
// socket bound to port 0, or for the local end of any connect on the machine)
// can be taken again by some other socket before the test's server binds it:
// by a parallel test, or by the test's own client retrying a connect to a
// server that is not up yet, whose socket then connects to itself. Ports
// outside that range are only ever taken by explicit binds. Successive calls
// give different ports; a process starts at a place of its own in the range so
// parallel test programs rarely meet. Falls back to the kernel's pick when the
// ephemeral range leaves no room below it.
inline int freePort() {
  constexpr int kLowest = 10000;
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  const int span = low - kLowest;
  if (span < 1000) return detail::bindLoopback(0);
  static std::atomic<unsigned> next{static_cast<unsigned>(
      ::getpid() * 7919u +
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()))};
  for (int tries = 0; tries < 1000; tries++) {
    const int port = kLowest + static_cast<int>(next.fetch_add(1) % static_cast<unsigned>(span));
    if (detail::bindLoopback(port) == port) return port;
  }
  return detail::bindLoopback(0);
}

}  // namespace test
}  // namespace qmx
