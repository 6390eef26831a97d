// The value base: ownership of encoded bytes in both modes, state and version
// bookkeeping, the internal face's copies and attachments, and the empty
// payload.
#include "data/Data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/DataInt.h"
#include "data/DataTypes.h"
#include "data/NoData.h"
#include "events/Event/Impl/HandleImpl.h"

namespace qmx {
namespace data {
namespace {

using common::Buffer;
using common::Data;

// A value class of the test's own: shows the protected machinery that the
// containers use (encoding into an own block, decoded state).
class TestValue : public Data {
 public:
  // The ownership flag starts out equal to the copy mode, but the two can part later, for example
  // after copyEncMsgData on a borrowing value.
  explicit TestValue(bool copyMode) : Data(200) {
    _copyMode = copyMode;
    _ownsEncData = copyMode;
  }
  // Starts encoding into an own block of `size` bytes and writes `written`.
  void encodeInto(uint32_t size, uint32_t written) {
    // Allocation has to come first: it sets _encData, which is then copied into _out, and it
    // returns the start of the block that both iterator positions are computed from.
    char* block = allocateOwnBlock(size);
    _encCapacity = size;
    _out = _encData;
    _encIter.buffer = &_out;
    // Only the position moves; no content is stored in the block. With size 64 and written 10, ten
    // bytes count as written, so tests can check lengths but not text. written must not exceed
    // size.
    _encIter.curPos = block + written;
    _encIter.endPos = block + size;
    // State 1 means encoding is in progress. The tests see 0 on a new, reset or cleared value and
    // 2 once bytes have been handed in.
    _encState = 1;
  }
  // Stands in for a real decode: it sets the flag and keeps a slice that aliases the current
  // bytes, which is exactly what goes stale when those bytes are replaced.
  void markDecoded() {
    _headerDecoded = true;
    decodedSlice = _encData;
  }
  void reset() { resetBase(); }
  XnlBuffer decodedSlice{0, nullptr};
  int drops = 0;

 protected:
  // Hook through which the base makes the value forget slices of old bytes. Counting the calls
  // lets a test check that each replacement triggers it.
  void dropDecodedState() override {
    ++drops;
    decodedSlice = XnlBuffer{0, nullptr};
  }

 private:
  // A member rather than a local of encodeInto, because _encIter.buffer keeps its address after
  // that call returns.
  XnlBuffer _out{0, nullptr};
};

// Uses the explicit size, so the bytes need no terminator and may contain zeros.
std::string viewText(const Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), size_t(b.getSize()));
}

// The final false leaves ownership with the string, so the string must outlive every value that
// borrows from it and must not reallocate meanwhile.
Buffer borrowedBuffer(std::string& bytes) {
  return Buffer(reinterpret_cast<unsigned char*>(&bytes[0]), int(bytes.size()), int(bytes.size()),
                false);
}

TEST(DataTest, NewValueIsBlankAtVersion14WithEmptyView) {
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy);
    TestValue v(copy);
    DataInt in(v);
    EXPECT_TRUE(v.isBlank());
    EXPECT_EQ(v.getEncodedBuffer().getSize(), 0);
    EXPECT_EQ(in.encState(), 0);
    EXPECT_EQ(in.majorVersion(), 14);
    EXPECT_EQ(in.minorVersion(), 0);
    // The version is held in the value and in both iterators; all three must agree.
    EXPECT_EQ(in.decIter().majorVersion, 14);
    EXPECT_EQ(in.encIter().majorVersion, 14);
    EXPECT_EQ(in.parent(), nullptr);
    EXPECT_FALSE(v.getEncodedBuffer().ownsMemory());
  }
}

TEST(DataTest, OwningValueCopiesEncodedBytesBorrowingValuePointsAtThem) {
  std::string src = "\x01\x02\x03";
  {
    TestValue owning(true);
    owning.setEncodedBuffer(borrowedBuffer(src));
    // Changing the source after the hand-over tells a copy from a borrow: the owning value still
    // reads 01 02 03, while the borrowing one below reads X 02 03.
    src[0] = 'X';
    EXPECT_EQ(viewText(owning.getEncodedBuffer()), std::string("\x01\x02\x03"));
    EXPECT_EQ(DataInt(owning).encState(), 2);
    EXPECT_NE(owning.getEncodedBuffer().getData(), reinterpret_cast<unsigned char*>(&src[0]));
  }
  src = "\x01\x02\x03";
  TestValue borrowing(false);
  borrowing.setEncodedBuffer(borrowedBuffer(src));
  src[0] = 'X';
  EXPECT_EQ(viewText(borrowing.getEncodedBuffer()), std::string("X\x02\x03"));
  EXPECT_EQ(borrowing.getEncodedBuffer().getData(), reinterpret_cast<unsigned char*>(&src[0]));
}

TEST(DataTest, EmptyBufferOnOwningValueIsBlankInState2) {
  TestValue v(true);
  std::string src = "abc";
  v.setEncodedBuffer(borrowedBuffer(src));
  // An empty buffer still counts as bytes handed in, so the state stays 2 although the value is
  // blank. Blankness therefore cannot be deduced from the state alone.
  v.setEncodedBuffer(Buffer());
  EXPECT_TRUE(v.isBlank());
  EXPECT_EQ(DataInt(v).encState(), 2);
  EXPECT_EQ(DataInt(v).encCapacity(), 0u);
}

TEST(DataTest, OwnViewHandedBackStaysValidInBothModes) {
  // The caller hands the value its own bytes back: the copy must be taken
  // before the old block goes (ASan shows a use after free otherwise).
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy);
    TestValue v(true);
    std::string src = "hello";
    v.setEncodedBuffer(borrowedBuffer(src));
    TestValue w(copy);
    // With copy false, w now points into v's block, which the next line may replace. w is not read
    // again until copyEncMsgData has given it bytes of its own.
    w.setEncodedBuffer(v.getEncodedBuffer());
    v.setEncodedBuffer(v.getEncodedBuffer());
    EXPECT_EQ(viewText(v.getEncodedBuffer()), "hello");
    DataInt(w).copyEncMsgData(v);
    w.setEncodedBuffer(w.getEncodedBuffer());
    EXPECT_EQ(viewText(w.getEncodedBuffer()), "hello");
  }
}

TEST(DataTest, NewBytesDropDecodedHeaderAndSlices) {
  // A decoded header keeps slices of the old bytes; after new bytes arrive
  // they must be forgotten, or an owning value would read freed memory.
  TestValue v(true);
  std::string a = "first", b = "second";
  v.setEncodedBuffer(borrowedBuffer(a));
  // Restarts the count, so that drops caused by the first buffer, if any, do not matter.
  v.drops = 0;
  v.markDecoded();
  v.setEncodedBuffer(borrowedBuffer(b));
  EXPECT_FALSE(DataInt(v).headerDecoded());
  EXPECT_EQ(v.decodedSlice.data, nullptr);
  v.markDecoded();
  DataInt(v).setDecRawBuffer(&a[0], unsigned(a.size()));
  EXPECT_FALSE(DataInt(v).headerDecoded());
  // One drop for setEncodedBuffer and one for setDecRawBuffer: both entry points must run the
  // hook.
  EXPECT_EQ(v.drops, 2);
}

TEST(DataTest, ViewWhileEncodingCoversBytesWrittenSoFar) {
  TestValue v(true);
  v.encodeInto(64, 10);
  EXPECT_EQ(v.getEncodedBuffer().getSize(), 10);
  // The view ends at the write position, 10 bytes, while the underlying block keeps its full
  // length of 64.
  EXPECT_EQ(DataInt(v).encData().length, 64u);
}

TEST(DataTest, VersionFromHandleAndExplicitVersionReachAllThreePlaces) {
  TestValue v(false);
  common::HandleImpl handle;
  v.setAssociatedMetaInfo(handle);  // no version recorded: unchanged
  EXPECT_EQ(DataInt(v).majorVersion(), 14);
  v.setAssociatedMetaInfo(15, 3);
  // The handle still has no version, so the explicit 15.3 must survive rather than fall back to
  // 14.
  v.setAssociatedMetaInfo(handle);
  EXPECT_EQ(DataInt(v).majorVersion(), 15);
  EXPECT_EQ(DataInt(v).minorVersion(), 3);
  handle.setVersion(16, 1);
  v.setAssociatedMetaInfo(handle);
  DataInt in(v);
  EXPECT_EQ(in.majorVersion(), 16);
  EXPECT_EQ(in.minorVersion(), 1);
  EXPECT_EQ(in.decIter().majorVersion, 16);
  EXPECT_EQ(in.decIter().minorVersion, 1);
  EXPECT_EQ(in.encIter().majorVersion, 16);
  EXPECT_EQ(in.encIter().minorVersion, 1);
  v.reset();
  // in was built before the reset yet reports 14 again, so it reads the live value and not a
  // snapshot.
  EXPECT_EQ(in.majorVersion(), 14);
  EXPECT_EQ(in.encIter().majorVersion, 14);
  EXPECT_EQ(in.decIter().minorVersion, 0);
}

TEST(DataTest, SetDecRawBufferCopiesInCopyModeAndBorrowsOtherwise) {
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy);
    TestValue v(copy);
    auto bytes = std::make_unique<std::vector<char>>(std::vector<char>{'a', 'b', 'c'});
    DataInt(v).setDecRawBuffer(bytes->data(), 3);
    EXPECT_EQ(DataInt(v).ownsEncData(), copy);
    EXPECT_EQ(DataInt(v).encState(), 2);
    if (copy) {
      bytes.reset();  // the value must not depend on the released source
      EXPECT_EQ(viewText(v.getEncodedBuffer()), "abc");
    } else {
      (*bytes)[0] = 'z';
      EXPECT_EQ(viewText(v.getEncodedBuffer()), "zbc");
    }
    // A null pointer with length 0 is accepted and leaves a blank value in state 2, in both modes.
    DataInt(v).setDecRawBuffer(nullptr, 0);
    EXPECT_TRUE(v.isBlank());
    EXPECT_EQ(DataInt(v).encState(), 2);
  }
}

TEST(DataTest, CopyEncMsgDataDeepCopiesBytesAndBookkeeping) {
  TestValue src(false);
  std::string bytes = "payload";
  src.setEncodedBuffer(borrowedBuffer(bytes));
  src.setAssociatedMetaInfo(15, 2);
  src.markDecoded();
  TestValue dst(false);
  DataInt(dst).copyEncMsgData(src);
  bytes[0] = 'X';
  DataInt in(dst);
  EXPECT_EQ(viewText(dst.getEncodedBuffer()), "payload");
  // dst was built as borrowing, yet it owns the result: this copy is deep whatever the mode, which
  // is why the changed source byte does not show.
  EXPECT_TRUE(in.ownsEncData());
  EXPECT_FALSE(in.headerDecoded());  // decodes its own copy
  EXPECT_EQ(in.encState(), 2);
  // The capacity is the length of the copied text, 7 for "payload".
  EXPECT_EQ(in.encCapacity(), 7u);
  EXPECT_EQ(in.majorVersion(), 15);
  EXPECT_EQ(in.encIter().minorVersion, 2);
  EXPECT_EQ(in.dataType(), 200);
}

TEST(DataTest, CopyEncMsgDataFromValueWithoutBytesKeepsOwnBytes) {
  TestValue dst(false);
  std::string bytes = "keep";
  dst.setEncodedBuffer(borrowedBuffer(bytes));
  // Differs from dst in type and copy mode, so the checks below can show that both are taken over
  // even when there are no bytes to copy.
  NoData empty(true);
  DataInt(dst).copyEncMsgData(empty);
  DataInt in(dst);
  EXPECT_EQ(in.dataType(), kNoDataType);
  EXPECT_EQ(in.encState(), 0);
  EXPECT_TRUE(in.copyMode());
  // Copy mode is on while the bytes are still borrowed. Whether to free them must depend on the
  // ownership flag; the mode would give the wrong answer here.
  EXPECT_FALSE(in.ownsEncData());
  EXPECT_EQ(viewText(dst.getEncodedBuffer()), "keep");
  EXPECT_EQ(dst.getEncodedBuffer().getData(), reinterpret_cast<unsigned char*>(&bytes[0]));
}

TEST(DataTest, ResetKeepsOwnBlockEmptyAndBorrowedBytesDesignated) {
  TestValue own(true);
  std::string bytes = "abc";
  own.setEncodedBuffer(borrowedBuffer(bytes));
  const char* block = DataInt(own).encData().data;
  own.reset();
  EXPECT_EQ(DataInt(own).encData().data, block);
  EXPECT_EQ(DataInt(own).encData().length, 0u);
  // Reading through the saved pointer is valid only because reset keeps the block; its first byte
  // is set to zero.
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(DataInt(own).encState(), 0);

  TestValue borrowed(false);
  borrowed.setEncodedBuffer(borrowedBuffer(bytes));
  borrowed.reset();
  // Borrowed bytes stay designated with their length of 3, and the caller's memory is not written
  // to, unlike the own block above.
  EXPECT_EQ(DataInt(borrowed).encData().length, 3u);
  EXPECT_EQ(bytes, "abc");
}

TEST(NoDataTest, CopiesAndClonesNeverCarryBytes) {
  NoData full(true);
  std::string bytes = "xyz";
  full.setEncodedBuffer(borrowedBuffer(bytes));
  NoData copy(full);
  EXPECT_TRUE(copy.isBlank());
  // The copy takes neither ownership nor copy mode from its source, although full has both.
  EXPECT_FALSE(DataInt(copy).ownsEncData());
  EXPECT_FALSE(DataInt(copy).copyMode());
  // clone returns a raw pointer that the caller must delete, hence the unique_ptr.
  std::unique_ptr<NoData> clone(full.clone());
  EXPECT_TRUE(clone->isBlank());
  EXPECT_EQ(DataInt(*clone).dataType(), kNoDataType);
  NoData target(false);
  target = full;
  EXPECT_TRUE(target.isBlank());
  EXPECT_EQ(DataInt(target).dataType(), kNoDataType);
  NoData& alias = target;
  target = alias;  // self-assignment changes nothing
  EXPECT_EQ(DataInt(target).dataType(), kNoDataType);
}

TEST(NoDataTest, ClearFreesOwnBytesAndDropsBorrowedOnes) {
  std::string bytes = "xyz";
  NoData own(true);
  own.setEncodedBuffer(borrowedBuffer(bytes));
  own.clear();  // LSan reports the block if it is kept
  EXPECT_TRUE(own.isBlank());
  EXPECT_FALSE(DataInt(own).ownsEncData());
  EXPECT_EQ(DataInt(own).encState(), 0);

  NoData borrowing(false);
  borrowing.setEncodedBuffer(borrowedBuffer(bytes));
  borrowing.clear();
  // Unlike reset, which keeps designating borrowed bytes, clear lets go of the pointer and leaves
  // the caller's string untouched.
  EXPECT_EQ(DataInt(borrowing).encData().data, nullptr);
  EXPECT_EQ(bytes, "xyz");
  EXPECT_EQ(DataInt(borrowing).dataType(), kNoDataType);
}

}  // namespace
}  // namespace data
}  // namespace qmx
