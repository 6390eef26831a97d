// The utility string: exact growth, 1-based positions, number texts (also
// doubles far longer than the reserved room), comparison and the hash.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <string>

#include "foundation/Util/Struct/KVTString.h"

namespace {

std::string text(const KVTString& s) { return std::string(s.data(), s.count()); }

std::string printed(const char* format, double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

TEST(KvtStringTest, ConstructionSizesTheBufferExactly) {
  struct Row {
    int line;
    KVTString s;
    std::string want;
    uint32_t capacity;
  };
  const Row rows[] = {
      {__LINE__, KVTString(), "", 80},
      {__LINE__, KVTString(5u), "", 6},
      {__LINE__, KVTString('x', 3), "xxx", 4},
      {__LINE__, KVTString("abc"), "abc", 4},
      {__LINE__, KVTString(static_cast<const char*>(nullptr)), "", 1},
      {__LINE__, KVTString("ab\0cd", 5), std::string("ab\0cd", 5), 6},  // zero byte kept
      {__LINE__, KVTString("abcdef", 2u), "ab", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(row.want, text(row.s));
    EXPECT_EQ(row.capacity, row.s.capacity());
    EXPECT_EQ('\0', row.s.data()[row.s.count()]);
  }
  KVTString big(100u);
  big = "hi";
  KVTString copy(big);
  EXPECT_EQ("hi", text(copy));
  EXPECT_EQ(101u, copy.capacity());
  EXPECT_NE(big.data(), copy.data());
}

TEST(KvtStringTest, GrowthLeavesOneSpareByteAndTheTerminatorCheckGrowsAFullBuffer) {
  KVTString s("abc");
  const char* p = s;
  EXPECT_STREQ("abc", p);
  EXPECT_EQ(5u, s.capacity());  // 4 was exactly full
  (void)static_cast<const char*>(s);
  EXPECT_EQ(5u, s.capacity());  // now there is room: no change

  KVTString t("abc");
  t.append("de");
  EXPECT_EQ("abcde", text(t));
  EXPECT_EQ(7u, t.capacity());
  t += 'f';  // grow(5 + 2): 7 is not below 7, so the new count plus 2 bytes
  EXPECT_EQ(8u, t.capacity());
  t += "";
  EXPECT_EQ(8u, t.capacity());

  // Comparison checks: operator!= only on the other string, < on both.
  KVTString a("a"), b("b");
  EXPECT_TRUE(a != b);
  EXPECT_EQ(2u, a.capacity());
  EXPECT_EQ(3u, b.capacity());
  EXPECT_TRUE(a < b);
  EXPECT_EQ(3u, a.capacity());
}

TEST(KvtStringTest, AssignmentKeepsOrReplacesTheBuffer) {
  KVTString s(10u);
  s = "hello";
  EXPECT_EQ(11u, s.capacity());
  s = "a much longer text";  // 18 bytes: a fresh buffer of 19
  EXPECT_EQ("a much longer text", text(s));
  EXPECT_EQ(19u, s.capacity());
  s = static_cast<const char*>(nullptr);
  EXPECT_EQ("", text(s));
  EXPECT_EQ(19u, s.capacity());
  s = "abc";
  s = s.data();  // its own buffer: nothing happens
  EXPECT_EQ("abc", text(s));
  s = s;
  EXPECT_EQ("abc", text(s));

  KVTString zero("x\0y", 3), other;
  other = zero;
  EXPECT_EQ(std::string("x\0y", 3), text(other));
  other = KVTString();
  EXPECT_EQ(0u, other.count());
}

TEST(KvtStringTest, SlicesCountFromOneExceptOnPlainText) {
  KVTString abcdef("abcdef");
  KVTString sub = abcdef.subString(2, 4);
  EXPECT_EQ("bcd", text(sub));
  EXPECT_EQ(4u, sub.capacity());

  KVTString s;
  s.set("abcdef", 1u, 3u);  // 0-based indices
  EXPECT_EQ("bcd", text(s));
  s.set(abcdef, 1u, 3u);  // 1-based positions
  EXPECT_EQ("abc", text(s));
  s.set(abcdef, 6u, 6u);
  EXPECT_EQ("f", text(s));
  s.set("xy\0z", 4u);
  EXPECT_EQ(std::string("xy\0z", 4), text(s));
  s.set(static_cast<const char*>(nullptr), 3u);
  EXPECT_EQ("", text(s));
}

TEST(KvtStringTest, SearchPositionsFromOne) {
  KVTString hello("hello");
  struct Row {
    int line;
    char c;
    int start, want;
  };
  const Row rows[] = {
      {__LINE__, 'l', 1, 3}, {__LINE__, 'l', 4, 4},  {__LINE__, 'l', 5, -1}, {__LINE__, 'h', 1, 1},
      {__LINE__, 'o', 5, 5}, {__LINE__, 'z', 9, -1}, {__LINE__, 'z', 1, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(row.want, hello.indexOf(row.c, row.start));
    EXPECT_EQ(row.want, hello.index(row.c, row.start));
  }
  EXPECT_EQ('h', hello[1]);
  EXPECT_EQ('o', hello[5]);
  hello[1] = 'j';
  EXPECT_EQ("jello", text(hello));

  KVTString abc("abc");
  EXPECT_TRUE(abc.contains(""));
  EXPECT_FALSE(abc.contains(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(abc.contains("abcd"));
  EXPECT_TRUE(abc.contains("bc"));
  EXPECT_TRUE(abc.contains("abc"));
  EXPECT_FALSE(abc.contains("ca"));
  EXPECT_TRUE(abc.contains('c'));
  EXPECT_FALSE(abc.contains('d'));
  KVTString zero("a\0b", 3);
  EXPECT_TRUE(zero.contains('b'));  // searches all count bytes
}

TEST(KvtStringTest, CaseTrimHeadAndTail) {
  KVTString s("MiXeD 1");
  s.toLower();
  EXPECT_EQ("mixed 1", text(s));
  s.toUpper();
  EXPECT_EQ("MIXED 1", text(s));

  KVTString padded(" \tx ");
  KVTString left(padded), right(padded);
  left.leftAdjust();
  right.rightAdjust();
  EXPECT_EQ("x ", text(left));
  EXPECT_EQ(" \tx", text(right));
  KVTString blanks("   ");
  blanks.leftAdjust();
  EXPECT_EQ("", text(blanks));
  KVTString blanks2("\r\n\v\f ");
  blanks2.rightAdjust();
  EXPECT_EQ("", text(blanks2));

  struct Row {
    int line;
    const char* in;
    bool head;
    unsigned n;
    const char* want;
  };
  const Row rows[] = {
      {__LINE__, "abc", true, 10, "abc"}, {__LINE__, "abc", false, 10, "abc"},
      {__LINE__, "abc", true, 3, "abc"},  {__LINE__, "abcde", false, 2, "de"},
      {__LINE__, "abcde", true, 2, "ab"}, {__LINE__, "abcde", false, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    KVTString t(row.in);
    if (row.head) {
      t.head(row.n);
    } else {
      t.tail(row.n);
    }
    EXPECT_EQ(row.want, text(t));
  }
  KVTString c(10u);
  c.setCount(3);
  EXPECT_EQ(3u, c.count());
  c.setCount(50);  // beyond the buffer: held at its end
  EXPECT_EQ(10u, c.count());
}

TEST(KvtStringTest, NumbersAppendedPrependedAndAssigned) {
  KVTString s;
  s.append(static_cast<short>(-5));
  EXPECT_EQ("-5", text(s));
  s = "";
  s.append(1.5f);
  EXPECT_EQ("1.500000", text(s));
  s = "";
  s.append(1.5);
  EXPECT_EQ("1.50000000000000", text(s));
  s = "n=";
  s.append(static_cast<unsigned short>(65535)).append(',').append(-7).append(',');
  s.append(7u).append(',').append(-8L).append(',').append(8UL).append(',').append(-9LL);
  s.append(static_cast<unsigned char>('!'));
  EXPECT_EQ("n=65535,-7,7,-8,8,-9!", text(s));

  KVTString n;
  n.fromNumeric(-1LL);
  EXPECT_EQ("-1", text(n));
  n.fromNumeric(0.25);
  EXPECT_EQ("0.25000000000000", text(n));
  n.fromInteger(INT_MIN);
  EXPECT_EQ("-2147483648", text(n));
  n.fromNumeric(UINT_MAX);
  EXPECT_EQ("4294967295", text(n));

  // The integer forms make room for their longest text first.
  KVTString tiny(1u);
  tiny.fromNumeric(42);
  EXPECT_EQ("42", text(tiny));
  EXPECT_EQ(12u, tiny.capacity());
  KVTString tiny2(1u);
  tiny2.fromNumeric(LLONG_MIN);
  EXPECT_EQ(std::to_string(LLONG_MIN), text(tiny2));
  EXPECT_EQ(22u, tiny2.capacity());
  // Our long is 64-bit: its full text fits too.
  KVTString wide(1u);
  wide.fromNumeric(LONG_MIN);
  EXPECT_EQ(std::to_string(LONG_MIN), text(wide));
  wide.append(ULONG_MAX);
  EXPECT_EQ(std::to_string(LONG_MIN) + std::to_string(ULONG_MAX), text(wide));

  KVTString p("ab");
  p.prepend(12UL);
  EXPECT_EQ("12ab", text(p));
  EXPECT_EQ(82u, p.capacity());  // count + defaultCapacity
  p.prepend(-3L);
  EXPECT_EQ("-312ab", text(p));
  KVTString e;
  e.prepend("x");
  EXPECT_EQ("x", text(e));
  e.prepend('<').prepend(static_cast<const char*>(nullptr)).prepend("[[");
  EXPECT_EQ("[[<x", text(e));
  KVTString z("a\0b", 3);
  z.prepend(5UL);  // the old text counts only up to its first zero byte
  EXPECT_EQ("5a", text(z));
}

TEST(KvtStringTest, HugeDoublesFitWhereverTheyAreWritten) {
  // "%.14f" of these runs to over 300 characters, far past the 80-byte reserve.
  const double values[] = {1e300, -1e300, DBL_MAX, -DBL_MAX, 1e64, -0.0};
  for (double v : values) {
    SCOPED_TRACE(v);
    std::string want = printed("%.14f", v);
    KVTString appended("x=");
    appended.append(v);
    EXPECT_EQ("x=" + want, text(appended));
    EXPECT_GE(appended.capacity(), appended.count() + 1);

    KVTString assigned(3u);
    assigned.fromNumeric(v);
    EXPECT_EQ(want, text(assigned));

    KVTString prepended("!");
    prepended.prepend(v);
    EXPECT_EQ(want + "!", text(prepended));

    KVTString f;
    f.append(static_cast<float>(v));
    EXPECT_EQ(printed("%.6f", static_cast<double>(static_cast<float>(v))), text(f));
  }
  // A tiny reserve must not matter either.
  uint32_t saved = KVTString::defaultCapacity;
  KVTString::defaultCapacity = 2;
  KVTString s("ab");
  s.prepend(ULONG_MAX);
  s.append(1e300);
  KVTString::defaultCapacity = saved;
  EXPECT_EQ(std::to_string(ULONG_MAX) + "ab" + printed("%.14f", 1e300), text(s));
}

TEST(KvtStringTest, SelfAppendAndZeroBytesSurviveCopies) {
  KVTString s("ab");
  s.append(s);
  EXPECT_EQ("abab", text(s));
  s += s;
  EXPECT_EQ("abababab", text(s));
  s.prepend(s.data() + 6);  // a source inside the buffer
  EXPECT_EQ("ababababab", text(s));
  s.append(s.data(), 2);
  EXPECT_EQ("abababababab", text(s));

  KVTString z("a\0b", 3);
  KVTString y;
  y.append(z).append("c\0d", 3);
  EXPECT_EQ(std::string("a\0bc\0d", 6), text(y));
  EXPECT_EQ(0, y.compare("a"));  // comparison stops at the zero byte
  EXPECT_EQ(0, y.toInteger());
}

TEST(KvtStringTest, ComparisonIsBytewiseAndUnsigned) {
  KVTString abc("abc");
  EXPECT_EQ(-1, abc.compare("abd"));
  EXPECT_EQ(0, abc.compare("abc"));
  EXPECT_EQ(1, abc.compare("ab"));
  EXPECT_EQ(1, KVTString("b").compare("a"));
  EXPECT_EQ(1, KVTString("\xE9").compare("z"));  // high byte orders after ASCII
  EXPECT_EQ(1, abc.compare(nullptr));            // null counts as empty
  EXPECT_TRUE(abc.isEqual("abc"));
  EXPECT_FALSE(abc.isEqual("abcd"));

  KVTString a("a"), a2("a"), b("b");
  struct Row {
    int line;
    unsigned got, want;
  };
  const Row rows[] = {
      {__LINE__, b > "a", 1},  {__LINE__, a <= "a", 1}, {__LINE__, a > "a", 0},
      {__LINE__, a < "b", 1},  {__LINE__, a >= "b", 0}, {__LINE__, a == "a", 1},
      {__LINE__, a != "a", 0}, {__LINE__, b > a, 1},    {__LINE__, a <= a2, 1},
      {__LINE__, a > a2, 0},   {__LINE__, a == a2, 1},  {__LINE__, a != b, 1},
      {__LINE__, a >= b, 0},   {__LINE__, b >= a, 1},   {__LINE__, a < b, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(row.want, row.got);
  }
}

TEST(KvtStringTest, ConversionsAndTruth) {
  EXPECT_EQ(-42, KVTString(" -42x").toInteger());
  EXPECT_FLOAT_EQ(2.5f, KVTString("2.5").toFloat());
  EXPECT_DOUBLE_EQ(1e-3, KVTString("1e-3 rest").toDouble());
  struct Row {
    int line;
    const char* in;
    unsigned want;
  };
  const Row rows[] = {
      {__LINE__, "true", 1}, {__LINE__, "TRUE", 1}, {__LINE__, "True", 1}, {__LINE__, "true ", 0},
      {__LINE__, "", 0},     {__LINE__, "1", 0},    {__LINE__, "yes", 0},  {__LINE__, "t", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(row.want, KVTString(row.in).toBoolean());
  }
}

TEST(KvtStringTest, HashValues) {
  struct Row {
    int line;
    std::string in;
    uint32_t want;
  };
  const Row rows[] = {
      {__LINE__, "", 0u},
      {__LINE__, "abc", 6382179u},
      {__LINE__, "abcde", 1651425893u},              // wraps past 2^31 on the last step
      {__LINE__, "\xFF", 4294967295u},               // a negative byte as two's complement
      {__LINE__, "a\xE9", 24809u},                   // 97 * 256 - 23
      {__LINE__, "\xFF\x01", 1965825u},              // (0xFFFFFFFF mod 8388593) * 256 + 1
      {__LINE__, std::string("a\0b", 3), 6357090u},  // zero bytes count
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    KVTString s(row.in.data(), static_cast<unsigned>(row.in.size()));
    EXPECT_EQ(row.want, s.hash());
    EXPECT_EQ(row.want, s.hash());  // recomputed, same value
  }
}

}  // namespace
