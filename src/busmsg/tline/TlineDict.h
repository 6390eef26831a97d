// The Tline dictionary: for every field id (FID) of the Tline feed format its
// name, value type, length, kind, ripple target and enumeration table, plus an
// extra column (long name, string and expanded lengths, integer flag) and the
// enumeration tables that map the small numbers sent on the feed to texts.
//
// TlineDictImpl holds the tables and does the work; NoxTlineDict is a handle
// that shares one implementation with other handles by reference count.
//
// Slot numbering: FID f >= 0 lives in slot f; a negative FID f lives in slot
// pos_fids - f, after the positive ones. Slot 0 is never filled, and the
// arrays have one slot more than num_fids, which always stays empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "busmsg/msg/NoxDictImpl.h"
#include "busmsg/runtime/NoxErr.h"

namespace qmx {
namespace nox {

class NoxMsg;

// One dictionary entry per FID slot.
struct NoxMsg_tline {
  char* name;           // NUL-terminated, inside the dictionary's name text; null: empty slot
  int16_t ripple;       // FID this field ripples to, 0 for none
  uint16_t enum_table;  // enumeration table number, 0 for none
  uint16_t size;        // 4 or 8 for integers, 8 for prices, else the length column
  uint16_t hint;        // kind code (NOX_TLINE_HINT_*), 0 otherwise
  uint8_t type;         // NoxMsg_type of the decoded value: 2, 3, 5 or 7
  uint8_t name_size;    // strlen(name) + 1
};

// Kind codes kept in NoxMsg_tline::hint.
constexpr uint16_t NOX_TLINE_HINT_DATE = 258;
constexpr uint16_t NOX_TLINE_HINT_TIME = 259;
constexpr uint16_t NOX_TLINE_HINT_TIME_SECONDS = 260;
constexpr uint16_t NOX_TLINE_HINT_ENUMERATED = 261;

enum NoxMsg_tline_field : int32_t {
  NOX_TLINE_FIELD_EMPTY = 0,    // empty slot
  NOX_TLINE_FIELD_OTHER = 1,    // every recognised type but INTEGER
  NOX_TLINE_FIELD_INTEGER = 2,  // INTEGER
};

// The extra column: one entry per FID slot.
struct NoxMsg_textra {
  char* long_name;         // inside the long-name text; null for an empty slot
  uint16_t string_size;    // the length column as written
  uint16_t expanded_size;  // the number in parentheses after the length, else the length
  NoxMsg_tline_field is_integer;
};

// One enumeration table. Table 0 is never used.
struct TlineEnumTable {
  uint32_t values_start;  // first position in enum_strings / enum_sorted
  uint32_t zero_value;    // lowest value of the table
  uint32_t value_count;   // highest - lowest + 1
  uint32_t sorted_count;  // entries in the table's sorted index
};

// The reference count lives in DictImpl; NoxTlineDict_RefLock guards it.
class TlineDictImpl : public DictImpl {
 public:
  TlineDictImpl() = default;
  ~TlineDictImpl() override;
  TlineDictImpl(const TlineDictImpl&) = delete;
  TlineDictImpl& operator=(const TlineDictImpl&) = delete;

  // --- lookups (no lock: nobody changes a dictionary while others read) ---
  // The entry of a FID, or null for an empty slot or a FID outside the table.
  NoxMsg_tline* Fid2Tline(int32_t fid) const {
    const int32_t slot = SlotOf(fid);
    if (slot < 0) return nullptr;
    NoxMsg_tline* e = &tlines[slot];
    return e->name != nullptr ? e : nullptr;
  }
  // The extra-column entry of a FID; null without an extra column.
  NoxMsg_textra* Fid2Textra(int32_t fid) const;
  // The entry with exactly this name (case matters), or null.
  NoxMsg_tline* Fname2Tline(const char* name);
  // The FID of an entry of this dictionary; 0 for a pointer outside it.
  int32_t Tline2Fid(const NoxMsg_tline* entry) const;
  // The text of an enumeration value of the entry's table, or null.
  char* EnumIndex2Value(const NoxMsg_tline* entry, int32_t value) const;
  // The lowest value whose text equals the first `length` bytes of `text`
  // (length 0: strlen), or -1.
  int32_t EnumValue2Index(const NoxMsg_tline* entry, const char* text, uint32_t length) const;

  // Slot of a FID, or -1 when the FID lies outside the table.
  int32_t SlotOf(int32_t fid) const {
    if (tlines == nullptr) return -1;
    if (fid >= 0) return fid <= static_cast<int32_t>(pos_fids) ? fid : -1;
    // 64-bit so that the most negative FID cannot overflow the subtraction.
    const int64_t slot = static_cast<int64_t>(pos_fids) - fid;
    return slot <= static_cast<int64_t>(num_fids) ? static_cast<int32_t>(slot) : -1;
  }
  // FID of a slot.
  int32_t FidOfSlot(uint32_t slot) const {
    return slot <= pos_fids ? static_cast<int32_t>(slot)
                            : static_cast<int32_t>(pos_fids) - static_cast<int32_t>(slot);
  }

  NoxMsg_error GetTlineDictionary(NoxMsg_tline*& table, uint16_t& numFids, uint16_t& posFids) const;
  NoxMsg_error GetTlineExtra(NoxMsg_textra*& table, uint16_t& numFids, uint16_t& posFids) const;

  // Adopts a caller's table (not owned; no extra column, no enumerations).
  NoxMsg_error SetTlineDictionary(NoxMsg_tline* table, uint16_t numFids, uint16_t posFids);
  NoxMsg_error SetTlineDictionaryThr(NoxMsg_tline* table, uint16_t numFids, uint16_t posFids);

  // Loads the field-definition file and, when given, the enumeration file.
  // 0; 1 no field file; 7 unreadable or faulty file; 13 already loaded.
  NoxMsg_error ReadTlineDictionary(const char* fieldFile, const char* enumFile);
  NoxMsg_error ReadTlineDictionaryThr(const char* fieldFile, const char* enumFile);

  // Writes the dictionary as text. 1 null file, 6 no table.
  NoxMsg_error PrintTlineDictionary(FILE* fp) const;

  // Dictionary messages, version 1 and version 2 (with the extra column).
  NoxMsg_error PackTlineDictionary(NoxMsg* msg) const;
  NoxMsg_error PackTlineDictionary2(NoxMsg* msg) const;
  NoxMsg_error UnPackTlineDictionary(NoxMsg* msg);
  NoxMsg_error UnPackTlineDictionaryThr(NoxMsg* msg);
  NoxMsg_error UnPackTlineDictionary2(NoxMsg* msg);
  NoxMsg_error UnPackTlineDictionary2Thr(NoxMsg* msg);

  // Frees what the dictionary owns and empties it; the switches survive.
  void DeleteTables();
  // Builds each table's index of value positions sorted by text.
  void BuildEnumMap();

  bool IsEmpty() const { return num_fids == 0; }

  NoxMsg_tline* tlines = nullptr;
  std::atomic<NoxMsg_tline**> name_index{nullptr};
  NoxMsg_textra* textras = nullptr;
  char* name_text = nullptr;
  char* long_name_text = nullptr;
  TlineEnumTable* enum_tables = nullptr;
  char** enum_strings = nullptr;
  uint32_t* enum_sorted = nullptr;
  char* enum_text = nullptr;
  uint16_t num_fids = 0;
  uint16_t pos_fids = 0;
  uint32_t fname_bytes = 0;
  uint32_t long_bytes = 0;
  uint32_t num_enums = 0;
  uint32_t num_enum_vals = 0;
  uint32_t num_enum_text = 0;
  uint8_t owns_tables = 0;
  uint8_t read_int64 = 0;
  uint8_t pack_int64 = 0;
  uint8_t unpack_int64 = 0;
  // Changes whenever the tables do (emptied, loaded, enumerations mapped).
  // Values are unique across every dictionary of the process, so an equal
  // generation means the same dictionary with the same tables.
  uint64_t generation = NextGeneration();

  static uint64_t NextGeneration();

 private:
  // Loads from a dictionary message, with the extra column when asked.
  NoxMsg_error unpack(NoxMsg* msg, bool withExtra);

  // Serialises the lazy build of name_index among concurrent lookups.
  std::mutex index_build_;
};

// A handle on a shared TlineDictImpl. Copies share the implementation; the
// last handle to let go destroys it. Reference counts change under
// NoxTlineDict_RefLock.
class NoxTlineDict {
 public:
  NoxTlineDict();
  NoxTlineDict(const NoxTlineDict& other);
  NoxTlineDict& operator=(const NoxTlineDict& other);
  virtual ~NoxTlineDict();

  bool IsEmpty() const { return impl_->IsEmpty(); }
  // See TlineDictImpl::generation; handles sharing tables share it.
  uint64_t Generation() const { return impl_->generation; }
  NoxMsg_tline* Fid2Tline(int32_t fid) const { return impl_->Fid2Tline(fid); }
  NoxMsg_textra* Fid2Textra(int32_t fid) const { return impl_->Fid2Textra(fid); }
  NoxMsg_tline* Fname2Tline(const char* name) const { return impl_->Fname2Tline(name); }
  int32_t Tline2Fid(const NoxMsg_tline* entry) const { return impl_->Tline2Fid(entry); }
  char* EnumIndex2Value(const NoxMsg_tline* entry, int32_t value) const {
    return impl_->EnumIndex2Value(entry, value);
  }
  int32_t EnumValue2Index(const NoxMsg_tline* entry, const char* text, uint32_t length = 0) const {
    return impl_->EnumValue2Index(entry, text, length);
  }
  NoxMsg_error GetTlineDictionary(NoxMsg_tline*& t, uint16_t& numFids, uint16_t& posFids) const {
    return impl_->GetTlineDictionary(t, numFids, posFids);
  }
  NoxMsg_error GetTlineExtra(NoxMsg_textra*& t, uint16_t& numFids, uint16_t& posFids) const {
    return impl_->GetTlineExtra(t, numFids, posFids);
  }
  NoxMsg_error SetTlineDictionary(NoxMsg_tline* table, uint16_t numFids, uint16_t posFids) {
    return impl_->SetTlineDictionary(table, numFids, posFids);
  }
  NoxMsg_error PackTlineDictionary(NoxMsg* msg) const { return impl_->PackTlineDictionary(msg); }
  NoxMsg_error PackTlineDictionary2(NoxMsg* msg) const { return impl_->PackTlineDictionary2(msg); }
  NoxMsg_error UnPackTlineDictionary(NoxMsg* msg) { return impl_->UnPackTlineDictionary(msg); }
  NoxMsg_error UnPackTlineDictionary2(NoxMsg* msg) { return impl_->UnPackTlineDictionary2(msg); }
  NoxMsg_error ReadTlineDictionary(const char* fieldFile, const char* enumFile) {
    return impl_->ReadTlineDictionary(fieldFile, enumFile);
  }
  NoxMsg_error PrintTlineDictionary(FILE* fp) const { return impl_->PrintTlineDictionary(fp); }

  NoxMsg_error SetReadInt64TlineDictionary(uint8_t on) {
    impl_->read_int64 = on;
    return NoxMsg_OK;
  }
  NoxMsg_error SetPackInt64TlineDictionary(uint8_t on) {
    impl_->pack_int64 = on;
    return NoxMsg_OK;
  }
  NoxMsg_error SetUnPackInt64TlineDictionary(uint8_t on) {
    impl_->unpack_int64 = on;
    return NoxMsg_OK;
  }
  uint8_t GetReadInt64TlineDictionary() const { return impl_->read_int64; }
  uint8_t GetPackInt64TlineDictionary() const { return impl_->pack_int64; }
  uint8_t GetUnPackInt64TlineDictionary() const { return impl_->unpack_int64; }

  TlineDictImpl* Impl() const { return impl_; }

 private:
  TlineDictImpl* impl_;
};

// The process-wide dictionary, created on first use and never destroyed.
NoxTlineDict* NoxTlineGlobalDictionary();

}  // namespace nox
}  // namespace qmx
