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
#include <memory>
#include <vector>

#include "bus/cache/NoxCache.h"
#include "bus/cache/NoxNCGParse.h"

namespace qmx {
namespace nox {

struct NoxMsg_dict;

// Largest VOdad buffer the converter writes, whatever the output area.
constexpr uint32_t NOXNCG_MAX_BUFFER = 16000;
// Bytes of the VOdad buffer header (magic, length, four control entries).
constexpr uint32_t NOXNCG_HEADER = 24;

// What a conversion plan does with one Tline FID of a record type.
enum class NcgStepKind : uint8_t {
  kNotInMessageDict,  // the message walker passes over the field
  kNotInCache,        // no Tline field entry: reported and skipped
  kUnmapped,          // no VOdad field mapped: reported when asked
  kIgnored,           // not in the record, or a control field of the converter
  kText,              // text into a text field
  kPrice,             // price into a 4- or 8-byte real
  kPriceToInteger,    // the integer part of a price into an integer field
  kInteger,           // integer into an integer, boolean or opaque field
  kIntegerToReal,     // integer into a real
  kGeneral,           // everything else: the per-field conversion
};

// One FID's step, with the dictionary facts the conversion needs.
struct NcgStep {
  NcgStepKind kind = NcgStepKind::kNotInMessageDict;
  uint8_t head = 2;         // entry header bytes (6 for a partial-capable field)
  uint8_t grocery = 0;      // a hint byte follows an 8-byte real
  uint8_t check = 0;        // integer range check: 1 signed, 2 unsigned
  uint8_t wide = 0;         // 8-byte Tline integer
  uint8_t ripples = 0;      // the Tline field ripples into another
  uint8_t partial_cap = 0;  // the VOdad field takes partial updates
  uint16_t fid_word = 0;    // VOdad FID with the field marks
  uint32_t size = 0;        // VOdad field size
  uint32_t room = 0;        // bytes of the field's place in the buffer
  uint32_t text_cap = 0;    // Tline field size: a text is cut to it first
  NoxCacheFid* vf = nullptr;
  NoxCacheFlist* fl = nullptr;
  NoxMsg_dict* vd = nullptr;
};

// The steps of every FID of the cache's Tline dictionary for one record
// type, built on the record's first conversion and rebuilt when the cache's
// layout, its Tline dictionary or the converter's switches change.
struct NcgPlan {
  uint64_t layout_generation = 0;
  uint64_t dict_generation = 0;
  uint8_t expand_enum = 0;
  uint8_t date_conversion = 0;
  uint8_t seq_from_data = 0;
  std::vector<NcgStep> steps;  // by the cache's Tline map index
};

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

  // Records are converted through a plan per record type (on by default);
  // off, every field takes the per-field conversion. Both give the same
  // bytes, images, changes and reports.
  void UsePlans(bool on) { use_plans_ = on; }
  // Plans built since the converter was made (a rebuilt plan counts again).
  uint32_t PlansBuilt() const { return plans_built_; }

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
  // One walked field; false when the buffer limit ends the conversion.
  bool convertField(NoxField& f, const char* subject, NoxCacheMsg* item, NoxCacheRid* record,
                    uint16_t msgType, uint8_t toBuffer, NoxMsg* changes);
  void clearPlaces(NoxCacheFid*& list);
  void closeBuffer();
  NoxCacheFlist* fieldOf(NoxCacheRid* record, NoxCacheFid* f) const;

  // The record's current plan (built or rebuilt as needed), or null when
  // this record and message cannot take one.
  NcgPlan* planFor(NoxCacheRid* record, NoxMsg* msg);
  void buildPlan(NcgPlan& plan, NoxCacheRid* record);
  // Converts the message's fields through the plan, as convertFields does.
  void runPlan(const NcgPlan& plan, const char* subject, NoxCacheMsg* item, NoxCacheRid* record,
               NoxMsg* msg, uint16_t msgType, uint8_t toBuffer, NoxMsg* changes);
  // One field by its step; false when the field needs the per-field
  // conversion (nothing changed then).
  bool fastField(const NcgStep& s, NoxCacheMsg* item, const char* value, uint32_t length,
                 uint16_t msgType, uint8_t toBuffer, NoxMsg* changes);

  uint32_t ripple_depth_ = 0;
  bool use_plans_ = true;
  uint32_t plans_built_ = 0;
  std::vector<std::unique_ptr<NcgPlan>> plans_;  // by record index
};

}  // namespace nox
}  // namespace qmx
