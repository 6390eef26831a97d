// Fatal end of the utility library's internal consistency checks.
#pragma once

// Writes "Fatal Error: <message> (file <file>, line <line>)\n" to standard
// error and aborts the process without clean-up. Never returns. Only for
// broken invariants, never for outside input.
[[noreturn]] void kvtfail(const char* message, const char* file, int line);
