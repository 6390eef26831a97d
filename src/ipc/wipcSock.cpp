// Socket helpers and the plain-socket transport (transport table 0).
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "foundation/Support/Util/SockUtil.h"
#include "ipc/wipcInternal.h"

namespace {

// The plain-socket handle is the descriptor plus one, so descriptor 0 still
// gives a non-zero handle.
inline int handleFd(wipcTransHandle h) { return int(h) - 1; }

// EINTR is included, so an interrupted call is treated like one that found no data or room, not as
// an error.
inline bool transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

int wipc47ValidServerName(const char* name, int maxLength) {
  return kvt_sockValidName(name, maxLength);
}

int wipc47GetServByName(const char* name) { return kvt_sockServByName(name); }

int wipc47HostByName(const char* name, in_addr_t* address) {
  return kvt_sockHostByName(name, address);
}

int wipc47SockOpts(int sock, const wipcSockOpt* req) {
  if (!req) return -1;
  return kvt_sockSetOpt(sock, req->code, req->value);
}

int wipc47BindSocket(in_addr_t address, int port, int sock) {
  return kvt_sockBind(address, port, sock);
}

int wipc47ProtocolNum(const char*) { return IPPROTO_TCP; }

int wipc47SocketLimit() { return kvt_sockLimit(); }

int wipc47Connected(int sock) { return kvt_sockConnected(sock); }

int wipc47ReadyRead(int fd) { return kvt_sockPollNow(fd, POLLIN); }
int wipc47ReadyWrite(int fd) { return kvt_sockPollNow(fd, POLLOUT); }
int wipc47ReadyException(int fd) { return kvt_sockPollNow(fd, POLLPRI | POLLHUP); }

// ---------------------------------------------------------------------------
// Plain-socket transport

wipcTransHandle wipc47NewSrvrConn(void*, int sock, int* ready, wipcError*) {
  // A plain socket has no handshake of its own, so it is ready at once. Descriptor 0 gives handle
  // 1, and handleFd turns that back into 0.
  if (ready) *ready = 1;
  return wipcTransHandle(sock) + 1;
}

wipcTransHandle wipc47NewClientConn(int sock, int* ready, wipcError*) {
  if (ready) *ready = 1;
  return wipcTransHandle(sock) + 1;
}

int wipc47InitTrans(wipcTransHandle, wipcError*) { return 1; }

int wipc47ShutdownSckt(wipcTransHandle h) {
  close(handleFd(h));
  return 1;
}

// One loop for both directions; `io` is read or a write adapter.
template <typename Io>
static int transfer(Io io, int size, int flags) {
  // Without WIPC_IO_RETRY it moves what it can and returns the count, possibly 0. RETRY alone
  // returns after the first bytes; RETRY with ALL goes on until size is reached. If 60 of 100
  // bytes arrive and then none, the first two return 60 and the last waits for the other 40. -2
  // means closed, -1 an error.
  if (size <= 0) return 0;
  int done = 0;
  bool retry = flags & WIPC_IO_RETRY;
  bool all = flags & WIPC_IO_ALL;
  while (done < size) {
    ssize_t n = io(done, size - done);
    if (n > 0) {
      done += int(n);
      if (retry && !all) return done;
      continue;
    }
    // Bytes already moved are reported first; the next call sees the close
    // or the error.
    if (n == 0) return done > 0 ? done : -2;
    if (transient(errno)) {
      // A blocking session over a non-blocking descriptor waits inside io().
      if (!retry) return done;
      continue;
    }
    return done > 0 ? done : -1;
  }
  return done;
}

static void waitFd(int fd, short events) {
  pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  // Waits 100 ms at most. The result is ignored because the caller repeats its read or send, which
  // reports the real condition.
  poll(&p, 1, 100);
}

int wipc47Read(wipcTransHandle h, void* buf, int size, int flags) {
  int fd = handleFd(h);
  uint8_t* b = static_cast<uint8_t*>(buf);
  return transfer(
      [&](int off, int n) -> ssize_t {
        ssize_t r = read(fd, b + off, size_t(n));
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & WIPC_IO_RETRY))
          waitFd(fd, POLLIN);
        return r;
      },
      size, flags);
}

int wipc47Write(wipcTransHandle h, const void* buf, int size, int flags) {
  int fd = handleFd(h);
  const uint8_t* b = static_cast<const uint8_t*>(buf);
  return transfer(
      [&](int off, int n) -> ssize_t {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which by default would end the process.
        ssize_t r = send(fd, b + off, size_t(n), MSG_NOSIGNAL);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & WIPC_IO_RETRY))
          waitFd(fd, POLLOUT);
        return r;
      },
      size, flags);
}

// Sends once and may take only part of the vectors; the caller must advance them by the returned
// count. 0 means it would have blocked, and is returned only without WIPC_IO_RETRY.
int wipc47WriteV(wipcTransHandle h, const struct iovec* vec, int count, int, int flags) {
  int fd = handleFd(h);
  msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = const_cast<iovec*>(vec);
  m.msg_iovlen = size_t(count);
  for (;;) {
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n > 0) return int(n);
    if (n == 0) return -2;
    if (transient(errno)) {
      if (!(flags & WIPC_IO_RETRY)) return 0;
      // An interrupted call says nothing about room in the socket, so it is repeated at once
      // without waiting.
      if (errno != EINTR) waitFd(fd, POLLOUT);
      continue;
    }
    return -1;
  }
}
