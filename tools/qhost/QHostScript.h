// The harness's command language: q-like lines that call the front's entry
// points, and lines that play the host loop.
//
//   init[`x]  init["x"]  ssub[`IDN;`IBM.N`VOD.L]  sub[`A]  usub[`A]  ussub[`IDN;0#`]
//                      call an entry point with q literals (see qhost::parse);
//                      prints "<call> -> <result>" (an error as 'text; a
//                      q error counts as a failed line)
//   run MS | wait MS   play the host loop for MS milliseconds
//   until N WHAT [MS]  play the loop until N more WHAT arrived (records or
//                      updates: records delivered to f; answers: records
//                      and stt calls; f, stt, rec, dis: calls), at most MS
//                      milliseconds (default 10000);
//                      prints "until ...: reached" or "until ...: timed out"
//   undef NAME | def NAME   make the q function NAME undefined / defined again
//   echo TEXT          print TEXT
//   stats              print the counters
//   quit               stop reading commands
//   exit [CODE]        end the process at once with exit(CODE) (default 0), as
//                      q's exit does: from inside a callback when run there
//   inside NAME [`ITEM] COMMAND
//                      the next call of the q function NAME (f, stt, rec or
//                      dis; with `ITEM the next one that names the item: stt
//                      for it, or f with it among its items in field mode)
//                      runs COMMAND inside it, once, after the call is printed
//   # ...              a remark; blank lines are skipped
//
// Each call of f, stt, rec and dis is printed as one line in q form
// ("f[`A`B;(\"..\";\"..\")]", "stt[`A;`text;2i]", "rec[]"), unless quiet.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "front/QEntryPoints.h"
#include "qhost/QHost.h"

namespace qmx {
namespace qhost {

// The front's entry points, one field for each of the list
// (front/QEntryPoints.h).
struct EntryPoints {
#define QHOST_ENTRY_FIELD(name, rank) front::QEntryFn<rank> name = nullptr;
  QMX_Q_ENTRY_POINTS(QHOST_ENTRY_FIELD)
#undef QHOST_ENTRY_FIELD
};

// Finds every entry point in `lib` (a handle from dlopen); false, with the
// name of the first one it lacks in *missing, when one is not there.
inline bool resolveEntryPoints(void* lib, EntryPoints* out, std::string* missing) {
#define QHOST_RESOLVE(name, rank)                                         \
  out->name = reinterpret_cast<front::QEntryFn<rank>>(dlsym(lib, #name)); \
  if (!out->name) {                                                       \
    *missing = #name;                                                     \
    return false;                                                         \
  }
  QMX_Q_ENTRY_POINTS(QHOST_RESOLVE)
#undef QHOST_RESOLVE
  return true;
}

struct ScriptOptions {
  bool quiet = false;  // count the q calls, print none of them
  size_t width = 0;    // cut printed call lines to this many characters (0: whole)
  FILE* out = stdout;
};

class ScriptRunner {
 public:
  // Installs the observer that prints the q calls (and turns recording off).
  ScriptRunner(EntryPoints entries, ScriptOptions options);
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Runs one line. False when the line was refused, an entry point answered
  // with a q error, or an "until" timed out (counted in failures()).
  bool runLine(const std::string& line);
  // Reads lines from fd as they come and runs them, playing the host loop
  // while it waits; ends at end of input or "quit". False when a line failed.
  bool runStream(int fd);
  bool quitAsked() const { return quit_; }
  int failures() const { return failures_; }
  // One line of counters: f calls, records, stt, rec, dis, callbacks and the
  // longest one, objects alive, faults.
  std::string summary() const;

 private:
  bool callEntry(const std::string& line, const std::string& name, const std::string& args);
  void print(const std::string& line);

  // Runs the first command waiting (inside) for this call of `name`.
  void runInside(const std::string& name, const std::vector<K>& args);

  // A command to run inside a call of a q function.
  struct Inside {
    std::string function;
    std::string item;  // "": any call of the function
    std::string command;
  };

  EntryPoints entries_;
  ScriptOptions options_;
  int failures_ = 0;
  bool quit_ = false;
  std::vector<Inside> inside_;
};

// Splits "a;b;(c;d)" at the semicolons outside brackets and strings.
std::vector<std::string> splitArguments(const std::string& text);

}  // namespace qhost
}  // namespace qmx
