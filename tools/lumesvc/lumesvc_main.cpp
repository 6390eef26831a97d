// lumesvc: a procedural LUME service for trying the flat bus API: it
// connects to a channel server (tools/chansrv), answers subscription and
// dictionary requests, and publishes updates of the subjects it was asked
// for.
#include <signal.h>
#include <stdio.h>

#include <string>

#include "bus/sessions/NoxSession.h"
#include "busmsg/runtime/NoxPrint.h"
#include "lumesvc/LumeSvc.h"
#include "toolsupport/ToolSupport.h"

namespace {

bool quit = false;

// Signals arrive as bytes on a pipe the session's loop watches.
void onSignal(void* signals, int, qmx::nox::_NoxEventId*) {
  while (static_cast<qmx::tools::SignalPipe*>(signals)->take() != 0) quit = true;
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

}  // namespace

int main(int argc, char** argv) {
  lumesvc::Options o;
  o.fieldsFile = "etc/lumesvc_fields.cf";
  o.recordsFile = "etc/lumesvc_records.cf";
  qmx::tools::ToolOptions args(argc, argv);
  std::string value;
  while (args.next()) {
    if (args.help()) {
      usage(stdout);
      return 0;
    }
    if (args.is("--host")) {
      args.value(&o.host);
    } else if (args.is("--port")) {
      args.number(1, 65535, &o.port);
    } else if (args.is("--service")) {
      args.value(&o.service);
    } else if (args.is("--fields")) {
      args.value(&o.fieldsFile);
    } else if (args.is("--records")) {
      args.value(&o.recordsFile);
    } else if (args.is("--record")) {
      args.value(&o.record);
    } else if (args.is("--period-ms")) {
      args.number(0, 3600000, &o.periodMs);
    } else if (args.is("--ttl")) {
      args.number(0, 255, &o.ttlMinutes);
    } else if (args.is("--ignore-first")) {
      if (args.value(&value)) o.ignoreFirst.insert(value);
    } else {
      args.unknown();
    }
  }
  if (args.error().empty() && o.port == 0) args.fail("--port is needed");
  if (!args.error().empty()) {
    fprintf(stderr, "lumesvc: %s\n", args.error().c_str());
    usage(stderr);
    return 2;
  }
  qmx::tools::SignalPipe signals;
  std::string error;
  if (!signals.install({SIGTERM, SIGINT}, &error)) {
    fprintf(stderr, "lumesvc: %s\n", error.c_str());
    return 1;
  }
  qmx::nox::NoxSession session;
  lumesvc::Service service(&session, o);
  if (!service.Start()) return 1;
  qmx::nox::_NoxEventId* wake = nullptr;
  session.AddIo(&wake, signals.fd(), qmx::nox::NOX_IO_READ, onSignal, &signals);
  printf("lumesvc ready\n");
  fflush(stdout);
  while (!quit) session.MainLoopCycle();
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
