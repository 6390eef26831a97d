// Thread placement for benchmarks whose result depends on it.
//
// pinThread(i) binds the calling thread to the i-th CPU (modulo their count)
// of the set the process may run on, so `taskset -c 2,3 bench_x` puts
// thread 0 on CPU 2 and thread 1 on CPU 3, and a benchmark and its baseline
// run on the same CPUs in the same run. unpinThread() gives the thread the
// whole set back.
#pragma once

#include <pthread.h>
#include <sched.h>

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

}  // namespace bench
}  // namespace qmx
