// The session's side of its event manager: timers, I/O and signal events
// registered on a session, one manager registration per (descriptor,
// condition) and per signal, one manager timer per session driving its timer
// list, the dispatch of ready events, and the event-loop starvation advisory.
#include <stdio.h>
#include <stdlib.h>

#include "bus/client/qzsession.h"
#include "busmsg/runtime/NoxPrint.h"

namespace {

const uint32_t kStarvationMs = 5000;

// Descriptor first, then condition: descriptor 5 with conditions 1 and 2 gives two entries.
// Finding, inserting and removing in ioSources must all use this order.
int cmpIoEvents(const void* key, const void* entry) {
  const qz_EventSource* a = static_cast<const qz_EventSource*>(key);
  const qz_EventSource* b = static_cast<const qz_EventSource*>(entry);
  if (a->key != b->key) return a->key < b->key ? -1 : 1;
  if (a->condition != b->condition) return a->condition < b->condition ? -1 : 1;
  return 0;
}

int cmpSigEvents(const void* key, const void* entry) {
  const qz_EventSource* a = static_cast<const qz_EventSource*>(key);
  const qz_EventSource* b = static_cast<const qz_EventSource*>(entry);
  return a->key < b->key ? -1 : a->key > b->key ? 1 : 0;
}

void starvationCheck(qz_Session* s);
void dispatchEvents(qz_Session* s);

void handleEvents(void*, void* closure, int, void* lowId) {
  qz_EventSource* src = static_cast<qz_EventSource*>(closure);
  if (src == nullptr || src->lowId != lowId || src->session == nullptr) return;
  qz_Session* s = src->session;
  // The records are copied to the session's list before any callback runs, because a callback may
  // remove records and, with the last one, free the source itself.
  for (int i = 0; i < src->events.count; i++)
    if (src->events.array[i] != nullptr) _qz_DSAdd(&s->dispatch, src->events.array[i]);
  dispatchEvents(s);
}

// Runs the queued records in order and may be re-entered from a callback. A nested run uses the
// same list and empties it, so the outer loop then sees a count of 0 and stops.
void dispatchEvents(qz_Session* s) {
  int destroyed = 0;
  int* outerFlag = s->destroyedFlag;
  int outerDispatching = s->dispatching;
  // The flag lives in this stack frame because the session's memory cannot be read once a callback
  // has freed it.
  s->destroyedFlag = &destroyed;
  s->dispatching = 1;
  for (int i = 0; !s->terminated && i < s->dispatch.count; i++) {
    qz_EventRecord* e = static_cast<qz_EventRecord*>(s->dispatch.array[i]);
    // removeRecord leaves a null slot where a queued record was removed; such slots are passed
    // over.
    if (e == nullptr || e->tag != QZEVM_LIVE_TAG) continue;
    e->callback(s, e->closure, e->kind, reinterpret_cast<void*>(e->id));
    // Each run has its own flag, so the enclosing run's flag is set as well and it returns the
    // same way.
    if (destroyed) {
      if (outerFlag) *outerFlag = 1;
      return;  // the session is gone: touch nothing
    }
  }
  // Without this the session would keep a pointer into a stack frame that is about to end.
  s->destroyedFlag = outerFlag;
  s->dispatch.count = 0;
  // Timers are listed but no manager timer is pending, which can happen when a timer callback runs
  // the event loop; without this check due timers could be left waiting.
  if (!s->terminated && s->lowTimer == nullptr && s->timers != nullptr && s->timers->count > 0) {
    qz_Time delay;
    _qz_timLst_CheckTimers(s->timers, &delay);
    if (!s->terminated) starvationCheck(s);
  }
  s->dispatching = outerDispatching;
  _qz_CompleteDeferredTerm(s);
}

void fireTimerEvents(void*, void* closure, int, void*) {
  qz_Session* s = static_cast<qz_Session*>(closure);
  // Cleared before the list is checked, so that updateTimer, if called meanwhile, adds a new
  // manager timer instead of resetting the one that has fired.
  s->lowTimer = nullptr;  // the manager's timers are one-shot
  int outerDispatching = s->dispatching;
  s->dispatching = 1;
  qz_Time delay;
  _qz_timLst_CheckTimers(s->timers, &delay);
  s->dispatching = outerDispatching;
  // Return at once on this path, because the session may not outlast the call.
  if (s->terminated) {
    _qz_CompleteDeferredTerm(s);
    return;
  }
  starvationCheck(s);
}

// The timer list writes fireOffset through the address it got in _qz_SetupQzEvm. A value of
// exactly 5000 is not reported, 5001 is.
void starvationCheck(qz_Session* s) {
  if (s->fireOffset <= kStarvationMs) return;
  uint32_t offset = s->fireOffset;
  // Each late firing is reported once: a later check reports only a new one.
  s->fireOffset = 0;
  alignas(8) unsigned char msg[256];
  unsigned char subject[500];
  int rc = qzadv_InitPrivateSubj(s, msg, sizeof msg, "WARN", "SYSTEM", "EVENTLOOP.STARVATION",
                                 nullptr, subject, sizeof subject);
  if (rc != 0) {
    qmx::nox::NoxOutput.Err("Assemblage unable to build event starvation message (err = %d).\n",
                            rc);
    return;
  }
  // The field takes 18 bytes of the 256: a name length byte, 11 for the name with its zero, a type
  // byte, a size byte and 4 for the value.
  qzmsg_Append(s, msg, sizeof msg, "fireoffset", QZMSG_UINT, 4, &offset);
  _qz_GenerateAdvisoryMessage(s, nullptr, subject, QZMSG_MSG, 0, msg);
}

void updateTimer(void* user, qz_TimerList*, const qz_Time* delay) {
  qz_Session* s = static_cast<qz_Session*>(user);
  if (s->manager == nullptr) return;
  if (delay != nullptr) {
    // For example, 2 seconds and 250 milliseconds give 2250.
    uint32_t ms =
        static_cast<uint32_t>(delay->seconds) * 1000 + static_cast<uint32_t>(delay->milliseconds);
    int rc = s->lowTimer != nullptr
                 ? s->ops.resetTimer(s->manager, s->lowTimer, ms)
                 : s->ops.addTimer(s->manager, &s->lowTimer, ms, fireTimerEvents, s);
    if (rc != 0)
      qmx::nox::NoxOutput.Err("Critical error: low level timer failure (%s)\n",
                              qzevm_ErrorText(s, rc));
  } else if (s->lowTimer != nullptr) {
    s->ops.removeTimer(s->manager, s->lowTimer);
    // The stored id must go too, or the next delay would try to reset a timer the manager no
    // longer has.
    s->lowTimer = nullptr;
  }
}

// The timer's handle is given up here, as the list frees the timer, so qzevm_RemoveTimer does not
// free it. The id is null until addTimer has stored it.
void timerFreed(void* user, qz_Timer* t) {
  qz_Session* s = static_cast<qz_Session*>(user);
  if (t->id != nullptr) _qz_idFree(&s->ids, reinterpret_cast<uintptr_t>(t->id));
}

// Adds a callback in two steps: find or create the source for this descriptor and condition, or
// signal, then hang a record on it. The returned handle names the record, not the source.
int addEvent(qz_Session* s, qzevm_EventId* id, int key, int condition, int kind, qzevm_Callback cb,
             void* closure) {
  if (s == nullptr) return QZEVM_INIT_FAILED;
  if (s->sync) return QZEVM_SYNCHRONOUS;
  if (s->terminated) return QZEVM_NOT_INITIALIZED;  // its events are gone with it
  if (id == nullptr || cb == nullptr) return QZEVM_BAD_CALLBACK;
  qz_DS* set = kind == QZEVM_IO ? &s->ioSources : &s->sigSources;
  qz_DSCompare cmp = kind == QZEVM_IO ? cmpIoEvents : cmpSigEvents;
  qz_EventSource probe = {key, s, nullptr, condition, {0, 0, nullptr}};
  int at = _qz_DSFindByContentOrdered(set, &probe, cmp);
  qz_EventSource* src;
  // An existing source is reused, so a second callback on descriptor 5 with the same condition
  // makes no new manager registration.
  if (at >= 0) {
    src = static_cast<qz_EventSource*>(set->array[at]);
  } else {
    src = static_cast<qz_EventSource*>(calloc(1, sizeof *src));
    if (src == nullptr) return QZEVM_RESOURCES;
    src->key = key;
    src->session = s;
    src->condition = condition;
    if (!_qz_DSInit(&src->events, 2)) {
      free(src);
      return QZEVM_RESOURCES;
    }
    int rc = kind == QZEVM_IO
                 ? s->ops.addIo(s->manager, &src->lowId, key, condition, handleEvents, src)
                 : s->ops.addSignal(s->manager, &src->lowId, key, handleEvents, src);
    if (rc != 0) {
      _qz_DSDestroy(&src->events);
      free(src);
      return rc;
    }
    // On failure the manager's registration is dropped before the source is freed, as it still
    // points there.
    if (!_qz_DSAddOrdered(set, src, cmp)) {
      if (kind == QZEVM_IO)
        s->ops.removeIo(s->manager, src->lowId);
      else
        s->ops.removeSignal(s->manager, src->lowId);
      _qz_DSDestroy(&src->events);
      free(src);
      return QZEVM_RESOURCES;
    }
  }
  qz_EventRecord* e = static_cast<qz_EventRecord*>(calloc(1, sizeof *e));
  if (e == nullptr) return QZEVM_RESOURCES;
  e->tag = QZEVM_LIVE_TAG;
  e->kind = kind;
  e->callback = cb;
  e->closure = closure;
  e->source = src;
  e->id = _qz_idAlloc(&s->ids, QZ_ID_EVENT, e);
  if (e->id == 0 || !_qz_DSAdd(&src->events, e)) {
    if (e->id) _qz_idFree(&s->ids, e->id);
    e->tag = QZEVM_DEAD_TAG;
    free(e);
    return QZEVM_RESOURCES;
  }
  *id = reinterpret_cast<qzevm_EventId>(e->id);
  return 0;
}

int removeRecord(qz_Session* s, qz_EventRecord* e, int kind) {
  qz_DS* set = kind == QZEVM_IO ? &s->ioSources : &s->sigSources;
  qz_DSCompare cmp = kind == QZEVM_IO ? cmpIoEvents : cmpSigEvents;
  qz_EventSource* src = e->source;
  if (src == nullptr || _qz_DSFindByContentOrdered(set, src, cmp) < 0) return QZEVM_BAD_ID;
  if (_qz_DSRemoveByContent(&src->events, e) < 0) return QZEVM_BAD_ID;
  e->tag = QZEVM_DEAD_TAG;
  e->source = nullptr;
  // The slot is zeroed, not closed up, so a dispatch in progress keeps its place: if A's callback
  // removes B from A, B, C, the loop meets null at index 1 and C at index 2.
  _qz_DSZeroByContent(&s->dispatch, e);
  _qz_idFree(&s->ids, e->id);
  free(e);
  // The manager lets go first because its closure is src, and the ordered set next because the
  // search reads src; after both the memory can be freed.
  if (src->events.count == 0) {
    if (kind == QZEVM_IO)
      s->ops.removeIo(s->manager, src->lowId);
    else
      s->ops.removeSignal(s->manager, src->lowId);
    _qz_DSRemoveByContentOrdered(set, src, cmp);
    _qz_DSDestroy(&src->events);
    free(src);
  }
  return 0;
}

int removeEvent(qz_Session* s, qzevm_EventId id, int kind) {
  if (s == nullptr) return QZEVM_INIT_FAILED;
  if (s->sync) return QZEVM_SYNCHRONOUS;
  if (s->terminated) return QZEVM_NOT_INITIALIZED;
  qz_EventRecord* e = static_cast<qz_EventRecord*>(
      _qz_idLookup(&s->ids, QZ_ID_EVENT, reinterpret_cast<uintptr_t>(id)));
  // A signal's handle given to qzevm_RemoveIo is refused here, since the record's source would be
  // in the other set.
  if (e == nullptr || e->kind != kind) return QZEVM_BAD_ID;
  return removeRecord(s, e, kind);
}

int mapTimerResult(int rc) {
  if (rc == 0) return 0;
  if (rc == QZ_TIMLST_INVALID_LIST || rc == QZ_TIMLST_INVALID_TIMER) return QZEVM_BAD_ID;
  if (rc == QZ_TIMLST_NO_MEMORY) return QZEVM_RESOURCES;
  return QZEVM_INIT_FAILED;
}

int addTimer(qz_Session* s, qzevm_EventId* id, uint32_t ms, qzevm_Callback cb, void* closure,
             bool repeat) {
  if (s == nullptr) return QZEVM_INIT_FAILED;
  if (s->sync) return QZEVM_SYNCHRONOUS;
  if (s->terminated) return QZEVM_NOT_INITIALIZED;
  // A repeating timer of 0 ms would be due again at once without end; a one-shot timer may have 0.
  if (repeat && ms == 0) return QZEVM_BAD_INTERVAL;
  if (s->timers == nullptr) return QZEVM_INIT_FAILED;
  if (id == nullptr) return QZEVM_BAD_ID;
  if (cb == nullptr) return QZEVM_INIT_FAILED;
  // The id exists before the timer, so an update that fires nothing yet
  // cannot see a timer without one.
  uintptr_t handle = _qz_idAlloc(&s->ids, QZ_ID_TIMER, nullptr);
  if (handle == 0) return QZEVM_RESOURCES;
  qz_Timer* t = nullptr;
  int rc = repeat ? _qz_timLst_AddRepeatingTimer(&t, s->timers, s, ms, cb, closure)
                  : _qz_timLst_AddTimer(&t, s->timers, s, ms, cb, closure);
  // No timer exists to carry the handle, so timerFreed cannot release it and it is freed here.
  if (rc != 0) {
    _qz_idFree(&s->ids, handle);
    return mapTimerResult(rc);
  }
  // The link goes both ways: timerFreed gets from timer to handle, timerOf from handle to timer.
  t->id = reinterpret_cast<void*>(handle);
  _qz_idSetRecord(&s->ids, handle, t);
  *id = reinterpret_cast<qzevm_EventId>(handle);
  return 0;
}

qz_Timer* timerOf(qz_Session* s, qzevm_EventId id) {
  return static_cast<qz_Timer*>(
      _qz_idLookup(&s->ids, QZ_ID_TIMER, reinterpret_cast<uintptr_t>(id)));
}

}  // namespace

int qzevm_AddTimer(qz_SessionHandle s, qzevm_EventId* id, uint32_t ms, qzevm_Callback cb,
                   void* closure) {
  return addTimer(s, id, ms, cb, closure, false);
}

int qzevm_AddRepeatingTimer(qz_SessionHandle s, qzevm_EventId* id, uint32_t ms, qzevm_Callback cb,
                            void* closure) {
  return addTimer(s, id, ms, cb, closure, true);
}

int qzevm_ResetTimer(qz_SessionHandle s, qzevm_EventId id, uint32_t ms) {
  if (s == nullptr) return QZEVM_BAD_ID;
  if (s->sync) return QZEVM_SYNCHRONOUS;
  // Timers of an ended session stay in its list until it is freed; touching
  // one would arm the manager's timer for a session about to go.
  if (s->terminated) return QZEVM_NOT_INITIALIZED;
  if (id == nullptr) return QZEVM_BAD_ID;
  if (s->timers == nullptr) return QZEVM_INIT_FAILED;
  qz_Timer* t = timerOf(s, id);
  if (t == nullptr) return QZEVM_BAD_ID;
  return _qz_timLst_ResetTimer(s->timers, t, ms) == 0 ? 0 : QZEVM_BAD_ID;
}

int qzevm_RemoveTimer(qz_SessionHandle s, qzevm_EventId id) {
  if (s == nullptr) return QZEVM_BAD_ID;
  if (s->sync) return QZEVM_SYNCHRONOUS;
  if (s->terminated) return QZEVM_NOT_INITIALIZED;
  if (id == nullptr) return QZEVM_BAD_ID;
  if (s->timers == nullptr) return QZEVM_INIT_FAILED;
  qz_Timer* t = timerOf(s, id);
  if (t == nullptr) return QZEVM_BAD_ID;
  return _qz_timLst_RemoveTimer(s->timers, t) == 0 ? 0 : QZEVM_BAD_ID;
}

int qzevm_AddIo(qz_SessionHandle s, qzevm_EventId* id, int fd, int condition, qzevm_Callback cb,
                void* closure) {
  return addEvent(s, id, fd, condition, QZEVM_IO, cb, closure);
}

int qzevm_RemoveIo(qz_SessionHandle s, qzevm_EventId id) { return removeEvent(s, id, QZEVM_IO); }

int qzevm_AddSignal(qz_SessionHandle s, qzevm_EventId* id, int sig, qzevm_Callback cb,
                    void* closure) {
  return addEvent(s, id, sig, 0, QZEVM_SIGNAL, cb, closure);
}

int qzevm_RemoveSignal(qz_SessionHandle s, qzevm_EventId id) {
  return removeEvent(s, id, QZEVM_SIGNAL);
}

int _qz_IsSyncSession(qz_SessionHandle s) { return s ? s->sync : 0; }

int _qz_SetupQzEvm(qz_SessionHandle s) {
  if (s == nullptr) return QZEVM_INIT_FAILED;
  s->lowTimer = nullptr;
  if (!_qz_DSInit(&s->ioSources, 4) || !_qz_DSInit(&s->sigSources, 2) ||
      !_qz_DSInit(&s->dispatch, 4)) {
    _qz_DSDestroy(&s->ioSources);
    _qz_DSDestroy(&s->sigSources);
    _qz_DSDestroy(&s->dispatch);
    return QZ_NO_MEMORY;
  }
  if (_qz_timLst_Create(&s->timers, 256) != 0) return QZ_NO_MEMORY;
  if (_qz_timLst_SetUpdateProc(s->timers, updateTimer, s) != 0) {
    _qz_timLst_Destroy(s->timers);
    s->timers = nullptr;
    return QZ_INIT_FAILED;
  }
  _qz_timLst_SetFireOffsetAddr(s->timers, &s->fireOffset);
  _qz_timLst_SetFreeProc(s->timers, timerFreed, s);
  // Set last: _qz_CleanupQzEvm does nothing until this is 1.
  s->evmReady = 1;
  return 0;
}

// Takes the event side down while the manager still exists, because removing the timer and the
// sources calls into it.
void _qz_CleanupQzEvm(qz_SessionHandle s) {
  if (s == nullptr || !s->evmReady) return;
  if (s->lowTimer != nullptr) {
    s->ops.removeTimer(s->manager, s->lowTimer);
    s->lowTimer = nullptr;
  }
  if (s->timers) _qz_timLst_CancelTimers(s->timers);
  _qz_DSDestroy(&s->dispatch);
  while (s->sigSources.count > 0) {
    qz_EventSource* src = static_cast<qz_EventSource*>(s->sigSources.array[0]);
    // Stopping at one record keeps src alive while its count is read; removing the last record
    // frees src and takes it out of the set, which moves the outer loop on.
    while (src->events.count > 1)
      removeRecord(s, static_cast<qz_EventRecord*>(src->events.array[0]), QZEVM_SIGNAL);
    removeRecord(s, static_cast<qz_EventRecord*>(src->events.array[0]), QZEVM_SIGNAL);
  }
  _qz_DSDestroy(&s->sigSources);
  while (s->ioSources.count > 0) {
    qz_EventSource* src = static_cast<qz_EventSource*>(s->ioSources.array[0]);
    while (src->events.count > 1)
      removeRecord(s, static_cast<qz_EventRecord*>(src->events.array[0]), QZEVM_IO);
    removeRecord(s, static_cast<qz_EventRecord*>(src->events.array[0]), QZEVM_IO);
  }
  _qz_DSDestroy(&s->ioSources);
  s->evmReady = 0;
}
