// Updates of LUME record images: VOdad bytes applied as they are, KForm and
// LUME-id messages field by field through the LUME field map, and named
// fields converted into the record's slots.
#include <cstring>

#include "bus/cache/CacheInternal.h"
#include "bus/cache/NoxNCG.h"
#include "busmsg/lume/NoxDataDict.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace {

// Hint bytes a LUME class carries in the record slot but not in a VOdad.
struct ClassHint {
  // How many of the two bytes below are in use; 0 means the class has no fixed hint.
  uint32_t size;
  unsigned char bytes[2];
};

// The update does not carry these bytes, so they are supplied here: type 16 gives 1, 0 and type 17
// gives 1, 1. Type 15 is not listed because its hint byte travels in the update itself.
ClassHint classHint(uint8_t type) {
  switch (type) {
    case 14:
      return {1, {0, 0}};
    case 16:
      return {2, {1, 0}};
    case 17:
      return {2, {1, 1}};
    default:
      return {0, {0, 0}};
  }
}

// Where a record field's value lies and whether it is in the record.
enum class InRecord { kYes, kFirstCheck, kSecondCheck };

// Maps a dictionary field to its place in the record. The first check fails when the field's index
// lies outside the record's map, the second when the map holds 0, so 0 can never be a valid place.
// `flistIndex` is left alone when the first check fails.
InRecord inRecord(NoxCache* c, NoxCacheRid* rec, NoxCacheFid* f, uint32_t& flistIndex) {
  const uint32_t index = c->FidIndex(f);
  if (index > rec->max_fid || index >= rec->update_map_count) return InRecord::kFirstCheck;
  flistIndex = rec->update_map[index];
  return flistIndex == 0 ? InRecord::kSecondCheck : InRecord::kYes;
}

bool sameText(const char* stored, const char* value, uint32_t n) {
  // The compare stops at the terminator, so bytes after it do not count as a change: with n = 4,
  // "AB", 0, "X" equals "AB", 0, "Y".
  return std::strncmp(stored, value, n) == 0;
}

// A field whose VOdad entry is its id and a value of the dictionary's size,
// stored whole in a slot with room for it: no offset, no hint bytes, nothing
// to check beyond the bytes left in the update.
bool plainValue(const NoxMsg_dict* d, const NoxCacheFid* f) {
  // Bit 0 of the flags marks a partial, which has an offset and length, and type 15 has an extra
  // hint byte, so both are left to the general path. The value may reach into the hint space: 6
  // bytes fit a slot of size 4 with hint size 2.
  return (d->flags & 1) == 0 && classHint(d->type).size == 0 && d->type != 15 && d->size != 0 &&
         d->size <= UINT16_MAX && uint64_t{f->size} + f->hint_size >= d->size;
}

// The record's update plan: every LUME field id's dictionary entries and
// place in the record, as the look-ups below find them one by one.
const LumeRecordPlan* lumePlanOf(NoxCache* c, NoxCacheRid* rec) {
  const uint32_t index = c->RidIndex(rec);
  // Without a plan the caller falls back to the look-ups for each field.
  if (index >= c->rid_count) return nullptr;
  if (c->lume_plans == nullptr) c->lume_plans = new LumeUpdatePlans;
  auto& plans = c->lume_plans->by_record;
  if (plans.size() <= index) plans.resize(c->rid_count);
  if (plans[index] == nullptr) plans[index].reset(new LumeRecordPlan);
  LumeRecordPlan& p = *plans[index];
  // A plan holds only as long as the layout and the dictionary it was built from. If the
  // generation, the dictionary pointer or its count differs, the plan is rebuilt in place.
  if (p.built && p.layout_generation == c->layout_generation && p.dict == c->lume_dict &&
      p.dict_count == c->lume_dict_count)
    return &p;
  p.built = 1;
  p.layout_generation = c->layout_generation;
  p.dict = c->lume_dict;
  p.dict_count = c->lume_dict_count;
  p.index.clear();
  // Step 0 is a placeholder, so that a 0 in `index` can mean that the id has no step.
  p.steps.assign(1, LumeStep{});
  // Only the record's own fields get a step; any other id takes the
  // look-ups (and is reported as not in the record).
  for (uint32_t i = 0; i < rec->num_fields; ++i) {
    const uint32_t lumeFid = c->fid_array[c->flist_array[rec->first + i].fid].lume_fid;
    if (lumeFid == 0) continue;
    LumeStep s;
    s.d = lumeEntryOf(c, lumeFid);
    s.f = lumeFidOf(c, lumeFid);
    if (s.d == nullptr || s.f == nullptr) continue;
    uint32_t at = 0;
    // Uses the same test as the general path, so a planned field is one the look-ups would have
    // accepted too.
    if (inRecord(c, rec, s.f, at) != InRecord::kYes) continue;
    // The codes are 3 for in the record, 1 for failing the first check and 2 for failing the
    // second. UpdatePureVOdad relies on them to choose its trace text.
    s.in = 3;
    s.offset = c->flist_array[at].offset;
    // A `plain` size is set only for values that can be copied as they are. The type is kept
    // beside it so that the fast path can notice a changed dictionary entry.
    if (plainValue(s.d, s.f)) {
      s.plain = s.d->size;
      s.type = s.d->type;
    }
    if (p.index.size() <= lumeFid) p.index.resize(lumeFid + 1, 0);
    // If two fields of the record share a LUME id, the first one keeps the step.
    if (p.index[lumeFid] != 0) continue;
    p.index[lumeFid] = static_cast<uint32_t>(p.steps.size());
    p.steps.push_back(s);
  }
  return &p;
}

}  // namespace

// Walks the update from `first` to `end`. Each entry is a two-byte word with the id, for partials
// an offset and a length of two bytes each, then the value, padded to an even distance from
// `first`. Fields applied before an error stay applied.
NoxErr NoxCacheMsg::UpdatePureVOdad(unsigned char* first, unsigned char* end, NoxCacheRid* rec,
                                    NoxMsg* changes) {
  NoxCache* c = cache;
  const char* recName = c->Name(rec->NameOffset());
  // When delta marks are kept, each slot starts with one mark byte and the value follows it;
  // otherwise the value starts at the slot itself.
  const uint32_t mark = c->keep_delta_fids ? 1 : 0;
  const bool delta = c->delta_processing != 0;
  const LumeRecordPlan* plan = lumePlanOf(c, rec);
  unsigned char* p = first;
  // Fewer than two bytes cannot hold an id. This also ends the loop when the padding has moved `p`
  // one byte past `end`.
  while (p != nullptr && end - p >= 2) {
    const uint32_t word = NoxMsg::GetU16(reinterpret_cast<char*>(p));
    if (word == 0) break;
    // The low 14 bits are the id, so a word of 0x4005 means field 5.
    const uint32_t fid = word & 0x3FFF;
    LumeStep found;
    if (plan != nullptr && fid < plan->index.size() && plan->index[fid] != 0) {
      const LumeStep& s = plan->steps[plan->index[fid]];
      const uint32_t n = s.plain;
      // The plan's size and type are compared with the live dictionary entry and the bytes left
      // are checked. If anything differs, the field takes the general path, which does its own
      // checks and traces.
      if (n != 0 && static_cast<uint64_t>(end - p) >= 2u + n && s.d->size == n &&
          s.d->type == s.type && (s.d->flags & 1) == 0) {
        // The common case, in line: compare, copy and mark a whole value.
        const unsigned char* data = p + 2;
        unsigned char* next = p + 2 + n;
        // Entries start at even offsets: a 3-byte value after the id at offset 0 ends at 5, so the
        // next entry is at 6.
        if ((next - first) & 1) ++next;
        char* base = data_start + s.offset;
        char* v = base + mark;
        const bool same =
            delta && (s.type == 2 ? sameText(v, reinterpret_cast<const char*>(data), n)
                                  : sameBytes(v, data, n));
        if (!same) {
          // Sets the slot's mark byte, which tells that the field has changed. An equal value
          // leaves both mark and bytes untouched.
          if (c->keep_delta_fids && c->set_delta_fids) *base = static_cast<char>(0x80);
          copyBytes(v, data, n);
        }
        if (changes != nullptr) ReportChange(changes, c->Name(s.f->name), same ? 0 : 1);
        p = next;
        continue;
      }
      found = s;
    } else {
      found.d = lumeEntryOf(c, fid);
      found.f = lumeFidOf(c, fid);
      uint32_t at = 0;
      // With no dictionary entry there is nothing to look up. The yes is only a filler, since the
      // test below stops such a field first.
      const InRecord in =
          found.d != nullptr && found.f != nullptr ? inRecord(c, rec, found.f, at) : InRecord::kYes;
      found.in = in == InRecord::kYes ? 3 : in == InRecord::kFirstCheck ? 1 : 2;
      if (in == InRecord::kYes && found.d != nullptr && found.f != nullptr)
        found.offset = c->flist_array[at].offset;
    }
    NoxMsg_dict* d = found.d;
    NoxCacheFid* f = found.f;
    // The length of an entry comes from the dictionary, so after an unknown id the next entry
    // cannot be located and the whole update stops.
    if (d == nullptr || f == nullptr) {
      NOXCACHE_TRACE(
          c, "BAD_MSG_DATA",
          "\nLUME field id %d not found\nin LUME data dictionary.\nSubject=%s, Record=%s\n",
          static_cast<int>(fid), subject, recName);
      c->bad_data = 1;
      return SetResult(NoxCache_FirstNext);
    }
    const char* name = c->Name(f->name);
    const bool partial = (d->flags & 1) != 0;
    const ClassHint ch = classHint(d->type);
    uint32_t offset = 0, valueLength, hintLength = 0;
    const unsigned char* data;
    const unsigned char* hint = ch.size ? ch.bytes : nullptr;
    // A partial has a 6-byte head: id, offset and length. It replaces part of a value and carries
    // no hint.
    if (partial) {
      if (end - p < 6) {
        NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                       "\nLUME partial field %s (fid %d)\nis missing offset/length "
                       "information.\nSubject=%s, Record=%s\n",
                       name, static_cast<int>(fid), subject, recName);
        c->bad_data = 1;
        return SetResult(NoxCache_FirstNext);
      }
      offset = NoxMsg::GetU16(reinterpret_cast<char*>(p + 2));
      valueLength = NoxMsg::GetU16(reinterpret_cast<char*>(p + 4));
      data = p + 6;
      hint = nullptr;
      // The length comes from the message, so it is checked against the bytes left before anything
      // is read.
      if (static_cast<uint64_t>(end - data) < valueLength) {
        NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                       "\nLUME partial %s (fid %d)\nextends past end of VOdad %d "
                       "byte(s).\nSubject=%s, Record=%s\n",
                       name, static_cast<int>(fid), static_cast<int>(valueLength - (end - data)),
                       subject, recName);
        c->bad_data = 1;
        return SetResult(NoxCache_FirstNext);
      }
    } else {
      data = p + 2;
      // Type 15 has 8 value bytes followed by 1 hint byte, so it takes 9 bytes of the update,
      // while other types take the dictionary's size.
      valueLength = d->type == 15 ? 8 : d->size;
      const uint32_t wire = d->type == 15 ? 9 : d->size;
      if (static_cast<uint64_t>(end - data) < wire) {
        NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                       "\nLUME field %s (fid %d)\nextends past end of VOdad %d "
                       "byte(s).\nSubject=%s, Record=%s\n",
                       name, static_cast<int>(fid), static_cast<int>(wire - (end - data)), subject,
                       recName);
        c->bad_data = 1;
        return SetResult(NoxCache_FirstNext);
      }
      if (d->type == 15) {
        hint = data + 8;
        hintLength = 1;
      } else {
        hintLength = ch.size;
      }
    }
    const uint32_t wireLength = partial ? valueLength : (d->type == 15 ? 9 : d->size);
    unsigned char* next = const_cast<unsigned char*>(data) + wireLength;
    if ((next - first) & 1) ++next;
    // The field is known, so its length is too. It can be flagged and skipped, and the fields
    // after it still apply.
    if (found.in != 3) {
      NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                     found.in == 1 ? "\nLUME field %s (fid %d)\ndoes not exist in record (first "
                                     "check).\nSubject=%s, Record=%s\n"
                                   : "\nLUME field %s (fid %d)\ndoes not exist in record (second "
                                     "check).\nSubject=%s, Record=%s\n",
                     name, static_cast<int>(fid), subject, recName);
      c->bad_data = 1;
      if (next > end) break;
      p = next;
      continue;
    }
    // A partial must stay within the value itself; only a whole field may count the hint space as
    // room.
    const uint32_t fhint = partial ? 0 : f->hint_size;
    // Keeps the write inside the slot: type 15 needs 8 + 1 = 9 bytes, which fits size 8 with hint
    // size 1. Summing in 64 bits stops a large offset from wrapping.
    if (uint64_t{f->size} + fhint < uint64_t{offset} + valueLength + (partial ? 0 : hintLength)) {
      NOXCACHE_TRACE(
          c, "BAD_MSG_DATA",
          "\nLUME update field %s (fid %d)\nhas data/hint/offset that is larger than\nspace "
          "allocated in LUME data dictionary.\n  Cache size  = %d (hint_size=%d)\n  Update size = "
          "%d (hint_size=%d, offset=%d)\n  Subject     = %s\n  Record      = %s\n",
          name, static_cast<int>(fid), static_cast<int>(f->size), static_cast<int>(fhint),
          static_cast<int>(valueLength), static_cast<int>(hintLength), static_cast<int>(offset),
          subject, recName);
      // The update ends here with code OK, so `bad_data` and the trace are the only signs that the
      // rest was not applied.
      c->bad_data = 1;
      return SetResult(NoxCache_OK);
    }
    char* base = data_start + found.offset;
    char* v = base + mark + offset;
    // The hint is written only if its length is exactly that of the slot's hint; it lies right
    // behind the value, at the dictionary's field size.
    const bool hintMatches = hint != nullptr && hintLength != 0 && hintLength == f->hint_size;
    bool same = false;
    if (delta) {
      // For text a compare up to the terminator is enough; other types compare every byte. A field
      // whose value is equal but whose hint differs still counts as changed.
      same = d->type == 2 ? sameText(v, reinterpret_cast<const char*>(data), valueLength)
                          : sameBytes(v, data, valueLength);
      if (same && hintMatches) same = sameBytes(v + f->size, hint, hintLength);
    }
    if (!same) {
      if (c->keep_delta_fids && c->set_delta_fids) *base = static_cast<char>(0x80);
      copyBytes(v, data, valueLength);
      if (hintMatches) copyBytes(v + f->size, hint, hintLength);
    }
    if (changes != nullptr) ReportChange(changes, name, same ? 0 : 1);
    p = next;
  }
  return SetResult(NoxCache_OK);
}

// Applies one id-based update field (KForm or LUME-id message); 0 done,
// 1 stop the update with code 0, 6 stop with code 6.
static int applyLumeField(NoxCacheMsg* item, NoxCacheRid* rec, NoxField& fld, bool kform,
                          NoxMsg* changes) {
  NoxCache* c = item->cache;
  const char* recName = c->Name(rec->NameOffset());
  const uint32_t fid = static_cast<uint32_t>(fld.dict_fid) & 0x3FFF;
  NoxCacheFid* f = lumeFidOf(c, fid);
  // Zero and negative ids are refused here by their full value, since the mask above could turn
  // them into an id that exists.
  if (fld.dict_fid <= 0 || f == nullptr) {
    NOXCACHE_TRACE(
        c, "BAD_MSG_DATA",
        kform ? "\nLUME KForm field id %d not found\nin LUME data dictionary.\nSubject=%s, "
                "Record=%s\n"
              : "\nLUME field id %d not found\nin LUME data dictionary.\nSubject=%s, Record=%s\n",
        fld.dict_fid, item->subject, recName);
    c->bad_data = 1;
    return 6;
  }
  const char* name = c->Name(f->name);
  uint32_t at = 0;
  const InRecord in = inRecord(c, rec, f, at);
  if (in != InRecord::kYes) {
    const char* check = in == InRecord::kFirstCheck ? "first" : "second";
    NOXCACHE_TRACE(
        c, "BAD_MSG_DATA",
        "\n%s %s (fid %d)\ndoes not exist in record (%s check).\nSubject=%s, Record=%s\n",
        kform ? "LUME KForm field" : "LUME field", name, static_cast<int>(fid), check,
        item->subject, recName);
    c->bad_data = 1;
    // A field missing from the record ends a KForm update, but a LUME-id message goes on with its
    // next field.
    return kform ? 1 : 0;
  }
  const bool pieceType = f->type == NOXMSG_PARTIAL || f->type == NOXMSG_ARRAY;
  // Only partial and array slots can be written in pieces. All others start at offset 0 and may
  // bring a hint.
  const uint32_t offset = pieceType ? fld.Offset() : 0;
  const uint32_t hintLength = pieceType ? 0 : fld.hint.size;
  const uint32_t valueLength = fld.value.size;
  if (uint64_t{f->size} + f->hint_size < uint64_t{offset} + valueLength + hintLength) {
    NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                   "\n%s %s (fid %d)\nhas data/hint/offset that is larger than\nspace allocated in "
                   "LUME data dictionary.\n  Cache size  = %d (hint_size=%d)\n  Update size = %d "
                   "(hint_size=%d, offset=%d)\n  Subject     = %s\n  Record      = %s\n",
                   kform ? "LUME KForm update field" : "LUME update field", name,
                   static_cast<int>(fid), static_cast<int>(f->size), static_cast<int>(f->hint_size),
                   static_cast<int>(valueLength), static_cast<int>(hintLength),
                   static_cast<int>(offset), item->subject, recName);
    c->bad_data = 1;
    return 1;
  }
  // The value as the slot stores it.
  char value[8];
  const char* bytes = fld.value.data;
  uint32_t n = valueLength;
  // KForm numbers are held as typed values, so they are written out in the slot's form first; for
  // a LUME-id message the field's bytes are taken as they are.
  if (kform) {
    const NoxMsg_type t = fld.value.type;
    if (t == NOXMSG_BOOLEAN || t == NOXMSG_INT || t == NOXMSG_UINT) {
      // A number of another width has no slot form. With n = 0 nothing is written, and the field
      // is reported as unchanged.
      if (n != 1 && n != 2 && n != 4) n = 0;
      if (n != 0) storeBe(value, n, fld.value.val.u64);
      bytes = value;
    } else if (t == NOXMSG_REAL) {
      if (n == 4)
        NoxMsg::SetF32(value, fld.value.val.f32);
      else if (n == 8)
        NoxMsg::SetF64(value, fld.value.val.f64);
      else
        n = 0;
      bytes = value;
    }
  }
  char* base = item->data_start + c->flist_array[at].offset;
  char* v = base + (c->keep_delta_fids ? 1 : 0) + offset;
  const bool hintWrites = hintLength != 0 && hintLength == f->hint_size && fld.hint.data != nullptr;
  bool changed = false;
  if (n != 0 && bytes != nullptr) {
    bool same = false;
    if (c->delta_processing) {
      // Whether to compare as text follows the incoming value's type for KForm, and the
      // dictionary's type otherwise.
      const bool text = kform ? fld.value.type == NOXMSG_STRING : f->type == NOXMSG_STRING;
      same = text ? sameText(v, bytes, n) : std::memcmp(v, bytes, n) == 0;
      if (same && hintWrites) same = std::memcmp(v + f->size, fld.hint.data, hintLength) == 0;
    }
    if (!same) {
      if (c->keep_delta_fids && c->set_delta_fids) *base = static_cast<char>(0x80);
      std::memcpy(v, bytes, n);
      if (hintWrites) std::memcpy(v + f->size, fld.hint.data, hintLength);
      changed = true;
    }
  }
  item->ReportChange(changes, name, changed ? 1 : 0);
  return 0;
}

// Code 6 from applyLumeField fails the update. Code 1 also ends the loop, but the result is still
// OK, with `bad_data` set.
NoxErr NoxCacheMsg::UpdateFromKForm(NoxMsg* update, NoxCacheRid* rec, NoxMsg* changes) {
  NoxField f;
  for (NoxErr e = f.First(update); e.ok(); e = f.Next()) {
    const int r = applyLumeField(this, rec, f, true, changes);
    if (r == 6) return SetResult(NoxCache_FirstNext);
    if (r == 1) break;
  }
  return SetResult(NoxCache_OK);
}

// The same loop as for KForm without the number conversion; here code 1 comes only from a value
// that does not fit its slot.
NoxErr NoxCacheMsg::UpdateWithLumeFids(NoxMsg* update, NoxCacheRid* rec, NoxMsg* changes) {
  NoxField f;
  for (NoxErr e = f.First(update); e.ok(); e = f.Next()) {
    const int r = applyLumeField(this, rec, f, false, changes);
    if (r == 6) return SetResult(NoxCache_FirstNext);
    if (r == 1) break;
  }
  return SetResult(NoxCache_OK);
}

// Finds the slot for a named field and returns 0 if there is one, else 1. Both outputs are null
// after a return of 1, as they are cleared before the first test.
int NoxCacheMsg::FindLume(NoxCacheRid* rec, NoxField* field, NoxCacheFlist*& fl, NoxCacheFid*& f) {
  fl = nullptr;
  f = nullptr;
  const NoxMsg_type t = field->value.type;
  if (t == NOXMSG_NODATA || t == NOXMSG_MESSAGE || t == NOXMSG_ARRAY || t == NOXMSG_IPDATA ||
      field->name == nullptr)
    return 1;
  NoxCache* c = cache;
  // A record without an update map is searched by comparing the name of each of its fields in
  // turn.
  if (rec->update_map == nullptr) {
    for (uint32_t i = 0; i < rec->num_fields; ++i) {
      NoxCacheFlist* e = &c->flist_array[rec->first + i];
      if (std::strcmp(c->Name(c->fid_array[e->fid].name), field->name) == 0) {
        fl = e;
        f = &c->fid_array[e->fid];
        return 0;
      }
    }
    return 1;
  }
  for (NoxCacheFid* g = c->GetFidByName(0, field->name, nullptr); g != nullptr;
       g = c->GetFidByName(0, field->name, g)) {
    // Several dictionary entries may share a name; those without a LUME id are passed over.
    if (g->lume_fid == 0) continue;
    const uint32_t index = c->FidIndex(g);
    // The first entry with a LUME id decides: if it is not in this record, the search ends without
    // trying later entries of the same name.
    if (index > rec->max_fid || index >= rec->update_map_count || rec->update_map[index] == 0)
      return 1;
    fl = &c->flist_array[rec->update_map[index]];
    f = g;
    return 0;
  }
  return 1;
}

// Writes a piece of a field: a string or opaque value goes to the start, a partial to its own
// offset. Returns 1 when the type or the range does not fit.
int NoxCacheMsg::ConvertLumePartial(NoxCacheRid*, NoxField* field, NoxCacheFlist* fl,
                                    NoxCacheFid* f, NoxMsg* changes) {
  NoxCache* c = cache;
  const NoxMsg_type t = field->value.type;
  if (t != NOXMSG_STRING && t != NOXMSG_OPAQUE && t != NOXMSG_PARTIAL) return 1;
  const uint32_t s = f->size;
  const uint32_t o = t == NOXMSG_PARTIAL ? field->Offset() : 0;
  // A value that is too long is cut to the field's size: 100 bytes for a field of 80 become 80.
  uint32_t n = field->value.size < s ? field->value.size : s;
  // An offset equal to the size passes this test, but then only an empty value passes the next
  // one.
  if (o > s) {
    NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                   "\nField's offset(%d) not within\nLUME data dictionary field size(%d)\n",
                   static_cast<int>(o), static_cast<int>(s));
    c->bad_data = 1;
    return 1;
  }
  // Offset and length are checked together after the cut: for a field of 80, offset 70 with 20
  // bytes reaches 90 and is refused.
  if (uint64_t{o} + n > s) {
    NOXCACHE_TRACE(
        c, "BAD_MSG_DATA",
        "\nField's offset(%d) + length(%d) not within\nLUME data dictionary field size(%d)\n",
        static_cast<int>(o), static_cast<int>(n), static_cast<int>(s));
    c->bad_data = 1;
    return 1;
  }
  char* base = data_start + fl->offset;
  char* v = base + (c->keep_delta_fids ? 1 : 0) + o;
  // Without delta processing no compare is made, so the bytes are written and the field is
  // reported as changed each time.
  const bool same = c->delta_processing && field->value.data != nullptr &&
                    std::memcmp(v, field->value.data, n) == 0;
  if (!same) {
    if (field->value.data != nullptr) std::memcpy(v, field->value.data, n);
    if (c->keep_delta_fids && c->set_delta_fids) *base = static_cast<char>(0x80);
  }
  ReportChange(changes, c->Name(f->name), same ? 0 : 1);
  return 0;
}

// Converts an update field into the value and hint bytes of a slot; false
// when it cannot be converted.
static bool convertForSlot(NoxCacheRid* rec, NoxField* field, NoxCacheFid* f, char* value,
                           char* hint) {
  // A field named REC_TYPE does not keep the value that was sent: the slot gets the low 16 bits of
  // the record's own id, in whichever form the slot has.
  const bool recType = field->name != nullptr && std::strcmp(field->name, "REC_TYPE") == 0;
  switch (f->type) {
    case NOXMSG_STRING:
    case NOXMSG_OPAQUE: {
      // Zeroed first, so that a shorter value leaves no bytes of an earlier one behind it.
      std::memset(value, 0, f->size);
      if (recType) {
        std::snprintf(value, f->size, "%u", static_cast<unsigned>(static_cast<uint16_t>(rec->id)));
      } else if (!field->Convert(static_cast<NoxMsg_type>(f->type), f->size, value).ok()) {
        return false;
      }
      break;
    }
    case NOXMSG_BOOLEAN:
    case NOXMSG_INT:
    case NOXMSG_UINT: {
      // Integer slots are 1, 2 or 4 bytes wide; any other width makes the conversion fail.
      if (f->size != 1 && f->size != 2 && f->size != 4) return false;
      int64_t v = 0;
      if (recType)
        v = static_cast<uint16_t>(rec->id);
      else if (!field->Convert(v).ok())
        return false;
      storeBe(value, f->size, static_cast<uint64_t>(v));
      break;
    }
    case NOXMSG_REAL: {
      double v = 0;
      if (recType)
        v = static_cast<uint16_t>(rec->id);
      else if (!field->Convert(v).ok())
        return false;
      if (f->size == 4)
        NoxMsg::SetF32(value, static_cast<float>(v));
      else if (f->size == 8)
        NoxMsg::SetF64(value, v);
      else
        return false;
      break;
    }
    default:
      return false;
  }
  if (f->hint_size != 0) {
    // The hint stays all zero if the field has none or if its hint cannot be converted; neither
    // case fails the field.
    std::memset(hint, 0, f->hint_size);
    if (field->hint.type != NOXMSG_NODATA) {
      if (f->hint_size == 1) {
        uint8_t h = 0;
        if (field->HintConvert(h).ok()) hint[0] = static_cast<char>(h);
      } else if (f->hint_size == 2) {
        uint16_t h = 0;
        if (field->HintConvert(h).ok()) storeBe(hint, 2, h);
      }
    }
  }
  return true;
}

// Converts into work buffers first, so that the new bytes can be compared with the slot, and a
// failed conversion leaves the slot as it was.
int NoxCacheMsg::ConvertLumeFull(NoxCacheRid* rec, NoxField* field, NoxCacheFlist* fl,
                                 NoxCacheFid* f, NoxMsg* changes) {
  NoxCache* c = cache;
  char* base = data_start + fl->offset;
  char* v = base + (c->keep_delta_fids ? 1 : 0);
  // A value too big for the work buffer is converted straight into the slot, so it is not compared
  // and is always reported as changed.
  if (f->size >= NOXCACHE_WORK_SIZE || f->hint_size >= NOXCACHE_WORK_SIZE)
    return ConvertLumeFull_NotDelta(rec, field, fl, f, changes);
  char value[NOXCACHE_WORK_SIZE];
  char hint[8];
  if (!convertForSlot(rec, field, f, value, hint)) return 1;
  // Value and hint must both be equal for the field to count as unchanged.
  const bool same = std::memcmp(v, value, f->size) == 0 &&
                    (f->hint_size == 0 || std::memcmp(v + f->size, hint, f->hint_size) == 0);
  if (!same) {
    std::memcpy(v, value, f->size);
    if (f->hint_size != 0) std::memcpy(v + f->size, hint, f->hint_size);
    if (c->keep_delta_fids && c->set_delta_fids) *base = static_cast<char>(0x80);
  }
  ReportChange(changes, c->Name(f->name), same ? 0 : 1);
  return 0;
}

// Converts the value directly into the slot, with no compare. A field that converts is therefore
// always marked, if marks are on, and reported as changed.
int NoxCacheMsg::ConvertLumeFull_NotDelta(NoxCacheRid* rec, NoxField* field, NoxCacheFlist* fl,
                                          NoxCacheFid* f, NoxMsg* changes) {
  NoxCache* c = cache;
  char* base = data_start + fl->offset;
  char* v = base + (c->keep_delta_fids ? 1 : 0);
  char hint[8];
  // The hint goes through this 8-byte buffer, so a longer one is refused before anything is
  // written.
  if (f->hint_size > sizeof hint) return 1;
  if (!convertForSlot(rec, field, f, v, hint)) return 1;
  if (f->hint_size != 0) std::memcpy(v + f->size, hint, f->hint_size);
  if (c->keep_delta_fids && c->set_delta_fids) *base = static_cast<char>(0x80);
  ReportChange(changes, c->Name(f->name), 1);
  return 0;
}

// Applies an update whose fields are known by name: FindLume picks the slot, then one of the
// converters writes it. A field that fails either step is traced and flagged, and the rest still
// apply.
NoxErr NoxCacheMsg::UpdateNoLumeFids(NoxMsg* update, NoxMsg* changes) {
  NoxCache* c = cache;
  if (update->format == NOXMSG_FMT_TLINE && c->ncg != nullptr && c->ncg->enabled) {
    // Only the output buffer's limit fails the update; the converter traces
    // every field it could not convert.
    const NoxErr r = c->ncg->UpdateTlineAsVOdad(this, update, changes);
    return SetResult(r.errCode == NoxCache_BufferLimit ? NoxCache_BufferLimit : NoxCache_OK);
  }
  const char* recName = c->Name(record->NameOffset());
  NoxField f;
  for (NoxErr e = f.First(update); e.ok(); e = f.Next()) {
    NoxCacheFlist* fl = nullptr;
    NoxCacheFid* entry = nullptr;
    if (FindLume(record, &f, fl, entry) != 0) {
      NOXCACHE_TRACE(
          c, "BAD_MSG_DATA",
          "\nField %s (%s/%d)\ndoes not map to a LUME VOdad field.\nSubject=%s, Record=%s\n",
          orNull(f.name, "<null>"), NoxMsg::TypeStr(f.value.type), static_cast<int>(f.value.size),
          subject, recName);
      c->bad_data = 1;
      continue;
    }
    int r;
    // A partial slot is judged by the dictionary's type, not the incoming one. For the others, the
    // comparing version is used only under delta processing.
    if (entry->type == NOXMSG_PARTIAL)
      r = ConvertLumePartial(record, &f, fl, entry, changes);
    else if (c->delta_processing)
      r = ConvertLumeFull(record, &f, fl, entry, changes);
    else
      r = ConvertLumeFull_NotDelta(record, &f, fl, entry, changes);
    if (r != 0) {
      NOXCACHE_TRACE(
          c, "BAD_MSG_DATA",
          "\nField %s (%s/%d)\ncan't be converted to LUME VOdad field.\nSubject=%s, Record=%s\n",
          orNull(f.name, "<null>"), NoxMsg::TypeStr(f.value.type), static_cast<int>(f.value.size),
          subject, recName);
      c->bad_data = 1;
    }
  }
  // The result is OK even if no field could be applied; `bad_data` carries that news to the
  // caller.
  return SetResult(NoxCache_OK);
}

}  // namespace nox
}  // namespace qmx
