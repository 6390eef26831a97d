/*
 * Builds bus records and messages byte by byte, and serves scripts on a loopback socket from a
 * separate thread. The constructor opens the stop pipe and the listening socket before it starts
 * the thread, which accepts one connection per script and hands the script a Peer. Receiving and
 * accepting also poll the stop pipe, so stop() can end those waits. Reports and the done flag pass
 * between the threads under one mutex, and reports() waits for the flag before it stops the thread
 * and copies the reports.
 */
#include "support/QzScriptedDaemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qmx {
namespace test {

namespace {

// Appends the most significant byte first: 0x01020304 becomes 01 02 03 04.
void put32(std::vector<unsigned char>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<unsigned char>(x >> s));
}

// The monotonic clock keeps deadlines unaffected by changes to the wall clock.
int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::vector<unsigned char> qzVersionRecord(uint32_t version) {
  std::vector<unsigned char> v;
  put32(v, 0);
  put32(v, version);
  put32(v, 0);
  return v;
}

std::vector<unsigned char> qzExtRecord(uint32_t kind, uint32_t type, uint16_t version, uint32_t a,
                                       uint32_t b) {
  // Kind is at offset 0, type at 4, version at 14, a at 20 and b at 24, all big-endian; the other
  // bytes stay zero.
  std::vector<unsigned char> r(64, 0);
  std::vector<unsigned char> w;
  put32(w, kind);
  put32(w, type);
  std::memcpy(r.data(), w.data(), 8);
  r[14] = static_cast<unsigned char>(version >> 8);
  r[15] = static_cast<unsigned char>(version);
  w.clear();
  put32(w, a);
  put32(w, b);
  std::memcpy(r.data() + 20, w.data(), 8);
  return r;
}

std::vector<unsigned char> qzProto3Record() {
  std::vector<unsigned char> r(64, 0);
  r[3] = 2;      // type 2
  r[16] = 0x04;  // 0x04000000 at 16
  r[20] = 0x04;  // and at 20
  return r;
}

// Both the name's length byte and the name include the closing zero. Name "ab" with value 5 gives
// 3, 'a', 'b', 0, 11, 4, 0, 0, 0, 5. A name over 254 characters would not fit the length byte.
std::vector<unsigned char> qzIntField(const std::string& name, int32_t value) {
  std::vector<unsigned char> f;
  f.push_back(static_cast<unsigned char>(name.size() + 1));
  f.insert(f.end(), name.begin(), name.end());
  f.push_back(0);
  f.push_back(11);
  f.push_back(4);
  put32(f, static_cast<uint32_t>(value));
  return f;
}

std::vector<unsigned char> qzIpField(const std::string& name,
                                     const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> f;
  f.push_back(static_cast<unsigned char>(name.size() + 1));
  f.insert(f.end(), name.begin(), name.end());
  f.push_back(0);
  f.push_back(10);
  // The length follows the bytes given, so a script can send an address of an odd size; above 255
  // it would wrap.
  f.push_back(static_cast<unsigned char>(bytes.size()));
  f.insert(f.end(), bytes.begin(), bytes.end());
  return f;
}

std::vector<unsigned char> qzInitResponse(const std::string& mtype,
                                          const std::vector<unsigned char>& dataFields) {
  std::vector<unsigned char> inner;
  // The size counts its own word and the one after it, so no fields at all gives 8.
  put32(inner, static_cast<uint32_t>(8 + dataFields.size()));
  put32(inner, 0x9955eeaaU);
  inner.insert(inner.end(), dataFields.begin(), dataFields.end());
  std::vector<unsigned char> body;
  // "mtype" = string
  body.push_back(6);
  for (char c : std::string("mtype")) body.push_back(static_cast<unsigned char>(c));
  body.push_back(0);
  body.push_back(8);
  body.push_back(static_cast<unsigned char>(mtype.size() + 1));
  body.insert(body.end(), mtype.begin(), mtype.end());
  body.push_back(0);
  // "data" = nested message, class 122 with the message's own size word
  body.push_back(5);
  for (char c : std::string("data")) body.push_back(static_cast<unsigned char>(c));
  body.push_back(0);
  body.push_back(1);
  body.push_back(122);
  body.insert(body.end(), inner.begin(), inner.end());
  std::vector<unsigned char> m;
  // With mtype "I" and 10 bytes of fields, the mtype part takes 11 bytes, the data part 8 + 18,
  // and the whole message 8 + 37 = 45.
  put32(m, static_cast<uint32_t>(8 + body.size()));
  put32(m, 0x9955eeaaU);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

bool QzScriptedDaemon::Peer::send(const std::vector<unsigned char>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and could end the
    // test program. On failure, part of the bytes may already have gone out.
    ssize_t r = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The deadline is an absolute nowMs() value, so an interrupted poll does not lengthen the wait. A
// stop wins over waiting data. A hang-up or error also counts as readable, and the following recv
// finds out which.
bool QzScriptedDaemon::Peer::readable(int64_t deadlineMs) {
  for (;;) {
    int64_t left = deadlineMs - nowMs();
    if (left <= 0) return false;
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {daemon_->stopPipe_[0], POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

// The limit covers all n bytes together, not each read. After a failure, out holds what had
// arrived.
bool QzScriptedDaemon::Peer::receive(size_t n, std::vector<unsigned char>* out, int limitMs) {
  out->clear();
  int64_t deadline = nowMs() + limitMs;
  while (out->size() < n) {
    if (!readable(deadline)) return false;
    unsigned char buf[4096];
    // Never asks for more than is missing, so the start of the next frame stays in the socket.
    size_t want = n - out->size() < sizeof buf ? n - out->size() : sizeof buf;
    ssize_t r = recv(fd_, buf, want, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out->insert(out->end(), buf, buf + r);
  }
  return true;
}

bool QzScriptedDaemon::Peer::receiveFrame(std::vector<unsigned char>* out, int limitMs) {
  std::vector<unsigned char> header;
  // Header and body each get the full limit, so a frame may take up to twice limitMs.
  if (!receive(8, &header, limitMs)) return false;
  uint32_t size =
      uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 | uint32_t{header[2]} << 8 | header[3];
  *out = header;
  // The size includes the 8 header bytes: 20 means 12 more to read. A size of 8 or less, even 0,
  // yields the header alone.
  if (size <= 8) return true;
  std::vector<unsigned char> body;
  if (size > (1u << 26) || !receive(size - 8, &body, limitMs)) return false;
  out->insert(out->end(), body.begin(), body.end());
  return true;
}

// Data that arrives meanwhile is thrown away. A reset connection counts as closed; a daemon stop
// returns false.
bool QzScriptedDaemon::Peer::waitClosed(int limitMs) {
  int64_t deadline = nowMs() + limitMs;
  for (;;) {
    if (!readable(deadline)) return false;
    unsigned char buf[4096];
    ssize_t r = recv(fd_, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0 && errno != EINTR) return true;
  }
}

void QzScriptedDaemon::Peer::report(const std::string& text) {
  std::lock_guard<std::mutex> lock(daemon_->mutex_);
  daemon_->reports_.push_back(text);
}

void QzScriptedDaemon::Peer::reportBytes(const std::vector<unsigned char>& bytes) {
  report(std::string(bytes.begin(), bytes.end()));
}

// If a step fails, port_ stays 0 and no thread runs, so reports() returns an empty list at once.
// The port is left zero for bind, which makes the system choose a free one; getsockname then reads
// it back.
QzScriptedDaemon::QzScriptedDaemon(std::vector<Script> scripts) {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) return;
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return;
  int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread(&QzScriptedDaemon::serve, this, std::move(scripts));
}

// The scripts in turn, each on the next connection; then the listening
// socket closes, so a later connect is refused as when a daemon has gone.
void QzScriptedDaemon::serve(std::vector<Script> scripts) {
  for (Script& script : scripts) {
    int fd = -1;
    for (;;) {
      struct pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      int n = poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Leaves fd at -1, which also ends the loop over the remaining scripts.
      if (n < 0 || p[1].revents) break;
      fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) break;
    }
    if (fd < 0) break;
    // A client that stops reading fails a send after a while rather than
    // hold the thread (and the test's end) for ever.
    struct timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Peer peer(fd, this);
    script(peer);
    ::close(fd);
  }
  ::close(listenFd_);
  // Keeps the destructor from closing the same descriptor number a second time.
  listenFd_ = -1;
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  ended_.notify_all();
}

void QzScriptedDaemon::stop() {
  if (!thread_.joinable()) return;
  // The byte is never read, so the pipe stays readable and ends later waits as well as the current
  // one.
  if (write(stopPipe_[1], "x", 1) != 1) {
    // A pipe that cannot take one byte has a reader gone: nothing waits.
  }
  // A send does not watch the pipe, so the join may have to wait for its 10-second limit.
  thread_.join();
}

QzScriptedDaemon::~QzScriptedDaemon() {
  // Must come first: the thread still uses these descriptors, and destroying a joinable
  // std::thread ends the program.
  stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : stopPipe_)
    if (fd >= 0) ::close(fd);
}

std::vector<std::string> QzScriptedDaemon::reports() {
  if (thread_.joinable()) {
    // The lock is released before stop(), since the thread needs the mutex to report and to
    // finish; holding it through the join would deadlock.
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; });
  }
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

}  // namespace test
}  // namespace qmx
