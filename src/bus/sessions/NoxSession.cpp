/*
 * Runs an event loop on poll for descriptors, timers and signals. NoxSession passes registrations
 * to its _NoxSession, which keeps descriptors and signals in lists and timers in a heap; each
 * registration is an id from a process-wide pool. The signal handler just counts arrivals and
 * writes to a wake-up pipe, and a loop pass later turns the counts into pending entries for the
 * listening sessions. A pass waits, then runs pending signals, ready descriptors and due timers in
 * that order. The session-list lock guards the signal and pending lists and is released before a
 * callback runs.
 */
#include "bus/sessions/NoxSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>

#include "busmsg/runtime/NoxLocks.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/runtime/NoxPort.h"
#include "foundation/Plat/Clock.h"

namespace qmx {
namespace nox {

NoxSession* noxSession = nullptr;

// Splits nanoseconds into seconds and whole microseconds: 1,500,000,900 ns gives 1 s and 500000
// us, the last 900 ns being dropped.
void NoxGetTimeOfDay(timeval* tv) {
  int64_t ns = support::Clock::get().realtimeNs();
  tv->tv_sec = static_cast<time_t>(ns / 1000000000);
  tv->tv_usec = static_cast<suseconds_t>((ns % 1000000000) / 1000);
}

namespace {

// Strict, so a timer whose expiry equals the current time is not later and counts as due.
bool later(const timeval& a, const timeval& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

// ---- the process-wide pool of event ids ---------------------------------------------

std::mutex& idLock() {
  // Allocated once and not deleted, so sessions destroyed during program exit can still lock it.
  static std::mutex* m = new std::mutex;
  return *m;
}
NoxFreeList& idPool() {
  static NoxFreeList* pool = new NoxFreeList;
  return *pool;
}
constexpr int kIdBlock = 256;

// ---- signal arrivals -----------------------------------------------------------------

constexpr int kMaxSignal = 65;
// Indexed by signal number, with entry 0 unused. Atomic because the handler adds while a loop pass
// takes the counts.
std::atomic<uint32_t> gArrivals[kMaxSignal];
std::atomic<bool> gAnyArrival{false};
std::atomic<int> gWakeRead{-1};
std::atomic<int> gWakeWrite{-1};

// Tried once per process; on failure both ends stay -1 and InstallSignal refuses. The pipe does
// not block, so the handler cannot hang on a full pipe and the draining read ends on an empty one.
void makeWakePipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return;
    gWakeRead.store(p[0]);
    gWakeWrite.store(p[1]);
  });
}

// Every live session implementation; guarded by the session-list lock.
NoxPtrList* gSessionList = nullptr;

}  // namespace

// ---- NoxFreeList ----------------------------------------------------------------------

int NoxFreeList::NumItems() const {
  int n = 0;
  for (Chunk* c = head_; c; c = c->next) n += c->count;
  return n;
}

int NoxFreeList::NumChunks() const {
  int n = 0;
  for (Chunk* c = head_; c; c = c->next) n++;
  return n;
}

// Fills the first chunk that has room and adds a chunk when all are full. False means no memory,
// and the item was not stored.
bool NoxFreeList::InsertItem(void* item) {
  Chunk* c = head_;
  if (!c) {
    c = static_cast<Chunk*>(malloc(sizeof(Chunk)));
    if (!c) return false;
    c->count = 0;
    c->next = nullptr;
    head_ = c;
  } else {
    while (c->count == kChunkItems && c->next) c = c->next;
    if (c->count == kChunkItems) {
      Chunk* n = static_cast<Chunk*>(malloc(sizeof(Chunk)));
      if (!n) return false;
      n->count = 0;
      n->next = nullptr;
      c->next = n;
      c = n;
    }
  }
  c->items[c->count++] = item;
  return true;
}

void* NoxFreeList::RemoveItem() {
  if (!head_ || head_->count == 0) return nullptr;
  void* item = head_->items[--head_->count];
  // An emptied head is freed when another chunk follows, so an empty head means an empty list. The
  // last chunk is kept for reuse.
  if (head_->count == 0 && head_->next) {
    Chunk* old = head_;
    head_ = old->next;
    free(old);
  }
  return item;
}

// Frees the chunks, not the items they point to.
void NoxFreeList::RemoveAll() {
  while (head_) {
    Chunk* next = head_->next;
    free(head_);
    head_ = next;
  }
}

// ---- _NoxEventId ----------------------------------------------------------------------

_NoxEventId* _NoxEventId::Take() {
  std::lock_guard<std::mutex> guard(idLock());
  auto* id = static_cast<_NoxEventId*>(idPool().RemoveItem());
  if (!id) {
    static std::vector<_NoxEventId*>* blocks = new std::vector<_NoxEventId*>;
    auto* block = new (std::nothrow) _NoxEventId[kIdBlock];
    if (!block) return nullptr;
    blocks->push_back(block);
    // Element 0 goes to the caller and the other 255 to the pool.
    for (int i = 1; i < kIdBlock; i++) idPool().InsertItem(&block[i]);
    id = &block[0];
  }
  *id = _NoxEventId();
  return id;
}

// The caller must first take the id out of its list or heap: clearing the links here would cut a
// list that still holds it. The other fields stay until Take resets them.
void _NoxEventId::Release(_NoxEventId* id) {
  if (!id) return;
  std::lock_guard<std::mutex> guard(idLock());
  id->next = id->prev = nullptr;
  idPool().InsertItem(id);
}

// Gives zero for an expiry already reached. Otherwise it borrows a second when needed: expiry 10 s
// 200000 us at 8 s 700000 us is first 2 s and -500000 us, then 1 s 500000 us.
void _NoxEventId::TimerRemaining(const timeval& now, timeval* out) const {
  if (!later(expiry, now)) {
    out->tv_sec = 0;
    out->tv_usec = 0;
    return;
  }
  out->tv_sec = expiry.tv_sec - now.tv_sec;
  out->tv_usec = expiry.tv_usec - now.tv_usec;
  if (out->tv_usec < 0) {
    out->tv_usec += 1000000;
    out->tv_sec -= 1;
  }
}

// Adding 2500 ms to 4 s 700000 us gives 6 s 1200000 us, carried to 7 s 200000 us. One carry is
// enough, as both microsecond parts are below a million.
void _NoxEventId::AddMs(uint32_t ms) {
  expiry.tv_sec += ms / 1000;
  expiry.tv_usec += (ms % 1000) * 1000;
  if (expiry.tv_usec >= 1000000) {
    expiry.tv_sec += 1;
    expiry.tv_usec -= 1000000;
  }
}

// ---- _NoxSession ----------------------------------------------------------------------

_NoxSession::_NoxSession(NoxSession* owner) : owner(owner) {
  pollSet.push_back(pollfd{-1, POLLIN, 0});  // the wake-up pipe's place
  NoxSessionListLock();
  if (!gSessionList) gSessionList = new NoxPtrList;
  gSessionList->AppendItem(this);
  NoxSessionListUnlock();
}

_NoxSession::~_NoxSession() {
  // Objects go in passes, last first, each once nothing left depends on it.
  bool deleted = true;
  // If A depends on B's key, B is passed over until A is gone, in this pass when A lies after B
  // and in the next otherwise. A pass that deletes nothing ends the loop.
  while (deleted) {
    deleted = false;
    for (int i = objects.NumItems() - 1; i >= 0; i--) {
      auto* obj = static_cast<NoxSessionObject*>(objects.GetItem(i));
      void* key = obj->Key();
      bool needed = false;
      for (int j = 0; j < objects.NumItems() && !needed; j++) {
        auto* other = static_cast<NoxSessionObject*>(objects.GetItem(j));
        if (other != obj && other->DependsOn(key)) needed = true;
      }
      if (needed) continue;
      // Taken out before the delete, so later DependsOn checks cannot reach a deleted object.
      objects.DeleteItem(i);
      delete obj;
      deleted = true;
    }
  }
  NoxSessionListLock();
  if (gSessionList) {
    for (int i = gSessionList->NumItems() - 1; i >= 0; i--)
      if (gSessionList->GetItem(i) == this) gSessionList->DeleteItem(i);
    // The list exists just while it holds a session, which is why CollectSignals tests it for
    // null.
    if (gSessionList->NumItems() == 0) {
      delete gSessionList;
      gSessionList = nullptr;
    }
  }
  pending.RemoveAll();
  NoxSessionListUnlock();
  ready.RemoveAll();
  for (const TimerEntry& e : timerHeap) {
    e.id->timerSlot = -1;
    _NoxEventId::Release(e.id);
  }
  timerHeap.clear();
  for (NoxList* list : {&signals, &ios}) {
    while (list->head) {
      NoxListItem* item = list->head;
      list->RemoveItem(item);
      _NoxEventId::Release(static_cast<_NoxEventId*>(item));
    }
  }
  // A timer is out of the heap while its callback runs, so the loop over the heap did not release
  // it.
  if (currentTimer) _NoxEventId::Release(currentTimer);
}

// Missing texts become empty properties. The component array ends with a null pointer, and a
// component without a short name is skipped.
void _NoxSession::AppendVidToApp(const NoxVid* record) {
  if (!record) return;
  SetProperty("name", record->shortName ? record->shortName : "");
  SetProperty("version", record->version ? record->version : "");
  SetProperty("versionDate", record->date ? record->date : "");
  SetProperty("release", record->fullId ? record->fullId : "");
  if (record->components)
    for (const NoxVid* const* c = record->components; *c; c++)
      if ((*c)->shortName) SetProperty((*c)->shortName, (*c)->version ? (*c)->version : "");
}

// Accepts 1 to 64. The pipe must exist before the handler is installed, because the handler wakes
// a waiting loop through it.
bool _NoxSession::InstallSignal(int sig) {
  if (sig <= 0 || sig >= kMaxSignal) return false;
  makeWakePipe();
  if (gWakeWrite.load() < 0) return false;
  return _noxSetSignal(sig, &_NoxSession::SignalHandler) != 0;
}

void _NoxSession::UninstallSignal(int sig) { _noxSetDefaultSignal(sig); }

void _NoxSession::SignalHandler(int sig) {
  // The write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  if (sig > 0 && sig < kMaxSignal) {
    // The count goes up before the flag is released, so a pass that sees the flag also sees the
    // count; the byte comes last, to end a wait.
    gArrivals[sig].fetch_add(1, std::memory_order_relaxed);
    gAnyArrival.store(true, std::memory_order_release);
    int w = gWakeWrite.load(std::memory_order_relaxed);
    if (w >= 0) {
      char b = 1;
      ssize_t r = write(w, &b, 1);  // a full pipe already wakes the loop
      (void)r;
    }
  }
  errno = saved;
}

// Clears the flag and drains the pipe before it takes the counts. An arrival after the drain
// leaves a new byte, so the next poll returns at once instead of missing it.
void _NoxSession::CollectSignals() {
  if (!gAnyArrival.exchange(false, std::memory_order_acq_rel)) return;
  int r = gWakeRead.load();
  if (r >= 0) {
    char buf[64];
    while (read(r, buf, sizeof buf) > 0) {
    }
  }
  NoxSessionListLock();
  for (int sig = 1; sig < kMaxSignal; sig++) {
    uint32_t n = gArrivals[sig].exchange(0, std::memory_order_acq_rel);
    // Each arrival is queued for each matching id in every listed session: three arrivals with two
    // listening ids make six pending entries.
    for (uint32_t k = 0; k < n; k++) {
      for (int i = 0; gSessionList && i < gSessionList->NumItems(); i++) {
        auto* s = static_cast<_NoxSession*>(gSessionList->GetItem(i));
        for (NoxListItem* it = s->signals.head; it; it = it->next) {
          auto* id = static_cast<_NoxEventId*>(it);
          if (id->signal == sig && id->signalCallback) s->pending.AppendItem(id);
        }
      }
    }
  }
  NoxSessionListUnlock();
}

// Must run after each change to the descriptor list or to a quiet mark. Ids on one descriptor
// share an entry: a reader and a writer on descriptor 5 give one entry with both events, and
// fdLimit becomes 6.
void _NoxSession::RebuildIo() {
  fdLimit = 0;
  pollSet.clear();
  for (NoxListItem* it = ios.head; it; it = it->next) {
    auto* id = static_cast<_NoxEventId*>(it);
    if (id->fd < 0) continue;
    if (id->fd + 1 > fdLimit) fdLimit = id->fd + 1;
    if (id->quiet) continue;
    short events = 0;
    if (id->flags & NOX_IO_READ) events |= POLLIN;
    if (id->flags & NOX_IO_WRITE) events |= POLLOUT;
    if (id->flags & NOX_IO_EXCEPTION) events |= POLLPRI;
    bool merged = false;
    for (auto& p : pollSet)
      if (p.fd == id->fd) {
        p.events |= events;
        merged = true;
        break;
      }
    if (!merged) pollSet.push_back(pollfd{id->fd, events, 0});
  }
  // The wake-up entry must stay last, since MainLoopCycle fills in the last entry and leaves it
  // out when it copies results.
  pollSet.push_back(pollfd{-1, POLLIN, 0});
  if (readiness.size() < static_cast<size_t>(fdLimit)) readiness.resize(fdLimit, 0);
}

// Takes effect at the RebuildIo that follows, which puts the ids back into the poll set.
void _NoxSession::WakeQuietIds(int fd) {
  for (NoxListItem* it = ios.head; it; it = it->next) {
    auto* id = static_cast<_NoxEventId*>(it);
    if (id->fd == fd) id->quiet = false;
  }
}

namespace {

// Timers due at the same microsecond run in the order they were inserted.
bool before(const _NoxSession::TimerEntry& a, const _NoxSession::TimerEntry& b) {
  return a.dueUs < b.dueUs || (a.dueUs == b.dueUs && a.order < b.order);
}

int64_t dueUs(const timeval& tv) {
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
}

// Moves the entry at `slot` up or down until the heap order holds again,
// keeping every id's slot number current.
void siftUp(std::vector<_NoxSession::TimerEntry>& heap, size_t slot) {
  _NoxSession::TimerEntry moving = heap[slot];
  // Shifts later parents down and writes the moving entry once at the end. From slot 5 the path is
  // 2, then 0.
  while (slot > 0) {
    size_t parent = (slot - 1) / 2;
    if (!before(moving, heap[parent])) break;
    heap[slot] = heap[parent];
    heap[slot].id->timerSlot = static_cast<int32_t>(slot);
    slot = parent;
  }
  heap[slot] = moving;
  moving.id->timerSlot = static_cast<int32_t>(slot);
}

void siftDown(std::vector<_NoxSession::TimerEntry>& heap, size_t slot) {
  const size_t n = heap.size();
  _NoxSession::TimerEntry moving = heap[slot];
  for (;;) {
    size_t child = 2 * slot + 1;
    if (child >= n) break;
    // The earlier child must move up, or it would end below a sibling due later than itself.
    if (child + 1 < n && before(heap[child + 1], heap[child])) child++;
    if (!before(heap[child], moving)) break;
    heap[slot] = heap[child];
    heap[slot].id->timerSlot = static_cast<int32_t>(slot);
    slot = child;
  }
  heap[slot] = moving;
  moving.id->timerSlot = static_cast<int32_t>(slot);
}

}  // namespace

// On false the id is in no heap and still belongs to the caller. A timer inserted again gets a new
// order number, so it falls behind others with the same due time.
bool _NoxSession::InsertTimer(_NoxEventId* id) {
  try {
    timerHeap.push_back(TimerEntry{dueUs(id->expiry), timerOrder++, id});
  } catch (const std::bad_alloc&) {
    id->timerSlot = -1;
    return false;
  }
  siftUp(timerHeap, timerHeap.size() - 1);
  return true;
}

void _NoxSession::UnlinkTimer(_NoxEventId* id) {
  int32_t slot = id->timerSlot;
  // Makes this a no-op for an id outside the heap, such as a running timer.
  if (slot < 0 || static_cast<size_t>(slot) >= timerHeap.size() || timerHeap[slot].id != id) return;
  id->timerSlot = -1;
  TimerEntry last = timerHeap.back();
  timerHeap.pop_back();
  if (static_cast<size_t>(slot) == timerHeap.size()) return;
  timerHeap[slot] = last;
  last.id->timerSlot = slot;
  // The entry moved in may come from another branch and be due before its new parent. With due
  // times 1, 10, 2, 11, 12, 3, removing the 11 puts 3 under 10, so it has to go up.
  if (slot > 0 && before(last, timerHeap[(slot - 1) / 2]))
    siftUp(timerHeap, static_cast<size_t>(slot));
  else
    siftDown(timerHeap, static_cast<size_t>(slot));
}

// ---- NoxSession -----------------------------------------------------------------------

NoxSession::NoxSession() : lastSecond_(time(nullptr)), impl_(new _NoxSession(this)) {
  vid_ = NoxBannerGetVID();
  if (vid_) impl_->AppendVidToApp(vid_);
}

NoxSession::~NoxSession() {
  delete impl_;
  impl_ = nullptr;
  // With the pointer cleared, the next bridge record without a session makes a new process
  // session.
  if (noxSession == this) noxSession = nullptr;
}

void NoxSession::Banner(const NoxVid* record) {
  vid_ = record;
  impl_->AppendVidToApp(record);
  NoxBanner(record);
}

char* NoxSession::BannerToString(const NoxVid* record, char* buffer, size_t size) {
  vid_ = record;
  impl_->AppendVidToApp(record);
  return NoxBannerToString(record, buffer, size);
}

// Deletes the session at once when no loop runs; otherwise the outermost MainLoop does so after
// the nested ones return. The session must therefore come from new, and callers must not use it
// afterwards.
void NoxSession::Terminate() {
  terminated_ = true;
  if (depth_ <= 0) delete this;
}

void NoxSession::MainLoop() {
  int level = ++depth_;
  while (!terminated_) {
    MainLoopCycle();
    // ExitLoop lowers the depth, which ends the innermost loop: from depth 2 to 1, the inner test
    // 1 < 2 breaks while the outer test 1 < 1 goes on.
    if (depth_ < level) break;
  }
  if (terminated_ && level == 1) delete this;
}

void NoxSession::MainLoopCycle() {
  _NoxSession* s = impl_;
  _NoxSession::CollectSignals();
  NoxSessionListLock();
  bool havePending = s->pending.NumItems() > 0;
  NoxSessionListUnlock();

  // 1. Wait, unless a signal is pending.
  int result = 0;
  if (!havePending) {
    // Without timers the wait has no limit and ends with a descriptor or a signal.
    int timeout = -1;
    if (_NoxEventId* first = s->FirstTimer()) {
      timeval now, rest;
      NoxGetTimeOfDay(&now);
      lastSecond_ = now.tv_sec;
      first->TimerRemaining(now, &rest);
      // Rounded up, so 1500 us waits 2 ms. Rounding down would wake the loop before the timer is
      // due and make it spin with zero waits.
      int64_t ms = static_cast<int64_t>(rest.tv_sec) * 1000 + (rest.tv_usec + 999) / 1000;
      timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    // Filled in on each pass, as the pipe may be made after the poll set was built. Poll ignores
    // an entry of -1.
    s->pollSet.back().fd = gWakeRead.load();
    result = poll(s->pollSet.data(), s->pollSet.size(), timeout);
    // A poll broken off by a signal returns -1; that arrival is collected at the start of the next
    // pass.
    if (result > 0) _NoxSession::CollectSignals();
  }

  // 2. Pending signals.
  while (!terminated_) {
    // The lock covers just the removal from the queue, so the callback can call AddSignal or
    // RemoveSignal, which take it themselves.
    NoxSessionListLock();
    auto* id = static_cast<_NoxEventId*>(s->pending.DeleteItem(0));
    NoxSessionListUnlock();
    if (!id) break;
    id->signalCallback(id->closure, id->signal, id);
  }

  // 3. Ready descriptors, in registration order, each id once.
  if (!terminated_ && result > 0) {
    // If a signal callback changed the descriptors, the rebuilt set holds no results; poll reports
    // the same readiness again on the next pass.
    for (size_t i = 0; i + 1 < s->pollSet.size(); i++) {
      const pollfd& p = s->pollSet[i];
      s->readiness[p.fd] = p.revents;
    }
    bool quieted = false;
    for (NoxListItem* it = s->ios.head; it; it = it->next) {
      auto* id = static_cast<_NoxEventId*>(it);
      if (id->fd < 0 || id->quiet) continue;
      short r = s->readiness[id->fd];
      // A hang-up or error counts as readable, so a reader learns of it from its own read call.
      bool take = ((id->flags & NOX_IO_READ) && (r & (POLLIN | POLLHUP | POLLERR))) ||
                  ((id->flags & NOX_IO_WRITE) && (r & (POLLOUT | POLLERR))) ||
                  ((id->flags & NOX_IO_EXCEPTION) && (r & POLLPRI));
      if (!take && (r & (POLLHUP | POLLERR | POLLNVAL))) {
        // A hang-up, an error or a closed descriptor is reported whether it
        // was asked for or not, and stays: an id whose conditions do not take
        // it would wake every wait and be dispatched never. An id watching
        // exceptional conditions hears of a hang-up or error once; either way
        // the id leaves the wait until a registration of its descriptor is
        // added or removed.
        take = (id->flags & NOX_IO_EXCEPTION) && !(r & POLLNVAL);
        id->quiet = true;
        quieted = true;
      }
      // Ids are queued first and called afterwards, so a callback can remove itself or another id
      // without disturbing the walk over the list.
      if (take) s->ready.AppendItem(id);
    }
    if (quieted) s->RebuildIo();
    while (!terminated_) {
      auto* id = static_cast<_NoxEventId*>(s->ready.DeleteItem(0));
      if (!id) break;
      id->ioCallback(id->closure, id->fd, id);
    }
    s->ready.RemoveAll();
  }

  // 4. Due timers: at most as many as the queue held, against one reading.
  int count = s->NumTimers();
  if (!terminated_ && count > 0) {
    timeval now;
    NoxGetTimeOfDay(&now);
    lastSecond_ = now.tv_sec;
    // With two timers, one of them re-arming itself for 0 ms, at most two callbacks run before
    // descriptors and signals get their turn again.
    for (int fired = 0; fired < count; fired++) {
      _NoxEventId* id = s->FirstTimer();
      if (!id || later(id->expiry, now)) break;
      s->UnlinkTimer(id);
      s->currentTimer = id;
      id->timerCallback(id->closure, id);
      // A callback that reset or moved its timer has cleared currentTimer; the id is back in the
      // heap and must not be released.
      if (s->currentTimer == id) _NoxEventId::Release(id);
      s->currentTimer = nullptr;
    }
  }
}

// The loop notices after its current pass, so the remaining callbacks of that pass still run.
void NoxSession::ExitLoop() {
  if (depth_ > 0) depth_--;
}

int NoxSession::GetLoopDepth() { return depth_; }

bool NoxSession::AddIo(_NoxEventId** out, int fd, unsigned flags, NoxIoCallback cb, void* closure) {
  // The descriptor indexes the readiness table, so it has to be bounded at both ends.
  if (fd < 0 || fd >= kMaxFd || !out) return false;
  _NoxEventId* id = _NoxEventId::Take();
  if (!id) return false;
  id->kind = _NoxEventId::kIo;
  id->fd = fd;
  id->flags = flags;
  id->ioCallback = cb;
  id->closure = closure;
  impl_->ios.AppendEnd(id);
  impl_->WakeQuietIds(fd);
  impl_->RebuildIo();
  *out = id;
  return true;
}

void NoxSession::RemoveIo(_NoxEventId* id) {
  if (!id) return;
  impl_->ios.RemoveItem(id);
  impl_->WakeQuietIds(id->fd);
  impl_->RebuildIo();
  // The current pass may already have queued this id, and its dispatch would otherwise use an id
  // that is back in the pool.
  for (int i = impl_->ready.NumItems() - 1; i >= 0; i--)
    if (impl_->ready.GetItem(i) == id) impl_->ready.DeleteItem(i);
  _NoxEventId::Release(id);
}

bool NoxSession::AddTimer(_NoxEventId** out, uint32_t ms, NoxTimerCallback cb, void* closure) {
  if (!out) return false;
  _NoxEventId* id = _NoxEventId::Take();
  if (!id) return false;
  id->kind = _NoxEventId::kTimer;
  id->timerCallback = cb;
  id->closure = closure;
  NoxGetTimeOfDay(&id->expiry);
  id->AddMs(ms);
  if (!impl_->InsertTimer(id)) {
    _NoxEventId::Release(id);
    return false;
  }
  *out = id;
  return true;
}

void NoxSession::RemoveTimer(_NoxEventId* id) {
  // A running timer is released by the loop when its callback returns; releasing it here too would
  // put it in the pool twice.
  if (!id || id == impl_->currentTimer) return;
  impl_->UnlinkTimer(id);
  _NoxEventId::Release(id);
}

bool NoxSession::ResetTimer(_NoxEventId* id, uint32_t ms) {
  if (!id) return false;
  // Clearing currentTimer tells the loop that the id lives on. Here and in MoveTimer, a timer that
  // is not running leaves its old heap place first.
  if (id == impl_->currentTimer)
    impl_->currentTimer = nullptr;
  else
    impl_->UnlinkTimer(id);
  NoxGetTimeOfDay(&id->expiry);
  id->AddMs(ms);
  return impl_->InsertTimer(id);
}

bool NoxSession::MoveTimer(_NoxEventId* id, uint32_t ms) {
  if (!id) return false;
  if (id == impl_->currentTimer)
    impl_->currentTimer = nullptr;
  else
    impl_->UnlinkTimer(id);
  // Counts from the old expiry, not from now, so a periodic timer does not drift: due at 10.000 s
  // and run at 10.007 s, a move by 100 ms gives 10.100 s where ResetTimer would give 10.107 s.
  id->AddMs(ms);
  return impl_->InsertTimer(id);
}

bool NoxSession::AddSignal(_NoxEventId** out, int sig, NoxSignalCallback cb, void* closure) {
  if (!out) return false;
  _NoxEventId* id = _NoxEventId::Take();
  if (!id) return false;
  id->kind = _NoxEventId::kSignal;
  id->signal = sig;
  id->signalCallback = cb;
  id->closure = closure;
  // Listed before the handler goes in, so an arrival right after finds it.
  NoxSessionListLock();
  impl_->signals.AppendEnd(id);
  NoxSessionListUnlock();
  // A signal number out of range is refused here as well, and the listing is undone.
  if (!_NoxSession::InstallSignal(sig)) {
    NoxSessionListLock();
    impl_->signals.RemoveItem(id);
    NoxSessionListUnlock();
    _NoxEventId::Release(id);
    return false;
  }
  *out = id;
  return true;
}

void NoxSession::RemoveSignal(_NoxEventId* id) {
  if (!id) return;
  // Read before the release, after which another thread may take the id and reset it.
  int sig = id->signal;
  bool others = false;
  NoxSessionListLock();
  // Several arrivals may have queued the id more than once, so the scan goes through the whole
  // queue.
  for (int i = impl_->pending.NumItems() - 1; i >= 0; i--)
    if (impl_->pending.GetItem(i) == id) impl_->pending.DeleteItem(i);
  impl_->signals.RemoveItem(id);
  for (NoxListItem* it = impl_->signals.head; it; it = it->next)
    if (static_cast<_NoxEventId*>(it)->signal == sig) others = true;
  NoxSessionListUnlock();
  _NoxEventId::Release(id);
  if (!others) _NoxSession::UninstallSignal(sig);
}

// The session takes ownership and deletes the object in its own destructor.
void NoxSession::AddObject(NoxSessionObject* object) {
  if (object) impl_->objects.AppendItem(object);
}

// The first match in order of addition wins; null when nothing matches.
NoxSessionObject* NoxSession::GetObject(void* key) {
  for (int i = 0; i < impl_->objects.NumItems(); i++) {
    auto* obj = static_cast<NoxSessionObject*>(impl_->objects.GetItem(i));
    if (obj->Match(key)) return obj;
  }
  return nullptr;
}

// The application is the session's own implementation object, so the pointer ends with the
// session.
NoxApplication* NoxSession::GetApp() { return impl_; }
const char* NoxSession::GetHostName() { return impl_->GetHostName(); }
const char* NoxSession::GetAppProperty(const char* name) { return impl_->GetProperty(name); }
void NoxSession::SetAppProperty(const char* name, const char* value) {
  impl_->SetProperty(name, value);
}

}  // namespace nox
}  // namespace qmx
