// A byte-scripted source/sink server on 127.0.0.1 for the library's tests.
//
// It listens through the socket IPC layer's own server side, accepts a
// session (and, once that one ended, the next), and on its own thread
// records every message the client sends (each transport buffer as one message, as a chain arrives) and
// sends whatever bytes the test queues. The test writes the server's
// messages by hand from the wire tables, so a fault made alike in the
// library's readers and writers still shows.
//
//   PexServerPeer peer;                       // listening
//   ... connect a client to peer.service() ...
//   peer.send(bytes);                         // the server speaks
//   auto got = peer.waitMessages(1);          // what the client sent
//
// The socket IPC layer must be initialised before the peer is made.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/wipc.h"
#include "support/FreePort.h"

namespace qmx {
namespace test {

class PexServerPeer {
 public:
  explicit PexServerPeer(int max_msg = 3300) {
    wipcError err{};
    for (int attempt = 0; attempt < 20 && server_ == nullptr; ++attempt) {
      port_ = freePort();
      service_ = std::to_string(port_);
      wipcSBindOpts o;
      initWipc47SbindOpts(&o);
      o.serviceName = service_.c_str();
      o.hostName = "127.0.0.1";
      o.maxMsgSize = max_msg;
      o.numGuarOutputBufs = 4;
      o.numOutputBufs = 16;
      o.numInputBufs = 8;
      o.ackParam = 3;
      o.flags = WIPC_SBIND_TCP_NODELAY;
      server_ = wipc47SBind(&o, &err);
    }
    if (server_ != nullptr) thread_ = std::thread([this] { run(); });
  }

  ~PexServerPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    wipcError err{};
    if (server_ != nullptr) {
      wipc47ShutdownServer(server_, &err);
      wipc47SrvrDropRef(server_, &err);
    }
  }

  PexServerPeer(const PexServerPeer&) = delete;
  PexServerPeer& operator=(const PexServerPeer&) = delete;

  bool listening() const { return server_ != nullptr; }
  const std::string& service() const { return service_; }

  // Queues one message for the server to send.
  void send(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    outgoing_.push_back(bytes);
  }

  // Waits up to `ms` until at least n messages have arrived and returns
  // them (and forgets them).
  std::vector<std::vector<uint8_t>> waitMessages(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> g(mutex_);
    cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return received_.size() >= n; });
    std::vector<std::vector<uint8_t>> out(received_.begin(), received_.end());
    received_.clear();
    return out;
  }

  // Closes the server's end of the current session; the peer then waits
  // for the next one.
  void drop() { drop_ = true; }
  bool connected() const { return connected_; }
  // Sessions accepted so far.
  int sessions() const { return sessions_; }
  std::string failure() {
    std::lock_guard<std::mutex> g(mutex_);
    return failure_;
  }

 private:
  void fail(const std::string& why) {
    std::lock_guard<std::mutex> g(mutex_);
    if (failure_.empty()) failure_ = why;
  }

  bool waitFd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, ms) > 0;
  }

  void run() {
    // One session at a time; when a session ends the peer accepts the
    // next one, so a client that reconnects finds it again.
    while (!stop_) {
      serveOne();
      std::lock_guard<std::mutex> g(mutex_);
      outgoing_.clear();
    }
  }

  void serveOne() {
    wipcError err{};
    wipcSRecvOpts ro;
    initWipc47SRecvOpts(&ro);
    wipcSession* session = nullptr;
    while (!stop_ && session == nullptr) {
      if (!waitFd(server_->socket, POLLIN, 20)) continue;
      session = wipc47SrvrRcv(server_, &ro, &err);
    }
    if (session == nullptr) return;
    struct Release {
      PexServerPeer* self;
      wipcSession* s;
      ~Release() {
        wipcError e{};
        if (s->state != WIPC_HANDLE_CLOSED) wipc47ShutdownSession(s, &e);
        wipc47SessDropRef(s);
        self->connected_ = false;
      }
    } release{this, session};
    for (;;) {
      if (stop_) return;
      wipcSockEvent ev{};
      int r = wipc47SessionInit(session, &ev, &err);
      if (r == 3) break;
      if (r < 0) return fail(std::string("server handshake: ") + err.text);
      waitFd(session->socket, (ev.flags & WIPC_SOCKEV_WANT_WRITE) ? POLLOUT : POLLIN, 20);
    }
    sessions_ += 1;
    connected_ = true;
    while (!stop_) {
      if (drop_) {
        drop_ = false;
        return;
      }
      for (;;) {
        int status = 0, remaining = 0;
        wipcBuffer* b = wipc47ReadSess(session, &status, &remaining, &err);
        if (status < 0) return;  // the client went away
        if (b != nullptr) {
          std::lock_guard<std::mutex> g(mutex_);
          received_.emplace_back(b->data, b->data + b->length);
          cv_.notify_all();
          continue;
        }
        if (remaining == 0) break;
      }
      std::deque<std::vector<uint8_t>> out;
      {
        std::lock_guard<std::mutex> g(mutex_);
        out.swap(outgoing_);
      }
      for (const auto& m : out) {
        wipcBuffer* b = wipc47DataBuffer(session, static_cast<int>(m.size()), &err);
        if (b == nullptr || b->next != nullptr || b->capacity < static_cast<int>(m.size()))
          return fail("server: no output buffer for a message");
        memcpy(b->data, m.data(), m.size());
        b->length = static_cast<int>(m.size());
        if (wipc47WrtSess(session, b, &err) < 0 || wipc47FlushSess(session, &err) < 0)
          return fail(std::string("server write: ") + err.text);
      }
      waitFd(session->socket, POLLIN, 10);
    }
  }

  wipcServer* server_ = nullptr;
  int port_ = 0;
  std::string service_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<int> sessions_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> received_;
  std::deque<std::vector<uint8_t>> outgoing_;
  std::string failure_;
};

}  // namespace test
}  // namespace qmx
