// Tline text application in string form: the bounded field parser, the plain
// and alphanumeric value appliers, ripple fields, record templates with their
// expansion, and per-item templates.
#include <cstdlib>
#include <cstring>

#include "bus/cache/CacheInternal.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlineRecord.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace {
const char kNotInItem[] = "Skipping update for field since not in initial cached message";
const char kDleAtEnd[] = "Incomplete GPQX-expanded octet (end-of-field).";
const char kTruncated[] = "Data went beyond end of field, causing truncation.";
const char kBadCsi[] = "Unknown CSI sequence";
const char kRepeatPast[] = "RREP sequence went beyond end of field, causing truncation.";
const char kRepeatNone[] = "RREP sequence has no character to repeat";
const char kCursorPast[] = "RHPA sequence moved cursor beyond end of field";
const char kTooLong[] = "Data in field is longer than data dictionary definition";

bool noRippleType(uint16_t msgType) { return msgType == 0 || msgType == 2 || msgType == 8; }
}  // namespace

// --- parser ---

void NoxTlineParser::moveToNextRS() {
  while (pos != nullptr && pos < end && static_cast<unsigned char>(*pos) != TLINE_RS &&
         static_cast<unsigned char>(*pos) != TLINE_FS)
    ++pos;
}

namespace {
// A value of an update: its bytes up to the separator that ends it, and
// whether it holds a byte below 0x20 that is not a separator (a NUL, or
// the escape of an alphanumeric sequence).
struct TlineText {
  const char* at;
  uint32_t n;
  bool control;
};

// The value at `v`, which a separator ends.
TlineText textOf(const char* v) {
  TlineText t{v, 0, false};
  for (;; ++t.n) {
    const unsigned char c = static_cast<unsigned char>(v[t.n]);
    if (c >= 0x20) continue;
    if (isTlineSeparator(c)) break;
    t.control = true;
  }
  return t;
}

// parseNextField, also telling whether the value holds control bytes, so
// that the value is scanned once.
inline int parseField(NoxTlineParser& p, int32_t& fid, TlineText& text) {
  fid = 0;
  text = TlineText{nullptr, 0, false};
  const char* const end = p.end;
  if (p.pos == nullptr || p.pos >= end || static_cast<unsigned char>(*p.pos) != TLINE_RS) return 1;
  const char* q = p.pos + 1;
  bool negative = false;
  if (q < end && *q == '-') {
    negative = true;
    ++q;
  }
  const char* digits = q;
  int64_t n = 0;
  while (q < end && *q >= '0' && *q <= '9') {
    if (n < 10000000) n = n * 10 + (*q - '0');
    ++q;
  }
  if (q == digits || q >= end || static_cast<unsigned char>(*q) != TLINE_US || n == 0) {
    p.error = 7;
    return 0;
  }
  const char* v = q + 1;
  const char* e = v;
  bool control = false;
  for (;; ++e) {
    if (e >= end) {  // no separator before the message ends
      p.error = 7;
      return 0;
    }
    const unsigned char c = static_cast<unsigned char>(*e);
    if (c >= 0x20) continue;
    if (isTlineSeparator(c)) break;
    control = true;
  }
  fid = static_cast<int32_t>(negative ? -n : n);
  text = TlineText{v, static_cast<uint32_t>(e - v), control};
  p.pos = v;
  return 1;
}

// Moves past a value to the next field (or the record's end).
inline void nextField(NoxTlineParser& p, const TlineText& text) {
  p.pos = text.at + text.n;
  const unsigned char c = static_cast<unsigned char>(*p.pos);
  if (c != TLINE_RS && c != TLINE_FS) p.moveToNextRS();
}
}  // namespace

int NoxTlineParser::parseNextField(int32_t& fid, const char*& value, const char*& valueEnd) {
  TlineText text;
  const int r = parseField(*this, fid, text);
  value = text.at;
  valueEnd = text.at != nullptr ? text.at + text.n : nullptr;
  return r;
}

// --- appliers ---

void NoxCacheMsg::reportCacheError(const char* text, NoxMsg_tline* dict, const char* role) {
  NOXCACHE_TRACE(cache, role,
                 "\nTickerline caching error for\n Subject: %s\n Fid Name: %s\n Error: %s\n",
                 orNull(subject, "<null>"), dict != nullptr ? orNull(dict->name, "") : "", text);
  cache->bad_data = 1;
}

int NoxCacheMsg::applyTlineData(char* slot, const char* value, uint32_t width, NoxMsg_tline* dict) {
  return copyTlineData(slot, value, textOf(value).n, width, dict);
}

int NoxCacheMsg::copyTlineData(char* slot, const char* value, uint32_t n, uint32_t width,
                               NoxMsg_tline* dict) {
  // The value up to the field's width, then a NUL when it is shorter (and
  // in the field's last byte); a longer value is cut and reported.
  const uint32_t written = n < width ? n : width;
  copyBytes(slot, value, written);
  if (written < width) {
    slot[written] = 0;
    slot[width - 1] = 0;
  }
  if (n > width) reportCacheError(kTooLong, dict, "REPORT_TRUNCATE");
  return static_cast<int>(n);
}

int NoxCacheMsg::applyTlineAlphanumeric(char* slot, const char* value, uint32_t width,
                                        NoxMsg_tline* dict) {
  enum State { kText, kEsc, kCharset, kCsi, kRepeatOne, kRepeatTwo, kRepeatTwoSecond };
  State state = kText;
  uint32_t w = 0, n = 0;
  int mode = 0;
  uint32_t number = 0;
  int last = -1;
  bool positioned = false, badCsi = false, stop = false;
  unsigned char pairFirst = 0;
  auto fail = [&](const char* text, const char* role) {
    reportCacheError(text, dict, role);
    stop = true;
  };
  auto put = [&](unsigned char c) {
    if (w >= width) {
      fail(kTruncated, "REPORT_TRUNCATE");
      return false;
    }
    slot[w++] = static_cast<char>(c);
    return true;
  };
  auto putRun = [&](const unsigned char* bytes, uint32_t count, uint32_t times) {
    for (uint32_t t = 0; t < times; ++t) {
      if (w + count > width) {
        fail(kRepeatPast, "BAD_MSG_DATA");
        return;
      }
      for (uint32_t i = 0; i < count; ++i) slot[w++] = static_cast<char>(bytes[i]);
    }
  };
  while (!stop) {
    unsigned char c = static_cast<unsigned char>(value[n]);
    if (isTlineSeparator(c)) break;
    ++n;
    if (mode == 2 && c == 0x10 && state == kText) {
      const unsigned char d = static_cast<unsigned char>(value[n]);
      if (isTlineSeparator(d)) {
        fail(kDleAtEnd, "BAD_MSG_DATA");
        break;
      }
      ++n;
      c = static_cast<unsigned char>(d - 64);
    }
    switch (state) {
      case kText:
        if (c == 0x1B) {
          state = kEsc;
        } else if (c == 0x9B && mode == 0) {
          number = 0;
          state = kCsi;
        } else if (put(c)) {
          last = c;
        }
        break;
      case kEsc:
        if (c == '[') {
          number = 0;
          state = kCsi;
        } else if (c == '%') {
          state = kCharset;
        } else {
          if (w + 2 > width) {
            fail(kTruncated, "REPORT_TRUNCATE");
          } else {
            slot[w++] = 0x1B;
            slot[w++] = static_cast<char>(c);
          }
          last = -1;
          state = kText;
        }
        break;
      case kCharset:
        if (c == '0') mode = 1;
        if (c == '1') mode = 2;
        if (w + 3 > width) {
          fail(kTruncated, "REPORT_TRUNCATE");
        } else {
          slot[w++] = 0x1B;
          slot[w++] = '%';
          slot[w++] = static_cast<char>(c);
        }
        last = -1;
        state = kText;
        break;
      case kCsi:
        if (c >= '0' && c <= '9') {
          if (number < 1000000) number = number * 10 + (c - '0');
        } else if (c == '`' || c == 'x') {
          if (number >= width) {
            fail(kCursorPast, "BAD_MSG_DATA");
          } else {
            w = number;
            positioned = true;
          }
          if (c == '`') last = -1;
          if (c == 'x') mode = 2;
          state = kText;
        } else if (c == 'b') {
          if (last < 0) {
            fail(kRepeatNone, "BAD_MSG_DATA");
          } else {
            const unsigned char ch = static_cast<unsigned char>(last);
            putRun(&ch, 1, number);
          }
          last = -1;
          state = kText;
        } else if (c == 'v') {
          state = kRepeatOne;
        } else if (c == 'w') {
          state = kRepeatTwo;
        } else {
          fail(kBadCsi, "BAD_MSG_DATA");
          badCsi = true;
        }
        break;
      case kRepeatOne:
        putRun(&c, 1, number);
        state = kText;
        break;
      case kRepeatTwo:
        pairFirst = c;
        state = kRepeatTwoSecond;
        break;
      case kRepeatTwoSecond: {
        const unsigned char pair[2] = {pairFirst, c};
        putRun(pair, 2, number);
        state = kText;
        break;
      }
    }
  }
  // The rest of a stopped value is skipped up to its separator.
  while (!isTlineSeparator(static_cast<unsigned char>(value[n]))) ++n;
  if (width == 0) return static_cast<int>(n);
  if (badCsi) {
    slot[0] = 0;
    slot[width - 1] = 0;
  } else if (!positioned && w < width) {
    slot[w] = 0;
    if (mode == 2 && w + 1 < width) slot[w + 1] = 0;
    slot[width - 1] = 0;
  }
  return static_cast<int>(n);
}

namespace {
// Applies a value through the right applier, under delta processing through
// the scratch area; true when the slot changed.
bool applyValueAny(NoxCacheMsg* item, char* slot, const TlineText& v, uint32_t width,
                   NoxMsg_tline* dict, int& consumed) {
  NoxCache* c = item->cache;
  const bool alpha = dict->type == NOXMSG_STRING && dict->hint == 0;
  if (!c->delta_processing || width > NOXCACHE_TLINE_SCRATCH) {
    consumed = alpha ? item->applyTlineAlphanumeric(slot, v.at, width, dict)
                     : item->copyTlineData(slot, v.at, v.n, width, dict);
    return true;
  }
  if (!alpha && width != 0) {
    // A plain value is compared with the slot in place: the slot would read
    // the same (as text, or over its whole width when the value fills it)
    // exactly when these bytes match. Values holding a NUL take the scratch
    // path below.
    const uint32_t n = v.n;
    const uint32_t m = n < width ? n : width;
    if (!v.control || std::memchr(v.at, 0, m) == nullptr) {
      const bool same =
          n >= width ? sameBytes(slot, v.at, width) : sameBytes(slot, v.at, n) && slot[n] == 0;
      if (!same) {
        consumed = item->copyTlineData(slot, v.at, n, width, dict);
        return true;
      }
      if (n > width) item->reportCacheError(kTooLong, dict, "REPORT_TRUNCATE");
      consumed = static_cast<int>(n);
      return false;
    }
  }
  char* scratch = c->parser->scratch;
  std::memcpy(scratch, slot, width);
  consumed = alpha ? item->applyTlineAlphanumeric(scratch, v.at, width, dict)
                   : item->copyTlineData(scratch, v.at, v.n, width, dict);
  bool same;
  if (width == 0)
    same = true;
  else if (scratch[width - 1] != 0)
    same = std::memcmp(scratch, slot, width) == 0;
  else
    same = std::strncmp(scratch, slot, width) == 0;
  if (same) return false;
  std::memcpy(slot, scratch, width);
  return true;
}

// applyValueAny, with the common case in line: a plain value without
// control bytes that fits its slot.
[[gnu::always_inline]] inline bool applyValue(NoxCacheMsg* item, char* slot, const TlineText& v,
                                              uint32_t width, NoxMsg_tline* dict, int& consumed) {
  const uint8_t delta = item->cache->delta_processing;
  const uint32_t n = v.n;
  if ((dict->type == NOXMSG_STRING && dict->hint == 0) || v.control || width == 0 || n > width ||
      (delta && width > NOXCACHE_TLINE_SCRATCH))
    return applyValueAny(item, slot, v, width, dict, consumed);
  consumed = static_cast<int>(n);
  if (delta &&
      (n == width ? sameBytes(slot, v.at, width) : sameBytes(slot, v.at, n) && slot[n] == 0))
    return false;
  copyBytes(slot, v.at, n);
  if (n < width) {
    slot[n] = 0;
    slot[width - 1] = 0;
  }
  return true;
}

// Copies the text of a source slot into a ripple target slot; true when the
// target changed.
bool rippleCopy(NoxCache* c, char* target, uint32_t targetWidth, const char* source,
                uint32_t sourceWidth) {
  char tmp[NOXCACHE_TLINE_SCRATCH];
  char* buf = targetWidth <= sizeof tmp ? tmp : static_cast<char*>(std::malloc(targetWidth));
  if (buf == nullptr) return false;
  const uint32_t n = sourceWidth < targetWidth ? sourceWidth : targetWidth;
  std::memcpy(buf, source, n);
  std::memset(buf + n, 0, targetWidth - n);
  bool changed = true;
  if (c->delta_processing) {
    changed = std::memcmp(buf, target, targetWidth) != 0;
    if (changed) std::memcpy(target, buf, targetWidth);
  } else {
    const char* nul = static_cast<const char*>(std::memchr(buf, 0, targetWidth));
    const uint32_t len = nul != nullptr ? static_cast<uint32_t>(nul - buf) + 1 : targetWidth;
    std::memcpy(target, buf, len);
  }
  if (buf != tmp) std::free(buf);
  return changed;
}
}  // namespace

// Puts the field being written on the ripple chain of the update (without a
// trace when it is there already), so a chain that comes back to it ends.
static void startRipple(NoxCacheMsg* item, NoxCacheFid* source) {
  if (source->rippling) return;
  source->rippling = 1;
  source->template_next = item->template_list;
  item->template_list = source;
}

// Takes a ripple target onto the chain of the current update; false (with
// a trace) when the chain came back to it.
static bool enterRipple(NoxCacheMsg* item, NoxCacheFid* target, NoxMsg_tline* from) {
  if (target->rippling) {
    NOXCACHE_TRACE(
        item->cache, "BAD_FIELD_DATA",
        "\nRipple chain from field %s comes back to field %s; the chain is cut.\nSubject=%s\n",
        orNull(from->name, ""), item->cache->Name(target->name), orNull(item->subject, "<null>"));
    item->cache->bad_data = 1;
    return false;
  }
  target->rippling = 1;
  target->template_next = item->template_list;
  item->template_list = target;
  return true;
}

// Ripples the current text of a record-template field into its ripple field
// (which first ripples its own), so a chain shifts from its far end.
static bool rippleRecord(NoxCacheMsg* item, NoxCacheRid* record, NoxMsg_tline* dict,
                         const char* sourceSlot, uint32_t sourceWidth) {
  NoxCache* c = item->cache;
  NoxMsg_tline* rdict = tlineEntryOf(c, dict->ripple);
  NoxCacheFid* rentry = tlineFidOf(c, dict->ripple);
  if (rdict == nullptr || rentry == nullptr) return false;
  const uint32_t index = c->FidIndex(rentry);
  const uint32_t at = index < record->update_map_count ? record->update_map[index] : 0;
  if (at == 0) return false;
  if (!enterRipple(item, rentry, dict)) return false;
  char* slot = item->data_start + c->flist_array[at].offset + (c->keep_delta_fids ? 1 : 0);
  if (rdict->ripple != 0) rippleRecord(item, record, rdict, slot, rentry->size);
  return rippleCopy(c, slot, rentry->size, sourceSlot, sourceWidth);
}

namespace {
// Writes a value into its field of a record-template item whose entry (mark
// byte, then slot) starts `offset` bytes into the record image.
inline int updateRecordSlot(NoxCacheMsg* item, NoxMsg_tline* dict, NoxCacheFid* fentry,
                            NoxCacheRid* rec, uint32_t offset, const TlineText& value,
                            NoxMsg* changes, int& changed, uint16_t msgType, uint8_t second) {
  NoxCache* c = item->cache;
  char* base = item->data_start + offset;
  char* slot = base + (c->keep_delta_fids ? 1 : 0);
  if (!second && dict->ripple != 0 && !noRippleType(msgType)) {
    startRipple(item, fentry);
    if (rippleRecord(item, rec, dict, slot, fentry->size)) changed = 1;
  }
  int consumed = 0;
  const bool did = applyValue(item, slot, value, fentry->size, dict, consumed);
  if (c->keep_delta_fids && c->set_delta_fids && (did || changed)) *base = static_cast<char>(0x80);
  if (changes != nullptr) item->ReportChange(changes, dict->name, did ? 1 : 0);
  if (!second) fentry->value_pos = nullptr;
  return consumed;
}

// Whether a plan still holds for the cache's layout and Tline dictionary;
// when it does not, it is emptied and stamped for a rebuild.
bool planHolds(NoxCache* c, TlineRecordPlan& p) {
  const uint64_t dictGeneration = c->tl_dict->Generation();
  if (p.built && p.layout_generation == c->layout_generation && p.dict == c->tl_dict &&
      p.dict_generation == dictGeneration)
    return true;
  p.built = 1;
  p.layout_generation = c->layout_generation;
  p.dict = c->tl_dict;
  p.dict_generation = dictGeneration;
  p.index.clear();
  p.steps.assign(1, TlineStep{});
  return false;
}

// Adds the step of a Tline id (the first one found for its map index).
void addStep(NoxCache* c, TlineRecordPlan& p, const TlineStep& s) {
  const uint32_t m = tlineMapIndex(c, s.fid);
  if (p.index.size() <= m) p.index.resize(m + 1, 0);
  if (p.index[m] != 0) return;
  p.index[m] = static_cast<uint32_t>(p.steps.size());
  p.steps.push_back(s);
}

// The step of a Tline id in a plan, or null.
inline const TlineStep* stepOf(NoxCache* c, const TlineRecordPlan* p, int32_t fid) {
  const uint32_t m = tlineMapIndex(c, fid);
  if (p == nullptr || m >= p->index.size() || p->index[m] == 0) return nullptr;
  const TlineStep* s = &p->steps[p->index[m]];
  return s->fid == fid ? s : nullptr;
}

// The record's update plan: each of its Tline fields with the dictionary
// entries and the place in the record that the look-ups of
// UpdateTlineOptimized find one by one. Rebuilt when the cache's layout
// (field, record and field-list arrays, update maps) or its Tline
// dictionary changes.
const TlineRecordPlan* tlinePlanOf(NoxCache* c, NoxCacheRid* rec) {
  const uint32_t index = c->RidIndex(rec);
  if (index >= c->rid_count || c->tl_dict == nullptr) return nullptr;
  if (c->tline_plans == nullptr) c->tline_plans = new TlineUpdatePlans;
  auto& plans = c->tline_plans->by_record;
  if (plans.size() <= index) plans.resize(c->rid_count);
  if (plans[index] == nullptr) plans[index].reset(new TlineRecordPlan);
  TlineRecordPlan& p = *plans[index];
  if (planHolds(c, p)) return &p;
  for (uint32_t i = 0; i < rec->num_fields; ++i) {
    TlineStep s;
    s.fid = c->fid_array[c->flist_array[rec->first + i].fid].tline_fid;
    if (s.fid == 0) continue;
    s.d = tlineEntryOf(c, s.fid);
    s.f = tlineFidOf(c, s.fid);
    if (s.d == nullptr || s.f == nullptr) continue;
    const uint32_t f = c->FidIndex(s.f);
    const uint32_t at = f < rec->update_map_count ? rec->update_map[f] : 0;
    if (at == 0) continue;
    s.offset = c->flist_array[at].offset;
    addStep(c, p, s);
  }
  return &p;
}

}  // namespace

int NoxCacheMsg::UpdateTlineField(NoxMsg_tline* dict, NoxCacheFid* fentry, NoxCacheRid* rec,
                                  const char* value, NoxMsg* changes, int& changed, int isRipple,
                                  uint8_t expandFlag, uint16_t msgType, uint8_t second) {
  NoxCache* c = cache;
  const uint32_t index = c->FidIndex(fentry);
  const uint32_t at = index < rec->update_map_count ? rec->update_map[index] : 0;
  if (at == 0) {
    if (isRipple) return 0;
    if (expandFlag && !second)
      AddFidToExpandList(fentry);
    else
      reportCacheError(kNotInItem, dict, "FIELD_NOT_IN_RECORD");
    return 0;
  }
  return updateRecordSlot(this, dict, fentry, rec, c->flist_array[at].offset, textOf(value),
                          changes, changed, msgType, second);
}

NoxErr NoxCacheMsg::UpdateTlineOptimized(NoxMsg* update, NoxCacheRid* rec, uint8_t expandFlag,
                                         NoxMsg* changes, uint8_t second) {
  NoxCache* c = cache;
  if (rec->size > data_size) {
    NoxErr r = ReconstructCacheMsg(rec, rec->size - data_size);
    if (!r.ok()) return r;
  }
  NoxTlineParser& p = *c->parser;
  p.error = 0;
  p.pos = update->capacity ? update->start : nullptr;
  p.end = update->end;
  if (p.pos == nullptr || p.pos >= p.end) {
    NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                   "\nData in message has no fields. Update will be ignored.\nSubject=%s\n",
                   orNull(subject, "<null>"));
    c->bad_data = 1;
    return SetResult(NoxCache_OK);
  }
  const uint16_t msgType = static_cast<uint16_t>(update->tline_kind);
  const TlineRecordPlan* plan = tlinePlanOf(c, rec);
  int32_t fid;
  TlineText value;
  while (parseField(p, fid, value) && fid != 0) {
    if (const TlineStep* s = stepOf(c, plan, fid)) {
      if (!second || s->f->value_pos != nullptr) {
        int changed = 0;
        updateRecordSlot(this, s->d, s->f, rec, s->offset, value, changes, changed, msgType,
                         second);
      }
    } else {
      NoxMsg_tline* dict = tlineEntryOf(c, fid);
      NoxCacheFid* fentry = tlineFidOf(c, fid);
      if (dict == nullptr || fentry == nullptr) {
        NOXCACHE_TRACE(c, "BAD_FIELD_DATA",
                       "\nTickerline caching error for\n Subject: %s\n Error: Unable to cache fid "
                       "%d as it is not in the tickerline\n data dictionary.\n",
                       orNull(subject, "<null>"), fid);
        c->bad_data = 1;
      } else if (!second || fentry->value_pos != nullptr) {
        int changed = 0;
        UpdateTlineField(dict, fentry, rec, value.at, changes, changed, 0, expandFlag, msgType,
                         second);
      }
    }
    nextField(p, value);
  }
  return SetResult(NoxCache_OK);
}

NoxErr NoxCache::ExpandTlineTemplate(NoxCacheMsg* item, NoxCacheRid* rec) {
  bool exhausted = false, overflow = false;
  uint32_t added = 0;
  for (NoxCacheFid* f = item->expand; f != nullptr; f = f->expand_next) {
    if (rec->padding <= 0) {
      if (!exhausted)
        NOXCACHE_TRACE(this, "ERROR_EXPANSION",
                       "\nTemplate for record id %d and subject %s can't be expanded further as "
                       "TLINE_FLIST_PADDING is exhausted.",
                       rec->id, orNull(item->subject, "<null>"));
      exhausted = true;
      f->value_pos = nullptr;
      continue;
    }
    const uint32_t newSize = rec->size + f->size + (keep_delta_fids ? 1u : 0u);
    if (newSize > 65535) {
      overflow = true;
      f->value_pos = nullptr;
      break;
    }
    const uint32_t index = FidIndex(f);
    if (index >= rec->update_map_count) {
      auto* map =
          static_cast<uint32_t*>(std::realloc(rec->update_map, (index + 1) * sizeof(uint32_t)));
      if (map == nullptr) {
        NOXCACHE_ERR(this, "\nUnable to reallocate %u bytes for update_map.\n", (index + 1) * 4);
        bad_data = 1;
        return SetResult(NoxCache_NoMemory);
      }
      std::memset(map + rec->update_map_count, 0,
                  (index + 1 - rec->update_map_count) * sizeof(uint32_t));
      rec->update_map = map;
      rec->update_map_count = index + 1;
    }
    const uint32_t at = rec->first + rec->num_fields;
    flist_array[at].fid = static_cast<uint16_t>(index);
    flist_array[at].offset = rec->size;
    rec->update_map[index] = at;
    ++rec->num_fields;
    ++layout_generation;
    if (index > rec->max_fid) rec->max_fid = static_cast<uint16_t>(index);
    added += newSize - rec->size;
    rec->size = static_cast<uint16_t>(newSize);
    --rec->padding;
    f->value_pos = item->data_start + flist_array[at].offset;
  }
  if (overflow)
    NOXCACHE_TRACE(this, "ERROR_EXPANSION",
                   "\nUnable to expand from new fields into TickerLine\nrid_array/flist_array "
                   "exceed size\nmaximum of 65535 bytes.\nSubject=%s\n",
                   orNull(item->subject, "<null>"));
  if (added != 0)
    NOXCACHE_TRACE(this, "REPORT_EXPANSION",
                   "\nTemplate for record id %d may have expanded from new fields detected in "
                   "subject %s\nNew record size is %d, New field count is %d.\n",
                   rec->id, orNull(item->subject, "<null>"), rec->size, rec->num_fields);
  if (rec->size > item->data_size) {
    NoxErr r = item->ReconstructCacheMsg(rec, rec->size - item->data_size);
    if (!r.ok()) return SetResult(r.errCode);
  }
  // The data may have moved: point the pending slots at it again.
  for (NoxCacheFid* f = item->expand; f != nullptr; f = f->expand_next) {
    if (f->value_pos == nullptr) continue;
    const uint32_t index = FidIndex(f);
    f->value_pos = item->data_start + flist_array[rec->update_map[index]].offset;
  }
  return SetResult(NoxCache_OK);
}

// --- per-item templates ---

namespace {
uint32_t* words(uint32_t* tmpl) { return tmpl + 4; }
}  // namespace

namespace {
// An item's per-item template, read once for the look-ups of one update
// (which does not change it).
struct TemplateView {
  explicit TemplateView(NoxCacheMsg* item) {
    uint32_t* t = item->entry != nullptr ? item->entry->item_template : nullptr;
    if (t == nullptr) return;
    NoxCache* c = item->cache;
    if (c->template_mod_size != c->template_hash_size) {
      c->template_mod_size = c->template_hash_size;
      c->template_mod_factor = modFactor(c->template_hash_size);
    }
    w = words(t);
    limit = (t[0] - 16) / 4;
    h = c->template_hash_size;
    factor = c->template_mod_factor;
  }
  // The word of a field index's entry (0: none) and its value's offset in
  // the item's data.
  void find(uint32_t index, uint32_t& word, uint32_t& offset) const {
    word = 0;
    offset = 0;
    if (w == nullptr) return;
    for (uint32_t i = w[modBy(index, h, factor)]; i != 0 && i + 2 < limit; i = w[i + 2]) {
      if (w[i] == index) {
        word = i;
        offset = w[i + 1];
        return;
      }
    }
  }
  const uint32_t* w = nullptr;
  uint32_t limit = 0;
  uint32_t h = 0;
  uint64_t factor = 0;
};
}  // namespace

void NoxCacheMsg::GetFidFromTemplate(NoxCacheFid* f, uint32_t& word, uint32_t& offset) {
  TemplateView(this).find(cache->FidIndex(f), word, offset);
}

void NoxCacheMsg::AddFidToTemplate(uint32_t index, uint32_t size) {
  uint32_t* t = entry->item_template;
  uint32_t* w = words(t);
  const uint32_t h = cache->template_hash_size;
  const uint32_t at = t[2];
  w[at] = index;
  w[at + 1] = t[3] + 4;
  w[at + 2] = 0;
  uint32_t* link = &w[index % h];
  while (*link != 0) link = &w[*link + 2];
  *link = at;
  t[2] += 3;
  t[3] += size + 4;
}

NoxErr NoxCacheMsg::GenerateTemplate(NoxCacheFid* first, uint32_t count) {
  NoxCache* c = cache;
  if (first == nullptr || count == 0) return SetResult(NoxCache_BadArgument);
  if (entry->item_template != nullptr) {
    c->cache_size -= entry->item_template[0];
    c->template_bytes -= entry->item_template[0];
    std::free(entry->item_template);
    entry->item_template = nullptr;
    item_template = nullptr;
  }
  const uint32_t h = c->template_hash_size;
  const uint64_t allocated = 16 + 4ull * h + 12ull * (uint64_t{count} + c->template_padding);
  if (allocated > UINT32_MAX ||
      c->CheckCacheSize(allocated, "build per-item template", subject) != 0) {
    c->bad_data = 1;
    return SetResult(NoxCache_Limit);
  }
  auto* t = static_cast<uint32_t*>(std::calloc(1, static_cast<size_t>(allocated)));
  if (t == nullptr) {
    NOXCACHE_ERR(c, "\nUnable to allocate %u bytes to create per-item template.\nSubject=%s\n",
                 static_cast<unsigned>(allocated), subject);
    c->bad_data = 1;
    return SetResult(NoxCache_NoMemory);
  }
  c->cache_size += allocated;
  c->template_bytes += allocated;
  t[0] = static_cast<uint32_t>(allocated);
  t[2] = h;
  t[3] = 0;
  entry->item_template = t;
  item_template = t;
  for (NoxCacheFid* f = first; f != nullptr;) {
    NoxCacheFid* next = f->template_next;
    AddFidToTemplate(c->FidIndex(f), f->size);
    f->template_next = nullptr;
    f = next;
  }
  template_list = nullptr;
  t[1] = 16 + 4 * t[2];
  return SetResult(NoxCache_OK);
}

NoxErr NoxCacheMsg::BuildTemplateFromCache() {
  NoxCacheField f(this);
  NoxCacheFid* head = nullptr;
  NoxCacheFid* tail = nullptr;
  uint32_t count = 0;
  for (int r = f.First(); r == 0; r = f.Next()) {
    f.entry->template_next = nullptr;
    if (tail != nullptr)
      tail->template_next = f.entry;
    else
      head = f.entry;
    tail = f.entry;
    ++count;
  }
  template_list = head;
  NoxErr r = GenerateTemplate(head, count);
  for (NoxCacheFid* g = template_list; g != nullptr;) {
    NoxCacheFid* next = g->template_next;
    g->template_next = nullptr;
    g = next;
  }
  template_list = nullptr;
  return r;
}

NoxErr NoxCacheMsg::BuildTemplateFromMsg(NoxMsg* msg) {
  NoxCache* c = cache;
  if (msg == nullptr || msg->format != NOXMSG_FMT_TLINE) {
    NOXCACHE_ERR(
        c, "\nCould not generate per-item template\nsince initial message is invalid\nSubject=%s\n",
        orNull(subject, "<null>"));
    return SetResult(NoxCache_BadArgument);
  }
  NoxTlineParser p;
  p.pos = msg->capacity ? msg->start : nullptr;
  p.end = msg->end;
  NoxCacheFid* head = nullptr;
  NoxCacheFid* tail = nullptr;
  uint32_t count = 0;
  int32_t fid;
  const char *v, *ve;
  while (p.parseNextField(fid, v, ve) && fid != 0) {
    NoxCacheFid* f = tlineFidOf(c, fid);
    if (f == nullptr) {
      for (NoxCacheFid* g = head; g != nullptr;) {
        NoxCacheFid* n = g->template_next;
        g->template_next = nullptr;
        g->mark = 0;
        g = n;
      }
      NOXCACHE_TRACE(
          c, "BAD_FIELD_DATA",
          "\nTline field id %d not found\nin TickerLine data dictionary (strings).\nSubject=%s\n",
          fid, orNull(subject, "<null>"));
      return SetResult(NoxCache_FirstNext);
    }
    if (!f->mark) {
      f->mark = 1;
      f->template_next = nullptr;
      if (tail != nullptr)
        tail->template_next = f;
      else
        head = f;
      tail = f;
      ++count;
    }
    p.pos = ve;
  }
  for (NoxCacheFid* g = head; g != nullptr; g = g->template_next) g->mark = 0;
  return GenerateTemplate(head, count);
}

NoxErr NoxCacheMsg::ExpandTemplate(uint32_t& added) {
  NoxCache* c = cache;
  uint64_t a = 0, e = 0;
  for (NoxCacheFid* f = expand; f != nullptr; f = f->expand_next) {
    a += f->size + 4ull;
    e += 12;
  }
  added = static_cast<uint32_t>(a);
  if (uint64_t{data_size} + a > c->max_message_size) {
    NOXCACHE_ERR(c,
                 "\nUnable to expand message since new message\nsize %u would exceed maximum "
                 "message size %u.\nSubject=%s\n",
                 static_cast<unsigned>(data_size + a), c->max_message_size, subject);
    c->bad_data = 1;
    return SetResult(NoxCache_Limit);
  }
  if (c->CheckCacheSize(a + e, "expand message", subject) != 0) {
    c->bad_data = 1;
    return SetResult(NoxCache_Limit);
  }
  uint32_t* t = entry->item_template;
  const uint64_t free = t[0] - (16ull + 4ull * t[2]);
  if (free < e) {
    const uint64_t grow = e + 12ull * c->template_padding - free;
    const uint64_t size = t[0] + grow;
    auto* bigger = size > UINT32_MAX
                       ? nullptr
                       : static_cast<uint32_t*>(std::realloc(t, static_cast<size_t>(size)));
    if (bigger == nullptr) {
      NOXCACHE_ERR(c, "\nUnable to reallocate %u bytes\nto expand per-item template.\nSubject=%s\n",
                   static_cast<unsigned>(size), subject);
      c->bad_data = 1;
      return SetResult(NoxCache_NoMemory);
    }
    std::memset(reinterpret_cast<char*>(bigger) + bigger[0], 0, static_cast<size_t>(grow));
    bigger[0] = static_cast<uint32_t>(size);
    c->cache_size += grow;
    c->template_bytes += grow;
    entry->item_template = item_template = t = bigger;
  }
  t[1] += static_cast<uint32_t>(e);
  for (NoxCacheFid* f = expand; f != nullptr; f = f->expand_next)
    AddFidToTemplate(c->FidIndex(f), f->size);
  return SetResult(NoxCache_OK);
}

NoxErr NoxCacheMsg::AddFidsToExistMsgPerItem() {
  NoxCache* c = cache;
  if (expand == nullptr || entry == nullptr || entry->item_template == nullptr)
    return SetResult(NoxCache_BadArgument);
  uint32_t added = 0;
  NoxErr r = ExpandTemplate(added);
  if (!r.ok()) return r;
  const uint32_t free = entry->allocated - entry->used;
  if (free < added) {
    const uint64_t grow = uint64_t{added} + c->msg_padding - free;
    const uint64_t size = entry->allocated + grow;
    if (size > UINT32_MAX || !growEntry(this, static_cast<uint32_t>(size))) {
      NOXCACHE_ERR(c, "\nUnable to reallocate %u bytes to cache message.\nSubject=%s\n",
                   static_cast<unsigned>(size), subject);
      c->bad_data = 1;
      return SetResult(NoxCache_NoMemory);
    }
    c->cache_size += grow;
  }
  std::memset(data_end, 0, reinterpret_cast<char*>(entry) + entry->allocated - data_end);
  data_end += added;
  data_size += added;
  entry->used += added;
  for (NoxCacheFid* f = expand; f != nullptr; f = f->expand_next) {
    uint32_t word, offset;
    GetFidFromTemplate(f, word, offset);
    if (word == 0) continue;
    f->value_pos = data_start + offset;
    uint32_t header = c->FidIndex(f);
    if (c->keep_delta_fids && c->set_delta_fids) header |= NOXCACHE_DELTA_MARK;
    storeWord(f->value_pos - 4, header);
  }
  return SetResult(NoxCache_OK);
}

// Ripples the current text of a per-item field into its ripple field.
static bool ripplePerItem(NoxCacheMsg* item, NoxMsg_tline* dict, const char* sourceSlot,
                          uint32_t sourceWidth) {
  NoxCache* c = item->cache;
  NoxMsg_tline* rdict = tlineEntryOf(c, dict->ripple);
  NoxCacheFid* rentry = tlineFidOf(c, dict->ripple);
  if (rdict == nullptr || rentry == nullptr) return false;
  uint32_t word, offset;
  item->GetFidFromTemplate(rentry, word, offset);
  if (word == 0 || uint64_t{offset} + rentry->size > item->data_size) return false;
  if (!enterRipple(item, rentry, dict)) return false;
  char* slot = item->data_start + offset;
  if (rdict->ripple != 0) ripplePerItem(item, rdict, slot, rentry->size);
  return rippleCopy(c, slot, rentry->size, sourceSlot, sourceWidth);
}

namespace {
// Writes a value into its field of an item with a per-item template. This
// and UpdateTlineStrPerItem start on a 64-byte boundary, so that their loops
// lie the same way in every build: left to the linker, the position alone
// moved the per-item update's time by about 15%.
[[gnu::aligned(64)]] inline uint32_t updateItemSlot(NoxCacheMsg* item, const TemplateView& tmpl,
                                                    const TlineText& value, NoxMsg_tline* dict,
                                                    NoxCacheFid* fentry, int isRipple, int& changed,
                                                    NoxMsg* changes, uint16_t msgType,
                                                    uint8_t second) {
  NoxCache* c = item->cache;
  uint32_t word, offset;
  tmpl.find(c->FidIndex(fentry), word, offset);
  if (word == 0 || uint64_t{offset} + fentry->size > item->data_size) {
    if (isRipple) return 0;
    if (!second && c->allow_fid_addition) {
      item->AddFidToExpandList(fentry);
    } else {
      NOXCACHE_TRACE(c, "FIELD_NOT_IN_RECORD",
                     "\nSkipping update %s (%s/%d)\nsince not in initial cached message "
                     "(string).\nSubject=%s\n",
                     orNull(dict->name, "<null name>"),
                     NoxMsg::TypeStr(static_cast<NoxMsg_type>(fentry->type)),
                     static_cast<int>(fentry->size), orNull(item->subject, "<null>"));
      c->bad_data = 1;
    }
    return 0;
  }
  char* slot = item->data_start + offset;
  if (!second && dict->ripple != 0 && !noRippleType(msgType)) {
    startRipple(item, fentry);
    if (ripplePerItem(item, dict, slot, fentry->size)) changed = 1;
  }
  int consumed = 0;
  const bool did = applyValue(item, slot, value, fentry->size, dict, consumed);
  if ((did || changed) && c->keep_delta_fids && c->set_delta_fids) item->MarkChanged(slot, false);
  if (changes != nullptr && !changes->Append(dict->name, static_cast<uint8_t>(did ? 1 : 0)).ok())
    NOXCACHE_TRACE(c, "NOXMSG_APPEND",
                   "\nCan't apppend to changed fields\nchange ignored.\nField Name=%s\n",
                   orNull(dict->name, "NULL_STRING"));
  return static_cast<uint32_t>(consumed);
}
}  // namespace

uint32_t NoxCacheMsg::UpdateOneTlineStrPerItem(const char* value, NoxMsg_tline* dict,
                                               NoxCacheFid* fentry, int isRipple, int& changed,
                                               NoxMsg* changes, uint16_t msgType, uint8_t second) {
  return updateItemSlot(this, TemplateView(this), textOf(value), dict, fentry, isRipple, changed,
                        changes, msgType, second);
}

// On a 64-byte boundary, as updateItemSlot above.
[[gnu::aligned(64)]] NoxErr NoxCacheMsg::UpdateTlineStrPerItem(NoxMsg* update, NoxMsg* changes,
                                                               uint8_t second) {
  NoxCache* c = cache;
  NoxTlineParser& p = *c->parser;
  p.error = 0;
  p.pos = update->capacity ? update->start : nullptr;
  p.end = update->end;
  if (p.pos == nullptr || p.pos >= p.end) {
    NOXCACHE_TRACE(c, "BAD_MSG_DATA",
                   "\nData in message has no fields. Ignore insert/update.\nSubject=%s\n",
                   orNull(subject, "<null>"));
    c->bad_data = 1;
    return SetResult(NoxCache_OK);
  }
  const uint16_t msgType = static_cast<uint16_t>(update->tline_kind);
  const TemplateView tmpl(this);
  int32_t fid;
  TlineText value;
  while (parseField(p, fid, value) && fid != 0) {
    NoxMsg_tline* dict = tlineEntryOf(c, fid);
    NoxCacheFid* fentry = dict != nullptr ? tlineFidOf(c, fid) : nullptr;
    if (dict != nullptr && fentry == nullptr) {
      NOXCACHE_TRACE(c, "BAD_FIELD_DATA",
                     "\nSkipping update %s (%s/%d)\nsince FID not in TickerLine dictionary "
                     "(string).\nSubject=%s\n",
                     orNull(dict->name, "<null name>"),
                     NoxMsg::TypeStr(static_cast<NoxMsg_type>(dict->type)),
                     static_cast<int>(value.n), orNull(subject, "<null>"));
      c->bad_data = 1;
    } else if (fentry != nullptr && (!second || fentry->value_pos != nullptr)) {
      int changed = 0;
      updateItemSlot(this, tmpl, value, dict, fentry, 0, changed, changes, msgType, second);
    }
    nextField(p, value);
  }
  if (!second && expand != nullptr) {
    NoxErr r = AddFidsToExistMsgPerItem();
    if (!r.ok()) return r;
    UpdateTlineStrPerItem(update, changes, 1);
    return SetResult(NoxCache_FidAdded);
  }
  return SetResult(NoxCache_OK);
}

uint32_t NoxCacheMsg::GetRecordSize() {
  return entry != nullptr && entry->item_template != nullptr ? entry->item_template[3] : 0;
}

void NoxCacheMsg::PrintTemplate() {
  NoxLog* log = cache->log;
  uint32_t* t = entry != nullptr ? entry->item_template : nullptr;
  if (t == nullptr) {
    log->Print("\nNo per-item template for this subject.\n");
    return;
  }
  log->Print("\nTemplate Information:\n\n");
  const int leader = log->SetUseLeader(0);
  const uint32_t h = cache->template_hash_size;
  log->Print("Subject=%s\n\n", subject);
  log->Print("Template size allocated  : %u\n", t[0]);
  log->Print("Template size used       : %u\n", t[1]);
  log->Print("Hash size                : %u\n", h);
  log->Print("\n");
  log->Print("Template array\n");
  log->Print("   [bucket]   [FID] [offset] [next index]\n");
  uint32_t* w = words(t);
  bool gap = false;
  for (uint32_t b = 0; b < h; ++b) {
    uint32_t i = w[b];
    if (i == 0) {
      if (!gap) log->Print("   ...\n");
      gap = true;
      continue;
    }
    gap = false;
    log->Print("   [%5u]   %5u    %5u      %5u\n", b, w[i], w[i + 1], w[i + 2]);
    for (i = w[i + 2]; i != 0; i = w[i + 2])
      log->Print("             %5u    %5u      %5u\n", w[i], w[i + 1], w[i + 2]);
  }
  log->SetUseLeader(leader);
}

}  // namespace nox
}  // namespace qmx
