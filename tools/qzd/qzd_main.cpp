// qzd: a bus daemon for trying the bus without a bus network, and the peer
// of the bus client's tests.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qzd/QzdServer.h"
#include "toolsupport/ToolSupport.h"

namespace {

volatile sig_atomic_t quitFlag = 0;
volatile sig_atomic_t dropFlag = 0;
volatile sig_atomic_t stallFlag = 0;

void onTerm(int) { quitFlag = 1; }
void onDrop(int) { dropFlag = 1; }
void onStall(int) { stallFlag = 1; }

void usage(FILE* out) {
  fputs(
      "usage: qzd [options]\n"
      "  -listen tcp:[host:]PORT  listen on PORT and run in the background (how the bus\n"
      "                           client starts a local daemon)\n"
      "  --port N                 listen on port N (default 7500; 0: any free port)\n"
      "  --bind ADDR              listen on this IPv4 address (default 127.0.0.1)\n"
      "  --version 3|4            protocol announced to clients (default 4)\n"
      "  --init-error CODE        answer every init with this error code\n"
      "  --ping-ms N              ping sessions idle for N ms (default 60000)\n"
      "  --handshake-ms N         drop a client whose transport handshake is not done\n"
      "                           within N ms (default 30000)\n"
      "  --slow-consumer-bytes N  bytes waiting for a session before its data is\n"
      "                           dropped, with the slow-consumer advisory, until\n"
      "                           half of them have gone out and the data-loss\n"
      "                           advisory says how many messages were lost\n"
      "                           (default 16777216; 0: no bound)\n"
      "  --socket-buffer N        the kernel's send buffer of each session's socket,\n"
      "                           in bytes (default: the kernel's own), so that\n"
      "                           a client that stops reading fills it soon\n"
      "  --help                   this text\n"
      "Runs in the foreground unless -listen is given, printing the port it listens on.\n"
      "Control lines on standard input: drop (end every session), stop (stop\n"
      "listening), listen (listen again), stall (stop reading), resume, quit.\n"
      "Signals: SIGTERM/SIGINT end it, SIGUSR1 drops every session, SIGUSR2 toggles\n"
      "the stall.\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  qzd::Options options;
  bool background = false;
  qmx::tools::ToolOptions args(argc, argv);
  while (args.next()) {
    std::string spec;
    long v = 0;
    if (args.help()) {
      usage(stdout);
      return 0;
    } else if (args.is("-listen") || args.is("--listen")) {
      if (!args.value(&spec)) break;
      if (!qzd::parseListen(spec, &options.port)) {
        args.fail("not a daemon string (tcp:[host:]PORT): " + spec);
        break;
      }
      background = true;
    } else if (args.is("--port")) {
      if (!args.number(0, 65535, &v)) break;
      options.port = static_cast<uint16_t>(v);
    } else if (args.is("--bind")) {
      if (!args.bindAddress(&options.bind)) break;
    } else if (args.is("--version")) {
      if (!args.number(3, 4, &v)) break;
      options.version = static_cast<uint32_t>(v);
    } else if (args.is("--init-error")) {
      if (!args.number(-2147483647L, 2147483647L, &v)) break;
      options.initError = static_cast<int32_t>(v);
    } else if (args.is("--ping-ms")) {
      if (!args.number(1, 86400000L, &v)) break;
      options.pingMs = static_cast<uint32_t>(v);
    } else if (args.is("--slow-consumer-bytes")) {
      if (!args.number(0, 1L << 30, &v)) break;
      options.slowConsumerBytes = static_cast<uint32_t>(v);
    } else if (args.is("--socket-buffer")) {
      if (!args.number(1, 1L << 26, &v)) break;
      options.socketBuffer = static_cast<int>(v);
    } else if (args.is("--handshake-ms")) {
      if (!args.number(1, 3600000L, &v)) break;
      options.handshakeMs = static_cast<uint32_t>(v);
    } else {
      args.unknown();
      break;
    }
  }
  if (!args.error().empty()) {
    fprintf(stderr, "qzd: %s\n", args.error().c_str());
    usage(stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  qzd::Server server(options);
  if (!server.start()) {
    fprintf(stderr, "qzd: cannot listen on %s:%u: %s\n", options.bind.c_str(), options.port,
            server.error().c_str());
    return 1;
  }
  if (background) {
    // The child serves; the parent returns once it listens, so whoever
    // started it is not held.
    pid_t pid = fork();
    if (pid < 0) {
      perror("qzd: fork");
      return 1;
    }
    if (pid > 0) _exit(0);
    setsid();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
  } else {
    printf("qzd: listening on %s:%u\n", options.bind.c_str(), server.port());
    fflush(stdout);
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = onDrop;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = onStall;
  sigaction(SIGUSR2, &sa, nullptr);
  bool stalled = false;
  qmx::tools::ControlLines control(
      "qzd",
      [&](const std::string& line, std::string* why) {
        if (!server.command(line, why)) return false;
        if (line == "quit") quitFlag = 1;
        if (line == "stall") stalled = true;
        if (line == "resume") stalled = false;
        return true;
      },
      background ? -1 : 0);
  while (!quitFlag) {
    if (dropFlag) {
      dropFlag = 0;
      server.dropAll();
    }
    if (stallFlag) {
      stallFlag = 0;
      stalled = !stalled;
      server.stall(stalled);
    }
    control.read();
    server.step(20);
  }
  return 0;
}
