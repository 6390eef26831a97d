// Wakes the host's main thread when events wait in the front's queue: the
// queue calls notify() on the putting thread, which writes one byte into the
// front's wake-up pipe; the host's loop sees the pipe readable and calls the
// front's read callback, which dispatches the queue.
//
// Two ways to wake:
//   PerEvent     one byte for every event put (the pipe may fill; a failed
//                write is ignored, since the read callback drains the queue
//                whatever the count of bytes);
//   FirstEvent   one byte when the queue goes from drained to non-empty: a
//                flag is set by the byte's writer and cleared by the host
//                thread (rearm()) after it read the pipe and before it
//                dispatches, so an event put after the clear writes a new
//                byte and an event put before it is found by that dispatch.
// The front uses FirstEvent: the per-event byte costs a system call per
// update on the producing thread and a read on the host thread.
//
// Threads: notify() from any thread (with the queue's lock held: it only
// writes the byte); the rest on the host thread. The descriptor is the
// pipe's write end, non-blocking; the client does not own it.
#pragma once

#include <atomic>
#include <cstdint>

#include "events/Event/EventQueue.h"

namespace qmx {
namespace front {

class KdbNotificationClient : public common::DispatchableNotificationClient {
 public:
  enum class WakeMode { PerEvent, FirstEvent };

  explicit KdbNotificationClient(WakeMode mode = WakeMode::FirstEvent) : mode_(mode) {}
  ~KdbNotificationClient() override;

  // The pipe's write end; -1 writes nothing.
  void setDescriptor(int fd) { fd_.store(fd, std::memory_order_release); }
  WakeMode mode() const { return mode_; }

  void notify(common::Dispatchable& dispatchable, void* closure) override;
  // Host thread, after the pipe was read and before the queue is
  // dispatched: the next event put wakes the host again.
  void rearm();
  // Host thread: events were left in the queue; makes sure the pipe is
  // readable so the host calls the read callback again.
  void wakeAgain();

  // Bytes written so far (for measurements).
  uint64_t bytesWritten() const { return written_.load(std::memory_order_relaxed); }

 private:
  // True when a byte went out or the pipe is full (readable either way).
  bool writeByte();

  const WakeMode mode_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> pending_{false};
  std::atomic<uint64_t> written_{0};
};

}  // namespace front
}  // namespace qmx
