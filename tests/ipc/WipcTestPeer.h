// Helpers for the session-library tests: layer set-up, loopback ports, raw
// byte-level peers written from the wire tables, and a message pattern that
// survives being cut into chain pieces.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ipc/wipcInternal.h"
#include "support/FreePort.h"

namespace wipctest {

// Initialises the layer for one test and undoes it afterwards.
struct Layer {
  wipcError err{};
  Layer() { EXPECT_EQ(wipc47Initialize(2, 2, &err), 1) << err.text; }
  ~Layer() { wipc47Cleanup(); }
};

// A free TCP port on 127.0.0.1 (host order).
using qmx::test::freePort;

// A raw listening socket on 127.0.0.1; *port receives its port.
inline int rawListen(int* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(s, 16) < 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

inline int rawConnect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    close(s);
    return -1;
  }
  return s;
}

inline bool waitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) > 0;
}

inline int rawAccept(int lfd, int ms = 5000) {
  if (!waitFd(lfd, POLLIN, ms)) return -1;
  return accept(lfd, nullptr, nullptr);
}

// Reads exactly n bytes within ms; the bytes read (fewer on close/time-out).
inline std::vector<uint8_t> rawRead(int fd, size_t n, int ms = 5000) {
  std::vector<uint8_t> out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < n) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       until - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0 || !waitFd(fd, POLLIN, left)) break;
    uint8_t buf[4096];
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t r = read(fd, buf, want);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// Whatever arrives in one read within ms.
inline std::vector<uint8_t> rawReadSome(int fd, int ms = 5000) {
  std::vector<uint8_t> out;
  if (!waitFd(fd, POLLIN, ms)) return out;
  uint8_t buf[4096];
  ssize_t r = read(fd, buf, sizeof buf);
  if (r > 0) out.assign(buf, buf + r);
  return out;
}

inline bool rawWrite(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t w = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += size_t(w);
  }
  return true;
}

// True when the peer closed fd (within ms).
inline bool rawClosed(int fd, int ms = 5000) {
  if (!waitFd(fd, POLLIN, ms)) return false;
  uint8_t b;
  return read(fd, &b, 1) <= 0;
}

inline std::vector<uint8_t> be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline std::vector<uint8_t> be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Message pattern: 8-byte header {sequence, total length} then bytes that
// depend on sequence and position, so a misplaced byte shows.
inline uint8_t patternByte(uint32_t seq, size_t i) { return uint8_t(seq * 131 + i * 7 + (i >> 8)); }

inline std::vector<uint8_t> makeMessage(uint32_t seq, size_t len) {
  std::vector<uint8_t> m(len < 8 ? 8 : len);
  auto s = be32(seq), l = be32(uint32_t(m.size()));
  memcpy(m.data(), s.data(), 4);
  memcpy(m.data() + 4, l.data(), 4);
  for (size_t i = 8; i < m.size(); ++i) m[i] = patternByte(seq, i);
  return m;
}

// Fills a chain from wipc47DataBuffer with bytes; false when it is too small.
inline bool fillChain(wipcBuffer* chain, const std::vector<uint8_t>& bytes, uint16_t protocol) {
  size_t off = 0;
  for (wipcBuffer* b = chain; b; b = b->next) {
    size_t n = bytes.size() - off;
    if (n > size_t(b->capacity)) n = size_t(b->capacity);
    memcpy(b->data, bytes.data() + off, n);
    b->length = int(n);
    b->protocol = protocol;
    off += n;
  }
  return off == bytes.size();
}

}  // namespace wipctest
