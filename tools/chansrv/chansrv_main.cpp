// chansrv: the channel server for trying the flat bus API without a channel
// server network: the tests' channel-server peer (qmx_chansrv_peer) with a
// command line. It routes published data to every subscriber of a selector.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bus/sessions/NoxSession.h"
#include "support/peers/ChannelServer.h"

namespace {

volatile sig_atomic_t quitFlag = 0;
int wakePipe[2] = {-1, -1};

void onTerm(int) {
  quitFlag = 1;
  char b = 1;
  ssize_t n = write(wakePipe[1], &b, 1);
  (void)n;
}

void onWake(void*, int fd, qmx::nox::_NoxEventId*) {
  char buf[16];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

void usage(FILE* out) {
  fputs(
      "usage: chansrv [options]\n"
      "  --port N        listen on port N (default 0: any free port; printed at start)\n"
      "  --bind ADDR     listen on this IPv4 address (default 127.0.0.1)\n"
      "  --links LIST    link types: LOCAL, TCP, SHMEM, comma-separated, or DEFAULT\n"
      "                  (default TCP)\n"
      "  --help          this text\n"
      "Runs in the foreground until SIGTERM or SIGINT; prints \"chansrv listening on\n"
      "port N\" once it listens. Clients of the flat API connect with NOX_CONNECT\n"
      "set to host:port.\n",
      out);
}

bool number(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  std::string bind = "127.0.0.1";
  std::vector<qmx::nox::NoxDirectType> links = {qmx::nox::NOXDIRECT_TCP};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--port" && more) {
      if (!number(argv[++i], 0, 65535, &port)) {
        fprintf(stderr, "chansrv: bad port %s\n", argv[i]);
        return 2;
      }
    } else if (a == "--bind" && more) {
      bind = argv[++i];
    } else if (a == "--links" && more) {
      links.clear();
      if (!qmx::test::ParseLinkTypes(argv[++i], &links)) {
        fprintf(stderr, "chansrv: bad link types %s\n", argv[i]);
        return 2;
      }
    } else {
      fprintf(stderr, "chansrv: unknown argument %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) return 1;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  qmx::nox::NoxSession session;
  qmx::test::ChannelServer server(&session);
  server.SetListenHost(bind.c_str());
  if (!server.Start(static_cast<int>(port), links)) {
    fprintf(stderr, "chansrv: cannot listen on %s port %ld\n", bind.c_str(), port);
    return 1;
  }
  qmx::nox::_NoxEventId* wake = nullptr;
  session.AddIo(&wake, wakePipe[0], qmx::nox::NOX_IO_READ, onWake, nullptr);
  printf("chansrv listening on port %d\n", server.GetListenPort());
  fflush(stdout);
  while (!quitFlag) {
    session.MainLoopCycle();
    server.Sweep();
  }
  session.RemoveIo(wake);
  return 0;
}
