// Views: the sets of cache fields that limit an extraction.
#include <cstring>

#include "bus/cache/CacheInternal.h"

namespace qmx {
namespace nox {

using namespace cachep;

// Keeps one slot free: with NOXCACHE_VIEW_SLOTS of N, the Nth Add fails. That failure also empties
// the view, so a set that is too large ends as overflow with no entries, not as a partial set.
// Duplicates are not looked for here.
bool NoxCacheView::Add(uint32_t fid, uint32_t name) {
  if (count + 1u >= NOXCACHE_VIEW_SLOTS) {
    overflow = 1;
    count = 0;
    error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_ViewLimit);
    return false;
  }
  entries[count].fid = fid;
  entries[count].name = name;
  ++count;
  return true;
}

bool NoxCacheView::Holds(uint32_t fid) const {
  for (uint32_t i = 0; i < count; ++i)
    if (entries[i].fid == fid) return true;
  return false;
}

bool NoxCacheView::HoldsName(uint32_t name) const {
  for (uint32_t i = 0; i < count; ++i)
    if (entries[i].name == name) return true;
  return false;
}

// Writes error only when a check fails; the builders set it to OK themselves afterwards. The null
// test has to stay ahead of Active(), which is called through c.
static bool viewChecks(NoxCacheView* v, NoxCache* c, const void* arg) {
  if (c == nullptr || arg == nullptr) {
    v->error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_BadArgument);
    return false;
  }
  if (!c->Active()) {
    v->error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_NotActive);
    return false;
  }
  return true;
}

// Ids that the cache does not know are skipped without an error, so the view can end with fewer
// than n entries, or none. OK is set before the loop so that the early return hands back the limit
// error from Add.
NoxErr NoxCacheView::FromLume(NoxCache* c, const uint16_t* fids, uint32_t n) {
  Reset();
  if (!viewChecks(this, c, fids)) return error;
  error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
  for (uint32_t i = 0; i < n; ++i) {
    NoxCacheFid* f = c->LumeFid(fids[i]);
    if (f != nullptr && !Add(c->FidIndex(f), f->name)) return error;
  }
  return error;
}

NoxErr NoxCacheView::FromTline(NoxCache* c, const int16_t* fids, uint32_t n) {
  Reset();
  if (!viewChecks(this, c, fids)) return error;
  error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
  for (uint32_t i = 0; i < n; ++i) {
    NoxCacheFid* f = c->TlineFid(fids[i]);
    if (f != nullptr && !Add(c->FidIndex(f), f->name)) return error;
  }
  return error;
}

NoxErr NoxCacheView::FromNoxMsg(NoxCache* c, NoxMsg* msg) {
  Reset();
  if (!viewChecks(this, c, msg)) return error;
  error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
  NoxField fld;
  for (NoxErr e = fld.First(msg); e.ok(); e = fld.Next()) {
    if (fld.name == nullptr) continue;
    // One name can belong to several cache fields. Passing the last match back in gets the next
    // one, and each match goes into the view.
    for (NoxCacheFid* f = c->GetFidByName(0, fld.name, nullptr); f != nullptr;
         f = c->GetFidByName(0, fld.name, f))
      if (!Add(c->FidIndex(f), f->name)) return error;
  }
  return error;
}

// With other given, the view is rebuilt from the message fields that other also holds. With null
// it is not reset, and the message fields are added to what it already has.
NoxErr NoxCacheView::FromIntersection(NoxCache* c, NoxMsg* msg, NoxCacheView* other) {
  if (!viewChecks(this, c, msg)) return error;
  error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
  static constexpr uint32_t kMaxCollected = 5000;
  uint32_t collected[kMaxCollected];
  uint32_t n = 0;
  bool tooMany = false;
  NoxField fld;
  auto collect = [&](NoxCacheFid* f) {
    if (n >= kMaxCollected) {
      tooMany = true;
      return false;
    }
    collected[n++] = c->FidIndex(f);
    return true;
  };
  for (NoxErr e = fld.First(msg); e.ok() && !tooMany; e = fld.Next()) {
    // The LUME id is tried first, then the Tline id, and the name only when neither finds a field.
    NoxCacheFid* f = fld.dict_fid > 0 ? c->LumeFid(static_cast<uint32_t>(fld.dict_fid)) : nullptr;
    if (f == nullptr && fld.tline_fid != 0) f = c->TlineFid(fld.tline_fid);
    if (f != nullptr) {
      collect(f);
      continue;
    }
    if (fld.name == nullptr) continue;
    for (NoxCacheFid* g = c->GetFidByName(0, fld.name, nullptr); g != nullptr && collect(g);
         g = c->GetFidByName(0, fld.name, g)) {
    }
  }
  if (tooMany) {
    count = 0;
    overflow = 1;
    return error;
  }
  if (other != nullptr) {
    Reset();
    // Counts down without wrapping the unsigned index: n = 3 visits 2, 1, 0, so fields collected
    // last take the first slots.
    for (uint32_t i = n; i-- > 0;) {
      if (!other->Holds(collected[i])) continue;
      if (!Add(collected[i], c->fid_array[collected[i]].name)) return error;
    }
    return error;
  }
  if (overflow) {
    count = 0;
    return error;
  }
  for (uint32_t i = n; i-- > 0;) {
    if (Holds(collected[i])) continue;
    if (!Add(collected[i], c->fid_array[collected[i]].name)) return error;
  }
  return error;
}

// Order does not matter: {3, 7} matches {7, 3}.
uint32_t NoxCacheView::Matches(const NoxCacheView* other) const {
  if (other == nullptr || other->count != count) return 0;
  for (uint32_t i = 0; i < other->count; ++i)
    if (!Holds(other->entries[i].fid)) return 0;
  return 1;
}

NoxErr NoxCacheView::Print(NoxCache* c, FILE* out) {
  if (c == nullptr || out == nullptr)
    return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_BadArgument);
  std::fprintf(out, "View: fids=%d, overflow=%s, deltas=%s\n", count, overflow ? "True" : "False",
               deltas ? "True" : "False");
  for (uint32_t i = 0; i < count; ++i)
    std::fprintf(out, "  [%3d]: NoxCache_fid=%3d, name=%s\n", static_cast<int>(i),
                 static_cast<int>(entries[i].fid), c->Name(entries[i].name));
  return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
}

}  // namespace nox
}  // namespace qmx
