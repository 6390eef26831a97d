// The harness's q objects: allocation, reference counts, the registry of
// live objects, interned symbols and the object-making host functions.
//
// Every object is preceded by a header of ours: a mark (live, freed, error),
// the vector's capacity and the links of the list of live objects, so the
// checks on each host call cost a few loads, not a table lookup, and the
// harness adds little to the time the front spends in q's main thread.
//
// A freed block is not given back to malloc at once: it waits in a
// quarantine of the last kQuarantine frees with its header marked freed, so
// a second release or a use of a list that an append moved is recognised as
// such (the address is still ours and not reused) instead of hitting an
// unrelated new object.
//
// Without a quarantine (a benchmark's host), memory is the host's own, as
// in q: blocks come in power-of-two sizes, cut from chunks of 8 MiB mapped
// from the system, and, once freed, wait in the store of their size for the
// next object of that size. A host that makes and drops lists in every
// callback then makes no system call for memory once warm, and never grows
// or shrinks the process heap as malloc would (a call that waits for the
// process's memory map lock, which any other thread mapping or protecting
// memory holds). Blocks larger than 1 MiB come from malloc each. With a
// quarantine (tests), every block is malloc's own, of the object's size, so
// that the address sanitizer sees a write past an object. reset() gives
// everything back.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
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
// Block sizes: kSmallestBlock << c for store c. Blocks of the largest
// stores come from malloc each; larger ones still go straight back to
// malloc when freed, as q maps and unmaps its largest blocks.
constexpr size_t kSmallestBlock = 64;
constexpr int kStores = 21;         // up to 64 MiB
constexpr int kChunkedStores = 15;  // up to 1 MiB: cut from chunks
constexpr size_t kChunkBytes = size_t(8) << 20;

constexpr uint64_t kLiveMark = 0x71686f73746c6976ULL;   // "qhostliv"
constexpr uint64_t kFreedMark = 0x71686f7374667265ULL;  // "qhostfre"
constexpr uint64_t kErrorMark = 0x71686f7374657272ULL;  // "qhosterr"

struct alignas(16) Header {
  uint64_t mark;
  long long capacity;  // vectors: elements the block holds
  Header* prev;        // list of live objects
  Header* next;        // list of live objects, or of the blocks in a store
  int store;           // the store the block goes back to; kStores: none
  bool ownAllocation;  // from malloc on its own, not cut from a chunk
};

Header* headerOf(K x) { return reinterpret_cast<Header*>(x) - 1; }
K objectOf(Header* h) { return reinterpret_cast<K>(h + 1); }

struct Registry {
  std::mutex mutex;
  std::atomic<std::thread::id> host{};
  Header live{0, 0, &live, &live, kStores, false};  // sentinel of the list of live objects
  size_t liveCount = 0;
  std::vector<Header*> quarantine = std::vector<Header*>(kQuarantine, nullptr);
  size_t quarantineSize = kQuarantine;  // slots in use: 0 keeps blocks in their stores at once
  size_t quarantineNext = 0;
  size_t quarantineFilled = 0;   // slots [0, filled) hold blocks
  Header* stores[kStores] = {};  // freed blocks by size, linked by next
  size_t storedBytes = 0;
  std::vector<void*> chunks;  // mapped; blocks are cut from the last one
  size_t chunkUsed = kChunkBytes;
  std::vector<K> releasing;  // release()'s work list, kept for its capacity
  std::unordered_map<std::string, K> errors;
  // Interned texts: the views point into blocks that are never freed.
  std::unordered_map<std::string_view, const char*> symbols;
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

void linkLocked(Registry& r, Header* h) {
  h->mark = kLiveMark;
  h->prev = r.live.prev;
  h->next = &r.live;
  r.live.prev->next = h;
  r.live.prev = h;
  ++r.liveCount;
}

void unlinkLocked(Registry& r, Header* h) {
  h->prev->next = h->next;
  h->next->prev = h->prev;
  --r.liveCount;
}

size_t storeBytes(int store) { return kSmallestBlock << store; }

// A zeroed block of `bytes` cut from the current chunk (a new one when it
// has no room left; the rest of the old one is never touched, so costs no
// memory). nullptr when the system refuses a chunk.
Header* cutLocked(Registry& r, size_t bytes) {
  if (kChunkBytes - r.chunkUsed < bytes) {
    void* chunk =
        mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (chunk == MAP_FAILED) return nullptr;
    r.chunks.push_back(chunk);
    r.chunkUsed = 0;
  }
  auto* h = reinterpret_cast<Header*>(static_cast<char*>(r.chunks.back()) + r.chunkUsed);
  r.chunkUsed += bytes;
  return h;
}

// A block for an object of `bytes` (after its header), zeroed whole: from
// the store of its size, else new. nullptr when memory runs out.
Header* takeBlockLocked(Registry& r, size_t bytes) {
  const size_t need = sizeof(Header) + bytes;
  int store = 0;
  while (store < kStores && storeBytes(store) < need) ++store;
  if (r.quarantineSize > 0) {
    Header* own = static_cast<Header*>(calloc(1, need));
    if (own == nullptr) return nullptr;
    own->ownAllocation = true;
    own->store = kStores;
    return own;
  }
  Header* h = store < kStores ? r.stores[store] : nullptr;
  if (h != nullptr) {
    r.stores[store] = h->next;
    r.storedBytes -= storeBytes(store);
    const bool own = h->ownAllocation;
    memset(h, 0, storeBytes(store));
    h->ownAllocation = own;
  } else if (store < kChunkedStores) {
    h = cutLocked(r, storeBytes(store));
    if (h == nullptr) return nullptr;
  } else {
    h = static_cast<Header*>(calloc(1, store < kStores ? storeBytes(store) : need));
    if (h == nullptr) return nullptr;
    h->ownAllocation = true;
  }
  h->store = store;
  return h;
}

// Gives a block back for good (reset, or too large to keep).
void dropBlock(Header* h) {
  if (h != nullptr && h->ownAllocation) free(h);
}

// A block no object uses any more, kept in its store for a later object.
void keepBlockLocked(Registry& r, Header* h) {
  if (h == nullptr) return;
  if (h->store >= kStores) {
    dropBlock(h);
    return;
  }
  h->next = r.stores[h->store];
  r.stores[h->store] = h;
  r.storedBytes += storeBytes(h->store);
}

void emptyStoresLocked(Registry& r) {
  for (Header*& top : r.stores) {
    while (top != nullptr) {
      Header* h = top;
      top = h->next;
      dropBlock(h);
    }
  }
  r.storedBytes = 0;
}

// After every block has been dropped: the chunks go back to the system.
void unmapChunksLocked(Registry& r) {
  for (void* chunk : r.chunks) munmap(chunk, kChunkBytes);
  r.chunks.clear();
  r.chunkUsed = kChunkBytes;
}

// Takes a live object out of the registry and keeps its block a while.
void quarantineLocked(Registry& r, K x) {
  Header* h = headerOf(x);
  unlinkLocked(r, h);
  h->mark = kFreedMark;
  x->t = kFreedType;
  x->r = -1;
  if (r.quarantineSize == 0) {
    keepBlockLocked(r, h);
    return;
  }
  Header*& slot = r.quarantine[r.quarantineNext];
  keepBlockLocked(r, slot);
  slot = h;
  r.quarantineNext = (r.quarantineNext + 1) % r.quarantineSize;
  if (r.quarantineFilled < r.quarantineSize) ++r.quarantineFilled;
}

// Every block of the quarantine dropped, or kept in its store.
void emptyQuarantineLocked(Registry& r, bool keep) {
  for (size_t i = 0; i < r.quarantineFilled; ++i) {
    if (keep)
      keepBlockLocked(r, r.quarantine[i]);
    else
      dropBlock(r.quarantine[i]);
    r.quarantine[i] = nullptr;
  }
  r.quarantineNext = 0;
  r.quarantineFilled = 0;
}

bool liveLocked(K x) { return x && headerOf(x)->mark == kLiveMark; }
bool errorLocked(K x) { return x && headerOf(x)->mark == kErrorMark; }
bool freedLocked(K x) { return x && headerOf(x)->mark == kFreedMark; }

K allocate(size_t bytes, long long capacity) {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  Header* h = takeBlockLocked(r, bytes);
  if (!h) return nullptr;
  h->capacity = capacity;
  linkLocked(r, h);
  return objectOf(h);
}

const char* internLocked(Registry& r, const char* text) {
  std::string_view v(text);
  auto it = r.symbols.find(v);
  if (it != r.symbols.end()) return it->second;
  char* copy = static_cast<char*>(malloc(v.size() + 1));
  memcpy(copy, text, v.size() + 1);
  r.symbols.emplace(std::string_view(copy, v.size()), copy);
  r.symbolTexts.insert(copy);
  return copy;
}

std::string describe(K x) {
  char b[96];
  snprintf(b, sizeof b, "%p (type %d, r %d)", static_cast<void*>(x), x->t, x->r);
  return b;
}

std::string pointerText(K x) {
  char b[32];
  snprintf(b, sizeof b, "%p", static_cast<void*>(x));
  return b;
}

// Makes room for one more element in *x (a vector of element size es),
// moving it when it is full into a block at least twice its size, all of
// which it may then fill. Under the lock.
bool growLocked(Registry& r, K* x, size_t es) {
  Header* h = headerOf(*x);
  long long cap = h->capacity;
  if ((*x)->n < cap) return true;
  long long ncap = cap < 4 ? 8 : cap * 2;
  Header* moved = takeBlockLocked(r, kVectorHeader + static_cast<size_t>(ncap) * es + 1);
  if (!moved) return false;
  if (moved->store < kStores) {
    const size_t room = storeBytes(moved->store) - sizeof(Header) - kVectorHeader - 1;
    ncap = static_cast<long long>(room / es);
  }
  moved->capacity = ncap;
  K to = objectOf(moved);
  memcpy(to, *x, kVectorHeader + static_cast<size_t>((*x)->n) * es);
  linkLocked(r, moved);
  quarantineLocked(r, *x);  // the old block: a caller still holding it is caught
  *x = to;
  return true;
}

K errorLocked(Registry& r, const char* text) {
  std::string t = text ? text : "";
  auto it = r.errors.find(t);
  if (it != r.errors.end()) return it->second;
  Header* h = static_cast<Header*>(calloc(1, sizeof(Header) + sizeof(k0)));
  h->mark = kErrorMark;
  K x = objectOf(h);
  x->t = KQ_ERROR;
  x->s = const_cast<char*>(internLocked(r, t.c_str()));
  r.errors[t] = x;
  return x;
}

}  // namespace

void fault(const std::string& text) {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  faultLocked(r, text);
}

void checkThread(const char* fn) {
  Registry& r = reg();
  std::thread::id me = std::this_thread::get_id();
  std::thread::id host = r.host.load(std::memory_order_relaxed);
  if (host == me) return;
  if (host == std::thread::id() && r.host.compare_exchange_strong(host, me)) return;
  fault(std::string(fn) + " called off the host's main thread");
}

bool isLive(K x) {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return liveLocked(x) || errorLocked(x);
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
  K x = allocate(kVectorHeader + static_cast<size_t>(cap) * es + 1, cap);
  if (!x) return nullptr;
  x->t = static_cast<signed char>(t);
  x->n = n;
  noteVectorMade();
  return x;
}

K newAtom(signed char t) {
  K x = allocate(sizeof(k0), 0);
  if (x) x->t = t;
  return x;
}

K newNull() { return newAtom(kTypeNull); }

K errorObject(const char* text) {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return errorLocked(r, text);
}

void release(K x, const char* who) {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  if (!x) {
    // A null handed to r0 itself is a fault (the host would dereference it).
    faultLocked(r, std::string(who) + ": release of a null object");
    return;
  }
  std::vector<K>& pending = r.releasing;
  pending.clear();
  K y = x;
  for (;;) {
    if (liveLocked(y)) {
      if (y->r > 0) {
        --y->r;
      } else {
        // A null item of a general list is an unfilled slot.
        if (y->t == KQ_LIST)
          for (long long i = 0; i < y->n; ++i)
            if (kqObjects(y)[i]) pending.push_back(kqObjects(y)[i]);
        quarantineLocked(r, y);
      }
    } else if (!errorLocked(y)) {
      faultLocked(r, std::string(who) + ": " + pointerText(y) +
                         (freedLocked(y) ? " released twice (or used after release or a move)"
                                         : " is no object of the host"));
    }
    if (pending.empty()) return;
    y = pending.back();
    pending.pop_back();
  }
}

void resetObjects() {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  while (r.live.next != &r.live) {
    Header* h = r.live.next;
    unlinkLocked(r, h);
    dropBlock(h);
  }
  emptyQuarantineLocked(r, false);
  emptyStoresLocked(r);
  unmapChunksLocked(r);
  // Error objects and symbols stay: texts handed out earlier remain valid.
  r.faults = 0;
  r.faultLines.clear();
  r.host.store(std::this_thread::get_id());
}

}  // namespace detail

void setQuarantine(size_t blocks) {
  detail::Registry& r = detail::reg();
  std::lock_guard<std::mutex> g(r.mutex);
  detail::emptyQuarantineLocked(r, true);
  r.quarantineSize = std::min(blocks, detail::kQuarantine);
}

size_t storedBytes() {
  detail::Registry& r = detail::reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return r.storedBytes;
}

using namespace detail;

void reset() {
  resetLoop();
  resetFunctions();
  resetObjects();
}

size_t liveObjects() {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return r.liveCount;
}

size_t faultCount() {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return r.faults;
}

bool clean() {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mutex);
  return r.faults == 0 && r.liveCount == 0;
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
    for (Header* h = r.live.next; h != &r.live && alive.size() <= 50; h = h->next)
      alive.push_back(objectOf(h));
    if (r.liveCount > 50)
      out += "leaked: ... " + std::to_string(r.liveCount - 50) + " more than shown below\n";
  }
  size_t shown = 0;
  for (K x : alive) {
    if (++shown > 50) break;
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
  if (errorLocked(x)) return x;
  if (!liveLocked(x)) {
    faultLocked(r, std::string("r1 of ") +
                       (freedLocked(x) ? "a released object" : "no object of the host"));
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
  if (!list || !*list || !liveLocked(*list) || (*list)->t != KQ_SYMBOLS) {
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
  if (!list || !*list || !liveLocked(*list) || (*list)->t != KQ_LIST) {
    faultLocked(r, "jk: not a live general list");
    return errorLocked(r, "type");
  }
  if (object && !liveLocked(object) && !errorLocked(object))
    faultLocked(r, "jk: appended " + std::string(freedLocked(object) ? "a released object"
                                                                     : "no object of the host"));
  if (!growLocked(r, list, sizeof(K))) {
    faultLocked(r, "jk: out of memory");
    return *list;
  }
  kqObjects(*list)[(*list)->n++] = object;
  return *list;
}

}  // extern "C"
