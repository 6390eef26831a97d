#include <algorithm>
#include <new>

#include "bus/sessions/NoxCstSession.h"
#include "bus/sessions/NoxEvm.h"
#include "busmsg/runtime/NoxLocks.h"
#include "foundation/MainLoop/General/KVTEventNotifier.h"
#include "foundation/MainLoop/General/KVTEventNotifierInit.h"

namespace qmx {
namespace nox {

namespace {

// Keeps the process notifier alive while this library is loaded.
KVTEventNotifierInit notifierInit;

// Every live host-loop session; guarded by the session-list lock.
NoxPtrList* gCstSessions = nullptr;

kvtNoxContext* ctxOf(void* p) { return static_cast<kvtNoxContext*>(p); }

int64_t asMs(const KVTTimeInterval& t) { return static_cast<int64_t>(t.asMilliSeconds()); }

}  // namespace

int kvtNoxContext::numContexts = 0;
kvtNoxContext* gblcontext = nullptr;
int kvtEvmInit = 0;

// ---- the session -----------------------------------------------------------------------

NoxCstSession::NoxCstSession(void* context) : context_(context) {
  NoxSessionListLock();
  if (!gCstSessions) gCstSessions = new NoxPtrList;
  gCstSessions->AppendItem(this);
  NoxSessionListUnlock();
  noxSession = this;
}

NoxCstSession::~NoxCstSession() {
  NoxSessionListLock();
  if (gCstSessions) {
    for (int i = gCstSessions->NumItems() - 1; i >= 0; i--)
      if (gCstSessions->GetItem(i) == this) gCstSessions->DeleteItem(i);
    if (gCstSessions->NumItems() == 0) {
      delete gCstSessions;
      gCstSessions = nullptr;
    }
  }
  NoxSessionListUnlock();
  if (noxSession == this) noxSession = nullptr;
}

void NoxCstSession::MainLoop() { NoxCstMainLoop(context_); }
void NoxCstSession::ExitLoop() { NoxCstExitLoop(context_); }
int NoxCstSession::GetLoopDepth() { return NoxCstGetLoopDepth(context_); }

bool NoxCstSession::AddIo(_NoxEventId** id, int fd, unsigned flags, NoxIoCallback cb,
                          void* closure) {
  int* slot = NoxCstAddIo(context_, fd, flags, cb, closure);
  if (!slot) return false;
  if (id) *id = reinterpret_cast<_NoxEventId*>(slot);
  return true;
}

void NoxCstSession::RemoveIo(_NoxEventId* id) {
  NoxCstRemoveIo(context_, reinterpret_cast<int*>(id));
}

bool NoxCstSession::AddTimer(_NoxEventId** id, uint32_t ms, NoxTimerCallback cb, void* closure) {
  noxTimer* t = NoxCstAddTimer(context_, ms, cb, closure);
  if (!t) return false;
  if (id) *id = reinterpret_cast<_NoxEventId*>(t);
  return true;
}

void NoxCstSession::RemoveTimer(_NoxEventId* id) {
  NoxCstRemoveTimer(context_, reinterpret_cast<noxTimer*>(id));
}

bool NoxCstSession::ResetTimer(_NoxEventId* id, uint32_t ms) {
  NoxCstResetTimer(context_, reinterpret_cast<noxTimer*>(id), ms);
  return true;
}

bool NoxCstSession::MoveTimer(_NoxEventId* id, uint32_t ms) { return ResetTimer(id, ms); }

bool NoxCstSession::AddSignal(_NoxEventId**, int, NoxSignalCallback, void*) { return false; }

void NoxCstSession::RemoveSignal(_NoxEventId*) {}

// ---- timers ----------------------------------------------------------------------------

void NOXTimerCmd::deactivate() {
  if (!next) return;
  next->prev = prev;
  prev->next = next;
  next = prev = nullptr;
}

NOXTimerGroupMgr::NOXTimerGroupMgr(KVTEventNotifier* notifier, unsigned spanSeconds,
                                   unsigned widthMs)
    : KVTTimerCmd(notifier), span(spanSeconds * 1000), width(widthMs) {
  unsigned q = width ? (span + width - 1) / width : 0;
  numSlots = q ? q + 2 : 1;
  slots.resize(numSlots);
  for (auto& s : slots) s.next = s.prev = &s;
  tick = KVTTimeInterval(static_cast<int32_t>(width / 1000), static_cast<int32_t>(width % 1000));
  if (width) {
    lastTick.setToSystemTime();
    nextTick.setToSum(lastTick, tick);
    setInterval(static_cast<int32_t>(width / 1000), static_cast<int16_t>(width % 1000));
    activate();
  }
}

NOXTimerGroupMgr::~NOXTimerGroupMgr() { destroyAll(); }

void NOXTimerGroupMgr::destroyAll() {
  for (auto& s : slots)
    while (s.next != &s) {
      auto* cmd = static_cast<NOXTimerCmd*>(s.next);
      cmd->deactivate();
      delete cmd;
    }
}

void NOXTimerGroupMgr::append(unsigned slotIndex, NOXTimerCmd* cmd) {
  NOXTimerLink& head = slots[slotIndex % numSlots];
  cmd->prev = head.prev;
  cmd->next = &head;
  head.prev->next = cmd;
  head.prev = cmd;
  cmd->manager = this;
}

void NOXTimerGroupMgr::processSlot(NOXTimerLink& head) {
  while (head.next != &head) {
    auto* cmd = static_cast<NOXTimerCmd*>(head.next);
    cmd->deactivate();
    cmd->processTimerEvent();
  }
}

void NOXTimerGroupMgr::processTimerEvent() {
  events++;
  if (width == 0) {
    // Only the timers placed before this pass: one placed by a callback runs
    // at the next pass, so a zero-delay timer that re-arms itself cannot hold
    // the notifier.
    NOXTimerLink batch;
    NOXTimerLink& head = slots[0];
    if (head.next == &head) return;
    batch.next = head.next;
    batch.prev = head.prev;
    batch.next->prev = &batch;
    batch.prev->next = &batch;
    head.next = head.prev = &head;
    processSlot(batch);
    if (head.next != &head && !isActive()) {
      setInterval(0, 0);
      activate();
    }
    return;
  }
  KVTTimeInterval now;
  now.setToSystemTime();
  do {
    processSlot(slots[current]);
    current = (current + 1) % numSlots;
    nextTick += tick;
  } while (nextTick < now);
  lastTick.setToSystemTime();
  int64_t gap = asMs(nextTick) - asMs(lastTick);
  if (gap < 0) gap = 0;
  setInterval(static_cast<int32_t>(gap / 1000), static_cast<int16_t>(gap % 1000));
  if (!isActive()) activate();
}

void noxTimer::pickManager(uint32_t ms) {
  offsetSeconds = ms / 1000;
  offsetMilliseconds = static_cast<short>(ms % 1000);
  int which = ms == 0       ? kvtNoxContext::kImmediate
              : ms < 10000  ? kvtNoxContext::kShort
              : ms < 200000 ? kvtNoxContext::kMedium
                            : kvtNoxContext::kLong;
  manager = context->managers[which];
}

void noxTimer::place() {
  NOXTimerGroupMgr* m = manager;
  uint64_t ms = static_cast<uint64_t>(offsetSeconds) * 1000 + offsetMilliseconds;
  unsigned k = 0;
  if (ms != 0 && m->width != 0) {
    uint64_t clamped = std::min<uint64_t>(ms, m->span);
    k = static_cast<unsigned>(clamped / m->width + (clamped % m->width ? 1 : 0));
  }
  m->append(m->current + k, this);
  if (m->width == 0 && !m->isActive()) {
    m->setInterval(0, 0);
    m->activate();
  }
}

void noxTimer::setTimer(kvtNoxContext* ctx, uint32_t ms, NoxTimerCallback cb, void* cl,
                        bool repeat) {
  context = ctx;
  callback = cb;
  closure = cl;
  state = repeat ? kRepeat : 0;
  pickManager(ms);
  place();
}

void noxTimer::resetTimer(uint32_t ms) {
  deactivate();
  pickManager(ms);
  if (state & kInCallback) {
    state |= kRearm;
    state &= ~kCancelled;
    return;
  }
  place();
}

void noxTimer::cancelTimer() {
  if (state & kInCallback) {
    state |= kCancelled;
    state &= ~(kRepeat | kRearm);
    return;
  }
  deactivate();
  delete this;
}

void noxTimer::processTimerEvent() {
  state |= kInCallback;
  if (callback) callback(closure, reinterpret_cast<_NoxEventId*>(this));
  state &= ~kInCallback;
  if (!(state & kCancelled) && (state & (kRepeat | kRearm))) {
    state &= ~kRearm;
    place();
  } else {
    delete this;
  }
}

// ---- descriptors -----------------------------------------------------------------------

noxIoEvent::~noxIoEvent() {
  KVTEventNotifier* n = context ? context->notifier : nullptr;
  if (!n) return;
  if (state & kRead) n->dropReadClient(fd);
  if (state & kWrite) n->dropWriteClient(fd);
  if (state & kException) n->dropExceptionClient(fd);
}

void noxIoEvent::setUpClients(unsigned flags) {
  KVTEventNotifier* n = context->notifier;
  if ((flags & 1) && !(state & kRead)) {
    n->addReadClient(*this, fd);
    state |= kRead;
  }
  if ((flags & 2) && !(state & kWrite)) {
    n->addWriteClient(*this, fd);
    state |= kWrite;
  }
  if ((flags & 4) && !(state & kException)) {
    n->addExceptionClient(*this, fd);
    state |= kException;
  }
}

void noxIoEvent::recheckClients() {
  unsigned want = 0;
  int used = 0;
  for (auto& s : slots)
    if (s.inUse) {
      used++;
      want |= s.flags;
    }
  inUse = used;
  if (used == 0) {
    context->descriptors.erase(fd);
    delete this;
    return;
  }
  setUpClients(want);
  KVTEventNotifier* n = context->notifier;
  if (!(want & 1) && (state & kRead)) {
    n->dropReadClient(fd);
    state &= ~kRead;
  }
  if (!(want & 2) && (state & kWrite)) {
    n->dropWriteClient(fd);
    state &= ~kWrite;
  }
  if (!(want & 4) && (state & kException)) {
    n->dropExceptionClient(fd);
    state &= ~kException;
  }
}

void noxIoEvent::dispatch(int descriptor, unsigned condition) {
  state &= ~kRecheck;
  state |= kDispatching;
  for (auto& s : slots)
    if (s.inUse && (s.flags & condition) && s.callback)
      s.callback(s.closure, descriptor, reinterpret_cast<_NoxEventId*>(&s.index));
  state &= ~kDispatching;
  if (state & kRecheck) recheckClients();  // may destroy this record
}

// ---- the context -----------------------------------------------------------------------

kvtNoxContext::kvtNoxContext(KVTEventNotifier* n) : notifier(n) {
  if (notifier) {
    managers[kImmediate] = new NOXTimerGroupMgr(notifier, 0, 0);
    managers[kShort] = new NOXTimerGroupMgr(notifier, 10, 25);
    managers[kMedium] = new NOXTimerGroupMgr(notifier, 200, 1000);
    managers[kLong] = new NOXTimerGroupMgr(notifier, 10000, 10000);
  }
  numContexts++;
}

kvtNoxContext::~kvtNoxContext() {
  // Registrations left behind go with the context, so the notifier never
  // calls into a destroyed record.
  for (auto& [fd, rec] : descriptors) {
    (void)fd;
    delete rec;
  }
  descriptors.clear();
  for (auto*& m : managers) {
    delete m;
    m = nullptr;
  }
  numContexts--;
}

int noxevm_MakeCst(void** out) {
  KVTEventNotifier* n = kvtNoxContext::numContexts == 0 ? KVTEventNotifierInit::notifier : nullptr;
  auto* ctx = new (std::nothrow) kvtNoxContext(n);
  if (!ctx) return EVM_INIT_FAILED;
  if (!ctx->notifier) {
    delete ctx;
    if (out) *out = nullptr;
    return EVM_NO_NOTIFIER;
  }
  if (out) *out = ctx;
  return EVM_OK;
}

int noxevm_InitCst() {
  if (!gblcontext) {
    void* ctx = nullptr;
    if (noxevm_MakeCst(&ctx) != EVM_OK) return EVM_INIT_FAILED;
    gblcontext = ctxOf(ctx);
  }
  if (evm_InitCstSession(gblcontext) != EVM_OK) {
    delete gblcontext;
    gblcontext = nullptr;
    return EVM_INIT_FAILED;
  }
  return EVM_OK;
}

void noxevm_DeleteCst() {
  if (!gblcontext) return;
  delete gblcontext;
  gblcontext = nullptr;
  if (noxSession) noxSession->Terminate();
  noxSession = nullptr;
}

int kvtEvmInitCst() {
  if (kvtEvmInit == 0) {
    // Without a notifier no session is installed, and the call still
    // counts; a process session of another kind is refused and not counted.
    if (!gblcontext) {
      void* ctx = nullptr;
      if (noxevm_MakeCst(&ctx) == EVM_OK) gblcontext = ctxOf(ctx);
    }
    if (gblcontext && evm_InitCstSession(gblcontext) != EVM_OK) {
      delete gblcontext;
      gblcontext = nullptr;
      return EVM_INIT_FAILED;
    }
  }
  return ++kvtEvmInit;
}

int kvtEvmDeleteCst() {
  if (kvtEvmInit > 0) kvtEvmInit--;
  if (kvtEvmInit == 0) noxevm_DeleteCst();
  return kvtEvmInit;
}

void noxevm_MainLoop() {
  if (!gblcontext) return;
  gblcontext->loopDepth++;
  evm_MainLoop();
}

void noxevm_ExitLoop() { evm_ExitLoop(); }

void NoxCstMainLoop(void* p) {
  kvtNoxContext* ctx = ctxOf(p);
  if (!ctx || ctx->loopDepth == 0 || !ctx->notifier) return;
  ctx->notifier->enable();
  ctx->loopDepth--;
}

void NoxCstExitLoop(void* p) {
  if (kvtNoxContext* ctx = ctxOf(p))
    if (ctx->notifier) ctx->notifier->disable();
}

int NoxCstGetLoopDepth(void* p) { return p ? ctxOf(p)->loopDepth : 0; }

noxTimer* NoxCstAddTimer(void* p, uint32_t ms, NoxTimerCallback cb, void* closure) {
  kvtNoxContext* ctx = ctxOf(p);
  if (!ctx || !ctx->managers[0]) return nullptr;
  auto* t = new (std::nothrow) noxTimer;
  if (!t) return nullptr;
  t->setTimer(ctx, ms, cb, closure, false);
  return t;
}

void NoxCstResetTimer(void*, noxTimer* timer, uint32_t ms) {
  if (timer) timer->resetTimer(ms);
}

void NoxCstRemoveTimer(void*, noxTimer* timer) {
  if (timer) timer->cancelTimer();
}

int* NoxCstAddIo(void* p, int fd, unsigned flags, NoxIoCallback cb, void* closure) {
  kvtNoxContext* ctx = ctxOf(p);
  if (!ctx || !ctx->notifier || fd < 0 || (flags & 7u) == 0) return nullptr;
  noxIoEvent* rec;
  auto found = ctx->descriptors.find(fd);
  if (found != ctx->descriptors.end()) {
    rec = found->second;
  } else {
    rec = new (std::nothrow) noxIoEvent;
    if (!rec) return nullptr;
    rec->context = ctx;
    rec->fd = fd;
    ctx->descriptors[fd] = rec;
  }
  for (int i = 0; i < 3; i++) {
    noxIoEventInfo& s = rec->slots[i];
    if (s.inUse) continue;
    s.callback = cb;
    s.flags = flags & 7u;
    s.closure = closure;
    s.index = i;
    s.owner = rec;
    s.inUse = true;
    rec->inUse++;
    if (rec->state & noxIoEvent::kDispatching)
      rec->state |= noxIoEvent::kRecheck;
    else
      rec->setUpClients(s.flags);
    return &s.index;
  }
  if (rec->state & noxIoEvent::kDispatching) rec->state |= noxIoEvent::kRecheck;
  return nullptr;
}

int NoxCstRemoveIo(void*, int* id) {
  if (!id || *id < 0 || *id > 2) return EVM_BAD_IO_ID;
  auto* s = reinterpret_cast<noxIoEventInfo*>(reinterpret_cast<char*>(id) -
                                              offsetof(noxIoEventInfo, index));
  noxIoEvent* rec = s->owner;
  if (!rec || &rec->slots[*id] != s) return EVM_BAD_IO_ID;
  s->callback = nullptr;
  s->flags = 0;
  s->closure = nullptr;
  s->inUse = false;
  s->owner = nullptr;
  if (rec->state & noxIoEvent::kDispatching)
    rec->state |= noxIoEvent::kRecheck;
  else
    rec->recheckClients();
  return EVM_OK;
}

}  // namespace nox
}  // namespace qmx
