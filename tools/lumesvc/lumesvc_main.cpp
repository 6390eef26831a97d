// lumesvc: a procedural LUME service for trying the flat bus API: it
// connects to a channel server (tools/chansrv), answers subscription and
// dictionary requests, and publishes updates of the subjects it was asked
// for.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bus/sessions/NoxSession.h"
#include "busmsg/runtime/NoxPrint.h"
#include "lumesvc/LumeSvc.h"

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
      "usage: lumesvc --port N [options]\n"
      "  --host ADDR         the channel server's address (default 127.0.0.1)\n"
      "  --port N            the channel server's TCP port (tools/chansrv prints it)\n"
      "  --service NAME      the service: requests come on NAME...QUERY (default IDX)\n"
      "  --fields FILE       field dictionary (default etc/lumesvc_fields.cf)\n"
      "  --records FILE      record definitions (default etc/lumesvc_records.cf)\n"
      "  --record NAME       the record class of every subject (default QUOTE)\n"
      "  --period-ms N       an update of every watched subject each N ms (default\n"
      "                      1000; 0: none)\n"
      "  --ttl N             time to live in minutes sent with images (default 10)\n"
      "  --ignore-first SUBJ leave the first request for SUBJ unanswered (repeatable)\n"
      "  --help              this text\n"
      "Prints \"lumesvc ready\" once it listens; SIGTERM or SIGINT end it and print\n"
      "its counts.\n",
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
  lumesvc::Options o;
  o.fieldsFile = "etc/lumesvc_fields.cf";
  o.recordsFile = "etc/lumesvc_records.cf";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    long v = 0;
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--host" && more) {
      o.host = argv[++i];
    } else if (a == "--port" && more && number(argv[i + 1], 1, 65535, &v)) {
      o.port = static_cast<int>(v);
      ++i;
    } else if (a == "--service" && more) {
      o.service = argv[++i];
    } else if (a == "--fields" && more) {
      o.fieldsFile = argv[++i];
    } else if (a == "--records" && more) {
      o.recordsFile = argv[++i];
    } else if (a == "--record" && more) {
      o.record = argv[++i];
    } else if (a == "--period-ms" && more && number(argv[i + 1], 0, 3600000, &v)) {
      o.periodMs = static_cast<int>(v);
      ++i;
    } else if (a == "--ttl" && more && number(argv[i + 1], 0, 255, &v)) {
      o.ttlMinutes = static_cast<int>(v);
      ++i;
    } else if (a == "--ignore-first" && more) {
      o.ignoreFirst.insert(argv[++i]);
    } else {
      fprintf(stderr, "lumesvc: bad argument %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (o.port == 0) {
    fprintf(stderr, "lumesvc: --port is needed\n");
    return 2;
  }
  if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) return 1;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  qmx::nox::NoxSession session;
  lumesvc::Service service(&session, o);
  if (!service.Start()) return 1;
  qmx::nox::_NoxEventId* wake = nullptr;
  session.AddIo(&wake, wakePipe[0], qmx::nox::NOX_IO_READ, onWake, nullptr);
  printf("lumesvc ready\n");
  fflush(stdout);
  while (!quitFlag) session.MainLoopCycle();
  session.RemoveIo(wake);
  const lumesvc::Stats& s = service.GetStats();
  printf(
      "lumesvc: %d requests, %d refreshes, %d cancels, %d images, %d baskets, %d updates, %d "
      "dictionaries, %d "
      "malformed\n",
      s.requests, s.refreshes, s.cancels, s.images, s.baskets, s.updates, s.dictionaries,
      s.malformed);
  return 0;
}
