// A byte-scripted bus daemon peer on 127.0.0.1 for the bus client's tests:
// plays what the real daemon never sends (other versions, broken records,
// odd init responses, frames cut anywhere). It runs in a child process, so a
// client in the test's thread can block in its handshake while the script
// answers. Each script serves one accepted connection, in order; what a
// script reports comes back to the test with reports().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qmx {
namespace test {

class QzScriptedDaemon {
 public:
  class Peer {
   public:
    explicit Peer(int fd, int reportFd) : fd_(fd), reportFd_(reportFd) {}
    bool send(const std::vector<unsigned char>& bytes);
    // Exactly n bytes within the time limit; false on a close or time-out.
    bool receive(size_t n, std::vector<unsigned char>* out, int limitMs = 3000);
    // One whole bus frame (header and body); pings are returned too.
    bool receiveFrame(std::vector<unsigned char>* out, int limitMs = 3000);
    // Waits until the client closes (true) or the time passes (false).
    bool waitClosed(int limitMs = 3000);
    void report(const std::string& text);
    void reportBytes(const std::vector<unsigned char>& bytes);
    int fd() const { return fd_; }

   private:
    int fd_;
    int reportFd_;
  };
  using Script = std::function<void(Peer&)>;

  explicit QzScriptedDaemon(std::vector<Script> scripts);
  ~QzScriptedDaemon();
  QzScriptedDaemon(const QzScriptedDaemon&) = delete;
  QzScriptedDaemon& operator=(const QzScriptedDaemon&) = delete;

  uint16_t port() const { return port_; }
  std::string daemonString() const { return "tcp:" + std::to_string(port_); }
  // Waits (up to 10 s) for the child to end and returns its reports.
  std::vector<std::string> reports();

 private:
  uint16_t port_ = 0;
  pid_t child_ = -1;
  int reportRead_ = -1;
  std::vector<std::string> reports_;
  bool collected_ = false;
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
