/*
 * Keeps descriptor, timer and signal registrations in three lists and serves them from the test's
 * own thread, turn by turn. The operations in the table recover the loop from the manager pointer,
 * take ids from one shared counter and append entries. Removal only clears an entry's live flag,
 * because callbacks may add or remove registrations while a turn is walking the lists. A turn
 * polls the live descriptors, then fires the timers that are due; signals run only through
 * raise().
 */
#include "support/QzEventLoop.h"

#include <poll.h>

#include <chrono>

#include "foundation/Plat/Clock.h"

namespace qmx {
namespace test {

namespace {
int mainLoop(qzevm_Manager*) { return 0; }
int exitLoop(qzevm_Manager*) { return 0; }
// Ids count up from 1, so a registered id is not a null pointer.
void* idOf(intptr_t id) { return reinterpret_cast<void*>(id); }
}  // namespace

const qzevm_Ops* QzEventLoop::ops() {
  static const qzevm_Ops table = {mainLoop, exitLoop, addTimer,  resetTimer,  removeTimer,
                                  addIo,    removeIo, addSignal, removeSignal};
  return &table;
}

int QzEventLoop::addTimer(qzevm_Manager* m, qzevm_LowId* id, uint32_t ms, qzevm_Callback cb,
                          void* closure) {
  QzEventLoop* l = self(m);
  l->addTimerCalls++;
  // A refused call is still counted, but uses up no id and leaves *id unwritten.
  if (l->refuseTimers) return 1;
  intptr_t n = l->nextId_++;
  // Widening before the multiplication matters: 5000 ms is 5,000,000,000 ns, too large for 32
  // bits.
  l->timers_.push_back({n, support::monotonicNs() + int64_t{ms} * 1000000, cb, closure, true});
  *id = idOf(n);
  return 0;
}

int QzEventLoop::resetTimer(qzevm_Manager* m, qzevm_LowId id, uint32_t ms) {
  QzEventLoop* l = self(m);
  l->resetTimerCalls++;
  for (Timer& t : l->timers_)
    if (t.live && idOf(t.id) == id) {
      // The new delay runs from now, not from the old due time. A timer that has fired is no
      // longer live, so resetting it answers 1.
      t.dueNs = support::monotonicNs() + int64_t{ms} * 1000000;
      return 0;
    }
  return 1;
}

int QzEventLoop::removeTimer(qzevm_Manager* m, qzevm_LowId id) {
  QzEventLoop* l = self(m);
  l->removeTimerCalls++;
  for (Timer& t : l->timers_)
    if (t.live && idOf(t.id) == id) t.live = false;
  return 0;
}

int QzEventLoop::addIo(qzevm_Manager* m, qzevm_LowId* id, int fd, int condition, qzevm_Callback cb,
                       void* closure) {
  QzEventLoop* l = self(m);
  l->addIoCalls++;
  // Only a condition of exactly write is refused; write combined with another bit is still
  // accepted.
  if (l->refuseWriteReadiness && condition == QZEVM_WRITE) return QZEVM_UNSUPPORTED;
  intptr_t n = l->nextId_++;
  l->ios_.push_back({n, fd, condition, cb, closure, true});
  *id = idOf(n);
  return 0;
}

int QzEventLoop::removeIo(qzevm_Manager* m, qzevm_LowId id) {
  QzEventLoop* l = self(m);
  l->removeIoCalls++;
  for (Io& io : l->ios_)
    if (io.live && idOf(io.id) == id) io.live = false;
  return 0;
}

int QzEventLoop::addSignal(qzevm_Manager* m, qzevm_LowId* id, int sig, qzevm_Callback cb,
                           void* closure) {
  QzEventLoop* l = self(m);
  intptr_t n = l->nextId_++;
  l->sigs_.push_back({n, sig, cb, closure, true});
  *id = idOf(n);
  return 0;
}

int QzEventLoop::removeSignal(qzevm_Manager* m, qzevm_LowId id) {
  QzEventLoop* l = self(m);
  for (Sig& s : l->sigs_)
    if (s.live && idOf(s.id) == id) s.live = false;
  return 0;
}

int QzEventLoop::liveIo() const {
  int n = 0;
  for (const Io& io : ios_) n += io.live;
  return n;
}

int QzEventLoop::liveIo(int fd, int condition) const {
  int n = 0;
  for (const Io& io : ios_) n += io.live && io.fd == fd && io.condition == condition;
  return n;
}

int QzEventLoop::liveTimers() const {
  int n = 0;
  for (const Timer& t : timers_) n += t.live;
  return n;
}

void QzEventLoop::raise(int sig) {
  // Callbacks may grow sigs_, so the walk uses a copy. Liveness is looked up in the real list, so
  // a handler removed by an earlier callback is skipped, and one added meanwhile waits for the
  // next raise.
  std::vector<Sig> now = sigs_;
  for (const Sig& s : now) {
    bool live = false;
    for (const Sig& c : sigs_) live |= c.id == s.id && c.live;
    if (live && s.sig == sig) s.cb(manager(), s.closure, QZEVM_SIGNAL, idOf(s.id));
  }
}

void QzEventLoop::runOnce(int waitMs) {
  std::vector<pollfd> fds;
  // Runs parallel to fds: ids[i] is the registration polled in fds[i].
  std::vector<intptr_t> ids;
  for (const Io& io : ios_) {
    if (!io.live) continue;
    short events = 0;
    if (io.condition & QZEVM_READ) events |= POLLIN;
    if (io.condition & QZEVM_WRITE) events |= POLLOUT;
    if (io.condition & QZEVM_EXCEPTION) events |= POLLPRI;
    fds.push_back({io.fd, events, 0});
    ids.push_back(io.id);
  }
  bool due = false;
  int64_t now = support::monotonicNs();
  for (const Timer& t : timers_) due |= t.live && t.dueNs <= now;
  int n = poll(fds.data(), fds.size(), due ? 0 : waitMs);
  if (n > 0) {
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      // The registration may have gone in an earlier callback of this turn.
      for (size_t k = 0; k < ios_.size(); k++) {
        if (ios_[k].id != ids[i] || !ios_[k].live) continue;
        // Copied because the callback may add a registration and so reallocate ios_.
        Io io = ios_[k];
        io.cb(manager(), io.closure, QZEVM_IO, idOf(io.id));
        break;
      }
    }
  }
  now = support::monotonicNs();
  // Collecting the ids first means a 0 ms timer added by a callback waits for the next turn
  // instead of looping here. Timers fire in order of registration, not of due time.
  std::vector<intptr_t> fire;
  for (const Timer& t : timers_)
    if (t.live && t.dueNs <= now) fire.push_back(t.id);
  for (intptr_t id : fire) {
    for (size_t k = 0; k < timers_.size(); k++) {
      if (timers_[k].id != id || !timers_[k].live) continue;
      timers_[k].live = false;  // one-shot
      Timer t = timers_[k];
      t.cb(manager(), t.closure, QZEVM_TIMER, idOf(t.id));
      break;
    }
  }
}

bool QzEventLoop::runUntil(const std::function<bool()>& cond, int limitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    // Real time, so the limit still ends the loop when the process clock is a test clock that
    // stands still.
    if (std::chrono::steady_clock::now() >= end) return false;
    runOnce(5);
  }
  return true;
}

}  // namespace test
}  // namespace qmx
