// The host harness core: a small q process of our own, enough for the front.
//
// It defines the host functions of front/KdbHost.h over its own q objects,
// keeps a registry of every object so a leak, a second release or a use of
// a released object is reported instead of corrupting memory, interns
// symbols, plays the descriptors registered with sd1 in a poll loop on the
// calling thread, and stands in for the q functions the front calls (f,
// stt, rec, dis) by recording each call.
//
//   qmx::qhost::reset();                          // fresh host; this thread is its main thread
//   Value r = call(init, sym("x"));               // as q calls an entry point
//   runUntil([] { return countCalls("f") > 0; }, 2000);
//   for (const Call& c : calls()) ... format(c.args[0]) ...
//   EXPECT_TRUE(clean()) << faultReport();        // nothing leaked or released twice
//
// Host semantics kept as the real host keeps them:
// - r holds the reference count minus one: 0 is one owner. r0 of an object
//   with r == 0 frees it, and a general list releases its items.
// - k(0, name, args..., (K)0) consumes its arguments (they are released after
//   the call) and returns an object the caller owns: the function's result,
//   a generic null (type 101) or an error (type -128, text in s).
// - krr returns an error object the entry point hands back; error objects
//   belong to the host (r0 and r1 on them do nothing), as the host's do.
// - ks, ss intern; js takes a symbol ss interned; js and jk may move the list.
// - sd1(fd, cb) registers fd; the loop calls cb(fd) when fd is readable and
//   releases a non-null result. sd1 returns an int atom holding fd, which the
//   caller owns; a registration the host refuses (refuseRegistrations) closes
//   fd and returns (K)0.
// Every host function is meant for the host's main thread (the thread that
// last called reset(), or the first to use the host); a call from any other
// thread is reported as a fault. The registry is locked, so such a call is
// reported, not a race inside the harness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "front/KdbHost.h"

namespace qmx {
namespace qhost {

// q type numbers the harness makes beyond the front's own.
constexpr signed char kTypeBool = -1;
constexpr signed char kTypeChar = -10;
constexpr signed char kTypeLong = -7;
constexpr signed char kTypeFloat = -9;
constexpr signed char kTypeNull = 101;

// ---- objects and their registry

// Forgets every call, registration, fake function body and fault, frees
// every object (leaks left are forgotten, not reported), and makes the
// calling thread the host's main thread.
void reset();

// Freed blocks kept back (marked freed, not given to a new object) so that a
// second release or a stale use is recognised: the last 65,536 frees by
// default, at most that many; each object is a block of malloc's own, of
// its size. 0 makes objects as q does, for a benchmark: blocks of
// power-of-two sizes from memory the host maps in large chunks, each freed
// block kept at once for the next object of its size, so that a warm host
// makes no system call for memory. Empties what is kept.
void setQuarantine(size_t blocks);
// The bytes of freed blocks kept for later objects (the host's own memory,
// as q keeps what it freed); reset() gives them back.
size_t storedBytes();

// Objects alive now (errors and interned symbols excluded).
size_t liveObjects();
// True when no fault was recorded and no object is alive.
bool clean();
// Faults recorded so far and objects alive now, one per line; empty when clean.
std::string faultReport();
// Faults recorded so far (not counting live objects).
size_t faultCount();

// A deep copy of a q object, for checks after the object is gone.
struct Value {
  signed char type = kTypeNull;
  long long j = 0;           // int, long and boolean atoms
  double f = 0;              // float atoms
  std::string text;          // symbol atom, error text, char vector or char atom
  std::vector<Value> items;  // general list items; symbol list items (as -11 values);
                             // other vectors' items as atoms of their type
  bool isError() const { return type == KQ_ERROR; }
  bool isNull() const { return type == kTypeNull; }
};
// (K)0 gives the generic null.
Value valueOf(K x);
// q's own text of a value: `a, `a`b, ,`a, 0#`, "ab\n", 5i, 5, 1.5, (`a;"x"), (), ::, 'text
std::string format(const Value& v);
std::string format(K x);

// Convenience makers (new objects, one owner).
K sym(const char* text);
K syms(std::initializer_list<const char*> texts);
K chars(const std::string& bytes);
K intAtom(int value);
// Parses a q literal: `a  `a`b  `  ,`a  0#`  `$()  "text" (one character:
// a char atom)  5i  5  5j  5h  1.5  1f  1b  ::  ()  (x;y;...) (a list of
// atoms of one type becomes a vector, as in q). nullptr with *error set when
// the text is not one of these.
K parse(const std::string& text, std::string* error);

// ---- the q functions the front calls

struct Call {
  std::string name;  // the function's name, without "[]"
  std::vector<Value> args;
};
// Calls of defined functions, in order (also refused calls of undefined
// ones, which return an error). Recording keeps deep copies; turn it off for
// long runs: the counters below still count.
const std::vector<Call>& calls();
void clearCalls();
void setRecording(bool on);
// Calls of `name` since reset(), recorded or not.
size_t countCalls(const std::string& name);
// Records delivered to f since reset(): the length of f's last argument.
size_t countRecords();

// An undefined function's calls return the error `name (its name as text).
void setDefined(const std::string& name, bool defined);
// A body for `name`: called with the arguments (borrowed; the host releases
// them after) and returns an object the caller of k will own: make one (for
// example with ki or krr), or return (K)0 for the generic null.
using Body = std::function<K(const std::vector<K>& args)>;
void setFunction(const std::string& name, Body body);
// Called for every call of a q function with its name and its arguments
// (borrowed), before the body runs; the program prints from here.
using Observer = std::function<void(const std::string& name, const std::vector<K>& args)>;
void setObserver(Observer observer);

// ---- the descriptor loop

// One poll of the registered descriptors (and `extraFd` when >= 0) for up
// to timeoutMs; calls the callback of each readable one. Returns the number
// of callbacks made; *extraReady tells whether extraFd was readable.
int pollOnce(int timeoutMs, int extraFd = -1, bool* extraReady = nullptr);
// Plays the loop for `ms` milliseconds.
void runFor(int ms);
// Plays the loop until done() is true (checked after each pass) or
// timeoutMs passes; returns done().
bool runUntil(const std::function<bool()>& done, int timeoutMs);
size_t registrations();
// The next `count` calls of sd1 are refused as the host refuses one: the
// descriptor is closed and (K)0 returned. reset() ends it.
void refuseRegistrations(int count);
// Callbacks made, and the longest time one of them took, since reset().
size_t callbacksMade();
int64_t longestCallbackNs();
// The longest callback since the last call of this (or reset()), and a new
// count from now: a phase's longest, measured as longestCallbackNs() is,
// with no reading of the host's own beyond the clock at each end.
int64_t takeLongestCallbackNs();
// Per callback: its whole time and the part spent inside the q functions it
// called (their bodies and the release of their arguments: q's own time);
// the rest is the library's. In wall time, and in the host thread's CPU
// time (which leaves out the time the thread waited for a processor). Kept
// while recording is on, for the first 1,000,000 callbacks. Where the wall
// time went beyond the CPU time shows in the host thread's context switches
// over the whole callback: voluntary ones (it waited for a lock or the
// kernel) and involuntary ones (the scheduler gave its processor to another
// thread); its minor page faults show memory touched for the first time.
// The time the thread was ready to run but waited for a processor (the
// scheduler's run-queue wait, where the kernel keeps it; 0 elsewhere) is
// kept for the whole callback and for its calls into q, so the library's
// wall time less that wait is what the library took with a processor of its
// own. Its major page faults (memory read back from a file or swap) and
// its start on the steady clock (to find it in a system trace) are kept
// too. CPU time can hold time the thread ran none of its own code: on a
// virtual machine, while the host ran something else (the processor's
// steal time, where the kernel keeps it, at the resolution of its clock
// ticks: 10 ms at 100 Hz), or interrupts. The context switches and page
// faults inside q functions tell the library's from q's; the items of the lists handed to
// q (f's records) say how much work the callback did. The time outside q
// before the callback's last call into q (for the front: the consume loop
// gathering the records, before f) shows how far that loop ran. Its steps
// show where the time went inside it: the clock is read at every 8th q
// vector the library makes (for the front, a record each) and at each call
// into q, and the longest step between two readings outside q is kept,
// with the sum of the steps over 1 ms: making 8 records takes microseconds,
// so a long step is the thread off its processor (a preemption, counted in
// the wait), a stall charged to it as CPU time, or one costly event.
struct CallbackTime {
  int64_t totalNs = 0;
  int64_t inQNs = 0;
  int64_t totalCpuNs = 0;
  int64_t inQCpuNs = 0;
  int64_t minorFaults = 0;
  int64_t voluntarySwitches = 0;
  int64_t involuntarySwitches = 0;
  int64_t runQueueWaitNs = 0;
  int64_t inQRunQueueWaitNs = 0;
  int64_t majorFaults = 0;
  int64_t startNs = 0;
  int64_t inQVoluntarySwitches = 0;
  int64_t inQInvoluntarySwitches = 0;
  int64_t inQMinorFaults = 0;
  int64_t stealNs = 0;  // of the processor the callback began on
  int64_t recordsToQ = 0;
  int cpu = -1;               // the processor it began on
  int64_t beforeLastQNs = 0;  // 0 when it made no call into q
  int64_t beforeLastQCpuNs = 0;
  int64_t longestStepNs = 0;
  int64_t slowStepsNs = 0;
};
void recordCallbackTimes(bool on);
std::vector<CallbackTime> takeCallbackTimes();

// ---- entry points

// Calls an entry point as q does: the arguments stay the host's (released
// after the call), the result is taken (copied, then released). A null
// result is the generic null.
Value call(K (*fn)(K), K x);
Value call(K (*fn)(K, K), K s, K x);

}  // namespace qhost
}  // namespace qmx
