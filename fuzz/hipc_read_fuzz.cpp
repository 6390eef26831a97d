// Feeds arbitrary bytes, as the peer's side of an active session, to the
// frame reader and the channel reader above it: framing, decompression,
// packed entries (one at a time and in runs) and fragment reassembly. The
// first byte picks compression and the largest frame; the rest is what the
// peer sends. Every message handed out must lie inside memory the reader
// owns.
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire/channel/lynxInternal.h"
#include "wire/hipc/hipcInternal.h"

namespace {

bool init() {
  LynxError err{};
  return lynxInitialize(14, 0, 0, &err) == 0;
}

void touch(const char* p, uint32_t n) {
  volatile unsigned sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum = sum + static_cast<unsigned char>(p[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = init();
  if (!ready || size < 1) return 0;
  int compression = data[0] & 1;
  int maxMsg = 64 + (data[0] >> 1) * 128;
  bool channel = (data[0] >> 7) & 1;
  ++data;
  --size;
  if (size > 60000) size = 60000;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  int buf = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  size_t off = 0;
  while (off < size) {
    ssize_t w = write(fds[1], data + off, size - off);
    if (w <= 0) break;
    off += size_t(w);
  }
  close(fds[1]);

  HipcError herr{};
  HipcSessionRef* ref = hipcIntAdoptSocket(fds[0], compression, maxMsg, 4, 0, &herr);
  if (!ref) {
    close(fds[0]);
    return 0;
  }
  if (!channel) {
    for (int i = 0; i < 10000; ++i) {
      int status = 0, more = 0, frag = 0, packed = 0;
      int32_t total = 0;
      kvt_cbuffer* m = hipc10ReadSess(ref, &status, &more, &total, &frag, &packed, &herr);
      if (m) touch(m->data, uint32_t(m->used));
      if (status < 0 || (status == 0 && more == 0)) break;
    }
    hipc10ShutdownSession(ref, &herr);
    hipc10SessDropRef(ref, &herr);
    return 0;
  }
  LynxChannel* c = _lynxNewChannel();
  c->session = ref;
  c->socket = ref->socket;
  c->state = LYNX_CH_STATE_ACTIVE;
  c->maxReassemblyLength = 1 << 20;
  for (int i = 0; i < 10000; ++i) {
    int32_t ret = 0;
    LynxError err{};
    XnlBuffer* b = lynxRead(c, &ret, &err);
    if (b) touch(b->data, b->length);
    // The rest of a packed message in runs of one to four entries, each of
    // which stays readable while the run is read.
    if (ret > 0 && lynxReadHoldsPacked(c)) {
      const XnlBuffer first = b ? *b : XnlBuffer{0, nullptr};
      XnlBuffer run[4];
      int n = lynxReadPackedEntries(c, run, 1 + (i & 3), &ret, &err);
      touch(first.data, first.length);
      for (int k = 0; k < n; ++k) touch(run[k].data, run[k].length);
    }
    // Go on while something came or more is waiting, and past refusals of
    // single messages that leave the channel up.
    bool goOn = b || ret > 0 || ret == LYNX_CHAN_PING_RECEIVED ||
                (ret == LYNX_CHAN_FAILURE && c->state != LYNX_CH_STATE_DOWN);
    if (!goOn) break;
  }
  LynxError err{};
  lynxCloseChannel(c, &err);
  return 0;
}
