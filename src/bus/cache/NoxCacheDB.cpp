// The cache database file: Write, Read and Verify of a cache with its field,
// record and field-list dictionaries, its field-list registry and its items.
//
// All integers are in the writing host's byte order. The entries are written
// field by field in the 60-byte (field), 28-byte (record), 4-byte (field-list)
// and 24-byte (registry) layouts of the format, with zeros in the slots that
// once held working pointers, and every item's 40-byte in-memory header is
// stored as the format's 32-byte one (its data length counts from the header's
// end). The reader takes the file as outside input: it reads regular files
// only, checks every count and length against the bytes that remain, every
// index and name offset against the arrays it read, and installs the
// dictionaries and links the items only once the file is read and checked. A
// read that fails before the item blocks leaves the cache as it was; one that
// fails among them keeps the items of the whole blocks read before the
// failure. The cache keeps one entry per subject: an item read for a subject
// it holds takes the place of the held one.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bus/cache/CacheInternal.h"
#include "bus/cache/NoxCache.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/lume/NoxDataDict.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace {

constexpr uint32_t kIdentMagic = 0x07061993U;
constexpr uint32_t kSizeMagic = 0x09191965U;
constexpr uint32_t kItemMagic = 0x09051968U;
constexpr uint32_t kMajor = 1, kMinor = 4, kUpdate = 0;
constexpr uint32_t kIdentBytes = 24, kSizeBytes = 28, kOptionBytes = 36, kRegistryBytes = 20;
constexpr uint32_t kFieldBytes = 60, kRecordBytes = 28, kFlistBytes = 4, kRegEntryBytes = 24;
constexpr uint32_t kItemBytes = 28, kEndBytes = 28;

using qmx::support::byteSwap32;

void errText(char* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));
void errText(char* buf, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, NOXCACHE_DB_ERRTEXT, format, ap);
  va_end(ap);
}

// --- host-order encoding ---

struct Out {
  std::string b;
  void w32(uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }
  void w16(uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); }
  void w8(uint8_t v) { b.push_back(static_cast<char>(v)); }
  void zeros(size_t n) { b.append(n, '\0'); }
  void raw(const void* p, size_t n) { b.append(static_cast<const char*>(p), n); }
};

inline uint32_t r32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t r16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Writes all of `n` bytes; the count written.
size_t writeAll(int fd, const char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return done;
}

// Buffered reader over a regular file, bounded by the bytes the file has left.
class In {
 public:
  explicit In(int fd) : fd_(fd) {}
  bool open() {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return false;
    left_ = st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
    return true;
  }
  // Bytes the file holds beyond the position.
  uint64_t left() const { return left_ + (have_ - at_); }
  // Reads up to n bytes; the count read.
  size_t get(void* out, size_t n) {
    char* o = static_cast<char*>(out);
    size_t done = 0;
    while (done < n) {
      if (at_ == have_ && !fill()) break;
      const size_t k = std::min(n - done, have_ - at_);
      std::memcpy(o + done, buf_ + at_, k);
      at_ += k;
      done += k;
    }
    return done;
  }
  // Moves over n bytes; false when the file has fewer.
  bool skip(uint64_t n) {
    if (n > left()) return false;
    const uint64_t inBuf = std::min<uint64_t>(n, have_ - at_);
    at_ += static_cast<size_t>(inBuf);
    n -= inBuf;
    if (n == 0) return true;
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return false;
    left_ -= n;
    return true;
  }

 private:
  bool fill() {
    at_ = have_ = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf_, left_));
    while (want > 0) {
      const ssize_t r = ::read(fd_, buf_, want);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      have_ = static_cast<size_t>(r);
      left_ -= have_;
      return true;
    }
    return false;
  }
  int fd_;
  uint64_t left_ = 0;
  size_t at_ = 0, have_ = 0;
  char buf_[65536];
};

// The dictionaries of one file, read and checked before they replace the
// cache's.
struct Dicts {
  std::vector<char> names;
  std::vector<NoxCacheFid> fids;
  std::vector<NoxCacheRid> rids;
  std::vector<NoxCacheFlist> flists;
  std::vector<char> regNames;
  std::vector<FieldListEntry> regEntries;
};

// A copy of v in a block of its own (null for an empty v); `cap` gets the
// entries held. False when memory runs out.
template <class T>
bool mallocCopy(const std::vector<T>& v, T*& out, uint32_t& cap) {
  out = nullptr;
  cap = 0;
  if (v.empty()) return true;
  out = static_cast<T*>(std::malloc(v.size() * sizeof(T)));
  if (out == nullptr) return false;
  std::memcpy(out, v.data(), v.size() * sizeof(T));
  cap = static_cast<uint32_t>(v.size());
  return true;
}

// The dictionaries of a cache with everything built on them, its field-list
// registry's included. Moved in and out of a cache whole, so that a read that
// fails after it installed a file's dictionaries puts the cache's own back
// untouched.
struct Tables {
  NoxCacheTables cache;
  NoxFListTables reg;
};

// Exchanges the cache's tables with t.
void swapTables(NoxCache* c, Tables& t) {
  std::swap(static_cast<NoxCacheTables&>(*c), t.cache);
  std::swap(static_cast<NoxFListTables&>(*c->flist), t.reg);
}

// Frees tables moved out of a cache.
void freeTables(Tables& t) {
  t.cache.Release();
  t.reg.Release();
}

// The bytes of the cache's tables that its memory counter holds.
uint64_t tableBytes(const NoxCache* c) {
  return uint64_t{c->name_size} + uint64_t{c->fid_capacity} * sizeof(NoxCacheFid) +
         uint64_t{c->rid_capacity} * sizeof(NoxCacheRid) +
         uint64_t{c->flist_capacity} * sizeof(NoxCacheFlist) + c->flist->Usage();
}

// One item read from a file, kept unlinked until the whole file is read.
struct PendingItem {
  NoxCacheData* entry = nullptr;
  size_t serial_at = 0;  // its serial user data in the reader's buffer
  uint32_t serial_length = 0;
};

}  // namespace

// --- writing ---

NoxErr NoxCache::Write(int fd, char* text) {
  if (!active) return SetResult(NoxCache_NotActive);
  if (fd <= 0 || text == nullptr) return SetResult(NoxCache_BadArgument);
  text[0] = 0;
  return SetResult(DoWrite(fd, text) == 0 ? NoxCache_OK : NoxCache_WriteFailed);
}

namespace {

void putIdent(Out& o, uint32_t userDataSize) {
  o.w32(kIdentMagic);
  o.w32(kMajor);
  o.w32(kMinor);
  o.w32(kUpdate);
  o.w32(userDataSize);
  o.w32(kIdentMagic);
}

void putSize(Out& o, uint32_t names, uint32_t fids, uint32_t rids, uint32_t flists,
             uint32_t items) {
  o.w32(kSizeMagic);
  o.w32(names);
  o.w32(fids * kFieldBytes);
  o.w32(rids * kRecordBytes);
  o.w32(flists * kFlistBytes);
  o.w32(items);
  o.w32(kSizeMagic);
}

void putField(Out& o, const NoxCacheFid& f) {
  o.zeros(8);
  o.w32(f.parent);
  o.w32(f.hash_next);
  o.w32(f.name);
  o.w32(f.size);
  o.w32(f.hint_size);
  o.w8(f.type);
  o.w8(f.hint_type);
  o.w16(f.lume_fid);
  o.w16(static_cast<uint16_t>(f.tline_fid));
  o.w16(static_cast<uint16_t>(f.mapped_tline_fid));
  o.w32(f.mapped_tline_index);
  o.w16(f.mapped_lume_fid);
  o.w16(0);
  o.w32(f.mapped_lume_index);
  o.zeros(12);
}

void putRecord(Out& o, const NoxCacheRid& r) {
  o.w32(0);
  o.w32(r.name_kind);
  o.w16(r.size);
  o.w16(r.num_fields);
  o.w32(r.first);
  o.w16(r.max_fid);
  o.w16(static_cast<uint16_t>(r.fid_mode));
  o.w16(static_cast<uint16_t>(r.id));
  o.w16(static_cast<uint16_t>(r.padding));
  o.w16(r.flags);
  o.w16(0);
}

void putRegEntry(Out& o, const FieldListEntry& e) {
  o.w16(static_cast<uint16_t>(e.flist));
  o.w16(0);
  o.w32(e.record);
  o.w32(e.sector);
  o.w32(e.group);
  o.w16(e.rec_type);
  o.w16(0);
  o.w32(e.template_rid);
}

}  // namespace

int NoxCache::DoWrite(int fd, char* text) {
  const uint32_t fids = fid_array != nullptr ? fid_count : 0;
  const uint32_t rids = rid_array != nullptr ? rid_count : 0;
  const uint32_t flists = rids != 0 ? flist_count : 0;
  const uint32_t names = fids != 0 ? name_used : 0;
  const uint32_t regNames = flist->names != nullptr ? flist->names_used : 0;
  const uint32_t regEntries = flist->entries != nullptr ? flist->count : 0;
  Out o;
  putIdent(o, user_data_size);
  putSize(o, names, fids, rids, flists, 0);
  o.w32(kSizeMagic);
  o.w32(template_hash_size);
  o.zeros(20);
  o.w8(tline_as_string);
  o.w8(tline_with_flist);
  o.w8(keep_delta_fids);
  o.w8(0);  // 64-bit flag: the layouts are the 32-bit ones
  o.w32(kSizeMagic);
  o.w32(kSizeMagic);
  o.w32(regNames);
  o.w32(regEntries * kRegEntryBytes);
  o.w32(magic_user_data_id);
  o.w32(kSizeMagic);
  if (fids != 0) {
    o.raw(name_space, names);
    for (uint32_t i = 0; i < fids; ++i) putField(o, fid_array[i]);
  }
  if (rids != 0) {
    for (uint32_t i = 0; i < rids; ++i) putRecord(o, rid_array[i]);
    for (uint32_t i = 0; i < flists; ++i) {
      o.w16(flist_array[i].fid);
      o.w16(flist_array[i].offset);
    }
  }
  if (regNames != 0) o.raw(flist->names, regNames);
  for (uint32_t i = 0; i < regEntries; ++i) putRegEntry(o, flist->entries[i]);
  const size_t expected = o.b.size();
  size_t wrote = writeAll(fd, o.b.data(), expected);
  if (wrote != expected) {
    errText(text,
            "Unable to write NoxCache format information. Expected to\nwrite (%d) bytes but (%d) "
            "bytes were written.\n",
            static_cast<int>(expected), static_cast<int>(wrote));
    return 1;
  }

  // Items, buffered into blocks of about 64 KB.
  o.b.clear();
  auto flush = [&]() -> bool {
    const size_t n = o.b.size();
    const size_t w = writeAll(fd, o.b.data(), n);
    o.b.clear();
    if (w == n) return true;
    errText(text,
            "Unable to write cached message data. Expected to write (%d)\nbytes but (%d) bytes "
            "were written.\n",
            static_cast<int>(n), static_cast<int>(w));
    return false;
  };
  uint32_t items = 0;
  uint32_t lastKind = 0;
  for (uint32_t b = 0; msg_hash != nullptr && b < msg_hash_size; ++b) {
    for (NoxCacheData* e = msg_hash[b].head; e != nullptr; e = e->next) {
      char* userData = reinterpret_cast<char*>(e) + NOXCACHE_DATA_HEADER;
      void* serial = nullptr;
      int serialLength = 0;
      uint32_t S = 0;
      if (write_db_cb != nullptr && user_data_size != 0) {
        const int r = write_db_cb(userData, serial, serialLength, write_db_closure);
        if (r == 2) {
          errText(text, "Unable to write cached message data. Invalid user data found.\n");
          return 1;
        }
        if (r == 0)
          S = serialLength < 0 ? 0u - static_cast<uint32_t>(serialLength)
                               : static_cast<uint32_t>(serialLength);
        if (serial == nullptr) S = 0;
      }
      const uint32_t L = e->used - NOXCACHE_DATA_HEADER;
      const uint32_t T =
          e->item_template != nullptr && e->item_template[1] >= 16 ? e->item_template[1] - 16 : 0;
      o.w32(kItemMagic);
      o.w32(e->record);
      o.w32(L);
      o.w32(e->source_rid);
      o.w32(static_cast<uint32_t>(e->flist_no));
      o.w32(S);
      o.w32(T);
      const size_t dataAt = o.b.size();
      o.raw(userData, L);
      if ((e->record & 3u) == NOXCACHE_KIND_ANSI) {
        // The page record's first word holds the cell address in memory;
        // no process address goes to the file.
        const char* subjectText = userData + user_data_size;
        const uint32_t sl = static_cast<uint32_t>(std::strlen(subjectText)) + 1;
        const size_t at = dataAt + user_data_size + ((sl + 3u) & ~3u);
        if (at + sizeof(void*) <= o.b.size()) std::memset(&o.b[at], 0, sizeof(void*));
      }
      if (S != 0) o.raw(serial, S);
      if (serial != nullptr && serialLength < 0) std::free(serial);
      if (T != 0) o.raw(e->item_template + 4, T);
      lastKind = e->record & 3u;
      ++items;
      if (o.b.size() >= 65536 && !flush()) return 1;
    }
  }
  if (!o.b.empty() && !flush()) return 1;

  o.w32(0);
  o.w32(lastKind);
  o.zeros(20);
  putSize(o, names, fids, rids, flists, items);
  putIdent(o, user_data_size);
  wrote = writeAll(fd, o.b.data(), o.b.size());
  if (wrote != kEndBytes + kSizeBytes + kIdentBytes) {
    errText(text,
            "Unable to write closing NoxCache format records. Expected to\nwrite (%d) bytes but "
            "(%d) bytes were written.\n",
            80, static_cast<int>(wrote));
    return 1;
  }
  return 0;
}

// --- reading and verifying ---

NoxErr NoxCache::Read(int fd, char* text) {
  if (!active) return SetResult(NoxCache_NotActive);
  if (fd < 0 || text == nullptr) return SetResult(NoxCache_BadArgument);
  text[0] = 0;
  if (DoRead(fd, 0, text) != 0) return SetResult(NoxCache_ReadFailed);
  return SetResult(cache_size > max_cache_size ? NoxCache_Limit : NoxCache_OK);
}

NoxErr NoxCache::Verify(int fd, char* text) {
  if (!active) return SetResult(NoxCache_NotActive);
  if (fd < 0 || text == nullptr) return SetResult(NoxCache_BadArgument);
  text[0] = 0;
  return SetResult(DoRead(fd, 1, text) == 0 ? NoxCache_OK : NoxCache_ReadFailed);
}

namespace {

// One reading or verifying pass over a file.
//
// Reading takes two steps. The first reads and checks the file, headers to
// trailer, into the reader: the dictionaries, and each item as an entry of
// its own not yet linked. Only the second changes the cache: it takes the
// file's options, puts the file's dictionaries in place of the cache's, and
// links the items one by one, counting each as it is linked.
//
// A file that fails before its item blocks leaves the cache as it was. One
// that fails among them or after them (cut short by a crash while it was
// written, or damaged) still fails, but the items of the whole blocks read
// before the failure go into the cache, so a restart from a partly written
// file keeps what it holds. When the owner's read hook refuses an item, that
// item is deleted as any item is (the unlink callback hears of it) and the
// items linked before it stay. A read that keeps no item puts the cache's own
// dictionaries and options back; one that keeps items keeps the file's
// dictionaries and options with them, as the items are stored against them.
//
// A block is whole when the next record starts where its length words say it
// ends: an item record or the end record followed by the closing size record.
// When the next record is neither, the block's own length word may be what is
// wrong, so the block before is not kept either.
//
// The cache keeps one entry per subject. An item read for a subject it holds
// (from before the read, or from an earlier block of the same file) takes the
// place of the held one, as an insertion overwrites the item of its subject:
// the file's image is the one most recently given to the cache, and a look-up
// found it before the held one when both were linked. The held item is deleted
// as any item is (the unlink callback hears of it) once the read hook has
// taken the file's; when the hook refuses the file's item, the held one stays.
// A read of a whole file and a retry after a partial read leave the same.
//
// A cache that holds items reads only a file written with the dictionaries
// and options those items were stored with: the items keep record, field
// and field-list indices into the cache's tables, which a file with others
// would replace under them.
class DbReader {
 public:
  DbReader(NoxCache* c, int fd, int verify, char* text)
      : c_(c), in_(fd), verify_(verify != 0), text_(text), what_(verify ? "verify" : "read") {}
  ~DbReader();
  DbReader(const DbReader&) = delete;
  DbReader& operator=(const DbReader&) = delete;

  int run();

 private:
  int fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool words(unsigned char* p, uint32_t n, const char* shortText);
  int read1xx(uint32_t minor);
  int readArrays(uint32_t minor);
  int checkDicts(uint32_t minor);
  bool sameTables() const;
  bool sameOptions() const;
  bool install();
  int readItems(uint32_t minor);
  int readItem(uint32_t minor, const uint32_t* w, uint32_t T);
  int checkTemplate(const uint32_t* t, uint32_t words, uint32_t dataSize);
  int keepItemsRead();
  int commit(bool complete);
  void keep(uint32_t dropped);
  void takeBack(const std::vector<NoxCacheData*>& entries);
  void replaceHeld(uint32_t bucket, NoxCacheData* e);
  void dropLastBlock();
  void rollback();
  // The records and fields the file's items are checked against: the
  // file's own when it carries dictionaries, else the cache's.
  uint32_t ridCount() const {
    return fileTables_ ? static_cast<uint32_t>(d_.rids.size()) : c_->rid_count;
  }
  const NoxCacheRid& rid(uint32_t i) const { return fileTables_ ? d_.rids[i] : c_->rid_array[i]; }
  uint32_t fidCount() const {
    return fileTables_ ? static_cast<uint32_t>(d_.fids.size()) : c_->fid_count;
  }
  const NoxCacheFid& fid(uint32_t i) const { return fileTables_ ? d_.fids[i] : c_->fid_array[i]; }

  NoxCache* c_;
  In in_;
  bool verify_;
  char* text_;
  const char* what_;
  uint32_t fileUds_ = 0;
  uint32_t sizes_[5] = {0, 0, 0, 0, 0};  // names, fields, records, flists, items
  uint32_t regNames_ = 0, regEntries_ = 0, magicId_ = 0;
  uint8_t keepDelta_ = 0;
  uint32_t hashSize_ = 0;
  uint8_t asString_ = 0, withFlist_ = 0;
  Dicts d_;
  bool haveDicts_ = false;
  bool fileTables_ = false;  // the file carries dictionaries
  bool replace_ = false;     // and they differ from the cache's
  std::vector<unsigned char> serial_;
  std::vector<PendingItem> pending_;
  uint32_t itemsRead_ = 0;
  bool inItems_ = false;  // the dictionaries are read and checked
  // What the second step changed, to be undone when it keeps no item.
  Tables old_;
  bool haveOld_ = false;
  // The entries the second step linked, in order; one that a later item of
  // the same subject replaced is left as a null. linkedAt_ finds an entry's
  // place, so that replacing a held item costs the same whatever the read's
  // size.
  std::vector<NoxCacheData*> linked_;
  std::unordered_map<const NoxCacheData*, size_t> linkedAt_;
  uint8_t savedAsString_ = 0, savedWithFlist_ = 0, savedKeepDelta_ = 0;
  uint32_t savedHashSize_ = 0, savedDbUds_ = 0, savedMaxItems_ = 0;
};

DbReader::~DbReader() {
  for (PendingItem& p : pending_) {
    if (p.entry == nullptr) continue;
    std::free(p.entry->item_template);
    std::free(p.entry);
  }
  if (haveOld_) freeTables(old_);
}

int DbReader::fail(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text_, NOXCACHE_DB_ERRTEXT, format, ap);
  va_end(ap);
  return 1;
}

// Reads n bytes; a short read fails with the text (what, n, count).
bool DbReader::words(unsigned char* p, uint32_t n, const char* shortText) {
  const size_t got = in_.get(p, n);
  if (got == n) return true;
  std::snprintf(text_, NOXCACHE_DB_ERRTEXT, shortText, what_, static_cast<int>(n),
                static_cast<int>(got));
  return false;
}

int DbReader::run() {
  if (!in_.open()) return fail("Database descriptor is not a readable regular file.\n");
  unsigned char id[kIdentBytes];
  if (!words(id, kIdentBytes,
             "Unable to %s NoxCache header information. Expected to\nread (%d) bytes but (%d) "
             "bytes were read.\n"))
    return 1;
  uint32_t v[6];
  for (int i = 0; i < 6; ++i) v[i] = r32(id + 4 * i);
  if (v[0] == byteSwap32(kIdentMagic) && v[5] == byteSwap32(kIdentMagic)) {
    // Written on a host of the other byte order: refused by its version.
    return fail(
        "\nNoxCache version %d.%d.%d is not able to %s\ndatabase file(s) written by version "
        "%d.%d.%d.\n",
        kMajor, kMinor, kUpdate, what_, static_cast<int>(byteSwap32(v[1])),
        static_cast<int>(byteSwap32(v[2])), static_cast<int>(byteSwap32(v[3])));
  }
  if (v[0] != kIdentMagic || v[5] != kIdentMagic)
    return fail("Database does not contain correct NoxCache format ident(1).\n");
  if (!verify_ && v[4] > c_->user_data_size)
    return fail(
        "Mismatch in user_data_size. Current value (%d) is smaller\nthan written database value "
        "(%d).\n",
        static_cast<int>(c_->user_data_size), static_cast<int>(v[4]));
  fileUds_ = v[4];
  if (v[1] != kMajor)
    return fail(
        "\nNoxCache version %d.%d.%d is not able to %s\ndatabase file(s) written by version "
        "%d.%d.%d.\n",
        kMajor, kMinor, kUpdate, what_, static_cast<int>(v[1]), static_cast<int>(v[2]),
        static_cast<int>(v[3]));
  if (read1xx(v[2]) != 0) return keepItemsRead();
  if (!words(id, kIdentBytes,
             "Unable to %s NoxCache trailer information. Expected to\nread (%d) bytes but (%d) "
             "bytes were read. It is likely\nthe database has been corrupted or is not "
             "complete.\n"))
    return keepItemsRead();
  if (r32(id) != kIdentMagic || r32(id + 20) != kIdentMagic) {
    fail("Database does not contain correct NoxCache format ident(2).\n");
    return keepItemsRead();
  }
  return verify_ ? 0 : commit(true);
}

// The file failed after its dictionaries were read and checked: the items of
// the whole blocks read before the failure go into the cache, and the read
// still fails with the text of the failure (or of the read hook refusing one
// of those items).
int DbReader::keepItemsRead() {
  if (!verify_ && inItems_) commit(false);
  return 1;
}

int DbReader::read1xx(uint32_t m) {
  unsigned char b[kOptionBytes];
  if (!words(b, kSizeBytes,
             "Unable to %s NoxCache 1.x.x header information. Expected\nto read (%d) bytes but "
             "(%d) bytes were read.\n"))
    return 1;
  if (r32(b) != kSizeMagic || r32(b + 24) != kSizeMagic)
    return fail(
        "Database format mismatch. Data content does not match\nformat written by NoxCache "
        "versions 1.x.x (check 1)\n");
  for (int i = 0; i < 5; ++i) sizes_[i] = r32(b + 4 + 4 * i);
  keepDelta_ = c_->keep_delta_fids;
  hashSize_ = c_->template_hash_size;
  asString_ = c_->tline_as_string;
  withFlist_ = c_->tline_with_flist;
  if (m >= 1) {
    if (!words(b, kOptionBytes,
               "Unable to %s NoxCache 1.1.x header information. Expected\nto read (%d) bytes but "
               "(%d) bytes were read.\n"))
      return 1;
    if (r32(b) != kSizeMagic || r32(b + 32) != kSizeMagic)
      return fail(
          "Database format mismatch. Data content does not match\nformat written by NoxCache "
          "versions 1.1.x\n");
    asString_ = b[28];
    withFlist_ = b[29];
    keepDelta_ = b[30];
    if (m >= 3 && r32(b + 4) != 0) hashSize_ = r32(b + 4);
    if (m >= 4 && b[31] == 1)
      return fail("Reading 64-bit database on 32-bit platforms is not support.\n");
    if (hashSize_ == 0 || hashSize_ > (1u << 24))
      return fail("Database template hash size (%u) is out of range.\n", hashSize_);
  }
  magicId_ = c_->magic_user_data_id;
  if (m >= 2) {
    if (!words(b, kRegistryBytes,
               "Unable to %s NoxCache 1.2.x header information. Expected\nto read (%d) bytes but "
               "(%d) bytes were read.\n"))
      return 1;
    if (r32(b) != kSizeMagic || r32(b + 16) != kSizeMagic)
      return fail(
          "Database format mismatch. Data content does not match\nformat written by NoxCache "
          "versions 1.2.x\n");
    regNames_ = r32(b + 4);
    regEntries_ = r32(b + 8);
    magicId_ = r32(b + 12);
  }
  if (readArrays(m) != 0) return 1;
  return readItems(m);
}

int DbReader::readArrays(uint32_t m) {
  const uint32_t fe = m == 0 ? 32 : m == 1 ? 36 : kFieldBytes;
  const uint32_t re = m < 2 ? 24 : kRecordBytes;
  const uint32_t nameBytes = sizes_[0], fieldBytes = sizes_[1], recBytes = sizes_[2],
                 flBytes = sizes_[3];
  if (m < 2) regNames_ = regEntries_ = 0;
  // Counts that do not fit the entries or the file are refused before
  // anything is allocated.
  const uint64_t total = uint64_t{fieldBytes ? nameBytes + uint64_t{fieldBytes} : 0} +
                         (recBytes ? uint64_t{recBytes} + flBytes : 0) + regNames_ + regEntries_;
  if (fieldBytes % fe != 0 || recBytes % re != 0 || flBytes % kFlistBytes != 0 ||
      regEntries_ % kRegEntryBytes != 0 || fieldBytes / fe > NOXCACHE_MAX_FIDS ||
      (fieldBytes == 0 && nameBytes != 0) || (recBytes == 0 && flBytes != 0) || total > in_.left())
    return fail(
        "Unable to %s NoxCache FID/RID array information. Expected\nto read (%d) bytes but (%d) "
        "bytes were read.\n",
        what_, static_cast<int>(total > INT32_MAX ? INT32_MAX : total),
        static_cast<int>(in_.left() > INT32_MAX ? INT32_MAX : in_.left()));
  if (verify_) {
    if (!in_.skip(total))
      return fail(
          "Unable to verify NoxCache database information. Was not\nable to lseek (%d) bytes "
          "from current file location.\n",
          static_cast<int>(total));
    c_->log->Print(
        "\nNumber of field ids          = %d\nNumber of record ids         = %d\nNumber of flist "
        "entries      = %d\nNumber of OSTR flist entries = %d\n",
        static_cast<int>(fieldBytes / fe), static_cast<int>(recBytes / re),
        static_cast<int>(flBytes / kFlistBytes), static_cast<int>(regEntries_ / kRegEntryBytes));
    return 0;
  }
  const char* shortText =
      "Unable to %s NoxCache FID/RID array information. Expected\nto read (%d) bytes but (%d) "
      "bytes were read.\n";
  if (fieldBytes != 0) {
    d_.names.resize(nameBytes);
    if (nameBytes != 0 &&
        !words(reinterpret_cast<unsigned char*>(d_.names.data()), nameBytes, shortText))
      return 1;
    d_.fids.assign(fieldBytes / fe, NoxCacheFid{});
    unsigned char e[kFieldBytes];
    for (NoxCacheFid& f : d_.fids) {
      std::memset(e, 0, sizeof e);
      if (!words(e, fe, shortText)) return 1;
      f.parent = r32(e + 8);
      f.name = r32(e + 16);
      f.size = r32(e + 20);
      f.hint_size = r32(e + 24);
      f.type = e[28];
      f.hint_type = e[29];
      f.lume_fid = r16(e + 30);
      f.tline_fid = static_cast<int16_t>(r16(e + 32));
      f.mapped_tline_fid = static_cast<int16_t>(r16(e + 34));
      f.mapped_tline_index = r32(e + 36);
      f.mapped_lume_fid = r16(e + 40);
      f.mapped_lume_index = r32(e + 44);
    }
  }
  if (recBytes != 0) {
    d_.rids.assign(recBytes / re, NoxCacheRid{});
    unsigned char e[kRecordBytes];
    for (NoxCacheRid& r : d_.rids) {
      if (!words(e, re, shortText)) return 1;
      r.name_kind = r32(e + 4);
      r.size = r16(e + 8);
      r.num_fields = r16(e + 10);
      const bool lume = r.Kind() == NOXCACHE_KIND_FIELDS;
      if (re == kRecordBytes) {
        r.first = r32(e + 12);
        r.max_fid = r16(e + 16);
        r.fid_mode = static_cast<int16_t>(r16(e + 18));
        r.id = lume ? r16(e + 20) : static_cast<int16_t>(r16(e + 20));
        r.padding = static_cast<int16_t>(r16(e + 22));
        r.flags = r16(e + 24);
      } else {
        r.first = r16(e + 12);
        r.max_fid = r16(e + 14);
        r.fid_mode = static_cast<int16_t>(r16(e + 16));
        r.id = lume ? r16(e + 18) : static_cast<int16_t>(r16(e + 18));
        r.padding = static_cast<int16_t>(r16(e + 20));
        r.flags = r.Kind() != NOXCACHE_KIND_TLINE ? 1 : 0;
      }
    }
    d_.flists.resize(flBytes / kFlistBytes);
    unsigned char e4[4];
    for (NoxCacheFlist& f : d_.flists) {
      if (!words(e4, 4, shortText)) return 1;
      f.fid = r16(e4);
      f.offset = r16(e4 + 2);
    }
  }
  d_.regNames.resize(regNames_);
  if (regNames_ != 0 &&
      !words(reinterpret_cast<unsigned char*>(d_.regNames.data()), regNames_, shortText))
    return 1;
  d_.regEntries.resize(regEntries_ / kRegEntryBytes);
  unsigned char e[kRegEntryBytes];
  for (FieldListEntry& x : d_.regEntries) {
    if (!words(e, kRegEntryBytes, shortText)) return 1;
    x.flist = static_cast<int16_t>(r16(e));
    x.record = r32(e + 4);
    x.sector = r32(e + 8);
    x.group = r32(e + 12);
    x.rec_type = r16(e + 16);
    x.template_rid = r32(e + 20);
  }
  if (checkDicts(m) != 0) return 1;
  fileTables_ = fieldBytes != 0;
  replace_ = fileTables_ && !sameTables();
  if (c_->num_items != 0 && (replace_ || !sameOptions()))
    return fail(
        "Unable to read NoxCache database into a cache holding items.\nIts dictionaries or "
        "options differ from those the\ncached items were stored with.\n");
  return 0;
}

// Whether the file's dictionaries are the cache's, entry for entry (all but
// the hash links and working pointers, which are rebuilt or not kept).
bool DbReader::sameTables() const {
  const NoxCache* c = c_;
  const NoxFList* reg = c->flist;
  if (d_.names.size() != c->name_used || d_.fids.size() != c->fid_count ||
      d_.rids.size() != c->rid_count || d_.flists.size() != c->flist_count ||
      d_.regNames.size() != reg->names_used || d_.regEntries.size() != reg->count)
    return false;
  if (!d_.names.empty() && std::memcmp(d_.names.data(), c->name_space, d_.names.size()) != 0)
    return false;
  if (!d_.regNames.empty() && std::memcmp(d_.regNames.data(), reg->names, d_.regNames.size()) != 0)
    return false;
  for (uint32_t i = 0; i < d_.fids.size(); ++i) {
    const NoxCacheFid& a = d_.fids[i];
    const NoxCacheFid& b = c->fid_array[i];
    if (a.parent != b.parent || a.name != b.name || a.size != b.size ||
        a.hint_size != b.hint_size || a.type != b.type || a.hint_type != b.hint_type ||
        a.lume_fid != b.lume_fid || a.tline_fid != b.tline_fid ||
        a.mapped_tline_fid != b.mapped_tline_fid || a.mapped_tline_index != b.mapped_tline_index ||
        a.mapped_lume_fid != b.mapped_lume_fid || a.mapped_lume_index != b.mapped_lume_index)
      return false;
  }
  for (uint32_t i = 0; i < d_.rids.size(); ++i) {
    const NoxCacheRid& a = d_.rids[i];
    const NoxCacheRid& b = c->rid_array[i];
    if (a.name_kind != b.name_kind || a.size != b.size || a.num_fields != b.num_fields ||
        a.first != b.first || a.max_fid != b.max_fid || a.fid_mode != b.fid_mode || a.id != b.id ||
        a.padding != b.padding || a.flags != b.flags)
      return false;
  }
  for (uint32_t i = 0; i < d_.flists.size(); ++i)
    if (d_.flists[i].fid != c->flist_array[i].fid ||
        d_.flists[i].offset != c->flist_array[i].offset)
      return false;
  for (uint32_t i = 0; i < d_.regEntries.size(); ++i) {
    const FieldListEntry& a = d_.regEntries[i];
    const FieldListEntry& b = reg->entries[i];
    if (a.flist != b.flist || a.record != b.record || a.sector != b.sector || a.group != b.group ||
        a.rec_type != b.rec_type || a.template_rid != b.template_rid)
      return false;
  }
  return true;
}

// Whether the file's options are those the cache's items are stored with.
bool DbReader::sameOptions() const {
  return asString_ == c_->tline_as_string && withFlist_ == c_->tline_with_flist &&
         keepDelta_ == c_->keep_delta_fids && hashSize_ == c_->template_hash_size;
}

// Every index, offset and name inside the entries must lie inside the arrays
// read with them.
int DbReader::checkDicts(uint32_t) {
  auto bad = [&](const char* what, uint32_t index) {
    return fail("Database dictionary entry is not valid: %s (entry %u).\n", what, index);
  };
  const uint32_t nf = static_cast<uint32_t>(d_.fids.size());
  const uint32_t nr = static_cast<uint32_t>(d_.rids.size());
  const uint32_t nl = static_cast<uint32_t>(d_.flists.size());
  const uint32_t nn = static_cast<uint32_t>(d_.names.size());
  if (nf == 0) {
    if (nr != 0) return bad("records without fields", 0);
    haveDicts_ = false;
    return 0;
  }
  if (nn == 0 || d_.names[nn - 1] != 0) return bad("name space not terminated", 0);
  // True when the id was met before; marks it.
  auto seen = [](std::vector<bool>& set, uint32_t id) {
    const bool was = set[id];
    set[id] = true;
    return was;
  };
  std::vector<bool> lumeSeen(65536);
  std::vector<bool> tlineSeen(65536);
  for (uint32_t i = 1; i < nf; ++i) {
    const NoxCacheFid& f = d_.fids[i];
    if (f.name >= nn) return bad("field name", i);
    if (f.parent >= nf) return bad("field parent", i);
    if (f.mapped_tline_index >= nf || f.mapped_lume_index >= nf) return bad("field map", i);
    if (f.size > 65535 || f.hint_size > 65535) return bad("field size", i);
    if (f.lume_fid != 0 && seen(lumeSeen, f.lume_fid)) return bad("LUME field id repeated", i);
    const uint16_t t = static_cast<uint16_t>(f.tline_fid);
    if (t != 0 && seen(tlineSeen, t)) return bad("Tline field id repeated", i);
  }
  std::vector<bool> ridSeen(65536);
  for (uint32_t i = 1; i < nr; ++i) {
    const NoxCacheRid& r = d_.rids[i];
    if (r.NameOffset() >= nn) return bad("record name", i);
    if (r.Kind() > NOXCACHE_KIND_TLINE) return bad("record kind", i);
    if (r.padding < 0 || uint64_t{r.first} + r.num_fields + r.padding > nl)
      return bad("record field list", i);
    if (r.max_fid >= nf) return bad("record largest field", i);
    if (r.Kind() == NOXCACHE_KIND_FIELDS && r.id > 0 && seen(ridSeen, static_cast<uint32_t>(r.id)))
      return bad("LUME record id repeated", i);
    for (uint32_t k = r.first; k < r.first + r.num_fields; ++k) {
      const NoxCacheFlist& fl = d_.flists[k];
      if (fl.fid == 0 || fl.fid >= nf || fl.fid > r.max_fid) return bad("field-list field", k);
      const NoxCacheFid& f = d_.fids[fl.fid];
      if (uint32_t{fl.offset} + (keepDelta_ ? 1u : 0u) + slotBytes(&f) > r.size)
        return bad("field-list offset", k);
    }
  }
  for (uint32_t k = 0; k < nl; ++k)
    if (d_.flists[k].fid >= nf) return bad("field-list field", k);
  const uint32_t rn = static_cast<uint32_t>(d_.regNames.size());
  if (rn != 0 && d_.regNames[rn - 1] != 0) return bad("registry name space not terminated", 0);
  for (uint32_t i = 0; i < d_.regEntries.size(); ++i) {
    const FieldListEntry& x = d_.regEntries[i];
    if (x.flist == 0) return bad("registry field list", i);
    if ((x.record | x.sector | x.group) != 0 &&
        (rn == 0 || x.record >= rn || x.sector >= rn || x.group >= rn))
      return bad("registry name", i);
    if (x.template_rid >= (nr ? nr : 1)) return bad("registry template record", i);
  }
  haveDicts_ = true;
  return 0;
}

// Puts the file's dictionaries in place of the cache's, keeping the
// cache's aside, and rebuilds what hangs on them. False when memory runs
// out.
bool DbReader::install() {
  NoxCache* c = c_;
  const uint64_t before = tableBytes(c);
  swapTables(c, old_);
  haveOld_ = true;
  ++c->layout_generation;
  NoxFList* reg = c->flist;
  bool ok = mallocCopy(d_.names, c->name_space, c->name_size) &&
            mallocCopy(d_.fids, c->fid_array, c->fid_capacity) &&
            mallocCopy(d_.rids, c->rid_array, c->rid_capacity) &&
            mallocCopy(d_.flists, c->flist_array, c->flist_capacity) &&
            mallocCopy(d_.regNames, reg->names, reg->names_size) &&
            mallocCopy(d_.regEntries, reg->entries, reg->capacity);
  c->name_used = c->name_size;
  c->fid_count = c->fid_capacity;
  c->rid_count = c->rid_capacity;
  c->flist_count = c->flist_capacity;
  reg->names_used = reg->names_size;
  reg->count = reg->capacity;
  c->cache_size = c->cache_size - before + tableBytes(c);
  if (ok) {
    c->fid_hash = static_cast<uint32_t*>(std::calloc(c->fid_hash_size, sizeof(uint32_t)));
    ok = c->fid_hash != nullptr;
  }
  if (!ok) return false;
  // Field hash, then the maps.
  for (uint32_t i = 1; i < c->fid_count; ++i) {
    NoxCacheFid& f = c->fid_array[i];
    const uint32_t bucket = static_cast<uint32_t>(
        (f.parent + uint64_t{Nox_StringHash(c->Name(f.name))}) % c->fid_hash_size);
    f.hash_next = c->fid_hash[bucket];
    c->fid_hash[bucket] = i;
  }
  c->tline_name = 0;
  for (uint32_t off = 0; off < c->name_used; off += std::strlen(c->name_space + off) + 1)
    if (std::strcmp(c->name_space + off, "<TickerLine>") == 0) c->tline_name = off;
  if (c->BuildLumeMaps().errCode == NoxCache_NoMemory ||
      c->BuildTlineMaps().errCode == NoxCache_NoMemory ||
      reg->generate_maps(c).errCode == NoxCache_NoMemory)
    return false;
  reg->controls_stale = 1;
  reg->GetControlFields(c);
  return true;
}

int DbReader::readItems(uint32_t m) {
  const uint32_t recWords = m < 2 ? 3 : m == 2 ? 6 : 7;
  const uint32_t recBytes = recWords * 4;
  uint32_t lastKind = 0;
  inItems_ = true;
  for (;;) {
    unsigned char b[kItemBytes];
    uint32_t w[7] = {0, 0, 0, 0, 0, 0, 0};
    const size_t got = in_.get(b, recBytes);
    if (got != recBytes)
      return fail(
          "Unable to perform complete read of NoxCache message data.\nDid not find valid "
          "NoxCache 1.x.x end-of-msgs record.\n");
    for (uint32_t i = 0; i < recWords; ++i) w[i] = r32(b + 4 * i);
    bool end;
    if (m < 2)
      end = w[0] == 0 && (w[1] >> 2) == 0 && w[2] == 0;
    else
      end = w[0] == 0 && w[1] < 4 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0 && w[6] == 0;
    if (end) break;
    if (w[0] != kItemMagic) {
      dropLastBlock();
      return fail(
          "Database message mismatch. Data content does not match\nformat written by NoxCache "
          "versions 1.x.x\n");
    }
    ++itemsRead_;
    lastKind = w[1] & 3u;
    if (readItem(m, w, m >= 3 ? w[6] : 0) != 0) return 1;
  }
  (void)lastKind;
  unsigned char b[kSizeBytes];
  if (!words(b, kSizeBytes,
             "Unable to %s NoxCache 1.x.x trailer information. Expected\nto read (%d) bytes but "
             "(%d) bytes were read.\n"))
    return 1;
  if (r32(b) != kSizeMagic || r32(b + 24) != kSizeMagic) {
    // What looked like the end record may lie inside the last block.
    dropLastBlock();
    return fail(
        "Database format mismatch. Data content does not match\nformat written by NoxCache "
        "versions 1.x.x (check 2)\n");
  }
  const uint32_t announced = r32(b + 20);
  if (announced != itemsRead_)
    return fail("Expected to read (%d) items but (%d) were read.\n", static_cast<int>(announced),
                static_cast<int>(itemsRead_));
  if (verify_) c_->log->Print("\nNumber of cached items  = %d\n", static_cast<int>(itemsRead_));
  return 0;
}

// A per-item template: a hash of h head words, then entries of three words
// (field index, value offset, next entry) whose links stay inside it.
int DbReader::checkTemplate(const uint32_t* t, uint32_t words, uint32_t dataSize) {
  const uint32_t h = hashSize_;
  const uint32_t* w = t + 4;
  if (words < h || (words - h) % 3 != 0) return 1;
  auto link = [&](uint32_t at) { return at == 0 || (at >= h && at < words && (at - h) % 3 == 0); };
  for (uint32_t i = 0; i < h; ++i)
    if (!link(w[i])) return 1;
  for (uint32_t at = h; at < words; at += 3) {
    if (w[at] == 0 || w[at] >= fidCount() || !link(w[at + 2])) return 1;
    if (w[at + 1] < 4 || uint64_t{w[at + 1]} + fid(w[at]).size > dataSize) return 1;
  }
  return 0;
}

int DbReader::readItem(uint32_t m, const uint32_t* w, uint32_t T) {
  NoxCache* c = c_;
  const uint32_t L = w[2];
  const uint32_t S = m >= 2 ? w[5] : 0;
  if (uint64_t{L} + S + T > in_.left())
    return fail(
        "Unable to %s NoxCache message information. Was not\nable to read (%d) bytes from "
        "current file location.\n",
        what_, static_cast<int>(uint64_t{L} + S + T > INT32_MAX ? INT32_MAX : L + S + T));
  if (verify_) {
    if (!in_.skip(uint64_t{L} + S + T))
      return fail(
          "Unable to verify NoxCache message information. Was not\nable to lseek (%d) bytes from "
          "current message location.\n",
          static_cast<int>(L + S + T));
    return 0;
  }
  uint32_t record = w[1];
  int32_t flistNo = m >= 2 ? static_cast<int32_t>(w[4]) : 0;
  const uint32_t kind = record & 3u;
  if (m < 2 && kind == NOXCACHE_KIND_TLINE) {
    const uint32_t at = record >> 2;
    if (withFlist_) {
      if (at != 0 && at < ridCount()) flistNo = rid(at).id;
    } else {
      flistNo = static_cast<int32_t>(at);
      record &= 3u;
    }
  }
  const uint32_t index = record >> 2;
  if (kind == NOXCACHE_KIND_UNUSED || (index != 0 && index >= ridCount()) ||
      (index != 0 && rid(index).Kind() != (kind == NOXCACHE_KIND_TLINE ? 1u : 0u)) ||
      (kind == NOXCACHE_KIND_ANSI && index != 0))
    return fail("Database item record word (0x%x) is not valid.\n", record);
  const uint32_t sourceRid = m >= 2 ? w[3] : 0;
  if (sourceRid >= (ridCount() ? ridCount() : 1))
    return fail("Database item source record (%u) is not valid.\n", sourceRid);
  // User data, then a subject with its terminator.
  if (L <= fileUds_) return fail("Database item length (%u) is not valid.\n", L);
  const uint32_t d = c->user_data_size - fileUds_;
  const uint64_t allocated64 = uint64_t{L} + d + NOXCACHE_DATA_HEADER;
  if (allocated64 > UINT32_MAX) return fail("Database item length (%u) is not valid.\n", L);
  const uint32_t allocated = static_cast<uint32_t>(allocated64);
  auto* e = static_cast<NoxCacheData*>(std::calloc(1, allocated));
  if (e == nullptr)
    return fail("Unable to allocate (%d) bytes for NoxCache message.\n",
                static_cast<int>(allocated));
  char* body = reinterpret_cast<char*>(e) + NOXCACHE_DATA_HEADER;
  const char* shortText =
      "Unable to %s NoxCache message information. Was not\nable to read (%d) bytes from current "
      "file location.\n";
  bool ok = d == 0 ? in_.get(body, L) == L
                   : in_.get(body, fileUds_) == fileUds_ &&
                         in_.get(body + c->user_data_size, L - fileUds_) == L - fileUds_;
  if (!ok) {
    std::free(e);
    return fail(shortText, what_, static_cast<int>(L));
  }
  char* subject = body + c->user_data_size;
  const uint32_t rest = L - fileUds_;
  const char* nul = static_cast<const char*>(std::memchr(subject, 0, rest));
  const uint32_t subjectLength = nul != nullptr ? static_cast<uint32_t>(nul - subject) + 1 : 0;
  const uint32_t dataAt = kind == NOXCACHE_KIND_ANSI ? ((subjectLength + 3u) & ~3u) : subjectLength;
  if (nul == nullptr || subjectLength == 1 ||
      (kind == NOXCACHE_KIND_ANSI && uint64_t{dataAt} + pageRecordSize() > rest)) {
    std::free(e);
    return fail("Database item data is not valid.\n");
  }
  const uint32_t dataSize = rest > dataAt ? rest - dataAt : 0;
  // A LUME record image holds every field of its record: one shorter than
  // the record would be read past its end. (A Tline image may be shorter
  // than its record, which grows as fields come; binding it extends it.)
  if (kind == NOXCACHE_KIND_FIELDS && index != 0 && dataSize < rid(index).size) {
    const uint32_t recordSize = rid(index).size;
    std::free(e);
    return fail("Database item data (%u bytes) is shorter than its record (%u bytes).\n", dataSize,
                recordSize);
  }
  e->allocated = allocated;
  e->used = allocated;
  e->record = record;
  e->source_rid = sourceRid;
  e->flist_no = flistNo;
  if (kind == NOXCACHE_KIND_ANSI) std::memset(subject + dataAt, 0, sizeof(void*));
  const size_t serialAt = serial_.size();
  if (S != 0) {
    serial_.resize(serialAt + S);
    if (in_.get(serial_.data() + serialAt, S) != S) {
      std::free(e);
      return fail(shortText, what_, static_cast<int>(S));
    }
  }
  if (T != 0) {
    if (c->per_item_templates && kind == NOXCACHE_KIND_TLINE && T % 4 == 0 &&
        uint64_t{T} + 16 <= UINT32_MAX) {
      auto* t = static_cast<uint32_t*>(std::calloc(1, size_t{T} + 16));
      if (t == nullptr) {
        std::free(e);
        return fail("Unable to allocate (%d) bytes for per-item template.\n",
                    static_cast<int>(T + 16));
      }
      if (in_.get(t + 4, T) != T) {
        std::free(t);
        std::free(e);
        return fail(shortText, what_, static_cast<int>(T));
      }
      t[0] = T + 16;
      t[1] = T + 16;
      t[2] = T / 4;
      t[3] = dataSize;
      if (checkTemplate(t, T / 4, dataSize) != 0) {
        std::free(t);
        std::free(e);
        return fail("Database item template is not valid.\n");
      }
      e->item_template = t;
    } else if (c->per_item_templates && T != 0 && (kind != NOXCACHE_KIND_TLINE || T % 4 != 0)) {
      std::free(e);
      return fail("Database item template is not valid.\n");
    } else if (!in_.skip(T)) {
      std::free(e);
      return fail(shortText, what_, static_cast<int>(T));
    }
  }
  pending_.push_back(PendingItem{e, serialAt, S});
  return 0;
}

// The second step: the items read go into the cache with the file's options
// and dictionaries. `complete` is false when the file failed among or after
// its item blocks: the items of the whole blocks before the failure are
// linked, and the step returns 1 with the failure's text left in place.
int DbReader::commit(bool complete) {
  NoxCache* c = c_;
  savedAsString_ = c->tline_as_string;
  savedWithFlist_ = c->tline_with_flist;
  savedKeepDelta_ = c->keep_delta_fids;
  savedHashSize_ = c->template_hash_size;
  savedDbUds_ = c->db_user_data_size;
  savedMaxItems_ = c->max_items;
  c->db_user_data_size = fileUds_;
  c->tline_as_string = asString_;
  c->tline_with_flist = withFlist_;
  c->keep_delta_fids = keepDelta_;
  c->template_hash_size = hashSize_;
  if (replace_ && !install()) {
    rollback();
    return fail("Unable to allocate memory for FID array information.\n");
  }
  uint32_t dropped = 0;
  linked_.reserve(pending_.size());
  linkedAt_.reserve(pending_.size());
  for (PendingItem& p : pending_) {
    NoxCacheData* e = p.entry;
    p.entry = nullptr;
    char* body = reinterpret_cast<char*>(e) + NOXCACHE_DATA_HEADER;
    char* subject = body + c->user_data_size;
    if (c->read_filter != nullptr && c->read_filter(subject, body, c->read_filter_closure) != 0) {
      ++dropped;
      std::free(e->item_template);
      std::free(e);
      continue;
    }
    uint16_t tag;
    const uint32_t bucket = c->Bucket(subject, tag);
    c->LinkFirst(bucket, e, tag);
    linkedAt_.emplace(e, linked_.size());
    linked_.push_back(e);
    ++c->num_items;
    c->cache_size += e->allocated;
    if (e->item_template != nullptr) {
      c->cache_size += e->item_template[0];
      c->template_bytes += e->item_template[0];
    }
    if (c->read_db_cb != nullptr &&
        c->read_db_cb(c, body, serial_.empty() ? nullptr : serial_.data() + p.serial_at,
                      static_cast<int>(p.serial_length), magicId_, c->read_db_closure) == 2) {
      // The refused item goes; the ones linked before it stay.
      linked_.pop_back();
      linkedAt_.erase(e);
      takeBack({e});
      c->max_items = std::max(savedMaxItems_, c->num_items);
      if (linkedAt_.empty())
        rollback();
      else
        keep(dropped);
      return fail(
          "Unable to read NoxCache message information.  Was not\nable to read extended user "
          "data information.\n");
    }
    replaceHeld(bucket, e);
    if (c->num_items > c->max_items) c->max_items = c->num_items;
    if ((e->record & 3u) == NOXCACHE_KIND_TLINE && (e->record >> 2) == 0 &&
        e->item_template == nullptr && c->tline_as_string && c->per_item_templates) {
      NoxCacheMsg item;
      if (item.CacheCopy(c, e, nullptr).ok()) item.BuildTemplateFromCache();
    }
  }
  if (!complete && linkedAt_.empty()) {
    rollback();
    return 1;
  }
  keep(dropped);
  return complete ? 0 : 1;
}

// Ends the second step with its items kept: counts the items the filter
// dropped and frees the cache's former dictionaries.
void DbReader::keep(uint32_t dropped) {
  c_->dropped_items += dropped;
  if (haveOld_) {
    freeTables(old_);
    haveOld_ = false;
  }
}

// Deletes those of the entries still linked, as any item is deleted (found by
// address in their chains, so that none is read after the owner's hook may
// have freed it).
void DbReader::takeBack(const std::vector<NoxCacheData*>& entries) {
  NoxCache* c = c_;
  if (entries.empty()) return;
  std::unordered_set<const NoxCacheData*> mine(entries.begin(), entries.end());
  mine.erase(nullptr);
  for (uint32_t b = 0; b < c->msg_hash_size; ++b) {
    for (NoxCacheData* e = c->msg_hash[b].head; e != nullptr;) {
      NoxCacheData* next = e->next;
      if (mine.count(e) != 0) {
        NoxCacheMsg item;
        item.cache = c;
        item.entry = e;
        item.bucket = b;
        item.subject = reinterpret_cast<char*>(e) + NOXCACHE_DATA_HEADER + c->user_data_size;
        item.Delete();
      }
      e = next;
    }
  }
}

// Deletes every other entry of e's subject from its bucket (at most one: the
// item held before e was linked), as any item is deleted. One that this read
// linked leaves the list of what the read would take back.
void DbReader::replaceHeld(uint32_t bucket, NoxCacheData* e) {
  NoxCache* c = c_;
  const uint32_t at = NOXCACHE_DATA_HEADER + c->user_data_size;
  const char* subject = reinterpret_cast<const char*>(e) + at;
  for (NoxCacheData* x = c->msg_hash[bucket].head; x != nullptr;) {
    NoxCacheData* next = x->next;
    if (x != e && std::strcmp(reinterpret_cast<char*>(x) + at, subject) == 0) {
      const auto mine = linkedAt_.find(x);
      if (mine != linkedAt_.end()) {
        linked_[mine->second] = nullptr;
        linkedAt_.erase(mine);
      }
      NoxCacheMsg item;
      item.cache = c;
      item.entry = x;
      item.bucket = bucket;
      item.subject = reinterpret_cast<char*>(x) + at;
      item.Delete();
    }
    x = next;
  }
}

// Forgets the last block read: it is not known to be whole.
void DbReader::dropLastBlock() {
  if (pending_.empty()) return;
  PendingItem& p = pending_.back();
  serial_.resize(p.serial_at);
  std::free(p.entry->item_template);
  std::free(p.entry);
  pending_.pop_back();
}

// Undoes the second step: deletes the items it linked, then puts back the
// cache's own dictionaries and options.
void DbReader::rollback() {
  NoxCache* c = c_;
  takeBack(linked_);
  linked_.clear();
  linkedAt_.clear();
  if (haveOld_) {
    const uint64_t installed = tableBytes(c);
    swapTables(c, old_);
    c->cache_size = c->cache_size - installed + tableBytes(c);
    freeTables(old_);
    haveOld_ = false;
    ++c->layout_generation;
  }
  c->tline_as_string = savedAsString_;
  c->tline_with_flist = savedWithFlist_;
  c->keep_delta_fids = savedKeepDelta_;
  c->template_hash_size = savedHashSize_;
  c->db_user_data_size = savedDbUds_;
  c->max_items = std::max(savedMaxItems_, c->num_items);
}

}  // namespace

int NoxCache::DoRead(int fd, int verify, char* text) {
  DbReader r(this, fd, verify, text);
  return r.run();
}

NoxErr NoxCache::SetWriteDBCallback(NoxCacheWriteDBCb cb, void* closure) {
  write_db_cb = cb;
  write_db_closure = closure;
  return SetResult(NoxCache_OK);
}

NoxErr NoxCache::SetReadDBCallback(NoxCacheReadDBCb cb, void* closure) {
  read_db_cb = cb;
  read_db_closure = closure;
  return SetResult(NoxCache_OK);
}

// --- listings and text dictionaries ---

namespace {

const char* typeName(uint32_t t) {
  static const char* const names[] = {"NODATA", "MESSAGE", "STRING", "OPAQUE",  "BOOLEAN", "INT",
                                      "UINT",   "REAL",    "ARRAY",  "PARTIAL", "IPDATA"};
  return t < sizeof names / sizeof names[0] ? names[t] : "UNKNOWN";
}

// Prints the run of empty buckets [from, to].
void NoxCache_PrintEmpty(NoxLog* log, uint32_t from, uint32_t to) {
  if (from > to) return;
  log->Print("  [%5d] = <empty>\n", static_cast<int>(from));
  if (to == from) return;
  if (to > from + 1) log->Print("    ...\n");
  log->Print("  [%5d] = <empty>\n", static_cast<int>(to));
}

// Opens a file the cache writes by name: never through a link, created no
// wider than 0644, a regular file only.
FILE* openOut(const char* path) {
  const int fd =
      ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) ::close(fd);
  return f;
}

// A quoted name followed by blanks up to `width` characters (as many blanks
// as it exceeds the width when it is longer).
void quotedPadded(FILE* f, const char* name, const char* tail, int width) {
  const int n = std::fprintf(f, "\"%s\"%s", name, tail);
  const int pad = n <= width ? width - n : n - width;
  std::fprintf(f, "%*s", pad, "");
}

}  // namespace

void NoxCache::MapToLumeData(const NoxCacheFid* f, uint32_t& lumeType, uint32_t& lumeSize) {
  lumeSize = f->size;
  switch (f->type) {
    case NOXMSG_OPAQUE:
      lumeType = 11;
      break;
    case NOXMSG_BOOLEAN:
      lumeType = 3;
      break;
    case NOXMSG_INT:
      lumeType = f->size == 1 ? 7 : f->size == 2 ? 9 : f->size == 4 ? 1 : 2;
      break;
    case NOXMSG_UINT:
      lumeType = f->size == 1 ? 7 : f->size == 2 ? 19 : f->size == 4 ? 20 : 2;
      break;
    case NOXMSG_REAL:
      if (f->size == 4) {
        lumeType = 8;
      } else if (f->size == 8) {
        lumeType = 15;
        lumeSize = f->hint_size == 1 ? 9 : 10;
      } else {
        lumeType = 2;
      }
      break;
    default:
      lumeType = 2;
  }
}

NoxErr NoxCache::Info(int fields, int records, int flists, int msgs) {
  if (!active) return SetResult(NoxCache_NotActive);
  const int leader = log->SetUseLeader(0);
  log->Print("\nCache Information:\n\n");
  log->Print("User data size : %d\n", static_cast<int>(user_data_size));
  log->Print("Name space     : Size = %d, Used = %d\n\n", static_cast<int>(name_size),
             static_cast<int>(name_used));
  log->Print("Number of items: %d\n", static_cast<int>(num_items));
  log->Print("Maximum items  : %d\n", static_cast<int>(max_items));
  log->Print("Filtered items : %d\n", static_cast<int>(dropped_items));
  if (fields) {
    log->Print("\nFid array (count = %d/%d)\n", static_cast<int>(fid_count),
               static_cast<int>(fid_capacity));
    log->Print("  [    0] = %s\n", "<reserved/empty>");
    for (uint32_t i = 1; i < fid_count; ++i) {
      const NoxCacheFid& f = fid_array[i];
      log->Print("  [%5d] = s=%-4d t=%-7s hs=%-4d ht=%-7s\n", static_cast<int>(i),
                 static_cast<int>(f.size), typeName(f.type), static_cast<int>(f.hint_size),
                 typeName(f.hint_type));
      log->Print("            parent=%-5d next_fid=%-5d name=%s\n", static_cast<int>(f.parent),
                 static_cast<int>(f.hash_next), Name(f.name));
    }
    log->Print("Fid array end\n");
  }
  if (records) {
    log->Print("\nRid array (count = %d/%d)\n", static_cast<int>(rid_count),
               static_cast<int>(rid_capacity));
    log->Print("  [    0] = %s\n", "<reserved/empty>");
    for (uint32_t i = 1; i < rid_count; ++i) {
      const NoxCacheRid& r = rid_array[i];
      log->Print("  [%5d] = size=%-5d num=%-4d first=%-5d rid=%-5d name=%s\n", static_cast<int>(i),
                 r.size, r.num_fields, static_cast<int>(r.first), r.id, Name(r.NameOffset()));
    }
    log->Print("Rid array end\n");
  }
  if (flists) {
    log->Print("\nFlist array (count = %d/%d)\n", static_cast<int>(flist_count),
               static_cast<int>(flist_capacity));
    log->Print("  [     0] = %s\n", "<reserved/empty>");
    for (uint32_t i = 1; i < flist_count; ++i) {
      const NoxCacheFlist& l = flist_array[i];
      log->Print("  [%6d] = fid=%-5d offset=%-6d name=%s\n", static_cast<int>(i), l.fid, l.offset,
                 l.fid < fid_count ? Name(fid_array[l.fid].name) : "");
    }
    log->Print("Flist array end\n");
  }
  auto buckets = [&](const char* head, const char* line, const char* tail, uint32_t size,
                     auto length) {
    log->Print(head, static_cast<int>(size));
    uint32_t largest = 0, emptyFrom = 0;
    for (uint32_t b = 0; b < size; ++b) {
      const uint32_t n = length(b);
      if (n == 0) continue;
      if (b > emptyFrom) NoxCache_PrintEmpty(log, emptyFrom, b - 1);
      log->Print(line, static_cast<int>(b), static_cast<int>(n));
      if (n > largest) largest = n;
      emptyFrom = b + 1;
    }
    if (size > emptyFrom) NoxCache_PrintEmpty(log, emptyFrom, size - 1);
    log->Print(tail, static_cast<int>(largest));
  };
  if (fields && fid_hash != nullptr)
    buckets("\nFids hash (buckets = %d)\n", "  [%5d] = %d fids\n",
            "Fids hash end (max bucket_size = %d)\n", fid_hash_size, [&](uint32_t b) {
              uint32_t n = 0;
              for (uint32_t i = fid_hash[b]; i != 0 && n <= fid_count; i = fid_array[i].hash_next)
                ++n;
              return n;
            });
  if (msgs && msg_hash != nullptr)
    buckets("\nMsgs hash (buckets = %d)\n", "  [%5d] = %d msgs\n",
            "Msgs hash end (max bucket size = %d)\n", msg_hash_size, [&](uint32_t b) {
              uint32_t n = 0;
              for (NoxCacheData* e = msg_hash[b].head; e != nullptr; e = e->next) ++n;
              return n;
            });
  log->SetUseLeader(leader);
  return SetResult(NoxCache_OK);
}

NoxErr NoxCache::WriteDict(const char* recordsPath, const char* fieldsPath) {
  if (recordsPath == nullptr || fieldsPath == nullptr) return SetResult(NoxCache_BadArgument);
  FILE* rf = openOut(recordsPath);
  if (rf == nullptr) return SetResult(NoxCache_WriteFailed);
  FILE* ff = openOut(fieldsPath);
  if (ff == nullptr) {
    std::fclose(rf);
    return SetResult(NoxCache_WriteFailed);
  }
  std::fprintf(rf, "#\n# NoxCache generated records\n#\n");
  for (uint32_t i = 1; i < rid_count; ++i) {
    const NoxCacheRid& r = rid_array[i];
    std::fprintf(rf, "\n");
    quotedPadded(rf, Name(r.NameOffset()), "", 42);
    std::fprintf(rf, "# Fields=%3d, Size=%d\n{\n", r.num_fields, r.size);
    std::fprintf(rf,
                 "  CLASS_ID      %d;\n  IS_PRIMITIVE  false;\n  IS_FIXED      true;\n  FIELDS\n"
                 "  {\n",
                 r.id);
    for (uint32_t k = r.first; k < r.first + r.num_fields && k < flist_count; ++k) {
      const NoxCacheFid& f = fid_array[flist_array[k].fid];
      std::fprintf(rf, "    ");
      quotedPadded(rf, Name(f.name), "", 20);
      std::fprintf(rf, "{ FIELD_CLASS_NAME  ");
      quotedPadded(rf, Name(f.name), ";", 20);
      std::fprintf(rf, "} # FID=%d\n", f.lume_fid);
    }
    std::fprintf(rf, "  }\n}\n");
  }
  std::fprintf(rf, "\n#\n# There were %d records written\n#\n", static_cast<int>(rid_count));
  std::fprintf(ff, "\n#\n# NoxCache generated fields\n#\n\n");
  int written = 0;
  for (uint32_t i = 1; i < fid_count; ++i) {
    const NoxCacheFid& f = fid_array[i];
    if (f.lume_fid == 0) continue;
    uint32_t type = 0, size = 0;
    MapToLumeData(&f, type, size);
    std::fprintf(ff,
                 "\"%s\" {\n  CLASS_ID      %d;\n  IS_PRIMITIVE  true;\n  IS_FIXED      true;\n"
                 "  DATA_SIZE     %d;\n  DATA_TYPE     %d;\n",
                 Name(f.name), f.lume_fid, static_cast<int>(size), static_cast<int>(type));
    if (f.type == NOXMSG_PARTIAL) std::fprintf(ff, "  IS_PARTIAL    true;\n");
    std::fprintf(ff, "}\n");
    ++written;
  }
  std::fprintf(ff, "\n#\n# There were %d fields written\n#\n", written);
  const bool ok = std::fclose(rf) == 0;
  const bool ok2 = std::fclose(ff) == 0;
  return SetResult(ok && ok2 ? NoxCache_OK : NoxCache_WriteFailed);
}

// --- the record dictionary as a message ---

NoxErr NoxCache::PackRecordDictionary(NoxMsg* msg) {
  if (msg == nullptr || rid_array == nullptr) return SetResult(NoxCache_BadArgument);
  msg->ReUse();
  NoxMsg rids;
  if (!msg->Append("RIDS", &rids).ok() || !msg->Activate("RIDS").ok())
    return SetResult(NoxCache_BadArgument);
  uint16_t maxRid = 0;
  std::vector<uint16_t> elements;
  for (uint32_t i = 1; i < rid_count; ++i) {
    const NoxCacheRid& r = rid_array[i];
    if (r.num_fields > 15999) {
      msg->Activate(static_cast<const char*>(nullptr));
      return SetResult(NoxCache_BadArgument);
    }
    elements.assign(1, static_cast<uint16_t>(r.id));
    for (uint32_t k = r.first; k < r.first + r.num_fields && k < flist_count; ++k)
      elements.push_back(fid_array[flist_array[k].fid].lume_fid);
    if (!msg->Append(Name(r.NameOffset()), elements.data(), static_cast<uint32_t>(elements.size()),
                     NOXMSG_UINT, 2)
             .ok()) {
      msg->Activate(static_cast<const char*>(nullptr));
      return SetResult(NoxCache_BadArgument);
    }
    if (static_cast<uint16_t>(r.id) > maxRid) maxRid = static_cast<uint16_t>(r.id);
  }
  msg->Activate(static_cast<const char*>(nullptr));
  return SetResult(msg->Append("MAX_RID", maxRid).ok() ? NoxCache_OK : NoxCache_BadArgument);
}

NoxErr NoxCache::UnPackRecordDictionary(NoxMsg* msg, NoxCfileToken* token) {
  if (msg == nullptr || token == nullptr) return SetResult(NoxCache_BadArgument);
  NoxField ridsField;
  if (!msg->Get("RIDS", ridsField).ok() || ridsField.value.type != NOXMSG_MESSAGE ||
      ridsField.value.val.msg == nullptr)
    return SetResult(NoxCache_BadArgument);
  NoxMsg_dict* dict = nullptr;
  uint16_t dictCount = 0;
  data_dict->GetDataDictionary(dict, dictCount);
  if (dict == nullptr || dictCount == 0) return SetResult(NoxCache_BadArgument);
  NoxCfileToken* last = nullptr;
  NoxField f;
  for (NoxErr r = f.First(ridsField.value.val.msg); r.ok(); r = f.Next()) {
    if (f.value.type != NOXMSG_ARRAY || f.name == nullptr || f.EntryType() != NOXMSG_UINT ||
        f.EntrySize() != 2 || f.NumEntries() == 0 || f.value.val.ptr == nullptr)
      continue;
    const auto* e = reinterpret_cast<const uint16_t*>(f.value.val.ptr);
    const uint32_t n = f.NumEntries();
    NoxCfileToken* rec =
        last == nullptr ? token->AddChild(f.name, nullptr) : last->AddSibling(f.name, nullptr);
    if (rec == nullptr) return SetResult(NoxCache_NoMemory);
    last = rec;
    char id[16];
    std::snprintf(id, sizeof id, "%u", static_cast<unsigned>(e[0]));
    NoxCfileToken* classId = rec->AddChild("CLASS_ID", id);
    NoxCfileToken* fields = classId != nullptr ? classId->AddSibling("FIELDS", nullptr) : nullptr;
    if (fields == nullptr) return SetResult(NoxCache_NoMemory);
    NoxCfileToken* lastField = nullptr;
    for (uint32_t k = 1; k < n; ++k) {
      const uint16_t fid = e[k];
      if (fid == 0 || fid > dictCount || dict[fid].name == nullptr) continue;
      NoxCfileToken* t = lastField == nullptr ? fields->AddChild(dict[fid].name, nullptr)
                                              : lastField->AddSibling(dict[fid].name, nullptr);
      if (t == nullptr || t->AddChild("FIELD_CLASS_NAME", dict[fid].name) == nullptr)
        return SetResult(NoxCache_NoMemory);
      lastField = t;
    }
  }
  return SetResult(NoxCache_OK);
}

}  // namespace nox
}  // namespace qmx
