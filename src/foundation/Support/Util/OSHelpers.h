// Text and file-system chores shared by the configuration layer, the loggers,
// the session layer and the adapters: tokenisers, the login name, path
// expansion and canonical form, directory creation, placeholders in file names
// and the process name.
//
// They work on caller-supplied buffers and report failure only through their
// result or an empty output; nothing is thrown. Every copy into a caller's
// buffer is bounded by its size: a path that does not fit gives an empty
// output, never a cut or overflowing one. Paths use '/' as separator; where a
// path is split into levels, '\' counts as one too.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

namespace qmx {
namespace support {

// Size of the path buffers the callers provide.
constexpr size_t QMX_PATH_BUFFER = 1024;
// Longest path that QMX_WriteDirectory and QMX_CreateDirectory create (plus one).
constexpr size_t QMX_MAX_DIRECTORY = 500;

// Re-entrant tokenisers: the token at `text` after skipping delimiters, or
// null. The delimiter after the token is overwritten with NUL and `next`
// points behind it (null when the text ended); pass `next` as the following
// call's text.
char* QMX_STRTOK(char* text, const char* delimiters, char*& next);
wchar_t* QMX_WCSTOK(wchar_t* text, const wchar_t* delimiters, wchar_t*& next);

// The login name of the process's effective user, when it fits `size`
// (with its terminator). False, with an empty buffer, otherwise.
bool QMX_GetDefaultUserName(char* buffer, unsigned size);

// Creates every level of a directory path of 1 to 499 characters (mode 0755
// less the umask; levels that exist or cannot be made are passed over). False
// for an empty or longer path.
bool QMX_WriteDirectory(const char* path);

// True unless the name holds one of '"', '*', ':', '<', '>', '?', '|'.
bool QMX_checkValidName(const char* name);

// The directory for `file` from the directory list in environment variable
// `name`: the first entry (split at blank, ':', newline, tab, CR) whose entry
// + file is readable, else the whole value. Empty when the variable is not
// set or the result does not fit `outSize`.
void QMX_getEnvironment(const char* name, const char* file, char* out,
                        size_t outSize = QMX_PATH_BUFFER);

// The absolute, canonical form of `path`: blanks dropped, `$NAME` replaced by
// the variable's directory list entry under which the rest of the path is
// readable, relative paths prefixed with the working directory, "/./" and
// "dir/../" removed. Empty when the path is empty, its expansion exceeds 2047
// characters or the result does not fit `outSize`.
void QMX_getFullPath(const char* path, char* out, size_t outSize = QMX_PATH_BUFFER);

// Makes sure the directory of file path `path` exists and is writable, and
// gives back the file's full path in `out` (empty when it cannot, when the
// directory part is no directory, such as a regular file, when it does not
// fit outSize, or when it names a directory, an existing one or any name
// ending in '/': nothing is made for such a name). With `expand`, the
// placeholders {A} {P} {T} are expanded first. Always 1; outSize 0 never
// writes `out`.
unsigned QMX_CreateDirectory(const char* path, char* out, unsigned outSize, bool expand);

// Expands {A}/{a} (process name), {P}/{p} (process id) and {T}/{t} (seconds
// since the epoch) within `count` characters from index `start` of `text`, a
// new[] array of `capacity` bytes. A longer result moves the text to a larger
// new[] array (the old one is deleted, `text` and `capacity` updated).
void QMX_SearchAndReplace(unsigned start, unsigned count, char*& text, unsigned& capacity);

// `src` with its placeholders expanded, when `size` is at least its length
// plus 25 and the result fits; empty otherwise.
void QMX_FormatOptionString(const char* src, char* dst, unsigned size);

// The executable's name as the kernel reports it for this process (at most
// 15 characters); empty when unreadable or when it does not fit `size`.
void QMX_GetProcessName(char* dst, unsigned size);

// Size of the file in bytes, or -1 when it cannot be opened.
int64_t QMX_GetFileSize(const char* path);

// QMX_getFullPath of `path` into `dst` when it is not empty and fits `size`;
// `dst` is left unchanged otherwise.
void QMX_GetFullFromPath(const char* path, char* dst, unsigned size);

}  // namespace support
}  // namespace qmx
