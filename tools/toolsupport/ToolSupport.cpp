/*
 * Walks a command line and checks its values, probes TCP ports and addresses, finds sample files,
 * and feeds control lines and signals into a polling loop. The option readers take their text
 * through value() and hand it to a free parser or validator; they write *out only on success, so a
 * default stays in place. A refusal goes to fail(), and the error kept there ends the walk at the
 * following next(). ControlLines keeps its own unfinished input between reads, while the signal
 * pipe is one pair of descriptors shared by the whole process.
 */
#include "toolsupport/ToolSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qmx {
namespace tools {

ToolOptions::ToolOptions(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

// at_ is the index of the last argument used, so the walk begins behind argv[0].
bool ToolOptions::next() {
  if (!error_.empty() || at_ + 1 >= argc_) return false;
  std::string arg = argv_[++at_];
  name_ = arg;
  inline_.clear();
  hasInline_ = false;
  // Only a "--" name is split, at its first '=': "--port=4568" gives "--port" and "4568", while
  // "-p=1" stays whole. hasInline_ tells an empty value ("--name=") from none.
  size_t eq = arg.find('=');
  if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
    name_ = arg.substr(0, eq);
    inline_ = arg.substr(eq + 1);
    hasInline_ = true;
  }
  return true;
}

bool ToolOptions::value(std::string* out) {
  if (hasInline_) {
    *out = inline_;
    return true;
  }
  // The next argument is taken whatever it looks like, leading dashes included. Moving at_ past it
  // keeps next() from reading it as an option, so a value is to be taken once for each option.
  if (at_ + 1 >= argc_) {
    fail("option " + name_ + " needs a value");
    return false;
  }
  *out = argv_[++at_];
  return true;
}

bool ToolOptions::number(long lo, long hi, long* out) {
  std::string text;
  if (!value(&text)) return false;
  if (!parseNumber(text, lo, hi, out)) {
    fail(name_ + " must be a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
         ": " + text);
    return false;
  }
  return true;
}

// The bounds must fit an int; the cast then loses nothing.
bool ToolOptions::number(long lo, long hi, int* out) {
  long v = 0;
  if (!number(lo, hi, &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ToolOptions::real(double lo, double hi, double* out) {
  std::string text;
  if (!value(&text)) return false;
  if (!parseReal(text, lo, hi, out)) {
    char range[64];
    snprintf(range, sizeof range, "%g to %g", lo, hi);
    fail(name_ + " must be a number from " + range + ": " + text);
    return false;
  }
  return true;
}

bool ToolOptions::rate(double hi, double* out) {
  std::string text;
  if (!value(&text)) return false;
  double v = 0;
  if (!parseReal(text, 0, hi, &v)) {
    char range[64];
    snprintf(range, sizeof range, "0 to %g", hi);
    fail(name_ + " must be a number from " + range + ": " + text);
    return false;
  }
  // The range check lets 1e-7 through, as it lies above 0; this one refuses it.
  if (rateTooSmall(v)) {
    fail(rateTooSmallText(name_, text));
    return false;
  }
  *out = v;
  return true;
}

namespace {

bool validAddress(const std::string& text) {
  in_addr a;
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool validGroupAddress(const std::string& text) {
  in_addr a;
  // IN_MULTICAST tests a host-order address, hence ntohl().
  return text.empty() ||
         (inet_pton(AF_INET, text.c_str(), &a) == 1 && IN_MULTICAST(ntohl(a.s_addr)));
}

}  // namespace

bool ToolOptions::checked(bool (*valid)(const std::string&), const char* mustBe, std::string* out) {
  std::string text;
  if (!value(&text)) return false;
  if (!valid(text)) {
    fail(name_ + " must be " + mustBe + ": " + text);
    return false;
  }
  *out = text;
  return true;
}

bool ToolOptions::bindAddress(std::string* out) {
  return checked(validBindAddress,
                 "a dotted IPv4 address (127.0.0.1 for this host only, 0.0.0.0 for every "
                 "interface)",
                 out);
}

bool ToolOptions::address(std::string* out) {
  return checked(validAddress, "a dotted IPv4 address", out);
}

bool ToolOptions::groupAddress(std::string* out) {
  return checked(validGroupAddress,
                 "a dotted IPv4 multicast address (224.0.0.0 to 239.255.255.255), or empty for "
                 "broadcast",
                 out);
}

bool ToolOptions::daemon(std::string* out) {
  std::string text;
  if (!value(&text)) return false;
  // A host the bus client cannot read is named so, as the library names it.
  const size_t colon = text.compare(0, 4, "tcp:") == 0 ? text.find(':', 4) : std::string::npos;
  // The search began behind "tcp:", so colon - 4 is the length of the host: for "tcp:ab:7500"
  // colon is 6 and the host has 2 characters.
  if (colon != std::string::npos && colon - 4 > kDaemonHostMax) {
    fail(name_ + " " + text + ": the host is longer than " + std::to_string(kDaemonHostMax) +
         " characters");
    return false;
  }
  if (!validDaemon(text)) {
    fail(name_ + " must be tcp:PORT or tcp:HOST:PORT with PORT from 1 to 65535: " + text);
    return false;
  }
  *out = text;
  return true;
}

bool ToolOptions::flag() {
  if (!hasInline_) return true;
  fail("option " + name_ + " takes no value");
  return false;
}

// Shows the argument as typed, with any "=value". Call it before value(), which can move at_ off
// the option.
void ToolOptions::unknown() { fail(std::string("unknown option ") + argv_[at_] + " (see --help)"); }

void ToolOptions::fail(const std::string& text) {
  // The first error stands; a later one does not replace it.
  if (error_.empty()) error_ = text;
}

bool parseNumber(const std::string& text, long lo, long hi, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol() tells an overflow only by errno and does not reset it, so a stale ERANGE would refuse
  // a good number. Text without digits leaves end at its start, and the test of *end refuses it.
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parseReal(const std::string& text, double lo, double hi, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = strtod(text.c_str(), &end);
  // Written as a negated "in range" because a NaN compares false with both bounds; v < lo || v >
  // hi would let it pass.
  if (*end != '\0' || errno == ERANGE || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

bool rateTooSmall(double rate) { return rate > 0 && rate < kMinRate; }

std::string rateTooSmallText(const std::string& name, const std::string& text) {
  char least[32];
  snprintf(least, sizeof least, "%g", kMinRate);
  return name + " is too small to schedule (0 for none, else at least " + least + "): " + text;
}

bool validBindAddress(const std::string& address) {
  in_addr a;
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) != 127 || address == "127.0.0.1";
}

bool validDaemon(const std::string& daemon) {
  if (daemon.compare(0, 4, "tcp:") != 0) return false;
  // The host, when there is one, runs to the next ':'; the port is the rest.
  const std::string rest = daemon.substr(4);
  const size_t colon = rest.find(':');
  // The bus client reads a host of kDaemonHostMax characters at most.
  if (colon == 0 || (colon != std::string::npos && colon > kDaemonHostMax)) return false;
  const std::string port = colon == std::string::npos ? rest : rest.substr(colon + 1);
  long value = 0;
  // The digits are checked here because strtol() would pass over leading blanks and a sign. The
  // size limit also refuses zero padding such as "007500", and a second ':' fails as a non-digit.
  return port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5 &&
         parseNumber(port, 1, 65535, &value);
}

long freePort(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  long port = 0;
  socklen_t len = sizeof a;
  // Binding to port 0 makes the system choose, and getsockname() writes its choice back into a.
  // The socket is closed before the return, so the caller can bind the port itself.
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::string listenRefusal(const std::string& address, long port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
    return "not a port at a dotted IPv4 address";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return strerror(errno);
  // As servers bind: a port left in TIME_WAIT by a closed one is no refusal.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  std::string why;
  // listen() is tried too, since with SO_REUSEADDR a bind can succeed on a port where listening is
  // still refused. The reason is copied before close(), which may change errno.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0)
    why = strerror(errno);
  close(fd);
  return why;
}

std::string listenFailure(const std::string& address, long port, const std::string& qualifier,
                          const std::string& libraryText) {
  std::string why = listenRefusal(address, port);
  if (why.empty()) {
    // The last line of the listening layer's text that says anything.
    size_t end = libraryText.find_last_not_of(" \t\r\n");
    if (end != std::string::npos) {
      const size_t begin = libraryText.find_last_of('\n', end);
      // For "socket\nin use\n" end is 12 and begin is 6, so 6 characters from index 7 are taken:
      // "in use". With no newline before the text, it starts at 0.
      why = libraryText.substr(begin == std::string::npos ? 0 : begin + 1,
                               end - (begin == std::string::npos ? 0 : begin + 1) + 1);
    }
  }
  if (why.empty()) why = "refused";
  return "cannot listen on " + address + ":" + std::to_string(port) + qualifier + ": " + why;
}

std::string socketAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

#ifndef QMX_TOOLS_SOURCE_DIR
#define QMX_TOOLS_SOURCE_DIR ""
#endif

std::string sampleFile(const std::string& relative) {
  if (access(relative.c_str(), F_OK) == 0 || relative.empty() || relative[0] == '/')
    return relative;
  const std::string source = std::string(QMX_TOOLS_SOURCE_DIR) + "/" + relative;
  // With an empty source directory the joined path would start at the filesystem root, so the
  // second lookup is skipped.
  if (QMX_TOOLS_SOURCE_DIR[0] != '\0' && access(source.c_str(), F_OK) == 0) return source;
  return relative;
}

std::string sampleFileWhere(const std::string& relative) {
  if (QMX_TOOLS_SOURCE_DIR[0] == '\0') return relative;
  return relative + " here, else " + QMX_TOOLS_SOURCE_DIR + "/" + relative;
}

std::vector<std::string> takeLines(std::string* pending, bool ended) {
  std::vector<std::string> lines;
  size_t from = 0;
  // For "a\nbc" this yields "a" and leaves "bc" pending until its newline arrives or the input
  // ends. Empty lines are returned as well.
  for (size_t nl; (nl = pending->find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(pending->substr(from, nl - from));
  pending->erase(0, from);
  // Whoever wrote "quit" as the end of its input, without a newline, meant it.
  if (ended && !pending->empty()) {
    lines.push_back(*pending);
    pending->clear();
  }
  return lines;
}

ControlLines::ControlLines(std::string program, Handler handler, int fd)
    : program_(std::move(program)), handler_(std::move(handler)), fd_(fd) {}

bool ControlLines::read() {
  if (fd_ < 0) return false;
  pollfd p = {fd_, POLLIN, 0};
  // A zero timeout keeps the caller's loop from blocking. One call reads at most 512 bytes; the
  // rest waits for the next call.
  if (poll(&p, 1, 0) <= 0) return true;
  char buf[512];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  // End of file and a lasting read error are treated alike: the descriptor is forgotten, not
  // closed, and what is pending is handled as a last line.
  const bool ended = n <= 0;
  if (ended)
    fd_ = -1;
  else
    pending_.append(buf, static_cast<size_t>(n));
  for (const std::string& line : takeLines(&pending_, ended)) handle(line);
  return !ended;
}

void ControlLines::handle(const std::string& text) {
  const char* blanks = " \t\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return;
  // " drop now \r" reaches the handler as "drop now" and is answered with its first word, "drop
  // done".
  const std::string line = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  std::string why;
  if (handler_(line, &why))
    printf("%s: %s done\n", program_.c_str(), line.substr(0, line.find_first_of(blanks)).c_str());
  else
    printf("%s: %s\n", program_.c_str(),
           why.empty() ? ("unknown control line: " + line).c_str() : why.c_str());
  // Standard output to a pipe is buffered in blocks, so without this a driving program would wait
  // for its answer.
  fflush(stdout);
}

namespace {

// At file level because a signal handler gets no object; SignalPipe objects therefore share it.
int g_signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  // write() may change errno, and the interrupted code must find its own value again.
  int saved = errno;
  char b = static_cast<char>(sig);
  ssize_t r = write(g_signalPipe[1], &b, 1);
  (void)r;
  errno = saved;
}

}  // namespace

bool SignalPipe::install(std::initializer_list<int> signals, std::string* error) {
  // The pipe is made once; a further install() only adds signals to it. Being non-blocking, it
  // cannot hold up the handler when full, nor take() when empty.
  if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    *error = strerror(errno);
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : signals) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return true;
}

int SignalPipe::fd() const { return g_signalPipe[0]; }

// Gives one signal a call, in the order written, so a loop drains the pipe by calling until it
// returns 0.
int SignalPipe::take() {
  unsigned char sig = 0;
  if (g_signalPipe[0] < 0 || read(g_signalPipe[0], &sig, 1) != 1) return 0;
  return sig;
}

}  // namespace tools
}  // namespace qmx
