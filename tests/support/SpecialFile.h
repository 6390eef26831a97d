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

}  // namespace test
}  // namespace qmx

// Makes the null device `path` or skips the test with the reason.
#define QMX_MAKE_NULL_DEVICE_OR_SKIP(path)                           \
  do {                                                               \
    const std::string qmxWhyNot = ::qmx::test::makeNullDevice(path); \
    if (!qmxWhyNot.empty()) GTEST_SKIP() << qmxWhyNot;               \
  } while (0)
