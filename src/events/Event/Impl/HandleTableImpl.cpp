#include "events/Event/Impl/HandleTableImpl.h"

#include <atomic>

#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace common {
namespace {

using support::Guard;
using support::Mutex;

// Generations of all tables come from one counter, so a value of one table
// never matches a slot of another. 0 is never used.
std::atomic<uint32_t> g_generation{0};

uint32_t nextGeneration() {
  for (;;) {
    uint32_t g = g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
    if (g != 0) return g;
  }
}

// Value layout: generation in bits 32-63, slot + 1 in bits 3-31 (so a value
// is never null and keeps a pointer's alignment).
constexpr uint64_t kSlotMask = 0x1FFFFFFFu;

}  // namespace

HandleTable::~HandleTable() = default;

support::SmartPtr<HandleInt> HandleTable::validateHandle(Handle*) { return {}; }

support::SmartPtr<HandleTable> HandleTable::acquire() {
  return support::SmartPtr<HandleTable>(new HandleTableImpl());
}

HandleTableImpl::Pool::Pool()
    : support::RecyclableMgr(&HandleImpl::createHandle, kTimeToKeepAlive, kAvailabilityDelta,
                             kCleanUpInterval, kSizeOfFreeList, kSizeOfWatchList) {}

HandleTableImpl::HandleTableImpl() = default;

HandleTableImpl::~HandleTableImpl() {
  Guard<Mutex> g(lock_);
  // The pool frees every handle object it still holds; none needs its slot
  // back any more.
  for (Slot& s : slots_) {
    if (s.handle != nullptr) s.handle->table_ = nullptr;
  }
  pool_.collectGarbage(true);
}

Handle* HandleTableImpl::encode(int32_t slot, uint32_t generation) {
  uint64_t v = (uint64_t(generation) << 32) | ((uint64_t(slot) + 1) << 3);
  return reinterpret_cast<Handle*>(static_cast<uintptr_t>(v));
}

bool HandleTableImpl::decode(const Handle* value, int32_t* slot, uint32_t* generation) {
  uint64_t v = reinterpret_cast<uintptr_t>(value);
  if ((v & 7u) != 0) return false;
  uint64_t s = (v >> 3) & kSlotMask;
  if (s == 0) return false;
  *slot = int32_t(s - 1);
  *generation = uint32_t(v >> 32);
  return *generation != 0;
}

void HandleTableImpl::setTimeToKeepHandlesActive(int32_t milliseconds) {
  // Below 5 ms the reuse margin would be 0, which the pool cannot work with.
  if (milliseconds < 5) return;
  Guard<Mutex> g(lock_);
  pool_.setKeepTime(milliseconds, milliseconds / 5);
}

int HandleTableImpl::collectIdle() {
  Guard<Mutex> g(lock_);
  const int64_t before = pool_.destroyedCount();
  pool_.collectGarbage(false);
  return int(pool_.destroyedCount() - before);
}

support::SmartPtr<HandleSetInt> HandleTableImpl::acquireHandle() {
  incrementReference();  // the handle's reference on this table
  Guard<Mutex> g(lock_);
  auto* handle = static_cast<HandleImpl*>(pool_.allocateRecyclableObject());
  if (handle->slot_ < 0) {
    int32_t slot;
    if (!freeSlots_.empty()) {
      slot = freeSlots_.back();
      freeSlots_.pop_back();
    } else {
      QMX_VERIFY(slots_.size() < kSlotMask);
      slot = int32_t(slots_.size());
      slots_.emplace_back();
    }
    slots_[size_t(slot)].handle = handle;
    handle->slot_ = slot;
    // A handle object only ever lives in this pool: set once, so a late
    // release on another thread reads a value nobody changes.
    handle->table_ = this;
  }
  Slot& s = slots_[size_t(handle->slot_)];
  s.generation = nextGeneration();
  s.inUse = true;
  handle->generation_ = s.generation;
  // The first reference is taken under the lock, as validateHandle() takes
  // its own: a count of 0 seen under the lock then always means nobody holds
  // the handle. A late release from the object's previous use (its last
  // holder and a validator both brought the count to 0) would otherwise find
  // it in use without holders, in the moment before this reference, and put
  // it back into the pool under its new holder.
  return support::SmartPtr<HandleSetInt>(handle);
}

void HandleTableImpl::deallocateHandle(HandleImpl* handle) {
  {
    Guard<Mutex> g(lock_);
    int32_t slot = handle->slot_;
    // Only a handle this table holds as in use goes back into the pool; a
    // second release, or one from elsewhere, is ignored.
    if (slot < 0 || size_t(slot) >= slots_.size() || slots_[size_t(slot)].handle != handle ||
        !slots_[size_t(slot)].inUse) {
      return;
    }
    // validateHandle() may have taken a new reference after the count
    // reached 0 and before this lock was ours: the handle lives on, and its
    // new last release brings it back here.
    if (handle->referenceCount() > 0) return;
    slots_[size_t(slot)].inUse = false;
    pool_.disposeRecyclableObject(handle);
  }
  if (decrementReference() == 0) dispose();
}

void HandleTableImpl::forget(HandleImpl* handle) {
  int32_t slot = handle->slot_;
  if (slot < 0 || size_t(slot) >= slots_.size() || slots_[size_t(slot)].handle != handle) return;
  slots_[size_t(slot)] = Slot();
  freeSlots_.push_back(slot);
  handle->slot_ = -1;
}

support::SmartPtr<HandleInt> HandleTableImpl::validateHandle(Handle* value) {
  int32_t slot;
  uint32_t generation;
  if (!decode(value, &slot, &generation)) return {};
  Guard<Mutex> g(lock_);
  if (size_t(slot) >= slots_.size()) return {};
  const Slot& s = slots_[size_t(slot)];
  if (s.handle == nullptr || !s.inUse || s.generation != generation) return {};
  return support::SmartPtr<HandleInt>(s.handle);
}

void HandleTableImpl::setAllInactive() {
  Guard<Mutex> g(lock_);
  for (const Slot& slot : slots_) {
    if (slot.inUse && slot.handle != nullptr) slot.handle->setInactive();
  }
}

int HandleTableImpl::inUseCount() {
  Guard<Mutex> g(lock_);
  return pool_.inUseCount();
}

int HandleTableImpl::retainedCount() {
  Guard<Mutex> g(lock_);
  return pool_.freeCount();
}

}  // namespace common
}  // namespace qmx
