#include "foundation/Support/Util/Pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace support {

bool Pipe::create(int /*port*/) {
  // Re-creating must not leak the descriptors of the previous pipe.
  close();
  int pipeRetVal = ::pipe(fds_);
  if (pipeRetVal == -1) fds_[0] = fds_[1] = -1;
  QMX_VERIFY_MSG(pipeRetVal != -1, "Cannot create the communication pipe");
  int fcntlRetVal = ::fcntl(fds_[0], F_GETFL);
  if (fcntlRetVal >= 0) fcntlRetVal = ::fcntl(fds_[0], F_SETFL, fcntlRetVal | O_NONBLOCK);
  QMX_VERIFY_MSG(fcntlRetVal >= 0, "Cannot set non blocking option on the communication pipe");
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
