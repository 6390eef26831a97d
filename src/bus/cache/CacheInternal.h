// Helpers shared by the cache's sources (not part of its interface).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bus/cache/NoxCache.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/tline/TlineDict.h"

namespace qmx {
namespace nox {
namespace cachep {

// Error lines of the cache and its registry go out at level 2.
#define NOXCACHE_ERR(c, ...) (c)->log->PrintErr(2, 0, __VA_ARGS__)
#define NOXCACHE_PRINT(c, ...) (c)->log->Print(2, 0, __VA_ARGS__)
#define NOXCACHE_TRACE(c, role, ...) (c)->log->Trace(role, __VA_ARGS__)

inline const char* orNull(const char* s, const char* alt) { return s != nullptr ? s : alt; }

// Host-order 32-bit words inside stored images (any alignment).
inline uint32_t loadWord(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void storeWord(char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Big-endian integers of 1, 2, 4 or 8 bytes (signed).
int64_t loadBeSigned(const char* p, uint32_t size);
uint64_t loadBeUnsigned(const char* p, uint32_t size);
void storeBe(char* p, uint32_t size, uint64_t v);
double loadBeReal(const char* p, uint32_t size);

// Nox_StringHash: h ^= byte << s for every byte, s stepping by 5 and back
// by 18 past 23; the top bit cleared. From the second byte on, the shifts
// repeat every 23 bytes: kSubjectShifts, so that a block of 23 bytes is
// hashed with fixed shifts and no step of s.
//
// subjectHashTag gives from the same pass the subject's tag: 16 bits of a
// second hash, never 0. Subjects that share a hash value mostly differ in
// their tags, so a bucket keeps the tags of its first entries and a look-up
// reads only an entry whose tag is its own. The tag's hash multiplies, so it
// does not cancel where the shifted bytes cancel in the first.
constexpr unsigned kSubjectShifts[23] = {5,  10, 15, 20, 2,  7,  12, 17, 22, 4,  9, 14,
                                         19, 1,  6,  11, 16, 21, 3,  8,  13, 18, 23};
inline uint32_t subjectHashTag(const char* text, uint16_t& tag) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  uint32_t h = p[0];
  uint32_t t = (2166136261U ^ p[0]) * 16777619U;
  for (bool more = p[0] != 0; more; p += 23) {
#pragma GCC unroll 23
    for (unsigned k = 0; k < 23; ++k) {
      const uint32_t c = p[k + 1];
      if (c == 0) {
        more = false;
        break;
      }
      h ^= c << kSubjectShifts[k];
      t = (t ^ c) * 16777619U;
    }
  }
  t = (t * 0x9E3779B1U) >> 16;
  tag = static_cast<uint16_t>(t != 0 ? t : 1);
  return h & 0x7FFFFFFFU;
}
inline uint32_t subjectHash(const char* text) {
  uint16_t unused;
  return subjectHashTag(text, unused);
}
inline uint16_t subjectTag(const char* text) {
  uint16_t tag;
  subjectHashTag(text, tag);
  return tag;
}

// The per-message look-ups of NoxCache (LumeFid, LumeEntry, TlineFid,
// TlineEntry), inline for the update and extraction loops.
inline NoxCacheFid* lumeFidOf(const NoxCache* c, uint32_t fid) {
  if (fid == 0 || fid >= c->lume_map_count || c->lume_map[fid] == 0) return nullptr;
  return &c->fid_array[c->lume_map[fid]];
}
inline NoxMsg_dict* lumeEntryOf(const NoxCache* c, uint32_t fid) {
  if (fid == 0 || c->lume_dict == nullptr || fid > c->lume_dict_count) return nullptr;
  NoxMsg_dict* d = &c->lume_dict[fid];
  return d->name != nullptr ? d : nullptr;
}
// Index of a Tline field id in the cache's Tline field map (negative ids
// follow the positive ones).
inline uint32_t tlineMapIndex(const NoxCache* c, int32_t fid) {
  return fid >= 0 ? static_cast<uint32_t>(fid) : static_cast<uint32_t>(c->tline_map_pos - fid);
}
inline NoxCacheFid* tlineFidOf(const NoxCache* c, int32_t fid) {
  const uint32_t i = tlineMapIndex(c, fid);
  if (fid == 0 || i >= c->tline_map_count || c->tline_map[i] == 0) return nullptr;
  return &c->fid_array[c->tline_map[i]];
}
inline NoxMsg_tline* tlineEntryOf(const NoxCache* c, int32_t fid) {
  return c->tl_dict->Fid2Tline(fid);
}

// Whether n bytes at a and b are equal; sizes up to 16 compare without a
// library call (the stored values are mostly 1 to 9 bytes).
inline bool sameBytes(const void* a, const void* b, size_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  if (n > 16) return std::memcmp(x, y, n) == 0;
  if (n >= 8) {
    uint64_t p, q, r, s;
    std::memcpy(&p, x, 8);
    std::memcpy(&q, y, 8);
    std::memcpy(&r, x + n - 8, 8);
    std::memcpy(&s, y + n - 8, 8);
    return ((p ^ q) | (r ^ s)) == 0;
  }
  if (n >= 4) {
    uint32_t p, q, r, s;
    std::memcpy(&p, x, 4);
    std::memcpy(&q, y, 4);
    std::memcpy(&r, x + n - 4, 4);
    std::memcpy(&s, y + n - 4, 4);
    return ((p ^ q) | (r ^ s)) == 0;
  }
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// Copies n bytes; sizes up to 16 without a library call.
inline void copyBytes(void* to, const void* from, size_t n) {
  char* d = static_cast<char*>(to);
  const char* s = static_cast<const char*>(from);
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  }
}

// Bytes of a stored value slot of a field entry (value plus hint bytes,
// except ARRAY and PARTIAL which have none).
inline uint32_t slotBytes(const NoxCacheFid* f) {
  return (f->type == NOXMSG_ARRAY || f->type == NOXMSG_PARTIAL) ? f->size : f->size + f->hint_size;
}

// Grows the item's block to `allocated` bytes (new bytes zeroed), following
// a move. False when memory runs out (the block is unchanged).
bool growEntry(NoxCacheMsg* item, uint32_t allocated);
// Bytes of the stored ANSI page record.
uint32_t pageRecordSize();

// Gives a handle an unlink notice slot for one operation; the notice fires
// when the operation returns, after the handle is consistent again.
struct UnlinkScope {
  explicit UnlinkScope(NoxCacheMsg* it) : item(it) {
    if (item->unlink_caller == nullptr) {
      item->unlink_caller = &caller;
      owner = true;
    }
  }
  ~UnlinkScope() {
    if (owner) item->unlink_caller = nullptr;
  }
  UnlinkScope(const UnlinkScope&) = delete;
  UnlinkScope& operator=(const UnlinkScope&) = delete;
  CacheUnlinkCaller caller;
  NoxCacheMsg* item;
  bool owner = false;
};

// The Tline separators FS, GS, RS and US end a value.
inline bool isTlineSeparator(unsigned char c) { return c >= 0x1C && c <= 0x1F; }

// n modulo d through a 64-bit reciprocal of d (exact for every 32-bit n and
// d > 0): a division costs more than the rest of a template look-up.
inline uint64_t modFactor(uint32_t d) { return ~uint64_t{0} / d + 1; }
inline uint32_t modBy(uint32_t n, uint32_t d, uint64_t factor) {
  const uint64_t low = factor * n;
  return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * d) >> 64);
}

}  // namespace cachep

// What an update of a LUME record image needs of one LUME field id, found
// once per record and kept while the cache's layout and LUME dictionary
// stay as they were.
struct LumeStep {
  NoxMsg_dict* d = nullptr;
  NoxCacheFid* f = nullptr;
  uint32_t offset = 0;  // the field's slot in the record image
  uint8_t in = 0;       // 0 not in the dictionaries; 1 and 2 not in the record; 3 in it
  // A whole value of fixed size without hint bytes that fits its slot: its
  // size, and the dictionary type and size it was taken from (checked again
  // at each use); 0 sends the field through the general path.
  uint16_t plain = 0;
  uint8_t type = 0;
};
struct LumeRecordPlan {
  uint64_t layout_generation = 0;
  const NoxMsg_dict* dict = nullptr;
  uint32_t dict_count = 0;
  uint8_t built = 0;
  std::vector<uint32_t> index;  // by LUME field id: the step of a field in the record, or 0
  std::vector<LumeStep> steps;  // the record's fields (from 1)
};
// How far the slots of a record's fields reach into its images (counted from
// the data start, with the mark byte when marks are kept), and whether every
// field names a field entry; found once and kept while the cache's layout,
// the record's field range and the number of field entries stay as they were.
struct LumeRecordExtent {
  uint64_t layout_generation = 0;
  uint32_t fid_count = 0;
  uint32_t first = 0;
  uint32_t num_fields = 0;
  uint8_t keep = 0;
  uint8_t built = 0;
  uint8_t sound = 0;
  uint64_t extent = 0;
};
struct LumeUpdatePlans {
  std::vector<std::unique_ptr<LumeRecordPlan>> by_record;  // by record index
  std::vector<LumeRecordExtent> extents;                   // by record index
};

// What a Tline string update needs of one Tline field id: its dictionary
// entries and, for a record-template item, its slot in the record image;
// found once and kept while the cache's layout and Tline dictionary stay as
// they were.
struct TlineStep {
  int32_t fid = 0;      // the Tline id the step was found for
  uint32_t offset = 0;  // the field's entry (mark byte, then slot) in the record image
  NoxMsg_tline* d = nullptr;
  NoxCacheFid* f = nullptr;
};
struct TlineRecordPlan {
  uint64_t layout_generation = 0;
  uint64_t dict_generation = 0;
  const NoxTlineDict* dict = nullptr;
  uint8_t built = 0;
  std::vector<uint32_t> index;   // by Tline map index: the step of a field in the record, or 0
  std::vector<TlineStep> steps;  // the record's fields (from 1)
};
struct TlineUpdatePlans {
  std::vector<std::unique_ptr<TlineRecordPlan>> by_record;  // by record index
};

}  // namespace nox
}  // namespace qmx
