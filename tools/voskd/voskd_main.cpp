// voskd: the entitlement daemon as a program. It serves on a thread of its
// own while this thread waits for SIGINT or SIGTERM (through a self-pipe)
// and prints what the server reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "toolsupport/ToolSupport.h"
#include "voskd/VoskdConfigFile.h"
#include "voskd/VoskdControl.h"
#include "voskd/VoskdServer.h"

using namespace qmx::voskd;

namespace {

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out);
  printf("voskd: %s\n", line.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  VoskdOptions options;
  std::string error;
  int parsed = voskdParseArgs(argc, argv, &options, &error);
  if (parsed == 1) {
    fputs(voskdUsage(), stdout);
    return 0;
  }
  if (parsed < 0) {
    fprintf(stderr, "voskd: %s\n", error.c_str());
    return 2;
  }
  VoskdConfig config;
  VoskdConfigSummary summary;
  if (!voskdLoadConfig(options.configFile, &config, &summary, &error)) {
    fprintf(stderr, "voskd: %s\n", error.c_str());
    return 1;
  }
  config.log = say;
  qmx::tools::SignalPipe signals;
  if (!signals.install({SIGINT, SIGTERM}, &error)) {
    fprintf(stderr, "voskd: %s\n", error.c_str());
    return 1;
  }

  VoskdServer server(config);
  if (server.start(options.bindAddress, options.port, &error) != 0) {
    fprintf(stderr, "voskd: %s\n", error.c_str());
    return 1;
  }
  say("listening on port " + std::to_string(server.port()) + " at " + options.bindAddress + "; " +
      std::to_string(summary.services) + " services, " + std::to_string(summary.products) +
      " products, " + std::to_string(summary.users) + " users from " + options.configFile);
  for (;;) {
    pollfd p{signals.fd(), POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    if (signals.take() != 0) break;
  }
  server.stop();
  say("stopped");
  return 0;
}
