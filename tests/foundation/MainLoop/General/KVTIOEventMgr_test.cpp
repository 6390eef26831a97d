// The I/O client registry: lowest-free-slot placement, growth by ten,
// duplicate descriptors and the sparse iterator.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/MainLoop/General/KVTIOEventMgr.h"

namespace {

struct Client : KVTIOClient {};

std::vector<int> slotDescriptors(const KVTIOEventMgr& r) {
  std::vector<int> out;
  for (int i = r.lower(); i <= r.upper(); ++i) {
    KVTIOClientRegistration* reg = r.clientRegistration(i);
    out.push_back(reg ? reg->descriptor : -1);
  }
  return out;
}

TEST(KVTIOEventMgrTest, FillsLowestFreeSlotAndGrowsByTen) {
  KVTIOEventMgr r(10);
  EXPECT_EQ(0, r.count());
  EXPECT_EQ(0, r.lower());
  EXPECT_EQ(9, r.upper());

  Client c;
  for (int fd = 100; fd < 110; ++fd) r.put(c, fd);
  EXPECT_EQ(9, r.upper());  // ten fit without growing
  EXPECT_EQ(10, r.count());

  r.put(c, 110);
  EXPECT_EQ(19, r.upper());
  EXPECT_EQ(110, r.clientRegistration(10)->descriptor);
  EXPECT_EQ(nullptr, r[11]);
  EXPECT_EQ(11, r.count());

  r.remove(103);
  EXPECT_EQ(nullptr, r[3]);
  r.put(c, 200);  // reuses the freed slot before the tail
  EXPECT_EQ(200, r.clientRegistration(3)->descriptor);
  EXPECT_EQ(19, r.upper());

  r.remove(999);  // never put: nothing changes
  EXPECT_EQ(11, r.count());
  EXPECT_EQ(nullptr, r.clientRegistration(-1));  // out of range reads as free
  EXPECT_EQ(nullptr, r.clientRegistration(20));
}

TEST(KVTIOEventMgrTest, DuplicateDescriptorFindsLowestSlot) {
  KVTIOEventMgr r(10);
  Client a, b;
  EXPECT_EQ(nullptr, r.client(7));
  EXPECT_EQ(0u, r.has(7));
  r.put(a, 7);
  r.put(b, 7);
  EXPECT_EQ(&a, r.client(7));
  EXPECT_EQ(1u, r.has(7));
  EXPECT_EQ(r.clientRegistration(0), r.find(7));
  r.remove(7);
  EXPECT_EQ(&b, r.client(7));  // the second registration stays
  r.remove(7);
  EXPECT_EQ(0u, r.has(7));
}

TEST(KVTIOEventMgrTest, EmptyRegistryGrowsOnFirstPut) {
  KVTIOEventMgr r(0);
  EXPECT_EQ(-1, r.upper());
  Client c;
  r.put(c, 3);
  EXPECT_EQ(9, r.upper());
  EXPECT_EQ(&c, r.client(3));
}

TEST(KVTIOEventMgrTest, IteratorVisitsRegistrationsInSlotOrder) {
  KVTIOEventMgr r(10);
  Client c;
  {
    KVTIOClientRegistrationIterator it = r.iterator();
    EXPECT_EQ(-1, it.index());
    it.start();
    EXPECT_TRUE(it.off());
  }
  for (int fd : {5, 6, 7, 8}) r.put(c, fd);
  r.remove(5);
  r.remove(7);
  r.put(c, 9);  // lands in slot 0
  EXPECT_EQ((std::vector<int>{9, 6, -1, 8, -1, -1, -1, -1, -1, -1}), slotDescriptors(r));

  std::vector<int> seen;
  KVTIOClientRegistrationIterator it(r);
  for (it.start(); !it.off(); it.forth()) {
    seen.push_back(it.registration().descriptor);
    EXPECT_EQ(&c, it.registration().client);
  }
  EXPECT_EQ((std::vector<int>{9, 6, 8}), seen);
  // Registrations still held are freed with the registry (leak check).
}

}  // namespace

TEST(KVTIOEventMgrTest, DroppedRecordServesTheNextRegistration) {
  KVTIOEventMgr r(10);
  Client a, b;
  r.put(a, 4);
  KVTIOClientRegistration* first = r.find(4);
  r.remove(4);
  // A write interest added and dropped with each burst of output takes the
  // same record back: no allocation once warm.
  r.put(b, 11);
  EXPECT_EQ(first, r.find(11));
  EXPECT_EQ(&b, r.client(11));
  EXPECT_EQ(0u, r.has(4));
  r.remove(11);
  // Spare records are freed with the registry (leak check).
}
