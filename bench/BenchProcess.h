// What the benchmarks read of their own process and machine: a monotonic
// clock in nanoseconds, a whole file, the load average and the resident set;
// a watchdog that ends a program whose steps stop moving; and a run in a
// child process of its own that hands back named figures.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace benchproc {

// Named figures of one run.
using Results = std::map<std::string, double>;

// Runs `run` in a child process of its own (a fresh toolkit each time) and
// takes its figures back through a pipe; "" or what failed (the run's own
// error text, or how the child ended).
inline std::string runInChild(const std::function<std::string(Results*)>& run, Results* results) {
  int fds[2];
  if (pipe(fds) != 0) return std::string("pipe: ") + strerror(errno);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + strerror(errno);
  if (pid == 0) {
    close(fds[0]);
    Results out;
    const std::string error = run(&out);
    std::ostringstream s;
    if (!error.empty()) s << "error " << error << "\n";
    for (const auto& r : out) s << r.first << " " << r.second << "\n";
    const std::string text = s.str();
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char b[4096];
  for (;;) {
    const ssize_t n = read(fds[0], b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(b, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "error ") == 0) return line.substr(6);
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) (*results)[line.substr(0, sp)] = std::atof(line.c_str() + sp + 1);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended badly";
  return "";
}

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The one-minute load average, or -1 when it cannot be read.
inline double loadAverage() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// Resident set of the process in bytes.
inline double residentBytes() {
  long pages = 0, resident = 0;
  std::ifstream in("/proc/self/statm");
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Ends the program when no step began for `limitSeconds`: a wait that never
// ends (a lost peer, a hang in the code measured) then prints the step it
// was in and exits with status 3, instead of leaving a run that prints
// nothing. Each step of the program calls step() with a name that lives as
// long as the program (a literal); the limit is longer than the longest
// step's own bound.
class Watchdog {
 public:
  Watchdog(const char* program, int limitSeconds)
      : program_(program), limitNs_(int64_t(limitSeconds) * 1000000000LL) {
    step("start");
    thread_ = std::thread([this] { watch(); });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      quit_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void step(const char* what) {
    what_.store(what);
    since_.store(nowNs());
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> g(mutex_);
    while (!cond_.wait_for(g, std::chrono::seconds(1), [this] { return quit_; })) {
      const int64_t stuck = nowNs() - since_.load();
      if (stuck < limitNs_) continue;
      fprintf(stderr, "%s: no progress for %lld s in step \"%s\"; the run is stopped\n", program_,
              static_cast<long long>(stuck / 1000000000), what_.load());
      fflush(stdout);
      fflush(stderr);
      _exit(3);
    }
  }

  const char* program_;
  int64_t limitNs_;
  std::atomic<const char*> what_{""};
  std::atomic<int64_t> since_{0};
  std::mutex mutex_;
  std::condition_variable cond_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace benchproc
