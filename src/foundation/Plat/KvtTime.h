// Clock functions of the utility library.
//
// All of them read the monotonic clock (arbitrary origin, never adjusted)
// through qmx::support::Clock, so a test that installs a test clock moves
// them too. Each costs one clock read and at most one 64-bit division; none
// allocates or locks, because the event loops call them on every pass.
#pragma once

#include <cstdint>

// The monotonic clock in nanoseconds, microseconds and milliseconds (signed
// divisions that truncate).
int64_t kvt_gettime_nano();
int64_t kvt_gettime_micro();
int64_t kvt_gettime_milli();

// The clock in ticks; one tick is one nanosecond.
int64_t kvt_getticks();
double kvt_getticks_per_nano();   // 1.0
double kvt_getticks_per_micro();  // 1000.0
double kvt_getticks_per_milli();  // 1000000.0

// Time since the first call of the same function, in its own unit. The first
// call returns 0. The three functions keep separate bases. Concurrent first
// calls agree on one base.
int64_t kvt_getreltime_nano();
int64_t kvt_getreltime_micro();
int64_t kvt_getreltime_milli();
