// NoxCache: the subject-keyed cache of bus items. It keeps, per subject, the
// latest image of a record in the form in which it arrived (a self-describing
// NoxMsg, a LUME record, a Tline record in string or binary form, or an ANSI
// page) and hands it out again in another form, with per-field change marks.
//
// The cache describes every field and record it can store in its own
// dictionary (field array with a name hash, record array, field-list array and
// name space), built at activation from the LUME and Tline dictionaries, a
// parsed LUME record file and the field-list registry (NoxFList).
//
// Each item is one heap block: the NoxCacheData header, the caller's user
// data, the NUL-terminated subject and the stored image. NoxCacheMsg is the
// handle through which callers find, insert, update, extract and delete items;
// NoxCacheView limits what an extraction returns.
//
// Every operation returns a NoxErr of class 5 and keeps it as the object's
// last result. No locks: one thread uses a cache and its handles at a time,
// and at most one update may run per cache (the per-update lists live in the
// shared field entries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxErr.h"

namespace qmx {
namespace nox {

class NoxCache;
class NoxCacheMsg;
class NoxCacheView;
class NoxCacheField;
class NoxCfile;
class NoxCfileToken;
class NoxDataDict;
class NoxLog;
class NoxTlineDict;
struct NoxMsg_dict;
struct NoxMsg_tline;
struct page_type;

// The two record converters attach themselves to a cache when they are
// built (a bus client builds them before activation); the cache then owns
// them. Without one the slots stay empty and cost one test each.
class NoxOCG;
class NoxNCG;

enum NoxCache_error : int32_t {
  NoxCache_OK = 0,
  NoxCache_BadArgument = 1,
  NoxCache_NotFound = 2,
  NoxCache_NoMemory = 3,
  NoxCache_Overwritten = 4,
  NoxCache_NoData = 5,
  NoxCache_FirstNext = 6,
  NoxCache_EndOfIteration = 7,
  NoxCache_WriteFailed = 8,
  NoxCache_ReadFailed = 9,
  NoxCache_NotActive = 10,
  NoxCache_Active = 11,
  NoxCache_Limit = 12,
  NoxCache_IFormFailed = 13,
  NoxCache_NoDeltas = 14,
  NoxCache_NotDelta = 15,
  NoxCache_ViewLimit = 16,
  NoxCache_FidAdded = 17,
  NoxCache_BufferLimit = 18,
  NoxCache_ConfigFailed = 19
};

// Storage kinds kept in the two low bits of an entry's record word.
enum NoxCacheKind : uint32_t {
  NOXCACHE_KIND_FIELDS = 0,  // LUME record image, or self-describing image
  NOXCACHE_KIND_TLINE = 1,
  NOXCACHE_KIND_ANSI = 2,
  NOXCACHE_KIND_UNUSED = 3
};

// Cache data-type codes of an item (SetCacheDataType).
enum NoxCacheDataType : uint8_t {
  NOXCACHE_DT_LUME = 0,
  NOXCACHE_DT_TLINE = 1,
  NOXCACHE_DT_TLINE_SHARED = 2,
  NOXCACHE_DT_TLINE_OWN = 3,
  NOXCACHE_DT_SELFDESC = 4,
  NOXCACHE_DT_ANSI = 5,
  NOXCACHE_DT_NONE = 6
};

constexpr uint32_t NOXCACHE_MAX_FIDS = 65536;       // field array entries
constexpr uint32_t NOXCACHE_VIEW_SLOTS = 250;       // a view holds 249
constexpr uint32_t NOXCACHE_EXTRACT_LIMIT = 16000;  // raw extraction bound
constexpr uint32_t NOXCACHE_IFORM_MAX_FIELDS = 513;
constexpr uint32_t NOXCACHE_SCRATCH_SIZE = 1100;
constexpr uint32_t NOXCACHE_TLINE_SCRATCH = 1000;  // change detection area
constexpr uint32_t NOXCACHE_WORK_SIZE = 2000;      // LUME conversion work area
constexpr uint32_t NOXCACHE_NO_LIMIT = 2147483647U;
constexpr uint32_t NOXCACHE_MAX_TEXT = 511;  // file-name settings
constexpr uint32_t NOXCACHE_MAX_GROUP = 31;
constexpr uint32_t NOXCACHE_DELTA_MARK = 0x80000000U;  // bit 31 of a field word
constexpr uint32_t NOXCACHE_FIELD_INDEX = 0x7FFFFFFFU;

// Field entry. The working members are meaningful during one update or
// conversion only.
struct NoxCacheFid {
  NoxCacheFid* touched_next;  // touched list link
  char* value_pos;            // value position set during an update
  uint32_t parent;            // parent field index, 0 at top level
  uint32_t hash_next;         // next field index in the name-hash chain
  uint32_t name;              // name offset in the name space
  uint32_t size;
  uint32_t hint_size;
  uint8_t type;  // NoxMsg_type
  uint8_t hint_type;
  uint16_t lume_fid;         // 0: none
  int16_t tline_fid;         // 0: none; negative ids are valid
  int16_t mapped_tline_fid;  // VOdad-to-Tline map target
  uint32_t mapped_tline_index;
  uint16_t mapped_lume_fid;  // Tline-to-VOdad map target
  uint32_t mapped_lume_index;
  NoxCacheFid* expand_next;    // expand list link
  NoxCacheFid* template_next;  // template list link
  uint8_t on_expand;           // on the expand list
  uint8_t on_touched;          // on the touched list
  uint8_t mark;                // registry: written once in a record
  uint8_t rippling;            // on the ripple chain of the current field
  // Converters: where the field's value went in the output of the current
  // conversion (null: not yet written); cleared when the conversion ends.
  char* out_place;
};

// Record entry.
struct NoxCacheRid {
  uint32_t* update_map;  // field index -> field-list index, built on first use
  uint32_t update_map_count;
  uint32_t name_kind;  // name offset << 2 | kind (0 LUME, 1 Tline)
  uint16_t size;       // stored size of one record image
  uint16_t num_fields;
  uint32_t first;    // first field-list entry
  uint16_t max_fid;  // largest field index used
  int16_t fid_mode;  // set at each lookup
  // LUME class id (1 to 65535) or Tline field-list number (negative allowed);
  // wider than the 16 bits of the database file so that class ids above
  // 32767 stay positive and are found.
  int32_t id;
  int16_t padding;  // spare field-list entries (per-item Tline records)
  uint16_t flags;   // bit 0: LUME record or shared Tline template

  uint32_t NameOffset() const { return name_kind >> 2; }
  uint32_t Kind() const { return name_kind & 3u; }
};

struct NoxCacheFlist {
  uint16_t fid;     // field index
  uint16_t offset;  // byte offset in the record image
};

// Header of one item block; user data, subject and image follow it.
struct NoxCacheData {
  NoxCacheData* next;       // next entry of the bucket
  uint32_t allocated;       // bytes of the block
  uint32_t used;            // header + user data + subject + data
  uint32_t record;          // record index << 2 | storage kind
  uint32_t source_rid;      // source LUME record index of a converted item
  int32_t flist_no;         // Tline field-list number
  uint32_t tag;             // the subject's look-up tag, set when the entry is linked
  uint32_t* item_template;  // per-item template (owned); word 0 is its size
};
// The one header size every size, limit and memory count uses.
constexpr uint32_t NOXCACHE_DATA_HEADER = sizeof(NoxCacheData);

// A bucket of the message hash: the head of its chain, the entries that
// follow the head (null past the chain's end), the tag of each of these
// entries' subjects (0 where there is no entry) and whether the chain goes on
// past them. A look-up compares its subject's tag with these and reads only
// the entry whose tag matches, where the subject decides; past them it
// follows the entries' links. The chain, its order and the walk of First and
// Next are those of the heads and the links; LinkFirst and every unlink keep
// the bucket's copies in step with them.
constexpr uint32_t NOXCACHE_BUCKET_AHEAD = 2;
struct NoxCacheBucket {
  NoxCacheData* head;
  NoxCacheData* ahead[NOXCACHE_BUCKET_AHEAD];
  uint16_t tag[NOXCACHE_BUCKET_AHEAD + 1];  // head's first
  uint16_t more;                            // 1 when the chain has entries past the last of ahead
};
static_assert(sizeof(NoxCacheBucket) == 32, "two buckets a cache line");

using NoxCacheUnlinkCb = void (*)(const char* subject, void* oldUser, void* newUser, void* closure);
using NoxCacheUnlinkCb5 = void (*)(const char* subject, void* oldUser, void* newUser,
                                   NoxCacheMsg* item, void* closure);
using NoxCacheReadFilter = int (*)(const char* subject, void* user, void* closure);
// Database file hooks for the owner's serial per-item data. The write hook may
// set `data` and `length`: 0 writes |length| bytes (a negative length hands
// over a malloc'ed block, freed after writing), 2 fails the write, else none.
// The read hook gets them back for each item kept; 2 fails the read, which then
// takes back the items it linked (the unlink callback hears of each).
using NoxCacheWriteDBCb = int (*)(void* userData, void*& data, int& length, void* closure);
using NoxCacheReadDBCb = int (*)(NoxCache* cache, void* userData, void* data, int length,
                                 uint32_t magicId, void* closure);
// Room the caller's error-text buffer of Write, Read and Verify must have.
constexpr uint32_t NOXCACHE_DB_ERRTEXT = 256;

// A located entry, for a later rebind without a new search.
struct IntNoxCacheMsg {
  uint32_t bucket = 0;
  char* subject = nullptr;
  NoxCacheData* entry = nullptr;
  NoxCache* cache = nullptr;
  NoxErr setCacheMsg(NoxCacheMsg* item);
};

// One deferred call of the five-argument unlink callback, fired when the
// operation that moved an entry returns.
class CacheUnlinkCaller {
 public:
  CacheUnlinkCaller() = default;
  ~CacheUnlinkCaller();
  CacheUnlinkCaller(const CacheUnlinkCaller&) = delete;
  CacheUnlinkCaller& operator=(const CacheUnlinkCaller&) = delete;
  void SetCallbackParam(NoxCacheUnlinkCb5 cb, const char* subject, void* oldUser, void* newUser,
                        void* closure, NoxCacheMsg* item);

  const char* subject = nullptr;
  void* old_user = nullptr;
  void* new_user = nullptr;
  NoxCacheMsg* item = nullptr;
  void* closure = nullptr;
  NoxCacheUnlinkCb5 callback = nullptr;
  uint8_t armed = 0;
};

// Registry of Tline field lists (FLIST numbers bound to LUME record types)
// and keeper of the two field maps between LUME and Tline fields.
struct FieldListEntry {
  int16_t flist;
  uint32_t record;  // name offsets
  uint32_t sector;
  uint32_t group;
  uint16_t rec_type;
  uint32_t template_rid;
};

// The field-list registry's tables: its name space, entries and the maps
// built on them. A plain aggregate, so that a database read can move a
// registry's tables out whole and put them back.
struct NoxFListTables {
  // Frees the tables and leaves them empty.
  void Release();

  char* names = nullptr;
  uint32_t names_size = 0;
  uint32_t names_used = 0;
  FieldListEntry* entries = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;
  uint32_t* flist_map = nullptr;
  uint32_t cnt = 0;
  int32_t pos = 0;
  uint32_t* rectype_map = nullptr;
  uint32_t rectype_count = 0;
  uint8_t controls_stale = 1;
  // LUME fids of MSG_TYPE, REC_TYPE, SEQ_NO, REC_STATUS, then their Tline fids.
  int16_t control[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

class NoxFList : public NoxFListTables {
 public:
  NoxFList();
  ~NoxFList();
  NoxFList(const NoxFList&) = delete;
  NoxFList& operator=(const NoxFList&) = delete;

  uint32_t AddName(const char* name);
  const char* Name(uint32_t offset) const { return names + offset; }
  NoxErr BuildFieldLists(NoxCache* cache, const char* path, const char* defaultGroup);
  int process_flist(NoxCache* cache, NoxCfile* file, NoxCfileToken* token,
                    const char* defaultGroup);
  NoxErr generate_maps(NoxCache* cache);
  NoxErr BuildQFToTLFields(NoxCache* cache, const char* path);
  NoxErr BuildTLToQFFields(NoxCache* cache, const char* path);
  int process_qf_field(NoxCache* cache, NoxCfile* file, NoxCfileToken* token);
  int process_tl_field(NoxCache* cache, NoxCfile* file, NoxCfileToken* token);
  int check_qf_map(NoxCache* cache, NoxCacheFid* qf, NoxCacheFid* tl);
  int check_tl_map(NoxCache* cache, NoxCacheFid* tl, NoxCacheFid* qf);
  void GetControlFields(NoxCache* cache);
  NoxCacheRid* GetTLineRid(NoxCache* cache, long flist);
  NoxErr BuildTLineFromLUME(NoxCache* cache, uint16_t recType, int16_t flist, char* out,
                            uint32_t& length, int skipControls);
  NoxCacheRid* BuildTLineTemplate(NoxCache* cache, const char* recordName, uint16_t recType,
                                  int16_t flist, uint32_t bufSize, int skipControls,
                                  int keepPadding);
  uint32_t GetPackSizeTLine(NoxCache* cache, uint16_t recType, int asString, int skipControls);
  NoxErr BuildTLineCacheMsg(NoxCache* cache, NoxCacheMsg* item, uint16_t recType, int asString,
                            int skipControls);
  void Info(NoxCache* cache, int summary, int detail);
  uint64_t Usage() const;
  // FList map lookup: the entry of an FLIST number, or null.
  FieldListEntry* EntryOf(int32_t flist);
  FieldListEntry* EntryOfRecType(uint32_t recType);

  NoxErr error{NOX_ERR_CLASS_CACHE, 0};

 private:
  NoxErr readFile(NoxCache* cache, const char* path,
                  int (NoxFList::*fn)(NoxCache*, NoxCfile*, NoxCfileToken*, const char*),
                  const char* defaultGroup, bool grow);
  NoxCacheFid* lastNamed(NoxCache* cache, const char* name, bool lume);
  int qfToken(NoxCache* c, NoxCfile* f, NoxCfileToken* t, const char*) {
    return process_qf_field(c, f, t);
  }
  int tlToken(NoxCache* c, NoxCfile* f, NoxCfileToken* t, const char*) {
    return process_tl_field(c, f, t);
  }
  // Walks a record's fields in the mapped Tline order; fn per written field.
  template <class Fn>
  int walkRecord(NoxCache* cache, uint16_t recType, int skipControls, const char* conflictTail,
                 Fn fn);
};

// The Tline text parser of a cache: a scratch area for change detection and
// the bounded parse position.
struct NoxTlineParser {
  char scratch[NOXCACHE_TLINE_SCRATCH];
  const char* pos = nullptr;
  const char* end = nullptr;
  int32_t error = 0;  // 7: malformed field

  void moveToNextRS();
  // The field at the position: fid 0 at the end of the field list (a byte
  // other than RS, or the message's end). Returns 0 with error 7 on a
  // malformed field: fid 0 or no US after the fid, or a value that runs to
  // the end of the message without a separator. On success the value is
  // [value, valueEnd) and the position stays at the value.
  int parseNextField(int32_t& fid, const char*& value, const char*& valueEnd);
};

// A cache's dictionaries and what is built on them: the field, record and
// field-list arrays with their name space, the field hash (its size stays
// with the cache) and the LUME and Tline maps. A plain aggregate, so that a
// database read can move a cache's tables out whole and put them back.
struct NoxCacheTables {
  // Frees the tables (each record's update map with them) and leaves them
  // empty.
  void Release();

  NoxCacheFid* fid_array = nullptr;
  uint32_t fid_capacity = 0;
  uint32_t fid_count = 0;
  NoxCacheRid* rid_array = nullptr;
  uint32_t rid_capacity = 0;
  uint32_t rid_count = 0;
  NoxCacheFlist* flist_array = nullptr;
  uint32_t flist_capacity = 0;
  uint32_t flist_count = 0;
  char* name_space = nullptr;
  uint32_t name_size = 0;
  uint32_t name_used = 0;
  uint32_t tline_name = 0;  // offset of "<TickerLine>"
  uint32_t* fid_hash = nullptr;
  uint32_t* lume_map = nullptr;
  uint32_t lume_map_count = 0;
  uint32_t* lume_rid_map = nullptr;
  uint32_t lume_rid_map_count = 0;
  uint32_t* tline_map = nullptr;
  uint32_t tline_map_count = 0;
  int32_t tline_map_pos = 0;  // largest positive Tline id of the map
  uint32_t* tline_rid_pos = nullptr;
  uint32_t tline_rid_pos_count = 0;
  uint32_t* tline_rid_neg = nullptr;
  uint32_t tline_rid_neg_count = 0;
  uint8_t* dup_map = nullptr;
  uint32_t dup_map_count = 0;
};

class NoxCache : public NoxCacheTables {
 public:
  NoxCache(uint32_t userDataSize, NoxLog* log, NoxCacheReadFilter filter, void* filterClosure);
  ~NoxCache();
  NoxCache(const NoxCache&) = delete;
  NoxCache& operator=(const NoxCache&) = delete;

  // --- configuration ---
  NoxErr SetFidArrayInit(uint32_t v);
  NoxErr SetFidArrayIncr(uint32_t v);
  NoxErr SetRidArrayIncr(uint32_t v);
  NoxErr SetFlistArrayIncr(uint32_t v);
  NoxErr SetNameSpaceInit(uint32_t v);
  NoxErr SetNameSpaceIncr(uint32_t v);
  NoxErr SetFidsHashSize(uint32_t v);
  NoxErr SetMsgsHashSize(uint32_t v);
  NoxErr SetTemplateHashSize(uint32_t v);
  NoxErr SetTemplatePaddingSize(uint32_t v);
  NoxErr SetTlineBufferPaddingSize(uint32_t v);
  NoxErr SetTlineAsString(uint8_t v);
  NoxErr SetTlineWithFlist(uint8_t v);
  NoxErr SetStaticTlineTemplate(uint8_t v);
  NoxErr SetAllowMultipleMaps(uint8_t v);
  NoxErr SetPerItemTemplates(uint8_t v);
  NoxErr SetOstrFlistFile(const char* v);
  NoxErr SetOstrFieldFile(const char* v);
  NoxErr SetOstrGroupField(const char* v);
  NoxErr SetMsgPaddingSize(uint32_t v);
  NoxErr SetMaxMessageSize(uint32_t v);
  NoxErr SetMaxSubjectCount(uint32_t v);
  NoxErr SetMaxCacheSize(uint64_t v);
  NoxErr AllowKFormExtraction(uint8_t v);
  NoxErr SetUseRecType(uint8_t v);
  NoxErr SetDefaultFlistNo(int32_t v);
  NoxErr AllowUpdateFidAddition(uint8_t v);
  NoxErr SetRemoveControlFields(uint8_t v);
  NoxErr SetKeepDeltaFids(uint8_t v);
  NoxErr SetSetDeltaFids(uint8_t v);
  NoxErr SetDeltaProcessing(uint8_t v);
  NoxErr AllowIFormExtraction(uint8_t v);
  NoxErr SetRecTypeAsCached(uint8_t v);
  NoxErr SetUnlinkCallback(NoxCacheUnlinkCb cb, void* closure);
  NoxErr SetUnlinkCallback(NoxCacheUnlinkCb5 cb, void* closure);
  NoxErr SetMagicUserDataID(uint32_t v);
  NoxErr SetDataDictionary(const NoxDataDict* dict);
  NoxErr SetTlineDictionary(const NoxTlineDict* dict);
  NoxErr ReadCfile(NoxCfileToken* token, const char* childName);
  NoxErr TraceConfig();
  NoxErr Activate(uint32_t fromDatabase, NoxCfile* records);

  // --- dictionaries and maps ---
  uint32_t AddName(const char* name);
  const char* Name(uint32_t offset) const { return name_space + offset; }
  NoxCacheFid* GetFid(uint32_t parent, const char* name, NoxMsg_type type, NoxMsg_type hintType,
                      uint32_t size, uint32_t hintSize, int create, int nameOnly);
  NoxCacheFid* GetFidByName(uint32_t parent, const char* name, NoxCacheFid* previous);
  NoxErr BuildFidToFlistMap(NoxCacheRid* record);
  NoxCacheRid* GetTlineRid(const char* subject, NoxMsg* msg);
  NoxCacheRid* GetRid(const char* subject, NoxMsg* msg, NoxCacheMsg* item);
  NoxCacheRid* GetRidByName(const char* subject, const char* name);
  NoxErr BuildLumeFidArray();
  NoxErr BuildLumeRidArray(NoxCfile* file);
  NoxErr BuildLumeMaps();
  NoxErr BuildTlineFidArray();
  NoxErr BuildTlineMaps();
  NoxErr BuildStaticTlineTemplates();
  NoxCacheRid* BuildTlineRidArray(const char* subject, NoxMsg* msg, int32_t number, int shared);
  NoxErr BuildTlineRidFlist(const char* subject, NoxMsg* msg, NoxCacheRid* record);
  // Field entry of a Tline fid through the Tline map, or null.
  NoxCacheFid* TlineFid(int32_t fid) const;
  NoxCacheFid* LumeFid(uint32_t fid) const;
  uint32_t TlineMapIndex(int32_t fid) const;
  NoxCacheRid* Rid(uint32_t index) const { return rid_array + index; }
  uint32_t RidIndex(const NoxCacheRid* r) const { return static_cast<uint32_t>(r - rid_array); }
  uint32_t FidIndex(const NoxCacheFid* f) const { return static_cast<uint32_t>(f - fid_array); }
  NoxMsg_tline* TlineEntry(int32_t fid) const;
  NoxMsg_dict* LumeEntry(uint32_t fid) const;
  uint32_t TlineWidth(int32_t fid) const;  // extra column width, 0 when none

  // --- lookup and insertion ---
  NoxErr Find(const char* subject, NoxCacheMsg* item);
  int Find(const char* subject, IntNoxCacheMsg& located);
  uint32_t PackSize(const char* subject, NoxMsg* msg, NoxCacheRid*& record);
  uint32_t PackSizeNoxMsg(NoxMsg* msg);
  uint32_t PackSizeTlineStr(NoxMsg* msg);
  uint32_t PackSizeTlineBin(NoxMsg* msg);
  NoxErr Insert(const char* subject, NoxMsg* msg, NoxCacheMsg* item);
  uint32_t Bucket(const char* subject) const;
  // The bucket and the subject's look-up tag.
  uint32_t Bucket(const char* subject, uint16_t& tag) const;
  // Puts a new entry, its subject written, at the head of its bucket's chain;
  // `tag` is its subject's look-up tag (from Bucket).
  void LinkFirst(uint32_t bucket, NoxCacheData* e, uint16_t tag);

  // --- templates ---
  NoxErr ExpandTlineTemplate(NoxCacheMsg* item, NoxCacheRid* record);

  // --- database file ---
  NoxErr SetWriteDBCallback(NoxCacheWriteDBCb cb, void* closure);
  NoxErr SetReadDBCallback(NoxCacheReadDBCb cb, void* closure);
  // The error-text buffer holds NOXCACHE_DB_ERRTEXT bytes.
  NoxErr Write(int fd, char* errText);
  NoxErr Read(int fd, char* errText);
  NoxErr Verify(int fd, char* errText);
  int DoWrite(int fd, char* errText);
  int DoRead(int fd, int verify, char* errText);
  NoxErr Info(int fields, int records, int flists, int msgs);
  NoxErr WriteDict(const char* recordsPath, const char* fieldsPath);
  NoxErr PackRecordDictionary(NoxMsg* msg);
  NoxErr UnPackRecordDictionary(NoxMsg* msg, NoxCfileToken* token);
  static void MapToLumeData(const NoxCacheFid* field, uint32_t& lumeType, uint32_t& lumeSize);

  // --- memory and symbols ---
  NoxErr GetMemoryUsage(NoxMsg* msg);
  static uint32_t ConvertSymbol(const char* subject, char* out, uint16_t size);

  // --- checked size arithmetic for the limit texts ---
  // 0 when counter + add stays within MAX_CACHE_SIZE; else prints one of the
  // two texts (with `what`: "insert new message", ...) and returns 12.
  int CheckCacheSize(uint64_t add, const char* what, const char* subject);
  NoxErr SetResult(int code) {
    error = NoxErr(NOX_ERR_CLASS_CACHE, code);
    return error;
  }
  bool Active() const { return active != 0; }
  uint32_t ItemCount() const { return num_items; }

  // --- state (shared with the item handle, views and registry) ---
  NoxErr error{NOX_ERR_CLASS_CACHE, 0};
  NoxLog* log = nullptr;
  uint8_t own_log = 0;
  NoxCacheReadFilter read_filter = nullptr;
  void* read_filter_closure = nullptr;
  NoxFList* flist = nullptr;
  NoxOCG* ocg = nullptr;
  NoxNCG* ncg = nullptr;
  uint32_t num_items = 0;
  uint32_t max_items = 0;
  uint32_t dropped_items = 0;

  // Changes whenever the field, record or field-list arrays, a record's
  // update map or its fields change, so a converter's plan built on them
  // knows it is stale.
  uint64_t layout_generation = 0;
  // Per-record plans of LUME image updates (owned; see CacheInternal.h).
  struct LumeUpdatePlans* lume_plans = nullptr;
  // Per-record plans of Tline string updates (owned; see CacheInternal.h).
  struct TlineUpdatePlans* tline_plans = nullptr;
  // The per-item template hash size and its reciprocal, for the modulo of
  // every template look-up (set again whenever the size changes).
  uint32_t template_mod_size = 0;
  uint64_t template_mod_factor = 0;
  uint32_t fid_hash_size = 0;  // buckets of fid_hash
  NoxCacheBucket* msg_hash = nullptr;
  uint32_t msg_hash_size = 0;
  uint64_t msg_hash_factor = 0;  // reciprocal of msg_hash_size for the bucket modulo
  char* scratch = nullptr;
  NoxTlineParser* parser = nullptr;

  NoxMsg_dict* lume_dict = nullptr;
  uint16_t lume_dict_count = 0;
  NoxMsg_tline* tline_dict = nullptr;
  uint16_t tline_dict_count = 0;
  uint16_t tline_dict_pos = 0;

  uint64_t cache_size = 0;  // memory counter
  uint8_t active = 0;
  uint8_t flist_overflow = 0;
  uint8_t bad_data = 0;
  uint32_t user_data_size = 0;
  uint32_t db_user_data_size = 0;
  NoxCacheUnlinkCb unlink_cb = nullptr;
  NoxCacheUnlinkCb5 unlink_cb5 = nullptr;
  void* unlink_closure = nullptr;
  uint32_t magic_user_data_id = 0;
  NoxCacheWriteDBCb write_db_cb = nullptr;
  void* write_db_closure = nullptr;
  NoxCacheReadDBCb read_db_cb = nullptr;
  void* read_db_closure = nullptr;
  uint64_t extend_count = 0;
  uint64_t extend_bytes = 0;
  uint64_t extended_data = 0;
  uint64_t template_bytes = 0;
  uint32_t nest_depth = 0;  // nested messages being sized

  NoxDataDict* data_dict = nullptr;  // the process-wide one unless owned
  NoxTlineDict* tl_dict = nullptr;
  uint8_t own_data_dict = 0;
  uint8_t own_tline_dict = 0;

  // Configuration.
  uint32_t fid_array_init = 2048;
  uint32_t fid_array_incr = 1024;
  uint32_t rid_array_incr = 1024;
  uint32_t flist_array_incr = 4096;
  uint32_t name_space_init = 2048;
  uint32_t name_space_incr = 1024;
  uint32_t fids_hash_size = 3047;
  uint32_t msgs_hash_size = 100003;
  uint32_t template_hash_size = 79;
  uint32_t template_padding = 0;
  uint32_t tlbuf_padding = 16000;
  uint32_t tline_flist_padding = 200;
  int32_t page_rows = 32;
  int32_t page_columns = 80;
  uint8_t tline_as_string = 1;
  uint8_t tline_with_flist = 1;
  uint8_t static_templates = 0;
  uint8_t allow_multiple_maps = 1;
  uint8_t per_item_templates = 1;
  char ostr_flist_file[NOXCACHE_MAX_TEXT + 1] = "";
  char ostr_field_file[NOXCACHE_MAX_TEXT + 1] = "";
  char group_field[NOXCACHE_MAX_GROUP + 1] = "GROUP";
  uint32_t msg_padding = 0;
  uint32_t max_message_size = NOXCACHE_NO_LIMIT;
  uint32_t max_subject_count = NOXCACHE_NO_LIMIT;
  uint64_t max_cache_size = NOXCACHE_NO_LIMIT;
  uint8_t kform_extraction = 0;
  uint8_t kform_groceries = 1;
  uint8_t use_rec_type = 0;
  int32_t default_flist_no = 0;
  uint8_t allow_fid_addition = 1;
  uint8_t remove_control_fields = 1;
  uint8_t keep_delta_fids = 0;
  uint8_t set_delta_fids = 0;
  uint8_t delta_processing = 0;
  uint8_t iform_extraction = 0;
  uint8_t rec_type_as_cached = 0;

 private:
  NoxErr frozen() { return SetResult(NoxCache_Active); }
  // Find, giving also the subject's look-up tag (an insertion links a new
  // entry with it).
  NoxErr Find(const char* subject, NoxCacheMsg* item, uint16_t& tag);
  bool growFidArray();
  NoxErr allocMap(uint32_t*& map, uint32_t& count, uint32_t entries);
  bool growTlineRidMap(int32_t number);
  NoxCacheFid* findLumeByName(const char* name);
  void freeEntries();
};

// The prime sizing rule of the hash sizes.
uint32_t napi_find_prime_num(uint32_t n);
// The name and subject hash.
uint32_t Nox_StringHash(const char* text);

// A set of cache fields that limits an extraction.
class NoxCacheView {
 public:
  NoxCacheView() = default;
  NoxErr FromLume(NoxCache* cache, const uint16_t* fids, uint32_t count);
  NoxErr FromTline(NoxCache* cache, const int16_t* fids, uint32_t count);
  NoxErr FromNoxMsg(NoxCache* cache, NoxMsg* msg);
  NoxErr FromIntersection(NoxCache* cache, NoxMsg* msg, NoxCacheView* other);
  uint32_t Matches(const NoxCacheView* other) const;
  NoxErr Print(NoxCache* cache, FILE* out);
  // Appends a field; false (code 16, view emptied) on overflow.
  bool Add(uint32_t fid, uint32_t name);
  bool Holds(uint32_t fid) const;
  bool HoldsName(uint32_t name) const;
  void Reset() {
    count = 0;
    overflow = 0;
  }

  struct Entry {
    uint32_t fid;
    uint32_t name;
  };
  Entry entries[NOXCACHE_VIEW_SLOTS];
  uint16_t count = 0;
  uint8_t overflow = 0;
  uint8_t deltas = 0;
  uint8_t image = 0;
  NoxErr error{NOX_ERR_CLASS_CACHE, 0};
};

// Cursor over the fields of one stored image.
class NoxCacheField {
 public:
  explicit NoxCacheField(NoxCacheMsg* item);
  int First();
  int Next();
  // Decodes the field at `position` (self-describing) or at the current
  // field-list entry; the field's name, or null at the end.
  const char* Decode(char* position);
  int SkipField(NoxCacheView* view);
  // The stored change mark bit of the current field (set or clear it).
  void SetMark(bool on);

  uint32_t fid = 0;
  NoxCacheFid* entry = nullptr;
  const char* name = nullptr;
  uint8_t changed = 0;
  NoxCacheFlist* flist = nullptr;
  char* value = nullptr;
  char* value_end = nullptr;
  char* word = nullptr;  // self-describing: the field word; record: the mark byte
  char* next_pos = nullptr;
  NoxCacheMsg* item = nullptr;
  NoxCache* cache = nullptr;
  uint8_t corrupt = 0;
};

// Handle on one cached item.
class NoxCacheMsg {
 public:
  NoxCacheMsg();
  NoxCacheMsg(NoxCacheMsg* parent, NoxCacheFid* field, char* value);
  ~NoxCacheMsg();
  NoxCacheMsg(const NoxCacheMsg&) = delete;
  NoxCacheMsg& operator=(const NoxCacheMsg&) = delete;

  void ReUse(unsigned long all);
  NoxErr Copy(const NoxCacheMsg* other);
  NoxErr CacheCopy(NoxCache* cache, NoxCacheData* entry, char* subject);
  NoxErr First(NoxCache* cache);
  NoxErr First(NoxCache* cache, unsigned long from, unsigned long to);
  NoxErr Next();
  NoxErr Delete();
  NoxErr Unlink();
  NoxErr Relink(NoxCacheData* moved);
  NoxCacheFid* SearchFid(uint32_t parent, const char* name, NoxMsg_type type, NoxMsg_type hintType);
  NoxErr SetIntNoxCacheMsg(IntNoxCacheMsg* out);
  NoxErr SetDeltas(NoxCacheView* view);
  NoxErr ClearDeltas(NoxCacheView* view);
  int DeltaProcessing(char* stored, const void* value, uint32_t length, uint32_t slot);
  int FastDeltaProcessing(char* stored, const void* value, uint32_t length, uint32_t slot);
  NoxErr ReconstructCacheMsg(NoxCacheRid* record, uint32_t extra);
  NoxErr Print(FILE* out, uint32_t onePerLine, const char* nameFormat, uint32_t showOpaque,
               const char* typeFormat, const char* hintFormat);
  void SetCacheDataType();
  static void TlineBase64Encode(char* out, uint32_t outSize, const unsigned char* in,
                                uint32_t length);
  static void TlineBase64Decode(unsigned char* out, uint32_t outSize, const char* in,
                                uint32_t length);

  // --- updates ---
  NoxErr Update(NoxMsg* update, NoxMsg* changes);
  NoxErr Update(NoxMsg* update, NoxCacheRid* record, uint8_t flag, NoxMsg* changes);
  NoxErr UpdateSelfDesc(NoxMsg* update, uint32_t parent, int& changed, NoxMsg* changes);
  NoxErr UpdateWithTlineStr(NoxMsg* update, NoxMsg* changes, uint8_t second);
  NoxErr UpdateWithTlineBin(NoxMsg* update, NoxMsg* changes, uint8_t second);
  NoxErr UpdateWithTlineFidsBin(NoxMsg* update, NoxCacheRid* record, NoxMsg* changes);
  void UpdateOneTlineBin(NoxField* field, NoxMsg_tline* dict, NoxCacheFid* entry,
                         NoxCacheRid* record, int ripple, NoxMsg* changes, uint16_t msgType,
                         uint8_t noAdd);
  NoxErr UpdateNoTlineFids(NoxMsg* update, NoxCacheRid* record, NoxMsg* changes);
  NoxErr UpdateANSIPage(NoxMsg* update);
  NoxErr InsertANSIPage(NoxMsg* msg);
  int AddFidToExpandList(NoxCacheFid* entry);
  NoxErr AddFidsToExistingMsg();
  NoxErr AppendNoxMsg(NoxMsg* msg, uint32_t parent);
  NoxErr AppendTlineStr(NoxMsg* msg);
  NoxErr AppendTlineBin(NoxMsg* msg);

  // --- Tline templates (string form) ---
  NoxErr UpdateTlineOptimized(NoxMsg* update, NoxCacheRid* record, uint8_t expand, NoxMsg* changes,
                              uint8_t second);
  int UpdateTlineField(NoxMsg_tline* dict, NoxCacheFid* entry, NoxCacheRid* record,
                       const char* value, NoxMsg* changes, int& changed, int isRipple,
                       uint8_t expand, uint16_t msgType, uint8_t second);
  int applyTlineData(char* slot, const char* value, uint32_t width, NoxMsg_tline* dict);
  // applyTlineData of a value whose length (up to its separator) is known.
  int copyTlineData(char* slot, const char* value, uint32_t n, uint32_t width, NoxMsg_tline* dict);
  int applyTlineAlphanumeric(char* slot, const char* value, uint32_t width, NoxMsg_tline* dict);
  void reportCacheError(const char* text, NoxMsg_tline* dict, const char* role);
  NoxErr GenerateTemplate(NoxCacheFid* first, uint32_t count);
  NoxErr BuildTemplateFromCache();
  NoxErr BuildTemplateFromMsg(NoxMsg* msg);
  void GetFidFromTemplate(NoxCacheFid* entry, uint32_t& word, uint32_t& offset);
  void AddFidToTemplate(uint32_t index, uint32_t size);
  NoxErr ExpandTemplate(uint32_t& added);
  NoxErr AddFidsToExistMsgPerItem();
  NoxErr UpdateTlineStrPerItem(NoxMsg* update, NoxMsg* changes, uint8_t second);
  uint32_t UpdateOneTlineStrPerItem(const char* value, NoxMsg_tline* dict, NoxCacheFid* entry,
                                    int isRipple, int& changed, NoxMsg* changes, uint16_t msgType,
                                    uint8_t second);
  uint32_t GetRecordSize();
  void PrintTemplate();

  // --- LUME records ---
  NoxErr UpdatePureVOdad(unsigned char* first, unsigned char* end, NoxCacheRid* record,
                         NoxMsg* changes);
  NoxErr UpdateFromKForm(NoxMsg* update, NoxCacheRid* record, NoxMsg* changes);
  NoxErr UpdateWithLumeFids(NoxMsg* update, NoxCacheRid* record, NoxMsg* changes);
  NoxErr UpdateNoLumeFids(NoxMsg* update, NoxMsg* changes);
  int FindLume(NoxCacheRid* record, NoxField* field, NoxCacheFlist*& fl, NoxCacheFid*& entry);
  int ConvertLumePartial(NoxCacheRid* record, NoxField* field, NoxCacheFlist* fl,
                         NoxCacheFid* entry, NoxMsg* changes);
  int ConvertLumeFull(NoxCacheRid* record, NoxField* field, NoxCacheFlist* fl, NoxCacheFid* entry,
                      NoxMsg* changes);
  int ConvertLumeFull_NotDelta(NoxCacheRid* record, NoxField* field, NoxCacheFlist* fl,
                               NoxCacheFid* entry, NoxMsg* changes);

  // --- extraction ---
  NoxErr MsgData(char*& out, NoxMsg* msg, NoxCacheView* view, long selector);
  NoxErr MsgData(char*& out, NoxMsg* msg, char*& buffer, unsigned long& size, NoxCacheView* view,
                 long selector);
  NoxErr MsgDataNoxMsg(NoxMsg* msg, NoxCacheView* view);
  NoxErr MsgDataANSIPage(NoxMsg* msg, NoxCacheView* view);
  NoxErr MsgDataVOdad(char*& out, NoxCacheView* view);
  // Whether MsgDataVOdad may walk the field list itself for this view.
  bool directFieldWalk(const NoxCacheView* view) const;
  NoxErr MsgDataKForm(char*& out, NoxCacheView* view);
  NoxErr MsgDataTline(char*& out, NoxCacheView* view, long selector);
  NoxErr MsgDataTlineStr(char*& out, NoxCacheView* view);
  NoxErr MsgDataTlineBin(char*& out, NoxCacheView* view);
  NoxErr MsgDataIForm(char*& out, NoxCacheView* view);
  NoxErr MsgDataIFormFromTLine(char*& out, NoxCacheView* view);
  NoxErr MsgDataIFormFromVOdad(char*& out, NoxCacheView* view);

  // --- helpers ---
  NoxErr SetResult(int code) {
    error = NoxErr(NOX_ERR_CLASS_CACHE, code);
    return error;
  }
  bool Bound() const { return cache != nullptr && entry != nullptr; }
  uint32_t Kind() const { return entry ? (entry->record & 3u) : NOXCACHE_KIND_UNUSED; }
  char* UserData() const {
    return entry ? reinterpret_cast<char*>(entry) + NOXCACHE_DATA_HEADER : nullptr;
  }
  // Where the stored image begins for an entry of this kind and subject.
  static char* DataStart(char* subject, uint32_t subjectLength, uint32_t kind);
  void ClearLists();
  // Marks the field whose value starts at `value` (record or self-describing).
  void MarkChanged(char* value, bool record);
  // Bytes of text room the growable buffer must have beyond `out`; false
  // (code 3 or 18) when it cannot grow.
  bool EnsureRoom(char*& out, uint32_t room);
  void Touch(NoxCacheFid* f, char* pos);
  void ReportChange(NoxMsg* changes, const char* name, uint8_t changed);

  NoxCache* cache = nullptr;
  NoxCacheMsg* parent = nullptr;
  NoxCacheData* entry = nullptr;
  NoxCacheFid* touched = nullptr;
  NoxCacheRid* record = nullptr;
  NoxCacheFid* expand = nullptr;
  NoxCacheFid* expand_tail = nullptr;
  NoxCacheFid* template_list = nullptr;
  int32_t record_number = 0;
  uint32_t bucket = 0;
  uint32_t subject_length = 0;
  char* subject = nullptr;
  char* data_start = nullptr;
  char* data_end = nullptr;
  uint32_t data_size = 0;
  uint32_t result_format = 0;
  NoxCacheFlist* flist_first = nullptr;
  NoxCacheFlist* flist_end = nullptr;
  uint32_t cur_bucket = 0;
  uint32_t end_bucket = 0;
  NoxCacheData* next_entry = nullptr;
  uint8_t data_type = NOXCACHE_DT_NONE;
  uint8_t record_changed = 0;
  uint32_t* item_template = nullptr;
  char* grow_buffer = nullptr;
  uint32_t grow_size = 0;
  // End of the caller's buffer for raw extraction without growable buffer.
  char* extract_limit = nullptr;
  NoxErr error{NOX_ERR_CLASS_CACHE, 0};
  // Unlink notices armed by an operation that moved the entry; fired by the
  // operation's CacheUnlinkCaller.
  CacheUnlinkCaller* unlink_caller = nullptr;
};

}  // namespace nox
}  // namespace qmx
