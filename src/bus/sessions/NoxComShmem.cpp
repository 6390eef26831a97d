/*
 * Carries framed link messages between two processes on one host through a pair of System V
 * shared-memory rings, one for each direction. Each ring has one writer, which moves the put
 * offset, and one reader, which moves the take offset. A local socket sets the link up by passing
 * the two segment ids, and afterwards carries single wake-up bytes. The readerRunning and
 * writerRunning flags in each ring tell a side whether the other needs such a byte. DepWrite and
 * DepRead move whole records through the rings, and both event callbacks and blocking waits drive
 * them through FlushInbound and FlushOutbound.
 */
#include "bus/sessions/NoxComShmem.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/Clock.h"

namespace qmx {
namespace nox {

namespace {

// Both sides' flag handshakes store one field and then read another, so these accesses need
// sequential consistency; with a weaker order each side could miss the other's store and both
// would sleep.
int32_t load(const int32_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
void store(int32_t* p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

// Null or without the magic: -1; closed: -4; offsets outside the ring
// close it: -4; else 0.
int checkQueue(NoxShmQueue* q) {
  // The header lies in memory the peer can write, so it is checked again at every queue operation
  // before an offset is used to address the ring.
  if (!q || static_cast<uint32_t>(load(&q->magic)) != NOXSHM_MAGIC) return NOXSHM_BAD_QUEUE;
  if (load(&q->closed)) return NOXSHM_CLOSED;
  int32_t put = load(&q->put), take = load(&q->take);
  if (load(&q->ringSize) != NOXSHM_RING_SIZE || put < 0 || put >= NOXSHM_RING_SIZE || take < 0 ||
      take >= NOXSHM_RING_SIZE) {
    store(&q->closed, 1);
    return NOXSHM_CLOSED;
  }
  return 0;
}

// Equal offsets mean an empty ring. A negative difference means put has wrapped: with put at 10
// and take 20 bytes before the end, the result is 30.
int32_t usedBytes(NoxShmQueue* q) {
  int32_t used = load(&q->put) - load(&q->take);
  return used < 0 ? used + NOXSHM_RING_SIZE : used;
}

// Splits the copy at the end of the ring: 5 bytes written 2 bytes before the end put 2 there and 3
// at the start. The caller has checked that n bytes are free.
void ringWrite(NoxShmQueue* q, int32_t at, const void* src, int32_t n) {
  const char* s = static_cast<const char*>(src);
  int32_t first = NOXSHM_RING_SIZE - at < n ? NOXSHM_RING_SIZE - at : n;
  memcpy(q->ring + at, s, static_cast<size_t>(first));
  if (n > first) memcpy(q->ring, s + first, static_cast<size_t>(n - first));
}

void ringRead(NoxShmQueue* q, int32_t at, void* dst, int32_t n) {
  char* d = static_cast<char*>(dst);
  int32_t first = NOXSHM_RING_SIZE - at < n ? NOXSHM_RING_SIZE - at : n;
  memcpy(d, q->ring + at, static_cast<size_t>(first));
  if (n > first) memcpy(d + first, q->ring, static_cast<size_t>(n - first));
}

int32_t advance(int32_t at, int32_t n) { return (at + n) % NOXSHM_RING_SIZE; }

// The length of the record at the take offset, checked against the bytes
// written; closes the queue on a corrupt record.
int peekRecord(NoxShmQueue* q, int16_t* lenOut) {
  int32_t take = load(&q->take);
  if (take == load(&q->put)) return NOXSHM_EMPTY;
  int32_t used = usedBytes(q);
  uint16_t marker = 0;
  int16_t len = 0;
  // A record starts with a 2-byte marker and a 2-byte length, so fewer than 4 used bytes cannot be
  // a record.
  if (used < 4) {
    store(&q->closed, 1);
    return NOXSHM_CLOSED;
  }
  ringRead(q, take, &marker, 2);
  ringRead(q, advance(take, 2), &len, 2);
  // The length must be covered by bytes already published: a record of length 10 needs at least 14
  // used bytes.
  if (marker != NOXSHM_MARKER || len < 0 || len + 4 > used) {
    store(&q->closed, 1);
    return NOXSHM_CLOSED;
  }
  *lenOut = len;
  return 0;
}

// The segment size is checked before mapping, because a smaller segment would let ring accesses
// run past its end. Returns null on failure; shmat itself signals failure with -1, not null.
NoxShmQueue* attach(int id) {
  shmid_ds ds{};
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < NOXSHM_SEGMENT_SIZE)
    return nullptr;
  void* p = shmat(id, nullptr, 0);
  return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<NoxShmQueue*>(p);
}

NoxShmQueue* createQueue() {
  // IPC_PRIVATE yields a new segment each time, and mode 0600 limits it to processes of the same
  // user.
  int id = shmget(IPC_PRIVATE, NOXSHM_SEGMENT_SIZE, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    // A System V segment outlives its process, so it has to be removed explicitly when it cannot
    // be mapped.
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  auto* q = static_cast<NoxShmQueue*>(p);
  queue_init(q, id);
  return q;
}

// Marks a queue that is still valid closed, so the other side stops using
// it, and detaches it. The segment is removed when this side created it,
// whatever state the peer left it in (closed, a corrupt record, a wiped
// header), and otherwise when it was still valid. The id is the one this
// side created or attached, never the header's, which the peer can write;
// and it is removed before detaching, so it still names this segment.
void closeQueue(NoxShmQueue*& q, int& id, bool creator) {
  if (q) {
    bool valid = static_cast<uint32_t>(load(&q->magic)) == NOXSHM_MAGIC && !load(&q->closed);
    if (valid) {
      store(&q->magic, 0);
      store(&q->closed, 1);
    }
    if ((creator || valid) && id >= 0) shmctl(id, IPC_RMID, nullptr);
    shmdt(q);
  }
  q = nullptr;
  id = -1;
}

}  // namespace

static_assert(sizeof(NoxShmQueue) == 36 + NOXSHM_RING_SIZE, "queue header is 36 bytes");

// The magic is stored last, so checkQueue rejects the queue until its other fields are set.
void queue_init(NoxShmQueue* q, int32_t id) {
  memset(q, 0, 36);
  q->ringSize = NOXSHM_RING_SIZE;
  q->id = id;
  store(&q->magic, static_cast<int32_t>(NOXSHM_MAGIC));
}

// Appends one record and returns len, or a negative code with the ring's contents unchanged. Only
// the writing side may call it, as put has a single writer.
int queue_put(NoxShmQueue* q, const char* data, int len) {
  if (int r = checkQueue(q)) return r;
  if (len < 0 || len > 0x7FFF) return NOXSHM_TOO_LONG;
  int32_t used = usedBytes(q);
  // Four bytes beyond the record must stay free, so put cannot catch up with take and make a full
  // ring look empty. A payload of 100 needs 104 bytes and therefore at least 109 free. If it does
  // not fit even in an empty ring, waiting cannot help, hence NOXSHM_TOO_LONG instead of
  // NOXSHM_FULL.
  if (!(len + 4 < NOXSHM_RING_SIZE - used - 4)) return used ? NOXSHM_FULL : NOXSHM_TOO_LONG;
  int32_t put = load(&q->put);
  uint16_t marker = NOXSHM_MARKER;
  int16_t l = static_cast<int16_t>(len);
  ringWrite(q, put, &marker, 2);
  ringWrite(q, advance(put, 2), &l, 2);
  if (len) ringWrite(q, advance(put, 4), data, len);
  // Moving put publishes the record, so it must follow the copies; otherwise the reader could see
  // a half-written record.
  store(&q->put, advance(put, 4 + len));
  // Both sides change count, so it needs an atomic update, unlike put and take.
  __atomic_add_fetch(&q->count, 1, __ATOMIC_SEQ_CST);
  return len;
}

// Mode 2 only tells whether something is waiting (1 or NOXSHM_EMPTY); other modes return the
// payload length, where 0 is a valid empty record.
int queue_get_next_message_length(NoxShmQueue* q, int mode) {
  if (int r = checkQueue(q)) return r;
  if (mode == 2) return load(&q->take) == load(&q->put) ? NOXSHM_EMPTY : 1;
  int16_t len = 0;
  if (int r = peekRecord(q, &len)) return r;
  return len;
}

// Removes the whole record even when buf is too small, and returns its full length: a record of 10
// taken with len 6 copies 6 bytes, advances 14 and returns 10.
int queue_take(NoxShmQueue* q, char* buf, int len) {
  if (int r = checkQueue(q)) return r;
  int16_t l = 0;
  if (int r = peekRecord(q, &l)) return r;
  int32_t take = load(&q->take);
  int copy = l < len ? l : len;
  if (copy > 0) ringRead(q, advance(take, 4), buf, copy);
  // Frees the space for the writer, so it must come after the copy.
  store(&q->take, advance(take, 4 + l));
  if (load(&q->count) > 0) __atomic_sub_fetch(&q->count, 1, __ATOMIC_SEQ_CST);
  return l;
}

NoxComShmem::NoxComShmem(NoxSession* session) : NoxCom(session), socket_(new NoxSocket(session)) {
  setDescription("not connected");
}

NoxComShmem::~NoxComShmem() {
  DepClose();
  delete socket_;
  free(description_);
}

// Frees the old text before copying, so text must not point into the current description.
void NoxComShmem::setDescription(const char* text) {
  free(description_);
  description_ = strdup(text);
}

const char* NoxComShmem::GetDescription() { return description_ ? description_ : ""; }

bool NoxComShmem::IsConnected() { return socket_->IsConnected(); }

bool NoxComShmem::DepRegister(int port) {
  if (!socket_->ListenLocal("ci", port, AcceptCallback, this)) {
    OnError(NOXDIRECT_LISTEN_FAILED, socket_->GetErrorDescription());
    return false;
  }
  setDescription(socket_->GetDescription().c_str());
  return true;
}

// The host is ignored, since the link is local. Connects the socket, waits for the two segment
// ids, maps the rings and registers the wake-up handler; each failure closes the socket and
// reports NOXDIRECT_CONNECT_FAILED.
bool NoxComShmem::DepConnect(const char*, int port) {
  socket_->SetConnectTimeoutMs(syncTimeoutMs_);
  if (!socket_->ConnectLocal("ci", port)) {
    OnError(NOXDIRECT_CONNECT_FAILED, socket_->GetErrorDescription());
    return false;
  }
  int32_t ids[2] = {-1, -1};
  char* p = reinterpret_cast<char*>(ids);
  int got = 0;
  const int64_t deadline = support::Clock::get().monotonicNs() + int64_t(syncTimeoutMs_) * 1000000;
  // The 8 id bytes may arrive in pieces. Time-outs of a poll slice and interrupted polls loop
  // again, while the deadline bounds the total wait.
  while (got < 8) {
    int64_t left = (deadline - support::Clock::get().monotonicNs()) / 1000000;
    if (left <= 0) break;
    pollfd pf{socket_->GetFd(), POLLIN, 0};
    int r = poll(&pf, 1, left < 100 ? static_cast<int>(left) : 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    int k = socket_->Receive(p + got, 8 - got);
    if (k < 0) break;
    got += k;
  }
  if (got < 8) {
    socket_->Close();
    OnError(NOXDIRECT_CONNECT_FAILED, "Version read failed");
    return false;
  }
  // The ids arrive in the accepting side's order, in then out, so they are swapped here: its input
  // ring is this side's output ring.
  in_ = attach(ids[1]);
  out_ = attach(ids[0]);
  if (!in_ || !out_ || checkQueue(in_) || checkQueue(out_)) {
    // Only detaches. The ids are not yet stored, and closeQueue would also mark a valid queue
    // closed.
    if (in_) shmdt(in_);
    if (out_) shmdt(out_);
    in_ = out_ = nullptr;
    inId_ = outId_ = -1;
    socket_->Close();
    OnError(NOXDIRECT_CONNECT_FAILED, "Shared memory open");
    return false;
  }
  inId_ = ids[1];
  outId_ = ids[0];
  char text[80];
  snprintf(text, sizeof text, "shared memory:  in %d, out %d", ids[1], ids[0]);
  setDescription(text);
  socket_->SetBlocking(false);
  if (!socket_->AddIo(nullptr, NOX_IO_READ | NOX_IO_EXCEPTION, WakeupCallback, this)) {
    DepClose();
    OnError(NOXDIRECT_CONNECT_FAILED, "Shared memory open");
    return false;
  }
  server_ = false;
  OnConnect(kBufferSize, kBufferSize);
  return true;
}

// Takes ownership of accepted at once, so on a false return the caller only has to delete the
// link.
bool NoxComShmem::Accept(NoxCom* listener, NoxSocket* accepted) {
  delete socket_;
  socket_ = accepted;
  if (!OnAccept(listener)) return false;
  // The segments are this side's from here on: closing removes them.
  server_ = true;
  in_ = createQueue();
  if (in_) inId_ = in_->id;
  out_ = in_ ? createQueue() : nullptr;
  if (out_) outId_ = out_->id;
  if (!in_ || !out_) {
    NoxOutput.Err("queue_create: failed to allocate shared memory: %s\n", strerror(errno));
    return false;
  }
  // No reader is running, so the first write sends a wake-up; no writer is waiting for room, so
  // reads need not send one. The flags must be set before the ids go out, because the peer may use
  // the rings as soon as it has them.
  store(&in_->readerRunning, 0);
  store(&in_->writerRunning, 1);
  store(&out_->readerRunning, 0);
  store(&out_->writerRunning, 1);
  int32_t ids[2] = {inId_, outId_};
  if (socket_->Send(ids, 8) != 8) return false;
  socket_->SetBlocking(false);
  char text[80];
  snprintf(text, sizeof text, "shared memory:  in %d, out %d", ids[0], ids[1]);
  setDescription(text);
  if (!socket_->AddIo(nullptr, NOX_IO_READ | NOX_IO_EXCEPTION, WakeupCallback, this)) return false;
  OnConnect(kBufferSize, kBufferSize);
  return true;
}

void NoxComShmem::AcceptCallback(void* closure, NoxSocket* accepted, NoxSocket* listenSock) {
  auto* listener = static_cast<NoxComShmem*>(closure);
  if (!accepted) {
    listener->OnError(NOXDIRECT_ACCEPT_FAILED, listenSock->GetErrorDescription());
    return;
  }
  auto* link = new (std::nothrow) NoxComShmem(listener->session_);
  if (!link) {
    delete accepted;
    return;
  }
  link->SetSyncTimeoutMs(listener->syncTimeoutMs_);
  link->SetMaxMessage(listener->maxMessage_);
  if (!link->Accept(listener, accepted)) delete link;
}

// Takes at most one wake-up byte. A disconnect only sets peerGone_, which the next DepRead or
// DepWrite turns into NOXCOM_IO_CLOSED.
bool NoxComShmem::readWakeup() {
  unsigned char b;
  int n = socket_->Receive(&b, 1);
  if (n < 0) {
    if (socket_->GetStatus() == NOXSOCK_DISCONNECTED)
      peerGone_ = true;
    else
      OnError(NOXDIRECT_IO_FAILED, socket_->GetErrorDescription());
    return false;
  }
  if (n == 1) received_ = b;
  return true;
}

bool NoxComShmem::SendWakeup() {
  unsigned char b = ++sent_;
  int n = socket_->Send(&b, 1);
  if (n < 0) {
    if (socket_->GetStatus() == NOXSOCK_DISCONNECTED)
      peerGone_ = true;
    else
      OnError(NOXDIRECT_IO_FAILED, socket_->GetErrorDescription());
    return false;
  }
  wakeupsSent_++;
  return true;
}

// A wake-up can mean new input or freed room in the output ring, so both directions are served.
// Flushing may run a callback that destroys the link; the local flag reveals that, and it is
// passed on to an outer frame before returning without touching a member.
void NoxComShmem::ProcessWakeup() {
  readWakeup();
  bool* outer = aliveFlag_;
  bool alive = true;
  aliveFlag_ = &alive;
  bool ok = FlushInbound();
  if (!alive) {
    if (outer) *outer = false;
    return;
  }
  aliveFlag_ = outer;
  if (ok) FlushOutbound();
}

void NoxComShmem::WakeupCallback(void* closure, int, _NoxEventId*) {
  static_cast<NoxComShmem*>(closure)->ProcessWakeup();
}

// Fills buf with whole records until the ring is empty or the next one does not fit. While
// readerRunning is set, the writer sends no wake-ups, so this side may return with it set only if
// it has arranged to read again.
int NoxComShmem::DepRead(char* buf, unsigned len, NoxComIOError* err) {
  *err = NOXCOM_IO_OK;
  if (in_ && checkQueue(in_) == 0) store(&in_->readerRunning, 1);
  if (peerGone_ || !in_) {
    *err = NOXCOM_IO_CLOSED;
    return -1;
  }
  unsigned taken = 0;
  for (;;) {
    for (;;) {
      int n = queue_get_next_message_length(in_, 0);
      if (n == NOXSHM_EMPTY) break;
      if (n < 0) {
        *err = NOXCOM_IO_CLOSED;
        return -1;
      }
      // With len 1000 and 700 taken, a record of 400 stays in the ring and 700 is returned.
      if (static_cast<unsigned>(n) > len - taken) {
        if (!load(&in_->writerRunning)) {
          store(&in_->writerRunning, 1);
          SendWakeup();
        }
        // The input is full while the ring still holds messages, and this
        // side stays marked running, so no wake-up will come for them: read
        // again from the next loop cycle.
        if (!readTimer_ && session_) session_->AddTimer(&readTimer_, 0, ReadTimer, this);
        if (peerGone_) {
          *err = NOXCOM_IO_CLOSED;
          return -1;
        }
        return static_cast<int>(taken);
      }
      if (queue_take(in_, buf + taken, n) != n) {
        *err = NOXCOM_IO_CLOSED;
        return -1;
      }
      taken += static_cast<unsigned>(n);
    }
    // The flag is cleared before the last look at the ring. A record put before that look is seen
    // here, and a writer that puts one later finds the flag at 0 and sends a wake-up.
    store(&in_->readerRunning, 0);
    // The writer found the ring full and is waiting for room. After waking it, the loop reads
    // again, as it may already have written more.
    if (!load(&in_->writerRunning)) {
      store(&in_->writerRunning, 1);
      SendWakeup();
    } else if (queue_get_next_message_length(in_, 2) == NOXSHM_EMPTY) {
      if (peerGone_) {
        *err = NOXCOM_IO_CLOSED;
        return -1;
      }
      return static_cast<int>(taken);
    }
    store(&in_->readerRunning, 1);
  }
}

// Puts whole messages into the ring and returns the bytes consumed, which can exceed len: with
// 50000 bytes in the output buffer and len 32768, the limit becomes 50000.
int NoxComShmem::DepWrite(const char* buf, unsigned len, NoxComIOError* err) {
  *err = NOXCOM_IO_OK;
  if (peerGone_ || !out_) {
    *err = NOXCOM_IO_CLOSED;
    return -1;
  }
  // The output buffer holds whole messages only; take every whole one it
  // holds, so a message across the write size is not left behind.
  unsigned limit = buf == outBuf_ + outStart_ && outUsed_ > len ? outUsed_ : len;
  unsigned done = 0;
  while (limit - done >= static_cast<unsigned>(NOXSHM_HEADER)) {
    unsigned size = 0;
    NoxComMsgType type;
    DepGetHeader(buf + done, NOXSHM_HEADER, &size, &type);
    unsigned whole = NOXSHM_HEADER + size;
    if (whole > limit - done) break;
    int r = queue_put(out_, buf + done, static_cast<int>(whole));
    if (r == NOXSHM_TOO_LONG) {
      OnError(NOXDIRECT_IO_FAILED, "Link error: Message too long, discarded.\n");
      // Counted as written, so a message that can never fit does not block those behind it.
      done += whole;
      continue;
    }
    if (r == NOXSHM_FULL) {
      // Clearing writerRunning asks the reader for a wake-up once it has made room. The reader may
      // have drained the ring and gone idle just before, so it is woken too if its flag is 0;
      // otherwise both sides could wait for each other.
      store(&out_->writerRunning, 0);
      if (!load(&out_->readerRunning)) {
        store(&out_->readerRunning, 1);
        SendWakeup();
      }
      if (peerGone_) {
        *err = NOXCOM_IO_CLOSED;
        return -1;
      }
      return static_cast<int>(done);
    }
    if (r < 0) {
      *err = NOXCOM_IO_CLOSED;
      return -1;
    }
    done += whole;
  }
  // Setting the flag before sending means further writes send no more bytes until the reader goes
  // idle again.
  if (!load(&out_->readerRunning)) {
    store(&out_->readerRunning, 1);
    SendWakeup();
  }
  if (peerGone_) {
    *err = NOXCOM_IO_CLOSED;
    return -1;
  }
  return static_cast<int>(done);
}

int NoxComShmem::DepGetHeader(const char* buf, int avail, unsigned* size, NoxComMsgType* type) {
  if (avail < NOXSHM_HEADER) return 0;
  uint32_t s;
  int32_t t;
  memcpy(&s, buf + 12, 4);
  memcpy(&t, buf + 16, 4);
  *size = s;
  *type = static_cast<NoxComMsgType>(t);
  return NOXSHM_HEADER;
}

// Requires room for the payload as well as the header, which keeps each message whole in the
// output buffer, as DepWrite needs. Size and type are stored in native byte order, since both
// sides share one host.
int NoxComShmem::DepPutHeader(char* buf, int room, unsigned size, NoxComMsgType type) {
  if (room < 0 || static_cast<unsigned>(room) < size + NOXSHM_HEADER) return 0;
  memset(buf, 0, NOXSHM_HEADER);
  int32_t t = type;
  memcpy(buf + 12, &size, 4);
  memcpy(buf + 16, &t, 4);
  return NOXSHM_HEADER;
}

int NoxComShmem::DepPeek(char*, unsigned, NoxComIOError* err) {
  *err = NOXCOM_IO_OK;
  return 0;
}

bool NoxComShmem::DepProcessBlock(int timeoutMs) {
  if (!socket_->IsConnected()) return false;
  pollfd p{socket_->GetFd(), POLLIN | POLLPRI, 0};
  // A time-out or an interrupting signal is no failure; the flush pass below still runs.
  int r = poll(&p, 1, timeoutMs);
  if (r < 0 && errno != EINTR) return false;
  // The blocking wait takes the wake-up byte itself, so a pending byte does
  // not turn the wait into a spin; the queues are looked at on every pass.
  if (r > 0) readWakeup();
  bool* outer = aliveFlag_;
  bool alive = true;
  aliveFlag_ = &alive;
  // alive is tested between the two calls because FlushOutbound may already have destroyed the
  // link.
  bool ok = FlushOutbound() && alive && FlushInbound();
  if (!alive) {
    if (outer) *outer = false;
    return false;
  }
  aliveFlag_ = outer;
  if (!ok) return false;
  return socket_->IsConnected() && !peerGone_;
}

// May be called repeatedly: closeQueue clears each pointer and id, so a second call, such as the
// destructor's, skips the rings.
void NoxComShmem::DepClose() {
  closeQueue(in_, inId_, server_);
  closeQueue(out_, outId_, server_);
  socket_->Close();
}

}  // namespace nox
}  // namespace qmx
