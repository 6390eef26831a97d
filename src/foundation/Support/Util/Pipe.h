// The wake-up pipe of the select loops.
//
// A producer that puts work into a locked queue writes one byte "0" when the
// queue goes from empty to non-empty; the consumer's loop watches readFD(),
// wakes up and drains the pipe and then the queue. The read end is
// non-blocking (an empty pipe answers -1 with EAGAIN at once); the write end
// blocks. No lock: one thread writes, another reads.
#pragma once

namespace qmx {
namespace support {

class Pipe {
 public:
  Pipe() = default;
  virtual ~Pipe() { close(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Makes the pipe and returns true. A pipe that cannot be made (no free
  // descriptor), or whose read end cannot be made non-blocking, gives false
  // with errno set and leaves the pipe closed. `port` is accepted for
  // configuration compatibility and unused. A pipe created again is closed
  // first.
  bool create(int port = 0);

  // One read from the read end: bytes read, 0 at end of file, -1 with errno.
  int read(void* buffer, unsigned size);
  // One write to the write end: bytes written or -1 with errno.
  int write(const void* data, unsigned size);

  // Closes both ends (if created); harmless when closed already.
  void close();
  // Closes one end: 0 the read end, 1 the write end.
  void closeFD(int index);

  int readFD() const { return fds_[0]; }
  int writeFD() const { return fds_[1]; }
  bool isCreated() const { return created_; }

 private:
  int fds_[2] = {-1, -1};  // read end, write end; -1 while closed
  bool created_ = false;
};

}  // namespace support
}  // namespace qmx
