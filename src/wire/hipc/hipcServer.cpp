// Servers, accepting sessions, references, look-ups and shutdown.
#include <arpa/inet.h>
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire/hipc/hipcInternal.h"

namespace {

const char* const F = HIPC_SRC_SRVR;

// Returns null when memory runs out. The copy belongs to the server record, and hipcSrvrRelease
// frees it.
char* dupString(const char* s) {
  size_t n = strlen(s) + 1;
  auto* d = static_cast<char*>(hipc10malloc(int32_t(n)));
  if (d) memcpy(d, s, n);
  return d;
}

// Pool records and fresh memory are both wiped, so old contents cannot leak into a new reference.
// The socket is set to -1 because 0 is a valid descriptor.
HipcServerRef* takeServerRef() {
  auto* r = static_cast<HipcServerRef*>(hipcPoolTake(HIPC_POOL_SERVER_REF));
  if (!r) r = static_cast<HipcServerRef*>(hipc10malloc(int32_t(sizeof(HipcServerRef))));
  if (r) {
    memset(r, 0, sizeof *r);
    r->socket = -1;
  }
  return r;
}

// The reference must already be off its server's list: wiping it also clears the link, and
// neighbours would go on pointing at a pooled record.
void putServerRef(HipcServerRef* r) {
  memset(r, 0, sizeof *r);
  r->socket = -1;
  hipcPoolGive(HIPC_POOL_SERVER_REF, r);
}

// Releases a server record (its references are gone).
void hipcSrvrRelease(HipcServer* s) {
  hipcLockGlobal();
  // A null link means the record was never put on the active list, so there is nothing to remove.
  // Look-ups walk this list under the same global lock, so the record has to leave it before its
  // contents are wiped.
  if (s->link.next) kvt_int_qtool_remqe(&g_hipc.activeServerList, 0, s);
  hipcUnlockGlobal();
  if (s->sharedPool) kvt_dfltcDropRef(s->sharedPool);
  hipc10free(s->serviceName);
  memset(s, 0, sizeof *s);
  kvt_qtool_init(&s->refs, 0);
  hipcPoolGive(HIPC_POOL_SERVER, s);
}

// Takes mutex m while hipcMutex is held, without ever waiting on m there:
// the look-ups walk the active lists under hipcMutex, but every other path
// takes a record mutex first and hipcMutex inside it.
bool tryLockRecord(pthread_mutex_t* m) { return m == nullptr || pthread_mutex_trylock(m) == 0; }

}  // namespace

// Gives a reference tied to an empty server record, or null with nothing kept. The reference is
// not yet on the server's refs list; hipc10SBind adds it there.
HipcServerRef* hipcNewServer() {
  HipcServerRef* r = takeServerRef();
  if (!r) return nullptr;
  auto* s = static_cast<HipcServer*>(hipcPoolTake(HIPC_POOL_SERVER));
  if (!s) s = static_cast<HipcServer*>(hipc10malloc(int32_t(sizeof(HipcServer))));
  if (!s) {
    putServerRef(r);
    return nullptr;
  }
  memset(s, 0, sizeof *s);
  kvt_qtool_init(&s->refs, 0);
  r->server = s;
  return r;
}

// Options are checked before a lock or descriptor is taken, so those failures return directly.
// From the socket on, each failure breaks out of the single-pass loop to the shared close at the
// end. On success the descriptor belongs to the server record.
HipcServerRef* hipc10SBind(HipcSbindOpts* o, HipcError* err) {
  if (!o) {
    hipc10NullPtr("hipcSBind", "opts", F, __LINE__, err);
    return nullptr;
  }
  if (o->version != HIPC_OPTS_VERSION) {
    hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcSBind() invalid options version provided 0x%x, expected 0x%x. Must "
                 "initialize opts with initHipcSbindOpts().",
                 F, __LINE__, o->version, unsigned(HIPC_OPTS_VERSION));
    return nullptr;
  }
  // Two are needed because hipc10SrvrRcv keeps one buffer's length back from each session's first
  // read. With a single buffer, that read size could come out as 0.
  if (o->numInputBufs < 2) {
    hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcSBind() invalid number of input buffers <%d>, must be at least <%d>.",
                 F, __LINE__, o->numInputBufs, 2);
    return nullptr;
  }
  if (o->guaranteedOutputBufs < 1) {
    hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcSBind() invalid number of guaranteed output buffers <%d>, must be at "
                 "least <%d>.",
                 F, __LINE__, o->guaranteedOutputBufs, 1);
    return nullptr;
  }
  if (o->maxMsgSize < 20 || o->maxMsgSize > 65535) {
    hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcSBind() invalid max message size <%d>, must be at least <%d>.", F,
                 __LINE__, o->maxMsgSize, 20);
    return nullptr;
  }
  if (hipc10ValidServerName(o->serviceName, 1024) < 0) {
    hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0, "<%s:%d> Invalid server service_name <%s>", F,
                 __LINE__, o->serviceName ? o->serviceName : "");
    return nullptr;
  }
  if (o->compressionType < 0 || o->compressionType > 1) {
    hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> Invalid compression type <%d>, maximum value <%d>", F, __LINE__,
                 o->compressionType, 1);
    return nullptr;
  }
  if (o->flags & HIPC_SBIND_SSL) {
    hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> SSL Tunneling not supported in this library.", F, __LINE__);
    return nullptr;
  }

  // The caller's mutex becomes that of both the server record and its reference. Holding it here
  // keeps look-ups, which must lock a record before reading it, away from a half-built server.
  hipcLock(o->mutex);
  HipcServerRef* result = nullptr;
  int fd = socket(AF_INET, SOCK_STREAM, g_hipc.protocolNumber);
  if (fd < 0) {
    int e = errno;
    hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, e, "<%s:%d> socket() failed (%d)", F, __LINE__, e);
    hipcUnlock(o->mutex);
    return nullptr;
  }
  fd = hipcDuplicateSolarisFd(fd);
  do {
    HipcSockOpt reuse = {3, 1}, linger = {2, 0};
    if (hipc10SockOpts(fd, &reuse) < 0 || hipc10SockOpts(fd, &linger) < 0) {
      int e = errno;
      // The first option is set again to decide which pair the message names: 3,1 if it fails once
      // more, otherwise 2,0. errno was saved first, since this call may change it.
      bool first = hipc10SockOpts(fd, &reuse) < 0;
      hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, e, "<%s:%d> hipcSockOpts(%d,%d) failed (%d)", F,
                   __LINE__, first ? 3 : 2, first ? 1 : 0, e);
      break;
    }
    int port = hipc10GetServByName(o->serviceName);
    if (port == -1) {
      int e = errno;
      hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, e, "<%s:%d> hipcGetServByName() failed (%d)", F,
                   __LINE__, e);
      break;
    }
    uint32_t addr = 0;
    // The look-up runs even when no interface name was given, and its failure ends the bind. The
    // address it gives is replaced below in that case.
    if (hipc10HostByName(o->interfaceName, &addr) != 0) {
      int e = errno;
      hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, e, "<%s:%d> hipcHostByName() failed (%d)", F,
                   __LINE__, e);
      break;
    }
    // Only no name at all binds every interface; a named interface binds the
    // address it resolves to, so "localhost" stays on loopback.
    if (o->interfaceName == nullptr || o->interfaceName[0] == '\0') addr = htonl(INADDR_ANY);
    if (hipc10BindSocket(addr, port, fd) < 0) {
      int e = errno;
      hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, e, "<%s:%d> hipcBindSocket() failed (%d)", F,
                   __LINE__, e);
      break;
    }
    if (hipcSessSetMode(fd, (o->flags & HIPC_SBIND_BLOCKING_SERVER) != 0,
                        (o->flags & HIPC_SBIND_TCP_NODELAY) != 0, err, __LINE__) < 0) {
      break;
    }
    // 1024 is the requested queue of connections not yet accepted; the system may apply a lower
    // limit.
    if (listen(fd, 1024) < 0) {
      int e = errno;
      hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, e, "<%s:%d> listen() failed (%d)", F, __LINE__,
                   e);
      break;
    }
    HipcServerRef* r = hipcNewServer();
    if (!r) {
      hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, 0, "<%s:%d> Could not allocate server memory", F,
                   __LINE__);
      break;
    }
    HipcServer* s = r->server;
    // The bound port: a service of 0 is refused above, so this is the asked one.
    r->socket = fd;
    // The looked-up port is in network byte order and is passed to the bind that way. The
    // reference stores it in host order: 8080 is 0x1F90, which a little-endian machine holds as
    // 0x901F until ntohs swaps it.
    r->port = ntohs(uint16_t(port));
    // State 2 marks a usable reference. hipc10SrvrRcv gives up, and undoes a session just
    // accepted, when it finds another value.
    r->state = 2;
    r->userPtr = o->userPtr;
    r->mutex = o->mutex;
    s->socket = fd;
    s->port = r->port;
    // hipc10SrvrRcv reads these bits back: 0x01 makes it keep accepting after a failure, while the
    // other three shape each new session's modes.
    if (o->flags & HIPC_SBIND_BLOCKING_SERVER) s->serverFlags |= 0x01;
    if (o->flags & HIPC_SBIND_BLOCKING_SESSIONS) s->serverFlags |= 0x02;
    if (o->flags & HIPC_SBIND_TCP_NODELAY) s->serverFlags |= 0x04;
    if (o->flags & HIPC_SBIND_HTTP_TUNNEL) s->serverFlags |= 0x08;
    s->optionWord = o->flags & HIPC_SBIND_IMPOSE_COMPRESSION;
    s->guaranteedOutputBufs = o->guaranteedOutputBufs;
    s->maxOutputBufs = o->maxOutputBufs;
    s->maxMsgSize = o->maxMsgSize;
    // Each buffer has 11 bytes beyond the largest message. A maxMsgSize of 1024 gives 1035, and
    // two guaranteed output buffers then make 2070 bytes.
    s->bufferSize = o->maxMsgSize + 11;
    s->guaranteedOutputBytes = o->guaranteedOutputBufs * s->bufferSize;
    s->numInputBufs = o->numInputBufs;
    s->reservedCount = o->reservedCount;
    s->mutex = o->mutex;
    s->compressionType = o->compressionType;
    s->compressionLevel = o->compressionLevel;
    s->pingTimeout = o->pingTimeout;
    s->minPingTimeout = o->minPingTimeout;
    s->majorVersion = o->majorVersion;
    s->minorVersion = o->minorVersion;
    // Bit 1 stands for server-to-client pings and bit 2 for client-to-server pings, so both
    // together give 3. An option value other than 1 counts as off.
    s->pingFlags = (o->serverToClientPings == 1 ? 1 : 0) | (o->clientToServerPings == 1 ? 2 : 0);
    // The global lock is taken inside the server's mutex, the order that look-ups are built
    // around.
    hipcLockGlobal();
    kvt_int_qtool_insqt(&g_hipc.activeServerList, 0, s);
    hipcUnlockGlobal();
    kvt_int_qtool_insqt(&s->refs, 0, r);
    s->serviceName = dupString(o->serviceName);
    if (!s->serviceName) {
      hipcSetError(err, nullptr, HIPC_ERR_NOMEM, errno, "<%s:%d> Failed to malloc (%d)", F,
                   __LINE__, errno);
      // Undone in reverse: the reference leaves the list, goes back to the pool, and then the
      // server record is released. The descriptor is left to the shared close below.
      kvt_int_qtool_remqe(&s->refs, 0, r);
      putServerRef(r);
      hipcSrvrRelease(s);
      break;
    }
    if (o->sharedPool) {
      s->sharedPool = o->sharedPool;
      kvt_cbufferPool* sp = o->sharedPool;
      // The reference is added before the pool is set up, so that hipcSrvrRelease has one to drop
      // if the set-up fails. A pool that is already initialised keeps its buffer size and is used
      // as it stands.
      sp->addRef(sp);
      if (!sp->initialised && sp->finishInit(sp, uint32_t(s->bufferSize)) < 0) {
        hipcSetError(err, nullptr, HIPC_ERR_NOMEM, 0,
                     "<%s:%d> Failed to initialize shared buffer pool", F, __LINE__);
        kvt_int_qtool_remqe(&s->refs, 0, r);
        putServerRef(r);
        hipcSrvrRelease(s);
        break;
      }
    }
    result = r;
  } while (false);
  // Reached on success too, where the descriptor must stay open for accepting.
  if (!result) close(fd);
  hipcUnlock(o->mutex);
  return result;
}

// Returns a reference to a new session, or null with the reason in err. The server mutex is held
// except during accept, so shutdown and other calls can get in while this one waits.
HipcSessionRef* hipc10SrvrRcv(HipcServerRef* h, HipcSRecvOpts* o, HipcError* err) {
  if (!h) {
    hipc10NullPtr("hipcSrvrRcv", "server", F, __LINE__, err);
    return nullptr;
  }
  if (!o) {
    hipc10NullPtr("hipcSrvrRcv", "opts", F, __LINE__, err);
    return nullptr;
  }
  if (o->version != HIPC_OPTS_VERSION) {
    hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcSrvrRcv() invalid options version provided 0x%x, expected 0x%x.", F,
                 __LINE__, o->version, unsigned(HIPC_OPTS_VERSION));
    return nullptr;
  }
  hipcLock(h->mutex);
  HipcServer* srv = h->server;
  if (!srv) {
    hipcSetError(err, h, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcSrvrRcv() failed due to server shutdown.", F, __LINE__);
    h->state = 0;
    hipcUnlock(h->mutex);
    return nullptr;
  }
  HipcSessionRef* result = nullptr;
  for (;;) {
    // Copied while the mutex is held, because a shutdown sets the field to -1 while accept is
    // waiting.
    int listenFd = srv->socket;
    hipcUnlock(h->mutex);
    int fd = accept(listenFd, nullptr, nullptr);
    int e = errno;
    hipcLock(h->mutex);
    // Shutdown is checked before the result of accept. A connection that still got through is
    // closed here, as no session owns it yet.
    if (srv->socket == -1) {
      if (fd >= 0) close(fd);
      hipcSetError(err, h, HIPC_ERR_FAILURE, e,
                   "<%s:%d> accept() failed due to server shutdown (%d)", F, __LINE__, e);
      h->state = 0;
    } else if (fd < 0) {
      // These mean no connection this time, not a broken listener, and are reported under a
      // different error kind. A blocking server tries again at the end of the loop; a non-blocking
      // one returns null.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
        hipcSetError(err, h, HIPC_ERR_FAILURE, e, "<%s:%d> accept() would block (%d)", F, __LINE__,
                     e);
      } else {
        hipcSetError(err, h, HIPC_ERR_SYSTEM, e, "<%s:%d> accept() failed (%d)", F, __LINE__, e);
      }
    } else {
      fd = hipcDuplicateSolarisFd(fd);
      HipcSessionRef* ref = nullptr;
      // A single pass again: each failure leaves ref null, and the one close after the loop then
      // disposes of the descriptor.
      do {
        if (hipcSessSetMode(fd, (srv->serverFlags & 0x02) != 0, (srv->serverFlags & 0x04) != 0, err,
                            __LINE__) < 0) {
          break;
        }
        ref = hipcNewSessionPair();
        if (!ref) {
          hipcSetError(err, h, HIPC_ERR_FAILURE, 0, "<%s:%d> Could not allocate session memory", F,
                       __LINE__);
          break;
        }
        HipcSession* s = ref->session;
        // The session gets its own copy of the server's settings. Its mutex is the exception: that
        // comes from the receive options and may differ from the server's.
        s->server = srv;
        if (srv->serverFlags & 0x02) s->modeFlags |= HIPC_MODE_BLOCKING;
        if (srv->serverFlags & 0x04) s->modeFlags |= HIPC_MODE_NODELAY;
        if (srv->serverFlags & 0x08) s->modeFlags |= HIPC_MODE_HTTP;
        if (srv->optionWord & 1) s->modeFlags |= HIPC_MODE_IMPOSE;
        if (srv->compressionType) s->modeFlags |= HIPC_MODE_SERVER_COMP;
        s->mutex = o->mutex;
        s->bufferSize = srv->bufferSize;
        s->maxMsgSize = srv->maxMsgSize;
        s->pingFlags = srv->pingFlags;
        s->pingTimeout = srv->pingTimeout;
        s->minPingTimeout = srv->minPingTimeout;
        s->majorVersion = srv->majorVersion;
        s->minorVersion = srv->minorVersion;
        s->reservedCount = srv->reservedCount;
        s->inputBuffer = hipcInputAlloc(s->bufferSize * srv->numInputBufs);
        if (!s->inputBuffer) {
          hipcSetError(err, h, HIPC_ERR_NOMEM, 0,
                       "<%s:%d> Could not allocate memory for session's input buffer", F, __LINE__);
          hipcRelSess(s);
          hipcRelUserSess(ref);
          ref = nullptr;
          break;
        }
        // One frame's worth of room is kept back. If the buffer holds 2070 bytes and bufferSize is
        // 1035, the first read takes up to 1035. A frame cut off at the end starts at offset 1034
        // at the latest and, being no longer than 1035, still fits by 2069.
        s->readSize = s->inputBuffer->capacity - s->bufferSize;
        hipcResetPriority(s);
        ref->userPtr = o->userPtr;
        ref->mutex = o->mutex;
        ref->socket = fd;
        ref->state = 1;
        // Just bit 0 of the options is kept. hipc10SrvrSetMountNak can change the same bit later.
        ref->refFlags = o->flags & 1;
        s->socket = fd;
        s->bytesWritten = 0;
        // hipcIntReadSess refuses a session that has no version, so one is set before the first
        // read.
        s->version = &hipc11Ver;
        int ready = 0;
        s->transportConn = s->transport->newServerConn(srv->secureContext, fd, &ready, err);
        if (!s->transportConn) {
          hipcSetError(err, h, HIPC_ERR_NOMEM, 0,
                       "<%s:%d> Could not initialize the transport for the new session", F,
                       __LINE__);
          hipcRelSess(s);
          hipcRelUserSess(ref);
          ref = nullptr;
          break;
        }
        // The choice is made in order: 11 while the transport is not ready, even for a tunnelling
        // server; then 7 with HTTP mode; else 1.
        s->state = !ready ? 11 : (s->modeFlags & HIPC_MODE_HTTP) ? 7 : 1;
        hipcActivateSession(ref);
      } while (false);
      if (!ref) close(fd);
      result = ref;
    }
    // The mutex was free during accept, so this reference may have been shut down in the meantime.
    // A session that was built anyway is taken apart again, and the caller gets null.
    if (h->state != 2) {
      if (result) {
        // The server went while the connection was being taken on.
        HipcSession* s = result->session;
        hipcCloseSessFds(s);
        // The reference is unlinked and released before the session whose list it was on. s was
        // fetched beforehand, because result cannot be used after its release.
        kvt_int_qtool_remqe(&s->refs, 0, result);
        hipcRelUserSess(result);
        hipcRelSess(s);
      }
      result = nullptr;
      break;
    }
    // A blocking server goes round again when no session came out, be it through a failed accept
    // or a failed set-up. A non-blocking server makes one attempt per call.
    if (result || !(srv->serverFlags & 0x01) || srv->socket == -1) break;
  }
  hipcUnlock(h->mutex);
  return result;
}

HipcServerRef* hipc10SrvrNewRef(HipcServerRef* h, HipcError* err) {
  if (!h) {
    hipc10NullPtr("hipcSrvrNewRef", "server", F, __LINE__, err);
    return nullptr;
  }
  hipcLock(h->mutex);
  HipcServer* s = h->server;
  // A reference without a server gives null and leaves err as it was. The new reference shares the
  // server's mutex and joins its list, so the server outlives whichever reference is dropped
  // first.
  HipcServerRef* r = s ? takeServerRef() : nullptr;
  if (r) {
    r->server = s;
    r->socket = s->socket;
    r->mutex = s->mutex;
    r->port = s->port;
    r->state = 2;
    kvt_int_qtool_insqt(&s->refs, 0, r);
  }
  hipcUnlock(h->mutex);
  return r;
}

int hipc10SrvrDropRef(HipcServerRef* h, HipcError* err) {
  if (!h) {
    hipc10NullPtr("hipcSrvrDropRef", "server", F, __LINE__, err);
    return -1;
  }
  // Kept in a local because putServerRef wipes h, and the mutex still has to be unlocked
  // afterwards. It was supplied by the application, so it does not go away with the record.
  pthread_mutex_t* m = h->mutex;
  hipcLock(m);
  HipcServer* s = h->server;
  if (h->link.next) kvt_int_qtool_remqe(nullptr, 0, h);
  // The list is circular: a head whose next is itself has no references left. This is tested after
  // h is unlinked and before its record is wiped.
  bool last = s && s->refs.link.next == &s->refs.link;
  putServerRef(h);
  if (last) hipcSrvrRelease(s);
  hipcUnlock(m);
  return 1;
}

// Stops the listening but keeps the record and its references, which still have to be dropped. A
// second call finds the socket at -1 and returns -1.
int hipc10ShutdownServer(HipcServerRef* h, HipcError* err) {
  if (!h) {
    hipc10NullPtr("hipcShutdownServer", "server", F, __LINE__, err);
    return -1;
  }
  hipcLock(h->mutex);
  HipcServer* s = h->server;
  int rc = -1;
  if (s && s->socket != -1) {
    // Wakes a blocking accept() in another thread before the descriptor goes.
    ::shutdown(s->socket, SHUT_RDWR);
    close(s->socket);
    // The -1 is what a waiting hipc10SrvrRcv and the look-ups test for. It is set under the mutex,
    // so they see either an open server or a closed one.
    s->socket = -1;
    h->socket = -1;
    h->state = 0;
    rc = 0;
  }
  hipcUnlock(h->mutex);
  return rc;
}

int hipc10SrvrSetMountNak(HipcSessionRef* h, int flag, HipcError* err) {
  if (!h) {
    hipc10NullPtr("hipcSrvrSetMountNak", "socket", F, __LINE__, err);
    return -1;
  }
  // Just the lowest bit of flag counts, and the other reference flags are preserved: 3 sets the
  // bit, 2 clears it.
  h->refFlags = (h->refFlags & ~1u) | (uint32_t(flag) & 1u);
  return 1;
}

// ---------------------------------------------------------------------------
// Session references

static HipcSessionRef* newSessRefLocked(HipcSession* s, void* userPtr, HipcError* err) {
  // The session's mutex must be held, since its list of references changes here. A pooled record
  // still has to be cleared before use.
  auto* r = static_cast<HipcSessionRef*>(hipcPoolTake(HIPC_POOL_SESSION_REF));
  if (r) {
    hipcClearUserSess(r);
  } else {
    r = hipcCreateUserSess();
  }
  if (!r) {
    hipcSetError(err, nullptr, HIPC_ERR_FAILURE, 0, "<%s:%d> Could not allocate session memory", F,
                 __LINE__);
    return nullptr;
  }
  r->session = s;
  r->socket = s->socket;
  r->mutex = s->mutex;
  r->userPtr = userPtr;
  // A session in state 3 gives a reference in state 2; from any other state the reference starts
  // at 1.
  r->state = s->state == 3 ? 2 : 1;
  kvt_int_qtool_insqt(&s->refs, 0, r);
  return r;
}

HipcSessionRef* hipc10SessNewRef(HipcSessionRef* h, HipcError* err) {
  if (!h) {
    hipc10NullPtr("hipcSessNewRef", "socket", F, __LINE__, err);
    return nullptr;
  }
  hipcLock(h->mutex);
  HipcSession* s = h->session;
  HipcSessionRef* r = nullptr;
  // A session being shut down takes no new references. The test and the insertion happen under one
  // lock, so a shutdown that also takes it cannot slip in between.
  if (!s || (s->statusFlags & HIPC_STATUS_SHUTDOWN)) {
    hipcSetError(err, h, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcSessNewRef() failed due to session shutdown.", F, __LINE__);
  } else {
    r = newSessRefLocked(s, nullptr, err);
  }
  hipcUnlock(h->mutex);
  return r;
}

// Takes one reference away, and the session with it if that was the last. h must not be used after
// this call.
int hipc10SessDropRef(HipcSessionRef* h, HipcError* err) {
  if (!h) {
    hipc10NullPtr("hipcSessDropRef", "socket", F, __LINE__, err);
    return -1;
  }
  pthread_mutex_t* m = h->mutex;
  hipcLock(m);
  HipcSession* s = h->session;
  if (h->link.next) kvt_int_qtool_remqe(nullptr, 0, h);
  // Worked out before h is released, while s is known to be current. An empty circular list has
  // its head as its own successor.
  bool last = s && s->refs.link.next == &s->refs.link;
  hipcRelUserSess(h);
  if (last) {
    // The last reference: a session never shut down still holds its socket.
    if (!(s->statusFlags & HIPC_STATUS_SHUTDOWN)) hipcCloseSessFds(s);
    // Comes after the descriptors are closed, since closing them needs the session record.
    hipcRelSess(s);
  }
  hipcUnlock(m);
  return 1;
}

int hipc10ShutdownSession(HipcSessionRef* h, HipcError* err) {
  if (!h) {
    hipc10NullPtr("hipcShutdownSession", "socket", F, __LINE__, err);
    return -1;
  }
  hipcLock(h->mutex);
  // Called with the mutex held, as on the failure paths of the read code.
  hipcUserSessClose(h);
  hipcUnlock(h->mutex);
  return 1;
}

// Look-ups walk the active lists under hipcMutex. Every other path takes a
// record's mutex before hipcMutex, so waiting for a record mutex here could
// deadlock: a busy record makes the walk let go of hipcMutex and start again.
HipcServerRef* hipc10SrvrGetRef(const char* name, void* userPtr, HipcError* err) {
  if (!name) {
    hipc10NullPtr("hipcSrvrGetRef", "serverName", F, __LINE__, err);
    return nullptr;
  }
  // The number of restarts is limited, so a record that stays locked cannot hold the caller for
  // ever. Running out gives null with err unchanged, the same as finding no match.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    bool busy = false;
    hipcLockGlobal();
    for (kvt_qtool_link* l = g_hipc.activeServerList.link.next; l != &g_hipc.activeServerList.link;
         l = l->next) {
      // The cast relies on the link being the first member of the record.
      auto* s = reinterpret_cast<HipcServer*>(l);
      if (!tryLockRecord(s->mutex)) {
        busy = true;
        break;
      }
      // A server that was shut down stays listed until its last reference goes, so closed ones are
      // skipped here.
      if (s->socket != -1 && s->serviceName && strcmp(s->serviceName, name) == 0) {
        // The global lock can go first because the record's mutex is still held. hipc10SrvrDropRef
        // needs that mutex to release the server, so the record cannot disappear before the new
        // reference is on its list.
        hipcUnlockGlobal();
        HipcServerRef* r = takeServerRef();
        if (r) {
          r->server = s;
          r->socket = s->socket;
          r->mutex = s->mutex;
          r->port = s->port;
          r->state = 2;
          r->userPtr = userPtr;
          kvt_int_qtool_insqt(&s->refs, 0, r);
        } else {
          hipcSetError(err, nullptr, HIPC_ERR_FAILURE, 0,
                       "<%s:%d> Could not allocate session memory", F, __LINE__);
        }
        hipcUnlock(s->mutex);
        return r;
      }
      hipcUnlock(s->mutex);
    }
    hipcUnlockGlobal();
    // A complete walk without a match is a final answer. Only a walk cut short by a busy record is
    // repeated, from the head of the list, after yielding to let the holder finish.
    if (!busy) return nullptr;
    sched_yield();
  }
  return nullptr;
}

// Finds an open session by service name and adds a reference to it, with the same try-lock and
// restart scheme as the server look-up.
HipcSessionRef* hipc10CSessGetRef(const char* name, const char* host, void* userPtr,
                                  HipcError* err) {
  if (!name) {
    hipc10NullPtr("hipcCSessGetRef", "serverName", F, __LINE__, err);
    return nullptr;
  }
  for (int attempt = 0; attempt < 100000; ++attempt) {
    bool busy = false;
    hipcLockGlobal();
    for (kvt_qtool_link* l = g_hipc.activeSessionList.link.next;
         l != &g_hipc.activeSessionList.link; l = l->next) {
      auto* s = reinterpret_cast<HipcSession*>(l);
      if (!tryLockRecord(s->mutex)) {
        busy = true;
        break;
      }
      // A null host matches a session to any host. When a host is given, a session with no
      // recorded host name does not match.
      if (s->socket != -1 && !(s->statusFlags & HIPC_STATUS_SHUTDOWN) && s->serviceName &&
          strcmp(s->serviceName, name) == 0 &&
          (!host || (s->hostName && strcmp(s->hostName, host) == 0))) {
        hipcUnlockGlobal();
        // The record's mutex is held, as newSessRefLocked requires, and it also keeps the session
        // in place now that the global lock is gone. If no reference can be had, the search ends
        // with null instead of trying further sessions.
        HipcSessionRef* r = newSessRefLocked(s, userPtr, err);
        hipcUnlock(s->mutex);
        return r;
      }
      hipcUnlock(s->mutex);
    }
    hipcUnlockGlobal();
    if (!busy) return nullptr;
    sched_yield();
  }
  return nullptr;
}
