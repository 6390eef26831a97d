// The LUME record forms on the wire and the decoding of one entry.
//
// VOdad: 11 11 11 12, a 4-byte big-endian even body size, then 2-byte
// aligned entries and the terminator word 00 00. Entry: identifier word
// (bits 0-13), for a partial field a 2-byte offset and 2-byte length, then
// the value (the piece, or exactly the dictionary size), padded to even.
//
// KForm: 7E 7E, then entries up to a length the caller knows; no padding.
// Entry: a word with the identifier in bits 0-13 and a size class in bits
// 14-15, then the value, whose length depends on the bus type and class.
//
// The decoders check every length against the record's end before reading.
#pragma once

#include <cstdint>

#include "busmsg/lume/NoxDataDict.h"

namespace qmx {
namespace nox {

constexpr uint32_t LUME_VODAD_MAGIC = 0x11111112;
constexpr uint16_t LUME_KFORM_MAGIC = 0x7E7E;
constexpr uint16_t LUME_FID_MASK = 0x3FFF;

namespace lume {

// Field types a decoded entry becomes (the codes of the message container's
// field types).
enum EntryType : int32_t {
  kTypeInt = 5,
  kTypeUint = 6,
  kTypeBoolean = 4,
  kTypeReal = 7,
  kTypeString = 2,
  kTypeOpaque = 3,
  kTypePartial = 9,
  kTypeNoData = 0,
};

// How the value of a decoded entry is held.
enum ValueKind : int32_t {
  kValueRaw = 0,       // `data` points at `size` bytes in the record
  kValueSigned = 1,    // `i`
  kValueUnsigned = 2,  // `u`
  kValueReal = 3,      // `d`
  kValueText = 4,      // KForm text: `textLength` characters at `data`, to be
                       // copied and zero-padded to `size` bytes
};

struct Entry {
  uint32_t fid = 0;
  const NoxMsg_dict* dict = nullptr;
  const uint8_t* data = nullptr;  // first byte of the value
  uint32_t wireLength = 0;        // bytes of the value on the wire
  int32_t type = kTypeNoData;
  uint32_t size = 0;
  // Hint: type kTypeNoData when none. For a partial entry the hint is
  // UINT and its size is the piece's offset; otherwise `hintValue` holds it
  // and `hintData` points at its byte in the record, or is null when the
  // hint is not in the record.
  int32_t hintType = kTypeNoData;
  uint32_t hintSize = 0;
  uint32_t hintValue = 0;
  const uint8_t* hintData = nullptr;
  int32_t kind = kValueRaw;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  uint32_t textLength = 0;
};

// Decodes the entry at `pos` of a record ending at `end`. With `values`
// false only the layout (identifier, dictionary entry, type, size, hint and
// next position) is decoded. Returns 0 and sets `next`; on failure returns
// 11 (after the printed reason) or 1 (a value size the conversion does not
// take) and sets `next` to null. `next` becomes `end` when the record has
// no further entry.
int decodeVodadEntry(const DataDictImpl& dict, const uint8_t* pos, const uint8_t* end, bool values,
                     Entry& out, const uint8_t*& next);
int decodeKFormEntry(const DataDictImpl& dict, const uint8_t* pos, const uint8_t* end, bool values,
                     Entry& out, const uint8_t*& next);

// A 4-byte float as the double nearest its value rounded to 7 significant
// digits (1.1f gives 1.1).
double floatToDouble7(float value);

}  // namespace lume

}  // namespace nox
}  // namespace qmx
