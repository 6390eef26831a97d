// A local server that stopped accepting: a stream socket bound at a path,
// listening with room for one pending connection, and that room taken by
// connections it never accepts. A connect to it can only wait.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace qmx {
namespace test {

class StalledLocalServer {
 public:
  explicit StalledLocalServer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof sa.sun_path) return;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 0) != 0) return;
    for (int i = 0; i < 64; i++) {
      int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c < 0) return;
      if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        full_ = errno == EAGAIN;
        close(c);
        return;
      }
      waiting_.push_back(c);
    }
  }
  ~StalledLocalServer() {
    for (int c : waiting_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  StalledLocalServer(const StalledLocalServer&) = delete;
  StalledLocalServer& operator=(const StalledLocalServer&) = delete;

  // Whether a further connect would have to wait.
  bool full() const { return full_; }
  // The listening descriptor (accepting from it makes room for one).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool full_ = false;
  std::vector<int> waiting_;
};

}  // namespace test
}  // namespace qmx
