// Session information and options.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "wire/hipc/hipcInternal.h"

void hipcSetHighWater(int32_t v);

namespace {

const char* const F = HIPC_SRC_SRVR;

int shutdownFail(HipcSessionRef* ref, HipcError* err, const char* fn, int line) {
  hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> %s() failed due to session shutdown.", F,
               line, fn);
  hipcUserSessClose(ref);
  return -1;
}

// Stores a valid strategy text ('H' 0, 'M' 1, 'L' 2; other characters
// skipped; at most 32 characters read). Valid once both 'H' and 'M' occur.
bool setStrategy(HipcSession* s, const char* text) {
  if (!text) return false;
  size_t n = strnlen(text, 32);
  if (n == 0) return false;
  bool h = false, m = false;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == 'H') h = true;
    if (text[i] == 'M') m = true;
  }
  if (!h || !m) return false;
  int k = 0;
  for (size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      case 'H':
        s->flushOrder[k++] = 0;
        break;
      case 'M':
        s->flushOrder[k++] = 1;
        break;
      case 'L':
        s->flushOrder[k++] = 2;
        break;
      default:
        break;
    }
  }
  s->flushOrder[k] = 0xFF;
  s->flushIndex = 0;
  return true;
}

}  // namespace

int hipc10SessInfo(HipcSessionRef* ref, HipcSessInfo* info, HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcSessInfo", "socket", F, __LINE__, err);
    return -1;
  }
  if (!info) {
    hipc10NullPtr("hipcSessInfo", "info", F, __LINE__, err);
    return -1;
  }
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  int rc = 1;
  if (!s || (s->statusFlags & HIPC_STATUS_SHUTDOWN)) {
    rc = shutdownFail(ref, err, "hipcSessInfo", __LINE__);
  } else if (s->state != 3) {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0, "<%s:%d> hipcSessInfo() : session not active.", F,
                 __LINE__);
    rc = -1;
  } else {
    memset(info, 0, sizeof *info);
    info->maxFragmentSize = s->maxMsgSize;
    kvt_cbufferPool* p = s->outputPool;
    info->guaranteedOutputBufs = p ? p->maxBufs : 0;
    info->maxOutputBufs = p ? p->maxBufs + p->maxSharedBufs : 0;
    info->numInputBufs =
        (s->inputBuffer && s->bufferSize > 0) ? s->inputBuffer->capacity / s->bufferSize : 0;
    info->compressionThreshold = s->compressionThreshold;
    memcpy(info->flushStrategy, s->flushOrder, 32);
    info->ipcVersion = s->version ? s->version->ipcVersion : 0;
    info->compressionInUse = (s->outCompressionType || s->inCompressionType) ? 1 : 0;
  }
  hipcUnlock(ref->mutex);
  return rc;
}

int hipc10SessIoctl(HipcSessionRef* ref, int code, intptr_t value, HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcSessIoctl", "socket", F, __LINE__, err);
    return -1;
  }
  if (code < 1 || code > 10 || code == 3) {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                 "<%s,%d> hipcIoctl() failed, invalid ioctl code <%d>", F, __LINE__, code);
    return -1;
  }
  if (code != HIPC_IOCTL_FLUSH_STRATEGY && (value < 0 || value > INT32_MAX)) {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                 "<%s,%d> hipcIoctl() failed, invalid value <%d>, value should be > 0", F, __LINE__,
                 int(value));
    return -1;
  }
  int v = int(value);
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  int rc = 0;
  if (!s || (s->statusFlags & HIPC_STATUS_SHUTDOWN)) {
    rc = shutdownFail(ref, err, "hipcSessIoctl", __LINE__);
    hipcUnlock(ref->mutex);
    return rc;
  }
  switch (code) {
    case HIPC_IOCTL_SHARED_OUTPUT_BUFS:
      if (s->outputPool) kvt_dfltcSetMaxSharedBufs(s->outputPool, v);
      break;
    case HIPC_IOCTL_GUARANTEED_OUTPUT_BUFS: {
      if (v == 0) {
        hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                     "<%s,%d> hipcIoctl() failed, invalid value <%d>, value for guaranteed output "
                     "buffers should be atleast 1",
                     F, __LINE__, v);
        rc = -1;
        break;
      }
      int old = s->outputPool ? s->outputPool->maxBufs : 0;
      if (!s->outputPool || kvt_dfltcSetMaxBufs(s->outputPool, v) < 0) {
        int e = errno;
        hipcSetError(err, ref, HIPC_ERR_NOMEM, e,
                     "<%s,%d> hipcIoctl() failed, could not change the number of output buffers "
                     "from <%d> to <%d>",
                     F, __LINE__, old, v);
        hipcUserSessClose(ref);
        rc = -1;
      }
      break;
    }
    case HIPC_IOCTL_HIGH_WATER:
      hipcSetHighWater(v);
      break;
    case HIPC_IOCTL_SYS_READ_BUF:
    case HIPC_IOCTL_SYS_WRITE_BUF:
    case HIPC_IOCTL_BLOCKING: {
      HipcSockOpt o;
      o.code = code == HIPC_IOCTL_SYS_READ_BUF ? 4 : code == HIPC_IOCTL_SYS_WRITE_BUF ? 5 : 1;
      o.value = v;
      if (hipc10SockOpts(s->socket, &o) < 0) {
        int e = errno;
        hipcSetError(err, ref, HIPC_ERR_SYSTEM, e, "<%s:%d> hipcSockOpts(%d,%d) failed (%d)", F,
                     __LINE__, o.code, o.value, e);
        hipcUserSessClose(ref);
        rc = -1;
      }
      break;
    }
    case HIPC_IOCTL_DEBUG_FLAGS: {
      bool missing = ((v & 0x1) && !g_hipc.dumpIn) || ((v & 0x2) && !g_hipc.dumpOut) ||
                     ((v & 0x8) && (!g_hipc.dumpIn || !g_hipc.dumpOut));
      s->debugFlags = missing ? 0 : v;
      break;
    }
    case HIPC_IOCTL_FLUSH_STRATEGY: {
      const char* text = reinterpret_cast<const char*>(value);
      if (!setStrategy(s, text)) {
        char shown[33] = "";
        if (text) {
          strncpy(shown, text, 32);
          shown[32] = '\0';
        }
        hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                     "<%s:%d> hipcIoctl() failed, flush strategy <%s> minimally needs to contain "
                     "both 'H' and 'M'\n",
                     F, __LINE__, shown);
        rc = -1;
      }
      break;
    }
    case HIPC_IOCTL_COMPRESSION_THRESHOLD:
      if (v <= 30) {
        hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                     "<%s,%d> hipcIoctl() failed, could not set the compression threshold mark to "
                     "<%d>, must be greater than 30 bytes",
                     F, __LINE__, v);
        rc = -1;
      } else {
        s->compressionThreshold = v;
      }
      break;
    default:
      break;
  }
  hipcUnlock(ref->mutex);
  return rc;
}

int hipc10SrvrIoctl(HipcServerRef* h, int code, intptr_t value, HipcError* err) {
  if (!h) {
    hipc10NullPtr("hipcSrvrIoctl", "server", F, __LINE__, err);
    return -1;
  }
  hipcLock(h->mutex);
  HipcServer* s = h->server;
  int rc = 0;
  if (!s) {
    hipcSetError(err, h, HIPC_ERR_FAILURE, 0, "<%s,%d> hipcIoctl() failed, server gone.", F,
                 __LINE__);
    rc = -1;
  } else if (code != 1) {
    hipcSetError(err, h, HIPC_ERR_ARGUMENT, 0,
                 "<%s,%d> hipcIoctl() failed, invalid ioctl code <%d> for a server", F, __LINE__,
                 code);
    rc = -1;
  } else if (value <= 0 || value > INT32_MAX) {
    hipcSetError(err, h, HIPC_ERR_ARGUMENT, 0,
                 "<%s,%d> hipcIoctl() failed, invalid value <%d>, value should be > 0", F, __LINE__,
                 int(value));
    rc = -1;
  } else if (!s->sharedPool || kvt_dfltcSetMaxBufs(s->sharedPool, int32_t(value)) < 0) {
    int old = s->sharedPool ? s->sharedPool->maxBufs : 0;
    if (err) {
      err->channel = h;
      snprintf(err->text, sizeof err->text,
               "<%s,%d> hipcIoctl() failed, could not change pool size from <%d> to <%d>.", F,
               __LINE__, old, int(value));
    }
    rc = -1;
  }
  hipcUnlock(h->mutex);
  return rc;
}

int hipc10GetSockOpts(HipcSessionRef* ref, int code, int* value, HipcError* err) {
  const char* U = HIPC_SRC_UTILS;
  if (!ref) {
    hipc10NullPtr("hipcGetSockOpts", "socket", U, __LINE__, err);
    return -1;
  }
  if (code > 10 || code < 0) {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0, "<%s:%d> hipcGetSockOpts() failed for code %d\n",
                 U, __LINE__, code);
    return -1;
  }
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  int rc = -1;
  if (!s || (s->statusFlags & HIPC_STATUS_SHUTDOWN)) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcGetSockOpts() failed due to session shutdown.", U, __LINE__);
    hipc10SessFail(ref, err, HIPC_ERR_FAILURE, 0);
  } else if (code == 5 || code == 6) {
    int v = 0;
    socklen_t len = sizeof v;
    int r = getsockopt(s->socket, SOL_SOCKET, code == 5 ? SO_RCVBUF : SO_SNDBUF, &v, &len);
    if (value) *value = v;
    rc = r == 0 ? 1 : -1;
  }
  hipcUnlock(ref->mutex);
  return rc;
}
