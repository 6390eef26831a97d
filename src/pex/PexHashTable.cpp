/*
 * Keeps caller-owned elements in buckets by hash modulo capacity, chained through a link word
 * inside each element, so bucket heads and links point at link words and are turned back into
 * elements by subtracting the offset. Lookups and removals hash the key and compare along one
 * chain, while additions push at the head and adjust the running size and search total. The
 * expansions build a separate bucket array, relink the elements into it and then swap it in. The
 * key functions at the end share one mixing step. Element operations divide by the capacity, so it
 * must be above zero first.
 */
#include "pex/PexHashTable.h"

#include <stdlib.h>
#include <string.h>

// The list starts at 3 because candidates are odd. An odd number that passes has no factor below
// 101, so it is prime when under 10201; above that it may have larger factors, which affects only
// how elements spread.
static const int kDivisors[] = {3,  5,  7,  11, 13, 17, 19, 23, 29, 31, 37, 41,
                                43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97};
static const int kHistogramBounds[HASH_QUALITY_ROWS] = {1, 2, 3, 7, 20, 50, 100000000};

static int hash__passes(int n);
static int hash__next_candidate(int n);
static void** hash__link_of(const HASH_TABLE* t, void* element);
static void* hash__element_of(const HASH_TABLE* t, void** link);
static int hash__chain_length(void** head);
static unsigned int hash__step(unsigned int h, int byte);

static int hash__passes(int n) {
  for (int d : kDivisors) {
    // The d != n test lets the listed primes themselves pass, such as 7. From 8 the search goes to
    // 9, which 3 divides, and stops at 11.
    if (d != n && n % d == 0) return 0;
  }
  return 1;
}

// n made odd, then raised by 2 until no divisor of the list divides it.
static int hash__next_candidate(int n) {
  if (n % 2 == 0) n += 1;
  while (!hash__passes(n)) n += 2;
  return n;
}

int findPrimeNumber(int n) {
  // Zero, negative numbers, 1 and 2 all give 2, the smallest capacity handed out.
  if (n < 3) return 2;
  return hash__next_candidate(n);
}

static void** hash__link_of(const HASH_TABLE* t, void* element) {
  return reinterpret_cast<void**>(static_cast<char*>(element) + t->link_offset);
}

static void* hash__element_of(const HASH_TABLE* t, void** link) {
  return reinterpret_cast<char*>(link) - t->link_offset;
}

// Takes the first link word of a chain, not the address of its bucket slot. Null counts as an
// empty chain of length 0.
static int hash__chain_length(void** head) {
  int n = 0;
  for (void** l = head; l != nullptr; l = static_cast<void**>(*l)) ++n;
  return n;
}

// Default allocator: user data and alignment are ignored, and a size of zero or less gives null.
void* malloc_HashTable(int, int bytes, int) { return bytes > 0 ? malloc(bytes) : nullptr; }

int free_HashTable(int, void* p) {
  free(p);
  return 1;
}

int init_HashTable(HASH_TABLE* t, int initial, int link_offset, int (*compare_fn)(void*, void*),
                   unsigned int (*key_fn)(void*), void* (*alloc_fn)(int, int, int),
                   int (*free_fn)(int, void*), int user_data) {
  t->compare_fn = compare_fn;
  t->key_fn = key_fn;
  t->alloc_fn = alloc_fn;
  t->free_fn = free_fn;
  t->user_data = user_data;
  t->link_offset = link_offset;
  t->size = 0;
  t->search_total = 0;
  t->buckets = nullptr;
  t->capacity = 0;
  // The fields are complete by now, so this exit and a failed allocation both leave a consistent
  // table with capacity 0 and no array.
  if (initial < 1) return 1;
  // The capacity can exceed the request: 1 gives 2 buckets and 10 gives 11.
  int cap = findPrimeNumber(initial);
  void* a = alloc_fn(user_data, cap * static_cast<int>(sizeof(void*)), 4);
  if (a == nullptr) return 0;
  memset(a, 0, cap * sizeof(void*));
  t->buckets = static_cast<void**>(a);
  t->capacity = cap;
  return 1;
}

void* fast_add_q_HashTable(HASH_TABLE* t, unsigned int hash, void* element, int* out_length) {
  unsigned int b = hash % static_cast<unsigned int>(t->capacity);
  void** link = hash__link_of(t, element);
  *link = t->buckets[b];
  t->buckets[b] = link;
  // The new chain is counted link by link, so an insert costs a walk of its chain even when the
  // caller does not want the length.
  int len = hash__chain_length(link);
  t->size += 1;
  // A chain growing from L-1 to L raises its L*(L+1) term by 2L. From 2 to 3 elements the term
  // goes from 6 to 12, and 2*3 is added.
  t->search_total += 2 * len;
  if (out_length != nullptr) *out_length = len;
  return element;
}

void* fast_add_HashTable(HASH_TABLE* t, unsigned int hash, void* element) {
  return fast_add_q_HashTable(t, hash, element, nullptr);
}

void* fast_find_HashTable(HASH_TABLE* t, void* key, unsigned int hash) {
  unsigned int b = hash % static_cast<unsigned int>(t->capacity);
  for (void** l = static_cast<void**>(t->buckets[b]); l != nullptr; l = static_cast<void**>(*l)) {
    void* e = hash__element_of(t, l);
    // compare_fn answers nonzero for a match, the reverse of strcmp, and takes the element first
    // and the key second.
    if (t->compare_fn(e, key)) return e;
  }
  return nullptr;
}

void* find_HashTable(HASH_TABLE* t, void* key, unsigned int* out_hash) {
  unsigned int h = t->key_fn(key);
  // Stored before the search, so after a miss the caller can pass the hash to fast_add_HashTable
  // without computing it again.
  if (out_hash != nullptr) *out_hash = h;
  return fast_find_HashTable(t, key, h);
}

void* add_HashTable(HASH_TABLE* t, void* key, void* element) {
  unsigned int h = t->key_fn(key);
  void* present = fast_find_HashTable(t, key, h);
  if (present != nullptr) return present;
  return fast_add_HashTable(t, h, element);
}

void* fast_remove_HashTable(HASH_TABLE* t, void* key, unsigned int hash) {
  unsigned int b = hash % static_cast<unsigned int>(t->capacity);
  // prev is the link word before l. While it is null, l is the head and the bucket slot itself has
  // to be rewritten.
  void** prev = nullptr;
  for (void** l = static_cast<void**>(t->buckets[b]); l != nullptr; l = static_cast<void**>(*l)) {
    void* e = hash__element_of(t, l);
    if (t->compare_fn(e, key)) {
      if (prev == nullptr) {
        t->buckets[b] = *l;
      } else {
        *prev = *l;
      }
      *l = nullptr;
      // Counted after the unlink, so it is L-1 and 2*remaining+2 equals 2L, the amount the
      // matching insert added. Going from 3 elements to 2 subtracts 6.
      int remaining = hash__chain_length(static_cast<void**>(t->buckets[b]));
      t->size -= 1;
      t->search_total -= 2 * remaining + 2;
      return e;
    }
    prev = l;
  }
  return nullptr;
}

void* remove_HashTable(HASH_TABLE* t, void* key) {
  return fast_remove_HashTable(t, key, t->key_fn(key));
}

// Forgets the elements but keeps the array and its capacity, so the table can be filled again at
// once. The elements are neither freed nor touched, and their old link words are overwritten when
// they are added again.
int reinit_HashTable(HASH_TABLE* t) {
  if (t->buckets != nullptr) memset(t->buckets, 0, t->capacity * sizeof(void*));
  t->size = 0;
  t->search_total = 0;
  return 0;
}

// Releases only the bucket array; the elements stay with the caller.
int cleanup_HashTable(HASH_TABLE* t) {
  if (t->buckets != nullptr && t->free_fn != nullptr) t->free_fn(t->user_data, t->buckets);
  t->buckets = nullptr;
  t->capacity = 0;
  t->size = 0;
  t->search_total = 0;
  return 0;
}

int capacity_HashTable(const HASH_TABLE* t) { return t->capacity; }
int size_HashTable(const HASH_TABLE* t) { return t->size; }

float avg_search_HashTable(const HASH_TABLE* t) {
  if (t->size <= 0) return 0.0f;
  // Chains of 1 and 3 elements give 2 + 12 = 14, and half of that over 4 elements is 1.75
  // comparisons.
  return 0.5f * static_cast<float>(static_cast<unsigned int>(t->search_total)) /
         static_cast<float>(t->size);
}

namespace {

// A bucket array being filled by a rehash.
struct Target {
  int capacity = 0;
  void** buckets = nullptr;
  int count = 0;
  int search_total = 0;
};

bool target_alloc(Target* tg, int capacity) {
  tg->capacity = capacity;
  tg->count = 0;
  tg->search_total = 0;
  tg->buckets = nullptr;
  // Capacity 0 is a valid target without an array, so callers must test the capacity before
  // putting anything into it.
  if (capacity <= 0) return true;
  tg->buckets = static_cast<void**>(malloc_HashTable(0, capacity * sizeof(void*), 4));
  if (tg->buckets == nullptr) return false;
  memset(tg->buckets, 0, capacity * sizeof(void*));
  return true;
}

// Puts the element at the head of its chain in the target; the chain's new
// length is returned.
int target_put(const HASH_TABLE* t, Target* tg, void* element, HASH_ELEMENT_KEY_FN key_fn) {
  // key_fn gets the element here, not a key. It must yield the same hash as the table's key_fn
  // does for that element's key, or later lookups search the wrong bucket.
  unsigned int b = key_fn(element) % static_cast<unsigned int>(tg->capacity);
  void** link = hash__link_of(t, element);
  *link = tg->buckets[b];
  tg->buckets[b] = link;
  int len = hash__chain_length(link);
  tg->count += 1;
  tg->search_total += 2 * len;
  return len;
}

// Moves every element of `from` (in bucket order) into `to`.
void target_move_all(const HASH_TABLE* t, Target* from, Target* to, HASH_ELEMENT_KEY_FN key_fn) {
  for (int i = 0; i < from->capacity; ++i) {
    void** l = static_cast<void**>(from->buckets[i]);
    while (l != nullptr) {
      // Read before target_put, which overwrites this link word. Elements of one chain that land
      // together come out in reverse order, so among equal keys a different one may be found first
      // afterwards.
      void** next = static_cast<void**>(*l);
      target_put(t, to, hash__element_of(t, l), key_fn);
      l = next;
    }
  }
}

int target_capacity(int new_capacity) {
  if (new_capacity <= 0) return 0;
  if (new_capacity <= 2) return 2;
  return findPrimeNumber(new_capacity);
}

// Hands the target's array to the table and frees the old one. The elements must have been
// relinked before, since the old bucket heads are lost here.
void install(HASH_TABLE* t, Target* tg) {
  if (t->buckets != nullptr && t->free_fn != nullptr) t->free_fn(t->user_data, t->buckets);
  t->capacity = tg->capacity;
  t->size = tg->count;
  t->search_total = tg->search_total;
  t->buckets = tg->buckets;
}

}  // namespace

int expand_HashTable(HASH_TABLE* t, int new_capacity, HASH_ELEMENT_KEY_FN element_key_fn) {
  Target tg;
  // Allocation comes before any link is changed, so a failure leaves the table as it was.
  if (!target_alloc(&tg, target_capacity(new_capacity))) return 0;
  // A request of zero or less skips the move and installs an empty target: the table ends with
  // capacity 0 and size 0, and its elements are no longer linked from it.
  if (tg.capacity > 0) {
    Target old;
    old.capacity = t->capacity;
    old.buckets = t->buckets;
    target_move_all(t, &old, &tg, element_key_fn);
  }
  install(t, &tg);
  return 1;
}

int expand_q_HashTable(HASH_TABLE* t, int new_capacity, HASH_ELEMENT_KEY_FN element_key_fn) {
  Target tg;
  if (!target_alloc(&tg, target_capacity(new_capacity))) return 0;
  if (tg.capacity == 0) {
    install(t, &tg);
    return 1;
  }
  // The average is looked at only at the end of a window of source buckets: 200 for a capacity of
  // 1000, and 100 for 500 or less.
  int window = t->capacity / 5;
  if (window < 100) window = 100;
  bool may_enlarge = true;
  bool marked = false;

  auto check = [&]() {
    float avg = tg.count > 0 ? 0.5f * tg.search_total / tg.count : 0.0f;
    if (avg > 5.0f) {
      Target bigger;
      // If the larger array cannot be had, the rehash goes on with the current target.
      if (target_alloc(&bigger, hash__next_candidate(tg.capacity + 1))) {
        target_move_all(t, &tg, &bigger, element_key_fn);
        free_HashTable(0, tg.buckets);
        tg = bigger;
      }
      // Cleared whether or not the larger array was obtained, so there is at most one enlargement
      // per call.
      may_enlarge = false;
    }
    marked = false;
  };

  for (int i = 0; i < t->capacity; ++i) {
    void** l = static_cast<void**>(t->buckets[i]);
    while (l != nullptr) {
      void** next = static_cast<void**>(*l);
      int len = target_put(t, &tg, hash__element_of(t, l), element_key_fn);
      // A chain above 10 only asks for a check; the enlargement also needs an average above 5.
      if (may_enlarge && len > 10) marked = true;
      l = next;
    }
    if (marked && may_enlarge && (i + 1) % window == 0) check();
  }
  // Covers the buckets after the last full window. A source of 53 buckets never reaches a window's
  // end, so this is its only check.
  if (marked && may_enlarge) check();
  install(t, &tg);
  return 1;
}

// Counts everything from the chains themselves rather than from the table's running totals.
void quality_HashTable(const HASH_TABLE* t, HASH_TABLE_QUALITY* q, int with_histogram) {
  memset(q, 0, sizeof(*q));
  q->capacity = t->capacity;
  for (int r = 0; r < HASH_QUALITY_ROWS; ++r) q->histogram[r].upper_bound = kHistogramBounds[r];
  for (int i = 0; i < t->capacity; ++i) {
    int len = hash__chain_length(static_cast<void**>(t->buckets[i]));
    if (len == 0) continue;
    q->no_of_clists += 1;
    q->size += len;
    q->search_total += len * (len + 1);
    if (len > q->max_search_length) q->max_search_length = len;
    if (with_histogram) {
      // Picks the first row whose bound is not below the length: 5 passes 1, 2 and 3 and falls in
      // the row of 7. The last row takes whatever exceeds 50.
      int r = 0;
      while (r < HASH_QUALITY_ROWS - 1 && kHistogramBounds[r] < len) ++r;
      q->histogram[r].no_of_clists += 1;
      q->histogram[r].no_of_elements += len;
    }
  }
  q->avg_search_length = q->size > 0 ? 0.5f * q->search_total / q->size : 0.0f;
}

void show_quality_HashTable(const HASH_TABLE_QUALITY* q, int, FILE* f) {
  fprintf(f, "Hash Table Quality Statistics\n");
  fprintf(f, "quality->capacity = %ld\n", static_cast<long>(q->capacity));
  fprintf(f, "quality->size = %ld\n", static_cast<long>(q->size));
  fprintf(f, "quality->no_of_clists = %ld\n", static_cast<long>(q->no_of_clists));
  fprintf(f, "quality->max_search_length = %ld\n", static_cast<long>(q->max_search_length));
  fprintf(f, "quality->avg_search_length = %.2f\n", q->avg_search_length);
  fprintf(f, "quality->histogram:\n");
  fprintf(f, "%21s%25s%25s\n", "Collision List Length", "No. Of Collision Lists",
          "No. Of Elements");
  int lower = 0;
  for (int r = 0; r < HASH_QUALITY_ROWS; ++r) {
    char label[48];
    snprintf(label, sizeof label, "%d<l<=%d", lower, kHistogramBounds[r]);
    fprintf(f, "%15s%25d%25d\n", label, q->histogram[r].no_of_clists,
            q->histogram[r].no_of_elements);
    lower = kHistogramBounds[r];
  }
}

// Shifts the hash by four bits, adds the byte and folds the high bits down; overflow wraps. The
// bytes 65 and 66 give 65*16 + 66 = 1106, where the fold changes nothing yet.
static unsigned int hash__step(unsigned int h, int byte) {
  h = h * 16u + static_cast<unsigned int>(byte);
  return h ^ (h >> 12);
}

unsigned int string_key_HashTable(void* text) {
  unsigned int h = 0;
  // Bytes are read as signed, so one above 127 is added as a negative number. For such text the
  // result can differ from single_key_HashTable, which reads unsigned bytes; for plain ASCII they
  // agree.
  for (const signed char* p = static_cast<const signed char*>(text); *p != 0; ++p)
    h = hash__step(h, *p);
  return h;
}

unsigned int single_key_HashTable(void* hash_key) {
  const HASH_KEY* k = static_cast<const HASH_KEY*>(hash_key);
  unsigned int h = 0;
  const unsigned char* p = static_cast<const unsigned char*>(k->data);
  // The length decides the end, so zero bytes are hashed too and a length of 0 gives hash 0.
  for (int i = 0; i < k->length; ++i) h = hash__step(h, p[i]);
  return h;
}

unsigned int multiple_key_HashTable(void* hash_keys) {
  unsigned int h = 0;
  // The array ends at the first entry with null data. The hash runs on across entries, so AB
  // followed by C hashes like ABC and only the comparison can tell them apart.
  for (const HASH_KEY* k = static_cast<const HASH_KEY*>(hash_keys); k->data != nullptr; ++k) {
    const unsigned char* p = static_cast<const unsigned char*>(k->data);
    for (int i = 0; i < k->length; ++i) h = hash__step(h, p[i]);
  }
  return h;
}

unsigned int integer_key_HashTable(void* p) {
  return static_cast<unsigned int>(*static_cast<int*>(p));
}

unsigned int long_key_HashTable(void* p) {
  return static_cast<unsigned int>(*static_cast<int32_t*>(p));
}
