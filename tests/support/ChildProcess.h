// A program run as a child process of a test, in a directory of the test's
// choosing: its standard input is a pipe the test writes lines into, its
// standard output (and, unless kept apart, its standard error) a pipe the
// test reads lines from with a deadline. It ends when the test process does;
// it is killed on destruction unless stopped before.
//
// A server program says on a line of its own that it is ready ("listening
// on ..."); readyLine() waits for that line up to kChildReady, the one
// bound for every such start, and on failure prints what the program said
// and how it ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace qmx {
namespace test {

// How long a test waits for a program it started to say that it is ready. A
// start takes well under a second on a quiet machine, but has taken more than
// 10 s beside a parallel build. The wait ends as soon as the line comes or
// the program's output ends (it died), so only a program that hangs without
// listening uses it all. A watchdog over a test that starts a program adds it
// to its own bound.
constexpr int kChildReadyMs = 60000;
constexpr std::chrono::milliseconds kChildReady{kChildReadyMs};

// Every child process a test starts comes from here. Between the fork and
// the exec the child makes only calls that are safe there (dup2, chdir,
// prctl, execv, _exit): whatever it needs is made before the fork.
class ChildProcess {
 public:
  // Starts `program` with `args` in `dir`. With separateErrors, standard
  // error goes to its own pipe (read with errors()).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& dir, bool separateErrors = false)
      : program_(program) {
    int in[2], out[2], err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    if (separateErrors && pipe2(err, O_CLOEXEC) != 0) return;
    // The argument vector is made before the fork: the child of a process
    // with other threads (a watchdog) may not allocate, since a lock another
    // thread held at the fork stays taken in the child for good.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string p = program;
    argv.push_back(&p[0]);
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // It ends with the test, even one that a watchdog stopped.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(separateErrors ? err[1] : out[1], 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      execv(p.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (separateErrors) {
      close(err[1]);
      err_ = err[0];
    }
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The command line as a test writes it, program first, in the test's
  // working directory.
  explicit ChildProcess(const std::vector<std::string>& commandLine, bool separateErrors = false)
      : ChildProcess(commandLine.empty() ? std::string() : commandLine[0],
                     commandLine.empty()
                         ? std::vector<std::string>()
                         : std::vector<std::string>(commandLine.begin() + 1, commandLine.end()),
                     ".", separateErrors) {}

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes one line to the child's standard input.
  bool say(const std::string& line) {
    std::string l = line + "\n";
    return in_ >= 0 && ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // Writes `bytes` to the child's standard input as they are.
  bool write(const std::string& bytes) {
    return in_ >= 0 &&
           ::write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Ends the child's standard input.
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The next line of output that contains `what` (lines before it are
  // skipped, and kept in all()), or "" after `ms` or at the end of output.
  std::string lineWith(const std::string& what, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (line.find(what) != std::string::npos) return line;
      }
      if (!readSome(out_, &pending_, end)) return "";
    }
  }
  // The line containing `what` by which the program says it is ready. When
  // it does not come within kChildReady, or the output ends first, returns
  // "" and prints to standard error the line waited for, the exit status if
  // the program ended, and everything it wrote.
  std::string readyLine(const std::string& what) {
    std::string line = started() ? lineWith(what, kChildReadyMs) : "";
    if (line.empty()) {
      // What it wrote up to now, or in the next moment, joins all().
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (readSome(out_, &pending_, end)) {
      }
      int status = started() ? wait(1000) : -1;
      std::string ended = !started()    ? "it did not start"
                          : status >= 0 ? "it ended with status " + std::to_string(status)
                                        : "it is still running";
      fprintf(stderr,
              "child %d (%s) gave no line with \"%s\" (waited up to %d ms; %s); its output:\n%s\n",
              static_cast<int>(pid_), program_.c_str(), what.c_str(), kChildReadyMs, ended.c_str(),
              all_.c_str());
    }
    return line;
  }
  // The port a server program says it listens on: the number that ends its
  // ready line (readyLine(what)), or 0 when the line does not come or ends
  // in no number.
  int readyPort(const std::string& what) {
    const std::string line = readyLine(what);
    size_t end = line.find_last_not_of(" \r");
    if (end == std::string::npos) return 0;
    size_t start = line.find_last_not_of("0123456789", end);
    start = start == std::string::npos ? 0 : start + 1;
    if (start > end || end - start > 5) return 0;
    const int port = std::stoi(line.substr(start, end + 1 - start));
    return port <= 65535 ? port : 0;
  }
  // Reads what the program has written meanwhile into all(), without waiting.
  void drain() {
    while (readSome(out_, &pending_, -1)) {
    }
  }
  // Waits until all() holds `what` at `from` or after (true), or `ms` pass
  // or the output ends first (false).
  bool waitForOutput(const std::string& what, size_t from = 0, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (all_.find(what, from) == std::string::npos) {
      if (!readSome(out_, &pending_, end)) return all_.find(what, from) != std::string::npos;
    }
    return true;
  }
  // Every line up to the end of output (or `ms`), including those not yet read.
  std::vector<std::string> restOfLines(int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (readSome(out_, &pending_, end)) {
    }
    std::vector<std::string> lines;
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      lines.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return lines;
  }
  // All of standard error (separateErrors), read up to its end or `ms`.
  std::string errors(int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (err_ >= 0 && readSome(err_, &errors_, end)) {
    }
    return errors_;
  }
  // Everything read from standard output so far.
  const std::string& all() const { return all_; }

  // Exit status (128 + signal when killed), or -1 when it has not ended within `ms`.
  int wait(int ms = 5000) {
    if (reaped_) return status_;
    for (int waited = 0; waited <= ms; waited += 5) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      usleep(5000);
    }
    return -1;
  }
  void signal(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
  }
  // Ends the child with `sig` (SIGKILL after `graceMs` if it is still
  // there) and reaps it.
  void stop(int sig = SIGTERM, int graceMs = 1000) {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, sig);
    if (wait(graceMs) >= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    status_ = 128 + SIGKILL;
  }
  // The caller reaped it: nothing more is sent to its process id.
  void forget() { reaped_ = true; }

 private:
  bool readSome(int fd, std::string* into, std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    return readSome(fd, into, static_cast<int>(left.count()));
  }
  // One read of what came within `ms` (-1: only what is there now).
  bool readSome(int fd, std::string* into, int ms) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms < 0 ? 0 : ms) <= 0) return false;
    char b[4096];
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) return false;
    into->append(b, static_cast<size_t>(n));
    if (fd == out_) all_.append(b, static_cast<size_t>(n));
    return true;
  }

  std::string program_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string pending_, all_, errors_;
};

}  // namespace test
}  // namespace qmx
