// Thread placement for benchmarks whose result depends on it.
//
// pinThread(i) binds the calling thread to the i-th CPU (modulo their count)
// of the set the process may run on, so `taskset -c 2,3 bench_x` puts
// thread 0 on CPU 2 and thread 1 on CPU 3, and a benchmark and its baseline
// run on the same CPUs in the same run. unpinThread() gives the thread the
// whole set back.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

namespace qmx {
namespace bench {

// The CPUs the process was started on (read once, before any pinning).
inline const std::vector<int>& allowedCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    }
    return out;
  }();
  return cpus;
}

inline bool pinThread(int index) {
  const std::vector<int>& cpus = allowedCpus();
  if (cpus.empty()) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[static_cast<size_t>(index) % cpus.size()], &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

inline void unpinThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : allowedCpus()) CPU_SET(c, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Binds every thread of this process the system shows as `name` (its first
// 15 bytes, as threads are shown) to the index-th CPU of the set, as
// pinThread does for the calling thread: the way to place threads a library
// starts itself. Returns how many threads it bound.
inline int pinThreadsNamed(const std::string& name, int index) {
  const std::vector<int>& cpus = allowedCpus();
  DIR* d = opendir("/proc/self/task");
  if (cpus.empty() || d == nullptr) {
    if (d != nullptr) closedir(d);
    return 0;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[static_cast<size_t>(index) % cpus.size()], &set);
  int bound = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string shown;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), shown);
    if (shown == name.substr(0, 15) &&
        sched_setaffinity(static_cast<pid_t>(atoi(e->d_name)), sizeof set, &set) == 0)
      ++bound;
  }
  closedir(d);
  return bound;
}

}  // namespace bench
}  // namespace qmx
