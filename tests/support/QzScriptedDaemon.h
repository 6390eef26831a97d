// A byte-scripted bus daemon peer on 127.0.0.1 for the bus client's tests:
// plays what the real daemon never sends (other versions, broken records,
// odd init responses, frames cut anywhere). It runs on a thread of its own,
// so a client in the test's thread can block in its handshake while the
// script answers. Each script serves one accepted connection, in order; what
// a script reports comes back to the test with reports(). A script shares
// the test's memory: it captures by value what the test goes on to change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmx {
namespace test {

class QzScriptedDaemon {
 public:
  class Peer {
   public:
    Peer(int fd, QzScriptedDaemon* daemon) : fd_(fd), daemon_(daemon) {}
    bool send(const std::vector<unsigned char>& bytes);
    // Exactly n bytes within the time limit; false on a close, a time-out or
    // the daemon's stop.
    bool receive(size_t n, std::vector<unsigned char>* out, int limitMs = 3000);
    // One whole bus frame (header and body); pings are returned too.
    bool receiveFrame(std::vector<unsigned char>* out, int limitMs = 3000);
    // Waits until the client closes (true) or the time passes (false).
    bool waitClosed(int limitMs = 3000);
    void report(const std::string& text);
    void reportBytes(const std::vector<unsigned char>& bytes);
    int fd() const { return fd_; }

   private:
    // Waits up to `ms` for `fd_` to be readable: false when the time passed
    // or the daemon is being stopped.
    bool readable(int64_t deadlineMs);

    int fd_;
    QzScriptedDaemon* daemon_;
  };
  using Script = std::function<void(Peer&)>;

  explicit QzScriptedDaemon(std::vector<Script> scripts);
  ~QzScriptedDaemon();
  QzScriptedDaemon(const QzScriptedDaemon&) = delete;
  QzScriptedDaemon& operator=(const QzScriptedDaemon&) = delete;

  uint16_t port() const { return port_; }
  std::string daemonString() const { return "tcp:" + std::to_string(port_); }
  // Waits (up to 10 s) for the scripts to end, stops them if they have not,
  // and returns their reports.
  std::vector<std::string> reports();

 private:
  void serve(std::vector<Script> scripts);
  // Ends every wait of the scripts and joins the thread.
  void stop();

  uint16_t port_ = 0;
  int listenFd_ = -1;
  // Written once by stop(): every wait of the thread watches its read end.
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;                 // under mutex_
  std::vector<std::string> reports_;  // under mutex_
};

// Bytes of the bus formats, written out for scripts.
std::vector<unsigned char> qzVersionRecord(uint32_t version);
std::vector<unsigned char> qzExtRecord(uint32_t kind, uint32_t type, uint16_t version, uint32_t a,
                                       uint32_t b);
std::vector<unsigned char> qzProto3Record();
// An init response with "data" holding the given fields (already encoded
// field bytes), and "mtype" `mtype`.
std::vector<unsigned char> qzInitResponse(const std::string& mtype,
                                          const std::vector<unsigned char>& dataFields);
std::vector<unsigned char> qzIntField(const std::string& name, int32_t value);
std::vector<unsigned char> qzIpField(const std::string& name,
                                     const std::vector<unsigned char>& bytes);

}  // namespace test
}  // namespace qmx
