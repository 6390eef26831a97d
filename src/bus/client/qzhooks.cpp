// Hooks: callbacks that see or veto outgoing messages, deliveries and listen
// requests, and hear of disconnection, reconnection and the session's end.
#include <stdlib.h>

#include "bus/client/qzsession.h"

namespace {

// The id handed back resolves to the hook's record through the session's id table; qz_RemoveHook
// finds it that way, without being told the kind.
int addHook(qz_Session* s, int kind, qz_HookId* id, qz_HookCallback cb, void* closure) {
  if (!_qz_SessionUsable(s)) return QZ_BAD_SESSION;
  if (id == nullptr || cb == nullptr) return QZ_BAD_ARGUMENT;
  // A kind's list is made with its first hook; until then the pointer is null and _qz_RunHooks
  // returns 0 for it.
  if (s->hooks[kind] == nullptr) {
    qz_DS* set = static_cast<qz_DS*>(calloc(1, sizeof(qz_DS)));
    if (set == nullptr || !_qz_DSInit(set, 2)) {
      free(set);
      return QZ_NO_MEMORY;
    }
    s->hooks[kind] = set;
  }
  qz_HookRec* h = static_cast<qz_HookRec*>(calloc(1, sizeof *h));
  if (h == nullptr) return QZ_NO_MEMORY;
  h->kind = kind;
  h->callback = cb;
  h->closure = closure;
  h->id = _qz_idAlloc(&s->ids, QZ_ID_HOOK, h);
  // If listing the record fails, its id must go before the record does, or the table would keep a
  // pointer to freed memory.
  if (h->id == 0 || !_qz_DSAdd(s->hooks[kind], h)) {
    if (h->id) _qz_idFree(&s->ids, h->id);
    free(h);
    return QZ_NO_MEMORY;
  }
  *id = reinterpret_cast<qz_HookId>(h->id);
  return 0;
}

}  // namespace

int qz_AddBeforeSendHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb, void* c) {
  return addHook(s, QZ_HOOK_BEFORE_SEND, id, cb, c);
}
int qz_AddBeforeDeliveryHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb, void* c) {
  return addHook(s, QZ_HOOK_BEFORE_DELIVERY, id, cb, c);
}
int qz_AddBeforeListenStartHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb, void* c) {
  return addHook(s, QZ_HOOK_BEFORE_LISTEN, id, cb, c);
}
int qz_AddDaemonDisconnectHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb, void* c) {
  return addHook(s, QZ_HOOK_DISCONNECT, id, cb, c);
}
int qz_AddDaemonReconnectHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb, void* c) {
  return addHook(s, QZ_HOOK_RECONNECT, id, cb, c);
}
int qz_AddBeforeSessionEndHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb, void* c) {
  return addHook(s, QZ_HOOK_BEFORE_END, id, cb, c);
}
int qz_AddSessionEndHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb, void* c) {
  return addHook(s, QZ_HOOK_END, id, cb, c);
}

int qz_RemoveHook(qz_SessionHandle s, qz_HookId id) {
  if (s == nullptr) return QZ_BAD_SESSION;
  if (id == nullptr) return QZ_BAD_ARGUMENT;
  qz_HookRec* h =
      static_cast<qz_HookRec*>(_qz_idLookup(&s->ids, QZ_ID_HOOK, reinterpret_cast<uintptr_t>(id)));
  if (h == nullptr || h->kind < 0 || h->kind >= QZ_HOOK_KINDS || s->hooks[h->kind] == nullptr)
    return QZ_BAD_ARGUMENT;
  // The slot is emptied but not closed up, so a walk in progress skips nobody: when B is removed
  // from A, B, C while A runs, C is still met at index 2.
  if (_qz_DSZeroByContent(s->hooks[h->kind], h) < 0) return QZ_BAD_ARGUMENT;
  _qz_idFree(&s->ids, h->id);
  free(h);
  return 0;
}

// Runs the hooks in list order; the first nonzero result ends the walk and goes to the caller, so
// later hooks are not asked.
int _qz_RunHooks(qz_Session* s, qz_DS* set, qzmb* buffer) {
  if (set == nullptr) return 0;
  // A hook may add or remove hooks: walk by index and re-read the count.
  for (int i = 0; i < set->count; i++) {
    qz_HookRec* h = static_cast<qz_HookRec*>(set->array[i]);
    if (h == nullptr) continue;
    int r = h->callback(s, buffer, h->closure);
    // The record is not read after its callback, which may have removed and freed it.
    if (r != 0) return r;
  }
  return 0;
}

int _qz_RunBeforeSendHooks(qz_Session* s, qzmb* b) {
  return _qz_RunHooks(s, s->hooks[QZ_HOOK_BEFORE_SEND], b);
}
int _qz_RunBeforeDeliveryHooks(qz_Session* s, qzmb* b) {
  return _qz_RunHooks(s, s->hooks[QZ_HOOK_BEFORE_DELIVERY], b);
}
int _qz_RunBeforeListenStartHooks(qz_Session* s, qzmb* b) {
  return _qz_RunHooks(s, s->hooks[QZ_HOOK_BEFORE_LISTEN], b);
}

// Freeing the ids along with the records makes handles still held by callers fail in
// qz_RemoveHook.
void _qz_RemoveAllHooks(qz_Session* s) {
  for (int k = 0; k < QZ_HOOK_KINDS; k++) {
    qz_DS* set = s->hooks[k];
    if (set == nullptr) continue;
    for (int i = 0; i < set->count; i++) {
      qz_HookRec* h = static_cast<qz_HookRec*>(set->array[i]);
      if (h == nullptr) continue;
      _qz_idFree(&s->ids, h->id);
      free(h);
    }
    _qz_DSDestroy(set);
    free(set);
    // With null here a later run finds no hooks and addHook starts a new list.
    s->hooks[k] = nullptr;
  }
}
