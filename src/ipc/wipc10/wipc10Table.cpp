// Connection table, process lock, waits and close-down of the WIPC 1.0 client.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <new>

#include "foundation/Plat/Clock.h"
#include "foundation/Plat/PlatSignal.h"
#include "ipc/wipc10/wipc10Internal.h"

using qmx::support::SIGNAL;

namespace wipc10 {

namespace {

// Never destroyed, like the state below: a thread still inside the
// interface while the process ends (exit-time destructors run on another
// thread meanwhile) keeps using both.
std::recursive_mutex& lockObj() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

thread_local int t_depth = 0;
struct PendingClose {
  c_close_cb cb;
  int fd;
};
thread_local std::vector<PendingClose> t_pending;

// Longest single poll; the deadline and the slot generation are checked in
// between, so a clock a test advances and a close by another thread are seen.
constexpr int64_t kSliceMs = 50;

}  // namespace

State& state() {
  static auto* s = new State;
  return *s;
}

ApiLock::ApiLock() {
  lockObj().lock();
  ++t_depth;
}

ApiLock::~ApiLock() {
  bool outer = --t_depth == 0;
  lockObj().unlock();
  if (!outer) return;
  // Notifications run without the lock, so they may call the interface.
  while (!t_pending.empty()) {
    PendingClose p = t_pending.front();
    t_pending.erase(t_pending.begin());
    p.cb(p.fd, 1, 15);
  }
}

Unlocked::Unlocked() : released_(t_depth == 1) {
  if (released_) lockObj().unlock();
}

Unlocked::~Unlocked() {
  if (released_) lockObj().lock();
}

void deferClose(c_close_cb cb, int fd) { t_pending.push_back({cb, fd}); }

int waitFd(int fd, short events, int64_t timeoutMs, short* revents, const UserRec* rec,
           uint32_t gen) {
  int64_t deadline = timeoutMs < 0 ? 0 : qmx::support::monotonicMs() + timeoutMs;
  int (*cancel)(void) = bindCancelCheck();
  for (;;) {
    int64_t slice = kSliceMs;
    if (timeoutMs >= 0) {
      int64_t left = deadline - qmx::support::monotonicMs();
      if (left <= 0) {
        if (timeoutMs > 0) return 0;
        left = 0;  // a zero time-out still looks once
      }
      slice = std::min(slice, left);
    }
    pollfd p{fd, events, 0};
    int n;
    bool cancelled = false;
    {
      Unlocked u;
      n = poll(&p, 1, int(slice));
      cancelled = n == 0 && cancel != nullptr && cancel() != 0;
    }
    if (cancelled) {
      errno = ECANCELED;
      return -1;
    }
    if (rec && (rec->gen != gen || rec->fd != fd)) {
      errno = EBADF;
      return -1;
    }
    if (n > 0) {
      if (revents) *revents = p.revents;
      if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
      return 1;
    }
    if (n < 0) return -1;  // EINTR included: the caller decides
    if (timeoutMs == 0) return 0;
  }
}

namespace {

// Reads the open-file limit; false when it cannot be read.
bool readFileLimit(int* out) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  *out = rl.rlim_cur > rlim_t(INT_MAX) ? INT_MAX : int(rl.rlim_cur);
  return true;
}

// An unused record; the generation count survives.
void clearUser(UserRec* r) {
  uint32_t gen = r->gen;
  memset(r, 0, sizeof *r);
  r->fd = -1;
  r->enhanced = 1;
  r->props.port = -1;
  r->props.renegotiate = -1;
  r->props.wait_time = -1;
  r->gen = gen;
}

}  // namespace

bool fdInRange(int fd) {
  State& s = state();
  if (fd < 0) return false;
  if (fd < s.max_files) return true;
  // The limit may have been raised since it was read.
  int limit = 0;
  if (readFileLimit(&limit)) s.max_files = limit;
  return fd < s.max_files;
}

UserRec* findUser(int fd) {
  State& s = state();
  if (fd < 0 || size_t(fd) >= s.session.size()) return nullptr;
  return s.session[size_t(fd)].get();
}

UserRec* userSlot(int fd) {
  if (!fdInRange(fd)) return nullptr;
  if (UserRec* r = findUser(fd)) return r;
  State& s = state();
  try {
    if (size_t(fd) >= s.session.size()) s.session.resize(size_t(fd) + 1);
    auto r = std::make_unique<UserRec>();
    r->gen = 0;
    clearUser(r.get());
    s.session[size_t(fd)] = std::move(r);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return s.session[size_t(fd)].get();
}

int initUsers() {
  State& s = state();
  if (!readFileLimit(&s.max_files)) {
    report(WIPC10_SYSTEM);
    return -1;
  }
  s.first_call = 0;
  for (auto& r : s.session)
    if (r) clearUser(r.get());
  protoent pe{};
  protoent* res = nullptr;
  char buf[1024];
  if (getprotobyname_r("tcp", &pe, buf, sizeof buf, &res) == 0 && res) s.protonum = res->p_proto;
  if (SIGNAL(SIGPIPE, SIG_IGN) == SIG_ERR || SIGNAL(SIGURG, SIG_IGN) == SIG_ERR) {
    report(WIPC10_SYSTEM);
    return -1;
  }
  return 0;
}

UserRec* getUser(int fd) {
  State& s = state();
  if (s.first_call) {
    report(WIPC10_NOT_OPEN);
    return nullptr;
  }
  // The caller's descriptor is not closed here: outside the table it is not
  // ours to close.
  if (!fdInRange(fd)) {
    report(WIPC10_BAD_FD);
    return nullptr;
  }
  UserRec* r = findUser(fd);
  if (!r || r->fd == -1) {
    report(WIPC10_NOT_OPEN);
    return nullptr;
  }
  return r;
}

void closeDown(int fd) {
  State& s = state();
  if (s.first_call) return;
  UserRec* rec = findUser(fd);
  if (!rec || rec->fd == -1) return;
  UserRec& r = *rec;
  r.closing = 1;
  close(fd);
  r.connecting = r.recv_busy = r.send_busy = 0;
  free(r.in_buf);
  r.in_buf = r.out_buf = r.out_pos = nullptr;
  r.in_size = r.in_count = r.out_size = r.out_count = 0;
  free(r.props.host);
  free(r.props.host_list);
  r.props.host = r.props.host_list = nullptr;
  r.open_flag = false;
  r.flush_flag = false;
  if (r.close_cb) {
    deferClose(r.close_cb, fd);
    r.close_cb = nullptr;
  }
  if (fd == s.highest_open_fd) {
    int h = -1;
    for (int i = fd - 1; i >= 0; --i)
      if (UserRec* o = findUser(i); o && o->fd != -1) {
        h = i;
        break;
      }
    s.highest_open_fd = h;
  }
  ++r.gen;
  r.fd = -1;
  r.closing = 0;
  r.header_done = 0;
  r.enhanced = 1;
  memset(r.bitmap, 0, sizeof r.bitmap);
}

int parseReply(const uint8_t* p, int n, int enhanced, Reply* out) {
  memset(out, 0, sizeof *out);
  if (!enhanced) {
    // 0-3 length, 4-5 type (2 accepted, 3 refused), 6-7 refusal code,
    // 8-9 number of messages, 10-11 maximum message size.
    if (n < 6) return kReplyNeedMore;
    int type = loadBe16(p + 4);
    if (type == 3) {
      if (n < 8) return kReplyNeedMore;
      int code = loadBe16(p + 6);
      // A refusal must not read as success or as no error.
      if (code <= 0 || code == WIPC10_NO_ERROR || code == WIPC10_SESSION_STARTED || code > 26)
        code = WIPC10_SERVER_PRESENT;
      out->refuse_code = code;
      return code;
    }
    if (type != 2) return WIPC10_SYSTEM;
    if (n < 12) return kReplyNeedMore;
    out->accepted = 1;
    out->num_msgs = loadBe16(p + 8);
    out->max_msg = loadBe16(p + 10);
    return 0;
  }
  // 0-1 length, 2 type, 3 header length, bitmap, 4-byte version, 2-byte size.
  if (n < 3) return kReplyNeedMore;
  if (p[2] == 3) {
    out->refuse_code = WIPC10_SERVER_FULL;
    return WIPC10_SERVER_FULL;
  }
  if (p[2] != 2) return WIPC10_SYSTEM;
  if (n < 5) return kReplyNeedMore;
  int bl = 1;
  if (p[4] != 0) {
    // The bitmap runs up to the first byte with bit 7 set, at most four.
    bl = 0;
    while (bl < 4) {
      if (4 + bl >= n) return kReplyNeedMore;
      if (p[4 + bl++] & 0x80) break;
    }
    out->bitmap_len = wipcPackBitmap(out->bitmap, p + 4);
  }
  int at = 4 + bl;
  if (n < at + 6) return kReplyNeedMore;
  uint32_t version = loadBe32(p + at);
  if (version != 1) return WIPC10_SYSTEM;
  out->accepted = 1;
  out->num_msgs = 3;
  out->max_msg = loadBe16(p + at + 4);
  return 0;
}

}  // namespace wipc10

extern "C" {

int wipcPackBitmap(uint8_t* dst, const uint8_t* src) {
  if (src[0] == 0) return 0;
  int i = 0;
  while (i < 4) {
    dst[i] = src[i];
    if (src[i++] & 0x80) break;
  }
  return i;
}

int wipcUnpackBitmap(uint8_t* dst, const uint8_t* src) {
  int i = 0;
  while (i < 4) {
    dst[i] = src[i];
    if (!(src[i++] & 0x80)) break;
  }
  return i;
}

int c_get_property(int fd, IpcProperty** property) {
  wipc10::ApiLock lock;
  wipc10::resetRec(nullptr);
  wipc10::UserRec* r = wipc10::getUser(fd);
  if (!r) return -1;
  if (property) *property = &r->props;
  return 0;
}

int c_getwaittime(void) {
  wipc10::ApiLock lock;
  return wipc10::state().accept_wait_time;
}

}  // extern "C"
