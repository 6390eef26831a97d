// A reader of a FIFO on a thread of its own, as a program that keeps a log
// FIFO open would be: it opens the FIFO and holds it, reading nothing, until
// told to read; it then reads until a text comes or its time is up. The FIFO
// can be filled to the last byte first, as an earlier run would leave it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qmx {
namespace test {

class StalledFifoReader {
 public:
  // Returns once the FIFO at `path` is open for reading.
  explicit StalledFifoReader(const std::string& path) : path_(path) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return opened_; });
  }
  ~StalledFifoReader() {
    readUntil("", 0);
    if (thread_.joinable()) thread_.join();
  }
  StalledFifoReader(const StalledFifoReader&) = delete;
  StalledFifoReader& operator=(const StalledFifoReader&) = delete;

  bool isOpen() const { return fd_ >= 0; }

  // Fills the FIFO to its last byte with 'o', written through a descriptor
  // of its own that is closed again; the bytes written.
  size_t fill() {
    const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) return 0;
    const std::string bytes(4096, 'o');
    size_t filled = 0;
    for (ssize_t n; (n = ::write(writer, bytes.data(), bytes.size())) > 0;) filled += n;
    for (ssize_t n; (n = ::write(writer, bytes.data(), 1)) > 0;) filled += n;
    ::close(writer);
    return filled;
  }

  // Lets the reader read until `text` has come, at most `ms` milliseconds;
  // once only.
  void readUntil(const std::string& text, long ms) {
    std::lock_guard<std::mutex> hold(lock_);
    if (told_) return;
    until_ = text;
    ms_ = ms;
    told_ = true;
    changed_.notify_all();
  }

  // What it read; after the thread has ended (see done()).
  std::string done() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  void run() {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    std::unique_lock<std::mutex> hold(lock_);
    opened_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return told_; });
    hold.unlock();
    if (fd_ < 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_);
    char buffer[65536];
    while (!until_.empty() && got_.find(until_) == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        got_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      struct pollfd p = {fd_, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
    ::close(fd_);
  }

  const std::string path_;
  int fd_ = -1;  // set before opened_, read after it
  std::mutex lock_;
  std::condition_variable changed_;
  bool opened_ = false;
  bool told_ = false;
  std::string until_;
  long ms_ = 0;
  std::string got_;  // the thread's until it ends
  std::thread thread_;
};

}  // namespace test
}  // namespace qmx
