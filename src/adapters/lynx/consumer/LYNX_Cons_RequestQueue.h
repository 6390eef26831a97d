// The consumer connection's request queue and its wake-up pipe. Sessions
// put() requests from their threads; the connection's channel thread takes
// them off in passes of bounded size.
//
// The pipe holds at most one byte: put() writes it when the queue goes from
// empty to non-empty, and a pass reads it back only when it leaves the queue
// empty. So the notifier keeps calling the channel thread back, one pass per
// turn of its loop, for as long as requests wait, and a pass that empties
// the queue quiets the pipe.
//
// Threads: put() and clear() on any thread; takePass() on the channel
// thread. The lock is held only while messages move and the pipe is read or
// written.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "events/Event/Message.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/Util/Pipe.h"

namespace qmx {
namespace sessionLayer {

class LYNX_Cons_RequestQueue {
 public:
  using MsgRef = support::SmartPtr<common::Message>;

  // Creates the pipe when it is not open; false when it cannot be made.
  bool open() { return pipe_.isCreated() || pipe_.create(); }
  bool isOpen() const { return pipe_.isCreated(); }
  int readFd() const { return pipe_.readFD(); }
  void close() {
    std::lock_guard<std::mutex> g(mutex_);
    pipe_.close();
  }

  // Queues `msg` (a counted reference) and wakes the reader on the step
  // from empty; a null message is not queued.
  void put(const MsgRef& msg) {
    if (msg.isNull()) return;
    std::lock_guard<std::mutex> g(mutex_);
    queue_.push_back(msg);
    if (queue_.size() == 1) {
      const char byte = '0';
      if (pipe_.write(&byte, 1) == 1) pipeDrained_ = false;
    }
  }

  // Moves the oldest `n` requests (fewer when fewer wait) to the end of
  // `out`; when the queue is then empty, reads the wake-up byte back (a
  // failed read is tried again by the next pass that empties it). Returns
  // the number still queued.
  size_t takePass(size_t n, std::vector<MsgRef>& out) {
    std::lock_guard<std::mutex> g(mutex_);
    for (size_t i = 0; i < n && !queue_.empty(); ++i) {
      out.push_back(queue_.front());
      queue_.pop_front();
    }
    if (!pipeDrained_ && queue_.empty()) {
      char byte;
      if (pipe_.read(&byte, 1) == 1) pipeDrained_ = true;
    }
    return queue_.size();
  }

  size_t size() {
    std::lock_guard<std::mutex> g(mutex_);
    return queue_.size();
  }
  // True while a wake-up byte is known to wait in the pipe.
  bool wakeupPending() {
    std::lock_guard<std::mutex> g(mutex_);
    return !pipeDrained_;
  }
  // Releases every queued request.
  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    queue_.clear();
  }

 private:
  support::Pipe pipe_;
  std::mutex mutex_;
  std::deque<MsgRef> queue_;
  bool pipeDrained_ = true;
};

}  // namespace sessionLayer
}  // namespace qmx
