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

#include "ipc/wipcInternal.h"

namespace {

struct BuiltinService {
  const char* name;
  int port;
};
const BuiltinService kBuiltinServices[] = {
    {"velmora_sink", 8101},
    {"velmora_src", 8102},
    {"velmora_dbms", 8103},
    {"velmora_wztq", 8500},
};

// The plain-socket handle is the descriptor plus one, so descriptor 0 still
// gives a non-zero handle.
inline int handleFd(wipcTransHandle h) { return int(h) - 1; }

inline bool transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

int wipc47ValidServerName(const char* name, int maxLength) {
  if (!name || maxLength < 0 || name[0] == '\0') return -1;
  int n = 0;
  for (const char* p = name; *p; ++p, ++n) {
    if (n >= maxLength) return -1;
    if (!isprint(static_cast<unsigned char>(*p))) return -1;
  }
  return 1;
}

int wipc47GetServByName(const char* name) {
  if (!name) return -1;
  // Leading decimal digits, taken as a port when 1..65535.
  long v = 0;
  const char* p = name;
  bool digits = false;
  while (*p >= '0' && *p <= '9' && v <= 65535) {
    v = v * 10 + (*p - '0');
    ++p;
    digits = true;
  }
  if (digits && v >= 1 && v <= 65535) return htons(uint16_t(v));

  servent sb;
  servent* res = nullptr;
  char buf[1024];
  if (getservbyname_r(name, "tcp", &sb, buf, sizeof buf, &res) == 0 && res) return res->s_port;

  for (const BuiltinService& s : kBuiltinServices)
    if (strcmp(name, s.name) == 0) return htons(uint16_t(s.port));
  return -1;
}

int wipc47HostByName(const char* name, in_addr_t* address) {
  if (!address) return -1;
  if (!name || !*name || strcmp(name, "localhost") == 0) {
    *address = htonl(INADDR_LOOPBACK);
    return 0;
  }
  std::vector<char> buf(1024);
  for (;;) {
    hostent hb;
    hostent* res = nullptr;
    int herr = 0;
    int rc = gethostbyname_r(name, &hb, buf.data(), buf.size(), &res, &herr);
    if (rc == ERANGE) {
      if (buf.size() >= (1u << 20)) return -1;
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !res || res->h_addrtype != AF_INET || !res->h_addr_list[0]) return -1;
    memcpy(address, res->h_addr_list[0], sizeof *address);
    return 0;
  }
}

int wipc47SockOpts(int sock, const wipcSockOpt* req) {
  if (!req) return -1;
  int v = req->value;
  int rc = -1;
  switch (req->code) {
    case 1: {
      int fl = fcntl(sock, F_GETFL);
      if (fl < 0) return -1;
      fl = v ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
      rc = fcntl(sock, F_SETFL, fl);
      break;
    }
    case 2: {
      linger l;
      l.l_onoff = v != 0;
      l.l_linger = v;
      rc = setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    case 3:
      rc = setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v);
      break;
    case 4:
      rc = setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
      break;
    case 5:
      rc = setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
      break;
    case 6: {
      int fl = fcntl(sock, F_GETFD);
      if (fl < 0) return -1;
      fl = v ? (fl | FD_CLOEXEC) : (fl & ~FD_CLOEXEC);
      rc = fcntl(sock, F_SETFD, fl);
      break;
    }
    case 7:
      rc = setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
      break;
    default:
      return -1;
  }
  return rc < 0 ? -1 : 1;
}

int wipc47BindSocket(in_addr_t address, int port, int sock) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = uint16_t(port);
  a.sin_addr.s_addr = address;
  return bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ? -1 : 1;
}

int wipc47ProtocolNum(const char*) { return IPPROTO_TCP; }

int wipc47SocketLimit() {
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) < 0) return -1;
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 0x7fffffff) return 0x7fffffff;
  return int(r.rlim_cur);
}

int wipc47Connected(int sock) {
  pollfd p;
  p.fd = sock;
  p.events = POLLOUT;
  p.revents = 0;
  int n = poll(&p, 1, 0);
  if (n < 0) return transient(errno) ? 0 : -1;
  if (n == 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) return 0;
  sockaddr_in peer;
  socklen_t len = sizeof peer;
  return getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? 1 : -1;
}

static int pollOne(int fd, short events) {
  pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  int n = poll(&p, 1, 0);
  if (n < 0) return transient(errno) ? 0 : -1;
  return n;
}

int wipc47ReadyRead(int fd) { return pollOne(fd, POLLIN); }
int wipc47ReadyWrite(int fd) { return pollOne(fd, POLLOUT); }
int wipc47ReadyException(int fd) { return pollOne(fd, POLLPRI | POLLHUP); }

// ---------------------------------------------------------------------------
// Plain-socket transport

wipcTransHandle wipc47NewSrvrConn(void*, int sock, int* ready, wipcError*) {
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
        ssize_t r = send(fd, b + off, size_t(n), MSG_NOSIGNAL);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & WIPC_IO_RETRY))
          waitFd(fd, POLLOUT);
        return r;
      },
      size, flags);
}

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
      if (errno != EINTR) waitFd(fd, POLLOUT);
      continue;
    }
    return -1;
  }
}
