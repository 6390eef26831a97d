// pexsim: the simulated distribution server as a program. It serves on a
// thread of its own while this thread reads control lines from standard
// input and turns signals (through a self-pipe) into the same commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pexsim/PexSimControl.h"
#include "pexsim/PexSimServer.h"
#include "toolsupport/ToolSupport.h"

using namespace qmx::pexsim;

namespace {

// Nothing is printed for an empty line, so a command with no answer stays silent. The flush makes
// each line reach a pipe or file at once, where stdout would otherwise be buffered.
void say(const std::string& line) {
  if (line.empty()) return;
  printf("pexsim: %s\n", line.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  PexSimOptions options;
  std::string error;
  int parsed = pexsimParseArgs(argc, argv, &options, &error);
  if (parsed == 1) {
    fputs(pexsimUsage(), stdout);
    return 0;
  }
  if (parsed < 0) {
    fprintf(stderr, "pexsim: %s\n", error.c_str());
    return 2;
  }
  // Installed before the server starts, because the default action of all four signals would end
  // the process.
  qmx::tools::SignalPipe signals;
  if (!signals.install({SIGUSR1, SIGUSR2, SIGINT, SIGTERM}, &error)) {
    fprintf(stderr, "pexsim: %s\n", error.c_str());
    return 1;
  }

  PexSimServer server(options);
  if (server.start(&error) != 0) {
    fprintf(stderr, "pexsim: %s\n", error.c_str());
    return 1;
  }
  std::string services;
  for (const PexSimService& s : options.services)
    services += (services.empty() ? "" : ", ") + s.name;
  std::string be =
      server.bePort() >= 0 ? " (older form: port " + std::to_string(server.bePort()) + ")" : "";
  // The ports are asked of the server, not read from the options, since an option of 0 is replaced
  // by the port bound in start().
  say("listening on port " + std::to_string(server.port()) + be + " at " + options.bindAddress +
      "; services " + services + "; dictionary " + options.fieldFile + ", " + options.enumFile);
  server.runThread();

  bool stdinOpen = true;
  // The state last asked for, by signal or by typed line, so SIGUSR2 can toggle it: after a typed
  // down, the next SIGUSR2 brings the server up.
  bool down = false;
  std::string pending;
  for (;;) {
    // poll ignores a negative descriptor. Once input has ended, descriptor 0 would be ready on
    // each pass and the loop would spin.
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    PexSimCommand command = PexSimCommand::kNone;
    while (int sig = signals.take()) {
      if (sig == SIGUSR1) {
        say(pexsimApply(server, PexSimCommand::kDrop));
      } else if (sig == SIGUSR2) {
        down = !down;
        say(pexsimApply(server, down ? PexSimCommand::kDown : PexSimCommand::kUp));
      } else {
        // Only noted here, so signals still queued behind it are applied before the loop ends.
        command = PexSimCommand::kQuit;
      }
    }
    if (command == PexSimCommand::kQuit) break;
    // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and marks input as
    // ended.
    if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[512];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0)
        stdinOpen = false;  // keep serving; signals still work
      else
        pending.append(buf, static_cast<size_t>(n));
      bool quit = false;
      for (const std::string& line : qmx::tools::takeLines(&pending, !stdinOpen)) {
        std::vector<std::string> args;
        PexSimCommand c = pexsimParseCommand(line, &args);
        if (c == PexSimCommand::kDown) down = true;
        if (c == PexSimCommand::kUp) down = false;
        say(pexsimApply(server, c, args));
        // Lines already taken along with the quit are still applied before the loop ends.
        if (c == PexSimCommand::kQuit) quit = true;
      }
      if (pending.size() > 4096) pending.clear();  // no line that long is a command
      if (quit) break;
    }
  }
  server.stop();
  return 0;
}
