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
//                      and stt calls; f, stt, rec, dis: calls; told,
//                      untold: jumps of the followed field), at most MS
//                      milliseconds (default 10000);
//                      prints "until ...: reached" or "until ...: timed out"
//   block MS           keep q's thread busy for MS milliseconds without
//                      playing the loop, as a q query does: nothing is
//                      dispatched meanwhile
//   fcost US [busy|sleep]  f spends US microseconds per record it is given
//                      on q's thread, spinning (busy, the default) or
//                      sleeping; 0 ends it
//   follow FIELD [STEP]  follow FIELD of each record f is given in field
//                      mode: a number is a field id of a field list
//                      record, a name a field of a self-describing message
//                      record; each item's value should go up by STEP
//                      (default 1) from one record to the next, and a
//                      larger rise is a jump: told when the item got an
//                      stt other than ok (1), or dis[] came, between the
//                      two records, else untold. Starts the counts afresh;
//                      "follow off" stops
//   undef NAME | def NAME   make the q function NAME undefined / defined again
//   echo TEXT          print TEXT
//   stats              print the counters (and those of follow, when on)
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
#include "qhost/QHostFollow.h"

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
  bool quiet = false;   // count the q calls, print none of them
  size_t width = 0;     // cut printed call lines to this many characters (0: whole)
  int64_t fCostUs = 0;  // what f spends per record (see fcost)
  bool fCostSleeps = false;
  FILE* out = stdout;
};

class ScriptRunner {
 public:
  // Installs the observer that prints the q calls, spends f's cost and
  // follows a field (and turns recording off).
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
  // longest one, objects alive, faults; and, while a field is followed, its
  // told and untold jumps.
  std::string summary() const;
  // What follow found so far.
  const FollowCounts& followed() const { return follower_.counts(); }

 private:
  bool callEntry(const std::string& line, const std::string& name, const std::string& args);
  void print(const std::string& line);
  // Sees every q call before its body runs: prints it, follows, spends f's cost.
  void observe(const std::string& name, const std::vector<K>& args);
  std::string followLine() const;
  size_t counter(const std::string& what) const;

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
  Follower follower_;
  std::vector<Inside> inside_;
};

// Splits "a;b;(c;d)" at the semicolons outside brackets and strings.
std::vector<std::string> splitArguments(const std::string& text);

}  // namespace qhost
}  // namespace qmx
