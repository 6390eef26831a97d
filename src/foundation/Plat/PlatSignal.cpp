/*
 * Wraps sigaction in two forms: one reports the replaced handler, the other only success or
 * failure.
 */
#include "foundation/Plat/PlatSignal.h"

#include <errno.h>
#include <string.h>

namespace qmx {
namespace support {

kvt_sig_handler_t SIGNAL(int sig, kvt_sig_handler_t handler) {
  // Rejected before sigaction is reached, so 0 or 50 leaves every handler as it was.
  if (sig < 1 || sig > 49) {
    errno = EINVAL;
    return SIG_ERR;
  }
  struct sigaction action;
  struct sigaction previous;
  memset(&action, 0, sizeof action);
  memset(&previous, 0, sizeof previous);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_RESTART;
  if (sigaction(sig, &action, &previous) != 0) return SIG_ERR;
  return previous.sa_handler;
}

}  // namespace support
}  // namespace qmx

extern "C" {

int kvt_set_sig_handler(int sig, kvt_sig_handler_t handler, const sigset_t* mask, int flags) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  if (mask != nullptr) {
    action.sa_mask = *mask;
  } else {
    sigemptyset(&action.sa_mask);
  }
  // Flags 3 gives SA_RESTART; flags 2 gives 0, so an interrupted system call may then fail with
  // EINTR.
  action.sa_flags = (flags & 1) ? SA_RESTART : 0;
  return sigaction(sig, &action, nullptr) == 0 ? 1 : 0;
}

}  // extern "C"
