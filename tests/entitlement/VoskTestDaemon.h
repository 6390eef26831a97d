// A loopback entitlement daemon for tests, written from the wire tables.
//
// It accepts WIPC 1.0 connections on 127.0.0.1 (the standard opening and the
// port renegotiation, in which it calls the client back), carries the
// entitlement frames inside standard WIPC frames, and answers as a daemon
// does: a start message gets the dictionary (in as many fragments as asked),
// logins get the configured user's profiles or a denial, logouts and
// relogins their answers, keep-alives an answer. Everything it receives is
// logged for the test, and the test can script it: send any frame or raw
// bytes on a session, drop a link, delay or split its writes, hold answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "entitlement/VoskImage.h"

namespace vosktest {

struct DaemonUser {
  bool deny = false;
  std::string denyText = "Access denied by daemon";
  std::vector<ProfileSpec> profiles;
  std::string resolved = "pos/resolved";
};

struct DaemonConfig {
  Bytes image;            // dictionary image sent after a start message
  int fragments = 1;      // pieces of the dictionary message
  bool sendDictionary = true;
  bool answerLogins = true;
  bool answerKeepAlive = true;
  int replyDelayMs = 0;   // before every automatic answer
  bool splitWrites = false;  // every write in two pieces with a pause
  std::map<std::string, DaemonUser> users;
};

class VoskDaemon {
 public:
  explicit VoskDaemon(DaemonConfig cfg = {}) : cfg_(std::move(cfg)) {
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
  ~VoskDaemon() {
    stop_ = true;
    thread_.join();
    close(lfd_);
    for (auto& s : sessions_)
      if (s.fd >= 0) close(s.fd);
  }
  int port() const { return port_; }

  // Received entitlement frames, with the session they came on.
  struct Got {
    int session;
    Bytes frame;
  };
  std::vector<Got> received() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }
  // Waits until `count` frames of `type` have arrived; false on time-out.
  bool waitFor(uint8_t type, size_t count = 1, int ms = 5000) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms),
                        [&] { return countLocked(type) >= count; });
  }
  size_t count(uint8_t type) {
    std::lock_guard<std::mutex> g(mu_);
    return countLocked(type);
  }
  std::vector<Parsed> frames(uint8_t type) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Parsed> v;
    for (const Got& x : got_)
      if (x.frame.size() >= 8 && x.frame[7] == type) v.push_back(parse(x.frame));
    return v;
  }
  int sessions() {
    std::lock_guard<std::mutex> g(mu_);
    return int(sessions_.size());
  }
  bool waitSessions(int n, int ms = 5000) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms),
                        [&] { return int(sessions_.size()) >= n; });
  }
  // Sends an entitlement frame on a session (wrapped in a WIPC frame).
  void send(int session, const Bytes& f) { post([=] { sendFrame(session, f); }); }
  // Writes bytes as they are, without the WIPC frame around them.
  void sendRaw(int session, const Bytes& b) { post([=] { writeAll(session, b); }); }
  // Closes a session's link.
  void drop(int session) {
    post([=] {
      auto& s = sessions_[size_t(session)];
      if (s.fd >= 0) close(s.fd);
      s.fd = -1;
    });
  }
  void setConfig(const std::function<void(DaemonConfig&)>& f) {
    post([=] { f(cfg_); });
  }
  // Runs queued commands before returning.
  void sync() {
    std::atomic<bool> done{false};
    post([&] { done = true; });
    for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The dictionary message in `fragments` pieces: the first carries the
  // element header, every later one a 3-byte prefix the client skips.
  static std::vector<Bytes> dictionaryFrames(const Bytes& image, int fragments) {
    Bytes value = image;
    if (fragments < 1) fragments = 1;
    std::vector<Bytes> out;
    size_t piece = (value.size() + size_t(fragments) - 1) / size_t(fragments);
    if (piece == 0) piece = 1;
    size_t at = 0;
    for (int i = 0; i < fragments; ++i) {
      size_t n = std::min(piece, value.size() - at);
      Bytes payload;
      if (i == 0) {
        u8(payload, 14);
        u16(payload, uint32_t(value.size() > 0xFFFF ? 0xFFFF : value.size()));
      } else {
        payload.insert(payload.end(), {14, 0, 0});
      }
      payload.insert(payload.end(), value.begin() + long(at), value.begin() + long(at + n));
      at += n;
      out.push_back(frame(63, payload, uint8_t(i + 1 < fragments ? 1 : 0)));
    }
    return out;
  }

 private:
  struct Session {
    int fd = -1;
    Bytes in;
  };

  size_t countLocked(uint8_t type) const {
    size_t n = 0;
    for (const Got& x : got_)
      if (x.frame.size() >= 8 && x.frame[7] == type) ++n;
    return n;
  }

  void post(std::function<void()> f) {
    std::lock_guard<std::mutex> g(cmdMu_);
    cmds_.push_back(std::move(f));
  }

  static bool readN(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 5000) <= 0) return false;
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }

  static bool writeFd(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  void writeAll(int session, const Bytes& b) {
    if (session < 0 || size_t(session) >= sessions_.size()) return;
    int fd = sessions_[size_t(session)].fd;
    if (fd < 0 || b.empty()) return;
    if (cfg_.splitWrites && b.size() > 1) {
      size_t half = b.size() / 2;
      writeFd(fd, b.data(), half);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      writeFd(fd, b.data() + half, b.size() - half);
    } else {
      writeFd(fd, b.data(), b.size());
    }
  }

  void sendFrame(int session, const Bytes& f) {
    Bytes w;
    u32(w, uint32_t(f.size() + 10));
    w.insert(w.end(), {0, 4, 0, 0});
    raw(w, f);
    w.insert(w.end(), {3, 5});
    writeAll(session, w);
  }

  static Bytes standardReply() { return {0, 0, 0, 12, 0, 2, 0, 0, 0, 8, 0xFF, 0xFF}; }

  void addSession(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    Session s;
    s.fd = fd;
    sessions_.push_back(std::move(s));
    cv_.notify_all();
  }

  void accept1() {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int c = accept(lfd_, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (c < 0) return;
    uint8_t h[4];
    if (!readN(c, h, 4)) {
      close(c);
      return;
    }
    Bytes rep = standardReply();
    if (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 16) {
      writeFd(c, rep.data(), rep.size());
      addSession(c);
      return;
    }
    if (h[0] == 0 && h[1] == 2) {
      uint8_t rest[12];
      bool ok = readN(c, rest, 12);
      close(c);
      if (!ok) return;
      int port = (h[2] << 8) | h[3];
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = peer;
      a.sin_port = htons(uint16_t(port));
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return;
      }
      writeFd(s, rep.data(), rep.size());
      addSession(s);
      return;
    }
    close(c);
  }

  void delay() {
    if (cfg_.replyDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.replyDelayMs));
  }

  void answer(int session, const Bytes& f) {
    Parsed p = parse(f);
    switch (p.type) {
      case 51:
        if (cfg_.sendDictionary) {
          delay();
          for (const Bytes& d : dictionaryFrames(cfg_.image, cfg_.fragments)) sendFrame(session, d);
        }
        break;
      case 54:
      case 59: {
        if (!cfg_.answerLogins) break;
        delay();
        auto it = cfg_.users.find(p.text(5));
        Bytes r;
        elementU32(r, 9, p.number(9));
        if (it == cfg_.users.end() || it->second.deny) {
          element(r, 11, it == cfg_.users.end() ? std::string("Unknown user") : it->second.denyText);
          element(r, 36, std::string());
          sendFrame(session, frame(p.type == 54 ? 56 : 69, r));
        } else {
          element(r, 10, profilesBlock(it->second.profiles));
          element(r, 36, it->second.resolved);
          sendFrame(session, frame(p.type == 54 ? 55 : 60, r));
        }
        break;
      }
      case 57: {
        if (!cfg_.answerLogins) break;
        Bytes r;
        elementU32(r, 9, p.number(9));
        sendFrame(session, frame(58, r));
        break;
      }
      case 72:
        if (cfg_.answerKeepAlive) {
          Bytes r;
          elementU32(r, 9, 0);
          sendFrame(session, frame(72, r));
        }
        break;
      default:
        break;
    }
  }

  // Takes whole WIPC frames out of a session's input.
  void drain(int session) {
    Bytes& in = sessions_[size_t(session)].in;
    for (;;) {
      if (in.size() < 8) return;
      uint32_t total = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
      if (total < 10) {
        in.clear();
        return;
      }
      if (in.size() < total) return;
      Bytes f(in.begin() + 8, in.begin() + long(total) - 2);
      in.erase(in.begin(), in.begin() + long(total));
      {
        std::lock_guard<std::mutex> g(mu_);
        got_.push_back(Got{session, f});
        cv_.notify_all();
      }
      answer(session, f);
    }
  }

  void run() {
    while (!stop_) {
      std::vector<std::function<void()>> cmds;
      {
        std::lock_guard<std::mutex> g(cmdMu_);
        cmds.swap(cmds_);
      }
      for (auto& c : cmds) c();
      std::vector<pollfd> fds;
      fds.push_back(pollfd{lfd_, POLLIN, 0});
      std::vector<int> idx;
      {
        std::lock_guard<std::mutex> g(mu_);
        for (size_t i = 0; i < sessions_.size(); ++i) {
          if (sessions_[i].fd < 0) continue;
          fds.push_back(pollfd{sessions_[i].fd, POLLIN, 0});
          idx.push_back(int(i));
        }
      }
      if (poll(fds.data(), fds.size(), 5) <= 0) continue;
      if (fds[0].revents & POLLIN) accept1();
      for (size_t k = 1; k < fds.size(); ++k) {
        if (!fds[k].revents) continue;
        int s = idx[k - 1];
        uint8_t buf[65536];
        ssize_t n = read(fds[k].fd, buf, sizeof buf);
        if (n <= 0) {
          close(sessions_[size_t(s)].fd);
          sessions_[size_t(s)].fd = -1;
          continue;
        }
        sessions_[size_t(s)].in.insert(sessions_[size_t(s)].in.end(), buf, buf + n);
        drain(s);
      }
    }
  }

  DaemonConfig cfg_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  std::vector<Session> sessions_;
  std::mutex cmdMu_;
  std::vector<std::function<void()>> cmds_;
  std::thread thread_;
};

}  // namespace vosktest
