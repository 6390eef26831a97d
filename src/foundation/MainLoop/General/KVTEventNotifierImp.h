// Registries and timer bookkeeping of an event notifier. The waiting itself
// is left to a derived loop through the pure hooks below.
//
// Locking: every public operation may be called from any thread and takes the
// notifier's recursive lock. The loop calls expireEvents() and the notify
// operations with the lock held; they release it around every timer and
// client callback, so callbacks may call back into the notifier.
//
// Timers: a command is due when at most `tolerance` (resolution - 1 ms)
// remains before its expiry. Commands with equal expiry run in the order in
// which they were added. A zero-interval command activated while a pass or a
// notification runs waits in `nullTimers` and runs at the end of that pass.
// A command never runs twice in one pass or notification: one that re-arms
// itself (or is re-armed) at or below the resolution while the pass runs is
// left for the next pass, one resolution later, instead of keeping the pass
// from ending.
#pragma once

#include <cstdint>

#include "foundation/MainLoop/General/KVTEventNotifier.h"
#include "foundation/MainLoop/General/KVTIOEventMgr.h"
#include "foundation/MainLoop/General/KVTTimeInterval.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/Thread/General/KVTLockableObj.h"
#include "foundation/Util/Struct/KVTAscSortList.h"
#include "foundation/Util/Struct/KVTDLinkList.h"

// Timer order: expiry time, seconds first, then milliseconds.
struct KVTTimerCmdEarlier {
  bool operator()(const KVTTimerCmd* a, const KVTTimerCmd* b) const {
    return a->getExpirationTime() < b->getExpirationTime();
  }
};

class KVTEventNotifierImp : public virtual KVTEventNotifier {
 public:
  // Three registries of `registrySize` slots each.
  explicit KVTEventNotifierImp(int registrySize);
  // Leaves every still-armed command inactive (links cleared, no notifier),
  // destroying none.
  ~KVTEventNotifierImp() override;

  KVTIOClient* registeredReadClient(int descriptor) const override;
  KVTIOClient* registeredWriteClient(int descriptor) const override;
  KVTIOClient* registeredExceptionClient(int descriptor) const override;

  void addReadClient(KVTIOClient& client, int descriptor) override;
  void addWriteClient(KVTIOClient& client, int descriptor) override;
  void addExceptionClient(KVTIOClient& client, int descriptor) override;

  // Drops the first registration for the descriptor. The descriptor stays
  // watched while another registration of the same kind remains.
  void dropReadClient(int descriptor) override;
  void dropWriteClient(int descriptor) override;
  void dropExceptionClient(int descriptor) override;

  // Inserts a command armed by its activate() (taking the expiry activate()
  // computed; an already listed command is moved) and asks the loop for a
  // wake-up unless a pass runs.
  void addEvent(KVTTimerCmd& cmd) override;
  // Unlinks the command from whichever list holds it; no new request.
  void cancelEvent(KVTTimerCmd& cmd) override;

  int resolution() override { return timerResolution; }

  // Resolution of notifiers built from now on, in milliseconds (at least 1).
  static int defaultResolution;

 protected:
  // Hooks of the derived loop, all called with the lock held.
  // Call expireEvents() once, after this wait; a later call replaces it.
  virtual void enableTimer(int32_t seconds, int milliSeconds) = 0;
  virtual void disableTimer() = 0;
  // Start / stop watching a descriptor for a kind of readiness; when it is
  // ready call the matching notify operation with the lock held.
  virtual void enableReadNotification(int descriptor) = 0;
  virtual void disableReadNotification(int descriptor) = 0;
  virtual void enableWriteNotification(int descriptor) = 0;
  virtual void disableWriteNotification(int descriptor) = 0;
  virtual void enableExceptNotification(int descriptor) = 0;
  virtual void disableExceptNotification(int descriptor) = 0;

  // Loop side, lock held.
  void notifyReadPending(int descriptor);
  void notifyWritePending(int descriptor);
  void notifyExceptPending(int descriptor);
  // Runs the due commands, then the null timers, then asks for the next
  // wake-up.
  void expireEvents();
  void flushNullTimers();
  // Asks the loop, through the hooks, for the next expiry pass (timers not
  // empty).
  void requestNextCallBack();
  // 1 when the first command is not due at `currentTime` (timers not empty).
  unsigned allExpired();

  void lockNotifier() { lock.lock(); }
  void unlockNotifier() { lock.unlock(); }

  int expireOnNotify;
  KVTIOEventMgr* readClients;
  KVTIOEventMgr* writeClients;
  KVTIOEventMgr* exceptionClients;

 private:
  using NotifyHook = void (KVTEventNotifierImp::*)(int);
  using ClientCall = void (KVTIOClient::*)(int);

  void notifyPending(int descriptor, KVTIOEventMgr* registry, ClientCall call,
                     NotifyHook disableHook);
  // Steps shared by expireEvents() and the notifications.
  void runExpiryPass();
  bool isDue(const KVTTimerCmd& cmd);
  void unlinkCmd(KVTTimerCmd& cmd);
  void runUnlocked(KVTTimerCmd& cmd);

  KVTTimeInterval dueWork;
  KVTTimeInterval tolerance;
  KVTTimeInterval waitWork;
  KVTTimeInterval requestedExpiry;
  KVTDLinkList<KVTTimerCmd, KVTDLinkTC> nullTimers;
  KVTAscSortList<KVTTimerCmd, KVTDLinkTC, KVTTimerCmdEarlier> timers;
  int timerResolution;
  KVTTimeInterval currentTime;
  KVTLockableObj lock;
  int expiring;
  int notifying;
  // Counts expiry passes and notifications (see KVTTimerCmd::lastRunCycle).
  uint64_t cycle = 0;
};
