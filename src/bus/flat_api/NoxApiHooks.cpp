// Stand-ins for the notify-packet, feed-handler and data-quality layers
// that the flat API's initialisation and notification handles call, until
// those layers are built: no notification handle can be opened and data-
// quality monitoring starts nothing. Each goes when its layer defines it.
#include "bus/flat_api/NoxApi.h"

namespace qmx {
namespace nox {

extern "C" {

int expect_cmon = 0;

int Nox_dqa_enable(void) { return 0; }
int nox_dqa_check_cmon(void) { return 0; }
void expect_cmon_hb(void) {}

int lume_notify(void** out, const char*, int, Nox_notify_callback, void*, int, int, NoxChannels*) {
  if (out) *out = nullptr;
  return 2;
}
int lume_notify_cancel(void*) { return 1; }
int lume_getprop(void*, int, intptr_t*) { return NOX_ERR_UNSUPPORTED_PROPERTY; }
int lume_setprop(void*, int, intptr_t) { return NOX_ERR_UNSUPPORTED_PROPERTY; }

}  // extern "C"

}  // namespace nox
}  // namespace qmx
