// Socket transport (transport 0) and socket utilities.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/Support/Util/SockUtil.h"
#include "wire/hipc/hipcInternal.h"

namespace {

inline bool transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Waits until fd is ready for `events`; a blocking session over a socket that
// was made non-blocking waits here instead of spinning.
void waitReady(int fd, short events) {
  pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  poll(&p, 1, 1000);
}

// Read and write share one loop (mode bits as the session layer passes them).
template <typename Io>
int transfer(Io io, int fd, short events, int len, int mode, bool isRead, HipcError* err) {
  if (len <= 0) return 0;
  bool blocking = mode & HIPC_IO_BLOCK;
  bool all = blocking && (mode & HIPC_IO_ALL);
  int done = 0;
  for (;;) {
    ssize_t n = io(done, len - done);
    if (n > 0) {
      done += int(n);
      if (done == len) return done;
      if (blocking && !all) return done;
      continue;
    }
    if (n == 0) {
      if (err) err->text[0] = '\0';
      if (done == 0) return -2;
      return isRead ? done : -2;
    }
    if (transient(errno)) {
      if (!blocking) return done;
      waitReady(fd, events);
      continue;
    }
    if (err) err->text[0] = '\0';
    return -1;
  }
}

HipcTransHandle newServerConn(void*, int fd, int* ready, HipcError*) {
  if (ready) *ready = 1;
  return HipcTransHandle(fd) + 1;
}
HipcTransHandle newClientConn(int fd, int* ready, HipcError*) {
  if (ready) *ready = 1;
  return HipcTransHandle(fd) + 1;
}
int initTrans(HipcTransHandle, HipcError*) { return 1; }
int shutdownSckt(HipcTransHandle h) {
  if (h) close(hipcTransFd(h));
  return 1;
}
int reconnectClient(HipcTransHandle, HipcError*) { return 1; }

}  // namespace

// The socket transport's handle is the descriptor plus one, so descriptor 0
// still gives a non-zero handle.
int hipcTransFd(HipcTransHandle h) { return int(h - 1); }

int hipc10GetServByName(const char* name) { return kvt_sockServByName(name); }

int hipc10HostByName(const char* name, uint32_t* address) {
  in_addr_t a = 0;
  int rc = kvt_sockHostByName(name, &a);
  if (rc == 0 && address) *address = a;
  return rc;
}

int hipc10ValidServerName(const char* name, int maxLength) {
  return kvt_sockValidName(name, maxLength);
}

int hipc10SockOpts(int fd, const HipcSockOpt* opt) {
  if (!opt) return -1;
  return kvt_sockSetOpt(fd, opt->code, opt->value);
}

int hipc10BindSocket(uint32_t address, int port, int fd) { return kvt_sockBind(address, port, fd); }
int hipc10ReadyRead(int fd) { return kvt_sockPollNow(fd, POLLIN); }
int hipc10ReadyWrite(int fd) { return kvt_sockPollNow(fd, POLLOUT); }
int hipc10ReadyException(int fd) { return kvt_sockPollNow(fd, POLLPRI | POLLHUP); }
int hipc10Connected(int fd) { return kvt_sockConnected(fd); }
int hipc10SocketLimit() { return kvt_sockLimit(); }
int hipc10ProtocolNum(const char*) { return 6; }

int hipc10Read(HipcTransHandle h, char* buf, int len, int mode, HipcError* err) {
  int fd = hipcTransFd(h);
  return transfer([&](int off, int n) { return read(fd, buf + off, size_t(n)); }, fd, POLLIN, len,
                  mode, true, err);
}

int hipc10Write(HipcTransHandle h, const char* buf, int len, int mode, HipcError* err) {
  int fd = hipcTransFd(h);
  return transfer([&](int off, int n) { return send(fd, buf + off, size_t(n), MSG_NOSIGNAL); }, fd,
                  POLLOUT, len, mode, false, err);
}

int hipc10WriteV(HipcTransHandle h, struct iovec* iov, int count, int, int mode, HipcError* err) {
  int fd = hipcTransFd(h);
  for (;;) {
    ssize_t n = writev(fd, iov, count);
    if (n > 0) return int(n);
    if (n == 0) {
      if (err) err->text[0] = '\0';
      return -2;
    }
    if (transient(errno)) {
      if (!(mode & HIPC_IO_BLOCK)) return 0;
      waitReady(fd, POLLOUT);
      continue;
    }
    if (err) err->text[0] = '\0';
    return -1;
  }
}

int hipc10SetSockFuncs() {
  HipcTransFuncs f;
  f.newServerConn = newServerConn;
  f.connect = nullptr;  // filled by the client code
  f.newClientConn = newClientConn;
  f.initTrans = initTrans;
  f.shutdown = shutdownSckt;
  f.read = hipc10Read;
  f.write = hipc10Write;
  f.writev = hipc10WriteV;
  f.reconnectClient = reconnectClient;
  extern int hipcConnectSocket(int*, const char*, const char*, const char*, int, void*, HipcError*);
  f.connect = hipcConnectSocket;
  return hipc10SetTransFunc(0, &f);
}
