/*
 * Wraps socket, resolver and limit calls and turns their varied results into small integers. The
 * look-ups give network byte order and kvt_sockBind stores its arguments unconverted, so a port
 * from kvt_sockServByName and an address from kvt_sockHostByName can go straight into it.
 * Descriptors passed in are never closed here.
 */
#include "foundation/Support/Util/SockUtil.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

struct BuiltinService {
  const char* name;
  int port;
};
const BuiltinService kBuiltinServices[] = {
    {"velmora_sink", 8101},
    {"velmora_dbms", 8103},
    {"velmora_src", 8102},
    {"velmora_wztq", 8500},
};

inline bool transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

int kvt_sockValidName(const char* name, int maxLength) {
  if (!name || maxLength < 0 || name[0] == '\0') return -1;
  int n = 0;
  for (const char* p = name; *p; ++p, ++n) {
    // Tested before the character is counted, so with maxLength 3 "abc" passes and "abcd" fails at
    // its fourth character.
    if (n >= maxLength) return -1;
    // The cast matters where char is signed: isprint is undefined for negative values other than
    // EOF.
    if (!isprint(static_cast<unsigned char>(*p))) return -1;
  }
  return 1;
}

int kvt_sockServByName(const char* name) {
  if (!name) return -1;
  // Leading decimal digits, taken as a port when 1..65535.
  long v = 0;
  const char* p = name;
  bool digits = false;
  // The bound on v ends the loop before it can overflow: "70000" leaves v at 70000, fails the
  // range test below and is then looked up as a name.
  while (*p >= '0' && *p <= '9' && v <= 65535) {
    v = v * 10 + (*p - '0');
    ++p;
    digits = true;
  }
  if (digits && v >= 1 && v <= 65535) return htons(uint16_t(v));

  servent sb;
  servent* res = nullptr;
  char buf[1024];
  // s_port is already in network byte order, so it is not converted as the other two results are.
  if (getservbyname_r(name, "tcp", &sb, buf, sizeof buf, &res) == 0 && res) return res->s_port;

  for (const BuiltinService& s : kBuiltinServices)
    if (strcmp(name, s.name) == 0) return htons(uint16_t(s.port));
  return -1;
}

int kvt_sockHostByName(const char* name, in_addr_t* address) {
  if (!address) return -1;
  if (!name || !*name || strcmp(name, "localhost") == 0) {
    *address = htonl(INADDR_LOOPBACK);
    return 0;
  }
  std::vector<char> buf(256);
  for (;;) {
    hostent hb;
    hostent* res = nullptr;
    int herr = 0;
    int rc = gethostbyname_r(name, &hb, buf.data(), buf.size(), &res, &herr);
    if (rc == ERANGE) {
      // Doubling from 256 bytes stops at 1 MiB, so a resolver that keeps answering ERANGE cannot
      // loop forever.
      if (buf.size() >= (1u << 20)) return -1;
      buf.resize(buf.size() * 2);
      continue;
    }
    // A return of 0 can still come with a null result. The family check also ensures that the copy
    // below takes a four-byte address.
    if (rc != 0 || !res || res->h_addrtype != AF_INET || !res->h_addr_list[0]) return -1;
    memcpy(address, res->h_addr_list[0], sizeof *address);
    return 0;
  }
}

int kvt_sockSetOpt(int fd, int code, int v) {
  int rc = -1;
  switch (code) {
    case 1: {
      int fl = fcntl(fd, F_GETFL);
      if (fl < 0) return -1;
      // Only this bit changes; the other status flags just read are written back as they were.
      fl = v ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
      rc = fcntl(fd, F_SETFL, fl);
      break;
    }
    case 2: {
      linger l;
      l.l_onoff = v != 0;
      l.l_linger = v;
      rc = setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    case 3: {
      int on = v != 0;
      rc = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      break;
    }
    case 4:
      rc = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
      break;
    case 5:
      rc = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
      break;
    case 6: {
      int fl = fcntl(fd, F_GETFD);
      if (fl < 0) return -1;
      fl = v ? (fl | FD_CLOEXEC) : (fl & ~FD_CLOEXEC);
      rc = fcntl(fd, F_SETFD, fl);
      break;
    }
    case 7: {
      int on = v != 0;
      rc = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      break;
    }
    default:
      return -1;
  }
  return rc < 0 ? -1 : 1;
}

int kvt_sockBind(in_addr_t address, int port, int fd) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = uint16_t(port);
  a.sin_addr.s_addr = address;
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ? -1 : 1;
}

int kvt_sockPollNow(int fd, short events) {
  pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  int n = poll(&p, 1, 0);
  if (n < 0) return transient(errno) ? 0 : -1;
  // poll also reports POLLERR, POLLHUP and POLLNVAL unasked, so 1 does not prove that a requested
  // event occurred.
  return n;
}

int kvt_sockConnected(int fd) {
  pollfd p;
  p.fd = fd;
  p.events = POLLOUT;
  p.revents = 0;
  int n = poll(&p, 1, 0);
  if (n < 0) return transient(errno) ? 0 : -1;
  if (n == 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) return 0;
  sockaddr_in peer;
  socklen_t len = sizeof peer;
  // A failed connect makes the socket ready too; only a connected one has a peer, which tells the
  // two apart.
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? 1 : -1;
}

int kvt_sockLimit(void) {
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) < 0) return -1;
  // Clamped because a larger limit would not fit the int result.
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 0x7fffffff) return 0x7fffffff;
  return int(r.rlim_cur);
}
