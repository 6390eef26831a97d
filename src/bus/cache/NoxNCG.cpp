// The Tline-to-VOdad converter: configuration, the VOdad template of a Tline
// message, the buffer header, supplementary and control fields, and the two
// record drivers. The per-field conversion is in NoxNCGField.cpp.
#include "bus/cache/NoxNCG.h"

#include <cstring>

#include "bus/cache/CacheInternal.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/tline/TlineDict.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace {
// The position in this array is the kind number handed to AddOneVOdadSupplementary, whose branches
// test for 0 and 1 and treat the rest as the encoding, so the order here and the branches there
// have to change together.
const char* const kSupplementary[3] = {"SYMBOL", "SMAP_GROUP", "TEXT_ENCODING"};
const char* yesNo(uint8_t v) { return v ? "True" : "False"; }
}  // namespace

NoxNCG::NoxNCG(NoxCache* c) : cache(c) {
  if (cache != nullptr) {
    // The cache owns one converter of each kind; a second one replaces it.
    if (cache->ncg != nullptr && cache->ncg != this) {
      NoxNCG* old = cache->ncg;
      // The slot is emptied before the delete, so it does not point at a converter that is being
      // destroyed, and the old destructor finds nothing of its own to reset.
      cache->ncg = nullptr;
      delete old;
    }
    cache->ncg = this;
  }
  SyncTraces();
}

// The cache's pointer is cleared only if it still names this converter; a converter that has been
// replaced must not wipe out its successor.
NoxNCG::~NoxNCG() {
  if (cache != nullptr && cache->ncg == this) cache->ncg = nullptr;
}

// The trace switches are copied into members, so switching a trace on or off in the log has no
// effect here until this runs again. Without a cache or a log both count as off.
void NoxNCG::SyncTraces() {
  if (cache != nullptr && cache->log != nullptr) {
    trace_ncg_error = cache->log->TraceIsEnabled("REPORT_NCG_ERROR") ? 1 : 0;
    trace_bad_publish = cache->log->TraceIsEnabled("REPORT_BAD_PUBLISH_DATA") ? 1 : 0;
  } else {
    trace_ncg_error = trace_bad_publish = 0;
  }
}

// The flag can change only while the cache is not active; afterwards the call returns
// NoxCache_Active and leaves the flag as it was. A converter without a cache accepts the change.
NoxErr NoxNCG::frozenSet(uint8_t& flag, uint8_t v) {
  if (cache != nullptr && cache->Active()) return result(NoxCache_Active);
  flag = v;
  return result(NoxCache_OK);
}

// The range is symmetric, so -32768 is refused too, and a refused number leaves the old default in
// place. 0 is accepted and amounts to having no default, because the lookups treat 0 as not set.
NoxErr NoxNCG::SetDefaultFlistNo(long number) {
  if (number < -32767 || number > 32767) return result(NoxCache_BadArgument);
  default_flist_no = static_cast<int32_t>(number);
  return result(NoxCache_OK);
}

// Only the pointer is stored, so the caller's memory has to outlive the conversions that write to
// it. A null start forces the limit to 0 and makes the drivers run without producing a buffer.
void NoxNCG::SetOutputArea(char* start, uint32_t limit) {
  out_start = out_pos = start;
  out_limit = start != nullptr ? limit : 0;
}

uint32_t NoxNCG::bufferLimit() const {
  return out_limit < NOXNCG_MAX_BUFFER ? out_limit : NOXNCG_MAX_BUFFER;
}

NoxErr NoxNCG::ReadCfile(NoxCfileToken* token, const char* section) {
  // A null section means the token itself holds the options. A section that is not found ends in
  // the same NoxCache_BadArgument as a null token.
  if (token != nullptr && section != nullptr) token = token->Find(section);
  if (token == nullptr) return result(NoxCache_BadArgument);
  const bool active = cache != nullptr && cache->Active();
  char on = static_cast<char>(enabled), expand = static_cast<char>(expand_enum),
       date = static_cast<char>(date_conversion);
  // These three options are frozen once the cache is active. They are then skipped without an
  // error, while the options further down are still read.
  if (!active) {
    token->GetChildValues("CLASSIC_DOV_EMULATION", NOX_CFILE_BOOLEAN, &on,
                          "EXPAND_ENUMERATIONS_FOR_VODAD", NOX_CFILE_BOOLEAN, &expand,
                          "DATE_CONVERSION_FOR_VODAD", NOX_CFILE_BOOLEAN, &date, NOX_CFILE_END);
    enabled = on != 0;
    expand_enum = expand != 0;
    date_conversion = date != 0;
  }
  // The locals start from the current settings, so an option that GetChildValues leaves untouched
  // keeps its present value.
  char rec = static_cast<char>(use_rec_type), rtl = static_cast<char>(seq_from_rtl),
       data = static_cast<char>(seq_from_data);
  int flistNo = default_flist_no;
  token->GetChildValues("USE_REC_TYPE_FROM_DATA", NOX_CFILE_BOOLEAN, &rec, "DEFAULT_FLIST_NUMBER",
                        NOX_CFILE_INT, &flistNo, "USE_SEQ_NO_FROM_RTL", NOX_CFILE_BOOLEAN, &rtl,
                        "USE_SEQ_NO_FROM_DATA", NOX_CFILE_BOOLEAN, &data, NOX_CFILE_END);
  use_rec_type = rec != 0;
  seq_from_rtl = rtl != 0;
  seq_from_data = data != 0;
  // Unlike SetDefaultFlistNo, a number out of range does not keep the old default: 40000 is
  // reported, becomes 0, and the call still returns NoxCache_OK.
  if (flistNo < -32767 || flistNo > 32767) {
    if (cache != nullptr)
      NOXCACHE_ERR(cache, "\nInvalid DEFAULT_FLIST_NUMBER,%d is not in the range of [%d,%d]\n",
                   flistNo, -32767, 32767);
    flistNo = 0;
  }
  default_flist_no = flistNo;
  return result(NoxCache_OK);
}

NoxErr NoxNCG::TraceConfig() {
  if (cache != nullptr && cache->log != nullptr) {
    cache->log->Print("  Expand enum             = %s\n", yesNo(expand_enum));
    cache->log->Print("  Date convert            = %s\n", yesNo(date_conversion));
    cache->log->Print("  Use SEQ_NO from field   = %s\n", yesNo(seq_from_data));
  }
  return result(NoxCache_OK);
}

// --- templates ---

NoxCacheRid* NoxNCG::GetVOdadTemplate(NoxMsg* msg, int32_t& flistNo) {
  // Cleared first so that the caller reads 0 when the cache or the message is null.
  flistNo = 0;
  if (cache == nullptr || msg == nullptr) return nullptr;
  // The list number comes from the first source that is not 0: the message's own list number,
  // REC_TYPE if use_rec_type is on, tline_rtl, then the default. With 0, REC_TYPE switched off,
  // tline_rtl 0 and a default of 72, the result is 72.
  int32_t n = msg->tline_list_no;
  if (n == 0 && use_rec_type) {
    int32_t v = 0;
    if (msg->Get("REC_TYPE", v).ok()) n = v;
  }
  if (n == 0) n = msg->tline_rtl;
  if (n == 0) n = default_flist_no;
  // Stored before the lookups below, so the caller still learns the number when no template is
  // found and null is returned.
  flistNo = n;
  if (n == 0 || cache->flist == nullptr) return nullptr;
  FieldListEntry* e = cache->flist->EntryOf(n);
  if (e == nullptr) return nullptr;
  const uint32_t type = e->rec_type;
  if (cache->lume_rid_map == nullptr || type >= cache->lume_rid_map_count ||
      cache->lume_rid_map[type] == 0)
    return nullptr;
  NoxCacheRid* r = cache->Rid(cache->lume_rid_map[type]);
  r->fid_mode = 0x7FFF;
  // The map is built the first time the record needs it and then stays with the record. fieldOf
  // finds no fields in a record without it.
  if (r->update_map == nullptr && !cache->BuildFidToFlistMap(r).ok()) return nullptr;
  return r;
}

const char* NoxNCG::GetSectorFromMsg(NoxMsg* msg) {
  if (cache == nullptr || cache->flist == nullptr || msg == nullptr) return nullptr;
  // The same order of sources as in GetVOdadTemplate. A change to one has to be made in the other,
  // or the sector and the template of one message could come from different field lists.
  int32_t n = msg->tline_list_no;
  if (n == 0 && use_rec_type) {
    int32_t v = 0;
    if (msg->Get("REC_TYPE", v).ok()) n = v;
  }
  if (n == 0) n = msg->tline_rtl;
  if (n == 0) n = default_flist_no;
  if (n == 0) return nullptr;
  FieldListEntry* e = cache->flist->EntryOf(n);
  return e != nullptr ? cache->flist->Name(e->sector) : nullptr;
}

NoxCacheFlist* NoxNCG::fieldOf(NoxCacheRid* record, NoxCacheFid* f) const {
  if (record == nullptr || f == nullptr || record->update_map == nullptr) return nullptr;
  const uint32_t index = cache->FidIndex(f);
  // An entry of 0 means the record does not contain the field, so slot 0 of flist_array is never
  // returned as a match.
  if (index >= record->update_map_count || record->update_map[index] == 0) return nullptr;
  return cache->flist_array + record->update_map[index];
}

// --- buffer ---

uint8_t NoxNCG::InitializeVOdadBuffer(uint16_t msgType, uint16_t recType, uint16_t seqNo) {
  // A return of 0 means there is no output area and the conversion goes on without one. 1 means
  // there is an area, even when it is too small, so callers must also look at error.errCode.
  if (out_start == nullptr) return 0;
  out_pos = out_start;
  if (out_limit <= NOXNCG_HEADER - 1) {
    if (trace_ncg_error)
      NOXCACHE_TRACE(cache, "REPORT_NCG_ERROR",
                     "\nCould not add control fields into NCG buffer\nsince the data would exceed "
                     "buffer limit (%u).\n",
                     out_limit);
    cache->bad_data = 1;
    result(NoxCache_BufferLimit);
    return 1;
  }
  const int16_t* ctl = cache->flist->control;
  char* p = out_start;
  p[0] = p[1] = p[2] = 0x11;
  p[3] = 0x12;
  // Bytes 4 to 7 hold the length, which is unknown until closeBuffer fills it in. From byte 8
  // follow four pairs of a two-byte tag and a two-byte value.
  std::memset(p + 4, 0, 4);
  const uint32_t values[4] = {msgType, static_cast<uint32_t>(recType) | 0x8000u, seqNo, 0};
  for (int k = 0; k < 4; ++k) {
    // The tag is the field number with its two top bits set, so control field 3 is written as
    // 0xC003. Tags and values are big-endian whatever the host is.
    support::storeBe16(p + 8 + 4 * k, static_cast<uint16_t>(ctl[k] | 0xC000u));
    support::storeBe16(p + 10 + 4 * k, static_cast<uint16_t>(values[k]));
  }
  out_pos = out_start + NOXNCG_HEADER;
  return 1;
}

// Has to come after the last field, since it ends the data with two zero bytes and then fixes the
// length. If they do not fit, the length stays at the zero written at the start.
void NoxNCG::closeBuffer() {
  const uint32_t used = UsedBytes();
  const uint32_t limit = bufferLimit();
  if (used + 2 > limit) {
    if (trace_ncg_error)
      NOXCACHE_TRACE(cache, "REPORT_NCG_ERROR",
                     "\nCould not add the close FID (00) into NCG buffer\nsince the data would "
                     "exceed buffer limit (%u).\n",
                     limit);
    cache->bad_data = 1;
    result(NoxCache_BufferLimit);
    return;
  }
  out_pos[0] = out_pos[1] = 0;
  out_pos += 2;
  // The first 8 bytes are not counted: with 100 bytes used, the end mark makes 102 and the stored
  // length is 94.
  const uint32_t length = UsedBytes() - 8;
  support::storeBe32(out_start + 4, length);
}

void NoxNCG::clearPlaces(NoxCacheFid*& list) {
  for (NoxCacheFid* f = list; f != nullptr;) {
    // The link is read before it is cleared, otherwise the walk would end after the first field.
    // The fields belong to the cache and are reused, so nothing of this message may remain in
    // them.
    NoxCacheFid* n = f->template_next;
    f->out_place = nullptr;
    f->template_next = nullptr;
    f = n;
  }
  list = nullptr;
}

// --- supplementary and control fields ---

void NoxNCG::AddVOdadSupplementary(const char* subject, NoxCacheMsg* item, NoxCacheRid* record,
                                   uint8_t toBuffer, uint8_t withoutItem) {
  if (cache->data_dict == nullptr) return;
  for (int kind = 0; kind < 3; ++kind) {
    NoxMsg_dict* d = cache->data_dict->Fname2Dict(kSupplementary[kind]);
    if (d == nullptr) continue;
    const uint32_t lumeFid = cache->data_dict->Dict2Fid(d);
    NoxCacheFid* f = lumeFidOf(cache, lumeFid);
    if (f == nullptr) continue;
    // With a record, a field it does not contain is left out; without one this test does not
    // apply.
    if (record != nullptr && fieldOf(record, f) == nullptr) continue;
    AddOneVOdadSupplementary(subject, item, record, f, lumeFid, kind, toBuffer, withoutItem);
    // The error is not reset in this loop, so a limit error left over from earlier would also end
    // it after one field. The drivers clear the error before they start.
    if (error.errCode == NoxCache_BufferLimit) return;
  }
}

void NoxNCG::AddOneVOdadSupplementary(const char* subject, NoxCacheMsg* item, NoxCacheRid* record,
                                      NoxCacheFid* f, uint32_t lumeFid, int kind, uint8_t toBuffer,
                                      uint8_t withoutItem) {
  char text[256];
  uint32_t length = 0;
  if (kind == 0) {
    NoxCache::ConvertSymbol(subject != nullptr ? subject : "", text, sizeof text);
    length = static_cast<uint32_t>(strnlen(text, sizeof text - 1));
  } else if (kind == 1) {
    FieldListEntry* e = record != nullptr && cache->flist != nullptr
                            ? cache->flist->EntryOfRecType(static_cast<uint32_t>(record->id))
                            : nullptr;
    // A record without field list has no group to write.
    if (e == nullptr || e->group == 0) return;
    const char* g = cache->flist->Name(e->group);
    length = static_cast<uint32_t>(strnlen(g, sizeof text - 1));
    std::memcpy(text, g, length);
  } else {
    // The length is set by hand because the value begins with a zero byte, which a string length
    // would take for the end.
    text[0] = 0;
    text[1] = 2;
    length = 2;
  }
  const uint32_t size = f->size;
  if (length > size) length = size;
  const uint32_t written = length + (length < size ? 1 : 0);  // a shorter value ends with NUL
  if (item != nullptr && !withoutItem) {
    NoxCacheFlist* fl = fieldOf(record, f);
    if (fl != nullptr) {
      // With keep_delta_fids a mark byte stands in front of the value, so the value starts one
      // byte later and slot[-1] is its mark.
      char* slot = item->data_start + fl->offset + (cache->keep_delta_fids ? 1 : 0);
      // Without delta processing the value always counts as changed. The test for the ending NUL
      // matters for shorter values: writing "AB" over a stored "ABC" matches in two bytes but is
      // still a change.
      const bool changed = !(cache->delta_processing && std::memcmp(slot, text, length) == 0 &&
                             (length == size || slot[length] == 0));
      if (changed) {
        std::memcpy(slot, text, length);
        if (length < size) slot[length] = 0;
        if (cache->keep_delta_fids && cache->set_delta_fids) slot[-1] = static_cast<char>(0x80);
      }
    }
  }
  // The item has been updated by now, so a full output buffer below does not undo the stored
  // value.
  if (!toBuffer) return;
  // Values take an even number of bytes in the buffer: 6 characters in a field of 8 give 7 with
  // the NUL, padded to 8. The check adds 2 more for the tag.
  const uint32_t padded = (written + 1) & ~1u;
  if (out_limit < UsedBytes() + 2 + padded) {
    if (trace_ncg_error)
      NOXCACHE_TRACE(cache, "REPORT_NCG_ERROR",
                     "\nCould not add VOdad supplementary fields into NCG buffer\nsince the data "
                     "would exceed buffer limit (%u).\nSubject=%s, Record=%s\n",
                     out_limit, orNull(subject, "<null>"),
                     record != nullptr ? cache->Name(record->NameOffset()) : "None");
    cache->bad_data = 1;
    result(NoxCache_BufferLimit);
    return;
  }
  support::storeBe16(out_pos, static_cast<uint16_t>((lumeFid & 0x3FFF) | 0xC000u));
  std::memcpy(out_pos + 2, text, length);
  // This one call writes both the ending NUL and the pad byte; it writes nothing when the value
  // fills a field of even size.
  std::memset(out_pos + 2 + length, 0, padded - length);
  out_pos += 2 + padded;
}

// Puts into the item the same four values that InitializeVOdadBuffer writes to the buffer, in the
// order of flist->control, so that the stored record and the published data agree.
void NoxNCG::UpdateControlField(uint16_t msgType, NoxCacheMsg* item, NoxCacheRid* record,
                                uint16_t seqNo) {
  if (item == nullptr || record == nullptr) return;
  const uint32_t values[4] = {msgType, static_cast<uint32_t>(item->record_number) | 0x8000u, seqNo,
                              0};
  for (int k = 0; k < 4; ++k) {
    NoxCacheFid* f = lumeFidOf(cache, static_cast<uint16_t>(cache->flist->control[k]));
    NoxCacheFlist* fl = fieldOf(record, f);
    // Two bytes are written below, so a smaller field is skipped rather than overrun.
    if (fl == nullptr || f->size < 2) continue;
    char* slot = item->data_start + fl->offset + (cache->keep_delta_fids ? 1 : 0);
    char v[2];
    support::storeBe16(v, static_cast<uint16_t>(values[k]));
    // An unchanged value is left alone and gets no change mark.
    if (cache->delta_processing && std::memcmp(slot, v, 2) == 0) continue;
    std::memcpy(slot, v, 2);
    if (cache->keep_delta_fids && cache->set_delta_fids) slot[-1] = static_cast<char>(0x80);
  }
}

// --- drivers ---

void NoxNCG::convertFields(const char* subject, NoxCacheMsg* item, NoxCacheRid* record, NoxMsg* msg,
                           uint16_t msgType, uint8_t toBuffer, NoxMsg* changes) {
  NoxField f;
  // The converter reads every value from its text itself; without partial
  // updates (ESC sequences) the walker need not decode the values first.
  const char* from = msg->capacity ? msg->start : msg->end;
  // A single ESC byte anywhere in the message turns this off for the whole message, and with it
  // the use of plans.
  f.names_only = from < msg->end && std::memchr(from, 0x1B, msg->end - from) == nullptr;
  if (f.names_only && use_plans_) {
    // When there is no plan for this record and message, control falls through to the
    // field-by-field walk below.
    if (NcgPlan* plan = planFor(record, msg)) {
      runPlan(*plan, subject, item, record, msg, msgType, toBuffer, changes);
      return;
    }
  }
  for (NoxErr e = f.First(msg); e.ok(); e = f.Next())
    if (!convertField(f, subject, item, record, msgType, toBuffer, changes)) break;
}

// Returns true to go on with the next field, also after one that was skipped or could not be
// converted. False means the output buffer is full and the walk has to stop.
bool NoxNCG::convertField(NoxField& f, const char* subject, NoxCacheMsg* item, NoxCacheRid* record,
                          uint16_t msgType, uint8_t toBuffer, NoxMsg* changes) {
  const char* subj = orNull(subject, "<null>");
  const int32_t fid = f.tline_fid;
  NoxCacheFid* tl = tlineFidOf(cache, fid);
  if (tl == nullptr) {
    NOXCACHE_TRACE(cache, "BAD_MSG_DATA",
                   item != nullptr ? "\nSkipping update %s (%s/%d)\nsince FID not in TickerLine "
                                     "dictionary.\nSubject=%s\n"
                                   : "\nSkipping convert %s (%s/%d)\nsince FID not in TickerLine "
                                     "dictionary.\nSubject=%s\n",
                   orNull(f.name, "<null name>"), NoxMsg::TypeStr(f.value.type),
                   static_cast<int>(f.value.size), subj);
    cache->bad_data = 1;
    return true;
  }
  // Index 0 stands for no mapping. Such a field is skipped without setting bad_data, unlike one
  // that the dictionary does not know.
  if (tl->mapped_lume_index == 0 || tl->mapped_lume_index >= cache->fid_count) {
    if (trace_bad_publish)
      NOXCACHE_TRACE(cache, "REPORT_BAD_PUBLISH_DATA",
                     "\nCould not map TickerLine fid %d to LUME\nField Name=%s, Subject=%s\n", fid,
                     orNull(f.name, "<null name>"), subj);
    return true;
  }
  NoxCacheFid* vf = &cache->fid_array[tl->mapped_lume_index];
  NoxCacheFlist* fl = fieldOf(record, vf);
  NoxMsg_dict* vd = lumeEntryOf(cache, vf->lume_fid);
  // A field that maps to LUME but is not part of this record is dropped without a trace.
  if (fl == nullptr || vd == nullptr) return true;
  UpdateOneTlineAsVOdad(subject, item, record, &f, nullptr, 0, fl, vf, vd, msgType, fid, 0,
                        toBuffer, item == nullptr, changes);
  // The error is left in place here, because the driver reads it to skip closeBuffer and to return
  // the limit error.
  if (error.errCode == NoxCache_BufferLimit && toBuffer) return false;
  if (!error.ok()) {
    const char* recName = cache->Name(record->NameOffset());
    NOXCACHE_TRACE(cache, "BAD_MSG_DATA",
                   item != nullptr ? "\nField %s (%s/%d)\ncan't be converted to LUME VOdad "
                                     "field.\nSubject=%s, Record=%s\n"
                                   : "\nField %s (%s/%d)\ncan't be converted to LUME VOdad "
                                     "field.\nSubject=%s\n",
                   orNull(f.name, "<null name>"), NoxMsg::TypeStr(f.value.type),
                   static_cast<int>(f.value.size), subj, recName);
    cache->bad_data = 1;
    // Reset so that one bad field does not spoil the message: the drivers close the buffer only if
    // the error is clear at the end.
    result(NoxCache_OK);
  }
  return true;
}

NoxErr NoxNCG::UpdateTlineAsVOdad(NoxCacheMsg* item, NoxMsg* msg, NoxMsg* changes) {
  if (cache == nullptr || item == nullptr || msg == nullptr || !item->Bound() ||
      item->record == nullptr)
    return result(NoxCache_BadArgument);
  NoxCacheRid* record = item->record;
  if (record->update_map == nullptr && !cache->BuildFidToFlistMap(record).ok())
    return result(NoxCache_NoMemory);
  // InitializeVOdadBuffer sets the error only when it fails, so an old limit error would otherwise
  // be mistaken for a new one below.
  result(NoxCache_OK);
  // Only the low 16 bits are kept, so a tline_rtl of 70000 gives sequence number 4464.
  const uint16_t seq = seq_from_rtl ? static_cast<uint16_t>(msg->tline_rtl) : 0;
  const uint16_t msgType = static_cast<uint16_t>(msg->tline_kind);
  // Kinds 0 and 8 are handled as images: they go out as type 0 and carry the supplementary fields.
  // Other kinds go out as type 1 without them.
  const bool image = msgType == 0 || msgType == 8;
  const uint16_t recType = static_cast<uint16_t>(item->record_number);
  const uint8_t toBuffer = InitializeVOdadBuffer(image ? 0 : 1, recType, seq);
  if (error.errCode == NoxCache_BufferLimit) return error;
  if (image) {
    AddVOdadSupplementary(item->subject, item, record, toBuffer, 0);
    if (error.errCode == NoxCache_BufferLimit) return error;
  }
  UpdateControlField(image ? 0 : 1, item, record, seq);
  convertFields(item->subject, item, record, msg, msgType, toBuffer, changes);
  // Done even if the conversion ran into the limit, so that the next message starts with an empty
  // list.
  clearPlaces(item->template_list);
  if (toBuffer && error.ok()) closeBuffer();
  // Only the buffer limit reaches the caller as an error; fields that could not be converted show
  // in cache->bad_data, which this driver leaves set.
  return error.errCode == NoxCache_BufferLimit ? error : result(NoxCache_OK);
}

// Converts without an item, so the values go to the output buffer and no stored record is updated.
// If the caller gives no record, it is looked up from the subject and the message, and it must be
// of kind 0.
NoxErr NoxNCG::ConvertWithTline(const char* subject, NoxMsg* msg, NoxCacheRid* record,
                                NoxMsg* changes) {
  result(NoxCache_OK);
  if (cache == nullptr || msg == nullptr) return result(NoxCache_BadArgument);
  if (record == nullptr) record = cache->GetRid(subject, msg, nullptr);
  if (record == nullptr || record->Kind() != 0) return result(NoxCache_BadArgument);
  if (record->update_map == nullptr && !cache->BuildFidToFlistMap(record).ok())
    return result(NoxCache_NoMemory);
  result(NoxCache_OK);
  const uint16_t seq = seq_from_rtl ? static_cast<uint16_t>(msg->tline_rtl) : 0;
  const uint16_t msgType = static_cast<uint16_t>(msg->tline_kind);
  const bool image = msgType == 0 || msgType == 8;
  const uint8_t toBuffer =
      InitializeVOdadBuffer(image ? 0 : 1, static_cast<uint16_t>(record->id), seq);
  if (error.errCode == NoxCache_BufferLimit) return error;
  if (image) {
    AddVOdadSupplementary(subject, nullptr, record, toBuffer, 1);
    if (error.errCode == NoxCache_BufferLimit) return error;
  }
  convertFields(subject, nullptr, record, msg, msgType, toBuffer, changes);
  // This driver consumes the flag itself: it is cleared so that it does not carry over to the next
  // message, and with DUMP_HEX on the whole packed message is printed for diagnosis.
  if (cache->bad_data) {
    cache->bad_data = 0;
    if (cache->log->TraceIsEnabled("DUMP_HEX")) {
      char* packed = msg->Packed();
      if (packed != nullptr)
        cache->log->PrintBuffer(reinterpret_cast<unsigned char*>(packed),
                                static_cast<int>(msg->PackSize(nullptr)));
    }
  }
  // There is no item to hold the list of fields in use, so the converter's own list is cleared
  // instead.
  clearPlaces(touched);
  if (toBuffer && error.ok()) closeBuffer();
  return error.errCode == NoxCache_BufferLimit ? error : result(NoxCache_OK);
}

// Prints the bytes written so far in hex, with a space after 4 bytes and a new line after 32. For
// 40 bytes that is one full line and one of 8 bytes.
void NoxNCG::DumpVOdadBuffer(FILE* out) {
  if (out == nullptr || out_start == nullptr) return;
  const uint32_t n = UsedBytes();
  for (uint32_t i = 0; i < n; ++i) {
    std::fprintf(out, "%02x", static_cast<unsigned char>(out_start[i]));
    if ((i + 1) % 32 == 0)
      std::fputc('\n', out);
    else if ((i + 1) % 4 == 0)
      std::fputc(' ', out);
  }
  // Ends a line that was only partly filled; a multiple of 32 has already ended its own, and an
  // empty buffer prints nothing.
  if (n % 32 != 0) std::fputc('\n', out);
}

}  // namespace nox
}  // namespace qmx
