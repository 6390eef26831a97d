// Channels and servers: bind, accept, connect, handshake, close, options.
#include <stdlib.h>
#include <string.h>

#include "wire/channel/lynxInternal.h"

namespace {

// Turns caller option structs into session-layer (hipc) requests and wraps each resulting server
// or session in a pooled record. The record is taken from the pool before the hipc call, because
// its address and mutex are handed to that call, and goes back to the pool if the call fails.
// Bound servers and opened channels join the active lists in g_lynx, which final clean-up walks.
// An accepted or non-blocking channel is then driven through lynxInitChannel until it reports
// success, and that success makes it active. Session-layer errors reach the caller's LynxError
// through _lynxErrorMapping.
const int32_t kChanLink = int32_t(offsetof(LynxChannel, poolLink));
const int32_t kServLink = int32_t(offsetof(LynxServer, poolLink));

// Gives the channel its own copy, to be freed with _lynxFree. A null source and a failed
// allocation both give null, so a null result does not tell them apart.
char* dupText(const char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  auto* d = static_cast<char*>(_lynxMalloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

// Called last in accept and connect, once the fields are filled in, so the active list does not
// hold half-built channels. _lynxReleaseChannel undoes it.
void activate(LynxChannel* c) {
  lynxLockGlobal();
  kvt_int_qtool_insqt(&g_lynx.activeChannelList, kChanLink, c);
  lynxUnlockGlobal();
}

}  // namespace

// Reads through c->session without a test, so the session must already be attached. The values are
// snapshots: accept takes them early, and lynxInitChannel takes them again when the handshake ends
// because negotiation can change them.
void lynxCopySessionFacts(LynxChannel* c) {
  HipcSessionRef* h = c->session;
  c->pingFlags = h->pingFlags;
  c->pingTimeout = h->pingTimeout;
  c->majorVersion = h->majorVersion;
  c->minorVersion = h->minorVersion;
  c->connectionType = h->connectionType;
}

// Returns 0, or -1 with err already filled in, so callers add no message of their own. The size
// stored is the session's full fragment size; lynxGetChannelInfo reports two bytes less.
int lynxReadSessInfo(LynxChannel* c, LynxError* err) {
  HipcSessInfo info;
  HipcError herr;
  if (hipc10SessInfo(c->session, &info, &herr) < 0) {
    _lynxErrorMapping(err, c, &herr);
    return -1;
  }
  c->maxMessageSize = info.maxFragmentSize;
  return 0;
}

// Checks and clamps the options, takes a server record, creates the shared buffer pool, binds, and
// then publishes the server on the active list. Each failure after the record is taken gives it
// back through _lynxReleaseServer, which copes with a server that has no hipc reference yet.
LynxServer* lynxBind(LynxBindOptions* o, LynxError* err) {
  if (!lynxCheckInit(err, nullptr, "lynxBind", __LINE__)) return nullptr;
  if (!o) {
    _lynxNullPtr(err, "lynxBind", "opts", __LINE__);
    return nullptr;
  }
  HipcSbindOpts h;
  initHipc10SbindOpts(&h);
  h.serviceName = o->serviceName;
  h.interfaceName = o->interfaceName;
  h.compressionType = int32_t(o->compressionType);
  // Level and the impose flag are passed on just when a compression type is chosen; with type 0
  // they are ignored. Impose is read from the lowest bit alone.
  if (o->compressionType > 0) {
    h.compressionLevel = int32_t(o->compressionLevel);
    if (o->imposeCompression & 1) h.flags |= HIPC_SBIND_IMPOSE_COMPRESSION;
  }
  if (o->serverBlocking) h.flags |= HIPC_SBIND_BLOCKING_SERVER;
  if (o->channelBlocking) h.flags |= HIPC_SBIND_BLOCKING_SESSIONS;
  if (o->tcpNoDelay) h.flags |= HIPC_SBIND_TCP_NODELAY;
  if (o->sslTunnel) h.flags |= HIPC_SBIND_SSL;
  h.serverToClientPings = o->serverToClientPings ? 1 : 0;
  h.clientToServerPings = o->clientToServerPings ? 1 : 0;
  // With pings enabled in either direction, a timeout of 0 is raised to 1 below; with both
  // directions off, 0 may stay 0.
  bool pings = h.serverToClientPings || h.clientToServerPings;
  uint32_t minPing;
  if (o->minPingTimeout >= 1 && o->minPingTimeout <= 255) {
    minPing = o->minPingTimeout;
  } else if (o->minPingTimeout == 0 && pings) {
    minPing = 1;
  } else {
    minPing = o->pingTimeout > 255 ? 255 : 0;
  }
  uint32_t ping;
  // A timeout in range is accepted as long as it is not below the minimum. With 60 and a minimum
  // of 20 it stays 60; with 10 and a minimum of 20 it falls through to the last branch and becomes
  // 20; 300 is capped at 255.
  if (o->pingTimeout >= 1 && o->pingTimeout <= 255 && o->pingTimeout >= minPing) {
    ping = o->pingTimeout;
  } else if (o->pingTimeout > 255) {
    ping = 255;
  } else if (o->pingTimeout == 0 && pings) {
    ping = 1;
  } else {
    ping = minPing;
  }
  h.minPingTimeout = int32_t(minPing);
  h.pingTimeout = int32_t(ping);
  h.majorVersion = 14;
  h.minorVersion = 0;
  // A length outside 21 to 65535 is replaced by 6144, not clamped to the nearer limit: 20 and
  // 70000 both give 6144.
  h.maxMsgSize = (o->maxFragmentLength >= 21 && o->maxFragmentLength <= 65535)
                     ? int32_t(o->maxFragmentLength)
                     : 6144;
  // The maximum can't be below the guaranteed count, so the larger of the two is used: a maximum
  // of 3 with 5 guaranteed gives 5.
  h.maxOutputBufs =
      int32_t(o->maxOutputBuffers > o->guaranteedOutputBuffers ? o->maxOutputBuffers
                                                               : o->guaranteedOutputBuffers);
  h.guaranteedOutputBufs = int32_t(o->guaranteedOutputBuffers);
  h.numInputBufs = int32_t(o->numInputBuffers);
  h.reservedCount = 20;
  LynxServer* s = _lynxNewServer();
  if (!s) {
    lynxErrorf(err, nullptr, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxBind() could not allocate memory for new server\n", LYNX_SRC, __LINE__);
    return nullptr;
  }
  pthread_mutex_t* poolMutex = nullptr;
  if (o->bufferPoolLock) {
    // A record from the free list may still carry a pool mutex from an earlier bind. It is kept
    // and reused, since initialising a live pthread mutex again is undefined.
    if (!s->hasPoolMutex) {
      pthread_mutex_init(&s->poolMutex, nullptr);
      s->hasPoolMutex = 1;
    }
    poolMutex = &s->poolMutex;
  }
  // Turns a size in bytes into a count of buffers, each taking the message size plus 11 bytes,
  // rounded down plus one so that it is at least 1. With the default 1048576 bytes and 6144-byte
  // messages that is 1048576 / 6155 = 170, plus 1, so 171 buffers.
  h.sharedPool = hipc10CreatePool(
      int32_t(o->bufferPoolSize == 0 ? 1048576 : o->bufferPoolSize) / (h.maxMsgSize + 11) + 1,
      poolMutex);
  if (!h.sharedPool) {
    lynxErrorf(err, nullptr, LYNX_CHAN_TRY_AGAIN, 0,
               "<%s:%d> lynxBind() Unable to create buffer pool.\n", LYNX_SRC, __LINE__);
    _lynxReleaseServer(s);
    return nullptr;
  }
  // The record's mutex is initialised in locking mode 1 alone, so it must not be handed over in
  // any other mode.
  if (g_lynx.multiThread == 1) h.mutex = &s->mutex;
  h.userPtr = s;
  HipcError herr;
  HipcServerRef* r = hipc10SBind(&h, &herr);
  // The server holds its own reference on the shared pool.
  kvt_dfltcDropRef(h.sharedPool);
  // This function's pool reference is already dropped on both outcomes, so the failure path has
  // just the server record to return.
  if (!r) {
    _lynxErrorMapping(err, nullptr, &herr);
    _lynxReleaseServer(s);
    return nullptr;
  }
  s->server = r;
  s->socket = r->socket;
  s->port = uint16_t(r->port);
  s->userData = o->userData;
  s->state = 2;
  s->maxReassemblyLength =
      o->maxReassemblyLength ? o->maxReassemblyLength : uint32_t(LYNX_DEFAULT_MAX_REASSEMBLY);
  // The record goes on the list when its fields are complete, as clean-up may later take it from
  // there.
  lynxLockGlobal();
  kvt_int_qtool_insqt(&g_lynx.activeServerList, kServLink, s);
  lynxUnlockGlobal();
  return s;
}

// Takes one pending connection from the server and returns a channel whose handshake is still to
// be finished with lynxInitChannel. The accept options may be null, which means no refusal is
// requested. The channel inherits the user data and reassembly limit the server has at this
// moment; later changes to the server's fields do not reach it.
LynxChannel* lynxAccept(LynxServer* server, LynxAcceptOptions* o, LynxError* err) {
  if (!lynxCheckInit(err, server, "lynxAccept", __LINE__)) return nullptr;
  if (!server) {
    _lynxNullPtr(err, "lynxAccept", "srvr", __LINE__);
    return nullptr;
  }
  HipcSRecvOpts h;
  initHipc10SRecvOpts(&h);
  if (o && o->nakMount) h.flags |= 1;
  LynxChannel* c = _lynxNewChannel();
  if (!c) {
    lynxErrorf(err, server, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxAccept() could not allocate memory for new channel\n", LYNX_SRC,
               __LINE__);
    return nullptr;
  }
  if (g_lynx.multiThread == 1) h.mutex = &c->mutex;
  h.userPtr = c;
  HipcError herr;
  HipcSessionRef* r = hipc10SrvrRcv(server->server, &h, &herr);
  if (!r) {
    _lynxErrorMapping(err, server, &herr);
    // No session is attached yet, so giving the record back is the whole clean-up.
    _lynxReleaseChannel(c);
    return nullptr;
  }
  c->session = r;
  c->socket = r->socket;
  c->state = r->state;
  c->userData = server->userData;
  c->maxReassemblyLength = server->maxReassemblyLength;
  lynxCopySessionFacts(c);
  activate(c);
  return c;
}

// Shuts the server down and returns its record to the pool, so the pointer must not be used
// afterwards. Channels accepted on it are separate records and are closed one by one with
// lynxCloseChannel.
int lynxCloseServer(LynxServer* server, LynxError* err) {
  if (!lynxCheckInit(err, server, "lynxCloseServer", __LINE__)) return LYNX_CHAN_NOT_INITIALIZED;
  if (!server) {
    _lynxNullPtr(err, "lynxCloseServer", "srvr", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  _lynxReleaseServer(server);
  return LYNX_CHAN_SUCCESS;
}

// Opens a client session and returns its channel. A non-blocking caller goes on with
// lynxInitChannel, while a blocking one gets the session figures filled in before the return.
LynxChannel* lynxConnect(LynxConnectOptions* o, LynxError* err) {
  if (!lynxCheckInit(err, nullptr, "lynxConnect", __LINE__)) return nullptr;
  if (!o) {
    _lynxNullPtr(err, "lynxConnect", "opts", __LINE__);
    return nullptr;
  }
  HipcCbindOpts h;
  initHipc10CbindOpts(&h);
  h.hostName = o->hostName;
  h.serviceName = o->serviceName;
  // Empty strings count as not given here and for the proxy fields, leaving what
  // initHipc10CbindOpts set.
  if (o->objectName && o->objectName[0]) h.transportArg = o->objectName;
  if (o->proxyHostName && o->proxyHostName[0]) h.proxyText1 = o->proxyHostName;
  if (o->proxyPort && o->proxyPort[0]) h.proxyText2 = o->proxyPort;
  if (o->channelBlocking & 1) h.flags |= HIPC_CBIND_BLOCKING;
  if (o->tcpNoDelay & 1) h.flags |= HIPC_CBIND_TCP_NODELAY;
  if (o->compressionType & 1) h.flags |= HIPC_CBIND_COMPRESSION;
  h.compressionType = o->extraSessionFlag;
  // Clamps to 1 to 255: 0 becomes 1, 60 stays 60 and 300 becomes 255.
  h.pingTimeout = o->pingTimeout == 0 ? 1 : o->pingTimeout > 255 ? 255 : int32_t(o->pingTimeout);
  h.majorVersion = 14;
  h.minorVersion = 0;
  h.guaranteedOutputBufs = o->guaranteedOutputBuffers < 5 ? 5 : int32_t(o->guaranteedOutputBuffers);
  h.maxOutputBufs = int32_t(o->guaranteedOutputBuffers);
  h.numInputBufs = int32_t(o->numInputBuffers);
  // Other connection types are not passed on, so the initialised value of secureConnection stays
  // in force.
  if (o->connectionType == 1 || o->connectionType == 2) {
    h.secureConnection = int32_t(o->connectionType);
  }
  LynxChannel* c = _lynxNewChannel();
  if (!c) {
    lynxErrorf(err, nullptr, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxConnect() could not allocate memory for new channel\n", LYNX_SRC,
               __LINE__);
    return nullptr;
  }
  if (g_lynx.multiThread == 1) h.mutex = &c->mutex;
  h.userPtr = c;
  HipcError herr;
  HipcSessionRef* r = hipc10CBind(&h, &herr);
  if (!r) {
    _lynxErrorMapping(err, nullptr, &herr);
    _lynxReleaseChannel(c);
    return nullptr;
  }
  c->session = r;
  c->socket = r->socket;
  c->state = r->state;
  c->userData = o->userData;
  c->maxReassemblyLength =
      o->maxReassemblyLength ? o->maxReassemblyLength : uint32_t(LYNX_DEFAULT_MAX_REASSEMBLY);
  // Without blocking, maxMessageSize stays 0 until lynxInitChannel completes and reads it.
  if (o->channelBlocking) {
    if (lynxReadSessInfo(c, err) < 0) {
      // _lynxReleaseChannel does not close sessions, so the session is shut down and its reference
      // dropped here first. Their results land in the local herr, which leaves the caller's err
      // holding the failure that lynxReadSessInfo reported.
      hipc10ShutdownSession(r, &herr);
      hipc10SessDropRef(r, &herr);
      c->session = nullptr;
      _lynxReleaseChannel(c);
      return nullptr;
    }
    lynxCopySessionFacts(c);
  }
  activate(c);
  return c;
}

// Advances the handshake by one step and is called again for as long as it returns
// LYNX_CHAN_INITIALIZING. The session layer's result picks the outcome: 1 still in progress, 2
// refused, 3 complete, -1 failed. progress is optional and is told when the socket has been
// replaced, so that a caller polling the old descriptor can switch.
int lynxInitChannel(LynxChannel* c, LynxInitProgress* progress, LynxError* err) {
  if (!lynxCheckInit(err, c, "lynxInitChannel", __LINE__)) return LYNX_CHAN_NOT_INITIALIZED;
  if (!c) {
    _lynxNullPtr(err, "lynxInitChannel", "chnl", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  // Cleared before anything can fail, so a caller reusing the struct does not see a socket change
  // from an earlier step.
  if (progress) {
    progress->flags = 0;
    progress->previousSocket = 0;
    progress->currentSocket = 0;
  }
  if (!c->session) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0, "<%s:%d> lynxInitChannel() channel has no session.\n",
               LYNX_SRC, __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  HipcInitProgress hp = {0, 0, nullptr};
  HipcError herr;
  int r = hipc10SessionInit(c->session, &hp, &herr);
  switch (r) {
    case 1:
      // The session may have moved to another socket during this step. The channel's own copy is
      // updated even when the caller passed no progress struct.
      if ((hp.flags & 0x01) && hp.session) {
        if (progress) {
          progress->flags = 1;
          progress->previousSocket = hp.oldSocket;
          progress->currentSocket = hp.session->socket;
        }
        c->socket = hp.session->socket;
      }
      return LYNX_CHAN_INITIALIZING;
    case 2:
      // A refusal by the server: its own code, so the caller can tell it
      // from a failure. The session is closed, so the channel is down and
      // cannot be retried.
      _lynxErrorMapping(err, c, &herr);
      c->state = LYNX_CH_STATE_DOWN;
      return LYNX_CHAN_TRY_AGAIN;
    case 3: {
      c->state = LYNX_CH_STATE_ACTIVE;
      HipcSessionRef* h = c->session;
      // Old names are freed first because this branch can run again on the same channel. The new
      // ones are copies, so they don't depend on how long the session keeps its strings.
      _lynxFree(c->clientHostName);
      _lynxFree(c->clientIPAddress);
      c->clientHostName = dupText(h->peerHostName);
      c->clientIPAddress = dupText(h->peerAddress);
      c->socket = h->socket;
      // The negotiated version and ping values are settled at this point, so they replace the
      // snapshot taken at accept.
      lynxCopySessionFacts(c);
      if (lynxReadSessInfo(c, err) < 0) return LYNX_CHAN_FAILURE;
      return LYNX_CHAN_SUCCESS;
    }
    case -1:
      _lynxErrorMapping(err, c, &herr);
      c->state = LYNX_CH_STATE_DOWN;
      return LYNX_CHAN_FAILURE;
    // An unknown result leaves the channel state as it was.
    default:
      lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0, "<%s:%d> lynxInitChannel() unexpected result %d.\n",
                 LYNX_SRC, __LINE__, r);
      return LYNX_CHAN_FAILURE;
  }
}

int lynxReconnectClient(LynxChannel* c, LynxError* err) {
  if (!lynxCheckInit(err, c, "lynxReconnectClient", __LINE__)) return LYNX_CHAN_NOT_INITIALIZED;
  if (!c) {
    _lynxNullPtr(err, "lynxReconnectClient", "chnl", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  HipcError herr;
  int r = hipc11ReconnectClient(c->session, &herr);
  // Zero counts as failure as well as negative results, and either one marks the channel down.
  if (r > 0) return LYNX_CHAN_SUCCESS;
  c->state = LYNX_CH_STATE_DOWN;
  _lynxErrorMapping(err, c, &herr);
  return LYNX_CHAN_FAILURE;
}

// Shuts the session down, drops its reference and recycles the record. Once the record is released
// the pointer is dead, even if the return value is negative because dropping the reference failed.
int lynxCloseChannel(LynxChannel* c, LynxError* err) {
  if (!lynxCheckInit(err, c, "lynxCloseChannel", __LINE__)) return LYNX_CHAN_NOT_INITIALIZED;
  if (!c) {
    _lynxNullPtr(err, "lynxCloseChannel", "chnl", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  c->state = 0;
  int rc = 0;
  if (c->session) {
    HipcError herr;
    if (hipc10ShutdownSession(c->session, &herr) < 0) {
      _lynxErrorMapping(err, c, &herr);
      // The one early exit after the checks: the record and its session are kept, so the channel
      // still belongs to the caller and can be closed again.
      return LYNX_CHAN_FAILURE;
    }
    rc = hipc10SessDropRef(c->session, &herr);
    c->session = nullptr;
    if (rc < 0) _lynxErrorMapping(err, c, &herr);
  }
  _lynxReleaseChannel(c);
  return rc;
}

// Translates a channel option code to its session-layer counterpart and passes the value on,
// adjusting it for shared buffers and debug flags. Success returns the session layer's own
// non-negative result, not a fixed code.
int lynxIoctl(LynxChannel* c, uint32_t code, void* value, LynxError* err) {
  if (!lynxCheckInit(err, c, "lynxIoctl", __LINE__)) return LYNX_CHAN_NOT_INITIALIZED;
  if (!c) {
    _lynxNullPtr(err, "lynxIoctl", "chnl", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  if (!value) {
    _lynxNullPtr(err, "lynxIoctl", "value", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  int hcode;
  // For the flush order the pointer itself is the value, as it refers to the caller's order data.
  // For the other codes it must point at a readable int32_t, which is read before the code is
  // checked.
  intptr_t v = code == LYNX_PRIORITY_FLUSH_ORDER ? reinterpret_cast<intptr_t>(value)
                                                 : *static_cast<int32_t*>(value);
  HipcError herr;
  switch (code) {
    case LYNX_IOCTL_SHARED_OUTPUT_BUFFERS: {
      HipcSessInfo info;
      if (hipc10SessInfo(c->session, &info, &herr) < 0) {
        _lynxErrorMapping(err, c, &herr);
        return LYNX_CHAN_FAILURE;
      }
      // Callers give a total, while the session layer wants just the part beyond the guaranteed
      // buffers. A total of 20 with 5 guaranteed gives 15 shared; a total of 3 gives 0.
      v -= info.guaranteedOutputBufs;
      if (v < 0) v = 0;
      hcode = HIPC_IOCTL_SHARED_OUTPUT_BUFS;
      break;
    }
    case LYNX_IOCTL_GUARANTEED_OUTPUT_BUFFERS:
      hcode = HIPC_IOCTL_GUARANTEED_OUTPUT_BUFS;
      break;
    case LYNX_IOCTL_HIGH_WATER:
      hcode = HIPC_IOCTL_HIGH_WATER;
      break;
    case LYNX_IOCTL_SOCKET_RCVBUF:
      hcode = HIPC_IOCTL_SYS_READ_BUF;
      break;
    case LYNX_IOCTL_SOCKET_SNDBUF:
      hcode = HIPC_IOCTL_SYS_WRITE_BUF;
      break;
    case LYNX_DEBUG_FLAGS:
      // Bits 0x10 and 0x20 are kept on the channel when the matching message dump hook is set, and
      // are removed from what the session layer receives. With both hooks set, 0x31 stores 0x30
      // here and sends 0x01 down. Bits are added and not cleared by later calls; the record loses
      // them when it is recycled.
      if ((v & 0x10) && g_lynx.dumpIn) {
        c->debugFlags |= 0x10;
        v &= ~intptr_t(0x10);
      }
      if ((v & 0x20) && g_lynx.dumpOut) {
        c->debugFlags |= 0x20;
        v &= ~intptr_t(0x20);
      }
      hcode = HIPC_IOCTL_DEBUG_FLAGS;
      break;
    case LYNX_PRIORITY_FLUSH_ORDER:
      hcode = HIPC_IOCTL_FLUSH_STRATEGY;
      break;
    case LYNX_IOCTL_COMPRESSION_MARK:
      hcode = HIPC_IOCTL_COMPRESSION_THRESHOLD;
      break;
    default:
      lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0,
                 "<%s:%d> lynxIoctl() Invalid LYNX IOCtl Code (%d).\n", LYNX_SRC, __LINE__,
                 int(code));
      return LYNX_CHAN_FAILURE;
  }
  int r = hipc10SessIoctl(c->session, hcode, v, &herr);
  if (r < 0) {
    _lynxErrorMapping(err, c, &herr);
    // The mapped code separates a shortage of buffers from other failures, but it can be read back
    // just when the caller supplied err.
    return err ? err->errorCode : LYNX_CHAN_FAILURE;
  }
  return r;
}

int lynxServerIoctl(LynxServer* server, int32_t code, void* value, LynxError* err) {
  if (!lynxCheckInit(err, server, "lynxServerIoctl", __LINE__)) return LYNX_CHAN_NOT_INITIALIZED;
  if (!server) {
    _lynxNullPtr(err, "lynxServerIoctl", "srvr", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  if (code != LYNX_IOCTL_SERVER_POOL_SIZE) {
    lynxErrorf(err, server, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxServerIoctl() Invalid LYNX Server IOCtl code (%d).\n", LYNX_SRC,
               __LINE__, code);
    return LYNX_CHAN_FAILURE;
  }
  // A null value is read as 0 and so fails the same test as zero or negative sizes.
  int32_t v = value ? *static_cast<int32_t*>(value) : 0;
  if (v <= 0) {
    lynxErrorf(err, server, LYNX_CHAN_FAILURE, 0, "<%s:%d> lynxServerIoctl() Invalid value (%d).\n",
               LYNX_SRC, __LINE__, v);
    return LYNX_CHAN_FAILURE;
  }
  HipcError herr;
  int r = hipc10SrvrIoctl(server->server, 1, v, &herr);
  if (r < 0) {
    _lynxErrorMapping(err, server, &herr);
    return LYNX_CHAN_FAILURE;
  }
  return r;
}

// Fills info from the live session and from the ping values cached on the channel. The struct is
// left untouched on failure, because it is cleared after the last query has succeeded.
int lynxGetChannelInfo(LynxChannel* c, LynxChannelInfo* info, LynxError* err) {
  if (!lynxCheckInit(err, c, "lynxGetChannelInfo", __LINE__)) return LYNX_CHAN_NOT_INITIALIZED;
  if (!c) {
    _lynxNullPtr(err, "lynxGetChannelInfo", "chnl", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  if (!info) {
    _lynxNullPtr(err, "lynxGetChannelInfo", "info", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  if (c->state != LYNX_CH_STATE_ACTIVE) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxGetChannelInfo() Only active channels can get channel information.\n",
               LYNX_SRC, __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  HipcSessInfo si;
  HipcError herr;
  int rcv = 0, snd = 0;
  // Evaluation stops at the first failing call, so herr describes that one. Option 5 fills the
  // receive size and option 6 the send size.
  if (hipc10SessInfo(c->session, &si, &herr) < 0 ||
      hipc10GetSockOpts(c->session, 5, &rcv, &herr) < 0 ||
      hipc10GetSockOpts(c->session, 6, &snd, &herr) < 0) {
    _lynxErrorMapping(err, c, &herr);
    return LYNX_CHAN_FAILURE;
  }
  memset(info, 0, sizeof *info);
  // Two bytes of each fragment are not available to the caller, so a session size of 6144 is
  // reported as 6142.
  info->maxFragmentLength = uint32_t(si.maxFragmentSize - 2);
  info->maxOutputBuffers = uint32_t(si.maxOutputBufs);
  info->guaranteedOutputBuffers = uint32_t(si.guaranteedOutputBufs);
  info->numInputBuffers = uint32_t(si.numInputBufs);
  info->pingTimeout = uint32_t(c->pingTimeout);
  // Bit 1 means the server pings, bit 2 the client, and the remaining bits go out unchanged in
  // otherPingFlags: a value of 7 gives 1, 1 and 4.
  info->serverToClientPings = (c->pingFlags & 1) ? 1 : 0;
  info->clientToServerPings = (c->pingFlags & 2) ? 1 : 0;
  info->socketSendBufferSize = snd;
  info->socketReceiveBufferSize = rcv;
  info->otherPingFlags = uint8_t(c->pingFlags & ~3);
  info->compressionType = si.compressionInUse ? 1 : 0;
  info->compressionThreshold = uint32_t(si.compressionThreshold);
  int k = 0;
  // The order ends at 0xFF or after 32 entries: 0, 1, 0, 2, 0xFF becomes "HMHL". A full 32 entries
  // leave no room for a terminator, so readers must stop at 32 themselves.
  for (int i = 0; i < 32 && si.flushStrategy[i] != 0xFF; ++i) {
    uint8_t q = si.flushStrategy[i];
    info->flushStrategy[k++] = q == 0 ? 'H' : q == 1 ? 'M' : 'L';
  }
  if (k < 32) info->flushStrategy[k] = '\0';
  return LYNX_CHAN_SUCCESS;
}

// Returns the session's count of output buffers in use, so a result of zero or more is a figure
// and not a status. Channels that are not active are refused before the session is touched.
int lynxBufferUsage(LynxChannel* c, LynxError* err) {
  if (!lynxCheckInit(err, c, "lynxBufferUsage", __LINE__)) return LYNX_CHAN_NOT_INITIALIZED;
  if (!c) {
    _lynxNullPtr(err, "lynxBufferUsage", "chnl", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  if (c->state != LYNX_CH_STATE_ACTIVE) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxBufferUsage() Only active channels can get buffer usage information.\n",
               LYNX_SRC, __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  HipcError herr;
  int r = hipc10TotalUsedOutputBuffers(c->session, &herr);
  if (r < 0) {
    _lynxErrorMapping(err, c, &herr);
    return LYNX_CHAN_FAILURE;
  }
  return r;
}
