// zlib compression table (type 1) and the plain-socket transport
// registration. One deflate stream per server session and one inflate stream
// per client session live for the session's life; every message is one
// sync-flushed step, so frames end on byte boundaries while the dictionary
// carries over from message to message.
#include <string.h>
#include <zlib.h>

#include "ipc/wipcInternal.h"

void* qmx::ipc::zlibCompInit(int level, wipcError* err) {
  z_stream* z = static_cast<z_stream*>(wipc47malloc(sizeof(z_stream)));
  if (!z) return nullptr;
  memset(z, 0, sizeof *z);
  int rc = deflateInit(z, level);
  if (rc != Z_OK) {
    WIPC_ERR(err, nullptr, WIPC_ERR_RESOURCE, 0, "<%s:%d> deflateInit failed %d", rc);
    wipc47free(z);
    return nullptr;
  }
  return z;
}

void* qmx::ipc::zlibDecompInit(wipcError* err) {
  z_stream* z = static_cast<z_stream*>(wipc47malloc(sizeof(z_stream)));
  if (!z) return nullptr;
  memset(z, 0, sizeof *z);
  int rc = inflateInit(z);
  if (rc != Z_OK) {
    WIPC_ERR(err, nullptr, WIPC_ERR_RESOURCE, 0, "<%s:%d> inflateInit failed %d", rc);
    wipc47free(z);
    return nullptr;
  }
  return z;
}

void qmx::ipc::zlibCompEnd(void* ctx) {
  if (!ctx) return;
  deflateEnd(static_cast<z_stream*>(ctx));
  wipc47free(ctx);
}

void qmx::ipc::zlibDecompEnd(void* ctx) {
  if (!ctx) return;
  inflateEnd(static_cast<z_stream*>(ctx));
  wipc47free(ctx);
}

static void step(z_stream* z, wipcCompExchange* x) {
  x->consumed = x->inLeft - int(z->avail_in);
  x->produced = x->outLeft - int(z->avail_out);
  x->in += x->consumed;
  x->inLeft -= x->consumed;
  x->out += x->produced;
  x->outLeft -= x->produced;
}

int qmx::ipc::zlibcompress(void* ctx, wipcCompExchange* x, wipcError* err) {
  z_stream* z = static_cast<z_stream*>(ctx);
  z->next_in = const_cast<Bytef*>(x->in);
  z->avail_in = uInt(x->inLeft);
  z->next_out = x->out;
  z->avail_out = uInt(x->outLeft);
  int rc = deflate(z, Z_SYNC_FLUSH);
  if (rc != Z_OK) {
    WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> zlibcompress() deflate() Failed %d", rc);
    return -1;
  }
  step(z, x);
  return 1;
}

int qmx::ipc::zlibdecompress(void* ctx, wipcCompExchange* x, wipcError* err) {
  z_stream* z = static_cast<z_stream*>(ctx);
  z->next_in = const_cast<Bytef*>(x->in);
  z->avail_in = uInt(x->inLeft);
  z->next_out = x->out;
  z->avail_out = uInt(x->outLeft);
  int rc = inflate(z, Z_SYNC_FLUSH);
  if (rc < 0 && !(rc == Z_BUF_ERROR && x->inLeft == 0)) {
    WIPC_ERR(err, nullptr, WIPC_ERR_SYSTEM, 0, "<%s:%d> zlibdecompress() inflate() Failed %d", rc);
    return -1;
  }
  step(z, x);
  return 1;
}

int wipcInitZlibComp() {
  static const wipcCompFuncs zlibTable = {zlibCompInit,  zlibDecompInit, zlibCompEnd,
                                          zlibDecompEnd, zlibcompress,   zlibdecompress};
  return wipc47SetCompFunc(1, &zlibTable);
}

int wipc47SetSockFuncs() {
  static const wipcTransFuncs sockTable = {wipc47NewSrvrConn,  wipc47NewClientConn, wipc47InitTrans,
                                           wipc47ShutdownSckt, wipc47Read,          wipc47Write,
                                           wipc47WriteV};
  return wipc47SetTransFunc(0, &sockTable);
}
