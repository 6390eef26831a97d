// The shared parent pool made by wipc47CreatePool carries a mutex of its own,
// so sessions in different threads may borrow from it at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ipc/wipcInternal.h"
#include "support/Watchdog.h"

namespace {

TEST(WipcSharedPool, ThreadsBorrowAndReturnAtOnce) {
  qmx::test::Watchdog dog(std::chrono::seconds(30), "shared pool");
  wipcBufferPool* parent = wipc47CreatePool(8);
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(parent->mutex, nullptr);
  ASSERT_EQ(ipc::wipcPoolEnsureBufSize(parent, 256), 0);
  std::vector<std::thread> threads;
  std::vector<int> borrowedSeen(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread is one session: its own pool, one own block, the rest
      // borrowed from the shared parent.
      wipcBufferPool* child = dfltcAllocatePool(1, 1, 10, 256, parent, 4, nullptr);
      std::vector<wipcBuffer*> live;
      // The parent has fewer blocks than the sessions may borrow together: a
      // session that runs while the others hold them all is refused. Each
      // goes on until it has borrowed too (the others finish and give theirs
      // back), however the threads are scheduled.
      for (int i = 0; i < 5000 || borrowedSeen[size_t(t)] == 0; ++i) {
        if (live.size() < 4) {
          if (wipcBuffer* b = dfltcAllocMsg(child, 256)) {
            b->data[0] = uint8_t(t);
            live.push_back(b);
          }
        } else {
          for (wipcBuffer* b : live) {
            if (b->data[0] != uint8_t(t)) borrowedSeen[size_t(t)] = -1000000;  // shared bytes
            dfltcFreeMsg(b);
          }
          live.clear();
        }
        if (child->borrowed > 0) ++borrowedSeen[size_t(t)];
      }
      for (wipcBuffer* b : live) dfltcFreeMsg(b);
      dfltcDropRef(child);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_GT(borrowedSeen[size_t(t)], 0) << t;
  EXPECT_EQ(parent->refCount, 1);
  EXPECT_EQ(parent->fullCount, 0);
  EXPECT_EQ(countFreeList(parent) + (parent->current ? 1 : 0), parent->allocated);
  dfltcDropRef(parent);
}

}  // namespace
