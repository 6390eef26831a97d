// A peer on 127.0.0.1 for the clients of a daemon that takes every
// connection and is no daemon: it closes each at once, or answers what the
// client sends with bytes no daemon sends and then closes it.
//
//   NotADaemon peer(NotADaemon::ClosesAtOnce);
//   client.connect("127.0.0.1", peer.port());   // taken, then closed
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/FreePort.h"

namespace qmx {
namespace test {

class NotADaemon {
 public:
  enum Kind { ClosesAtOnce, AnswersGarbage };
  explicit NotADaemon(Kind kind) : kind_(kind) {
    fd_ = listenLoopback(0, 8, &port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~NotADaemon() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  NotADaemon(const NotADaemon&) = delete;
  NotADaemon& operator=(const NotADaemon&) = delete;
  int port() const { return port_; }

 private:
  bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  void run() {
    while (!stop_) {
      if (!readable(fd_, 20)) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (kind_ == AnswersGarbage) {
        char in[64];
        if (readable(c, 2000)) (void)!read(c, in, sizeof in);
        static const char kGarbage[] = "HTTP/1.0 400 Bad Request\r\n\r\nnot a daemon";
        (void)!send(c, kGarbage, sizeof kGarbage - 1, MSG_NOSIGNAL);
        // The client reads the bytes before it sees the end of the stream.
        readable(c, 500);
      }
      close(c);
    }
  }

  Kind kind_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test
}  // namespace qmx
