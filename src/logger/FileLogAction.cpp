#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "foundation/Plat/LogFile.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/Util/OSHelpers.h"
#include "logger/LogAction.h"

namespace qmx {
namespace logger {

using support::Guard;
using support::Mutex;

namespace {

constexpr uint32_t kMinimumSize = 8000;
constexpr uint32_t kDefaultSize = 1048576;
constexpr size_t kCwdBuffer = 512;
constexpr unsigned kPathBuffer = 1000;

void writeBanner() {
  static const char* const kPieces[] = {
      "\n*****************************************\n",
      "*\t\t\t\t\t*\n",
      "*\tFail to create the log file\t*\n",
      "*\t\t\t\t\t*\n",
      "*****************************************\n\n\n",
  };
  for (const char* piece : kPieces) std::fputs(piece, stderr);
  std::fflush(stderr);
}

}  // namespace

Mutex& FileLogAction::fileLogLock() {
  // Built on first use and never destroyed: loggers torn down at process exit
  // still take it.
  static Mutex* lock = new Mutex;
  return *lock;
}

FileLogAction::FileLogAction(const QMX_String& fileName, int32_t maxSize) {
  init(fileName, maxSize);
}

FileLogAction::~FileLogAction() {
  Guard<Mutex> lock(fileLogLock());
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
}

void FileLogAction::init(const QMX_String& fileName, int32_t maxSize) {
  Guard<Mutex> lock(fileLogLock());
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  _countedSize = 0;

  char cwd[kCwdBuffer];
  QMX_String defaultPath;
  if (::getcwd(cwd, sizeof cwd) != nullptr) {
    defaultPath = cwd;
    defaultPath.append("/qmx.log");
  } else {
    // Working directory unknown (or longer than the buffer): the file is
    // still created in it, by a relative name.
    defaultPath = "qmx.log";
  }

  _path = defaultPath;
  if (!fileName.empty()) {
    // Expands environment references, creates missing directories and gives
    // the usable full path, or an empty text (a directory, no room, ...).
    char full[kPathBuffer];
    full[0] = '\0';
    support::QMX_CreateDirectory(fileName.c_str(), full, kPathBuffer, false);
    if (full[0] != '\0') _path = full;
  }
  _backupPath = _path;
  _backupPath.append(".OLD");
  // Write only: a FIFO opened read-write would never see a missing reader
  // and would hold the logging thread once its buffer is full.
  _openFlags = O_WRONLY | O_CREAT | O_TRUNC;

  if (maxSize < 0) {
    _maxSize = kDefaultSize;
  } else if (static_cast<uint32_t>(maxSize) < kMinimumSize) {
    _maxSize = kMinimumSize;
  } else {
    _maxSize = static_cast<uint32_t>(maxSize);
  }

  // The previous run's log becomes the ".OLD" file; failures (nothing to
  // move) are expected and ignored. A path that names a device, a FIFO or a
  // socket is neither moved nor emptied: it is written as it is.
  support::rollLogFile(_path.c_str(), _backupPath.c_str());
  if (!openFile()) writeBanner();
}

bool FileLogAction::openFile() {
  // Close-on-exec: the host process may start other programs. No following
  // of a link planted at the path after it was moved aside, no waiting for
  // the reader of a FIFO, and only a regular file is emptied.
  _fd = support::openLogFile(_path.c_str(), _openFlags, 0644);
  struct stat info;
  _special = _fd >= 0 && ::fstat(_fd, &info) == 0 && !S_ISREG(info.st_mode);
  return _fd >= 0;
}

bool FileLogAction::writeAll(const char* data, size_t length) {
  // Text and line end in one call, so a line is never split by a short
  // write of the first piece alone; short writes and EINTR are resumed.
  static const char kLineEnd = '\n';
  struct iovec pieces[2];
  pieces[0].iov_base = const_cast<char*>(data);
  pieces[0].iov_len = length;
  pieces[1].iov_base = const_cast<char*>(&kLineEnd);
  pieces[1].iov_len = 1;
  struct iovec* next = pieces;
  int count = 2;
  while (count > 0) {
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    ssize_t n = ::writev(_fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

bool FileLogAction::processLogMessage(const QMX_String& /*componentName*/, uint32_t /*messageId*/,
                                      common::CommonErrorSeverityType /*severity*/,
                                      const QMX_String& text) {
  Guard<Mutex> lock(fileLogLock());
  if (_fd < 0) return false;  // creation failed earlier: the line is lost

  const uint32_t length = text.length();
  // An empty file is never rolled over: a line longer than the limit would
  // otherwise push the previous generation out for nothing.
  if (static_cast<uint64_t>(_countedSize) + length > _maxSize && _countedSize > 0) {
    if (_special) {
      // A device, FIFO or socket has no generations: it goes on as it is.
      _countedSize = length;
      return writeAll(text.data(), length);
    }
    ::close(_fd);
    _fd = -1;
    support::rollLogFile(_path.c_str(), _backupPath.c_str());
    if (!openFile()) {
      writeBanner();
      return false;
    }
    _countedSize = 0;
  }
  _countedSize += length;
  return writeAll(text.data(), length);
}

uint32_t FileLogAction::getCountedSize() const {
  Guard<Mutex> lock(fileLogLock());
  return _countedSize;
}

bool FileLogAction::isOpen() const {
  Guard<Mutex> lock(fileLogLock());
  return _fd >= 0;
}

}  // namespace logger
}  // namespace qmx
