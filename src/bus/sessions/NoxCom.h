// The framed link: the medium-independent half of a point-to-point link
// between a bus client and the channel server. It turns a byte stream (or a
// shared-memory queue) into typed messages and back:
//
//   input buffer --DepGetHeader--> inbound queue --owner->OnReceive
//   QueueOutbound --DepPutHeader--> output buffer --DepWrite--> medium
//
// Messages of one event are coalesced: they are packed behind each other in
// the output buffer and written from a 0 ms session timer, or at once when
// the packed bytes reach the output capacity. A synchronous call waits for
// its reply (type 2) while every other message stays queued; those are
// delivered afterwards, in order, from a 1 ms timer.
//
// The medium (reading, writing, headers, connecting, accepting, closing) is
// a derived class: the socket link (NoxComSocket) or the shared-memory link
// (NoxComShmem). Every link belongs to an owner endpoint (NoxDirect), to which
// it delivers messages, connection events and errors.
//
// Everything runs on the thread of the session's loop; there are no locks.
// Outside input is bounded: an announced message length above the link's
// limit is a broken peer (the link closes and reports "Connection lost"), and
// a synchronous call waits at most the link's time-out. Memory follows the
// bytes that arrive, not the lengths announced: a record takes at most
// kFirstRecord bytes (or what is already there) at its header and grows, at
// most doubling, as its payload comes in.
#pragma once

#include <cstdint>
#include <cstring>

#include "bus/sessions/NoxApplication.h"
#include "bus/sessions/NoxSession.h"
#include "busmsg/containers/NoxList.h"

namespace qmx {
namespace nox {

class NoxDirect;

enum NoxComMsgType : int {
  NOXCOM_MSG_NORMAL = 0,
  NOXCOM_MSG_SVC_CALL = 1,   // a message that expects a reply
  NOXCOM_MSG_SVC_REPLY = 2,  // the reply to a call
  NOXCOM_MSG_INTERNAL = 5,   // link-internal, consumed and never delivered
};

enum NoxComIOError : int { NOXCOM_IO_OK = 0, NOXCOM_IO_CLOSED = 1 };

enum NoxDirectError : int {
  NOXDIRECT_OK = 0,
  NOXDIRECT_CONNECTION_LOST = 2,  // "Connection lost"
  NOXDIRECT_QUEUE_FULL = 5,       // "Link queue full"
  NOXDIRECT_LISTEN_FAILED = 7,
  NOXDIRECT_CONNECT_FAILED = 8,
  NOXDIRECT_ACCEPT_FAILED = 9,
  NOXDIRECT_IO_FAILED = 10,
  NOXDIRECT_CALL_TIMEOUT = 11,  // a synchronous call got no reply in time
};

// One message of a queue; the payload follows the record in one block.
class _NoxComMsg : public NoxListItem {
 public:
  // A record of `size` payload bytes with room for `capacity` of them
  // (at least `size` when 0); null when the memory cannot be had.
  static _NoxComMsg* Create(NoxComMsgType type, unsigned size, unsigned capacity = 0);
  static void operator delete(void* p) { ::operator delete(p); }
  char* Payload() { return reinterpret_cast<char*>(this) + kPayloadOffset; }

  bool flag = false;  // inbound: still being filled; outbound: header written
  NoxComMsgType type = NOXCOM_MSG_NORMAL;
  unsigned size = 0;      // payload bytes (outbound: bytes still to be packed)
  unsigned done = 0;      // bytes filled (inbound) / already packed (outbound)
  unsigned capacity = 0;  // payload bytes the block holds

  static constexpr size_t kPayloadOffset = 64;  // keeps the payload 8-aligned

 private:
  _NoxComMsg() = default;
};

struct _NoxComSyncData {
  NoxComMsgType expected = NOXCOM_MSG_SVC_REPLY;
  _NoxComMsg* reply = nullptr;
  NoxDirectError error = NOXDIRECT_OK;
  char text[200] = {0};
};

class NoxCom {
 public:
  // The default limits of outside input and of waiting.
  static constexpr unsigned kDefaultMaxMessage = 64u * 1024 * 1024;
  // The most payload room an inbound record takes before its bytes arrive.
  static constexpr unsigned kFirstRecord = 64u * 1024;
  static constexpr int kDefaultSyncTimeoutMs = 30000;

  explicit NoxCom(NoxSession* session);
  virtual ~NoxCom();
  NoxCom(const NoxCom&) = delete;
  NoxCom& operator=(const NoxCom&) = delete;

  // ---- the medium, supplied by the derived link ----
  virtual const char* GetDescription() = 0;
  virtual bool IsConnected() = 0;
  virtual bool DepRegister(int port) = 0;
  virtual bool DepConnect(const char* host, int port) = 0;
  // Waits (at most `timeoutMs`) until the medium can be read or written and
  // does one pass of reading and writing; false when the link is unusable.
  // A wait that ran out is not a failure.
  virtual bool DepProcessBlock(int timeoutMs) = 0;
  virtual void DepClose() = 0;
  // Read or write up to len bytes without waiting: the count, or a negative
  // value with err set (NOXCOM_IO_CLOSED when the peer has gone).
  virtual int DepRead(char* buf, unsigned len, NoxComIOError* err) = 0;
  virtual int DepWrite(const char* buf, unsigned len, NoxComIOError* err) = 0;
  virtual void DepSetWriteWakeup(bool on) { (void)on; }
  virtual bool DepWriteWakeupArmed() const { return false; }
  // One header from `avail` bytes: its length, or 0 when more bytes are
  // needed. Default: 4-byte big-endian size, 1 signed type byte.
  virtual int DepGetHeader(const char* buf, int avail, unsigned* size, NoxComMsgType* type);
  // One header into `room` bytes: its length, or 0 when it does not fit.
  virtual int DepPutHeader(char* buf, int room, unsigned size, NoxComMsgType type);
  virtual int DepPeek(char* buf, unsigned len, NoxComIOError* err) = 0;
  // Longest payload the medium carries in one message; 0 for no limit.
  virtual unsigned DepMaxPayload() { return 0; }
  // True when DepRead hands out a plain byte stream, so the rest of a
  // message's payload may be read straight into its record; false when each
  // read yields whole framed records (the shared-memory rings).
  virtual bool DepReadsStream() const { return false; }
  // Writes `a` then `b` as one piece of the stream without waiting: the
  // bytes taken (of both), or a negative value with err set. Only called
  // where DepReadsStream holds; the default takes nothing.
  virtual int DepWritePair(const char* a, unsigned alen, const char* b, unsigned blen,
                           NoxComIOError* err) {
    (void)a, (void)alen, (void)b, (void)blen;
    *err = NOXCOM_IO_OK;
    return 0;
  }

  bool RegisterServer(NoxDirect* owner, int port);
  bool ConnectToServer(NoxDirect* owner, const char* host, int port);
  void CloseConnection();
  void OnError(NoxDirectError code, const char* text);
  bool OnAccept(NoxCom* listener);
  void OnConnect(unsigned inputCapacity, unsigned outputCapacity);
  bool ReadHeader(unsigned* size, NoxComMsgType* type);
  bool WriteHeader(unsigned size, NoxComMsgType type);

  bool FlushInbound();
  // True when the last read of FlushInbound took all it asked for, so more
  // bytes may be waiting in the medium.
  bool InputMayHaveMore() const { return inputMayHaveMore_; }
  bool FlushOutbound();
  void FlushOutQueue(bool wait);
  bool QueueOutbound(const char* data, unsigned len, NoxComMsgType type, bool force);
  // Without a reply buffer: QueueOutbound. With one: a synchronous call that
  // waits for the reply (at most the sync time-out) and copies it in;
  // `replyLen` is the room in and the bytes copied out.
  bool InternalSend(const char* data, unsigned len, NoxComMsgType type, char* reply,
                    unsigned* replyLen);

  static void ReadTimer(void* closure, _NoxEventId* id);
  static void WriteTimer(void* closure, _NoxEventId* id);

  // ---- settings and state ----
  NoxSession* GetSession() const { return session_; }
  NoxDirect* GetOwner() const { return owner_; }
  void SetOwner(NoxDirect* owner) { owner_ = owner; }
  NoxApplication* GetPeerApp() { return &peerApp_; }
  unsigned GetMajorVersion() const { return major_; }
  unsigned GetMinorVersion() const { return minor_; }
  void SetOutLimit(unsigned limit) { outLimit_ = limit; }
  int GetNumInQueued() const { return inQueue_.count; }
  // Payload bytes allocated for the inbound queue's messages, complete or
  // still arriving.
  size_t GetInboundHeld() const;
  int GetNumOutQueued() const { return outQueue_.count; }
  unsigned GetOutputUsed() const { return outUsed_; }
  // Bytes waiting for the peer: those in the output buffer and the payload
  // bytes of the outbound queue not yet packed into it.
  uint64_t GetOutputPending() const { return outUsed_ + outQueued_; }
  // Largest message length a peer may announce; above it the link closes.
  void SetMaxMessage(unsigned bytes) { maxMessage_ = bytes; }
  unsigned GetMaxMessage() const { return maxMessage_; }
  // Longest wait of a synchronous call or a blocking flush (and of the
  // socket link's connecting handshake).
  void SetSyncTimeoutMs(int ms) { syncTimeoutMs_ = ms > 0 ? ms : 1; }
  int GetSyncTimeoutMs() const { return syncTimeoutMs_; }
  bool InSyncCall() const { return sync_ != nullptr; }

 protected:
  // A queue record for a message of `size` bytes with room for at least
  // `room` of them (all of them when 0): a spare one that holds the whole
  // message, else a spare one with the room, else a new one with the room
  // (null when memory cannot be had).
  _NoxComMsg* takeRecord(NoxComMsgType type, unsigned size, unsigned room = 0);
  // Gives the inbound message being filled (the queue's last) room for
  // `more` bytes behind those it holds, moving it to a block at least twice
  // as large when it lacks them; false when memory cannot be had.
  bool growArriving(_NoxComMsg*& m, unsigned more);
  // Keeps a finished record as a spare (at most kMaxSpares of at most
  // kMaxSpare bytes each, the larger ones kept), so steady traffic allocates
  // nothing per message.
  void dropRecord(_NoxComMsg* m);
  static constexpr unsigned kMaxSpare = 1u << 20;
  static constexpr int kMaxSpares = 8;
  _NoxComMsg* spares_[kMaxSpares] = {};
  // Moves the unwritten bytes to the front of the output buffer.
  void compactOut() {
    if (!outStart_) return;
    memmove(outBuf_, outBuf_ + outStart_, outUsed_);
    outStart_ = 0;
  }
  // Reports a lost peer: to the running call, else to the owner.
  void reportLost();
  // Set to false by the destructor, so a callback that destroyed the link
  // is noticed by the frame that called it.
  bool* aliveFlag_ = nullptr;

  NoxSession* session_;
  NoxApplication peerApp_{0, nullptr, nullptr};
  unsigned major_ = 1;
  unsigned minor_ = 0;
  _NoxEventId* readTimer_ = nullptr;
  _NoxEventId* writeTimer_ = nullptr;
  NoxDirect* owner_ = nullptr;
  _NoxComSyncData* sync_ = nullptr;
  bool dispatch_ = true;
  NoxList inQueue_;
  int inCapacity_ = 32768;
  int inLength_ = 0;
  char* inBuf_ = nullptr;
  char* readPos_ = nullptr;
  NoxList outQueue_;
  uint64_t outQueued_ = 0;  // payload bytes of outQueue_ not yet packed
  unsigned outLimit_ = 0;
  unsigned outCapacity_ = 32768;
  unsigned sinceFlush_ = 0;
  unsigned outUsed_ = 0;
  unsigned outStart_ = 0;  // where the unwritten bytes begin in the output buffer
  unsigned outSize_ = 4 * 32768;
  char* outBuf_ = nullptr;
  unsigned maxMessage_ = kDefaultMaxMessage;
  int syncTimeoutMs_ = kDefaultSyncTimeoutMs;
  bool broken_ = false;
  bool inputMayHaveMore_ = false;
};

// Byte-wise comparison helpers kept beside the link.
int NoxStrCmp2(const char* a, const char* b);
int NoxStrNCmp2(const char* a, const char* b, int n);

// The default 5-byte header codec, for the socket link's readers and the
// fuzz targets: 5 (or 0 when fewer bytes are available / fit).
int NoxComGetHeader5(const char* buf, int avail, unsigned* size, NoxComMsgType* type);
int NoxComPutHeader5(char* buf, int room, unsigned size, NoxComMsgType type);

}  // namespace nox
}  // namespace qmx
