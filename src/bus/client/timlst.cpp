// The timer list: a session's timers sorted by expiry, fired by checks, with
// an update procedure told whenever the delay to the earliest timer changes.
#include <stdlib.h>
#include <string.h>

#include "bus/client/qzprivate.h"

namespace {

// A list holds its own address in self from the end of creation until its teardown, so a null
// pointer or a list that is not fully set up is refused.
bool valid(const qz_TimerList* l) { return l != nullptr && l->self == l; }

int cmpTime(int32_t s1, int32_t m1, int32_t s2, int32_t m2) {
  if (s1 != s2) return s1 < s2 ? -1 : 1;
  if (m1 != m2) return m1 < m2 ? -1 : 1;
  return 0;
}

// The expiry is kept normalised, with milliseconds below 1000, because cmpTime compares the two
// fields separately. At 10 s 700 ms, a delay of 1500 first gives 11 s 1200 ms, then 12 s 200 ms.
void setExpiry(qz_Timer* t, const qz_Time& now, uint32_t ms) {
  t->expirySeconds = now.seconds + static_cast<int32_t>(ms / 1000);
  t->expiryMilliseconds = now.milliseconds + static_cast<int32_t>(ms % 1000);
  if (t->expiryMilliseconds >= 1000) {
    t->expiryMilliseconds -= 1000;
    t->expirySeconds += 1;
  }
}

// Time left until the expiry, clamped to zero once it has passed. For an expiry of 12 s 200 ms at
// 10 s 700 ms, the subtraction gives 2 s and -500 ms, and the borrow turns that into 1 s 500 ms.
void delayTo(const qz_Timer* t, const qz_Time& now, qz_Time* out) {
  if (cmpTime(t->expirySeconds, t->expiryMilliseconds, now.seconds, now.milliseconds) > 0) {
    out->seconds = t->expirySeconds - now.seconds;
    out->milliseconds = t->expiryMilliseconds - now.milliseconds;
    if (out->milliseconds < 0) {
      out->milliseconds += 1000;
      out->seconds -= 1;
    }
  } else {
    out->seconds = 0;
    out->milliseconds = 0;
  }
}

// The free procedure runs while the record is still allocated, but after self is cleared, so
// validTimer already refuses the timer inside it.
void freeTimer(qz_TimerList* l, qz_Timer* t) {
  t->self = nullptr;
  if (l->freeProc) l->freeProc(l->freeUser, t);
  free(t);
}

// An empty list is reported with a null delay, which differs from a zero delay: zero means that
// the earliest timer is already due.
void callUpdate(qz_TimerList* l) {
  if (l->update == nullptr) return;
  if (l->count == 0) {
    l->update(l->user, l, nullptr);
    return;
  }
  qz_Time now, delay;
  _qz_getCurrentTime(&now);
  delayTo(l->timers[0], now, &delay);
  l->update(l->user, l, &delay);
}

// Inserts after every timer due no later; -250 (nothing stored) when a full
// array cannot grow.
int insert(qz_TimerList* l, qz_Timer* t, int wasHead) {
  int low = 0, high = l->count;
  // Halving stops at five or fewer candidates and a linear scan finishes. Both treat an equal
  // expiry as earlier, so timers due at the same moment fire in the order they were inserted.
  while (high - low > 5) {
    int mid = (low + high) / 2;
    const qz_Timer* m = l->timers[mid];
    if (cmpTime(m->expirySeconds, m->expiryMilliseconds, t->expirySeconds, t->expiryMilliseconds) <=
        0)
      low = mid + 1;
    else
      high = mid;
  }
  int pos = low;
  while (pos < high && cmpTime(l->timers[pos]->expirySeconds, l->timers[pos]->expiryMilliseconds,
                               t->expirySeconds, t->expiryMilliseconds) <= 0)
    pos++;
  if (l->count == l->capacity) {
    int cap = l->capacity * 3 / 2;
    // For a capacity of 1, 3 / 2 rounds back to 1, so growth is forced to at least one more slot.
    if (cap <= l->capacity) cap = l->capacity + 1;
    qz_Timer** grown =
        static_cast<qz_Timer**>(malloc(static_cast<size_t>(cap) * sizeof(qz_Timer*)));
    // The old array is untouched until the new one is filled, so a failure here leaves the list as
    // it was.
    if (grown == nullptr) return QZ_TIMLST_NO_MEMORY;
    memcpy(grown, l->timers, static_cast<size_t>(pos) * sizeof(qz_Timer*));
    memcpy(grown + pos + 1, l->timers + pos,
           static_cast<size_t>(l->count - pos) * sizeof(qz_Timer*));
    free(l->timers);
    l->timers = grown;
    l->capacity = cap;
  } else {
    memmove(l->timers + pos + 1, l->timers + pos,
            static_cast<size_t>(l->count - pos) * sizeof(qz_Timer*));
  }
  l->timers[pos] = t;
  l->count++;
  // With wasHead the caller has just taken the timer out of the front, so the earliest expiry may
  // have changed even when the timer now lands further back.
  if (pos == 0 || wasHead) callUpdate(l);
  return 0;
}

int indexOf(const qz_TimerList* l, const qz_Timer* t) {
  for (int i = 0; i < l->count; i++)
    if (l->timers[i] == t) return i;
  return -1;
}

void takeOut(qz_TimerList* l, int i) {
  memmove(l->timers + i, l->timers + i + 1,
          static_cast<size_t>(l->count - i - 1) * sizeof(qz_Timer*));
  l->count--;
}

int add(qz_Timer** out, qz_TimerList* l, void* session, uint32_t ms, qzevm_Callback cb,
        void* closure, bool repeating) {
  if (out == nullptr) return QZ_TIMLST_INVALID_TIMER;
  if (!valid(l)) return QZ_TIMLST_INVALID_LIST;
  if (cb == nullptr) return QZ_TIMLST_NULL_CALLBACK;
  qz_Timer* t = static_cast<qz_Timer*>(calloc(1, sizeof *t));
  if (t == nullptr) return QZ_TIMLST_NO_MEMORY;
  qz_Time now;
  _qz_getCurrentTime(&now);
  setExpiry(t, now, ms);
  t->session = session;
  t->callback = cb;
  t->closure = closure;
  t->list = l;
  t->self = t;
  // The interval doubles as the repeat flag: zero marks a one-shot timer, so a repeating timer
  // added with 0 ms also fires once.
  t->repeat = repeating ? ms : 0;
  // The update procedure can run inside this call, before the caller's handle has been written.
  int rc = insert(l, t, 0);
  if (rc != 0) {
    free(t);
    return rc;
  }
  *out = t;
  return 0;
}

bool validTimer(const qz_TimerList* l, const qz_Timer* t) {
  return t != nullptr && t->self == t && t->list == l;
}

}  // namespace

int _qz_timLst_Create(qz_TimerList** out, int capacity) {
  if (out == nullptr) return QZ_TIMLST_INVALID_LIST;
  if (capacity < 1) capacity = 1;
  qz_TimerList* l = static_cast<qz_TimerList*>(calloc(1, sizeof *l));
  if (l == nullptr) return QZ_TIMLST_NO_MEMORY;
  l->timers = static_cast<qz_Timer**>(calloc(static_cast<size_t>(capacity), sizeof(qz_Timer*)));
  if (l->timers == nullptr || !_qz_DSInit(&l->due, 32)) {
    free(l->timers);
    free(l);
    return QZ_TIMLST_NO_MEMORY;
  }
  l->capacity = capacity;
  l->self = l;
  *out = l;
  return 0;
}

int _qz_timLst_Destroy(qz_TimerList* l) {
  if (!valid(l)) return QZ_TIMLST_INVALID_LIST;
  for (int i = 0; i < l->count; i++) freeTimer(l, l->timers[i]);
  l->count = 0;
  free(l->timers);
  l->timers = nullptr;
  l->capacity = 0;
  // During a check the caller up the stack still uses the list and its due array, so only the
  // stored timers go now. CheckTimers sees the request after the running callback and releases the
  // rest.
  if (l->checking) {
    l->destroyRequested = 1;
    return 0;
  }
  for (int i = 0; i < l->due.count; i++)
    if (l->due.array[i]) freeTimer(l, static_cast<qz_Timer*>(l->due.array[i]));
  _qz_DSDestroy(&l->due);
  l->self = nullptr;
  free(l);
  return 0;
}

int _qz_timLst_AddTimer(qz_Timer** out, qz_TimerList* l, void* session, uint32_t ms,
                        qzevm_Callback cb, void* closure) {
  return add(out, l, session, ms, cb, closure, false);
}

int _qz_timLst_AddRepeatingTimer(qz_Timer** out, qz_TimerList* l, void* session, uint32_t ms,
                                 qzevm_Callback cb, void* closure) {
  return add(out, l, session, ms, cb, closure, true);
}

int _qz_timLst_RemoveTimer(qz_TimerList* l, qz_Timer* t) {
  if (!valid(l) || !validTimer(l, t)) return QZ_TIMLST_INVALID_TIMER;
  if (t == l->firing) {
    // Its callback is running: the id ends now, the check frees the record.
    t->self = nullptr;
    if (l->freeProc) l->freeProc(l->freeUser, t);
    l->firingRemoved = 1;
    return 0;
  }
  _qz_DSZeroByContent(&l->due, t);
  int i = indexOf(l, t);
  if (i >= 0) {
    takeOut(l, i);
    freeTimer(l, t);
    // Removing the head changes the earliest expiry; removing a later timer does not, so nobody is
    // told.
    if (i == 0 && !l->cancelled) callUpdate(l);
  } else {
    freeTimer(l, t);
  }
  return 0;
}

int _qz_timLst_ResetTimer(qz_TimerList* l, qz_Timer* t, uint32_t ms) {
  if (!valid(l) || !validTimer(l, t)) return QZ_TIMLST_INVALID_TIMER;
  int i = indexOf(l, t);
  // The timer is either waiting in the list or already moved to the due batch of a running check.
  // Taking it out of the batch keeps it from firing in this round.
  if (i >= 0) {
    takeOut(l, i);
  } else {
    int d = _qz_DSFindByContent(&l->due, t);
    if (d < 0) return QZ_TIMLST_INVALID_TIMER;  // a one-shot timer being fired
    l->due.array[d] = nullptr;
    i = d;
  }
  qz_Time now;
  _qz_getCurrentTime(&now);
  setExpiry(t, now, ms);
  if (t->repeat != 0) t->repeat = ms;
  // A timer taken from the list leaves a free slot behind, so this insert can fail only for one
  // that came from the due batch.
  int rc = insert(l, t, i == 0);
  if (rc != 0) {
    freeTimer(l, t);  // cannot be stored anywhere: the id ends here
    return rc;
  }
  return 0;
}

// Moves the expired timers to the due batch first and fires them from there, so callbacks may add,
// remove or reset timers without disturbing the walk. An empty list returns at once and leaves
// delay unwritten.
int _qz_timLst_CheckTimers(qz_TimerList* l, qz_Time* delay) {
  if (!valid(l)) return QZ_TIMLST_INVALID_LIST;
  if (l->count == 0) return QZ_TIMLST_EMPTY;
  l->checking = 1;
  qz_Time now;
  _qz_getCurrentTime(&now);
  l->due.count = 0;
  int n = 0;
  // The list is sorted, so the first timer not yet past ends the scan. One that expires exactly
  // now waits for a later check.
  while (n < l->count && cmpTime(l->timers[n]->expirySeconds, l->timers[n]->expiryMilliseconds,
                                 now.seconds, now.milliseconds) < 0) {
    if (!_qz_DSAdd(&l->due, l->timers[n])) break;  // the rest fire at the next check
    n++;
  }
  if (n > 0) {
    memmove(l->timers, l->timers + n, static_cast<size_t>(l->count - n) * sizeof(qz_Timer*));
    l->count -= n;
    // Reports how late the earliest timer of the batch is: expiry 12 s 900 ms checked at 14 s 100
    // ms gives 1200.
    if (l->fireOffset) {
      const qz_Timer* first = static_cast<const qz_Timer*>(l->due.array[0]);
      int32_t secs = now.seconds - first->expirySeconds;
      int32_t ms = now.milliseconds - first->expiryMilliseconds;
      if (ms < 0) {
        ms += 1000;
        secs -= 1;
      }
      *l->fireOffset = static_cast<uint32_t>(secs * 1000 + ms);
    }
  }
  for (int i = 0; i < l->due.count && !l->cancelled; i++) {
    qz_Timer* t = static_cast<qz_Timer*>(l->due.array[i]);
    if (t == nullptr) continue;
    void* id = t->id ? t->id : t;
    if (t->repeat != 0) {
      // The next expiry counts from this check, not from the old expiry, so missed intervals do
      // not pile up: a 100 ms timer due at 12 s 0 ms and checked at 12 s 350 ms is next due at 12
      // s 450 ms.
      setExpiry(t, now, t->repeat);
      l->due.array[i] = nullptr;
      // Back in the list before its callback runs, the timer can be removed or reset there like
      // any waiting one. It must not be touched after the callback, which may have freed it.
      if (insert(l, t, 0) != 0) {
        freeTimer(l, t);  // no room to keep it
        continue;
      }
      t->callback(t->session, t->closure, QZEVM_TIMER, id);
    } else {
      l->due.array[i] = nullptr;
      // A one-shot timer is now in neither the list nor the batch; firing lets RemoveTimer
      // recognise it and leave the memory to this loop.
      l->firing = t;
      l->firingRemoved = 0;
      t->callback(t->session, t->closure, QZEVM_TIMER, id);
      l->firing = nullptr;
      if (l->firingRemoved)
        free(t);  // its id already ended
      else
        freeTimer(l, t);
    }
    if (l->destroyRequested) break;
  }
  if (l->destroyRequested) {
    if (delay) delay->seconds = delay->milliseconds = 0;
    for (int i = 0; i < l->due.count; i++)
      if (l->due.array[i]) freeTimer(l, static_cast<qz_Timer*>(l->due.array[i]));
    _qz_DSDestroy(&l->due);
    l->self = nullptr;
    free(l);
    return QZ_TIMLST_EMPTY;
  }
  // Timers taken out but not fired (a cancelled list) end here.
  for (int i = 0; i < l->due.count; i++)
    if (l->due.array[i]) freeTimer(l, static_cast<qz_Timer*>(l->due.array[i]));
  l->due.count = 0;
  int rc = QZ_TIMLST_EMPTY;
  qz_Time d = {0, 0};
  if (l->count > 0) {
    qz_Time ref = now;
    // Callbacks may have taken time, so the delay is measured from a fresh clock reading.
    if (n > 0) _qz_getCurrentTime(&ref);
    delayTo(l->timers[0], ref, &d);
    rc = 0;
  }
  if (delay) *delay = d;
  if (rc == 0 && l->update && !l->cancelled) l->update(l->user, l, &d);
  l->checking = 0;
  return rc;
}

// Drops what is left of the due batch, which also ends a running firing loop. Waiting timers stay
// stored until they are removed, the list is destroyed, or a later check finds them expired and
// frees them unfired.
int _qz_timLst_CancelTimers(qz_TimerList* l) {
  if (!valid(l)) return QZ_TIMLST_INVALID_LIST;
  for (int i = 0; i < l->due.count; i++) {
    qz_Timer* t = static_cast<qz_Timer*>(l->due.array[i]);
    if (t == nullptr) continue;
    l->due.array[i] = nullptr;
    freeTimer(l, t);
  }
  l->due.count = 0;
  l->cancelled = 1;
  return 0;
}

// The procedure is not called here, only at the next change or check; null turns the notices off.
int _qz_timLst_SetUpdateProc(qz_TimerList* l, qz_TimerUpdateProc proc, void* user) {
  if (!valid(l)) return QZ_TIMLST_INVALID_LIST;
  l->update = proc;
  l->user = user;
  return 0;
}

// The address is kept and written by later checks, so it must stay valid until it is replaced or
// the list is gone.
int _qz_timLst_SetFireOffsetAddr(qz_TimerList* l, uint32_t* address) {
  if (!valid(l)) return QZ_TIMLST_INVALID_LIST;
  l->fireOffset = address;
  return 0;
}

int _qz_timLst_SetFreeProc(qz_TimerList* l, qz_TimerFreeProc proc, void* user) {
  if (!valid(l)) return QZ_TIMLST_INVALID_LIST;
  l->freeProc = proc;
  l->freeUser = user;
  return 0;
}
