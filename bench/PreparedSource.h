// A source of prepared update frames for the stream benchmarks.
//
// The relay sits between a sink and its simulated server on loopback: the
// sink connects to the relay's port and the relay to the server's. While the
// sink mounts and opens its items the relay passes bytes both ways. It then
// records one round of updates the server sends (each item once), and from
// then on plays the server: it writes the recorded frames again and again,
// as fast as the sink's socket takes them or paced at a rate of updates per
// second. Nothing is encoded while it plays (its thread only writes bytes
// it already holds), so the sink, not the source, is the limit. Whatever
// the server sends meanwhile waits in the relay and follows once the play
// stops at a frame boundary.
//
//   PreparedSource relay;
//   relay.start(serverPort, &error);     // the sink then mounts on relay.port()
//   relay.record(true); ... the server sends one round ...; relay.record(false);
//   relay.setRound(relay.recorded(), headerSize, countUpdates);
//   relay.play(0, 0);  ...  relay.pause();   // full speed
//   relay.play(20000, n);  ...  relay.pause(); relay.writeTimes();   // paced
//
// Threads: the relay serves on a thread of its own; every call is made from
// one other thread. The relay's thread counts no allocations.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmx {
namespace bench {

class PreparedSource {
 public:
  // Counts the updates in the payload of one data frame.
  using UpdateCounter = std::function<long(const uint8_t* payload, size_t length)>;

  PreparedSource() = default;
  PreparedSource(const PreparedSource&) = delete;
  PreparedSource& operator=(const PreparedSource&) = delete;
  ~PreparedSource() { stop(); }

  // Listens on 127.0.0.1 (any free port) for the one sink it relays to the
  // server on `upstreamPort`.
  // `onThreadStart` runs first on the relay's thread.
  bool start(int upstreamPort, std::string* error, std::function<void()> onThreadStart = {}) {
    upstreamPort_ = upstreamPort;
    onThreadStart_ = std::move(onThreadStart);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      *error = std::string("relay: ") + std::strerror(errno);
      return false;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  void stop() {
    if (thread_.joinable()) {
      command(Command::kQuit);
      thread_.join();
    }
    for (int* fd : {&listen_, &client_, &upstream_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  int port() const { return port_; }
  bool connected() const { return connected_.load(); }

  // While on, what the server sends the sink is also kept (recorded()).
  void record(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    recording_ = on;
    if (on) recorded_.clear();
  }
  std::vector<uint8_t> recorded() {
    std::lock_guard<std::mutex> g(mutex_);
    return recorded_;
  }

  // Takes the recorded bytes as the round to play: their data frames
  // (transport header of `headerSize` bytes, total length in the first two
  // bytes, opcode 4 in the third) and the updates in each. Other frames are
  // left out. Returns the updates in the round (0: nothing usable).
  long setRound(const std::vector<uint8_t>& bytes, size_t headerSize, const UpdateCounter& count) {
    std::vector<uint8_t> round;
    std::vector<Frame> frames;
    long updates = 0;
    for (size_t off = 0; bytes.size() - off >= headerSize && headerSize >= 3;) {
      const size_t len = (size_t(bytes[off]) << 8) | bytes[off + 1];
      if (len < headerSize || len > bytes.size() - off) return 0;
      if (bytes[off + 2] == 4) {
        const long n = count(bytes.data() + off + headerSize, len - headerSize);
        frames.push_back(Frame{round.size() + len, uint32_t(n)});
        round.insert(round.end(), bytes.begin() + long(off), bytes.begin() + long(off + len));
        updates += n;
      }
      off += len;
    }
    std::lock_guard<std::mutex> g(mutex_);
    round_ = std::move(round);
    frames_ = std::move(frames);
    return updates;
  }

  // Plays the round: `rate` updates per second, or as fast as the socket
  // takes them (0). The write time of each of the first `logged` updates is
  // kept (writeTimes()). Returns once the relay plays.
  void play(double rate, size_t logged) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      rate_ = rate;
      times_.assign(logged, 0);
    }
    command(Command::kPlay);
  }
  // Stops the play at the next frame boundary; returns once it stopped.
  // The sink must go on reading meanwhile: call from a thread other than
  // the sink's, or use askPause() and keep the sink reading until paused().
  void pause() { command(Command::kPass); }
  void askPause() { pauseTicket_ = ask(Command::kPass); }
  bool paused() {
    std::lock_guard<std::mutex> g(mutex_);
    return done_ != pauseTicket_;
  }

  // Updates written since the play began (whole frames only).
  uint64_t updatesWritten() const { return written_.load(); }
  // Write time (steady clock, ns) of each update of the last play, in the
  // order written; 0 for those not written. Read after pause().
  const std::vector<int64_t>& writeTimes() const { return times_; }

  // CPU time of the relay's thread so far (ns).
  double cpuNs() const {
    clockid_t id;
    timespec t{};
    if (!threadStarted_.load() ||
        pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &id) != 0 ||
        clock_gettime(id, &t) != 0)
      return 0;
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
  }
  // The relay thread's id (to tell its CPU time from the sink's threads').
  pid_t tid() const { return tid_.load(); }

 private:
  enum class Command { kNone, kPass, kPlay, kQuit };
  static constexpr size_t kMaxPending = 256 * 1024;
  struct Frame {
    size_t end;  // offset past the frame in the round
    uint32_t updates;
  };

  static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Hands a command to the relay's thread; returns the count of commands
  // carried out before it.
  uint64_t ask(Command c) {
    std::lock_guard<std::mutex> g(mutex_);
    asked_ = c;
    const char b = 1;
    if (::write(wake_[1], &b, 1) < 0) {
      // The pipe is full: the thread is awake already.
    }
    return done_;
  }
  // The same, waiting (at most 30 s) until it was carried out.
  void command(Command c) {
    const uint64_t seen = ask(c);
    std::unique_lock<std::mutex> g(mutex_);
    cond_.wait_for(g, std::chrono::seconds(30), [&] { return done_ != seen; });
  }

  // Writes what `pending` holds to `fd`; false on a lost peer.
  static bool flushTo(int fd, std::vector<uint8_t>* pending) {
    size_t off = 0;
    while (off < pending->size()) {
      ssize_t n = ::send(fd, pending->data() + off, pending->size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    pending->erase(pending->begin(), pending->begin() + long(off));
    return true;
  }

  // Reads what `fd` holds into `out`, while `out` holds less than
  // kMaxPending (so a slow sink holds the server back through the sockets,
  // as without the relay); false on a closed or lost peer.
  static bool readFrom(int fd, std::vector<uint8_t>* out, std::vector<uint8_t>* copy) {
    uint8_t buf[65536];
    while (out->size() < kMaxPending) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out->insert(out->end(), buf, buf + n);
        if (copy != nullptr) copy->insert(copy->end(), buf, buf + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }

  static void nonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  void accept() {
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (client_ >= 0) {  // one sink only
      ::close(c);
      return;
    }
    int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(upstreamPort_));
    if (u < 0 || ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (u >= 0) ::close(u);
      ::close(c);
      return;
    }
    nonBlocking(c);
    nonBlocking(u);
    client_ = c;
    upstream_ = u;
    connected_ = true;
  }

  void dropPeers() {
    for (int* fd : {&client_, &upstream_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    toClient_.clear();
    toServer_.clear();
    held_.clear();
    connected_ = false;
  }

  // Writes the round from where it stopped: whole rounds back to back at
  // full speed, or each frame when its updates are due (stamping their
  // write time).
  void playFrames() {
    const std::vector<Frame>& frames = frames_;
    if (frames.empty()) return;
    for (;;) {
      const Frame& f = frames[frame_];
      if (rate_ > 0 && atBoundary()) {  // a new frame: is it due?
        const int64_t t = nowNs();
        if (t < dueNs()) return;
        for (uint32_t i = 0; i < f.updates && logIndex_ < times_.size(); ++i)
          times_[logIndex_++] = t;
      }
      // At full speed everything to the round's end goes in one call.
      const size_t end = rate_ > 0 ? f.end : round_.size();
      ssize_t n = ::send(client_, round_.data() + pos_, end - pos_, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) dropPeers();
        return;
      }
      pos_ += size_t(n);
      while (frame_ < frames.size() && pos_ >= frames[frame_].end) {
        written_.fetch_add(frames[frame_].updates, std::memory_order_relaxed);
        scheduled_ += frames[frame_].updates;
        ++frame_;
      }
      if (frame_ == frames.size()) frame_ = 0, pos_ = 0;
      if (stopAsked_ && atBoundary()) return;
    }
  }

  // Ends a play at a frame boundary: what the server sent meanwhile follows.
  void endPlay() {
    playing_ = false;
    toClient_.insert(toClient_.end(), held_.begin(), held_.end());
    held_.clear();
    finish();
  }

  bool atBoundary() const { return frame_ == 0 ? pos_ == 0 : pos_ == frames_[frame_ - 1].end; }
  int64_t dueNs() const { return playStart_ + int64_t(double(scheduled_) * 1e9 / rate_); }

  void serve() {
    tid_ = pid_t(::syscall(SYS_gettid));
    threadStarted_ = true;
    if (onThreadStart_) onThreadStart_();
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back(pollfd{wake_[0], POLLIN, 0});
      fds.push_back(pollfd{listen_, POLLIN, 0});
      bool timed = false;
      if (client_ >= 0) {
        timed = playing_ && rate_ > 0 && atBoundary();
        short ev = toServer_.size() < kMaxPending ? POLLIN : 0;
        if (!toClient_.empty() || (playing_ && !timed)) ev |= POLLOUT;
        fds.push_back(pollfd{client_, ev, 0});
        ev = (playing_ ? held_ : toClient_).size() < kMaxPending ? POLLIN : 0;
        if (!toServer_.empty()) ev |= POLLOUT;
        fds.push_back(pollfd{upstream_, ev, 0});
      }
      timespec wait{};
      if (timed) {
        const int64_t until = std::max<int64_t>(0, dueNs() - nowNs());
        wait.tv_sec = until / 1000000000;
        wait.tv_nsec = until % 1000000000;
      }
      ::ppoll(fds.data(), fds.size(), timed ? &wait : nullptr, nullptr);

      Command asked = Command::kNone;
      {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
        std::lock_guard<std::mutex> g(mutex_);
        asked = asked_;
      }
      if (asked == Command::kQuit) {
        finish();
        return;
      }
      if (fds[1].revents & POLLIN) accept();
      if (client_ >= 0) {
        bool ok = readFrom(client_, &toServer_, nullptr);
        std::unique_lock<std::mutex> g(mutex_);
        ok = readFrom(upstream_, playing_ ? &held_ : &toClient_,
                      recording_ ? &recorded_ : nullptr) &&
             ok;
        g.unlock();
        ok = ok && flushTo(upstream_, &toServer_) && flushTo(client_, &toClient_);
        if (!ok) dropPeers();
      }
      if (asked == Command::kPlay && !playing_) {
        if (client_ < 0) {
          finish();  // nothing to play to
        } else if (toClient_.empty()) {
          playing_ = true;
          stopAsked_ = false;
          frame_ = 0, pos_ = 0, scheduled_ = 0, logIndex_ = 0;
          written_ = 0;
          playStart_ = nowNs();
          finish();
        }
      } else if (asked == Command::kPass) {
        if (playing_)
          stopAsked_ = true;  // ends at the next frame boundary
        else
          finish();
      }
      if (playing_ && client_ >= 0) playFrames();
      if (playing_ && (client_ < 0 || (stopAsked_ && atBoundary()))) endPlay();
    }
  }

  // Marks the command carried out and wakes its caller.
  void finish() {
    std::lock_guard<std::mutex> g(mutex_);
    asked_ = Command::kNone;
    ++done_;
    cond_.notify_all();
  }

  std::function<void()> onThreadStart_;
  int upstreamPort_ = 0;
  int port_ = 0;
  int listen_ = -1, client_ = -1, upstream_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> threadStarted_{false};
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> connected_{false};

  std::mutex mutex_;
  std::condition_variable cond_;
  Command asked_ = Command::kNone;
  uint64_t done_ = 0;
  uint64_t pauseTicket_ = 0;
  bool recording_ = false;
  std::vector<uint8_t> recorded_;

  // The relay thread's own (set by play() before the thread plays).
  std::vector<uint8_t> toClient_, toServer_, held_;
  std::vector<uint8_t> round_;
  std::vector<Frame> frames_;
  double rate_ = 0;
  std::vector<int64_t> times_;
  size_t frame_ = 0, pos_ = 0, logIndex_ = 0;
  uint64_t scheduled_ = 0;
  int64_t playStart_ = 0;
  bool playing_ = false;
  bool stopAsked_ = false;
  std::atomic<uint64_t> written_{0};
};

}  // namespace bench
}  // namespace qmx
