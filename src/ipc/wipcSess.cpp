// Session and server records: handles over shared cores, the record pools,
// references, closing and shutting down, and the connection-phase
// dispatcher.
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/wipcInternal.h"

namespace {

// Zeroing alone would leave socket at 0, which is a valid descriptor, so it is set to -1, the
// value the close and lookup code reads as no socket. The memset also clears core, lock and the
// queue links, so a caller that still needs them must copy them first.
void resetUserSession(wipcSession* h) {
  memset(h, 0, sizeof *h);
  h->socket = -1;
}

void resetUserServer(wipcServer* h) {
  memset(h, 0, sizeof *h);
  h->socket = -1;
}

// Overwrites serviceName and sharedPool without releasing them, so wipcSrvrDropSrvr gives both
// back before it calls this.
void resetServerCore(wipcIntServer* s) {
  memset(s, 0, sizeof *s);
  ipc::wipcQInit(&s->refs);
}

// A new handle on core (core lock held).
wipcSession* newRef(wipcIntSession* core, int userData, wipcError* err) {
  // Takes and releases wipcMutex inside while the core lock is held. That is the usual order, core
  // lock first.
  wipcSession* h = wipcNewUserSession();
  if (!h) {
    WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Could not allocate session memory");
    return nullptr;
  }
  h->core = core;
  h->socket = core->socket;
  h->lock = core->lock;
  // The handle shows only two phases: any core state other than wipcStateActive, such as
  // wipcStateWaitAck or wipcStateHttpId, is reported as connecting.
  h->state = core->state == wipcStateActive ? WIPC_HANDLE_ACTIVE : WIPC_HANDLE_CONNECTING;
  h->userData = userData;
  // Being on refs is what counts as a reference: wipcUserSessClose marks the handles it finds
  // there as closed, and wipc47SessDropRef frees the core once the queue is empty.
  ipc::wipcQInsert(&core->refs, h);
  return h;
}

// The caller holds the core lock, which guards refs; wipcMutex is taken only for the free list.
// Returns null when no memory is left, with nothing changed on the core.
wipcServer* newServerRef(wipcIntServer* core, int userData) {
  pthread_mutex_lock(&wipcMutex);
  wipcServer* h = static_cast<wipcServer*>(ipc::wipcQTakeHead(&freeUserServerList));
  pthread_mutex_unlock(&wipcMutex);
  if (!h) h = static_cast<wipcServer*>(wipc47malloc(sizeof(wipcServer)));
  if (!h) return nullptr;
  resetUserServer(h);
  h->core = core;
  h->socket = core->socket;
  h->port = core->port;
  // Handles made on an existing server core start at 2; wipc47ShutdownServer stores 0 in the
  // handle it was called with.
  h->state = 2;
  h->lock = core->lock;
  h->userData = userData;
  ipc::wipcQInsert(&core->refs, h);
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record pools

void ipc::wipcResetSessionCore(wipcIntSession* c) {
  // Used both on fresh memory and on recycled records. It drops pointers without freeing them, so
  // on a used core it must come after the releases in wipcRelSess.
  memset(c, 0, sizeof *c);
  c->socket = -1;
  c->pendingSocket = -1;
  // Table 0 is the plain-socket transport, so a core has usable transport functions from the start
  // and transFuncs needs no null check.
  c->transFuncs = &transFuncs[0];
  ipc::wipcQInit(&c->refs);
  ipc::wipcQInit(&c->outputQueue);
}

// Reuses a released handle if there is one, else allocates. The handle is reset either way and
// returned without core or lock. Must not be called with wipcMutex held, since it locks that
// itself.
wipcSession* wipcNewUserSession() {
  pthread_mutex_lock(&wipcMutex);
  wipcSession* h = static_cast<wipcSession*>(ipc::wipcQTakeHead(&freeUserSessionList));
  pthread_mutex_unlock(&wipcMutex);
  if (!h) h = static_cast<wipcSession*>(wipc47malloc(sizeof(wipcSession)));
  if (h) resetUserSession(h);
  return h;
}

// Returns a handle that points at a new core but is not yet on the core's refs, and the core is on
// no active list. The caller links both when the session is set up, as wipcTestAttachSession does.
wipcSession* wipcNewSession() {
  wipcSession* h = wipcNewUserSession();
  if (!h) return nullptr;
  pthread_mutex_lock(&wipcMutex);
  wipcIntSession* c = static_cast<wipcIntSession*>(ipc::wipcQTakeHead(&freeSessionList));
  pthread_mutex_unlock(&wipcMutex);
  if (!c) c = static_cast<wipcIntSession*>(wipc47malloc(sizeof(wipcIntSession)));
  if (!c) {
    wipcRelUserSess(h);
    return nullptr;
  }
  ipc::wipcResetSessionCore(c);
  h->core = c;
  return h;
}

// Puts the handle on the free list without unlinking it from a core, so it must already be off
// refs: one set of links serves both queues.
void wipcRelUserSess(wipcSession* h) {
  resetUserSession(h);
  pthread_mutex_lock(&wipcMutex);
  ipc::wipcQInsert(&freeUserSessionList, h);
  pthread_mutex_unlock(&wipcMutex);
}

// Frees what the core owns and recycles the record. It does not close c->socket; that is the work
// of wipcUserSessClose. Each part is tested before its release, so a half-built core can be passed
// too.
void wipcRelSess(wipcIntSession* c) {
  pthread_mutex_lock(&wipcMutex);
  // Leaves the active list before anything is freed, so a by-name walk can no longer reach a core
  // that is being taken apart. A core that was never published is not linked and is skipped.
  if (ipc::wipcQLinked(c)) ipc::wipcQRemove(c);
  pthread_mutex_unlock(&wipcMutex);
  if (c->inputView) smplcFreeMsg(c->inputView);
  if (c->inputBuffer) smplcFreeMsg(c->inputBuffer);
  if (c->decompBuffer) smplcFreeMsg(c->decompBuffer);
  if (c->outputPool) {
    // Queued buffers go back to the pool each came from, and this must happen before the core's
    // own reference to outputPool is dropped.
    while (wipcBuffer* b = static_cast<wipcBuffer*>(ipc::wipcQTakeHead(&c->outputQueue)))
      b->pool->ops.freeMsg(b);
    c->outputPool->ops.dropRef(c->outputPool);
  }
  if (c->compContext && c->compFuncs && c->compFuncs->compEnd)
    c->compFuncs->compEnd(c->compContext);
  if (c->decompContext && c->decompFuncs && c->decompFuncs->decompEnd)
    c->decompFuncs->decompEnd(c->decompContext);
  if (c->transient) {
    // The transient session is closed through the core's transFuncs, so this has to run before the
    // reset below puts the default table back.
    if (c->transient->socket != -1) wipcCloseTransientSess(c->transient, c->transFuncs);
    wipc47free(c->transient->data);
    wipc47free(c->transient);
  }
  wipc47free(c->httpPath);
  wipc47free(c->host);
  wipc47free(c->service);
  if (c->callbacks) ipc::deleteCallbacks(c);
  ipc::wipcResetSessionCore(c);
  pthread_mutex_lock(&wipcMutex);
  ipc::wipcQInsert(&freeSessionList, c);
  pthread_mutex_unlock(&wipcMutex);
}

wipcIntServer* wipcCreateServer() {
  wipcIntServer* s = static_cast<wipcIntServer*>(wipc47malloc(sizeof(wipcIntServer)));
  if (s) resetServerCore(s);
  return s;
}

wipcServer* wipcNewServer() {
  // Both records are taken under one lock. Either may be missing from its list and is then
  // allocated outside the lock.
  pthread_mutex_lock(&wipcMutex);
  wipcServer* h = static_cast<wipcServer*>(ipc::wipcQTakeHead(&freeUserServerList));
  wipcIntServer* s = static_cast<wipcIntServer*>(ipc::wipcQTakeHead(&freeServerList));
  pthread_mutex_unlock(&wipcMutex);
  if (!h) h = static_cast<wipcServer*>(wipc47malloc(sizeof(wipcServer)));
  if (!s) s = wipcCreateServer();
  if (!h || !s) {
    // One of the two allocations failed. The record that was obtained goes to its free list
    // instead of being lost, and the caller gets null.
    pthread_mutex_lock(&wipcMutex);
    if (h) {
      resetUserServer(h);
      ipc::wipcQInsert(&freeUserServerList, h);
    }
    if (s) {
      resetServerCore(s);
      ipc::wipcQInsert(&freeServerList, s);
    }
    pthread_mutex_unlock(&wipcMutex);
    return nullptr;
  }
  resetUserServer(h);
  resetServerCore(s);
  h->core = s;
  return h;
}

// ---------------------------------------------------------------------------
// Closing and failing

void wipcUserSessClose(wipcSession* h) {
  wipcIntSession* c = h->core;
  if (c) {
    // While pendingSocket is set, that descriptor is closed directly and the transport is left
    // out. In both branches WIPC_ST_CLOSED guards the close, so a second call cannot close a
    // descriptor number that has since been reused.
    if (c->pendingSocket == -1) {
      if (!(c->status & WIPC_ST_CLOSED) && c->socket != -1) c->transFuncs->close(c->transHandle);
    } else {
      if (!(c->status & WIPC_ST_CLOSED)) close(c->pendingSocket);
      c->pendingSocket = -1;
    }
    c->socket = -1;
    c->status |= WIPC_ST_CLOSED | WIPC_ST_SHUTDOWN;
    for (void* e = ipc::wipcQFirst(&c->refs); e; e = ipc::wipcQNext(&c->refs, e))
      static_cast<wipcSession*>(e)->state = WIPC_HANDLE_CLOSED;
  }
  // Set separately because h may have no core, or may not be linked on refs yet, and the loop
  // above would then miss it.
  h->state = WIPC_HANDLE_CLOSED;
}

// Records the error, closes the session for every linked handle and returns the core's status,
// which by then has the closed and shutdown bits set, or 0 for a handle without core.
int wipc47SessFail(wipcSession* h, wipcError* err, int code, int sysErrno) {
  setWipc47Error(err, h, code, sysErrno);
  wipcUserSessClose(h);
  return h->core ? h->core->status : 0;
}

int wipc47ShutdownSession(wipcSession* h, wipcError* err) {
  if (!h) {
    WIPC_NULL(err, "wipcShutdownSession", "socket");
    return -1;
  }
  pthread_mutex_t* lock = h->lock;
  ipc::wipcLock(lock);
  wipcUserSessClose(h);
  ipc::wipcUnlock(lock);
  return 1;
}

// ---------------------------------------------------------------------------
// References

wipcSession* wipc47SessNewRef(wipcSession* h, wipcError* err) {
  if (!h) {
    WIPC_NULL(err, "wipcSessNewRef", "socket");
    return nullptr;
  }
  pthread_mutex_t* lock = h->lock;
  ipc::wipcLock(lock);
  wipcSession* r = nullptr;
  // A handle keeps its core after a shutdown, so a core pointer alone does not mean the session is
  // alive; the status bit decides.
  if (!h->core || (h->core->status & WIPC_ST_SHUTDOWN)) {
    WIPC_ERR(err, h, WIPC_ERR_PROTOCOL, 0,
             "<%s:%d> wipcSessNewRef() failed due to session shutdown.");
  } else {
    r = newRef(h->core, 0, err);
  }
  ipc::wipcUnlock(lock);
  return r;
}

// The get-by-name calls hold wipcMutex while looking at each core, the
// reverse of the usual order (core lock, then wipcMutex). They only try each
// core's lock and start the walk again when it is taken, so the two orders
// can never wait on each other.
static bool tryLockOrRestart(pthread_mutex_t* m) {
  if (!m || pthread_mutex_trylock(m) == 0) return true;
  pthread_mutex_unlock(&wipcMutex);
  sched_yield();
  pthread_mutex_lock(&wipcMutex);
  return false;
}

// Returns a new handle on the first live session whose service matches, or null. With hostName
// null any host matches; with a hostName given, a session without a recorded host is passed over.
wipcSession* wipc47CSessGetRef(const char* serviceName, const char* hostName, int userData,
                               wipcError* err) {
  if (!serviceName) {
    WIPC_NULL(err, "wipcCSessGetRef", "serverName");
    return nullptr;
  }
  pthread_mutex_lock(&wipcMutex);
restart:
  for (void* e = ipc::wipcQFirst(&activeSessionList); e;
       e = ipc::wipcQNext(&activeSessionList, e)) {
    wipcIntSession* c = static_cast<wipcIntSession*>(e);
    if (!tryLockOrRestart(c->lock)) goto restart;
    bool match = c->socket != -1 && !(c->status & WIPC_ST_SHUTDOWN) && c->service &&
                 strcmp(c->service, serviceName) == 0 &&
                 (!hostName || (c->host && strcmp(c->host, hostName) == 0));
    if (!match) {
      ipc::wipcUnlock(c->lock);
      continue;
    }
    // wipcMutex is already held here, so the free list is used directly; wipcNewUserSession would
    // lock it a second time.
    wipcSession* h = static_cast<wipcSession*>(ipc::wipcQTakeHead(&freeUserSessionList));
    if (!h) h = static_cast<wipcSession*>(wipc47malloc(sizeof(wipcSession)));
    if (h) {
      resetUserSession(h);
      h->core = c;
      h->socket = c->socket;
      h->lock = c->lock;
      h->state = c->state == wipcStateActive ? WIPC_HANDLE_ACTIVE : WIPC_HANDLE_CONNECTING;
      h->userData = userData;
      ipc::wipcQInsert(&c->refs, h);
    } else {
      WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Could not allocate session memory");
    }
    ipc::wipcUnlock(c->lock);
    pthread_mutex_unlock(&wipcMutex);
    return h;
  }
  pthread_mutex_unlock(&wipcMutex);
  return nullptr;
}

// A null handle counts as already dropped and gives 1. The last reference also releases the core.
int wipc47SessDropRef(wipcSession* h) {
  if (!h) return 1;
  // Copied first because wipcRelUserSess zeroes the handle, and the lock must still be released at
  // the end. The core pointer is kept in a local for the same reason.
  pthread_mutex_t* lock = h->lock;
  ipc::wipcLock(lock);
  wipcIntSession* c = h->core;
  if (ipc::wipcQLinked(h)) ipc::wipcQRemove(h);
  bool last = c && ipc::wipcQEmpty(&c->refs);
  wipcRelUserSess(h);
  if (last) wipcRelSess(c);
  ipc::wipcUnlock(lock);
  return 1;
}

wipcServer* wipc47SrvrNewRef(wipcServer* s, wipcError* err) {
  if (!s) {
    WIPC_NULL(err, "wipcSrvrNewRef", "server");
    return nullptr;
  }
  pthread_mutex_t* lock = s->lock;
  ipc::wipcLock(lock);
  // Null comes back when the handle has no core or memory has run out; err is left untouched in
  // both cases.
  wipcServer* r = s->core ? newServerRef(s->core, 0) : nullptr;
  ipc::wipcUnlock(lock);
  return r;
}

wipcServer* wipc47SrvrGetRef(const char* serviceName, int userData, wipcError* err) {
  if (!serviceName) {
    WIPC_NULL(err, "wipcSrvrGetRef", "serverName");
    return nullptr;
  }
  pthread_mutex_lock(&wipcMutex);
restart:
  for (void* e = ipc::wipcQFirst(&activeServerList); e; e = ipc::wipcQNext(&activeServerList, e)) {
    wipcIntServer* s = static_cast<wipcIntServer*>(e);
    if (!tryLockOrRestart(s->lock)) goto restart;
    if (s->socket == -1 || !s->serviceName || strcmp(s->serviceName, serviceName) != 0) {
      ipc::wipcUnlock(s->lock);
      continue;
    }
    wipcServer* h = static_cast<wipcServer*>(ipc::wipcQTakeHead(&freeUserServerList));
    if (!h) h = static_cast<wipcServer*>(wipc47malloc(sizeof(wipcServer)));
    if (h) {
      resetUserServer(h);
      h->core = s;
      h->socket = s->socket;
      h->port = s->port;
      h->state = 2;
      h->lock = s->lock;
      h->userData = userData;
      ipc::wipcQInsert(&s->refs, h);
    } else {
      WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Could not allocate session memory");
    }
    ipc::wipcUnlock(s->lock);
    pthread_mutex_unlock(&wipcMutex);
    return h;
  }
  pthread_mutex_unlock(&wipcMutex);
  return nullptr;
}

// The caller holds the core lock and must have saved its pointer, since the handle is zeroed here.
// Dropping the last handle also unlinks the server from the active list, frees its name and pool
// reference, and recycles the core.
void wipcSrvrDropSrvr(wipcServer* h) {
  wipcIntServer* s = h->core;
  if (ipc::wipcQLinked(h)) ipc::wipcQRemove(h);
  resetUserServer(h);
  pthread_mutex_lock(&wipcMutex);
  ipc::wipcQInsert(&freeUserServerList, h);
  pthread_mutex_unlock(&wipcMutex);
  if (s && ipc::wipcQEmpty(&s->refs)) {
    pthread_mutex_lock(&wipcMutex);
    if (ipc::wipcQLinked(s)) ipc::wipcQRemove(s);
    pthread_mutex_unlock(&wipcMutex);
    if (s->sharedPool) s->sharedPool->ops.dropRef(s->sharedPool);
    wipc47free(s->serviceName);
    resetServerCore(s);
    pthread_mutex_lock(&wipcMutex);
    ipc::wipcQInsert(&freeServerList, s);
    pthread_mutex_unlock(&wipcMutex);
  }
}

int wipc47SrvrDropRef(wipcServer* h, wipcError*) {
  if (!h) return 1;
  pthread_mutex_t* lock = h->lock;
  ipc::wipcLock(lock);
  wipcSrvrDropSrvr(h);
  ipc::wipcUnlock(lock);
  return 1;
}

// Returns 0 when this call closed the listening socket, and -1 when the handle is null, has no
// core or the socket was already closed.
int wipc47ShutdownServer(wipcServer* h, wipcError* err) {
  if (!h) {
    WIPC_NULL(err, "wipcShutdownServer", "server");
    return -1;
  }
  pthread_mutex_t* lock = h->lock;
  ipc::wipcLock(lock);
  wipcIntServer* s = h->core;
  int rc = -1;
  if (s) {
    if (serverTransFuncs.shutdown) serverTransFuncs.shutdown(s->sslContext, err);
    // The exchange hands the descriptor to exactly one caller. A later call gets -1 and skips the
    // close.
    int fd = __atomic_exchange_n(&s->socket, -1, __ATOMIC_ACQ_REL);
    if (fd != -1) {
      // shutdown() wakes a thread waiting in accept() on this socket; close()
      // alone would not.
      shutdown(fd, SHUT_RDWR);
      close(fd);
      __atomic_store_n(&h->state, 0, __ATOMIC_RELEASE);
      rc = 0;
    }
  }
  ipc::wipcUnlock(lock);
  return rc;
}

// ---------------------------------------------------------------------------
// Connection-phase dispatcher

static int transportInitStep(wipcSession* h, wipcError* err) {
  wipcIntSession* c = h->core;
  int r = c->transFuncs->initTrans(c->transHandle, err);
  if (r < 0) {
    wipc47SessFail(h, err, WIPC_ERR_SYSTEM, 0);
    return -1;
  }
  // A result of 0 means the transport needs more time: the state stays and the same step runs
  // again on the next pass. The plain transport answers 1 at once, so it moves on in the first
  // call.
  if (r > 0) c->state = (c->mode & WIPC_MODE_HTTP) ? wipcStateHttpHeader : wipcStateReadRequest;
  return 1;
}

// Runs the step for the current state. A blocking session keeps going while steps return 1, until
// it is active (3) or a step returns something else. A non-blocking one returns after a single
// step, and the caller calls again.
int wipc47IntSessInit(wipcSession* h, wipcSockEvent* ev, wipcError* err) {
  wipcSockEvent local;
  // Gives the steps an event record to fill even when the caller wants none.
  if (!ev) ev = &local;
  ev->flags = 0;
  ev->session = h;
  wipcIntSession* c = h->core;
  for (;;) {
    int r;
    switch (c->state) {
      case wipcStateReadRequest:
        r = ipc::wipcReadRequest(h, ev, err);
        break;
      case wipcStateSendAck:
        r = wipcFinishSess(h, ev, err);
        break;
      case wipcStateActive:
        return 3;
      case wipcStateConnecting:
        r = wipcConnecting(h, ev, err);
        break;
      case wipcStateWaitAck:
        r = wipc47WaitAck(h, ev, err, nullptr, 0);
        break;
      case wipcStateHttpHeader:
        r = wipcReadHttpHdr(h, ev, err);
        break;
      case wipcStateHttpId:
        r = wipcReadHttpId(h, ev, err);
        break;
      case wipcStateHttpFinish:
        r = wipcFinishHttpConnect(h, ev, err);
        break;
      case wipcStateHttpWaitAck:
        r = wipcWaitHttpAck(h, ev, err);
        break;
      case wipcStateTransportInit:
        r = transportInitStep(h, err);
        break;
      default:
        WIPC_ERR(err, h, WIPC_ERR_PROTOCOL, 0,
                 "<%s:%d> wipcSessionInit() session not connecting (%d)", int(c->state));
        return -1;
    }
    if (r != 1 || !(c->mode & WIPC_MODE_BLOCKING) || (c->status & WIPC_ST_SHUTDOWN)) return r;
  }
}

// ---------------------------------------------------------------------------
// Sessions over a connected descriptor, without a handshake

wipcSession* ipc::wipcTestAttachSession(int fd, const wipcVersion* v, int maxMsgSize,
                                        int numInputBufs, int numGuarOutputBufs, int clientSide,
                                        int compressing, int blocking, wipcError* err) {
  wipcSession* h = wipcNewSession();
  if (!h) return nullptr;
  wipcIntSession* c = h->core;
  c->socket = fd;
  c->version = v;
  c->maxMsgSize = maxMsgSize;
  // A client whose version is not 16 needs room for the message and its header only: maxMsgSize
  // 4096 with a headerSize of 8 gives 4104. The other cases add WIPC_SERVER_FRAME_EXTRA instead.
  c->bufferSize = (clientSide && v->connVersion != 16) ? maxMsgSize + v->headerSize
                                                       : maxMsgSize + WIPC_SERVER_FRAME_EXTRA;
  c->mode = uint8_t((blocking ? WIPC_MODE_BLOCKING : 0) | (clientSide ? WIPC_MODE_CLIENT : 0));
  int ready = 0;
  c->transHandle = c->transFuncs->newClientConn(fd, &ready, err);
  c->inputBuffer = smplcAllocMsg(gblInputBufs, c->bufferSize * numInputBufs);
  c->outputPool = dfltcAllocatePool(numGuarOutputBufs, numGuarOutputBufs, 10, c->bufferSize,
                                    nullptr, 0, nullptr);
  // 1 sets this side up to compress what it sends, 2 to decompress what it receives; with other
  // values neither context is made.
  if (compressing == 1) {
    c->srvCompType = 1;
    c->compFuncs = &compressFuncs[1];
    c->compContext = c->compFuncs->compInit(-1, err);
    c->mode |= WIPC_MODE_COMPRESS;
  } else if (compressing == 2) {
    c->compType = 1;
    c->decompFuncs = &compressFuncs[1];
    c->decompContext = c->decompFuncs->decompInit(err);
    c->decompBuffer = smplcAllocMsg(gblInputBufs, maxMsgSize + WIPC_SERVER_FRAME_EXTRA);
  }
  if (c->inputBuffer)
    c->inputView = smplcDupMsg(gblInputBufs, c->decompBuffer ? c->decompBuffer : c->inputBuffer);
  if (!c->inputBuffer || !c->inputView || !c->outputPool || (compressing == 1 && !c->compContext) ||
      (compressing == 2 && (!c->decompContext || !c->decompBuffer))) {
    // The descriptor is not closed on failure and stays with the caller. wipcRelSess frees
    // whichever parts were obtained; c is still at hand after the handle has been reset.
    c->socket = -1;
    wipcRelUserSess(h);
    wipcRelSess(c);
    return nullptr;
  }
  c->readSize = c->inputBuffer->capacity / 2;
  c->state = wipcStateActive;
  h->socket = fd;
  h->state = WIPC_HANDLE_ACTIVE;
  ipc::wipcQInsert(&c->refs, h);
  pthread_mutex_lock(&wipcMutex);
  // Published last, when the core is complete, because a by-name walk may inspect it as soon as
  // wipcMutex is free. The core has no lock here, a case tryLockOrRestart allows for.
  ipc::wipcQInsert(&activeSessionList, c);
  pthread_mutex_unlock(&wipcMutex);
  return h;
}
