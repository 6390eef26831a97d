// The simulated distribution server on a thread of a benchmark program, for
// the benchmarks that load the front against it. The including program
// defines QMX_SOURCE_DIR.
#pragma once

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pexsim/PexSimServer.h"

namespace fronthost {

// The simulated distribution server on a thread of this program: service
// "IDN" with every item, no updates until asked, a ping an hour.
struct SimServer {
  std::unique_ptr<qmx::pexsim::PexSimServer> sim;
  std::thread thread;
  std::atomic<bool> quit{false};
  std::atomic<pid_t> tid{0};  // the serving thread's id once it runs

  // Starts it; `onThread` runs first on the serving thread.
  bool start(std::string* error, std::function<void()> onThread = nullptr) {
    qmx::pexsim::PexSimOptions o;
    o.port = 0;
    o.bePort = -1;
    o.rate = 0;
    o.fullSpeed = false;
    o.pingInterval = 3600;
    o.services = {{"IDN", {"*"}}};
    o.fieldFile = std::string(QMX_SOURCE_DIR) + "/etc/appendix_a";
    o.enumFile = std::string(QMX_SOURCE_DIR) + "/etc/enumtype.def";
    sim = std::make_unique<qmx::pexsim::PexSimServer>(o);
    if (sim->start(error) != 0) return false;
    thread = std::thread([this, onThread] {
      if (onThread) onThread();
      tid = pid_t(syscall(SYS_gettid));
      while (!quit.load() && sim->turn(20)) {
      }
    });
    return true;
  }
  // CPU time of the serving thread so far (ns).
  double cpuNs() {
    clockid_t id;
    timespec t{};
    if (!thread.joinable() || pthread_getcpuclockid(thread.native_handle(), &id) != 0 ||
        clock_gettime(id, &t) != 0)
      return 0;
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
  }
  ~SimServer() {
    quit = true;
    if (sim) sim->setFullSpeed(false);  // wakes the turn
    if (thread.joinable()) thread.join();
    if (sim) sim->stop();
  }
};

}  // namespace fronthost
