// Channel library core: initialisation, errors, record pools, clean-up.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <unordered_set>

#include "foundation/Plat/PlatMemory.h"
#include "wire/channel/lynxInternal.h"

// Keeps the library's global state, start-up count, locking mode and pools of reusable channel,
// server and buffer records. A channel or server record moves between a free list and an active
// list through one embedded link, so it is on at most one of them at a time. Releasing a record
// clears it before it returns to the free list, or frees it when it is not kept. Start-up and
// shut-down are serialised by their own mutex, while the lists are guarded by the global lock,
// which does something just when a locking mode was chosen. The last lynxUninitialize empties the
// pools before the session layer is cleaned up.
LynxGlobals g_lynx;

namespace {

pthread_mutex_t s_lynxStaticMutex = PTHREAD_MUTEX_INITIALIZER;
// Serialises start-up and shut-down whatever the locking mode.
std::mutex s_lynxInitMutex;

// Byte offsets of the embedded links. The queue functions work from a record's address plus this
// offset, so a list must be used with the same offset it was initialised with.
const int32_t kChanLink = int32_t(offsetof(LynxChannel, poolLink));
const int32_t kServLink = int32_t(offsetof(LynxServer, poolLink));
const int32_t kBufLink = int32_t(offsetof(LynxChannelBuffer, link));
const int32_t kAsmLink = int32_t(offsetof(LynxReassembly, link));

// Every buffer record in existence, so a pointer can be told to be one
// without reading past what the caller passed.
std::mutex s_bufferRegistryMutex;
// Callers must hold s_bufferRegistryMutex. The set is allocated once and not deleted, so it stays
// usable while static objects are destroyed at process exit.
std::unordered_set<const void*>& bufferRegistry() {
  static auto* set = new std::unordered_set<const void*>();
  return *set;
}

// Returns a zeroed, registered record that is on no list, or null when memory runs out.
LynxChannelBuffer* createBuffer() {
  auto* b = static_cast<LynxChannelBuffer*>(_lynxMalloc(sizeof(LynxChannelBuffer)));
  if (!b) return nullptr;
  memset(b, 0, sizeof *b);
  std::lock_guard<std::mutex> g(s_bufferRegistryMutex);
  bufferRegistry().insert(b);
  return b;
}

void destroyBuffer(LynxChannelBuffer* b) {
  {
    // The address leaves the registry before the memory is freed. In the other order another
    // thread could be given the same address and register it, and this erase would then remove the
    // new entry.
    std::lock_guard<std::mutex> g(s_bufferRegistryMutex);
    bufferRegistry().erase(b);
  }
  _lynxFree(b);
}

// Resets the fields to their idle values without freeing anything: owned pointers are simply
// overwritten, so they must be freed first. The mutex, the pool link and the buffer lists are left
// alone and survive recycling.
void idleChannel(LynxChannel* c) {
  c->socket = -1;
  c->previousSocket = -1;
  c->state = 0;
  c->connectionType = -1;
  c->clientIPAddress = nullptr;
  c->clientHostName = nullptr;
  c->pingTimeout = 0;
  c->majorVersion = 0;
  c->minorVersion = 0;
  c->userData = nullptr;
  c->session = nullptr;
  c->debugFlags = 0;
  c->pingFlags = 0;
  c->maxMessageSize = 0;
  c->nextFragmentId = 1;
  c->packedReadOffset = 0;
  c->heldPacked = nullptr;
  c->ownsReturned = 0;
  c->returned.length = 0;
  c->returned.data = nullptr;
  c->maxReassemblyLength = LYNX_DEFAULT_MAX_REASSEMBLY;
  c->reassemblyCount = 0;
}

LynxChannel* createChannel() {
  auto* c = static_cast<LynxChannel*>(_lynxMalloc(sizeof(LynxChannel)));
  if (!c) return nullptr;
  // Zeroing also leaves poolLink.next null, which _lynxReleaseChannel reads as not being on the
  // active list. idleChannel then sets the values that are not zero.
  memset(c, 0, sizeof *c);
  idleChannel(c);
  if (g_lynx.multiThread == 1) pthread_mutex_init(&c->mutex, nullptr);
  kvt_qtool_init(&c->activeBuffers, kBufLink);
  kvt_qtool_init(&c->idleBuffers, kBufLink);
  kvt_qtool_init(&c->reassembly, kAsmLink);
  for (int i = 0; i < LYNX_CHANNEL_BUFFERS; ++i) {
    LynxChannelBuffer* b = createBuffer();
    // A failed buffer allocation is not fatal: the channel starts with fewer idle records, and
    // _lynxNewBuffer creates more when the list is empty.
    if (b) kvt_int_qtool_insqt(&c->idleBuffers, kBufLink, b);
  }
  return c;
}

// Expects a cleared channel: it frees the idle buffer records but not active ones, reassembly data
// or names, which _lynxReleaseChannel deals with.
void destroyChannel(LynxChannel* c) {
  void* e;
  while ((e = kvt_int_qtool_takeqh(&c->idleBuffers, kBufLink)) != nullptr) {
    destroyBuffer(static_cast<LynxChannelBuffer*>(e));
  }
  if (g_lynx.multiThread == 1) pthread_mutex_destroy(&c->mutex);
  _lynxFree(c);
}

LynxServer* createServer() {
  auto* s = static_cast<LynxServer*>(_lynxMalloc(sizeof(LynxServer)));
  if (!s) return nullptr;
  memset(s, 0, sizeof *s);
  s->socket = -1;
  if (g_lynx.multiThread == 1) pthread_mutex_init(&s->mutex, nullptr);
  return s;
}

void destroyServer(LynxServer* s) {
  if (g_lynx.multiThread == 1) pthread_mutex_destroy(&s->mutex);
  // The pool mutex exists just for servers that were bound with pool locking, whatever the global
  // locking mode.
  if (s->hasPoolMutex) pthread_mutex_destroy(&s->poolMutex);
  _lynxFree(s);
}

// Empties the active lists before the free ones, since releasing an active record can put it on a
// free list that the later loops then drain. Runs without the global lock held, because the
// release functions take it themselves.
void cleanUp() {
  HipcError herr;
  void* e;
  while ((e = kvt_int_qtool_takeqh(&g_lynx.activeChannelList, kChanLink)) != nullptr) {
    auto* c = static_cast<LynxChannel*>(e);
    // A channel still open at the last uninitialise: its session goes too.
    if (c->session) {
      hipc10ShutdownSession(c->session, &herr);
      hipc10SessDropRef(c->session, &herr);
      c->session = nullptr;
    }
    // Put back on the active list so that _lynxReleaseChannel finds the record linked there and
    // unlinks it as in a normal close.
    kvt_int_qtool_insqt(&g_lynx.activeChannelList, kChanLink, c);
    _lynxReleaseChannel(c);
  }
  while ((e = kvt_int_qtool_takeqh(&g_lynx.activeServerList, kServLink)) != nullptr) {
    auto* s = static_cast<LynxServer*>(e);
    kvt_int_qtool_insqt(&g_lynx.activeServerList, kServLink, s);
    _lynxReleaseServer(s);
  }
  while ((e = kvt_int_qtool_takeqh(&g_lynx.freeChannelList, kChanLink)) != nullptr) {
    destroyChannel(static_cast<LynxChannel*>(e));
  }
  while ((e = kvt_int_qtool_takeqh(&g_lynx.freeServerList, kServLink)) != nullptr) {
    destroyServer(static_cast<LynxServer*>(e));
  }
  lynxLockGlobal();
  g_lynx.freeChannels = 0;
  g_lynx.freeServers = 0;
  g_lynx.poolBound = 0;
  lynxUnlockGlobal();
}

// Gives a cleared channel record back to the free list, or frees it when the
// list is full. A pooled record keeps at most the idle buffer records a new
// one holds, so a channel that once had many buffers out does not keep them.
void poolChannel(LynxChannel* c) {
  int32_t idle = 0;
  // The list is a ring whose head is the link inside the channel, so the walk ends on coming back
  // to it.
  for (kvt_qtool_link* l = c->idleBuffers.link.next; l != &c->idleBuffers.link; l = l->next) ++idle;
  while (idle-- > LYNX_CHANNEL_BUFFERS) {
    destroyBuffer(static_cast<LynxChannelBuffer*>(kvt_int_qtool_takeqh(&c->idleBuffers, kBufLink)));
  }
  lynxLockGlobal();
  const bool keep = g_lynx.freeChannels < g_lynx.poolBound;
  if (keep) {
    kvt_int_qtool_insqt(&g_lynx.freeChannelList, kChanLink, c);
    ++g_lynx.freeChannels;
  }
  lynxUnlockGlobal();
  // Destroying happens outside the global lock; the record is on no list by now, so nothing else
  // can reach it through the pools.
  if (!keep) destroyChannel(c);
}

// Gives a cleared server record back to the free list. While the library is
// initialised it is always kept: the shared buffer pool of the server's
// channels locks the mutex inside it, and channels accepted on the server
// may outlive it. Servers are few and do not come with the clients, so the
// list stays as long as the most servers bound at once.
void poolServer(LynxServer* s) {
  lynxLockGlobal();
  // The bound matters once initialized is 0, that is during the final clean-up, where surplus
  // servers are destroyed at once.
  const bool keep = g_lynx.freeServers < g_lynx.poolBound || g_lynx.initialized;
  if (keep) {
    kvt_int_qtool_insqt(&g_lynx.freeServerList, kServLink, s);
    ++g_lynx.freeServers;
  }
  lynxUnlockGlobal();
  if (!keep) destroyServer(s);
}

}  // namespace

// Locks for any nonzero mode, while channel locks need mode 1. The mutex is not recursive, so a
// function that takes this lock must not be called with it held. The mode must also stay the same
// between lock and unlock.
void lynxLockGlobal() {
  if (g_lynx.multiThread) pthread_mutex_lock(&s_lynxStaticMutex);
}
void lynxUnlockGlobal() {
  if (g_lynx.multiThread) pthread_mutex_unlock(&s_lynxStaticMutex);
}
void lynxLockChannel(LynxChannel* c) {
  if (g_lynx.multiThread == 1) pthread_mutex_lock(&c->mutex);
}
void lynxUnlockChannel(LynxChannel* c) {
  if (g_lynx.multiThread == 1) pthread_mutex_unlock(&c->mutex);
}

void* _lynxMalloc(size_t n) {
  // The platform allocator takes an int32_t, so a larger size would turn negative in the
  // conversion. Such requests fail like an ordinary lack of memory.
  if (n > 0x7FFFFFFF) return nullptr;
  return qmx::support::platMemoryAlloc(int32_t(n));
}
void _lynxFree(void* p) {
  if (p) qmx::support::platMemoryDealloc(p);
}

// Leaves err->text as it was; lynxErrorf sets the text as well. A null err is accepted, so callers
// need not test it.
void _lynxSetError(LynxError* err, void* channel, int code, int sysError) {
  if (!err) return;
  err->channel = channel;
  err->errorCode = code;
  err->systemError = sysError;
}

void lynxErrorf(LynxError* err, void* channel, int code, int sysError, const char* fmt, ...) {
  if (!err) return;
  _lynxSetError(err, channel, code, sysError);
  va_list ap;
  va_start(ap, fmt);
  // Text longer than the buffer is cut short and still terminated.
  vsnprintf(err->text, sizeof err->text, fmt, ap);
  va_end(ap);
}

int _lynxNullPtr(LynxError* err, const char* fn, const char* arg, int line) {
  lynxErrorf(err, nullptr, LYNX_CHAN_FAILURE, 0, "<%s:%d> %s(): %s is NULL", LYNX_SRC, line, fn,
             arg);
  return 1;
}

bool lynxCheckInit(LynxError* err, void* channel, const char* fn, int line) {
  if (g_lynx.initialized) return true;
  lynxErrorf(err, channel, LYNX_CHAN_NOT_INITIALIZED, 0, "<%s:%d> %s() LYNX not initialized.\n",
             LYNX_SRC, line, fn);
  return false;
}

// Running out of buffers becomes LYNX_CHAN_TRY_AGAIN and other error classes become
// LYNX_CHAN_FAILURE, so callers can tell a shortage that may pass from a real failure.
void _lynxErrorMapping(LynxError* err, void* channel, const HipcError* herr) {
  if (!err) return;
  err->channel = channel;
  err->systemError = herr->sysError;
  err->errorCode = herr->errorClass == HIPC_ERR_NOBUFS ? LYNX_CHAN_TRY_AGAIN : LYNX_CHAN_FAILURE;
  // Copied through "%s" so that a percent sign in the session layer's text is not taken as a
  // format.
  snprintf(err->text, sizeof err->text, "%s", herr->text);
}

// Looks the address up without reading through it, so any pointer value may be passed, including
// null.
bool lynxIsBufferRecord(const void* p) {
  std::lock_guard<std::mutex> g(s_bufferRegistryMutex);
  return bufferRegistry().count(p) != 0;
}

// Takes a pooled record or creates one outside the lock. The result is on no list, and is null
// when memory runs out.
LynxChannel* _lynxNewChannel() {
  lynxLockGlobal();
  auto* c = static_cast<LynxChannel*>(kvt_int_qtool_takeqh(&g_lynx.freeChannelList, kChanLink));
  if (c) --g_lynx.freeChannels;
  lynxUnlockGlobal();
  if (!c) c = createChannel();
  return c;
}

// Drops partly assembled messages along with their data. Also resets the count, which has to agree
// with the now empty list.
void lynxFreeReassembly(LynxChannel* c) {
  void* e;
  while ((e = kvt_int_qtool_takeqh(&c->reassembly, kAsmLink)) != nullptr) {
    auto* r = static_cast<LynxReassembly*>(e);
    _lynxFree(r->data);
    _lynxFree(r);
  }
  c->reassemblyCount = 0;
}

// Frees what the channel owns, resets it and hands it to the pool. It does not close the session,
// it just forgets the pointer, so the caller must have shut it down and dropped its reference. No
// channel lock is taken, so no other thread may still be using the channel.
void _lynxReleaseChannel(LynxChannel* c) {
  void* e;
  while ((e = kvt_int_qtool_takeqh(&c->activeBuffers, kBufLink)) != nullptr) {
    auto* b = static_cast<LynxChannelBuffer*>(e);
    // The data is freed before the record is cleaned, because cleaning clears both the flag and
    // the pointer.
    if (b->dataAllocated) _lynxFree(b->allocatedData);
    _lynxCleanBuffer(b);
    kvt_int_qtool_insqt(&c->idleBuffers, kBufLink, b);
  }
  lynxFreeReassembly(c);
  if (c->ownsReturned) _lynxFree(c->returned.data);
  _lynxFree(c->clientHostName);
  _lynxFree(c->clientIPAddress);
  idleChannel(c);
  lynxLockGlobal();
  // The record must leave the active list before poolChannel links it into the free list, as both
  // use the same link. A null next means it was not activated, for example after a failed connect.
  if (c->poolLink.next) kvt_int_qtool_remqe(&g_lynx.activeChannelList, kChanLink, c);
  lynxUnlockGlobal();
  poolChannel(c);
}

LynxServer* _lynxNewServer() {
  lynxLockGlobal();
  auto* s = static_cast<LynxServer*>(kvt_int_qtool_takeqh(&g_lynx.freeServerList, kServLink));
  if (s) --g_lynx.freeServers;
  lynxUnlockGlobal();
  if (!s) s = createServer();
  return s;
}

// Unlike a channel release this does shut down the hipc server and drop its reference. A null
// server is allowed, which lets lynxBind call it after a failed bind.
void _lynxReleaseServer(LynxServer* s) {
  HipcError herr;
  s->state = 0;
  if (s->server) {
    hipc10ShutdownServer(s->server, &herr);
    hipc10SrvrDropRef(s->server, &herr);
  }
  s->socket = -1;
  s->userData = nullptr;
  s->server = nullptr;
  lynxLockGlobal();
  if (s->poolLink.next) kvt_int_qtool_remqe(&g_lynx.activeServerList, kServLink, s);
  lynxUnlockGlobal();
  poolServer(s);
}

// The channel lock covers just the list access. The record comes back on neither of the channel's
// lists, and _lynxReleaseChannel recycles what it finds on activeBuffers.
LynxChannelBuffer* _lynxNewBuffer(LynxChannel* c) {
  lynxLockChannel(c);
  auto* b = static_cast<LynxChannelBuffer*>(kvt_int_qtool_takeqh(&c->idleBuffers, kBufLink));
  lynxUnlockChannel(c);
  if (!b) b = createBuffer();
  return b;
}

// Clears the contents but not the list link, and frees nothing: allocated data must be released
// first or its address is lost.
void _lynxCleanBuffer(LynxChannelBuffer* b) {
  b->head.length = 0;
  b->head.data = nullptr;
  b->marker = 0;
  b->sessionBuffer = nullptr;
  b->dataAllocated = 0;
  b->fragmentId = 0;
  b->bytesSent = 0;
  b->packedOffset = 0;
  b->capacity = 0;
  b->owner = nullptr;
  b->allocatedData = nullptr;
}

// May be called repeatedly, and each successful call needs a matching lynxUninitialize. The first
// call fixes the locking mode and sets up the lists; later ones add to the count and top up the
// pools.
int lynxInitialize(int32_t major, int32_t minor, uint8_t locking, LynxError* err) {
  if (major != 14) {
    lynxErrorf(err, nullptr, LYNX_CHAN_UNSUPPORTED_VERSION, 0,
               "<%s:%d> lynxInitialize() version %d.%d is not supported with this library\n",
               LYNX_SRC, __LINE__, major, minor);
    return LYNX_CHAN_UNSUPPORTED_VERSION;
  }
  // A nonzero minor version does not stop start-up; it changes just the code returned at the end.
  int result = minor != 0 ? LYNX_CHAN_INITIALIZING : LYNX_CHAN_SUCCESS;
  // Callers of any mode start together: the mode is recorded and the
  // one-time part run by one of them at a time.
  std::lock_guard<std::mutex> starting(s_lynxInitMutex);
  if (g_lynx.numInitCalls == 0 && !g_lynx.initialized) {
    g_lynx.multiThread = locking;
  } else if (g_lynx.multiThread == 0 && locking != 0) {
    lynxErrorf(err, nullptr, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxInitialize() attempting to change mutex locking from LYNX_FALSE to "
               "LYNX_TRUE\n",
               LYNX_SRC, __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  lynxLockGlobal();
  HipcError herr;
  // Called on each initialisation, to balance the hipc10Cleanup that each counted uninitialise
  // makes.
  if (hipc10Initialize(10, 10, locking, &herr) < 0) {
    _lynxErrorMapping(err, nullptr, &herr);
    lynxUnlockGlobal();
    return LYNX_CHAN_FAILURE;
  }
  if (!g_lynx.initialized) {
    hipc10EnableSolarisWorkaround(256);
    kvt_qtool_init(&g_lynx.freeChannelList, kChanLink);
    kvt_qtool_init(&g_lynx.activeChannelList, kChanLink);
    kvt_qtool_init(&g_lynx.freeServerList, kServLink);
    kvt_qtool_init(&g_lynx.activeServerList, kServLink);
    g_lynx.freeChannels = 0;
    g_lynx.freeServers = 0;
    g_lynx.poolBound = LYNX_POOL_RECORDS;
    g_lynx.initialized = 1;
  }
  ++g_lynx.numInitCalls;
  // Every call fills the free lists up to what one initialisation makes
  // ready; later calls add only what earlier users took and kept.
  const int32_t channels = LYNX_POOL_RECORDS - g_lynx.freeChannels;
  const int32_t servers = LYNX_POOL_RECORDS - g_lynx.freeServers;
  // Released before the loops because poolChannel and poolServer take this lock. A negative count,
  // possible when more servers than LYNX_POOL_RECORDS are free, just skips its loop.
  lynxUnlockGlobal();
  for (int i = 0; i < channels; ++i) {
    if (LynxChannel* c = createChannel()) poolChannel(c);
  }
  for (int i = 0; i < servers; ++i) {
    if (LynxServer* s = createServer()) poolServer(s);
  }
  return result;
}

// Undoes one lynxInitialize; the last one closes what is still open and empties the pools. A call
// without a matching start puts the count back to 0 and reports LYNX_CHAN_NOT_INITIALIZED.
int lynxUninitialize() {
  std::lock_guard<std::mutex> stopping(s_lynxInitMutex);
  lynxLockGlobal();
  --g_lynx.numInitCalls;
  if (g_lynx.numInitCalls < 0) {
    g_lynx.numInitCalls = 0;
    lynxUnlockGlobal();
    return LYNX_CHAN_NOT_INITIALIZED;
  }
  if (g_lynx.numInitCalls == 0 && g_lynx.initialized) {
    // Cleared before clean-up, so new calls fail lynxCheckInit and poolServer stops keeping
    // servers beyond the bound.
    g_lynx.initialized = 0;
    lynxUnlockGlobal();
    // Channels and servers go first: they hold session-layer records that
    // its own clean-up then frees.
    cleanUp();
    hipc10Cleanup();
    // Reset last: clean-up still needs the mode to take the global lock and to know which record
    // mutexes to destroy.
    g_lynx.multiThread = 0;
    return LYNX_CHAN_SUCCESS;
  }
  hipc10Cleanup();
  lynxUnlockGlobal();
  return LYNX_CHAN_SUCCESS;
}

// Sets the message dump hooks and the session-layer ones in one call. A message hook already set
// can't be replaced directly: it must first be cleared by passing null. If either is refused,
// neither message hook changes, but the session-layer hooks are still attempted.
int lynxSetDebugFunctions(HipcDumpFunc sessIn, HipcDumpFunc sessOut, LynxDumpFunc msgIn,
                          LynxDumpFunc msgOut, LynxError* err) {
  lynxLockGlobal();
  int rc = 0;
  bool refused = (msgIn && g_lynx.dumpIn) || (msgOut && g_lynx.dumpOut);
  if (refused) {
    lynxErrorf(err, nullptr, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxSetDebugFunctions() Cannot change Lynx dump functions.\n", LYNX_SRC,
               __LINE__);
    rc = -1;
  } else {
    g_lynx.dumpIn = msgIn;
    g_lynx.dumpOut = msgOut;
  }
  if (hipc10SetDbgFuncs(sessIn, sessOut, nullptr) < 0) {
    lynxErrorf(err, nullptr, LYNX_CHAN_FAILURE, 0,
               refused ? "<%s:%d> lynxSetDebugFunctions() Cannot change Lynx and IPC dump "
                         "functions.\n"
                       : "<%s:%d> lynxSetDebugFunctions() Cannot change IPC dump functions.\n",
               LYNX_SRC, __LINE__);
    rc = -1;
  }
  lynxUnlockGlobal();
  return rc;
}

int lynxClearBindOpts(LynxBindOptions* o) {
  if (!o) return 0;
  // The pool lock choice survives the reset. It is read before the memset, so the caller must have
  // given the field a value before calling.
  uint8_t lock = o->bufferPoolLock;
  memset(o, 0, sizeof *o);
  o->bufferPoolLock = lock;
  o->clientToServerPings = 1;
  o->serverToClientPings = 1;
  o->pingTimeout = 60;
  o->minPingTimeout = 20;
  o->maxFragmentLength = 6144;
  o->maxOutputBuffers = 5;
  o->guaranteedOutputBuffers = 5;
  o->numInputBuffers = 5;
  return 0;
}

// Fills in the defaults; fields left at zero mean not given, such as a reassembly limit of 0, for
// which lynxConnect uses LYNX_DEFAULT_MAX_REASSEMBLY.
int lynxClearConnectOpts(LynxConnectOptions* o) {
  if (!o) return 0;
  memset(o, 0, sizeof *o);
  o->pingTimeout = 60;
  o->guaranteedOutputBuffers = 5;
  o->numInputBuffers = 5;
  return 0;
}

// Accepting is the default: with nakMount at 0, lynxAccept does not set the refusal flag.
int lynxClearAcceptOpts(LynxAcceptOptions* o) {
  if (o) o->nakMount = 0;
  return 0;
}
