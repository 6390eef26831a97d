/*
 * Opens first and checks the type on the descriptor afterwards, so the file tested is the one
 * handed back even if the name changes in between. The stream form builds on the descriptor form,
 * and both leave the cause in errno.
 */
#include "foundation/Plat/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qmx {
namespace support {

int openRegularFile(const char* path) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return -1;
  }
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    // close may overwrite errno, so the fstat error is kept across it.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  // Reads of a regular file never wait; clearing the flag keeps the stream
  // free of EAGAIN surprises all the same.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::FILE* fopenRegularFile(const char* path, const char* mode) {
  int fd = openRegularFile(path);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, mode != nullptr ? mode : "r");
  // fdopen takes over the descriptor only on success; after a failure it must still be closed
  // here.
  if (stream == nullptr) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return stream;
}

const char* regularFileError(int err) {
  if (err == EISDIR) return "is a directory";
  if (err == EINVAL) return "not a regular file";
  return std::strerror(err);
}

}  // namespace support
}  // namespace qmx
