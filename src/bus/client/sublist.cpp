// The listener tree: listen patterns by token, with "*" (any one token) and a
// final ">" (one or more tokens).
//
// Layout: a node is one allocation that holds its four tables' headers and
// its own token; every table entry holds the key's hash, its length and, for
// short tokens, the token's bytes, so a look-up compares within the slot and
// reads no separately stored key. A child is reached through the children
// entry that holds the child node itself, whose token the entry's key points
// at. The tables keep the association table's placement (same hash, home
// slot, linear probing, growth to three times the entries at half
// occupancy, freed slots reused), so entries come back in the same slot
// order as before.
#include <stdlib.h>
#include <string.h>

#include "bus/client/qzprivate.h"

namespace qz_sublist {

const char kStar[] = "*";
const char kGreater[] = ">";
const int kMinSlots = 11;
const int kInline = 11;  // tokens up to this length are kept inside the slot
const int kHead = 10;    // and inside the node

struct Slot {
  uint32_t hash;
  uint8_t length;       // the key's length (a token has at most 250 characters)
  char bytes[kInline];  // the key itself when it is short enough
  const char* key;      // null: no entry in this slot
  void* value;          // with no key: null = never used, the table's marker = freed
};

// An open-addressing table that may hold several entries under one key.
// Beside its slots, in the same block, a table of up to 64 slots keeps a
// word of bits, bit i set when slot i holds an entry; a larger table keeps
// the value of each slot that holds an entry, then a byte per slot: 0 never
// used, 1 freed, else a tag of the entry's hash. A look-up probes these dense
// bytes and reads a slot (or, for a child, its pointer) only where the tag
// agrees, so a key that is not there (the usual case under a "*") costs no
// slot reads.
struct Table {
  int count;
  int size;
  void* only;        // the value of the sole entry while there is exactly one
  Slot* slots;       // null until the first entry
  uint64_t inverse;  // 2^64 / size rounded up: the home slot without a division
};

}  // namespace qz_sublist

using namespace qz_sublist;

namespace {
char manyItems;
void* const kMany = &manyItems;
}  // namespace

// What a match reads at a subject's last level fills the first line of the
// node's cache-line-aligned block: the token a parent's look-up compares,
// the last tokens' table and the items of the ">" and "*" tables.
struct alignas(64) qz_SubListNode {
  uint32_t hash;  // this node's token in its parent: hash, length, first bytes
  uint8_t keyLength;
  // Set when a last token was added to `terminals` while already there, and
  // cleared when `terminals` empties: while clear, a look-up of a last token
  // stops at its first entry.
  uint8_t repeats;
  char head[kHead];
  Table terminals;  // last token -> item; the keys are this table's copies
  // The item of `greater` and of `starTerminals` when the table holds one,
  // kMany when more, null when none: kept by every change of those tables.
  void* greaterItem;
  void* starItem;
  Table greater;        // key ">"
  Table starTerminals;  // key "*"
  Table children;       // token -> child node; the key is the child's own token
  qz_SubListNode* star;
  qz_SubListNode* parent;
  char key[1];  // the whole token, NUL-terminated (allocated to its length)
};
static_assert(offsetof(qz_SubListNode, starItem) + sizeof(void*) <= 64,
              "a subject's last level reads one line of the node");

namespace {

// A token of a subject or pattern: its text, length and hash, taken once.
struct Token {
  const char* text;
  int length;
  uint32_t hash;
};

// The association table's hash moves each byte 5 bits further up than the
// one before, wrapping past 23: the shift of every position of a token.
constexpr unsigned nextShift(unsigned s) { return s + 5 > 23 ? s + 5 - 23 : s + 5; }

struct ByteShifts {
  uint8_t of[256];
  constexpr ByteShifts() : of() {
    unsigned s = 0;
    for (int i = 0; i < 256; i++) {
      of[i] = static_cast<uint8_t>(s);
      s = nextShift(s);
    }
  }
};
constexpr ByteShifts kByteShifts;

Token tokenOf(const char* text) {
  // The association table's hash, with the length found on the same walk (a
  // token has at most 250 characters).
  uint32_t h = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  int n = 0;
  for (; n < 256 && p[n] != 0; n++) h ^= static_cast<uint32_t>(p[n]) << kByteShifts.of[n];
  for (unsigned s = nextShift(kByteShifts.of[255]); p[n] != 0; n++, s = nextShift(s))
    h ^= static_cast<uint32_t>(p[n]) << s;
  return Token{text, n, h};
}

bool isStar(const Token& t) { return t.length == 1 && t.text[0] == '*'; }
bool isGreater(const Token& t) { return t.length == 1 && t.text[0] == '>'; }

void* freedMarker(const Table* t) { return const_cast<int*>(&t->size); }
bool neverUsed(const Slot& s) { return s.key == nullptr && s.value == nullptr; }
bool freed(const Table* t, const Slot& s) { return s.key == nullptr && s.value == freedMarker(t); }

uint64_t inverseOf(int size) { return UINT64_MAX / static_cast<uint32_t>(size) + 1; }

// The association table's home slot: a multiplicative mix of the hash, taken
// modulo the size through the stored inverse.
int homeSlot(const Table* t, uint32_t hash) {
  uint32_t mixed = hash * 0x9E3779B1u;
  mixed ^= mixed >> 15;
  uint64_t fraction = t->inverse * mixed;
  return static_cast<int>(
      (static_cast<unsigned __int128>(fraction) * static_cast<uint32_t>(t->size)) >> 64);
}

inline int nextSlot(const Table* t, int i) { return i + 1 == t->size ? 0 : i + 1; }

// Short tokens, the usual case, are compared here rather than in a call.
inline bool sameBytes(const char* a, const char* b, int length) {
  if (length > kInline) return memcmp(a, b, static_cast<size_t>(length)) == 0;
  for (int i = 0; i < length; i++)
    if (a[i] != b[i]) return false;
  return true;
}

inline bool sameKey(const Slot& s, const Token& k) {
  if (s.hash != k.hash || s.length != k.length || s.key == nullptr) return false;
  return sameBytes(k.length <= kInline ? s.bytes : s.key, k.text, k.length);
}

bool tagged(const Table* t) { return t->size > 64; }
uint64_t* occupiedOf(const Table* t) { return reinterpret_cast<uint64_t*>(t->slots + t->size); }
void** valuesOf(const Table* t) { return reinterpret_cast<void**>(t->slots + t->size); }
uint8_t* tagsOf(const Table* t) { return reinterpret_cast<uint8_t*>(valuesOf(t) + t->size); }

void markOccupied(Table* t, int i, bool on) {
  if (tagged(t)) return;
  uint64_t bit = uint64_t{1} << i;
  uint64_t* bits = occupiedOf(t);
  *bits = on ? *bits | bit : *bits & ~bit;
}

const uint8_t kFreedTag = 1;

uint8_t tagOf(uint32_t hash) {
  uint8_t tag = static_cast<uint8_t>((hash * 0x85EBCA77u) >> 24);
  return tag < 2 ? tag + 2 : tag;
}

bool allocateSlots(Table* t, int size) {
  const size_t n = static_cast<size_t>(size);
  size_t bytes = n * sizeof(Slot) + (size > 64 ? n * sizeof(void*) + n : sizeof(uint64_t));
  Slot* slots = static_cast<Slot*>(calloc(1, bytes));
  if (slots == nullptr) return false;
  t->slots = slots;
  t->size = size;
  t->inverse = inverseOf(size);
  return true;
}

// First slot without a key from the home slot of `hash` on.
int insertSlot(const Table* t, uint32_t hash) {
  int i = homeSlot(t, hash);
  for (int n = 0; n < t->size; n++) {
    if (t->slots[i].key == nullptr) return i;
    i = nextSlot(t, i);
  }
  return -1;
}

// Grows to 3 x count slots (at least 11), keeping every entry.
bool grow(Table* t) {
  int size = 3 * t->count;
  if (size < kMinSlots) size = kMinSlots;
  Slot* old = t->slots;
  int oldSize = t->size;
  if (!allocateSlots(t, size)) return false;  // the table stays as it was
  for (int i = 0; i < oldSize; i++) {
    if (old[i].key == nullptr) continue;
    int j = insertSlot(t, old[i].hash);
    t->slots[j] = old[i];
    if (tagged(t)) {
      tagsOf(t)[j] = tagOf(old[i].hash);
      valuesOf(t)[j] = old[i].value;
    }
    markOccupied(t, j, true);
  }
  free(old);
  return true;
}

// Keeps `only` current after a change: a table of one entry (the usual ">"
// and "*" table, and the child of a node on a single path) is then read
// without its slots.
void refreshOnly(Table* t) {
  t->only = nullptr;
  if (t->count != 1) return;
  for (int i = 0; i < t->size; i++)
    if (t->slots[i].key != nullptr) {
      t->only = t->slots[i].value;
      return;
    }
}

// Adds an entry under `k` whose key text is `key` (kept, not copied). Returns
// the slot's key or null when memory runs out.
const char* tableInsert(Table* t, const Token& k, const char* key, void* value) {
  if (t->slots == nullptr && !allocateSlots(t, kMinSlots)) return nullptr;
  int i = insertSlot(t, k.hash);
  if (i < 0) return nullptr;
  Slot saved = t->slots[i];
  Slot& s = t->slots[i];
  s.hash = k.hash;
  s.length = static_cast<uint8_t>(k.length);
  if (k.length <= kInline) memcpy(s.bytes, k.text, static_cast<size_t>(k.length));
  s.key = key;
  s.value = value;
  if (tagged(t)) {
    tagsOf(t)[i] = tagOf(k.hash);
    valuesOf(t)[i] = value;
  }
  t->count++;
  markOccupied(t, i, true);
  if (t->size < 2 * t->count && !grow(t)) {
    t->slots[i] = saved;
    if (tagged(t)) {
      tagsOf(t)[i] = neverUsed(saved) ? 0 : kFreedTag;
      valuesOf(t)[i] = nullptr;
    }
    t->count--;
    markOccupied(t, i, false);
    refreshOnly(t);
    return nullptr;
  }
  refreshOnly(t);
  return key;
}

// Slot of the first entry under `k` (with `value` when given), or -1.
int tableFind(const Table* t, const Token& k, const void* value) {
  if (t->count == 0) return -1;
  int i = homeSlot(t, k.hash);
  if (tagged(t)) {
    const uint8_t* tags = tagsOf(t);
    const uint8_t tag = tagOf(k.hash);
    for (int n = 0; n < t->size; n++) {
      const uint8_t at = tags[i];
      if (at == 0) return -1;
      if (at == tag && sameKey(t->slots[i], k) && (value == nullptr || t->slots[i].value == value))
        return i;
      i = nextSlot(t, i);
    }
    return -1;
  }
  for (int n = 0; n < t->size; n++) {
    const Slot& s = t->slots[i];
    if (neverUsed(s)) return -1;
    if (sameKey(s, k) && (value == nullptr || s.value == value)) return i;
    i = nextSlot(t, i);
  }
  return -1;
}

void* tableGet(const Table* t, const Token& k) {
  int i = tableFind(t, k, nullptr);
  return i < 0 ? nullptr : t->slots[i].value;
}

// Removes the entry in slot `i`; returns its key.
const char* tableErase(Table* t, int i) {
  const char* key = t->slots[i].key;
  t->slots[i].key = nullptr;
  t->slots[i].value = freedMarker(t);
  if (tagged(t)) {
    tagsOf(t)[i] = kFreedTag;
    valuesOf(t)[i] = nullptr;
  }
  t->count--;
  markOccupied(t, i, false);
  // A freed run that ends at a never-used slot is never used itself.
  if (neverUsed(t->slots[nextSlot(t, i)])) {
    for (int n = 0; n < t->size && freed(t, t->slots[i]); n++) {
      t->slots[i].value = nullptr;
      if (tagged(t)) tagsOf(t)[i] = 0;
      i = (i - 1 + t->size) % t->size;
    }
  }
  refreshOnly(t);
  return key;
}

void tableFree(Table* t, bool ownsKeys) {
  if (ownsKeys)
    for (int i = 0; i < t->size; i++) free(const_cast<char*>(t->slots[i].key));
  free(t->slots);
  memset(t, 0, sizeof *t);
}

// Calls fn(value) for every entry in slot order; a non-null result ends the
// walk and is returned.
template <typename Fn>
void* tableEach(const Table* t, Fn fn) {
  if (t->count == 0) return nullptr;
  if (t->count == 1) return fn(t->only);
  if (!tagged(t)) {
    for (uint64_t bits = *occupiedOf(t); bits != 0; bits &= bits - 1) {
      void* r = fn(t->slots[__builtin_ctzll(bits)].value);
      if (r != nullptr) return r;
    }
    return nullptr;
  }
  int left = t->count;
  for (int i = 0; i < t->size && left > 0; i++)
    if (t->slots[i].key != nullptr) {
      left--;
      void* r = fn(t->slots[i].value);
      if (r != nullptr) return r;
    }
  return nullptr;
}

// Calls fn(value) for every entry under `k` in probe order, as tableEach;
// with `once` (no key is there twice) it stops at the first.
template <typename Fn>
void* tableEachKey(const Table* t, const Token& k, Fn fn, bool once = false) {
  if (t->count == 0) return nullptr;
  int i = homeSlot(t, k.hash);
  if (tagged(t)) {
    const uint8_t* tags = tagsOf(t);
    const uint8_t tag = tagOf(k.hash);
    for (int n = 0; n < t->size; n++) {
      const uint8_t at = tags[i];
      if (at == 0) return nullptr;
      if (at == tag && sameKey(t->slots[i], k)) {
        void* r = fn(t->slots[i].value);
        if (r != nullptr || once) return r;
      }
      i = nextSlot(t, i);
    }
    return nullptr;
  }
  for (int n = 0; n < t->size; n++) {
    const Slot& s = t->slots[i];
    if (neverUsed(s)) return nullptr;
    if (sameKey(s, k)) {
      void* r = fn(s.value);
      if (r != nullptr || once) return r;
    }
    i = nextSlot(t, i);
  }
  return nullptr;
}

qz_SubListNode* newNode(const Token& k) {
  const size_t align = alignof(qz_SubListNode);
  size_t bytes = offsetof(qz_SubListNode, key) + static_cast<size_t>(k.length) + 1;
  bytes = (bytes + align - 1) / align * align;
  qz_SubListNode* n = static_cast<qz_SubListNode*>(aligned_alloc(align, bytes));
  if (n == nullptr) return nullptr;
  memset(static_cast<void*>(n), 0, bytes);
  n->hash = k.hash;
  n->keyLength = static_cast<uint8_t>(k.length);
  if (k.length <= kHead) memcpy(n->head, k.text, static_cast<size_t>(k.length));
  memcpy(n->key, k.text, static_cast<size_t>(k.length));
  n->key[k.length] = 0;
  return n;
}

void* itemOf(const Table* t) { return t->count == 0 ? nullptr : t->count == 1 ? t->only : kMany; }

// Brings the node's copies of its ">" and "*" items up to date.
void noteItems(qz_SubListNode* node) {
  node->greaterItem = itemOf(&node->greater);
  node->starItem = itemOf(&node->starTerminals);
}

Table* terminalTable(qz_SubListNode* node, const Token& last) {
  return isGreater(last) ? &node->greater : isStar(last) ? &node->starTerminals : &node->terminals;
}

}  // namespace

namespace {

bool isToken(const qz_SubListNode* n, const Token& k) {
  return n->hash == k.hash && n->keyLength == k.length &&
         sameBytes(k.length <= kHead ? n->head : n->key, k.text, k.length);
}

// The child of `node` under the token `k`, or null. Each candidate is checked
// against the child's own token, without reading the table's slots: a sole
// child directly, in a large table the child whose tag agrees.
[[gnu::always_inline]] inline qz_SubListNode* childOf(const qz_SubListNode* node, const Token& k) {
  const Table* t = &node->children;
  if (t->count == 1) {
    auto* c = static_cast<qz_SubListNode*>(t->only);
    return isToken(c, k) ? c : nullptr;
  }
  if (!tagged(t)) return static_cast<qz_SubListNode*>(tableGet(t, k));
  const uint8_t* tags = tagsOf(t);
  void* const* values = valuesOf(t);
  const uint8_t tag = tagOf(k.hash);
  int i = homeSlot(t, k.hash);
  for (int n = 0; n < t->size; n++) {
    const uint8_t at = tags[i];
    if (at == 0) return nullptr;
    if (at == tag) {
      auto* c = static_cast<qz_SubListNode*>(values[i]);
      if (c != nullptr && isToken(c, k)) return c;
    }
    i = nextSlot(t, i);
  }
  return nullptr;
}

struct MatchCtx {
  qz_SubListMatchProc cb;
  void* closure;
  const Token* tokens;
  int count;
};

// Delivers every item of a ">" or "*" table whose item (or kMany, or null)
// is `item`; the usual table of one entry without reading the table.
inline void deliverAll(const Table* t, void* item, const MatchCtx* m) {
  if (item == nullptr) return;
  if (item != kMany) {
    m->cb(m->closure, item);
    return;
  }
  tableEach(t, [m](void* item) -> void* {
    m->cb(m->closure, item);
    return nullptr;
  });
}

void matchNode(const qz_SubListNode* node, int level, const MatchCtx* m) {
  while (node != nullptr) {
    const Token& token = m->tokens[level - 1];
    const bool plain = !isStar(token) && !isGreater(token);
    deliverAll(&node->greater, node->greaterItem, m);
    if (level == m->count) {
      if (plain)
        tableEachKey(
            &node->terminals, token,
            [m](void* item) -> void* {
              m->cb(m->closure, item);
              return nullptr;
            },
            !node->repeats);
      deliverAll(&node->starTerminals, node->starItem, m);
      return;
    }
    if (isGreater(token)) {
      deliverAll(&node->starTerminals, node->starItem, m);
      return;
    }
    // The exact child's subtree first, then the star child's; only a node
    // with both needs a recursion.
    const qz_SubListNode* child = plain ? childOf(node, token) : nullptr;
    const qz_SubListNode* star = node->star;
    if (child != nullptr && star != nullptr) matchNode(child, level + 1, m);
    node = star != nullptr ? star : child;
    level++;
  }
}

struct FindCtx {
  qz_SubListFindProc cb;
  void* closure;
  const Token* tokens;
  int count;
};

void* visitAll(const qz_SubListNode* node, const FindCtx* f) {
  if (node == nullptr) return nullptr;
  auto item = [f](void* v) { return f->cb(f->closure, v); };
  void* r;
  if ((r = tableEach(&node->greater, item))) return r;
  if ((r = tableEach(&node->starTerminals, item))) return r;
  if ((r = tableEach(&node->terminals, item))) return r;
  if ((r = visitAll(node->star, f))) return r;
  return tableEach(&node->children,
                   [f](void* child) { return visitAll(static_cast<qz_SubListNode*>(child), f); });
}

// Items whose patterns overlap the wildcard subject from `level` on.
void* findWC(const qz_SubListNode* node, int level, const FindCtx* f) {
  if (node == nullptr) return nullptr;
  if (level > f->count) return visitAll(node, f);  // past a final ">": everything below
  auto item = [f](void* v) { return f->cb(f->closure, v); };
  void* r;
  if ((r = tableEach(&node->greater, item))) return r;
  const Token& token = f->tokens[level - 1];
  const bool last = level == f->count;
  auto eachChild = [f](const qz_SubListNode* n, int next) {
    return tableEach(&n->children, [f, next](void* child) {
      return findWC(static_cast<qz_SubListNode*>(child), next, f);
    });
  };
  if (isGreater(token)) {
    // The ">" also stands for every deeper level.
    if ((r = tableEach(&node->starTerminals, item))) return r;
    if ((r = tableEach(&node->terminals, item))) return r;
    if ((r = findWC(node->star, level + 1, f))) return r;
    return eachChild(node, level + 1);
  }
  if (isStar(token)) {
    if (last) {
      if ((r = tableEach(&node->starTerminals, item))) return r;
      return tableEach(&node->terminals, item);
    }
    if ((r = findWC(node->star, level + 1, f))) return r;
    return eachChild(node, level + 1);
  }
  if (last) {
    if ((r = tableEachKey(&node->terminals, token, item))) return r;
    return tableEach(&node->starTerminals, item);
  }
  if ((r = findWC(childOf(node, token), level + 1, f))) return r;
  return findWC(node->star, level + 1, f);
}

bool nodeEmpty(const qz_SubListNode* n) {
  return n->greater.count == 0 && n->starTerminals.count == 0 && n->terminals.count == 0 &&
         n->children.count == 0 && n->star == nullptr;
}

// Tokens of an encoded subject with their lengths and hashes; -1 when there
// are none or too many.
int tokensOf(const unsigned char* subject, Token* out) {
  const char* texts[QZ_SUBJ_MAX_TOKENS];
  int count = _qz_subjTokens(subject, texts);
  if (count < 1) return -1;
  for (int i = 0; i < count; i++) out[i] = tokenOf(texts[i]);
  return count;
}

}  // namespace

qz_SubListNode* _qz_subListCreate(void) { return newNode(Token{"", 0, 0}); }

void _qz_subListDestroy(qz_SubListNode* node) {
  if (node == nullptr) return;
  _qz_subListDestroy(node->star);
  tableEach(&node->children, [](void* child) -> void* {
    _qz_subListDestroy(static_cast<qz_SubListNode*>(child));
    return nullptr;
  });
  tableFree(&node->children, false);  // the keys are the children's own tokens
  tableFree(&node->terminals, true);
  tableFree(&node->greater, false);  // the constant ">"
  tableFree(&node->starTerminals, false);
  free(node);
}

int _qz_subListInsert(qz_SubListNode* root, qz_SubListItem* handle, const unsigned char* pattern,
                      void* item) {
  if (root == nullptr || pattern == nullptr || item == nullptr) return 0;
  Token tokens[QZ_SUBJ_MAX_TOKENS];
  int count = tokensOf(pattern, tokens);
  if (count < 1) return 0;
  qz_SubListNode* node = root;
  for (int i = 0; i < count - 1; i++) {
    const Token& t = tokens[i];
    qz_SubListNode* child = isStar(t) ? node->star : childOf(node, t);
    if (child == nullptr) {
      child = newNode(t);
      if (child == nullptr) return 0;
      child->parent = node;
      if (isStar(t)) {
        node->star = child;
      } else if (tableInsert(&node->children, t, child->key, child) == nullptr) {
        free(child);
        return 0;
      }
    }
    node = child;
  }
  const Token& t = tokens[count - 1];
  Table* table = terminalTable(node, t);
  const char* key;
  if (table == &node->terminals) {
    if (tableFind(table, t, nullptr) >= 0) node->repeats = 1;
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(t.length) + 1));
    if (copy == nullptr) return 0;
    memcpy(copy, t.text, static_cast<size_t>(t.length) + 1);
    key = tableInsert(table, t, copy, item);
    if (key == nullptr) free(copy);
  } else {
    key = tableInsert(table, t, table == &node->greater ? kGreater : kStar, item);
    noteItems(node);
  }
  if (key == nullptr) return 0;
  if (handle) {
    handle->node = node;
    handle->key = key;
  }
  return 1;
}

void _qz_subListDeleteItem(qz_SubListItem* handle, void* item) {
  if (handle == nullptr || handle->node == nullptr || handle->key == nullptr) return;
  qz_SubListNode* node = handle->node;
  Token k = tokenOf(handle->key);
  Table* table = terminalTable(node, k);
  int slot = tableFind(table, k, item);
  if (slot < 0) return;  // not there
  const char* key = tableErase(table, slot);
  if (table == &node->terminals) {
    free(const_cast<char*>(key));
    if (table->count == 0) node->repeats = 0;
  } else {
    noteItems(node);
  }
  handle->node = nullptr;
  handle->key = nullptr;
  while (node->parent != nullptr && nodeEmpty(node)) {
    qz_SubListNode* parent = node->parent;
    if (parent->star == node) {
      parent->star = nullptr;
    } else {
      int i = tableFind(&parent->children, tokenOf(node->key), node);
      if (i >= 0) tableErase(&parent->children, i);
    }
    _qz_subListDestroy(node);
    node = parent;
  }
}

void _qz_subListMatch(qz_SubListNode* root, const unsigned char* subject, qz_SubListMatchProc cb,
                      void* closure) {
  if (root == nullptr || subject == nullptr || cb == nullptr) return;
  Token tokens[QZ_SUBJ_MAX_TOKENS];
  int count = tokensOf(subject, tokens);
  if (count < 1) return;
  MatchCtx m = {cb, closure, tokens, count};
  matchNode(root, 1, &m);
}

void* _qz_subListFind(qz_SubListNode* root, const unsigned char* pattern, qz_SubListFindProc cb,
                      void* closure, void*) {
  if (root == nullptr || cb == nullptr) return nullptr;
  FindCtx f = {cb, closure, nullptr, 0};
  if (pattern == nullptr) return visitAll(root, &f);
  Token tokens[QZ_SUBJ_MAX_TOKENS];
  int count = tokensOf(pattern, tokens);
  if (count < 1) return nullptr;
  qz_SubListNode* node = root;
  for (int i = 0; i < count - 1 && node != nullptr; i++)
    node = isStar(tokens[i]) ? node->star : childOf(node, tokens[i]);
  if (node == nullptr) return nullptr;
  auto item = [&f](void* v) { return f.cb(f.closure, v); };
  const Token& t = tokens[count - 1];
  if (isGreater(t)) return tableEach(&node->greater, item);
  if (isStar(t)) return tableEach(&node->starTerminals, item);
  return tableEachKey(&node->terminals, t, item);
}

void* _qz_subListFindWC(qz_SubListNode* root, const unsigned char* subject, qz_SubListFindProc cb,
                        void* closure, void*) {
  if (root == nullptr || cb == nullptr) return nullptr;
  FindCtx f = {cb, closure, nullptr, 0};
  if (subject == nullptr) return visitAll(root, &f);
  Token tokens[QZ_SUBJ_MAX_TOKENS];
  int count = tokensOf(subject, tokens);
  if (count < 1) return nullptr;
  f.tokens = tokens;
  f.count = count;
  return findWC(root, 1, &f);
}

int _qz_subListChildCount(const qz_SubListNode* node) {
  return node == nullptr ? 0 : node->children.count + (node->star != nullptr ? 1 : 0);
}

namespace {
// Keys from the root's child down to `node`, deepest last.
int pathOf(const qz_SubListNode* node, const char** keys) {
  int n = 0;
  for (const qz_SubListNode* p = node; p != nullptr && p->parent != nullptr; p = p->parent) {
    if (n >= QZ_SUBJ_MAX_TOKENS) return -1;
    keys[n++] = p->key;
  }
  for (int i = 0; i < n / 2; i++) {
    const char* t = keys[i];
    keys[i] = keys[n - 1 - i];
    keys[n - 1 - i] = t;
  }
  return n;
}
}  // namespace

int _qz_subListSubject(const qz_SubListItem* handle, unsigned char* buffer, int capacity) {
  if (handle == nullptr || handle->node == nullptr || _qz_subjCreate(buffer, capacity) < 0)
    return -1;
  const char* keys[QZ_SUBJ_MAX_TOKENS + 1];
  int n = pathOf(handle->node, keys);
  if (n < 0) return -1;
  keys[n++] = handle->key;
  int total = 3;
  for (int i = 0; i < n; i++) {
    total = _qz_subjAddToken(buffer, capacity, keys[i]);
    if (total < 0) return -1;
  }
  return total;
}

int _qz_subListSubjectString(const qz_SubListItem* handle, char* text, int capacity,
                             char separator) {
  if (handle == nullptr || handle->node == nullptr || text == nullptr || capacity < 1) return -1;
  const char* keys[QZ_SUBJ_MAX_TOKENS + 1];
  int n = pathOf(handle->node, keys);
  if (n < 0) return -1;
  keys[n++] = handle->key;
  int out = 0;
  for (int i = 0; i < n; i++) {
    int len = static_cast<int>(strlen(keys[i]));
    if (out + len + 2 > capacity) return -1;
    if (i > 0) text[out++] = separator;
    memcpy(text + out, keys[i], static_cast<size_t>(len));
    out += len;
  }
  text[out] = 0;
  return out;
}
