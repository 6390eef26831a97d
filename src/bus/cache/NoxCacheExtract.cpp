// Extraction of cached items: VOdad, KForm, IForm, Tline text, ANSI page and
// native message forms, limited by a view, and the Tline symbol of a subject.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/cache/CacheInternal.h"
#include "busmsg/iform/IFormEncoder.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlinePrice.h"
#include "busmsg/tline/TlineRecord.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace cachep {
// Returns NoxMsg_OK when the item's stored page went into msg. Both callers turn any other value
// into a bad-argument answer, and MsgDataNoxMsg encodes into a temporary message rather than the
// caller's.
NoxMsg_error encodeStoredPage(NoxCacheMsg* item, NoxMsg* msg);
}

// Turns a subject into its Tline symbol: the first two dot-separated parts are dropped, and the
// rest is copied until the buffer is full. For example, "rec.SRC.BRK^A.NaE" gives "BRK.A" and
// returns 5. A subject with fewer than two dots gives an empty string and 0. The result is cut
// silently at size - 1 characters and is zero-terminated whenever out is usable.
uint32_t NoxCache::ConvertSymbol(const char* subject, char* out, uint16_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = 0;
  if (subject == nullptr) return 0;
  const char* p = std::strchr(subject, '.');
  if (p != nullptr) p = std::strchr(p + 1, '.');
  if (p == nullptr) return 0;
  ++p;
  uint32_t w = 0;
  const uint32_t max = size - 1u;
  while (*p != 0 && w < max) {
    // The escapes are tested before the plain '^' so that "\^" yields a literal '^', while a bare
    // '^' stands for a dot inside the symbol. A backslash before any other character is copied as
    // it is. p[1] can be read because p[0] is not the terminator.
    if (p[0] == '\\' && p[1] == '^') {
      out[w++] = '^';
      p += 2;
    } else if (p[0] == '\\' && p[1] == '\\') {
      out[w++] = '\\';
      p += 2;
    } else if (p[0] == '^') {
      out[w++] = '.';
      ++p;
    } else if (p[0] == '.') {
      // The first real dot ends the unescaping: a tail that is exactly ".NaE" is dropped, and any
      // other tail, such as ".N", is copied unchanged with its dot, carets and backslashes
      // included.
      if (std::strcmp(p, ".NaE") == 0) break;
      while (*p != 0 && w < max) out[w++] = *p++;
      break;
    } else {
      out[w++] = *p++;
    }
  }
  out[w] = 0;
  return w;
}

// --- room in the output buffer ---

bool NoxCacheMsg::EnsureRoom(char*& out, uint32_t room) {
  // With no growable buffer the room is fixed: extract_limit, which MsgDataTline sets before its
  // first call here, marks the end, and reaching past it is an error rather than a reason to
  // allocate.
  if (grow_buffer == nullptr) {
    if (out + room > extract_limit) {
      NOXCACHE_ERR(
          cache,
          "\nUnable to extract %s to buffer since the data\nwould exceed buffer limit(%u).\n",
          subject, NOXCACHE_EXTRACT_LIMIT);
      SetResult(NoxCache_BufferLimit);
      return false;
    }
    return true;
  }
  const uint64_t used = static_cast<uint64_t>(out - grow_buffer);
  // Eight spare bytes are kept beyond the room asked for. With 1000 bytes used, 300 asked for and
  // a 1200-byte buffer, 1308 does not fit, so the new size is 1308 plus the cache's padding, which
  // saves a reallocation for each small field. The sum is held in 64 bits so that the check
  // against UINT32_MAX can see an overflow.
  if (used + room + 8 <= grow_size) return true;
  const uint64_t size = used + room + 8 + cache->tlbuf_padding;
  if (size > UINT32_MAX) {
    NOXCACHE_ERR(
        cache, "\nUnable to extract %s to buffer since the data\nwould exceed buffer limit(%u).\n",
        subject, grow_size);
    SetResult(NoxCache_BufferLimit);
    return false;
  }
  // On failure realloc leaves the old block alive and grow_buffer still points to it, so the
  // caller keeps a valid buffer. On success the block may have moved, so out is rebuilt from its
  // offset, and any other pointer into the buffer that a caller holds is stale.
  char* bigger = static_cast<char*>(std::realloc(grow_buffer, static_cast<size_t>(size)));
  if (bigger == nullptr) {
    NOXCACHE_ERR(cache, "\nUnable to reallocate memory and extract %s to buffer.\n", subject);
    SetResult(NoxCache_NoMemory);
    return false;
  }
  out = bigger + used;
  grow_buffer = bigger;
  grow_size = static_cast<uint32_t>(size);
  return true;
}

namespace {
// The answer of a field-list extraction that wrote no field.
int emptyCode(NoxCacheView* view, uint32_t visited, uint32_t skipped) {
  // Only a delta view, or a view with a field list that is not an image, counts as selective. For
  // those, NoDeltas means that every field taking part was passed over, which includes the case of
  // none taking part (0 == 0). If one was reached but could not be written, the answer is OK. A
  // full read that wrote nothing gives FirstNext.
  const bool selective = view != nullptr && (view->deltas || (view->count != 0 && !view->image));
  if (!selective) return NoxCache_FirstNext;
  return skipped == visited ? NoxCache_NoDeltas : NoxCache_OK;
}

bool lumeTakesPart(NoxCache* c, const NoxCacheFid* f) {
  // The VOdad, KForm and IForm writers use the dictionary entry without a null check, so each
  // field must pass this test before it reaches them.
  return f->lume_fid != 0 && lumeEntryOf(c, f->lume_fid) != nullptr;
}

// The reach of the record's field slots, measured on the first call and
// again after the layout, the record's range or the field entries change;
// null when the record has no index.
const LumeRecordExtent* recordExtent(NoxCache* c, const NoxCacheRid* rec, uint32_t keep) {
  const uint32_t index = c->RidIndex(rec);
  if (index >= c->rid_count) return nullptr;
  if (c->lume_plans == nullptr) c->lume_plans = new LumeUpdatePlans;
  std::vector<LumeRecordExtent>& all = c->lume_plans->extents;
  // Resizing can move the entries, so a pointer returned earlier must not be kept across calls.
  if (all.size() <= index) all.resize(c->rid_count);
  LumeRecordExtent& x = all[index];
  // These are the inputs the stored measurement depends on. Code that changes slot offsets or
  // sizes without altering one of them must advance layout_generation, or a stale extent will be
  // used.
  if (x.built && x.layout_generation == c->layout_generation && x.fid_count == c->fid_count &&
      x.first == rec->first && x.num_fields == rec->num_fields && x.keep == keep)
    return &x;
  x.built = 1;
  x.layout_generation = c->layout_generation;
  x.fid_count = c->fid_count;
  x.first = rec->first;
  x.num_fields = rec->num_fields;
  x.keep = static_cast<uint8_t>(keep);
  x.sound = 1;
  x.extent = 0;
  for (uint32_t i = 0; i < rec->num_fields; ++i) {
    const NoxCacheFlist& fl = c->flist_array[rec->first + i];
    // Field number 0 and numbers past the table name no field. The loop stops here, so extent
    // covers only part of the record and must not be read while sound is 0.
    if (fl.fid == 0 || fl.fid >= c->fid_count) {
      x.sound = 0;
      break;
    }
    // The slot's end is its offset, plus one mark byte when marks are kept, plus its slot bytes.
    // Offset 40 with a mark and 9 slot bytes ends at 50. The largest end is the smallest image
    // that holds every field.
    const uint64_t end = uint64_t{fl.offset} + keep + slotBytes(&c->fid_array[fl.fid]);
    if (end > x.extent) x.extent = end;
  }
  return &x;
}
}  // namespace

// --- the dispatcher ---

NoxErr NoxCacheMsg::MsgData(char*& out, NoxMsg* msg, NoxCacheView* view, long selector) {
  if (!Bound() || out == nullptr || msg == nullptr) return SetResult(NoxCache_BadArgument);
  // Cleared before any work, so a failed extraction does not leave the format of an earlier one
  // behind.
  result_format = 0;
  if (data_size == 0) return SetResult(NoxCache_NoData);
  switch (data_type) {
    case NOXCACHE_DT_TLINE:
    case NOXCACHE_DT_TLINE_SHARED:
    case NOXCACHE_DT_TLINE_OWN:
      // IForm is tried first, and text is the fallback. This works because a failed IForm encoding
      // puts out and the delta marks back, so the second extraction starts from the same place and
      // sees the same changed fields.
      if (cache->iform_extraction && !cache->tline_as_string) {
        if (MsgDataIFormFromTLine(out, view).ok()) return error;
      }
      return MsgDataTline(out, view, selector);
    case NOXCACHE_DT_LUME:
      // The same fallback applies here: when IForm fails, the item is extracted as KForm or VOdad,
      // as the cache is set, and that second result is the one reported.
      if (cache->iform_extraction && MsgDataIFormFromVOdad(out, view).ok()) return error;
      return cache->kform_extraction ? MsgDataKForm(out, view) : MsgDataVOdad(out, view);
    case NOXCACHE_DT_ANSI:
      return MsgDataANSIPage(msg, view);
    case NOXCACHE_DT_SELFDESC:
      return MsgDataNoxMsg(msg, view);
    default:
      return SetResult(NoxCache_NoData);
  }
}

// The growing variant lends the caller's buffer to the item for one extraction. The buffer must
// come from the malloc family because EnsureRoom reallocates it, and out must point to its start.
// The minimum size matters because VOdad and KForm do not grow the buffer but write up to the
// fixed extraction limit.
NoxErr NoxCacheMsg::MsgData(char*& out, NoxMsg* msg, char*& buffer, unsigned long& size,
                            NoxCacheView* view, long selector) {
  if (!Bound() || out == nullptr || msg == nullptr || buffer == nullptr || out != buffer ||
      size < NOXCACHE_EXTRACT_LIMIT || size > UINT32_MAX)
    return SetResult(NoxCache_BadArgument);
  grow_buffer = buffer;
  grow_size = static_cast<uint32_t>(size);
  NoxErr r = MsgData(out, msg, view, selector);
  // Handed back whatever the result, since the buffer may have moved before a later step failed.
  // The caller must use the returned pointer and size even after an error.
  buffer = grow_buffer;
  size = grow_size;
  // Ending the loan makes later calls on this item use the fixed limit again, instead of
  // reallocating a buffer that the caller now holds.
  grow_buffer = nullptr;
  grow_size = 0;
  return r;
}

// --- native message and ANSI page ---

NoxErr NoxCacheMsg::MsgDataANSIPage(NoxMsg* msg, NoxCacheView*) {
  if (!Bound() || msg == nullptr) return SetResult(NoxCache_BadArgument);
  result_format = 0;
  if (data_size == 0) return SetResult(NoxCache_NoData);
  if (Kind() != NOXCACHE_KIND_ANSI) return SetResult(NoxCache_BadArgument);
  // Only a top-level item resets the message. A nested one adds to whatever its parent's
  // extraction supplied.
  if (parent == nullptr) msg->ReUse();
  if (encodeStoredPage(this, msg) != NoxMsg_OK) return SetResult(NoxCache_BadArgument);
  msg->format = NOXMSG_FMT_ANSI_PAGE;
  result_format = NOXMSG_FMT_ANSI_PAGE;
  return SetResult(NoxCache_OK);
}

// Rebuilds a self-describing message field by field, calling itself for nested messages. An ANSI
// page is instead encoded into a temporary message and converted from there, and that branch
// returns its result in the message error class.
NoxErr NoxCacheMsg::MsgDataNoxMsg(NoxMsg* msg, NoxCacheView* view) {
  if (!Bound() || msg == nullptr) return SetResult(NoxCache_BadArgument);
  result_format = 0;
  if (data_size == 0) return SetResult(NoxCache_NoData);
  NoxCache* c = cache;
  if (Kind() == NOXCACHE_KIND_ANSI) {
    NoxMsg page;
    if (encodeStoredPage(this, &page) != NoxMsg_OK)
      return NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_BadArgument);
    // The conversion takes a zero-terminated string, which the page bytes need not be, so they are
    // copied into one first. A page without a start pointer becomes an empty string.
    const std::string text(page.start != nullptr ? page.start : "",
                           page.start != nullptr ? page.end - page.start : 0);
    msg->ReUse();
    return NoxErr(NOX_ERR_CLASS_MSG, msg->convertANSIToNoxMsg(text.c_str()));
  }
  if (parent == nullptr) msg->ReUse();
  NoxCacheField f(this);
  for (int r = f.First(); r == 0; r = f.Next()) {
    // With a delta view, the cursor also clears the mark of a field it lets through, so calling
    // this twice for one field would make the second call skip it.
    if (f.SkipField(view)) continue;
    NoxCacheFid* e = f.entry;
    const char* name = c->Name(e->name);
    const uint32_t nameLength = static_cast<uint32_t>(std::strlen(name)) + 1;
    if (e->type == NOXMSG_MESSAGE) {
      const uint32_t index = f.fid;
      NoxCacheMsg nested(this, e, f.value + 4);
      NoxMsg sub;
      NoxErr nr = nested.MsgDataNoxMsg(&sub, view);
      // A nested message without data is not an error: it is appended empty so that the field
      // still appears. Any other failure ends the whole extraction with the nested code.
      if (!nr.ok() && nr.errCode != NoxCache_NoData) return SetResult(nr.errCode);
      msg->Append(name, &sub);
      if (!msg->error.ok()) return SetResult(NoxCache_BadArgument);
      e = &c->fid_array[index];
      continue;
    }
    char* value = f.value;
    // The hint bytes lie directly after the value, so the value's size is also the offset of its
    // hint.
    char* hint = f.value + e->size;
    NoxMsg_type hintType = static_cast<NoxMsg_type>(e->hint_type);
    uint32_t hintSize = (e->type == NOXMSG_ARRAY || e->type == NOXMSG_PARTIAL) ? 0 : e->hint_size;
    char enumHint[2];
    // A string whose Tline entry names an enum table gets that table's number as its hint, two
    // bytes big-endian, in place of the stored hint. enumHint lives only for this pass of the
    // loop, so the append must happen within it.
    if (e->type == NOXMSG_STRING && e->tline_fid != 0) {
      NoxMsg_tline* t = tlineEntryOf(c, e->tline_fid);
      if (t != nullptr && t->enum_table != 0) {
        storeBe(enumHint, 2, t->enum_table);
        hint = enumHint;
        hintType = NOXMSG_UINT;
        hintSize = 2;
      }
    }
    msg->AppendFast(name, nameLength, static_cast<NoxMsg_type>(e->type), e->size, value, hintType,
                    hintSize, hint);
    if (!msg->error.ok()) return SetResult(NoxCache_BadArgument);
  }
  result_format = NOXMSG_FMT_NATIVE;
  return SetResult(NoxCache_OK);
}

// --- VOdad and KForm ---

NoxErr NoxCacheMsg::MsgDataVOdad(char*& out, NoxCacheView* view) {
  if (!Bound() || out == nullptr) return SetResult(NoxCache_BadArgument);
  result_format = 0;
  if (data_size == 0) return SetResult(NoxCache_NoData);
  if (data_type != NOXCACHE_DT_LUME) return SetResult(NoxCache_BadArgument);
  NoxCache* c = cache;
  // This must come before the walk, because lumeTakesPart and emit look fields up in the
  // dictionary table.
  c->data_dict->GetDataDictionary(c->lume_dict, c->lume_dict_count);
  char* const start = out;
  char* const limit = start + NOXCACHE_EXTRACT_LIMIT;
  // Eight bytes are held back for the format and the body length, which are known only after the
  // last field and are filled in at the end.
  char* pos = start + 8;
  uint32_t visited = 0, skipped = 0, written = 0;
  // One field's entry; false when the buffer limit is reached.
  auto emit = [&](const NoxCacheFid* entry, const char* value) {
    NoxMsg_dict* d = lumeEntryOf(c, entry->lume_fid);
    const bool partial = (d->flags & 1) != 0;
    // A type 15 value takes nine bytes, an eight-byte real followed by one extra byte, whatever
    // size the dictionary gives.
    const uint32_t valueLength = d->type == 15 ? 9u : d->size;
    // The check covers the whole entry before a byte of it is written: two for the id, four for a
    // partial header, the value, one possible pad byte and the final two-byte terminator. A plain
    // four-byte value therefore needs 9 free bytes. Without the last two, a field that just fits
    // would leave no room for the terminator.
    if (pos + d->size + (partial ? 4 : 0) + 2 > limit ||
        pos + 2 + (partial ? 4 : 0) + valueLength + 1 + 2 > limit) {
      NOXCACHE_ERR(
          c, "\nUnable to extract %s to buffer since the data\nwould exceed buffer limit(%u).\n",
          subject, NOXCACHE_EXTRACT_LIMIT);
      return false;
    }
    // The top two bits are set on every field id, so field 22 (0x0016) is written as 0xC016.
    NoxMsg::SetU16(pos, static_cast<uint16_t>(entry->lume_fid | 0xC000));
    pos += 2;
    if (partial) {
      // A partial field is sent whole, as one piece at offset 0 with the full size as its length.
      NoxMsg::SetU16(pos, 0);
      NoxMsg::SetU16(pos + 2, d->size);
      pos += 4;
    }
    copyBytes(pos, value, valueLength);
    pos += valueLength;
    // Entries start at even distances from the start of the output. A nine-byte value in the first
    // entry runs from 10 to 19, so one zero byte moves the next entry to 20.
    if ((pos - start) & 1) *pos++ = 0;
    ++written;
    return true;
  };
  if (directFieldWalk(view)) {
    // A record image whose field list is sound, read in full or for its
    // marked fields (whose marks are cleared): the field list is walked
    // directly, as the field cursor walks it. A delta view looks at the mark
    // first: an unmarked field is passed over whether it takes part or not,
    // so none is counted (with nothing written, every field taking part was
    // passed over, which is the answer the counts give).
    const uint32_t keep = c->keep_delta_fids ? 1 : 0;
    for (const NoxCacheFlist* fl = flist_first; fl < flist_end; ++fl) {
      // The mark is the top bit of the slot's first byte. When marks are kept, that byte stands
      // before the value, which is why emit is given word + keep. Without marks, word is already
      // the value.
      char* word = data_start + fl->offset;
      if (view != nullptr && (static_cast<unsigned char>(*word) & 0x80) == 0) continue;
      const NoxCacheFid* entry = &c->fid_array[fl->fid];
      if (!lumeTakesPart(c, entry)) continue;
      if (view != nullptr) *word = static_cast<char>(static_cast<unsigned char>(*word) & 0x7F);
      if (!emit(entry, word + keep)) {
        out = start;
        return SetResult(NoxCache_BufferLimit);
      }
    }
  } else {
    NoxCacheField f(this);
    for (int r = f.First(); r == 0; r = f.Next()) {
      if (!lumeTakesPart(c, f.entry)) continue;
      ++visited;
      if (f.SkipField(view)) {
        ++skipped;
        continue;
      }
      if (!emit(f.entry, f.value)) {
        out = start;
        return SetResult(NoxCache_BufferLimit);
      }
    }
  }
  // The reserved header bytes stay unwritten and result_format stays 0, so the result code alone
  // describes an empty extraction.
  if (written == 0) {
    out = start + 8;
    return SetResult(emptyCode(view, visited, skipped));
  }
  NoxMsg::SetU16(pos, 0);
  pos += 2;
  NoxMsg::SetU32(start, NOXMSG_FMT_VODAD);
  // The length leaves out the eight header bytes but counts the terminator. A single plain
  // four-byte field gives 2 + 4 + 2 = 8, and out ends 16 bytes after start.
  NoxMsg::SetU32(start + 4, static_cast<uint32_t>(pos - start - 8));
  out = pos;
  result_format = NOXMSG_FMT_VODAD;
  return SetResult(NoxCache_OK);
}

bool NoxCacheMsg::directFieldWalk(const NoxCacheView* view) const {
  // Without a view every field is read; a delta view reads the marked ones
  // (without marks kept, none is). Other views take the field cursor.
  if (view != nullptr && !(view->deltas && cache->keep_delta_fids)) return false;
  // The direct walk needs a top-level record image with a non-empty field list. Returning false is
  // not an error; it only sends the extraction through the field cursor.
  if (record == nullptr || parent != nullptr || flist_first == nullptr || flist_first >= flist_end)
    return false;
  // Every entry must name a field and lie inside the image; otherwise the
  // field cursor reports the damage where it meets it.
  const uint32_t keep = cache->keep_delta_fids ? 1 : 0;
  const uint64_t size = static_cast<uint64_t>(data_end - data_start);
  // The stored extent describes the record's full field range, so it may stand in for the check
  // below only when this item walks exactly that range. One comparison then replaces the loop: an
  // extent of 50 against a 48-byte image sends the item to the cursor.
  if (flist_first == cache->flist_array + record->first &&
      flist_end == flist_first + record->num_fields) {
    const LumeRecordExtent* x = recordExtent(cache, record, keep);
    if (x != nullptr) return x->sound && x->extent <= size;
  }
  for (const NoxCacheFlist* fl = flist_first; fl < flist_end; ++fl) {
    if (fl->fid == 0 || fl->fid >= cache->fid_count) return false;
    const char* valueEnd = data_start + fl->offset + keep + slotBytes(&cache->fid_array[fl->fid]);
    if (valueEnd > data_end) return false;
  }
  return true;
}

NoxErr NoxCacheMsg::MsgDataKForm(char*& out, NoxCacheView* view) {
  if (!Bound() || out == nullptr) return SetResult(NoxCache_BadArgument);
  result_format = 0;
  if (data_size == 0) return SetResult(NoxCache_NoData);
  if (data_type != NOXCACHE_DT_LUME) return SetResult(NoxCache_BadArgument);
  NoxCache* c = cache;
  c->data_dict->GetDataDictionary(c->lume_dict, c->lume_dict_count);
  char* const start = out;
  char* const limit = start + NOXCACHE_EXTRACT_LIMIT;
  char* pos = start;
  uint32_t visited = 0, skipped = 0, written = 0;
  const NoxDataDict* dd = c->data_dict;
  NoxCacheField f(this);
  for (int r = f.First(); r == 0; r = f.Next()) {
    if (!lumeTakesPart(c, f.entry)) continue;
    ++visited;
    if (f.SkipField(view)) {
      ++skipped;
      continue;
    }
    NoxMsg_dict* d = lumeEntryOf(c, f.entry->lume_fid);
    const bool partial = (d->flags & 1) != 0;
    // The two bytes of the form's magic count only towards the first field, because they are
    // written with it. If no field is written, the output stays empty.
    const uint32_t magic = written == 0 ? 2 : 0;
    if (pos + magic + d->size + (partial ? 4 : 0) + 4 > limit) {
      NOXCACHE_ERR(
          c, "\nUnable to extract %s to buffer since the data\nwould exceed buffer limit(%u).\n",
          subject, NOXCACHE_EXTRACT_LIMIT);
      // Fields already written are given up, so the caller gets either the complete form or
      // nothing.
      out = start;
      return SetResult(NoxCache_BufferLimit);
    }
    if (written == 0) pos += dd->KFormAddMagic(pos);
    const int32_t fid = f.entry->lume_fid;
    const char* v = f.value;
    const uint32_t size = d->size;
    int32_t n;
    if (partial) {
      n = dd->KFormAddPartial(pos, fid, 0, static_cast<int32_t>(size), v);
    } else {
      switch (d->type) {
        case 1:
        case 7:
        case 9:
        case 18:
          n = dd->KFormAddI32(pos, fid, static_cast<int32_t>(loadBeSigned(v, size)));
          break;
        case 2: {
          // The length ends at the first zero byte, or at the full width when there is none, so a
          // string that fills its slot needs no terminator.
          const char* nul = static_cast<const char*>(std::memchr(v, 0, size));
          n = dd->KFormAddString(pos, fid, static_cast<int32_t>(nul != nullptr ? nul - v : size),
                                 v);
          break;
        }
        case 3:
        case 19:
        case 20:
        case 21:
          n = dd->KFormAddU32(pos, fid, static_cast<uint32_t>(loadBeUnsigned(v, size)));
          break;
        case 8:
        case 10:
        case 14:
          n = dd->KFormAddF64(pos, fid, loadBeReal(v, size));
          break;
        case 15:
          // The real takes the first eight bytes, and the ninth is passed along as a separate
          // argument.
          n = dd->KFormAddGrocery(pos, fid, loadBeReal(v, 8), static_cast<unsigned char>(v[8]));
          break;
        case 16:
        case 17:
          n = dd->KFormAddString(pos, fid, static_cast<int32_t>(size), v);
          break;
        default:
          n = dd->KFormAddOpaque(pos, fid, static_cast<int32_t>(size), v);
          break;
      }
    }
    // A field the encoder refuses is traced and left out, and the rest still go through. It was
    // counted as visited but not as skipped, so a selective view in which every field was refused
    // answers OK rather than NoDeltas.
    if (n < 0) {
      NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                     "\nUnable to add KForm field to %s:\n  Fid=%d, type=%d, size=%d\n", subject,
                     fid, d->type, static_cast<int>(size));
      if (written == 0) pos = start;  // the magic goes with the first field
      continue;
    }
    pos += n;
    ++written;
  }
  if (written == 0) {
    out = start;
    return SetResult(emptyCode(view, visited, skipped));
  }
  out = pos;
  result_format = NOXMSG_FMT_KFORM;
  return SetResult(NoxCache_OK);
}

// --- Tline text ---

NoxErr NoxCacheMsg::MsgDataTline(char*& out, NoxCacheView* view, long selector) {
  if (!Bound() || out == nullptr) return SetResult(NoxCache_BadArgument);
  result_format = 0;
  if (data_size == 0) return SetResult(NoxCache_NoData);
  if (Kind() != NOXCACHE_KIND_TLINE) return SetResult(NoxCache_BadArgument);
  // Kept as an offset because EnsureRoom may move the growable buffer, after which start no longer
  // points into it.
  const ptrdiff_t startOffset = grow_buffer != nullptr ? out - grow_buffer : 0;
  char* start = out;
  extract_limit = start + NOXCACHE_EXTRACT_LIMIT;
  // Selectors 0, 1 and 8 fix the message type. Any other value picks 316 when there is a view and
  // 340 when there is none.
  const int number = selector == 0   ? 318
                     : selector == 1 ? 316
                     : selector == 8 ? 340
                                     : (view != nullptr ? 316 : 340);
  // Header: type, symbol (at most 254 characters) and list number.
  if (!EnsureRoom(out, 300)) return error;
  // The 300 bytes just reserved cover the whole header: the format sizes allow at most 15
  // characters here, 254 for the symbol and 23 for the numbers, 292 in all.
  out += std::snprintf(out, 16, "%c%d%cXX%c", TLINE_FS, number, TLINE_US, TLINE_GS);
  out += NoxCache::ConvertSymbol(subject, out, 255);
  if (number == 316)
    out += std::snprintf(out, 8, "%c%d", TLINE_US, 0);
  else
    out += std::snprintf(out, 24, "%c%d%c%d", TLINE_US, entry->flist_no, TLINE_US, 0);
  NoxErr r = cache->tline_as_string ? MsgDataTlineStr(out, view) : MsgDataTlineBin(out, view);
  // With no field written, the header is taken back too, so out returns to where it began and no
  // bare header is delivered.
  if (r.errCode == NoxCache_FirstNext || r.errCode == NoxCache_NoDeltas) {
    out = grow_buffer != nullptr ? grow_buffer + startOffset : start;
    return r;
  }
  if (!r.ok()) return r;
  // The closing separator needs its own check, because each field reserved room only for itself.
  if (!EnsureRoom(out, 1)) return error;
  *out++ = static_cast<char>(TLINE_FS);
  result_format = NOXMSG_FMT_TLINE;
  return SetResult(NoxCache_OK);
}

namespace {
// RS, fid, US: at most 1 + 6 + 1 bytes.
char* putFid(char* out, int32_t fid) {
  // The ninth byte is snprintf's terminator. The value that follows overwrites it, but callers
  // must still reserve 9 bytes plus the value.
  return out + std::snprintf(out, 9, "%c%d%c", TLINE_RS, fid, TLINE_US);
}
}  // namespace

// Copies the stored bytes as text without converting them, for caches that hold Tline values as
// strings. MsgDataTline has already written the header, and out may point into a different block
// on return.
NoxErr NoxCacheMsg::MsgDataTlineStr(char*& out, NoxCacheView* view) {
  uint32_t visited = 0, skipped = 0, written = 0;
  NoxCacheField f(this);
  for (int r = f.First(); r == 0; r = f.Next()) {
    if (f.entry->tline_fid == 0) continue;
    ++visited;
    if (f.SkipField(view)) {
      ++skipped;
      continue;
    }
    const uint32_t width = f.entry->size;
    if (!EnsureRoom(out, width + 9)) return error;
    out = putFid(out, f.entry->tline_fid);
    uint32_t n = width;
    // Three cases give the length: an empty or zero-led value has none, a value ending in zero is
    // measured up to its first zero, and any other fills its slot. In a four-byte slot "AB" gives
    // 2 and "ABCD" gives 4. Testing the last byte first keeps strlen inside the slot. An empty
    // value is still written, as an id with nothing after it.
    if (width == 0 || f.value[0] == 0)
      n = 0;
    else if (f.value[width - 1] == 0)
      n = static_cast<uint32_t>(std::strlen(f.value));
    std::memcpy(out, f.value, n);
    out += n;
    ++written;
  }
  if (written == 0) return SetResult(emptyCode(view, visited, skipped));
  return SetResult(NoxCache_OK);
}

NoxErr NoxCacheMsg::MsgDataTlineBin(char*& out, NoxCacheView* view) {
  uint32_t visited = 0, skipped = 0, written = 0;
  NoxCacheField f(this);
  unsigned char text[NOX_TLINE_PRICE_TEXT_MAX];
  for (int r = f.First(); r == 0; r = f.Next()) {
    NoxCacheFid* e = f.entry;
    if (e->tline_fid == 0) continue;
    ++visited;
    if (f.SkipField(view)) {
      ++skipped;
      continue;
    }
    const char* v = f.value;
    const char* bytes = v;
    uint32_t n = e->size;
    switch (e->type) {
      case NOXMSG_STRING:
        if (n != 0 && v[n - 1] == 0) n = static_cast<uint32_t>(std::strlen(v));
        break;
      case NOXMSG_INT:
      case NOXMSG_UINT:
        // The hint byte after the value can mark a number as blank, and it is then written as "+0"
        // instead of its digits.
        if (e->hint_size != 0 && static_cast<unsigned char>(v[e->size]) == NOX_TLINE_PRICE_BLANK)
          n = static_cast<uint32_t>(
              std::snprintf(reinterpret_cast<char*>(text), sizeof text, "+0"));
        else
          n = static_cast<uint32_t>(
              std::snprintf(reinterpret_cast<char*>(text), sizeof text, "%lld",
                            static_cast<long long>(loadBeSigned(v, e->size))));
        bytes = reinterpret_cast<char*>(text);
        break;
      case NOXMSG_REAL:
        // The hint byte steers how the price is formatted; a field without hint bytes uses 0.
        nox_tline_format_price(loadBeReal(v, e->size),
                               e->hint_size ? static_cast<uint8_t>(v[e->size]) : 0, text);
        n = static_cast<uint32_t>(std::strlen(reinterpret_cast<char*>(text)));
        bytes = reinterpret_cast<char*>(text);
        break;
      default:
        break;
    }
    // Room is asked for only now because a number's text length is not known until it is
    // formatted. If the buffer moves, bytes stays valid, as it points into the item or the local
    // text and not into the output.
    if (!EnsureRoom(out, n + 9)) return error;
    out = putFid(out, e->tline_fid);
    std::memcpy(out, bytes, n);
    out += n;
    ++written;
  }
  if (written == 0) return SetResult(emptyCode(view, visited, skipped));
  return SetResult(NoxCache_OK);
}

// --- IForm ---

NoxErr NoxCacheMsg::MsgDataIForm(char*& out, NoxCacheView* view) {
  if (Kind() == NOXCACHE_KIND_TLINE) return MsgDataIFormFromTLine(out, view);
  if (data_type == NOXCACHE_DT_LUME) return MsgDataIFormFromVOdad(out, view);
  return error;
}

namespace {
// Encodes the item's fields as IForm; the marks of the fields taken are put
// back when the encoding fails.
NoxErr iformExtract(NoxCacheMsg* item, char*& out, NoxCacheView* view, bool lume) {
  // Shared by both IForm entry points: lume selects dictionary ids and types, otherwise Tline ids
  // and cache types are used. The encoder gets a fixed stretch of the output, so a growable buffer
  // is used up to its present size but is not enlarged here.
  NoxCache* c = item->cache;
  item->result_format = 0;
  char* const start = out;
  const char* end = item->grow_buffer != nullptr ? item->grow_buffer + item->grow_size
                                                 : start + NOXCACHE_EXTRACT_LIMIT;
  if (end - start < 8) return item->SetResult(NoxCache_IFormFailed);
  NoxMsg::SetU32(start, NOXMSG_FMT_IFORM);
  IFormEncoder enc(start + 4, static_cast<int32_t>(end - start - 4));
  char* marks[NOXCACHE_IFORM_MAX_FIELDS];
  bool record[NOXCACHE_IFORM_MAX_FIELDS];
  uint32_t taken = 0;
  bool failed = false;
  NoxCacheField f(item);
  for (int r = f.First(); r == 0 && !failed; r = f.Next()) {
    NoxCacheFid* e = f.entry;
    if (lume ? !lumeTakesPart(c, e) : e->tline_fid == 0) continue;
    if (f.SkipField(view)) continue;
    // Tested before the two arrays are written, as they hold exactly this many entries. Reaching
    // the maximum is not a failure: the form is finished with the fields taken so far.
    if (taken == NOXCACHE_IFORM_MAX_FIELDS) {
      NOXCACHE_TRACE(c, "Maximum number of IForm fields exceeded: Data Loss",
                     "\nUnable to add IForm field to %s:\n  Fid=%d, type=%d, size=%d\n",
                     item->subject, lume ? e->lume_fid : e->tline_fid, e->type,
                     static_cast<int>(e->size));
      break;
    }
    // Each taken field's mark position is remembered together with its kind, since a record slot
    // keeps its mark in the top bit of one byte and other fields keep it as a flag in a whole
    // word.
    marks[taken] = f.word;
    record[taken] = f.flist != nullptr;
    ++taken;
    const char* v = f.value;
    const uint32_t size = e->size;
    int n = -1;
    int32_t fid = lume ? e->lume_fid : e->tline_fid;
    int type = e->type;
    if (lume) {
      NoxMsg_dict* d = lumeEntryOf(c, e->lume_fid);
      type = d->type;
      // A partial field fails the whole form here, whereas KForm has a call for it. The dispatcher
      // then falls back to another format.
      if (d->flags & 1) {
        NOXCACHE_TRACE(c, "BAD_MSG_DATA:PARTIAL",
                       "\nUnable to add IForm field to %s:\n  Fid=%d, type=%d, size=%d\n",
                       item->subject, fid, type, static_cast<int>(size));
        failed = true;
        break;
      }
      switch (d->type) {
        case 1:
        case 7:
        case 9:
        case 18:
          n = enc.Append(fid, static_cast<int32_t>(loadBeSigned(v, size)));
          break;
        case 2: {
          const char* nul = static_cast<const char*>(std::memchr(v, 0, size));
          n = enc.Append(fid, v, static_cast<uint32_t>(nul != nullptr ? nul - v : size));
          break;
        }
        case 19:
        case 20:
        case 21:
          n = enc.Append(fid, static_cast<int32_t>(loadBeUnsigned(v, size)));
          break;
        case 3:
          n = enc.AppendBoolean(fid, static_cast<char>(loadBeUnsigned(v, size) != 0));
          break;
        case 8:
        case 10:
          n = enc.Append(fid, loadBeReal(v, size));
          break;
        case 14:
          n = enc.AppendDoubleInteger(fid, loadBeReal(v, size));
          break;
        case 15:
          // Only the real is encoded, and the ninth byte of a type 15 value is left out of the
          // form.
          n = enc.Append(fid, loadBeReal(v, 8));
          break;
        default:
          n = enc.Append(fid, v, size);
          break;
      }
    } else {
      switch (e->type) {
        case NOXMSG_STRING: {
          const uint32_t len =
              (size != 0 && v[size - 1] == 0) ? static_cast<uint32_t>(std::strlen(v)) : size;
          n = enc.Append(fid, v, len);
          break;
        }
        case NOXMSG_INT:
        case NOXMSG_UINT:
          // Eight-byte integers keep their full width, and shorter ones are passed as 32-bit
          // values.
          n = size == 8 ? enc.Append(fid, static_cast<int64_t>(loadBeSigned(v, 8)))
                        : enc.Append(fid, static_cast<int32_t>(loadBeSigned(v, size)));
          break;
        case NOXMSG_REAL:
          n = enc.Append(fid, loadBeReal(v, size));
          break;
        default:
          n = enc.Append(fid, v, size);
          break;
      }
    }
    // Unlike in KForm, one refused field discards the whole form, so no field goes missing
    // unnoticed and the fallback format can carry them all.
    if (n < 0) {
      NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                     "\nUnable to add IForm field to %s:\n  Fid=%d, type=%d, size=%d\n",
                     item->subject, fid, type, static_cast<int>(size));
      failed = true;
      break;
    }
    if (lume && n < 2)
      NOXCACHE_TRACE(
          c, "BAD_MSG_DATA",
          "\nThe actual byte size is %d\nfield %s:\n  Fname = %s Fid=%d, type=%d, size=%d\n", n,
          item->subject, c->Name(e->name), fid, type, static_cast<int>(size));
  }
  if (failed) {
    // Walking the fields cleared their delta marks. Unless they are set again, the fallback
    // extraction with the same view would find no changes and the update would be lost. Each mark
    // is restored in the way its kind stores it.
    if (c->keep_delta_fids) {
      for (uint32_t i = 0; i < taken; ++i) {
        char* w = marks[i];
        if (w == nullptr) continue;
        if (record[i])
          *w = static_cast<char>(static_cast<unsigned char>(*w) | 0x80);
        else
          storeWord(w, loadWord(w) | NOXCACHE_DELTA_MARK);
      }
    }
    out = start;
    return item->SetResult(NoxCache_IFormFailed);
  }
  int length = 0;
  uint8_t count = 0;
  uint8_t* raw = enc.GetRawForm(length, count);
  // out moves past the encoded bytes, or past just the four-byte format when the encoder returns
  // no form. The result is OK in both cases, so an item without matching fields does not give the
  // FirstNext or NoDeltas answers of the other formats.
  out = raw != nullptr ? reinterpret_cast<char*>(raw) + length : start + 4;
  item->result_format = NOXMSG_FMT_IFORM;
  return item->SetResult(NoxCache_OK);
}
}  // namespace

NoxErr NoxCacheMsg::MsgDataIFormFromTLine(char*& out, NoxCacheView* view) {
  if (!Bound() || out == nullptr) return SetResult(NoxCache_BadArgument);
  if (data_size == 0) return SetResult(NoxCache_NoData);
  return iformExtract(this, out, view, false);
}

NoxErr NoxCacheMsg::MsgDataIFormFromVOdad(char*& out, NoxCacheView* view) {
  if (!Bound() || out == nullptr) return SetResult(NoxCache_BadArgument);
  if (data_size == 0) return SetResult(NoxCache_NoData);
  // The dictionary must be loaded before iformExtract, which looks up each field's entry and type
  // in it. The Tline variant takes ids and types from the field entries and has no such step.
  cache->data_dict->GetDataDictionary(cache->lume_dict, cache->lume_dict_count);
  return iformExtract(this, out, view, true);
}

}  // namespace nox
}  // namespace qmx
