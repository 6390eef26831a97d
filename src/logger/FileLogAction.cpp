#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>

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
// How long the first line of a stall waits for a device or FIFO that takes
// nothing before lines are dropped: long enough for a reader that reads on
// a busy machine to be scheduled.
constexpr int kStallWaitMs = 500;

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

// A line of the file log action's own, in the format of every other line
// of the log, without its line end.
std::string ownLine(const std::string& text) {
  char stamp[64];
  const time_t now = ::time(nullptr);
  if (::ctime_r(&now, stamp) == nullptr) stamp[0] = '\0';
  stamp[24] = '\0';  // 24 characters and a line end; the line end is dropped
  return std::string("[") + stamp + "]: (ComponentName) AppLogger: (Severity) Warning: " + text;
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
  if (_fd >= 0 && !_pending.empty())
    support::writeLogNonBlocking(_fd, _pending.data(), _pending.size(), 0);
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
}

void FileLogAction::init(const QMX_String& fileName, int32_t maxSize) {
  Guard<Mutex> lock(fileLogLock());
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  _countedSize = 0;
  _stalled = false;
  _dropped = 0;
  _pending.clear();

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

  // Expands environment references, creates missing directories and gives
  // the full path, or an empty text (a directory or a link to one, a folder
  // that cannot be written, no room, ...).
  std::string configured;
  if (!fileName.empty()) {
    char full[kPathBuffer];
    full[0] = '\0';
    support::QMX_CreateDirectory(fileName.c_str(), full, kPathBuffer, false);
    configured = full;
  }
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

  // Whatever keeps a configured name from being opened (no usable path, a
  // link, a folder that is a file, a FIFO with no reader, no right to write)
  // gives the default path instead. The default is not tried twice: a second
  // roll-over would push the previous run's log out.
  bool opened = !configured.empty() && openAt(configured.c_str());
  bool fellBack = false;
  if (!opened && configured != defaultPath.c_str()) {
    opened = openAt(defaultPath);
    fellBack = opened && !fileName.empty();
  }
  if (!opened) {
    writeBanner();
    return;
  }
  if (fellBack) {
    const std::string said = std::string("Log file \"") + fileName.c_str() +
                             "\" cannot be used: the log is written to " + _path.c_str() +
                             " instead";
    std::fprintf(stderr, "%s\n", said.c_str());
    std::fflush(stderr);
    const std::string line = ownLine(said);
    writeLocked(line.data(), line.size());
  }
}

bool FileLogAction::openAt(const QMX_String& path) {
  _path = path;
  _backupPath = path;
  _backupPath.append(".OLD");
  // The previous run's log becomes the ".OLD" file; failures (nothing to
  // move) are expected and ignored. A path that names a device, a FIFO or a
  // socket is neither moved nor emptied: it is written as it is.
  support::rollLogFile(_path.c_str(), _backupPath.c_str());
  return openFile();
}

bool FileLogAction::openFile() {
  // Close-on-exec: the host process may start other programs. No following
  // of a link planted at the path after it was moved aside, no waiting for
  // the reader of a FIFO, and only a regular file is emptied.
  // A device or FIFO stays non-blocking, so a reader that stops reading
  // never holds the thread that logs.
  _fd = support::openLogFile(_path.c_str(), _openFlags | O_NONBLOCK, 0644);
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
  return writeLocked(text.data(), text.length());
}

bool FileLogAction::writeLocked(const char* data, size_t size) {
  if (_fd < 0) return false;  // creation failed earlier: the line is lost

  const uint32_t length = static_cast<uint32_t>(size);
  // The line end written after the text counts too, so no generation passes
  // the limit.
  const uint64_t written = static_cast<uint64_t>(length) + 1;
  // An empty file is never rolled over: a line longer than the limit would
  // otherwise push the previous generation out for nothing.
  if (_countedSize + written > _maxSize && _countedSize > 0) {
    if (_special) {
      // A device, FIFO or socket has no generations: it goes on as it is.
      _countedSize = written;
      return writeSpecial(data, length);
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
  _countedSize += written;
  if (_special) return writeSpecial(data, length);
  return writeAll(data, length);
}

bool FileLogAction::putSpecial(const std::string& bytes) {
  // The first line of a stall waits a little for room, later ones not at
  // all until the device takes a line again.
  const ssize_t n =
      support::writeLogNonBlocking(_fd, bytes.data(), bytes.size(), _stalled ? 0 : kStallWaitMs);
  if (n == static_cast<ssize_t>(bytes.size())) {
    _stalled = false;
    return true;
  }
  _stalled = true;
  if (n <= 0) return false;
  // Taken in part (more than the FIFO's atomic write): the rest goes before
  // anything else.
  _pending.assign(bytes, static_cast<size_t>(n), std::string::npos);
  return true;
}

bool FileLogAction::writeSpecial(const char* data, size_t length) {
  if (!_pending.empty()) {
    const ssize_t n = support::writeLogNonBlocking(_fd, _pending.data(), _pending.size(),
                                                   _stalled ? 0 : kStallWaitMs);
    if (n > 0) _pending.erase(0, static_cast<size_t>(n));
    if (!_pending.empty()) {
      _stalled = true;
      ++_dropped;
      return false;
    }
  }
  _lineBuffer.clear();
  if (_dropped > 0) {
    // The count goes in one write with the line, so a FIFO with room for
    // the count alone does not take it.
    char count[64];
    std::snprintf(count, sizeof count, "%" PRIu64 " log lines dropped while ", _dropped);
    _lineBuffer = ownLine(std::string(count) + _path.c_str() + " took no more");
    _lineBuffer += '\n';
  }
  _lineBuffer.append(data, length);
  _lineBuffer += '\n';
  if (!putSpecial(_lineBuffer)) {
    ++_dropped;
    return false;
  }
  _dropped = 0;
  return true;
}

uint32_t FileLogAction::getCountedSize() const {
  Guard<Mutex> lock(fileLogLock());
  return static_cast<uint32_t>(_countedSize);
}

bool FileLogAction::isOpen() const {
  Guard<Mutex> lock(fileLogLock());
  return _fd >= 0;
}

}  // namespace logger
}  // namespace qmx
