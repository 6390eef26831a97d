// A slow link between a client and a server on 127.0.0.1: a TCP relay on a
// port of its own that passes every connection it accepts on to the server,
// each chunk read from either side written to the other `delayMs` later, in
// the order it came (a chunk never overtakes the one before it, whatever the
// delay was when each came). A side's end of stream is passed on the same way.
//
//   DelayingRelay link(serverPort, 500);     // 500 ms each way
//   client.connect("127.0.0.1", link.port());
//   link.hold(true);  ...  link.hold(false); // a stalled link, then back
//   link.cut();                              // every connection closed now
//
// Held, the relay writes nothing either way (what comes meanwhile waits, and
// flows on when it is let go, each chunk no earlier than its time). port() is
// 0 when it could not listen.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/FreePort.h"

namespace qmx {
namespace test {

class DelayingRelay {
 public:
  DelayingRelay(int serverPort, int delayMs) : server_(serverPort), delayMs_(delayMs) {
    fd_ = listenLoopback(0, 64, &port_);
    if (fd_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      port_ = 0;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~DelayingRelay() {
    stop_.store(true);
    poke();
    if (thread_.joinable()) thread_.join();
    for (auto& l : links_) l->close();
    if (fd_ >= 0) ::close(fd_);
    for (int w : wake_)
      if (w >= 0) ::close(w);
  }
  DelayingRelay(const DelayingRelay&) = delete;
  DelayingRelay& operator=(const DelayingRelay&) = delete;

  int port() const { return port_; }
  // The delay of each chunk read from now on.
  void setDelayMs(int ms) { delayMs_.store(ms); }
  void hold(bool on) {
    held_.store(on);
    poke();
  }
  // Closes every connection it relays at once, both ends.
  void cut() {
    cuts_.fetch_add(1);
    poke();
  }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the end of the stream
    size_t done = 0;
  };
  // One relayed connection: side 0 the client, 1 the server; way[d] holds
  // what was read from side d, to be written to the other.
  struct Link {
    int fd[2] = {-1, -1};
    std::deque<Chunk> way[2];
    bool ended[2] = {false, false};   // side d's stream has ended
    bool passed[2] = {false, false};  // ... and its end was passed on
    void close() {
      for (int& f : fd)
        if (f >= 0) ::close(f), f = -1;
    }
    bool finished() const { return fd[0] < 0 || (passed[0] && passed[1]); }
  };

  void poke() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  }

  void accept() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    accepted_.fetch_add(1);
    int s = connectLoopback(server_);
    if (s < 0) {
      ::close(c);
      return;
    }
    auto l = std::make_unique<Link>();
    l->fd[0] = c;
    l->fd[1] = s;
    for (int f : l->fd) ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK);
    links_.push_back(std::move(l));
  }

  // Reads what side d has; false when the link has failed.
  bool readSide(Link& l, int d) {
    char buf[65536];
    const ssize_t n = ::recv(l.fd[d], buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    Chunk c;
    c.due = Clock::now() + std::chrono::milliseconds(delayMs_.load());
    // In order: never before the chunk ahead of it.
    if (!l.way[d].empty() && l.way[d].back().due > c.due) c.due = l.way[d].back().due;
    if (n > 0)
      c.bytes.assign(buf, static_cast<size_t>(n));
    else
      l.ended[d] = true;  // end of stream, or a reset: passed on as an end
    l.way[d].push_back(std::move(c));
    return true;
  }

  // Writes what is due of way d; false when the link has failed.
  bool writeWay(Link& l, int d, Clock::time_point now) {
    const int to = l.fd[1 - d];
    while (!l.way[d].empty() && l.way[d].front().due <= now) {
      Chunk& c = l.way[d].front();
      if (c.bytes.empty()) {
        ::shutdown(to, SHUT_WR);
        l.passed[d] = true;
        l.way[d].pop_front();
        continue;
      }
      const ssize_t n =
          ::send(to, c.bytes.data() + c.done, c.bytes.size() - c.done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.done += static_cast<size_t>(n);
      if (c.done < c.bytes.size()) return true;
      l.way[d].pop_front();
    }
    return true;
  }

  void run() {
    int cutsSeen = 0;
    while (!stop_.load()) {
      if (cuts_.load() != cutsSeen) {
        cutsSeen = cuts_.load();
        for (auto& l : links_) l->close();
        links_.clear();
      }
      const bool held = held_.load();
      std::vector<pollfd> fds{{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      Clock::time_point next = Clock::now() + std::chrono::milliseconds(50);
      for (auto& l : links_) {
        for (int d = 0; d < 2; ++d) {
          short ev = l->ended[d] ? 0 : POLLIN;
          const std::deque<Chunk>& in = l->way[1 - d];  // written to side d
          if (!held && !in.empty()) {
            if (in.front().due <= Clock::now())
              ev |= POLLOUT;
            else if (in.front().due < next)
              next = in.front().due;
          }
          // A side with nothing to read or write is left out: its hang-up
          // would wake the wait at once, again and again.
          fds.push_back({ev != 0 ? l->fd[d] : -1, ev, 0});
        }
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait.count()) + 1));
      if (fds[1].revents) {
        char sink[64];
        while (::read(wake_[0], sink, sizeof sink) > 0) {
        }
      }
      const size_t count = links_.size();
      for (size_t i = 0; i < count; ++i) {
        Link& l = *links_[i];
        bool ok = true;
        for (int d = 0; d < 2 && ok; ++d)
          if (fds[2 + 2 * i + d].revents & (POLLIN | POLLHUP | POLLERR))
            ok = l.ended[d] || readSide(l, d);
        for (int d = 0; d < 2 && ok && !held; ++d) ok = writeWay(l, d, Clock::now());
        if (!ok) l.close();
      }
      if (fds[0].revents & POLLIN) accept();
      for (size_t i = 0; i < links_.size();) {
        if (links_[i]->finished()) {
          links_[i]->close();
          links_.erase(links_.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
    }
  }

  const int server_;
  std::atomic<int> delayMs_;
  std::atomic<bool> held_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::atomic<int> accepted_{0};
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::vector<std::unique_ptr<Link>> links_;  // the relay's thread only
  std::thread thread_;
};

}  // namespace test
}  // namespace qmx
