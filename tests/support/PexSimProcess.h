// The simulated distribution server (tools/pexsim) as a child process on
// 127.0.0.1, for tests and benchmarks whose server must not share the
// source/sink library (and its process lock) with the client under test.
//
//   PexSimProcess sim(PEXSIM_PROGRAM, {"--service", "IDN:*", "--rate", "max"}, sourceDir);
//   ASSERT_GT(sim.port(), 0);                 // it listens (any free port)
//   ... connect a client to sim.port() ...
//   sim.say("status");                        // a control line
//
// The child is started with "--port 0 --be-port off" before the given
// arguments, in `dir` (where it finds etc/appendix_a); its standard output
// and error are read for the port. The destructor ends it (SIGTERM, then
// SIGKILL after a second) and reaps it; it also ends when the process that
// started it does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace qmx {
namespace test {

class PexSimProcess {
 public:
  PexSimProcess(const std::string& program, const std::vector<std::string>& args,
                const std::string& dir) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> all = {program, "--port", "0", "--be-port", "off"};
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
      // It ends with the test, even one that a watchdog stopped.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) return;
    const std::string line = lineWith("listening on port ", 5000);
    if (!line.empty()) port_ = std::atoi(line.c_str() + line.find("port ") + 5);
  }
  ~PexSimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      bool reaped = false;
      for (int waited = 0; waited < 1000 && !reaped; waited += 10) {
        reaped = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!reaped) usleep(10000);
      }
      if (!reaped) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  PexSimProcess(const PexSimProcess&) = delete;
  PexSimProcess& operator=(const PexSimProcess&) = delete;

  // The port it listens on; 0 when it did not start.
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Sends one control line (see pexsim --help).
  bool say(const std::string& line) {
    const std::string l = line + "\n";
    return in_ >= 0 && write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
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
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string buffer_;
};

}  // namespace test
}  // namespace qmx
