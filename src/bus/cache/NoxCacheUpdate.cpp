// Item updates: the public Update and its dispatch by stored form, the
// self-describing update, Tline updates of images without a record template
// (string and binary form) with field addition, the binary record update,
// ANSI pages, and the builders of first images.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bus/cache/CacheInternal.h"
#include "bus/cache/NoxOCG.h"
#include "busmsg/ansi/AnsiPage.h"
#include "busmsg/ansi/NoxPageMsg.h"
#include "busmsg/runtime/NoxStr.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlinePrice.h"
#include "busmsg/tline/TlineRecord.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace {

// For these tline_kind values the old value of a field is not carried into its ripple field; every
// other kind ripples before the new value is written.
bool noRippleType(uint16_t msgType) { return msgType == 0 || msgType == 2 || msgType == 8; }

// One Tline value decoded by the cache's own Tline dictionary.
struct TlineValue {
  NoxMsg_type type = NOXMSG_STRING;  // INT, REAL, STRING/OPAQUE, or PARTIAL
  int64_t i = 0;
  double d = 0;
  // Goes into the byte right behind the value in a binary slot. Text values leave it 0 and do not
  // use it.
  uint8_t hint = 0;
  // Points into the update's own buffer, so a TlineValue is good only as long as that buffer is.
  const char* text = nullptr;
  uint32_t length = 0;
  // Meaningful for PARTIAL only: the byte position in the stored text where the piece goes.
  uint32_t offset = 0;
};

// ESC "[" digits "`" at the start of a text value: a partial update at an
// offset. Returns false when the value has no such prefix.
bool partialPrefix(const char* v, const char* e, uint32_t& offset, const char*& rest) {
  // The length test comes first so that v[0] and v[1] can be read. As an example, ESC [ 1 2 ` A B
  // gives offset 12 and leaves rest at "AB".
  if (e - v < 3 || v[0] != 0x1B || v[1] != '[') return false;
  const char* p = v + 2;
  uint64_t n = 0;
  const char* digits = p;
  while (p < e && *p >= '0' && *p <= '9') {
    // Accumulation stops once n has reached 1000000, so n stays at or below 9999999 and fits the
    // 32-bit offset however many digits arrive. The surplus digits are still stepped over. The
    // callers compare the offset with the field size and refuse one that is too large.
    if (n < 1000000) n = n * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  // At least one digit and the closing backquote are required; otherwise the bytes are ordinary
  // text and the outputs stay untouched.
  if (p == digits || p >= e || *p != '`') return false;
  offset = static_cast<uint32_t>(n);
  rest = p + 1;
  return true;
}

// Turns the raw bytes between v and e into a typed value as the dictionary entry directs. Text is
// not copied, and nothing is checked against the stored slot here; applyBinary does that.
TlineValue decodeTline(NoxMsg_tline* dict, const char* v, const char* e) {
  TlineValue out;
  const uint32_t n = static_cast<uint32_t>(e - v);
  out.text = v;
  out.length = n;
  if (dict->type == NOXMSG_INT) {
    out.type = NOXMSG_INT;
    out.i = nox_strntoll(v, n, nullptr);
    // A result of zero gets the blank hint unless the text begins with a minus sign: "0" is marked
    // blank, "-0" is not.
    out.hint = (out.i == 0 && !(n > 0 && v[0] == '-')) ? NOX_TLINE_PRICE_BLANK : 0;
  } else if (dict->type == NOXMSG_REAL) {
    out.type = NOXMSG_REAL;
    uint8_t code = 0;
    nox_tline_parse_price(reinterpret_cast<const unsigned char*>(v), n, &out.d, &code);
    // Same rule as for integers, except that a value which is not blank keeps the format code
    // reported by the price parser.
    out.hint = (out.d == 0 && !(n > 0 && v[0] == '-')) ? NOX_TLINE_PRICE_BLANK : code;
  } else {
    out.type = static_cast<NoxMsg_type>(dict->type);
    const char* rest;
    // The prefix is looked for in STRING fields only; other text types, such as OPAQUE, may hold
    // the same bytes as plain data.
    if (dict->type == NOXMSG_STRING && partialPrefix(v, e, out.offset, rest)) {
      out.type = NOXMSG_PARTIAL;
      out.text = rest;
      out.length = static_cast<uint32_t>(e - rest);
    }
  }
  return out;
}

const char* typeName(uint8_t t) { return NoxMsg::TypeStr(static_cast<NoxMsg_type>(t)); }

}  // namespace

// --- public update and dispatch ---

NoxErr NoxCacheMsg::Update(NoxMsg* update, NoxMsg* changes) {
  if (update == nullptr || !Bound()) return SetResult(NoxCache_BadArgument);
  // An item stored as a page can take nothing but page updates, so other formats are turned away
  // before any record lookup.
  if (Kind() == NOXCACHE_KIND_ANSI && update->format != NOXMSG_FMT_ANSI_PAGE)
    return SetResult(NoxCache_BadArgument);
  UnlinkScope scope(this);
  // A Tline update is applied against the record the image already has. For the other formats
  // apart from pages, the record is looked up from the update itself and may differ from the
  // cached one, which the dispatcher then checks.
  if (update->format == NOXMSG_FMT_TLINE) {
    Update(update, record, 0, changes);
  } else if (update->format == NOXMSG_FMT_ANSI_PAGE) {
    UpdateANSIPage(update);
  } else {
    // GetRid reports through cache->error, not through its return value, so rec may be null
    // without an error. The code is copied to this item first, and the update goes on only if it
    // is ok.
    NoxCacheRid* rec = cache->GetRid(subject, update, this);
    SetResult(cache->error.errCode);
    if (error.ok()) Update(update, rec, 0, changes);
  }
  // The flag is raised deep inside the update paths whenever something is refused or skipped. It
  // is cleared here so that one bad update does not cause the next good one to be dumped as well.
  if (cache->bad_data) {
    cache->bad_data = 0;
    if (cache->log->TraceIsEnabled("DUMP_HEX")) {
      char* packed = update->Packed();
      if (packed != nullptr)
        cache->log->PrintBuffer(reinterpret_cast<unsigned char*>(packed),
                                static_cast<int>(update->PackSize(nullptr)));
    }
  }
  return error;
}

// Chooses the update path in three steps: the stored form of the item, whether the image has a
// record, and whether the update's record has field ids. Kind() 1 on a record stands for a Tline
// record. Every path that gets past the argument check ends at ClearLists.
NoxErr NoxCacheMsg::Update(NoxMsg* update, NoxCacheRid* rec, uint8_t flag, NoxMsg* changes) {
  if (!Bound() || update == nullptr) return SetResult(NoxCache_BadArgument);
  const bool isTline = update->format == NOXMSG_FMT_TLINE;
  const bool isPage = update->format == NOXMSG_FMT_ANSI_PAGE;
  NoxErr r;
  if (Kind() == NOXCACHE_KIND_ANSI) {
    r = isPage ? UpdateANSIPage(update) : SetResult(NoxCache_BadArgument);
  } else if (record == nullptr) {
    // Without a record the stored fields have to be found by walking the image, so the choice here
    // is between string form, binary form and the self-describing layout.
    if (isTline) {
      if (!cache->tline_as_string)
        r = UpdateWithTlineBin(update, changes, 0);
      else if (cache->per_item_templates && entry->item_template != nullptr)
        r = UpdateTlineStrPerItem(update, changes, 0);
      else
        r = UpdateWithTlineStr(update, changes, 0);
    } else if (isPage) {
      r = UpdateANSIPage(update);
    } else if (Kind() == NOXCACHE_KIND_TLINE && cache->ocg != nullptr && cache->ocg->convert) {
      NoxOCG* o = cache->ocg;
      const bool vodad =
          update->format == NOXMSG_FMT_VODAD || update->format == NOXMSG_FMT_VODAD_BUS;
      // The self-describing conversion applies only if neither the update nor the image came with
      // a record; source_rid 0 means the image has none.
      if (o->self_desc && rec == nullptr && entry->source_rid == 0) {
        r = o->UpdateTlineWithSelfDesc(this, update, changes);
      } else if (o->allow_no_template) {
        r = vodad ? o->UpdateTlineWithVOdad(this, update, rec, changes)
                  : o->UpdateTlineWithNoxMsg(this, update, rec, changes);
      } else {
        // Index 0 is the top level of the image. The changed flag matters to an enclosing message
        // field only, so it is dropped here.
        int changed = 0;
        r = UpdateSelfDesc(update, 0, changed, changes);
      }
    } else {
      int changed = 0;
      r = UpdateSelfDesc(update, 0, changed, changes);
    }
  } else if (rec != nullptr && rec->fid_mode != 0) {
    if (record->Kind() == 1 && rec->Kind() == 1) {
      // The map from field entry to record position is built on the first update with this record
      // and kept in rec. When it already exists, r keeps its initial value, which the next test
      // takes as ok.
      if (rec->update_map == nullptr) r = cache->BuildFidToFlistMap(rec);
      if (!r.ok()) {
        SetResult(r.errCode);
      } else if (cache->tline_as_string) {
        r = UpdateTlineOptimized(update, rec, flag, changes, 0);
        // Fields that the image lacks were collected in the expand list by the first pass. The
        // template is then enlarged and the same update applied again with the last argument 1,
        // the second pass. If the enlargement fails, its error replaces the result of the first
        // pass.
        if (r.ok() && expand != nullptr) {
          NoxErr x = cache->ExpandTlineTemplate(this, rec);
          r = x.ok() ? UpdateTlineOptimized(update, rec, flag, changes, 1) : SetResult(x.errCode);
        }
      } else {
        r = UpdateWithTlineFidsBin(update, rec, changes);
      }
    } else if (record->Kind() == 1) {
      // The image is a Tline record but the update's record is not, so the update can be applied
      // only by conversion.
      r = UpdateNoTlineFids(update, rec, changes);
    } else if (rec == record) {
      // Pointer equality means the update has exactly the record type of the image, which is what
      // lets stored positions be used directly. A VODAD update whose data range cannot be obtained
      // falls through to the general field-by-field path at the end.
      unsigned char *first = nullptr, *last = nullptr;
      if (update->format == NOXMSG_FMT_VODAD && update->VOdadData(first, last).ok())
        r = UpdatePureVOdad(first, last, rec, changes);
      else if (update->format == NOXMSG_FMT_KFORM)
        r = UpdateFromKForm(update, rec, changes);
      else if (isTline)
        r = UpdateNoLumeFids(update, changes);
      else
        r = UpdateWithLumeFids(update, rec, changes);
    } else {
      NOXCACHE_TRACE(cache, "BAD_MSG_DATA",
                     "\nUpdate has different REC_TYPE (%s)\nthan currently cached initial value "
                     "record.\nSubject=%s, Record=%s\n",
                     cache->Name(rec->NameOffset()), subject, cache->Name(record->NameOffset()));
      cache->bad_data = 1;
      r = SetResult(NoxCache_BadArgument);
    }
  } else if (record->Kind() == 1) {
    r = UpdateNoTlineFids(update, rec, changes);
  } else {
    r = UpdateNoLumeFids(update, changes);
  }
  // Done once, after both passes: the second pass still relies on the on_expand flags set by the
  // first, and the ripple flags have to last for the whole update.
  ClearLists();
  return SetResult(r.errCode);
}

// Applies an update that is not Tline to a Tline image. This works only with a converter whose
// convert switch is on; everything that finds no conversion below ends in the trace and the
// refusal at the bottom.
NoxErr NoxCacheMsg::UpdateNoTlineFids(NoxMsg* update, NoxCacheRid* rec, NoxMsg* changes) {
  NoxOCG* o = cache->ocg;
  if (o != nullptr && o->convert && update != nullptr) {
    // No record, or a record without field ids: the converter goes by the update's own fields.
    if (rec == nullptr || rec->fid_mode == 0)
      return SetResult(o->UpdateTlineFidsWithNoxMsg(this, update, rec, changes).errCode);
    if (rec->Kind() == 0) {
      FieldListEntry* e = cache->flist != nullptr
                              ? cache->flist->EntryOfRecType(static_cast<uint32_t>(rec->id))
                              : nullptr;
      // The update's record type must have a template, and that template must belong to the very
      // field list the image was built from. With another field list the converted fields would
      // not match the positions in this image.
      if (e == nullptr || e->template_rid == 0 || e->flist != record_number) {
        NOXCACHE_TRACE(cache, "BAD_RECORD",
                       "\nUpdate has different REC_TYPE (%s)\nthan currently cached initial value "
                       "record.\nSubject=%s, Record id=%d\n",
                       cache->Name(rec->NameOffset()), subject, record_number);
        cache->bad_data = 1;
        return SetResult(NoxCache_BadArgument);
      }
      // KFORM has no conversion here and drops to the refusal below.
      if (update->format != NOXMSG_FMT_KFORM)
        return SetResult(o->UpdateTlineFidsWithVOdad(this, update, rec, changes).errCode);
    }
  }
  NOXCACHE_TRACE(cache, "BAD_RECORD",
                 "\nCan't apply non-TickerLine data to previously\ncached TickerLine initial "
                 "image. Update ignored.\nSubject=%s\n",
                 subject);
  cache->bad_data = 1;
  return SetResult(NoxCache_BadArgument);
}

// --- self-describing images ---

// The handle whose lists collect an update's fields (nested handles share
// their top-level handle's lists).
static NoxCacheMsg* rootOf(NoxCacheMsg* item) {
  while (item->parent != nullptr) item = item->parent;
  return item;
}

// Several entries can share a name, so the search goes on from the last hit until parent, type and
// hint type all agree. The entry must also have a value_pos, meaning that the image just walked
// holds the field; an entry known to the cache but absent from this image is passed over.
NoxCacheFid* NoxCacheMsg::SearchFid(uint32_t parentIndex, const char* name, NoxMsg_type type,
                                    NoxMsg_type hintType) {
  if (cache == nullptr || name == nullptr) return nullptr;
  for (NoxCacheFid* f = cache->GetFidByName(parentIndex, name, nullptr); f != nullptr;
       f = cache->GetFidByName(parentIndex, name, f))
    if (f->parent == parentIndex && f->type == type && f->hint_type == hintType &&
        f->value_pos != nullptr)
      return f;
  return nullptr;
}

// Besides tracing, this raises bad_data, which makes the public Update consider a hex dump of the
// whole message. The update itself goes on with its next field.
static void skipTrace(NoxCacheMsg* item, NoxField& f, const char* why) {
  NOXCACHE_TRACE(item->cache, "BAD_MSG_DATA",
                 "\nSkipping update %s (%s/%d)\nsince %s.\nSubject=%s\n",
                 orNull(f.name, "<null name>"), NoxMsg::TypeStr(f.value.type),
                 static_cast<int>(f.value.size), why, orNull(item->subject, "<null>"));
  item->cache->bad_data = 1;
}

// First notes where each stored field lies, then overwrites values in place; the image never grows
// here, so fields it lacks are skipped. Called again for each nested message, with that message's
// entry index as parentIndex.
NoxErr NoxCacheMsg::UpdateSelfDesc(NoxMsg* update, uint32_t parentIndex, int& changedOut,
                                   NoxMsg* changes) {
  NoxCache* c = cache;
  NoxCacheMsg* root = rootOf(this);
  {
    // This walk must come first: it fills the value_pos that every lookup below depends on. Nested
    // calls walk their own part and register it with the root, so that the root's lists cover all
    // levels.
    NoxCacheField w(this);
    for (int r = w.First(); r == 0; r = w.Next()) root->Touch(w.entry, w.value);
  }
  const bool delta = c->delta_processing != 0;
  NoxField f;
  for (NoxErr e = f.First(update); e.ok(); e = f.Next()) {
    if (f.name == nullptr) {
      skipTrace(this, f, "not in cached data dictionary");
      continue;
    }
    const NoxMsg_type type = f.value.type;
    NoxCacheFid* s = nullptr;
    bool changed = false;
    if (type == NOXMSG_MESSAGE) {
      s = SearchFid(parentIndex, f.name, NOXMSG_MESSAGE, f.hint.type);
      // An update cannot turn a missing message field into a new one, and a null message has
      // nothing to apply.
      if (s == nullptr || f.value.val.msg == nullptr) {
        skipTrace(this, f, "not in initial cached message");
        continue;
      }
      // The entry is remembered by index and fetched again after the nested pass, so no pointer
      // into fid_array is held across the call.
      const uint32_t index = c->FidIndex(s);
      // The stored value of a message field begins with a 4-byte length word; the nested fields
      // start behind it.
      NoxCacheMsg nested(this, s, s->value_pos + 4);
      int nestedChanged = 0;
      nested.UpdateSelfDesc(f.value.val.msg, index, nestedChanged, changes);
      s = &c->fid_array[index];
      changed = nestedChanged != 0;
      if (changed && s->hint_size != 0 && f.hint.size == s->hint_size && f.hint.data != nullptr)
        std::memcpy(s->value_pos + s->size, f.hint.data, s->hint_size);
    } else if (type == NOXMSG_STRING || type == NOXMSG_OPAQUE) {
      s = SearchFid(parentIndex, f.name, type, f.hint.type);
      if (s == nullptr) {
        skipTrace(this, f, "not in initial cached message");
        continue;
      }
      changed = DeltaProcessing(s->value_pos, f.value.data, f.value.size, s->size) != 0;
      // The hint lies right behind the value. It is replaced only by one of the same size, and a
      // hint that differs counts as a change even if the text stayed the same.
      if (s->hint_size != 0 && f.hint.size == s->hint_size && f.hint.data != nullptr) {
        char* h = s->value_pos + s->size;
        if (changed || std::memcmp(h, f.hint.data, s->hint_size) != 0) {
          std::memcpy(h, f.hint.data, s->hint_size);
          changed = true;
        }
      }
    } else if (type == NOXMSG_PARTIAL) {
      // Partials are stored under the hint type UINT, just as AppendNoxMsg creates them, so the
      // lookup has to ask for the same one.
      s = SearchFid(parentIndex, f.name, NOXMSG_PARTIAL, NOXMSG_UINT);
      if (s == nullptr) {
        skipTrace(this, f, "not in initial cached message");
        continue;
      }
      // The sum is taken in 64 bits and cannot wrap. With a stored size of 10, offset 8 and length
      // 2 fit, while length 3 gives 11 and the whole piece is skipped, not cut.
      const uint64_t o = f.Offset(), n = f.value.size;
      if (o + n > s->size) {
        NOXCACHE_TRACE(
            c, "BAD_MSG_DATA",
            "\nSkipping bad partial %s since\noffset(%d) + length(%d) > fsize(%d).\nSubject=%s\n",
            f.name, static_cast<int>(o), static_cast<int>(n), static_cast<int>(s->size), subject);
        c->bad_data = 1;
        continue;
      }
      char* at = s->value_pos + o;
      // With delta processing off, a write of identical bytes is reported as a change too.
      changed = !(delta && std::memcmp(at, f.value.data, n) == 0);
      if (changed) std::memcpy(at, f.value.data, n);
    } else {
      // Here the size is part of the lookup as well. The compare and copy below run over the
      // stored size, so they count on the update's value being just as long.
      NoxCacheFid* d = c->GetFid(parentIndex, f.name, type, f.hint.type, f.value.size,
                                 type == NOXMSG_ARRAY ? 0 : f.hint.size, 0, 0);
      if (d == nullptr) {
        skipTrace(this, f, "not in cached data dictionary");
        continue;
      }
      if (d->value_pos == nullptr) {
        skipTrace(this, f, "not in initial cached message");
        continue;
      }
      s = d;
      const uint32_t hs = type == NOXMSG_ARRAY ? 0 : s->hint_size;
      char* v = s->value_pos;
      // Value and hint are compared apart but decide together: a difference in either one rewrites
      // both.
      const bool sameValue = f.value.data != nullptr && std::memcmp(v, f.value.data, s->size) == 0;
      const bool sameHint =
          hs == 0 || (f.hint.data != nullptr && std::memcmp(v + s->size, f.hint.data, hs) == 0);
      changed = !(delta && sameValue && sameHint);
      if (changed) {
        if (f.value.data != nullptr) std::memcpy(v, f.value.data, s->size);
        if (hs != 0 && f.hint.data != nullptr) std::memcpy(v + s->size, f.hint.data, hs);
      }
    }
    if (changed && c->keep_delta_fids) {
      changedOut = 1;
      // The word in front of each value holds the entry index, and the mark is a bit or-ed into
      // it. For a message field this marks the enclosing field too, since changedOut carries the
      // change up one level.
      storeWord(s->value_pos - 4, loadWord(s->value_pos - 4) | NOXCACHE_DELTA_MARK);
    }
    // Unchanged fields are reported as well, with 0; skipped ones are not reported at all.
    ReportChange(changes, f.name, changed ? 1 : 0);
  }
  return SetResult(NoxCache_OK);
}

// Lays out the fields of msg one after another at data_end: a 4-byte index word, the value, then
// the hint. A 4-byte integer without hint thus takes 8 bytes. On any failure the fields written so
// far stay in place, with data_size not yet brought up to date by this call.
NoxErr NoxCacheMsg::AppendNoxMsg(NoxMsg* msg, uint32_t parentIndex) {
  NoxCache* c = cache;
  // Taken once for the whole message, which holds because nothing in this function reallocates the
  // entry.
  char* limit = reinterpret_cast<char*>(entry) + entry->allocated;
  NoxField f;
  for (NoxErr e = f.First(msg); e.ok(); e = f.Next()) {
    if (f.name == nullptr) continue;  // a field without a name cannot be found again
    const NoxMsg_type type = f.value.type;
    uint32_t size = f.value.size;
    NoxMsg_type hintType = f.hint.type;
    uint32_t hintSize = f.hint.size;
    if (type == NOXMSG_MESSAGE) {
      // The slot of a message holds its packed size plus 4 bytes for the length word; a null
      // message takes just those 4.
      size = (f.value.val.msg != nullptr ? c->PackSizeNoxMsg(f.value.val.msg) : 0) + 4;
    } else if (type == NOXMSG_PARTIAL) {
      // The hint of a partial is its offset, which belongs to one update and not to the stored
      // field. It is therefore left out, and UpdateSelfDesc finds the entry by this same type.
      hintType = NOXMSG_UINT;
      hintSize = 0;
    } else if (type == NOXMSG_ARRAY) {
      hintSize = 0;
    }
    // The 1 asks for a new entry when none matches, unlike the lookup in UpdateSelfDesc, which
    // passes 0.
    NoxCacheFid* d = c->GetFid(parentIndex, f.name, type, hintType, size, hintSize, 1, 0);
    if (d == nullptr) {
      if (c->error.errCode == NoxCache_Limit)
        NOXCACHE_ERR(c,
                     "\nUnable to insert new fid into NoxCacheFid array\nexceed system maximum of "
                     "65536 FIDs.\nSubject=%s\n",
                     subject);
      return SetResult(c->error.errCode ? c->error.errCode : NoxCache_NoMemory);
    }
    // Kept as an index because the nested append below can insert entries and so may move the
    // array.
    const uint32_t index = c->FidIndex(d);
    const uint32_t slot = slotBytes(d);
    // Index word and slot are checked together before a byte is written, so a field is never
    // stored in part. FirstNext is the answer when room runs out.
    if (limit - data_end < 4 + static_cast<int64_t>(slot)) return SetResult(NoxCache_FirstNext);
    // All fields of a new image begin as changed when delta marks are kept.
    storeWord(data_end, index | (c->keep_delta_fids ? NOXCACHE_DELTA_MARK : 0));
    data_end += 4;
    if (type == NOXMSG_MESSAGE) {
      char* lengthWord = data_end;
      const uint32_t packed = f.value.val.msg != nullptr ? f.value.val.msg->PackSize(nullptr) : 0;
      storeWord(lengthWord, packed);
      data_end += 4;
      char* nestedStart = data_end;
      if (f.value.val.msg != nullptr) {
        // The nested fields are appended by the same handle and advance the same data_end. Only
        // the parent index differs.
        NoxErr r = AppendNoxMsg(f.value.val.msg, index);
        if (!r.ok()) return r;
      }
      // Fetched again by index, since the nested call may have added entries.
      d = &c->fid_array[index];
      // The slot is exactly the size the entry was made with.
      data_end = nestedStart + (d->size - 4);
      if (d->hint_size != 0 && f.hint.data != nullptr)
        std::memcpy(data_end, f.hint.data, d->hint_size);
      data_end += d->hint_size;
    } else {
      if (f.value.data != nullptr) std::memcpy(data_end, f.value.data, d->size);
      data_end += d->size;
      if (type != NOXMSG_ARRAY && type != NOXMSG_PARTIAL) {
        if (d->hint_size != 0 && f.hint.data != nullptr)
          std::memcpy(data_end, f.hint.data, d->hint_size);
        data_end += d->hint_size;
      }
    }
  }
  // Nested calls set this too, but the outermost one comes last and its value covers the whole
  // image.
  data_size = static_cast<uint32_t>(data_end - data_start);
  return SetResult(NoxCache_OK);
}

// --- Tline images without a record template ---

namespace {
// Writes a decoded binary-form value into the slot of a stored field; true
// when the stored bytes changed. Refusals are traced and answer false.
bool applyBinary(NoxCacheMsg* item, NoxMsg_tline* dict, NoxCacheFid* f, char* slot,
                 const TlineValue& v, bool& refused) {
  NoxCache* c = item->cache;
  const bool delta = c->delta_processing != 0;
  refused = false;
  auto mismatch = [&]() {
    NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                   "\nSkipping update %s (%s/%d)\nsince mismatch type with initial cached message "
                   "(binary).\nSubject=%s\n",
                   orNull(dict->name, "<null name>"), typeName(static_cast<uint8_t>(v.type)),
                   static_cast<int>(v.length), orNull(item->subject, "<null>"));
    c->bad_data = 1;
    refused = true;
    return false;
  };
  // Room for the longest binary slot: 8 bytes of value and 1 hint byte.
  char bytes[9];
  if (v.type == NOXMSG_INT) {
    // These size tests also protect the buffer above: at most 8 + 1 bytes are built and written.
    if (f->type != NOXMSG_INT || (f->size != 4 && f->size != 8) || f->hint_size != 1)
      return mismatch();
    // An integer too wide for a 4-byte slot is traced but not refused; 3000000000, for one,
    // exceeds INT32_MAX and gets here. The write below still takes place.
    if (f->size == 4 && (v.i < INT32_MIN || v.i > INT32_MAX)) {
      NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                     "\nLoss of data precision from (%lld) to (%d)\nSubject=%s, field=%s (fid "
                     "%d)\nCache size = %d, Update size = %d\n",
                     static_cast<long long>(v.i), static_cast<int32_t>(v.i),
                     orNull(item->subject, "<null>"), orNull(dict->name, ""), f->tline_fid, 4, 8);
      c->bad_data = 1;
    }
    storeBe(bytes, f->size, static_cast<uint64_t>(v.i));
    bytes[f->size] = static_cast<char>(v.hint);
  } else if (v.type == NOXMSG_REAL) {
    // A binary REAL slot holds an 8-byte double; any other slot is refused.
    if (f->type != NOXMSG_REAL || f->size != 8 || f->hint_size != 1) return mismatch();
    NoxMsg::SetF64(bytes, v.d);
    bytes[8] = static_cast<char>(v.hint);
  } else if (v.type == NOXMSG_PARTIAL) {
    // An offset into text makes no sense for a number, and an enumerated field is replaced as a
    // whole or not at all.
    if (f->type != NOXMSG_STRING || dict->hint == NOX_TLINE_HINT_ENUMERATED) return mismatch();
    if (uint64_t{v.offset} + v.length > f->size) {
      NOXCACHE_TRACE(
          c, "BAD_MSG_DATA",
          "\nSkipping bad partial %s since\noffset(%d) + length(%d) > fsize(%d).\nSubject=%s\n",
          orNull(dict->name, ""), static_cast<int>(v.offset), static_cast<int>(v.length),
          static_cast<int>(f->size), orNull(item->subject, "<null>"));
      c->bad_data = 1;
      refused = true;
      return false;
    }
    char* at = slot + v.offset;
    // Partials return from here directly, because a text slot has no hint byte for the common
    // write at the end.
    if (delta && std::memcmp(at, v.text, v.length) == 0) return false;
    std::memcpy(at, v.text, v.length);
    return true;
  } else {
    // Text offered to a numeric slot is refused; it would overwrite the stored binary number.
    if (f->type == NOXMSG_INT || f->type == NOXMSG_REAL) return mismatch();
    return item->DeltaProcessing(slot, v.text, v.length, f->size) != 0;
  }
  // Value and hint byte are compared and written as one block, so a change of the hint alone
  // counts as a change.
  const uint32_t n = f->size + 1;
  if (delta && std::memcmp(slot, bytes, n) == 0) return false;
  std::memcpy(slot, bytes, n);
  return true;
}

// Ripples a binary-form slot (value and hint byte) into a ripple field whose
// slot `slotOf` finds; its own ripple first.
template <class SlotOf>
bool rippleBinary(NoxCacheMsg* item, NoxMsg_tline* dict, const char* source, NoxCacheFid* from,
                  SlotOf slotOf) {
  // Moves a field's old value one step down its ripple chain, the far end first. With A=10, B=9,
  // C=8 and the chain A to B to C, C receives 9 and then B receives 10, after which the caller
  // stores the new A. The other order would put 10 into both B and C.
  NoxCache* c = item->cache;
  NoxMsg_tline* rdict = tlineEntryOf(c, dict->ripple);
  NoxCacheFid* rentry = tlineFidOf(c, dict->ripple);
  if (rdict == nullptr || rentry == nullptr) return false;
  char* slot = slotOf(rentry);
  // An image without the ripple field ends the chain quietly; nothing is added for it.
  if (slot == nullptr) return false;
  // A field that is already marked has taken part in a ripple of this update. Without the cut, a
  // chain such as A to B to A would recurse without end.
  if (rentry->rippling) {
    NOXCACHE_TRACE(
        c, "BAD_FIELD_DATA",
        "\nRipple chain from field %s comes back to field %s; the chain is cut.\nSubject=%s\n",
        orNull(dict->name, ""), c->Name(rentry->name), orNull(item->subject, "<null>"));
    c->bad_data = 1;
    return false;
  }
  // The flag is not reset on return. The entry is put on template_list instead, so that the mark
  // can be found and removed when the whole update is done.
  rentry->rippling = 1;
  rentry->template_next = item->template_list;
  item->template_list = rentry;
  // Must run before the slot is overwritten below, as it passes on the slot's present value.
  if (rdict->ripple != 0) rippleBinary(item, rdict, slot, rentry, slotOf);
  bool changed = false;
  // Hints are carried over only between fields with equal hint sizes. When the hint was written,
  // the result is already a change, so the value is copied outright and the rest of a longer slot
  // zeroed; otherwise the value alone decides.
  if (rentry->hint_size == from->hint_size && rentry->hint_size != 0) {
    if (!c->delta_processing || slot[rentry->size] != source[from->size]) {
      slot[rentry->size] = source[from->size];
      changed = true;
    }
  }
  const uint32_t n = from->size < rentry->size ? from->size : rentry->size;
  if (changed) {
    std::memcpy(slot, source, n);
    std::memset(slot + n, 0, rentry->size - n);
  } else {
    changed = item->DeltaProcessing(slot, source, n, rentry->size) != 0;
  }
  return changed;
}

// Same for a string-form slot.
template <class SlotOf>
bool rippleString(NoxCacheMsg* item, NoxMsg_tline* dict, const char* source, NoxCacheFid* from,
                  SlotOf slotOf) {
  // Differs from the binary form in that no hint byte is moved along.
  NoxCache* c = item->cache;
  NoxMsg_tline* rdict = tlineEntryOf(c, dict->ripple);
  NoxCacheFid* rentry = tlineFidOf(c, dict->ripple);
  if (rdict == nullptr || rentry == nullptr) return false;
  char* slot = slotOf(rentry);
  if (slot == nullptr) return false;
  if (rentry->rippling) {
    NOXCACHE_TRACE(
        c, "BAD_FIELD_DATA",
        "\nRipple chain from field %s comes back to field %s; the chain is cut.\nSubject=%s\n",
        orNull(dict->name, ""), c->Name(rentry->name), orNull(item->subject, "<null>"));
    c->bad_data = 1;
    return false;
  }
  rentry->rippling = 1;
  rentry->template_next = item->template_list;
  item->template_list = rentry;
  if (rdict->ripple != 0) rippleString(item, rdict, slot, rentry, slotOf);
  // A value longer than the target is cut: from a 10-byte field, a 6-byte ripple field gets the
  // first 6 bytes.
  const uint32_t n = from->size < rentry->size ? from->size : rentry->size;
  return item->DeltaProcessing(slot, source, n, rentry->size) != 0;
}
}  // namespace

// Applies the fields of a Tline update to an image without record template,
// finding each stored field through the positions of a walk.
static NoxErr updateTlineSelfDesc(NoxCacheMsg* item, NoxMsg* update, NoxMsg* changes,
                                  uint8_t second, bool binary) {
  // Works in up to two passes. The first updates the fields present and collects the missing ones
  // if additions are allowed; the image is then extended, and the function calls itself with
  // second set to fill just the new fields.
  NoxCache* c = item->cache;
  {
    // Sets value_pos for every field in the image; a null value_pos in the loop below therefore
    // means that the field is missing.
    NoxCacheField w(item);
    for (int r = w.First(); r == 0; r = w.Next()) item->Touch(w.entry, w.value);
  }
  NoxTlineParser& p = *c->parser;
  p.error = 0;
  // An update with no capacity has no data to read; a null position keeps the loop from starting.
  p.pos = update->capacity ? update->start : nullptr;
  p.end = update->end;
  const uint16_t msgType = static_cast<uint16_t>(update->tline_kind);
  auto slotOf = [](NoxCacheFid* f) { return f->value_pos; };
  int32_t fid;
  const char *value, *valueEnd;
  while (p.pos != nullptr && p.parseNextField(fid, value, valueEnd) && fid != 0) {
    // The parser moves on to the next field before this one is handled, so the many continue
    // statements below cannot get stuck on the same field.
    p.pos = valueEnd;
    p.moveToNextRS();
    NoxMsg_tline* dict = tlineEntryOf(c, fid);
    // Ids unknown to the dictionary are passed over without a trace. An id with a dictionary entry
    // but no cache entry is traced below.
    if (dict == nullptr) continue;
    NoxCacheFid* f = tlineFidOf(c, fid);
    if (f == nullptr) {
      if (binary)
        NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                       "\nSkipping update %s (%s/%d)\nsince FID not in TickerLine dictionary "
                       "(binary).\nSubject=%s\n",
                       orNull(dict->name, "<null name>"), typeName(dict->type),
                       static_cast<int>(valueEnd - value), item->subject);
      else
        NOXCACHE_TRACE(c, "BAD_FIELD_DATA",
                       "\nSkipping update %s (%s/%d)\nsince FID not in TickerLine dictionary "
                       "(string).\nSubject=%s\n",
                       orNull(dict->name, "<null name>"), typeName(dict->type),
                       static_cast<int>(valueEnd - value), item->subject);
      c->bad_data = 1;
      continue;
    }
    if (second && !f->on_expand) continue;  // applied in the first pass
    char* slot = f->value_pos;
    if (slot == nullptr) {
      // Left for the second pass and not counted as bad data. In the second pass the field should
      // have its slot by now, so a missing one is traced.
      if (c->allow_fid_addition && !second) {
        item->AddFidToExpandList(f);
      } else {
        if (binary)
          NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                         "\nSkipping update %s (%s/%d)\nsince not in initial cached message "
                         "(binary).\nSubject=%s\n",
                         orNull(dict->name, "<null name>"), typeName(dict->type),
                         static_cast<int>(valueEnd - value), item->subject);
        else
          NOXCACHE_TRACE(c, "FIELD_NOT_IN_RECORD",
                         "\nSkipping update %s (%s/%d)\nsince not in initial cached message "
                         "(string).\nSubject=%s\n",
                         orNull(dict->name, "<null name>"), typeName(dict->type),
                         static_cast<int>(valueEnd - value), item->subject);
        c->bad_data = 1;
      }
      continue;
    }
    // Has to happen before the new value is stored, since it copies the old one out of the slot.
    // The second pass leaves it out: its fields were just added and hold zeros, not an earlier
    // value.
    if (!second && dict->ripple != 0 && !noRippleType(msgType)) {
      if (!f->rippling) {
        // The starting field is marked as well, so that a chain leading back to it is cut.
        f->rippling = 1;
        f->template_next = item->template_list;
        item->template_list = f;
      }
      if (binary)
        rippleBinary(item, dict, slot, f, slotOf);
      else
        rippleString(item, dict, slot, f, slotOf);
    }
    bool changed;
    if (binary) {
      bool refused = false;
      changed = applyBinary(item, dict, f, slot, decodeTline(dict, value, valueEnd), refused);
      // A refused value is left out of the change report, and the stored one stays.
      if (refused) continue;
    } else {
      uint32_t offset = 0;
      const char* rest = nullptr;
      // In string form the partial prefix is honoured for every field, whatever its dictionary
      // type.
      if (partialPrefix(value, valueEnd, offset, rest)) {
        const uint64_t n = static_cast<uint64_t>(valueEnd - rest);
        if (offset + n > f->size) {
          NOXCACHE_TRACE(
              c, "BAD_FIELD_DATA",
              "\nSkipping bad partial %s since\noffset(%d) + length(%d) > fsize(%d).\nSubject=%s\n",
              orNull(dict->name, ""), static_cast<int>(offset), static_cast<int>(n),
              static_cast<int>(f->size), item->subject);
          c->bad_data = 1;
          continue;
        }
        changed = !(c->delta_processing && std::memcmp(slot + offset, rest, n) == 0);
        if (changed) std::memcpy(slot + offset, rest, n);
      } else {
        changed = item->DeltaProcessing(slot, value, static_cast<uint32_t>(valueEnd - value),
                                        f->size) != 0;
      }
    }
    if (changed) item->MarkChanged(slot, false);
    item->ReportChange(changes, dict->name, changed ? 1 : 0);
  }
  // Reached with an empty expand list when the image already had every field, or when additions
  // are off.
  if (second || item->expand == nullptr) return item->SetResult(NoxCache_OK);
  // Add the fields the image lacked, then write them.
  for (NoxCacheFid* f = item->touched; f != nullptr;) {
    NoxCacheFid* n = f->touched_next;
    // Extending the image can move the entry in memory, which would leave these positions pointing
    // into the old block. The second pass walks the image again and sets them anew.
    f->value_pos = nullptr;
    f->touched_next = nullptr;
    f->on_touched = 0;
    f = n;
  }
  item->touched = nullptr;
  NoxErr r = item->AddFidsToExistingMsg();
  if (!r.ok()) return r;
  // Fields from the first pass are filtered out by on_expand, so they are not applied or reported
  // twice. The return value can be ignored because a second pass ends in OK; FidAdded is returned
  // instead to show that the image has grown.
  updateTlineSelfDesc(item, update, changes, 1, binary);
  return item->SetResult(NoxCache_FidAdded);
}

NoxErr NoxCacheMsg::UpdateWithTlineStr(NoxMsg* update, NoxMsg* changes, uint8_t second) {
  return updateTlineSelfDesc(this, update, changes, second, false);
}

NoxErr NoxCacheMsg::UpdateWithTlineBin(NoxMsg* update, NoxMsg* changes, uint8_t second) {
  return updateTlineSelfDesc(this, update, changes, second, true);
}

// Applies a binary Tline update by record position, without walking the image: the map in rec
// leads from entry to field list to offset. The dispatcher must have built update_map before this
// is called.
NoxErr NoxCacheMsg::UpdateWithTlineFidsBin(NoxMsg* update, NoxCacheRid* rec, NoxMsg* changes) {
  NoxCache* c = cache;
  // The image is brought up to the size of the update's record first, so that every offset of that
  // record lies inside it. A record of 120 bytes and an image of 100 ask for 20 more.
  if (rec->size > data_size) {
    NoxErr r = ReconstructCacheMsg(rec, rec->size - data_size);
    if (!r.ok()) return r;
  }
  // With delta marks kept, one mark byte stands in front of each value: a field with offset 40
  // then has its value at 41.
  const uint32_t mark = c->keep_delta_fids ? 1 : 0;
  auto slotOf = [&](NoxCacheFid* f) -> char* {
    const uint32_t index = c->FidIndex(f);
    // Position 0 in the map stands for "not in this record". An entry whose index lies beyond the
    // map is treated the same way.
    const uint32_t at = index < rec->update_map_count ? rec->update_map[index] : 0;
    return at != 0 ? data_start + c->flist_array[at].offset + mark : nullptr;
  };
  NoxTlineParser& p = *c->parser;
  p.error = 0;
  p.pos = update->capacity ? update->start : nullptr;
  p.end = update->end;
  const uint16_t msgType = static_cast<uint16_t>(update->tline_kind);
  int32_t fid;
  const char *value, *valueEnd;
  while (p.pos != nullptr && p.parseNextField(fid, value, valueEnd) && fid != 0) {
    p.pos = valueEnd;
    p.moveToNextRS();
    NoxMsg_tline* dict = tlineEntryOf(c, fid);
    if (dict == nullptr) continue;
    NoxCacheFid* f = tlineFidOf(c, fid);
    char* slot = f != nullptr ? slotOf(f) : nullptr;
    if (slot == nullptr) {
      NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                     "\nSkipping update %s (%s/%d)\nsince not in initial cached message "
                     "(binary).\nSubject=%s\n",
                     orNull(dict->name, "<null name>"), typeName(dict->type),
                     static_cast<int>(valueEnd - value), subject);
      c->bad_data = 1;
      continue;
    }
    // The old value is passed down the chain before applyBinary overwrites it.
    if (dict->ripple != 0 && !noRippleType(msgType)) {
      if (!f->rippling) {
        f->rippling = 1;
        f->template_next = template_list;
        template_list = f;
      }
      rippleBinary(this, dict, slot, f, slotOf);
    }
    bool refused = false;
    const bool changed =
        applyBinary(this, dict, f, slot, decodeTline(dict, value, valueEnd), refused);
    if (refused) continue;
    if (changed) MarkChanged(slot, mark != 0);
    ReportChange(changes, dict->name, changed ? 1 : 0);
  }
  return SetResult(NoxCache_OK);
}

int NoxCacheMsg::AddFidToExpandList(NoxCacheFid* f) {
  // A field that occurs twice in one update is listed once; otherwise its space would be counted
  // and its slot written twice.
  if (f->on_expand) return 0;
  f->on_expand = 1;
  f->expand_next = nullptr;
  // Added at the tail, so new fields are stored in the order in which the update brought them.
  if (expand_tail != nullptr)
    expand_tail->expand_next = f;
  else
    expand = f;
  expand_tail = f;
  return 1;
}

// Reserves zeroed slots for the fields on the expand list and leaves their values to the second
// pass. All limits are checked before anything is written, so on failure the image keeps its old
// contents.
NoxErr NoxCacheMsg::AddFidsToExistingMsg() {
  NoxCache* c = cache;
  // Each field needs its index word, value and hint: an 8-byte number with a hint byte adds 4 + 8
  // + 1 = 13.
  uint64_t growth = 0;
  for (NoxCacheFid* f = expand; f != nullptr; f = f->expand_next)
    growth += 4ull + f->size + f->hint_size;
  if (uint64_t{data_size} + growth > c->max_message_size) {
    NOXCACHE_ERR(c,
                 "\nUnable to extend message since new message\nsize %u would exceed maximum "
                 "message size %u.\nSubject=%s\n",
                 static_cast<unsigned>(data_size + growth), c->max_message_size, subject);
    c->bad_data = 1;
    return SetResult(NoxCache_Limit);
  }
  const uint32_t room = entry->allocated - entry->used;
  // Grows only if the spare room falls short, and then leaves msg_padding bytes over for later
  // additions. With growth 30, room 10 and padding 64 the entry gets 84 more bytes: 10 + 84 - 30 =
  // 64.
  const uint64_t grow = room < growth ? growth + c->msg_padding - room : 0;
  if (grow != 0) {
    if (c->CheckCacheSize(grow, "extend message", subject) != 0) {
      c->bad_data = 1;
      return SetResult(NoxCache_Limit);
    }
    const uint64_t size = entry->allocated + grow;
    // The allocated size is held in 32 bits, so a larger sum is refused before the reallocation is
    // tried.
    if (size > UINT32_MAX || !growEntry(this, static_cast<uint32_t>(size))) {
      NOXCACHE_ERR(c, "\nUnable to reallocate %u bytes to cache message.\nSubject=%s\n",
                   static_cast<unsigned>(size), subject);
      c->bad_data = 1;
      return SetResult(NoxCache_NoMemory);
    }
    ++c->extend_count;
    c->extend_bytes += grow;
    c->cache_size += grow;
  }
  // Everything behind the old fields is cleared, so a new field whose value is later refused reads
  // as zeros and not as leftover memory.
  std::memset(data_end, 0, reinterpret_cast<char*>(entry) + entry->allocated - data_end);
  entry->used += static_cast<uint32_t>(growth);
  data_size += static_cast<uint32_t>(growth);
  for (NoxCacheFid* f = expand; f != nullptr; f = f->expand_next) {
    uint32_t word = c->FidIndex(f);
    // New fields are marked as changed only if both switches are on.
    if (c->keep_delta_fids && c->set_delta_fids) word |= NOXCACHE_DELTA_MARK;
    storeWord(data_end, word);
    f->value_pos = data_end + 4;
    data_end += 4 + f->size + f->hint_size;
  }
  return SetResult(NoxCache_OK);
}

// Builds the first Tline image of an item without record template.
static NoxErr appendTline(NoxCacheMsg* item, NoxMsg* msg, bool binary) {
  // Fields are stored in the order of their first appearance, each with a zeroed slot that is then
  // filled. The touched entries serve as the record of what has been placed so far.
  NoxCache* c = item->cache;
  c->tl_dict->GetTlineDictionary(c->tline_dict, c->tline_dict_count, c->tline_dict_pos);
  char* limit = reinterpret_cast<char*>(item->entry) + item->entry->allocated;
  NoxTlineParser& p = *c->parser;
  p.error = 0;
  p.pos = msg->capacity ? msg->start : nullptr;
  p.end = msg->end;
  NoxErr result = item->SetResult(NoxCache_OK);
  int32_t fid;
  const char *value, *valueEnd;
  while (p.pos != nullptr && p.parseNextField(fid, value, valueEnd) && fid != 0) {
    p.pos = valueEnd;
    p.moveToNextRS();
    // A positive id above tline_map_pos lies outside the map and counts as unknown; negative ids
    // skip this test.
    NoxCacheFid* f = (fid > 0 && fid > c->tline_map_pos) ? nullptr : tlineFidOf(c, fid);
    NoxMsg_tline* dict = tlineEntryOf(c, fid);
    if (f == nullptr || dict == nullptr) {
      if (binary)
        NOXCACHE_TRACE(
            c, "BAD_MSG_DATA",
            "\nTline field id %d not found\nin TickerLine data dictionary (binary).\nSubject=%s\n",
            fid, item->subject);
      else
        NOXCACHE_TRACE(
            c, "BAD_FIELD_DATA",
            "\nTline field id %d not found\nin TickerLine data dictionary (strings).\nSubject=%s\n",
            fid, item->subject);
      c->bad_data = 1;
      // Unlike an update, which skips an unknown field, the build stops here. It uses the same
      // code as for lack of room, and the fields already placed remain.
      result = item->SetResult(NoxCache_FirstNext);
      break;
    }
    // Already set if the message brought this field before; the later value then goes into the
    // same slot and no second one is made.
    char* slot = f->value_pos;
    if (slot == nullptr) {
      if (limit - item->data_end < 4 + static_cast<int64_t>(f->size + f->hint_size)) {
        result = item->SetResult(NoxCache_FirstNext);
        break;
      }
      uint32_t word = c->FidIndex(f);
      if (c->keep_delta_fids && c->set_delta_fids) word |= NOXCACHE_DELTA_MARK;
      storeWord(item->data_end, word);
      slot = item->data_end + 4;
      std::memset(slot, 0, f->size + f->hint_size);
      item->data_end = slot + f->size + f->hint_size;
      // Records the slot in the entry, which is how a repeat of the field finds it.
      item->Touch(f, slot);
    }
    if (binary) {
      bool refused = false;
      const uint8_t delta = c->delta_processing;
      // Switched off so that the value is written without first being compared with the zeroed
      // slot. The setting belongs to the whole cache and is put back right after the call.
      c->delta_processing = 0;
      applyBinary(item, dict, f, slot, decodeTline(dict, value, valueEnd), refused);
      c->delta_processing = delta;
    } else if (dict->type == NOXMSG_STRING && dict->hint == 0) {
      item->applyTlineAlphanumeric(slot, value, f->size, dict);
    } else {
      item->applyTlineData(slot, value, f->size, dict);
    }
  }
  NoxCacheData* e = item->entry;
  const uint32_t written = static_cast<uint32_t>(item->data_end - reinterpret_cast<char*>(e));
  // The size counts from the start of the entry, header included. It is only ever lowered here,
  // giving back what was reserved but not needed.
  if (written < e->used) e->used = written;
  item->data_size = static_cast<uint32_t>(item->data_end - item->data_start);
  // The entries belong to the cache and are shared by its items. A value_pos left behind would
  // make the next build take this image's slot for its own.
  item->ClearLists();
  return result;
}

NoxErr NoxCacheMsg::AppendTlineStr(NoxMsg* msg) { return appendTline(this, msg, false); }
NoxErr NoxCacheMsg::AppendTlineBin(NoxMsg* msg) { return appendTline(this, msg, true); }

// --- ANSI pages ---

namespace {
// Runs the page codec on the stored page record, whose cell address is set
// from where the entry lies now.
NoxMsg_error withPage(NoxCacheMsg* item, NoxMsg* msg, bool decode) {
  const uint32_t rec = pageRecordSize();
  // A cell count of 0 would tell the page code "not known" and let it walk
  // the whole geometry: an item (from a database file, say) with room for
  // no cell at all is refused here.
  if (item->data_size < rec + sizeof(qa_cell)) return NoxMsg_BadArgument;
  page_type page;
  // The codec works on a local copy, because the cells pointer inside the stored record is stale
  // once the entry has moved.
  std::memcpy(&page, item->data_start, sizeof page);
  page.cells = reinterpret_cast<qa_cell*>(item->data_start + rec);
  // Derived from the stored size, so the codec is held to the cells that really fit; a remainder
  // smaller than one cell is not counted.
  page.cell_count = static_cast<int32_t>((item->data_size - rec) / sizeof(qa_cell));
  const NoxMsg_error r =
      decode ? NoxMsgP::DecodeANSIPage(msg, &page) : NoxMsgP::EncodeANSIPage(msg, &page);
  // Written back after encoding and after a failed run too, so whatever state the codec left in
  // the page record is kept.
  std::memcpy(item->data_start, &page, sizeof page);
  return r;
}
}  // namespace

namespace cachep {
// Gives code outside this unit access to the encoding direction, as withPage itself is local.
NoxMsg_error encodeStoredPage(NoxCacheMsg* item, NoxMsg* msg) { return withPage(item, msg, false); }
}  // namespace cachep

NoxErr NoxCacheMsg::UpdateANSIPage(NoxMsg* update) {
  // Needed although the dispatcher checks the kind: the public Update sends every page update here
  // directly, whatever form the item is stored in.
  if (Kind() != NOXCACHE_KIND_ANSI) {
    NOXCACHE_TRACE(cache, "BAD_MSG_DATA",
                   "\nAttempting to apply ANSI page update to data that is not cached in ANSI page "
                   "format\nSubject=%s : Cache Format id : %d\n",
                   subject, static_cast<int>(Kind()));
    cache->bad_data = 1;
    return SetResult(NoxCache_BadArgument);
  }
  return SetResult(withPage(this, update, true) == NoxMsg_OK ? NoxCache_OK : NoxCache_WriteFailed);
}

NoxErr NoxCacheMsg::InsertANSIPage(NoxMsg* msg) {
  const uint32_t rec = pageRecordSize();
  // Covers the page record alone; a size that leaves no room for a single cell is refused by
  // withPage.
  if (data_size < rec) return SetResult(NoxCache_WriteFailed);
  // Decoding starts from the stored page record, so a new page must begin as zeros and not as old
  // memory.
  std::memset(data_start, 0, data_size);
  // A page fills its data area from the start, so the end is set once and does not move with later
  // updates.
  data_end = data_start + data_size;
  return SetResult(withPage(this, msg, true) == NoxMsg_OK ? NoxCache_OK : NoxCache_WriteFailed);
}

}  // namespace nox
}  // namespace qmx
