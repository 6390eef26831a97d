// NoxNCG: the converter that lets a cache keep Tline records as LUME VOdad
// records. With an enabled converter the cache stores every Tline item as
// the LUME record that the field-list registry binds to the message's FLIST
// number (GetVOdadTemplate) and hands each Tline update to
// UpdateTlineAsVOdad, which converts every Tline field into its mapped VOdad
// field of the cached image. With an output area set, the converted record
// is also written as a VOdad buffer:
//
//   0      4        8        12       16       20       24
//   +------+--------+--------+--------+--------+--------+------ ... --+-----+
//   |11111112|length|MSG_TYPE|REC_TYPE| SEQ_NO |REC_STAT| fields      | 0000|
//   +------+--------+--------+--------+--------+--------+------ ... --+-----+
//   length: big-endian, bytes from offset 8 up to and including the closing
//   FID. Each control entry is fid|0xC000 and a 16-bit value; each field is
//   fid|0xC000, for partial-capable fields a 16-bit offset and length, then
//   the value padded to an even size. Everything is big-endian.
//
// The cache owns its converter: the constructor fills the cache's slot and
// the cache deletes it. One conversion runs at a time per cache (the
// per-conversion lists thread through the cache's shared field entries).
#pragma once

#include <cstdint>
#include <cstdio>

#include "bus/cache/NoxCache.h"
#include "bus/cache/NoxNCGParse.h"

namespace qmx {
namespace nox {

struct NoxMsg_dict;

// Largest VOdad buffer the converter writes, whatever the output area.
constexpr uint32_t NOXNCG_MAX_BUFFER = 16000;
// Bytes of the VOdad buffer header (magic, length, four control entries).
constexpr uint32_t NOXNCG_HEADER = 24;

class NoxNCG {
 public:
  explicit NoxNCG(NoxCache* cache);
  // Leaves the cache's slot empty when the converter is deleted first.
  ~NoxNCG();
  NoxNCG(const NoxNCG&) = delete;
  NoxNCG& operator=(const NoxNCG&) = delete;

  NoxErr ReadCfile(NoxCfileToken* token, const char* section);
  NoxErr TraceConfig();
  void SyncTraces();

  // Frozen once the cache is active (code 11).
  NoxErr EnableNCG() { return frozenSet(enabled, 1); }
  NoxErr DisableNCG() { return frozenSet(enabled, 0); }
  NoxErr EnableExpandEnum() { return frozenSet(expand_enum, 1); }
  NoxErr DisableExpandEnum() { return frozenSet(expand_enum, 0); }
  NoxErr EnableDateConversion() { return frozenSet(date_conversion, 1); }
  NoxErr DisableDateConversion() { return frozenSet(date_conversion, 0); }
  // Always allowed.
  NoxErr EnableUseRecType() { return set(use_rec_type, 1); }
  NoxErr DisableUseRecType() { return set(use_rec_type, 0); }
  NoxErr EnableSeqNoFromRTL() { return set(seq_from_rtl, 1); }
  NoxErr DisableSeqNoFromRTL() { return set(seq_from_rtl, 0); }
  NoxErr EnableSeqNoFromData() { return set(seq_from_data, 1); }
  NoxErr DisableSeqNoFromData() { return set(seq_from_data, 0); }
  // Code 1 and no change outside -32767..32767.
  NoxErr SetDefaultFlistNo(long number);

  // The caller's output area: a VOdad buffer is written into it by every
  // conversion while `start` is set (null: none). The converter never writes
  // more than `limit` bytes nor more than NOXNCG_MAX_BUFFER. The record is
  // [start, start + UsedBytes()) once a conversion returned code 0.
  void SetOutputArea(char* start, uint32_t limit);
  uint32_t UsedBytes() const { return static_cast<uint32_t>(out_pos - out_start); }

  // The LUME record that stores a Tline message, and its FLIST number (0
  // when the message names none); null when no field list or LUME record
  // matches.
  NoxCacheRid* GetVOdadTemplate(NoxMsg* msg, int32_t& flistNo);
  const char* GetSectorFromMsg(NoxMsg* msg);

  uint8_t InitializeVOdadBuffer(uint16_t msgType, uint16_t recType, uint16_t seqNo);
  void AddVOdadSupplementary(const char* subject, NoxCacheMsg* item, NoxCacheRid* record,
                             uint8_t toBuffer, uint8_t withoutItem);
  void AddOneVOdadSupplementary(const char* subject, NoxCacheMsg* item, NoxCacheRid* record,
                                NoxCacheFid* field, uint32_t lumeFid, int kind, uint8_t toBuffer,
                                uint8_t withoutItem);
  void UpdateControlField(uint16_t msgType, NoxCacheMsg* item, NoxCacheRid* record, uint16_t seqNo);

  // Converts a Tline update into the cached item's LUME image (and the
  // buffer). Code 0, or 18 when the output area is too small.
  NoxErr UpdateTlineAsVOdad(NoxCacheMsg* item, NoxMsg* msg, NoxMsg* changes);
  // Writes the VOdad buffer of a Tline message without a cached item; code
  // 1 when the message has no LUME record, 18 at the buffer limit.
  NoxErr ConvertWithTline(const char* subject, NoxMsg* msg, NoxCacheRid* record, NoxMsg* changes);

  // One Tline field (or, for a ripple, `rippleText` of `rippleLength` bytes)
  // into its VOdad field `vf` (field-list entry `fl` of `record`).
  void UpdateOneTlineAsVOdad(const char* subject, NoxCacheMsg* item, NoxCacheRid* record,
                             NoxField* field, const char* rippleText, uint32_t rippleLength,
                             NoxCacheFlist* fl, NoxCacheFid* vf, NoxMsg_dict* vd, uint16_t msgType,
                             int32_t tlineFid, uint8_t isRipple, uint8_t toBuffer,
                             uint8_t withoutItem, NoxMsg* changes);

  void DumpVOdadBuffer(FILE* out);

  NoxCache* cache = nullptr;
  uint8_t trace_ncg_error = 0;
  uint8_t trace_bad_publish = 0;
  uint32_t out_limit = 0;
  char* out_start = nullptr;
  char* out_pos = nullptr;
  NoxCacheFid* touched = nullptr;  // placed fields of a conversion without item
  uint8_t enabled = 1;
  uint8_t use_rec_type = 0;
  int32_t default_flist_no = 0;
  uint8_t expand_enum = 1;
  uint8_t seq_from_rtl = 1;
  uint8_t seq_from_data = 0;
  uint8_t date_conversion = 0;
  NoxErr error{NOX_ERR_CLASS_CACHE, 0};

 private:
  NoxErr result(int code) {
    error = NoxErr(NOX_ERR_CLASS_CACHE, code);
    return error;
  }
  NoxErr frozenSet(uint8_t& flag, uint8_t v);
  NoxErr set(uint8_t& flag, uint8_t v) {
    flag = v;
    return result(NoxCache_OK);
  }
  // The smaller of the output limit and NOXNCG_MAX_BUFFER.
  uint32_t bufferLimit() const;
  void convertFields(const char* subject, NoxCacheMsg* item, NoxCacheRid* record, NoxMsg* msg,
                     uint16_t msgType, uint8_t toBuffer, NoxMsg* changes);
  void clearPlaces(NoxCacheFid*& list);
  void closeBuffer();
  NoxCacheFlist* fieldOf(NoxCacheRid* record, NoxCacheFid* f) const;

  uint32_t ripple_depth_ = 0;
};

}  // namespace nox
}  // namespace qmx
