// Session information and control.
#include <errno.h>

#include "ipc/wipcInternal.h"

int wipc47SessInfo(wipcSession* h, wipcSessInfo* info, wipcError* err) {
  if (!h) {
    WIPC_NULL(err, "wipcSessInfo", "socket");
    return -1;
  }
  if (!info) {
    WIPC_NULL(err, "wipcSessInfo", "info");
    return -1;
  }
  pthread_mutex_t* lock = h->lock;
  ipc::wipcLock(lock);
  wipcIntSession* c = h->core;
  int rc = -1;
  if (!c || (c->status & WIPC_ST_SHUTDOWN)) {
    WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0,
              "<%s:%d> wipcSessInfo() failed due to session shutdown.");
  } else if (c->state != wipcStateActive) {
    WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0, "<%s:%d> wipcSessInfo() : session not active.");
  } else {
    wipcBufferPool* p = c->outputPool;
    info->maxMsgSize = c->maxMsgSize;
    info->numGuarOutputBufs = p->maxBlocks;
    info->numOutputBufs = p->maxBlocks + p->maxBorrowed;
    info->numInputBufs = c->bufferSize > 0 ? c->inputBuffer->capacity / c->bufferSize : 0;
    info->ipcVersion = int32_t(c->version->ipcVersion);
    info->compressionType = c->compContext ? c->srvCompType : c->decompContext ? c->compType : 0;
    rc = 1;
  }
  ipc::wipcUnlock(lock);
  return rc;
}

int wipc47SessIoctl(wipcSession* h, int code, int32_t value, wipcError* err) {
  if (!h) {
    WIPC_NULL(err, "wipcSessIoctl", "socket");
    return -1;
  }
  if (code > 8 || code < 0) {
    WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0, "<%s,%d> wipcIoctl() failed, invalid ioctl code <%d>",
             code);
    return -1;
  }
  if (value < 0) {
    WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0,
             "<%s,%d> wipcIoctl() failed, invalid value <%d>, value should be > 0", value);
    return -1;
  }
  pthread_mutex_t* lock = h->lock;
  ipc::wipcLock(lock);
  wipcIntSession* c = h->core;
  int rc = -1;
  auto sockFail = [&](int opt, int v) {
    int e = errno;
    WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, e, "<%s:%d> wipcSockOpts(%d,%d) failed (%d)", opt, v, e);
  };
  if (!c || (c->status & WIPC_ST_SHUTDOWN)) {
    WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0,
              "<%s:%d> wipcSessIoctl() failed due to session shutdown.");
  } else {
    wipcBufferPool* p = c->outputPool;
    switch (code) {
      case 1:
        if (!p || dfltcSetMaxSharedBufs(p, value) < 0) {
          WIPC_FAIL(h, err, WIPC_ERR_RESOURCE, 0,
                    "<%s,%d> wipcIoctl() failed, could not change the number of shared output "
                    "buffers from <%d> to <%d>",
                    p ? p->maxBorrowed : 0, value);
        } else {
          rc = 0;
        }
        break;
      case 2:
        if (value < 1) {
          WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0,
                   "<%s,%d> wipcIoctl() failed, invalid value <%d>, value for guaranteed output "
                   "buffers should be atleast 1",
                   value);
        } else if (!p || dfltcSetMaxBufs(p, value) < 0) {
          WIPC_FAIL(h, err, WIPC_ERR_RESOURCE, 0,
                    "<%s,%d> wipcIoctl() failed, could not change the number of output buffers "
                    "from <%d> to <%d>",
                    p ? p->maxBlocks : 0, value);
        } else {
          rc = 0;
        }
        break;
      case 4:
        wipc_high_water.store(value, std::memory_order_relaxed);
        rc = 0;
        break;
      case 5:
      case 6: {
        wipcSockOpt o = {code == 5 ? 4 : 5, value};
        if (wipc47SockOpts(c->socket, &o) < 0)
          sockFail(o.code, value);
        else
          rc = 0;
        break;
      }
      case 7: {
        wipcSockOpt o = {1, value ? 1 : 0};
        if (wipc47SockOpts(c->socket, &o) < 0)
          sockFail(1, o.value);
        else
          rc = 0;
        break;
      }
      case 8: {
        bool in = wipcDumpInFunc.load() != nullptr, out = wipcDumpOutFunc.load() != nullptr;
        bool ok = (!(value & WIPC_DBG_IN) || in) && (!(value & WIPC_DBG_OUT) || out) &&
                  (!(value & WIPC_DBG_CONN) || (in && out));
        c->debugFlags = ok ? uint32_t(value) : 0;
        rc = 0;
        break;
      }
      default:
        WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0,
                 "<%s,%d> wipcIoctl() failed, invalid ioctl code <%d>", code);
        break;
    }
  }
  ipc::wipcUnlock(lock);
  return rc;
}

int wipc47SrvrIoctl(wipcServer* s, int code, int32_t value, wipcError* err) {
  if (!s) {
    WIPC_NULL(err, "wipcSrvrIoctl", "server");
    return -1;
  }
  pthread_mutex_t* lock = s->lock;
  ipc::wipcLock(lock);
  if (!s->core)
    WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s,%d> wipcIoctl() failed, server gone.");
  else if (code != 0)
    WIPC_ERR(err, nullptr, WIPC_ERR_ARGUMENT, 0,
             "<%s,%d> wipcIoctl() failed, invalid ioctl code <%d> for a server", code);
  else if (value < 0)
    WIPC_ERR(err, nullptr, WIPC_ERR_ARGUMENT, 0,
             "<%s,%d> wipcIoctl() failed, invalid value <%d>, value should be > 0", value);
  else
    WIPC_ERR(err, nullptr, WIPC_ERR_ARGUMENT, 0,
             "<%s,%d> wipcIoctl() failed, no server ioctl calls");
  ipc::wipcUnlock(lock);
  return -1;
}
