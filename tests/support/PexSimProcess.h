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

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace qmx {
namespace test {

class PexSimProcess {
 public:
  PexSimProcess(const std::string& program, const std::vector<std::string>& args,
                const std::string& dir)
      : child_(program, withPorts(args), dir) {
    if (!child_.started()) return;
    const std::string line = child_.readyLine("listening on port ");
    if (!line.empty()) port_ = std::atoi(line.c_str() + line.find("port ") + 5);
  }
  ~PexSimProcess() { child_.stop(SIGTERM); }
  PexSimProcess(const PexSimProcess&) = delete;
  PexSimProcess& operator=(const PexSimProcess&) = delete;

  // The port it listens on; 0 when it did not start.
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // Sends one control line (see pexsim --help).
  bool say(const std::string& line) { return child_.say(line); }
  // The next line of its output that contains `what`, or "" after `ms`.
  std::string lineWith(const std::string& what, int ms = 5000) { return child_.lineWith(what, ms); }

 private:
  static std::vector<std::string> withPorts(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--port", "0", "--be-port", "off"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  ChildProcess child_;
  int port_ = 0;
};

}  // namespace test
}  // namespace qmx
