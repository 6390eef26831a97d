// Socket blocking mode.
#include <fcntl.h>

#include "bus/client/qzprivate.h"

int _qz_set_socket_blocking_mode(int fd, int blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return flags;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags);
}
