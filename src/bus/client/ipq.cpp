// The inter-process queue: whole bus messages over a stream socket in both
// directions, framed by their own 8-byte header. Outgoing messages are
// coalesced into batches written as far as the socket takes them, the rest
// from a flush event; incoming bytes are assembled into messages handed to a
// data callback within a budget per readable event. An empty message keeps
// an idle link alive; 8 zero bytes say goodbye.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bus/client/qzsession.h"

namespace {

const uint32_t kDefaultCoalesce = 8192;
const uint32_t kDefaultDrain = 4096;
const uint32_t kNoBufferChunk = 4096;
const uint32_t kPingMs = 60000;
const uint32_t kFlushStartMs = 4;
const uint32_t kFlushMaxMs = 1000;
// A graceful end waits in slices of at most this, asking the link's cancel
// check between them; a peer that reads and closes has the end's first
// 100 ms whatever the check says.
const int64_t kEndSliceMs = 100;

struct Batch {
  qz_ListOpLink link;
  qzmb* buffer;
  uint32_t written;
  uint32_t total;
  uint32_t count;
};

}  // namespace

struct qz_Ipq {
  int fd;
  qz_Session* session;
  int state;
  int* destroyedFlag;
  qzmb* header;
  qzmb* receive;
  uint32_t received;
  Batch active;
  bool hasActive;
  qz_ListOpHead pending;
  uint32_t pendingMessages;
  uint32_t pendingBytes;
  uint32_t pendingLimit;
  uint32_t memoryLimit;
  qzevm_EventId flushEvent;
  uint32_t flushInterval;
  int flushByWrite;
  int activity;
  int rxProgress;  // a byte arrived since the last keep-alive tick
  int blocking;
  int batching;
  uint32_t coalesce;
  uint32_t drainBudget;
  uint32_t segment;
  qz_IpqDataCB dataCB;
  void* dataClosure;
  qzevm_EventId readEvent;
  qzevm_EventId pingTimer;
  qz_IpqNoPeerCB noPeerCB;
  void* noPeerClosure;
  qz_IpqErrorCB errorCB;
  void* errorClosure;
  qzmb* pingMessage;
  qzmb* goodbyeMessage;
  // During a graceful end (monotonic ms): when its current wait gives up,
  // and from when the cancel check is heeded; endDeadline is 0 otherwise.
  int64_t endDeadline;
  int64_t endGraceEnd;
};

namespace {

void flushPendingCb(void* session, void* closure, int, void*);
void drainQueue(void* session, void* closure, int, void*);
void pingCb(void* session, void* closure, int, void*);
void flushPending(qz_Ipq* q);
int64_t realMs();
bool endGoesOn(qz_Ipq* q);

void dropActive(qz_Ipq* q) {
  if (!q->hasActive) return;
  // Dropped bytes no longer count as pending.
  q->pendingMessages -= q->active.count;
  q->pendingBytes -= q->active.total - q->active.written;
  _qzmb_Release(q->active.buffer);
  q->hasActive = false;
}

void removeFlush(qz_Ipq* q) {
  if (q->flushEvent != nullptr) {
    if (q->flushByWrite)
      qzevm_RemoveIo(q->session, q->flushEvent);
    else
      qzevm_RemoveTimer(q->session, q->flushEvent);
    q->flushEvent = nullptr;
  }
  q->flushInterval = kFlushStartMs;
}

void armFlush(qz_Ipq* q) {
  if (q->flushByWrite) {
    if (q->flushEvent != nullptr) return;
    int rc = qzevm_AddIo(q->session, &q->flushEvent, q->fd, QZEVM_WRITE, flushPendingCb, q);
    if (rc == 0) return;
    q->flushEvent = nullptr;
    if (rc != QZEVM_UNSUPPORTED) {
      q->state = QZ_IPQ_EVM;
      return;
    }
    q->flushByWrite = 0;  // write readiness is not available: poll with a timer for good
  }
  int rc = q->flushEvent != nullptr ? qzevm_ResetTimer(q->session, q->flushEvent, q->flushInterval)
                                    : qzevm_AddRepeatingTimer(q->session, &q->flushEvent,
                                                              q->flushInterval, flushPendingCb, q);
  if (rc != 0) q->state = QZ_IPQ_EVM;
}

void sendActive(qz_Ipq* q) {
  if (!q->hasActive) return;
  q->state = QZ_IPQ_OK;
  bool noBuffers = false;
  for (;;) {
    uint32_t left = q->active.total - q->active.written;
    uint32_t n = noBuffers && left > kNoBufferChunk ? kNoBufferChunk : left;
    ssize_t r = send(q->fd, q->active.buffer->data + q->active.written, n, MSG_NOSIGNAL);
    q->activity = 1;
    if (r > 0) {
      q->active.written += static_cast<uint32_t>(r);
      q->pendingBytes -= static_cast<uint32_t>(r);
      if (q->active.written == q->active.total) {
        q->pendingMessages -= q->active.count;
        _qzmb_Release(q->active.buffer);
        q->hasActive = false;
        return;
      }
      if (q->blocking) continue;
      armFlush(q);
      return;
    }
    int e = r < 0 ? errno : EPIPE;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (q->blocking) {  // a send time-out slice of a graceful end
        if (endGoesOn(q)) continue;
        dropActive(q);
        q->state = QZ_IPQ_PEER_GONE;
        return;
      }
      armFlush(q);
      return;
    }
    if (e == ENOMEM || e == ENOSR || e == ENOBUFS || e == EINPROGRESS) {
      if (n > kNoBufferChunk) {
        noBuffers = true;
        if (q->blocking) continue;
        armFlush(q);
        return;
      }
      if (q->blocking) {
        dropActive(q);
        q->state = QZ_IPQ_NO_MEMORY;
        return;
      }
      armFlush(q);
      return;
    }
    dropActive(q);
    q->state = QZ_IPQ_PEER_GONE;
    return;
  }
}

void flushPending(qz_Ipq* q) {
  qzmb* before = q->hasActive ? q->active.buffer : nullptr;
  uint32_t writtenBefore = q->hasActive ? q->active.written : 0;
  sendActive(q);
  if (q->state != QZ_IPQ_OK) return;
  while (!q->hasActive) {
    Batch* next = reinterpret_cast<Batch*>(q->pending.first);
    if (next == nullptr) {
      removeFlush(q);
      return;
    }
    _qz_listOp_Remove(&q->pending, next);
    q->active = *next;
    q->hasActive = true;
    free(next);
    sendActive(q);
    if (q->state != QZ_IPQ_OK) return;
  }
  if (q->flushByWrite || q->blocking) return;
  uint32_t interval = q->flushInterval;
  if (q->active.buffer == before && q->active.written == writtenBefore) {
    interval = interval * 2 > kFlushMaxMs ? kFlushMaxMs : interval * 2;
  } else {
    interval = kFlushStartMs;
  }
  if (interval != q->flushInterval || q->flushEvent == nullptr) {
    q->flushInterval = interval;
    armFlush(q);
  }
}

void flushPendingCb(void*, void* closure, int, void*) {
  flushPending(static_cast<qz_Ipq*>(closure));
}

bool receiving(const qz_Ipq* q) { return q->received > 0 || q->receive != q->header; }

void pingCb(void*, void* closure, int, void*) {
  qz_Ipq* q = static_cast<qz_Ipq*>(closure);
  // A frame that began and got no byte for a whole keep-alive interval will
  // never end (a peer that is merely idle sends pings between frames, not
  // inside one): the peer is broken, and the link ends as if it had gone.
  bool stalled = receiving(q) && !q->rxProgress;
  q->rxProgress = 0;
  if (stalled) {
    q->state = QZ_IPQ_PEER_GONE;
    if (q->noPeerCB) q->noPeerCB(q, q->noPeerClosure);  // may free the queue
    return;
  }
  if (q->activity) {
    q->activity = 0;
    return;
  }
  if (!q->hasActive)
    _qz_ipqEnqueue(q, q->pingMessage, 0);
  else
    flushPending(q);
}

void drainQueue(void*, void* closure, int, void*) {
  qz_Ipq* q = static_cast<qz_Ipq*>(closure);
  int destroyed = 0;
  q->destroyedFlag = &destroyed;
  uint32_t delivered = 0;
  while (delivered < q->drainBudget) {
    qzmb* m = _qz_ipqDequeue(q);
    if (m != nullptr) {
      delivered += m->size;
      if (q->dataCB) q->dataCB(q, m, q->dataClosure);
      _qzmb_Release(m);
      if (destroyed) return;
      continue;
    }
    if (q->state == QZ_IPQ_EMPTY) {
      q->state = QZ_IPQ_OK;
      break;
    }
    if (q->state == QZ_IPQ_PEER_GONE) {
      q->destroyedFlag = nullptr;
      if (q->noPeerCB) q->noPeerCB(q, q->noPeerClosure);
      return;
    }
    if (q->errorCB) q->errorCB(q, q->state, q->errorClosure);
    if (destroyed) return;
    q->destroyedFlag = nullptr;
    if (q->noPeerCB) q->noPeerCB(q, q->noPeerClosure);
    return;
  }
  q->destroyedFlag = nullptr;
}

void registerEvents(qz_Ipq* q) {
  if (qzevm_AddIo(q->session, &q->readEvent, q->fd, QZEVM_READ, drainQueue, q) != 0)
    q->readEvent = nullptr;
  if (qzevm_AddRepeatingTimer(q->session, &q->pingTimer, kPingMs, pingCb, q) != 0)
    q->pingTimer = nullptr;
}

void unregisterEvents(qz_Ipq* q) {
  if (q->readEvent != nullptr) qzevm_RemoveIo(q->session, q->readEvent);
  if (q->pingTimer != nullptr) qzevm_RemoveTimer(q->session, q->pingTimer);
  q->readEvent = q->pingTimer = nullptr;
  removeFlush(q);
}

qzmb* fixedMessage(qz_Session* s, uint32_t size, uint32_t magic) {
  qzmb* m = _qzmb_Alloc(s, 8);
  if (m == nullptr) return nullptr;
  qz_set_u32(m->data, size);
  qz_set_u32(m->data + 4, magic);
  return m;
}

int64_t realMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The next slice of a graceful end's wait, 0 when it is over: past its
// deadline, or past its grace while the cancel check says to give way (q's
// exit does not wait for a daemon that stopped reading). A slice ends at the
// grace's end, so the check is asked then.
int64_t endSlice(const qz_Ipq* q) {
  const int64_t now = realMs();
  int64_t left = q->endDeadline - now;
  if (left <= 0) return 0;
  if (now >= q->endGraceEnd) {
    if (_qz_linkCancelled()) return 0;
  } else if (q->endGraceEnd - now < left) {
    left = q->endGraceEnd - now;
  }
  return left < kEndSliceMs ? left : kEndSliceMs;
}

// Whether a graceful end's writes go on; sets the send time-out of their
// next slice.
bool endGoesOn(qz_Ipq* q) {
  if (q->endDeadline == 0) return false;
  const int64_t slice = endSlice(q);
  if (slice <= 0) return false;
  struct timeval tv = {static_cast<time_t>(slice / 1000),
                       static_cast<suseconds_t>((slice % 1000) * 1000)};
  setsockopt(q->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

bool sendGoodbye(qz_Ipq* q) {
  const unsigned char* bytes = q->goodbyeMessage->data;
  size_t done = 0;
  while (done < 8) {
    ssize_t r = send(q->fd, bytes + done, 8 - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && endGoesOn(q)) continue;
    return false;
  }
  return true;
}

// Reads and drops what the peer still sends until it closes, within the
// graceful end's time.
void awaitPeerClose(qz_Ipq* q) {
  char discard[4096];
  for (;;) {
    const int64_t slice = endSlice(q);
    if (slice <= 0) return;
    struct pollfd p = {q->fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(slice));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) continue;
    ssize_t r = recv(q->fd, discard, sizeof discard, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return;
  }
}

}  // namespace

int _qz_ipqParseHeader(const unsigned char* header, uint32_t segment, uint32_t* size) {
  uint32_t total = qz_get_u32(header);
  uint32_t magic = qz_get_u32(header + 4);
  if (magic == 0) return 2;
  if (magic != QZMSG_MAGIC) return -1;
  if (total == QZMSG_HEADER_SIZE) return 1;
  if (total < QZMSG_HEADER_SIZE || total > segment) return -1;
  if (size) *size = total;
  return 0;
}

void _qz_ipqDescribeTransport(unsigned char* r) {
  memset(r, 0, QZ_IPQ_RECORD_SIZE);
  qz_set_u32(r, 2);
  qz_set_u32(r + 16, QZ_IPQ_SEGMENT_SIZE);
  qz_set_u32(r + 20, QZ_IPQ_SEGMENT_SIZE);
}

int _qz_ipqExtendedGetNumberOfTransports(void) { return 1; }

void _qz_ipqExtendedDescribeTransport(int index, unsigned char* r) {
  memset(r, 0, QZ_IPQ_RECORD_SIZE);
  if (index != 0) return;  // kind 0: no more transports
  qz_set_u32(r, 2);
  qz_set_u32(r + 4, 2);
  qz_set_u16(r + 14, 1);
  qz_set_u32(r + 20, QZ_IPQ_SEGMENT_SIZE);
  qz_set_u32(r + 24, QZ_IPQ_SEGMENT_SIZE);
}

void _qz_ipqExtendedCheckTransport(unsigned char* r) {
  uint32_t kind = qz_get_u32(r);
  uint32_t type = qz_get_u32(r + 4);
  uint32_t version = qz_get_u16(r + 14);
  if ((kind != 2 && kind != 3) || type != 2 || version != 1) {
    memset(r, 0, QZ_IPQ_RECORD_SIZE);
    return;
  }
  uint32_t a = qz_get_u32(r + 20), b = qz_get_u32(r + 24);
  bool tooBig = a > QZ_IPQ_SEGMENT_SIZE || b > QZ_IPQ_SEGMENT_SIZE;
  // Each direction's limit as the other side sees it.
  qz_set_u32(r + 20, b < QZ_IPQ_SEGMENT_SIZE ? b : QZ_IPQ_SEGMENT_SIZE);
  qz_set_u32(r + 24, a < QZ_IPQ_SEGMENT_SIZE ? a : QZ_IPQ_SEGMENT_SIZE);
  qz_set_u32(r, kind == 2 || tooBig ? 3 : 1);
}

int _qz_ipqInit(qz_Ipq** out, qz_Session* s, const unsigned char* d, int fd) {
  const uint32_t* props = nullptr;
  void* value = nullptr;
  if (qz_GetSessionData(s, "ipqProperties", &value) == 0)
    props = static_cast<const uint32_t*>(value);
  if (qz_get_u32(d) != 2) return QZ_IPQ_TYPE;
  uint32_t seg1 = qz_get_u32(d + 16), seg2 = qz_get_u32(d + 20);
  if ((seg1 != 0 && seg1 != QZ_IPQ_SEGMENT_SIZE) || seg2 > QZ_IPQ_SEGMENT_SIZE)
    return QZ_IPQ_SEGMENT;
  qz_Ipq* q = static_cast<qz_Ipq*>(calloc(1, sizeof *q));
  if (q == nullptr) return QZ_IPQ_NO_MEMORY;
  q->fd = fd;
  q->session = s;
  q->coalesce = kDefaultCoalesce;
  q->drainBudget = kDefaultDrain;
  q->segment = QZ_IPQ_SEGMENT_SIZE;
  if (props != nullptr) {
    q->batching = props[0] != 0;
    if (props[1] != 0) q->drainBudget = props[1];
    if (props[2] != 0) q->coalesce = props[2];
  }
  q->header = fixedMessage(s, 8, QZMSG_MAGIC);
  q->goodbyeMessage = fixedMessage(s, 0, 0);
  q->pingMessage = fixedMessage(s, 8, QZMSG_MAGIC);
  if (!q->header || !q->goodbyeMessage || !q->pingMessage) {
    _qzmb_Release(q->header);
    _qzmb_Release(q->goodbyeMessage);
    _qzmb_Release(q->pingMessage);
    free(q);
    return QZ_IPQ_NO_MEMORY;
  }
  q->receive = q->header;
  _qz_listOp_Init(&q->pending);
  q->pendingLimit = qz_get_u16(d + 8);
  q->flushInterval = kFlushStartMs;
  q->flushByWrite = 1;
  _qz_set_socket_blocking_mode(fd, 0);
  q->blocking = 0;
  registerEvents(q);
  *out = q;
  return 0;
}

int _qz_ipqExtendedInit(qz_Ipq** out, qz_Session* s, const unsigned char* r, int fd) {
  if (qz_get_u32(r) != 1) return QZ_IPQ_TYPE;
  unsigned char d[QZ_IPQ_RECORD_SIZE] = {};
  memcpy(d, r + 4, 4);
  memcpy(d + 10, r + 14, 2);
  memcpy(d + 16, r + 20, 4);
  memcpy(d + 20, r + 24, 4);
  return _qz_ipqInit(out, s, d, fd);
}

int _qz_ipqEnqueue(qz_Ipq* q, qzmb* m, int urgent) {
  m->refs++;
  q->state = QZ_IPQ_OK;
  uint32_t size = m->size;
  q->pendingMessages++;
  q->pendingBytes += size;
  if (q->memoryLimit != 0 && q->pendingBytes > q->memoryLimit) {
    q->pendingMessages--;
    q->pendingBytes -= size;
    _qzmb_Release(m);
    q->state = QZ_IPQ_LIMIT;
    return 0;
  }
  if (!q->hasActive) {
    q->active = Batch{{nullptr, nullptr}, m, 0, size, 1};
    q->hasActive = true;
    if (!q->batching && !urgent && !q->blocking)
      sendActive(q);
    else if (q->blocking)
      sendActive(q);
    else
      armFlush(q);
    return q->state == QZ_IPQ_OK;
  }
  Batch* target = urgent
                      ? &q->active
                      : (q->pending.last ? reinterpret_cast<Batch*>(q->pending.last) : &q->active);
  if (!urgent && target->total + size > q->coalesce) {
    Batch* b = static_cast<Batch*>(calloc(1, sizeof *b));
    if (b == nullptr) {
      q->pendingMessages--;
      q->pendingBytes -= size;
      _qzmb_Release(m);
      q->state = QZ_IPQ_NO_MEMORY;
      return 0;
    }
    b->buffer = m;
    b->total = size;
    b->count = 1;
    _qz_listOp_Append(&q->pending, q->pending.last, b);
  } else {
    uint32_t need = target->total + size;
    uint32_t capacity = need > q->coalesce ? need : q->coalesce;
    if (target->count == 1 || target->buffer->size < need) {
      // Move the bytes into a buffer of their own that can take more.
      qzmb* grown = _qzmb_Alloc(q->session, capacity);
      if (grown == nullptr) {
        q->pendingMessages--;
        q->pendingBytes -= size;
        _qzmb_Release(m);
        q->state = QZ_IPQ_NO_MEMORY;
        return 0;
      }
      memcpy(grown->data, target->buffer->data, target->total);
      _qzmb_Release(target->buffer);
      target->buffer = grown;
    }
    memcpy(target->buffer->data + target->total, m->data, size);
    target->total += size;
    target->count++;
    _qzmb_Release(m);
  }
  if (q->flushEvent == nullptr && !q->batching) sendActive(q);
  if (q->pendingLimit != 0 && q->pendingMessages >= q->pendingLimit) {
    q->state = QZ_IPQ_LIMIT;
    // The oldest pending batch that nothing of has been written goes.
    Batch* old = reinterpret_cast<Batch*>(q->pending.first);
    if (old != nullptr) {
      _qz_listOp_Remove(&q->pending, old);
      q->pendingMessages -= old->count;
      q->pendingBytes -= old->total;
      _qzmb_Release(old->buffer);
      free(old);
    }
    return 0;
  }
  return q->state == QZ_IPQ_OK;
}

qzmb* _qz_ipqDequeue(qz_Ipq* q) {
  for (;;) {
    uint32_t want = q->receive == q->header ? QZMSG_HEADER_SIZE : q->receive->size;
    // Never a receive that waits, also in blocking mode: a peer that sends a
    // header and stops must not hold the thread. A blocking caller waits for
    // readability within its own time limit and calls again.
    ssize_t r = recv(q->fd, q->receive->data + q->received, want - q->received, MSG_DONTWAIT);
    if (r < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == ENOMEM || e == ENOSR || e == ENOBUFS)
        q->state = q->blocking ? QZ_IPQ_NO_MEMORY : QZ_IPQ_EMPTY;
      else if (e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS)
        q->state = QZ_IPQ_EMPTY;
      else
        q->state = QZ_IPQ_PEER_GONE;
      return nullptr;
    }
    if (r == 0) {
      q->state = QZ_IPQ_PEER_GONE;
      return nullptr;
    }
    q->state = QZ_IPQ_OK;
    q->activity = 1;
    q->rxProgress = 1;
    q->received += static_cast<uint32_t>(r);
    if (q->received < want) {
      if (q->blocking) {
        q->state = QZ_IPQ_EMPTY;  // a blocking caller waits for the rest
        return nullptr;
      }
      continue;  // read on until the socket has nothing more
    }
    if (q->receive != q->header) {
      qzmb* m = q->receive;
      q->receive = q->header;
      q->received = 0;
      return m;
    }
    q->received = 0;
    uint32_t size = 0;
    switch (_qz_ipqParseHeader(q->header->data, q->segment, &size)) {
      case 2: {  // goodbye: answer it
        dropActive(q);
        send(q->fd, q->goodbyeMessage->data, 8, MSG_NOSIGNAL | MSG_DONTWAIT);
        q->state = QZ_IPQ_PEER_GONE;
        return nullptr;
      }
      case 1:  // ping: skipped; a blocking reader waits again within its limit
        if (!q->blocking) continue;
        q->state = QZ_IPQ_EMPTY;
        return nullptr;
      case 0:
        break;
      default:  // a size that cannot be, or not a message: a broken peer
        q->state = QZ_IPQ_PEER_GONE;
        return nullptr;
    }
    qzmb* m = _qzmb_Alloc(q->session, size);
    if (m == nullptr) {
      q->state = QZ_IPQ_NO_MEMORY;
      return nullptr;
    }
    memcpy(m->data, q->header->data, QZMSG_HEADER_SIZE);
    q->receive = m;
    q->received = QZMSG_HEADER_SIZE;
  }
}

int _qz_ipqSetBlockingMode(qz_Ipq* q, int blocking) {
  int previous = q->blocking;
  blocking = blocking != 0;
  if (blocking == previous) return previous;
  if (blocking) removeFlush(q);
  _qz_set_socket_blocking_mode(q->fd, blocking);
  q->blocking = blocking;
  if (!blocking && q->hasActive) armFlush(q);
  return previous;
}

uint32_t _qz_ipqSetPendingLimit(qz_Ipq* q, uint32_t limit) {
  uint32_t previous = q->pendingLimit;
  q->pendingLimit = limit;
  return previous;
}

uint32_t _qz_ipqSetPendingMemoryLimit(qz_Ipq* q, uint32_t limit) {
  uint32_t previous = q->memoryLimit;
  q->memoryLimit = limit;
  return previous;
}

qz_IpqDataCB _qz_ipqSetDataAvailCB(qz_Ipq* q, qz_IpqDataCB cb, void* closure) {
  qz_IpqDataCB previous = q->dataCB;
  q->dataCB = cb;
  q->dataClosure = closure;
  return previous;
}

qz_IpqNoPeerCB _qz_ipqSetNoPeerCB(qz_Ipq* q, qz_IpqNoPeerCB cb, void* closure) {
  qz_IpqNoPeerCB previous = q->noPeerCB;
  q->noPeerCB = cb;
  q->noPeerClosure = closure;
  return previous;
}

qz_IpqErrorCB _qz_ipqSetErrorCB(qz_Ipq* q, qz_IpqErrorCB cb, void* closure) {
  qz_IpqErrorCB previous = q->errorCB;
  q->errorCB = cb;
  q->errorClosure = closure;
  return previous;
}

int _qz_ipqSetSession(qz_Ipq* q, qz_Session* s) {
  bool hadFlush = q->flushEvent != nullptr;
  unregisterEvents(q);
  q->session = s;
  registerEvents(q);
  if (hadFlush) armFlush(q);
  return 0;
}

void _qz_ipqTerminate(qz_Ipq* q, int graceful) {
  if (q == nullptr) return;
  if (graceful) {
    _qz_ipqSetBlockingMode(q, 1);
    // Neither the last writes nor the wait for the peer's close may hang on
    // a peer that stopped reading or never closes: the writes, the goodbye
    // and the wait share one deadline, the goodbye time from here (a peer
    // that took the writes late gets what is left of it for its close), and
    // all end after the end's first 100 ms as soon as the link's cancel
    // check says so (asked between slices).
    const int64_t start = realMs();
    q->endDeadline = start + _qz_goodbyeMs();
    q->endGraceEnd = start + kEndSliceMs;
    if (endGoesOn(q)) {
      flushPending(q);
      if (q->state == QZ_IPQ_OK && sendGoodbye(q)) awaitPeerClose(q);
    }
    q->endDeadline = 0;
  }
  unregisterEvents(q);
  _qzmb_Release(q->header != q->receive ? q->receive : nullptr);
  _qzmb_Release(q->header);
  _qzmb_Release(q->goodbyeMessage);
  _qzmb_Release(q->pingMessage);
  if (q->hasActive) _qzmb_Release(q->active.buffer);
  while (q->pending.first != nullptr) {
    Batch* b = reinterpret_cast<Batch*>(q->pending.first);
    _qz_listOp_Remove(&q->pending, b);
    _qzmb_Release(b->buffer);
    free(b);
  }
  close(q->fd);
  if (q->destroyedFlag != nullptr) *q->destroyedFlag = 1;
  free(q);
}

int _qz_ipqState(const qz_Ipq* q) { return q->state; }
int _qz_ipqReceiving(const qz_Ipq* q) { return receiving(q); }
int _qz_ipqSocket(const qz_Ipq* q) { return q->fd; }
uint32_t _qz_ipqPendingMessages(const qz_Ipq* q) { return q->pendingMessages; }
uint32_t _qz_ipqPendingBytes(const qz_Ipq* q) { return q->pendingBytes; }
uint32_t _qz_ipqFlushInterval(const qz_Ipq* q) { return q->flushByWrite ? 0 : q->flushInterval; }
int _qz_ipqPendingBatches(const qz_Ipq* q) {
  int n = 0;
  for (const qz_ListOpLink* l = q->pending.first; l != nullptr; l = l->next) n++;
  return n;
}
