// Device nodes and FIFOs made inside a test's own folder, to stand where a
// user may point a log (/dev/null, a FIFO read by another program). The
// machine's own /dev nodes are never touched.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qmx {
namespace test {

// Makes a character device at `path` that works like /dev/null (major 1,
// minor 3). Empty on success, otherwise why it could not be made (making
// device nodes needs root, and a container may forbid it).
inline std::string makeNullDevice(const std::string& path) {
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return std::string();
  return "mknod " + path + ": " + std::strerror(errno);
}

inline bool isCharDevice(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

inline bool isFifo(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

inline bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// What a log may be pointed at by name.
enum class LogTarget { kRegular, kOwnFile, kDevice, kFifo, kLink };

// Makes `path` a target of `kind`: nothing for a regular file (the log makes
// it), an empty file of mode 0600 (a user's own, made before the log), a
// null device, a FIFO with a reader opened non-blocking into `*reader` (it
// reads only when the test does), or a link to the empty file `linkedTo`.
// Empty on success, otherwise why it could not be made.
inline std::string makeLogTarget(LogTarget kind, const std::string& path,
                                 const std::string& linkedTo, int* reader) {
  *reader = -1;
  switch (kind) {
    case LogTarget::kRegular:
      return std::string();
    case LogTarget::kOwnFile: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) return "open " + path + ": " + std::strerror(errno);
      const bool narrowed = ::fchmod(fd, 0600) == 0;  // whatever the umask
      ::close(fd);
      if (!narrowed) return "fchmod " + path + ": " + std::strerror(errno);
      return std::string();
    }
    case LogTarget::kDevice:
      return makeNullDevice(path);
    case LogTarget::kFifo:
      if (::mkfifo(path.c_str(), 0600) != 0) return "mkfifo " + path + ": " + std::strerror(errno);
      *reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      if (*reader < 0) return "open " + path + ": " + std::strerror(errno);
      return std::string();
    case LogTarget::kLink: {
      const int fd = ::open(linkedTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return "open " + linkedTo + ": " + std::strerror(errno);
      ::close(fd);
      if (::symlink(linkedTo.c_str(), path.c_str()) != 0)
        return "symlink " + path + ": " + std::strerror(errno);
      return std::string();
    }
  }
  return "unknown kind";
}

// What a non-blocking reader (of a FIFO, say) finds waiting for it now.
inline std::string drainReader(int reader) {
  std::string got;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(reader, buffer, sizeof buffer)) > 0)
    got.append(buffer, static_cast<size_t>(n));
  return got;
}

}  // namespace test
}  // namespace qmx

// Makes the null device `path` or skips the test with the reason.
#define QMX_MAKE_NULL_DEVICE_OR_SKIP(path)                           \
  do {                                                               \
    const std::string qmxWhyNot = ::qmx::test::makeNullDevice(path); \
    if (!qmxWhyNot.empty()) GTEST_SKIP() << qmxWhyNot;               \
  } while (0)
