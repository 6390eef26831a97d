// Framed sends and receives of the WIPC 1.0 client.
//
// Standard frame:  len(4) = 8 + payload + 2 | type(2) = 4 | 0(2) | payload | 03 05
// Enhanced frame:  len(2) = hlen + payload | type(1) = 4 | hlen(1) | bitmap | payload
//
// Sends are built in the connection's ring and written from there; a receive
// holds at most one frame in the receive buffer and never reads past it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/Plat/Clock.h"
#include "ipc/wipc10/wipc10Internal.h"

namespace wipc10 {

namespace {

enum { kWritePiece = 16384, kBatchBytes = 2000, kWriteWaitMs = 10 };

bool fdGone(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// Closes the connection down and reports `code`; -1.
int fatal(int fd, int code) {
  resetRec(nullptr);
  closeDown(fd);
  report(code);
  return -1;
}

// Writes `count` queued bytes from out_pos. Returns the bytes written (fewer
// only when not waiting) or -1 after close-down.
int ourWrite(UserRec* r, int count, int wait) {
  int fd = r->fd;
  uint32_t gen = r->gen;
  int done = 0;
  while (done < count) {
    int piece = count - done < kWritePiece ? count - done : kWritePiece;
    ssize_t n = send(fd, r->out_pos, size_t(piece), MSG_NOSIGNAL);
    if (n > 0) {
      r->out_pos += n;
      r->out_count -= int(n);
      done += int(n);
      continue;
    }
    if (n == 0) return fatal(fd, WIPC10_SERVER_GONE);
    int err = errno;
    if (err == EIO) return fatal(fd, WIPC10_IO);
    if (err == EINTR && fdGone(fd)) return fatal(fd, WIPC10_SERVER_GONE);
    if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) return fatal(fd, WIPC10_SYSTEM);
    if (!wait) return done;
    short rev = 0;
    int w = waitFd(fd, POLLOUT | POLLPRI, kWriteWaitMs, &rev, r, gen);
    if (r->gen != gen) {  // closed by another thread meanwhile
      report(WIPC10_NOT_OPEN);
      return -1;
    }
    if (w < 0 && errno != EINTR) return fatal(fd, WIPC10_SYSTEM);
  }
  return done;
}

void ringPut(UserRec* r, const uint8_t* p, int n) {
  uint8_t* end = r->out_buf + r->out_size;
  uint8_t* at = r->out_pos + r->out_count;
  if (at >= end) at -= r->out_size;
  while (n > 0) {
    int room = int(end - at);
    int k = n < room ? n : room;
    memcpy(at, p, size_t(k));
    p += k;
    n -= k;
    r->out_count += k;
    at += k;
    if (at == end) at = r->out_buf;
  }
}

// c_readmore: reads `count` more bytes of the current frame.
// 1 done, 0 nothing available (code 6 or 9), -1 failed.
int readMore(UserRec* r, int count, int64_t timeoutMs) {
  int fd = r->fd;
  uint32_t gen = r->gen;
  if (count > r->in_size - r->in_count) return fatal(fd, WIPC10_SYSTEM);
  int target = r->in_count + count;
  bool waited = false;
  while (r->in_count < target) {
    ssize_t n = read(fd, r->in_buf + r->in_count, size_t(target - r->in_count));
    if (n > 0) {
      r->in_count += int(n);
      if (r->enhanced && !r->header_done && r->in_count >= 4) {
        int h = r->in_buf[3];
        int total = loadBe16(r->in_buf);
        // A frame shorter than its own header cannot be waited out.
        if (h < 5 || h > r->in_size || total < h) return fatal(fd, WIPC10_SYSTEM);
        if (r->in_count < h) {
          if (target < h) target = h;
        } else {
          r->header_done = 1;
        }
      }
      continue;
    }
    if (n == 0) return fatal(fd, WIPC10_SERVER_GONE);
    int err = errno;
    if (err == EIO) return fatal(fd, WIPC10_IO);
    if (err == EINTR && fdGone(fd)) return fatal(fd, WIPC10_SERVER_GONE);
    if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) return fatal(fd, WIPC10_SYSTEM);
    if (timeoutMs == 0 || (timeoutMs > 0 && waited)) {
      report(WIPC10_NO_MESSAGE);
      return 0;
    }
    waited = true;
    short rev = 0;
    int w = waitFd(fd, POLLIN, timeoutMs, &rev, r, gen);
    if (r->gen != gen) {
      report(WIPC10_NOT_OPEN);
      return -1;
    }
    if (w == 0) {
      report(WIPC10_NO_MESSAGE);
      return 0;
    }
    if (w < 0) {
      if (errno == EINTR) {
        if (timeoutMs < 0) continue;
        report(WIPC10_INTERRUPTED);
        return 0;
      }
      return fatal(fd, errno == EINVAL ? WIPC10_BAD_TIMEOUT : WIPC10_SYSTEM);
    }
  }
  return 1;
}

// c_get_msg: one complete frame; its total length, 0 or -1. *hdr receives
// the header length.
int getMsg(UserRec* r, int64_t timeoutMs, int* hdr, int trailer) {
  int fd = r->fd;
  int base = r->enhanced ? 5 : 8;
  if (r->in_count < base) {
    int rc = readMore(r, base - r->in_count, timeoutMs);
    if (rc != 1) return rc;
  }
  int h = base;
  if (r->enhanced) {
    h = r->in_buf[3];
    if (h < 5 || h > r->in_size) return fatal(fd, WIPC10_SYSTEM);
    if (r->in_count < h) {
      int rc = readMore(r, h - r->in_count, timeoutMs);
      if (rc != 1) return rc;
    }
  }
  const uint8_t* b = r->in_buf;
  // A frame of another type cannot be skipped: its length is not known to
  // mean anything, so the stream is lost.
  bool typeOk = r->enhanced ? b[2] == 4 : (b[4] == 0 && b[5] == 4);
  if (!typeOk) return fatal(fd, WIPC10_SYSTEM);
  uint32_t total = r->enhanced ? loadBe16(b) : loadBe32(b);
  if (total < uint32_t(h + trailer) || total > uint32_t(r->in_size))
    return fatal(fd, WIPC10_SYSTEM);
  if (int(total) > r->in_count) {
    int rc = readMore(r, int(total) - r->in_count, timeoutMs);
    if (rc != 1) return rc;
  }
  if (trailer && (b[total - 2] != 0x03 || b[total - 1] != 0x05)) return fatal(fd, WIPC10_SYSTEM);
  *hdr = h;
  return int(total);
}

int64_t toMs(const timeval* tv) {
  if (!tv) return -1;
  return int64_t(tv->tv_sec) * 1000 + (tv->tv_usec + 999) / 1000;
}

bool badTimeout(const timeval* tv) {
  return tv && (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000);
}

// Delivers the frame held by `r`; 0, or -1 with code 13 (frame kept).
int deliver(UserRec* r, int total, int hdr, int trailer, char* buf, int size, int* length) {
  int payload = total - hdr - trailer;
  if (payload > size) {
    report(WIPC10_BUFFER_SMALL);
    return -1;
  }
  memcpy(buf, r->in_buf + hdr, size_t(payload));
  r->in_count = 0;
  if (length) *length = payload;
  return 0;
}

struct RecvBusy {
  UserRec* r;
  uint32_t gen;
  explicit RecvBusy(UserRec* rec) : r(rec), gen(rec->gen) { ++r->recv_busy; }
  ~RecvBusy() {
    if (r->gen == gen && r->recv_busy > 0) --r->recv_busy;
  }
};

// Tries one slot without waiting. 1 delivered, 0 nothing, -1 failure that
// ends the call.
int trySlot(int slot, char* buf, int size, int* length, int* fdOut) {
  State& st = state();
  UserRec* r = findUser(slot);
  if (!r || r->fd == -1 || r->connecting || r->closing || r->recv_busy) return 0;
  RecvBusy busy(r);
  int trailer = r->enhanced ? 0 : 2;
  r->header_done = r->enhanced ? 0 : 1;
  int hdr = 0;
  int total = getMsg(r, 0, &hdr, trailer);
  if (total > 0) {
    st.last_served = slot;
    *fdOut = slot;
    return deliver(r, total, hdr, trailer, buf, size, length) == 0 ? 1 : -1;
  }
  if (total < 0 && (cs_errno == WIPC10_SYSTEM || cs_errno == WIPC10_IO ||
                    cs_errno == WIPC10_SERVER_GONE || cs_errno == WIPC10_BAD_TIMEOUT)) {
    *fdOut = slot;
    return -1;
  }
  return 0;
}

// One round-robin pass over the slots (all, or those in `ready`).
int pass(const std::vector<bool>* ready, char* buf, int size, int* length, int* fdOut) {
  State& st = state();
  int highest = st.highest_open_fd;
  if (highest < 0) return 0;
  int n = highest + 1;
  int start = st.last_served + 1;
  for (int i = 0; i < n; ++i) {
    int slot = (start + i) % n;
    if (ready && (slot >= int(ready->size()) || !(*ready)[size_t(slot)])) continue;
    int rc = trySlot(slot, buf, size, length, fdOut);
    if (rc != 0) return rc;
    // A slot that had nothing leaves code 6 behind; the pass goes on.
    cs_errno = WIPC10_NO_ERROR;
  }
  return 0;
}

int recvAny(int* fd, char* buf, int size, int* length, const timeval* tv) {
  State& st = state();
  int64_t timeoutMs = toMs(tv);
  int rc = pass(nullptr, buf, size, length, fd);
  if (rc != 0) return rc > 0 ? 0 : -1;
  if (timeoutMs == 0) {
    report(WIPC10_NO_MESSAGE);
    return -1;
  }
  int64_t deadline = timeoutMs > 0 ? qmx::support::monotonicMs() + timeoutMs : 0;
  for (;;) {
    std::vector<pollfd> fds;
    for (int i = 0; i <= st.highest_open_fd; ++i)
      if (UserRec* r = findUser(i); r && r->open_flag) fds.push_back(pollfd{i, POLLIN, 0});
    // Waiting without end on no connection at all would never return.
    if (fds.empty() && timeoutMs < 0) {
      report(WIPC10_NOT_OPEN);
      return -1;
    }
    int64_t slice = 50;
    if (timeoutMs > 0) {
      int64_t left = deadline - qmx::support::monotonicMs();
      if (left <= 0) {
        report(WIPC10_NO_MESSAGE);
        return -1;
      }
      if (left < slice) slice = left;
    }
    int n;
    {
      Unlocked u;
      n = poll(fds.data(), fds.size(), int(slice));
    }
    if (n < 0 && errno != EINTR) {
      report(errno == EINVAL ? WIPC10_BAD_TIMEOUT : WIPC10_SYSTEM);
      return -1;
    }
    if (n <= 0) continue;
    // Sized by the polled descriptors: the highest open one may have moved
    // while the lock was let go.
    size_t slots = 0;
    for (const pollfd& p : fds) slots = std::max(slots, size_t(p.fd) + 1);
    std::vector<bool> ready(slots, false);
    for (const pollfd& p : fds)
      if (p.revents) ready[size_t(p.fd)] = true;
    rc = pass(&ready, buf, size, length, fd);
    if (rc != 0) return rc > 0 ? 0 : -1;
    // Nothing complete yet: the timed style gives up at its deadline, the
    // blocking style waits again.
  }
}

}  // namespace

int flushStep(UserRec* r, int threshold, int wait) {
  if (r->out_count > threshold) r->flush_flag = true;
  uint8_t* end = r->out_buf + r->out_size;
  if (r->out_count > 0 && r->out_pos + r->out_count >= end) {
    int n = int(end - r->out_pos);
    int w = ourWrite(r, n, wait);
    if (w < 0) return -1;
    if (w < n) return 0;
  }
  if (r->out_pos == end) r->out_pos = r->out_buf;
  if (r->out_count > threshold) {
    int n = r->out_count;
    int w = ourWrite(r, n, wait);
    if (w < 0) return -1;
    if (w < n) return 0;
  }
  if (r->out_count == 0) r->out_pos = r->out_buf;
  if (r->out_count <= threshold) r->flush_flag = false;
  return 0;
}

}  // namespace wipc10

using namespace wipc10;

extern "C" {

int c_send(int fd, const char* payload, int length, int mode) {
  ApiLock lock;
  resetRec(nullptr);
  UserRec* r = getUser(fd);
  if (!r) return -1;
  if (r->closing || r->connecting) {
    report(WIPC10_NOT_OPEN);
    return -1;
  }
  if (length < 0 || length > r->out_size || (length > 0 && !payload)) {
    report(WIPC10_BUFFER_SMALL);
    return -1;
  }
  uint8_t bm[4];
  int hdr = r->enhanced ? 4 + wipcUnpackBitmap(bm, r->bitmap) : 8;
  int frameLen = hdr + length + (r->enhanced ? 0 : 2);
  // The enhanced length field has 16 bits.
  if (r->enhanced && frameLen > 0xFFFF) {
    report(WIPC10_BUFFER_SMALL);
    return -1;
  }
  if (r->send_busy) {
    report(WIPC10_INTERRUPTED);
    return -1;
  }
  uint32_t gen = r->gen;
  ++r->send_busy;
  struct Busy {
    UserRec* r;
    uint32_t gen;
    ~Busy() {
      if (r->gen == gen && r->send_busy > 0) --r->send_busy;
    }
  } busy{r, gen};
  int room = r->out_count + length + 8 + (r->enhanced ? 0 : 2);
  if (r->out_size <= room) {
    if (flushStep(r, 0, mode) < 0) return -1;
    room = r->out_count + length + 8 + (r->enhanced ? 0 : 2);
    if (r->out_size < room) {
      report(WIPC10_QUEUE_FULL);
      return -1;
    }
  }
  uint8_t h[8];
  if (r->enhanced) {
    storeBe16(h, uint16_t(frameLen));
    h[2] = 4;
    h[3] = uint8_t(hdr);
    memcpy(h + 4, bm, size_t(hdr - 4));
  } else {
    storeBe32(h, uint32_t(frameLen));
    h[4] = 0;
    h[5] = 4;
    h[6] = h[7] = 0;
  }
  ringPut(r, h, hdr);
  ringPut(r, reinterpret_cast<const uint8_t*>(payload), length);
  if (!r->enhanced) {
    static const uint8_t kMagic[2] = {0x03, 0x05};
    ringPut(r, kMagic, 2);
  }
  int rc = mode == 1 ? flushStep(r, 0, 1) : flushStep(r, kBatchBytes, mode);
  return rc < 0 ? -1 : 0;
}

int c_recv(int* fd, char* buffer, int size, int* length, struct timeval* timeout) {
  ApiLock lock;
  resetRec(nullptr);
  if (!fd || !buffer || size < 1) {
    report(WIPC10_BUFFER_SMALL);
    return -1;
  }
  if (badTimeout(timeout)) {
    report(WIPC10_BAD_TIMEOUT);
    return -1;
  }
  if (*fd == -1) {
    if (state().first_call) {
      report(WIPC10_NOT_OPEN);
      return -1;
    }
    return recvAny(fd, buffer, size, length, timeout);
  }
  UserRec* r = getUser(*fd);
  if (!r) return -1;
  if (r->closing || r->connecting) {
    report(WIPC10_NOT_OPEN);
    return -1;
  }
  if (r->recv_busy) {
    report(WIPC10_INTERRUPTED);
    return -1;
  }
  RecvBusy busy(r);
  int trailer = r->enhanced ? 0 : 2;
  r->header_done = r->enhanced ? 0 : 1;
  int hdr = 0;
  int total = getMsg(r, toMs(timeout), &hdr, trailer);
  if (total <= 0) return -1;
  return deliver(r, total, hdr, trailer, buffer, size, length);
}

int c_ioctl(int fd, int command) {
  ApiLock lock;
  resetRec(nullptr);
  UserRec* r = getUser(fd);
  if (!r) return -1;
  switch (command) {
    case WIPC10_IOCTL_FLUSH:
    case WIPC10_IOCTL_FLUSH_NOWAIT: {
      if (r->send_busy) return 0;
      // The ring stays ours while a waiting write has let go of the lock.
      uint32_t gen = r->gen;
      ++r->send_busy;
      int rc = flushStep(r, 0, command == WIPC10_IOCTL_FLUSH);
      if (r->gen == gen && r->send_busy > 0) --r->send_busy;
      // A flush whose write failed closed the connection: that is a failure.
      return rc < 0 ? -1 : 0;
    }
    case WIPC10_IOCTL_CLOSE:
      closeDown(fd);
      return 0;
    default:
      report(WIPC10_ILLEGAL_ARGS);
      return -1;
  }
}

}  // extern "C"
