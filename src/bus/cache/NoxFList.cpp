// The field-list registry: field lists from the field-list file, the two
// field maps between LUME and Tline fields, the control fields and the Tline
// templates built from LUME records.
#include <cstdlib>
#include <cstring>

#include "bus/cache/CacheInternal.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlineRecord.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace {
// The index ties three things together: the name here, its default in kControlDefaults, and the
// slots control[k] (LUME) and control[4 + k] (Tline) that GetControlFields fills.
const char* const kControlNames[4] = {"MSG_TYPE", "REC_TYPE", "SEQ_NO", "REC_STATUS"};
// Used for the LUME half when the dictionary lacks the name. The Tline half has no such fallback
// and stays 0.
const int16_t kControlDefaults[4] = {4001, 4002, 4003, 4005};
// Left out of the linking by equal names only. A field file can still map it, since the token
// handlers do not test for this name.
const char* const kNeverLinked = "REC_STATUS";
// Each pair is a LUME name followed by a Tline name. The pairs are applied after the links by
// equal names, so they win over those.
const char* const kWired[][2] = {{"PROD_CATG", "PROD_PERM"}};
}  // namespace

NoxFList::NoxFList() = default;

// Assigning a fresh table set after the frees drops the old pointers together with their counts,
// so no size outlives its block.
void NoxFListTables::Release() {
  void* blocks[] = {names, entries, flist_map, rectype_map};
  for (void* b : blocks) std::free(b);
  *this = NoxFListTables{};
}

NoxFList::~NoxFList() { Release(); }

// Copies name into the shared name space and returns its offset, or 0 when memory runs out.
// Offsets are handed out rather than pointers because realloc may move the block. For the same
// reason name must not point into the block itself.
uint32_t NoxFList::AddName(const char* name) {
  const uint32_t len = static_cast<uint32_t>(std::strlen(name)) + 1;
  // The test is <= and not < so that the reserved first byte also fits. On an empty space a name
  // of 2047 characters has len 2048 and gets a block of 2049 bytes.
  if (names_size - names_used <= len) {
    const uint32_t grow =
        names_size == 0 ? (len + 1 > 2048 ? len + 1 : 2048) : (len > 1024 ? len : 1024);
    char* p = static_cast<char*>(std::realloc(names, names_size + grow));
    if (p == nullptr) return 0;
    names = p;
    names_size += grow;
  }
  // Offset 0 is taken by an empty string so that it can stand for failure. The first name "ABC"
  // therefore lands at 1, and the next one at 5.
  if (names_used == 0) names[names_used++] = 0;
  const uint32_t at = names_used;
  std::memcpy(names + at, name, len);
  names_used += len;
  return at;
}

// Counts what is allocated, not what is used. The two lookup maps are left out of the sum.
uint64_t NoxFList::Usage() const {
  return uint64_t{capacity} * sizeof(FieldListEntry) + names_size;
}

// The map holds entry index + 1, with 0 for a free slot, laid out as generate_maps describes. The
// 64-bit arithmetic keeps pos - flistNo from overflowing. The returned pointer is good only until
// entries is reallocated by the next file read.
FieldListEntry* NoxFList::EntryOf(int32_t flistNo) {
  if (flist_map == nullptr) return nullptr;
  const int64_t at = flistNo >= 0 ? flistNo : int64_t{pos} - flistNo;
  if (at < 0 || at >= cnt || flist_map[at] == 0) return nullptr;
  return &entries[flist_map[at] - 1];
}

FieldListEntry* NoxFList::EntryOfRecType(uint32_t recType) {
  if (rectype_map == nullptr || recType >= rectype_count || rectype_map[recType] == 0)
    return nullptr;
  return &entries[rectype_map[recType] - 1];
}

// Shared reader of the three file kinds: it runs fn over the top-level tokens. fn returns 0 for
// accepted, 1 for a rejected token, which is counted while reading goes on, and 2 to stop at once.
// What earlier tokens changed is not rolled back on either kind of failure.
NoxErr NoxFList::readFile(NoxCache* cache, const char* path,
                          int (NoxFList::*fn)(NoxCache*, NoxCfile*, NoxCfileToken*, const char*),
                          const char* defaultGroup, bool grow) {
  NoxCfile file;
  if (!file.ReadFile(path, nullptr)) {
    NOXCACHE_ERR(cache, "Can't open %s.\n", path);
    return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_ReadFailed);
  }
  if (grow) {
    uint32_t tokens = 0;
    for (NoxCfileToken* t = file.first; t != nullptr; t = t->next) ++tokens;
    // The token count is an upper bound, as one token adds at most one entry. With capacity 10,
    // count 8 and 5 tokens, only 2 places are free, so the array grows to 13. Growing once up
    // front also means entries does not move while tokens are handled.
    if (capacity - count < tokens) {
      const uint32_t cap = count + tokens;
      // The result goes to a temporary first, so that a failed realloc leaves entries and capacity
      // as they were.
      auto* p = static_cast<FieldListEntry*>(std::realloc(entries, cap * sizeof(FieldListEntry)));
      if (p == nullptr) {
        NOXCACHE_ERR(cache, "Unable to reallocate %d entries for field list.\n",
                     static_cast<int>(cap));
        return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_NoMemory);
      }
      std::memset(p + capacity, 0, (cap - capacity) * sizeof(FieldListEntry));
      entries = p;
      capacity = cap;
    }
  }
  int rejected = 0;
  for (NoxCfileToken* t = file.first; t != nullptr; t = t->next) {
    const int r = (this->*fn)(cache, &file, t, defaultGroup);
    if (r == 2) {
      NOXCACHE_ERR(cache, "Error in reading %s\n", path);
      return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_ReadFailed);
    }
    if (r == 1) ++rejected;
  }
  // Rejections are reported only after the whole file was read, so one run logs each bad token.
  if (rejected) {
    NOXCACHE_ERR(cache, "Error in reading %s. See log for detail.\n", path);
    return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_ReadFailed);
  }
  return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
}

// The maps are rebuilt only after a clean read. After a failed one the old maps stay in use; they
// still point at the right entries because new ones are only appended. An empty path counts as
// success and changes nothing.
NoxErr NoxFList::BuildFieldLists(NoxCache* cache, const char* path, const char* defaultGroup) {
  if (path == nullptr || path[0] == 0) return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
  NoxErr r = readFile(cache, path, &NoxFList::process_flist, defaultGroup, true);
  if (!r.ok()) return r;
  return generate_maps(cache);
}

// Checks are ordered so that nothing is stored until the whole token is known to be good. Bad
// content gives 1, and running out of entries or name space gives 2, since later tokens would meet
// the same limit.
int NoxFList::process_flist(NoxCache* cache, NoxCfile*, NoxCfileToken* t,
                            const char* defaultGroup) {
  const char* tname = orNull(t->name, "");
  // The preset lies outside the 16-bit range, so a token that really says -999999 still fails the
  // range test below. Find() tells the two cases apart for the message.
  int flistNo = -999999;
  char* record = nullptr;
  char* sector = nullptr;
  char* group = nullptr;
  t->GetChildValues("FLIST", NOX_CFILE_INT, &flistNo, "RECORD", NOX_CFILE_STRING, &record, "SECTOR",
                    NOX_CFILE_STRING, &sector, "GROUP", NOX_CFILE_STRING, &group, NOX_CFILE_END);
  if (flistNo == -999999 && t->Find("FLIST") == nullptr) {
    NOXCACHE_PRINT(cache, "Missing FLIST keyword for token %s\n", tname);
    return 1;
  }
  if (flistNo == 0 || flistNo < -32768 || flistNo > 32767) {
    NOXCACHE_PRINT(cache, "Invalid FLIST keyword (%d out of range) for token %s\n", flistNo, tname);
    return 1;
  }
  if (record == nullptr) {
    NOXCACHE_PRINT(cache, "Missing RECORD keyword for token %s\n", tname);
    return 1;
  }
  // The record has to be in the cache already, with Kind() 0, because its id becomes the key of
  // rectype_map.
  NoxCacheRid* rid = cache->GetRidByName(nullptr, record);
  if (rid == nullptr || rid->Kind() != 0) {
    NOXCACHE_PRINT(cache, "Unknown RECORD (%s) for token %s\n", record, tname);
    return 1;
  }
  if (sector == nullptr) {
    NOXCACHE_PRINT(cache, "Missing SECTOR keyword for token %s\n", tname);
    return 1;
  }
  if (count >= capacity) {
    NOXCACHE_PRINT(cache, "Not enough space for field list for token %s\n", tname);
    return 2;
  }
  // Each step runs only if the one before it returned a non-zero offset, so testing g alone covers
  // all three. A token without GROUP falls back on defaultGroup.
  const uint32_t r = AddName(record);
  const uint32_t s = r ? AddName(sector) : 0;
  const uint32_t g = s ? AddName(group != nullptr ? group : orNull(defaultGroup, "GROUP")) : 0;
  if (g == 0) {
    NOXCACHE_PRINT(cache, "Unable to reallocate name space for token %s\n", tname);
    return 2;
  }
  NOXCACHE_TRACE(cache, "REPORT_FLIST_MAP", "Add token %s to CG FLIST\n", tname);
  FieldListEntry& e = entries[count++];
  e.flist = static_cast<int16_t>(flistNo);
  e.record = r;
  e.sector = s;
  e.group = g;
  e.rec_type = static_cast<uint16_t>(rid->id);
  e.template_rid = 0;
  return 0;
}

// Rebuilds both lookup maps from entries. The old ones are dropped first, so with no entries or no
// memory the pointers are null and the lookups find nothing.
NoxErr NoxFList::generate_maps(NoxCache*) {
  std::free(flist_map);
  std::free(rectype_map);
  flist_map = rectype_map = nullptr;
  cnt = rectype_count = 0;
  pos = 0;
  if (count == 0) return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
  // Both bounds start from 0, so slot 0 exists even if all the lists are negative or all are
  // positive.
  int32_t smallest = 0;
  uint32_t largestType = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i].flist < smallest) smallest = entries[i].flist;
    if (entries[i].flist > pos) pos = entries[i].flist;
    if (entries[i].rec_type > largestType) largestType = entries[i].rec_type;
  }
  // Slots 0 to pos serve the positive numbers and the negative ones follow. With lists 5 and -3,
  // pos is 5 and cnt is 5 + 3 + 1 = 9; list 5 sits in slot 5 and list -3 in slot 5 + 3 = 8.
  cnt = static_cast<uint32_t>(pos - smallest + 1);
  flist_map = static_cast<uint32_t*>(std::calloc(cnt, sizeof(uint32_t)));
  rectype_count = largestType + 1;
  rectype_map = static_cast<uint32_t*>(std::calloc(rectype_count, sizeof(uint32_t)));
  if (flist_map == nullptr || rectype_map == nullptr) {
    std::free(flist_map);
    std::free(rectype_map);
    flist_map = rectype_map = nullptr;
    cnt = rectype_count = 0;
    return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_NoMemory);
  }
  // When a list number or a record type occurs twice, the later entry replaces the earlier one in
  // the map, though both stay in entries.
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t n = entries[i].flist;
    flist_map[n >= 0 ? n : pos - n] = i + 1;
    rectype_map[entries[i].rec_type] = i + 1;
  }
  return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
}

// Of the top-level fields with this name that have an id on the wanted side, returns the one with
// the highest cache index, or null. Comparing indexes makes the result independent of the order in
// which GetFidByName delivers them.
NoxCacheFid* NoxFList::lastNamed(NoxCache* cache, const char* name, bool lume) {
  NoxCacheFid* last = nullptr;
  for (NoxCacheFid* f = cache->GetFidByName(0, name, nullptr); f != nullptr;
       f = cache->GetFidByName(0, name, f)) {
    if (f->parent != 0) continue;
    if (lume ? f->lume_fid != 0 : f->tline_fid != 0) {
      // The chain holds the newest first; the last created is the first met.
      if (last == nullptr || cache->FidIndex(f) > cache->FidIndex(last)) last = f;
    }
  }
  return last;
}

// Sets only the LUME-to-Tline direction; the way back is a separate map written by setTl. Id and
// index are always changed together, as walkRecord skips a field if either is 0. A null tl removes
// the link.
static void setQf(NoxCache* c, NoxCacheFid* qf, NoxCacheFid* tl) {
  qf->mapped_tline_fid = tl != nullptr ? tl->tline_fid : 0;
  qf->mapped_tline_index = tl != nullptr ? c->FidIndex(tl) : 0;
}

static void setTl(NoxCache* c, NoxCacheFid* tl, NoxCacheFid* qf) {
  tl->mapped_lume_fid = qf != nullptr ? qf->lume_fid : 0;
  tl->mapped_lume_index = qf != nullptr ? c->FidIndex(qf) : 0;
}

// Builds the LUME-to-Tline map in three layers, each able to override the one before: equal names,
// the wired pairs, then the optional file. A bad verdict from check_qf_map only causes a warning
// and the link stays.
NoxErr NoxFList::BuildQFToTLFields(NoxCache* cache, const char* path) {
  for (uint32_t id = 0; cache->lume_dict != nullptr && id <= cache->lume_dict_count; ++id) {
    const char* name = cache->lume_dict[id].name;
    if (name == nullptr) continue;
    if (std::strcmp(name, kNeverLinked) == 0) {
      NOXCACHE_TRACE(cache, "REPORT_FLIST_DETAIL", "Not link SYS_NAME %s to any TL_NAME\n", name);
      continue;
    }
    NoxCacheFid* qf = lastNamed(cache, name, true);
    NoxCacheFid* tl = lastNamed(cache, name, false);
    if (qf == nullptr || tl == nullptr) continue;
    NOXCACHE_TRACE(cache, "REPORT_FLIST_DETAIL", "Link SYS_NAME %s to TL_NAME %s\n", name, name);
    setQf(cache, qf, tl);
    check_qf_map(cache, qf, tl);
  }
  for (const auto& w : kWired) {
    NoxCacheFid* qf = lastNamed(cache, w[0], true);
    NoxCacheFid* tl = lastNamed(cache, w[1], false);
    if (qf == nullptr || tl == nullptr) continue;
    NOXCACHE_TRACE(cache, "REPORT_FLIST_DETAIL", "Wire SYS_NAME %s to TL_NAME %s\n", w[0], w[1]);
    setQf(cache, qf, tl);
    check_qf_map(cache, qf, tl);
  }
  if (path == nullptr || path[0] == 0) return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
  return readFile(cache, path, &NoxFList::qfToken, nullptr, false);
}

// The same three layers for the opposite direction. The two maps are independent, so a LUME field
// may lead to a Tline field that leads back to another one or to none.
NoxErr NoxFList::BuildTLToQFFields(NoxCache* cache, const char* path) {
  for (uint32_t id = 0; cache->lume_dict != nullptr && id <= cache->lume_dict_count; ++id) {
    const char* name = cache->lume_dict[id].name;
    if (name == nullptr) continue;
    if (std::strcmp(name, kNeverLinked) == 0) {
      NOXCACHE_TRACE(cache, "REPORT_FLIST_DETAIL", "Not link any TL_NAME to SYS_NAME %s\n", name);
      continue;
    }
    NoxCacheFid* qf = lastNamed(cache, name, true);
    NoxCacheFid* tl = lastNamed(cache, name, false);
    if (qf == nullptr || tl == nullptr) continue;
    NOXCACHE_TRACE(cache, "REPORT_FLIST_DETAIL", "Link TL_NAME %s to SYS_NAME %s\n", name, name);
    setTl(cache, tl, qf);
    check_tl_map(cache, tl, qf);
  }
  for (const auto& w : kWired) {
    NoxCacheFid* qf = lastNamed(cache, w[0], true);
    NoxCacheFid* tl = lastNamed(cache, w[1], false);
    if (qf == nullptr || tl == nullptr) continue;
    NOXCACHE_TRACE(cache, "REPORT_FLIST_DETAIL", "Wire TL_NAME %s to SYS_NAME %s\n", w[1], w[0]);
    setTl(cache, tl, qf);
    check_tl_map(cache, tl, qf);
  }
  if (path == nullptr || path[0] == 0) return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
  return readFile(cache, path, &NoxFList::tlToken, nullptr, false);
}

namespace {
// FID and SYS_NAME of a field-file token; fid -999999 when absent.
struct FieldToken {
  int fid = -999999;
  char* sysName = nullptr;
  // Kept apart from fid so that a written -999999 is rejected as out of range and not taken for a
  // missing keyword.
  bool hasFid = false;
};

// LENGTH, TYPE and TIMESTAMP are read into locals and dropped; they have no effect on the maps.
FieldToken readFieldToken(NoxCfileToken* t) {
  FieldToken ft;
  int length = 0;
  char* type = nullptr;
  char* stamp = nullptr;
  t->GetChildValues("FID", NOX_CFILE_INT, &ft.fid, "SYS_NAME", NOX_CFILE_STRING, &ft.sysName,
                    "LENGTH", NOX_CFILE_INT, &length, "TYPE", NOX_CFILE_STRING, &type, "TIMESTAMP",
                    NOX_CFILE_STRING, &stamp, NOX_CFILE_END);
  ft.hasFid = t->Find("FID") != nullptr;
  return ft;
}
}  // namespace

// Applies one token to the LUME-to-Tline map. SYS_NAME with FID sets a link, SYS_NAME alone
// removes it, and FID alone changes nothing. Malformed tokens and ids without a dictionary entry
// return 1 and fail the file; names that the cache does not hold are only traced and return 0.
int NoxFList::process_qf_field(NoxCache* cache, NoxCfile*, NoxCfileToken* t) {
  const char* tname = orNull(t->name, "");
  FieldToken ft = readFieldToken(t);
  if (ft.hasFid && (ft.fid == 0 || ft.fid == -999999 || ft.fid < -32768 || ft.fid > 32767)) {
    NOXCACHE_PRINT(cache, "Invalid FID keyword (%d out of range) for token %s\n", ft.fid, tname);
    return 1;
  }
  if (!ft.hasFid && ft.sysName == nullptr) {
    NOXCACHE_PRINT(cache, "Missing both FID and SYS_NAME keywords for token %s\n", tname);
    return 1;
  }
  if (ft.sysName == nullptr) return 0;
  NoxCacheFid* qf = lastNamed(cache, ft.sysName, true);
  if (qf == nullptr) {
    NOXCACHE_TRACE(cache, "REPORT_FLIST_MAP", "SYS_NAME %s can not be found.\n", ft.sysName);
    return 0;
  }
  if (!ft.hasFid) {
    if (qf->mapped_tline_fid != 0)
      NOXCACHE_TRACE(
          cache, "REPORT_FLIST_WARNING",
          "WARNING: Remove existing map for SYS_NAME %s\nfrom TickerLine ID %d to none\n",
          ft.sysName, qf->mapped_tline_fid);
    NOXCACHE_TRACE(cache, "REPORT_FLIST_DETAIL", "Unmap SYS_NAME %s\n", ft.sysName);
    setQf(cache, qf, nullptr);
    return 0;
  }
  // The id leads to a dictionary name, and the name to the newest cache field carrying it. This
  // way the link goes to the same field that the linking by equal names would pick.
  NoxMsg_tline* d = cache->TlineEntry(ft.fid);
  if (d == nullptr || d->name == nullptr) {
    NOXCACHE_PRINT(cache, "No data dictionary for TickerLine %d\n", ft.fid);
    return 1;
  }
  NoxCacheFid* tl = lastNamed(cache, d->name, false);
  if (tl == nullptr) {
    NOXCACHE_TRACE(cache, "REPORT_FLIST_MAP", "FID %d can not be found.\n", ft.fid);
    return 0;
  }
  if (qf->mapped_tline_fid != 0 && qf->mapped_tline_fid != ft.fid)
    NOXCACHE_TRACE(cache, "REPORT_FLIST_WARNING",
                   "WARNING: Override existing map for SYS_NAME %s\nfrom TickerLine ID %d to %d\n",
                   ft.sysName, qf->mapped_tline_fid, ft.fid);
  // Looks for another LUME field that already leads to this Tline field. Suppose A maps to 22 and
  // the token maps B to 22: without allow_multiple_maps, A is unmapped and the search ends; with
  // it, A keeps its link and is only reported. A token that repeats the present link skips the
  // search.
  if (qf->mapped_tline_fid != ft.fid) {
    for (uint32_t id = 0; id < cache->lume_map_count; ++id) {
      NoxCacheFid* other = cache->LumeFid(id);
      if (other == nullptr || other == qf || other->mapped_tline_fid != ft.fid) continue;
      if (!cache->allow_multiple_maps) {
        NOXCACHE_TRACE(cache, "REPORT_FLIST_WARNING", "WARNING: Auto unmap SYS_NAME %s\n",
                       cache->Name(other->name));
        setQf(cache, other, nullptr);
        break;
      }
      NOXCACHE_TRACE(cache, "REPORT_FLIST_WARNING",
                     "WARNING: Existing map from SYS_NAME %s to TickerLine ID %d\n",
                     cache->Name(other->name), ft.fid);
    }
  }
  NOXCACHE_TRACE(cache, "REPORT_FLIST_DETAIL", "Map SYS_NAME %s to %s\n", ft.sysName, d->name);
  setQf(cache, qf, tl);
  check_qf_map(cache, qf, tl);
  return 0;
}

// Counterpart of process_qf_field, keyed on the Tline side: FID with SYS_NAME sets a link, FID
// alone removes it, and a token without FID is ignored.
int NoxFList::process_tl_field(NoxCache* cache, NoxCfile*, NoxCfileToken* t) {
  FieldToken ft = readFieldToken(t);
  if (!ft.hasFid) return 0;
  if (ft.fid == 0 || ft.fid == -999999 || ft.fid < -32768 || ft.fid > 32767) {
    NOXCACHE_PRINT(cache, "Invalid FID keyword (%d out of range) for token %s\n", ft.fid,
                   orNull(t->name, ""));
    return 1;
  }
  NoxCacheFid* qf = nullptr;
  // Resolved before anything else so that a SYS_NAME the cache does not know returns here. Below
  // this block a null qf can then only mean that the keyword was absent, which is the request to
  // unmap.
  if (ft.sysName != nullptr) {
    qf = lastNamed(cache, ft.sysName, true);
    if (qf == nullptr) {
      NOXCACHE_TRACE(cache, "REPORT_FLIST_MAP", "SYS_NAME %s can not be found.\n", ft.sysName);
      return 0;
    }
  }
  NoxMsg_tline* d = cache->TlineEntry(ft.fid);
  if (d == nullptr || d->name == nullptr) {
    NOXCACHE_PRINT(cache, "No data dictionary for TickerLine %d\n", ft.fid);
    return 1;
  }
  NoxCacheFid* tl = lastNamed(cache, d->name, false);
  if (tl == nullptr) {
    NOXCACHE_TRACE(cache, "REPORT_FLIST_MAP", "FID %d can not be found.\n", ft.fid);
    return 0;
  }
  if (qf == nullptr) {
    if (tl->mapped_lume_fid != 0)
      NOXCACHE_TRACE(cache, "REPORT_FLIST_WARNING",
                     "WARNING: Remove existing map for TL_NAME %s\nfrom LUME ID %d to none\n",
                     d->name, tl->mapped_lume_fid);
    NOXCACHE_TRACE(cache, "REPORT_FLIST_DETAIL", "Unmap TL_NAME %s\n", d->name);
    setTl(cache, tl, nullptr);
    return 0;
  }
  if (tl->mapped_lume_fid != 0 && tl->mapped_lume_fid != qf->lume_fid)
    NOXCACHE_TRACE(cache, "REPORT_FLIST_WARNING",
                   "WARNING: Override existing map for TL_NAME %s\nfrom LUME ID %d to %d\n",
                   d->name, tl->mapped_lume_fid, qf->lume_fid);
  if (tl->mapped_lume_fid != qf->lume_fid && cache->tline_map_count != 0) {
    // Walks the Tline map for another field leading to the same LUME field. A slot holds an index
    // into fid_array, and 0 marks an unused one.
    for (uint32_t i = 0; i < cache->tline_map_count; ++i) {
      if (cache->tline_map[i] == 0) continue;
      NoxCacheFid* other = &cache->fid_array[cache->tline_map[i]];
      if (other == tl || other->mapped_lume_fid != qf->lume_fid) continue;
      if (!cache->allow_multiple_maps) {
        NOXCACHE_TRACE(cache, "REPORT_FLIST_WARNING", "WARNING: Auto unmap TL_NAME %s\n",
                       cache->Name(other->name));
        setTl(cache, other, nullptr);
        break;
      }
      NOXCACHE_TRACE(cache, "REPORT_FLIST_WARNING",
                     "WARNING: Existing map from TL_NAME %s to LUME ID %d\n",
                     cache->Name(other->name), qf->lume_fid);
    }
  }
  NOXCACHE_TRACE(cache, "REPORT_FLIST_DETAIL", "Map TL_NAME %s to %s\n", d->name, ft.sysName);
  setTl(cache, tl, qf);
  check_tl_map(cache, tl, qf);
  return 0;
}

namespace {
// Loss and unsupported both make the checks return 1; they differ only in the text of the warning.
enum MapVerdict { kFine = 0, kLoss = 1, kUnsupported = 2 };

bool isStrOpq(uint8_t t) { return t == NOXMSG_STRING || t == NOXMSG_OPAQUE; }
}  // namespace

// Judges whether a LUME value of q bytes fits a Tline field of t bytes. The verdict starts as
// unsupported, so type pairs not listed below are reported as such. Returns 0 if fine and 1 after
// a warning; the link itself is not touched.
int NoxFList::check_qf_map(NoxCache* cache, NoxCacheFid* qf, NoxCacheFid* tl) {
  const uint32_t q = qf->size, t = tl->size;
  NoxMsg_tline* d = cache->TlineEntry(tl->tline_fid);
  int v = kUnsupported;
  switch (qf->type) {
    case NOXMSG_STRING:
      // Text may be up to 2 bytes longer than its target before it counts as loss: for t = 10, q =
      // 12 is fine and q = 13 is not. For enumerated fields the sizes are not compared.
      if (isStrOpq(tl->type))
        v = d == nullptr                           ? kUnsupported
            : d->hint == NOX_TLINE_HINT_ENUMERATED ? kFine
                                                   : (q > t + 2 ? kLoss : kFine);
      else if (tl->type == NOXMSG_INT || tl->type == NOXMSG_REAL)
        v = kFine;
      break;
    case NOXMSG_OPAQUE:
      if (tl->type == NOXMSG_OPAQUE)
        v = q > t ? kLoss : kFine;
      else if (tl->type == NOXMSG_STRING)
        v = (d != nullptr && d->type == NOXMSG_OPAQUE) ? (q > t ? kLoss : kFine) : kUnsupported;
      break;
    case NOXMSG_BOOLEAN:
    case NOXMSG_UINT:
      // The limits are the decimal digits of the largest value: 4294967295 needs 10 characters,
      // 65535 needs 5 and 255 needs 3.
      if (isStrOpq(tl->type))
        v = ((q >= 4 && t < 10) || (q >= 2 && t < 5) || (q >= 1 && t < 3)) ? kLoss : kFine;
      else if (tl->type == NOXMSG_INT || tl->type == NOXMSG_REAL)
        v = q >= t ? kLoss : kFine;
      break;
    case NOXMSG_INT:
      // One character more than in the unsigned case, for the sign: -2147483648 takes 11, -32768
      // takes 6 and -128 takes 4.
      if (isStrOpq(tl->type))
        v = ((q >= 4 && t < 11) || (q >= 2 && t < 6) || (q >= 1 && t < 4)) ? kLoss : kFine;
      else if (tl->type == NOXMSG_INT)
        v = q > t ? kLoss : kFine;
      else if (tl->type == NOXMSG_REAL)
        v = q >= t ? kLoss : kFine;
      break;
    case NOXMSG_REAL:
      if (isStrOpq(tl->type))
        v = ((q >= 8 && t < 15) || (q >= 4 && t < 12)) ? kLoss : kFine;
      else if (tl->type == NOXMSG_INT)
        v = kLoss;
      else if (tl->type == NOXMSG_REAL)
        v = q > t ? kLoss : kFine;
      break;
    case NOXMSG_PARTIAL:
      if (tl->type == NOXMSG_STRING) v = (d != nullptr && d->hint == 0) ? kFine : kUnsupported;
      break;
    default:
      break;
  }
  if (v == kFine) return 0;
  NOXCACHE_TRACE(
      cache, "REPORT_FLIST_WARNING",
      v == kLoss ? "WARNING: possible data loss for mapping\nfrom QF field %s (%s/%d)\nto TL field "
                   "%s (%s/%d)\n"
                 : "WARNING: unsupport mapping\nfrom QF field %s (%s/%d)\nto TL field %s (%s/%d)\n",
      cache->Name(qf->name), NoxMsg::TypeStr(static_cast<NoxMsg_type>(qf->type)),
      static_cast<int>(q), cache->Name(tl->name),
      NoxMsg::TypeStr(static_cast<NoxMsg_type>(tl->type)), static_cast<int>(t));
  return 1;
}

// Judges the opposite direction, with the Tline type as the source. Text gets no 2-byte allowance
// here: t = 11 into q = 10 is already loss.
int NoxFList::check_tl_map(NoxCache* cache, NoxCacheFid* tl, NoxCacheFid* qf) {
  const uint32_t q = qf->size, t = tl->size;
  NoxMsg_tline* d = cache->TlineEntry(tl->tline_fid);
  int v = kUnsupported;
  if (isStrOpq(tl->type)) {
    if (qf->type == NOXMSG_STRING)
      v = t > q ? kLoss : kFine;
    else if (qf->type == NOXMSG_OPAQUE || qf->type == NOXMSG_PARTIAL)
      v = d == nullptr                           ? kUnsupported
          : d->hint == NOX_TLINE_HINT_ENUMERATED ? kFine
                                                 : (t > q ? kLoss : kFine);
    else if (qf->type == NOXMSG_BOOLEAN || qf->type == NOXMSG_INT || qf->type == NOXMSG_UINT ||
             qf->type == NOXMSG_REAL)
      v = kFine;
  } else if (tl->type == NOXMSG_INT) {
    // Characters needed by the lowest value: 20 for 8 bytes (-9223372036854775808), 11 for 4 bytes
    // and 6 for 2 bytes.
    if (isStrOpq(qf->type))
      v = ((t >= 8 && q < 20) || (t >= 4 && q < 11) || (t >= 2 && q < 6)) ? kLoss : kFine;
    else if (qf->type == NOXMSG_BOOLEAN || qf->type == NOXMSG_INT)
      v = t > q ? kLoss : kFine;
    else if (qf->type == NOXMSG_UINT || qf->type == NOXMSG_REAL)
      v = t >= q ? kLoss : kFine;
    else if (qf->type == NOXMSG_PARTIAL)
      v = kFine;
  } else if (tl->type == NOXMSG_REAL) {
    if (qf->type == NOXMSG_REAL)
      v = t > q ? kLoss : kFine;
    else if (isStrOpq(qf->type) || qf->type == NOXMSG_BOOLEAN || qf->type == NOXMSG_INT ||
             qf->type == NOXMSG_UINT || qf->type == NOXMSG_PARTIAL)
      v = kFine;
  }
  if (v == kFine) return 0;
  NOXCACHE_TRACE(
      cache, "REPORT_FLIST_WARNING",
      v == kLoss ? "WARNING: possible data loss for mapping\nfrom TL field %s (%s/%d)\nto QF field "
                   "%s (%s/%d)\n"
                 : "WARNING: unsupport mapping\nfrom TL field %s (%s/%d)\nto QF field %s (%s/%d)\n",
      cache->Name(tl->name), NoxMsg::TypeStr(static_cast<NoxMsg_type>(tl->type)),
      static_cast<int>(t), cache->Name(qf->name),
      NoxMsg::TypeStr(static_cast<NoxMsg_type>(qf->type)), static_cast<int>(q));
  return 1;
}

// Finds the ids of the four control names in both dictionaries, taking the first match in each. It
// also advances layout_generation on each call, even if the ids come out unchanged.
void NoxFList::GetControlFields(NoxCache* cache) {
  for (int k = 0; k < 4; ++k) {
    control[k] = kControlDefaults[k];
    for (uint32_t id = 0; cache->lume_dict != nullptr && id <= cache->lume_dict_count; ++id) {
      const char* n = cache->lume_dict[id].name;
      if (n != nullptr && std::strcmp(n, kControlNames[k]) == 0) {
        control[k] = static_cast<int16_t>(id);
        break;
      }
    }
    control[4 + k] = 0;
    for (uint32_t i = 0; cache->tline_dict != nullptr && i <= cache->tline_dict_count; ++i) {
      const char* n = cache->tline_dict[i].name;
      if (n != nullptr && std::strcmp(n, kControlNames[k]) == 0) {
        // Dictionary positions above p stand for negative ids, the same layout as flist_map: with
        // p = 100, position 103 is id -3.
        const uint32_t p = cache->tline_dict_pos;
        control[4 + k] = static_cast<int16_t>(
            i <= p ? static_cast<int32_t>(i) : static_cast<int32_t>(p) - static_cast<int32_t>(i));
        break;
      }
    }
  }
  controls_stale = 0;
  ++cache->layout_generation;
}

// Positive and negative numbers have separate tables, the negative one indexed by -n. A number of
// 0 goes to the negative table. Null means that no template is registered.
NoxCacheRid* NoxFList::GetTLineRid(NoxCache* cache, long n) {
  if (n > 0) {
    if (static_cast<unsigned long>(n) >= cache->tline_rid_pos_count || cache->tline_rid_pos[n] == 0)
      return nullptr;
    return cache->Rid(cache->tline_rid_pos[n]);
  }
  if (static_cast<unsigned long>(-n) >= cache->tline_rid_neg_count || cache->tline_rid_neg[-n] == 0)
    return nullptr;
  return cache->Rid(cache->tline_rid_neg[-n]);
}

// Calls fn once for each Tline field that the LUME record maps to, in record order. Returns -1 for
// an unknown record type, otherwise 0 or the first non-zero result of fn, which ends the walk. The
// mark bits in the shared field array have to be clear on entry, so fn must not start another
// walk.
template <class Fn>
int NoxFList::walkRecord(NoxCache* cache, uint16_t recType, int skipControls,
                         const char* conflictTail, Fn fn) {
  // Control ids are refreshed lazily, on the first walk after they were flagged stale.
  if (controls_stale) GetControlFields(cache);
  if (recType >= cache->lume_rid_map_count || cache->lume_rid_map[recType] == 0) return -1;
  NoxCacheRid* r = cache->Rid(cache->lume_rid_map[recType]);
  int status = 0;
  for (uint32_t i = 0; i < r->num_fields && status == 0; ++i) {
    NoxCacheFid* qf = &cache->fid_array[cache->flist_array[r->first + i].fid];
    if (skipControls) {
      bool ctl = false;
      // control is signed 16-bit while LUME ids are unsigned. An id of 40000 is stored as -25536,
      // and the cast turns it back into 40000 for the comparison.
      for (int k = 0; k < 4; ++k) ctl = ctl || qf->lume_fid == static_cast<uint16_t>(control[k]);
      if (ctl) continue;
    }
    if (qf->mapped_tline_fid == 0 || qf->mapped_tline_index == 0) {
      NOXCACHE_TRACE(cache, "REPORT_FLIST_MAP",
                     "Warning: LUME FIELD %s (%d) does not map into TL data dictionary\n",
                     cache->Name(qf->name), qf->lume_fid);
      continue;
    }
    NoxCacheFid* tl = &cache->fid_array[qf->mapped_tline_index];
    // When two fields of the record map to one Tline field, the first takes it and the later one
    // is reported and left out. Without this the field would be output twice.
    if (tl->mark) {
      NOXCACHE_TRACE(cache, "REPORT_FLIST_WARNING",
                     "WARNING: Multiple mapping conflict on TL FIELD %s (%d)\n%s",
                     cache->Name(tl->name), tl->tline_fid, conflictTail);
      continue;
    }
    tl->mark = 1;
    status = fn(tl);
  }
  // Runs over the whole record even if fn stopped early. A mark left behind would make the next
  // walk drop that field as a conflict.
  for (uint32_t i = 0; i < r->num_fields; ++i) {
    NoxCacheFid* qf = &cache->fid_array[cache->flist_array[r->first + i].fid];
    if (qf->mapped_tline_index != 0) cache->fid_array[qf->mapped_tline_index].mark = 0;
  }
  return status;
}

// Writes a Tline template as text: a header with the list number, then one id with an empty value
// per mapped field, then a closing separator. length comes in as the size of out and goes back as
// the bytes written, or 0 on failure.
NoxErr NoxFList::BuildTLineFromLUME(NoxCache* cache, uint16_t recType, int16_t flistNo, char* out,
                                    uint32_t& length, int skipControls) {
  const uint32_t capacity = length;
  length = 0;
  uint32_t at = 0;
  // Appends formatted text; false once the buffer's end is reached.
  auto put = [&](const char* fmt, auto... args) {
    if (at >= capacity) return false;
    const int n = std::snprintf(out + at, capacity - at, fmt, args...);
    // snprintf also needs room for its terminating zero: with 4 bytes left, 3 characters fit and 4
    // do not. Setting at to capacity makes each later put fail too, so text after a gap is never
    // written. The zero is not part of the returned length.
    if (n < 0 || static_cast<uint32_t>(n) >= capacity - at) {
      at = capacity;
      return false;
    }
    at += static_cast<uint32_t>(n);
    return true;
  };
  const char* rec = "";
  if (recType < cache->lume_rid_map_count && cache->lume_rid_map[recType] != 0)
    rec = cache->Name(cache->Rid(cache->lume_rid_map[recType])->NameOffset());
  char tail[300];
  std::snprintf(tail, sizeof tail, "in record %s (with template)\n", rec);
  bool fits =
      put("%c340%c0%cOCG%c%d%c0", TLINE_FS, TLINE_US, TLINE_GS, TLINE_US, flistNo, TLINE_US);
  const int st = walkRecord(cache, recType, skipControls, tail, [&](NoxCacheFid* tl) {
    if (!put("%c%d%c", TLINE_RS, tl->tline_fid, TLINE_US)) {
      fits = false;
      return 1;
    }
    return 0;
  });
  if (st < 0) {
    NOXCACHE_ERR(cache, "REC_TYPE %d is not in LUME data dictionary\n", recType);
    return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_BadArgument);
  }
  // fits covers the header and the fields, and the last put adds the closing separator. The
  // unknown record type was handled above, where st is negative.
  if (!fits || !put("%c", TLINE_FS)) {
    NOXCACHE_ERR(cache, "Tline template for REC_TYPE %d does not fit in %u bytes\n", recType,
                 capacity);
    return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_BufferLimit);
  }
  length = at;
  return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
}

// Makes a template message as text, unpacks it and has the cache build its field array from that,
// as if it had been received. A list number that already has a template is refused, not replaced.
// Returns null on each failure.
NoxCacheRid* NoxFList::BuildTLineTemplate(NoxCache* cache, const char* recordName, uint16_t recType,
                                          int16_t flistNo, uint32_t bufSize, int skipControls,
                                          int keepPadding) {
  if (GetTLineRid(cache, flistNo) != nullptr) {
    NOXCACHE_ERR(cache, "Existing TickerLine template for FLIST %d.  Ignore RECORD %s (%u)\n",
                 flistNo, recordName, recType);
    return nullptr;
  }
  // malloc(0) may return null, which would look like a lack of memory. One byte is asked for
  // instead, while len stays 0 and lets the build fail with its own error.
  char* buf = static_cast<char*>(std::malloc(bufSize ? bufSize : 1));
  uint32_t len = bufSize;
  if (buf == nullptr || !BuildTLineFromLUME(cache, recType, flistNo, buf, len, skipControls).ok()) {
    NOXCACHE_ERR(cache, "Fail to build TickerLine template for RECORD %s (%u)\n", recordName,
                 recType);
    std::free(buf);
    return nullptr;
  }
  NoxMsg msg;
  if (cache->own_tline_dict) msg.AttachTlineDictionary(cache->tl_dict);
  NoxCacheRid* r = nullptr;
  if (msg.UnPackReceived(buf, len).ok()) {
    // The padding is a setting of the whole cache, so it is changed just for this one call and put
    // back whether or not the build succeeds.
    const uint32_t saved = cache->tline_flist_padding;
    if (!keepPadding) cache->tline_flist_padding = 0;
    r = cache->BuildTlineRidArray("FLIST", &msg, flistNo, 1);
    cache->tline_flist_padding = saved;
  }
  if (r == nullptr)
    NOXCACHE_ERR(cache, "Fail to build TickerLine template for RECORD %s (%u)", recordName,
                 recType);
  std::free(buf);
  return r;
}

// Adds up the space for one cache message of this record type. The result is 0 for an unknown
// type, but also for a record without mapped fields.
uint32_t NoxFList::GetPackSizeTLine(NoxCache* cache, uint16_t recType, int asString,
                                    int skipControls) {
  uint64_t size = 0;
  const char* rec = "";
  if (recType < cache->lume_rid_map_count && cache->lume_rid_map[recType] != 0)
    rec = cache->Name(cache->Rid(cache->lume_rid_map[recType])->NameOffset());
  char tail[300];
  std::snprintf(tail, sizeof tail, "in record %s (with non-template)\n", rec);
  const int st = walkRecord(cache, recType, skipControls, tail, [&](NoxCacheFid* tl) {
    // Four bytes hold the field word that BuildTLineCacheMsg stores ahead of each value. A string
    // of 12 bytes thus counts 16; a number kept in binary form also adds its hint_size.
    size += 4 + tl->size;
    if (!asString && (tl->type == NOXMSG_INT || tl->type == NOXMSG_REAL)) size += tl->hint_size;
    return 0;
  });
  if (st < 0) {
    NOXCACHE_ERR(cache, "REC_TYPE %d is not in LUME data dictionary\n", recType);
    return 0;
  }
  // The sum is kept in 64 bits and capped here, so a huge record gives the largest value instead
  // of wrapping to a small one.
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// Appends an empty slot for each mapped field at item->data_end and moves that pointer on. On
// BufferLimit the fields that fitted stay in the item.
NoxErr NoxFList::BuildTLineCacheMsg(NoxCache* cache, NoxCacheMsg* item, uint16_t recType,
                                    int asString, int skipControls) {
  const char* rec = "";
  if (recType < cache->lume_rid_map_count && cache->lume_rid_map[recType] != 0)
    rec = cache->Name(cache->Rid(cache->lume_rid_map[recType])->NameOffset());
  char tail[300];
  std::snprintf(tail, sizeof tail, "in record %s (with non-template)\n", rec);
  // With no entry behind the item the limit is data_end itself, so the first field already ends
  // the walk with BufferLimit.
  const char* limit = item->entry != nullptr
                          ? reinterpret_cast<char*>(item->entry) + item->entry->allocated
                          : item->data_end;
  const int st = walkRecord(cache, recType, skipControls, tail, [&](NoxCacheFid* tl) {
    const bool num = !asString && (tl->type == NOXMSG_INT || tl->type == NOXMSG_REAL);
    // Reals and 8-byte integers take 8 bytes and other integers 4, plus one trailing byte; text
    // takes its full field size. A 4-byte integer therefore uses 4 + 5 = 9 bytes with its field
    // word, and a string of 20 uses 24.
    const uint32_t slot = num ? (tl->type == NOXMSG_REAL || tl->size == 8 ? 8 : 4) + 1 : tl->size;
    if (item->data_end + 4 + slot > limit) return 1;
    uint32_t word = cache->FidIndex(tl);
    // The mark shares the word with the field index, so a reader has to mask it off before using
    // the index. It is set only when both options are on.
    if (cache->keep_delta_fids && cache->set_delta_fids) word |= NOXCACHE_DELTA_MARK;
    storeWord(item->data_end, word);
    char* v = item->data_end + 4;
    std::memset(v, 0, slot);
    // The memset already gives integers the value 0. Binary numbers also get 127 in the last byte
    // of the slot; text stays all zero.
    if (num) {
      if (tl->type == NOXMSG_REAL) NoxMsg::SetF64(v, 0.0);
      v[slot - 1] = 127;
    }
    item->data_end = v + slot;
    return 0;
  });
  if (st < 0) {
    NOXCACHE_ERR(cache, "REC_TYPE %d is not in LUME data dictionary\n", recType);
    return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_BadArgument);
  }
  if (st > 0) return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_BufferLimit);
  return error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
}

// The log's leader is switched off for the listing and the former setting is restored at the end,
// so an early return added in between would leave it off.
void NoxFList::Info(NoxCache* cache, int summary, int detail) {
  const int leader = cache->log->SetUseLeader(0);
  cache->log->Print("\nNox FList Information:");
  cache->log->Print("\n----------------------\n\n");
  if (summary) {
    cache->log->Print("Name space  : size=%d, used=%d\n", static_cast<int>(names_size),
                      static_cast<int>(names_used));
    cache->log->Print("FList array : size=%d, used=%d\n", static_cast<int>(capacity),
                      static_cast<int>(count));
    // The slots past pos belong to negative lists: pos = 5 with cnt = 9 means room for lists down
    // to -3.
    cache->log->Print("FList map   : pos=%d, cnt=%d\n", pos, static_cast<int>(cnt));
    cache->log->Print("RecType map : cnt=%d\n", static_cast<int>(rectype_count));
  }
  if (detail) {
    cache->log->Print("\nFList array (count = %d)\n", static_cast<int>(count));
    for (uint32_t i = 0; i < count; ++i) {
      const FieldListEntry& e = entries[i];
      cache->log->Print(" [%4u] FLIST %d, RECORD %s (%u), SECTOR %s, GROUP %s\n", i, e.flist,
                        Name(e.record), e.rec_type, Name(e.sector), Name(e.group));
    }
    cache->log->Print("FList array end\n");
  }
  cache->log->SetUseLeader(leader);
}

}  // namespace nox
}  // namespace qmx
