// A server program under a small descriptor limit, crowded with more idle
// connections than it can take: what a test needs to see that it neither
// spins nor floods its log while it cannot accept, and that it serves again
// once descriptors free. Also a client that connects and reads the first
// bytes a server sends.
//
//   ChildProcess child(kPrlimit, underDescriptorLimit(kCrowdedLimit, PROGRAM, {...}), dir, true);
//   crowdAndRecover(child.pid(), port, "", "...failed for want of descriptors",
//                   "accept failed", errorsOf(child));
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FreePort.h"

namespace qmx {
namespace test {

// Descriptors a crowded server is started with, and the idle connections
// that crowd it: more than it can take, with some left waiting in its queue.
constexpr int kCrowdedLimit = 32;
constexpr int kCrowd = 64;
// CPU a server may use over a second while it cannot accept (a spinning one
// uses the whole second).
constexpr long kIdleCpuMs = 250;

// The program that runs a command under changed resource limits.
constexpr const char* kPrlimit = "/usr/bin/prlimit";

// The arguments of kPrlimit that run `program` with `args` under a limit of
// `n` descriptors (soft and hard).
inline std::vector<std::string> underDescriptorLimit(int n, const std::string& program,
                                                     const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--nofile=" + std::to_string(n) + ":" + std::to_string(n), "--",
                                  program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// User and system CPU time of process `pid` in milliseconds; -1 when it
// cannot be read.
inline long cpuMs(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The fields after the command name (which may hold spaces) in brackets.
  const char* p = strrchr(buf, ')');
  if (!p) return -1;
  unsigned long utime = 0, stime = 0;
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  return static_cast<long>((utime + stime) * 1000 /
                           static_cast<unsigned long>(sysconf(_SC_CLK_TCK)));
}

// The CPU time process `pid` uses over the next `ms` milliseconds.
inline long cpuMsOver(pid_t pid, int ms) {
  long before = cpuMs(pid);
  usleep(static_cast<useconds_t>(ms) * 1000);
  long after = cpuMs(pid);
  return before < 0 || after < 0 ? -1 : after - before;
}

// Idle connections to a server: opened without waiting (those past its
// queue of pending connections stay under way), never written to, closed
// by release() or the destructor.
class Crowd {
 public:
  // `count` TCP connections to 127.0.0.1:port.
  Crowd(int port, int count) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < count; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds_.push_back(fd);
    }
  }
  // `count` connections to the local socket at `path`.
  Crowd(const std::string& path, int count) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    for (int i = 0; i < count; i++) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds_.push_back(fd);
    }
  }
  ~Crowd() { release(); }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  size_t size() const { return fds_.size(); }
  void release() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// Connects to 127.0.0.1:port, sends `hello` (when not empty) and waits up
// to `ms` for the server's first bytes: whether any came.
inline bool answersWithin(int port, const std::string& hello, int ms) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  bool got = false;
  if (hello.empty() ||
      send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
    pollfd p{fd, POLLIN, 0};
    char b[64];
    got = poll(&p, 1, ms) == 1 && recv(fd, b, sizeof b, 0) > 0;
  }
  close(fd);
  return got;
}

// The lines of `text` that contain `what`.
inline int linesWith(const std::string& text, const std::string& what) {
  int n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (text.substr(at, nl - at).find(what) != std::string::npos) n++;
    at = nl + 1;
  }
  return n;
}

// The log of a program: all it wrote to standard error (or, with
// `output`, to standard output) so far, read for up to `ms` more.
using LogReader = std::function<std::string(int ms)>;
inline LogReader errorsOf(ChildProcess& child) {
  return [&child](int ms) { return child.errors(ms); };
}
inline LogReader outputOf(ChildProcess& child) {
  return [&child](int ms) {
    child.restOfLines(ms);
    return child.all();
  };
}

// Crowds the server of process `pid` at `port` with kCrowd idle
// connections, checks that it stays idle and tells of the shortage in one
// line as it starts (`startLine`: the text of that line, empty
// when it says nothing then), frees the descriptors and checks that a new
// client is answered (sent `hello` first) and the end of the shortage told
// once (`endLine`: empty when the server tells nothing).
// `serves` tells whether a new client is served (it may wait a little).
inline void crowdAndRecover(pid_t pid, int port, const std::function<bool()>& serves,
                            const std::string& startLine, const std::string& endLine,
                            const LogReader& log) {
  const size_t before = log(0).size();
  Crowd crowd(port, kCrowd);
  ASSERT_EQ(crowd.size(), static_cast<size_t>(kCrowd));
  // It takes what it can and runs out (measured from then on): a while,
  // and until it says so where it does.
  usleep(300000);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!startLine.empty() && linesWith(log(50).substr(before), startLine) == 0 &&
         std::chrono::steady_clock::now() < until) {
  }
  const long cpu = cpuMsOver(pid, 1000);
  ASSERT_GE(cpu, 0);
  EXPECT_LT(cpu, kIdleCpuMs) << "it spins while it cannot accept";
  const std::string during = log(100).substr(before);
  // One line as the shortage starts (and one as it ends, should the
  // server drop enough of the crowd meanwhile to take the rest).
  if (!startLine.empty()) EXPECT_EQ(linesWith(during, startLine), 1) << during;
  EXPECT_LE(linesWith(during, "descriptors"), 2) << during;
  EXPECT_LT(during.size(), 4096u) << "its log grows while it cannot accept";

  crowd.release();
  bool answered = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!answered && std::chrono::steady_clock::now() < end) answered = serves();
  EXPECT_TRUE(answered) << "a client is not served once descriptors free";
  if (!endLine.empty()) {
    std::string after;
    for (int i = 0; i < 30 && linesWith(after, endLine) == 0; i++) after = log(100).substr(before);
    EXPECT_EQ(linesWith(after, endLine), 1) << after;
    if (!startLine.empty()) EXPECT_EQ(linesWith(after, startLine), 1) << after;
  }
}

// As above; the new client sends `hello` (when not empty) and is served
// when it gets an answer.
inline void crowdAndRecover(pid_t pid, int port, const std::string& hello,
                            const std::string& startLine, const std::string& endLine,
                            const LogReader& log) {
  crowdAndRecover(
      pid, port, [&] { return answersWithin(port, hello, 500); }, startLine, endLine, log);
}

}  // namespace test
}  // namespace qmx
