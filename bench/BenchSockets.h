// The loopback sockets of the benchmarks' baselines: a free port for a
// server under test, a listening socket on a port the kernel picks, a
// client connected to it with Nagle off, and the read loop of a reader
// thread that cuts frames in place.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/FreePort.h"

namespace benchsock {

using qmx::test::freePort;

// A socket listening on 127.0.0.1 (backlog 1) at a port the kernel picks;
// `*at` is its address.
inline int listenLoopback(sockaddr_in* at) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  *at = sockaddr_in{};
  at->sin_family = AF_INET;
  at->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(at), sizeof *at);
  listen(l, 1);
  socklen_t len = sizeof *at;
  getsockname(l, reinterpret_cast<sockaddr*>(at), &len);
  return l;
}

inline void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A client connected to `at`, Nagle off.
inline int connectNoDelay(const sockaddr_in& at) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  noDelay(fd);
  connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  return fd;
}

// Reads `fd` into one buffer of `size` bytes until the peer closes it or a
// read fails. After each read `cut(data, have)` returns how many bytes of
// whole frames it took from the front; the partial frame left moves to the
// front before the next read.
template <typename Cut>
void readFrames(int fd, size_t size, Cut cut) {
  std::vector<uint8_t> buf(size);
  size_t have = 0;
  for (;;) {
    const ssize_t n = read(fd, buf.data() + have, buf.size() - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    const size_t used = cut(static_cast<const uint8_t*>(buf.data()), have);
    memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
  }
}

}  // namespace benchsock
