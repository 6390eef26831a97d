// The channel-server peer on a thread of its own, for tests: a session and a
// ChannelServer live on that thread; the test hands it work with run() and
// reads what it saw with stats(). Every wait has a time-out.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/peers/ChannelServer.h"

namespace qmx {
namespace test {

class ChannelServerPeer {
 public:
  // Starts the thread and listens on `port` with the link types; see
  // started(). `setup` runs on the thread before listening.
  ChannelServerPeer(int port, std::vector<nox::NoxDirectType> types,
                    std::function<void(ChannelServer&)> setup = nullptr) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this, port, types, setup] { main(port, types, setup); });
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return ready_; });
  }
  ~ChannelServerPeer() {
    stop_ = true;
    poke();
    if (thread_.joinable()) thread_.join();
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }
  ChannelServerPeer(const ChannelServerPeer&) = delete;
  ChannelServerPeer& operator=(const ChannelServerPeer&) = delete;

  bool started() const { return started_; }
  int tcpPort() const { return tcpPort_; }

  // Runs `fn` on the peer's thread and waits for it (false on time-out).
  bool run(std::function<void(ChannelServer&)> fn, int timeoutMs = 10000) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_.push_back([fn, done](ChannelServer& s) {
        fn(s);
        *done = true;
      });
    }
    poke();
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done->load(); });
  }

  ChannelServerStats stats() {
    ChannelServerStats s;
    run([&](ChannelServer& server) { s = server.Stats(); });
    return s;
  }

 private:
  void poke() {
    char b = 1;
    if (wake_[1] >= 0) {
      ssize_t w = write(wake_[1], &b, 1);
      (void)w;
    }
  }

  static void onWake(void* closure, int fd, nox::_NoxEventId*) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    static_cast<ChannelServerPeer*>(closure)->drain();
  }

  void drain() {
    for (;;) {
      std::function<void(ChannelServer&)> job;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (work_.empty()) break;
        job = std::move(work_.front());
        work_.pop_front();
      }
      job(*server_);
      std::lock_guard<std::mutex> lock(mutex_);
      cv_.notify_all();
    }
  }

  void main(int port, std::vector<nox::NoxDirectType> types,
            std::function<void(ChannelServer&)> setup) {
    nox::NoxSession session;
    {
      ChannelServer server(&session);
      server_ = &server;
      nox::_NoxEventId* id = nullptr;
      session.AddIo(&id, wake_[0], nox::NOX_IO_READ, onWake, this);
      if (setup) setup(server);
      started_ = server.Start(port, types);
      tcpPort_ = server.GetListenPort();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = true;
        cv_.notify_all();
      }
      while (!stop_) session.MainLoopCycle();
      session.RemoveIo(id);
      server_ = nullptr;
    }
  }

  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void(ChannelServer&)>> work_;
  ChannelServer* server_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::atomic<int> tcpPort_{0};
  bool ready_ = false;
};

}  // namespace test
}  // namespace qmx
