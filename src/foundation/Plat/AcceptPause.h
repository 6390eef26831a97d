// What a listening server does when accept() fails for want of descriptors
// or memory.
//
// Such a failure leaves the connection waiting and the listener readable:
// a server that tries again at once spins through its loop, and one that
// logs each try floods its log. Instead it leaves its listener unwatched for
// a short pause (its clients are served meanwhile; a client that closes
// frees a descriptor for the next try), tries again after it, and tells of
// the shortage once when it starts and once when it ends (when the clients
// that waited have been taken), with the count of failed tries.
//
// Not thread-safe: each listener's loop keeps its own.
#pragma once

#include <cstdint>
#include <string>

namespace qmx {
namespace support {

// Whether accept()'s error `err` means the process or the system is out of
// descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM).
bool acceptLacksResources(int err);

class AcceptPause {
 public:
  static constexpr int kDefaultPauseMs = 200;

  explicit AcceptPause(int pauseMs = kDefaultPauseMs) : pauseMs_(pauseMs > 0 ? pauseMs : 1) {}

  // Records a failed accept() with error `err` at `nowMs`. True when the
  // failure is for want of resources: the listener is then left unwatched
  // until resumeAtMs(). A shortage that starts here has startedNow() set.
  // Any other error changes nothing.
  bool failed(int err, int64_t nowMs);
  // Whether the failure just recorded began a shortage (the one to tell of).
  bool startedNow() const { return failures_ == 1; }
  // Records a client taken from `listenFd`. A shortage goes on until its
  // listener has nobody left waiting (a freed descriptor or two let some in
  // while the rest still fail): the failed tries of the shortage that ends
  // here, 0 when none does.
  unsigned long accepted(int listenFd);
  // Records that nobody is left waiting (accept() found none): the failed
  // tries of the shortage that ends here, 0 when there was none.
  unsigned long drained();

  // Whether the listener is to be left unwatched at `nowMs`.
  bool paused(int64_t nowMs) const { return failures_ > 0 && nowMs < resumeAtMs_; }
  // Milliseconds left of the pause at `nowMs` (0 when not paused).
  int pauseLeftMs(int64_t nowMs) const;
  int64_t resumeAtMs() const { return resumeAtMs_; }
  // Failed tries of the shortage under way (0: none).
  unsigned long failures() const { return failures_; }
  int pauseMs() const { return pauseMs_; }

  // For a server that tells of a shortage in a line of text. After a failed
  // accept() with `err` at `nowMs`: the start line of a shortage that starts
  // here (startText(what, err)), the end line of one that ends because
  // nobody waits any more (EAGAIN), "" otherwise.
  std::string lineForFailure(int err, int64_t nowMs, const std::string& what);
  // After a client taken from `listenFd`: the end line of a shortage that
  // ends here, "" otherwise.
  std::string lineForAccepted(int listenFd);

  // "<what> failed for want of descriptors (<error text>); not accepting for
  // <pause> ms at a time until one frees": the line that tells of a start.
  std::string startText(const std::string& what, int err) const;
  // "accept failed <n> times for want of descriptors": the line that tells
  // of an end.
  static std::string endText(unsigned long n);

 private:
  int pauseMs_;
  unsigned long failures_ = 0;
  int64_t resumeAtMs_ = 0;
};

}  // namespace support
}  // namespace qmx
