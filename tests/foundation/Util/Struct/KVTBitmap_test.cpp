// The bit set: growth, spare bits and the in-place set algebra.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "foundation/Util/Struct/KVTBitmap.h"

namespace {

// Bit numbers count from 1. Because set() grows the bitmap, a listed number above `size` would
// change the size as well; the size checks below rely on each listed number fitting, so bits(8,
// {1}) really starts at 8.
KVTBitmap bits(uint32_t size, std::initializer_list<uint32_t> set) {
  KVTBitmap b(size);
  for (uint32_t n : set) b.set(n);
  return b;
}

// Reads through bit(), so it sees bits 1 to size() and misses any that are stored beyond the size.
// count() does include those: after setAll() on size 10 this would list ten numbers while count()
// answers 16.
std::vector<uint32_t> members(const KVTBitmap& b) {
  std::vector<uint32_t> out;
  for (uint32_t n = 1; n <= b.size(); ++n) {
    if (b.bit(n)) out.push_back(n);
  }
  return out;
}

TEST(KvtBitmapTest, SingleBitsAndGrowth) {
  KVTBitmap b(10);
  EXPECT_EQ(2u, b.storageBytes());
  // 0 and 11 lie just outside the range 1 to 10; reading there answers 0 and does not grow the
  // set.
  EXPECT_EQ(0u, b.bit(0));
  EXPECT_EQ(0u, b.bit(11));
  b.set(1);
  b.set(8);
  b.set(9);
  EXPECT_EQ((std::vector<uint32_t>{1, 8, 9}), members(b));
  b.set(11);  // size rounds up to the byte, the storage stays
  EXPECT_EQ(16u, b.size());
  EXPECT_EQ(2u, b.storageBytes());
  // Bit 17 is the first that two bytes cannot hold, so the storage grows to three bytes and the
  // size to 24.
  b.set(17);
  EXPECT_EQ(24u, b.size());
  EXPECT_EQ(3u, b.storageBytes());
  EXPECT_EQ((std::vector<uint32_t>{1, 8, 9, 11, 17}), members(b));
  // There is no bit 0: setting it is ignored and the five members stay five.
  b.set(0);
  EXPECT_EQ(5u, b.count());

  KVTBitmap c(10);
  c.clear(20);  // beyond the size: nothing, no growth
  EXPECT_EQ(10u, c.size());
  EXPECT_EQ(2u, c.storageBytes());
  c.set(3);
  c.clear(3);
  EXPECT_TRUE(c.isEmpty());

  KVTBitmap none(0);
  EXPECT_EQ(0u, none.storageBytes());
  EXPECT_TRUE(none.isEmpty());
  EXPECT_EQ(0u, none.count());
  // Growth has to work from no storage at all; bit 1 brings one byte and therefore size 8.
  none.set(1);
  EXPECT_EQ(8u, none.size());
  EXPECT_EQ(1u, none.bit(1));
}

TEST(KvtBitmapTest, SpareBitsCountInWholeSetOperations) {
  KVTBitmap b(10);
  b.setAll();
  EXPECT_EQ(16u, b.count());  // six spare bits
  EXPECT_EQ(0u, b.bit(11));
  b.clearAll();
  EXPECT_TRUE(b.isEmpty());

  KVTBitmap inv(10);
  inv.invert();
  EXPECT_EQ(16u, inv.count());
  inv.invert();
  EXPECT_TRUE(inv.isEmpty());

  // Shrinking within the byte keeps the storage: bit 6 hides, then shows again.
  KVTBitmap r = bits(8, {6});
  r.resize(4);
  EXPECT_EQ(0u, r.bit(6));
  EXPECT_EQ(1u, r.count());
  // Growing back to 8 does not clear what the shrink hid, so a caller cannot count on new
  // positions being empty within a kept byte.
  r.set(5);
  EXPECT_EQ(8u, r.size());
  EXPECT_EQ(1u, r.bit(6));

  KVTBitmap g = bits(8, {8});
  g.resize(20);
  // The two added bytes must start as zeros, or members() would list more than bit 8.
  EXPECT_EQ(3u, g.storageBytes());
  EXPECT_EQ((std::vector<uint32_t>{8}), members(g));
  g.resize(7);  // to one byte: later bytes dropped
  EXPECT_EQ(1u, g.storageBytes());
  // Bit 8 is beyond size 7 but sits in the byte that is kept, so count() still finds it.
  EXPECT_EQ(1u, g.count());
}

TEST(KvtBitmapTest, SetAlgebra) {
  struct Row {
    // Goes to SCOPED_TRACE, so that a failure names the table row and not just the shared
    // assertion.
    int line;
    char op;
    std::vector<uint32_t> want;
  };
  const Row rows[] = {
      {__LINE__, '&', {2}},
      {__LINE__, '|', {1, 2, 3, 9}},
      {__LINE__, '^', {1, 3, 9}},
      {__LINE__, '-', {1, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    KVTBitmap left = bits(16, {1, 2, 3});
    KVTBitmap right = bits(16, {2, 9});
    switch (row.op) {
      case '&':
        left &= right;
        break;
      case '|':
        left |= right;
        break;
      case '^':
        left ^= right;
        break;
      case '-':
        left -= right;
        break;
    }
    EXPECT_EQ(row.want, members(left));
    EXPECT_EQ((std::vector<uint32_t>{2, 9}), members(right));  // untouched
  }
  EXPECT_TRUE(bits(16, {2}).isSubsetOf(bits(16, {2, 9})));
  EXPECT_FALSE(bits(16, {1, 2}).isSubsetOf(bits(16, {2, 9})));
  EXPECT_TRUE(KVTBitmap(8).isSubsetOf(KVTBitmap(0)));
  EXPECT_TRUE(bits(8, {3}).isSubsetOf(bits(64, {3, 40})));
}

TEST(KvtBitmapTest, MixedSizes) {
  // Union grows only for a set bit beyond this storage.
  KVTBitmap small = bits(8, {1});
  small |= bits(32, {3});
  EXPECT_EQ(8u, small.size());
  EXPECT_EQ((std::vector<uint32_t>{1, 3}), members(small));
  // Bit 20 does not fit in one byte, so the left side takes the other's size, 32. A plain set(20)
  // would have given 24.
  small |= bits(32, {20});
  EXPECT_EQ(32u, small.size());
  EXPECT_EQ((std::vector<uint32_t>{1, 3, 20}), members(small));

  KVTBitmap x = bits(8, {2});
  // Bit 2 cancels out and bit 25 arrives. The size becomes the other's 30 as it stands, not
  // rounded up to a byte.
  x ^= bits(30, {2, 25});
  EXPECT_EQ(30u, x.size());
  EXPECT_EQ((std::vector<uint32_t>{25}), members(x));

  // Difference and intersection never change the left size.
  KVTBitmap d = bits(8, {1, 2});
  d -= bits(64, {2, 50});
  EXPECT_EQ(8u, d.size());
  EXPECT_EQ((std::vector<uint32_t>{1}), members(d));
  KVTBitmap i = bits(24, {1, 20});
  // Bit 20 has no counterpart in the one-byte right side; it counts as absent there and is
  // cleared.
  i &= bits(8, {1});
  EXPECT_EQ(24u, i.size());
  EXPECT_EQ((std::vector<uint32_t>{1}), members(i));

  // Equality looks at the bits only.
  EXPECT_TRUE(KVTBitmap(8) == KVTBitmap(100));
  EXPECT_FALSE(KVTBitmap(8) != KVTBitmap(100));
  EXPECT_TRUE(bits(8, {3}) == bits(100, {3}));
  EXPECT_TRUE(bits(100, {3}) == bits(8, {3}));
  // Bit 90 lies past the shorter storage, so the comparison must look at the longer side's tail,
  // whichever operand that is.
  EXPECT_FALSE(bits(8, {3}) == bits(100, {3, 90}));
  EXPECT_TRUE(bits(100, {3, 90}) != bits(8, {3}));
  EXPECT_FALSE(bits(16, {3}) == bits(16, {4}));
}

TEST(KvtBitmapTest, CopiesAndSelfOperations) {
  KVTBitmap a = bits(12, {1, 12});
  KVTBitmap copy(a);
  copy.set(5);
  EXPECT_EQ((std::vector<uint32_t>{1, 12}), members(a));
  KVTBitmap assigned(1);
  assigned = copy;
  EXPECT_EQ(12u, assigned.size());
  EXPECT_EQ((std::vector<uint32_t>{1, 5, 12}), members(assigned));
  KVTBitmap& same = assigned;
  // Source and target are one object here and in the two operations below, so nothing may be
  // released or overwritten before it has been read.
  assigned = same;
  EXPECT_EQ((std::vector<uint32_t>{1, 5, 12}), members(assigned));
  assigned |= same;
  EXPECT_EQ(3u, assigned.count());
  assigned -= same;
  EXPECT_TRUE(assigned.isEmpty());
}

}  // namespace
