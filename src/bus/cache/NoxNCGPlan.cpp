// Conversion plans of the Tline-to-VOdad converter. The per-field
// conversion (NoxNCGField.cpp) looks up, for every field of every record,
// the field's cache entries, its VOdad field, dictionary entries and record
// slot, and then chooses the conversion by the two types. A plan does that
// once per record type: one step per Tline FID, naming the conversion and
// holding what it needs. Running it walks the record's text once and
// converts texts, prices and integers directly; any other field, and any
// field whose value needs a report (a text to trim, a number that loses
// precision, a full buffer), goes through the per-field conversion, so both
// roads give the same bytes, images, changes and reports.
#include <cmath>
#include <cstring>

#include "bus/cache/CacheInternal.h"
#include "bus/cache/NoxNCG.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/runtime/NoxStr.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlinePrice.h"
#include "busmsg/tline/TlineRecord.h"
#include "busmsg/tline/TlineWalk.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace {

constexpr uint8_t kDictGrocery = 15;
constexpr uint8_t kDictDate = 16;
constexpr uint8_t kDictTime = 17;

uint32_t even(uint32_t n) { return (n + 1) & ~1u; }

NoxTlineDict* messageDict(NoxMsg* msg) {
  return msg->tline_dict != nullptr ? msg->tline_dict : NoxMsgP::GetGlobalTlineDictionary();
}

// The Tline FID of a map index (the inverse of NoxCache::TlineMapIndex).
int32_t fidOfMapIndex(const NoxCache* c, uint32_t i) {
  const uint32_t pos = static_cast<uint32_t>(c->tline_map_pos);
  return i <= pos ? static_cast<int32_t>(i) : c->tline_map_pos - static_cast<int32_t>(i);
}

// The conversion of a Tline field of type `ftype` into the step's VOdad
// field, as the per-field conversion chooses it; kGeneral for every choice
// that is not one of the direct ones.
NcgStepKind chooseKind(const NcgStep& s, uint8_t ftype, const NoxMsg_tline* td,
                       uint8_t expandEnum) {
  const uint8_t vtype = s.vf->type;
  const uint8_t dt = s.vd->type;
  const uint32_t size = s.size;
  switch (ftype) {
    case NOXMSG_STRING: {
      const bool textTarget =
          vtype == NOXMSG_STRING || vtype == NOXMSG_OPAQUE || vtype == NOXMSG_PARTIAL;
      if (!textTarget) return NcgStepKind::kGeneral;
      const uint16_t code = td != nullptr ? td->hint : 0;
      if (code == NOX_TLINE_HINT_DATE || (code == 0 && dt == kDictDate))
        return NcgStepKind::kGeneral;
      if (code == NOX_TLINE_HINT_ENUMERATED && expandEnum) return NcgStepKind::kGeneral;
      if ((code == 0 && dt == kDictTime) || code == NOX_TLINE_HINT_TIME ||
          code == NOX_TLINE_HINT_TIME_SECONDS)
        return NcgStepKind::kGeneral;
      return NcgStepKind::kText;
    }
    case NOXMSG_REAL:
      if ((vtype == NOXMSG_REAL || vtype == NOXMSG_OPAQUE) && (size == 4 || size == 8))
        return NcgStepKind::kPrice;
      if ((vtype == NOXMSG_BOOLEAN || vtype == NOXMSG_INT || vtype == NOXMSG_UINT) &&
          (size == 1 || size == 2 || size == 4))
        return NcgStepKind::kPriceToInteger;
      return NcgStepKind::kGeneral;
    case NOXMSG_INT:
      if (vtype == NOXMSG_REAL)
        return size == 4 || size == 8 ? NcgStepKind::kIntegerToReal : NcgStepKind::kGeneral;
      if (vtype != NOXMSG_OPAQUE && vtype != NOXMSG_BOOLEAN && vtype != NOXMSG_INT &&
          vtype != NOXMSG_UINT)
        return NcgStepKind::kGeneral;
      if (size == 8 && vtype != NOXMSG_OPAQUE) return NcgStepKind::kGeneral;
      if (size != 1 && size != 2 && size != 4 && size != 8) return NcgStepKind::kGeneral;
      return NcgStepKind::kInteger;
    default:
      return NcgStepKind::kGeneral;
  }
}

// A real into `out` big-endian; 4 or 8 bytes.
void storeReal(char* out, uint32_t size, double d) {
  if (size == 4) {
    const float f = static_cast<float>(d);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    support::storeBe32(out, bits);
  } else {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    support::storeBe64(out, bits);
  }
}

}  // namespace

NcgPlan* NoxNCG::planFor(NoxCacheRid* record, NoxMsg* msg) {
  if (cache == nullptr || record == nullptr || cache->tl_dict == nullptr ||
      cache->flist == nullptr || msg->view != nullptr || msg->format != NOXMSG_FMT_TLINE ||
      msg->start == nullptr || msg->capacity == 0)
    return nullptr;
  // The plan holds the cache dictionary's facts; a message read with other
  // tables takes the per-field road.
  const uint64_t dictGeneration = cache->tl_dict->Generation();
  if (messageDict(msg)->Generation() != dictGeneration) return nullptr;
  const uint32_t index = cache->RidIndex(record);
  if (index >= cache->rid_count) return nullptr;
  if (plans_.size() <= index) plans_.resize(cache->rid_count);
  std::unique_ptr<NcgPlan>& slot = plans_[index];
  if (slot == nullptr) slot.reset(new NcgPlan);
  NcgPlan& plan = *slot;
  if (plan.layout_generation != cache->layout_generation ||
      plan.dict_generation != dictGeneration || plan.expand_enum != expand_enum ||
      plan.date_conversion != date_conversion || plan.seq_from_data != seq_from_data) {
    buildPlan(plan, record);
    plan.dict_generation = dictGeneration;
    // Building may build the record's update map, which moves the layout on.
    plan.layout_generation = cache->layout_generation;
  }
  return &plan;
}

void NoxNCG::buildPlan(NcgPlan& plan, NoxCacheRid* record) {
  NoxCache* c = cache;
  ++plans_built_;
  plan.expand_enum = expand_enum;
  plan.date_conversion = date_conversion;
  plan.seq_from_data = seq_from_data;
  plan.steps.assign(c->tline_map_count, NcgStep{});
  const int16_t* ctl = c->flist->control;
  for (uint32_t i = 0; i < c->tline_map_count; ++i) {
    NcgStep& s = plan.steps[i];
    const int32_t fid = fidOfMapIndex(c, i);
    NoxMsg_tline* td = tlineEntryOf(c, fid);
    if (td == nullptr) continue;  // the walker passes over it
    NoxCacheFid* tl = tlineFidOf(c, fid);
    if (tl == nullptr) {
      s.kind = NcgStepKind::kNotInCache;
      continue;
    }
    if (tl->mapped_lume_index == 0 || tl->mapped_lume_index >= c->fid_count) {
      s.kind = NcgStepKind::kUnmapped;
      continue;
    }
    s.vf = &c->fid_array[tl->mapped_lume_index];
    s.fl = fieldOf(record, s.vf);
    s.vd = lumeEntryOf(c, s.vf->lume_fid);
    s.kind = NcgStepKind::kIgnored;
    if (s.fl == nullptr || s.vd == nullptr) continue;
    if (fid != 0 && (fid == ctl[4] || fid == ctl[5] || fid == ctl[7])) continue;
    if (fid != 0 && fid == ctl[6]) {
      // The sequence number goes into the buffer header.
      if (seq_from_data) s.kind = NcgStepKind::kGeneral;
      continue;
    }
    s.size = s.vf->size;
    s.partial_cap = s.vd->isPartial() ? 1 : 0;
    s.head = s.partial_cap ? 6 : 2;
    uint32_t valueRoom = s.vd->size;
    if (s.vd->type == kDictGrocery && valueRoom < 9) valueRoom = 9;
    s.room = s.head + even(valueRoom);
    s.fid_word = static_cast<uint16_t>((s.vf->lume_fid & 0x3FFF) | 0xC000u);
    s.text_cap = td->size;
    s.grocery = s.vd->type == kDictGrocery && s.size == 8 ? 1 : 0;
    s.wide = td->size == 8 ? 1 : 0;
    s.ripples = td->ripple != 0 ? 1 : 0;
    s.check = s.vf->type == NOXMSG_INT    ? (s.size < 4 || s.wide ? 1 : 0)
              : s.vf->type == NOXMSG_UINT ? 2
                                          : 0;
    s.kind = chooseKind(s, td->type, td, expand_enum);
  }
}

bool NoxNCG::fastField(const NcgStep& s, NoxCacheMsg* item, const char* value, uint32_t length,
                       uint16_t msgType, uint8_t toBuffer, NoxMsg* changes) {
  NoxCache* c = cache;
  // A ripple of the cached value comes first: the per-field road does it.
  if (s.ripples && item != nullptr && msgType != 0 && msgType != 2 && msgType != 8) return false;
  const uint32_t size = s.size;
  char bytes[16];
  const char* data = bytes;
  uint32_t n = size;
  bool text = false, hasHint = false;
  uint8_t hint = 0;
  switch (s.kind) {
    case NcgStepKind::kText:
      n = static_cast<uint32_t>(strnlen(value, length < s.text_cap ? length : s.text_cap));
      if (n > size) return false;  // trimmed with a report
      data = value;
      text = true;
      break;
    case NcgStepKind::kPrice:
    case NcgStepKind::kPriceToInteger: {
      uint32_t raw = 0;
      while (raw < length && !isTlineSeparator(static_cast<unsigned char>(value[raw]))) ++raw;
      double d;
      ParseTlinePrice(value, static_cast<unsigned char>(raw > 255 ? 255 : raw), d, hint);
      if (s.kind == NcgStepKind::kPrice) {
        storeReal(bytes, size, d);
        hasHint = s.grocery != 0;
        break;
      }
      // The integer part, without a range check; values past the 64-bit
      // range are cut rather than converted.
      const double clipped = std::isnan(d) ? 0 : d > 9.2e18 ? 9.2e18 : d < -9.2e18 ? -9.2e18 : d;
      const int64_t whole = static_cast<int64_t>(clipped);
      storeBe(bytes, size,
              static_cast<uint64_t>(size < 4 ? int64_t{static_cast<int32_t>(whole)} : whole));
      break;
    }
    case NcgStepKind::kInteger:
    case NcgStepKind::kIntegerToReal: {
      const int64_t v = nox_strntoll(value, length, nullptr);
      const int64_t x = s.wide ? v : static_cast<int32_t>(v);
      if (s.kind == NcgStepKind::kIntegerToReal) {
        hint = v == 0 && !(length > 0 && value[0] == '-') ? NOX_TLINE_PRICE_BLANK : 0;
        storeReal(bytes, size, static_cast<double>(x));
        hasHint = s.grocery != 0;
        break;
      }
      if (size < 8 && s.check == 1) {
        const int64_t lo = -(int64_t{1} << (8 * size - 1)), hi = (int64_t{1} << (8 * size - 1)) - 1;
        if (x < lo || x > hi) return false;  // reported as a loss of precision
      } else if (size < 8 && s.check == 2) {
        if (x < 0 || static_cast<uint64_t>(x) > (uint64_t{1} << (8 * size)) - 1) return false;
      }
      storeBe(bytes, size, static_cast<uint64_t>(x));
      break;
    }
    default:
      return false;
  }

  // The field's place in the buffer: a new one the first time the field is
  // met in this record (every time for a partial-capable field).
  char* place = nullptr;
  if (toBuffer) {
    NoxCacheFid* vf = s.vf;
    const bool first = vf->out_place == nullptr;
    if (first || s.partial_cap) {
      if (UsedBytes() + s.room > bufferLimit()) return false;  // reported there
      place = out_pos;
      out_pos += s.room;
    } else {
      place = vf->out_place;
    }
    if (first) {
      NoxCacheFid*& list = item != nullptr ? item->template_list : touched;
      vf->template_next = list;
      list = vf;
    }
    vf->out_place = place;
  }

  bool changed = false;
  char* slot = nullptr;
  if (item != nullptr) {
    slot = item->data_start + s.fl->offset + (c->keep_delta_fids ? 1 : 0);
    if (text) {
      changed = item->FastDeltaProcessing(slot, data, n, size) != 0 || !c->delta_processing;
    } else {
      char full[24] = {};
      std::memcpy(full, data, size);
      if (hasHint) full[size] = static_cast<char>(hint);
      const uint32_t total = size + (hasHint ? 1 : 0);
      changed = !(c->delta_processing && std::memcmp(slot, full, total) == 0);
      if (changed) std::memcpy(slot, full, total);
    }
  }
  if (place != nullptr) {
    support::storeBe16(place, s.fid_word);
    if (s.partial_cap) {
      support::storeBe16(place + 2, 0);
      support::storeBe16(place + 4, static_cast<uint16_t>(size));
    }
    const uint32_t valueRoom = s.room - s.head;
    char* at = place + s.head;
    const uint32_t m = n < valueRoom ? n : valueRoom;
    std::memcpy(at, data, m);
    std::memset(at + m, 0, valueRoom - m);
    if (hasHint && size < valueRoom) at[size] = static_cast<char>(hint);
  }
  if (changed && slot != nullptr && c->keep_delta_fids && c->set_delta_fids)
    slot[-1] = static_cast<char>(0x80);
  if (changes != nullptr) {
    const uint8_t flag = changed ? 1 : 0;
    if (!changes->Append(s.vd->name, NOXMSG_UINT, 1, &flag).ok())
      NOXCACHE_TRACE(c, "NOXMSG_APPEND",
                     "\nCan't append to changed fields\nchange ignored.\nField Name=%s\n",
                     orNull(s.vd->name, "NULL_STRING"));
  }
  return true;
}

void NoxNCG::runPlan(const NcgPlan& plan, const char* subject, NoxCacheMsg* item,
                     NoxCacheRid* record, NoxMsg* msg, uint16_t msgType, uint8_t toBuffer,
                     NoxMsg* changes) {
  NoxTlineDict* dict = messageDict(msg);
  unsigned char* const end = reinterpret_cast<unsigned char*>(msg->end);
  unsigned char* pos = reinterpret_cast<unsigned char*>(msg->start);
  NoxField field;
  field.names_only = 1;
  // The walk reads fields as the message walker does (the record ends with
  // FS, so every scan stops inside it); a field it cannot read is handed to
  // the walker, which reports it and ends the walk.
  while (pos < end) {
    msg->tline_entry = nullptr;
    msg->tline_encode = 1;
    NoxMsg_tline* entry = nullptr;
    unsigned char* value = nullptr;
    unsigned char* valueEnd = nullptr;
    int32_t fid = 0;
    bool readable = true;
    for (;;) {
      if (*pos != TLINE_RS) {
        readable = false;
        break;
      }
      unsigned char* p = pos + 1;
      bool negative = false;
      if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
      uint64_t n = 0;
      while (p < end && *p >= '0' && *p <= '9') {
        n = n * 10 + (*p++ - '0');
        if (n > UINT32_MAX) n = UINT32_MAX;
      }
      while (p < end && *p != TLINE_US && *p != TLINE_FS) ++p;
      if (p >= end || *p != TLINE_US) {
        readable = false;
        break;
      }
      value = p + 1;
      valueEnd = value;
      while (valueEnd < end && *valueEnd != TLINE_RS && *valueEnd != TLINE_FS) ++valueEnd;
      if (valueEnd >= end) {
        readable = false;
        break;
      }
      const int64_t id = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
      if (id >= INT32_MIN && id <= INT32_MAX) {
        fid = static_cast<int32_t>(id);
        entry = dict->Fid2Tline(fid);
      }
      if (entry != nullptr) break;
      if (*valueEnd == TLINE_FS) return;
      pos = valueEnd;
    }
    if (!readable) {
      unsigned char* next = nullptr;
      field.msg = msg;
      NoxMsgP::TlineFieldDecode(msg, &field, pos, next);
      return;
    }
    const uint32_t length = static_cast<uint32_t>(valueEnd - value);
    if (entry->type == NOXMSG_STRING && length >= 4 && value[0] == 0x10 && value[1] == 0x5B &&
        value[2] == 0x25 && value[3] == 0x31)
      msg->tline_encode = 3;

    const uint32_t index = cache->TlineMapIndex(fid);
    const NcgStep* s = index < plan.steps.size() ? &plan.steps[index] : nullptr;
    bool done = false;
    if (s != nullptr) {
      switch (s->kind) {
        case NcgStepKind::kIgnored:
          done = true;
          break;
        case NcgStepKind::kText:
        case NcgStepKind::kPrice:
        case NcgStepKind::kPriceToInteger:
        case NcgStepKind::kInteger:
        case NcgStepKind::kIntegerToReal:
          done = fastField(*s, item, reinterpret_cast<const char*>(value), length, msgType,
                           toBuffer, changes);
          break;
        default:
          break;
      }
    }
    if (!done) {
      unsigned char* next = nullptr;
      field.msg = msg;
      if (NoxMsgP::TlineFieldDecode(msg, &field, pos, next) != NoxMsg_OK) return;
      if (!convertField(field, subject, item, record, msgType, toBuffer, changes)) return;
    }
    pos = *valueEnd == TLINE_FS ? end : valueEnd;
  }
}

}  // namespace nox
}  // namespace qmx
