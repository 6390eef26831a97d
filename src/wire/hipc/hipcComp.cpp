// Session compression: the zlib entry and the layer's memory functions.
#include <string.h>
#include <zlib.h>

#include "foundation/Plat/PlatMemory.h"
#include "wire/hipc/hipcInternal.h"

void* hipc10malloc(int32_t size) { return qmx::support::platMemoryAlloc(size); }
void hipc10free(void* block) {
  if (block) qmx::support::platMemoryDealloc(block);
}
void* hipc10realloc(void* block, int32_t oldLength, int32_t newLength) {
  void* n = hipc10malloc(newLength);
  if (!n) return nullptr;
  if (block && oldLength > 0)
    memcpy(n, block, size_t(oldLength < newLength ? oldLength : newLength));
  hipc10free(block);
  return n;
}

void* zlibCompInit(int level, HipcError* err) {
  auto* s = static_cast<z_stream*>(hipc10malloc(int32_t(sizeof(z_stream))));
  if (!s) return nullptr;
  memset(s, 0, sizeof *s);
  int rc = deflateInit(s, level);
  if (rc != Z_OK) {
    hipcSetError(err, nullptr, HIPC_ERR_FAILURE, 0, "<%s:%d> deflateInit failed %d", HIPC_SRC_COMP,
                 __LINE__, rc);
    hipc10free(s);
    return nullptr;
  }
  return s;
}

void* zlibDecompInit(HipcError* err) {
  auto* s = static_cast<z_stream*>(hipc10malloc(int32_t(sizeof(z_stream))));
  if (!s) return nullptr;
  memset(s, 0, sizeof *s);
  int rc = inflateInit(s);
  if (rc != Z_OK) {
    hipcSetError(err, nullptr, HIPC_ERR_FAILURE, 0, "<%s:%d> inflateInit failed %d", HIPC_SRC_COMP,
                 __LINE__, rc);
    hipc10free(s);
    return nullptr;
  }
  return s;
}

void zlibCompEnd(void* stream) {
  if (!stream) return;
  deflateEnd(static_cast<z_stream*>(stream));
  hipc10free(stream);
}

void zlibDecompEnd(void* stream) {
  if (!stream) return;
  inflateEnd(static_cast<z_stream*>(stream));
  hipc10free(stream);
}

namespace {

void spanIn(z_stream* s, HipcCompIo* io) {
  s->next_in = reinterpret_cast<Bytef*>(io->in);
  s->avail_in = uInt(io->inAvail);
  s->next_out = reinterpret_cast<Bytef*>(io->out);
  s->avail_out = uInt(io->outAvail);
}

void spanOut(z_stream* s, HipcCompIo* io) {
  io->consumed = io->inAvail - int32_t(s->avail_in);
  io->produced = io->outAvail - int32_t(s->avail_out);
  io->in += io->consumed;
  io->inAvail -= io->consumed;
  io->out += io->produced;
  io->outAvail -= io->produced;
}

}  // namespace

int zlibcompress(void* stream, HipcCompIo* io, HipcError* err) {
  auto* s = static_cast<z_stream*>(stream);
  spanIn(s, io);
  int rc = deflate(s, Z_SYNC_FLUSH);
  if (rc != Z_OK) {
    hipcSetError(err, nullptr, HIPC_ERR_FAILURE, 0, "<%s:%d> zlibcompress() deflate() Failed %d",
                 HIPC_SRC_COMP, __LINE__, rc);
    return -1;
  }
  spanOut(s, io);
  return 1;
}

int zlibdecompress(void* stream, HipcCompIo* io, HipcError* err) {
  auto* s = static_cast<z_stream*>(stream);
  spanIn(s, io);
  int rc = inflate(s, Z_SYNC_FLUSH);
  // Z_BUF_ERROR with input left means no room: the caller sees the
  // unconsumed input. Without input left it only says nothing was to do.
  if (rc < 0 && rc != Z_BUF_ERROR) {
    hipcSetError(err, nullptr, HIPC_ERR_FAILURE, 0, "<%s:%d> zlibdecompress() inflate() Failed %d",
                 HIPC_SRC_COMP, __LINE__, rc);
    return -1;
  }
  spanOut(s, io);
  return 1;
}
