#include "foundation/Plat/AcceptPause.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

namespace qmx {
namespace support {

bool acceptLacksResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool AcceptPause::failed(int err, int64_t nowMs) {
  if (!acceptLacksResources(err)) return false;
  failures_++;
  resumeAtMs_ = nowMs + pauseMs_;
  return true;
}

unsigned long AcceptPause::accepted(int listenFd) {
  if (failures_ == 0) return 0;
  resumeAtMs_ = 0;
  pollfd p{listenFd, POLLIN, 0};
  if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) return 0;
  return drained();
}

unsigned long AcceptPause::drained() {
  unsigned long n = failures_;
  failures_ = 0;
  resumeAtMs_ = 0;
  return n;
}

std::string AcceptPause::lineForFailure(int err, int64_t nowMs, const std::string& what) {
  if (failed(err, nowMs)) return startedNow() ? startText(what, err) : std::string();
  if (err != EAGAIN && err != EWOULDBLOCK) return std::string();
  const unsigned long n = drained();
  return n > 0 ? endText(n) : std::string();
}

std::string AcceptPause::lineForAccepted(int listenFd) {
  const unsigned long n = accepted(listenFd);
  return n > 0 ? endText(n) : std::string();
}

int AcceptPause::pauseLeftMs(int64_t nowMs) const {
  if (!paused(nowMs)) return 0;
  return static_cast<int>(resumeAtMs_ - nowMs);
}

std::string AcceptPause::startText(const std::string& what, int err) const {
  return what + " failed for want of descriptors (" + strerror(err) + "); not accepting for " +
         std::to_string(pauseMs_) + " ms at a time until one frees";
}

std::string AcceptPause::endText(unsigned long n) {
  return "accept failed " + std::to_string(n) + (n == 1 ? " time" : " times") +
         " for want of descriptors";
}

}  // namespace support
}  // namespace qmx
