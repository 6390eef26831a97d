// Lookup and insertion by subject with the cache's limits, the item handle
// (binding, walking, deleting, moving), change marks and views, played the
// way the LUME3 engine uses them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bus/cache/CacheInternal.h"
#include "bus/cache/NoxCache.h"
#include "cache_test_util.h"

using namespace cache_test;

namespace {

// A self-describing message: a text, a 4-byte integer, a double and a
// nested message.
void fillQuote(NoxMsg& m, const char* name, int32_t volume, double bid) {
  m.Append("NAME", name);
  m.Append("VOL", volume);
  m.Append("PRICE", bid);
  NoxMsg sub;
  sub.Append("CCY", "EUR");
  m.Append("EXTRA", &sub);
}

class ItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = env.make();
    ASSERT_EQ(cache->Activate(0, &env.records).errCode, 0);
  }
  CacheEnv env;
  NoxCache* cache = nullptr;
  NoxCacheMsg item;
};

TEST(NoxCacheBase64, VectorsRoundTripAndShortOutput) {
  const char* cases[][2] = {
      {"abc", "cIVX"}, {"ab", "bEF"}, {"a", "aA"}, {"abcd", "dMfXaA"}, {"", ""}};
  for (const auto& k : cases) {
    char text[16];
    std::memset(text, 'Z', sizeof text);
    const uint32_t n = static_cast<uint32_t>(std::strlen(k[0]));
    NoxCacheMsg::TlineBase64Encode(text, sizeof text, reinterpret_cast<const unsigned char*>(k[0]),
                                   n);
    EXPECT_STREQ(text, k[1]) << k[0];
    unsigned char back[16];
    NoxCacheMsg::TlineBase64Decode(back, sizeof back, text,
                                   static_cast<uint32_t>(std::strlen(text)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), k[0]);
  }
  char small[3] = {'x', 'y', 'z'};
  NoxCacheMsg::TlineBase64Encode(small, 3, reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(small[0], 0);
  // Exactly the encoded length: no room for the NUL, none written.
  char exact[5] = {0, 0, 0, 0, 'Q'};
  NoxCacheMsg::TlineBase64Encode(exact, 4, reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(std::string(exact, 5), std::string("cIVXQ"));
}

TEST_F(ItemTest, DeltaProcessingWritesOnlyChanges) {
  NoxCacheMsg h;
  h.cache = cache;
  cache->delta_processing = 1;
  char slot[10] = {'A', 'B', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(h.DeltaProcessing(slot, "AB", 2, 10), 0);
  char abc[10] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'};
  EXPECT_EQ(h.DeltaProcessing(abc, "AB", 2, 10), 1);
  EXPECT_EQ(std::string(abc, 10), std::string("AB\0\0\0\0\0\0\0\0", 10));
  char cut[4] = {0, 0, 0, 0};
  EXPECT_EQ(h.DeltaProcessing(cut, "LONGER", 6, 4), 1);
  EXPECT_EQ(std::string(cut, 4), "LONG");
  EXPECT_EQ(h.DeltaProcessing(cut, "LONGER", 6, 4), 0);
  // The fast form writes a NUL after the value and in the last byte only.
  char fast[10];
  std::memset(fast, 'x', sizeof fast);
  EXPECT_EQ(h.FastDeltaProcessing(fast, "abc", 3, 10), 1);
  EXPECT_EQ(std::string(fast, 10), std::string("abc\0xxxxx\0", 10));
  EXPECT_EQ(h.FastDeltaProcessing(fast, "abc", 3, 10), 0);
  cache->delta_processing = 0;
  EXPECT_EQ(h.FastDeltaProcessing(fast, "abc", 3, 10), 1);
}

TEST_F(ItemTest, InsertCodesAndFind) {
  EXPECT_EQ(cache->Find("A.B.C", &item).errCode, 2);
  EXPECT_EQ(cache->Insert("A.B.C", nullptr, &item).errCode, 0);
  EXPECT_EQ(item.data_size, 0u);
  NoxCacheMsg found;
  EXPECT_EQ(cache->Find("A.B.C", &found).errCode, 5);  // bound, without data
  EXPECT_EQ(found.entry, item.entry);
  NoxMsg m;
  fillQuote(m, "ACME", 7, 1.5);
  EXPECT_EQ(cache->Insert("A.B.C", &m, &item).errCode, 5);
  EXPECT_EQ(cache->Insert("A.B.C", &m, &item).errCode, 4);
  EXPECT_EQ(cache->ItemCount(), 1u);
  EXPECT_EQ(cache->Find("A.B.C", &found).errCode, 0);
  EXPECT_EQ(found.data_type, NOXCACHE_DT_SELFDESC);
  // The user data is the caller's: zeroed at creation, kept by an overwrite.
  std::memcpy(found.UserData(), "\x01\x02\x03\x04", 4);
  EXPECT_EQ(cache->Insert("A.B.C", &m, &item).errCode, 4);
  EXPECT_EQ(std::memcmp(item.UserData(), "\x01\x02\x03\x04", 4), 0);
  // Refusals.
  EXPECT_EQ(cache->Find(nullptr, &found).errCode, 1);
  EXPECT_EQ(cache->Insert("X", &m, nullptr).errCode, 1);
  NoxCache* idle = env.make();
  EXPECT_EQ(idle->Find("A", &found).errCode, 10);
  EXPECT_EQ(idle->Insert("A", &m, &found).errCode, 10);
  // The located-entry form and the rebind.
  IntNoxCacheMsg at;
  EXPECT_EQ(cache->Find("A.B.C", at), 1);
  EXPECT_EQ(cache->Find("nope", at), 0);
  cache->Find("A.B.C", at);
  NoxCacheMsg rebound;
  EXPECT_EQ(at.setCacheMsg(&rebound).errCode, 0);
  EXPECT_EQ(rebound.entry, item.entry);
}

TEST_F(ItemTest, SelfDescribingImageRoundTrip) {
  NoxMsg m;
  fillQuote(m, "ACME", -7, 1.5);
  ASSERT_EQ(cache->Insert("S.1", &m, &item).errCode, 0);
  NoxMsg out;
  ASSERT_EQ(item.MsgDataNoxMsg(&out, nullptr).errCode, 0);
  EXPECT_EQ(item.result_format, NOXMSG_FMT_NATIVE);
  char* name = nullptr;
  int32_t vol = 0;
  double price = 0;
  char* ccy = nullptr;
  EXPECT_EQ(out.Get("NAME", name).errCode, 0);
  EXPECT_STREQ(name, "ACME");
  EXPECT_EQ(out.Get("VOL", vol).errCode, 0);
  EXPECT_EQ(vol, -7);
  EXPECT_EQ(out.Get("PRICE", price).errCode, 0);
  EXPECT_EQ(price, 1.5);
  EXPECT_EQ(out.Get("EXTRA.CCY", ccy).errCode, 0);
  EXPECT_STREQ(ccy, "EUR");
  // Every field of a first image is marked; a deltas view takes the marks.
  NoxCacheView deltas;
  deltas.deltas = 1;
  EXPECT_EQ(item.MsgDataNoxMsg(&out, &deltas).errCode, 0);
  EXPECT_EQ(out.Get("VOL", vol).errCode, 0);
  EXPECT_EQ(item.MsgDataNoxMsg(&out, &deltas).errCode, 0);
  EXPECT_NE(out.Get("VOL", vol).errCode, 0);
}

TEST_F(ItemTest, SelfDescribingUpdateReportsChanges) {
  NoxCache* c = env.make(EngineOptions{1});  // delta processing on
  ASSERT_EQ(c->Activate(0, &env.records).errCode, 0);
  NoxMsg m;
  fillQuote(m, "ACME", 7, 1.5);
  ASSERT_EQ(c->Insert("S.1", &m, &item).errCode, 0);
  NoxCacheView all;
  all.deltas = 1;
  NoxMsg drain;
  item.MsgDataNoxMsg(&drain, &all);  // consume the first image's marks

  NoxMsg up;
  up.Append("VOL", int32_t{8});
  up.Append("NAME", "ACME");
  up.Append("UNKNOWN", "x");
  NoxMsg changes;
  ASSERT_EQ(item.Update(&up, &changes).errCode, 0);
  uint8_t volChanged = 9, nameChanged = 9, unknown = 9;
  EXPECT_EQ(changes.Get("VOL", volChanged).errCode, 0);
  EXPECT_EQ(volChanged, 1);
  EXPECT_EQ(changes.Get("NAME", nameChanged).errCode, 0);
  EXPECT_EQ(nameChanged, 0);
  EXPECT_NE(changes.Get("UNKNOWN", unknown).errCode, 0);
  EXPECT_TRUE(
      env.logHas("Skipping update UNKNOWN (STRING/2)\nsince not in initial cached message."));
  NoxMsg out;
  ASSERT_EQ(item.MsgDataNoxMsg(&out, &all).errCode, 0);
  int32_t vol = 0;
  char* name = nullptr;
  EXPECT_EQ(out.Get("VOL", vol).errCode, 0);
  EXPECT_EQ(vol, 8);
  EXPECT_NE(out.Get("NAME", name).errCode, 0);  // unchanged: no mark
  // A nested change marks the enclosing field.
  NoxMsg up2, sub;
  sub.Append("CCY", "USD");
  up2.Append("EXTRA", &sub);
  ASSERT_EQ(item.Update(&up2, nullptr).errCode, 0);
  ASSERT_EQ(item.MsgDataNoxMsg(&out, &all).errCode, 0);
  char* ccy = nullptr;
  EXPECT_EQ(out.Get("EXTRA.CCY", ccy).errCode, 0);
  EXPECT_STREQ(ccy, "USD");
}

TEST_F(ItemTest, DeeplyNestedMessagesAreRefused) {
  NoxMsg deep;
  deep.Append("LEAF", "x");
  for (int i = 0; i < 40; ++i) {
    NoxMsg outer;
    outer.Append("N", &deep);
    deep.Copy(&outer);
  }
  EXPECT_EQ(cache->Insert("DEEP", &deep, &item).errCode, 12);
  EXPECT_EQ(cache->Find("DEEP", &item).errCode, 2);
}

struct Moves {
  int calls = 0;
  void* oldUser = nullptr;
  void* newUser = nullptr;
  NoxCacheMsg* item = nullptr;
  std::string subject;
};

TEST_F(ItemTest, OverwriteThatMovesTheEntryTellsTheUnlinkCallback) {
  Moves moves;
  cache->SetUnlinkCallback(
      [](const char* s, void* o, void* n, NoxCacheMsg* it, void* cl) {
        auto* mv = static_cast<Moves*>(cl);
        ++mv->calls;
        mv->oldUser = o;
        mv->newUser = n;
        mv->item = it;
        mv->subject = s;
        EXPECT_EQ(it->UserData(), n);  // the handle is consistent when told
      },
      &moves);
  NoxMsg small;
  small.Append("NAME", "A");
  ASSERT_EQ(cache->Insert("MOVE.ME", &small, &item).errCode, 0);
  void* before = item.UserData();
  NoxMsg big;
  big.Append("NAME", std::string(3000, 'x').c_str());
  ASSERT_EQ(cache->Insert("MOVE.ME", &big, &item).errCode, 4);
  if (item.UserData() != before) {
    EXPECT_EQ(moves.calls, 1);
    EXPECT_EQ(moves.oldUser, before);
    EXPECT_EQ(moves.newUser, item.UserData());
    EXPECT_EQ(moves.item, &item);
    EXPECT_EQ(moves.subject, "MOVE.ME");
  } else {
    EXPECT_EQ(moves.calls, 0);
  }
  NoxCacheMsg found;
  ASSERT_EQ(cache->Find("MOVE.ME", &found).errCode, 0);
  EXPECT_EQ(found.entry, item.entry);
  EXPECT_EQ(found.data_size, item.data_size);
}

TEST_F(ItemTest, PaddingAbsorbsGrowthAndDeleteTellsTheCallback) {
  cache->SetMsgPaddingSize(64);
  struct Calls {
    int n = 0;
    void* last = reinterpret_cast<void*>(1);
  } calls;
  cache->SetUnlinkCallback(
      [](const char*, void*, void* n, void* cl) {
        auto* c = static_cast<Calls*>(cl);
        ++c->n;
        c->last = n;
      },
      &calls);
  NoxMsg a;
  a.Append("NAME", "A");
  ASSERT_EQ(cache->Insert("PAD", &a, &item).errCode, 0);
  NoxCacheData* entry = item.entry;
  NoxMsg b;
  b.Append("NAME", std::string(40, 'b').c_str());
  ASSERT_EQ(cache->Insert("PAD", &b, &item).errCode, 4);
  EXPECT_EQ(item.entry, entry);
  EXPECT_EQ(calls.n, 0);
  const uint64_t before = cache->cache_size;
  const uint32_t allocated = item.entry->allocated;
  ASSERT_EQ(item.Delete().errCode, 0);
  EXPECT_EQ(calls.n, 1);
  EXPECT_EQ(calls.last, nullptr);
  EXPECT_EQ(cache->cache_size, before - allocated);
  EXPECT_EQ(cache->ItemCount(), 0u);
  EXPECT_EQ(item.Delete().errCode, 1);
  EXPECT_EQ(cache->Find("PAD", &item).errCode, 2);
}

TEST_F(ItemTest, LimitsRefuseWithCode12) {
  NoxMsg m;
  m.Append("NAME", "A");
  cache->SetMaxSubjectCount(1);
  ASSERT_EQ(cache->Insert("ONE", &m, &item).errCode, 0);
  EXPECT_EQ(cache->Insert("TWO", &m, &item).errCode, 12);
  EXPECT_TRUE(
      env.logHas("Unable to insert new message since cache is\nat configured maximum count of 1 "
                 "messages.\nSubject=TWO"));
  EXPECT_EQ(cache->Insert("ONE", &m, &item).errCode, 4);  // overwriting still works
  cache->SetMaxSubjectCount(100);

  cache->SetMaxMessageSize(4);
  EXPECT_EQ(cache->Insert("BIG", &m, &item).errCode, 12);
  EXPECT_TRUE(env.logHas("Unable to insert message since size ("));
  EXPECT_TRUE(env.logHas(")\nexceeds configured maximum of 4 bytes.\nSubject=BIG"));
  cache->SetMaxMessageSize(NOXCACHE_NO_LIMIT);

  cache->SetMaxCacheSize(cache->cache_size + 10);
  EXPECT_EQ(cache->Insert("FULL", &m, &item).errCode, 12);
  EXPECT_TRUE(env.logHas("Unable to insert new message since new cache\nsize "));
  EXPECT_TRUE(env.logHas("would exceed maximum size"));
  // A counter near the top of 64 bits: the sum wraps and is refused too.
  const uint64_t saved = cache->cache_size;
  cache->cache_size = UINT64_MAX - 5;
  env.clearLog();
  EXPECT_EQ(cache->Insert("WRAP", &m, &item).errCode, 12);
  EXPECT_TRUE(env.logHas("size 18446744073709551610+"));
  cache->cache_size = saved;
  EXPECT_EQ(cache->Find("FULL", &item).errCode, 2);  // nothing of a refused insert remains
  EXPECT_EQ(cache->ItemCount(), 1u);
}

TEST_F(ItemTest, WalkingBucketsRangesAndDeleteThenNext) {
  NoxCacheMsg walker;
  EXPECT_EQ(walker.First(cache).errCode, 7);
  EXPECT_EQ(walker.First(cache, cache->msg_hash_size + 1, cache->msg_hash_size + 5).errCode, 1);
  EXPECT_EQ(walker.First(cache, 0, 1).errCode, 2);  // empty range below the last bucket
  NoxMsg m;
  m.Append("NAME", "A");
  std::vector<std::string> subjects = {"W.1", "W.2", "W.3", "W.4", "W.5"};
  for (const auto& s : subjects) ASSERT_EQ(cache->Insert(s.c_str(), &m, &item).errCode, 0);
  std::vector<std::string> seen;
  for (NoxErr r = walker.First(cache); r.ok(); r = walker.Next()) seen.push_back(walker.subject);
  EXPECT_EQ(seen.size(), subjects.size());
  // Delete every item while walking: Next goes on after each delete.
  int deleted = 0;
  for (NoxErr r = walker.First(cache); r.ok(); r = walker.Next()) {
    ASSERT_EQ(walker.Delete().errCode, 0);
    ++deleted;
  }
  EXPECT_EQ(deleted, 5);
  EXPECT_EQ(cache->ItemCount(), 0u);
  EXPECT_EQ(walker.Next().errCode, 1);  // the walk is over: the handle is empty
}

TEST(NoxCacheChains, TwoSubjectsInOneBucket) {
  CacheEnv env;
  NoxCache* c = env.make();
  c->SetMsgsHashSize(1);
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  NoxMsg m;
  m.Append("NAME", "A");
  NoxCacheMsg item;
  ASSERT_EQ(c->Insert("FIRST", &m, &item).errCode, 0);
  ASSERT_EQ(c->Insert("SECOND", &m, &item).errCode, 0);
  NoxCacheMsg walker;
  ASSERT_EQ(walker.First(c).errCode, 0);
  EXPECT_STREQ(walker.subject, "SECOND");  // the later one heads the chain
  ASSERT_EQ(walker.Next().errCode, 0);
  EXPECT_STREQ(walker.subject, "FIRST");
  EXPECT_EQ(walker.Next().errCode, 7);
  EXPECT_EQ(c->Find("FIRST", &item).errCode, 0);
  EXPECT_EQ(c->Find("SECOND", &item).errCode, 0);
}

// Each subject lives in bucket Nox_StringHash(subject) modulo the bucket
// count, for small tables and for one large enough to take huge pages.
TEST(NoxCacheChains, BucketIsTheSubjectHashModuloTheTableSize) {
  CacheEnv env;
  for (uint32_t size : {2u, 79u, 100003u, 1000003u}) {
    NoxCache* c = env.make();
    c->SetMsgsHashSize(size);
    ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
    ASSERT_EQ(c->msg_hash_size, size);
    NoxMsg m;
    m.Append("NAME", "A");
    const std::vector<std::string> subjects = {"A", "SVC.EQ.9999990", "x.y.z", "\x7f\xff.long",
                                               std::string(200, 'Q')};
    NoxCacheMsg item;
    for (const auto& s : subjects) ASSERT_EQ(c->Insert(s.c_str(), &m, &item).errCode, 0);
    for (const auto& s : subjects) {
      const uint32_t bucket = Nox_StringHash(s.c_str()) % size;
      ASSERT_EQ(c->Find(s.c_str(), &item).errCode, 0) << s;
      EXPECT_EQ(item.bucket, bucket) << s << " in " << size;
      IntNoxCacheMsg located;
      EXPECT_EQ(c->Find(s.c_str(), located), 1);
      EXPECT_EQ(located.bucket, bucket);
      NoxCacheMsg walker;
      bool seen = false;
      for (NoxErr r = walker.First(c, bucket, bucket + 1); r.ok() && !seen; r = walker.Next())
        seen = walker.subject == s;
      EXPECT_TRUE(seen) << s << " in " << size;
    }
    EXPECT_EQ(c->Find("absent", &item).errCode, 2);
  }
}

// Six subjects with one Nox_StringHash value, so that they share a bucket in
// a table of any size.
const std::vector<std::string> kSameHash = {"SVC.EQ.5600",   "SVC.EQ.26008",  "SVC.EQ.36000",
                                            "SVC.EQ.200080", "SVC.EQ.210088", "SVC.EQ.300000"};

// The bucket of `expected` (newest first) holds exactly those entries in
// that order, its copies of the first entries and their tags are those
// entries' and it knows whether the chain goes on past them, and each subject
// is found through both look-ups and bound to its entry.
void expectBucket(NoxCache* c, uint32_t bucket, const std::vector<std::string>& expected,
                  const std::vector<std::string>& absent) {
  std::vector<std::string> walked;
  std::vector<NoxCacheData*> entries;
  NoxCacheMsg walker;
  for (NoxErr r = walker.First(c, bucket, bucket + 1); r.ok(); r = walker.Next()) {
    walked.push_back(walker.subject);
    entries.push_back(walker.entry);
  }
  ASSERT_EQ(walked, expected);
  const NoxCacheBucket& b = c->msg_hash[bucket];
  EXPECT_EQ(b.head, entries.empty() ? nullptr : entries[0]);
  for (uint32_t i = 0; i < NOXCACHE_BUCKET_AHEAD; ++i)
    EXPECT_EQ(b.ahead[i], i + 1 < entries.size() ? entries[i + 1] : nullptr) << i;
  for (uint32_t i = 0; i <= NOXCACHE_BUCKET_AHEAD; ++i)
    EXPECT_EQ(b.tag[i], i < walked.size() ? cachep::subjectTag(walked[i].c_str()) : 0) << i;
  EXPECT_EQ(b.more, entries.size() > NOXCACHE_BUCKET_AHEAD + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    NoxCacheMsg found;
    ASSERT_EQ(c->Find(expected[i].c_str(), &found).errCode, 0) << expected[i];
    EXPECT_EQ(found.entry, entries[i]);
    EXPECT_EQ(found.bucket, bucket);
    IntNoxCacheMsg located;
    ASSERT_EQ(c->Find(expected[i].c_str(), located), 1) << expected[i];
    EXPECT_EQ(located.entry, entries[i]);
    EXPECT_STREQ(located.subject, expected[i].c_str());
  }
  for (const std::string& s : absent) {
    NoxCacheMsg found;
    EXPECT_EQ(c->Find(s.c_str(), &found).errCode, 2) << s;
    IntNoxCacheMsg located;
    EXPECT_EQ(c->Find(s.c_str(), located), 0) << s;
  }
}

// Subjects of one hash value inserted, deleted at the head, second place,
// middle and tail, grown so that their entries move, and inserted again:
// after each step the bucket is the chain of the live subjects, newest
// first, and a database written and read back links the same subjects.
TEST(NoxCacheChains, BucketFollowsInsertsDeletesMovesAndReads) {
  CacheEnv env;
  NoxCache* c = env.make();
  c->SetMsgsHashSize(1009);
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  const std::vector<std::string>& s = kSameHash;
  for (const std::string& x : s) ASSERT_EQ(Nox_StringHash(x.c_str()), 0x82943d7u) << x;
  const uint32_t bucket = Nox_StringHash(s[0].c_str()) % c->msg_hash_size;
  NoxMsg small, big;
  small.Append("NAME", "A");
  big.Append("NAME", std::string(4000, 'b').c_str());
  enum Op { kInsert, kGrow, kDelete };
  struct Step {
    Op op;
    int subject;
    std::vector<int> after;  // the bucket afterwards, newest first
  };
  const Step steps[] = {
      {kInsert, 0, {0}},
      {kInsert, 1, {1, 0}},
      {kInsert, 2, {2, 1, 0}},
      {kInsert, 3, {3, 2, 1, 0}},
      {kInsert, 4, {4, 3, 2, 1, 0}},
      {kInsert, 5, {5, 4, 3, 2, 1, 0}},
      {kDelete, 5, {4, 3, 2, 1, 0}},  // the head
      {kDelete, 3, {4, 2, 1, 0}},     // the entry after the head
      {kDelete, 1, {4, 2, 0}},        // within the chain
      {kDelete, 0, {4, 2}},           // the tail
      {kGrow, 4, {4, 2}},             // the head moves
      {kGrow, 2, {4, 2}},             // the entry after it moves
      {kInsert, 3, {3, 4, 2}},
      {kGrow, 2, {3, 4, 2}},  // grown again: the tail moves
      {kInsert, 5, {5, 3, 4, 2}},
      {kDelete, 4, {5, 3, 2}},
      {kDelete, 5, {3, 2}},
      {kDelete, 2, {3}},
      {kDelete, 3, {}},
      {kInsert, 1, {1}},
      {kInsert, 0, {0, 1}},
  };
  int moves = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(&step - steps));
    NoxCacheMsg item;
    const char* subject = s[step.subject].c_str();
    if (step.op == kDelete) {
      ASSERT_EQ(c->Find(subject, &item).errCode, 0);
      ASSERT_EQ(item.Delete().errCode, 0);
    } else if (step.op == kGrow) {
      ASSERT_EQ(c->Find(subject, &item).errCode, 0);
      NoxCacheData* before = item.entry;
      big.Append("MORE", std::string(4000, 'm').c_str());
      ASSERT_EQ(c->Insert(subject, &big, &item).errCode, 4);
      if (item.entry != before) ++moves;
    } else {
      ASSERT_EQ(c->Insert(subject, &small, &item).errCode, 0);
    }
    std::vector<std::string> expected, absent;
    for (int i : step.after) expected.push_back(s[i]);
    for (const std::string& x : s)
      if (std::find(expected.begin(), expected.end(), x) == expected.end()) absent.push_back(x);
    expectBucket(c, bucket, expected, absent);
  }
  EXPECT_GT(moves, 0);  // at least one grown entry changed its address

  for (int i : {2, 3, 4, 5}) {
    NoxCacheMsg item;
    ASSERT_EQ(c->Insert(s[i].c_str(), &small, &item).errCode, 0);
  }
  const std::string path = env.tmp.file("chain.db");
  char text[NOXCACHE_DB_ERRTEXT] = "";
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  EXPECT_EQ(c->Write(out, text).errCode, 0) << text;
  ::close(out);
  NoxCache* back = new NoxCache(4, &env.log, nullptr, nullptr);
  std::unique_ptr<NoxCache> owner(back);
  back->SetDataDictionary(&env.lume);
  back->SetTlineDictionary(&env.tline);
  back->SetMsgsHashSize(1009);
  ASSERT_EQ(back->Activate(1, nullptr).errCode, 0);
  const int in = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  EXPECT_EQ(back->Read(in, text).errCode, 0) << text;
  ::close(in);
  // Reading links each item at the head of its chain: the written order
  // comes back reversed.
  expectBucket(back, bucket, {s[1], s[0], s[2], s[3], s[4], s[5]}, {});
}

// Ten subjects of one hash value, two of which (104389 and 1123810) also share
// their tag, inserted, deleted, grown and inserted again in a fixed
// pseudo-random order: each of the first places of the bucket and the walk
// past them hold either of the pair, and after every step the bucket is the
// chain of the live subjects, newest first, and no subject is answered with
// its twin's entry.
TEST(NoxCacheChains, SubjectsSharingHashAndTagAreToldApart) {
  CacheEnv env;
  NoxCache* c = env.make();
  c->SetMsgsHashSize(1009);
  ASSERT_EQ(c->Activate(0, nullptr).errCode, 0);
  std::vector<std::string> s;
  for (int n : {2743, 47430, 57438, 104389, 114381, 404308, 414300, 504388, 514380, 1123810})
    s.push_back("SVC.EQ." + std::to_string(n));
  for (const std::string& x : s) ASSERT_EQ(Nox_StringHash(x.c_str()), 0x92b33e7u) << x;
  ASSERT_EQ(cachep::subjectTag(s[3].c_str()), cachep::subjectTag(s[9].c_str()));
  const uint32_t bucket = Nox_StringHash(s[0].c_str()) % c->msg_hash_size;
  NoxMsg small, big;
  small.Append("NAME", "A");
  std::vector<int> model;  // live subjects, newest first
  uint32_t rng = 1;
  int moves = 0;
  bool bothCopied = false, bothWalked = false;  // the twins' places seen
  for (int step = 0; step < 120; ++step) {
    rng = rng * 1103515245u + 12345u;
    const int i = static_cast<int>((rng >> 16) % s.size());
    const auto at = std::find(model.begin(), model.end(), i);
    SCOPED_TRACE("step " + std::to_string(step) + " subject " + s[i]);
    NoxCacheMsg item;
    // A live subject is grown, deleted or only looked up, one time in three
    // each, so that the chain holds about eight of the ten.
    const uint32_t op = (rng >> 8) % 3;
    if (at == model.end()) {
      ASSERT_EQ(c->Insert(s[i].c_str(), &small, &item).errCode, 0);
      model.insert(model.begin(), i);
    } else if (op == 0) {
      ASSERT_EQ(c->Find(s[i].c_str(), &item).errCode, 0);
      NoxCacheData* before = item.entry;
      big.Append("MORE", std::string(1000, 'm').c_str());
      ASSERT_EQ(c->Insert(s[i].c_str(), &big, &item).errCode, 4);
      if (item.entry != before) ++moves;
    } else if (op == 1) {
      ASSERT_EQ(c->Find(s[i].c_str(), &item).errCode, 0);
      ASSERT_EQ(item.Delete().errCode, 0);
      model.erase(at);
    }
    const auto first = std::find(model.begin(), model.end(), 3);
    const auto second = std::find(model.begin(), model.end(), 9);
    if (first != model.end() && second != model.end()) {
      const auto near = static_cast<ptrdiff_t>(std::min(first, second) - model.begin());
      const auto far = static_cast<ptrdiff_t>(std::max(first, second) - model.begin());
      bothCopied = bothCopied || far <= static_cast<ptrdiff_t>(NOXCACHE_BUCKET_AHEAD);
      bothWalked = bothWalked || near > static_cast<ptrdiff_t>(NOXCACHE_BUCKET_AHEAD);
    }
    std::vector<std::string> expected, absent;
    for (int x : model) expected.push_back(s[x]);
    for (size_t x = 0; x < s.size(); ++x)
      if (std::find(model.begin(), model.end(), static_cast<int>(x)) == model.end())
        absent.push_back(s[x]);
    expectBucket(c, bucket, expected, absent);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(moves, 0);
  // The pair was met both among the bucket's copies and past them, where the
  // walk decides.
  EXPECT_TRUE(bothCopied);
  EXPECT_TRUE(bothWalked);
}

TEST_F(ItemTest, AnsiPageDataIsAlignedFromTheSubject) {
  std::string page = "\x1b[1;1HHELLO WORLD";
  for (const char* subject : {"abc", "abcd", "abcde", "abcdef"}) {
    NoxMsg m;
    m.given_length = static_cast<uint32_t>(page.size());
    ASSERT_EQ(m.UnPack(nullptr, nullptr, &page[0], NOXMSG_TYPE_ANSI).errCode, 0);
    ASSERT_EQ(cache->Insert(subject, &m, &item).errCode, 0) << subject;
    EXPECT_EQ((item.data_start - item.subject) % 4, 0) << subject;
    EXPECT_EQ(item.data_type, NOXCACHE_DT_ANSI);
    NoxMsg out;
    ASSERT_EQ(item.MsgDataNoxMsg(&out, nullptr).errCode, 0);
    char* row = nullptr;
    EXPECT_EQ(out.Get("ROW_1", row).errCode, 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::string(row).substr(0, 11), "HELLO WORLD");
  }
  // A page update of a message item is refused.
  NoxMsg plain;
  plain.Append("NAME", "x");
  ASSERT_EQ(cache->Insert("PLAIN", &plain, &item).errCode, 0);
  NoxMsg up;
  up.given_length = static_cast<uint32_t>(page.size());
  ASSERT_EQ(up.UnPack(nullptr, nullptr, &page[0], NOXMSG_TYPE_ANSI).errCode, 0);
  EXPECT_EQ(item.UpdateANSIPage(&up).errCode, 1);
  EXPECT_TRUE(
      env.logHas("Attempting to apply ANSI page update to data that is not cached in ANSI page "
                 "format\nSubject=PLAIN : Cache Format id : 0"));
}

TEST_F(ItemTest, MarksThroughViews) {
  NoxMsg m;
  fillQuote(m, "ACME", 7, 1.5);
  ASSERT_EQ(cache->Insert("V", &m, &item).errCode, 0);
  EXPECT_EQ(item.SetDeltas(nullptr).errCode, 1);
  EXPECT_EQ(item.ClearDeltas(nullptr).errCode, 1);
  NoxCacheView names;
  NoxMsg pick;
  pick.Append("VOL", int32_t{0});
  ASSERT_EQ(names.FromNoxMsg(cache, &pick).errCode, 0);
  NoxCacheView everything;
  ASSERT_EQ(item.ClearDeltas(&everything).errCode, 0);
  ASSERT_EQ(item.SetDeltas(&names).errCode, 0);
  NoxCacheView deltas;
  deltas.deltas = 1;
  NoxMsg out;
  ASSERT_EQ(item.MsgDataNoxMsg(&out, &deltas).errCode, 0);
  int32_t vol = 0;
  char* name = nullptr;
  EXPECT_EQ(out.Get("VOL", vol).errCode, 0);
  EXPECT_NE(out.Get("NAME", name).errCode, 0);
  // Without delta fids the marks do nothing.
  NoxCache* plain = new NoxCache(4, &env.log, nullptr, nullptr);
  ASSERT_EQ(plain->Activate(0, nullptr).errCode, 0);
  NoxCacheMsg other;
  ASSERT_EQ(plain->Insert("V", &m, &other).errCode, 0);
  EXPECT_EQ(other.SetDeltas(&everything).errCode, 0);
  delete plain;
}

TEST_F(ItemTest, ViewsFromIdsNamesAndIntersections) {
  NoxCacheView v;
  // 249 fields fit; the 250th empties the view.
  std::vector<uint16_t> ids(249, 22);
  ASSERT_EQ(v.FromLume(cache, ids.data(), 249).errCode, 0);
  EXPECT_EQ(v.count, 249);
  ids.push_back(25);
  EXPECT_EQ(v.FromLume(cache, ids.data(), 250).errCode, 16);
  EXPECT_EQ(v.count, 0);
  EXPECT_EQ(v.overflow, 1);
  // Tline ids: -2 maps, -3 and 9999 do not.
  const int16_t tl[] = {-2, -3, 9999, 22};
  ASSERT_EQ(v.FromTline(cache, tl, 4).errCode, 0);
  EXPECT_EQ(v.count, 2);
  EXPECT_EQ(v.overflow, 0);
  EXPECT_EQ(v.entries[0].fid, cache->FidIndex(cache->TlineFid(-2)));
  // A name with a LUME and a Tline field adds both.
  NoxMsg names;
  names.Append("LAST", "x");
  ASSERT_EQ(v.FromNoxMsg(cache, &names).errCode, 0);
  EXPECT_EQ(v.count, 2);
  NoxCacheView other;
  const uint16_t lume[] = {6};
  other.FromLume(cache, lume, 1);
  NoxCacheView cut;
  ASSERT_EQ(cut.FromIntersection(cache, &names, &other).errCode, 0);
  EXPECT_EQ(cut.count, 1);
  EXPECT_EQ(cut.entries[0].fid, cache->FidIndex(cache->LumeFid(6)));
  NoxCacheView a, b;
  EXPECT_EQ(a.Matches(&b), 1u);
  EXPECT_EQ(a.Matches(nullptr), 0u);
  EXPECT_EQ(v.Matches(&other), 0u);
  EXPECT_EQ(v.FromLume(nullptr, lume, 1).errCode, 1);
  NoxCache* idle = env.make();
  EXPECT_EQ(v.FromLume(idle, lume, 1).errCode, 10);
}

}  // namespace
