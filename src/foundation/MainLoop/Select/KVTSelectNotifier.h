// The event notifier that waits: a thread's event loop.
//
// enable() waits with poll(2) for descriptor readiness or the next timer
// deadline, then runs the due timer commands and the ready descriptors'
// clients. Any descriptor number can be watched. Order of work in one pass:
// due timers first (before the wait), then all ready read clients, then write
// clients, then exception clients, each kind in registration slot order (not
// descriptor order). Every wait is bounded by the maximum wait (1 s), so a
// change another thread makes without a wake-up pipe is seen within it.
//
// A descriptor closed while still registered is reported once to each of its
// clients (as readiness of the kinds it was watched for, so the client's own
// read or write sees the error) and is no longer watched; the loop keeps
// serving the others. Owners should still drop a descriptor's clients before
// closing it.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/MainLoop/General/KVTEventNotifierImp.h"

class KVTSelectNotifier : public KVTEventNotifierImp {
 public:
  KVTSelectNotifier();
  // Clears `instance` when it names this notifier.
  ~KVTSelectNotifier() override;

  // Runs the loop on the calling thread. Returns after a disable() seen after
  // an expiry pass or at the end of a pass, or when there is nothing left to
  // wait for (no registration and no deadline). May be called again.
  void enable() override;
  // Makes the loop stop at its next check. Any thread; does not wake a wait.
  void disable() override { running.store(0, std::memory_order_release); }

  // Runs enable() of the process-wide notifier; returns at once when there is
  // none (never created, or already deleted).
  static void run();

  // The process-wide notifier, set by KVTEventNotifierInit::newNotifier().
  static std::atomic<KVTSelectNotifier*> instance;
  // Bound of every wait; read on every pass.
  static std::atomic<int> maxWaitIntervalSec;
  static std::atomic<int> maxWaitIntervalMicroSec;

 protected:
  // Deadline: now + the wait (monotonic microseconds).
  void enableTimer(int32_t seconds, int milliSeconds) override;
  // The next enableTimer() overwrites the deadline; nothing to do.
  void disableTimer() override {}
  void enableReadNotification(int fd) override { setWatched(fd, POLLIN, true); }
  void disableReadNotification(int fd) override { setWatched(fd, POLLIN, false); }
  void enableWriteNotification(int fd) override { setWatched(fd, POLLOUT, true); }
  void disableWriteNotification(int fd) override { setWatched(fd, POLLOUT, false); }
  void enableExceptNotification(int fd) override { setWatched(fd, POLLPRI, true); }
  void disableExceptNotification(int fd) override { setWatched(fd, POLLPRI, false); }

  // Waits for the descriptors, at most `waitMicros`; the result of poll(2)
  // (-1 with errno on failure). Tests override it to observe the waits.
  virtual int waitForDescriptors(pollfd* fds, nfds_t count, int64_t waitMicros);

  // Dispatches one registry: for every slot from lower() to upper() (both
  // read afresh after each callback), calls `notifyOp` with the slot's
  // descriptor when that descriptor was reported ready for `kind`.
  void notify(KVTIOEventMgr* registry, uint8_t kind, void (KVTSelectNotifier::*notifyOp)(int));

 private:
  enum : uint8_t { kRead = 1, kWrite = 2, kExcept = 4 };

  bool deadlineSet() const { return deadlineSeconds != 0 || deadlineMicroSeconds != 0; }
  int64_t deadlineMicros() const {
    return int64_t{deadlineSeconds} * 1000000 + deadlineMicroSeconds;
  }
  int64_t maxWaitMicros() const;
  void setWatched(int fd, short event, bool on);
  void unwatch(int fd);
  // Records the readiness reported by the last wait; stops watching closed
  // descriptors.
  void collectReady();
  bool isReady(int fd, uint8_t kind) const;

  // Watched descriptors: one pollfd per descriptor, events = kinds watched.
  std::vector<pollfd> watched;
  // Descriptor -> index in `watched`, -1 when not watched.
  std::vector<int32_t> watchedAt;
  // What the current wait runs on. Only the loop thread touches it (other
  // threads register while the loop waits on it); it reallocates only when
  // the watched set has outgrown it.
  std::vector<pollfd> waitSet;
  // Descriptor -> (pass << 3 | ready kinds) of the pass that last saw it ready.
  std::vector<uint64_t> ready;
  uint64_t pass = 0;

  int32_t deadlineSeconds = 0;
  int32_t deadlineMicroSeconds = 0;
  std::atomic<int> running{0};
};
