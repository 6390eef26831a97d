// Stand-ins for the data-quality layer that the flat API's initialisation
// calls, until that layer is built: data-quality monitoring starts nothing.
// They are weak, so the layer's own definitions take their place; they go
// once the layer is on main.
#include "bus/flat_api/NoxApi.h"

namespace qmx {
namespace nox {

extern "C" {

__attribute__((weak)) int expect_cmon = 0;

__attribute__((weak)) int Nox_dqa_enable(void) { return 0; }
__attribute__((weak)) int nox_dqa_check_cmon(void) { return 0; }
__attribute__((weak)) void expect_cmon_hb(void) {}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
