// Callback registry: handlers per protocol number for received messages and
// a list of handlers for session events.
#include <string.h>

#include "ipc/wipcInternal.h"

enum { CB_RUNNING = 0x01, CB_REMOVE = 0x02 };

struct wipcCallbackEntry {
  wipcLink link;
  wipcCallbackFunc handler;
  wipcSession* session;
  void* closure;
  int flags;
};

struct wipcCallbackTable {
  wipcCallbackEntry* slots[256];
  wipcQueueHead events;
};

namespace {

bool shutDown(wipcSession* h) { return !h->core || (h->core->status & WIPC_ST_SHUTDOWN); }

wipcCallbackEntry* findEvent(wipcCallbackTable* t, const wipcCallbackReg* r, wipcSession* h) {
  for (void* e = ipc::wipcQFirst(&t->events); e; e = ipc::wipcQNext(&t->events, e)) {
    wipcCallbackEntry* x = static_cast<wipcCallbackEntry*>(e);
    if (x->handler == r->handler && x->session == h && x->closure == r->closure) return x;
  }
  return nullptr;
}

}  // namespace

int wipcRegCallback(wipcSession* h, const wipcCallbackReg* r, wipcError* err) {
  if (!h) {
    WIPC_NULL(err, "wipcRegCallback", "socket");
    return -1;
  }
  wipcScopedLock g(h->lock);
  if (shutDown(h)) {
    WIPC_ERR(err, h, WIPC_ERR_PROTOCOL, 0,
             "<%s:%d> wipcRegCallback() failed due to session shutdown.");
    return -1;
  }
  if (!r || (r->kind != WIPC_CB_EVENT && r->kind != WIPC_CB_PROTOCOL)) {
    WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0,
             "<%s:%d> wipcRegCallback(): Illegal registration type %d.", r ? int(r->kind) : 0);
    return -1;
  }
  wipcIntSession* c = h->core;
  if (!c->callbacks) {
    c->callbacks = static_cast<wipcCallbackTable*>(wipc47malloc(sizeof(wipcCallbackTable)));
    if (!c->callbacks) {
      WIPC_ERR(err, h, WIPC_ERR_RESOURCE, 0,
               "<%s:%d> Could not allocate memory for session's callbacks");
      return -1;
    }
    memset(c->callbacks, 0, sizeof *c->callbacks);
    ipc::wipcQInit(&c->callbacks->events);
  }
  wipcCallbackTable* t = c->callbacks;
  if (r->kind == WIPC_CB_PROTOCOL && t->slots[r->protocol]) {
    WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0,
             "<%s:%d> wipcRegCallback() protocol %d already registered.", int(r->protocol));
    return -1;
  }
  wipcCallbackEntry* x = static_cast<wipcCallbackEntry*>(wipc47malloc(sizeof(wipcCallbackEntry)));
  if (!x) {
    WIPC_ERR(err, h, WIPC_ERR_PROTOCOL, 0,
             "<%s:%d> wipcRegCallback(): Could not allocate callback info memory.");
    return -1;
  }
  memset(x, 0, sizeof *x);
  x->handler = r->handler;
  x->session = h;
  x->closure = r->closure;
  if (r->kind == WIPC_CB_PROTOCOL)
    t->slots[r->protocol] = x;
  else
    ipc::wipcQInsert(&t->events, x);
  return 1;
}

int wipcDeregCallback(wipcSession* h, const wipcCallbackReg* r, wipcError* err) {
  if (!h) {
    WIPC_NULL(err, "wipcDeregCallback", "socket");
    return -1;
  }
  wipcScopedLock g(h->lock);
  if (shutDown(h)) {
    WIPC_ERR(err, h, WIPC_ERR_PROTOCOL, 0,
             "<%s:%d> wipcDeregCallback() failed due to session shutdown.");
    return -1;
  }
  wipcCallbackTable* t = h->core->callbacks;
  if (!t) {
    WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0,
             "<%s:%d> wipcDeregCallback() did not register any callbacks.");
    return -1;
  }
  if (!r || (r->kind != WIPC_CB_EVENT && r->kind != WIPC_CB_PROTOCOL)) {
    WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0,
             "<%s:%d> wipcDeregCallback(): Illegal registration type %d.", r ? int(r->kind) : 0);
    return -1;
  }
  if (r->kind == WIPC_CB_PROTOCOL) {
    wipcCallbackEntry* x = t->slots[r->protocol];
    if (x) {
      if (x->flags & CB_RUNNING) {
        x->flags |= CB_REMOVE;
      } else {
        t->slots[r->protocol] = nullptr;
        wipc47free(x);
      }
    }
  } else if (wipcCallbackEntry* x = findEvent(t, r, h)) {
    if (x->flags & CB_RUNNING) {
      x->flags |= CB_REMOVE;
    } else {
      ipc::wipcQRemove(x);
      wipc47free(x);
    }
  }
  return 1;
}

wipcCallbackFunc wipcHasCallback(wipcSession* h, const wipcCallbackReg* r, wipcError* err) {
  if (!h) {
    WIPC_NULL(err, "wipcHasCallback", "socket");
    return nullptr;
  }
  wipcScopedLock g(h->lock);
  if (shutDown(h)) {
    WIPC_ERR(err, h, WIPC_ERR_PROTOCOL, 0,
             "<%s:%d> wipcHasCallback() failed due to session shutdown.");
    return nullptr;
  }
  wipcCallbackTable* t = h->core->callbacks;
  if (!t) {
    WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0,
             "<%s:%d> wipcHasCallback() did not register any callbacks.");
    return nullptr;
  }
  if (!r) return nullptr;
  if (r->kind == WIPC_CB_PROTOCOL) {
    wipcCallbackEntry* x = t->slots[r->protocol];
    return x ? x->handler : nullptr;
  }
  if (r->kind == WIPC_CB_EVENT) {
    wipcCallbackEntry* x = findEvent(t, r, h);
    return x ? x->handler : nullptr;
  }
  return nullptr;
}

int wipcSessDispatchMsg(wipcSession* h, int maxMsgs, int* remaining, wipcError* err) {
  if (!h) {
    WIPC_NULL(err, "wipcSessDispatch", "socket");
    return -1;
  }
  int rem = 0;
  if (!remaining) remaining = &rem;
  wipcScopedLock g(h->lock);
  if (shutDown(h)) {
    WIPC_ERR(err, h, WIPC_ERR_PROTOCOL, 0,
             "<%s:%d> wipcSessDispatch() failed due to session shutdown.");
    return -1;
  }
  wipcIntSession* c = h->core;
  wipcCallbackTable* t = c->callbacks;
  if (!t) {
    WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0,
             "<%s:%d> wipcSessDispatch() did not register any callbacks.");
    return -1;
  }
  if (c->status & WIPC_ST_BUSY) return 1;
  if (c->state != wipcStateActive) return 1;
  c->status |= WIPC_ST_BUSY;
  if (maxMsgs < 1) maxMsgs = 1;
  for (int n = 0; n < maxMsgs;) {
    int status = 0;
    wipcBuffer* m = wipc47IntReadSess(h, &status, remaining, err);
    if (!m) {
      if (status < 0) {
        c->status &= uint8_t(~WIPC_ST_BUSY);
        return -1;
      }
      if (*remaining == 0) break;
      continue;  // a compressed message continues in the next frame
    }
    int slot = m->protocol & 0xff;
    if (!t->slots[slot]) slot = 0;
    ++n;
    wipcCallbackEntry* x = t->slots[slot];
    if (x && x->handler) {
      x->flags |= CB_RUNNING;
      wipcEventRec ev = {WIPC_EVENT_MESSAGE, x->closure, x->session};
      int r = x->handler(&ev, h, m);
      x->flags &= ~CB_RUNNING;
      if (r == 1 || (x->flags & CB_REMOVE)) {
        if (t->slots[slot] == x) t->slots[slot] = nullptr;
        wipc47free(x);
      }
      if (c->status & WIPC_ST_SHUTDOWN) {
        c->status &= uint8_t(~WIPC_ST_BUSY);
        WIPC_ERR(err, h, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Session Shutdown (%d)", 0);
        return -1;
      }
    }
  }
  c->status &= uint8_t(~WIPC_ST_BUSY);
  return 1;
}

int wipcDisEvent(wipcSession* h, int event, wipcError* err) {
  wipcCallbackTable* t = h->core ? h->core->callbacks : nullptr;
  if (!t) {
    WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0,
             "<%s:%d> wipcSessDispatchEvent() did not register any callbacks.");
    return -1;
  }
  for (void* e = ipc::wipcQFirst(&t->events); e;) {
    wipcCallbackEntry* x = static_cast<wipcCallbackEntry*>(e);
    int r = 0;
    if (x->handler) {
      x->flags |= CB_RUNNING;
      wipcEventRec ev = {event, x->closure, x->session};
      r = x->handler(&ev, h, nullptr);
      x->flags &= ~CB_RUNNING;
    }
    e = ipc::wipcQNext(&t->events, e);
    if (event == WIPC_EVENT_FINAL || (x->handler && (r == 1 || (x->flags & CB_REMOVE)))) {
      ipc::wipcQRemove(x);
      wipc47free(x);
    }
  }
  return 1;
}

int wipcSessDispatchEvent(wipcSession* h, int event, wipcError* err) {
  if (!h) {
    WIPC_NULL(err, "wipcSessDispatchEvent", "socket");
    return -1;
  }
  if (event == WIPC_EVENT_MESSAGE) {
    WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0,
             "<%s:%d> wipcSessDispatchEvent() failed due to bad event %d.", event);
    return -1;
  }
  wipcScopedLock g(h->lock);
  return wipcDisEvent(h, event, err);
}

int qmx::ipc::deleteCallbacks(wipcIntSession* c) {
  wipcCallbackTable* t = c->callbacks;
  if (!t) return 1;
  for (wipcCallbackEntry*& x : t->slots) {
    wipc47free(x);
    x = nullptr;
  }
  while (void* e = ipc::wipcQTakeHead(&t->events)) wipc47free(e);
  wipc47free(t);
  c->callbacks = nullptr;
  return 1;
}
