// Stand-ins for operations that other parts of the message library define
// beside their own classes (views, validation). They are weak:
// the real definitions replace them whenever those sources are linked, and
// until then a message behaves as one without a view.
#include "busmsg/msg/NoxMsg.h"

#define NOX_WEAK __attribute__((weak))

NOX_WEAK void NoxMsg::ClearView() {
  view = nullptr;
  owns_view = 0;
}


// Without the buffer checkers a buffer cannot be shown to be sound: refused.
NOX_WEAK NoxErr NoxMsg::ValidateBuffer(char*, uint32_t, NoxMsg_validate_level, ValidateReporter*) {
  return NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_BufferProtocol);
}
