// The converter to Tline records: configuration, activation and templates,
// the hooks of the cache's insert, the record header, the fill-up of images
// and the buffer limit shared by every conversion.
#include "bus/cache/NoxOCG.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/cache/CacheInternal.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlinePrice.h"
#include "busmsg/tline/TlineRecord.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace {
const char* yesNo(uint8_t v) { return v ? "True" : "False"; }
const char* const kTlineTag = "XX";  // default_tline_tag
}  // namespace

// Registers this converter with the cache. One already registered is deleted, so it must come from
// `new`. If the workspace can't be allocated, `workspace_size` is 0, which makes the next
// resizeWorkspace try again.
NoxOCG::NoxOCG(NoxCache* c) : cache(c) {
  if (cache != nullptr) {
    if (cache->ocg != nullptr && cache->ocg != this) {
      NoxOCG* old = cache->ocg;
      cache->ocg = nullptr;
      delete old;
    }
    cache->ocg = this;
  }
  SyncTraces();
  workspace = static_cast<char*>(std::malloc(tl_buffer_size));
  workspace_size = workspace != nullptr ? tl_buffer_size : 0;
}

NoxOCG::~NoxOCG() {
  // A replaced converter must not clear its successor's registration.
  if (cache != nullptr && cache->ocg == this) cache->ocg = nullptr;
  std::free(workspace);
}

// Copies the log's trace switches; a later change is seen only at the next call, as from Activate.
void NoxOCG::SyncTraces() {
  if (cache != nullptr && cache->log != nullptr) {
    trace_tl_error = cache->log->TraceIsEnabled("REPORT_TL_ERROR") ? 1 : 0;
    trace_bad_publish = cache->log->TraceIsEnabled("REPORT_BAD_PUBLISH_DATA") ? 1 : 0;
    trace_dump_hex = cache->log->TraceIsEnabled("DUMP_HEX") ? 1 : 0;
  } else {
    trace_tl_error = trace_bad_publish = trace_dump_hex = 0;
  }
}

// For settings fixed while the cache is active: the flag then keeps its value. Any nonzero `v` is
// stored as 1.
NoxErr NoxOCG::frozenSet(uint8_t& flag, char v) {
  if (cache != nullptr && cache->Active()) return SetResult(NoxCache_Active);
  flag = v != 0;
  return SetResult(NoxCache_OK);
}

NoxErr NoxOCG::SetFullRowHook(NoxOCGFullRowHook hook, void* closure) {
  full_row_hook = hook;
  full_row_closure = closure;
  return SetResult(NoxCache_OK);
}

// The buffer is borrowed and must stay valid while records are written. A size of 0 or less stores
// null, which InitializeTlineBuffer, endRecord and the fill-ups take as nothing to write.
void NoxOCG::SetOutputBuffer(char* buffer, int size, int messageType) {
  out_buffer = out_cursor = size > 0 ? buffer : nullptr;
  out_size = out_buffer != nullptr ? size : 0;
  out_type = messageType;
}

// The new block is allocated before the old one is freed, so on NoxCache_NoMemory the old
// workspace and its size stay in use. Contents are not carried over.
NoxErr NoxOCG::resizeWorkspace() {
  if (tl_buffer_size != workspace_size) {
    char* p = static_cast<char*>(std::malloc(tl_buffer_size));
    if (p == nullptr) return SetResult(NoxCache_NoMemory);
    // An output buffer on the old workspace follows it.
    if (out_buffer == workspace) SetOutputBuffer(nullptr, 0, out_type);
    // If output went to this block, it is now set to null and SetOutputBuffer has to be called
    // again.
    std::free(workspace);
    workspace = p;
    workspace_size = tl_buffer_size;
  }
  return SetResult(NoxCache_OK);
}

NoxErr NoxOCG::SetTLBufferSize(unsigned long size) {
  if (size == 0 || size > 1000000) return SetResult(NoxCache_BadArgument);
  tl_buffer_size = static_cast<uint32_t>(size);
  return resizeWorkspace();
}

// On an active cache the first group of settings is passed over without an error, while the second
// is read at any time. NoxCache_NoMemory comes from the final resize, after the settings have been
// taken.
NoxErr NoxOCG::ReadCfile(NoxCfileToken* token, const char* name) {
  if (token != nullptr && name != nullptr) token = token->Find(name);
  if (token == nullptr) return SetResult(NoxCache_BadArgument);
  if (cache == nullptr || !cache->Active()) {
    // Starting from the current settings keeps any value that GetChildValues does not write.
    // CONVERT_TO_TLINE and ENABLE_OCG set the same flag.
    char conv = static_cast<char>(convert), restrict = static_cast<char>(restrict_insert),
         toEnum = static_cast<char>(to_enum_index), noTmpl = static_cast<char>(allow_no_template),
         expand = static_cast<char>(allow_expand_flist),
         removeCtl = static_cast<char>(remove_control_fields), sd = static_cast<char>(self_desc),
         b64 = static_cast<char>(base64);
    token->GetChildValues("CONVERT_TO_TLINE", NOX_CFILE_BOOLEAN, &conv, "ENABLE_OCG",
                          NOX_CFILE_BOOLEAN, &conv, "RESTRICT_INSERT",
                          NOX_CFILE_BOOLEAN, & restrict, "TO_ENUMINDEX", NOX_CFILE_BOOLEAN, &toEnum,
                          "ALLOW_NO_TEMPLATE", NOX_CFILE_BOOLEAN, &noTmpl, "ALLOW_EXPAND_FLIST",
                          NOX_CFILE_BOOLEAN, &expand, "REMOVE_CONTROL_FIELDS", NOX_CFILE_BOOLEAN,
                          &removeCtl, "ENABLE_SELFDESC", NOX_CFILE_BOOLEAN, &sd,
                          "ENABLE_BASE64ENCODING", NOX_CFILE_BOOLEAN, &b64, NOX_CFILE_END);
    convert = conv != 0;
    restrict_insert = restrict != 0;
    to_enum_index = toEnum != 0;
    allow_no_template = noTmpl != 0;
    allow_expand_flist = expand != 0;
    remove_control_fields = removeCtl != 0;
    self_desc = sd != 0;
    base64 = b64 != 0;
  }
  int size = static_cast<int>(tl_buffer_size);
  char fullRow = static_cast<char>(full_row_update), noRipple = static_cast<char>(no_ripple_fields),
       date = static_cast<char>(date_conversion), time = static_cast<char>(time_conversion),
       sdRipple = static_cast<char>(selfdesc_ripple),
       lumeOff = static_cast<char>(lume_conversion_off);
  token->GetChildValues("TL_BUFSIZE", NOX_CFILE_INT, &size, "FULL_ROW_UPDATE", NOX_CFILE_BOOLEAN,
                        &fullRow, "NO_RIPPLE_FIELDS", NOX_CFILE_BOOLEAN, &noRipple,
                        "DO_DATE_CONVERSION", NOX_CFILE_BOOLEAN, &date, "DO_TIME_CONVERSION",
                        NOX_CFILE_BOOLEAN, &time, "ALLOW_SELFDESC_RIPPLE", NOX_CFILE_BOOLEAN,
                        &sdRipple, "DISABLE_LUME_CONVERSION", NOX_CFILE_BOOLEAN, &lumeOff,
                        NOX_CFILE_END);
  full_row_update = fullRow != 0;
  no_ripple_fields = noRipple != 0;
  date_conversion = date != 0;
  time_conversion = time != 0;
  selfdesc_ripple = sdRipple != 0;
  lume_conversion_off = lumeOff != 0;
  // A size out of range falls back instead of failing as in SetTLBufferSize: 0 and 2000000 both
  // give 16000.
  tl_buffer_size = size <= 0 || size > 1000000 ? 16000u : static_cast<uint32_t>(size);
  return resizeWorkspace();
}

NoxErr NoxOCG::TraceConfig() {
  if (cache != nullptr && cache->log != nullptr) {
    NoxLog* l = cache->log;
    l->Print("  Convert to tline        = %s\n", yesNo(convert));
    l->Print("  Full row update         = %s\n", yesNo(full_row_update));
    l->Print("  No ripple fields        = %s\n", yesNo(no_ripple_fields));
    l->Print("  To enum index           = %s\n", yesNo(to_enum_index));
    l->Print("  Allow no template       = %s\n", yesNo(allow_no_template));
    l->Print("  Do date conversion      = %s\n", yesNo(date_conversion));
    l->Print("  Do time conversion      = %s\n", yesNo(time_conversion));
    l->Print("  Disable LUME conversion = %s\n", yesNo(lume_conversion_off));
    l->Print("  Enable Base64 encoding  = %s\n", yesNo(base64));
  }
  return SetResult(NoxCache_OK);
}

// With conversion off this succeeds without building anything. Templates are built only if
// `fromDatabase` is 0 and the cache has `tline_with_flist` set.
NoxErr NoxOCG::Activate(unsigned long fromDatabase, NoxCache* c) {
  if (c == nullptr || c != cache) return SetResult(NoxCache_BadArgument);
  if (!convert) return SetResult(NoxCache_OK);
  SyncTraces();
  if (fromDatabase == 0 && cache->tline_with_flist) {
    NoxErr r = BuildTLTemplates(cache->ostr_flist_file);
    if (!r.ok()) return r;
  }
  return SetResult(NoxCache_OK);
}

// Notes a template's index in its field list entry, where AllowToConvert and GetTLPackSize look
// for it. The file name is not used, and a template that can't be built is skipped without an
// error.
NoxErr NoxOCG::BuildTLTemplates(const char*) {
  NoxFList* fl = cache->flist;
  for (uint32_t i = 0; fl != nullptr && i < fl->count; ++i) {
    FieldListEntry& e = fl->entries[i];
    const char* recName = fl->Name(e.record);
    // An entry whose list number already has a template is passed over, its `template_rid`
    // untouched.
    if (fl->GetTLineRid(cache, e.flist) != nullptr) {
      NOXCACHE_TRACE(cache, "REPORT_FLIST_WARNING",
                     "Existing TickerLine template for FLIST %d.  Ignore RECORD %s (%u)\n", e.flist,
                     recName, static_cast<unsigned>(e.rec_type));
      continue;
    }
    NoxCacheRid* r = fl->BuildTLineTemplate(cache, recName, e.rec_type, e.flist, tl_buffer_size,
                                            remove_control_fields, allow_expand_flist);
    if (r == nullptr) continue;
    // Index 0 stands for no template wherever `template_rid` is tested.
    e.template_rid = cache->RidIndex(r);
    NOXCACHE_TRACE(cache, "REPORT_FLIST_DETAIL",
                   "Generate RID %u of TL template %d for RECORD %s (%u)\n", e.template_rid,
                   e.flist, recName, static_cast<unsigned>(e.rec_type));
  }
  return SetResult(NoxCache_OK);
}

NoxErr NoxOCG::Info(char buffer, char maps, char templates, char flistInfo) {
  NoxLog* l = cache->log;
  // The leader is off for the tables and restored before the field list prints its own report.
  const int leader = l->SetUseLeader(0);
  l->Print("\nNox OCG Information:");
  l->Print("\n--------------------\n\n");
  if (buffer) l->Print("Workspace TL buffer: size=%d\n", static_cast<int>(workspace_size));
  if (maps) {
    l->Print("\nQF->TL Maps\n");
    for (uint32_t id = 0; cache->lume_dict != nullptr && id <= cache->lume_dict_count; ++id) {
      if (cache->LumeEntry(id) == nullptr) continue;
      NoxCacheFid* qf = cache->LumeFid(id);
      if (qf == nullptr || qf->mapped_tline_fid == 0) continue;
      NoxCacheFid* tl = cache->TlineFid(qf->mapped_tline_fid);
      if (tl == nullptr) continue;
      l->Print(" Field %s [%d] to %s [%d]\n", cache->Name(qf->name),
               static_cast<int>(cache->FidIndex(qf)), cache->Name(tl->name),
               static_cast<int>(cache->FidIndex(tl)));
    }
    l->Print("QF->TL Maps end\n");
  }
  if (templates && cache->flist != nullptr) {
    l->Print("\nTL Templates (count = %d)\n", static_cast<int>(cache->flist->count));
    for (uint32_t i = 0; i < cache->flist->count; ++i)
      if (cache->flist->entries[i].template_rid != 0)
        l->Print(" [%4u] rid=%u\n", i, cache->flist->entries[i].template_rid);
    l->Print("TL Templates end\n");
  }
  l->SetUseLeader(leader);
  if (flistInfo && cache->flist != nullptr) cache->flist->Info(cache, 1, 1);
  return SetResult(NoxCache_OK);
}

// --- insert hooks ---

char NoxOCG::AllowToConvert(const char*, NoxCacheRid* rid) {
  FieldListEntry* e = rid != nullptr && cache->flist != nullptr
                          ? cache->flist->EntryOfRecType(static_cast<uint32_t>(rid->id))
                          : nullptr;
  if (e != nullptr && e->template_rid != 0) return 1;
  return static_cast<char>(allow_no_template);
}

// With a template the size is the stored one and `tlineRid` receives the template; otherwise it is
// worked out from the field list and `tlineRid` stays null. 0 means that no size can be given.
unsigned long NoxOCG::GetTLPackSize(const char*, NoxCacheRid* rid, NoxCacheRid** tlineRid) {
  if (tlineRid != nullptr) *tlineRid = nullptr;
  if (rid == nullptr || cache->flist == nullptr) return 0;
  FieldListEntry* e = cache->flist->EntryOfRecType(static_cast<uint32_t>(rid->id));
  if (e != nullptr && e->template_rid != 0 && e->template_rid < cache->rid_count) {
    NoxCacheRid* t = cache->Rid(e->template_rid);
    if (tlineRid != nullptr) {
      // The update map is built on first need, just for callers that ask for the template. A
      // failure leaves `tlineRid` null.
      if (t->update_map == nullptr && !cache->BuildFidToFlistMap(t).ok()) return 0;
      *tlineRid = t;
    }
    return t->size;
  }
  // BuildCacheMsg uses the same two settings; if they differed, the size would not match the
  // record it lays out.
  return cache->flist->GetPackSizeTLine(cache, static_cast<uint16_t>(rid->id),
                                        cache->tline_as_string, remove_control_fields);
}

NoxErr NoxOCG::BuildCacheMsg(NoxCacheMsg* item, NoxCacheRid* rid) {
  if (item == nullptr || rid == nullptr) return SetResult(NoxCache_BadArgument);
  last = cache->flist->BuildTLineCacheMsg(cache, item, static_cast<uint16_t>(rid->id),
                                          cache->tline_as_string, remove_control_fields);
  return last;
}

// Blanks the fields by the template's layout: a delta byte if kept, the value, and a hint byte for
// INT and REAL. A 4-byte INT with `keep_delta_fids` takes 1 + 4 + 1 = 6 bytes.
NoxErr NoxOCG::ResetCacheMsg(NoxCacheMsg* item, NoxCacheRid* tlineRid) {
  if (item == nullptr || tlineRid == nullptr) return SetResult(NoxCache_BadArgument);
  const char* end = reinterpret_cast<char*>(item->entry) + item->entry->allocated;
  for (uint32_t i = 0; i < tlineRid->num_fields; ++i) {
    const NoxCacheFlist& fl = cache->flist_array[tlineRid->first + i];
    if (fl.fid == 0 || fl.fid >= cache->fid_count) continue;
    NoxCacheFid* f = &cache->fid_array[fl.fid];
    char* p = item->data_start + fl.offset;
    if (cache->keep_delta_fids) *p++ = 0;
    uint32_t n = f->type == NOXMSG_INT    ? (f->size == 8 ? 8 : 4)
                 : f->type == NOXMSG_REAL ? 8
                                          : f->size;
    const bool hint = f->type == NOXMSG_INT || f->type == NOXMSG_REAL;
    if (p + n + (hint ? 1 : 0) > end) break;  // a record larger than the block
    std::memset(p, 0, n);
    if (f->type == NOXMSG_REAL) NoxMsg::SetF64(p, 0.0);
    // 127 marks a blank number, which FillImageTlineBin prints as "+0" or "+0.0".
    if (hint) p[n] = 127;
  }
  return SetResult(NoxCache_OK);
}

// --- record text ---

int NoxOCG::InitializeTlineBuffer(const char* subject, long messageType, int flistNumber,
                                  unsigned long recordType) {
  // endRecord takes this 0 as the sign that no record was begun.
  if (out_buffer == nullptr) return 0;
  full_row_flag = full_row_hook != nullptr && recordType != 0 &&
                  full_row_hook(cache, subject, recordType, full_row_closure) != 0;
  last_partial = nullptr;
  ripple_rewind = nullptr;
  ripple_expected = 0;
  ripple_steps = 0;
  // Clears the places of the last record's fields; a leftover `out_place` would make the fill-ups
  // skip a field as already written.
  emptyList(written);
  int code;
  bool trailerList = false, trailerZero = true;
  // The message type picks the code and what follows the symbol: list number and 0 for verify and
  // image, nothing for drop, a 0 for the rest. Types not named count as updates.
  switch (messageType) {
    case 0:
    case 6:
    case 10:
      code = NOXOCG_VERIFY;
      trailerList = true;
      break;
    case 8:
    case 13:
    case 24:
      code = NOXOCG_IMAGE;
      trailerList = true;
      break;
    case 2:
      code = NOXOCG_CORRECT;
      break;
    case 3:
      code = NOXOCG_CLOSING;
      break;
    case 4:
    case 11:
      code = NOXOCG_DROP;
      trailerZero = false;
      break;
    default:
      code = NOXOCG_UPDATE;
      break;
  }
  char symbol[256];
  NoxCache::ConvertSymbol(subject != nullptr ? subject : "", symbol, sizeof symbol);
  char trailer[32] = "";
  if (trailerList)
    std::snprintf(trailer, sizeof trailer, "%c%d%c0", TLINE_US, flistNumber, TLINE_US);
  else if (trailerZero)
    std::snprintf(trailer, sizeof trailer, "%c0", TLINE_US);
  // The header never takes the room the record's end mark needs.
  const int n = std::snprintf(out_buffer, static_cast<size_t>(out_size), "%c%d%c%s%c%s%s", TLINE_FS,
                              code, TLINE_US, kTlineTag, TLINE_GS, symbol, trailer);
  // snprintf returns the length the whole header needs, even if cut. With `out_size` 100, 98
  // characters pass and 99 fail; the cursor then goes back to the start.
  if (n < 0 || n >= out_size - 1) {
    out_cursor = out_buffer;
    return -1;
  }
  out_cursor = out_buffer + n;
  return code;
}

// The sum is taken in 64 bits and can't wrap; a buffer smaller than the margin takes no entry. A
// refusal is logged, sets `bad_data` and leaves the cursor alone. `what` follows "done" directly
// in the message, so it starts with a blank.
bool NoxOCG::limitReached(uint32_t adding, const char* subject, const char* what) {
  const int64_t used = out_cursor - out_buffer;
  if (used + adding <= static_cast<int64_t>(out_size) - NOXOCG_MARGIN) return false;
  cache->log->PrintErr(2, 0,
                       "\nOCG reaches the buffer limit (%d bytes)\nno more TL conversion will be "
                       "done%s.\nSubject=%s\n",
                       static_cast<int>(used), what, orNull(subject, "<null>"));
  cache->bad_data = 1;
  return true;
}

// Writes RS, FID, US and the value, then zero bytes up to `padTo`: 3 characters with `padTo` 8
// take 8 bytes, 10 characters stay 10. On false the cursor, `target` and `list` are unchanged.
bool NoxOCG::appendEntry(int16_t fid, const char* value, uint32_t length, const char* subject,
                         const char* what, NoxCacheFid* target, NoxCacheFid*& list, bool chain,
                         uint32_t padTo) {
  char head[16];
  const int h = std::snprintf(head, sizeof head, "%c%d%c", TLINE_RS, fid, TLINE_US);
  // The room is tested before the entry, so no entry is written past the
  // buffer, however long its value.
  const uint32_t total = length > padTo ? length : padTo;
  if (limitReached(static_cast<uint32_t>(h) + total, subject, what)) return false;
  std::memcpy(out_cursor, head, static_cast<size_t>(h));
  out_cursor += h;
  if (target != nullptr) {
    // A field is linked once per record; a second link would overwrite its `template_next` and cut
    // off the fields behind it.
    if (chain && target->out_place == nullptr) {
      target->template_next = list;
      list = target;
    }
    // This points at the value behind the US, and marks the field as written for the fill-ups.
    target->out_place = out_cursor;
  }
  if (length > 0) std::memcpy(out_cursor, value, length);
  if (total > length) std::memset(out_cursor + length, 0, total - length);
  out_cursor += total;
  return true;
}

// The walk over a Tline record relies on this closing FS to stop.
void NoxOCG::endRecord(int recordCode) {
  if (recordCode == 0 || out_buffer == nullptr) return;
  if (out_cursor < out_buffer + out_size) *out_cursor++ = static_cast<char>(TLINE_FS);
}

// Clears link and place so that the fields can be linked again in the next record; the successor
// is read before the link is cleared.
void NoxOCG::emptyList(NoxCacheFid*& list) {
  for (NoxCacheFid* f = list; f != nullptr;) {
    NoxCacheFid* n = f->template_next;
    f->out_place = nullptr;
    f->template_next = nullptr;
    f = n;
  }
  list = nullptr;
}

// The first four control slots hold Lume FIDs, while buildPlan compares the next four with Tline
// FIDs. FID 0 would match a slot that holds 0, so it is turned away first.
bool NoxOCG::isControl(uint16_t lumeFid) const {
  if (cache->flist == nullptr || lumeFid == 0) return false;
  // The slots are signed 16-bit: 40000 is stored as -25536 and would not match without the cast.
  for (int k = 0; k < 4; ++k)
    if (lumeFid == static_cast<uint16_t>(cache->flist->control[k])) return true;
  return false;
}

int NoxOCG::flistOfRecord(NoxCacheRid* rid) {
  if (rid == nullptr || cache->flist == nullptr) return 0;
  FieldListEntry* e = cache->flist->EntryOfRecType(static_cast<uint32_t>(rid->id));
  return e != nullptr ? e->flist : 0;
}

// Completes an image with cached fields not yet in the record; fields without a Tline FID are left
// out. `status` becomes -1 when the buffer is full, and a negative status on entry makes the call
// do nothing.
void NoxOCG::FillImageTlineStr(NoxCacheMsg* item, int& status) {
  if (out_buffer == nullptr || status < 0) return;
  NoxCacheField fc(item);
  for (int r = fc.First(); r == 0; r = fc.Next()) {
    NoxCacheFid* f = fc.entry;
    if (f == nullptr || f->out_place != nullptr || f->tline_fid == 0) continue;
    uint32_t length = f->size;
    // A NUL in the last byte means the text can be shorter than the field: "12.5" in 8 bytes gives
    // 4. Otherwise the full size is written.
    if (f->size > 0 && fc.value[f->size - 1] == 0)
      length = static_cast<uint32_t>(strnlen(fc.value, f->size));
    if (!appendEntry(f->tline_fid, fc.value, length, item->subject, " (string)", nullptr, written,
                     false, 0)) {
      status = -1;
      return;
    }
  }
}

// Does the same for binary values, turning numbers back into text. Types other than STRING, INT,
// UINT and REAL are copied as raw bytes at full size.
void NoxOCG::FillImageTlineBin(NoxCacheMsg* item, int& status) {
  if (out_buffer == nullptr || status < 0) return;
  NoxCacheField fc(item);
  char text[NOX_TLINE_PRICE_TEXT_MAX];
  for (int r = fc.First(); r == 0; r = fc.Next()) {
    NoxCacheFid* f = fc.entry;
    if (f == nullptr || f->out_place != nullptr || f->tline_fid == 0) continue;
    const char* value = fc.value;
    uint32_t length = f->size;
    if (f->type == NOXMSG_STRING) {
      if (f->size > 0 && value[f->size - 1] == 0)
        length = static_cast<uint32_t>(strnlen(value, f->size));
    } else if (f->type == NOXMSG_INT || f->type == NOXMSG_UINT) {
      if (static_cast<uint8_t>(value[f->size]) == 127) {
        std::strcpy(text, "+0");
      } else {
        const int64_t v = (f->size == 1 || f->size == 2 || f->size == 4 || f->size == 8)
                              ? loadBeSigned(value, f->size)
                              : 0;
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
      }
      // `value` now points at `text`, which appendEntry copies before the next field reuses it.
      value = text;
      length = static_cast<uint32_t>(std::strlen(text));
    } else if (f->type == NOXMSG_REAL) {
      const uint8_t hint = static_cast<uint8_t>(value[f->size]);
      if (hint == 127) {
        std::strcpy(text, "+0.0");
      } else {
        const double v = (f->size == 4 || f->size == 8) ? loadBeReal(value, f->size) : 0.0;
        NoxMsg::FormatTlinePrice(v, hint, reinterpret_cast<unsigned char*>(text));
      }
      value = text;
      length = static_cast<uint32_t>(std::strlen(text));
    }
    if (!appendEntry(f->tline_fid, value, length, item->subject, " (binary)", nullptr, written,
                     false, 0)) {
      status = -1;
      return;
    }
  }
}

// Completes an image without cached values: mapped Tline fields not yet in the record are added as
// empty entries. The mapped index finds the field whose place is tested, the mapped FID goes into
// the text, and both have to be set.
void NoxOCG::FillImageTline(const char* subject, NoxCacheRid* rid, int& status) {
  if (out_buffer == nullptr || status < 0 || rid == nullptr) return;
  for (uint32_t i = 0; i < rid->num_fields; ++i) {
    const NoxCacheFlist& fl = cache->flist_array[rid->first + i];
    if (fl.fid == 0 || fl.fid >= cache->fid_count) continue;
    NoxCacheFid* qf = &cache->fid_array[fl.fid];
    if (remove_control_fields && isControl(qf->lume_fid)) continue;
    if (qf->mapped_tline_fid == 0 || qf->mapped_tline_index == 0 ||
        qf->mapped_tline_index >= cache->fid_count)
      continue;
    NoxCacheFid* tl = &cache->fid_array[qf->mapped_tline_index];
    if (tl->out_place != nullptr) continue;
    if (!appendEntry(qf->mapped_tline_fid, nullptr, 0, subject, " (string)", nullptr, written,
                     false, 0)) {
      status = -1;
      return;
    }
  }
}

// Changes ASCII letters only and returns the place of the NUL in `dst`: "abC" gives "ABC" and
// `dst` + 3. `dst` needs room for text and NUL, and may be `src` itself.
char* nox_to_upper(const char* src, char* dst) {
  for (; *src != 0; ++src, ++dst) *dst = (*src >= 'a' && *src <= 'z') ? *src - 'a' + 'A' : *src;
  *dst = 0;
  return dst;
}

char* nox_to_lower(const char* src, char* dst) {
  for (; *src != 0; ++src, ++dst) *dst = (*src >= 'A' && *src <= 'Z') ? *src - 'A' + 'a' : *src;
  *dst = 0;
  return dst;
}

}  // namespace nox
}  // namespace qmx
