// Connection-phase bytes from a peer: the request and acknowledgement
// parsers, and the server's connection phase (plain or HTTP-tunnelled) run
// over a socket pair on whatever the peer sends. The first byte picks the
// path.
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

wipcIntServer gServer;

// An accepted session as the server makes it, over fd.
wipcSession* serverSession(int fd, bool http, bool compress) {
  wipcSession* h = wipcNewSession();
  if (!h) return nullptr;
  wipcIntSession* c = h->core;
  gServer.numGuarOutputBufs = 2;
  gServer.numOutputBufs = 3;
  gServer.bufferSize = 210;
  gServer.maxMsgSize = 200;
  gServer.compType = compress ? 1 : 0;
  gServer.compLevel = -1;
  c->server = &gServer;
  c->mode = uint8_t((http ? WIPC_MODE_HTTP : 0) | (compress ? WIPC_MODE_COMPRESS : 0));
  c->bufferSize = 210;
  c->maxMsgSize = 200;
  c->socket = fd;
  c->version = &wipc47Ver;
  c->inputBuffer = smplcAllocMsg(gblInputBufs, 210 * 3);
  c->inputView = smplcDupMsg(gblInputBufs, c->inputBuffer);
  c->readSize = 315;
  int ready = 0;
  c->transHandle = c->transFuncs->newSrvrConn(nullptr, fd, &ready, nullptr);
  c->state = http ? wipcStateHttpHeader : wipcStateReadRequest;
  h->socket = fd;
  h->state = WIPC_HANDLE_CONNECTING;
  ipc::wipcQInsert(&c->refs, h);
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = init();
  if (!ready || size < 1) return 0;
  uint8_t mode = data[0];
  ++data;
  --size;
  wipcError err{};

  wipcConnRequest req;
  ipc::wipcParseConnRequest(data, int(size), &req, &err);
  wipcConnAck ack;
  const uint32_t conn[] = {16, 17, 18};
  ipc::wipcParseConnAck(data, int(size), conn[mode % 3], mode & 4, &ack, &err);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  int sndbuf = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (size > 0 && write(fds[1], data, size) != ssize_t(size)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  shutdown(fds[1], SHUT_WR);
  wipcSession* s = serverSession(fds[0], mode & 8, mode & 16);
  if (!s) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  for (int i = 0; i < 64; ++i) {
    wipcSockEvent ev{};
    int r = wipc47SessionInit(s, &ev, &err);
    if (r == 5) {
      // Data for an existing tunnel: read the frames it carried.
      for (int k = 0; k < 64; ++k) {
        int status = 0, rem = 0;
        if (!wipc47ReadSess(s, &status, &rem, &err) && rem == 0) break;
      }
      break;
    }
    if (r != 1 && r != 4) break;
    char sink[4096];
    while (read(fds[1], sink, sizeof sink) > 0) {
    }
  }
  wipc47ShutdownSession(s, &err);
  wipc47SessDropRef(s);
  close(fds[1]);
  return 0;
}
