// The cache's own dictionary: name space, field array with its name hash,
// record and field-list arrays, the LUME and Tline maps, and the record
// lookups of messages.
#include <cstdlib>
#include <cstring>

#include "bus/cache/CacheInternal.h"
#include "bus/cache/NoxNCG.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/tline/TlineDict.h"

namespace qmx {
namespace nox {

using namespace cachep;

// Appends the name with its terminator to the name space and returns its byte offset, or 0 with
// NoxCache_NoMemory set when the buffer can't grow. Callers keep the offset, since realloc may
// move the buffer and leave old name pointers dangling. For the same reason the argument must not
// point into the name space. Nothing here looks for an equal name; GetFid does that for fields.
uint32_t NoxCache::AddName(const char* name) {
  const uint32_t len = static_cast<uint32_t>(std::strlen(name)) + 1;
  // The test also grows on an exact fit: with 100 bytes allocated, 90 used and len 10, 10 <= 10
  // holds, so at least one zeroed byte always stays behind the last name.
  if (name_size - name_used <= len) {
    const uint32_t grow = name_space_incr > len ? name_space_incr : len;
    char* p = static_cast<char*>(std::realloc(name_space, name_size + grow));
    if (p == nullptr) {
      NOXCACHE_ERR(
          this,
          "\nUnable to reallocate %d bytes for name space buffer.\nNew name=\"%s\", Size=%d\n",
          static_cast<int>(name_size + grow), name, static_cast<int>(len));
      SetResult(NoxCache_NoMemory);
      return 0;
    }
    std::memset(p + name_size, 0, grow);
    name_space = p;
    name_size += grow;
    cache_size += grow;
  }
  const uint32_t at = name_used;
  std::memcpy(name_space + at, name, len);
  name_used += len;
  return at;
}

// Enlarges the field array by fid_array_incr entries, or by one if that is zero, and clears the
// new tail. On failure the old array and its capacity stay as they were. On success every
// NoxCacheFid pointer taken earlier may be stale, while indexes remain good.
bool NoxCache::growFidArray() {
  const uint32_t cap = fid_capacity + (fid_array_incr ? fid_array_incr : 1);
  auto* p = static_cast<NoxCacheFid*>(std::realloc(fid_array, cap * sizeof(NoxCacheFid)));
  if (p == nullptr) return false;
  std::memset(p + fid_capacity, 0, (cap - fid_capacity) * sizeof(NoxCacheFid));
  // Working pointers of an update in progress point into the array; a grown
  // array is only ever reached between updates (initial images create
  // fields before any position is kept).
  fid_array = p;
  // The counter moves whenever an array or map that others may point into is replaced, so a holder
  // of such pointers can tell that they have to be fetched again.
  ++layout_generation;
  cache_size += static_cast<uint64_t>(cap - fid_capacity) * sizeof(NoxCacheFid);
  fid_capacity = cap;
  return true;
}

// Finds or creates the field entry for a parent, name, type, hint type and both sizes. Two walks
// of one hash chain do it: the first looks for an entry with equal name and types, whatever its
// parent or sizes, and the second for an exact match. With nameOnly the first hit is enough.
// Without create a miss returns null and leaves the result code alone.
NoxCacheFid* NoxCache::GetFid(uint32_t parent, const char* name, NoxMsg_type type,
                              NoxMsg_type hintType, uint32_t size, uint32_t hintSize, int create,
                              int nameOnly) {
  if (name == nullptr || fid_hash == nullptr) return nullptr;
  // The sum is taken in 64 bits so that a large hash plus the parent doesn't wrap before the
  // modulo. GetFidByName has to compute the bucket in the same way, or it would search the wrong
  // chain.
  const uint32_t bucket =
      static_cast<uint32_t>((parent + uint64_t{Nox_StringHash(name)}) % fid_hash_size);
  NoxCacheFid* same = nullptr;
  // Index 0 ends a chain, so array slot 0 can never be a findable field; the map builders below
  // start at 1 for that reason.
  for (uint32_t i = fid_hash[bucket]; i != 0; i = fid_array[i].hash_next) {
    NoxCacheFid* f = &fid_array[i];
    if (f->type == type && f->hint_type == hintType && std::strcmp(Name(f->name), name) == 0) {
      same = f;
      break;
    }
  }
  if (same != nullptr && nameOnly) return same;
  if (same != nullptr) {
    for (uint32_t i = fid_hash[bucket]; i != 0; i = fid_array[i].hash_next) {
      NoxCacheFid* f = &fid_array[i];
      // Comparing name offsets instead of text works because a new entry that finds a namesake of
      // equal types in its chain takes over that entry's offset.
      if (f->name == same->name && f->parent == parent && f->size == size &&
          f->hint_size == hintSize && f->type == type && f->hint_type == hintType)
        return f;
    }
  }
  if (!create) return nullptr;
  if (fid_count >= NOXCACHE_MAX_FIDS) {
    SetResult(NoxCache_Limit);
    return nullptr;
  }
  // The offset is copied out before the array may grow, because growFidArray can move the array
  // and leave same dangling. After this line same is only tested against null.
  const uint32_t sameName = same != nullptr ? same->name : 0;
  if (fid_count >= fid_capacity && !growFidArray()) {
    SetResult(NoxCache_NoMemory);
    return nullptr;
  }
  // A field that differs from its namesake just in parent or sizes shares the stored text. Offset
  // 0 from AddName means failure, and then fid_count has not moved, so the slot is still free.
  const uint32_t nameOffset = same != nullptr ? sameName : AddName(name);
  if (same == nullptr && nameOffset == 0) return nullptr;
  const uint32_t index = fid_count++;
  NoxCacheFid* f = &fid_array[index];
  std::memset(f, 0, sizeof *f);
  f->parent = parent;
  f->name = nameOffset;
  f->size = size;
  f->hint_size = hintSize;
  f->type = static_cast<uint8_t>(type);
  f->hint_type = static_cast<uint8_t>(hintType);
  // The new entry becomes the head of its chain, so a later lookup by name meets the newest entry
  // first.
  f->hash_next = fid_hash[bucket];
  fid_hash[bucket] = index;
  return f;
}

// Iterates over the entries of one name: pass null to start, then the last result to go on from
// its hash_next. Types, sizes and parent are not compared, so a caller that cares must check them.
// Parent and name have to stay the same throughout the walk.
NoxCacheFid* NoxCache::GetFidByName(uint32_t parent, const char* name, NoxCacheFid* previous) {
  if (name == nullptr) {
    SetResult(NoxCache_Limit);
    return nullptr;
  }
  if (fid_hash == nullptr) return nullptr;
  uint32_t i = previous != nullptr
                   ? previous->hash_next
                   : fid_hash[(parent + uint64_t{Nox_StringHash(name)}) % fid_hash_size];
  for (; i != 0; i = fid_array[i].hash_next)
    if (std::strcmp(Name(fid_array[i].name), name) == 0) return &fid_array[i];
  return nullptr;
}

// Entries with another parent can land in the same bucket, since the hash adds the parent to the
// name's hash. They are passed over here. The result may still have no LUME id, which
// BuildLumeRidArray checks itself.
NoxCacheFid* NoxCache::findLumeByName(const char* name) {
  for (NoxCacheFid* f = GetFidByName(0, name, nullptr); f != nullptr; f = GetFidByName(0, name, f))
    if (f->parent == 0) return f;
  return nullptr;
}

// Folds signed ids into one array: positive ids keep their value and negative ones follow after
// tline_map_pos. With tline_map_pos 100, id 7 gives 7 and id -3 gives 103. There is no range
// check, so callers compare the result with the map's size where the id comes from a message.
uint32_t NoxCache::TlineMapIndex(int32_t fid) const {
  return fid >= 0 ? static_cast<uint32_t>(fid) : static_cast<uint32_t>(tline_map_pos - fid);
}

NoxCacheFid* NoxCache::TlineFid(int32_t fid) const { return tlineFidOf(this, fid); }

NoxCacheFid* NoxCache::LumeFid(uint32_t fid) const { return lumeFidOf(this, fid); }

NoxMsg_tline* NoxCache::TlineEntry(int32_t fid) const { return tlineEntryOf(this, fid); }

NoxMsg_dict* NoxCache::LumeEntry(uint32_t fid) const { return lumeEntryOf(this, fid); }

// Returns the string width from the extra dictionary, or 0 if the id has no extra entry or that
// entry has no long name. BuildTlineFidArray reads 0 as "no width known".
uint32_t NoxCache::TlineWidth(int32_t fid) const {
  NoxMsg_textra* x = tl_dict->Fid2Textra(fid);
  return (x != nullptr && x->long_name != nullptr) ? x->string_size : 0;
}

// --- builders ---

NoxErr NoxCache::BuildLumeFidArray() {
  int duplicates = 0;
  for (uint32_t id = 0; lume_dict != nullptr && id <= lume_dict_count; ++id) {
    const NoxMsg_dict& d = lume_dict[id];
    if (d.name == nullptr) continue;
    NoxMsg_type type, hintType = NOXMSG_NODATA;
    uint32_t size = d.size, hintSize = 0;
    // The flag outranks the dictionary type: such a field is stored as partial whatever d.type
    // says, with a hint type but a hint size of 0.
    if (d.flags & 1) {
      type = NOXMSG_PARTIAL;
      hintType = NOXMSG_UINT;
    } else {
      switch (d.type) {
        case 1:
        case 7:
        case 9:
        case 18:
          type = NOXMSG_INT;
          break;
        case 2:
          type = NOXMSG_STRING;
          break;
        case 3:
          type = NOXMSG_BOOLEAN;
          break;
        case 8:
        case 10:
          type = NOXMSG_REAL;
          break;
        case 14:
          type = NOXMSG_REAL;
          hintType = NOXMSG_UINT;
          hintSize = 1;
          break;
        // Unlike type 14, this type ignores the dictionary's size and reserves 8 bytes, plus the
        // one-byte hint.
        case 15:
          type = NOXMSG_REAL;
          size = 8;
          hintType = NOXMSG_UINT;
          hintSize = 1;
          break;
        case 16:
        case 17:
          type = NOXMSG_STRING;
          hintType = NOXMSG_UINT;
          hintSize = 2;
          break;
        case 19:
        case 20:
        case 21:
          type = NOXMSG_UINT;
          break;
        default:
          type = NOXMSG_OPAQUE;
          break;
      }
    }
    NoxCacheFid* f = GetFid(0, d.name, type, hintType, size, hintSize, 1, 0);
    if (f == nullptr) return error;
    // Dictionary entries with equal name, types and sizes resolve to one field, which has room for
    // a single LUME id. If ids 12 and 40 both lead here, the clash is reported, bad_data is set
    // and 40 replaces 12.
    if (f->lume_fid != 0 && f->lume_fid != id) {
      NOXCACHE_ERR(this,
                   "\nDuplicate wqt_fields entries have different FIDs.\n  Entry=%s/%s/%d has both "
                   "FIDs %d and %d\n",
                   d.name, NoxMsg::TypeStr(type), static_cast<int>(size), f->lume_fid,
                   static_cast<int>(id));
      ++duplicates;
      bad_data = 1;
    }
    f->lume_fid = static_cast<uint16_t>(id);
  }
  return SetResult(duplicates ? NoxCache_BadArgument : NoxCache_OK);
}

// Does for the Tline dictionary what BuildLumeFidArray does for LUME. Where name, types and sizes
// all agree, GetFid returns the LUME field and it then carries both ids; otherwise the same name
// gets a second entry.
NoxErr NoxCache::BuildTlineFidArray() {
  int errors = 0;
  for (uint32_t i = 0; tline_dict != nullptr && i <= tline_dict_count; ++i) {
    const NoxMsg_tline& t = tline_dict[i];
    if (t.name == nullptr || i == 0) continue;
    // Positions past tline_dict_pos hold the negative ids. With tline_dict_pos 100, position 103
    // becomes 100 - 103 = -3, the inverse of the TlineMapIndex formula.
    const int32_t id = i <= tline_dict_pos
                           ? static_cast<int32_t>(i)
                           : static_cast<int32_t>(tline_dict_pos) - static_cast<int32_t>(i);
    NoxMsg_type type = static_cast<NoxMsg_type>(t.type);
    uint32_t size = t.size;
    NoxMsg_type hintType = NOXMSG_NODATA;
    uint32_t hintSize = 0;
    // In string form the extra dictionary's width comes first. Without one, strings keep their own
    // size, integers get 15 bytes and reals 17. Other types have no usable width, so they count as
    // errors and create no field.
    if (tline_as_string) {
      const uint32_t width = TlineWidth(id);
      if (width != 0) {
        type = NOXMSG_STRING;
        size = width;
      } else if (type == NOXMSG_STRING) {
      } else if (type == NOXMSG_INT) {
        type = NOXMSG_STRING;
        size = 15;
      } else if (type == NOXMSG_REAL) {
        type = NOXMSG_STRING;
        size = 17;
      } else {
        NOXCACHE_ERR(this,
                     "\nTickerLine dictionary is not full version.\n Cannot have cache with "
                     "TLINE_AS_STRING set.\n Entry=%s\n",
                     t.name);
        ++errors;
        continue;
      }
    } else if (type == NOXMSG_INT || type == NOXMSG_REAL) {
      // Binary REAL slots always hold an 8-byte double.
      if (type == NOXMSG_REAL) size = 8;
      // Integer slots are 4 or 8 bytes wide; a dictionary size of 5, for example, is widened to 8.
      if (type == NOXMSG_INT && size != 4 && size != 8) size = 8;
      hintType = NOXMSG_UINT;
      hintSize = 1;
    }
    NoxCacheFid* f = GetFid(0, t.name, type, hintType, size, hintSize, 1, 0);
    if (f == nullptr) return error;
    if (f->tline_fid != 0 && f->tline_fid != id) {
      NOXCACHE_ERR(this,
                   "\nDuplicate appendix_a entries have different FIDs.\n  Entry=%s/%s/%d has both "
                   "FIDs %d and %d\n",
                   t.name, NoxMsg::TypeStr(type), static_cast<int>(size), f->tline_fid, id);
      ++errors;
    }
    f->tline_fid = static_cast<int16_t>(id);
  }
  if (errors) return SetResult(NoxCache_BadArgument);
  // One stored name serves every record that BuildTlineRidFlist lays out. It is set only when the
  // dictionary loaded without errors.
  tline_name = AddName("<TickerLine>");
  return SetResult(NoxCache_OK);
}

// Builds the LUME records from the parsed class file in two passes over the same tokens: one
// counts so both arrays can be allocated once, the other fills them. A bad record or unknown field
// is reported and skipped while the rest is still built. Existing arrays are kept if the file
// holds no usable record.
NoxErr NoxCache::BuildLumeRidArray(NoxCfile* file) {
  uint32_t records = 0, fields = 0;
  for (NoxCfileToken* t = file->first; t != nullptr; t = t->next) {
    if (t->name == nullptr) continue;
    NoxCfileToken* cls = nullptr;
    NoxCfileToken* fl = nullptr;
    for (NoxCfileToken* c = t->first; c != nullptr; c = c->next) {
      if (c->Match("CLASS_ID") && cls == nullptr) cls = c;
      if (c->Match("FIELDS") && fl == nullptr) fl = c;
    }
    if (cls == nullptr || fl == nullptr) continue;
    ++records;
    // This counts every child of FIELDS, including those the second pass skips, so it is an upper
    // bound for the field lists.
    for (NoxCfileToken* c = fl->first; c != nullptr; c = c->next) ++fields;
  }
  if (records == 0 || fields == 0) return SetResult(NoxCache_OK);
  std::free(rid_array);
  std::free(flist_array);
  rid_array = static_cast<NoxCacheRid*>(std::calloc(records + 1, sizeof(NoxCacheRid)));
  flist_array = static_cast<NoxCacheFlist*>(std::calloc(fields + 1, sizeof(NoxCacheFlist)));
  if (rid_array == nullptr || flist_array == nullptr) {
    NOXCACHE_ERR(this, "\nUnable to allocate memory for\nLUME rid_array/flist_array\n");
    return SetResult(NoxCache_NoMemory);
  }
  rid_capacity = records + 1;
  // Both arrays start filling at 1. Index 0 stays free because the record maps and update_map use
  // 0 for "none".
  rid_count = 1;
  flist_capacity = fields + 1;
  flist_count = 1;
  int errors = 0;
  for (NoxCfileToken* t = file->first; t != nullptr; t = t->next) {
    if (t->name == nullptr) continue;
    NoxCfileToken* cls = nullptr;
    NoxCfileToken* fl = nullptr;
    for (NoxCfileToken* c = t->first; c != nullptr; c = c->next) {
      if (c->Match("CLASS_ID") && cls == nullptr) cls = c;
      if (c->Match("FIELDS") && fl == nullptr) fl = c;
    }
    if (cls == nullptr || fl == nullptr) continue;
    int id = 0;
    if (!cls->GetValueInt(id) || id < 1 || id > 65535) {
      NOXCACHE_ERR(this, "\nRecord name %s has incorrect\nCLASS_ID token (%s)\n", t->name,
                   orNull(cls->value, ""));
      ++errors;
      continue;
    }
    NoxCacheRid* r = &rid_array[rid_count];
    std::memset(r, 0, sizeof *r);
    r->id = id;
    // The low two bits hold the record kind and the rest the name offset. The shift leaves kind 0,
    // which marks a LUME record; Tline records get 1.
    r->name_kind = AddName(t->name) << 2;
    r->flags = 1;
    r->first = flist_count;
    uint32_t size = 0;
    bool tooLarge = false;
    for (NoxCfileToken* c = fl->first; c != nullptr; c = c->next) {
      if (c->first == nullptr || !c->first->Match("FIELD_CLASS_NAME")) continue;
      if (flist_count >= flist_capacity) break;
      const char* fname = orNull(c->first->value, "");
      NoxCacheFid* f = findLumeByName(fname);
      while (f != nullptr && f->lume_fid == 0) f = GetFidByName(0, fname, f);
      if (f == nullptr || f->lume_fid == 0) {
        NOXCACHE_ERR(this,
                     "\nLUME record (%d,%s)\nreferences field name %s which\ncan not be found in "
                     "LUME field dictionary.\n",
                     id, t->name, fname);
        ++errors;
        continue;
      }
      // A slot holds the value, its hint and, if delta fids are kept, one more byte. A 10-byte
      // string with a 2-byte hint then takes 13 bytes, and the next field's offset is 13 higher.
      const uint32_t add = (keep_delta_fids ? 1u : 0u) + f->size + f->hint_size;
      // Offsets and the record size are stored in 16 bits. The field that would pass 65535 ends
      // the list; the fields already placed stay in the record, and the error is reported after
      // the loop.
      if (size + add > 65535) {
        tooLarge = true;
        break;
      }
      const uint32_t index = FidIndex(f);
      flist_array[flist_count].fid = static_cast<uint16_t>(index);
      flist_array[flist_count].offset = static_cast<uint16_t>(size);
      ++flist_count;
      size += add;
      ++r->num_fields;
      // BuildFidToFlistMap sizes its table from max_fid, so it must cover each field index put in
      // the list.
      if (index > r->max_fid) r->max_fid = static_cast<uint16_t>(index);
    }
    if (tooLarge) {
      NOXCACHE_ERR(this, "\nLUME record (%d,%s)\nexceeds the maximum record size of 65535 bytes.\n",
                   id, t->name);
      ++errors;
    }
    r->size = static_cast<uint16_t>(size);
    ++rid_count;
  }
  return SetResult(errors ? NoxCache_BadArgument : NoxCache_OK);
}

// Replaces a map with a zeroed one. At least one element is allocated so that a null from calloc
// always means failure, while count still reports the entries asked for. After a failure the map
// is null and count is 0, which keeps bounds checks against count correct.
NoxErr NoxCache::allocMap(uint32_t*& map, uint32_t& count, uint32_t entries) {
  std::free(map);
  map = static_cast<uint32_t*>(std::calloc(entries ? entries : 1, sizeof(uint32_t)));
  count = map != nullptr ? entries : 0;
  return SetResult(map != nullptr ? NoxCache_OK : NoxCache_NoMemory);
}

// Builds the direct lookups from LUME field id and record id to array index, sizing each by the
// largest id in use. It has to run after the fields and records exist. When an id occurs twice,
// the first entry keeps the slot and the method returns NoxCache_BadArgument.
NoxErr NoxCache::BuildLumeMaps() {
  uint32_t largest = 0;
  for (uint32_t i = 1; i < fid_count; ++i)
    if (fid_array[i].lume_fid > largest) largest = fid_array[i].lume_fid;
  if (!allocMap(lume_map, lume_map_count, largest + 1).ok()) return error;
  int errors = 0;
  for (uint32_t i = 1; i < fid_count; ++i) {
    const uint32_t id = fid_array[i].lume_fid;
    if (id == 0) continue;
    if (lume_map[id] != 0) {
      NOXCACHE_ERR(this, "\nLUME field id (%d,%s) is multiply defined.\n", static_cast<int>(id),
                   Name(fid_array[i].name));
      ++errors;
      continue;
    }
    lume_map[id] = i;
  }
  int32_t largestRid = 0;
  // LUME and Tline records share rid_array, so the kind decides which map a record belongs to.
  for (uint32_t i = 1; i < rid_count; ++i)
    if (rid_array[i].Kind() == 0 && rid_array[i].id > largestRid) largestRid = rid_array[i].id;
  if (!allocMap(lume_rid_map, lume_rid_map_count, static_cast<uint32_t>(largestRid) + 1).ok())
    return error;
  for (uint32_t i = 1; i < rid_count; ++i) {
    const NoxCacheRid& r = rid_array[i];
    if (r.Kind() != 0 || r.id <= 0) continue;
    if (lume_rid_map[r.id] != 0) {
      NOXCACHE_ERR(this, "\nLUME record id (%d,%s) is multiply defined.\n", r.id,
                   Name(r.NameOffset()));
      ++errors;
      continue;
    }
    lume_rid_map[r.id] = i;
  }
  return SetResult(errors ? NoxCache_BadArgument : NoxCache_OK);
}

// Builds the field map for signed Tline ids and the two record maps, one for positive and one for
// negative field-list numbers. Only repeated field ids are counted as errors; for a repeated
// record number the later record takes the slot.
NoxErr NoxCache::BuildTlineMaps() {
  int32_t largest = 0, smallest = 0;
  for (uint32_t i = 1; i < fid_count; ++i) {
    const int32_t id = fid_array[i].tline_fid;
    if (id > largest) largest = id;
    if (id < smallest) smallest = id;
  }
  int errors = 0;
  if (largest > 0 || smallest < 0) {
    // Must be set before the loop below, because TlineMapIndex uses it to place negative ids. For
    // ids from -3 to 100 the map needs 100 + 3 + 1 = 104 slots, and -3 takes the last one, 103.
    tline_map_pos = largest;
    if (!allocMap(tline_map, tline_map_count, static_cast<uint32_t>(largest - smallest + 1)).ok())
      return error;
    for (uint32_t i = 1; i < fid_count; ++i) {
      const int32_t id = fid_array[i].tline_fid;
      if (id == 0) continue;
      const uint32_t at = TlineMapIndex(id);
      if (tline_map[at] != 0) {
        NOXCACHE_ERR(this, "\nTline field id (%d,%s) is multiply defined.\n", id,
                     Name(fid_array[i].name));
        ++errors;
        continue;
      }
      tline_map[at] = i;
    }
  }
  int32_t largestNo = 0, smallestNo = 0;
  for (uint32_t i = 1; i < rid_count; ++i) {
    if (rid_array[i].Kind() != 1) continue;
    if (rid_array[i].id > largestNo) largestNo = rid_array[i].id;
    if (rid_array[i].id < smallestNo) smallestNo = rid_array[i].id;
  }
  // Each map has a slot 0 to make the number itself the index. Numbers from -2 to 50 need 51
  // positive and 3 negative slots.
  if (!allocMap(tline_rid_pos, tline_rid_pos_count, static_cast<uint32_t>(largestNo) + 1).ok() ||
      !allocMap(tline_rid_neg, tline_rid_neg_count, static_cast<uint32_t>(1 - smallestNo)).ok()) {
    NOXCACHE_ERR(this, "\nUnable to allocate %u bytes for TickerLine RID mapping array.\n",
                 static_cast<unsigned>((largestNo + 1) * 4));
    bad_data = 1;
    return SetResult(NoxCache_NoMemory);
  }
  for (uint32_t i = 1; i < rid_count; ++i) {
    const NoxCacheRid& r = rid_array[i];
    if (r.Kind() != 1) continue;
    // A record with number 0 lands in slot 0 of the negative map, which tlineRecordOf never reads,
    // so it can't be found by number.
    if (r.id > 0)
      tline_rid_pos[r.id] = i;
    else
      tline_rid_neg[-r.id] = i;
  }
  return SetResult(errors ? NoxCache_BadArgument : NoxCache_OK);
}

// Lays out a record from the fields of one message. The first pass marks and counts the distinct
// known ids so the list can grow once; the second places each field in message order and clears
// its mark, which makes repeats drop out. Ids missing from the dictionary are ignored.
NoxErr NoxCache::BuildTlineRidFlist(const char* subject, NoxMsg* msg, NoxCacheRid* record) {
  // The mark table is kept between calls and sized by the Tline map at first use. It must be all
  // zero on entry, so each way out after the marking pass clears it.
  if (dup_map == nullptr) {
    dup_map = static_cast<uint8_t*>(std::calloc(tline_map_count ? tline_map_count : 1, 1));
    if (dup_map == nullptr) {
      NOXCACHE_ERR(
          this, "\nUnable to allocate %u bytes for duplicated fields map checking.\nSubject=%s\n",
          tline_map_count, orNull(subject, "<null>"));
      return SetResult(NoxCache_NoMemory);
    }
    dup_map_count = tline_map_count;
  }
  uint32_t distinct = 0;
  NoxField f;
  for (NoxErr e = f.First(msg); e.ok(); e = f.Next()) {
    if (TlineFid(f.tline_fid) == nullptr) continue;
    const uint32_t at = TlineMapIndex(f.tline_fid);
    if (at < dup_map_count && !dup_map[at]) {
      dup_map[at] = 1;
      ++distinct;
    }
  }
  // The sum is done in 64 bits and counts the padding, because those slots are claimed at the end
  // along with the fields.
  const uint64_t needed = uint64_t{flist_count} + distinct + tline_flist_padding;
  if (needed > flist_capacity) {
    // Grows by at least flist_array_incr to avoid a realloc for each new record: with an increment
    // of 1000 and 40 new fields the array gains 1001 entries. If large padding makes that too
    // little, the capacity becomes exactly what is needed.
    const uint32_t grow = (flist_array_incr > distinct ? flist_array_incr : distinct) + 1;
    uint64_t cap = uint64_t{flist_capacity} + grow;
    if (cap < needed) cap = needed;
    auto* p =
        cap > UINT32_MAX
            ? nullptr
            : static_cast<NoxCacheFlist*>(std::realloc(flist_array, cap * sizeof(NoxCacheFlist)));
    if (p == nullptr) {
      NOXCACHE_ERR(this, "\nUnable to reallocate memory for\nTickerLine rid_array/flist_array\n");
      std::memset(dup_map, 0, dup_map_count);
      return SetResult(NoxCache_NoMemory);
    }
    std::memset(p + flist_capacity, 0, (cap - flist_capacity) * sizeof(NoxCacheFlist));
    cache_size += (cap - flist_capacity) * sizeof(NoxCacheFlist);
    flist_array = p;
    ++layout_generation;
    if (flist_count == 0) flist_count = 1;
    flist_capacity = static_cast<uint32_t>(cap);
  }
  record->name_kind = (tline_name << 2) | 1u;
  record->size = 0;
  record->num_fields = 0;
  record->first = flist_count;
  record->fid_mode = 0x7FFF;
  record->id = 0;
  record->padding = static_cast<int16_t>(tline_flist_padding > 32767 ? 32767 : tline_flist_padding);
  uint32_t size = 0;
  for (NoxErr e = f.First(msg); e.ok(); e = f.Next()) {
    NoxCacheFid* fid = TlineFid(f.tline_fid);
    if (fid == nullptr) continue;
    const uint32_t at = TlineMapIndex(f.tline_fid);
    if (at >= dup_map_count || !dup_map[at]) continue;  // repeated id
    dup_map[at] = 0;
    // The slot is the field entry's size (the extra column's width in string
    // form, or the stand-in width of a dictionary without one), so the
    // record never holds less than an update writes.
    uint32_t add = (keep_delta_fids ? 1 : 0) + fid->size + fid->hint_size;
    // As with LUME records, the list ends before the field that would pass the 16-bit limit. The
    // call still returns NoxCache_OK with the shortened record, and flist_overflow tells of the
    // cut.
    if (size + add > 65535) {
      flist_overflow = 1;
      break;
    }
    const uint32_t index = FidIndex(fid);
    flist_array[flist_count].fid = static_cast<uint16_t>(index);
    flist_array[flist_count].offset = static_cast<uint16_t>(size);
    ++flist_count;
    size += add;
    ++record->num_fields;
    if (index > record->max_fid) record->max_fid = static_cast<uint16_t>(index);
  }
  // After an early break some marks are still set, and they would distort the next record's count.
  std::memset(dup_map, 0, dup_map_count);
  record->size = static_cast<uint16_t>(size);
  if (flist_overflow)
    NOXCACHE_ERR(this,
                 "\nUnable to insert new fid into TickerLine\nrid_array/flist_array exceed "
                 "size\nmaximum of 65535 bytes.\nSubject=%s\n",
                 orNull(subject, "<null>"));
  // The padding entries stay reserved right behind this record's fields, so the next record's list
  // starts after them.
  flist_count += tline_flist_padding;
  return SetResult(NoxCache_OK);
}

// Makes sure the map for the number's sign has a slot for it, zeroing the added ones; -5 needs
// index 5 of the negative map, so at least 6 entries. Callers pass a nonzero number, since 0 has
// no record of its own to map.
bool NoxCache::growTlineRidMap(int32_t number) {
  uint32_t*& map = number > 0 ? tline_rid_pos : tline_rid_neg;
  uint32_t& count = number > 0 ? tline_rid_pos_count : tline_rid_neg_count;
  const uint32_t at = static_cast<uint32_t>(number > 0 ? number : -number);
  if (at < count) return true;
  auto* p = static_cast<uint32_t*>(std::realloc(map, (at + 1) * sizeof(uint32_t)));
  if (p == nullptr) return false;
  std::memset(p + count, 0, (at + 1 - count) * sizeof(uint32_t));
  map = p;
  count = at + 1;
  return true;
}

// Appends a Tline record built from the message and registers it under its field-list number. All
// growth of rid_array and the number maps comes first, so the record pointer stays valid while it
// is filled. Number 0 is not registered, leaving the returned pointer or the index as the way to
// reach the record.
NoxCacheRid* NoxCache::BuildTlineRidArray(const char* subject, NoxMsg* msg, int32_t number,
                                          int shared) {
  if (rid_count >= rid_capacity) {
    const uint32_t cap = rid_capacity + rid_array_incr;
    auto* p = static_cast<NoxCacheRid*>(std::realloc(rid_array, cap * sizeof(NoxCacheRid)));
    if (p == nullptr) {
      NOXCACHE_ERR(this, "\nUnable to reallocate memory for\nTickerLine rid_array/flist_array\n");
      SetResult(NoxCache_NoMemory);
      return nullptr;
    }
    std::memset(p + rid_capacity, 0, (cap - rid_capacity) * sizeof(NoxCacheRid));
    cache_size += uint64_t{cap - rid_capacity} * sizeof(NoxCacheRid);
    rid_array = p;
    ++layout_generation;
    rid_capacity = cap;
    if (rid_count == 0) rid_count = 1;
  }
  if (number != 0 && !growTlineRidMap(number)) {
    NOXCACHE_ERR(this, "\nUnable to reallocate memory for\nTickerLine RID mapping array\n");
    SetResult(NoxCache_NoMemory);
    return nullptr;
  }
  NoxCacheRid* r = &rid_array[rid_count];
  std::memset(r, 0, sizeof *r);
  if (!BuildTlineRidFlist(subject, msg, r).ok()) return nullptr;
  // The slot is claimed only once the field list is complete; after a failure the next call clears
  // and reuses it. The number is also set here because BuildTlineRidFlist resets id to 0.
  const uint32_t index = rid_count++;
  r->id = number;
  r->flags = shared ? 1 : 0;
  if (number > 0)
    tline_rid_pos[number] = index;
  else if (number < 0)
    tline_rid_neg[-number] = index;
  return r;
}

// Gives the record a table from field index to its position in flist_array, with 0 for fields it
// doesn't have. The positions are absolute: if the list starts at 40, the third field maps to 42.
// The old table is freed only after the new one is allocated, so a failure leaves the record
// usable as before.
NoxErr NoxCache::BuildFidToFlistMap(NoxCacheRid* r) {
  // The table leaves room for the padding as well: max_fid 120 with padding 10 gives 131 entries.
  const uint32_t n = uint32_t{r->max_fid} + tline_flist_padding + 1;
  auto* map = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
  if (map == nullptr) {
    NOXCACHE_ERR(this, "\nUnable to allocate %u bytes for update_map.\n", n * 4);
    bad_data = 1;
    return SetResult(NoxCache_NoMemory);
  }
  std::free(r->update_map);
  r->update_map = map;
  ++layout_generation;
  r->update_map_count = n;
  for (uint32_t i = 0; i < r->num_fields; ++i) map[flist_array[r->first + i].fid] = r->first + i;
  return SetResult(NoxCache_OK);
}

// A linear search that returns the first record of that name, of either kind; the first parameter
// is unused. Records built from messages share one name, so callers wanting a LUME record must
// check Kind, as GetRid does.
NoxCacheRid* NoxCache::GetRidByName(const char*, const char* name) {
  if (name == nullptr) return nullptr;
  for (uint32_t i = 1; i < rid_count; ++i)
    if (std::strcmp(Name(rid_array[i].NameOffset()), name) == 0) return &rid_array[i];
  return nullptr;
}

// Looks up a record by signed field-list number. Zero, a number beyond the map and an empty slot
// all give null, so callers can pass numbers straight from a message.
static NoxCacheRid* tlineRecordOf(NoxCache* c, int32_t n) {
  if (n > 0)
    return static_cast<uint32_t>(n) < c->tline_rid_pos_count && c->tline_rid_pos[n]
               ? c->Rid(c->tline_rid_pos[n])
               : nullptr;
  if (n < 0)
    return static_cast<uint32_t>(-n) < c->tline_rid_neg_count && c->tline_rid_neg[-n]
               ? c->Rid(c->tline_rid_neg[-n])
               : nullptr;
  return nullptr;
}

// Picks the record for a Tline message: through the converter if enabled, else by field-list
// number, else from a static template. Null with NoxCache_OK set means that no record applies,
// which differs from a failed lookup.
NoxCacheRid* NoxCache::GetTlineRid(const char* subject, NoxMsg* msg) {
  if (ncg != nullptr && ncg->enabled) {
    // The converter keeps Tline items as their LUME record.
    int32_t number = 0;
    NoxCacheRid* r = ncg->GetVOdadTemplate(msg, number);
    if (r == nullptr) {
      NOXCACHE_TRACE(
          this, "BAD_MSG_DATA",
          "\nNCG could not find LUME record for\nTickerline FIELD_LIST_NO %d.\nSubject=%s\n",
          number, orNull(subject, "<null>"));
      SetResult(NoxCache_BadArgument);
    }
    return r;
  }
  const int32_t n = msg->tline_list_no;
  // Field-list numbers are 16-bit; a larger one from a received header would
  // size the record maps by it.
  if (n < -32768 || n > 32767) {
    NOXCACHE_TRACE(this, "BAD_RECORD",
                   "\nTline message for subject %s\n  has FIELD_LIST_NO %d out of range.\n",
                   orNull(subject, "<null>"), n);
    SetResult(NoxCache_BadArgument);
    return nullptr;
  }
  if (n == 0 && !static_templates) {
    SetResult(NoxCache_OK);
    return nullptr;
  }
  NoxCacheRid* r = nullptr;
  // A message without a list number is matched in a fixed order: its REC_TYPE field if
  // use_rec_type is set and the field is present, then tline_rtl, then default_flist_no. A
  // REC_TYPE that names no record ends the search without trying the other two.
  if (n != 0) {
    r = tlineRecordOf(this, n);
  } else {
    int32_t recType = 0;
    if (use_rec_type && msg->Get("REC_TYPE", recType).ok()) {
      r = tlineRecordOf(this, recType);
      if (r == nullptr) {
        NOXCACHE_TRACE(this, "BAD_RECORD",
                       "Tline message for subject %s\n  contains REC_TYPE value of %d which is "
                       "invalid.\nStatic templates for this item will not be used.\n",
                       orNull(subject, "<null>"), recType);
        return nullptr;
      }
    } else {
      const int32_t id = msg->tline_rtl != 0 ? msg->tline_rtl : default_flist_no;
      if (id == 0) {
        SetResult(NoxCache_OK);
        return nullptr;
      }
      r = tlineRecordOf(this, id);
      if (r == nullptr) {
        if (msg->tline_rtl != 0)
          NOXCACHE_ERR(this, "No TickerLine record template exists for Template ID of %d \n", id);
        else
          NOXCACHE_ERR(this, "No TickerLine record template exists for DEFAULT_FLIST_NUMBER %d \n",
                       id);
        SetResult(NoxCache_BadArgument);
        return nullptr;
      }
    }
    r->fid_mode = 0x7FFF;
    // The message takes on the template's number, so code that reads tline_list_no afterwards sees
    // the record that was chosen.
    msg->tline_list_no = r->id;
  }
  // Reached with null only for a nonzero number that has no record yet. The first message with
  // that number then defines the layout, and later ones find it through the map.
  if (r == nullptr && tline_with_flist) r = BuildTlineRidArray(subject, msg, n, 0);
  // The field table is built on first use, so records that no message refers to don't cost the
  // memory.
  if (r != nullptr && r->update_map == nullptr && !BuildFidToFlistMap(r).ok()) return nullptr;
  return r;
}

// Finds the record a message is stored under, handing Tline messages to GetTlineRid. The result is
// reset first, so null with NoxCache_OK means the message simply has no record, while
// NoxCache_BadArgument means its record type was unusable.
NoxCacheRid* NoxCache::GetRid(const char* subject, NoxMsg* msg, NoxCacheMsg* item) {
  SetResult(NoxCache_OK);
  const char* subj = orNull(subject, "<null>");
  if (msg->format == NOXMSG_FMT_TLINE) return GetTlineRid(subject, msg);
  if (msg->format == NOXMSG_FMT_ANSI_PAGE || lume_rid_map == nullptr) return nullptr;
  const bool lumeForm = msg->format == NOXMSG_FMT_KFORM || msg->format == NOXMSG_FMT_VODAD ||
                        msg->format == NOXMSG_FMT_VODAD_BUS;
  NoxCacheRid* r = nullptr;
  // With rec_type_as_cached an item that already has a LUME record keeps it, and the type in the
  // message is not read at all.
  if (rec_type_as_cached && item != nullptr && item->record != nullptr &&
      item->record->Kind() == 0 && lumeForm) {
    r = item->record;
    r->fid_mode = 0x7FFF;
  } else {
    unsigned char *first = nullptr, *last = nullptr;
    // The record type and fid_mode come straight from the header, at bytes 6 and 4, which takes at
    // least 8 bytes. Shorter data falls through to the REC_TYPE field lookup.
    if (msg->format == NOXMSG_FMT_VODAD && msg->VOdadData(first, last).ok() && last - first >= 8) {
      // Only the low 14 bits are the type, so 0x8005 selects record 5. The integer REC_TYPE path
      // below applies the same mask.
      const uint32_t type = NoxMsg::GetU16(reinterpret_cast<char*>(first + 6)) & 0x3FFF;
      if (type >= lume_rid_map_count || lume_rid_map[type] == 0) {
        NOXCACHE_TRACE(
            this, "BAD_RECORD",
            "\nVOdad message has REC_TYPE=%d not in\nLUME data dictionary.\nSubject=%s\n",
            static_cast<int>(type), subj);
        SetResult(NoxCache_BadArgument);
        return nullptr;
      }
      r = Rid(lume_rid_map[type]);
      r->fid_mode = static_cast<int16_t>(NoxMsg::GetU16(reinterpret_cast<char*>(first + 4)));
    } else {
      NoxField f;
      if (!msg->Get("REC_TYPE", f).ok()) {
        // A missing REC_TYPE is an error just for the LUME forms; other formats return null with
        // the result still NoxCache_OK.
        if (lumeForm) {
          NOXCACHE_TRACE(
              this, "BAD_RECORD",
              "\nVOdad/KForm message does not contain\nrequired REC_TYPE field.\nSubject=%s\n",
              subj);
          SetResult(NoxCache_BadArgument);
        }
        return nullptr;
      }
      uint16_t type = 0;
      // Integer conversion is tried first; the text is looked up as a record name only when it
      // fails and the field is a string.
      if (f.Convert(type).ok()) {
        type &= 0x3FFF;
        if (type >= lume_rid_map_count || lume_rid_map[type] == 0) {
          NOXCACHE_TRACE(
              this, "BAD_RECORD",
              "\nMessage has integer REC_TYPE=%d not in\nLUME data dictionary.\nSubject=%s\n",
              static_cast<int>(type), subj);
          SetResult(NoxCache_BadArgument);
          return nullptr;
        }
        r = Rid(lume_rid_map[type]);
      } else if (f.value.type != NOXMSG_STRING) {
        NOXCACHE_TRACE(this, "BAD_RECORD",
                       "\nMessage has REC_TYPE=%s with wrong data\ntype. The field must be integer "
                       "or string.\nSubject=%s\n",
                       NoxMsg::TypeStr(f.value.type), subj);
        SetResult(NoxCache_BadArgument);
        return nullptr;
      } else {
        char text[256];
        f.Convert(text, sizeof text);
        r = GetRidByName(subject, text);
        if (r == nullptr || r->Kind() != 0) {
          NOXCACHE_TRACE(
              this, "BAD_RECORD",
              "\nMessage has string REC_TYPE=%s\nnot in LUME data dictionary.\nSubject=%s\n", text,
              subj);
          SetResult(NoxCache_BadArgument);
          return nullptr;
        }
      }
      // On this path fid_mode comes from the REC_TYPE field's dict_fid, for integer and string
      // types alike.
      r->fid_mode = static_cast<int16_t>(f.dict_fid);
    }
  }
  if (r->update_map == nullptr && !BuildFidToFlistMap(r).ok()) return nullptr;
  return r;
}

// Creates a template for each field-list entry that has none yet and leaves existing ones
// untouched. An entry whose template can't be built is skipped, and the method returns NoxCache_OK
// regardless.
NoxErr NoxCache::BuildStaticTlineTemplates() {
  for (uint32_t i = 0; i < flist->count; ++i) {
    FieldListEntry& e = flist->entries[i];
    const char* rec = flist->Name(e.record);
    if (flist->GetTLineRid(this, e.flist) != nullptr) {
      NOXCACHE_TRACE(this, "REPORT_FLIST_WARNING",
                     "Existing TickerLine template for FLIST %d.  Ignore RECORD %s (%u)\n", e.flist,
                     rec, e.rec_type);
      continue;
    }
    NoxCacheRid* r = flist->BuildTLineTemplate(this, rec, e.rec_type, e.flist, 16000, 0, 0);
    if (r == nullptr) continue;
    // The index is kept instead of the pointer because rid_array can move when more records are
    // added.
    e.template_rid = RidIndex(r);
    NOXCACHE_TRACE(this, "REPORT_FLIST_DETAIL",
                   "Generate RID %u of TL template %d for RECORD %s (%u)\n", e.template_rid,
                   e.flist, rec, e.rec_type);
  }
  return SetResult(NoxCache_OK);
}

}  // namespace nox
}  // namespace qmx
