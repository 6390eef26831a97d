// QMX_WString: where it differs from the narrow string (wide units, wide
// number printing, trimming only characters 1..32), plus the shared rules on
// wide data.
#include "common/QMX_WString.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

namespace qmx {
namespace common {
namespace {

// Built from pointer and length, so zero units inside the text survive. Null data is swapped for
// an empty literal because std::wstring must not be given a null pointer.
std::wstring textOf(const QMX_WString& s) {
  return std::wstring(s.data() ? s.data() : L"", s.length());
}

TEST(QmxWStringTest, SetMeasuresInWideUnits) {
  const wchar_t three[] = {L'a', L'b', L'c', 0};
  QMX_WString s;
  // The size counts the terminator: 4 units ending in zero give length 3. With the copy flag
  // false, c_str() hands back the caller's own array.
  s.set(three, 4, false);
  EXPECT_EQ(3u, s.length());
  EXPECT_TRUE(s.isTerminated());
  EXPECT_FALSE(s.isOwned());
  EXPECT_EQ(three, s.c_str());

  std::unique_ptr<wchar_t[]> mem(new wchar_t[3]{L'x', L'y', L'z'});
  // Only 2 of the 3 units are taken and no zero follows them, so c_str() has to move the text into
  // an owned, terminated buffer. That is why isTerminated() is checked before the call and
  // isOwned() after it.
  s.set(mem.get(), 2, false);
  EXPECT_FALSE(s.isTerminated());
  EXPECT_EQ(L"xy", std::wstring(s.c_str()));
  EXPECT_TRUE(s.isOwned());

  QMX_WString owned;
  owned = L"wide text";
  owned.set(owned.c_str(), 500, false);  // cut at the own buffer's end
  EXPECT_EQ(L"wide text", textOf(owned));
}

TEST(QmxWStringTest, NumberAppendsUseWideReserves) {
  QMX_WString s;
  s.set(nullptr, 0, true);
  s.append(LLONG_MIN);
  EXPECT_EQ(L"-9223372036854775808", textOf(s));
  // The text is 20 units, a sign and 19 digits, plus one for the terminator.
  EXPECT_EQ(21u, s.capacity());

  QMX_WString u;
  u.set(nullptr, 0, true);
  u.append(7u);
  // The reserve goes by the type, not the value: a single digit still gets 12 units.
  EXPECT_EQ(12u, u.capacity());
  // The text grows to 1 + 2 + 20 = 23 units, past the reserve of 12, so growing must keep what is
  // already there.
  u.append(-3).append(18446744073709551615ull);
  EXPECT_EQ(L"7-318446744073709551615", textOf(u));
}

TEST(QmxWStringTest, TrimOnlyControlAndBlankCharacters) {
  struct Row {
    int line;
    std::wstring in;
    std::wstring want;
  };
  const Row rows[] = {
      {__LINE__, L"\u00a0x\u00a0", L"\u00a0x\u00a0"},  // no-break space stays
      {__LINE__, L"\u3000x", L"\u3000x"},              // ideographic space stays
      {__LINE__, L"\tx y\r", L"x y"},
      {__LINE__, L"  ", L""},
      {__LINE__, std::wstring(L" \0 x", 4), std::wstring(L"\0 x", 3)},  // a zero unit stops it
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    QMX_WString s;
    // The explicit size carries the row with a zero unit whole; measuring up to the terminator
    // would cut it after the first blank.
    s.set(r.in.data(), static_cast<unsigned>(r.in.size()), true);
    EXPECT_EQ(r.want, textOf(s.trimWhitespace()));
  }
}

TEST(QmxWStringTest, SearchesComparisonsAndConcatenation) {
  QMX_WString s;
  s = L"abab";
  EXPECT_EQ(-1, s.find(L"", 0));
  EXPECT_EQ(2, s.findLast(L"ab"));
  EXPECT_EQ(1, s.find(L"ba", 0));

  QMX_WString a, e;
  a = L"xa";
  e = L"x\u00e9";
  EXPECT_TRUE(e > a);  // beyond ASCII compares greater
  EXPECT_TRUE(a < L"xb");
  EXPECT_TRUE(QMX_WString() == static_cast<const wchar_t*>(nullptr));
  EXPECT_TRUE(QMX_WString() <= static_cast<const wchar_t*>(nullptr));

  QMX_WString joined(a, static_cast<const wchar_t*>(nullptr));
  EXPECT_TRUE(joined.isOwned());
  EXPECT_EQ(L"xa-x\u00e9", textOf(a + L"-" + e));
  QMX_WString self;
  self = L"ab";
  // The source is the string's own buffer, so its units must still be readable if appending has to
  // grow that buffer.
  self.append(self);
  EXPECT_EQ(L"abab", textOf(self));
}

}  // namespace
}  // namespace common
}  // namespace qmx
