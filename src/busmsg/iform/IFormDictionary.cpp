/*
 * Builds the field map and the dictionary that IForm decoding looks things up in, and publishes
 * one of each for the process. On the server side the fields file fixes the compact FIDs and
 * dataParsing then fills in types, sizes and hints by name from a field source; on the client side
 * the map is unpacked from an image. The map's tables run parallel, all indexed by compact FID.
 * Readers load the singleton pointers without a lock, while creation is serialised. Destroying a
 * singleton deletes the object, so pointers to it must no longer be in use.
 */
#include "busmsg/iform/IFormDictionary.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/runtime/NoxLocks.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

std::atomic<FidMap*> FidMap::s_singleton{nullptr};
std::atomic<IFormDictionary*> IFormDictionary::s_singleton{nullptr};
// Only the value 1 switches the expanded enum sizes on. dataParsing reads it once per run and
// stores sizes only while completing a map, so a later change does not alter a finished one.
std::atomic<uint8_t> Dictionary::s_use_enum_expand{0};

namespace {

const char kFieldsFile[] = "sdist_fields.cf";

// Field type codes of a Tline dictionary entry (the message field types).
enum : uint16_t {
  kTlineString = 2,
  kTlineOpaque = 3,
  kTlineBoolean = 4,
  kTlineInt = 5,
  kTlineUint = 6,
  kTlineReal = 7
};

// Tline kind codes.
enum : uint16_t { kHintDate = 258, kHintTime = 259, kHintTimeSec = 260, kHintEnum = 261 };

// Bus form type codes used by the map.
enum : uint16_t {
  // These values are stored in the map and read back by IFormClassOf, so they must match its case
  // labels: 1, 14 and 20 are integers there, 15 is a real, 16 a date and 17 a time.
  kBoolean = 3,
  kInteger = 1,
  kString = 2,
  kOpaque = 11,
  kDoubleInt = 14,
  kGrocery = 15,
  kSdate = 16,
  kStime = 17,
  kUInt = 20
};

// While this is null, CurrentFieldSource falls back to the default source.
std::atomic<IFormFieldSourceProvider> g_provider{nullptr};

// Serialise the creation of each singleton, so that two threads asking at
// once build one map and one dictionary. Order: the dictionary's, then the
// map's (a dictionary's constructor asks for the map), then NoxMsg_IformLock
// for publication; never the reverse.
std::mutex& dictionaryCreation() {
  static std::mutex m;
  return m;
}
std::mutex& mapCreation() {
  static std::mutex m;
  return m;
}

// Publishes `fresh` when nothing is published; returns what is published.
template <class T>
T* publish(std::atomic<T*>& slot, T* fresh) {
  // Takes ownership of fresh. The caller must go on with the returned pointer, because fresh may
  // be deleted below.
  NoxMsg_IformLock();
  T* current = slot.load(std::memory_order_acquire);
  if (!current) {
    slot.store(fresh, std::memory_order_release);
    current = fresh;
    fresh = nullptr;
  }
  NoxMsg_IformUnlock();
  // Null if fresh was published, and deleting null does nothing. Otherwise the surplus object is
  // destroyed here, after the unlock, so that its destructor does not run under the lock.
  delete fresh;
  return current;
}

template <class T>
void unpublish(std::atomic<T*>& slot) {
  NoxMsg_IformLock();
  // The slot is emptied under the lock and the object deleted afterwards, so new readers see null.
  // Readers that loaded the pointer earlier are not waited for.
  T* current = slot.exchange(nullptr, std::memory_order_acq_rel);
  NoxMsg_IformUnlock();
  delete current;
}

// A statement of a group: a token without children that has a value.
bool isStatement(const NoxCfileToken* t) { return t->value && !t->first; }

}  // namespace

// Chooses how a value is carried on the wire. The tick flag matters only for type 2, which is
// otherwise a string. Type 14 counts as an integer because it shares the mask-selected widths.
// Unknown codes get no value bytes at all.
IFormValueClass IFormClassOf(uint16_t dictType, bool tick) {
  switch (dictType) {
    case 1: case 7: case 9: case 14: case 18: case 19: case 20: case 21:
      return IFORM_CLASS_INTEGER;
    case 2:
      return tick ? IFORM_CLASS_TICK : IFORM_CLASS_STRING;
    case 3:
      return IFORM_CLASS_BOOLEAN;
    case 4: case 5: case 6: case 11:
      return IFORM_CLASS_OPAQUE;
    case 8: case 10: case 15:
      return IFORM_CLASS_REAL;
    case 16:
      return IFORM_CLASS_DATE;
    case 17:
      return IFORM_CLASS_TIME;
    default:  // 0 pointer, 12 null, 13 reserved, codes above 21
      return IFORM_CLASS_NONE;
  }
}

// Value buffers come from calloc in the decoder, hence free. The buffer test must come before the
// type is reset and the value cleared.
void IFormField::ReleaseValue() {
  if (HasBuffer()) free(value.buf);
  value.i64 = 0;
  type = IFORM_NONE;
}

// ---------------------------------------------------------------------------
// FidMap

FidMap::~FidMap() { releasePacked(); }

// Sizes the tables for n fields, all zero. Type 0 means no value class, so a field that the source
// never describes stays without a value.
bool FidMap::allocateTables(uint32_t n) {
  static const char* const kWhat[] = {
      "Could not allocate memory for the type map\n", "Could not allocate memory for the fid map\n",
      "Could not allocate memory for the hint map\n", "Could not allocate memory for the size map\n",
      "Could not allocate memory for the name map\n"};
  std::vector<uint16_t>* tables[] = {&types, &sfids, &hints, &sizes};
  // Tracks the table being allocated so that the handler can name it: a failure at step 3 reports
  // the size map. After the loop step is 4, which is the entry for the names.
  int step = 0;
  try {
    for (; step < 4; ++step) tables[step]->assign(n, 0);
    names.assign(n, std::string());
  } catch (const std::bad_alloc&) {
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    for (auto* t : tables) std::vector<uint16_t>().swap(*t);
    std::vector<std::string>().swap(names);
    NoxOutput.Out("%s", kWhat[step]);
    status = -1;
    error = kWhat[step];
    return false;
  }
  size = n;
  return true;
}

// Returns a map even on failure, with status -1 and an error text; the caller publishes it either
// way. A field's compact FID is its position among the statements of FIELDS, so the third one gets
// 2, and reordering that group changes the wire format. TICKS is resolved against the names read
// so far, so it has to follow FIELDS in the file.
FidMap* FidMap::readFile(const char* path) {
  FidMap* map = new FidMap;
  map->from_file = true;
  NoxCfile cfile;
  if (!path || !cfile.ReadUseEnvPath(path, "cfile_path", NoxCfile_SearchAll, nullptr)) {
    NoxOutput.Out("Error reading in config file %s \n", path ? path : "(null)");
    map->status = -1;
    map->error = "unreadable configuration file";
    return map;
  }
  for (NoxCfileToken* group = cfile.first; group; group = group->next) {
    if (!group->name || !group->first) continue;
    if (strcmp(group->name, "FIELDS") == 0) {
      uint32_t n = 0;
      // Counts with the same test that the filling loop uses, so the index there stays below n.
      for (NoxCfileToken* s = group->first; s; s = s->next) n += isStatement(s) ? 1 : 0;
      if (n > IFORM_MAX_FIDS) {
        // Compact FIDs past 16383 do not fit a FID word.
        NoxOutput.Out("Too many fields in config file %s: %u, at most %u\n", path, n,
                      IFORM_MAX_FIDS);
        map->status = -1;
        map->error = "too many fields";
        return map;
      }
      // A repeated FIELDS group renumbers the fields, so tick entries found under the old
      // numbering are dropped.
      map->ticks.clear();
      map->tick_count = 0;
      if (!map->allocateTables(n)) return map;
      uint32_t c = 0;
      for (NoxCfileToken* s = group->first; s; s = s->next)
        if (isStatement(s)) map->names[c++] = s->value;
    } else if (strcmp(group->name, "TICKS") == 0) {
      std::vector<uint16_t> found;
      for (NoxCfileToken* s = group->first; s; s = s->next) {
        if (!isStatement(s)) continue;
        int32_t c = map->getCompactFid(s->value);
        // Tick names that are not in FIELDS are ignored.
        if (c >= 0) found.push_back(static_cast<uint16_t>(c));
      }
      map->ticks = found;
      map->tick_count = static_cast<uint32_t>(found.size());
    } else if (strcmp(group->name, "TICK_VALUES") == 0) {
      for (NoxCfileToken* s = group->first; s; s = s->next) {
        if (!s->name || !s->value) continue;
        // Text that is not a number reads as 0.
        long v = strtol(s->value, nullptr, 10);
        if (strcmp(s->name, "UP") == 0) map->tick_up = static_cast<uint16_t>(v);
        if (strcmp(s->name, "DOWN") == 0) map->tick_down = static_cast<uint16_t>(v);
      }
    }
  }
  map->status = 0;
  return map;
}

// The acquire load pairs with the release store in publish, so a reader that sees the pointer also
// sees the finished map.
FidMap* FidMap::published() { return s_singleton.load(std::memory_order_acquire); }

// The path counts only for the call that creates the map; later calls get the existing one. The
// second look under the mutex catches a map built while this thread was waiting.
FidMap* FidMap::getSingleton(const char* path) {
  if (FidMap* m = published()) return m;
  std::lock_guard<std::mutex> g(mapCreation());
  if (FidMap* m = published()) return m;
  return publish(s_singleton, readFile(path));
}

// If a map is already published, from a file or from another image, this image is not read.
FidMap* FidMap::getSingletonFromImage(const uint8_t* image, uint32_t length) {
  if (FidMap* m = published()) return m;
  std::lock_guard<std::mutex> g(mapCreation());
  if (FidMap* m = published()) return m;
  return publish(s_singleton, unpackImage(image, length));
}

// A dictionary keeps a plain pointer to the map, so the map must not be destroyed while a
// dictionary is still in use.
void FidMap::destroySingleton() { unpublish(s_singleton); }

// Linear search. With duplicate names the first position wins.
int32_t FidMap::getCompactFid(const char* name) const {
  if (!name) return -1;
  for (uint32_t c = 0; c < names.size(); ++c)
    if (names[c] == name) return static_cast<int32_t>(c);
  return -1;
}

int32_t FidMap::getCompactFid(uint16_t index) const {
  for (uint32_t c = 0; c < sfids.size(); ++c)
    if (sfids[c] == index) return static_cast<int32_t>(c);
  return -1;
}

bool FidMap::isTickField(uint16_t cfid) const {
  // Both bounds are tested, so a tick_count larger than the vector cannot cause a read past its
  // end.
  for (uint32_t i = 0; i < tick_count && i < ticks.size(); ++i)
    if (ticks[i] == cfid) return true;
  return false;
}

bool FidMap::isTickField(const char* name) const {
  int32_t c = getCompactFid(name);
  return c >= 0 && isTickField(static_cast<uint16_t>(c));
}

void FidMap::setValues(uint16_t cfid, uint16_t type, uint16_t sz, uint16_t index, uint16_t hint) {
  if (cfid >= size) return;
  types[cfid] = type;
  sizes[cfid] = sz;
  sfids[cfid] = index;
  hints[cfid] = hint;
}

void FidMap::printFidMap() const {
  NoxOutput.Out("fid map size %ld\n", static_cast<long>(size));
  for (uint32_t c = 0; c < size; ++c)
    NoxOutput.Out("rfid=%d type=%d dfid=%d\n", static_cast<int>(c), types[c], sfids[c]);
}

// ---------------------------------------------------------------------------
// Dictionary

void Dictionary::SetFieldSourceProvider(IFormFieldSourceProvider provider) {
  g_provider.store(provider, std::memory_order_release);
}

const IFormFieldSource* Dictionary::CurrentFieldSource() {
  IFormFieldSourceProvider p = g_provider.load(std::memory_order_acquire);
  return p ? p() : IFormDefaultFieldSource();
}

// Joins the source to the map by name and builds cfids, the way back from source index to compact
// FID. fid_map must be set before the call.
void Dictionary::dataParsing(const IFormFieldSource* src) {
  if (!src) {
    source = 0xFF;
    NoxOutput.Out("Could not get dictionary to build field map!\n");
    return;
  }
  field_source = src;
  source = src->Source() ? 1 : 0;
  count = src->Count();
  mpos = src->MPos();
  // The first server dictionary completes the map; later ones (after a
  // destroySingleton) only rebuild their own index from it.
  const bool complete = !fid_map->completed;
  if (complete) {
    fid_map->setMPosCount(mpos);
    fid_map->setFlag(source);
  }
  try {
    // Entries run from 0 to count inclusive, hence the extra element. 0xFFFF marks an index
    // without a compact FID.
    cfids.assign(static_cast<size_t>(count) + 1, 0xFFFF);
  } catch (const std::bad_alloc&) {
    NoxOutput.Out("Could not allocate memory for field map!\n");
    return;
  }
  const bool expand = s_use_enum_expand.load(std::memory_order_relaxed) == 1;
  for (uint32_t i = 0; i <= count; ++i) {
    IFormSourceEntry e;
    if (!src->Entry(i, e) || !e.name) continue;
    int32_t c = fid_map->getCompactFid(e.name);
    // Source fields that the fields file does not list get no compact FID.
    if (c < 0) continue;
    cfids[i] = static_cast<uint16_t>(c);
    uint16_t type = 0;
    uint32_t sz = e.size;
    uint16_t hint = 0xFFFF;
    bool store = true;
    if (source == 0) {
      // With source 0 the entry's type already uses the map's codes and is taken over unchanged;
      // otherwise it is translated below.
      type = e.type;
    } else {
      hint = e.hint;
      switch (e.type) {
        case kTlineString:
          // The hint splits Tline strings into dates, times and text. With any other hint nothing
          // is stored and the field keeps its zeros, so IFormClassOf gives it no value.
          if (e.hint == kHintDate) {
            type = kSdate;
          } else if (e.hint == kHintTime || e.hint == kHintTimeSec) {
            type = kStime;
          } else if (e.hint == 0) {
            type = kString;
          } else if (e.hint == kHintEnum) {
            type = kString;
            if (expand && e.has_extra) sz = e.expanded_size;
          } else {
            store = false;
          }
          break;
        case kTlineOpaque: type = kOpaque; break;
        case kTlineBoolean: type = kBoolean; break;
        case kTlineInt: type = e.size == 8 ? kDoubleInt : kInteger; break;
        case kTlineUint: type = kUInt; break;
        case kTlineReal: type = kGrocery; break;
        default: store = false; break;
      }
    }
    if (!store || !complete) continue;
    // The size table has 16 bits, so larger sizes are capped instead of wrapping: 70000 becomes
    // 65535, not 4464.
    fid_map->setValues(static_cast<uint16_t>(c), type,
                       static_cast<uint16_t>(sz > 0xFFFF ? 0xFFFF : sz), static_cast<uint16_t>(i),
                       hint);
  }
  if (complete) {
    fid_map->completed = true;
    // Packing comes last because the types, sizes and hints are complete only after the loop.
    fid_map->packFidMap();
  }
}

// ---------------------------------------------------------------------------
// IFormDictionary

IFormDictionary::IFormDictionary() : is_server_(true) {
  fid_map = FidMap::getSingleton(kFieldsFile);
  status = fid_map ? fid_map->status : -1;
  // A map that came from an image brings its types along, so only one read from a file needs the
  // field source.
  if (status == 0 && fid_map->from_file) dataParsing(CurrentFieldSource());
}

IFormDictionary::IFormDictionary(const uint8_t* image, uint32_t length) {
  fid_map = FidMap::getSingletonFromImage(image, length);
  status = fid_map ? fid_map->status : -1;
  if (fid_map) {
    source = fid_map->flag;
    mpos = fid_map->mpos;
  }
}

// Never creates a dictionary: the result is null until GetServerDictionary or GetClientDictionary
// has built one, and also when building failed.
IFormDictionary* IFormDictionary::getSingleton() {
  IFormDictionary* d = s_singleton.load(std::memory_order_acquire);
  return d && d->status == 0 ? d : nullptr;
}

// A dictionary that failed to build is published as well, so later calls return null without
// trying again.
IFormDictionary* IFormDictionary::GetServerDictionary() {
  IFormDictionary* d = s_singleton.load(std::memory_order_acquire);
  if (!d) {
    std::lock_guard<std::mutex> g(dictionaryCreation());
    d = s_singleton.load(std::memory_order_acquire);
    if (!d) d = publish(s_singleton, new IFormDictionary());
  }
  return d->status == 0 ? d : nullptr;
}

// The first dictionary created wins. If one exists, whichever kind it is, the image is ignored.
IFormDictionary* IFormDictionary::GetClientDictionary(const uint8_t* image, uint32_t length) {
  IFormDictionary* d = s_singleton.load(std::memory_order_acquire);
  if (!d) {
    std::lock_guard<std::mutex> g(dictionaryCreation());
    d = s_singleton.load(std::memory_order_acquire);
    if (!d) d = publish(s_singleton, new IFormDictionary(image, length));
  }
  return d->status == 0 ? d : nullptr;
}

void IFormDictionary::destroySingleton() { unpublish(s_singleton); }

IForm_Err IFormDictionary::GetType(uint16_t cfid, uint16_t& type) const {
  if (!fid_map || cfid >= fid_map->size || fid_map->types[cfid] == 0xFFFF) return iform_no_such_fid;
  type = fid_map->types[cfid];
  return iform_ok;
}

// Turns the source index into a signed FID. Indexes up to mpos are the FID itself and higher ones
// become negative: with mpos 1000, index 1003 gives -3.
IForm_Err IFormDictionary::GetActualFid(uint16_t cfid, int16_t& fid) const {
  if (!fid_map || cfid >= fid_map->size) return iform_no_such_fid;
  uint32_t i = fid_map->sfids[cfid];
  fid = static_cast<int16_t>(i <= mpos ? static_cast<int32_t>(i)
                                       : static_cast<int32_t>(mpos) - static_cast<int32_t>(i));
  return iform_ok;
}

// The inverse of GetActualFid: with mpos 1000, FID -3 leads back to index 1003. It relies on
// cfids, which dataParsing fills, so it is refused when is_server_ is false.
IForm_Err IFormDictionary::GetCompactFid(int16_t fid, uint16_t& cfid) const {
  if (!is_server_) return iform_no_such_fid;
  int32_t index;
  if (fid >= 0) {
    if (fid > mpos) return iform_no_such_fid;
    index = fid;
  } else {
    index = static_cast<int32_t>(mpos) - fid;
  }
  if (index < 0 || static_cast<size_t>(index) >= cfids.size()) return iform_no_such_fid;
  if (cfids[static_cast<size_t>(index)] == 0xFFFF) return iform_no_such_fid;
  cfid = cfids[static_cast<size_t>(index)];
  return iform_ok;
}

// Stored sizes have 16 bits, so the error value cannot be mistaken for one.
uint32_t IFormDictionary::GetSize(uint16_t cfid) const {
  if (!fid_map || cfid >= fid_map->size) return 0xFFFFFFFFu;
  return fid_map->sizes[cfid];
}

// The returned text belongs to the map and lives no longer than it does.
const char* IFormDictionary::GetName(uint16_t cfid) const {
  if (!fid_map || cfid >= fid_map->size) return nullptr;
  return fid_map->names[cfid].c_str();
}

uint16_t IFormDictionary::GetTickValue(uint16_t cfid, bool up) const {
  if (!IsTickField(cfid)) return 0;
  return fid_map->GetTickValue(up);
}

// The vector belongs to the map. Null stands for an empty image, so a caller never receives one
// with no bytes.
const std::vector<uint8_t>* IFormDictionary::GetReducedDataDictionaryImage() const {
  return fid_map && !fid_map->packed_image.empty() ? &fid_map->packed_image : nullptr;
}

}  // namespace nox
}  // namespace qmx
