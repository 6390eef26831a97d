#include "foundation/Support/Util/RecyclableMgr.h"

#include "foundation/Support/OS/ProblemReport.h"
#include "foundation/Support/Util/TimeMath.h"

namespace qmx {
namespace support {
namespace {

constexpr int32_t kLastKey = 2147483646;

Time currentTime() { return Time().setCurrentTime(0); }

}  // namespace

RecyclableMgr::RecyclableMgr(CreateFunc create, int timeToKeepAlive, int availabilityDelta,
                             int cleanUpInterval, int sizeOfFreeList, int sizeOfWatchList)
    : _timeToKeepAlive(timeToKeepAlive),
      _availabilityDelta(availabilityDelta),
      _cleanUpInterval(cleanUpInterval),
      _sizeOfFreeList(sizeOfFreeList),
      _sizeOfWatchList(sizeOfWatchList),
      _pCreateRecyclableObjectFunc(create) {
  // The first clean-up is never held back.
  nextCleanUpTime_ = timePlusMs(Time(), cleanUpInterval > 0 ? cleanUpInterval : 0);
  QMX_VERIFY(_pCreateRecyclableObjectFunc);
  QMX_VERIFY(_timeToKeepAlive > 0);
  QMX_VERIFY(_availabilityDelta > 0);
  QMX_VERIFY(_sizeOfFreeList > 1);
  QMX_VERIFY(_sizeOfWatchList > 0);
}

RecyclableMgr::~RecyclableMgr() {
  if (watchList_ != nullptr) {
    watchList_->removeAllAndDestroy();
    delete watchList_;
  }
  freeList_.removeAllAndDestroy();
}

uint32_t RecyclableMgr::intHashFunction(const int32_t* key) { return uint32_t(*key); }

bool RecyclableMgr::compareKeyToObjectFunction(const int32_t* key, const RecyclableObject* object) {
  return object->key_ == *key;
}

uint32_t RecyclableMgr::hashObjFunction(const RecyclableObject* object) {
  return uint32_t(object->key_);
}

void RecyclableMgr::getObjectsInUse(std::vector<RecyclableObject*>& out) const {
  out.clear();
  if (watchList_ == nullptr) return;
  KVTDLinkHashTableIterator<int32_t, RecyclableObject, KVTDLink2> it(*watchList_);
  for (it.start(); !it.off(); it.positionToNextObject()) out.push_back(it.item());
}

RecyclableObject* RecyclableMgr::firstInUse() const {
  if (watchList_ == nullptr) return nullptr;
  KVTDLinkHashTableIterator<int32_t, RecyclableObject, KVTDLink2> it(*watchList_);
  it.start();
  return it.off() ? nullptr : it.item();
}

bool RecyclableMgr::isInUse(const RecyclableObject* object) const {
  return object != nullptr && watchList_ != nullptr && findInUse(object->key_) == object;
}

RecyclableObject* RecyclableMgr::findInUse(int32_t key) const {
  return watchList_->get(&key, intHashFunction(&key));
}

// Keys run 1 to 2147483646 and start again. After a wrap a key may still
// belong to an object handed out long ago; such keys are skipped, so a key
// always names one object.
int32_t RecyclableMgr::nextKey() {
  for (;;) {
    lastKey_ = lastKey_ >= kLastKey ? 1 : lastKey_ + 1;
    if (findInUse(lastKey_) == nullptr) return lastKey_;
  }
}

RecyclableObject* RecyclableMgr::allocateRecyclableObject() {
  if (watchList_ == nullptr) {
    watchList_ = new WatchList(_sizeOfWatchList, &intHashFunction, &compareKeyToObjectFunction,
                               &hashObjFunction);
  } else if (watchList_->count() >= _sizeOfWatchList) {
    _sizeOfWatchList *= 2;
    watchList_->resize(_sizeOfWatchList);
  }

  RecyclableObject* object = nullptr;
  RecyclableObject* first = freeList_.first();
  if (first != nullptr &&
      !timeBefore(currentTime(), timeMinusMs(first->deleteTime_, _availabilityDelta))) {
    freeList_.removeItem(first);
    first->renew();
    object = first;
  } else {
    RecyclableObject* _pRecyclableObject = _pCreateRecyclableObjectFunc();
    QMX_VERIFY(_pRecyclableObject);
    object = _pRecyclableObject;
  }

  object->deleteTime_ = Time();
  object->key_ = nextKey();
  watchList_->add(&object->key_, object);

  collectGarbage(false);
  return object;
}

void RecyclableMgr::disposeRecyclableObject(RecyclableObject* object) {
  collectGarbage(false);
  if (object == nullptr || watchList_ == nullptr) return;
  RecyclableObject* in = findInUse(object->key_);
  // Only the object itself counts: another object with the same key means
  // this one is not (or no longer) handed out by this pool.
  if (in != object) return;
  QMX_VERIFY(timeIsZero(in->getDeleteTime()));

  in->cleanUp();
  watchList_->remove(in);
  in->deleteTime_ = timePlusMs(currentTime(), _timeToKeepAlive);
  freeList_.appendItem(in);
}

void RecyclableMgr::collectGarbage(bool force) {
  if (force) {
    destroyed_ += freeList_.count();
    freeList_.removeAllAndDestroy();
    return;
  }
  Time now = currentTime();
  if (timeBefore(now, nextCleanUpTime_)) return;
  int excess = freeList_.count() - _sizeOfFreeList;
  int destroyed = 0;
  while (excess > 0) {
    RecyclableObject* first = freeList_.first();
    if (first == nullptr || timeBefore(now, first->deleteTime_)) break;
    if (destroyed == kMaxDestroyedPerPass) {
      // More have expired: the next call goes on at once rather than
      // after the interval, so that a pool that let go of tens of
      // thousands of objects together (a universe dropped in one call)
      // frees them a slice per call, never all inside one.
      nextCleanUpTime_ = now;
      destroyed_ += destroyed;
      return;
    }
    freeList_.removeAndDestroy(first);
    --excess;
    ++destroyed;
  }
  destroyed_ += destroyed;
  nextCleanUpTime_ = timePlusMs(now, _cleanUpInterval);
}

}  // namespace support
}  // namespace qmx
