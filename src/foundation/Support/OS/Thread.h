// Base of every toolkit thread: start, join, sleep, and an initialisation
// hand-shake by which the creator waits until the new thread has finished
// its own set-up.
//
//   class Worker : public Thread {
//     void runThread() override {
//       ... set up ...
//       setInitialized();
//       while (!isShutdownRequested()) { ... }
//     }
//   };
//   Worker w("worker");
//   w.start();
//   w.waitOnInitialized(-1);
//   ...
//   w.shutdownRequest();
//   w.join();
//
// An exception that escapes the body ends the process with a problem report
// ("Unhandled exception caught"). Exit() and thread cancellation unwind the
// body normally and are not reported. The destructor neither stops nor joins
// the thread: the owner does both first.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "foundation/Support/OS/ConditionVariable.h"

namespace qmx {
namespace support {

class Thread {
 public:
  // `name` is stored, not copied: the caller keeps it alive.
  explicit Thread(const char* name);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Creates the thread (joinable, default attributes). False when creation
  // fails; nothing is reported then.
  bool start();
  // Waits for the thread to end. False when it was never started, has been
  // joined already, or the join fails.
  bool join();

  static void yield();
  // The calling thread's 32-bit id (the one Mutex records as owner); never 0.
  static uint32_t currentThreadId();
  // Sleeps once; a signal ends the sleep early and it is not resumed.
  static void Sleep(uint32_t milliseconds);

  // Called on the thread itself: runs privateThreadStop(), then ends the
  // calling thread.
  [[noreturn]] void Exit();

  bool isInitialized();
  // True as soon as the thread has called setInitialized(). -1 (or any
  // negative value) waits without limit; otherwise one wait of at most
  // `milliseconds` (0 waits 20 ms), after which the flag decides.
  bool waitOnInitialized(int32_t milliseconds);
  // Marks the thread initialised and wakes every waiter.
  void setInitialized();

  virtual void shutdownRequest();
  bool isShutdownRequested() const { return shutdownRequested_.load(std::memory_order_acquire); }

  // The id the thread has as currentThreadId(), once it runs; 0 before.
  uint32_t threadId() const { return threadId_.load(std::memory_order_acquire); }
  // For join and signals; meaningful after a successful start().
  pthread_t nativeHandle() const { return handle_; }
  const char* name() const { return name_; }
  bool isStarted() const { return started_.load(std::memory_order_acquire); }
  bool hasRunBegun() const { return runBegun_.load(std::memory_order_acquire); }

  // The entry function handed to the POSIX thread; `arg` is the Thread.
  static void* startWrapper(void* arg);

 protected:
  virtual void runThread() = 0;
  // Sets "run begun". Overrides call the base.
  virtual void privateThreadInit();
  // Clears "started". Overrides call the base first, then add end-of-run work.
  virtual void privateThreadStop();

 private:
  pthread_t handle_{};
  bool joinable_ = false;
  std::atomic<uint32_t> threadId_{0};
  const char* name_;
  std::atomic<bool> started_{false};
  std::atomic<bool> runBegun_{false};
  std::atomic<bool> shutdownRequested_{false};
  bool initialised_ = false;  // guarded by initCond_
  ConditionVariable initCond_;
};

}  // namespace support
}  // namespace qmx
