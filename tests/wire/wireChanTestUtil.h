// Loopback helpers for the channel and session tests: a free port, a
// channel server and client driven to active in one thread, reading with a
// deadline, and a byte-scripted raw peer built from the wire layouts.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/FreePort.h"
#include "wire/channel/lynxChannel.h"

namespace wiretest {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 with a kernel-chosen port.
struct RawListener {
  int fd = -1;
  int port = 0;
  RawListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~RawListener() {
    if (fd >= 0) close(fd);
  }
  std::string service() const { return std::to_string(port); }
  // Accepts one connection within the time limit; -1 when none came.
  int accept(int ms = 3000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return ::accept(fd, nullptr, nullptr);
  }
};

// A port that nothing listens on right now, for a server a test starts next
// (or a client that must find nothing there).
inline std::string freePort() { return std::to_string(qmx::test::freePort()); }

inline int rawConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly n bytes within the limit; fewer when the peer closed or the
// time ran out.
inline Bytes readExactly(int fd, size_t n, int ms = 3000) {
  Bytes out;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < n) {
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    unsigned char buf[4096];
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t r = read(fd, buf, want);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// Reads whatever arrives until the peer is quiet for `quietMs`.
inline Bytes readAvailable(int fd, int quietMs = 200) {
  Bytes out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, quietMs) <= 0) break;
    unsigned char buf[4096];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

inline void writeAll(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t w = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += size_t(w);
  }
}

inline bool peerClosed(int fd, int ms = 3000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  return read(fd, &c, 1) <= 0;
}

inline Bytes be16(unsigned v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A version-20 acknowledgement as a server sends it.
inline Bytes ack20(unsigned maxMsg = 6144, uint8_t pingFlags = 3, uint8_t ping = 60,
                   unsigned comp = 0, uint8_t level = 6) {
  return cat({be16(19),
              {0x01, 0x01, 10, 0},
              {0, 0, 0, 6},
              be16(maxMsg),
              {pingFlags, ping, 14, 0},
              be16(comp),
              {level}});
}
inline Bytes ack19(unsigned maxMsg = 6144, unsigned comp = 0) {
  return cat(
      {be16(18), {0x01, 0x01, 10, 0}, {0, 0, 0, 5}, be16(maxMsg), {3, 60, 14, 0}, be16(comp)});
}
inline Bytes nak() {
  std::string t = "Connection refused.\n";
  return cat({be16(28), {0x01, 0x02, 8, 0}, be16(20), Bytes(t.begin(), t.end())});
}
// A plain data frame around a payload.
inline Bytes frame(const Bytes& payload, uint8_t opcode = 0x02) {
  return cat({be16(unsigned(payload.size() + 3)), {opcode}, payload});
}

// The library's side of the tests: initialised on construction, uninitialised
// on destruction.
struct LynxLib {
  LynxError err{};
  explicit LynxLib(uint8_t locking = 1) {
    EXPECT_EQ(lynxInitialize(14, 0, locking, &err), 0) << err.text;
  }
  ~LynxLib() { lynxUninitialize(); }
};

struct Deadline {
  Clock::time_point end;
  explicit Deadline(int ms) : end(Clock::now() + std::chrono::milliseconds(ms)) {}
  bool passed() const { return Clock::now() > end; }
};

// A bound channel server and one client channel connected to it, both
// driven to active from this thread (both non-blocking unless asked).
struct ChannelPair {
  LynxServer* server = nullptr;
  LynxChannel* client = nullptr;
  LynxChannel* accepted = nullptr;
  LynxError err{};
  std::string service;

  explicit ChannelPair(LynxBindOptions* bopts = nullptr, LynxConnectOptions* copts = nullptr,
                       LynxAcceptOptions* aopts = nullptr) {
    LynxBindOptions b;
    lynxClearBindOpts(&b);
    if (bopts) b = *bopts;
    service = freePort();
    b.serviceName = service.c_str();
    b.interfaceName = "127.0.0.1";
    server = lynxBind(&b, &err);
    if (!server) {
      ADD_FAILURE() << "bind: " << err.text;
      return;
    }
    LynxConnectOptions c;
    lynxClearConnectOpts(&c);
    if (copts) c = *copts;
    c.hostName = "127.0.0.1";
    c.serviceName = service.c_str();
    client = lynxConnect(&c, &err);
    if (!client) {
      ADD_FAILURE() << "connect: " << err.text;
      return;
    }
    Deadline d(5000);
    while (!accepted && !d.passed()) {
      accepted = lynxAccept(server, aopts, &err);
      if (!accepted) usleep(1000);
    }
    if (!accepted) {
      ADD_FAILURE() << "accept: " << err.text;
      return;
    }
    lastServer = lastClient = 2;
    while ((lastServer == 2 || lastClient == 2) && !d.passed()) {
      if (lastClient == 2) {
        lastClient = lynxInitChannel(client, nullptr, &err);
        if (lastClient < 0) clientErr = err;
      }
      if (lastServer == 2) {
        lastServer = lynxInitChannel(accepted, nullptr, &err);
        if (lastServer < 0) serverErr = err;
      }
      if (lastServer == 2 || lastClient == 2) usleep(200);
    }
  }
  bool active() const { return lastServer == 0 && lastClient == 0; }
  int lastServer = -1, lastClient = -1;
  LynxError clientErr{}, serverErr{};

  ~ChannelPair() {
    LynxError e;
    if (client) lynxCloseChannel(client, &e);
    if (accepted) lynxCloseChannel(accepted, &e);
    if (server) lynxCloseServer(server, &e);
  }
};

// Reads one message within the limit; empty with *ret the last code when
// none came. Pings (-13) are counted in *pings.
inline Bytes readMessage(LynxChannel* ch, int32_t* ret, int ms = 3000, int* pings = nullptr,
                         LynxError* errOut = nullptr) {
  LynxError local{};
  LynxError& err = errOut ? *errOut : local;
  Deadline d(ms);
  while (!d.passed()) {
    XnlBuffer* b = lynxRead(ch, ret, &err);
    if (b) return Bytes(b->data, b->data + b->length);
    if (*ret == LYNX_CHAN_PING_RECEIVED && pings) ++*pings;
    if (*ret == LYNX_CHAN_FAILURE || *ret == LYNX_CHAN_NOT_INITIALIZED) return {};
    if (*ret > 0) continue;
    pollfd p{ch->socket, POLLIN, 0};
    poll(&p, 1, 20);
  }
  return {};
}

inline int writeMessage(LynxChannel* ch, const Bytes& msg, uint32_t prio = 0, uint8_t flags = 0) {
  LynxError err{};
  XnlBuffer* b = lynxGetBuffer(ch, uint32_t(msg.size()), 0, &err);
  if (!b) {
    ADD_FAILURE() << "get buffer: " << err.text;
    return -100;
  }
  memcpy(b->data, msg.data(), msg.size());
  b->length = uint32_t(msg.size());
  uint32_t w = 0, u = 0;
  int rc = lynxWrite(ch, b, prio, flags, &w, &u, 1, &err);
  // Non-blocking: push queued bytes out.
  for (int i = 0; rc > 0 && i < 2000; ++i) {
    rc = lynxFlush(ch, &err);
    if (rc > 0) usleep(500);
  }
  return rc;
}

inline Bytes pattern(size_t n, unsigned seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return b;
}

}  // namespace wiretest
