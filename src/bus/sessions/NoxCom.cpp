#include "bus/sessions/NoxCom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "bus/sessions/NoxDirect.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/ByteOrder.h"
#include "foundation/Plat/Clock.h"

namespace qmx {
namespace nox {

namespace {

void putBE32(char* p, uint32_t v) { qmx::support::storeBe32(p, v); }

uint32_t getBE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return qmx::support::loadBe32(u);
}

// Marks a frame's link alive until the link is destroyed under it.
class AliveGuard {
 public:
  explicit AliveGuard(bool*& slot) : slot_(slot), outer_(slot) { slot_ = &alive_; }
  ~AliveGuard() {
    if (alive_)
      slot_ = outer_;
    else if (outer_)
      *outer_ = false;
  }
  bool alive() const { return alive_; }

 private:
  bool alive_ = true;
  bool*& slot_;
  bool* outer_;
};

}  // namespace

int NoxComGetHeader5(const char* buf, int avail, unsigned* size, NoxComMsgType* type) {
  if (avail < 5) return 0;
  *size = getBE32(buf);
  *type = static_cast<NoxComMsgType>(static_cast<signed char>(buf[4]));
  return 5;
}

int NoxComPutHeader5(char* buf, int room, unsigned size, NoxComMsgType type) {
  if (room < 5) return 0;
  putBE32(buf, size);
  buf[4] = static_cast<char>(type);
  return 5;
}

_NoxComMsg* _NoxComMsg::Create(NoxComMsgType type, unsigned size, unsigned capacity) {
  if (capacity == 0) capacity = size;
  void* block = ::operator new(kPayloadOffset + size_t(capacity), std::nothrow);
  if (!block) return nullptr;
  static_assert(sizeof(_NoxComMsg) <= kPayloadOffset, "payload offset too small");
  auto* m = new (block) _NoxComMsg;
  m->type = type;
  m->size = size;
  m->capacity = capacity;
  return m;
}

_NoxComMsg* NoxCom::takeRecord(NoxComMsgType type, unsigned size, unsigned room) {
  if (room == 0 || room > size) room = size;
  for (unsigned want : {size, room}) {
    for (_NoxComMsg*& spare : spares_) {
      if (!spare || spare->capacity < want) continue;
      _NoxComMsg* m = spare;
      spare = nullptr;
      m->type = type;
      m->size = size;
      m->done = 0;
      m->flag = false;
      m->next = m->prev = nullptr;
      return m;
    }
    if (want == room) break;
  }
  return _NoxComMsg::Create(type, size, room);
}

bool NoxCom::growArriving(_NoxComMsg*& m, unsigned more) {
  uint64_t need = uint64_t(m->done) + more;
  if (need > m->size) need = m->size;
  if (need <= m->capacity) return true;
  uint64_t cap = 2 * uint64_t(m->capacity);
  if (cap < need) cap = need;
  if (cap > m->size) cap = m->size;
  _NoxComMsg* n = _NoxComMsg::Create(m->type, m->size, static_cast<unsigned>(cap));
  if (!n) return false;
  memcpy(n->Payload(), m->Payload(), m->done);
  n->done = m->done;
  n->flag = m->flag;
  // Only the last message of the queue is ever still arriving.
  inQueue_.RemoveItem(m);
  inQueue_.AppendEnd(n);
  delete m;
  m = n;
  return true;
}

size_t NoxCom::GetInboundHeld() const {
  size_t held = 0;
  for (NoxListItem* it = inQueue_.head; it; it = it->next)
    held += static_cast<_NoxComMsg*>(it)->capacity;
  return held;
}

void NoxCom::dropRecord(_NoxComMsg* m) {
  if (m->capacity <= kMaxSpare) {
    _NoxComMsg** smallest = nullptr;
    for (_NoxComMsg*& spare : spares_) {
      if (!spare) {
        spare = m;
        return;
      }
      if (!smallest || spare->capacity < (*smallest)->capacity) smallest = &spare;
    }
    if ((*smallest)->capacity < m->capacity) std::swap(*smallest, m);
  }
  delete m;
}

NoxCom::NoxCom(NoxSession* session) : session_(session) {}

NoxCom::~NoxCom() {
  if (aliveFlag_) *aliveFlag_ = false;
  if (owner_) owner_->CloseFromCom(this);
  if (session_) {
    if (readTimer_) session_->RemoveTimer(readTimer_);
    if (writeTimer_) session_->RemoveTimer(writeTimer_);
  }
  if (sync_) {
    delete sync_->reply;
    delete sync_;
  }
  for (_NoxComMsg* spare : spares_) delete spare;
  free(inBuf_);
  free(outBuf_);
}

int NoxCom::DepGetHeader(const char* buf, int avail, unsigned* size, NoxComMsgType* type) {
  return NoxComGetHeader5(buf, avail, size, type);
}

int NoxCom::DepPutHeader(char* buf, int room, unsigned size, NoxComMsgType type) {
  return NoxComPutHeader5(buf, room, size, type);
}

bool NoxCom::RegisterServer(NoxDirect* owner, int port) {
  owner_ = owner;
  return DepRegister(port);
}

bool NoxCom::ConnectToServer(NoxDirect* owner, const char* host, int port) {
  owner_ = owner;
  return DepConnect(host, port);
}

void NoxCom::CloseConnection() {
  DepClose();
  if (session_) {
    if (readTimer_) session_->RemoveTimer(readTimer_);
    if (writeTimer_) session_->RemoveTimer(writeTimer_);
  }
  readTimer_ = writeTimer_ = nullptr;
}

void NoxCom::OnError(NoxDirectError code, const char* text) {
  if (sync_) {
    sync_->error = code;
    snprintf(sync_->text, sizeof sync_->text, "%s", text ? text : "");
    return;
  }
  if (owner_) owner_->ErrorFromCom(code, text);
}

void NoxCom::reportLost() { OnError(NOXDIRECT_CONNECTION_LOST, "Connection lost"); }

bool NoxCom::OnAccept(NoxCom* listener) {
  session_ = listener->session_;
  if (listener->owner_) owner_ = listener->owner_->NewClientFromCom(this);
  return owner_ != nullptr;
}

void NoxCom::OnConnect(unsigned inputCapacity, unsigned outputCapacity) {
  inCapacity_ = static_cast<int>(inputCapacity < 1024 ? 1024 : inputCapacity);
  outCapacity_ = outputCapacity < 1024 ? 1024 : outputCapacity;
  outSize_ = 4 * outCapacity_;
  free(inBuf_);
  free(outBuf_);
  inBuf_ = static_cast<char*>(malloc(static_cast<size_t>(inCapacity_) + 200));
  outBuf_ = static_cast<char*>(calloc(outSize_, 1));
  inLength_ = 0;
  outUsed_ = 0;
  outStart_ = 0;
  readPos_ = inBuf_;
  broken_ = !inBuf_ || !outBuf_;
  if (broken_) {
    OnError(NOXDIRECT_IO_FAILED, "Out of memory for the link buffers");
    return;
  }
  if (owner_) owner_->ConnectFromCom();
}

bool NoxCom::ReadHeader(unsigned* size, NoxComMsgType* type) {
  int n = DepGetHeader(readPos_, inLength_, size, type);
  if (n <= 0) return false;
  readPos_ += n;
  inLength_ -= n;
  return true;
}

bool NoxCom::WriteHeader(unsigned size, NoxComMsgType type) {
  // Behind the unwritten bytes; they move to the front only when too little
  // room is left behind them for a header.
  if (outSize_ - outStart_ - outUsed_ < 64) compactOut();
  int n = DepPutHeader(outBuf_ + outStart_ + outUsed_,
                       static_cast<int>(outSize_ - outStart_ - outUsed_), size, type);
  if (n <= 0) return false;
  outUsed_ += static_cast<unsigned>(n);
  return true;
}

bool NoxCom::FlushInbound() {
  if (!inBuf_ || broken_) return false;
  AliveGuard guard(aliveFlag_);
  NoxComIOError err = NOXCOM_IO_OK;
  char brokenText[160];
  brokenText[0] = '\0';
  // The rest of a message whose payload is still arriving goes straight into
  // its record, as much as it lacks and the record has room for: no copy
  // through the input buffer and no cap at the buffer's size. The buffer is
  // read only when that completed the message.
  bool readBuffer = true;
  inputMayHaveMore_ = false;
  auto* arriving = static_cast<_NoxComMsg*>(inQueue_.tail);
  if (inLength_ == 0 && arriving && arriving->flag && DepReadsStream()) {
    unsigned lack = arriving->size - arriving->done;
    // The record grows as its bytes come, at most doubling per read, so a
    // peer that announces a large message and sends little holds little.
    unsigned room = arriving->capacity - arriving->done;
    if (room < lack && room < static_cast<unsigned>(inCapacity_)) {
      unsigned more = arriving->capacity > static_cast<unsigned>(inCapacity_)
                          ? arriving->capacity
                          : static_cast<unsigned>(inCapacity_);
      if (!growArriving(arriving, more < lack ? more : lack))
        snprintf(brokenText, sizeof brokenText, "Out of memory for an inbound message");
      room = arriving->capacity - arriving->done;
    }
    unsigned ask = room < lack ? room : lack;
    int got = brokenText[0] ? 0 : DepRead(arriving->Payload() + arriving->done, ask, &err);
    if (!guard.alive()) return false;
    if (got > 0) {
      arriving->done += static_cast<unsigned>(got);
      if (arriving->done == arriving->size) arriving->flag = false;
    }
    readBuffer = got == static_cast<int>(lack) && err == NOXCOM_IO_OK;
    // Filled all the room it had: more of it may be waiting.
    if (ask < lack && got == static_cast<int>(ask) && err == NOXCOM_IO_OK) inputMayHaveMore_ = true;
  }
  // Read behind the bytes of an incomplete header kept from the last pass.
  if (readBuffer && !brokenText[0]) {
    int got = DepRead(inBuf_ + inLength_, static_cast<unsigned>(inCapacity_), &err);
    if (!guard.alive()) return false;
    if (got > 0) inLength_ += got;
    inputMayHaveMore_ = got == inCapacity_;
  }
  readPos_ = inBuf_;

  // Complete the message the last read left half filled.
  if (inQueue_.tail && !brokenText[0]) {
    auto* last = static_cast<_NoxComMsg*>(inQueue_.tail);
    if (last->flag) {
      unsigned lack = last->size - last->done;
      unsigned take = lack < static_cast<unsigned>(inLength_) ? lack : inLength_;
      if (!growArriving(last, take)) {
        snprintf(brokenText, sizeof brokenText, "Out of memory for an inbound message");
        take = 0;
        inLength_ = 0;
      }
      memcpy(last->Payload() + last->done, readPos_, take);
      last->done += take;
      readPos_ += take;
      inLength_ -= static_cast<int>(take);
      if (last->done == last->size) last->flag = false;
    }
  }
  while (inLength_ > 0 && !brokenText[0]) {
    unsigned size = 0;
    NoxComMsgType type = NOXCOM_MSG_NORMAL;
    int hl = DepGetHeader(readPos_, inLength_, &size, &type);
    if (hl <= 0) break;
    if (size > maxMessage_) {
      // A length past the limit is a broken peer, never an allocation. What
      // arrived whole before it is still delivered.
      snprintf(brokenText, sizeof brokenText, "Message length %u over the limit of %u bytes", size,
               maxMessage_);
      break;
    }
    // Room for what is here now, or the first slice of a longer message;
    // the rest grows as it arrives.
    unsigned here = static_cast<unsigned>(inLength_ - hl);
    _NoxComMsg* m = takeRecord(type, size, here > kFirstRecord ? here : kFirstRecord);
    if (!m) {
      snprintf(brokenText, sizeof brokenText, "Out of memory for an inbound message");
      break;
    }
    readPos_ += hl;
    inLength_ -= hl;
    unsigned take = size < static_cast<unsigned>(inLength_) ? size : inLength_;
    memcpy(m->Payload(), readPos_, take);
    m->done = take;
    m->flag = take < size;
    readPos_ += take;
    inLength_ -= static_cast<int>(take);
    inQueue_.AppendEnd(m);
  }
  if (brokenText[0]) {
    broken_ = true;
    inLength_ = 0;
  }
  if (inLength_ > 0 && readPos_ != inBuf_)
    memmove(inBuf_, readPos_, static_cast<size_t>(inLength_));
  readPos_ = inBuf_;

  if (dispatch_) {
    while (dispatch_ && inQueue_.head && !static_cast<_NoxComMsg*>(inQueue_.head)->flag) {
      auto* m = static_cast<_NoxComMsg*>(inQueue_.head);
      inQueue_.RemoveItem(m);
      if (owner_ && m->type != NOXCOM_MSG_INTERNAL) {
        void* handle = reinterpret_cast<void*>(
            static_cast<intptr_t>(m->type == NOXCOM_MSG_SVC_CALL ? NOXCOM_MSG_SVC_REPLY : 0));
        owner_->OnReceive(m->Payload(), m->size, handle);
      }
      if (!guard.alive()) {
        delete m;
        return false;
      }
      dropRecord(m);
    }
  } else if (sync_ && !sync_->reply) {
    for (NoxListItem* it = inQueue_.head; it; it = it->next) {
      auto* m = static_cast<_NoxComMsg*>(it);
      if (!m->flag && m->type == sync_->expected) {
        inQueue_.RemoveItem(m);
        sync_->reply = m;
        break;
      }
    }
  }
  if (brokenText[0]) {
    OnError(NOXDIRECT_IO_FAILED, brokenText);
    if (!guard.alive()) return false;
    DepClose();
    reportLost();
    return false;
  }
  if (err == NOXCOM_IO_CLOSED) {
    reportLost();
    return false;
  }
  if (!readTimer_ && session_ &&
      (inQueue_.count > 1 ||
       (inQueue_.count == 1 && !static_cast<_NoxComMsg*>(inQueue_.head)->flag)))
    session_->AddTimer(&readTimer_, 1, ReadTimer, this);
  return true;
}

bool NoxCom::FlushOutbound() {
  sinceFlush_ = 0;
  if (!outBuf_ || broken_) return false;
  AliveGuard guard(aliveFlag_);
  while (outUsed_ > 0 || outQueue_.head) {
    // Pack queued messages behind what is in the buffer, up to one write's
    // worth; the unwritten bytes move to the front only when less than that
    // is left behind them.
    if (outQueue_.head && outUsed_ < outCapacity_ && outSize_ - outStart_ - outUsed_ < outCapacity_)
      compactOut();
    while (outUsed_ < outCapacity_ && outQueue_.head) {
      auto* m = static_cast<_NoxComMsg*>(outQueue_.head);
      if (!m->flag) {
        if (!WriteHeader(m->size - m->done, m->type)) break;
        m->flag = true;
      }
      unsigned left = m->size - m->done;
      unsigned room = outSize_ - outStart_ - outUsed_;
      unsigned take = left < room ? left : room;
      memcpy(outBuf_ + outStart_ + outUsed_, m->Payload() + m->done, take);
      outUsed_ += take;
      m->done += take;
      outQueued_ -= take;
      if (m->done < m->size) break;
      outQueue_.RemoveItem(m);
      dropRecord(m);
    }
    if (outUsed_ == 0) break;
    // Everything packed goes in one write: the medium takes what it can.
    unsigned want = outUsed_;
    NoxComIOError err = NOXCOM_IO_OK;
    int n = DepWrite(outBuf_ + outStart_, want, &err);
    if (!guard.alive()) return false;
    if (n > 0) {
      // Written bytes are skipped, not moved: the rest moves to the front
      // only when something must be appended behind it.
      outStart_ += static_cast<unsigned>(n);
      outUsed_ -= static_cast<unsigned>(n);
      if (outUsed_ == 0) outStart_ = 0;
    } else if (err == NOXCOM_IO_CLOSED) {
      reportLost();
      return false;
    }
    if (n < static_cast<int>(want)) break;  // the medium is full
  }
  DepSetWriteWakeup(outUsed_ > 0 || outQueue_.head);
  return true;
}

bool NoxCom::QueueOutbound(const char* data, unsigned len, NoxComMsgType type, bool force) {
  bool placed = false;
  unsigned copied = 0;
  bool headerOut = false;
  if (!outBuf_ || broken_) return false;
  if (DepMaxPayload() && len > DepMaxPayload()) {
    // Dropped, and said so: the caller learns that it was not sent.
    OnError(NOXDIRECT_IO_FAILED, "Link error: Message too long, discarded.\n");
    return false;
  }
  bool direct = false;
  if (!outQueue_.head && outUsed_ == 0 && len >= outCapacity_ && DepReadsStream()) {
    // A large message with nothing ahead of it goes to the medium straight
    // from the caller's bytes, header and payload in one write (it would be
    // flushed at once anyway); only what the medium does not take is copied.
    char header[64];
    int hl = DepPutHeader(header, static_cast<int>(sizeof header), len, type);
    if (hl > 0) {
      AliveGuard guard(aliveFlag_);
      NoxComIOError err = NOXCOM_IO_OK;
      int n = DepWritePair(header, static_cast<unsigned>(hl), data, len, &err);
      if (!guard.alive()) return false;
      if (n < 0 && err == NOXCOM_IO_CLOSED) {
        reportLost();
        return false;
      }
      unsigned done = n > 0 ? static_cast<unsigned>(n) : 0;
      if (done == static_cast<unsigned>(hl) + len) return true;
      // The rest waits: the header's unwritten bytes first, then as much of
      // the payload as the buffer holds, then a record for what is left.
      outStart_ = 0;
      if (done < static_cast<unsigned>(hl)) {
        memcpy(outBuf_, header + done, static_cast<unsigned>(hl) - done);
        outUsed_ = static_cast<unsigned>(hl) - done;
        done = static_cast<unsigned>(hl);
      }
      data += done - static_cast<unsigned>(hl);
      len -= done - static_cast<unsigned>(hl);
      unsigned room = outSize_ - outUsed_;
      copied = len < room ? len : room;
      memcpy(outBuf_ + outUsed_, data, copied);
      outUsed_ += copied;
      headerOut = true;
      placed = copied == len;
      force = true;
      direct = true;
    }
  }
  if (!direct && !outQueue_.head) {
    // Append behind the unwritten bytes; move them to the front only when
    // the message does not fit behind them.
    unsigned behind = outSize_ - outStart_ - outUsed_;
    if (outStart_ && (behind < 64 || behind - 64 < len)) compactOut();
    char* tail = outBuf_ + outStart_ + outUsed_;
    unsigned tailRoom = outSize_ - outStart_ - outUsed_;
    int hl = DepPutHeader(tail, static_cast<int>(tailRoom), len, type);
    if (hl > 0) {
      unsigned room = tailRoom - static_cast<unsigned>(hl);
      copied = len < room ? len : room;
      memcpy(tail + hl, data, copied);
      outUsed_ += static_cast<unsigned>(hl) + copied;
      sinceFlush_ += static_cast<unsigned>(hl) + copied;
      headerOut = true;
      placed = copied == len;
      if (!placed) force = true;
    }
  }
  if (!placed) {
    if (!force && outLimit_ && static_cast<unsigned>(outQueue_.count) >= outLimit_) return false;
    _NoxComMsg* m = takeRecord(type, len - copied);
    if (!m) {
      OnError(NOXDIRECT_IO_FAILED, "Out of memory for an outbound message");
      return false;
    }
    memcpy(m->Payload(), data + copied, len - copied);
    m->flag = headerOut;
    outQueue_.AppendEnd(m);
    outQueued_ += len - copied;
    if (outLimit_ && static_cast<unsigned>(outQueue_.count) == outLimit_)
      OnError(NOXDIRECT_QUEUE_FULL, "Link queue full");
  }
  if (direct) {
    // The medium took less than offered: write on when it can take more.
    DepSetWriteWakeup(true);
    return true;
  }
  // The medium was full at the last write and the loop is waiting to hear
  // that it can take more: that wake-up writes, not every queuing.
  if (DepWriteWakeupArmed()) return true;
  if (sinceFlush_ >= outCapacity_ && !FlushOutbound()) return false;
  if (writeTimer_) return true;
  if (session_ && session_->GetLoopDepth() > 0) {
    session_->AddTimer(&writeTimer_, 0, WriteTimer, this);
    return true;
  }
  return FlushOutbound();
}

bool NoxCom::InternalSend(const char* data, unsigned len, NoxComMsgType type, char* reply,
                          unsigned* replyLen) {
  if (!reply) return QueueOutbound(data, len, type, false);
  if (sync_) return false;  // calls do not nest
  if (type != NOXCOM_MSG_SVC_CALL) {
    // Only a call has a reply to wait for; anything else is a caller's bug.
    NoxOutput.Err("Bad msg type for sync operation\n");
    if (replyLen) *replyLen = 0;
    return false;
  }
  AliveGuard guard(aliveFlag_);
  sync_ = new _NoxComSyncData;
  bool ok = QueueOutbound(data, len, type, true);
  if (ok) {
    dispatch_ = false;
    const int64_t deadline =
        support::Clock::get().monotonicNs() + int64_t(syncTimeoutMs_) * 1000000;
    FlushOutbound();
    if (guard.alive()) FlushInbound();
    while (guard.alive() && !sync_->reply && sync_->error != NOXDIRECT_CONNECTION_LOST) {
      int64_t left = (deadline - support::Clock::get().monotonicNs()) / 1000000;
      if (left <= 0) {
        sync_->error = NOXDIRECT_CALL_TIMEOUT;
        snprintf(sync_->text, sizeof sync_->text, "No reply within %d ms", syncTimeoutMs_);
        break;
      }
      // Slices keep a clock that tests move by hand in charge of the wait.
      if (!DepProcessBlock(left < 100 ? static_cast<int>(left) : 100)) break;
    }
    if (!guard.alive()) return false;
    dispatch_ = true;
  }
  _NoxComSyncData* s = sync_;
  sync_ = nullptr;
  if (s->reply) {
    unsigned n = s->reply->size < *replyLen ? s->reply->size : *replyLen;
    memcpy(reply, s->reply->Payload(), n);
    *replyLen = n;
    delete s->reply;
  } else {
    *replyLen = 0;
    ok = false;
  }
  if (s->error && owner_) owner_->ErrorFromCom(s->error, s->text);
  delete s;
  if (guard.alive() && session_ && !readTimer_ && inQueue_.count > 0)
    session_->AddTimer(&readTimer_, 1, ReadTimer, this);
  return ok;
}

void NoxCom::FlushOutQueue(bool wait) {
  if (outUsed_ == 0 && !outQueue_.head) return;
  if (!FlushOutbound() || !wait) return;
  AliveGuard guard(aliveFlag_);
  dispatch_ = false;
  const int64_t deadline = support::Clock::get().monotonicNs() + int64_t(syncTimeoutMs_) * 1000000;
  while (outUsed_ > 0 || outQueue_.head) {
    int64_t left = (deadline - support::Clock::get().monotonicNs()) / 1000000;
    if (left <= 0) break;
    if (!DepProcessBlock(left < 100 ? static_cast<int>(left) : 100) || !guard.alive()) break;
  }
  if (!guard.alive()) return;
  dispatch_ = true;
  if (session_ && !readTimer_ && inQueue_.count > 0)
    session_->AddTimer(&readTimer_, 1, ReadTimer, this);
}

void NoxCom::ReadTimer(void* closure, _NoxEventId*) {
  auto* self = static_cast<NoxCom*>(closure);
  self->readTimer_ = nullptr;
  self->FlushInbound();
}

void NoxCom::WriteTimer(void* closure, _NoxEventId*) {
  auto* self = static_cast<NoxCom*>(closure);
  self->writeTimer_ = nullptr;
  self->FlushOutbound();
}

int NoxStrCmp2(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x && *x == *y) {
    x++;
    y++;
  }
  return int(*x) - int(*y);
}

int NoxStrNCmp2(const char* a, const char* b, int n) {
  if (n < 0) return 1;
  size_t la = strlen(a);
  size_t lb = strnlen(b, static_cast<size_t>(n));
  if (la != lb) return 1;
  return memcmp(a, b, la) == 0 ? 0 : 1;
}

}  // namespace nox
}  // namespace qmx
