// The IForm field map and dictionary.
//
// IForm records name their fields by compact FIDs 0, 1, 2 ... in the order of
// a configured list of field names. The FID map (FidMap) holds that list with
// each compact FID's dictionary type, size, display hint and index in the
// full field dictionary, plus the tick fields and the two tick characters.
// The IForm dictionary answers the codec's questions about a compact FID and,
// on the writing side, maps actual FIDs to compact FIDs.
//
// Two ways to obtain the map, one process-wide instance of each class:
// - server side: read from "sdist_fields.cf" (names and ticks) along
//   cfile_path and completed from the process's field dictionary (the LUME
//   data dictionary when loaded, else the Tline dictionary), then packed into
//   a native message (the reduced data dictionary) for distribution;
// - client side: unpacked from such a message.
// Whichever FidMap::getSingleton runs first fixes the map of the process.
//
// Lookups read the tables without locks: the tables do not change once a
// dictionary is published. Publication and withdrawal run under
// NoxMsg_IformLock; creation is serialised so that a singleton is built once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "busmsg/iform/IFormTypes.h"

namespace qmx {
namespace nox {

class NoxMsg;

// One entry of the field dictionary that completes a server map.
struct IFormSourceEntry {
  const char* name = nullptr;  // null for an empty entry
  // LUME data dictionary: the bus form type code. Tline dictionary: the
  // field's NoxMsg_type code (STRING 2, OPAQUE 3, BOOLEAN 4, INT 5, UINT 6,
  // REAL 7).
  uint16_t type = 0;
  uint32_t size = 0;
  uint16_t hint = 0;           // Tline kind code (258 date, 259 time, 260 time+sec, 261 enum)
  bool has_extra = false;      // Tline: the field has an extra-column entry
  uint32_t expanded_size = 0;  // ... and its expanded size
};

// The process's field dictionary as the server map sees it. The LUME data
// dictionary and the Tline dictionary each provide one; tests provide their
// own.
class IFormFieldSource {
 public:
  virtual ~IFormFieldSource() = default;
  // 0 the LUME data dictionary, 1 the Tline dictionary.
  virtual uint8_t Source() const = 0;
  // Highest index of the dictionary (the table has Count() + 1 entries).
  virtual uint16_t Count() const = 0;
  // Highest positive FID; indexes above it stand for negative FIDs.
  virtual uint16_t MPos() const = 0;
  // Fills `out` for index `index`; false when there is no entry.
  virtual bool Entry(uint32_t index, IFormSourceEntry& out) const = 0;
  // Tline only: the expansion text of enumeration number `number` of FID
  // `fid`, or null when the dictionary has none.
  virtual const char* EnumText(int32_t fid, int32_t number) const {
    (void)fid;
    (void)number;
    return nullptr;
  }
};

// Returns the field dictionary the server map is completed from, or null when
// none is loaded. The returned object must outlive the server dictionary.
using IFormFieldSourceProvider = const IFormFieldSource* (*)();

// The default provider: the process-wide LUME data dictionary when it holds
// fields, else the process-wide Tline dictionary when it does, else none.
// It knows the other formats' dictionaries, so it is defined above them
// (decode/IFormFieldSources.cpp): the one call from iform/ upwards.
const IFormFieldSource* IFormDefaultFieldSource();

class FidMap {
 public:
  FidMap() = default;
  virtual ~FidMap();
  FidMap(const FidMap&) = delete;
  FidMap& operator=(const FidMap&) = delete;

  // The published map; when there is none, one read from `path` (searched
  // along cfile_path) is made and published. Never null; check `status`.
  static FidMap* getSingleton(const char* path);
  // The published map; when there is none, one unpacked from the packed map
  // is made and published. Never null; check `status`.
  static FidMap* getSingleton(NoxMsg& packedMap);
  // As above from the packed map's wire image (header first).
  static FidMap* getSingletonFromImage(const uint8_t* image, uint32_t length);
  // The published map or null; creates nothing.
  static FidMap* published();
  // Unpublishes and destroys the map.
  static void destroySingleton();

  // Unpublished maps (the singletons are made from these).
  static FidMap* readFile(const char* path);
  // Unpacks a packed map's wire image. Every count, length and offset is
  // checked; a map that lacks a field, carries arrays shorter than its counts
  // or does not parse gets status -1 and `error` names the fault.
  static FidMap* unpackImage(const uint8_t* image, uint32_t length);

  // Compact FID of a name (exact comparison), -1 when absent.
  int32_t getCompactFid(const char* name) const;
  // First compact FID whose field-dictionary index is `index`, -1 when none.
  int32_t getCompactFid(uint16_t index) const;
  bool isValid(const char* name) const { return getCompactFid(name) >= 0; }
  bool isTickField(uint16_t cfid) const;
  bool isTickField(const char* name) const;
  uint16_t GetTickValue(bool up) const { return up ? tick_up : tick_down; }

  void setValues(uint16_t cfid, uint16_t type, uint16_t size, uint16_t index, uint16_t hint);
  void setFlag(uint8_t f) { flag = f; }
  void setMPosCount(uint16_t m) { mpos = m; }

  // Builds the packed map's wire image into `packed_image` (and, when the
  // message class is available, `packed` over it).
  void packFidMap();
  // "fid map size %ld\n" and one "rfid=%d type=%d dfid=%d\n" per compact FID.
  void printFidMap() const;

  uint8_t flag = 0;     // 0 completed from the LUME data dictionary, 1 from the Tline one
  int32_t status = 0;   // 0 usable, -1 failed
  uint32_t size = 0;    // number of compact FIDs
  std::vector<uint16_t> sfids;  // per compact FID: index in the field dictionary
  std::vector<uint16_t> types;  // per compact FID: dictionary (bus form) type
  std::vector<uint16_t> hints;  // per compact FID: Tline kind code; 0xFFFF from a data dictionary
  std::vector<std::string> names;
  std::vector<uint16_t> sizes;  // per compact FID: value size in bytes
  NoxMsg* packed = nullptr;     // the packed map (server side), owned
  std::vector<uint8_t> packed_image;  // its wire image (server side)
  uint32_t tick_count = 0;
  std::vector<uint16_t> ticks;  // compact FIDs of the tick fields
  uint16_t tick_up = 0;
  uint16_t tick_down = 0;
  uint16_t mpos = 0;  // highest positive FID of the field dictionary

  // Where the map came from; a server dictionary completes only a map read
  // from the file, and only once.
  bool from_file = false;
  bool completed = false;
  // Why an unpack or read failed (empty when status is 0).
  std::string error;

  static std::atomic<FidMap*> s_singleton;

 private:
  // Sizes the tables for `n` compact FIDs, zero-filled; false (status -1 and
  // a message) when memory runs out.
  bool allocateTables(uint32_t n);
  // Creates / destroys `packed` over `packed_image`.
  void attachPacked();
  void releasePacked();
};

class Dictionary {
 public:
  Dictionary() = default;
  virtual ~Dictionary() = default;
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Completes the server map from the field dictionary `src` (null: none).
  void dataParsing(const IFormFieldSource* src);

  // The provider GetServerDictionary asks for the field dictionary; null
  // restores the default (IFormDefaultFieldSource: the process-wide Tline
  // dictionary when loaded).
  static void SetFieldSourceProvider(IFormFieldSourceProvider provider);
  static const IFormFieldSource* CurrentFieldSource();

  int32_t status = -1;   // the FID map's status, -1 without a map
  uint8_t source = 0xFF; // 0 data dictionary, 1 Tline, 0xFF none (server); the map's flag (client)
  std::vector<uint16_t> cfids;  // server: per field-dictionary index the compact FID or 0xFFFF
  uint16_t count = 0;    // server: highest index of the field dictionary
  uint16_t mpos = 0;     // highest positive FID
  const IFormFieldSource* field_source = nullptr;  // server: what completed the map
  FidMap* fid_map = nullptr;                       // the map singleton, not owned

  static std::atomic<uint8_t> s_use_enum_expand;
};

class IFormDictionary : public Dictionary {
 public:
  // Server dictionary: map from "sdist_fields.cf", completed from the field
  // dictionary the provider gives.
  IFormDictionary();
  // Client dictionary from a packed map's wire image.
  IFormDictionary(const uint8_t* image, uint32_t length);
  ~IFormDictionary() override = default;

  // The server dictionary, created on first call; null when the published
  // dictionary's status is not 0 (the failed one stays published).
  static IFormDictionary* GetServerDictionary();
  // The client dictionary, created on first call from the packed map; null
  // when the published dictionary's status is not 0.
  static IFormDictionary* GetClientDictionary(NoxMsg& packedMap);
  static IFormDictionary* GetClientDictionary(const uint8_t* image, uint32_t length);
  // The published dictionary when its status is 0, else null.
  static IFormDictionary* getSingleton();
  // Unpublishes and destroys the dictionary (the FID map stays).
  static void destroySingleton();

  IForm_Err GetType(uint16_t cfid, uint16_t& type) const;
  IForm_Err GetActualFid(uint16_t cfid, int16_t& fid) const;
  IForm_Err GetCompactFid(int16_t fid, uint16_t& cfid) const;
  uint32_t GetNumFids() const { return fid_map ? fid_map->size : 0; }
  // Value size, or 0xFFFFFFFF outside the map.
  uint32_t GetSize(uint16_t cfid) const;
  const char* GetName(uint16_t cfid) const;
  bool IsValid(uint16_t cfid) const { return fid_map && cfid < fid_map->size; }
  bool IsTickField(uint16_t cfid) const { return fid_map && fid_map->isTickField(cfid); }
  // tick_up (up set) or tick_down for a tick field; 0 otherwise.
  uint16_t GetTickValue(uint16_t cfid, bool up) const;
  // Bytes of one FID word under this dictionary.
  uint32_t FidWordLength() const { return IFormFidWordLength(GetNumFids()); }
  // The packed map (server side), null on the client side.
  NoxMsg* GetReducedDataDictionary() const { return fid_map ? fid_map->packed : nullptr; }
  // Its wire image (empty on the client side).
  const std::vector<uint8_t>* GetReducedDataDictionaryImage() const;

  static uint8_t GetUseEnumExpand() { return s_use_enum_expand.load(std::memory_order_relaxed); }
  static void SetUseEnumExpand(uint8_t on) { s_use_enum_expand.store(on, std::memory_order_relaxed); }

  static std::atomic<IFormDictionary*> s_singleton;

 private:
  bool is_server_ = false;
};

}  // namespace nox
}  // namespace qmx
