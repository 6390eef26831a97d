#include "front/KdbNotificationClient.h"

#include <errno.h>
#include <unistd.h>

namespace qmx {
namespace front {

KdbNotificationClient::~KdbNotificationClient() = default;

bool KdbNotificationClient::writeByte() {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return false;
  static const char kWakeByte = 0;
  for (;;) {
    if (::write(fd, &kWakeByte, 1) == 1) {
      written_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (errno == EINTR) continue;
    // A full pipe is readable already: the host will call.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void KdbNotificationClient::notify(common::Dispatchable&, void*) {
  if (mode_ == WakeMode::FirstEvent) {
    // acq_rel: the host's rearm() that clears the flag reads this write, so
    // the event appended before it is visible to the dispatch that follows.
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    // No byte went out (no pipe yet, or it failed): the next event tries
    // again instead of waiting for a wake-up that never comes.
    if (!writeByte()) pending_.store(false, std::memory_order_release);
    return;
  }
  writeByte();
}

void KdbNotificationClient::rearm() { pending_.exchange(false, std::memory_order_acq_rel); }

void KdbNotificationClient::wakeAgain() {
  if (mode_ == WakeMode::FirstEvent && pending_.exchange(true, std::memory_order_acq_rel)) {
    return;  // a producer wrote a byte since the last rearm()
  }
  if (!writeByte() && mode_ == WakeMode::FirstEvent) pending_.store(false, std::memory_order_release);
}

}  // namespace front
}  // namespace qmx
