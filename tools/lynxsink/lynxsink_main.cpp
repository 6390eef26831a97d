// lynxsink: a wire server for trying a wire consumer or a non-interactive
// wire publisher (lynxcons --publish) without a wire network. It listens on
// 127.0.0.1 (or --bind), grants every login with the attributes of its
// options, answers a consumer's directory request with the --services
// given, and prints one line for every message it is sent (with --xml the
// message's XML form too): a publisher's login ("Role" 1), directory,
// refreshes, updates and statuses.
//
// Control: a line on standard input, or a signal:
//   "request ITEM"  sends the publisher a request for ITEM (market price)
//   "drop"          closes the channel (the next one is then accepted)
//   "quit"          (SIGTERM, SIGINT, end of input) ends the program
// It prints "lynxsink: listening on <address>:<port>" once the port is bound.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/peers/WireSink.h"
#include "toolsupport/ToolSupport.h"

namespace {

const char kUsage[] =
    "usage: lynxsink [options]\n"
    "  --port N                    port to listen on (default 14002; 0: any free port,\n"
    "                              printed at start)\n"
    "  --bind ADDRESS              address to listen on (default 127.0.0.1)\n"
    "  --support-pause-resume N    \"SupportPauseResume\" granted in the login (default 1)\n"
    "  --single-open N             \"SingleOpen\" granted in the login (default 1)\n"
    "  --allow-suspect-data N      \"AllowSuspectData\" granted in the login (default 1)\n"
    "                              (-1 leaves the attribute out)\n"
    "  --services A,B              services of the directory a consumer reads (default none)\n"
    "  --answer-items              answer item requests with a refresh (default: a closed\n"
    "                              status)\n"
    "  --xml                       print every message in its XML form as well\n"
    "  --help                      this text\n"
    "One channel at a time. Control lines on standard input: request ITEM, drop, quit;\n"
    "the end of standard input ends it too, as quit does: started in the background,\n"
    "it serves while its input stays open (sleep infinity | lynxsink &). SIGTERM and\n"
    "SIGINT quit.\n";

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

void print(const std::string& line) {
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  qmx::test::WireSinkOptions o;
  qmx::tools::ToolOptions args(argc, argv);
  while (args.next()) {
    if (args.help()) {
      fputs(kUsage, stdout);
      return 0;
    }
    long n = 0;
    std::string v;
    if (args.is("--port")) {
      if (!args.number(0, 65535, &n)) break;
      o.port = static_cast<int>(n);
    } else if (args.is("--bind")) {
      if (!args.bindAddress(&o.bind)) break;
    } else if (args.is("--support-pause-resume")) {
      if (!args.number(-1, 1, &o.supportPauseResume)) break;
    } else if (args.is("--single-open")) {
      if (!args.number(-1, 1, &o.singleOpen)) break;
    } else if (args.is("--allow-suspect-data")) {
      if (!args.number(-1, 1, &o.allowSuspectData)) break;
    } else if (args.is("--services")) {
      if (!args.value(&v)) break;
      o.services = split(v);
      if (o.services.empty()) {
        args.fail("--services names no service");
        break;
      }
    } else if (args.is("--answer-items")) {
      if (!args.flag()) break;
      o.answerItems = true;
    } else if (args.is("--xml")) {
      if (!args.flag()) break;
      o.xml = true;
    } else {
      args.unknown();
      break;
    }
  }
  if (!args.error().empty()) {
    fprintf(stderr, "lynxsink: %s\n%s", args.error().c_str(), kUsage);
    return 2;
  }
  qmx::tools::SignalPipe signals;
  std::string error;
  if (!signals.install({SIGTERM, SIGINT}, &error)) {
    fprintf(stderr, "lynxsink: %s\n", error.c_str());
    return 1;
  }
  // Port 0 is any free port. The channel layer binds by port number, so a
  // free one is looked up first; another process may take it meanwhile,
  // hence a few tries.
  const bool anyPort = o.port == 0;
  std::unique_ptr<qmx::test::WireSink> made;
  for (int attempt = 0; attempt < (anyPort ? 20 : 1); ++attempt) {
    if (anyPort) o.port = static_cast<int>(qmx::tools::freePort(o.bind));
    if (o.port <= 0) break;
    made = std::make_unique<qmx::test::WireSink>(o, print);
    if (made->listening()) break;
    made.reset();
  }
  if (!made) {
    fprintf(stderr, "lynxsink: %s\n", qmx::tools::listenFailure(o.bind, o.port, "", "").c_str());
    return 1;
  }
  qmx::test::WireSink& sink = *made;
  printf("lynxsink: listening on %s:%d\n", o.bind.c_str(), sink.port());
  fflush(stdout);
  std::string input;
  bool quit = false;
  while (!quit) {
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {0, POLLIN, 0}};
    poll(fds, 2, 1);
    if (signals.take() != 0) break;
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[256];
      const ssize_t n = read(0, buf, sizeof buf);
      // The end of the input ends it, once a last line without its newline
      // is carried out.
      if (n <= 0)
        quit = true;
      else
        input.append(buf, static_cast<size_t>(n));
      for (const std::string& c : qmx::tools::takeLines(&input, n <= 0)) {
        if (c.rfind("request ", 0) == 0 && c.size() > 8) {
          if (!sink.request(c.substr(8))) print("lynxsink: no channel to send the request on");
        } else if (c == "drop") {
          sink.peer().closeChannel();
        } else if (c == "quit") {
          quit = true;
        } else if (!c.empty()) {
          print("lynxsink: unknown command \"" + c + "\" (request ITEM, drop, quit)");
        }
      }
    }
    sink.step();
  }
  print("lynxsink: ended");
  return 0;
}
