// NoxCache construction, configuration, printed configuration and activation.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "bus/cache/CacheInternal.h"
#include "bus/cache/NoxNCG.h"
#include "bus/cache/NoxOCG.h"
#include "busmsg/ansi/AnsiPage.h"
#include "busmsg/ansi/NoxPageMsg.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlineWalk.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace cachep {

// Sign extension comes from the cast to the signed type of the field's own width: two bytes
// holding 0xFFFE give -2, not 65534. An unsupported size returns 0, which a caller can't tell from
// a stored zero.
int64_t loadBeSigned(const char* p, uint32_t size) {
  switch (size) {
    case 1:
      return static_cast<int8_t>(p[0]);
    case 2:
      return static_cast<int16_t>(NoxMsg::GetU16(p));
    case 4:
      return static_cast<int32_t>(NoxMsg::GetU32(p));
    case 8:
      return static_cast<int64_t>(NoxMsg::GetU64(p));
    default:
      return 0;
  }
}

uint64_t loadBeUnsigned(const char* p, uint32_t size) {
  switch (size) {
    case 1:
      // Plain char may be signed, so the cast to uint8_t is needed: without it a byte of 0xFF
      // could widen to a huge 64-bit number instead of 255.
      return static_cast<uint8_t>(p[0]);
    case 2:
      return NoxMsg::GetU16(p);
    case 4:
      return NoxMsg::GetU32(p);
    case 8:
      return NoxMsg::GetU64(p);
    default:
      return 0;
  }
}

// Writes the lowest byte last. With size 2 and v 0x1234, the first pass puts 0x34 in p[1] and the
// second puts 0x12 in p[0]. Bits of v above the field width are dropped. The size must not exceed
// 8, because a shift of 64 bits or more is undefined.
void storeBe(char* p, uint32_t size, uint64_t v) {
  for (uint32_t i = 0; i < size; ++i) p[size - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reals exist in two widths here, four and eight bytes; any other size yields 0.0.
double loadBeReal(const char* p, uint32_t size) {
  if (size == 4) return NoxMsg::GetF32(p);
  if (size == 8) return NoxMsg::GetF64(p);
  return 0.0;
}

}  // namespace cachep

// Returns the first odd number from n upwards that has no divisor in the table other than itself;
// for n up to 2 it returns 2, so a size of zero never comes out. For 90 it tries 91 (7 * 13), 93
// (3 * 31) and 95 (5 * 19), then returns 97. Results below 10201, the square of 101, are prime;
// above that a product of larger primes can pass.
uint32_t napi_find_prime_num(uint32_t n) {
  static const uint32_t primes[] = {3,  5,  7,  11, 13, 17, 19, 23, 29, 31, 37, 41,
                                    43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97};
  if (n <= 2) return 2;
  // Held in 64 bits so that stepping past the largest 32-bit value can't wrap round to small
  // numbers; the return clamps it.
  uint64_t v = n;
  if (v % 2 == 0) v += 1;
  for (;;) {
    bool divisible = false;
    for (uint32_t d : primes) {
      // The test v != d keeps the table's own primes as valid answers; otherwise 97 would be
      // rejected for dividing itself.
      if (v != d && v % d == 0) {
        divisible = true;
        break;
      }
    }
    if (!divisible) break;
    v += 2;
  }
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

uint32_t Nox_StringHash(const char* text) { return subjectHash(text); }

namespace {
// The zeroed buckets of the message hash. A large array is aligned to 2 MB
// and asks for huge pages, so that each look-up in a big cache misses the
// address translation cache less often; freed with free() either way.
NoxCacheBucket* allocBuckets(uint32_t n) {
  const size_t bytes = size_t{n} * sizeof(NoxCacheBucket);
#ifdef MADV_HUGEPAGE
  constexpr size_t kHuge = size_t{2} << 20;
  if (bytes >= kHuge) {
    // Rounds up to a whole number of 2 MB pages, so 3 MB becomes 4 MB. The mask works only because
    // kHuge is a power of two.
    const size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
    void* p = nullptr;
    if (posix_memalign(&p, kHuge, rounded) == 0) {
      // The advice has to precede the memset, which is the first write to the pages and so the
      // moment they are normally backed by memory.
      madvise(p, rounded, MADV_HUGEPAGE);  // refused: normal pages
      std::memset(p, 0, bytes);
      return static_cast<NoxCacheBucket*>(p);
    }
  }
#endif
  // Aligned to a cache line, so that no bucket straddles two.
  void* p = nullptr;
  // A request for no buckets still asks for 64 bytes, so a null result means that the allocation
  // failed. A failed 2 MB-aligned attempt above also ends up here for a second try.
  if (posix_memalign(&p, 64, bytes != 0 ? bytes : 64) != 0) return nullptr;
  // The zeroes give each bucket an empty chain, which freeEntries relies on when it walks from
  // head.
  std::memset(p, 0, bytes);
  return static_cast<NoxCacheBucket*>(p);
}
}  // namespace

// A log passed in is borrowed and left unconfigured; without one the cache creates its own and
// sets own_log so that the destructor deletes it. Both dictionaries start as the global ones, with
// no ownership taken.
NoxCache::NoxCache(uint32_t userDataSize, NoxLog* givenLog, NoxCacheReadFilter filter,
                   void* filterClosure)
    : read_filter(filter), read_filter_closure(filterClosure), user_data_size(userDataSize) {
  if (givenLog != nullptr) {
    log = givenLog;
  } else {
    log = new NoxLog();
    own_log = 1;
    log->SetId("NoxCache");
    log->SetUseLeader(1);
    log->SetTimeStamp(1);
    log->SetCheckTraces(1);
    log->TraceEnable("BAD_MSG_DATA:BAD_RECORD:BAD_FIELD_DATA:REPORT_TRUNCATE:ERROR_EXPANSION");
  }
  flist = new NoxFList();
  data_dict = NoxMsgP::GetGlobalDataDictionary();
  tl_dict = NoxMsgP::GetGlobalTlineDictionary();
}

// Frees the entries of each chain along with their item templates, but not the bucket array, whose
// heads are left dangling. Callers must therefore free or replace msg_hash right afterwards, as
// the destructor and Activate do.
void NoxCache::freeEntries() {
  if (msg_hash == nullptr) return;
  for (uint32_t b = 0; b < msg_hash_size; ++b) {
    NoxCacheData* e = msg_hash[b].head;
    while (e != nullptr) {
      // Read before the entry is freed, since the link lives inside it.
      NoxCacheData* next = e->next;
      std::free(e->item_template);
      std::free(e);
      e = next;
    }
  }
}

void NoxCacheTables::Release() {
  // Each rid entry owns its update_map, so these go first, while rid_array can still be read.
  for (uint32_t i = 0; rid_array != nullptr && i < rid_count; ++i)
    std::free(rid_array[i].update_map);
  void* blocks[] = {name_space,   fid_array, rid_array,     flist_array,   fid_hash, lume_map,
                    lume_rid_map, tline_map, tline_rid_pos, tline_rid_neg, dup_map};
  for (void* b : blocks) std::free(b);
  *this = NoxCacheTables{};
}

NoxCache::~NoxCache() {
  delete lume_plans;
  delete tline_plans;
  Release();
  std::free(scratch);
  // The parser is created on the first activation and may still be null here, which delete
  // accepts.
  delete parser;
  freeEntries();
  std::free(msg_hash);
  delete flist;
  // The converters leave their slot empty when deleted; take it first.
  NoxNCG* n = ncg;
  ncg = nullptr;
  delete n;
  NoxOCG* o = ocg;
  ocg = nullptr;
  delete o;
  // The log and the dictionaries may belong to someone else; the own flags alone decide whether
  // they are deleted.
  if (own_log) delete log;
  if (own_data_dict) delete data_dict;
  if (own_tline_dict) delete tl_dict;
  active = 0;
  flist_overflow = 0;
}

// --- setters ---

#define NOXCACHE_FROZEN_SET(fn, member, type, minimum)   \
  NoxErr NoxCache::fn(type v) {                          \
    if (active) return frozen();                         \
    const int64_t signedValue = static_cast<int32_t>(v); \
    member = signedValue < (minimum) ? (minimum) : v;    \
    return SetResult(NoxCache_OK);                       \
  }

// These size the tables that Activate allocates, so they are refused while the cache is active. A
// value that is too small is raised to the minimum rather than rejected, and the comparison is
// signed: SetFidArrayInit(0) stores 1, and so does 0xFFFFFFFF, which reads as -1. A fid array of
// at least 1 leaves room for the reserved entry 0. The two hash sizes are stored unrounded;
// ReadCfile is what makes them suitable as table sizes.
NOXCACHE_FROZEN_SET(SetFidArrayInit, fid_array_init, uint32_t, 1)
NOXCACHE_FROZEN_SET(SetFidArrayIncr, fid_array_incr, uint32_t, 1)
NOXCACHE_FROZEN_SET(SetRidArrayIncr, rid_array_incr, uint32_t, 2)
NOXCACHE_FROZEN_SET(SetFlistArrayIncr, flist_array_incr, uint32_t, 2)
NOXCACHE_FROZEN_SET(SetNameSpaceInit, name_space_init, uint32_t, 1)
NOXCACHE_FROZEN_SET(SetFidsHashSize, fids_hash_size, uint32_t, 1)
NOXCACHE_FROZEN_SET(SetMsgsHashSize, msgs_hash_size, uint32_t, 1)

#define NOXCACHE_FROZEN_PLAIN(fn, member, type) \
  NoxErr NoxCache::fn(type v) {                 \
    if (active) return frozen();                \
    member = v;                                 \
    return SetResult(NoxCache_OK);              \
  }

#define NOXCACHE_ALWAYS(fn, member, type) \
  NoxErr NoxCache::fn(type v) {           \
    member = v;                           \
    return SetResult(NoxCache_OK);        \
  }

NOXCACHE_FROZEN_PLAIN(SetNameSpaceIncr, name_space_incr, uint32_t)
NOXCACHE_FROZEN_PLAIN(SetTemplatePaddingSize, template_padding, uint32_t)
NOXCACHE_FROZEN_PLAIN(SetTlineBufferPaddingSize, tlbuf_padding, uint32_t)
NOXCACHE_FROZEN_PLAIN(SetTlineAsString, tline_as_string, uint8_t)
NOXCACHE_FROZEN_PLAIN(SetTlineWithFlist, tline_with_flist, uint8_t)
NOXCACHE_FROZEN_PLAIN(SetStaticTlineTemplate, static_templates, uint8_t)
NOXCACHE_FROZEN_PLAIN(SetAllowMultipleMaps, allow_multiple_maps, uint8_t)
NOXCACHE_FROZEN_PLAIN(SetPerItemTemplates, per_item_templates, uint8_t)
NOXCACHE_FROZEN_PLAIN(SetRemoveControlFields, remove_control_fields, uint8_t)
NOXCACHE_FROZEN_PLAIN(SetDeltaProcessing, delta_processing, uint8_t)
NOXCACHE_ALWAYS(SetMsgPaddingSize, msg_padding, uint32_t)
NOXCACHE_ALWAYS(SetMaxMessageSize, max_message_size, uint32_t)
NOXCACHE_ALWAYS(SetMaxSubjectCount, max_subject_count, uint32_t)
NOXCACHE_ALWAYS(AllowKFormExtraction, kform_extraction, uint8_t)
NOXCACHE_ALWAYS(SetUseRecType, use_rec_type, uint8_t)
NOXCACHE_ALWAYS(AllowUpdateFidAddition, allow_fid_addition, uint8_t)
NOXCACHE_ALWAYS(SetSetDeltaFids, set_delta_fids, uint8_t)
NOXCACHE_ALWAYS(AllowIFormExtraction, iform_extraction, uint8_t)
NOXCACHE_ALWAYS(SetRecTypeAsCached, rec_type_as_cached, uint8_t)
NOXCACHE_ALWAYS(SetMagicUserDataID, magic_user_data_id, uint32_t)

NoxErr NoxCache::SetTemplateHashSize(uint32_t v) {
  if (active) return frozen();
  // Rounded at once, so a request for 1000 stores 1009 and a request for 0 stores 2.
  template_hash_size = napi_find_prime_num(v);
  return SetResult(NoxCache_OK);
}

NoxErr NoxCache::SetKeepDeltaFids(uint8_t v) {
  if (active) return frozen();
  // Both flags move together here, but SetSetDeltaFids can change the second one alone later, even
  // while the cache is active.
  keep_delta_fids = set_delta_fids = v;
  return SetResult(NoxCache_OK);
}

// Accepts 1 to 4294967295. Zero is an error here, whereas ReadCfile takes a MAX_CACHE_SIZE of zero
// to mean no limit. The setter works on an active cache too, but Activate compares the limit with
// the fixed tables only once, before it sets active.
NoxErr NoxCache::SetMaxCacheSize(uint64_t v) {
  if (v == 0 || v > 4294967295ULL) return SetResult(NoxCache_BadArgument);
  max_cache_size = v;
  return SetResult(NoxCache_OK);
}

NoxErr NoxCache::SetDefaultFlistNo(int32_t v) {
  // The range is symmetric, so -32768 is refused although it would fit in 16 bits. ReadCfile
  // applies the same range but falls back to 0.
  if (v < -32767 || v > 32767) return SetResult(NoxCache_BadArgument);
  default_flist_no = v;
  return SetResult(NoxCache_OK);
}

// Shared by the text setters. max counts characters without the terminator, so dst needs max + 1
// bytes. Only v is measured, which means that emptyValue must fit by itself. An empty v selects
// emptyValue: an empty group field is stored as GROUP. On an error dst keeps its old text.
static NoxErr setText(NoxCache* c, char* dst, size_t max, const char* v, const char* emptyValue) {
  if (c->active) return c->SetResult(NoxCache_Active);
  if (v == nullptr) return c->SetResult(NoxCache_BadArgument);
  const size_t n = std::strlen(v);
  if (n > max) return c->SetResult(NoxCache_BadArgument);
  std::strcpy(dst, n == 0 ? emptyValue : v);
  return c->SetResult(NoxCache_OK);
}

NoxErr NoxCache::SetOstrFlistFile(const char* v) {
  return setText(this, ostr_flist_file, NOXCACHE_MAX_TEXT, v, "");
}
NoxErr NoxCache::SetOstrFieldFile(const char* v) {
  return setText(this, ostr_field_file, NOXCACHE_MAX_TEXT, v, "");
}
NoxErr NoxCache::SetOstrGroupField(const char* v) {
  return setText(this, group_field, NOXCACHE_MAX_GROUP, v, "GROUP");
}

// The two overloads exclude each other: setting one form clears the other, and both share
// unlink_closure. The callback can be exchanged while the cache is active.
NoxErr NoxCache::SetUnlinkCallback(NoxCacheUnlinkCb cb, void* closure) {
  unlink_cb = cb;
  unlink_cb5 = nullptr;
  unlink_closure = closure;
  return SetResult(NoxCache_OK);
}

NoxErr NoxCache::SetUnlinkCallback(NoxCacheUnlinkCb5 cb, void* closure) {
  unlink_cb5 = cb;
  unlink_cb = nullptr;
  unlink_closure = closure;
  return SetResult(NoxCache_OK);
}

// Works on a private copy of the caller's dictionary. The first call allocates the copy, and later
// calls assign into it. A null argument drops the copy and returns to the global dictionary, or
// changes nothing if no copy exists.
NoxErr NoxCache::SetDataDictionary(const NoxDataDict* dict) {
  if (active) return frozen();
  if (dict != nullptr) {
    // Assignment is allowed only into an owned copy; otherwise data_dict points to the global
    // dictionary, and writing there would change it for its other users.
    if (own_data_dict) {
      *data_dict = *dict;
    } else {
      data_dict = new NoxDataDict(*dict);
      own_data_dict = 1;
    }
  } else if (own_data_dict) {
    delete data_dict;
    own_data_dict = 0;
    data_dict = NoxMsgP::GetGlobalDataDictionary();
  }
  return SetResult(NoxCache_OK);
}

// Follows the same ownership scheme as SetDataDictionary, with own_tline_dict as the flag.
NoxErr NoxCache::SetTlineDictionary(const NoxTlineDict* dict) {
  if (active) return frozen();
  if (dict != nullptr) {
    if (own_tline_dict) {
      *tl_dict = *dict;
    } else {
      tl_dict = new NoxTlineDict(*dict);
      own_tline_dict = 1;
    }
  } else if (own_tline_dict) {
    delete tl_dict;
    own_tline_dict = 0;
    tl_dict = NoxMsgP::GetGlobalTlineDictionary();
  }
  return SetResult(NoxCache_OK);
}

// --- configuration file ---

NoxErr NoxCache::ReadCfile(NoxCfileToken* token, const char* childName) {
  if (token != nullptr && childName != nullptr) token = token->Find(childName);
  if (token == nullptr) return SetResult(NoxCache_BadArgument);

  char* flistText = nullptr;
  char* fieldText = nullptr;
  char* groupText = nullptr;
  if (!active) {
    // The locals start from the current settings, so a name that GetChildValues doesn't fill in is
    // written back unchanged. They are separate int and char variables because the pointers pass
    // through a variable argument list, where nothing converts or checks their types.
    int fidInit = static_cast<int>(fid_array_init), fidIncr = static_cast<int>(fid_array_incr);
    int ridIncr = static_cast<int>(rid_array_incr), flIncr = static_cast<int>(flist_array_incr);
    int nsInit = static_cast<int>(name_space_init), nsIncr = static_cast<int>(name_space_incr);
    int fidsHash = static_cast<int>(fids_hash_size), msgsHash = static_cast<int>(msgs_hash_size);
    int flPad = static_cast<int>(tline_flist_padding);
    int tmplHash = static_cast<int>(template_hash_size);
    int tmplPad = static_cast<int>(template_padding), tlbufPad = static_cast<int>(tlbuf_padding);
    char asString = static_cast<char>(tline_as_string),
         withFlist = static_cast<char>(tline_with_flist);
    char staticT = static_cast<char>(static_templates),
         multi = static_cast<char>(allow_multiple_maps);
    char perItem = static_cast<char>(per_item_templates);
    // The arguments are triples of name, type and address, closed by NOX_CFILE_END. Each address
    // must match its type code. The page sizes are read straight into their members, without a
    // local.
    token->GetChildValues(
        "FID_ARRAY_INIT", NOX_CFILE_INT, &fidInit, "FID_ARRAY_INCR", NOX_CFILE_INT, &fidIncr,
        "RID_ARRAY_INCR", NOX_CFILE_INT, &ridIncr, "FLIST_ARRAY_INCR", NOX_CFILE_INT, &flIncr,
        "NAME_SPACE_INIT", NOX_CFILE_INT, &nsInit, "NAME_SPACE_INCR", NOX_CFILE_INT, &nsIncr,
        "FIDS_HASH_SIZE", NOX_CFILE_INT, &fidsHash, "MSGS_HASH_SIZE", NOX_CFILE_INT, &msgsHash,
        "TLINE_FLIST_PADDING", NOX_CFILE_INT, &flPad, "PAGE_ROWS", NOX_CFILE_INT, &page_rows,
        "PAGE_COLUMNS", NOX_CFILE_INT, &page_columns, "TLINE_AS_STRING", NOX_CFILE_BOOLEAN,
        &asString, "TLINE_WITH_FLIST", NOX_CFILE_BOOLEAN, &withFlist, "OSTR_FLIST_FILE",
        NOX_CFILE_STRENV, &flistText, "OSTR_FIELD_FILE", NOX_CFILE_STRENV, &fieldText,
        "GROUP_FIELD", NOX_CFILE_STRING, &groupText, "STATIC_TLINE_TEMPLATES", NOX_CFILE_BOOLEAN,
        &staticT, "ALLOW_MULTIPLE_MAPS", NOX_CFILE_BOOLEAN, &multi, "PER_ITEM_TEMPLATES",
        NOX_CFILE_BOOLEAN, &perItem, "TEMPLATE_HASH_SIZE", NOX_CFILE_INT, &tmplHash,
        "TEMPLATE_PADDING_SIZE", NOX_CFILE_INT, &tmplPad, "TLBUF_PADDING_SIZE", NOX_CFILE_INT,
        &tlbufPad, NOX_CFILE_END);
    fid_array_init = static_cast<uint32_t>(fidInit);
    fid_array_incr = static_cast<uint32_t>(fidIncr);
    rid_array_incr = static_cast<uint32_t>(ridIncr);
    flist_array_incr = static_cast<uint32_t>(flIncr);
    name_space_init = static_cast<uint32_t>(nsInit);
    name_space_incr = static_cast<uint32_t>(nsIncr);
    fids_hash_size = static_cast<uint32_t>(fidsHash);
    msgs_hash_size = static_cast<uint32_t>(msgsHash);
    tline_flist_padding = static_cast<uint32_t>(flPad);
    template_hash_size = static_cast<uint32_t>(tmplHash);
    template_padding = static_cast<uint32_t>(tmplPad);
    tlbuf_padding = static_cast<uint32_t>(tlbufPad);
    tline_as_string = static_cast<uint8_t>(asString);
    tline_with_flist = static_cast<uint8_t>(withFlist);
    static_templates = static_cast<uint8_t>(staticT);
    allow_multiple_maps = static_cast<uint8_t>(multi);
    per_item_templates = static_cast<uint8_t>(perItem);
  }
  // This also runs on an active cache, but the arrays already allocated are described by
  // fid_hash_size and msg_hash_size, which stay as they are. Repeating it is harmless: 100 becomes
  // 101, and 101 stays 101.
  fids_hash_size = napi_find_prime_num(fids_hash_size);
  msgs_hash_size = napi_find_prime_num(msgs_hash_size);
  template_hash_size = napi_find_prime_num(template_hash_size);

  int msgPad = static_cast<int>(msg_padding), maxMsg = static_cast<int>(max_message_size);
  int maxSubj = static_cast<int>(max_subject_count), defFlist = default_flist_no;
  // Starts at zero, not at the present limit, so if no MAX_CACHE_SIZE is filled in, a limit set
  // earlier through SetMaxCacheSize is replaced by no limit.
  double maxCache = 0.0;
  char kform = static_cast<char>(kform_extraction), grocery = static_cast<char>(kform_groceries);
  char useRec = static_cast<char>(use_rec_type), addFid = static_cast<char>(allow_fid_addition);
  char removeCtl = static_cast<char>(remove_control_fields);
  token->GetChildValues(
      "MSG_PADDING_SIZE", NOX_CFILE_INT, &msgPad, "MAX_MESSAGE_SIZE", NOX_CFILE_INT, &maxMsg,
      "MAX_SUBJECT_COUNT", NOX_CFILE_INT, &maxSubj, "MAX_CACHE_SIZE", NOX_CFILE_DOUBLE, &maxCache,
      "KFORM_EXTRACTION", NOX_CFILE_BOOLEAN, &kform, "KFORM_GROCERIES", NOX_CFILE_BOOLEAN, &grocery,
      "USE_REC_TYPE_FROM_DATA", NOX_CFILE_BOOLEAN, &useRec, "DEFAULT_FLIST_NUMBER", NOX_CFILE_INT,
      &defFlist, "ALLOW_UPDATE_FID_ADDITION", NOX_CFILE_BOOLEAN, &addFid, "REMOVE_CONTROL_FIELDS",
      NOX_CFILE_BOOLEAN, &removeCtl, NOX_CFILE_END);
  msg_padding = static_cast<uint32_t>(msgPad);
  max_message_size = maxMsg == 0 ? NOXCACHE_NO_LIMIT : static_cast<uint32_t>(maxMsg);
  max_subject_count = maxSubj == 0 ? NOXCACHE_NO_LIMIT : static_cast<uint32_t>(maxSubj);
  // The value is read as a double because the range goes beyond a signed int. NaN fails both range
  // comparisons, so the comparison with itself is needed to catch it. The check must precede the
  // cast, since converting an out-of-range double to an integer is undefined.
  if (maxCache <= 0.0 || maxCache > 4294967295.0 || maxCache != maxCache)
    max_cache_size = NOXCACHE_NO_LIMIT;
  else
    max_cache_size = static_cast<uint64_t>(maxCache);
  kform_extraction = static_cast<uint8_t>(kform);
  kform_groceries = static_cast<uint8_t>(grocery);
  use_rec_type = static_cast<uint8_t>(useRec);
  allow_fid_addition = static_cast<uint8_t>(addFid);
  remove_control_fields = static_cast<uint8_t>(removeCtl);
  // A bad list number is reported and replaced by 0, and reading goes on, unlike an overlong text
  // below, which ends the call.
  if (defFlist < -32767 || defFlist > 32767) {
    NOXCACHE_ERR(this, "\nInvalid DEFAULT_FLIST_NUMBER, %d is not in the range of [%d,%d]\n",
                 defFlist, -32767, 32767);
    defFlist = 0;
  }
  default_flist_no = defFlist;

  if (!active) {
    struct Text {
      const char* value;
      char* dst;
      // Longest text accepted, not counting the terminator.
      size_t max;
      const char* overflow;
      const char* empty;
    } texts[] = {
        {flistText, ostr_flist_file, NOXCACHE_MAX_TEXT,
         "\nOSTR_FLIST_FILE parameter is overflow.\n", ""},
        {fieldText, ostr_field_file, NOXCACHE_MAX_TEXT,
         "\nOSTR_FIELD_FILE parameter is overflow.\n", ""},
        {groupText, group_field, NOXCACHE_MAX_GROUP, "\nGROUP parameter is overflow.\n", "GROUP"},
    };
    for (const Text& t : texts) {
      // Null means that the configuration gave no value, so the current text stays.
      if (t.value == nullptr) continue;
      if (std::strlen(t.value) > t.max) {
        NOXCACHE_ERR(this, "%s", t.overflow);
        // By now the numbers and flags above have been stored, as have any texts earlier in the
        // array; only the remaining texts and the dictionary and page steps below are skipped.
        return SetResult(NoxCache_ConfigFailed);
      }
      std::strcpy(t.dst, t.value[0] == 0 ? t.empty : t.value);
    }
  }

  // Applies to whichever dictionary is in use, which is the global one until SetDataDictionary
  // installs a copy. A dictionary installed afterwards doesn't receive the setting from here.
  data_dict->KFormPackGrocery(kform_groceries);
  setPageRows(page_rows);
  setPageCols(page_columns);
  setCharTypSize();
  return SetResult(NoxCache_OK);
}

NoxErr NoxCache::TraceConfig() {
  auto yes = [](uint8_t v) { return v ? "True" : "False"; };
  char maxMsg[32], maxSubj[32], maxCache[32];
  if (max_message_size < NOXCACHE_NO_LIMIT)
    std::snprintf(maxMsg, sizeof maxMsg, "%d", static_cast<int>(max_message_size));
  else
    std::strcpy(maxMsg, "<no limit>");
  if (max_subject_count < NOXCACHE_NO_LIMIT)
    std::snprintf(maxSubj, sizeof maxSubj, "%d", static_cast<int>(max_subject_count));
  else
    std::strcpy(maxSubj, "<no limit>");
  if (max_cache_size != NOXCACHE_NO_LIMIT)
    std::snprintf(maxCache, sizeof maxCache, "%llu",
                  static_cast<unsigned long long>(max_cache_size));
  else
    std::strcpy(maxCache, "<no limit>");
  // The arguments must stay in the order of the conversions in the format. The three limits are
  // passed as ready-made strings, so that they can read "<no limit>".
  log->Print(
      "\nNoxCache controls:\n"
      "  Fid array init          = %d\n"
      "  Fid array increment     = %d\n"
      "  Rid array increment     = %d\n"
      "  Flist array increment   = %d\n"
      "  Name space init         = %d\n"
      "  Name space increment    = %d\n"
      "  Fids hash size          = %d\n"
      "  Msgs hash size          = %d\n"
      "  Msg padding size        = %d\n"
      "  Tline flist padding     = %d\n"
      "  Max message size        = %s\n"
      "  Max subject count       = %s\n"
      "  Max cache size          = %s\n"
      "  KForm extraction        = %s\n"
      "  KForm groceries         = %s\n"
      "  Tline as string         = %s\n"
      "  Tline with flist        = %s\n"
      "  Allow update fid addition   = %s\n"
      "  Use static tline template   = %s\n"
      "  Use rec type from data      = %s\n"
      "  Default field list no       = %d\n"
      "  Remove ctrl fields          = %s\n"
      "  Ostrand FLIST file      = %s\n"
      "  Ostrand FIELD file      = %s\n"
      "  Group field             = %s\n"
      "  Per-Item template       = %s\n"
      "  Template hash size      = %d\n"
      "  Template padding size   = %d\n",
      static_cast<int>(fid_array_init), static_cast<int>(fid_array_incr),
      static_cast<int>(rid_array_incr), static_cast<int>(flist_array_incr),
      static_cast<int>(name_space_init), static_cast<int>(name_space_incr),
      static_cast<int>(fids_hash_size), static_cast<int>(msgs_hash_size),
      static_cast<int>(msg_padding), static_cast<int>(tline_flist_padding), maxMsg, maxSubj,
      maxCache, yes(kform_extraction), yes(kform_groceries), yes(tline_as_string),
      yes(tline_with_flist), yes(allow_fid_addition), yes(static_templates), yes(use_rec_type),
      default_flist_no, yes(remove_control_fields), ostr_flist_file, ostr_field_file, group_field,
      yes(per_item_templates), static_cast<int>(template_hash_size),
      static_cast<int>(template_padding));
  return SetResult(NoxCache_OK);
}

// --- activation ---

NoxErr NoxCache::Activate(uint32_t fromDatabase, NoxCfile* records) {
  if (active) return frozen();
  SetResult(NoxCache_OK);
  ++layout_generation;
  if (fromDatabase == 0) {
    // Activation may be retried after a failure: start the dictionary over.
    for (uint32_t i = 0; rid_array != nullptr && i < rid_count; ++i)
      std::free(rid_array[i].update_map);
    std::free(rid_array);
    std::free(flist_array);
    rid_array = nullptr;
    flist_array = nullptr;
    // The counts are cleared together with the pointers, so that an early return below leaves no
    // stale range for Release or a retry to walk.
    rid_capacity = rid_count = flist_capacity = flist_count = 0;
    uint32_t** maps[] = {&lume_map, &lume_rid_map, &tline_map, &tline_rid_pos, &tline_rid_neg};
    for (uint32_t** m : maps) {
      std::free(*m);
      *m = nullptr;
    }
    lume_map_count = lume_rid_map_count = tline_map_count = 0;
    tline_rid_pos_count = tline_rid_neg_count = 0;
    std::free(dup_map);
    dup_map = nullptr;
    dup_map_count = 0;
    delete flist;
    flist = new NoxFList();
    std::free(fid_array);
    std::free(name_space);
    fid_array = static_cast<NoxCacheFid*>(std::calloc(fid_array_init, sizeof(NoxCacheFid)));
    name_space = static_cast<char*>(std::calloc(name_space_init, 1));
    if (fid_array == nullptr || name_space == nullptr) return SetResult(NoxCache_NoMemory);
    fid_capacity = fid_array_init;
    // Entry 0 is reserved, so real fields are numbered from 1; the first text put into the name
    // space is a placeholder to match.
    fid_count = 1;
    name_size = name_space_init;
    name_used = 0;
    AddName("<reserved/empty>");
  }
  std::free(fid_hash);
  // Has to run before msg_hash is freed, because the chains can be reached only through its
  // buckets.
  freeEntries();
  std::free(msg_hash);
  std::free(scratch);
  fid_hash = static_cast<uint32_t*>(std::calloc(fids_hash_size, sizeof(uint32_t)));
  msg_hash = allocBuckets(msgs_hash_size);
  scratch = static_cast<char*>(std::calloc(NOXCACHE_SCRATCH_SIZE, 1));
  if (parser == nullptr) parser = new NoxTlineParser();
  if (fid_hash == nullptr || msg_hash == nullptr || scratch == nullptr)
    return SetResult(NoxCache_NoMemory);
  fid_hash_size = fids_hash_size;
  msg_hash_size = msgs_hash_size;
  // Derived from msg_hash_size, so the two must always be updated together.
  msg_hash_factor = modFactor(msg_hash_size);

  NoxErr r = SetResult(NoxCache_OK);
  data_dict->GetDataDictionary(lume_dict, lume_dict_count);
  // A null dictionary gets a zero count, so that later loops and the size sum treat it as empty.
  if (lume_dict == nullptr) lume_dict_count = 0;
  // Without records the LUME part is skipped and r stays OK, so the Tline part below is still
  // built. Within each part a step runs only if the one before it succeeded.
  if (fromDatabase == 0 && records != nullptr) {
    r = BuildLumeFidArray();
    if (r.ok()) r = BuildLumeRidArray(records);
    if (r.ok()) r = BuildLumeMaps();
  }
  if (r.ok()) {
    tl_dict->GetTlineDictionary(tline_dict, tline_dict_count, tline_dict_pos);
    if (tline_dict == nullptr) tline_dict_count = tline_dict_pos = 0;
    if (fromDatabase == 0) {
      r = BuildTlineFidArray();
      if (r.ok()) r = BuildTlineMaps();
    }
  }
  if (!r.ok()) return SetResult(r.errCode);

  // Runs in both modes, once the field tables are in place.
  flist->GetControlFields(this);
  if (fromDatabase == 0) {
    r = flist->BuildQFToTLFields(this, ostr_field_file);
    if (r.ok()) r = flist->BuildTLToQFFields(this, ostr_field_file);
    if (!r.ok()) return SetResult(r.errCode);
    // A blank list file is an error only when static templates, an enabled ncg or a converting ocg
    // is in use; otherwise activation goes on to BuildFieldLists with the blank name.
    if (ostr_flist_file[0] == 0 && (static_templates || (ncg != nullptr && ncg->enabled) ||
                                    (ocg != nullptr && ocg->convert))) {
      NOXCACHE_ERR(this,
                   "\nOSTR_FLIST_FILE parameter is not specified.\nBlank is not allowed when "
                   "associated feature is enabled\n");
      return SetResult(NoxCache_BadArgument);
    }
    r = flist->BuildFieldLists(this, ostr_flist_file, group_field);
    if (!r.ok()) return SetResult(r.errCode);
  }
  if (ocg != nullptr) {
    // Called while active is still 0, after the field lists have been built or taken over.
    r = ocg->Activate(fromDatabase, this);
    if (!r.ok()) return SetResult(r.errCode);
  }
  // Static templates are left out when an ocg exists and tline_with_flist is set; either condition
  // alone doesn't prevent them.
  if (static_templates && fromDatabase == 0 && (ocg == nullptr || !tline_with_flist)) {
    r = BuildStaticTlineTemplates();
    if (!r.ok()) return SetResult(r.errCode);
  }

  // Counts allocated capacity rather than entries in use: a fid hash of 101 slots adds 404 bytes
  // even when empty. The casts keep the products in 64 bits whatever the width of size_t.
  cache_size = flist->Usage() + static_cast<uint64_t>(fid_capacity) * sizeof(NoxCacheFid) +
               static_cast<uint64_t>(rid_capacity) * sizeof(NoxCacheRid) +
               static_cast<uint64_t>(flist_capacity) * sizeof(NoxCacheFlist) + name_size +
               static_cast<uint64_t>(fid_hash_size) * sizeof(uint32_t) +
               static_cast<uint64_t>(msg_hash_size) * sizeof(NoxCacheBucket) +
               static_cast<uint64_t>(lume_dict_count) * sizeof(NoxMsg_dict) +
               static_cast<uint64_t>(tline_dict_count) * sizeof(NoxMsg_tline) + extended_data;
  // Reaching the limit exactly is allowed. On failure the tables stay allocated; a retry or the
  // destructor frees them.
  if (cache_size > max_cache_size) return SetResult(NoxCache_Limit);
  active = 1;
  return SetResult(NoxCache_OK);
}

// --- memory report ---

NoxErr NoxCache::GetMemoryUsage(NoxMsg* msg) {
  if (msg == nullptr || !active) return SetResult(NoxCache_BadArgument);
  struct Row {
    const char* name;
    uint64_t count;
    // Bytes per element; rows whose count is already in bytes use 1.
    uint64_t size;
  } rows[] = {
      {"Fid array", fid_capacity, sizeof(NoxCacheFid)},
      {"Rid array", rid_capacity, sizeof(NoxCacheRid)},
      {"Flist array", flist_capacity, sizeof(NoxCacheFlist)},
      {"Name space", name_size, 1},
      {"Fids hash", fid_hash_size, sizeof(uint32_t)},
      {"Msgs hash", msg_hash_size, sizeof(NoxCacheBucket)},
      {"LUME dict", lume_dict_count, sizeof(NoxMsg_dict)},
      {"Tline dict", tline_dict_count, sizeof(NoxMsg_tline)},
      {"Extend data", extended_data, 1},
      {"OSTR array", flist->Usage(), 1},
      {"Item Template", template_bytes, 1},
      {"Msg cache", 1, 0},
  };
  uint64_t listed = 0;
  for (const Row& r : rows) listed += r.count * r.size;
  // The last row takes whatever the others don't explain: with cache_size 5600 and 5000 listed, it
  // reports 600. Its own size was 0 during the sum, so it added nothing. The index must follow if
  // rows are added, and bytes counted in a listed row must also be in cache_size, or the unsigned
  // subtraction wraps.
  rows[11].size = cache_size - listed;
  msg->Append("CACHE", static_cast<NoxMsg*>(nullptr));
  msg->Activate(".");
  for (const Row& r : rows) {
    // Number values are handed to the message in host order.
    const uint32_t value = static_cast<uint32_t>(r.count);
    const uint64_t hint = r.size;
    // Each row sends its count as a 4-byte value and its element size as an 8-byte hint; a reader
    // multiplies the two to get the bytes.
    msg->Append(r.name, NOXMSG_UINT, 4, &value, NOXMSG_UINT, 8, &hint);
  }
  msg->Activate("..");
  return SetResult(NoxCache_OK);
}

}  // namespace nox
}  // namespace qmx
