// QMX_String: ownership states, set() in every branch (run under ASan so a
// read or write past a buffer fails), c_str, appends, searches, comparisons.
#include "common/QMX_String.h"

#include <gtest/gtest.h>
#include <string.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>

namespace qmx {
namespace common {
namespace {

// Reads data() and length() rather than c_str(), since c_str() would stop the comparison at an
// embedded NUL and would turn an unterminated borrowed text into an owned copy, changing the very
// state under test.
std::string textOf(const QMX_String& s) {
  return std::string(s.data() ? s.data() : "", s.length());
}

// Who holds the bytes: nobody because there is no text, the caller, or the string itself.
enum class State { None, Borrowed, Owned };

// Ownership is asked first, so an owned buffer of length 0 counts as Owned. Only a string that
// owns nothing and has a null data pointer is None.
State stateOf(const QMX_String& s) {
  if (s.isOwned()) return State::Owned;
  return s.data() == nullptr ? State::None : State::Borrowed;
}

// A heap copy of `bytes` with no byte after it, so ASan catches any read past
// the given range.
std::unique_ptr<char[]> exact(const char* bytes, size_t n) {
  std::unique_ptr<char[]> p(new char[n]);
  memcpy(p.get(), bytes, n);
  return p;
}

// Each row calls set() once on a new string and checks text, ownership and termination together.
// In the second row the length 4 takes in the NUL of "abc", which is dropped: the length becomes
// 3, and the text counts as terminated because that NUL still stands right behind it.
TEST(QmxStringSet, FromAFreshString) {
  struct Row {
    int line;
    const char* bytes;  // null: a null text
    size_t bytesLen;    // bytes readable at `bytes`
    unsigned length;    // length argument
    bool copy;
    const char* want;
    size_t wantLen;
    State state;
    bool terminated;
  };
  const Row rows[] = {
      {__LINE__, "abc", 4, 0, false, "abc", 3, State::Borrowed, true},    // measured up to NUL
      {__LINE__, "abc\0", 4, 4, false, "abc", 3, State::Borrowed, true},  // trailing NUL dropped
      {__LINE__, "abc", 3, 2, false, "ab", 2, State::Borrowed, false},    // cut, unterminated
      {__LINE__, "abc", 3, 3, false, "abc", 3, State::Borrowed, false},   // exact, no NUL read
      {__LINE__, "a\0\0", 3, 3, false, "a\0", 2, State::Borrowed, true},  // only one NUL dropped
      {__LINE__, "a\0b", 3, 3, true, "a\0b", 3, State::Owned, true},      // embedded NUL kept
      {__LINE__, "abc", 3, 3, true, "abc", 3, State::Owned, true},
      {__LINE__, nullptr, 0, 5, true, "", 0, State::Owned, true},   // null copied: owned empty
      {__LINE__, nullptr, 0, 5, false, "", 0, State::None, false},  // null borrowed: no text
      {__LINE__, "", 1, 0, false, "", 0, State::Borrowed, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Declared before the string, so the bytes outlive any borrow of them. A null row stays null
    // instead of becoming an empty block.
    std::unique_ptr<char[]> mem = r.bytes ? exact(r.bytes, r.bytesLen) : nullptr;
    QMX_String s;
    s.set(mem.get(), r.length, r.copy);
    EXPECT_EQ(std::string(r.want, r.wantLen), textOf(s));
    EXPECT_EQ(r.state, stateOf(s));
    EXPECT_EQ(r.terminated, s.isTerminated());
    if (r.state == State::Borrowed) {
      // The same address proves that borrowing did not copy.
      EXPECT_EQ(mem.get(), s.data());
    }
    if (r.state == State::Owned) {
      // Capacity counts text bytes only and leaves out the terminator, so a first copy of "abc"
      // reports 3 and a copied null reports 0.
      EXPECT_EQ(r.wantLen, s.capacity());
    }
    // This has to stay the last check: c_str() makes an owned, terminated copy of an unterminated
    // borrow, so the state checks above would fail after it. strnlen shortens the expected text
    // the way a C string reads it, so the row "a\0b" compares as "a".
    EXPECT_EQ(std::string(r.want, strnlen(r.want, r.wantLen)), std::string(s.c_str()));
  }
}

TEST(QmxStringSet, CStrOfBorrowedTexts) {
  const char abc[] = "abc";
  QMX_String terminated(abc, 0, false);
  EXPECT_EQ(abc, terminated.c_str());  // handed out without copying
  EXPECT_FALSE(terminated.isOwned());

  auto mem = exact("abc", 3);
  // The byte after the two borrowed ones is 'c', not a NUL, so c_str() can't hand out the caller's
  // pointer and has to copy.
  QMX_String cut(mem.get(), 2, false);
  const char* p = cut.c_str();
  EXPECT_NE(mem.get(), p);
  EXPECT_STREQ("ab", p);
  EXPECT_TRUE(cut.isOwned());
  EXPECT_EQ(2u, cut.capacity());
  mem.reset();  // the string no longer refers to the caller's memory
  EXPECT_STREQ("ab", cut.c_str());

  QMX_String none;
  // Even a string with no text yields a valid pointer, and asking for it leaves the string owning
  // an empty buffer.
  EXPECT_STREQ("", none.c_str());
  EXPECT_TRUE(none.isOwned());
  EXPECT_EQ(0u, none.capacity());
}

TEST(QmxStringSet, IntoAnOwnedBuffer) {
  // Start from an owned buffer with spare capacity: "hello world" then "hi".
  auto fresh = [] {
    // The first text gives a capacity of 11. "hi" fits into it, so set() keeps the buffer and
    // leaves 9 spare bytes.
    QMX_String s("hello world");
    s.set("hi", 0, true);
    return s;
  };
  {
    SCOPED_TRACE("copy of an outside text that fits keeps the buffer");
    QMX_String s = fresh();
    const char* buf = s.c_str();
    s.set("abcdef", 0, true);
    EXPECT_EQ(buf, s.c_str());
    EXPECT_EQ(11u, s.capacity());
    EXPECT_EQ("abcdef", textOf(s));
  }
  {
    SCOPED_TRACE("copy of a longer text replaces the buffer exactly");
    QMX_String s("abc");
    // Eight bytes don't fit the capacity of 3. The new capacity is 8, with no growth reserve
    // added.
    s.set("abcdefgh", 0, true);
    EXPECT_EQ(8u, s.capacity());
    EXPECT_EQ("abcdefgh", textOf(s));
  }
  {
    SCOPED_TRACE("copy from the start of the own buffer only shortens");
    QMX_String s("abcdef");
    const char* buf = s.c_str();
    // Source and destination are the same address here, so the text is only cut at 3 while the
    // capacity stays 6.
    s.set(buf, 3, true);
    EXPECT_EQ(buf, s.c_str());
    EXPECT_EQ("abc", textOf(s));
    EXPECT_EQ(6u, s.capacity());
  }
  {
    SCOPED_TRACE("copy from inside the own buffer takes a fresh buffer");
    QMX_String s("abcdef");
    // The source lies in the buffer that is being replaced, so it must be copied before that
    // buffer is freed. Length 0 measures "cdef", and the capacity drops from 6 to 4 although the
    // old buffer had room.
    s.set(s.c_str() + 2, 0, true);
    EXPECT_EQ("cdef", textOf(s));
    EXPECT_EQ(4u, s.capacity());
    EXPECT_TRUE(s.isOwned());
  }
  {
    SCOPED_TRACE("borrowing an outside text frees the buffer");
    QMX_String s("abcdef");
    static const char other[] = "xyz";
    s.set(other, 0, false);
    EXPECT_FALSE(s.isOwned());
    EXPECT_EQ(other, s.data());
  }
  {
    SCOPED_TRACE("borrowing the start of the own buffer stays owned");
    QMX_String s("abcdef");
    const char* buf = s.c_str();
    // A real borrow would leave the string pointing at its own buffer with nobody responsible for
    // freeing it, so ownership is kept in spite of the false flag.
    s.set(buf, 4, false);
    EXPECT_TRUE(s.isOwned());
    EXPECT_EQ(buf, s.c_str());
    EXPECT_EQ("abcd", textOf(s));
  }
  {
    SCOPED_TRACE("borrowing inside the own buffer takes an owned copy");
    QMX_String s("abcdef");
    // The start has moved by one byte, so the pointer is no longer the one that can be freed. The
    // three bytes go to a new owned buffer.
    s.set(s.c_str() + 1, 3, false);
    EXPECT_TRUE(s.isOwned());
    EXPECT_EQ("bcd", textOf(s));
  }
  {
    SCOPED_TRACE("borrowing null frees the buffer: no text");
    QMX_String s("abc");
    // The length 3 has no effect when the text is null.
    s.set(nullptr, 3, false);
    EXPECT_EQ(State::None, stateOf(s));
  }
  {
    SCOPED_TRACE("copying null empties the buffer and keeps it");
    QMX_String s("abc");
    const char* buf = s.c_str();
    s.set(nullptr, 0, true);
    EXPECT_EQ(buf, s.c_str());
    EXPECT_EQ(0u, s.length());
    EXPECT_EQ(3u, s.capacity());
  }
}

// A length that runs past the string's own buffer is cut at the buffer's end:
// nothing is read or written beyond it (ASan watches the heap block).
TEST(QmxStringSet, LengthPastTheOwnBufferIsCut) {
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy);
    QMX_String s("abc");
    const char* buf = s.c_str();
    // The length 100 is cut to the 3 bytes the buffer holds, whether the call asks to copy or to
    // borrow.
    s.set(buf, 100, copy);
    EXPECT_EQ("abc", textOf(s));
    EXPECT_LE(s.length(), s.capacity());

    QMX_String t("abcdef");
    // The limit counts from the given pointer, not from the buffer's start: at offset 4 of 6, two
    // bytes remain.
    t.set(t.c_str() + 4, 50, copy);
    EXPECT_EQ("ef", textOf(t));
  }
}

TEST(QmxStringTest, ClearKeepsOwnedBufferAndForgetsBorrowed) {
  QMX_String owned("abcdef");
  owned.clear();
  EXPECT_EQ(0u, owned.length());
  EXPECT_EQ(6u, owned.capacity());
  EXPECT_STREQ("", owned.c_str());

  QMX_String borrowed("abc", 0, false);
  // There is no buffer to keep here, so the caller's pointer is dropped and the string has no
  // text.
  borrowed.clear();
  EXPECT_EQ(State::None, stateOf(borrowed));
}

TEST(QmxStringTest, WipeZeroesTheWholeOwnedBuffer) {
  QMX_String s("secret-password");
  // Only the first bytes are overwritten, so most of the longer text is still in memory behind the
  // new terminator. A wipe limited to length() would miss it.
  s.set("pw", 0, true);  // the buffer still holds the old tail
  const char* buf = s.c_str();
  uint32_t cap = s.capacity();
  s.wipe();
  EXPECT_EQ(0u, s.length());
  EXPECT_EQ(buf, s.c_str());
  // The bound is inclusive because the buffer has one byte more than its capacity, for the
  // terminator.
  for (uint32_t i = 0; i <= cap; ++i) EXPECT_EQ(0, buf[i]) << i;
}

TEST(QmxStringTest, CopiesAreAlwaysOwned) {
  static const char lit[] = "abc";
  QMX_String borrowed(lit, 3, false);
  QMX_String copy(borrowed);
  EXPECT_TRUE(copy.isOwned());
  EXPECT_NE(lit, copy.data());
  EXPECT_EQ(3u, copy.capacity());

  QMX_String target("a much longer text");
  const char* buf = target.c_str();
  target = borrowed;  // reuses a buffer that is large enough
  EXPECT_EQ(buf, target.c_str());
  EXPECT_EQ("abc", textOf(target));

  QMX_String small("x");
  // The capacity of 1 is too small, so assignment takes a new buffer of exactly 6.
  small = QMX_String("abcdef");
  EXPECT_EQ(6u, small.capacity());

  QMX_String empty;
  QMX_String fromEmpty(empty);
  EXPECT_TRUE(fromEmpty.isOwned());
  EXPECT_STREQ("", fromEmpty.c_str());

  QMX_String self("same");
  const char* selfBuf = self.c_str();
  QMX_String& alias = self;
  // Self-assignment must keep both buffer and text; freeing the target first would destroy the
  // source.
  self = alias;
  EXPECT_EQ(selfBuf, self.c_str());
  EXPECT_EQ("same", textOf(self));

  // The char* assignment copies, even from a literal.
  QMX_String fromChars;
  fromChars = lit;
  EXPECT_TRUE(fromChars.isOwned());
  EXPECT_NE(lit, fromChars.data());
}

TEST(QmxStringAppend, TextAppends) {
  static const char lit[] = "ab";
  QMX_String s(lit, 0, false);
  // An empty text, a null pointer and a string without text all count as nothing to add, so the
  // borrow isn't even converted.
  s.append("").append(static_cast<const char*>(nullptr)).append(QMX_String());
  EXPECT_FALSE(s.isOwned());  // empty additions change nothing

  // Borrowed bytes can't be extended in place, so the first real addition moves the text to an
  // owned buffer of 2 + 1 bytes.
  s.append("c");
  EXPECT_TRUE(s.isOwned());
  EXPECT_EQ(3u, s.capacity());  // exact growth
  EXPECT_EQ("abc", textOf(s));

  QMX_String embedded("x\0y", 3, true);
  s.append(embedded);  // the string form copies embedded NULs
  EXPECT_EQ(std::string("abcx\0y", 6), textOf(s));

  QMX_String self("ab");
  // Growing from 2 to 4 replaces the buffer that is also the source, so the old text must stay
  // readable until it has been copied.
  self.append(self);
  EXPECT_EQ("abab", textOf(self));
  self.set("ab", 0, true);  // capacity 4 now, room for one more self-append
  // This time 2 + 2 fits, and the copy runs within one buffer. It must go by the length taken
  // beforehand: the first byte written replaces the terminator that a copy up to NUL would be
  // looking for.
  self.append(self);
  EXPECT_EQ("abab", textOf(self));
  EXPECT_EQ(4u, self.capacity());
}

// Numbers reserve a fixed room for their type, whatever their digits: 12 for int and unsigned, 21
// for the long types. The longest values shown need 11 and 20 characters.
TEST(QmxStringAppend, NumberReservesAndTexts) {
  struct Row {
    int line;
    // The argument type inside each lambda selects the overload under test.
    std::function<void(QMX_String&)> append;
    const char* want;
    uint32_t reserve;
  };
  const Row rows[] = {
      {__LINE__, [](QMX_String& s) { s.append(UINT_MAX); }, "4294967295", 12},
      {__LINE__, [](QMX_String& s) { s.append(INT_MIN); }, "-2147483648", 12},
      {__LINE__, [](QMX_String& s) { s.append(7); }, "7", 12},
      {__LINE__, [](QMX_String& s) { s.append(ULLONG_MAX); }, "18446744073709551615", 21},
      {__LINE__, [](QMX_String& s) { s.append(LLONG_MIN); }, "-9223372036854775808", 21},
      {__LINE__, [](QMX_String& s) { s.append(-5L); }, "-5", 21},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    QMX_String s;
    // Starting from capacity 0 makes the resulting capacity equal to the reserve itself.
    s.set(nullptr, 0, true);  // owned, empty, capacity 0
    r.append(s);
    EXPECT_EQ(r.want, textOf(s));
    EXPECT_EQ(r.reserve, s.capacity());
    // A second number fits in place when the reserve allows it.
    QMX_String t("n=");
    r.append(t);
    EXPECT_EQ(std::string("n=") + r.want, textOf(t));
    // "n=" fills its 2 bytes, so the number forces growth to 2 + 12 = 14 or 2 + 21 = 23.
    EXPECT_EQ(2 + r.reserve, t.capacity());
  }
  QMX_String inPlace("x");
  inPlace.append(1);  // grows to 1 + 12
  EXPECT_EQ(13u, inPlace.capacity());
  const char* buf = inPlace.c_str();
  // Copying an empty text resets the length but keeps the capacity of 13.
  inPlace.set("", 0, true);
  inPlace.append(3);  // 0 + 12 <= 13: printed in place
  EXPECT_EQ(buf, inPlace.c_str());
  EXPECT_EQ("3", textOf(inPlace));
}

TEST(QmxStringSearch, FindAndFindLast) {
  QMX_String abcb("abcb");
  // The start position is itself a candidate, so a match right at 1 is found.
  EXPECT_EQ(1, abcb.find("b", 1));
  EXPECT_EQ(3, abcb.find("b", 2));
  EXPECT_EQ(-1, abcb.find("", 0));  // empty pattern: never 0
  EXPECT_EQ(-1, abcb.find(static_cast<const char*>(nullptr), 0));
  EXPECT_EQ(-1, abcb.find("cb", 3));  // start past the last possible position
  EXPECT_EQ(2, abcb.find("cb", 2));
  EXPECT_EQ(-1, abcb.find("abcbx", 0));
  EXPECT_EQ(0, abcb.find(QMX_String("abcb"), 0));

  EXPECT_EQ(2, QMX_String("abab").findLast("ab"));
  EXPECT_EQ(-1, QMX_String("abab").findLast(""));
  EXPECT_EQ(-1, QMX_String("ab").findLast("abc"));
  EXPECT_EQ(0, QMX_String("abc").findLast("abc"));
  EXPECT_EQ(-1, QMX_String().findLast("a"));
  EXPECT_EQ(-1, QMX_String().find("a", 0));

  QMX_String embedded("a\0b\0b", 5, true);
  // The pattern occurs at 1 and 3. The string form searches by length; read as a C string, this
  // pattern would be empty and give -1.
  EXPECT_EQ(3, embedded.findLast(QMX_String("\0b", 2, true)));
}

TEST(QmxStringCompare, EqualityAndOrdering) {
  static const char abc[] = "abc";
  QMX_String borrowed(abc, 3, false);
  EXPECT_TRUE(borrowed == "abc");
  EXPECT_TRUE(borrowed == QMX_String("abc"));
  EXPECT_FALSE(borrowed != "abc");
  EXPECT_FALSE(borrowed == static_cast<const char*>(nullptr));
  // Null compares equal to any string of length 0, but not to one with text.
  EXPECT_TRUE(QMX_String() == static_cast<const char*>(nullptr));
  EXPECT_TRUE(QMX_String() == "");

  // Equality looks at the full length while ordering stops at the first NUL. These two are
  // therefore unequal although neither is less than the other, so one operator can't be rewritten
  // in terms of the others.
  QMX_String aNulB("a\0b", 3, true);
  QMX_String aNulC("a\0c", 3, true);
  EXPECT_FALSE(aNulB == "a");
  EXPECT_FALSE(aNulB == aNulC);
  EXPECT_FALSE(aNulB < aNulC);  // equal up to the NUL
  EXPECT_FALSE(aNulB > aNulC);
  EXPECT_TRUE(aNulB <= aNulC);
  EXPECT_TRUE(aNulB >= aNulC);

  EXPECT_TRUE(QMX_String("ab") < "abc");
  EXPECT_TRUE(QMX_String("abc") > QMX_String("ab"));
  // As a signed char, 0xe9 would be -23 and sort before 'a' (97); as an unsigned byte it is 233
  // and sorts after it.
  EXPECT_TRUE(QMX_String("a") < "\xe9");  // bytes compare unsigned
  EXPECT_TRUE(QMX_String("") < "a");
  EXPECT_TRUE(QMX_String() <= static_cast<const char*>(nullptr));
}

TEST(QmxStringCompare, CompareIgnoreCase) {
  EXPECT_GT(QMX_String("abcd").compareIgnoreCase("ABC"), 0);
  // When the shorter text matches completely, the result is the length difference: 4 - 3 here, and
  // 0 - 3 for the empty string below.
  EXPECT_EQ(1, QMX_String("abcd").compareIgnoreCase("ABC"));
  EXPECT_EQ(0, QMX_String("abc").compareIgnoreCase("ABC"));
  EXPECT_LT(QMX_String("abc").compareIgnoreCase(QMX_String("ABD")), 0);
  EXPECT_EQ(-3, QMX_String().compareIgnoreCase("xyz"));
  EXPECT_EQ(0, QMX_String().compareIgnoreCase(static_cast<const char*>(nullptr)));
  auto mem = exact("ABCDEF", 6);
  QMX_String unterminated(mem.get(), 3, false);
  // The comparison has to end at length 3; the next byte in memory is 'D', not a NUL.
  EXPECT_EQ(0, unterminated.compareIgnoreCase("abc"));
}

TEST(QmxStringEdit, TrimAndCase) {
  QMX_String t("\t a b \n");
  EXPECT_EQ("a b", textOf(t.trimWhitespace()));
  EXPECT_EQ("", textOf(QMX_String("   ").trimWhitespace()));
  static const char lit[] = "  x  ";
  QMX_String borrowed(lit, 0, false);
  // Editing in place would write to the caller's constant bytes, so the string takes an owned copy
  // first and the literal keeps its blanks.
  borrowed.trimWhitespace();
  EXPECT_TRUE(borrowed.isOwned());
  EXPECT_STREQ("  x  ", lit);
  EXPECT_EQ("x", textOf(borrowed));
  QMX_String none;
  none.trimWhitespace();
  EXPECT_EQ(0u, none.length());

  static const char mixed[] = "MiXeD1\xc9";
  QMX_String m(mixed, 0, false);
  m.toLower();
  EXPECT_EQ("mixed1\xc9", textOf(m));  // only ASCII letters change
  EXPECT_STREQ("MiXeD1\xc9", mixed);
  EXPECT_EQ("MIXED1\xc9", textOf(m.toUpper()));
}

TEST(QmxStringConcat, AlwaysOwnsTheJoinedText) {
  QMX_String joined;
  {
    QMX_String left("left");
    joined = left + static_cast<const char*>(nullptr);
    // Changing the operand after the join shows that the result holds its own bytes. The null
    // right side was joined as empty.
    left.set("changed", 0, true);
  }
  EXPECT_EQ("left", textOf(joined));

  static const char lit[] = "lit";
  QMX_String borrowed(lit, 0, false);
  // With an empty second part the result equals the first, yet it must not simply share the
  // borrowed pointer.
  QMX_String c1(borrowed, "");
  EXPECT_TRUE(c1.isOwned());
  EXPECT_NE(lit, c1.data());
  EXPECT_EQ("a-b", textOf("a-" + QMX_String("b")));
  EXPECT_EQ("ab", textOf(QMX_String("a") + QMX_String("b")));
  QMX_String bothEmpty{QMX_String(), QMX_String()};
  EXPECT_TRUE(bothEmpty.isOwned());
  EXPECT_STREQ("", bothEmpty.c_str());
  // Both lengths are added, 3 + 1, so the byte behind the embedded NUL survives the join.
  EXPECT_EQ(std::string("a\0cb", 4), textOf(QMX_String("a\0c", 3, true) + "b"));
}

}  // namespace
}  // namespace common
}  // namespace qmx
