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
//   link.cutOnceAt("REC.", DelayingRelay::CutBy::Reset);  // a reply cut part-way
//
// Held, the relay writes nothing either way (what comes meanwhile waits, and
// flows on when it is let go, each chunk no earlier than its time). port() is
// 0 when it could not listen. Both connections of a link send at once
// (TCP_NODELAY): the relay's delay is the only one it adds.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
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
    closeHalfClosed();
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

  // How a one-shot cut ends the client's connection.
  enum class CutBy {
    Reset,      // an abortive close: the client reads a reset
    HalfClose,  // closed for writing: the client reads an end, while what it
                // writes is still taken (and passed on to nobody)
  };
  // Once, at the first chunk from the server that holds `marker` (as one
  // read took it): the first half of that chunk goes on to the client, in
  // its turn, then the client's connection ends `how` and the server's is
  // closed. Other connections, and those made later, are carried as usual.
  void cutOnceAt(std::string marker, CutBy how) {
    std::lock_guard<std::mutex> g(markerMutex_);
    marker_ = std::move(marker);
    cutBy_ = how;
    armed_.store(!marker_.empty());
  }
  // Whether that cut has been made.
  bool cutOnceDone() const { return cutOnceDone_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  // What follows a chunk's bytes once they are written.
  enum class Then { Nothing, End, Reset, HalfClose };
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
    size_t done = 0;
    Then then = Then::Nothing;  // End: the stream ended after these bytes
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
    const int one = 1;
    for (int f : l->fd) {
      ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK);
      ::setsockopt(f, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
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
    if (n > 0) {
      c.bytes.assign(buf, static_cast<size_t>(n));
      if (d == 1) armCut(c);
    } else {
      l.ended[d] = true;  // end of stream, or a reset: passed on as an end
      c.then = Then::End;
    }
    l.way[d].push_back(std::move(c));
    return true;
  }

  // A chunk from the server that holds the marker of an armed one-shot cut
  // keeps its first half and carries the cut.
  void armCut(Chunk& c) {
    if (!armed_.load()) return;
    std::lock_guard<std::mutex> g(markerMutex_);
    if (marker_.empty() || c.bytes.find(marker_) == std::string::npos) return;
    c.bytes.resize(c.bytes.size() / 2);
    c.then = cutBy_ == CutBy::Reset ? Then::Reset : Then::HalfClose;
    marker_.clear();
    armed_.store(false);
  }

  // Ends the client's connection of `l` as `then` says, and closes the
  // server's.
  void cutLink(Link& l, Then then) {
    if (then == Then::Reset) {
      const linger abortive{1, 0};
      ::setsockopt(l.fd[0], SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      l.close();
    } else {
      ::shutdown(l.fd[0], SHUT_WR);
      halfClosed_.push_back(l.fd[0]);
      l.fd[0] = -1;
      l.close();
    }
    cutOnceDone_.store(true);
  }

  void closeHalfClosed() {
    for (int f : halfClosed_) ::close(f);
    halfClosed_.clear();
  }

  // Writes what is due of way d; false when the link has failed.
  bool writeWay(Link& l, int d, Clock::time_point now) {
    while (l.fd[0] >= 0 && !l.way[d].empty() && l.way[d].front().due <= now) {
      const int to = l.fd[1 - d];
      Chunk& c = l.way[d].front();
      if (c.done < c.bytes.size()) {
        const ssize_t n = ::send(to, c.bytes.data() + c.done, c.bytes.size() - c.done,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        c.done += static_cast<size_t>(n);
        if (c.done < c.bytes.size()) return true;
      }
      const Then then = c.then;
      l.way[d].pop_front();
      if (then == Then::End) {
        ::shutdown(to, SHUT_WR);
        l.passed[d] = true;
      } else if (then != Then::Nothing) {
        cutLink(l, then);
      }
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
        closeHalfClosed();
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
      // To the microsecond: a chunk goes on at its time, not up to a
      // millisecond after it.
      const int64_t waitNs = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()).count());
      const timespec wait{static_cast<time_t>(waitNs / 1000000000),
                          static_cast<long>(waitNs % 1000000000)};
      ::ppoll(fds.data(), fds.size(), &wait, nullptr);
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
  std::mutex markerMutex_;
  std::string marker_;  // of the one-shot cut; empty: none armed
  CutBy cutBy_ = CutBy::Reset;
  std::atomic<bool> armed_{false};
  std::atomic<bool> cutOnceDone_{false};
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::vector<std::unique_ptr<Link>> links_;  // the relay's thread only
  std::vector<int> halfClosed_;  // client ends a half-close left open; the relay thread only
  std::thread thread_;
};

}  // namespace test
}  // namespace qmx
