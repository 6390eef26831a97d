// Permission locks byte for byte: building, comparing, combining, and the
// run-length UVP form.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "entitlement/lib/voskInternal.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes getLock(int service, char op, std::vector<uint32_t> es, int* rc = nullptr,
              VoskErrorRecord* err = nullptr) {
  VOSK_PE_LIST l{op, uint16_t(es.size()), es.data()};
  unsigned char* out = nullptr;
  int len = 0;
  VoskErrorRecord e{};
  int r = VOSK_GetLock(service, &l, &out, &len, err ? err : &e);
  if (rc) *rc = r;
  if (r != 0) return {};
  Bytes b(out, out + len);
  free(out);
  return b;
}

TEST(VoskLocks, BuildPeLocks) {
  struct Row {
    int line;
    int service;
    char op;
    std::vector<uint32_t> es;
    Bytes want;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, 1, '&', {}, {0x03, 0x00, 0x01, 0xC0}},
    {__LINE__, 1, '&', {5}, {0x03, 0x00, 0x01, 0x5C}},
    {__LINE__, 258, '|', {1, 23}, {0x03, 0x01, 0x02, 0x1B, 0x23, 0xC0}},
    {__LINE__, 1, '&', {7, 7}, {0x03, 0x00, 0x01, 0x7C}},
    {__LINE__, 513, '&', {12, 345, 6789}, {0x03, 0x02, 0x01, 0x12, 0xA3, 0x45, 0xA6, 0x78, 0x9C}},
    {__LINE__, 1, '|', {1, 1, 2}, {0x03, 0x00, 0x01, 0x1B, 0x2C}},
    {__LINE__, 1, '&', {4294967295u}, {0x03, 0x00, 0x01, 0x42, 0x94, 0x96, 0x72, 0x95, 0xC0}},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(getLock(r.service, r.op, r.es), r.want);
    // The caller's buffer: exactly the size works, one byte less does not.
    VOSK_PE_LIST l{r.op, uint16_t(r.es.size()), r.es.data()};
    Bytes buf(r.want.size() + 4, 0xEE);
    unsigned char* p = buf.data();
    int len = int(r.want.size());
    VoskErrorRecord e{};
    ASSERT_EQ(VOSK_GetLock(r.service, &l, &p, &len, &e), 0);
    EXPECT_EQ(len, int(r.want.size()));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), r.want);
    EXPECT_EQ(buf[r.want.size()], 0xEE);
    len = int(r.want.size()) - 1;
    EXPECT_EQ(VOSK_GetLock(r.service, &l, &p, &len, &e), -1);
    EXPECT_EQ(e.code, VOSK_ERR_LOCK_BUFFER);
  }
}

TEST(VoskLocks, BuildRefusals) {
  int rc = 0;
  VoskErrorRecord e{};
  EXPECT_TRUE(getLock(1, '+', {1}, &rc, &e).empty());
  EXPECT_EQ(e.code, VOSK_ERR_BAD_OPERATOR);
  EXPECT_TRUE(getLock(1, '&', {5, 3}, &rc, &e).empty());
  EXPECT_EQ(e.code, VOSK_ERR_NOT_ORDERED);
  unsigned char* out = nullptr;
  int len = 0;
  EXPECT_EQ(VOSK_GetLockV4(1, nullptr, &out, &len, &e), -1);
  EXPECT_EQ(e.code, VOSK_ERR_NULL_ARG);
}

TEST(VoskLocks, ExpressionLock) {
  unsigned char* out = nullptr;
  int len = 0;
  VoskErrorRecord e{77, 1};
  ASSERT_EQ(VOSK_GetLockV4(258, "1&2", &out, &len, &e), 0);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0x04, 0x01, 0x02, '1', '&', '2', 0xC0}));
  EXPECT_EQ(e.code, 77);  // success leaves the record as it was
  free(out);
}

TEST(VoskLocks, CompareIsByBytes) {
  VoskErrorRecord e{};
  const Bytes a = {0x03, 0x00, 0x01, 0x1A, 0x2C};
  const Bytes b = {0x03, 0x00, 0x01, 0x2A, 0x1C};  // same meaning, other order
  EXPECT_EQ(VOSK_CmpLock(a.data(), 5, a.data(), 5, &e), 0);
  EXPECT_EQ(VOSK_CmpLock(a.data(), 5, b.data(), 5, &e), 1);
  EXPECT_EQ(VOSK_CmpLock(a.data(), 5, a.data(), 4, &e), 1);
  EXPECT_EQ(VOSK_CmpLock(nullptr, 0, nullptr, 0, &e), 0);
}

Bytes combine(const std::vector<Bytes>& locks, int* rc = nullptr, VoskErrorRecord* err = nullptr) {
  std::vector<VOSK_LOCK_ENTRY> l;
  for (const Bytes& b : locks) l.push_back(VOSK_LOCK_ENTRY{0, 0, b.data(), int(b.size())});
  l.push_back(VOSK_LOCK_ENTRY{0, 0, nullptr, 0});
  unsigned char* out = nullptr;
  int len = 0;
  VoskErrorRecord e{};
  int r = VOSK_CsLock(0, 0, &out, &len, l.data(), err ? err : &e);
  if (rc) *rc = r;
  if (r != 0) return {};
  Bytes res(out, out + len);
  free(out);
  return res;
}

TEST(VoskLocks, CombinePeLocks) {
  struct Row {
    int line;
    std::vector<Bytes> in;
    Bytes want;
  };
  const Bytes s1e5 = {0x03, 0x00, 0x01, 0x5C};
  const Bytes s2e6 = {0x03, 0x00, 0x02, 0x6C};
  // clang-format off
  const Row rows[] = {
    {__LINE__, {s1e5, s2e6}, {0x03, 0x00, 0x01, 0x5D, 0x00, 0x02, 0x6C}},
    {__LINE__, {s2e6, s1e5}, {0x03, 0x00, 0x01, 0x5D, 0x00, 0x02, 0x6C}},  // order does not matter
    {__LINE__, {{0x03, 0x00, 0x01, 0x1A, 0x2C}, {0x03, 0x00, 0x01, 0x3C}}, {0x03, 0x00, 0x01, 0x1A, 0x2A, 0x3C}},
    {__LINE__, {{0x03, 0x00, 0x01, 0x1B, 0x2C}, {0x03, 0x00, 0x01, 0x1C}}, {0x03, 0x00, 0x01, 0x1C}},   // absorption
    {__LINE__, {{0x03, 0x00, 0x01, 0x1A, 0x2C}, {0x03, 0x00, 0x01, 0x1A, 0x2C}}, {0x03, 0x00, 0x01, 0x1A, 0x2C}},  // A with A
    {__LINE__, {{0x03, 0x00, 0x01, 0xC0}, {0x03, 0x00, 0x01, 0x7C}}, {0x03, 0x00, 0x01, 0x7C}},  // empty takes the other
    // One lock runs out while the other has two more sections: every service
    // id starts on a byte boundary, whichever half the marker took.
    {__LINE__, {{0x03, 0x00, 0x01, 0x12, 0xC0}, {0x03, 0x00, 0x02, 0x3D, 0x00, 0x03, 0x45, 0xC0}},
               {0x03, 0x00, 0x01, 0x12, 0xD0, 0x00, 0x02, 0x3D, 0x00, 0x03, 0x45, 0xC0}},
    {__LINE__, {{0x03, 0x00, 0x05, 0x1C}, {0x03, 0x00, 0x02, 0x3D, 0x00, 0x03, 0x45, 0xC0}},
               {0x03, 0x00, 0x02, 0x3D, 0x00, 0x03, 0x45, 0xD0, 0x00, 0x05, 0x1C}},
    {__LINE__, {s1e5, {0x02, 0x84, 0xFF}}, s1e5},  // a UVP lock takes no part
    {__LINE__, {{0x03, 0x00, 0x09, 0x1A, 0x2C}}, {0x03, 0x00, 0x09, 0x1A, 0x2C}},  // single copied
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(combine(r.in), r.want);
  }
}

TEST(VoskLocks, CombineRefusals) {
  int rc = 0;
  VoskErrorRecord e{};
  combine({{0x03, 0x00, 0x01, 0x5C}, {0x04, 0x00, 0x01, '1', 0xC0}}, &rc, &e);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(e.code, VOSK_ERR_V4_COMBINE);
  combine({{0x09, 1, 2}}, &rc, &e);
  EXPECT_EQ(e.code, VOSK_ERR_NO_LOCKS);
  combine({{0x03, 0x00, 0x01, 0x5C}, {0x03, 0x00, 0x01, 0x55}}, &rc, &e);  // no end marker
  EXPECT_EQ(e.code, VOSK_ERR_BAD_LOCK_LENGTH);
  unsigned char* out = nullptr;
  int len = 0;
  EXPECT_EQ(VOSK_CsLock(0, 0, &out, &len, nullptr, &e), -1);
  EXPECT_EQ(e.code, VOSK_ERR_NO_LOCKS);
}

TEST(VoskLocks, UvpCompressExpandAndCombine) {
  VoskErrorRecord e{};
  unsigned char block[132];
  memset(block, 0xFF, sizeof block);
  unsigned char* out = nullptr;
  int len = 0;
  ASSERT_EQ(VOSK_lock_compress(block, 132, &out, &len, &e), 0);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0x02, 0x84, 0xFF}));
  free(out);
  block[0] = 0x80;
  memset(block + 1, 0, 131);
  out = nullptr;
  ASSERT_EQ(VOSK_lock_compress(block, 132, &out, &len, &e), 0);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0x02, 0x01, 0x80, 0x83, 0x00}));
  free(out);
  for (int i = 0; i < 132; ++i) block[i] = uint8_t(i);  // no two neighbours equal
  out = nullptr;
  ASSERT_EQ(VOSK_lock_compress(block, 132, &out, &len, &e), 0);
  ASSERT_EQ(len, 134);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0x84);
  unsigned char back[132];
  ASSERT_EQ(VOSK_lock_uncompress(out, len, back, &e), 0);
  EXPECT_EQ(memcmp(back, block, 132), 0);
  free(out);
  unsigned char small[10];
  unsigned char* sp = small;
  len = 10;
  EXPECT_EQ(VOSK_lock_compress(block, 132, &sp, &len, &e), -1);
  EXPECT_EQ(e.code, VOSK_ERR_SMALL_BUFFER);
  EXPECT_EQ(len, 134);
  EXPECT_EQ(VOSK_lock_compress(block, 131, &out, &len, &e), -1);
  EXPECT_EQ(e.code, VOSK_ERR_BAD_FORMAT);

  struct Row {
    int line;
    Bytes lock;
    bool ok;
  };
  const Row rows[] = {
      {__LINE__, {0x02, 0x84, 0xFF}, true},
      {__LINE__, {0x02, 0x84, 0xFF, 0x00}, false},  // bytes left over
      {__LINE__, {0x02, 0x84}, false},              // count without value
      {__LINE__, {0x02, 0x83, 0xFF}, false},        // short of 132
      {__LINE__, {0x02, 0x85, 0xFF}, false},        // past 132
      {__LINE__, {0x01, 0x85, 0xFF}, false},        // literal past 132
      {__LINE__, {0x03, 0x84, 0xFF}, false},        // not a UVP lock
      {__LINE__, {0x02}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(VOSK_lock_uncompress(r.lock.data(), int(r.lock.size()), back, &e), r.ok ? 0 : -1);
    if (!r.ok) {
      EXPECT_EQ(e.code, VOSK_ERR_BAD_FORMAT);
    }
  }
  // UVP locks combine with AND.
  Bytes a = {0x02, 0x01, 0x0F, 0x83, 0xFF};
  Bytes b = {0x02, 0x01, 0xF1, 0x83, 0x00};
  EXPECT_EQ(combine({a, b}), (Bytes{0x02, 0x01, 0x01, 0x83, 0x00}));
  int rc = 0;
  combine({a, {0x02, 0x01}}, &rc, &e);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(e.code, VOSK_ERR_BAD_FORMAT);
}

TEST(VoskLocks, ParsedClauses) {
  Bytes l = {0x03, 0x02, 0x01, 0x12, 0xB3, 0xA4, 0xD0, 0x00, 0x07, 0xC0};
  std::vector<vosk::PeSection> s;
  ASSERT_TRUE(vosk::parsePeLock(l.data(), l.size(), &s));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].serviceId, 513);
  ASSERT_EQ(s[0].clauses.size(), 2u);
  EXPECT_EQ(s[0].clauses[0].entities, (std::vector<uint32_t>{12, 3}));
  EXPECT_EQ(s[0].clauses[1].entities, (std::vector<uint32_t>{4}));
  EXPECT_EQ(s[1].serviceId, 7);
  EXPECT_TRUE(s[1].clauses.empty());
  for (size_t cut = 0; cut < l.size(); ++cut) {
    std::vector<vosk::PeSection> t;
    EXPECT_FALSE(vosk::parsePeLock(l.data(), cut, &t)) << cut;
  }
}

// What the in-place reader yields, in the parsed form, or nothing when it
// finds the lock malformed.
bool readInPlace(const Bytes& l, size_t length, std::vector<vosk::PeSection>* out) {
  bool valid = vosk::PeLockReader::valid(l.data(), length);
  vosk::PeLockReader r(l.data(), length);
  uint16_t sid = 0;
  while (r.nextSection(&sid)) {
    vosk::PeSection s;
    s.serviceId = sid;
    while (r.nextClause()) {
      vosk::PeClause c;
      uint32_t e = 0;
      while (r.nextEntity(&e)) c.entities.push_back(e);
      s.clauses.push_back(c);
    }
    out->push_back(s);
  }
  EXPECT_EQ(valid, r.ended() && !r.bad());
  return valid;
}

TEST(VoskLocks, InPlaceReaderAgreesWithParse) {
  // Nibbles after the version byte: 4 of service, then digits, A '&', B '|',
  // D next section (padded to the byte), C end.
  const std::vector<Bytes> locks = {
      {0x03, 0x02, 0x01, 0x12, 0xB3, 0xA4, 0xD0, 0x00, 0x07, 0xC0},  // two sections
      {0x03, 0x00, 0x07, 0xAA, 0x1C},                                // empty clauses
      {0x03, 0x00, 0x07, 0xB1, 0xBB, 0x2B, 0xC0},                    // stray separators
      {0x03, 0x00, 0x07, 0x1D, 0x00, 0x08, 0x2D, 0x00, 0x09, 0xC0},  // odd section ends
      {0x03, 0x00, 0x07, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9C},        // long entity
      {0x03, 0x00, 0x07, 0x12},                                      // no end marker
  };
  for (size_t k = 0; k < locks.size(); ++k) {
    const Bytes& l = locks[k];
    for (size_t cut = 0; cut <= l.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "lock " << k << " cut " << cut);
      std::vector<vosk::PeSection> parsed, read;
      bool ok = vosk::parsePeLock(l.data(), cut, &parsed);
      EXPECT_EQ(readInPlace(l, cut, &read), ok);
      if (!ok) continue;
      ASSERT_EQ(read.size(), parsed.size());
      for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].serviceId, parsed[i].serviceId);
        ASSERT_EQ(read[i].clauses.size(), parsed[i].clauses.size());
        for (size_t j = 0; j < read[i].clauses.size(); ++j)
          EXPECT_EQ(read[i].clauses[j].entities, parsed[i].clauses[j].entities);
      }
    }
  }
}

TEST(VoskLocks, InPlaceReaderSkipsWhatALoopLeaves) {
  // 513: (12|3) & 4, then 7: 5
  Bytes l = {0x03, 0x02, 0x01, 0x12, 0xB3, 0xA4, 0xD0, 0x00, 0x07, 0x5C};
  vosk::PeLockReader r(l.data(), l.size());
  uint16_t sid = 0;
  uint32_t e = 0;
  ASSERT_TRUE(r.nextSection(&sid));
  EXPECT_EQ(sid, 513);
  ASSERT_TRUE(r.nextClause());
  ASSERT_TRUE(r.nextEntity(&e));
  EXPECT_EQ(e, 12u);
  ASSERT_TRUE(r.nextClause());  // the rest of the first clause is skipped
  ASSERT_TRUE(r.nextEntity(&e));
  EXPECT_EQ(e, 4u);
  r = vosk::PeLockReader(l.data(), l.size());
  ASSERT_TRUE(r.nextSection(&sid));
  ASSERT_TRUE(r.nextClause());
  ASSERT_TRUE(r.nextSection(&sid));  // the rest of the first section is skipped
  EXPECT_EQ(sid, 7);
  ASSERT_TRUE(r.nextClause());
  ASSERT_TRUE(r.nextEntity(&e));
  EXPECT_EQ(e, 5u);
  EXPECT_FALSE(r.nextEntity(&e));
  EXPECT_FALSE(r.nextClause());
  EXPECT_FALSE(r.nextSection(&sid));
  EXPECT_TRUE(r.ended());
  EXPECT_FALSE(r.bad());
}

}  // namespace
