// qhost: a host for the front library, standing in for q. It loads the
// library with dlopen as q does, gives it the host functions (exported from
// this program), calls its entry points from the command line, a script or
// standard input, plays the descriptor loop the library registers with sd1,
// and prints each call of f, stt, rec and dis. Its exit code says whether the
// library leaked q objects or released one twice, or a command failed.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostScript.h"

#ifndef QHOST_DEFAULT_LIBRARY
// Has to be a string literal, because the usage text joins it at compile time. A name without a
// slash makes dlopen search the loader's usual places.
#define QHOST_DEFAULT_LIBRARY "libqmx.so"
#endif

using namespace qmx::qhost;

namespace {

// The exit statuses at its end are the ones main returns, so a change to either needs the other.
const char kUsage[] =
    "usage: qhost [options] [command ...]\n"
    "Loads the front library as q does and runs the commands given, then the\n"
    "script, or standard input when neither is given (also with --script -).\n"
    "\n"
    "options:\n"
    "  --lib PATH     the library to load (default " QHOST_DEFAULT_LIBRARY
    ")\n"
    "  --script FILE  run the commands of FILE ('-': standard input, read as\n"
    "                 lines arrive while the host loop keeps running)\n"
    "  --quiet        print no call of f, stt, rec or dis; only the counters\n"
    "  --width N      cut each printed call to N characters\n"
    "  --fcost US     f spends US microseconds per record on q's thread, busy\n"
    "                 (as the command fcost US)\n"
    "  --help         this text\n"
    "\n"
    "commands (one per argument or line):\n"
    "  init[`x]  init[\"x\"]  sub[`A`B]  usub[`A]  ssub[`SVC;`A`B]  ussub[`SVC;`A]\n"
    "                 call an entry point; arguments are q literals: `a `a`b ,`a\n"
    "                 0#` \"text\" 1i 1 1.5 1b :: () (x;y)\n"
    "  run MS         play the host loop for MS milliseconds (also: wait MS)\n"
    "  until N WHAT [MS]  play the loop until N more WHAT arrive: records (or\n"
    "                 updates: records delivered to f), answers (records and\n"
    "                 stt calls), f, stt, rec or dis (calls), told or untold\n"
    "                 (jumps of the followed field); at most MS\n"
    "                 milliseconds, default 10000\n"
    "  block MS       keep q's thread busy for MS milliseconds without playing\n"
    "                 the loop, as a q query does: nothing is dispatched\n"
    "  fcost US [busy|sleep]  f spends US microseconds per record it is given,\n"
    "                 spinning (default) or asleep; fcost 0 ends it\n"
    "  follow FIELD [STEP]  follow a field of each record f gets in field mode\n"
    "                 (a number: a field id of a field list record; a name: a\n"
    "                 field of a self-describing message record): each item's\n"
    "                 value should rise by STEP (default 1) a record; a larger\n"
    "                 rise is a jump, told when the item got an stt not ok or\n"
    "                 dis[] came between the two records, else untold; stats\n"
    "                 and the last line count them; follow off stops\n"
    "  undef NAME / def NAME  make the q function NAME undefined / defined\n"
    "  echo TEXT      print TEXT;  stats  print the counters;  quit  stop\n"
    "  exit [CODE]    end the process at once with exit(CODE), as q's exit\n"
    "                 does (inside a callback: from inside it)\n"
    "  inside NAME [`ITEM] COMMAND  the next call of f, stt, rec or dis (with\n"
    "                 `ITEM: the next stt of the item, or f with it among its\n"
    "                 items) runs COMMAND inside it, once\n"
    "\n"
    "Each call into q prints one line: f[`A`B;(\"..\";\"..\")] (field mode) or\n"
    "f[(\"..\")] (string mode), stt[`item;`text;2i], rec[], dis[].\n"
    "At the end a line of counters (also with --quiet), with the jumps of the\n"
    "followed field while one is followed.\n"
    "\n"
    "A command that fails does not stop the script: the commands after it run,\n"
    "and the exit status says that one failed.\n"
    "\n"
    "exit status: 0 clean; 1 the library leaked q objects or released one\n"
    "twice (listed on standard error); 2 bad option or library not loaded;\n"
    "3 a command was refused: an entry point answered with a q error ('type,\n"
    "a refused init, ...), a line qhost could not run, or an until timed out.\n";

// An empty script means that none was given, which differs from "-", standard input. Width 0
// leaves the printed calls whole.
struct Args {
  std::string library = QHOST_DEFAULT_LIBRARY;
  std::string script;
  bool quiet = false;
  size_t width = 0;
  long fCostUs = 0;
  std::vector<std::string> commands;
};

// Returns 0 to go on, 1 when help was asked for and -1 with a text in *error. Options and commands
// may be mixed, since a command doesn't end the options. The first help or bad option decides, and
// what follows it isn't looked at.
int parseArgs(int argc, char** argv, Args* a, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    // Takes the next argument whatever it looks like, even one starting with dashes. It advances
    // the loop's own i, so the value isn't read again as an option or command.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = s + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    if (s == "--help" || s == "-h") return 1;
    if (s == "--lib") {
      if (!value(&a->library)) return -1;
    } else if (s == "--script") {
      if (!value(&a->script)) return -1;
    } else if (s == "--quiet") {
      a->quiet = true;
    } else if (s == "--width") {
      std::string w;
      if (!value(&w)) return -1;
      char* end = nullptr;
      long n = strtol(w.c_str(), &end, 10);
      // Refuses an empty value, a negative one and one with anything after the digits: for "12x"
      // end points at the x. Zero is accepted and means no cutting.
      if (w.empty() || *end || n < 0) {
        *error = "--width must be a number of characters";
        return -1;
      }
      a->width = static_cast<size_t>(n);
    } else if (s == "--fcost") {
      std::string us;
      if (!value(&us)) return -1;
      char* end = nullptr;
      long n = strtol(us.c_str(), &end, 10);
      if (us.empty() || *end || n < 0) {
        *error = "--fcost must be a number of microseconds";
        return -1;
      }
      a->fCostUs = n;
    } else if (s.size() > 1 && s[0] == '-' && s[1] == '-') {
      *error = "unknown option " + s;
      return -1;
    } else {
      // Just two leading dashes mark an unknown option, so apart from -h an argument with a single
      // dash arrives here and is run as a command.
      a->commands.push_back(s);
    }
  }
  return 0;
}

}  // namespace

// Prepares the host, loads the library, runs the commands in order and then the script or standard
// input, prints the counters and finally looks for leaks. The order matters at both ends: the host
// must be ready before the library is loaded, and the leak check must follow the last call into
// it.
int main(int argc, char** argv) {
  Args args;
  std::string error;
  int parsed = parseArgs(argc, argv, &args, &error);
  if (parsed == 1) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (parsed < 0) {
    fprintf(stderr, "qhost: %s (see --help)\n", error.c_str());
    return 2;
  }
  // A write to a pipe or socket whose other end has closed then fails with EPIPE instead of ending
  // the process, for the library's connections as well.
  signal(SIGPIPE, SIG_IGN);
  // Comes before dlopen because loading a library already runs its initialisers.
  reset();  // this thread is q's main thread

  // RTLD_NOW makes a missing host function show up here as a load error and not in the middle of a
  // later call. RTLD_LOCAL keeps the library's names out of the global scope, so its entry points
  // are looked up through the handle.
  void* lib = dlopen(args.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "qhost: cannot load %s: %s\n", args.library.c_str(), dlerror());
    return 2;
  }
  EntryPoints entries;
  std::string missing;
  // One absent entry point is enough to stop, even when no command would use it.
  if (!resolveEntryPoints(lib, &entries, &missing)) {
    fprintf(stderr, "qhost: the library has no entry point %s\n", missing.c_str());
    return 2;
  }

  ScriptOptions options;
  options.quiet = args.quiet;
  options.width = args.width;
  // fCostSleeps keeps its default of false, so the cost given as an option is spent spinning;
  // sleeping needs the fcost command.
  options.fCostUs = args.fCostUs;
  bool ok = true;
  {
    // The block ends the runner's life before clean() is asked, so the check sees the state after
    // its clean-up.
    ScriptRunner runner(entries, options);
    for (const std::string& c : args.commands) {
      if (runner.quitAsked()) break;
      // The call stands on the left of && so that it runs even when an earlier command has failed.
      // The other way round, the first failure would skip the rest. The same holds for runStream
      // below.
      ok = runner.runLine(c) && ok;
    }
    if (!runner.quitAsked()) {
      // Standard input is read when asked for or when there is nothing else to run. With commands
      // and no script neither branch applies, and the program goes straight to the counters. A
      // quit among the commands skips the script too.
      if (args.script == "-" || (args.script.empty() && args.commands.empty())) {
        ok = runner.runStream(0) && ok;
      } else if (!args.script.empty()) {
        // O_CLOEXEC keeps the script's descriptor out of any program started while it is being
        // read.
        int fd = open(args.script.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          fprintf(stderr, "qhost: cannot open %s: %s\n", args.script.c_str(), strerror(errno));
          // Leaves without the counters or the leak check, although commands may already have run.
          return 2;
        }
        ok = runner.runStream(fd) && ok;
        close(fd);
      }
    }
    printf("%s\n", runner.summary().c_str());
    // Flushes the counters before the fault report goes to standard error, so the two stay in
    // order when both go to the same place.
    fflush(stdout);
  }
  // The library stays loaded: its toolkit is torn down by its own clean-up
  // when the process ends, as in q.
  if (!clean()) {
    // A leak or double release outranks a failed command: the status is 1 even when ok is false,
    // and 3 is returned just for a run whose objects balance.
    fputs(faultReport().c_str(), stderr);
    return 1;
  }
  return ok ? 0 : 3;
}
