/*
 * Answers lookups by field id, name and enumeration value over plain arrays, and manages who owns
 * and shares those arrays. A table arrives from ReadTlineDictionary or SetTlineDictionary, and
 * both empty the dictionary through DeleteTables first, which also gives it a new generation. Name
 * lookups sort an index of entry pointers on first use, under a mutex. Lookups from text to value
 * depend on BuildEnumMap having run after the enumeration texts were stored. Handles change
 * reference counts under one lock and delete the implementation after releasing it.
 */
#include "busmsg/tline/TlineDict.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "busmsg/runtime/NoxLocks.h"

namespace qmx {
namespace nox {

namespace {

// Orders entries by name; an entry without a name comes before every other.
bool entryNameLess(const NoxMsg_tline* a, const NoxMsg_tline* b) {
  // Two nameless entries give false in both directions and so count as equal, which keeps this the
  // strict ordering std::sort requires.
  if (a->name == nullptr) return b->name != nullptr;
  if (b->name == nullptr) return false;
  return strcmp(a->name, b->name) < 0;
}

int compareText(const char* a, const char* b) {
  return strcmp(a, b);  // strcmp compares as unsigned char
}

}  // namespace

TlineDictImpl::~TlineDictImpl() { DeleteTables(); }

NoxMsg_textra* TlineDictImpl::Fid2Textra(int32_t fid) const {
  // SlotOf checks tlines alone; an adopted table has entries but no extra column, so textras needs
  // its own test.
  if (textras == nullptr) return nullptr;
  int32_t slot = SlotOf(fid);
  if (slot < 0) return nullptr;
  NoxMsg_textra* e = &textras[slot];
  return e->long_name != nullptr ? e : nullptr;
}

int32_t TlineDictImpl::Tline2Fid(const NoxMsg_tline* entry) const {
  if (tlines == nullptr || entry < tlines || entry > tlines + num_fids) return 0;
  // With pos_fids 10, an entry 12 places after tlines maps to FID 10 - 12 = -2.
  return FidOfSlot(static_cast<uint32_t>(entry - tlines));
}

NoxMsg_tline* TlineDictImpl::Fname2Tline(const char* name) {
  if (name == nullptr || tlines == nullptr) return nullptr;
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the sorted contents. The second look, under the mutex, keeps two first callers from both
  // building the index.
  NoxMsg_tline** index = name_index.load(std::memory_order_acquire);
  if (index == nullptr) {
    std::lock_guard<std::mutex> guard(index_build_);
    index = name_index.load(std::memory_order_relaxed);
    if (index == nullptr) {
      size_t n = static_cast<size_t>(num_fids) + 1;
      index = static_cast<NoxMsg_tline**>(malloc(n * sizeof(NoxMsg_tline*)));
      // Nothing is stored on failure, so a later lookup tries the build again.
      if (index == nullptr) return nullptr;
      for (size_t i = 0; i < n; ++i) index[i] = &tlines[i];
      std::sort(index, index + n, entryNameLess);
      name_index.store(index, std::memory_order_release);
    }
  }
  size_t n = static_cast<size_t>(num_fids) + 1;
  NoxMsg_tline key{};
  key.name = const_cast<char*>(name);
  // Nameless entries sort to the front, so the search for a real name passes over them. The entry
  // found is the first one not less than the name and may carry a different name, hence the strcmp
  // that follows.
  NoxMsg_tline** at = std::lower_bound(index, index + n, &key, entryNameLess);
  if (at == index + n || (*at)->name == nullptr || strcmp((*at)->name, name) != 0) return nullptr;
  return *at;
}

char* TlineDictImpl::EnumIndex2Value(const NoxMsg_tline* entry, int32_t value) const {
  if (entry == nullptr || entry->enum_table == 0 || enum_tables == nullptr ||
      entry->enum_table >= num_enums)
    return nullptr;
  const TlineEnumTable& t = enum_tables[entry->enum_table];
  // Computed in 64 bits because a signed value and an unsigned base are mixed. With zero_value 5
  // and value_count 3, value 7 gives 2, the table's third text, while 4 and 8 fall outside. A
  // number inside the range that has no text yields null.
  int64_t rel = static_cast<int64_t>(value) - static_cast<int64_t>(t.zero_value);
  if (rel < 0 || rel >= static_cast<int64_t>(t.value_count)) return nullptr;
  return enum_strings[t.values_start + static_cast<uint32_t>(rel)];
}

int32_t TlineDictImpl::EnumValue2Index(const NoxMsg_tline* entry, const char* text,
                                       uint32_t length) const {
  if (entry == nullptr || text == nullptr || entry->enum_table == 0 || enum_tables == nullptr ||
      entry->enum_table >= num_enums)
    return -1;
  if (length == 0) length = static_cast<uint32_t>(strlen(text));
  const TlineEnumTable& t = enum_tables[entry->enum_table];
  // Bytes are compared unsigned to agree with the strcmp order BuildEnumMap sorted by; a signed
  // comparison would send the search the wrong way for bytes above 127.
  const uint8_t* key = reinterpret_cast<const uint8_t*>(text);
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(t.sorted_count) - 1;
  while (lo <= hi) {
    int64_t mid = lo + (hi - lo) / 2;
    uint32_t pos = enum_sorted[t.values_start + mid];
    const uint8_t* s = reinterpret_cast<const uint8_t*>(enum_strings[t.values_start + pos]);
    int cmp = 0;
    uint32_t i = 0;
    for (; i < length; ++i) {
      // A table text shorter than the key differs here at its NUL, so the loop does not read past
      // its end.
      if (s[i] != key[i]) {
        cmp = s[i] < key[i] ? -1 : 1;
        break;
      }
      if (s[i] == 0) break;  // both texts end here
    }
    // For key "AB" against "ABC" the loop ends with no difference; the longer table text sorts
    // after the key, so the search goes on to the left.
    if (cmp == 0 && i == length && s[length] != 0) cmp = 1;  // the table text is longer
    if (cmp == 0) return static_cast<int32_t>(t.zero_value + pos);
    if (cmp < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

// Needs enum_sorted to be as large as enum_strings, since both are addressed from values_start.
// The stored positions are relative to their table. Texts A, null, B, A give 0, 2, 3, sorted by
// text 0, 3, 2, and after dropping the repeat 0, 2.
void TlineDictImpl::BuildEnumMap() {
  generation = NextGeneration();
  if (enum_tables == nullptr) return;
  for (uint32_t n = 1; n < num_enums; ++n) {
    TlineEnumTable& t = enum_tables[n];
    uint32_t* out = enum_sorted + t.values_start;
    char** texts = enum_strings + t.values_start;
    uint32_t count = 0;
    for (uint32_t j = 0; j < t.value_count; ++j)
      if (texts[j] != nullptr) out[count++] = j;
    // Ordered by text; of equal texts only the lowest position stays.
    std::stable_sort(out, out + count, [texts](uint32_t a, uint32_t b) {
      return compareText(texts[a], texts[b]) < 0;
    });
    uint32_t kept = 0;
    // Compacts in place: kept does not run ahead of k, so no position is overwritten before it is
    // read. The stable sort left equal texts in ascending position, so the first is the lowest.
    for (uint32_t k = 0; k < count; ++k)
      if (kept == 0 || compareText(texts[out[kept - 1]], texts[out[k]]) != 0) out[kept++] = out[k];
    t.sorted_count = kept;
  }
}

uint64_t TlineDictImpl::NextGeneration() {
  static std::atomic<uint64_t> counter{0};
  // Relaxed order is enough because uniqueness is all that is needed from the counter. The first
  // number handed out is 1.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void TlineDictImpl::DeleteTables() {
  generation = NextGeneration();
  // An adopted table belongs to the caller and is merely forgotten below. All pointers and counts
  // are then reset, so a second call finds nothing to free.
  if (owns_tables == 1 && tlines != nullptr) {
    free(textras);
    free(name_text);
    free(long_name_text);
    free(enum_tables);
    free(enum_strings);
    free(enum_sorted);
    free(enum_text);
    free(tlines);
  }
  // The index is always ours, whoever owns the tables it points into.
  free(name_index.exchange(nullptr));
  tlines = nullptr;
  textras = nullptr;
  name_text = nullptr;
  long_name_text = nullptr;
  enum_tables = nullptr;
  enum_strings = nullptr;
  enum_sorted = nullptr;
  enum_text = nullptr;
  num_fids = 0;
  pos_fids = 0;
  fname_bytes = 0;
  long_bytes = 0;
  num_enums = 0;
  num_enum_vals = 0;
  num_enum_text = 0;
  owns_tables = 0;
}

NoxMsg_error TlineDictImpl::GetTlineDictionary(NoxMsg_tline*& table, uint16_t& numFids,
                                               uint16_t& posFids) const {
  // Hands out the dictionary's own array, not a copy, so it is valid until the tables are next
  // deleted. The outputs are set even when NoxMsg_NotFound is returned.
  table = tlines;
  numFids = num_fids;
  posFids = pos_fids;
  return tlines == nullptr ? NoxMsg_NotFound : NoxMsg_OK;
}

NoxMsg_error TlineDictImpl::GetTlineExtra(NoxMsg_textra*& table, uint16_t& numFids,
                                          uint16_t& posFids) const {
  table = textras;
  numFids = num_fids;
  posFids = pos_fids;
  return textras == nullptr ? NoxMsg_NotFound : NoxMsg_OK;
}

NoxMsg_error TlineDictImpl::SetTlineDictionary(NoxMsg_tline* table, uint16_t numFids,
                                               uint16_t posFids) {
  NoxMsg_TlineLock();
  NoxMsg_error rc = SetTlineDictionaryThr(table, numFids, posFids);
  NoxMsg_TlineUnlock();
  return rc;
}

// Takes no lock itself. The table must have numFids + 1 entries, because lookups and the name
// index reach slot numFids, and it must outlive its use here. A null table just leaves the
// dictionary empty.
NoxMsg_error TlineDictImpl::SetTlineDictionaryThr(NoxMsg_tline* table, uint16_t numFids,
                                                  uint16_t posFids) {
  DeleteTables();
  tlines = table;
  if (table != nullptr) {
    num_fids = numFids;
    pos_fids = posFids;
  }
  owns_tables = 0;
  return NoxMsg_OK;
}

NoxMsg_error TlineDictImpl::PrintTlineDictionary(FILE* fp) const {
  if (fp == nullptr) return NoxMsg_BadArgument;
  if (tlines == nullptr) return NoxMsg_NoMemory;
  auto emptyLine = [&](uint32_t slot) { fprintf(fp, "  [%6d] = <empty>\n", FidOfSlot(slot)); };
  uint32_t prev = 0;
  for (uint32_t i = 1; i <= num_fids; ++i) {
    const NoxMsg_tline& e = tlines[i];
    if (e.name == nullptr) continue;
    // Long runs of empty slots are shortened to their two ends: after slot 4, a named slot 9 gives
    // gap 5 and prints 5, dots and 8. Empty slots after the last named one are not printed.
    uint32_t gap = i - prev;
    if (gap == 2) {
      emptyLine(i - 1);
    } else if (gap == 3) {
      emptyLine(i - 2);
      emptyLine(i - 1);
    } else if (gap > 3) {
      emptyLine(prev + 1);
      fprintf(fp, "    ...\n");
      emptyLine(i - 1);
    }
    fprintf(fp, "  [%6d] = s=%4d, t=%2d, h=%3d, r=%4d, e=%4d, n=%s\n", FidOfSlot(i), e.size, e.type,
            e.hint, e.ripple, e.enum_table, e.name);
    if (textras != nullptr) {
      const NoxMsg_textra& x = textras[i];
      fprintf(fp, "             str=%4d, exp=%4d, isInt=%4d, long=%s\n", x.string_size,
              x.expanded_size, static_cast<int>(x.is_integer),
              x.long_name != nullptr ? x.long_name : "");
    }
    prev = i;
  }
  // Table 0 is counted in num_enums but unused, so a count of 1 means there are no mappings.
  if (num_enums > 1 && enum_tables != nullptr) {
    fprintf(fp, "\n\nEnumeration mappings = %d\n", static_cast<int>(num_enums - 1));
    for (uint32_t t = 1; t < num_enums; ++t) {
      const TlineEnumTable& et = enum_tables[t];
      fprintf(fp, "  [%6d] [vals=%d,zero=%d,num=%d]\n", static_cast<int>(t),
              static_cast<int>(et.values_start), static_cast<int>(et.zero_value),
              static_cast<int>(et.value_count));
      for (uint32_t j = 1; j + 1 <= num_fids; ++j)
        if (tlines[j].name != nullptr && tlines[j].enum_table == t)
          fprintf(fp, "  %5d %s\n", static_cast<int>(j), tlines[j].name);
      for (uint32_t k = 0; k < et.value_count; ++k) {
        const char* text = enum_strings[et.values_start + k];
        if (text != nullptr)
          fprintf(fp, "      %5d \"%s\"\n", static_cast<int>(et.zero_value + k), text);
      }
    }
  }
  return NoxMsg_OK;
}

// --- handle ---------------------------------------------------------------

NoxTlineDict::NoxTlineDict() : impl_(new TlineDictImpl) {
  NoxTlineDict_RefLock();
  DictImpl::Reference(impl_);
  NoxTlineDict_RefUnlock();
}

NoxTlineDict::NoxTlineDict(const NoxTlineDict& other) {
  // The pointer is read and counted under the same lock, so the implementation cannot be released
  // between the two steps.
  NoxTlineDict_RefLock();
  impl_ = other.impl_;
  DictImpl::Reference(impl_);
  NoxTlineDict_RefUnlock();
}

NoxTlineDict& NoxTlineDict::operator=(const NoxTlineDict& other) {
  // Take the new reference before dropping the old one, so assigning a
  // handle to itself (or to another handle on the same implementation)
  // never destroys what it is about to share.
  TlineDictImpl* drop = nullptr;
  NoxTlineDict_RefLock();
  TlineDictImpl* keep = other.impl_;
  DictImpl::Reference(keep);
  if (DictImpl::Unreference(impl_) == 0) drop = impl_;
  impl_ = keep;
  NoxTlineDict_RefUnlock();
  // Deleted after the lock is released, so freeing the tables does not hold up other handles;
  // deleting null does nothing.
  delete drop;
  return *this;
}

NoxTlineDict::~NoxTlineDict() {
  TlineDictImpl* drop = nullptr;
  NoxTlineDict_RefLock();
  // The count reaches zero for one handle, and that one deletes.
  if (DictImpl::Unreference(impl_) == 0) drop = impl_;
  NoxTlineDict_RefUnlock();
  delete drop;
}

NoxTlineDict* NoxTlineGlobalDictionary() {
  static std::atomic<NoxTlineDict*> global{nullptr};
  NoxTlineDict* d = global.load(std::memory_order_acquire);
  if (d != nullptr) return d;
  // The NoxTlineDict constructor takes NoxTlineDict_RefLock while this lock is held, so code
  // holding the reference lock must not call in here.
  NoxMsg_GlobalTLDictLock();
  d = global.load(std::memory_order_relaxed);
  if (d == nullptr) {
    d = new NoxTlineDict;
    // Published after construction has finished, so the unlocked load above cannot return a
    // half-built handle.
    global.store(d, std::memory_order_release);
  }
  NoxMsg_GlobalTLDictUnlock();
  return d;
}

}  // namespace nox
}  // namespace qmx
