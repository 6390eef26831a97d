// The q side the front calls into: k() with the fake q functions f, stt,
// rec and dis, their records and counters, and calls of entry points as q
// makes them.
#include <cstdarg>
#include <map>
#include <mutex>

#include "qhost/QHostInternal.h"

namespace qmx {
namespace qhost {
namespace {

// More arguments than any q function takes: a call that reaches it lost its
// terminating (K)0.
constexpr int kMaxArgs = 8;

struct Function {
  bool defined = true;
  Body body;
};

struct Functions {
  std::mutex mutex;
  std::map<std::string, Function> table;
  std::map<std::string, size_t> counts;
  size_t records = 0;
  bool recording = true;
  std::vector<Call> calls;
  Observer observer;
};

Functions& fns() {
  static Functions* f = new Functions;
  return *f;
}

void defaultsLocked(Functions& f) {
  f.table.clear();
  for (const char* n : {"f", "stt", "rec", "dis"}) f.table[n] = Function{};
}

bool validName(const std::string& n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  return true;
}

}  // namespace

namespace detail {
void resetFunctions() {
  Functions& f = fns();
  std::lock_guard<std::mutex> g(f.mutex);
  defaultsLocked(f);
  f.counts.clear();
  f.records = 0;
  f.recording = true;
  f.calls.clear();
  f.observer = nullptr;
}
}  // namespace detail

const std::vector<Call>& calls() { return fns().calls; }

void clearCalls() {
  Functions& f = fns();
  std::lock_guard<std::mutex> g(f.mutex);
  f.calls.clear();
}

void setRecording(bool on) {
  Functions& f = fns();
  std::lock_guard<std::mutex> g(f.mutex);
  f.recording = on;
}

size_t countCalls(const std::string& name) {
  Functions& f = fns();
  std::lock_guard<std::mutex> g(f.mutex);
  auto it = f.counts.find(name);
  return it == f.counts.end() ? 0 : it->second;
}

size_t countRecords() {
  Functions& f = fns();
  std::lock_guard<std::mutex> g(f.mutex);
  return f.records;
}

void setDefined(const std::string& name, bool defined) {
  Functions& f = fns();
  std::lock_guard<std::mutex> g(f.mutex);
  if (f.table.empty() && f.counts.empty()) defaultsLocked(f);
  f.table[name].defined = defined;
}

void setFunction(const std::string& name, Body body) {
  Functions& f = fns();
  std::lock_guard<std::mutex> g(f.mutex);
  if (f.table.empty() && f.counts.empty()) defaultsLocked(f);
  Function& fn = f.table[name];
  fn.defined = true;
  fn.body = std::move(body);
}

void setObserver(Observer observer) {
  Functions& f = fns();
  std::lock_guard<std::mutex> g(f.mutex);
  f.observer = std::move(observer);
}

// One q call by name: counts it, shows it to the observer, records it, runs
// the body and releases the arguments.
static K runQCall(const std::string& name, std::vector<K>& args) {
  Functions& f = fns();
  Function fn;
  bool known;
  Observer observer;
  bool recording;
  {
    std::lock_guard<std::mutex> g(f.mutex);
    if (f.table.empty() && f.counts.empty()) defaultsLocked(f);
    auto it = f.table.find(name);
    known = it != f.table.end() && it->second.defined;
    if (known) fn = it->second;
    ++f.counts[name];
    if (name == "f" && !args.empty() && args.back() && args.back()->t >= 0)
      f.records += static_cast<size_t>(args.back()->n);
    observer = f.observer;
    recording = f.recording;
  }
  if (observer) observer(name, args);
  if (recording) {
    Call c;
    c.name = name;
    for (K a : args) c.args.push_back(valueOf(a));
    std::lock_guard<std::mutex> g(f.mutex);
    f.calls.push_back(std::move(c));
  }
  K result;
  if (!known) {
    result = detail::errorObject(name.c_str());
  } else if (fn.body) {
    result = fn.body(args);
    if (!result) result = detail::newNull();
  } else {
    result = detail::newNull();
  }
  for (K a : args)
    if (a) detail::release(a, "k (argument)");
  return result;
}

// One q call by name, timed as the current callback's time in q. Shared by
// k() and the harness.
K callQ(const std::string& name, std::vector<K>& args) {
  if (!detail::callbackTimed()) return runQCall(name, args);
  detail::TimeInQ t;
  K last = args.empty() ? nullptr : args.back();
  if (last != nullptr && last->t >= 0) t.items = last->n;
  // The same order as the whole callback's (see pollOnce): the clock, then
  // the wait, at each end.
  t.startNs = detail::steadyNs();
  detail::noteQCallBegins();
  const int64_t waitStart = detail::threadRunQueueWaitNs();
  const detail::Usage usageStart = detail::threadUsage();
  t.cpuStartNs = detail::threadCpuNs();
  K result = runQCall(name, args);
  t.cpuNs = detail::threadCpuNs() - t.cpuStartNs;
  const detail::Usage usageEnd = detail::threadUsage();
  t.voluntarySwitches = usageEnd.voluntary - usageStart.voluntary;
  t.involuntarySwitches = usageEnd.involuntary - usageStart.involuntary;
  t.minorFaults = usageEnd.minorFaults - usageStart.minorFaults;
  const int64_t end = detail::steadyNs();
  t.ns = end - t.startNs;
  t.runQueueWaitNs = detail::threadRunQueueWaitNs() - waitStart;
  detail::noteQCallEnds(end);
  detail::addTimeInQ(t);
  return result;
}

Value call(K (*fn)(K), K x) {
  detail::checkThread("entry point");
  K r = fn(x);
  Value v = valueOf(r);
  if (r) detail::release(r, "entry point result");
  detail::release(x, "entry point argument");
  return v;
}

Value call(K (*fn)(K, K), K s, K x) {
  detail::checkThread("entry point");
  K r = fn(s, x);
  Value v = valueOf(r);
  if (r) detail::release(r, "entry point result");
  detail::release(s, "entry point argument");
  detail::release(x, "entry point argument");
  return v;
}

}  // namespace qhost
}  // namespace qmx

using namespace qmx::qhost;

extern "C" K k(int handle, const char* expression, ...) {
  detail::checkThread("k");
  std::vector<K> args;
  args.reserve(kMaxArgs);  // one block from the allocator's per-thread cache, not three
  va_list ap;
  va_start(ap, expression);
  for (;;) {
    K a = va_arg(ap, K);
    if (!a) break;
    if (static_cast<int>(args.size()) == kMaxArgs) {
      detail::fault("k: more than 8 arguments (is the terminating (K)0 missing?)");
      break;
    }
    if (!detail::isLive(a)) {
      detail::fault("k: argument is no live object of the host");
      continue;
    }
    args.push_back(a);
  }
  va_end(ap);
  if (handle != 0) {
    detail::fault("k: handle " + std::to_string(handle) + " (only 0, this process, is served)");
    for (K a : args) detail::release(a, "k (argument)");
    return detail::errorObject("handle");
  }
  std::string name = expression ? expression : "";
  // "rec[]" calls rec with no arguments, as the bare name with none does.
  if (name.size() > 2 && name.compare(name.size() - 2, 2, "[]") == 0) name.erase(name.size() - 2);
  if (!validName(name)) {
    detail::fault("k: expression \"" + std::string(expression ? expression : "") +
                  "\" is neither a name nor name[]");
    for (K a : args) detail::release(a, "k (argument)");
    return detail::errorObject("expression");
  }
  return callQ(name, args);
}
