// Feeds arbitrary bytes to the reading of a tunnelled client's HTTP
// requests: the request parser, the URL decoding of GET data into a bounded
// buffer, and the id block behind the header; then, as a client's bytes on a
// connection, to a server session tunnelled through HTTP, which reads the
// request, its ids and data and the connection request they may carry; and
// to the reading of a reply's status line as the client takes it. Every
// field handed out must lie inside the input, every decoded byte inside the
// output, and no read may run past the session's input buffer.
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "foundation/Plat/ByteOrder.h"
#include "wire/hipc/hipcInternal.h"

namespace {

bool init() {
  HipcError err{};
  return hipc10Initialize(4, 4, 0, &err) == 1;
}

// The bytes as one client connection to a server session in its first state.
void runSession(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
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
  shutdown(fds[1], SHUT_WR);
  HipcError err{};
  HipcSessionRef* ref = hipcIntAdoptSocket(fds[0], 0, 512, 4, 0, &err);
  if (!ref) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  HipcSession* s = ref->session;
  s->modeFlags = HIPC_MODE_HTTP;
  s->state = 7;
  ref->state = 1;
  s->inputBuffer->used = 0;
  for (int i = 0; i < 16; ++i) {
    HipcInitProgress prog{};
    if (hipc10SessionInit(ref, &prog, &err) != 1) break;
  }
  hipc10ShutdownSession(ref, &err);
  hipc10SessDropRef(ref, &err);
  close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = init();
  if (ready && size <= 8000) runSession(data, size);
  // An exact-size copy, so any read past the input is caught.
  std::vector<char> in(data, data + size);
  const char* p = in.empty() ? "" : in.data();
  int n = int(size);

  HipcHttpRequest req;
  int r = hipcParseHttpRequest(p, n, &req);
  if (r == HIPC_HTTP_OK) {
    if (req.headerLength <= 0 || req.headerLength > n) __builtin_trap();
    if (req.isGet) {
      if (req.pathStart < 0 || req.pathLength < 0 || req.pathStart + req.pathLength > n) {
        __builtin_trap();
      }
      // Decode into a buffer of exactly the room left, as the server does.
      for (int cap : {0, 1, req.pathLength / 2, req.pathLength}) {
        std::vector<char> out(static_cast<size_t>(cap));
        int d = hipcUrlDecode(p + req.pathStart, req.pathLength, out.data(), cap);
        if (d > cap || d < -2) __builtin_trap();
      }
    } else if (n - req.headerLength >= 10) {
      uint16_t len =
          qmx::support::loadBe16(reinterpret_cast<const unsigned char*>(p + req.headerLength + 8));
      volatile int sink = len;
      (void)sink;
    }
  }
  std::vector<char> out(size);
  int d = hipcUrlDecode(p, n, out.data(), n);
  if (d > n || d < -2) __builtin_trap();
  int a = hipcGetHttpAck(p, n);
  if (a > n) __builtin_trap();
  // The status line of a proxy's or server's reply, as the client shows it.
  HipcHttpStatus st;
  if (hipcParseHttpStatus(p, n, &st) == HIPC_STATUS_LINE) {
    if (st.textLength < 12 || st.textLength >= st.lineLength || st.lineLength > n || st.code < 0 ||
        st.code > 999)
      __builtin_trap();
    char line[24];
    hipcPrintableStatus(p, &st, line, sizeof line);
    if (strlen(line) >= sizeof line) __builtin_trap();
  }
  return 0;
}
