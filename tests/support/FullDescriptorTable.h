// A descriptor table filled for tests of what the code says when it has no
// descriptor left.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qmx {
namespace test {

// Fills the descriptor table but for `spare` free slots (its soft limit
// lowered to just above the descriptors in use), and gives it all back.
class FullDescriptorTable {
 public:
  explicit FullDescriptorTable(int spare) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int highest = dup(0);
    if (highest < 0) return;
    close(highest);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 64;
    if (low.rlim_cur > saved_.rlim_cur || setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (int fd; (fd = dup(0)) >= 0;) fillers_.push_back(fd);
    full_ = errno == EMFILE;
    for (int i = 0; i < spare && !fillers_.empty(); ++i) {
      close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~FullDescriptorTable() { release(); }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;
  bool full() const { return full_; }
  void release() {
    for (int fd : fillers_) close(fd);
    fillers_.clear();
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool full_ = false;
  std::vector<int> fillers_;
};

}  // namespace test
}  // namespace qmx
