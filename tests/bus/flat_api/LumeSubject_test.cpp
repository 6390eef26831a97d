#include "bus/flat_api/LumeSubject.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qmx {
namespace nox {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes packed(const char* text) {
  unsigned char* p = make_subject_from_string(text, '.');
  if (!p) return {};
  return Bytes(p, p + LUME_SUBJECT_SIZE);
}

Bytes comm(const char* text, const unsigned char* from = nullptr) {
  unsigned char out[LUME_COMM_SUBJECT_MAX];
  uint16_t n = 0;
  LUME_PackSubject(from, text, out, &n);
  return Bytes(out, out + n);
}

TEST(LumeSubject, TextsParseIntoFourPartsWithinTheLimits) {
  std::string s62(62, 'x'), s63(63, 'x');
  struct Case {
    std::string text;
    bool ok;
    Bytes prefix;  // the packed form's first bytes
  } cases[] = {
      {"A.B.C.D", true, {2, 2, 2, 2, 'A', 0, 'B', 0, 'C', 0, 'D', 0, 0}},
      {"A", true, {2, 0, 0, 0, 'A', 0, 0}},
      {"A..B", true, {2, 0, 2, 0, 'A', 0, 'B', 0, 0}},
      {"", true, {0, 0, 0, 0, 0}},
      {s62, true, {63, 0, 0, 0, 'x'}},
      {s63, false, {}},
      {"A.B.C.D.E", false, {}},
      {"A.B.C.", true, {2, 2, 2, 0, 'A', 0, 'B', 0, 'C', 0, 0}},
  };
  for (const Case& c : cases) {
    Bytes p = packed(c.text.c_str());
    ASSERT_EQ(!p.empty(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(Bytes(p.begin(), p.begin() + static_cast<long>(c.prefix.size())), c.prefix)
          << c.text;
  }
  EXPECT_EQ(packed(nullptr), packed("..."));
  EXPECT_EQ(subject_has_wildcards("A.B.C.D", '.'), 0);
  EXPECT_EQ(subject_has_wildcards("A.B..D", '.'), 1);
  EXPECT_EQ(subject_has_wildcards(nullptr, '.'), 1);
  EXPECT_EQ(subject_has_wildcards("A.B.C.D.E", '.'), 0);
}

TEST(LumeSubject, CommunicationFormsPackAndUnpack) {
  EXPECT_EQ(comm("A.B.C.D"), (Bytes{4, 1, 1, 1, 1, 'A', 0, 'B', 0, 'C', 0, 'D', 0}));
  EXPECT_EQ(comm("A"), (Bytes{1, 1, 'A', 0}));
  Bytes a = packed("A");
  EXPECT_EQ(comm(nullptr, a.data()), (Bytes{4, 1, 0, 0, 0, 'A', 0, 0, 0, 0}));
  EXPECT_TRUE(comm("A.B.C.D.E").empty());

  struct Case {
    Bytes bytes;
    int result;
    const char* printable;
    int consumed;
  } cases[] = {
      {{2, 1, 0, 'A', 0, 0}, 0, "A.", 6},
      {{4, 1, 1, 1, 1, 'A', 0, 'B', 0, 'C', 0, 'D', 0, 0xEE}, 0, "A.B.C.D", 13},
      {{5, 1, 1, 1, 1, 1}, LUME_ERROR_MALFORMED_PACKET, "", 0},
      {{4, 20, 20, 20, 20}, LUME_ERROR_SUBJECT_TOO_LONG, "", 0},
      {{4, 15, 15, 15, 15}, LUME_ERROR_SUBJECT_TOO_LONG, "", 0},  // 64 bytes packed: one too many
      {{2, 1, 1, 'A', 0, 'B'}, LUME_ERROR_MALFORMED_PACKET, "", 0},
      {{}, LUME_ERROR_MALFORMED_PACKET, "", 0},
      {{0}, LUME_ERROR_MALFORMED_PACKET, "", 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> exact(c.bytes);  // exactly sized for the sanitizer
    char text[LUME_SUBJECT_SIZE] = "junk";
    lume_subject out;
    memset(out, 0xAB, sizeof out);
    int consumed = -1;
    int r = LUME_UnpackSubject(out, text, exact.data(), static_cast<int>(exact.size()), &consumed);
    EXPECT_EQ(r, c.result) << c.printable;
    EXPECT_STREQ(text, c.printable);
    EXPECT_EQ(consumed, c.consumed);
    if (r != 0) EXPECT_EQ(out[0], 0xAB) << "nothing written on failure";
  }
  // Round trip of a full-length subject.
  std::string longest = std::string(20, 'a') + "." + std::string(20, 'b') + "." +
                        std::string(10, 'c') + "." + std::string(8, 'd');
  Bytes c = comm(longest.c_str());
  char text[LUME_SUBJECT_SIZE];
  lume_subject out;
  ASSERT_EQ(LUME_UnpackSubject(out, text, c.data(), static_cast<int>(c.size()), nullptr), 0);
  EXPECT_EQ(std::string(text), longest);
  EXPECT_EQ(Bytes(out, out + LUME_SUBJECT_SIZE), packed(longest.c_str()));
}

TEST(LumeSubject, HashGivesEachPartItsBits) {
  struct Case {
    const char* text;
    uint16_t kind;
    uint32_t hash;
  } cases[] = {
      {"", 0, 0x3FFFFF},
      {"", 1, 0x7FFFFF},
      // 'A' (0x41): 3 bits of one character give 1; the other parts are empty.
      {"A", 0, (1u << 19) | (3u << 17) | 0x3FFF | (7u << 14)},
      // 'G' (0x47) gives 7, all ones for a non-empty part: 0.
      {"G", 0, (0u << 19) | (3u << 17) | 0x3FFF | (7u << 14)},
      // "EQ" in 2 bits: one bit per character: 'E' 1, 'Q' 1 -> 3 -> 0.
      {".EQ", 0, (7u << 19) | (0u << 17) | 0x3FFF | (7u << 14)},
      {"A.B.C.D.E", 0, LUME_HASH_INVALID},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lume_hash_subject(c.text, '.', c.kind, nullptr), c.hash) << c.text;
  Bytes p = packed("IDX.EQ.XYZ.L");
  EXPECT_EQ(lume_hash_subject(nullptr, '.', 0, p.data()),
            lume_hash_subject("IDX.EQ.XYZ.L", '.', 0, nullptr));
  EXPECT_EQ(lume_subject_selector("IDX...QUERY", '.', 1, 20),
            lume_hash_subject("IDX...QUERY", '.', 1, nullptr) | 0x14800000u);

  // The other formulas stay within their bits and keep all ones for empty parts.
  for (int version : {2, 3}) {
    nox_HashVersion = version;
    uint32_t h = lume_hash_subject("IDX.EQ.XYZ.", '.', 0, nullptr);
    EXPECT_EQ(h & ~0x3FFFFFu, 0u) << version;
    EXPECT_EQ((h >> 14) & 7, 7u) << version;
  }
  nox_HashVersion = 1;
}

TEST(LumeSubject, WildcardsMatchPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int match;
  } cases[] = {{"IDX..XYZ.", "IDX.EQ.XYZ.L", 1},
               {"IDX.EQ.XYZ.", "IDX.FX.XYZ.L", 0},
               {"...", "A.B.C.D", 1},
               {"A.B.C.D", "A.B.C.DD", 0},
               {"A.B", "A.B.C.D", 1}};
  for (const Case& c : cases) {
    Bytes a = packed(c.a), b = packed(c.b);
    EXPECT_EQ(subject_match(a.data(), b.data()), c.match) << c.a << " " << c.b;
    EXPECT_EQ(subject_match(b.data(), a.data()), c.match) << c.a << " " << c.b;
  }
  Bytes x = packed("A.B.C.D"), y = packed("A.B.C.D"), z = packed("A.B.C.");
  EXPECT_EQ(subject_equal(x.data(), y.data()), 1);
  EXPECT_EQ(subject_equal(x.data(), z.data()), 0);
  EXPECT_STREQ(make_printable_subject(z.data(), '.'), "A.B.C.");
  EXPECT_STREQ(make_printable_subject(packed("A").data(), '/'), "A///");
}

TEST(LumeSubject, MarketDataSubjectsAndAttributes) {
  char out[64];
  EXPECT_EQ(construct_mktdata_subject("SVC", "SEC", "SYM", nullptr, out), 0);
  EXPECT_STREQ(out, "SVC.SEC.SYM.");
  std::string s30(30, 's'), s31(31, 't');
  EXPECT_EQ(construct_mktdata_subject(s30.c_str(), s30.c_str(), nullptr, nullptr, out), 0);
  EXPECT_EQ(construct_mktdata_subject(s30.c_str(), s31.c_str(), nullptr, nullptr, out), 13);
  EXPECT_STREQ(out, "");
  char a[64], b[64], c[64], d[64];
  EXPECT_EQ(get_lume_subject_attribs("IDX..XYZ", a, b, c, d), 0);
  EXPECT_STREQ(a, "IDX");
  EXPECT_STREQ(b, "");
  EXPECT_STREQ(c, "XYZ");
  EXPECT_STREQ(d, "");
  EXPECT_EQ(get_lume_subject_attribs("A.B.C.D.E", a, b, c, d), -1);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
