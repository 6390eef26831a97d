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
// lines on a pipe.
class QzdProcess {
 public:
  explicit QzdProcess(std::vector<std::string> args = {}, uint16_t port = 0) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = {QZD_PROGRAM, "--port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    control_ = in[1];
    output_ = out[0];
    std::string line = readLine(qmx::test::kChildReadyMs);
    size_t colon = line.rfind(':');
    if (line.find("listening") != std::string::npos && colon != std::string::npos)
      port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  ~QzdProcess() { stop(); }
  QzdProcess(const QzdProcess&) = delete;
  QzdProcess& operator=(const QzdProcess&) = delete;

  uint16_t port() const { return port_; }
  std::string daemon() const { return "tcp:" + std::to_string(port_); }
  bool running() const { return pid_ > 0; }

  // Sends a control line and waits for qzd to have done it.
  bool command(const std::string& line) {
    std::string l = line + "\n";
    if (write(control_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return false;
    return readLine().find(line + " done") != std::string::npos;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (control_ >= 0) close(control_);
    if (output_ >= 0) close(output_);
    control_ = output_ = -1;
  }

 private:
  std::string readLine(int ms = 5000) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      struct pollfd p = {output_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(output_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int control_ = -1;
  int output_ = -1;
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
