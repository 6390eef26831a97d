// Pool of objects that are kept in memory for a while after disposal.
//
// A disposed object is not destroyed at once: it stays, marked with a delete
// time, for the keep-alive time, so a late reference (a handle an application
// still holds, an event still under way) reaches a live object that can be
// recognised as disposed rather than freed memory. Disposed objects wait on a
// free list, are handed out again once they have rested keep-alive minus the
// availability delta, and are destroyed by a clean-up pass only while the
// free list holds more than its configured size.
//
// The pool takes no lock; its user serialises every call.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/Support/Util/Time.h"
#include "foundation/Util/Struct/KVTDLinkHashTable.h"
#include "foundation/Util/Struct/KVTDLinkList.h"

namespace qmx {
namespace support {

class RecyclableObject : public KVTDLink1, public KVTDLink2 {
 public:
  virtual ~RecyclableObject() = default;
  // Makes a disposed object fresh before it is handed out again.
  virtual void renew() = 0;
  // Releases what the object refers to when it is disposed.
  virtual void cleanUp() = 0;

  // 0/0 while handed out; disposal time plus keep-alive once disposed.
  const Time& getDeleteTime() const { return deleteTime_; }
  // Serial number given at each hand-out (1 to 2147483646).
  int32_t getKey() const { return key_; }

 private:
  friend class RecyclableMgr;
  Time deleteTime_;
  int32_t key_ = 0;
};

class RecyclableMgr {
 public:
  using CreateFunc = RecyclableObject* (*)();

  // Times in milliseconds. A null create function, a keep-alive or delta not
  // above 0, a free-list size below 2 or a watch-list size below 1 is a
  // programming error.
  RecyclableMgr(CreateFunc create, int timeToKeepAlive, int availabilityDelta, int cleanUpInterval,
                int sizeOfFreeList, int sizeOfWatchList);
  // Destroys every object, handed out or not: none may outlive the pool.
  virtual ~RecyclableMgr();
  RecyclableMgr(const RecyclableMgr&) = delete;
  RecyclableMgr& operator=(const RecyclableMgr&) = delete;

  RecyclableObject* allocateRecyclableObject();
  // Takes an object back. An object this pool does not hold as handed out
  // (already disposed, or never from this pool) is left alone.
  void disposeRecyclableObject(RecyclableObject* object);
  // Destroys expired objects beyond the free-list size, at most once per
  // clean-up interval and at most kMaxDestroyedPerPass of them in one call:
  // while more have expired, the next call goes on without waiting for the
  // interval. With `force`, destroys every free object at once.
  virtual void collectGarbage(bool force);
  static constexpr int kMaxDestroyedPerPass = 1024;
  // Objects the clean-up passes destroyed so far (forced ones included).
  int64_t destroyedCount() const { return destroyed_; }

  // The objects handed out now, in table order (a snapshot: the caller may
  // dispose of them while it walks the copy; isInUse() tells which remain).
  void getObjectsInUse(std::vector<RecyclableObject*>& out) const;
  // The first object handed out, scanning the table from its start; null
  // when none is.
  RecyclableObject* firstInUse() const;
  bool isInUse(const RecyclableObject* object) const;

  int freeCount() const { return freeList_.count(); }
  int inUseCount() const { return watchList_ ? watchList_->count() : 0; }
  int watchListSize() const { return _sizeOfWatchList; }

  static uint32_t intHashFunction(const int32_t* key);
  static bool compareKeyToObjectFunction(const int32_t* key, const RecyclableObject* object);
  static uint32_t hashObjFunction(const RecyclableObject* object);

 protected:
  // Settings a derived pool may change; they take effect at the next use.
  int32_t _timeToKeepAlive;
  int32_t _availabilityDelta;
  int32_t _cleanUpInterval;
  int32_t _sizeOfFreeList;
  int32_t _sizeOfWatchList;

  // Sets the last key given out (the next hand-out gets the one after it).
  void setLastKey(int32_t key) { lastKey_ = key; }

 private:
  using WatchList = KVTDLinkHashTable<int32_t, RecyclableObject, KVTDLink2>;

  int32_t nextKey();
  RecyclableObject* findInUse(int32_t key) const;

  WatchList* watchList_ = nullptr;
  KVTDLinkList<RecyclableObject, KVTDLink1> freeList_;
  Time nextCleanUpTime_;
  CreateFunc _pCreateRecyclableObjectFunc;
  int32_t lastKey_ = 0;
  int64_t destroyed_ = 0;
};

}  // namespace support
}  // namespace qmx
