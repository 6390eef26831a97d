// The one handle table: a lock, a pool of handles and a slot list that names
// every handle object the pool holds.
//
// Application handle values are (slot, generation) pairs. Every hand-out of
// a handle object draws a new generation from a process-wide counter, so a
// value stays tied to one registration: once the handle is released, handed
// out again, freed, or when the value comes from another table, the slot's
// generation no longer matches and validateHandle() refuses the value without
// touching any handle object.
#pragma once

#include <cstdint>
#include <vector>

#include "events/Event/Handle.h"
#include "events/Event/Impl/HandleImpl.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/Util/RecyclableMgr.h"

namespace qmx {
namespace common {

class HandleTableImpl final : public HandleTable {
 public:
  // Pool settings (milliseconds and counts).
  static constexpr int32_t kTimeToKeepAlive = 90000;
  static constexpr int32_t kAvailabilityDelta = 10000;
  static constexpr int32_t kCleanUpInterval = 5000;
  static constexpr int32_t kSizeOfFreeList = 500;
  static constexpr int32_t kSizeOfWatchList = 10007;

  HandleTableImpl();
  ~HandleTableImpl() override;

  void dispose() override { delete this; }
  void setTimeToKeepHandlesActive(int32_t milliseconds) override;
  support::SmartPtr<HandleSetInt> acquireHandle() override;
  support::SmartPtr<HandleInt> validateHandle(Handle* handle) override;
  void setAllInactive() override;
  int collectIdle() override;

  // Takes a released handle back into the pool (the handle's dispose()).
  void deallocateHandle(HandleImpl* handle);
  void deallocateHandleImpl(HandleImpl* handle) { deallocateHandle(handle); }

  // Handles in use and retained (for tests and diagnostics).
  int inUseCount();
  int retainedCount();

  // Encodes and decodes application handle values.
  static Handle* encode(int32_t slot, uint32_t generation);
  static bool decode(const Handle* value, int32_t* slot, uint32_t* generation);

 private:
  friend class HandleImpl;

  class Pool : public support::RecyclableMgr {
   public:
    Pool();
    void setKeepTime(int32_t keep, int32_t delta) {
      _timeToKeepAlive = keep;
      _availabilityDelta = delta;
    }
  };

  struct Slot {
    HandleImpl* handle = nullptr;  // null while the slot is free
    uint32_t generation = 0;       // of the current hand-out
    bool inUse = false;
  };

  // Under the lock: called by a handle's destructor (pool clean-up).
  void forget(HandleImpl* handle);

  support::Mutex lock_;
  std::vector<Slot> slots_;
  std::vector<int32_t> freeSlots_;
  // Declared last: destroyed first, while the slot lists still exist.
  Pool pool_;
};

}  // namespace common
}  // namespace qmx
