#include "foundation/Plat/LogFile.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qmx {
namespace support {

namespace {

// What stands at a name, the entry itself (a link is not followed).
enum class Entry { Absent, Regular, Link, Special, Unknown };

Entry entryAt(const char* path) {
  if (path == nullptr || *path == '\0') return Entry::Absent;
  struct stat info;
  if (::lstat(path, &info) != 0) return errno == ENOENT ? Entry::Absent : Entry::Unknown;
  if (S_ISREG(info.st_mode)) return Entry::Regular;
  if (S_ISLNK(info.st_mode)) return Entry::Link;
  return Entry::Special;
}

}  // namespace

bool isSpecialLogPath(const char* path) { return entryAt(path) == Entry::Special; }

int openLogFile(const char* path, int flags, mode_t mode) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return -1;
  }
  const bool truncate = (flags & O_TRUNC) != 0;
  int fd = ::open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (truncate && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  const bool keepNonBlocking = (flags & O_NONBLOCK) != 0 && !S_ISREG(info.st_mode);
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0 && !keepNonBlocking) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

ssize_t writeLogNonBlocking(int fd, const char* data, size_t length, int waitMs) {
  // SIGPIPE is held back on this thread for the write: a reader that closes
  // its end must cost the line, never the host process. A SIGPIPE the write
  // raises is taken back; one that was pending before stays pending.
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous) == 0;
  sigset_t pending;
  const bool pendingBefore =
      masked && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

  struct timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  size_t done = 0;
  int error = 0;
  bool brokenPipe = false;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n > 0) {
      // Progress: the wait for room starts again, so a reader that reads
      // never loses part of a line, however long.
      done += static_cast<size_t>(n);
      ::clock_gettime(CLOCK_MONOTONIC, &start);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      brokenPipe = true;
      break;
    }
    if (n < 0 && errno != EAGAIN) {
      error = errno;
      break;
    }
    // Full: wait for room until waitMs have passed without progress.
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed =
        (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    const long left = waitMs - elapsed;
    if (left <= 0) break;
    struct pollfd p = {fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready == 0) break;
    if (ready < 0 && errno != EINTR) break;
  }

  if (brokenPipe && masked && !pendingBefore) {
    const struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  if (masked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0 && done == 0) {
    errno = error;
    return -1;
  }
  return static_cast<ssize_t>(done);
}

bool rollLogFile(const char* path, const char* backup) {
  const Entry from = entryAt(path);
  const Entry to = entryAt(backup);
  // A link at either name is the user's (or planted): moving or removing it
  // would replace what it stands for, so it is left as it is, like a device.
  if (from == Entry::Special || from == Entry::Link || to == Entry::Special || to == Entry::Link) {
    errno = EINVAL;
    return false;
  }
  if (to == Entry::Regular) ::unlink(backup);
  if (from == Entry::Absent) {
    errno = ENOENT;
    return false;
  }
  return ::rename(path, backup) == 0;
}

bool removeLogFile(const char* path) {
  const Entry at = entryAt(path);
  if (at != Entry::Regular) return false;
  return ::unlink(path) == 0;
}

}  // namespace support
}  // namespace qmx
