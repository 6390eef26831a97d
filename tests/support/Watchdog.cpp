#include "support/Watchdog.h"

#include <unistd.h>

#include <cstdio>

namespace qmx {
namespace test {

Watchdog::Watchdog(std::chrono::milliseconds limit, std::string what) {
  thread_ = std::thread([this, limit, what = std::move(what)] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, limit, [this] { return dismissed_; })) {
      std::fprintf(stderr, "watchdog: '%s' still running after %lld ms; failing\n",
                   what.c_str(), static_cast<long long>(limit.count()));
      std::fflush(stderr);
      _exit(3);
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dismissed_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test
}  // namespace qmx
