// Feeds received bytes as a concentrator's dictionary reply: unpacked as a
// message and, when it unpacks, turned into form classes over a small field
// dictionary; every class made gets a form that is created and destroyed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bus/flat_api/FormsInternal.h"
#include "busbase/NoxFlatApi.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    NoxOutput.errFile = fopen("/dev/null", "w");
    NoxOutput.outFile = NoxOutput.errFile;
    static NoxMsg_dict entries[16] = {};
    static char bid[] = "BID", vol[] = "VOL", name[] = "NAME";
    entries[10] = {bid, 8, wqt_double, 0};
    entries[11] = {vol, 4, wqt_integer, 0};
    entries[12] = {name, 12, wqt_string, 0};
    return NoxMsg::SetDataDictionary(entries, 12) == NoxMsg_OK;
  }();
  if (!ready || size < 9) return 0;
  std::vector<char> bytes(data, data + size);
  bytes.shrink_to_fit();
  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(size);
  if (!msg.UnPack(nullptr, nullptr, bytes.data()).ok()) return 0;
  formclass_package_reset_for_tests();
  formclass_create_classes_from_DOV(&msg);
  for (int id = 7; id < 2000; ++id) {
    FORMCLASS fc = formclass_get_handle_by_id(id);
    if (!fc) continue;
    FORM f = form_create(fc);
    if (f) form_destroy(f);
  }
  formclass_package_reset_for_tests();
  return 0;
}
