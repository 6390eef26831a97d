// Buffer: owning versus borrowing through every constructor and setFrom, the
// never-shrinking capacity, equality and assignment, and the caller checks.
#include "common/Event/Buffer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "support/TempDir.h"

namespace qmx {
namespace common {
namespace {

const unsigned char kBytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

bool holds(const Buffer& b, const unsigned char* bytes, int n) {
  return b.getSize() == n && (n == 0 || memcmp(b.getData(), bytes, static_cast<size_t>(n)) == 0);
}

TEST(BufferTest, Constructors) {
  Buffer empty;
  EXPECT_EQ(nullptr, empty.getData());
  EXPECT_EQ(0, empty.getSize());
  EXPECT_EQ(0, empty.getCapacity());
  EXPECT_TRUE(empty.ownsMemory());
  EXPECT_TRUE(empty == Buffer(16));  // any two empty buffers are equal

  Buffer zero(kBytes, 0);
  EXPECT_EQ(nullptr, zero.getData());
  Buffer five(kBytes, 5, 16);
  EXPECT_EQ(16, five.getCapacity());
  EXPECT_TRUE(holds(five, kBytes, 5));
  EXPECT_TRUE(five.ownsMemory());
  EXPECT_NE(kBytes, five.getData());

  Buffer cap(8);
  EXPECT_EQ(8, cap.getCapacity());
  EXPECT_EQ(0, cap.getSize());
  EXPECT_NE(nullptr, cap.getData());

  unsigned char* owned = new unsigned char[4]{9, 9, 9, 9};
  Buffer adopt(owned, 4, 4, true);  // freed by the buffer (ASan would report a leak)
  EXPECT_EQ(owned, adopt.getData());
}

TEST(BufferTest, CopyOfBorrowedBufferOwnsItsBytes) {
  std::unique_ptr<unsigned char[]> mem(new unsigned char[12]);
  memcpy(mem.get(), kBytes, 10);
  Buffer borrowed(mem.get(), 10, 12, false);
  EXPECT_FALSE(borrowed.ownsMemory());
  {
    Buffer copy(borrowed);
    EXPECT_TRUE(copy.ownsMemory());
    EXPECT_EQ(12, copy.getCapacity());
    EXPECT_NE(mem.get(), copy.getData());
    EXPECT_TRUE(holds(copy, kBytes, 10));
  }
  EXPECT_EQ(1, mem[0]);  // the copy freed only its own block
  Buffer survivor(borrowed);
  mem.reset();
  EXPECT_TRUE(holds(survivor, kBytes, 10));
}

TEST(BufferTest, SetFromCopies) {
  struct Row {
    int line;
    bool borrowing;
    int startCapacity;
    int size;
    int capacityArg;  // -1: the two-argument form
    int wantCapacity;
  };
  const Row rows[] = {
      {__LINE__, false, 100, 10, -1, 100},  // owning, large enough: kept
      {__LINE__, false, 100, 10, 50, 100},  // capacity below current: kept
      {__LINE__, false, 8, 10, -1, 10},     // grows to exactly the size
      {__LINE__, false, 8, 10, 30, 30},     // grows to exactly the given capacity
      {__LINE__, false, 8, 10, 5, 10},      // a capacity below the size holds the bytes
      {__LINE__, true, 100, 10, -1, 10},    // borrowing: new block of the size
      {__LINE__, true, 100, 0, -1, 0},
      {__LINE__, true, 100, 4, 20, 20},  // borrowing: new block of the capacity
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::vector<unsigned char> foreign(static_cast<size_t>(r.startCapacity), 0xEE);
    Buffer b =
        r.borrowing ? Buffer(foreign.data(), 0, r.startCapacity, false) : Buffer(r.startCapacity);
    if (r.capacityArg < 0) {
      b.setFrom(kBytes, r.size);
    } else {
      b.setFrom(kBytes, r.size, r.capacityArg);
    }
    EXPECT_TRUE(b.ownsMemory());
    EXPECT_EQ(r.wantCapacity, b.getCapacity());
    EXPECT_TRUE(holds(b, kBytes, r.size));
    if (r.borrowing) {
      EXPECT_EQ(0xEE, foreign[0]);  // borrowed memory untouched
    }
  }
}

TEST(BufferTest, SetFromTakesOverMemory) {
  Buffer b(kBytes, 3);
  std::vector<unsigned char> other(kBytes, kBytes + 10);
  b.setFrom(other.data(), 10, 10, false);  // frees the old owned block
  EXPECT_FALSE(b.ownsMemory());
  EXPECT_EQ(other.data(), b.getData());
  b.setFrom(new unsigned char[2]{1, 2}, 2, 2, true);  // borrowed block just forgotten
  EXPECT_TRUE(b.ownsMemory());
  EXPECT_EQ(2, b.getSize());
}

TEST(BufferTest, ResizeAndSet) {
  Buffer b(kBytes, 4, 4);
  unsigned char* before = b.getData();
  b.resize(4, true);
  b.resize(2, true);
  EXPECT_EQ(before, b.getData());
  b.resize(8, true);
  EXPECT_EQ(8, b.getCapacity());
  EXPECT_TRUE(holds(b, kBytes, 4));
  b.resize(16, false);
  EXPECT_EQ(4, b.getSize());  // the size stays; the bytes are undefined

  Buffer fill(6);
  fill.set(255, 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(255, fill.getData()[i]);
  EXPECT_EQ(0, fill.getSize());
  fill.set(7, 2);
  EXPECT_EQ(7, fill.getData()[1]);
  EXPECT_EQ(255, fill.getData()[2]);
  Buffer none;
  none.set(1, 0);  // capacity 0: nothing

  std::vector<unsigned char> mem(kBytes, kBytes + 4);
  Buffer borrowed(mem.data(), 4, 4, false);
  borrowed.resize(8, true);  // now owns a copy
  EXPECT_TRUE(borrowed.ownsMemory());
  EXPECT_TRUE(holds(borrowed, kBytes, 4));
}

TEST(BufferTest, IsEqualAndEquality) {
  Buffer b(kBytes, 5, 10);
  const unsigned char shifted[] = {0, 0, 1, 2, 3};
  EXPECT_TRUE(b.isEqual(kBytes, 5, 0));
  EXPECT_TRUE(b.isEqual(kBytes, 3, 0));
  EXPECT_TRUE(b.isEqual(shifted, 3, 2));  // the offset applies to the caller's memory
  EXPECT_FALSE(b.isEqual(kBytes, 6, 0));
  EXPECT_FALSE(b.isEqual(kBytes, -1, 0));
  EXPECT_TRUE(b.isEqual(nullptr, 0, 0));

  Buffer same(kBytes, 5);
  Buffer differ(shifted, 5);
  EXPECT_TRUE(b == same);
  EXPECT_TRUE(b != differ);
  std::vector<unsigned char> mem(kBytes, kBytes + 5);
  Buffer shared1(mem.data(), 5, 5, false), shared2(mem.data(), 5, 5, false);
  EXPECT_TRUE(shared1 == shared2);
}

TEST(BufferTest, Assignment) {
  std::vector<unsigned char> mem(kBytes, kBytes + 5);
  Buffer borrowing(mem.data(), 5, 5, false);
  borrowing = Buffer(kBytes, 5);  // equal: stays borrowing
  EXPECT_FALSE(borrowing.ownsMemory());
  EXPECT_EQ(mem.data(), borrowing.getData());
  borrowing = Buffer(kBytes + 1, 5, 9);  // different: own copy with the source's capacity
  EXPECT_TRUE(borrowing.ownsMemory());
  EXPECT_EQ(9, borrowing.getCapacity());
  EXPECT_TRUE(holds(borrowing, kBytes + 1, 5));

  Buffer big(kBytes, 2, 64);
  unsigned char* block = big.getData();
  big = Buffer(kBytes, 6);  // large enough: keeps its block
  EXPECT_EQ(block, big.getData());
  EXPECT_EQ(64, big.getCapacity());
  Buffer& alias = big;
  big = alias;
  EXPECT_TRUE(holds(big, kBytes, 6));

  // A source that borrows the target's own block, copied into a larger one:
  // the bytes are copied before the old block is freed (ASan).
  Buffer owner(kBytes, 10, 10);
  Buffer view(owner.getData() + 2, 4, 20, false);
  owner = view;
  EXPECT_TRUE(holds(owner, kBytes + 2, 4));
}

// Sizes and capacities are the caller's arguments: a wrong one is a usage
// error the caller can catch, and the buffer it was aimed at stays as it was.
TEST(BufferTest, WrongSizesAreUsageErrors) {
  Buffer b(kBytes, 8);
  struct Row {
    int line;
    std::function<void()> call;
    const char* text;
  };
  unsigned char mem[4] = {};
  const Row rows[] = {
      {__LINE__, [] { Buffer x(-1); }, "Buffer size or capacity is negative (size 0, capacity -1)"},
      {__LINE__, [] { Buffer x(nullptr, 3); }, "Buffer memory is null (size 3, capacity 3)"},
      {__LINE__, [] { Buffer x(kBytes, -2); }, "Buffer size or capacity is negative (size -2, capacity -2)"},
      {__LINE__, [] { Buffer x(kBytes, 5, 4); }, "Buffer size exceeds its capacity (size 5, capacity 4)"},
      {__LINE__, [&] { Buffer x(mem, 5, 4, false); }, "Buffer size exceeds its capacity (size 5, capacity 4)"},
      {__LINE__, [&] { Buffer x(mem, -1, 4, false); }, "Buffer size or capacity is negative (size -1, capacity 4)"},
      {__LINE__, [&] { b.setFrom(kBytes, -1); }, "Buffer size or capacity is negative (size -1, capacity -1)"},
      {__LINE__, [&] { b.setFrom(nullptr, 2); }, "Buffer memory is null (size 2, capacity 2)"},
      {__LINE__, [&] { b.setFrom(kBytes, -1, 4); }, "Buffer size or capacity is negative (size -1, capacity -1)"},
      {__LINE__, [&] { b.setFrom(mem, 5, 4, false); }, "Buffer size exceeds its capacity (size 5, capacity 4)"},
      {__LINE__, [&] { b.set(0, 9); }, "Buffer fill length exceeds its capacity (size 9, capacity 8)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    try {
      r.call();
      ADD_FAILURE() << "no exception";
    } catch (const InvalidUsageException& e) {
      EXPECT_STREQ(r.text, e.getStatus().getStatusText().c_str());
      EXPECT_EQ(GeneralExceptionStatus::StateInvalidCall, e.getStatus().getState());
    }
    EXPECT_TRUE(holds(b, kBytes, 8));
  }
}

TEST(BufferDeathTest, CallerObligations) {
  test::TempDir dir;
  test::EnvGuard temp("TEMP", dir.path().c_str());
  Buffer b(kBytes, 8);
  EXPECT_DEATH(b.setFrom(b.getData() + 2, 3),
               "QMX_VERIFY\\( bufferToCopy >= _buffer \\+ _capacity \\) failed");
  EXPECT_DEATH(b.setFrom(b.getData(), 3),
               "QMX_VERIFY\\( _buffer >= bufferToCopy \\+ size \\) failed");
  std::vector<unsigned char> mem(8);
  Buffer borrowed(mem.data(), 0, 8, false);
  EXPECT_DEATH(borrowed.set(0, 0), "QMX_VERIFY\\( _ownsMemory \\) failed");
  EXPECT_DEATH(b.setFrom(b.getData() + 4, 2, 2, false),
               "QMX_VERIFY\\( memToUseForStorage >= _buffer \\+ _capacity \\) failed");
  b.setFrom(b.getData(), 0);  // the block's own start with size 0 is accepted
}

}  // namespace
}  // namespace common
}  // namespace qmx
