// Opening and rolling over a log file that the system writes by name
// (application log, bus runtime log, trace files).
//
// A user may point a log at something that is not a regular file: /dev/null
// to silence it, a FIFO read by another program, a socket. Such a path is
// written as it is. A roll-over never renames, removes, replaces or
// truncates it, nor a link or anything other than a regular file at the
// backup name: run as root, moving /dev/null aside and creating a file in its
// place would break the device for the whole machine.
//
// Every open here never follows a link at the path, creates no file wider
// than the mode given (0644 by the callers) and never waits: a FIFO with no
// reader fails at once with ENXIO instead of holding the calling thread (the
// host's main thread at start-up) until a reader comes. Once open, the
// descriptor blocks on writes like any other, so a line is written whole,
// unless the caller asks to keep a device or FIFO non-blocking: a reader that
// stops reading then never holds the writer (see writeLogNonBlocking).
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace qmx {
namespace support {

// True when `path` names something that is neither absent, a regular file
// nor a symbolic link (a device, a FIFO, a socket, a directory), as the
// entry itself says: a link is not followed.
bool isSpecialLogPath(const char* path);

// Opens `path` for writing (O_WRONLY or O_RDWR in `flags`, with O_CREAT,
// O_APPEND as the caller wants), never through a link, close-on-exec and
// without waiting. O_TRUNC in `flags` empties a regular file only; anything
// else is opened as it is. O_NONBLOCK in `flags` leaves a device, FIFO or
// socket non-blocking once open; a regular file always blocks. -1 with errno
// on failure (ENXIO: a FIFO with no reader).
int openLogFile(const char* path, int flags, mode_t mode);

// Writes `data` to a non-blocking log descriptor (a device or FIFO opened
// with O_NONBLOCK) and returns how many bytes went: all of them, or fewer
// when the descriptor took nothing for `waitMs` milliseconds (0: no wait) or
// its reader has gone. Never raises SIGPIPE, whatever the process does with
// it. -1 with errno on any other error. A write of at most PIPE_BUF bytes to
// a FIFO goes whole or not at all.
ssize_t writeLogNonBlocking(int fd, const char* data, size_t length, int waitMs);

// Moves the log file at `path` to `backup` the way every roll-over does:
// an older backup (a regular file) is removed, then the log is renamed to
// the backup name. When `path` or `backup` names anything but a regular file
// (a link, a device, a FIFO, a socket) nothing at all is touched and false
// is returned with errno EINVAL. False with
// errno ENOENT when there is no log to move (the older backup is removed all
// the same), or with the error of the rename.
bool rollLogFile(const char* path, const char* backup);

// Removes `path` when it names a regular file; anything else stays.
// True when something was removed.
bool removeLogFile(const char* path);

}  // namespace support
}  // namespace qmx
