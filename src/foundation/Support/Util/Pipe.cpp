#include "foundation/Support/Util/Pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace qmx {
namespace support {

bool Pipe::create(int /*port*/) {
  // Re-creating must not leak the descriptors of the previous pipe.
  close();
  // A process out of descriptors gets false (errno kept), never an abort.
  if (::pipe(fds_) == -1) {
    fds_[0] = fds_[1] = -1;
    return false;
  }
  int flags = ::fcntl(fds_[0], F_GETFL);
  if (flags < 0 || ::fcntl(fds_[0], F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    ::close(fds_[0]);
    ::close(fds_[1]);
    fds_[0] = fds_[1] = -1;
    errno = err;
    return false;
  }
  created_ = true;
  return true;
}

int Pipe::read(void* buffer, unsigned size) { return int(::read(fds_[0], buffer, size)); }

int Pipe::write(const void* data, unsigned size) { return int(::write(fds_[1], data, size)); }

void Pipe::close() {
  if (!created_) return;
  closeFD(0);
  closeFD(1);
  created_ = false;
}

void Pipe::closeFD(int index) {
  if (index != 0 && index != 1) return;
  if (fds_[index] != -1) {
    ::close(fds_[index]);
    fds_[index] = -1;
  }
}

}  // namespace support
}  // namespace qmx
