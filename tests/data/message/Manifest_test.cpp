// Manifest: hint bits, copy and reference mode of the two buffers, clear,
// assignment and clone.
#include "data/message/Manifest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace qmx {
namespace message {
namespace {

using common::Buffer;

Buffer bufferOf(const char* text) {
  return Buffer(reinterpret_cast<const unsigned char*>(text), static_cast<int>(strlen(text)));
}

std::string textOf(const Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getSize()));
}

TEST(Manifest, SettersSetTheirBitsAndClearResetsEverything) {
  Manifest m(true);
  EXPECT_EQ(m.getHintMask(), 0);
  m.setSeqNum(42);
  m.setConflation(3, 70000);  // the time field holds 32 bits
  Buffer group = bufferOf("G1");
  Buffer perm = bufferOf("PERM");
  m.setItemGroup(group);
  m.setPermissionData(perm);
  EXPECT_EQ(m.getHintMask(), Manifest::SeqNumFlag | Manifest::ConflationFlag |
                                 Manifest::ItemGroupFlag | Manifest::PermissionDataFlag);
  EXPECT_EQ(m.getSeqNum(), 42u);
  EXPECT_EQ(m.getConflationCount(), 3);
  EXPECT_EQ(m.getConflationTime(), 70000u);
  m.clear();
  EXPECT_EQ(m.getHintMask(), 0);
  EXPECT_EQ(m.getSeqNum(), 0u);
  EXPECT_EQ(m.getConflationCount(), 0);
  EXPECT_EQ(m.getConflationTime(), 0u);
  EXPECT_EQ(m.getItemGroup().getSize(), 0);
  EXPECT_EQ(m.getPermissionData().getSize(), 0);
}

TEST(Manifest, CopyModeCopiesBuffersReferenceModeAttachesThem) {
  Buffer perm = bufferOf("ABC");
  Manifest copying(true);
  Manifest referring(false);
  copying.setPermissionData(perm);
  referring.setPermissionData(perm);
  EXPECT_EQ(&referring.getPermissionData(), &perm);
  EXPECT_NE(&copying.getPermissionData(), &perm);
  perm.getData()[0] = 'Z';
  EXPECT_EQ(textOf(copying.getPermissionData()), "ABC");
  EXPECT_EQ(textOf(referring.getPermissionData()), "ZBC");
  referring.clear();  // forgets the attachment; the caller's buffer stays
  EXPECT_EQ(referring.getPermissionData().getSize(), 0);
  EXPECT_EQ(textOf(perm), "ZBC");
}

TEST(Manifest, AssignmentCopiesNumbersAlwaysAndBuffersByBit) {
  Manifest withNumbers(true);
  withNumbers.setSeqNum(11);
  withNumbers.setConflation(4, 50);
  Buffer group = bufferOf("GRP");
  withNumbers.setItemGroup(group);

  Manifest target(true);
  Buffer oldPerm = bufferOf("OLD");
  target.setPermissionData(oldPerm);
  target = withNumbers;
  EXPECT_EQ(target.getSeqNum(), 11u);
  EXPECT_EQ(target.getConflationCount(), 4);
  EXPECT_EQ(textOf(target.getItemGroup()), "GRP");
  EXPECT_EQ(textOf(target.getPermissionData()), "OLD");  // no bit in the source
  EXPECT_EQ(target.getHintMask(), withNumbers.getHintMask());
}

// A manifest that attached a buffer and is then assigned returns the copy,
// not its old attachment.
// Numbers set without their bits (as a decode that fills fields in place
// leaves them) still come over.
TEST(Manifest, AssignmentCopiesNumbersWhoseBitsAreClear) {
  struct Probe : Manifest {
    Probe() : Manifest(true) {
      _seqNum = 5;
      _conflationCount = 6;
      _conflationTime = 7;
    }
  } source;
  Manifest target(true);
  target = source;
  EXPECT_EQ(target.getHintMask(), 0);
  EXPECT_EQ(target.getSeqNum(), 5u);
  EXPECT_EQ(target.getConflationCount(), 6);
  EXPECT_EQ(target.getConflationTime(), 7u);
}

TEST(Manifest, AssignmentReplacesAnAttachment) {
  Buffer attached = bufferOf("MINE");
  Manifest target(false);
  target.setPermissionData(attached);
  Buffer theirs = bufferOf("THEIRS");
  Manifest source(true);
  source.setPermissionData(theirs);
  target = source;
  EXPECT_NE(&target.getPermissionData(), &attached);
  EXPECT_EQ(textOf(target.getPermissionData()), "THEIRS");
  EXPECT_TRUE(target.getCopyMode());

  std::unique_ptr<Manifest> copy(source.clone());
  EXPECT_EQ(textOf(copy->getPermissionData()), "THEIRS");
  EXPECT_EQ(copy->getHintMask(), Manifest::PermissionDataFlag);
}

}  // namespace
}  // namespace message
}  // namespace qmx
