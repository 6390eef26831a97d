// Opening a file the system reads (configuration, dictionaries, message and
// route files) only when it is a regular file.
//
// A FIFO with no writer blocks a plain open until one appears; a FIFO or a
// device (/dev/zero) never ends; a directory opens for reading on Linux and
// reads as empty. Start-up runs on the host's main thread, so each of these
// would freeze or quietly misconfigure it. The open below never waits and
// hands back a descriptor only for a regular file.
#pragma once

#include <cstdio>

namespace qmx {
namespace support {

// Opens `path` read-only (close-on-exec, blocking reads) when it names a
// regular file. -1 with errno otherwise: the open's own error (ENOENT,
// EACCES, ELOOP...), EISDIR for a directory, EINVAL for anything else that
// is not a regular file (FIFO, device, socket).
int openRegularFile(const char* path);

// The same as a stream; `mode` is "r" or "rb". Null with errno as above.
std::FILE* fopenRegularFile(const char* path, const char* mode = "r");

// Words for the failure left in errno by the two calls above: "is a
// directory", "not a regular file", or the system's text for the error.
const char* regularFileError(int err);

}  // namespace support
}  // namespace qmx
