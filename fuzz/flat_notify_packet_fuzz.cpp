// Feeds received bytes as notify packets to the notification receiver, with
// records of both kinds on the list; every subject handed to a callback
// must be a terminated text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bus/flat_api/NoxNotify.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

namespace {

void onNotice(void*, void* notice) {
  auto* n = static_cast<NotifyNotice*>(notice);
  if (n->count < 0 || n->count > NOTIFY_MAX_SUBJECTS_PER_CALL) abort();
  for (int i = 0; i < n->count; ++i)
    if (strnlen(n->subjects[i].subject, sizeof n->subjects[i].subject) >=
        sizeof n->subjects[i].subject)
      abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    NoxOutput.errFile = fopen("/dev/null", "w");
    NoxOutput.outFile = NoxOutput.errFile;
    notify_record_for_fuzzing("IDX", 0xFF, 0xFFFFFFFF, 0, onNotice);
    notify_record_for_fuzzing("IDX.EQ..", 0x01, 0, 0, onNotice);
    notify_record_for_fuzzing("...", 0x80, 0x10, 1, onNotice);
    return true;
  }();
  (void)ready;
  std::vector<unsigned char> p(data, data + size);
  p.shrink_to_fit();
  notify_sink_for_subject(p.data(), static_cast<int>(p.size()), "IDX...NOTIFY");
  notify_sink_for_subject(p.data(), static_cast<int>(p.size()), "...");
  return 0;
}
