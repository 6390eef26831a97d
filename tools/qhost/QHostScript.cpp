/*
 * Runs a line-based script against the q entry points. runStream gathers lines from a descriptor,
 * runLine picks the command, and callEntry parses a bracketed call's arguments and prints its
 * result. The observer set by the constructor comes in from the other side: observe prints the
 * callback, feeds the follower, spends the configured cost and may then run one armed command
 * through runLine, so runLine can be entered again while an outer line is still in progress. A
 * failing line is counted and the script goes on; quit only sets a flag that runStream tests.
 */
#include "qhost/QHostScript.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

namespace qmx {
namespace qhost {
namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Takes a whole decimal number of zero or more; "12x", "-1" and an empty string are refused and
// leave *v as it was. strtol sets errno on overflow but does not clear it on success, hence the
// reset before the call.
bool toNumber(const std::string& s, long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long n = strtol(s.c_str(), &end, 10);
  if (*end || errno || n < 0) return false;
  *v = n;
  return true;
}

// Calls an entry point with the arguments of its rank.
Value callWith(K (*fn)(K), const std::vector<K>& args) { return call(fn, args[0]); }
// The type of the entry point selects the overload. args[1] is read unchecked, so the caller must
// have compared the argument count with the rank first.
Value callWith(K (*fn)(K, K), const std::vector<K>& args) { return call(fn, args[0], args[1]); }

bool knownCounter(const std::string& what) {
  return what == "records" || what == "updates" || what == "answers" || what == "f" ||
         what == "stt" || what == "rec" || what == "dis" || what == "told" || what == "untold";
}

int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Holds the calling thread for `us` microseconds, spinning or asleep.
void spend(int64_t us, bool sleeps) {
  if (us <= 0) return;
  if (sleeps) {
    // Whole seconds and the rest in nanoseconds: 1500000 us becomes 1 s and 500000000 ns. When a
    // signal interrupts the sleep, nanosleep writes the time left into the same struct, so the
    // loop sleeps for the remainder and not the full time again.
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return;
  }
  const int64_t end = steadyUs() + us;
  while (steadyUs() < end) {
  }
}

}  // namespace

// Splits at semicolons outside strings and brackets, keeping the text of each part untouched:
// a;(b;c);"x;y" gives the three parts a, (b;c) and "x;y". There is one part more than there are
// splitting semicolons, so empty text gives one empty part, which lets f[] count as a call with
// one argument.
std::vector<std::string> splitArguments(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      cur += c;
      // An escaped character is copied together with its backslash, so \" does not end the string.
      if (c == '\\' && i + 1 < text.size())
        cur += text[++i];
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') --depth;
    if (c == ';' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(cur);
  return out;
}

ScriptRunner::ScriptRunner(EntryPoints entries, ScriptOptions options)
    : entries_(entries), options_(options) {
  setRecording(false);
  // The lambda holds this object's address, so the runner must stay in place while it is
  // installed; the destructor takes it out.
  setObserver([this](const std::string& name, const std::vector<K>& args) { observe(name, args); });
}

void ScriptRunner::observe(const std::string& name, const std::vector<K>& args) {
  if (!options_.quiet) {
    std::string line = name + "[";
    for (size_t i = 0; i < args.size(); ++i) line += (i ? ";" : "") + format(args[i]);
    print(line + "]");
  }
  // f[items;records] in field mode, f[records] in string mode.
  K records = name == "f" && !args.empty() ? args.back() : nullptr;
  if (records != nullptr && records->t == KQ_LIST) {
    // Only the two-argument form names the items. Without them the follower gets nothing, but the
    // cost below is still spent.
    K items = args.size() == 2 && args[0]->t == KQ_SYMBOLS ? args[0] : nullptr;
    if (follower_.active() && items != nullptr) {
      // Stops at the shorter of the two lists, and skips null slots and records that are not
      // character vectors.
      for (long long i = 0; i < records->n && i < items->n; ++i) {
        K r = kqObjects(records)[i];
        if (r != nullptr && r->t == KQ_CHARS)
          follower_.record(kqSymbols(items)[i], reinterpret_cast<const char*>(kqBytes(r)),
                           static_cast<size_t>(r->n));
      }
    }
    // The cost is per record, not per call: with fcost 200, a call bringing 3 records holds the
    // thread for 600 us. It is spent before an armed command runs.
    spend(options_.fCostUs * records->n, options_.fCostSleeps);
  } else if (name == "stt" && args.size() == 3 && args[0]->t == KQ_SYMBOL && args[2]->t == KQ_INT) {
    follower_.status(args[0]->s, args[2]->i);
  } else if (name == "dis") {
    follower_.lost();
  }
  // Comes last, so an armed command such as stats or until already sees this callback in the
  // follower's counts.
  if (!inside_.empty()) runInside(name, args);
}

size_t ScriptRunner::counter(const std::string& what) const {
  if (what == "records" || what == "updates") return countRecords();
  // What the items were answered: records delivered and statuses told.
  if (what == "answers") return countRecords() + countCalls("stt");
  if (what == "told") return follower_.counts().toldJumps;
  if (what == "untold") return follower_.counts().untoldJumps;
  return countCalls(what);
}

void ScriptRunner::runInside(const std::string& name, const std::vector<K>& args) {
  // An entry without an item matches any call of its function. With an item, stt is matched by its
  // first argument and f by a search of its item list; f with one argument, rec and dis carry
  // nothing to compare, so such an entry stays armed.
  auto names = [&](const Inside& in) {
    if (in.function != name) return false;
    if (in.item.empty()) return true;
    if (args.empty() || args[0] == nullptr) return false;
    K x = args[0];
    if (name == "stt") return x->t == KQ_SYMBOL && x->s != nullptr && in.item == x->s;
    if (name != "f" || args.size() != 2 || x->t != KQ_SYMBOLS) return false;
    for (long long i = 0; i < x->n; ++i)
      if (kqSymbols(x)[i] != nullptr && in.item == kqSymbols(x)[i]) return true;
    return false;
  };
  for (auto it = inside_.begin(); it != inside_.end(); ++it) {
    if (!names(*it)) continue;
    // Taken off first: the command may call into the library, which may
    // call q again.
    const std::string command = it->command;
    inside_.erase(it);
    runLine(command);
    // At most one command runs per callback, the earliest armed that matches. Going on with the
    // loop would also be invalid: the erase, and any inside line the command itself runs,
    // invalidate the iterator.
    return;
  }
}

ScriptRunner::~ScriptRunner() { setObserver(nullptr); }

void ScriptRunner::print(const std::string& line) {
  // The width counts bytes and includes the dots: at width 10 a longer line keeps 7 bytes plus
  // "...". A width of 3 or less turns cutting off.
  if (options_.width > 3 && line.size() > options_.width) {
    std::string cut = line.substr(0, options_.width - 3) + "...";
    fprintf(options_.out, "%s\n", cut.c_str());
  } else {
    fprintf(options_.out, "%s\n", line.c_str());
  }
  fflush(options_.out);
}

bool ScriptRunner::callEntry(const std::string& line, const std::string& name,
                             const std::string& argText) {
  std::vector<std::string> parts = splitArguments(argText);
  // The name must be a known entry point, since the lookup is dereferenced here; runLine checks
  // that before calling.
  if (parts.size() != static_cast<size_t>(front::findQEntryPoint(name.c_str())->rank)) {
    print(line + " -> 'rank");
    return false;  // q's own error for a call of the wrong rank
  }
  std::vector<K> args;
  for (const std::string& p : parts) {
    std::string error;
    // f[] passes the generic null, as q does.
    K x = trim(p).empty() ? parse("::", &error) : parse(p, &error);
    if (!x) {
      // The arguments parsed so far were not passed to any call, so they are released here;
      // otherwise they would stay among the live objects.
      for (K a : args) r0(a);
      fprintf(options_.out, "qhost: %s: %s\n", line.c_str(), error.c_str());
      fflush(options_.out);
      return false;
    }
    args.push_back(x);
  }
  Value result;
// Expands to one name comparison per listed entry point, each passing the member of the same name
// to the callWith overload that fits its type.
#define QHOST_CALL(entry, rank) \
  if (name == #entry) result = callWith(entries_.entry, args);
  QMX_Q_ENTRY_POINTS(QHOST_CALL)
#undef QHOST_CALL
  print(line + " -> " + format(result));
  // A q error is a refusal: a script's status tells that a call failed.
  return !result.isError();
}

bool ScriptRunner::runLine(const std::string& raw) {
  std::string line = trim(raw);
  if (line.empty() || line[0] == '#') return true;
  std::istringstream words(line);
  std::string cmd;
  words >> cmd;
  bool ok = true;
  size_t bracket = line.find('[');
  // Tested before the bracket form, because the command to arm may itself be a call ending in ']'.
  // It is stored as text and is not checked until it runs.
  if (cmd == "inside") {
    Inside in;
    words >> in.function;
    std::string rest;
    std::getline(words, rest);
    rest = trim(rest);
    if (!rest.empty() && rest[0] == '`') {
      // For "`ABC echo hi" the blank is at 4, so the item is the 3 characters ABC and the command
      // is "echo hi".
      const size_t end = rest.find_first_of(" \t");
      in.item = rest.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      rest = end == std::string::npos ? "" : trim(rest.substr(end));
    }
    in.command = rest;
    const bool known =
        in.function == "f" || in.function == "stt" || in.function == "rec" || in.function == "dis";
    if (!known || in.command.empty()) {
      fprintf(options_.out, "qhost: %s: use inside f|stt|rec|dis [`ITEM] COMMAND\n", line.c_str());
      ok = false;
    } else {
      inside_.push_back(in);
    }
  } else if (bracket != std::string::npos && line.back() == ']') {
    // A line that has a '[' and ends in ']' is taken as a call before the commands below are
    // considered.
    std::string name = trim(line.substr(0, bracket));
    if (front::findQEntryPoint(name.c_str())) {
      // Drops the name and both brackets: f[a;b] has its bracket at 1 and length 6, leaving the 3
      // characters a;b.
      ok = callEntry(line, name, line.substr(bracket + 1, line.size() - bracket - 2));
    } else {
      fprintf(options_.out, "qhost: %s: unknown entry point %s\n", line.c_str(), name.c_str());
      ok = false;
    }
  } else if (cmd == "run" || cmd == "wait" || cmd == "block") {
    std::string ms;
    long n = 0;
    words >> ms;
    if (!toNumber(ms, &n)) {
      fprintf(options_.out, "qhost: %s: needs milliseconds\n", line.c_str());
      ok = false;
    } else if (cmd == "block") {
      spend(static_cast<int64_t>(n) * 1000, true);  // q's thread held: no loop
    } else {
      runFor(static_cast<int>(n));
    }
  } else if (cmd == "fcost") {
    std::string us, how = "busy";
    long n = 0;
    words >> us;
    if (!(words >> how)) how = "busy";
    if (!toNumber(us, &n) || (how != "busy" && how != "sleep")) {
      fprintf(options_.out, "qhost: %s: use fcost US [busy|sleep]\n", line.c_str());
      ok = false;
    } else {
      options_.fCostUs = n;
      options_.fCostSleeps = how == "sleep";
    }
  } else if (cmd == "follow") {
    std::string field, step = "1";
    long n = 0;
    words >> field;
    if (!(words >> step)) step = "1";
    if (field == "off") {
      follower_.start("", 1);
    } else if (field.empty() || !toNumber(step, &n) || n < 1) {
      fprintf(options_.out, "qhost: %s: use follow FIELD [STEP] (STEP 1 or more), or follow off\n",
              line.c_str());
      ok = false;
    } else {
      follower_.start(field, n);
    }
  } else if (cmd == "until") {
    std::string count, what, ms = "10000";
    long n = 0, limit = 0;
    words >> count >> what;
    if (!(words >> ms)) ms = "10000";
    if (!toNumber(count, &n) || !knownCounter(what) || !toNumber(ms, &limit)) {
      fprintf(options_.out,
              "qhost: %s: use until N records|updates|answers|f|stt|rec|dis|told|untold [MS]\n",
              line.c_str());
      ok = false;
    } else {
      // The count is relative to the moment the line starts: with 40 records already in, "until 10
      // records" waits for 50. A timeout makes the line fail.
      size_t target = counter(what) + static_cast<size_t>(n);
      auto start = std::chrono::steady_clock::now();
      ok = runUntil([&] { return counter(what) >= target; }, static_cast<int>(limit));
      long took = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
      fprintf(options_.out, "until %ld %s: %s (%ld ms)\n", n, what.c_str(),
              ok ? "reached" : "timed out", took);
      fflush(options_.out);
    }
  } else if (cmd == "undef" || cmd == "def") {
    std::string name;
    words >> name;
    if (name.empty()) {
      fprintf(options_.out, "qhost: %s: needs a function name\n", line.c_str());
      ok = false;
    } else {
      setDefined(name, cmd == "def");
    }
  } else if (cmd == "echo") {
    print(trim(line.substr(4)));
  } else if (cmd == "stats") {
    print(summary());
    if (follower_.active()) print(followLine());
  } else if (cmd == "quit" || line == "\\\\") {
    quit_ = true;
  } else if (cmd == "exit") {
    std::string code = "0";
    long n = 0;
    words >> code;
    if (!toNumber(code, &n)) {
      fprintf(options_.out, "qhost: %s: needs an exit code\n", line.c_str());
      ok = false;
    } else {
      print("exit " + std::to_string(n));
      fflush(nullptr);
      std::exit(static_cast<int>(n));
    }
  } else {
    fprintf(options_.out, "qhost: unknown command: %s\n", line.c_str());
    ok = false;
  }
  // A command run inside a callback counts its own failure here, as runInside ignores the result;
  // the outer line's result is not affected.
  if (!ok) ++failures_;
  fflush(options_.out);
  return ok;
}

bool ScriptRunner::runStream(int fd) {
  bool ok = true;
  std::string pending;
  while (!quit_) {
    bool ready = false;
    pollOnce(50, fd, &ready);
    if (!ready) continue;
    char b[4096];
    ssize_t n = read(fd, b, sizeof b);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of input and read errors other than EINTR and EAGAIN both end the loop.
    if (n <= 0) break;
    pending.append(b, static_cast<size_t>(n));
    size_t nl;
    // A read may bring several lines or part of one; the unfinished tail waits in pending for the
    // next read. quit_ is tested again so that lines behind a quit in the same read do not run.
    while (!quit_ && (nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // runLine stands on the left of && so that it still runs after an earlier line has failed.
      ok = runLine(line) && ok;
    }
  }
  // The last line may lack a newline.
  if (!quit_ && !pending.empty()) ok = runLine(pending) && ok;
  return ok;
}

std::string ScriptRunner::summary() const {
  char b[320];
  snprintf(b, sizeof b,
           "qhost: f calls %zu, records %zu, stt %zu, rec %zu, dis %zu, callbacks %zu, "
           "longest callback %.3f ms, objects alive %zu, faults %zu",
           countCalls("f"), countRecords(), countCalls("stt"), countCalls("rec"), countCalls("dis"),
           callbacksMade(), longestCallbackNs() / 1e6, liveObjects(), faultCount());
  // Copied out before the buffer is reused for the jump counts.
  std::string out = b;
  if (follower_.active()) {
    const FollowCounts& c = follower_.counts();
    snprintf(b, sizeof b, ", jumps told %llu, untold %llu",
             static_cast<unsigned long long>(c.toldJumps),
             static_cast<unsigned long long>(c.untoldJumps));
    out += b;
  }
  return out;
}

std::string ScriptRunner::followLine() const {
  const FollowCounts& c = follower_.counts();
  char b[320];
  snprintf(
      b, sizeof b,
      "qhost: follow %s step %lld: records %llu (%llu without it), jumps told %llu "
      "(%llu missing), untold %llu (%llu missing)",
      follower_.field().c_str(), static_cast<long long>(follower_.step()),
      static_cast<unsigned long long>(c.records), static_cast<unsigned long long>(c.withoutField),
      static_cast<unsigned long long>(c.toldJumps), static_cast<unsigned long long>(c.toldMissing),
      static_cast<unsigned long long>(c.untoldJumps),
      static_cast<unsigned long long>(c.untoldMissing));
  std::string line = b;
  // Appended to the string, so the list is not bound by the buffer's size.
  for (const std::string& seen : follower_.untoldSeen()) line += "; untold " + seen;
  return line;
}

}  // namespace qhost
}  // namespace qmx
