// The process id.
#include <unistd.h>

#include "bus/client/qzprivate.h"

int _qz_getProcessId(void) { return static_cast<int>(getpid()); }
