// A stand-in for the entitlement daemon on 127.0.0.1, written from the
// handshake and frame tables: it answers the standard handshake, the
// enhanced one and the port renegotiation (calling the client back), then
// hands the data connection to the test, which speaks frames on it with the
// helpers below.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Plat/ByteOrder.h"

namespace wipc10test {

inline bool waitIn(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Reads exactly n bytes within ~5 s; false on end of stream or time-out.
inline bool readN(int fd, uint8_t* p, size_t n, int ms = 5000) {
  while (n > 0) {
    if (!waitIn(fd, ms)) return false;
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

inline bool writeN(int fd, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

inline std::vector<uint8_t> stdFrame(const std::string& payload) {
  uint32_t total = uint32_t(payload.size()) + 10;
  std::vector<uint8_t> f = {0, 0, 0, 0, 0, 4, 0, 0};
  qmx::support::storeBe32(f.data(), total);
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(3);
  f.push_back(5);
  return f;
}

inline std::vector<uint8_t> enhFrame(const std::string& payload,
                                     std::vector<uint8_t> bitmap = {0x80}) {
  size_t hlen = 4 + bitmap.size();
  size_t total = hlen + payload.size();
  std::vector<uint8_t> f = {0, 0, 4, uint8_t(hlen)};
  qmx::support::storeBe16(f.data(), uint16_t(total));
  f.insert(f.end(), bitmap.begin(), bitmap.end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Reads one standard frame; its payload, or "<bad>" when the frame is wrong.
inline std::string readStdFrame(int fd) {
  uint8_t h[8];
  if (!readN(fd, h, 8)) return "<eof>";
  uint32_t total = qmx::support::loadBe32(h);
  if (total < 10 || h[4] != 0 || h[5] != 4 || h[6] != 0 || h[7] != 0) return "<bad>";
  std::string body(total - 8, '\0');
  if (!readN(fd, reinterpret_cast<uint8_t*>(&body[0]), body.size())) return "<eof>";
  if (body[body.size() - 2] != 3 || body[body.size() - 1] != 5) return "<bad>";
  body.resize(body.size() - 2);
  return body;
}

// Reads one enhanced frame; *hlen receives its header length.
inline std::string readEnhFrame(int fd, int* hlen = nullptr,
                                std::vector<uint8_t>* bitmap = nullptr) {
  uint8_t h[4];
  if (!readN(fd, h, 4)) return "<eof>";
  size_t total = qmx::support::loadBe16(h);
  if (h[2] != 4 || h[3] < 5 || total < h[3]) return "<bad>";
  std::vector<uint8_t> bm(h[3] - 4u);
  if (!readN(fd, bm.data(), bm.size())) return "<eof>";
  if (hlen) *hlen = h[3];
  if (bitmap) *bitmap = bm;
  std::string body(total - h[3], '\0');
  if (!body.empty() && !readN(fd, reinterpret_cast<uint8_t*>(&body[0]), body.size()))
    return "<eof>";
  return body;
}

struct DaemonConfig {
  int refuse = 0;   // standard: refuse with this code
  int numMsgs = 4;  // standard reply
  int maxMsg = 100;
  bool answerEnhanced = true;  // false: close on the enhanced opening
  bool enhancedRefuse = false;
  uint32_t enhancedVersion = 1;
  std::vector<uint8_t> bitmap = {0x81};
  bool silent = false;      // never reply
  bool splitReply = false;  // reply in two writes
  bool badReplyType = false;
};

class Daemon {
 public:
  explicit Daemon(DaemonConfig cfg = {}) : cfg_(cfg) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 16);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Daemon() {
    stop_ = true;
    thread_.join();
    close(lfd_);
    for (int fd : keep_) close(fd);
    int d = data_.load();
    if (d >= 0) close(d);
  }
  int port() const { return port_; }
  // The data connection once a handshake was answered; -1 until then.
  int dataFd() const { return data_.load(); }
  int waitData(int ms = 5000) const {
    for (int i = 0; i < ms && data_.load() < 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return data_.load();
  }
  std::atomic<int> standard{0}, enhanced{0}, renegotiated{0};
  std::atomic<int> calledBackPort{-1};

 private:
  void run() {
    while (!stop_) {
      if (!waitIn(lfd_, 20)) continue;
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      int c = accept(lfd_, reinterpret_cast<sockaddr*>(&peer), &plen);
      if (c < 0) continue;
      serve(c, peer);
    }
  }

  void reply(int c, const std::vector<uint8_t>& r) {
    if (cfg_.silent) {
      keep_.push_back(c);
      return;
    }
    if (cfg_.splitReply) {
      writeN(c, r.data(), 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      writeN(c, r.data() + 3, r.size() - 3);
    } else {
      writeN(c, r.data(), r.size());
    }
  }

  std::vector<uint8_t> standardReply() {
    if (cfg_.refuse) {
      std::vector<uint8_t> r = {0, 0, 0, 8, 0, 3, 0, 0};
      qmx::support::storeBe16(&r[6], uint16_t(cfg_.refuse));
      return r;
    }
    uint8_t type = cfg_.badReplyType ? 7 : 2;
    std::vector<uint8_t> r = {0, 0, 0, 12, 0, type, 0, 0, 0, 0, 0, 0};
    qmx::support::storeBe16(&r[8], uint16_t(cfg_.numMsgs));
    qmx::support::storeBe16(&r[10], uint16_t(cfg_.maxMsg));
    return r;
  }

  void serve(int c, const sockaddr_in& peer) {
    uint8_t h[4];
    if (!readN(c, h, 4)) {
      close(c);
      return;
    }
    if (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 16) {
      ++standard;
      reply(c, standardReply());
      if (!cfg_.silent) data_ = c;
      return;
    }
    if (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 17) {
      uint8_t v[4];
      readN(c, v, 4);
      ++enhanced;
      if (!cfg_.answerEnhanced) {
        close(c);
        return;
      }
      std::vector<uint8_t> r = {0, 0, uint8_t(cfg_.enhancedRefuse ? 3 : 2), 0};
      r.insert(r.end(), cfg_.bitmap.begin(), cfg_.bitmap.end());
      uint32_t ver = cfg_.enhancedVersion;
      size_t at = r.size();
      r.resize(at + 6);
      qmx::support::storeBe32(&r[at], ver);
      qmx::support::storeBe16(&r[at + 4], uint16_t(cfg_.maxMsg));
      r[1] = uint8_t(r.size());
      r[3] = uint8_t(4 + cfg_.bitmap.size());
      reply(c, r);
      if (!cfg_.silent && !cfg_.enhancedRefuse && ver == 1)
        data_ = c;
      else if (!cfg_.silent)
        keep_.push_back(c);
      return;
    }
    if (h[0] == 0 && h[1] == 2) {
      // Renegotiation: the rest of the 16 bytes, then a call back to the
      // address the client connected from, on the port it names.
      uint8_t rest[12];
      if (!readN(c, rest, 12)) {
        close(c);
        return;
      }
      close(c);
      ++renegotiated;
      int port = qmx::support::loadBe16(&h[2]);
      calledBackPort = port;
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = peer;
      a.sin_port = htons(uint16_t(port));
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return;
      }
      reply(s, standardReply());
      if (!cfg_.silent) data_ = s;
      return;
    }
    close(c);
  }

  DaemonConfig cfg_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> data_{-1};
  std::vector<int> keep_;
  std::thread thread_;
};

// Close notifications seen.
struct CloseLog {
  static std::atomic<int>& count() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& lastFd() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  static std::atomic<int>& lastArgs() {
    static std::atomic<int> a{0};
    return a;
  }
  static void cb(int fd, int one, int fifteen) {
    lastFd() = fd;
    lastArgs() = one * 100 + fifteen;
    ++count();
  }
};

}  // namespace wipc10test
