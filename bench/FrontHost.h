// What the benchmarks that load the front as q does share: a scratch
// directory the process works in, the simulated server on a thread of the
// program, the sample configuration pointed at a server, the front library
// loaded over the host harness with its entry points, and draining what
// waits for q. The including program defines QMX_SOURCE_DIR and QMX_LIBRARY.
#pragma once

#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "SimServer.h"
#include "pexsim/PexSimServer.h"
#include "qhost/QHost.h"
#include "qhost/QHostScript.h"

namespace fronthost {

// A fresh directory under /tmp as the working directory while the program
// runs: enter() makes it (from a mkdtemp template) and moves into it,
// leave() moves back and removes it with what is in it.
struct ScratchDir {
  std::string path;
  std::string oldCwd;

  // False when the directory cannot be made or entered.
  bool enter(const char* tmpl) {
    char cwd[4096];
    oldCwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    std::vector<char> name(tmpl, tmpl + strlen(tmpl) + 1);
    const char* made = mkdtemp(name.data());
    path = made != nullptr ? made : "";
    return made != nullptr && chdir(path.c_str()) == 0;
  }
  void leave() {
    if (chdir(oldCwd.c_str()) != 0) {
      // Nothing to do: the directory is only removed below.
    }
    if (path.empty()) return;
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
      // Left behind in /tmp.
    }
  }
};

// The sample configuration (etc/pexed.cfg of the source tree) with its
// connection on `port`, a connect retry of 200 ms, and its message files
// read from the source tree.
inline std::string pexedConfig(int port) {
  const std::string src = QMX_SOURCE_DIR;
  std::string cfg = benchproc::readFile(src + "/etc/pexed.cfg");
  cfg = std::regex_replace(cfg, std::regex("portNumber = [0-9]+"),
                           "portNumber = " + std::to_string(port));
  cfg = std::regex_replace(cfg, std::regex("connectRetryInterval = [0-9]+"),
                           "connectRetryInterval = 200");
  cfg = std::regex_replace(cfg, std::regex("\"etc/messages"), "\"" + src + "/etc/messages");
  return cfg;
}

// The front library loaded with dlopen as q loads it, its entry points, and
// init called in field mode. The caller resets the harness first.
struct Front : qmx::qhost::EntryPoints {
  void* lib = nullptr;

  // "" or what failed.
  std::string load() {
    lib = dlopen(QMX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return std::string("dlopen: ") + dlerror();
    std::string missing;
    if (!qmx::qhost::resolveEntryPoints(lib, this, &missing)) return "no entry point " + missing;
    qmx::qhost::Value r = qmx::qhost::call(init, qmx::qhost::chars("x"));  // field mode
    return r.isError() ? "init: " + r.text : "";
  }
};

// Runs the host loop until no record arrived for 100 ms (at most `ms`).
inline void drainHost(int ms) {
  namespace qh = qmx::qhost;
  size_t last = qh::countRecords();
  int64_t quietSince = benchproc::nowNs();
  const int64_t end = benchproc::nowNs() + int64_t(ms) * 1000000;
  while (benchproc::nowNs() < end) {
    qh::runFor(10);
    const size_t now = qh::countRecords();
    if (now != last) {
      last = now;
      quietSince = benchproc::nowNs();
    } else if (benchproc::nowNs() - quietSince > 100 * 1000000LL) {
      break;
    }
  }
}

// Sorted copy's value at quantile q (0..1).
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * q))];
}

}  // namespace fronthost
