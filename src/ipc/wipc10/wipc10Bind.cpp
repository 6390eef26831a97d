// Opening WIPC 1.0 connections: server names, the route lookup, the connect,
// the three handshakes, the daemon's reply and the buffers sized from it.
//
// Handshakes (all big-endian):
//   standard      client: 00 00 00 10
//                 reply:  len(4) type(2: 2 ok, 3 refused) code(2) msgs(2) size(2)
//   enhanced      client: 00 00 00 11 00 00 00 01
//                 reply:  len(2) type(1) hlen(1) bitmap(1-4) version(4)=1 size(2)
//   renegotiation client: family(2)=2 port(2) addr(4) zero(8) on the first
//                 connection, closes it, and accepts the daemon's call back on
//                 `port`; the standard reply follows on the new connection.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/Plat/Clock.h"
#include "foundation/Plat/PlatEnv.h"
#include "foundation/Plat/RegularFile.h"
#include "ipc/wipc10/wipc10Internal.h"

namespace wipc10 {

namespace {

enum { kReplyMax = 1212 };

// Strings the outcome record points at; they outlive the call that set them.
thread_local char t_route_file[256];
thread_local char t_local_host[257];
thread_local std::string t_service;
thread_local std::string t_host;

// The limits the calling thread set on its binds, and whether one of its
// binds is under way (the cancel check applies to the waits of a bind only).
thread_local c_bind_limits* t_limits = nullptr;
thread_local bool t_binding = false;

bool validName(const char* s) {
  size_t n = strnlen(s, kNameMax + 1);
  if (n < 1 || n > kNameMax) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!isalnum(c) && !ispunct(c) && !isblank(c)) return false;
  }
  return true;
}

std::string cut(const std::string& s) { return s.size() > kNameMax ? s.substr(0, kNameMax) : s; }

std::string joinHosts(const std::vector<std::string>& hosts) {
  std::string out;
  for (const std::string& h : hosts) {
    if (!out.empty()) out += ' ';
    out += h;
  }
  return out;
}

int setBlocking(int fd, bool block) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return -1;
  fl = block ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
  return fcntl(fd, F_SETFL, fl) < 0 ? -1 : 1;
}

bool resolve(const std::string& host, sockaddr_in* a) {
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  if (host.empty() || host == "localhost") {
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return true;
  }
  if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  a->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

// TCP port of a service name, host order; -1 when none is known.
int serviceport(const std::string& service) {
  servent se{};
  servent* res = nullptr;
  char buf[1024];
  if (getservbyname_r(service.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res)
    return ntohs(uint16_t(res->s_port));
  if (service == "velmora_sink") return 8101;
  if (service == "velmora_src") return 8102;
  cs_errno = WIPC10_NO_PORT_FOR_NAME;
  return -1;
}

int64_t waitMs() { return int64_t(state().accept_wait_time) * 1000; }

// How long the daemon's answer is waited for once it took the connection:
// the calling thread's own bound when it set one, else the wait time.
int64_t answerWaitMs() {
  if (t_limits != nullptr && t_limits->answer_wait > 0)
    return int64_t(t_limits->answer_wait) * 1000;
  return waitMs();
}

// The outcome of one host, as the caller's limits tell it: the daemon took
// the connection and did not answer, or the name gave nothing to connect to.
void noteOutcome(bool unanswered, bool noAddress) {
  if (t_limits == nullptr) return;
  t_limits->unanswered = unanswered ? 1 : 0;
  t_limits->no_address = noAddress ? 1 : 0;
}

// The daemon took the connection and did not answer within the wait.
void noteUnanswered() { noteOutcome(true, false); }

// True when the calling thread's check gives its bind up now.
bool bindGivenUp() {
  int (*cancel)(void) = bindCancelCheck();
  if (cancel == nullptr) return false;
  Unlocked u;
  return cancel() != 0;
}

// Waits for readability for the answer wait; an interruption starts over.
// 1 ready; -1 with errno (ETIMEDOUT on time-out).
int waitReadable(int fd) {
  for (;;) {
    short rev = 0;
    int r = waitFd(fd, POLLIN, answerWaitMs() > 0 ? answerWaitMs() : 0, &rev);
    if (r > 0) return 1;
    if (r == 0) {
      noteUnanswered();
      errno = ETIMEDOUT;
      return -1;
    }
    if (errno != EINTR) return -1;
  }
}

int customConnect(int s, const sockaddr_in& a) {
  State& st = state();
  // The connect of a bind its caller may give up does not block, so the
  // check is asked while it waits; without a route file's wait time it
  // waits as long as a blocking connect would.
  const bool cancellable = bindCancelCheck() != nullptr;
  if (!st.wait_from_route && !cancellable) {
    Unlocked u;
    return connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (setBlocking(s, false) < 0) return -1;
  if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return -1;
    short rev = 0;
    const int64_t bound = !st.wait_from_route ? -1 : waitMs() > 0 ? waitMs() : 0;
    int r = waitFd(s, POLLIN | POLLOUT, bound, &rev);
    if (r == 0) errno = ETIMEDOUT;
    if (r <= 0) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err != 0) {
      errno = err;
      return -1;
    }
  }
  return setBlocking(s, true) < 0 ? -1 : 0;
}

bool writeAll(int s, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(s, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

void failWithErrno() {
  check_error_code();
  proc_ipc_err(cs_errno);
}

// Standard (4 bytes) or enhanced (8 bytes) opening, then the wait for the reply.
int openingHandshake(int s, bool enhanced) {
  static const uint8_t kStd[4] = {0, 0, 0, 16};
  static const uint8_t kEnh[8] = {0, 0, 0, 17, 0, 0, 0, 1};
  if (!writeAll(s, enhanced ? kEnh : kStd, enhanced ? 8 : 4) || waitReadable(s) < 0) {
    failWithErrno();
    return -1;
  }
  return 0;
}

// How often the first connection of a renegotiation is looked at while the
// call back is awaited.
constexpr int64_t kFirstConnectionLookMs = 20;

// True when bytes of the renegotiation message sent on `fd` are not yet
// acknowledged by the peer (our own end of the stream, one more in the
// sequence, may still be outstanding). Unknown counts as acknowledged.
bool messageUnacknowledged(int fd) {
  int outstanding = 0;
  return ioctl(fd, SIOCOUTQ, &outstanding) == 0 && outstanding > 1;
}

// The first connection of a renegotiation, half closed once the message is
// out: true, with the outcome reported and the connection closed, when the
// peer showed it is no daemon (it dropped the message unread, so the
// connection was reset, or it wrote bytes on it, where a daemon writes
// nothing); a clean end of the stream closes it (*first = -1) and the wait
// for the call back goes on.
//
// A daemon ends the stream after it has read the message, so its end
// acknowledges the message as it comes. A peer that closed at once ended the
// stream before the message reached it: the message is still unacknowledged
// when the end is read, and the reset its arrival draws may come later
// still (on a loaded machine, after this look). That end is no daemon's.
bool firstConnectionRefused(int* first) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(*first, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  uint8_t byte = 0;
  ssize_t n = err != 0 ? -1 : recv(*first, &byte, 1, MSG_DONTWAIT);
  if (n < 0 && err == 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    err = errno;
  }
  if (n == 0 && messageUnacknowledged(*first)) {
    n = -1;
    err = ECONNRESET;  // what the peer's reset will say
  }
  close(*first);
  *first = -1;
  if (n == 0) return false;
  if (n > 0) {
    report(WIPC10_SYSTEM);  // an answer no daemon gives
  } else {
    errno = err;
    failWithErrno();
  }
  return true;
}

// Port renegotiation; *s becomes the connection the daemon called back on.
int renegotiate(int* s, const sockaddr_in& server) {
  State& st = state();
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(*s, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    report(WIPC10_SYSTEM);
    return -1;
  }
  int ls = socket(AF_INET, SOCK_STREAM, st.protonum);
  if (ls < 0) {
    report(WIPC10_NO_RESOURCES);
    return -1;
  }
  uint16_t base = ntohs(local.sin_port);
  bool bound = false;
  uint16_t port = 0;
  for (int k = 1; k <= 10 && !bound; ++k) {
    port = uint16_t(base + 1000 * k);
    // A step that wraps to 0 names no port: bound, the listener would get
    // one the kernel picks while the message announces 0, so the daemon
    // could never call back. It counts as a try that failed.
    if (port == 0) continue;
    sockaddr_in la = local;
    la.sin_port = htons(port);
    bound = bind(ls, reinterpret_cast<sockaddr*>(&la), sizeof la) == 0;
  }
  if (!bound || listen(ls, 3) != 0) {
    close(ls);
    report(WIPC10_NO_RESOURCES);
    return -1;
  }
  uint8_t msg[16] = {};
  msg[1] = 2;  // AF_INET
  storeBe16(msg + 2, uint16_t(port));
  memcpy(msg + 4, &local.sin_addr.s_addr, 4);
  bool sent = writeAll(*s, msg, sizeof msg);
  int saved = errno;
  // The first connection ends here for the daemon (it reads the message and
  // the end of the stream), but is still read while the call back is
  // awaited: a peer that drops the message unread or answers on it is no
  // daemon, and the bind fails at once instead of at the end of the wait.
  int first = *s;
  *s = -1;
  if (!sent || shutdown(first, SHUT_WR) != 0) {
    if (sent) saved = errno;
    close(first);
    close(ls);
    errno = saved;
    failWithErrno();
    return -1;
  }
  // Only the daemon's host may call back; anyone else who connects to the
  // listening port first is turned away and the wait goes on.
  int64_t deadline = qmx::support::monotonicMs() + answerWaitMs();
  for (;;) {
    int64_t left = deadline - qmx::support::monotonicMs();
    if (first >= 0 && firstConnectionRefused(&first)) {
      close(ls);
      return -1;
    }
    short rev = 0;
    const int64_t slice = first >= 0 ? std::min<int64_t>(left, kFirstConnectionLookMs) : left;
    int r = left > 0 ? waitFd(ls, POLLIN, slice, &rev) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && slice < left) continue;
    if (r <= 0) {
      if (r == 0) {
        noteUnanswered();
        errno = ETIMEDOUT;
      }
      if (first >= 0) close(first);
      close(ls);
      failWithErrno();
      return -1;
    }
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int ns = accept(ls, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (ns < 0) {
      if (first >= 0) close(first);
      close(ls);
      report(WIPC10_NO_RESOURCES);
      return -1;
    }
    if (expectedPeer(peer, server)) {
      if (first >= 0) close(first);
      close(ls);
      // The reply on the new connection is waited for as the standard
      // handshake waits for its own: a daemon that calls back and never
      // answers does not hold the bind in a read without end.
      if (waitReadable(ns) < 0) {
        failWithErrno();
        close(ns);
        return -1;
      }
      *s = ns;
      return 0;
    }
    close(ns);
  }
}

// Reads the daemon's reply and sets up the buffers; closes the slot down on
// failure.
int initIpc(UserRec* r, bool enhanced, int* numMsgs, int* maxMsg, c_close_cb cb) {
  int fd = r->fd;
  uint32_t gen = r->gen;
  uint8_t buf[kReplyMax];
  int n = 0;
  Reply rep{};
  int rc;
  for (;;) {
    ssize_t got = read(fd, buf + n, sizeof buf - size_t(n));
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      int code = got == 0 ? WIPC10_SERVER_GONE : mapErrno(errno);
      closeDown(fd);
      report(code);
      return -1;
    }
    n += int(got);
    rc = parseReply(buf, n, enhanced, &rep);
    if (rc != kReplyNeedMore) break;
    // The rest of a reply cut in pieces is waited for as long as the reply.
    short rev = 0;
    int w = n < int(sizeof buf) ? waitFd(fd, POLLIN, answerWaitMs(), &rev, r, gen) : 0;
    if (w <= 0) {
      const bool cancelled = w < 0 && errno == ECANCELED;
      if (r->gen == gen) closeDown(fd);
      report(cancelled ? WIPC10_INTERRUPTED : WIPC10_SYSTEM);
      return -1;
    }
  }
  if (rc != 0) {
    closeDown(fd);
    report(rc);
    return -1;
  }
  if (setBlocking(fd, false) < 0) {
    closeDown(fd);
    report(WIPC10_IO);
    return -1;
  }
  int allowance = enhanced ? 4 + (rep.bitmap_len > 0 ? rep.bitmap_len : 1) : 10;
  int inSize = allowance + rep.max_msg;
  int msgs = rep.num_msgs;
  while (msgs > 1 && int64_t(msgs) * inSize > kMaxRingBytes) --msgs;
  int outSize = msgs * inSize;
  uint8_t* block = static_cast<uint8_t*>(malloc(size_t(outSize) + size_t(inSize)));
  if (!block) {
    closeDown(fd);
    report(WIPC10_NO_MEMORY);
    return -1;
  }
  r->in_buf = block;
  r->in_size = inSize;
  r->in_count = 0;
  r->out_buf = block + inSize;
  r->out_size = outSize;
  r->out_pos = r->out_buf;
  r->out_count = 0;
  r->close_cb = cb;
  r->enhanced = enhanced ? 1 : 0;
  r->header_done = enhanced ? 0 : 1;
  if (enhanced && rep.bitmap_len > 0) {
    memset(r->bitmap, 0, sizeof r->bitmap);
    memcpy(r->bitmap, rep.bitmap, size_t(rep.bitmap_len));
  }
  *numMsgs = msgs;
  *maxMsg = rep.max_msg;
  return 0;
}

// One host: steps from the socket to an open connection, with the fall back
// from the enhanced to the standard handshake.
int attempt(const std::string& host, const std::string& service, int* fdOut, int* maxMsg,
            int* numMsgs, c_close_cb cb, IpcProperty* prop) {
  State& st = state();
  noteOutcome(false, false);
  for (;;) {
    if (bindGivenUp()) {
      report(WIPC10_INTERRUPTED);
      return -1;
    }
    int s = socket(AF_INET, SOCK_STREAM, st.protonum);
    if (s < 0) {
      report(WIPC10_NO_RESOURCES);
      return -1;
    }
    sockaddr_in addr{};
    if (!resolve(host, &addr)) {
      close(s);
      noteOutcome(false, true);
      report(WIPC10_SERVICE_UNAVAILABLE);
      return -1;
    }
    // The property keeps the port in 16 signed bits; -1 means "by name".
    int port = st.zero_admin ? IpcRec.port : prop->port == -1 ? -1 : int(uint16_t(prop->port));
    if (port == -1) port = serviceport(service);
    if (port < 0) {
      close(s);
      report(WIPC10_NO_SERVICE_PORT);
      return -1;
    }
    prop->port = int16_t(port);
    if (port == 0) {
      // No daemon listens on port 0: nothing is connected to.
      close(s);
      noteOutcome(false, true);
      report(WIPC10_SERVICE_UNAVAILABLE);
      return -1;
    }
    addr.sin_port = htons(uint16_t(port));
    if (customConnect(s, addr) != 0) {
      failWithErrno();
      close(s);
      return -1;
    }
    if (st.renegotiate && st.bandwidth) st.renegotiate = 0;
    bool enhanced = st.bandwidth == 1;
    int hs = enhanced         ? openingHandshake(s, true)
             : st.renegotiate ? renegotiate(&s, addr)
                              : openingHandshake(s, false);
    if (hs != 0) {
      if (s >= 0) close(s);
      return -1;
    }
    UserRec* r = userSlot(s);
    if (!r) {
      close(s);
      report(fdInRange(s) ? WIPC10_NO_MEMORY : WIPC10_BAD_FD);
      return -1;
    }
    r->connecting = 1;
    r->fd = s;
    r->close_cb = nullptr;
    r->recv_busy = r->send_busy = r->closing = 0;
    r->props = IpcProperty{nullptr, nullptr, -1, -1, -1};
    linger lg{0, 0};
    if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
      closeDown(s);
      report(WIPC10_SYSTEM);
      return -1;
    }
    if (initIpc(r, enhanced, numMsgs, maxMsg, cb) != 0) {
      if (enhanced) {
        st.bandwidth = 0;  // renegotiation is already off
        continue;
      }
      return -1;
    }
    *fdOut = s;
    if (s > st.highest_open_fd) st.highest_open_fd = s;
    r->open_flag = true;
    r->connecting = 0;
    free(prop->host);
    prop->host = strdup(host.c_str());
    if (int16_t(st.renegotiate) != -1) prop->renegotiate = int16_t(st.renegotiate);
    return 0;
  }
}

// Hosts for service.qualifier from the route file; "localhost" when none.
void lookupRemoteHosts(const std::string& service, const std::string& qualifier,
                       std::vector<std::string>* hosts) {
  State& st = state();
  hosts->assign(1, "localhost");
  if (qualifier.empty()) return;
  if (KVTGetEnv("IPCROUTE", t_route_file, sizeof t_route_file) != 0) t_route_file[0] = '\0';
  IpcRec.route_file = t_route_file;
  // Only a regular file is read: a FIFO named by IPCROUTE would block the
  // bind, a device would never end. Either counts as a missing route file.
  FILE* f = t_route_file[0] ? qmx::support::fopenRegularFile(t_route_file, "r") : nullptr;
  if (!f) {
    cs_errno = WIPC10_NO_ROUTE_FILE;
    return;
  }
  RouteQuery q{service, qualifier, t_local_host, st.flags};
  RouteResult res;
  parseRoutes(f, q, &res);
  fclose(f);
  if (res.wait_time > 0) {
    st.accept_wait_time = res.wait_time;
    st.wait_from_route = 1;
  }
  if (res.renegotiate_off) st.renegotiate = 0;
  if (res.bandwidth_off) st.bandwidth = 0;
  if (!res.hosts.empty()) *hosts = res.hosts;
}

struct BindCount {
  BindCount() {
    ++state().bind_count;
    t_binding = true;
  }
  ~BindCount() {
    --state().bind_count;
    t_binding = false;
  }
};

// c_bindEx's flags and their values into the process settings; false for a
// combination the call does not allow.
bool takeBindFlags(int flags, int reneg, int wait, const int* enhancedOut) {
  State& st = state();
  if ((flags & ~0x1B0) != 0 || ((flags & WIPC10_BIND_ENHANCED) && !enhancedOut) ||
      ((flags & WIPC10_BIND_WAIT_TIME) && wait < -1))
    return false;
  if (flags & WIPC10_BIND_ZERO_ADMIN) st.zero_admin = 1;
  if ((flags & WIPC10_BIND_RENEGOTIATE) && reneg != -1) {
    st.renegotiate = reneg;
    st.flags.renegotiate_given = 1;
  }
  if ((flags & WIPC10_BIND_WAIT_TIME) && wait != -1) {
    st.accept_wait_time = wait;
    st.flags.wait_given = 1;
  }
  if (flags & WIPC10_BIND_ENHANCED) {
    st.flags.bandwidth_requested = 1;
    st.bandwidth = 1;
  }
  return true;
}

// c_bind's "#name" and "#port:name" prefixes: the name behind them, or null
// for a malformed port.
const char* takePortPrefix(const char* name, IpcProperty* prop) {
  if (name[0] != '#') return name;
  if (!strchr(name, ':')) return name + 1;
  const char* p = name + 1;
  long port = 0;
  while (isdigit(static_cast<unsigned char>(*p)) && port <= 65535) port = port * 10 + (*p++ - '0');
  if (*p != ':' || port > 65535) return nullptr;
  prop->port = int16_t(port);
  return p + 1;
}

// "service.qualifier": the hosts come from the route file, the sink service
// falling back to the plain sink's entry. 0, or -1 with the outcome reported.
int hostsFromRoutes(const std::string& nm, bool ex, std::vector<std::string>* hosts) {
  State& st = state();
  if (st.zero_admin || (ex && nm.find('.') == std::string::npos)) {
    report(WIPC10_ILLEGAL_ARGS);
    return -1;
  }
  size_t dot = nm.find('.');
  t_service = cut(nm.substr(0, dot));
  std::string qual = dot == std::string::npos ? std::string() : cut(nm.substr(dot + 1));
  IpcRec.server = t_service.c_str();
  if (gethostname(t_local_host, sizeof t_local_host) != 0) {
    report(WIPC10_SYSTEM);
    return -1;
  }
  t_local_host[sizeof t_local_host - 1] = '\0';
  IpcRec.client_host = t_local_host;
  lookupRemoteHosts(t_service, qual, hosts);
  static const char kSink[] = "velmora_sink";
  if (t_service.compare(0, 12, kSink) == 0) {
    if ((*hosts)[0] == "localhost" && t_service.size() > 12) {
      int saved = cs_errno;
      cs_errno = WIPC10_NO_ERROR;
      lookupRemoteHosts(kSink, qual, hosts);
      if (cs_errno == WIPC10_NO_ERROR) cs_errno = saved;
    }
    t_service = kSink;
    IpcRec.server = t_service.c_str();
  }
  t_host = (*hosts)[0];
  IpcRec.server_host = t_host.c_str();
  return 0;
}

// The hosts to try and the service for `name`, in one of its three forms:
// zero-administration "host host ...:port", "host:service", or
// "service.qualifier". 0, or -1 with the outcome reported.
int resolveHosts(const char* name, bool ex, IpcProperty* prop, std::vector<std::string>* hosts) {
  State& st = state();
  std::string nm = name;
  size_t colon = nm.find(':');
  if (colon == std::string::npos) return hostsFromRoutes(nm, ex, hosts);
  if (st.zero_admin) {
    int port = 0;
    if (parseZeroAdmin(name, hosts, &port) != 1) {
      report(WIPC10_ILLEGAL_ARGS);
      return -1;
    }
    IpcRec.port = port;
    t_service.clear();
    return 0;
  }
  prop->port = -1;  // the port prefix does not apply to host:service
  t_host = cut(nm.substr(0, colon));
  t_service = cut(nm.substr(colon + 1));
  IpcRec.server_host = IpcRec.client_host = t_host.c_str();
  IpcRec.server = t_service.c_str();
  hosts->assign(1, t_host);
  return 0;
}

int doBind(const char* server, int* fd, int* maxMsg, int* numMsgs, c_close_cb cb, bool ex,
           int flags, int reneg, int wait, int* enhancedOut) {
  State& st = state();
  noteOutcome(false, false);
  st.bandwidth = 0;
  st.zero_admin = 0;
  st.renegotiate = 1;
  st.flags = RtFlags{};
  resetRec(server);
  IpcProperty prop{nullptr, nullptr, -1, -1, -1};
  if (!server || !fd || !maxMsg || !numMsgs) {
    report(WIPC10_ILLEGAL_ARGS);
    return -1;
  }
  const char* name = server;
  if (ex ? !takeBindFlags(flags, reneg, wait, enhancedOut)
         : (name = takePortPrefix(server, &prop)) == nullptr) {
    report(WIPC10_ILLEGAL_ARGS);
    return -1;
  }
  if (!validName(name)) {
    report(WIPC10_ILLEGAL_ARGS);
    return -1;
  }
  if (st.bind_count > 0) {
    report(WIPC10_INTERRUPTED);
    return -1;
  }
  BindCount count;
  std::vector<std::string> hosts;
  if (resolveHosts(name, ex, &prop, &hosts) != 0) return -1;
  prop.wait_time = st.accept_wait_time;
  prop.host_list = strdup(joinHosts(hosts).c_str());
  if (cs_errno == WIPC10_NO_ROUTE_FILE) {
    free(prop.host_list);
    report(WIPC10_NO_ROUTE_FILE);
    return -1;
  }
  if (st.first_call && initUsers() != 0) {
    free(prop.host_list);
    return -1;
  }
  for (const std::string& h : hosts) {
    if (st.zero_admin) {
      t_host = h;
      IpcRec.server_host = t_host.c_str();
    }
    int got = -1;
    if (attempt(h, t_service, &got, maxMsg, numMsgs, cb, &prop) == 0) {
      *fd = got;
      findUser(got)->props = prop;
      if (enhancedOut) *enhancedOut = st.bandwidth;
      return 0;
    }
  }
  free(prop.host);
  free(prop.host_list);
  return -1;
}

}  // namespace

int (*bindCancelCheck())(void) {
  return t_binding && t_limits != nullptr ? t_limits->cancel : nullptr;
}

bool expectedPeer(const sockaddr_in& accepted, const sockaddr_in& server) {
  return accepted.sin_family == AF_INET && accepted.sin_addr.s_addr == server.sin_addr.s_addr;
}

int renegotiateConnection(int* fd, const sockaddr_in& server) {
  ApiLock lock;
  resetRec(nullptr);
  return renegotiate(fd, server);
}

int adoptSocket(int fd, int enhanced, int maxMsg, int numMsgs, const uint8_t* bitmap,
                c_close_cb cb) {
  ApiLock lock;
  State& st = state();
  resetRec(nullptr);
  if (st.first_call && initUsers() != 0) return -1;
  UserRec* r = maxMsg < 0 || numMsgs < 0 ? nullptr : userSlot(fd);
  if (!r || r->fd != -1) {
    report(r || !fdInRange(fd) || maxMsg < 0 || numMsgs < 0 ? WIPC10_BAD_FD : WIPC10_NO_MEMORY);
    return -1;
  }
  int allowance = enhanced ? 4 + wipcUnpackBitmap(r->bitmap, bitmap) : 10;
  int inSize = allowance + maxMsg;
  int outSize = numMsgs * inSize;
  uint8_t* block = static_cast<uint8_t*>(malloc(size_t(inSize) + size_t(outSize)));
  if (!block || setBlocking(fd, false) < 0) {
    free(block);
    report(WIPC10_NO_MEMORY);
    return -1;
  }
  r->fd = fd;
  r->in_buf = block;
  r->in_size = inSize;
  r->in_count = 0;
  r->out_buf = block + inSize;
  r->out_size = outSize;
  r->out_pos = r->out_buf;
  r->out_count = 0;
  r->close_cb = cb;
  r->recv_busy = r->send_busy = r->connecting = r->closing = 0;
  r->enhanced = enhanced ? 1 : 0;
  r->header_done = enhanced ? 0 : 1;
  r->props = IpcProperty{nullptr, nullptr, -1, -1, -1};
  r->open_flag = true;
  if (fd > st.highest_open_fd) st.highest_open_fd = fd;
  return 0;
}

}  // namespace wipc10

extern "C" {

int c_bind(const char* server, int* fd, int* maxMsgSize, int* numMsgs, c_close_cb cb) {
  wipc10::ApiLock lock;
  return wipc10::doBind(server, fd, maxMsgSize, numMsgs, cb, false, 0, -1, -1, nullptr);
}

void c_set_bind_limits(c_bind_limits* limits) { wipc10::t_limits = limits; }

int c_bindEx(const char* server, int* fd, int* maxMsgSize, int* numMsgs, c_close_cb cb, int flags,
             ...) {
  wipc10::ApiLock lock;
  int reneg = -1, wait = -1;
  int* enhancedOut = nullptr;
  va_list ap;
  va_start(ap, flags);
  if ((flags & ~0x1B0) == 0) {
    if (flags & WIPC10_BIND_RENEGOTIATE) reneg = va_arg(ap, int);
    if (flags & WIPC10_BIND_WAIT_TIME) wait = va_arg(ap, int);
    if (flags & WIPC10_BIND_ENHANCED) enhancedOut = va_arg(ap, int*);
  }
  va_end(ap);
  return wipc10::doBind(server, fd, maxMsgSize, numMsgs, cb, true, flags, reneg, wait, enhancedOut);
}

}  // extern "C"
