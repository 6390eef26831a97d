// Text utilities of the bus runtime: blank trimming, environment expansion,
// reverse character-set search, bounded number parsers that read numbers out
// of fields that are not NUL-terminated, a time-text parser and the host
// identifier. Character classes are those of the POSIX locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace qmx {
namespace nox {

// `dst` receives `src` without leading and trailing white space. `dst` must
// hold strlen(src) + 1 bytes. Returns 0.
int nox_strip_blanks(const char* src, char* dst);

// Copies `src` into `dst` (at most dstSize - 1 characters, always
// terminated when dstSize > 0), expanding "$$" to "$" and "$NAME" (the longest
// run of letters, digits and underscores) to the variable's value, or to
// nothing when it is unset or the name is longer than 1023 characters. A "$"
// followed by no name character is dropped. A null `src` counts as empty.
// Returns `dst` (null when `dst` is null). `*truncated`, when given, tells
// whether the expansion was cut to fit.
char* nox_strenv(char* dst, size_t dstSize, const char* src, bool* truncated = nullptr);

// The last position in `s` holding a character of `set`; null when either is
// empty or nothing matches.
char* nox_strrpbrk(const char* s, const char* set);

// Bounded parsers: read at most `length` characters (a NUL also ends the
// number), skipping leading tabs, newlines, carriage returns and blanks, one
// optional sign, and (nox_strntoux) a "0x"/"0X" prefix. `*end`, when given,
// receives the position after the last character used. On overflow errno is
// ERANGE, `*end` moves past the remaining digits and the type's limit is
// returned (for the unsigned parsers: 1 when the text had "-"). Unsigned
// parsers negate modulo 2^width for "-". The 32-bit forms are the runtime's
// `long` values.
int32_t nox_strntol(const char* text, unsigned long length, char** end);
uint32_t nox_strntoul(const char* text, unsigned long length, char** end);
uint32_t nox_strntoux(const char* text, unsigned long length, char** end);
int64_t nox_strntoll(const char* text, unsigned long length, char** end);
uint64_t nox_strntoull(const char* text, unsigned long length, char** end);

// The runtime's own time-text parser (named apart from the C library's
// strptime, whose rules differ). Walks `format`; returns the position in
// `text` after the last character parsed, stopping where an ordinary format
// character does not match. Fields the format does not set keep their values.
// Conversions: %% %A %a %B %b %h %D %x %C %c %H %k %I %l %M %S %R %T %r %X %p
// %Y %y %d %e %j %m; names are matched without regard to case and the text is
// never modified.
const char* nox_strptime(const char* text, const char* format, struct tm* tm);

// The host identifier as a number (the platform's host id read as decimal).
int nox_get_hostid();

}  // namespace nox
}  // namespace qmx
