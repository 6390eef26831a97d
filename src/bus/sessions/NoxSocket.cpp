#include "bus/sessions/NoxSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxIfTab.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/runtime/NoxPort.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/Clock.h"
#include "foundation/Support/OS/DescriptorShortage.h"

namespace qmx {
namespace nox {

bool NoxSocket::reuse_addr = false;

namespace {

bool setOpt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool setNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

std::string machineHostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return "localhost";
  buf[sizeof buf - 1] = '\0';
  return buf;
}

// A directory we own, mode 0700, and not a link.
bool privateDir(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Connects the non-blocking `fd` to `sa` within `timeoutMs` (no limit when
// negative): 0, or the error number, ETIMEDOUT when the time ran out. A
// connection under way is awaited by poll. A local server that stopped
// accepting with its queue of pending connections full refuses at once with
// EAGAIN: it is asked again after short pauses until a slot frees or the
// time runs out.
// With a give-way (see NoxSocket::SetConnectGiveWay), the waits also end
// when its wake descriptor turns readable and its check says so: then
// ECANCELED.
int connectWithin(int fd, const sockaddr* sa, socklen_t len, int timeoutMs, int wakeFd = -1,
                  const std::function<bool()>* givesWay = nullptr) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&]() -> int {
    if (timeoutMs < 0) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
  };
  const int wake = givesWay != nullptr && *givesWay ? wakeFd : -1;
  // Waits up to `ms` for `events` on `fd` (none: a pause); 1 when ready,
  // 0 when the time ran out, -1 with errno, -2 when given up.
  auto waitFor = [&](short events, int ms) -> int {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
      int rest = ms;
      if (ms >= 0) {
        auto r = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        rest = r.count() > 0 ? static_cast<int>(r.count()) : 0;
      }
      pollfd p[2] = {{events != 0 ? fd : -1, events, 0}, {wake, POLLIN, 0}};
      const int r = poll(p, 2, rest);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) return 0;
      if (p[0].revents != 0) return 1;
      // Woken: taken, and asked whether the connect is still wanted.
      char bytes[64];
      while (read(wake, bytes, sizeof bytes) > 0) {
      }
      if ((*givesWay)()) return -2;
    }
  };
  if (wake >= 0 && (*givesWay)()) return ECANCELED;
  int pauseMs = 1;
  while (connect(fd, sa, len) != 0) {
    if (errno == EINPROGRESS) {
      const int r = waitFor(POLLOUT, left());
      if (r == -2) return ECANCELED;
      if (r <= 0) return r == 0 ? ETIMEDOUT : errno;
      // Writable also means refused: the outcome is in SO_ERROR.
      int err = 0;
      socklen_t size = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) return errno;
      return err;
    }
    // EAGAIN from TCP is no local port to be had: not waited for.
    if ((errno != EAGAIN || sa->sa_family != AF_UNIX) && errno != EINTR) return errno;
    int rest = left();
    if (rest == 0) return ETIMEDOUT;
    if (waitFor(0, rest < 0 || rest > pauseMs ? pauseMs : rest) == -2) return ECANCELED;
    if (pauseMs < 20) pauseMs *= 2;
  }
  return 0;
}

}  // namespace

std::string NoxLocalSocketDir() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && privateDir(runtime)) return runtime;
  std::string dir = "/tmp/qmx-" + std::to_string(geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return privateDir(dir) ? dir : "";
}

// ---- NoxSocket -------------------------------------------------------------------------

NoxSocket::NoxSocket(NoxSession* session) : session_(session) {
  errorText_[0] = '\0';
  // Writes carry MSG_NOSIGNAL; SIGPIPE is ignored too, for writes of
  // descriptors taken from here by code of its own.
  static bool ignored = [] { return _noxSetSignal(SIGPIPE, nullptr) != 0; }();
  (void)ignored;
}

NoxSocket::~NoxSocket() { Close(); }

const char* NoxSocket::StatusText(int status) {
  static const char* const texts[] = {"No error",      "Already connected",
                                      "Disconnected",  "Unexpected read/write error",
                                      "Create failed", "Bind failed",
                                      "Listen failed", "Connect failed",
                                      "Accept failed", "Operation not supported"};
  return status >= 0 && status <= 9 ? texts[status] : "Unknown error";
}

void NoxSocket::SetError(NoxSockError status, bool withErrno) {
  status_ = status;
  errno_ = withErrno ? errno : 0;
}

const char* NoxSocket::GetErrorDescription() {
  const char* sys = errno_ ? strerror(errno_) : "";
  if (!description_.empty())
    snprintf(errorText_, sizeof errorText_, "%s: %s: %s", description_.c_str(), StatusText(status_),
             sys);
  else
    snprintf(errorText_, sizeof errorText_, "%s: %s", StatusText(status_), sys);
  return errorText_;
}

bool NoxSocket::applyBuffers() {
  if (fd_ < 0) return false;
  bool ok = setOpt(fd_, SOL_SOCKET, SO_RCVBUF, receiveSize_);
  return setOpt(fd_, SOL_SOCKET, SO_SNDBUF, sendSize_) && ok;
}

bool NoxSocket::CreateSocket(NoxSockType kind) {
  kind_ = kind;
  if (fd_ >= 0) {
    SetError(NOXSOCK_ALREADY_CONNECTED, false);
    return false;
  }
  description_.clear();
  int family = kind == NOXSOCK_LOCAL ? AF_UNIX : AF_INET;
  int type = kind == NOXSOCK_UDP ? SOCK_DGRAM : SOCK_STREAM;
  fd_ = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    SetError(NOXSOCK_CREATE_FAILED, true);
    return false;
  }
  applyBuffers();
  return true;
}

void NoxSocket::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) {
    unlink(path_.c_str());
    path_.clear();
  }
  listening_ = false;
  acceptIo_ = nullptr;
  acceptPause_.drained();
  if (session_ && resumeTimer_) session_->RemoveTimer(resumeTimer_);
  resumeTimer_ = nullptr;
  if (session_) {
    for (int i = 0; i < ids_.NumItems(); i++)
      session_->RemoveIo(static_cast<_NoxEventId*>(ids_.GetItem(i)));
  }
  ids_.RemoveAll();
}

bool NoxSocket::localPath(const char* name, int number) {
  std::string dir = NoxLocalSocketDir();
  if (dir.empty() || !name) {
    description_ = "Local socket (no private directory for it)";
    errno = EACCES;
    return false;
  }
  std::string path = dir + "/" + name + std::to_string(number);
  description_ = "Local socket (" + path + ")";
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    description_ += " has a path too long for a local socket";
    errno = ENAMETOOLONG;
    return false;
  }
  path_ = path;
  return true;
}

bool NoxSocket::peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

bool NoxSocket::ListenLocal(const char* name, int number, NoxAcceptCallback cb, void* closure) {
  if (!CreateSocket(NOXSOCK_LOCAL)) return false;
  if (!localPath(name, number)) {
    path_.clear();
    int e = errno;
    Close();
    errno = e;
    SetError(NOXSOCK_BIND_FAILED, true);
    return false;
  }
  std::string path = path_;
  path_.clear();  // not ours until bound
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  bool bound = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (!bound) {
    const bool inUse = errno == EADDRINUSE;
    SetError(NOXSOCK_BIND_FAILED, true);
    // A path nobody answers on was left by a dead listener: take it over.
    // Only a refused probe (or a path gone meanwhile) shows that nobody
    // listens; a probe that cannot be made (no descriptor left) or fails
    // otherwise proves nothing, and the path is left to whoever has it.
    // The probe does not wait: a listener whose queue of pending
    // connections is full answers it at once (EAGAIN), and is alive.
    // A path held by anything but a socket (a regular file, a directory, a
    // link) is someone else's: a connect to it is refused too, yet nobody
    // made it for this server to take.
    struct stat st;
    if (inUse && lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      description_ += " is held by a file that is not a socket";
      errno = EEXIST;
      SetError(NOXSOCK_BIND_FAILED, true);
      Close();
      return false;
    }
    bool dead = false;
    int probe = inUse ? socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
    if (probe >= 0) {
      dead = connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
             (errno == ECONNREFUSED || errno == ENOENT);
      close(probe);
    }
    if (dead) {
      unlink(path.c_str());
      if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        bound = true;
        SetError(NOXSOCK_OK, false);
      } else {
        SetError(NOXSOCK_BIND_FAILED, true);
      }
    }
  }
  if (!bound) {
    Close();
    return false;
  }
  path_ = path;
  if (listen(fd_, 20) != 0) {
    SetError(NOXSOCK_LISTEN_FAILED, true);
    Close();
    return false;
  }
  listening_ = true;
  if (!blocking_) setNonBlocking(fd_, true);
  acceptCb_ = cb;
  acceptClosure_ = closure;
  if (session_ && !AddIo(&acceptIo_, NOX_IO_READ, AcceptCallback, this)) {
    SetError(NOXSOCK_LISTEN_FAILED, false);
    return false;
  }
  return true;
}

bool NoxSocket::ConnectLocal(const char* name, int number) {
  if (!CreateSocket(NOXSOCK_LOCAL)) return false;
  setOpt(fd_, SOL_SOCKET, SO_REUSEADDR, 1);
  bool ok = localPath(name, number);
  std::string path = path_;
  path_.clear();  // a connecting socket owns no path
  if (ok) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // Bounded like a TCP connect: a server that stopped accepting must not
    // hold the caller.
    setNonBlocking(fd_, true);
    int e = connectWithin(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa, connectTimeoutMs_,
                          giveWayFd_, &givesWay_);
    ok = e == 0;
    if (!ok)
      errno = e;
    else if (!peerIsSameUser(fd_)) {
      errno = EACCES;
      ok = false;
    }
  }
  if (!ok) {
    int e = errno;
    Close();
    errno = e;
    SetError(NOXSOCK_CONNECT_FAILED, true);
    return false;
  }
  setNonBlocking(fd_, false);  // a connected local socket starts out blocking
  return true;
}

bool NoxSocket::ListenTCP(const char* host, int port, NoxAcceptCallback cb, void* closure) {
  if (!CreateSocket(NOXSOCK_TCP)) return false;
  if (reuse_addr) setOpt(fd_, SOL_SOCKET, SO_REUSEADDR, 1);
  setOpt(fd_, IPPROTO_TCP, TCP_NODELAY, 1);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = host ? wqt_gethostaddr(host) : htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const char* me = session_ ? session_->GetHostName() : nullptr;
  description_ = "TCP socket (" + (me ? std::string(me) : machineHostName()) + ":" +
                 std::to_string(port) + ")";
  if ((host && sa.sin_addr.s_addr == INADDR_NONE) ||
      bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    SetError(NOXSOCK_BIND_FAILED, true);
    Close();
    return false;
  }
  if (listen(fd_, 20) != 0) {
    SetError(NOXSOCK_LISTEN_FAILED, true);
    Close();
    return false;
  }
  listening_ = true;
  if (!blocking_) setNonBlocking(fd_, true);
  acceptCb_ = cb;
  acceptClosure_ = closure;
  if (session_ && !AddIo(&acceptIo_, NOX_IO_READ, AcceptCallback, this)) {
    SetError(NOXSOCK_LISTEN_FAILED, false);
    return false;
  }
  return true;
}

bool NoxSocket::ConnectTCP(const char* host, int port) {
  if (!CreateSocket(NOXSOCK_TCP)) return false;
  setOpt(fd_, SOL_SOCKET, SO_REUSEADDR, 1);
  setOpt(fd_, IPPROTO_TCP, TCP_NODELAY, 1);
  std::string name = host                                    ? host
                     : (session_ && session_->GetHostName()) ? session_->GetHostName()
                                                             : machineHostName();
  description_ = "TCP socket (" + name + ":" + std::to_string(port) + ")";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = wqt_gethostaddr(name.c_str());
  sa.sin_port = htons(static_cast<uint16_t>(port));
  auto fail = [&](int e) {
    Close();
    errno = e;
    SetError(NOXSOCK_CONNECT_FAILED, true);
    return false;
  };
  if (sa.sin_addr.s_addr == INADDR_NONE) return fail(EHOSTUNREACH);
  setNonBlocking(fd_, true);
  const int e = connectWithin(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa, connectTimeoutMs_,
                              giveWayFd_, &givesWay_);
  if (e != 0) return fail(e);
  if (blocking_) setNonBlocking(fd_, false);
  return true;
}

bool NoxSocket::ConnectUDP(int port, NoxSockConnectType type, const char* interface, int ttl,
                           const char* group) {
  uint32_t none = INADDR_NONE;
  uint32_t addr = none, broad = none;
  errno = 0;
  if (interface && *interface) {
    if ((addr = inetif_addr_byifname(interface)) != none)
      broad = inetif_broadaddr_byifname(interface);
    else if ((addr = inetif_addr_bynetname(interface)) != none)
      broad = inetif_broadaddr_bynetname(interface);
    else if (nox_inet_addr(interface) != none &&
             (addr = inetif_addr_byaddr(nox_inet_addr(interface))) != none)
      broad = inetif_broadaddr_byaddr(addr);
    else if ((addr = inetif_addr_byhostname(interface)) != none)
      broad = inetif_broadaddr_byhostname(interface);
  } else {
    std::string me = machineHostName();
    addr = inetif_addr_byhostname(me.c_str());
    broad = inetif_broadaddr_byhostname(me.c_str());
  }
  if (addr == none) {
    // The interface's address could not be had. A process out of
    // descriptors (the interface table and the host look-up each open one)
    // is told as such; the port is named as a bind failure would name it.
    const int error = errno;
    if (support::isDescriptorShortage(error)) {
      description_ = "UDP socket (" + std::to_string(port) + ")";
      errno = error;
      SetError(NOXSOCK_CREATE_FAILED, true);
    }
    return false;
  }
  interface_ = addr;
  int timeToLive = ttl > 0 ? ttl : 16;
  uint32_t groupAddr = group ? nox_inet_addr(group) : none;
  if (!CreateSocket(NOXSOCK_UDP)) return false;
  if (type == NOXSOCK_SHARED) setOpt(fd_, SOL_SOCKET, SO_REUSEADDR, 1);
  auto fail = [&](int e) {
    Close();
    errno = e;
    SetError(NOXSOCK_CONNECT_FAILED, true);
    return false;
  };
  if (!group) {
    if (!setOpt(fd_, SOL_SOCKET, SO_BROADCAST, 1)) return fail(errno);
  } else {
    uint32_t first = ntohl(groupAddr) >> 24;
    if (groupAddr == none || first < 224 || first > 239 || timeToLive > 255) return fail(EINVAL);
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = groupAddr;
    mreq.imr_interface.s_addr = interface_;
    in_addr ifAddr{};
    ifAddr.s_addr = interface_;
    unsigned char t = static_cast<unsigned char>(timeToLive);
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) != 0)
      return fail(errno);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  description_ = "UDP socket (" + std::to_string(port) + ")";
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(errno);
  boundPort_ = static_cast<uint16_t>(port);
  address_ = sa;
  address_.sin_addr.s_addr = group ? groupAddr : broad;
  haveAddress_ = true;
  return true;
}

bool NoxSocket::ConnectUDP(int port, NoxSockConnectType type) {
  if (!CreateSocket(NOXSOCK_UDP)) return false;
  if (type == NOXSOCK_SHARED) setOpt(fd_, SOL_SOCKET, SO_REUSEADDR, 1);
  setOpt(fd_, SOL_SOCKET, SO_BROADCAST, 1);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  description_ = "UDP socket (" + std::to_string(port) + ")";
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    SetError(NOXSOCK_CONNECT_FAILED, true);
    Close();
    return false;
  }
  boundPort_ = static_cast<uint16_t>(port);
  address_ = sa;
  address_.sin_addr.s_addr = 0;
  haveAddress_ = true;
  return true;
}

int NoxSocket::GetUdpPort() const { return haveAddress_ ? boundPort_ : 0; }

bool NoxSocket::AddMulticast(const char* group) {
  if (fd_ < 0 || !group) return false;
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = nox_inet_addr(group);
  mreq.imr_interface.s_addr = interface_;
  return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
}

bool NoxSocket::RemoveMulticast(const char* group) {
  if (fd_ < 0 || !group) return false;
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = nox_inet_addr(group);
  mreq.imr_interface.s_addr = interface_;
  return setsockopt(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq) == 0;
}

int NoxSocket::result(ssize_t n, bool zeroIsDisconnect) {
  if (n > 0) {
    errors_ = 0;
    return static_cast<int>(n);
  }
  if (n == 0) {
    if (!zeroIsDisconnect) return 0;
    status_ = NOXSOCK_DISCONNECTED;
    errno_ = 0;
    return -1;
  }
  int e = errno;
  switch (e) {
    case 0:
    case EINTR:
    case EAGAIN:
    case ENOMEM:
    case ENOSR:
    case ENOBUFS:
    case EINPROGRESS:
      return 0;
    case EBADF:
    case EFAULT:
    case EPIPE:
    case ENOTSOCK:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
      Close();
      status_ = NOXSOCK_DISCONNECTED;
      errno_ = e;
      return -1;
    default:
      status_ = NOXSOCK_UNEXPECTED;
      errno_ = e;
      if (++errors_ > kMaxConsecutiveErrors) {
        Close();
        status_ = NOXSOCK_DISCONNECTED;
      }
      return -1;
  }
}

int NoxSocket::Send(const void* data, int len) {
  if (fd_ < 0) {
    SetError(NOXSOCK_DISCONNECTED, false);
    return -1;
  }
  return result(send(fd_, data, len > 0 ? len : 0, MSG_NOSIGNAL), false);
}

int NoxSocket::SendPair(const void* a, int alen, const void* b, int blen) {
  if (fd_ < 0) {
    SetError(NOXSOCK_DISCONNECTED, false);
    return -1;
  }
  iovec parts[2] = {{const_cast<void*>(a), static_cast<size_t>(alen > 0 ? alen : 0)},
                    {const_cast<void*>(b), static_cast<size_t>(blen > 0 ? blen : 0)}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  return result(sendmsg(fd_, &msg, MSG_NOSIGNAL), false);
}

int NoxSocket::Receive(void* buffer, int size) {
  if (fd_ < 0) {
    SetError(NOXSOCK_DISCONNECTED, false);
    return -1;
  }
  return result(recv(fd_, buffer, size > 0 ? size : 0, 0), true);
}

int NoxSocket::Peek(void* buffer, int size) {
  if (fd_ < 0) {
    SetError(NOXSOCK_DISCONNECTED, false);
    return -1;
  }
  return result(recv(fd_, buffer, size > 0 ? size : 0, MSG_PEEK), true);
}

int NoxSocket::SendUDP(const void* data, int len, const unsigned long* address) {
  if (fd_ < 0) {
    SetError(NOXSOCK_DISCONNECTED, false);
    return -1;
  }
  if (!haveAddress_) {
    SetError(NOXSOCK_NOT_SUPPORTED, false);
    return -1;
  }
  if (address) address_.sin_addr.s_addr = static_cast<uint32_t>(*address);
  return result(sendto(fd_, data, len > 0 ? len : 0, MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&address_), sizeof address_),
                false);
}

int NoxSocket::ReceiveUDP(void* buffer, int size, unsigned long* from) {
  if (from) *from = 0;
  if (fd_ < 0) {
    SetError(NOXSOCK_DISCONNECTED, false);
    return -1;
  }
  if (!haveAddress_) {
    SetError(NOXSOCK_NOT_SUPPORTED, false);
    return -1;
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n = recvfrom(fd_, buffer, size > 0 ? size : 0, 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n > 0 && from) *from = sa.sin_addr.s_addr;
  return result(n, true);
}

void NoxSocket::SetBuffSize(int receive, int send) {
  receiveSize_ = receive;
  sendSize_ = send;
  applyBuffers();
}

void NoxSocket::SetBlocking(bool blocking) {
  blocking_ = blocking;
  if (fd_ >= 0) setNonBlocking(fd_, !blocking);
}

bool NoxSocket::InProgress() const { return errno == EINPROGRESS || errno == 0; }

int NoxSocket::CheckFailedIO(int r, bool zeroIsDisconnect) {
  if (r == 0) return result(0, zeroIsDisconnect);
  return result(-1, false);
}

void NoxSocket::adopt(int fd, int kind, const std::string& description) {
  fd_ = fd;
  kind_ = kind;
  description_ = description;
  applyBuffers();
}

void NoxSocket::Accept() {
  if (fd_ < 0 || (kind_ != NOXSOCK_LOCAL && kind_ != NOXSOCK_TCP)) return;
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0 && kind_ == NOXSOCK_LOCAL && !peerIsSameUser(fd)) {
    close(fd);
    fd = -1;
    errno = EACCES;
  }
  if (fd < 0) {
    const int e = errno;
    // The start of a shortage, or its end once nobody waits any more.
    const std::string line =
        acceptPause_.lineForFailure(e, support::monotonicMs(), "accepting a client");
    if (!line.empty()) NoxOutput.Err("%s: %s\n", description_.c_str(), line.c_str());
    if (support::acceptLacksResources(e)) {
      pauseAccepting();
      if (!acceptPause_.startedNow()) return;  // told once a shortage
    }
    errno = e;
    SetError(NOXSOCK_ACCEPT_FAILED, true);
    if (acceptCb_) acceptCb_(acceptClosure_, nullptr, this);
    return;
  }
  const std::string ended = acceptPause_.lineForAccepted(fd_);
  if (!ended.empty()) NoxOutput.Err("%s: %s\n", description_.c_str(), ended.c_str());
  auto* s = new (std::nothrow) NoxSocket(session_);
  if (!s) {
    close(fd);
    errno = ENOMEM;
    SetError(NOXSOCK_ACCEPT_FAILED, true);
    if (acceptCb_) acceptCb_(acceptClosure_, nullptr, this);
    return;
  }
  s->receiveSize_ = receiveSize_;
  s->sendSize_ = sendSize_;
  s->adopt(fd, kind_, description_);
  if (acceptCb_)
    acceptCb_(acceptClosure_, s, this);
  else
    delete s;
}

void NoxSocket::AcceptCallback(void* closure, int, _NoxEventId*) {
  static_cast<NoxSocket*>(closure)->Accept();
}

void NoxSocket::pauseAccepting() {
  if (!session_ || !acceptIo_ || resumeTimer_) return;
  RemoveIo(acceptIo_);
  acceptIo_ = nullptr;
  if (!session_->AddTimer(&resumeTimer_, static_cast<uint32_t>(acceptPause_.pauseMs()),
                          resumeAccepting, this)) {
    resumeTimer_ = nullptr;
    AddIo(&acceptIo_, NOX_IO_READ, AcceptCallback, this);
  }
}

void NoxSocket::resumeAccepting(void* closure, _NoxEventId*) {
  auto* self = static_cast<NoxSocket*>(closure);
  self->resumeTimer_ = nullptr;  // the loop releases a timer that fired
  if (self->fd_ >= 0 && self->listening_ && !self->acceptIo_)
    self->AddIo(&self->acceptIo_, NOX_IO_READ, AcceptCallback, self);
}

bool NoxSocket::AddIo(_NoxEventId** id, unsigned flags, NoxIoCallback cb, void* closure) {
  if (fd_ < 0) return false;
  if (!session_) return true;
  _NoxEventId* got = nullptr;
  if (!session_->AddIo(&got, fd_, flags, cb, closure)) return false;
  ids_.AppendItem(got);
  if (id) *id = got;
  return true;
}

void NoxSocket::RemoveIo(_NoxEventId* id) {
  if (!session_ || !id) return;
  for (int i = 0; i < ids_.NumItems(); i++)
    if (ids_.GetItem(i) == id) {
      ids_.DeleteItem(i);
      session_->RemoveIo(id);
      return;
    }
}

// ---- NoxCmdsSocket ---------------------------------------------------------------------

NoxCmdsSocket::NoxCmdsSocket(NoxSession* session, NoxLog* log) : session_(session), log_(log) {}

NoxCmdsSocket::~NoxCmdsSocket() { delete socket_; }

void NoxCmdsSocket::logErr(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (log_)
    log_->PrintErr("%s", buf);
  else
    nox::NoxOutput.Err("%s", buf);
}

bool NoxCmdsSocket::connect(int port, NoxIoCallback reader) {
  port_ = port;
  delete socket_;
  socket_ = new NoxSocket(session_);
  pending_.clear();
  broken_ = false;
  if (!socket_->ConnectTCP("127.0.0.1", port)) {
    logErr("\nNot able to connect TCP socket port=%d\n", port);
    return false;
  }
  socket_->SetBlocking(false);
  if (!socket_->AddIo(&id_, NOX_IO_READ | NOX_IO_EXCEPTION, reader, this)) {
    logErr("\nUnable to connect.  Add I/O event failed\n");
    return false;
  }
  return true;
}

bool NoxCmdsSocket::Connect(int port, TextCallback cb, void* closure) {
  textCb_ = cb;
  msgCb_ = nullptr;
  closure_ = closure;
  return connect(port, textRead);
}

bool NoxCmdsSocket::Connect(int port, MsgCallback cb, void* closure) {
  msgCb_ = cb;
  textCb_ = nullptr;
  closure_ = closure;
  return connect(port, msgRead);
}

void NoxCmdsSocket::textRead(void* closure, int, _NoxEventId*) {
  auto* self = static_cast<NoxCmdsSocket*>(closure);
  char buf[4097];
  int n = self->socket_->Receive(buf, 4096);
  if (n < 0) {
    if (self->socket_->GetStatus() != NOXSOCK_DISCONNECTED)
      self->logErr("Socket error: %s\n", self->socket_->GetErrorDescription());
    if (self->textCb_) self->textCb_(self->closure_, nullptr);
    return;
  }
  buf[n] = '\0';
  if (self->textCb_) self->textCb_(self->closure_, buf);
}

void NoxCmdsSocket::msgRead(void* closure, int, _NoxEventId*) {
  auto* self = static_cast<NoxCmdsSocket*>(closure);
  char buf[8192];
  int n = self->socket_->Receive(buf, sizeof buf);
  if (n < 0) {
    if (self->socket_->GetStatus() != NOXSOCK_DISCONNECTED)
      self->logErr("Socket error: %s\n", self->socket_->GetErrorDescription());
    if (self->msgCb_) self->msgCb_(self->closure_, nullptr);
    return;
  }
  self->FeedMessages(buf, static_cast<size_t>(n));
}

bool NoxCmdsSocket::FeedMessages(const char* data, size_t len) {
  if (broken_) return false;
  pending_.append(data, len);
  constexpr size_t kHeader = 9;
  size_t at = 0;
  while (pending_.size() - at >= kHeader) {
    int32_t body = NoxMsg::MessageSize(pending_.data() + at);
    if (body < 0 || static_cast<uint32_t>(body) > kMaxMessage - kHeader) {
      logErr("Errors unpacking NoxMsg: %s\n",
             body < 0 ? "not a packed message" : "message longer than the limit");
      broken_ = true;
      pending_.clear();
      return false;
    }
    size_t whole = kHeader + static_cast<size_t>(body);
    if (pending_.size() - at < whole) break;
    std::string one = pending_.substr(at, whole);
    at += whole;
    NoxMsg msg;
    NoxErr e = msg.UnPackReceived(&one[0], whole);
    if (!e.ok()) {
      char text[256];
      logErr("Errors unpacking NoxMsg: %s\n", e.Print(text, sizeof text));
      continue;
    }
    if (msgCb_) msgCb_(closure_, &msg);
  }
  pending_.erase(0, at);
  return true;
}

}  // namespace nox
}  // namespace qmx
