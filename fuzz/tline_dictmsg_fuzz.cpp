// Feeds arbitrary bytes to the Tline dictionary loader as a received
// dictionary message (both versions), then looks up, prints and walks every
// entry and enumeration of whatever loaded.
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"
#include "busmsg/tline/TlineDict.h"

using namespace qmx::nox;

namespace {

void exercise(NoxTlineDict& d, FILE* out) {
  d.PrintTlineDictionary(out);
  TlineDictImpl* impl = d.Impl();
  if (impl->tlines == nullptr) return;
  for (uint32_t slot = 0; slot <= impl->num_fids; ++slot) {
    int32_t fid = impl->FidOfSlot(slot);
    NoxMsg_tline* e = d.Fid2Tline(fid);
    d.Fid2Textra(fid);
    if (e == nullptr) continue;
    d.Fname2Tline(e->name);
    for (int32_t v = -1; v < 4; ++v) {
      const char* text = d.EnumIndex2Value(e, v);
      if (text != nullptr) d.EnumValue2Index(e, text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* devnull = fopen("/dev/null", "w");
  NoxOutput.outFile = devnull;
  NoxOutput.errFile = devnull;
  // Exactly sized, so the sanitizer sees any read past the message.
  std::vector<char> buf(data, data + size);
  if (buf.empty()) return 0;
  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(buf.size());
  if (!msg.UnPack(nullptr, nullptr, buf.data()).ok()) return 0;

  NoxTlineDict v1;
  if (v1.UnPackTlineDictionary(&msg) == NoxMsg_OK) exercise(v1, devnull);
  NoxTlineDict v2;
  v2.SetUnPackInt64TlineDictionary(1);
  if (v2.UnPackTlineDictionary2(&msg) == NoxMsg_OK) exercise(v2, devnull);
  return 0;
}
