#include "foundation/Plat/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

bool rollLogFile(const char* path, const char* backup) {
  const Entry from = entryAt(path);
  const Entry to = entryAt(backup);
  // A link at either name is the user's (or planted): moving or removing it
  // would replace what it stands for, so it is left as it is, like a device.
  if (from == Entry::Special || from == Entry::Link || to == Entry::Special ||
      to == Entry::Link) {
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
