// Writing IForm records (layout in IFormDecoder.h) field by field against
// the server IForm dictionary.
//
// Each append looks the field up, picks the narrowest wire form that holds
// the value, and writes the FID word and the value bytes; the first field
// also reserves the 3-byte header. An append either writes its whole field
// or nothing: on any failure (-1) the message, its field count and the
// header reservation are as before the call. Every append writes exactly
// what the reader of the field's dictionary type reads, so a value whose
// kind does not match the field (an integer for a date, bytes for a number)
// is converted where that is lossless in meaning (numbers between integer,
// real and boolean fields) and refused otherwise.
//
// The header is written by GetRawForm (long form, listen id 0), GetWireForm
// or SetLid, which may be called again after further appends.
#pragma once

#include <cstdint>

#include "busmsg/iform/IFormTypes.h"

namespace qmx {
namespace nox {

class NoxMsg;
class IFormDictionary;

class IFormEncoder {
 public:
  // An encoder that owns its buffer (allocated on the first append).
  IFormEncoder();
  // An encoder writing into the caller's buffer of `capacity` bytes.
  IFormEncoder(void* buffer, int32_t capacity);
  ~IFormEncoder();
  IFormEncoder(const IFormEncoder&) = delete;
  IFormEncoder& operator=(const IFormEncoder&) = delete;

  // Forgets the buffer (without releasing it) and starts empty.
  void Init();
  // Starts a new message in the same buffer.
  void ReUse();
  // Releases an owned buffer, then writes into the caller's buffer.
  void SetBuffer(void* buffer, int32_t capacity);

  // Checks that a field of identifier `fid` can be appended and makes room
  // for its widest form. Commits nothing.
  IForm_Err PrepareBuffer(int32_t fid);
  // Writes the FID word of `fid` with `mask` at the end of the message; the
  // bytes written (1 or 2), or -1 when the field is unknown or does not fit.
  int EncodeFid(int32_t fid, uint8_t mask);

  // Appends return the bytes added (3 more when the call wrote the first
  // field), or -1.
  int Append(int32_t fid, int32_t value);
  int Append(int32_t fid, int64_t value);
  int Append(int32_t fid, float value);
  int Append(int32_t fid, double value);
  int AppendBoolean(int32_t fid, char value);
  int AppendDoubleInteger(int32_t fid, double value);
  // Text, opaque, date and time fields (and tick fields: true when the first
  // byte is the UP tick). `length` 0 measures a text up to its NUL. Null
  // bytes: 0, nothing written.
  int Append(int32_t fid, const void* bytes, uint32_t length);

  // The message with a long header, listen id 0; null (and length 0) when
  // nothing was appended.
  uint8_t* GetRawForm(int& length, uint8_t& fieldCount);
  // The message with listen id `lid`: the short header when lid < 1024 and
  // fewer than 16 fields (the message then starts at byte 1), else the long
  // one. iform_bad_format for a listen id of 16384 or more, iform_no_buffer
  // when nothing was appended.
  IForm_Err GetWireForm(uint16_t lid, uint8_t*& message, int& length);

  uint8_t* data = nullptr;
  int32_t capacity = 0;
  uint32_t length = 0;  // bytes written, header room included
  uint32_t count = 0;   // fields written
  bool first = true;
  bool owns = true;

 private:
  struct Slot;
  // Looks `fid` up: the result of PrepareBuffer's checks.
  IForm_Err lookup(int32_t fid, Slot& slot) const;
  // Makes room for `n` more bytes (and the header when none is reserved).
  IForm_Err reserve(uint32_t n);
  // Writes one whole field: FID word with `mask`, the length byte when
  // `lenByte` is not negative, `n` value bytes, then `pad` zero bytes.
  // Returns the bytes added or -1.
  int put(const Slot& slot, uint8_t mask, const uint8_t* value, uint32_t n, uint32_t pad = 0,
          int lenByte = -1);
  int putInteger(const Slot& slot, int64_t v);
  int putReal(const Slot& slot, double x);
  int putDoubleInteger(const Slot& slot, double x);
  int putNumber(const Slot& slot, int64_t v);
};

// Rewrites the header of a raw form (from GetRawForm) for listen id `lid`;
// the start of the wire form (its length in `outLength`), or null with
// "SetLid Error [%d] [%d] \n" when the listen id fits neither header.
uint8_t* SetLid(uint8_t* raw, int length, int32_t lid, int& outLength);

// Converts a whole message; every field must have an identifier the server
// dictionary holds and a value type the form carries.
IForm_Err EncodeMessage(NoxMsg& message, IFormEncoder& encoder);

// Day, month index (0-11) and years since 1970 of a date text "20 MAR 2004"
// (or "20/mar/2004"); outputs of missing or unreadable parts stay as they were.
void encodeDate(const char* text, int& month, int& day, int& years);

// A float reduced to seven significant digits, as a double.
double IFormSevenDigits(float value);

}  // namespace nox
}  // namespace qmx
