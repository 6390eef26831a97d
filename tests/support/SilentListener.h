// A TCP peer on 127.0.0.1 that accepts every connection and holds it open
// without writing a byte, until it is destroyed: the server that answers
// nothing, for tests of a client's time-outs.
//
//   SilentListener peer;
//   client.connect("127.0.0.1", peer.port());   // connects, then hears nothing
//   peer.accepted()                              // connections taken so far
//
// Given a port, it listens on that one (address reuse on, so it can take
// the place of a server that has just ended); port() is 0 when it could not.
// Given a greeting, it writes those bytes on each connection it takes and
// then holds it silent (a server that stops partway through its first
// record).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/FreePort.h"

namespace qmx {
namespace test {

class SilentListener {
 public:
  explicit SilentListener(int port = 0, std::string greeting = std::string())
      : greeting_(std::move(greeting)) {
    // Room for a hundred connects at once: a full queue drops further
    // connects, which the client's kernel then tries again only a second
    // later.
    fd_ = listenLoopback(port, 128, &port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        if (!greeting_.empty()) (void)!send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        std::lock_guard<std::mutex> l(mutex_);
        held_.push_back(c);
      }
    });
  }
  ~SilentListener() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (int c : held_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // The port it listens on; 0 when it could not listen.
  int port() const { return port_; }
  int accepted() {
    std::lock_guard<std::mutex> l(mutex_);
    return static_cast<int>(held_.size());
  }

 private:
  const std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace test
}  // namespace qmx
