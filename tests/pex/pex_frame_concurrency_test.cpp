// The process lock as seen from a thread that does not hold it.
#include <gtest/gtest.h>

#include <thread>

#include "pex/PexApi.h"

namespace {

TEST(PexLockConcurrency, AnotherThreadNeverCountsAsTheHolder) {
  // Only the holder may read the tables without taking the lock: a thread
  // that asks while another holds it must be told no, and once it takes
  // the lock itself it is the holder.
  pex_lock();
  bool heldElsewhere = true;
  bool heldAfterTaking = false;
  std::thread other([&] {
    heldElsewhere = pex_lock_held();
  });
  other.join();
  EXPECT_FALSE(heldElsewhere);
  EXPECT_TRUE(pex_lock_held());
  pex_unlock();
  std::thread taker([&] {
    pex_lock();
    heldAfterTaking = pex_lock_held();
    pex_unlock();
    heldElsewhere = pex_lock_held();
  });
  taker.join();
  EXPECT_TRUE(heldAfterTaking);
  EXPECT_FALSE(heldElsewhere);
  EXPECT_FALSE(pex_lock_held());
}

}  // namespace
