// Keyed tables: one template, three instances.
#include "bus/entitlement/EaTable.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "busmsg/runtime/NoxPrint.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

std::atomic<long> gFailAfter{-1};
std::atomic<long> gAllocations{0};

template <class V>
using Table = EaTable<V>;

// A failed allocation leaves nothing to free, so the leak counter counts
// only those that succeed.
template <class V>
void* tableAlloc(size_t size) {
  void* p = Ea_Alloc(size);
  if (p) ++Table<V>::outstanding;
  return p;
}

// Whether the next allocation may go ahead: counts it, and fails it once the
// test countdown (Ea_TestFailAllocAfter) has run out.
bool allocationAllowed() {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  long n = gFailAfter.load(std::memory_order_relaxed);
  if (n == 0) return false;
  if (n > 0) gFailAfter.store(n - 1, std::memory_order_relaxed);
  return true;
}

// Moves an array of a bucket to `size` bytes, in place where the allocator
// can extend it; the old contents are kept and the bytes past them are left
// uncleared. On failure the old array stays as it was and null is returned.
// The leak counter sees one allocation and, for an array that existed, one
// free: in place or moved, the count of arrays does not change.
template <class V>
void* growArray(void* old, size_t size) {
  if (!allocationAllowed()) return nullptr;
  void* p = realloc(old, size);
  if (p && !old) ++Table<V>::outstanding;
  return p;
}

template <class V>
void tableFree(void* p) {
  if (!p) return;
  --Table<V>::outstanding;
  Ea_Release(p);
}

template <class V>
bool valid(Table<V>* t) {
  return t && t->self == t;
}

template <class V>
Table_enum checkState(Table<V>* t, int32_t* state) {
  if (!valid(t)) return TABLE_INVALID;
  if (!state) return TABLE_OK;
  if (*state == t->counter) return TABLE_OK;
  *state = t->counter;
  return TABLE_STATE_CHANGED;
}

template <class V>
Table_enum entry(Table<V>* t, int32_t* state) {
  if (!valid(t)) return TABLE_INVALID;
  return state ? checkState(t, state) : TABLE_OK;
}

// The index of the first of hashes[i..n) equal to `h`, or n. Buckets hold
// long runs of hashes: on x86 blocks of them without `h` are passed with
// vector compares, four vectors a step.
uint32_t firstEqualTail(const uint32_t* hashes, uint32_t i, uint32_t n, uint32_t h) {
  for (; i < n; ++i)
    if (hashes[i] == h) return i;
  return n;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
uint32_t firstEqualSse2(const uint32_t* hashes, uint32_t i, uint32_t n, uint32_t h) {
  const __m128i want = _mm_set1_epi32(static_cast<int>(h));
  for (; i + 16 <= n; i += 16) {
    auto* v = reinterpret_cast<const __m128i*>(hashes + i);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(_mm_loadu_si128(v), want),
                                            _mm_cmpeq_epi32(_mm_loadu_si128(v + 1), want)),
                               _mm_or_si128(_mm_cmpeq_epi32(_mm_loadu_si128(v + 2), want),
                                            _mm_cmpeq_epi32(_mm_loadu_si128(v + 3), want)));
    if (_mm_movemask_epi8(hit) != 0) break;
  }
  return firstEqualTail(hashes, i, n, h);
}

[[gnu::target("avx2")]] uint32_t firstEqualAvx2(const uint32_t* hashes, uint32_t i, uint32_t n,
                                                uint32_t h) {
  const __m256i want = _mm256_set1_epi32(static_cast<int>(h));
  for (; i + 32 <= n; i += 32) {
    auto* v = reinterpret_cast<const __m256i*>(hashes + i);
    __m256i hit =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi32(_mm256_loadu_si256(v), want),
                                        _mm256_cmpeq_epi32(_mm256_loadu_si256(v + 1), want)),
                        _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_loadu_si256(v + 2), want),
                                        _mm256_cmpeq_epi32(_mm256_loadu_si256(v + 3), want)));
    if (!_mm256_testz_si256(hit, hit)) break;
  }
  return firstEqualTail(hashes, i, n, h);
}

// Chosen once at load: the processor's features are read before the test.
uint32_t (*const firstEqual)(const uint32_t*, uint32_t, uint32_t, uint32_t) = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? firstEqualAvx2 : firstEqualSse2;
}();
#else
uint32_t (*const firstEqual)(const uint32_t*, uint32_t, uint32_t, uint32_t) = firstEqualTail;
#endif

template <class V>
Table_enum locate(Table<V>* t, const char* key, uint32_t* hash, typename Table<V>::Bucket** bucket,
                  typename Table<V>::Entry** found) {
  uint32_t h = static_cast<uint32_t>(t->hash(key));
  typename Table<V>::Bucket* b = &t->buckets[h % t->bucketCount];
  if (hash) *hash = h;
  if (bucket) *bucket = b;
  const uint32_t n = b->count;
  for (uint32_t i = firstEqual(b->hashes, 0, n, h); i < n; i = firstEqual(b->hashes, i + 1, n, h)) {
    if (t->compare(b->entries[i]->key, key) == 0) {
      if (found) *found = b->entries[i];
      return TABLE_OK;
    }
  }
  if (found) *found = nullptr;
  return TABLE_NOT_FOUND;
}

template <class V>
Table_enum lookup(Table<V>* t, const char* key, V* value, int32_t* state) {
  Table_enum rc = entry(t, state);
  if (rc != TABLE_OK) return rc;
  typename Table<V>::Entry* e = nullptr;
  if (key && t->entryCount > 0 && locate(t, key, nullptr, nullptr, &e) == TABLE_OK) {
    if (value) *value = e->value;
    return TABLE_OK;
  }
  if (value) *value = nullptr;
  return TABLE_NOT_FOUND;
}

template <class V>
void bump(Table<V>* t, int32_t* state) {
  ++t->counter;
  if (state) *state = t->counter;
}

template <class V>
Table_enum add(Table<V>* t, const char* key, V value, int allowDuplicates, int32_t* state) {
  Table_enum rc = entry(t, state);
  if (rc != TABLE_OK) return rc;
  if (!key) return TABLE_ABORT;
  uint32_t h = 0;
  typename Table<V>::Bucket* b = nullptr;
  if (locate(t, key, &h, &b, nullptr) == TABLE_OK && !allowDuplicates) return TABLE_DUPLICATE;
  if (b->count == b->capacity) {
    // Two slots more in each array, grown in place where the allocator can.
    // When the second array cannot grow, the first keeps its larger block
    // and the bucket its old capacity, so it stays as it was.
    const uint32_t cap = b->capacity + 2;
    void* entries = growArray<V>(b->entries, cap * sizeof(typename Table<V>::Entry*));
    if (!entries) return TABLE_NO_MEMORY;
    b->entries = static_cast<typename Table<V>::Entry**>(entries);
    void* hashes = growArray<V>(b->hashes, cap * sizeof(uint32_t));
    if (!hashes) return TABLE_NO_MEMORY;
    b->hashes = static_cast<uint32_t*>(hashes);
    b->capacity = cap;
  }
  auto* e = static_cast<typename Table<V>::Entry*>(tableAlloc<V>(sizeof(typename Table<V>::Entry)));
  if (!e) return TABLE_NO_MEMORY;
  e->key = key;
  e->value = value;
  b->hashes[b->count] = h;
  b->entries[b->count] = e;
  ++b->count;
  ++t->entryCount;
  bump(t, state);
  return TABLE_OK;
}

template <class V>
void removeSlot(Table<V>* t, typename Table<V>::Bucket* b, uint32_t i) {
  tableFree<V>(b->entries[i]);
  for (uint32_t j = i + 1; j < b->count; ++j) {
    b->hashes[j - 1] = b->hashes[j];
    b->entries[j - 1] = b->entries[j];
  }
  --b->count;
  b->hashes[b->count] = 0;
  b->entries[b->count] = nullptr;
  --t->entryCount;
}

template <class V>
Table_enum removeKey(Table<V>* t, const char* key, V* value, int32_t* state) {
  Table_enum rc = entry(t, state);
  if (rc != TABLE_OK) return rc;
  typename Table<V>::Bucket* b = nullptr;
  typename Table<V>::Entry* e = nullptr;
  if (!key || t->entryCount == 0 || locate(t, key, nullptr, &b, &e) != TABLE_OK) {
    if (value) *value = nullptr;
    return TABLE_NOT_FOUND;
  }
  if (value) *value = e->value;
  for (uint32_t i = 0; i < b->count; ++i) {
    if (b->entries[i] == e) {
      removeSlot(t, b, i);
      break;
    }
  }
  bump(t, state);
  return TABLE_OK;
}

template <class V>
Table_enum traverse(Table<V>* t, typename Table<V>::TraverseFn cb, void* closure, const char* start,
                    const char* end, int32_t* state) {
  Table_enum rc = entry(t, state);
  if (rc != TABLE_OK) return rc;
  if (start || end) return TABLE_UNSUPPORTED;
  if (!cb) return TABLE_ABORT;
  for (uint32_t bi = 0; bi < t->bucketCount; ++bi) {
    typename Table<V>::Bucket* b = &t->buckets[bi];
    if (b->capacity == 0) continue;
    uint32_t i = 0;
    while (i < b->count) {
      typename Table<V>::Entry* e = b->entries[i];
      Table_enum r = cb(&e->key, &e->value, closure);
      if (r == TABLE_ABORT) return TABLE_ABORT;
      if (r == TABLE_DELETE) {
        removeSlot(t, b, i);
        bump(t, state);
        continue;  // the next entry moved into this slot
      }
      ++i;
    }
    if (b->count == 0) {
      tableFree<V>(b->entries);
      tableFree<V>(b->hashes);
      b->hashes = nullptr;
      b->entries = nullptr;
      b->capacity = 0;
    }
  }
  cb(nullptr, nullptr, closure);
  return TABLE_OK;
}

template <class V>
Table_enum print(Table<V>* t, int32_t* state) {
  Table_enum rc = entry(t, state);
  if (rc != TABLE_OK) return rc;
  qmx::nox::NoxOutput.Out("Printing table '%s'\n", t->name);
  qmx::nox::NoxOutput.Out("size %d state %ld entries %d\n", static_cast<int>(t->bucketCount),
                          static_cast<long>(t->counter), t->entryCount);
  qmx::nox::NoxOutput.Out("End printing table '%s'\n", t->name);
  return TABLE_OK;
}

template <class V>
Table_enum items(Table<V>* t, int32_t* count, int32_t* state) {
  Table_enum rc = entry(t, state);
  if (rc != TABLE_OK) return rc;
  if (t->entryCount == 0) return TABLE_NOT_FOUND;
  if (count) *count = t->entryCount;
  return TABLE_OK;
}

template <class V>
Table_enum destroy(Table<V>** pt, int32_t* state) {
  if (!pt) return TABLE_INVALID;
  Table<V>* t = *pt;
  Table_enum rc = entry(t, state);
  if (rc != TABLE_OK) return rc;
  for (uint32_t bi = 0; bi < t->bucketCount; ++bi) {
    typename Table<V>::Bucket* b = &t->buckets[bi];
    for (uint32_t i = 0; i < b->count; ++i) tableFree<V>(b->entries[i]);
    tableFree<V>(b->entries);
    tableFree<V>(b->hashes);
  }
  tableFree<V>(t->buckets);
  t->self = nullptr;
  tableFree<V>(t);
  *pt = nullptr;
  return TABLE_OK;
}

template <class V>
Table_enum locateOp(Table<V>* t, const char* key, uint32_t* hash,
                    typename Table<V>::Bucket** bucket, typename Table<V>::Entry** found) {
  if (!valid(t)) return TABLE_INVALID;
  if (!key) return TABLE_NOT_FOUND;
  return locate(t, key, hash, bucket, found);
}

}  // namespace

template <class V>
long EaTable<V>::outstanding = 0;

template <class V>
EaTable<V>* EaTable<V>::Construct(const char* name, int (*compare)(const char*, const char*),
                                  unsigned long (*hash)(const char*), uint32_t bucketCount,
                                  int32_t* state) {
  if (!compare || !hash || bucketCount == 0) return nullptr;
  auto* t = static_cast<EaTable*>(tableAlloc<V>(sizeof(EaTable)));
  if (!t) return nullptr;
  t->buckets = static_cast<Bucket*>(tableAlloc<V>(sizeof(Bucket) * bucketCount));
  if (!t->buckets) {
    tableFree<V>(t);
    return nullptr;
  }
  t->Destructor = destroy<V>;
  t->Lookup = lookup<V>;
  t->Add = add<V>;
  t->Remove = removeKey<V>;
  t->Traverse = traverse<V>;
  t->Print = print<V>;
  t->CheckState = checkState<V>;
  t->Items = items<V>;
  t->_Locate = locateOp<V>;
  t->compare = compare;
  t->hash = hash;
  t->bucketCount = bucketCount;
  t->name = name ? name : "<anon>";
  t->counter = 1;
  t->self = t;
  if (state) *state = 1;
  return t;
}

template struct EaTable<_Group_ItemEntry_struct*>;
template struct EaTable<_Group_FlatEntry_struct*>;
template struct EaTable<_Group_Entry_struct*>;

Table_structGroup_Item_Group_ItemEntryPtr* TableConstructorGroup_Item_Group_ItemEntryPtr(
    const char* name, int (*compare)(const char*, const char*), unsigned long (*hash)(const char*),
    uint32_t bucketCount, int32_t* state) {
  return Table_structGroup_Item_Group_ItemEntryPtr::Construct(name, compare, hash, bucketCount,
                                                              state);
}

Table_structGroup_Flat_Group_FlatEntryPtr* TableConstructorGroup_Flat_Group_FlatEntryPtr(
    const char* name, int (*compare)(const char*, const char*), unsigned long (*hash)(const char*),
    uint32_t bucketCount, int32_t* state) {
  return Table_structGroup_Flat_Group_FlatEntryPtr::Construct(name, compare, hash, bucketCount,
                                                              state);
}

Table_structGroup_Name_Group_EntryPtr* TableConstructorGroup_Name_Group_EntryPtr(
    const char* name, int (*compare)(const char*, const char*), unsigned long (*hash)(const char*),
    uint32_t bucketCount, int32_t* state) {
  return Table_structGroup_Name_Group_EntryPtr::Construct(name, compare, hash, bucketCount, state);
}

int _Cmp(const char* a, const char* b) { return strcmp(a, b); }

unsigned long _Group_Hash(const char* text) {
  if (!text) return 0;
  uint32_t h = static_cast<uint32_t>(strlen(text));
  const char* p = text;
  while (*p) {
    uint32_t v = 0;
    int bits = 0;
    while (*p && bits < 32) {
      signed char c = static_cast<signed char>(*p++);
      if (c >= '0' && c <= '9') {
        v = v * 10u + static_cast<uint32_t>(c - '0');
        bits += 3;
      } else {
        v = v * 32u + static_cast<uint32_t>(static_cast<int32_t>(c));
        bits += 5;
      }
    }
    h += v;
  }
  return h;
}

void* Ea_Alloc(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  long n = gFailAfter.load(std::memory_order_relaxed);
  if (n == 0) return nullptr;
  if (n > 0) gFailAfter.store(n - 1, std::memory_order_relaxed);
  return calloc(1, size ? size : 1);
}

void Ea_Release(void* p) { free(p); }

char* Ea_StrDup(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  char* p = static_cast<char*>(Ea_Alloc(n + 1));
  if (p) memcpy(p, text, n + 1);
  return p;
}

void Ea_TestFailAllocAfter(long n) { gFailAfter.store(n, std::memory_order_relaxed); }

long Ea_AllocCount() { return gAllocations.load(std::memory_order_relaxed); }
