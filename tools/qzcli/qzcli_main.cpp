// qzcli: the bus from the command line. Listens on subjects and prints each
// message, sends a message whose fields are given as arguments, or makes a
// request and prints the replies. Works through a synchronous session; when
// the daemon goes away it prints the disconnect advisory and joins again.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bus/client/qz.h"
#include "toolsupport/ToolSupport.h"

namespace {

volatile sig_atomic_t quitFlag = 0;
void onTerm(int) { quitFlag = 1; }

struct Options {
  std::string daemon = "tcp:7500";
  std::string service;
  std::string network;
  std::string command;
  std::vector<std::string> args;
  long count = -1;             // stop after this many messages (-1: never)
  long timeoutMs = 5000;       // request: how long to wait for replies
  long joinTimeoutMs = 30000;  // how long to try to join the bus (0: for ever)
};

long received = 0;

void usage(FILE* out) {
  fputs(
      "usage: qzcli [options] listen SUBJECT...\n"
      "       qzcli [options] send SUBJECT [FIELD...]\n"
      "       qzcli [options] request SUBJECT [FIELD...]\n"
      "  FIELD is name=TYPE:VALUE with TYPE one of s (string), i (int, 4 bytes),\n"
      "  u (uint, 4 bytes), r (real), b (boolean: true, false, t, f, 1 or 0), or\n"
      "  name=VALUE for a string; the fields form the message sent as the data. A\n"
      "  value out of its type's range is refused (exit status 2).\n"
      "options:\n"
      "  --daemon STRING   the daemon: tcp:PORT or tcp:HOST:PORT (default tcp:7500)\n"
      "  --service TEXT, --network TEXT\n"
      "  --count N         listen/request: stop after N messages\n"
      "  --timeout MS      request: wait this long for replies (default 5000); none\n"
      "                    is exit status 1\n"
      "  --join-timeout MS give up joining the bus after this long, exit status 1\n"
      "                    (default 30000; 0: keep trying); each join, also a listener's\n"
      "                    after the daemon went away\n"
      "  --help            this text\n",
      out);
}

void printMessage(qz_SessionHandle s, const void* subject, const void* reply, int type,
                  uint32_t size, const void* data, void*) {
  printf("%s", static_cast<const char*>(subject));
  if (reply != nullptr) printf(" (reply to %s)", static_cast<const char*>(reply));
  printf(": ");
  if (type == QZMSG_MSG)
    qzmsg_Print(s, data, stdout);
  else
    qzmsg_PrintItem(s, type, size, data, stdout);
  printf("\n");
  fflush(stdout);
  received++;
}

// The value of a typed field: the number in the range of its type (a
// 4-byte int or uint, a finite double or "inf"), or for a boolean one of
// true, false, t, f, 1, 0 (any case). False when the text is none of these.
bool typedValue(char kind, const std::string& text, void* out) {
  switch (kind) {
    case 'i': {
      long v = 0;
      if (!qmx::tools::parseNumber(text, INT32_MIN, INT32_MAX, &v)) return false;
      const int32_t i = static_cast<int32_t>(v);
      memcpy(out, &i, 4);
      return true;
    }
    case 'u': {
      long v = 0;
      if (text.find('-') != std::string::npos || !qmx::tools::parseNumber(text, 0, UINT32_MAX, &v))
        return false;
      const uint32_t u = static_cast<uint32_t>(v);
      memcpy(out, &u, 4);
      return true;
    }
    case 'r': {
      double v = 0;
      if (!qmx::tools::parseReal(text, -HUGE_VAL, HUGE_VAL, &v)) return false;
      memcpy(out, &v, 8);
      return true;
    }
    case 'b': {
      std::string t = text;
      for (char& c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      uint8_t b;
      if (t == "true" || t == "t" || t == "1")
        b = 1;
      else if (t == "false" || t == "f" || t == "0")
        b = 0;
      else
        return false;
      memcpy(out, &b, 1);
      return true;
    }
    default:
      return false;
  }
}

bool buildMessage(const std::vector<std::string>& fields, std::vector<unsigned char>* out) {
  out->assign(65536, 0);
  qzmsg_Init(nullptr, out->data(), static_cast<uint32_t>(out->size()));
  for (const std::string& f : fields) {
    size_t eq = f.find('=');
    if (eq == std::string::npos || eq == 0) {
      fprintf(stderr, "qzcli: a field is name=TYPE:VALUE: %s\n", f.c_str());
      return false;
    }
    std::string name = f.substr(0, eq), rest = f.substr(eq + 1);
    int type = QZMSG_STRING;
    uint32_t size = 0;
    const char kind = rest.size() >= 2 && rest[1] == ':' ? rest[0] : 's';
    if (rest.size() >= 2 && rest[1] == ':') {
      switch (rest[0]) {
        case 's':
          type = QZMSG_STRING;
          break;
        case 'i':
          type = QZMSG_INT;
          size = 4;
          break;
        case 'u':
          type = QZMSG_UINT;
          size = 4;
          break;
        case 'r':
          type = QZMSG_REAL;
          size = 8;
          break;
        case 'b':
          type = QZMSG_BOOLEAN;
          size = 1;
          break;
        default:
          fprintf(stderr, "qzcli: unknown field type in %s\n", f.c_str());
          return false;
      }
      rest = rest.substr(2);
    }
    alignas(8) unsigned char value[16];
    const void* data = rest.c_str();
    if (type != QZMSG_STRING) {
      if (!typedValue(kind, rest, value)) {
        fprintf(stderr, "qzcli: not a value of its type: %s (%s)\n", f.c_str(),
                kind == 'i'   ? "a whole number from -2147483648 to 2147483647"
                : kind == 'u' ? "a whole number from 0 to 4294967295"
                : kind == 'r' ? "a number"
                              : "true, false, t, f, 1 or 0");
        return false;
      }
      data = value;
    }
    int rc = qzmsg_Append(nullptr, out->data(), static_cast<uint32_t>(out->size()), name.c_str(),
                          type, size, data);
    if (rc != 0) {
      fprintf(stderr, "qzcli: %s: %s\n", f.c_str(), qzmsg_ErrorText(nullptr, rc));
      return false;
    }
  }
  return true;
}

// The bus client's default pause between connect attempts, and the number
// of attempts of one join.
constexpr int64_t kRetryPauseMs = 2000;
constexpr int64_t kConnectAttempts = 4;

int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The end of the join under way (0: none, or no time-out). Something at
// the daemon's address that takes the connection and never answers would
// otherwise hold each connect attempt for its whole handshake wait.
int64_t joinDeadline = 0;
int joinTimedOut() { return joinDeadline > 0 && nowMs() >= joinDeadline ? 1 : 0; }

// Joins the bus and listens on the subjects; tries again every second, up
// to the join time-out (then null).
qz_SessionHandle join(const Options& o, const std::vector<std::string>& subjects) {
  const int64_t deadline = nowMs() + o.joinTimeoutMs;
  // The connects give up at the deadline, whatever they wait for; later
  // reconnects (a listener's, after the daemon goes) are not bound by it.
  struct DeadlineScope {
    DeadlineScope(int64_t end) {
      joinDeadline = end;
      if (end > 0) qz_SetConnectCancel(&joinTimedOut);
    }
    ~DeadlineScope() {
      qz_SetConnectCancel(nullptr);
      joinDeadline = 0;
    }
  } scope(o.joinTimeoutMs > 0 ? deadline : 0);
  for (;;) {
    if (o.joinTimeoutMs > 0) {
      // One join makes several connect attempts with pauses between them;
      // the pauses are shortened so the last join ends near the deadline.
      const int64_t left = deadline - nowMs();
      qz_SetLinkTimes(0, 0,
                      static_cast<uint32_t>(std::max<int64_t>(
                          1, std::min<int64_t>(kRetryPauseMs, left / kConnectAttempts))));
    }
    qz_SessionHandle s = nullptr;
    int rc = qz_InitSync(&s, o.service.c_str(), o.network.c_str(), o.daemon.c_str());
    if (rc == 0) {
      qz_ListenId id;
      qz_ListenSubject(s, &id, "_QZ.WARN.SYSTEM.>", printMessage, nullptr);
      qz_ListenSubject(s, &id, "_QZ.ERROR.SYSTEM.>", printMessage, nullptr);
      for (const std::string& subject : subjects) {
        rc = qz_ListenSubject(s, &id, subject.c_str(), printMessage, nullptr);
        if (rc != 0) {
          fprintf(stderr, "qzcli: cannot listen on %s: %s\n", subject.c_str(), qz_ErrorText(s, rc));
          qz_Term(s);
          return nullptr;
        }
      }
      return s;
    }
    fprintf(stderr, "qzcli: cannot join the bus: %s\n", qz_ErrorText(nullptr, rc));
    if (rc != QZ_NOT_CONNECTED || quitFlag) return nullptr;
    if (o.joinTimeoutMs > 0 && nowMs() + 1000 >= deadline) {
      fprintf(stderr, "qzcli: no bus daemon at %s after %ld ms; giving up\n", o.daemon.c_str(),
              o.joinTimeoutMs);
      return nullptr;
    }
    sleep(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  qmx::tools::ToolOptions args(argc, argv);
  while (args.next()) {
    if (args.help()) {
      usage(stdout);
      return 0;
    } else if (args.is("--daemon")) {
      if (!args.daemon(&o.daemon)) break;
    } else if (args.is("--service")) {
      if (!args.value(&o.service)) break;
    } else if (args.is("--network")) {
      if (!args.value(&o.network)) break;
    } else if (args.is("--count")) {
      if (!args.number(1, 1000000000L, &o.count)) break;
    } else if (args.is("--timeout")) {
      if (!args.number(0, 86400000L, &o.timeoutMs)) break;
    } else if (args.is("--join-timeout")) {
      if (!args.number(0, 86400000L, &o.joinTimeoutMs)) break;
    } else if (args.name().rfind("--", 0) == 0) {
      args.unknown();
      break;
    } else if (o.command.empty()) {
      o.command = args.name();
    } else {
      o.args.push_back(args.name());
    }
  }
  if (!args.error().empty()) {
    fprintf(stderr, "qzcli: %s\n", args.error().c_str());
    usage(stderr);
    return 2;
  }
  if ((o.command != "listen" && o.command != "send" && o.command != "request") || o.args.empty()) {
    usage(stderr);
    return 2;
  }
  signal(SIGTERM, onTerm);
  signal(SIGINT, onTerm);
  qz_SetDaemonProgram(getenv("QZD_PROGRAM"));
  if (o.command == "listen") {
    qz_SessionHandle s = join(o, o.args);
    if (s == nullptr) return 1;
    printf("qzcli: listening\n");
    fflush(stdout);
    while (!quitFlag && (o.count < 0 || received < o.count)) {
      int rc = qz_NextMessage(s, 250);
      if (rc == QZ_NOT_CONNECTED) {
        qz_Term(s);
        fprintf(stderr, "qzcli: the daemon is gone; joining again\n");
        s = join(o, o.args);
        if (s == nullptr) return 1;
        printf("qzcli: listening again\n");
        fflush(stdout);
      }
    }
    qz_Term(s);
    return 0;
  }
  std::vector<std::string> fields(o.args.begin() + 1, o.args.end());
  std::vector<unsigned char> msg;
  if (!buildMessage(fields, &msg)) return 2;
  qz_SessionHandle s = join(o, {});
  if (s == nullptr) return 1;
  int rc;
  if (o.command == "send") {
    rc = qz_Send(s, o.args[0].c_str(), QZMSG_MSG, 0, msg.data());
    if (rc != 0) fprintf(stderr, "qzcli: send: %s\n", qz_ErrorText(s, rc));
    qz_Term(s);
    return rc == 0 ? 0 : 1;
  }
  qz_ListenId id;
  rc = qz_Rpc(s, &id, o.args[0].c_str(), QZMSG_MSG, 0, msg.data(), printMessage, nullptr);
  if (rc != 0) {
    fprintf(stderr, "qzcli: request: %s\n", qz_ErrorText(s, rc));
    qz_Term(s);
    return 1;
  }
  int64_t deadline = nowMs() + o.timeoutMs;
  bool lost = false;
  while (!lost && !quitFlag && (o.count < 0 || received < o.count) && nowMs() < deadline)
    lost = qz_NextMessage(s, 100) == QZ_NOT_CONNECTED;
  qz_Term(s);
  if (received == 0 && lost)
    fprintf(stderr, "qzcli: the daemon went away before a reply to %s\n", o.args[0].c_str());
  else if (received == 0 && !quitFlag)
    fprintf(stderr, "qzcli: no reply to %s within %ld ms\n", o.args[0].c_str(), o.timeoutMs);
  return received > 0 ? 0 : 1;
}
