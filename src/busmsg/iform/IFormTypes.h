// Result codes, decoded-field record and small shared rules of the IForm
// record form: a compact record whose fields are named by compact FIDs
// (indexes into the shared field map) and whose value widths are chosen per
// value by two mask bits in each field's FID word.
#pragma once

#include <cstdint>

namespace qmx {
namespace nox {

// Results of the IForm decoder, dictionary and encoder.
enum IForm_Err {
  iform_ok = 0,
  iform_no_dictionary = 1,    // no usable IForm dictionary
  iform_no_such_fid = 2,      // compact FID / FID unknown, or no size or type for it
  iform_no_buffer = 3,        // encoder: no buffer, or it cannot hold or grow to the field
  iform_too_many_fields = 4,  // encoder: the message already holds 255 fields
  iform_bad_format = 5,       // not IForm; encoder: listen id too large, or no size
  iform_end_of_fields = 6,    // the walk has passed the last field
  iform_not_unpacked = 7,     // the decoder holds no valid message
  not_enough_data = 8         // the buffer ends inside the header or a field
};

// Decoded value types of an IFormField, in this order.
enum IFormType : uint8_t {
  IFORM_NONE = 0,
  IFORM_BOOL = 1,
  IFORM_I8 = 2,
  IFORM_I16 = 3,
  IFORM_I32 = 4,
  IFORM_I64 = 5,
  IFORM_DOUBLE_INT = 6,
  IFORM_F32 = 7,
  IFORM_F64 = 8,
  IFORM_STR = 9,
  IFORM_TIME = 10,
  IFORM_DATE = 11,
  IFORM_BLOB = 12
};

// The two mask bits of a FID word, kept in place (bits 7-6 of its first byte).
constexpr uint8_t IFORM_MASK_00 = 0x00;
constexpr uint8_t IFORM_MASK_40 = 0x40;
constexpr uint8_t IFORM_MASK_80 = 0x80;
constexpr uint8_t IFORM_MASK_C0 = 0xC0;

// Highest compact FID a 2-byte FID word can carry; a map never holds more
// than IFORM_MAX_FIDS compact FIDs.
constexpr uint32_t IFORM_MAX_CFID = 0x3FFF;
constexpr uint32_t IFORM_MAX_FIDS = IFORM_MAX_CFID + 1;

// Bytes of one FID word for a dictionary of `numFids` compact FIDs. Compact
// FIDs 0 to 63 fit the 6 bits of a 1-byte word, so a map of up to 64 entries
// uses 1-byte words and a larger one 2-byte words. Writer and reader both
// use this rule (a map of exactly 64 entries is written with 1-byte words by
// every encoder of this form, so the reader must read it that way too).
inline uint32_t IFormFidWordLength(uint32_t numFids) { return numFids > 64 ? 2 : 1; }

// Value classes: how a dictionary type is carried on the wire.
enum IFormValueClass {
  IFORM_CLASS_NONE,     // no value bytes
  IFORM_CLASS_INTEGER,  // 1, 2, 4 or 8 bytes by mask
  IFORM_CLASS_TICK,     // no value bytes; the mask picks the UP or DOWN tick
  IFORM_CLASS_STRING,   // length byte + characters
  IFORM_CLASS_BOOLEAN,  // no value bytes; the mask is the value
  IFORM_CLASS_OPAQUE,   // exactly the dictionary size
  IFORM_CLASS_REAL,     // float, packed decimals or double by mask
  IFORM_CLASS_DATE,     // 2 bytes
  IFORM_CLASS_TIME      // 2 bytes
};

// The class of a dictionary type (a bus form type code); `tick` tells whether
// a string field is a tick field.
IFormValueClass IFormClassOf(uint16_t dictType, bool tick);

// One decoded field. A value buffer (types IFORM_STR to IFORM_BLOB) belongs to
// the field: the next decode into the same field releases it, and so does the
// destructor.
struct IFormField {
  IFormField() { value.i64 = 0; }
  ~IFormField() { ReleaseValue(); }
  IFormField(const IFormField&) = delete;
  IFormField& operator=(const IFormField&) = delete;

  // Frees a value buffer and sets `type` to IFORM_NONE.
  void ReleaseValue();
  bool HasBuffer() const { return type >= IFORM_STR && type <= IFORM_BLOB; }

  int16_t fid = 0;     // actual field identifier (negative for negative Tline FIDs)
  uint16_t cfid = 0;   // compact FID from the FID word
  uint8_t mask = 0;    // the FID word's mask; set by the boolean decoder only
  uint32_t length = 0; // value length in bytes
  const uint8_t* raw = nullptr;  // the field's FID word in the buffer (decoding values only)
  uint32_t raw_length = 0;       // whole field length (decoding values only)
  uint8_t type = IFORM_NONE;
  union {
    bool b;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    float f32;
    double f64;
    char* buf;  // IFORM_STR .. IFORM_BLOB: heap buffer of `length` (or fixed) bytes
  } value;
};

}  // namespace nox
}  // namespace qmx
