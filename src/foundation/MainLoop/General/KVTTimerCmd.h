// Base of every timer command.
//
// A command stands on at most one of its notifier's two timer lists: it is
// active while linked. When it falls due the notifier unlinks it and calls
// processTimerEvent() on its loop thread without its lock; the command is
// then inactive and may re-arm itself with activate(), be destroyed, or
// destroy other commands after deactivating them.
#pragma once

#include <cstdint>

#include "foundation/MainLoop/General/KVTTimeInterval.h"
#include "foundation/Util/Struct/KVTLink.h"

class KVTEventNotifier;
class KVTEventNotifierImp;

class KVTTimerCmd : public KVTDLinkTC {
 public:
  // Uses `notifier`, or the process-wide one of KVTEventNotifierInit (at this
  // moment) when null.
  explicit KVTTimerCmd(KVTEventNotifier* notifier = nullptr);
  // Deactivates an active command.
  virtual ~KVTTimerCmd();
  KVTTimerCmd(const KVTTimerCmd&) = delete;
  KVTTimerCmd& operator=(const KVTTimerCmd&) = delete;

  // Called by the notifier when the command falls due.
  virtual void processTimerEvent() = 0;

  // Arms the command to fall due its interval from now. An active command is
  // re-armed from now. Does nothing without a notifier.
  void activate();
  // Cancels the command; nothing happens when it is inactive.
  void deactivate();

  // Read from the command's own list place, not its links: those change
  // whenever another thread arms or cancels a command due beside it, while
  // the place changes only as this command is armed, cancelled or run.
  bool isActive() const { return where != kNowhere; }

  void setInterval(int32_t seconds, int16_t milliSeconds) {
    intervalSeconds = seconds;
    intervalMilliSeconds = milliSeconds;
  }
  // n milliseconds: n / 1000 seconds and n % 1000 milliseconds.
  void setIntervalMs(int32_t n) { setInterval(n / 1000, static_cast<int16_t>(n % 1000)); }

  int32_t getIntervalSeconds() const { return intervalSeconds; }
  int16_t getIntervalMilliSeconds() const { return intervalMilliSeconds; }
  // Absolute monotonic time at which the command falls due.
  const KVTTimeInterval& getExpirationTime() const { return expirationTime; }
  KVTEventNotifier* getEventNotifier() const { return eventNotifier; }

  // The system time read by the calling thread's latest activate(). Kept per
  // thread: activations on several threads at once must not mix readings.
  static thread_local KVTTimeInterval systemTime;

 protected:
  KVTTimeInterval expirationTime;
  int32_t intervalSeconds = 0;
  int16_t intervalMilliSeconds = 0;
  KVTEventNotifier* eventNotifier;

 private:
  friend class KVTEventNotifierImp;

  // Which of the notifier's lists holds the command (kept under its lock).
  enum : uint8_t { kNowhere, kTimers, kNullTimers };
  uint8_t where = kNowhere;
  // Expiry computed by activate(); the notifier copies it into
  // `expirationTime` under its lock, so re-arming an active command never
  // changes the key of a listed command behind the loop's back.
  KVTTimeInterval armedExpiry;
  // Notifier cycle in which the command last ran, so that a command re-armed
  // during a pass is not run twice in that pass.
  uint64_t lastRunCycle = 0;
};
