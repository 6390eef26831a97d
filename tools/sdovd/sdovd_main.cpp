// sdovd: a data concentrator for trying the snapshot connection without one,
// and the peer of the concentrator client's tests.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "sdovd/SdovdServer.h"
#include "toolsupport/ToolSupport.h"

namespace {

// The handlers store only these flags and leave the work to the main loop, since few calls may be
// made inside a signal handler. Signals of one kind that arrive before the loop looks count as
// one.
volatile sig_atomic_t quitFlag = 0;
volatile sig_atomic_t dropFlag = 0;
volatile sig_atomic_t toggleFlag = 0;

void onTerm(int) { quitFlag = 1; }
void onDrop(int) { dropFlag = 1; }
void onToggle(int) { toggleFlag = 1; }

}  // namespace

int main(int argc, char** argv) {
  qmx::sdovd::Options options;
  bool help = false;
  std::string error;
  if (!qmx::sdovd::parseOptions(argc, argv, &options, &help, &error)) {
    fprintf(stderr, "sdovd: %s\n%s", error.c_str(), qmx::sdovd::usageText());
    return 2;
  }
  if (help) {
    fputs(qmx::sdovd::usageText(), stdout);
    return 0;
  }
  // A write to a client that has closed its end then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  qmx::sdovd::Server server(options);
  if (!server.start()) {
    fprintf(stderr, "sdovd: cannot start on %s:%u: %s\n", options.bind.c_str(), options.port,
            server.error().c_str());
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = onDrop;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = onToggle;
  sigaction(SIGUSR2, &sa, nullptr);
  // Announced once the signals are ours, so whoever waits for this line may
  // signal at once.
  printf("sdovd: listening on %s:%u\n", options.bind.c_str(), server.port());
  fflush(stdout);
  // Follows the control lines as well as SIGUSR2, so the signal flips the state in force: after
  // "quiet", the next SIGUSR2 starts the announcements again.
  bool announcing = true;
  qmx::tools::ControlLines control("sdovd", [&](const std::string& line, std::string* why) {
    if (!server.command(line, why)) return false;
    if (line == "quiet") announcing = false;
    if (line == "announce") announcing = true;
    return true;
  });
  while (!quitFlag && server.running()) {
    // Cleared before the work, so a signal that comes during dropAll() is kept for the next pass.
    if (dropFlag) {
      dropFlag = 0;
      server.dropAll();
    }
    if (toggleFlag) {
      toggleFlag = 0;
      announcing = !announcing;
      server.setAnnouncing(announcing);
    }
    control.read();
    server.step(20);
  }
  return 0;
}
