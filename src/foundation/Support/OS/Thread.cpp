#include "foundation/Support/OS/Thread.h"

#include <cxxabi.h>
#include <sched.h>
#include <time.h>

#include <cstring>

#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "foundation/Support/OS/ThreadId.h"
#include "foundation/Support/OS/ThreadNice.h"

namespace qmx {
namespace support {

Thread::Thread(const char* name) : name_(name) {}

Thread::~Thread() = default;

bool Thread::start() {
  started_.store(true, std::memory_order_release);
  if (pthread_create(&handle_, nullptr, &Thread::startWrapper, this) != 0) {
    started_.store(false, std::memory_order_release);
    return false;
  }
  joinable_ = true;
  return true;
}

bool Thread::join() {
  if (!joinable_) return false;
  joinable_ = false;
  return pthread_join(handle_, nullptr) == 0;
}

void Thread::yield() { sched_yield(); }

uint32_t Thread::currentThreadId() { return currentThreadId32(); }

void Thread::Sleep(uint32_t milliseconds) {
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = long(milliseconds % 1000) * 1000000;
  nanosleep(&ts, nullptr);
}

void Thread::Exit() {
  privateThreadStop();
  pthread_exit(nullptr);
}

bool Thread::isInitialized() {
  Guard<ConditionVariable> g(initCond_);
  return initialised_;
}

bool Thread::waitOnInitialized(int32_t milliseconds) {
  Guard<ConditionVariable> g(initCond_);
  if (initialised_) return true;
  if (milliseconds < 0) {
    // Loop on our own flag: the variable's "signalled" flag can be cleared by
    // a later waiter before this one re-takes the mutex.
    while (!initialised_) initCond_.wait();
  } else {
    initCond_.wait(0, milliseconds);
  }
  return initialised_;
}

void Thread::setInitialized() {
  Guard<ConditionVariable> g(initCond_);
  initialised_ = true;
  initCond_.broadcast();  // every waiter, however many
}

void Thread::shutdownRequest() { shutdownRequested_.store(true, std::memory_order_release); }

void Thread::privateThreadInit() { runBegun_.store(true, std::memory_order_release); }

void Thread::privateThreadStop() { started_.store(false, std::memory_order_release); }

// The forced-unwind handler binds a reference to an object the runtime does
// not materialise; the sanitizer's null-reference check would flag it.
__attribute__((no_sanitize("null"))) void* Thread::startWrapper(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  applyBackgroundNice();
  self->threadId_.store(currentThreadId32(), std::memory_order_release);
  // The system shows the thread by this name too (ps, top, perf), cut to
  // the 15 bytes it keeps.
  if (self->name_ != nullptr && self->name_[0] != '\0') {
    char shown[16] = {};
    std::strncpy(shown, self->name_, sizeof shown - 1);
    pthread_setname_np(pthread_self(), shown);
  }
  try {
    self->privateThreadInit();
    self->runThread();
    self->privateThreadStop();
  } catch (abi::__forced_unwind&) {
    // pthread_exit (Exit()) or cancellation unwinding the thread: let it go on.
    throw;
  } catch (...) {
    __QMX_ProblemReport("QMX Internal failure", "Unhandled exception caught",
                        qmxSourcePath(__FILE__), __LINE__, 1, 1, 0, nullptr);
  }
  return nullptr;
}

}  // namespace support
}  // namespace qmx
