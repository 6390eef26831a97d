// Feeds received bytes as service-manager messages to an activated
// feed-handler link (no channels: its answers fail and are printed), with a
// notification record behind it for forwarded notify packets.
#include <cstdint>
#include <vector>

#include "bus/flat_api/NoxHvr.h"
#include "bus/flat_api/NoxNotify.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

namespace {

void onNotice(void*, void*) {}
void onStatus(int, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NotifyRecord* record = [] {
    NoxOutput.errFile = fopen("/dev/null", "w");
    NoxOutput.outFile = NoxOutput.errFile;
    NotifyRecord* r = notify_record_for_fuzzing("IDX", 0xFF, 0xFFFFFFFF, 1, onNotice);
    hvr_setup_for_fuzzing("IDX", r, onStatus);
    return r;
  }();
  (void)record;
  std::vector<unsigned char> p(data, data + size);
  p.shrink_to_fit();
  message_from_HVR(p.data(), static_cast<unsigned>(p.size()), nullptr);
  return 0;
}
