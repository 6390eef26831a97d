// The LUME data dictionary: for every field identifier of the bus's compact
// record forms (VOdad and KForm) the field's name, bus type code (wqt_type),
// size and partial flag. Loaded from a dictionary file in configuration-file
// syntax, from a dictionary message or from a caller's array.
//
// NoxDataDict is a handle; copies share one reference-counted DataDictImpl.
// Loading takes the VOdad lock (the *Thr variants are for callers that hold
// it already); lookups take no lock: dictionaries are loaded before records
// are decoded with them.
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

// One dictionary entry. As the dictionary message carries it, one 32-bit
// word: size in bits 0-15, type in bits 16-23, partial flag in bit 24 and
// the name length (with its terminating zero, modulo 128) in bits 25-31.
struct NoxMsg_dict {
  char* name;     // zero-terminated; null for an unused identifier
  uint16_t size;  // bytes; for a partial field the size of the whole field
  uint8_t type;   // bus type code (wqt_type)
  uint8_t flags;  // bit 0 partial; bits 1-7 name length modulo 128

  bool isPartial() const { return (flags & 1) != 0; }
  unsigned nameLength() const { return flags >> 1; }
  uint32_t word() const {
    return static_cast<uint32_t>(size) | (static_cast<uint32_t>(type) << 16) |
           (static_cast<uint32_t>(flags) << 24);
  }
  static uint8_t makeFlags(bool partial, size_t nameLengthWithNul) {
    return static_cast<uint8_t>((partial ? 1 : 0) | ((nameLengthWithNul % 128) << 1));
  }
};

// Identifiers run from 1 to this (14 bits).
constexpr uint32_t NOX_DATA_DICT_MAX_FID = 16383;
// Largest field size a dictionary file may give.
constexpr uint32_t NOX_DATA_DICT_MAX_SIZE = 16384;

// One control field of a LUME record: identifier and last value seen.
struct KFormControl {
  uint16_t fid = 0;
  int32_t value = 0;
};

// Indexes of the four control fields, in the order they are kept.
enum LumeControlIndex {
  LUME_CTL_MSG_TYPE = 0,
  LUME_CTL_REC_TYPE = 1,
  LUME_CTL_SEQ_NO = 2,
  LUME_CTL_REC_STATUS = 3,
  LUME_CTL_COUNT = 4
};

class DataDictImpl : public DictImpl {
 public:
  DataDictImpl() = default;
  ~DataDictImpl() override;
  DataDictImpl(const DataDictImpl&) = delete;
  DataDictImpl& operator=(const DataDictImpl&) = delete;

  // Lookups. Fid2Dict: null for 0, above the highest, or an unused entry.
  NoxMsg_dict* Fid2Dict(uint32_t fid) const;
  // Exact, case-sensitive; builds the name index on first use.
  NoxMsg_dict* Fname2Dict(const char* name);
  // Index of an entry of this dictionary; 0 for a pointer outside it.
  uint32_t Dict2Fid(const NoxMsg_dict* entry) const;
  bool IsEmpty() const { return maxFid == 0; }

  NoxMsg_error GetDataDictionary(NoxMsg_dict*& array, uint16_t& highest) const;
  // Adopts the caller's array (neither it nor its names are owned).
  NoxMsg_error SetDataDictionary(NoxMsg_dict* array, uint16_t highest);
  NoxMsg_error SetDataDictionaryThr(NoxMsg_dict* array, uint16_t highest);

  NoxMsg_error ReadDataDictionary(const char* path);
  NoxMsg_error ReadDataDictionaryThr(const char* path);
  NoxMsg_error PackDataDictionary(NoxMsg* msg);
  NoxMsg_error UnPackDataDictionary(NoxMsg* msg);
  NoxMsg_error UnPackDataDictionaryThr(NoxMsg* msg);
  NoxMsg_error PrintDataDictionary(FILE* fp) const;
  // Frees what the dictionary owns and leaves it empty.
  void NoxMsg_DeleteDataDictionary();

  // Name order of the index: unnamed entries first, then byte-wise by name.
  static int LumeDictNameCmp(const NoxMsg_dict* a, const NoxMsg_dict* b);

  // KForm builders. Each writes one entry at `pos` and returns the bytes
  // written, or -1 when nothing was written (the reason is printed for a
  // field missing from the dictionary or of the wrong type).
  static int32_t KFormAddMagic(char* pos);
  int32_t KFormAddU32(char* pos, int32_t fid, uint32_t value);
  int32_t KFormAddI32(char* pos, int32_t fid, int32_t value);
  int32_t KFormAddF64(char* pos, int32_t fid, double value);
  int32_t KFormAddGrocery(char* pos, int32_t fid, double value, unsigned char hint);
  int32_t KFormAddString(char* pos, int32_t fid, int32_t length, const void* data);
  int32_t KFormAddOpaque(char* pos, int32_t fid, int32_t length, const void* data);
  int32_t KFormAddPartial(char* pos, int32_t fid, int32_t offset, int32_t length, const void* data);
  // Set by every subscription table that starts, on whichever thread, while
  // other threads pack: an atomic flag, read and written without ordering.
  void KFormPackGrocery(int flag) {
    packGrocery.store(static_cast<uint8_t>(flag & 0xFF), std::memory_order_relaxed);
  }
  // Reduces `fid` to its low 14 bits and returns its entry (null, printed,
  // when there is none).
  NoxMsg_dict* KFormGetFid(int32_t& fid) const;
  static char FitsInFloat(double value);

  // Control-field removal; both return the record's new length.
  uint32_t RemoveLumeControls(char* record, uint32_t length);
  uint32_t RemoveLumeKFormControls(char* record, uint32_t length);
  // When the entry at `position` (before `end`) carries one of the four
  // control identifiers, stores its value there and moves past the entry.
  static void GetOneKFormControl(char*& position, char* end, KFormControl* controls);

  NoxMsg_dict* entries = nullptr;
  std::atomic<NoxMsg_dict**> nameIndex{nullptr};
  uint16_t maxFid = 0;
  uint8_t ownsArray = 0;
  uint8_t ownsNames = 0;
  std::atomic<uint8_t> packGrocery{1};
  KFormControl controls[LUME_CTL_COUNT];
  // The control identifiers still have to be looked up by name.
  uint8_t controlsPending = 1;

 private:
  void lookUpControls();
  std::mutex indexMutex_;
};

class NoxDataDict {
 public:
  NoxDataDict();
  NoxDataDict(const NoxDataDict& other);
  virtual ~NoxDataDict();
  NoxDataDict& operator=(const NoxDataDict& other);

  bool IsEmpty() const { return impl->IsEmpty(); }

  NoxMsg_dict* Fid2Dict(uint32_t fid) const { return impl->Fid2Dict(fid); }
  NoxMsg_dict* Fname2Dict(const char* name) const { return impl->Fname2Dict(name); }
  uint32_t Dict2Fid(const NoxMsg_dict* entry) const { return impl->Dict2Fid(entry); }
  NoxMsg_error GetDataDictionary(NoxMsg_dict*& array, uint16_t& highest) const {
    return impl->GetDataDictionary(array, highest);
  }
  NoxMsg_error SetDataDictionary(NoxMsg_dict* array, uint16_t highest) {
    return impl->SetDataDictionary(array, highest);
  }
  NoxMsg_error SetDataDictionaryThr(NoxMsg_dict* array, uint16_t highest) {
    return impl->SetDataDictionaryThr(array, highest);
  }
  NoxMsg_error ReadDataDictionary(const char* path) { return impl->ReadDataDictionary(path); }
  NoxMsg_error ReadDataDictionaryThr(const char* path) { return impl->ReadDataDictionaryThr(path); }
  NoxMsg_error PackDataDictionary(NoxMsg* msg) const { return impl->PackDataDictionary(msg); }
  NoxMsg_error UnPackDataDictionary(NoxMsg* msg) { return impl->UnPackDataDictionary(msg); }
  NoxMsg_error UnPackDataDictionaryThr(NoxMsg* msg) { return impl->UnPackDataDictionaryThr(msg); }
  NoxMsg_error PrintDataDictionary(FILE* fp) const { return impl->PrintDataDictionary(fp); }
  void NoxMsg_DeleteDataDictionary() { impl->NoxMsg_DeleteDataDictionary(); }

  int32_t KFormAddMagic(char* pos) const { return DataDictImpl::KFormAddMagic(pos); }
  int32_t KFormAddU32(char* pos, int32_t fid, uint32_t value) const {
    return impl->KFormAddU32(pos, fid, value);
  }
  int32_t KFormAddI32(char* pos, int32_t fid, int32_t value) const {
    return impl->KFormAddI32(pos, fid, value);
  }
  int32_t KFormAddF64(char* pos, int32_t fid, double value) const {
    return impl->KFormAddF64(pos, fid, value);
  }
  int32_t KFormAddGrocery(char* pos, int32_t fid, double value, unsigned char hint) const {
    return impl->KFormAddGrocery(pos, fid, value, hint);
  }
  int32_t KFormAddString(char* pos, int32_t fid, int32_t length, const void* data) const {
    return impl->KFormAddString(pos, fid, length, data);
  }
  int32_t KFormAddOpaque(char* pos, int32_t fid, int32_t length, const void* data) const {
    return impl->KFormAddOpaque(pos, fid, length, data);
  }
  int32_t KFormAddPartial(char* pos, int32_t fid, int32_t offset, int32_t length,
                          const void* data) const {
    return impl->KFormAddPartial(pos, fid, offset, length, data);
  }
  void KFormPackGrocery(int flag) { impl->KFormPackGrocery(flag); }
  NoxMsg_dict* KFormGetFid(int32_t& fid) const { return impl->KFormGetFid(fid); }
  uint32_t RemoveLumeControls(char* record, uint32_t length) {
    return impl->RemoveLumeControls(record, length);
  }
  uint32_t RemoveLumeKFormControls(char* record, uint32_t length) {
    return impl->RemoveLumeKFormControls(record, length);
  }

  DataDictImpl* impl;
};

namespace NoxMsgP {
// The process-wide dictionary handle, created on first use.
NoxDataDict* GetGlobalDataDictionary();
// The same handle, for the message container.
NoxDataDict* DefaultDataDict();
// Destroys a message's private handle.
void DestroyDataDict(NoxDataDict* dict);
}  // namespace NoxMsgP

}  // namespace nox
}  // namespace qmx
