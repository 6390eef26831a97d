// The cache database file: bytes written by hand from the format's layouts,
// round trips of every storage kind, older minor versions, user-data size
// changes, the serial user-data hooks and the read filter, and the reader's
// refusals of truncated and inconsistent files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bus/cache/NoxCache.h"
#include "cache_test_util.h"

using namespace cache_test;

namespace {

// Host-order words (the file's byte order on this machine).
struct Bytes {
  std::string s;
  Bytes& w32(uint32_t v) {
    s.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
  }
  Bytes& w16(uint16_t v) {
    s.append(reinterpret_cast<const char*>(&v), 2);
    return *this;
  }
  Bytes& raw(const std::string& b) {
    s += b;
    return *this;
  }
  Bytes& zeros(size_t n) {
    s.append(n, '\0');
    return *this;
  }
};

constexpr uint32_t IDENT = 0x07061993U, SIZE = 0x09191965U, ITEM = 0x09051968U;

std::string fileBytes(const std::string& path) { return qmx::test::TempDir::read(path); }

void putFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

struct Fd {
  explicit Fd(const std::string& path, int flags = O_RDONLY)
      : fd(::open(path.c_str(), flags, 0600)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

std::string extract(NoxCacheMsg& item, long selector) {
  std::vector<char> buf(16000);
  char* out = buf.data();
  NoxMsg m;
  item.MsgData(out, &m, nullptr, selector);
  return std::string(buf.data(), out);
}

// Offsets inside a written file of the populated cache.
struct Layout {
  explicit Layout(const NoxCache* c) {
    names = 108;
    fields = names + c->name_used;
    records = fields + 60 * c->fid_count;
    flists = records + 28 * c->rid_count;
    registry = flists + 4 * c->flist_count;
    items = registry + c->flist->names_used + 24 * c->flist->count;
  }
  size_t names, fields, records, flists, registry, items;
};

// One item block of a written file: where it begins and ends, and the
// subject it holds.
struct Block {
  size_t begin, end;
  std::string subject;
};

// The item blocks of a written file from `at`, the first one, up to the end
// record.
std::vector<Block> blocksOf(const std::string& bytes, size_t at, uint32_t userData = 4) {
  std::vector<Block> out;
  while (at + 28 <= bytes.size()) {
    uint32_t w[7];
    std::memcpy(w, &bytes[at], sizeof w);
    if (w[0] != ITEM) break;
    const size_t end = at + 28 + w[2] + w[5] + w[6];
    out.push_back(Block{at, end, std::string(&bytes[at + 28 + userData])});
    at = end;
  }
  return out;
}

// The file's lines of each subject, in the order itemLines gives.
std::vector<std::string> linesOf(const std::map<std::string, std::string>& lineOf) {
  std::vector<std::string> out;
  for (const auto& kv : lineOf) out.push_back(kv.second);
  std::sort(out.begin(), out.end());
  return out;
}

// An item line with other user data.
std::string withUserData(std::string line, const std::string& user) {
  const size_t at = line.find('/', line.find('/') + 1) + 1;
  return line.replace(at, user.size(), user);
}

// Marks the user data of every item of a cache.
void markHeld(NoxCache* c, const char* mark) {
  NoxCacheMsg item;
  for (NoxErr r = item.First(c); r.errCode == 0 || r.errCode == 5; r = item.Next())
    std::memcpy(item.UserData(), mark, 4);
}

// Subjects with the user data the unlink callback was given.
void heardWithUser(const char* subject, void* oldUser, void* newUser, void* closure) {
  EXPECT_EQ(newUser, nullptr);
  static_cast<std::vector<std::string>*>(closure)->push_back(
      std::string(subject) + "/" + std::string(static_cast<char*>(oldUser), 4));
}

class DbTest : public ::testing::Test {
 protected:
  // A cache ready to be loaded from a file.
  NoxCache* loader(uint32_t userData = 4, NoxCacheReadFilter filter = nullptr,
                   void* closure = nullptr) {
    NoxCache* c = newLoader(userData, filter, closure);
    owned.emplace_back(c);
    return c;
  }
  // The same, owned by the caller.
  NoxCache* newLoader(uint32_t userData = 4, NoxCacheReadFilter filter = nullptr,
                      void* closure = nullptr) {
    auto* c = new NoxCache(userData, &env.log, filter, closure);
    c->SetDataDictionary(&env.lume);
    c->SetTlineDictionary(&env.tline);
    c->SetMsgsHashSize(31);
    EXPECT_EQ(c->Activate(1, nullptr).errCode, 0);
    return c;
  }
  // A cache holding one item of each storage kind.
  NoxCache* populated() {
    NoxCache* c = env.make();
    c->SetOstrFlistFile(etc("ostrand_flist.cf").c_str());
    c->SetOstrFieldFile(etc("ostrand_fields.cf").c_str());
    EXPECT_EQ(c->Activate(0, &env.records).errCode, 0);
    NoxCacheMsg item;
    NoxMsg self;
    self.Append("NAME", "ACME");
    self.Append("VOL", int32_t{7});
    EXPECT_EQ(c->Insert("S.SELF", &self, &item).errCode, 0);
    std::memcpy(item.UserData(), "U1U1", 4);
    // VOdad: MSG_TYPE 1, REC_TYPE 1, BID 12.5, end; the length counts the body.
    std::string vodad =
        std::string("\x11\x11\x11\x12\0\0\0\x14", 8) +
        std::string("\x0f\xa1\0\x01\x0f\xa2\0\x01\0\x16\x40\x29\0\0\0\0\0\0\0\0", 20);
    NoxMsg lume;
    lume.AttachDataDictionary(&env.lume);
    lume.given_length = static_cast<uint32_t>(vodad.size());
    EXPECT_EQ(lume.UnPack(nullptr, nullptr, &vodad[0]).errCode, 0);
    EXPECT_EQ(c->Insert("S.LUME", &lume, &item).errCode, 0);
    std::memcpy(item.UserData(), "U2U2", 4);
    std::string tl = tlineRecord(316, "IBM", 0, {{3, "IBM CORP"}, {6, "12.5"}, {22, "12.4"}});
    NoxMsg tline;
    tline.AttachTlineDictionary(&env.tline);
    tline.given_length = static_cast<uint32_t>(tl.size());
    EXPECT_EQ(tline.UnPack(nullptr, nullptr, &tl[0]).errCode, 0);
    EXPECT_EQ(c->Insert("S.TLINE", &tline, &item).errCode, 0);
    std::string page = "\x1b[1;1HHELLO WORLD";
    NoxMsg ansi;
    ansi.given_length = static_cast<uint32_t>(page.size());
    EXPECT_EQ(ansi.UnPack(nullptr, nullptr, &page[0], NOXMSG_TYPE_ANSI).errCode, 0);
    EXPECT_EQ(c->Insert("S.PAGE", &ansi, &item).errCode, 0);
    return c;
  }
  std::string write(NoxCache* c, const char* name = "db") {
    const std::string path = env.tmp.file(name);
    Fd out(path, O_WRONLY | O_CREAT | O_TRUNC);
    char text[NOXCACHE_DB_ERRTEXT];
    EXPECT_EQ(c->Write(out.fd, text).errCode, 0) << text;
    return path;
  }
  NoxErr read(NoxCache* c, const std::string& bytes, std::string* text = nullptr) {
    const std::string path = env.tmp.file("in");
    putFile(path, bytes);
    Fd in(path);
    char t[NOXCACHE_DB_ERRTEXT] = "";
    NoxErr r = c->Read(in.fd, t);
    if (text != nullptr) *text = t;
    return r;
  }
  // A file of a cache without LUME or Tline dictionaries: one reserved
  // field, no records, no items.
  std::string bareFile() {
    NoxCache c(4, &env.log, nullptr, nullptr);
    c.SetDataDictionary(&noLume);
    c.SetTlineDictionary(&noTline);
    c.SetKeepDeltaFids(1);
    EXPECT_EQ(c.Activate(0, nullptr).errCode, 0);
    return fileBytes(write(&c, "bare"));
  }

  // The items a walk of the cache meets; `held` gets the bytes of their
  // blocks.
  static uint32_t walk(NoxCache* c, uint64_t* held = nullptr) {
    uint32_t n = 0;
    uint64_t bytes = 0;
    NoxCacheMsg item;
    for (NoxErr r = item.First(c); r.errCode == 0 || r.errCode == 5; r = item.Next()) {
      ++n;
      bytes += item.entry->allocated;
    }
    if (held != nullptr) *held = bytes;
    return n;
  }
  static uint32_t deleteAll(NoxCache* c) {
    uint32_t n = 0;
    NoxCacheMsg item;
    for (NoxErr r = item.First(c); r.errCode == 0 || r.errCode == 5; r = item.Next()) {
      EXPECT_EQ(item.Delete().errCode, 0);
      ++n;
    }
    return n;
  }
  // The "Msg cache" row of the memory report: what the counter holds beyond
  // the tables, which is the items' blocks.
  static uint64_t msgCacheRow(NoxCache* c) {
    NoxMsg m;
    EXPECT_EQ(c->GetMemoryUsage(&m).errCode, 0);
    NoxField f;
    uint64_t size = 0;
    EXPECT_EQ(m.Get("CACHE.Msg cache", f).errCode, 0);
    EXPECT_EQ(f.HintConvert(size).errCode, 0);
    return size;
  }
  // Everything of a cache a read may change, as text: the tables (where
  // they are and what they hold), the counters, the options the file sets,
  // and every item with its user data and extracted image.
  static std::string state(NoxCache* c) {
    std::string s;
    auto add = [&](const char* name, uint64_t v) {
      s += name;
      s += "=" + std::to_string(v) + " ";
    };
    add("names", reinterpret_cast<uintptr_t>(c->name_space));
    add("fids", reinterpret_cast<uintptr_t>(c->fid_array));
    add("rids", reinterpret_cast<uintptr_t>(c->rid_array));
    add("flists", reinterpret_cast<uintptr_t>(c->flist_array));
    add("regNames", reinterpret_cast<uintptr_t>(c->flist->names));
    add("regEntries", reinterpret_cast<uintptr_t>(c->flist->entries));
    add("lumeMap", reinterpret_cast<uintptr_t>(c->lume_map));
    add("tlineMap", reinterpret_cast<uintptr_t>(c->tline_map));
    add("fidCount", c->fid_count);
    add("ridCount", c->rid_count);
    add("flistCount", c->flist_count);
    add("nameUsed", c->name_used);
    add("regCount", c->flist->count);
    add("items", c->ItemCount());
    add("maxItems", c->max_items);
    add("dropped", c->dropped_items);
    add("cacheSize", c->cache_size);
    add("templateBytes", c->template_bytes);
    add("asString", c->tline_as_string);
    add("withFlist", c->tline_with_flist);
    add("keepDelta", c->keep_delta_fids);
    add("templateHash", c->template_hash_size);
    add("dbUserData", c->db_user_data_size);
    for (const std::string& i : itemLines(c)) s += "\n" + i;
    return s;
  }
  // Every item of a cache, sorted: its subject, kind, user data and
  // extracted image.
  static std::vector<std::string> itemLines(NoxCache* c) {
    std::vector<std::string> items;
    NoxCacheMsg item;
    for (NoxErr r = item.First(c); r.errCode == 0 || r.errCode == 5; r = item.Next()) {
      NoxCacheMsg copy;
      copy.Copy(&item);
      items.push_back(std::string(item.subject) + "/" + std::to_string(item.data_type) + "/" +
                      std::string(item.UserData(), c->user_data_size) + "/" + extract(copy, -1));
    }
    std::sort(items.begin(), items.end());
    return items;
  }
  // The item lines of a cache by subject.
  static std::map<std::string, std::string> linesBySubject(NoxCache* c) {
    std::map<std::string, std::string> out;
    for (const std::string& l : itemLines(c)) out[l.substr(0, l.find('/'))] = l;
    return out;
  }
  // The lines a cache that held `held` (by subject) has once a read kept the
  // items of the first `k` blocks: each takes the place of the held item of
  // its subject.
  static std::vector<std::string> withItems(std::map<std::string, std::string> held,
                                            const std::vector<Block>& blocks, size_t k,
                                            const std::map<std::string, std::string>& lineOf) {
    for (size_t i = 0; i < k; ++i) held[blocks[i].subject] = lineOf.at(blocks[i].subject);
    return linesOf(held);
  }
  // The item line of each subject of a cache that read a whole file.
  std::map<std::string, std::string> linesOfFile(const std::string& bytes) {
    NoxCache* whole = loader();
    std::string text;
    EXPECT_EQ(read(whole, bytes, &text).errCode, 0) << text;
    return linesBySubject(whole);
  }
  // What a read that kept items must leave: the count is the items a walk
  // meets, the memory row what they hold, the high mark at least the count.
  static void expectCounted(NoxCache* c, uint32_t items, const std::string& where) {
    uint64_t held = 0;
    EXPECT_EQ(c->ItemCount(), items) << where;
    EXPECT_EQ(walk(c, &held), items) << where;
    EXPECT_EQ(msgCacheRow(c), held) << where;
    EXPECT_GE(c->max_items, items) << where;
  }
  // The cache holds exactly `lines`, one entry per subject: counted, walked
  // and found as such, and once a subject's item is deleted nothing of that
  // subject is found again; emptied, the counters are back at zero.
  static void expectOneEntryEach(NoxCache* c, const std::vector<std::string>& lines,
                                 const std::string& where) {
    EXPECT_EQ(itemLines(c), lines) << where;
    expectCounted(c, static_cast<uint32_t>(lines.size()), where);
    for (const std::string& l : lines) {
      const std::string subject = l.substr(0, l.find('/'));
      NoxCacheMsg item;
      const int found = c->Find(subject.c_str(), &item).errCode;
      ASSERT_TRUE(found == 0 || found == 5) << where << ": " << subject;
      EXPECT_EQ(item.Delete().errCode, 0) << where << ": " << subject;
      EXPECT_EQ(c->Find(subject.c_str(), &item).errCode, 2) << where << ": " << subject;
    }
    EXPECT_EQ(c->ItemCount(), 0u) << where;
    EXPECT_EQ(walk(c), 0u) << where;
    EXPECT_EQ(msgCacheRow(c), 0u) << where;
    EXPECT_EQ(c->template_bytes, 0u) << where;
  }

  CacheEnv env;
  NoxDataDict noLume;
  NoxTlineDict noTline;
  std::vector<std::unique_ptr<NoxCache>> owned;
};

TEST_F(DbTest, EmptyCacheFileIsTheHeadersArraysAndTrailer) {
  // No dictionaries: the field array is the reserved entry and the name
  // space its name and the Tline record name.
  NoxDataDict noLume;
  NoxTlineDict noTline;
  NoxCache c(4, &env.log, nullptr, nullptr);
  c.SetDataDictionary(&noLume);
  c.SetTlineDictionary(&noTline);
  c.SetMagicUserDataID(0xABCD);
  ASSERT_EQ(c.Activate(0, nullptr).errCode, 0);
  const std::string names("<reserved/empty>\0<TickerLine>\0", 30);
  Bytes ident;
  ident.w32(IDENT).w32(1).w32(4).w32(0).w32(4).w32(IDENT);
  Bytes want;
  want.raw(ident.s);
  want.w32(SIZE).w32(30).w32(60).w32(0).w32(0).w32(0).w32(SIZE);
  want.w32(SIZE).w32(79).zeros(20).raw(std::string("\x01\x01\x01\x00", 4)).w32(SIZE);
  want.w32(SIZE).w32(0).w32(0).w32(0xABCD).w32(SIZE);
  ASSERT_EQ(want.s.size(), 108u);
  want.raw(names).zeros(60);
  want.w32(0).w32(0).zeros(20);
  want.w32(SIZE).w32(30).w32(60).w32(0).w32(0).w32(0).w32(SIZE);
  want.raw(ident.s);
  c.SetKeepDeltaFids(1);  // frozen after activation: the file carries the cache's own
  const std::string got = fileBytes(write(&c));
  Bytes keep0 = want;
  keep0.s[24 + 28 + 30] = 0;  // keep-delta-fids of a cache that never set it
  EXPECT_EQ(got, keep0.s);
  // It reads back into a fresh cache: no items, the same dictionary.
  NoxCache* back = loader();
  std::string text;
  EXPECT_EQ(read(back, got, &text).errCode, 0) << text;
  EXPECT_EQ(back->fid_count, 1u);
  EXPECT_EQ(back->ItemCount(), 0u);
  EXPECT_STREQ(back->Name(back->tline_name), "<TickerLine>");
}

TEST_F(DbTest, EveryKindRoundTripsAndExtractsIdentically) {
  NoxCache* c = populated();
  const std::string bytes = fileBytes(write(c));
  NoxCache* back = loader();
  std::string text;
  ASSERT_EQ(read(back, bytes, &text).errCode, 0) << text;
  EXPECT_EQ(back->ItemCount(), 4u);
  EXPECT_EQ(back->fid_count, c->fid_count);
  EXPECT_EQ(back->rid_count, c->rid_count);
  EXPECT_EQ(back->flist_count, c->flist_count);
  for (const char* s : {"S.SELF", "S.LUME", "S.TLINE", "S.PAGE"}) {
    NoxCacheMsg a, b;
    ASSERT_EQ(c->Find(s, &a).errCode, 0) << s;
    ASSERT_EQ(back->Find(s, &b).errCode, 0) << s;
    EXPECT_EQ(a.data_type, b.data_type) << s;
    EXPECT_EQ(std::memcmp(a.UserData(), b.UserData(), 4), 0) << s;
    for (long sel : {-1L, 1L}) EXPECT_EQ(extract(a, sel), extract(b, sel)) << s << sel;
    NoxMsg ma, mb;
    ASSERT_EQ(a.MsgDataNoxMsg(&ma, nullptr).errCode, b.MsgDataNoxMsg(&mb, nullptr).errCode);
    EXPECT_EQ(ma.PackSize(nullptr), mb.PackSize(nullptr)) << s;
  }
  // The Tline item keeps taking updates through its loaded template.
  NoxCacheMsg t;
  ASSERT_EQ(back->Find("S.TLINE", &t).errCode, 0);
  std::string up = tlineRecord(316, "IBM", 0, {{6, "13.25"}});
  NoxMsg m;
  m.AttachTlineDictionary(&env.tline);
  m.given_length = static_cast<uint32_t>(up.size());
  ASSERT_EQ(m.UnPack(nullptr, nullptr, &up[0]).errCode, 0);
  EXPECT_EQ(t.Update(&m, nullptr).errCode, 0);
  // Written again, the loaded cache gives the same headers and dictionaries.
  const size_t itemsAt = Layout(c).items;
  EXPECT_EQ(fileBytes(write(back, "db2")).substr(0, itemsAt), bytes.substr(0, itemsAt));
  EXPECT_NE(extract(t, 1).find("\x1e"
                               "6\x1f"
                               "13.25"),
            std::string::npos);
  // Verify walks it, prints the counts and loads nothing.
  NoxCache* v = loader();
  const std::string path = env.tmp.file("v");
  putFile(path, bytes);
  Fd in(path);
  char vt[NOXCACHE_DB_ERRTEXT];
  env.clearLog();
  EXPECT_EQ(v->Verify(in.fd, vt).errCode, 0) << vt;
  EXPECT_EQ(v->ItemCount(), 0u);
  EXPECT_EQ(v->fid_count, 0u);
  EXPECT_TRUE(env.logHas("Number of cached items  = 4"));
  EXPECT_TRUE(env.logHas("Number of record ids         = " + std::to_string(c->rid_count)));
}

TEST_F(DbTest, ACutFileKeepsTheItemsOfTheWholeBlocksBeforeTheCut) {
  NoxCache* c = populated();
  const std::string bytes = fileBytes(write(c));
  const std::string path = env.tmp.file("cut");
  const size_t itemsAt = Layout(c).items;
  const std::vector<Block> blocks = blocksOf(bytes, itemsAt);
  ASSERT_EQ(blocks.size(), 4u);
  const std::map<std::string, std::string> lineOf = linesOfFile(bytes);
  ASSERT_EQ(lineOf.size(), 4u);
  // Cuts at every byte through the headers, dictionaries and trailer, at
  // and around each block boundary, inside each item record and through
  // each block's data.
  std::set<size_t> cuts;
  for (size_t n = 0; n <= itemsAt; ++n) cuts.insert(n);
  for (const Block& b : blocks) {
    for (size_t d : {1, 4, 8, 27, 28, 29, 33}) cuts.insert(b.begin + d);
    for (size_t n = b.begin + 28; n < b.end; n += 53) cuts.insert(n);
    cuts.insert(b.end - 1);
    cuts.insert(b.end);
  }
  for (size_t n = blocks.back().end; n < bytes.size(); ++n) cuts.insert(n);
  // A cache that a read leaves as it was serves the next cut too.
  std::unique_ptr<NoxCache> fresh, holding;
  std::string before, heldState;
  std::map<std::string, std::string> held;
  NoxCacheFid* fids = nullptr;
  for (size_t n : cuts) {
    const std::string where = "cut at " + std::to_string(n);
    size_t kept = 0;
    while (kept < blocks.size() && blocks[kept].end <= n) ++kept;
    putFile(path, bytes.substr(0, n));
    char text[NOXCACHE_DB_ERRTEXT];
    // Into a cache waiting for a database: a cut before any whole block
    // leaves it as it was; after one, its items stay with the file's
    // dictionaries.
    if (fresh == nullptr) {
      fresh.reset(newLoader());
      before = state(fresh.get());
    }
    {
      Fd in(path);
      ASSERT_EQ(fresh->Read(in.fd, text).errCode, 9) << where;
    }
    if (kept == 0) {
      ASSERT_EQ(state(fresh.get()), before) << where;
    } else {
      ASSERT_EQ(itemLines(fresh.get()), withItems({}, blocks, kept, lineOf)) << where;
      expectCounted(fresh.get(), static_cast<uint32_t>(kept), where);
      EXPECT_EQ(fresh->fid_count, c->fid_count) << where;
      EXPECT_EQ(fresh->rid_count, c->rid_count) << where;
      EXPECT_EQ(fresh->flist->count, c->flist->count) << where;
    }
    Fd in2(path);
    ASSERT_EQ(fresh->Verify(in2.fd, text).errCode, 9) << where;
    if (kept != 0) fresh.reset();
    // Into a cache holding items stored with the same dictionaries (and
    // user data of its own): the whole blocks' items take the places of the
    // held items of their subjects, the tables stay where they are.
    if (holding == nullptr) {
      holding.reset(newLoader());
      ASSERT_EQ(read(holding.get(), bytes).errCode, 0) << where;
      markHeld(holding.get(), "HELD");
      held = linesBySubject(holding.get());
      fids = holding->fid_array;
      heldState = state(holding.get());
    }
    {
      Fd in(path);
      ASSERT_EQ(holding->Read(in.fd, text).errCode, 9) << where;
    }
    if (kept == 0) {
      ASSERT_EQ(state(holding.get()), heldState) << where;
    } else {
      ASSERT_EQ(itemLines(holding.get()), withItems(held, blocks, kept, lineOf)) << where;
      expectCounted(holding.get(), 4, where);
      EXPECT_EQ(holding->fid_array, fids) << where;
      holding.reset();
    }
  }
}

TEST_F(DbTest, TruncatedItemsAndWhatTheyLeave) {
  NoxCache* c = populated();
  const std::string bytes = fileBytes(write(c));
  // Cut inside the arrays: nothing installed.
  NoxCache* fresh = loader();
  std::string text;
  EXPECT_EQ(read(fresh, bytes.substr(0, 200), &text).errCode, 9);
  EXPECT_NE(text.find("FID/RID array information"), std::string::npos) << text;
  EXPECT_EQ(fresh->fid_count, 0u);
  EXPECT_EQ(fresh->name_space, nullptr);
  // Items cut off: the end record is missing. The read fails, and the items
  // of the whole blocks before the cut stay with the file's dictionaries.
  EXPECT_EQ(read(fresh, bytes.substr(0, bytes.size() - 80), &text).errCode, 9);
  EXPECT_EQ(text,
            "Unable to perform complete read of NoxCache message data.\nDid not find valid "
            "NoxCache 1.x.x end-of-msgs record.\n");
  NoxCacheMsg item;
  EXPECT_EQ(fresh->Find("S.LUME", &item).errCode, 0);
  EXPECT_EQ(fresh->ItemCount(), 4u);
  EXPECT_EQ(fresh->fid_count, c->fid_count);
  // The whole file then takes their places: one entry per subject.
  ASSERT_EQ(read(fresh, bytes, &text).errCode, 0) << text;
  EXPECT_EQ(fresh->ItemCount(), 4u);
  EXPECT_EQ(walk(fresh), 4u);
  // Without the closing ident only.
  NoxCache* other = loader();
  EXPECT_EQ(read(other, bytes.substr(0, bytes.size() - 10), &text).errCode, 9);
  EXPECT_NE(text.find("trailer information"), std::string::npos) << text;
}

void set32(std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }
void set16(std::string& s, size_t at, uint16_t v) { std::memcpy(&s[at], &v, 2); }

TEST_F(DbTest, InconsistentCountsAndIndicesAreRefused) {
  NoxCache* c = populated();
  const std::string good = fileBytes(write(c));
  const Layout at(c);
  ASSERT_GT(c->rid_count, 1u);
  ASSERT_GT(c->flist->count, 0u);
  struct Case {
    const char* what;
    void (*edit)(std::string&, const Layout&, const NoxCache*);
    const char* text;
    uint32_t kept = 0;  // items of whole blocks before the fault
  } cases[] = {
      {"names larger than the file",
       [](std::string& s, const Layout&, const NoxCache*) { set32(s, 28, 0x7FFFFFF0); },
       "FID/RID array information"},
      {"field bytes not a multiple of 60",
       [](std::string& s, const Layout&, const NoxCache*) { set32(s, 32, 61); },
       "FID/RID array information"},
      {"field name past the name space",
       [](std::string& s, const Layout& l, const NoxCache*) {
         set32(s, l.fields + 60 + 16, 1u << 30);
       },
       "field name"},
      {"field parent past the array",
       [](std::string& s, const Layout& l, const NoxCache*) {
         set32(s, l.fields + 60 + 8, 999999);
       },
       "field parent"},
      {"record field list past the array",
       [](std::string& s, const Layout& l, const NoxCache*) {
         set32(s, l.records + 28 + 12, 999999);
       },
       "record field list"},
      {"field-list field past the array",
       [](std::string& s, const Layout& l, const NoxCache* c) {
         set16(s, l.flists + 4 * c->rid_array[1].first, 65000);
       },
       "field-list field"},
      {"field-list offset past the record",
       [](std::string& s, const Layout& l, const NoxCache* c) {
         set16(s, l.flists + 4 * c->rid_array[1].first + 2, 65000);
       },
       "field-list offset"},
      {"registry template record past the array",
       [](std::string& s, const Layout& l, const NoxCache* c) {
         set32(s, l.registry + c->flist->names_used + 20, 999999);
       },
       "registry template record"},
      {"item length past the file",
       [](std::string& s, const Layout& l, const NoxCache*) { set32(s, l.items + 8, 0x7FFFFFF0); },
       "message information"},
      {"item record index past the array",
       [](std::string& s, const Layout& l, const NoxCache*) {
         set32(s, l.items + 4, 999999u << 2);
       },
       "record word"},
      {"item magic",
       [](std::string& s, const Layout& l, const NoxCache*) { set32(s, l.items, 0x12345678); },
       "Database message mismatch"},
      {"trailer item count",
       [](std::string& s, const Layout&, const NoxCache*) { set32(s, s.size() - 24 - 8, 99); },
       "Expected to read (99) items but (4) were read.\n", 4},
      {"64-bit flag", [](std::string& s, const Layout&, const NoxCache*) { s[24 + 28 + 31] = 1; },
       "Reading 64-bit database on 32-bit platforms is not support.\n"},
      {"version 2.0.0",
       [](std::string& s, const Layout&, const NoxCache*) {
         set32(s, 4, 2);
         set32(s, 8, 0);
       },
       "\nNoxCache version 1.4.0 is not able to read\ndatabase file(s) written by version "
       "2.0.0.\n"},
      {"other byte order",
       [](std::string& s, const Layout&, const NoxCache*) {
         for (size_t i = 0; i < 24; i += 4)
           std::swap(s[i], s[i + 3]), std::swap(s[i + 1], s[i + 2]);
       },
       "\nNoxCache version 1.4.0 is not able to read\ndatabase file(s) written by version "
       "1.4.0.\n"},
      {"ident magic", [](std::string& s, const Layout&, const NoxCache*) { s[0] = 0; },
       "Database does not contain correct NoxCache format ident(1).\n"},
  };
  for (const Case& k : cases) {
    std::string bad = good;
    k.edit(bad, at, c);
    NoxCache* fresh = loader();
    std::string text;
    EXPECT_EQ(read(fresh, bad, &text).errCode, 9) << k.what;
    EXPECT_NE(text.find(k.text), std::string::npos) << k.what << ": " << text;
    EXPECT_EQ(fresh->ItemCount(), k.kept) << k.what;
    EXPECT_EQ(walk(fresh), k.kept) << k.what;
  }
  // A failure in the dictionaries leaves a loaded cache's own in place.
  NoxCache* loaded = loader();
  ASSERT_EQ(read(loaded, good).errCode, 0);
  char* names = loaded->name_space;
  std::string bad = good;
  set32(bad, at.fields + 60 + 8, 999999);
  EXPECT_EQ(read(loaded, bad).errCode, 9);
  EXPECT_EQ(loaded->name_space, names);
  EXPECT_EQ(loaded->fid_count, c->fid_count);
}

TEST_F(DbTest, RefusalsOfArgumentsAndDescriptors) {
  NoxCache* c = populated();
  char text[NOXCACHE_DB_ERRTEXT];
  NoxCache idle(4, &env.log, nullptr, nullptr);
  EXPECT_EQ(idle.Write(5, text).errCode, 10);
  EXPECT_EQ(idle.Read(5, text).errCode, 10);
  EXPECT_EQ(idle.Info(1, 1, 1, 1).errCode, 10);
  EXPECT_EQ(c->Write(0, text).errCode, 1);
  EXPECT_EQ(c->Write(5, nullptr).errCode, 1);
  EXPECT_EQ(c->Read(-1, text).errCode, 1);
  // A pipe is not a database file: refused at once, never waited on.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(loader()->Read(p[0], text).errCode, 9);
  EXPECT_NE(std::string(text).find("regular file"), std::string::npos);
  ::close(p[0]);
  ::close(p[1]);
  // A write that cannot complete fails with code 8.
  Fd ro(env.tmp.file("ro"), O_RDONLY | O_CREAT);
  EXPECT_EQ(c->Write(ro.fd, text).errCode, 8);
  EXPECT_NE(std::string(text).find("Unable to write NoxCache format information"),
            std::string::npos);
}

TEST_F(DbTest, UserDataSizeFourReadsIntoEightAndNotIntoZero) {
  NoxCache* c = populated();
  const std::string bytes = fileBytes(write(c));
  NoxCache* wide = loader(8);
  std::string text;
  ASSERT_EQ(read(wide, bytes, &text).errCode, 0) << text;
  EXPECT_EQ(wide->db_user_data_size, 4u);
  for (const char* s : {"S.SELF", "S.LUME", "S.TLINE", "S.PAGE"}) {
    NoxCacheMsg a, b;
    ASSERT_EQ(c->Find(s, &a).errCode, 0);
    ASSERT_EQ(wide->Find(s, &b).errCode, 0) << s;
    EXPECT_EQ(std::memcmp(b.UserData(), a.UserData(), 4), 0) << s;
    EXPECT_EQ(std::string(b.UserData() + 4, 4), std::string(4, '\0')) << s;
    EXPECT_EQ(b.subject, b.UserData() + 8);
    EXPECT_EQ(extract(a, -1), extract(b, -1)) << s;
  }
  NoxCache* narrow = loader(0);
  EXPECT_EQ(read(narrow, bytes, &text).errCode, 9);
  EXPECT_EQ(text,
            "Mismatch in user_data_size. Current value (0) is smaller\nthan written database "
            "value (4).\n");
}

struct Hooks {
  int written = 0;
  std::vector<std::string> seen;
  uint32_t magic = 0;
  int readResult = 0;
};

int writeHook(void* user, void*& data, int& length, void* closure) {
  auto* h = static_cast<Hooks*>(closure);
  ++h->written;
  // A negative length hands a block over: the writer frees it.
  char* block = static_cast<char*>(std::malloc(6));
  std::memcpy(block, "SER", 3);
  std::memcpy(block + 3, user, 3);
  data = block;
  length = -6;
  return 0;
}

int readHook(NoxCache*, void* user, void* data, int length, uint32_t magic, void* closure) {
  auto* h = static_cast<Hooks*>(closure);
  h->seen.push_back(std::string(static_cast<char*>(data), length) + "|" +
                    std::string(static_cast<char*>(user), 4));
  h->magic = magic;
  return h->readResult;
}

int dropAll(const char*, void*, void* closure) {
  ++*static_cast<int*>(closure);
  return 1;
}

TEST_F(DbTest, SerialUserDataHooksAndTheReadFilter) {
  NoxCache* c = populated();
  Hooks h;
  c->SetWriteDBCallback(writeHook, &h);
  c->SetMagicUserDataID(77);
  const std::string bytes = fileBytes(write(c));
  EXPECT_EQ(h.written, 4);
  NoxCache* back = loader();
  back->SetReadDBCallback(readHook, &h);
  std::string text;
  ASSERT_EQ(read(back, bytes, &text).errCode, 0) << text;
  EXPECT_EQ(h.magic, 77u);
  ASSERT_EQ(h.seen.size(), 4u);
  for (const std::string& s : h.seen)
    EXPECT_EQ(s.substr(0, 3) + s.substr(7, 3), "SER" + s.substr(3, 3));
  // A read hook that answers 2 fails the read. The items the hook was given
  // are taken out again as deleted items are: the unlink callback hears of
  // each, and the cache is left as it was.
  h.seen.clear();
  h.readResult = 2;
  NoxCache* refusing = loader();
  refusing->SetReadDBCallback(readHook, &h);
  std::vector<std::string> unlinked;
  refusing->SetUnlinkCallback(
      [](const char* subject, void* oldUser, void* newUser, void* closure) {
        EXPECT_EQ(newUser, nullptr);
        static_cast<std::vector<std::string>*>(closure)->push_back(
            std::string(static_cast<char*>(oldUser), 4) + subject);
      },
      &unlinked);
  const std::string before = state(refusing);
  EXPECT_EQ(read(refusing, bytes, &text).errCode, 9);
  EXPECT_NE(text.find("extended user data"), std::string::npos);
  ASSERT_EQ(h.seen.size(), 1u);
  ASSERT_EQ(unlinked.size(), 1u);
  EXPECT_EQ(unlinked[0].substr(0, 4), h.seen[0].substr(h.seen[0].size() - 4));
  EXPECT_EQ(walk(refusing), 0u);
  EXPECT_EQ(state(refusing), before);
  // A write hook that answers 2 fails the write.
  c->SetWriteDBCallback([](void*, void*&, int&, void*) { return 2; }, nullptr);
  Fd out(env.tmp.file("w2"), O_WRONLY | O_CREAT | O_TRUNC);
  char wt[NOXCACHE_DB_ERRTEXT];
  EXPECT_EQ(c->Write(out.fd, wt).errCode, 8);
  EXPECT_STREQ(wt, "Unable to write cached message data. Invalid user data found.\n");
  // The read filter drops every item and counts them.
  int asked = 0;
  NoxCache* filtered = loader(4, dropAll, &asked);
  EXPECT_EQ(read(filtered, bytes).errCode, 0);
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(filtered->ItemCount(), 0u);
  EXPECT_EQ(filtered->dropped_items, 4u);
  NoxCacheMsg item;
  EXPECT_EQ(item.First(filtered).errCode, 7);
}

// A read hook that refuses its `refuse`-th item (from 0), and the subjects
// the unlink callback hears of.
struct Refuser {
  int calls = 0;
  int refuse = 0;
  std::vector<std::string> unlinked;
};

int refuseOne(NoxCache*, void*, void*, int, uint32_t, void* closure) {
  auto* r = static_cast<Refuser*>(closure);
  return r->calls++ == r->refuse ? 2 : 0;
}

void heardUnlink(const char* subject, void*, void* newUser, void* closure) {
  EXPECT_EQ(newUser, nullptr);
  static_cast<Refuser*>(closure)->unlinked.push_back(subject);
}

TEST_F(DbTest, AReadHookRefusingAnItemKeepsTheItemsBeforeIt) {
  NoxCache* c = populated();
  const std::string bytes = fileBytes(write(c));
  const std::vector<Block> blocks = blocksOf(bytes, Layout(c).items);
  ASSERT_EQ(blocks.size(), 4u);
  const std::map<std::string, std::string> lineOf = linesOfFile(bytes);
  for (bool holdsItems : {false, true}) {
    for (int k = 0; k < 4; ++k) {
      const std::string where =
          std::string(holdsItems ? "holding items" : "fresh") + ", item " + std::to_string(k);
      NoxCache* target = loader();
      if (holdsItems) {
        ASSERT_EQ(read(target, bytes).errCode, 0) << where;
        markHeld(target, "HELD");
      }
      Refuser r;
      r.refuse = k;
      target->SetReadDBCallback(refuseOne, &r);
      target->SetUnlinkCallback(heardUnlink, &r);
      const std::string before = state(target);
      const std::map<std::string, std::string> held = linesBySubject(target);
      std::string text;
      EXPECT_EQ(read(target, bytes, &text).errCode, 9) << where;
      EXPECT_EQ(text,
                "Unable to read NoxCache message information.  Was not\nable to read extended "
                "user data information.\n")
          << where;
      // The hook saw the items up to the refused one; that one alone is
      // taken back, and the unlink callback hears of it. Each item the hook
      // took before it took the place of the held item of its subject, which
      // went as deleted items go; the held item of the refused one's stays.
      EXPECT_EQ(r.calls, k + 1) << where;
      std::vector<std::string> unlinked;
      for (int i = 0; i < k && holdsItems; ++i) unlinked.push_back(blocks[i].subject);
      unlinked.push_back(blocks[k].subject);
      EXPECT_EQ(r.unlinked, unlinked) << where;
      if (k == 0) {
        EXPECT_EQ(state(target), before) << where;
        continue;
      }
      EXPECT_EQ(itemLines(target), withItems(held, blocks, k, lineOf)) << where;
      const uint32_t count = holdsItems ? 4 : static_cast<uint32_t>(k);
      expectCounted(target, count, where);
      EXPECT_EQ(target->max_items, count) << where;
      EXPECT_EQ(target->fid_count, c->fid_count) << where;
    }
  }
}

TEST_F(DbTest, ARetryAfterACutReadLeavesOneEntryPerSubject) {
  NoxCache* c = populated();
  const std::string bytes = fileBytes(write(c));
  const std::vector<Block> blocks = blocksOf(bytes, Layout(c).items);
  ASSERT_EQ(blocks.size(), 4u);
  const std::map<std::string, std::string> lineOf = linesOfFile(bytes);
  const std::vector<std::string> lines = linesOf(lineOf);
  // Cut inside the third block's record, its data and its last byte, then
  // after it and after the last block (no end record).
  for (size_t cut : {blocks[2].begin + 4, blocks[2].begin + 34, blocks[2].end - 1, blocks[2].end,
                     blocks[3].end}) {
    const std::string where = "cut at " + std::to_string(cut);
    size_t kept = 0;
    while (kept < blocks.size() && blocks[kept].end <= cut) ++kept;
    NoxCache* target = loader();
    ASSERT_EQ(read(target, bytes.substr(0, cut)).errCode, 9) << where;
    ASSERT_EQ(target->ItemCount(), kept) << where;
    // The whole file, then the cut one again, then the whole again: each
    // subject keeps one entry throughout.
    std::string text;
    ASSERT_EQ(read(target, bytes, &text).errCode, 0) << where << ": " << text;
    EXPECT_EQ(itemLines(target), lines) << where;
    expectCounted(target, 4, where);
    ASSERT_EQ(read(target, bytes.substr(0, cut)).errCode, 9) << where;
    expectCounted(target, 4, where + ", cut again");
    ASSERT_EQ(read(target, bytes, &text).errCode, 0) << where << ": " << text;
    EXPECT_EQ(target->max_items, 4u) << where;
    expectOneEntryEach(target, lines, where + ", whole again");
  }
}

// A read filter that drops the Tline sample item while `closure` is true.
int dropTlineWhenAsked(const char* subject, void*, void* closure) {
  return *static_cast<bool*>(closure) && std::strcmp(subject, "S.TLINE") == 0 ? 1 : 0;
}

TEST_F(DbTest, AFileItemTakesThePlaceOfTheItemHeldForItsSubject) {
  NoxCache* c = populated();
  const std::string bytes = fileBytes(write(c));
  const std::vector<Block> blocks = blocksOf(bytes, Layout(c).items);
  ASSERT_EQ(blocks.size(), 4u);
  const std::map<std::string, std::string> lineOf = linesOfFile(bytes);
  const std::vector<std::string> lines = linesOf(lineOf);
  // The held items differ from the file's: other user data, and the Tline
  // item took an update since.
  NoxCache* target = loader();
  ASSERT_EQ(read(target, bytes).errCode, 0);
  markHeld(target, "HELD");
  NoxCacheMsg t;
  ASSERT_EQ(target->Find("S.TLINE", &t).errCode, 0);
  std::string up = tlineRecord(316, "IBM", 0, {{6, "13.25"}});
  NoxMsg m;
  m.AttachTlineDictionary(&env.tline);
  unpack(m, up);
  ASSERT_EQ(t.Update(&m, nullptr).errCode, 0);
  ASSERT_NE(itemLines(target), lines);
  std::vector<std::string> unlinked;
  target->SetUnlinkCallback(heardWithUser, &unlinked);
  std::string text;
  ASSERT_EQ(read(target, bytes, &text).errCode, 0) << text;
  // Each held item went as deleted items go, and the file's took its place.
  std::sort(unlinked.begin(), unlinked.end());
  EXPECT_EQ(unlinked, (std::vector<std::string>{"S.LUME/HELD", "S.PAGE/HELD", "S.SELF/HELD",
                                                "S.TLINE/HELD"}));
  EXPECT_EQ(target->max_items, 4u);
  expectOneEntryEach(target, lines, "the file's items in place of the held ones");

  // A file holding one subject twice (no writer makes one): the later block
  // takes the place of the earlier.
  std::string twice = bytes.substr(0, blocks[3].end) +
                      bytes.substr(blocks[0].begin, blocks[0].end - blocks[0].begin) +
                      bytes.substr(blocks[3].end);
  std::memcpy(&twice[blocks[3].end + 28], "DUP!", 4);
  set32(twice, twice.size() - 24 - 8, 5);
  NoxCache* fresh = loader();
  unlinked.clear();
  fresh->SetUnlinkCallback(heardWithUser, &unlinked);
  ASSERT_EQ(read(fresh, twice, &text).errCode, 0) << text;
  const std::string firstUser = bytes.substr(blocks[0].begin + 28, 4);
  EXPECT_EQ(unlinked, std::vector<std::string>{blocks[0].subject + "/" + firstUser});
  std::vector<std::string> want = lines;
  for (std::string& l : want)
    if (l.compare(0, blocks[0].subject.size() + 1, blocks[0].subject + "/") == 0)
      l = withUserData(l, "DUP!");
  EXPECT_EQ(fresh->max_items, 4u);
  expectOneEntryEach(fresh, want, "one subject twice in a file");

  // An item the read filter drops leaves the held item of its subject.
  bool dropping = false;
  NoxCache* filtering = loader(4, dropTlineWhenAsked, &dropping);
  ASSERT_EQ(read(filtering, bytes).errCode, 0);
  markHeld(filtering, "HELD");
  const std::map<std::string, std::string> held = linesBySubject(filtering);
  dropping = true;
  ASSERT_EQ(read(filtering, bytes, &text).errCode, 0) << text;
  EXPECT_EQ(filtering->dropped_items, 1u);
  std::map<std::string, std::string> kept = lineOf;
  kept["S.TLINE"] = held.at("S.TLINE");
  expectOneEntryEach(filtering, linesOf(kept), "the read filter dropping one");
}

TEST_F(DbTest, ABlockWhoseLengthWordIsDamagedIsNotKept) {
  NoxCache* c = populated();
  const std::string bytes = fileBytes(write(c));
  const std::vector<Block> blocks = blocksOf(bytes, Layout(c).items);
  ASSERT_EQ(blocks.size(), 4u);
  const std::map<std::string, std::string> lineOf = linesOfFile(bytes);
  for (size_t k = 0; k < blocks.size(); ++k) {
    for (int delta : {-1, -4, -16, 1, 4}) {
      std::string bad = bytes;
      uint32_t length;
      std::memcpy(&length, &bad[blocks[k].begin + 8], 4);
      set32(bad, blocks[k].begin + 8, length + static_cast<uint32_t>(delta));
      for (bool holding : {false, true}) {
        const std::string where = "block " + std::to_string(k) + " (" + blocks[k].subject +
                                  ") length " + std::to_string(delta) +
                                  (holding ? ", holding items" : ", fresh");
        NoxCache* target = loader();
        std::map<std::string, std::string> heldLine;
        if (holding) {
          ASSERT_EQ(read(target, bytes).errCode, 0) << where;
          markHeld(target, "HELD");
          for (const std::string& l : itemLines(target)) heldLine[l.substr(0, l.find('/'))] = l;
        }
        const std::string before = state(target);
        std::string text;
        EXPECT_EQ(read(target, bad, &text).errCode, 9) << where;
        if (k == 0) EXPECT_EQ(state(target), before) << where;
        // The blocks before the damaged one are kept; the damaged one is
        // not, nor does it take the place of the item held for its subject.
        std::vector<std::string> want;
        for (size_t i = 0; i < blocks.size(); ++i) {
          if (i < k)
            want.push_back(lineOf.at(blocks[i].subject));
          else if (holding)
            want.push_back(heldLine.at(blocks[i].subject));
        }
        std::sort(want.begin(), want.end());
        expectOneEntryEach(target, want, where);
      }
    }
  }
}

TEST_F(DbTest, AnItemShorterThanItsRecordIsRefused) {
  NoxCache* c = populated();
  const std::string bytes = fileBytes(write(c));
  const std::vector<Block> blocks = blocksOf(bytes, Layout(c).items);
  ASSERT_EQ(blocks.size(), 4u);
  const std::map<std::string, std::string> lineOf = linesOfFile(bytes);
  size_t k = 0;
  while (k < blocks.size() && blocks[k].subject != "S.LUME") ++k;
  ASSERT_LT(k, blocks.size());
  uint32_t w[3];
  std::memcpy(w, &bytes[blocks[k].begin], sizeof w);
  ASSERT_NE(w[1] >> 2, 0u);
  const uint32_t recordSize = c->rid_array[w[1] >> 2].size;
  const uint32_t dataSize = w[2] - 4 - 7;  // user data, "S.LUME" and its NUL
  ASSERT_EQ(dataSize, recordSize);
  // The data and its length word shortened alike: the framing is sound.
  for (uint32_t cut : {1u, 4u, recordSize / 2, recordSize}) {
    const std::string where = "data short by " + std::to_string(cut);
    std::string bad = bytes;
    set32(bad, blocks[k].begin + 8, w[2] - cut);
    bad.erase(blocks[k].begin + 28 + w[2] - cut, cut);
    for (bool holding : {false, true}) {
      NoxCache* target = loader();
      std::map<std::string, std::string> heldLine;
      if (holding) {
        ASSERT_EQ(read(target, bytes).errCode, 0) << where;
        markHeld(target, "HELD");
        for (const std::string& l : itemLines(target)) heldLine[l.substr(0, l.find('/'))] = l;
      }
      std::string text;
      EXPECT_EQ(read(target, bad, &text).errCode, 9) << where;
      EXPECT_EQ(text, "Database item data (" + std::to_string(recordSize - cut) +
                          " bytes) is shorter than its record (" + std::to_string(recordSize) +
                          " bytes).\n")
          << where;
      std::vector<std::string> want;
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (i < k)
          want.push_back(lineOf.at(blocks[i].subject));
        else if (holding)
          want.push_back(heldLine.at(blocks[i].subject));
      }
      std::sort(want.begin(), want.end());
      expectOneEntryEach(target, want, where + (holding ? ", holding items" : ", fresh"));
    }
  }
}

TEST_F(DbTest, ATlineItemShorterThanItsGrownRecordIsReadAndGrowsWhenBound) {
  // Two items of one Tline field list; the second brings a field the
  // record lacks, so the record grows and the first item is stored shorter
  // than its record until it is bound again. Written so, it reads back.
  NoxCache* c = env.make();
  c->SetMsgsHashSize(31);
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  NoxCacheMsg item;
  for (const auto& s :
       {std::make_pair("S.T.AAA", tlineRecord(340, "AAA", 77, {{3, "IBM CORP"}, {22, "12.4"}})),
        std::make_pair("S.T.BBB", tlineRecord(340, "BBB", 77, {{3, "B"}, {22, "1"}, {25, "2"}}))}) {
    std::string bytes = s.second;
    NoxMsg m;
    m.AttachTlineDictionary(&env.tline);
    unpack(m, bytes);
    ASSERT_EQ(c->Insert(s.first, &m, &item).errCode, 0) << s.first;
  }
  const uint32_t recordSize = item.record->size;
  const std::string bytes = fileBytes(write(c));
  const std::vector<Block> blocks = blocksOf(bytes, Layout(c).items);
  ASSERT_EQ(blocks.size(), 2u);
  const Block& a = blocks[0].subject == "S.T.AAA" ? blocks[0] : blocks[1];
  uint32_t length;
  std::memcpy(&length, &bytes[a.begin + 8], 4);
  ASSERT_LT(length - 4 - 8, recordSize);
  NoxCache* back = loader();
  std::string text;
  ASSERT_EQ(read(back, bytes, &text).errCode, 0) << text;
  EXPECT_EQ(back->ItemCount(), 2u);
  for (const char* s : {"S.T.AAA", "S.T.BBB"}) {
    NoxCacheMsg mine, read;
    ASSERT_EQ(c->Find(s, &mine).errCode, 0) << s;
    ASSERT_EQ(back->Find(s, &read).errCode, 0) << s;
    EXPECT_EQ(read.data_size, recordSize) << s;
    EXPECT_EQ(extract(read, 1), extract(mine, 1)) << s;
  }
}

TEST_F(DbTest, MinorVersionZeroFileWithShortEntries) {
  // Version 1.0.0: no option or registry record, 32-byte field entries,
  // 24-byte record entries, 12-byte item records. One STRING field and one
  // self-describing item without data.
  const std::string names("<reserved/empty>\0NAME\0", 22);
  Bytes f;
  f.w32(IDENT).w32(1).w32(0).w32(0).w32(4).w32(IDENT);
  Bytes sizes;
  sizes.w32(SIZE).w32(22).w32(64).w32(0).w32(0);
  f.raw(sizes.s).w32(0).w32(SIZE);
  f.raw(names).zeros(32);
  f.zeros(8).w32(0).w32(0).w32(17).w32(8).w32(0);
  f.s += static_cast<char>(NOXMSG_STRING);
  f.s += '\0';
  f.w16(0);
  f.w32(ITEM).w32(0).w32(4 + 3).raw(std::string("ABCDS1\0", 7));
  f.w32(0).w32(0).w32(0);
  f.raw(sizes.s).w32(1).w32(SIZE);
  f.w32(IDENT).w32(1).w32(0).w32(0).w32(4).w32(IDENT);
  NoxCache* c = loader();
  std::string text;
  ASSERT_EQ(read(c, f.s, &text).errCode, 0) << text;
  EXPECT_EQ(c->fid_count, 2u);
  EXPECT_STREQ(c->Name(c->fid_array[1].name), "NAME");
  EXPECT_EQ(c->fid_array[1].size, 8u);
  EXPECT_EQ(c->GetFidByName(0, "NAME", nullptr), &c->fid_array[1]);
  NoxCacheMsg item;
  EXPECT_EQ(c->Find("S1", &item).errCode, 5);
  EXPECT_EQ(std::string(item.UserData(), 4), "ABCD");
  EXPECT_EQ(c->ItemCount(), 1u);
}

TEST_F(DbTest, InfoAndTextDictionaries) {
  NoxCache* c = populated();
  env.clearLog();
  EXPECT_EQ(c->Info(1, 1, 1, 1).errCode, 0);
  const std::string log = env.logText();
  EXPECT_NE(log.find("\nCache Information:\n\nUser data size : 4\n"), std::string::npos);
  EXPECT_NE(log.find("Number of items: 4\n"), std::string::npos);
  EXPECT_NE(log.find("Fid array end\n"), std::string::npos);
  EXPECT_NE(log.find("Msgs hash end (max bucket size = "), std::string::npos);
  EXPECT_NE(log.find("...\n"), std::string::npos);
  const std::string recs = env.tmp.file("recs"), fields = env.tmp.file("fields");
  ASSERT_EQ(c->WriteDict(recs.c_str(), fields.c_str()).errCode, 0);
  struct stat st;
  ASSERT_EQ(::stat(recs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
  const std::string r = fileBytes(recs), fl = fileBytes(fields);
  EXPECT_EQ(r.rfind("#\n# NoxCache generated records\n#\n", 0), 0u);
  EXPECT_NE(r.find("  CLASS_ID      1;\n  IS_PRIMITIVE  false;\n"), std::string::npos);
  EXPECT_NE(r.find("There were " + std::to_string(c->rid_count) + " records written"),
            std::string::npos);
  EXPECT_NE(fl.find("\"BID\" {\n  CLASS_ID      22;\n  IS_PRIMITIVE  true;\n"), std::string::npos);
  // A planted link is not followed; a null path is refused.
  const std::string target = env.tmp.file("target"), link = env.tmp.file("link");
  putFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(c->WriteDict(link.c_str(), fields.c_str()).errCode, 8);
  EXPECT_EQ(fileBytes(target), "keep");
  EXPECT_EQ(c->WriteDict(nullptr, fields.c_str()).errCode, 1);
}

TEST(NoxCacheMapToLume, TypeAndSizeTable) {
  struct Case {
    NoxMsg_type type;
    uint32_t size, hint;
    uint32_t lumeType, lumeSize;
  } cases[] = {
      {NOXMSG_OPAQUE, 12, 0, 11, 12}, {NOXMSG_BOOLEAN, 1, 0, 3, 1}, {NOXMSG_INT, 1, 0, 7, 1},
      {NOXMSG_INT, 2, 0, 9, 2},       {NOXMSG_INT, 4, 0, 1, 4},     {NOXMSG_UINT, 1, 0, 7, 1},
      {NOXMSG_UINT, 2, 0, 19, 2},     {NOXMSG_UINT, 4, 0, 20, 4},   {NOXMSG_REAL, 4, 0, 8, 4},
      {NOXMSG_REAL, 8, 1, 15, 9},     {NOXMSG_REAL, 8, 0, 15, 10},  {NOXMSG_STRING, 16, 0, 2, 16},
      {NOXMSG_INT, 8, 0, 2, 8},
  };
  for (const Case& k : cases) {
    NoxCacheFid f{};
    f.type = static_cast<uint8_t>(k.type);
    f.size = k.size;
    f.hint_size = k.hint;
    uint32_t t = 0, s = 0;
    NoxCache::MapToLumeData(&f, t, s);
    EXPECT_EQ(t, k.lumeType) << k.type << "/" << k.size;
    EXPECT_EQ(s, k.lumeSize) << k.type << "/" << k.size;
  }
}

}  // namespace

namespace {

TEST_F(DbTest, RecordDictionaryPacksIntoAMessageAndBackIntoARecordFile) {
  NoxCache* c = populated();
  NoxMsg packed;
  ASSERT_EQ(c->PackRecordDictionary(&packed).errCode, 0);
  uint16_t maxRid = 0;
  ASSERT_EQ(packed.Get("MAX_RID", maxRid).errCode, 0);
  uint16_t largest = 0;
  for (uint32_t i = 1; i < c->rid_count; ++i)
    largest = std::max(largest, static_cast<uint16_t>(c->rid_array[i].id));
  EXPECT_EQ(maxRid, largest);
  // Unpacked, it has the shape of a LUME record file: a cache activated from
  // it builds the same LUME records.
  NoxCfile records;
  ASSERT_EQ(c->UnPackRecordDictionary(&packed, &records).errCode, 0);
  NoxCache* again = env.make();
  ASSERT_EQ(again->Activate(0, &records).errCode, 0);
  uint32_t lumeRecords = 0;
  for (uint32_t i = 1; i < c->rid_count; ++i) {
    const NoxCacheRid& r = c->rid_array[i];
    if (r.Kind() != 0) continue;
    ++lumeRecords;
    NoxCacheRid* b = again->GetRidByName(nullptr, c->Name(r.NameOffset()));
    ASSERT_NE(b, nullptr) << c->Name(r.NameOffset());
    EXPECT_EQ(b->id, r.id);
    EXPECT_EQ(b->num_fields, r.num_fields);
    EXPECT_EQ(b->size, r.size);
  }
  EXPECT_GT(lumeRecords, 0u);
  // Refusals: no message, no RIDS, no record array.
  EXPECT_EQ(c->PackRecordDictionary(nullptr).errCode, 1);
  NoxMsg empty;
  EXPECT_EQ(c->UnPackRecordDictionary(&empty, &records).errCode, 1);
  NoxCache idle(4, &env.log, nullptr, nullptr);
  EXPECT_EQ(idle.PackRecordDictionary(&packed).errCode, 1);
}

}  // namespace

namespace {

// Death tests run in a child that runs the test afresh (the log and the
// caches of the fixture are the child's own).
struct ThreadsafeDeathTests {
  ThreadsafeDeathTests() : previous(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~ThreadsafeDeathTests() { GTEST_FLAG_SET(death_test_style, previous); }
  std::string previous;
};

const char* const kHoldingItems =
    "Unable to read NoxCache database into a cache holding items.\nIts dictionaries or options "
    "differ from those the\ncached items were stored with.\n";

TEST_F(DbTest, FileIntoACacheHoldingItemsKeepsThoseItemsValid) {
  // A file with other dictionaries must not take the tables from under the
  // items: walked and extracted afterwards, they are what they were. Run in
  // a child first, as a cache that lost its tables crashes in the walk.
  {
    ThreadsafeDeathTests style;
    EXPECT_EXIT(
        {
          NoxCache* c = populated();
          const std::string before = state(c);
          const int code = read(c, bareFile()).errCode;
          const bool same = state(c) == before;
          std::_Exit(code == 9 && same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  if (HasFailure()) return;
  NoxCache* c = populated();
  const std::string own = fileBytes(write(c, "own"));
  const std::string before = state(c);
  auto edited = [&](size_t at, uint32_t value, int width) {
    std::string s = own;
    if (width == 4)
      std::memcpy(&s[at], &value, 4);
    else
      s[at] = static_cast<char>(value);
    return s;
  };
  const size_t options = 24 + 28;
  const struct {
    const char* what;
    std::string bytes;
  } refused[] = {
      {"other dictionaries", bareFile()},
      {"marks not kept", edited(options + 30, 0, 1)},
      {"Tline in binary form", edited(options + 28, 0, 1)},
      {"Tline without field list", edited(options + 29, 0, 1)},
      {"other template hash size", edited(options + 4, 101, 4)},
      {"one name changed", edited(Layout(c).names + 1, 'X', 1)},
  };
  for (const auto& k : refused) {
    std::string text;
    EXPECT_EQ(read(c, k.bytes, &text).errCode, 9) << k.what;
    EXPECT_EQ(text, kHoldingItems) << k.what;
    EXPECT_EQ(state(c), before) << k.what;
  }
  // The cache's own file: the same dictionaries and options, so its items
  // take the places of the held ones, and the tables stay.
  NoxCacheFid* fids = c->fid_array;
  NoxCacheRid* rids = c->rid_array;
  std::string text;
  ASSERT_EQ(read(c, own, &text).errCode, 0) << text;
  EXPECT_EQ(c->fid_array, fids);
  EXPECT_EQ(c->rid_array, rids);
  EXPECT_EQ(c->ItemCount(), 4u);
  EXPECT_EQ(walk(c), 4u);
  uint32_t seen = 0;
  NoxCacheMsg item;
  for (NoxErr r = item.First(c); r.errCode == 0 || r.errCode == 5; r = item.Next()) {
    NoxCacheMsg copy, first;
    copy.Copy(&item);
    ASSERT_EQ(c->Find(item.subject, &first).errCode, r.errCode) << item.subject;
    EXPECT_EQ(extract(copy, -1), extract(first, -1)) << item.subject;
    ++seen;
  }
  EXPECT_EQ(seen, 4u);
  // Emptied, the cache takes any file again.
  EXPECT_EQ(deleteAll(c), 4u);
  ASSERT_EQ(read(c, bareFile(), &text).errCode, 0) << text;
  EXPECT_EQ(c->fid_count, 1u);
  EXPECT_EQ(c->rid_count, 0u);
}

TEST_F(DbTest, AFailedReadLeavesTheItemCountWhatIsLinked) {
  NoxCache* c = populated();
  const std::string good = fileBytes(write(c));
  const std::string noEnd = good.substr(0, good.size() - 80);  // every item, no end record
  // Into an empty cache: the file's items stay, counted, and the subject
  // limit counts from them.
  NoxCache* fresh = loader();
  fresh->SetMaxSubjectCount(6);
  EXPECT_EQ(read(fresh, noEnd).errCode, 9);
  expectCounted(fresh, 4, "no end record");
  NoxCacheMsg item;
  for (const char* s : {"N.1", "N.2"}) EXPECT_EQ(fresh->Insert(s, nullptr, &item).errCode, 0) << s;
  EXPECT_EQ(fresh->Insert("N.3", nullptr, &item).errCode, 12);
  EXPECT_EQ(walk(fresh), 6u);
  // Into a cache holding the file's items: cut anywhere among the items,
  // each read puts the items of its whole blocks in the places of the held
  // ones, and the count stays what a walk meets.
  NoxCache* loaded = loader();
  ASSERT_EQ(read(loaded, good).errCode, 0);
  const size_t items = Layout(c).items;
  for (size_t n = items; n < good.size(); n += 37) {
    ASSERT_EQ(read(loaded, good.substr(0, n)).errCode, 9) << n;
    ASSERT_EQ(loaded->ItemCount(), walk(loaded)) << n;
  }
  const uint32_t count = loaded->ItemCount();
  EXPECT_EQ(count, 4u);
  loaded->SetMaxSubjectCount(count + 1);
  EXPECT_EQ(loaded->Insert("N.1", nullptr, &item).errCode, 0);
  EXPECT_EQ(loaded->Insert("N.2", nullptr, &item).errCode, 12);
}

TEST_F(DbTest, MemoryCounterIsWhatTheCacheHolds) {
  NoxCache* src = populated();
  const std::string bytes = fileBytes(write(src));
  // One cache waiting for a database, one that built its own dictionaries
  // at activation (the file's replace them).
  NoxCache* fromDb = loader();
  NoxCache* built = env.make();
  built->SetMsgsHashSize(31);
  ASSERT_EQ(built->Activate(0, &env.records).errCode, 0);
  for (NoxCache* c : {fromDb, built}) {
    SCOPED_TRACE(c == fromDb ? "activated for a database" : "activated with dictionaries");
    std::string text;
    uint64_t held = 0;
    ASSERT_EQ(read(c, bytes, &text).errCode, 0) << text;
    EXPECT_EQ(walk(c, &held), 4u);
    EXPECT_EQ(msgCacheRow(c), held);
    ASSERT_EQ(read(c, bytes, &text).errCode, 0) << text;
    EXPECT_EQ(walk(c, &held), 4u);
    EXPECT_EQ(msgCacheRow(c), held);
    EXPECT_EQ(deleteAll(c), 4u);
    EXPECT_EQ(msgCacheRow(c), 0u);
    EXPECT_EQ(c->template_bytes, 0u);
  }
  // A limit that one load fills: emptied, the cache loads the file again.
  NoxCache* tight = loader();
  ASSERT_EQ(read(tight, bytes).errCode, 0);
  tight->SetMaxCacheSize(tight->cache_size);
  EXPECT_EQ(deleteAll(tight), 4u);
  std::string text;
  EXPECT_EQ(read(tight, bytes, &text).errCode, 0) << text;
  EXPECT_EQ(walk(tight), 4u);
}

}  // namespace

namespace {

// A file of `n` small self-described items, subjects R.0 .. R.<n-1>.
std::string fileOfItems(CacheEnv& env, uint32_t n) {
  NoxCache* c = env.make();
  EXPECT_EQ(c->SetMsgsHashSize(2 * n + 1).errCode, 0);
  EXPECT_EQ(c->Activate(0, &env.records).errCode, 0);
  NoxMsg m;
  m.Append("VOL", int32_t{7});
  NoxCacheMsg item;
  for (uint32_t i = 0; i < n; ++i)
    EXPECT_EQ(c->Insert(("R." + std::to_string(i)).c_str(), &m, &item).errCode, 0);
  const std::string path = env.tmp.file("many");
  Fd out(path, O_WRONLY | O_CREAT | O_TRUNC);
  char text[NOXCACHE_DB_ERRTEXT];
  EXPECT_EQ(c->Write(out.fd, text).errCode, 0) << text;
  return fileBytes(path);
}

}  // namespace

// Reading a file into a cache that holds its subjects replaces each held
// item; the work per item must not grow with the size of the read. The
// first read of the same file, into the empty cache, is the baseline: it
// links as many items and replaces none.
TEST_F(DbTest, ReadingOverHeldSubjectsTakesTimeLinearInTheItems) {
  constexpr uint32_t kItems = 16000;
  const std::string bytes = fileOfItems(env, kItems);
  auto c = std::make_unique<NoxCache>(4, &env.log, nullptr, nullptr);
  c->SetDataDictionary(&env.lume);
  c->SetTlineDictionary(&env.tline);
  c->SetMsgsHashSize(2 * kItems + 1);
  ASSERT_EQ(c->Activate(1, nullptr).errCode, 0);
  // The CPU time the read takes on this thread: unlike the time on the
  // clock, other programs on a busy machine do not stretch it, so the two
  // reads compare alike however loaded the machine is.
  auto cpuSeconds = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  auto timedRead = [&] {
    std::string text;
    const double start = cpuSeconds();
    EXPECT_EQ(read(c.get(), bytes, &text).errCode, 0) << text;
    const double s = cpuSeconds() - start;
    EXPECT_EQ(c->ItemCount(), kItems);
    return s;
  };
  const double first = timedRead();
  const double again = std::min(timedRead(), timedRead());
  EXPECT_EQ(walk(c.get()), kItems);
  NoxCacheMsg item;
  EXPECT_EQ(c->Find("R.0", &item).errCode, 0);
  EXPECT_EQ(c->Find(("R." + std::to_string(kItems - 1)).c_str(), &item).errCode, 0);
  // Replacing a held item costs about what linking it did; a search of the
  // read's items for every held one makes the second read tens of times
  // slower at this size.
  EXPECT_LT(again, 10 * first) << "first read of " << kItems << " items " << first
                               << " s of CPU, read over them " << again << " s";
}
