#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "foundation/Plat/LogFile.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/Thread.h"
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
// The lines a device or FIFO has not taken yet, in bytes, that its writer
// thread holds for it: a reader that falls behind by more loses lines
// (counted), one that reads gets every line.
constexpr size_t kQueuedBytes = 1 << 20;
// How long a device or FIFO's reader is given, when the log closes (q's
// exit), to take the lines still held for it; what it has not taken by then
// is lost, counted and said on standard error.
constexpr long kCloseGraceMs = 1000;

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
// of the log: its text ends with a line end of its own, as a message file's
// texts do, and the line end written after every text makes the blank line
// that follows each line.
std::string ownLine(const std::string& text) {
  char stamp[64];
  const time_t now = ::time(nullptr);
  if (::ctime_r(&now, stamp) == nullptr) stamp[0] = '\0';
  stamp[24] = '\0';  // 24 characters and a line end; the line end is dropped
  return std::string("[") + stamp + "]: (ComponentName) AppLogger: (Severity) Warning: " + text +
         '\n';
}

std::string droppedText(uint64_t dropped, const QMX_String& path) {
  char count[64];
  std::snprintf(count, sizeof count, "%" PRIu64 " log lines dropped while ", dropped);
  return std::string(count) + path.c_str() + " took no more";
}

// The count line that goes before the first line a device or FIFO takes
// after `dropped` lines it had no room for, with both its line ends.
std::string droppedLine(uint64_t dropped, const QMX_String& path) {
  return ownLine(droppedText(dropped, path)) + '\n';
}

void sayOnStderr(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Said once per log, at the first write the device refuses (a device that
// takes nothing, such as one that is always full): the lines it refuses
// are dropped and counted like those a full FIFO has no room for, and the
// count would otherwise reach no one.
void sayRefused(const QMX_String& path, int error) {
  sayOnStderr(std::string("Log file \"") + path.c_str() + "\" refused a line: " +
              std::strerror(error) + " (the lines it does not take are dropped and counted)");
}

// Said when the log closes with lines lost that no line in the log counts:
// `held` of them were still held for the reader, which did not take them
// within the grace.
void sayLostAtClose(uint64_t dropped, uint64_t held, const QMX_String& path) {
  std::string text = droppedText(dropped, path);
  if (held > 0) {
    char words[96];
    std::snprintf(words, sizeof words, " (%" PRIu64 " held at the close, not taken within %ld ms)",
                  held, kCloseGraceMs);
    text += words;
  }
  sayOnStderr(text);
}

long msUntil(const struct timespec& end) {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (end.tv_sec - now.tv_sec) * 1000L + (end.tv_nsec - now.tv_nsec) / 1000000L;
}

}  // namespace

// Writes a device or FIFO on a thread of its own, so that the thread that
// logs never waits for its reader: a line is queued, and dropped (counted)
// only when the lines not yet taken fill the queue. The writer waits for
// room as long as the reader takes nothing; a reader that has gone, or a
// device that refuses the write, costs the lines queued (counted too; a
// refusal is said once on standard error). The count goes in one write with
// the next line queued after the lines it counts. A line the descriptor
// took in part is finished before anything else, so a reader sees whole
// lines only. When the log closes, the reader is given kCloseGraceMs to
// take what is held; the lines lost that no count in the log names are
// then said on standard error.
class SpecialLogWriter : public support::Thread {
 public:
  // Started on `fd` (a device or FIFO opened non-blocking, kept open by the
  // caller until this is destroyed); null when no thread can be had.
  static std::unique_ptr<SpecialLogWriter> start(int fd, const QMX_String& path) {
    std::unique_ptr<SpecialLogWriter> writer(new (std::nothrow) SpecialLogWriter(fd, path));
    if (writer == nullptr || ::pipe2(writer->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    if (!writer->Thread::start()) return nullptr;
    return writer;
  }

  // Stops the thread once the reader has taken the lines queued, or after
  // kCloseGraceMs; says on standard error what was lost and not counted in
  // the log.
  ~SpecialLogWriter() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake();
    join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    if (dropped_ > 0) sayLostAtClose(dropped_, heldAtClose_, path_);
  }

  // Queues `length` bytes of text and a line end; false when the queue has
  // no room: the line is dropped and counted. A line longer than the whole
  // queue is taken when nothing waits before it.
  bool put(const char* data, size_t length) {
    bool wasIdle;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!queue_.empty() && queued_ + length + 1 > kQueuedBytes) {
        ++dropped_;
        return false;
      }
      queue_.push_back(Entry{std::string(data, length), dropped_});
      queued_ += length + 1;
      dropped_ = 0;
      wasIdle = !busy_;
      busy_ = true;
    }
    if (wasIdle) wake();
    return true;
  }

  // Waits until every line queued so far has gone or been dropped; false
  // when that took longer than `ms`.
  bool waitIdle(int ms) {
    std::unique_lock<std::mutex> hold(lock_);
    return idle_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return !busy_; });
  }

 private:
  struct Entry {
    std::string text;      // without its line end
    uint64_t countBefore;  // lines dropped just before it
  };

  SpecialLogWriter(int fd, const QMX_String& path)
      : Thread("FileLogWriter"), fd_(fd), path_(path) {}

  void wake() {
    const char byte = 0;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);  // full: a wake is there already
  }

  void drainWake() {
    char buffer[64];
    while (::read(wake_[0], buffer, sizeof buffer) > 0) {
    }
  }

  // Counts the queued lines, the one in flight apart, as dropped: the
  // reader has gone, or the descriptor fails.
  void dropQueuedLocked(bool inFlight) {
    while (queue_.size() > (inFlight ? 1u : 0u)) {
      const Entry& e = queue_.back();
      dropped_ += e.countBefore + 1;
      queued_ -= e.text.size() + 1;
      queue_.pop_back();
    }
  }

  void runThread() override {
    // A reader that goes away must cost lines, never the host process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    setInitialized();

    std::string bytes;  // the front line as written, while in flight
    size_t done = 0;
    bool waitForWork = false;  // nothing to write until a line is queued
    bool stopping = false;
    struct timespec end = {0, 0};  // stopping: when the reader's grace ends
    bool refusalSaid = false;
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (stop_ && !stopping) {
          stopping = true;
          ::clock_gettime(CLOCK_MONOTONIC, &end);
          end.tv_sec += kCloseGraceMs / 1000;
          end.tv_nsec += (kCloseGraceMs % 1000) * 1000000L;
          if (end.tv_nsec >= 1000000000L) {
            end.tv_sec += 1;
            end.tv_nsec -= 1000000000L;
          }
          // A line the reader left unfinished gets its last tries too.
          waitForWork = false;
        }
        if (bytes.empty() && !queue_.empty()) {
          const Entry& e = queue_.front();
          if (e.countBefore > 0) bytes = droppedLine(e.countBefore, path_);
          bytes += e.text;
          bytes += '\n';
          done = 0;
          waitForWork = false;
        }
        // A line queued behind one the reader left unfinished is a line
        // to try with.
        if (waitForWork && queue_.size() > 1) waitForWork = false;
        if (bytes.empty() || waitForWork) {
          busy_ = false;
          idle_.notify_all();
          if (stopping) {
            dropQueuedLocked(false);  // an unfinished line is lost
            return;
          }
        }
      }
      if (bytes.empty() || waitForWork) {
        struct pollfd p = {wake_[0], POLLIN, 0};
        ::poll(&p, 1, -1);
        drainWake();
        waitForWork = false;
        continue;
      }
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        if (done < bytes.size()) continue;
        bytes.clear();
        std::lock_guard<std::mutex> hold(lock_);
        queued_ -= queue_.front().text.size() + 1;
        queue_.pop_front();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // No room: wait for the reader, or for the end. Stopping, the
        // reader has until the grace ends; what it has not taken then is
        // lost.
        int timeout = -1;
        if (stopping) {
          const long left = msUntil(end);
          if (left <= 0) {
            std::lock_guard<std::mutex> hold(lock_);
            heldAtClose_ = queue_.size();
            dropQueuedLocked(false);
            return;
          }
          timeout = static_cast<int>(left);
        }
        struct pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        ::poll(p, 2, timeout);
        if (p[1].revents != 0) drainWake();
        continue;
      }
      // The reader has gone (the signal it raised is taken back), or the
      // descriptor refuses the write: what is queued is dropped and
      // counted. A line taken in part is finished first once a line comes
      // again.
      const int error = n < 0 ? errno : 0;
      if (error == EPIPE) {
        const struct timespec zero = {0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
      } else if (error != 0 && !refusalSaid) {
        refusalSaid = true;
        sayRefused(path_, error);
      }
      std::lock_guard<std::mutex> hold(lock_);
      if (done == 0 || stopping) {
        dropQueuedLocked(false);
        bytes.clear();
        if (stopping) return;
      } else {
        dropQueuedLocked(true);
        waitForWork = true;
      }
    }
  }

  const int fd_;
  const QMX_String path_;
  int wake_[2] = {-1, -1};
  std::mutex lock_;
  std::condition_variable idle_;
  std::deque<Entry> queue_;   // guarded by lock_, as is all below
  size_t queued_ = 0;         // bytes of the queued lines, line ends included
  uint64_t dropped_ = 0;      // lines dropped since the last one queued
  uint64_t heldAtClose_ = 0;  // of those, lines still held when the grace ended
  bool busy_ = false;         // lines queued that have not gone or been dropped
  bool stop_ = false;
};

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
  closeLocked();
}

void FileLogAction::closeLocked() {
  // A writer thread gives its reader the grace and says what was lost.
  _writer.reset();
  if (_fd >= 0 && !_pending.empty()) {
    const ssize_t n = support::writeLogNonBlocking(_fd, _pending.data(), _pending.size(), 0);
    if (n < static_cast<ssize_t>(_pending.size())) ++_dropped;  // its end is lost
  }
  if (_dropped > 0) sayLostAtClose(_dropped, 0, _path);
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  _dropped = 0;
  _pending.clear();
  _refusalSaid = false;
}

void FileLogAction::init(const QMX_String& fileName, int32_t maxSize) {
  Guard<Mutex> lock(fileLogLock());
  closeLocked();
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
  // A device or FIFO is written on a thread of its own, so that no thread
  // that logs waits for its reader. Without one, it is written without
  // waiting.
  if (_special) _writer = SpecialLogWriter::start(_fd, _path);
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
  const ssize_t n = support::writeLogNonBlocking(_fd, bytes.data(), bytes.size(), 0);
  if (n == static_cast<ssize_t>(bytes.size())) return true;
  if (n < 0 && !_refusalSaid) {
    _refusalSaid = true;
    sayRefused(_path, errno);
  }
  if (n <= 0) return false;
  // Taken in part (more than the FIFO's atomic write): the rest goes before
  // anything else.
  _pending.assign(bytes, static_cast<size_t>(n), std::string::npos);
  return true;
}

bool FileLogAction::writeSpecial(const char* data, size_t length) {
  if (_writer != nullptr) return _writer->put(data, length);
  if (!_pending.empty()) {
    const ssize_t n = support::writeLogNonBlocking(_fd, _pending.data(), _pending.size(), 0);
    if (n > 0) _pending.erase(0, static_cast<size_t>(n));
    if (!_pending.empty()) {
      ++_dropped;
      return false;
    }
  }
  _lineBuffer.clear();
  // The count goes in one write with the line, so a FIFO with room for the
  // count alone does not take it.
  if (_dropped > 0) _lineBuffer = droppedLine(_dropped, _path);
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

bool FileLogAction::waitWritten(int ms) { return _writer == nullptr || _writer->waitIdle(ms); }

bool FileLogAction::isOpen() const {
  Guard<Mutex> lock(fileLogLock());
  return _fd >= 0;
}

}  // namespace logger
}  // namespace qmx
