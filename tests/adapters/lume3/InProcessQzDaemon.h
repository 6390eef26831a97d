// The bus daemon stand-in in process, stepped on a thread of its own until
// it is destroyed, for tests that join connections and services to a bus on
// 127.0.0.1.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "qzd/QzdServer.h"

namespace qmx {
namespace test {

class InProcessQzDaemon {
 public:
  // Port 0 lets the system choose one; port() tells which.
  explicit InProcessQzDaemon(uint16_t port = 0) {
    qzd::Options options;
    options.port = port;
    server_ = std::make_unique<qzd::Server>(options);
    started_ = server_->start();
    thread_ = std::thread([this] {
      while (run_.load()) server_->step(5);
    });
  }
  ~InProcessQzDaemon() {
    run_.store(false);
    thread_.join();
  }
  InProcessQzDaemon(const InProcessQzDaemon&) = delete;
  InProcessQzDaemon& operator=(const InProcessQzDaemon&) = delete;

  bool started() const { return started_; }
  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<qzd::Server> server_;
  std::atomic<bool> run_{true};
  bool started_ = false;
  std::thread thread_;
};

}  // namespace test
}  // namespace qmx
