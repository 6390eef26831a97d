// Session layer start-up and clean-up, function tables, options, errors and
// the record pools.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>

#include "foundation/Plat/PlatSignal.h"
#include "wire/hipc/hipcInternal.h"

HipcGlobals g_hipc = {0,       0,  0,       PTHREAD_MUTEX_INITIALIZER,
                      {},      {}, {},      {},
                      {},      {}, 0,       6,
                      nullptr, 0,  nullptr, nullptr,
                      nullptr, 0,  0,       {},
                      {}};
HipcTransFuncs transFuncs[3];
HipcCompFuncs compressFuncs[2];
HipcVersionInfo hipc10Ver = {19, 5, 3, 0};
HipcVersionInfo hipc11Ver = {20, 6, 3, 0};
HipcVersionInfo hipc11WinInetVer = {20, 6, 9, 2};
const HipcCompressionRow hipccompressions[2] = {{0, 0x00, 0}, {0, 0x01, 1}};

namespace {

// Written by the option call of any session, read by every writer: one word
// shared without a lock would be a data race, so it is atomic.
std::atomic<int32_t> s_highWater{6000};

const uint8_t kDefaultFlushOrder[] = {0, 1, 0, 2, 0, 1, 0xFF};

// Serialises start-up and clean-up whatever the locking flag.
std::mutex s_hipcInitMutex;

}  // namespace

int32_t hipcHighWater() { return s_highWater.load(std::memory_order_relaxed); }
void hipcSetHighWater(int32_t v) { s_highWater.store(v, std::memory_order_relaxed); }

// The input pool is shared by every session and does no locking of its own.
kvt_cbuffer* hipcInputAlloc(int32_t size) {
  hipcLockGlobal();
  kvt_cbuffer* b = kvt_smplcAllocMsg(g_hipc.gblInputBufs, size);
  hipcUnlockGlobal();
  return b;
}
kvt_cbuffer* hipcInputDup(kvt_cbuffer* b) {
  hipcLockGlobal();
  kvt_cbuffer* d = kvt_smplcDupMsg(g_hipc.gblInputBufs, b);
  hipcUnlockGlobal();
  return d;
}
void hipcInputFree(kvt_cbuffer* b) {
  hipcLockGlobal();
  kvt_smplcFreeMsg(b);
  hipcUnlockGlobal();
}

namespace {

kvt_qtool_head* poolList(HipcPool pool) {
  switch (pool) {
    case HIPC_POOL_SERVER:
      return &g_hipc.freeServerList;
    case HIPC_POOL_SERVER_REF:
      return &g_hipc.freeUserServerList;
    case HIPC_POOL_SESSION:
      return &g_hipc.freeSessionList;
    case HIPC_POOL_SESSION_REF:
      break;
  }
  return &g_hipc.freeUserSessionList;
}

}  // namespace

void* hipcPoolTake(HipcPool pool) {
  hipcLockGlobal();
  void* r = kvt_int_qtool_takeqh(poolList(pool), 0);
  if (r) --g_hipc.freeCount[pool];
  hipcUnlockGlobal();
  return r;
}

void hipcPoolGive(HipcPool pool, void* record) {
  if (!record) return;
  hipcLockGlobal();
  // A listening server's record is always kept while the layer is
  // initialised: sessions it accepted read it during their handshake, which
  // may still run after the server is closed. Servers are few and do not
  // come with the clients, so that list stays as long as the most servers
  // open at once. Outside an initialisation (after the last clean-up) the
  // bound is 0 and a record released late is freed rather than left on a
  // list that the next start-up empties.
  const bool keep = g_hipc.freeCount[pool] < g_hipc.poolBound[pool] ||
                    (pool == HIPC_POOL_SERVER && g_hipc.initialized);
  if (keep) {
    kvt_int_qtool_insqt(poolList(pool), 0, record);
    ++g_hipc.freeCount[pool];
  }
  hipcUnlockGlobal();
  if (!keep) hipc10free(record);
}

void hipcLockGlobal() {
  if (g_hipc.multiThreaded) pthread_mutex_lock(&g_hipc.mutex);
}
void hipcUnlockGlobal() {
  if (g_hipc.multiThreaded) pthread_mutex_unlock(&g_hipc.mutex);
}

// ---------------------------------------------------------------------------
// Errors

void hipcSetError(HipcError* err, void* handle, int cls, int sysError, const char* fmt, ...) {
  if (!err) return;
  err->channel = handle;
  err->errorClass = cls;
  err->sysError = sysError;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err->text, sizeof err->text, fmt, ap);
  va_end(ap);
}

void hipcAppendError(HipcError* err, const char* fmt, ...) {
  if (!err) return;
  size_t n = strnlen(err->text, sizeof err->text);
  if (n >= sizeof err->text - 1) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err->text + n, sizeof err->text - n, fmt, ap);
  va_end(ap);
}

int hipc10NullPtr(const char* fn, const char* arg, const char* file, int line, HipcError* err) {
  hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0, "<%s:%d> %s(): %s is NULL", file, line, fn, arg);
  return 1;
}

HipcError* setHipc10Error(HipcError* err, void* handle, int cls, int sysError) {
  if (err) {
    err->channel = handle;
    err->errorClass = cls;
    err->sysError = sysError;
  }
  return err;
}

// ---------------------------------------------------------------------------
// Tables

int hipc10SetTransFunc(int index, const HipcTransFuncs* funcs) {
  if (index < 0 || index > 2 || !funcs) return -1;
  transFuncs[index] = *funcs;
  return 1;
}

int hipc10SetCompFunc(int type, const HipcCompFuncs* funcs) {
  if (type < 0 || type > 1 || !funcs) return -1;
  compressFuncs[type] = *funcs;
  return 1;
}

static void hipcInitZlibComp() {
  HipcCompFuncs f = {zlibCompInit,  zlibDecompInit, zlibCompEnd,
                     zlibDecompEnd, zlibcompress,   zlibdecompress};
  hipc10SetCompFunc(1, &f);
}

int hipc10SetDbgFuncs(HipcDumpFunc in, HipcDumpFunc out, HipcDumpFunc text) {
  hipcLockGlobal();
  if ((in && g_hipc.dumpIn) || (out && g_hipc.dumpOut) || (text && g_hipc.dumpText)) {
    hipcUnlockGlobal();
    return -1;
  }
  g_hipc.dumpIn = in;
  g_hipc.dumpOut = out;
  g_hipc.dumpText = text;
  hipcUnlockGlobal();
  return 0;
}

// ---------------------------------------------------------------------------
// Options

int initHipc10SbindOpts(HipcSbindOpts* o) {
  if (!o) return -1;
  memset(o, 0, sizeof *o);
  o->version = HIPC_OPTS_VERSION;
  o->compressionLevel = -1;
  return 1;
}

int initHipc10SRecvOpts(HipcSRecvOpts* o) {
  if (!o) return -1;
  memset(o, 0, sizeof *o);
  o->version = HIPC_OPTS_VERSION;
  return 1;
}

int initHipc10CbindOpts(HipcCbindOpts* o) {
  if (!o) return -1;
  memset(o, 0, sizeof *o);
  o->version = HIPC_OPTS_VERSION;
  return 1;
}

// ---------------------------------------------------------------------------
// Low-descriptor workaround and socket modes

void hipc10EnableSolarisWorkaround(int lowFd) {
  g_hipc.lowFd = lowFd;
  g_hipc.lowFdWorkaround = 1;
}
void hipc10DisableSolarisWorkaround() { g_hipc.lowFdWorkaround = 0; }
int hipcIsDuplicatingSolarisFd() { return g_hipc.lowFdWorkaround; }

int hipcDuplicateSolarisFd(int fd) {
  if (!g_hipc.lowFdWorkaround || fd < 0 || fd >= g_hipc.lowFd) return fd;
  int d = fcntl(fd, F_DUPFD_CLOEXEC, g_hipc.lowFd);
  if (d < 0) return fd;
  close(fd);
  return d;
}

int hipcSessSetMode(int fd, int blocking, int tcpNoDelay, HipcError* err, int line) {
  const HipcSockOpt steps[3] = {{1, blocking ? 1 : 0}, {6, 1}, {7, 1}};
  for (int i = 0; i < (tcpNoDelay ? 3 : 2); ++i) {
    if (hipc10SockOpts(fd, &steps[i]) < 0) {
      int e = errno;
      hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, e, "<%s:%d> hipcSockOpts(%d,%d) failed (%d)",
                   HIPC_SRC_SRVR, line, steps[i].code, steps[i].value, e);
      return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Start-up and clean-up

int hipc10Initialize(int numServers, int numSessions, int locking, HipcError* err) {
  // Callers with and without locking start together: the flag is set and
  // the one-time part run by one of them at a time.
  std::lock_guard<std::mutex> starting(s_hipcInitMutex);
  // Set once: sessions of other threads read the flag without the lock, so a
  // later initialisation must not write it again.
  if (locking && !g_hipc.multiThreaded) g_hipc.multiThreaded = 1;
  hipcLockGlobal();
  if (!g_hipc.initialized) {
    kvt_qtool_init(&g_hipc.freeServerList, 0);
    kvt_qtool_init(&g_hipc.activeServerList, 0);
    kvt_qtool_init(&g_hipc.freeUserServerList, 0);
    kvt_qtool_init(&g_hipc.freeSessionList, 0);
    kvt_qtool_init(&g_hipc.activeSessionList, 0);
    kvt_qtool_init(&g_hipc.freeUserSessionList, 0);
    hipc10Ver = HipcVersionInfo{19, 5, 3, 0};
    hipc11Ver = HipcVersionInfo{20, 6, 3, 0};
    hipc11WinInetVer = HipcVersionInfo{20, 6, 9, 2};
    memset(transFuncs, 0, sizeof transFuncs);
    hipc10SetSockFuncs();
    g_hipc.compressionBitmap = 0;
    for (const HipcCompressionRow& r : hipccompressions) {
      if (r.byteIndex == 0) g_hipc.compressionBitmap |= r.mask;
    }
    memset(compressFuncs, 0, sizeof compressFuncs);
    hipcInitZlibComp();
    g_hipc.protocolNumber = hipc10ProtocolNum("tcp");
    g_hipc.gblInputBufs = kvt_smplcAllocatePool(g_hipc.multiThreaded ? &g_hipc.mutex : nullptr);
    if (!g_hipc.gblInputBufs) {
      hipcSetError(err, nullptr, HIPC_ERR_FAILURE, 0, "<%s:%d> kvt_smplcAllocatePool() failed.\n",
                   HIPC_SRC_SRVR, __LINE__);
      hipcUnlockGlobal();
      return -1;
    }
    kvt_socket_startup(nullptr);
    if (!kvt_set_sig_handler(SIGPIPE, SIG_IGN, nullptr, 0)) {
      int e = errno;
      hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, e,
                   "<%s:%d> hipcInitialize() failed. Signal function call (SIGPIPE) failed (%d)",
                   HIPC_SRC_SRVR, __LINE__, e);
      kvt_smplcDropRef(g_hipc.gblInputBufs);
      g_hipc.gblInputBufs = nullptr;
      kvt_socket_shutdown();
      hipcUnlockGlobal();
      return -1;
    }
    if (!kvt_set_sig_handler(SIGURG, SIG_IGN, nullptr, 0)) {
      int e = errno;
      hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, e,
                   "<%s:%d> hipcInitialize() failed. Signal function call (SIGURG) failed (%d)",
                   HIPC_SRC_SRVR, __LINE__, e);
      kvt_smplcDropRef(g_hipc.gblInputBufs);
      g_hipc.gblInputBufs = nullptr;
      kvt_socket_shutdown();
      hipcUnlockGlobal();
      return -1;
    }
    g_hipc.initialized = 1;
  }
  ++g_hipc.numInitCalls;
  // Pre-allocation: every call fills the free lists up to the counts it asks
  // for, so one initialisation finds them as it asked and later ones add
  // only what the earlier users took and kept. A failed allocation is
  // skipped.
  const int32_t want[4] = {numServers, numServers, numSessions, numSessions};
  int32_t add[4];
  for (int p = 0; p < 4; ++p) {
    if (want[p] > g_hipc.poolBound[p]) g_hipc.poolBound[p] = want[p];
    add[p] = want[p] - g_hipc.freeCount[p];
  }
  hipcUnlockGlobal();
  for (int i = 0; i < add[HIPC_POOL_SERVER]; ++i) {
    auto* s = static_cast<HipcServer*>(hipc10malloc(int32_t(sizeof(HipcServer))));
    if (!s) continue;
    memset(s, 0, sizeof *s);
    kvt_qtool_init(&s->refs, 0);
    hipcPoolGive(HIPC_POOL_SERVER, s);
  }
  for (int i = 0; i < add[HIPC_POOL_SERVER_REF]; ++i) {
    auto* r = static_cast<HipcServerRef*>(hipc10malloc(int32_t(sizeof(HipcServerRef))));
    if (!r) continue;
    memset(r, 0, sizeof *r);
    r->socket = -1;
    hipcPoolGive(HIPC_POOL_SERVER_REF, r);
  }
  for (int i = 0; i < add[HIPC_POOL_SESSION]; ++i)
    hipcPoolGive(HIPC_POOL_SESSION, hipcCreateSess());
  for (int i = 0; i < add[HIPC_POOL_SESSION_REF]; ++i) {
    hipcPoolGive(HIPC_POOL_SESSION_REF, hipcCreateUserSess());
  }
  return 1;
}

int hipc10Cleanup() {
  std::lock_guard<std::mutex> stopping(s_hipcInitMutex);
  hipcLockGlobal();
  if (g_hipc.numInitCalls <= 0) {
    hipcUnlockGlobal();
    return -1;
  }
  --g_hipc.numInitCalls;
  if (g_hipc.numInitCalls > 0 || !g_hipc.initialized) {
    hipcUnlockGlobal();
    return 1;
  }
  void* e;
  while ((e = kvt_int_qtool_takeqh(&g_hipc.freeServerList, 0)) != nullptr) hipc10free(e);
  while ((e = kvt_int_qtool_takeqh(&g_hipc.freeUserServerList, 0)) != nullptr) hipc10free(e);
  while ((e = kvt_int_qtool_takeqh(&g_hipc.freeSessionList, 0)) != nullptr) hipc10free(e);
  while ((e = kvt_int_qtool_takeqh(&g_hipc.freeUserSessionList, 0)) != nullptr) hipc10free(e);
  for (int p = 0; p < 4; ++p) {
    g_hipc.freeCount[p] = 0;
    g_hipc.poolBound[p] = 0;
  }
  if (g_hipc.gblInputBufs) {
    kvt_smplcDropRef(g_hipc.gblInputBufs);
    g_hipc.gblInputBufs = nullptr;
  }
  kvt_socket_shutdown();
  g_hipc.initialized = 0;
  hipcUnlockGlobal();
  return 1;
}

// ---------------------------------------------------------------------------
// Session records

void hipcResetPriority(HipcSession* s) {
  s->writePriority = -1;
  s->flushPriority = -1;
  memset(s->flushOrder, 0, sizeof s->flushOrder);
  memcpy(s->flushOrder, kDefaultFlushOrder, sizeof kDefaultFlushOrder);
  s->flushIndex = 0;
}

void hipcInitSessFields(HipcSession* s) {
  int32_t id = s->sessionId;
  memset(s, 0, sizeof *s);
  s->sessionId = id;
  s->socket = -1;
  s->handoverFd = -1;
  s->compressionLevel = 6;
  s->compressionThreshold = 30;
  kvt_qtool_init(&s->refs, 0);
  for (HipcPriorityBlock& b : s->prio) kvt_qtool_init(&b.queue, 0);
  hipcResetPriority(s);
  s->pipeReadFd = -1;
  s->pipeWriteFd = -1;
  s->transport = &transFuncs[0];
}

namespace {

// A session's id names it at offsets 3-6 of the client's later tunnel
// headers, the bytes where the server's first read looks for a connection
// request's version (hipc10ProcessHdr): 19 or 20 there is read as a request,
// 0 as a new session. No session gets one of those, and the counter comes
// round from its largest value to 1 rather than overflow. A record keeps
// its id when it is used again, so this is the only place ids come from.
int32_t nextSessionId(int32_t last) {
  int32_t id = last;
  do {
    id = (id <= 0 || id == INT32_MAX) ? 1 : id + 1;
  } while (id == HIPC_CONN_VERSION_10 || id == HIPC_CONN_VERSION_11);
  return id;
}

}  // namespace

HipcSession* hipcCreateSess() {
  auto* s = static_cast<HipcSession*>(hipc10malloc(int32_t(sizeof(HipcSession))));
  if (!s) return nullptr;
  s->sessionId = 0;
  hipcInitSessFields(s);
  hipcLockGlobal();
  g_hipc.sessionIdCounter = nextSessionId(g_hipc.sessionIdCounter);
  s->sessionId = g_hipc.sessionIdCounter;
  hipcUnlockGlobal();
  return s;
}

void hipcSetSessionIdCounter(int32_t last) {
  hipcLockGlobal();
  g_hipc.sessionIdCounter = last;
  void* e;
  while ((e = kvt_int_qtool_takeqh(&g_hipc.freeSessionList, 0)) != nullptr) {
    --g_hipc.freeCount[HIPC_POOL_SESSION];
    hipc10free(e);
  }
  hipcUnlockGlobal();
}

void hipcClearUserSess(HipcSessionRef* r) {
  memset(r, 0, sizeof *r);
  r->socket = -1;
  r->oldSocket = -1;
  r->connectionType = -1;
}

HipcSessionRef* hipcCreateUserSess() {
  auto* r = static_cast<HipcSessionRef*>(hipc10malloc(int32_t(sizeof(HipcSessionRef))));
  if (r) hipcClearUserSess(r);
  return r;
}

HipcSessionRef* hipcNewSessionPair() {
  auto* r = static_cast<HipcSessionRef*>(hipcPoolTake(HIPC_POOL_SESSION_REF));
  auto* s = static_cast<HipcSession*>(hipcPoolTake(HIPC_POOL_SESSION));
  if (!r) r = hipcCreateUserSess();
  if (!s) s = hipcCreateSess();
  if (!r || !s) {
    hipcPoolGive(HIPC_POOL_SESSION_REF, r);
    hipcPoolGive(HIPC_POOL_SESSION, s);
    return nullptr;
  }
  r->session = s;
  return r;
}

void hipcActivateSession(HipcSessionRef* ref) {
  HipcSession* s = ref->session;
  kvt_int_qtool_insqt(&s->refs, 0, ref);
  hipcLockGlobal();
  kvt_int_qtool_insqt(&g_hipc.activeSessionList, 0, s);
  hipcUnlockGlobal();
}

void hipcRelUserSess(HipcSessionRef* r) {
  if (r->link.next) kvt_int_qtool_remqe(nullptr, 0, r);
  hipc10free(r->peerHostName);
  hipc10free(r->peerAddress);
  hipcClearUserSess(r);
  hipcPoolGive(HIPC_POOL_SESSION_REF, r);
}

void hipcRelSess(HipcSession* s) {
  hipcLockGlobal();
  if (s->link.next) kvt_int_qtool_remqe(&g_hipc.activeSessionList, 0, s);
  hipcUnlockGlobal();
  if (s->inputBuffer) hipcInputFree(s->inputBuffer);
  if (s->currentMsg) hipcInputFree(s->currentMsg);
  if (s->decompressBuffer) hipcInputFree(s->decompressBuffer);
  hipcFreeQueued(s);
  if (s->outputPool) kvt_dfltcDropRef(s->outputPool);
  if (s->compressor && s->outCompression && s->outCompression->compEnd) {
    s->outCompression->compEnd(s->compressor);
  }
  if (s->decompressor && s->inCompression && s->inCompression->decompEnd) {
    s->inCompression->decompEnd(s->decompressor);
  }
  hipc10free(s->hostName);
  hipc10free(s->transportArg);
  hipc10free(s->serviceName);
  hipc10free(s->objectName);
  hipc10free(s->proxyText1);
  hipc10free(s->proxyText2);
  if (s->pipeOpen) {
    close(s->pipeReadFd);
    close(s->pipeWriteFd);
    kvt_socket_shutdown();
  }
  hipcDeleteCallbacks(s);
  if (s->transientConn) {
    hipcCloseTransientSess(s->transientConn, s->transport);
    hipc10free(s->transientConn);
  }
  hipcInitSessFields(s);
  hipcPoolGive(HIPC_POOL_SESSION, s);
}

// ---------------------------------------------------------------------------
// The close procedure

void hipcCloseSessFds(HipcSession* s) {
  bool keep = s->tunnelRole == 7;  // handed over: the descriptors live on elsewhere
  HipcTransHandle own = s->transportConn;
  int handedOver = s->handoverFd;
  if (s->handoverFd != -1 && !(s->statusFlags & HIPC_STATUS_RELEASED)) {
    if (!keep) close(s->handoverFd);
    s->handoverFd = -1;
    s->statusFlags |= HIPC_STATUS_RELEASED;
  }
  if (s->socket != -1 && !(s->statusFlags & HIPC_STATUS_RELEASED)) {
    if (!keep && s->transportConn && s->transport->shutdown) {
      s->transport->shutdown(s->transportConn);
    } else if (!keep && !s->transportConn) {
      close(s->socket);
    }
    s->transportConn = 0;
    s->socket = -1;
    s->statusFlags |= HIPC_STATUS_RELEASED;
  }
  for (HipcTransHandle* t : {&s->tunnelConn1, &s->tunnelConn2}) {
    if (*t) {
      // A tunnel connection that is the session's own socket went above.
      // The handed-over descriptor may also be a tunnel connection: closed once.
      if (!keep && s->transport->shutdown && *t != own && hipcTransFd(*t) != handedOver) {
        s->transport->shutdown(*t);
      }
      *t = 0;
    }
  }
  s->statusFlags |= HIPC_STATUS_SHUTDOWN;
}

void hipcUserSessClose(HipcSessionRef* ref) {
  HipcSession* s = ref->session;
  if (s) hipcCloseSessFds(s);
  if (ref->state != 0) ref->state = 0;
}

int hipc10SessFail(HipcSessionRef* ref, HipcError* err, int cls, int sysError) {
  setHipc10Error(err, ref, cls, sysError);
  hipcUserSessClose(ref);
  return ref->session ? ref->session->statusFlags : 0;
}
