// The harness's q objects: allocation, reference counts, the registry of
// live objects, interned symbols and the object-making host functions.
//
// A freed block is not given back to malloc at once: it waits in a
// quarantine of the last kQuarantine frees, so a second release or a use of
// a list that an append moved is recognised as such (the address is still
// ours and not reused) instead of hitting an unrelated new object.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qhost/QHostInternal.h"

namespace qmx {
namespace qhost {
namespace detail {
namespace {

constexpr size_t kQuarantine = 1 << 16;
constexpr size_t kFaultLinesKept = 200;
constexpr size_t kVectorHeader = offsetof(k0, G0);
constexpr signed char kFreedType = 77;  // written into a freed block's type

struct Registry {
  std::mutex mutex;
  std::thread::id host;
  bool hostSet = false;
  std::unordered_map<K, long long> live;  // object -> element capacity (vectors)
  std::deque<K> quarantine;
  std::unordered_set<K> quarantined;
  std::unordered_map<std::string, K> errors;
  std::unordered_set<K> errorObjects;
  std::unordered_set<std::string> symbols;
  std::unordered_set<const char*> symbolTexts;
  size_t faults = 0;
  std::vector<std::string> faultLines;
};

// Never destroyed: the library's own clean-up at process exit may still
// reach the host.
Registry& reg() {
  static Registry* r = new Registry;
  return *r;
}

void faultLocked(Registry& r, const std::string& text) {
  ++r.faults;
  if (r.faultLines.size() < kFaultLinesKept) r.faultLines.push_back(text);
}

bool isVectorType(int t) { return t >= 0 && t < 20; }

void quarantineLocked(Registry& r, K x) {
  x->t = kFreedType;
  x->r = -1;
  r.quarantine.push_back(x);
  r.quarantined.insert(x);
  if (r.quarantine.size() > kQuarantine) {
    K old = r.quarantine.front();
    r.quarantine.pop_front();
    r.quarantined.erase(old);
    free(old);
  }
}

K registerLocked(Registry& r, K x, long long capacity) {
  r.quarantined.erase(x);  // malloc may hand back an address evicted from the quarantine
  r.live[x] = capacity;
  return x;
}

const char* internLocked(Registry& r, const char* text) {
  auto it = r.symbols.insert(text).first;
  r.symbolTexts.insert(it->c_str());
  return it->c_str();
}

std::string describe(K x) {
  char b[96];
  snprintf(b, sizeof b, "%p (type %d, r %d)", static_cast<void*>(x), x->t, x->r);
  return b;
}

// Makes room for one more element in *x (a vector of element size es),
// moving it when it is full. Under the lock.
bool growLocked(Registry& r, K* x, size_t es) {
  auto it = r.live.find(*x);
  long long cap = it->second;
  if ((*x)->n < cap) return true;
  long long ncap = cap < 4 ? 8 : cap * 2;
  K moved = static_cast<K>(calloc(1, kVectorHeader + static_cast<size_t>(ncap) * es + 1));
  if (!moved) return false;
  memcpy(moved, *x, kVectorHeader + static_cast<size_t>((*x)->n) * es);
  r.live.erase(it);
  quarantineLocked(r, *x);
  registerLocked(r, moved, ncap);
  *x = moved;
  return true;
}

}  // namespace

void fault(const std::string& text) {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  faultLocked(r, text);
}

void checkThread(const char* fn) {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  if (!r.hostSet) {
    r.host = std::this_thread::get_id();
    r.hostSet = true;
  } else if (r.host != std::this_thread::get_id()) {
    faultLocked(r, std::string(fn) + " called off the host's main thread");
  }
}

bool isLive(K x) {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return x && (r.live.count(x) || r.errorObjects.count(x));
}

size_t elementSize(int t) {
  switch (t) {
    case 0:
      return sizeof(K);
    case 1:
    case 4:
    case 10:
      return 1;
    case 5:
      return 2;
    case 6:
    case 8:
    case 13:
    case 14:
    case 17:
    case 18:
    case 19:
      return 4;
    case 7:
    case 9:
    case 11:
    case 12:
    case 15:
    case 16:
      return 8;
    default:
      return 0;
  }
}

K newVector(int t, long long n) {
  size_t es = elementSize(t);
  if (!isVectorType(t) || es == 0 || n < 0) return nullptr;
  long long cap = n < 4 ? 4 : n;
  K x = static_cast<K>(calloc(1, kVectorHeader + static_cast<size_t>(cap) * es + 1));
  if (!x) return nullptr;
  x->t = static_cast<signed char>(t);
  x->n = n;
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return registerLocked(r, x, cap);
}

K newAtom(signed char t) {
  K x = static_cast<K>(calloc(1, sizeof(k0)));
  if (!x) return nullptr;
  x->t = t;
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return registerLocked(r, x, 0);
}

K newNull() { return newAtom(kTypeNull); }

K errorLocked(Registry& r, const char* text) {
  std::string t = text ? text : "";
  auto it = r.errors.find(t);
  if (it != r.errors.end()) return it->second;
  K x = static_cast<K>(calloc(1, sizeof(k0)));
  x->t = KQ_ERROR;
  x->s = const_cast<char*>(internLocked(r, t.c_str()));
  r.errors[t] = x;
  r.errorObjects.insert(x);
  return x;
}

K errorObject(const char* text) {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return errorLocked(r, text);
}

void release(K x, const char* who) {
  Registry& r = reg();
  std::vector<K> pending{x};
  bool first = true;
  while (!pending.empty()) {
    K y = pending.back();
    pending.pop_back();
    std::lock_guard<std::mutex> g(r.mutex);
    if (!y) {
      // A null item of a general list is an unfilled slot; a null handed
      // to r0 itself is a fault (the host would dereference it).
      if (first) faultLocked(r, std::string(who) + ": release of a null object");
      first = false;
      continue;
    }
    first = false;
    if (r.errorObjects.count(y)) continue;
    auto it = r.live.find(y);
    if (it == r.live.end()) {
      char b[64];
      snprintf(b, sizeof b, "%p", static_cast<void*>(y));
      faultLocked(r,
                  std::string(who) + ": " + b +
                      (r.quarantined.count(y) ? " released twice (or used after release or a move)"
                                              : " is no object of the host"));
      continue;
    }
    if (y->r > 0) {
      --y->r;
      continue;
    }
    if (y->t == KQ_LIST)
      for (long long i = 0; i < y->n; ++i)
        if (kqObjects(y)[i]) pending.push_back(kqObjects(y)[i]);
    r.live.erase(it);
    quarantineLocked(r, y);
  }
}

void resetObjects() {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  for (auto& e : r.live) free(e.first);
  r.live.clear();
  for (K x : r.quarantine) free(x);
  r.quarantine.clear();
  r.quarantined.clear();
  // Error objects and symbols stay: texts handed out earlier remain valid.
  r.faults = 0;
  r.faultLines.clear();
  r.host = std::this_thread::get_id();
  r.hostSet = true;
}

}  // namespace detail

using namespace detail;

void reset() {
  resetLoop();
  resetFunctions();
  resetObjects();
}

size_t liveObjects() {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return r.live.size();
}

size_t faultCount() {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return r.faults;
}

bool clean() {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return r.faults == 0 && r.live.empty();
}

std::string faultReport() {
  std::vector<K> alive;
  std::string out;
  {
    Registry& r = reg();
    std::lock_guard<std::mutex> g(r.mutex);
    for (const std::string& l : r.faultLines) out += "fault: " + l + "\n";
    if (r.faults > r.faultLines.size())
      out += "fault: ... " + std::to_string(r.faults - r.faultLines.size()) + " more\n";
    for (auto& e : r.live) alive.push_back(e.first);
  }
  size_t shown = 0;
  for (K x : alive) {
    if (++shown > 50) {
      out += "leaked: ... " + std::to_string(alive.size() - 50) + " more\n";
      break;
    }
    std::string v = format(x);
    if (v.size() > 120) v = v.substr(0, 117) + "...";
    out += "leaked: " + describe(x) + " " + v + "\n";
  }
  return out;
}

}  // namespace qhost
}  // namespace qmx

// ---- the host functions the front calls

using namespace qmx::qhost;
using namespace qmx::qhost::detail;

extern "C" {

char* ss(char* text) {
  checkThread("ss");
  if (!text) {
    fault("ss: null text");
    text = const_cast<char*>("");
  }
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return const_cast<char*>(internLocked(r, text));
}

K ks(char* text) {
  checkThread("ks");
  K x = newAtom(KQ_SYMBOL);
  x->s = ss(text);
  return x;
}

K ki(int value) {
  checkThread("ki");
  K x = newAtom(KQ_INT);
  x->i = value;
  return x;
}

K kpn(char* bytes, long long n) {
  checkThread("kpn");
  if (n < 0 || (n > 0 && !bytes)) {
    fault("kpn: bad length or null bytes");
    return errorObject("kpn");
  }
  K x = newVector(KQ_CHARS, n);
  if (!x) return errorObject("wsfull");
  if (n) memcpy(x->G0, bytes, static_cast<size_t>(n));
  return x;
}

K ktn(int type, long long n) {
  checkThread("ktn");
  K x = newVector(type, n);
  if (!x) {
    fault("ktn: type " + std::to_string(type) + " with " + std::to_string(n) + " elements refused");
    return errorObject("type");
  }
  return x;
}

K knk(int n, ...) {
  checkThread("knk");
  if (n < 0) {
    fault("knk: negative count");
    return errorObject("length");
  }
  K x = newVector(KQ_LIST, n);
  va_list ap;
  va_start(ap, n);
  for (int i = 0; i < n; ++i) kqObjects(x)[i] = va_arg(ap, K);
  va_end(ap);
  return x;
}

K r1(K x) {
  checkThread("r1");
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  if (!x) {
    faultLocked(r, "r1 of a null object");
    return x;
  }
  if (r.errorObjects.count(x)) return x;
  if (!r.live.count(x)) {
    faultLocked(r, std::string("r1 of ") +
                       (r.quarantined.count(x) ? "a released object" : "no object of the host"));
    return x;
  }
  ++x->r;
  return x;
}

void r0(K x) {
  checkThread("r0");
  release(x, "r0");
}

K krr(const char* text) {
  checkThread("krr");
  return errorObject(text ? text : "");
}

K js(K* list, char* symbol) {
  checkThread("js");
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  if (!list || !*list || !r.live.count(*list) || (*list)->t != KQ_SYMBOLS) {
    faultLocked(r, "js: not a live symbol list");
    return errorLocked(r, "type");
  }
  if (!symbol || !r.symbolTexts.count(symbol)) {
    faultLocked(r, "js: symbol not interned with ss");
    if (symbol) symbol = const_cast<char*>(internLocked(r, symbol));
  }
  if (!growLocked(r, list, sizeof(char*))) {
    faultLocked(r, "js: out of memory");
    return *list;
  }
  kqSymbols(*list)[(*list)->n++] = symbol;
  return *list;
}

K jk(K* list, K object) {
  checkThread("jk");
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  if (!list || !*list || !r.live.count(*list) || (*list)->t != KQ_LIST) {
    faultLocked(r, "jk: not a live general list");
    return errorLocked(r, "type");
  }
  if (object && !r.live.count(object) && !r.errorObjects.count(object))
    faultLocked(
        r, "jk: appended " + std::string(r.quarantined.count(object) ? "a released object"
                                                                     : "no object of the host"));
  if (!growLocked(r, list, sizeof(K))) {
    faultLocked(r, "jk: out of memory");
    return *list;
  }
  kqObjects(*list)[(*list)->n++] = object;
  return *list;
}

}  // extern "C"
