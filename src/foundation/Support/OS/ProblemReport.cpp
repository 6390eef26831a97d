/*
 * Lays out a fatal problem report in a stack buffer, saves it to a newly created log file, copies
 * it to standard error and aborts. The entry point at the end drives the helpers: the text is
 * composed first, then a directory and an unused file name are found for it. The log is best
 * effort: if it cannot be created, written or closed, the report still goes to standard error,
 * without the line naming the log.
 */
#include "foundation/Support/OS/ProblemReport.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Support/OS/internal/ProblemReportParts.h"

namespace qmx {
namespace support {
namespace problem_report {

namespace {

constexpr const char* kApplication = "QMX";
constexpr unsigned kMaxNameTries = 1000;

// Appends to a fixed buffer, cutting what does not fit.
struct Appender {
  char* out;
  size_t size;
  size_t len = 0;

  // Stops one byte short of `size` to leave room for the terminator: size 8 keeps at most 7
  // characters. `size` must be at least 1.
  void add(const char* text) {
    while (*text && len + 1 < size) out[len++] = *text++;
    out[len] = '\0';
  }
};

// Writes all of `len` bytes; false on any failure.
bool writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No progress and no error: going round again could loop forever.
    if (n == 0) return false;
    data += n;
    len -= size_t(n);
  }
  return true;
}

}  // namespace

// Returns the length without the terminator, at most outSize - 1; the entry point relies on this
// when it appends to the buffer.
size_t compose(char* out, size_t outSize, const char* title, const char* problem, const char* file,
               int line, const char* detail, unsigned pid) {
  if (outSize == 0) return 0;
  Appender a{out, outSize};
  out[0] = '\0';
  char number[20];
  a.add(title ? title : "");
  a.add("\n\nApplication: ");
  a.add(kApplication);
  a.add("\nProcess Id: 0x");
  snprintf(number, sizeof number, "%X", pid);
  a.add(number);
  if (file) {
    a.add("\n\nFile: ");
    a.add(file);
  }
  if (line != 0) {
    snprintf(number, sizeof number, "%d", line);
    a.add("\nLine: ");
    a.add(number);
  }
  if (problem) {
    a.add("\n\nProblem:\n\t");
    a.add(problem);
    a.add("\n\t");
    a.add(detail ? detail : "");
  } else if (detail) {
    a.add("\n\nProblem:\n\t");
    a.add(detail);
  }
  return a.len;
}

// The result may point into `cwd` (kPathSize bytes), so that buffer must outlive it.
const char* directory(char* cwd) {
  const char* dir = getenv("TEMP");
  if (!dir) dir = getenv("TMP");
  if (!dir) dir = getcwd(cwd, kPathSize);
  if (!dir) dir = "/tmp";
  return dir;
}

int createFile(const char* dir, unsigned pid, const struct tm& when, char* path) {
  for (unsigned seq = 0; seq < kMaxNameTries; ++seq) {
    snprintf(path, kPathSize, "%s%c%s_%8.8X_%8.8X_%4.4d%2.2d%2.2d_%2.2d%2.2d%2.2d.log", dir, '/',
             kApplication, pid, seq, when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
             when.tm_hour, when.tm_min, when.tm_sec);
    // Exclusive create: a file or link planted under this name is never
    // opened, so the report cannot be redirected onto someone else's file.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd >= 0) return fd;
    if (errno == EINTR) {
      // Retries the same number. At 0 the unsigned value wraps and the loop's ++seq brings it back
      // to 0.
      --seq;
      continue;
    }
    // Only a taken name is worth another number.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace problem_report
}  // namespace support
}  // namespace qmx

extern "C" void __QMX_ProblemReport(const char* title, const char* problem, const char* file,
                                    int line, int, int, int, const char* format, ...) {
  using namespace qmx::support::problem_report;
  // Everything lives on this thread's stack: the heap may be what is broken.
  char detail[kDetailSize];
  char report[kReportSize];
  char cwd[kPathSize];
  char path[kPathSize];

  if (format) {
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
  }
  unsigned pid = unsigned(getpid());
  size_t len =
      compose(report, sizeof report, title, problem, file, line, format ? detail : nullptr, pid);

  time_t now = time(nullptr);
  struct tm when;
  localtime_r(&now, &when);
  int fd = createFile(directory(cwd), pid, when, path);
  if (fd >= 0) {
    bool ok = writeAll(fd, report, len) && writeAll(fd, "\n", 1);
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) ok = false;
    if (ok) {
      size_t room = sizeof report - len;
      int n = snprintf(report + len, room, "\n\nQMX internal failure log has been written to: %s",
                       path);
      // snprintf returns the length it wanted: with room 10, 9 fits, while 10 was cut and the
      // buffer is full.
      len = (n > 0 && size_t(n) < room) ? len + size_t(n) : sizeof report - 1;
    }
  }
  // Overwrites the terminator, which is fine because writeAll() goes by length.
  if (len + 1 < sizeof report) report[len++] = '\n';
  writeAll(STDERR_FILENO, report, len);
  abort();
}
