// Feeds arbitrary bytes to the session reader over a socket pair: the first
// byte picks the protocol version, the side and decompression; the rest is
// what the peer sends. Every frame the reader hands out must lie inside the
// session's buffers.
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/wipcInternal.h"

namespace {
bool init() {
  wipcError err{};
  return wipc47Initialize(0, 0, &err) == 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = init();
  if (!ready || size < 1) return 0;
  const wipcVersion* versions[] = {&wipc451Ver, &wipc46Ver, &wipc461Ver, &wipc47Ver};
  const wipcVersion* v = versions[data[0] & 3];
  int clientSide = (data[0] >> 2) & 1;
  int decompress = clientSide && v == &wipc47Ver && ((data[0] >> 3) & 1) ? 2 : 0;
  int maxMsg = 20 + (data[0] >> 4) * 64;
  ++data;
  --size;

  // Pure header parse over the same bytes.
  wipcFrameHdr f;
  int need = 0;
  wipcError err{};
  ipc::wipcParseFrameHeader(v, clientSide, data, int(size), 4096, &f, &need, &err);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  int sndbuf = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (size > 0 && write(fds[1], data, size) != ssize_t(size)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  close(fds[1]);
  wipcSession* s =
      ipc::wipcTestAttachSession(fds[0], v, maxMsg, 3, 2, clientSide, decompress, 0, &err);
  if (!s) {
    close(fds[0]);
    return 0;
  }
  wipcIntSession* c = s->core;
  for (int i = 0; i < 10000; ++i) {
    int status = 0, rem = 0;
    wipcBuffer* b = wipc47ReadSess(s, &status, &rem, &err);
    if (status < 0) break;
    if (b) {
      const uint8_t* lo1 = c->inputBuffer->data;
      const uint8_t* hi1 = lo1 + c->inputBuffer->capacity;
      const uint8_t* lo2 = c->decompBuffer ? c->decompBuffer->data : lo1;
      const uint8_t* hi2 = c->decompBuffer ? lo2 + c->decompBuffer->capacity : hi1;
      bool inside = (b->data >= lo1 && b->data + b->length <= hi1) ||
                    (b->data >= lo2 && b->data + b->length <= hi2);
      if (!inside || b->length < 0) __builtin_trap();
      volatile uint8_t sum = 0;
      for (int k = 0; k < b->length; ++k) sum = uint8_t(sum + b->data[k]);
    } else if (rem == 0) {
      break;
    }
  }
  wipc47ShutdownSession(s, &err);
  wipc47SessDropRef(s);
  return 0;
}
