#include "foundation/Support/Util/Tracer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "foundation/Plat/Clock.h"
#include "foundation/Plat/LogFile.h"

namespace qmx {
namespace support {
namespace {

constexpr int64_t kDefaultMaxSize = 100000000;
constexpr mode_t kFileMode = 0640;
// Names tried in the temporary directory before giving up.
constexpr long kMaxAttempts = 1000;

const char kStars[] = "*****************************************************";

std::string temporaryDirectory() {
  for (const char* name : {"TEMP", "TMP"}) {
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "/tmp";
}

std::string fileName(const std::string& dir, const std::string& base, long pid, long tid,
                     long seconds, long counter) {
  char tail[128];
  snprintf(tail, sizeof tail, "_%ld_%ld_%ld_%ld.log", pid, tid, seconds, counter);
  return dir + '/' + base + tail;
}

// The local time in the 24-character form of ctime, without its newline.
std::string localTimeText() {
  static const char kDays[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = static_cast<time_t>(realtimeNs() / 1000000000);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) return std::string();
  char buf[64];
  snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[tm.tm_wday % 7],
           kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           tm.tm_year + 1900);
  return buf;
}

}  // namespace

Tracer::Tracer()
    : level_(0),
      fd_(-1),
      maxSize_(kDefaultMaxSize),
      written_(0),
      openFlags_(O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC) {}

Tracer::~Tracer() {
  if (fd_ >= 0) close(fd_);
}

bool Tracer::init(const char* directory, const char* baseName, int64_t maxSize, int level) {
  level_ = static_cast<int16_t>(level);
  maxSize_ = maxSize;
  if (level_ == 0) return true;

  const std::string temp = temporaryDirectory();
  // An empty folder is no folder: the path would start at the root.
  std::string dir = directory != nullptr && directory[0] != '\0' ? directory : temp;
  const std::string base = baseName != nullptr ? baseName : "";
  const long pid = static_cast<long>(getpid());
  const long tid = static_cast<long>(syscall(SYS_gettid));
  const long seconds = static_cast<long>(realtimeNs() / 1000000000);
  triedFolders_.clear();

  for (long counter = 0; counter <= kMaxAttempts; ++counter) {
    if (triedFolders_.empty() || triedFolders_.back() != dir) triedFolders_.push_back(dir);
    std::string candidate = fileName(dir, base, pid, tid, seconds, counter);
    int fd = open(candidate.c_str(), openFlags_, kFileMode);
    if (fd >= 0) {
      fd_ = fd;
      path_ = candidate;
      written_ = 0;
      return true;
    }
    // Only a taken name is worth another number; any other failure in the
    // temporary directory will not go away by retrying.
    if (counter > 0 && errno != EEXIST) break;
    dir = temp;
  }
  level_ = 0;
  return false;
}

bool Tracer::writeAll(const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd_, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written_ += n;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void Tracer::rollOver() {
  close(fd_);
  fd_ = -1;
  std::string backup = path_ + ".OLD";
  // Only a regular file is moved aside; whatever else stands at the name now
  // (a device, a FIFO) is left alone, and the exclusive open below refuses it.
  rollLogFile(path_.c_str(), backup.c_str());
  // If the name was taken meanwhile, later records are dropped rather than
  // written through whatever stands there.
  fd_ = open(path_.c_str(), openFlags_, kFileMode);
  written_ = 0;
}

bool Tracer::TraceMsg(short level, const char* file, long line, const char* format, ...) {
  if (level_ == 0 || level > level_ || fd_ < 0) return false;
  char message[kMaxMessage + 1];
  message[0] = '\0';
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
  }
  char record[kMaxRecord + 1];
  int n = snprintf(record, sizeof record,
                   "\n\n%s\nTime - %s\nFile - %s;  Line Number - %ld;\nLevel - %d\nMessage - %s\n",
                   kStars, localTimeText().c_str(), file != nullptr ? file : "", line,
                   static_cast<int>(level), message);
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n) < sizeof record ? static_cast<size_t>(n) : kMaxRecord;
  bool ok = writeAll(record, len);
  if (written_ > maxSize_) rollOver();
  return ok;
}

}  // namespace support
}  // namespace qmx
