/*
 * Carries the bus client's timer, descriptor and signal requests over to a NoxSession. Each add
 * operation allocates a small record that is both the handle given to the client and the closure
 * of the session callback, so an event goes from the session loop through one of the static
 * callbacks to the client's own function. The operations find their session through GetNoxSession,
 * which falls back to the process session. A failed add returns 1 and leaves the handle unwritten.
 */
#include "bus/sessions/NoxQzEvm.h"

#include <cstdlib>
#include <new>

#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

// One timer, descriptor or signal registration: the handle the bus client
// keeps.
struct NoxQZEvent {
  qzevm_Manager* manager;
  qzevm_Callback callback;
  void* closure;
  _NoxEventId* id;
  // A timer whose callback runs; a removal then only marks it, and a reset
  // keeps it past the callback.
  bool firing;
  bool removed;
  // Cleared before the timer's callback runs and set by a reset made during it.
  bool rearmed;
};

NoxQZEvent* makeEvent(qzevm_Manager* m, qzevm_Callback cb, void* closure) {
  auto* e = new (std::nothrow) NoxQZEvent;
  if (e) *e = NoxQZEvent{m, cb, closure, nullptr, false, false, false};
  return e;
}

void ioCallback(void* closure, int, _NoxEventId*) {
  auto* e = static_cast<NoxQZEvent*>(closure);
  e->callback(e->manager, e->closure, QZEVM_IO, e);
}

void signalCallback(void* closure, int, _NoxEventId*) {
  auto* e = static_cast<NoxQZEvent*>(closure);
  e->callback(e->manager, e->closure, QZEVM_SIGNAL, e);
}

// A bus client timer is one-shot: its handle ends with its callback, unless
// the callback re-armed it.
void timerCallback(void* closure, _NoxEventId*) {
  auto* e = static_cast<NoxQZEvent*>(closure);
  e->firing = true;
  e->rearmed = false;
  e->callback(e->manager, e->closure, QZEVM_TIMER, e);
  e->firing = false;
  // A callback that resets its timer to 50 ms keeps the record; one that resets and then removes
  // it leaves both flags set, and the removal wins.
  if (e->removed || !e->rearmed) delete e;
}

int mainLoop(qzevm_Manager* m) {
  GetNoxSession(m)->MainLoop();
  return 0;
}

int exitLoop(qzevm_Manager* m) {
  GetNoxSession(m)->ExitLoop();
  return 0;
}

int addTimer(qzevm_Manager* m, qzevm_LowId* handle, uint32_t ms, qzevm_Callback cb, void* closure) {
  NoxSession* s = GetNoxSession(m);
  NoxQZEvent* e = s && handle && cb ? makeEvent(m, cb, closure) : nullptr;
  if (!e) return 1;
  if (!s->AddTimer(&e->id, ms, timerCallback, e)) {
    delete e;
    return 1;
  }
  *handle = e;
  return 0;
}

int resetTimer(qzevm_Manager* m, qzevm_LowId handle, uint32_t ms) {
  auto* e = static_cast<NoxQZEvent*>(handle);
  NoxSession* s = GetNoxSession(m);
  // A timer removed during its own callback cannot be reset, as its record is freed when the
  // callback returns.
  if (!e || !s || e->removed || !s->ResetTimer(e->id, ms)) return 1;
  if (e->firing) e->rearmed = true;
  return 0;
}

int removeTimer(qzevm_Manager* m, qzevm_LowId handle) {
  auto* e = static_cast<NoxQZEvent*>(handle);
  if (!e) return 0;
  NoxSession* s = GetNoxSession(m);
  if (e->firing) {
    // The loop drops the session's id after the callback; a re-armed one is
    // back in the timer list and goes now.
    if (e->rearmed && s) s->RemoveTimer(e->id);
    e->removed = true;
    return 0;
  }
  // The id goes before the record, because the session would otherwise still hold the record as
  // its closure.
  if (s) s->RemoveTimer(e->id);
  delete e;
  return 0;
}

int addIo(qzevm_Manager* m, qzevm_LowId* handle, int fd, int condition, qzevm_Callback cb,
          void* closure) {
  NoxSession* s = GetNoxSession(m);
  NoxQZEvent* e = s && handle && cb ? makeEvent(m, cb, closure) : nullptr;
  if (!e) return 1;
  // Just the low three bits of the condition reach the session.
  if (!s->AddIo(&e->id, fd, static_cast<unsigned>(condition) & 7u, ioCallback, e)) {
    delete e;
    return 1;
  }
  *handle = e;
  return 0;
}

int removeIo(qzevm_Manager* m, qzevm_LowId handle) {
  auto* e = static_cast<NoxQZEvent*>(handle);
  if (!e) return 0;
  // RemoveIo also drops readiness already queued for the id, so no ioCallback can reach the record
  // after the delete.
  if (NoxSession* s = GetNoxSession(m)) s->RemoveIo(e->id);
  delete e;
  return 0;
}

int addSignal(qzevm_Manager* m, qzevm_LowId* handle, int sig, qzevm_Callback cb, void* closure) {
  NoxSession* s = GetNoxSession(m);
  NoxQZEvent* e = s && handle && cb ? makeEvent(m, cb, closure) : nullptr;
  if (!e) return 1;
  if (!s->AddSignal(&e->id, sig, signalCallback, e)) {
    delete e;
    return 1;
  }
  *handle = e;
  return 0;
}

int removeSignal(qzevm_Manager* m, qzevm_LowId handle) {
  auto* e = static_cast<NoxQZEvent*>(handle);
  if (!e) return 0;
  if (NoxSession* s = GetNoxSession(m)) s->RemoveSignal(e->id);
  delete e;
  return 0;
}

int makeCst(qzevm_Manager** out, void* session) {
  return qzevm_MakeCst(out, static_cast<NoxSession*>(session));
}

void destroy(qzevm_Manager* m) { qzevm_Destroy(m); }

const qzevm_Bridge kBridge = {
    {mainLoop, exitLoop, addTimer, resetTimer, removeTimer, addIo, removeIo, addSignal,
     removeSignal},
    makeCst,
    destroy,
};

}  // namespace

int qzevm_MakeCst(qzevm_Manager** out, NoxSession* session) {
  if (!out) return 3;
  auto* m = static_cast<qzevm_Manager*>(malloc(sizeof(qzevm_Manager)));
  if (!m) return 20;
  m->session = session;
  // The first session given becomes the process session; later ones do not replace it.
  if (session && !noxSession) noxSession = session;
  *out = m;
  return 0;
}

// Frees the record alone; the session stays with its owner.
void qzevm_Destroy(qzevm_Manager* record) { free(record); }

NoxSession* GetNoxSession(qzevm_Manager* record) {
  if (!record) return nullptr;
  if (!record->session) {
    if (!noxSession) noxSession = new (std::nothrow) NoxSession;
    // If the allocation failed, null is stored and the next call tries again.
    record->session = noxSession;
  }
  return record->session;
}

const qzevm_Bridge* NoxQzBridge() { return &kBridge; }

}  // namespace nox
}  // namespace qmx
