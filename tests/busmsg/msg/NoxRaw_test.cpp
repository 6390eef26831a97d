// The bounded field readers of bus (Qz) messages and xrep records, and the
// xrep name hashes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "busmsg/qz/NoxQzWalk.h"
#include "busmsg/xrep/NoxXRepWalk.h"

using namespace qmx::nox;

namespace {

using Bytes = std::vector<unsigned char>;

void append(Bytes& b, std::initializer_list<int> bytes) {
  for (int v : bytes) b.push_back(static_cast<unsigned char>(v));
}
void appendBe32(Bytes& b, uint32_t v) {
  append(b, {int(v >> 24), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
}
void appendText(Bytes& b, const std::string& s, bool nul = true) {
  b.insert(b.end(), s.begin(), s.end());
  if (nul) b.push_back(0);
}

// ---- bus message fields ---------------------------------------------------

struct QzRow {
  int line;
  Bytes field;
  bool ok;
  const char* name;  // expected name, null for none
  uint8_t busType;
  size_t dataOffset;  // from the field's start
  uint32_t size;
};

Bytes filled(Bytes head, size_t n, unsigned char v = 'x') {
  head.insert(head.end(), n, v);
  return head;
}

TEST(NoxRawQz, ReadsEveryLayoutAndRefusesWhatDoesNotFit) {
  const QzRow rows[] = {
      // no name: the bus type follows the zero name length
      {__LINE__, {0, 8, 3, 'a', 'b', 0}, true, nullptr, 8, 3, 3},
      // named INT of 4 bytes
      {__LINE__, {2, 'A', 0, 11, 4, 0, 0, 0, 5}, true, "A", 11, 5, 4},
      // "y": a 300-byte string, the long size 302 counting its own two bytes
      {__LINE__, filled({0, 8, 121, 0x01, 0x2E}, 300), true, nullptr, 8, 5, 300},
      // "y" for bus type 2: data starts at the length bytes, size as given
      {__LINE__, {0, 2, 121, 0x00, 0x04, 'p', 'q'}, true, nullptr, 2, 3, 4},
      // "z" for a nested message: data starts at its own 4-byte size
      {__LINE__, {0, 1, 122, 0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA}, true, nullptr, 1, 3, 8},
      // "z" for bus type 32: the same
      {__LINE__, {0, 32, 122, 0, 0, 0, 5, 7}, true, nullptr, 32, 3, 5},
      // "z" for an opaque type 3: the size counts its four bytes
      {__LINE__, {0, 3, 122, 0, 0, 0, 6, 7, 8}, true, nullptr, 3, 7, 2},
      // zero-sized data
      {__LINE__, {0, 8, 0}, true, nullptr, 8, 3, 0},

      {__LINE__, {}, false, nullptr, 0, 0, 0},                       // nothing
      {__LINE__, {5, 'a', 'b', 0}, false, nullptr, 0, 0, 0},         // name past the end
      {__LINE__, {2, 'A', 'B', 8, 0}, false, nullptr, 0, 0, 0},      // name without its NUL
      {__LINE__, {0, 8}, false, nullptr, 0, 0, 0},                   // size mark missing
      {__LINE__, {0, 8, 121, 0x01}, false, nullptr, 0, 0, 0},        // long size cut off
      {__LINE__, {0, 8, 121, 0x00, 0x01}, false, nullptr, 0, 0, 0},  // long size below 2
      {__LINE__, {0, 8, 122, 0, 0, 0, 3}, false, nullptr, 0, 0, 0},  // long size below 4
      {__LINE__, {0, 8, 5, 'a', 'b'}, false, nullptr, 0, 0, 0},      // data past the end
      {__LINE__, {0, 1, 122, 0xFF, 0xFF, 0xFF, 0xFF}, false, nullptr, 0, 0, 0},  // huge size
      {__LINE__, {0, 2, 121, 0x00, 0x05, 'p', 'q'}, false, nullptr, 0, 0, 0},    // type 2 past the
                                                                                 // end
  };
  for (const QzRow& r : rows) {
    SCOPED_TRACE(r.line);
    noxraw::QzField f{};
    const unsigned char* begin = r.field.data();
    const unsigned char* end = begin + r.field.size();
    ASSERT_EQ(noxraw::readQzField(begin, end, &f), r.ok);
    if (!r.ok) continue;
    if (r.name == nullptr) {
      EXPECT_EQ(f.name, nullptr);
      EXPECT_EQ(f.nameLength, 0u);
    } else {
      EXPECT_STREQ(reinterpret_cast<const char*>(f.name), r.name);
      EXPECT_EQ(f.nameLength, std::string(r.name).size() + 1);
    }
    EXPECT_EQ(f.busType, r.busType);
    EXPECT_EQ(f.data, begin + r.dataOffset);
    EXPECT_EQ(f.size, r.size);
    EXPECT_EQ(f.next, f.data + f.size);
    EXPECT_LE(f.next, end);
    EXPECT_GT(f.next, begin);
  }
}

TEST(NoxRawQz, BigEndianNumbersOfTheAllowedSizes) {
  const unsigned char b[8] = {0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  uint64_t u = 0;
  int64_t s = 0;
  ASSERT_TRUE(noxraw::readBeUnsigned(b, 2, &u));
  EXPECT_EQ(u, 0xFFFEu);
  ASSERT_TRUE(noxraw::readBeSigned(b, 2, &s));
  EXPECT_EQ(s, -2);
  ASSERT_TRUE(noxraw::readBeSigned(b, 1, &s));
  EXPECT_EQ(s, -1);
  ASSERT_TRUE(noxraw::readBeSigned(b + 2, 4, &s));
  EXPECT_EQ(s, 0x01020304);
  ASSERT_TRUE(noxraw::readBeUnsigned(b, 8, &u));
  EXPECT_EQ(u, 0xFFFE010203040506u);
  for (uint32_t bad : {0u, 3u, 5u, 16u}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(noxraw::readBeUnsigned(b, bad, &u));
    EXPECT_FALSE(noxraw::readBeSigned(b, bad, &s));
  }
}

// ---- xrep fields ----------------------------------------------------------

// A field of a version-1 (with name) or version-2 record; `length` 0 means
// "the real length".
Bytes xrepField(int version, uint32_t hash, uint32_t type, const Bytes& value,
                const std::string& name = "", uint32_t length = 0) {
  Bytes f;
  appendBe32(f, hash);
  appendBe32(f, type);
  const uint32_t real = (version == 1 ? 20 + static_cast<uint32_t>(name.size()) : 16) +
                        static_cast<uint32_t>(value.size());
  appendBe32(f, length ? length : real);
  appendBe32(f, 0xDEADBEEF);  // not read
  if (version == 1) {
    appendBe32(f, 0x100 | static_cast<uint32_t>(name.size()));  // only the low byte counts
    appendText(f, name, false);
  }
  f.insert(f.end(), value.begin(), value.end());
  return f;
}

Bytes withLength(Bytes f, uint32_t length) {
  for (int i = 0; i < 4; ++i) f[8 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
  return f;
}

TEST(NoxRawXRep, ReadsFieldsOfBothVersions) {
  Bytes v1 = xrepField(1, 77, noxraw::XREP_INT, {0, 0, 0, 9}, "BID");
  noxraw::XRepField f{};
  ASSERT_TRUE(noxraw::readXRepField(v1.data(), v1.data() + v1.size(), 1, &f));
  EXPECT_EQ(f.hash, 77u);
  EXPECT_EQ(f.type, noxraw::XREP_INT);
  EXPECT_EQ(f.nameLength, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.name), 3), "BID");
  EXPECT_EQ(f.value, v1.data() + 23);
  EXPECT_EQ(f.valueRoom, 4u);
  EXPECT_EQ(f.next, v1.data() + v1.size());

  Bytes v2 = xrepField(2, 12345, 7, {1, 2, 3});  // an unknown type with bytes
  ASSERT_TRUE(noxraw::readXRepField(v2.data(), v2.data() + v2.size(), 2, &f));
  EXPECT_EQ(f.hash, 12345u);
  EXPECT_EQ(f.value, v2.data() + 16);
  EXPECT_EQ(f.valueRoom, 3u);
}

TEST(NoxRawXRep, RefusesLengthsAndValuesThatDoNotFit) {
  Bytes strList;
  appendBe32(strList, 2);
  appendText(strList, "x");
  appendText(strList, "y");
  Bytes strListShort;
  appendBe32(strListShort, 3);  // claims three strings, holds two
  appendText(strListShort, "x");
  appendText(strListShort, "y");
  Bytes opaqueLong;
  appendBe32(opaqueLong, 5);  // claims five bytes, holds two
  append(opaqueLong, {1, 2});

  struct Row {
    int line;
    Bytes field;
    int version;
    bool ok;
  };
  const Row rows[] = {
      {__LINE__, xrepField(2, 1, noxraw::XREP_STRING_LIST, strList), 2, true},
      {__LINE__, xrepField(2, 1, noxraw::XREP_STRING, {'h', 'i', 0}), 2, true},
      {__LINE__, xrepField(2, 1, noxraw::XREP_REAL, Bytes(8, 0)), 2, true},
      {__LINE__, xrepField(2, 1, 7, {}), 2, true},                  // unknown type, no value
      {__LINE__, withLength(xrepField(2, 1, 7, {}), 0), 2, false},  // would never move on
      {__LINE__, xrepField(2, 1, noxraw::XREP_INT, {0, 0, 0, 1}, "", 8), 2, false},  // below header
      {__LINE__, xrepField(2, 1, noxraw::XREP_INT, {0, 0, 0, 1}, "", 21), 2, false},  // past end
      {__LINE__, xrepField(1, 1, noxraw::XREP_INT, {0, 0, 0, 1}, "NAME", 22), 1,
       false},                                                                 // name past field
      {__LINE__, xrepField(2, 1, noxraw::XREP_INT, {0, 0, 1}), 2, false},      // short integer
      {__LINE__, xrepField(2, 1, noxraw::XREP_REAL, Bytes(7, 0)), 2, false},   // short double
      {__LINE__, xrepField(2, 1, noxraw::XREP_STRING, {'h', 'i'}), 2, false},  // no terminator
      {__LINE__, xrepField(2, 1, noxraw::XREP_OPAQUE, opaqueLong), 2, false},
      {__LINE__, xrepField(2, 1, noxraw::XREP_OPAQUE, {0, 0}), 2, false},  // length cut off
      {__LINE__, xrepField(2, 1, noxraw::XREP_STRING_LIST, strListShort), 2, false},
      {__LINE__, Bytes(15, 0), 2, false},  // shorter than a field header
      {__LINE__, Bytes(19, 0), 1, false},  // shorter than a version-1 header
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const Bytes& field = r.field;
    noxraw::XRepField f{};
    EXPECT_EQ(noxraw::readXRepField(field.data(), field.data() + field.size(), r.version, &f),
              r.ok);
  }
}

TEST(NoxRawXRep, StringListHandsOutEachString) {
  Bytes v;
  appendBe32(v, 3);
  appendText(v, "x");
  appendText(v, "");
  appendText(v, "hello");
  std::vector<std::string> got;
  auto collect = [](const char* t, uint32_t n, void* ctx) {
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(t, n);
  };
  ASSERT_TRUE(noxraw::forEachXRepString(v.data(), static_cast<uint32_t>(v.size()), collect, &got));
  EXPECT_EQ(got, (std::vector<std::string>{"x", "", "hello"}));
  // A count of four billion over a few bytes ends at the bytes, not the count.
  v[0] = v[1] = v[2] = v[3] = 0xFF;
  got.clear();
  EXPECT_FALSE(noxraw::forEachXRepString(v.data(), static_cast<uint32_t>(v.size()), collect, &got));
  EXPECT_EQ(got.size(), 3u);
}

TEST(NoxXRepHash, KnownValues) {
  struct Row {
    int line;
    const char* name;
    uint32_t v3, v4;
  };
  const Row rows[] = {
      {__LINE__, "abc", 1634657, 98337},
      {__LINE__, "ABC", 1634657, 66561},  // V3 ignores letter case, V4 does not
      {__LINE__, "", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(noxraw::xrepNameHashV3(r.name), r.v3);
    EXPECT_EQ(noxraw::xrepNameHashV4(r.name), r.v4);
  }
  // A blank moves the shift but adds nothing.
  EXPECT_EQ(noxraw::xrepNameHashV3("a b"), 1605729u);
  EXPECT_EQ(noxraw::xrepNameHashV3("a\tb"), 1605729u);
  // Characters above 0x7F are sign-extended before the shift.
  EXPECT_EQ(noxraw::xrepNameHashV3("\x80"), 0xFFFFFF80u);
  // The V4 shift wraps from 25 to 2: the sixth byte lands at bit 2.
  EXPECT_EQ(noxraw::xrepNameHashV4("\x01\x01\x01\x01\x01\x01"),
            (1u ^ 1u << 5 ^ 1u << 10 ^ 1u << 15 ^ 1u << 20 ^ 1u << 2) % 999961u);
}

}  // namespace
