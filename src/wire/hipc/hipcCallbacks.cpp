// Protocol and event callbacks of a session, and their dispatch.
//
// A protocol callback takes the messages whose first byte is its protocol
// number (protocol 0 takes those of numbers without one); event callbacks
// are called in registration order for session events. Callbacks run with
// the session's mutex held; one asks for its removal by returning 1, and a
// deregistration that reaches a callback while it runs only marks it, so the
// dispatch frees it after the call.
#include <string.h>

#include "wire/hipc/hipcInternal.h"

namespace {

const char* const F = HIPC_SRC_SRVR;

enum { kCalling = 1, kRemove = 2 };

bool shutDown(const HipcSessionRef* ref) {
  return !ref->session || (ref->session->statusFlags & HIPC_STATUS_SHUTDOWN);
}

HipcCallbackEntry* findEvent(HipcCallbackRegistry* r, const HipcCallbackReg* reg,
                             HipcSessionRef* ref) {
  for (kvt_qtool_link* l = r->events.link.next; l != &r->events.link; l = l->next) {
    auto* e = reinterpret_cast<HipcCallbackEntry*>(l);
    if (e->function == reg->function && e->session == ref && e->closure == reg->closure) return e;
  }
  return nullptr;
}

int callEntry(HipcCallbackEntry* e, int event, HipcSessionRef* ref, kvt_cbuffer* msg) {
  HipcDispatchInfo info;
  info.event = event;
  info.closure = e->closure;
  info.session = e->session;
  e->flags |= kCalling;
  int r = e->function(&info, ref, msg);
  e->flags &= ~uint32_t(kCalling);
  return r;
}

}  // namespace

void hipcDeleteCallbacks(HipcSession* s) {
  HipcCallbackRegistry* r = s->callbacks;
  if (!r) return;
  for (HipcCallbackEntry*& e : r->protocols) {
    // One entry may not sit in two slots: a slot owns its entry.
    hipc10free(e);
    e = nullptr;
  }
  void* e;
  while ((e = kvt_int_qtool_takeqh(&r->events, 0)) != nullptr) hipc10free(e);
  hipc10free(r);
  s->callbacks = nullptr;
}

int hipcRegCallback(HipcSessionRef* ref, const HipcCallbackReg* reg, HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcRegCallback", "socket", F, __LINE__, err);
    return -1;
  }
  if (!reg) {
    hipc10NullPtr("hipcRegCallback", "registration", F, __LINE__, err);
    return -1;
  }
  hipcLock(ref->mutex);
  int rc = -1;
  HipcSession* s = ref->session;
  if (shutDown(ref)) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcRegCallback() failed due to session shutdown.", F, __LINE__);
  } else if (reg->kind != HIPC_CB_EVENT && reg->kind != HIPC_CB_PROTOCOL) {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcRegCallback(): Illegal registration type %d.", F, __LINE__,
                 reg->kind);
  } else if (reg->kind == HIPC_CB_PROTOCOL && s->callbacks &&
             s->callbacks->protocols[reg->protocol]) {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcRegCallback() protocol %d already registered.", F, __LINE__,
                 reg->protocol);
  } else {
    if (!s->callbacks) {
      auto* r = static_cast<HipcCallbackRegistry*>(hipc10malloc(sizeof(HipcCallbackRegistry)));
      if (r) {
        memset(r, 0, sizeof *r);
        kvt_qtool_init(&r->events, 0);
      }
      s->callbacks = r;
    }
    auto* e = s->callbacks
                  ? static_cast<HipcCallbackEntry*>(hipc10malloc(sizeof(HipcCallbackEntry)))
                  : nullptr;
    if (!s->callbacks) {
      hipcSetError(err, ref, HIPC_ERR_NOMEM, 0,
                   "<%s:%d> Could not allocate memory for session's callbacks", F, __LINE__);
    } else if (!e) {
      hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                   "<%s:%d> hipcRegCallback(): Could not allocate callback info memory.", F,
                   __LINE__);
    } else {
      memset(e, 0, sizeof *e);
      e->function = reg->function;
      e->closure = reg->closure;
      e->session = ref;
      if (reg->kind == HIPC_CB_PROTOCOL) {
        s->callbacks->protocols[reg->protocol] = e;
      } else {
        kvt_int_qtool_insqt(&s->callbacks->events, 0, e);
      }
      rc = 1;
    }
  }
  hipcUnlock(ref->mutex);
  return rc;
}

int hipcDeregCallback(HipcSessionRef* ref, const HipcCallbackReg* reg, HipcError* err) {
  if (!ref || !reg) {
    hipc10NullPtr("hipcDeregCallback", ref ? "registration" : "socket", F, __LINE__, err);
    return -1;
  }
  hipcLock(ref->mutex);
  int rc = -1;
  HipcSession* s = ref->session;
  if (shutDown(ref)) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcDeregCallback() failed due to session shutdown.", F, __LINE__);
  } else if (!s->callbacks) {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcDeregCallback() did not register any callbacks.", F, __LINE__);
  } else if (reg->kind == HIPC_CB_PROTOCOL) {
    // A protocol without a callback: nothing to remove, no error.
    HipcCallbackEntry*& slot = s->callbacks->protocols[reg->protocol];
    if (slot && (slot->flags & kCalling)) {
      slot->flags |= kRemove;
    } else if (slot) {
      hipc10free(slot);
      slot = nullptr;
    }
    rc = 1;
  } else if (reg->kind == HIPC_CB_EVENT) {
    HipcCallbackEntry* e = findEvent(s->callbacks, reg, ref);
    if (e && ((e->flags & kCalling) || s->callbacks->dispatching)) {
      e->flags |= kRemove;
    } else if (e) {
      kvt_int_qtool_remqe(&s->callbacks->events, 0, e);
      hipc10free(e);
    }
    rc = 1;
  } else {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcDeregCallback(): Illegal registration type %d.", F, __LINE__,
                 reg->kind);
  }
  hipcUnlock(ref->mutex);
  return rc;
}

HipcCallbackFunc hipcHasCallback(HipcSessionRef* ref, const HipcCallbackReg* reg, HipcError* err) {
  if (!ref || !reg) {
    hipc10NullPtr("hipcHasCallback", ref ? "registration" : "socket", F, __LINE__, err);
    return nullptr;
  }
  hipcLock(ref->mutex);
  HipcCallbackFunc f = nullptr;
  HipcSession* s = ref->session;
  if (shutDown(ref)) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcHasCallback() failed due to session shutdown.", F, __LINE__);
  } else if (!s->callbacks) {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcHasCallback() did not register any callbacks.", F, __LINE__);
  } else if (reg->kind == HIPC_CB_PROTOCOL) {
    HipcCallbackEntry* e = s->callbacks->protocols[reg->protocol];
    f = e ? e->function : nullptr;
  } else if (reg->kind == HIPC_CB_EVENT) {
    HipcCallbackEntry* e = findEvent(s->callbacks, reg, ref);
    f = e ? e->function : nullptr;
  }
  hipcUnlock(ref->mutex);
  return f;
}

int hipcSessDispatchMsg(HipcSessionRef* ref, int maxMessages, int* flags, HipcError* err) {
  if (flags) *flags = 0;
  if (!ref) {
    hipc10NullPtr("hipcSessDispatch", "socket", F, __LINE__, err);
    return -1;
  }
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  int rc = 1;
  if (shutDown(ref)) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcSessDispatch() failed due to session shutdown.", F, __LINE__);
    rc = -1;
  } else if (!s->callbacks) {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcSessDispatch() did not register any callbacks.", F, __LINE__);
    rc = -1;
  } else if (!(s->statusFlags & HIPC_STATUS_BUSY)) {
    s->statusFlags |= HIPC_STATUS_BUSY;
    int left = maxMessages < 1 ? 1 : maxMessages;
    while (left > 0) {
      int status = 0, more = 0, fragId = 0, packed = 0;
      int32_t total = 0;
      kvt_cbuffer* m = hipcIntReadSess(s, ref, &status, &more, &total, &fragId, &packed, err);
      if (flags) *flags = more;
      if (!m) {
        if (status != 0) rc = -1;
        break;
      }
      --left;
      int proto = m->used > 0 ? static_cast<unsigned char>(m->data[0]) : 0;
      HipcCallbackRegistry* r = s->callbacks;
      if (!r) break;  // a callback cannot remove the registry, but stay safe
      if (!r->protocols[proto]) proto = 0;
      HipcCallbackEntry* e = r->protocols[proto];
      if (e && e->function) {
        int res = callEntry(e, HIPC_EVENT_MESSAGE, ref, m);
        if (res == 1 || (e->flags & kRemove)) {
          if (s->callbacks && s->callbacks->protocols[proto] == e) {
            s->callbacks->protocols[proto] = nullptr;
          }
          hipc10free(e);
        }
        if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
          hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Session Shutdown (%d)", F, __LINE__,
                       0);
          rc = -1;
          break;
        }
      }
    }
    s->statusFlags &= uint8_t(~HIPC_STATUS_BUSY);
  }
  hipcUnlock(ref->mutex);
  return rc;
}

int hipcDisEvent(HipcSessionRef* ref, int event, HipcError* err) {
  HipcSession* s = ref->session;
  if (!s || !s->callbacks) {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcSessDispatchEvent() did not register any callbacks.", F, __LINE__);
    return -1;
  }
  HipcCallbackRegistry* r = s->callbacks;
  kvt_qtool_head* q = &r->events;
  // Entries leave the queue only after the walk, so a callback that
  // deregisters another entry cannot pull the walk's next link away.
  ++r->dispatching;
  for (kvt_qtool_link* l = q->link.next; l != &q->link; l = l->next) {
    auto* e = reinterpret_cast<HipcCallbackEntry*>(l);
    if (!e->function || (e->flags & kRemove)) continue;
    int res = callEntry(e, event, ref, nullptr);
    if (event == HIPC_EVENT_REMOVE_ALL || res == 1) e->flags |= kRemove;
  }
  if (--r->dispatching == 0) {
    for (kvt_qtool_link* l = q->link.next; l != &q->link;) {
      auto* e = reinterpret_cast<HipcCallbackEntry*>(l);
      l = l->next;
      if (e->flags & kRemove) {
        kvt_int_qtool_remqe(q, 0, e);
        hipc10free(e);
      }
    }
  }
  return 1;
}

int hipcSessDispatchEvent(HipcSessionRef* ref, int event, HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcSessDispatchEvent", "socket", F, __LINE__, err);
    return -1;
  }
  if (event == HIPC_EVENT_MESSAGE) {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcSessDispatchEvent() failed due to bad event %d.", F, __LINE__, event);
    return -1;
  }
  hipcLock(ref->mutex);
  int rc = hipcDisEvent(ref, event, err);
  hipcUnlock(ref->mutex);
  return rc;
}
