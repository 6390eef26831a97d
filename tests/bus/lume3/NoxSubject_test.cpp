#include "bus/lume3/NoxSubject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmx {
namespace nox {
namespace {

std::string Joined(const NoxSubject& s, size_t size = 512) {
  std::vector<char> buf(size, '#');
  s.CopyToString(buf.data(), buf.size());
  return buf.data();
}

std::vector<std::string> Parts(const NoxSubject& s) {
  std::vector<std::string> out;
  for (int i = 0; i < s.Count(); ++i) out.emplace_back(s.GetPart(i));
  return out;
}

TEST(NoxSubject, WildcardMatch2Table) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"A.B", "A.B", 0},    {"A.B", "A.C", 1},     {"A.B.C", ".B.C", 0},
      {".B.C", "A.B.C", 0},  // wildcards on either side
      {"A.B", "A.B.C", 1},  {"A.B.C", "A.B", 1},   {"A..C", "A.B.C", 0},
      {"A.B.C", "A..C", 0}, {"A..C", "A.B.D", 1},  {"A.", "A.B", 0},
      {"A.B", "A.", 0},     {"A", "A.", 1},        {"A.", "A", 1},
      {"A.", "A.B.C", 1},  // a wildcard stands for one element only
      {"A.B.C", "A.", 1},   {"A.BB.C", "A..C", 0}, {"A.B.C", "A..", 0},
      {"A.*", "A.B", 1},  // '*' is an ordinary character
      {"AB.C", "A.C", 1},   {"", "", 0},           {nullptr, "A", 1},
      {"A", nullptr, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NoxSubject::WildcardMatch2(c.a, c.b), c.result)
        << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
}

TEST(NoxSubject, WildcardMatchTakesWildcardsFromThePatternOnly) {
  EXPECT_EQ(NoxSubject::WildcardMatch("A.B.C", "A..C"), 0);
  EXPECT_EQ(NoxSubject::WildcardMatch("A..C", "A.B.C"), 1);
  EXPECT_EQ(NoxSubject::WildcardMatch("A.B", "A."), 0);
  EXPECT_EQ(NoxSubject::WildcardMatch("A.", "A.B"), 1);
  EXPECT_EQ(NoxSubject::WildcardMatch(".B.C", "A.B.C"), 1);
}

TEST(NoxSubject, IsWildcardSubjectTable) {
  struct Case {
    const char* text;
    bool wild;
  } cases[] = {{".A", true}, {"A..B", true},   {"A.", true}, {"A.B", false},
               {"", false},  {nullptr, false}, {".", true},  {"A*B", false}};
  for (const Case& c : cases)
    EXPECT_EQ(NoxSubject::IsWildcardSubject(c.text), c.wild) << (c.text ? c.text : "(null)");
}

// The one-walk measure a subscription takes agrees with the two tests it
// stands for, at and around every limit.
TEST(NoxSubject, MeasureAgreesWithTheLimitAndWildcardTests) {
  auto dotted = [](int elements, const char* element) {
    std::string t;
    for (int i = 0; i < elements; ++i) t += (i ? "." : "") + std::string(element);
    return t;
  };
  const std::string texts[] = {"", ".", "..", "A", "A.B", ".A", "A.", "A..B", "A.*.B",
                               // Dots side by side at the start, middle and end.
                               "ABCDEFG..X", "ABCDEFGH..", "ABCDEFG.", "ABCDEFG.H.IJKLMNO.P",
                               ".BCDEFGH.", "ABCDEFGHIJKLMNO..", "........", ".........",
                               "A.B.C.D.E.F.G.H.I.J.K.L.M.N.O.P.Q.R.S.T.U.V.W.X.Y.Z.a.b.c.d",
                               std::string(238, 'x'), std::string(239, 'x'), std::string(240, 'x'),
                               std::string(300, 'y'), std::string(238, 'x') + ".",
                               std::string(239, 'x') + ".", dotted(29, "E"), dotted(30, "E"),
                               dotted(31, "E"), dotted(30, ""), dotted(31, ""),
                               "A." + std::string(120, 'b') + "." + std::string(115, 'c'),
                               "A." + std::string(120, 'b') + "." + std::string(120, 'c')};
  for (const std::string& t : texts) {
    size_t size = 12345;
    bool wildcard = false;
    uint64_t hash = 0;
    const bool fits = NoxSubject::Measure(t.c_str(), &size, &wildcard, &hash);
    ASSERT_EQ(fits, NoxSubject::FitsElementLimits(t.c_str())) << t;
    if (!fits) continue;
    EXPECT_EQ(size, t.size()) << t;
    EXPECT_EQ(wildcard, NoxSubject::IsWildcardSubject(t.c_str())) << t;
    EXPECT_EQ(hash, NoxSubject::Hash(t.data(), t.size())) << t;
  }
  size_t size = 0;
  bool wildcard = false;
  EXPECT_FALSE(NoxSubject::Measure(nullptr, &size, &wildcard));
}

// The index hash reads a subject eight bytes at a time: every byte of every
// length counts, and no byte past the length does.
TEST(NoxSubject, TheHashTakesEveryByteAndNoMore) {
  const std::string base = "SVC.ITEM12345.X.Y.Z";
  for (size_t n = 0; n <= base.size(); ++n) {
    const uint64_t h = NoxSubject::Hash(base.data(), n);
    std::string longer = base.substr(0, n) + "Q";
    EXPECT_EQ(NoxSubject::Hash(longer.data(), n), h) << n;
    if (n > 0) EXPECT_NE(NoxSubject::Hash(base.data(), n - 1), h) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string changed = base.substr(0, n);
      changed[i] ^= 1;
      EXPECT_NE(NoxSubject::Hash(changed.data(), n), h) << n << " " << i;
    }
  }
}

TEST(NoxSubject, SplitsIntoElementsAndJoinsBack) {
  NoxSubject s("SVC.REC.ABC.L");
  EXPECT_EQ(Parts(s), (std::vector<std::string>{"SVC", "REC", "ABC", "L"}));
  EXPECT_EQ(s.GetPart(4), nullptr);
  EXPECT_EQ(s.GetPart(-1), nullptr);
  EXPECT_FALSE(s.ContainsWildCards());
  EXPECT_EQ(Joined(s), "SVC.REC.ABC.L");
  EXPECT_EQ(s.Capacity() % 16, 0);

  NoxSubject w("A..C.");
  EXPECT_EQ(Parts(w), (std::vector<std::string>{"A", "", "C", ""}));
  EXPECT_TRUE(w.ContainsWildCards());
  EXPECT_EQ(Joined(w), "A..C.");

  // Reuse: a shorter subject replaces a longer one.
  ASSERT_TRUE(s.CopyFromString("X"));
  EXPECT_EQ(Parts(s), (std::vector<std::string>{"X"}));
}

TEST(NoxSubject, KeepsThirtyElementsAndDropsTheRest) {
  std::string text;
  for (int i = 0; i < 31; ++i) text += (i ? "." : "") + std::to_string(i);
  NoxSubject s(text.c_str());
  ASSERT_EQ(s.Count(), 30);
  EXPECT_STREQ(s.GetPart(29), "29");
  EXPECT_EQ(Joined(s), text.substr(0, text.rfind('.')));
  // A subscription refuses what the subject would drop.
  EXPECT_FALSE(NoxSubject::FitsElementLimits(text.c_str()));
  EXPECT_TRUE(NoxSubject::FitsElementLimits(text.substr(0, text.rfind('.')).c_str()));
}

TEST(NoxSubject, RefusesSubjectsBeyondTheElementStorage) {
  const std::string fits(239, 'x');         // 239 characters + NUL = 240 bytes
  const std::string tooLong(240, 'x');      // 241 bytes
  const std::string longElement(300, 'y');  // above what a length byte holds
  EXPECT_TRUE(NoxSubject::FitsElementLimits(fits.c_str()));
  EXPECT_FALSE(NoxSubject::FitsElementLimits(tooLong.c_str()));
  EXPECT_FALSE(NoxSubject::FitsElementLimits(longElement.c_str()));
  EXPECT_FALSE(NoxSubject::FitsElementLimits(
      ("A." + std::string(120, 'b') + "." + std::string(120, 'c')).c_str()));
  EXPECT_FALSE(NoxSubject::FitsElementLimits(nullptr));

  NoxSubject s("KEEP.ME");
  EXPECT_FALSE(s.CopyFromString(tooLong.c_str()));
  EXPECT_FALSE(s.CopyFromString(longElement.c_str()));
  EXPECT_EQ(Joined(s), "KEEP.ME");  // a refused text leaves the subject as it was
  ASSERT_TRUE(s.CopyFromString(fits.c_str()));
  EXPECT_EQ(s.GetPartLength(0), 239);
  EXPECT_EQ(s.Capacity(), 240);
}

TEST(NoxSubject, CopyToStringCutsToTheBuffer) {
  NoxSubject s("ABCD.EFGH.IJ");
  struct Case {
    size_t size;
    const char* text;
  } cases[] = {
      {64, "ABCD.EFGH.IJ"},
      {13, "ABCD.EFGH.IJ"},
      {12, "ABCD.EFGH"},  // one character of "IJ" would fit: stop before it
      {11, "ABCD.EFGH"},
      {8, "ABCD.EF"},  // cut to fit
      {7, "ABCD"},
      {3, "AB"},
      {2, ""},
      {1, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(c.size + 4, '#');
    s.CopyToString(buf.data(), c.size);
    EXPECT_STREQ(buf.data(), c.text) << c.size;
    EXPECT_EQ(buf[c.size], '#') << "wrote past " << c.size;
  }
}

TEST(NoxSubject, PackedFormMatchesTheLayout) {
  NoxSubject s("AB..C");
  // count 3, lengths 2 0 1, "AB\0" "\0" "C\0": 10 bytes, padded to 12.
  const char expected[] = {3, 2, 0, 1, 'A', 'B', 0, 0, 'C', 0, 0, 0};
  ASSERT_EQ(s.GetMessageSize(), sizeof expected);
  std::vector<char> bytes(s.GetMessageSize(), '#');
  s.CopyToMessage(bytes.data());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(expected, sizeof expected));

  NoxSubject back;
  ASSERT_TRUE(back.CopyFromMessage(expected, sizeof expected));
  EXPECT_EQ(Joined(back), "AB..C");
  ASSERT_TRUE(back.CopyFromMessage(expected, 10));  // the padding is not needed
  EXPECT_EQ(Joined(back), "AB..C");
}

TEST(NoxSubject, CopyFromMessageRefusesBytesThatDisagree) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", std::string()},
      {"count past the bytes", std::string("\x03\x02\x00", 3)},
      {"text past the bytes", std::string("\x01\x05"
                                          "AB\0",
                                          5)},
      {"missing terminator", std::string("\x01\x02"
                                         "ABC",
                                         5)},
      {"NUL inside an element", std::string("\x01\x03"
                                            "A\0B\0",
                                            6)},
      {"too many elements", std::string(1, '\x1f') + std::string(31, '\0') + std::string(31, '\0')},
      {"beyond the storage",
       std::string("\x01\xff", 2) + std::string(255, 'x') + std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    NoxSubject s("KEEP");
    // Exactly sized, so the sanitizer sees any read past the bytes.
    std::vector<char> buf(c.bytes.begin(), c.bytes.end());
    EXPECT_FALSE(s.CopyFromMessage(buf.empty() ? nullptr : buf.data(), buf.size())) << c.what;
    EXPECT_EQ(Joined(s), "KEEP") << c.what;
  }
}

}  // namespace
}  // namespace nox
}  // namespace qmx
