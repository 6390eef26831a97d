// Helpers shared by the cache's sources (not part of its interface).
#pragma once

#include <cstdint>
#include <cstring>

#include "bus/cache/NoxCache.h"
#include "busmsg/runtime/NoxLog.h"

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

}  // namespace cachep
}  // namespace nox
}  // namespace qmx
