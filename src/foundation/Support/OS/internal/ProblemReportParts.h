// The steps of a problem report, exposed so tests can check them without
// ending the process. Nothing here allocates: every buffer is the caller's.
#pragma once

#include <stddef.h>
#include <time.h>

namespace qmx {
namespace support {
namespace problem_report {

constexpr size_t kReportSize = 40960;  // report text, with its NUL
constexpr size_t kDetailSize = 512;    // formatted detail, with its NUL
constexpr size_t kPathSize = 260;      // report path and working directory

// Composes the report text into `out` (cut to outSize - 1 characters);
// returns its length. `detail` is null when the check gave no format.
size_t compose(char* out, size_t outSize, const char* title, const char* problem, const char* file,
               int line, const char* detail, unsigned pid);

// The directory of the report: $TEMP, else $TMP, else the working directory
// (read into `cwd`, kPathSize bytes), else "/tmp".
const char* directory(char* cwd);

// Creates a fresh report file in `dir` for process `pid` at local time
// `when`, exclusively and without following links, mode 0444. The first name
// tried has sequence number 0; a name that already exists (file or link) is
// never opened: the next number is tried instead, up to a limit. Returns the
// descriptor (path in `path`, kPathSize bytes), or -1.
int createFile(const char* dir, unsigned pid, const struct tm& when, char* path);

}  // namespace problem_report
}  // namespace support
}  // namespace qmx
