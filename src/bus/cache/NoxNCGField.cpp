// One Tline field converted into its mapped VOdad field: the value by the
// Tline field's type and the VOdad field's type, written into the cached
// LUME image and into the field's place in the VOdad buffer, with ripples of
// the old value into the ripple field and the change report.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bus/cache/CacheInternal.h"
#include "bus/cache/NoxNCG.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/runtime/NoxStr.h"
#include "busmsg/tline/TlineDict.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace {

// LUME dictionary type codes the conversion tells apart.
constexpr uint8_t kDictString = 2;
constexpr uint8_t kDictOpaque = 11;
constexpr uint8_t kDictGrocery = 15;
constexpr uint8_t kDictDate = 16;
constexpr uint8_t kDictTime = 17;
// Ripple chains longer than this are a cycle in the dictionary.
constexpr uint32_t kMaxRippleDepth = 16;

// Rounds up to the next even number: 5 becomes 6, and 6 stays 6.
uint32_t even(uint32_t n) { return (n + 1) & ~1u; }

// The Tline text of a field as received: from its value up to the next
// separator or the message's end.
uint32_t rawLength(const NoxField* f) {
  const char* p = f->value.data;
  if (p == nullptr) return 0;
  // A field with no message gets an end equal to its start, so the loop below never runs and the
  // length is 0.
  const char* end = f->msg != nullptr ? f->msg->end : p;
  uint32_t n = 0;
  while (p + n < end && !isTlineSeparator(static_cast<unsigned char>(p[n]))) ++n;
  return n;
}

// Bytes of a text or opaque Tline value: an undecoded value (names only)
// is the received text, cut to the dictionary size as the decoder cuts it.
uint32_t rawCap(const NoxField* f, const NoxMsg_tline* td) {
  // Decoded values keep the size they came with. Only an undecoded value with a dictionary entry
  // is cut here: 12 received bytes for an 8-byte entry count as 8.
  uint32_t n = f->value.size;
  if (f->names_only && td != nullptr && n > td->size) n = td->size;
  return n;
}

// The converted value, ready to be stored and placed.
struct Value {
  // The kind selects the common store and buffer steps. Text goes through FastDeltaProcessing,
  // Bytes through a compare and copy, and None skips both because the partial case has already
  // written its piece.
  enum Kind { None, Text, Bytes } kind = None;
  // When null for a Bytes value, the value is in `bytes`. Otherwise it points to memory this
  // struct does not own, or to `scratch`, so it has to be used before that memory goes away or is
  // overwritten.
  const char* data = nullptr;
  uint32_t length = 0;
  // The largest use is an 8-byte real with its hint at index 8, nine bytes in all.
  char bytes[16];      // fixed-size values (big-endian) with a hint byte
  char scratch[2048];  // texts made by the conversion
};

}  // namespace

// Reserves the buffer place, ripples the old slot value, converts the new one, then stores it in
// the slot, the buffer and the change report. The outcome is left in `error`, which is reset to OK
// on entry. `vf` and `vd` must not be null, while `fl` is read only when there is an item. A
// ripple call brings its bytes in `rippleText` and a null `field`.
void NoxNCG::UpdateOneTlineAsVOdad(const char* subject, NoxCacheMsg* item, NoxCacheRid* record,
                                   NoxField* field, const char* rippleText, uint32_t rippleLength,
                                   NoxCacheFlist* fl, NoxCacheFid* vf, NoxMsg_dict* vd,
                                   uint16_t msgType, int32_t tlineFid, uint8_t isRipple,
                                   uint8_t toBuffer, uint8_t withoutItem, NoxMsg* changes) {
  NoxCache* c = cache;
  const char* subj = orNull(subject, "<null>");
  const char* recName = record != nullptr ? c->Name(record->NameOffset()) : "None";
  const char* vname = orNull(vd->name, "<null name>");
  const int16_t* ctl = c->flist->control;
  result(NoxCache_OK);

  // 1. Control fields are the converter's own.
  if (tlineFid != 0 && (tlineFid == ctl[4] || tlineFid == ctl[5] || tlineFid == ctl[7])) return;
  // The sequence number is the one control field that can be taken from the data. FID 0 is
  // excluded so that it cannot match a control entry that holds 0.
  const bool isSeq = tlineFid != 0 && tlineFid == ctl[6];
  if (isSeq && !seq_from_data) return;

  // Clearing the item turns off everything that depends on the cached image: the slot becomes
  // null, no ripple starts, and the placed field is linked into `touched`.
  if (withoutItem) item = nullptr;
  const uint32_t size = vf->size;
  const uint32_t dsize = vd->size;
  const bool partialCap = vd->isPartial();
  // A ripple has no field, so it gets a filler type that is not used: the ripple branch copies
  // bytes without looking at `ftype`.
  const NoxMsg_type ftype = field != nullptr ? field->value.type : NOXMSG_OPAQUE;
  const bool partialValue = !isRipple && ftype == NOXMSG_PARTIAL;
  uint32_t pOffset = partialValue ? field->Offset() : 0;
  uint32_t pLength = partialValue ? field->value.size : 0;
  // Only the part inside the field needs room. With size 10, offset 8 and length 5, the length
  // becomes 2. An offset at or past the end is left alone here and refused in the partial case
  // below.
  if (partialValue && pOffset < size && pOffset + pLength > size) pLength = size - pOffset;
  // With `keep_delta_fids` one mark byte precedes the value, so the slot starts one byte later.
  // The write to `slot[-1]` at the end relies on this.
  char* slot =
      item != nullptr ? item->data_start + fl->offset + (c->keep_delta_fids ? 1 : 0) : nullptr;

  // 2. The field's place in the buffer. A place holds the field's header
  // and a value area of its dictionary size rounded to even; a grocery field
  // gets room for its hint byte too, so nothing is written past the place.
  char* place = nullptr;
  uint32_t room = 0;
  bool newPlace = false, seqPlace = false;
  // Kept so that a refused conversion can restore the place the field had before this call.
  char* previous = vf->out_place;
  // A reference to the list head, not a copy, so linking or unlinking `vf` below changes the
  // item's list or `touched` directly.
  NoxCacheFid*& list = item != nullptr ? item->template_list : touched;
  if (toBuffer) {
    uint32_t valueRoom = dsize;
    // An 8-byte grocery value needs 9 bytes with its hint, which rounds to 10. With the 2-byte
    // header its place takes 12 bytes.
    if (vd->type == kDictGrocery && valueRoom < 9) valueRoom = 9;
    // A partial-capable entry carries its own offset and length, so it needs room for the piece
    // only and not for the whole field.
    if (partialValue && partialCap) valueRoom = pLength;
    const uint32_t head = partialCap ? 6 : 2;
    const bool first = vf->out_place == nullptr;
    // The sequence number already has its entry in the buffer header, at offset 16. It therefore
    // takes no room, `out_pos` does not move, and `room` stays 0.
    if (first && isSeq) {
      seqPlace = true;
      place = out_start + 16;
    } else if (first || (!isRipple && partialCap)) {
      // A partial-capable field gets a fresh entry for each direct update, so two pieces of one
      // field in a message stand side by side. Other fields reuse their first place, and the later
      // value replaces the earlier one.
      newPlace = true;
      place = out_pos;
      room = head + even(valueRoom);
      // Tested before `out_pos`, the list or `out_place` is touched, so running out of space
      // leaves the buffer as it was. A place that ends exactly at the limit still fits.
      if (UsedBytes() + room > bufferLimit()) {
        if (trace_ncg_error)
          NOXCACHE_TRACE(c, "REPORT_NCG_ERROR",
                         "\nCould not add the converted field into NCG buffer\nsince the data "
                         "would exceed buffer limit (%u).\nField %s, fsize=%d\nSubject=%s, "
                         "Record=%s\n",
                         bufferLimit(), vname, static_cast<int>(dsize), subj, recName);
        c->bad_data = 1;
        result(NoxCache_BufferLimit);
        return;
      }
      // Zeroing the place up front makes the padding and the bytes after a short value zero.
      std::memset(place, 0, room);
      out_pos += room;
    } else {
      place = vf->out_place;
      seqPlace = vf->out_place == out_start + 16;
      // The header entry has no room of its own, since its two value bytes are written directly.
      // For other fields the size is worked out again because it is not kept with the place.
      room = seqPlace
                 ? 0
                 : (partialCap ? 6 : 2) + even(vd->type == kDictGrocery && dsize < 9 ? 9 : dsize);
    }
    // The field is linked only on its first placing. Linking it again while it is in the list
    // would make the list loop.
    if (first) {
      vf->template_next = list;
      list = vf;
    }
    vf->out_place = place;
  }
  auto giveBack = [&]() {
    // A reused place and the header's sequence entry took no new room in this call, so there is
    // nothing to return for them.
    if (!newPlace) return;
    out_pos -= room;
    vf->out_place = previous;
    if (previous == nullptr && list == vf) {
      list = vf->template_next;
      vf->template_next = nullptr;
    }
  };

  // 3. Ripple the cached value into the ripple field first.
  if (item != nullptr && !isRipple && msgType != 0 && msgType != 2 && msgType != 8) {
    NoxMsg_tline* td = tlineEntryOf(c, tlineFid);
    // This has to run before the new value is stored, because the slot still holds the old value,
    // which is what the ripple field receives.
    if (td != nullptr && td->ripple != 0) {
      NoxCacheFid* rtl = tlineFidOf(c, td->ripple);
      // Index 0 counts as not mapped, and the upper bound keeps a bad index from reaching past
      // `fid_array`.
      NoxCacheFid* rvf =
          rtl != nullptr && rtl->mapped_lume_index != 0 && rtl->mapped_lume_index < c->fid_count
              ? &c->fid_array[rtl->mapped_lume_index]
              : nullptr;
      NoxCacheFlist* rfl = rvf != nullptr ? fieldOf(record, rvf) : nullptr;
      NoxMsg_dict* rvd = rvf != nullptr ? lumeEntryOf(c, rvf->lume_fid) : nullptr;
      if (rtl != nullptr && rvf == nullptr && trace_bad_publish)
        NOXCACHE_TRACE(c, "REPORT_BAD_PUBLISH_DATA",
                       "\nCould not map TickerLine fid %d to LUME\nField Name=%s, Subject=%s\n",
                       td->ripple, c->Name(rtl->name), subj);
      if (rfl != nullptr && rvd != nullptr && ripple_depth_ < kMaxRippleDepth) {
        ++ripple_depth_;
        // The source slot is passed as the ripple bytes. The nested call has `isRipple` set, which
        // the ripple condition above excludes, so it copies one field and starts no ripple of its
        // own.
        UpdateOneTlineAsVOdad(subject, item, record, nullptr, slot, slotBytes(vf), rfl, rvf, rvd,
                              msgType, td->ripple, 1, toBuffer, 0, changes);
        --ripple_depth_;
        // A full buffer in the nested call ends this field too, before its slot changes. Any other
        // ripple result is cleared on the next line, so a failed ripple does not make the source
        // field fail.
        if (error.errCode == NoxCache_BufferLimit) return;
        result(NoxCache_OK);
      } else if (trace_ncg_error) {
        NOXCACHE_TRACE(c, "REPORT_NCG_ERROR",
                       "\nCould not ripple data from field %s.\nRipple field can't be found in "
                       "TickerLine dict,\nLUME dict or VOdad template.\nSubject=%s\n",
                       c->Name(vf->name), subj);
      }
    }
  }

  // `loss` only leads to a trace and the value is still written. `unsupported` drops the field.
  // `rejected` writes the text but ends with BadArgument.
  bool changed = false, loss = false, unsupported = false, rejected = false;
  // 4. A ripple copies the source slot as it is.
  if (isRipple) {
    // The shorter of the two slots sets the length, so the copy neither reads past the source nor
    // writes past the target.
    const uint32_t n = rippleLength < slotBytes(vf) ? rippleLength : slotBytes(vf);
    if (slot != nullptr && rippleText != nullptr) {
      // Equal bytes count as unchanged only under delta processing. Without it, every ripple is
      // copied and counts as a change.
      changed = !(c->delta_processing && std::memcmp(slot, rippleText, n) == 0);
      if (changed) std::memmove(slot, rippleText, n);
    }
    if (place != nullptr && !seqPlace && rippleText != nullptr) {
      const uint32_t head = partialCap ? 6 : 2;
      // The FID keeps its low 14 bits and gets the two top bits set: 0x0025 is written as 0xC025.
      support::storeBe16(place, static_cast<uint16_t>((vf->lume_fid & 0x3FFF) | 0xC000u));
      // A ripple replaces the field as a whole, so a partial-capable target gets offset 0 and its
      // full size as the length.
      if (partialCap) {
        support::storeBe16(place + 2, 0);
        support::storeBe16(place + 4, static_cast<uint16_t>(size));
      }
      const uint32_t m = n < room - head ? n : room - head;
      std::memcpy(place + head, rippleText, m);
    }
  } else {
    // 5./6. Conversion by the Tline field's type and the VOdad field's type.
    Value v;
    const NoxMsg_type vtype = static_cast<NoxMsg_type>(vf->type);
    const bool textTarget =
        vtype == NOXMSG_STRING || vtype == NOXMSG_OPAQUE || vtype == NOXMSG_PARTIAL;
    // The hint byte is used only when the field is exactly 8 bytes long. A 4-byte real of the same
    // dictionary type goes without one.
    const bool grocery = vd->type == kDictGrocery && size == 8;
    uint8_t hintByte = 0;
    bool hasHint = false;
    // Out-of-range numbers are not refused: `loss` is set and the low-order bytes are stored. For
    // one byte the signed range is -128 to 127, so 300 is flagged and stored as 44. The checks are
    // skipped at 8 bytes, where the shifts would no longer fit a 64-bit integer.
    auto setInt = [&](int64_t n, bool checkSigned, bool checkUnsigned) {
      if (size != 1 && size != 2 && size != 4 && size != 8) {
        unsupported = true;
        return;
      }
      if (checkSigned && size < 8) {
        const int64_t lo = -(int64_t{1} << (8 * size - 1)), hi = (int64_t{1} << (8 * size - 1)) - 1;
        if (n < lo || n > hi) loss = true;
      }
      if (checkUnsigned && size < 8) {
        const uint64_t hi = (uint64_t{1} << (8 * size)) - 1;
        if (n < 0 || static_cast<uint64_t>(n) > hi) loss = true;
      }
      storeBe(v.bytes, size, static_cast<uint64_t>(n));
      v.kind = Value::Bytes;
      v.length = size;
    };
    auto setReal = [&](double d, uint8_t hint) {
      // The real is stored by its bit pattern, so it goes through an integer of the same width to
      // be laid out in big-endian order. Sizes other than 4 and 8 are refused.
      if (size == 4) {
        const float fl32 = static_cast<float>(d);
        uint32_t bits;
        std::memcpy(&bits, &fl32, 4);
        storeBe(v.bytes, 4, bits);
      } else if (size == 8) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        storeBe(v.bytes, 8, bits);
      } else {
        unsupported = true;
        return;
      }
      v.kind = Value::Bytes;
      v.length = size;
      if (grocery) {
        // The hint sits directly behind the 8-byte real. `hintByte` and `hasHint` carry it on,
        // because the store step adds it separately from `v.length`, which stays 8.
        v.bytes[8] = static_cast<char>(hint);
        hintByte = hint;
        hasHint = true;
      }
    };
    char traced[256];
    auto traceText = [&](const char* t, uint32_t n) {
      if (n > 255) n = 255;
      std::memcpy(traced, t, n);
      traced[n] = 0;
      return traced;
    };
    // A NUL-terminated copy of at most 255 characters for the C conversions.
    auto cText = [&](const char* t, uint32_t n) {
      // The copy lives in `v.scratch`, which the date and time conversions also use for their
      // results, so it is valid only until the next write there.
      if (n > 255) n = 255;
      std::memcpy(v.scratch, t, n);
      v.scratch[n] = 0;
      return v.scratch;
    };

    switch (ftype) {
      case NOXMSG_STRING: {
        const char* text = field->value.val.ptr != nullptr ? field->value.val.ptr : "";
        NoxMsg_tline* td = tlineEntryOf(c, tlineFid);
        // The text ends at the first NUL or at the cap, whichever comes first, so it need not be
        // terminated. A null value was replaced by an empty text and gives length 0.
        uint32_t length = static_cast<uint32_t>(strnlen(text, rawCap(field, td)));
        // Without a dictionary entry the hint counts as 0, and the LUME dictionary type alone then
        // decides whether the text is handled as a date or a time.
        const uint16_t code = td != nullptr ? td->hint : 0;
        if (textTarget) {
          const uint8_t dt = vd->type;
          if (code == NOX_TLINE_HINT_DATE || (code == 0 && dt == kDictDate)) {
            if (code == NOX_TLINE_HINT_DATE && dt != kDictString && dt != kDictOpaque &&
                dt != kDictDate) {
              unsupported = true;
            } else if (date_conversion) {
              char out[9];
              if (ConvertTlineDate(out, text, length) == 0) {
                // `out` goes out of scope before the value is stored, so the 8 characters move to
                // `v.scratch`. If the conversion fails, `text` is left alone and the received form
                // is written.
                std::memcpy(v.scratch, out, 8);
                text = v.scratch;
                length = 8;
              } else if (trace_ncg_error) {
                NOXCACHE_TRACE(c, "REPORT_NCG_ERROR",
                               code == NOX_TLINE_HINT_DATE
                                   ? "\nCould not convert TickerLine date\ninto VOdad for field "
                                     "%s.\nSubject=%s\n"
                                   : "\nCould not convert TickerLine alphanumeric\ninto VOdad "
                                     "date for field %s.\nSubject=%s\n",
                               vname, subj);
              }
            }
          } else if (code == NOX_TLINE_HINT_ENUMERATED && expand_enum) {
            if (dt != kDictString && dt != kDictOpaque) {
              unsupported = true;
            } else {
              // strtol needs a terminated string, and the received text may end at a separator
              // instead.
              const char* t = cText(text, length);
              char* stop = nullptr;
              const long index = std::strtol(t, &stop, 10);
              // The whole text has to be a number. "12" is looked up, while an empty text, "12A"
              // or an already expanded word is reported and written as received.
              if (length > 0 && stop != t && *stop == 0 && index >= 0 && index <= INT32_MAX) {
                const char* e = c->tl_dict->EnumIndex2Value(td, static_cast<int32_t>(index));
                if (e != nullptr) {
                  // The expanded text is used where the dictionary holds it. Its length replaces
                  // the index's length, so the cut to the field size below applies to the
                  // expansion.
                  text = e;
                  length = static_cast<uint32_t>(std::strlen(e));
                } else if (trace_ncg_error) {
                  NOXCACHE_TRACE(c, "REPORT_NCG_ERROR",
                                 "\nCould not expand enumerated index(%d)\nfor field "
                                 "%s\nSubject=%s\n",
                                 static_cast<int>(index), vname, subj);
                }
              } else if (trace_ncg_error) {
                NOXCACHE_TRACE(c, "REPORT_NCG_ERROR",
                               "\nCould not expand enumerated index\nfor field (%s)\nInvalid "
                               "index or enumerate data already expanded.\nSubject=%s\n",
                               vname, subj);
              }
            }
          } else if ((code == 0 && dt == kDictTime) || code == NOX_TLINE_HINT_TIME ||
                     code == NOX_TLINE_HINT_TIME_SECONDS) {
            if (code != 0 && dt != kDictString && dt != kDictOpaque && dt != kDictTime) {
              unsupported = true;
            } else {
              char completed[9];
              const char* t = text;
              uint32_t n = length;
              // The check may point `t` to a completed time. That text is in a local array, so it
              // is copied to `v.scratch` before the array goes out of scope.
              if (check_tline_time(n, size, t, completed) != 0) {
                // Reported, and the text is still written.
                rejected = true;
              } else if (t != text) {
                std::memcpy(v.scratch, t, n);
                text = v.scratch;
                length = n;
              }
            }
          }
          if (!unsupported) {
            // The cut comes after the date, enumeration and time steps, so it measures the text
            // that will really be stored.
            if (length > size) {
              if (trace_ncg_error)
                NOXCACHE_TRACE(c, "REPORT_NCG_ERROR",
                               "\nTrim down string %s since\nlength(%d) > fsize(%d).\nfield=%s, "
                               "Subject=%s\n",
                               traceText(text, length), static_cast<int>(length),
                               static_cast<int>(size), vname, subj);
              length = size;
            }
            v.kind = Value::Text;
            v.data = text;
            v.length = length;
          }
        } else if (code != 0) {
          // A field with a date, time, enumeration or other hint is not turned into a number. Only
          // unhinted texts go on to the numeric targets below.
          unsupported = true;
        } else if (vtype == NOXMSG_BOOLEAN || vtype == NOXMSG_UINT) {
          if (size != 1 && size != 2 && size != 4) {
            unsupported = true;
          } else {
            // A text without leading digits gives 0. Only 1- and 2-byte targets are checked for
            // loss: 300 in one byte is flagged and stored as 44.
            const unsigned long n = std::strtoul(cText(text, length), nullptr, 10);
            if (size < 4 && n > (size == 1 ? 255ul : 65535ul)) loss = true;
            storeBe(v.bytes, size, n);
            v.kind = Value::Bytes;
            v.length = size;
          }
        } else if (vtype == NOXMSG_INT) {
          if (size != 1 && size != 2 && size != 4) {
            unsupported = true;
          } else {
            const long n = std::strtol(cText(text, length), nullptr, 10);
            if (size == 1 && (n < -128 || n > 127)) loss = true;
            if (size == 2 && (n < -32768 || n > 32767)) loss = true;
            storeBe(v.bytes, size, static_cast<uint64_t>(n));
            v.kind = Value::Bytes;
            v.length = size;
          }
        } else if (vtype == NOXMSG_REAL) {
          double d;
          uint8_t h;
          // The length is passed as one byte, so it is capped first. Without the cap, a length of
          // 256 would wrap to 0.
          ParseTlinePrice(text, static_cast<unsigned char>(length > 255 ? 255 : length), d, h);
          setReal(d, h);
        } else {
          unsupported = true;
        }
        break;
      }
      case NOXMSG_INT: {
        NoxMsg_tline* td = tlineEntryOf(c, tlineFid);
        const bool wide = td != nullptr && td->size == 8;
        int64_t n;
        uint8_t hint;
        if (field->names_only) {
          // Undecoded: the text as the walker would read it, a 0 without a
          // sign being blank.
          const char* t = field->value.data != nullptr ? field->value.data : "";
          const uint32_t len = field->value.size;
          // "0" gives 0 with hint 127, "-0" gives 0 with hint 0, and "5" gives 5 with hint 0.
          // Unless the dictionary size is 8, the number is narrowed to 32 bits, as for a decoded
          // field.
          const int64_t v = nox_strntoll(t, len, nullptr);
          n = wide ? v : static_cast<int32_t>(v);
          hint = v == 0 && !(len > 0 && t[0] == '-') ? 127 : 0;
        } else {
          n = wide ? field->value.val.i64 : field->value.val.i32;
          hint = field->hint.size > 0 ? field->hint.val.u8 : 0;
        }
        if (vtype == NOXMSG_STRING) {
          if (vd->type != kDictString) {
            unsupported = true;
          } else {
            // A string field takes the received characters rather than the parsed number, so "007"
            // keeps its zeros.
            v.kind = Value::Text;
            v.data = field->value.data != nullptr ? field->value.data : "";
            v.length = rawLength(field);
            if (v.length > size) v.length = size;
          }
        } else if (vtype == NOXMSG_OPAQUE || vtype == NOXMSG_BOOLEAN || vtype == NOXMSG_INT ||
                   vtype == NOXMSG_UINT) {
          // Eight bytes are accepted only for an opaque target. Signed targets are range-checked
          // when they have 1 or 2 bytes or the source is an 8-byte integer, since a 32-bit value
          // fits in 4 bytes. Unsigned targets are checked, while opaque and boolean ones take the
          // low-order bytes without a loss report.
          if (size == 8 && vtype != NOXMSG_OPAQUE)
            unsupported = true;
          else if (vtype == NOXMSG_INT)
            setInt(n, size < 4 || wide, false);
          else if (vtype == NOXMSG_UINT)
            setInt(n, false, true);
          else
            setInt(n, false, false);
        } else if (vtype == NOXMSG_REAL) {
          setReal(static_cast<double>(n), hint);
        } else {
          unsupported = true;
        }
        break;
      }
      case NOXMSG_REAL: {
        const char* raw = field->value.data != nullptr ? field->value.data : "";
        const uint32_t length = rawLength(field);
        double d;
        uint8_t h;
        // The price is parsed from the received text rather than taken from a decoded value, so
        // decoded and undecoded fields give the same result.
        ParseTlinePrice(raw, static_cast<unsigned char>(length > 255 ? 255 : length), d, h);
        if (vtype == NOXMSG_STRING) {
          if (vd->type != kDictString) {
            unsupported = true;
          } else {
            v.kind = Value::Text;
            v.data = raw;
            v.length = length > size ? size : length;
          }
        } else if (vtype == NOXMSG_OPAQUE || vtype == NOXMSG_REAL) {
          // An opaque target receives the binary real, not the text, and so must be 4 or 8 bytes
          // long like a real one.
          setReal(d, h);
        } else if (vtype == NOXMSG_BOOLEAN || vtype == NOXMSG_INT || vtype == NOXMSG_UINT) {
          // The integer part, without a range check; values past the 64-bit
          // range are cut rather than converted (undefined in C++).
          const double clipped = std::isnan(d) ? 0
                                 : d > 9.2e18  ? 9.2e18
                                 : d < -9.2e18 ? -9.2e18
                                               : d;
          // The fraction is dropped toward zero, so -3.7 becomes -3. Short targets then keep the
          // low-order bytes: 70000.9 becomes 70000, which is stored as 4464 in 2 bytes, with no
          // loss report.
          if (size == 1 || size == 2)
            setInt(static_cast<int32_t>(static_cast<int64_t>(clipped)), false, false);
          else if (size == 4)
            setInt(static_cast<int64_t>(clipped), false, false);
          else
            unsupported = true;
        } else {
          unsupported = true;
        }
        break;
      }
      case NOXMSG_OPAQUE: {
        const char* bytes = field->value.val.ptr != nullptr ? field->value.val.ptr : "";
        uint32_t length = rawCap(field, tlineEntryOf(c, tlineFid));
        if (vtype == NOXMSG_STRING || vtype == NOXMSG_OPAQUE || vtype == NOXMSG_BOOLEAN ||
            vtype == NOXMSG_INT || vtype == NOXMSG_UINT || vtype == NOXMSG_REAL) {
          // A string target is cut to the dictionary size here and to the field size below, so the
          // smaller of the two applies.
          const uint32_t cut = vtype == NOXMSG_STRING ? dsize : size;
          if (length > cut) {
            if (trace_ncg_error)
              NOXCACHE_TRACE(c, "REPORT_NCG_ERROR",
                             "\nTrim down opaque %s since\nlength(%d) > fsize(%d).\nfield=%s, "
                             "Subject=%s\n",
                             vname, static_cast<int>(length), static_cast<int>(cut), vname, subj);
            length = cut;
          }
          if (length > size) length = size;
          if (vtype == NOXMSG_STRING) {
            v.kind = Value::Text;
            v.data = bytes;
            v.length = length;
          } else {
            v.kind = Value::Bytes;
            v.data = bytes;
            v.length = length;
            // The hint of an opaque value comes with the field and not in its bytes, so it is
            // passed on through `hintByte`. Without one, no hint is written.
            if (grocery && field->hint.size > 0) {
              hintByte = field->hint.val.u8;
              hasHint = true;
            }
          }
        } else {
          unsupported = true;
        }
        break;
      }
      case NOXMSG_PARTIAL: {
        const uint8_t dt = vd->type;
        if (!textTarget || (dt != kDictString && dt != kDictOpaque)) {
          unsupported = true;
          break;
        }
        const uint32_t offset = field->Offset();
        uint32_t length = field->value.size;
        // With size 0, `size - 1` wraps to the largest unsigned number and the first test passes
        // everything, so the second test is needed.
        if (offset > size - 1 || size == 0) {
          if (trace_ncg_error)
            NOXCACHE_TRACE(c, "REPORT_NCG_ERROR",
                           "\nField's offset(%d) not within\nLUME data dictionary field size - "
                           "1(%d)\nfield=%s, Subject=%s\n",
                           static_cast<int>(offset), static_cast<int>(size) - 1, vname, subj);
          unsupported = true;
          break;
        }
        if (offset + length > size) {
          if (trace_ncg_error)
            NOXCACHE_TRACE(c, "REPORT_NCG_ERROR",
                           "\nTrim down partial update since\nfield's offset(%d) + length(%d) not "
                           "within\nLUME data dictionary field size(%d)\nfield=%s, Subject=%s\n",
                           static_cast<int>(offset), static_cast<int>(length),
                           static_cast<int>(size), vname, subj);
          length = size - offset;
        }
        const char* piece = field->value.val.ptr != nullptr ? field->value.val.ptr : "";
        if (slot != nullptr) {
          // Only the bytes the piece covers are compared and replaced. The rest of the slot keeps
          // its cached value.
          changed = !(c->delta_processing && std::memcmp(slot + offset, piece, length) == 0);
          if (changed) std::memcpy(slot + offset, piece, length);
        }
        if (place != nullptr && !seqPlace) {
          if (partialCap) {
            support::storeBe16(place, static_cast<uint16_t>((vf->lume_fid & 0x3FFF) | 0xC000u));
            support::storeBe16(place + 2, static_cast<uint16_t>(offset));
            support::storeBe16(place + 4, static_cast<uint16_t>(length));
            std::memcpy(place + 6, piece, length < room - 6 ? length : room - 6);
          } else if (slot != nullptr) {
            // A field that cannot take partial updates has to be sent whole. The slot was updated
            // just above, so it now holds the old value with the piece merged in, and this order
            // must be kept.
            support::storeBe16(place, static_cast<uint16_t>((vf->lume_fid & 0x3FFF) | 0xC000u));
            std::memcpy(place + 2, slot, size < room - 2 ? size : room - 2);
          } else if (!newPlace) {
            std::memcpy(place + 2, piece, length < room - 2 ? length : room - 2);
          } else {
            if (trace_ncg_error)
              NOXCACHE_TRACE(c, "REPORT_NCG_ERROR",
                             "\nCould not expand partail update to full roll\nfield=%s, "
                             "Subject=%s\n",
                             vname, subj);
            // With neither a cached image nor an earlier place, the bytes around the piece are
            // unknown. The field is refused and its new place given back.
            unsupported = true;
          }
        }
        v.kind = Value::None;  // written above
        break;
      }
      default:
        unsupported = true;
        break;
    }

    // The cases that set this flag do so before the field's slot is written. Returning here also
    // skips the delta mark and the change report.
    if (unsupported) {
      giveBack();
      return void(result(NoxCache_BadArgument));
    }
    // Store into the slot.
    if (slot != nullptr && v.kind == Value::Text) {
      // FastDeltaProcessing does the storing, so it must stay the left operand. With the two
      // swapped, turning delta processing off would skip the call and the text would never reach
      // the slot.
      changed =
          item->FastDeltaProcessing(slot, v.data, v.length, size) != 0 || !c->delta_processing;
    } else if (slot != nullptr && v.kind == Value::Bytes) {
      const char* bytes = v.data != nullptr ? v.data : v.bytes;
      char full[24];
      std::memset(full, 0, sizeof full);
      const uint32_t n = v.length < size ? v.length : size;
      // Small values are built in a zeroed copy, so a 3-byte value in an 8-byte field also clears
      // the other 5 bytes. With a hint, 9 bytes are compared, and a new hint alone counts as a
      // change.
      if (size <= 16) {
        std::memcpy(full, bytes, n);
        const uint32_t total = size + (hasHint ? 1 : 0);
        if (hasHint) full[size] = static_cast<char>(hintByte);
        changed = !(c->delta_processing && std::memcmp(slot, full, total) == 0);
        if (changed) std::memcpy(slot, full, total);
      } else {
        changed = !(c->delta_processing && std::memcmp(slot, bytes, n) == 0);
        if (changed) std::memcpy(slot, bytes, n);
        if (hasHint && slot[size] != static_cast<char>(hintByte)) {
          slot[size] = static_cast<char>(hintByte);
          changed = true;
        }
      }
    }
    // Write into the buffer place.
    if (place != nullptr && v.kind != Value::None) {
      const char* bytes = v.kind == Value::Text ? v.data : v.data != nullptr ? v.data : v.bytes;
      if (seqPlace) {
        // The header's 16-bit sequence number: the low-order bytes.
        char two[2] = {0, 0};
        // From a 4-byte value 00 01 02 03 the header takes 02 03. A single byte goes into the low
        // half, leaving the high half 0.
        if (v.length >= 2)
          std::memcpy(two, bytes + v.length - 2, 2);
        else if (v.length == 1)
          two[1] = bytes[0];
        // The entry's first two bytes hold its FID and are left as they are. Only the value behind
        // them is replaced.
        std::memcpy(place + 2, two, 2);
      } else {
        const uint32_t head = partialCap ? 6 : 2;
        support::storeBe16(place, static_cast<uint16_t>((vf->lume_fid & 0x3FFF) | 0xC000u));
        if (partialCap) {
          support::storeBe16(place + 2, 0);
          support::storeBe16(place + 4, static_cast<uint16_t>(size));
        }
        const uint32_t valueRoom = room - head;
        // A reused place may still hold a longer earlier value, so the whole value area is cleared
        // before the copy.
        std::memset(place + head, 0, valueRoom);
        const uint32_t n = v.length < valueRoom ? v.length : valueRoom;
        std::memcpy(place + head, bytes, n);
        // For an 8-byte grocery field the value area has 10 bytes, so the hint lands at
        // `place[10]`, after the 2-byte header and the real.
        if (hasHint && size < valueRoom) place[head + size] = static_cast<char>(hintByte);
      }
    }
  }

  // 7. Finish.
  if (loss && trace_ncg_error)
    NOXCACHE_TRACE(c, "REPORT_NCG_ERROR",
                   "\nLoss of data precision during conversion\nfield=%s, Subject=%s\n", vname,
                   subj);
  if (changed && slot != nullptr && c->keep_delta_fids && c->set_delta_fids)
    slot[-1] = static_cast<char>(0x80);
  if (changes != nullptr) {
    // Each field that gets this far is reported, with 1 for changed and 0 for unchanged, and a
    // ripple target is reported under its own name. Without a cached slot nothing can be compared,
    // so the flag is 0.
    const uint8_t flag = changed ? 1 : 0;
    if (!changes->Append(vd->name, NOXMSG_UINT, 1, &flag).ok())
      NOXCACHE_TRACE(c, "NOXMSG_APPEND",
                     "\nCan't append to changed fields\nchange ignored.\nField Name=%s\n",
                     orNull(vd->name, "NULL_STRING"));
  }
  // Set last, because the rejected time has already been stored, placed and reported like any
  // other text. The code only tells the caller that the time check failed.
  if (rejected) result(NoxCache_BadArgument);
}

}  // namespace nox
}  // namespace qmx
