// The information-bus session on the utility library's event notifier:
// descriptors become I/O clients of the notifier, timers sit on four timer
// wheels the notifier drives through its timer commands, and the loop is the
// notifier's enable/disable. Signals are not delivered on this binding.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "bus/sessions/NoxSession.h"
#include "foundation/MainLoop/General/KVTIOClient.h"
#include "foundation/MainLoop/General/KVTTimeInterval.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"

class KVTEventNotifier;

namespace qmx {
namespace nox {

struct kvtNoxContext;
class NOXTimerGroupMgr;

// A session whose loop and event operations belong to the host main loop.
// Made only through evm_InitCstSession; it becomes the process session.
class NoxCstSession : public NoxSession {
 public:
  explicit NoxCstSession(void* context);
  ~NoxCstSession() override;

  void MainLoop() override;
  void ExitLoop() override;
  int GetLoopDepth() override;
  bool AddIo(_NoxEventId** id, int fd, unsigned flags, NoxIoCallback cb, void* closure) override;
  void RemoveIo(_NoxEventId* id) override;
  bool AddTimer(_NoxEventId** id, uint32_t ms, NoxTimerCallback cb, void* closure) override;
  void RemoveTimer(_NoxEventId* id) override;
  bool ResetTimer(_NoxEventId* id, uint32_t ms) override;
  // Re-arms `ms` from now, as the host loop keeps no expiry to move from.
  bool MoveTimer(_NoxEventId* id, uint32_t ms) override;
  // Signals are not delivered on the host loop: refused.
  bool AddSignal(_NoxEventId** id, int sig, NoxSignalCallback cb, void* closure) override;
  void RemoveSignal(_NoxEventId* id) override;

  void* Context() const { return context_; }

 private:
  void* context_;
};

// One link of a wheel slot's circular list.
struct NOXTimerLink {
  NOXTimerLink* next = nullptr;
  NOXTimerLink* prev = nullptr;
};

class NOXTimerCmd : public NOXTimerLink {
 public:
  virtual ~NOXTimerCmd() = default;
  virtual void processTimerEvent() = 0;
  bool active() const { return next != nullptr; }
  void deactivate();

  NOXTimerGroupMgr* manager = nullptr;
  long offsetSeconds = 0;
  short offsetMilliseconds = 0;
};

// A host-loop timer: the id handed out for a timer registration.
class noxTimer : public NOXTimerCmd {
 public:
  enum { kRepeat = 1, kInCallback = 2, kRearm = 4, kCancelled = 8 };
  void setTimer(kvtNoxContext* ctx, uint32_t ms, NoxTimerCallback cb, void* closure, bool repeat);
  void resetTimer(uint32_t ms);
  void cancelTimer();
  void processTimerEvent() override;

  kvtNoxContext* context = nullptr;
  NoxTimerCallback callback = nullptr;
  void* closure = nullptr;
  unsigned state = 0;

 private:
  void pickManager(uint32_t ms);
  void place();
};

// One timer wheel (or the immediate slot), driven by a timer command of the
// notifier.
class NOXTimerGroupMgr : public KVTTimerCmd {
 public:
  NOXTimerGroupMgr(KVTEventNotifier* notifier, unsigned spanSeconds, unsigned widthMs);
  ~NOXTimerGroupMgr() override;
  void processTimerEvent() override;
  void append(unsigned slotIndex, NOXTimerCmd* cmd);
  // Destroys every timer still on the wheel.
  void destroyAll();

  unsigned current = 0;
  unsigned numSlots;
  unsigned span;   // milliseconds
  unsigned width;  // milliseconds
  std::vector<NOXTimerLink> slots;
  KVTTimeInterval tick, lastTick, nextTick;
  // Wheel ticks handled so far (tests read it).
  uint64_t events = 0;

 private:
  void processSlot(NOXTimerLink& head);
};

struct noxIoEvent;

// One callback slot of a watched descriptor; the id handed out for an I/O
// registration is the address of `index`.
struct noxIoEventInfo {
  NoxIoCallback callback = nullptr;
  unsigned flags = 0;
  void* closure = nullptr;
  int index = -1;
  noxIoEvent* owner = nullptr;
  bool inUse = false;
};

struct noxIoEvent : public KVTIOClient {
  enum { kDispatching = 1, kRecheck = 2, kRead = 4, kWrite = 8, kException = 16 };
  ~noxIoEvent() override;
  void processIORead(int fd) override { dispatch(fd, 1); }
  void processIOWrite(int fd) override { dispatch(fd, 2); }
  void processIOException(int fd) override { dispatch(fd, 4); }
  void dispatch(int fd, unsigned condition);
  void setUpClients(unsigned flags);
  // Re-registers for what the slots in use want; destroys the record when
  // none is in use.
  void recheckClients();

  kvtNoxContext* context = nullptr;
  noxIoEventInfo slots[3];
  int inUse = 0;
  int fd = -1;
  unsigned state = 0;
};

struct kvtNoxContext {
  enum { kImmediate, kShort, kMedium, kLong };
  KVTEventNotifier* notifier = nullptr;
  std::unordered_map<int, noxIoEvent*> descriptors;
  NOXTimerGroupMgr* managers[4] = {};
  int loopDepth = 0;
  static int numContexts;

  explicit kvtNoxContext(KVTEventNotifier* notifier);
  ~kvtNoxContext();
};

// The process context; null until made.
extern kvtNoxContext* gblcontext;
// kvtEvmInitCst calls not yet matched by kvtEvmDeleteCst.
extern int kvtEvmInit;

// Makes the process context and host-loop session on the first call and
// counts the call: the count, or a negative EvmReturns code (nothing
// counted) when the host-loop session cannot be installed because another
// process session exists already.
int kvtEvmInitCst();
// Lowers the count; at 0 destroys the context and terminates the process
// session. Returns the count.
int kvtEvmDeleteCst();
int kvtEvmSetQzSess(void* qzSession);
// A context on the process notifier; -248 when it has none (or it is taken
// by another live context).
int noxevm_MakeCst(void** out);
int noxevm_InitCst();
void noxevm_DeleteCst();
void noxevm_MainLoop();
void noxevm_ExitLoop();

void NoxCstMainLoop(void* ctx);
void NoxCstExitLoop(void* ctx);
int NoxCstGetLoopDepth(void* ctx);
noxTimer* NoxCstAddTimer(void* ctx, uint32_t ms, NoxTimerCallback cb, void* closure);
void NoxCstResetTimer(void* ctx, noxTimer* timer, uint32_t ms);
void NoxCstRemoveTimer(void* ctx, noxTimer* timer);
int* NoxCstAddIo(void* ctx, int fd, unsigned flags, NoxIoCallback cb, void* closure);
int NoxCstRemoveIo(void* ctx, int* id);

}  // namespace nox
}  // namespace qmx
