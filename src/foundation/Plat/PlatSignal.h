// Signal handler installation of the plain-function platform layer.
#pragma once

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*kvt_sig_handler_t)(int);

// Installs `handler` with a copy of `mask` (the empty set when null) as the
// blocked set. Bit 0 of `flags` requests SA_RESTART; other bits are ignored.
// 1 on success, 0 on failure.
int kvt_set_sig_handler(int sig, kvt_sig_handler_t handler, const sigset_t* mask, int flags);

#ifdef __cplusplus
}

namespace qmx {
namespace support {

// Installs `handler` for signal numbers 1 to 49 with the signal itself blocked
// while the handler runs and interrupted system calls restarted. Returns the
// handler in place before, or SIG_ERR (-1): for another number (errno EINVAL,
// nothing installed) or when sigaction fails.
kvt_sig_handler_t SIGNAL(int sig, kvt_sig_handler_t handler);

}  // namespace support
}  // namespace qmx
#endif
