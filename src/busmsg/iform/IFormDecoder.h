// Reading IForm records.
//
// Header (all numbers big-endian):
//
//   short form, 2 bytes:  |00| listen id (10 bits) | field count (4 bits) |
//   long form, 3 bytes:   |01| listen id (14 bits) | field count (8 bits) |
//   first byte 10xxxxxx or 11xxxxxx: not an IForm record
//
// Then the fields back to back, no trailer. A field is a FID word and its
// value bytes:
//
//   1-byte FID word (maps of at most 64 entries):  |mask(2)| compact FID (6) |
//   2-byte FID word (larger maps):                 |mask(2)| compact FID (14) |
//
// There are no names and no type bytes: the field's dictionary type (from the
// IForm dictionary) chooses how the value is carried, and the mask chooses its
// width:
//
//   integer  00: 1 byte  40: 2 bytes  80: 4 bytes  C0: 8 bytes (int64 when the
//            dictionary came from the Tline dictionary, else an IEEE double)
//   real     00: float   40: short packed decimal (2)  80: double
//            C0: long packed decimal (3)
//   boolean / tick: no bytes; mask 00 is false / the DOWN tick
//   string   length byte L (255: the dictionary size), then L characters
//   opaque   exactly the dictionary size
//   date     u16 month(4) day(5) year-1970(7)
//   time     u16 hour&15(4) minute(6) second(6); hour bit 4 is mask bit 7
//
// Packed decimals: sign S, zero count Z, integer part I, fraction F make the
// text "[-]I.<Z zeros>F":
//   short u16:  S(1) Z(2) I(6) F(7)      long 24 bits:  S(1) Z(2) I(11) F(10)
#pragma once

#include <cstdint>

#include "busmsg/iform/IFormTypes.h"

namespace qmx {
namespace nox {

class IFormDictionary;

// True when the byte's top two bits are 00 or 01.
bool IsWireIformMessage(uint8_t firstByte);

class IFormDecoder {
 public:
  IFormDecoder() = default;

  // Takes a buffer of `length` bytes holding an IForm record (header first).
  // The buffer must stay unchanged while the decoder refers to it.
  IForm_Err IFormUnpack(const uint8_t* buffer, uint32_t length);
  IForm_Err GetListenId(uint16_t& lid) const;
  IForm_Err GetNumFields(uint16_t& n) const;
  // Walk: First, then Next until iform_end_of_fields. A field cut short makes
  // the decoder invalid (iform_not_unpacked until the next IFormUnpack).
  IForm_Err First(IFormField& field, bool decode);
  IForm_Err Next(IFormField& field, bool decode);
  // Header plus fields, without trailing bytes. Leaves the walk at its end.
  IForm_Err GetMessageSize(uint32_t& size);
  // Lists the record through the normal output.
  IForm_Err PrintData();

  // Decodes the field at `pos` (at most `avail` bytes) with the published
  // dictionary. `used` receives the field's bytes. Without `decode` only the
  // length is measured and the field's value is left alone.
  static IForm_Err DecodeField(const uint8_t* pos, uint32_t avail, IFormField& field,
                               uint32_t& used, bool decode);
  // The same with a given dictionary.
  static IForm_Err DecodeField(const IFormDictionary* dict, const uint8_t* pos, uint32_t avail,
                               IFormField& field, uint32_t& used, bool decode);
  static IForm_Err Get_Fid_Mask(const uint8_t* pos, uint32_t avail, uint8_t& mask, uint16_t& cfid,
                                uint32_t& used);

  static IForm_Err DecodeBoolean(const uint8_t* pos, uint32_t avail, uint8_t mask, bool decode,
                                 IFormField& field, uint32_t& used);
  static IForm_Err DecodeInteger(const uint8_t* pos, uint32_t avail, uint8_t mask, bool decode,
                                 IFormField& field, uint32_t& used);
  static IForm_Err DecodeReal(const uint8_t* pos, uint32_t avail, uint8_t mask, bool decode,
                              IFormField& field, uint32_t& used);
  static IForm_Err DecodeString(const uint8_t* pos, uint32_t avail, uint8_t mask, uint16_t cfid,
                                bool decode, IFormField& field, uint32_t& used);
  static IForm_Err DecodePriceTic(const uint8_t* pos, uint32_t avail, uint8_t mask, uint16_t cfid,
                                  bool decode, IFormField& field, uint32_t& used);
  static IForm_Err DecodeTime(const uint8_t* pos, uint32_t avail, uint16_t cfid, uint8_t mask,
                              bool decode, IFormField& field, uint32_t& used);
  static IForm_Err DecodeDate(const uint8_t* pos, uint32_t avail, uint16_t cfid, uint8_t mask,
                              bool decode, IFormField& field, uint32_t& used);
  static IForm_Err DecodeOpaque(const uint8_t* pos, uint32_t avail, uint16_t cfid, bool decode,
                                IFormField& field, uint32_t& used);

  // Packed decimals to float, as the text "[-]I.<zeros>F" reads.
  static float ShortPacked(uint16_t v);
  static float LongPacked(uint32_t v);

  const uint8_t* buffer = nullptr;
  uint32_t length = 0;
  uint32_t size_mark = 0;  // furthest field end a walk has reached
  uint32_t offset = 0;     // next field, from `buffer`
  uint16_t num_fields = 0;
  uint32_t index = 0;      // fields decoded in the current walk
  bool valid = false;
};

// Size of the IForm record at `buffer` (header and fields).
IForm_Err GetWireIFormSize(const uint8_t* buffer, uint32_t length, uint32_t& size);
// Name of the field's decoded type ("IFORM_BOOL" ...), empty for none; `text`
// must hold 17 bytes. Returns `text`.
char* GetIFormType(const IFormField& field, char* text);
// Each byte as "%02x" to the normal output.
void PrintHex(const uint8_t* bytes, uint32_t count);
// "DD MON YYYY" from a month index 0-11, a day and years since 1970; `text`
// must hold 20 bytes.
void decodeDate(char* text, int month, int day, int years);

}  // namespace nox
}  // namespace qmx
