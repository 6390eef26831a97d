#include "voskd/VoskdServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "foundation/Plat/ByteOrder.h"
#include "toolsupport/ToolSupport.h"

namespace qmx {
namespace voskd {

namespace {

// The largest entitlement frame the protocol has (its length is 16 bits),
// inside the WIPC frame's 10 bytes.
constexpr uint32_t kMaxWipcFrame = 65536 + 10;
// How long a connection may take to send its opening, and a write may wait
// for a peer that does not read.
constexpr int kOpeningMs = 5000;
constexpr int kWriteTimeoutMs = 2000;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void setWriteTimeout(int fd) {
  timeval tv{kWriteTimeoutMs / 1000, (kWriteTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool writeFd(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The WIPC 1.0 answer to an opening: accepted.
const Bytes& standardReply() {
  static const Bytes reply = {0, 0, 0, 12, 0, 2, 0, 0, 0, 8, 0xFF, 0xFF};
  return reply;
}

}  // namespace

std::vector<Bytes> voskdDictionaryFrames(const Bytes& image, int fragments) {
  if (fragments < 1) fragments = 1;
  std::vector<Bytes> out;
  size_t piece = (image.size() + size_t(fragments) - 1) / size_t(fragments);
  if (piece == 0) piece = 1;
  size_t at = 0;
  for (int i = 0; i < fragments; ++i) {
    size_t n = std::min(piece, image.size() - at);
    Bytes payload;
    if (i == 0) {
      u8(payload, 14);
      u16(payload, uint32_t(image.size() > 0xFFFF ? 0xFFFF : image.size()));
    } else {
      payload.insert(payload.end(), {14, 0, 0});
    }
    payload.insert(payload.end(), image.begin() + long(at), image.begin() + long(at + n));
    at += n;
    out.push_back(frame(63, payload, uint8_t(i + 1 < fragments ? 1 : 0)));
  }
  return out;
}

int voskdFragmentsFor(const Bytes& image) {
  // 12 bytes of frame header and 3 of element header leave room for more
  // than 65000 bytes of image in each frame.
  const size_t piece = 65000;
  return int(std::max<size_t>(1, (image.size() + piece - 1) / piece));
}

int voskdTakeFrame(Bytes& in, Bytes* frame) {
  if (in.size() < 8) return 0;
  uint32_t total = qmx::support::loadBe32(in.data());
  if (total < 10 || total > kMaxWipcFrame) return -1;
  if (in.size() < total) return 0;
  frame->assign(in.begin() + 8, in.begin() + long(total) - 2);
  in.erase(in.begin(), in.begin() + long(total));
  return 1;
}

std::vector<Bytes> voskdAnswer(const VoskdConfig& cfg, const Bytes& f, std::string* logLine) {
  logLine->clear();
  std::vector<Bytes> out;
  Parsed p = parse(f);
  switch (p.type) {
    case 51:
      if (cfg.sendDictionary) out = voskdDictionaryFrames(cfg.image, cfg.fragments);
      break;
    case 54:
    case 59: {
      if (!cfg.answerLogins) break;
      const std::string name = p.text(5);
      auto it = cfg.users.find(name);
      Bytes r;
      elementU32(r, 9, p.number(9));
      const char* what = p.type == 54 ? "login" : "relogin";
      if (it == cfg.users.end() || it->second.deny) {
        const std::string why =
            it == cfg.users.end() ? std::string("Unknown user") : it->second.denyText;
        element(r, 11, why);
        element(r, 36, std::string());
        out.push_back(frame(p.type == 54 ? 56 : 69, r));
        *logLine = std::string(what) + " of " + name + " denied: " + why;
      } else {
        element(r, 10, profilesBlock(it->second.profiles));
        element(r, 36, it->second.resolved);
        out.push_back(frame(p.type == 54 ? 55 : 60, r));
        *logLine = std::string(what) + " of " + name + " accepted";
      }
      break;
    }
    case 57: {
      if (!cfg.answerLogins) break;
      Bytes r;
      elementU32(r, 9, p.number(9));
      out.push_back(frame(58, r));
      *logLine = "logout of " + p.text(5);
      break;
    }
    case 72:
      if (cfg.answerKeepAlive) {
        Bytes r;
        elementU32(r, 9, 0);
        out.push_back(frame(72, r));
      }
      break;
    default:
      break;
  }
  return out;
}

VoskdServer::VoskdServer(VoskdConfig cfg) : cfg_(std::move(cfg)) {}

VoskdServer::~VoskdServer() { stop(); }

int VoskdServer::start(const std::string& bindAddress, int port, std::string* error) {
  if (lfd_ >= 0) {
    *error = "already started";
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, bindAddress.c_str(), &a.sin_addr) != 1) {
    *error = "not a dotted IPv4 address: " + bindAddress;
    return -1;
  }
  if (port < 0 || port > 65535) {
    *error = "port out of range: " + std::to_string(port);
    return -1;
  }
  a.sin_port = htons(uint16_t(port));
  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    *error = std::string("wake-up pipe: ") + strerror(errno);
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    int e = errno;
    *error = "cannot listen on port " + std::to_string(port) + " at " + bindAddress + ": " +
             strerror(e) + (e == EADDRINUSE ? " (another program holds the port)" : "");
    if (fd >= 0) close(fd);
    for (int& w : wake_) {
      close(w);
      w = -1;
    }
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  lfd_ = fd;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return 0;
}

void VoskdServer::stop() {
  stop_ = true;
  if (wake_[1] >= 0) {
    char b = 0;
    ssize_t r = write(wake_[1], &b, 1);
    (void)r;
  }
  if (thread_.joinable()) thread_.join();
  if (lfd_ >= 0) close(lfd_);
  lfd_ = -1;
  for (Opening& o : openings_)
    if (o.fd >= 0) close(o.fd);
  openings_.clear();
  {
    std::lock_guard<std::mutex> g(mu_);
    for (Session& s : sessions_)
      if (s.fd >= 0) close(s.fd);
    for (Session& s : sessions_) s.fd = -1;
  }
  for (int& w : wake_) {
    if (w >= 0) close(w);
    w = -1;
  }
}

std::string VoskdServer::listeningAddress() const { return tools::socketAddress(lfd_); }

std::vector<VoskdServer::Got> VoskdServer::received() {
  std::lock_guard<std::mutex> g(mu_);
  return got_;
}

bool VoskdServer::waitFor(uint8_t type, size_t count, int ms) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return countLocked(type) >= count; });
}

size_t VoskdServer::count(uint8_t type) {
  std::lock_guard<std::mutex> g(mu_);
  return countLocked(type);
}

std::vector<Parsed> VoskdServer::frames(uint8_t type) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Parsed> v;
  for (const Got& x : got_)
    if (x.frame.size() >= 8 && x.frame[7] == type) v.push_back(parse(x.frame));
  return v;
}

int VoskdServer::sessions() {
  std::lock_guard<std::mutex> g(mu_);
  return int(sessions_.size());
}

bool VoskdServer::waitSessions(int n, int ms) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return int(sessions_.size()) >= n; });
}

void VoskdServer::send(int session, const Bytes& f) {
  post([=] { sendFrame(session, f); });
}

void VoskdServer::sendRaw(int session, const Bytes& b) {
  post([=] { writeAll(session, b); });
}

void VoskdServer::drop(int session) {
  post([=] { closeSession(session); });
}

void VoskdServer::setConfig(const std::function<void(VoskdConfig&)>& f) {
  post([=] { f(cfg_); });
}

void VoskdServer::sync() {
  // Shared with the command, which may run after a wait that timed out.
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
  };
  auto done = std::make_shared<Done>();
  post([done] {
    std::lock_guard<std::mutex> g(done->m);
    done->ran = true;
    done->cv.notify_all();
  });
  std::unique_lock<std::mutex> g(done->m);
  done->cv.wait_for(g, std::chrono::seconds(5), [&] { return done->ran; });
}

size_t VoskdServer::countLocked(uint8_t type) const {
  auto it = gotCount_.find(type);
  return it == gotCount_.end() ? 0 : it->second;
}

void VoskdServer::post(std::function<void()> f) {
  {
    std::lock_guard<std::mutex> g(cmdMu_);
    cmds_.push_back(std::move(f));
  }
  if (wake_[1] >= 0) {
    char b = 1;
    ssize_t r = write(wake_[1], &b, 1);
    (void)r;  // a full pipe already wakes the loop
  }
}

void VoskdServer::writeAll(int session, const Bytes& b) {
  if (session < 0 || size_t(session) >= sessions_.size()) return;
  int fd = sessions_[size_t(session)].fd;
  if (fd < 0 || b.empty()) return;
  bool ok;
  if (cfg_.splitWrites && b.size() > 1) {
    size_t half = b.size() / 2;
    ok = writeFd(fd, b.data(), half);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok = ok && writeFd(fd, b.data() + half, b.size() - half);
  } else {
    ok = writeFd(fd, b.data(), b.size());
  }
  // A peer that is gone, or reads nothing for the write time-out, loses its
  // link rather than holding the other sessions back.
  if (!ok) closeSession(session);
}

void VoskdServer::sendFrame(int session, const Bytes& f) {
  Bytes w;
  u32(w, uint32_t(f.size() + 10));
  w.insert(w.end(), {0, 4, 0, 0});
  raw(w, f);
  w.insert(w.end(), {3, 5});
  writeAll(session, w);
}

int VoskdServer::addSession(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  Session s;
  s.fd = fd;
  sessions_.push_back(std::move(s));
  cv_.notify_all();
  return int(sessions_.size()) - 1;
}

void VoskdServer::closeSession(int session) {
  if (session < 0 || size_t(session) >= sessions_.size()) return;
  Session& s = sessions_[size_t(session)];
  if (s.fd < 0) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    close(s.fd);
    s.fd = -1;
  }
  s.in.clear();
  say("session " + std::to_string(session) + " closed");
}

void VoskdServer::acceptOne() {
  Opening o;
  socklen_t plen = sizeof o.peer;
  int c = accept4(lfd_, reinterpret_cast<sockaddr*>(&o.peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) {
    const int e = errno;
    const std::string line = acceptPause_.lineForFailure(e, nowMs(), "accepting a client");
    if (!line.empty()) say(line);
    return;
  }
  const std::string line = acceptPause_.lineForAccepted(lfd_);
  if (!line.empty()) say(line);
  o.fd = c;
  o.deadlineMs = nowMs() + kOpeningMs;
  openings_.push_back(std::move(o));
}

bool VoskdServer::advanceOpening(Opening& o) {
  uint8_t buf[64];
  ssize_t n = read(o.fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (n <= 0) {
    close(o.fd);
    return true;
  }
  o.in.insert(o.in.end(), buf, buf + n);
  if (o.in.size() < 4) return false;
  const Bytes& rep = standardReply();
  if (o.in[0] == 0 && o.in[1] == 0 && o.in[2] == 0 && o.in[3] == 16) {
    // The standard opening: the connection carries the session from here,
    // and what followed the opening is its first input.
    int flags = fcntl(o.fd, F_GETFL);
    fcntl(o.fd, F_SETFL, flags & ~O_NONBLOCK);
    setWriteTimeout(o.fd);
    if (!writeFd(o.fd, rep.data(), rep.size())) {
      close(o.fd);
      return true;
    }
    int s = addSession(o.fd);
    sessions_[size_t(s)].in.assign(o.in.begin() + 4, o.in.end());
    say("session " + std::to_string(s) + " opened");
    if (!sessions_[size_t(s)].in.empty()) drain(s);
    return true;
  }
  if (o.in[0] == 0 && o.in[1] == 2) {
    // The renegotiation: the client names a port of its own and the session
    // runs on a connection made back to it, at the address it came from.
    if (o.in.size() < 16) return false;
    int port = qmx::support::loadBe16(&o.in[2]);
    close(o.fd);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return true;
    setWriteTimeout(s);  // also bounds the connect
    sockaddr_in a = o.peer;
    a.sin_port = htons(uint16_t(port));
    if (port == 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !writeFd(s, rep.data(), rep.size())) {
      close(s);
      return true;
    }
    int id = addSession(s);
    say("session " + std::to_string(id) + " opened (called back on port " + std::to_string(port) +
        ")");
    return true;
  }
  close(o.fd);  // not an opening this server speaks
  return true;
}

void VoskdServer::answer(int session, const Bytes& f) {
  std::string line;
  std::vector<Bytes> out = voskdAnswer(cfg_, f, &line);
  if (out.empty()) return;
  const uint8_t type = f.size() >= 8 ? f[7] : 0;
  if (cfg_.replyDelayMs > 0 && (type == 51 || type == 54 || type == 59))
    std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.replyDelayMs));
  for (const Bytes& b : out) sendFrame(session, b);
  if (!line.empty()) say(line);
}

// Takes whole WIPC frames out of a session's input and answers each.
void VoskdServer::drain(int session) {
  for (;;) {
    if (size_t(session) >= sessions_.size() || sessions_[size_t(session)].fd < 0) return;
    Bytes f;
    int got = voskdTakeFrame(sessions_[size_t(session)].in, &f);
    if (got == 0) return;
    if (got < 0) {
      // Not a frame of this protocol: nothing after it can be trusted.
      say("session " + std::to_string(session) + " sent no frame of this protocol; closing it");
      closeSession(session);
      return;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      if (f.size() >= 8) ++gotCount_[f[7]];
      if (cfg_.keepReceived) got_.push_back(Got{session, f});
      cv_.notify_all();
    }
    answer(session, f);
  }
}

void VoskdServer::say(const std::string& line) {
  if (cfg_.log) cfg_.log(line);
}

void VoskdServer::run() {
  std::vector<pollfd> fds;
  std::vector<int> owner;  // per pollfd after the first two: session, or -1 - opening index
  while (!stop_) {
    std::vector<std::function<void()>> cmds;
    {
      std::lock_guard<std::mutex> g(cmdMu_);
      cmds.swap(cmds_);
    }
    for (auto& c : cmds) c();
    if (stop_) break;

    fds.clear();
    owner.clear();
    fds.push_back(pollfd{wake_[0], POLLIN, 0});
    const int64_t now = nowMs();
    // Out of descriptors the listening socket stays readable: it is left
    // out (a negative descriptor is not polled) until the pause ends.
    const bool paused = acceptPause_.paused(now);
    fds.push_back(pollfd{paused ? -1 : lfd_, POLLIN, 0});
    int timeout = paused ? acceptPause_.pauseLeftMs(now) : -1;
    for (size_t i = 0; i < openings_.size(); ++i) {
      fds.push_back(pollfd{openings_[i].fd, POLLIN, 0});
      owner.push_back(-1 - int(i));
      int left = int(std::max<int64_t>(0, openings_[i].deadlineMs - now));
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    for (size_t i = 0; i < sessions_.size(); ++i) {
      if (sessions_[i].fd < 0) continue;
      fds.push_back(pollfd{sessions_[i].fd, POLLIN, 0});
      owner.push_back(int(i));
    }
    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char b[64];
      while (read(wake_[0], b, sizeof b) > 0) {
      }
    }
    std::vector<bool> openingDone(openings_.size(), false);
    for (size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      if (owner[k - 2] < 0) {
        size_t i = size_t(-1 - owner[k - 2]);
        openingDone[i] = advanceOpening(openings_[i]);
        continue;
      }
      int s = owner[k - 2];
      if (sessions_[size_t(s)].fd < 0) continue;  // closed by an earlier answer
      uint8_t buf[65536];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closeSession(s);
        continue;
      }
      sessions_[size_t(s)].in.insert(sessions_[size_t(s)].in.end(), buf, buf + n);
      drain(s);
    }
    // Openings that completed, or took too long, leave the list.
    const int64_t later = nowMs();
    size_t keep = 0;
    for (size_t i = 0; i < openings_.size(); ++i) {
      bool done = i < openingDone.size() && openingDone[i];
      if (!done && later >= openings_[i].deadlineMs) {
        close(openings_[i].fd);
        done = true;
      }
      if (!done) openings_[keep++] = std::move(openings_[i]);
    }
    openings_.resize(keep);
    if (fds[1].revents & POLLIN) acceptOne();
  }
}

}  // namespace voskd
}  // namespace qmx
