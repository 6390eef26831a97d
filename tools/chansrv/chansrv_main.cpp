// chansrv: the channel server for trying the flat bus API without a channel
// server network: the tests' channel-server peer (qmx_chansrv_peer) with a
// command line. It routes published data to every subscriber of a selector,
// keeps nothing per message, and drops a subscriber that does not read.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxSocket.h"
#include "support/peers/ChannelServer.h"
#include "toolsupport/ToolSupport.h"

namespace {

bool quit = false;

// Signals arrive as bytes on a pipe the session's loop watches.
void onSignal(void* signals, int, qmx::nox::_NoxEventId*) {
  while (static_cast<qmx::tools::SignalPipe*>(signals)->take() != 0) quit = true;
}

void usage(FILE* out) {
  fputs(
      "usage: chansrv [options]\n"
      "  --port N        listen on port N (default 0: any free port; printed at start)\n"
      "  --bind ADDR     listen on this IPv4 address (default 127.0.0.1)\n"
      "  --links LIST    link types, comma-separated (default TCP): TCP, a TCP port;\n"
      "                  LOCAL or DEFAULT (the same), the local socket nox<port> in\n"
      "                  $XDG_RUNTIME_DIR, else /tmp/qmx-<uid>; SHMEM, shared memory\n"
      "                  reached through the local socket ci<port> there\n"
      "  --max-pending BYTES  drop a subscriber for which more than this waits to be\n"
      "                  sent, one that does not read (default 67108864; 0: never)\n"
      "  --help          this text\n"
      "Each link type is named once (LOCAL and DEFAULT are one).\n"
      "The local sockets' folder is $XDG_RUNTIME_DIR only when that is an absolute\n"
      "path to a folder of this user's own that gives group and others no rights\n"
      "(0700), not a link; otherwise it is passed over without a word for\n"
      "/tmp/qmx-<uid>, made 0700 when missing, and the line after the first names\n"
      "the folder taken. When that one is not private either, a local link is\n"
      "refused (exit 1).\n"
      "Runs in the foreground until SIGTERM or SIGINT; prints \"chansrv listening on\n"
      "port N\" once it listens (\"chansrv listening on local port N\" when no TCP\n"
      "link opens a TCP port), then a line naming what listens for each link type.\n"
      "Clients of the flat API connect with NOX_CONNECT set to host:port.\n",
      out);
}

// What listens for each link type: only TCP opens a TCP port; DEFAULT is
// the local socket, as LOCAL is.
std::string linksText(const std::vector<qmx::nox::NoxDirectType>& links, const std::string& bind,
                      int port) {
  const std::string dir = qmx::nox::NoxLocalSocketDir() + "/";
  const std::string number = std::to_string(port);
  std::string text;
  bool local = false;
  for (qmx::nox::NoxDirectType t : links) {
    std::string one;
    if (t == qmx::nox::NOXDIRECT_TCP) {
      one = "TCP on " + bind + ":" + number;
    } else if (t == qmx::nox::NOXDIRECT_SHMEM) {
      one = "SHMEM through " + dir + "ci" + number;
    } else if (!local) {
      local = true;
      one = "LOCAL and DEFAULT on " + dir + "nox" + number;
    }
    if (!one.empty()) text += (text.empty() ? "" : ", ") + one;
  }
  return text;
}

// No link type twice: LOCAL and DEFAULT are the same local socket.
bool onceEach(const std::vector<qmx::nox::NoxDirectType>& links) {
  int tcp = 0, local = 0, shmem = 0;
  for (qmx::nox::NoxDirectType t : links) {
    if (t == qmx::nox::NOXDIRECT_TCP) {
      ++tcp;
    } else if (t == qmx::nox::NOXDIRECT_SHMEM) {
      ++shmem;
    } else {
      ++local;
    }
  }
  return tcp <= 1 && local <= 1 && shmem <= 1;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  long maxPending = 64L << 20;
  std::string bind = "127.0.0.1";
  std::vector<qmx::nox::NoxDirectType> links = {qmx::nox::NOXDIRECT_TCP};
  qmx::tools::ToolOptions args(argc, argv);
  std::string value;
  while (args.next()) {
    if (args.help()) {
      usage(stdout);
      return 0;
    }
    if (args.is("--port")) {
      args.number(0, 65535, &port);
    } else if (args.is("--bind")) {
      args.bindAddress(&bind);
    } else if (args.is("--max-pending")) {
      args.number(0, 1L << 40, &maxPending);
    } else if (args.is("--links")) {
      links.clear();
      if (args.value(&value) && !qmx::test::ParseLinkTypes(value.c_str(), &links)) {
        args.fail("bad link types: " + value);
      } else if (!onceEach(links)) {
        // A second listener of a kind would be refused its address while
        // the first holds it.
        args.fail("--links names a link type twice (LOCAL and DEFAULT are one): " + value);
      }
    } else {
      args.unknown();
    }
  }
  if (!args.error().empty()) {
    fprintf(stderr, "chansrv: %s\n", args.error().c_str());
    usage(stderr);
    return 2;
  }
  qmx::tools::SignalPipe signals;
  std::string error;
  if (!signals.install({SIGTERM, SIGINT}, &error)) {
    fprintf(stderr, "chansrv: %s\n", error.c_str());
    return 1;
  }

  // A local link needs a private folder for its socket: without one the
  // server would listen on TCP alone and name a socket that is not there.
  const bool local = std::any_of(links.begin(), links.end(), [](qmx::nox::NoxDirectType t) {
    return t != qmx::nox::NOXDIRECT_TCP;
  });
  if (local && qmx::nox::NoxLocalSocketDir().empty()) {
    fprintf(stderr,
            "chansrv: no folder for the local socket: neither $XDG_RUNTIME_DIR nor "
            "/tmp/qmx-%u is a folder of this user's own with no rights for others\n",
            static_cast<unsigned>(geteuid()));
    return 1;
  }
  qmx::nox::NoxSession session;
  qmx::test::ChannelServer server(&session);
  server.SetListenHost(bind.c_str());
  server.SetRecordDetails(false);
  server.SetMaxPending(static_cast<uint64_t>(maxPending));
  if (!server.Start(port, links)) {
    fprintf(stderr, "chansrv: %s\n", qmx::tools::listenFailure(bind, port, "", "").c_str());
    return 1;
  }
  qmx::nox::_NoxEventId* wake = nullptr;
  session.AddIo(&wake, signals.fd(), qmx::nox::NOX_IO_READ, onSignal, &signals);
  // The port is read from this line by scripts; it names a TCP port only
  // when one is open.
  const bool tcp = std::find(links.begin(), links.end(), qmx::nox::NOXDIRECT_TCP) != links.end();
  printf("chansrv listening on %sport %d\n", tcp ? "" : "local ", server.Port());
  printf("chansrv: %s\n", linksText(links, bind, server.Port()).c_str());
  fflush(stdout);
  int slowDropped = 0;
  while (!quit) {
    session.MainLoopCycle();
    server.Sweep();
    const int dropped = server.Stats().slowDropped;
    if (dropped != slowDropped) {
      printf("chansrv: dropped %d subscriber(s) that did not read (more than %ld bytes waiting)\n",
             dropped - slowDropped, maxPending);
      fflush(stdout);
      slowDropped = dropped;
    }
  }
  session.RemoveIo(wake);
  return 0;
}
