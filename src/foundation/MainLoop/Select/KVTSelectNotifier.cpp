#include "foundation/MainLoop/Select/KVTSelectNotifier.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>

#include <algorithm>

#include "foundation/Plat/KvtTime.h"

std::atomic<KVTSelectNotifier*> KVTSelectNotifier::instance{nullptr};
std::atomic<int> KVTSelectNotifier::maxWaitIntervalSec{1};
std::atomic<int> KVTSelectNotifier::maxWaitIntervalMicroSec{0};

KVTSelectNotifier::KVTSelectNotifier() : KVTEventNotifierImp(10) {
  expireOnNotify = 0;  // this loop expires timers itself
}

KVTSelectNotifier::~KVTSelectNotifier() {
  KVTSelectNotifier* self = this;
  instance.compare_exchange_strong(self, nullptr);
}

void KVTSelectNotifier::run() {
  if (KVTSelectNotifier* n = instance.load()) n->enable();
}

int64_t KVTSelectNotifier::maxWaitMicros() const {
  return int64_t{maxWaitIntervalSec.load(std::memory_order_relaxed)} * 1000000 +
         maxWaitIntervalMicroSec.load(std::memory_order_relaxed);
}

void KVTSelectNotifier::enableTimer(int32_t seconds, int milliSeconds) {
  const int64_t now = kvt_gettime_micro();
  deadlineSeconds = static_cast<int32_t>(now / 1000000 + seconds);
  deadlineMicroSeconds = static_cast<int32_t>(now % 1000000 + int64_t{milliSeconds} * 1000);
  while (deadlineMicroSeconds > 1000000) {
    deadlineMicroSeconds -= 1000000;
    deadlineSeconds += 1;
  }
}

void KVTSelectNotifier::setWatched(int fd, short event, bool on) {
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= watchedAt.size()) {
    if (!on) return;
    watchedAt.resize(fd + 1, -1);
    ready.resize(fd + 1, 0);
  }
  int32_t at = watchedAt[fd];
  if (on) {
    if (at >= 0) {
      watched[at].events |= event;
    } else {
      watchedAt[fd] = static_cast<int32_t>(watched.size());
      watched.push_back(pollfd{fd, event, 0});
    }
    return;
  }
  if (at < 0) return;
  watched[at].events &= ~event;
  if (watched[at].events == 0) unwatch(fd);
}

void KVTSelectNotifier::unwatch(int fd) {
  int32_t at = watchedAt[fd];
  if (at < 0) return;
  const pollfd last = watched.back();
  watched[at] = last;
  watchedAt[last.fd] = at;
  watched.pop_back();
  watchedAt[fd] = -1;
}

void KVTSelectNotifier::collectReady() {
  ++pass;
  for (const pollfd& p : waitSet) {
    if (p.revents == 0) continue;
    uint8_t kinds = 0;
    if (p.revents & POLLNVAL) {
      // Closed while registered. Unless the number has been reused since the
      // wait, stop watching it and tell each of its clients once.
      if (fcntl(p.fd, F_GETFD) != -1 || errno != EBADF) continue;
      if (p.events & POLLIN) kinds |= kRead;
      if (p.events & POLLOUT) kinds |= kWrite;
      if (p.events & POLLPRI) kinds |= kExcept;
      unwatch(p.fd);
    } else {
      // Hang-up and error count as readable and writable, as a read or write
      // then reports them.
      const short failed = POLLHUP | POLLERR;
      if ((p.events & POLLIN) && (p.revents & (POLLIN | failed))) kinds |= kRead;
      if ((p.events & POLLOUT) && (p.revents & (POLLOUT | failed))) kinds |= kWrite;
      if ((p.events & POLLPRI) && (p.revents & POLLPRI)) kinds |= kExcept;
      // Watched for exceptional conditions only: a hang-up or error goes to
      // that client, or the wait would return at once for ever.
      if (kinds == 0 && (p.revents & failed) && (p.events & POLLPRI)) kinds |= kExcept;
    }
    if (kinds != 0) ready[p.fd] = pass << 3 | kinds;
  }
}

bool KVTSelectNotifier::isReady(int fd, uint8_t kind) const {
  if (fd < 0 || static_cast<size_t>(fd) >= ready.size()) return false;
  const uint64_t r = ready[fd];
  return (r >> 3) == pass && (r & kind) != 0;
}

void KVTSelectNotifier::notify(KVTIOEventMgr* registry, uint8_t kind,
                               void (KVTSelectNotifier::*notifyOp)(int)) {
  for (int i = registry->lower(); i <= registry->upper(); ++i) {
    KVTIOClientRegistration* r = registry->clientRegistration(i);
    if (r != nullptr && isReady(r->descriptor, kind)) (this->*notifyOp)(r->descriptor);
  }
}

int KVTSelectNotifier::waitForDescriptors(pollfd* fds, nfds_t count, int64_t waitMicros) {
  timespec ts{static_cast<time_t>(waitMicros / 1000000),
              static_cast<long>(waitMicros % 1000000) * 1000};
  return ppoll(fds, count, &ts, nullptr);
}

void KVTSelectNotifier::enable() {
  running.store(1, std::memory_order_release);
  for (;;) {
    lockNotifier();
    int64_t wait = maxWaitMicros();
    if (deadlineSet()) {
      int64_t now = kvt_gettime_micro();
      if (now < deadlineMicros()) {
        wait = std::min(deadlineMicros() - now, wait);
      } else {
        deadlineSeconds = deadlineMicroSeconds = 0;
        expireEvents();
        if (running.load(std::memory_order_acquire) == 0) {
          unlockNotifier();
          return;
        }
        now = kvt_gettime_micro();
        if (deadlineSet())
          wait = now < deadlineMicros() ? std::min(deadlineMicros() - now, wait) : 0;
      }
    }
    if (readClients->count() + writeClients->count() + exceptionClients->count() == 0 &&
        !deadlineSet()) {
      unlockNotifier();
      return;
    }
    // Reuses the copy's storage; it grows only after the watched set has.
    waitSet.assign(watched.begin(), watched.end());
    unlockNotifier();

    // Failures (an interrupted wait among them) dispatch nothing; the next
    // pass computes a fresh wait.
    if (waitForDescriptors(waitSet.data(), waitSet.size(), std::max<int64_t>(wait, 0)) > 0) {
      lockNotifier();
      collectReady();
      notify(readClients, kRead, &KVTSelectNotifier::notifyReadPending);
      notify(writeClients, kWrite, &KVTSelectNotifier::notifyWritePending);
      notify(exceptionClients, kExcept, &KVTSelectNotifier::notifyExceptPending);
      unlockNotifier();
    }
    if (running.load(std::memory_order_acquire) == 0) return;
  }
}
