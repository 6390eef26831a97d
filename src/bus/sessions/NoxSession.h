// The information-bus session: a single-threaded event loop on which every
// bus component registers descriptors to watch, one-shot timers and signal
// handlers. Each registration is an event id that carries a callback and a
// closure. The loop waits with poll (any descriptor below kMaxFd) and
// dispatches pending signals, ready descriptors and due timers, in that order.
//
// The process has one distinguished session, `noxSession`, set by whoever
// creates the process session first.
#pragma once

#include <poll.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bus/sessions/NoxApplication.h"
#include "busmsg/containers/NoxList.h"
#include "busmsg/containers/NoxPtrList.h"

namespace qmx {
namespace nox {

struct NoxVid;
class _NoxSession;
class _NoxEventId;

using NoxIoCallback = void (*)(void* closure, int fd, _NoxEventId* id);
using NoxTimerCallback = void (*)(void* closure, _NoxEventId* id);
using NoxSignalCallback = void (*)(void* closure, int sig, _NoxEventId* id);

// Condition flags of an I/O registration.
enum { NOX_IO_READ = 1, NOX_IO_WRITE = 2, NOX_IO_EXCEPTION = 4 };

// A pool of untyped pointers kept in chunks of 500; the last pointer put in
// is the first taken out.
class NoxFreeList {
 public:
  static constexpr int kChunkItems = 500;
  struct Chunk {
    int32_t count;
    Chunk* next;
    void* items[kChunkItems];
  };

  NoxFreeList() = default;
  ~NoxFreeList() { RemoveAll(); }
  NoxFreeList(const NoxFreeList&) = delete;
  NoxFreeList& operator=(const NoxFreeList&) = delete;

  int NumItems() const;
  // False when a chunk cannot be allocated (the pointer is not kept).
  bool InsertItem(void* item);
  // Null when empty.
  void* RemoveItem();
  // Releases every chunk; the pointers themselves are not touched.
  void RemoveAll();
  int NumChunks() const;

 private:
  Chunk* head_ = nullptr;
};

// One registration of a session. Ids come from a process-wide stack of free
// ids, allocated 256 at a time and never released.
class _NoxEventId : public NoxListItem {
 public:
  enum Kind { kIo = 0, kTimer = 1, kSignal = 2 };

  static _NoxEventId* Take();
  // Gives the id back to the free stack.
  static void Release(_NoxEventId* id);

  // Expiry minus now, or zero when the expiry is at or before now.
  void TimerRemaining(const timeval& now, timeval* out) const;
  // Adds `ms` to the expiry, keeping microseconds in 0..999999.
  void AddMs(uint32_t ms);

  int kind = kIo;
  void* closure = nullptr;
  unsigned flags = 0;
  int fd = -1;
  NoxIoCallback ioCallback = nullptr;
  timeval expiry{0, 0};
  NoxTimerCallback timerCallback = nullptr;
  int signal = 0;
  NoxSignalCallback signalCallback = nullptr;
  // Place of a timer in its session's timer heap; -1 while not queued.
  int32_t timerSlot = -1;
  // An I/O id left out of the wait: its descriptor reported a hang-up or an
  // error that the id has already been told of, or that none of the
  // descriptor's registrations takes. Cleared when a registration of the
  // descriptor is added or removed.
  bool quiet = false;
};

// An object a session owns and tears down in dependency order.
class NoxSessionObject {
 public:
  virtual ~NoxSessionObject() = default;
  virtual bool Match(void* key) {
    (void)key;
    return false;
  }
  virtual bool DependsOn(void* key) {
    (void)key;
    return false;
  }
  virtual void* Key() { return nullptr; }
};

class NoxSession {
 public:
  // Highest descriptor number + 1 that AddIo accepts.
  static constexpr int kMaxFd = 9216;

  NoxSession();
  virtual ~NoxSession();
  NoxSession(const NoxSession&) = delete;
  NoxSession& operator=(const NoxSession&) = delete;

  // Stores the record as the session's version record, sets the version
  // properties from it and prints (or writes) its banner.
  virtual void Banner(const NoxVid* record);
  virtual char* BannerToString(const NoxVid* record, char* buffer, size_t size);
  virtual void MainLoop();
  virtual void MainLoopCycle();
  virtual void ExitLoop();
  virtual int GetLoopDepth();
  virtual bool AddIo(_NoxEventId** id, int fd, unsigned flags, NoxIoCallback cb, void* closure);
  virtual void RemoveIo(_NoxEventId* id);
  virtual bool AddTimer(_NoxEventId** id, uint32_t ms, NoxTimerCallback cb, void* closure);
  virtual void RemoveTimer(_NoxEventId* id);
  virtual bool ResetTimer(_NoxEventId* id, uint32_t ms);
  virtual bool MoveTimer(_NoxEventId* id, uint32_t ms);
  virtual bool AddSignal(_NoxEventId** id, int sig, NoxSignalCallback cb, void* closure);
  virtual void RemoveSignal(_NoxEventId* id);

  // Marks the session terminated; deletes it at once when no loop runs,
  // otherwise when the outermost loop returns.
  void Terminate();
  bool IsTerminated() const { return terminated_; }
  // The session owns the object from then on.
  void AddObject(NoxSessionObject* object);
  // The first object, in order of addition, that matches the key.
  NoxSessionObject* GetObject(void* key);
  NoxApplication* GetApp();
  const char* GetHostName();
  const char* GetAppProperty(const char* name);
  void SetAppProperty(const char* name, const char* value);

  // Seconds of the last clock reading.
  time_t LastClockSecond() const { return lastSecond_; }
  _NoxSession* Impl() { return impl_; }

 protected:
  time_t lastSecond_;
  _NoxSession* impl_;
  int depth_ = 0;
  bool terminated_ = false;
  const NoxVid* vid_ = nullptr;
};

// The process session; null when none exists.
extern NoxSession* noxSession;

// Implementation record of a session: the application identity, the objects,
// the three registration lists and the lists of work waiting for dispatch.
class _NoxSession : public NoxApplication {
 public:
  explicit _NoxSession(NoxSession* owner);
  ~_NoxSession();

  // Sets the version properties from a record without storing it.
  void AppendVidToApp(const NoxVid* record);
  // Installs the session signal handler for the signal / sets it ignored,
  // without touching any id.
  static bool InstallSignal(int sig);
  static void UninstallSignal(int sig);
  // The handler installed for every signal that has ids. It only notes the
  // arrival (async-signal-safe); loop threads move arrivals onto the pending
  // lists of the sessions.
  static void SignalHandler(int sig);
  // Moves every noted arrival onto the pending lists of every live session
  // that has ids for the signal.
  static void CollectSignals();

  void RebuildIo();
  // Lets every quiet id of the descriptor into the wait again.
  void WakeQuietIds(int fd);
  // Queues the timer at its expiry, after every queued timer that expires no
  // later. False when the queue cannot grow.
  bool InsertTimer(_NoxEventId* id);
  // Takes the timer off the queue; an id that is not queued here is left alone.
  void UnlinkTimer(_NoxEventId* id);
  // The timer that fires next, or null.
  _NoxEventId* FirstTimer() const { return timerHeap.empty() ? nullptr : timerHeap[0].id; }
  int NumTimers() const { return static_cast<int>(timerHeap.size()); }

  NoxSession* owner;
  NoxPtrList objects;
  int fdLimit = 0;
  _NoxEventId* currentTimer = nullptr;
  // Queued timers: a binary min-heap on (expiry, order of queuing), so equal
  // expiries fire in the order they were queued and a re-arm or a cancel
  // costs a logarithmic number of moves, however many timers are live.
  struct TimerEntry {
    int64_t dueUs;
    uint64_t order;
    _NoxEventId* id;
  };
  std::vector<TimerEntry> timerHeap;
  uint64_t timerOrder = 0;
  NoxList signals;
  NoxList ios;
  NoxPtrList pending;
  NoxPtrList ready;
  // Wait set: one entry per watched descriptor, then the signal wake-up pipe.
  std::vector<struct pollfd> pollSet;
  std::vector<short> readiness;  // revents by descriptor after a wait
};

// Reads the time of day through the process clock (tests can advance it).
void NoxGetTimeOfDay(timeval* tv);

}  // namespace nox
}  // namespace qmx
