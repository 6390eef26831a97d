// What every stand-in program of this repository does alike: read its
// command line ("--name value", "--name=value", "--help"), check the
// numbers and addresses it is given, answer the control lines of its
// standard input, turn signals into bytes on a pipe its main loop polls,
// and name the address a socket listens on.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace qmx {
namespace tools {

// The smallest rate a second a program schedules (one round in about 11.6
// days). A rate above 0 but under it has an interval too long to keep in
// the microseconds or nanoseconds a main loop counts in: it is refused
// rather than overflowing into a round every tick.
constexpr double kMinRate = 1e-6;

// Walks a program's options in order. A typical loop:
//   ToolOptions args(argc, argv);
//   while (args.next()) {
//     if (args.help()) return 1;
//     if (args.is("--port")) { if (!args.number(0, 65535, &port)) break; }
//     else { args.unknown(); break; }
//   }
//   if (!args.error().empty()) ...
class ToolOptions {
 public:
  ToolOptions(int argc, const char* const* argv);

  // Moves to the next option; false when none is left or after an error.
  bool next();
  // "--help" or "-h".
  bool help() const { return name_ == "--help" || name_ == "-h"; }
  bool is(const char* name) const { return name_ == name; }
  const std::string& name() const { return name_; }

  // The option's value: given after "=", or the next argument. False, with
  // the error set, when there is none.
  bool value(std::string* out);
  // The value as a whole decimal number from lo to hi.
  bool number(long lo, long hi, long* out);
  bool number(long lo, long hi, int* out);
  // The value as a decimal number (a fraction allowed) from lo to hi.
  bool real(double lo, double hi, double* out);
  // The value as a rate a second: 0 (none) or from kMinRate to hi; a rate
  // above 0 and under kMinRate is refused with rateTooSmall().
  bool rate(double hi, double* out);
  // The value as a dotted IPv4 address to listen on.
  bool bindAddress(std::string* out);
  // The value as a dotted IPv4 address of this host to send from or join
  // with (an interface, not a listening address: see bindAddress()).
  bool address(std::string* out);
  // The value as a dotted IPv4 multicast group, or "" for broadcast.
  bool groupAddress(std::string* out);
  // The value as a bus daemon to join (see validDaemon()).
  bool daemon(std::string* out);
  // An option that takes no value was given one ("--quiet=1").
  bool flag();
  // Records "unknown option ... (see --help)" for the current option.
  void unknown();
  // Records an error of the program's own about the current option.
  void fail(const std::string& text);

  const std::string& error() const { return error_; }

 private:
  // The value when `valid` takes it; else the error "<option> must be
  // <mustBe>: <value>".
  bool checked(bool (*valid)(const std::string&), const char* mustBe, std::string* out);

  int argc_;
  const char* const* argv_;
  int at_ = 0;
  std::string name_;
  std::string inline_;
  bool hasInline_ = false;
  std::string error_;
};

// Whole decimal number from lo to hi, nothing else in the text.
bool parseNumber(const std::string& text, long lo, long hi, long* out);
// Decimal number, a fraction allowed, from lo to hi, nothing else in the
// text ("nan" is in no range).
bool parseReal(const std::string& text, double lo, double hi, double* out);
// Whether `rate` (a second, already in range) is above 0 and under kMinRate.
bool rateTooSmall(double rate);
// The refusal of such a rate given as `text` for option `name`.
std::string rateTooSmallText(const std::string& name, const std::string& text);

// True when `address` is one a server can listen on: a dotted IPv4 address
// that is "127.0.0.1" or outside 127.0.0.0/8 (the socket layer would widen
// any other loopback address to every interface).
bool validBindAddress(const std::string& address);

// True when `daemon` names a bus daemon a client can join: "tcp:PORT" or
// "tcp:HOST:PORT" with PORT from 1 to 65535 and a HOST of 127 characters at
// most. The bus client refuses other texts at each join, and nothing
// answers on port 0: a program that joins again until it succeeds would
// retry them for ever. The bus client's "-"
// (no daemon) is refused too: every program here joins the bus to be heard
// or to hear, and without a daemon it would do neither, saying nothing of it.
bool validDaemon(const std::string& daemon);
// The longest bus daemon host the bus client reads.
constexpr size_t kDaemonHostMax = 127;

// A port no socket of this host is bound to on `address` now, as the
// system chooses one for port 0; 0 when none can be had. A program that
// must name its port before it listens (in its configuration, in the names
// of local sockets) takes it for "--port 0".
long freePort(const std::string& address = "127.0.0.1");

// Why a TCP port cannot be listened on at `address` now, as the system
// says it ("Address already in use"), or "" when a listening socket can be
// had there at this moment. A server whose listening layer keeps the
// system's reason to itself tells the reason of a failed listen by this.
std::string listenRefusal(const std::string& address, long port);

// The one line a server says when it cannot listen, as every program here
// says it: "cannot listen on ADDRESS:PORT<qualifier>: REASON", REASON as
// listenRefusal() tells it, else the last line of `libraryText` (what a
// listening layer printed, perhaps many lines), else "refused".
std::string listenFailure(const std::string& address, long port, const std::string& qualifier,
                          const std::string& libraryText);

// "address:port" of the socket's own end, or "" when it has none.
std::string socketAddress(int fd);

// A sample file of the repository, such as "etc/lynxprov.cfg": `relative`
// under the current directory when it is there, else under the source tree
// the program was built from when it is there, else `relative` itself (so
// an error names it).
std::string sampleFile(const std::string& relative);
// Where sampleFile() looks, for --help: "etc/x.cfg here, else /src/etc/x.cfg".
std::string sampleFileWhere(const std::string& relative);

// Takes the whole lines (without their newlines) out of `pending`, what a
// program has read of its input so far, in order. Once the input has
// `ended`, a last line without its newline is a line all the same: it is
// taken too, and `pending` is left empty.
std::vector<std::string> takeLines(std::string* pending, bool ended);

// The control lines a program reads on a descriptor (its standard input).
// Each line, stripped of the blanks and carriage return around it, goes to
// the program's handler, and is answered with one line on standard output:
// "<program>: <command> done" (the line's first word) when the handler did
// it, else "<program>: <why>", the handler's reason. A handler may print
// lines of its own (a status) before its answer. Blank lines are passed
// over. Whoever drives the program reads one answer for each line it sent.
class ControlLines {
 public:
  // Carries out one line; false, with *why saying what was wrong, when it
  // did nothing (a *why left empty: a command it does not know, answered
  // "unknown control line: <line>").
  using Handler = std::function<bool(const std::string& line, std::string* why)>;

  ControlLines(std::string program, Handler handler, int fd = 0);
  // The descriptor to poll for reading; -1 once its input has ended.
  int fd() const { return fd_; }
  // Reads what is waiting, without blocking, and handles each whole line
  // in it; false once the input has ended (it is not read again). A last
  // line the input ends without a newline after is handled as it ends.
  bool read();
  // Handles one line and answers it.
  void handle(const std::string& line);

 private:
  std::string program_;
  Handler handler_;
  int fd_;
  std::string pending_;
};

// Signals turned into bytes on a non-blocking pipe, so a main loop can poll
// for them beside its other descriptors; the handler only writes the byte.
// SIGPIPE is ignored. One per process.
class SignalPipe {
 public:
  // Installs the handler for `signals`; false with the reason otherwise.
  bool install(std::initializer_list<int> signals, std::string* error);
  // The descriptor to poll for reading.
  int fd() const;
  // The next signal noted, or 0 when none is waiting.
  int take();
};

}  // namespace tools
}  // namespace qmx
