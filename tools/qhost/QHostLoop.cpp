// The host's descriptor loop: sd1 registrations played with poll on the
// calling thread, as q's main loop calls a registered callback whenever its
// descriptor is readable.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "qhost/QHostInternal.h"

namespace qmx {
namespace qhost {
namespace {

using Callback = K (*)(int);

struct Loop {
  std::mutex mutex;
  std::map<int, Callback> registered;
  size_t callbacks = 0;
  int64_t longestNs = 0;
  int refuse = 0;
  bool recordTimes = false;
  std::vector<CallbackTime> times;
};

// What the callback under way spent in q functions (the host's thread).
thread_local int64_t t_inQNs = 0;
thread_local int64_t t_inQCpuNs = 0;
thread_local int64_t t_inQWaitNs = 0;
// The calling thread's scheduler statistics ("<on cpu> <run-queue wait>
// <slices>", ns): opened once per thread, -2 before, -1 where missing.
thread_local int t_schedstat = -2;
// The callback under way is timed (recordCallbackTimes() is on). Each of
// the readings is a system call; untimed callbacks make none, so a latency
// measured through the harness holds only what q itself would do.
thread_local bool t_timed = false;

Loop& loop() {
  static Loop* l = new Loop;
  return *l;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace detail {
void resetLoop() {
  Loop& l = loop();
  std::lock_guard<std::mutex> g(l.mutex);
  l.registered.clear();
  l.callbacks = 0;
  l.longestNs = 0;
  l.refuse = 0;
  l.recordTimes = false;
  l.times.clear();
}
bool callbackTimed() { return t_timed; }
void addTimeInQ(int64_t ns, int64_t cpuNs, int64_t runQueueWaitNs) {
  t_inQNs += ns;
  t_inQCpuNs += cpuNs;
  t_inQWaitNs += runQueueWaitNs;
}
int64_t threadRunQueueWaitNs() {
  if (t_schedstat == -2) t_schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (t_schedstat < 0) return 0;
  char text[96];
  const ssize_t n = ::pread(t_schedstat, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  long long onCpu = 0, waited = 0;
  return std::sscanf(text, "%lld %lld", &onCpu, &waited) == 2 ? waited : 0;
}
int64_t threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace detail

void recordCallbackTimes(bool on) {
  Loop& l = loop();
  std::lock_guard<std::mutex> g(l.mutex);
  l.recordTimes = on;
  // Room for the records taken while timing, made once and kept: growing
  // the store inside a callback would add a call for memory to the time
  // measured, and freeing a block this large would make malloc keep every
  // later block up to its size in the heap instead of mapping it (glibc
  // raises its mapping threshold to the largest mapped block freed).
  constexpr size_t kTimesReserved = 1 << 16;
  if (on && l.times.capacity() < kTimesReserved) l.times.reserve(kTimesReserved);
}

std::vector<CallbackTime> takeCallbackTimes() {
  Loop& l = loop();
  std::lock_guard<std::mutex> g(l.mutex);
  std::vector<CallbackTime> out(l.times.begin(), l.times.end());
  l.times.clear();  // keeps its room
  return out;
}

size_t registrations() {
  Loop& l = loop();
  std::lock_guard<std::mutex> g(l.mutex);
  return l.registered.size();
}

void refuseRegistrations(int count) {
  Loop& l = loop();
  std::lock_guard<std::mutex> g(l.mutex);
  l.refuse = count;
}

size_t callbacksMade() {
  Loop& l = loop();
  std::lock_guard<std::mutex> g(l.mutex);
  return l.callbacks;
}

int64_t longestCallbackNs() {
  Loop& l = loop();
  std::lock_guard<std::mutex> g(l.mutex);
  return l.longestNs;
}

int pollOnce(int timeoutMs, int extraFd, bool* extraReady) {
  if (extraReady) *extraReady = false;
  std::vector<pollfd> fds;
  std::vector<Callback> cbs;
  bool timed = false;
  {
    Loop& l = loop();
    std::lock_guard<std::mutex> g(l.mutex);
    timed = l.recordTimes;
    for (auto& e : l.registered) {
      fds.push_back({e.first, POLLIN, 0});
      cbs.push_back(e.second);
    }
  }
  if (extraFd >= 0) fds.push_back({extraFd, POLLIN, 0});
  int n = poll(fds.data(), fds.size(), timeoutMs);
  if (n <= 0) return 0;  // time-out, or EINTR: the caller polls again
  int made = 0;
  for (size_t i = 0; i < cbs.size(); ++i) {
    short ev = fds[i].revents;
    if (!ev) continue;
    if (ev & POLLNVAL) {
      detail::fault("descriptor " + std::to_string(fds[i].fd) +
                    " registered with sd1 was closed; its registration is dropped");
      Loop& l = loop();
      std::lock_guard<std::mutex> g(l.mutex);
      l.registered.erase(fds[i].fd);
      continue;
    }
    t_inQNs = 0;
    t_inQCpuNs = 0;
    t_inQWaitNs = 0;
    t_timed = timed;
    rusage usage0{};
    if (timed) getrusage(RUSAGE_THREAD, &usage0);
    const int64_t waitStart = timed ? detail::threadRunQueueWaitNs() : 0;
    const int64_t cpuStart = timed ? detail::threadCpuNs() : 0;
    int64_t start = nowNs();
    K r = cbs[i](fds[i].fd);
    int64_t took = nowNs() - start;
    const int64_t cpuTook = timed ? detail::threadCpuNs() - cpuStart : 0;
    const int64_t waited = timed ? detail::threadRunQueueWaitNs() - waitStart : 0;
    t_timed = false;
    rusage usage1{};
    if (timed) getrusage(RUSAGE_THREAD, &usage1);
    const CallbackTime time{took,
                            t_inQNs,
                            cpuTook,
                            t_inQCpuNs,
                            usage1.ru_minflt - usage0.ru_minflt,
                            usage1.ru_nvcsw - usage0.ru_nvcsw,
                            usage1.ru_nivcsw - usage0.ru_nivcsw,
                            waited,
                            t_inQWaitNs,
                            usage1.ru_majflt - usage0.ru_majflt,
                            start};
    if (r) detail::release(r, "sd1 callback result");
    ++made;
    Loop& l = loop();
    std::lock_guard<std::mutex> g(l.mutex);
    ++l.callbacks;
    if (took > l.longestNs) l.longestNs = took;
    if (l.recordTimes && l.times.size() < 1000000) l.times.push_back(time);
  }
  if (extraFd >= 0 && extraReady) *extraReady = fds.back().revents != 0;
  return made;
}

void runFor(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return;
    pollOnce(static_cast<int>(left > 50 ? 50 : left));
  }
}

bool runUntil(const std::function<bool()>& done, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return done();
    pollOnce(static_cast<int>(left > 20 ? 20 : left));
  }
  return true;
}

}  // namespace qhost
}  // namespace qmx

using namespace qmx::qhost;

extern "C" K sd1(int fd, K (*callback)(int)) {
  detail::checkThread("sd1");
  if (fd < 0 || !callback) {
    detail::fault("sd1: descriptor " + std::to_string(fd) + (callback ? "" : " with no callback"));
    return nullptr;
  }
  Loop& l = loop();
  {
    std::lock_guard<std::mutex> g(l.mutex);
    if (l.refuse > 0) {
      --l.refuse;
      ::close(fd);
      return nullptr;
    }
    l.registered[fd] = callback;
  }
  return ki(fd);
}
