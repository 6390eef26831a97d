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

#include "voskd/VoskdConfigFile.h"
#include "voskd/VoskdControl.h"
#include "voskd/VoskdServer.h"

using namespace qmx::voskd;

namespace {

int g_signalPipe[2] = {-1, -1};
std::mutex g_out;

void onSignal(int sig) {
  int saved = errno;
  char b = static_cast<char>(sig);
  ssize_t r = write(g_signalPipe[1], &b, 1);
  (void)r;
  errno = saved;
}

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
  if (pipe2(g_signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    fprintf(stderr, "voskd: %s\n", strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  VoskdServer server(config);
  if (server.start(options.bindAddress, options.port, &error) != 0) {
    fprintf(stderr, "voskd: %s\n", error.c_str());
    return 1;
  }
  say("listening on port " + std::to_string(server.port()) + " at " + options.bindAddress + "; " +
      std::to_string(summary.services) + " services, " + std::to_string(summary.products) +
      " products, " + std::to_string(summary.users) + " users from " + options.configFile);
  for (;;) {
    pollfd p{g_signalPipe[0], POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    char sig = 0;
    if (read(g_signalPipe[0], &sig, 1) == 1) break;
  }
  server.stop();
  say("stopped");
  return 0;
}
