#include <gtest/gtest.h>

#include <vector>

#include "pex/PexTagTable.h"

namespace {

TEST(PexTagTable, LiveTagsFindTheirObjects) {
  int a = 1, b = 2;
  uint32_t ta = pex_tag_register(&a);
  uint32_t tb = pex_tag_register(&b);
  ASSERT_NE(ta, 0u);
  ASSERT_NE(tb, 0u);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(pex_tag_lookup(ta), &a);
  EXPECT_EQ(pex_tag_lookup(tb), &b);
  EXPECT_EQ(pex_tag_register(nullptr), 0u);
  EXPECT_EQ(pex_tag_release(ta), 0);
  EXPECT_EQ(pex_tag_release(tb), 0);
}

TEST(PexTagTable, StaleAndForgedTagsAreRefused) {
  int a = 1, b = 2;
  uint32_t ta = pex_tag_register(&a);
  ASSERT_EQ(pex_tag_release(ta), 0);
  EXPECT_EQ(pex_tag_lookup(ta), nullptr);
  EXPECT_EQ(pex_tag_release(ta), -1);
  // The slot is reused for the next object, under a new generation.
  uint32_t tb = pex_tag_register(&b);
  EXPECT_EQ(tb & (PEX_TAG_MAX_SLOTS - 1), ta & (PEX_TAG_MAX_SLOTS - 1));
  EXPECT_NE(tb, ta);
  EXPECT_EQ(pex_tag_lookup(ta), nullptr);
  EXPECT_EQ(pex_tag_lookup(tb), &b);
  const uint32_t forged[] = {0u, 0xFFFFFFFFu, tb & (PEX_TAG_MAX_SLOTS - 1), tb + 1,
                             tb ^ (1u << 31)};
  for (uint32_t f : forged) EXPECT_EQ(pex_tag_lookup(f), nullptr) << std::hex << f;
  EXPECT_EQ(pex_tag_release(tb), 0);
}

TEST(PexTagTable, GenerationsWrapWithoutZero) {
  int a = 1;
  uint32_t first = pex_tag_register(&a);
  uint32_t slot = first & (PEX_TAG_MAX_SLOTS - 1);
  pex_tag_release(first);
  uint32_t t = 0;
  // 4095 generations later the slot's tags come round again, never as 0.
  for (int i = 0; i < 5000; ++i) {
    t = pex_tag_register(&a);
    ASSERT_EQ(t & (PEX_TAG_MAX_SLOTS - 1), slot);
    ASSERT_NE(t >> PEX_TAG_SLOT_BITS, 0u);
    pex_tag_release(t);
  }
  EXPECT_EQ(pex_tag_count(), 0);
}

TEST(PexTagTable, ManyLiveTags) {
  std::vector<int> objs(3000);
  std::vector<uint32_t> tags;
  for (int& o : objs) tags.push_back(pex_tag_register(&o));
  for (size_t i = 0; i < objs.size(); ++i) ASSERT_EQ(pex_tag_lookup(tags[i]), &objs[i]);
  for (uint32_t t : tags) pex_tag_release(t);
  EXPECT_EQ(pex_tag_count(), 0);
}

}  // namespace
