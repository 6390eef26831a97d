// A small event manager for the bus client's tests: the nine operations over
// poll, one-shot timers read from the process clock (a test clock when one
// is installed), and signals raised by hand.
//
//   qmx::test::QzEventLoop loop;
//   qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", daemon);
//   loop.runUntil([&] { return done; });
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bus/client/qz.h"

namespace qmx {
namespace test {

class QzEventLoop {
 public:
  QzEventLoop() = default;
  QzEventLoop(const QzEventLoop&) = delete;
  QzEventLoop& operator=(const QzEventLoop&) = delete;

  qzevm_Manager* manager() { return reinterpret_cast<qzevm_Manager*>(this); }
  static const qzevm_Ops* ops();

  // One turn: waits up to `waitMs` of real time for a descriptor, calls the
  // callbacks of ready descriptors, then of due timers.
  void runOnce(int waitMs = 10);
  // Turns until `cond` holds (true) or `limitMs` of real time pass (false).
  bool runUntil(const std::function<bool()>& cond, int limitMs = 5000);
  // Calls the callbacks registered for `sig`.
  void raise(int sig);

  // What the library asked of the manager.
  int liveIo() const;
  int liveIo(int fd, int condition) const;
  int liveTimers() const;
  int addIoCalls = 0;
  int removeIoCalls = 0;
  int addTimerCalls = 0;
  int resetTimerCalls = 0;
  int removeTimerCalls = 0;
  // Add I/O with the write condition answers 9 (not supported).
  bool refuseWriteReadiness = false;
  // Add timer answers 1.
  bool refuseTimers = false;

 private:
  struct Io {
    intptr_t id;
    int fd;
    int condition;
    qzevm_Callback cb;
    void* closure;
    bool live;
  };
  struct Timer {
    intptr_t id;
    int64_t dueNs;
    qzevm_Callback cb;
    void* closure;
    bool live;
  };
  struct Sig {
    intptr_t id;
    int sig;
    qzevm_Callback cb;
    void* closure;
    bool live;
  };
  static int addTimer(qzevm_Manager*, qzevm_LowId*, uint32_t, qzevm_Callback, void*);
  static int resetTimer(qzevm_Manager*, qzevm_LowId, uint32_t);
  static int removeTimer(qzevm_Manager*, qzevm_LowId);
  static int addIo(qzevm_Manager*, qzevm_LowId*, int, int, qzevm_Callback, void*);
  static int removeIo(qzevm_Manager*, qzevm_LowId);
  static int addSignal(qzevm_Manager*, qzevm_LowId*, int, qzevm_Callback, void*);
  static int removeSignal(qzevm_Manager*, qzevm_LowId);
  static QzEventLoop* self(qzevm_Manager* m) { return reinterpret_cast<QzEventLoop*>(m); }

  std::vector<Io> ios_;
  std::vector<Timer> timers_;
  std::vector<Sig> sigs_;
  intptr_t nextId_ = 1;
};

}  // namespace test
}  // namespace qmx
