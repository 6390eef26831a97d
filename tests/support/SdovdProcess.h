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

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace qmx {
namespace test {

class SdovdProcess {
 public:
  SdovdProcess(const std::string& program, const std::vector<std::string>& args)
      : child_(program, withPort(args), ".") {
    if (!child_.started()) return;
    const std::string line = child_.readyLine("listening on ");
    size_t colon = line.rfind(':');
    if (colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 1);
  }
  ~SdovdProcess() { child_.stop(SIGTERM); }
  SdovdProcess(const SdovdProcess&) = delete;
  SdovdProcess& operator=(const SdovdProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // Ends it at once (SIGKILL), as a crash would, and reaps it.
  void kill() { child_.stop(SIGKILL); }
  // Ends it with `sig` (SIGKILL after a second if it is still there).
  void stop(int sig) { child_.stop(sig); }
  // The caller reaped it: nothing more is sent to its process id.
  void forget() { child_.forget(); }

  // Sends one control line and waits for its acknowledgement.
  bool say(const std::string& line) {
    if (!child_.say(line)) return false;
    return !lineWith(line == "stats" ? "sdovd: requests" : "sdovd: " + line + " done").empty();
  }

  struct Counts {
    long requests = -1;
    long discovery = -1;
    long connections = -1;
  };
  Counts counts() {
    Counts c;
    if (!child_.say("stats")) return c;
    const std::string line = lineWith("sdovd: requests");
    if (!line.empty())
      sscanf(line.c_str(), "sdovd: requests %ld discovery %ld connections %ld", &c.requests,
             &c.discovery, &c.connections);
    return c;
  }

  // The next line of its output that contains `what`, or "" after `ms`.
  std::string lineWith(const std::string& what, int ms = 5000) { return child_.lineWith(what, ms); }

 private:
  static std::vector<std::string> withPort(const std::vector<std::string>& args) {
    std::vector<std::string> all;
    if (std::find(args.begin(), args.end(), "--port") == args.end()) all = {"--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  ChildProcess child_;
  int port_ = 0;
};

}  // namespace test
}  // namespace qmx
