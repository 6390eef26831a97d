/*
 * Prints one diagnostic line, with "(null)" standing in for a missing text, then aborts.
 */
#include "foundation/Plat/KvtFail.h"

#include <cstdio>
#include <cstdlib>

void kvtfail(const char* message, const char* file, int line) {
  std::fprintf(stderr, "Fatal Error: %s (file %s, line %d)\n", message ? message : "(null)",
               file ? file : "(null)", line);
  std::fflush(stderr);
  std::abort();
}
