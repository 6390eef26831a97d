// Stand-ins for the data-quality layer that the flat API's initialisation
// calls, until that layer is built: data-quality monitoring starts nothing.
// Each goes when its layer defines it.
#include "bus/flat_api/NoxApi.h"

namespace qmx {
namespace nox {

extern "C" {

int expect_cmon = 0;

int Nox_dqa_enable(void) { return 0; }
int nox_dqa_check_cmon(void) { return 0; }
void expect_cmon_hb(void) {}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
