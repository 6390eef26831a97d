/*
 * Flattens the slot and enumeration tables behind NoxTlineDict::Impl() into byte strings, one
 * method for fields and one for enumerations. Both append to a local Out buffer, reserve two count
 * bytes after the version byte and patch them once the records are written. Nothing is kept
 * between calls, so either may run first. Crossing a checked limit gives an empty vector rather
 * than a partial dictionary.
 */
#include "adapters/pexed/PEXED_DictWriter.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/tline/TlineDict.h"

namespace qmx {
namespace sessionLayer {

namespace {

using nox::NoxMsg_textra;
using nox::NoxMsg_tline;
using nox::TlineDictImpl;

struct Out {
  std::vector<uint8_t> b;
  void u8(unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
  void u16(unsigned v) {
    u8((v >> 8) & 0xFF);
    u8(v & 0xFF);
  }
  // One-byte length, then the bytes; false when it does not fit.
  bool name(const char* text) {
    // A null text is written as length 0 with no bytes after it. On false nothing has been
    // appended, and the callers give up the whole dictionary.
    const size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n > 255) return false;
    u8(static_cast<unsigned>(n));
    b.insert(b.end(), text, text + n);
    return true;
  }
};

// The type code of an entry, from the kind the text reader gave it.
unsigned typeCode(const NoxMsg_tline& e, const NoxMsg_textra* x) {
  // The integer mark is tested before the hint, so a field marked integer gets 1 even when its
  // hint says enumerated.
  if (x != nullptr && x->is_integer == nox::NOX_TLINE_FIELD_INTEGER) return 1;
  switch (e.hint) {
    case nox::NOX_TLINE_HINT_TIME_SECONDS:
      return 0;
    case nox::NOX_TLINE_HINT_DATE:
      return 3;
    case nox::NOX_TLINE_HINT_ENUMERATED:
      return 6;
    case nox::NOX_TLINE_HINT_TIME:
      return 7;
    default:
      break;
  }
  // Reached only when no listed hint applies: the storage type then decides, and types without a
  // case get 5.
  switch (e.type) {
    case nox::NOXMSG_INT:
      return 1;
    case nox::NOXMSG_REAL:
      return 4;
    case nox::NOXMSG_OPAQUE:
      return 8;
    default:
      return 5;
  }
}

}  // namespace

std::vector<uint8_t> PEXED_DictWriter::appendixA(const nox::NoxTlineDict& dict, int version,
                                                 bool extended) {
  const TlineDictImpl* d = dict.Impl();
  if (d == nullptr || d->tlines == nullptr || version < 10 || version > 12) return {};
  Out out;
  out.u8(static_cast<unsigned>(version));
  out.u16(0);  // the record count, written last
  unsigned count = 0;
  for (uint32_t slot = 0; slot < d->num_fids; ++slot) {
    const NoxMsg_tline& e = d->tlines[slot];
    // A slot without a name is a gap in the FID range; it gets no record and is not counted.
    if (e.name == nullptr) continue;
    const NoxMsg_textra* x = d->textras != nullptr ? &d->textras[slot] : nullptr;
    const unsigned length = x != nullptr ? x->string_size : e.size;
    // The enumeration length is written only when it differs: sizes 3 and 8 give 8, sizes 3 and 3
    // give 0.
    const unsigned expanded =
        x != nullptr && x->expanded_size != x->string_size ? x->expanded_size : 0;
    // A negative FID travels as its 16-bit two's complement, so -2 is written as 0xFFFE.
    out.u16(static_cast<uint16_t>(d->FidOfSlot(slot)));
    if (version >= 11) {
      // Ripple 0 means no target; that and a target that cannot be found are both written as the
      // name "NULL".
      const NoxMsg_tline* target = e.ripple != 0 ? d->Fid2Tline(e.ripple) : nullptr;
      if (!out.name(target != nullptr ? target->name : "NULL")) return {};
    }
    if (version == 12) {
      out.u16(length);
      out.u16(expanded);
    } else {
      if (length > 255 || expanded > 255) return {};
      out.u8(length);
      out.u8(expanded);
    }
    out.u8(typeCode(e, x));
    if (!out.name(e.name)) return {};
    // A field without a display name repeats its acronym, so each record of the extended form has
    // the display part.
    if (extended && !out.name(x != nullptr && x->long_name != nullptr ? x->long_name : e.name))
      return {};
    if (++count > 32767) return {};
  }
  if (count == 0) return {};
  // Bytes 1 and 2 are the placeholder written above: a count of 300 (0x012C) becomes 01, 2C.
  out.b[1] = static_cast<uint8_t>(count >> 8);
  out.b[2] = static_cast<uint8_t>(count);
  return out.b;
}

std::vector<uint8_t> PEXED_DictWriter::enumFile(const nox::NoxTlineDict& dict) {
  const TlineDictImpl* d = dict.Impl();
  Out out;
  out.u8(10);
  out.u16(0);  // the reference count, written last
  if (d == nullptr || d->tlines == nullptr || d->enum_tables == nullptr) return out.b;
  unsigned references = 0;
  for (uint32_t t = 1; t < d->num_enums; ++t) {
    std::vector<int32_t> fids;
    // The link runs from field to table, so the users of a table are found by scanning the slots.
    for (uint32_t slot = 0; slot < d->num_fids; ++slot)
      if (d->tlines[slot].name != nullptr && d->tlines[slot].enum_table == t)
        fids.push_back(d->FidOfSlot(slot));
    // A table nobody uses would end the reading early.
    if (fids.empty()) continue;
    const nox::TlineEnumTable& table = d->enum_tables[t];
    size_t width = 0;
    unsigned values = 0;
    // A null text marks a value inside the range that the table does not define. It is skipped
    // here and in the writing loop below, so the count matches the entries written.
    for (uint32_t i = 0; i < table.value_count; ++i) {
      const char* text = d->enum_strings[table.values_start + i];
      if (text == nullptr) continue;
      width = std::max(width, std::strlen(text));
      ++values;
    }
    width += 1;
    if (width >= 1000 || values > 0xFFFF) return {};
    references += static_cast<unsigned>(fids.size());
    if (references > 32767) return {};
    out.u16(static_cast<unsigned>(fids.size()));
    for (int32_t f : fids) out.u16(static_cast<uint16_t>(f));
    out.u16(values);
    out.u16(static_cast<unsigned>(width));
    for (uint32_t i = 0; i < table.value_count; ++i) {
      const char* text = d->enum_strings[table.values_start + i];
      if (text == nullptr) continue;
      // The position carries the value: with a smallest value of 5, position 2 is written as 7.
      out.u16(table.zero_value + i);
      const size_t n = std::strlen(text);
      out.b.insert(out.b.end(), text, text + n);
      out.b.insert(out.b.end(), width - n, 0);
    }
  }
  out.b[1] = static_cast<uint8_t>(references >> 8);
  out.b[2] = static_cast<uint8_t>(references);
  return out.b;
}

}  // namespace sessionLayer
}  // namespace qmx
