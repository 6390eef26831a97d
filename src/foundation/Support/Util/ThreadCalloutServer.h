// Deferred calls run on the thread that owns a ThreadCalloutServer.
//
// Any thread may ask for a callout: as soon as the owner gets to it (delay 0),
// after a delay, or periodically. The owner's loop calls
// processThreadCallouts() on every turn; due callouts run there, in list
// order, with the owner's lock released so that a callout may add or drop
// callouts, its own included. Time has a 50 ms grain: delays are rounded up to
// a multiple of 50 ms and the clock is read with its milliseconds lowered to
// one. When the owner's loop is exiting, one pass runs every pending callout
// once, due or not, and leaves the list empty.
#pragma once

#include <cstdint>

#include "foundation/Support/Util/Time.h"
#include "foundation/Util/Struct/KVTDLinkList.h"

namespace qmx {
namespace support {

class CalloutClient {
 public:
  // Runs one callout; `closure` is the value given with the request.
  virtual void processCallout(void* closure) = 0;
  virtual ~CalloutClient() = default;
};

// One pending callout. Due time 0/0 means "at once"; period 0 means single.
struct ThreadCalloutItem : KVTDLink0 {
  CalloutClient* client = nullptr;
  void* closure = nullptr;
  Time dueTime;
  int32_t period = 0;
};

class ThreadCalloutServer {
 public:
  ThreadCalloutServer();
  ThreadCalloutServer(const ThreadCalloutServer&) = delete;
  ThreadCalloutServer& operator=(const ThreadCalloutServer&) = delete;

  // delay in ms (>= 0; > 30 with repeat). A zero-delay single request made on
  // the owner's thread, outside any callout and without alwaysQueue, runs
  // before this returns; everything else is queued.
  virtual void addThreadCalloutRequest(CalloutClient& client, void* closure, int delay, bool repeat,
                                       bool alwaysQueue);
  // Drops every pending callout of `client` with this closure.
  virtual void dropThreadCalloutRequest(CalloutClient& client, void* closure);
  // Drops every pending callout of `client`.
  virtual void dropThreadCalloutRequests(CalloutClient& client);
  // Runs the due callouts; owner's thread only.
  virtual void processThreadCallouts();

  // True once the owner's loop is shutting down.
  virtual bool isExitingMainLoop() const = 0;
  // True when the calling thread is the owner's thread.
  virtual bool isThreadContext() const = 0;
  // The owner's lock that guards this server.
  virtual void lock() = 0;
  virtual void unlock() = 0;
  // Called with the lock held after a callout due at once was queued; a hook
  // for owners that must wake their thread.
  virtual void notifyNewThreadCallout() {}

  // Discards pending callouts without running them.
  virtual ~ThreadCalloutServer();

  // Earliest time a pass can find a due callout (read under the lock).
  Time getNextExpireTime();
  // Pending callouts (read under the lock).
  int pendingCount();

 protected:
  // Lowers the next expire time to the item's due time; "at once" counts as
  // the current time. Called with the lock held.
  void calculateNextExpireTime(const ThreadCalloutItem& item);

 private:
  using ItemList = KVTDLinkList<ThreadCalloutItem, KVTDLink0>;

  void runItem(ThreadCalloutItem* item);
  void dropMatching(CalloutClient& client, bool anyClosure, void* closure);
  static Time now();

  ItemList items_;
  Time nextExpireTime_;
  bool inCallout_ = false;
  // The queued item whose callout runs now. A drop that meets it only unlinks
  // it and sets runningDropped_; the pass frees it after the callout, so a
  // new item that reuses its address is never taken for it.
  ThreadCalloutItem* running_ = nullptr;
  bool runningDropped_ = false;
};

}  // namespace support
}  // namespace qmx
