// What the harness core's sources share: the registry of objects and the
// checks every host function makes. Not for the harness's users.
#pragma once

#include <string>

#include "qhost/QHost.h"

namespace qmx {
namespace qhost {
namespace detail {

// Records a fault (counted; the first ones kept as text).
void fault(const std::string& text);
// Reports a call of host function `fn` made off the host's main thread.
void checkThread(const char* fn);
// True for an object the registry knows alive (or an error object).
bool isLive(K x);
// Releases one reference (r0 without the thread check), naming `who` in a fault.
void release(K x, const char* who);
// A new generic null, one owner.
K newNull();
// The host's error object for `text` (interned; r0 and r1 do nothing to it).
K errorObject(const char* text);
// Vectors of type t with n elements (zeroed), one owner; nullptr for a type
// the harness does not keep.
K newVector(int t, long long n);
K newAtom(signed char t);
// Element size of vector type t, 0 when unknown.
size_t elementSize(int t);
// Clears the function table and counters (called by reset()).
void resetFunctions();
void resetLoop();
// The callback under way is timed (recordCallbackTimes() was on when it
// began): only then are q calls timed, so untimed ones make no system call
// of the harness's own.
bool callbackTimed();
// What one call of a q function took (the body and the release of its
// arguments), added to what the current callback spent in q.
struct TimeInQ {
  int64_t ns = 0;
  int64_t cpuNs = 0;
  int64_t runQueueWaitNs = 0;
  int64_t voluntarySwitches = 0;
  int64_t involuntarySwitches = 0;
  int64_t minorFaults = 0;
  int64_t items = 0;  // of the call's last argument, a list
  // Its start on the steady clock and on the thread's CPU clock.
  int64_t startNs = 0;
  int64_t cpuStartNs = 0;
};
void addTimeInQ(const TimeInQ& t);
// Time the calling thread has waited for a processor (ns; 0 where the
// kernel does not keep it).
int64_t threadRunQueueWaitNs();
// CPU time of the calling thread (ns).
int64_t threadCpuNs();
// The steady clock (ns), the clock of CallbackTime::startNs.
int64_t steadyNs();
// A q vector was made: in a timed callback, every 8th reads the clock and
// keeps the longest time the library took for 8 (see CallbackTime).
void noteVectorMade();
// A call into q begins (the library's step ends there) or ends (a step
// begins); no step spans q's own time.
void noteQCallBegins();
void noteQCallEnds(int64_t now);
// The calling thread's context switches, voluntary (it slept: a lock, a
// page, the kernel) and involuntary (the scheduler took its processor), and
// its minor page faults.
struct Usage {
  int64_t voluntary = 0;
  int64_t involuntary = 0;
  int64_t minorFaults = 0;
};
Usage threadUsage();
// Steal time of processor `cpu` (ns, in the kernel's clock ticks): time the
// hypervisor gave the virtual processor's host to something else while it
// had work; 0 where the kernel keeps none.
int64_t cpuStealNs(int cpu);

}  // namespace detail
}  // namespace qhost
}  // namespace qmx
