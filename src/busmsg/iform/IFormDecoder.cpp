/*
 * Decodes IForm records one field at a time, measures whole records, or prints them. A walk sends
 * each field through Codec::field, which splits the FID word, asks the dictionary for the type and
 * hands the value bytes to the routine for that class. IFormDecoder holds a pointer to the
 * caller's buffer and a cursor: IFormUnpack must succeed first, First puts the cursor behind the
 * header, and Next advances it by the bytes used. With decode false the same path only measures.
 * Walks use the published dictionary, so it has to exist before IFormUnpack is called.
 */
#include "busmsg/iform/IFormDecoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "busmsg/iform/IFormDictionary.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Indexed directly by IFormField::type in GetIFormType, so the order must follow the type codes up
// to IFORM_BLOB. The longest name, IFORM_DOUBLE_INT, has 16 characters, which is why callers
// supply 17 bytes.
const char* const kTypeNames[13] = {"",          "IFORM_BOOL", "IFORM_I8",         "IFORM_I16",
                                    "IFORM_I32", "IFORM_I64",  "IFORM_DOUBLE_INT", "IFORM_F32",
                                    "IFORM_F64", "IFORM_STR",  "IFORM_TIME",       "IFORM_DATE",
                                    "IFORM_BLOB"};
// Buffer sizes, also reported as the field's length. Readers of a time or date must stop at the
// terminating NUL, because length counts the unused tail too.
constexpr uint32_t kTimeBytes = 15;
constexpr uint32_t kDateBytes = 20;
// Must equal kHintTimeSec in IFormDictionary.cpp, whose dataParsing stores the hint that time()
// compares with this.
constexpr uint16_t kHintTimeSec = 260;

// Reads n big-endian bytes, at most 8 since the result has 64 bits; the bytes 01 2C give 300. The
// caller checks that n bytes are there.
uint64_t be(const uint8_t* p, uint32_t n) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// A zero-filled value buffer of `n` bytes (at least one, so that an empty
// string still has one).
char* valueBuffer(uint32_t n) { return static_cast<char*>(calloc(n ? n : 1, 1)); }

// The zeros come from a table because a fraction held as an integer loses its leading zeros: i =
// 12, z = 1, f = 5 must read "12.05", not "12.5". The sign is a separate flag, so a negative
// number with integer part 0 keeps its minus.
float packedText(bool neg, unsigned i, unsigned z, unsigned f) {
  static const char* const kPoint[4] = {".", ".0", ".00", ".000"};
  char text[48];
  snprintf(text, sizeof text, neg ? "-%u%s%u" : "%u%s%u", i, kPoint[z & 3], f);
  return static_cast<float>(strtod(text, nullptr));
}

// The decoders proper, on a given dictionary (the public statics pass the
// published one).
struct Codec {
  // May be null. The routines that need a dictionary return iform_no_dictionary; the others work
  // without one.
  const IFormDictionary* dict;

  // Splits the FID word. The top two bits stay in place in mask, so it is 00, 40, 80 or C0 hex.
  // The byte 85 gives mask 80 and compact FID 5; in the two-byte form 41 02 gives mask 40 and
  // compact FID 258.
  IForm_Err fidMask(const uint8_t* pos, uint32_t avail, uint8_t& mask, uint16_t& cfid,
                    uint32_t& used) const {
    if (!dict) return iform_no_dictionary;
    used = 0;
    if (dict->FidWordLength() == 1) {
      if (avail < 1) return not_enough_data;
      mask = pos[0] & 0xC0;
      cfid = pos[0] & 0x3F;
      used = 1;
    } else {
      if (avail < 2) return not_enough_data;
      mask = pos[0] & 0xC0;
      cfid = static_cast<uint16_t>(be(pos, 2) & 0x3FFF);
      used = 2;
    }
    return iform_ok;
  }

  // Picks the width from the mask alone, not from the dictionary type, so one integer field may
  // arrive in different widths from record to record, and f.type tells which union of width and
  // kind was stored. The narrowing casts restore the sign: the single byte FF becomes -1.
  IForm_Err integer(const uint8_t* pos, uint32_t avail, uint8_t mask, bool decode, IFormField& f,
                    uint32_t& used) const {
    used = 0;
    static const uint32_t kWidth[4] = {1, 2, 4, 8};
    uint32_t w = kWidth[mask >> 6];
    if (avail < w) return not_enough_data;
    if (decode) {
      uint64_t v = be(pos, w);
      switch (w) {
        case 1: f.value.i8 = static_cast<int8_t>(v); f.type = IFORM_I8; break;
        case 2: f.value.i16 = static_cast<int16_t>(v); f.type = IFORM_I16; break;
        case 4: f.value.i32 = static_cast<int32_t>(v); f.type = IFORM_I32; break;
        default:
          // Eight bytes are ambiguous on the wire. Only the dictionary's source tells an int64
          // from a double, so this width needs a dictionary when decoding, while measuring does
          // not.
          if (!dict) return iform_no_dictionary;
          if (dict->source != 0) {
            f.value.i64 = static_cast<int64_t>(v);
            f.type = IFORM_I64;
          } else {
            memcpy(&f.value.f64, &v, 8);
            f.type = IFORM_DOUBLE_INT;
          }
      }
      f.length = w;
    }
    used = w;
    return iform_ok;
  }

  IForm_Err real(const uint8_t* pos, uint32_t avail, uint8_t mask, bool decode, IFormField& f,
                 uint32_t& used) const {
    used = 0;
    // The widths do not grow with the mask: 00 is 4 bytes, 40 is 2, 80 is 8 and C0 is 3.
    static const uint32_t kWidth[4] = {4, 2, 8, 3};
    uint32_t w = kWidth[mask >> 6];
    if (avail < w) return not_enough_data;
    if (decode) {
      uint64_t v = be(pos, w);
      switch (mask) {
        case IFORM_MASK_00: {
          uint32_t bits = static_cast<uint32_t>(v);
          memcpy(&f.value.f32, &bits, 4);
          break;
        }
        case IFORM_MASK_40: f.value.f32 = IFormDecoder::ShortPacked(static_cast<uint16_t>(v)); break;
        case IFORM_MASK_80: memcpy(&f.value.f64, &v, 8); break;
        default: f.value.f32 = IFormDecoder::LongPacked(static_cast<uint32_t>(v)); break;
      }
      // Type and length describe the decoded value, not the wire form. A packed decimal of 2 or 3
      // bytes comes out as a 4-byte float, and the wire size goes to the caller through used.
      f.type = mask == IFORM_MASK_80 ? IFORM_F64 : IFORM_F32;
      f.length = mask == IFORM_MASK_80 ? 8 : 4;
    }
    used = w;
    return iform_ok;
  }

  IForm_Err string(const uint8_t* pos, uint32_t avail, uint16_t cfid, bool decode, IFormField& f,
                   uint32_t& used) const {
    used = 0;
    if (avail < 1) return not_enough_data;
    if (!dict) return iform_no_dictionary;
    uint32_t len = pos[0];
    // A length byte of 255 is an escape, not a length: the size then comes from the dictionary.
    // With a dictionary size of 300 the field takes 301 bytes, while a length byte of 3 takes 4.
    if (len == 255) {
      len = dict->GetSize(cfid);
      if (len == 0xFFFFFFFFu) return iform_no_such_fid;
    }
    // Written as a subtraction so that nothing can wrap; avail is at least 1 here.
    if (avail - 1 < len) return not_enough_data;
    if (decode) {
      // The buffer has exactly len bytes, so a string that is not empty gets no terminating NUL.
      // Readers must go by f.length, as PrintData does.
      f.value.buf = valueBuffer(len);
      if (!f.value.buf) return iform_no_buffer;
      memcpy(f.value.buf, pos + 1, len);
      f.type = IFORM_STR;
      f.length = len;
    }
    used = len + 1;
    return iform_ok;
  }

  // The mask is the whole value: zero selects the down tick, anything else the up tick, and no
  // bytes follow the FID word. The low byte of the dictionary's tick value becomes a one-character
  // string, and the length of 2 includes its NUL. If the dictionary holds 43 for up, the text is
  // "+".
  IForm_Err tick(uint8_t mask, uint16_t cfid, bool decode, IFormField& f, uint32_t& used) const {
    used = 0;
    if (!dict) return iform_no_dictionary;
    if (decode) {
      f.value.buf = valueBuffer(2);
      if (!f.value.buf) return iform_no_buffer;
      f.value.buf[0] = static_cast<char>(dict->GetTickValue(cfid, mask != 0) & 0xFF);
      f.type = IFORM_STR;
      f.length = 2;
    }
    return iform_ok;
  }

  // Nothing on the wire gives the length of an opaque value, so both ends must agree on the
  // dictionary size. A differing size would shift all later fields of the record.
  IForm_Err opaque(const uint8_t* pos, uint32_t avail, uint16_t cfid, bool decode, IFormField& f,
                   uint32_t& used) const {
    used = 0;
    if (!dict) return iform_no_dictionary;
    uint32_t s = dict->GetSize(cfid);
    if (s == 0xFFFFFFFFu) return iform_no_such_fid;
    if (avail < s) return not_enough_data;
    if (decode) {
      f.value.buf = valueBuffer(s);
      if (!f.value.buf) return iform_no_buffer;
      memcpy(f.value.buf, pos, s);
      f.type = IFORM_BLOB;
      f.length = s;
    }
    used = s;
    return iform_ok;
  }

  IForm_Err date(const uint8_t* pos, uint32_t avail, bool decode, IFormField& f,
                 uint32_t& used) const {
    used = 0;
    if (avail < 2) return not_enough_data;
    if (decode) {
      // Month, day and years share 16 bits as 4, 5 and 7. The word 1234 hex gives month index 1,
      // day 4 and years 52, printed as "04 FEB 2022".
      uint32_t v = static_cast<uint32_t>(be(pos, 2));
      f.value.buf = valueBuffer(kDateBytes);
      if (!f.value.buf) return iform_no_buffer;
      decodeDate(f.value.buf, static_cast<int>(v >> 12), static_cast<int>((v >> 7) & 0x1F),
                 static_cast<int>(v & 0x7F));
      f.type = IFORM_DATE;
      f.length = kDateBytes;
    }
    used = 2;
    return iform_ok;
  }

  IForm_Err time(const uint8_t* pos, uint32_t avail, uint16_t cfid, uint8_t mask, bool decode,
                 IFormField& f, uint32_t& used) const {
    used = 0;
    if (avail < 2) return not_enough_data;
    if (decode) {
      uint32_t v = static_cast<uint32_t>(be(pos, 2));
      // Four bits hold hours only up to 15, so the mask's top bit adds 16. With mask 80 the word
      // 57AD hex is hour 5 + 16, minute 30, second 45: "21:30:45".
      int hour = static_cast<int>(v >> 12) + ((mask & 0x80) ? 16 : 0);
      int minute = static_cast<int>((v >> 6) & 0x3F);
      int second = static_cast<int>(v & 0x3F);
      const FidMap* map = dict ? dict->fid_map : nullptr;
      // Seconds are dropped only when the map's flag is set and the field's hint is not the one
      // for times with seconds. The size test comes first because DecodeTime accepts a compact FID
      // that no map lookup has checked.
      bool seconds = !map || map->flag == 0 ||
                     (cfid < map->size && map->hints[cfid] == kHintTimeSec);
      f.value.buf = valueBuffer(kTimeBytes);
      if (!f.value.buf) return iform_no_buffer;
      if (seconds)
        snprintf(f.value.buf, kTimeBytes, "%02d:%02d:%02d", hour, minute, second);
      else
        snprintf(f.value.buf, kTimeBytes, "%02d:%02d", hour, minute);
      f.type = IFORM_TIME;
      f.length = kTimeBytes;
    }
    used = 2;
    return iform_ok;
  }

  // Decodes or measures one whole field. The old value is released before anything is read, so
  // after a failed decode the field no longer holds its previous value. The output used grows past
  // 0 only on success, which lets Next leave its cursor in place on errors.
  IForm_Err field(const uint8_t* pos, uint32_t avail, IFormField& f, uint32_t& used,
                  bool decode) const {
    if (!dict) return iform_no_dictionary;
    used = 0;
    if (decode) f.ReleaseValue();
    uint8_t mask = 0;
    uint16_t cfid = 0;
    uint32_t wordLen = 0;
    IForm_Err e = fidMask(pos, avail, mask, cfid, wordLen);
    if (e != iform_ok) return e;
    int16_t fid = 0;
    uint16_t type = 0;
    if ((e = dict->GetActualFid(cfid, fid)) != iform_ok) return e;
    if ((e = dict->GetType(cfid, type)) != iform_ok) return e;
    f.fid = fid;
    f.cfid = cfid;
    const uint8_t* v = pos + wordLen;
    uint32_t left = avail - wordLen;
    uint32_t valueLen = 0;
    switch (IFormClassOf(type, dict->IsTickField(cfid))) {
      // A type without a value class takes up its FID word and nothing else.
      case IFORM_CLASS_NONE: e = iform_ok; break;
      case IFORM_CLASS_INTEGER: e = integer(v, left, mask, decode, f, valueLen); break;
      case IFORM_CLASS_TICK: e = tick(mask, cfid, decode, f, valueLen); break;
      case IFORM_CLASS_STRING: e = string(v, left, cfid, decode, f, valueLen); break;
      case IFORM_CLASS_BOOLEAN:
        f.mask = mask;
        if (decode) {
          f.value.b = mask != 0;
          f.type = IFORM_BOOL;
        }
        break;
      case IFORM_CLASS_OPAQUE: e = opaque(v, left, cfid, decode, f, valueLen); break;
      case IFORM_CLASS_REAL: e = real(v, left, mask, decode, f, valueLen); break;
      case IFORM_CLASS_DATE: e = date(v, left, decode, f, valueLen); break;
      case IFORM_CLASS_TIME: e = time(v, left, cfid, mask, decode, f, valueLen); break;
    }
    if (e != iform_ok) return e;
    used = wordLen + valueLen;
    if (decode) {
      // raw points into the caller's buffer and is not owned by the field, so it is good only as
      // long as that buffer.
      f.raw = pos;
      f.raw_length = used;
    }
    return iform_ok;
  }
};

// Looks up the singleton on each call, so a dictionary published later is picked up. The pointer
// may be null here.
Codec published() { return Codec{IFormDictionary::getSingleton()}; }

}  // namespace

bool IsWireIformMessage(uint8_t firstByte) { return (firstByte & 0x80) == 0; }

// Bit 15 is the sign, then 2 bits of zero count, 6 of integer part and 7 of fraction. 2605 hex has
// zero count 1, integer 12 and fraction 5, hence 12.05.
float IFormDecoder::ShortPacked(uint16_t v) {
  return packedText((v & 0x8000) != 0, (v >> 7) & 0x3F, (v >> 13) & 3, v & 0x7F);
}

// Same layout in 24 bits, with 11 bits of integer part and 10 of fraction. 019419 hex has zero
// count 0, integer 101 and fraction 25, hence 101.25; with bit 23 set as well it is -101.25.
float IFormDecoder::LongPacked(uint32_t v) {
  return packedText((v & 0x800000) != 0, (v >> 10) & 0x7FF, (v >> 21) & 3, v & 0x3FF);
}

// All checks come before the first assignment, so a rejected buffer leaves the decoder on the
// record it had before. The buffer is referenced, not copied.
IForm_Err IFormDecoder::IFormUnpack(const uint8_t* buf, uint32_t len) {
  if (!buf || len < 2) return not_enough_data;
  if (!IsWireIformMessage(buf[0])) return iform_bad_format;
  if (!IFormDictionary::getSingleton()) return iform_no_dictionary;
  if (buf[0] & 0x40) {
    if (len < 3) return not_enough_data;
    num_fields = buf[2];
  } else {
    num_fields = buf[1] & 0x0F;
  }
  buffer = buf;
  length = len;
  offset = index = size_mark = 0;
  valid = true;
  return iform_ok;
}

// In the short form the id sits above the 4-bit field count: 12 35 hex is id 291 with 5 fields. In
// the long form the count has its own byte, so 41 02 05 is id 258 with 5 fields.
IForm_Err IFormDecoder::GetListenId(uint16_t& lid) const {
  if (!valid) return iform_not_unpacked;
  uint16_t w = static_cast<uint16_t>(be(buffer, 2));
  lid = (buffer[0] & 0x40) ? (w & 0x3FFF) : ((w >> 4) & 0x3FF);
  return iform_ok;
}

IForm_Err IFormDecoder::GetNumFields(uint16_t& n) const {
  if (!valid) return iform_not_unpacked;
  n = num_fields;
  return iform_ok;
}

IForm_Err IFormDecoder::First(IFormField& field, bool decode) {
  if (!valid) return iform_not_unpacked;
  offset = (buffer[0] & 0x40) ? 3 : 2;
  index = 0;
  // Makes a record without fields measure as its header length, since Next then returns before it
  // touches size_mark.
  if (offset > size_mark) size_mark = offset;
  return Next(field, decode);
}

// Moves the cursor only after a success. Fields have no separators, so one cut short hides where
// the next would begin, and the decoder turns invalid. After other errors it stays valid and
// another call tries the same field again.
IForm_Err IFormDecoder::Next(IFormField& field, bool decode) {
  if (!valid) return iform_not_unpacked;
  if (index >= num_fields) return iform_end_of_fields;
  uint32_t used = 0;
  IForm_Err e = DecodeField(buffer + offset, length - offset, field, used, decode);
  if (e == iform_ok) {
    ++index;
    offset += used;
    if (offset > size_mark) size_mark = offset;
  } else if (e == not_enough_data) {
    valid = false;
  }
  return e;
}

// Walks all fields without decoding, so no value buffers are allocated. The restored offset does
// not resume an earlier walk: index stays at num_fields, and Next reports the end until First is
// called.
IForm_Err IFormDecoder::GetMessageSize(uint32_t& size) {
  if (!valid) return iform_not_unpacked;
  uint32_t saved = offset;
  IFormField scratch;
  IForm_Err e = First(scratch, false);
  while (e == iform_ok) e = Next(scratch, false);
  if (e != iform_end_of_fields) return e;
  size = size_mark;
  offset = saved;
  return iform_ok;
}

IForm_Err IFormDecoder::DecodeField(const uint8_t* pos, uint32_t avail, IFormField& field,
                                    uint32_t& used, bool decode) {
  return published().field(pos, avail, field, used, decode);
}

IForm_Err IFormDecoder::DecodeField(const IFormDictionary* dict, const uint8_t* pos,
                                    uint32_t avail, IFormField& field, uint32_t& used,
                                    bool decode) {
  return Codec{dict}.field(pos, avail, field, used, decode);
}

IForm_Err IFormDecoder::Get_Fid_Mask(const uint8_t* pos, uint32_t avail, uint8_t& mask,
                                     uint16_t& cfid, uint32_t& used) {
  return published().fidMask(pos, avail, mask, cfid, used);
}

// The mask carries the value, so the position and the available bytes are not looked at.
IForm_Err IFormDecoder::DecodeBoolean(const uint8_t*, uint32_t, uint8_t mask, bool decode,
                                      IFormField& field, uint32_t& used) {
  used = 0;
  field.mask = mask;
  if (decode) {
    field.value.b = mask != 0;
    field.type = IFORM_BOOL;
  }
  return iform_ok;
}

IForm_Err IFormDecoder::DecodeInteger(const uint8_t* pos, uint32_t avail, uint8_t mask,
                                      bool decode, IFormField& field, uint32_t& used) {
  return published().integer(pos, avail, mask, decode, field, used);
}

IForm_Err IFormDecoder::DecodeReal(const uint8_t* pos, uint32_t avail, uint8_t mask, bool decode,
                                   IFormField& field, uint32_t& used) {
  return published().real(pos, avail, mask, decode, field, used);
}

IForm_Err IFormDecoder::DecodeString(const uint8_t* pos, uint32_t avail, uint8_t, uint16_t cfid,
                                     bool decode, IFormField& field, uint32_t& used) {
  // The string routine overwrites the buffer pointer, so an earlier value has to be freed first.
  // The tick, time, date and opaque entry points do it for the same reason.
  if (decode) field.ReleaseValue();
  return published().string(pos, avail, cfid, decode, field, used);
}

IForm_Err IFormDecoder::DecodePriceTic(const uint8_t*, uint32_t, uint8_t mask, uint16_t cfid,
                                       bool decode, IFormField& field, uint32_t& used) {
  if (decode) field.ReleaseValue();
  return published().tick(mask, cfid, decode, field, used);
}

IForm_Err IFormDecoder::DecodeTime(const uint8_t* pos, uint32_t avail, uint16_t cfid,
                                   uint8_t mask, bool decode, IFormField& field, uint32_t& used) {
  if (decode) field.ReleaseValue();
  return published().time(pos, avail, cfid, mask, decode, field, used);
}

IForm_Err IFormDecoder::DecodeDate(const uint8_t* pos, uint32_t avail, uint16_t, uint8_t,
                                   bool decode, IFormField& field, uint32_t& used) {
  if (decode) field.ReleaseValue();
  return published().date(pos, avail, decode, field, used);
}

IForm_Err IFormDecoder::DecodeOpaque(const uint8_t* pos, uint32_t avail, uint16_t cfid,
                                     bool decode, IFormField& field, uint32_t& used) {
  if (decode) field.ReleaseValue();
  return published().opaque(pos, avail, cfid, decode, field, used);
}

// Restarts the walk, so a walk in progress is lost. One field object is reused: each successful
// step frees the value before it.
IForm_Err IFormDecoder::PrintData() {
  if (!valid) return iform_not_unpacked;
  const IFormDictionary* dict = IFormDictionary::getSingleton();
  if (!dict) return iform_no_dictionary;
  uint32_t headerLen = (buffer[0] & 0x40) ? 3 : 2;
  uint16_t lid = 0;
  GetListenId(lid);
  NoxOutput.Out("Reserved bytes ");
  PrintHex(buffer, headerLen);
  NoxOutput.Out("\r\nlid = %d, num_fields = %d\r\n", lid, num_fields);
  IFormField f;
  IForm_Err e = First(f, true);
  const uint32_t wordLen = dict->FidWordLength();
  char typeName[17];
  for (; e == iform_ok; e = Next(f, true)) {
    const char* name = dict->GetName(f.cfid);
    NoxOutput.Out("%s\t:%s\t: %d:%d \t", name ? name : "", GetIFormType(f, typeName),
                  static_cast<int>(f.raw_length), static_cast<int>(f.raw_length - wordLen));
    switch (f.type) {
      case IFORM_BOOL: NoxOutput.Out("%d\t:", static_cast<int>(f.value.b)); break;
      case IFORM_I8: NoxOutput.Out("%d\t:", f.value.i8); break;
      case IFORM_I16: NoxOutput.Out("%d\t:", f.value.i16); break;
      case IFORM_I32: NoxOutput.Out("%d\t:", f.value.i32); break;
      case IFORM_I64: NoxOutput.Out("%lld\t:", static_cast<long long>(f.value.i64)); break;
      case IFORM_DOUBLE_INT: NoxOutput.Out("%le\t:", f.value.f64); break;
      case IFORM_F32: NoxOutput.Out("%g\t:", static_cast<double>(f.value.f32)); break;
      case IFORM_F64: NoxOutput.Out("%lf\t:", f.value.f64); break;
      case IFORM_STR: {
        int n = static_cast<int>(f.length < 254 ? f.length : 254);
        // The precision is required because string values may lack a NUL; it also cuts long
        // strings at 254 characters.
        NoxOutput.Out("\"%.*s\"\t:", n, f.value.buf);
        break;
      }
      case IFORM_TIME:
      case IFORM_DATE: NoxOutput.Out("\"%s\"\t:", f.value.buf); break;
      case IFORM_BLOB: NoxOutput.Out("%d opaque bytes\t:", static_cast<int>(f.length)); break;
      default: break;
    }
    PrintHex(f.raw, wordLen);
    NoxOutput.Out("-");
    uint32_t rest = f.raw_length - wordLen;
    const uint8_t* v = f.raw + wordLen;
    uint16_t type = 0;
    dict->GetType(f.cfid, type);
    // Tests the dictionary class instead of f.type, because ticks are decoded as IFORM_STR too but
    // have no length byte to print apart.
    if (IFormClassOf(type, dict->IsTickField(f.cfid)) == IFORM_CLASS_STRING && rest > 0) {
      PrintHex(v, 1);
      NoxOutput.Out("-");
      ++v;
      --rest;
    }
    PrintHex(v, rest);
    NoxOutput.Out("\r\n");
  }
  // Next returns at the end of the fields without touching f, so the last value is still held
  // here.
  f.ReleaseValue();
  return e == iform_end_of_fields ? iform_ok : e;
}

// Bytes after the record are allowed and not counted. A null or short buffer is reported by
// IFormUnpack.
IForm_Err GetWireIFormSize(const uint8_t* buffer, uint32_t length, uint32_t& size) {
  IFormDecoder d;
  IForm_Err e = d.IFormUnpack(buffer, length);
  if (e != iform_ok) return e;
  return d.GetMessageSize(size);
}

char* GetIFormType(const IFormField& field, char* text) {
  strcpy(text, field.type <= IFORM_BLOB ? kTypeNames[field.type] : "");
  return text;
}

void PrintHex(const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) NoxOutput.Out("%02x", bytes[i]);
}

// The month is zero-based, so 0 is JAN, and 4 wire bits allow values that have no name. Years are
// an offset: 52 gives 2022.
void decodeDate(char* text, int month, int day, int years) {
  // A month index from the wire can reach 15.
  const char* name = month >= 0 && month < 12 ? kMonths[month] : "???";
  snprintf(text, kDateBytes, "%02d %s %d", day, name, 1970 + years);
}

}  // namespace nox
}  // namespace qmx
