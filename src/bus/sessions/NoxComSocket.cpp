#include "bus/sessions/NoxComSocket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bus/sessions/NoxDirect.h"
#include "busmsg/msg/NoxMsg.h"
#include "foundation/Plat/ByteOrder.h"
#include "foundation/Plat/Clock.h"

namespace qmx {
namespace nox {

std::atomic<unsigned> minorVersions{13};

namespace {

void putBE32(char* p, uint32_t v) { qmx::support::storeBe32(p, v); }

uint32_t getBE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return qmx::support::loadBe32(u);
}

void readProtocolSetting() {
  const char* v = getenv("CIPROTOCOL");
  if (!v) return;
  if (strcmp(v, "1") == 0)
    minorVersions = 1;
  else if (strcmp(v, "2") == 0)
    minorVersions = 8;
  else if (strcmp(v, "3") == 0)
    minorVersions = 16;
}

}  // namespace

void NoxComWriteVersion(char* out, uint32_t major, uint32_t mask) {
  putBE32(out, 0);
  putBE32(out + 4, major);
  putBE32(out + 8, mask);
}

bool NoxComReadVersion(const char* in, int avail, uint32_t* major, uint32_t* mask) {
  if (avail < NOXCOM_VERSION_RECORD) return false;
  *major = getBE32(in + 4);
  *mask = getBE32(in + 8);
  return true;
}

unsigned NoxComNegotiateMinor(uint32_t peerMask, uint32_t ownMask) {
  uint32_t common = peerMask & ownMask;
  if (!common) return 1;
  unsigned bit = 31;
  while (!(common & (1u << bit))) bit--;
  return bit + 1;
}

void NoxComMakeHandshake1_0(char* out) {
  memset(out, 0, NOXCOM_HANDSHAKE1_0);
  putBE32(out, 2);
  putBE32(out + 16, 32768);
  putBE32(out + 20, 32768);
}

int NoxComGetHeader1_0(const char* buf, int avail, unsigned* size, NoxComMsgType* type) {
  if (avail < NOXCOM_SHORT_HEADER1_0) return 0;
  if (buf[10] != 0 || buf[11] != 0) {
    *size = getBE32(buf);
    *type = NOXCOM_MSG_INTERNAL;
    return NOXCOM_SHORT_HEADER1_0;
  }
  if (avail < NOXCOM_HEADER1_0) return 0;
  *size = getBE32(buf + 16);
  *type = static_cast<NoxComMsgType>(static_cast<int32_t>(getBE32(buf + 20)));
  return NOXCOM_HEADER1_0;
}

int NoxComPutHeader1_0(char* buf, int room, unsigned size, NoxComMsgType type) {
  if (room < NOXCOM_HEADER1_0) return 0;
  memset(buf, 0, NOXCOM_HEADER1_0);
  putBE32(buf, size + 28);
  putBE32(buf + 4, size + 28);
  buf[13] = 1;
  buf[15] = 1;
  putBE32(buf + 16, size);
  putBE32(buf + 20, static_cast<uint32_t>(type));
  return NOXCOM_HEADER1_0;
}

int NoxComIdentityBodyLength(const char* header, int avail) {
  if (avail < static_cast<int>(NOXMSG_HEADER_SIZE)) return -1;
  int32_t body = NoxMsg::MessageSize(header);
  if (body < 0 || body > NOXCOM_IDENTITY_MAX - static_cast<int32_t>(NOXMSG_HEADER_SIZE)) return -1;
  return body;
}

bool NoxComReadIdentity(char* data, unsigned len, NoxApplication* app) {
  NoxMsg msg;
  if (!msg.UnPackReceived(data, len).ok()) return false;
  app->CopyFromMsg(&msg);
  return true;
}

NoxComSocket::NoxComSocket(NoxSession* session, bool tcp)
    : NoxCom(session), tcp_(tcp), socket_(new NoxSocket(session)) {
  readProtocolSetting();
}

NoxComSocket::~NoxComSocket() {
  stopHandshakeTimer();
  DepClose();
  delete socket_;
}

void NoxComSocket::stopHandshakeTimer() {
  if (hsTimer_ && session_) session_->RemoveTimer(hsTimer_);
  hsTimer_ = nullptr;
}

const char* NoxComSocket::GetDescription() { return socket_->GetDescription().c_str(); }

bool NoxComSocket::IsConnected() { return socket_->IsConnected(); }

int NoxComSocket::GetBoundPort() {
  if (!tcp_ || socket_->GetFd() < 0) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(socket_->GetFd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool NoxComSocket::DepRegister(int port) {
  bool ok = tcp_ ? socket_->ListenTCP(listenHost_, port, AcceptCallback, this)
                 : socket_->ListenLocal("nox", port, AcceptCallback, this);
  if (!ok) {
    OnError(NOXDIRECT_LISTEN_FAILED, socket_->GetErrorDescription());
    return false;
  }
  return true;
}

bool NoxComSocket::DepConnect(const char* host, int port) {
  socket_->SetConnectTimeoutMs(syncTimeoutMs_);
  bool ok = tcp_ ? socket_->ConnectTCP(host, port) : socket_->ConnectLocal("nox", port);
  if (!ok) {
    OnError(NOXDIRECT_CONNECT_FAILED, socket_->GetErrorDescription());
    return false;
  }
  return ConnectHandshake();
}

bool NoxComSocket::readExact(char* buf, int n) {
  int got = 0;
  const int64_t deadline = support::Clock::get().monotonicNs() + int64_t(syncTimeoutMs_) * 1000000;
  while (got < n) {
    int64_t left = (deadline - support::Clock::get().monotonicNs()) / 1000000;
    if (left <= 0) return false;
    pollfd p{socket_->GetFd(), POLLIN, 0};
    int r = poll(&p, 1, left < 100 ? static_cast<int>(left) : 100);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    int k = socket_->Receive(buf + got, n - got);
    if (k < 0) return false;
    got += k;
  }
  return true;
}

bool NoxComSocket::writeAll(const char* buf, int n) {
  int put = 0;
  const int64_t deadline = support::Clock::get().monotonicNs() + int64_t(syncTimeoutMs_) * 1000000;
  while (put < n) {
    int k = socket_->Send(buf + put, n - put);
    if (k < 0) return false;
    put += k;
    if (put < n) {
      int64_t left = (deadline - support::Clock::get().monotonicNs()) / 1000000;
      if (left <= 0) return false;
      pollfd p{socket_->GetFd(), POLLOUT, 0};
      poll(&p, 1, left < 100 ? static_cast<int>(left) : 100);
    }
  }
  return true;
}

bool NoxComSocket::readVersion() {
  char rec[NOXCOM_VERSION_RECORD];
  if (!readExact(rec, sizeof rec)) return false;
  uint32_t major = 0, mask = 0;
  NoxComReadVersion(rec, sizeof rec, &major, &mask);
  major_ = major;
  minor_ = NoxComNegotiateMinor(mask, minorVersions.load());
  return true;
}

bool NoxComSocket::writeVersion(uint32_t major, uint32_t mask) {
  char rec[NOXCOM_VERSION_RECORD];
  NoxComWriteVersion(rec, major, mask);
  return writeAll(rec, sizeof rec);
}

bool NoxComSocket::readHandshake1_0() {
  char rec[NOXCOM_HANDSHAKE1_0];
  return readExact(rec, sizeof rec);
}

bool NoxComSocket::writeHandshake1_0() {
  char rec[NOXCOM_HANDSHAKE1_0];
  NoxComMakeHandshake1_0(rec);
  return writeAll(rec, sizeof rec);
}

bool NoxComSocket::writeHandshake1_3() {
  std::vector<char> buf(NOXCOM_IDENTITY_MAX);
  NoxMsg msg(buf.data(), static_cast<uint32_t>(buf.size()), NOXMSG_DYNAMIC);
  NoxApplication* app = session_ ? session_->GetApp() : nullptr;
  NoxApplication self;
  (app ? app : &self)->CopyToMsg(&msg);
  char* packed = msg.Packed();
  if (!packed) return false;
  int32_t body = NoxMsg::MessageSize(packed);
  if (body < 0) return false;
  return writeAll(packed, static_cast<int>(NOXMSG_HEADER_SIZE) + body);
}

bool NoxComSocket::readHandshake1_3() {
  std::vector<char> buf(NOXCOM_IDENTITY_MAX);
  if (!readExact(buf.data(), NOXMSG_HEADER_SIZE)) return false;
  int body = NoxComIdentityBodyLength(buf.data(), NOXMSG_HEADER_SIZE);
  if (body < 0) return false;  // no packed message, or longer than its buffer
  if (!readExact(buf.data() + NOXMSG_HEADER_SIZE, body)) return false;
  return NoxComReadIdentity(buf.data(), NOXMSG_HEADER_SIZE + static_cast<unsigned>(body),
                            &peerApp_);
}

bool NoxComSocket::finishConnect() {
  socket_->SetBlocking(false);
  if (!socket_->AddIo(nullptr, NOX_IO_READ | NOX_IO_EXCEPTION, ReadCallback, this)) return false;
  if (bufferSize_ != NoxSocket::kDefaultBuffer) socket_->SetBuffSize(bufferSize_, bufferSize_);
  OnConnect(static_cast<unsigned>(bufferSize_), static_cast<unsigned>(bufferSize_));
  return true;
}

bool NoxComSocket::ConnectHandshake() {
  auto fail = [this](const char* text) {
    socket_->Close();
    OnError(NOXDIRECT_CONNECT_FAILED, text);
    return false;
  };
  if (!readVersion() || major_ != 1) return fail("Version miss match");
  if (!writeVersion(1, 1u << (minor_ - 1))) return fail("Write failed");
  if (minor_ <= 1) {
    writeHandshake1_0();
    if (!readHandshake1_0()) return fail("Read failed");
  } else if (minor_ == 2) {
    return fail("Read failed");
  } else {
    writeHandshake1_3();
    if (!readHandshake1_3()) return fail("Read failed");
  }
  if (!finishConnect()) return fail("Read failed");
  return true;
}

int NoxComSocket::gather(size_t n) {
  while (hsIn_.size() < n) {
    size_t have = hsIn_.size();
    hsIn_.resize(n);
    int k = socket_->Receive(hsIn_.data() + have, static_cast<int>(n - have));
    hsIn_.resize(have + (k > 0 ? static_cast<size_t>(k) : 0));
    if (k < 0) return -1;
    if (k == 0) return 0;
  }
  return 1;
}

int NoxComSocket::gatherPeerHandshake() {
  if (minor_ <= 1) return gather(NOXCOM_HANDSHAKE1_0);
  if (minor_ == 2) return -1;
  int r = gather(NOXMSG_HEADER_SIZE);
  if (r <= 0) return r;
  int body = NoxComIdentityBodyLength(hsIn_.data(), NOXMSG_HEADER_SIZE);
  if (body < 0) return -1;  // no packed message, or longer than its buffer
  r = gather(NOXMSG_HEADER_SIZE + static_cast<size_t>(body));
  if (r <= 0) return r;
  return NoxComReadIdentity(hsIn_.data(), static_cast<unsigned>(hsIn_.size()), &peerApp_) ? 1 : -1;
}

// One step per call, done when its bytes are all in: the step counter moves
// on only then, and a call that finds too few bytes leaves it where it was
// (true: more must come).
bool NoxComSocket::AcceptHandshake() {
  switch (step_ + 1) {
    case 1:
      // Never wait for this client inside the loop: reads take what is
      // there, and the time-out ends a handshake that stalls.
      socket_->SetBlocking(false);
      if (!writeVersion(1, minorVersions.load())) return false;
      step_ = 1;
      if (session_ && !hsTimer_)
        session_->AddTimer(&hsTimer_, static_cast<uint32_t>(syncTimeoutMs_), HandshakeTimer, this);
      return true;
    case 2: {
      int r = gather(NOXCOM_VERSION_RECORD);
      if (r <= 0) return r == 0;
      uint32_t major = 0, mask = 0;
      NoxComReadVersion(hsIn_.data(), NOXCOM_VERSION_RECORD, &major, &mask);
      hsIn_.clear();
      if (major != 1) return false;
      major_ = major;
      minor_ = NoxComNegotiateMinor(mask, minorVersions.load());
      step_ = 2;
      if (minor_ <= 1) return writeHandshake1_0();
      if (minor_ == 2) return false;
      return writeHandshake1_3();
    }
    case 3: {
      int r = gatherPeerHandshake();
      if (r <= 0) return r == 0;
      std::vector<char>().swap(hsIn_);
      step_ = 3;
      stopHandshakeTimer();
      if (bufferSize_ != NoxSocket::kDefaultBuffer) socket_->SetBuffSize(bufferSize_, bufferSize_);
      OnConnect(static_cast<unsigned>(bufferSize_), static_cast<unsigned>(bufferSize_));
      return true;
    }
    default:
      return true;
  }
}

void NoxComSocket::HandshakeTimer(void* closure, _NoxEventId*) {
  auto* self = static_cast<NoxComSocket*>(closure);
  self->hsTimer_ = nullptr;  // the loop releases a timer that fired
  delete self;
}

bool NoxComSocket::Accept(NoxCom* listener, NoxSocket* accepted) {
  delete socket_;
  socket_ = accepted;
  if (!OnAccept(listener)) return false;
  if (!socket_->AddIo(nullptr, NOX_IO_READ | NOX_IO_EXCEPTION, ReadCallback, this)) {
    OnError(NOXDIRECT_ACCEPT_FAILED, "Accept failed");
    return false;
  }
  return AcceptHandshake();
}

void NoxComSocket::AcceptCallback(void* closure, NoxSocket* accepted, NoxSocket* listenSock) {
  auto* listener = static_cast<NoxComSocket*>(closure);
  if (!accepted) {
    listener->OnError(NOXDIRECT_ACCEPT_FAILED, listenSock->GetErrorDescription());
    return;
  }
  auto* link = new (std::nothrow) NoxComSocket(listener->session_, listener->tcp_);
  if (!link) {
    delete accepted;
    listener->OnError(NOXDIRECT_ACCEPT_FAILED, "Accept failed");
    return;
  }
  link->SetSyncTimeoutMs(listener->syncTimeoutMs_);
  link->SetMaxMessage(listener->maxMessage_);
  link->SetBufferSize(listener->bufferSize_);
  if (!link->Accept(listener, accepted)) delete link;
}

void NoxComSocket::ReadCallback(void* closure, int, _NoxEventId*) {
  auto* self = static_cast<NoxComSocket*>(closure);
  if (self->step_ == 1 || self->step_ == 2) {
    // What has arrived of the handshake; bytes already here for the next
    // step are taken at once. The last step connects, and the owner told of
    // it may destroy the link, so nothing follows it here.
    for (;;) {
      int before = self->step_;
      if (!self->AcceptHandshake()) {
        delete self;
        return;
      }
      if (self->step_ == before || before == 2) return;
    }
  }
  // While reads fill what they ask for, a sender is still writing: read on,
  // a bounded number of passes, rather than going back to the wait.
  for (int pass = 0; pass < kReadPasses; pass++)
    if (!self->FlushInbound() || !self->InputMayHaveMore()) return;
}

void NoxComSocket::WriteCallback(void* closure, int, _NoxEventId*) {
  static_cast<NoxComSocket*>(closure)->FlushOutbound();
}

int NoxComSocket::DepRead(char* buf, unsigned len, NoxComIOError* err) {
  *err = NOXCOM_IO_OK;
  int n = socket_->Receive(buf, static_cast<int>(len));
  if (n < 0) {
    if (socket_->GetStatus() == NOXSOCK_DISCONNECTED)
      *err = NOXCOM_IO_CLOSED;
    else
      OnError(NOXDIRECT_IO_FAILED, socket_->GetErrorDescription());
  }
  return n;
}

int NoxComSocket::DepPeek(char* buf, unsigned len, NoxComIOError* err) {
  *err = NOXCOM_IO_OK;
  int n = socket_->Peek(buf, static_cast<int>(len));
  if (n < 0) {
    if (socket_->GetStatus() == NOXSOCK_DISCONNECTED)
      *err = NOXCOM_IO_CLOSED;
    else
      OnError(NOXDIRECT_IO_FAILED, socket_->GetErrorDescription());
  }
  return n;
}

int NoxComSocket::DepWrite(const char* buf, unsigned len, NoxComIOError* err) {
  *err = NOXCOM_IO_OK;
  int n = socket_->Send(buf, static_cast<int>(len));
  if (n < 0) {
    if (socket_->GetStatus() == NOXSOCK_DISCONNECTED)
      *err = NOXCOM_IO_CLOSED;
    else
      OnError(NOXDIRECT_IO_FAILED, socket_->GetErrorDescription());
  }
  return n;
}

int NoxComSocket::DepWritePair(const char* a, unsigned alen, const char* b, unsigned blen,
                               NoxComIOError* err) {
  *err = NOXCOM_IO_OK;
  int n = socket_->SendPair(a, static_cast<int>(alen), b, static_cast<int>(blen));
  if (n < 0) {
    if (socket_->GetStatus() == NOXSOCK_DISCONNECTED)
      *err = NOXCOM_IO_CLOSED;
    else
      OnError(NOXDIRECT_IO_FAILED, socket_->GetErrorDescription());
  }
  return n;
}

void NoxComSocket::DepSetWriteWakeup(bool on) {
  if (on && !writeId_) {
    if (!socket_->AddIo(&writeId_, NOX_IO_WRITE, WriteCallback, this)) writeId_ = nullptr;
  } else if (!on && writeId_) {
    socket_->RemoveIo(writeId_);
    writeId_ = nullptr;
  }
}

int NoxComSocket::DepGetHeader(const char* buf, int avail, unsigned* size, NoxComMsgType* type) {
  if (major_ == 1 && minor_ < 2) return NoxComGetHeader1_0(buf, avail, size, type);
  return NoxComGetHeader5(buf, avail, size, type);
}

int NoxComSocket::DepPutHeader(char* buf, int room, unsigned size, NoxComMsgType type) {
  if (major_ == 1 && minor_ < 2) return NoxComPutHeader1_0(buf, room, size, type);
  return NoxComPutHeader5(buf, room, size, type);
}

bool NoxComSocket::DepProcessBlock(int timeoutMs) {
  if (!socket_->IsConnected()) return false;
  short want = POLLIN | POLLPRI;
  if (outUsed_ > 0 || outQueue_.head) want |= POLLOUT;
  pollfd p{socket_->GetFd(), want, 0};
  int r = poll(&p, 1, timeoutMs);
  if (r < 0) return errno == EINTR;
  if (r == 0) return true;
  bool ok = true;
  if (p.revents & (POLLIN | POLLPRI | POLLERR | POLLHUP)) ok = FlushInbound();
  if (ok && (p.revents & POLLOUT)) ok = FlushOutbound();
  return ok;
}

void NoxComSocket::DepClose() {
  socket_->Close();
  writeId_ = nullptr;
}

}  // namespace nox
}  // namespace qmx
