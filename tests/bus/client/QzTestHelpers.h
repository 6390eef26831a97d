// Helpers of the bus client's tests: the qzd program as a child process, and
// a session on the test event manager.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bus/client/qzsession.h"
#include "support/ChildProcess.h"
#include "support/QzEventLoop.h"

namespace qztest {

// qzd in the foreground on a free port (or the one given), with its control
// lines on a pipe; its standard error joins its output.
class QzdProcess {
 public:
  explicit QzdProcess(std::vector<std::string> args = {}, uint16_t port = 0)
      : child_(QZD_PROGRAM, withPort(std::move(args), port), ".") {
    port_ = static_cast<uint16_t>(child_.readyPort("qzd: listening on "));
  }
  ~QzdProcess() { stop(); }
  QzdProcess(const QzdProcess&) = delete;
  QzdProcess& operator=(const QzdProcess&) = delete;

  uint16_t port() const { return port_; }
  std::string daemon() const { return "tcp:" + std::to_string(port_); }
  bool running() const { return child_.started() && !stopped_; }

  // Sends a control line and waits for qzd to have done it: its next line
  // says so ("LINE done"), or what was wrong.
  bool command(const std::string& line) {
    if (!child_.say(line)) return false;
    return child_.lineWith("").find(line + " done") != std::string::npos;
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    // It ends its sessions first, which takes a moment on a loaded machine.
    child_.stop(SIGTERM, 5000);
  }

 private:
  static std::vector<std::string> withPort(std::vector<std::string> args, uint16_t port) {
    args.insert(args.begin(), {"--port", std::to_string(port)});
    return args;
  }

  qmx::test::ChildProcess child_;
  bool stopped_ = false;
  uint16_t port_ = 0;
};

// What listeners received.
struct Received {
  std::string subject;
  std::string reply;
  int type = -1;
  std::vector<unsigned char> data;
};

struct Inbox {
  std::vector<Received> got;
  static void take(qz_SessionHandle, const void* subject, const void* reply, int type,
                   uint32_t size, const void* data, void* closure) {
    Received r;
    r.subject = static_cast<const char*>(subject);
    if (reply) r.reply = static_cast<const char*>(reply);
    r.type = type;
    if (data)
      r.data.assign(static_cast<const unsigned char*>(data),
                    static_cast<const unsigned char*>(data) + size);
    static_cast<Inbox*>(closure)->got.push_back(r);
  }
};

// Link times short enough for tests; no daemon program is started. A
// handshake takes milliseconds, but seconds on a machine loaded many times
// over: its time leaves room for that.
inline void quickLinks() {
  qz_SetLinkTimes(3000, 1000, 10);
  qz_SetDaemonProgram("true");
}

// The handshake time of tests that let it run out, kept short so they do
// not last long (0 leaves the other times as they are).
inline void shortHandshake() { qz_SetLinkTimes(1000, 0, 0); }

}  // namespace qztest
