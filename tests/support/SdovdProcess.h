// The data concentrator stand-in (tools/sdovd) as a child process on
// 127.0.0.1, for tests and benchmarks of the concentrator client: the client
// must not share the process-wide dictionaries with its concentrator.
//
//   SdovdProcess sd(SDOVD_PROGRAM, {"--disc-port", "0", "--subjects", "3"});
//   ASSERT_GT(sd.port(), 0);               // it listens (any free port unless given)
//   sd.say("drop");                        // a control line, acknowledged
//   sd.counts().requests                   // what it has answered so far
//
// "--port 0" comes first unless the arguments name a port. The destructor
// ends it (SIGTERM, then SIGKILL after a second) and reaps it; kill() ends it
// at once, as a crash would. It also ends when the process that started it
// does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qmx {
namespace test {

class SdovdProcess {
 public:
  SdovdProcess(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {program};
    if (std::find(args.begin(), args.end(), "--port") == args.end()) {
      all.push_back("--port");
      all.push_back("0");
    }
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) return;
    const std::string line = lineWith("listening on ", 5000);
    size_t colon = line.rfind(':');
    if (colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 1);
  }
  ~SdovdProcess() {
    stop(SIGTERM);
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  SdovdProcess(const SdovdProcess&) = delete;
  SdovdProcess& operator=(const SdovdProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Ends it at once (SIGKILL), as a crash would, and reaps it.
  void kill() { stop(SIGKILL); }
  // The caller reaped it: nothing more is sent to its process id.
  void forget() { pid_ = -1; }

  // Sends one control line and waits for its acknowledgement.
  bool say(const std::string& line) {
    const std::string l = line + "\n";
    if (in_ < 0 || write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return false;
    return !lineWith(line == "stats" ? "sdovd: requests" : "sdovd: " + line + " done").empty();
  }

  struct Counts {
    long requests = -1;
    long discovery = -1;
    long connections = -1;
  };
  Counts counts() {
    Counts c;
    const std::string l = "stats\n";
    if (in_ < 0 || write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return c;
    const std::string line = lineWith("sdovd: requests");
    if (!line.empty())
      sscanf(line.c_str(), "sdovd: requests %ld discovery %ld connections %ld", &c.requests,
             &c.discovery, &c.connections);
    return c;
  }

  // The next line of its output that contains `what`, or "" after `ms`.
  std::string lineWith(const std::string& what, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.find(what) != std::string::npos) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char b[512];
      const ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return "";
      buffer_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  void stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    bool reaped = false;
    for (int waited = 0; waited < 1000 && !reaped; waited += 10) {
      pid_t got = waitpid(pid_, &status, WNOHANG);
      reaped = got == pid_ || got < 0;
      if (!reaped) usleep(10000);
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace test
}  // namespace qmx
