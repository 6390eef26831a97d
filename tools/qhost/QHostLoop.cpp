// The host's descriptor loop: sd1 registrations played with poll on the
// calling thread, as q's main loop calls a registered callback whenever its
// descriptor is readable.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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
  int64_t longestSinceTakeNs = 0;
  int refuse = 0;
  bool recordTimes = false;
  std::vector<CallbackTime> times;
};

// What the callback under way spent in q functions (the host's thread),
// and its last call into q.
thread_local detail::TimeInQ t_inQ;
thread_local detail::TimeInQ t_lastQ;
// Steps of the library's work in the callback under way: the clock read at
// every 8th q vector made outside q's functions.
struct Steps {
  int64_t last = 0;  // 0: no step under way (inside q, or untimed)
  int64_t made = 0;
  int64_t longest = 0;
  int64_t slowSum = 0;
};
thread_local Steps t_steps;
// A step this long is far beyond making 8 records' objects (microseconds).
constexpr int64_t kSlowStepNs = 1000 * 1000;
void endStep(int64_t now) {
  Steps& s = t_steps;
  if (s.last == 0) return;
  const int64_t step = now - s.last;
  if (step > s.longest) s.longest = step;
  if (step > kSlowStepNs) s.slowSum += step;
  s.last = 0;
}
// The calling thread's scheduler statistics ("<on cpu> <run-queue wait>
// <slices>", ns) and the system's processor times: opened once per thread,
// -2 before, -1 where missing.
thread_local int t_schedstat = -2;
thread_local int t_procStat = -2;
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
  l.longestSinceTakeNs = 0;
  l.refuse = 0;
  l.recordTimes = false;
  l.times.clear();
}
bool callbackTimed() { return t_timed; }
void addTimeInQ(const TimeInQ& t) {
  t_inQ.ns += t.ns;
  t_inQ.cpuNs += t.cpuNs;
  t_inQ.runQueueWaitNs += t.runQueueWaitNs;
  t_inQ.voluntarySwitches += t.voluntarySwitches;
  t_inQ.involuntarySwitches += t.involuntarySwitches;
  t_inQ.minorFaults += t.minorFaults;
  t_inQ.items += t.items;
  t_lastQ = t;
}
int64_t steadyNs() { return nowNs(); }
void noteVectorMade() {
  Steps& s = t_steps;
  if (!t_timed || s.last == 0 || (++s.made & 7) != 0) return;
  const int64_t now = nowNs();
  endStep(now);
  s.last = now;
}
void noteQCallBegins() {
  if (t_timed) endStep(nowNs());
}
void noteQCallEnds(int64_t now) {
  if (t_timed) t_steps.last = now;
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
Usage threadUsage() {
  rusage usage{};
  Usage out;
  if (getrusage(RUSAGE_THREAD, &usage) == 0) {
    out.voluntary = usage.ru_nvcsw;
    out.involuntary = usage.ru_nivcsw;
    out.minorFaults = usage.ru_minflt;
  }
  return out;
}
int64_t cpuStealNs(int cpu) {
  if (cpu < 0) return 0;
  if (t_procStat == -2) t_procStat = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (t_procStat < 0) return 0;
  // The processors' lines come first; the interrupt counts after them can
  // be long and are not read.
  char text[16384];
  const ssize_t n = ::pread(t_procStat, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  char name[32];
  std::snprintf(name, sizeof name, "\ncpu%d ", cpu);
  const char* line = std::strstr(text, name);
  if (line == nullptr) return 0;
  // user nice system idle iowait irq softirq steal, in clock ticks
  unsigned long long v[8] = {};
  if (std::sscanf(line + std::strlen(name), "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                  &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 8) {
    return 0;
  }
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? int64_t(v[7]) * (1000000000 / ticks) : 0;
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

int64_t takeLongestCallbackNs() {
  Loop& l = loop();
  std::lock_guard<std::mutex> g(l.mutex);
  const int64_t longest = l.longestSinceTakeNs;
  l.longestSinceTakeNs = 0;
  return longest;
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
    t_inQ = detail::TimeInQ();
    t_lastQ = detail::TimeInQ();
    t_timed = timed;
    rusage usage0{};
    const int cpu = timed ? sched_getcpu() : -1;
    int64_t stealStart = 0;
    if (timed) {
      getrusage(RUSAGE_THREAD, &usage0);
      stealStart = detail::cpuStealNs(cpu);
    }
    // The clock, then the wait, at each end: a thread is preempted as a
    // system call returns, so a wait that follows a reading of the wait
    // falls inside both the wall time and the wait (at the start) or
    // outside both (at the end), never in one alone. The same order in each
    // call into q (callQ) keeps q's part and the library's apart too.
    int64_t start = nowNs();
    const int64_t waitStart = timed ? detail::threadRunQueueWaitNs() : 0;
    const int64_t cpuStart = timed ? detail::threadCpuNs() : 0;
    t_steps = Steps();
    if (timed) t_steps.last = nowNs();
    K r = cbs[i](fds[i].fd);
    endStep(nowNs());
    const int64_t cpuTook = timed ? detail::threadCpuNs() - cpuStart : 0;
    int64_t took = nowNs() - start;
    const int64_t waited = timed ? detail::threadRunQueueWaitNs() - waitStart : 0;
    t_timed = false;
    CallbackTime time;
    if (timed) {
      rusage usage1{};
      getrusage(RUSAGE_THREAD, &usage1);
      time.minorFaults = usage1.ru_minflt - usage0.ru_minflt;
      time.voluntarySwitches = usage1.ru_nvcsw - usage0.ru_nvcsw;
      time.involuntarySwitches = usage1.ru_nivcsw - usage0.ru_nivcsw;
      time.majorFaults = usage1.ru_majflt - usage0.ru_majflt;
      time.stealNs = detail::cpuStealNs(cpu) - stealStart;
    }
    time.totalNs = took;
    time.inQNs = t_inQ.ns;
    time.totalCpuNs = cpuTook;
    time.inQCpuNs = t_inQ.cpuNs;
    time.runQueueWaitNs = waited;
    time.inQRunQueueWaitNs = t_inQ.runQueueWaitNs;
    time.inQVoluntarySwitches = t_inQ.voluntarySwitches;
    time.inQInvoluntarySwitches = t_inQ.involuntarySwitches;
    time.inQMinorFaults = t_inQ.minorFaults;
    time.recordsToQ = t_inQ.items;
    if (t_lastQ.startNs != 0) {
      time.beforeLastQNs = t_lastQ.startNs - start - (t_inQ.ns - t_lastQ.ns);
      time.beforeLastQCpuNs = t_lastQ.cpuStartNs - cpuStart - (t_inQ.cpuNs - t_lastQ.cpuNs);
    }
    time.cpu = cpu;
    time.longestStepNs = t_steps.longest;
    time.slowStepsNs = t_steps.slowSum;
    time.startNs = start;
    if (r) detail::release(r, "sd1 callback result");
    ++made;
    Loop& l = loop();
    std::lock_guard<std::mutex> g(l.mutex);
    ++l.callbacks;
    if (took > l.longestNs) l.longestNs = took;
    if (took > l.longestSinceTakeNs) l.longestSinceTakeNs = took;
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
