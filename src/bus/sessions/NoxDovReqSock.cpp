#include "bus/sessions/NoxDovReqSock.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bus/sessions/NoxDovDisc.h"
#include "bus/sessions/NoxSocket.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/Clock.h"

namespace qmx {
namespace nox {

namespace {

constexpr const char* kIdentify = "IDENTIFY";

std::string localHostName() {
  char buf[300] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
  return buf;
}

std::string loginName() {
  passwd pw{};
  passwd* found = nullptr;
  char work[1024];
  int rc = getpwuid_r(getuid(), &pw, work, sizeof work, &found);
  if (rc == ERANGE) {
    NoxOutput.Err("getpwuid_r error: The length of the buffer supplied is not large enough.\n");
    return "Unknown";
  }
  if (rc != 0 || !found || !found->pw_name) return "Unknown";
  return found->pw_name;
}

}  // namespace

NoxDovReqSock::NoxDovReqSock(int discPort, int ttl, const char* group, unsigned tries,
                             unsigned interval, const char* interface) {
  buildIdentify();
  std::lock_guard<std::mutex> lock(gDiscThreadMutex);
  disc_ = StartDiscThread(discPort, ttl, group, interface, tries, interval);
}

NoxDovReqSock::~NoxDovReqSock() { dropSocket(); }

void NoxDovReqSock::buildIdentify() {
  identify_.ReUse();
  identify_.Append(kIdentify, static_cast<NoxMsg*>(nullptr));
  identify_.Activate(kIdentify);
  identify_.Append("host", localHostName().c_str());
  identify_.Append("user", loginName().c_str());
  identify_.Append("pid", static_cast<uint32_t>(getpid()));
  identify_.Append("app", "");
  identify_.Append("ver", "");
  identify_.Append("opt", "");
  identify_.Activate(static_cast<const char*>(nullptr));
}

void NoxDovReqSock::Identify(const char* app, const char* ver, const char* opt, const char* user,
                             const char* host) {
  if (!identify_.Activate(kIdentify).ok()) return;
  const char* names[] = {"app", "ver", "opt", "host", "user"};
  const char* values[] = {app, ver, opt, host, user};
  for (int i = 0; i < 5; i++)
    if (values[i]) identify_.Update(names[i], values[i]);
  identify_.Activate(static_cast<const char*>(nullptr));
}

void NoxDovReqSock::dropSocket() {
  if (!socket_) return;
  delete socket_;
  socket_ = nullptr;
  NoxSocket::Cleanup();
}

bool NoxDovReqSock::IsConnected() const { return socket_ && socket_->IsConnected(); }

bool NoxDovReqSock::PeerGone() const {
  // Dropped on this side (an exchange given up or timed out): the next
  // request connects again, nothing is lost.
  if (!IsConnected()) return false;
  pollfd p{socket_->GetFd(), POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return true;
  // Readable or hung up: the end of the stream, or a failure, shows as no
  // byte to peek.
  char byte;
  ssize_t n;
  do {
    n = recv(socket_->GetFd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return false;
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

int64_t NoxDovReqSock::deadline() const { return support::monotonicMs() + replyTimeoutMs_; }

bool NoxDovReqSock::waitFor(short events, int64_t until) {
  // The time is read through the process clock (which tests may advance), so
  // the wait goes in short slices and looks at the clock after each. The
  // caller's wake descriptor ends a slice at once.
  constexpr int64_t kSliceMs = 100;
  const int wake = cancelCheck_ ? wakeFd_ : -1;
  // A wake taken by an earlier wait may stand for what still holds (a
  // shut-down waiting while its connect is tried again): asked first.
  if (wake >= 0 && CancelRequested()) {
    cancelled_ = true;
    return false;
  }
  for (;;) {
    int64_t left = until - support::monotonicMs();
    if (left < 0) left = 0;
    pollfd p[2] = {{socket_->GetFd(), events, 0}, {wake, POLLIN, 0}};
    int r = poll(p, 2, static_cast<int>(left < kSliceMs ? left : kSliceMs));
    // Ready, or an error or hang-up that the next call reports.
    if (r > 0 && p[0].revents != 0) return true;
    if (r > 0) {
      // Woken: the exchange may no longer be wanted. The wake-ups so far are
      // taken, so the next one wakes this wait again.
      char bytes[64];
      while (read(wake, bytes, sizeof bytes) > 0) {
      }
      if (CancelRequested()) {
        cancelled_ = true;
        return false;
      }
      continue;
    }
    if (r < 0 && errno != EINTR) {
      // poll itself failed: try again shortly, still bounded by the time.
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
    if (left == 0) {
      timedOut_ = true;
      return false;
    }
    // A slice without anything: the caller may no longer want the exchange.
    if (r == 0 && CancelRequested()) {
      cancelled_ = true;
      return false;
    }
  }
}

size_t NoxDovReqSock::readExact(unsigned char* to, size_t n, int64_t until, bool* closed) {
  *closed = false;
  size_t got = 0;
  while (got < n) {
    // What is already there is taken at once; the wait comes only when the
    // socket has nothing, so a reply that has arrived costs no extra call.
    int r = socket_->Receive(to + got, static_cast<int>(n - got));
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      // Nothing there yet, or interrupted: wait for more, within the time.
      if (!waitFor(POLLIN, until)) break;
      continue;
    }
    // The peer went away, or an unexpected error: the exchange ends either way.
    *closed = true;
    break;
  }
  return got;
}

bool NoxDovReqSock::sendAll(const void* data, size_t n, int64_t until) {
  const char* p = static_cast<const char*>(data);
  size_t at = 0;
  while (at < n) {
    int r = socket_->Send(p + at, static_cast<int>(n - at));
    if (r < 0) return false;
    if (r > 0) {
      at += static_cast<size_t>(r);
      continue;
    }
    // The peer is not reading: wait for room, within the time.
    if (!waitFor(POLLOUT, until)) return false;
  }
  return true;
}

bool NoxDovReqSock::timedOutFailure(const char* what) {
  NoxOutput.Err("Concentrator %s:%d: no %s within %d ms; connection dropped\n",
                host_.empty() ? "(local)" : host_.c_str(), port_, what, replyTimeoutMs_);
  dropSocket();
  SetError(NoxSock_NotConnected);
  return false;
}

bool NoxDovReqSock::cancelledFailure() {
  dropSocket();
  SetError(NoxSock_Cancelled);
  return false;
}

bool NoxDovReqSock::SendMsg(NoxMsg* msg) {
  timedOut_ = false;
  cancelled_ = false;
  if (!msg || !socket_ || !socket_->IsConnected()) return false;
  uint32_t length = msg->PackSize(static_cast<NoxField*>(nullptr));
  char* packed = msg->Packed();
  if (!packed) return false;
  unsigned char header[kNoxFrameHeaderSize];
  noxcom_PutFrameHeader(header, length, NOXCOM_MSG_SVC_CALL);
  const int64_t until = deadline();
  bool sent;
  if (length <= sizeof io_ - kNoxFrameHeaderSize) {
    // One send for header and payload; the I/O buffer is free until the reply.
    memcpy(io_, header, sizeof header);
    memcpy(io_ + sizeof header, packed, length);
    sent = sendAll(io_, sizeof header + length, until);
  } else {
    sent = sendAll(header, sizeof header, until) && sendAll(packed, length, until);
  }
  // Part of a frame may have gone: the stream cannot be used again.
  if (!sent && cancelled_) cancelledFailure();
  if (!sent && timedOut_) timedOutFailure("room for the request");
  return sent;
}

bool NoxDovReqSock::RecvMsg(NoxMsg* reply) {
  timedOut_ = false;
  cancelled_ = false;
  if (!reply || !socket_) return false;
  // One time for the whole reply, header and body.
  const int64_t until = deadline();
  bool closed = false;
  size_t got = readExact(io_, kNoxFrameHeaderSize, until, &closed);
  if (cancelled_) return cancelledFailure();
  if (timedOut_) return timedOutFailure("reply");
  if (got == 0 && closed) {
    SetError(NoxSock_NotConnected);
    return false;
  }
  uint32_t length = 0;
  int hr = noxcom_ReadFrameHeader(io_, got, frameLimit_, &length, nullptr);
  if (hr != NOXFRAME_OK) {
    // The stream cannot be followed past a header it cannot read: the
    // connection goes, so the next request connects again.
    if (hr == NOXFRAME_TOO_LONG)
      NoxOutput.Err("Concentrator reply of %u bytes refused (limit %u)\n",
                    static_cast<unsigned>(NoxMsg::GetU32(reinterpret_cast<const char*>(io_))),
                    static_cast<unsigned>(frameLimit_));
    dropSocket();
    SetError(NoxSock_NoNext);
    return false;
  }
  std::vector<char> big;
  char* body = reinterpret_cast<char*>(io_);
  if (length > kNoxDovBufferBody) {
    try {
      big.resize(length);
    } catch (const std::bad_alloc&) {
      dropSocket();
      SetError(NoxSock_NoNext);
      return false;
    }
    body = big.data();
  }
  got = readExact(reinterpret_cast<unsigned char*>(body), length, until, &closed);
  if (cancelled_) return cancelledFailure();
  if (timedOut_) return timedOutFailure("whole reply");
  if (got < length) {
    SetError(NoxSock_NotConnected);
    return false;
  }
  int code = DecodeReply(body, length, reply);
  SetError(code);
  return code == NoxSock_OK;
}

int NoxDovReqSock::DecodeReply(char* body, uint32_t length, NoxMsg* reply) {
  NoxMsg work;
  if (!body || !work.UnPackReceived(body, length).ok()) return NoxSock_BadReply;
  if (!work.Activate("DATA").ok()) return NoxSock_NoData;
  work.Activate(static_cast<const char*>(nullptr));
  if (!reply->Copy(&work).ok()) return NoxSock_BadReply;
  return NoxSock_OK;
}

bool NoxDovReqSock::CacheRequest(NoxMsg* request, NoxMsg* reply) {
  if (!SendMsg(request)) {
    if (!cancelled_) SetError(NoxSock_NotConnected);
    return false;
  }
  return RecvMsg(reply);
}

bool NoxDovReqSock::ReadHandShake(int step) {
  timedOut_ = false;
  cancelled_ = false;
  if (!socket_) return false;
  const int64_t until = deadline();
  bool closed = false;
  if (step == 1) {
    size_t got = readExact(io_, kNoxVersionRecordSize, until, &closed);
    if (cancelled_) return cancelledFailure();
    if (timedOut_) return timedOutFailure("version record");
    if (got < kNoxVersionRecordSize) {
      if (closed) SetError(NoxSock_NotConnected);
      return false;
    }
    return true;
  }
  if (step == 2) {
    size_t got = readExact(io_, kNoxPackedHeaderSize, until, &closed);
    if (cancelled_) return cancelledFailure();
    if (timedOut_) return timedOutFailure("identification");
    if (got < kNoxPackedHeaderSize) {
      if (closed) SetError(NoxSock_NotConnected);
      return false;
    }
    int32_t body = noxcom_IdentityBodyLength(io_, got, kNoxDovBufferBody);
    if (body < 0) {
      if (body == -2)
        NoxOutput.Err("Concentrator identification longer than %u bytes refused\n",
                      kNoxDovBufferBody);
      return false;
    }
    got = readExact(io_ + kNoxPackedHeaderSize, static_cast<size_t>(body), until, &closed);
    if (cancelled_) return cancelledFailure();
    if (timedOut_) return timedOutFailure("whole identification");
    if (got < static_cast<size_t>(body)) {
      if (closed) SetError(NoxSock_NotConnected);
      return false;
    }
    return true;  // read whole and not examined
  }
  return true;
}

bool NoxDovReqSock::WriteHandShake(int step) {
  timedOut_ = false;
  cancelled_ = false;
  if (!socket_) return false;
  bool sent = true;
  if (step == 1) {
    unsigned char record[kNoxVersionRecordSize];
    noxcom_PutVersionRecord(record, NOXDIRECT_MAJOR_VERSION, NOXDIRECT_MINOR_VERSION);
    sent = sendAll(record, sizeof record, deadline());
  } else if (step == 2) {
    uint32_t length = identify_.PackSize(static_cast<NoxField*>(nullptr));
    if (length == 0 || length > kNoxDovBufferBody) return false;
    if (!identify_.Pack(static_cast<NoxField*>(nullptr), reinterpret_cast<char*>(io_)).ok())
      return false;
    sent = sendAll(io_, length, deadline());
  }
  if (!sent && cancelled_) return cancelledFailure();
  if (!sent && timedOut_) return timedOutFailure("room for the handshake");
  return sent;
}

bool NoxDovReqSock::CacheConnect(int port, const char* host, bool localFirst) {
  port_ = port;
  if (host) host_ = host;
  dropSocket();
  {
    std::lock_guard<std::mutex> lock(gNoxSocketMutex);
    NoxSocket::Startup();
    socket_ = new (std::nothrow) NoxSocket(nullptr);
  }
  if (!socket_) return false;
  socket_->SetBlocking(true);
  // The connect itself gives way as the exchanges' waits do: a concentrator
  // whose queue is full takes it only at the system's next try, a second on.
  socket_->SetConnectGiveWay(cancelCheck_ ? wakeFd_ : -1, cancelCheck_);
  cancelled_ = false;
  const char* h = host_.empty() ? nullptr : host_.c_str();
  bool local = localFirst || (h && localHostName() == h);
  bool ok = (local && socket_->ConnectLocal("nox", port)) || socket_->ConnectTCP(h, port);
  if (!ok) {
    dropSocket();
    if (CancelRequested()) {
      cancelled_ = true;
      SetError(NoxSock_Cancelled);
    }
    return false;
  }
  SetError(NoxSock_OK);
  // Every wait from here on is a poll bounded by the reply time-out.
  socket_->SetBlocking(false);
  if (!ReadHandShake(1) || !WriteHandShake(1) || !ReadHandShake(2) || !WriteHandShake(2) ||
      !SendMsg(&identify_)) {
    SetError(cancelled_ ? NoxSock_Cancelled : NoxSock_NotConnected);
    return false;
  }
  return true;
}

std::vector<int> NoxDovReqSock::DiscOrder(unsigned r, int n) {
  std::vector<int> order;
  if (n <= 0) return order;
  int first = static_cast<int>(r % static_cast<unsigned>(n));
  order.push_back(first);
  if (r & 1u) {
    for (int i = n - 1; i >= 0; i--)
      if (i != first) order.push_back(i);
  } else {
    for (int i = 0; i < n; i++)
      if (i != first) order.push_back(i);
  }
  return order;
}

bool NoxDovReqSock::DiscConnect() {
  if (!disc_) return false;
  unsigned r;
  {
    std::lock_guard<std::mutex> lock(gDiscRandomMutex);
    static unsigned seed = 1;
    r = static_cast<unsigned>(abs(rand_r(&seed)));
  }
  // A copy taken under the list's lock: the receiver may change the list
  // while we try its entries.
  std::vector<NoxDiscServer> servers = disc_->Servers();
  for (int i : DiscOrder(r, static_cast<int>(servers.size()))) {
    const NoxDiscServer& s = servers[static_cast<size_t>(i)];
    if (CacheConnect(s.port, s.host.c_str(), false)) return true;
    // Given up by the caller's check: no other concentrator is tried.
    if (GetError().errCode == NoxSock_Cancelled) return false;
  }
  return false;
}

}  // namespace nox
}  // namespace qmx
