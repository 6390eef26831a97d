// Bus sessions: creation, the two stages of ending, and the small accessors.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "bus/client/qzsession.h"

const int libqz_version_major = 5;
const int libqz_version_minor = 4;
const int libqz_version_update = 3;
const char libqz_version[] = "5.4.3";
const char libqz_banner[] =
    "Assemblage bus client library\n"
    "Plain-function client of the publish/subscribe bus\n"
    "Version 5.4.3\n";

char qzUserIdent[64];

namespace {

std::once_flag identOnce;
std::atomic<uint32_t> nextUnique{1};
std::atomic<const qzevm_Bridge*> bridge{nullptr};

void fillIdent() {
  if (qzUserIdent[0] != 0) return;
  strncpy(qzUserIdent, _qz_getUserName(), sizeof qzUserIdent - 1);
  qzUserIdent[sizeof qzUserIdent - 1] = 0;
}

char* copyText(const char* text, const char* fallback) {
  return strdup(text != nullptr && *text != 0 ? text : fallback);
}

int collectListen(void* closure, void* item) {
  return _qz_DSAdd(static_cast<qz_DS*>(closure), item);
}

void* recordSubs(void* closure, void* item) {
  collectListen(closure, item);
  return nullptr;
}

}  // namespace

void qzevm_RegisterBridge(const qzevm_Bridge* b) { bridge.store(b); }
const qzevm_Bridge* _qzevm_bridge(void) { return bridge.load(); }

int _qz_CreateSession(qz_SessionHandle* out, qzevm_Manager* manager, const qzevm_Ops* ops,
                      const char* service, const char* network, const char* daemon) {
  if (out == nullptr) return QZ_BAD_ARGUMENT;
  *out = nullptr;
  qz_Session* s = static_cast<qz_Session*>(calloc(1, sizeof *s));
  if (s == nullptr) return QZ_NO_MEMORY;
  s->created = time(nullptr);
  s->ids.freeHead = -1;
  s->unique = nextUnique.fetch_add(1);
  std::call_once(identOnce, fillIdent);
  memcpy(s->userId, qzUserIdent, sizeof s->userId);
  s->manager = manager;
  if (manager != nullptr && ops != nullptr) s->ops = *ops;
  bool ok =
      _qz_DSInit(&s->matched, 10) && _qz_DSInit(&s->incoming, 4) && _qz_DSInit(&s->bufferPool, 10);
  s->nextListen = 1;
  s->sync = manager == nullptr;
  s->service = copyText(service, "");
  s->network = copyText(network, "");
  s->daemon = copyText(daemon, "tcp:7500");
  s->tree = _qz_subListCreate();
  unsigned char subject[500];
  if (_qz_subjFromString(subject, sizeof subject, "_QZ.ERROR.SYSTEM.CLIENT.NOMEMORY") > 0)
    s->oomAdvisory = _qz_BuildDataMessage(s, nullptr, subject, "A", QZMSG_NONE, 0, nullptr);
  if (!ok || !s->service || !s->network || !s->daemon || !s->tree || !s->oomAdvisory) {
    DestroySession(s);
    return QZ_NO_MEMORY;
  }
  if (!s->sync) {
    int rc = _qz_SetupQzEvm(s);
    if (rc != 0) {
      DestroySession(s);
      return rc;
    }
  }
  if (strcmp(s->daemon, "-") == 0) {
    // Without a daemon nobody names the session; its inboxes still need a
    // name, so it takes the one a daemon at address 0 would give it.
    snprintf(s->name, sizeof s->name, "00000000.%lX%lX%lX",
             static_cast<unsigned long>(_qz_getProcessId()), static_cast<unsigned long>(s->created),
             static_cast<unsigned long>(s->unique));
    *out = s;
    return 0;
  }
  uint32_t address;
  uint16_t port;
  if (!_qzl_map_port(s->daemon, &address, &port)) {
    qz_TermSession(s);
    qz_TermComplete(s);
    return QZ_NO_DAEMON;
  }
  s->daemonAddr = address;
  s->daemonPort = port;
  s->localDaemon = strchr(s->daemon + 4, ':') == nullptr;
  int rc = _qz_TryToConnect(s);
  if (rc != 0) {
    qz_TermSession(s);
    qz_TermComplete(s);
    return rc;
  }
  *out = s;
  return 0;
}

int qz_InitSessionOps(qz_SessionHandle* out, qzevm_Manager* manager, const qzevm_Ops* ops,
                      const char* service, const char* network, const char* daemon) {
  if (out != nullptr) *out = nullptr;
  if (manager == nullptr || ops == nullptr) return QZ_BAD_ARGUMENT;
  return _qz_CreateSession(out, manager, ops, service, network, daemon);
}

int qz_InitSession(qz_SessionHandle* out, qzevm_Manager* manager, const char* service,
                   const char* network, const char* daemon) {
  if (out != nullptr) *out = nullptr;
  if (manager == nullptr) return QZ_BAD_ARGUMENT;
  const qzevm_Bridge* b = bridge.load();
  if (b == nullptr) return QZ_INIT_FAILED;
  return _qz_CreateSession(out, manager, &b->ops, service, network, daemon);
}

int qz_InitEvm(qz_SessionHandle* out, qzevm_Manager* manager, const char* service,
               const char* network, const char* daemon) {
  return qz_InitSession(out, manager, service, network, daemon);
}

namespace {

// A call from inside a listener, a timer or I/O callback, or a before-end
// hook of the first stage: the code further up the stack still reads the
// record, so the freeing waits for it.
bool insideCallback(const qz_Session* s) { return s->delivering || s->dispatching || s->ending; }

// The first stage of ending: 0, or 2 when the session is already ended or
// its ending is under way. The session counts as ending before its
// before-end hooks run, so a hook that ends it again runs no second first
// stage and frees nothing.
int firstStage(qz_Session* s) {
  if (s->terminated || s->ending || s->destroying) return QZ_BAD_SESSION;
  s->ending = 1;
  s->matched.count = 0;
  _qz_RunHooks(s, s->hooks[QZ_HOOK_BEFORE_END], nullptr);
  if (s->link != nullptr) {
    qz_Ipq* link = s->link;
    s->link = nullptr;
    _qz_link_terminate(link);
  } else if (s->reconnectTimer != nullptr) {
    qzevm_RemoveTimer(s, s->reconnectTimer);
    s->reconnectTimer = nullptr;
  }
  if (!s->sync) _qz_CleanupQzEvm(s);
  s->terminated = 1;
  s->ending = 0;
  return 0;
}

}  // namespace

int qz_TermSession(qz_SessionHandle s) {
  if (s == nullptr) return QZ_BAD_SESSION;
  int rc = firstStage(s);
  // A before-end hook that asked for the second stage asked inside this
  // call, whose caller frees the session with its own second stage: the
  // session stays allocated until then.
  if (rc == 0) s->completePending = 0;
  return rc;
}

int qz_TermComplete(qz_SessionHandle s) {
  if (s == nullptr || s->destroying) return QZ_BAD_SESSION;
  // The first stage takes the session's events off the manager: it runs
  // first when the caller skipped it, so nothing registered outlives the
  // record.
  if (!s->terminated && !s->ending) firstStage(s);
  if (insideCallback(s)) {
    // Asked for from inside a callback or a hook: the code running further
    // up the stack still reads the record, and frees it on return.
    s->completePending = 1;
    return 0;
  }
  if (!s->sync && s->timers != nullptr) {
    _qz_timLst_Destroy(s->timers);
    s->timers = nullptr;
  }
  if (s->ownerCount != nullptr) {
    if (--*s->ownerCount <= 0) {
      const qzevm_Bridge* b = bridge.load();
      if (b != nullptr && b->destroy != nullptr) b->destroy(s->manager);
      free(s->ownerCount);
    }
    s->ownerCount = nullptr;
  }
  return DestroySession(s);
}

int qz_Term(qz_SessionHandle s) {
  if (s == nullptr || s->destroying) return QZ_BAD_SESSION;
  int rc = firstStage(s);
  if (insideCallback(s)) {
    s->completePending = 1;
    return rc;
  }
  qz_TermComplete(s);
  return 0;
}

bool _qz_CompleteDeferredTerm(qz_Session* s) {
  if (s == nullptr || !s->completePending || insideCallback(s) || s->destroying) return false;
  qz_TermComplete(s);
  return true;
}

int DestroySession(qz_SessionHandle s) {
  if (s == nullptr || s->destroying) return QZ_BAD_SESSION;
  // From here on the end hooks may call back: ending the session again is
  // refused, so the record is freed once.
  s->destroying = 1;
  if (s->link != nullptr) {
    qz_Ipq* link = s->link;
    s->link = nullptr;
    _qz_link_terminate(link);
  } else if (s->reconnectTimer != nullptr && s->timers != nullptr) {
    qzevm_RemoveTimer(s, s->reconnectTimer);
  }
  s->reconnectTimer = nullptr;
  _qz_RunHooks(s, s->hooks[QZ_HOOK_END], nullptr);
  if (s->tree != nullptr) {
    qz_DS all;
    if (_qz_DSInit(&all, static_cast<int>(s->nextListen) + 1)) {
      _qz_subListFind(s->tree, nullptr, recordSubs, &all, nullptr);
      for (int i = 0; i < all.count; i++) {
        qz_ListenRec* l = static_cast<qz_ListenRec*>(all.array[i]);
        if (l == nullptr || l->self != l) continue;
        _qz_subListDeleteItem(&l->item, l);
        l->self = nullptr;
        _qz_idFree(&s->ids, l->id);
        free(l);
      }
      _qz_DSDestroy(&all);
    }
    _qz_subListDestroy(s->tree);
    s->tree = nullptr;
  }
  _qzmb_Release(s->oomAdvisory);
  s->oomAdvisory = nullptr;
  free(s->service);
  free(s->network);
  free(s->daemon);
  if (s->data != nullptr) {
    free(_qz_assocGet(s->data, "ipqProperties"));
    _qz_assocDestroy(s->data);
  }
  _qz_DSDestroy(&s->matched);
  for (int i = 0; i < s->incoming.count; i++)
    _qzmb_Release(static_cast<qzmb*>(s->incoming.array[i]));
  _qz_DSDestroy(&s->incoming);
  // Buffers still held elsewhere must not return to the pool being freed.
  for (int i = 0; i < s->bufferPool.count; i++) {
    qzmb* b = static_cast<qzmb*>(s->bufferPool.array[i]);
    free(b->capacity ? b->data : nullptr);
    free(b);
  }
  _qz_DSDestroy(&s->bufferPool);
  _qz_RemoveAllHooks(s);
  if (s->destroyedFlag != nullptr) *s->destroyedFlag = 1;
  _qz_idDestroy(&s->ids);
  free(s);
  return 0;
}

int _qz_ValidateSession(qz_SessionHandle s) { return s == nullptr ? QZ_BAD_SESSION : 0; }
const char* _qz_SessionName(qz_SessionHandle s) { return s ? s->name : nullptr; }
qzmb* _qz_CurrentMsgBuf(qz_SessionHandle s) { return s ? s->current : nullptr; }
void* _qz_CertifiedSession(qz_SessionHandle s) { return s ? s->certified : nullptr; }
int _qz_SetCertifiedSession(qz_SessionHandle s, void* p) {
  if (s == nullptr) return QZ_BAD_SESSION;
  s->certified = p;
  return 0;
}

int _qz_GetSessParms(qz_SessionHandle s, char* service, int serviceSize, char* network,
                     int networkSize, char* daemon, int daemonSize) {
  if (s == nullptr) return QZ_BAD_SESSION;
  // Each text is cut to fit and always terminated.
  auto put = [](char* out, int size, const char* text) {
    if (out == nullptr || size <= 0) return;
    size_t n = strlen(text);
    if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
    memcpy(out, text, n);
    out[n] = 0;
  };
  put(service, serviceSize, s->service);
  put(network, networkSize, s->network);
  put(daemon, daemonSize, s->daemon);
  return 0;
}

int _qz_Socket(qz_SessionHandle s) { return s && s->link ? _qz_ipqSocket(s->link) : -1; }
